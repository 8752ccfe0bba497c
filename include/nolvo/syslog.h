// Readers of the kernel log: the syslog call (slot 103), /proc/kmsg on top
// of it, and /dev/kmsg, where every open file is a reader of its own.
#pragma once

#include "nolvo/types.h"
#include "nolvo/compiler.h"
#include "nolvo/wait.h"

#ifndef __user
#define __user
#endif

struct file_ops;

// Syslog actions.
enum : int {
  SYSLOG_ACTION_CLOSE = 0,
  SYSLOG_ACTION_OPEN = 1,
  SYSLOG_ACTION_READ = 2,
  SYSLOG_ACTION_READ_ALL = 3,
  SYSLOG_ACTION_READ_CLEAR = 4,
  SYSLOG_ACTION_CLEAR = 5,
  SYSLOG_ACTION_CONSOLE_OFF = 6,
  SYSLOG_ACTION_CONSOLE_ON = 7,
  SYSLOG_ACTION_CONSOLE_LEVEL = 8,
  SYSLOG_ACTION_SIZE_UNREAD = 9,
  SYSLOG_ACTION_SIZE_BUFFER = 10,
};
// Who asks: the system call, or /proc/kmsg.
#define SYSLOG_FROM_READER 0
#define SYSLOG_FROM_PROC 1

// The permission check, then the action (buffer in user space).
int syslog_action(int type, char __user *buf, int len, int source);

// Woken when records are stored.
extern struct wait_queue_head log_readers_wait;

// The file operations of /dev/kmsg (character device 1,11), which the
// memory-style device table opens.
extern const struct file_ops kmsg_fops;

// /dev/kmsg modes: rate-limited writes (the default), on, off; the lock bit
// keeps the start-up choice.
#define DEVKMSG_LOG_RATELIMIT 0
#define DEVKMSG_LOG_ON 1
#define DEVKMSG_LOG_OFF 2
#define DEVKMSG_LOG_LOCK 4
extern int devkmsg_mode;
extern int dmesg_restrict;
