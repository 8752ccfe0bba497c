# PCI boot tests on QEMU's q35 machine.

# e1000e and edu added through the monitor behind two empty root ports:
# the bus "rescan" file places every BAR inside its port's windows
# (user/scripts/pci-rescan.sh, with Debian's lspci).
nolvo_boot_suite(pci_rescan BUSYBOX SCRIPT user/scripts/pci-rescan.sh PEERS lspci DEVICES null
    TIMEOUT 90 QEMU_ARGS
        "-machine q35 -nic none -device pcie-root-port,id=rp3,bus=pcie.0,chassis=3,addr=3.0 -device pcie-root-port,id=rp4,bus=pcie.0,chassis=4,addr=4.0"
    CMDLINE "rdinit=/bin/sh console=ttyS0 quiet -- /t/pci-rescan.sh"
    EXPECT "^hot-added 2$"
           "^bars-inside 0x8086:0x10d3 placed [1-9][0-9]* outside 0$"
           "^lspci-unassigned 0x8086:0x10d3 0$"
           "^bars-inside 0x1234:0x11e8 placed 1 outside 0$"
           "^lspci-unassigned 0x1234:0x11e8 0$"
           "^pci-rescan-done$"
    REJECT "^outside " "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)"
    ARGS --sendkey-ready "^pci-rescan-ready$" --monitor-command "device_add e1000e,bus=rp3,id=hp3"
         --monitor-command "device_add edu,bus=rp4,id=hp4")

# "pci=realloc" below a root port, a switch's upstream and downstream ports:
# three bridges deep, so up to four tries.
nolvo_boot_test(pci_realloc_switch --timeout 40 --cmdline "console=ttyS0 pci=realloc"
    --qemu-args "-machine q35 -nic none -device pcie-root-port,id=rp1,bus=pcie.0,chassis=1,addr=1c.0 -device x3130-upstream,id=up,bus=rp1 -device xio3130-downstream,id=dn,bus=up,chassis=2,slot=0 -device edu,bus=dn"
    --expect "${NOLVO_LINE}pci_bus 0000:00: max bus depth: 3 pci_try_num: 4$"
    --expect "${NOLVO_LINE}pci_bus 0000:03: resource 1 \\[mem 0x[0-9a-f]+-0x[0-9a-f]+\\]$"
    --reject "Some PCI device resources are unassigned")
