// io_uring: shared submission and completion rings between a process and
// the kernel.  This header holds the user-visible records and what the rest
// of the kernel calls: the exit and exec cancellation, the task-record
// release and the recognition of ring files.
#pragma once

#include "nolvo/types.h"

struct file;
struct files_table;
struct task_struct;
struct sock;

// ---- user-visible formats (little-endian, the same for every caller) -------------------

struct ring_sq_offsets {
  u32 head, tail, ring_mask, ring_entries, flags, dropped, array, resv1;
  u64 resv2;
};
static_assert(sizeof(ring_sq_offsets) == 40);

struct ring_cq_offsets {
  u32 head, tail, ring_mask, ring_entries, overflow, cqes, flags, resv1;
  u64 resv2;
};
static_assert(sizeof(ring_cq_offsets) == 40);

// The set-up parameter record.
struct ring_params {
  u32 sq_entries;
  u32 cq_entries;
  u32 flags;
  u32 sq_thread_cpu;
  u32 sq_thread_idle;
  u32 features;
  u32 wq_fd;
  u32 resv[3];
  struct ring_sq_offsets sq_off;
  struct ring_cq_offsets cq_off;
};
static_assert(sizeof(ring_params) == 120);
static_assert(__builtin_offsetof(ring_params, features) == 20);
static_assert(__builtin_offsetof(ring_params, resv) == 28);
static_assert(__builtin_offsetof(ring_params, sq_off) == 40);
static_assert(__builtin_offsetof(ring_params, cq_off) == 80);

// One submission entry.
struct ring_sqe {
  u8 opcode;
  u8 flags;
  u16 ioprio;
  s32 fd;
  u64 off;
  u64 addr;
  u32 len;
  u32 op_flags;
  u64 user_data;
  u16 buf_index;
  u16 personality;
  s32 splice_fd_in;
  u64 pad[2];
};
static_assert(sizeof(ring_sqe) == 64);
static_assert(__builtin_offsetof(ring_sqe, off) == 8);
static_assert(__builtin_offsetof(ring_sqe, addr) == 16);
static_assert(__builtin_offsetof(ring_sqe, len) == 24);
static_assert(__builtin_offsetof(ring_sqe, op_flags) == 28);
static_assert(__builtin_offsetof(ring_sqe, user_data) == 32);
static_assert(__builtin_offsetof(ring_sqe, buf_index) == 40);
static_assert(__builtin_offsetof(ring_sqe, personality) == 42);
static_assert(__builtin_offsetof(ring_sqe, splice_fd_in) == 44);

// One completion entry.
struct ring_cqe {
  u64 user_data;
  s32 res;
  u32 flags;
};
static_assert(sizeof(ring_cqe) == 16);

// The shared ring region: the header, the completion entries, then the
// submission index array.
struct ring_region {
  u32 sq_head;
  u32 sq_tail;
  u32 cq_head;
  u32 cq_tail;
  u32 sq_ring_mask;
  u32 cq_ring_mask;
  u32 sq_ring_entries;
  u32 cq_ring_entries;
  u32 sq_dropped;
  u32 sq_flags;
  u32 cq_flags;
  u32 cq_overflow;
  struct ring_cqe cqes[];
};
static_assert(sizeof(ring_region) == 48);

// Set-up flags.
#define SETUP_IOPOLL 0x1u
#define SETUP_SQPOLL 0x2u
#define SETUP_SQ_AFFINITY 0x4u
#define SETUP_CQ_SIZE 0x8u
#define SETUP_CLAMP 0x10u
#define SETUP_ATTACH_POOL 0x20u
#define SETUP_RINGS_DISABLED 0x40u
#define SETUP_FLAGS_ALL 0x7fu

// Feature bits, all reported.
#define FEAT_SINGLE_MMAP 0x1u
#define FEAT_NODROP 0x2u
#define FEAT_SUBMIT_STABLE 0x4u
#define FEAT_RW_CUR_POS 0x8u
#define FEAT_CUR_PERSONALITY 0x10u
#define FEAT_FAST_POLL 0x20u
#define FEAT_POLL_32BITS 0x40u
#define RING_FEATURES 0x7fu

// Ring flags in the shared region.
#define SQ_NEED_WAKEUP 0x1u
#define SQ_CQ_OVERFLOW 0x2u
#define CQ_EVENTFD_DISABLED 0x1u

// Mapping offsets.
#define RING_OFF_SQ_RING 0x0ul
#define RING_OFF_CQ_RING 0x8000000ul
#define RING_OFF_SQES 0x10000000ul

#define RING_MAX_ENTRIES 32768u
#define RING_MAX_CQ_ENTRIES 65536u

// Submission-entry flags.
#define SQE_FIXED_FILE 0x1u
#define SQE_IO_DRAIN 0x2u
#define SQE_IO_LINK 0x4u
#define SQE_IO_HARDLINK 0x8u
#define SQE_ASYNC 0x10u
#define SQE_BUFFER_SELECT 0x20u
#define SQE_FLAGS_ALL 0x3fu

// Enter-call flags.
#define ENTER_GETEVENTS 0x1u
#define ENTER_SQ_WAKEUP 0x2u
#define ENTER_SQ_WAIT 0x4u

// Opcodes.
enum ring_op : u8 {
  OP_NOP = 0,
  OP_READV = 1,
  OP_WRITEV = 2,
  OP_FSYNC = 3,
  OP_READ_FIXED = 4,
  OP_WRITE_FIXED = 5,
  OP_POLL_ADD = 6,
  OP_POLL_REMOVE = 7,
  OP_SYNC_FILE_RANGE = 8,
  OP_SENDMSG = 9,
  OP_RECVMSG = 10,
  OP_TIMEOUT = 11,
  OP_TIMEOUT_REMOVE = 12,
  OP_ACCEPT = 13,
  OP_ASYNC_CANCEL = 14,
  OP_LINK_TIMEOUT = 15,
  OP_CONNECT = 16,
  OP_FALLOCATE = 17,
  OP_OPENAT = 18,
  OP_CLOSE = 19,
  OP_FILES_UPDATE = 20,
  OP_STATX = 21,
  OP_READ = 22,
  OP_WRITE = 23,
  OP_FADVISE = 24,
  OP_MADVISE = 25,
  OP_SEND = 26,
  OP_RECV = 27,
  OP_OPENAT2 = 28,
  OP_EPOLL_CTL = 29,
  OP_SPLICE = 30,
  OP_PROVIDE_BUFFERS = 31,
  OP_REMOVE_BUFFERS = 32,
  OP_TEE = 33,
  OP_LAST = 34,
};

#define TIMEOUT_ABS 0x1u

// ---- what other subsystems call ---------------------------------------------------------

// Cancels the exiting task's requests that use its descriptor table (or,
// with a null table, all of them) before the table is released.
void io_uring_cancel_for_exit(struct files_table *files);
// Cancels every request of the current task (a committed exec).
void io_uring_task_cancel(void);
// Frees the task's io_uring context when the task record is freed.
void io_uring_task_context_free(struct task_struct *task);
// The ring's internal socket when the file is a ring file, else null.
struct sock *io_uring_get_socket(struct file *file);
// Whether the file is a ring file.
bool io_is_ring_file(const struct file *file);

// Scheduler hooks of the worker pool: a worker blocks / runs again.
void io_worker_sleeping(struct task_struct *task);
void io_worker_running(struct task_struct *task);
