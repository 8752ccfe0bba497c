// Interrupt descriptors and handler registration on software lines: a test
// chip records what the core asks of it, and interrupts are raised by
// calling the line's flow handler with interrupts disabled.
#include "nolvo/kernel.h"
#include "nolvo/console.h"
#include "nolvo/interrupt.h"
#include "nolvo/irqdesc.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/module.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/timer.h"
#include "nolvo/x86/io_apic.h"
#include "../../../fs/kernfs/tests/kernfs_fixture.h"

namespace {

// ---- console capture --------------------------------------------------------

char cap_buf[4096];
struct ktest_capture capture_rec;
#define cap_len (capture_rec.len)

void cap_start() { ktest_capture_begin(&capture_rec, cap_buf, sizeof(cap_buf)); }
void cap_stop() { ktest_capture_end(&capture_rec); }
bool cap_has(const char *needle) { return strstr(cap_buf, needle) != nullptr; }

// ---- a software chip --------------------------------------------------------

struct chip_log {
  int startup, shutdown, mask, unmask, ack, set_type, set_wake;
  unsigned int last_type;
  int type_result;
} chip_calls;

unsigned int t_startup(struct irq_data *) {
  chip_calls.startup++;
  return 0;
}
void t_shutdown(struct irq_data *) { chip_calls.shutdown++; }
void t_mask(struct irq_data *) { chip_calls.mask++; }
void t_unmask(struct irq_data *) { chip_calls.unmask++; }
void t_ack(struct irq_data *) { chip_calls.ack++; }
int t_set_type(struct irq_data *, unsigned int type) {
  chip_calls.set_type++;
  chip_calls.last_type = type;
  return chip_calls.type_result;
}

struct irq_chip test_chip = {
    .name = "ktest-chip",
    .chip_startup = t_startup,
    .chip_shutdown = t_shutdown,
    .chip_ack = t_ack,
    .chip_mask = t_mask,
    .chip_unmask = t_unmask,
    .chip_set_type = t_set_type,
};

// A fresh software line with the test chip and the level flow handler.
int new_line(irq_flow_handler_t flow = handle_level_irq, struct irq_chip *chip = &test_chip) {
  int irq = __irq_alloc_descs(-1, 64, 1, -1, nullptr, nullptr);
  if (irq < 0) return irq;
  irq_set_chip_and_handler((unsigned int)irq, chip, flow);
  chip_calls = {};
  return irq;
}

void raise(int irq) {
  unsigned long flags = arch_local_irq_save();
  generic_handle_irq((unsigned int)irq);
  arch_local_irq_restore(flags);
}

struct dev_record {
  int calls;
  irqreturn_t result;
  bool irqs_were_off;
  int irq_seen;
};

irqreturn_t count_handler(int irq, void *dev_id) {
  struct dev_record *d = (struct dev_record *)dev_id;
  d->calls++;
  d->irqs_were_off = irqs_disabled();
  d->irq_seen = irq;
  return d->result;
}

irqreturn_t thread_fn(int irq, void *dev_id) { return IRQ_CLAIMED; }

} // namespace

// ---- descriptors ---------------------------------------------------------------

static void t_alloc_descs(struct ktest *t) {
  int irq = __irq_alloc_descs(-1, 64, 2, -1, nullptr, nullptr);
  KT_ASSERT_GE(t, irq, 64);
  struct irq_desc *desc = irq_to_desc((unsigned int)irq);
  KT_ASSERT_TRUE(t, desc != nullptr);
  // Born disabled and masked, without chip or flow handler.
  KT_EXPECT_EQ(t, desc->depth, 1u);
  KT_EXPECT_EQ(t, desc->irq_common_data.state & (IRQL_DISABLED | IRQL_MASKED), IRQL_DISABLED | IRQL_MASKED);
  KT_EXPECT_TRUE(t, desc->handle_irq == handle_bad_irq);
  KT_EXPECT_TRUE(t, desc->irq_data.chip == &irq_chip_none);
  KT_EXPECT_EQ(t, desc->irq_data.irq, (unsigned int)irq);
  KT_EXPECT_GE(t, nr_irqs, irq + 2);

  static const struct {
    int irq_off;  // irq relative to the run, or -1 for any
    unsigned int from_off, cnt;
    int expect;   // 0: success; else the error
  } cases[] = {
      {0, 0, 1, -EEXIST},   // fixed number already taken
      {1, 0, 1, -EEXIST},
      {0, 1, 1, -EINVAL},   // from beyond the fixed number
      {-1, 0, 0, -EINVAL},  // nothing asked for
  };
  for (const auto &c : cases) {
    int want = c.irq_off < 0 ? -1 : irq + c.irq_off;
    KT_EXPECT_EQ(t, __irq_alloc_descs(want, (unsigned int)irq + c.from_off, c.cnt, -1, nullptr, nullptr), c.expect);
  }
  // Past the hard ceiling.
  KT_EXPECT_EQ(t, __irq_alloc_descs(-1, IRQ_BITMAP_SIZE - 1, 2, -1, nullptr, nullptr), -ENOMEM);
  KT_EXPECT_EQ(t, __irq_alloc_descs(IRQ_BITMAP_SIZE, IRQ_BITMAP_SIZE, 1, -1, nullptr, nullptr), -EEXIST);
  KT_EXPECT_EQ(t, irq_next_allocated((unsigned int)irq), (unsigned int)irq);

  irq_free_descs((unsigned int)irq, 2);
  KT_EXPECT_TRUE(t, irq_to_desc((unsigned int)irq) == nullptr);
  KT_EXPECT_GT(t, irq_next_allocated((unsigned int)irq), (unsigned int)irq + 1);
  // Nothing allocated from there on: the answer is the number of lines.
  KT_EXPECT_EQ(t, irq_next_allocated((unsigned int)nr_irqs), (unsigned int)nr_irqs);
  KT_EXPECT_EQ(t, irq_next_allocated(IRQ_BITMAP_SIZE + 5), (unsigned int)nr_irqs);
  // A freed number can be had again by asking for it.
  KT_EXPECT_EQ(t, __irq_alloc_descs(irq, (unsigned int)irq, 1, -1, nullptr, nullptr), irq);
  irq_free_descs((unsigned int)irq, 1);
}

static void t_alloc_affinity(struct ktest *t) {
  const struct irq_affinity_desc managed[2] = {{1, 1}, {1, 0}};
  int irq = __irq_alloc_descs(-1, 64, 2, -1, nullptr, managed);
  KT_ASSERT_GE(t, irq, 0);
  KT_EXPECT_EQ(t, irq_to_desc((unsigned int)irq)->irq_common_data.state & 0xa00000u, 0xa00000u);
  KT_EXPECT_EQ(t, irq_to_desc((unsigned int)irq + 1)->irq_common_data.state & 0xa00000u, 0u);
  irq_free_descs((unsigned int)irq, 2);
  const struct irq_affinity_desc empty[2] = {{1, 0}, {0, 0}};
  KT_EXPECT_EQ(t, __irq_alloc_descs(-1, 64, 2, -1, nullptr, empty), -EINVAL);
}

// Dynamic numbers start above the I/O APIC's pins: a pin is mapped at its
// own number when a device first asks for its line, so that number must
// still be free then.
static void t_alloc_dynamic_floor(struct ktest *t) {
  unsigned int floor = ioapic_first_dynamic_irq(1);
  int irq = __irq_alloc_descs(-1, 1, 1, -1, nullptr, nullptr);
  KT_ASSERT_GE(t, irq, 1);
  KT_EXPECT_GE(t, (unsigned int)irq, floor);
  irq_free_descs((unsigned int)irq, 1);
}

// ---- requests ----------------------------------------------------------------------

static void t_request_and_dispatch(struct ktest *t) {
  int irq = new_line();
  KT_ASSERT_GE(t, irq, 0);
  struct dev_record dev = {0, IRQ_CLAIMED, false, -1};
  KT_ASSERT_EQ(t, request_irq((unsigned int)irq, count_handler, 0, "kt-dev", &dev), 0);
  struct irq_desc *desc = irq_to_desc((unsigned int)irq);
  // The first request starts the line.
  KT_EXPECT_EQ(t, chip_calls.startup, 1);
  KT_EXPECT_EQ(t, desc->depth, 0u);
  KT_EXPECT_NE(t, desc->irq_common_data.state & IRQL_STARTED, 0u);
  raise(irq);
  raise(irq);
  KT_EXPECT_EQ(t, dev.calls, 2);
  KT_EXPECT_TRUE(t, dev.irqs_were_off);
  KT_EXPECT_EQ(t, dev.irq_seen, irq);
  // Level flow: masked (and acknowledged) before, unmasked after.
  KT_EXPECT_EQ(t, chip_calls.mask, 2);
  KT_EXPECT_EQ(t, chip_calls.ack, 2);
  KT_EXPECT_EQ(t, chip_calls.unmask, 2);
  KT_EXPECT_EQ(t, irq_total_count((unsigned int)irq), 2u);
  KT_EXPECT_EQ(t, irq_count_this_cpu((unsigned int)irq), 2u);
  KT_EXPECT_STREQ(t, free_irq((unsigned int)irq, &dev), "kt-dev");
  // The last free shuts the line down.
  KT_EXPECT_EQ(t, chip_calls.shutdown, 1);
  KT_EXPECT_EQ(t, desc->irq_common_data.state & IRQL_STARTED, 0u);
  KT_EXPECT_EQ(t, desc->depth, 1u);
  KT_EXPECT_TRUE(t, desc->action == nullptr);
  // An interrupt on a line without actions is only recorded as pending.
  raise(irq);
  KT_EXPECT_EQ(t, dev.calls, 2);
  KT_EXPECT_NE(t, desc->istate & IRQS_PENDING, 0u);
  irq_free_descs((unsigned int)irq, 1);
}

// A line's owner module is held from request to free; a module on its way
// out gets no new action (-ENODEV).
static void t_request_holds_owner(struct ktest *t) {
  int irq = new_line();
  KT_ASSERT_GE(t, irq, 0);
  static struct module owner;
  memset(&owner, 0, sizeof(owner));
  owner.state = MODULE_STATE_LIVE;
  atomic_set(&owner.refcnt, 1);  // its own, while loaded
  struct irq_desc *desc = irq_to_desc((unsigned int)irq);
  desc->owner = &owner;
  struct dev_record dev = {0, IRQ_CLAIMED, false, -1};
  KT_ASSERT_EQ(t, request_irq((unsigned int)irq, count_handler, 0, "kt-owned", &dev), 0);
  KT_EXPECT_EQ(t, atomic_read(&owner.refcnt), 2);
  free_irq((unsigned int)irq, &dev);
  KT_EXPECT_EQ(t, atomic_read(&owner.refcnt), 1);
  owner.state = MODULE_STATE_GOING;
  KT_EXPECT_EQ(t, request_irq((unsigned int)irq, count_handler, 0, "kt-owned", &dev), -ENODEV);
  KT_EXPECT_EQ(t, atomic_read(&owner.refcnt), 1);
  KT_EXPECT_TRUE(t, desc->action == nullptr);
  desc->owner = nullptr;
  irq_free_descs((unsigned int)irq, 1);
}

static void t_request_errors(struct ktest *t) {
  int irq = new_line();
  KT_ASSERT_GE(t, irq, 0);
  struct dev_record dev = {};
  unsigned int u = (unsigned int)irq;
  static const struct {
    const char *what;
    unsigned long flags;
    bool null_dev;
    bool no_handler;
    int expect;
  } cases[] = {
      {"shared without a device id", IRQ_REQ_SHARED, true, false, -EINVAL},
      {"conditional suspend without sharing", IRQ_REQ_COND_SUSPEND, false, false, -EINVAL},
      {"no-suspend with conditional suspend", IRQ_REQ_SHARED | IRQ_REQ_NO_SUSPEND | IRQ_REQ_COND_SUSPEND, false,
       false, -EINVAL},
      {"no handler at all", 0, false, true, -EINVAL},
  };
  for (const auto &c : cases) {
    int r = request_threaded_irq(u, c.no_handler ? nullptr : count_handler, nullptr, c.flags, "kt",
                                 c.null_dev ? nullptr : &dev);
    if (r != c.expect) KT_FAIL(t, "%s: %d, expected %d", c.what, r, c.expect);
  }
  KT_EXPECT_EQ(t, request_irq(IRQ_NOTCONNECTED, count_handler, 0, "kt", &dev), -ENOTCONN);
  KT_EXPECT_EQ(t, request_irq(IRQ_BITMAP_SIZE + 5, count_handler, 0, "kt", &dev), -EINVAL);
  KT_EXPECT_EQ(t, request_any_context_irq(IRQ_NOTCONNECTED, count_handler, 0, "kt", &dev), -ENOTCONN);
  // A line that refuses requests, and a line without a chip.
  irq_set_status_flags(u, IRQ_NOREQUEST);
  KT_EXPECT_EQ(t, request_irq(u, count_handler, 0, "kt", &dev), -EINVAL);
  KT_EXPECT_FALSE(t, irq_can_request(u, 0));
  irq_clear_status_flags(u, IRQ_NOREQUEST);
  KT_EXPECT_TRUE(t, irq_can_request(u, 0));
  irq_set_chip(u, nullptr);
  KT_EXPECT_EQ(t, request_irq(u, count_handler, 0, "kt", &dev), -ENOSYS);
  KT_EXPECT_TRUE(t, irq_to_desc(u)->action == nullptr);
  irq_free_descs(u, 1);
}

static void t_shared_line(struct ktest *t) {
  int irq = new_line();
  KT_ASSERT_GE(t, irq, 0);
  unsigned int u = (unsigned int)irq;
  struct dev_record a = {0, IRQ_UNCLAIMED, false, -1}, b = {0, IRQ_CLAIMED, false, -1}, c = {};
  KT_ASSERT_EQ(t, request_irq(u, count_handler, IRQ_REQ_SHARED, "kt-a", &a), 0);
  KT_ASSERT_EQ(t, request_irq(u, count_handler, IRQ_REQ_SHARED, "kt-b", &b), 0);
  KT_EXPECT_TRUE(t, irq_can_request(u, IRQ_REQ_SHARED));
  KT_EXPECT_FALSE(t, irq_can_request(u, 0));
  // A request that does not share fails, with the report; a probing one
  // fails quietly.
  cap_start();
  KT_EXPECT_EQ(t, request_irq(u, count_handler, 0, "kt-c", &c), -EBUSY);
  cap_stop();
  KT_EXPECT_TRUE(t, cap_has("genirq: Flags mismatch irq "));
  KT_EXPECT_TRUE(t, cap_has(". 00000000 (kt-c) vs. 00000080 (kt-a)"));
  cap_start();
  KT_EXPECT_EQ(t, request_irq(u, count_handler, IRQ_REQ_PROBE_SHARED, "kt-c", &c), -EBUSY);
  KT_EXPECT_EQ(t, request_irq(u, count_handler, IRQ_REQ_SHARED | IRQ_REQ_ONESHOT | IRQ_REQ_PROBE_SHARED,
                              "kt-c", &c),
               -EBUSY);
  cap_stop();
  KT_EXPECT_FALSE(t, cap_has("Flags mismatch"));
  // One interrupt runs both handlers, in registration order.
  raise(irq);
  KT_EXPECT_EQ(t, a.calls, 1);
  KT_EXPECT_EQ(t, b.calls, 1);
  KT_EXPECT_EQ(t, c.calls, 0);
  // Freeing one leaves the other running; the line stays started.
  KT_EXPECT_STREQ(t, free_irq(u, &a), "kt-a");
  KT_EXPECT_EQ(t, chip_calls.shutdown, 0);
  raise(irq);
  KT_EXPECT_EQ(t, a.calls, 1);
  KT_EXPECT_EQ(t, b.calls, 2);
  // A device id that is not registered: warning, null.
  cap_start();
  KT_EXPECT_TRUE(t, free_irq(u, &c) == nullptr);
  cap_stop();
  KT_EXPECT_TRUE(t, cap_has("Trying to free already-free IRQ "));
  KT_EXPECT_STREQ(t, free_irq(u, &b), "kt-b");
  KT_EXPECT_EQ(t, chip_calls.shutdown, 1);
  irq_free_descs(u, 1);
}

static void t_enable_disable_nesting(struct ktest *t) {
  int irq = new_line();
  KT_ASSERT_GE(t, irq, 0);
  unsigned int u = (unsigned int)irq;
  struct dev_record dev = {0, IRQ_CLAIMED, false, -1};
  KT_ASSERT_EQ(t, request_irq(u, count_handler, 0, "kt", &dev), 0);
  struct irq_desc *desc = irq_to_desc(u);
  disable_irq(u);
  disable_irq_nosync(u);
  KT_EXPECT_EQ(t, desc->depth, 2u);
  // Lazy disable: the chip is not touched until an interrupt arrives.
  KT_EXPECT_EQ(t, chip_calls.mask, 0);
  raise(irq);
  KT_EXPECT_EQ(t, dev.calls, 0);
  KT_EXPECT_NE(t, desc->istate & IRQS_PENDING, 0u);
  KT_EXPECT_TRUE(t, irq_desc_masked(desc));
  enable_irq(u);
  KT_EXPECT_EQ(t, desc->depth, 1u);
  KT_EXPECT_TRUE(t, irq_desc_disabled(desc));
  enable_irq(u);
  KT_EXPECT_EQ(t, desc->depth, 0u);
  KT_EXPECT_FALSE(t, irq_desc_disabled(desc));
  KT_EXPECT_FALSE(t, irq_desc_masked(desc));
  // The interrupt that came while disabled is replayed once (the chip cannot
  // re-raise it, so the resend tasklet does).
  for (int i = 0; i < 50 && dev.calls < 1; i++) msleep(10);
  KT_EXPECT_EQ(t, dev.calls, 1);
  raise(irq);
  KT_EXPECT_EQ(t, dev.calls, 2);
  // One enable too many: reported, depth stays 0.
  cap_start();
  enable_irq(u);
  cap_stop();
  KT_EXPECT_TRUE(t, cap_has("Unbalanced enable for IRQ "));
  KT_EXPECT_EQ(t, desc->depth, 0u);
  free_irq(u, &dev);
  irq_free_descs(u, 1);
}

static void t_oneshot_bits_on_nested_line(struct ktest *t) {
  int irq = new_line(handle_simple_irq);
  KT_ASSERT_GE(t, irq, 0);
  unsigned int u = (unsigned int)irq;
  irq_set_status_flags(u, IRQ_NESTED);
  struct dev_record a = {}, b = {};
  // A nested-thread line needs a thread function.
  KT_EXPECT_EQ(t, request_irq(u, count_handler, IRQ_REQ_SHARED | IRQ_REQ_ONESHOT, "kt-a", &a), -EINVAL);
  KT_ASSERT_EQ(t, request_threaded_irq(u, nullptr, thread_fn, IRQ_REQ_SHARED | IRQ_REQ_ONESHOT, "kt-a", &a), 0);
  // request_any_context_irq registers its handler as the threaded one here.
  KT_ASSERT_EQ(t, request_any_context_irq(u, thread_fn, IRQ_REQ_SHARED | IRQ_REQ_ONESHOT, "kt-b", &b), 1);
  struct irq_desc *desc = irq_to_desc(u);
  KT_ASSERT_TRUE(t, desc->action && desc->action->next);
  KT_EXPECT_EQ(t, desc->action->thread_mask, 0x1ul);
  KT_EXPECT_EQ(t, desc->action->next->thread_mask, 0x2ul);
  KT_EXPECT_NE(t, desc->istate & IRQS_KEEP_MASKED, 0u);
  free_irq(u, &b);
  free_irq(u, &a);
  // On an ordinary line any-context requests are primary handlers.
  irq_clear_status_flags(u, IRQ_NESTED);
  KT_EXPECT_EQ(t, request_any_context_irq(u, count_handler, 0, "kt-a", &a), 0);
  free_irq(u, &a);
  irq_free_descs(u, 1);
}

static void t_trigger_type(struct ktest *t) {
  int irq = new_line();
  KT_ASSERT_GE(t, irq, 0);
  unsigned int u = (unsigned int)irq;
  struct irq_desc *desc = irq_to_desc(u);
  KT_EXPECT_EQ(t, irq_set_irq_type(u, IRQ_TYPE_HIGH), 0);
  KT_EXPECT_EQ(t, chip_calls.last_type, IRQ_TYPE_HIGH);
  KT_EXPECT_NE(t, desc->status & IRQ_LEVEL, 0u);
  KT_EXPECT_NE(t, desc->irq_common_data.state & IRQL_LEVEL, 0u);
  KT_EXPECT_EQ(t, desc->irq_common_data.state & IRQL_TRIGGER_MASK, IRQ_TYPE_HIGH);
  KT_EXPECT_EQ(t, irq_set_irq_type(u, IRQ_TYPE_RISING), 0);
  KT_EXPECT_EQ(t, desc->status & IRQ_LEVEL, 0u);
  // A chip that refuses the type: reported and returned.
  chip_calls.type_result = -EINVAL;
  cap_start();
  KT_EXPECT_EQ(t, irq_set_irq_type(u, IRQ_TYPE_LOW), -EINVAL);
  cap_stop();
  KT_EXPECT_TRUE(t, cap_has("genirq: Setting trigger mode 8 for irq "));
  KT_EXPECT_EQ(t, desc->irq_common_data.state & IRQL_TRIGGER_MASK, IRQ_TYPE_RISING);
  chip_calls.type_result = 0;
  // A request with a trigger type programs it on the first action.
  struct dev_record dev = {};
  KT_ASSERT_EQ(t, request_irq(u, count_handler, IRQ_TYPE_FALLING, "kt", &dev), 0);
  KT_EXPECT_EQ(t, chip_calls.last_type, IRQ_TYPE_FALLING);
  free_irq(u, &dev);
  irq_free_descs(u, 1);
}

static void t_wake_nesting(struct ktest *t) {
  int irq = new_line();
  KT_ASSERT_GE(t, irq, 0);
  unsigned int u = (unsigned int)irq;
  // The test chip has no wake operation.
  KT_EXPECT_EQ(t, irq_set_irq_wake(u, 1), -ENXIO);
  KT_EXPECT_EQ(t, irq_to_desc(u)->wake_depth, 0u);
  // The dummy chip needs no call: wake enables nest.
  irq_set_chip(u, &dummy_irq_chip);
  KT_EXPECT_EQ(t, irq_set_irq_wake(u, 1), 0);
  KT_EXPECT_EQ(t, irq_set_irq_wake(u, 1), 0);
  KT_EXPECT_NE(t, irq_to_desc(u)->irq_common_data.state & IRQL_WAKE_SOURCE, 0u);
  KT_EXPECT_EQ(t, irq_set_irq_wake(u, 0), 0);
  KT_EXPECT_NE(t, irq_to_desc(u)->irq_common_data.state & IRQL_WAKE_SOURCE, 0u);
  KT_EXPECT_EQ(t, irq_set_irq_wake(u, 0), 0);
  KT_EXPECT_EQ(t, irq_to_desc(u)->irq_common_data.state & IRQL_WAKE_SOURCE, 0u);
  cap_start();
  KT_EXPECT_EQ(t, irq_set_irq_wake(u, 0), 0);
  cap_stop();
  KT_EXPECT_TRUE(t, cap_has("Unbalanced IRQ "));
  KT_EXPECT_EQ(t, irq_to_desc(u)->wake_depth, 0u);
  KT_EXPECT_EQ(t, irq_set_irq_wake(IRQ_BITMAP_SIZE + 1, 1), -EINVAL);
  irq_free_descs(u, 1);
}

static void t_bad_irq_report(struct ktest *t) {
  int irq = __irq_alloc_descs(-1, 64, 1, -1, nullptr, nullptr);
  KT_ASSERT_GE(t, irq, 0);
  cap_start();
  raise(irq);
  cap_stop();
  KT_EXPECT_TRUE(t, cap_has("irq "));
  KT_EXPECT_TRUE(t, cap_has(", depth: 1, count: 0, unhandled: 0\n"));
  KT_EXPECT_TRUE(t, cap_has("->handle_irq():  "));
  KT_EXPECT_TRUE(t, cap_has("->action(): "));
  KT_EXPECT_TRUE(t, cap_has("unexpected IRQ trap at vector "));
  KT_EXPECT_EQ(t, irq_total_count((unsigned int)irq), 1u);
  irq_free_descs((unsigned int)irq, 1);
}

irqreturn_t wake_without_thread(int irq, void *dev_id) {
  (*(int *)dev_id)++;
  return IRQ_WAKE_THREAD;
}

static void t_wake_thread_without_function(struct ktest *t) {
  int irq = new_line();
  KT_ASSERT_GE(t, irq, 0);
  unsigned int u = (unsigned int)irq;
  int calls = 0;
  KT_ASSERT_EQ(t, request_irq(u, wake_without_thread, 0, "kt-wake", &calls), 0);
  cap_start();
  raise(irq);
  raise(irq);
  cap_stop();
  KT_EXPECT_EQ(t, calls, 2);
  // Once per action.
  const char *msg = "device kt-wake returned IRQ_WAKE_THREAD but no thread function available.";
  const char *first = strstr(cap_buf, msg);
  KT_EXPECT_TRUE(t, first != nullptr);
  KT_EXPECT_TRUE(t, first && strstr(first + 1, msg) == nullptr);
  free_irq(u, &calls);
  irq_free_descs(u, 1);
}

// ---- the vector matrix -----------------------------------------------------------

static void t_matrix(struct ktest *t) {
  struct vector_matrix *m = irq_matrix_new(256, 32, 236);
  KT_ASSERT_TRUE(t, m != nullptr);
  KT_EXPECT_TRUE(t, irq_matrix_new(257, 32, 236) == nullptr);
  irq_matrix_cpu_up(m);
  KT_EXPECT_EQ(t, irq_matrix_available_count(m, false), 204u);
  const unsigned long cpu0 = 1, none = 0;
  unsigned int cpu = 9;
  // A managed reservation, then its allocation; a second has nothing left.
  KT_EXPECT_EQ(t, irq_matrix_reserve_managed_vector(m, &cpu0), 0);
  KT_EXPECT_EQ(t, irq_matrix_alloc_managed_vector(m, &cpu0, &cpu), 32);
  KT_EXPECT_EQ(t, cpu, 0u);
  KT_EXPECT_EQ(t, irq_matrix_alloc_managed_vector(m, &cpu0, &cpu), -ENOSPC);
  KT_EXPECT_EQ(t, irq_matrix_alloc_managed_vector(m, &none, &cpu), -EINVAL);
  // Ordinary allocations take the lowest free vector.
  KT_EXPECT_EQ(t, irq_matrix_alloc_vector(m, &cpu0, false, &cpu), 33);
  KT_EXPECT_EQ(t, irq_matrix_alloc_vector(m, &none, false, &cpu), -EINVAL);
  irq_matrix_assign_vector(m, 34);
  KT_EXPECT_EQ(t, irq_matrix_alloc_vector(m, &cpu0, false, &cpu), 35);
  irq_matrix_free_vector(m, 0, 33, false);
  KT_EXPECT_EQ(t, irq_matrix_alloc_vector(m, &cpu0, false, &cpu), 33);
  KT_EXPECT_EQ(t, irq_matrix_allocated_count(m), 4u);
  // Reservations are counted against what is available.
  irq_matrix_reserve_one(m);
  KT_EXPECT_EQ(t, irq_matrix_reserved_count(m), 1u);
  irq_matrix_unreserve_one(m);
  KT_EXPECT_EQ(t, irq_matrix_reserved_count(m), 0u);
  irq_matrix_cpu_down(m);
  kfree(m);
}

// A demultiplexing line counts its interrupts itself.
void t_chained_flow(struct irq_desc *desc) { irq_desc_count(desc); }

// A line whose only action is the chained placeholder shows in
// /proc/interrupts only once it has counted an interrupt.
// A per-CPU handler's named /proc/irq directory goes with it: the next
// request of the line under the same name gets its own.
static void t_percpu_free_drops_dir(struct ktest *t) {
  int irq = new_line(handle_cpu_local_devid_irq);
  KT_ASSERT_GE(t, irq, 64);
  KT_ASSERT_EQ(t, irq_mark_percpu_devid((unsigned int)irq, nullptr), 0);
  struct irq_desc *desc = irq_to_desc((unsigned int)irq);
  static int pcpu;
  for (int round = 0; round < 2; round++) {
    KT_ASSERT_EQ(t, __request_percpu_irq((unsigned int)irq, count_handler, 0, "kt-percpu", &pcpu), 0);
    KT_EXPECT_TRUE(t, desc->dir != nullptr);
    KT_EXPECT_TRUE(t, desc->action->dir != nullptr);
    free_percpu_irq((unsigned int)irq, &pcpu);
    KT_EXPECT_TRUE(t, desc->action == nullptr);
  }
  irq_free_descs((unsigned int)irq, 1);
}

// /sys/kernel/irq/<n>: the files of a line follow its state, and the
// directory goes with the number.
static void t_sysfs_files(struct ktest *t) {
  int irq = new_line();
  KT_ASSERT_GE(t, irq, 64);
  kernfs_fixture::sysfs_mount sys;
  KT_ASSERT_TRUE(t, !IS_ERR(sys.mnt));
  static struct dev_record a, b;
  a = {};
  b = {};
  a.result = IRQ_CLAIMED;
  KT_ASSERT_EQ(t, request_irq((unsigned int)irq, count_handler, IRQ_REQ_SHARED, "kt-a", &a), 0);
  KT_ASSERT_EQ(t, request_irq((unsigned int)irq, count_handler, IRQ_REQ_SHARED, "kt-b", &b), 0);
  raise(irq);
  irq_set_status_flags((unsigned int)irq, IRQ_LEVEL);
  static char path[64], text[256];
  static const struct {
    const char *file, *text;
  } cases[] = {
      {"per_cpu_count", "1\n"}, {"chip_name", "ktest-chip\n"}, {"hwirq", ""},  {"type", "level\n"},
      {"wakeup", "disabled\n"}, {"name", ""},                   {"actions", "kt-a,kt-b\n"},
  };
  for (const auto &c : cases) {
    snprintf(path, sizeof(path), "kernel/irq/%d/%s", irq, c.file);
    KT_EXPECT_EQ(t, (long)kernfs_fixture::read_text(sys.mnt, path, text, sizeof(text)), (long)strlen(c.text));
    KT_EXPECT_STREQ(t, text, c.text);
  }
  free_irq((unsigned int)irq, &a);
  free_irq((unsigned int)irq, &b);
  snprintf(path, sizeof(path), "kernel/irq/%d/actions", irq);
  KT_EXPECT_EQ(t, (long)kernfs_fixture::read_text(sys.mnt, path, text, sizeof(text)), 0L);
  irq_free_descs((unsigned int)irq, 1);
  KT_EXPECT_EQ(t, (long)kernfs_fixture::read_text(sys.mnt, path, text, sizeof(text)), (long)-ENOENT);
}

static void t_chained_line_row(struct ktest *t) {
  int irq = new_line();
  KT_ASSERT_GE(t, irq, 64);
  irq_set_chained_handler((unsigned int)irq, t_chained_flow);
  KT_EXPECT_TRUE(t, irq_to_desc((unsigned int)irq)->action == &chained_placeholder);
  static char buf[512];
  struct seq_file m = {};
  m.buf = buf;
  m.size = sizeof(buf);
  loff_t pos = irq;
  KT_EXPECT_EQ(t, interrupt_list_show(&m, &pos), 0);
  KT_EXPECT_EQ(t, m.count, 0u);
  raise(irq);
  KT_EXPECT_EQ(t, interrupt_list_show(&m, &pos), 0);
  KT_ASSERT_LT(t, m.count, m.size);
  buf[m.count] = 0;
  KT_EXPECT_TRUE(t, strstr(buf, "ktest-chip") != nullptr);
  irq_set_chained_handler((unsigned int)irq, nullptr);
  irq_free_descs((unsigned int)irq, 1);
}

static const struct ktest_case irqdesc_cases[] = {
    KTEST_CASE(t_alloc_descs),
    KTEST_CASE(t_alloc_affinity),
    KTEST_CASE(t_alloc_dynamic_floor),
    KTEST_CASE(t_request_and_dispatch),
    KTEST_CASE(t_request_holds_owner),
    KTEST_CASE(t_request_errors),
    KTEST_CASE(t_shared_line),
    KTEST_CASE(t_enable_disable_nesting),
    KTEST_CASE(t_oneshot_bits_on_nested_line),
    KTEST_CASE(t_trigger_type),
    KTEST_CASE(t_wake_nesting),
    KTEST_CASE(t_bad_irq_report),
    KTEST_CASE(t_wake_thread_without_function),
    KTEST_CASE(t_matrix),
    KTEST_CASE(t_chained_line_row),
    KTEST_CASE(t_percpu_free_drops_dir),
    KTEST_CASE(t_sysfs_files),
};
KTEST_SUITE(irqdesc, irqdesc_cases);
