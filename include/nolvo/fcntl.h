// File control: the fcntl commands, a file's signal owner, and the
// asynchronous-notification lists that devices and pipes keep so that the
// owners of their files get SIGIO (or the signal they chose) when I/O
// becomes possible.
#pragma once

#include "nolvo/rcupdate.h"
#include "nolvo/types.h"

struct file;
struct fown_record;
struct pid;

// Commands of the fcntl calls.
#define F_DUPFD 0
#define F_GETFD 1
#define F_SETFD 2
#define F_GETFL 3
#define F_SETFL 4
#define F_GETLK 5
#define F_SETLK 6
#define F_SETLKW 7
#define F_SETOWN 8
#define F_GETOWN 9
#define F_SETSIG 10
#define F_GETSIG 11
#define F_GETLK64 12
#define F_SETLK64 13
#define F_SETLKW64 14
#define F_SETOWN_EX 15
#define F_GETOWN_EX 16
#define F_OFD_GETLK 36
#define F_OFD_SETLK 37
#define F_OFD_SETLKW 38
#define F_SETLEASE 1024
#define F_GETLEASE 1025
#define F_NOTIFY 1026
#define F_CANCELLK 1029  // passed only to a filesystem's lock slot
#define F_DUPFD_CLOEXEC 1030
#define F_SETPIPE_SZ 1031
#define F_GETPIPE_SZ 1032
#define F_ADD_SEALS 1033
#define F_GET_SEALS 1034
#define F_GET_RW_HINT 1035
#define F_SET_RW_HINT 1036
#define F_GET_FILE_RW_HINT 1037
#define F_SET_FILE_RW_HINT 1038
#define FD_CLOEXEC 1

// The valid write-life hints: 0 (not set) to this.
#define WRITE_LIFE_MAX 5

// Owner types of the extended owner commands.
#define F_OWNER_TID 0
#define F_OWNER_PID 1
#define F_OWNER_PGRP 2
struct f_owner_ex {
  s32 type;
  s32 pid;
};
static_assert(sizeof(f_owner_ex) == 8);

// The reasons of I/O signals (their si_code), each with its poll band.
#define POLL_IN 1
#define POLL_OUT 2
#define POLL_MSG 3
#define POLL_ERR 4
#define POLL_PRI 5
#define POLL_HUP 6

// One (descriptor, file) entry of an asynchronous-notification list
// ("fasync_cache").  A list is a pointer to its first entry, published
// under RCU; a removed entry keeps a null fa_file until it is freed.
#define FASYNC_MAGIC 0x4601
struct fasync_entry {
  int magic;
  int fa_fd;
  struct fasync_entry *fa_next;
  struct file *fa_file;
  struct rcu_entry fa_rcu;
};

// Adds (on) or removes the file's entry: 1 when one was added or removed,
// 0 when an existing one was updated or none existed, -ENOMEM.
int fasync_helper(int fd, struct file *file, int on, struct fasync_entry **list);
// The parts of fasync_helper for callers that prepare an entry before
// taking a lock of their own: the existing entry (updated) or null (the
// new one pushed).
struct fasync_entry *fasync_entry_alloc(void);
void fasync_entry_free(struct fasync_entry *entry);
struct fasync_entry *fasync_entry_insert(int fd, struct file *file, struct fasync_entry **list,
                                         struct fasync_entry *entry);
// Signals the owner of every file on the list (any context).
void kill_fasync(struct fasync_entry **list, int sig, int reason);
// Signals the owner of one file for descriptor fd.
void send_sigio(struct fown_record *owner, int fd, int reason);
// SIGURG to the owner: 1 if an owner is set, else 0.
int send_sigurg(struct fown_record *owner);

// The owner of a file: pid type 0 thread, 1 thread group, 2 process group.
void __f_setown(struct file *file, struct pid *pid, int type, int force);
// From an fcntl id (positive a process, negative a process group, 0 none):
// 0, -EINVAL or -ESRCH.
int f_setown(struct file *file, long id, int force);
void f_delown(struct file *file);
// The owner's id as the caller sees it, negative for a process group.
long f_getown(struct file *file);

// The fcntl call's command table on a file (the descriptor fd).
long fcntl_dispatch(unsigned int fd, unsigned int cmd, unsigned long arg, struct file *file);

// The commands other file kinds answer: pipe sizes and memory-file seals.
long pipe_fcntl(struct file *file, unsigned int cmd, unsigned long arg);
long memfd_fcntl(struct file *file, unsigned int cmd, unsigned long arg);

// The "fasync_cache" (start-up, device level).
void fasync_cache_setup(void);
