// A level-triggered line through the IO-APIC: QEMU's "edu" device keeps its
// INTx asserted until the handler acknowledges it.  Found through the early
// PCI configuration cycles; enabling the function routes INTA through the
// host bridge's _PRT (and an interrupt link on pc) to an IO-APIC GSI.
#include "nolvo/kernel.h"
#include "nolvo/acpi.h"
#include "nolvo/interrupt.h"
#include "nolvo/io.h"
#include "nolvo/irqdesc.h"
#include "nolvo/ktest.h"
#include "nolvo/pci.h"
#include "nolvo/timer.h"
#include "nolvo/x86/io_apic.h"
#include "nolvo/x86/pci-direct.h"


namespace {

struct edu {
  int slot = -1;
  u32 bar = 0;
  u8 line = 0, pin = 0;
  volatile u32 *regs = nullptr;
  int calls = 0;
  int skip_acks = 0;  // calls that leave the device asserted
  u64 entry_in_handler = 0;
} edu_dev;

bool edu_find(void) {
  for (int slot = 0; slot < 32; slot++) {
    u32 id = early_config_read32(0, (u8)slot, 0, 0);
    if (id == 0x11e81234u) {
      edu_dev.slot = slot;
      edu_dev.bar = early_config_read32(0, (u8)slot, 0, 0x10) & ~0xfu;
      u32 intr = early_config_read32(0, (u8)slot, 0, 0x3c);
      edu_dev.line = (u8)intr;
      edu_dev.pin = (u8)(intr >> 8);
      return true;
    }
  }
  return false;
}

int edu_pin_of_irq(unsigned int irq) {
  struct irq_data *d = irq_get_irq_data(irq);
  return d ? (int)d->hwirq : -1;
}

irqreturn_t edu_handler(int irq, void *) {
  u32 status = edu_dev.regs[0x24 / 4];
  if (!status) return IRQ_UNCLAIMED;
  edu_dev.calls++;
  edu_dev.entry_in_handler = ioapic_entry_read(0, edu_pin_of_irq((unsigned int)irq));
  if (edu_dev.skip_acks > 0) {
    edu_dev.skip_acks--;
    return IRQ_CLAIMED;
  }
  edu_dev.regs[0x64 / 4] = status;
  return IRQ_CLAIMED;
}

void wait_calls(int n) {
  for (int i = 0; i < 100 && READ_ONCE(edu_dev.calls) < n; i++) msleep(2);
}

} // namespace

static void t_edu_level(struct ktest *t) {
  KT_ASSERT_TRUE(t, edu_find());
  KT_EXPECT_EQ(t, edu_dev.pin, 1);  // INTA
  // Memory decoding on, INTx not disabled.
  u32 cmd = early_config_read32(0, (u8)edu_dev.slot, 0, 0x04);
  early_config_write32(0, (u8)edu_dev.slot, 0, 0x04, (cmd | 0x2u) & ~0x400u);
  edu_dev.regs = (volatile u32 *)ioremap(edu_dev.bar, 4096);
  KT_ASSERT_TRUE(t, edu_dev.regs != nullptr);
  KT_EXPECT_EQ(t, edu_dev.regs[0], 0x010000edu);
  struct pci_dev *pdev = pci_get_device(0x1234, 0x11e8, nullptr);
  KT_ASSERT_TRUE(t, pdev != nullptr);
  KT_ASSERT_EQ(t, pci_enable_device_mem(pdev), 0);
  int irq = (int)pdev->irq;
  KT_ASSERT_GE(t, irq, 1);
  struct irq_desc *desc = irq_to_desc((unsigned int)irq);
  KT_EXPECT_TRUE(t, desc->handle_irq == handle_fasteoi_irq);
  KT_EXPECT_TRUE(t, (desc->status & IRQ_LEVEL) != 0);
  KT_ASSERT_EQ(t, request_irq((unsigned int)irq, edu_handler, IRQ_REQ_SHARED, "edu", &edu_dev), 0);
  int pin = edu_pin_of_irq((unsigned int)irq);
  u64 e = ioapic_entry_read(0, pin);
  KT_EXPECT_NE(t, e & 0x8000ull, 0ull);   // level
  KT_EXPECT_EQ(t, e & 0x10000ull, 0ull);  // unmasked once requested
  unsigned int before = irq_total_count((unsigned int)irq);

  // Acknowledged at once: one call; remote IRR was set while the handler
  // ran and is clear after the EOI.
  edu_dev.calls = 0;
  edu_dev.regs[0x60 / 4] = 1;
  wait_calls(1);
  KT_EXPECT_EQ(t, edu_dev.calls, 1);
  KT_EXPECT_NE(t, edu_dev.entry_in_handler & 0x4000ull, 0ull);
  KT_EXPECT_EQ(t, ioapic_entry_read(0, pin) & 0x4000ull, 0ull);

  // Left asserted once: after the EOI the line, still high, is delivered again.
  edu_dev.calls = 0;
  edu_dev.skip_acks = 1;
  edu_dev.regs[0x60 / 4] = 2;
  wait_calls(2);
  KT_EXPECT_EQ(t, edu_dev.calls, 2);
  KT_EXPECT_EQ(t, edu_dev.regs[0x24 / 4], 0u);
  KT_EXPECT_EQ(t, ioapic_entry_read(0, pin) & 0x4000ull, 0ull);
  KT_EXPECT_GE(t, irq_total_count((unsigned int)irq) - before, 3u);
  // The local APIC took it as level: no misrouted EOI.
  KT_EXPECT_EQ(t, atomic_read(&x86_irq_misrouted_counter), 0);

  free_irq((unsigned int)irq, &edu_dev);
  KT_EXPECT_NE(t, ioapic_entry_read(0, pin) & 0x10000ull, 0ull);
  iounmap((void *)edu_dev.regs);
  pci_disable_device(pdev);
  pci_dev_put(pdev);
}

static const struct ktest_case ioapic_level_cases[] = {KTEST_CASE(t_edu_level)};
KTEST_SUITE_CONFIGURED(ioapic_level, ioapic_level_cases);
KTEST_CONFIG(ioapic_level, "pc", "-device edu", "");
KTEST_CONFIG(ioapic_level, "q35", "-machine q35 -device edu", "");
