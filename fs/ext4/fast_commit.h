// ext4 fast commits: the on-disk records of the fast-commit area, the
// per-mount and per-inode tracking state, and the replay state.  Included
// by ext4.h; the code lives in fast_commit.cpp (tracking, commit,
// statistics), fc_replay.cpp (scan and replay) and extents_replay.cpp (the
// extent-tree tools of the replay).
#pragma once

#include "nolvo/atomic.h"
#include "nolvo/list.h"
#include "nolvo/mutex.h"
#include "nolvo/spinlock.h"
#include "nolvo/types.h"
#include "nolvo/wait.h"

struct buffer_head;
struct dentry;
struct inode;
struct jbd2_handle;
struct jbd2_journal;
struct seq_file;
struct super_block;

// ---- on-disk records (little-endian) ----------------------------------------------------------------------

enum : u16 {
  EXT4_FC_TAG_ADD_RANGE = 1,
  EXT4_FC_TAG_DEL_RANGE = 2,
  EXT4_FC_TAG_CREAT = 3,
  EXT4_FC_TAG_LINK = 4,
  EXT4_FC_TAG_UNLINK = 5,
  EXT4_FC_TAG_INODE = 6,
  EXT4_FC_TAG_PAD = 7,
  EXT4_FC_TAG_TAIL = 8,
  EXT4_FC_TAG_HEAD = 9,
};

// The header of every record; `fc_len` value bytes follow.
struct ext4_fc_tl {
  u16 fc_tag;
  u16 fc_len;
};
struct ext4_fc_head {
  u32 fc_features;
  u32 fc_tid;
};
// An extent record (the extent-tree leaf entry) of one inode.
struct ext4_fc_add_range {
  u32 fc_ino;
  u32 fc_ee_block;
  u16 fc_ee_len;
  u16 fc_ee_pblk_hi;
  u32 fc_ee_pblk_lo;
};
struct ext4_fc_del_range {
  u32 fc_ino;
  u32 fc_lblk;
  u32 fc_len;
};
// create, link and unlink: the name follows.
struct ext4_fc_dentry_info {
  u32 fc_parent_ino;
  u32 fc_ino;
};
// fc_inode: the raw on-disk inode follows.
struct ext4_fc_inode {
  u32 fc_ino;
};
struct ext4_fc_tail {
  u32 fc_tid;
  u32 fc_crc;
};
static_assert(sizeof(struct ext4_fc_tl) == 4 && sizeof(struct ext4_fc_head) == 8);
static_assert(sizeof(struct ext4_fc_add_range) == 16 && sizeof(struct ext4_fc_del_range) == 12);
static_assert(sizeof(struct ext4_fc_dentry_info) == 8 && sizeof(struct ext4_fc_inode) == 4);
static_assert(sizeof(struct ext4_fc_tail) == 8);
static_assert(__builtin_offsetof(struct ext4_fc_add_range, fc_ee_pblk_lo) == 12);

constexpr unsigned int EXT4_FC_INLINE_NAME = 40;  // longer names get their own allocation
constexpr unsigned int EXT4_FC_NAME_MAX = 255;

// ---- tracking state ----------------------------------------------------------------------------------------

enum : int { EXT4_FC_Q_MAIN = 0, EXT4_FC_Q_STAGING = 1 };

enum ext4_fc_reason : int {
  EXT4_FC_REASON_XATTR = 0,
  EXT4_FC_REASON_CROSS_RENAME,
  EXT4_FC_REASON_JOURNAL_FLAG_CHANGE,
  EXT4_FC_REASON_NOMEM,
  EXT4_FC_REASON_SWAP_BOOT,
  EXT4_FC_REASON_RESIZE,
  EXT4_FC_REASON_RENAME_DIR,
  EXT4_FC_REASON_FALLOC_RANGE,
  EXT4_FC_REASON_INODE_JOURNAL_DATA,
  EXT4_FC_REASON_COMMIT_FAILED,  // a fast commit failed or was abandoned
  EXT4_FC_REASON_MAX
};
static_assert(EXT4_FC_REASON_MAX == 10);

struct ext4_fc_stats {
  u32 fc_ineligible_reason_count[EXT4_FC_REASON_MAX];
  u32 fc_num_commits;
  u32 fc_ineligible_commits;
  u32 fc_numblks;
  u64 s_fc_avg_commit_time;  // ns
};

// One name change waiting for the next fast commit.
struct ext4_fc_dentry_update {
  int fd_op;  // EXT4_FC_TAG_CREAT, _LINK or _UNLINK
  u32 fd_parent;
  u32 fd_ino;
  u32 fd_name_len;
  const u8 *fd_name;  // fd_iname or its own allocation
  u8 fd_iname[EXT4_FC_INLINE_NAME];
  struct list_head fd_list;
};

// One range the replay keeps (a replayed extent, or a block it freed).
struct ext4_fc_alloc_region {
  u32 lblk;
  u64 pblk;
  u32 ino;
  u32 len;
};

struct ext4_fc_replay_state {
  int fc_replay_num_tags;      // records still to replay
  int fc_replay_expected_off;  // next fast-commit block index
  int fc_current_pass;
  int fc_cur_tag;    // records seen by the scan
  int fc_valid_tag;  // records up to the last good tail
  u32 fc_crc;
  struct ext4_fc_alloc_region *fc_regions;
  int fc_regions_size, fc_regions_used, fc_regions_valid;
  u32 *fc_modified_inodes;
  int fc_modified_inodes_used, fc_modified_inodes_size;
};

// The fast-commit fields of `ext4_fs_info`.
struct ext4_fc_info {
  struct list_head fc_inode_queues[2];
  struct list_head fc_dentry_queues[2];
  s32 fc_bytes;
  struct buffer_head *fc_block_bh;
  spinlock_t fc_guard;
  atomic_t fc_subtid;
  atomic_t fc_ineligible_ops;
  struct ext4_fc_stats fc_stats;
  struct ext4_fc_replay_state fc_replay_state;
};

// The fast-commit fields of `ext4_incore_inode`.
struct ext4_fc_inode_info {
  struct list_head i_fc_link;  // empty: not queued
  u32 i_fc_first_block;
  u32 i_fc_block_count;  // 0: no range tracked
  atomic_t i_fc_updates;
  struct wait_queue_head i_fc_wait;  // "&ei->i_fc_wait"
  struct mutex i_fc_lock;            // "&ei->i_fc_lock"
};

// ---- interfaces ------------------------------------------------------------------------------------------

// The cache of the name-change records ("ext4_fc_dentry_update"), made at start-up.
int ext4_fc_init_dentry_cache(void);
void ext4_fc_destroy_dentry_cache(void);
void ext4_fc_init(struct super_block *sb);
void ext4_fc_inode_setup(struct inode *inode);
void ext4_fc_begin_inode_update(struct inode *inode);
void ext4_fc_end_inode_update(struct inode *inode);
void ext4_fc_untrack_inode(struct inode *inode);
void ext4_fc_flag_ineligible(struct super_block *sb, int reason);
void ext4_fc_begin_ineligible_op(struct super_block *sb, int reason);
void ext4_fc_end_ineligible_op(struct super_block *sb);
void ext4_fc_note_unlink(struct jbd2_handle *handle, struct dentry *dentry);
void ext4_fc_note_link(struct jbd2_handle *handle, struct dentry *dentry);
void ext4_fc_note_create(struct jbd2_handle *handle, struct dentry *dentry);
void ext4_fc_note_unlink_of(struct jbd2_handle *handle, struct inode *inode, struct dentry *dentry);
void ext4_fc_note_link_of(struct jbd2_handle *handle, struct inode *inode, struct dentry *dentry);
void ext4_fc_note_create_of(struct jbd2_handle *handle, struct inode *inode, struct dentry *dentry);
void ext4_fc_note_inode(struct jbd2_handle *handle, struct inode *inode);
void ext4_fc_note_range(struct jbd2_handle *handle, struct inode *inode, u32 first, u32 last);
int ext4_fc_commit_inode_changes(struct jbd2_journal *journal, u32 tid);
void ext4_fc_attach_journal(struct super_block *sb, struct jbd2_journal *journal);
int ext4_fc_show_stats(struct seq_file *seq, void *v);

// Replay (fc_replay.cpp).
int ext4_fc_replay_block(struct jbd2_journal *journal, struct buffer_head *bh, int pass, int index, u32 tid);
bool ext4_fc_replay_block_excluded(struct super_block *sb, u64 block);
void ext4_fc_release_replay_state(struct super_block *sb);
int ext4_fc_record_regions(struct super_block *sb, u32 ino, u32 lblk, u64 pblk, u32 len, bool valid);
// The length a record of `tag` may carry, for a filesystem of `inode_size`-byte inodes.
bool ext4_fc_tag_len_ok(u16 tag, u32 len, u32 inode_size);

// Extent-tree tools of the replay (extents_replay.cpp).
int ext4_ext_replay_update_ex(struct inode *inode, u32 start, u32 len, bool unwritten, u64 pblk);
void ext4_ext_replay_shrink_inode(struct inode *inode, u32 end);
int ext4_ext_replay_set_iblocks(struct inode *inode);
int ext4_ext_replay_clear_blocks(struct inode *inode);
int ext4_ext_replay_skip_hole(struct inode *inode, u32 *block);
