// What the debugfs files share among themselves.
#pragma once

#include "nolvo/file.h"

// Bit 0 of a file entry's private slot: the slot still holds the owner's
// operations (no protection record made yet).
#define DEBUGFS_FSDATA_IS_REAL_FOPS_BIT 1UL

extern const struct file_ops debugfs_noop_file_operations;
extern const struct file_ops debugfs_open_proxy_file_operations;
extern const struct file_ops debugfs_full_proxy_file_operations;

// At removal of a file: drops its existence count and waits for the calls running.
void debugfs_file_drain(struct dentry *dentry);

// The internal mount while entries exist (tests open files through it).
struct mount *debugfs_internal_mount(void);
