# Boot tests of drivers/base/ (included by tools/CMakeLists.txt; the functions are
# in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

if(EXISTS ${NOLVO_BUSYBOX})
  # /sys/kernel read with busybox: the text files, a new helper path, the
  # notes' size and the build identifier's note header.
  nolvo_boot_test(busybox_sys_kernel --timeout 30 --initrd ${PROJECT_BINARY_DIR}/user/busybox.cpio.gz
      --cmdline "rdinit=/bin/busybox console=ttyS0 -- sh -c \"B=/bin/busybox\; $B mkdir -p /sys\; $B mount -t sysfs sysfs /sys\; cd /sys/kernel\; $B grep . fscaps kexec_loaded kexec_crash_loaded kexec_crash_size uevent_seqnum uevent_helper vmcoreinfo\; echo /sbin/mdev > uevent_helper\; $B cat uevent_helper\; $B wc -c < notes\; $B od -A d -t x1 -j 48 -N 12 notes\""
      --expect "^fscaps:1$" --expect "^kexec_loaded:0$" --expect "^kexec_crash_loaded:0$"
      --expect "^kexec_crash_size:0$" --expect "^uevent_seqnum:[0-9]+$"
      --expect "^uevent_helper:/sbin/hotplug$" --expect "^vmcoreinfo:0x[0-9a-f]{8} 1024$"
      --expect "^/sbin/mdev$" --expect "^84$"
      --expect "^0000048 04 00 00 00 14 00 00 00 03 00 00 00$")
  # busybox's uevent listener sees the event a write to a "uevent" file makes.
  # The write waits until the listener's socket has joined group 1 in
  # /proc/net/netlink; the listener runs each event's env to a file (env
  # writes it out once, as it ends), printed once the five keys are there.
  nolvo_boot_test(busybox_uevent --timeout 30 --initrd ${PROJECT_BINARY_DIR}/user/busybox.cpio.gz
      --cmdline "rdinit=/bin/busybox console=ttyS0 -- sh -c \"B=/bin/busybox\; $B mkdir -p /sys /proc\; $B mount -t sysfs sysfs /sys\; $B mount -t proc proc /proc\; $B uevent $B env > /e & P=$!\; i=0\; until $B grep -q '^[^ ]* 15 *[1-9][0-9]* *00000001 ' /proc/net/netlink || [ $i -ge 900 ]\; do $B sleep 0.2\; i=$((i+1))\; done\; echo add > /sys/class/tty/ttyS0/uevent\; i=0\; until [ $($B grep -cE '^(ACTION|DEVPATH|SUBSYSTEM|SYNTH_UUID|SEQNUM)=' /e 2>/dev/null) -ge 5 ] || [ $i -ge 900 ]\; do $B sleep 0.2\; i=$((i+1))\; done\; $B cat /e\; $B kill $P\""
      --expect "^ACTION=add$"
      --expect "^DEVPATH=/devices/pnp0/00:[0-9a-f]{2}/tty/ttyS0$"
      --expect "^SUBSYSTEM=tty$"
      --expect "^SYNTH_UUID=0$"
      --expect "^SEQNUM=[0-9]+$"
      --expect "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$")
  # The device-model directories that start-up makes, listed by busybox.
  nolvo_boot_test(busybox_device_model_dirs --timeout 30 --initrd ${PROJECT_BINARY_DIR}/user/busybox.cpio.gz
      --cmdline "rdinit=/bin/busybox console=ttyS0 -- sh -c \"B=/bin/busybox\; $B mkdir -p /sys\; $B mount -t sysfs sysfs /sys\; $B ls -1 -d /sys/class/devlink /sys/bus/nvmem/devices /sys/kernel/software_nodes\; $B ls /sys/class/devlink | $B wc -l\""
      --expect "^/sys/bus/nvmem/devices\n/sys/class/devlink\n/sys/kernel/software_nodes\n0$"
      --expect "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$")
endif()
