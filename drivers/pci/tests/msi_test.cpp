// MSI and MSI-X on QEMU's functions: edu's single MSI vector raised and
// handled, e1000e's MSI-X table programmed entry by entry, the requests
// refused before anything is written, the fallback to INTx, and
// "pci=nomsi".
#include "nolvo/kernel.h"
#include "nolvo/delay.h"
#include "nolvo/err.h"
#include "nolvo/file.h"
#include "nolvo/namei_dir.h"
#include "nolvo/open.h"
#include "nolvo/read_write.h"
#include "nolvo/sprintf.h"
#include "nolvo/errno.h"
#include "nolvo/interrupt.h"
#include "nolvo/io.h"
#include "nolvo/irqdesc.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_exports.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/msi.h"
#include "nolvo/pci.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"
#include "nolvo/x86/io.h"

namespace {

struct pci_dev *find(unsigned int slot) {
  struct pci_dev *dev = pci_get_domain_bus_and_slot(0, 0, PCI_DEVFN(slot, 0));
  pci_dev_put(dev);
  return dev;
}

u16 cfg16(struct pci_dev *dev, int where) {
  u16 v;
  pci_read_config_word(dev, where, &v);
  return v;
}

u32 cfg32(struct pci_dev *dev, int where) {
  u32 v;
  pci_read_config_dword(dev, where, &v);
  return v;
}

// The "msi_irqs" file of a vector, read through a sysfs mount: its text,
// or an empty string when it cannot be opened.
const char *msi_irq_file(unsigned int slot, unsigned int irq) {
  static char text[16];
  static bool mounted;
  if (!mounted) {
    init_mkdir("/kt-sys", 0755);
    int m = init_mount("sysfs", "/kt-sys", "sysfs", 0, nullptr);
    mounted = !m || m == -EBUSY;
  }
  char path[80];
  scnprintf(path, sizeof(path), "/kt-sys/bus/pci/devices/0000:00:%02x.0/msi_irqs/%u", slot, irq);
  text[0] = 0;
  struct file *f = filp_open(path, O_RDONLY, 0);
  if (IS_ERR(f)) return text;
  loff_t pos = 0;
  ssize_t n = kernel_read(f, text, sizeof(text) - 1, &pos);
  text[n > 0 ? n : 0] = 0;
  filp_close(f, nullptr);
  return text;
}

struct edu_irq {
  void *regs;
  int count;
  u32 status;
} edu_seen;

irqreturn_t edu_handler(int, void *data) {
  struct edu_irq *e = (struct edu_irq *)data;
  u32 status = readl((u8 *)e->regs + 0x24);
  if (!status) return IRQ_UNCLAIMED;
  writel(status, (u8 *)e->regs + 0x64);
  e->status = status;
  e->count++;
  return IRQ_CLAIMED;
}

// Raises edu's interrupt with `value` and waits (bounded) for the handler.
bool edu_raise(struct edu_irq *e, u32 value) {
  int before = e->count;
  writel(value, (u8 *)e->regs + 0x60);
  for (int i = 0; i < 300 && e->count == before; i++) msleep(10);
  return e->count > before;
}

void t_edu_msi(struct ktest *t) {
  struct pci_dev *edu = find(8);
  KT_ASSERT_TRUE(t, edu != nullptr);
  KT_ASSERT_EQ(t, pci_enable_device(edu), 0);
  pci_set_master(edu);  // a message is a memory write by the function
  unsigned int intx = edu->irq;
  KT_EXPECT_EQ(t, pci_msi_vec_count(edu), 1);
  KT_EXPECT_EQ(t, pci_msix_vec_count(edu), -EINVAL);
  // Asking for more than the function has is clipped to what it has.
  KT_ASSERT_EQ(t, pci_alloc_irq_vectors(edu, 1, 4, PCI_IRQ_MSI), 1);
  KT_EXPECT_TRUE(t, edu->msi_on);
  KT_EXPECT_NE(t, edu->irq, intx);
  KT_EXPECT_EQ(t, pci_irq_vector(edu, 0), (int)edu->irq);
  int pos = edu->msi_cap_offset;
  KT_EXPECT_TRUE(t, cfg16(edu, pos + PCI_MSI_FLAGS) & PCI_MSI_FLAGS_ENABLE);
  KT_EXPECT_EQ(t, cfg32(edu, pos + PCI_MSI_ADDRESS_LO) & 0xfff00000u, 0xfee00000u);
  KT_EXPECT_TRUE(t, cfg16(edu, PCI_COMMAND) & PCI_COMMAND_INTX_DISABLE);
  struct msi_desc *desc = irq_msi_desc(edu->irq);
  KT_ASSERT_TRUE(t, desc != nullptr);
  KT_EXPECT_FALSE(t, desc->for_msix);
  KT_EXPECT_EQ(t, desc->intx_irq, intx);
  KT_EXPECT_EQ(t, cfg16(edu, pos + (desc->addr64 ? PCI_MSI_DATA_64 : PCI_MSI_DATA_32)), (u16)desc->msg.data);
  KT_EXPECT_STREQ(t, msi_irq_file(8, edu->irq), "msi\n");
  // The capability reads back the message the descriptor caches.
  struct msi_msg back = {};
  pci_read_msi_msg(desc, &back);
  KT_EXPECT_EQ(t, back.address_lo, desc->msg.address_lo);
  KT_EXPECT_EQ(t, back.address_hi, desc->msg.address_hi);
  KT_EXPECT_EQ(t, back.data, desc->msg.data & 0xffffu);
  unsigned int msi_irq = edu->irq;
  // A second enable while on is refused, and MSI again warns every time.
  KT_EXPECT_EQ(t, pci_alloc_irq_vectors(edu, 1, 1, PCI_IRQ_MSIX), -EINVAL);
  static ktest_capture_buffer<4096> cap;
  cap.start();
  KT_EXPECT_EQ(t, pci_enable_msi(edu), -EINVAL);
  KT_EXPECT_EQ(t, pci_enable_msi(edu), -EINVAL);
  // A vector the block does not have.
  KT_EXPECT_EQ(t, pci_irq_vector(edu, 1), -EINVAL);
  cap.stop();
  KT_EXPECT_EQ(t, cap.count("cut here"), 3u);
  KT_EXPECT_EQ(t, edu->irq, msi_irq);

  // The vector is delivered.
  memset(&edu_seen, 0, sizeof(edu_seen));
  edu_seen.regs = pci_ioremap_bar(edu, 0);
  KT_ASSERT_TRUE(t, edu_seen.regs != nullptr);
  KT_ASSERT_EQ(t, request_irq(edu->irq, edu_handler, 0, "kt-edu", &edu_seen), 0);
  KT_EXPECT_TRUE(t, edu_raise(&edu_seen, 0x5a));
  KT_EXPECT_EQ(t, edu_seen.status, 0x5au);
  KT_EXPECT_TRUE(t, edu_raise(&edu_seen, 0x1));
  free_irq(edu->irq, &edu_seen);
  iounmap(edu_seen.regs);

  // Freeing gives INTx back.
  pci_free_irq_vectors(edu);
  KT_EXPECT_FALSE(t, edu->msi_on);
  KT_EXPECT_EQ(t, edu->irq, intx);
  KT_EXPECT_FALSE(t, cfg16(edu, pos + PCI_MSI_FLAGS) & PCI_MSI_FLAGS_ENABLE);
  KT_EXPECT_FALSE(t, cfg16(edu, PCI_COMMAND) & PCI_COMMAND_INTX_DISABLE);
  KT_EXPECT_TRUE(t, list_empty(&edu->dev.msi_descriptors));
  KT_EXPECT_STREQ(t, msi_irq_file(8, msi_irq), "");
  // Only INTx asked for: one vector, the line; any other number warns each time.
  KT_EXPECT_EQ(t, pci_alloc_irq_vectors(edu, 1, 1, PCI_IRQ_LEGACY), 1);
  KT_EXPECT_EQ(t, pci_irq_vector(edu, 0), (int)intx);
  cap.start();
  KT_EXPECT_EQ(t, pci_irq_vector(edu, 1), -EINVAL);
  KT_EXPECT_EQ(t, pci_irq_vector(edu, 1), -EINVAL);
  cap.stop();
  KT_EXPECT_EQ(t, cap.count("cut here"), 2u);
  // Minimum above maximum.
  KT_EXPECT_EQ(t, pci_alloc_irq_vectors(edu, 2, 1, PCI_IRQ_MSI), -ERANGE);
  pci_clear_master(edu);
  pci_disable_device(edu);
}

void t_e1000e_msix(struct ktest *t) {
  struct pci_dev *nic = find(9);
  KT_ASSERT_TRUE(t, nic != nullptr);
  KT_ASSERT_EQ(t, pci_enable_device(nic), 0);
  int tsize = pci_msix_vec_count(nic);
  KT_ASSERT_EQ(t, tsize, 5);
  int pos = nic->msix_cap_offset;
  u32 table = cfg32(nic, pos + PCI_MSIX_TABLE);
  u8 *map = (u8 *)ioremap_uc(pci_resource_start(nic, table & 7) + (table & ~7u), 5 * PCI_MSIX_ENTRY_SIZE);
  KT_ASSERT_TRUE(t, map != nullptr);

  // Refused before anything is written: equal entries, an entry outside the table.
  struct msix_entry dup[3] = {{0, 1}, {0, 3}, {0, 1}};
  KT_EXPECT_EQ(t, pci_enable_msix_range(nic, dup, 3, 3), -EINVAL);
  struct msix_entry outside[2] = {{0, 0}, {0, 5}};
  KT_EXPECT_EQ(t, pci_enable_msix_range(nic, outside, 2, 2), -EINVAL);
  KT_EXPECT_FALSE(t, cfg16(nic, pos + PCI_MSIX_FLAGS) & PCI_MSIX_FLAGS_ENABLE);
  KT_EXPECT_TRUE(t, list_empty(&nic->dev.msi_descriptors));

  // Three chosen entries: each gets its own number and its own message.
  struct msix_entry e[3] = {{0, 4}, {0, 0}, {0, 2}};
  KT_ASSERT_EQ(t, pci_enable_msix_range(nic, e, 1, 3), 3);
  KT_EXPECT_TRUE(t, nic->msix_on);
  u16 ctrl = cfg16(nic, pos + PCI_MSIX_FLAGS);
  KT_EXPECT_TRUE(t, ctrl & PCI_MSIX_FLAGS_ENABLE);
  KT_EXPECT_FALSE(t, ctrl & PCI_MSIX_FLAGS_MASKALL);
  KT_EXPECT_NE(t, e[0].vector, e[1].vector);
  KT_EXPECT_NE(t, e[1].vector, e[2].vector);
  for (auto &x : e) {
    KT_EXPECT_EQ(t, pci_irq_vector(nic, x.entry), (int)x.vector);
    struct msi_desc *d = irq_msi_desc(x.vector);
    KT_ASSERT_TRUE(t, d != nullptr);
    u8 *ent = map + x.entry * PCI_MSIX_ENTRY_SIZE;
    KT_EXPECT_EQ(t, readl(ent + PCI_MSIX_ENTRY_LOWER_ADDR) & 0xfff00000u, 0xfee00000u);
    KT_EXPECT_EQ(t, readl(ent + PCI_MSIX_ENTRY_DATA), d->msg.data);
    struct msi_msg back = {1, 1, 1};
    pci_read_msi_msg(d, &back);
    KT_EXPECT_EQ(t, back.address_lo, d->msg.address_lo);
    KT_EXPECT_EQ(t, back.address_hi, d->msg.address_hi);
    KT_EXPECT_EQ(t, back.data, d->msg.data);
    // Masked until a handler is installed.
    KT_EXPECT_EQ(t, readl(ent + PCI_MSIX_ENTRY_VECTOR_CTRL) & 1, 1u);
  }
  KT_EXPECT_STREQ(t, msi_irq_file(9, e[2].vector), "msix\n");
  // Entry 1 was never asked for: no message was written into it.
  KT_EXPECT_EQ(t, readl(map + PCI_MSIX_ENTRY_SIZE + PCI_MSIX_ENTRY_DATA), 0u);
  // MSI on top of MSI-X is refused.
  KT_EXPECT_EQ(t, pci_enable_msi(nic), -EINVAL);
  // Unmasking through the interrupt chip clears the entry's bit.
  struct irq_data *d = irq_get_irq_data(e[0].vector);
  d->chip->chip_unmask(d);
  KT_EXPECT_EQ(t, readl(map + 4 * PCI_MSIX_ENTRY_SIZE + PCI_MSIX_ENTRY_VECTOR_CTRL) & 1, 0u);
  d->chip->chip_mask(d);
  KT_EXPECT_EQ(t, readl(map + 4 * PCI_MSIX_ENTRY_SIZE + PCI_MSIX_ENTRY_VECTOR_CTRL) & 1, 1u);
  pci_disable_msix(nic);
  KT_EXPECT_FALSE(t, nic->msix_on);
  KT_EXPECT_FALSE(t, cfg16(nic, pos + PCI_MSIX_FLAGS) & PCI_MSIX_FLAGS_ENABLE);

  // Eight asked for with a minimum of two: the table's five.
  KT_EXPECT_EQ(t, pci_alloc_irq_vectors(nic, 2, 8, PCI_IRQ_MSIX), 5);
  pci_free_irq_vectors(nic);
  // Six with a minimum of six: not enough.
  KT_EXPECT_EQ(t, pci_alloc_irq_vectors(nic, 6, 6, PCI_IRQ_MSIX), -ENOSPC);
  KT_EXPECT_TRUE(t, list_empty(&nic->dev.msi_descriptors));

  // Masking left to a hypervisor: enabling, the chip and disabling write no
  // Vector Control word (entry 3 stays unmasked, entry 0 masked).
  u8 *vc3 = map + 3 * PCI_MSIX_ENTRY_SIZE + PCI_MSIX_ENTRY_VECTOR_CTRL, *vc0 = map + PCI_MSIX_ENTRY_VECTOR_CTRL;
  writel(0, vc3);
  writel(1, vc0);
  pci_msi_mask_disabled = 1;
  KT_ASSERT_EQ(t, pci_alloc_irq_vectors(nic, 5, 5, PCI_IRQ_MSIX), 5);
  KT_EXPECT_EQ(t, readl(vc3) & 1, 0u);
  d = irq_get_irq_data((unsigned int)pci_irq_vector(nic, 0));
  d->chip->chip_unmask(d);
  KT_EXPECT_EQ(t, readl(vc0) & 1, 1u);
  d = irq_get_irq_data((unsigned int)pci_irq_vector(nic, 3));
  d->chip->chip_mask(d);
  KT_EXPECT_EQ(t, readl(vc3) & 1, 0u);
  pci_free_irq_vectors(nic);
  KT_EXPECT_EQ(t, readl(vc3) & 1, 0u);
  pci_msi_mask_disabled = 0;
  writel(1, vc3);
  iounmap(map);
  pci_disable_device(nic);
}

void t_bus_forbids_msi(struct ktest *t) {
  struct pci_dev *edu = find(8);
  KT_ASSERT_TRUE(t, edu != nullptr);
  KT_ASSERT_EQ(t, pci_enable_device(edu), 0);
  u16 saved = edu->bus->restriction_flags;
  edu->bus->restriction_flags |= PCI_BUS_FLAGS_NO_MSI;
  KT_EXPECT_EQ(t, pci_alloc_irq_vectors(edu, 1, 1, PCI_IRQ_MSI | PCI_IRQ_MSIX), -EINVAL);
  edu->bus->restriction_flags = saved;
  edu->msi_forbidden = true;
  KT_EXPECT_EQ(t, pci_enable_msi(edu), -EINVAL);
  edu->msi_forbidden = false;
  KT_EXPECT_FALSE(t, edu->msi_on);
  pci_disable_device(edu);
}

void t_nomsi(struct ktest *t) {
  struct pci_dev *edu = find(8), *nic = find(9);
  KT_ASSERT_TRUE(t, edu && nic);
  KT_EXPECT_EQ(t, pci_msi_enabled(), 0);
  KT_ASSERT_EQ(t, pci_enable_device(edu), 0);
  KT_EXPECT_EQ(t, pci_alloc_irq_vectors(edu, 1, 1, PCI_IRQ_MSI), -EINVAL);
  KT_EXPECT_EQ(t, pci_alloc_irq_vectors(nic, 1, 2, PCI_IRQ_MSIX), -EINVAL);
  // With INTx allowed the line is the answer.
  KT_EXPECT_EQ(t, pci_alloc_irq_vectors(edu, 1, 1, PCI_IRQ_ALL_TYPES), 1);
  KT_EXPECT_FALSE(t, edu->msi_on);
  pci_disable_device(edu);
}

// The MSI calls drivers and interrupt domains use are exported.
void t_exported(struct ktest *t) {
  static const struct ktest_export exports[] = {
      KTEST_EXPORT(pci_msi_enabled), KTEST_EXPORT(pci_msi_forbid_all), KTEST_EXPORT(msi_desc_to_pci_dev),
      KTEST_EXPORT(msi_desc_to_pci_sysdata), KTEST_EXPORT(pci_msi_vec_count), KTEST_EXPORT(pci_msix_vec_count),
      KTEST_EXPORT(pci_msi_mask_irq), KTEST_EXPORT(pci_msi_unmask_irq), KTEST_EXPORT(pci_write_msi_msg),
      KTEST_EXPORT(pci_enable_msi), KTEST_EXPORT(pci_disable_msi), KTEST_EXPORT(pci_enable_msix_range),
      KTEST_EXPORT(pci_disable_msix), KTEST_EXPORT(pci_alloc_irq_vectors_affinity),
      KTEST_EXPORT(pci_free_irq_vectors), KTEST_EXPORT(pci_irq_vector), KTEST_EXPORT(pci_irq_get_affinity),
      KTEST_EXPORT(pci_restore_msi_state), KTEST_EXPORT(pci_msi_create_irq_domain)
  };
  ktest_expect_exported(t, exports);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_edu_msi),
    KTEST_CASE(t_e1000e_msix),
    KTEST_CASE(t_bus_forbids_msi),
    KTEST_CASE(t_exported),
};
const struct ktest_case nomsi_cases[] = {
    KTEST_CASE(t_nomsi),
};

}  // namespace

KTEST_SUITE_CONFIGURED(pci_msi, cases);
KTEST_CONFIG(pci_msi, "pc", "-device edu,addr=8.0 -device e1000e,addr=9.0", "");
KTEST_SUITE_CONFIGURED(pci_nomsi, nomsi_cases);
KTEST_CONFIG(pci_nomsi, "pc", "-device edu,addr=8.0 -device e1000e,addr=9.0", "pci=nomsi");
