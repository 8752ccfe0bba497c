# Boot tests of drivers/ata/ (included by tools/CMakeLists.txt; the functions are
# in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

if(EXISTS ${NOLVO_BUSYBOX})
  if(NOLVO_SFDISK AND NOLVO_SGDISK)
    # The ATA disk of the boot test port (8 MiB), through the SCSI translation.
    nolvo_boot_test(busybox_ata_disk --timeout 60 --memory 256M --initrd ${PROJECT_BINARY_DIR}/user/parts.cpio.gz
        --cmdline "rdinit=/bin/sh console=ttyS0 ata_fake.disk_blocks=16384 -- /t/ata-disk.sh"
        --expect "ata1: SATA max UDMA/133"
        --expect "Direct-Access +ATA +NOLVO TEST DISK +1.0 +PQ: 0 ANSI: 5$"
        --expect "\\[sda\\] Attached SCSI disk$"
        --expect "^ata-vendor=ATA +model=NOLVO TEST DISK *$" --expect "^ata-size=16384$" --expect "^dd-status=0$"
        --expect " sda: sda1 sda2 sda3 < sda5 sda6 sda7 >$" --expect "^reread=0$"
        --expect "^nodes=sda sda1 sda2 sda3 sda5 sda6 sda7 $"
        --expect "^ata-partition-marker$" --expect "^cache=write back$"
        --expect "^lbp=writesame_16$" --expect "^discard=0$" --expect "^zzzzzzzzzzzzzzzzzzzz$"
        --expect "^ata-disk-done$" --reject "BUG:" --reject "Oops"
        --expect "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$")
    # QEMU pc's PIIX IDE through the generic driver: the disk as sda with its
    # partitions and the squashfs root, a GPT slave disk, an empty CD drive;
    # the host checks the pattern written to sda5 and the ext2 made on sda6.
    # Without the hook the firmware's bus-master bits keep the disks in PIO;
    # with it they run DMA and must give the same bytes.
    # A read error injected once by QEMU's blkdebug driver is reported by
    # the error handler, the disk revalidated and the read retried; the
    # first probes run quietly (no "EH complete" on the second port).
    # Then the legacy disk ioctls, head unloading and a user scan.
    # The two ports are probed at once, so the slave disk's scan may come
    # before or after the first disk's lines, and either disk may stand
    # first in /proc/partitions: the slave's lines are looked for with a
    # look-ahead, which leaves the place the next pattern is sought from.
    foreach(mode pio dma read_error)
      set(ide_blkdebug "")
      set(ide_report --reject "exception Emask")
      if(mode STREQUAL dma)
        set(ide_hook "ata_test.bmdma_drive_dma=1")
        set(ide_mode "UDMA/100")
      else()
        set(ide_hook "")
        set(ide_mode "PIO")
      endif()
      if(mode STREQUAL read_error)
        set(ide_blkdebug "IDE_BLKDEBUG=${PROJECT_BINARY_DIR}/user/ide-images/blkdebug.conf")
        set(ide_report --expect "ata1.00: exception Emask 0x0 SAct 0x0 SErr 0x0 action 0x0$"
            --expect "ata1.00: cmd c4/"
            --expect "res 41/04:[0-9a-f]+:80:38:01/00:00:00:00:00/e0 Emask 0x1 \\(device error\\)$"
            --expect "ata1: EH complete$")
      endif()
      add_test(NAME boot.ide_disk_${mode}
          COMMAND env ${ide_blkdebug} sh ${NOLVO_TOOLS}/ide-disk-test.sh ${PROJECT_BINARY_DIR}/user/ide-images
                  ${PROJECT_BINARY_DIR}/ide-run-${mode} --
                  ${NOLVO_RUNNER} --kernel ${NOLVO_BOOT} --name boot.ide_disk_${mode}
                  --results ${NOLVO_RESULTS}/boot.ide_disk_${mode}.count --timeout 90
                  --cmdline "console=ttyS0 ata_generic.all_generic_ide=1 ${ide_hook} root=/dev/sda1 rootfstype=squashfs rootwait init=/t/ide.sh"
                  --expect "(?=[\\s\\S]* sdb: sdb1 sdb2$)"
                  --expect "ata1: PATA max UDMA/100 cmd 0x1f0 ctl 0x3f6 bmdma 0xc040 irq 14$"
                  --expect "ata1.00: ATA-7: QEMU HARDDISK, [^,]+, max UDMA/100$"
                  --expect "ata1.00: 131072 sectors, multi 16: LBA48 $"
                  --expect "ata1.00: configured for ${ide_mode}$"
                  --expect "Direct-Access +ATA +QEMU HARDDISK"
                  --expect " sda: sda1 sda2 < sda5 sda6 sda7 >$" --expect "\\[sda\\] Attached SCSI disk$"
                  --expect "^root=/dev/root / squashfs$"
                  --expect "^\\[1:0:0:0\\]\\s+\\(5\\)\\s+QEMU\\s+QEMU DVD-ROM"
                  --expect "^\\[0:0:0:0\\]\\s+disk\\s+ATA\\s+QEMU HARDDISK"
                  --expect "^\\[1:0:1:0\\]\\s+disk\\s+ATA\\s+QEMU HARDDISK"
                  --expect "(?=[\\s\\S]*^ +8 +18 +2048 sdb2$)" --expect "^ +8 +5 +8192 sda5$"
                  --expect "^nodes=sda sda1 sda2 sda5 sda6 sda7 sdb sdb1 sdb2 $"
                  --expect "^/dev/sda5 .* 36864 +53247 +16384 "
                  --expect "^write=0$" --expect "^readback=([0-9a-f]+) \\1$" --expect "^mke2fs=0$"
                  ${ide_report} --expect "^sda7-read=0$"
                  --expect "^identity=0 model=QEMU HARDDISK serial=QM00001 fw=" --expect "^identity-word49=300$"
                  --expect "^get32=0 0$" --expect "^set32=0 -22$" --expect "^drivecmd-identify=0 same=1$"
                  --expect "^drivecmd-power=0 status=50 count=ff$" --expect "^drivetask=0 status=50 count=ff$"
                  --expect "^drivecmd-null=-22$" --expect "^identity-fault=-14$"
                  --expect "^geo=0 255/63/8 start=0$" --expect "^geo=0 255/63/8 start=36864$"
                  --expect "^unload_heads-read=1$" --expect "^unload_heads=0$"
                  --expect "ata1.00: head unload failed!$" --expect "^unload_heads-park=0 0$"
                  --expect "^unload_heads-marked=1$" --expect "^unload_heads-bad=1$"
                  --expect "ata1: EH complete$" --expect "^scan=0 2$"
                  --expect "^ide-disk-done$" --reject "ata2: EH complete" --reject "BUG:" --reject "Oops" --reject "WARNING:"
                  --expect "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$")
      set_tests_properties(boot.ide_disk_${mode} PROPERTIES TIMEOUT 150 LABELS boot)
    endforeach()
  endif()
endif()

# /proc/scsi and the ATA transport objects from user space on QEMU pc's IDE:
# a disk on ide.0 and a CD drive on ide.1 (no backing file needed); the
# "nodiscard" form gives the disk no TRIM (IDENTIFY word 169 is 0).
set(ata_sysfs_drives "-drive driver=null-co,size=64M,if=none,id=d0 -device ide-cd,bus=ide.1,unit=0")
nolvo_user_test(ata_sysfs ide "ata_generic.all_generic_ide=1"
    "${ata_sysfs_drives} -device ide-hd,drive=d0,bus=ide.0,unit=0")
nolvo_user_test(ata_sysfs nodiscard "ata_generic.all_generic_ide=1 ata_sysfs.discard=0"
    "${ata_sysfs_drives} -device ide-hd,drive=d0,bus=ide.0,unit=0,discard_granularity=0")
