// Direct configuration access: mechanism 1 (address port 0xcf8, data
// window 0xcfc-0xcff) and mechanism 2 (enable port 0xcf8, forward port
// 0xcfa, window 0xc000-0xcfff), their probe and the sanity check.
#include "nolvo/kernel.h"
#include "nolvo/bug.h"
#include "nolvo/dmi.h"
#include "nolvo/errno.h"
#include "nolvo/ioport.h"
#include "nolvo/pci.h"
#include "nolvo/printk.h"
#include "nolvo/spinlock.h"
#include "nolvo/x86/io.h"
#include "nolvo/x86/pci_x86.h"


static inline u32 type1_address(unsigned int bus, unsigned int devfn, int reg) {
  return 0x80000000u | ((u32)(reg & 0xf00) << 16) | (bus << 16) | (devfn << 8) | (u32)(reg & 0xfc);
}

static int type1_read(unsigned int seg, unsigned int bus, unsigned int devfn, int reg, int len, u32 *value) {
  if (bus > 255 || devfn > 255 || reg < 0 || reg > 4095) {
    *value = 0xffffffffu;
    return -EINVAL;
  }
  WARN_ON(seg);
  unsigned long flags;
  local_irq_save(flags);
  outl(type1_address(bus, devfn, reg), 0xcf8);
  switch (len) {
  case 1: *value = inb((u16)(0xcfc + (reg & 3))); break;
  case 2: *value = inw((u16)(0xcfc + (reg & 2))); break;
  case 4: *value = inl(0xcfc); break;
  }
  local_irq_restore(flags);
  return 0;
}

static int type1_write(unsigned int seg, unsigned int bus, unsigned int devfn, int reg, int len, u32 value) {
  if (bus > 255 || devfn > 255 || reg < 0 || reg > 4095) return -EINVAL;
  WARN_ON(seg);
  unsigned long flags;
  local_irq_save(flags);
  outl(type1_address(bus, devfn, reg), 0xcf8);
  switch (len) {
  case 1: outb((u8)value, (u16)(0xcfc + (reg & 3))); break;
  case 2: outw((u16)value, (u16)(0xcfc + (reg & 2))); break;
  case 4: outl(value, 0xcfc); break;
  }
  local_irq_restore(flags);
  return 0;
}

const struct raw_config_ops config_type1 = {type1_read, type1_write};

static int type2_read(unsigned int seg, unsigned int bus, unsigned int devfn, int reg, int len, u32 *value) {
  if (bus > 255 || devfn > 255 || reg < 0 || reg > 255) {
    *value = 0xffffffffu;
    return -EINVAL;
  }
  WARN_ON(seg);
  if (PCI_SLOT(devfn) & 0x10) return PCIBIOS_DEVICE_NOT_FOUND;
  unsigned long flags;
  local_irq_save(flags);
  outb((u8)(0xf0 | (PCI_FUNC(devfn) << 1)), 0xcf8);
  outb((u8)bus, 0xcfa);
  u16 port = (u16)(0xc000 | (PCI_SLOT(devfn) << 8) | reg);
  switch (len) {
  case 1: *value = inb(port); break;
  case 2: *value = inw(port); break;
  case 4: *value = inl(port); break;
  }
  outb(0, 0xcf8);
  local_irq_restore(flags);
  return 0;
}

static int type2_write(unsigned int seg, unsigned int bus, unsigned int devfn, int reg, int len, u32 value) {
  if (bus > 255 || devfn > 255 || reg < 0 || reg > 255) return -EINVAL;
  WARN_ON(seg);
  if (PCI_SLOT(devfn) & 0x10) return PCIBIOS_DEVICE_NOT_FOUND;
  unsigned long flags;
  local_irq_save(flags);
  outb((u8)(0xf0 | (PCI_FUNC(devfn) << 1)), 0xcf8);
  outb((u8)bus, 0xcfa);
  u16 port = (u16)(0xc000 | (PCI_SLOT(devfn) << 8) | reg);
  switch (len) {
  case 1: outb((u8)value, port); break;
  case 2: outw((u16)value, port); break;
  case 4: outl(value, port); break;
  }
  outb(0, 0xcf8);
  local_irq_restore(flags);
  return 0;
}

const struct raw_config_ops config_type2 = {type2_read, type2_write};

// A mechanism is believed when bus 0 holds a host bridge or a VGA
// controller, or a function of Intel or Compaq.
bool pci_sanity_check(const struct raw_config_ops *o) {
  if ((pci_probe_flags & PCI_NO_CHECKS) || dmi_get_bios_year() > 2000) return true;
  for (unsigned int devfn = 0; devfn < 0x100; devfn++) {
    u32 x;
    if (o->read(0, 0, devfn, PCI_CLASS_DEVICE, 2, &x)) continue;
    if (x == PCI_CLASS_BRIDGE_HOST || x == PCI_CLASS_DISPLAY_VGA) return true;
    if (o->read(0, 0, devfn, PCI_VENDOR_ID, 2, &x)) continue;
    if (x == 0x8086 || x == 0x0e11) return true;
  }
  return false;
}

static bool probe_type1(void) {
  struct resource *region = request_region(0xcf8, 8, "PCI conf1");
  if (!region) return false;
  unsigned long flags;
  local_irq_save(flags);
  outb(0x01, 0xcfb);
  u32 saved = inl(0xcf8);
  outl(0x80000000u, 0xcf8);
  bool works = inl(0xcf8) == 0x80000000u && pci_sanity_check(&config_type1);
  outl(saved, 0xcf8);
  local_irq_restore(flags);
  if (works) return true;
  release_region(0xcf8, 8);
  return false;
}

static bool probe_type2(void) {
  struct resource *region = request_region(0xcf8, 4, "PCI conf2");
  if (!region) return false;
  struct resource *window = request_region(0xc000, 0x1000, "PCI conf2");
  if (!window) {
    release_region(0xcf8, 4);
    return false;
  }
  unsigned long flags;
  local_irq_save(flags);
  outb(0x00, 0xcfb);
  outb(0x00, 0xcf8);
  outb(0x00, 0xcfa);
  bool works = inb(0xcf8) == 0x00 && inb(0xcfa) == 0x00 && pci_sanity_check(&config_type2);
  local_irq_restore(flags);
  if (works) return true;
  release_region(0xc000, 0x1000);
  release_region(0xcf8, 4);
  return false;
}

int pci_direct_probe(void) {
  if ((pci_probe_flags & PCI_PROBE_CONF1) && probe_type1()) {
    base_config_ops = &config_type1;
    reboot_cf9_allowed = true;
    return 1;
  }
  if ((pci_probe_flags & PCI_PROBE_CONF2) && probe_type2()) {
    base_config_ops = &config_type2;
    reboot_cf9_allowed = true;
    return 2;
  }
  return 0;
}

void pci_direct_init(int type) {
  if (type == 0) return;
  printk(KERN_INFO "PCI: Using configuration type %d for base access\n", type);
  if (type == 1) {
    base_config_ops = &config_type1;
    if (!ext_config_ops && (pci_probe_flags & PCI_HAS_IO_ECS)) {
      printk(KERN_INFO "PCI: Using configuration type 1 for extended access\n");
      ext_config_ops = &config_type1;
    }
    return;
  }
  base_config_ops = &config_type2;
}
