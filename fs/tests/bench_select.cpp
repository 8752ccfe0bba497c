// poll and select with a zero timeout over 1, 31 and 200 ready files
// (the stack block alone, then allocated blocks and bitmaps), each beside
// the files' poll slots called directly in the same boot, and one call
// beside the null system call.  Not run by default: boot with
// "ktest=bench_select".
#include "file_fixture.h"
#include "poll_file.h"
#include "nolvo/ktest_bench.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/string.h"

using namespace file_fixture;

namespace {

constexpr unsigned long UADDR = 0x37000000;
constexpr unsigned int ROUNDS = 2000, MAX_FILES = 200;
enum : unsigned long { NR_GETPID = 20, NR_SELECT = 142, NR_POLL = 168 };

struct pollrec {
  s32 fd;
  s16 events, revents;
};

poll_file::record rec;

} // namespace

static void t_bench_poll_and_select(struct ktest *t) {
  ktest_user_window uw(t, UADDR, 2);
  if (!uw) return;
  own_table tab(t);
  if (!tab) return;
  poll_file::init(&rec, POLLIN);
  struct file *files[MAX_FILES];
  for (unsigned int i = 0; i < MAX_FILES; i++) {
    int fd = poll_file::open_fd(&rec);
    KT_ASSERT_EQ(t, fd, (int)i);
    files[i] = current_task->files->fdv->fd[fd];
    uw.obj<pollrec>(i * sizeof(pollrec)) = {fd, (s16)POLLIN, 0};
  }
  // A zero timeout: {0, 0} after the records.
  const unsigned long tv = uw.user(MAX_FILES * sizeof(pollrec));
  memset(&uw.obj<char>(MAX_FILES * sizeof(pollrec)), 0, 8);
  const unsigned long in = tv + 8;

  u64 start = ktest_cycles();
  for (unsigned int i = 0; i < ROUNDS; i++) syscall(NR_GETPID);
  u64 null_cycles = ktest_cycles() - start;

  static const unsigned int counts[] = {1, 31, MAX_FILES};
  for (unsigned int n : counts) {
    start = ktest_cycles();
    for (unsigned int i = 0; i < ROUNDS; i++)
      for (unsigned int j = 0; j < n; j++) vfs_poll(files[j], nullptr);
    u64 base = ktest_cycles() - start;

    start = ktest_cycles();
    for (unsigned int i = 0; i < ROUNDS; i++)
      if (syscall(NR_POLL, uw.user(0), n, 0) != (long)n) {
        KT_FAIL(t, "poll of %u files failed", n);
        return;
      }
    u64 cycles = ktest_cycles() - start;
    ktest_bench_note_vs(ROUNDS, cycles, ROUNDS, base, "the poll slots called directly",
                        "bench_select: poll of %u ready files", n);
    if (n == 1) ktest_bench_note_vs(ROUNDS, cycles, ROUNDS, null_cycles, "the null call", "bench_select: poll of 1 ready file");

    start = ktest_cycles();
    for (unsigned int i = 0; i < ROUNDS; i++) {
      // The call overwrites the set with its result: all bits come back.
      for (unsigned int w = 0; w < (n + 31) / 32; w++) uw.obj<u32>(in - UADDR + w * 4) = ~0u;
      if (n % 32) uw.obj<u32>(in - UADDR + n / 32 * 4) = (1u << (n % 32)) - 1;
      if (syscall(NR_SELECT, n, in, 0, 0, tv) != (long)n) {
        KT_FAIL(t, "select of %u files failed", n);
        return;
      }
    }
    cycles = ktest_cycles() - start;
    ktest_bench_note_vs(ROUNDS, cycles, ROUNDS, base, "the poll slots called directly",
                        "bench_select: select of %u ready files", n);
  }
}

static const struct ktest_case bench_select_cases[] = {
    KTEST_CASE(t_bench_poll_and_select),
};
KTEST_SUITE_CONFIGURED(bench_select, bench_select_cases);
