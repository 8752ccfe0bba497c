// ext4 extended attributes: the entry, block-header and in-inode header
// records, the search and request records shared by lookup (xattr.cpp) and
// change (xattr_set.cpp, xattr_inode.cpp), and the calls between them.
#pragma once

#include "ext4.h"

struct dentry;
struct xattr_ns_handler;

// One attribute entry; entries are 4-byte aligned and the list ends with a zero word.
struct ext4_disk_xattr_entry {
  u8 e_name_len;
  u8 e_name_index;
  u16 e_value_offs;  // from the first entry (in-inode area) or the block start; 0: elsewhere
  u32 e_value_inum;  // the EA inode holding the value, or 0
  u32 e_value_size;
  u32 e_hash;
  char e_name[];  // not terminated, no zero bytes
};
static_assert(sizeof(struct ext4_disk_xattr_entry) == 16);
static_assert(__builtin_offsetof(struct ext4_disk_xattr_entry, e_value_inum) == 4);
static_assert(__builtin_offsetof(struct ext4_disk_xattr_entry, e_hash) == 12);

// The first 32 bytes of an attribute block.
struct ext4_disk_xattr_block_header {
  u32 h_magic;
  u32 h_refcount;
  u32 h_blocks;
  u32 h_hash;
  u32 h_checksum;
  u32 h_reserved[3];
};
static_assert(sizeof(struct ext4_disk_xattr_block_header) == 32);
static_assert(__builtin_offsetof(struct ext4_disk_xattr_block_header, h_checksum) == 16);

// Name indices.
enum : int {
  EXT4_XATTR_INDEX_USER = 1,
  EXT4_XATTR_INDEX_TRUSTED = 4,
  EXT4_XATTR_INDEX_SYSTEM = 7,
  EXT4_XATTR_INDEX_GNU = 10,
};

constexpr u32 EXT4_XATTR_REFCOUNT_MAX = 1024;
constexpr u32 EXT4_XATTR_SIZE_MAX = 1u << 24;
constexpr unsigned int EXT4_XATTR_ENTRY_BASE = 16;
// A request value meaning "that many zero bytes".
#define EXT4_ZERO_XATTR_VALUE ((const void *)~0ul)

static inline u32 ext4_xattr_pad(u32 size) { return (size + 3) & ~3u; }
static inline u32 ext4_xattr_entry_len(u32 name_len) { return (name_len + EXT4_XATTR_ENTRY_BASE + 3) & ~3u; }
static inline struct ext4_disk_xattr_entry *ext4_xattr_next(struct ext4_disk_xattr_entry *e) {
  return (struct ext4_disk_xattr_entry *)((u8 *)e + ext4_xattr_entry_len(e->e_name_len));
}
static inline bool ext4_xattr_is_last(const void *e) { return *(const u32 *)e == 0; }
static inline struct ext4_disk_xattr_block_header *ext4_xattr_bhdr(struct buffer_head *bh) {
  return (struct ext4_disk_xattr_block_header *)bh->b_bytes;
}
static inline struct ext4_disk_xattr_entry *ext4_xattr_bfirst(struct buffer_head *bh) {
  return (struct ext4_disk_xattr_entry *)(bh->b_bytes + sizeof(struct ext4_disk_xattr_block_header));
}

// One requested change: a value of none removes; EXT4_ZERO_XATTR_VALUE writes zeroes.
struct ext4_xattr_request {
  int name_index;
  const char *name;
  const void *value;
  size_t value_len;
  bool in_inode;
};

struct ext4_xattr_search_state {
  struct ext4_disk_xattr_entry *first;
  void *base;
  void *end;
  struct ext4_disk_xattr_entry *here;
  int not_found;
};

struct ext4_xattr_body_search {
  struct ext4_xattr_search_state s;
  struct ext4_inode_loc iloc;
};

struct ext4_xattr_block_search {
  struct ext4_xattr_search_state s;
  struct buffer_head *bh;
};

// EA inodes whose last reference went while an inode's attributes were
// deleted; dropped by the caller after its transaction.
struct ext4_ea_inode_list {
  unsigned int count;
  struct inode *inodes[];
};

// ---- formats, checks and lookup (xattr.cpp) ----------------------------------------------------------

// The in-inode area of a record: its header word and end; false when the inode has none.
bool ext4_xattr_ibody_bounds(struct inode *inode, struct ext4_disk_inode *raw, u32 **header, void **end);
int ext4_xattr_check_entries(struct ext4_disk_xattr_entry *entry, void *end, void *value_start);
int ext4_xattr_check_ibody(struct inode *inode, u32 *header, void *end, const char *function, unsigned int line);
u32 ext4_xattr_entry_hash(const char *name, u32 name_len, const u32 *value, u32 value_words);
void ext4_xattr_rehash_entry(struct ext4_disk_xattr_entry *entry, const void *value);
void ext4_xattr_rehash_block(struct ext4_disk_xattr_block_header *header, struct ext4_disk_xattr_entry *first);
u32 ext4_xattr_inode_value_hash(struct ext4_fs_info *sbi, const void *buffer, size_t size);
void ext4_xattr_block_csum_set(struct inode *inode, struct buffer_head *bh);
// Reads and checks a block of the inode (or its current one when block is 0).
struct buffer_head *ext4_xattr_read_block(struct inode *inode, u64 block, const char *function, unsigned int line);
struct buffer_head *ext4_xattr_get_block(struct inode *inode);
int xattr_find_entry(struct inode *inode, struct ext4_disk_xattr_entry **pentry, void *end, int name_index,
                     const char *name, bool sorted);
int ext4_xattr_ibody_get(struct inode *inode, int name_index, const char *name, void *buffer, size_t size);
int ext4_xattr_get_value(struct inode *inode, int name_index, const char *name, void *buffer, size_t size);
ssize_t ext4_xattr_list_names(struct dentry *dentry, char *buffer, size_t size);
int ext4_xattr_ibody_find(struct inode *inode, struct ext4_xattr_request *req, struct ext4_xattr_body_search *is);
int ext4_xattr_block_find(struct inode *inode, struct ext4_xattr_request *req, struct ext4_xattr_block_search *bs);
int ext4_xattr_credits_for(struct inode *inode, struct buffer_head *bh, size_t value_len, bool is_create);
int ext4_xattr_set_credits(struct inode *inode, size_t value_len, bool is_create, int *credits);
void ext4_xattr_block_cache_insert(struct mb_cache *cache, struct buffer_head *bh);

// ---- EA inodes (xattr_inode.cpp) ------------------------------------------------------------------------

int ext4_xattr_inode_iget(struct inode *parent, unsigned long ea_ino, u32 ea_inode_hash, struct inode **ea_inode);
int ext4_xattr_inode_get(struct inode *inode, struct ext4_disk_xattr_entry *entry, void *buffer, size_t size);
int ext4_xattr_inode_update_ref(handle_t *handle, struct inode *ea_inode, int delta);
// The EA inode holding the value with one new reference taken.
struct inode *ext4_xattr_inode_lookup_create(handle_t *handle, struct inode *inode, const void *value,
                                             size_t value_len, u32 hash);
static inline u32 ext4_xattr_inode_get_hash(struct inode *ea_inode) { return (u32)ea_inode->i_atime.tv_sec; }
static inline bool ext4_xattr_inode_old_layout(struct inode *ea_inode) {
  return EXT4_I(ea_inode)->i_state_bits & EXT4_STATE_OLD_EA_INODE;
}
int ext4_expand_inode_list(struct ext4_ea_inode_list **list, struct inode *inode);
void ext4_ea_inode_list_free(struct ext4_ea_inode_list *list);

// ---- changes (xattr_set.cpp) -----------------------------------------------------------------------------

// Changes the in-inode area only (the inline-data value); -ENOSPC when the record has no area.
int ext4_xattr_ibody_store(handle_t *handle, struct inode *inode, struct ext4_xattr_request *req,
                           struct ext4_xattr_body_search *is);
int ext4_xattr_set(struct inode *inode, int name_index, const char *name, const void *value, size_t value_len,
                   int flags);
int ext4_xattr_set_in_handle(handle_t *handle, struct inode *inode, int name_index, const char *name,
                             const void *value, size_t value_len, int flags, struct ext4_ea_inode_list **drops);
int ext4_xattr_release_block(handle_t *handle, struct inode *inode, struct buffer_head *bh,
                             struct ext4_ea_inode_list **list, int extra_credits);
int ext4_xattr_delete_inode(handle_t *handle, struct inode *inode, struct ext4_ea_inode_list **list,
                            int extra_credits);
void ext4_xattr_inode_dec_ref_all(handle_t *handle, struct inode *parent, struct buffer_head *bh,
                                  struct ext4_disk_xattr_entry *first, bool block_csum,
                                  struct ext4_ea_inode_list **list, int extra_credits, bool skip_quota);

// Makes room for `new_extra_isize` bytes of extra fields in the record `raw`
// (write access to its buffer taken) by moving in-body attributes to the
// attribute block and shifting the rest; xattr_sem held for writing.
int ext4_expand_extra_isize_ea(struct inode *inode, unsigned int new_extra_isize, struct ext4_disk_inode *raw,
                               handle_t *handle);

extern const struct xattr_ns_handler *const ext4_xattr_handlers[];
