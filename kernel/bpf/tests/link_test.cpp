// Link objects: the two-step publication (an id that answers -EAGAIN until
// the descriptor is installed), lookups by id and descriptor, the freeing
// at the last reference, and an abandoned reservation that never detaches.
#include "nolvo/bpf_map.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/filter.h"
#include "nolvo/ktest.h"
#include "nolvo/workqueue.h"
#include "nolvo/sched.h"
#include "nolvo/task_work.h"

namespace {

struct test_link {
  struct bpf_link link;
  int released, freed;
};

int releases, deallocs;

void test_release(struct bpf_link *) { releases++; }
void test_dealloc(struct bpf_link *) { deallocs++; }

const struct bpf_link_ops test_link_ops = {.release = test_release, .dealloc = test_dealloc};

// Runs the deferred closes, then any link free they handed to the work
// queue (a close that runs with preemption off frees from there).
void settle() {
  task_work_run_all();
  flush_delayed_fput();
  flush_workqueue(system_wq);
}

void published_link(struct ktest *t) {
  releases = deallocs = 0;
  static struct test_link tl;
  struct bpf_prog *prog = bpf_prog_alloc(bpf_prog_size(1), 0);
  KT_ASSERT_TRUE(t, prog != nullptr);
  bpf_link_setup(&tl.link, LINK_TYPE_NETNS, &test_link_ops, prog);
  struct bpf_link_reservation res = {};
  KT_ASSERT_EQ(t, bpf_link_reserve(&tl.link, &res), 0);
  KT_EXPECT_GT(t, res.id, 0u);
  KT_EXPECT_EQ(t, tl.link.id, 0u);
  KT_EXPECT_EQ(t, PTR_ERR(bpf_link_find_by_id(res.id)), -EAGAIN);  // reserved, not reachable
  int fd = bpf_link_publish(&res);
  KT_ASSERT_GE(t, fd, 0);
  KT_EXPECT_EQ(t, tl.link.id, res.id);
  struct bpf_link *found = bpf_link_find_by_id(res.id);
  KT_EXPECT_TRUE(t, found == &tl.link);
  bpf_link_drop(found);
  found = bpf_link_by_fd(fd);
  KT_EXPECT_TRUE(t, found == &tl.link);
  bpf_link_drop(found);
  KT_EXPECT_EQ(t, releases, 0);
  __close_fd(current_task->files, (unsigned int)fd);
  settle();
  KT_EXPECT_EQ(t, releases, 1);  // detached once, then freed
  KT_EXPECT_EQ(t, deallocs, 1);
  KT_EXPECT_EQ(t, PTR_ERR(bpf_link_find_by_id(res.id)), -ENOENT);
}

void abandoned_reservation(struct ktest *t) {
  releases = deallocs = 0;
  static struct test_link tl;
  struct bpf_prog *prog = bpf_prog_alloc(bpf_prog_size(1), 0);
  KT_ASSERT_TRUE(t, prog != nullptr);
  bpf_link_setup(&tl.link, LINK_TYPE_CGROUP, &test_link_ops, prog);
  struct bpf_link_reservation res = {};
  KT_ASSERT_EQ(t, bpf_link_reserve(&tl.link, &res), 0);
  u32 id = res.id;
  bpf_link_unreserve(&res);
  settle();
  KT_EXPECT_EQ(t, releases, 0);  // the attachment never happened
  KT_EXPECT_EQ(t, deallocs, 1);
  KT_EXPECT_EQ(t, atomic64_read(&prog->aux->refs), 1);  // still the caller's
  KT_EXPECT_EQ(t, PTR_ERR(bpf_link_find_by_id(id)), -ENOENT);
  bpf_prog_put(prog);
}

void lookups_refused(struct ktest *t) {
  KT_EXPECT_EQ(t, PTR_ERR(bpf_link_find_by_id(0)), -ENOENT);
  KT_EXPECT_EQ(t, PTR_ERR(bpf_link_find_by_id(0x7ffffffe)), -ENOENT);
  KT_EXPECT_EQ(t, PTR_ERR(bpf_link_by_fd(1000)), -EBADF);
  KT_EXPECT_EQ(t, PTR_ERR(bpf_map_by_fd(1000)), -EBADF);
}

const struct ktest_case cases[] = {
    KTEST_CASE(published_link),
    KTEST_CASE(abandoned_reservation),
    KTEST_CASE(lookups_refused),
};

}  // namespace

KTEST_SUITE(bpf_link, cases);
