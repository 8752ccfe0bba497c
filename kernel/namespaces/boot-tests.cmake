# Boot tests of kernel/namespaces/ (included by tools/CMakeLists.txt; the functions are
# in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

if(EXISTS ${NOLVO_BUSYBOX})
  # A host name set after "unshare -u" stays in the new namespace.
  nolvo_boot_test(busybox_unshare_uts --timeout 30 --initrd ${PROJECT_BINARY_DIR}/user/busybox.cpio.gz
      --cmdline "rdinit=/bin/busybox console=ttyS0 -- sh -c \"echo /bin/busybox hostname inner > /s && echo /bin/busybox hostname >> /s && /bin/busybox unshare -u /bin/busybox sh /s && /bin/busybox hostname\""
      --expect "^inner$"
      --expect "^\\(none\\)$"
      --expect "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$")
  # "unshare -n" runs its program in a network namespace of its own, with
  # that namespace's /proc/net.
  nolvo_boot_test(busybox_unshare_net --timeout 30 --initrd ${PROJECT_BINARY_DIR}/user/busybox.cpio.gz
      --cmdline "rdinit=/bin/busybox console=ttyS0 -- sh -c \"B=/bin/busybox\; $B mkdir -p /proc\; $B mount -t proc proc /proc\; $B readlink /proc/self/ns/net > /n1\; $B unshare -n $B readlink /proc/self/ns/net > /n2\; ! $B cmp -s /n1 /n2 && echo own namespace\; $B unshare -n $B head -c 8 /proc/net/protocols\; echo\""
      --expect "^own namespace$"
      --expect "^protocol$"
      --expect "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$")
  # A new network namespace has its own device files: the "dev" header, the
  # handler list's header and one line of receive counters.
  nolvo_boot_test(busybox_unshare_net_dev --timeout 30 --initrd ${PROJECT_BINARY_DIR}/user/busybox.cpio.gz
      --cmdline "rdinit=/bin/busybox console=ttyS0 -- sh -c \"B=/bin/busybox\; $B mkdir -p /proc\; $B mount -t proc proc /proc\; $B unshare -n $B cat /proc/net/dev /proc/net/ptype /proc/net/softnet_stat /proc/net/dev_mcast\""
      --expect "^Inter-\\|   Receive +\\|  Transmit$"
      --expect "^ face \\|bytes    packets errs drop fifo frame compressed multicast\\|bytes    packets errs drop fifo colls carrier compressed$"
      --expect "^Type Device      Function$"
      --expect "^([0-9a-f]{8} ){12}00000000$"
      --expect "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$")
  # "nsenter -n -t PID" joins the network namespace of that process, read
  # once "unshare -n" has left the first one.
  nolvo_boot_test(busybox_nsenter_net --timeout 30 --initrd ${PROJECT_BINARY_DIR}/user/busybox.cpio.gz
      --cmdline "rdinit=/bin/busybox console=ttyS0 -- sh -c \"B=/bin/busybox\; $B mkdir -p /proc\; $B mount -t proc proc /proc\; $B unshare -n $B sleep 600 & P=$!\; $B readlink /proc/self/ns/net > /n1\; i=0\; while $B readlink /proc/$P/ns/net > /n2 && $B cmp -s /n1 /n2 && [ $i -lt 900 ]\; do $B sleep 0.2\; i=$((i+1))\; done\; $B readlink /proc/$P/ns/net > /n2\; $B nsenter -n -t $P $B readlink /proc/self/ns/net > /n3\; $B cmp /n2 /n3 && ! $B cmp -s /n1 /n2 && echo joined\; $B kill $P\""
      --expect "^joined$"
      --expect "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$")
  # A new network namespace starts with its own kernel sockets only: the
  # routing and uevent sockets, not the uevent listener of the first one,
  # read once that listener has joined its group.
  nolvo_boot_test(busybox_unshare_net_netlink --timeout 30 --initrd ${PROJECT_BINARY_DIR}/user/busybox.cpio.gz
      --cmdline "rdinit=/bin/busybox console=ttyS0 -- sh -c \"B=/bin/busybox\; $B mkdir -p /proc\; $B mount -t proc proc /proc\; $B uevent $B true & P=$!\; i=0\; until $B grep -q '^[^ ]* 15 *[1-9][0-9]* *00000001 ' /proc/net/netlink || [ $i -ge 900 ]\; do $B sleep 0.2\; i=$((i+1))\; done\; $B grep -q '^[^ ]* 15 *[1-9][0-9]* *00000001 ' /proc/net/netlink && echo listener-joined\; $B unshare -n $B cat /proc/net/netlink\; $B kill $P\""
      --expect "^listener-joined$"
      --expect "^sk +Eth Pid +Groups +Rmem +Wmem +Dump +Locks +Drops +Inode$"
      --expect "^\\S+ 0   0          00000000 0        0        0     2        0        [0-9]+ *$"
      --expect "^\\S+ 15  0          00000000 0        0        0     2        0        [0-9]+ *$"
      --reject "^\\S+ 15  [1-9]"
      --expect "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$")
endif()
