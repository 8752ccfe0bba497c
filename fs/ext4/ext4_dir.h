// ext4 directories: the on-disk directory entry and its checksum tail, the
// hashed-index records, the name hashes, and the calls the directory files
// (hash.cpp, dir.cpp, namei.cpp) share.
#pragma once

#include "nolvo/types.h"

struct buffer_head;
struct dentry;
struct dir_context;
struct file;
struct inode;
struct super_block;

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
