// Tests of the clock core on test providers: registration (duplicates,
// orphans adopted with their prepare and enable state), rate changes with
// listeners (the no-op, the veto and its abort events), protection,
// ranges, phase, duty cycle, enable without prepare, critical clocks,
// unregistration to the no-driver state, the unused sweep; and the lookup
// table (scores, cut connection ids, bulk and optional gets).
#include "nolvo/kernel.h"
#include "nolvo/clk-provider.h"
#include "nolvo/clk.h"
#include "nolvo/clkdev.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_exports.h"
#include "nolvo/notifier.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "../clk_core.h"
#include "../../base/tests/device_fixture.h"

using device_fixture::test_device;
using device_fixture::test_device_new;

namespace {

// A test clock: rate = parent rate / div, a gate bit and a phase, with
// counts of the provider calls.
struct kt_clk {
  struct clk_hw hw;
  unsigned long div;
  bool on;
  int phase;
  unsigned int set_rates, enables, disables, prepares, unprepares;
  int prepare_result;
};

struct kt_clk *to_kt(struct clk_hw *hw) { return container_of(hw, struct kt_clk, hw); }

unsigned long kt_recalc(struct clk_hw *hw, unsigned long parent_rate) {
  return parent_rate / (to_kt(hw)->div ? to_kt(hw)->div : 1);
}
long kt_round(struct clk_hw *hw, unsigned long rate, unsigned long *prate) {
  if (!rate) return -EINVAL;
  unsigned long div = (*prate + rate - 1) / rate;  // the highest rate not above the request
  return (long)(*prate / (div ? div : 1));
}
int kt_set_rate(struct clk_hw *hw, unsigned long rate, unsigned long parent_rate) {
  to_kt(hw)->set_rates++;
  to_kt(hw)->div = (parent_rate + rate - 1) / rate ? (parent_rate + rate - 1) / rate : 1;
  return 0;
}
int kt_prepare(struct clk_hw *hw) {
  to_kt(hw)->prepares++;
  return to_kt(hw)->prepare_result;
}
void kt_unprepare(struct clk_hw *hw) { to_kt(hw)->unprepares++; }
int kt_enable(struct clk_hw *hw) {
  to_kt(hw)->enables++;
  to_kt(hw)->on = true;
  return 0;
}
void kt_disable(struct clk_hw *hw) {
  to_kt(hw)->disables++;
  to_kt(hw)->on = false;
}
int kt_is_enabled(struct clk_hw *hw) { return to_kt(hw)->on; }
int kt_set_phase(struct clk_hw *hw, int degrees) {
  to_kt(hw)->phase = degrees;
  return 0;
}
int kt_get_phase(struct clk_hw *hw) { return to_kt(hw)->phase; }

const struct clk_provider_ops kt_ops = {
    .prepare = kt_prepare,
    .unprepare = kt_unprepare,
    .enable = kt_enable,
    .disable = kt_disable,
    .is_enabled = kt_is_enabled,
    .recalc_rate = kt_recalc,
    .round_rate = kt_round,
    .set_rate = kt_set_rate,
    .get_phase = kt_get_phase,
    .set_phase = kt_set_phase,
};

// A test clock below `parent` (or none); `flags` are core flags.
struct kt_clk *kt_new(const char *name, const char *parent, unsigned long flags = 0, unsigned long div = 1,
                      int *err = nullptr) {
  auto *k = (struct kt_clk *)kzalloc(sizeof(struct kt_clk), GFP_KERNEL);
  k->div = div;
  struct clk_init_desc init = {};
  init.name = name;
  init.ops = &kt_ops;
  init.parent_names = parent ? &parent : nullptr;
  init.num_parents = parent ? 1 : 0;
  init.flags = flags;
  k->hw.init = &init;
  int ret = clk_hw_register(nullptr, &k->hw);
  if (err) *err = ret;
  if (ret) {
    kfree(k);
    return nullptr;
  }
  return k;
}

void kt_free(struct kt_clk *k) {
  if (!k) return;
  clk_hw_unregister(&k->hw);
  kfree(k);
}

struct clk_hw *kt_root(const char *name, unsigned long rate) {
  return clk_hw_register_fixed_rate(nullptr, name, nullptr, 0, rate);
}

bool in_list(struct list_head *l, struct clk_core *core) {
  struct clk_core *c;
  list_for_each_entry(c, l, child_node) if (c == core) return true;
  return false;
}

struct listener {
  struct notifier_block nb;
  unsigned int pre, post, abort;
  bool veto;
  unsigned long last_old, last_new;
};

int listener_call(struct notifier_block *nb, unsigned long event, void *data) {
  auto *l = container_of(nb, struct listener, nb);
  auto *d = (struct clk_rate_change_data *)data;
  l->last_old = d->old_rate;
  l->last_new = d->new_rate;
  if (event == CLK_EVENT_PRE) l->pre++;
  if (event == CLK_EVENT_POST) l->post++;
  if (event == CLK_EVENT_ABORT) l->abort++;
  return event == CLK_EVENT_PRE && l->veto ? NOTIFY_BAD : NOTIFY_OK;
}

} // namespace

// A duplicate name fails with -17 and leaves the first clock alone; a
// clock registered before its parent is an orphan with rate 0 until the
// parent comes, which then gets the child's prepare and enable state.
static void t_register_orphan_duplicate(struct ktest *t) {
  struct kt_clk *child = kt_new("ktc-child", "ktc-root", 0, 4);
  KT_ASSERT_TRUE(t, child != nullptr);
  KT_EXPECT_TRUE(t, in_list(&clk_orphan_list, child->hw.core));
  KT_EXPECT_TRUE(t, child->hw.core->orphan);
  KT_EXPECT_EQ(t, clk_hw_get_rate(&child->hw), 0ul);
  KT_EXPECT_TRUE(t, child->hw.init == nullptr);
  KT_EXPECT_EQ(t, clk_prepare_enable(child->hw.clk), 0);

  struct clk_hw *root = kt_root("ktc-root", 96000000);
  KT_ASSERT_TRUE(t, !IS_ERR(root));
  KT_EXPECT_TRUE(t, in_list(&clk_root_list, root->core));
  KT_EXPECT_FALSE(t, in_list(&clk_orphan_list, child->hw.core));
  KT_EXPECT_FALSE(t, child->hw.core->orphan);
  KT_EXPECT_TRUE(t, clk_hw_get_parent(&child->hw) == root);
  KT_EXPECT_EQ(t, clk_hw_get_rate(&child->hw), 24000000ul);
  KT_EXPECT_EQ(t, root->core->prepare_count, 1u);
  KT_EXPECT_EQ(t, root->core->enable_count, 1u);

  int err = 0;
  struct kt_clk *dup = kt_new("ktc-root", nullptr, 0, 1, &err);
  KT_EXPECT_TRUE(t, dup == nullptr);
  KT_EXPECT_EQ(t, err, -EEXIST);
  KT_EXPECT_TRUE(t, clk_core_find_by_name("ktc-root") == root->core);
  struct clk_hw *dup2 = kt_root("ktc-child", 1);
  KT_EXPECT_EQ(t, PTR_ERR(dup2), (long)-EEXIST);

  clk_disable_unprepare(child->hw.clk);
  KT_EXPECT_EQ(t, root->core->prepare_count, 0u);
  KT_EXPECT_EQ(t, root->core->enable_count, 0u);
  kt_free(child);
  clk_hw_unregister_fixed_rate(root);
}

// Rate changes: a request that rounds to the current rate calls nothing;
// a change reaches the listeners of the clock and its children; a veto
// sends the abort event to every listener that heard the first event.
static void t_set_rate_listeners(struct ktest *t) {
  struct clk_hw *root = kt_root("ktr-root", 96000000);
  struct kt_clk *a = kt_new("ktr-a", "ktr-root", 0, 2);
  struct kt_clk *b = kt_new("ktr-b", "ktr-a", 0, 2);
  KT_ASSERT_TRUE(t, a && b && !IS_ERR(root));
  struct listener la = {}, lb = {};
  la.nb.notifier_call = listener_call;
  lb.nb.notifier_call = listener_call;
  KT_ASSERT_EQ(t, clk_notifier_register(a->hw.clk, &la.nb), 0);
  KT_ASSERT_EQ(t, clk_notifier_register(b->hw.clk, &lb.nb), 0);
  KT_EXPECT_EQ(t, a->hw.core->notifier_count, 1u);

  KT_EXPECT_EQ(t, clk_set_rate(a->hw.clk, 48000000), 0);
  KT_EXPECT_EQ(t, clk_set_rate(a->hw.clk, 49000000), 0);  // rounds to 48 MHz
  KT_EXPECT_EQ(t, a->set_rates, 0u);
  KT_EXPECT_EQ(t, la.pre + la.post + lb.pre + lb.post, 0u);

  KT_EXPECT_EQ(t, clk_set_rate(a->hw.clk, 32000000), 0);
  KT_EXPECT_EQ(t, a->set_rates, 1u);
  KT_EXPECT_EQ(t, clk_get_rate(a->hw.clk), 32000000ul);
  KT_EXPECT_EQ(t, clk_get_rate(b->hw.clk), 16000000ul);
  KT_EXPECT_EQ(t, la.pre, 1u);
  KT_EXPECT_EQ(t, la.post, 1u);
  KT_EXPECT_EQ(t, lb.pre, 1u);
  KT_EXPECT_EQ(t, lb.post, 1u);
  KT_EXPECT_EQ(t, lb.last_old, 24000000ul);
  KT_EXPECT_EQ(t, lb.last_new, 16000000ul);

  lb.veto = true;
  KT_EXPECT_EQ(t, clk_set_rate(a->hw.clk, 96000000), -EBUSY);
  KT_EXPECT_EQ(t, a->set_rates, 1u);
  KT_EXPECT_EQ(t, clk_get_rate(a->hw.clk), 32000000ul);
  KT_EXPECT_EQ(t, la.pre, 2u);
  KT_EXPECT_EQ(t, la.abort, 1u);
  KT_EXPECT_EQ(t, lb.abort, 1u);
  KT_EXPECT_EQ(t, la.post, 1u);

  // A clock that cannot round passes the request to its parent.
  lb.veto = false;
  static u32 gate_reg;
  struct clk_hw *g = clk_hw_register_gate(nullptr, "ktr-gate", "ktr-a", CLK_SET_RATE_PARENT, &gate_reg, 0, 0, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(g));
  KT_EXPECT_EQ(t, clk_round_rate(g->clk, 49000000), 48000000l);
  KT_EXPECT_EQ(t, clk_set_rate(g->clk, 48000000), 0);
  KT_EXPECT_EQ(t, a->set_rates, 2u);
  KT_EXPECT_EQ(t, clk_get_rate(g->clk), 48000000ul);
  KT_EXPECT_EQ(t, clk_get_rate(b->hw.clk), 24000000ul);
  KT_EXPECT_EQ(t, lb.post, 2u);
  clk_hw_unregister_gate(g);

  KT_EXPECT_EQ(t, clk_notifier_unregister(a->hw.clk, &la.nb), 0);
  KT_EXPECT_EQ(t, clk_notifier_unregister(a->hw.clk, &la.nb), -ENOENT);
  KT_EXPECT_EQ(t, clk_notifier_register(a->hw.clk, nullptr), -EINVAL);
  KT_EXPECT_EQ(t, clk_notifier_unregister(b->hw.clk, &lb.nb), 0);
  KT_EXPECT_EQ(t, a->hw.core->notifier_count, 0u);
  kt_free(b);
  kt_free(a);
  clk_hw_unregister_fixed_rate(root);
}

// Protection: a consumer holding exclusivity may still change the rate, any
// other gets -16; ranges: an inverted or disjoint range is -22 and leaves
// the handle's limits as they were; a range forces the rate into it.
static void t_protection_and_ranges(struct ktest *t) {
  struct clk_hw *root = kt_root("ktp-root", 96000000);
  struct kt_clk *a = kt_new("ktp-a", "ktp-root", 0, 1);
  KT_ASSERT_TRUE(t, a != nullptr);
  struct clkdev_lookup *cl = clkdev_hw_create(&a->hw, "ktp-a", nullptr);
  KT_ASSERT_TRUE(t, cl != nullptr);
  struct clk *c1 = clk_get_sys(nullptr, "ktp-a");
  struct clk *c2 = clk_get_sys(nullptr, "ktp-a");
  KT_ASSERT_TRUE(t, !IS_ERR(c1) && !IS_ERR(c2));

  KT_EXPECT_EQ(t, clk_rate_exclusive_get(c1), 0);
  KT_EXPECT_TRUE(t, clk_hw_rate_is_protected(&a->hw));
  KT_EXPECT_EQ(t, root->core->protect_count, 1u);
  KT_EXPECT_EQ(t, clk_set_rate(c2, 48000000), -EBUSY);
  KT_EXPECT_EQ(t, clk_set_phase(c2, 90), -EBUSY);
  KT_EXPECT_EQ(t, clk_round_rate(c2, 48000000), 96000000l);  // protected: the current rate
  KT_EXPECT_EQ(t, clk_set_rate(c1, 48000000), 0);
  KT_EXPECT_EQ(t, clk_get_rate(c2), 48000000ul);
  clk_rate_exclusive_put(c1);
  KT_EXPECT_EQ(t, root->core->protect_count, 0u);

  struct range_case {
    unsigned long min, max;
    int result;
    unsigned long rate_after;
  };
  // c2 holds [30 MHz, 50 MHz] throughout.
  KT_EXPECT_EQ(t, clk_set_rate_range(c2, 30000000, 50000000), 0);
  static const range_case cases[] = {
      {40000000, 30000000, -EINVAL, 48000000},   // inverted
      {60000000, 90000000, -EINVAL, 48000000},   // misses c2's range
      {0, 40000000, 0, 32000000},                // rate above the maximum comes down
      {0, ~0ul, 0, 32000000},
  };
  for (const auto &c : cases) {
    unsigned long old_min = c1->min_rate, old_max = c1->max_rate;
    KT_EXPECT_EQ(t, clk_set_rate_range(c1, c.min, c.max), c.result);
    if (c.result) {
      KT_EXPECT_EQ(t, c1->min_rate, old_min);
      KT_EXPECT_EQ(t, c1->max_rate, old_max);
    }
    KT_EXPECT_EQ(t, clk_get_rate(c1), c.rate_after);
  }
  // Rates outside the effective range are refused.
  KT_EXPECT_EQ(t, clk_set_rate(c1, 96000000), -EINVAL);
  KT_EXPECT_EQ(t, clk_set_min_rate(c1, 48000000), 0);
  KT_EXPECT_EQ(t, clk_get_rate(c1), 48000000ul);
  // A handle's own old limits do not stand in the way of its new ones.
  KT_EXPECT_EQ(t, clk_set_rate_range(c1, 30000000, 40000000), 0);
  KT_EXPECT_EQ(t, clk_get_rate(c1), 32000000ul);
  KT_EXPECT_EQ(t, clk_set_min_rate(c1, 48000000), -EINVAL);  // above its own maximum
  KT_EXPECT_EQ(t, clk_set_rate_range(c1, 48000000, ~0ul), 0);

  clk_put(c1);
  clk_put(c2);
  clkdev_drop(cl);
  kt_free(a);
  clk_hw_unregister_fixed_rate(root);
}

// Phase is normalised before the provider sees it; duty cycles default to
// one half, are checked, and follow the parent with the parent flag.
static void t_phase_and_duty(struct ktest *t) {
  struct clk_hw *root = kt_root("ktd-root", 1000000);
  struct kt_clk *a = kt_new("ktd-a", "ktd-root");
  struct kt_clk *b = kt_new("ktd-b", "ktd-a", CLK_DUTY_CYCLE_PARENT);
  KT_ASSERT_TRUE(t, a && b);
  struct phase_case {
    int in, provider;
  };
  static const phase_case phases[] = {{-90, 270}, {450, 90}, {360, 0}, {-720, 0}, {45, 45}};
  for (const auto &c : phases) {
    KT_EXPECT_EQ(t, clk_set_phase(a->hw.clk, c.in), 0);
    KT_EXPECT_EQ(t, a->phase, c.provider);
    KT_EXPECT_EQ(t, clk_get_phase(a->hw.clk), c.provider);
  }
  KT_EXPECT_EQ(t, clk_set_phase(root->clk, 10), -EINVAL);  // no set_phase

  KT_EXPECT_EQ(t, clk_get_scaled_duty_cycle(a->hw.clk, 100000), 50000);
  KT_EXPECT_EQ(t, clk_set_duty_cycle(a->hw.clk, 3, 2), -EINVAL);
  KT_EXPECT_EQ(t, clk_set_duty_cycle(a->hw.clk, 1, 0), -EINVAL);
  // Without set_duty_cycle and parent flags nothing changes: 0.
  KT_EXPECT_EQ(t, clk_set_duty_cycle(a->hw.clk, 1, 4), 0);
  KT_EXPECT_EQ(t, clk_get_scaled_duty_cycle(a->hw.clk, 100000), 50000);
  a->hw.core->duty = {1, 3};
  KT_EXPECT_EQ(t, clk_get_scaled_duty_cycle(b->hw.clk, 100000), 50000);  // a refreshes to 1/2
  KT_EXPECT_EQ(t, clk_get_scaled_duty_cycle(nullptr, 100), 0);
  kt_free(b);
  kt_free(a);
  clk_hw_unregister_fixed_rate(root);
}

// Enabling a clock never prepared is -108; disabling a disabled clock only
// warns; a critical clock is on from registration and refuses its last
// disable and unprepare; a failing prepare leaves the parent unprepared.
static void t_prepare_enable_rules(struct ktest *t) {
  struct clk_hw *root = kt_root("kte-root", 1000);
  struct kt_clk *a = kt_new("kte-a", "kte-root");
  struct kt_clk *crit = kt_new("kte-crit", "kte-root", CLK_IS_CRITICAL);
  KT_ASSERT_TRUE(t, a && crit);
  KT_EXPECT_EQ(t, clk_enable(a->hw.clk), -ESHUTDOWN);
  KT_EXPECT_EQ(t, a->enables, 0u);
  clk_disable(a->hw.clk);
  KT_EXPECT_EQ(t, a->disables, 0u);
  clk_unprepare(a->hw.clk);
  KT_EXPECT_EQ(t, a->unprepares, 0u);

  KT_EXPECT_EQ(t, crit->prepares, 1u);
  KT_EXPECT_EQ(t, crit->enables, 1u);
  KT_EXPECT_EQ(t, root->core->enable_count, 1u);
  clk_disable(crit->hw.clk);
  clk_unprepare(crit->hw.clk);
  KT_EXPECT_EQ(t, crit->disables, 0u);
  KT_EXPECT_EQ(t, crit->unprepares, 0u);
  KT_EXPECT_EQ(t, clk_get_enable_count(crit->hw.clk), 1u);

  a->prepare_result = -EIO;
  KT_EXPECT_EQ(t, clk_prepare(a->hw.clk), -EIO);
  KT_EXPECT_EQ(t, root->core->prepare_count, 1u);  // only the critical clock's
  a->prepare_result = 0;
  KT_EXPECT_EQ(t, clk_prepare_enable(a->hw.clk), 0);
  KT_EXPECT_EQ(t, root->core->enable_count, 2u);
  KT_EXPECT_TRUE(t, __clk_is_enabled(a->hw.clk));
  clk_disable_unprepare(a->hw.clk);
  KT_EXPECT_EQ(t, root->core->enable_count, 1u);

  // A null handle is a clock that is not there.
  KT_EXPECT_EQ(t, clk_prepare_enable(nullptr), 0);
  KT_EXPECT_EQ(t, clk_set_rate(nullptr, 5), 0);
  KT_EXPECT_EQ(t, clk_get_rate(nullptr), 0ul);
  KT_EXPECT_TRUE(t, clk_get_parent(nullptr) == nullptr);

  // The test drops the critical clock's counts by hand to unregister it.
  crit->hw.core->flags &= ~CLK_IS_CRITICAL;
  clk_disable_unprepare(crit->hw.clk);
  kt_free(crit);
  kt_free(a);
  clk_hw_unregister_fixed_rate(root);
}

// Unregistering a clock with children makes them orphans; a consumer
// handle still held gets -6 from the no-driver table.
static void t_unregister(struct ktest *t) {
  struct kt_clk *p = kt_new("ktu-p", nullptr);
  struct kt_clk *c1 = kt_new("ktu-c1", "ktu-p");
  struct kt_clk *c2 = kt_new("ktu-c2", "ktu-p");
  KT_ASSERT_TRUE(t, p && c1 && c2);
  struct clkdev_lookup *cl = clkdev_hw_create(&p->hw, "ktu-p", nullptr);
  struct clk *h = clk_get_sys("any-dev", "ktu-p");
  KT_ASSERT_TRUE(t, !IS_ERR(h));
  clkdev_drop(cl);
  struct clk_core *core = p->hw.core;
  clk_hw_unregister(&p->hw);
  KT_EXPECT_TRUE(t, in_list(&clk_orphan_list, c1->hw.core));
  KT_EXPECT_TRUE(t, in_list(&clk_orphan_list, c2->hw.core));
  KT_EXPECT_TRUE(t, c1->hw.core->orphan && c2->hw.core->parent == nullptr);
  KT_EXPECT_TRUE(t, clk_core_find_by_name("ktu-p") == nullptr);
  KT_EXPECT_TRUE(t, c1->hw.core->parents[0].core == nullptr);
  KT_EXPECT_EQ(t, clk_prepare(h), -ENXIO);
  KT_EXPECT_EQ(t, h->core, core);
  clk_put(h);  // the last reference frees the core
  kfree(p);
  kt_free(c1);
  kt_free(c2);

  // A clock without its driver stays out of the tree: a parent change
  // through a handle still held is refused without moving it, and its calls
  // still reach its former parent once that is unregistered too.
  static u32 mux_reg;
  static const char *const mux_parents[] = {"ktu-r0", "ktu-r1"};
  struct kt_clk *r0 = kt_new("ktu-r0", nullptr);
  struct kt_clk *r1 = kt_new("ktu-r1", nullptr);
  struct clk_hw *mux = __clk_hw_register_mux(nullptr, nullptr, "ktu-mux", 2, mux_parents, nullptr, nullptr, 0,
                                             &mux_reg, 0, 1, 0, nullptr, nullptr);
  KT_ASSERT_TRUE(t, r0 && r1 && !IS_ERR(mux));
  struct clk *mh = clk_hw_create_clk(nullptr, mux, nullptr, "ktu-mux");
  KT_ASSERT_TRUE(t, !IS_ERR(mh));
  clk_hw_unregister_mux(mux);
  KT_EXPECT_EQ(t, clk_set_parent(mh, r1->hw.clk), -ENXIO);
  KT_EXPECT_TRUE(t, clk_core_find_by_name("ktu-mux") == nullptr);
  KT_EXPECT_TRUE(t, list_empty(&r0->hw.core->children));
  KT_EXPECT_TRUE(t, list_empty(&r1->hw.core->children));
  KT_EXPECT_FALSE(t, in_list(&clk_orphan_list, mh->core));
  kt_free(r0);
  struct kt_clk *r2 = kt_new("ktu-r2", nullptr);  // would take a freed core's memory
  KT_ASSERT_TRUE(t, r2 != nullptr);
  KT_EXPECT_EQ(t, clk_prepare(mh), -ENXIO);
  KT_EXPECT_EQ(t, r2->prepares, 0u);
  clk_put(mh);  // frees the multiplexer's core, then the one of its former parent
  kt_free(r2);
  kt_free(r1);
}

// The sweep switches off what is on in hardware but unused, and leaves
// used clocks and those marked CLK_IGNORE_UNUSED alone.
static void t_unused_sweep(struct ktest *t) {
  struct kt_clk *unused = kt_new("kts-unused", nullptr);
  struct kt_clk *ignored = kt_new("kts-ignored", nullptr, CLK_IGNORE_UNUSED);
  struct kt_clk *used = kt_new("kts-used", nullptr);
  KT_ASSERT_TRUE(t, unused && ignored && used);
  unused->on = ignored->on = true;
  KT_EXPECT_EQ(t, clk_prepare_enable(used->hw.clk), 0);
  KT_EXPECT_EQ(t, clk_disable_unused(), 0);
  KT_EXPECT_FALSE(t, unused->on);
  KT_EXPECT_EQ(t, unused->disables, 1u);
  KT_EXPECT_TRUE(t, ignored->on);
  KT_EXPECT_TRUE(t, used->on);
  clk_disable_unprepare(used->hw.clk);
  kt_free(used);
  kt_free(ignored);
  kt_free(unused);
}

// Lookups: a device id scores 2, a connection id 1, the oldest wins a tie;
// connection ids are cut to 15 characters and device ids to 19.
static void t_lookups(struct ktest *t) {
  struct kt_clk *k[4];
  const char *names[] = {"ktl-0", "ktl-1", "ktl-2", "ktl-3"};
  for (int i = 0; i < 4; i++) {
    k[i] = kt_new(names[i], nullptr);
    KT_ASSERT_TRUE(t, k[i] != nullptr);
  }
  struct clkdev_lookup *l[5];
  l[0] = clkdev_hw_create(&k[0]->hw, "ktl-con", nullptr);       // any device
  l[1] = clkdev_hw_create(&k[1]->hw, "ktl-con", "%s", "dev-a");  // both ids
  l[2] = clkdev_hw_create(&k[2]->hw, nullptr, "%s", "dev-b");    // every connection of dev-b
  l[3] = clkdev_hw_create(&k[3]->hw, "ktl-con", nullptr);       // loses to the older l[0]
  l[4] = clkdev_hw_create(&k[3]->hw, nullptr, nullptr);         // scores 0: never wins
  struct lookup_case {
    const char *dev_id, *con_id;
    int found;  // index of the clock, -1 none
  };
  static const lookup_case cases[] = {
      {"dev-a", "ktl-con", 1}, {"dev-c", "ktl-con", 0}, {nullptr, "ktl-con", 0},
      {"dev-b", "other", 2},   {"dev-b", nullptr, 2},    {"dev-c", "other", -1},
      {nullptr, nullptr, -1},
  };
  for (const auto &c : cases) {
    struct clk_hw *hw = clk_find_hw(c.dev_id, c.con_id);
    if (c.found < 0)
      KT_EXPECT_EQ(t, PTR_ERR(hw), (long)-ENOENT);
    else
      KT_EXPECT_TRUE(t, hw == &k[c.found]->hw);
  }
  struct clk *h = clk_get_sys("dev-a", "ktl-con");
  KT_EXPECT_STREQ(t, __clk_get_name(h), "ktl-1");
  clk_put(h);
  KT_EXPECT_EQ(t, PTR_ERR(clk_get_sys("dev-c", "nothing")), (long)-ENOENT);

  // 20 characters: only the first 15 are kept (and 19 of a device id).
  struct test_device *td = test_device_new();
  device_initialize(&td->dev);
  dev_set_name(&td->dev, "ktl-owner");
  KT_ASSERT_EQ(t, devm_clk_hw_register_clkdev(&td->dev, &k[2]->hw, "ktl-abcdefghijklmnop",
                                              "a-device-name-of-25-chars"), 0);
  KT_EXPECT_TRUE(t, clk_find_hw("a-device-name-of-25", "ktl-abcdefghijk") == &k[2]->hw);
  KT_EXPECT_TRUE(t, IS_ERR(clk_find_hw("a-device-name-of-25", "ktl-abcdefghijklmnop")));
  KT_EXPECT_TRUE(t, IS_ERR(clk_find_hw("a-device-name-of-25-chars", "ktl-abcdefghijk")));
  devm_clk_release_clkdev(&td->dev, "ktl-abcdefghijk", "a-device-name-of-25");
  KT_EXPECT_TRUE(t, IS_ERR(clk_find_hw("a-device-name-of-25", "ktl-abcdefghijk")));

  // An optional clock that is missing is a null handle.
  struct clk *opt = devm_clk_get_optional(&td->dev, "ktl-missing");
  KT_EXPECT_TRUE(t, opt == nullptr);
  KT_EXPECT_EQ(t, clk_prepare_enable(opt), 0);
  struct clk *got = devm_clk_get(&td->dev, "ktl-con");
  KT_EXPECT_STREQ(t, __clk_get_name(got), "ktl-0");
  KT_EXPECT_EQ(t, k[0]->hw.core->ref, 2u);
  devm_clk_put(&td->dev, got);
  KT_EXPECT_EQ(t, k[0]->hw.core->ref, 1u);
  put_device(&td->dev);

  // Bulk: the middle clock missing leaves all three null.
  struct clk_bulk_entry bulk[3] = {{"ktl-con", nullptr}, {"ktl-missing", nullptr}, {"ktl-con", nullptr}};
  KT_EXPECT_EQ(t, clk_bulk_get(nullptr, 3, bulk), -ENOENT);
  for (const auto &b : bulk) KT_EXPECT_TRUE(t, b.clk == nullptr);
  KT_EXPECT_EQ(t, clk_bulk_get_optional(nullptr, 3, bulk), 0);
  KT_EXPECT_TRUE(t, bulk[0].clk && !bulk[1].clk && bulk[2].clk);
  KT_EXPECT_EQ(t, clk_bulk_prepare(3, bulk), 0);
  KT_EXPECT_EQ(t, clk_bulk_enable(3, bulk), 0);
  KT_EXPECT_EQ(t, k[0]->hw.core->enable_count, 2u);  // one enable per handle
  clk_bulk_disable(3, bulk);
  clk_bulk_unprepare(3, bulk);
  KT_EXPECT_EQ(t, k[0]->hw.core->prepare_count, 0u);
  clk_bulk_put(3, bulk);
  KT_EXPECT_TRUE(t, bulk[0].clk == nullptr);

  for (auto *x : l) clkdev_drop(x);
  for (auto *x : k) kt_free(x);
}

// Modules reach the provider and consumer calls of the core, and the
// lookups, handles and bulk calls.
static void t_lookup_exports(struct ktest *t) {
  static const struct ktest_export core_exports[] = {
      KTEST_EXPORT(clk_hw_register),
      KTEST_EXPORT(of_clk_hw_register),
      KTEST_EXPORT(clk_register),
      KTEST_EXPORT(devm_clk_register),
      KTEST_EXPORT(devm_clk_hw_register),
      KTEST_EXPORT(clk_unregister),
      KTEST_EXPORT(clk_hw_unregister),
      KTEST_EXPORT(devm_clk_unregister),
      KTEST_EXPORT(devm_clk_hw_unregister),
      KTEST_EXPORT(__clk_get_name),
      KTEST_EXPORT(clk_hw_get_name),
      KTEST_EXPORT(clk_hw_get_num_parents),
      KTEST_EXPORT(clk_hw_get_flags),
      KTEST_EXPORT(__clk_get_hw),
      KTEST_EXPORT(clk_hw_get_parent),
      KTEST_EXPORT(clk_hw_get_parent_by_index),
      KTEST_EXPORT(clk_hw_get_parent_index),
      KTEST_EXPORT(clk_hw_get_rate),
      KTEST_EXPORT(clk_hw_rate_is_protected),
      KTEST_EXPORT(clk_hw_is_prepared),
      KTEST_EXPORT(clk_hw_is_enabled),
      KTEST_EXPORT(__clk_is_enabled),
      KTEST_EXPORT(clk_hw_set_rate_range),
      KTEST_EXPORT(clk_hw_round_rate),
      KTEST_EXPORT(__clk_determine_rate),
      KTEST_EXPORT(__clk_mux_determine_rate),
      KTEST_EXPORT(__clk_mux_determine_rate_closest),
      KTEST_EXPORT(clk_mux_determine_rate_flags),
      KTEST_EXPORT(clk_hw_set_parent),
      KTEST_EXPORT(clk_gate_restore_context),
      KTEST_EXPORT(clk_save_context),
      KTEST_EXPORT(clk_restore_context),
      KTEST_EXPORT(clk_hw_move_to_parent),
      KTEST_EXPORT(clk_get_enable_count),
      KTEST_EXPORT(clk_prepare),
      KTEST_EXPORT(clk_unprepare),
      KTEST_EXPORT(clk_enable),
      KTEST_EXPORT(clk_disable),
      KTEST_EXPORT(clk_get_rate),
      KTEST_EXPORT(clk_set_rate),
      KTEST_EXPORT(clk_round_rate),
      KTEST_EXPORT(clk_set_rate_range),
      KTEST_EXPORT(clk_set_min_rate),
      KTEST_EXPORT(clk_set_max_rate),
      KTEST_EXPORT(clk_set_rate_exclusive),
      KTEST_EXPORT(clk_rate_exclusive_get),
      KTEST_EXPORT(clk_rate_exclusive_put),
      KTEST_EXPORT(clk_get_parent),
      KTEST_EXPORT(clk_set_parent),
      KTEST_EXPORT(clk_has_parent),
      KTEST_EXPORT(clk_get_accuracy),
      KTEST_EXPORT(clk_get_phase),
      KTEST_EXPORT(clk_set_phase),
      KTEST_EXPORT(clk_set_duty_cycle),
      KTEST_EXPORT(clk_get_scaled_duty_cycle),
      KTEST_EXPORT(clk_is_match),
      KTEST_EXPORT(clk_notifier_register),
      KTEST_EXPORT(clk_notifier_unregister),
  };
  ktest_expect_exported(t, core_exports);
  static const struct ktest_export exports[] = {
      KTEST_EXPORT(clkdev_alloc),
      KTEST_EXPORT(clkdev_hw_alloc),
      KTEST_EXPORT(clkdev_create),
      KTEST_EXPORT(clkdev_hw_create),
      KTEST_EXPORT(clkdev_add),
      KTEST_EXPORT(clkdev_add_array),
      KTEST_EXPORT(clkdev_drop),
      KTEST_EXPORT(clk_register_clkdev),
      KTEST_EXPORT(clk_hw_register_clkdev),
      KTEST_EXPORT(devm_clk_hw_register_clkdev),
      KTEST_EXPORT(devm_clk_release_clkdev),
      KTEST_EXPORT(clk_add_alias),
      KTEST_EXPORT(clk_get_sys),
      KTEST_EXPORT(clk_get),
      KTEST_EXPORT(clk_put),
      KTEST_EXPORT(clk_bulk_get),
      KTEST_EXPORT(clk_bulk_get_optional),
      KTEST_EXPORT(clk_bulk_put),
      KTEST_EXPORT(clk_bulk_get_all),
      KTEST_EXPORT(clk_bulk_put_all),
      KTEST_EXPORT(clk_bulk_prepare),
      KTEST_EXPORT(clk_bulk_unprepare),
      KTEST_EXPORT(clk_bulk_enable),
      KTEST_EXPORT(clk_bulk_disable),
      KTEST_EXPORT(devm_clk_get),
      KTEST_EXPORT(devm_clk_get_optional),
      KTEST_EXPORT(devm_clk_put),
      KTEST_EXPORT(devm_get_clk_from_child),
      KTEST_EXPORT(devm_clk_bulk_get),
      KTEST_EXPORT(devm_clk_bulk_get_optional),
      KTEST_EXPORT(devm_clk_bulk_get_all),
  };
  ktest_expect_exported(t, exports);
}

static const struct ktest_case clk_core_cases[] = {
    KTEST_CASE(t_register_orphan_duplicate),
    KTEST_CASE(t_set_rate_listeners),
    KTEST_CASE(t_protection_and_ranges),
    KTEST_CASE(t_phase_and_duty),
    KTEST_CASE(t_prepare_enable_rules),
    KTEST_CASE(t_unregister),
    KTEST_CASE(t_unused_sweep),
    KTEST_CASE(t_lookups),
    KTEST_CASE(t_lookup_exports),
};
KTEST_SUITE(clk_core, clk_core_cases);
