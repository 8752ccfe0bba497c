// Directory reading: the context a directory's iterate slot fills one
// entry at a time, and the user layouts of the directory-entry calls.
#pragma once

#include "nolvo/stat.h"
#include "nolvo/types.h"

struct file;
struct dir_context;

// Receives one entry: 0 to go on, anything else to stop (the entry is then
// left for the next run).
typedef int (*filldir_t)(struct dir_context *ctx, const char *name, int namelen, loff_t offset, u64 ino,
                         unsigned int d_type);

struct dir_context {
  filldir_t actor;
  loff_t pos;  // loaded from f_pos before the slot runs, stored back after
};

// Hands one entry to the context at its position: true to go on.
static inline bool dir_emit(struct dir_context *ctx, const char *name, int namelen, u64 ino, unsigned int type) {
  return ctx->actor(ctx, name, namelen, ctx->pos, ino, type) == 0;
}
static inline bool dir_emit_dot(struct file *file, struct dir_context *ctx, u64 ino) {
  return ctx->actor(ctx, ".", 1, ctx->pos, ino, DT_DIR) == 0;
}
static inline bool dir_emit_dotdot(struct dir_context *ctx, u64 parent_ino) {
  return ctx->actor(ctx, "..", 2, ctx->pos, parent_ino, DT_DIR) == 0;
}

// Runs the directory's iterate slot under its inode lock: 0, the slot's
// result, -ENOTDIR without a slot, -ENOENT for a removed directory.
int iterate_dir(struct file *file, struct dir_context *ctx);
// 0 for a name of 1..4095 bytes without '/', else -EIO.
int dirent_name_check(const char *name, int len);

// The user layouts (little-endian).  The name follows the fixed part.
struct dirent64_layout {
  u64 d_ino;
  s64 d_off;
  u16 d_reclen;
  u8 d_type;
  char d_name[];
} __attribute__((packed));
static_assert(__builtin_offsetof(struct dirent64_layout, d_name) == 19);

struct dirent_layout {
  u32 d_ino;
  u32 d_off;
  u16 d_reclen;
  char d_name[];  // the type is the record's last byte
} __attribute__((packed));
static_assert(__builtin_offsetof(struct dirent_layout, d_name) == 10);

struct old_dirent_layout {
  u32 d_ino;
  u32 d_offset;
  u16 d_namlen;
  char d_name[];
} __attribute__((packed));
static_assert(__builtin_offsetof(struct old_dirent_layout, d_name) == 10);
