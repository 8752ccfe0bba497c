// The block control group and its throttling policy on a published test
// disk: the policy registry, configuration lines, top-down group creation
// with its fallbacks, the throttling arithmetic and "max" lines, the
// statistics fold and the delay at return to user mode.
#include "nolvo/bio.h"
#include "nolvo/blk-cgroup.h"
#include "nolvo/blkdev.h"
#include "nolvo/completion.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/gendisk.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/kthread.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/rcupdate.h"
#include "nolvo/sched.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/timekeeping.h"
#include "../blk_throttle.h"
#include "test_disk.h"
#include "test_ramdisk.h"

namespace {

// A blkcg outside the cgroup core: allocated by the controller, placed
// below parent and marked not reference-counted (or given a dying count).
struct blkcg *fake_blkcg(struct blkcg *parent, bool dying = false) {
  struct cgroup_css *css = io_cgrp_subsys.css_alloc(&parent->css);
  if (IS_ERR(css)) return nullptr;
  css_init(css, &parent->css);
  css->controller = &io_cgrp_subsys;
  css->group = parent->css.group;  // statistics updates are marked on the root group
  if (dying) {
    css_get(css);  // keeps the count above 0 once killed
    percpu_ref_kill(&css->refs);
  }
  return css_to_blkcg(css);
}

void fake_blkcg_free(struct blkcg *blkcg) {
  blkcg_drop_groups(blkcg);
  synchronize_rcu();
  // The first barrier runs the groups' reference switches, whose last put
  // queues each group's free (it drops its blkcg reference); the second
  // waits for those before the blkcg goes.
  rcu_barrier();
  rcu_barrier();
  css_unlink(&blkcg->css);
  io_cgrp_subsys.css_free(&blkcg->css);
}

struct bio *bare_bio(struct gendisk *disk, unsigned int op, unsigned int bytes) {
  struct bio *bio = bio_alloc_bioset(GFP_KERNEL, 0, nullptr);
  if (!bio) return nullptr;
  bio->disk = disk;
  bio->op_flags = op;
  bio->cursor.bytes_left = bytes;
  return bio;
}

struct blkcg_policy dummy_policies[6];

void t_policy_registry(struct ktest *t) {
  int free_slots = 0;
  for (int i = 0; i < BLKCG_MAX_POLS; i++) free_slots += !blkcg_policy_table[i];
  KT_ASSERT_EQ(t, free_slots, BLKCG_MAX_POLS - 1);  // the throttling policy holds one
  // A policy that allocates group data but cannot free it is refused.
  struct blkcg_policy lopsided = {};
  lopsided.group_data_alloc = [](gfp_t, struct request_queue *, struct blkcg *) -> struct blkg_pstate * {
    return nullptr;
  };
  KT_EXPECT_EQ(t, blkcg_policy_register(&lopsided), -ENOSPC);
  for (int i = 0; i < free_slots; i++) KT_EXPECT_EQ(t, blkcg_policy_register(&dummy_policies[i]), 0);
  ktest_capture_buffer<512> log;
  log.start();
  KT_EXPECT_EQ(t, blkcg_policy_register(&dummy_policies[5]), -ENOSPC);
  log.stop();
  KT_EXPECT_TRUE(t, log.has("blkcg_policy_register: BLKCG_MAX_POLS too small"));
  for (int i = 0; i < free_slots; i++) blkcg_policy_unregister(&dummy_policies[i]);
  free_slots = 0;
  for (int i = 0; i < BLKCG_MAX_POLS; i++) free_slots += !blkcg_policy_table[i];
  KT_EXPECT_EQ(t, free_slots, BLKCG_MAX_POLS - 1);
}

// Per-cgroup policy data, which the throttling policy does not keep: every
// existing state gets it at registration, a new state at allocation, and a
// failed allocation leaves nothing behind.
struct {
  int live, inits, fail_at;  // fail_at: the allocation that fails, counting from 1
} cpd_probe;

struct blkcg_pstate *cpd_alloc(gfp_t gfp) {
  if (cpd_probe.fail_at && --cpd_probe.fail_at == 0) return nullptr;
  auto *cpd = (struct blkcg_pstate *)kzalloc(sizeof(struct blkcg_pstate), gfp);
  if (cpd) cpd_probe.live++;
  return cpd;
}

void t_cgroup_data(struct ktest *t) {
  struct blkcg *a = fake_blkcg(&blkcg_root), *b = fake_blkcg(a);
  KT_ASSERT_TRUE(t, a && b);
  static struct blkcg_policy pol;
  pol = {};
  pol.cgroup_data_alloc = cpd_alloc;
  pol.cgroup_data_init = [](struct blkcg_pstate *) { cpd_probe.inits++; };
  pol.cgroup_data_free = [](struct blkcg_pstate *cpd) {
    cpd_probe.live--;
    kfree(cpd);
  };
  cpd_probe = {0, 0, 2};
  KT_EXPECT_EQ(t, blkcg_policy_register(&pol), -ENOSPC);
  KT_EXPECT_EQ(t, cpd_probe.live, 0);
  int free_slots = 0;
  for (int i = 0; i < BLKCG_MAX_POLS; i++) free_slots += !blkcg_policy_table[i];
  KT_EXPECT_EQ(t, free_slots, BLKCG_MAX_POLS - 1);

  cpd_probe = {0, 0, 0};
  KT_ASSERT_EQ(t, blkcg_policy_register(&pol), 0);
  int id = pol.policy_id;
  struct blkcg *states[] = {&blkcg_root, a, b};
  for (struct blkcg *s : states) {
    struct blkcg_pstate *cpd = s->policy_data[id];
    KT_EXPECT_TRUE(t, cpd && cpd->blkcg == s && cpd->policy_id == id);
  }
  KT_EXPECT_GE(t, cpd_probe.live, 3);
  KT_EXPECT_EQ(t, cpd_probe.inits, cpd_probe.live);
  struct blkcg *c = fake_blkcg(a);
  KT_ASSERT_TRUE(t, c != nullptr);
  KT_EXPECT_TRUE(t, c->policy_data[id] && c->policy_data[id]->blkcg == c);
  int live = cpd_probe.live;
  cpd_probe.fail_at = 1;
  struct cgroup_css *refused = io_cgrp_subsys.css_alloc(&a->css);
  KT_EXPECT_EQ(t, PTR_ERR(refused), (long)-ENOMEM);
  KT_EXPECT_EQ(t, cpd_probe.live, live);
  fake_blkcg_free(c);
  KT_EXPECT_EQ(t, cpd_probe.live, live - 1);
  blkcg_policy_unregister(&pol);
  KT_EXPECT_EQ(t, cpd_probe.live, 0);
  KT_EXPECT_TRUE(t, a->policy_data[id] == nullptr && blkcg_policy_table[id] == nullptr);
  fake_blkcg_free(b);
  fake_blkcg_free(a);
}

void t_conf_lines(struct ktest *t) {
  static struct test_disk td;  // large: kept off the stack
  KT_ASSERT_EQ(t, test_disk_init(&td, "cgd", 2048), 0);
  struct blkcg *c = fake_blkcg(&blkcg_root);
  KT_ASSERT_TRUE(t, c != nullptr);
  unsigned int major = td.major;
  struct blkcg_policy inactive = {};
  KT_ASSERT_EQ(t, blkcg_policy_register(&inactive), 0);
  static const struct {
    const char *fmt;  // %u is the test disk's major
    int result;
    const char *body;
  } rows[] = {
      {"%u:0 rbps=4096", 0, "rbps=4096"},
      {"  %u:0 \t wiops=5", 0, "wiops=5"},
      {"%u:0rbps=4096", -EINVAL, nullptr},
      {"%u:0", -EINVAL, nullptr},
      {"%u rbps=1", -EINVAL, nullptr},
      {"%u:1 rbps=4096", -ENODEV, nullptr},      // no partition 1, and no such disk either
      {"%u:17 rbps=4096", -ENODEV, nullptr},
      // Minor and major numbers beyond their fields are refused, not folded into another device's number.
      {"%u:1048576 rbps=4096", -ENODEV, nullptr},
      {"4096:0 rbps=4096", -ENODEV, nullptr},
  };
  for (const auto &r : rows) {
    char line[64];
    snprintf(line, sizeof(line), r.fmt, major);
    struct blkg_conf_state ctx;
    int ret = blkg_conf_prep(c, &throttle_policy, line, &ctx);
    KT_EXPECT_EQ(t, ret, r.result);
    if (!ret) {
      KT_EXPECT_STREQ(t, ctx.body, r.body);
      KT_EXPECT_TRUE(t, ctx.blkg->blkcg == c && ctx.blkg->parent == td.disk->queue->root_blkg);
      blkg_conf_finish(&ctx);
    }
  }
  // A minor beyond 20 bits would otherwise have named major + 1 (here: the test disk).
  if (major > 0) {
    char line[64];
    snprintf(line, sizeof(line), "%u:%u rbps=4096", major - 1, 1u << 20);
    struct blkg_conf_state ctx;
    KT_EXPECT_EQ(t, blkg_conf_prep(c, &throttle_policy, line, &ctx), -ENODEV);
  }
  {
    char line[64];
    snprintf(line, sizeof(line), "%u:0 x=1", major);
    struct blkg_conf_state ctx;
    KT_EXPECT_EQ(t, blkg_conf_prep(c, &inactive, line, &ctx), -EOPNOTSUPP);
  }
  blkcg_policy_unregister(&inactive);
  fake_blkcg_free(c);
  test_disk_exit(&td);
}

void t_bind_top_down(struct ktest *t) {
  static struct test_disk td;  // large: kept off the stack
  KT_ASSERT_EQ(t, test_disk_init(&td, "cgb", 2048), 0);
  struct request_queue *q = td.disk->queue;
  struct blkcg *c1 = fake_blkcg(&blkcg_root), *c2 = fake_blkcg(c1), *c3 = fake_blkcg(c2);
  KT_ASSERT_TRUE(t, c1 && c2 && c3);
  struct bio *bio = bare_bio(td.disk, REQ_OP_READ, 4096);
  KT_ASSERT_TRUE(t, bio != nullptr);
  bio_associate_blkg_from_css(bio, &c3->css);
  struct blkg *g3 = bio->cgroup_link;
  KT_ASSERT_TRUE(t, g3 != nullptr);
  KT_EXPECT_TRUE(t, g3->blkcg == c3);
  KT_EXPECT_TRUE(t, g3->parent && g3->parent->blkcg == c2);
  KT_EXPECT_TRUE(t, g3->parent->parent && g3->parent->parent->blkcg == c1);
  KT_EXPECT_TRUE(t, g3->parent->parent->parent == q->root_blkg);
  KT_EXPECT_TRUE(t, blkg_to_tg(g3) != nullptr);  // the active policy's data came with it

  // A middle group that cannot be made: the bio takes the closest existing ancestor's group.
  struct blkcg *d2 = fake_blkcg(c1, true), *d3 = fake_blkcg(d2);
  KT_ASSERT_TRUE(t, d2 && d3);
  bio_associate_blkg_from_css(bio, &d3->css);
  KT_EXPECT_TRUE(t, bio->cgroup_link == g3->parent->parent);

  // A torn-down group stays allocated for the bios holding it; a new
  // binding to the gone state falls back to the ancestor.
  bio_associate_blkg_from_css(bio, &c3->css);
  KT_EXPECT_TRUE(t, bio->cgroup_link == g3);
  blkcg_drop_groups(c3);
  KT_EXPECT_FALSE(t, g3->online);
  KT_EXPECT_TRUE(t, blkg_find(c3, q, false) == nullptr);
  KT_EXPECT_TRUE(t, bio->cgroup_link == g3 && g3->blkcg == c3);
  struct bio *later = bare_bio(td.disk, REQ_OP_READ, 4096);
  KT_ASSERT_TRUE(t, later != nullptr);
  bio_associate_blkg_from_css(later, &blkcg_root.css);
  KT_EXPECT_TRUE(t, later->cgroup_link == q->root_blkg);
  bio_put(later);
  bio_put(bio);

  fake_blkcg_free(d3);
  fake_blkcg_free(d2);
  fake_blkcg_free(c3);
  fake_blkcg_free(c2);
  fake_blkcg_free(c1);
  test_disk_exit(&td);
}

// Online counts: a child pins its parent, and the last unpin drops the
// groups and unpins the parent in turn.  A child that comes online under a
// parent already at zero leaves that count saturated: the parent's groups
// are not dropped twice and its ancestors are not unpinned for it.
void t_online_refs(struct ktest *t) {
  static struct test_disk td;  // large: kept off the stack
  KT_ASSERT_EQ(t, test_disk_init(&td, "cgo", 2048), 0);
  struct request_queue *q = td.disk->queue;
  unsigned int root_refs = refcount_read(&blkcg_root.online_refs);
  struct blkcg *p = fake_blkcg(&blkcg_root), *ch = fake_blkcg(p), *late = fake_blkcg(p);
  KT_ASSERT_TRUE(t, p && ch && late);
  io_cgrp_subsys.state_online(&p->css);
  io_cgrp_subsys.state_online(&ch->css);
  KT_EXPECT_EQ(t, refcount_read(&blkcg_root.online_refs), root_refs + 1);
  KT_EXPECT_EQ(t, refcount_read(&p->online_refs), 2u);
  struct bio *bio = bare_bio(td.disk, REQ_OP_READ, 4096);
  KT_ASSERT_TRUE(t, bio != nullptr);
  bio_associate_blkg_from_css(bio, &ch->css);
  bio_put(bio);
  struct blkg *gp = blkg_find(p, q, false);
  KT_ASSERT_TRUE(t, gp != nullptr);
  io_cgrp_subsys.state_offline(&p->css);  // its online child still pins it
  KT_EXPECT_TRUE(t, gp->online);
  io_cgrp_subsys.state_offline(&ch->css);
  KT_EXPECT_FALSE(t, gp->online);
  KT_EXPECT_EQ(t, refcount_read(&blkcg_root.online_refs), root_refs);
  ktest_capture_buffer<2048> log;  // the saturation warnings
  log.start();
  io_cgrp_subsys.state_online(&late->css);
  io_cgrp_subsys.state_offline(&late->css);
  log.stop();
  KT_EXPECT_EQ(t, refcount_read(&blkcg_root.online_refs), root_refs);
  KT_EXPECT_TRUE(t, q->root_blkg && q->root_blkg->online);
  fake_blkcg_free(late);
  fake_blkcg_free(ch);
  fake_blkcg_free(p);
  test_disk_exit(&td);
}

// A group of a fresh control group on the test disk, made through a configuration line.
struct throttle_group *conf_group(struct ktest *t, struct test_disk *td, struct blkcg *c) {
  char line[32];
  snprintf(line, sizeof(line), "%u:0 ", td->major);
  struct blkg_conf_state ctx;
  if (blkg_conf_prep(c, &throttle_policy, line, &ctx)) return nullptr;
  struct throttle_group *tg = blkg_to_tg(ctx.blkg);
  blkg_conf_finish(&ctx);
  return tg;
}

int max_write(struct throttle_group *tg, const char *text) {
  char buf[128];
  strscpy(buf, text, sizeof(buf));
  unsigned long flags;
  spin_lock_irqsave(&tg->header.blkg->queue->queue_lock, flags);
  int ret = throttle_max_apply(tg, buf);
  spin_unlock_irqrestore(&tg->header.blkg->queue->queue_lock, flags);
  return ret;
}

void t_max_lines(struct ktest *t) {
  static struct test_disk td;  // large: kept off the stack
  KT_ASSERT_EQ(t, test_disk_init(&td, "cgm", 2048), 0);
  struct blkcg *c = fake_blkcg(&blkcg_root);
  KT_ASSERT_TRUE(t, c != nullptr);
  struct throttle_group *tg = conf_group(t, &td, c);
  KT_ASSERT_TRUE(t, tg != nullptr);
  char line[160];
  KT_EXPECT_EQ(t, throttle_max_line(tg, line, sizeof(line)), 0u);  // no limit: no line
  static const struct {
    const char *text;
    int result;
  } rows[] = {
      {"rbps=1", -EINVAL},     {"wbps=0", -ERANGE},    {"riops=1", -EINVAL},  {"wiops=0", -ERANGE},
      {"rbps", -EINVAL},       {"idle=100", -EINVAL},  {"latency=5", -EINVAL}, {"rbps=abc", -EINVAL},
      {"rbps=4096 wbps=1", -EINVAL},
      // A value is a decimal read whole: no unit, no trailing text.
      {"rbps=10M", -EINVAL},   {"wbps=4096abc", -EINVAL}, {"riops=2x", -EINVAL}, {"wiops=+5", -EINVAL},
  };
  for (const auto &r : rows) KT_EXPECT_EQ(t, max_write(tg, r.text), r.result);
  KT_EXPECT_EQ(t, tg->bps_conf[0], ~0ull);  // nothing of a refused line was applied

  KT_EXPECT_EQ(t, max_write(tg, "rbps=1048576 wiops=120"), 0);
  const char *name = blkg_device_name(tg->header.blkg);
  KT_ASSERT_TRUE(t, name != nullptr);
  char want[160];
  snprintf(want, sizeof(want), "%s rbps=1048576 wbps=max riops=max wiops=120\n", name);
  throttle_max_line(tg, line, sizeof(line));
  KT_EXPECT_STREQ(t, line, want);
  KT_EXPECT_TRUE(t, tg->has_rules[0] && tg->has_rules[1]);
  KT_EXPECT_EQ(t, max_write(tg, "riops=5000000000"), 0);
  KT_EXPECT_EQ(t, tg->iops_conf[0], ~0u);  // above 32 bits: no limit
  // An empty body changes nothing but restarts both slices.
  tg->slice_start[0] = jiffies - 5;
  unsigned long before = jiffies;  // a tick may come between the write and the check
  KT_EXPECT_EQ(t, max_write(tg, ""), 0);
  KT_EXPECT_EQ(t, tg->bps[0], 1048576ull);
  KT_EXPECT_TRUE(t, time_in_range(tg->slice_start[0], before, jiffies));
  KT_EXPECT_EQ(t, max_write(tg, "rbps=max wiops=max"), 0);
  KT_EXPECT_EQ(t, throttle_max_line(tg, line, sizeof(line)), 0u);
  KT_EXPECT_FALSE(t, tg->has_rules[0] || tg->has_rules[1]);
  fake_blkcg_free(c);
  test_disk_exit(&td);
}

void t_admission_arithmetic(struct ktest *t) {
  static struct test_disk td;  // large: kept off the stack
  KT_ASSERT_EQ(t, test_disk_init(&td, "cga", 2048), 0);
  KT_ASSERT_EQ(t, td.disk->queue->td->slice, (u32)THROTTLE_SLICE);  // set at registration
  struct blkcg *parent = fake_blkcg(&blkcg_root), *child = fake_blkcg(parent);
  KT_ASSERT_TRUE(t, parent && child);
  struct throttle_group *tg = conf_group(t, &td, parent);
  struct throttle_group *ctg = conf_group(t, &td, child);
  KT_ASSERT_TRUE(t, tg && ctg);
  struct bio *bio = bare_bio(td.disk, REQ_OP_READ, 1 << 20);
  KT_ASSERT_TRUE(t, bio != nullptr);
  unsigned long flags;
  spin_lock_irqsave(&td.disk->queue->queue_lock, flags);
  char rule[] = "rbps=1048576";
  KT_EXPECT_EQ(t, throttle_max_apply(tg, rule), 0);
  // 1 MiB at 1 MiB/s on a fresh slice: 104857 bytes allowed, 943719 over
  // need 90 ticks, plus the 10 of rounding.
  unsigned long wait = 0;
  throttle_slice_restart(tg, 0);
  KT_EXPECT_FALSE(t, throttle_may_pass(tg, bio, &wait));
  KT_EXPECT_EQ(t, wait, 100ul);
  KT_EXPECT_GE(t, tg->slice_end[0] - tg->slice_start[0], 100ul);  // extended to the wait, in whole slices
  KT_EXPECT_EQ(t, tg->slice_end[0] % THROTTLE_SLICE, 0ul);
  // A write is not limited; within the budget a read passes.
  bio->op_flags = REQ_OP_WRITE;
  KT_EXPECT_TRUE(t, throttle_may_pass(tg, bio, &wait));
  KT_EXPECT_EQ(t, wait, 0ul);
  bio->op_flags = REQ_OP_READ;
  bio->cursor.bytes_left = 65536;
  KT_EXPECT_TRUE(t, throttle_may_pass(tg, bio, &wait));
  // A discard is charged as 512 bytes.
  bio->op_flags = REQ_OP_DISCARD;
  bio->cursor.bytes_left = 1 << 30;
  throttle_charge(tg, bio);
  KT_EXPECT_EQ(t, tg->bytes_disp[1], 512ull);
  // The child has no rules of its own but is limited through its parent (unified hierarchy).
  bool dfl = io_cgrp_subsys_on_dfl_key;
  KT_EXPECT_EQ(t, ctg->has_rules[0], dfl);
  KT_EXPECT_FALSE(t, ctg->has_rules[1]);
  // Operations: riops=100 allows one operation per tick of the slice.
  char irule[] = "rbps=max riops=100";
  KT_EXPECT_EQ(t, throttle_max_apply(tg, irule), 0);
  bio->op_flags = REQ_OP_READ;
  bio->cursor.bytes_left = 4096;
  throttle_slice_restart(tg, 0);
  tg->io_disp[0] = 10;
  KT_EXPECT_FALSE(t, throttle_may_pass(tg, bio, &wait));
  KT_EXPECT_EQ(t, wait, 10ul);
  // Split parts each count as one more operation.
  throttle_slice_restart(tg, 0);
  tg->io_disp[0] = 7;
  bio_associate_blkg_from_css(bio, &parent->css);
  throttle_count_split(bio);
  throttle_count_split(bio);
  KT_EXPECT_TRUE(t, throttle_may_pass(tg, bio, &wait));
  KT_EXPECT_EQ(t, tg->io_disp[0], 9u);
  spin_unlock_irqrestore(&td.disk->queue->queue_lock, flags);
  bio_put(bio);
  fake_blkcg_free(child);
  fake_blkcg_free(parent);
  test_disk_exit(&td);
}

// An operations limit below one per slice keeps its rate: at riops=8 the
// 16th read passes at 190 ticks, where trimming fractions of an operation
// away held it until 300.  Time is moved by sliding the slice back, with
// the clock stopped under the queue lock.
void t_iops_trim(struct ktest *t) {
  static struct test_disk td;  // large: kept off the stack
  KT_ASSERT_EQ(t, test_disk_init(&td, "cgi", 2048), 0);
  struct blkcg *c = fake_blkcg(&blkcg_root);
  KT_ASSERT_TRUE(t, c != nullptr);
  struct throttle_group *tg = conf_group(t, &td, c);
  KT_ASSERT_TRUE(t, tg != nullptr);
  struct bio *bio = bare_bio(td.disk, REQ_OP_READ, 4096);
  KT_ASSERT_TRUE(t, bio != nullptr);
  static const struct {
    const char *rule;
    unsigned int reads;
    unsigned long ticks;  // when the last read passes
  } rows[] = {
      {"riops=8", 16, 190}, {"riops=3", 9, 290}, {"riops=15", 30, 190}, {"riops=100", 100, 90},
      {"rbps=409600 riops=25", 20, 70},  // bytes trimmed with the whole operations
  };
  for (const auto &r : rows) {
    KT_EXPECT_EQ(t, max_write(tg, "rbps=max riops=max"), 0);
    char rule[32];
    strscpy(rule, r.rule, sizeof(rule));
    unsigned long flags;
    spin_lock_irqsave(&td.disk->queue->queue_lock, flags);
    KT_EXPECT_EQ(t, throttle_max_apply(tg, rule), 0);
    unsigned long now = 0, wait;
    for (unsigned int i = 0; i < r.reads; i++) {
      while (!throttle_may_pass(tg, bio, &wait)) {
        tg->slice_start[0] -= wait;
        tg->slice_end[0] -= wait;
        now += wait;
      }
      throttle_charge(tg, bio);
      throttle_slice_trim(tg, 0);
    }
    spin_unlock_irqrestore(&td.disk->queue->queue_lock, flags);
    if (now != r.ticks) KT_FAIL(t, "%s: read %u passed at tick %lu, not %lu", r.rule, r.reads, now, r.ticks);
  }
  bio_put(bio);
  KT_EXPECT_EQ(t, max_write(tg, "rbps=max riops=max"), 0);
  fake_blkcg_free(c);
  test_disk_exit(&td);
}

// Bios of a limited group are held and released by the timers in order.
void t_held_and_released(struct ktest *t) {
  static struct test_disk td;  // large: kept off the stack
  KT_ASSERT_EQ(t, test_disk_init(&td, "cgh", 8192), 0);
  struct blkcg *c = fake_blkcg(&blkcg_root);
  KT_ASSERT_TRUE(t, c != nullptr);
  struct throttle_group *tg = conf_group(t, &td, c);
  KT_ASSERT_TRUE(t, tg != nullptr);
  KT_EXPECT_EQ(t, max_write(tg, "wbps=204800"), 0);  // 2 KiB per tick
  static int done;
  done = 0;
  struct bio *bios[3];
  unsigned long start = jiffies;
  for (auto &b : bios) {
    b = test_mq_bio(&td.md, REQ_OP_WRITE, 0, 2);  // 8 KiB each
    KT_ASSERT_TRUE(t, b != nullptr);
    b->disk = td.disk;
    b->on_complete = [](struct bio *) { done++; };
    bio_associate_blkg_from_css(b, &c->css);
  }
  for (auto *b : bios) submit_bio(b);
  KT_EXPECT_LT(t, done, 3);
  KT_EXPECT_TRUE(t, test_mq_wait_for([] { return done == 3; }));
  // 24 KiB at 2 KiB per tick: at least 100 ms of ticks once rounding is counted.
  KT_EXPECT_GE(t, jiffies - start, 10ul);
  KT_EXPECT_EQ(t, td.disk->queue->td->nr_queued[1], 0u);
  for (auto *b : bios) test_bio_free(b);
  fake_blkcg_free(c);
  test_disk_exit(&td);
}

// A 64 KiB read at rbps=65536 on a fresh slice waits 100 ticks (6553 bytes
// allowed, 90 ticks for the rest, 10 of rounding), and the timer is armed
// no further than 8 slices ahead.  Lifting the limit re-times the waiting
// group at once.  The queue lock stops the clock while the times are read.
void t_retime(struct ktest *t) {
  static struct test_disk td;  // large: kept off the stack
  KT_ASSERT_EQ(t, test_disk_init(&td, "cgr", 2048), 0);
  struct blkcg *c = fake_blkcg(&blkcg_root);
  KT_ASSERT_TRUE(t, c != nullptr);
  struct throttle_group *tg = conf_group(t, &td, c);
  KT_ASSERT_TRUE(t, tg != nullptr);
  KT_EXPECT_EQ(t, max_write(tg, "rbps=65536"), 0);
  static int done;
  done = 0;
  struct bio *bio = test_mq_bio(&td.md, REQ_OP_READ, 0, 16);
  KT_ASSERT_TRUE(t, bio != nullptr);
  bio->disk = td.disk;
  bio->on_complete = [](struct bio *) { done++; };
  bio_associate_blkg_from_css(bio, &c->css);
  struct throttle_service *psq = tg->service.parent;
  unsigned long before = jiffies;
  submit_bio(bio);
  unsigned long after = jiffies;
  unsigned long flags;
  spin_lock_irqsave(&td.disk->queue->queue_lock, flags);
  KT_EXPECT_TRUE(t, tg->flags & THROTTLE_PENDING);
  // Submitted within the slice the limit started, or on a fresh one.
  KT_EXPECT_EQ(t, tg->dispatch_time, tg->slice_start[0] + 100);
  KT_EXPECT_TRUE(t, timer_pending(&psq->timer));
  KT_EXPECT_TRUE(t, time_in_range(psq->timer.expires, before + 80, after + 80));
  char lift[] = "rbps=max";
  KT_EXPECT_EQ(t, throttle_max_apply(tg, lift), 0);
  KT_EXPECT_EQ(t, tg->dispatch_time, jiffies);
  KT_EXPECT_EQ(t, psq->timer.expires, jiffies);
  spin_unlock_irqrestore(&td.disk->queue->queue_lock, flags);
  KT_EXPECT_TRUE(t, test_mq_wait_for([] { return done == 1; }));
  test_bio_free(bio);
  fake_blkcg_free(c);
  test_disk_exit(&td);
}

void t_stats_fold(struct ktest *t) {
  // Outside the cgroup core these states have no group to mark for a flush.
  bool dfl = io_cgrp_subsys_on_dfl_key;
  io_cgrp_subsys_on_dfl_key = false;
  static struct test_disk td;  // large: kept off the stack
  KT_ASSERT_EQ(t, test_disk_init(&td, "cgs", 2048), 0);
  struct blkcg *c1 = fake_blkcg(&blkcg_root), *c2 = fake_blkcg(c1);
  KT_ASSERT_TRUE(t, c1 && c2);
  struct bio *bio = bare_bio(td.disk, REQ_OP_WRITE, 8192);
  KT_ASSERT_TRUE(t, bio != nullptr);
  bio_associate_blkg_from_css(bio, &c2->css);
  struct blkg *g2 = bio->cgroup_link;
  // A bio counted again after a split: bytes once, operations twice.
  blkcg_bio_account(bio);
  blkcg_bio_account(bio);
  bio->op_flags = REQ_OP_DISCARD;
  bio_clear_flag(bio, BIO_CGROUP_COUNTED);
  blkcg_bio_account(bio);
  blkcg_stats_fold(&c2->css, 0);
  KT_EXPECT_EQ(t, g2->counts.cur.bytes[BLKG_IO_WRITE], 8192ull);
  KT_EXPECT_EQ(t, g2->counts.cur.ios[BLKG_IO_WRITE], 2ull);
  KT_EXPECT_EQ(t, g2->counts.cur.ios[BLKG_IO_DISCARD], 1ull);
  KT_EXPECT_EQ(t, g2->parent->counts.cur.bytes[BLKG_IO_WRITE], 8192ull);  // one level up per fold
  blkcg_stats_fold(&c1->css, 0);
  KT_EXPECT_EQ(t, g2->parent->parent->counts.cur.bytes[BLKG_IO_WRITE], 8192ull);
  blkcg_stats_fold(&c2->css, 0);  // nothing new: nothing added twice
  KT_EXPECT_EQ(t, g2->parent->counts.cur.bytes[BLKG_IO_WRITE], 8192ull);
  // Read/write statistics: sync and async beside the direction.
  struct blkg_rwstat rw;
  blkg_rwstat_init(&rw, GFP_KERNEL);
  blkg_rwstat_add(&rw, REQ_OP_READ, 10);
  blkg_rwstat_add(&rw, REQ_OP_WRITE, 20);
  blkg_rwstat_add(&rw, REQ_OP_WRITE | REQ_FUA_WRITE, 40);
  blkg_rwstat_add(&rw, REQ_OP_DISCARD, 80);
  KT_EXPECT_EQ(t, rw.cpu_cnt[BLKG_RWSTAT_READ], 10ull);
  KT_EXPECT_EQ(t, rw.cpu_cnt[BLKG_RWSTAT_WRITE], 60ull);
  KT_EXPECT_EQ(t, rw.cpu_cnt[BLKG_RWSTAT_DISCARD], 80ull);
  KT_EXPECT_EQ(t, rw.cpu_cnt[BLKG_RWSTAT_SYNC], 50ull);
  KT_EXPECT_EQ(t, rw.cpu_cnt[BLKG_RWSTAT_ASYNC], 100ull);
  bio_put(bio);
  fake_blkcg_free(c2);
  fake_blkcg_free(c1);
  test_disk_exit(&td);
  io_cgrp_subsys_on_dfl_key = dfl;
}

// "stat" lines: nothing for a group without counts, counts above 4 GiB in
// full, the delay fields with the debug switch (even without counts), and
// no partial line when the buffer is too small.
void t_stat_lines(struct ktest *t) {
  static struct test_disk td;  // large: kept off the stack
  KT_ASSERT_EQ(t, test_disk_init(&td, "cgl", 2048), 0);
  struct blkcg *c = fake_blkcg(&blkcg_root);
  KT_ASSERT_TRUE(t, c != nullptr);
  struct bio *bio = bare_bio(td.disk, REQ_OP_READ, 512);
  KT_ASSERT_TRUE(t, bio != nullptr);
  bio_associate_blkg_from_css(bio, &c->css);
  struct blkg *g = bio->cgroup_link;
  const char *name = blkg_device_name(g);
  KT_ASSERT_TRUE(t, name != nullptr);
  static char buf[512];
  struct seq_file sf = {};
  auto print = [&](u32 size) {
    sf.buf = buf;
    sf.size = size;
    sf.count = 0;
    memset(buf, 0, sizeof(buf));
    blkcg_stat_print(&sf, c);
    if (sf.count < sf.size) buf[sf.count] = 0;
  };
  print(sizeof(buf));
  KT_EXPECT_EQ(t, sf.count, 0u);
  g->counts.cur.bytes[BLKG_IO_READ] = 5ull << 30;
  g->counts.cur.ios[BLKG_IO_READ] = 3;
  char want[160];
  snprintf(want, sizeof(want), "%s rbytes=5368709120 wbytes=0 rios=3 wios=0 dbytes=0 dios=0\n", name);
  print(sizeof(buf));
  KT_EXPECT_STREQ(t, buf, want);
  print((u32)strlen(want));  // one byte short of the line and its end
  KT_EXPECT_TRUE(t, seq_has_overflowed(&sf));
  memset(&g->counts, 0, sizeof(g->counts));
  bool debug = blkcg_debug_stats;
  blkcg_debug_stats = true;
  atomic_set(&g->use_delay, 1);
  atomic64_set(&g->delay_nsec, 5);
  snprintf(want, sizeof(want), "%s  use_delay=1 delay_nsec=5\n", name);
  print(sizeof(buf));
  KT_EXPECT_STREQ(t, buf, want);
  blkcg_debug_stats = debug;
  print(sizeof(buf));
  KT_EXPECT_EQ(t, sf.count, 0u);
  atomic_set(&g->use_delay, 0);
  bio_put(bio);
  fake_blkcg_free(c);
  test_disk_exit(&td);
}

// The delay a policy sets on a group, served at the return to user mode:
// clamped to 250 ms with decay, in full without; served by a kernel thread
// associated with the group.
struct delay_run {
  struct cgroup_css *css;
  struct request_queue *q;
  s64 slept;
  struct completion done;
};

int delay_thread(void *arg) {
  auto *run = (struct delay_run *)arg;
  kthread_associate_blkcg(run->css);
  current_task->blkcg_delay_queue = run->q;
  s64 start = ktime_get();
  blkcg_delay_current_task();
  run->slept = ktime_get() - start;
  if (current_task->blkcg_delay_queue) run->slept = -1;  // the pending queue must be consumed
  kthread_associate_blkcg(nullptr);
  complete(&run->done);
  return 0;
}

void t_delay(struct ktest *t) {
  static struct test_disk td;  // large: kept off the stack
  KT_ASSERT_EQ(t, test_disk_init(&td, "cgy", 2048), 0);
  struct blkcg *c = fake_blkcg(&blkcg_root);
  KT_ASSERT_TRUE(t, c != nullptr);
  struct bio *bio = bare_bio(td.disk, REQ_OP_READ, 512);
  KT_ASSERT_TRUE(t, bio != nullptr);
  bio_associate_blkg_from_css(bio, &c->css);
  struct blkg *g = bio->cgroup_link;
  static const struct {
    int use_delay;
    s64 delay_nsec;
    s64 min_ns, max_ns;
  } rows[] = {
      {1, 10000000000ll, 240000000ll, 600000000ll},  // 10 s of delay, decaying: 250 ms
      {-1, 300000000ll, 290000000ll, 900000000ll},   // no decay, no clamp: all of it
      {0, 10000000000ll, 0, 50000000ll},             // no delay mode: no sleep
  };
  for (const auto &r : rows) {
    atomic_set(&g->use_delay, r.use_delay);
    atomic64_set(&g->delay_nsec, r.delay_nsec);
    atomic64_set(&g->delay_window_start, ktime_get());
    KT_ASSERT_TRUE(t, blk_get_queue(td.disk->queue));
    struct delay_run run = {&c->css, td.disk->queue, 0, {}};
    init_completion(&run.done);
    struct task_struct *k = kthread_run(delay_thread, &run, "blkcg-delay");
    KT_ASSERT_TRUE(t, !IS_ERR(k));
    wait_for_completion(&run.done);
    KT_EXPECT_GE(t, run.slept, r.min_ns);
    KT_EXPECT_LT(t, run.slept, r.max_ns);
  }
  atomic_set(&g->use_delay, 0);
  bio_put(bio);
  fake_blkcg_free(c);
  test_disk_exit(&td);
}

// A bio of a root group with the punt flag is submitted at once, the flag cleared.
void t_punt_root(struct ktest *t) {
  static struct test_disk td;  // large: kept off the stack
  KT_ASSERT_EQ(t, test_disk_init(&td, "cgp", 2048), 0);
  static int done;
  done = 0;
  struct bio *bio = test_mq_bio(&td.md, REQ_OP_READ, 0, 1);
  KT_ASSERT_TRUE(t, bio != nullptr);
  bio->disk = td.disk;
  bio->op_flags |= REQ_CGROUP_PUNT;
  bio->on_complete = [](struct bio *) { done++; };
  bio_associate_blkg_from_css(bio, &blkcg_root.css);
  submit_bio(bio);
  KT_EXPECT_FALSE(t, bio->op_flags & REQ_CGROUP_PUNT);
  KT_EXPECT_TRUE(t, test_mq_wait_for([] { return done == 1; }));
  test_bio_free(bio);
  test_disk_exit(&td);
}

const struct ktest_case blkcg_cases[] = {
    KTEST_CASE(t_policy_registry), KTEST_CASE(t_cgroup_data), KTEST_CASE(t_conf_lines),   KTEST_CASE(t_bind_top_down),
    KTEST_CASE(t_online_refs),
    KTEST_CASE(t_max_lines),       KTEST_CASE(t_admission_arithmetic), KTEST_CASE(t_iops_trim), KTEST_CASE(t_held_and_released),
    KTEST_CASE(t_retime),
    KTEST_CASE(t_stats_fold),      KTEST_CASE(t_stat_lines),   KTEST_CASE(t_delay),
    KTEST_CASE(t_punt_root),
};

} // namespace

KTEST_SUITE(blkcg, blkcg_cases);
