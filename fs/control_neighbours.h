// Services of later parts of the file layer that the fcntl and ioctl calls
// hand commands to: record locks, leases, directory notification, and
// cloning and deduplicating ranges (declared in their own header).
#pragma once

#include "nolvo/compiler.h"
#include "nolvo/types.h"
#include "nolvo/x86/uaccess.h"

struct file;

// Record locks with the 32-bit record (F_GETLK, F_SETLK, F_SETLKW) and
// the 64-bit one (F_GETLK64, F_SETLK64, F_SETLKW64 and the open-file-lock
// commands): the user record is read and written back by them.
long lock_cmd_getlk(struct file *file, unsigned int cmd, void __user *urec);
long lock_cmd_setlk(unsigned int fd, struct file *file, unsigned int cmd, void __user *urec);
long lock_cmd_getlk64(struct file *file, unsigned int cmd, void __user *urec);
long lock_cmd_setlk64(unsigned int fd, struct file *file, unsigned int cmd, void __user *urec);
// Leases: set one of type arg, and the type held.
long lease_cmd_set(unsigned int fd, struct file *file, long arg);
long lease_cmd_get(struct file *file);
// Directory notification by signal.
long dnotify_fcntl(unsigned int fd, struct file *file, unsigned long arg);
// Cloning and deduplicating ranges.
#include "nolvo/remap_range.h"
