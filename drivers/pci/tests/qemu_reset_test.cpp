// Function resets on QEMU's q35 machine through the "reset" file: a
// virtio network function behind a root port (function level reset), an
// e1000e (D3hot and back), and edu alone behind a PCI-to-PCI bridge (the
// bridge's secondary bus reset).  The configuration survives each, and
// edu's MSI still reaches its handler afterwards.
#include "nolvo/kernel.h"
#include "nolvo/delay.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/interrupt.h"
#include "nolvo/io.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"
#include "nolvo/namei_dir.h"
#include "nolvo/open.h"
#include "nolvo/pci.h"
#include "nolvo/read_write.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "../pci_internal.h"
#include "pci_sysfs_file.h"

namespace {

struct pci_dev *find(unsigned int vendor, unsigned int device) {
  struct pci_dev *dev = pci_get_device(vendor, device, nullptr);
  pci_dev_put(dev);
  return dev;
}

// Writes `text` to the function's sysfs file `name`: the write's result.
ssize_t sysfs_write(struct pci_dev *dev, const char *name, const char *text) {
  struct file *f = pci_sysfs_open(dev, name, O_WRONLY);
  if (IS_ERR(f)) return PTR_ERR(f);
  loff_t pos = 0;
  ssize_t n = kernel_write(f, text, strlen(text), &pos);
  filp_close(f, nullptr);
  return n;
}

// What a reset must leave as it was: the header (Status aside, whose bits
// the function sets itself), the PCI Express control words and the MSI and
// MSI-X registers.
struct kept_state {
  u32 header[16];
  u16 pcie[3];
  u32 msi[4];
  u16 msix;
};

void read_state(struct pci_dev *dev, struct kept_state *s) {
  memset(s, 0, sizeof(*s));
  for (int i = 0; i < 16; i++) pci_read_config_dword(dev, i * 4, &s->header[i]);
  s->header[1] &= 0xffff;
  pcie_capability_read_word(dev, PCI_EXP_DEVCTL, &s->pcie[0]);
  pcie_capability_read_word(dev, PCI_EXP_LNKCTL, &s->pcie[1]);
  pcie_capability_read_word(dev, PCI_EXP_DEVCTL2, &s->pcie[2]);
  if (dev->msi_cap_offset)
    for (int i = 0; i < 4; i++) pci_read_config_dword(dev, dev->msi_cap_offset + i * 4, &s->msi[i]);
  if (dev->msix_cap_offset) pci_read_config_word(dev, dev->msix_cap_offset + PCI_MSIX_FLAGS, &s->msix);
}

struct edu_irq {
  void *regs;
  int count;
} edu_seen;

irqreturn_t edu_handler(int, void *data) {
  struct edu_irq *e = (struct edu_irq *)data;
  u32 status = readl((u8 *)e->regs + 0x24);
  if (!status) return IRQ_UNCLAIMED;
  writel(status, (u8 *)e->regs + 0x64);
  e->count++;
  return IRQ_CLAIMED;
}

bool edu_raise(struct edu_irq *e) {
  int before = e->count;
  writel(1, (u8 *)e->regs + 0x60);
  for (int i = 0; i < 300 && e->count == before; i++) msleep(10);
  return e->count > before;
}

enum { BY_FLR, BY_PM, BY_BUS };

// Which method the function's registers lead to (no device-specific entry
// matches these functions).
int expected_method(struct pci_dev *dev) {
  if (pcie_has_flr(dev)) return BY_FLR;
  if (dev->pm_cap_offset) {
    u16 csr;
    pci_read_config_word(dev, dev->pm_cap_offset + PCI_PM_CTRL, &csr);
    if (!(csr & PCI_PM_CTRL_NO_SOFT_RESET)) return BY_PM;
  }
  return BY_BUS;
}

void t_resets_keep_configuration(struct ktest *t) {
  struct {
    unsigned int vendor, device;
    int method;
  } cases[] = {
      {0x1af4, 0x1041, BY_FLR},
      {0x8086, 0x10d3, BY_PM},
      {0x1234, 0x11e8, BY_BUS},
  };
  for (auto &c : cases) {
    struct pci_dev *dev = find(c.vendor, c.device);
    KT_ASSERT_TRUE(t, dev != nullptr);
    KT_EXPECT_TRUE(t, dev->reset_supported);
    KT_EXPECT_EQ(t, expected_method(dev), c.method);
    KT_ASSERT_EQ(t, pci_enable_device(dev), 0);
    pci_set_master(dev);
    bool edu = c.vendor == 0x1234;
    if (edu) {
      KT_ASSERT_EQ(t, pci_alloc_irq_vectors(dev, 1, 1, PCI_IRQ_MSI), 1);
      memset(&edu_seen, 0, sizeof(edu_seen));
      edu_seen.regs = pci_ioremap_bar(dev, 0);
      KT_ASSERT_TRUE(t, edu_seen.regs != nullptr);
      KT_ASSERT_EQ(t, request_irq(dev->irq, edu_handler, 0, "kt-edu", &edu_seen), 0);
      KT_EXPECT_TRUE(t, edu_raise(&edu_seen));
    }
    static struct kept_state before, after;
    read_state(dev, &before);
    unsigned long start = jiffies;
    KT_EXPECT_EQ(t, sysfs_write(dev, "reset", "1"), 1);
    unsigned long took = jiffies_to_msecs(jiffies - start);
    read_state(dev, &after);
    for (int i = 0; i < 16; i++) KT_EXPECT_EQ(t, after.header[i], before.header[i]);
    for (int i = 0; i < 3; i++) KT_EXPECT_EQ(t, after.pcie[i], before.pcie[i]);
    for (int i = 0; i < 4; i++) KT_EXPECT_EQ(t, after.msi[i], before.msi[i]);
    KT_EXPECT_EQ(t, after.msix, before.msix);
    KT_EXPECT_FALSE(t, dev->config_saved);
    // The bus reset holds the bus for a second before the wait.
    if (c.method == BY_BUS) KT_EXPECT_GE(t, took, 1000ul);
    // Other values than 1 are refused.
    KT_EXPECT_EQ(t, sysfs_write(dev, "reset", "2"), (ssize_t)-EINVAL);
    if (edu) {
      KT_EXPECT_TRUE(t, edu_raise(&edu_seen));
      free_irq(dev->irq, &edu_seen);
      iounmap(edu_seen.regs);
      pci_free_irq_vectors(dev);
    }
    pci_disable_device(dev);
  }
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_resets_keep_configuration),
};

} // namespace

KTEST_SUITE_CONFIGURED(pci_reset_q35, cases);
KTEST_CONFIG(pci_reset_q35, "devices",
             "-machine q35 -device pcie-root-port,id=rp1,bus=pcie.0,chassis=1,addr=1c.0 "
             "-netdev user,id=n0,restrict=on -device virtio-net-pci,bus=rp1,netdev=n0 "
             "-device pcie-root-port,id=rp2,bus=pcie.0,chassis=2,addr=1d.0 "
             "-netdev user,id=n1,restrict=on -device e1000e,bus=rp2,netdev=n1 "
             "-device pci-bridge,id=pb,bus=pcie.0,chassis_nr=3,addr=1e.0 -device edu,bus=pb,addr=1.0",
             "");
