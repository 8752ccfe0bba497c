# Boot tests of drivers/scsi/ (included by tools/CMakeLists.txt; the functions are
# in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

if(EXISTS ${NOLVO_BUSYBOX})
  if(NOLVO_SFDISK AND NOLVO_SGDISK)
    # The SCSI disk driver on the boot RAM LUN host (8 MiB).
    nolvo_boot_test(busybox_scsi_disk --timeout 60 --memory 256M --initrd ${PROJECT_BINARY_DIR}/user/parts.cpio.gz
        --cmdline "rdinit=/bin/sh console=ttyS0 scsi_ramlun.targets=1 scsi_ramlun.disk_blocks=16384 -- /t/scsi-disk.sh"
        --expect "\\[sda\\] 16384 512-byte logical blocks: \\(8.39 MB/8.00 MiB\\)$"
        --expect "\\[sda\\] Write cache: enabled, read cache: enabled, doesn't support DPO or FUA$"
        --expect "\\[sda\\] Attached SCSI disk$"
        --expect "^sda-size=16384$" --expect "^dd-status=0$"
        --expect " sda: sda1 sda2 sda3 < sda5 sda6 sda7 >$" --expect "^reread=0$"
        --expect "^ +8 +0 +8192 sda$" --expect "^ +8 +1 +1024 sda1$" --expect "^ +8 +5 +512 sda5$"
        --expect "^ +8 +7 +512 sda7$"
        --expect "^nodes=sda sda1 sda2 sda3 sda5 sda6 sda7 $"
        --expect "^p5-bytes=524288$" --expect "^p6-start=9216$" --expect "^sd-partition-marker$"
        --expect "^p7-read=0$"
        --expect "^cache=write back fua=0 lbp=full zero=write$" --expect "^cache-now=write through$"
        --expect "max_retries must be between -1 and 5$" --expect "^retries-9=1 retries=5$"
        --expect "^scsi-disk-done$" --reject "BUG:" --reject "Oops"
        --expect "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$")
  endif()
endif()

if(EXISTS ${NOLVO_BUSYBOX})
  # The test-only RAM LUN host with eight targets: busybox lsscsi lists
  # them from sysfs; a device goes offline and back, one is deleted and
  # the host's "scan" brings it back.
  nolvo_boot_test(scsi_sysfs --timeout 60 --initrd ${PROJECT_BINARY_DIR}/initramfs-shell.cpio.gz
      --cmdline "console=ttyS0 scsi_ramlun.targets=8" --memory 256M --console-prompt "^/ # "
      --console-send "dmesg -n 1\r"
      --console-send "echo disks-$(lsscsi | grep -c -E '^\\[0:0:[0-7]:0\\][[:space:]]disk[[:space:]]NOLVO[[:space:]]RAMLUN[[:space:]]0001$')\r"
      --console-send "cd /sys/bus/scsi/devices/0:0:3:0 && echo offline > state && cat state && echo running > state && cat state\; cd /\r"
      --console-send "echo 1 > /sys/bus/scsi/devices/0:0:5:0/delete\; echo luns-$(ls /sys/bus/scsi/devices | grep -c '^0:0:')\r"
      --console-send "echo '- - -' > /sys/class/scsi_host/host0/scan\; echo rescanned-$(ls /sys/bus/scsi/devices | grep -c '^0:0:')\r"
      --expect "^disks-8$" --expect "^offline\nrunning$" --expect "^luns-7$" --expect "^rescanned-8$"
      --reject "Kernel panic")
endif()

# User-space tests of the SCSI disk driver on the boot's RAM LUN host.
# A removable 1 MiB disk: media events as its medium is ejected and
# changed, opens without a medium, and the persistent-reservation ioctls.
nolvo_user_test(scsi_media removable "scsi_ramlun.targets=1 scsi_ramlun.disk_blocks=2048 scsi_ramlun.removable=1")
# SG_IO and the SCSI command ioctls on a 1 MiB RAM LUN disk: queries,
# INQUIRY, a write and read round trip, header checks, a 24-byte command,
# the legacy request, and the command filter for an unprivileged opener.
nolvo_user_test(sgio ramlun "scsi_ramlun.targets=1 scsi_ramlun.disk_blocks=2048")
# The bsg node of the same disk: version-4 headers with INQUIRY, READ
# CAPACITY and a round trip, sense data, refused headers and the node's ioctls.
nolvo_user_test(bsg ramlun "scsi_ramlun.targets=1 scsi_ramlun.disk_blocks=2048")

# A disk behind QEMU's SAS1068 through the Fusion MPT base driver and host
# glue (the test-build PCI driver): bring-up, /proc/mpt, the host's
# attributes, a dd pattern the host compares after QEMU exits, Debian's
# sg_inq, sg_readcap and sg_reset (target, bus and host resets; the
# device takes the soft reset, so no hard reset follows), then a hard
# reset (the key, reset-adapter, bring-up again) with I/O after it.
nolvo_boot_suite(mpt_disk BUSYBOX SCRIPT user/scripts/mpt-disk.sh PEERS sg3-utils DEVICES null NO_TEST)
if(NOT mpt_disk_SKIPPED)
  add_test(NAME boot.mpt_disk
      COMMAND sh ${NOLVO_TOOLS}/mpt-disk-test.sh ${PROJECT_BINARY_DIR}/mpt-disk-run --
              ${NOLVO_RUNNER} --kernel ${NOLVO_BOOT} --name boot.mpt_disk
              --results ${NOLVO_RESULTS}/boot.mpt_disk.count --timeout 120 --memory 256M
              --initrd ${PROJECT_BINARY_DIR}/user/mpt-disk.cpio.gz
              --cmdline "rdinit=/bin/sh console=ttyS0 -- /t/mpt-disk.sh"
              --expect "mptbase: ioc0: Initiating bringup$"
              --expect "ioc0: LSISAS1068: Capabilities=\\{Initiator\\}$"
              --expect "scsi host0: ioc0: LSISAS1068, FwRev=[0-9a-f]{8}h, Ports=[0-9]+, MaxQ=[0-9]+, IRQ=[0-9]+$"
              --expect "Direct-Access +QEMU +QEMU HARDDISK"
              --expect "\\[sda\\] 65536 512-byte logical blocks"
              --expect "\\[sda\\] Attached SCSI disk$"
              --expect "^ioc0: LSISAS1068, FwRev=[0-9a-f]{8}h, Ports=[0-9]+, MaxQ=[0-9]+, IRQ=[0-9]+$"
              --expect "^mptnolvo-3.04.20$" --expect "^  Fusion MPT base driver$" --expect "^  Fusion MPT SAS host driver$"
              --expect "^ioc0:$" --expect "^  ProductID = 0x[0-9a-f]{4} \\(LSISAS1068\\)$"
              --expect "^    \\{CurReqSz=128\\} x \\{CurReqDepth=[0-9]+\\}"
              --expect "^  PortNumber = 1 \\(of 8\\)$" --expect "^  PortNumber = 2 \\(of 8\\)$"
              --expect "^  PortNumber = 3 \\(of 8\\)$" --expect "^  PortNumber = 4 \\(of 8\\)$"
              --expect "^  PortNumber = 5 \\(of 8\\)$" --expect "^  PortNumber = 6 \\(of 8\\)$"
              --expect "^  PortNumber = 7 \\(of 8\\)$" --expect "^  PortNumber = 8 \\(of 8\\)$"
              --expect "^product=LSISAS1068 mpi=105 fw=[0-9.]+$"
              --expect "^debug=00000000h$" --expect "mptscsih: ioc0: debug_level=0000001fh$"
              --expect "^debug-set=0 0000001fh$" --expect "^debug-bad=1$"
              --expect "^dd-status=0$" --expect "^readback=same$"
              --expect "Vendor identification: QEMU" --expect "Product identification: QEMU HARDDISK"
              --expect "Last LBA=65535 \\(0xffff\\)" --expect "Logical block length=512 bytes"
              --expect "mptscsih: ioc0: attempting target reset!" --expect "mptscsih: ioc0: target reset: SUCCESS"
              --expect "^sg-reset-d=0$"
              --expect "mptscsih: ioc0: attempting bus reset!" --expect "mptscsih: ioc0: bus reset: SUCCESS"
              --expect "^sg-reset-b=0$"
              --expect "mptscsih: ioc0: attempting host reset!" --expect "mptscsih: ioc0: host reset: SUCCESS"
              --expect "^sg-reset-H=0$" --expect "^after-soft=same$"
              --expect "mptbase: ioc0: Initiating recovery$"
              --expect "mptsas_test: ioc0: hard reset: 0, hard_resets=1$"
              --expect "^hard-reset=0$" --expect "^after-hard=same$"
              --expect "^mpt-disk-done$"
              --reject "Initiating recovery(?s:.*)Initiating recovery"
              --reject "WARNING - " --reject "ERROR - " --reject "BUG:" --reject "Oops"
              --expect "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$")
  set_tests_properties(boot.mpt_disk PROPERTIES TIMEOUT 180 LABELS boot)
endif()

# Debian's sg3-utils (with setpriv), hdparm, smartctl and lsblk on QEMU
# pc's IDE disk and CD drive through SG_IO and the bsg nodes
# (user/scripts/scsi-peers.sh), a boot test each on a 16 MiB disk with one
# partition of its own (QEMU locks a disk image while it runs).  A CD
# reply longer than its buffer ends in the drive's drain buffer, with no
# ATA exception.
set(scsi_peers_parts sg3 hdparm smartctl lsblk)
foreach(part ${scsi_peers_parts})
  set(scsi_peers_disk_${part} ${PROJECT_BINARY_DIR}/user/scsi-peers-images/${part}.img)
  add_custom_command(OUTPUT ${scsi_peers_disk_${part}}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/user/scsi-peers-images
      COMMAND python3 -c "import struct, sys; f = open(sys.argv[1], 'wb'); f.truncate(16 << 20); f.seek(446); f.write(bytes([0, 0, 0, 0, 0x83, 0, 0, 0]) + struct.pack('<II', 2048, 30720) + bytes(48) + b'\\x55\\xaa')" ${scsi_peers_disk_${part}} VERBATIM)
  list(APPEND scsi_peers_disks ${scsi_peers_disk_${part}})
endforeach()
add_custom_target(scsi_peers_images ALL DEPENDS ${scsi_peers_disks})
set(scsi_peers_boot TIMEOUT 120 MEMORY 256M)
macro(scsi_peers_cmdline part)
  set(scsi_peers_run CMDLINE "rdinit=/bin/sh console=ttyS0 ata_generic.all_generic_ide=1 -- /t/scsi-peers.sh ${part}"
      QEMU_ARGS "-drive file=${scsi_peers_disk_${part}},format=raw,if=ide,index=0")
endmacro()
scsi_peers_cmdline(sg3)
nolvo_boot_suite(scsi_peers BUSYBOX SCRIPT user/scripts/scsi-peers.sh
    PEERS sg3-utils sg3-utils-more hdparm smartctl lsblk setpriv DEVICES null zero
    DEPENDS ${scsi_peers_disks} ${scsi_peers_boot} ${scsi_peers_run}
    EXPECT "^inq/dev/sda=0$" "^inq/dev/sda:  Product identification: QEMU HARDDISK *$"
           "^vpd89/dev/sda:   SAT Product identification: libata *$"
           "^readcap/dev/sda:    Last LBA=32767 \\(0x7fff\\), Number of logical blocks=32768$"
           "^identify/dev/sda=0$" "^identify/dev/sda:  10     2020 2020 2020 2020 0003 0200 0004 322e"
           "^inq/dev/bsg/0:0:0:0=0$" "^inq/dev/bsg/0:0:0:0:  Product identification: QEMU HARDDISK *$"
           "^vpd89/dev/bsg/0:0:0:0:   SAT Product identification: libata *$"
           "^readcap/dev/bsg/0:0:0:0:    Last LBA=32767 \\(0x7fff\\), Number of logical blocks=32768$"
           "^identify/dev/bsg/0:0:0:0=0$"
           "^inq-cd=0$" "^inq-cd:  Product identification: QEMU DVD-ROM *$" "^turs-cd: device not ready$"
           "^inq-cd-short=0$" "^inq-cd-short: Received 8 bytes of data:$" "^inq-cd-short:  00     05 80 05 32 1f 00 00 00 "
           "^raw-read=0$" "^raw-read: Received 512 bytes of data:$" "^raw-read:  1f0 .* 55 aa "
           "^raw-write=51$" "^raw-write: do_scsi_pt: Operation not permitted$"
           "^part-inq=75$" "^part-inq: sg_inq failed: Inappropriate ioctl for device$"
           "^scsi-peers-done$"
    REJECT "BUG:" "Oops" "^(hdparm|smartctl|lsblk)" "exception Emask")
if(NOT scsi_peers_SKIPPED)
  scsi_peers_cmdline(hdparm)
  nolvo_boot_suite(hdparm ARCHIVE user/scsi-peers.cpio.gz ${scsi_peers_boot} ${scsi_peers_run}
      EXPECT "^hdparm=0$" "^hdparm: .Model Number: +QEMU HARDDISK" "^hdparm: .Serial Number: +QM00001"
             "^hdparm: .LBA48  user addressable sectors: +32768$" "^scsi-peers-done$"
      REJECT "BUG:" "Oops")
  scsi_peers_cmdline(smartctl)
  nolvo_boot_suite(smartctl ARCHIVE user/scsi-peers.cpio.gz ${scsi_peers_boot} ${scsi_peers_run}
      EXPECT "^smartctl=0$" "^smartctl: Device Model: +QEMU HARDDISK$"
             "^smartctl: User Capacity: +16,777,216 bytes" "^smartctl: SMART support is: Enabled$"
             "^scsi-peers-done$"
      REJECT "BUG:" "Oops")
  scsi_peers_cmdline(lsblk)
  nolvo_boot_suite(lsblk ARCHIVE user/scsi-peers.cpio.gz ${scsi_peers_boot} ${scsi_peers_run}
      EXPECT "^lsblk-t=0$" "^lsblk-t: sda +0 +512 +0 +512 +512 +1 none +[0-9]+ +128 +0B$"
             "^lsblk-t: .-sda1 +0 +512 +0 +512 +512 +1 none"
             "^lsblk-D=0$" "^lsblk-D: sda +0 +512B +2G +0$" "^scsi-peers-done$"
      REJECT "BUG:" "Oops")
endif()

if(EXISTS ${NOLVO_BUSYBOX})
  # /proc/scsi on the RAM LUN host with two targets: the listing, removal and
  # addition by text command (a command without its LUN is refused, and a
  # host number past 32 bits names no host, not host 0), the host's own file
  # and its length bound, a device-information entry that a device added
  # again shows in "blacklist", the parallel-SCSI transport's list with its
  # two entries, and dev.scsi.logging_level.
  nolvo_boot_test(scsi_proc --timeout 60 --initrd ${PROJECT_BINARY_DIR}/initramfs-shell.cpio.gz
      --cmdline "console=ttyS0 scsi_ramlun.targets=2" --memory 256M --console-prompt "^/ # "
      --console-send "dmesg -n 1\r"
      --console-send "cat /proc/scsi/scsi\r"
      --console-send "echo 'scsi remove-single-device 0 0 1 0' > /proc/scsi/scsi\; echo luns-$(grep -c '^Host:' /proc/scsi/scsi)\r"
      --console-send "echo 'scsi remove-single-device 0 0 0' > /proc/scsi/scsi\; echo short-$? luns-$(grep -c '^Host:' /proc/scsi/scsi)\r"
      --console-send "echo 'scsi remove-single-device 4294967296 0 0 0' > /proc/scsi/scsi\; echo big-$? luns-$(grep -c '^Host:' /proc/scsi/scsi)\r"
      --console-send "echo 'scsi add-single-device 7 0 0 0' > /proc/scsi/scsi\; echo nohost-$?\r"
      --console-send "echo 'NOLVO:RAMLUN:0x10000000' > /proc/scsi/device_info\; head -1 /proc/scsi/device_info\r"
      --console-send "echo 'scsi add-single-device 0 0 1 0' > /proc/scsi/scsi\; echo luns-$(grep -c '^Host:' /proc/scsi/scsi)\r"
      --console-send "echo quirks-$(cat /sys/bus/scsi/devices/0:0:1:0/blacklist)\r"
      --console-send "echo entries-$(grep -c . /proc/scsi/device_info)\r"
      --console-send "grep -A2 'SCSI Parallel Transport Class' /proc/scsi/device_info\r"
      --console-send "cat /proc/scsi/ramlun/0\; echo hello > /proc/scsi/ramlun/0\; cat /proc/scsi/ramlun/0\r"
      --console-send "dd if=/dev/zero of=/proc/scsi/ramlun/0 bs=3073 count=1\r"
      --console-send "dd if=/dev/zero of=/proc/scsi/device_info bs=4096 count=1 2>&1 | grep -c 'records out'\r"
      --console-send "printf '%4096s' x > /tmp/big\; dd if=/tmp/big of=/proc/scsi/device_info bs=4096\r"
      --console-send "cat /proc/sys/dev/scsi/logging_level\; echo 3 > /proc/sys/dev/scsi/logging_level\; echo level-$(cat /proc/sys/dev/scsi/logging_level)\r"
      --expect "^Attached devices:$"
      --expect "^Host: scsi0 Channel: 00 Id: 01 Lun: 00$"
      --expect "^  Vendor: NOLVO    Model: RAMLUN           Rev: 0001$"
      --expect "^  Type:   Direct-Access                    ANSI  SCSI revision: 05$"
      --expect "^luns-1$" --expect "^short-1 luns-1$" --expect "^big-1 luns-1$" --expect "No such device or address" --expect "^nohost-1$"
      --expect "^'NOLVO   ' 'RAMLUN          ' 0x10000000$"
      --expect "^luns-2$" --expect "^quirks-TRY_VPD_PAGES$" --expect "^entries-183$"
      --expect "^\\[SCSI Parallel Transport Class\\]:$" --expect "^'HP' 'Ultrium 3-SCSI' 0x1$"
      --expect "^'IBM' 'ULTRIUM-TD3' 0x1$"
      --expect "^ramlun host 0: 2 targets, 1 luns, last write 0$" --expect "^ramlun host 0: 2 targets, 1 luns, last write 6$"
      --expect "Value too large for defined data type" --expect "^1$" --expect "Invalid argument"
      --expect "^0$" --expect "^level-3$"
      --reject "Kernel panic" --reject "BUG:" --reject "Oops")
endif()

if(EXISTS ${NOLVO_BUSYBOX})
  # The listing's SCSI revision: a level 2 (CCS) device shows 01 and the
  # mark, a level 5 device 04 without it; with no SCSI node the listing is
  # empty, without its header.
  foreach(level 1:01\ CCS 4:04)
    string(REPLACE ":" ";" pair "${level}")
    list(GET pair 0 ansi)
    list(GET pair 1 shown)
    nolvo_boot_test(scsi_proc_ansi${ansi} --timeout 60 --initrd ${PROJECT_BINARY_DIR}/initramfs-shell.cpio.gz
        --cmdline "console=ttyS0 scsi_ramlun.targets=1 scsi_ramlun.ansi=${ansi}" --memory 256M
        --console-prompt "^/ # " --console-send "dmesg -n 1\r" --console-send "grep ANSI /proc/scsi/scsi\r"
        --expect "^  Type:   Direct-Access                    ANSI  SCSI revision: ${shown}$"
        --reject "Kernel panic")
  endforeach()
  nolvo_boot_test(scsi_proc_empty --timeout 60 --initrd ${PROJECT_BINARY_DIR}/initramfs-shell.cpio.gz
      --cmdline "console=ttyS0" --memory 256M --console-prompt "^/ # "
      --console-send "echo listing-$(wc -c < /proc/scsi/scsi) entries-$(grep -c . /proc/scsi/device_info)\r"
      --expect "^listing-0 entries-182$" --reject "Kernel panic")
endif()

# The iSCSI netlink protocol from user space against the test-only
# transport "iscsi_test" on a RAM LUN host (user/tests/iscsi_netlink.cpp).
nolvo_user_test(iscsi_netlink test "iscsi_test.host=1")

if(EXISTS ${NOLVO_BUSYBOX})
  # Device-information entries from scsi_mod.dev_flags at start-up (each at
  # the head of the list) apply to the RAM LUN devices found at boot.
  nolvo_boot_test(scsi_dev_flags --timeout 60 --initrd ${PROJECT_BINARY_DIR}/initramfs-shell.cpio.gz
      --cmdline "console=ttyS0 scsi_ramlun.targets=1 scsi_mod.dev_flags=NOLVO:RAMLUN:0x40,ACME:THING:0x1"
      --memory 256M --console-prompt "^/ # "
      --console-send "dmesg -n 1\r" --console-send "head -2 /proc/scsi/device_info\r"
      --console-send "echo quirks-$(cat /sys/bus/scsi/devices/0:0:0:0/blacklist)\r"
      --expect "^'ACME    ' 'THING           ' 0x1\n'NOLVO   ' 'RAMLUN          ' 0x40$"
      --expect "^quirks-SPARSELUN$" --reject "Kernel panic")
endif()
