# Boot tests of user/shell/ (included by tools/CMakeLists.txt; the functions are
# in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

# The shell archive (tools/CMakeLists.txt) booted as tools/boot.sh boots it
# (the appliance image, its kernel words, memory size and card on QEMU's
# user network), and the same on the test image (shell_test_image): the
# check types at the prompt and reads the answers: the lease udhcpc took,
# its default route and a ping of the gateway answered; a stopped job comes
# back with fg (the shell is not process 1, whose children's process groups
# would count as orphaned and could not be stopped); the shell's exit
# powers the machine off, which ends QEMU, with no panic.  Its first
# command keeps the kernel's later messages (the clocksource switch) off
# the console, where they could split the lines it reads.  Without a card
# no lease is sought, and the end of the shell's input (Ctrl-D) powers off
# as well.
if(EXISTS ${NOLVO_BUSYBOX})
  foreach(name shell shell_test_image)
    set(kernel ${NOLVO_APPLIANCE_BOOT})
    if(name STREQUAL "shell_test_image")
      set(kernel ${NOLVO_BOOT})
    endif()
    nolvo_boot_test(${name} KERNEL ${kernel} --timeout 60 --initrd ${PROJECT_BINARY_DIR}/initramfs-shell.cpio.gz
        --cmdline "console=ttyS0" --memory 256M --qemu-args "-nic user,model=rtl8139"
        --console-prompt "^/ # " --console-send "dmesg -n 1\r"
        --console-send "echo hello-$((6*7))\r"
        --console-send "ip route show default\; ping -c1 10.0.2.2\r"
        --console-send "cat /proc/version\r"
        --console-send "tty\; set -o | grep monitor\r"
        --console-send "mount | sed 's/ (.*//'\r"
        --console-send "ls /proc/self/ | grep -c -x -e fd -e maps -e status\r"
        --console-send "(cd /dev && stat -c '%n %t:%T' null zero full random urandom kmsg tty console ptmx ttyS0)\r"
        --console-send "sh -c 'kill -TSTP $$\; echo resumed'\r" --console-send "fg\r" --console-send "exit\r"
        --expect "Run /init as init process$"
        --expect "^udhcpc: lease of 10\\.0\\.2\\.15 obtained from 10\\.0\\.2\\.2, lease time [0-9]+$"
        --expect "^hello-42$"
        --expect "^default via 10\\.0\\.2\\.2 dev eth0 *$"
        --expect "^1 packets transmitted, 1 packets received, 0% packet loss$"
        --expect "^Nolvo version [0-9]"
        --expect "^/dev/ttyS0$" --expect "^monitor +on$"
        --expect "^proc on /proc type proc$" --expect "^sysfs on /sys type sysfs$"
        --expect "^tmpfs on /tmp type tmpfs$" --expect "^devpts on /dev/pts type devpts$"
        --expect "^3$"
        --expect "^null 1:3\nzero 1:5\nfull 1:7\nrandom 1:8\nurandom 1:9\nkmsg 1:b\ntty 5:0\nconsole 5:1\nptmx 5:2\nttyS0 4:40$"
        --expect "^\\[1\\]\\+ +Stopped +sh -c" --expect "^resumed$"
        --expect "reboot: Power down$" --expect-reset
        --reject "Kernel panic")
  endforeach()
  nolvo_boot_test(shell_end_of_input KERNEL ${NOLVO_APPLIANCE_BOOT} --timeout 60 --initrd ${PROJECT_BINARY_DIR}/initramfs-shell.cpio.gz
      --cmdline "console=ttyS0" --memory 256M --console-prompt "^/ # " --console-send "\\x04"
      --expect "Run /init as init process$" --expect "reboot: Power down$" --expect-reset
      --reject "udhcpc" --reject "Kernel panic")
endif()
