// Bio figures on the test RAM disk: 4 KiB bios allocated, submitted and
// completed, beside a 4 KiB memcpy timed in the same boot; and the same
// bios from a thread in a non-root block control group without rules,
// beside the root group.  Not run by default: boot with "ktest=bench_bio".
#include "nolvo/bio.h"
#include "nolvo/blk-cgroup.h"
#include "nolvo/completion.h"
#include "nolvo/err.h"
#include "nolvo/kthread.h"
#include "nolvo/blkdev.h"
#include "nolvo/kernel.h"
#include "nolvo/ktest_bench.h"
#include "nolvo/mm.h"
#include "nolvo/string.h"
#include "test_ramdisk.h"

namespace {

constexpr unsigned int rounds = 20000;

void bench_end(struct bio *bio) { (*(unsigned int *)bio->owner_data)++; }

void t_bench_4k_bios(struct ktest *t) {
  static struct test_ramdisk rd;
  KT_ASSERT_EQ(t, test_ramdisk_init(&rd, "bench", 2048), 0);
  struct page *page = alloc_page(GFP_KERNEL);
  KT_ASSERT_TRUE(t, page != nullptr);
  unsigned int completed = 0;
  u64 start = ktest_cycles();
  for (unsigned int i = 0; i < rounds; i++) {
    struct bio *bio = bio_alloc(GFP_NOIO, 1);
    bio->disk = &rd.disk;
    bio->op_flags = (i & 1) ? REQ_OP_WRITE : REQ_OP_READ;
    bio->cursor.sector = (u64)(i % 256) * 8;
    __bio_add_page(bio, page, 4096, 0);
    bio->on_complete = bench_end;
    bio->owner_data = &completed;
    submit_bio(bio);
    bio_put(bio);
  }
  u64 cycles = ktest_cycles() - start;
  KT_EXPECT_EQ(t, completed, rounds);

  // The same data moved by memcpy, between the page and a buffer, each
  // copy read back so that it cannot be dropped.
  static unsigned char buf[4096];
  unsigned char *mem = (unsigned char *)page_address(page);
  unsigned int sum = 0;
  u64 base_start = ktest_cycles();
  for (unsigned int i = 0; i < rounds; i++) {
    if (i & 1)
      memcpy(mem, buf, sizeof(buf));
    else
      memcpy(buf, mem, sizeof(buf));
    sum += READ_ONCE(buf[i & 4095]) + READ_ONCE(mem[(i * 7) & 4095]);
  }
  u64 base = ktest_cycles() - base_start;
  KT_EXPECT_GE(t, sum, 0u);
  ktest_bench_note(rounds, cycles, "bench_bio: 4 KiB bios allocated, submitted and completed");
  ktest_bench_note_vs(rounds, cycles, rounds, base, "4 KiB memcpy", "bench_bio: 4 KiB bio");
  __free_page(page);
  test_ramdisk_exit(&rd);
}

// 4 KiB bios to the disk: the cycles they took.
u64 run_bios(struct test_ramdisk *rd, struct page *page, unsigned int *completed) {
  u64 start = ktest_cycles();
  for (unsigned int i = 0; i < rounds; i++) {
    struct bio *bio = bio_alloc(GFP_NOIO, 1);
    bio->disk = &rd->disk;
    bio->op_flags = (i & 1) ? REQ_OP_WRITE : REQ_OP_READ;
    bio->cursor.sector = (u64)(i % 256) * 8;
    __bio_add_page(bio, page, 4096, 0);
    bio->on_complete = bench_end;
    bio->owner_data = completed;
    submit_bio(bio);
    bio_put(bio);
  }
  return ktest_cycles() - start;
}

struct group_run {
  struct test_ramdisk *rd;
  struct page *page;
  struct cgroup_css *css;  // none: the root group
  unsigned int completed;
  u64 cycles;
  struct completion done;
};

int group_thread(void *arg) {
  auto *run = (struct group_run *)arg;
  if (run->css) kthread_associate_blkcg(run->css);
  run->cycles = run_bios(run->rd, run->page, &run->completed);
  if (run->css) kthread_associate_blkcg(nullptr);
  complete(&run->done);
  return 0;
}

u64 run_in_thread(struct ktest *t, struct test_ramdisk *rd, struct page *page, struct cgroup_css *css) {
  static struct group_run run;
  run = {rd, page, css, 0, 0, {}};
  init_completion(&run.done);
  struct task_struct *k = kthread_run(group_thread, &run, "bench-bio");
  if (IS_ERR(k)) return 0;
  wait_for_completion(&run.done);
  KT_EXPECT_EQ(t, run.completed, rounds);
  return run.cycles;
}

void t_bench_group_bios(struct ktest *t) {
  static struct test_ramdisk rd;
  KT_ASSERT_EQ(t, test_ramdisk_init(&rd, "benchg", 2048), 0);
  struct page *page = alloc_page(GFP_KERNEL);
  KT_ASSERT_TRUE(t, page != nullptr);
  // A group below the root outside the cgroup core, with no limits.
  struct cgroup_css *css = io_cgrp_subsys.css_alloc(&blkcg_root.css);
  KT_ASSERT_TRUE(t, !IS_ERR(css));
  css_init(css, &blkcg_root.css);
  css->controller = &io_cgrp_subsys;
  css->group = blkcg_root.css.group;
  u64 root = run_in_thread(t, &rd, page, nullptr);
  u64 group = run_in_thread(t, &rd, page, css);
  ktest_bench_note(rounds, group, "bench_bio: 4 KiB bios from a group without rules");
  ktest_bench_note_vs(rounds, group, rounds, root, "the root group", "bench_bio: 4 KiB bio in a group");
  blkcg_drop_groups(css_to_blkcg(css));
  synchronize_rcu();
  rcu_barrier();
  css_unlink(css);
  io_cgrp_subsys.css_free(css);
  __free_page(page);
  test_ramdisk_exit(&rd);
}

const struct ktest_case bench_cases[] = {
    KTEST_CASE(t_bench_4k_bios),
    KTEST_CASE(t_bench_group_bios),
};

} // namespace

KTEST_SUITE_CONFIGURED(bench_bio, bench_cases);
