# Boot tests of fs/overlay/ (included by tools/CMakeLists.txt; the functions are
# in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

# Overlay copy-up over an ext4 lower layer (tools/make-overlay-ext4-image.sh,
# user/scripts/overlay-copyup.sh): the origin record carries the lower
# filesystem's uuid; single-link files and directories record an origin,
# hard-linked files do not; regular files are built as temporary files, and
# a work directory full of leftover names stops only a directory's copy-up;
# handles of a lower-only overlay of ext4 directories decode after a remount,
# and with an ext4 upper and the index (tools/make-overlay-ext4-image.sh makes
# both filesystems) handles of copied-up files do too, while a lower file's
# two names keep one inode.
if(NOLVO_MKFS_EXT4)
  set(ovx_image ${PROJECT_BINARY_DIR}/user/overlay-images/lower-ext4.img)
  set(ovx_upper ${PROJECT_BINARY_DIR}/user/overlay-images/upper-ext4.img)
  add_custom_command(OUTPUT ${ovx_image} ${ovx_upper}
      COMMAND mkdir -p ${PROJECT_BINARY_DIR}/user/overlay-images
      COMMAND env PATH=/usr/sbin:/sbin:$ENV{PATH} sh ${NOLVO_TOOLS}/make-overlay-ext4-image.sh ${ovx_image} ${ovx_upper}
      DEPENDS ${NOLVO_TOOLS}/make-overlay-ext4-image.sh VERBATIM)
  # Debian's chattr and lsattr set and read an overlay file's flags through
  # the overlay's flag ioctls, with the ext4 upper; filefrag reports its
  # extents from the real file.
  set(ovx_flags_files)
  set(ovx_flags_expect)
  set(ovx_flags_depends)
  if(EXISTS ${NOLVO_E2FSPROGS}/libs.done)
    set(ovx_flags_files usr/bin/chattr=${NOLVO_E2FSPROGS}/usr/bin/chattr
        usr/bin/lsattr=${NOLVO_E2FSPROGS}/usr/bin/lsattr usr/sbin/filefrag=${NOLVO_E2FSPROGS}/usr/sbin/filefrag
        lib/i386-linux-gnu=${NOLVO_E2FSPROGS}/libs/
        lib/ld-linux.so.2=symlink:i386-linux-gnu/ld-linux.so.2)
    set(ovx_flags_expect "^ovl-chattr=0 append=1 upper-append=1 truncate=1$" "^ovl-filefrag=0 extents=[1-9]$")
    set(ovx_flags_depends ${NOLVO_E2FSPROGS}/libs.done)
  endif()
  nolvo_boot_suite(overlay_copyup BUSYBOX APPLETS losetup cut SCRIPT user/scripts/overlay-copyup.sh
      FILES ${busybox_links} t/attrset=${PROJECT_BINARY_DIR}/user/attrset t/ov/lower-ext4.img=${ovx_image}
            t/ov/upper-ext4.img=${ovx_upper}
            t/ovlhandle=${PROJECT_BINARY_DIR}/user/ovlhandle t/aio=${PROJECT_BINARY_DIR}/user/aio ${ovx_flags_files}
      DEVICES null DEPENDS user_attrset user_ovlhandle user_aio ${ovx_flags_depends}
      TIMEOUT 120 MEMORY 256M CMDLINE "rdinit=/bin/sh console=ttyS0 -- /t/overlay-copyup.sh"
      EXPECT "^mount=0$"
             "^check_copy_up=N$"
             "overlayfs: \"check_copy_up\" module option is obsolete$"
             "^origin-uuid=6f766c2d6c6f7765722d757569643031$"
             "^linked-origin=61 data=linked\\+more\\+$"
             "^dir-origin=yes$"
             "^tmpfile-road=0 data=single two\\+more\\+$"
             "overlayfs: workdir/#[0-9a-f]+ already exists$"
             "^dir-copy=1 leftovers=300$"
             "^ext4-enc: enc type=f8 words=[0-9]+$"
             "^ext4-handle: dec ino=[0-9]+ data=inside$"
             "^ext4-upper=0$"
             "^ext4-copied: dec ino=[0-9]+ data=changed linked1=linked\\+again\\+ same=yes$"
             "^ext4-remounted: dec ino=[0-9]+ data=changed linked1=linked\\+again\\+ same=yes links=2$"
             "^direct-read=0 data=changed\\+$"
             "^aio-file: write=4096 read=4096 same=yes$"
             ${ovx_flags_expect}
             "^metacopy-index: mode=600 data=linked$"
             "^metacopy-no-origin=0 data=single two$"
             "^overlay-copyup-done$"
             "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$"
      REJECT "BUG:"
             "WARNING:")
endif()
