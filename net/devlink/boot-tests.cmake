# Boot tests of net/devlink/ (included by tools/CMakeLists.txt; the functions are
# in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

# Debian's devlink (iproute2) manages the test devlink device that the
# "devlink_test_device" switch registers ("platform/devlink_test", ports
# dlt0 and dlt1) end to end while "devlink monitor" listens, with ip for
# the namespace of a reload and ethtool -i for the firmware versions.
if(EXISTS ${NOLVO_BUSYBOX} AND EXISTS ${NOLVO_IPROUTE2}/libs.done AND EXISTS ${NOLVO_IPROUTE2}/sbin/devlink
   AND EXISTS ${PROJECT_BINARY_DIR}/debian-ethtool/libs.done)
  nolvo_boot_suite(devlink_peers BUSYBOX SCRIPT user/scripts/devlink-peers.sh PEERS ip devlink
      FILES ${NOLVO_NETLINK_LISTENER} sbin/ethtool=${PROJECT_BINARY_DIR}/debian-ethtool/sbin/ethtool
          lib/i386-linux-gnu/libm.so.6=${PROJECT_BINARY_DIR}/debian-ethtool/libs/libm.so.6 DEVICES null
      TIMEOUT 110 CMDLINE "rdinit=/bin/sh console=ttyS0 quiet devlink_test_device -- /t/devlink-peers.sh"
      EXPECT "^platform/devlink_test\ndev-show 0$"
             "^platform/devlink_test/0: type eth netdev dlt0 flavour physical port 0 splittable true lanes 4\nplatform/devlink_test/1: type eth netdev dlt1 flavour physical port 1 splittable true lanes 4\nport-show 0$"
             "^phys-port-name p0 switch-id 12345678$"
             "^Error: devlink: Invalid split count\\.\nkernel answers: Invalid argument\nsplit-3 1\nsplit-2 0$"
             "^  name max_macs type generic\n    values:\n      cmode driverinit value 64$"
             "^      cmode runtime value hello\n  name fail_reload type driver-specific\n    values:\n      cmode driverinit value false\nparam-show 0$"
             "^param-set 0\nparam-bool 0\nparam-driverinit 0\nConfiguration mode not supported\nparam-permanent 1$"
             "^      cmode runtime value world$"
             "^      cmode driverinit value 128$"
             "^    state healthy error 0 recover 0 grace_period 0 auto_recover true auto_dump true\nhealth-show 0$"
             "^ running: true reloads: 0\ndiagnose 0\nhealth-test 0$"
             "^    state healthy error 1 recover 1 last_dump_date [0-9-]+ last_dump_time [0-9:]+ grace_period 0 auto_recover true auto_dump true\n state: faulted faults: 1\ndump-show 0\ndump-clear 0\nrecover 0\nhealth-set 0$"
             "^    state healthy error 1 recover 1 grace_period 5000 auto_recover false auto_dump true$"
             "^platform/devlink_test/dummy: size 1000 snapshot \\[\\]\nregion-show 0\nplatform/devlink_test/dummy: snapshot 0\nregion-new 0\nregion-new-7 0\nplatform/devlink_test/dummy: size 1000 snapshot \\[0 7\\]$"
             "^0000000000000064 64 65 66 67 68 69 6a 6b 6c 6d 6e 6f 70 71 72 73 \n0000000000000074 74 75 76 77 \nregion-read 0$"
             "^00000000000003e0 e0 e1 e2 e3 e4 e5 e6 e7 \nregion-dump 0\nregion-del 0\nplatform/devlink_test/dummy: size 1000 snapshot \\[7\\]$"
             "^  name source_mac_is_multicast type drop generic true action drop group l2_drops\n  name stp type control generic true action trap group stp\ntrap-show 0\ntrap-set 0$"
             "^Warning: devlink: Cannot change action of non-drop traps\\. Skipping\\.\ntrap-set-control 0$"
             "^  name source_mac_is_multicast type drop generic true action trap group l2_drops$"
             "^  name l2_drops generic true policer 1\n  name stp generic true\ntrap-group-show 0$"
             "^Error: devlink: Policer rate higher than limit\\.\nkernel answers: Invalid argument\npolicer-too-fast 1$"
             "^  policer 1 rate 2000 burst 256$"
             "^  sb 0 size 10000 ing_pools 2 eg_pools 2 ing_tcs 2 eg_tcs 2\nsb-show 0$"
             "^  sb 0 pool 3 type egress size 0 thtype static cell size 96\nsb-pool-set 0\nkernel answers: Invalid argument\nsb-pool-bad 1$"
             "^  sb 0 pool 1 type ingress size 4096 thtype static cell size 96$"
             "^platform/devlink_test/1:\n  sb 0 pool 0 threshold 33\nport-pool-show 0$"
             "^platform/devlink_test/0:\n  sb 0 tc 1 type egress pool 3 threshold 9$"
             "^dlt1:\n  sb 0 pool 0 threshold 33\nport-pool-by-name 0\ndlt0:\n  sb 0 tc 1 type egress pool 3 threshold 9\ntc-bind-by-name 0$"
             "^  name test_resource size 1024 unit entry size_min 1 size_max 2048 size_gran 1 dpipe_tables none size_valid false\n    resources:\n      name test_child size 512 size_new 2000 unit entry"
             "^  name test_table size 2 counters_enabled false resource_path /test_resource/test_child resource_units 1\n    match:\n      type field_exact header ethernet field destination mac$"
             "^      type field_exact header ethernet field destination mac value_mask 2:d1:0:0:0:2 value 2:d1:0:0:0:2$"
             "^      name destination mac bitwidth 48\ndpipe-header 0$"
             "^  driver devlink_test\n  serial_number DLT0001\n  versions:\n      fixed:\n        board.id dlt-board\n      running:\n        fw 1.2.3\n        fw.mgmt 7\n      stored:\n        fw 1.2.4\ndev-info 0$"
             "^flash 0$"
             "^driver: devlink_test$"
             "^firmware-version: 1\\.2\\.3 7 ?$"
             "^ethtool-i 0\nethtool-f 0$"
             "^user-param-set 1 kernel answers: Operation not permitted$"
             "^user-region-show 1 kernel answers: Operation not permitted$"
             "^netns-add 0\nreload-ns1 0\nafter-reload-lines 0\nplatform/devlink_test\ndlt0:\nreload-back 0$"
             "^          driver_reinit:\n            unspecified 2$"
             "^reload_actions_performed:\n    fw_activate\nreload-fw 0$"
             "^Error: devlink: Requested limit is invalid for this action\\.\nkernel answers: Invalid argument\nreload-invalid 1\ndlt1:$"
             # The failed reload's warning shows on the console too, before dmesg's copy.
             "^reload-ns2 0\nfail-set 0\n(\\[ *[0-9]+\\.[0-9]{6}\\] Failed to reload devlink instance into init_net\n)?Failed to reload devlink instance into init_net\nplatform/devlink_test: reload_failed true\nreload-recovered 0\ndlt0:$"
             "^monitor: \\[param,new\\] platform/devlink_test: name test_str type driver-specific\nmonitor:   values:\nmonitor:     cmode runtime value world$"
             "^monitor: \\[health,status\\] platform/devlink_test:\nmonitor:   reporter dummy\nmonitor:     state error error 1 recover 0"
             "^monitor: \\[region,new\\] platform/devlink_test/dummy: snapshot 7$"
             "\\[flash,status\\] platform/devlink_test: msg Flashing component fw.mgmt done 50 total 100$"
             "\\[dev,del\\] platform/devlink_test:$"
             "^monitor: \\[port,new\\] platform/devlink_test/0: type eth netdev dlt0 flavour physical port 0 splittable true lanes 4$"
             "^devlink-peers-done$"
      REJECT "BUG:"
             "Oops"
             "WARNING:")
endif()
