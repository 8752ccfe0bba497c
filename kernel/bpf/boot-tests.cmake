# Boot tests of kernel/bpf/ (included by tools/CMakeLists.txt; the functions are
# in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

# ---- bpftool ----------------------------------------------------------------------------------
# Debian's bpftool lists, dumps and test-runs the programs, maps and type
# descriptions that bpf_objects holds (user/scripts/bpftool.sh).
set(NOLVO_BPFTOOL_SCRIPT ${PROJECT_SOURCE_DIR}/user/scripts/bpftool.sh)
if(EXISTS ${NOLVO_BUSYBOX} AND EXISTS ${NOLVO_BPFTOOL}/libs.done)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/user/bpftool.cpio.gz
      COMMAND python3 ${NOLVO_TOOLS}/pack-user-initramfs.py ${PROJECT_BINARY_DIR}/user/bpftool.cpio.gz
              bin/busybox=${NOLVO_BUSYBOX} bin/sh=symlink:busybox t/bpftool.sh=${NOLVO_BPFTOOL_SCRIPT}
              t/bpf_objects=${PROJECT_BINARY_DIR}/user/bpf_objects sbin/bpftool=${NOLVO_BPFTOOL}/sbin/bpftool
              lib/i386-linux-gnu=${NOLVO_BPFTOOL}/libs/
              lib/ld-linux.so.2=symlink:i386-linux-gnu/ld-linux.so.2 dev/null=char:1:3
      DEPENDS ${NOLVO_BUSYBOX} ${NOLVO_BPFTOOL_SCRIPT} ${NOLVO_BPFTOOL}/libs.done user_bpf_objects
              ${PROJECT_BINARY_DIR}/user/bpf_objects ${NOLVO_TOOLS}/pack-user-initramfs.py VERBATIM)
  add_custom_target(bpftool_initramfs ALL DEPENDS ${PROJECT_BINARY_DIR}/user/bpftool.cpio.gz)
  nolvo_boot_test(bpftool --timeout 120 --initrd ${PROJECT_BINARY_DIR}/user/bpftool.cpio.gz
      --cmdline "rdinit=/bin/sh console=ttyS0 quiet -- /t/bpftool.sh"
      --expect "^[0-9]+: xdp  name ret2  tag [0-9a-f]{16}\n\tloaded_at [0-9T:+-]+  uid 0\n\txlated 16B  jited [1-9][0-9]*B  memlock 4096B$"
      --expect "^[0-9]+: sched_cls  name grow  tag [0-9a-f]{16}$" --expect "^prog-show 0$"
      --expect "^[0-9]+: array  name pairs  flags 0x0\n\tkey 4B  value 8B  max_entries 2  memlock 4096B\n\tbtf_id [0-9]+\nmap-show 0$"
      --expect "^        \"key\": 1,\n        \"value\": {\n            \"a\": 3,\n            \"b\": 4\n        }$"
      --expect "^map-dump 0$"
      --expect "^   0: \\(b7\\) r0 = 2\n   1: \\(95\\) exit\ndump-xlated 0$"
      --expect "^[0-9]+: name <anon>  size 90B  map_ids [0-9]+\nbtf-show 0$"
      --expect "^\\[1\\] INT 'int' size=4 bits_offset=0 nr_bits=32 encoding=SIGNED\n\\[2\\] STRUCT 'pair' size=8 vlen=2\n\t'a' type_id=1 bits_offset=0\n\t'b' type_id=1 bits_offset=32\nbtf-dump 0$"
      --expect "^Return value: 2, duration \\(average\\): [0-9]+ns\nrun-xdp 0$"
      --expect "^Return value: 0, duration: [0-9]+ns\nrun-grow 0\ngrown 100$"
      --expect "^bpftool-done$")
endif()

# ---- BPF device offload ------------------------------------------------------------------------
# Debian's bpftool lists a program and a map that bpf_offload_objects binds
# to the test build's offload device offl0 (user/scripts/bpf-offload.sh) and
# reads the map through the device's driver.
set(NOLVO_BPF_OFFLOAD_SCRIPT ${PROJECT_SOURCE_DIR}/user/scripts/bpf-offload.sh)
if(EXISTS ${NOLVO_BUSYBOX} AND EXISTS ${NOLVO_BPFTOOL}/libs.done)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/user/bpf-offload.cpio.gz
      COMMAND python3 ${NOLVO_TOOLS}/pack-user-initramfs.py ${PROJECT_BINARY_DIR}/user/bpf-offload.cpio.gz
              bin/busybox=${NOLVO_BUSYBOX} bin/sh=symlink:busybox t/bpf-offload.sh=${NOLVO_BPF_OFFLOAD_SCRIPT}
              t/bpf_offload_objects=${PROJECT_BINARY_DIR}/user/bpf_offload_objects
              sbin/bpftool=${NOLVO_BPFTOOL}/sbin/bpftool lib/i386-linux-gnu=${NOLVO_BPFTOOL}/libs/
              lib/ld-linux.so.2=symlink:i386-linux-gnu/ld-linux.so.2 dev/null=char:1:3
      DEPENDS ${NOLVO_BUSYBOX} ${NOLVO_BPF_OFFLOAD_SCRIPT} ${NOLVO_BPFTOOL}/libs.done user_bpf_offload_objects
              ${PROJECT_BINARY_DIR}/user/bpf_offload_objects ${NOLVO_TOOLS}/pack-user-initramfs.py VERBATIM)
  add_custom_target(bpf_offload_initramfs ALL DEPENDS ${PROJECT_BINARY_DIR}/user/bpf-offload.cpio.gz)
  nolvo_boot_test(bpf_offload --timeout 120 --initrd ${PROJECT_BINARY_DIR}/user/bpf-offload.cpio.gz
      --cmdline "rdinit=/bin/sh console=ttyS0 quiet bpf_offload_test.netdev=1 -- /t/bpf-offload.sh"
      --expect "^ids prog=[1-9][0-9]* map=[1-9][0-9]*$"
      --expect "^[0-9]+: xdp  name offl  tag [0-9a-f]{16}  offloaded_to offl0\n\tloaded_at [0-9T:+-]+  uid 0\n\txlated 16B  jited 16B  memlock 4096B\nprog-show 0$"
      --expect "^[0-9]+: hash  name offmap  flags 0x0  offloaded_to offl0\n\tkey 4B  value 8B  max_entries 4  memlock [0-9]+B\nmap-show 0$"
      --expect "^key: 01 00 00 00  value: 2a 00 00 00 00 00 00 00\nmap-lookup 0$"
      --expect "^bpf-offload-done$" --reject "WARNING|BUG|RTNL: assertion")
endif()

# An iterator link on the "bpf_map" target, made by the kernel's test switch
# "bpf_iter_test", pinned by bpftool and read with busybox's cat and dd
# (user/scripts/bpf-iter.sh).
set(NOLVO_BPF_ITER_SCRIPT ${PROJECT_SOURCE_DIR}/user/scripts/bpf-iter.sh)
if(EXISTS ${NOLVO_BUSYBOX} AND EXISTS ${NOLVO_BPFTOOL}/libs.done)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/user/bpf-iter.cpio.gz
      COMMAND python3 ${NOLVO_TOOLS}/pack-user-initramfs.py ${PROJECT_BINARY_DIR}/user/bpf-iter.cpio.gz
              bin/busybox=${NOLVO_BUSYBOX} bin/sh=symlink:busybox t/bpf-iter.sh=${NOLVO_BPF_ITER_SCRIPT}
              sbin/bpftool=${NOLVO_BPFTOOL}/sbin/bpftool
              lib/i386-linux-gnu=${NOLVO_BPFTOOL}/libs/
              lib/ld-linux.so.2=symlink:i386-linux-gnu/ld-linux.so.2 dev/null=char:1:3
      DEPENDS ${NOLVO_BUSYBOX} ${NOLVO_BPF_ITER_SCRIPT} ${NOLVO_BPFTOOL}/libs.done
              ${NOLVO_TOOLS}/pack-user-initramfs.py VERBATIM)
  add_custom_target(bpf_iter_initramfs ALL DEPENDS ${PROJECT_BINARY_DIR}/user/bpf-iter.cpio.gz)
  nolvo_boot_test(bpf_iter --timeout 120 --initrd ${PROJECT_BINARY_DIR}/user/bpf-iter.cpio.gz
      --cmdline "rdinit=/bin/sh console=ttyS0 quiet bpf_iter_test -- /t/bpf-iter.sh"
      --expect "^mount 0\nmap-first 0\nmap-second 0\nlink-show 0$"
      --expect "^[0-9]+: iter  prog [0-9]+  target_name bpf_map"
      --expect "^link-pin 0\n +id name +max_entries\n +[0-9]+ first +8\n +[0-9]+ second +3\ncat 0$"
      --expect "^dd 0\nsame 0\nlines 3$"
      --expect "^bpf-iter-done$" --reject "BUG:" --reject "Oops" --reject "WARNING:")
endif()

# ---- the BPF filesystem and control-group programs -------------------------------------------------
# busybox and Debian's bpftool on the BPF filesystem and a cgroup2 group
# (user/scripts/bpf-cgroup.sh); the three objects of cgroup_progs.bpf.c are
# compiled at build time by the host's clang for the BPF target.
set(NOLVO_BPF_CGROUP_SCRIPT ${PROJECT_SOURCE_DIR}/user/scripts/bpf-cgroup.sh)
if(NOLVO_CLANG AND EXISTS ${NOLVO_BUSYBOX} AND EXISTS ${NOLVO_BPFTOOL}/libs.done)
  set(bpf_cgroup_objs)
  foreach(obj dev:1 sysctl:2 maps:3 deny:4)
    string(REPLACE ":" ";" parts ${obj})
    list(GET parts 0 name)
    list(GET parts 1 num)
    add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/user/cgroup_${name}.o
        COMMAND ${NOLVO_CLANG} -target bpf -O2 -g -nostdinc -ffreestanding -DPROG=${num}
                -c ${PROJECT_SOURCE_DIR}/user/tests/cgroup_progs.bpf.c -o ${PROJECT_BINARY_DIR}/user/cgroup_${name}.o
        DEPENDS ${PROJECT_SOURCE_DIR}/user/tests/cgroup_progs.bpf.c VERBATIM)
    list(APPEND bpf_cgroup_objs ${PROJECT_BINARY_DIR}/user/cgroup_${name}.o)
  endforeach()
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/user/bpf-cgroup.cpio.gz
      COMMAND python3 ${NOLVO_TOOLS}/pack-user-initramfs.py ${PROJECT_BINARY_DIR}/user/bpf-cgroup.cpio.gz
              bin/busybox=${NOLVO_BUSYBOX} bin/sh=symlink:busybox t/bpf-cgroup.sh=${NOLVO_BPF_CGROUP_SCRIPT}
              t/dev.o=${PROJECT_BINARY_DIR}/user/cgroup_dev.o t/sysctl.o=${PROJECT_BINARY_DIR}/user/cgroup_sysctl.o
              t/maps.o=${PROJECT_BINARY_DIR}/user/cgroup_maps.o t/deny.o=${PROJECT_BINARY_DIR}/user/cgroup_deny.o
              sbin/bpftool=${NOLVO_BPFTOOL}/sbin/bpftool
              lib/i386-linux-gnu=${NOLVO_BPFTOOL}/libs/
              lib/ld-linux.so.2=symlink:i386-linux-gnu/ld-linux.so.2 dev/null=char:1:3 dev/zero=char:1:5
      DEPENDS ${NOLVO_BUSYBOX} ${NOLVO_BPF_CGROUP_SCRIPT} ${NOLVO_BPFTOOL}/libs.done ${bpf_cgroup_objs}
              ${NOLVO_TOOLS}/pack-user-initramfs.py VERBATIM)
  add_custom_target(bpf_cgroup_initramfs ALL DEPENDS ${PROJECT_BINARY_DIR}/user/bpf-cgroup.cpio.gz)
  nolvo_boot_test(bpf_cgroup --timeout 180 --initrd ${PROJECT_BINARY_DIR}/user/bpf-cgroup.cpio.gz
      --cmdline "rdinit=/bin/sh console=ttyS0 quiet -- /t/bpf-cgroup.sh"
      --expect "^mount 0\nmagic cafe4a11 mode 1777\nbpf /sys/fs/bpf bpf rw,relatime 0 0$"
      --expect "^mount-700 0\nmode-700 1700\nbpf /tmp/b2 bpf rw,relatime,mode=700 0 0$"
      --expect "^load-dev 0\nload-sysctl 0\npin-mode 600$"
      --expect "^cat: can't open '/sys/fs/bpf/dev': Input/output error\ncat-prog 1$"
      --expect "^map-create 0\nmap-pin 0\n[0-9]+: array  name m  flags 0x0$"
      --expect "/sys/fs/bpf/m2\\): File exists\nmap-pin-again [1-9][0-9]*$"
      --expect "^ln 0\nln-s 0\nlink-target m3\n[0-9]+: array  name m  flags 0x0\nrm 0$"
      --expect "^mkdir 0\nmkdir: can't create directory '/sys/fs/bpf/dir/a.b': Operation not permitted\nmkdir-dot 1$"
      --expect "^mkdir-underscore 0\nrmdir 0$"
      --expect "^rm: can't remove '/sys/fs/bpf/m': Operation not permitted\nrm-not-owner 1\n/sys/fs/bpf/m$"
      --expect "^load-maps 0\nmap-update 0\n# WARNING!! The output is for debug purpose only\n# WARNING!! The output format will change\n7: 3\ncat-map 0$"
      --expect "^cgroup2 0\nattach-dev 0\nattach-sysctl 0\n4$"
      --expect "^head: /dev/zero: Operation not permitted\nzero-in-g 1\nnull-in-g 0$"
      --expect "^0\nsysctl-read-in-g 0\nsh: write error: Operation not permitted\nsysctl-write-in-g 1\nsysctl-write-outside 0$"
      --expect "^load-deny 0\nattach-sock 0\nnc: socket: Operation not permitted\nsocket-in-g 1$"
      --expect "^nc: can't connect to remote host \\(127.0.0.1\\): Connection refused\nsocket-outside 1$"
      --expect "^CgroupPath\n.*\n/sys/fs/cgroup/g$"
      --expect "^detach-dev 0\n4\nzero-after-detach 0\numount 0$"
      --expect "^bpf-cgroup-done$" --reject "BUG:" --reject "Oops" --reject "WARNING:")
endif()

# Socket programs of a group over QEMU's user network (user/scripts/bpf-sock.sh
# with tools/slirp-tcp.py --mode bpf, QEMU in a network namespace of its
# own): a connect program sends nc's connection for 10.9.9.9 port 80 to the
# host's greeter at 10.0.2.2, a socket-operations program counts the TCP
# events into a map read by bpftool, writes a TCP option the rig finds
# on the SYN in the dump and keeps a value in each established socket's
# storage, read back by descriptor by user/tests/sockops_storage.cpp (the
# accepted end shows SYN-RECV: the passive event comes just before the move
# to ESTABLISHED); bpftool's dump of the storage map stops on next-key's
# -524 (exit status 244).
set(NOLVO_BPF_SOCK_SCRIPT ${PROJECT_SOURCE_DIR}/user/scripts/bpf-sock.sh)
if(NOLVO_CLANG AND EXISTS ${NOLVO_BUSYBOX} AND EXISTS ${NOLVO_BPFTOOL}/libs.done)
  set(bpf_sock_objs)
  foreach(obj connect4:5 sockops:6)
    string(REPLACE ":" ";" parts ${obj})
    list(GET parts 0 name)
    list(GET parts 1 num)
    add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/user/cgroup_${name}.o
        COMMAND ${NOLVO_CLANG} -target bpf -O2 -g -nostdinc -ffreestanding -DPROG=${num}
                -c ${PROJECT_SOURCE_DIR}/user/tests/cgroup_progs.bpf.c -o ${PROJECT_BINARY_DIR}/user/cgroup_${name}.o
        DEPENDS ${PROJECT_SOURCE_DIR}/user/tests/cgroup_progs.bpf.c VERBATIM)
    list(APPEND bpf_sock_objs ${PROJECT_BINARY_DIR}/user/cgroup_${name}.o)
  endforeach()
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/user/bpf-sock.cpio.gz
      COMMAND python3 ${NOLVO_TOOLS}/pack-user-initramfs.py ${PROJECT_BINARY_DIR}/user/bpf-sock.cpio.gz
              bin/busybox=${NOLVO_BUSYBOX} bin/sh=symlink:busybox t/bpf-sock.sh=${NOLVO_BPF_SOCK_SCRIPT}
              t/connect4.o=${PROJECT_BINARY_DIR}/user/cgroup_connect4.o
              t/sockops.o=${PROJECT_BINARY_DIR}/user/cgroup_sockops.o
              t/sockops_storage=${PROJECT_BINARY_DIR}/user/sockops_storage
              sbin/bpftool=${NOLVO_BPFTOOL}/sbin/bpftool
              lib/i386-linux-gnu=${NOLVO_BPFTOOL}/libs/
              lib/ld-linux.so.2=symlink:i386-linux-gnu/ld-linux.so.2 dev/null=char:1:3
      DEPENDS ${NOLVO_BUSYBOX} ${NOLVO_BPF_SOCK_SCRIPT} ${NOLVO_BPFTOOL}/libs.done ${bpf_sock_objs}
              user_sockops_storage ${PROJECT_BINARY_DIR}/user/sockops_storage
              ${NOLVO_TOOLS}/pack-user-initramfs.py VERBATIM)
  add_custom_target(bpf_sock_initramfs ALL DEPENDS ${PROJECT_BINARY_DIR}/user/bpf-sock.cpio.gz)
  add_test(NAME boot.bpf_sock
      COMMAND unshare -n python3 ${NOLVO_TOOLS}/slirp-tcp.py --mode bpf --runner ${NOLVO_RUNNER}
              --kernel ${NOLVO_BOOT} --results ${NOLVO_RESULTS}/boot.bpf_sock.count --
              --timeout 180 --initrd ${PROJECT_BINARY_DIR}/user/bpf-sock.cpio.gz
              --cmdline "rdinit=/bin/sh console=ttyS0 quiet -- /t/bpf-sock.sh"
              --expect "^eth0-up 0$"
              --expect "^load-connect4 0\nload-sockops 0\nattach-connect4 0\nattach-sockops 0$"
              --expect "^host on 80\nnc-in-g 0$"
              --expect [=[^\[\{.*"formatted":\{"key":0,"value":1\}]=]
              --expect [=["formatted":\{"key":1,"value":1\}.*"formatted":\{"key":2,"value":1\}]=]
              --expect [=["formatted":\{"key":3,"value":[1-9][0-9]*\}.*"formatted":\{"key":4,"value":[1-9][0-9]*\}]=]
              --expect [=[^dump 0$]=]
              --expect [=[^nc-outside [1-9][0-9]*\n\[\{.*"formatted":\{"key":0,"value":1\}]=]
              --expect "^store-open 0\nstore-client 0 state 1 op 4 count 1\nstore-accepted 0 state 3 op 5 count 1$"
              --expect "^store-listener -2\nstore-not-socket -88\nstore-next-key -524\nstore-run 0$"
              --expect "^\\[\\]\nstore-dump 244$"
              --expect "^detach-connect4 0$"
              --expect "^bpf-sock-done$" --reject "BUG:" --reject "Oops" --reject "WARNING:"
              --reject "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)")
  set_tests_properties(boot.bpf_sock PROPERTIES TIMEOUT 240 LABELS boot)
endif()
