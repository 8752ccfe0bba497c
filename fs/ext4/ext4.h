// ext4: the on-disk superblock, group-descriptor and inode records (all
// little-endian, read as they lie on this little-endian machine), the
// feature words and their masks, the state of one mounted filesystem and of
// one in-memory inode, and the calls the files of the filesystem share.
#pragma once

#include "nolvo/atomic.h"
#include "nolvo/atomic64.h"
#include "nolvo/buffer_head.h"
#include "nolvo/compiler.h"
#include "nolvo/completion.h"
#include "nolvo/errno.h"
#include "nolvo/fs.h"
#include "nolvo/jbd2.h"
#include "nolvo/kobject.h"
#include "nolvo/list.h"
#include "nolvo/mutex.h"
#include "nolvo/ratelimit.h"
#include "nolvo/rwsem.h"
#include "nolvo/spinlock.h"
#include "nolvo/timer.h"
#include "nolvo/types.h"
#include "nolvo/workqueue.h"

#include "fast_commit.h"

struct buffer_head;
struct file;
struct crypto_shash;
struct mb_cache;
struct workqueue;
struct hashed_name;
struct seq_file;
struct super_block;
struct rb_root;
struct jbd2_handle;
struct ext4_extent_status;
struct iomap_ops;
struct address_space;
struct readahead_request;
struct proc_dir_entry;
struct page;
struct aops;
struct file_ops;

// Corrupt metadata and checksum mismatches.
#define EFSCORRUPTED EUCLEAN
#define EFSBADCRC EBADMSG

constexpr u16 EXT4_SUPER_MAGIC = 0xEF53;
constexpr unsigned int EXT4_MIN_BLOCK_SIZE = 1024;
constexpr unsigned int EXT4_MAX_BLOCK_LOG_SIZE = 16;   // 64 KiB
constexpr unsigned int EXT4_MAX_CLUSTER_LOG_SIZE = 30;
constexpr unsigned int EXT4_GOOD_OLD_INODE_SIZE = 128;
constexpr unsigned int EXT4_GOOD_OLD_FIRST_INO = 11;
constexpr unsigned int EXT4_ROOT_INO = 2;
constexpr unsigned int EXT4_BOOT_LOADER_INO = 5;
constexpr unsigned int EXT4_MIN_DESC_SIZE = 32;
constexpr unsigned int EXT4_MIN_DESC_SIZE_64BIT = 64;
constexpr unsigned int EXT4_MAX_DESC_SIZE = 1024;
constexpr unsigned int EXT4_N_BLOCKS = 15;
constexpr u32 EXT4_XATTR_MAGIC = 0xEA020000;
constexpr unsigned int EXT4_DEF_INODE_READAHEAD_BLKS = 32;
constexpr unsigned int EXT4_DEF_COMMIT_TICKS = 500;  // 5 s at 100 ticks per second
constexpr u32 EXT4_DEF_JOURNAL_IOPRIO = 0x4003;      // best effort, level 3
constexpr unsigned int EXT4_DEF_MAX_BATCH_TIME = 15000;
constexpr unsigned int EXT4_DFL_MAX_MNT_COUNT = 20;
constexpr unsigned int EXT4_ERROR_AREA_OFFSET = 0x194;
constexpr unsigned int EXT4_ERROR_AREA_SIZE = 0x200 - 0x194;  // 108 bytes

// Compatible features.
constexpr u32 EXT4_FEATURE_COMPAT_HAS_JOURNAL = 0x0004;
constexpr u32 EXT4_FEATURE_COMPAT_EXT_ATTR = 0x0008;
constexpr u32 EXT4_FEATURE_COMPAT_DIR_INDEX = 0x0020;
constexpr u32 EXT4_FEATURE_COMPAT_SPARSE_SUPER2 = 0x0200;
constexpr u32 EXT4_FEATURE_COMPAT_FAST_COMMIT = 0x0400;
// Incompatible features.
constexpr u32 EXT4_FEATURE_INCOMPAT_FILETYPE = 0x0002;
constexpr u32 EXT4_FEATURE_INCOMPAT_RECOVER = 0x0004;
constexpr u32 EXT4_FEATURE_INCOMPAT_JOURNAL_DEV = 0x0008;
constexpr u32 EXT4_FEATURE_INCOMPAT_META_BG = 0x0010;
constexpr u32 EXT4_FEATURE_INCOMPAT_EXTENTS = 0x0040;
constexpr u32 EXT4_FEATURE_INCOMPAT_64BIT = 0x0080;
constexpr u32 EXT4_FEATURE_INCOMPAT_MMP = 0x0100;
constexpr u32 EXT4_FEATURE_INCOMPAT_FLEX_BG = 0x0200;
constexpr u32 EXT4_FEATURE_INCOMPAT_EA_INODE = 0x0400;
constexpr u32 EXT4_FEATURE_INCOMPAT_CSUM_SEED = 0x2000;
constexpr u32 EXT4_FEATURE_INCOMPAT_LARGEDIR = 0x4000;
constexpr u32 EXT4_FEATURE_INCOMPAT_INLINE_DATA = 0x8000;
constexpr u32 EXT4_FEATURE_INCOMPAT_ENCRYPT = 0x10000;
constexpr u32 EXT4_FEATURE_INCOMPAT_CASEFOLD = 0x20000;
constexpr u32 EXT4_FEATURE_INCOMPAT_SUPP = 0x0003E7D6;
// Read-only-compatible features.
constexpr u32 EXT4_FEATURE_RO_COMPAT_SPARSE_SUPER = 0x0001;
constexpr u32 EXT4_FEATURE_RO_COMPAT_LARGE_FILE = 0x0002;
constexpr u32 EXT4_FEATURE_RO_COMPAT_HUGE_FILE = 0x0008;
constexpr u32 EXT4_FEATURE_RO_COMPAT_GDT_CSUM = 0x0010;
constexpr u32 EXT4_FEATURE_RO_COMPAT_DIR_NLINK = 0x0020;
constexpr u32 EXT4_FEATURE_RO_COMPAT_EXTRA_ISIZE = 0x0040;
constexpr u32 EXT4_FEATURE_RO_COMPAT_QUOTA = 0x0100;
constexpr u32 EXT4_FEATURE_RO_COMPAT_BIGALLOC = 0x0200;
constexpr u32 EXT4_FEATURE_RO_COMPAT_METADATA_CSUM = 0x0400;
constexpr u32 EXT4_FEATURE_RO_COMPAT_READONLY = 0x1000;
constexpr u32 EXT4_FEATURE_RO_COMPAT_PROJECT = 0x2000;
constexpr u32 EXT4_FEATURE_RO_COMPAT_VERITY = 0x8000;
constexpr u32 EXT4_FEATURE_RO_COMPAT_SUPP = 0x0000A77F;
// What "ext2" and "ext3" mounts accept.
constexpr u32 EXT2_FEATURE_INCOMPAT_SUPP = 0x12;
constexpr u32 EXT2_FEATURE_RO_COMPAT_SUPP = 0x7;
constexpr u32 EXT3_FEATURE_INCOMPAT_SUPP = 0x16;
constexpr u32 EXT3_FEATURE_RO_COMPAT_SUPP = 0x7;

// `s_state` and `s_mount_state`.
constexpr u16 EXT4_VALID_FS = 0x0001;
constexpr u16 EXT4_ERROR_FS = 0x0002;
constexpr u16 EXT4_ORPHAN_FS = 0x0004;
constexpr u16 EXT4_FC_REPLAY = 0x0020;
// `s_error_behaviour`.
constexpr u16 EXT4_ERRORS_CONTINUE = 1;
constexpr u16 EXT4_ERRORS_RO = 2;
constexpr u16 EXT4_ERRORS_PANIC = 3;
constexpr u32 EXT4_OS_HURD = 1;
constexpr u32 EXT4_DYNAMIC_REV = 1;
constexpr u8 EXT4_CRC32C_CHKSUM = 1;

// `s_default_mount_options`.
constexpr u32 EXT4_DEFM_DEBUG = 0x0001;
constexpr u32 EXT4_DEFM_BSDGROUPS = 0x0002;
constexpr u32 EXT4_DEFM_UID16 = 0x0010;
constexpr u32 EXT4_DEFM_JMODE = 0x0060;
constexpr u32 EXT4_DEFM_JMODE_DATA = 0x0020;
constexpr u32 EXT4_DEFM_JMODE_ORDERED = 0x0040;
constexpr u32 EXT4_DEFM_JMODE_WBACK = 0x0060;
constexpr u32 EXT4_DEFM_NOBARRIER = 0x0100;
constexpr u32 EXT4_DEFM_DISCARD = 0x0400;
constexpr u32 EXT4_DEFM_NODELALLOC = 0x0800;

// Option word 1 (`s_mount_opt`).
constexpr u32 EXT4_MOUNT_NO_MBCACHE = 0x00000001;
constexpr u32 EXT4_MOUNT_GRPID = 0x00000004;
constexpr u32 EXT4_MOUNT_DEBUG = 0x00000008;
constexpr u32 EXT4_MOUNT_ERRORS_CONT = 0x00000010;
constexpr u32 EXT4_MOUNT_ERRORS_RO = 0x00000020;
constexpr u32 EXT4_MOUNT_ERRORS_PANIC = 0x00000040;
constexpr u32 EXT4_MOUNT_ERRORS_MASK = 0x00000070;
constexpr u32 EXT4_MOUNT_MINIX_DF = 0x00000080;
constexpr u32 EXT4_MOUNT_NOLOAD = 0x00000100;
constexpr u32 EXT4_MOUNT_DATA_FLAGS = 0x00000C00;
constexpr u32 EXT4_MOUNT_JOURNAL_DATA = 0x00000400;
constexpr u32 EXT4_MOUNT_ORDERED_DATA = 0x00000800;
constexpr u32 EXT4_MOUNT_WRITEBACK_DATA = 0x00000C00;
constexpr u32 EXT4_MOUNT_NO_UID32 = 0x00002000;
constexpr u32 EXT4_MOUNT_XATTR_USER = 0x00004000;
constexpr u32 EXT4_MOUNT_POSIX_ACL = 0x00008000;
constexpr u32 EXT4_MOUNT_NO_AUTO_DA_ALLOC = 0x00010000;
constexpr u32 EXT4_MOUNT_BARRIER = 0x00020000;
constexpr u32 EXT4_MOUNT_DIOREAD_NOLOCK = 0x00400000;
constexpr u32 EXT4_MOUNT_JOURNAL_CHECKSUM = 0x00800000;
constexpr u32 EXT4_MOUNT_JOURNAL_ASYNC_COMMIT = 0x01000000;
constexpr u32 EXT4_MOUNT_WARN_ON_ERROR = 0x02000000;
constexpr u32 EXT4_MOUNT_PREFETCH_BLOCK_BITMAPS = 0x04000000;
constexpr u32 EXT4_MOUNT_DELALLOC = 0x08000000;
constexpr u32 EXT4_MOUNT_DATA_ERR_ABORT = 0x10000000;
constexpr u32 EXT4_MOUNT_BLOCK_VALIDITY = 0x20000000;
constexpr u32 EXT4_MOUNT_DISCARD = 0x40000000;
constexpr u32 EXT4_MOUNT_INIT_INODE_TABLE = 0x80000000;
// Option word 2 (`s_mount_opt2`).
constexpr u32 EXT4_MOUNT2_EXPLICIT_DELALLOC = 0x01;
constexpr u32 EXT4_MOUNT2_STD_GROUP_SIZE = 0x02;
constexpr u32 EXT4_MOUNT2_HURD_COMPAT = 0x04;
constexpr u32 EXT4_MOUNT2_EXPLICIT_JOURNAL_CHECKSUM = 0x08;
constexpr u32 EXT4_MOUNT2_JOURNAL_FAST_COMMIT = 0x10;
constexpr u32 EXT4_MOUNT2_DAX_NEVER = 0x20;
constexpr u32 EXT4_MOUNT2_DAX_INODE = 0x40;
// `s_mount_flags`.
constexpr u32 EXT4_MF_MNTDIR_SAMPLED = 0x1;
constexpr u32 EXT4_MF_FS_ABORTED = 0x2;
constexpr u32 EXT4_MF_FC_INELIGIBLE = 0x4;  // a full commit is needed
constexpr u32 EXT4_MF_FC_COMMITTING = 0x8;  // a fast commit is running
// `s_ext4_flags`.
constexpr u32 EXT4_FLAGS_RESIZING = 0x1;
constexpr u32 EXT4_FLAGS_SHUTDOWN = 0x2;

// Group-descriptor flags.
constexpr u16 EXT4_BG_INODE_UNINIT = 0x0001;
constexpr u16 EXT4_BG_BLOCK_UNINIT = 0x0002;
constexpr u16 EXT4_BG_INODE_ZEROED = 0x0004;

// ---- the on-disk superblock -------------------------------------------------------------------------------

struct ext4_disk_super {
  u32 s_inode_count;
  u32 s_block_count_lo;
  u32 s_reserved_block_count_lo;
  u32 s_free_block_count_lo;
  u32 s_free_inode_count;
  u32 s_first_data_block;
  u32 s_log_block_size;
  u32 s_log_cluster_size;
  u32 s_blocks_per_group;
  u32 s_clusters_per_group;
  u32 s_inodes_per_group;
  u32 s_mount_time;
  u32 s_write_time;
  u16 s_mount_count;
  s16 s_max_mount_count;
  u16 s_magic;
  u16 s_state;
  u16 s_error_behaviour;
  u16 s_minor_revision;
  u32 s_last_check_time;
  u32 s_check_interval;
  u32 s_creator_os;
  u32 s_revision;
  u16 s_default_reserve_uid;
  u16 s_default_reserve_gid;
  u32 s_first_inode;
  u16 s_inode_size;
  u16 s_block_group_nr;
  u32 s_compat_features;
  u32 s_incompat_features;
  u32 s_ro_compat_features;
  u8 s_uuid[16];
  char s_volume_name[16];
  char s_last_mounted[64];
  u32 s_algorithm_usage_bitmap;
  u8 s_prealloc_blocks;
  u8 s_prealloc_dir_blocks;
  u16 s_reserved_desc_blocks;
  u8 s_journal_uuid[16];
  u32 s_journal_inode;
  u32 s_journal_device;
  u32 s_orphan_head;
  u32 s_hash_seed[4];
  u8 s_default_hash_version;
  u8 s_journal_backup_type;
  u16 s_desc_size;
  u32 s_default_mount_options;
  u32 s_first_meta_group;
  u32 s_mkfs_time;
  u32 s_journal_blocks[17];
  u32 s_block_count_hi;
  u32 s_reserved_block_count_hi;
  u32 s_free_block_count_hi;
  u16 s_min_extra_isize;
  u16 s_want_extra_isize;
  u32 s_misc_flags;
  u16 s_raid_stride;
  u16 s_mmp_interval;
  u64 s_mmp_block;
  u32 s_raid_stripe_width;
  u8 s_log_groups_per_flex;
  u8 s_checksum_type;
  u8 s_encryption_level;
  u8 s_reserved_pad;
  u64 s_kbytes_written;
  u8 s_snapshot_area[20];
  u32 s_error_count;
  u32 s_first_error_time;
  u32 s_first_error_inode;
  u64 s_first_error_block;
  u8 s_first_error_function[32];
  u32 s_first_error_line;
  u32 s_last_error_time;
  u32 s_last_error_inode;
  u32 s_last_error_line;
  u64 s_last_error_block;
  u8 s_last_error_function[32];
  u8 s_mount_options[64];
  u32 s_quota_inodes[2];
  u32 s_overhead_clusters;
  u32 s_backup_groups[2];
  u8 s_encrypt_area[28];
  u32 s_checksum_seed;
  u8 s_write_time_hi;
  u8 s_mount_time_hi;
  u8 s_mkfs_time_hi;
  u8 s_last_check_time_hi;
  u8 s_first_error_time_hi;
  u8 s_last_error_time_hi;
  u8 s_first_error_code;
  u8 s_last_error_code;
  u8 s_reserved[384];
  u32 s_checksum;
};
static_assert(sizeof(struct ext4_disk_super) == 1024);
static_assert(__builtin_offsetof(struct ext4_disk_super, s_magic) == 0x38);
static_assert(__builtin_offsetof(struct ext4_disk_super, s_uuid) == 0x68);
static_assert(__builtin_offsetof(struct ext4_disk_super, s_reserved_desc_blocks) == 0xCE);
static_assert(__builtin_offsetof(struct ext4_disk_super, s_desc_size) == 0xFE);
static_assert(__builtin_offsetof(struct ext4_disk_super, s_block_count_hi) == 0x150);
static_assert(__builtin_offsetof(struct ext4_disk_super, s_log_groups_per_flex) == 0x174);
static_assert(__builtin_offsetof(struct ext4_disk_super, s_kbytes_written) == 0x178);
static_assert(__builtin_offsetof(struct ext4_disk_super, s_error_count) == EXT4_ERROR_AREA_OFFSET);
static_assert(__builtin_offsetof(struct ext4_disk_super, s_last_error_function) == 0x1E0);
static_assert(__builtin_offsetof(struct ext4_disk_super, s_mount_options) == 0x200);
static_assert(__builtin_offsetof(struct ext4_disk_super, s_overhead_clusters) == 0x248);
static_assert(__builtin_offsetof(struct ext4_disk_super, s_checksum_seed) == 0x270);
static_assert(__builtin_offsetof(struct ext4_disk_super, s_last_error_code) == 0x27B);
static_assert(__builtin_offsetof(struct ext4_disk_super, s_checksum) == 0x3FC);

// ---- group descriptors --------------------------------------------------------------------------------------

struct ext4_disk_group_desc {
  u32 gd_block_bitmap_lo;
  u32 gd_inode_bitmap_lo;
  u32 gd_inode_table_lo;
  u16 gd_free_clusters_lo;
  u16 gd_free_inodes_lo;
  u16 gd_used_dirs_lo;
  u16 gd_flags;
  u32 gd_exclude_bitmap_lo;
  u16 gd_block_bitmap_csum_lo;
  u16 gd_inode_bitmap_csum_lo;
  u16 gd_itable_unused_lo;
  u16 gd_checksum;
  u32 gd_block_bitmap_hi;
  u32 gd_inode_bitmap_hi;
  u32 gd_inode_table_hi;
  u16 gd_free_clusters_hi;
  u16 gd_free_inodes_hi;
  u16 gd_used_dirs_hi;
  u16 gd_itable_unused_hi;
  u32 gd_exclude_bitmap_hi;
  u16 gd_block_bitmap_csum_hi;
  u16 gd_inode_bitmap_csum_hi;
  u32 gd_reserved;
} __attribute__((packed));
static_assert(sizeof(struct ext4_disk_group_desc) == 64);
static_assert(__builtin_offsetof(struct ext4_disk_group_desc, gd_checksum) == 0x1E);
static_assert(__builtin_offsetof(struct ext4_disk_group_desc, gd_block_bitmap_hi) == 32);
static_assert(__builtin_offsetof(struct ext4_disk_group_desc, gd_block_bitmap_csum_hi) == 56);

// ---- inodes ---------------------------------------------------------------------------------------------------

struct ext4_disk_inode {
  u16 i_mode;
  u16 i_uid_low;
  u32 i_size_low;
  u32 i_access_time;
  u32 i_change_time;
  u32 i_modify_time;
  u32 i_delete_time;
  u16 i_gid_low;
  u16 i_link_count;
  u32 i_blocks_low;
  u32 i_flags;
  u32 i_version_low;
  u32 i_block_area[EXT4_N_BLOCKS];
  u32 i_generation;
  u32 i_xattr_block_low;
  u32 i_size_high;
  u32 i_obsolete_fragment;
  u16 i_blocks_high;
  u16 i_xattr_block_high;
  u16 i_uid_high;
  u16 i_gid_high;
  u16 i_checksum_low;
  u16 i_spare;
  // The extra part: present up to 128 + i_extra_isize.
  u16 i_extra_isize;
  u16 i_checksum_high;
  u32 i_change_time_extra;
  u32 i_modify_time_extra;
  u32 i_access_time_extra;
  u32 i_create_time;
  u32 i_create_time_extra;
  u32 i_version_high;
  u32 i_project_id;
} __attribute__((packed));
static_assert(sizeof(struct ext4_disk_inode) == 160);
static_assert(__builtin_offsetof(struct ext4_disk_inode, i_block_area) == 40);
static_assert(__builtin_offsetof(struct ext4_disk_inode, i_generation) == 100);
static_assert(__builtin_offsetof(struct ext4_disk_inode, i_checksum_low) == 124);
static_assert(__builtin_offsetof(struct ext4_disk_inode, i_extra_isize) == 128);
static_assert(__builtin_offsetof(struct ext4_disk_inode, i_create_time) == 144);
static_assert(__builtin_offsetof(struct ext4_disk_inode, i_project_id) == 156);

// Inode flags the read path uses.
constexpr u32 EXT4_COMPR_FL = 0x4;
constexpr u32 EXT4_SYNC_FL = 0x8;
constexpr u32 EXT4_IMMUTABLE_FL = 0x10;
constexpr u32 EXT4_APPEND_FL = 0x20;
constexpr u32 EXT4_NODUMP_FL = 0x40;
constexpr u32 EXT4_NOATIME_FL = 0x80;
constexpr u32 EXT4_ENCRYPT_FL = 0x800;
constexpr u32 EXT4_INDEX_FL = 0x1000;
constexpr u32 EXT4_JOURNAL_DATA_FL = 0x4000;
constexpr u32 EXT4_DIRSYNC_FL = 0x10000;
constexpr u32 EXT4_HUGE_FILE_FL = 0x40000;
constexpr u32 EXT4_EXTENTS_FL = 0x80000;
constexpr u32 EXT4_VERITY_FL = 0x100000;
constexpr u32 EXT4_EA_INODE_FL = 0x200000;
constexpr u32 EXT4_INLINE_DATA_FL = 0x10000000;
constexpr u32 EXT4_CASEFOLD_FL = 0x40000000;

// Inode flags of the VFS record that the ext4 flags drive (this VFS has
// no encrypted, casefold or verity inode flags).
constexpr unsigned int EXT4_VFS_FLAG_MASK = IF_SYNC | IF_APPEND | IF_IMMUTABLE | IF_NOATIME | IF_DIRSYNC;

// ---- the state of one mount ------------------------------------------------------------------------------------

struct ext4_flex_group {
  atomic64_t free_clusters;
  atomic_t free_inodes;
  atomic_t used_dirs;
};

struct ext4_system_zone_root;

// Per-group allocator state bits (`gi_state`).
enum : unsigned int {
  EXT4_GI_NEED_INIT = 0,          // bit numbers: 0x1 the buddy was not generated since mount
  EXT4_GI_TRIMMED = 1,            // 0x2
  EXT4_GI_BBITMAP_CORRUPT = 2,    // 0x4 the block bitmap failed its checks
  EXT4_GI_IBITMAP_CORRUPT = 3,    // 0x8 the inode bitmap failed its checks
  EXT4_GI_BBITMAP_READ = 4,       // 0x10
};
constexpr unsigned int EXT4_GROUP_INFO_BBITMAP_CORRUPT = 1u << EXT4_GI_BBITMAP_CORRUPT;
constexpr unsigned int EXT4_GROUP_INFO_IBITMAP_CORRUPT = 1u << EXT4_GI_IBITMAP_CORRUPT;

struct ext4_free_data;
struct ext4_locality_group;

// The allocator's picture of one group: counts of its free space and the
// number of free buddies of each order (0 .. log2(block size) + 1, the
// array sized by the block size's record cache).
struct ext4_groupinfo {
  unsigned long gi_state;
  struct rb_tree_root gi_free_tree;  // clusters freed by uncommitted transactions
  s32 gi_first_free;                 // lowest free cluster (a hint, never above it)
  s32 gi_free;                       // free clusters in the buddy
  s32 gi_fragments;                  // maximal free runs
  s32 gi_largest_order;              // highest order with a free buddy, -1 when none
  struct list_head gi_pa_list;       // the group's preallocations
  struct rwsem alloc_sem;            // "&meta_group_info[i]->alloc_sem"
  s32 gi_counters[];
};

// Buffer state bits of ext4's own: the contents passed validation and checksum, and the
// in-memory bitmap is complete (read or computed).
constexpr int BH_BITMAP_VERIFIED = BH_PrivateStart + 8;  // bit 24
constexpr int BH_BITMAP_UPTODATE = BH_PrivateStart + 9;  // bit 25
static_assert(BH_BITMAP_VERIFIED == 24 && BH_BITMAP_UPTODATE == 25);

struct ext4_fs_info {
  u32 s_desc_size;
  u32 s_inodes_per_block;
  u32 s_blocks_per_group;
  u32 s_clusters_per_group;
  u32 s_inodes_per_group;
  u32 s_itable_blocks_per_group;
  u32 s_desc_block_count;
  u32 s_descs_per_block;
  u32 s_group_count;
  u32 s_block_mapped_groups;
  u32 s_overhead_clusters;
  u32 s_cluster_ratio;
  u32 s_cluster_bits;
  s64 s_block_mapped_max_bytes;
  struct buffer_head *s_super_buffer;
  struct ext4_disk_super *s_disk_super;
  struct buffer_head **s_desc_buffers;
  u32 s_mount_opt;
  u32 s_mount_opt2;
  u32 s_mount_flags;
  u32 s_default_mount_opt;
  u64 s_super_block_nr;
  atomic64_t s_reserved_clusters;
  u32 s_reserve_uid, s_reserve_gid;
  u16 s_mount_state;
  u32 s_addr_per_block_bits;
  u32 s_descs_per_block_bits;
  u32 s_inode_size;
  u32 s_first_ino;
  u32 s_inode_readahead_blocks;
  u32 s_inode_goal;
  u32 s_hash_seed[4];
  u32 s_default_hash_version;
  u32 s_hash_unsigned;
  s64 s_free_clusters_counter, s_free_inodes_counter, s_dirs_counter, s_dirty_clusters_counter,
      s_retry_limit_counter;
  bool s_counters_ready;  // the counters above were summed from the descriptors
  struct super_block *s_sb;
  struct jbd2_journal *s_journal;  // null: no journal
  struct bdev *s_journal_bdev;     // an external journal's device, or null
  errseq_t s_bdev_wb_err;          // the device's write-back errors seen so far
  struct list_head s_orphan;
  struct mutex s_orphan_lock;  // "&sbi->s_orphan_lock"
  u32 s_ext4_flags;
  u32 s_commit_interval;
  u32 s_max_batch_time, s_min_batch_time;
  u32 s_want_extra_isize;
  u16 s_expand_warned_mount_count;  // s_mount_count at the last "Unable to expand inode" warning
  struct ext4_system_zone_root *s_system_zone;
  u32 s_stripe;
  u32 s_max_dir_size_kb;
  atomic_t s_lock_busy;
  u64 s_sectors_written_start;
  u64 s_kbytes_written;
  u32 s_extent_max_zeroout_kb;
  u32 s_log_groups_per_flex;
  struct ext4_flex_group **s_flex_groups;
  u32 s_flex_groups_allocated;
  struct workqueue *s_rsv_conversion_wq;  // "ext4-rsv-conversion"
  struct wheel_timer s_error_report_timer;
  struct work_item s_error_work;  // writes the error record through the journal (errors=continue)
  u32 s_lazyinit_wait_mult;
  struct ext4_lazyinit_request *s_lazyinit_request;  // this mount's lazy-init request, or null
  struct buffer_head *s_mmp_buffer;                   // the MMP block while kmmpd runs
  struct task_struct *s_mmp_thread;                   // "kmmpd-<device>", or null
  struct crypto_shash *s_checksum_driver;
  u32 s_checksum_seed;
  struct mb_cache *s_xattr_block_cache, *s_xattr_inode_cache;
  struct ratelimit_record s_error_ratelimit, s_warning_ratelimit, s_message_ratelimit;
  atomic_t s_warning_count, s_message_count;
  // Mount-time settings kept for the display and remount.
  u32 s_first_not_zeroed;
  // Per-group records: s_group_info_slots blocks of s_descs_per_block pointers each.
  struct ext4_groupinfo ***s_group_info_table;
  u32 s_group_info_slots;
  spinlock_t s_group_lock;  // serialises bitmap and descriptor-counter changes of a group
  // The extent-status cache: inodes with reclaimable entries (oldest first),
  // their number, the shrinker and the statistics.
  struct list_head s_es_list;
  u32 s_es_nr_inode;
  bool s_es_shrinker_registered;
  struct shrinker s_es_shrinker;
  u64 s_es_hits, s_es_misses;
  s64 s_es_all_count, s_es_reclaimable_count;
  u64 s_es_scan_avg_ns, s_es_scan_max_ns;
  unsigned long s_es_shrunk_avg;
  struct proc_dir_entry *s_proc;  // "fs/ext4/<device>"
  // The sysfs directory "fs/ext4/<device>"; its release signals the completion unmount waits for.
  struct kobject s_kobj;
  struct completion s_kobj_released;
  bool s_kobj_registered;
  // The multiblock allocator (mballoc.cpp): the buddy cache, the per-order
  // layout of a buddy block, frees waiting for their commit, the tunables,
  // where the last stream allocation ended, the locality group and the
  // statistics.
  struct inode *s_buddy_cache_inode;
  u16 *s_buddy_offsets;
  u32 *s_buddy_maxbits;
  u32 s_pending_free;
  struct list_head s_deferred_frees;
  u32 s_mb_stream_req, s_mb_max_to_scan, s_mb_min_to_scan, s_mb_stats, s_mb_order2_req;
  u32 s_mb_group_prealloc, s_mb_max_inode_prealloc, s_mb_prefetch, s_mb_prefetch_limit;
  u32 s_stream_last_group;
  s32 s_stream_last_start;
  struct ext4_locality_group *s_lg;
  u32 s_stat_reqs, s_stat_success, s_stat_allocated, s_stat_extents_scanned, s_stat_goal_hits, s_stat_breaks,
      s_stat_2n_hits, s_stat_lost, s_stat_generated, s_stat_preallocated, s_stat_discarded;
  u64 s_stat_generation_time;
  u32 s_last_trim_minlen;  // minimum length of the last trim that completed
  struct rwsem s_writepages_rwsem;  // "&sbi->s_writepages_rwsem"
  struct ext4_fc_info s_fc;  // fast commits (fast_commit.cpp)
};

static inline struct ext4_fs_info *EXT4_SB(const struct super_block *sb) {
  return (struct ext4_fs_info *)sb->s_fs_private;
}

// Feature tests on the record.
static inline bool ext4_has_compat(const struct super_block *sb, u32 bit) {
  return EXT4_SB(sb)->s_disk_super->s_compat_features & bit;
}
static inline bool ext4_has_incompat(const struct super_block *sb, u32 bit) {
  return EXT4_SB(sb)->s_disk_super->s_incompat_features & bit;
}
static inline bool ext4_has_ro_compat(const struct super_block *sb, u32 bit) {
  return EXT4_SB(sb)->s_disk_super->s_ro_compat_features & bit;
}
static inline bool ext4_has_metadata_csum(const struct super_block *sb) {
  return ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_METADATA_CSUM);
}
// Journal credits of one inode's data change: 24 on a filesystem with extents, 12 without.
static inline int ext4_data_trans_credits(const struct super_block *sb) {
  return ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_EXTENTS) ? 24 : 12;
}
// Revoke credits a handle that frees data blocks keeps: 8 per block of a cluster.
static inline int ext4_free_revoke_credits(const struct super_block *sb) { return 8 * (int)EXT4_SB(sb)->s_cluster_ratio; }
// Descriptor checksums are kept (uninit_bg or metadata_csum).
static inline bool ext4_has_group_desc_csum(const struct super_block *sb) {
  return ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_GDT_CSUM | EXT4_FEATURE_RO_COMPAT_METADATA_CSUM);
}
static inline bool test_opt(const struct super_block *sb, u32 bit) { return EXT4_SB(sb)->s_mount_opt & bit; }
static inline bool test_opt2(const struct super_block *sb, u32 bit) { return EXT4_SB(sb)->s_mount_opt2 & bit; }
static inline bool ext4_forced_shutdown(const struct ext4_fs_info *sbi) {
  return sbi->s_ext4_flags & EXT4_FLAGS_SHUTDOWN;
}

static inline u64 ext4_block_count(const struct ext4_disk_super *es, bool is64) {
  return es->s_block_count_lo | (is64 ? (u64)es->s_block_count_hi << 32 : 0);
}
static inline u64 ext4_reserved_block_count(const struct ext4_disk_super *es, bool is64) {
  return es->s_reserved_block_count_lo | (is64 ? (u64)es->s_reserved_block_count_hi << 32 : 0);
}
static inline bool ext4_is_64bit(const struct super_block *sb) {
  return ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_64BIT);
}
static inline u64 ext4_blocks_count(const struct super_block *sb) {
  return ext4_block_count(EXT4_SB(sb)->s_disk_super, ext4_is_64bit(sb));
}
static inline u64 ext4_group_first_block(const struct super_block *sb, u32 group) {
  return (u64)group * EXT4_SB(sb)->s_blocks_per_group + EXT4_SB(sb)->s_disk_super->s_first_data_block;
}

// ---- one in-memory inode -------------------------------------------------------------------------------------

// Dynamic state bits (`i_state_bits`), never stored.
enum : u32 {
  EXT4_STATE_JDATA_PENDING = 1u << 0,
  EXT4_STATE_NEW = 1u << 1,
  EXT4_STATE_XATTR = 1u << 2,
  EXT4_STATE_NO_EXPAND = 1u << 3,
  EXT4_STATE_DA_ALLOC_CLOSE = 1u << 4,
  EXT4_STATE_MIGRATING = 1u << 5,
  EXT4_STATE_NEW_ENTRY = 1u << 6,  // just linked into a directory not synced since
  EXT4_STATE_MAY_INLINE_DATA = 1u << 7,  // new writes may keep the data inside the inode
  EXT4_STATE_EXT_PRECACHED = 1u << 8,
  EXT4_STATE_OLD_EA_INODE = 1u << 9,  // an EA inode of the back-pointer layout
  EXT4_STATE_FC_COMMITTING = 1u << 11,  // being written by a fast commit
};

struct ext4_incore_inode {
  u32 i_block_area[EXT4_N_BLOCKS];
  u32 i_delete_time;
  u64 i_xattr_block;
  u32 i_home_group;
  u32 i_dir_lookup_start;
  u32 i_state_bits;
  u32 i_flags;
  struct rwsem xattr_sem;  // "&ei->xattr_sem"
  struct list_head i_orphan_link;
  s64 i_disksize;
  struct rwsem i_data_sem;  // "&ei->i_data_sem"
  struct rwsem i_mmap_sem;  // "&ei->i_mmap_sem"
  struct inode vfs_inode;
  struct sec_nsec64 i_create_time;
  u32 i_alloc_group_hint;
  u32 i_reserved_data_blocks;
  u16 i_extra_isize;
  u16 i_inline_offset, i_inline_size;
  u32 i_fsync_tid, i_fdatasync_tid;
  u32 i_checksum_seed;
  u32 i_project_id;
  // The extent-status cache: the tree, the last entry used, the reclaim-list
  // link, the counts and where the next reclaim pass starts; the pending
  // reservations of bigalloc clusters.
  struct rb_tree_root i_es_root;
  struct ext4_extent_status *i_es_last;
  struct list_head i_es_list_link;
  u32 i_es_all_count;
  u32 i_es_reclaimable_count;
  u32 i_es_reclaim_resume;
  struct rb_tree_root i_pending_root;
  // The allocator's preallocations of this file, most recently used first,
  // the lock of that list and the number of live (not retired) ones.
  struct list_head i_prealloc_list;
  spinlock_t i_prealloc_lock;
  u32 i_prealloc_count;
  // Guards i_reserved_data_blocks and the filesystem's dirty-cluster count
  // as delayed allocation reserves, claims and returns clusters.
  spinlock_t i_block_reservation_lock;
  // Write-back: the journal's record for ordered data (attached at the first
  // writable open), records of unwritten I/O waiting for conversion and
  // their work, and the number of those records still unconverted.
  struct jbd2_inode *jinode;
  spinlock_t i_completed_io_lock;
  struct list_head i_rsv_conversion_list;
  struct work_item i_rsv_conversion_work;
  atomic_t i_unwritten_count;
  struct ext4_fc_inode_info i_fc;  // fast-commit tracking (fast_commit.cpp)
};
// Only the block map at the start of the record may be copied to user space.
static_assert(__builtin_offsetof(struct ext4_incore_inode, i_block_area) == 0);

static inline struct ext4_incore_inode *EXT4_I(const struct inode *inode) {
  return container_of(const_cast<struct inode *>(inode), struct ext4_incore_inode, vfs_inode);
}

// Where one inode record lies.
struct ext4_inode_loc {
  struct buffer_head *bh;
  u32 offset;
  u32 group;
};
static inline struct ext4_disk_inode *ext4_raw_inode(const struct ext4_inode_loc *loc) {
  return (struct ext4_disk_inode *)(loc->bh->b_bytes + loc->offset);
}

// ---- checksums and records (super_record.cpp) --------------------------------------------------------------

// The "crc32c" register advanced over `len` bytes from `crc`, never inverted.
u32 ext4_chksum(const struct ext4_fs_info *sbi, u32 crc, const void *data, size_t len);
u32 ext4_superblock_csum(const struct ext4_fs_info *sbi, const struct ext4_disk_super *es);
bool ext4_superblock_csum_verify(const struct super_block *sb, const struct ext4_disk_super *es);
void ext4_superblock_checksum_set(struct super_block *sb);
// 1 acceptable, 0 refused (message printed); may make `sb` read-only.
int ext4_features_acceptable(struct super_block *sb, bool read_only);
void ext4_update_dynamic_rev(struct super_block *sb);
// 40-bit time fields: store clamped to 0 .. 2^40 - 1, and read back.
void ext4_time_store(u32 *lo, u8 *hi, s64 seconds);
s64 ext4_time_load(u32 lo, u8 hi);
u64 ext4_descriptor_block_location(struct super_block *sb, u64 superblock_block, u32 n);
int ext4_alloc_flex_group_array(struct super_block *sb, u32 group_count);
int ext4_fill_flex_info(struct super_block *sb);
void ext4_free_flex_groups(struct ext4_fs_info *sbi);
// The largest extent-mapped and indirect-mapped file sizes for a block-size log.
s64 ext4_max_size(unsigned int blkbits, bool huge_files);
s64 ext4_max_bitmap_size(unsigned int blkbits, bool huge_files);
// Buffer reads over the superblock's device.  The buffer of the first three
// is locked by the caller (ext4_read_buffer_lock locks it); `done` is the read's
// completion, the synchronous one when null.  A buffer that is not up to date
// but carries a write-error mark counts as up to date.
using ext4_read_done = void (*)(struct buffer_head *bh, int uptodate);
void ext4_read_buffer_nowait(struct buffer_head *bh, unsigned int op_flags, ext4_read_done done = nullptr);
int ext4_read_locked_buffer(struct buffer_head *bh, unsigned int op_flags, ext4_read_done done = nullptr);
int ext4_read_buffer_lock(struct buffer_head *bh, unsigned int op_flags, bool wait);
// An up-to-date buffer of the block, or an error pointer: -ENOMEM when no
// buffer could be made, else the read's error.
struct buffer_head *ext4_sb_read_block_gfp(struct super_block *sb, u64 block, unsigned int op_flags, gfp_t gfp);
struct buffer_head *ext4_sb_read_block(struct super_block *sb, u64 block, unsigned int op_flags);
struct buffer_head *ext4_sb_read_block_unmovable(struct super_block *sb, u64 block);
void ext4_sb_readahead_unmovable(struct super_block *sb, u64 block);

// ---- block groups (balloc.cpp) --------------------------------------------------------------------------------

u64 ext4_gd_block_bitmap_location(const struct super_block *sb, const struct ext4_disk_group_desc *gd);
u64 ext4_gd_inode_bitmap_location(const struct super_block *sb, const struct ext4_disk_group_desc *gd);
u64 ext4_gd_inode_table_location(const struct super_block *sb, const struct ext4_disk_group_desc *gd);
u32 ext4_gd_free_clusters(const struct super_block *sb, const struct ext4_disk_group_desc *gd);
u32 ext4_gd_free_inodes(const struct super_block *sb, const struct ext4_disk_group_desc *gd);
u32 ext4_gd_used_dirs(const struct super_block *sb, const struct ext4_disk_group_desc *gd);
u32 ext4_gd_itable_unused(const struct super_block *sb, const struct ext4_disk_group_desc *gd);
void ext4_gd_set_block_bitmap_location(const struct super_block *sb, struct ext4_disk_group_desc *gd, u64 block);
void ext4_gd_set_inode_bitmap_location(const struct super_block *sb, struct ext4_disk_group_desc *gd, u64 block);
void ext4_gd_set_inode_table_location(const struct super_block *sb, struct ext4_disk_group_desc *gd, u64 block);
void ext4_gd_set_free_clusters(const struct super_block *sb, struct ext4_disk_group_desc *gd, u32 count);
void ext4_gd_set_free_inodes(const struct super_block *sb, struct ext4_disk_group_desc *gd, u32 count);
void ext4_gd_set_used_dirs(const struct super_block *sb, struct ext4_disk_group_desc *gd, u32 count);
void ext4_gd_set_itable_unused(const struct super_block *sb, struct ext4_disk_group_desc *gd, u32 count);
u16 ext4_group_desc_checksum(struct super_block *sb, u32 group, const struct ext4_disk_group_desc *gd);
bool ext4_group_desc_checksum_ok(struct super_block *sb, u32 group, const struct ext4_disk_group_desc *gd);
void ext4_gd_update_checksum(struct super_block *sb, u32 group, struct ext4_disk_group_desc *gd);
struct ext4_disk_group_desc *ext4_get_group_desc(struct super_block *sb, u32 group, struct buffer_head **bh);
bool ext4_group_has_sb_backup(const struct super_block *sb, u32 group);
u32 ext4_group_desc_blocks_in_group(const struct super_block *sb, u32 group);
u32 ext4_group_meta_clusters(const struct super_block *sb, u32 group);
u64 ext4_sum_free_clusters(struct super_block *sb);
u32 ext4_block_to_group(const struct super_block *sb, u64 block);
// Checks every descriptor at mount: 1 good, 0 corrupt (messages printed).
int ext4_check_descriptors(struct super_block *sb, u64 superblock_block, u32 *first_not_zeroed);
// Allocation hints: may use the superblock's reservation / the held-back clusters.
constexpr unsigned int EXT4_MB_USE_ROOT_BLOCKS = 0x1000;
constexpr unsigned int EXT4_MB_USE_RESERVED = 0x2000;
bool ext4_free_clusters_available(struct ext4_fs_info *sbi, s64 count, unsigned int hint_flags);
int ext4_claim_clusters(struct ext4_fs_info *sbi, s64 count, unsigned int hint_flags);
bool ext4_alloc_retry_allowed(struct super_block *sb, int *retries);
void ext4_bitmap_fill_end(int start_bit, int end_bit, void *bitmap);
unsigned int ext4_bitmap_count_free(const void *bitmap, unsigned int bytes);
u32 ext4_group_clusters(const struct super_block *sb, u32 group);
u32 ext4_group_free_clusters_after_init(struct super_block *sb, u32 group, const struct ext4_disk_group_desc *gd);
u64 ext4_inode_goal_block(struct inode *inode);
int ext4_check_block_refs(const char *function, unsigned int line, struct inode *inode, const u32 *blocks,
                          unsigned int count);
int ext4_system_zone_cache_create(void);
void ext4_system_zone_cache_destroy(void);
int ext4_build_system_zone(struct super_block *sb);
void ext4_release_system_zone(struct super_block *sb);
bool ext4_block_range_is_valid(struct inode *inode, u64 start, u32 count);

// ---- per-group records (group_info.cpp) ----------------------------------------------------------------

int ext4_mb_add_group_info(struct super_block *sb, u32 group, struct ext4_disk_group_desc *desc);
int ext4_mb_grow_group_info_array(struct super_block *sb, u32 groups);
// Frees the records of groups [0, groups), their pointer blocks and the table.
void ext4_mb_free_group_records(struct super_block *sb, u32 groups);
int ext4_mb_groupinfo_cache_get(struct super_block *sb);
// Destroys the group-record caches at module exit.
void ext4_mb_groupinfo_caches_destroy(void);
struct ext4_groupinfo *ext4_get_group_info(struct super_block *sb, u32 group);
static inline bool ext4_group_bbitmap_corrupt(const struct ext4_groupinfo *grp) {
  return grp->gi_state & EXT4_GROUP_INFO_BBITMAP_CORRUPT;
}
static inline bool ext4_group_ibitmap_corrupt(const struct ext4_groupinfo *grp) {
  return grp->gi_state & EXT4_GROUP_INFO_IBITMAP_CORRUPT;
}
static inline void ext4_group_lock(struct super_block *sb, u32) { spin_lock(&EXT4_SB(sb)->s_group_lock); }
static inline void ext4_group_unlock(struct super_block *sb, u32) { spin_unlock(&EXT4_SB(sb)->s_group_lock); }

// ---- bitmaps (bitmap.cpp) --------------------------------------------------------------------------------------

bool ext4_block_bitmap_csum_verify(struct super_block *sb, u32 group, const struct ext4_disk_group_desc *gd,
                                   const struct buffer_head *bh);
void ext4_block_bitmap_csum_set(struct super_block *sb, u32 group, struct ext4_disk_group_desc *gd,
                                const struct buffer_head *bh);
bool ext4_inode_bitmap_csum_verify(struct super_block *sb, u32 group, const struct ext4_disk_group_desc *gd,
                                   const struct buffer_head *bh, u32 size);
void ext4_inode_bitmap_csum_set(struct super_block *sb, u32 group, struct ext4_disk_group_desc *gd,
                                const struct buffer_head *bh, u32 size);
void ext4_flag_group_bitmap_bad(struct super_block *sb, u32 group, unsigned int which);
int ext4_validate_block_bitmap(struct super_block *sb, struct ext4_disk_group_desc *gd, u32 group,
                               struct buffer_head *bh);
struct buffer_head *ext4_read_block_bitmap_nowait(struct super_block *sb, u32 group, bool readahead);
int ext4_wait_block_bitmap(struct super_block *sb, u32 group, struct buffer_head *bh);
struct buffer_head *ext4_read_block_bitmap(struct super_block *sb, u32 group);

// ---- messages and errors (errors.cpp) -------------------------------------------------------------------------

void ext4_sb_printk(struct super_block *sb, const char *level, const char *fmt, ...) __printf(3, 4);
void ext4_report_warning(struct super_block *sb, const char *function, unsigned int line, const char *fmt, ...)
    __printf(4, 5);
void ext4_report_inode_warning(struct inode *inode, const char *function, unsigned int line, const char *fmt, ...)
    __printf(4, 5);
void ext4_report_fs_error(struct super_block *sb, const char *function, unsigned int line, int error, u64 block,
                          const char *fmt, ...) __printf(6, 7);
void ext4_report_inode_error(struct inode *inode, const char *function, unsigned int line, u64 block, int error,
                             const char *fmt, ...) __printf(6, 7);
void ext4_report_file_error(struct file *file, const char *function, unsigned int line, u64 block, const char *fmt,
                            ...) __printf(5, 6);
void ext4_report_errno(struct super_block *sb, const char *function, unsigned int line, int error);
void ext4_report_group_error(const char *function, unsigned int line, struct super_block *sb, u32 group,
                             unsigned long ino, u64 block, const char *fmt, ...) __printf(7, 8);
void ext4_abort_fs(struct super_block *sb, const char *function, unsigned int line, int error, const char *fmt,
                   ...) __printf(5, 6);
const char *ext4_error_text(struct super_block *sb, int error, char buf[16]);
u8 ext4_error_code(int error);
void ext4_record_error_in_sb(struct super_block *sb, int error, u32 ino, u64 block, const char *function,
                             unsigned int line);
void ext4_error_report_timer_fn(struct wheel_timer *timer);
void ext4_error_record_work(struct work_item *work);

#define ext4_msg(sb, level, ...) ext4_sb_printk(sb, level, __VA_ARGS__)
#define ext4_warning(sb, ...) ext4_report_warning(sb, __func__, __LINE__, __VA_ARGS__)
#define ext4_error(sb, ...) ext4_report_fs_error(sb, __func__, __LINE__, 0, 0, __VA_ARGS__)
#define ext4_error_err(sb, err, ...) ext4_report_fs_error(sb, __func__, __LINE__, (err), 0, __VA_ARGS__)
#define ext4_error_inode(inode, func, line, block, ...) \
  ext4_report_inode_error(inode, func, line, block, 0, __VA_ARGS__)
#define ext4_error_inode_err(inode, func, line, block, err, ...) \
  ext4_report_inode_error(inode, func, line, block, err, __VA_ARGS__)

// ---- the journal layer (journal.cpp) --------------------------------------------------------------------------

// Handles of a mount without a journal are the nesting count itself, below this.
constexpr unsigned long EXT4_NOJOURNAL_MAX_REF = 4096;
static inline bool ext4_handle_valid(const handle_t *handle) {
  return (unsigned long)handle >= EXT4_NOJOURNAL_MAX_REF;
}
static inline void ext4_handle_sync(handle_t *handle) {
  if (ext4_handle_valid(handle)) handle->h_is_sync = 1;
}
static inline bool ext4_handle_aborted(const handle_t *handle) {
  return ext4_handle_valid(handle) && is_handle_aborted(handle);
}
// Data-journalling modes of an inode.
enum : int {
  EXT4_INODE_JOURNAL_DATA_MODE = 1,
  EXT4_INODE_ORDERED_DATA_MODE = 2,
  EXT4_INODE_WRITEBACK_DATA_MODE = 4,
};
// -EIO when shut down, -EROFS when read-only or the journal aborted.
int ext4_journal_check_start(struct super_block *sb);
handle_t *__ext4_journal_start_sb(struct super_block *sb, unsigned int line, int type, int blocks, int rsv_blocks,
                                  int revoke_creds);
handle_t *__ext4_journal_start_reserved(handle_t *handle, unsigned int line, int type);
int __ext4_journal_stop(const char *where, unsigned int line, handle_t *handle);
// 0, 1 (restart the handle) or -EROFS.
int ext4_handle_top_up_credits(handle_t *handle, int check_cred, int extend_cred, int revoke_cred);
void ext4_abort_journal_handle(const char *caller, unsigned int line, const char *err_fn, struct buffer_head *bh,
                               handle_t *handle, int err);
int __ext4_journal_get_write_access(const char *where, unsigned int line, handle_t *handle, struct buffer_head *bh);
int __ext4_journal_get_create_access(const char *where, unsigned int line, handle_t *handle, struct buffer_head *bh);
int __ext4_handle_dirty_metadata(const char *where, unsigned int line, handle_t *handle, struct inode *inode,
                                 struct buffer_head *bh);
int __ext4_handle_dirty_super(const char *where, unsigned int line, handle_t *handle, struct super_block *sb);
int __ext4_forget(const char *where, unsigned int line, handle_t *handle, int is_metadata, struct inode *inode,
                  struct buffer_head *bh, u64 blocknr);
int ext4_inode_data_journal_mode(struct inode *inode);
int ext4_force_commit(struct super_block *sb);
void ext4_check_bdev_write_error(struct super_block *sb);
#define ext4_start_journal_handle(sb, type, blocks) __ext4_journal_start_sb((sb), __LINE__, (type), (blocks), 0, 0)
#define ext4_stop_journal_handle(handle) __ext4_journal_stop(__func__, __LINE__, (handle))
#define ext4_journal_get_write_access(handle, bh) __ext4_journal_get_write_access(__func__, __LINE__, (handle), (bh))
#define ext4_journal_get_create_access(handle, bh) __ext4_journal_get_create_access(__func__, __LINE__, (handle), (bh))
#define ext4_handle_dirty_metadata(handle, inode, bh) \
  __ext4_handle_dirty_metadata(__func__, __LINE__, (handle), (inode), (bh))
#define ext4_handle_dirty_super(handle, sb) __ext4_handle_dirty_super(__func__, __LINE__, (handle), (sb))

// Journal selection and loading at mount (journal_load.cpp): 0 with the
// journal kept in s_journal, 1 when it stays unloaded (the mount goes on
// without it), or the mount's error after its message.
int ext4_load_journal(struct super_block *sb, struct ext4_disk_super *es, u32 journal_devnum);
void ext4_init_journal_params(struct super_block *sb, journal_t *journal);
// Gives the journal's thread the I/O priority `ioprio` ("journal_ioprio=").
void ext4_set_journal_ioprio(journal_t *journal, u32 ioprio);
// Flushes the journal and clears the recovery flag of a read-only mount.
int ext4_mark_recovery_complete(struct super_block *sb, struct ext4_disk_super *es);
// Clears (and reports) an error the journal recorded in an earlier mount.
int ext4_clear_journal_err(struct super_block *sb, struct ext4_disk_super *es);
// Writes out and closes an external journal's device.
void ext4_close_journal_bdev(struct super_block *sb);

// ---- options (options.cpp) ------------------------------------------------------------------------------------

// 1 accepted, 0 refused (message printed).
int ext4_parse_options(char *text, struct super_block *sb, u32 *journal_devnum, u32 *journal_ioprio,
                       bool is_remount);
void ext4_show_options_core(struct seq_file *seq, struct super_block *sb, bool show_all);
int ext4_show_options(struct seq_file *seq, struct dentry *root);
int ext4_remount(struct super_block *sb, int *flags, char *data);
bool ext4_mounted_as(const struct super_block *sb, const char *type);

// ---- inodes (inode.cpp) ---------------------------------------------------------------------------------------

enum : unsigned int {
  EXT4_IGET_SPECIAL = 0x1,
  EXT4_IGET_HANDLE = 0x2,
};
struct inode *__ext4_iget(struct super_block *sb, unsigned long ino, unsigned int flags, const char *function,
                          unsigned int line);
#define ext4_iget(sb, ino, flags) __ext4_iget((sb), (ino), (flags), __func__, __LINE__)
int __ext4_get_inode_loc_noinmem(struct inode *inode, struct ext4_inode_loc *loc);
int ext4_get_inode_loc(struct inode *inode, struct ext4_inode_loc *loc);
u32 ext4_inode_csum(struct inode *inode, const struct ext4_disk_inode *raw);
// Writing an inode back under a handle: write access to its table block,
// the record filled from the inode (the reference of `loc` consumed), and
// both together reported under the caller's name.
// The table block and offset of inode `ino`'s record, found without an inode (fast-commit replay).
int ext4_get_inode_loc_raw(struct super_block *sb, unsigned long ino, struct ext4_inode_loc *loc);
int ext4_reserve_inode_write(handle_t *handle, struct inode *inode, struct ext4_inode_loc *loc);
int ext4_do_update_inode(handle_t *handle, struct inode *inode, struct ext4_inode_loc *loc);
// The file llseek: SEEK_DATA and SEEK_HOLE through the block map, the
// limit of block-mapped files for inodes without extents.
loff_t ext4_llseek(struct file *file, loff_t offset, int whence);
int ext4_journal_mark_inode_dirty(handle_t *handle, struct inode *inode, const char *func, unsigned int line);
void ext4_dirty_inode(struct inode *inode, int flags);
// Growing a record's extra part to `new_extra_isize`: under the caller's
// handle (with write access to the buffer taken; `no_expand` set when no
// further attempt should be made), or in a transaction of its own.
int __ext4_expand_extra_isize(struct inode *inode, unsigned int new_extra_isize, struct ext4_inode_loc *loc,
                              handle_t *handle, int *no_expand);
int ext4_expand_extra_isize(struct inode *inode, unsigned int new_extra_isize, struct ext4_inode_loc *loc);
struct writeback_request;
int ext4_write_inode(struct inode *inode, struct writeback_request *wbc);
struct path;
struct stat_record;
int ext4_getattr_common(const struct path *path, struct stat_record *stat, u32 request_mask, unsigned int flags);
int ext4_regular_getattr(const struct path *path, struct stat_record *stat, u32 request_mask, unsigned int flags);
struct attr_request;
int ext4_setattr(struct dentry *dentry, struct attr_request *attr);
void ext4_sync_vfs_flags(struct inode *inode);
// With metadata checksums: the record checksum seed from the filesystem seed, number and generation.
void ext4_refresh_checksum_seed(struct inode *inode);
// The file's project id in *out; -EOPNOTSUPP without the project feature.
int ext4_get_project_id(struct inode *inode, u32 *out);
// 0 when i_mmap_sem is held, else a warning and -EINVAL.
int ext4_check_mmap_locked(struct inode *inode);
void ext4_pick_operations(struct inode *inode);
u32 ext4_inode_block_group(const struct super_block *sb, unsigned long ino);

// ---- extent trees (extents.cpp) ------------------------------------------------------------------------

constexpr u16 EXT4_EXT_MAGIC = 0xF30A;
constexpr unsigned int EXT4_EXT_ROOT_MAX_DEPTH = 5;   // deepest tree a lookup walks
constexpr unsigned int EXT4_EXT_MAX_NODE_DEPTH = 32;  // deepest node the header check accepts
constexpr u16 EXT4_EXT_INIT_MAX_LEN = 32768;          // longest written extent
constexpr u16 EXT4_EXT_UNWRITTEN_MAX_LEN = 32767;     // longest unwritten extent

// The header at the start of every node, then eh_max entries of 12 bytes.
struct ext4_disk_extent_header {
  u16 eh_magic;
  u16 eh_entries;
  u16 eh_max;
  u16 eh_depth;
  u32 eh_spare;
};
// A leaf entry: a run of logical blocks mapped to contiguous physical blocks.
struct ext4_disk_extent {
  u32 ee_block;
  u16 ee_len;  // 1..32768 written; 32769..65535 unwritten of (value - 32768) blocks
  u16 ee_pblk_hi;
  u32 ee_pblk_lo;
};
// An index entry: the child node covering logical blocks from ei_block on.
struct ext4_disk_extent_index {
  u32 ei_block;
  u32 ei_child_lo;
  u16 ei_child_hi;
  u16 ei_reserved;
};
// After the eh_max slots of a node that fills a block.
struct ext4_disk_extent_tail {
  u32 et_crc;
};
static_assert(sizeof(struct ext4_disk_extent_header) == 12);
static_assert(sizeof(struct ext4_disk_extent) == 12);
static_assert(sizeof(struct ext4_disk_extent_index) == 12);
static_assert(__builtin_offsetof(struct ext4_disk_extent, ee_pblk_hi) == 6);
static_assert(__builtin_offsetof(struct ext4_disk_extent_index, ei_child_hi) == 8);
static_assert(sizeof(struct ext4_disk_extent_header) + 4 * sizeof(struct ext4_disk_extent) ==
              sizeof(u32) * EXT4_N_BLOCKS);

static inline bool ext4_ext_is_unwritten(const struct ext4_disk_extent *ex) {
  return ex->ee_len > EXT4_EXT_INIT_MAX_LEN;
}
static inline unsigned int ext4_ext_get_actual_len(const struct ext4_disk_extent *ex) {
  return ex->ee_len <= EXT4_EXT_INIT_MAX_LEN ? ex->ee_len : ex->ee_len - EXT4_EXT_INIT_MAX_LEN;
}
static inline u64 ext4_ext_pblock(const struct ext4_disk_extent *ex) {
  return ex->ee_pblk_lo | (u64)ex->ee_pblk_hi << 32;
}
static inline u64 ext4_idx_pblock(const struct ext4_disk_extent_index *ix) {
  return ix->ei_child_lo | (u64)ix->ei_child_hi << 32;
}
// The root node: the inode's block-map area.
static inline struct ext4_disk_extent_header *ext4_ext_root_header(struct inode *inode) {
  return (struct ext4_disk_extent_header *)EXT4_I(inode)->i_block_area;
}
static inline struct ext4_disk_extent *EXT_FIRST_EXTENT(struct ext4_disk_extent_header *eh) {
  return (struct ext4_disk_extent *)(eh + 1);
}
static inline struct ext4_disk_extent_index *EXT_FIRST_INDEX(struct ext4_disk_extent_header *eh) {
  return (struct ext4_disk_extent_index *)(eh + 1);
}
static inline struct ext4_disk_extent *EXT_LAST_EXTENT(struct ext4_disk_extent_header *eh) {
  return EXT_FIRST_EXTENT(eh) + eh->eh_entries - 1;
}
static inline struct ext4_disk_extent_index *EXT_LAST_INDEX(struct ext4_disk_extent_header *eh) {
  return EXT_FIRST_INDEX(eh) + eh->eh_entries - 1;
}

// One level of a root-to-leaf lookup path (element 0 is the root).
struct ext4_extent_path {
  u64 p_node_block;
  u16 p_height;      // the tree depth minus this element's level
  u16 p_max_height;  // element 0: the deepest tree the array describes
  struct ext4_disk_extent *p_ext;
  struct ext4_disk_extent_index *p_index;
  struct ext4_disk_extent_header *p_hdr;
  struct buffer_head *p_buf;
};

// Lookup flags, sharing the word of the mapping flags.
constexpr u32 EXT4_EX_NO_CACHE = 0x40000000;
constexpr u32 EXT4_EX_RECACHE = 0x20000000;
constexpr u32 EXT4_EX_NO_FAIL = 0x10000000;

int ext4_ext_check_header(struct inode *inode, struct ext4_disk_extent_header *eh, int depth, u64 node_block,
                          u32 first_lblk, const char *function, unsigned int line);
int ext4_ext_check_inode(struct inode *inode);
struct buffer_head *ext4_ext_read_tree_block(struct inode *inode, struct ext4_disk_extent_index *idx, int depth,
                                             u32 flags, const char *function, unsigned int line);
void ext4_cache_leaf_extents(struct inode *inode, struct ext4_disk_extent_header *eh);
struct ext4_extent_path *ext4_find_extent(struct inode *inode, u32 lblk, struct ext4_extent_path **orig_path,
                                          u32 flags);
void ext4_ext_path_release(struct ext4_extent_path *path);
// Releases a path's buffers and frees it (nothing for null or an error pointer).
void ext4_ext_path_free(struct ext4_extent_path *path);
// The depth of the tree a path walks: its leaf's level.
static inline int ext4_ext_path_depth(const struct ext4_extent_path *path) { return path[0].p_height; }
u32 ext4_ext_next_allocated_lblk(struct ext4_extent_path *path);
int ext4_ext_search_left(struct inode *inode, struct ext4_extent_path *path, u32 *lblk, u64 *pblk);
int ext4_ext_search_right(struct inode *inode, struct ext4_extent_path *path, u32 *lblk, u64 *pblk,
                          struct ext4_disk_extent *ret_ex);
int ext4_ext_precache(struct inode *inode);
int ext4_ext_precache_if_extents(struct inode *inode);
// An empty tree in the root (a leaf of no entries and room for 4), the inode marked dirty under the handle.
void ext4_ext_tree_init(handle_t *handle, struct inode *inode);
void ext4_ext_mount_setup(struct super_block *sb);

// ---- extent tree changes (extents_change.cpp) ----------------------------------------------------------

static inline void ext4_ext_store_pblock(struct ext4_disk_extent *ex, u64 pblk) {
  ex->ee_pblk_lo = (u32)pblk;
  ex->ee_pblk_hi = (u16)(pblk >> 32);
}
// len blocks (at most 32768 written, 32767 unwritten).
static inline void ext4_ext_set_len(struct ext4_disk_extent *ex, unsigned int len, bool unwritten) {
  ex->ee_len = (u16)(unwritten ? len + EXT4_EXT_INIT_MAX_LEN : len);
}
// Flags of the extent-splitting operations.
constexpr int EXT4_SPLIT_MAY_ZEROOUT = 0x1;
constexpr int EXT4_SPLIT_UNWRIT_FIRST = 0x2;
constexpr int EXT4_SPLIT_UNWRIT_SECOND = 0x4;
constexpr int EXT4_SPLIT_VALID_FIRST = 0x8;
constexpr int EXT4_SPLIT_VALID_SECOND = 0x10;
// Journal credits every metadata change needs besides its own blocks.
constexpr int EXT4_META_FIXED_CREDITS = 6;

void ext4_ext_block_csum_set(struct inode *inode, struct ext4_disk_extent_header *eh);
int ext4_ext_get_access(handle_t *handle, struct inode *inode, struct ext4_extent_path *level);
int __ext4_ext_dirty(const char *where, unsigned int line, handle_t *handle, struct inode *inode,
                     struct ext4_extent_path *level);
bool ext4_ext_can_merge(struct inode *inode, struct ext4_disk_extent *left, struct ext4_disk_extent *right);
bool ext4_ext_try_to_merge_right(struct inode *inode, struct ext4_extent_path *path, struct ext4_disk_extent *ex);
void ext4_ext_merge_around(handle_t *handle, struct inode *inode, struct ext4_extent_path *path,
                           struct ext4_disk_extent *ex);
int ext4_ext_correct_indexes(handle_t *handle, struct inode *inode, struct ext4_extent_path *path);
int ext4_ext_insert_extent(handle_t *handle, struct inode *inode, struct ext4_extent_path **ppath,
                           struct ext4_disk_extent *newext, u32 map_flags);
int ext4_ext_zeroout(struct inode *inode, const struct ext4_disk_extent *ex);
int ext4_split_extent_at(handle_t *handle, struct inode *inode, struct ext4_extent_path **ppath, u32 split,
                         int split_flag, u32 map_flags);
struct ext4_map_request;
int ext4_split_extent(handle_t *handle, struct inode *inode, struct ext4_extent_path **ppath,
                      struct ext4_map_request *map, int split_flag, u32 map_flags);
int ext4_ext_split_for_conversion(handle_t *handle, struct inode *inode, struct ext4_map_request *map,
                                  struct ext4_extent_path **ppath, u32 map_flags);
u64 ext4_ext_goal_block(struct inode *inode, struct ext4_extent_path *path, u32 lblk);
int ext4_ext_index_credits(struct inode *inode, int nr_extents);
int ext4_ext_single_extent_credits(struct inode *inode, int nr_blocks, struct ext4_extent_path *path);

// ---- extent block mapping and unwritten conversion (extents_map.cpp) --------------------------------------

int ext4_convert_unwritten_extents(handle_t *handle, struct inode *inode, loff_t offset, loff_t len);
int ext4_clu_mapped(struct inode *inode, u32 lclu);
void ext4_ext_mount_release(struct super_block *sb);

// ---- the extent-status cache (extents_status.cpp) -------------------------------------------------------

// One cached range of logical blocks and what is known of it.
struct ext4_extent_status {
  struct rb_tree_node rb_node;
  u32 es_start;
  u32 es_length;
  u64 es_pblk_status;  // bits 0-58 the physical block, 59-63 the status
};
constexpr unsigned int EXT4_ES_SHIFT = 59;
// Status codes as the operations take them (the status bits shifted down).
constexpr unsigned int EXT4_ES_WRITTEN = 0x1;
constexpr unsigned int EXT4_ES_UNWRITTEN = 0x2;
constexpr unsigned int EXT4_ES_DELAYED = 0x4;
constexpr unsigned int EXT4_ES_HOLE = 0x8;
constexpr unsigned int EXT4_ES_REFERENCED = 0x10;
constexpr unsigned int EXT4_ES_TYPE_MASK = 0xF;
constexpr u64 EXT4_ES_PBLK_MASK = (1ull << EXT4_ES_SHIFT) - 1;
// Holes and delayed ranges keep a physical block of all ones.
constexpr u64 EXT4_ES_NO_PBLK = EXT4_ES_PBLK_MASK;

static inline unsigned int ext4_es_status(const struct ext4_extent_status *es) {
  return (unsigned int)(es->es_pblk_status >> EXT4_ES_SHIFT);
}
static inline unsigned int ext4_es_type(const struct ext4_extent_status *es) {
  return ext4_es_status(es) & EXT4_ES_TYPE_MASK;
}
static inline bool ext4_es_is_written(const struct ext4_extent_status *es) { return ext4_es_type(es) & EXT4_ES_WRITTEN; }
static inline bool ext4_es_is_unwritten(const struct ext4_extent_status *es) {
  return ext4_es_type(es) & EXT4_ES_UNWRITTEN;
}
static inline bool ext4_es_is_delayed(const struct ext4_extent_status *es) { return ext4_es_type(es) & EXT4_ES_DELAYED; }
static inline bool ext4_es_is_hole(const struct ext4_extent_status *es) { return ext4_es_type(es) & EXT4_ES_HOLE; }
static inline bool ext4_es_is_mapped(const struct ext4_extent_status *es) {
  return ext4_es_is_written(es) || ext4_es_is_unwritten(es);
}
static inline bool ext4_es_is_delayed_only(const struct ext4_extent_status *es) {
  return ext4_es_is_delayed(es) && !ext4_es_is_unwritten(es);
}
static inline u64 ext4_es_pblock(const struct ext4_extent_status *es) { return es->es_pblk_status & EXT4_ES_PBLK_MASK; }
static inline u32 ext4_es_end(const struct ext4_extent_status *es) { return es->es_start + es->es_length - 1; }

typedef bool (*ext4_es_predicate)(const struct ext4_extent_status *es);
bool ext4_es_pred_delayed(const struct ext4_extent_status *es);
bool ext4_es_pred_delayed_only(const struct ext4_extent_status *es);

int ext4_es_insert_extent(struct inode *inode, u32 lblk, u32 len, u64 pblk, unsigned int status);
void ext4_es_cache_if_absent(struct inode *inode, u32 lblk, u32 len, u64 pblk, unsigned int status);
// 1 with the entry holding lblk copied out (and the next entry's start, 0 when none), else 0.
int ext4_es_lookup_cached(struct inode *inode, u32 lblk, u32 *next_lblk, struct ext4_extent_status *es);
int ext4_es_drop_range(struct inode *inode, u32 lblk, u32 len);
void ext4_es_find_matching(struct inode *inode, ext4_es_predicate pred, u32 lblk, u32 end,
                           struct ext4_extent_status *es);
bool ext4_es_range_has_match(struct inode *inode, ext4_es_predicate pred, u32 lblk, u32 end);
bool ext4_es_cluster_has_match(struct inode *inode, ext4_es_predicate pred, u32 lblk);
void ext4_es_tree_reset(struct inode *inode);
void ext4_pending_tree_reset(struct inode *inode);
// Drops every entry and pending reservation of an inode being evicted.
void ext4_es_forget_inode(struct inode *inode);
int ext4_es_add_delayed_block(struct inode *inode, u32 lblk, bool allocated);
unsigned int ext4_es_count_delayed_clusters(struct inode *inode, u32 lblk, u32 len);
bool ext4_es_is_pending(struct inode *inode, u32 lblk);
void ext4_es_remove_pending(struct inode *inode, u32 lblk);
void ext4_es_clear_inode_cache(struct inode *inode);
int ext4_es_shrinker_setup(struct ext4_fs_info *sbi);
void ext4_es_shrinker_teardown(struct ext4_fs_info *sbi);
int ext4_es_stats_show(struct seq_file *seq, void *v);
// Frees entries of the filesystem's inodes, sparing `spare` unless nothing
// else can be freed; the number freed.
unsigned long ext4_es_reclaim(struct ext4_fs_info *sbi, unsigned long nr_to_scan, struct inode *spare);
int ext4_es_caches_create(void);
void ext4_es_caches_destroy(void);
// Gives back delayed-allocation reservations of clusters that no longer hold delayed blocks.
void ext4_da_release_space(struct inode *inode, int to_free);

// ---- block mapping (inode_map.cpp) ---------------------------------------------------------------------

// One mapping question and its answer; the result flags are buffer-state bits.
struct ext4_map_request {
  u64 m_pblock;
  u32 m_lblock;
  u32 m_len;
  u32 m_flags;
};
constexpr u32 EXT4_MAP_NEW = BH_NEW;
constexpr u32 EXT4_MAP_MAPPED = BH_MAPPED;
constexpr u32 EXT4_MAP_UNWRITTEN = BH_UNWRITTEN;
constexpr u32 EXT4_MAP_BOUNDARY = BH_BOUNDARY;
constexpr u32 EXT4_MAP_DELAYED = BH_DELAYED;
constexpr u32 EXT4_MAP_FLAGS = EXT4_MAP_NEW | EXT4_MAP_MAPPED | EXT4_MAP_UNWRITTEN | EXT4_MAP_BOUNDARY;
static_assert(EXT4_MAP_FLAGS == 0xA30);

// Mapping flags (the caller's request word).
constexpr u32 EXT4_GET_BLOCKS_CREATE = 0x1;
constexpr u32 EXT4_GET_BLOCKS_UNWRIT_EXT = 0x2;
constexpr u32 EXT4_GET_BLOCKS_DELALLOC_RESERVE = 0x4;
constexpr u32 EXT4_GET_BLOCKS_PRE_IO = 0x8;
constexpr u32 EXT4_GET_BLOCKS_CONVERT = 0x10;
constexpr u32 EXT4_GET_BLOCKS_METADATA_NOFAIL = 0x20;
constexpr u32 EXT4_GET_BLOCKS_NO_NORMALIZE = 0x40;
constexpr u32 EXT4_GET_BLOCKS_CONVERT_UNWRITTEN = 0x100;
constexpr u32 EXT4_GET_BLOCKS_ZERO = 0x200;
constexpr u32 EXT4_GET_BLOCKS_IO_SUBMIT = 0x400;

int ext4_map_blocks(struct jbd2_handle *handle, struct inode *inode, struct ext4_map_request *map, u32 flags);
int ext4_ext_map_blocks(struct jbd2_handle *handle, struct inode *inode, struct ext4_map_request *map, u32 flags);
int ext4_ind_map_blocks(struct jbd2_handle *handle, struct inode *inode, struct ext4_map_request *map, u32 flags);
int ext4_zero_physical_blocks(struct inode *inode, u64 pblk, u32 count);
int ext4_ind_index_credits(struct inode *inode, int nr_blocks);
int ext4_meta_credits(struct inode *inode, int blocks, int extents);
static inline int ext4_metadata_credits(struct inode *inode, int blocks) { return ext4_meta_credits(inode, blocks, 1); }
// The buffer of a logical block's disk block; null for a hole; an error pointer.
// The fsync and ioctl slots shared by regular files and directories.
int ext4_sync_file(struct file *file, loff_t start, loff_t end, int datasync);
long ext4_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
struct buffer_head *ext4_getblk(struct jbd2_handle *handle, struct inode *inode, u32 block, u32 map_flags);
// ext4_getblk, then read when not up to date.
struct buffer_head *ext4_read_inode_block(struct jbd2_handle *handle, struct inode *inode, u32 block, u32 map_flags);
static inline struct buffer_head *ext4_bread(struct jbd2_handle *handle, struct inode *inode, u32 block, u32 map_flags) {
  return ext4_read_inode_block(handle, inode, block, map_flags);
}
int ext4_read_inode_blocks(struct inode *inode, u32 block, unsigned int count, bool wait, struct buffer_head **bhs);
int ext4_getblock_cb(struct inode *inode, u64 iblock, struct buffer_head *bh, int create);
// Allocates into unwritten extents (converted after the I/O).
int ext4_getblock_unwritten_cb(struct inode *inode, u64 iblock, struct buffer_head *bh, int create);
unsigned long ext4_map_for_bmap(struct address_space *mapping, unsigned long block);
extern const struct iomap_ops ext4_iomap_ops_alloc;
// Direct overwrites of blocks already allocated and written (no transaction).
extern const struct iomap_ops ext4_iomap_ops_overwrite;
extern const struct iomap_ops ext4_iomap_ops_report;

// ---- reading and files (readpage.cpp, file.cpp) ------------------------------------------------------

int ext4_readpage(struct file *file, struct page *page);
void ext4_readahead(struct readahead_request *rac);
int ext4_swap_activate(void *swap_area, struct file *file, unsigned long *span);
int ext4_read_pages_bio(struct inode *inode, struct readahead_request *rac, struct page *page);
int ext4_read_path_setup(void);
void ext4_read_path_teardown(void);
extern const struct file_ops ext4_regular_file_ops;
const struct aops *ext4_pick_address_space_ops(struct inode *inode);
// The inode, file and page operations of a regular file / a symlink kept in a block.
void ext4_set_file_operations(struct inode *inode);
void ext4_set_block_symlink_operations(struct inode *inode);

// ---- buffered writes and delayed allocation (write.cpp) ------------------------------------------------

extern const struct aops ext4_plain_aops, ext4_delalloc_aops, ext4_journalled_data_aops;
int ext4_da_prepare_block(struct inode *inode, u64 iblock, struct buffer_head *bh, int create);
// The per-buffer steps of journalled data: write access, then dirtying as metadata.
int ext4_journal_access_fn(handle_t *handle, struct buffer_head *bh);
int ext4_write_end_fn(handle_t *handle, struct inode *inode, struct buffer_head *bh);
// Calls fn on every buffer of the page (head its first) overlapping [from, to),
// stopping at the first error, which it returns; a buffer outside the range
// that is not up to date sets *partial (when given).
int ext4_for_each_page_buffer(handle_t *handle, struct buffer_head *head, unsigned int from, unsigned int to,
                              int *partial, int (*fn)(handle_t *handle, struct buffer_head *bh));
void ext4_da_update_reserve_space(struct inode *inode, int used, int quota_claim);
int ext4_flush_delalloc_pages(struct inode *inode);
int ext4_zero_partial_range(handle_t *handle, struct inode *inode, loff_t start, loff_t length);
// Zeroes [from, from + length) of the block holding `from` through the page cache.
int ext4_block_zero_range_in_page(handle_t *handle, struct address_space *mapping, loff_t from, loff_t length);
// Free clusters are short: new writes allocate at once.
bool ext4_delalloc_should_stop(struct super_block *sb);
int ext4_page_write_credits(struct inode *inode);
int ext4_chunk_credits(struct inode *inode, int nr_blocks);
bool ext4_inode_can_truncate(struct inode *inode);
// A symbolic link whose target is kept in the inode's block area.
bool ext4_symlink_is_in_inode(struct inode *inode);
int ext4_attach_journal_inode(struct inode *inode);
// Writes into unwritten extents converted after I/O ("dioread_nolock" on an extent-mapped regular file).
bool ext4_writes_to_unwritten(struct inode *inode);
bool ext4_inode_journals_data(struct inode *inode);

// ---- write-back (writepages.cpp) -----------------------------------------------------------------------------

int ext4_writepages(struct address_space *mapping, struct writeback_request *wbc);
int ext4_writepage(struct page *page, struct writeback_request *wbc);
int ext4_journal_submit_inode_data_buffers(struct jbd2_inode *jinode);
int ext4_journal_finish_inode_data_buffers(struct jbd2_inode *jinode);
void ext4_rsv_conversion_work(struct work_item *work);
int ext4_writeback_setup(void);
void ext4_writeback_teardown(void);

// ---- truncation, punching, attributes and eviction (truncate.cpp) -------------------------------------------

int ext4_truncate(struct inode *inode);
int ext4_punch_hole(struct file *file, loff_t offset, loff_t length);
int ext4_update_disksize_before_punch(struct inode *inode, loff_t offset, loff_t length);
void ext4_truncate_failed_write(struct inode *inode);
void ext4_evict_inode(struct inode *inode);
void ext4_clear_inode(struct inode *inode);
// Switches one file between journalled data and the mount's data mode.
int ext4_change_inode_journal_flag(struct inode *inode, bool on);
int ext4_truncate_credits(struct inode *inode);
int ext4_orphan_add(handle_t *handle, struct inode *inode);
int ext4_orphan_del(handle_t *handle, struct inode *inode);
void ext4_orphan_cleanup(struct super_block *sb, struct ext4_disk_super *es);

// ---- inode allocation (ialloc.cpp) -----------------------------------------------------------------------------

struct buffer_head *ext4_read_inode_bitmap(struct super_block *sb, u32 group);
int ext4_find_group_spread(struct super_block *sb, struct inode *parent, u32 *group, unsigned short mode,
                           const struct hashed_name *name);
int ext4_find_group_near(struct super_block *sb, struct inode *parent, u32 *group, unsigned short mode);
struct inode *__ext4_new_inode(handle_t **handle, struct inode *dir, unsigned short mode,
                               const struct hashed_name *name, u32 goal, const u32 *owner, u32 i_flags,
                               int handle_type, unsigned int line, int credits);
void ext4_free_inode(handle_t *handle, struct inode *inode);
// Sums of the descriptors' free-inode and directory counts over all groups (mount).
u64 ext4_sum_free_inodes(struct super_block *sb);
u64 ext4_sum_used_dirs(struct super_block *sb);
struct inode *ext4_orphan_get(struct super_block *sb, unsigned long ino);
int ext4_mark_inode_used(struct super_block *sb, unsigned long ino);
int ext4_init_inode_table(struct super_block *sb, u32 group, bool barrier);

// ---- extent removal (extents_remove.cpp) ---------------------------------------------------------------------

int ext4_ext_remove_space(struct inode *inode, u32 start, u32 end);
int ext4_ext_truncate(handle_t *handle, struct inode *inode);
int ext4_ext_ensure_credits_drop_sem(handle_t *handle, struct inode *inode, int check_cred, int restart_cred,
                                     int revoke_cred);
int ext4_free_data_flags(struct inode *inode);

// ---- indirect block maps (indirect.cpp) ----------------------------------------------------------------------

constexpr unsigned int EXT4_IND_SLOT = 12, EXT4_DIND_SLOT = 13, EXT4_TIND_SLOT = 14;
int ext4_ind_truncate(handle_t *handle, struct inode *inode);
int ext4_ind_remove_space(handle_t *handle, struct inode *inode, u32 start, u32 end);

// ---- preallocation and range operations (fallocate.cpp) -------------------------------------------------------

long ext4_fallocate(struct file *file, int mode, loff_t offset, loff_t len);
int ext4_ext_shift_extents(struct inode *inode, handle_t *handle, u32 start, u32 shift, bool left);

// ---- proc files (procfs.cpp) -----------------------------------------------------------------------------

void ext4_proc_setup(void);
void ext4_proc_teardown(void);
// sysfs (sysfs.cpp): the global directories at start-up (0 or -ENOMEM) and their removal; per mount the
// device's directory and proc files, their removal at unmount, and the final drop that waits for the release.
int ext4_init_sysfs(void);
void ext4_exit_sysfs(void);
int ext4_register_sysfs(struct super_block *sb);
void ext4_unregister_sysfs(struct super_block *sb);
void ext4_sysfs_release(struct ext4_fs_info *sbi);
// 512-byte sectors the filesystem's device has written since it appeared (0 without statistics).
u64 ext4_sectors_written(struct super_block *sb);
void ext4_register_proc_files(struct super_block *sb);
void ext4_unregister_proc_files(struct super_block *sb);

// ---- lazy inode-table initialisation (lazyinit.cpp) -----------------------------------------------------------

struct ext4_lazyinit_request;
// Registers the mount with the "ext4lazyinit" thread, starting it when it
// does not run: 0, -ENOMEM or the thread's creation error.  A mount that
// has a request gets its pace measured again.
int ext4_register_li_request(struct super_block *sb, u32 first_not_zeroed);
// Removes the mount's request; nothing when it has none.
void ext4_unregister_li_request(struct super_block *sb);
void ext4_clear_request_list(void);
// The thread and its shared record exist (some request is left).
bool ext4_lazyinit_thread_running(void);
// The first group whose descriptor lacks ITABLE_ZEROED, or the group count
// (always, without descriptor checksums).
u32 ext4_first_group_not_zeroed(struct super_block *sb);

// ---- multiple-mount protection (mmp.cpp) ------------------------------------------------------------------

constexpr u32 EXT4_MMP_MAGIC = 0x004D4D50;
constexpr u32 EXT4_MMP_SEQ_CLEAN = 0xFF4D4D50;  // released cleanly
constexpr u32 EXT4_MMP_SEQ_FSCK = 0xE24D4D50;   // a filesystem check runs
constexpr u32 EXT4_MMP_SEQ_MAX = 0xE24D4D4F;    // largest in-use sequence

// The record at the start of block s_mmp_block.
struct ext4_mmp_record {
  u32 mmp_magic;
  u32 mmp_seq;
  u64 mmp_time;
  u8 mmp_nodename[64];
  u8 mmp_bdevname[32];
  u16 mmp_check_interval;
  u16 mmp_pad1;
  u32 mmp_pad2[226];
  u32 mmp_checksum;
};
static_assert(sizeof(ext4_mmp_record) == 1024);
static_assert(offsetof(ext4_mmp_record, mmp_time) == 0x08);
static_assert(offsetof(ext4_mmp_record, mmp_nodename) == 0x10);
static_assert(offsetof(ext4_mmp_record, mmp_bdevname) == 0x50);
static_assert(offsetof(ext4_mmp_record, mmp_check_interval) == 0x70);
static_assert(offsetof(ext4_mmp_record, mmp_checksum) == 0x3FC);

// 0 when the filesystem may be used read-write (kmmpd runs), 1 when not
// (the reason was printed).
int ext4_multi_mount_protect(struct super_block *sb, u64 mmp_block);
// Stops kmmpd (it writes the clean record) and releases the MMP buffer.
void ext4_stop_mmpd(struct ext4_fs_info *sbi);
// Reads the record bypassing the cache: 0, -ENOMEM, -EIO, -EFSCORRUPTED
// (magic) or -EFSBADCRC; on failure *bhp is released and cleared.
int ext4_read_mmp_block(struct super_block *sb, struct buffer_head **bhp, u64 block);
int ext4_write_mmp_block(struct super_block *sb, struct buffer_head *bh);
u32 ext4_mmp_checksum(struct super_block *sb, const struct ext4_mmp_record *mmp);

// ---- superblock operations (super.cpp) -------------------------------------------------------------------

// Write time, bytes written, free counts and checksum brought up to date in the record.
void ext4_superblock_refresh(struct super_block *sb);
int ext4_write_superblock(struct super_block *sb, bool sync);
int ext4_replay_journal_readonly(struct super_block *sb);
int ext4_setup_super(struct super_block *sb, struct ext4_disk_super *es, bool read_only);
int ext4_calculate_overhead(struct super_block *sb);
int ext4_statfs(struct dentry *dentry, struct statfs_record *buf);
struct inode *ext4_alloc_inode(struct super_block *sb);
extern const struct super_ops ext4_super_ops;
extern const struct export_ops ext4_export_ops;
struct inode *ext4_nfs_get_inode(struct super_block *sb, u64 ino, u32 generation);

// ---- ioctl commands served by the mapping-migration and resize code ----------------------------------------

// Each does the whole command (argument copy, checks, locks) and returns 0 or a negative error; `arg` is the
// user address of the command's argument. ext4_ioctl_migrate converts the file to an extent tree under write
// access and the inode lock it takes itself (the caller checked ownership); set-flags calls it for "+e".
int ext4_ioctl_migrate(struct file *file);
int ext4_ioctl_move_ext(struct file *file, unsigned long arg);
int ext4_ioctl_group_extend(struct file *file, unsigned long arg);
int ext4_ioctl_group_add(struct file *file, unsigned long arg);
int ext4_ioctl_resize_fs(struct file *file, unsigned long arg);

// ---- mapping migration and extent moves (migrate.cpp, move_extent.cpp) -----------------------------------------

// An indirect-mapped file gets an extent tree of the same blocks / a small extent-mapped file gets direct pointers.
int ext4_ext_migrate(struct inode *inode);
int ext4_ind_migrate(struct inode *inode);
// Both inodes' "&ei->i_data_sem" for writing, the lower address first.
void ext4_data_sem_lock_pair(struct inode *a, struct inode *b);
void ext4_data_sem_unlock_pair(struct inode *a, struct inode *b);
// Exchanges the physical blocks of [lblk1, +count) of inode1 and [lblk2, +count) of inode2 (both data semaphores
// held): the blocks swapped, the error (or 0) in *error_out.
u32 ext4_swap_extents(handle_t *handle, struct inode *inode1, struct inode *inode2, u32 lblk1, u32 lblk2, u32 count,
                      bool mark_unwritten, int *error_out);
// Moves the source file's blocks of the range onto the donor file's: 0 or an error, the blocks moved in *moved_len.
int ext4_move_extent_range(struct inode *orig, struct inode *donor, u64 orig_blk, u64 donor_blk, u64 len,
                           u64 *moved_len);

// ---- online resize (resize.cpp) ---------------------------------------------------------------------------------

// A group user space describes for ext4_group_add: the group-add ioctl's record.
struct ext4_new_group_input {
  u32 group;
  u64 block_bitmap;
  u64 inode_bitmap;
  u64 inode_table;
  u32 blocks_count;
  u16 reserved_blocks;
  u16 unused;
} __attribute__((packed));
static_assert(sizeof(struct ext4_new_group_input) == 36);
// Every resize runs between these (one at a time): 0 or the refusal.
int ext4_resize_begin(struct super_block *sb);
void ext4_resize_finish(struct super_block *sb);
// Completes the partial last group towards `n` blocks / adds one group / grows to `n` blocks.
int ext4_group_extend(struct super_block *sb, struct ext4_disk_super *es, u64 n);
int ext4_group_add(struct super_block *sb, const struct ext4_new_group_input *input);
int ext4_resize_fs(struct super_block *sb, u64 n);

// ---- the ioctl table and the extent reports (ioctl.cpp, fsmap.cpp, fiemap.cpp) -------------------------------

// The space-map query of the ioctl table; `arg` is the user address of the head.
int ext4_ioctl_getfsmap(struct super_block *sb, unsigned long arg);
struct fiemap_extent_info;
// The fiemap slot of every ext4 inode table.
int ext4_fiemap(struct inode *inode, struct fiemap_extent_info *info, u64 start, u64 len);
// 0, -EINVAL (zero length) or -EFBIG (start beyond the file-size limit); trims *len to the limit.
int ext4_fiemap_check_ranges(struct inode *inode, u64 start, u64 *len);
// Reports what the extent-status cache holds for [start, start + len).
int ext4_get_es_cache(struct inode *inode, struct fiemap_extent_info *info, u64 start, u64 len);
