// Pipe figures: one-byte ping-pong round trips between two tasks over two
// pipes, beside the null system call; and 1 MiB moved through a pipe in
// 64 KiB writes, beside a 1 MiB memcpy, both timed in the same boot.  Not
// run by default: boot with "ktest=bench_pipe".
#include "nolvo/completion.h"
#include "nolvo/err.h"
#include "nolvo/file.h"
#include "nolvo/kthread.h"
#include "nolvo/ktest_bench.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/pipe_fs_i.h"
#include "nolvo/read_write.h"
#include "nolvo/string.h"
#include "nolvo/vmalloc.h"
#include "nolvo/fdtable.h"
#include "file_fixture.h"

using task_test::syscall;

namespace {

constexpr unsigned long UADDR = 0x36000000;
constexpr unsigned int UPAGES = 16;
constexpr unsigned int ROUNDS = 20000;
constexpr size_t MiB = 1u << 20, CHUNK = 65536;
constexpr unsigned int PASSES = 16;

struct peer {
  struct file *in, *out;  // the peer reads `in` and answers on `out` (null: only reads)
  size_t total;           // bytes to read, in reads of up to CHUNK
  char *buf;              // CHUNK bytes, the case's
  struct completion done;
};

int peer_body(void *p) {
  auto *a = (struct peer *)p;
  char *buf = a->buf;
  size_t left = a->total;
  while (left) {
    loff_t pos = 0;
    long n = kernel_read(a->in, buf, min(left, CHUNK), &pos);
    if (n <= 0) break;
    left -= (size_t)n;
    if (a->out) {
      pos = 0;
      if (kernel_write(a->out, buf, (size_t)n, &pos) != n) break;
    }
  }
  complete(&a->done);
  return 0;
}

// User pages, a descriptor table of the case's own and two pipes in it:
// fd[0], fd[1] and fd[2], fd[3].
struct pipe_pair {
  ktest_user_window uw;
  file_fixture::own_table tab;
  int fd[4] = {-1, -1, -1, -1};
  bool ok = false;
  pipe_pair(struct ktest *t, unsigned int pages) : uw(t, UADDR, pages), tab(t) {
    if (!uw || !tab) return;
    ok = !do_pipe_flags(fd, 0) && !do_pipe_flags(fd + 2, 0);
    if (!ok) KT_FAIL(t, "no pipes");
  }
};

} // namespace

static void t_bench_ping_pong(struct ktest *t) {
  pipe_pair pp(t, 1);
  if (!pp.ok) return;
  const int *fd = pp.fd;
  unsigned long ubuf = pp.uw.user(0);

  u64 start = ktest_cycles();
  for (unsigned int i = 0; i < ROUNDS; i++) syscall(20);
  u64 base = ktest_cycles() - start;

  char *buf = (char *)vmalloc(CHUNK);
  KT_ASSERT_TRUE(t, buf != nullptr);
  struct peer p = {fget_raw((unsigned int)fd[0]), fget_raw((unsigned int)fd[3]), ROUNDS, buf, {}};
  init_completion(&p.done);
  struct task_struct *k = kthread_run(peer_body, &p, "pipe_pong");
  KT_ASSERT_TRUE(t, !IS_ERR(k));
  start = ktest_cycles();
  for (unsigned int i = 0; i < ROUNDS; i++) {
    if (syscall(4, (unsigned long)fd[1], ubuf, 1) != 1 || syscall(3, (unsigned long)fd[2], ubuf, 1) != 1) {
      KT_FAIL(t, "round %u failed", i);
      break;
    }
  }
  u64 cycles = ktest_cycles() - start;
  wait_for_completion(&p.done);
  vfree(buf);
  fput(p.in);
  fput(p.out);
  ktest_bench_note(ROUNDS, cycles, "bench_pipe: one-byte ping-pong round trip");
  ktest_bench_note_vs(ROUNDS, cycles, ROUNDS, base, "the null system call", "bench_pipe: one-byte ping-pong round trip");
}

static void t_bench_throughput(struct ktest *t) {
  pipe_pair pp(t, UPAGES);
  if (!pp.ok) return;
  const int *fd = pp.fd;
  unsigned long ubuf = pp.uw.user(0);
  memset(&pp.uw.obj<char>(0), 'p', CHUNK);

  char *src = (char *)vmalloc(MiB), *dst = (char *)vmalloc(MiB);
  KT_ASSERT_TRUE(t, src && dst);
  memset(src, 'm', MiB);
  memset(dst, 0, MiB);  // both buffers warm before the timing
  u64 start = ktest_cycles();
  for (unsigned int i = 0; i < PASSES; i++) {
    memcpy(dst, src, MiB);
    __asm__ __volatile__("" ::"r"(dst) : "memory");
  }
  u64 base = ktest_cycles() - start;
  vfree(src);
  vfree(dst);

  char *buf = (char *)vmalloc(CHUNK);
  KT_ASSERT_TRUE(t, buf != nullptr);
  struct peer p = {fget_raw((unsigned int)fd[0]), nullptr, (size_t)PASSES * MiB, buf, {}};
  init_completion(&p.done);
  struct task_struct *k = kthread_run(peer_body, &p, "pipe_sink");
  KT_ASSERT_TRUE(t, !IS_ERR(k));
  start = ktest_cycles();
  for (unsigned int i = 0; i < PASSES; i++)
    for (size_t done = 0; done < MiB;) {
      long n = syscall(4, (unsigned long)fd[1], ubuf, CHUNK);
      if (n <= 0) {
        KT_FAIL(t, "write failed: %ld", n);
        i = PASSES;
        break;
      }
      done += (size_t)n;
    }
  wait_for_completion(&p.done);
  u64 cycles = ktest_cycles() - start;
  vfree(buf);
  fput(p.in);
  ktest_bench_note(PASSES, cycles, "bench_pipe: 1 MiB through a pipe");
  ktest_bench_note_vs(PASSES, cycles, PASSES, base, "a 1 MiB memcpy", "bench_pipe: 1 MiB through a pipe");
}

static const struct ktest_case bench_pipe_cases[] = {
    KTEST_CASE(t_bench_ping_pong),
    KTEST_CASE(t_bench_throughput),
};
KTEST_SUITE_CONFIGURED(bench_pipe, bench_pipe_cases);
