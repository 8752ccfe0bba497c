// Debugfs: debugging files published by kernel code, with removal
// protection (no call reaches an owner's operations once its file is
// removed, and removal waits for the calls running), and the ready-made
// files of single variables.
#pragma once

#include "nolvo/types.h"
#include "nolvo/atomic.h"
#include "nolvo/completion.h"
#include "nolvo/refcount.h"

struct dentry;
struct device;
struct file;
struct file_ops;
struct mount;
struct seq_file;
struct path;

#define DEBUGFS_MAGIC 0x64626720

// Made on the first protected access of a file.
struct debugfs_file_state {
  const struct file_ops *real_ops;
  refcount_t users;  // 1 for the file's existence, one per running call
  struct completion users_drained;
};

bool debugfs_initialized(void);
struct dentry *debugfs_create_dir(const char *name, struct dentry *parent);
struct dentry *debugfs_create_file(const char *name, u16 mode, struct dentry *parent, void *data,
                                   const struct file_ops *ops);
struct dentry *debugfs_create_file_unsafe(const char *name, u16 mode, struct dentry *parent, void *data,
                                          const struct file_ops *ops);
struct dentry *debugfs_create_file_size(const char *name, u16 mode, struct dentry *parent, void *data,
                                        const struct file_ops *ops, loff_t size);
struct dentry *debugfs_create_symlink(const char *name, struct dentry *parent, const char *target);
typedef struct mount *(*debugfs_automount_t)(struct dentry *dentry, void *data);
struct dentry *debugfs_create_automount(const char *name, struct dentry *parent, debugfs_automount_t f,
                                        void *data);
// The entry with a reference (dput it), or null.
struct dentry *debugfs_lookup(const char *name, struct dentry *parent);
void debugfs_remove(struct dentry *dentry);
void debugfs_lookup_and_remove(const char *name, struct dentry *parent);
struct dentry *debugfs_rename(struct dentry *old_dir, struct dentry *old_dentry, struct dentry *new_dir,
                              const char *new_name);

// Protection around an owner's own operations: 0, -ENOMEM or -EIO (removed).
int debugfs_file_get(struct dentry *dentry);
void debugfs_file_put(struct dentry *dentry);
const struct file_ops *debugfs_real_fops(const struct file *file);

// ---- typed value files ----
struct debugfs_blob {
  void *data;
  u32 size;
};
struct debugfs_u32_list {
  u32 *array;
  u32 count;
};
struct debugfs_register_entry {
  const char *name;
  u32 offset;
};
struct debugfs_regset {
  const struct debugfs_register_entry *registers;
  int register_count;
  void *base;
};

void debugfs_create_u8(const char *name, u16 mode, struct dentry *parent, u8 *value);
void debugfs_create_u16(const char *name, u16 mode, struct dentry *parent, u16 *value);
void debugfs_create_u32(const char *name, u16 mode, struct dentry *parent, u32 *value);
void debugfs_create_u64(const char *name, u16 mode, struct dentry *parent, u64 *value);
struct dentry *debugfs_create_ulong(const char *name, u16 mode, struct dentry *parent, unsigned long *value);
void debugfs_create_size_t(const char *name, u16 mode, struct dentry *parent, size_t *value);
void debugfs_create_x8(const char *name, u16 mode, struct dentry *parent, u8 *value);
void debugfs_create_x16(const char *name, u16 mode, struct dentry *parent, u16 *value);
void debugfs_create_x32(const char *name, u16 mode, struct dentry *parent, u32 *value);
void debugfs_create_x64(const char *name, u16 mode, struct dentry *parent, u64 *value);
void debugfs_create_atomic_t(const char *name, u16 mode, struct dentry *parent, atomic_t *value);
void debugfs_create_bool(const char *name, u16 mode, struct dentry *parent, bool *value);
struct dentry *debugfs_create_blob(const char *name, u16 mode, struct dentry *parent, struct debugfs_blob *blob);
void debugfs_create_u32_array(const char *name, u16 mode, struct dentry *parent, struct debugfs_u32_list *array);
void debugfs_create_regset32(const char *name, u16 mode, struct dentry *parent, struct debugfs_regset *regset);
void debugfs_print_regs32(struct seq_file *s, const struct debugfs_register_entry *regs, int nregs, void *base,
                          const char *prefix);
void debugfs_create_devm_seqfile(struct device *dev, const char *name, struct dentry *parent,
                                 int (*read_fn)(struct seq_file *s, void *data));

ssize_t debugfs_attr_read(struct file *file, char *buf, size_t len, loff_t *ppos);
ssize_t debugfs_attr_write(struct file *file, const char *buf, size_t len, loff_t *ppos);
