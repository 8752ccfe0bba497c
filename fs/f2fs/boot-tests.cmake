# Boot tests of fs/f2fs/ (included by tools/CMakeLists.txt; the functions are
# in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

if(EXISTS ${NOLVO_BUSYBOX})
  # A host-made f2fs tree (sload.f2fs, with one directory made inline) read through a read-only mount.
  if(NOLVO_SLOAD_F2FS)
    set(f2fs_tree ${PROJECT_BINARY_DIR}/user/f2fs-tree)
    add_custom_command(OUTPUT ${f2fs_tree}/f2fs-tree.img ${f2fs_tree}/f2fs-tree.ls ${f2fs_tree}/f2fs-tree.sha256
                              ${f2fs_tree}/f2fs-tree.count
        COMMAND python3 ${NOLVO_TOOLS}/make-f2fs-tree-image.py ${f2fs_tree} ${NOLVO_BUSYBOX}
        DEPENDS ${NOLVO_BUSYBOX} ${NOLVO_TOOLS}/make-f2fs-tree-image.py VERBATIM)
    nolvo_boot_suite(f2fs_tree BUSYBOX APPLETS sha256sum diff dmesg SCRIPT user/scripts/f2fs-tree.sh
        FILES ${busybox_links} t/f2fs/tree.ls=${f2fs_tree}/f2fs-tree.ls t/f2fs/tree.sha256=${f2fs_tree}/f2fs-tree.sha256
            t/f2fs/tree.count=${f2fs_tree}/f2fs-tree.count t/extent_probe=${PROJECT_BINARY_DIR}/user/extent_probe
        DEVICES null DEPENDS user_extent_probe ${f2fs_tree}/f2fs-tree.img
        TIMEOUT 300 MEMORY 384M
        QEMU_ARGS "-drive file=${f2fs_tree}/f2fs-tree.img,format=raw,if=ide,index=0,snapshot=on"
        CMDLINE "rdinit=/bin/sh console=ttyS0 ata_generic.all_generic_ide=1 -- /t/f2fs-tree.sh"
        EXPECT "^tree-mount=0$"
               "^ls=ok$"
               "^sha256sum-cold=0$"
               "^sha256sum-dropped=0$"
               "^many=20000/20000$"
               "^idir=\\. \\.\\. a b{40} child $"
               "^idir-a=in an inline directory$"
               "^idir-child=\\. \\.\\. $"
               "^fast=tiny$"
               "^missing=1$"
               "^seeks=ok$"
               "^inline-blocks=1 6 7$"
               "^max-depth=2$"
               "^sub-odd=f128fc71$"
               "^fsck-messages=0$"
               "^umount=0$"
               "^f2fs-tree-done$")
    # A busy host (the whole suite at once) stretches the 20 000-name walk:
    # CTest's limit stays above the runner's own.
    set_tests_properties(boot.f2fs_tree PROPERTIES TIMEOUT 330 LABELS boot)
    # busybox writes into sload.f2fs-made files under mode=adaptive and mode=lfs; the host's fsck.f2fs
    # checks each volume and a second boot reads the files back.
    nolvo_boot_suite(f2fs_data_write NO_TEST BUSYBOX APPLETS sha256sum cut SCRIPT user/scripts/f2fs-data-write.sh
        FILES ${busybox_links} DEVICES null)
    add_test(NAME boot.f2fs_data_write
        COMMAND sh ${NOLVO_TOOLS}/f2fs-data-write-test.sh ${PROJECT_BINARY_DIR}/f2fs-data-write-run
                ${PROJECT_BINARY_DIR}/user/f2fs-data-write.cpio.gz --
                ${NOLVO_RUNNER} --kernel ${NOLVO_BOOT} --name boot.f2fs_data_write --timeout 120)
    set_tests_properties(boot.f2fs_data_write PROPERTIES TIMEOUT 600 LABELS boot)
    # Cleaning (tools/f2fs-gc-test.sh): a volume filled, half emptied and refilled under mode=lfs, with and
    # without the background cleaner; the host's fsck.f2fs and dump.f2fs check it afterwards.
    nolvo_boot_suite(f2fs_gc NO_TEST BUSYBOX APPLETS sha256sum fstrim SCRIPT user/scripts/f2fs-gc.sh
        FILES ${busybox_links} t/f2fsio=${PROJECT_BINARY_DIR}/user/f2fsio
            t/f2fs-shutdown.sh=${PROJECT_SOURCE_DIR}/user/scripts/f2fs-shutdown.sh
            t/f2fs-trim.sh=${PROJECT_SOURCE_DIR}/user/scripts/f2fs-trim.sh
            t/f2fs-atomic.sh=${PROJECT_SOURCE_DIR}/user/scripts/f2fs-atomic.sh
            t/f2fs-resize.sh=${PROJECT_SOURCE_DIR}/user/scripts/f2fs-resize.sh DEVICES null
        DEPENDS user_f2fsio)
    # Its three runs side by side, each with its own volume.
    foreach(part background foreground ioctls)
      add_test(NAME boot.f2fs_gc_${part}
          COMMAND sh ${NOLVO_TOOLS}/f2fs-gc-test.sh ${PROJECT_BINARY_DIR}/f2fs-gc-run-${part}
                  ${PROJECT_BINARY_DIR}/user/f2fs-gc.cpio.gz ${part} --
                  ${NOLVO_RUNNER} --kernel ${NOLVO_BOOT} --name boot.f2fs_gc_${part} --timeout 600)
      set_tests_properties(boot.f2fs_gc_${part} PROPERTIES TIMEOUT 3630 LABELS boot)
    endforeach()
    # The shutdown command in each of its five modes (tools/f2fs-shutdown-test.sh), with the host's
    # fsck.f2fs after the shutdown and after the next mount.
    add_test(NAME boot.f2fs_shutdown
        COMMAND sh ${NOLVO_TOOLS}/f2fs-shutdown-test.sh ${PROJECT_BINARY_DIR}/f2fs-shutdown-run
                ${PROJECT_BINARY_DIR}/user/f2fs-gc.cpio.gz --
                ${NOLVO_RUNNER} --kernel ${NOLVO_BOOT} --name boot.f2fs_shutdown)
    set_tests_properties(boot.f2fs_shutdown PROPERTIES TIMEOUT 1200 LABELS boot)
    # The reads of cold listings (tools/f2fs-list-reads-test.sh): ls of sload.f2fs-made directories of 400
    # and 10 000 names reads their node pages ahead in merged requests; readdir_ra 0 reads no node page.
    nolvo_boot_suite(f2fs_list_reads NO_TEST BUSYBOX SCRIPT user/scripts/f2fs-list-reads.sh
        FILES ${busybox_links} DEVICES null)
    add_test(NAME boot.f2fs_list_reads
        COMMAND sh ${NOLVO_TOOLS}/f2fs-list-reads-test.sh ${PROJECT_BINARY_DIR}/f2fs-list-reads-run --
                ${NOLVO_RUNNER} --kernel ${NOLVO_BOOT} --name boot.f2fs_list_reads --memory 256M
                --initrd ${PROJECT_BINARY_DIR}/user/f2fs-list-reads.cpio.gz)
    set_tests_properties(boot.f2fs_list_reads PROPERTIES TIMEOUT 600 LABELS boot)
    # fallocate modes, range moves, flags, fsxattr, the volume label and secure trim from user space
    # (tools/f2fs-range-test.sh), with the host's fsck.f2fs after each of its two boots.
    nolvo_boot_suite(f2fs_range NO_TEST BUSYBOX SCRIPT user/scripts/f2fs-range.sh
        FILES ${busybox_links} t/f2fsrange=${PROJECT_BINARY_DIR}/user/f2fsrange DEVICES null
        DEPENDS user_f2fsrange)
    add_test(NAME boot.f2fs_range
        COMMAND sh ${NOLVO_TOOLS}/f2fs-range-test.sh ${PROJECT_BINARY_DIR}/f2fs-range-run
                ${PROJECT_BINARY_DIR}/user/f2fs-range.cpio.gz --
                ${NOLVO_RUNNER} --kernel ${NOLVO_BOOT} --name boot.f2fs_range)
    set_tests_properties(boot.f2fs_range PROPERTIES TIMEOUT 1200 LABELS boot)
    # Debian's i386 f2fs_io (tools/debian-f2fs-io.sh, tools/f2fs-io-test.sh): atomic_commit, atomic_abort,
    # pinfile set/get, shutdown 0-4, fallocate, defrag_file, setflags/getflags and the refused compression
    # and verity commands, with the host's fsck.f2fs after each boot.
    set(NOLVO_F2FS_IO ${PROJECT_BINARY_DIR}/debian-f2fs-io)
    if(EXISTS ${NOLVO_F2FS_IO}/libs.done)
      nolvo_boot_suite(f2fs_io NO_TEST BUSYBOX APPLETS sha256sum cut SCRIPT user/scripts/f2fs-io.sh
          FILES ${busybox_links} bin/f2fs_io=${NOLVO_F2FS_IO}/sbin/f2fs_io
              lib/i386-linux-gnu=${NOLVO_F2FS_IO}/libs/ lib/ld-linux.so.2=symlink:i386-linux-gnu/ld-linux.so.2
          DEVICES null
          DEPENDS ${NOLVO_F2FS_IO}/libs.done)
      add_test(NAME boot.f2fs_io
          COMMAND sh ${NOLVO_TOOLS}/f2fs-io-test.sh ${PROJECT_BINARY_DIR}/f2fs-io-run
                  ${PROJECT_BINARY_DIR}/user/f2fs-io.cpio.gz --
                  ${NOLVO_RUNNER} --kernel ${NOLVO_BOOT} --name boot.f2fs_io)
      set_tests_properties(boot.f2fs_io PROPERTIES TIMEOUT 1200 LABELS boot)
      # Block-map queries, swap files and the status files (tools/f2fs-query-test.sh): Debian's filefrag
      # and f2fs_io, the bmap and extent-map ioctls, swapon of a pinned file under memory pressure, every
      # /sys/fs/f2fs, /proc/fs/f2fs and debugfs status file; the host's fsck.f2fs after each boot.
      set(e2p ${PROJECT_BINARY_DIR}/debian-e2fsprogs)
      if(EXISTS ${e2p}/libs.done)
        set(f2fs_query_applets)
        foreach(applet swapon swapoff mkswap dmesg cut sha256sum)
          list(APPEND f2fs_query_applets bin/${applet}=symlink:busybox)
        endforeach()
        nolvo_boot_suite(f2fs_query NO_TEST BUSYBOX SCRIPT user/scripts/f2fs-query.sh
            FILES ${busybox_links} ${f2fs_query_applets} bin/f2fs_io=${NOLVO_F2FS_IO}/sbin/f2fs_io
                usr/sbin/filefrag=${e2p}/usr/sbin/filefrag lib/i386-linux-gnu=${e2p}/libs/
                lib/ld-linux.so.2=symlink:i386-linux-gnu/ld-linux.so.2
                t/f2fs_bmap=${PROJECT_BINARY_DIR}/user/f2fs_bmap t/swap_hog=${PROJECT_BINARY_DIR}/user/swap_hog
                t/extent_probe=${PROJECT_BINARY_DIR}/user/extent_probe DEVICES null
            DEPENDS ${NOLVO_F2FS_IO}/libs.done ${e2p}/libs.done user_f2fs_bmap user_swap_hog user_extent_probe)
        add_test(NAME boot.f2fs_query
            COMMAND sh ${NOLVO_TOOLS}/f2fs-query-test.sh ${PROJECT_BINARY_DIR}/f2fs-query-run
                    ${PROJECT_BINARY_DIR}/user/f2fs-query.cpio.gz --
                    ${NOLVO_RUNNER} --kernel ${NOLVO_BOOT} --name boot.f2fs_query)
        set_tests_properties(boot.f2fs_query PROPERTIES TIMEOUT 2400 LABELS boot)
      endif()
    endif()
    # Discards on an IDE disk with discard=unmap (tools/f2fs-trim-test.sh): busybox fstrim under
    # nodiscard, the discard thread and the unmount under discard; the image's du must shrink.
    add_test(NAME boot.f2fs_trim
        COMMAND sh ${NOLVO_TOOLS}/f2fs-trim-test.sh ${PROJECT_BINARY_DIR}/f2fs-trim-run
                ${PROJECT_BINARY_DIR}/user/f2fs-gc.cpio.gz "${NOLVO_GUEST_WORK_CLOCK}" --
                ${NOLVO_RUNNER} --kernel ${NOLVO_BOOT} --name boot.f2fs_trim)
    set_tests_properties(boot.f2fs_trim PROPERTIES TIMEOUT 1200 LABELS boot)
    # Atomic and volatile writes (tools/f2fs-atomic-test.sh): commit, abort across a checkpoint, the
    # volatile commands; the host's fsck.f2fs after each boot.
    add_test(NAME boot.f2fs_atomic
        COMMAND sh ${NOLVO_TOOLS}/f2fs-atomic-test.sh ${PROJECT_BINARY_DIR}/f2fs-atomic-run
                ${PROJECT_BINARY_DIR}/user/f2fs-gc.cpio.gz --
                ${NOLVO_RUNNER} --kernel ${NOLVO_BOOT} --name boot.f2fs_atomic)
    set_tests_properties(boot.f2fs_atomic PROPERTIES TIMEOUT 600 LABELS boot)
    # Shrinking by the resize command (tools/f2fs-resize-test.sh), checked with the host's dump.f2fs and
    # fsck.f2fs.
    add_test(NAME boot.f2fs_resize
        COMMAND sh ${NOLVO_TOOLS}/f2fs-resize-test.sh ${PROJECT_BINARY_DIR}/f2fs-resize-run
                ${PROJECT_BINARY_DIR}/user/f2fs-gc.cpio.gz --
                ${NOLVO_RUNNER} --kernel ${NOLVO_BOOT} --name boot.f2fs_resize)
    set_tests_properties(boot.f2fs_resize PROPERTIES TIMEOUT 900 LABELS boot)
    # Name operations with busybox on a read-write f2fs (tools/f2fs-names-test.sh): creates and renames,
    # mv, ln, rm -r, truncate, chmod, chown, inline directories; the host's fsck.f2fs after each boot.
    set(f2fs_names_applets)
    foreach(applet mv ln chmod chown mknod sha256sum cut od)
      list(APPEND f2fs_names_applets bin/${applet}=symlink:busybox)
    endforeach()
    nolvo_boot_suite(f2fs_names NO_TEST BUSYBOX SCRIPT user/scripts/f2fs-names.sh
        FILES ${busybox_links} ${f2fs_names_applets} t/f2fsio=${PROJECT_BINARY_DIR}/user/f2fsio
        DEVICES null
        DEPENDS user_f2fsio)
    add_test(NAME boot.f2fs_names
        COMMAND sh ${NOLVO_TOOLS}/f2fs-names-test.sh ${PROJECT_BINARY_DIR}/f2fs-names-run
                ${PROJECT_BINARY_DIR}/user/f2fs-names.cpio.gz 10000 --
                ${NOLVO_RUNNER} --kernel ${NOLVO_BOOT} --name boot.f2fs_names --timeout 600)
    set_tests_properties(boot.f2fs_names PROPERTIES TIMEOUT 1500 LABELS boot)
    # The crash test (tools/crash-test.sh): twenty seeded rounds of a create, write, rename,
    # unlink and fsync loop cut off by the monitor's quit; every fsynced file survives the replay.
    # The seeds run a few at a time, each range a test of its own with its own volume.
    foreach(range links 1-3 4-6 7-9 10-12 13-15 16-18 19-20)
      string(REPLACE "-" ";" seeds ${range})
      list(GET seeds 0 first)
      list(GET seeds -1 last)
      string(REPLACE "-" "to" label ${range})
      add_test(NAME boot.f2fs_crash_${label}
          COMMAND sh ${NOLVO_TOOLS}/crash-test.sh f2fs ${PROJECT_BINARY_DIR}/f2fs-crash-run-${label}
                  ${PROJECT_BINARY_DIR}/user/crash.cpio.gz ${first} ${last} --
                  ${NOLVO_RUNNER} --kernel ${NOLVO_BOOT} --name boot.f2fs_crash_${label})
      set_tests_properties(boot.f2fs_crash_${label} PROPERTIES TIMEOUT 1500 LABELS boot)
    endforeach()
    # Debian's static busybox on an f2fs root: root=/dev/sda rootfstype=f2fs ro.
    add_custom_command(OUTPUT ${f2fs_tree}/root.img
        COMMAND python3 ${NOLVO_TOOLS}/make-f2fs-root-image.py ${f2fs_tree}/root.img ${NOLVO_BUSYBOX}
                ${PROJECT_SOURCE_DIR}/user/scripts/f2fs-root.sh
        DEPENDS ${NOLVO_BUSYBOX} ${NOLVO_TOOLS}/make-f2fs-root-image.py
                ${PROJECT_SOURCE_DIR}/user/scripts/f2fs-root.sh VERBATIM)
    add_custom_target(f2fs_root_image ALL DEPENDS ${f2fs_tree}/root.img)
    nolvo_boot_test(f2fs_root --timeout 60 --memory 256M
        --qemu-args "-drive file=${f2fs_tree}/root.img,format=raw,if=ide,index=0,snapshot=on"
        --cmdline "console=ttyS0 ata_generic.all_generic_ide=1 root=/dev/sda rootfstype=f2fs ro rootwait init=/init.sh"
        --expect "F2FS-fs \\(sda\\): Mounted with checkpoint version = [0-9a-f]+$"
        --expect "^root=/dev/root / f2fs ro,"  --expect "^motd=booted from f2fs$"
        --expect "^bin=busybox sh $"
        --expect "^slab-reclaim= 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 0 1$"
        --expect "^xattr-cache=/sys/kernel/slab/f2fs_xattr_entry-8:0$" --expect "^root-done$"
        --reject "Oops|BUG:|WARNING:|general protection"
        --expect "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$")
    # A fresh mkfs.f2fs volume and the sload.f2fs-filled root image mounted read-write, synced and
    # unmounted; the host's fsck.f2fs and dump.f2fs then check them (tools/f2fs-write-test.sh).
    nolvo_boot_suite(f2fs_write NO_TEST BUSYBOX APPLETS cut SCRIPT user/scripts/f2fs-write.sh FILES ${busybox_links}
        DEVICES null DEPENDS ${f2fs_tree}/root.img)
    add_test(NAME boot.f2fs_write
        COMMAND sh ${NOLVO_TOOLS}/f2fs-write-test.sh ${PROJECT_BINARY_DIR}/f2fs-write-run
                ${f2fs_tree}/root.img --
                ${NOLVO_RUNNER} --kernel ${NOLVO_BOOT} --name boot.f2fs_write
                --results ${NOLVO_RESULTS}/boot.f2fs_write.count --timeout 90 --memory 256M
                --initrd ${PROJECT_BINARY_DIR}/user/f2fs-write.cpio.gz
                --cmdline "rdinit=/bin/sh console=ttyS0 ata_generic.all_generic_ide=1 -- /t/f2fs-write.sh"
                --expect "^rw-mount=0$" --expect "^mode=f2fs rw$" --expect "^sync=0$" --expect "^umount=0$"
                --expect "^f2fs-write-done$" --reject "Oops|BUG:|WARNING:|general protection")
    set_tests_properties(boot.f2fs_write PROPERTIES TIMEOUT 240 LABELS boot)
    # The write benchmark, made on demand (cmake --build build --target f2fs_bench_initramfs; README):
    # a 256 MiB volume holding one empty file, and a raw 64 MiB disk for the baseline.
    set(f2fs_bench ${PROJECT_BINARY_DIR}/user/f2fs-bench)
    add_custom_command(OUTPUT ${f2fs_bench}/vol.img ${f2fs_bench}/raw.img
        COMMAND sh ${NOLVO_TOOLS}/make-f2fs-bench-images.sh ${f2fs_bench}
        DEPENDS ${NOLVO_TOOLS}/make-f2fs-bench-images.sh VERBATIM)
    nolvo_boot_suite(f2fs_bench ON_DEMAND BUSYBOX SCRIPT user/scripts/f2fs-bench.sh
        FILES ${busybox_links} t/bench_f2fs=${PROJECT_BINARY_DIR}/user/bench_f2fs DEVICES null
        DEPENDS user_bench_f2fs ${f2fs_bench}/vol.img ${f2fs_bench}/raw.img)
    # Damaged small volumes, with and without the superblock and inode checksums; a file whose node
    # address leads to another's inode block is refused when read cold and after a listing.
    set(f2fs_fuzz ${PROJECT_BINARY_DIR}/user/f2fs-fuzz-images)
    add_custom_command(OUTPUT ${f2fs_fuzz}/csum.img ${f2fs_fuzz}/plain.img ${f2fs_fuzz}/variants
        COMMAND python3 ${NOLVO_TOOLS}/make-f2fs-fuzz-images.py ${f2fs_fuzz}
        DEPENDS ${NOLVO_TOOLS}/make-f2fs-fuzz-images.py ${NOLVO_TOOLS}/make-f2fs-images.py VERBATIM)
    nolvo_boot_suite(f2fs_fuzz NO_TEST BUSYBOX APPLETS find dmesg SCRIPT user/scripts/f2fs-fuzz.sh
        FILES ${busybox_links} t/fz/variants=${f2fs_fuzz}/variants DEVICES null
        DEPENDS ${f2fs_fuzz}/csum.img ${f2fs_fuzz}/plain.img)
    foreach(base csum plain)
      nolvo_boot_suite(f2fs_fuzz_${base} ARCHIVE user/f2fs-fuzz.cpio.gz
          TIMEOUT 300 MEMORY 256M
          QEMU_ARGS "-drive file=${f2fs_fuzz}/${base}.img,format=raw,if=ide,index=0,snapshot=on"
          CMDLINE "rdinit=/bin/sh console=ttyS0 ata_generic.all_generic_ide=1 -- /t/f2fs-fuzz.sh ${base}"
          EXPECT "^fuzz-${base}-sb-magic=refused-22$"
                 "^fuzz-${base}-nat-root=refused-14$"
                 "^fuzz-${base}-dir-depth=reported$"
                 "^fuzz-${base}-dent-tail=reported$"
                 "^inline-addr=refused-117$"
                 "^alias-cold=refused-22$"
                 "^alias-listed=refused-22$"
                 "^whole=entry 7$"
                 "^f2fs-fuzz-done$"
                 "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$"
          REJECT "=refused-other"
                 "[0-9]-unreported$"
                 "umount failed"
                 "Oops|BUG:|WARNING:|general protection|\\[#[0-9]+\\]"
                 "Kernel panic - not syncing: (?!Attempted to kill init)")
      set_tests_properties(boot.f2fs_fuzz_${base} PROPERTIES TIMEOUT 330 LABELS boot)
    endforeach()
  endif()
endif()
