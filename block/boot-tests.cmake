# Boot tests of block/ (included by tools/CMakeLists.txt; the functions are
# in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

if(EXISTS ${NOLVO_BUSYBOX})
  if(NOLVO_SFDISK AND NOLVO_SGDISK)
    nolvo_boot_test(busybox_partitions --timeout 60 --initrd ${PROJECT_BINARY_DIR}/user/parts.cpio.gz
        --cmdline "rdinit=/bin/sh console=ttyS0 test_disk.boot_sectors=16384 -- /t/partitions.sh"
        --expect " tdisk0: p1 p2 p3 < p5 p6 p7 >$"
        --expect "^mbr-reread=0$"
        --expect "^parts=tdisk0p1 tdisk0p2 tdisk0p3 tdisk0p5 tdisk0p6 tdisk0p7 $"
        --expect "^p5=7168 1024 5$" --expect "^p3-size=2 p7-start=11264$"
        --expect "^PARTN=6$" --expect "^p5-bytes=524288$" --expect "^p1-ro=1 p2-ro=0$"
        --expect "^ +25[0-9] +7 +512 tdisk0p7$"
        --expect " tdisk0: p1 p2$" --expect "^gpt-reread=0$"
        --expect "^parts=tdisk0p1 tdisk0p2 $" --expect "^gpt-p2=4096 4096$"
        --expect "tdisk0p1/uevent:PARTNAME=boot$" --expect "tdisk0p2/uevent:PARTNAME=rootfs$"
        --expect "^partitions-done$"
        --expect "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$")
  endif()

  # The test disk through busybox: sysfs, /proc, the node from mdev, the
  # size ioctls, dd patterns buffered and direct, sync reaching the disk, and
  # a toy block filesystem mounted twice sharing its instance.
  nolvo_boot_test(busybox_blockdev --timeout 60 --initrd ${PROJECT_BINARY_DIR}/user/busybox.cpio.gz
      --cmdline "rdinit=/bin/sh console=ttyS0 test_disk.boot_sectors=8192 -- /t/blockdev.sh"
      --expect "^block=tdisk0$" --expect "^size=8192 range=16 ro=0$" --expect "^devlink=1$"
      --expect "^ +25[0-4] +0 +4096 tdisk0$"
      --expect "^brw-rw---- +1 0 +0 +25[0-4], +0 .* /dev/tdisk0$"
      --expect "^getsize64=4194304 getss=512 getbsz=4096$"
      --expect "^buffered-direct-same$" --expect "^direct-buffered-same$"
      --expect "^cached-writes=0$" --expect "^synced-writes=32$"
      --expect "^Buffers: +[1-9][0-9]* kB$"
      --expect "^flushbufs-status=0$"
      --expect "^diskstats=tdisk0 reads=[1-9][0-9]*$"
      --expect "^25[0-4] tdisk0$" --expect "^259 blkext$"
      --expect "^roots=1 1 mounts=2$" --expect "^new-instance-root=2$"
      --expect "^blockdev-done$"
      --expect "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$")
endif()

# Scans of 56 logical partitions on a loop device, rescans and detaching
# free every partition record (the image by tools/make-logical-parts-image.sh).
if(NOLVO_SFDISK)
  set(lparts_image ${PROJECT_BINARY_DIR}/user/part-images/logical.img)
  add_custom_command(OUTPUT ${lparts_image}
      COMMAND mkdir -p ${PROJECT_BINARY_DIR}/user/part-images
      COMMAND env PATH=/usr/sbin:/sbin:$ENV{PATH} sh ${NOLVO_TOOLS}/make-logical-parts-image.sh ${lparts_image}
      DEPENDS ${NOLVO_TOOLS}/make-logical-parts-image.sh VERBATIM)
  nolvo_boot_suite(part_release BUSYBOX APPLETS losetup cp cut SCRIPT user/scripts/part-release.sh
      FILES ${busybox_links} t/logical.img=${lparts_image} DEVICES null
      TIMEOUT 120 MEMORY 256M CMDLINE "rdinit=/bin/sh console=ttyS0 -- /t/part-release.sh"
      EXPECT "^parts=57$"
             "^partition records freed$"
             "^part-release-done$"
             "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$"
      REJECT "BUG:"
             "WARNING:")
endif()

# The io controller on QEMU pc's IDE disk (a blank 16 MiB image):
# io.max limits hold for direct reads and writes (parallel readers held
# by a limit are each let through once and completed), a child is limited
# through its parent, io.stat agrees with /proc/diskstats, bad lines are
# refused, buffered writes on ext4 are written back per group (a wbps
# limit holds one group's fsync, not the other's; a file on ext4 or f2fs
# or a block device another group rewrites moves to that group's
# writeback), a write through a loop device waits while the filesystem of
# its backing file is frozen, and the version-1 blkio files limit the root
# group.
set(blkcg_disk ${PROJECT_BINARY_DIR}/user/blkcg-images/disk.img)
add_custom_command(OUTPUT ${blkcg_disk}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/user/blkcg-images
    COMMAND python3 -c "import sys; open(sys.argv[1], 'wb').truncate(16 << 20)" ${blkcg_disk} VERBATIM)
# A second disk with a host-made f2fs volume (64 MiB) for its write-back per group.
set(blkcg_f2fs_args)
set(blkcg_f2fs_expect)
if(NOLVO_MKFS_F2FS)
  set(blkcg_f2fs ${PROJECT_BINARY_DIR}/user/blkcg-images/f2fs.img)
  add_custom_command(OUTPUT ${blkcg_f2fs}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/user/blkcg-images
      COMMAND python3 -c "import sys; open(sys.argv[1], 'wb').truncate(64 << 20)" ${blkcg_f2fs}
      COMMAND ${NOLVO_MKFS_F2FS} -q -f ${blkcg_f2fs} VERBATIM)
  set(blkcg_f2fs_args " -drive file=${blkcg_f2fs},format=raw,if=ide,index=1")
  set(blkcg_f2fs_expect "^f2fs-mount=0$" "^f2fs-rewrite-charged-to-w2$")
endif()
add_custom_target(blkcg_images ALL DEPENDS ${blkcg_disk} ${blkcg_f2fs})
nolvo_boot_suite(blkcg BUSYBOX APPLETS losetup SCRIPT user/scripts/blkcg.sh PEERS e2fsprogs DEVICES null zero
    FILES t/loop_dio=${PROJECT_BINARY_DIR}/user/loop_dio
    DEPENDS ${blkcg_disk} ${blkcg_f2fs} user_loop_dio
    TIMEOUT 150 MEMORY 128M
    CMDLINE "rdinit=/bin/sh console=ttyS0 ata_generic.all_generic_ide=1 -- /t/blkcg.sh"
    QEMU_ARGS "-drive file=${blkcg_disk},format=raw,if=ide,index=0${blkcg_f2fs_args}"
    EXPECT "^root-io-files=io.stat $"
           "^g-io-files=io.max io.stat $"
           "^g-max=8:0 rbps=1048576 wbps=max riops=max wiops=max$"
           "^root-read-quick$" "^g-read-held$"
           "^g-stat=8:0 rbytes=[0-9]+ wbytes=0 rios=[0-9]+ wios=0 dbytes=0 dios=0$"
           "^child-read-held$"
           "^diskstats-read-bytes=[1-9][0-9]*$" "^root-stat-agrees$"
           "^bad-line=1 8:0 rbps=1$" "^bad-line=1 8:0 rbps=0$" "^bad-line=1 8:0 rbps$" "^bad-line=1 8:0 idle=5$"
           "^bad-line=1 8:0rbps=5$" "^bad-line=1 8:1 rbps=4096$" "^bad-line=1 7:1048576 rbps=4096$"
           "^bad-line=1 8:0 rbps=10M$" "^bad-line=1 8:0 wbps=4096abc$" "^bad-line=1 8:0 riops=2x$"
           "^g-max-cleared=\\[\\]$"
           "^g-write-held$" "^g-wios=20$" "^g-riops-8-held$"
           "^g-parallel-reads=riops=8 2 rios=2$" "^g-parallel-reads=riops=8 16 rios=16$"
           "^g-parallel-reads=rbps=65536 2 rios=2$" "^g-parallel-reads=rbps=65536 16 rios=16$"
           "^mke2fs=0$" "^ext4-mount=0$" "^w1-fsync-held$" "^w2-fsync-own$" "^rewrite-charged-to-w2$"
           "^losetup=0$" "^loop-dio=0$" "^loop-reads-charged$" "^frozen-loop-write-held$"
           "^thawed-loop-write-landed$" ${blkcg_f2fs_expect}
           "^bdev-rewrite-charged-to-w2$" "^w1-wbytes=(8[0-9]{6}|9[0-9]{6}|[1-9][0-9]{7})$"
           "^blkio-mount=0$"
           "^v1-files=blkio.throttle.io_service_bytes blkio.throttle.io_service_bytes_recursive blkio.throttle.io_serviced blkio.throttle.io_serviced_recursive blkio.throttle.read_bps_device blkio.throttle.read_iops_device blkio.throttle.write_bps_device blkio.throttle.write_iops_device $"
           "^v1-read-bps=8:0 2097152$" "^v1-root-read-held$" "^v1-read-bps-cleared=\\[\\]$"
           "^v1-serviced=8:0 Read [1-9][0-9]*$"
           "^blkcg-done$"
    REJECT "BUG:" "WARNING:" "Oops" "^unreadable=[^w]")

# The "queue" and "mq" directories of QEMU pc's IDE disk through busybox:
# every file reads, the write rules of the tunable ones (nomerges,
# rq_affinity, write_cache, max_sectors_kb, nr_requests beyond the
# driver's one tag, read-only files; wbt_lat_usec without a policy),
# discard_max_bytes of a loop device without a discard grain takes only 0;
# the scheduler file with no scheduler type, and mq/0 with cpu_list "0";
# the fixed disk has no media events (its poll interval reads -1, a write
# is refused).
# It has a blank image of its own: QEMU locks an image it writes, and
# boot.blkcg may run beside it.
set(blk_queue_disk ${PROJECT_BINARY_DIR}/user/blk-queue-images/disk.img)
add_custom_command(OUTPUT ${blk_queue_disk}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/user/blk-queue-images
    COMMAND python3 -c "import sys; open(sys.argv[1], 'wb').truncate(16 << 20)" ${blk_queue_disk} VERBATIM)
add_custom_target(blk_queue_images ALL DEPENDS ${blk_queue_disk})
nolvo_boot_suite(blk_queue BUSYBOX SCRIPT user/scripts/blk-queue.sh DEVICES null zero
    DEPENDS ${blk_queue_disk}
    TIMEOUT 90 MEMORY 128M
    CMDLINE "rdinit=/bin/sh console=ttyS0 ata_generic.all_generic_ide=1 -- /t/blk-queue.sh"
    QEMU_ARGS "-drive file=${blk_queue_disk},format=raw,if=ide,index=0"
    EXPECT "^queue-files=add_random chunk_sectors dax discard_granularity discard_max_bytes discard_max_hw_bytes discard_zeroes_data fua hw_sector_size io_poll io_poll_delay io_timeout iostats logical_block_size max_discard_segments max_hw_sectors_kb max_integrity_segments max_sectors_kb max_segment_size max_segments minimum_io_size nomerges nr_requests nr_zones optimal_io_size physical_block_size read_ahead_kb rotational rq_affinity scheduler stable_writes wbt_lat_usec write_cache write_same_max_bytes write_zeroes_max_bytes zone_append_max_bytes zoned $"
           "^unreadable=wbt_lat_usec$"
           "^scheduler=\\[\\[none\\] \\]$"
           "^scheduler<none=ok$" "^scheduler<mq-deadline=refused$"
           "^nomerges<3=ok$" "^nomerges=1$" "^nomerges<2=ok$" "^nomerges=2$"
           "^rq_affinity<1=refused$"
           "^write_cache<write back=ok$" "^write_cache=write back$"
           "^write_cache<write through=ok$" "^write_cache=write through$" "^write_cache<sometimes=refused$"
           "^max_sectors_kb<3=refused$" "^max_sectors_kb-is-hw=1$" "^max_sectors_kb=64$"
           "^nr_requests<2=refused$" "^nr_requests=1$"
           "^rotational<0=ok$" "^rotational=0$"
           "^discard_max_bytes<1=refused$"
           "^/sys/block/loop0/queue/discard_max_bytes<4294967296=refused$" "^/sys/block/loop0/queue/discard_max_bytes<0=ok$"
           "^read_ahead_kb=64$" "^iostats<x=refused$" "^io_poll<1=refused$"
           "^logical_block_size=512 zoned=none$" "^hw_sector_size<1024=refused$"
           "^events_poll_msecs=-1 events=\\[\\]$" "^/sys/block/sda/events_poll_msecs<100=refused$"
           "^mq=0 $" "^mq0=cpu0 cpu_list nr_reserved_tags nr_tags $" "^cpu_list=\\[0\\]$"
           "^nr_tags=[1-9][0-9]* nr_reserved_tags=[0-9]+$"
           "^read-ok$"
           "^bsg=0:0:0:0 1:0:0:0 dev=[0-9]+:0$" "^DEVNAME=bsg/1:0:0:0$"
           "^blk-queue-done$"
    REJECT "BUG:" "WARNING:" "Oops" "^unreadable=[^w]")

# Media events of a removable RAM LUN disk through busybox: one uevent for
# two changes seen before anyone cleared the first, and the poll intervals
# 0, -1 (the default, set at run time) and -2.
nolvo_boot_suite(media_events BUSYBOX SCRIPT user/scripts/media-events.sh DEVICES null zero
    FILES ${NOLVO_NETLINK_LISTENER}
    TIMEOUT 90 MEMORY 128M
    CMDLINE "rdinit=/bin/sh console=ttyS0 scsi_ramlun.targets=1 scsi_ramlun.disk_blocks=2048 scsi_ramlun.removable=1 -- /t/media-events.sh"
    EXPECT "^default=0 poll=-1 events=media_change$" "^events_poll_msecs<100=ok$"
           "^two-changes=1$" "^after-open=2$"
           "^events_poll_msecs<0=ok$" "^poll=0$" "^unpolled=2$"
           "^events_poll_msecs<-1=ok$" "^poll=-1 checked=3$" "^default-0=3$"
           "^events_dfl_poll_msecs<100=ok$" "^default-100=4$" "^polled-by-default=5$"
           "^events_poll_msecs<-2=refused$" "^poll=-1$"
           "^media-events-done$"
    REJECT "BUG:" "WARNING:" "Oops")
