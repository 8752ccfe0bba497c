# Boot tests of drivers/char/ (included by tools/CMakeLists.txt; the functions are
# in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

if(EXISTS ${NOLVO_BUSYBOX})
  # QEMU's CMOS carries no checksum: /proc/driver/nvram decodes it as not
  # valid and /dev/nvram refuses reads with an I/O error.
  nolvo_boot_test(nvram_qemu_cmos --timeout 30 --initrd ${PROJECT_BINARY_DIR}/user/busybox.cpio.gz
      --cmdline "rdinit=/bin/busybox console=ttyS0 -- sh -c \"B=/bin/busybox\; $B mkdir -p /proc /dev\; $B mount -t proc proc /proc\; $B grep nvram /proc/misc\; $B cat /proc/driver/nvram\; $B mknod /dev/nvram c 10 144\; $B dd if=/dev/nvram bs=200 count=1 of=/dev/null\""
      --expect "${NOLVO_LINE}Non-volatile memory driver v1\\.3$" --expect "^144 nvram$"
      --expect "^Checksum status: not valid$" --expect "^DOS base memory: 640 kB$" --expect "^FPU            : installed$"
      --expect "^dd: /dev/nvram: Input/output error$")
  # The hardware RNG device with no generator on QEMU's machine (neither a
  # Geode nor a VIA unit): its attributes say so and reads find no device.
  nolvo_boot_test(hwrng_no_generator --timeout 30 --initrd ${PROJECT_BINARY_DIR}/user/busybox.cpio.gz
      --cmdline "rdinit=/bin/busybox console=ttyS0 -- sh -c \"B=/bin/busybox\; $B mkdir -p /proc /sys /dev\; $B mount -t proc proc /proc\; $B mount -t sysfs sysfs /sys\; $B grep hw_random /proc/misc\; $B grep . /sys/class/misc/hw_random/rng_current /sys/class/misc/hw_random/rng_selected\; $B mknod /dev/hwrng c 10 183\; $B dd if=/dev/hwrng bs=64 count=1\""
      --expect "^183 hw_random$" --expect "^/sys/class/misc/hw_random/rng_current:none$"
      --expect "^/sys/class/misc/hw_random/rng_selected:0$" --expect "^dd: /dev/hwrng: No such device$")
  # With no reader waiting for it, interrupts alone ready the random
  # generator: a shell that keeps the serial console busy (each transmit
  # interrupt counts) sees entropy_avail reach 256 after the notice
  # ($<SEMICOLON> keeps the shell's semicolons out of CMake's list splitting).
  nolvo_boot_test(busybox_random_ready --timeout 60 --initrd ${PROJECT_BINARY_DIR}/user/busybox.cpio.gz
      --cmdline "rdinit=/bin/busybox console=ttyS0 -- sh -c \"mkdir /proc && mount -t proc proc /proc && until [ $(cat /proc/sys/kernel/random/entropy_avail) = 256 ]$<SEMICOLON> do cat /proc/interrupts$<SEMICOLON> done$<SEMICOLON> echo entropy_avail 256\""
      --expect "random: crng init done$"
      --expect "^entropy_avail 256$"
      --expect "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$")
  # 64 KiB from urandom do not compress: gzip's output is larger.
  nolvo_boot_test(busybox_urandom_gzip --timeout 30 --initrd ${PROJECT_BINARY_DIR}/user/busybox.cpio.gz
      --cmdline "rdinit=/bin/busybox console=ttyS0 -- sh -c \"head -c 65536 /dev/urandom | gzip | wc -c\""
      --expect "^(6553[7-9]|655[4-9][0-9]|65[6-9][0-9][0-9])$"
      --expect "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$")
endif()
