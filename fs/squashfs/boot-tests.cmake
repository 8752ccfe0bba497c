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
      list(APPEND sq_files t/sq/sums.txt=${sq_images}/sums.txt t/sq/pressure.sum=${sq_images}/pressure.sum)
      set(sq_made)
      foreach(spec ${sq_files})
        string(REGEX REPLACE "^[^=]*=" "" made ${spec})
        list(APPEND sq_made ${made})
      endforeach()
      add_custom_command(OUTPUT ${sq_made}
          COMMAND sh ${NOLVO_TOOLS}/make-squashfs-images.sh ${sq_images}
          DEPENDS ${NOLVO_TOOLS}/make-squashfs-images.sh VERBATIM)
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
      add_custom_command(OUTPUT ${sq_images}/big.img
          COMMAND env BIG=1 sh ${NOLVO_TOOLS}/make-squashfs-images.sh ${sq_images}
          DEPENDS ${NOLVO_TOOLS}/make-squashfs-images.sh VERBATIM)
      nolvo_boot_suite(squashfs_bench ON_DEMAND BUSYBOX APPLETS losetup SCRIPT user/scripts/squashfs-bench.sh
          FILES ${busybox_links} t/bench_squashfs=${PROJECT_BINARY_DIR}/user/bench_squashfs
              t/sq/big.img=${sq_images}/big.img
          DEVICES null DEPENDS user_bench_squashfs)
      set(sq_expect)
      foreach(img xz bcj b4k b1m)
        list(APPEND sq_expect "^mount-${img}=0$" "^sums-${img}=0 ok=2009$")
      endforeach()
      nolvo_boot_suite(busybox_squashfs ARCHIVE user/squashfs.cpio.gz
          BUSYBOX APPLETS losetup cut sha256sum SCRIPT user/scripts/squashfs.sh
          FILES ${busybox_links} t/squashfs-reclaim.sh=${PROJECT_SOURCE_DIR}/user/scripts/squashfs-reclaim.sh ${sq_files}
          DEVICES null
          TIMEOUT 120 MEMORY 256M
          CMDLINE "rdinit=/bin/sh console=ttyS0 -- /t/squashfs.sh"
          EXPECT "squashfs: image format 4.0, xz compression$"
                 ${sq_expect}
                 "^/mnt/dev character special file 1:3 644$"
                 "^/mnt/blk block special file 8:1 600$"
                 "^/mnt/fifo fifo 0:0 644$"
                 "^link=small.txt long=301 hard=2 1000:100 640$"
                 "^many=2000 f1999=file 1999 deep=deep$"
                 "^empty=0 0 sparse-blocks=256$"
                 "^statfs=73717368 131072 0 0$"
                 "^squashfs ro"
                 "^remount-rw=0 ro"
                 "^write refused$"
                 "^detached: autoclear=1 small=100$"
                 "^unmounted: size=0$"
                 "squashfs: Filesystem uses \"zlib\" compression. This is not supported$"
                 "^refused-gzip=255$"
                 "^refused-cut=255$"
                 "squashfs: Page size > filesystem block size \\(2048\\).  This is currently not supported!$"
                 "^refused-b2048=255$"
                 "^squashfs-done$"
                 "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$")
      # On a small machine the page cache cannot hold a 40 MiB file: reclaim takes squashfs pages.
      # 64 MiB: the kernel (about 30 MiB from 16 MiB up, with its in-kernel suites) leaves some 30 MiB
      # beside the archive, where 48 MiB no longer held the archive above the kernel.
      nolvo_boot_suite(busybox_squashfs_reclaim ARCHIVE user/squashfs.cpio.gz
          TIMEOUT 120 MEMORY 64M
          CMDLINE "rdinit=/bin/sh console=ttyS0 -- /t/squashfs-reclaim.sh"
          EXPECT "^block 00009000$"
                 "^block 00002047$"
                 "^block 00002048$"
                 "^block 00004100$"
                 "^pressure: OK$"
                 "^page cache below the file's size$"
                 "^reclaim-done$"
                 "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$")
      # Overlays of host-made squashfs lowers on loop and tmpfs uppers.
      set(ov_images ${PROJECT_BINARY_DIR}/user/overlay-images)
      add_custom_command(OUTPUT ${ov_images}/lower.img ${ov_images}/lower2.img
          COMMAND sh ${NOLVO_TOOLS}/make-overlay-images.sh ${ov_images}
          DEPENDS ${NOLVO_TOOLS}/make-overlay-images.sh VERBATIM)
      nolvo_boot_suite(busybox_overlay ARCHIVE user/overlay.cpio.gz
          BUSYBOX APPLETS losetup cut mknod SCRIPT user/scripts/overlay.sh
          FILES ${busybox_links} t/overlay-dir.sh=${PROJECT_SOURCE_DIR}/user/scripts/overlay-dir.sh
              t/overlay-handles.sh=${PROJECT_SOURCE_DIR}/user/scripts/overlay-handles.sh
              t/ovlhandle=${PROJECT_BINARY_DIR}/user/ovlhandle t/attrset=${PROJECT_BINARY_DIR}/user/attrset
              t/dirlist=${PROJECT_BINARY_DIR}/user/dirlist t/rangecopy=${PROJECT_BINARY_DIR}/user/rangecopy
              t/renamex=${PROJECT_BINARY_DIR}/user/renamex
              t/ov/lower.img=${ov_images}/lower.img t/ov/lower2.img=${ov_images}/lower2.img
          DEVICES null DEPENDS user_attrset user_ovlhandle user_dirlist user_rangecopy user_renamex
          TIMEOUT 120 MEMORY 256M
          CMDLINE "rdinit=/bin/sh console=ttyS0 -- /t/overlay.sh"
          EXPECT "^mount=0$"
                 "^a=lower a link=a.txt via-link=lower a$"
                 "^stat-a=8 644 1 lower=8 644 1$"
                 "^d/x=lower x$"
                 "^whiteout hides gone.txt$"
                 "^opaque hides opq/inner$"
                 "^redirect=found through a redirect absolute=hidden by a whiteout, then an opaque directory$"
                 "^shadow=upper shadow$"
                 "^upper-write=upper only\\+appended\\+$"
                 "^append=0 upper=lower a\\+x\\+ mode=644 0 0$"
                 "^lower-after=lower a$"
                 "^origin-sq: lower handle$"
                 "^deep: rc=0 mode=600 data=deep f lower=644$"
                 "^trunc: size=0 lower=to be truncated$"
                 "^link-up=a.txt via=lower a$"
                 "^work-left=0$"
                 "^rm=0 character special file 0 0 character special file 0 0$"
                 "^removed rmme.txt hidden$"
                 "^whiteouts shared: links=3$"
                 "^over-whiteout=back regular file$"
                 "^made: new a.txt directory$"
                 "^rmdir-upper=0 gone$"
                 "^mkdir-over-whiteout=0$"
                 "^opaque mkdir hides ldir/f$"
                 "^whiteout mknod refused$"
                 "^mv=0 to be moved character special file 0 0$"
                 "^lower directory not empty$"
                 "^work-left2=1$"
                 "^ino-lower=same$"
                 "^dev-lower=own$"
                 "^dev-dir=overlay$"
                 "^o /m overlay rw,relatime,lowerdir=/sq,upperdir=/w/u,workdir=/w/w 0 0$"
                 "^statfs-type=794c7630$"
                 "^owned: 1000 1001 660 2020-01-02 03:04:00 data=owned$"
                 "^origin-tmpfs: len=33 00fb2100$"
                 "^sparse: size=104857600 small=yes same=yes$"
                 "^one-fs: ino=same dev=overlay dir-ino=same$"
                 "^two-lowers: a=lower a b=bottom b d/y=bottom y d/x=lower x$"
                 "^ro,relatime,lowerdir=/sq:/sq2$"
                 "^read-only overlay refuses writes$"
                 "^remount-rw=255 ro$"
                 "overlayfs: xino not supported on 32bit kernel, falling back to xino=off.$"
                 "overlayfs: upperdir is in-use as upperdir/workdir of another mount, accessing files from both mounts will result in undefined behavior.$"
                 "overlayfs: workdir is in-use as upperdir/workdir of another mount, accessing files from both mounts will result in undefined behavior.$"
                 "^shared-upper=0 rw,relatime,lowerdir=/w/l1,upperdir=/w/u1,workdir=/w/w1$"
                 "^private-set=95$"
                 "^upper-set=0$"
                 "^lower-set=0 up=lower x$"
                 "^stacked=0 a=lower a f=one$"
                 "overlayfs: maximum fs stacking depth exceeded$"
                 "^refused-third=255$"
                 "overlayfs: filesystem on '/m/sub' not supported as upperdir$"
                 "^refused-overlay-upper=255$"
                 "overlayfs: at least 2 lowerdir are needed while upperdir nonexistent$"
                 "^refused=255 lowerdir=/sq$"
                 "overlayfs: missing 'workdir'$"
                 "^refused=255 lowerdir=/sq,upperdir=/w/e/u$"
                 "overlayfs: failed to resolve '/none': -2$"
                 "^refused=255 lowerdir=/none:/sq$"
                 "overlayfs: bad mount option \"redirect_dir=bogus\"$"
                 "^refused=255 lowerdir=/sq:/sq2,redirect_dir=bogus$"
                 "overlayfs: workdir and upperdir must be separate subtrees$"
                 "^refused=255 lowerdir=/sq,upperdir=/w/e/u,workdir=/w/e/u/l$"
                 "overlayfs: upper fs is r/o, try multi-lower layers mount$"
                 "^refused=255 lowerdir=/sq2,upperdir=/sq,workdir=/sq/d$"
                 "overlayfs: overlapping lowerdir path$"
                 "^refused=255 lowerdir=/w/e/u/l,upperdir=/w/e/u,workdir=/w/e/w$"
                 "overlayfs: unrecognized mount option \"xino=maybe\" or missing value$"
                 "^refused=255 lowerdir=/sq,upperdir=/w/e/u,workdir=/w/e/w,xino=maybe$"
                 "^unmounted: a=lower a$"
                 "^origin-ino: own upper=differs data=lower a\\+x\\+$"
                 "^overlay-done$"
                 "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$"
          REJECT "overlayfs: upper fs does not support"
                 "^time differs"
                 "failed to create directory"
                 "BUG:")
      # File-handle export of lower-only overlays and of a tmpfs upper with the index, and the overlay that cannot export.
      nolvo_boot_test(overlay_handles --timeout 120 --memory 256M --initrd ${PROJECT_BINARY_DIR}/user/overlay.cpio.gz
          --cmdline "rdinit=/bin/sh console=ttyS0 -- /t/overlay-handles.sh"
          --expect "^mount=0$" --expect "^enc type=f8 words=[0-9]+$"
          --expect "^dec ino=[0-9]+ data=lower x\ndec ino=[0-9]+ data=lower x\ndec err=-116$"
          --expect "^small err=-75 words=[0-9]+$" --expect "^dir-ino=same$" --expect "^root-ino=same$"
          --expect "^remounted=0$" --expect "^dec ino=[0-9]+ data=deep f$" --expect "^dir-ino-again=same$"
          --expect "^upper-root-ino=same$" --expect "^upper-mount=0 index=/w/w/index$" --expect "^low-copied: dec ino=([0-9]+) data=changed ino=\\1$"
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
          --expect "^disconnected-write: dec ino=[0-9]+ data=lower a\\+w name=lower a\\+w$"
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
          --expect "^redirect-opaque: mid $"
          --expect "^metacopy-off: cat: can't open '/m/f': Operation not permitted$"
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
