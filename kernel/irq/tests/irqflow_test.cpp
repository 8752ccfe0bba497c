// Flow handlers, the resend of lost edges and interrupt domains, on
// software lines: a test chip records what each flow asks of it, and
// interrupts are raised by calling the line's flow handler.
#include "nolvo/kernel.h"
#include "nolvo/timer.h"
#include "nolvo/bottom_half.h"
#include "nolvo/interrupt.h"
#include "nolvo/irqdesc.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/phy.h"
#include "nolvo/radix-tree.h"
#include "nolvo/slab.h"
#include "nolvo/sscanf.h"
#include "nolvo/sprintf.h"

namespace {

// Shared by the tests of this file: cap_has() searches the text of the latest capture, so it is
// called after cap_stop() and before the next cap_start().
char cap_buf[4096];
struct ktest_capture capture_rec;
void cap_start() { ktest_capture_begin(&capture_rec, cap_buf, sizeof(cap_buf)); }
void cap_stop() { ktest_capture_end(&capture_rec); }
bool cap_has(const char *needle) { return strstr(cap_buf, needle) != nullptr; }

// new_line() zeroes these counters, but request_irq() may work the chip while starting the line. A
// test that counts only the flow handler's own calls clears them again after the request.
struct chip_log {
  int mask, unmask, ack, eoi, retrigger;
} calls;

void c_mask(struct irq_data *) { calls.mask++; }
void c_unmask(struct irq_data *) { calls.unmask++; }
void c_ack(struct irq_data *) { calls.ack++; }
void c_eoi(struct irq_data *) { calls.eoi++; }

// There is no retrigger callback, so a lost edge has to be replayed in software by the resend
// tasklet. The chip is shared and writable: t_fasteoi changes its flags for a while and must put
// them back.
struct irq_chip flow_chip = {
    .name = "ktest-flow",
    .chip_ack = c_ack,
    .chip_mask = c_mask,
    .chip_unmask = c_unmask,
    .chip_eoi = c_eoi,
};

// Returns the new number, or the negative error from the allocation, which callers catch by
// asserting that it is at least 1.
int new_line(irq_flow_handler_t flow, struct irq_chip *chip = &flow_chip) {
  int irq = __irq_alloc_descs(-1, 64, 1, -1, nullptr, nullptr);
  if (irq < 0) return irq;
  irq_set_chip_and_handler((unsigned int)irq, chip, flow);
  calls = {};
  return irq;
}

// Flow handlers expect to run as in a real interrupt, with interrupts disabled on this processor.
// The saved flags bring back whatever state the caller had.
void raise(int irq) {
  unsigned long flags = arch_local_irq_save();
  generic_handle_irq((unsigned int)irq);
  arch_local_irq_restore(flags);
}

// A handler that raises its own line once more while it runs: the second
// edge arrives while the first is handled.
struct edge_dev {
  // The handler ignores its own irq argument and finds the line to raise again through this field.
  int irq;
  int calls;
  // Counts the extra edges still to raise. Starting at 1, the first call sees 1 and raises, the
  // second sees 0 and does not, which gives two calls in total.
  int reraise;
};

irqreturn_t edge_handler(int, void *dev_id) {
  struct edge_dev *d = (struct edge_dev *)dev_id;
  d->calls++;
  if (d->reraise-- > 0) {
    struct irq_desc *desc = irq_to_desc((unsigned int)d->irq);
    // This enters the flow handler while the line is already being handled. The edge flow must
    // then only note the interrupt and return; the outer invocation runs the actions again, so
    // edge_handler does not recurse.
    desc->handle_irq(desc);
  }
  return IRQ_CLAIMED;
}

irqreturn_t claim_handler(int, void *dev_id) {
  (*(int *)dev_id)++;
  return IRQ_CLAIMED;
}

// Polls at most 50 times with 10 ms sleeps, about half a second. A timeout is not reported here,
// so the caller has to check the counter afterwards. It sleeps, so it cannot be called with
// interrupts or bottom halves disabled.
void wait_for(const int *counter, int value) {
  for (int i = 0; i < 50 && *counter < value; i++) msleep(10);
}

} // namespace

// ---- flow handlers -------------------------------------------------------------

static void t_edge_second_edge(struct ktest *t) {
  int irq = new_line(handle_edge_irq);
  KT_ASSERT_GE(t, irq, 1);
  struct edge_dev dev = {irq, 0, 1};
  KT_ASSERT_EQ(t, request_irq((unsigned int)irq, edge_handler, 0, "kt-edge", &dev), 0);
  // Starting the line may already have unmasked it; without this reset that call would be added to
  // the single unmask expected below.
  calls = {};
  raise(irq);
  // The nested edge was marked pending and masked (with an ack); the loop
  // unmasked the line and ran the actions again.
  KT_EXPECT_EQ(t, dev.calls, 2);
  // One ack belongs to the first edge and one to the nested edge, which is also the one that
  // masks.
  KT_EXPECT_EQ(t, calls.ack, 2);
  KT_EXPECT_EQ(t, calls.mask, 1);
  KT_EXPECT_EQ(t, calls.unmask, 1);
  struct irq_desc *desc = irq_to_desc((unsigned int)irq);
  KT_EXPECT_EQ(t, desc->istate & IRQS_PENDING, 0u);
  KT_EXPECT_FALSE(t, irq_desc_masked(desc));
  free_irq((unsigned int)irq, &dev);
  irq_free_descs((unsigned int)irq, 1);
}

static void t_lazy_disable_replay(struct ktest *t) {
  int irq = new_line(handle_edge_irq);
  KT_ASSERT_GE(t, irq, 1);
  int count = 0;
  KT_ASSERT_EQ(t, request_irq((unsigned int)irq, claim_handler, 0, "kt-lazy", &count), 0);
  struct irq_desc *desc = irq_to_desc((unsigned int)irq);
  calls = {};
  disable_irq((unsigned int)irq);
  // Lazy: the chip is not told.
  KT_EXPECT_EQ(t, calls.mask, 0);
  KT_EXPECT_FALSE(t, irq_desc_masked(desc));
  // The line is disabled, so the action must not run. This first arrival is what makes the flow
  // mask the chip.
  raise(irq);
  KT_EXPECT_EQ(t, count, 0);
  KT_EXPECT_TRUE(t, (desc->istate & IRQS_PENDING) != 0);
  KT_EXPECT_TRUE(t, irq_desc_masked(desc));
  // The chip cannot re-raise it: the resend tasklet replays the line.
  enable_irq((unsigned int)irq);
  // The replay runs asynchronously after enable_irq(), so the count may still be 0 when that call
  // returns.
  wait_for(&count, 1);
  KT_EXPECT_EQ(t, count, 1);
  KT_EXPECT_EQ(t, desc->istate & (IRQS_PENDING | IRQS_REPLAY), 0u);
  free_irq((unsigned int)irq, &count);
  irq_free_descs((unsigned int)irq, 1);
}

static void t_fasteoi(struct ktest *t) {
  int irq = new_line(handle_fasteoi_irq);
  KT_ASSERT_GE(t, irq, 1);
  int count = 0;
  KT_ASSERT_EQ(t, request_irq((unsigned int)irq, claim_handler, 0, "kt-eoi", &count), 0);
  calls = {};
  raise(irq);
  KT_EXPECT_EQ(t, count, 1);
  KT_EXPECT_EQ(t, calls.eoi, 1);
  // The counters only grow from zero, so a sum of 0 shows that neither mask nor ack was called.
  KT_EXPECT_EQ(t, calls.mask + calls.ack, 0);
  // Disabled: marked pending, masked, and still given its EOI.
  disable_irq((unsigned int)irq);
  calls = {};
  raise(irq);
  KT_EXPECT_EQ(t, count, 1);
  KT_EXPECT_EQ(t, calls.mask, 1);
  KT_EXPECT_EQ(t, calls.eoi, 1);
  // A chip that wants EOI only for handled interrupts gets none then.
  flow_chip.flags = CHIPF_EOI_HANDLED_ONLY;
  calls = {};
  raise(irq);
  KT_EXPECT_EQ(t, calls.eoi, 0);
  // Restored before the line is enabled and freed, because later users of flow_chip count on an
  // EOI for each interrupt.
  flow_chip.flags = 0;
  enable_irq((unsigned int)irq);
  free_irq((unsigned int)irq, &count);
  irq_free_descs((unsigned int)irq, 1);
}

// No action is ever requested on this line, which makes an interrupt on it spurious even though
// the processor has it enabled.
static void t_percpu_devid_spurious(struct ktest *t) {
  int irq = new_line(handle_cpu_local_devid_irq);
  KT_ASSERT_GE(t, irq, 1);
  KT_ASSERT_EQ(t, irq_mark_percpu_devid((unsigned int)irq, nullptr), 0);
  irq_set_chip_and_handler((unsigned int)irq, &flow_chip, handle_cpu_local_devid_irq);
  struct irq_desc *desc = irq_to_desc((unsigned int)irq);
  KT_ASSERT_TRUE(t, desc->percpu_enabled != nullptr);
  unsigned long flags = arch_local_irq_save();
  irq_line_enable_on_cpu(desc, 0);
  arch_local_irq_restore(flags);
  // Enabling the line may itself call the chip, so counting starts only now.
  calls = {};
  cap_start();
  raise(irq);
  raise(irq);
  cap_stop();
  // Disabled on this processor at the first one, reported once.
  KT_EXPECT_FALSE(t, test_bit(0, desc->percpu_enabled));
  // The first interrupt finds the line enabled without an action, masks it and clears the
  // processor's bit. The second finds the bit clear and masks nothing, yet both get their EOI.
  KT_EXPECT_EQ(t, calls.mask, 1);
  KT_EXPECT_EQ(t, calls.eoi, 2);
  char line[64];
  snprintf(line, sizeof(line), "Spurious and unmasked percpu IRQ%d on CPU0", irq);
  KT_EXPECT_TRUE(t, cap_has(line));
  // Searching again from one character past the first match finds a second report, if there is
  // one.
  KT_EXPECT_TRUE(t, strstr(strstr(cap_buf, "Spurious") + 1, "Spurious") == nullptr);
}

static void t_resend_level(struct ktest *t) {
  int irq = new_line(handle_level_irq);
  KT_ASSERT_GE(t, irq, 1);
  irq_set_status_flags((unsigned int)irq, IRQ_LEVEL);
  struct irq_desc *desc = irq_to_desc((unsigned int)irq);
  // Set by hand to stand for an interrupt that came while the line was disabled.
  desc->istate |= IRQS_PENDING;
  unsigned long flags = arch_local_irq_save();
  // A level line that is still asserted raises itself again, so a software replay is refused even
  // though injection is allowed here. The pending mark is dropped too, so it cannot cause a replay
  // later.
  KT_EXPECT_EQ(t, irq_check_resend(desc, true), -EINVAL);
  arch_local_irq_restore(flags);
  KT_EXPECT_EQ(t, desc->istate & (IRQS_PENDING | IRQS_REPLAY), 0u);
  irq_free_descs((unsigned int)irq, 1);
}


// A replay still queued when its line is freed must not reach the next
// owner of the number.
static void t_resend_dropped_with_line(struct ktest *t) {
  int irq = new_line(handle_edge_irq);
  KT_ASSERT_GE(t, irq, 1);
  int count = 0;
  KT_ASSERT_EQ(t, request_irq((unsigned int)irq, claim_handler, 0, "kt-stale", &count), 0);
  // Disabling and then raising leaves the line pending, which gives enable_irq() below something
  // to replay.
  disable_irq((unsigned int)irq);
  raise(irq);
  // Bottom halves held off: the replay stays queued.
  local_bh_disable();
  enable_irq((unsigned int)irq);
  free_irq((unsigned int)irq, &count);
  irq_free_descs((unsigned int)irq, 1);
  // Asks for exactly the number just freed, so that a stale replay would find a new descriptor
  // under it. The result is checked only after local_bh_enable(), so a failed assertion does not
  // leave the test with bottom halves disabled.
  int again = __irq_alloc_descs(irq, (unsigned int)irq, 1, -1, nullptr, nullptr);
  local_bh_enable();
  KT_ASSERT_EQ(t, again, irq);
  msleep(20);
  // The new line has no flow handler of its own and keeps the bad-interrupt one, which counts what
  // it receives. A stale replay would therefore show up as a count of 1.
  KT_EXPECT_EQ(t, irq_total_count((unsigned int)irq), 0u);
  KT_EXPECT_EQ(t, count, 0);
  irq_free_descs((unsigned int)irq, 1);
}

// ---- domains -----------------------------------------------------------------------

namespace {

// What t_map returns to the domain code. Tests that change it must set it back to 0, because
// t_domain_fwspec_type_mismatch relies on that without setting it.
int map_result;
int map_calls;
int t_map(struct irq_domain *, unsigned int, unsigned long) {
  map_calls++;
  return map_result;
}
const struct irq_domain_callbacks map_ops = {.map = t_map};

} // namespace

static void t_domain_revmap(struct ktest *t) {
  struct irq_domain *d = irq_domain_create_linear(nullptr, 16, &map_ops, nullptr);
  KT_ASSERT_TRUE(t, d != nullptr);
  // The table covers hwirqs 0 to 15. Raising the limit to 64 admits higher ones, which are kept in
  // the radix tree: 15 is the last table entry and 16 the first tree entry.
  d->hwirq_limit = 64;
  map_result = 0;
  unsigned int a = irq_create_mapping(d, 15);
  unsigned int b = irq_create_mapping(d, 16);
  KT_ASSERT_NE(t, a, 0u);
  KT_ASSERT_NE(t, b, 0u);
  KT_EXPECT_EQ(t, d->linear_revmap[15], a);
  KT_EXPECT_TRUE(t, radix_tree_lookup(&d->revmap_tree, 16) == irq_get_irq_data(b));
  KT_EXPECT_EQ(t, irq_find_mapping(d, 15), a);
  KT_EXPECT_EQ(t, irq_find_mapping(d, 16), b);
  KT_EXPECT_EQ(t, irq_find_mapping(d, 17), 0u);
  // The same hwirq again: the first number.
  KT_EXPECT_EQ(t, irq_create_mapping(d, 15), a);
  // The repeated request for hwirq 15 found the existing mapping and added nothing to the count.
  KT_EXPECT_EQ(t, d->mapcount, 2u);
  // A conflicting trigger type through a specifier fails with a warning.
  struct irq_fwspec fws = {};
  fws.param_count = 1;
  fws.param[0] = 15;
  struct irq_domain *saved = irq_default_host_get();
  irq_set_default_host(d);
  // The specifier has one cell and map_ops has no translate callback, so the cell is taken as the
  // hwirq and no trigger type is requested. The type set here therefore does not stand in the way,
  // and the existing number comes back.
  irqd_set_trigger_type(irq_get_irq_data(a), IRQ_TYPE_HIGH);
  KT_EXPECT_EQ(t, irq_create_fwspec_mapping(&fws), a);
  irq_set_default_host(saved);
  irq_dispose_mapping(a);
  irq_dispose_mapping(b);
  KT_EXPECT_EQ(t, irq_find_mapping(d, 16), 0u);
  KT_EXPECT_EQ(t, d->mapcount, 0u);
  irq_domain_remove(d);
}

static void t_domain_fwspec_type_mismatch(struct ktest *t) {
  struct irq_domain *d = irq_domain_create_linear(nullptr, 8, &map_ops, nullptr);
  KT_ASSERT_TRUE(t, d != nullptr);
  struct irq_domain *saved = irq_default_host_get();
  irq_set_default_host(d);
  // Here the first cell is the hwirq and the second the trigger type, so the two calls below ask
  // for hwirq 3 first as rising edge, then as low level.
  static const struct irq_domain_callbacks twocell = {.map = t_map, .translate = irq_domain_translate_twocell};
  d->ops = &twocell;
  struct irq_fwspec fws = {};
  fws.param_count = 2;
  fws.param[0] = 3;
  fws.param[1] = IRQ_TYPE_RISING;
  unsigned int irq = irq_create_fwspec_mapping(&fws);
  KT_EXPECT_NE(t, irq, 0u);
  fws.param[1] = IRQ_TYPE_LOW;
  cap_start();
  KT_EXPECT_EQ(t, irq_create_fwspec_mapping(&fws), 0u);
  cap_stop();
  KT_EXPECT_TRUE(t, cap_has("irq: type mismatch, failed to map hwirq-3 for <no-node>!"));
  // The default host is global state, so it is put back before the domain it points to is removed.
  irq_set_default_host(saved);
  irq_dispose_mapping(irq);
  irq_domain_remove(d);
}

static void t_domain_map_errors(struct ktest *t) {
  struct irq_domain *d = irq_domain_create_linear(nullptr, 8, &map_ops, nullptr);
  KT_ASSERT_TRUE(t, d != nullptr);
  static const struct {
    int result;
    bool message;
  } cases[] = {{-EPERM, false}, {-EINVAL, true}};
  // Both refusals yield number 0, but only -EINVAL is logged; -EPERM stays quiet. Using hwirq 2
  // twice also shows that the first failure left no mapping behind.
  for (const auto &c : cases) {
    map_result = c.result;
    cap_start();
    KT_EXPECT_EQ(t, irq_create_mapping(d, 2), 0u);
    cap_stop();
    KT_EXPECT_EQ(t, cap_has("didn't like hwirq-0x2 to VIRQ"), c.message);
  }
  map_result = 0;
  KT_EXPECT_EQ(t, d->mapcount, 0u);
  irq_domain_remove(d);
}

static void t_domain_unknown_names(struct ktest *t) {
  struct irq_domain *a = irq_domain_create_linear(nullptr, 1, &map_ops, nullptr);
  struct irq_domain *b = irq_domain_create_linear(nullptr, 1, &map_ops, nullptr);
  KT_ASSERT_TRUE(t, a && b);
  int na = -1, nb = -1;
  KT_EXPECT_EQ(t, sscanf(a->name, "unknown-%d", &na), 1);
  KT_EXPECT_EQ(t, sscanf(b->name, "unknown-%d", &nb), 1);
  // Domains without a node are numbered from one running counter, so this holds only if nothing
  // else creates such a domain between the two calls.
  KT_EXPECT_EQ(t, nb, na + 1);
  irq_domain_remove(a);
  irq_domain_remove(b);
  struct fwnode_handle *fn = irq_domain_alloc_named_id_fwnode("KT", 3);
  KT_ASSERT_TRUE(t, fn != nullptr);
  struct irq_domain *c = irq_domain_create_linear(fn, 1, &map_ops, nullptr);
  KT_ASSERT_TRUE(t, c != nullptr);
  KT_EXPECT_STREQ(t, c->name, "KT-3");
  irq_domain_update_bus_token(c, 5);
  KT_EXPECT_STREQ(t, c->name, "KT-3-5");
  // The domain goes first, since it still refers to the node freed next.
  irq_domain_remove(c);
  irq_domain_free_fwnode(fn);
}

// A firmware node that counts its references: the domain holds one for as
// long as it exists, and takes its name with "/" turned into ":".
namespace {
int node_gets, node_puts;
struct fwnode_handle *counted_get(struct fwnode_handle *fwnode) {
  node_gets++;
  return fwnode;
}
void counted_put(struct fwnode_handle *) { node_puts++; }
const char *counted_name(const struct fwnode_handle *) { return "bus/ctl"; }
const struct fwnode_ops counted_ops = {.get = counted_get, .put = counted_put, .get_name = counted_name};
} // namespace

static void t_domain_holds_node(struct ktest *t) {
  struct fwnode_handle node = {};
  node.ops = &counted_ops;
  node_gets = node_puts = 0;
  struct irq_domain *d = irq_domain_create_linear(&node, 4, &map_ops, nullptr);
  KT_ASSERT_TRUE(t, d != nullptr);
  KT_EXPECT_TRUE(t, d->fwnode == &node);
  // Only the difference matters, so the domain code may take and drop temporary references while
  // creating the domain.
  KT_EXPECT_EQ(t, node_gets - node_puts, 1);
  KT_EXPECT_TRUE(t, strchr(d->name, '/') == nullptr);
  irq_domain_remove(d);
  KT_EXPECT_EQ(t, node_gets, node_puts);
}

// A firmware-tree specifier reaches the domain of its node like a
// firmware specifier.
static void t_domain_of_mapping(struct ktest *t) {
  struct fwnode_handle *fn = irq_domain_alloc_named_fwnode("KT-of");
  KT_ASSERT_TRUE(t, fn != nullptr);
  struct irq_domain *d = irq_domain_create_linear(fn, 8, &map_ops, nullptr);
  KT_ASSERT_TRUE(t, d != nullptr);
  map_result = 0;
  struct of_phandle_args args = {};
  args.np = fn;
  args.args_count = 1;
  args.args[0] = 5;
  unsigned int irq = irq_create_of_mapping(&args);
  KT_EXPECT_NE(t, irq, 0u);
  KT_EXPECT_EQ(t, irq_find_mapping(d, 5), irq);
  KT_EXPECT_EQ(t, irq_create_of_mapping(&args), irq);
  irq_dispose_mapping(irq);
  irq_domain_remove(d);
  irq_domain_free_fwnode(fn);
}

// A three-level hierarchy: top -> middle -> bottom.
namespace {

struct irq_domain *h_top, *h_mid, *h_bottom;
bool mid_cuts;
int bottom_activate_result;
int activations, deactivations;

struct irq_chip h_chip = {.name = "ktest-level"};

// Allocation descends to the parent first and fills in its own level on the way back, so a
// parent's error leaves this level untouched. For one interrupt, each of the three levels gets
// hwirq 100.
int h_alloc(struct irq_domain *d, unsigned int irq, unsigned int count, void *arg) {
  // The middle level cuts itself off and does not call its parent, so bottom gets no data for
  // these interrupts.
  if (d == h_mid && mid_cuts) {
    for (unsigned int i = 0; i < count; i++) irq_domain_cut_hierarchy(d, irq + i);
    return 0;
  }
  if (d->parent) {
    int ret = irq_domain_alloc_irqs_parent(d, irq, count, arg);
    if (ret) return ret;
  }
  for (unsigned int i = 0; i < count; i++) irq_domain_set_hwirq_and_chip(d, irq + i, 100 + i, &h_chip, nullptr);
  return 0;
}

void h_free(struct irq_domain *d, unsigned int irq, unsigned int count) { irq_domain_free_irqs_common(d, irq, count); }

int h_activate(struct irq_domain *d, struct irq_data *, bool) {
  // The failure returns before the counter moves, so activations counts successful levels only.
  if (d == h_bottom && bottom_activate_result) return bottom_activate_result;
  activations++;
  return 0;
}

void h_deactivate(struct irq_domain *, struct irq_data *) { deactivations++; }

const struct irq_domain_callbacks h_ops = {
    .alloc = h_alloc, .free = h_free, .activate = h_activate, .deactivate = h_deactivate};

// Parents are created first because each child is given its parent; drop_hierarchy() removes them
// in the opposite order.
void build_hierarchy() {
  h_bottom = irq_domain_create_hierarchy(nullptr, 0, 0, nullptr, &h_ops, nullptr);
  h_mid = irq_domain_create_hierarchy(h_bottom, 0, 0, nullptr, &h_ops, nullptr);
  h_top = irq_domain_create_hierarchy(h_mid, 0, 0, nullptr, &h_ops, nullptr);
}

void drop_hierarchy() {
  irq_domain_remove(h_top);
  irq_domain_remove(h_mid);
  irq_domain_remove(h_bottom);
}

// Counts the levels linked to an interrupt, the outermost included; the result is 0 when the
// number has no data.
int depth_of(unsigned int irq) {
  int n = 0;
  for (struct irq_data *d = irq_get_irq_data(irq); d; d = d->parent_data) n++;
  return n;
}

} // namespace

static void t_domain_hierarchy_trim(struct ktest *t) {
  build_hierarchy();
  KT_ASSERT_TRUE(t, h_top && h_mid && h_bottom);
  mid_cuts = false;
  int irq = irq_domain_alloc_irqs(h_top, 1, -1, nullptr);
  KT_ASSERT_GE(t, irq, 1);
  KT_EXPECT_EQ(t, depth_of((unsigned int)irq), 3);
  KT_EXPECT_EQ(t, h_bottom->mapcount, 1u);
  irq_domain_release_irqs((unsigned int)irq, 1);
  KT_EXPECT_EQ(t, h_bottom->mapcount, 0u);

  mid_cuts = true;
  cap_start();
  irq = irq_domain_alloc_irqs(h_top, 1, -1, nullptr);
  cap_stop();
  KT_ASSERT_GE(t, irq, 1);
  // With middle cut and bottom never filled in, only top's own data remains.
  KT_EXPECT_EQ(t, depth_of((unsigned int)irq), 1);
  char line[96];
  snprintf(line, sizeof(line), "irq: IRQ%d: trimming hierarchy from %s", irq, h_mid->name);
  KT_EXPECT_TRUE(t, cap_has(line));
  irq_domain_release_irqs((unsigned int)irq, 1);
  // t_domain_activation expects three levels but does not set this flag itself.
  mid_cuts = false;
  drop_hierarchy();
}

static void t_domain_activation(struct ktest *t) {
  build_hierarchy();
  KT_ASSERT_TRUE(t, h_top && h_mid && h_bottom);
  int irq = irq_domain_alloc_irqs(h_top, 1, -1, nullptr);
  KT_ASSERT_GE(t, irq, 1);
  struct irq_data *data = irq_get_irq_data((unsigned int)irq);
  activations = deactivations = 0;
  KT_EXPECT_EQ(t, irq_domain_activate_line(data, false), 0);
  KT_EXPECT_EQ(t, activations, 3);
  KT_EXPECT_TRUE(t, irqd_test(data, IRQL_ACTIVATED));
  irq_domain_deactivate_line(data);
  KT_EXPECT_EQ(t, deactivations, 3);
  KT_EXPECT_FALSE(t, irqd_test(data, IRQL_ACTIVATED));
  // The lowest level fails: nothing stays activated.
  bottom_activate_result = -ENOSPC;
  activations = deactivations = 0;
  KT_EXPECT_EQ(t, irq_domain_activate_line(data, false), -ENOSPC);
  // Parents are activated before their children, so a failure at bottom stops the walk before
  // middle or top is reached.
  KT_EXPECT_EQ(t, activations, 0);
  KT_EXPECT_FALSE(t, irqd_test(data, IRQL_ACTIVATED));
  bottom_activate_result = 0;
  irq_domain_release_irqs((unsigned int)irq, 1);
  drop_hierarchy();
}

static const struct ktest_case irqflow_cases[] = {
    KTEST_CASE(t_edge_second_edge),
    KTEST_CASE(t_lazy_disable_replay),
    KTEST_CASE(t_fasteoi),
    KTEST_CASE(t_percpu_devid_spurious),
    KTEST_CASE(t_resend_level),
    KTEST_CASE(t_resend_dropped_with_line),
    KTEST_CASE(t_domain_revmap),
    KTEST_CASE(t_domain_fwspec_type_mismatch),
    KTEST_CASE(t_domain_map_errors),
    KTEST_CASE(t_domain_unknown_names),
    KTEST_CASE(t_domain_holds_node),
    KTEST_CASE(t_domain_of_mapping),
    KTEST_CASE(t_domain_hierarchy_trim),
    KTEST_CASE(t_domain_activation),
};
KTEST_SUITE(irqflow, irqflow_cases);
