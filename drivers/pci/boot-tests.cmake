include_guard(GLOBAL)

# Debian's pciutils with /sys unmounted: lspci -n lists from /proc/bus/pci
# what it lists from sysfs, setpci writes through a function file, and a
# second user reads 64 bytes of it.
nolvo_boot_suite(pci_proc BUSYBOX SCRIPT user/scripts/pci-proc.sh PEERS lspci
    FILES usr/bin/setpci=${NOLVO_NET_PEERS}/usr/bin/setpci DEVICES null
    TIMEOUT 90 CMDLINE "rdinit=/bin/sh console=ttyS0 quiet -- /t/pci-proc.sh"
    EXPECT "^lspci-proc-status 0$"
           "^proc-lists-as-sysfs$"
           "^00:03\\.0 0200: 8086:100e( \\(rev [0-9a-f]+\\))?$"
           "^setpci-status 0$"
           "^line-via-proc 5a$"
           "^line-restored yes$"
           "^root-bytes 256$"
           "^user-bytes 64$"
           "^user-config-lines 4$"
           "^pci-proc-done$"
    REJECT "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)")
