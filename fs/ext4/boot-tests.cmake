# Boot tests of fs/ext4/ (included by tools/CMakeLists.txt; the functions are
# in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

if(EXISTS ${NOLVO_BUSYBOX})
  if(NOLVO_SFDISK AND NOLVO_SGDISK)
    # Host-made ext2/3/4 images (e2fsprogs) on loop devices and an IDE disk.
    if(NOLVO_MKFS_EXT4)
      set(e4_images ${PROJECT_BINARY_DIR}/user/ext4-images)
      set(e4_names j1k b4k csum uninit bigalloc ext3 ext2 backup quota project casefold verity badcsum logbs
          bbsuper gdcsum isize rootreg recover orphan redundant mntopts rev0 zoneover)
      set(e4_files)
      foreach(img ${e4_names})
        list(APPEND e4_files t/e4/${img}.img=${e4_images}/${img}.img)
      endforeach()
      foreach(img j1k b4k csum uninit bigalloc ext3 ext2 backup quota project mntopts)
        list(APPEND e4_files t/e4/${img}.df=${e4_images}/${img}.df)
      endforeach()
      # The images the archive of boot.busybox_ext4 carries, and those the in-kernel suites boot with.
      set(e4_made)
      foreach(spec ${e4_files})
        string(REGEX REPLACE "^[^=]*=" "" made ${spec})
        list(APPEND e4_made ${made})
      endforeach()
      foreach(img bmcases maps inline alloc1k alloc4k allocbig migrate grow growmeta growretry growplain)
        list(APPEND e4_made ${e4_images}/${img}.img)
      endforeach()
      # The fast-commit suite's image; the write-error suite's image and blkdebug rules.
      list(APPEND e4_made ${e4_images}/fc.img ${e4_images}/ioerr.img ${e4_images}/ioerr.conf)
      add_custom_command(OUTPUT ${e4_made}
          COMMAND python3 ${NOLVO_TOOLS}/make-ext4-images.py ${e4_images}
          DEPENDS ${NOLVO_TOOLS}/make-ext4-images.py VERBATIM)
      # The host-made tree (sparse files, a 64 MiB file, symlinks, devices) with its
      # expected hashes and listing, and the read benchmark's archive, made on demand
      # (cmake --build build --target ext4_bench_initramfs; README).
      add_custom_command(OUTPUT ${e4_images}/tree.img ${e4_images}/tree.sha256 ${e4_images}/tree.list ${e4_images}/tree.links
          ${e4_images}/big.ino
          COMMAND python3 ${NOLVO_TOOLS}/make-ext4-tree-image.py ${e4_images}
          DEPENDS ${NOLVO_TOOLS}/make-ext4-tree-image.py VERBATIM)
      nolvo_boot_suite(ext4_bench ON_DEMAND BUSYBOX SCRIPT user/scripts/ext4-bench.sh
          FILES ${busybox_links} t/bench_ext4=${PROJECT_BINARY_DIR}/user/bench_ext4 t/big.ino=${e4_images}/big.ino
          DEVICES null DEPENDS user_bench_ext4 ${e4_images}/tree.img)
      # Debian's static busybox on an ext4 root: root=/dev/sda rootfstype=ext4 ro.
      add_custom_command(OUTPUT ${e4_images}/root.img
          COMMAND python3 ${NOLVO_TOOLS}/make-ext4-root-image.py ${e4_images}/root.img ${NOLVO_BUSYBOX}
                  ${PROJECT_SOURCE_DIR}/user/scripts/ext4-root.sh
          DEPENDS ${NOLVO_BUSYBOX} ${NOLVO_TOOLS}/make-ext4-root-image.py
                  ${PROJECT_SOURCE_DIR}/user/scripts/ext4-root.sh VERBATIM)
      add_custom_target(ext4_root_image ALL DEPENDS ${e4_images}/root.img)
      # Journals filled by the host's debugfs for the journal's recovery suite.
      set(jbd2_images ${PROJECT_BINARY_DIR}/user/jbd2-images)
      add_custom_command(OUTPUT ${jbd2_images}/rec.img ${jbd2_images}/rec3.img ${jbd2_images}/rec1.img
          COMMAND python3 ${NOLVO_TOOLS}/make-jbd2-images.py ${jbd2_images}
          DEPENDS ${NOLVO_TOOLS}/make-jbd2-images.py VERBATIM)
      # A blank disk and QEMU blkdebug rules failing the first write of block 3007 (1 KiB blocks) and every
      # write of block 3009 for the journal's IDE suite.
      add_custom_command(OUTPUT ${jbd2_images}/blank4m.img ${jbd2_images}/write-error.conf
          COMMAND python3 -c "import sys; open(sys.argv[1], 'wb').truncate(4 << 20); open(sys.argv[2], 'w').write('[inject-error]\\nevent = \"write_aio\"\\nerrno = \"5\"\\nsector = \"6014\"\\nonce = \"on\"\\n\\n[inject-error]\\nevent = \"write_aio\"\\nerrno = \"5\"\\nsector = \"6018\"\\n')"
                  ${jbd2_images}/blank4m.img ${jbd2_images}/write-error.conf VERBATIM)
      add_custom_target(jbd2_images ALL DEPENDS ${jbd2_images}/rec.img ${jbd2_images}/rec3.img ${jbd2_images}/rec1.img
                        ${jbd2_images}/blank4m.img ${jbd2_images}/write-error.conf)
      # A blank disk and QEMU blkdebug rules for the SCSI disk's IDE suite: every write of sector 200
      # fails, the first write of sector 400 fails.
      set(sd_images ${PROJECT_BINARY_DIR}/user/sd-images)
      add_custom_command(OUTPUT ${sd_images}/blank1m.img ${sd_images}/write-errors.conf
          COMMAND ${CMAKE_COMMAND} -E make_directory ${sd_images}
          COMMAND python3 -c "import sys; open(sys.argv[1], 'wb').truncate(1 << 20); open(sys.argv[2], 'w').write('[inject-error]\\nevent = \"write_aio\"\\nerrno = \"5\"\\nsector = \"200\"\\n\\n[inject-error]\\nevent = \"write_aio\"\\nerrno = \"5\"\\nsector = \"400\"\\nonce = \"on\"\\n')"
                  ${sd_images}/blank1m.img ${sd_images}/write-errors.conf VERBATIM)
      add_custom_target(sd_images ALL DEPENDS ${sd_images}/blank1m.img ${sd_images}/write-errors.conf)
      # Read-only mounts replay those journals on writable copies; the host's
      # e2fsck then checks them.
      add_test(NAME boot.jbd2_mount_replay
          COMMAND sh ${NOLVO_TOOLS}/jbd2-mount-test.sh ${jbd2_images} ${PROJECT_BINARY_DIR}/jbd2-mount-run --
                  ${NOLVO_RUNNER} --kernel ${NOLVO_BOOT} --suite jbd2_mount --name boot.jbd2_mount_replay
                  --results ${NOLVO_RESULTS}/boot.jbd2_mount_replay.count --timeout 90
                  --cmdline "ata_generic.all_generic_ide=1")
      set_tests_properties(boot.jbd2_mount_replay PROPERTIES TIMEOUT 150 LABELS boot)
      # ext4's allocator: blocks allocated, mapped and freed by the guest on
      # writable copies of the allocator images pass the host's e2fsck.
      add_test(NAME boot.ext4_mballoc_fsck
          COMMAND sh ${NOLVO_TOOLS}/ext4-mballoc-fsck-test.sh ${e4_images}
                  ${PROJECT_BINARY_DIR}/ext4-mballoc-fsck-run --
                  ${NOLVO_RUNNER} --kernel ${NOLVO_BOOT} --suite ext4_mballoc_fsck --name boot.ext4_mballoc_fsck
                  --results ${NOLVO_RESULTS}/boot.ext4_mballoc_fsck.count --timeout 90
                  --cmdline "ata_generic.all_generic_ide=1")
      set_tests_properties(boot.ext4_mballoc_fsck PROPERTIES TIMEOUT 150 LABELS boot)
      # ext4's online resize: both 32 MiB filesystems grown to their 256 MiB
      # disks (one through the resize inode's reservation, one converted to
      # meta_bg) pass the host's e2fsck with the block and group counts of
      # the whole disk (tools/ext4-resize-fsck-test.sh).
      add_test(NAME boot.ext4_resize_fsck
          COMMAND sh ${NOLVO_TOOLS}/ext4-resize-fsck-test.sh ${e4_images}
                  ${PROJECT_BINARY_DIR}/ext4-resize-fsck-run --
                  ${NOLVO_RUNNER} --kernel ${NOLVO_BOOT} --suite ext4_resize --name boot.ext4_resize_fsck
                  --results ${NOLVO_RESULTS}/boot.ext4_resize_fsck.count --timeout 120
                  --cmdline "ata_generic.all_generic_ide=1")
      set_tests_properties(boot.ext4_resize_fsck PROPERTIES TIMEOUT 200 LABELS boot)
      # ext4's migration and extent moves: the files the ext4_migrate suite
      # converted and moved pass the host's e2fsck and read back
      # (tools/ext4-migrate-fsck-test.sh).
      add_test(NAME boot.ext4_migrate_fsck
          COMMAND sh ${NOLVO_TOOLS}/ext4-migrate-fsck-test.sh ${e4_images}
                  ${PROJECT_BINARY_DIR}/ext4-migrate-fsck-run --
                  ${NOLVO_RUNNER} --kernel ${NOLVO_BOOT} --suite ext4_migrate --name boot.ext4_migrate_fsck
                  --results ${NOLVO_RESULTS}/boot.ext4_migrate_fsck.count --timeout 120
                  --cmdline "ata_generic.all_generic_ide=1")
      set_tests_properties(boot.ext4_migrate_fsck PROPERTIES TIMEOUT 200 LABELS boot)
      # ext4's discards: frees under "-o discard" (at the commit and at once)
      # and a trim of all free space punch holes into the image files on IDE
      # disks that pass discards through; the host's e2fsck still passes.
      add_test(NAME boot.ext4_discard
          COMMAND sh ${NOLVO_TOOLS}/ext4-discard-test.sh ${e4_images}
                  ${PROJECT_BINARY_DIR}/ext4-discard-run --
                  ${NOLVO_RUNNER} --kernel ${NOLVO_BOOT} --suite ext4_discard --name boot.ext4_discard
                  --results ${NOLVO_RESULTS}/boot.ext4_discard.count --timeout 120
                  --cmdline "ata_generic.all_generic_ide=1")
      set_tests_properties(boot.ext4_discard PROPERTIES TIMEOUT 200 LABELS boot)
      # ext4's lazy inode-table initialisation: the thread zeroes every
      # inode table of an image mkfs left lazy, the host's dumpe2fs sees them
      # marked and its e2fsck passes (tools/ext4-lazyinit-test.sh).
      add_test(NAME boot.ext4_lazyinit
          COMMAND sh ${NOLVO_TOOLS}/ext4-lazyinit-test.sh ${PROJECT_BINARY_DIR}/ext4-lazyinit-run --
                  ${NOLVO_RUNNER} --kernel ${NOLVO_BOOT} --suite ext4_lazyinit --name boot.ext4_lazyinit
                  --results ${NOLVO_RESULTS}/boot.ext4_lazyinit.count --timeout 900
                  --cmdline "ata_generic.all_generic_ide=1")
      set_tests_properties(boot.ext4_lazyinit PROPERTIES TIMEOUT 1000 LABELS boot)
      # ext4's multiple-mount protection: two QEMU on one image; the second
      # machine's mount and the host's e2fsck are refused while the first
      # has it mounted (tools/ext4-mmp-test.sh).
      add_test(NAME boot.ext4_mmp
          COMMAND sh ${NOLVO_TOOLS}/ext4-mmp-test.sh ${PROJECT_BINARY_DIR}/ext4-mmp-run
                  ${NOLVO_RESULTS}/boot.ext4_mmp.count --
                  ${NOLVO_RUNNER} --kernel ${NOLVO_BOOT} --name boot.ext4_mmp
                  --cmdline "ata_generic.all_generic_ide=1")
      set_tests_properties(boot.ext4_mmp PROPERTIES TIMEOUT 1200 LABELS boot)
      # ext4's journal against a killed QEMU (a read-write mount's atime
      # survives, replayed by the host's e2fsck and by the next boot) and the
      # errors= policies on a corrupted inode; the crash and the replay again
      # with the journal on a device of its own; images made by the test.
      nolvo_boot_suite(ext4_journal NO_TEST BUSYBOX APPLETS cut SCRIPT user/scripts/ext4-journal.sh
          FILES ${busybox_links} DEVICES null)
      add_test(NAME boot.ext4_journal
          COMMAND sh ${NOLVO_TOOLS}/ext4-journal-test.sh ${PROJECT_BINARY_DIR}/ext4-journal-run --
                  ${NOLVO_RUNNER} --kernel ${NOLVO_BOOT} --name boot.ext4_journal --memory 256M
                  --results ${NOLVO_RESULTS}/boot.ext4_journal.count
                  --initrd ${PROJECT_BINARY_DIR}/user/ext4-journal.cpio.gz)
      set_tests_properties(boot.ext4_journal PROPERTIES TIMEOUT 400 LABELS boot)
      # ext4 fast commits against a killed QEMU: fsyncs after an append, a create, a link and an unlink
      # replayed by the next boot and by the host's e2fsck, and crafted fast-commit areas refused
      # without harm (tools/ext4-fc-test.sh, tools/ext4-fc-craft.py).
      nolvo_boot_suite(ext4_fc NO_TEST BUSYBOX APPLETS cut sha256sum ln SCRIPT user/scripts/ext4-fc.sh
          FILES ${busybox_links} t/ext4_write=${PROJECT_BINARY_DIR}/user/ext4_write DEVICES null
          DEPENDS user_ext4_write)
      add_test(NAME boot.ext4_fc
          COMMAND sh ${NOLVO_TOOLS}/ext4-fc-test.sh ${PROJECT_BINARY_DIR}/ext4-fc-run --
                  ${NOLVO_RUNNER} --kernel ${NOLVO_BOOT} --name boot.ext4_fc --memory 256M
                  --results ${NOLVO_RESULTS}/boot.ext4_fc.count
                  --initrd ${PROJECT_BINARY_DIR}/user/ext4-fc.cpio.gz)
      set_tests_properties(boot.ext4_fc PROPERTIES TIMEOUT 900 LABELS boot)
      # ext4's write paths: busybox and a range-operation program write files
      # mkfs made, in each data mode, on ext3, bigalloc and a full disk; the
      # host's e2fsck and debugfs check every image (tools/ext4-write-test.sh).
      nolvo_boot_suite(ext4_write NO_TEST BUSYBOX APPLETS cut cp SCRIPT user/scripts/ext4-write.sh
          FILES ${busybox_links} t/ext4_write=${PROJECT_BINARY_DIR}/user/ext4_write DEVICES null
          DEPENDS user_ext4_write)
      # The write benchmark, made on demand (cmake --build build --target ext4_write_bench_initramfs; README).
      nolvo_boot_suite(ext4_write_bench ON_DEMAND BUSYBOX SCRIPT user/scripts/ext4-write-bench.sh
          FILES ${busybox_links} t/bench_ext4_write=${PROJECT_BINARY_DIR}/user/bench_ext4_write DEVICES null
          DEPENDS user_bench_ext4_write)
      # Four tests side by side: the data modes on ext4 and ext3; ext2,
      # bigalloc, the full disk and the looping block maps; ext4 without
      # extents and the full disk on block maps (as ext3, and as ext4 without
      # extents); and data journalling on a machine with high memory, where
      # the journal logs file pages that have no lasting kernel address.
      foreach(half modes others blockmap highmem)
        set(memory 256M)
        if(half STREQUAL modes)
          set(runs ordered:ext4 writeback:ext4 journal:ext4 ext3:ext3)
        elseif(half STREQUAL others)
          set(runs ext2:ext2 bigalloc:bigalloc enospc:small loop:loop)
        elseif(half STREQUAL highmem)
          set(runs journal:ext4)
          set(memory 1536M)
        else()
          set(runs noextent:noextent enospc3:small3 enospc:smallnx)
        endif()
        add_test(NAME boot.ext4_write_${half}
            COMMAND sh ${NOLVO_TOOLS}/ext4-write-test.sh ${PROJECT_BINARY_DIR}/ext4-write-run-${half} ${NOLVO_BUSYBOX}
                    ${runs} --
                    ${NOLVO_RUNNER} --kernel ${NOLVO_BOOT} --name boot.ext4_write_${half} --memory ${memory}
                    --results ${NOLVO_RESULTS}/boot.ext4_write_${half}.count
                    --initrd ${PROJECT_BINARY_DIR}/user/ext4-write.cpio.gz)
        set_tests_properties(boot.ext4_write_${half} PROPERTIES TIMEOUT 600 LABELS boot)
      endforeach()
      # Block-mapped ext4 and ext3 volumes at their edges: a truncation that keeps part of an indirect
      # block, a volume filled by one file, a write that needs an indirect block more than is free, and
      # with the reserved pool emptied a delayed block whose write-back needs one more than is free
      # (given up with its report, or taken after the commit that frees a removed file's blocks); no
      # journal aborts and the host's e2fsck passes (tools/ext4-blockmap-test.sh).
      # Debian's chattr sets a file's data journalling.
      if(EXISTS ${NOLVO_E2FSPROGS}/libs.done)
        nolvo_boot_suite(ext4_blockmap NO_TEST BUSYBOX APPLETS cut sha256sum SCRIPT user/scripts/ext4-blockmap.sh
            FILES ${busybox_links} usr/bin/chattr=${NOLVO_E2FSPROGS}/usr/bin/chattr
                lib/i386-linux-gnu=${NOLVO_E2FSPROGS}/libs/
                lib/ld-linux.so.2=symlink:i386-linux-gnu/ld-linux.so.2 DEVICES null
            DEPENDS ${NOLVO_E2FSPROGS}/libs.done)
        # Two tests side by side: the cuts, then the full volumes.
        foreach(half cuts full)
          if(half STREQUAL cuts)
            set(cases trunc-1k trunc-4k trunc-ext3-journal jtrunc-ext3)
          else()
            set(cases fill-ext3-1k fill-ext3-4k fill-noextent enospc-ext3 enospc-ext3-4k enospc-noextent
                enospc-noextent-da enospc-noextent-da-4k nopool-1k nopool-4k pending-1k nopool-nojournal)
          endif()
          add_test(NAME boot.ext4_blockmap_${half}
              COMMAND sh ${NOLVO_TOOLS}/ext4-blockmap-test.sh ${PROJECT_BINARY_DIR}/ext4-blockmap-run-${half} ${cases} --
                      ${NOLVO_RUNNER} --kernel ${NOLVO_BOOT} --name boot.ext4_blockmap_${half} --memory 256M
                      --results ${NOLVO_RESULTS}/boot.ext4_blockmap_${half}.count
                      --initrd ${PROJECT_BINARY_DIR}/user/ext4-blockmap.cpio.gz)
          set_tests_properties(boot.ext4_blockmap_${half} PROPERTIES TIMEOUT 1200 LABELS boot)
        endforeach()
      endif()
      # Volumes without extents filled to their end by root and by a user: what write() took reads back
      # after the remount, and the host's e2fsck passes (tools/ext4-fill-test.sh).  Two tests side by
      # side: the volumes mounted as ext4 (delayed allocation), and an ext3 mounted as ext3.
      nolvo_boot_suite(ext4_fill NO_TEST BUSYBOX APPLETS dmesg SCRIPT user/scripts/ext4-fill.sh
          FILES ${busybox_links} t/ext4_fill=${PROJECT_BINARY_DIR}/user/ext4_fill DEVICES null
          DEPENDS user_ext4_fill)
      foreach(half delalloc ext3)
        if(half STREQUAL delalloc)
          set(test boot.ext4_fill)
          set(runs ext4:noext:15000 ext4:ext3:15000)
        else()
          set(test boot.ext4_fill_ext3)
          set(runs ext3:ext3:12288)
        endif()
        add_test(NAME ${test}
            COMMAND sh ${NOLVO_TOOLS}/ext4-fill-test.sh ${PROJECT_BINARY_DIR}/ext4-fill-run-${half} ${runs} --
                    ${NOLVO_RUNNER} --kernel ${NOLVO_BOOT} --name ${test} --memory 256M
                    --results ${NOLVO_RESULTS}/${test}.count
                    --initrd ${PROJECT_BINARY_DIR}/user/ext4-fill.cpio.gz)
        set_tests_properties(${test} PROPERTIES TIMEOUT 1200 LABELS boot)
      endforeach()
      # ext4's namespace operations: creates, renames and unlinks in one
      # directory, links, symbolic links, moves, an exchange and removals; the
      # host's e2fsck and debugfs check every image (tools/ext4-names-test.sh).
      nolvo_boot_suite(ext4_names NO_TEST BUSYBOX APPLETS cut cp mv ln dmesg SCRIPT user/scripts/ext4-names.sh
          FILES ${busybox_links} t/renamex=${PROJECT_BINARY_DIR}/user/renamex DEVICES null DEPENDS user_renamex)
      add_test(NAME boot.ext4_names
          COMMAND sh ${NOLVO_TOOLS}/ext4-names-test.sh ${PROJECT_BINARY_DIR}/ext4-names-run --
                  ${NOLVO_RUNNER} --kernel ${NOLVO_BOOT} --name boot.ext4_names --memory 256M
                  --results ${NOLVO_RESULTS}/boot.ext4_names.count
                  --initrd ${PROJECT_BINARY_DIR}/user/ext4-names.cpio.gz)
      set_tests_properties(boot.ext4_names PROPERTIES TIMEOUT 900 LABELS boot)
      # The reads of creates: creates and a chmod whose inode-table blocks hold no other inode in use read
      # nothing (/sys/block/sda/stat), a create into a block with inodes in use reads it; the host's e2fsck
      # and debugfs check each image (tools/ext4-create-reads-test.sh).
      nolvo_boot_suite(ext4_create_reads NO_TEST BUSYBOX APPLETS cut chmod SCRIPT user/scripts/ext4-create-reads.sh
          FILES ${busybox_links} DEVICES null)
      add_test(NAME boot.ext4_create_reads
          COMMAND sh ${NOLVO_TOOLS}/ext4-create-reads-test.sh ${PROJECT_BINARY_DIR}/ext4-create-reads-run --
                  ${NOLVO_RUNNER} --kernel ${NOLVO_BOOT} --name boot.ext4_create_reads --memory 256M
                  --results ${NOLVO_RESULTS}/boot.ext4_create_reads.count
                  --initrd ${PROJECT_BINARY_DIR}/user/ext4-create-reads.cpio.gz)
      set_tests_properties(boot.ext4_create_reads PROPERTIES TIMEOUT 600 LABELS boot)
      # The crash test (tools/crash-test.sh): twenty seeded rounds in data=ordered and data=journal of a
      # create, write, rename, unlink and fsync loop cut off by the monitor's quit; e2fsck accepts the
      # crashed copy, the next boot replays the journal, and every fsynced file survives.
      # The seeds run a few at a time, each range a test of its own with its own volume.
      foreach(range 1-3 4-6 7-9 10-12 13-15 16-18 19-20)
        string(REPLACE "-" ";" seeds ${range})
        list(GET seeds 0 first)
        list(GET seeds -1 last)
        string(REPLACE "-" "to" label ${range})
        add_test(NAME boot.ext4_crash_${label}
            COMMAND sh ${NOLVO_TOOLS}/crash-test.sh ext4 ${PROJECT_BINARY_DIR}/ext4-crash-run-${label}
                    ${PROJECT_BINARY_DIR}/user/crash.cpio.gz ${first} ${last} --
                    ${NOLVO_RUNNER} --kernel ${NOLVO_BOOT} --name boot.ext4_crash_${label})
        set_tests_properties(boot.ext4_crash_${label} PROPERTIES TIMEOUT 1500 LABELS boot)
      endforeach()
      # The same rounds on block maps: an ext3 volume mounted as ext3, and an ext4 without extents.
      foreach(variant ext3:ext3 noextent:ext4-noextent)
        string(REGEX REPLACE ":.*" "" label ${variant})
        string(REGEX REPLACE ".*:" "" fs ${variant})
        add_test(NAME boot.ext4_crash_${label}_1to4
            COMMAND sh ${NOLVO_TOOLS}/crash-test.sh ${fs} ${PROJECT_BINARY_DIR}/ext4-crash-run-${label}
                    ${PROJECT_BINARY_DIR}/user/crash.cpio.gz 1 4 --
                    ${NOLVO_RUNNER} --kernel ${NOLVO_BOOT} --name boot.ext4_crash_${label}_1to4)
        set_tests_properties(boot.ext4_crash_${label}_1to4 PROPERTIES TIMEOUT 1500 LABELS boot)
      endforeach()
      # Indexed directories: 10 000 creates and renames in one directory of a
      # 1 KiB-block ext4 (the index grows a level), moves, links, a whiteout,
      # freeze and thaw; Debian's mke2fs, e2fsck and tune2fs in the guest on a
      # second disk; the host's e2fsck and debugfs after each run
      # (tools/ext4-dirs-test.sh).
      set(ext4_dirs_e2fsprogs)
      set(ext4_dirs_e2fsprogs_deps)
      if(EXISTS ${PROJECT_BINARY_DIR}/debian-e2fsprogs/libs.done)
        set(e2p ${PROJECT_BINARY_DIR}/debian-e2fsprogs)
        set(ext4_dirs_e2fsprogs sbin/mke2fs=${e2p}/sbin/mke2fs sbin/e2fsck=${e2p}/sbin/e2fsck
            sbin/tune2fs=${e2p}/sbin/tune2fs lib/i386-linux-gnu=${e2p}/libs/
            lib/ld-linux.so.2=symlink:i386-linux-gnu/ld-linux.so.2 dev/urandom=char:1:9)
        set(ext4_dirs_e2fsprogs_deps ${e2p}/libs.done)
      endif()
      nolvo_boot_suite(ext4_dirs NO_TEST BUSYBOX APPLETS cut SCRIPT user/scripts/ext4-dirs.sh
          FILES ${busybox_links} t/ext4_dirs=${PROJECT_BINARY_DIR}/user/ext4_dirs ${ext4_dirs_e2fsprogs}
          DEVICES null
          DEPENDS user_ext4_dirs ${ext4_dirs_e2fsprogs_deps})
      add_test(NAME boot.ext4_dirs
          COMMAND sh ${NOLVO_TOOLS}/ext4-dirs-test.sh ${PROJECT_BINARY_DIR}/ext4-dirs-run --
                  ${NOLVO_RUNNER} --kernel ${NOLVO_BOOT} --name boot.ext4_dirs --memory 256M
                  --results ${NOLVO_RESULTS}/boot.ext4_dirs.count
                  --initrd ${PROJECT_BINARY_DIR}/user/ext4-dirs.cpio.gz)
      set_tests_properties(boot.ext4_dirs PROPERTIES TIMEOUT 2400 LABELS boot)
      # The directory benchmark, made on demand (cmake --build build --target ext4_dirs_bench_initramfs; README).
      nolvo_boot_suite(ext4_dirs_bench ON_DEMAND BUSYBOX SCRIPT user/scripts/ext4-dirs-bench.sh
          FILES ${busybox_links} t/ext4_dirs=${PROJECT_BINARY_DIR}/user/ext4_dirs DEVICES null
          DEPENDS user_ext4_dirs)
      # ext4's extended attributes: a program sets, reads, lists and removes
      # them (in the inode, in shared blocks, in EA inodes); the host's
      # debugfs and e2fsck check the images, and damaged attribute areas are
      # refused (tools/ext4-xattr-test.sh).
      nolvo_boot_suite(ext4_xattr NO_TEST BUSYBOX APPLETS cut dmesg SCRIPT user/scripts/ext4-xattr.sh
          FILES ${busybox_links} t/ext4_xattr=${PROJECT_BINARY_DIR}/user/ext4_xattr DEVICES null
          DEPENDS user_ext4_xattr)
      add_test(NAME boot.ext4_xattr
          COMMAND sh ${NOLVO_TOOLS}/ext4-xattr-test.sh ${PROJECT_BINARY_DIR}/ext4-xattr-run --
                  ${NOLVO_RUNNER} --kernel ${NOLVO_BOOT} --name boot.ext4_xattr --memory 256M
                  --results ${NOLVO_RESULTS}/boot.ext4_xattr.count
                  --initrd ${PROJECT_BINARY_DIR}/user/ext4-xattr.cpio.gz)
      set_tests_properties(boot.ext4_xattr PROPERTIES TIMEOUT 600 LABELS boot)
      # ext4 files and directories kept inside their inodes: the guest reads a
      # host-made inline_data filesystem, grows files and directories past the
      # inode, removes and moves names; the host's e2fsck and debugfs check it
      # (tools/ext4-inline-test.sh).
      nolvo_boot_suite(ext4_inline NO_TEST BUSYBOX APPLETS cut dmesg md5sum mv ln SCRIPT user/scripts/ext4-inline.sh
          FILES ${busybox_links} t/ext4_mapwrite=${PROJECT_BINARY_DIR}/user/ext4_mapwrite DEVICES null
          DEPENDS user_ext4_mapwrite)
      add_test(NAME boot.ext4_inline
          COMMAND sh ${NOLVO_TOOLS}/ext4-inline-test.sh ${PROJECT_BINARY_DIR}/ext4-inline-run --
                  ${NOLVO_RUNNER} --kernel ${NOLVO_BOOT} --name boot.ext4_inline --memory 256M
                  --results ${NOLVO_RESULTS}/boot.ext4_inline.count
                  --initrd ${PROJECT_BINARY_DIR}/user/ext4-inline.cpio.gz)
      set_tests_properties(boot.ext4_inline PROPERTIES TIMEOUT 1500 LABELS boot)
      # An external journal device and a filesystem naming it, both made in
      # the guest by Debian's mke2fs (tools/debian-e2fsprogs.sh; the host's
      # refuses a plain file as journal device), mounted read-write through
      # journal_path= and by the stored device number.
      set(NOLVO_E2FSPROGS ${PROJECT_BINARY_DIR}/debian-e2fsprogs)
      if(EXISTS ${NOLVO_E2FSPROGS}/libs.done)
        add_custom_command(OUTPUT ${e4_images}/blank16m.img ${e4_images}/blank4m.img
            COMMAND python3 -c "import sys; [open(p, 'wb').truncate(int(n) << 20) for p, n in zip(sys.argv[1::2], sys.argv[2::2])]"
                    ${e4_images}/blank16m.img 16 ${e4_images}/blank4m.img 4 VERBATIM)
        nolvo_boot_suite(ext4_extjournal BUSYBOX APPLETS cut SCRIPT user/scripts/ext4-extjournal.sh
            FILES ${busybox_links} sbin/mke2fs=${NOLVO_E2FSPROGS}/sbin/mke2fs
                sbin/e2fsck=${NOLVO_E2FSPROGS}/sbin/e2fsck lib/i386-linux-gnu=${NOLVO_E2FSPROGS}/libs/
                lib/ld-linux.so.2=symlink:i386-linux-gnu/ld-linux.so.2
                t/ext4_ioctl=${PROJECT_BINARY_DIR}/user/ext4_ioctl DEVICES null urandom
            DEPENDS ${NOLVO_E2FSPROGS}/libs.done user_ext4_ioctl ${e4_images}/blank16m.img ${e4_images}/blank4m.img
            TIMEOUT 120 MEMORY 256M
            QEMU_ARGS "-drive file=${e4_images}/blank16m.img,format=raw,if=ide,index=0,snapshot=on -drive file=${e4_images}/blank4m.img,format=raw,if=ide,index=1,snapshot=on"
            CMDLINE "rdinit=/bin/sh console=ttyS0 ata_generic.all_generic_ide=1 -- /t/ext4-extjournal.sh"
            EXPECT "^mkjournal=0$" "^mkfs=0$"
                   "EXT4-fs \\(sda\\): mounted filesystem with ordered data mode. Opts: journal_path=/dev/sdb$"
                   "^mount-path=0 rw$" "^ls=0$" "^umount=0$"
                   "EXT4-fs \\(sda\\): mounted filesystem with ordered data mode. Opts: $"
                   "^mount-devnum=0 ro$" "^fsmap-log=0 records=1 own-device=1$" "^fsck=0$"
                   "^extjournal-done$")
        # ext4's online resize, migration and extent moves through Debian's
        # resize2fs, chattr +e and e4defrag in the guest; the host's e2fsck
        # -fn and dumpe2fs after the boot (tools/ext4-resize-test.sh).
        nolvo_boot_suite(ext4_resize NO_TEST BUSYBOX APPLETS cut md5sum awk ln dmesg SCRIPT user/scripts/ext4-resize.sh
            FILES ${busybox_links} sbin/resize2fs=${NOLVO_E2FSPROGS}/sbin/resize2fs
                usr/sbin/e4defrag=${NOLVO_E2FSPROGS}/usr/sbin/e4defrag
                usr/bin/chattr=${NOLVO_E2FSPROGS}/usr/bin/chattr
                usr/bin/lsattr=${NOLVO_E2FSPROGS}/usr/bin/lsattr
                usr/sbin/filefrag=${NOLVO_E2FSPROGS}/usr/sbin/filefrag
                lib/i386-linux-gnu=${NOLVO_E2FSPROGS}/libs/
                lib/ld-linux.so.2=symlink:i386-linux-gnu/ld-linux.so.2 DEVICES null zero urandom
            DEPENDS ${NOLVO_E2FSPROGS}/libs.done)
        add_test(NAME boot.ext4_resize
            COMMAND sh ${NOLVO_TOOLS}/ext4-resize-test.sh ${e4_images} ${PROJECT_BINARY_DIR}/ext4-resize-run --
                    ${NOLVO_RUNNER} --kernel ${NOLVO_BOOT} --name boot.ext4_resize --memory 256M
                    --results ${NOLVO_RESULTS}/boot.ext4_resize.count
                    --initrd ${PROJECT_BINARY_DIR}/user/ext4-resize.cpio.gz)
        set_tests_properties(boot.ext4_resize PROPERTIES TIMEOUT 900 LABELS boot)
        # ext4's ioctls, extent reports, sysfs and proc files: Debian's
        # filefrag, chattr and lsattr, busybox fstrim, a program for the
        # space-map query and the cache report; the host's e2fsck -fn after
        # the boot (tools/ext4-ioctl-test.sh).
        nolvo_boot_suite(ext4_ioctl NO_TEST BUSYBOX APPLETS cut sort md5sum SCRIPT user/scripts/ext4-ioctl.sh
            FILES ${busybox_links} usr/bin/chattr=${NOLVO_E2FSPROGS}/usr/bin/chattr
                usr/bin/lsattr=${NOLVO_E2FSPROGS}/usr/bin/lsattr
                usr/sbin/filefrag=${NOLVO_E2FSPROGS}/usr/sbin/filefrag
                lib/i386-linux-gnu=${NOLVO_E2FSPROGS}/libs/
                lib/ld-linux.so.2=symlink:i386-linux-gnu/ld-linux.so.2
                t/ext4_ioctl=${PROJECT_BINARY_DIR}/user/ext4_ioctl DEVICES null zero urandom
            DEPENDS ${NOLVO_E2FSPROGS}/libs.done user_ext4_ioctl)
        add_test(NAME boot.ext4_ioctl
            COMMAND sh ${NOLVO_TOOLS}/ext4-ioctl-test.sh ${PROJECT_BINARY_DIR}/ext4-ioctl-run --
                    ${NOLVO_RUNNER} --kernel ${NOLVO_BOOT} --name boot.ext4_ioctl --memory 256M
                    --results ${NOLVO_RESULTS}/boot.ext4_ioctl.count
                    --initrd ${PROJECT_BINARY_DIR}/user/ext4-ioctl.cpio.gz)
        set_tests_properties(boot.ext4_ioctl PROPERTIES TIMEOUT 900 LABELS boot)
      endif()
      nolvo_boot_test(ext4_root --timeout 60 --memory 256M
          --qemu-args "-drive file=${e4_images}/root.img,format=raw,if=ide,index=0,snapshot=on"
          --cmdline "console=ttyS0 ata_generic.all_generic_ide=1 root=/dev/sda rootfstype=ext4 ro rootwait init=/init.sh"
          --expect "EXT4-fs \\(sda\\): mounted filesystem without journal. Opts: $"
          --expect "^root=/dev/root / ext4 ro,relatime$" --expect "^motd=booted from ext4$"
          --expect "^bin=busybox sh $" --expect "^root-done$"
          --expect "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$")
      nolvo_boot_suite(ext4_read BUSYBOX APPLETS cut sha256sum find sort SCRIPT user/scripts/ext4-read.sh
          FILES ${busybox_links} t/e4handle=${PROJECT_BINARY_DIR}/user/e4handle t/e4/tree.list=${e4_images}/tree.list
              t/e4/tree.sha256=${e4_images}/tree.sha256 t/e4/tree.links=${e4_images}/tree.links
          DEVICES null DEPENDS user_e4handle ${e4_images}/tree.img
          TIMEOUT 240 MEMORY 384M
          QEMU_ARGS "-drive file=${e4_images}/tree.img,format=raw,if=ide,index=0,snapshot=on"
          CMDLINE "rdinit=/bin/sh console=ttyS0 ata_generic.all_generic_ide=1 -- /t/ext4-read.sh"
          EXPECT "^tree-mount=0$"
                 "^tree-list=0/13$"
                 "^tree-links=0/2$"
                 "^big-bios=[0-9]{1,3}$"
                 "^tree-sums-cold=0/6$"
                 "^tree-sums-dropped=0/6$"
                 "^names=ok$"
                 "^stat-by-name=0/13$"
                 "^readlink=0/2$"
                 "^sha256sum=ok$"
                 "^ls-i=ok$"
                 "^es-stats=ok$"
                 "^es-stats-gone=ok$"
                 "^ext4-read-done$")
      nolvo_boot_suite(busybox_ext4 ARCHIVE user/ext4.cpio.gz
          BUSYBOX APPLETS losetup cut od ionice SCRIPT user/scripts/ext4.sh FILES ${busybox_links} ${e4_files} DEVICES null
          TIMEOUT 180 MEMORY 384M
          QEMU_ARGS "-drive file=${e4_images}/csum.img,format=raw,if=ide,index=0,snapshot=on"
          CMDLINE "rdinit=/bin/sh console=ttyS0 ata_generic.all_generic_ide=1 -- /t/ext4.sh"
          EXPECT "EXT4-fs \\(loop0\\): mounted filesystem without journal. Opts: $"
                 "^mount-j1k-ext4=0$"
                 "^df-j1k-ext4=ok$"
                 "^opts-j1k-ext4=ext4 ro,relatime$"
                 "^mount-b4k-ext4=0$"
                 "^df-b4k-ext4=ok$"
                 "^opts-b4k-ext4=ext4 ro,relatime$"
                 "^mount-csum-ext4=0$"
                 "^df-csum-ext4=ok$"
                 "^opts-csum-ext4=ext4 ro,relatime$"
                 "^mount-uninit-ext4=0$"
                 "^df-uninit-ext4=ok$"
                 "^opts-uninit-ext4=ext4 ro,relatime$"
                 "^mount-bigalloc-ext4=0$"
                 "^df-bigalloc-ext4=ok$"
                 "^opts-bigalloc-ext4=ext4 ro,relatime$"
                 "^mount-quota-ext4=0$"
                 "^df-quota-ext4=ok$"
                 "^opts-quota-ext4=ext4 ro,relatime$"
                 "^mount-project-ext4=0$"
                 "^df-project-ext4=ok$"
                 "^opts-project-ext4=ext4 ro,relatime$"
                 "EXT4-fs \\(loop0\\): mounting ext3 file system using the ext4 subsystem$"
                 "^mount-ext3-ext3=0$"
                 "^df-ext3-ext3=ok$"
                 "^opts-ext3-ext3=ext3 ro,relatime$"
                 "^mount-ext3-ext4=0$"
                 "^df-ext3-ext4=ok$"
                 "^opts-ext3-ext4=ext4 ro,relatime$"
                 "EXT4-fs \\(loop0\\): mounting ext2 file system using the ext4 subsystem$"
                 "^mount-ext2-ext2=0$"
                 "^df-ext2-ext2=ok$"
                 "^opts-ext2-ext2=ext2 ro,relatime$"
                 "^mount-ext2-ext4=0$"
                 "^df-ext2-ext4=ok$"
                 "^opts-ext2-ext4=ext4 ro,relatime$"
                 "^mount-backup-ext4=0$"
                 "^df-backup-ext4=ok$"
                 "^opts-backup-ext4=ext4 ro,relatime,sb=8193$"
                 "EXT4-fs \\(loop0\\): mounted filesystem with ordered data mode. Opts: minixdf. $"
                 "^mount-mntopts-ext4=0$"
                 "^df-mntopts-ext4=ok$"
                 "^opts-mntopts-ext4=ext4 ro,relatime$"
                 "EXT4-fs \\(loop0\\): mounted filesystem with ordered data mode. Opts: errors=remount-ro,nodelalloc$"
                 "^mount-csum-ext4=0$"
                 "^df-csum-ext4=ok$"
                 "^opts-csum-ext4=ext4 ro,relatime,nodelalloc,errors=remount-ro$"
                 "^opts-b4k-ext4=ext4 ro,relatime,nodelalloc$"
                 "EXT4-fs warning \\(device loop0\\): ext4_fill_super:[0-9]+: metadata_csum and uninit_bg are redundant flags. please run fsck.$"
                 "^mount-redundant=0$"
                 "^type=ef53$"
                 "^rw-request=0 rw$"
                 "^journal-ioprio=best-effort: prio 5$"
                 "^remount-ro=0 ro$"
                 "^journal-ioprio-kept=best-effort: prio 5$"
                 "^remount-rw=0 rw$"
                 "^journal-ioprio-remount=best-effort: prio 1$"
                 "^rw-state=0$"
                 "^remount-ro-state=1$"
                 "^remount-rw-nojournal=0 rw$"
                 "^rev0-mount=0 revision=1 first-ino=11 inode-size=128$"
                 "EXT4-fs \\(loop1\\): Filesystem with casefold feature cannot be mounted without CONFIG_UNICODE$"
                 "^refused-casefold-ro=255 Invalid argument$"
                 "EXT4-fs \\(loop1\\): The kernel was not built with CONFIG_QUOTA and CONFIG_QFMT_V2$"
                 "^refused-quota-rw=255 Invalid argument$"
                 "EXT4-fs \\(loop1\\): The kernel was not built with CONFIG_QUOTA and CONFIG_QFMT_V2$"
                 "^refused-project-rw=255 Invalid argument$"
                 "EXT4-fs \\(loop1\\): Unsupported blocksize for fs-verity$"
                 "^refused-verity-ro=255 Invalid argument$"
                 "^refused-ext2-ro=255 Invalid argument$"
                 "^refused-backup-ro=255 Invalid argument$"
                 "EXT4-fs: Invalid sb specification: sb=8193x$"
                 "EXT4-fs \\(loop1\\): Unrecognized mount option \"sb=8193x\" or missing value$"
                 "^refused-csum-ro,sb=8193x=255 Invalid argument$"
                 "EXT4-fs \\(loop1\\): VFS: Found ext4 filesystem with invalid superblock checksum.  Run e2fsck\\?$"
                 "^refused-badcsum-ro=255 Bad message$"
                 "EXT4-fs \\(loop1\\): Invalid log block size: 7$"
                 "^refused-logbs-ro=255 Invalid argument$"
                 "EXT4-fs \\(loop1\\): ext4_check_descriptors: Block bitmap for group 0 overlaps superblock$"
                 "EXT4-fs \\(loop1\\): group descriptors corrupted!$"
                 "^refused-bbsuper-rw=255 Structure needs cleaning$"
                 "EXT4-fs \\(loop1\\): ext4_check_descriptors: Checksum for group 0 failed \\([0-9]+!=4660\\)$"
                 "EXT4-fs \\(loop1\\): group descriptors corrupted!$"
                 "^refused-gdcsum-rw=255 Structure needs cleaning$"
                 "EXT4-fs \\(loop1\\): corrupt root inode, run e2fsck$"
                 "^refused-rootreg-ro=255 Structure needs cleaning$"
                 "EXT4-fs error \\(device loop1\\): ext4_fill_super:[0-9]+: inode #2: comm mount: iget: bad extra_isize 2 \\(inode size 256\\)$"
                 "EXT4-fs \\(loop1\\): get root inode failed$"
                 "^refused-isize-ro=255 Structure needs cleaning$"
                 "EXT4-fs \\(loop1\\): INFO: recovery required on readonly filesystem$"
                 "EXT4-fs \\(loop1\\): write access unavailable, cannot proceed \\(try mounting with noload\\)$"
                 "^refused-recover-ro=255 Read-only file system$"
                 "EXT4-fs \\(loop1\\): write access will be enabled during recovery$"
                 "EXT4-fs \\(loop1\\): recovery complete$"
                 "^replayed-recover=0$"
                 "EXT4-fs \\(loop0\\): ext4_remount: Checksum for group 0 failed \\([0-9]+!=4660\\)$"
                 "^remount-gdcsum=255 Bad message$"
                 "EXT4-fs \\(loop0\\): orphan cleanup on readonly fs$"
                 "EXT4-fs \\(loop0\\): 1 truncate cleaned up$"
                 "^remount-orphan=0 $"
                 "EXT4-fs \\(loop1\\): failed to initialize system zone \\(-117\\)$"
                 "^refused-bbsuper-ro=255 Structure needs cleaning$"
                 "EXT4-fs \\(loop1\\): failed to initialize system zone \\(-117\\)$"
                 "^refused-zoneover-ro=255 Structure needs cleaning$"
                 "^ro-bbsuper=0$"
                 "^ro-gdcsum=0$"
                 "^error-record count=1 function=ext4_fill_super$"
                 "EXT4-fs \\(sda\\): mounted filesystem with ordered data mode. Opts: $"
                 "^ide-mount=0$"
                 "^ide-df=ok$"
                 "^ext4-done$"
                 "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$"
          # No mount here asks for dioread_nolock on blocks under 4096.
          REJECT "experimental mount option 'dioread_nolock'")
    endif()

    # Large ext4 directories, linear and indexed with each hash, at 4 KiB and 1 KiB blocks.
    if(NOLVO_MKFS_EXT4)
      set(e4d_images ${PROJECT_BINARY_DIR}/user/ext4-dir-images)
      add_custom_command(OUTPUT ${e4d_images}/dxcases.img ${e4d_images}/expect/big.ls.sha256
          ${e4d_images}/expect/big.ils.sha256
          COMMAND python3 ${NOLVO_TOOLS}/make-ext4-dir-images.py ${e4d_images}
          DEPENDS ${NOLVO_TOOLS}/make-ext4-dir-images.py VERBATIM)
      nolvo_boot_suite(ext4_dir NO_TEST BUSYBOX APPLETS sort find cut sha256sum SCRIPT user/scripts/ext4-dir.sh
          FILES ${busybox_links} t/e4d/big.ls.sha256=${e4d_images}/expect/big.ls.sha256
              t/e4d/big.ils.sha256=${e4d_images}/expect/big.ils.sha256
          DEVICES null)
      set(e4d_expect)
      foreach(img lin tea half_md4 legacy)
        list(APPEND e4d_expect "^mount-${img}@BS@=0$" "^count-${img}@BS@=20002$" "^names-${img}@BS@=ok$"
             "^inodes-${img}@BS@=ok$" "^lookup-${img}@BS@=4$" "^missing-${img}@BS@=absent$"
             "^dotdot-${img}@BS@=ok$" "^small-${img}@BS@=ok$" "^umount-${img}@BS@=0$")
      endforeach()
      # Damaged small images, with and without metadata checksums.
      set(e4f_images ${PROJECT_BINARY_DIR}/user/ext4-fuzz-images)
      add_custom_command(OUTPUT ${e4f_images}/csum.img ${e4f_images}/plain.img ${e4f_images}/variants
          COMMAND python3 ${NOLVO_TOOLS}/make-ext4-fuzz-images.py ${e4f_images}
          DEPENDS ${NOLVO_TOOLS}/make-ext4-fuzz-images.py VERBATIM)
      # How each damage must end; the rest (bitmaps and counters a read-only
      # walk never reads, attribute blocks nothing reads yet, fields no check
      # covers) only must not hurt the kernel.
      set(e4f_expect)
      foreach(v csum-sb-magic:refused-22 csum-sb-logbs:refused-74 csum-sb-ipg:refused-74 csum-sb-bpg:refused-74
                csum-sb-firstino:refused-74 csum-sb-isize:refused-74 csum-sb-descsize:refused-74
                csum-sb-inodes:refused-74 csum-sb-flip:refused-74 csum-gd-bbitmap:refused-117
                csum-gd-itable:refused-117 csum-root-mode:refused-74 csum-root-extmagic:refused-74
                csum-dir-size:error csum-dir-flags:error csum-file-extdepth:error csum-file-extentries:error
                csum-file-extblock:error csum-sparse-flip:error csum-ext-magic:error csum-ext-entries:error
                csum-ext-depth:error csum-ext-start:error csum-ext-pblock:error csum-dirent-reclen0:error
                csum-dirent-reclen3:error csum-dirent-inode:error csum-dirent-namelen:error csum-dx-version:error
                csum-dx-levels:error csum-dx-count:error csum-dx-limit:error csum-dx-cycle:error csum-dx-block:error
                csum-dx-hash:error csum-dxleaf-reclen:error csum-dxleaf-flip:error plain-sb-magic:refused-22
                plain-sb-logbs:refused-22 plain-sb-ipg:refused-22 plain-sb-bpg:refused-22
                plain-sb-firstino:refused-22 plain-sb-isize:refused-22 plain-sb-descsize:refused-22
                plain-sb-inodes:refused-22 plain-gd-bbitmap:refused-117 plain-gd-itable:refused-117
                plain-root-mode:refused-117 plain-root-extmagic:refused-117 plain-dir-flags:warning
                plain-file-extdepth:error plain-file-extentries:error plain-file-extblock:error
                plain-sparse-flip:error plain-ext-magic:error plain-ext-entries:error plain-ext-depth:error
                plain-ext-start:error plain-ext-pblock:error plain-dirent-reclen0:error plain-dirent-reclen3:error
                plain-dirent-inode:error plain-dx-version:warning plain-dx-levels:warning plain-dx-count:warning
                plain-dx-limit:warning plain-dx-cycle:warning plain-dx-block:error plain-dxleaf-reclen:error
                plain-dxleaf-flip:error)
        # A damage the read-only walk reports as an error must, mounted read-write with
        # errors=remount-ro, switch the filesystem to read-only (the lines come in this order).
        set(rw_expect)
        if(v MATCHES "^(.*):error$")
          set(rw_expect "^fuzzrw-${CMAKE_MATCH_1}=ro$")
        endif()
        string(REPLACE ":" "=" v "${v}")
        list(APPEND e4f_expect "^fuzz-${v}$" ${rw_expect})
      endforeach()
      nolvo_boot_suite(ext4_fuzz BUSYBOX APPLETS find cp losetup dmesg mv SCRIPT user/scripts/ext4-fuzz.sh
          FILES ${busybox_links} t/hex-bytes.sh=${PROJECT_SOURCE_DIR}/user/scripts/hex-bytes.sh
              t/fz/csum.img=${e4f_images}/csum.img t/fz/plain.img=${e4f_images}/plain.img
              t/fz/variants=${e4f_images}/variants
          DEVICES null
          TIMEOUT 300 MEMORY 256M
          CMDLINE "rdinit=/bin/sh console=ttyS0 -- /t/ext4-fuzz.sh"
          EXPECT ${e4f_expect}
                 "^ext4-fuzz-done$"
                 "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$"
          REJECT "=refused-other"
                 "=error-rw$"
                 "umount failed"
                 "not cleared!"
                 "Oops|BUG:|WARNING:|general protection|\\[#[0-9]+\\]"
                 "Kernel panic - not syncing: (?!Attempted to kill init)")
      foreach(bs 4k 1k)
        string(REPLACE "@BS@" "${bs}" e4d_expect_bs "${e4d_expect}")
        nolvo_boot_suite(ext4_dir_${bs} ARCHIVE user/ext4-dir.cpio.gz
            TIMEOUT 300 MEMORY 256M
            QEMU_ARGS "-drive file=${e4d_images}/lin${bs}.img,format=raw,if=ide,index=0,snapshot=on -drive file=${e4d_images}/tea${bs}.img,format=raw,if=ide,index=1,snapshot=on -drive file=${e4d_images}/half_md4${bs}.img,format=raw,if=ide,index=2,snapshot=on -drive file=${e4d_images}/legacy${bs}.img,format=raw,if=ide,index=3,snapshot=on"
            CMDLINE "rdinit=/bin/sh console=ttyS0 ata_generic.all_generic_ide=1 -- /t/ext4-dir.sh ${bs}"
            EXPECT ${e4d_expect_bs}
                   "^ext4-dir-done$"
                   "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$"
            REJECT "BUG:"
                   "WARNING:"
                   "Oops")
      endforeach()
    endif()
  endif()
endif()

# ext4 on damaged images made from mkfs.ext4 output
# (tools/make-ext4-damage-images.py): file extents into the journal or
# ending at 2^32 are refused on reading, descriptors that overstate free
# space (by 65536 clusters, or to 2^31 and beyond) end write-back with a
# report instead of retrying for ever and fsync reports the data lost, the
# error record goes through the journal, an extent leaf with no entries
# truncates, an allocation before an empty second leaf reports the damage, a journal inode claiming a huge size mounts without walking it
# block by block, a create in a directory whose extent leaf is damaged fails
# without harm, and short or inconsistent images are refused with what their
# checks say.
if(NOLVO_MKFS_EXT4)
  set(e4dm_images ${PROJECT_BINARY_DIR}/user/ext4-damage-images)
  add_custom_command(OUTPUT ${e4dm_images}/base.img ${e4dm_images}/dirs.img ${e4dm_images}/flex.img ${e4dm_images}/wide.img
         ${e4dm_images}/wide.hole ${e4dm_images}/variants
      COMMAND python3 ${NOLVO_TOOLS}/make-ext4-damage-images.py ${e4dm_images}
      DEPENDS ${NOLVO_TOOLS}/make-ext4-damage-images.py VERBATIM)
  nolvo_boot_suite(ext4_damage BUSYBOX APPLETS cp losetup dmesg od SCRIPT user/scripts/ext4-damage.sh
      FILES ${busybox_links} t/hex-bytes.sh=${PROJECT_SOURCE_DIR}/user/scripts/hex-bytes.sh
            t/dm/base.img=${e4dm_images}/base.img t/dm/dirs.img=${e4dm_images}/dirs.img
            t/dm/flex.img=${e4dm_images}/flex.img t/dm/wide.img=${e4dm_images}/wide.img
            t/dm/wide.hole=${e4dm_images}/wide.hole t/dm/variants=${e4dm_images}/variants
      DEVICES null zero
      TIMEOUT 180 MEMORY 256M CMDLINE "rdinit=/bin/sh console=ttyS0 -- /t/ext4-damage.sh"
      EXPECT "bad header/extent: invalid extent entries"
             "^extent-journal=read-117$"
             "^extent-journal: keep=same$"
             "^extent-wrap=read-117$"
             "^desc-free-hi=fill-0$"
             "^desc-free-hi: fsync-1$"
             "^desc-free-hi: loss reported$"
             "^desc-free-hi: synced$"
             "^desc-free-hi: errors=[1-9][0-9]*$"
             "^desc-free-2g=fill-0$"
             "^desc-free-2g: fsync-1$"
             "^desc-free-2g: loss reported$"
             "^desc-free-2g: synced$"
             "^desc-free-2g: errors=[1-9][0-9]*$"
             "^leaf-empty=trunc-0 size=0$"
             "ext4_ext_search_right:.*empty node right of an extent"
             "^leaf-right-empty=hole-117$"
             "^sb-compat-fc=refused-22$"
             "^sb-flex-log=refused-117$"
             "^journal-size-hi=mounted$"
             "^cut-1024=refused-22$"
             "^cut-1280=refused-22$"
             "^cut-1536=refused-22$"
             "^root-ext-len0=create-117$"
             "^ext4-damage-done$"
             "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$"
      REJECT "=refused-12$"
             "=refused-other"
             "no revoke credit left"
             "inode #8:"
             "Spotted dirty metadata buffer"
             "Oops|BUG:|WARNING:|general protection")
endif()
