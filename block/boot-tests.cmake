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
