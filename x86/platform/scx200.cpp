// National Semiconductor SCx200: the I/O bases of the GPIO block and of the
// configuration block, recorded at probe, and GPIO pin configuration.
#include "nolvo/kernel.h"
#include "nolvo/device.h"
#include "nolvo/export.h"
#include "nolvo/init.h"
#include "nolvo/ioport.h"
#include "nolvo/mutex.h"
#include "nolvo/pci.h"
#include "nolvo/x86/io.h"
#include "nolvo/x86/iosf_mbi.h"

// Records where the chip's two I/O blocks live, in exported variables that other drivers can use.
// One probe serves both kinds of PCI function: the device id decides whether it reserves the GPIO
// ports or searches for the configuration block. Pin configuration relies on the GPIO base, so
// that probe must have succeeded first.
#define SCx200_GPIO_SIZE 0x2c
#define SCx200_CB_BASE_FIXED 0x9000
#define SCx200_CBA 0x3e
#define SCx200_CBA_SCRATCH 0x64

unsigned int scx200_gpio_base;
EXPORT_SYMBOL(scx200_gpio_base);
u32 scx200_gpio_shadow[2];
EXPORT_SYMBOL(scx200_gpio_shadow);
unsigned int scx200_cb_base;
EXPORT_SYMBOL(scx200_cb_base);
static DEFINE_MUTEX(scx200_gpio_config_lock);

// A block counts as present when its base register reads back its own address: for 0x9000, port
// 0x903e must return 0x9000.
static bool scx200_cb_probe(unsigned int base) { return inw((u16)(base + SCx200_CBA)) == base; }

static int scx200_probe(struct pci_dev *pdev, const struct pci_id_entry *) {
  if (pdev->device == 0x0500 || pdev->device == 0x0510) {
    unsigned int base = (unsigned int)pdev->resource[0].start;
    pr_info("GPIO base 0x%x\n", base);
    if (!request_region(base, SCx200_GPIO_SIZE, "NatSemi SCx200 GPIO")) {
      pr_err("can't allocate I/O for GPIOs\n");
      return -EBUSY;
    }
    scx200_gpio_base = base;
    // Starts the shadow copies from the current register contents rather than from zero.
    scx200_gpio_shadow[0] = inl((u16)base);
    scx200_gpio_shadow[1] = inl((u16)(base + 0x10));
    return 0;
  }
  // The configuration block sits at its fixed place or where the
  // scratch register says, when its base register echoes that address.
  unsigned int base = 0;
  if (scx200_cb_probe(SCx200_CB_BASE_FIXED)) {
    base = SCx200_CB_BASE_FIXED;
  } else {
    u32 scratch = 0;
    pci_read_config_dword(pdev, SCx200_CBA_SCRATCH, &scratch);
    // I/O ports are 16 bits wide, so a larger scratch value cannot be a base. Zero ends up as not
    // found.
    if (scratch <= 0xffff && scx200_cb_probe(scratch)) base = scratch;
  }
  if (!base) {
    pr_warn("Configuration Block not found\n");
    return -ENODEV;
  }
  pr_info("Configuration Block base 0x%x\n", base);
  scx200_cb_base = base;
  return 0;
}

u32 scx200_gpio_configure(unsigned int index, u32 mask, u32 bits) {
  // The index write selects the pin for the data port, so both accesses must stay under one lock.
  mutex_lock(&scx200_gpio_config_lock);
  outl(index, (u16)(scx200_gpio_base + 0x20));
  u32 config = inl((u16)(scx200_gpio_base + 0x24));
  // The mask names the bits to keep: old 0x5, mask ~0x3 and bits 0x2 give 0x6, and 0x5 is
  // returned. Mask ~0 with bits 0 just reads the setting.
  outl((config & mask) | bits, (u16)(scx200_gpio_base + 0x24));
  mutex_unlock(&scx200_gpio_config_lock);
  return config;
}
EXPORT_SYMBOL(scx200_gpio_configure);

static const struct pci_id_entry scx200_tbl[] = {
    PCI_DEVICE_ID_ENTRY(0x100b, 0x0500), PCI_DEVICE_ID_ENTRY(0x100b, 0x0510),
    PCI_DEVICE_ID_ENTRY(0x100b, 0x0505), PCI_DEVICE_ID_ENTRY(0x100b, 0x0515),
    {0, 0, 0, 0, 0, 0, 0},
};

static struct pci_driver_record scx200_pci_driver = {
    .name = "scx200",
    .id_table = scx200_tbl,
    .probe = scx200_probe,
};

static int __init scx200_init(void) {
  pr_info("NatSemi SCx200 Driver\n");
  return pci_register_driver(&scx200_pci_driver);
}
device_initcall(scx200_init);
