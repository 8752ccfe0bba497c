// Kernel signallers of an event counter: eventfd_signal clamps at 2^64-1
// (which only it can reach, shown as POLLERR), and a call from inside one
// of its own wake-ups adds nothing and warns once.
#include "call_scene.h"
#include "nolvo/eventfd.h"
#include "nolvo/err.h"
#include "nolvo/file.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/poll.h"

using call_scene::file_at;
using call_scene::scene;
using file_fixture::syscall;

namespace {

enum : unsigned long { NR_CLOSE = 6, NR_EVENTFD2 = 328 };

struct nested_signal {
  struct poll_table pt;
  struct wait_entry wait;
  struct eventfd_ctx *ctx;
  int calls;
  u64 added;
};

int nested_wake(struct wait_entry *wait, unsigned int, int, void *) {
  struct nested_signal *n = container_of(wait, struct nested_signal, wait);
  n->calls++;
  n->added += eventfd_signal(n->ctx, 1);
  return 0;
}

void nested_queue(struct file *, struct wait_queue_head *head, struct poll_table *pt) {
  struct nested_signal *n = container_of(pt, struct nested_signal, pt);
  init_waitqueue_func_entry(&n->wait, nested_wake, nullptr);
  add_wait_queue(head, &n->wait);
}

void t_signal_clamps_and_nests(struct ktest *t) {
  scene s(t);
  KT_ASSERT_TRUE(t, s);
  long fd = syscall(NR_EVENTFD2, 3, 0);
  KT_ASSERT_GE(t, fd, 0l);
  struct eventfd_ctx *ctx = eventfd_ctx_fdget((int)fd);
  KT_ASSERT_TRUE(t, !IS_ERR(ctx));
  struct file *file = file_at((int)fd);
  KT_EXPECT_EQ(t, eventfd_signal(ctx, 10), 10ull);
  KT_EXPECT_EQ(t, eventfd_signal(ctx, ~0ull), ~0ull - 13);  // clamped
  KT_EXPECT_EQ(t, eventfd_count(ctx), ~0ull);
  KT_EXPECT_EQ(t, vfs_poll(file, nullptr), POLLIN | POLLERR);
  KT_EXPECT_EQ(t, eventfd_signal(ctx, 5), 0ull);

  // A signal from inside the wake-up of another adds nothing, with one warning.
  struct nested_signal n = {};
  n.ctx = ctx;
  poll_table_init(&n.pt, nested_queue);
  vfs_poll(file, &n.pt);
  u64 taken = 0;
  ktest_capture_buffer<2048> log;
  log.start();
  KT_EXPECT_EQ(t, eventfd_ctx_remove_wait_queue(ctx, &n.wait, &taken), 0);  // unqueues before waking
  KT_EXPECT_EQ(t, taken, ~0ull);
  vfs_poll(file, &n.pt);
  eventfd_signal(ctx, 2);
  eventfd_signal(ctx, 2);
  log.stop();
  KT_EXPECT_EQ(t, n.calls, 2);
  KT_EXPECT_EQ(t, n.added, 0ull);
  KT_EXPECT_EQ(t, eventfd_count(ctx), 4ull);
  KT_EXPECT_EQ(t, log.count("cut here"), 1u);
  eventfd_ctx_remove_wait_queue(ctx, &n.wait, &taken);
  eventfd_ctx_put(ctx);
  KT_EXPECT_EQ(t, syscall(NR_CLOSE, (unsigned long)fd), 0l);
}

const struct ktest_case eventfd_cases[] = {
    KTEST_CASE(t_signal_clamps_and_nests),
};

} // namespace

KTEST_SUITE(eventfd_signal, eventfd_cases);
