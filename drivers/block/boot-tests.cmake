# Boot tests of drivers/block/ (included by tools/CMakeLists.txt; the functions are
# in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

if(EXISTS ${NOLVO_BUSYBOX})
  if(NOLVO_SFDISK AND NOLVO_SGDISK)
    nolvo_boot_test(busybox_loop --timeout 60 --initrd ${PROJECT_BINARY_DIR}/user/parts.cpio.gz
        --cmdline "rdinit=/bin/sh console=ttyS0 -- /t/loop.sh"
        --expect "loop: module loaded$" --expect "^loops=8$"
        --expect " loop0: p1 p2 p3 < p5 p6 p7 >$" --expect "^losetup-status=0$"
        --expect "^parts=loop0p1 loop0p2 loop0p3 loop0p5 loop0p6 loop0p7 $"
        --expect "^p5=7168 1024 5$" --expect "^backing=/mbr.img offset=0 partscan=1$"
        --expect "^loop-bytes=8388608$" --expect "^through-loop-same$" --expect "^512$"
        --expect "^blkdiscard=0$" --expect "^punched-zeros$"
        --expect "^detach=0 size=0 parts=0$"
        --expect "^ro=1 offset=1048576 size=14336$" --expect "^offset-same$"
        --expect " loop0: p1 p2$" --expect "^/dev/loop0: 0 /gpt.img$"
        --expect "loop0p1/uevent:PARTNAME=boot$" --expect "loop0p2/uevent:PARTNAME=rootfs$"
        --expect "^held: autoclear=1 size=16384$" --expect "^closed: size=0 parts=0$" --expect "^loop12=1$"
        --expect "^loop-done$"
        --expect "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$")
    # The same with 16 minors a device: partitions scanned whether asked for
    # or not, and removed at detaching; minor 12 is then a partition of loop0.
    nolvo_boot_test(busybox_loop_max_part --timeout 60 --initrd ${PROJECT_BINARY_DIR}/user/parts.cpio.gz
        --cmdline "rdinit=/bin/sh console=ttyS0 loop.max_part=15 -- /t/loop.sh"
        --expect "loop: module loaded$"
        --expect " loop0: p1 p2 p3 < p5 p6 p7 >$" --expect "^losetup-status=0$"
        --expect "^parts=loop0p1 loop0p2 loop0p3 loop0p5 loop0p6 loop0p7 $"
        --expect "^p5=7168 1024 5$" --expect "^backing=/mbr.img offset=0 partscan=1$"
        --expect "^through-loop-same$" --expect "^detach=0 size=0 parts=0$"
        --expect "^ro=1 offset=1048576 size=14336$" --expect "^offset-same$"
        --expect " loop0: p1 p2$" --expect "loop0p2/uevent:PARTNAME=rootfs$"
        --expect "^held: autoclear=1 size=16384$" --expect "^closed: size=0 parts=0$" --expect "^loop12=0$"
        --expect "^loop-done$"
        --expect "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$")
    # The boot word "max_loop=" (base detection: 0x4 is 4): four devices
    # at start-up and only their numbers claimed, so minor 12 makes none.
    nolvo_boot_test(busybox_loop_max_loop --timeout 60 --initrd ${PROJECT_BINARY_DIR}/user/parts.cpio.gz
        --cmdline "rdinit=/bin/sh console=ttyS0 max_loop=0x4 -- /t/loop.sh"
        --expect "loop: module loaded$" --expect "^loops=4$"
        --expect " loop0: p1 p2 p3 < p5 p6 p7 >$" --expect "^losetup-status=0$"
        --expect "^detach=0 size=0 parts=0$" --expect "^loop12=0$"
        --expect "^loop-done$"
        --expect "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$")
  endif()
endif()
