# Boot tests of block/ (included by tools/CMakeLists.txt; the functions are
# in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

if(EXISTS ${NOLVO_BUSYBOX})
  if(NOLVO_SFDISK AND NOLVO_SGDISK)
    nolvo_boot_test(busybox_partitions --timeout 60 --initrd ${PROJECT_BINARY_DIR}/user/parts.cpio.gz
        --cmdline "rdinit=/bin/sh console=ttyS0 test_disk.boot_sectors=16384 -- /t/partitions.sh"
        --expect " tdisk0: p1 p2 p3 < p5 p6 p7 >$"
        --expect "^mbr-reread=0$"
        --expect "^parts=tdisk0p1 tdisk0p2 tdisk0p3 tdisk0p5 tdisk0p6 tdisk0p7 $"
        --expect "^p5=7168 1024 5$" --expect "^p3-size=2 p7-start=11264$"
        --expect "^PARTN=6$" --expect "^p5-bytes=524288$" --expect "^p1-ro=1 p2-ro=0$"
        --expect "^ +25[0-9] +7 +512 tdisk0p7$"
        --expect " tdisk0: p1 p2$" --expect "^gpt-reread=0$"
        --expect "^parts=tdisk0p1 tdisk0p2 $" --expect "^gpt-p2=4096 4096$"
        --expect "tdisk0p1/uevent:PARTNAME=boot$" --expect "tdisk0p2/uevent:PARTNAME=rootfs$"
        --expect "^partitions-done$"
        --expect "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$")
  endif()

  # The test disk through busybox: sysfs, /proc, the node from mdev, the
  # size ioctls, dd patterns buffered and direct, sync reaching the disk, and
  # a toy block filesystem mounted twice sharing its instance.
  nolvo_boot_test(busybox_blockdev --timeout 60 --initrd ${PROJECT_BINARY_DIR}/user/busybox.cpio.gz
      --cmdline "rdinit=/bin/sh console=ttyS0 test_disk.boot_sectors=8192 -- /t/blockdev.sh"
      --expect "^block=tdisk0$" --expect "^size=8192 range=16 ro=0$" --expect "^devlink=1$"
      --expect "^ +25[0-4] +0 +4096 tdisk0$"
      --expect "^brw-rw---- +1 0 +0 +25[0-4], +0 .* /dev/tdisk0$"
      --expect "^getsize64=4194304 getss=512 getbsz=4096$"
      --expect "^buffered-direct-same$" --expect "^direct-buffered-same$"
      --expect "^cached-writes=0$" --expect "^synced-writes=32$"
      --expect "^Buffers: +[1-9][0-9]* kB$"
      --expect "^flushbufs-status=0$"
      --expect "^diskstats=tdisk0 reads=[1-9][0-9]*$"
      --expect "^25[0-4] tdisk0$" --expect "^259 blkext$"
      --expect "^roots=1 1 mounts=2$" --expect "^new-instance-root=2$"
      --expect "^blockdev-done$"
      --expect "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$")
endif()

# Boot tests of partition tables on loop devices.
if(NOLVO_SFDISK)
  set(lparts_image ${PROJECT_BINARY_DIR}/user/part-images/logical.img)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/user/part-release.cpio.gz
      COMMAND mkdir -p ${PROJECT_BINARY_DIR}/user/part-images
      COMMAND env PATH=/usr/sbin:/sbin:$ENV{PATH} sh ${PROJECT_SOURCE_DIR}/tools/make-logical-parts-image.sh ${lparts_image}
      COMMAND python3 ${PROJECT_SOURCE_DIR}/tools/pack-user-initramfs.py ${PROJECT_BINARY_DIR}/user/part-release.cpio.gz
              bin/busybox=${NOLVO_BUSYBOX} ${busybox_links} bin/losetup=symlink:busybox bin/cp=symlink:busybox
              bin/cut=symlink:busybox t/part-release.sh=${PROJECT_SOURCE_DIR}/user/scripts/part-release.sh
              t/logical.img=${lparts_image} dev/null=char:1:3
      DEPENDS ${NOLVO_BUSYBOX} ${PROJECT_SOURCE_DIR}/tools/pack-user-initramfs.py
              ${PROJECT_SOURCE_DIR}/tools/make-logical-parts-image.sh ${PROJECT_SOURCE_DIR}/user/scripts/part-release.sh
      VERBATIM)
  add_custom_target(part_release_initramfs ALL DEPENDS ${PROJECT_BINARY_DIR}/user/part-release.cpio.gz)
  # Scans of 56 logical partitions, rescans and detaching free every partition record.
  nolvo_boot_test(part_release --timeout 120 --memory 256M --initrd ${PROJECT_BINARY_DIR}/user/part-release.cpio.gz
      --cmdline "rdinit=/bin/sh console=ttyS0 -- /t/part-release.sh"
      --expect "^parts=57$" --expect "^partition records freed$" --expect "^part-release-done$"
      --reject "BUG:" --reject "WARNING:"
      --expect "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$")
endif()
