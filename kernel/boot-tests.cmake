# Boot tests of kernel/ (included by tools/CMakeLists.txt; the functions are
# in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

# kexec: the first program loads the kernel's own flat image with a boot
# block and starts it through the reboot call: the banner shows twice, the
# second time with the command line the program gave.  Then a crash image
# in the crash region runs when the first program's end panics the kernel,
# and finds the local APIC in its boot mode again.
nolvo_boot_test(kexec_two_banners --timeout 90 --initrd ${PROJECT_BINARY_DIR}/user/kexec.cpio.gz --memory 256M
    --cmdline "console=ttyS0 -- boot console=ttyS0 kexec_second"
    --expect "${NOLVO_LINE}Nolvo version \\S+ " --expect "^kexec-boot: kernel of [0-9]+ bytes loaded, kexec_loaded 1$"
    --expect "${NOLVO_LINE}kexec_core: Starting new kernel$" --expect "${NOLVO_LINE}Nolvo version \\S+ "
    --expect "${NOLVO_LINE}Kernel command line: console=ttyS0 kexec_second$")
nolvo_boot_test(kexec_crash_image --timeout 60 --initrd ${PROJECT_BINARY_DIR}/user/kexec.cpio.gz --memory 256M
    --cmdline "console=ttyS0 crashkernel=16M -- crash"
    --expect "kexec: Reserving the low 1M of memory for crashkernel$"
    --expect "^kexec-boot: crash image at [0-9a-f]+ in [0-9a-f]+-[0-9a-f]+, kexec_crash_loaded 1$"
    --expect "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$"
    --expect "^kexec test image: crash kernel entered"
    --expect "^kexec test image: local APIC in its boot mode" --expect-reset)
# Other words that only contain "crashkernel" reserve nothing.
nolvo_boot_test(crashkernel_other_words --timeout 30 --cmdline "console=ttyS0 nocrashkernel=16M crashkernelx"
    --reject "Reserving the low 1M" --reject "for crashkernel" --expect "VFS: Unable to mount root fs")
# An oops (a module whose init writes through a null pointer) starts the
# crash image at once; the oops banner says a crash kernel is loaded.
nolvo_boot_test(kexec_crash_on_oops --timeout 60 --initrd ${PROJECT_BINARY_DIR}/user/kexec.cpio.gz --memory 256M
    --cmdline "console=ttyS0 crashkernel=16M -- oops"
    --expect "BUG: kernel NULL pointer dereference, address: 00000000$"
    --expect "CPU: 0 PID: 1 Comm: init Kdump: loaded "
    --expect "^kexec test image: crash kernel entered" --expect-reset --reject "Kernel panic")
# With "crash_kexec_post_notifiers" the crash image starts after the log dumpers.
nolvo_boot_test(kexec_crash_post_notifiers --timeout 60 --initrd ${PROJECT_BINARY_DIR}/user/kexec.cpio.gz --memory 256M
    --cmdline "console=ttyS0 crashkernel=16M crash_kexec_post_notifiers -- crash"
    --expect "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$"
    --expect "^kexec test image: crash kernel entered" --expect-reset)

# A real program as the first process: Debian's static busybox (unpacked
# into the build tree by tools/setup.sh) runs "uname -s".

if(EXISTS ${NOLVO_BUSYBOX})
  nolvo_boot_test(busybox_uname --timeout 30 --initrd ${PROJECT_BINARY_DIR}/user/busybox.cpio.gz
      --cmdline "rdinit=/bin/busybox console=ttyS0 -- uname -s"
      --expect "Run /bin/busybox as init process$"
      --expect "^Nolvo$"
      --expect "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$")
  # The shell's trap handler runs on a signal the shell sends itself, and
  # the shell goes on after its return through the signal-return call.
  nolvo_boot_test(busybox_trap --timeout 30 --initrd ${PROJECT_BINARY_DIR}/user/busybox.cpio.gz
      --cmdline "rdinit=/bin/busybox console=ttyS0 -- sh -c \"trap 'echo trapped' USR1 && kill -USR1 $$ && echo after\""
      --expect "^trapped$"
      --expect "^after$")
  # Time, limits and timers: sleep and time, the limits table, a spinning
  # shell ended by SIGXCPU at a 1 s soft CPU limit, uptime, timeout.
  nolvo_boot_test(busybox_time_sleep --timeout 30 --initrd ${PROJECT_BINARY_DIR}/user/busybox.cpio.gz
      --cmdline "rdinit=/bin/busybox console=ttyS0 -- time busybox sleep 1"
      --expect "^real\\s+0m 1\\.[0-9]+s$"
      --expect "^user\\s+0m 0\\.[0-9]+s$"
      --expect "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$")
  nolvo_boot_test(busybox_ulimit --timeout 30 --initrd ${PROJECT_BINARY_DIR}/user/busybox.cpio.gz
      --cmdline "rdinit=/bin/busybox console=ttyS0 -- sh -c \"ulimit -a\""
      --expect "^open files\\s+\\(-n\\) 1024$"
      --expect "^stack size \\(kb\\)\\s+\\(-s\\) 8192$"
      --expect "^cpu time \\(seconds\\)\\s+\\(-t\\) unlimited$"
      --expect "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$")
  nolvo_boot_test(busybox_cpu_limit --timeout 30 --initrd ${PROJECT_BINARY_DIR}/user/busybox.cpio.gz
      --cmdline "rdinit=/bin/busybox console=ttyS0 -- sh -c \"ulimit -S -t 1 && busybox sh -c 'while :\; do :\; done'\; echo status $?\""
      --expect "^CPU time limit exceeded"
      --expect "^status 152$"
      --expect "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$")
  nolvo_boot_test(busybox_uptime --timeout 30 --initrd ${PROJECT_BINARY_DIR}/user/busybox.cpio.gz
      --cmdline "rdinit=/bin/busybox console=ttyS0 -- uptime"
      --expect "^ [0-9]{2}:[0-9]{2}:[0-9]{2} up 0 min,  0 users,  load average: [0-9]+\\.[0-9]{2}, [0-9]+\\.[0-9]{2}, [0-9]+\\.[0-9]{2}$"
      --expect "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$")
  nolvo_boot_test(busybox_timeout --timeout 30 --initrd ${PROJECT_BINARY_DIR}/user/busybox.cpio.gz
      --cmdline "rdinit=/bin/busybox console=ttyS0 -- sh -c \"busybox timeout 1 busybox sleep 5\; echo status $?\""
      --expect "^status 143$"
      --expect "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$")
endif()

if(EXISTS ${NOLVO_BUSYBOX})
  nolvo_boot_test(poweroff_acpi --timeout 60 --initrd ${PROJECT_BINARY_DIR}/initramfs-shell.cpio.gz
      --cmdline "console=ttyS0" --memory 256M --console-prompt "^/ # " --console-send "poweroff -f\r"
      --expect "ACPI: Preparing to enter system sleep state S5$" --expect "reboot: Power down$"
      --reject "Kernel panic")
  nolvo_boot_test(poweroff_halts --timeout 60 --initrd ${PROJECT_BINARY_DIR}/initramfs-shell.cpio.gz
      --cmdline "console=ttyS0 acpi=off" --memory 256M --console-prompt "^/ # " --console-send "poweroff -f\r"
      --expect "reboot: System halted$" --reject "Kernel panic")
endif()

# Debian's static bash as the first process: "read -t" waits in pselect
# for the whole time-out and reads nothing.
if(EXISTS ${NOLVO_BASH})
  nolvo_boot_suite(bash_read_timeout ARCHIVE user/bash.cpio.gz PEERS bash
      TIMEOUT 30 CMDLINE
          "rdinit=/bin/bash console=ttyS0 -- -c \"read -t 2 x || echo timed out after $SECONDS s [$x]\""
      EXPECT "^timed out after [1-9][0-9]* s \\[\\]$"
             "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$")
  # The shell's times after a busy loop (its user time is not zero) and its limits table.
  nolvo_boot_test(bash_times_ulimit --timeout 30 --initrd ${PROJECT_BINARY_DIR}/user/bash.cpio.gz
      --cmdline "rdinit=/bin/bash console=ttyS0 -- -c \"for i in {1..20000}\; do :\; done\; times\; ulimit -a\""
      --expect "^0m(0\\.[0-9]*[1-9][0-9]*|[1-9][0-9]*\\.[0-9]{3})s [0-9]+m[0-9]+\\.[0-9]{3}s$"
      --expect "^0m0\\.000s 0m0\\.000s$"
      --expect "^open files\\s+\\(-n\\) 1024$"
      --expect "^cpu time\\s+\\(seconds, -t\\) unlimited$"
      --expect "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$")
  # A faulting static program under bash with "ulimit -c unlimited" leaves a core on tmpfs that busybox
  # base64 prints; the host's readelf reads its notes back.
  if(EXISTS ${NOLVO_BUSYBOX})
    nolvo_boot_suite(core NO_TEST BUSYBOX SCRIPT user/scripts/core.sh PEERS bash
        FILES t/segv=${PROJECT_BINARY_DIR}/user/segv DEVICES null console ttyS0
        DEPENDS user_segv)
    add_test(NAME boot.bash_core_dump
        COMMAND python3 ${NOLVO_TOOLS}/check-core-file.py --results ${NOLVO_RESULTS}/boot.bash_core_dump.count
                -- --kernel ${NOLVO_BOOT} --name boot.bash_core_dump --timeout 40
                --initrd ${PROJECT_BINARY_DIR}/user/core.cpio.gz
                --cmdline "rdinit=/bin/sh console=ttyS0 quiet -- /t/core.sh"
                --expect "Segmentation fault +\\(core dumped\\)" --expect "^core bytes: [1-9][0-9]+"
                --expect "^CORE-END")
    set_tests_properties(boot.bash_core_dump PROPERTIES TIMEOUT 120 LABELS boot)
    # /proc/kcore's first pages (headers and notes) printed by busybox
    # base64: the host's readelf finds an i386 core with the note header and
    # two load headers, the process notes and the crash information.
    add_test(NAME boot.proc_kcore_readelf
        COMMAND python3 ${NOLVO_TOOLS}/check-core-file.py --results ${NOLVO_RESULTS}/boot.proc_kcore_readelf.count
                --phnum 3 --notes "CORE:NT_PRSTATUS,CORE:NT_PRPSINFO,CORE:NT_TASKSTRUCT,VMCOREINFO:Unknown note type"
                -- --kernel ${NOLVO_BOOT} --name boot.proc_kcore_readelf --timeout 40
                --initrd ${PROJECT_BINARY_DIR}/user/busybox.cpio.gz
                --cmdline "rdinit=/bin/busybox console=ttyS0 -- sh -c \"B=/bin/busybox && $B mkdir -p /proc && $B mount -t proc proc /proc && ! $B test -e /proc/vmcore && echo no-vmcore && echo CORE-BEGIN && $B dd if=/proc/kcore bs=4096 count=4 2>/dev/null | $B base64 && echo CORE-END\""
                --expect "^no-vmcore$" --expect "^CORE-END")
    set_tests_properties(boot.proc_kcore_readelf PROPERTIES TIMEOUT 120 LABELS boot)
    # A crashed kernel's memory made by tools/make-vmcore-fixture.py (a core
    # header with three note segments and two ranges) placed by QEMU's
    # loader in RAM that "memmap=" keeps: /proc/vmcore has one note header
    # and the two ranges, whose words hold their old physical addresses.
    set(vmcore_hdr ${PROJECT_BINARY_DIR}/user/vmcore-header.bin)
    set(vmcore_data ${PROJECT_BINARY_DIR}/user/vmcore-data.bin)
    add_custom_command(OUTPUT ${vmcore_hdr} ${vmcore_data}
        COMMAND python3 ${NOLVO_TOOLS}/make-vmcore-fixture.py ${vmcore_hdr} ${vmcore_data} 0x6000000 0x6100000
        DEPENDS ${NOLVO_TOOLS}/make-vmcore-fixture.py VERBATIM)
    add_custom_target(vmcore_fixture ALL DEPENDS ${vmcore_hdr} ${vmcore_data})
    add_test(NAME boot.proc_vmcore_readelf
        COMMAND python3 ${NOLVO_TOOLS}/check-core-file.py --results ${NOLVO_RESULTS}/boot.proc_vmcore_readelf.count
                --phnum 3 --notes "CORE:NT_PRSTATUS,CORE:NT_PRPSINFO,VMCOREINFO:Unknown note type"
                -- --kernel ${NOLVO_BOOT} --name boot.proc_vmcore_readelf --timeout 40 --memory 256M
                --initrd ${PROJECT_BINARY_DIR}/user/busybox.cpio.gz
                --qemu-args "-device loader,file=${vmcore_hdr},addr=0x6000000,force-raw=on -device loader,file=${vmcore_data},addr=0x6100000,force-raw=on"
                --cmdline "memmap=2M$0x6000000 elfcorehdr=0x6000000 rdinit=/bin/busybox console=ttyS0 -- sh -c \"B=/bin/busybox && $B mkdir -p /proc && $B mount -t proc proc /proc && $B stat -c 'size %s' /proc/vmcore && $B od -A d -t x4 -j 8448 -N 8 /proc/vmcore && $B od -A d -t x4 -j 20480 -N 4 /proc/vmcore && echo CORE-BEGIN && $B base64 /proc/vmcore && echo CORE-END\""
                --expect "^size 28672$" --expect "^0008448 06100100 06100104$" --expect "^0020480 06105000$"
                --expect "^CORE-END")
    set_tests_properties(boot.proc_vmcore_readelf PROPERTIES TIMEOUT 120 LABELS boot)
  endif()
endif()

# Debian's i386 kexec-tools (tools/setup.sh unpacks it) loads the kernel's
# own ELF image (without its debugging sections, the entry point made
# physical, as a boot loader enters it) with a 4096-byte boot parameter block,
# and "kexec -e" starts it: the banner shows twice, the second time with
# the appended command line.
if(EXISTS ${NOLVO_BUSYBOX} AND EXISTS ${NOLVO_KEXEC_TOOLS}/sbin/kexec)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/user/nolvo-kexec.elf
      COMMAND objcopy --strip-debug --change-start=-0xc0000000 ${PROJECT_BINARY_DIR}/nolvo.elf
              ${PROJECT_BINARY_DIR}/user/nolvo-kexec.elf
      DEPENDS ${PROJECT_BINARY_DIR}/nolvo.elf VERBATIM)
  nolvo_boot_suite(kexec_tools NO_TEST
      FILES bin/busybox=${NOLVO_BUSYBOX} sbin/kexec=${NOLVO_KEXEC_TOOLS}/sbin/kexec
          lib/ld-linux.so.2=${NOLVO_KEXEC_TOOLS}/lib/i386-linux-gnu/ld-linux.so.2
          lib/i386-linux-gnu/libc.so.6=${NOLVO_KEXEC_TOOLS}/lib/i386-linux-gnu/libc.so.6
          boot/nolvo.elf=${PROJECT_BINARY_DIR}/user/nolvo-kexec.elf)
  add_dependencies(kexec_tools_initramfs nolvo_image)
  nolvo_boot_test(kexec_tools --timeout 90 --initrd ${PROJECT_BINARY_DIR}/user/kexec-tools.cpio.gz --memory 256M
      --cmdline "rdinit=/bin/busybox console=ttyS0 -- sh -c \"B=/bin/busybox\; $B mkdir -p /proc /sys\; $B mount -t proc proc /proc\; $B mount -t sysfs sysfs /sys\; /sbin/kexec --args-linux -l /boot/nolvo.elf --append='console=ttyS0 kexec_tools_second' && echo loaded $($B cat /sys/kernel/kexec_loaded) && /sbin/kexec -e\; echo kexec failed\""
      --expect "${NOLVO_LINE}Nolvo version \\S+ " --expect "^loaded 1$"
      --expect "${NOLVO_LINE}kexec_core: Starting new kernel$" --expect "${NOLVO_LINE}Nolvo version \\S+ "
      --expect "${NOLVO_LINE}Kernel command line: console=ttyS0 kexec_tools_second$" --reject "^kexec failed")
endif()

# Debian's i386 strace with its C library (tools/setup.sh unpacks both)
# traces busybox as a child of user/tests/strace_run, which prints the trace.
if(EXISTS ${NOLVO_BUSYBOX} AND EXISTS ${NOLVO_STRACE}/usr/bin/strace)
  nolvo_boot_suite(strace NO_TEST SCRIPT ${PROJECT_BINARY_DIR}/user/strace_run PEERS strace
      FILES bin/busybox=${NOLVO_BUSYBOX} lib/ld-linux.so.2=${NOLVO_STRACE}/lib/i386-linux-gnu/ld-linux.so.2
          lib/i386-linux-gnu/libc.so.6=${NOLVO_STRACE}/lib/i386-linux-gnu/libc.so.6)
  add_dependencies(strace_initramfs user_strace_run)
  nolvo_boot_test(strace_busybox --timeout 60 --initrd ${PROJECT_BINARY_DIR}/user/strace.cpio.gz
      --cmdline "rdinit=/t/strace_run console=ttyS0"
      --expect "Run /t/strace_run as init process$"
      --expect "^[0-9]+ +execve\\(\"/bin/busybox\", \\[\"/bin/busybox\", \"true\"\\]"
      --expect "^[0-9]+ +\\+\\+\\+ exited with 0 \\+\\+\\+$"
      --expect "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$")
  # With -f the fork event brings the shell's child under the tracer too.
  # The clone's line is whole, or cut in two ("<unfinished ...>", then
  # "<... clone resumed>" after the child's calls) when the child runs
  # before the clone returns: its start comes first either way, and a
  # failed clone is refused in either form.
  nolvo_boot_test(strace_busybox_fork --timeout 60 --initrd ${PROJECT_BINARY_DIR}/user/strace.cpio.gz
      --cmdline "rdinit=/t/strace_run console=ttyS0 -- /bin/busybox sh -c \"/bin/busybox true && /bin/busybox true\""
      --expect "^([0-9]+) +clone\\("
      --reject "^[0-9]+ +(clone\\(|<\\.\\.\\. clone resumed>).*\\) = -1 "
      --expect "^[0-9]+ +execve\\(\"/bin/busybox\", \\[\"/bin/busybox\", \"true\"\\]"
      --expect "^[0-9]+ +\\+\\+\\+ exited with 0 \\+\\+\\+$"
      --expect "^[0-9]+ +\\+\\+\\+ exited with 0 \\+\\+\\+$"
      --expect "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$")
  # busybox nc tries an IPv6 socket first (it would fall back to IPv4 if
  # that failed), binds it to [::]:5000, listens and blocks in accept until
  # timeout ends it (strace splits the accept line when the timeout's
  # watcher ends meanwhile).
  nolvo_boot_test(strace_nc_listen_ipv6 --timeout 60 --initrd ${PROJECT_BINARY_DIR}/user/strace.cpio.gz
      --cmdline "rdinit=/t/strace_run console=ttyS0 -- -e trace=socket,bind,listen,accept /bin/busybox timeout 3 /bin/busybox nc -l -p 5000"
      --expect "^[0-9]+ +socket\\(AF_INET6, SOCK_STREAM, IPPROTO_IP\\) = 3$"
      --expect "^[0-9]+ +bind\\(3, \\{sa_family=AF_INET6, sin6_port=htons\\(5000\\), .*\"::\", &sin6_addr\\).*, 28\\) = 0$"
      --expect "^[0-9]+ +listen\\(3, 1\\) += 0$"
      --expect "^[0-9]+ +(accept\\(3, NULL, NULL|<\\.\\.\\. accept resumed>)\\) += \\? ERESTARTSYS"
      --expect "^[0-9]+ +\\+\\+\\+ killed by SIGTERM \\+\\+\\+$"
      --expect "Kernel panic - not syncing: Attempted to kill init!")
  # With --seccomp-bpf strace installs a filter in the child that sends only
  # the traced calls to it (trace results and seccomp stops).
  nolvo_boot_test(strace_seccomp_bpf --timeout 60 --initrd ${PROJECT_BINARY_DIR}/user/strace.cpio.gz
      --cmdline "rdinit=/t/strace_run console=ttyS0 -- --seccomp-bpf -e trace=write /bin/busybox echo hi"
      --expect "^[0-9]+ +write\\(1, \"hi\\\\n\", 3\\) += 3$"
      --expect "^[0-9]+ +\\+\\+\\+ exited with 0 \\+\\+\\+$"
      --reject "is not enabled" --reject "not supported" --reject "seccomp filter"
      --expect "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$")
endif()

# A relay channel's data in user space: the fixture module's misc device
# read with busybox's dd and cat.
if(EXISTS ${NOLVO_BUSYBOX})
  nolvo_boot_suite(relay_peers NO_TEST BUSYBOX SCRIPT user/scripts/relay-peers.sh
      FILES lib/relay_fixture.ko=${NOLVO_MODULE_DIR}/relay_fixture.ko DEVICES null)
  add_dependencies(relay_peers_initramfs test_modules)
  nolvo_boot_test(relay_peers --timeout 60 --initrd ${PROJECT_BINARY_DIR}/user/relay-peers.cpio.gz
      --cmdline "rdinit=/bin/sh console=ttyS0 quiet -- /t/relay-peers.sh"
      --expect "^first reco$"
      --expect "^dd-status 0$"
      --expect "^rd of the relay fixture$"
      --expect "^second record$"
      --expect "^third record, in the next sub-buffer$"
      --expect "^cat-status 0$"
      --expect "^left 0$")
endif()

# The gate suite's overflowed alternate stack and bad signal frame leave
# their reports in the kernel log.
nolvo_boot_test(user_gate_signal_messages --timeout 30 --initrd ${PROJECT_BINARY_DIR}/user/user-tests.cpio.gz
    --cmdline "rdinit=/t/gate console=ttyS0"
    --expect "signal: gate\\[[0-9]+\\] overflowed sigaltstack$"
    --expect "gate\\[[0-9]+\\] bad frame in rt_sigreturn frame:\\S+ ip:[0-9a-f]+ sp:100 orax:ad"
    --expect "^[0-9]+ passed, 0 failed$")
# The random suite's early urandom read is reported; its blocking call readies the pool.
nolvo_boot_test(user_random_messages --timeout 60 --initrd ${PROJECT_BINARY_DIR}/user/user-tests.cpio.gz
    --cmdline "rdinit=/t/random console=ttyS0"
    --expect "random: random: uninitialized urandom read \\(10 bytes read\\)$"
    --expect "random: crng init done$"
    --expect "^[0-9]+ passed, 0 failed$")
# The futex suite's wake-op with a shift count of 40 is reported.
nolvo_boot_test(user_futex_shift_message --timeout 60 --initrd ${PROJECT_BINARY_DIR}/user/user-tests.cpio.gz
    --cmdline "rdinit=/t/futex console=ttyS0"
    --expect "futex_wake_op: futex tries to shift op by 40. fix this program$"
    --expect "^[0-9]+ passed, 0 failed$")
# The tmpfs suite's refused remount leaves its reason in the kernel log.
nolvo_boot_test(user_shmem_remount_message --timeout 30 --initrd ${PROJECT_BINARY_DIR}/user/user-tests.cpio.gz
    --cmdline "rdinit=/t/shmem console=ttyS0"
    --expect "tmpfs: Too small a size for current use$"
    --expect "^[0-9]+ passed, 0 failed$")

# Panic: the report, then the reboot after "panic=" seconds (QEMU's -no-reboot
# ends the run there) or, with 0, the closing line and no reboot.  The
# warning panics are provoked by the "panic_probe" suite.
nolvo_boot_test(panic_reboots --timeout 30 ${NOLVO_BOOT_INITRD}
    --expect "Kernel panic - not syncing: No working init found\\."
    --expect "Rebooting in 1 seconds\\.\\.$"
    --reject "end Kernel panic"
    --expect-reset)
nolvo_boot_test(panic_never_reboots --timeout 30 ${NOLVO_BOOT_INITRD} --cmdline "panic=0"
    --expect "Kernel panic - not syncing: No working init found\\."
    --expect "---\\[ end Kernel panic - not syncing: No working init found\\.  Try passing init= option to kernel\\. See Nolvo Documentation/admin-guide/init\\.rst for guidance\\. \\]---$"
    --reject "Rebooting in")
# Asked for, a panic prints the timer list.
nolvo_boot_test(panic_prints_timer_list --timeout 30 ${NOLVO_BOOT_INITRD} --cmdline "panic=0 panic_print=4"
    --expect "Kernel panic - not syncing: No working init found\\."
    --expect " Timer List Version: v0\\.8$"
    --expect " Broadcast device$"
    --expect " Per CPU device: 0$")
# Asked for, a panic prints every task's state, the panicking first task's too.
nolvo_boot_test(panic_prints_tasks --timeout 30 ${NOLVO_BOOT_INITRD} --cmdline "panic=0 panic_print=1"
    --expect "Kernel panic - not syncing: No working init found\\."
    --expect "task:\\S+ +state:[A-Z] .* pid: +1 ppid: +0 flags:0x[0-9a-f]{8}$"
    --expect "---\\[ end Kernel panic - not syncing: No working init found")
# A registered log dumper runs at a panic and finds the panic line.
nolvo_boot_test(panic_runs_dumpers --timeout 30 --cmdline "ktest=kmsg_dump_probe"
    --expect "Kernel panic - not syncing: dump probe$"
    --expect "kmsg dump: Panic, panic line seen$")
nolvo_boot_test(panic_on_warn --timeout 30 --cmdline "panic_on_warn=1 ktest=panic_probe"
    --expect "WARNING: CPU: 0 PID: [0-9]+ at "
    --expect "Kernel panic - not syncing: panic_on_warn set \\.\\.\\.$"
    --reject "end trace")
# A "quiet" boot still shows a warning's report (the runner lets level 4
# through), while notices and info stay hidden.
nolvo_boot_test(panic_on_warn_quiet --timeout 30 --cmdline "quiet panic_on_warn=1 ktest=panic_probe"
    --expect "${NOLVO_LINE}------------\\[ cut here \\]------------$"
    --expect "WARNING: CPU: 0 PID: [0-9]+ at "
    --expect "Kernel panic - not syncing: panic_on_warn set \\.\\.\\.$"
    --reject "Kernel command line:" --reject "Memory: [0-9]+K/")
nolvo_boot_test(sched_atomic_panic_on_warn --timeout 30 --cmdline "panic_on_warn=1 ktest=sched_atomic_probe"
    --expect "BUG: scheduling while atomic: \\S+/[0-9]+/0x00000001$"
    --expect "^(\\[ *[0-9]+\\.[0-9]{6}\\] )?Modules linked in:"
    --expect "Kernel panic - not syncing: scheduling while atomic$")
nolvo_boot_test(panic_on_taint --timeout 30 --cmdline "panic_on_taint=0x200 ktest=panic_probe"
    --expect "panic_on_taint: bitmask=0x200 nousertaint_mode=disabled$"
    --expect "WARNING: CPU: 0 PID: [0-9]+ at "
    --expect "---\\[ end trace [0-9a-f]{16} \\]---$"
    --expect "Kernel panic - not syncing: panic_on_taint set \\.\\.\\.$")

# The stack protector: a frame whose canary was overwritten panics instead
# of returning.
nolvo_boot_test(stack_protector --timeout 30 --cmdline "ktest=stack_smash"
    --expect "^# smashing the frame of 0x[0-9a-f]{8}$"
    --expect "Kernel panic - not syncing: stack-protector: Kernel stack is corrupted in: 0x[0-9a-f]{8}$"
    --expect "^# aborted: kernel panic$"
    --reject "the smashed frame returned")

# The shared system-call image against its fixed layout, with the host's readelf.
add_test(NAME host.gate_image COMMAND python3 ${NOLVO_TOOLS}/check-gate-image.py ${NOLVO_GATE_IMAGE})
set_tests_properties(host.gate_image PROPERTIES LABELS host)
