// Reading, writing and seeking through the calls: the range check and the
// byte cap, the plain and iterator slots, positional, vectored and flagged
// calls, the seek calls, the descriptor-to-descriptor copy calls and
// copy_file_range; the file-size limit and its signal; kernel I/O; the
// generic seek operations of file tables; and the calls that look a
// descriptor up for the page cache.
#include "file_fixture.h"
#include "nolvo/errno.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/signal.h"
#include "nolvo/string.h"
#include "nolvo/uio.h"

using namespace file_fixture;

namespace {

// Every test here shares these two nodes, so each one calls node_init before opening files on
// them; a size or data byte changed by an earlier test or case would otherwise leak into the next.
struct node n1, n2;

// User address at which each test that needs user memory maps its window; user addresses are built
// with uw.user(offset), and the kernel side of the same memory is reached through uw.obj.
constexpr unsigned long UADDR = 0x33000000;
// With 4096-byte pages the window is 16384 bytes. The vectors at 12288 begin the fourth page and
// the offsets follow 512 bytes later, so the 256 bytes filled at the start of the data buffer
// touch neither.
constexpr unsigned int PAGES = 4;
// Where the window keeps the data buffer, the vectors and the offsets.
constexpr unsigned long BUF_OFF = 0, VEC_OFF = 12288, OFFP_OFF = 12800;

// Arguments the runner replaces: the two descriptors, the buffer, a vector
// of two 4-byte segments (BUF, BUF + 4), a vector of one empty segment,
// and the two offsets.
enum : unsigned long { FD = 0xf1000000ul, FD2, BUF, VEC, VEC0, OFFP, OFFP2 };
// Passed as both halves of a split 64-bit offset this makes -1. That is an invalid position for
// pread and preadv, but preadv2 and pwritev2 take it as a request to use and move the file
// position.
constexpr unsigned long M1 = ~0ul;
// Marks a position or offset that a case does not check. Zero cannot serve for this, because
// several cases expect exactly 0.
constexpr loff_t ANY = LLONG_MIN;
// 3221225472 lies above 2^31-1 and below 2^32. lseek cannot return it in a signed 32-bit long,
// though the seek itself takes place; _llseek stores it through a 64-bit pointer and succeeds.
constexpr loff_t GiB3 = 3ll << 30;

// One call with its set-up and expected effects. Designated initialisers must follow the
// declaration order of the fields, so moving a field here means reordering the rows that name it.
// Fields left out take the defaults below.
struct rw_case {
  const char *what;
  // The file at FD, on a node of `size` bytes whose byte i is i.
  const struct file_ops *ops = &plain_ops;
  // The default lacks O_LARGEFILE, which is why a pwrite at 0x7fffffff fails with -EFBIG and one
  // at 0x7ffffffc is cut to 0x7fffffff - 0x7ffffffc = 3 bytes.
  unsigned int flags = O_RDWR;
  loff_t size = 64;
  loff_t pos = 0;  // its position
  // Bits taken from and then added to f_mode after the open. They let an ordinary node behave like
  // a pipe (no FM_SEEK) or like a file whose offsets are unsigned.
  unsigned int mode_clear = 0, mode_set = 0;
  // The file at FD2 (plain slots, 64 bytes), opened when not -1.
  int flags2 = -1;
  // Both are stored as 64-bit values, although the sendfile case reads a 32-bit offset. Its value
  // 0x7fffffff fits in the low half, so the 64-bit check afterwards still compares equal.
  s64 off = 0, off2 = 0;  // at OFFP and OFFP2
  unsigned long nr;
  // Placeholders from the enum above or literal values. Trailing arguments a row leaves out are
  // zero. Positional calls take the low half of an offset first, so {0, 1} is 2^32, while _llseek
  // takes the high half first, so {1, 4} is 2^32 + 4.
  unsigned long args[6];
  long result;
  // One letter per slot call, in order: r and w for the plain slots, R and W for the iterator
  // slots, s for seek. It is compared in every case, unlike the optional fields below, so an
  // unexpected extra call is a failure too.
  const char *calls = "";         // the slots called
  loff_t pos_after = ANY;         // the position of FD's file afterwards
  // Shows how a request was split or capped. A readv over two 4-byte segments gives 8 when it goes
  // through read_iter in one call, but 4 when it becomes one plain read per segment.
  size_t count_seen = 0;          // count the last slot call was given (0: not checked)
  // Compared for equality with the whole flag word, so a row must name each flag expected.
  // RWF_SYNC, for example, has to show up as KI_SYNC | KI_DSYNC.
  unsigned int ki_flags = 0;      // request flags the last iterator call saw (0: not checked)
  s64 off_after = ANY;            // at OFFP afterwards
  // Because byte i of a node holds i, this tells where a read began: a read at position 10 must
  // leave 10 here. Zero is a real expectation, hence -1 for not checked.
  int byte0 = -1;                 // the first byte of the buffer afterwards
};

// The numbers are 32-bit x86 system call numbers. Range rows sit right at a boundary: a pread of 8
// bytes at 0x7ffffffffffffffc would end at 2^63 + 4, which is refused with signed offsets and,
// with unsigned ones, reaches the slot and returns 0. In the overlap row, bytes 0 to 7 and 4 to 11
// of one file share 4 to 7.
const rw_case rw_cases[] = {
    // Plain and positional reads and writes.
    {.what = "read of 2^31 bytes", .nr = 3, .args = {FD, BUF, 0x80000000}, .result = -EINVAL},
    {.what = "read of 2^31-1 bytes is cut to the cap", .nr = 3, .args = {FD, BUF, 0x7fffffff}, .result = 64,
     .calls = "r", .pos_after = 64, .count_seen = RW_COUNT_MAX, .byte0 = 0},
    {.what = "buffer ending above user space", .nr = 3, .args = {FD, 0xbfffff00, 0x200}, .result = -EFAULT},
    {.what = "read of a file opened for writing", .flags = O_WRONLY, .nr = 3, .args = {FD, BUF, 8},
     .result = -EBADF},
    {.what = "read with no read slot", .ops = &bare_ops, .nr = 3, .args = {FD, BUF, 8}, .result = -EINVAL},
    {.what = "read through read_iter", .ops = &iter_ops, .pos = 10, .nr = 3, .args = {FD, BUF, 8}, .result = 8,
     .calls = "R", .pos_after = 18, .count_seen = 8, .byte0 = 10},
    {.what = "write at the position", .pos = 10, .nr = 4, .args = {FD, BUF, 8}, .result = 8, .calls = "w",
     .pos_after = 18},
    {.what = "write to a file opened for reading", .flags = O_RDONLY, .nr = 4, .args = {FD, BUF, 8},
     .result = -EBADF},
    {.what = "pread at a negative position", .nr = 180, .args = {FD, BUF, 8, M1, M1}, .result = -EINVAL},
    {.what = "pread at a negative position, unsigned offsets", .mode_set = FM_UNSIGNED_OFFSET, .nr = 180,
     .args = {FD, BUF, 8, M1, M1}, .result = -EINVAL},
    {.what = "pread without positional reads", .mode_clear = FM_PREAD, .nr = 180, .args = {FD, BUF, 8, 0, 0},
     .result = -ESPIPE},
    {.what = "pread leaves the position", .pos = 5, .nr = 180, .args = {FD, BUF, 8, 16, 0}, .result = 8,
     .calls = "r", .pos_after = 5, .byte0 = 16},
    {.what = "pread whose end passes 2^63", .nr = 180, .args = {FD, BUF, 8, 0xfffffffc, 0x7fffffff},
     .result = -EINVAL},
    {.what = "pread whose end passes 2^63, unsigned offsets", .mode_set = FM_UNSIGNED_OFFSET, .nr = 180,
     .args = {FD, BUF, 8, 0xfffffffc, 0x7fffffff}, .result = 0, .calls = "r"},
    {.what = "pwrite at 2^31-1 without the large-file flag", .ops = &iter_ops, .nr = 181,
     .args = {FD, BUF, 8, 0x7fffffff, 0}, .result = -EFBIG, .calls = "W"},
    {.what = "pwrite short of 2^31-1 is cut", .ops = &iter_ops, .nr = 181, .args = {FD, BUF, 8, 0x7ffffffc, 0},
     .result = 3, .calls = "W"},
    {.what = "pwrite past 2^32 with the large-file flag", .ops = &iter_ops, .flags = O_RDWR | O_LARGEFILE,
     .nr = 181, .args = {FD, BUF, 8, 0, 1}, .result = 8, .calls = "W", .pos_after = 0},

    // Seeking.
    {.what = "lseek on a pipe", .mode_clear = FM_SEEK, .nr = 19, .args = {FD, 0, 0}, .result = -ESPIPE},
    {.what = "lseek with whence 5", .nr = 19, .args = {FD, 0, 5}, .result = -EINVAL},
    {.what = "lseek to the end of 3 GiB", .flags = O_RDWR | O_LARGEFILE, .size = GiB3, .nr = 19,
     .args = {FD, 0, SEEK_END}, .result = -EOVERFLOW, .calls = "s", .pos_after = GiB3},
    {.what = "_llseek to the end of 3 GiB", .size = GiB3, .nr = 140, .args = {FD, 0, 0, OFFP, SEEK_END},
     .result = 0, .calls = "s", .pos_after = GiB3, .off_after = GiB3},
    {.what = "_llseek with whence 5", .nr = 140, .args = {FD, 0, 0, OFFP, 5}, .result = -EINVAL, .off_after = 0},
    {.what = "_llseek joins high and low halves", .nr = 140, .args = {FD, 1, 4, OFFP, SEEK_SET}, .result = 0,
     .calls = "s", .pos_after = (1ll << 32) + 4, .off_after = (1ll << 32) + 4},
    {.what = "_llseek to a bad result pointer", .nr = 140, .args = {FD, 0, 8, 0xbffffffc, SEEK_SET},
     .result = -EFAULT, .calls = "s", .pos_after = 8},
    {.what = "lseek before the start", .pos = 10, .nr = 19, .args = {FD, (unsigned long)-20, SEEK_CUR},
     .result = -EINVAL, .calls = "s", .pos_after = 10},
    {.what = "lseek by 0 reports the position", .pos = 7, .nr = 19, .args = {FD, 0, SEEK_CUR}, .result = 7,
     .calls = "s", .pos_after = 7},
    {.what = "next data at the end", .nr = 19, .args = {FD, 64, SEEK_DATA}, .result = -ENXIO, .calls = "s"},
    {.what = "next data past the end", .nr = 19, .args = {FD, 100, SEEK_DATA}, .result = -ENXIO, .calls = "s"},
    {.what = "next data inside", .nr = 19, .args = {FD, 10, SEEK_DATA}, .result = 10, .calls = "s",
     .pos_after = 10},
    {.what = "next hole below the end", .nr = 19, .args = {FD, 10, SEEK_HOLE}, .result = 64, .calls = "s",
     .pos_after = 64},

    // Vectored calls.
    {.what = "readv through read_iter", .ops = &iter_ops, .pos = 4, .nr = 145, .args = {FD, VEC, 2}, .result = 8,
     .calls = "R", .pos_after = 12, .count_seen = 8, .byte0 = 4},
    {.what = "readv through read, a call per segment", .pos = 4, .nr = 145, .args = {FD, VEC, 2}, .result = 8,
     .calls = "rr", .pos_after = 12, .count_seen = 4, .byte0 = 4},
    {.what = "readv stops at a short segment", .size = 2, .nr = 145, .args = {FD, VEC, 2}, .result = 2,
     .calls = "r", .pos_after = 2},
    {.what = "readv of 0 bytes", .nr = 145, .args = {FD, VEC0, 1}, .result = 0},
    {.what = "writev of 0 bytes", .ops = &iter_ops, .nr = 146, .args = {FD, VEC0, 1}, .result = 0},
    {.what = "readv of 1025 vectors", .nr = 145, .args = {FD, VEC, 1025}, .result = -EINVAL},
    {.what = "readv of a file opened for writing", .flags = O_WRONLY, .nr = 145, .args = {FD, VEC, 2},
     .result = -EBADF},
    {.what = "writev to O_APPEND and O_DSYNC", .ops = &iter_ops, .flags = O_RDWR | O_APPEND | O_DSYNC, .nr = 146,
     .args = {FD, VEC, 2}, .result = 8, .calls = "W", .pos_after = 72, .ki_flags = KI_APPEND | KI_DSYNC},
    {.what = "preadv at a negative position", .nr = 333, .args = {FD, VEC, 2, M1, M1}, .result = -EINVAL},
    {.what = "pwritev without positional writes", .mode_clear = FM_PWRITE, .nr = 334, .args = {FD, VEC, 2, 0, 0},
     .result = -ESPIPE},
    {.what = "preadv2 at -1 reads at the position and moves it", .ops = &iter_ops, .pos = 4, .nr = 378,
     .args = {FD, VEC, 2, M1, M1, 0}, .result = 8, .calls = "R", .pos_after = 12, .byte0 = 4},
    {.what = "preadv2 at 0 leaves the position", .ops = &iter_ops, .pos = 4, .nr = 378,
     .args = {FD, VEC, 2, 0, 0, 0}, .result = 8, .calls = "R", .pos_after = 4, .byte0 = 0},
    {.what = "preadv2 high priority through read", .nr = 378, .args = {FD, VEC, 2, 0, 0, RWF_HIPRI}, .result = 8,
     .calls = "rr"},
    {.what = "preadv2 data sync through read", .nr = 378, .args = {FD, VEC, 2, 0, 0, RWF_DSYNC},
     .result = -EOPNOTSUPP},
    {.what = "pwritev2 with flag 0x20", .ops = &iter_ops, .nr = 379, .args = {FD, VEC, 2, 0, 0, 0x20},
     .result = -EOPNOTSUPP},
    {.what = "pwritev2 no-wait, not honoured", .ops = &iter_ops, .nr = 379, .args = {FD, VEC, 2, 0, 0, RWF_NOWAIT},
     .result = -EOPNOTSUPP},
    {.what = "pwritev2 no-wait, honoured (buffered: refused)", .ops = &iter_ops, .mode_set = FM_NOWAIT,
     .nr = 379, .args = {FD, VEC, 2, 0, 0, RWF_NOWAIT}, .result = -EINVAL, .calls = "W",
     .ki_flags = KI_NOWAIT | KI_NOIO},
    {.what = "pwritev2 sync", .ops = &iter_ops, .nr = 379, .args = {FD, VEC, 2, 0, 0, RWF_SYNC}, .result = 8,
     .calls = "W", .ki_flags = KI_SYNC | KI_DSYNC},
    {.what = "pwritev2 at -1, data sync and append", .ops = &iter_ops, .nr = 379,
     .args = {FD, VEC, 2, M1, M1, RWF_DSYNC | RWF_APPEND}, .result = 8, .calls = "W", .pos_after = 72,
     .ki_flags = KI_DSYNC | KI_APPEND},

    // Copies between descriptors.
    {.what = "sendfile at an offset from a file without positional reads", .mode_clear = FM_PREAD, .flags2 = O_RDWR,
     .nr = 187, .args = {FD2, FD, OFFP, 8}, .result = -ESPIPE},
    {.what = "sendfile at 2^31-1 with a 32-bit offset", .flags2 = O_RDWR, .off = 0x7fffffff, .nr = 187,
     .args = {FD2, FD, OFFP, 8}, .result = -EOVERFLOW, .off_after = 0x7fffffff},
    {.what = "sendfile to a file opened for reading", .flags2 = O_RDONLY, .nr = 187, .args = {FD2, FD, 0, 8},
     .result = -EBADF},
    {.what = "sendfile from a file opened for writing", .flags = O_WRONLY, .flags2 = O_RDWR, .nr = 187,
     .args = {FD2, FD, 0, 8}, .result = -EBADF},
    {.what = "sendfile to no file", .nr = 187, .args = {9, FD, 0, 8}, .result = -EBADF},
    {.what = "copy_file_range with flags 1", .flags2 = O_RDWR, .nr = 377, .args = {FD, 0, FD2, 0, 8, 1},
     .result = -EINVAL},
    {.what = "copy_file_range between overlapping ranges", .off = 0, .off2 = 4, .nr = 377,
     .args = {FD, OFFP, FD, OFFP2, 8, 0}, .result = -EINVAL},
    {.what = "copy_file_range onto O_APPEND", .flags2 = O_RDWR | O_APPEND, .nr = 377, .args = {FD, 0, FD2, 0, 8, 0},
     .result = -EBADF},
    {.what = "copy_file_range from past the input's end", .flags2 = O_RDWR, .off = 100, .nr = 377,
     .args = {FD, OFFP, FD2, 0, 8, 0}, .result = 0, .off_after = 100},
    {.what = "copy_file_range with a wrapping end", .flags2 = O_RDWR, .off = -8, .nr = 377,
     .args = {FD, OFFP, FD2, 0, 16, 0}, .result = -EOVERFLOW},
    {.what = "copy_file_range from a file opened for writing", .flags = O_WRONLY, .flags2 = O_RDWR, .nr = 377,
     .args = {FD, 0, FD2, 0, 8, 0}, .result = -EBADF},
};

// Builds the files, fills the window, swaps placeholders for real descriptors and addresses, makes
// the call and compares the outcome. A set-up failure ends just this case; the caller goes on with
// the next row.
void run_rw_case(struct ktest *t, ktest_user_window &uw, const rw_case &c) {
  own_table tab(t);
  if (!tab) return;
  // Done per case because writes grow the node: an append of 8 bytes to 64 leaves it at 72, which
  // would spoil later rows that expect the end at 64.
  node_init(&n1, c.size);
  node_init(&n2, 64);
  struct file *f = open(&n1, c.flags, c.ops);
  if (!KT_EXPECT_TRUE(t, !IS_ERR(f))) return;
  // Clearing comes first, so a bit named in both masks ends up set. The edit has to precede the
  // call, since the call's checks look at the mode.
  f->f_mode = (f->f_mode & ~c.mode_clear) | c.mode_set;
  f->f_pos = c.pos;
  // A case without a second file gets -1 for fd2, which is also what an FD2 placeholder would then
  // turn into.
  int fd = tab.install(f), fd2 = c.flags2 < 0 ? -1 : tab.open_fd(&n2, (unsigned int)c.flags2);
  if (!KT_EXPECT_GE(t, fd, 0)) return;

  // 0xee differs from every byte0 the table expects, so a matching first byte proves that the call
  // stored data there and that it is not left over from the previous case.
  memset(&uw.obj<u8>(BUF_OFF), 0xee, 256);
  // The first two vectors describe adjoining halves of one 8-byte range, so a vectored read leaves
  // the same bytes as a plain one. The third is empty and is what VEC0 points at, reached by
  // skipping two entries.
  auto *vec = &uw.obj<struct iovec>(VEC_OFF);
  vec[0] = {(void __user *)uw.user(BUF_OFF), 4};
  vec[1] = {(void __user *)uw.user(BUF_OFF + 4), 4};
  vec[2] = {(void __user *)uw.user(BUF_OFF), 0};
  uw.obj<s64>(OFFP_OFF) = c.off;
  uw.obj<s64>(OFFP_OFF + 8) = c.off2;
  unsigned long a[6];
  // Replacement goes by value alone, so no case may use a literal from FD to OFFP2 (0xf1000000 to
  // 0xf1000006) as an ordinary argument. Other values, such as the address 0xbfffff00, pass
  // through unchanged.
  for (int i = 0; i < 6; i++) {
    switch (c.args[i]) {
    case FD: a[i] = (unsigned long)fd; break;
    case FD2: a[i] = (unsigned long)fd2; break;
    case BUF: a[i] = uw.user(BUF_OFF); break;
    case VEC: a[i] = uw.user(VEC_OFF); break;
    case VEC0: a[i] = uw.user(VEC_OFF + 2 * sizeof(struct iovec)); break;
    case OFFP: a[i] = uw.user(OFFP_OFF); break;
    case OFFP2: a[i] = uw.user(OFFP_OFF + 8); break;
    default: a[i] = c.args[i];
    }
  }
  // Placed directly before the call so that the record holds nothing from the set-up or from an
  // earlier case.
  calls_reset();
  long r = syscall(c.nr, a[0], a[1], a[2], a[3], a[4], a[5]);
  // The results are joined with &=, not &&, so a failed check does not hide those after it, and
  // the case is named once at the end if anything failed.
  bool ok = KT_EXPECT_EQ(t, r, c.result);
  ok &= KT_EXPECT_STREQ(t, calls_seen(), c.calls);
  // The position is read from the file itself and not through lseek, which would add an s to the
  // recorded calls and could be refused by the modes under test.
  if (c.pos_after != ANY) ok &= KT_EXPECT_EQ(t, f->f_pos, c.pos_after);
  if (c.count_seen) ok &= KT_EXPECT_EQ(t, calls.last_count, c.count_seen);
  if (c.ki_flags) ok &= KT_EXPECT_EQ(t, calls.last_ki_flags, c.ki_flags);
  if (c.off_after != ANY) ok &= KT_EXPECT_EQ(t, uw.obj<s64>(OFFP_OFF), c.off_after);
  if (c.byte0 >= 0) ok &= KT_EXPECT_EQ(t, uw.obj<u8>(BUF_OFF), (u8)c.byte0);
  if (!ok) ktest_note("case: %s", c.what);
}

// One table of the edge cases of the calls, each on fresh files.
void t_call_edge_cases(struct ktest *t) {
  ktest_user_window uw(t, UADDR, PAGES);
  if (!uw) return;
  // The window is mapped once for the whole table; run_rw_case refills the parts that are checked
  // before each call.
  for (const auto &c : rw_cases) run_rw_case(t, uw, c);
}

// A write at or beyond the file-size limit sends SIGXFSZ and fails with
// -EFBIG; one that crosses it is cut at the limit.
void t_file_size_limit(struct ktest *t) {
  ktest_user_window uw(t, UADDR, PAGES);
  if (!uw) return;
  own_table tab(t);
  if (!tab) return;
  node_init(&n1, 64);
  int fd = tab.open_fd(&n1, O_RDWR, &iter_ops);
  KT_ASSERT_GE(t, fd, 0);
  struct task_struct *me = current_task;
  // The limit belongs to the signal group, not to this task alone, so it has to be put back before
  // the test ends.
  struct rlimit *lim = &me->signal_group_ref->rlimits[RLIMIT_FSIZE];
  const unsigned long saved_limit = lim->rlim_cur;
  const u64 saved_mask = me->blocked_set;
  // The checks between here and the restore are KT_EXPECT ones, which let the function continue
  // after a failure. An assertion that returned early would leave the limit and the signal mask
  // changed.
  lim->rlim_cur = 100;
  // While blocked, the signal stays pending instead of being acted on, so the loop can look for it
  // in the pending sets.
  current_blocked_set_raw(saved_mask | sigmask(SIGXFSZ));
  // The limit is 100. Eight bytes at 96 would end at 104, so 4 are written and no signal is sent;
  // at 100 or 200 no byte fits. Order matters: the last row, well below the limit, shows that a
  // failure leaves no lasting effect.
  struct {
    unsigned long pos, count;
    long result;
    bool signalled;
  } const cases[] = {
      {96, 8, 4, false},
      {100, 8, -EFBIG, true},
      {200, 1, -EFBIG, true},
      {0, 8, 8, false},
  };
  for (const auto &c : cases) {
    // Without this the signal raised by the rows at 100 and 200 would still be pending when the
    // last row expects none.
    flush_signals(me);
    KT_EXPECT_EQ(t, syscall(181, (unsigned long)fd, uw.user(BUF_OFF), c.count, c.pos, 0), c.result);
    // The signal may be queued for the task or for the whole group, so both sets are joined before
    // the test.
    u64 pending = me->pending_signals | me->signal_group_ref->process_pending.signal;
    KT_EXPECT_EQ(t, (pending & sigmask(SIGXFSZ)) != 0, c.signalled);
  }
  // The pending signal must be dropped before the old mask returns; once unblocked it could be
  // delivered, and its default action ends the process.
  flush_signals(me);
  current_blocked_set_raw(saved_mask);
  lim->rlim_cur = saved_limit;
  // The first row grew the node from 64 to 96 + 4 = 100. The two refused writes and the one inside
  // the file must not have changed that.
  KT_EXPECT_EQ(t, n1.inode.i_size, (loff_t)100);
}

// Kernel I/O goes through the iterator slots only and moves the position
// only when bytes moved; the range check knows unsigned offsets; the
// iterator entries want their slot, and an empty request calls nothing.
void t_kernel_io(struct ktest *t) {
  releases_run();
  node_init(&n1, 64);
  // All three files share one node, so data written through one is visible in n1.data. They differ
  // in what kernel I/O needs: both iterator slots and modes, plain slots without iterators, or
  // iterator slots without read access.
  struct file *it = open(&n1, O_RDWR, &iter_ops), *plain = open(&n1, O_RDWR), *wr = open(&n1, O_WRONLY, &iter_ops);
  KT_ASSERT_TRUE(t, !IS_ERR(it) && !IS_ERR(plain) && !IS_ERR(wr));
  u8 buf[16];
  calls_reset();
  // Kernel I/O works on the position the caller passes, here a local variable. Reading 8 bytes
  // from 4 moves it to 12, and the first byte read is 4.
  loff_t pos = 4;
  KT_EXPECT_EQ(t, kernel_read(it, buf, 8, &pos), 8);
  KT_EXPECT_EQ(t, pos, (loff_t)12);
  KT_EXPECT_EQ(t, buf[0], 4);
  // Reading at the end of the 64-byte node still reaches the slot, which returns 0; that is the
  // second R in the calls checked below.
  pos = 64;
  KT_EXPECT_EQ(t, kernel_read(it, buf, 8, &pos), 0);
  KT_EXPECT_EQ(t, pos, (loff_t)64);
  // A count of 2^31 is refused before the slot runs, so it adds no third R.
  KT_EXPECT_EQ(t, kernel_read(it, buf, 0x80000000u, &pos), (ssize_t)-EINVAL);
  memset(buf, 0xab, sizeof(buf));
  pos = 0;
  KT_EXPECT_EQ(t, kernel_write(it, buf, 4, &pos), 4);
  KT_EXPECT_EQ(t, pos, (loff_t)4);
  // Byte 3 is the last of the four written and held 3 before, so 0xab shows that the whole write
  // arrived.
  KT_EXPECT_EQ(t, n1.data[3], 0xab);
  KT_EXPECT_STREQ(t, calls_seen(), "RRW");

  ktest_capture_buffer<2048> log;
  log.start();
  // The results are kept and checked after the capture stops, so that messages from a failing
  // check do not mix with the captured log.
  ssize_t no_read = kernel_read(plain, buf, 8, &pos), no_write = kernel_write(plain, buf, 8, &pos);
  // This file does have a read_iter slot, so -EBADF comes from its missing read access and not
  // from a missing slot.
  ssize_t not_readable = kernel_read(wr, buf, 8, &pos);
  log.stop();
  KT_EXPECT_EQ(t, no_read, (ssize_t)-EINVAL);
  KT_EXPECT_EQ(t, no_write, (ssize_t)-EINVAL);
  KT_EXPECT_EQ(t, not_readable, (ssize_t)-EBADF);
  KT_EXPECT_TRUE(t, log.has("kernel read not supported for file"));
  KT_EXPECT_TRUE(t, log.has("kernel write not supported for file"));

  // Negative positions: refused, unless offsets are unsigned and the
  // count stays below the distance to 2^64.
  struct {
    unsigned int mode;
    loff_t pos;
    size_t count;
    ssize_t result;
  } const ranges[] = {
      {0, -4, 3, -EINVAL},
      {FM_UNSIGNED_OFFSET, -4, 4, -EOVERFLOW},
      {FM_UNSIGNED_OFFSET, -4, 3, 0},
      {0, LLONG_MAX - 2, 3, -EINVAL},
      {FM_UNSIGNED_OFFSET, LLONG_MAX - 2, 3, 0},
  };
  // As an unsigned offset -4 is 2^64 - 4: a count of 4 reaches 2^64 and overflows, while 3 stays
  // below it. LLONG_MAX - 2 plus 3 is 2^63, one past the signed range. Accepted rows return 0
  // because the position lies far beyond the 64 bytes of data.
  for (const auto &c : ranges) {
    // Only this bit is replaced, so the read and write modes survive. The last row leaves it set
    // on the file; the reads that follow use small positions, where it makes no difference.
    it->f_mode = (it->f_mode & ~FM_UNSIGNED_OFFSET) | c.mode;
    pos = c.pos;
    KT_EXPECT_EQ(t, kernel_read(it, buf, c.count, &pos), c.result);
  }

  // An empty segment, used to see which checks come before the shortcut for empty requests: a file
  // without the iterator slot still gets -EINVAL, while one with it gets 0.
  struct kvec kv = {buf, 0};
  struct iov_iter iter;
  struct kiocb kiocb;
  iov_iter_kvec(&iter, READ, &kv, 1, 0);
  pos = 0;
  KT_EXPECT_EQ(t, vfs_iter_read(plain, &iter, &pos, 0), (ssize_t)-EINVAL);
  init_sync_kiocb(&kiocb, it);
  calls_reset();
  KT_EXPECT_EQ(t, vfs_iocb_iter_read(it, &kiocb, &iter), 0);
  iov_iter_kvec(&iter, WRITE, &kv, 1, 0);
  KT_EXPECT_EQ(t, vfs_iocb_iter_write(it, &kiocb, &iter), 0);
  // The request was built for the other file, but the missing write_iter slot refuses the call
  // first.
  KT_EXPECT_EQ(t, vfs_iocb_iter_write(plain, &kiocb, &iter), (ssize_t)-EINVAL);
  KT_EXPECT_STREQ(t, calls_seen(), "");
  kv.iov_len = 8;
  // Changing the length in kv is not enough: the iterator carries its own total count, so it is
  // set up again with 8.
  iov_iter_kvec(&iter, READ, &kv, 1, 8);
  // These entries take the position from the request and advance it there, here from 16 to 24.
  // Byte 16 still holds 16 because the earlier write touched bytes 0 to 3 only.
  kiocb.ki_pos = 16;
  KT_EXPECT_EQ(t, vfs_iocb_iter_read(it, &kiocb, &iter), 8);
  KT_EXPECT_EQ(t, kiocb.ki_pos, (loff_t)24);
  KT_EXPECT_EQ(t, buf[0], 16);

  // The request a synchronous call builds: flags from the open flags and
  // the inode, the write hint of the file or else the inode.
  it->f_flags = O_RDWR | O_DIRECT | O_APPEND | __O_SYNC | O_DSYNC;
  // The file has been given no hint of its own at this point, so the request is expected to take 3
  // from the inode.
  n1.inode.i_write_hint = 3;
  init_sync_kiocb(&kiocb, it);
  KT_EXPECT_EQ(t, kiocb.ki_flags, KI_DIRECT | KI_APPEND | KI_SYNC | KI_DSYNC);
  KT_EXPECT_EQ(t, kiocb.ki_hint, 3);
  it->f_flags = O_RDWR;
  it->f_write_hint = 0x10000;  // does not fit: none
  // The open flags no longer ask for syncing, so KI_DSYNC can come only from the inode. KI_SYNC
  // must stay absent.
  n1.inode.i_flags = IF_SYNC;
  init_sync_kiocb(&kiocb, it);
  KT_EXPECT_EQ(t, kiocb.ki_flags, KI_DSYNC);
  // The inode still holds the hint 3, so 0 shows that a file hint that does not fit is dropped and
  // does not fall back to the inode's.
  KT_EXPECT_EQ(t, kiocb.ki_hint, 0);
  n1.inode.i_flags = 0;
  fput(it);
  fput(plain);
  fput(wr);
  releases_run();
}

// The generic seek operations of file tables.
enum seek_op { SETPOS, GENERIC, FIXED, NO_END, NO_END_SIZE, NOOP, NONE, DEFAULT };

// Calls the seek operations directly, without the system call layer and its own checks of whence
// and FM_SEEK. Each row sets the position and mode of one shared file, then checks the returned
// value and the position, which a refused seek must leave alone.
void t_seek_operations(struct ktest *t) {
  node_init(&n1, 64);
  struct file *f = open(&n1, O_RDWR);
  KT_ASSERT_TRUE(t, !IS_ERR(f));
  struct seek_case {
    enum seek_op op;
    loff_t offset;
    int whence;
    loff_t pos;       // the position before
    unsigned int mode;
    // The highest allowed offset for SETPOS and GENERIC, the size for FIXED and NO_END_SIZE. The
    // remaining operations are not given it, so their rows hold 0.
    loff_t limit;     // the operation's maximum or size
    loff_t result, pos_after;
  } const cases[] = {
      {SETPOS, -5, 0, 9, 0, 100, -EINVAL, 9},
      {SETPOS, -5000, 0, 9, FM_UNSIGNED_OFFSET, 100, -5000, -5000},
      {SETPOS, 101, 0, 9, 0, 100, -EINVAL, 9},
      {SETPOS, 100, 0, 9, 0, 100, 100, 100},
      {GENERIC, -10, SEEK_END, 0, 0, LLONG_MAX, 54, 54},
      {GENERIC, 0, SEEK_CUR, 100, 0, 50, 100, 100},
      {GENERIC, 10, SEEK_CUR, 45, 0, 50, -EINVAL, 45},
      {GENERIC, -5, SEEK_DATA, 0, 0, LLONG_MAX, -ENXIO, 0},
      {GENERIC, 70, SEEK_HOLE, 0, 0, LLONG_MAX, -ENXIO, 0},
      {GENERIC, 12, 7, 0, 0, LLONG_MAX, 12, 12},
      {FIXED, 0, SEEK_DATA, 0, 0, 100, -EINVAL, 0},
      {FIXED, 0, SEEK_END, 0, 0, 100, 100, 100},
      {NO_END, 0, SEEK_END, 0, 0, 0, -EINVAL, 0},
      {NO_END, 5, SEEK_CUR, 10, 0, 0, 15, 15},
      {NO_END_SIZE, 200, SEEK_SET, 0, 0, 100, -EINVAL, 0},
      {NO_END_SIZE, 20, SEEK_SET, 0, 0, 100, 20, 20},
      {NOOP, 99, SEEK_SET, 7, 0, 0, 7, 7},
      {NONE, 0, SEEK_SET, 7, 0, 0, -ESPIPE, 7},
      {DEFAULT, -5, SEEK_DATA, 0, 0, 0, -EINVAL, 0},
      {DEFAULT, 64, SEEK_DATA, 0, 0, 0, -ENXIO, 0},
      {DEFAULT, 10, SEEK_HOLE, 0, 0, 0, 64, 64},
      {DEFAULT, LLONG_MAX, SEEK_SET, 0, 0, 0, LLONG_MAX, LLONG_MAX},
      {DEFAULT, 0, SEEK_CUR, 33, 0, 0, 33, 33},
      {DEFAULT, -4, SEEK_END, 0, 0, 0, 60, 60},
      {DEFAULT, -5064, SEEK_END, 0, FM_UNSIGNED_OFFSET, 0, -5000, -5000},
  };
  for (const auto &c : cases) {
    // Written directly so that no row depends on where the previous one left the file.
    f->f_pos = c.pos;
    f->f_mode = (f->f_mode & ~FM_UNSIGNED_OFFSET) | c.mode;
    loff_t r = 0;
    switch (c.op) {
    case SETPOS: r = vfs_setpos(f, c.offset, c.limit); break;
    // The end is fixed at 64, so -10 from the end gives 54. With a maximum of 50, moving by 10
    // from 45 is refused, yet a move by 0 from 100 just reports 100, as nothing is set. An unknown
    // whence such as 7 acts like SEEK_SET.
    case GENERIC: r = generic_file_llseek_size(f, c.offset, c.whence, c.limit, 64); break;
    // The end comes from the size passed in, so SEEK_END gives 100 although the node holds 64
    // bytes.
    case FIXED: r = fixed_size_llseek(f, c.offset, c.whence, c.limit); break;
    case NO_END: r = no_seek_end_llseek(f, c.offset, c.whence); break;
    case NO_END_SIZE: r = no_seek_end_llseek_size(f, c.offset, c.whence, c.limit); break;
    // Succeeds without moving: the offset 99 is ignored and the current position 7 is returned.
    case NOOP: r = noop_llseek(f, c.offset, c.whence); break;
    case NONE: r = no_llseek(f, c.offset, c.whence); break;
    // The end comes from the node, so -4 from the end gives 60, and -5064 gives -5000, which is
    // accepted because that row has unsigned offsets. A negative SEEK_DATA offset gives -EINVAL
    // here but -ENXIO in the generic operation.
    case DEFAULT: r = default_llseek(f, c.offset, c.whence); break;
    }
    bool ok = KT_EXPECT_EQ(t, r, c.result);
    ok &= KT_EXPECT_EQ(t, f->f_pos, c.pos_after);
    if (!ok) ktest_note("seek case %d (%lld, %d)", (int)c.op, c.offset, c.whence);
  }
  // Only a move resets the change cookie.
  f->f_pos = 10;
  // Any non-zero value would do: seeking to 10, where the file already is, must keep it, and
  // seeking to 11 must clear it.
  f->f_version = 9;
  vfs_setpos(f, 10, 100);
  KT_EXPECT_EQ(t, f->f_version, 9ull);
  vfs_setpos(f, 11, 100);
  KT_EXPECT_EQ(t, f->f_version, 0ull);
  fput(f);
  releases_run();
}

// readahead and the two advice calls find their files in the table.
void t_page_cache_calls(struct ktest *t) {
  own_table tab(t);
  if (!tab) return;
  node_init(&n1, 64);
  // The mode argument makes this node a FIFO, which these calls refuse with different errors:
  // -ESPIPE from the advice calls and -EINVAL from readahead.
  node_init(&n2, 0, S_IFIFO | 0600);
  // The table is new and holds just these two files, so descriptor 9 in the rows below is not
  // open.
  int reg = tab.open_fd(&n1, O_RDONLY), fifo = tab.open_fd(&n2, O_RDONLY);
  KT_ASSERT_TRUE(t, reg >= 0 && fifo >= 0);
  struct {
    // On 32-bit x86, 250 and 272 are the advice calls and 225 is readahead. Offsets take two
    // arguments, which puts the advice of call 250 in the fifth, e, where 99 is not a known value,
    // and the byte count of readahead in the fourth, d.
    unsigned long nr, a, b, c, d, e, f;
    long result;
  } const cases[] = {
      {250, 9, 0, 0, 0, 0, 0, -EBADF},
      {250, (unsigned long)reg, 0, 0, 0, 99, 0, -EINVAL},
      {250, (unsigned long)fifo, 0, 0, 0, 0, 0, -ESPIPE},
      {272, 9, 0, 0, 0, 0, 0, -EBADF},
      {272, (unsigned long)fifo, 0, 0, 0, 0, 0, -ESPIPE},
      {225, 9, 0, 0, 8, 0, 0, -EBADF},
      {225, (unsigned long)fifo, 0, 0, 8, 0, 0, -EINVAL},
  };
  for (const auto &c : cases) KT_EXPECT_EQ(t, syscall(c.nr, c.a, c.b, c.c, c.d, c.e, c.f), c.result);
}

} // namespace

// A test function runs only if it is listed here, as the suite registered below is built from this
// array.
static const struct ktest_case read_write_cases[] = {
    KTEST_CASE(t_call_edge_cases),  KTEST_CASE(t_file_size_limit),  KTEST_CASE(t_kernel_io),
    KTEST_CASE(t_seek_operations),  KTEST_CASE(t_page_cache_calls),
};
KTEST_SUITE(read_write, read_write_cases);
