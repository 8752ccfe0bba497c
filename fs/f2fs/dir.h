// f2fs directories and inline data: the directory block and entry formats, the name hash, the level
// and bucket geometry, dentry views over a directory block or an inode's inline area, the directory
// and inline-area operations, and the operation tables of files, directories and links.
#pragma once

#include "f2fs.h"

struct dentry;
struct dir_context;
struct file;
struct kiocb;
struct iov_iter;
struct path;
struct stat_record;
struct fiemap_extent_info;

// ---- directory blocks ------------------------------------------------------------------------------

constexpr u32 NR_DENTRY_IN_BLOCK = 214;
constexpr u32 DENTRY_SLOT_LEN = 8;
constexpr u32 DENTRY_BITMAP_BYTES = 27;
constexpr u32 F2FS_NAME_LEN = 255;
constexpr u32 MAX_DIR_HASH_DEPTH = 63;
constexpr u8 FADVISE_LOST_PINO_BIT = 0x02, FADVISE_ENCRYPT_BIT = 0x04, FADVISE_ENC_NAME_BIT = 0x08,
             FADVISE_KEEP_SIZE_BIT = 0x10;

struct __packed f2fs_disk_dirent {
  __le32 name_hash;
  __le32 ino;
  __le16 namelen;
  u8 type_code;
};
static_assert(sizeof(f2fs_disk_dirent) == 11);

struct __packed f2fs_dir_block {
  u8 bitmap[DENTRY_BITMAP_BYTES];
  u8 reserved[3];
  f2fs_disk_dirent entries[NR_DENTRY_IN_BLOCK];
  u8 names[NR_DENTRY_IN_BLOCK][DENTRY_SLOT_LEN];
};
static_assert(sizeof(f2fs_dir_block) == BLKSIZE);
static_assert(__builtin_offsetof(f2fs_dir_block, entries) == 30);
static_assert(__builtin_offsetof(f2fs_dir_block, names) == 2384);

// Slots taken by a name of `len` bytes.
static inline u32 f2fs_dir_slots(u32 len) { return (len + DENTRY_SLOT_LEN - 1) / DENTRY_SLOT_LEN; }

// One set of routines over a directory block and an inline directory area alike.
struct f2fs_dentry_view {
  struct inode *dir;  // absent for a block view that is being built
  u8 *bitmap;
  u32 bitmap_bytes;
  f2fs_disk_dirent *entries;
  u8 (*names)[DENTRY_SLOT_LEN];
  u32 max_slots;
};

// A name prepared for a directory operation.
struct f2fs_name_key {
  const u8 *user_name;
  u32 user_len;
  const u8 *disk_name;
  u32 disk_name_len;
  u32 hash;
};

static inline bool f2fs_inode_encrypted(struct inode *inode) { return F2FS_I(inode)->advise & FADVISE_ENCRYPT_BIT; }

void f2fs_name_hash(struct inode *dir, f2fs_name_key *key);
int f2fs_name_key_setup(struct inode *dir, const u8 *name, u32 len, f2fs_name_key *key);
int f2fs_name_key_from_dentry(struct inode *dir, struct dentry *dentry, f2fs_name_key *key);
static inline void f2fs_name_key_release(f2fs_name_key *key) { (void)key; }
int f2fs_name_casefold_prepare(struct inode *dir, f2fs_name_key *key);

u32 f2fs_dir_level_buckets(u32 level, u32 dir_level);
u32 f2fs_dir_bucket_blocks(u32 level);
u64 f2fs_dir_bucket_first_block(u32 level, u32 dir_level, u32 bucket);

void f2fs_block_view(f2fs_dentry_view *v, struct inode *dir, f2fs_dir_block *block);
f2fs_disk_dirent *f2fs_view_find_entry(const f2fs_dentry_view *v, const f2fs_name_key *key, int *max_run);
u32 f2fs_view_find_room(const u8 *bitmap, u32 slots, u32 max_slots);
void f2fs_view_store_entry(u32 ino, u16 mode, const f2fs_dentry_view *v, const u8 *name, u32 len, u32 hash,
                           u32 slot);
void f2fs_view_init_dots(struct inode *dir, struct inode *parent, const f2fs_dentry_view *v);
unsigned char f2fs_dirent_type_to_dt(const f2fs_disk_dirent *de);
u8 f2fs_mode_to_dirent_type(u16 mode);

// Bits of a slot bitmap: bit i is bit (i mod 8) of byte (i div 8).
static inline bool f2fs_slot_used(const u8 *bitmap, u32 i) { return bitmap[i >> 3] & (1u << (i & 7)); }
// The first set (or clear) slot from `from` below `limit`, or `limit`.
u32 f2fs_next_used_slot(const u8 *bitmap, u32 limit, u32 from);
u32 f2fs_next_free_slot(const u8 *bitmap, u32 limit, u32 from);

// ---- directory operations ------------------------------------------------------------------------------

// A directory or inode page handed out by a lookup: mapped while the entry is used, then released.
void f2fs_dir_put_page(struct page *page);

f2fs_disk_dirent *f2fs_dir_lookup(struct inode *dir, const f2fs_name_key *key, struct page **res_page);
f2fs_disk_dirent *f2fs_dir_find_entry(struct inode *dir, const u8 *name, u32 len, struct page **res_page);
f2fs_disk_dirent *f2fs_dir_parent_entry(struct inode *dir, struct page **res_page);
u32 f2fs_dir_inode_by_name(struct inode *dir, const u8 *name, u32 len, struct page **res_page);
bool f2fs_dir_is_empty(struct inode *dir);
int f2fs_fill_dentries(struct dir_context *ctx, const f2fs_dentry_view *v, u64 start_pos);

// The write side (dir_write.cpp). A locked page of `index` with its block reserved, zeroed when new; the
// size grows to cover it with `extend`. A given inode page stays with the caller (released on failure).
struct page *f2fs_new_data_page_for_write(struct inode *inode, struct page *ipage, u32 index, bool extend);
// 0, -EEXIST, -ENOSPC, -EOPNOTSUPP or another error; `inode` is the child when one is linked.
int f2fs_dir_add_link(struct inode *dir, const u8 *name, u32 len, struct inode *inode, u32 ino, u16 mode);
int f2fs_dir_add_entry(struct inode *dir, const f2fs_name_key *key, struct inode *inode, u32 ino, u16 mode);
int f2fs_dir_add_block_entry(struct inode *dir, const f2fs_name_key *key, struct inode *inode, u32 ino, u16 mode);
// The child's inode page, locked: created for a new inode (with its empty directory), else read; the name
// stored and the pending link taken.
struct page *f2fs_dir_init_new_inode(struct inode *inode, struct inode *dir, const f2fs_name_key *key,
                                     struct page *dir_ipage);
void f2fs_dir_update_parent(struct inode *dir, struct inode *inode, u32 depth);
// Repoints an entry found by a lookup (its page released here).
void f2fs_dir_set_link(struct inode *dir, f2fs_disk_dirent *de, struct page *page, struct inode *inode);
// Deletes an entry found by a lookup (its page released here) and drops the child's link.
void f2fs_dir_delete_entry(f2fs_disk_dirent *de, struct page *page, struct inode *dir, struct inode *inode);
void f2fs_dir_drop_nlink(struct inode *dir, struct inode *inode);
// Lowers a link count (one at 0 stays there) and marks the inode dirty for sync: a checkpoint
// then writes the record with the entries it writes, so that a cut leaves no count behind them.
void f2fs_drop_link(struct inode *inode);
int f2fs_dir_make_tmpfile(struct inode *inode, struct inode *dir);

// ---- inline data and inline directories ------------------------------------------------------------------

// Bytes of the inline area of an inode (its inline maximum), and where it starts in an inode block.
u32 f2fs_inline_max(struct inode *inode);
u8 *f2fs_inline_area(struct inode *inode, struct page *inode_page);
bool f2fs_inline_data_allowed(struct inode *inode);
// An inode read from disk whose inline-data flag it may not carry.
bool f2fs_inline_flag_inconsistent(struct inode *inode);
bool f2fs_inline_dentry_allowed(struct inode *inode);
void f2fs_copy_inline_data_to_page(struct page *page, struct page *inode_page);
int f2fs_fiemap_inline(struct inode *inode, struct fiemap_extent_info *info, u64 start, u64 len);
int f2fs_recover_inline_area(struct inode *inode, const f2fs_disk_node_block *logged);

void f2fs_inline_view(f2fs_dentry_view *v, struct inode *dir, u8 *area);
f2fs_disk_dirent *f2fs_inline_dir_lookup(struct inode *dir, const f2fs_name_key *key, struct page **res_page);
bool f2fs_inline_dir_has_room(struct inode *dir, struct page *inode_page, const f2fs_name_key *key);
bool f2fs_inline_dir_is_empty(struct inode *dir);
int f2fs_inline_dir_readdir(struct file *file, struct dir_context *ctx);
void f2fs_inline_dir_make_empty(struct inode *inode, struct inode *parent, struct page *ipage);
// 0, -EAGAIN when the directory was converted to blocks (add there now), or an error.
int f2fs_inline_dir_add(struct inode *dir, const f2fs_name_key *key, struct inode *inode, u32 ino, u16 mode);
void f2fs_inline_dir_delete(f2fs_disk_dirent *de, struct page *ipage, struct inode *dir, struct inode *inode);
// The two conversions of a full inline directory to blocks: its entries copied into block 0, or (with a
// non-zero dir_level) re-inserted at their hashed places. On failure the inode page is released; on
// success it is still held and locked.
int f2fs_move_inline_dirents(struct inode *dir, struct page *ipage, u8 *area);
int f2fs_inline_dir_rehash(struct inode *dir, struct page *ipage, u8 *area);
int f2fs_inline_dir_convert_for_rename(struct inode *dir, struct dentry *dentry);
