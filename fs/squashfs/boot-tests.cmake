# Boot tests of fs/squashfs/ (included by tools/CMakeLists.txt; the functions are
# in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

if(EXISTS ${NOLVO_BUSYBOX})
  if(NOLVO_SFDISK AND NOLVO_SGDISK)
    # Host-made squashfs images on loop devices.
    if(NOLVO_MKSQUASHFS)
      set(sq_images ${PROJECT_BINARY_DIR}/user/squashfs-images)
      set(sq_files)
      foreach(img xz bcj b4k b1m gzip cut b2048 pressure)
        list(APPEND sq_files t/sq/${img}.img=${sq_images}/${img}.img)
      endforeach()
      add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/user/squashfs.cpio.gz
          COMMAND sh ${NOLVO_TOOLS}/make-squashfs-images.sh ${sq_images}
          COMMAND python3 ${NOLVO_TOOLS}/pack-user-initramfs.py ${PROJECT_BINARY_DIR}/user/squashfs.cpio.gz
                  bin/busybox=${NOLVO_BUSYBOX} ${busybox_links} t/squashfs.sh=${PROJECT_SOURCE_DIR}/user/scripts/squashfs.sh
                  t/squashfs-reclaim.sh=${PROJECT_SOURCE_DIR}/user/scripts/squashfs-reclaim.sh
                  bin/losetup=symlink:busybox bin/cut=symlink:busybox bin/sha256sum=symlink:busybox
                  ${sq_files} t/sq/sums.txt=${sq_images}/sums.txt t/sq/pressure.sum=${sq_images}/pressure.sum
                  dev/null=char:1:3
          DEPENDS ${NOLVO_BUSYBOX} ${NOLVO_TOOLS}/pack-user-initramfs.py
                  ${NOLVO_TOOLS}/make-squashfs-images.sh ${PROJECT_SOURCE_DIR}/user/scripts/squashfs.sh
                  ${PROJECT_SOURCE_DIR}/user/scripts/squashfs-reclaim.sh VERBATIM)
      add_custom_target(squashfs_initramfs ALL DEPENDS ${PROJECT_BINARY_DIR}/user/squashfs.cpio.gz)
      # QEMU pc's IDE disks: a host-made disk whose sda1 carries the squashfs root.
      set(ide_images ${PROJECT_BINARY_DIR}/user/ide-images)
      add_custom_command(OUTPUT ${ide_images}/ide.img ${ide_images}/gpt.img ${ide_images}/pattern.bin
          COMMAND env PATH=/usr/sbin:/sbin:$ENV{PATH} sh ${NOLVO_TOOLS}/make-ide-images.sh ${ide_images}
                  ${NOLVO_BUSYBOX} ${PROJECT_SOURCE_DIR}/user/scripts/ide-disk.sh ${PROJECT_BINARY_DIR}/user/hdio
          DEPENDS ${NOLVO_BUSYBOX} ${NOLVO_TOOLS}/make-ide-images.sh
                  ${PROJECT_SOURCE_DIR}/user/scripts/ide-disk.sh ${PROJECT_BINARY_DIR}/user/hdio VERBATIM)
      add_custom_target(ide_images ALL DEPENDS ${ide_images}/ide.img)
      add_dependencies(ide_images user_hdio)
      # The read benchmark's archive, made on demand (cmake --build build --target squashfs_bench_initramfs).
      add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/user/squashfs-bench.cpio.gz
          COMMAND env BIG=1 sh ${NOLVO_TOOLS}/make-squashfs-images.sh ${sq_images}
          COMMAND python3 ${NOLVO_TOOLS}/pack-user-initramfs.py ${PROJECT_BINARY_DIR}/user/squashfs-bench.cpio.gz
                  bin/busybox=${NOLVO_BUSYBOX} ${busybox_links} bin/losetup=symlink:busybox
                  t/squashfs-bench.sh=${PROJECT_SOURCE_DIR}/user/scripts/squashfs-bench.sh
                  t/bench_squashfs=${PROJECT_BINARY_DIR}/user/bench_squashfs
                  t/sq/big.img=${sq_images}/big.img dev/null=char:1:3
          DEPENDS ${NOLVO_BUSYBOX} user_bench_squashfs ${PROJECT_BINARY_DIR}/user/bench_squashfs
                  ${NOLVO_TOOLS}/pack-user-initramfs.py
                  ${NOLVO_TOOLS}/make-squashfs-images.sh ${PROJECT_SOURCE_DIR}/user/scripts/squashfs-bench.sh
                  VERBATIM)
      add_custom_target(squashfs_bench_initramfs DEPENDS ${PROJECT_BINARY_DIR}/user/squashfs-bench.cpio.gz)
      set(sq_expect)
      foreach(img xz bcj b4k b1m)
        list(APPEND sq_expect --expect "^mount-${img}=0$" --expect "^sums-${img}=0 ok=2009$")
      endforeach()
      nolvo_boot_test(busybox_squashfs --timeout 120 --memory 256M --initrd ${PROJECT_BINARY_DIR}/user/squashfs.cpio.gz
          --cmdline "rdinit=/bin/sh console=ttyS0 -- /t/squashfs.sh"
          --expect "squashfs: image format 4.0, xz compression$"
          ${sq_expect}
          --expect "^/mnt/dev character special file 1:3 644$"
          --expect "^/mnt/blk block special file 8:1 600$"
          --expect "^/mnt/fifo fifo 0:0 644$"
          --expect "^link=small.txt long=301 hard=2 1000:100 640$"
          --expect "^many=2000 f1999=file 1999 deep=deep$"
          --expect "^empty=0 0 sparse-blocks=256$"
          --expect "^statfs=73717368 131072 0 0$"
          --expect "^squashfs ro"
          --expect "^remount-rw=0 ro"
          --expect "^write refused$"
          --expect "^detached: autoclear=1 small=100$"
          --expect "^unmounted: size=0$"
          --expect "squashfs: Filesystem uses \"zlib\" compression. This is not supported$"
          --expect "^refused-gzip=255$"
          --expect "^refused-cut=255$"
          --expect "squashfs: Page size > filesystem block size \\(2048\\).  This is currently not supported!$"
          --expect "^refused-b2048=255$"
          --expect "^squashfs-done$"
          --expect "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$")
      # On a small machine the page cache cannot hold a 40 MiB file: reclaim takes squashfs pages.
      nolvo_boot_test(busybox_squashfs_reclaim --timeout 120 --memory 48M
          --initrd ${PROJECT_BINARY_DIR}/user/squashfs.cpio.gz
          --cmdline "rdinit=/bin/sh console=ttyS0 -- /t/squashfs-reclaim.sh"
          --expect "^block 00009000$" --expect "^block 00002047$" --expect "^block 00002048$"
          --expect "^block 00004100$"
          --expect "^pressure: OK$" --expect "^page cache below the file's size$" --expect "^reclaim-done$"
          --expect "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$")
      # Overlays of host-made squashfs lowers on loop and tmpfs uppers.
      set(ov_images ${PROJECT_BINARY_DIR}/user/overlay-images)
      add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/user/overlay.cpio.gz
          COMMAND sh ${NOLVO_TOOLS}/make-overlay-images.sh ${ov_images}
          COMMAND python3 ${NOLVO_TOOLS}/pack-user-initramfs.py ${PROJECT_BINARY_DIR}/user/overlay.cpio.gz
                  bin/busybox=${NOLVO_BUSYBOX} ${busybox_links} bin/losetup=symlink:busybox bin/cut=symlink:busybox
                  bin/mknod=symlink:busybox t/overlay.sh=${PROJECT_SOURCE_DIR}/user/scripts/overlay.sh
                  t/overlay-dir.sh=${PROJECT_SOURCE_DIR}/user/scripts/overlay-dir.sh
                  t/overlay-handles.sh=${PROJECT_SOURCE_DIR}/user/scripts/overlay-handles.sh
                  t/ovlhandle=${PROJECT_BINARY_DIR}/user/ovlhandle
                  t/attrset=${PROJECT_BINARY_DIR}/user/attrset t/dirlist=${PROJECT_BINARY_DIR}/user/dirlist
                  t/rangecopy=${PROJECT_BINARY_DIR}/user/rangecopy t/renamex=${PROJECT_BINARY_DIR}/user/renamex
                  t/ov/lower.img=${ov_images}/lower.img t/ov/lower2.img=${ov_images}/lower2.img dev/null=char:1:3
          DEPENDS ${NOLVO_BUSYBOX} user_attrset ${PROJECT_BINARY_DIR}/user/attrset
                  user_ovlhandle ${PROJECT_BINARY_DIR}/user/ovlhandle
                  ${PROJECT_SOURCE_DIR}/user/scripts/overlay-handles.sh
                  user_dirlist ${PROJECT_BINARY_DIR}/user/dirlist user_rangecopy ${PROJECT_BINARY_DIR}/user/rangecopy
                  user_renamex ${PROJECT_BINARY_DIR}/user/renamex
                  ${NOLVO_TOOLS}/pack-user-initramfs.py
                  ${NOLVO_TOOLS}/make-overlay-images.sh ${PROJECT_SOURCE_DIR}/user/scripts/overlay.sh
                  ${PROJECT_SOURCE_DIR}/user/scripts/overlay-dir.sh
                  VERBATIM)
      add_custom_target(overlay_initramfs ALL DEPENDS ${PROJECT_BINARY_DIR}/user/overlay.cpio.gz)
      nolvo_boot_test(busybox_overlay --timeout 120 --memory 256M --initrd ${PROJECT_BINARY_DIR}/user/overlay.cpio.gz
          --cmdline "rdinit=/bin/sh console=ttyS0 -- /t/overlay.sh"
          --expect "^mount=0$" --expect "^a=lower a link=a.txt via-link=lower a$"
          --expect "^stat-a=8 644 1 lower=8 644 1$" --expect "^d/x=lower x$"
          --expect "^whiteout hides gone.txt$" --expect "^opaque hides opq/inner$"
          --expect "^redirect=found through a redirect absolute=hidden by a whiteout, then an opaque directory$" --expect "^shadow=upper shadow$"
          --expect "^upper-write=upper only\\+appended\\+$"
          --expect "^append=0 upper=lower a\\+x\\+ mode=644 0 0$" --expect "^lower-after=lower a$" --expect "^origin-sq: lower handle$"
          --expect "^deep: rc=0 mode=600 data=deep f lower=644$"
          --expect "^trunc: size=0 lower=to be truncated$" --expect "^link-up=a.txt via=lower a$"
          --expect "^work-left=0$"
          --expect "^rm=0 character special file 0 0 character special file 0 0$" --expect "^removed rmme.txt hidden$"
          --expect "^whiteouts shared: links=3$"
          --expect "^over-whiteout=back regular file$" --expect "^made: new a.txt directory$"
          --expect "^rmdir-upper=0 gone$" --expect "^mkdir-over-whiteout=0$" --expect "^opaque mkdir hides ldir/f$"
          --expect "^whiteout mknod refused$" --expect "^mv=0 to be moved character special file 0 0$"
          --expect "^lower directory not empty$" --expect "^work-left2=1$"
          --expect "^ino-lower=same$" --expect "^dev-lower=own$" --expect "^dev-dir=overlay$"
          --expect "^o /m overlay rw,relatime,lowerdir=/sq,upperdir=/w/u,workdir=/w/w 0 0$"
          --expect "^statfs-type=794c7630$"
          --expect "^owned: 1000 1001 660 2020-01-02 03:04:00 data=owned$"
          --expect "^origin-tmpfs: len=33 00fb2100$"
          --expect "^sparse: size=104857600 small=yes same=yes$"
          --expect "^one-fs: ino=same dev=overlay dir-ino=same$"
          --expect "^two-lowers: a=lower a b=bottom b d/y=bottom y d/x=lower x$"
          --expect "^ro,relatime,lowerdir=/sq:/sq2$" --expect "^read-only overlay refuses writes$"
          --expect "^remount-rw=255 ro$"
          --expect "overlayfs: xino not supported on 32bit kernel, falling back to xino=off.$"
          --expect "overlayfs: upperdir is in-use as upperdir/workdir of another mount, accessing files from both mounts will result in undefined behavior.$"
          --expect "overlayfs: workdir is in-use as upperdir/workdir of another mount, accessing files from both mounts will result in undefined behavior.$"
          --expect "^shared-upper=0 rw,relatime,lowerdir=/w/l1,upperdir=/w/u1,workdir=/w/w1$"
          --expect "^private-set=95$" --expect "^upper-set=0$" --expect "^lower-set=0 up=lower x$"
          --expect "^stacked=0 a=lower a f=one$"
          --expect "overlayfs: maximum fs stacking depth exceeded$" --expect "^refused-third=255$"
          --expect "overlayfs: filesystem on '/m/sub' not supported as upperdir$"
          --expect "^refused-overlay-upper=255$"
          --expect "overlayfs: at least 2 lowerdir are needed while upperdir nonexistent$"
          --expect "^refused=255 lowerdir=/sq$"
          --expect "overlayfs: missing 'workdir'$" --expect "^refused=255 lowerdir=/sq,upperdir=/w/e/u$"
          --expect "overlayfs: failed to resolve '/none': -2$" --expect "^refused=255 lowerdir=/none:/sq$"
          --expect "overlayfs: bad mount option \"redirect_dir=bogus\"$"
          --expect "^refused=255 lowerdir=/sq:/sq2,redirect_dir=bogus$"
          --expect "overlayfs: workdir and upperdir must be separate subtrees$"
          --expect "^refused=255 lowerdir=/sq,upperdir=/w/e/u,workdir=/w/e/u/l$"
          --expect "overlayfs: upper fs is r/o, try multi-lower layers mount$"
          --expect "^refused=255 lowerdir=/sq2,upperdir=/sq,workdir=/sq/d$"
          --expect "overlayfs: overlapping lowerdir path$"
          --expect "^refused=255 lowerdir=/w/e/u/l,upperdir=/w/e/u,workdir=/w/e/w$"
          --expect "overlayfs: unrecognized mount option \"xino=maybe\" or missing value$"
          --expect "^refused=255 lowerdir=/sq,upperdir=/w/e/u,workdir=/w/e/w,xino=maybe$"
          --expect "^unmounted: a=lower a$" --expect "^origin-ino: own upper=differs data=lower a\\+x\\+$"
          --expect "^overlay-done$"
          --reject "overlayfs: upper fs does not support" --reject "^time differs" --reject "failed to create directory" --reject "BUG:"
          --expect "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$")
      # File-handle export of lower-only overlays and of a tmpfs upper with the index, and the overlay that cannot export.
      nolvo_boot_test(overlay_handles --timeout 120 --memory 256M --initrd ${PROJECT_BINARY_DIR}/user/overlay.cpio.gz
          --cmdline "rdinit=/bin/sh console=ttyS0 -- /t/overlay-handles.sh"
          --expect "^mount=0$" --expect "^enc type=f8 words=[0-9]+$"
          --expect "^dec ino=[0-9]+ data=lower x\ndec ino=[0-9]+ data=lower x\ndec err=-116$"
          --expect "^small err=-75 words=[0-9]+$" --expect "^dir-ino=same$"
          --expect "^remounted=0$" --expect "^dec ino=[0-9]+ data=deep f$" --expect "^dir-ino-again=same$"
          --expect "^upper-mount=0 index=/w/w/index$" --expect "^low-copied: dec ino=([0-9]+) data=changed ino=\\1$"
          --expect "^upper-file: dec ino=([0-9]+) data=new ino=\\1$"
          --expect "^removed: upper dec err=-116, copied dec err=-116 index: 1 character special file, 1 regular file,$"
          --expect "^upper-dir: dec ino=([0-9]+) data=dir ino=\\1$"
          --expect "^copied-dir: dec ino=([0-9]+) data=dir ino=\\1 index:directory$" --expect "^small err=-75 words=8$"
          --expect "^hardlink: same=yes kept=yes hl2=linked\\+more\\+ links=2 upper-links=2 index: 1 character special file, 1 directory, 2 regular file,$"
          --expect "^upper-remounted=0$" --expect "overlayfs: failed to verify origin \\(/rd, ino=[0-9]+, err=-61\\)$"
          --expect "^unverified-dir: 0 lower=2$" --expect "^low-again: dec ino=([0-9]+) data=changed ino=\\1$"
          --expect "^upper-again: dec ino=([0-9]+) data=new ino=\\1$"
          --expect "^removed-again: upper dec err=-116, copied dec err=-116$"
          --expect "^dir-again: dec ino=([0-9]+) data=dir ino=\\1$"
          --expect "^copied-dir-again: dec ino=([0-9]+) data=dir ino=\\1$"
          --expect "^hardlink-again: same=yes kept=yes hl2=linked\\+more\\+ links=2$"
          --expect "^linked: links=3 same=yes$"
          --expect "^unlinked: hl2=linked\\+more\\+ links=2 hl1=character special file$"
          --expect "^overwritten: hl2=new hl3-links=1 index: 2 character special file, 1 directory, 1 regular file,$"
          --expect "^connect: top=directory mid=directory leaf=lower$"
          --expect "^connect-again: dec ino=([0-9]+) data=dir ino=\\1 f=leaf f$"
          --expect "overlayfs: null uuid detected in lower fs '/', falling back to index=off,nfs_export=off.$"
          --expect "^null-uuid-export: enc err=-95$" --expect "^overlay-handles-done$"
          --reject "BUG:" --reject "Oops" --reject "failed to decode" --reject "failed to verify index"
          --reject "orphan index" --reject "failed to get inode")
      nolvo_boot_test(busybox_overlay_dir --timeout 120 --memory 256M --initrd ${PROJECT_BINARY_DIR}/user/overlay.cpio.gz
          --cmdline "rdinit=/bin/sh console=ttyS0 -- /t/overlay-dir.sh"
          --expect "^mount=0$" --expect "^keep-ino: same lower=yes$" --expect "^merged: \\. \\.\\. w x z$" --expect "^seek4: x z$" --expect "^seek3: x z$"
          --expect "^ls: w x z $" --expect "^root-hides: 0$"
          --expect "^rewound: \\. \\.\\. a newf$" --expect "^after-rm: \\. \\.\\. w z$"
          --expect "^rmdir-whiteouts=0 character special file 0 0 gone$" --expect "^rd not empty$"
          --expect "^rmdir-merged=0 character special file work-left=1$" --expect "^recreated: \\. \\.\\.$"
          --expect "^mv-over: 0 a=bottom b b=gone character special file$"
          --expect "^dir-over-whiteout: 0 directory work-left=1$"
          --expect "^mv-dir: 0 f=hidden by copied=regular file old=character special file$"
          --expect "^link: 0 n=2 same=yes data=lower shadow$" --expect "^link-write: lower shadow\\+more\\+$"
          --expect "^exchange: 0 a=lower shadow shadow=bottom b dir=-18 missing=-2$"
          --expect "^range: copy=8 data=lower x clone=-18 dedupe-lower=-1 dedupe-upper=-22$"
          --expect "^redirect: 0 x=lower x y=bottom y copied=no old=character special file gone$"
          --expect "^redirect-abs: 0 x=lower x listing=\\. \\.\\. y x$"
          --expect "^redirect-kept: x=lower x d=gone dd=gone$"
          --expect "^metacopy: mode=600 size=16 blocks=0 data=to be truncated$"
          --expect "^metacopy-data: to be truncated\\+more\\+ blocks=some$"
          --expect "^metacopy-remount: mode=600 data=lower shadow$"
          --expect "overlayfs: failed to set redirect \\(-18\\)$" --expect "^redirect-max: 0 f=far copied=regular file$"
          --expect "^keep-ino-one-fs: stat=lower dirent=lower upper=own$" --expect "^dino: dot=same dotdot=same sub=same$" --expect "^layers-kept: /w/xu /w/xw $"
          --expect "^volatile=0 marker=regular empty file$"
          --expect "overlayfs: overlay with incompat feature 'volatile' cannot be mounted$" --expect "^after-volatile=255$"
          --expect "^cleaned=0 left=0$"
          --expect "^overlay-dir-done$"
          --reject "overlayfs: upper fs does not support" --reject "BUG:" --reject "WARNING"
          --expect "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$")
    endif()
  endif()
endif()
