// Tests of the ready-made clock types over RAM registers: divider rounding
// with tables, nearest rounding and zero fields, field values, the
// multiplexer's one-hot encoding, the fractional divider's M/N choice, the
// gate's bit writes, the fixed factor and the composite's checks; and the
// debugfs views of a small tree.
#include "nolvo/kernel.h"
#include "nolvo/clk-provider.h"
#include "nolvo/clk.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_exports.h"
#include "nolvo/notifier.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/cred.h"
#include "nolvo/dcache.h"
#include "nolvo/debugfs.h"
#include "nolvo/file.h"
#include "nolvo/fs_open.h"
#include "nolvo/path.h"
#include "nolvo/ktest_usermem.h"
#include "../clk_core.h"
#include "../../../fs/debugfs/debugfs_internal.h"
#include "../../base/tests/device_fixture.h"

namespace {
const struct clk_divider_table_row div_table[] = {{0, 1}, {1, 2}, {3, 8}, {0, 0}};
}

// 96 MHz asked for 20 MHz through the table {1, 2, 8}: 12 MHz both by
// rounding up and by nearest rounding; the register gets the table value.
static void t_divider(struct ktest *t) {
  static u32 reg;
  struct clk_hw *root = clk_hw_register_fixed_rate(nullptr, "ktt-96m", nullptr, 0, 96000000);
  KT_ASSERT_TRUE(t, !IS_ERR(root));
  struct divider_case {
    u8 flags;
    unsigned long want, got;
  };
  static const divider_case cases[] = {
      {0, 20000000, 12000000},
      {CLK_DIVIDER_NEAREST, 20000000, 12000000},
      {CLK_DIVIDER_NEAREST, 40000000, 48000000},
      {0, 200000000, 96000000},  // above the parent: divisor 1
      {CLK_DIVIDER_NEAREST, 200000000, 96000000},
  };
  for (const auto &c : cases) {
    reg = 0;
    struct clk_hw *hw = __clk_hw_register_divider(nullptr, nullptr, "ktt-div", "ktt-96m", nullptr, nullptr, 0, &reg,
                                                  4, 2, c.flags, div_table, nullptr);
    KT_ASSERT_TRUE(t, !IS_ERR(hw));
    KT_EXPECT_EQ(t, clk_round_rate(hw->clk, c.want), (long)c.got);
    KT_EXPECT_EQ(t, clk_set_rate(hw->clk, c.want), 0);
    KT_EXPECT_EQ(t, clk_get_rate(hw->clk), c.got);
    clk_hw_unregister_divider(hw);
  }
  KT_EXPECT_EQ(t, reg, 0u);  // the last case: divisor 1, table value 0
  reg = 0;
  struct clk_hw *hw = __clk_hw_register_divider(nullptr, nullptr, "ktt-div", "ktt-96m", nullptr, nullptr, 0, &reg, 4,
                                                2, 0, div_table, nullptr);
  KT_EXPECT_EQ(t, clk_set_rate(hw->clk, 20000000), 0);
  KT_EXPECT_EQ(t, reg, 3u << 4);
  clk_hw_unregister_divider(hw);

  // A zero field of a divisor-valued divider passes the parent's rate (with a warning).
  reg = 0;
  hw = __clk_hw_register_divider(nullptr, nullptr, "ktt-div0", "ktt-96m", nullptr, nullptr, 0, &reg, 0, 4,
                                 CLK_DIVIDER_VALUE_IS_DIVISOR, nullptr, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(hw));
  KT_EXPECT_EQ(t, clk_get_rate(hw->clk), 96000000ul);
  clk_hw_unregister_divider(hw);

  struct val_case {
    unsigned long rate, parent;
    const struct clk_divider_table_row *table;
    u8 width;
    unsigned long flags;
    int val;
  };
  static const val_case vals[] = {
      {32, 96, nullptr, 4, CLK_DIVIDER_POW2, -EINVAL},  // divisor 3
      {24, 96, nullptr, 4, CLK_DIVIDER_POW2, 2},
      {24, 96, nullptr, 4, 0, 3},
      {24, 96, nullptr, 4, CLK_DIVIDER_VALUE_IS_DIVISOR, 4},
      {6, 96, nullptr, 4, CLK_DIVIDER_ZERO_MEANS_MAX, 0},  // 16 = mask + 1
      {1, 96, nullptr, 4, 0, 15},                          // clamped to the field
      {24, 96, div_table, 2, 0, -EINVAL},                  // 4 is not in the table
      {12, 96, div_table, 2, 0, 3},
      {0, 96, nullptr, 4, 0, -EINVAL},
  };
  for (const auto &v : vals) KT_EXPECT_EQ(t, divider_get_val(v.rate, v.parent, v.table, v.width, v.flags), v.val);
  // Power-of-two fields wide enough for divisors past 32 bits: the divisors
  // stop at 2^31, a candidate search that may change the parent ends, and a
  // field reading 40 divides the 96 MHz parent down to 1 Hz.
  struct clk_hw *rp = __clk_hw_register_divider(nullptr, nullptr, "ktt-pow2", "ktt-96m", nullptr, nullptr,
                                                CLK_SET_RATE_PARENT, &reg, 0, 5, CLK_DIVIDER_POW2, nullptr, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(rp));
  KT_EXPECT_EQ(t, clk_round_rate(rp->clk, 1), 1l);  // 2^27: the first divisor giving at most 1 Hz
  KT_EXPECT_EQ(t, clk_round_rate(rp->clk, 0), 1l);
  clk_hw_unregister_divider(rp);
  reg = 40;
  rp = __clk_hw_register_divider(nullptr, nullptr, "ktt-pow2w", "ktt-96m", nullptr, nullptr, 0, &reg, 0, 6,
                                 CLK_DIVIDER_POW2, nullptr, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(rp));
  KT_EXPECT_EQ(t, clk_get_rate(rp->clk), 1ul);
  KT_EXPECT_EQ(t, clk_round_rate(rp->clk, 1), 1l);
  clk_hw_unregister_divider(rp);
  // Upper-half write mask mode refuses a field past bit 15.
  KT_EXPECT_EQ(t, PTR_ERR(__clk_hw_register_divider(nullptr, nullptr, "ktt-bad", "ktt-96m", nullptr, nullptr, 0,
                                                    &reg, 14, 4, CLK_DIVIDER_UPPER_MASK_WRITE, nullptr, nullptr)),
               (long)-EINVAL);
  clk_hw_unregister_fixed_rate(root);
}

// One-hot plus one: index i writes (1 << i) + 1; a zero field reads as index 0.
static void t_mux(struct ktest *t) {
  static u32 reg;
  struct clk_hw *p[3];
  const char *names[] = {"ktm-p0", "ktm-p1", "ktm-p2"};
  for (int i = 0; i < 3; i++) p[i] = clk_hw_register_fixed_rate(nullptr, names[i], nullptr, 0, 1000u * (i + 1));
  reg = 0;
  struct clk_hw *mux = __clk_hw_register_mux(nullptr, nullptr, "ktm-mux", 3, names, nullptr, nullptr, 0, &reg, 8,
                                             0xf, CLK_MUX_ONE_HOT | CLK_MUX_VALUE_PLUS_ONE, nullptr, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(mux));
  KT_EXPECT_TRUE(t, clk_hw_get_parent(mux) == p[0]);
  KT_EXPECT_EQ(t, clk_set_parent(mux->clk, p[2]->clk), 0);
  KT_EXPECT_EQ(t, reg, ((1u << 2) + 1) << 8);
  KT_EXPECT_EQ(t, clk_get_rate(mux->clk), 3000ul);
  KT_EXPECT_EQ(t, clk_mux_index_to_val(nullptr, CLK_MUX_ONE_HOT | CLK_MUX_VALUE_PLUS_ONE, 1), 3u);
  KT_EXPECT_EQ(t, clk_mux_val_to_index(mux, nullptr, CLK_MUX_ONE_HOT | CLK_MUX_VALUE_PLUS_ONE, 0), 0);
  // The rate choice picks the best parent not above the request.
  KT_EXPECT_EQ(t, clk_set_rate(mux->clk, 2500), 0);
  KT_EXPECT_TRUE(t, clk_hw_get_parent(mux) == p[1]);
  KT_EXPECT_EQ(t, reg, ((1u << 1) + 1) << 8);
  KT_EXPECT_TRUE(t, clk_has_parent(mux->clk, p[0]->clk));
  // A prepared multiplexer moves its prepare and enable counts with it.
  KT_EXPECT_EQ(t, clk_prepare_enable(mux->clk), 0);
  KT_EXPECT_EQ(t, clk_set_parent(mux->clk, p[0]->clk), 0);
  KT_EXPECT_EQ(t, p[0]->core->prepare_count, 1u);
  KT_EXPECT_EQ(t, p[0]->core->enable_count, 1u);
  KT_EXPECT_EQ(t, p[1]->core->prepare_count, 0u);
  KT_EXPECT_EQ(t, p[1]->core->enable_count, 0u);
  clk_disable_unprepare(mux->clk);
  KT_EXPECT_EQ(t, p[0]->core->prepare_count, 0u);
  // A listener that vetoes the change keeps the parent; the refusal is an error.
  static struct notifier_block veto = {[](struct notifier_block *, unsigned long event, void *) {
                                         return event == CLK_EVENT_PRE ? NOTIFY_BAD : NOTIFY_OK;
                                       },
                                       nullptr, 0};
  KT_ASSERT_EQ(t, clk_notifier_register(mux->clk, &veto), 0);
  KT_EXPECT_EQ(t, clk_set_parent(mux->clk, p[2]->clk), -EBUSY);
  KT_EXPECT_TRUE(t, clk_hw_get_parent(mux) == p[0]);
  clk_notifier_unregister(mux->clk, &veto);
  clk_hw_unregister_mux(mux);
  for (auto *x : p) clk_hw_unregister_fixed_rate(x);
}

// 100 MHz to 1843200 Hz through 15-bit fields is 288/15625 exactly.
static void t_fractional_divider(struct ktest *t) {
  static u32 reg;
  struct clk_hw *root = clk_hw_register_fixed_rate(nullptr, "ktf-100m", nullptr, 0, 100000000);
  reg = 0;
  struct clk *fd = clk_register_fractional_divider(nullptr, "ktf-frac", "ktf-100m", 0, &reg, 1, 15, 16, 15, 0,
                                                   nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(fd));
  KT_EXPECT_EQ(t, clk_get_rate(fd), 100000000ul);  // m = n = 0: the parent's rate
  KT_EXPECT_EQ(t, clk_round_rate(fd, 1843200), 1843200l);
  KT_EXPECT_EQ(t, clk_set_rate(fd, 1843200), 0);
  KT_EXPECT_EQ(t, (reg >> 1) & 0x7fff, 288u);
  KT_EXPECT_EQ(t, (reg >> 16) & 0x7fff, 15625u);
  KT_EXPECT_EQ(t, clk_get_rate(fd), 1843200ul);
  KT_EXPECT_EQ(t, clk_round_rate(fd, 200000000), 100000000l);
  clk_hw_unregister_fractional_divider(__clk_get_hw(fd));
  clk_hw_unregister_fixed_rate(root);
}

// Gate bits, plain, inverted and in upper-half write mask mode; the fixed factor.
static void t_gate_and_factor(struct ktest *t) {
  static u32 reg;
  struct gate_case {
    u8 flags;
    u32 start, on, off;
  };
  static const gate_case cases[] = {
      {0, 0x1, 0x1 | 0x20, 0x1},
      {CLK_GATE_BIT_DISABLES, 0x21, 0x1, 0x21},
      {CLK_GATE_UPPER_MASK_WRITE, 0xffff, 0x200020, 0x200000},
  };
  for (const auto &c : cases) {
    reg = c.start;
    struct clk *g = clk_register_gate(nullptr, "ktg-gate", nullptr, 0, &reg, 5, c.flags, nullptr);
    KT_ASSERT_TRUE(t, !IS_ERR(g));
    KT_EXPECT_EQ(t, clk_prepare_enable(g), 0);
    KT_EXPECT_EQ(t, reg, c.on);
    KT_EXPECT_TRUE(t, clk_gate_is_enabled(__clk_get_hw(g)) || c.flags == CLK_GATE_UPPER_MASK_WRITE);
    clk_disable_unprepare(g);
    KT_EXPECT_EQ(t, reg, c.off);
    clk_unregister_gate(g);
  }
  KT_EXPECT_EQ(t, PTR_ERR(clk_register_gate(nullptr, "ktg-bad", nullptr, 0, &reg, 16, CLK_GATE_UPPER_MASK_WRITE,
                                            nullptr)),
               (long)-EINVAL);

  struct clk_hw *root = clk_hw_register_fixed_rate(nullptr, "ktx-root", nullptr, 0, 1000000);
  struct clk_hw *f = clk_hw_register_fixed_factor(nullptr, "ktx-3/4", "ktx-root", 0, 3, 4);
  KT_ASSERT_TRUE(t, !IS_ERR(f));
  KT_EXPECT_EQ(t, clk_get_rate(f->clk), 750000ul);
  KT_EXPECT_EQ(t, clk_round_rate(f->clk, 1), 750000l);
  clk_hw_unregister_fixed_factor(f);
  clk_hw_unregister_fixed_rate(root);
}

namespace {
unsigned long rate_only_recalc(struct clk_hw *, unsigned long parent_rate) { return parent_rate; }
int rate_only_set(struct clk_hw *, unsigned long, unsigned long) { return 0; }
const struct clk_provider_ops rate_only_ops = {.recalc_rate = rate_only_recalc, .set_rate = rate_only_set};
const struct clk_provider_ops no_recalc_ops = {.set_rate = rate_only_set};
} // namespace

// A rate part with set_rate but no rounding registers without set_rate;
// a rate part without recalc_rate is refused; a multiplexer and a divider
// choose parent and divisor together.
static void t_composite(struct ktest *t) {
  struct clk_hw rate_hw = {};
  struct clk_hw *c = clk_hw_register_composite(nullptr, "ktc-comp", nullptr, 0, nullptr, nullptr, &rate_hw,
                                               &rate_only_ops, nullptr, nullptr, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(c));
  KT_EXPECT_TRUE(t, c->core->ops->set_rate == nullptr);
  KT_EXPECT_TRUE(t, c->core->ops->recalc_rate != nullptr);
  KT_EXPECT_TRUE(t, rate_hw.clk == c->clk);
  clk_hw_unregister_composite(c);
  struct clk_hw r2 = {};
  KT_EXPECT_EQ(t, PTR_ERR(clk_hw_register_composite(nullptr, "ktc-comp2", nullptr, 0, nullptr, nullptr, &r2,
                                                    &no_recalc_ops, nullptr, nullptr, 0)),
               (long)-EINVAL);

  // A multiplexer and a divider: the parent whose rounded rate is nearest
  // wins, with one parent as with two (96 and 50 MHz; a 2-bit field divides
  // by 1 to 4).
  struct clk_hw *p96 = clk_hw_register_fixed_rate(nullptr, "ktc-96m", nullptr, 0, 96000000);
  struct clk_hw *p50 = clk_hw_register_fixed_rate(nullptr, "ktc-50m", nullptr, 0, 50000000);
  KT_ASSERT_TRUE(t, !IS_ERR(p96) && !IS_ERR(p50));
  static const char *const parents[] = {"ktc-96m", "ktc-50m"};
  struct comp_case {
    int num_parents;
    unsigned long want, got;
    u32 field;  // divider value in bits 0-1, multiplexer index in bit 4
  };
  static const comp_case cases[] = {
      {1, 20000000, 24000000, 3},
      {2, 25000000, 25000000, 1 | 1 << 4},
      {2, 48000000, 48000000, 1},
  };
  for (const auto &k : cases) {
    static u32 reg;
    static struct clk_mux mux;
    static struct clk_divider div;
    reg = 0;
    mux = {};
    mux.reg = &reg;
    mux.shift = 4;
    mux.mask = 1;
    div = {};
    div.reg = &reg;
    div.width = 2;
    struct clk_hw *hw = clk_hw_register_composite(nullptr, "ktc-md", parents, k.num_parents, &mux.hw,
                                                  &clk_mux_ops, &div.hw, &clk_divider_ops, nullptr, nullptr, 0);
    KT_ASSERT_TRUE(t, !IS_ERR(hw));
    KT_EXPECT_EQ(t, clk_round_rate(hw->clk, k.want), (long)k.got);
    KT_EXPECT_EQ(t, clk_set_rate(hw->clk, k.want), 0);
    KT_EXPECT_EQ(t, clk_get_rate(hw->clk), k.got);
    KT_EXPECT_EQ(t, reg, k.field);
    clk_hw_unregister_composite(hw);
  }
  clk_hw_unregister_fixed_rate(p50);
  clk_hw_unregister_fixed_rate(p96);
}

namespace {
// The debugfs file read as text.
void read_debugfs(struct ktest *t, const char *dir, const char *name, char *buf, size_t size) {
  buf[0] = 0;
  struct file *f = device_fixture::debugfs_open(dir, name);
  if (!f) return;
  ktest_user_window win(t, 0x30000000);
  if (win) device_fixture::read_text(f, win.user(0), &win.obj<char>(0), buf, size);
  __fput_sync(f);
}
// A file of the clock's own directory read as text.
void read_clk_file(struct ktest *t, struct clk_hw *hw, const char *name, char *buf, size_t size) {
  buf[0] = 0;
  struct dentry *d = debugfs_lookup(name, hw->core->dentry);
  if (IS_ERR_OR_NULL(d)) return;
  struct path p = {debugfs_internal_mount(), d};
  struct file *f = dentry_open(&p, O_RDONLY, current_cred());
  dput(d);
  if (IS_ERR(f)) return;
  ktest_user_window win(t, 0x30000000);
  if (win) device_fixture::read_text(f, win.user(0), &win.obj<char>(0), buf, size);
  __fput_sync(f);
}

int phase_result;
int failing_get_phase(struct clk_hw *) { return phase_result; }
u8 first_parent(struct clk_hw *) { return 0; }
const struct clk_provider_ops phase_ops = {.get_parent = first_parent, .get_phase = failing_get_phase};
} // namespace

// The views: the summary's indent four levels down, the dump's members,
// the flags file, a phase the provider cannot read, the possible parents.
static void t_debugfs(struct ktest *t) {
  struct clk_hw *root = clk_hw_register_fixed_rate(nullptr, "ktv-root", nullptr, CLK_IS_CRITICAL | CLK_SET_RATE_PARENT,
                                                   1000);
  struct clk_hw *l1 = clk_hw_register_fixed_factor(nullptr, "ktv-l1", "ktv-root", 0x10, 1, 1);
  struct clk_hw *l2 = clk_hw_register_fixed_factor(nullptr, "ktv-l2", "ktv-l1", 0, 1, 2);
  struct clk_hw *l3 = clk_hw_register_fixed_factor(nullptr, "ktv-l3", "ktv-l2", 0, 1, 1);
  struct clk_hw *l4 = clk_hw_register_fixed_factor(nullptr, "ktv-l4", "ktv-l3", 0, 1, 1);
  KT_ASSERT_TRUE(t, !IS_ERR(l4));
  static char buf[4096];
  read_debugfs(t, "clk", "clk_summary", buf, sizeof(buf));
  KT_EXPECT_TRUE(t, strstr(buf, "   clock                          count    count    count        rate   accuracy "
                                "phase  cycle\n") != nullptr);
  KT_EXPECT_TRUE(t, strstr(buf, "\n ktv-root                             1        1        0        1000          0 "
                                "    0  50000\n") != nullptr);
  KT_EXPECT_TRUE(t, strstr(buf, "\n             ktv-l4                   0        0        0         500          0 "
                                "    0  50000\n") != nullptr);
  read_debugfs(t, "clk", "clk_dump", buf, sizeof(buf));
  KT_EXPECT_TRUE(t, strstr(buf, "\"ktv-l4\": { \"enable_count\": 0,\"prepare_count\": 0,\"protect_count\": 0,"
                                "\"rate\": 500,\"min_rate\": 0,\"max_rate\": 4294967295,\"accuracy\": 0,"
                                "\"phase\": 0,\"duty_cycle\": 50000}") != nullptr);
  read_clk_file(t, root, "clk_flags", buf, sizeof(buf));
  KT_EXPECT_STREQ(t, buf, "CLK_SET_RATE_PARENT\nCLK_IS_CRITICAL\n");
  read_clk_file(t, l1, "clk_flags", buf, sizeof(buf));
  KT_EXPECT_STREQ(t, buf, "0x10\n");
  read_clk_file(t, l2, "clk_parent", buf, sizeof(buf));
  KT_EXPECT_STREQ(t, buf, "ktv-l1\n");
  read_clk_file(t, l2, "clk_rate", buf, sizeof(buf));
  KT_EXPECT_STREQ(t, buf, "500\n");
  read_clk_file(t, l2, "clk_duty_cycle", buf, sizeof(buf));
  KT_EXPECT_STREQ(t, buf, "1/2\n");

  // A phase that cannot be read, and possible parents by name, connection id and none.
  static const struct clk_parent_desc pd[] = {{nullptr, nullptr, "ktv-l1", -1},
                                              {nullptr, "ktv-fw", nullptr, -1},
                                              {nullptr, nullptr, nullptr, -1},
                                              {nullptr, nullptr, "ktv-absent", -1}};
  static struct clk_hw ph;
  struct clk_init_desc init = {};
  init.name = "ktv-phase";
  init.ops = &phase_ops;
  init.parent_data = pd;
  init.num_parents = 4;
  ph.init = &init;
  phase_result = 0;
  KT_ASSERT_EQ(t, clk_hw_register(nullptr, &ph), 0);
  phase_result = -EIO;
  read_debugfs(t, "clk", "clk_summary", buf, sizeof(buf));
  KT_EXPECT_TRUE(t, strstr(buf, "\n       ktv-phase                      0        0        0        1000          0 "
                                "-----  50000\n") != nullptr);
  read_debugfs(t, "clk", "clk_dump", buf, sizeof(buf));
  KT_EXPECT_TRUE(t, strstr(buf, "\"ktv-phase\": { \"enable_count\": 0,\"prepare_count\": 0,\"protect_count\": 0,"
                                "\"rate\": 1000,\"min_rate\": 0,\"max_rate\": 4294967295,\"accuracy\": 0,"
                                "\"duty_cycle\": 50000") != nullptr);
  read_clk_file(t, &ph, "clk_possible_parents", buf, sizeof(buf));
  KT_EXPECT_STREQ(t, buf, "ktv-l1 <ktv-fw>(fw) (missing) ktv-absent\n");
  read_clk_file(t, &ph, "clk_parent", buf, sizeof(buf));
  KT_EXPECT_STREQ(t, buf, "ktv-l1\n");
  clk_hw_unregister(&ph);

  clk_hw_unregister_fixed_factor(l4);
  struct dentry *top = debugfs_lookup("clk", nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR_OR_NULL(top));
  struct dentry *gone = debugfs_lookup("ktv-l4", top);
  KT_EXPECT_TRUE(t, IS_ERR_OR_NULL(gone));  // the directory went with the clock
  if (!IS_ERR_OR_NULL(gone)) dput(gone);
  dput(top);
  clk_hw_unregister_fixed_factor(l3);
  clk_hw_unregister_fixed_factor(l2);
  clk_hw_unregister_fixed_factor(l1);
  root->core->flags &= ~CLK_IS_CRITICAL;
  clk_disable_unprepare(root->clk);
  clk_hw_unregister_fixed_rate(root);
}

// Modules reach the ready-made types: their tables, registration and conversions.
static void t_exports(struct ktest *t) {
  static const struct ktest_export exports[] = {
      KTEST_EXPORT(clk_fixed_rate_ops),
      KTEST_EXPORT(__clk_hw_register_fixed_rate),
      KTEST_EXPORT(clk_hw_register_fixed_rate),
      KTEST_EXPORT(clk_register_fixed_rate),
      KTEST_EXPORT(clk_hw_unregister_fixed_rate),
      KTEST_EXPORT(clk_unregister_fixed_rate),
      KTEST_EXPORT(clk_fixed_factor_ops),
      KTEST_EXPORT(clk_hw_register_fixed_factor),
      KTEST_EXPORT(clk_register_fixed_factor),
      KTEST_EXPORT(clk_hw_unregister_fixed_factor),
      KTEST_EXPORT(clk_unregister_fixed_factor),
      KTEST_EXPORT(clk_gate_is_enabled),
      KTEST_EXPORT(clk_gate_ops),
      KTEST_EXPORT(__clk_hw_register_gate),
      KTEST_EXPORT(clk_hw_register_gate),
      KTEST_EXPORT(clk_register_gate),
      KTEST_EXPORT(clk_hw_unregister_gate),
      KTEST_EXPORT(clk_unregister_gate),
      KTEST_EXPORT(divider_recalc_rate),
      KTEST_EXPORT(divider_round_rate_parent),
      KTEST_EXPORT(divider_ro_round_rate_parent),
      KTEST_EXPORT(divider_get_val),
      KTEST_EXPORT(clk_divider_ops),
      KTEST_EXPORT(clk_divider_ro_ops),
      KTEST_EXPORT(__clk_hw_register_divider),
      KTEST_EXPORT(clk_register_divider_table),
      KTEST_EXPORT(clk_hw_unregister_divider),
      KTEST_EXPORT(clk_unregister_divider),
      KTEST_EXPORT(clk_mux_index_to_val),
      KTEST_EXPORT(clk_mux_val_to_index),
      KTEST_EXPORT(clk_mux_ops),
      KTEST_EXPORT(clk_mux_ro_ops),
      KTEST_EXPORT(__clk_hw_register_mux),
      KTEST_EXPORT(clk_register_mux_table),
      KTEST_EXPORT(clk_hw_unregister_mux),
      KTEST_EXPORT(clk_unregister_mux),
      KTEST_EXPORT(clk_multiplier_ops),
      KTEST_EXPORT(clk_fractional_divider_ops),
      KTEST_EXPORT(clk_hw_register_fractional_divider),
      KTEST_EXPORT(clk_register_fractional_divider),
      KTEST_EXPORT(clk_hw_unregister_fractional_divider),
      KTEST_EXPORT(clk_hw_register_composite),
      KTEST_EXPORT(clk_hw_register_composite_pdata),
      KTEST_EXPORT(clk_register_composite),
      KTEST_EXPORT(clk_hw_unregister_composite),
      KTEST_EXPORT(clk_unregister_composite),
  };
  ktest_expect_exported(t, exports);
}

static const struct ktest_case clk_types_cases[] = {
    KTEST_CASE(t_divider),
    KTEST_CASE(t_mux),
    KTEST_CASE(t_fractional_divider),
    KTEST_CASE(t_gate_and_factor),
    KTEST_CASE(t_composite),
    KTEST_CASE(t_debugfs),
    KTEST_CASE(t_exports),
};
KTEST_SUITE(clk_types, clk_types_cases);
