// Probing for a device's line on software lines, the /proc/irq directory
// of a line with two handlers of one name, and managed requests.
#include "nolvo/kernel.h"
#include "nolvo/device.h"
#include "nolvo/interrupt.h"
#include "nolvo/irq.h"
#include "nolvo/irqdesc.h"
#include "nolvo/ktest.h"
#include "nolvo/proc_fs.h"
#include "nolvo/spinlock.h"

namespace {

// The tests run on descriptors without hardware behind them, so this chip needs only a name, and
// interrupts are injected by calling the flow handler directly through raise.
struct irq_chip probe_chip = {.name = "ktest-probe"};

int new_line() {
  // Takes any one free number from 64 upwards; a negative error is returned for the caller to
  // assert on.
  int irq = __irq_alloc_descs(-1, 64, 1, -1, nullptr, nullptr);
  if (irq > 0) irq_set_chip_and_handler((unsigned int)irq, &probe_chip, handle_simple_irq);
  return irq;
}

void raise(int irq) {
  // Flow handlers expect to run with interrupts off, as they would on a real interrupt.
  unsigned long flags = arch_local_irq_save();
  generic_handle_irq((unsigned int)irq);
  arch_local_irq_restore(flags);
}

void t_probe_finds_fired_line(struct ktest *t) {
  int a = new_line(), b = new_line();
  KT_ASSERT_TRUE(t, a > 0 && b > 0);
  // Probing passes over lines marked IRQ_NOPROBE, so the mark is cleared on both.
  irq_to_desc((unsigned int)a)->status &= ~IRQ_NOPROBE;
  irq_to_desc((unsigned int)b)->status &= ~IRQ_NOPROBE;
  static const struct {
    bool fire_a, fire_b;
    int sign;  // 0 none, 1 a, -1 minus a
  } rows[] = {{false, false, 0}, {true, false, 1}, {true, true, -1}};
  for (const auto &r : rows) {
    unsigned long mask = probe_irq_on();
    if (r.fire_a) raise(a);
    if (r.fire_b) raise(b);
    int found = probe_irq_off(mask);
    // One fired line is reported as its number and none as 0. When both fire, the result is the
    // negated number of the first one found, which is a.
    KT_EXPECT_EQ(t, found, r.sign * a);
    KT_EXPECT_EQ(t, irq_to_desc((unsigned int)a)->istate & IRQS_AUTODETECT, 0u);
  }
  irq_free_descs((unsigned int)a, 1);
  irq_free_descs((unsigned int)b, 1);
}

irqreturn_t nobody(int, void *) { return IRQ_UNCLAIMED; }

void t_proc_dirs_and_managed(struct ktest *t) {
  int irq = new_line();
  KT_ASSERT_TRUE(t, irq > 0);
  // Only the addresses are used, as distinct cookies that let free_irq tell the two shared
  // handlers apart.
  int d1, d2;
  KT_ASSERT_TRUE(t, request_irq((unsigned int)irq, nobody, IRQ_REQ_SHARED, "kt-same", &d1) == 0);
  KT_ASSERT_TRUE(t, request_irq((unsigned int)irq, nobody, IRQ_REQ_SHARED, "kt-same", &d2) == 0);
  struct irq_desc *desc = irq_to_desc((unsigned int)irq);
  KT_EXPECT_TRUE(t, desc->dir != nullptr);
  // One directory for the name: the second handler gets none.
  KT_EXPECT_TRUE(t, desc->action->dir != nullptr);
  KT_EXPECT_TRUE(t, desc->action->next->dir == nullptr);
  free_irq((unsigned int)irq, &d1);
  free_irq((unsigned int)irq, &d2);

  struct device *dev = root_device_register("kt-irq-devm");
  KT_ASSERT_TRUE(t, !IS_ERR_OR_NULL(dev));
  // No name is passed, so the request is expected to take the device's name.
  KT_EXPECT_EQ(t, devm_request_threaded_irq(dev, (unsigned int)irq, nobody, nullptr, 0, nullptr, &d1), 0);
  KT_EXPECT_STREQ(t, desc->action->name, "kt-irq-devm");
  root_device_unregister(dev);
  KT_EXPECT_TRUE(t, desc->action == nullptr);  // released with the device
  irq_free_descs((unsigned int)irq, 1);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_probe_finds_fired_line),
    KTEST_CASE(t_proc_dirs_and_managed),
};

}  // namespace

KTEST_SUITE(irq_probe, cases);
