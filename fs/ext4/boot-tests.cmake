# Boot tests of ext4 on damaged images made from mkfs.ext4 output.
if(NOLVO_MKFS_EXT4)
  set(e4dm_images ${PROJECT_BINARY_DIR}/user/ext4-damage-images)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/user/ext4-damage.cpio.gz
      COMMAND python3 ${PROJECT_SOURCE_DIR}/tools/make-ext4-damage-images.py ${e4dm_images}
      COMMAND python3 ${PROJECT_SOURCE_DIR}/tools/pack-user-initramfs.py ${PROJECT_BINARY_DIR}/user/ext4-damage.cpio.gz
              bin/busybox=${NOLVO_BUSYBOX} ${busybox_links} bin/cp=symlink:busybox bin/losetup=symlink:busybox
              bin/dmesg=symlink:busybox bin/od=symlink:busybox t/ext4-damage.sh=${PROJECT_SOURCE_DIR}/user/scripts/ext4-damage.sh
              t/dm/base.img=${e4dm_images}/base.img t/dm/variants=${e4dm_images}/variants
              dev/null=char:1:3 dev/zero=char:1:5
      DEPENDS ${NOLVO_BUSYBOX} ${PROJECT_SOURCE_DIR}/tools/pack-user-initramfs.py
              ${PROJECT_SOURCE_DIR}/tools/make-ext4-damage-images.py ${PROJECT_SOURCE_DIR}/user/scripts/ext4-damage.sh
      VERBATIM)
  add_custom_target(ext4_damage_initramfs ALL DEPENDS ${PROJECT_BINARY_DIR}/user/ext4-damage.cpio.gz)
  # File extents into the journal or ending at 2^32 are refused on reading,
  # descriptors that overstate free space end write-back with a report
  # instead of retrying for ever and fsync reports the data lost, the error
  # record goes through the journal, an extent leaf with no entries truncates,
  # a journal inode claiming a huge size mounts without walking it block by block,
  # and short or inconsistent images are refused with what their checks say.
  nolvo_boot_test(ext4_damage --timeout 180 --memory 256M --initrd ${PROJECT_BINARY_DIR}/user/ext4-damage.cpio.gz
      --cmdline "rdinit=/bin/sh console=ttyS0 -- /t/ext4-damage.sh"
      --expect "bad header/extent: invalid extent entries" --expect "^extent-journal=read-117$"
      --expect "^extent-journal: keep=same$" --expect "^extent-wrap=read-117$"
      --expect "^desc-free-hi=fill-0$" --expect "^desc-free-hi: fsync-1$" --expect "^desc-free-hi: loss reported$"
      --expect "^desc-free-hi: synced$"
      --expect "^desc-free-hi: errors=[1-9][0-9]*$" --expect "^leaf-empty=trunc-0 size=0$"
      --expect "^sb-compat-fc=refused-22$" --expect "^sb-flex-log=refused-117$"
      --expect "^journal-size-hi=mounted$"
      --expect "^cut-1024=refused-22$" --expect "^cut-1280=refused-22$" --expect "^cut-1536=refused-22$"
      --expect "^ext4-damage-done$"
      --reject "=refused-12$" --reject "=refused-other" --reject "no revoke credit left" --reject "inode #8:"
      --reject "Spotted dirty metadata buffer"
      --reject "Oops|BUG:|WARNING:|general protection"
      --expect "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$")
endif()
