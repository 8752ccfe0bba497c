# Boot tests of overlay copy-up over an ext4 lower layer.
if(NOLVO_MKFS_EXT4)
  set(ovx_image ${PROJECT_BINARY_DIR}/user/overlay-images/lower-ext4.img)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/user/overlay-copyup.cpio.gz
      COMMAND mkdir -p ${PROJECT_BINARY_DIR}/user/overlay-images
      COMMAND env PATH=/usr/sbin:/sbin:$ENV{PATH} sh ${PROJECT_SOURCE_DIR}/tools/make-overlay-ext4-image.sh ${ovx_image}
      COMMAND python3 ${PROJECT_SOURCE_DIR}/tools/pack-user-initramfs.py ${PROJECT_BINARY_DIR}/user/overlay-copyup.cpio.gz
              bin/busybox=${NOLVO_BUSYBOX} ${busybox_links} bin/losetup=symlink:busybox bin/cut=symlink:busybox
              t/overlay-copyup.sh=${PROJECT_SOURCE_DIR}/user/scripts/overlay-copyup.sh
              t/attrset=${PROJECT_BINARY_DIR}/user/attrset t/ov/lower-ext4.img=${ovx_image} dev/null=char:1:3
      DEPENDS ${NOLVO_BUSYBOX} user_attrset ${PROJECT_BINARY_DIR}/user/attrset
              ${PROJECT_SOURCE_DIR}/tools/pack-user-initramfs.py ${PROJECT_SOURCE_DIR}/tools/make-overlay-ext4-image.sh
              ${PROJECT_SOURCE_DIR}/user/scripts/overlay-copyup.sh
      VERBATIM)
  add_custom_target(overlay_copyup_initramfs ALL DEPENDS ${PROJECT_BINARY_DIR}/user/overlay-copyup.cpio.gz)
  nolvo_boot_test(overlay_copyup --timeout 120 --memory 256M --initrd ${PROJECT_BINARY_DIR}/user/overlay-copyup.cpio.gz
      --cmdline "rdinit=/bin/sh console=ttyS0 -- /t/overlay-copyup.sh"
      --expect "^mount=0$" --expect "^origin-uuid=6f766c2d6c6f7765722d757569643031$"
      --expect "^linked-origin=61 data=linked\\+more\\+$" --expect "^dir-origin=yes$"
      --expect "^tmpfile-road=0 data=single two\\+more\\+$"
      --expect "overlayfs: workdir/#[0-9a-f]+ already exists$" --expect "^dir-copy=1 leftovers=300$"
      --expect "^overlay-copyup-done$"
      --reject "BUG:" --reject "WARNING:"
      --expect "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$")
endif()
