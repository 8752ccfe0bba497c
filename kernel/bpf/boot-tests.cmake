# Boot tests of kernel/bpf/ (included by tools/CMakeLists.txt; the functions are
# in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

# ---- bpftool ----------------------------------------------------------------------------------
# Debian's bpftool lists, dumps and test-runs the programs, maps and type
# descriptions that bpf_objects holds (user/scripts/bpftool.sh).
nolvo_boot_suite(bpftool BUSYBOX SCRIPT user/scripts/bpftool.sh PEERS bpftool
    FILES t/bpf_objects=${PROJECT_BINARY_DIR}/user/bpf_objects DEVICES null
    DEPENDS user_bpf_objects
    TIMEOUT 120 CMDLINE "rdinit=/bin/sh console=ttyS0 quiet -- /t/bpftool.sh"
    EXPECT "^[0-9]+: xdp  name ret2  tag [0-9a-f]{16}\n\tloaded_at [0-9T:+-]+  uid 0\n\txlated 16B  jited [1-9][0-9]*B  memlock 4096B$"
           "^[0-9]+: sched_cls  name grow  tag [0-9a-f]{16}$"
           "^prog-show 0$"
           "^[0-9]+: array  name pairs  flags 0x0\n\tkey 4B  value 8B  max_entries 2  memlock 4096B\n\tbtf_id [0-9]+\nmap-show 0$"
           "^        \"key\": 1,\n        \"value\": {\n            \"a\": 3,\n            \"b\": 4\n        }$"
           "^map-dump 0$"
           "^   0: \\(b7\\) r0 = 2\n   1: \\(95\\) exit\ndump-xlated 0$"
           "^[0-9]+: name <anon>  size 90B  map_ids [0-9]+\nbtf-show 0$"
           "^\\[1\\] INT 'int' size=4 bits_offset=0 nr_bits=32 encoding=SIGNED\n\\[2\\] STRUCT 'pair' size=8 vlen=2\n\t'a' type_id=1 bits_offset=0\n\t'b' type_id=1 bits_offset=32\nbtf-dump 0$"
           "^Return value: 2, duration \\(average\\): [0-9]+ns\nrun-xdp 0$"
           "^Return value: 0, duration: [0-9]+ns\nrun-grow 0\ngrown 100$"
           "^bpftool-done$")

# ---- BPF device offload ------------------------------------------------------------------------
# Debian's bpftool lists a program and a map that bpf_offload_objects binds
# to the test build's offload device offl0 (user/scripts/bpf-offload.sh) and
# reads the map through the device's driver.
nolvo_boot_suite(bpf_offload BUSYBOX SCRIPT user/scripts/bpf-offload.sh PEERS bpftool
    FILES t/bpf_offload_objects=${PROJECT_BINARY_DIR}/user/bpf_offload_objects DEVICES null
    DEPENDS user_bpf_offload_objects
    TIMEOUT 120 CMDLINE "rdinit=/bin/sh console=ttyS0 quiet bpf_offload_test.netdev=1 -- /t/bpf-offload.sh"
    EXPECT "^ids prog=[1-9][0-9]* map=[1-9][0-9]*$"
           "^[0-9]+: xdp  name offl  tag [0-9a-f]{16}  offloaded_to offl0\n\tloaded_at [0-9T:+-]+  uid 0\n\txlated 16B  jited 16B  memlock 4096B\nprog-show 0$"
           "^[0-9]+: hash  name offmap  flags 0x0  offloaded_to offl0\n\tkey 4B  value 8B  max_entries 4  memlock [0-9]+B\nmap-show 0$"
           "^key: 01 00 00 00  value: 2a 00 00 00 00 00 00 00\nmap-lookup 0$"
           "^bpf-offload-done$"
    REJECT "WARNING|BUG|RTNL: assertion")

# An iterator link on the "bpf_map" target, made by the kernel's test switch
# "bpf_iter_test", pinned by bpftool and read with busybox's cat and dd
# (user/scripts/bpf-iter.sh).
nolvo_boot_suite(bpf_iter BUSYBOX SCRIPT user/scripts/bpf-iter.sh PEERS bpftool DEVICES null
    TIMEOUT 120 CMDLINE "rdinit=/bin/sh console=ttyS0 quiet bpf_iter_test -- /t/bpf-iter.sh"
    EXPECT "^mount 0\nmap-first 0\nmap-second 0\nlink-show 0$"
           "^[0-9]+: iter  prog [0-9]+  target_name bpf_map"
           "^link-pin 0\n +id name +max_entries\n +[0-9]+ first +8\n +[0-9]+ second +3\ncat 0$"
           "^dd 0\nsame 0\nlines 3$"
           "^bpf-iter-done$"
    REJECT "BUG:"
           "Oops"
           "WARNING:")

# Compiles user/tests/cgroup_progs.bpf.c with the host's clang for the BPF
# target once per NAME:NUM (its PROG=NUM) into user/cgroup_NAME.o; the
# objects' paths in OUT.
function(nolvo_cgroup_prog_objects out)
  set(objs)
  foreach(obj ${ARGN})
    string(REPLACE ":" ";" parts ${obj})
    list(GET parts 0 name)
    list(GET parts 1 num)
    add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/user/cgroup_${name}.o
        COMMAND ${NOLVO_CLANG} -target bpf -O2 -g -nostdinc -ffreestanding -DPROG=${num}
                -c ${PROJECT_SOURCE_DIR}/user/tests/cgroup_progs.bpf.c -o ${PROJECT_BINARY_DIR}/user/cgroup_${name}.o
        DEPENDS ${PROJECT_SOURCE_DIR}/user/tests/cgroup_progs.bpf.c VERBATIM)
    list(APPEND objs ${PROJECT_BINARY_DIR}/user/cgroup_${name}.o)
  endforeach()
  set(${out} ${objs} PARENT_SCOPE)
endfunction()

# ---- the BPF filesystem and control-group programs -------------------------------------------------
# busybox and Debian's bpftool on the BPF filesystem and a cgroup2 group
# (user/scripts/bpf-cgroup.sh); the three objects of cgroup_progs.bpf.c are
# compiled at build time by the host's clang for the BPF target.
if(NOLVO_CLANG AND EXISTS ${NOLVO_BUSYBOX} AND EXISTS ${NOLVO_BPFTOOL}/libs.done)
  nolvo_cgroup_prog_objects(bpf_cgroup_objs dev:1 sysctl:2 maps:3 deny:4)
  nolvo_boot_suite(bpf_cgroup BUSYBOX SCRIPT user/scripts/bpf-cgroup.sh PEERS bpftool
      FILES t/dev.o=${PROJECT_BINARY_DIR}/user/cgroup_dev.o
          t/sysctl.o=${PROJECT_BINARY_DIR}/user/cgroup_sysctl.o
          t/maps.o=${PROJECT_BINARY_DIR}/user/cgroup_maps.o t/deny.o=${PROJECT_BINARY_DIR}/user/cgroup_deny.o
      DEVICES null zero
      DEPENDS ${bpf_cgroup_objs}
      TIMEOUT 180 CMDLINE "rdinit=/bin/sh console=ttyS0 quiet -- /t/bpf-cgroup.sh"
      EXPECT "^mount 0\nmagic cafe4a11 mode 1777\nbpf /sys/fs/bpf bpf rw,relatime 0 0$"
             "^mount-700 0\nmode-700 1700\nbpf /tmp/b2 bpf rw,relatime,mode=700 0 0$"
             "^load-dev 0\nload-sysctl 0\npin-mode 600$"
             "^cat: can't open '/sys/fs/bpf/dev': Input/output error\ncat-prog 1$"
             "^map-create 0\nmap-pin 0\n[0-9]+: array  name m  flags 0x0$"
             "/sys/fs/bpf/m2\\): File exists\nmap-pin-again [1-9][0-9]*$"
             "^ln 0\nln-s 0\nlink-target m3\n[0-9]+: array  name m  flags 0x0\nrm 0$"
             "^mkdir 0\nmkdir: can't create directory '/sys/fs/bpf/dir/a.b': Operation not permitted\nmkdir-dot 1$"
             "^mkdir-underscore 0\nrmdir 0$"
             "^rm: can't remove '/sys/fs/bpf/m': Operation not permitted\nrm-not-owner 1\n/sys/fs/bpf/m$"
             "^load-maps 0\nmap-update 0\n# WARNING!! The output is for debug purpose only\n# WARNING!! The output format will change\n7: 3\ncat-map 0$"
             "^cgroup2 0\nattach-dev 0\nattach-sysctl 0\n4$"
             "^head: /dev/zero: Operation not permitted\nzero-in-g 1\nnull-in-g 0$"
             "^0\nsysctl-read-in-g 0\nsh: write error: Operation not permitted\nsysctl-write-in-g 1\nsysctl-write-outside 0$"
             "^load-deny 0\nattach-sock 0\nnc: socket: Operation not permitted\nsocket-in-g 1$"
             "^nc: can't connect to remote host \\(127.0.0.1\\): Connection refused\nsocket-outside 1$"
             "^CgroupPath\n.*\n/sys/fs/cgroup/g$"
             "^detach-dev 0\n4\nzero-after-detach 0\numount 0$"
             "^bpf-cgroup-done$"
      REJECT "BUG:"
             "Oops"
             "WARNING:")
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
if(NOLVO_CLANG AND EXISTS ${NOLVO_BUSYBOX} AND EXISTS ${NOLVO_BPFTOOL}/libs.done)
  nolvo_cgroup_prog_objects(bpf_sock_objs connect4:5 sockops:6)
  nolvo_boot_suite(bpf_sock NO_TEST BUSYBOX SCRIPT user/scripts/bpf-sock.sh PEERS bpftool
      FILES t/connect4.o=${PROJECT_BINARY_DIR}/user/cgroup_connect4.o
          t/sockops.o=${PROJECT_BINARY_DIR}/user/cgroup_sockops.o
          t/sockops_storage=${PROJECT_BINARY_DIR}/user/sockops_storage DEVICES null
      DEPENDS ${bpf_sock_objs} user_sockops_storage)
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
