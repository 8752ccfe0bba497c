// The PCI-MSI chip's affinity change over a stand-in parent: one message
// write for a function that can mask, the two-step move for one that
// cannot; and what modules reach of it.
#include "nolvo/kernel.h"
#include "nolvo/irq.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_exports.h"
#include "nolvo/msi.h"
#include "nolvo/x86/hw_irq.h"
#include "nolvo/x86/x86_init.h"

namespace {

struct irq_vector_cfg next_cfg;
int next_ret;
struct msi_msg writes[4];
int nwrites, retriggers;

int parent_affinity(struct irq_data *d, const unsigned long *, bool) {
  ((struct apic_vector_data *)d->chip_data)->cfg = next_cfg;
  return next_ret;
}
void record_write(struct irq_data *, struct msi_msg *m) {
  if (nwrites < 4) writes[nwrites] = *m;
  nwrites++;
}
int count_retrigger(struct irq_data *) { return ++retriggers, 1; }

void t_affinity_change(struct ktest *t) {
  static const struct {
    u32 state;        // IRQL_* bits of the line
    u32 old_dest, old_vector, dest, vector;
    int parent_ret;
    int ret, writes;  // result, message writes
  } rows[] = {
      {IRQL_STARTED, 0, 0x41, 1, 0x42, 0, 0, 1},                      // can mask
      {IRQL_STARTED | IRQL_MSI_NOMASK, 0, 0x41, 0, 0x42, 0, 0, 1},    // same destination
      {IRQL_STARTED | IRQL_MSI_NOMASK, 0, 0x41, 1, 0x42, 0, 0, 2},    // vector first, then all
      {IRQL_MSI_NOMASK, 0, 0x41, 1, 0x42, 0, 0, 1},                   // not started
      {IRQL_STARTED | IRQL_MSI_NOMASK, 0, 0x41, 1, 0x41, 0, 0, 1},    // vector kept
      {IRQL_STARTED | IRQL_MSI_NOMASK, 0, MANAGED_IRQ_SHUTDOWN_VECTOR, 1, 0x42, 0, 0, 1},
      {IRQL_STARTED | IRQL_MSI_NOMASK, 0, 0x41, 1, 0x42, IRQ_SET_MASK_OK_DONE, IRQ_SET_MASK_OK_DONE, 0},
      {IRQL_STARTED | IRQL_MSI_NOMASK, 0, 0x41, 1, 0x42, -ENOSPC, -ENOSPC, 0},
  };
  struct irq_chip parent_chip = {};
  parent_chip.chip_set_affinity = parent_affinity;
  struct irq_chip chip = {};
  chip.chip_write_msi = record_write;
  chip.chip_retrigger = count_retrigger;
  struct irq_desc *saved = vector_to_irq[0x42];
  for (const auto &r : rows) {
    struct apic_vector_data apicd = {};
    apicd.cfg = {r.old_dest, r.old_vector};
    struct irq_shared_data common = {};
    common.state = r.state;
    struct irq_data parent = {};
    parent.common = &common;
    parent.chip = &parent_chip;
    parent.chip_data = &apicd;
    struct irq_data data = {};
    data.common = &common;
    data.chip = &chip;
    data.parent_data = &parent;
    next_cfg = {r.dest, r.vector};
    next_ret = r.parent_ret;
    nwrites = retriggers = 0;
    vector_to_irq[0x42] = nullptr;
    KT_EXPECT_EQ(t, msi_affinity_change(&data, nullptr, false), r.ret);
    KT_EXPECT_EQ(t, nwrites, r.writes);
    if (r.writes == 2) {
      // The new vector on the old destination, then the whole new message.
      KT_EXPECT_EQ(t, writes[0].data & 0xff, r.vector);
      KT_EXPECT_EQ(t, (writes[0].address_lo >> 12) & 0xff, r.old_dest);
      KT_EXPECT_EQ(t, (writes[1].address_lo >> 12) & 0xff, r.dest);
      KT_EXPECT_TRUE(t, vector_to_irq[0x42] == VEC_RETRIGGER);
    }
    if (r.writes) {
      const struct msi_msg &last = writes[r.writes - 1];
      KT_EXPECT_EQ(t, last.data, r.vector | 0x4000u);
      KT_EXPECT_EQ(t, last.address_lo & 0xfff00000u, 0xfee00000u);
      KT_EXPECT_EQ(t, last.address_hi, 0u);
    }
  }
  vector_to_irq[0x42] = saved;
}

void t_exported(struct ktest *t) {
  static const struct ktest_export exports[] = {KTEST_EXPORT(pci_msi_prepare)};
  ktest_expect_exported(t, exports);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_affinity_change),
    KTEST_CASE(t_exported),
};

}  // namespace

KTEST_SUITE(x86_msi, cases);
