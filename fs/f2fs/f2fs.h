// f2fs: the shared records of the filesystem's units: the on-disk formats
// (superblock, checkpoint header, SIT entries and blocks, summary blocks and
// journals), the filesystem f2fs_instance with its state bits, the mount-option
// record, the metadata-block handles, the I/O request and merge slots, the
// segment manager's records and the operations between the units.
#pragma once

#include "nolvo/atomic.h"
#include "nolvo/compiler.h"
#include "nolvo/fs.h"
#include "nolvo/kobject.h"
#include "nolvo/list.h"
#include "nolvo/llist.h"
#include "nolvo/completion.h"
#include "nolvo/mutex.h"
#include "nolvo/page-flags.h"
#include "nolvo/rbtree.h"
#include "nolvo/rwsem.h"
#include "nolvo/spinlock.h"
#include "nolvo/types.h"
#include "nolvo/wait.h"
#include "nolvo/xarray.h"

// The on-disk formats are little-endian, as is this machine: fields are read as they are.

struct bdev;
struct bio;
struct buffer_head;
struct crypto_shash;
struct mempool;
struct inode;
struct page;
struct seq_file;
struct task_struct;
struct workqueue;
struct readahead_request;

// ---- geometry ------------------------------------------------------------------------------------

constexpr u32 SUPER_MAGIC = 0xF2F52010u;
constexpr u32 BLKSIZE = 4096;
constexpr u32 LOG_BLKSIZE = 12;
constexpr u32 LOG_BLOCKS_PER_SEG = 9;
constexpr u32 BLOCKS_PER_SEG = 512;
constexpr u32 SUPER_OFFSET = 1024;            // the record's byte in blocks 0 and 1
constexpr u32 MAX_SEGMENT_COUNT = 8388608;    // 16 TiB of 2 MiB segments
constexpr u32 MAX_EXTENSION = 64;
constexpr u32 MAX_CP_PAYLOAD = 503;
constexpr u32 MAX_DEVICES = 8;
constexpr u32 NAT_ENTRY_PER_BLOCK = 455;
constexpr u32 SIT_ENTRY_PER_BLOCK = 55;
constexpr u32 SB_CHECKSUM_OFFSET = 3068;
constexpr u32 FILE_BLOCK_LIMIT = 1057052516u;
constexpr u32 NULL_ADDR = 0;
constexpr u32 NEW_ADDR = 0xFFFFFFFFu;
constexpr u32 COMPRESS_ADDR = 0xFFFFFFFEu;
constexpr u32 NULL_SEGNO = 0xFFFFFFFFu;

// Feature bits of the superblock.
constexpr u32 FEAT_ENCRYPT = 0x1, FEAT_BLKZONED = 0x2, FEAT_EXTRA_ATTR = 0x8, FEAT_PRJQUOTA = 0x10,
              FEAT_INODE_CHKSUM = 0x20, FEAT_FLEXIBLE_INLINE_XATTR = 0x40, FEAT_QUOTA_INO = 0x80,
              FEAT_INODE_CRTIME = 0x100, FEAT_LOST_FOUND = 0x200, FEAT_VERITY = 0x400,
              FEAT_SB_CHKSUM = 0x800, FEAT_CASEFOLD = 0x1000, FEAT_COMPRESSION = 0x2000;

// ---- the superblock record -----------------------------------------------------------------------

struct __packed f2fs_disk_device {
  char path[64];
  __le32 total_segments;
};
static_assert(sizeof(f2fs_disk_device) == 68);

struct __packed f2fs_disk_super {
  __le32 magic;
  __le32 opaque_version;
  __le32 log_sectorsize;
  __le32 log_sectors_per_block;
  __le32 log_blocksize;
  __le32 log_blocks_per_segment;
  __le32 segs_per_sec;
  __le32 secs_per_zone;
  __le32 sb_checksum_offset;
  __le64 block_count;
  __le32 total_sections;
  __le32 segment_count;
  __le32 cp_segment_count;
  __le32 sit_segment_count;
  __le32 nat_segment_count;
  __le32 ssa_segment_count;
  __le32 main_segment_count;
  __le32 segment0_blkaddr;
  __le32 cp_blkaddr;
  __le32 sit_blkaddr;
  __le32 nat_blkaddr;
  __le32 ssa_blkaddr;
  __le32 main_blkaddr;
  __le32 root_ino;
  __le32 node_ino;
  __le32 meta_ino;
  u8 uuid[16];
  __le16 volume_label[512];
  __le32 extension_count;
  u8 extension_list[MAX_EXTENSION][8];
  __le32 cp_payload;
  u8 opaque_1668[512];
  __le32 features;
  u8 opaque_2184;
  u8 password_salt[16];
  f2fs_disk_device devices[MAX_DEVICES];
  u8 opaque_2745[12];
  u8 hot_extension_count;
  u8 opaque_2758[310];
  __le32 checksum;
};
static_assert(sizeof(f2fs_disk_super) == 3072);
static_assert(__builtin_offsetof(f2fs_disk_super, block_count) == 36);
static_assert(__builtin_offsetof(f2fs_disk_super, uuid) == 108);
static_assert(__builtin_offsetof(f2fs_disk_super, extension_count) == 1148);
static_assert(__builtin_offsetof(f2fs_disk_super, cp_payload) == 1664);
static_assert(__builtin_offsetof(f2fs_disk_super, features) == 2180);
static_assert(__builtin_offsetof(f2fs_disk_super, password_salt) == 2185);
static_assert(__builtin_offsetof(f2fs_disk_super, devices) == 2201);
static_assert(__builtin_offsetof(f2fs_disk_super, hot_extension_count) == 2757);
static_assert(__builtin_offsetof(f2fs_disk_super, checksum) == SB_CHECKSUM_OFFSET);

// ---- the checkpoint header -----------------------------------------------------------------------

constexpr u32 CP_UMOUNT = 0x1, CP_ORPHAN_PRESENT = 0x2, CP_COMPACT_SUM = 0x4, CP_ERROR = 0x8, CP_FSCK = 0x10,
              CP_FASTBOOT = 0x20, CP_CRC_RECOVERY = 0x40, CP_NAT_BITS = 0x80, CP_TRIMMED = 0x100,
              CP_NOCRC_RECOVERY = 0x200, CP_LARGE_NAT_BITMAP = 0x400, CP_QUOTA_NEED_FSCK = 0x800,
              CP_DISABLED = 0x1000, CP_DISABLED_QUICK = 0x2000, CP_RESIZEFS = 0x4000;
constexpr u32 CP_MIN_CHKSUM_OFFSET = 192;
constexpr u32 CP_CHKSUM_OFFSET = 4092;
constexpr u32 MAX_ACTIVE_LOGS = 8;

struct __packed f2fs_disk_checkpoint {
  __le64 cp_version;
  __le64 user_block_count;
  __le64 valid_user_blocks;
  __le32 reserved_segment_count;
  __le32 overprovision_segment_count;
  __le32 free_segments;
  __le32 node_log_segno[MAX_ACTIVE_LOGS];
  __le16 node_log_blkoff[MAX_ACTIVE_LOGS];
  __le32 data_log_segno[MAX_ACTIVE_LOGS];
  __le16 data_log_blkoff[MAX_ACTIVE_LOGS];
  __le32 cp_flags;
  __le32 cp_pack_total_block_count;
  __le32 cp_pack_start_sum;
  __le32 valid_node_count;
  __le32 valid_inodes;
  __le32 free_nid_hint;
  __le32 sit_bitmap_bytes;
  __le32 nat_bitmap_bytes;
  __le32 crc_offset;
  __le64 mounted_seconds;
  u8 log_alloc_type[16];
  u8 bitmaps[BLKSIZE - 192];
};
static_assert(sizeof(f2fs_disk_checkpoint) == BLKSIZE);
static_assert(__builtin_offsetof(f2fs_disk_checkpoint, node_log_blkoff) == 68);
static_assert(__builtin_offsetof(f2fs_disk_checkpoint, data_log_segno) == 84);
static_assert(__builtin_offsetof(f2fs_disk_checkpoint, cp_flags) == 132);
static_assert(__builtin_offsetof(f2fs_disk_checkpoint, crc_offset) == 164);
static_assert(__builtin_offsetof(f2fs_disk_checkpoint, log_alloc_type) == 176);
static_assert(__builtin_offsetof(f2fs_disk_checkpoint, bitmaps) == 192);

// ---- SIT -------------------------------------------------------------------------------------------

constexpr u32 SIT_VBLOCKS_MASK = 0x3FF;
constexpr u32 SIT_TYPE_SHIFT = 10;

struct __packed f2fs_disk_sit_entry {
  __le16 block_count_type;
  u8 block_bitmap[64];
  __le64 modified_age;
};
static_assert(sizeof(f2fs_disk_sit_entry) == 74);

struct __packed f2fs_disk_sit_block {
  f2fs_disk_sit_entry entries[SIT_ENTRY_PER_BLOCK];
  u8 pad[26];
};
static_assert(sizeof(f2fs_disk_sit_block) == BLKSIZE);

// ---- summaries and journals ------------------------------------------------------------------------

constexpr u32 SUM_ENTRY_SIZE = 7;
constexpr u32 SUM_JOURNAL_SIZE = 507;
constexpr u32 SUM_FOOTER_SIZE = 5;
constexpr u32 NAT_JOURNAL_ENTRIES = 38;
constexpr u32 SIT_JOURNAL_ENTRIES = 6;
constexpr u32 SUM_IN_FIRST_COMPACT = 439;  // (4096 - 2 * 507 - 5) / 7
constexpr u32 SUM_IN_NEXT_COMPACT = 584;   // (4096 - 5) / 7

struct __packed f2fs_disk_summary {
  __le32 nid;
  u8 version;
  __le16 ofs_in_node;
};
static_assert(sizeof(f2fs_disk_summary) == SUM_ENTRY_SIZE);

struct __packed f2fs_disk_nat_entry {
  u8 version;
  __le32 ino;
  __le32 block_addr;
};
static_assert(sizeof(f2fs_disk_nat_entry) == 9);

// One NAT block: 455 entries and a pad byte that nothing reads.
struct __packed f2fs_disk_nat_block {
  f2fs_disk_nat_entry entries[NAT_ENTRY_PER_BLOCK];
  u8 pad;
};
static_assert(sizeof(f2fs_disk_nat_block) == BLKSIZE);

struct __packed f2fs_nat_journal_entry {
  __le32 nid;
  f2fs_disk_nat_entry ne;
};
static_assert(sizeof(f2fs_nat_journal_entry) == 13);

struct __packed f2fs_sit_journal_entry {
  __le32 segno;
  f2fs_disk_sit_entry se;
};
static_assert(sizeof(f2fs_sit_journal_entry) == 78);

struct __packed f2fs_disk_journal {
  __le16 count;
  union __packed {
    struct __packed {
      f2fs_nat_journal_entry entries[NAT_JOURNAL_ENTRIES];
      u8 reserved[11];
    } nat;
    struct __packed {
      f2fs_sit_journal_entry entries[SIT_JOURNAL_ENTRIES];
      u8 reserved[37];
    } sit;
    struct __packed {
      __le64 written_kbytes;
      u8 reserved[497];
    } info;
  };
};
static_assert(sizeof(f2fs_disk_journal) == SUM_JOURNAL_SIZE);

struct __packed f2fs_disk_summary_footer {
  u8 entry_type;  // 1 node segment, 0 data segment
  __le32 check_sum;
};

struct __packed f2fs_disk_summary_block {
  f2fs_disk_summary entries[BLOCKS_PER_SEG];
  f2fs_disk_journal journal;
  f2fs_disk_summary_footer footer;
};
static_assert(sizeof(f2fs_disk_summary_block) == BLKSIZE);
static_assert(__builtin_offsetof(f2fs_disk_summary_block, journal) == 3584);
static_assert(__builtin_offsetof(f2fs_disk_summary_block, footer) == 4091);

// ---- state bits, options -----------------------------------------------------------------------------

enum state_bit : unsigned int {
  SBI_IS_DIRTY = 0,
  SBI_IS_CLOSE = 1,
  SBI_NEED_FSCK = 2,
  SBI_POR_DOING = 3,
  SBI_NEED_SB_WRITE = 4,
  SBI_NEED_CP = 5,
  SBI_IS_SHUTDOWN = 6,
  SBI_IS_RECOVERED = 7,
  SBI_CP_DISABLED = 8,
  SBI_CP_DISABLED_QUICK = 9,
  SBI_QUOTA_SKIP_FLUSH = 11,
  SBI_QUOTA_NEED_REPAIR = 12,
  SBI_IS_RESIZEFS = 13,
};

// Option bits.
constexpr u32 OPT_DISABLE_ROLL_FORWARD = 0x2, OPT_DISCARD = 0x4, OPT_NOHEAP = 0x8, OPT_USER_XATTR = 0x10,
              OPT_POSIX_ACL = 0x20, OPT_DISABLE_EXT_IDENTIFY = 0x40, OPT_INLINE_XATTR = 0x80,
              OPT_INLINE_DATA = 0x100, OPT_INLINE_DENTRY = 0x200, OPT_FLUSH_MERGE = 0x400,
              OPT_NOBARRIER = 0x800, OPT_FASTBOOT = 0x1000, OPT_EXTENT_CACHE = 0x2000,
              OPT_DATA_FLUSH = 0x8000, OPT_INLINE_XATTR_SIZE = 0x800000, OPT_RESERVE_ROOT = 0x1000000,
              OPT_DISABLE_CHECKPOINT = 0x2000000, OPT_NORECOVERY = 0x4000000, OPT_ATGC = 0x8000000;

enum { BGGC_MODE_ON = 0, BGGC_MODE_OFF = 1, BGGC_MODE_SYNC = 2 };
enum { FS_MODE_ADAPTIVE = 0, FS_MODE_LFS = 1 };
enum { WHINT_MODE_OFF = 0, WHINT_MODE_USER = 1, WHINT_MODE_FS = 2 };
enum { ALLOC_MODE_DEFAULT = 0, ALLOC_MODE_REUSE = 1 };
enum { FSYNC_MODE_POSIX = 0, FSYNC_MODE_STRICT = 1, FSYNC_MODE_NOBARRIER = 2 };

constexpr u32 DEF_INLINE_XATTR_SIZE = 50;
constexpr u32 MIN_INLINE_XATTR_SIZE = 6;
constexpr u32 MAX_INLINE_XATTR_SIZE = 903;

struct f2fs_mount_options {
  u32 option_bits;
  u32 io_bits;
  u32 root_reserve;
  u32 reserve_uid;
  u32 reserve_gid;
  u32 active_logs;
  u32 inline_xattr_size;
  u32 whint_mode;
  u32 alloc_mode;
  u32 fsync_mode;
  u32 mode;
  u32 background_gc;
  u32 unusable_cap_percent;
  u32 unusable_cap_blocks;
  u32 compress_algorithm;
  u32 compress_log_size;
  u32 compress_ext_count;
  // The filesystem flags the options change: lazy time and inline encryption.
  bool lazytime;
  bool inlinecrypt;
};

// ---- page types and I/O -------------------------------------------------------------------------------

enum page_type : u32 { DATA = 0, NODE = 1, META = 2, NR_PAGE_TYPE = 3, META_FLUSH = 4 };
enum temp_type : u32 { HOT = 0, WARM = 1, COLD = 2, NR_TEMP_TYPE = 3 };

struct f2fs_instance;
struct f2fs_write_slot;
struct f2fs_node_manager;

struct f2fs_io_request {
  f2fs_instance *fs;
  u32 ino;
  page_type type;
  temp_type temp;
  u32 op;
  u32 op_flags;
  u32 new_blkaddr;
  u32 old_blkaddr;
  struct page *page;
  struct page *cipher_page;
  struct page *packed_page;
  struct list_head queue_link;
  bool submitted;
  u32 lock_mode;
  bool queued;
  bool for_recovery;
  bool retry_alloc;
  u32 packed_blocks;
  bool is_encrypted;
  u32 io_kind;
  void *wb_control;
  struct bio **ipu_bio;
  u64 *ipu_last_block;
  u8 node_version;
};

struct f2fs_write_slot {
  f2fs_instance *fs;
  struct bio *bio;
  u64 last_block_in_bio;
  f2fs_io_request tmpl;
  struct rwsem io_rwsem;
  spinlock_t pending_lock;
  struct list_head pending;
  struct list_head bio_list;
  struct rwsem bio_list_lock;
};

struct f2fs_bio_entry {
  struct bio *bio;
  struct list_head list;
};
// The slab of in-place bio entries, made when the filesystem type is registered.
int f2fs_bio_entry_cache_create();

// ---- segment manager -----------------------------------------------------------------------------------

constexpr u32 NR_CURSEG_DATA = 3, NR_CURSEG_NODE = 3, NR_PERSISTENT_LOG = 6, NR_CURSEG = 8;
constexpr u32 CURSEG_HOT_DATA = 0, CURSEG_WARM_DATA = 1, CURSEG_COLD_DATA = 2, CURSEG_HOT_NODE = 3,
              CURSEG_WARM_NODE = 4, CURSEG_COLD_NODE = 5, CURSEG_COLD_DATA_PINNED = 6,
              CURSEG_ALL_DATA_ATGC = 7;
enum { LFS = 0, SSR = 1, AT_SSR = 2 };
constexpr u32 NR_DIRTY_TYPE = 8, DIRTY = 6, PRE = 7;

struct f2fs_segment_entry {
  u32 type : 6;
  u32 valid_blocks : 10;
  u32 ckpt_valid_blocks : 10;
  u8 *live_map;
  u8 *ckpt_map;
  u8 *discard_map;
  u64 modified_age;
};

struct f2fs_section_entry {
  u32 valid_blocks;
};

struct f2fs_sit_table {
  u32 sit_base_addr;
  u32 sit_blocks;  // K: blocks of one copy
  u32 written_valid_blocks;
  u8 *bitmap_storage;
  u8 *sit_bitmap;
  u32 bitmap_size;
  unsigned long *dirty_sentries_bitmap;
  u32 dirty_sentries;
  u8 *tmp_map;  // 64-byte scratch map, used under sentry_lock
  u32 sents_per_block;
  struct rwsem sentry_lock;
  f2fs_segment_entry *sentries;
  f2fs_section_entry *sec_entries;
  u64 elapsed_time;
  u64 mounted_time;
  u64 min_mtime;
  u64 max_mtime;
  u64 dirty_min_mtime, dirty_max_mtime;  // over the candidates of the current age-based selection
};

struct f2fs_free_segmap {
  u32 start_segno;
  u32 free_segments;
  u32 free_sections;
  spinlock_t segmap_lock;
  unsigned long *free_segmap;
  unsigned long *free_secmap;
};

struct f2fs_dirty_seglist {
  unsigned long *dirty_segmap[NR_DIRTY_TYPE];
  unsigned long *dirty_secmap;
  struct mutex seglist_lock;
  int nr_dirty[NR_DIRTY_TYPE];
  unsigned long *victim_secmap;
  // Where the cleaner's next search starts per policy; slot 3 hints allocation, slot 4 device flushes.
  u32 victim_search_start[5];
  const struct f2fs_victim_ops *v_ops;  // filled at mount by f2fs_gc_manager_setup
};

struct f2fs_curseg {
  struct mutex curseg_mutex;
  f2fs_disk_summary_block *sum_blk;
  struct rwsem journal_rwsem;
  f2fs_disk_journal *journal;
  u8 alloc_type;
  u16 seg_type;
  u32 segno;
  u16 next_blkoff;
  u32 zone;
  u32 next_segno;
  bool inited;
};

// The SIT's table of operations: how a log gets its next segment.
struct f2fs_sit_ops {
  void (*allocate_segment)(f2fs_instance *fs, u32 type, bool force);
};

struct f2fs_segment_manager {
  const f2fs_sit_ops *ops;
  f2fs_sit_table *sit;
  f2fs_free_segmap *free;
  f2fs_dirty_seglist *dirty;
  f2fs_curseg *cursegs;
  u32 seg0_blkaddr;
  u32 main_blkaddr;
  u32 ssa_blkaddr;
  u32 segment_count;
  u32 main_segments;
  u32 reserved_segments;
  u32 additional_reserved_segments;
  u32 ovp_segments;
  struct rwsem curseg_lock;
  // Tuning values (sysfs).
  u32 reclaim_segments, ipu_policy, min_ipu_util, min_fsync_blocks, min_seq_blocks, min_hot_blocks;
  u32 min_ssr_sections, batched_trim_sections;
  struct list_head sit_entry_set;  // SIT blocks with dirty entries while they are flushed
  // Segments and blocks allocated, by allocation mode (LFS, SSR).
  u32 allocated_segments[2];
  u64 allocated_blocks[2];
};

// ---- the f2fs_instance -----------------------------------------------------------------------------------------

constexpr unsigned int NR_COUNT_TYPE = 14;
enum count_type : unsigned int {
  F2FS_DIRTY_DENTS = 0, F2FS_DIRTY_DATA, F2FS_DIRTY_QDATA, F2FS_DIRTY_NODES, F2FS_DIRTY_META,
  F2FS_INMEM_PAGES, F2FS_DIRTY_IMETA, F2FS_WB_CP_DATA, F2FS_WB_DATA, F2FS_RD_DATA, F2FS_RD_NODE,
  F2FS_RD_META, F2FS_DIO_WRITE, F2FS_DIO_READ,
};

struct f2fs_device_info {
  struct bdev *bdev;
  char path[64];
  u32 total_segments;
  u32 start_blk;
  u32 end_blk;
};

// ---- extent cache records (extent.cpp) ----------------------------------------------------------------------

struct f2fs_extent_info {
  u32 start_index, len, start_blkaddr;
};

// An entry of the ordered trees (extent cache, pending discards, victims by age): the tree link, then
// a range or a 64-bit key.
struct f2fs_rb_entry {
  struct rb_tree_node rb;
  union {
    struct {
      u32 ofs, len;
    };
    u64 key;
  };
};

// One cached run, in its tree by start index and on the instance's LRU list; it begins as an ordered-
// tree entry whose range is the run's file blocks.
struct f2fs_extent_node {
  struct rb_tree_node rb;
  f2fs_extent_info info;
  struct list_head lru_link;
  struct f2fs_extent_tree *tree;
};
static_assert(__builtin_offsetof(f2fs_extent_node, info.start_index) == __builtin_offsetof(f2fs_rb_entry, ofs));
static_assert(__builtin_offsetof(f2fs_extent_node, info.len) == __builtin_offsetof(f2fs_rb_entry, len));
static inline f2fs_rb_entry *f2fs_extent_rb(f2fs_extent_node *e) { return (f2fs_rb_entry *)e; }
static inline f2fs_extent_node *f2fs_extent_of(f2fs_rb_entry *e) { return (f2fs_extent_node *)e; }

struct f2fs_extent_tree {
  u32 ino;
  struct rb_tree_root_cached root;
  f2fs_extent_node *cached;  // served the last lookup or update; searched first
  f2fs_extent_info largest;  // mirrors the inode record's largest run
  struct list_head zombie_link;
  atomic_t node_count;
  bool largest_updated;
};

// The instance's part: trees by inode number, every node on one LRU list, trees of evicted inodes.
struct f2fs_extent_cache {
  struct xa_array tree_index;
  struct mutex tree_lock;
  struct list_head lru;
  spinlock_t lru_lock;
  struct list_head zombie_list;
  atomic_t tree_count, zombie_count, node_count;
  u64 lookups, largest_hits, cached_hits, tree_hits;
};

// ---- inode-number lists and dirty-inode lists (ino_list.cpp) ---------------------------------------------------

enum ino_list_kind : u32 { ORPHAN_INO = 0, APPEND_INO, UPDATE_INO, TRANS_DIR_INO, FLUSH_INO, MAX_INO_ENTRY };
constexpr u32 ORPHANS_PER_BLOCK = 1020;

struct f2fs_ino_entry {
  struct list_head list;
  u32 ino;
  u32 dirty_device;  // bit i: device i needs a cache flush (flush kind)
};

struct f2fs_ino_list {
  struct xa_array index;  // inode number -> entry
  spinlock_t lock;
  struct list_head entries;  // insertion order
  u32 count;                 // entries; orphans: the orphan accounting's count
};

// The orphan block of a checkpoint pack.
struct __packed f2fs_disk_orphan_block {
  __le32 orphan_inos[ORPHANS_PER_BLOCK];
  __le32 reserved;
  __le16 block_index;
  __le16 block_total;
  __le32 used_entries;
  __le32 checksum;
};
static_assert(sizeof(f2fs_disk_orphan_block) == BLKSIZE);
static_assert(__builtin_offsetof(f2fs_disk_orphan_block, block_index) == 4084);

enum dirty_list_kind : u32 { DIR_INODE = 0, FILE_INODE, DIRTY_META, ATOMIC_FILE, NR_INODE_TYPE };

// One dirty-inode list; the dirty-metadata kind is the instance's dirty_meta_list.
struct f2fs_dirty_list {
  struct list_head head;
  spinlock_t lock;
  u32 count;
};

// The background cleaner's record (gc.cpp; its sleep times are sysfs settings).
struct f2fs_gc_thread {
  struct task_struct *task;
  struct wait_queue_head wait;
  u32 urgent_sleep, min_sleep, max_sleep, no_gc_sleep;  // milliseconds
  bool wake_request;
};

// I/O statistics counters: bytes, but discards (bios).
enum f2fs_io_type : u32 {
  APP_DIRECT_IO = 0, APP_BUFFERED_IO, APP_WRITE_IO, APP_MAPPED_IO, FS_DATA_IO, FS_NODE_IO, FS_META_IO,
  FS_GC_DATA_IO, FS_GC_NODE_IO, FS_CP_DATA_IO, FS_CP_NODE_IO, FS_CP_META_IO,
  APP_DIRECT_READ_IO, APP_BUFFERED_READ_IO, APP_READ_IO, APP_MAPPED_READ_IO, FS_DATA_READ_IO,
  FS_GDATA_READ_IO, FS_CDATA_READ_IO, FS_NODE_READ_IO, FS_META_READ_IO, FS_DISCARD, NR_IO_TYPE,
};
static_assert(NR_IO_TYPE == 22);

// The status record of a mounted filesystem: area sizes fixed at creation and the counters the
// checkpoint and the cleaner raise (totals and background shares).
struct f2fs_stat_record {
  struct list_head list;
  f2fs_instance *fs;
  u32 all_area_segs, sit_area_segs, nat_area_segs, ssa_area_segs, main_area_segs;
  u32 main_area_sections, main_area_zones;
  u32 cp_count, bg_cp_count;
  u32 call_count, bg_gc;
  u32 data_segs, node_segs, bg_data_segs, bg_node_segs;
  u32 data_blks, node_blks, bg_data_blks, bg_node_blks;
  u32 dirty_count;
  u64 base_mem;
};

// The events whose last tick an instance keeps (last_event_ticks): a checkpoint written, a request of a
// user, and the discard and cleaning idle clocks, which every request restarts.
enum class f2fs_event : u32 { checkpoint = 0, request = 1, discard = 2, gc = 3 };
constexpr u32 F2FS_EVENT_KINDS = 4;

struct f2fs_instance {
  struct bdev *bdev;
  char devname[32];
  f2fs_disk_super *super_record;
  int valid_super_index;
  unsigned long state_flags;
  struct crypto_shash *checksum_driver;
  u32 checksum_seed;
  bool read_only;  // the filesystem is mounted read-only
  struct super_block *vfs_super;  // the VFS instance whose inodes this filesystem fills

  // Geometry.
  u32 log_sectors_per_block, log_blocksize, blocksize, log_blocks_per_segment, blocks_per_segment;
  u32 segs_per_sec, secs_per_zone, total_sections, root_ino, node_ino, meta_ino;
  u32 node_capacity, file_block_limit;

  // Accounting.
  spinlock_t stat_lock;
  u32 user_block_count, blocks_in_use, blocks_in_use_at_cp;
  u64 blocks_allocated_since_cp;
  u32 reserved_blocks, current_reserved_blocks, unusable_blocks, discard_block_count;
  u32 nodes_in_use;
  u64 inodes_in_use;

  // Checkpoint state.
  f2fs_disk_checkpoint *cp_image;
  u32 current_pack;
  struct mutex cp_mutex;
  struct mutex flush_lock;  // background write-back of file data before a checkpoint (data_flush)
  struct rwsem cp_rwsem;
  struct rwsem sb_lock;  // the superblock record's extension lists
  struct rwsem quota_sem;  // quota updates; this kernel has no quota engine, so no one takes it yet
  struct wait_queue_head cp_wait;
  spinlock_t cp_flags_lock;
  u32 orphan_limit;

  f2fs_segment_manager *sm;
  f2fs_node_manager *nm;

  atomic_t page_counts[NR_COUNT_TYPE];
  f2fs_mount_options opts;

  f2fs_write_slot *write_io[NR_PAGE_TYPE];
  f2fs_device_info *devices;
  u32 device_count;

  // The sysfs settings data_io_flag and node_io_flag: force-unit-access (bits 0-2) and
  // metadata (bits 3-5) per temperature.
  u32 data_io_flag, node_io_flag;
  u64 sectors_written_at_mount;
  u64 written_kbytes;  // kilobytes written over the volume's life up to this mount (checkpoints carry it)
  u32 gc_tuning_mode;  // the cleaner's tuning mode; GC_URGENT_HIGH makes allocation reuse holes
  // Cleaning: the background thread, the section a foreground pass works on, the next segment of a
  // partly cleaned section (background, foreground), the moves skipped for atomic files (background,
  // foreground) and for busy inode locks, the pinned-file retry limit, the tuning values (sysfs) and the
  // counters of the status report.
  struct f2fs_gc_thread *gc_thread;
  u32 gc_victim_section;
  u32 next_victim_seg[2];
  u64 gc_atomic_skips[2], gc_rwsem_skips;
  u32 gc_pin_file_thresh, max_victim_search, migration_granularity, gc_idle_interval;
  bool atgc_enabled;
  // Age-threshold selection: the candidates of one age-based scan, ordered by modification time (the
  // leftmost kept), also listed for the release; empty between selections.
  struct {
    struct rb_tree_root_cached tree;
    struct list_head entries;
    u32 entry_count;
    u32 candidate_ratio, max_candidates, age_weight;
    u64 age_threshold;
  } atgc;
  u64 gc_skipped_io, gc_skipped_other;

  // The cache shrinker's: the link on the list of live filesystems, the last pass that visited this
  // one, and the mutex held while the filesystem is torn down.
  struct list_head fs_list;
  u32 shrinker_pass;
  struct mutex umount_mutex;

  f2fs_extent_cache ec;

  // Inodes whose on-disk record is out of date and must be written with their next sync: the
  // dirty-metadata list under its lock, and the count of inodes marked dirty.
  struct list_head dirty_meta_list;
  spinlock_t dirty_meta_lock;
  u32 dirty_inode_count;
  u32 dir_level;  // extra hashing level of new directories (sysfs)

  // The five inode-number lists and the dirty-pages lists (kinds 0, 1 and 3).
  f2fs_ino_list ino_lists[MAX_INO_ENTRY];
  f2fs_dirty_list dirty_inode_lists[NR_INODE_TYPE];
  // Atomic-write and volatile files now, and the most seen at once.
  u32 atomic_files, max_atomic_files, volatile_files, max_volatile_files;

  // Mount state: the option text being applied, the post-read work queue, the last checkpoint,
  // request, discard and cleaning times (ticks, by f2fs_event), and readdir read-ahead.
  char *mount_text;
  struct inode *meta_data_inode, *node_inode;
  struct address_space *meta_mapping;  // the metadata inode's pages, by block address
  struct mempool *io_align_pool;       // filler pages, with the io_bits option only
  struct kmem_cache *xattr_entry_cache;  // inline xattr areas of the mount option's size (xattr.cpp)
  u32 xattr_entry_size;                  // its objects' size: the option's inline part and an end word
  struct workqueue *post_read_wq;
  unsigned long last_event_ticks[F2FS_EVENT_KINDS];
  u32 readdir_ra;
  u32 discard_idle_interval, umount_discard_timeout;  // seconds

  // Write-out: cold-data writes in allocation order in lfs mode, the devices written since their last
  // cache flush (bit per device), the in-place write count and the metadata blocks written by area
  // (checkpoint, SIT, NAT, SSA).
  struct rwsem io_order_lock;
  unsigned long devices_needing_flush;
  u64 inplace_writes;
  u64 meta_blocks_written[4];

  // Node write-back and checkpoints: node_write shared around every node write and exclusive in a
  // checkpoint; node_change shared around node-tree changes; gc_lock held exclusive by a checkpoint's
  // callers; cp_error_seen tells the write path a checkpoint stopped; the fsync dnodes under write-back
  // in sequence order with the next sequence number; the count of synchronous node writers waiting;
  // checkpoints written and the time of the last one (ticks) and of disabling them.
  struct rwsem node_write, node_change, gc_lock;
  struct rwsem pin_sem;  // one pinned file at a time takes sections of the pinned log
  struct list_head fsync_node_list;
  spinlock_t fsync_node_lock;
  u32 fsync_node_seq, fsync_node_count;
  atomic_t sync_node_writers;
  u64 checkpoint_count;
  unsigned long cp_disable_time;
  u32 cp_disable_interval;  // seconds of cleaning before checkpoints are disabled

  // Cache flushes and discards: their controls.
  struct f2fs_flush_control *fcc;
  struct f2fs_discard_control *dcc;

  // Data write-back: whole-file write-back of regular files one at a time, and the data write-backs
  // that wait for every page.
  struct mutex writepages;
  atomic_t data_sync_writers;

  // Intervals (seconds, sysfs): periodic checkpoint and request idle.
  u32 cp_interval, idle_interval;
  // I/O statistics (stat.cpp): the switch, the sampling period (ms), the next sample (ticks), the
  // current counters and the previous period's copy, under iostat_lock.
  u32 iostat_enable;
  u32 iostat_period_ms;
  unsigned long iostat_next;
  spinlock_t iostat_lock;
  u64 iostat[NR_IO_TYPE], iostat_prev[NR_IO_TYPE];
  // The status record (stat.cpp), the sysfs object /sys/fs/f2fs/<dev> with the completion its
  // release signals, and /proc/fs/f2fs/<dev> (sysfs.cpp).
  struct f2fs_stat_record *stat;
  // In-memory inodes with inline xattrs, inline data, inline dentries, compressed inodes and their saved
  // blocks, for the status report (under inode_kind_lock; each inode remembers what it added).
  spinlock_t inode_kind_lock;
  u32 inline_xattr_inodes, inline_data_inodes, inline_dentry_inodes, compressed_inodes;
  u64 compressed_blocks;
  struct kobject s_kobj;
  struct completion s_kobj_unregister;
  struct proc_dir_entry *s_proc;
};

// ---- statistics, sysfs and /proc (stat.cpp, sysfs.cpp, procfs.cpp) --------------------------------------------

// The I/O counters: `bytes` more of `type` while statistics are on (with the derived buffered counts
// and the periodic sample); switching them off zeroes both sets.
void f2fs_iostat_account(f2fs_instance *fs, u32 type, u64 bytes);
void f2fs_iostat_sample(f2fs_instance *fs);
void f2fs_iostat_switch(f2fs_instance *fs, bool on);
// The status record: created at mount (0 or -ENOMEM) and released; the counters it keeps.
int f2fs_stat_info_create(f2fs_instance *fs);
void f2fs_stat_info_release(f2fs_instance *fs);
// A section migration (a cleaning call); a pass of the background thread.
void f2fs_stat_count_gc_call(f2fs_instance *fs);
void f2fs_stat_count_bg_gc(f2fs_instance *fs);
// Brings the instance's inline and compressed inode counts up to the inode's state; gone takes the
// inode out of them (eviction).
void f2fs_stat_update_inode_kinds(struct inode *inode, bool gone);
// Segments and blocks a cleaning pass tried to move (totals, and background shares in a background pass).
void f2fs_stat_count_moved(f2fs_instance *fs, bool node, bool background, u32 segs, u32 blocks);
void f2fs_stat_count_checkpoint(f2fs_instance *fs, bool background);
u32 f2fs_dirty_segment_count(f2fs_instance *fs);
// Sectors the device has written (0 without I/O statistics), and KiB written over the volume's life.
u64 f2fs_device_sectors_written(f2fs_instance *fs);
u64 f2fs_lifetime_write_kbytes(f2fs_instance *fs);
// The bimodality of the sections' valid blocks and the average of the partly valid ones.
void f2fs_block_distribution(f2fs_instance *fs, u32 *bdf, u32 *avg);
// The status report's bar of user blocks: the dashes of valid, invalid and free blocks (50 in all), in
// segments of the user block count.
void f2fs_user_block_bar(f2fs_instance *fs, u32 *valid, u32 *invalid, u32 *free);
// The debugfs directory "f2fs" with its "status" report.
void f2fs_create_root_stats();
void f2fs_destroy_root_stats();
// /sys/fs/f2fs with "features" and /proc/fs/f2fs (at registration), and one mount's object and files.
int f2fs_sysfs_init();
void f2fs_sysfs_exit();
int f2fs_register_sysfs(f2fs_instance *fs);
void f2fs_remove_sysfs_and_proc(f2fs_instance *fs);
struct proc_dir_entry;
void f2fs_create_proc_files(f2fs_instance *fs, struct proc_dir_entry *dir);
void f2fs_remove_proc_files(f2fs_instance *fs, struct proc_dir_entry *dir);
// The files' texts; the sequential file's private data is the instance.
struct seq_file;
int f2fs_segment_info_show(struct seq_file *s, void *v);
int f2fs_segment_bits_show(struct seq_file *s, void *v);
int f2fs_victim_bits_show(struct seq_file *s, void *v);
int f2fs_iostat_info_show(struct seq_file *s, void *v);

// ---- state helpers ------------------------------------------------------------------------------------------

static inline bool f2fs_is_state(const f2fs_instance *fs, state_bit b) { return fs->state_flags & (1ul << b); }
static inline void f2fs_set_state(f2fs_instance *fs, state_bit b) { fs->state_flags |= 1ul << b; }
static inline void f2fs_clear_state(f2fs_instance *fs, state_bit b) { fs->state_flags &= ~(1ul << b); }
static inline bool f2fs_has_feature(const f2fs_instance *fs, u32 f) { return fs->super_record->features & f; }
static inline bool f2fs_test_opt(const f2fs_instance *fs, u32 bit) { return fs->opts.option_bits & bit; }
static inline void f2fs_set_opt(f2fs_instance *fs, u32 bit) { fs->opts.option_bits |= bit; }
static inline void f2fs_clear_opt(f2fs_instance *fs, u32 bit) { fs->opts.option_bits &= ~bit; }
static inline u32 f2fs_cp_flags(const f2fs_instance *fs) { return fs->cp_image->cp_flags; }
static inline bool f2fs_cp_flag(const f2fs_instance *fs, u32 f) { return fs->cp_image && (f2fs_cp_flags(fs) & f); }
static inline u32 f2fs_cp_payload(const f2fs_instance *fs) { return fs->super_record->cp_payload; }
void f2fs_inc_page_count(f2fs_instance *fs, count_type t);
// Records the current tick as the last event of that kind; a request also restarts the discard and
// cleaning idle clocks.
void f2fs_note_event_time(f2fs_instance *fs, f2fs_event kind);
void f2fs_dec_page_count(f2fs_instance *fs, count_type t);

// ---- messages and error states (super.cpp) ------------------------------------------------------------------

void f2fs_sb_printk(f2fs_instance *fs, const char *fmt, ...) __printf(2, 3);
void f2fs_set_need_fsck(f2fs_instance *fs);
void f2fs_halt_checkpoints(f2fs_instance *fs, bool from_io_completion);
bool f2fs_checkpoint_error(const f2fs_instance *fs);

// The "crc32" CRC of `len` bytes from `crc`, never inverted.
u32 f2fs_chksum(f2fs_instance *fs, u32 crc, const void *data, size_t len);

// ---- superblock (super.cpp) ----------------------------------------------------------------------------------

int f2fs_check_super_copy(f2fs_instance *fs, struct buffer_head *bh);
int f2fs_read_super_copies(f2fs_instance *fs, bool *recovery);
int f2fs_rewrite_superblock(f2fs_instance *fs, bool recover);
int f2fs_write_super_block(struct buffer_head *bh, const f2fs_disk_super *record);
void f2fs_init_geometry(f2fs_instance *fs);

// ---- options (options.cpp) ------------------------------------------------------------------------------------

void f2fs_default_options(f2fs_instance *fs);
// `sb_read_only` is the read-only state the feature checks judge (at remount, the state asked for, so
// that a quota volume never turns read-write); norecovery at a remount looks at the present state.
int f2fs_parse_options(f2fs_instance *fs, const char *text, bool remount, bool sb_read_only);
// Appends the shown options to `buf` (at most `size` bytes, terminated); their length.
size_t f2fs_show_options(f2fs_instance *fs, char *buf, size_t size, bool sb_read_only);

// ---- metadata blocks and address checks (meta.cpp) ------------------------------------------------------------

enum blkaddr_kind : u32 {
  META_CP = 0, META_NAT, META_SIT, META_SSA, META_MAX, META_POR, DATA_GENERIC, DATA_GENERIC_ENHANCE,
  DATA_GENERIC_ENHANCE_READ, DATA_GENERIC_ENHANCE_UPDATE, META_GENERIC,
};

bool f2fs_check_block_address(f2fs_instance *fs, u32 blkaddr, blkaddr_kind kind);
// Whether the block is valid in its segment's current validity map.
bool f2fs_block_live(f2fs_instance *fs, u32 blkaddr);
// The checkpoint version node footers carry (with crc recovery the checkpoint's checksum above it).
u64 f2fs_footer_cp_version(f2fs_instance *fs);
// Metadata pages: the page cache of the metadata inode (a detached mapping on a made-up instance),
// indexed by block address.  A metadata block, locked and up to date, or an error pointer; release
// with put_meta_page.
struct page *f2fs_get_meta_page_locked(f2fs_instance *fs, u32 blkaddr, bool is_meta);
struct page *f2fs_read_meta_page(f2fs_instance *fs, u32 blkaddr);
struct page *f2fs_read_meta_page_or_stop(f2fs_instance *fs, u32 blkaddr);
// A main-area block read through the metadata cache (roll-forward, summary rebuilds).
struct page *f2fs_read_recovery_page(f2fs_instance *fs, u32 blkaddr);
void f2fs_put_meta_page(struct page *page);
// The bytes of a metadata page (the mapping keeps its pages in low memory).
u8 *f2fs_meta_bytes(struct page *page);
int f2fs_readahead_meta_pages(f2fs_instance *fs, u32 start, int nrpages, blkaddr_kind kind, bool sync);
struct page *f2fs_prepare_meta_page(f2fs_instance *fs, u32 blkaddr);
void f2fs_readahead_meta_page_if_absent(f2fs_instance *fs, u32 blkaddr);
int f2fs_meta_set_page_dirty(struct page *page);
// Marks a page of the meta or node mapping dirty under count t: uptodate,
// private with a reference the first time it is; 1 when it became dirty,
// 0 when it already was.
int f2fs_mark_mapping_page_dirty(struct page *page, count_type t);
long f2fs_write_dirty_meta_pages(f2fs_instance *fs, page_type type, long limit, int io_type);
// The metadata mapping's write-back: one page (locked, cleared for I/O; unlocked unless redirtied)
// and the writepage and writepages slots.
int f2fs_meta_write_one(struct page *page, struct writeback_request *wbc, u32 io_type);
int f2fs_meta_writepage(struct page *page, struct writeback_request *wbc);
int f2fs_meta_writepages(struct address_space *mapping, struct writeback_request *wbc);
extern const struct aops f2fs_meta_aops;
// Drops the cached metadata page of a block that was given up.
void f2fs_drop_meta_cache_block(f2fs_instance *fs, u32 blkaddr);
// Test hook: the next `n` metadata reads fail with `err`.
void f2fs_meta_fail_reads(f2fs_instance *fs, int n, int err);

// ---- checkpoint (checkpoint.cpp) --------------------------------------------------------------------------------

u32 f2fs_checkpoint_checksum(f2fs_instance *fs, const f2fs_disk_checkpoint *cp);
struct page *f2fs_read_checkpoint_version(f2fs_instance *fs, u32 blkaddr, u64 *version);
struct page *f2fs_validate_checkpoint_pack(f2fs_instance *fs, u32 start, u64 *version);
int f2fs_check_checkpoint(f2fs_instance *fs);
int f2fs_load_checkpoint(f2fs_instance *fs);
void *f2fs_sit_bitmap_ptr(f2fs_instance *fs);
void *f2fs_nat_bitmap_ptr(f2fs_instance *fs);
u32 f2fs_nat_bits_blocks(f2fs_instance *fs);
u32 f2fs_start_cp_addr(f2fs_instance *fs);

// ---- I/O requests (data.cpp) -------------------------------------------------------------------------------------

int f2fs_init_write_io(f2fs_instance *fs);
void f2fs_destroy_write_io(f2fs_instance *fs);
// The filler-page pool of the io_bits option: 2 x (I/O size - 1) pages; 0 or -ENOMEM.
int f2fs_io_align_pool_setup(f2fs_instance *fs);
void f2fs_io_align_pool_teardown(f2fs_instance *fs);
// A bio of the filesystem's own set, allocated without starting I/O when `no_io` is set; one aimed at a
// request's address with the read or write end routine.
struct bio *f2fs_bio_alloc(f2fs_instance *fs, unsigned int npages, bool no_io);
struct bio *f2fs_bio_alloc_for_request(f2fs_io_request *req, unsigned int npages, bool is_read);
// The data_io_flag and node_io_flag settings added to a DATA or NODE request's flags.
void f2fs_attach_io_flags(f2fs_io_request *req);
// Submits a bio; DATA and NODE writes are first filled up to the I/O size (and follow the plug in LFS mode).
void f2fs_submit_bio_padded(f2fs_instance *fs, struct bio *bio, page_type type);
void f2fs_submit_bio(f2fs_instance *fs, struct bio *bio, page_type type);
// The end routine of every write bio built here.
void f2fs_write_bio_end(struct bio *bio);
// A page whose loss no checkpoint may commit (counted as checkpoint data under write-back).
bool f2fs_is_checkpoint_bound_page(f2fs_instance *fs, struct page *page);
// Whether the bio holds `want`, a page of `inode`, or (ino not 0) a node page whose footer names ino.
bool f2fs_bio_holds_page(struct bio *bio, struct page *want, struct inode *inode, u32 ino, f2fs_instance *fs);
void f2fs_bio_entry_cache_destroy();
void f2fs_bioset_teardown();
int f2fs_submit_one_page_bio(f2fs_io_request *req);
void f2fs_queue_page_in_merged_bio(f2fs_io_request *req);
void f2fs_flush_merged_bio(f2fs_instance *fs, page_type type);
void f2fs_flush_all_merged_bios(f2fs_instance *fs);
void f2fs_flush_merged_bio_if_holds(f2fs_instance *fs, struct inode *inode, struct page *page, u32 ino,
                                     page_type type);
int f2fs_merge_ipu_page(f2fs_io_request *req);
// The device holding `blkaddr` (the first whose range holds it), the address relative to it in
// *relative, and, with a bio, the bio pointed there.
struct bdev *f2fs_bio_target_device(f2fs_instance *fs, u32 blkaddr, struct bio *bio, u32 *relative = nullptr);
int f2fs_device_index_of(f2fs_instance *fs, u32 blkaddr);
void f2fs_flush_ipu_bio(f2fs_instance *fs, struct bio **slot, struct page *page);
// Test hook: called with each bio the layer submits, instead of the device.
void f2fs_set_submit_hook(void (*hook)(struct bio *bio, page_type type));

// ---- segment manager (segment.cpp) -----------------------------------------------------------------------------------

static inline u32 f2fs_main_segs(const f2fs_instance *fs) { return fs->sm->main_segments; }
u32 f2fs_get_segno(f2fs_instance *fs, u32 blkaddr);
void f2fs_sit_adjust_block(f2fs_instance *fs, u32 blkaddr, int delta);
int f2fs_build_segment_manager(f2fs_instance *fs);
void f2fs_destroy_segment_manager(f2fs_instance *fs);
int f2fs_restore_log_summaries(f2fs_instance *fs);
u32 f2fs_summary_pages_needed(f2fs_instance *fs, bool for_ra);
int f2fs_journal_find_slot(f2fs_disk_journal *journal, int kind, u32 key, bool alloc);
int f2fs_sit_load(f2fs_instance *fs);
void f2fs_sit_update_age(f2fs_instance *fs, u32 blkaddr, u64 old_age);
void f2fs_segment_mark_dirty_class(f2fs_instance *fs, u32 segno, u32 cls);
void f2fs_segment_clear_dirty_class(f2fs_instance *fs, u32 segno, u32 cls);
void f2fs_segment_refresh_dirty(f2fs_instance *fs, u32 segno);
void f2fs_segment_release_free(f2fs_instance *fs, u32 segno, bool in_memory_log);
void f2fs_segment_take_free(f2fs_instance *fs, u32 segno);
void f2fs_move_empty_dirty_to_prefree(f2fs_instance *fs);
void f2fs_free_block_address(f2fs_instance *fs, u32 blkaddr);
bool f2fs_block_valid_in_checkpoint(f2fs_instance *fs, u32 blkaddr);
u32 f2fs_count_unusable_blocks(f2fs_instance *fs);
int f2fs_check_cp_disable_room(f2fs_instance *fs, u32 unusable);
bool f2fs_segment_free_slot_exists(f2fs_instance *fs, u32 segno);
struct page *f2fs_get_summary_page(f2fs_instance *fs, u32 segno);
void f2fs_update_meta_page(f2fs_instance *fs, const void *src, u32 blkaddr);
void f2fs_write_log_summary(f2fs_instance *fs, u32 type, u32 blkaddr);
void f2fs_store_data_summaries(f2fs_instance *fs, u32 start);
void f2fs_store_node_summaries(f2fs_instance *fs, u32 start);
void f2fs_release_special_cursegs(f2fs_instance *fs);
void f2fs_reclaim_special_cursegs(f2fs_instance *fs);
void f2fs_curseg_add_summary(f2fs_instance *fs, u32 type, const f2fs_disk_summary *sum);
// Each data and node log's next block must be free in its segment (and, in LFS mode, every block after it).
int f2fs_check_logs(f2fs_instance *fs);
void f2fs_curseg_reset(f2fs_instance *fs, u32 type, bool modified);

// A checkpoint request as the SIT flush sees it: why it is written and, for FITRIM, the range.
constexpr u32 CP_REASON_UMOUNT = 0x1, CP_REASON_FASTBOOT = 0x2, CP_REASON_SYNC = 0x4, CP_REASON_RECOVERY = 0x8,
              CP_REASON_DISCARD = 0x10, CP_REASON_TRIMMED = 0x20, CP_REASON_PAUSE = 0x40, CP_REASON_RESIZE = 0x80;
struct f2fs_cp_request {
  u32 reason;
  u64 trim_start, trim_end, trim_minlen;
};

// One SIT block with dirty entries while they are flushed.
struct f2fs_sit_entry_set {
  struct list_head set_list;
  u32 start_segno;  // first segment of the SIT block
  u32 entry_cnt;
};

int f2fs_segment_caches_create();
void f2fs_segment_caches_destroy();
void f2fs_write_dirty_sit_entries(f2fs_instance *fs, const f2fs_cp_request *req);
void f2fs_set_prefree_as_free(f2fs_instance *fs);

// ---- log selection and segment allocation (alloc.cpp) ---------------------------------------------------------

enum { GC_NORMAL = 0, GC_IDLE_CB = 1, GC_IDLE_GREEDY = 2, GC_IDLE_AT = 3, GC_URGENT_HIGH = 4, GC_URGENT_LOW = 5 };
enum { WRITE_LIFE_NOT_SET = 0, WRITE_LIFE_NONE = 1, WRITE_LIFE_SHORT = 2, WRITE_LIFE_MEDIUM = 3,
       WRITE_LIFE_LONG = 4, WRITE_LIFE_EXTREME = 5 };
constexpr u8 FADVISE_COLD_BIT = 0x01, FADVISE_HOT_BIT = 0x20;

// What the write path knows of a page when it picks its log.
struct f2fs_page_placement {
  bool is_dir;              // data of a directory
  bool cold_data;           // the cleaner marked the page cold
  bool compressed_regular;  // data of a regular file marked as compressed
  bool hot_inode;           // the inode is flagged hot data, atomic write or volatile write
  u8 advise;                // the inode's advise bits
  u32 write_hint;           // the inode's write-lifetime hint
  u32 footer_flag;          // node pages: the footer's flag word (offset << 3 | marks)
};

u32 f2fs_choose_log(f2fs_io_request *req, const f2fs_page_placement &p);
u32 f2fs_hint_to_log(u32 hint);
u32 f2fs_log_to_hint(const f2fs_instance *fs, page_type type, temp_type temp);
bool f2fs_need_ssr(f2fs_instance *fs);
bool f2fs_lacks_free_sections(f2fs_instance *fs, u32 freed, u32 needed);
extern const f2fs_sit_ops f2fs_default_sit_ops;
void f2fs_switch_to_new_segment(f2fs_instance *fs, u32 type);
// The log continues in its next_segno, reusing that segment's free blocks.
void f2fs_switch_to_ssr(f2fs_instance *fs, u32 type);
void f2fs_new_data_segments(f2fs_instance *fs);
void f2fs_move_log_for_resize(f2fs_instance *fs, u32 type, u32 first, u32 last);
void f2fs_init_atgc_log(f2fs_instance *fs);
void f2fs_atgc_get_segment(f2fs_instance *fs, u32 type, u32 search_type, int mode, u64 age);
void f2fs_next_free_offset(f2fs_instance *fs, u32 type, u32 start);
// ---- cleaning (gc.cpp) ---------------------------------------------------------------------------------

// The cleaner's mark on a data page: its next write goes out of place to a cold log.
static inline void f2fs_set_cold_mark(struct page *page) { page_flag_set(page, PG_owner_priv_1); }
static inline void f2fs_clear_cold_mark(struct page *page) { page_flag_clear(page, PG_owner_priv_1); }
constexpr u32 NO_CHECK_TYPE = 8;  // victim selection for any log type
enum { BG_GC = 0, FG_GC = 1 };  // cleaning types
// A victim for the log type: a hole-reuse segment (SSR, AT_SSR) or a section to clean (LFS) for
// background or foreground cleaning. *result names a given segment or NULL_SEGNO. 0, -EBUSY or
// -ENODATA. The caller holds sentry_lock for writing; seglist_lock is taken here.
int f2fs_select_victim(f2fs_instance *fs, u32 *result, int gc_type, u32 type, int mode, u64 age);
// The dirty-segment information's table: cleaning and the segment manager choose through it.
struct f2fs_victim_ops {
  int (*select_victim)(f2fs_instance *fs, u32 *result, int gc_type, u32 type, int mode, u64 age);
};
void f2fs_gc_manager_setup(f2fs_instance *fs);
int f2fs_gc_caches_create();
void f2fs_gc_caches_destroy();
void f2fs_gc_victim_cache_destroy();
// One cleaning run; the caller holds gc_lock for writing, which is released before the return. 0, -EAGAIN
// (a synchronous pass freed no section), -EINVAL, -EIO, or the error of selection or checkpointing.
int f2fs_run_gc(f2fs_instance *fs, bool sync, bool background, bool force, u32 segno);
int f2fs_gc_thread_start(f2fs_instance *fs);
void f2fs_gc_thread_stop(f2fs_instance *fs);
// A pinned file's cleaning failures: counts one more when inc; past gc_pin_file_thresh the pin is
// dropped with a warning and -EAGAIN returned.
int f2fs_pin_file_control(struct inode *inode, bool inc);
// Reads, write-back, direct I/O, discards or cache flushes still queued.
bool f2fs_io_in_flight(f2fs_instance *fs);
// No I/O in flight and idle_seconds past the event clock `since` (or the urgent tuning modes say so).
bool f2fs_io_idle(f2fs_instance *fs, f2fs_event since, u32 idle_seconds);
void f2fs_gc_thread_wake(f2fs_instance *fs);
// The ioctl slot of regular files and directories (ioctl.cpp).
long f2fs_file_ioctl(struct file *file, unsigned int cmd, unsigned long arg);

// ---- block allocation and write-out (block_write.cpp) ------------------------------------------------

struct f2fs_dnode_handle;

// The next block of log `type` for a page leaving memory: summary recorded, SIT moved from the old
// address to the new one, the log switched when its segment is full; a node page's footer gets the
// log's next position and the checkpoint version; the request is queued on its write slot. 0, or
// -ENOSPC when the log has no block left and no new segment could be found.
int f2fs_allocate_block_for_write(f2fs_instance *fs, struct page *page, u32 old_blkaddr, u32 *new_blkaddr,
                                  const f2fs_disk_summary *sum, u32 type, f2fs_io_request *req);
// Chooses the log, allocates and queues the page into the merged bio; 0 or -ENOSPC.
int f2fs_write_page_to_log(const f2fs_disk_summary *sum, f2fs_io_request *req, const f2fs_page_placement &p);
// Queues a metadata page (locked, cleared for I/O) into the merged metadata bio at its own address.
void f2fs_write_meta_page(f2fs_instance *fs, struct page *page, u32 io_type);
// A node page (locked, under write-back) to its node log; the new address in req->new_blkaddr.
int f2fs_write_node_page_to_log(u32 nid, f2fs_io_request *req);
// A data page out of place; the new address goes into the direct node.
int f2fs_write_data_to_new_block(f2fs_dnode_handle *dn, f2fs_io_request *req, const f2fs_page_placement &p);
// A data page rewritten at req->old_blkaddr; -EUCLEAN when that segment holds no data.
int f2fs_write_data_in_place(f2fs_io_request *req, const f2fs_page_placement &p);
// Waits until the page is no longer under write-back, submitting the bios that hold it first.
// Block replacement for recovery, cleaning and range moves: the summary of `new_blkaddr` written
// through the data log owning its segment and the SIT moved from `old_blkaddr`; with `recover_log` the
// log returns to where it was (and the new block is counted only with `recover_new`).
void f2fs_swap_block_address(f2fs_instance *fs, const f2fs_disk_summary *sum, u32 old_blkaddr, u32 new_blkaddr,
                             bool recover_log, bool recover_new, bool from_gc);
void f2fs_dnode_replace_block(f2fs_dnode_handle *dn, u32 old_blkaddr, u32 new_blkaddr, u8 version, bool recover_log,
                              bool recover_new);
void f2fs_wait_page_writeback_done(f2fs_instance *fs, struct page *page, page_type type, bool ordered, bool locked);
// For a regular file whose reads need post-processing (encrypted or compressed): waits for the
// write-back of the copy of a data block (count consecutive blocks) held in the metadata pages.
// A regular file whose reads are post-processed (encrypted, or flagged compressed).
bool f2fs_reads_post_processed(struct inode *inode);
void f2fs_wait_block_writeback(struct inode *inode, u32 blkaddr);
void f2fs_wait_block_range_writeback(struct inode *inode, u32 blkaddr, u32 count);
void f2fs_note_device_dirty(f2fs_io_request *req);
void f2fs_balance_free_space(f2fs_instance *fs, bool need);
void f2fs_balance_background(f2fs_instance *fs, bool from_bg);
// The slot operations of a filled direct-node handle: write data_blkaddr into its slot; the same after
// waiting for the node page's write-back, dirtying it; and with a new address, told to the extent cache.
void f2fs_dnode_set_slot(f2fs_dnode_handle *dn);
void f2fs_dnode_store_blkaddr(f2fs_dnode_handle *dn);
void f2fs_dnode_update_blkaddr(f2fs_dnode_handle *dn, u32 blkaddr);

// ---- node blocks and the node tree (node.cpp) ----------------------------------------------------------------------

constexpr u32 ADDRS_PER_INODE = 923;        // address slots of an inode block before any reservation
constexpr u32 ADDRS_PER_BLOCK = 1018;       // address slots of a direct node
constexpr u32 NIDS_PER_BLOCK = 1018;        // node-id slots of an indirect node
constexpr u32 NODES_PER_INODE = 5;          // node ids kept in the inode block
constexpr u32 NODE_ID_SLOT_BASE = 924;      // offset code of the inode's first node-id slot
constexpr u32 XATTR_NODE_OFFSET = 0x1FFFFFFFu;
constexpr u32 NODE_COLD_MARK = 0x1, NODE_FSYNC_MARK = 0x2, NODE_DENTRY_MARK = 0x4, NODE_OFFSET_SHIFT = 3;

// Inline flags (byte 3 of an inode block).
constexpr u8 INLINE_XATTR = 0x1, INLINE_DATA = 0x2, INLINE_DENTRY = 0x4, DATA_EXIST = 0x8, INLINE_DOTS = 0x10,
             EXTRA_ATTR = 0x20, PIN_FILE = 0x40;
constexpr u32 FILE_COMPRESSED_FL = 0x4;

struct __packed f2fs_disk_extent {
  __le32 fofs;
  __le32 blk;
  __le32 len;
};
static_assert(sizeof(f2fs_disk_extent) == 12);

struct __packed f2fs_disk_inode {
  __le16 mode;
  u8 advise;
  u8 inline_flags;
  __le32 uid, gid, link_count;
  __le64 size, i_blocks, atime, ctime, mtime;
  __le32 atime_ns, ctime_ns, mtime_ns, generation;
  __le32 dir_depth;  // pin_gc_failures for regular files
  __le32 xattr_nid, file_flags, pino, name_len;
  u8 name[255];
  u8 dir_level;
  f2fs_disk_extent largest_extent;
  union {
    struct __packed {
      __le16 i_extra_isize;
      __le16 i_inline_xattr_size;
      __le32 project_id;
      __le32 inode_checksum;
      __le64 crtime;
      __le32 crtime_ns;
      __le64 i_compr_blocks;
      u8 compress_algorithm;
      u8 log_cluster_size;
      __le16 reserved;
    } extra;
    __le32 addr[ADDRS_PER_INODE];
  };
  __le32 nid[NODES_PER_INODE];
};
static_assert(sizeof(f2fs_disk_inode) == 4072);
static_assert(__builtin_offsetof(f2fs_disk_inode, largest_extent) == 348);
static_assert(__builtin_offsetof(f2fs_disk_inode, addr) == 360);
static_assert(__builtin_offsetof(f2fs_disk_inode, extra.inode_checksum) == 368);
static_assert(__builtin_offsetof(f2fs_disk_inode, extra.log_cluster_size) == 393);
static_assert(__builtin_offsetof(f2fs_disk_inode, nid) == 4052);

struct __packed f2fs_node_footer {
  __le32 nid;
  __le32 ino;
  __le32 flag;  // marks in bits 0-2, the node offset above
  __le64 cpver;
  __le32 next_blkaddr;
};
static_assert(sizeof(f2fs_node_footer) == 24);

struct __packed f2fs_disk_node_block {
  union {
    f2fs_disk_inode inode;
    __le32 addr[ADDRS_PER_BLOCK];  // direct node
    __le32 nid[NIDS_PER_BLOCK];    // indirect node
    u8 xattr[4072];
  };
  f2fs_node_footer footer;
};
static_assert(sizeof(f2fs_disk_node_block) == BLKSIZE);
static_assert(__builtin_offsetof(f2fs_disk_node_block, footer) == 4072);

// The slot counts of one inode's node tree: usable inode addresses and addresses per direct node.
struct f2fs_node_geometry {
  u32 addrs_per_inode;
  u32 addrs_per_block;
  u32 first_slot;  // first usable inode slot (the extra-attribute area comes before it)
};

// A path through the node tree: the level (0-3), the slot at each level and the node offsets.
struct f2fs_node_path_result {
  int level;
  u32 slot[4];
  u32 offset[4];
};

static inline u32 f2fs_footer_offset(const f2fs_disk_node_block *n) { return n->footer.flag >> NODE_OFFSET_SHIFT; }
static inline bool f2fs_is_inode_block(const f2fs_disk_node_block *n) { return n->footer.ino == n->footer.nid; }
// Geometry from the slot reservations; `log_cluster` 0 for a file that is not compressed.
f2fs_node_geometry f2fs_make_node_geometry(u32 extra_isize, u32 inline_xattr_words, u32 log_cluster);
// Geometry read from an inode block itself (callers that hold no in-memory inode).
f2fs_node_geometry f2fs_node_geometry_of_block(const f2fs_instance *fs, const f2fs_disk_node_block *inode_block);
// The same from an in-memory inode's state.
f2fs_node_geometry f2fs_node_geometry_of_inode(const struct inode *inode);
bool f2fs_is_dnode_offset(u32 ofs);
int f2fs_node_path(const f2fs_node_geometry &g, u64 index, f2fs_node_path_result *path);
u64 f2fs_dnode_first_block_index(u32 ofs, const f2fs_node_geometry &g);
u64 f2fs_next_dnode_page_offset(const f2fs_node_geometry &g, u64 index, u32 max_level, u32 cur_level);
// Block address in slot `ofs_in_node` of a node block (the inode block counts from its first usable slot).
u32 f2fs_node_slot_address(const f2fs_disk_node_block *n, bool is_inode, const f2fs_node_geometry &g, u32 ofs_in_node);

// ---- the node address table (nat.cpp) --------------------------------------------------------------------------------

constexpr u8 NAT_IN_CHECKPOINT = 0x1, NAT_INODE_FSYNCED = 0x2, NAT_FSYNC_DONE = 0x4, NAT_DIRTY = 0x8,
             NAT_NEW_RESERVED = 0x10;

struct f2fs_node_info {
  u32 nid;
  u32 ino;
  u32 blkaddr;
  u8 version;
};

// One cached NAT entry; clean entries sit on the manager's clean list, least recently used first.
struct f2fs_nat_entry {
  struct list_head list;
  f2fs_node_info ni;
  u8 flags;
};

struct f2fs_node_manager {
  u32 nat_blkaddr;
  u32 nat_block_count;  // NAT blocks per copy
  u32 nid_limit;
  u32 unused_nid_count;
  u32 scan_cursor_nid;
  u32 ram_thresh, ra_nid_pages, dirty_nats_ratio;
  struct xa_array nat_cache_tree;
  struct rwsem nat_tree_lock;
  struct list_head clean_nat_list;
  spinlock_t clean_list_lock;
  u32 nat_cached_count, nat_dirty_count, nat_clean_count;
  u8 *nat_copy_bitmap;
  u32 nat_copy_bitmap_size;
  struct address_space *node_mapping;  // node pages by node id
  // Sets of dirty entries by NAT block number.
  struct xa_array nat_set_tree;
  // The checkpoint's trailer when it is in use: a check value, then per NAT block a full bit and an
  // empty bit (least significant bit first).
  u8 *nat_bits;
  u32 nat_bits_block_count;
  u8 *full_block_bits, *empty_block_bits;

  // Free node ids: the index of queued and reserved ids, the queue in insertion order, and per NAT
  // block whether its free bits are known, the bits and their count.
  struct xa_array free_nid_tree;
  struct list_head free_nid_queue;
  spinlock_t nid_list_lock;
  u32 queued_nid_count, reserved_nid_count;
  struct mutex build_lock;
  unsigned long *nat_block_scanned;
  u8 *nat_block_free_bits;
  u16 *nat_block_free_count;
};

enum { NID_QUEUED = 0, NID_RESERVED = 1 };
struct f2fs_free_nid {
  struct list_head list;
  u32 nid;
  int state;
};

// The dirty entries of one NAT block; `set_list` links the sets while they are flushed.
struct f2fs_nat_entry_set {
  struct list_head set_list;
  struct list_head entry_list;
  u32 set;  // NAT block number
  u32 entry_count;
};

extern struct kmem_cache *f2fs_nat_entry_set_cache;
int f2fs_check_nid_range(f2fs_instance *fs, u32 nid);
// Records a node's new block address (NEW_ADDR for a node not yet written, NULL_ADDR when it is removed).
void f2fs_set_node_blkaddr(f2fs_instance *fs, const f2fs_node_info *ni, u32 new_blkaddr, bool fsync_done);
// Moves the hot-data log's NAT journal into the cache as dirty entries; caller holds nat_tree_lock for writing.
void f2fs_nat_journal_drain(f2fs_instance *fs);
// The sets in flush order onto `out` through their set_list: small sets first in ascending size, those
// that cannot share the journal after them; caller holds nat_tree_lock for writing.
void f2fs_nat_order_sets(f2fs_instance *fs, struct list_head *out);
// Writes the dirty NAT entries at a checkpoint, to the hot-data log's journal while sets fit, else to the
// other copy of their NAT block; 0 or the error of reading a NAT block.
struct f2fs_cp_request;
int f2fs_nat_flush(f2fs_instance *fs, const f2fs_cp_request *req);
bool f2fs_need_dentry_mark(f2fs_instance *fs, u32 ino);
bool f2fs_node_is_checkpointed(f2fs_instance *fs, u32 nid);
bool f2fs_inode_block_needs_update(f2fs_instance *fs, u32 ino);
// Address of NAT block `block` in its current copy.
u32 f2fs_nat_block_address(const f2fs_node_manager *nm, u32 block);
int f2fs_lookup_node_info(f2fs_instance *fs, u32 nid, f2fs_node_info *ni);
u32 f2fs_shed_clean_nats(f2fs_instance *fs, u32 count);
int f2fs_node_manager_setup(f2fs_instance *fs);
void f2fs_node_manager_teardown(f2fs_instance *fs);
// The node manager's object caches, made at filesystem registration and destroyed on its undo path.
int f2fs_create_node_caches();
void f2fs_destroy_node_caches();
// The cache holds the id with a block or as not yet checkpointed: the id is not free.
bool f2fs_nat_cache_claims(f2fs_instance *fs, u32 nid);

// ---- free node ids (free_nid.cpp) ------------------------------------------------------------------------------

extern struct kmem_cache *f2fs_free_nid_cache;
void f2fs_update_free_nid_bits(f2fs_node_manager *nm, u32 nid, bool set, bool build);
bool f2fs_queue_free_nid(f2fs_instance *fs, u32 nid, bool build, bool update);
void f2fs_unqueue_free_nid(f2fs_instance *fs, u32 nid);
int f2fs_refill_free_nids(f2fs_instance *fs, bool sync, bool mount);
bool f2fs_take_free_nid(f2fs_instance *fs, u32 *nid);
void f2fs_nid_alloc_commit(f2fs_instance *fs, u32 nid);
void f2fs_nid_alloc_abort(f2fs_instance *fs, u32 nid);
u32 f2fs_shed_free_nids(f2fs_instance *fs, u32 count);
int f2fs_free_nids_setup(f2fs_instance *fs);
void f2fs_free_nids_teardown(f2fs_instance *fs);

// ---- memory limits and the cache shrinker (shrinker.cpp) ------------------------------------------------

enum { F2FS_MEM_FREE_NIDS = 0, F2FS_MEM_NAT_ENTRIES = 1, F2FS_MEM_DIRTY_DENTS = 2, F2FS_MEM_INODE_LISTS = 3,
       F2FS_MEM_EXTENT_CACHE = 4, F2FS_MEM_ATOMIC_PAGES = 5, F2FS_MEM_BASE = 6 };

struct shrink_request;
extern struct kmem_cache *f2fs_nat_entry_cache;
bool f2fs_memory_allows(f2fs_instance *fs, int kind);
void f2fs_shrinker_add_fs(f2fs_instance *fs);
void f2fs_shrinker_remove_fs(f2fs_instance *fs);
unsigned long f2fs_cache_count_objects(struct shrink_request *req);
unsigned long f2fs_cache_scan_objects(struct shrink_request *req);
int f2fs_register_cache_shrinker();
void f2fs_unregister_cache_shrinker();

// ---- node pages (node_page.cpp) ---------------------------------------------------------------------------------

f2fs_disk_node_block *f2fs_node_of(struct page *page);
extern const struct aops f2fs_node_aops;
void f2fs_node_mapping_destroy(f2fs_instance *fs);
void f2fs_put_node_page(struct page *page, bool unlock);
// 1 when the page was already up to date (still locked), 0 when a read was submitted, or an error.
int f2fs_read_node_block(f2fs_instance *fs, struct page *page, u32 op_flags);
// A locked, referenced, up-to-date node page whose footer names `nid`, or an error pointer.
struct page *f2fs_fetch_node_page(f2fs_instance *fs, u32 nid, struct page *parent, u32 slot);
struct page *f2fs_read_node_page(f2fs_instance *fs, u32 nid);
struct page *f2fs_read_child_node_page(f2fs_instance *fs, struct page *parent, u32 slot);
void f2fs_readahead_node_page(f2fs_instance *fs, u32 nid);
void f2fs_readahead_child_nodes(f2fs_instance *fs, struct page *parent, u32 first, u32 count);
int f2fs_node_page_mark_dirty(struct page *page);
void f2fs_node_page_clear_dirty(struct page *page);
int f2fs_rebuild_node_summary(f2fs_instance *fs, u32 segno, f2fs_disk_summary_block *sum);

// ---- node write-back and fsync marks (node_write.cpp) -------------------------------------------------------

struct f2fs_fsync_node_entry {
  struct list_head list;
  struct page *page;
  u32 seq;
};
extern struct kmem_cache *f2fs_fsync_node_entry_cache;

// Writes one node page (locked, its dirty flag cleared for I/O): 0, or AOP_WRITEPAGE_ACTIVATE when it
// was put back to dirty and stays locked.
int f2fs_write_node_page(struct page *page, bool atomic, bool *submitted, struct writeback_request *wbc, bool balance,
                         int io_kind, u32 *seq);
int f2fs_node_writepage(struct page *page, struct writeback_request *wbc);
int f2fs_node_writepages(struct address_space *mapping, struct writeback_request *wbc);
// Three passes over the dirty node pages: indirect nodes, directory dnodes, file dnodes.
int f2fs_write_dirty_node_pages(f2fs_instance *fs, struct writeback_request *wbc, bool balance, int io_kind);
int f2fs_write_fsync_dnodes(f2fs_instance *fs, struct inode *inode, struct writeback_request *wbc, bool atomic,
                            u32 *seq);
bool f2fs_is_fsync_dnode_page(f2fs_instance *fs, struct page *page);
void f2fs_del_fsync_node_entry(f2fs_instance *fs, struct page *page);
int f2fs_wait_fsync_node_writeback(f2fs_instance *fs, u32 seq);
void f2fs_init_fsync_node_tracking(f2fs_instance *fs);
void f2fs_reset_node_tracking_count(f2fs_instance *fs);
void f2fs_flush_inode_inline_data(f2fs_instance *fs, u32 ino);
void f2fs_flush_all_inline_data(f2fs_instance *fs);
// Moves a node page for the cleaner (page locked and referenced; both are given up): a foreground move
// writes it now (0, or -EAGAIN when it could not be written), a background one leaves it dirty.
int f2fs_migrate_node_page(struct page *page, bool foreground);

// ---- writing checkpoints (checkpoint_write.cpp) --------------------------------------------------------------

int f2fs_run_checkpoint(f2fs_instance *fs, const f2fs_cp_request *req);
int f2fs_pause_checkpoints(f2fs_instance *fs);
void f2fs_resume_checkpoints(f2fs_instance *fs);

// ---- the walk to a direct node (node.cpp) ------------------------------------------------------------------------

enum { DNODE_ALLOC = 0, DNODE_LOOKUP = 1, DNODE_LOOKUP_RA = 2 };

// The caller's handle on the direct node of one file block.
struct f2fs_dnode_handle {
  f2fs_instance *fs;
  struct inode *inode;  // the file's in-memory inode, when the caller has one
  u32 ino;
  struct page *inode_page;
  struct page *node_page;  // the direct node, or the inode block for an index inside it
  u32 nid;
  u32 ofs_in_node;  // slot inside node_page, from its first usable slot
  bool inode_page_locked;
  bool node_changed;
  u8 cur_level, max_level;  // where a lookup stopped, and the depth of the full path
  u32 data_blkaddr;
  f2fs_node_geometry geometry;
};

// A new node of the handle's inode at node offset `ofs`, id dn->nid: counted, NEW_ADDR in the NAT, its
// page zeroed with the footer written, locked and dirty; or an error pointer (-EPERM, -ENOMEM, -ENOSPC).
struct page *f2fs_create_node_page(f2fs_dnode_handle *dn, u32 ofs);
struct page *f2fs_create_inode_page(struct inode *inode);
void f2fs_dnode_handle_init(f2fs_dnode_handle *dn, f2fs_instance *fs, u32 ino, struct page *inode_page,
                            struct page *node_page, u32 nid);
void f2fs_dnode_handle_release(f2fs_dnode_handle *dn);
// A handle on the inode's own block with nothing read yet (the walk reads it).
void f2fs_dnode_handle_init_inode(f2fs_dnode_handle *dn, struct inode *inode);
// The number of address slots of the handle's node, and the address held in its slot `ofs`.
u32 f2fs_dnode_slot_count(const f2fs_dnode_handle *dn);
u32 f2fs_dnode_slot_address(const f2fs_dnode_handle *dn, u32 ofs);
int f2fs_find_dnode_for_index(f2fs_dnode_handle *dn, u64 index, int mode);

// ---- inode records (inode.cpp) ---------------------------------------------------------------------------------

u32 f2fs_inode_block_checksum(f2fs_instance *fs, const f2fs_disk_node_block *n);
bool f2fs_inode_checksum_applies(f2fs_instance *fs, struct page *page);
bool f2fs_verify_inode_page_checksum(f2fs_instance *fs, struct page *page);
void f2fs_set_inode_page_checksum(f2fs_instance *fs, struct page *page);
// The consistency checks of an inode block read from disk, in order: 0, or -EUCLEAN with the first
// failure's warning and need-fsck.
int f2fs_sanity_check_inode(f2fs_instance *fs, const f2fs_disk_node_block *n);

// ---- in-memory inodes (inode.cpp) ------------------------------------------------------------------------------

// Inode state bits (`state_bits`).
enum f2fs_inode_state : u32 {
  FI_NEW_INODE = 0,
  FI_DIRTY_INODE = 1,
  FI_AUTO_RECOVER = 2,
  FI_DIRTY_DIR = 3,
  FI_INC_LINK = 4,  // the next link raises the link count
  FI_NO_PREALLOC = 5,
  FI_NO_ALLOC = 6,
  FI_FREE_NID = 7,
  FI_HOT_DATA = 8,
  FI_INLINE_XATTR = 9,
  FI_INLINE_DATA = 10,
  FI_INLINE_DENTRY = 11,
  FI_APPEND_WRITE = 12,
  FI_UPDATE_WRITE = 13,
  FI_NEED_IPU = 14,
  FI_ATOMIC_FILE = 15,
  FI_DROP_CACHE = 16,
  FI_VOLATILE_FILE = 17,
  FI_FIRST_BLOCK_WRITTEN = 18,
  FI_DO_DEFRAG = 19,
  FI_DATA_EXIST = 20,
  FI_INLINE_DOTS = 21,
  FI_ATOMIC_COMMIT = 22,  // an atomic commit is writing the held pages
  FI_DIRTY_FILE = 23,
  FI_ATOMIC_REVOKE = 24,  // the held pages were revoked; the commit must fail
  FI_MMAP_FILE = 25,      // the file has been memory-mapped
  FI_EXTRA_ATTR = 26,
  FI_PROJ_INHERIT = 27,
  FI_PIN_FILE = 28,
  FI_COMPRESSED_FILE = 31,
};

struct f2fs_extent_tree;

struct f2fs_mem_inode {
  struct inode vfs_inode;
  u32 file_flags;
  u8 advise, dir_level;
  u32 dir_depth;
  // A failed lookup's hint for the next add of that name: its hash and the first level with room; and
  // the task that looked the name up.
  u32 cached_hash, cached_level;
  struct task_struct *lookup_task;
  u16 pin_gc_failures;
  u32 xattr_nid, pino;
  unsigned long state_bits;
  u16 i_extra_isize, i_inline_xattr_size;
  u32 project_id;
  struct sec_nsec64 crtime;
  u64 i_compr_blocks;
  u8 counted_kinds;           // the inode kinds this inode adds to the instance's counts
  u64 counted_compr_blocks;   // and the saved blocks it adds
  u8 compress_algorithm, log_cluster_size;
  u32 cluster_size;
  struct sec_nsec64 disk_times[4];  // access, change, modification, creation as last written
  loff_t durable_size;
  f2fs_extent_tree *extent_tree;
  bool no_extent;  // the extent cache stays off for this inode until it is evicted
  atomic_t dirty_page_count;
  struct list_head dirty_link, dirty_meta_link;  // on a dirty-pages list, on the dirty-metadata list
  struct list_head inmem_pages, inmem_ilist;     // pages held for an atomic write
  struct rwsem i_sem;                            // size, link count and parent changes
  struct mutex inmem_lock;
  struct task_struct *atomic_writer;             // the task that started the atomic write
  u32 atomic_gc_failures;                        // cleaning passes the held pages kept from moving
  struct rwsem i_gc_rwsem[2];                    // read and write side against the cleaner
  struct rwsem i_mmap_sem;
  struct rwsem i_xattr_sem;
  spinlock_t size_lock;                          // durable_size
  struct task_struct *writer, *cp_writer;        // the tasks writing the inode back, and for a checkpoint
  u32 readahead_index;                           // start of the readahead in progress; ~0 when idle
};

static inline f2fs_mem_inode *F2FS_I(struct inode *inode) { return container_of(inode, f2fs_mem_inode, vfs_inode); }
static inline f2fs_instance *F2FS_SB(struct super_block *sb) { return (f2fs_instance *)sb->s_fs_private; }
static inline bool f2fs_inode_has_state(struct inode *inode, f2fs_inode_state b) {
  return F2FS_I(inode)->state_bits & (1ul << b);
}
// The inode holds data blocks: its block count, less the block of its xattr node, is not 0.
static inline bool f2fs_holds_data_blocks(struct inode *inode) {
  return (inode->i_blocks >> (LOG_BLKSIZE - 9)) > (F2FS_I(inode)->xattr_nid ? 1u : 0u);
}
// A compressed file that holds no data blocks becomes a plain one (marked dirty for sync); false, and
// nothing changed, when it holds some (ioctl_flags.cpp).
bool f2fs_uncompress_empty_file(struct inode *inode);

extern struct kmem_cache *f2fs_inode_cache;
extern const struct super_ops f2fs_super_ops;
int f2fs_inode_cache_create();
void f2fs_inode_cache_destroy();
struct inode *f2fs_get_inode(struct super_block *sb, unsigned long ino);
// As f2fs_get_inode, waiting for write congestion and trying again while memory is short.
struct inode *f2fs_iget_retry_nomem(struct super_block *sb, unsigned long ino);
// The inode's record changed and must be written (`sync`: with the next sync of the inode).
void f2fs_note_inode_dirty(struct inode *inode, bool sync);
// 1 when the inode was already marked dirty, else 0 (and it is marked now).
int f2fs_mark_inode_record_dirty(struct inode *inode, bool sync);
void f2fs_clear_inode_dirty_state(struct inode *inode);
void f2fs_inode_lists_setup(f2fs_instance *fs);
// Writes the in-memory inode into its node page (locked, referenced), with its checksum.
void f2fs_store_inode_to_page(struct inode *inode, struct page *page);
// The inode's node page fetched, stored into and released: 0 or the fetch's error.
int f2fs_write_inode_record(struct inode *inode);
// The superblock slots.
struct inode *f2fs_alloc_mem_inode(struct super_block *sb);
void f2fs_free_mem_inode(struct inode *inode);
void f2fs_dirty_inode_slot(struct inode *inode, int flags);
int f2fs_write_inode_slot(struct inode *inode, struct writeback_request *wbc);
int f2fs_drop_inode_slot(struct inode *inode);
void f2fs_evict_inode_slot(struct inode *inode);
// Clean-up of an inode whose creation failed; the caller holds cp_rwsem shared, which this releases.
void f2fs_discard_failed_inode(struct inode *inode);
// False while checkpoints are disabled and the free sections would not take the dirty pages.
bool f2fs_cp_pause_space_ok(f2fs_instance *fs);

// ---- ordered trees (ordered_tree.cpp) -----------------------------------------------------------------------------

// The entry containing index, the cached one first; or none.
f2fs_rb_entry *f2fs_rb_lookup(struct rb_tree_root_cached *root, f2fs_rb_entry *cached, u32 index);
// Where an entry starting at index goes (with its parent, and whether it becomes the leftmost); none,
// with a warning and need-fsck, when index lies inside an entry.
struct rb_tree_node **f2fs_rb_lookup_for_insert(f2fs_instance *fs, struct rb_tree_root_cached *root,
                                                struct rb_tree_node **parent, u32 index, bool *leftmost);
// Where an entry with the 64-bit key goes; equal keys go after the present ones.
struct rb_tree_node **f2fs_rb_lookup_key64(struct rb_tree_root_cached *root, struct rb_tree_node **parent, u64 key,
                                           bool *leftmost);
// The entry containing index with its neighbours (at its ends, or always with `force`), or none with
// the entries around index and its insertion point.
f2fs_rb_entry *f2fs_rb_lookup_neighbours(struct rb_tree_root_cached *root, f2fs_rb_entry *cached, u32 index,
                                         f2fs_rb_entry **prev, f2fs_rb_entry **next,
                                         struct rb_tree_node ***insert_p, struct rb_tree_node **insert_parent,
                                         bool force, bool *leftmost);
bool f2fs_rb_tree_consistent(f2fs_instance *fs, struct rb_tree_root_cached *root);
// Links e at the insertion point found and rebalances, keeping the leftmost entry; and the reverse.
void f2fs_rb_insert(struct rb_tree_root_cached *root, f2fs_rb_entry *e, struct rb_tree_node *parent,
                    struct rb_tree_node **link, bool leftmost);
void f2fs_rb_erase(struct rb_tree_root_cached *root, f2fs_rb_entry *e);

// ---- the extent cache (extent.cpp) ------------------------------------------------------------------------------

constexpr u32 F2FS_MIN_EXTENT_LEN = 64;  // shorter split remainders are dropped

int f2fs_extent_caches_create();
void f2fs_extent_caches_destroy();
void f2fs_extent_cache_setup(f2fs_instance *fs);
bool f2fs_extent_cache_allowed(struct inode *inode);
// Loads every run of the file into its extent cache: 0, -EOPNOTSUPP without a cache, or the walk's error.
int f2fs_prefill_extent_cache(struct inode *inode);
// Gives the inode its tree and loads the run stored in its inode page (none for a new inode); false
// always: the inode is set up whether or not the run could be cached.
bool f2fs_extent_tree_setup_from_page(struct inode *inode, struct page *ipage);
bool f2fs_extent_cache_find(struct inode *inode, u32 index, f2fs_extent_info *out);
// Records that file blocks [index, index + len) now live at blkaddr onwards (0: not cached any more).
void f2fs_extent_tree_update_range(struct inode *inode, u32 index, u32 blkaddr, u32 len);
u32 f2fs_extent_tree_free_nodes(struct inode *inode);
// The write path's reports: the handle's slot now holds dn->data_blkaddr (NEW_ADDR: no block yet), or
// file blocks [index, index + len) now live at blkaddr onwards (0: nowhere).
void f2fs_extent_cache_note_dnode(const f2fs_dnode_handle *dn);
void f2fs_extent_cache_set_range(const f2fs_dnode_handle *dn, u32 index, u32 blkaddr, u32 len);
// Data moved between file indexes: every run dropped and the cache kept off for the inode.
void f2fs_extent_tree_clear(struct inode *inode);
void f2fs_extent_tree_destroy(struct inode *inode);
u32 f2fs_extent_cache_shrink(f2fs_instance *fs, u32 count);
void f2fs_set_vfs_inode_flags(struct inode *inode);
// Moves the inode's project quota charge to another project id (none is kept: 0).
int f2fs_move_project_quota(struct inode *inode, u32 project_id);

// ---- inode-number lists, orphans and dirty-inode lists (ino_list.cpp) ---------------------------------------

extern struct kmem_cache *f2fs_ino_entry_cache;
// The lists of a new instance, empty; the orphan limit comes with the geometry.
void f2fs_ino_lists_setup(f2fs_instance *fs);
void f2fs_ino_list_add(f2fs_instance *fs, u32 ino, ino_list_kind kind);
bool f2fs_ino_list_remove(f2fs_instance *fs, u32 ino, ino_list_kind kind);
bool f2fs_ino_list_contains(f2fs_instance *fs, u32 ino, ino_list_kind kind);
void f2fs_ino_lists_clear(f2fs_instance *fs, bool all);
void f2fs_ino_list_mark_device(f2fs_instance *fs, u32 ino, u32 device, ino_list_kind kind);
bool f2fs_ino_list_device_marked(f2fs_instance *fs, u32 ino, u32 device, ino_list_kind kind);
int f2fs_orphan_reserve(f2fs_instance *fs);
void f2fs_orphan_unreserve(f2fs_instance *fs);
void f2fs_orphan_list_add(struct inode *inode);
void f2fs_orphan_list_remove(f2fs_instance *fs, u32 ino);
int f2fs_replay_orphans(f2fs_instance *fs);
u32 f2fs_orphan_list_length(f2fs_instance *fs);
void f2fs_write_orphan_blocks(f2fs_instance *fs, u32 first_block);
void f2fs_note_dirty_page(struct inode *inode, struct page *page);
void f2fs_drop_from_dirty_list(struct inode *inode);
int f2fs_flush_dirty_inode_list(f2fs_instance *fs, dirty_list_kind kind, bool from_checkpoint);
int f2fs_flush_dirty_inode_records(f2fs_instance *fs);
void f2fs_drain_page_count(f2fs_instance *fs, count_type kind);

// ---- block mapping and reading data pages (data_read.cpp) ------------------------------------------------

constexpr u32 MAP_NEW = 0x20, MAP_MAPPED = 0x10, MAP_UNWRITTEN = 0x800;
enum map_mode : int { MAP_MODE_DEFAULT = 0, MAP_MODE_FIEMAP, MAP_MODE_BMAP, MAP_MODE_DIO, MAP_MODE_PRE_DIO,
                      MAP_MODE_PRE_AIO, MAP_MODE_PRECACHE };

struct f2fs_map_request {
  u32 pblk;
  u32 lblk;
  u32 len;
  u32 flags;
  u32 *next_pgofs;
  u32 *next_extent;
  u32 seg_type;
  bool may_create;
};

extern struct bio_set f2fs_bioset;
void f2fs_read_bio_end(struct bio *bio);
// Every page of a finished read bio up to date, or left for the next reader to read again; unlocked.
void f2fs_finish_read_pages(struct bio *bio);
struct bio *f2fs_read_bio_alloc(struct inode *inode, u32 blkaddr, unsigned int pages, u32 op_flags, bool for_write);
// Submits a read bio of the data path (DATA).
void f2fs_submit_read_bio(f2fs_instance *fs, struct bio *bio);
int f2fs_map_file_blocks(struct inode *inode, f2fs_map_request *map, bool create, int mode);
// The lock of an allocating mapping: the node-change read side for buffered preallocation, the
// checkpoint read side otherwise.
void f2fs_map_lock(f2fs_instance *fs, int mode, bool take);
// Gives the handle's slot a real new block of the log at once (direct I/O): 0, -EPERM, -ENOSPC or the
// NAT lookup's error.
int f2fs_allocate_data_block(f2fs_dnode_handle *dn, u32 log);
// Maps bh->b_size bytes from file block `index` into the buffer head (device, block, new/mapped/
// unwritten bits and the run's size); 0 or the mapping's error.
int f2fs_map_to_buffer(struct inode *inode, u32 index, struct buffer_head *bh, bool create, int mode,
                       u32 *next_pgofs, u32 seg_type, bool may_create);
// Whether [pos, pos + count) lies within i_size and every block of it has an address or a reservation.
bool f2fs_range_fully_mapped(struct inode *inode, loff_t pos, size_t count);
// Block-map queries (bmap.cpp): the device block of a file block (0 for a hole or anything that
// cannot be told), the fiemap report, and swap-file activation (pins the file) and release.
unsigned long f2fs_data_map_block(struct address_space *mapping, unsigned long block);
struct fiemap_extent_info;
int f2fs_fiemap(struct inode *inode, struct fiemap_extent_info *info, u64 start, u64 len);
int f2fs_data_swap_activate(void *swap_area, struct file *file, unsigned long *span);
void f2fs_data_swap_deactivate(struct file *file);
int f2fs_read_pages(struct inode *inode, struct readahead_request *rac, struct page *page);
int f2fs_data_readpage(struct file *file, struct page *page);
void f2fs_data_readahead(struct readahead_request *rac);
struct page *f2fs_start_data_page_read(struct inode *inode, u32 index, u32 op_flags, bool for_write);
struct page *f2fs_lookup_data_page(struct inode *inode, u32 index);
struct page *f2fs_get_locked_data_page(struct inode *inode, u32 index, bool for_write);
int f2fs_start_post_read_workqueue(f2fs_instance *fs);
void f2fs_release_post_read_workqueue(f2fs_instance *fs);
int f2fs_post_read_pool_setup();
void f2fs_post_read_pool_teardown();
// Inline data (inline.cpp): page 0 filled from the inode block; -EAGAIN when the inode is no
// longer inline.
int f2fs_read_inline_page(struct inode *inode, struct page *page);

// ---- operation tables of inodes (ops.cpp) ------------------------------------------------------------------

extern const struct aops f2fs_data_aops;
extern const struct inode_ops f2fs_dir_inode_ops, f2fs_file_inode_ops, f2fs_symlink_inode_ops,
    f2fs_encrypted_symlink_inode_ops, f2fs_special_inode_ops;
extern const struct file_ops f2fs_dir_file_ops, f2fs_file_ops;
// The slots of the name, directory, file and link operations (namei.cpp, dir.cpp, file.cpp).
struct dir_context;
struct kiocb;
struct iov_iter;
struct vm_area_struct;
struct link_done;
struct path;
struct stat_record;
struct dentry *f2fs_lookup_name(struct inode *dir, struct dentry *dentry, unsigned int flags);
int f2fs_create_file(struct inode *dir, struct dentry *dentry, unsigned short mode, bool excl);
int f2fs_make_node(struct inode *dir, struct dentry *dentry, unsigned short mode, u32 dev);
int f2fs_make_directory(struct inode *dir, struct dentry *dentry, unsigned short mode);
int f2fs_create_symlink(struct inode *dir, struct dentry *dentry, const char *target);
int f2fs_link_name(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry);
int f2fs_unlink_name(struct inode *dir, struct dentry *dentry);
int f2fs_remove_directory(struct inode *dir, struct dentry *dentry);
int f2fs_make_tmpfile(struct inode *dir, struct dentry *dentry, unsigned short mode);
int f2fs_rename_name(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
                     struct dentry *new_dentry, unsigned int flags);
// Whether the name matches an extension of the lists ("*" matches all; `allow_suffix`: anywhere after a dot).
bool f2fs_extension_matches(const u8 *name, u32 len, const char *ext, bool allow_suffix);
// Adds (`set`) or removes an extension of the hot or cold list: 0 or -EINVAL; the caller writes the superblock.
int f2fs_edit_extension_list(f2fs_instance *fs, const char *ext, bool hot, bool set);
extern const struct export_ops f2fs_export_ops;
// Direct I/O (direct_io.cpp): bytes moved, 0 when the request must go through the page cache, or an error.
ssize_t f2fs_data_direct_io(struct kiocb *iocb, struct iov_iter *iter);
bool f2fs_dio_falls_back(struct inode *inode, struct kiocb *iocb, struct iov_iter *iter);
// The direct-I/O engine's block-mapping callbacks and its submit hook, which counts direct bios in
// flight until f2fs_dio_bio_end.
int f2fs_dio_get_block_read(struct inode *inode, u64 iblock, struct buffer_head *bh, int create);
int f2fs_dio_get_block_write(struct inode *inode, u64 iblock, struct buffer_head *bh, int create);
void f2fs_dio_submit_hook(struct bio *bio, struct inode *inode, loff_t file_offset);
void f2fs_dio_bio_end(struct bio *bio);
// Extended attributes (xattr.cpp): the value size or an error; set with a null value removes.
int f2fs_xattr_get(struct inode *inode, u8 index, const char *name, void *buffer, size_t size, struct page *ipage);
int f2fs_xattr_set(struct inode *inode, u8 index, const char *name, const void *value, size_t size,
                   struct page *ipage, int flags);
ssize_t f2fs_xattr_list(struct dentry *dentry, char *buffer, size_t size);
// The per-instance cache "f2fs_xattr_entry-MAJOR:MINOR" of inline-area buffers: 0 or -ENOMEM.
int f2fs_xattr_entry_cache_setup(f2fs_instance *fs);
void f2fs_xattr_entry_cache_destroy(f2fs_instance *fs);
extern const struct xattr_ns_handler *const f2fs_xattr_handlers[];
int f2fs_inode_setattr(struct dentry *dentry, struct attr_request *attr);
int f2fs_file_fsync(struct file *file, loff_t start, loff_t end, int datasync);
int f2fs_sync_file_range(struct file *file, loff_t start, loff_t end, int datasync, bool atomic);

// ---- atomic and volatile writes (atomic.cpp) -------------------------------------------------------------------

// ---- shrinking (resize.cpp; the range clearing in gc.cpp) ---------------------------------------------------

// Shrinks the filesystem to `block_count` blocks (a whole number of sections, no more than now).
int f2fs_shrink_fs(f2fs_instance *fs, u64 block_count);
// Empties the last `secs` sections of the main area; unless gc_only, -EAGAIN when one stays in use.
int f2fs_clear_section_range(f2fs_instance *fs, u32 secs, bool gc_only);
void f2fs_resize_update_super(f2fs_instance *fs, int secs);
void f2fs_resize_update_geometry(f2fs_instance *fs, int secs);

int f2fs_atomic_caches_create();
void f2fs_atomic_caches_destroy();
// A page held in memory by an atomic write (its private value is the atomic marker).
bool f2fs_is_atomic_page(struct page *page);
void f2fs_hold_atomic_page(struct inode *inode, struct page *page);
void f2fs_release_atomic_page(struct inode *inode, struct page *page);
// Points the held-page entry of page at newpage (migration); the caller holds inmem_lock.
void f2fs_replace_atomic_page(struct inode *inode, struct page *page, struct page *newpage);
// Drops every held page of the inode and leaves atomic-write mode.
void f2fs_discard_atomic_write_pages(struct inode *inode);
// Drops the held pages of every atomic file, or only of those that made cleaning fail.
void f2fs_discard_all_atomic_writes(f2fs_instance *fs, bool after_gc_failure);
int f2fs_commit_atomic_write(struct inode *inode);
int f2fs_ioctl_start_atomic_write(struct file *file);
int f2fs_ioctl_commit_atomic_write(struct file *file);
int f2fs_ioctl_start_volatile_write(struct file *file);
int f2fs_ioctl_release_volatile_write(struct file *file);
int f2fs_ioctl_abort_volatile_write(struct file *file);
int f2fs_atomic_on_flush(struct file *file);
int f2fs_atomic_on_release(struct inode *inode, struct file *file);
// Whether roll-forward recovery would find room for the blocks written since the checkpoint.
bool f2fs_space_for_roll_forward(f2fs_instance *fs);
// Replays the fsync chains written after the checkpoint: 1 in check-only mode when there is one.
int f2fs_roll_forward(f2fs_instance *fs, bool check_only);
// Makes the inode block of a file fsynced after the checkpoint from its logged block.
int f2fs_recreate_inode_page(f2fs_instance *fs, const f2fs_disk_node_block *logged);
// The slab of the entries recovery keeps per fsynced inode (module start and end).
int f2fs_create_recovery_cache();
void f2fs_destroy_recovery_cache();
int f2fs_dir_readdir(struct file *file, struct dir_context *ctx);
int f2fs_dir_open(struct inode *inode, struct file *file);
ssize_t f2fs_file_read_iter(struct kiocb *iocb, struct iov_iter *to);
ssize_t f2fs_file_write_iter(struct kiocb *iocb, struct iov_iter *from);
loff_t f2fs_file_llseek(struct file *file, loff_t offset, int whence);
int f2fs_file_mmap(struct file *file, struct vm_area_struct *area);
int f2fs_file_open(struct inode *inode, struct file *file);
int f2fs_file_flush(struct file *file, void *owner);
int f2fs_file_release(struct inode *inode, struct file *file);
int f2fs_file_getattr(const struct path *path, struct stat_record *stat, u32 request_mask, unsigned int flags);
const char *f2fs_follow_link(struct dentry *dentry, struct inode *inode, struct link_done *done);
const char *f2fs_follow_encrypted_link(struct dentry *dentry, struct inode *inode, struct link_done *done);
int f2fs_encrypted_link_getattr(const struct path *path, struct stat_record *stat, u32 request_mask,
                                unsigned int flags);
// Binds the operation tables of the inode's type; -EIO for a type no file may have.
int f2fs_set_inode_operations(struct inode *inode);

// ---- registration, mount and the superblock operations (mount.cpp) -----------------------------------------

// A zeroed instance on the device with its locks and lists set up (mount step 1 and the locks of 9).
f2fs_instance *f2fs_instance_create(struct bdev *bdev);
int f2fs_fill_instance(struct super_block *sb, void *data, int silent);
void f2fs_release_instance(struct super_block *sb);
void f2fs_kill_instance(struct super_block *sb);
int f2fs_sync_instance(struct super_block *sb, int wait);
int f2fs_freeze_instance(struct super_block *sb);
int f2fs_unfreeze_instance(struct super_block *sb);
int f2fs_report_statfs(struct dentry *dentry, struct statfs_record *buf);
int f2fs_remount_instance(struct super_block *sb, int *flags, char *data);
int f2fs_show_options_slot(struct seq_file *seq, struct dentry *root);
extern struct fs_type f2fs_fs_type;

// ---- the probe (probe.cpp) ------------------------------------------------------------------------------------------------

// One inode as the probe read it: its record and what mapping its blocks found.
struct f2fs_probe_inode {
  u32 ino;
  u16 mode;
  u8 inline_flags;
  u32 links, xattr_nid;
  u64 size, i_blocks;
  u32 data_blocks, node_blocks;  // data blocks mapped, direct and indirect nodes met
  u32 tagged, misplaced;         // blocks carrying the scripts' tag, those whose index is wrong
  f2fs_extent_info extent;       // the cached largest run, and how many of its blocks the node tree agrees with
  u32 extent_agrees;
};
constexpr u32 F2FS_PROBE_INODES = 24;

// What the probe read, for its callers to compare.
struct f2fs_probe_result {
  int valid_super_index;
  bool recovery;
  bool need_fsck;
  u64 cp_version;
  u32 cur_cp_pack;
  u32 free_segments;
  u32 sit_valid_blocks;
  u32 segno[NR_PERSISTENT_LOG];
  u32 blkoff[NR_PERSISTENT_LOG];
  u32 root_blkaddr;
  u16 root_mode;
  u32 inode_count;
  f2fs_probe_inode inodes[F2FS_PROBE_INODES];
  // Called with the volume set up, before the tear-down (tests look at the live instance).
  void (*inspect)(f2fs_instance *fs, void *arg);
  void *inspect_arg;
};

// Test only: runs the mount's steps built so far on a device with the option text (none for
// no text), prints what it read, rewrites a damaged superblock copy when `repair` is set, and
// tears down; 0 or the error of the step that refused the volume. With `read_inodes` every inode the
// NAT names is read and its blocks mapped.
int f2fs_probe_volume(struct bdev *bdev, const char *options = nullptr, bool repair = false,
                      f2fs_probe_result *out = nullptr, bool read_inodes = false);

// ---- cache flushes (flush.cpp) ----------------------------------------------------------------------------------

// One caller waiting for a merged flush, on its own stack.
struct f2fs_flush_cmd {
  struct completion wait;
  struct llist_node llnode;
  u32 ino;
  int ret;
};

struct f2fs_flush_control {
  struct task_struct *thread;
  struct wait_queue_head flush_wait_queue;
  atomic_t issued;  // flushes sent
  atomic_t queued;  // callers in progress
  struct llist_head issue_list;      // waiting commands, newest first
  struct llist_node *dispatch_list;  // the commands the flush in progress answers
};

int f2fs_start_flush_thread(f2fs_instance *fs);
void f2fs_stop_flush_thread(f2fs_instance *fs, bool free);
int f2fs_issue_flush(f2fs_instance *fs, u32 ino);
int f2fs_flush_devices_for(f2fs_instance *fs, u32 ino);
int f2fs_flush_extra_device_caches(f2fs_instance *fs);
// Test hook: called for each flush instead of the device (its result is the flush's).
void f2fs_set_flush_hook(int (*hook)(struct bdev *bdev));

// ---- discard candidates and commands (discard.cpp) ----------------------------------------------------------

constexpr u32 MAX_PLIST_NUM = 512;
enum : u8 { DISCARD_PREP = 0, DISCARD_PARTIAL = 1, DISCARD_SUBMIT = 2, DISCARD_DONE = 3 };

// A range to discard; it begins as an ordered-tree entry whose range is the logical blocks.
struct f2fs_discard_cmd {
  f2fs_rb_entry rb;   // ofs: first logical block, len: blocks
  u32 start;          // first block on its device
  struct list_head list;
  struct completion wait;
  struct bdev *bdev;
  u16 ref;
  u8 state;
  u8 queued;
  int error;
  spinlock_t lock;
  u16 bio_ref;
};

// The blocks of one segment to discard once the checkpoint is on disk.
struct f2fs_discard_entry {
  struct list_head list;
  u32 start_blkaddr;
  unsigned long map[BLOCKS_PER_SEG / (8 * sizeof(unsigned long))];
};

struct f2fs_discard_control {
  struct task_struct *thread;
  struct list_head entry_list;
  struct list_head pend_list[MAX_PLIST_NUM];
  struct list_head wait_list, fstrim_list;
  struct wait_queue_head discard_wait_queue;
  bool wake;
  struct mutex cmd_lock;
  u32 nr_discards, max_discards;  // blocks held in candidate entries, and their limit
  u32 discard_granularity;        // smallest command the background policy issues (blocks, 1..512)
  u32 undiscard_blks;
  u32 next_pos;
  unsigned long umount_start;  // when the unmount policy began issuing
  atomic_t issued_discard, queued_discard, discard_cmd_cnt;
  struct rb_tree_root_cached root;
};

int f2fs_discard_caches_create();
void f2fs_discard_caches_destroy();
int f2fs_start_discard_control(f2fs_instance *fs);
void f2fs_destroy_discard_control(f2fs_instance *fs);
bool f2fs_collect_discard_candidates(f2fs_instance *fs, f2fs_cp_request *req, bool check_only);
bool f2fs_trim_candidates_exist(f2fs_instance *fs, f2fs_cp_request *req);
void f2fs_release_prefree_segments(f2fs_instance *fs, f2fs_cp_request *req);
void f2fs_discard_range(f2fs_instance *fs, u32 blkaddr, u32 count);
void f2fs_discard_tree_add(f2fs_instance *fs, struct bdev *bdev, u32 lstart, u32 start, u32 len);
void f2fs_discard_wait_block(f2fs_instance *fs, u32 blkaddr);
void __remove_discard_cmd(f2fs_instance *fs, f2fs_discard_cmd *dc);
bool f2fs_drop_pending_discards(f2fs_instance *fs);
void f2fs_drop_pending_discard_entries(f2fs_instance *fs);
void f2fs_end_discard_thread(f2fs_instance *fs);
// Issues every prepared command with the unmount policy and waits; true when some had to be dropped.
bool f2fs_discard_on_unmount(f2fs_instance *fs);
// Whether the device (any device of a multi-device volume) takes discards.
bool f2fs_discard_supported(f2fs_instance *fs);
// FITRIM: discards the free space of the byte range; the trimmed byte count is left in *len.
int f2fs_trim_range(f2fs_instance *fs, u64 start, u64 *len, u64 minlen);

// ---- freeing file blocks and nodes (truncate.cpp) ----------------------------------------------------------

// Lowers the valid-block counts and the inode's block count after `count` blocks were freed.
void f2fs_release_valid_blocks(f2fs_instance *fs, struct inode *inode, u32 count);
// Frees `count` address slots of the handle's node from its slot on; the whole direct node.
void f2fs_release_dnode_blocks(f2fs_dnode_handle *dn, u32 count);
void f2fs_release_whole_dnode(f2fs_dnode_handle *dn);
// Frees the node dn->nid whose locked page is dn->node_page: 0 (the page is gone) or the NAT's error.
int f2fs_free_node(f2fs_dnode_handle *dn);
int f2fs_drop_dnode(f2fs_dnode_handle *dn);
int f2fs_drop_node_subtree(f2fs_dnode_handle *dn, u32 first, int depth);
int f2fs_drop_partial_nodes(f2fs_dnode_handle *dn, const f2fs_disk_inode *ri, u32 *slots, int depth);
// Frees every node holding file blocks from `index`, the first block of a direct node, on.
int f2fs_truncate_node_tree_from(struct inode *inode, u64 index);
int f2fs_drop_xattr_node(struct inode *inode);
int f2fs_remove_inode_page(struct inode *inode);

// ---- reservations and the buffered-write hooks (write_hooks.cpp) -----------------------------------------

// Charges `count` blocks to the volume and the inode, possibly fewer (the count is set); 0 or -ENOSPC.
int f2fs_charge_valid_blocks(f2fs_instance *fs, struct inode *inode, u64 *count);
// Reserves `count` blocks in the empty slots from dn->ofs_in_node on (which ends past the last slot looked
// at); one block at the handle's slot; the block of a file index, finding its direct node with allocation;
// the same, or the extent cache's address. 0, -EPERM (no allocation for the inode) or -ENOSPC.
int f2fs_dnode_reserve_blocks(f2fs_dnode_handle *dn, u64 count);
int f2fs_dnode_reserve_block(f2fs_dnode_handle *dn);
int f2fs_reserve_block_at_index(f2fs_dnode_handle *dn, u64 index);
int f2fs_get_block_for_write(f2fs_dnode_handle *dn, u64 index);
int f2fs_data_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
                          unsigned int flags, struct page **pagep, void **fsdata);
int f2fs_data_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
                        unsigned int copied, struct page *page, void *fsdata);
int f2fs_data_mark_dirty(struct page *page);
void f2fs_invalidate_cached_page(struct page *page, unsigned int offset, unsigned int length);
int f2fs_release_cached_page(struct page *page, gfp_t gfp);
int f2fs_migrate_cached_page(struct address_space *mapping, struct page *newpage, struct page *page, int mode);
// Removes what a failed write added beyond i_size.
void f2fs_undo_failed_write(struct inode *inode, loff_t end);
// Reads page-cache page `page` from block `blkaddr` (submitted; the completion unlocks it).
int f2fs_submit_page_read(struct inode *inode, struct page *page, u32 blkaddr, u32 op_flags, bool for_write);
// Frees every block of the file from byte `from` on (`lock`: under the checkpoint read lock).
int f2fs_truncate_file_blocks(struct inode *inode, u64 from, bool lock);
// Frees everything beyond the size and stamps the times.
int f2fs_truncate_to_size(struct inode *inode);
// Frees block indexes first .. end - 1.
int f2fs_free_block_range(struct inode *inode, u64 first, u64 end);
// Zeroes the page holding `from` from there on (`cache_only`: only a cached, up-to-date page).
int f2fs_zero_partial_page(struct inode *inode, u64 from, bool cache_only);
void f2fs_set_file_size(struct inode *inode, loff_t size);

// ---- fallocate and range moves (fallocate.cpp, file_range.cpp) -------------------------------------------------

long f2fs_file_fallocate(struct file *file, int mode, loff_t offset, loff_t len);
// Reserves the whole blocks a buffered write of count bytes at pos covers; 0 or an error.
// Reserves (buffered) or allocates (direct, in the given log) the whole blocks a write covers.
int f2fs_preallocate_for_write(struct inode *inode, loff_t pos, size_t count, bool direct, u32 log);
// Zeroes len bytes at start of page index, reserving its block; 0 or an error.
int f2fs_zero_page_range(struct inode *inode, u64 index, u32 start, u32 len);
// Zeroes the partial pages and frees the whole blocks of a byte range (inline data converted first).
int f2fs_punch_hole_range(struct inode *inode, loff_t offset, loff_t len);
// Moves the blocks src .. src + count - 1 of src_inode to dst .. of dst_inode; `full` carries holes over.
// Callers hold cp_rwsem shared and the inodes' i_gc_rwsem[1].
int f2fs_exchange_block_range(struct inode *src_inode, struct inode *dst_inode, u64 src, u64 dst, u64 count,
                              bool full);
// The move-range, flag, label, feature, compression, verity, encryption, defragment and secure-trim
// commands (file_range.cpp, ioctl_flags.cpp, defrag.cpp).
int f2fs_ioctl_move_range(struct file *file, unsigned long arg);
int f2fs_ioctl_flags(struct file *file, unsigned int cmd, unsigned long arg);
int f2fs_ioctl_compress_verity_crypt(struct file *file, unsigned int cmd, unsigned long arg);
// Releases the saved blocks of the compressed clusters among `count` slots (whole clusters) of the
// handle's direct node: the number released, or -EUCLEAN before any change when a slot's address is bad.
long f2fs_release_cluster_blocks(f2fs_dnode_handle *dn, u32 count);
int f2fs_ioctl_defragment(struct file *file, unsigned long arg);
int f2fs_ioctl_secure_trim(struct file *file, unsigned long arg);
// Inline data: the area cleared from byte `from`; page 0 moved into a block; the inode's conversion.
void f2fs_truncate_inline_data(struct inode *inode, struct page *ipage, u64 from);
int f2fs_convert_inline_page(f2fs_dnode_handle *dn, struct page *page);
int f2fs_convert_inline_to_blocks(struct inode *inode);

// ---- data write-back (data_writeback.cpp) ----------------------------------------------------------------

// What the log choice knows of a data page of the inode.
f2fs_page_placement f2fs_data_placement(struct inode *inode, struct page *page);
// The inode's dirty-page accounting less one page (regular files, directories and links).
void f2fs_account_clean_page(struct inode *inode);
void f2fs_untag_dirty_page(struct page *page);
bool f2fs_requires_outplace_update(struct inode *inode, const f2fs_io_request *req);
bool f2fs_prefers_inplace_update(struct inode *inode, const f2fs_io_request *req);
bool f2fs_ipu_policy_allows(struct inode *inode, const f2fs_io_request *req);
int f2fs_write_data_page_to_disk(f2fs_io_request *req);
// One locked page whose dirty flag was cleared for I/O: 0, AOP_WRITEPAGE_ACTIVATE (redirtied, still
// locked) or an error (redirtied, unlocked).
int f2fs_write_one_dirty_page(struct page *page, bool *submitted, struct bio **ipu_bio, u64 *ipu_last,
                              struct writeback_request *wbc, u32 io_kind, u32 packed, bool allow_balance);
int f2fs_write_dirty_range(struct address_space *mapping, struct writeback_request *wbc, u32 io_kind);
int f2fs_data_writepage(struct page *page, struct writeback_request *wbc);
int f2fs_data_writepages(struct address_space *mapping, struct writeback_request *wbc);
// Inline data: page 0 written back into the inode block; -EAGAIN when the inode is no longer inline.
int f2fs_copy_page_to_inline_data(struct inode *inode, struct page *page);
