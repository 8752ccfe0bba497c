// File status and filesystem statistics: the attribute record an inode's
// attributes are gathered in, the user layouts the stat calls copy it into,
// the statistics record of an instance with the statfs layouts, the
// conversions between modes, file types and directory-entry types, and the
// inode's byte count.
#pragma once

#include "nolvo/kdev_t.h"
#include "nolvo/time.h"
#include "nolvo/types.h"

struct inode;
struct dentry;
struct path;

// Bits of `result_mask` and of a request mask.
#define STATX_TYPE 0x1u
#define STATX_MODE 0x2u
#define STATX_NLINK 0x4u
#define STATX_UID 0x8u
#define STATX_GID 0x10u
#define STATX_ATIME 0x20u
#define STATX_MTIME 0x40u
#define STATX_CTIME 0x80u
#define STATX_INO 0x100u
#define STATX_SIZE 0x200u
#define STATX_BLOCKS 0x400u
#define STATX_BASIC_STATS 0x7ffu
#define STATX_BTIME 0x800u
#define STATX_MNT_ID 0x1000u
#define STATX_RESERVED 0x80000000u

// Attribute bits.
#define STATX_ATTR_AUTOMOUNT 0x1000u
#define STATX_ATTR_MOUNT_ROOT 0x2000u
#define STATX_ATTR_DAX 0x200000u

// Flags of the calls that take a directory descriptor and a path (stat,
// access, chown); the descriptor AT_FDCWD is nolvo/namei.h's.
#define AT_SYMLINK_NOFOLLOW 0x100u
#define AT_EACCESS 0x200u
#define AT_NO_AUTOMOUNT 0x800u
#define AT_EMPTY_PATH 0x1000u
#define AT_STATX_SYNC_TYPE 0x6000u
#define AT_STATX_VALID 0x7900u

// An inode's attributes as the stat calls report them; zero-filled before use.
struct stat_record {
  u32 result_mask;
  u16 mode;
  u32 nlink;
  u32 blksize;
  u64 attributes;
  u64 attributes_mask;
  u64 ino;
  dev_t dev;       // major << 20 | minor
  dev_t rdev;
  u32 uid, gid;    // kernel ids
  loff_t size;
  struct sec_nsec64 atime, mtime, ctime, btime;
  u64 blocks;      // 512-byte units
  u64 mnt_id;
};

// The user encodings of device numbers: "new" (32 bits) and "old" (16 bits).
static constexpr inline u32 new_encode_dev(dev_t dev) {
  return (MINOR(dev) & 0xff) | (MAJOR(dev) << 8) | ((MINOR(dev) & ~0xffu) << 12);
}
static constexpr inline dev_t new_decode_dev(u32 dev) {
  return MKDEV((dev & 0xfff00) >> 8, (dev & 0xff) | ((dev >> 12) & 0xfff00));
}
static constexpr inline u16 old_encode_dev(dev_t dev) { return (u16)((MAJOR(dev) << 8) | (MINOR(dev) & 0xff)); }

// The user layouts, little-endian.
struct old_stat_layout {
  u16 st_dev, st_ino, st_mode, st_nlink, st_uid, st_gid, st_rdev, pad;
  u32 st_size, st_atime, st_mtime, st_ctime;
};
static_assert(sizeof(struct old_stat_layout) == 32);

struct stat_layout {
  u32 st_dev, st_ino;
  u16 st_mode, st_nlink, st_uid, st_gid;
  u32 st_rdev, st_size, st_blksize, st_blocks;
  u32 st_atime, st_atime_nsec, st_mtime, st_mtime_nsec, st_ctime, st_ctime_nsec;
  u32 unused[2];
};
static_assert(sizeof(struct stat_layout) == 64);
static_assert(__builtin_offsetof(struct stat_layout, st_rdev) == 16);
static_assert(__builtin_offsetof(struct stat_layout, st_atime) == 32);

struct stat64_layout {
  u64 st_dev;
  u32 pad0;
  u32 st_ino32;
  u32 st_mode, st_nlink, st_uid, st_gid;
  u64 st_rdev;
  u32 pad3;
  u64 st_size;  // at 44
  u32 st_blksize;
  u64 st_blocks;
  u32 st_atime, st_atime_nsec, st_mtime, st_mtime_nsec, st_ctime, st_ctime_nsec;
  u64 st_ino;
} __attribute__((packed));
static_assert(sizeof(struct stat64_layout) == 96);
static_assert(__builtin_offsetof(struct stat64_layout, st_size) == 44);
static_assert(__builtin_offsetof(struct stat64_layout, st_blocks) == 56);
static_assert(__builtin_offsetof(struct stat64_layout, st_ino) == 88);

struct statx_time_layout {
  s64 tv_sec;
  u32 tv_nsec;
  s32 reserved;
};
struct statx_layout {
  u32 stx_mask, stx_blksize;
  u64 stx_attributes;
  u32 stx_nlink, stx_uid, stx_gid;
  u16 stx_mode, spare0;
  u64 stx_ino, stx_size, stx_blocks, stx_attributes_mask;
  struct statx_time_layout stx_atime, stx_btime, stx_ctime, stx_mtime;
  u32 stx_rdev_major, stx_rdev_minor, stx_dev_major, stx_dev_minor;
  u64 stx_mnt_id;
  u64 spare[13];
};
static_assert(sizeof(struct statx_layout) == 256);
static_assert(__builtin_offsetof(struct statx_layout, stx_atime) == 64);
static_assert(__builtin_offsetof(struct statx_layout, stx_rdev_major) == 128);
static_assert(__builtin_offsetof(struct statx_layout, stx_mnt_id) == 144);

// The statistics of a filesystem instance; also the layout of the 64-bit statfs calls.
struct statfs_record {
  u32 f_type, f_bsize;
  u64 f_blocks, f_bfree, f_bavail, f_files, f_ffree;
  u32 f_fsid[2];
  u32 f_namelen, f_frsize, f_flags;
  u32 f_spare[4];
};
static_assert(sizeof(struct statfs_record) == 84);
static_assert(__builtin_offsetof(struct statfs_record, f_fsid) == 48);
static_assert(__builtin_offsetof(struct statfs_record, f_flags) == 64);

struct statfs_layout {
  u32 f_type, f_bsize, f_blocks, f_bfree, f_bavail, f_files, f_ffree;
  u32 f_fsid[2];
  u32 f_namelen, f_frsize, f_flags;
  u32 f_spare[4];
};
static_assert(sizeof(struct statfs_layout) == 64);
static_assert(__builtin_offsetof(struct statfs_layout, f_namelen) == 36);

struct ustat_layout {
  u32 f_tfree, f_tinode;
  char f_fname[6], f_fpack[6];
};
static_assert(sizeof(struct ustat_layout) == 20);

// Statistics flags (f_flags).
#define ST_RDONLY 0x1u
#define ST_NOSUID 0x2u
#define ST_NODEV 0x4u
#define ST_NOEXEC 0x8u
#define ST_SYNCHRONOUS 0x10u
#define ST_VALID 0x20u
#define ST_MANDLOCK 0x40u
#define ST_NOATIME 0x400u
#define ST_NODIRATIME 0x800u
#define ST_RELATIME 0x1000u
#define ST_NOSYMFOLLOW 0x2000u

// File types and directory-entry types.
enum : u8 {
  FT_UNKNOWN = 0, FT_REG_FILE = 1, FT_DIR = 2, FT_CHRDEV = 3, FT_BLKDEV = 4, FT_FIFO = 5, FT_SOCK = 6,
  FT_SYMLINK = 7, FT_MAX = 8,
};
#define DT_UNKNOWN 0u
#define DT_FIFO 1u
#define DT_CHR 2u
#define DT_DIR 4u
#define DT_BLK 6u
#define DT_REG 8u
#define DT_LNK 10u
#define DT_SOCK 12u
unsigned char fs_ftype_to_dtype(unsigned int filetype);
unsigned char fs_umode_to_ftype(unsigned int mode);
unsigned char fs_umode_to_dtype(unsigned int mode);

// Attributes.
void generic_fillattr(struct inode *inode, struct stat_record *stat);
int vfs_getattr_nosec(const struct path *path, struct stat_record *stat, u32 request_mask, unsigned int query_flags);
int vfs_getattr(const struct path *path, struct stat_record *stat, u32 request_mask, unsigned int query_flags);
// By descriptor: path-only files too (-EBADF without a file).
int vfs_fstat(int fd, struct stat_record *stat);
// By path from a directory descriptor, AT_* flags: 0 or an error.
int stat_at(int dfd, const char __user *filename, unsigned int flags, struct stat_record *stat, u32 request_mask);
int vfs_fstatat(int dfd, const char __user *filename, struct stat_record *stat, unsigned int flags);

// The copies into the user layouts: 0, -EOVERFLOW or -EFAULT.
int stat_copy_old(const struct stat_record *stat, struct old_stat_layout __user *buf);
int stat_copy_new(const struct stat_record *stat, struct stat_layout __user *buf);
int stat_copy_64(const struct stat_record *stat, struct stat64_layout __user *buf);
int stat_copy_statx(const struct stat_record *stat, struct statx_layout __user *buf);
int statfs_copy_user(const struct statfs_record *st, struct statfs_layout __user *buf);

// Filesystem statistics.
int statfs_of_dentry(struct dentry *dentry, struct statfs_record *buf);
int vfs_statfs(const struct path *path, struct statfs_record *buf);
int vfs_get_fsid(struct dentry *dentry, u32 fsid[2]);
// The f_flags bits of a mount's and an instance's flags.
unsigned int statfs_flags_of(unsigned int mnt_flags, unsigned int sb_flags);
// By descriptor (path-only files too).
int fd_statfs(int fd, struct statfs_record *st);
int user_statfs(const char __user *pathname, struct statfs_record *st);

// The inode's byte count: 512-byte blocks and a remainder of 0..511 bytes.
void __inode_add_bytes(struct inode *inode, loff_t bytes);
void inode_add_bytes(struct inode *inode, loff_t bytes);
void __inode_sub_bytes(struct inode *inode, loff_t bytes);
void inode_sub_bytes(struct inode *inode, loff_t bytes);
loff_t inode_get_bytes(struct inode *inode);
void inode_set_bytes(struct inode *inode, loff_t bytes);
