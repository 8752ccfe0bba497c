// ext4 directories: the on-disk directory entry and its checksum tail, the
// hashed-index records, the name hashes, and the calls the directory files
// (hash.cpp, dir.cpp, namei.cpp) share.
#pragma once

#include "nolvo/err.h"
#include "nolvo/rbtree.h"
#include "nolvo/types.h"

struct buffer_head;
struct dentry;
struct hashed_name;
struct inode_ops;
struct file_ops;
struct dir_context;
struct file;
struct inode;
struct super_block;
struct jbd2_handle;

// ---- directory entries -----------------------------------------------------------------------------------

struct ext4_disk_dir_entry {
  u32 inode;     // 0: an unused record
  u16 rec_len;   // from this record's first byte to the next record's
  u8 name_len;
  u8 file_type;  // 0xDE in a checksum tail
  char name[];   // not NUL-terminated
};
static_assert(sizeof(struct ext4_disk_dir_entry) == 8);
static_assert(__builtin_offsetof(struct ext4_disk_dir_entry, name_len) == 6);

// The 12 bytes that end every leaf block when metadata checksums are kept.
struct ext4_disk_dir_tail {
  u32 det_reserved_zero1;
  u16 det_rec_len;  // 12
  u8 det_reserved_zero2;
  u8 det_reserved_ft;  // 0xDE
  u32 det_checksum;
};
static_assert(sizeof(struct ext4_disk_dir_tail) == 12);

constexpr unsigned int EXT4_NAME_LEN = 255;
constexpr u8 EXT4_FT_DIR_CSUM = 0xDE;
constexpr unsigned int EXT4_FT_MAX = 8;

// The shortest record that holds a name of `name_len` bytes.
constexpr unsigned int ext4_dir_rec_len(unsigned int name_len) { return (name_len + 8 + 3) & ~3u; }
static_assert(ext4_dir_rec_len(1) == 12 && ext4_dir_rec_len(4) == 12 && ext4_dir_rec_len(5) == 16);

// The listing type handed to the VFS for an on-disk type code.
unsigned char ext4_filetype_to_dtype(const struct super_block *sb, u8 file_type);

// 0 sound, 1 reported as bad.
int __ext4_check_dir_entry(const char *function, unsigned int line, struct inode *dir, struct file *filp,
                           const struct ext4_disk_dir_entry *de, struct buffer_head *bh, const char *buf,
                           int size, unsigned int offset);
#define ext4_validate_dir_entry(dir, filp, de, bh, buf, size, offset) \
  __ext4_check_dir_entry(__func__, __LINE__, (dir), (filp), (de), (bh), (buf), (size), (offset))
int ext4_check_all_de(struct inode *dir, struct buffer_head *bh, void *buf, int buf_size);

// Leaf-block checksums: 1 good (or none kept), 0 bad or no tail.
int ext4_dirblock_csum_verify(struct inode *inode, struct buffer_head *bh);
void ext4_dirblock_csum_set(struct inode *inode, struct buffer_head *bh);
// Stores the leaf checksum (when kept) and dirties the block in the handle.
int ext4_handle_dirty_dirblock(struct jbd2_handle *handle, struct inode *inode, struct buffer_head *bh);
struct ext4_disk_dir_tail *ext4_dirblock_tail(struct inode *inode, const struct buffer_head *bh);
u32 ext4_dirblock_csum(struct inode *inode, const void *dirent, int size);
void ext4_dir_tail_init(struct ext4_disk_dir_tail *t, unsigned int blocksize);

// ---- name hashes ---------------------------------------------------------------------------------------

enum : int {
  EXT4_DX_HASH_LEGACY = 0,
  EXT4_DX_HASH_HALF_MD4 = 1,
  EXT4_DX_HASH_TEA = 2,
  EXT4_DX_HASH_LEGACY_UNSIGNED = 3,
  EXT4_DX_HASH_HALF_MD4_UNSIGNED = 4,
  EXT4_DX_HASH_TEA_UNSIGNED = 5,
};

struct ext4_dx_hash_info {
  u32 hash;        // bit 0 always clear
  u32 minor_hash;
  int hash_version;
  const u32 *seed;  // four words, or null
};

// End-of-directory positions of hash-order readdir.
constexpr u32 EXT4_HTREE_EOF_32BIT = 0x7FFFFFFF;
constexpr u64 EXT4_HTREE_EOF_64BIT = 0x7FFFFFFFFFFFFFFFull;

// 0, or -1 (hash 0) for an unknown version.
int ext4_dir_name_hash(const struct inode *dir, const u8 *name, int len, struct ext4_dx_hash_info *hinfo);
void ext4_hash_pack_signed(const u8 *msg, int len, u32 *buf, int num);
void ext4_hash_pack_unsigned(const u8 *msg, int len, u32 *buf, int num);

// ---- the hashed index ------------------------------------------------------------------------------------

// One index entry; in entry 0 the hash's place holds the limit and count.
struct ext4_disk_dx_entry {
  u32 hash;
  u32 block;  // only the low 28 bits are the directory's logical block
};
struct ext4_disk_dx_countlimit {
  u16 limit;  // entry slots of the block, entry 0 included
  u16 count;  // entries in use, entry 0 included
};
// The fields after "." and ".." in block 0 of an indexed directory.
struct ext4_disk_dx_root_info {
  u32 reserved_zero;
  u8 hash_version;
  u8 info_length;  // 8
  u8 indirect_levels;
  u8 unused_flags;
};
// After the limit-th entry slot of an index block when checksums are kept.
struct ext4_disk_dx_tail {
  u32 dt_reserved;
  u32 dt_checksum;
};
static_assert(sizeof(struct ext4_disk_dx_entry) == 8 && sizeof(struct ext4_disk_dx_countlimit) == 4);
static_assert(sizeof(struct ext4_disk_dx_root_info) == 8 && sizeof(struct ext4_disk_dx_tail) == 8);
constexpr unsigned int EXT4_DX_ROOT_INFO_OFFSET = 24;  // after "." (12) and the head of ".." (12)
constexpr u32 EXT4_DX_BLOCK_MASK = 0x0FFFFFFF;
// The index cannot be trusted: readdir and lookup fall back to the linear walk.
// Never leaves the directory code.
constexpr int ERR_BAD_DX_DIR = -(MAX_ERRNO - 1);
static_assert(ERR_BAD_DX_DIR == -4094);

// One level of a descent: the index block, its entries, the chosen one.
struct ext4_dx_frame {
  struct buffer_head *bh;
  struct ext4_disk_dx_entry *entries;
  struct ext4_disk_dx_entry *at;
};
constexpr unsigned int EXT4_HTREE_LEVEL_COMPAT = 2;
constexpr unsigned int EXT4_HTREE_LEVEL = 3;

// The kinds of directory block `ext4_dir_read_block` is asked for.
enum class dir_block_kind { any = 0, index = 1, leaf = 2, hashed_leaf = 3 };
struct buffer_head *__ext4_dir_read_block(struct inode *inode, u32 block, dir_block_kind kind,
                                          const char *function, unsigned int line);
#define ext4_dir_read_block(inode, block, kind) __ext4_dir_read_block((inode), (block), (kind), __func__, __LINE__)

// Fields of index blocks: the count and limit in front of an entry array, an
// entry's block, where the root info and a node's entries lie, the entry
// slots of the root and of a node, and the deepest index the filesystem allows.
unsigned int dx_get_count(struct ext4_disk_dx_entry *entries);
unsigned int dx_get_limit(struct ext4_disk_dx_entry *entries);
u32 dx_get_block(const struct ext4_disk_dx_entry *e);
struct ext4_disk_dx_root_info *dx_root_info(struct buffer_head *bh);
struct ext4_disk_dx_entry *dx_node_entries(struct buffer_head *bh);
unsigned int dx_root_limit(struct inode *dir, unsigned int infosize);
unsigned int dx_node_limit(struct inode *dir);
unsigned int dx_htree_levels(struct super_block *sb);

bool ext4_dir_is_indexed(struct inode *inode);
bool ext4_dir_has_index_flag(struct inode *inode);
int ext4_dx_csum_verify(struct inode *inode, struct ext4_disk_dir_entry *dirent);
void ext4_dx_csum_set(struct inode *inode, struct ext4_disk_dir_entry *dirent);
struct ext4_dx_frame *dx_probe(const struct hashed_name *name, struct inode *dir, struct ext4_dx_hash_info *hinfo,
                               struct ext4_dx_frame *frames);
void dx_release(struct ext4_dx_frame *frames);
int ext4_htree_next_block(struct inode *dir, u32 hash, struct ext4_dx_frame *frame, struct ext4_dx_frame *frames,
                          u32 *start_hash);
int ext4_dx_gather_names(struct file *dir_file, u32 start_hash, u32 start_minor_hash, u32 *next_hash);
int ext4_search_dir(struct buffer_head *bh, char *search_buf, int buf_size, struct inode *dir,
                    const struct hashed_name *name, unsigned int offset, struct ext4_disk_dir_entry **res_dir);
struct buffer_head *__ext4_find_entry(struct inode *dir, const struct hashed_name *name,
                                      struct ext4_disk_dir_entry **res_dir, int *inlined);
struct dentry *ext4_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags);
struct dentry *ext4_get_parent(struct dentry *child);

// ---- changing directories (dir_insert.cpp) ------------------------------------------------------------

int ext4_add_entry(struct jbd2_handle *handle, struct dentry *dentry, struct inode *inode);
// The on-disk type code of a mode (0 without the filetype feature).
u8 ext4_dir_type_code(const struct super_block *sb, unsigned short mode);
// Moves the directory's change counter: readdir re-checks its position.
void ext4_dir_bump_version(struct inode *dir);
// Writes the name into the record de, first cutting an entry in use down to
// its own length; stamps and versions the directory.
void ext4_dir_entry_fill(struct inode *dir, struct ext4_disk_dir_entry *de, const struct hashed_name *name,
                         struct inode *inode);
// Writes "." (this inode) and ".." (parent_ino) at de, each name followed by
// zero bytes; ".." takes the rest of the records (blocksize - csum_size) or
// only its own 12 bytes; returns the place after "..".
struct ext4_disk_dir_entry *ext4_dir_init_dots(struct inode *inode, struct ext4_disk_dir_entry *de,
                                               unsigned int blocksize, unsigned int csum_size, u32 parent_ino,
                                               bool dotdot_real_len);
// Finds room for the name in a run of records (a block less its tail, or an
// inline run): 0 with *dest the record to fill, -ENOSPC without room,
// -EEXIST when the name is there, -EFSCORRUPTED after the report.
int ext4_find_dest_de(struct inode *dir, struct inode *inode, struct buffer_head *bh, u8 *area, unsigned int size,
                      const struct hashed_name *name, struct ext4_disk_dir_entry **dest);
// Removes de_del from a run of `size` bytes whose last csum_size bytes are
// the tail: merged into its predecessor, or emptied when first.  0,
// -ENOENT when it is not in the run, -EFSCORRUPTED after the report.
int ext4_generic_delete_entry(struct inode *dir, struct ext4_disk_dir_entry *de_del, struct buffer_head *bh, u8 *area,
                              unsigned int size, unsigned int csum_size);
int ext4_delete_entry(struct jbd2_handle *handle, struct inode *dir, struct ext4_disk_dir_entry *de_del,
                      struct buffer_head *bh);
int ext4_dir_init_new(struct jbd2_handle *handle, struct inode *dir, struct inode *inode);
bool ext4_empty_dir(struct inode *inode);
// Block 0 (or the inline area) of a directory whose "." and ".." are sound,
// with its ".." entry; an error pointer after the report.
struct buffer_head *ext4_get_first_dir_block(struct inode *inode, struct ext4_disk_dir_entry **dotdot,
                                             bool *inlined);
// Clears an index flag the filesystem has no feature for (in memory; the
// caller writes the inode).
void ext4_dir_index_flag_fix(struct inode *dir);
// Directory link counts: an indexed directory past EXT4_LINK_MAX links
// counts as 1 ("many"); the count of a directory never drops below 2.
constexpr unsigned int EXT4_LINK_MAX = 65000;
void ext4_dir_link_inc(struct inode *inode);
void ext4_dir_link_dec(struct inode *inode);
// True when the directory may not get another subdirectory (-EMLINK).
bool ext4_dir_refuses_subdir(struct inode *dir);
// Dirties an index block after storing its checksum.
int ext4_handle_dirty_dx_node(struct jbd2_handle *handle, struct inode *dir, struct buffer_head *bh);

// ---- names (namei_ops.cpp) -----------------------------------------------------------------------------

// Adds the name of `dentry` for `inode` in a handle of its own (one link more).
int __ext4_link(struct inode *dir, struct inode *inode, struct dentry *dentry);
// Removes `name` of `inode` under the caller's handle (one link less; the
// last puts the inode on the orphan list); -ENOENT when the name is not
// there or, outside fast-commit replay, names another inode.
int __ext4_unlink(struct jbd2_handle *handle, struct inode *dir, const struct hashed_name *name, struct inode *inode);

// ---- readdir -----------------------------------------------------------------------------------------

// Open-file mode bits of in-kernel openers: positions are 32- or 64-bit hash cookies.
constexpr unsigned int FM_32BITHASH = 0x200;
constexpr unsigned int FM_64BITHASH = 0x400;

// One name gathered for a hash-order readdir.
struct ext4_dir_hash_name {
  u32 hash;
  u32 minor_hash;
  struct rb_tree_node rb_hash;
  struct ext4_dir_hash_name *next;  // same (hash, minor hash)
  u32 inode;
  u8 name_len;
  u8 file_type;
  char name[];
};

// The state of a hash-order readdir, hung on the open file.
struct ext4_dir_readdir_state {
  struct rb_tree_root root;
  struct rb_tree_node *curr_node;
  struct ext4_dir_hash_name *extra_fname;
  loff_t last_pos;
  u32 curr_hash;
  u32 curr_minor_hash;
  u32 next_hash;
};

int ext4_dir_hash_name_store(struct file *dir_file, u32 hash, u32 minor_hash, struct ext4_disk_dir_entry *dirent,
                             const char *name, int name_len);
void ext4_dir_free_hash_names(struct rb_tree_root *root);
int ext4_readdir(struct file *file, struct dir_context *ctx);
extern const struct file_ops ext4_dir_file_ops;
extern const struct inode_ops ext4_dir_inode_ops;
