# Boot tests of drivers/firmware/ (included by tools/CMakeLists.txt; the functions are
# in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

# The SMBIOS fields QEMU is given read back from /sys/class/dmi/id, the
# boot log's identification line, and Debian's i386 dmidecode decoding the
# raw table from /sys/firmware/dmi/tables, with SMBIOS 2 and 3 entry points;
# the structures' entry directories and the firmware memory map beside them.
if(EXISTS ${NOLVO_BUSYBOX} AND EXISTS ${NOLVO_DMIDECODE}/usr/sbin/dmidecode)
  nolvo_boot_suite(dmidecode NO_TEST
      FILES bin/busybox=${NOLVO_BUSYBOX} usr/sbin/dmidecode=${NOLVO_DMIDECODE}/usr/sbin/dmidecode
          lib/ld-linux.so.2=${NOLVO_DMIDECODE}/lib/i386-linux-gnu/ld-linux.so.2
          lib/i386-linux-gnu/libc.so.6=${NOLVO_DMIDECODE}/lib/i386-linux-gnu/libc.so.6)
  set(dmi_smbios "-smbios type=1,manufacturer=Acme,product=Rocket,serial=S1,uuid=0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9")
  set(dmi_show "B=/bin/busybox\; $B mkdir -p /sys\; $B mount -t sysfs sysfs /sys\; echo vendor=$($B cat /sys/class/dmi/id/sys_vendor)\; $B cat /sys/class/dmi/id/modalias\; $B grep . /sys/firmware/memmap/0/* /sys/firmware/dmi/entries/1-0/type\; /usr/sbin/dmidecode -t 1")
  set(dmi_ep_32 "2\\.8")
  set(dmi_ep_64 "3\\.0\\.0")
  foreach(ep 32 64)
    nolvo_boot_test(dmi_smbios_${ep} --timeout 40 --initrd ${PROJECT_BINARY_DIR}/user/dmidecode.cpio.gz
        --qemu-args "${dmi_smbios} -machine smbios-entry-point-type=${ep}"
        --cmdline "rdinit=/bin/busybox console=ttyS0 -- sh -c \"${dmi_show}\""
        --expect "${NOLVO_LINE}SMBIOS ${dmi_ep_${ep}} present\\.$"
        --expect "${NOLVO_LINE}DMI: Acme Rocket, BIOS \\S+ [0-9]{2}/[0-9]{2}/[0-9]{4}$"
        --expect "^vendor=Acme$" --expect "^dmi:bvn[^:]+:bvr[^:]+:bd[^:]+:br[^:]+:svnAcme:pnRocket:"
        --expect "^/sys/firmware/memmap/0/end:0x9fbff$" --expect "^/sys/firmware/memmap/0/type:System RAM$"
        --expect "^/sys/firmware/dmi/entries/1-0/type:1$"
        --expect "^Getting SMBIOS data from sysfs\\.$"
        --expect "^System Information$" --expect "^\\s+Manufacturer: Acme$" --expect "^\\s+Product Name: Rocket$"
        --expect "^\\s+Serial Number: S1$" --expect "^\\s+UUID: 0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9$")
  endforeach()
endif()
