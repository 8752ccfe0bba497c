// The SCSI disk driver "sd": the per-disk record, the provisioning and
// zeroing modes, and the pure helpers (names, device numbers, the
// read/write CDB choice) its tests check directly.
#pragma once

#include "nolvo/gendisk.h"
#include "nolvo/scsi.h"

// How discards reach the disk.
enum sd_provisioning_mode : u8 {
  SD_LBP_FULL = 0,
  SD_LBP_UNMAP,
  SD_LBP_WS16,
  SD_LBP_WS10,
  SD_LBP_ZERO,
  SD_LBP_DISABLE,
};
// How write-zeroes requests reach the disk.
enum sd_zeroing_mode : u8 {
  SD_ZERO_WRITE = 0,
  SD_ZERO_WS,
  SD_ZERO_WS16_UNMAP,
  SD_ZERO_WS10_UNMAP,
};

#define SD_MAX_WS10_BLOCKS 0xffffu
#define SD_MAX_WS16_BLOCKS 0x7fffffu
#define SD_TIMEOUT (30 * HZ)
#define SD_MOD_TIMEOUT (75 * HZ)
#define SD_WRITE_SAME_TIMEOUT (120 * HZ)
#define SD_MAX_RETRIES 5
#define SD_MINORS 16

struct scsi_disk {
  struct scsi_driver *driver;
  struct scsi_device *device;
  struct device disk_dev;  // the "scsi_disk" class node, named after the SCSI device
  struct gendisk *disk;
  atomic_t openers;
  u64 capacity;  // logical blocks
  int max_retries;
  u32 max_medium_access_timeouts;
  u32 medium_access_timed_out;
  u8 protection_type;
  u8 provisioning_mode;
  u8 zeroing_mode;
  u8 write_prot;
  u8 media_present;
  u8 zoned;  // the block characteristics page's zoned field: 1 host-aware, 2 drive-managed
  u32 max_ws_blocks;
  u32 max_unmap_blocks;
  u32 unmap_granularity;
  u32 unmap_alignment;
  u32 max_xfer_blocks;
  u32 opt_xfer_blocks;
  u32 physical_block_size;
  int index;
  bool first_scan : 1;
  bool WCE : 1;
  bool RCD : 1;
  bool DPOFUA : 1;
  bool cache_override : 1;
  bool ATO : 1;
  bool lbpme : 1;
  bool lbprz : 1;
  bool lbpvpd : 1;
  bool lbpu : 1;
  bool lbpws : 1;
  bool lbpws10 : 1;
  bool ws10 : 1;
  bool ws16 : 1;
  bool security : 1;  // SECURITY PROTOCOL IN and OUT are taken
  bool ignore_medium_access_errors : 1;
  u8 rc_basis : 2;    // what READ CAPACITY(16)'s last block counts
};

// "sd" and the index in bijective base 26 ("sda", "sdz", "sdaa"): 0, or -EINVAL when it does not fit `len`.
int sd_format_disk_name(const char *prefix, int index, char *buf, int len);
// The block major and first minor of a disk index.
unsigned int sd_major(int index);
unsigned int sd_first_minor(int index);

// The read/write CDB for one request: its length (6, 10 or 16), or -EIO for
// a forced-unit-access request that only fits READ/WRITE(6).
struct sd_rw_args {
  bool write, fua;
  u64 lba;
  u32 blocks;
  u8 protect;  // CDB byte 1 bits 5-7
  bool use_16, use_10;
};
int sd_build_rw_cdb(const struct sd_rw_args *a, u8 *cdb);
// READ(32)/WRITE(32) for a type-2 protected disk.
void sd_build_rw32_cdb(bool write, bool fua, u8 protect, u64 lba, u32 blocks, u8 *cdb);

// The good bytes of a failed command given its sense information field.
unsigned int sd_completed_bytes(u64 lba, unsigned int data_len, unsigned int resid, unsigned int sector_size,
                                bool info_valid, u64 bad_lba);

void sd_configure_discard(struct scsi_disk *sdkp, unsigned int mode);
void sd_configure_write_same(struct scsi_disk *sdkp);
int sd_revalidate(struct gendisk *disk);
struct scsi_disk *scsi_disk_of(struct gendisk *disk);

// The disk driver's record on the SCSI bus.
extern struct scsi_driver sd_template;
