# Boot tests of startup/ (included by tools/CMakeLists.txt; the functions are
# in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

nolvo_boot_test(banner_on_serial --timeout 20
    --cmdline "earlyprintk=serial,ttyS0,115200 console=ttyS0 test_word=1"
    --expect "^(\\[ *[0-9]+\\.[0-9]{6}\\] )?Nolvo version \\S+ "
    --expect "^(\\[ *[0-9]+\\.[0-9]{6}\\] )?printk: bootconsole \\[earlyser0\\] enabled$"
    --expect "^(\\[ *[0-9]+\\.[0-9]{6}\\] )?Kernel command line: earlyprintk=serial,ttyS0,115200 console=ttyS0 test_word=1 no_timer_check$")

# The end of start-up: the first-program search and its failures.  These
# boots carry an initial RAM filesystem whose /init is a plain text file, so
# that the search goes past it ("Failed to execute /init").
nolvo_boot_test(init_missing --timeout 30 ${NOLVO_BOOT_INITRD} --cmdline "init=/x"
    --expect "Kernel panic - not syncing: Requested init /x failed \\(error -2\\)\\.")
nolvo_boot_test(no_working_init --timeout 30 ${NOLVO_BOOT_INITRD}
    --expect "Kernel panic - not syncing: No working init found\\.  Try passing init= option to kernel\\. See Nolvo Documentation/admin-guide/init\\.rst for guidance\\.")
nolvo_boot_test(too_many_init_args --timeout 30
    --cmdline "a1 a2 a3 a4 a5 a6 a7 a8 a9 a10 a11 a12 a13 a14 a15 a16 a17 a18 a19 a20 a21 a22 a23 a24 a25 a26 a27 a28 a29 a30 a31 a32 a33"
    --expect "Kernel panic - not syncing: Too many boot init vars at `a33'")
nolvo_boot_test(bootconfig_word --timeout 30 ${NOLVO_BOOT_INITRD} --cmdline "bootconfig"
    --expect "WARNING: 'bootconfig' found on the kernel command line but CONFIG_BOOT_CONFIG is not set\\."
    --expect "Kernel panic - not syncing: No working init found")

# The first program from the initial RAM filesystem: its line on the
# console, then its exit status 3 in the panic.
nolvo_boot_test(first_program --timeout 30 --initrd ${PROJECT_BINARY_DIR}/user/first.cpio.gz
    --cmdline "console=ttyS0"
    --expect "Run /init as init process$"
    --expect "^first program: hello from /init$"
    --expect "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000300$")

if(EXISTS ${NOLVO_BUSYBOX})
  # Sysctl settings given on the command line are written before the first
  # program starts.
  nolvo_boot_test(sysctl_cmdline --timeout 30 --initrd ${PROJECT_BINARY_DIR}/user/busybox.cpio.gz
      --cmdline "rdinit=/bin/sh console=ttyS0 sysctl.kernel.pty.max=100 hung_task_panic=1 sysctl.kernel.no_such=1 sysctl/vm/max_map_count=1000 sysctl.kernel.pty.nr=5 sysctl.vm.max_map_count= -- -c \"mkdir -p /proc && mount -t proc proc /proc && echo pty.max=$(cat /proc/sys/kernel/pty/max) max_map_count=$(cat /proc/sys/vm/max_map_count)\""
      --expect "Failed to set sysctl parameter 'kernel.hung_task_panic=1': parameter not found$"
      --expect "Failed to set sysctl parameter 'kernel.no_such=1': parameter not found$"
      --expect "Failed to set sysctl parameter 'kernel.pty.nr=5': permission denied \\(read-only\\?\\)$"
      --expect "Setting sysctl args: `' invalid for parameter `sysctl.vm.max_map_count'$"
      --expect "^pty.max=100 max_map_count=1000$")
endif()

# The first process ending stops the system, with its exit status.
nolvo_boot_test(init_exits --timeout 30 --cmdline "ktest=init_exit_probe"
    --expect "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00002a00$")

# Without an initial RAM filesystem and without a root device start-up stops at the root mount.
nolvo_boot_test(no_root_device --timeout 30
    --expect "Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block\\(0,0\\)")
# A root named after a disk's partition resolves to its number (the test
# disk tdisk0 registered at boot; no filesystem on it can mount).
nolvo_boot_test(root_by_disk_name --timeout 30 --cmdline "test_disk.boot_sectors=64 root=/dev/tdisk0p3"
    --expect "Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block\\(25[0-4],3\\)")
# A root device that cannot be opened is named without its "/dev/".
nolvo_boot_test(root_cannot_open --timeout 30 --cmdline "root=/dev/nosuch"
    --expect "VFS: Cannot open root device \"nosuch\" or unknown-block\\(0,0\\): error -[0-9]+$"
    --expect "Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block\\(0,0\\)")
nolvo_boot_test(initramfs_unpacked --timeout 30 ${NOLVO_BOOT_INITRD}
    --expect "Unpacking initramfs\\.\\.\\."
    --expect "Freeing initrd memory: [0-9]+K"
    --expect "Failed to execute /init"
    --reject "Initramfs unpacking failed")
