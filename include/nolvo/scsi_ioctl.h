// SCSI ioctls of upper drivers' block devices and the BIOS geometry helpers.
#pragma once

#include "nolvo/jiffies.h"
#include "nolvo/types.h"

#ifndef __user
#define __user
#endif

struct bdev;
struct scsi_device;

#define SCSI_IOCTL_SEND_COMMAND 1
#define SCSI_IOCTL_TEST_UNIT_READY 2
#define SCSI_IOCTL_BENCHMARK_COMMAND 3
#define SCSI_IOCTL_SYNC 4
#define SCSI_IOCTL_START_UNIT 5
#define SCSI_IOCTL_STOP_UNIT 6
#define SCSI_IOCTL_DOORLOCK 0x5380
#define SCSI_IOCTL_DOORUNLOCK 0x5381
#define SCSI_IOCTL_GET_IDLUN 0x5382
#define SCSI_IOCTL_PROBE_HOST 0x5385
#define SCSI_IOCTL_GET_BUS_NUMBER 0x5386
#define SCSI_IOCTL_GET_PCI 0x5387
#define SG_SCSI_RESET 0x2284

#define SCSI_REMOVAL_PREVENT 1
#define SCSI_REMOVAL_ALLOW 0
#define IOCTL_NORMAL_TIMEOUT (10 * HZ)
#define START_STOP_TIMEOUT (60 * HZ)
#define SCSI_IOCTL_RETRIES 5

// The id-and-LUN answer.
struct scsi_idlun {
  u32 dev_id;  // id | LUN << 8 | channel << 16 | host number << 24, a byte each
  u32 host_unique_id;
};
static_assert(sizeof(struct scsi_idlun) == 8);

int scsi_ioctl(struct scsi_device *sdev, unsigned int cmd, void __user *arg);
int scsi_ioctl_block_when_processing_errors(struct scsi_device *sdev, int cmd, bool ndelay);
int scsi_set_medium_removal(struct scsi_device *sdev, char state);
int ioctl_internal_command(struct scsi_device *sdev, const unsigned char *cmd, int timeout, int retries);

// The 66 bytes at offset 446 of the device's first block (four MBR entries and the signature), kmalloc'ed; or null.
unsigned char *scsi_bios_ptable(struct bdev *bdev);
// The geometry the 66-byte partition area implies for the capacity (sectors): whether it gave one.
bool scsi_partsize_table(const unsigned char *table, u64 capacity, int geom[3]);
bool scsi_partsize(struct bdev *bdev, u64 capacity, int geom[3]);
// The geometry computed from the capacity alone.
void scsicam_geometry(u64 capacity, int geom[3]);
// heads, sectors per track, cylinders: from the partition table when it gives them, else computed; 0.
int scsicam_bios_param(struct bdev *bdev, u64 capacity, int geom[3]);
