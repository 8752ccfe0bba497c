# Boot tests of drivers/tty/ (included by tools/CMakeLists.txt; the functions are
# in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

# Without a display the VTs run on the dummy console.
nolvo_boot_test(vt_dummy_console --timeout 30 ${NOLVO_BOOT_INITRD} --qemu-args "-vga none"
    --cmdline "console=tty0 console=ttyS0"
    --expect "Console: colour dummy device 80x25$"
    --expect "Kernel panic - not syncing: No working init found")

# "nomodeset" warns three times.
nolvo_boot_test(vt_nomodeset --timeout 30 ${NOLVO_BOOT_INITRD} --cmdline "nomodeset"
    --expect "You have booted with nomodeset\\. This means your GPU drivers are DISABLED$"
    --expect "Any video related functionality will be severely degraded, and you may not even be able to suspend the system properly$"
    --expect "Unless you actually understand what nomodeset does, you should reboot without enabling it$"
    --expect "Kernel panic - not syncing: No working init found")

if(EXISTS ${NOLVO_BUSYBOX})
  # busybox mounts devpts: its magic, and its own "ptmx" with the mode asked for.
  nolvo_boot_test(busybox_mount_devpts --timeout 30 --initrd ${PROJECT_BINARY_DIR}/user/busybox.cpio.gz
      --cmdline "rdinit=/bin/busybox console=ttyS0 -- sh -c \"busybox mkdir -p /dev/pts && busybox mount -t devpts -o ptmxmode=666 devpts /dev/pts && busybox stat -f -c %t /dev/pts && busybox ls -l /dev/pts\""
      --expect "^1cd1$"
      --expect "^crw-rw-rw- +1 0 +0 +5, +2 .* ptmx$"
      --expect "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$")
  # mdev -s makes /dev/ptmx and /dev/kmsg from their entries in /sys.
  nolvo_boot_test(busybox_mdev_ptmx --timeout 30 --initrd ${PROJECT_BINARY_DIR}/user/busybox.cpio.gz
      --cmdline "rdinit=/bin/busybox console=ttyS0 -- sh -c \"busybox mkdir -p /sys && busybox mount -t sysfs sysfs /sys && busybox mdev -s && busybox ls -l /dev/ptmx /dev/kmsg\""
      --expect "^crw-rw---- +1 0 +0 +1, +11 .* /dev/kmsg$"
      --expect "^crw-rw---- +1 0 +0 +5, +2 .* /dev/ptmx$")
  # Kernel messages and text written to /dev/tty1 stand in QEMU's VGA text
  # memory (read while the shell sleeps); the picture of the screen stays
  # beside the test results.
  nolvo_boot_test(vt_video_memory --timeout 30 --initrd ${PROJECT_BINARY_DIR}/user/busybox.cpio.gz
      --cmdline "console=tty0 console=ttyS0 rdinit=/bin/busybox -- sh -c \"busybox mknod /dev/tty1 c 4 1 && echo written on tty1 > /dev/tty1 && echo vt-done && sleep 20\""
      --expect "Console: colour VGA\\+ 80x25$"
      --expect "printk: console \\[tty0\\] enabled$"
      --expect "^vt-done$"
      --vga-expect "Run /bin/busybox as init process"
      --vga-expect "written on tty1"
      --screendump ${PROJECT_BINARY_DIR}/test-results/vt_video_memory.ppm)
  nolvo_boot_test(busybox_vt_tools --timeout 30 --initrd ${PROJECT_BINARY_DIR}/user/busybox.cpio.gz
      --cmdline "rdinit=/bin/sh console=ttyS0 -- /t/vt.sh"
      --expect "^active=tty2$" --expect "^openvt=0$" --expect "^child-on=/dev/tty3$" --expect "^active=tty3$"
      --expect "^active=tty1$" --expect "^deallocvt-foreground-refused$" --expect "^deallocvt-3=0$"
      --expect "^deallocvt-all=0$" --expect "^vt-tools-done$"
      --reject "BUG:" --reject "Oops")
  # With the mask at 0x10 the keyboard's 'b' is refused and 's' runs; 'h'
  # has no action and prints the help line.
  nolvo_boot_test(busybox_sysrq --timeout 40 --initrd ${PROJECT_BINARY_DIR}/user/busybox.cpio.gz
      --cmdline "rdinit=/bin/sh console=ttyS0 sysrq.reset_seq=42,768 -- /t/sysrq.sh"
      --sendkey-ready "^sysrq: ready$" --sendkey "alt-sysrq-b" --sendkey "alt-sysrq-s" --sendkey "alt-sysrq-h"
      --expect "Booting kernel: `[0-9,]*' invalid for parameter `sysrq.reset_seq'$"
      --expect "^trigger-mode=200$" --expect "sysrq: Show State$" --expect "^mask=16$"
      --expect "sysrq: This sysrq operation is disabled\\.$" --expect "sysrq: Emergency Sync$"
      --expect "sysrq: HELP : loglevel\\(0-9\\) reboot\\(b\\) crash\\(c\\) terminate-all-tasks\\(e\\) memory-full-oom-kill\\(f\\) kill-all-tasks\\(i\\) thaw-filesystems\\(j\\) sak\\(k\\) show-memory-usage\\(m\\) nice-all-RT-tasks\\(n\\) poweroff\\(o\\) show-registers\\(p\\) show-all-timers\\(q\\) unraw\\(r\\) sync\\(s\\) show-task-states\\(t\\) unmount\\(u\\) show-blocked-tasks\\(w\\)"
      --expect "^sysrq-done$"
      --reject "BUG:" --reject "Oops")
  # An interactive shell on COM2 (its session's controlling terminal) runs
  # with job control: every command gets a process group of its own.
  nolvo_boot_test(busybox_job_control --timeout 30 --initrd ${PROJECT_BINARY_DIR}/user/busybox.cpio.gz
      --cmdline "rdinit=/bin/busybox console=ttyS0 -- sh -c \"/bin/busybox mknod /dev/ttyS1 c 4 65 && echo ready && exec /bin/busybox setsid -c /bin/busybox sh -i </dev/ttyS1 >/dev/ttyS1 2>&1\""
      --serial2-ready "^ready$" --serial2-prompt "/ # "
      --serial2-send "set -o | /bin/busybox grep monitor\r/bin/busybox sleep 1 &\rjobs\rwait\recho waited\rexit\r"
      --serial2-expect "monitor +on"
      --serial2-expect "\\[1\\]\\+ +Running +/bin/busybox sleep 1"
      --serial2-expect "^waited"
      --expect "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$")
endif()

if(EXISTS ${NOLVO_BUSYBOX})
  # A PCI serial card's first port: busybox sets the line up and writes a
  # line through it, which reaches the file behind the card's first port.
  nolvo_boot_test(pci_serial_write --timeout 60 --initrd ${PROJECT_BINARY_DIR}/initramfs-shell.cpio.gz
      --cmdline "console=ttyS0" --memory 256M --qemu-args "-device pci-serial-4x,chardev1=pcs" --chardev-file pcs
      --console-prompt "^/ # " --console-send "dmesg -n 1\r"
      --console-send "stty -F /dev/ttyS4 115200 raw -echo clocal && echo pci-serial-$((6*7)) > /dev/ttyS4 && stty -F /dev/ttyS4 speed\r"
      --console-send "echo done-$((2*3))\r"
      --expect "^115200$" --expect "^done-6$" --chardev-expect "^pci-serial-42$"
      --reject "Kernel panic")
endif()

# The 8250 driver at start-up: QEMU's one serial port is a 16550A at COM1;
# with four ports all legacy lines are found.  Ports the firmware describes
# are registered by the PnP driver under their PnP device's name, in the
# firmware's order (QEMU lists COM4 first).
set(NOLVO_TS "^(\\[ *[0-9]+\\.[0-9]{6}\\] )?")
nolvo_boot_test(serial8250_one_port --timeout 30
    --expect "${NOLVO_TS}Serial: 8250/16550 driver, 16 ports, IRQ sharing enabled$"
    --expect "${NOLVO_TS}(serial8250|00:[0-9a-f]{2}): ttyS0 at I/O 0x3f8 \\(irq = 4, base_baud = 115200\\) is a 16550A$"
    --expect "Kernel panic - not syncing: VFS: Unable to mount root fs"
    --reject "ttyS[1-3] at I/O")
nolvo_boot_test(serial8250_four_ports --timeout 30 --qemu-args "-serial null -serial null -serial null"
    --expect "${NOLVO_TS}Serial: 8250/16550 driver, 16 ports, IRQ sharing enabled$"
    --expect "${NOLVO_TS}(serial8250|00:[0-9a-f]{2}): ttyS3 at I/O 0x2e8 \\(irq = 3, base_baud = 115200\\) is a 16550A$"
    --expect "${NOLVO_TS}(serial8250|00:[0-9a-f]{2}): ttyS2 at I/O 0x3e8 \\(irq = 4, base_baud = 115200\\) is a 16550A$"
    --expect "${NOLVO_TS}(serial8250|00:[0-9a-f]{2}): ttyS1 at I/O 0x2f8 \\(irq = 3, base_baud = 115200\\) is a 16550A$"
    --expect "${NOLVO_TS}(serial8250|00:[0-9a-f]{2}): ttyS0 at I/O 0x3f8 \\(irq = 4, base_baud = 115200\\) is a 16550A$")
nolvo_boot_test(sharing_disabled --timeout 30 --cmdline "8250.share_irqs=0"
    --expect "${NOLVO_TS}Serial: 8250/16550 driver, 16 ports, IRQ sharing disabled$")
# "console=ttyS0": the serial console takes over from the early one, and the
# first program's /dev/console opens.
nolvo_boot_test(console_ttyS0 --timeout 30 ${NOLVO_BOOT_INITRD} --cmdline "console=ttyS0,115200n8"
    --expect "${NOLVO_TS}printk: console \\[ttyS0\\] enabled$"
    --expect "${NOLVO_TS}printk: bootconsole \\[earlyser0\\] disabled$"
    --expect "${NOLVO_TS}(serial8250|00:[0-9a-f]{2}): ttyS0 at I/O 0x3f8"
    --expect "Kernel panic - not syncing: No working init found"
    --reject "Warning: unable to open an initial console")
# Keys typed into a serial port come back echoed: the runner is COM2's other
# end and types once the kernel task is ready.
nolvo_boot_test(serial_echo --timeout 60 --suite serial8250_echo
    --serial2-send "hello\\r" --serial2-ready "serial8250_echo: ready"
    --serial2-expect "hello\\r\\n" --serial2-expect "reply: hello\\r\\n")
# An early console on COM1 ("earlycon=") hands over to ttyS0 as the boot
# console does, and "console=" with an early-console address finds ttyS0 by
# that address.
nolvo_boot_test(earlycon_uart8250 --timeout 30 ${NOLVO_BOOT_INITRD} --cmdline "earlycon=uart8250,io,0x3f8,115200n8"
    --expect "${NOLVO_TS}earlycon: uart8250 at I/O port 0x3f8 \\(options '115200n8'\\)$"
    --expect "${NOLVO_TS}printk: bootconsole \\[uart8250\\] enabled$"
    --expect "${NOLVO_TS}printk: console \\[ttyS0\\] enabled$"
    --expect "${NOLVO_TS}printk: bootconsole \\[uart8250\\] disabled$"
    --expect "Failed to execute /init"
    --reject "Warning: unable to open an initial console\\.")
nolvo_boot_test(console_uart8250_address --timeout 30 ${NOLVO_BOOT_INITRD}
    --cmdline "console=uart8250,io,0x3f8,115200n8"
    --expect "${NOLVO_TS}earlycon: uart8250 at I/O port 0x3f8 \\(options '115200n8'\\)$"
    --expect "${NOLVO_TS}printk: console \\[ttyS0\\] enabled$"
    --expect "Failed to execute /init"
    --reject "Warning: unable to open an initial console\\.")
# "console=uart" with no address names no port: ttyS0 is still found by the
# next "console=" word.
nolvo_boot_test(console_uart_no_address --timeout 30 ${NOLVO_BOOT_INITRD}
    --cmdline "console=uart console=ttyS0,115200n8"
    --expect "${NOLVO_TS}printk: console \\[ttyS0\\] enabled$"
    --expect "Failed to execute /init"
    --reject "Warning: unable to open an initial console\\.")
