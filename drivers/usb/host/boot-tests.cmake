# Boot tests of drivers/usb/host/ (included by tools/CMakeLists.txt; the
# functions are in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

# USB host controllers: a keyboard plugged in through QEMU's monitor once
# the suite is ready is enumerated at the controller's speed.
nolvo_boot_test(usb_ehci_hotplug --timeout 60 --suite usb_hotplug --qemu-args "-device usb-ehci,id=e"
    --sendkey-ready "usb_hotplug: ready" --monitor-command "device_add usb-kbd,bus=e.0,port=1,id=k"
    --expect "new high-speed USB device number 2 using ehci_hcd")
nolvo_boot_test(usb_ohci_hotplug --timeout 60 --suite usb_hotplug --qemu-args "-machine q35 -device pci-ohci,id=o"
    --sendkey-ready "usb_hotplug: ready" --monitor-command "device_add usb-kbd,bus=o.0,port=1,id=k"
    --expect "new full-speed USB device number 2 using ohci_hcd")
# Hot unplug (user/scripts/usb-hotplug.sh): the keyboard on port 2 taken
# away through QEMU's monitor leaves sysfs and the "usbhid" directory with
# its unbind and remove uevents, and a second keyboard added on port 1 is
# enumerated and bound.
foreach(hc ehci ohci)
  if(hc STREQUAL "ehci")
    set(hc_args "-device usb-ehci,id=h")
    set(hc_speed 480)
    set(hc_archive BUSYBOX SCRIPT user/scripts/usb-hotplug.sh DEVICES null)
  else()
    set(hc_args "-machine q35 -device pci-ohci,id=h")
    set(hc_speed 12)
    set(hc_archive ARCHIVE user/usb-ehci-unplug.cpio.gz)
  endif()
  nolvo_boot_suite(usb_${hc}_unplug ${hc_archive} TIMEOUT 60
      CMDLINE "rdinit=/bin/sh console=ttyS0 -- /t/usb-hotplug.sh"
      QEMU_ARGS "${hc_args} -device usb-kbd,id=k0,bus=h.0,port=2"
      EXPECT "^bound 1-2:1\\.0 usbhid$" "^listed 1-2:1\\.0$" "usb 1-2: USB disconnect, device number 2$" "^gone 1-2$"
             "^unlisted 1-2:1\\.0$" "^added 1-1 0627:0001 usbhid ${hc_speed}$" "^uevent unbind 1-2:1\\.0$" "^uevent remove 1-2:1\\.0$"
             "^uevent unbind 1-2$" "^uevent remove 1-2$" "^uevent add 1-1$" "^uevent add 1-1:1\\.0$"
             "^uevent bind 1-1:1\\.0$" "^uevent bind 1-1$" "^usb-hotplug-done$"
      REJECT "BUG: |Oops: "
      ARGS --monitor-ready "^unplug-ready" --monitor-command "device_del k0"
           --monitor-command "device_add usb-kbd,bus=h.0,port=1,id=k1")
  if(usb_${hc}_unplug_SKIPPED)
    break()
  endif()
endforeach()
# The ACPI glue of the USB core on QEMU's EHCI (user/scripts/usb-acpi-ports.sh)
# with the SSDT of tools/make-usb-ssdt.py: the root hub's companion is the
# controller node's child 0, each root port's the child at its number with
# its location and connect type ("hotplug", "hardwired", "not used", and
# "unknown" without _UPC or with a malformed one), and a device shares its
# port's companion.
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/usb-test-ssdt.aml
    COMMAND python3 ${NOLVO_TOOLS}/make-usb-ssdt.py ${PROJECT_BINARY_DIR}/usb-test-ssdt.aml
    DEPENDS ${NOLVO_TOOLS}/make-usb-ssdt.py ${NOLVO_TOOLS}/make-ssdt.py VERBATIM)
nolvo_boot_suite(usb_acpi_ports BUSYBOX SCRIPT user/scripts/usb-acpi-ports.sh DEVICES null TIMEOUT 60
    DEPENDS ${PROJECT_BINARY_DIR}/usb-test-ssdt.aml
    CMDLINE "rdinit=/bin/sh console=ttyS0 -- /t/usb-acpi-ports.sh"
    QEMU_ARGS "-acpitable file=${PROJECT_BINARY_DIR}/usb-test-ssdt.aml -device usb-ehci,id=e,addr=4 -device usb-kbd,bus=e.0,port=1"
    EXPECT "^controller \\\\_SB_\\.PCI0\\.S20_$" "^root-hub \\\\_SB_\\.PCI0\\.S20_\\.RHUB$"
           "^port1 hotplug 0x80000101 \\\\_SB_\\.PCI0\\.S20_\\.RHUB\\.PRT1$"
           "^port2 hardwired 0x80000102 .*\\.PRT2$" "^port3 not used 0x80000203 .*\\.PRT3$"
           "^port4 unknown 0x80000204 .*\\.PRT4$" "^port5 unknown 0x80000305 .*\\.PRT5$"
           "^port6 unknown 0x00000000 none$" "^device 1-1 .*\\.RHUB\\.PRT1$" "^usb-acpi-ports-done$"
    REJECT "BUG: |Oops: ")
# Port peers by location on QEMU's xHCI (user/scripts/usb-port-peers.sh,
# the SSDT of make-usb-ssdt.py --xhci): equal locations pair USB 2 and
# SuperSpeed ports of other numbers, a location already paired leaves the
# port alone (as it does the USB 2 port without one whose partner has
# one), and the two failed pairings give one warning.
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/usb-xhci-ssdt.aml
    COMMAND python3 ${NOLVO_TOOLS}/make-usb-ssdt.py --xhci ${PROJECT_BINARY_DIR}/usb-xhci-ssdt.aml
    DEPENDS ${NOLVO_TOOLS}/make-usb-ssdt.py ${NOLVO_TOOLS}/make-ssdt.py VERBATIM)
nolvo_boot_suite(usb_port_peers BUSYBOX SCRIPT user/scripts/usb-port-peers.sh DEVICES null TIMEOUT 60
    DEPENDS ${PROJECT_BINARY_DIR}/usb-xhci-ssdt.aml
    CMDLINE "rdinit=/bin/sh console=ttyS0 -- /t/usb-port-peers.sh"
    QEMU_ARGS "-acpitable file=${PROJECT_BINARY_DIR}/usb-xhci-ssdt.aml -device qemu-xhci,addr=4"
    EXPECT "^usb1-port1 0x80000101 peer usb2-port2$" "^usb1-port2 0x80000102 peer usb2-port1$"
           "^usb1-port3 0x00000000 peer none$" "^usb1-port4 0x80000104 peer none$"
           "^usb2-port1 0x80000102 peer usb1-port2$" "^usb2-port2 0x80000101 peer usb1-port1$"
           "^usb2-port3 0x80000102 peer none$" "^usb2-port4 0x80000101 peer none$"
           "^unreliable warnings 1$" "^usb-port-peers-done$"
    REJECT "BUG: |Oops: ")
# From user space: the devices in sysfs at their speeds (480 Mb/s behind
# EHCI, 12 Mb/s behind OHCI) with QEMU's ids.
nolvo_boot_suite(usb_speed_ehci BUSYBOX SCRIPT user/scripts/usb-speed.sh TIMEOUT 60
    QEMU_ARGS "-device usb-ehci,id=e -device usb-kbd,bus=e.0,port=1 -device usb-tablet,bus=e.0,port=2"
    CMDLINE "rdinit=/bin/sh console=ttyS0 -- /t/usb-speed.sh"
    EXPECT "^usb-device 1-1 480 0627:0001$" "^usb-device 1-2 480 0627:0001$" "^usb-root 480$" "^usb-speed-done$"
    REJECT "Oops" "BUG:" "cut here")
nolvo_boot_suite(usb_speed_ohci ARCHIVE user/usb-speed-ehci.cpio.gz TIMEOUT 60
    QEMU_ARGS "-device pci-ohci,id=o -device usb-kbd,bus=o.0,port=1 -device usb-tablet,bus=o.0,port=2"
    CMDLINE "rdinit=/bin/sh console=ttyS0 -- /t/usb-speed.sh"
    EXPECT "^usb-device 1-1 12 0627:0001$" "^usb-device 1-2 12 0627:0001$" "^usb-root 12$" "^usb-speed-done$"
    REJECT "Oops" "BUG:" "cut here")

# QEMU's xHCI controllers: the USB 2 and USB 3 root hubs registered as two
# buses (480 and 5000 Mb/s, four ports each), and the interrupt chosen:
# two MSI-X vectors named "xhci_hcd" on qemu-xhci; on the NEC controller
# without MSI-X one MSI vector, and without MSI the shared line named
# "xhci-hcd:usb1", each taking the completion of the NEC firmware command
# queued at start.  The keyboard is enumerated behind the USB 2 root hub
# (addressed, its descriptors read through control transfers, configured).
nolvo_boot_suite(xhci_qemu BUSYBOX SCRIPT user/scripts/xhci-qemu.sh DEVICES null
    TIMEOUT 60 CMDLINE "rdinit=/bin/sh console=ttyS0 -- /t/xhci-qemu.sh 1-1"
    QEMU_ARGS "-device qemu-xhci -device usb-kbd"
    EXPECT "xhci_hcd 0000:00:04\\.0: new USB bus registered, assigned bus number 1$"
           "xhci_hcd 0000:00:04\\.0: hcc params 0x[0-9a-f]+ hci version 0x100 quirks 0x0000000000000010$"
           "xhci_hcd 0000:00:04\\.0: new USB bus registered, assigned bus number 2$"
           "xhci_hcd 0000:00:04\\.0: Host supports USB 3\\.0 SuperSpeed$"
           "^bus usb1 speed 480 maxchild 4$" "^bus usb2 speed 5000 maxchild 4$"
           "^device 1-1 0627:0001 speed 480 product QEMU USB Keyboard$"
           "^irq PCI-MSI [0-9]+-edge +xhci_hcd$"
           "^irq PCI-MSI [0-9]+-edge +xhci_hcd$" "^xhci-qemu-done$")
if(NOT xhci_qemu_SKIPPED)
  nolvo_boot_suite(xhci_qemu_msi ARCHIVE user/xhci-qemu.cpio.gz
      TIMEOUT 60 CMDLINE "rdinit=/bin/sh console=ttyS0 -- /t/xhci-qemu.sh"
      QEMU_ARGS "-machine q35 -device nec-usb-xhci,msix=off"
      EXPECT "hci version 0x100 quirks 0x0000000000000014$"
             "^bus usb1 speed 480 maxchild 4$" "^bus usb2 speed 5000 maxchild 4$"
             "^irq PCI-MSI [0-9]+-edge +xhci_hcd$" "^xhci-interrupts-taken$" "^xhci-qemu-done$")
  nolvo_boot_suite(xhci_qemu_line ARCHIVE user/xhci-qemu.cpio.gz
      TIMEOUT 60 CMDLINE "rdinit=/bin/sh console=ttyS0 xhci_hcd.quirks=0x40 -- /t/xhci-qemu.sh"
      QEMU_ARGS "-device nec-usb-xhci,msi=off,msix=off"
      EXPECT "hci version 0x100 quirks 0x0000000000000054$"
             "^bus usb1 speed 480 maxchild 4$" "^bus usb2 speed 5000 maxchild 4$"
             "^irq IO-APIC +[0-9]+-fasteoi +xhci-hcd:usb1$" "^xhci-interrupts-taken$" "^xhci-qemu-done$"
      REJECT "PCI-MSI")
endif()

# Devices through the transfer path: a SuperSpeed storage device on the
# USB 3 root hub beside a tablet on the USB 2 one, and a full-speed hub
# with a mouse behind it (the hub's slot context, the mouse routed
# through it).
if(NOT xhci_qemu_SKIPPED)
  nolvo_boot_suite(xhci_qemu_superspeed ARCHIVE user/xhci-qemu.cpio.gz
      TIMEOUT 60 CMDLINE "rdinit=/bin/sh console=ttyS0 -- /t/xhci-qemu.sh 2-1"
      QEMU_ARGS "-device qemu-xhci,id=x -drive if=none,id=stick,file=null-co://,format=raw -device usb-storage,bus=x.0,drive=stick -device usb-tablet,bus=x.0"
      EXPECT "usb 2-1: new SuperSpeed Gen 1 USB device number 2 using xhci-hcd$"
             "^device 1-[0-9] 0627:0001 speed 480 product QEMU USB Tablet$"
             "^device 2-1 46f4:0001 speed 5000 product QEMU USB HARDDRIVE$" "^xhci-qemu-done$")
  nolvo_boot_suite(xhci_qemu_hub ARCHIVE user/xhci-qemu.cpio.gz
      TIMEOUT 60 CMDLINE "rdinit=/bin/sh console=ttyS0 -- /t/xhci-qemu.sh 1-1.1"
      QEMU_ARGS "-device qemu-xhci,id=x -device usb-hub,bus=x.0,port=1 -device usb-mouse,bus=x.0,port=1.1"
      EXPECT "hub 1-1:1\\.0: 8 ports detected$"
             "usb 1-1\\.1: new full-speed USB device number 3 using xhci-hcd$"
             "^device 1-1 0409:55aa speed 12 product QEMU USB Hub$"
             "^device 1-1\\.1 0627:0001 speed 12 product QEMU USB Mouse$" "^xhci-qemu-done$")
endif()

# The debugfs tree: register sets (the protocol capabilities numbered),
# the command ring's 256 TRBs with its link, the ports' states (QEMU puts
# the USB 2 ports after the four USB 3 ones), and the output slot contexts
# of a keyboard, a full-speed hub and a mouse routed through it, with
# their endpoint rings.
nolvo_boot_suite(xhci_debugfs BUSYBOX SCRIPT user/scripts/xhci-debugfs.sh DEVICES null
    TIMEOUT 60 CMDLINE "rdinit=/bin/sh console=ttyS0 -- /t/xhci-debugfs.sh"
    QEMU_ARGS "-device qemu-xhci,id=x -device usb-kbd,bus=x.0,port=1 -device usb-hub,bus=x.0,port=2 -device usb-mouse,bus=x.0,port=2.1"
    EXPECT "^entry command-ring$" "^entry devices$" "^entry event-ring$" "^entry ports$"
           "^entry reg-cap$" "^entry reg-ext-protocol:00$" "^entry reg-ext-protocol:01$"
           "^entry reg-op$" "^entry reg-runtime$"
           "^CAPLENGTH = 0x01000040$" "^USBCMD = 0x00000005$"
           "^command-trbs 256 links 1$"
           "^first-command Enable Slot Command: flags C$"
           "^port01 Powered Not-connected Disabled Link:RxDetect PortSpeed:0 Change: Wake: $"
           "^port05 Powered Connected Enabled Link:U0 PortSpeed:3 Change: Wake: $"
           "^port06 Powered Connected Enabled Link:U0 PortSpeed:1 Change: Wake: $"
           "^slot 01 1-1 RS 00000 high-speed Ctx Entries 3 MEL 0 us Port# 5/0 \\[TT Slot 0 Port# 0 TTT 0 Intr 0\\] Addr 1 State configured$"
           "^slot 01 ring ep00$" "^slot 01 ring ep02$"
           "^slot 02 1-2 RS 00000 full-speed Ctx Entries 3 MEL 0 us Port# 6/0 "
           "^slot 03 1-2\\.1 RS 00001 full-speed Ctx Entries 3 MEL 0 us Port# 6/0 .* Addr 3 State configured$"
           "^slot 03 ring ep02$"
           "^xhci-debugfs-done$")

# Hot plug: a keyboard added through QEMU's monitor once the system runs,
# and the one on port 2 taken away; then a stick plugged into port 3 (the
# USB 3 root hub's) and taken away again 65 times, past the controller's
# 64 slots: each time it is enumerated at 5000 Mb/s, and once it is gone
# it has left sysfs and a reader holding its device file gets -19.  The
# guest paces the monitor commands, one per "plug-ready" line.  Each plug
# is a stick of its own (its own device id and block node): QEMU lets go of
# a removed stick's block node some time after the guest has seen the
# stick go, so a stick plugged again on the same node could be refused
# ("Permission conflict on node").
set(xhci_stick_steps)
set(xhci_stick_nodes)
foreach(i RANGE 1 65)
  list(APPEND xhci_stick_steps --monitor-command "device_add usb-storage,bus=x.0,port=3,drive=stick${i},id=s${i}"
       --monitor-command "device_del s${i}")
  string(APPEND xhci_stick_nodes " -blockdev driver=null-co,node-name=stick${i}")
endforeach()
nolvo_boot_suite(xhci_hotplug BUSYBOX SCRIPT user/scripts/xhci-hotplug.sh DEVICES null
    TIMEOUT 300 CMDLINE "rdinit=/bin/sh console=ttyS0 -- /t/xhci-hotplug.sh 65"
    QEMU_ARGS "-device qemu-xhci,id=x -device usb-kbd,id=k0,bus=x.0,port=2${xhci_stick_nodes}"
    EXPECT "^port-empty$" "^plug-ready$" "usb 1-1: new high-speed USB device number 3 using xhci-hcd$"
           "^plugged 0627:0001 QEMU USB Keyboard$" "^unplugged 1-2$"
           "usb 2-3: new SuperSpeed Gen 1 USB device number 2 using xhci-hcd$" "usb 2-3: USB disconnect, device number 2$"
           "usb 2-3: new SuperSpeed Gen 1 USB device number 66 using xhci-hcd$" "usb 2-3: USB disconnect, device number 66$"
           "^stick cycles 65 seen 65 gone 65 enodev 65$" "^xhci-hotplug-done$"
    REJECT "BUG: |Oops: " "stick (missing|stays|unreadable)"
    ARGS --monitor-ready "^plug-ready" --monitor-step --monitor-command "device_add usb-kbd,bus=x.0,port=1"
         --monitor-command "device_del k0" ${xhci_stick_steps})
