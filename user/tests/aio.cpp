// Native asynchronous I/O from user space: context creation and its
// limits, the ring header, destruction, collection bounds and timeouts,
// moving the ring with mremap, slot accounting with a full ring, reads,
// writes, syncs and their refusals, pipe polls with cancellation, and the
// eventfd raised per completion.
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

typedef unsigned int u32;
typedef unsigned long long u64;

enum : long {
  NR_PIPE = 42, NR_MMAP2 = 192, NR_MUNMAP = 91, NR_MREMAP = 163, NR_EVENTFD2 = 328, NR_IO_SETUP = 245,
  NR_IO_DESTROY = 246, NR_IO_GETEVENTS = 247, NR_IO_SUBMIT = 248, NR_IO_CANCEL = 249, NR_IO_PGETEVENTS = 416,
  NR_TIMERFD_CREATE = 322, NR_TIMERFD_SETTIME64 = 411,
};

struct ring_header {
  u32 id, nr, head, tail, magic, compat, incompat, header_length;
};
struct event {
  u64 data, obj;
  long long res, res2;
};
struct iocb {
  u64 data;
  u32 key, rw_flags;
  unsigned short opcode;
  short prio;
  u32 fd;
  u64 buf, nbytes;
  long long offset;
  u64 reserved2;
  u32 flags, resfd;
};
static_assert(sizeof(iocb) == 64);

enum : unsigned short { PREAD = 0, PWRITE = 1, FSYNC = 2, FDSYNC = 3, POLL = 5, PREADV = 7, PWRITEV = 8 };
constexpr u32 FLAG_RESFD = 1;

struct ts32 {
  long sec, nsec;
};
struct ts64 {
  long long sec, nsec;
};

long setup(u32 n, u32 *id) { return sys::call(NR_IO_SETUP, n, (long)id); }
long destroy(u32 id) { return sys::call(NR_IO_DESTROY, id); }
long submit(u32 id, long nr, iocb **cbs) { return sys::call(NR_IO_SUBMIT, id, nr, (long)cbs); }
long submit1(u32 id, iocb *cb) { return submit(id, 1, &cb); }
long getevents(u32 id, long min, long max, event *ev, const ts32 *t) {
  return sys::call(NR_IO_GETEVENTS, id, min, max, (long)ev, (long)t);
}
const ts32 zero_wait = {0, 0};

iocb make(unsigned short op, int fd, void *buf, u64 len, long long off, u64 data) {
  iocb cb = {};
  cb.opcode = op;
  cb.fd = (u32)fd;
  cb.buf = (u64)(unsigned long)buf;
  cb.nbytes = len;
  cb.offset = off;
  cb.data = data;
  return cb;
}

long read_sysctl(const char *path) {
  char buf[32] = {};
  long f = sys::open(path, 0);
  if (f < 0) return f;
  sys::read((int)f, buf, sizeof(buf) - 1);
  sys::close((int)f);
  long v = 0;
  for (char *p = buf; *p >= '0' && *p <= '9'; p++) v = v * 10 + (*p - '0');
  return v;
}

void write_sysctl(const char *path, const char *value) {
  long f = sys::open(path, 1);
  if (f < 0) return;
  sys::write((int)f, value, sys::strlen(value));
  sys::close((int)f);
}

void contexts_and_limits() {
  u32 id = 0;
  long before = read_sysctl("/proc/sys/fs/aio-nr");
  if (!TAP_EXPECT_EQ(setup(1, &id), 0)) return;
  const ring_header *h = (const ring_header *)(unsigned long)id;
  TAP_EXPECT_EQ(h->nr, 127u);  // max(1, 4) x 2 slots fill one page
  TAP_EXPECT_EQ(h->magic, 0xa10a10a1u);
  TAP_EXPECT_EQ(h->header_length, 32u);
  TAP_EXPECT_EQ(h->compat, 1u);
  TAP_EXPECT_EQ(h->id, 0u);
  TAP_EXPECT_EQ(read_sysctl("/proc/sys/fs/aio-nr"), before + 1);
  u32 other = 5;
  TAP_EXPECT_EQ(setup(1, &other), -22);  // an id already stored
  other = 0;
  TAP_EXPECT_EQ(setup(0, &other), -22);
  TAP_EXPECT_EQ(setup(1, (u32 *)0xc0000000ul), -14);
  TAP_EXPECT_EQ(setup(0x400001, &other), -22);  // more than 0x800000 slots
  TAP_EXPECT_EQ(read_sysctl("/proc/sys/fs/aio-max-nr"), 65536);
  write_sysctl("/proc/sys/fs/aio-max-nr", "100");
  TAP_EXPECT_EQ(setup(101, &other), -11);
  TAP_EXPECT_EQ(setup(100, &other), -11);  // 1 is taken already
  TAP_EXPECT_EQ(setup(99, &other), 0);
  write_sysctl("/proc/sys/fs/aio-max-nr", "65536");
  TAP_EXPECT_EQ(destroy(other), 0);
  event ev[2];
  TAP_EXPECT_EQ(getevents(id, 2, 1, ev, &zero_wait), -22);  // minimum above the maximum
  TAP_EXPECT_EQ(getevents(id, -1, 1, ev, &zero_wait), -22);
  TAP_EXPECT_EQ(getevents(id, 0, 1, ev, &zero_wait), 0);
  TAP_EXPECT_EQ(getevents(id + 4096, 0, 1, ev, &zero_wait), -22);
  TAP_EXPECT_EQ(destroy(id), 0);
  TAP_EXPECT_EQ(destroy(id), -22);
  TAP_EXPECT_EQ(read_sysctl("/proc/sys/fs/aio-nr"), before);
}

void ring_moved_by_mremap() {
  u32 id = 0;
  if (!TAP_EXPECT_EQ(setup(1, &id), 0)) return;
  long spot = sys::call6(NR_MMAP2, 0, 4096, 3, 0x22, -1, 0);  // a free page to move to
  long moved = sys::call(NR_MREMAP, id, 4096, 4096, 3, spot);  // MAYMOVE | FIXED
  TAP_EXPECT_EQ(moved, spot);
  event ev[1];
  TAP_EXPECT_EQ(getevents(id, 0, 1, ev, &zero_wait), -22);
  TAP_EXPECT_EQ(getevents((u32)moved, 0, 1, ev, &zero_wait), 0);
  int fds[2];
  sys::call(NR_PIPE, (long)fds);
  char b = 'x';
  sys::write(fds[1], &b, 1);
  iocb cb = make(PREAD, fds[0], &b, 1, 0, 9);
  TAP_EXPECT_EQ(submit1((u32)moved, &cb), 1);
  TAP_EXPECT_EQ(submit1(id, &cb), -22);
  TAP_EXPECT_EQ(getevents((u32)moved, 1, 1, ev, nullptr), 1);
  TAP_EXPECT_EQ(ev[0].res, 1);
  TAP_EXPECT_EQ(destroy(id), -22);
  TAP_EXPECT_EQ(destroy((u32)moved), 0);
  sys::close(fds[0]);
  sys::close(fds[1]);
}

void full_ring_and_refused_opcodes() {
  u32 id = 0;
  if (!TAP_EXPECT_EQ(setup(1, &id), 0)) return;
  int fds[2];
  sys::call(NR_PIPE, (long)fds);
  // Refused operations never take a slot.
  const unsigned short refused[] = {4, 6, 9, 0xffff};
  static iocb bad[200];
  for (int i = 0; i < 200; i++) {
    bad[i] = make(refused[i % 4], fds[0], nullptr, 0, 0, 0);
    TAP_EXPECT_EQ(submit1(id, &bad[i]), -22);
  }
  iocb badfd = make(4, 999, nullptr, 0, 0, 0);
  TAP_EXPECT_EQ(submit1(id, &badfd), -9);  // the descriptor is looked up first
  static iocb cbs[130];
  static iocb *cbp[130];
  for (int i = 0; i < 130; i++) {
    cbs[i] = make(POLL, fds[0], (void *)1, 0, 0, (u64)i);
    cbp[i] = &cbs[i];
  }
  long accepted = submit(id, 130, cbp);
  TAP_EXPECT_GT(accepted, 100);
  TAP_EXPECT_TRUE(accepted <= 126);
  TAP_EXPECT_EQ(submit(id, 1, cbp + accepted), -11);
  iocb *bad0 = &bad[0];
  TAP_EXPECT_EQ(submit(id, 1, &bad0), -11);  // a full ring refuses before the operation is looked at
  TAP_EXPECT_EQ(submit(id, 0, cbp), 0);
  TAP_EXPECT_EQ(submit(id, -1, cbp), -22);
  char b = 'y';
  sys::write(fds[1], &b, 1);
  static event ev[130];
  long got = 0;
  while (got < accepted) {
    long n = getevents(id, 1, 130 - got, ev + got, nullptr);
    if (!TAP_EXPECT_GT(n, 0)) break;
    got += n;
  }
  TAP_EXPECT_EQ(got, accepted);
  bool all = true;
  for (long i = 0; i < got; i++) all = all && ev[i].res == 0x41;
  TAP_EXPECT_TRUE(all);
  // Consumed completions give their slots back.
  TAP_EXPECT_EQ(submit(id, 1, cbp + accepted), 1);
  TAP_EXPECT_EQ(getevents(id, 1, 1, ev, nullptr), 1);
  TAP_EXPECT_EQ(destroy(id), 0);
  sys::close(fds[0]);
  sys::close(fds[1]);
}

void reads_writes_syncs() {
  u32 id = 0;
  if (!TAP_EXPECT_EQ(setup(8, &id), 0)) return;
  long f = sys::open("/u/aio-data", 0x42 | 0x200, 0644);  // O_RDWR | O_CREAT | O_TRUNC
  if (!TAP_EXPECT_GE(f, 0)) return;
  static char block[4096], back[4096], two[2][100];
  for (int i = 0; i < 4096; i++) block[i] = (char)(i * 7);
  iocb w = make(PWRITE, (int)f, block, 4096, 0, 0x1111);
  TAP_EXPECT_EQ(submit1(id, &w), 1);
  event ev[4];
  TAP_EXPECT_EQ(getevents(id, 1, 4, ev, nullptr), 1);
  TAP_EXPECT_EQ(ev[0].res, 4096);
  TAP_EXPECT_EQ(ev[0].data, 0x1111ull);
  TAP_EXPECT_EQ(ev[0].obj, (u64)(unsigned long)&w);
  iocb r = make(PREAD, (int)f, back, 4096, 0, 0x2222);
  r.key = 77;  // cleared at submission
  TAP_EXPECT_EQ(submit1(id, &r), 1);
  TAP_EXPECT_EQ(r.key, 0u);
  TAP_EXPECT_EQ(getevents(id, 1, 4, ev, nullptr), 1);
  TAP_EXPECT_EQ(ev[0].res, 4096);
  bool same = true;
  for (int i = 0; i < 4096; i++) same = same && block[i] == back[i];
  TAP_EXPECT_TRUE(same);
  struct {
    void *base;
    unsigned long len;
  } iov[2] = {{two[0], 100}, {two[1], 100}};
  iocb rv = make(PREADV, (int)f, iov, 2, 1000, 3);
  iocb wv = make(PWRITEV, (int)f, iov, 2, 4096, 4);
  iocb fs = make(FSYNC, (int)f, nullptr, 0, 0, 5);
  iocb fd = make(FDSYNC, (int)f, nullptr, 0, 0, 6);
  iocb *batch[] = {&rv, &wv, &fs, &fd};
  TAP_EXPECT_EQ(submit(id, 4, batch), 4);
  long results[7] = {};
  for (int got = 0; got < 4;) {
    long n = getevents(id, 1, 4, ev, nullptr);
    if (!TAP_EXPECT_GT(n, 0)) break;
    for (long i = 0; i < n; i++) results[ev[i].data] = ev[i].res;
    got += (int)n;
  }
  TAP_EXPECT_EQ(results[3], 200);
  TAP_EXPECT_EQ(results[4], 200);
  TAP_EXPECT_EQ(results[5], 0);
  TAP_EXPECT_EQ(results[6], 0);
  TAP_EXPECT_EQ(two[0][0], block[1000]);
  TAP_EXPECT_EQ(two[1][99], block[1199]);
  // Refusals at submission: nothing is posted for them.
  struct row {
    iocb cb;
    long ret;
  };
  row rows[] = {
      {make(FSYNC, (int)f, block, 0, 0, 0), -22},        // a sync with a buffer
      {make(PREAD, 999, back, 1, 0, 0), -9},             // no such descriptor
      {make(PREAD, (int)f, back, 1ull << 32, 0, 0), -22},  // a length above 32 bits
      {make(PREAD, (int)f, back, 0x80000000ull, 1 << 20, 0), -22},  // a length with its sign bit set
      {make(PREAD, (int)f, back, 1, -1, 0), -22},        // a negative position
      {make(POLL, (int)f, (void *)0x10000, 0, 0, 0), -22},  // a mask above 16 bits
  };
  rows[0].cb.buf = 0;
  rows[0].cb.offset = 8;
  for (row &w2 : rows) TAP_EXPECT_EQ(submit1(id, &w2.cb), w2.ret);
  iocb res = make(PREAD, (int)f, back, 1, 0, 0);
  res.reserved2 = 1;
  TAP_EXPECT_EQ(submit1(id, &res), -22);
  iocb flagged = make(PREAD, (int)f, back, 1, 0, 0);
  flagged.rw_flags = 0x20;
  TAP_EXPECT_EQ(submit1(id, &flagged), -95);  // an unknown per-request flag
  TAP_EXPECT_EQ(getevents(id, 0, 4, ev, &zero_wait), 0);
  sys::close((int)f);
  TAP_EXPECT_EQ(destroy(id), 0);
}

void polls_and_cancel() {
  u32 id = 0;
  if (!TAP_EXPECT_EQ(setup(4, &id), 0)) return;
  int fds[2];
  sys::call(NR_PIPE, (long)fds);
  iocb p1 = make(POLL, fds[0], (void *)1, 0, 0, 1);
  iocb p2 = make(POLL, fds[0], (void *)1, 0, 0, 2);
  TAP_EXPECT_EQ(submit1(id, &p1), 1);
  TAP_EXPECT_EQ(submit1(id, &p2), 1);
  event ev[2];
  // Minimum 2 with one completion pending: the timeout returns what there is.
  TAP_EXPECT_EQ(sys::call(NR_IO_CANCEL, id, (long)&p2, (long)ev), -115);
  const ts32 ten_ms = {0, 10000000};
  TAP_EXPECT_EQ(getevents(id, 2, 2, ev, &ten_ms), 1);
  TAP_EXPECT_EQ(ev[0].data, 2ull);
  TAP_EXPECT_EQ(ev[0].res, 0);  // cancelled
  TAP_EXPECT_EQ(sys::call(NR_IO_CANCEL, id, (long)&p2, (long)ev), -22);  // no longer pending
  p2.key = 1;
  TAP_EXPECT_EQ(sys::call(NR_IO_CANCEL, id, (long)&p2, (long)ev), -22);
  char b = 'z';
  sys::write(fds[1], &b, 1);
  TAP_EXPECT_EQ(getevents(id, 1, 2, ev, nullptr), 1);
  TAP_EXPECT_EQ(ev[0].data, 1ull);
  TAP_EXPECT_EQ(ev[0].res, 0x41);
  // Readiness at submission completes at once; POLLOUT on the write end.
  iocb p3 = make(POLL, fds[1], (void *)4, 0, 0, 3);
  TAP_EXPECT_EQ(submit1(id, &p3), 1);
  const ts64 none = {0, 0};
  long sig[2] = {0, 8};
  TAP_EXPECT_EQ(sys::call6(NR_IO_PGETEVENTS, id, 1, 2, (long)ev, (long)&none, (long)sig), 1);
  TAP_EXPECT_EQ(ev[0].res & 4, 4);
  // A pending poll is cancelled by the destruction.
  iocb p4 = make(POLL, fds[0], (void *)2, 0, 0, 4);
  TAP_EXPECT_EQ(submit1(id, &p4), 1);
  TAP_EXPECT_EQ(destroy(id), 0);
  sys::close(fds[0]);
  sys::close(fds[1]);
}

void eventfd_per_completion() {
  u32 id = 0;
  if (!TAP_EXPECT_EQ(setup(8, &id), 0)) return;
  int efd = (int)sys::call(NR_EVENTFD2, 0, 0);
  int fds[2];
  sys::call(NR_PIPE, (long)fds);
  sys::write(fds[1], "abc", 3);
  static char bytes[3];
  iocb cbs[4];
  iocb *cbp[4];
  for (int i = 0; i < 3; i++) {
    cbs[i] = make(PREAD, fds[0], &bytes[i], 1, 0, (u64)i);
    cbs[i].flags = FLAG_RESFD;
    cbs[i].resfd = (u32)efd;
    cbp[i] = &cbs[i];
  }
  // A poll completed by a later write raises it too.
  cbs[3] = make(POLL, fds[0], (void *)1, 0, 0, 3);
  cbs[3].flags = FLAG_RESFD;
  cbs[3].resfd = (u32)efd;
  cbp[3] = &cbs[3];
  TAP_EXPECT_EQ(submit(id, 4, cbp), 4);
  sys::write(fds[1], "d", 1);
  event ev[4];
  long got = 0;
  while (got < 4) {
    long n = getevents(id, 1, 4, ev, nullptr);
    if (!TAP_EXPECT_GT(n, 0)) break;
    got += n;
  }
  u64 count = 0;
  TAP_EXPECT_EQ(sys::read(efd, &count, 8), 8);
  TAP_EXPECT_EQ(count, 4ull);
  // A poll on one eventfd completed from inside another's signal (a
  // completion raising it) still raises its own.
  int efd_b = (int)sys::call(NR_EVENTFD2, 0, 0);
  iocb pe = make(POLL, efd, (void *)1, 0, 0, 5);
  pe.flags = FLAG_RESFD;
  pe.resfd = (u32)efd_b;
  sys::write(fds[1], "e", 1);
  iocb rd = make(PREAD, fds[0], &bytes[0], 1, 0, 6);
  rd.flags = FLAG_RESFD;
  rd.resfd = (u32)efd;
  iocb *pair[] = {&pe, &rd};
  TAP_EXPECT_EQ(submit(id, 2, pair), 2);
  got = 0;
  while (got < 2) {
    long n = getevents(id, 1, 2, ev, nullptr);
    if (!TAP_EXPECT_GT(n, 0)) break;
    got += n;
  }
  TAP_EXPECT_EQ(sys::read(efd_b, &count, 8), 8);
  TAP_EXPECT_EQ(count, 1ull);
  sys::close(efd_b);
  iocb badfd = make(PREAD, fds[0], bytes, 1, 0, 9);
  badfd.flags = FLAG_RESFD;
  badfd.resfd = (u32)fds[0];  // not an eventfd
  TAP_EXPECT_EQ(submit1(id, &badfd), -22);
  TAP_EXPECT_EQ(destroy(id), 0);
  sys::close(efd);
  sys::close(fds[0]);
  sys::close(fds[1]);
}

// A negative timeout has run out already; one too large for the clock
// waits like none at all.
void timeouts_out_of_range() {
  u32 id = 0;
  if (!TAP_EXPECT_EQ(setup(4, &id), 0)) return;
  event ev[2];
  const ts32 minus_one_ns = {0, -1}, minus_one_s = {-1, 0};
  TAP_EXPECT_EQ(getevents(id, 1, 1, ev, &minus_one_ns), 0);
  TAP_EXPECT_EQ(getevents(id, 1, 1, ev, &minus_one_s), 0);
  const ts64 minus64 = {0, -1};
  long sig[2] = {0, 8};
  TAP_EXPECT_EQ(sys::call6(NR_IO_PGETEVENTS, id, 1, 1, (long)ev, (long)&minus64, (long)sig), 0);
  // A poll on a timer that fires in 20 ms: the huge timeout waits for it.
  int tfd = (int)sys::call(NR_TIMERFD_CREATE, 1, 0);
  if (!TAP_EXPECT_GE(tfd, 0)) return;
  const ts64 arm[2] = {{0, 0}, {0, 20000000}};
  TAP_EXPECT_EQ(sys::call(NR_TIMERFD_SETTIME64, tfd, 0, (long)arm, 0), 0);
  iocb p = make(POLL, tfd, (void *)1, 0, 0, 7);
  TAP_EXPECT_EQ(submit1(id, &p), 1);
  const ts64 huge = {1ll << 62, 0};
  TAP_EXPECT_EQ(sys::call6(NR_IO_PGETEVENTS, id, 1, 1, (long)ev, (long)&huge, (long)sig), 1);
  TAP_EXPECT_EQ(ev[0].data, 7ull);
  TAP_EXPECT_EQ(ev[0].res, 1);
  sys::close(tfd);
  TAP_EXPECT_EQ(destroy(id), 0);
}

void exit_with_contexts() {
  // A child leaves with a pending request: its address space ends the context.
  long pid = sys::fork();
  if (pid == 0) {
    u32 id = 0;
    int fds[2];
    sys::call(NR_PIPE, (long)fds);
    if (setup(4, &id)) sys::exit(1);
    iocb p = make(POLL, fds[0], (void *)1, 0, 0, 1);
    if (submit1(id, &p) != 1) sys::exit(2);
    sys::exit(0);
  }
  int status = -1;
  TAP_EXPECT_EQ(sys::wait4(pid, &status, 0), pid);
  TAP_EXPECT_EQ(status, 0);
}

const tap::test_case cases[] = {
    {"contexts_and_limits", contexts_and_limits},
    {"ring_moved_by_mremap", ring_moved_by_mremap},
    {"full_ring_and_refused_opcodes", full_ring_and_refused_opcodes},
    {"reads_writes_syncs", reads_writes_syncs},
    {"polls_and_cancel", polls_and_cancel},
    {"eventfd_per_completion", eventfd_per_completion},
    {"exit_with_contexts", exit_with_contexts},
    {"timeouts_out_of_range", timeouts_out_of_range},
};

}  // namespace

// `aio file PATH`: one direct write of a page at offset 0 of an existing
// file, then one direct read of it, each submitted and collected; prints
// the two results and whether the data came back.
int file_round_trip(const char *path) {
  long fd = sys::open(path, 2 | 0x4000);  // O_RDWR | O_DIRECT
  long page = sys::call6(NR_MMAP2, 0, 8192, 3, 0x22, -1, 0);
  u32 id = 0;
  long wr = fd < 0 ? fd : setup(4, &id), rd = wr;
  unsigned char *out = (unsigned char *)page, *in = out + 4096;
  for (int i = 0; i < 4096; i++) out[i] = (unsigned char)(i * 7 + 1);
  event ev = {};
  if (!wr) {
    iocb cb = make(PWRITE, (int)fd, out, 4096, 0, 1);
    wr = submit1(id, &cb);
    if (wr == 1) wr = getevents(id, 1, 1, &ev, nullptr) == 1 ? (long)ev.res : -1;
    iocb rcb = make(PREAD, (int)fd, in, 4096, 0, 2);
    rd = submit1(id, &rcb);
    if (rd == 1) rd = getevents(id, 1, 1, &ev, nullptr) == 1 ? (long)ev.res : -1;
    destroy(id);
  }
  bool same = rd == 4096;
  for (int i = 0; same && i < 4096; i++) same = in[i] == out[i];
  char line[96];
  tap::format(line, sizeof(line), "aio-file: write=%ld read=%ld same=%s\n", wr, rd, same ? "yes" : "no");
  sys::write(1, line, sys::strlen(line));
  return same ? 0 : 1;
}

extern "C" int main(int argc, char **argv) {
  if (argc == 3 && !sys::strcmp(argv[1], "file")) return file_round_trip(argv[2]);
  sys::mount_fresh("proc", "/proc", 0555);
  sys::mount_fresh("tmpfs", "/u", 0755);
  tap::run("aio", cases, sizeof(cases) / sizeof(cases[0]));
}
