// io_uring's registered resources from user space: the register call's
// refusals, registered buffers (pinning, charging, fixed reads and
// writes), the probe, restrictions on rings created disabled, the
// completion eventfd, personalities, registered files with updates and a
// replaced file kept open for a request in flight, and provided buffers.
#include "../lib/sys.h"
#include "../lib/tap.h"
#include "../lib/text.h"
#include "uring_ring.h"

namespace {

using text::fdinfo;
using text::contains;

using namespace uring;

// Values for the op argument of reg(). The highest is 12, so the refusal tests use 13 as the first
// opcode out of range.
enum : u32 {
  REG_BUFFERS = 0, UNREG_BUFFERS = 1, REG_FILES = 2, UNREG_FILES = 3, REG_EVENTFD = 4, UNREG_EVENTFD = 5,
  REG_FILES_UPDATE = 6, REG_EVENTFD_ASYNC = 7, REG_PROBE = 8, REG_PERSONALITY = 9, UNREG_PERSONALITY = 10,
  REG_RESTRICTIONS = 11, REG_ENABLE = 12,
};

// Address and length as REG_BUFFERS reads them, both 32 bits wide, so pointers are narrowed to u32
// before they are stored here.
struct iov32 {
  u32 base, len;
};

// VmLck of /proc/self/status, in KiB.
long locked_kib() {
  static char buf[2048];
  long f = sys::open("/proc/self/status", 0);
  long n = sys::read((int)f, buf, sizeof(buf) - 1);
  sys::close((int)f);
  // A failed or empty read leaves an empty string, so the scan finds nothing and the function
  // returns -1.
  buf[n > 0 ? n : 0] = 0;
  for (char *p = buf; *p; p++) {
    if (p[0] == 'V' && p[1] == 'm' && p[2] == 'L' && p[3] == 'c' && p[4] == 'k') {
      // Steps over the six characters of "VmLck:"; the loop below then skips the padding before
      // the digits.
      p += 6;
      while (*p == ' ' || *p == '\t') p++;
      long v = 0;
      while (*p >= '0' && *p <= '9') v = v * 10 + (*p++ - '0');
      return v;
    }
  }
  return -1;
}

// A file of n bytes with byte i = i * 3.
int data_file(const char *path, long n) {
  // The flags are O_RDWR, O_CREAT and O_TRUNC: the file is written here, then read and sometimes
  // written through the ring. The caller owns the descriptor.
  long f = sys::open(path, 0x42 | 0x200, 0644);
  static char chunk[4096];
  for (long off = 0; off < n; off += 4096) {
    // Since 3 is odd, the byte values repeat only every 256 bytes: offset 5 holds 15, and so does
    // offset 261.
    for (int i = 0; i < 4096; i++) chunk[i] = (char)((off + i) * 3);
    sys::write((int)f, chunk, n - off < 4096 ? n - off : 4096);
  }
  return (int)f;
}

// Checks that buf holds what data_file put at file_off, so the offset must be the one the read
// asked for, not a position in the buffer.
bool pattern_at(const char *buf, long len, long file_off) {
  for (long i = 0; i < len; i++)
    if (buf[i] != (char)((file_off + i) * 3)) return false;
  return true;
}

// Submits exactly one queued entry, then takes the oldest completion. That completion belongs to
// the entry just queued only if nothing else is pending on the ring. A failed wait is not reported
// separately; the caller then sees the zeroed record from wait_cqe.
cqe_t submit_wait(ring *r) {
  cqe_t c;
  enter(r->fd, 1, 0, 0);
  wait_cqe(r, &c);
  return c;
}

// Flags 0x22 ask for private anonymous memory. The page-aligned start lets tests choose where a
// buffer crosses a page boundary by adding an offset.
char *page_aligned_area(long pages) {
  return (char *)sys::call6(NR_MMAP2, 0, pages * P, PROT_RW, 0x22, -1, 0);
}

// Covers refusals made before any resource is touched: an unknown opcode, and unregister calls
// given an argument or a count where both must be zero. A descriptor that is not open gives EBADF
// (-9), while descriptor 0, open but not a ring, gives EOPNOTSUPP (-95).
void register_call_edges() {
  ring r;
  if (!TAP_EXPECT_EQ(ring_init(&r, 4), 0)) return;
  TAP_EXPECT_EQ(reg(r.fd, 13, nullptr, 0), -22);
  TAP_EXPECT_EQ(reg(r.fd, UNREG_BUFFERS, (void *)8, 0), -22);
  TAP_EXPECT_EQ(reg(r.fd, UNREG_FILES, nullptr, 1), -22);
  TAP_EXPECT_EQ(reg(999, REG_PROBE, nullptr, 0), -9);
  TAP_EXPECT_EQ(reg(0, REG_PROBE, nullptr, 0), -95);
  ring_exit(&r);
}

void registered_buffers() {
  ring r;
  if (!TAP_EXPECT_EQ(ring_init(&r, 4), 0)) return;
  int f = data_file("/u/reg-data", 3 * 4096);
  char *area = page_aligned_area(4);
  // Later checks compare against this baseline, so locked memory charged for other reasons does
  // not affect them.
  long before = locked_kib();
  // Starting at offset 100 makes 8192 bytes touch three pages, where an aligned buffer of that
  // length would touch two. The valid range is area + 100 up to, but not including, area + 8292.
  iov32 one = {(u32)(unsigned long)(area + 100), 8192};
  TAP_EXPECT_EQ(reg(r.fd, REG_BUFFERS, &one, 1), 0);
  TAP_EXPECT_EQ(locked_kib() - before, 12);  // 100 bytes into a page: 3 pages pinned
  // A second set is refused with EBUSY while the first is registered; it must be unregistered
  // before another can replace it.
  TAP_EXPECT_EQ(reg(r.fd, REG_BUFFERS, &one, 1), -16);
  char info[512];
  fdinfo(r.fd, info, sizeof(info));
  char line[64];
  tap::format(line, sizeof(line), "UserBufs:\t1\n    0: 0x%x/8192\n", (unsigned)(unsigned long)(area + 100));
  TAP_EXPECT_TRUE(contains(info, line));
  // A fixed read across the three page pieces (3996, 4096 and 100 bytes).
  sqe_t *s = prep_rw(&r, OP_READ_FIXED, 1, f, area + 100, 8192, 0);
  s->buf_index = 0;
  cqe_t c = submit_wait(&r);
  TAP_EXPECT_EQ(c.res, 8192);
  TAP_EXPECT_TRUE(pattern_at(area + 100, 8192, 0));
  // Starting in the second piece, and a fixed write back to the file.
  prep_rw(&r, OP_READ_FIXED, 2, f, area + 5000, 3000, 4096);
  c = submit_wait(&r);
  TAP_EXPECT_EQ(c.res, 3000);
  TAP_EXPECT_TRUE(pattern_at(area + 5000, 3000, 4096));
  // Writes back ten bytes that the first read placed at area + 100. Offsets 0 and 8192 carry the
  // same pattern, so the file contents do not change.
  prep_rw(&r, OP_WRITE_FIXED, 3, f, area + 100, 10, 8192);
  TAP_EXPECT_EQ(submit_wait(&r).res, 10);
  struct row {
    long off, len, buf_index, res;
  };
  // The first row starts one byte before the buffer, the second ends at 8300, past the limit of
  // 8292, and the third names index 1 when only index 0 exists. Each gives EFAULT (-14).
  const row outside[] = {{99, 10, 0, -14}, {8200, 100, 0, -14}, {100, 10, 1, -14}};
  for (const row &w : outside) {
    sqe_t *t = prep_rw(&r, OP_READ_FIXED, 4, f, area + w.off, (u32)w.len, 0);
    t->buf_index = (u16)w.buf_index;
    TAP_EXPECT_EQ(submit_wait(&r).res, (int)w.res);
  }
  TAP_EXPECT_EQ(reg(r.fd, UNREG_BUFFERS, nullptr, 0), 0);
  // Unregistering must return the whole 12 KiB charge; the next call then finds no buffers and
  // gets ENXIO (-6).
  TAP_EXPECT_EQ(locked_kib(), before);
  TAP_EXPECT_EQ(reg(r.fd, UNREG_BUFFERS, nullptr, 0), -6);
  // Refused vectors; a failure leaves nothing registered.
  const iov32 bad[][2] = {
      {{0, 10}, {0, 0}},
      {{(u32)(unsigned long)area, 0}, {0, 0}},
      {{(u32)(unsigned long)area, 0x40000001u}, {0, 0}},
      {{(u32)(unsigned long)area, 10}, {0, 10}},
  };
  // The last row passes two vectors, a valid one followed by a null base with a nonzero length.
  // The first may already be pinned when the second fails, so the locked_kib check below also
  // covers undoing partial work.
  const u32 counts[] = {1, 1, 1, 2};
  for (int i = 0; i < 4; i++) TAP_EXPECT_EQ(reg(r.fd, REG_BUFFERS, bad[i], counts[i]), -14);
  TAP_EXPECT_EQ(locked_kib(), before);
  // Counts of 0 and 1025 are refused with EINVAL. The ENXIO from the unregister that follows shows
  // that no buffer table was left behind.
  TAP_EXPECT_EQ(reg(r.fd, REG_BUFFERS, &one, 0), -22);
  TAP_EXPECT_EQ(reg(r.fd, REG_BUFFERS, &one, 1025), -22);
  TAP_EXPECT_EQ(reg(r.fd, UNREG_BUFFERS, nullptr, 0), -6);
  // Memory behind a file cannot stay pinned.
  char *shared = (char *)sys::call6(NR_MMAP2, 0, P, PROT_RW, MAP_SHARED, f, 0);
  iov32 filed = {(u32)(unsigned long)shared, 100};
  TAP_EXPECT_EQ(reg(r.fd, REG_BUFFERS, &filed, 1), -95);
  sys::close(f);
  ring_exit(&r);
}

// A 16-byte header followed by 8-byte records, one per opcode. The kernel fills it in, but it must
// be zero on input.
struct probe_t {
  u8 last_op, ops_len;
  u16 resv;
  u32 resv2[3];
  struct {
    u8 op, resv;
    u16 flags;
    u32 resv2;
  } ops[64];
};

void probes() {
  ring r;
  if (!TAP_EXPECT_EQ(ring_init(&r, 4), 0)) return;
  static probe_t p;
  // Asking for 10 records returns 10; asking for 40 returns 34, because the last opcode is 33 and
  // numbering starts at 0.
  const u32 asks[] = {10, 40};
  const u8 lens[] = {10, 34};
  for (int k = 0; k < 2; k++) {
    memset(&p, 0, sizeof(p));
    TAP_EXPECT_EQ(reg(r.fd, REG_PROBE, &p, asks[k]), 0);
    TAP_EXPECT_EQ(p.last_op, 33);
    TAP_EXPECT_EQ(p.ops_len, lens[k]);
    bool all = true;
    for (int i = 0; i < lens[k]; i++) all = all && p.ops[i].op == i && p.ops[i].flags == 1;
    TAP_EXPECT_TRUE(all);
    // The record just past the returned ones must still hold the zero from memset.
    TAP_EXPECT_EQ(p.ops[lens[k]].flags, 0);
  }
  memset(&p, 0, sizeof(p));
  // A single nonzero word in an otherwise cleared record is enough to have the probe refused,
  // which is why the loop above clears p before every call.
  p.ops[3].resv2 = 1;
  TAP_EXPECT_EQ(reg(r.fd, REG_PROBE, &p, 10), -22);
  TAP_EXPECT_EQ(reg(r.fd, REG_PROBE, nullptr, 10), -22);
  TAP_EXPECT_EQ(reg(r.fd, REG_PROBE, &p, 257), -22);
  ring_exit(&r);
}

// A 16-byte rule. In the rows used here, opcode 0 allows the register call in value, 1 allows the
// request opcode in value, and 2 allows the entry flags in value.
struct restriction_t {
  u16 opcode;
  u8 value, resv;
  u32 resv2[3];
};

void restrictions() {
  ring r;
  if (!TAP_EXPECT_EQ(ring_init(&r, 4, SETUP_R_DISABLED), 0)) return;
  get_sqe(&r, OP_NOP, 1);
  // EBADFD (-77) comes back without consuming the entry. It stays queued through the register
  // calls below and is submitted once the ring is enabled.
  TAP_EXPECT_EQ(enter(r.fd, 1, 0, 0), -77);
  static restriction_t res[52];
  memset(res, 0, sizeof(res));
  for (int i = 0; i < 52; i++) res[i].opcode = 1;  // each allows NOP
  TAP_EXPECT_EQ(reg(r.fd, REG_RESTRICTIONS, res, 52), -22);
  res[0].opcode = 9;
  TAP_EXPECT_EQ(reg(r.fd, REG_RESTRICTIONS, res, 1), -22);  // unknown kind
  res[0] = {0, 13, 0, {}};
  TAP_EXPECT_EQ(reg(r.fd, REG_RESTRICTIONS, res, 1), -22);  // register opcode out of range
  const restriction_t allow[] = {{0, REG_PROBE, 0, {}}, {0, REG_ENABLE, 0, {}}, {1, OP_NOP, 0, {}},
                                 {2, F_LINK, 0, {}}};
  TAP_EXPECT_EQ(reg(r.fd, REG_RESTRICTIONS, allow, 4), 0);
  // Restrictions can be set only once, even while the ring is still disabled.
  TAP_EXPECT_EQ(reg(r.fd, REG_RESTRICTIONS, allow, 4), -16);
  TAP_EXPECT_EQ(reg(r.fd, REG_ENABLE, nullptr, 0), 0);
  TAP_EXPECT_EQ(reg(r.fd, REG_ENABLE, nullptr, 0), -77);
  // The same call gave EBUSY before enabling. Now the allow list is in force and is checked first,
  // so it gives EACCES (-13). REG_ENABLE is on the list, so its repeat above reaches the state
  // check and gives -77 instead.
  TAP_EXPECT_EQ(reg(r.fd, REG_RESTRICTIONS, allow, 4), -13);  // not a permitted register opcode
  TAP_EXPECT_EQ(reg(r.fd, REG_PERSONALITY, nullptr, 0), -13);
  static probe_t p;
  memset(&p, 0, sizeof(p));
  TAP_EXPECT_EQ(reg(r.fd, REG_PROBE, &p, 4), 0);
  TAP_EXPECT_EQ(enter(r.fd, 1, 0, 0), 1);  // the NOP queued while disabled
  cqe_t c;
  TAP_EXPECT_EQ(wait_cqe(&r, &c), 0);
  TAP_EXPECT_EQ(c.res, 0);
  struct row {
    u8 op, flags;
    int res;
  };
  // NOP with F_LINK matches the allowed opcode and flag. The second row uses an opcode that is not
  // listed, and the third an allowed opcode with a flag that is not. The refusals arrive as
  // completion results.
  const row rows[] = {{OP_NOP, F_LINK, 0}, {OP_TIMEOUT_REMOVE, 0, -13}, {OP_NOP, F_DRAIN, -13}};
  for (const row &w : rows) {
    get_sqe(&r, w.op, 2)->flags = w.flags;
    TAP_EXPECT_EQ(submit_wait(&r).res, w.res);
  }
  ring_exit(&r);
  if (!TAP_EXPECT_EQ(ring_init(&r, 4), 0)) return;
  TAP_EXPECT_EQ(reg(r.fd, REG_RESTRICTIONS, allow, 1), -77);  // an enabled ring
  TAP_EXPECT_EQ(reg(r.fd, REG_ENABLE, nullptr, 0), -77);
  ring_exit(&r);
}

void completion_eventfd() {
  ring r;
  if (!TAP_EXPECT_EQ(ring_init(&r, 4), 0)) return;
  // The flag 0x800 makes the eventfd nonblocking, so reading it with no signal pending returns
  // EAGAIN (-11) instead of hanging the test.
  int efd = (int)sys::call(NR_EVENTFD2, 0, 0x800);
  TAP_EXPECT_EQ(reg(r.fd, REG_EVENTFD, &efd, 2), -22);
  TAP_EXPECT_EQ(reg(r.fd, UNREG_EVENTFD, nullptr, 0), -6);
  int notfd = 0;
  // Descriptor 0 is not an eventfd, so it is refused with EINVAL; the calls before it fail on a
  // count other than 1 and on having nothing to unregister.
  TAP_EXPECT_EQ(reg(r.fd, REG_EVENTFD, &notfd, 1), -22);
  TAP_EXPECT_EQ(reg(r.fd, REG_EVENTFD, &efd, 1), 0);
  TAP_EXPECT_EQ(reg(r.fd, REG_EVENTFD, &efd, 1), -16);
  get_sqe(&r, OP_NOP, 1);
  submit_wait(&r);
  u64 v = 0;
  // Reading returns the count and resets it to zero. The quiet check below depends on that reset,
  // since a leftover count would look like a new signal.
  TAP_EXPECT_EQ(sys::read(efd, &v, 8), 8);
  TAP_EXPECT_EQ(v, 1ull);
  TAP_EXPECT_EQ(reg(r.fd, UNREG_EVENTFD, nullptr, 0), 0);
  // The asynchronous variant stays quiet for completions in the submitter.
  TAP_EXPECT_EQ(reg(r.fd, REG_EVENTFD_ASYNC, &efd, 1), 0);
  get_sqe(&r, OP_NOP, 2);
  submit_wait(&r);
  TAP_EXPECT_EQ(sys::read(efd, &v, 8), -11);
  // F_ASYNC sends the NOP to a worker, so its completion is posted outside the submitting call and
  // does signal the eventfd.
  get_sqe(&r, OP_NOP, 3)->flags = F_ASYNC;
  submit_wait(&r);
  TAP_EXPECT_EQ(sys::read(efd, &v, 8), 8);
  sys::close(efd);
  ring_exit(&r);
}

void personalities() {
  ring r;
  if (!TAP_EXPECT_EQ(ring_init(&r, 4), 0)) return;
  TAP_EXPECT_EQ(reg(r.fd, REG_PERSONALITY, nullptr, 0), 1);
  TAP_EXPECT_EQ(reg(r.fd, REG_PERSONALITY, nullptr, 0), 2);
  TAP_EXPECT_EQ(reg(r.fd, REG_PERSONALITY, &r, 0), -22);
  TAP_EXPECT_EQ(reg(r.fd, UNREG_PERSONALITY, nullptr, 1), 0);
  // Id 1 was released by the line above, so a second release finds nothing and gives EINVAL.
  // Requests naming it are refused the same way further down.
  TAP_EXPECT_EQ(reg(r.fd, UNREG_PERSONALITY, nullptr, 1), -22);
  TAP_EXPECT_EQ(reg(r.fd, REG_PERSONALITY, nullptr, 0), 3);  // ids go on cyclically
  get_sqe(&r, OP_NOP, 1)->personality = 2;
  TAP_EXPECT_EQ(submit_wait(&r).res, 0);
  get_sqe(&r, OP_NOP, 1)->personality = 1;
  TAP_EXPECT_EQ(submit_wait(&r).res, -22);
  get_sqe(&r, OP_NOP, 1)->personality = 3;
  sqe_t *a = get_sqe(&r, OP_NOP, 1);
  a->personality = 3;
  a->flags = F_ASYNC;  // in a worker, under the identity's credentials
  // Submits both entries in one call. They share user_data 1 and both must return 0, so the two
  // waits do not depend on which finishes first.
  enter(r.fd, 2, 0, 0);
  cqe_t c;
  wait_cqe(&r, &c);
  TAP_EXPECT_EQ(c.res, 0);
  wait_cqe(&r, &c);
  TAP_EXPECT_EQ(c.res, 0);
  char info[1024];
  fdinfo(r.fd, info, sizeof(info));
  // Id 2 must come directly after the heading, which also shows that id 1 is gone. The zero ids
  // require the test to run as root.
  TAP_EXPECT_TRUE(contains(info, "Personalities:\n    2\n\tUid:\t0\t\t0\t\t0\t\t0\n\tGid:\t0\t\t0\t\t0\t\t0\n\tGroups:\t"));
  TAP_EXPECT_TRUE(contains(info, "    3\n\tUid:"));
  ring_exit(&r);
}

void registered_files() {
  ring r;
  if (!TAP_EXPECT_EQ(ring_init(&r, 8), 0)) return;
  int f = data_file("/u/reg-files", 4096);
  int other = data_file("/u/reg-other", 4096);
  // The -1 registers an empty slot, so slot numbers match array positions even where there is no
  // file.
  int fds[3] = {f, -1, other};
  TAP_EXPECT_EQ(reg(r.fd, REG_FILES, fds, 0), -22);
  int self[1] = {r.fd};
  // A ring may not hold itself in its own file table; this gives the same EBADF as descriptor 900,
  // which is not open.
  TAP_EXPECT_EQ(reg(r.fd, REG_FILES, self, 1), -9);
  int closed[1] = {900};
  TAP_EXPECT_EQ(reg(r.fd, REG_FILES, closed, 1), -9);
  TAP_EXPECT_EQ(reg(r.fd, REG_FILES, fds, 40000), -24);
  // ENXIO shows that none of the refused registrations above left a table behind.
  TAP_EXPECT_EQ(reg(r.fd, UNREG_FILES, nullptr, 0), -6);
  TAP_EXPECT_EQ(reg(r.fd, REG_FILES, fds, 3), 0);
  TAP_EXPECT_EQ(reg(r.fd, REG_FILES, fds, 3), -16);
  char info[512];
  fdinfo(r.fd, info, sizeof(info));
  TAP_EXPECT_TRUE(contains(info, "UserFiles:\t3\n    0: reg-files\n    1: <none>\n    2: reg-other\nUserBufs:\t0\n"));
  static char buf[64];
  struct row {
    int index;
    int res;
  };
  // With F_FIXED the fd field is an index into the table. Slots 0 and 2 hold files, slot 1 is
  // empty and 3 is one past the end; the last two both give EBADF.
  const row rows[] = {{0, 16}, {2, 16}, {1, -9}, {3, -9}};
  for (const row &w : rows) {
    prep_rw(&r, OP_READ, 1, w.index, buf, 16, 16)->flags = F_FIXED;
    TAP_EXPECT_EQ(submit_wait(&r).res, w.res);
  }
  TAP_EXPECT_TRUE(pattern_at(buf, 16, 16));
  // Updates: out of range, a reserved word, then a slot filled.
  struct {
    u32 offset, resv;
    u64 fds;
  } up = {2, 0, (u64)(unsigned long)fds};
  // Two updates starting at slot 2 would reach slot 3 of a table whose last slot is 2.
  TAP_EXPECT_EQ(reg(r.fd, REG_FILES_UPDATE, &up, 2), -22);
  up.resv = 1;
  TAP_EXPECT_EQ(reg(r.fd, REG_FILES_UPDATE, &up, 1), -22);
  up = {1, 0, (u64)(unsigned long)&fds[0]};
  // Success returns the number of slots processed, not 0. The fixed read that follows uses slot 1,
  // which failed before it was filled.
  TAP_EXPECT_EQ(reg(r.fd, REG_FILES_UPDATE, &up, 1), 1);
  prep_rw(&r, OP_READ, 1, 1, buf, 16, 0)->flags = F_FIXED;
  TAP_EXPECT_EQ(submit_wait(&r).res, 16);
  // The request form, emptying slot 2.
  int empty = -1;
  // For this request addr points at the descriptor array, len is the number of slots and off is
  // the first slot.
  sqe_t *s = get_sqe(&r, OP_FILES_UPDATE, 2);
  s->addr = (u64)(unsigned long)&empty;
  s->len = 1;
  s->off = 2;
  TAP_EXPECT_EQ(submit_wait(&r).res, 1);
  s = get_sqe(&r, OP_FILES_UPDATE, 2);
  s->addr = (u64)(unsigned long)&empty;
  TAP_EXPECT_EQ(submit_wait(&r).res, -22);  // no count
  fdinfo(r.fd, info, sizeof(info));
  TAP_EXPECT_TRUE(contains(info, "    1: reg-files\n    2: <none>\n"));
  TAP_EXPECT_EQ(reg(r.fd, UNREG_FILES, nullptr, 0), 0);
  TAP_EXPECT_EQ(reg(r.fd, UNREG_FILES, nullptr, 0), -6);
  // 600 slots: two tables and three in-flight buffers.
  static int many[600];
  // Every third slot is empty. 599 % 3 is 2, so the last slot holds f and the read below goes
  // through the second table.
  for (int i = 0; i < 600; i++) many[i] = i % 3 == 1 ? -1 : f;
  TAP_EXPECT_EQ(reg(r.fd, REG_FILES, many, 600), 0);
  prep_rw(&r, OP_READ, 1, 599, buf, 4, 0)->flags = F_FIXED;
  TAP_EXPECT_EQ(submit_wait(&r).res, 4);
  TAP_EXPECT_EQ(reg(r.fd, UNREG_FILES, nullptr, 0), 0);
  sys::close(f);
  sys::close(other);
  ring_exit(&r);
}

// The request must be submitted before the slot is cleared, since it takes its file at submission.
// After the update and the close, its own reference is what keeps the read side open; without it
// the write would fail with EPIPE instead of returning 3.
void replaced_file_stays_open() {
  ring r;
  if (!TAP_EXPECT_EQ(ring_init(&r, 8), 0)) return;
  int p[2];
  sys::call(NR_PIPE, (long)p);
  int fds[1] = {p[0]};
  TAP_EXPECT_EQ(reg(r.fd, REG_FILES, fds, 1), 0);
  static char buf[8];
  prep_rw(&r, OP_READ, 7, 0, buf, 3, 0)->flags = F_FIXED;
  TAP_EXPECT_EQ(enter(r.fd, 1, 0, 0), 1);  // waits for data
  int empty = -1;
  struct {
    u32 offset, resv;
    u64 fds;
  } up = {0, 0, (u64)(unsigned long)&empty};
  TAP_EXPECT_EQ(reg(r.fd, REG_FILES_UPDATE, &up, 1), 1);
  sys::close(p[0]);  // the read still holds the pipe's read side
  TAP_EXPECT_EQ(sys::write(p[1], "abc", 3), 3);
  cqe_t c;
  TAP_EXPECT_EQ(wait_cqe(&r, &c), 0);
  TAP_EXPECT_EQ(c.res, 3);
  TAP_EXPECT_TRUE(buf[0] == 'a' && buf[2] == 'c');
  sys::close(p[1]);
  ring_exit(&r);
}

// Queues a request for count consecutive buffers of len bytes each, starting at addr. The entry's
// fields are reused: fd carries the count, off the first id and buf_index the group. The caller
// still has to submit it.
sqe_t *provide(ring *r, u64 ud, void *addr, u32 len, int count, u32 first_id, u16 group) {
  sqe_t *s = get_sqe(r, OP_PROVIDE_BUFFERS, ud, count);
  s->addr = (u64)(unsigned long)addr;
  s->len = len;
  s->off = first_id;
  s->buf_index = group;
  return s;
}

// A read picking a buffer of the group: the completion.
cqe_t select_read(ring *r, int f, u32 len, u16 group) {
  // The address is null because the kernel picks the buffer. The completion flags carry the chosen
  // id in the upper 16 bits and set bit 0.
  sqe_t *s = prep_rw(r, OP_READ, 9, f, nullptr, len, 0);
  s->flags = F_BUFSEL;
  s->buf_index = group;
  return submit_wait(r);
}

void provided_buffers() {
  ring r;
  if (!TAP_EXPECT_EQ(ring_init(&r, 8), 0)) return;
  int f = data_file("/u/pbuf", 3 * 4096);
  char *area = page_aligned_area(8);
  provide(&r, 1, area, 4096, 4, 10, 7);
  TAP_EXPECT_EQ(submit_wait(&r).res, 4);
  // Buffers come out last in, first out, so 13 is first. Id 13 sits at area + (13 - 10) * 4096,
  // the fourth page.
  const u32 order[] = {13, 12, 11, 10};
  for (u32 id : order) {
    cqe_t c = select_read(&r, f, 100, 7);
    TAP_EXPECT_EQ(c.res, 100);
    TAP_EXPECT_EQ(c.flags, (id << 16) | 1);
    TAP_EXPECT_TRUE(pattern_at(area + (id - 10) * 4096, 100, 0));
  }
  // All four buffers are used up and reading does not give them back, so the next selection gets
  // ENOBUFS (-105).
  TAP_EXPECT_EQ(select_read(&r, f, 100, 7).res, -105);
  // Removing 2 of a fresh group takes 11 and 12.
  provide(&r, 1, area, 4096, 4, 10, 8);
  submit_wait(&r);
  sqe_t *s = get_sqe(&r, OP_REMOVE_BUFFERS, 2, 2);
  s->buf_index = 8;
  TAP_EXPECT_EQ(submit_wait(&r).res, 2);
  cqe_t c = select_read(&r, f, 8192, 8);
  TAP_EXPECT_EQ(c.res, 4096);  // clamped to the buffer
  TAP_EXPECT_EQ(c.flags, (13u << 16) | 1);
  TAP_EXPECT_EQ(select_read(&r, f, 10, 8).flags, (10u << 16) | 1);
  s = get_sqe(&r, OP_REMOVE_BUFFERS, 2, 1);
  s->buf_index = 8;
  // The two reads took 13 and 10, the last buffers of group 8, so the group no longer exists and
  // removal gives ENOENT.
  TAP_EXPECT_EQ(submit_wait(&r).res, -2);
  // Ids wrap past 65535.
  provide(&r, 1, area, 64, 3, 65535, 9);
  submit_wait(&r);
  // The three ids are 65535, 0 and 1, handed out in reverse order.
  const u32 wrap[] = {1, 0, 65535};
  for (u32 id : wrap) TAP_EXPECT_EQ(select_read(&r, f, 10, 9).flags, (id << 16) | 1);
  // Refusals at preparation.
  struct row {
    int count;
    u32 len, first;
    u64 addr;
    int res;
  };
  // Counts of 0, 65536 and -1 and a first id of 65536 give E2BIG (-7). Two buffers of 0x80000000
  // bytes total 4 GiB, which overflows 32 bits and gives EOVERFLOW (-75). In the last row
  // 0xbffffff0 + 64 passes 0xc0000000, the usual top of 32-bit user space, giving EFAULT.
  const row rows[] = {
      {0, 64, 0, (u64)(unsigned long)area, -7},      {65536, 64, 0, (u64)(unsigned long)area, -7},
      {-1, 64, 0, (u64)(unsigned long)area, -7},     {1, 64, 65536, (u64)(unsigned long)area, -7},
      {2, 0x80000000u, 0, (u64)(unsigned long)area, -75}, {1, 64, 0, 0xbffffff0ull, -14},
  };
  for (const row &w : rows) {
    provide(&r, 3, (void *)(unsigned long)w.addr, w.len, w.count, w.first, 10);
    TAP_EXPECT_EQ(submit_wait(&r).res, w.res);
  }
  s = get_sqe(&r, OP_REMOVE_BUFFERS, 2, 0);
  TAP_EXPECT_EQ(submit_wait(&r).res, -22);
  // A vectored read picks one buffer for its single vector.
  provide(&r, 1, area, 512, 1, 5, 11);
  submit_wait(&r);
  struct {
    void *base;
    unsigned long len;
  } v = {nullptr, 1000};
  // len is 1 because it counts vectors here. The vector asks for 1000 bytes, but the chosen buffer
  // has 512, so the read stops there.
  s = prep_rw(&r, OP_READV, 4, f, &v, 1, 0);
  s->flags = F_BUFSEL;
  s->buf_index = 11;
  c = submit_wait(&r);
  TAP_EXPECT_EQ(c.res, 512);
  TAP_EXPECT_EQ(c.flags, (5u << 16) | 1);
  sys::close(f);
  ring_exit(&r);
}

// Each case builds and tears down its own ring, so no registration carries over to the next one.
const tap::test_case cases[] = {
    {"register_call_edges", register_call_edges},
    {"registered_buffers", registered_buffers},
    {"probes", probes},
    {"restrictions", restrictions},
    {"completion_eventfd", completion_eventfd},
    {"personalities", personalities},
    {"registered_files", registered_files},
    {"replaced_file_stays_open", replaced_file_stays_open},
    {"provided_buffers", provided_buffers},
};

}  // namespace

extern "C" int main(int argc, char **argv) {
  // Both mounts must precede the cases: locked_kib reads /proc/self/status, and data_file creates
  // its files under /u.
  sys::mount_fresh("proc", "/proc", 0555);
  sys::mount_fresh("tmpfs", "/u", 0755);
  tap::run("uring_reg", cases, sizeof(cases) / sizeof(cases[0]));
}
