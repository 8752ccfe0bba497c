// One-byte reads and writes through the read and write calls, per second:
// on a table with one owner (the lookup takes no reference) and on a
// shared one (a reference and the position lock per call), each beside
// the file's own slot called directly in the same boot.  Not run by
// default: boot with "ktest=bench_file_rw".
#include "file_fixture.h"
#include "nolvo/ktest_bench.h"
#include "nolvo/ktest_usermem.h"

using namespace file_fixture;

namespace {

struct node n1;
constexpr unsigned long UADDR = 0x34000000;
constexpr unsigned int ROUNDS = 20000;

} // namespace

static void t_bench_one_byte_calls(struct ktest *t) {
  ktest_user_window uw(t, UADDR);
  if (!uw) return;
  own_table tab(t);
  if (!tab) return;
  node_init(&n1, DATA);
  int fd = tab.open_fd(&n1, O_RDWR);
  KT_ASSERT_GE(t, fd, 0);
  struct file *f = current_task->files->fdv->fd[fd];
  char __user *buf = (char __user *)uw.user(0);

  for (int write = 0; write < 2; write++) {
    const char *what = write ? "write" : "read";
    // The position goes back to 0 now and then, so that every call moves a byte.
    loff_t pos = 0;
    u64 start = ktest_cycles();
    for (unsigned int i = 0; i < ROUNDS; i++) {
      if (!(i & 4095)) pos = 0;
      if (write)
        f->f_op->write(f, buf, 1, &pos);
      else
        f->f_op->read(f, buf, 1, &pos);
    }
    u64 base = ktest_cycles() - start;
    for (int shared = 0; shared < 2; shared++) {
      if (shared) refcount_inc(&tab.table()->count);
      const unsigned long nr = write ? 4 : 3;
      start = ktest_cycles();
      for (unsigned int i = 0; i < ROUNDS; i++) {
        if (!(i & 4095)) f->f_pos = 0;
        if (syscall(nr, (unsigned long)fd, (unsigned long)buf, 1) != 1) {
          KT_FAIL(t, "%s call %u failed", what, i);
          break;
        }
      }
      u64 cycles = ktest_cycles() - start;
      if (shared) refcount_dec(&tab.table()->count);
      const char *table = shared ? "shared table" : "single-owner table";
      ktest_bench_note(ROUNDS, cycles, "bench_file_rw: one-byte %s, %s", what, table);
      ktest_bench_note_vs(ROUNDS, cycles, ROUNDS, base, "the slot called directly", "bench_file_rw: one-byte %s, %s",
                          what, table);
    }
  }
}

static const struct ktest_case bench_file_rw_cases[] = {
    KTEST_CASE(t_bench_one_byte_calls),
};
KTEST_SUITE_CONFIGURED(bench_file_rw, bench_file_rw_cases);
