// epoll: instances that watch many files and report the ready ones.
#pragma once

#include "nolvo/types.h"

struct file;

#define EPOLL_CTL_ADD 1
#define EPOLL_CTL_DEL 2
#define EPOLL_CTL_MOD 3

#define EPOLLEXCLUSIVE 0x10000000u
#define EPOLLONESHOT 0x40000000u
#define EPOLLET 0x80000000u

// The user record: 12 bytes, packed, so an array has a stride of 12.
struct epoll_event {
  u32 events;
  u64 data;
} __attribute__((packed));
static_assert(sizeof(struct epoll_event) == 12);
static_assert(__builtin_offsetof(struct epoll_event, data) == 4);

// The per-user limit on registered items (fs.epoll.max_user_watches).
extern unsigned long max_user_watches;

// Drops the epoll watches on a file at its final release.
void epoll_forget_file(struct file *file);
// The control operation on an instance; with nonblock every mutex is only
// tried and a busy one gives -EAGAIN.  The record is in kernel memory.
int epoll_control(int epfd, int op, int fd, struct epoll_event *event, bool nonblock);
// The target file of the index-th item registered under descriptor tfd:
// -EINVAL for a file that is not an instance, -ENOENT.
struct file *epoll_target_lookup(struct file *file, int tfd, unsigned long index);
