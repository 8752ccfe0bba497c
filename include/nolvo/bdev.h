// Block-device objects: one per whole disk or partition in use, living
// with an inode of the private "bdev" filesystem whose page cache caches
// the device's contents; finding them, opening and closing them with
// exclusive claims, holder links between stacked disks, block sizes,
// sizes, syncing and invalidating the device cache, freezing; and the
// block-device file.
#pragma once

#include "nolvo/compiler.h"
#include "nolvo/fs.h"
#include "nolvo/list.h"
#include "nolvo/mutex.h"

struct gendisk;
struct disk_part;
struct super_block;
struct bdi;
struct page;
struct writeback_request;

// Open modes (file modes of the block-device file).
#define BDEV_MODE_READ 0x1u
#define BDEV_MODE_WRITE 0x2u
#define BDEV_MODE_NDELAY 0x40u
#define BDEV_MODE_EXCL 0x80u
#define BDEV_MODE_WRITE_IOCTL 0x100u
#define BDEV_MODE_NOWAIT 0x8000000u
#define BDEV_MODE_BUF_RASYNC 0x40000000u

struct bdev {
  dev_t bd_devnum;                   // the lookup key
  int bd_open_count;
  struct inode *bd_host_inode;       // its size is the device size; its block bits the buffer size
  struct super_block *bd_mounted_sb;
  struct mutex bd_mutex;             // "&bdev->bd_mutex"
  void *bd_claim_in_progress;        // whole disk: the holder whose exclusive open is under way
  void *bd_owner;                    // the exclusive holder (whole disk of a held partition: bdev_may_claim)
  int bd_owner_count;
  bool bd_owner_writes;              // an exclusive writer blocked the media events
  struct list_head bd_holder_links;
  struct bdev *bd_whole;             // itself, or the whole disk's record; null while closed
  u8 bd_part_number;
  struct disk_part *bd_part_rec;
  unsigned int bd_part_opens;        // whole disk: opens made for its partitions
  struct gendisk *bd_gendisk;        // the disk while open
  struct bdi *bd_backing_info;
  int bd_freeze_depth;
  struct mutex bd_fsfreeze_mutex;    // "&bdev->bd_fsfreeze_mutex"
};

// One link between a held device and a disk stacked on it.
struct holder_link {
  struct list_head list;
  struct gendisk *disk;
  int refcnt;
};

// A record and its inode, allocated together ("bdev_cache").
struct bdev_with_inode {
  struct bdev bdev;
  struct inode vfs_inode;
};

static inline struct bdev *I_BDEV(struct inode *inode) {
  return &container_of(inode, struct bdev_with_inode, vfs_inode)->bdev;
}

// The superblock of the "bdev" filesystem.
extern struct super_block *blockdev_superblock;
static inline bool sb_is_blkdev_sb(const struct super_block *sb) { return sb && sb == blockdev_superblock; }

// Start-up: the "bdev_cache" cache and the "bdev" filesystem.
void bdev_cache_setup(void);

// ---- records and lookup ---------------------------------------------------------------------------

struct bdev *bdev_lookup_or_create(dev_t dev);
struct bdev *bdgrab(struct bdev *bdev);
void bdput(struct bdev *bdev);
struct bdev *bdev_get_for_partition(struct disk_part *part);
// The disk's partition record with a reference, or none.
struct bdev *bdget_disk(struct gendisk *disk, int partno);
struct bdev *bdev_for_inode(struct inode *inode);
void inode_forget_bdev(struct inode *inode);
// The record a path names, or an error pointer.
struct bdev *lookup_bdev(const char *path);

// ---- opening and closing ------------------------------------------------------------------------

struct bdev *blkdev_get_by_dev(dev_t dev, unsigned int mode, void *holder);
struct bdev *blkdev_get_by_path(const char *path, unsigned int mode, void *holder);
// The common open step: 0 or an error; consumes the caller's reference on failure.
int bdev_open(struct bdev *bdev, unsigned int mode, void *holder);
void blkdev_put(struct bdev *bdev, unsigned int mode);
int bd_prepare_to_claim(struct bdev *bdev, struct bdev *whole, void *holder);
void bd_abort_claiming(struct bdev *bdev, struct bdev *whole, void *holder);
int bd_link_disk_holder(struct bdev *bdev, struct gendisk *disk);
void bd_unlink_disk_holder(struct bdev *bdev, struct gendisk *disk);

// ---- sizes ---------------------------------------------------------------------------------------

int set_blocksize(struct bdev *bdev, int size);
int sb_set_blocksize(struct super_block *sb, int size);
int sb_min_blocksize(struct super_block *sb, int size);
void bd_set_nr_sectors(struct bdev *bdev, u64 sectors);
void revalidate_disk_size(struct gendisk *disk, bool verbose);
// Rereads the disk's partitions (bd_mutex held): 0 or an error.
int bdev_disk_changed(struct bdev *bdev, bool invalidate);
static inline unsigned int block_size(struct bdev *bdev) { return 1u << bdev->bd_host_inode->i_blkbits; }
static inline loff_t bdev_size(struct bdev *bdev) { return i_size_read(bdev->bd_host_inode); }
unsigned int bdev_logical_block_size(struct bdev *bdev);

// ---- cache and filesystem control ---------------------------------------------------------------

// Writeback of a device's page cache: started, waited for, both (0 or an
// error; a null device has none); and a walk over every open device with
// cached pages.
int sync_blockdev_nowait(struct bdev *bdev);
int sync_blockdev_wait(struct bdev *bdev);
int sync_blockdev(struct bdev *bdev);
int bdev_writeback(struct bdev *bdev, bool wait);
int fsync_bdev(struct bdev *bdev);
void invalidate_bdev(struct bdev *bdev);
// Empties the lookup list of buffers and the whole device cache, if it holds anything.
void bdev_drop_cache(struct bdev *bdev);
int truncate_bdev_range(struct bdev *bdev, unsigned int mode, loff_t lstart, loff_t lend);
bool __invalidate_device(struct bdev *bdev, bool kill_dirty);
struct super_block *freeze_bdev(struct bdev *bdev);
int thaw_bdev(struct bdev *bdev, struct super_block *sb);
void bdev_emergency_thaw(struct super_block *sb);
unsigned long bdev_cached_pages_total(void);
// The same for the memory report ("Buffers:").
unsigned long blockdev_cache_page_count(void);
void for_each_block_device(void (*fn)(struct bdev *, void *), void *arg);
int bdev_page_read_via_driver(struct bdev *bdev, u64 sector, struct page *page);
int bdev_page_write_via_driver(struct bdev *bdev, u64 sector, struct page *page, struct writeback_request *wbc);

// ---- the block-device file -----------------------------------------------------------------------

extern const struct file_ops bdev_file_ops;
extern const struct aops bdev_aops;
int bdev_file_open(struct inode *inode, struct file *file);
// The block-device ioctls: the command's result, or the driver's.
int blkdev_ioctl(struct bdev *bdev, unsigned int mode, unsigned int cmd, unsigned long arg);
// Start-up: the direct-I/O bio set.
int bdev_dio_setup(void);
