// Small services of the ATA library for controller drivers: the port
// description, register polling, PCI configuration tests, the removal and
// shutdown entry points, and the message rate limiter.
#include "nolvo/ata.h"
#include "nolvo/bug.h"
#include "nolvo/iomap.h"
#include "nolvo/ioport.h"
#include "nolvo/jiffies.h"
#include "nolvo/pci.h"
#include "nolvo/platform_device.h"
#include "nolvo/printk.h"
#include "nolvo/ratelimit.h"
#include "nolvo/sprintf.h"

namespace {

void port_desc_v(struct ata_port *ap, const char *fmt, va_list args) {
  struct ata_eh_info *ehi = &ap->link.eh_info;
  int len = ehi->desc_len;
  if (len + 1 >= (int)ATA_EH_DESC_LEN)
    return;
  if (len)
    ehi->desc[len++] = ' ';
  int n = vsnprintf(ehi->desc + len, ATA_EH_DESC_LEN - (size_t)len, fmt, args);
  len += n;
  if (len > (int)ATA_EH_DESC_LEN - 1)
    len = ATA_EH_DESC_LEN - 1;
  ehi->desc_len = len;
}

}  // namespace

void ata_port_desc(struct ata_port *ap, const char *fmt, ...) {
  // The description is only written while the port is being set up.
  WARN_ON(!(ap->pflags & ATA_PFLAG_INITIALIZING));
  va_list args;
  va_start(args, fmt);
  port_desc_v(ap, fmt, args);
  va_end(args);
}

void ata_port_pbar_desc(struct ata_port *ap, int bar, long offset, const char *name) {
  struct pci_dev *pdev = container_of(ap->host->dev, struct pci_dev, dev);
  u64 start = pci_resource_start(pdev, bar);
  u64 len = pci_resource_len(pdev, bar);
  const char *type = (pci_resource_flags(pdev, bar) & IORESOURCE_MEM) ? "m" : "i";
  if (offset < 0)
    ata_port_desc(ap, "%s %s%llu@0x%llx", name, type, (unsigned long long)len, (unsigned long long)start);
  else
    ata_port_desc(ap, "%s 0x%llx", name, (unsigned long long)(start + (u64)offset));
}

void ata_print_version(const struct device *dev, const char *version) {
  dev_printk(KERN_DEBUG, dev, "version %s\n", version);
}

int ata_ratelimit(void) {
  static DEFINE_RATELIMIT_RECORD(ratelimit, 5 * HZ, 10);
  return ___ratelimit(&ratelimit, "ata_ratelimit");
}

u32 ata_wait_register(struct ata_port *ap, void *reg, u32 mask, u32 val, unsigned int interval,
                      unsigned int timeout) {
  u32 tmp = ioread32(reg);
  // The deadline starts after the first read: a slow first access costs nothing.
  unsigned long deadline = jiffies + __msecs_to_jiffies(timeout);
  while ((tmp & mask) == val && time_before(jiffies, deadline)) {
    ata_msleep(ap, interval);
    tmp = ioread32(reg);
  }
  return tmp;
}

int pci_test_config_bits(struct pci_dev *pdev, const struct pci_bits *bits) {
  u32 tmp;
  switch (bits->width) {
    case 1: {
      u8 v = 0;
      pci_read_config_byte(pdev, (int)bits->reg, &v);
      tmp = v;
      break;
    }
    case 2: {
      u16 v = 0;
      pci_read_config_word(pdev, (int)bits->reg, &v);
      tmp = v;
      break;
    }
    case 4:
      tmp = 0;
      pci_read_config_dword(pdev, (int)bits->reg, &tmp);
      break;
    default:
      return -EINVAL;
  }
  return (tmp & bits->mask) == bits->val ? 1 : 0;
}

void ata_pci_remove_one(struct pci_dev *pdev) {
  ata_host_detach(static_cast<struct ata_host *>(dev_get_drvdata(&pdev->dev)));
}

int ata_platform_remove_one(struct platform_device *pdev) {
  ata_host_detach(static_cast<struct ata_host *>(platform_get_drvdata(pdev)));
  return 0;
}

void ata_pci_shutdown_one(struct pci_dev *pdev) {
  struct ata_host *host = static_cast<struct ata_host *>(dev_get_drvdata(&pdev->dev));
  for (unsigned int i = 0; i < host->n_ports; i++) {
    struct ata_port *ap = host->ports[i];
    ap->pflags |= ATA_PFLAG_FROZEN;
    if (ap->ops->freeze)
      ap->ops->freeze(ap);
    if (ap->ops->port_stop)
      ap->ops->port_stop(ap);
  }
}
