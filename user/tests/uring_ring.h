// Ring wrappers for the io_uring programs: the parameter record, entries
// and mappings, set-up and mapping, taking a submission slot, entering and
// reaping completions.
#pragma once

#include "../lib/sys.h"
#include "../lib/tap.h"

namespace uring {

typedef unsigned char u8;
typedef unsigned short u16;
typedef unsigned int u32;
typedef unsigned long long u64;

// System call numbers of 32-bit x86.
enum : long {
  NR_PIPE = 42, NR_DUP = 41, NR_MMAP2 = 192, NR_MUNMAP = 91, NR_EVENTFD2 = 328, NR_FCNTL = 55, NR_KILL = 37,
  NR_SETUP = 425, NR_ENTER = 426, NR_REGISTER = 427, NR_LSEEK = 19, NR_SIGACTION = 174, NR_FTRUNCATE = 93,
};

// Byte offsets into the ring mapping, filled in by the kernel at set-up; ring_init_params turns
// them into pointers.
struct sq_off_t {
  u32 head, tail, ring_mask, ring_entries, flags, dropped, array, resv1;
  u64 resv2;
};
struct cq_off_t {
  u32 head, tail, ring_mask, ring_entries, overflow, cqes, flags, resv1;
  u64 resv2;
};
struct params_t {
  u32 sq_entries, cq_entries, flags, sq_thread_cpu, sq_thread_idle, features, wq_fd, resv[3];
  sq_off_t sq_off;
  cq_off_t cq_off;
};
// The kernel reads and writes these records directly, so a changed size here would shift fields
// without any other compile error.
static_assert(sizeof(params_t) == 120);
// One 64-byte submission entry. Field meaning depends on the opcode: off can be a file offset, a
// completion count, a first slot or a first buffer id.
struct sqe_t {
  u8 opcode, flags;
  u16 ioprio;
  int fd;
  u64 off, addr;
  u32 len, op_flags;
  u64 user_data;
  u16 buf_index, personality;
  int splice_fd_in;
  u64 pad[2];
};
static_assert(sizeof(sqe_t) == 64);
struct cqe_t {
  u64 user_data;
  int res;
  u32 flags;
};
static_assert(sizeof(cqe_t) == 16);

enum : u8 {
  OP_NOP = 0, OP_READV = 1, OP_WRITEV = 2, OP_READ_FIXED = 4, OP_POLL_ADD = 6, OP_POLL_REMOVE = 7, OP_TIMEOUT = 11,
  OP_TIMEOUT_REMOVE = 12, OP_ASYNC_CANCEL = 14, OP_LINK_TIMEOUT = 15, OP_READ = 22, OP_WRITE = 23,
  OP_FSYNC = 3, OP_WRITE_FIXED = 5, OP_SYNC_FILE_RANGE = 8, OP_SENDMSG = 9, OP_RECVMSG = 10, OP_ACCEPT = 13,
  OP_CONNECT = 16, OP_FALLOCATE = 17, OP_OPENAT = 18, OP_CLOSE = 19, OP_FILES_UPDATE = 20, OP_STATX = 21,
  OP_FADVISE = 24, OP_MADVISE = 25, OP_SEND = 26, OP_RECV = 27, OP_OPENAT2 = 28, OP_EPOLL_CTL = 29, OP_SPLICE = 30,
  OP_PROVIDE_BUFFERS = 31, OP_REMOVE_BUFFERS = 32, OP_TEE = 33,
};
constexpr u8 F_FIXED = 1;
constexpr u8 F_DRAIN = 2, F_LINK = 4, F_HARDLINK = 8, F_ASYNC = 0x10, F_BUFSEL = 0x20;
constexpr u32 GETEVENTS = 1;
constexpr u32 SQ_WAKEUP = 2;       // enter flag: wake the ring's polling thread
constexpr u32 SQ_NEED_WAKEUP = 1;  // sq flags: the polling thread sleeps
constexpr u32 SETUP_IOPOLL = 1, SETUP_SQPOLL = 2, SETUP_SQ_AFF = 4, SETUP_CQSIZE = 8, SETUP_CLAMP = 0x10,
              SETUP_ATTACH = 0x20, SETUP_R_DISABLED = 0x40;
inline long reg(int fd, u32 op, const void *arg, u32 nr) { return sys::call(NR_REGISTER, fd, op, (long)arg, nr); }
constexpr long PROT_RW = 3, MAP_SHARED = 1, MAP_POPULATE = 0x8000;
constexpr long P = 4096;
constexpr unsigned POLLIN = 1;

// The pointers refer to memory shared with the kernel. This side advances sq_tail and cq_head, the
// kernel advances sq_head and cq_tail, and each reads the other's index to see progress. The
// structure owns the descriptor and both mappings until ring_exit.
struct ring {
  int fd;
  params_t p;
  char *map;
  long map_len;
  sqe_t *sqes;
  long sqes_len;
  volatile u32 *sq_head, *sq_tail, *sq_mask, *sq_array, *sq_flags, *sq_dropped;
  volatile u32 *cq_head, *cq_tail, *cq_mask, *cq_overflow;
  cqe_t *cqes;
};

// mmap2 takes its offset in pages, so 0x10000000 is passed as 0x10000.
inline long mmap(long len, long fd, long off) {
  return sys::call6(NR_MMAP2, 0, len, PROT_RW, MAP_SHARED | MAP_POPULATE, fd, off / P);
}

inline long setup(u32 entries, params_t *p) { return sys::call(NR_SETUP, entries, (long)p); }
inline long enter(int fd, u32 submit, u32 min, u32 flags) { return sys::call6(NR_ENTER, fd, submit, min, flags, 0, 0); }

// Sets the ring up with the given parameters and maps it: 0 or the set-up error.
inline long ring_init_params(ring *r, u32 entries, const params_t *in) {
  memset(r, 0, sizeof(*r));
  r->p = *in;
  // The kernel writes the actual sizes and offsets into the ring's own copy, leaving the caller's
  // parameters unchanged.
  long fd = setup(entries, &r->p);
  if (fd < 0) return fd;
  r->fd = (int)fd;
  // The index array is taken as the end of the region, with 4 bytes per entry. The completion ring
  // is reached through this same mapping.
  r->map_len = r->p.sq_off.array + r->p.sq_entries * 4;
  long m = mmap(r->map_len, fd, 0);
  // Only -4095 to -1 are errors. A valid address above 0x80000000 is also negative as a 32-bit
  // long, so testing for m < 0 alone would reject it.
  if (m < 0 && m > -4096) return m;
  r->map = (char *)m;
  r->sqes_len = r->p.sq_entries * sizeof(sqe_t);
  long s = mmap(r->sqes_len, fd, 0x10000000);
  if (s < 0 && s > -4096) return s;
  r->sqes = (sqe_t *)s;
  r->sq_head = (u32 *)(r->map + r->p.sq_off.head);
  r->sq_tail = (u32 *)(r->map + r->p.sq_off.tail);
  r->sq_mask = (u32 *)(r->map + r->p.sq_off.ring_mask);
  r->sq_array = (u32 *)(r->map + r->p.sq_off.array);
  r->sq_flags = (u32 *)(r->map + r->p.sq_off.flags);
  r->sq_dropped = (u32 *)(r->map + r->p.sq_off.dropped);
  r->cq_head = (u32 *)(r->map + r->p.cq_off.head);
  r->cq_tail = (u32 *)(r->map + r->p.cq_off.tail);
  r->cq_mask = (u32 *)(r->map + r->p.cq_off.ring_mask);
  r->cq_overflow = (u32 *)(r->map + r->p.cq_off.overflow);
  r->cqes = (cqe_t *)(r->map + r->p.cq_off.cqes);
  return 0;
}

// The kernel uses cq only when flags include SETUP_CQSIZE.
inline long ring_init(ring *r, u32 entries, u32 flags = 0, u32 cq = 0) {
  params_t p;
  memset(&p, 0, sizeof(p));
  p.flags = flags;
  p.cq_entries = cq;
  return ring_init_params(r, entries, &p);
}

// Needs a ring whose set-up succeeded, and must run once per ring.
inline void ring_exit(ring *r) {
  sys::call(NR_MUNMAP, (long)r->map, r->map_len);
  sys::call(NR_MUNMAP, (long)r->sqes, r->sqes_len);
  sys::close(r->fd);
}

// A zeroed entry at the tail, published in the index array (not yet in the tail).
inline sqe_t *get_sqe(ring *r, u8 op, u64 user_data, int fd = -1) {
  u32 tail = *r->sq_tail;
  // The tail counts up without being reduced; the mask picks the slot. With 4 entries, tail 5 uses
  // slot 1.
  u32 idx = tail & *r->sq_mask;
  sqe_t *s = &r->sqes[idx];
  // Slots are reused, so fields of an earlier request would otherwise leak into this one.
  memset(s, 0, sizeof(*s));
  s->opcode = op;
  s->fd = fd;
  s->user_data = user_data;
  r->sq_array[idx] = idx;
  // From here the entry counts as queued. Callers fill in the remaining fields after this returns
  // and before the enter call that submits it. There is no check for a full queue, so callers must
  // not queue more entries than the ring holds.
  __atomic_store_n(r->sq_tail, tail + 1, __ATOMIC_RELEASE);
  return s;
}

inline sqe_t *prep_rw(ring *r, u8 op, u64 ud, int fd, void *buf, u32 len, u64 off) {
  sqe_t *s = get_sqe(r, op, ud, fd);
  // Going through unsigned long zero-extends a 32-bit pointer; a direct cast to u64 could
  // sign-extend it.
  s->addr = (u64)(unsigned long)buf;
  s->len = len;
  s->off = off;
  return s;
}

struct kts {
  long long sec, nsec;
};

// len is 1 because a timeout takes exactly one time record. count is the number of completions
// that ends the wait early, with 0 meaning time alone.
inline sqe_t *prep_timeout(ring *r, u8 op, u64 ud, const kts *ts, u32 count) {
  sqe_t *s = get_sqe(r, op, ud);
  s->addr = (u64)(unsigned long)ts;
  s->len = 1;
  s->off = count;
  return s;
}

// target is the user_data of the earlier request to act on, not a pointer.
inline sqe_t *prep_target(ring *r, u8 op, u64 ud, u64 target) {
  sqe_t *s = get_sqe(r, op, ud);
  s->addr = target;
  return s;
}

// Unsigned subtraction stays right when the counters wrap: tail 1 minus head 0xffffffff is 2. The
// acquire load makes the entries visible before they are read.
inline u32 cq_ready(ring *r) { return __atomic_load_n(r->cq_tail, __ATOMIC_ACQUIRE) - *r->cq_head; }

// The next completion, waiting for it: 0, or the enter call's error.
inline long wait_cqe(ring *r, cqe_t *out) {
  *out = cqe_t{};
  while (!cq_ready(r)) {
    // A polling thread that went idle before the last entries were published
    // consumes them only once woken.
    u32 flags = GETEVENTS;
    if (*r->sq_tail != __atomic_load_n(r->sq_head, __ATOMIC_ACQUIRE) &&
        (__atomic_load_n(r->sq_flags, __ATOMIC_ACQUIRE) & SQ_NEED_WAKEUP))
      flags |= SQ_WAKEUP;
    // Submits nothing and waits for at least one completion, so entries must already have been
    // submitted, or be left to a polling thread.
    long ret = enter(r->fd, 0, 1, flags);
    if (ret < 0) return ret;
  }
  u32 head = *r->cq_head;
  *out = r->cqes[head & *r->cq_mask];
  // Moves the head only after the copy, because the kernel may reuse the slot as soon as it sees
  // the new value.
  __atomic_store_n(r->cq_head, head + 1, __ATOMIC_RELEASE);
  return 0;
}

// Waits for n completions and stores their results by user_data (1..n).
inline bool collect(ring *r, int n, int *res, u64 *order = nullptr) {
  for (int i = 0; i < n; i++) {
    cqe_t c;
    if (!TAP_EXPECT_EQ(wait_cqe(r, &c), 0)) return false;
    if (!TAP_EXPECT_TRUE(c.user_data >= 1 && c.user_data <= 16)) return false;
    res[c.user_data] = c.res;
    if (order) order[i] = c.user_data;
  }
  return true;
}

}  // namespace uring
