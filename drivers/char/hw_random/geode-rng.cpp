// The AMD Geode random-number generator: a PCI function (1022:2082) whose
// first memory region holds a data register and a data-present register.
#include "hwrng_internal.h"
#include "nolvo/delay.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/io.h"
#include "nolvo/pci.h"
#include "nolvo/printk.h"
#include "nolvo/x86/io.h"

// Serves 32-bit random words to the hardware RNG core by polling a status register and then
// reading a data register. Init maps the registers and keeps the mapping in geode_rng.priv, where
// both callbacks find their base address. They read through geode_rng_io, so tests can put a mock
// in place of the hardware.
#define GEODE_RNG_DATA_REG 0x50
#define GEODE_RNG_STATUS_REG 0x54

static u32 geode_hw_read32(unsigned long base, unsigned int offset) {
  return readl((const volatile void *)(base + offset));
}
static const struct geode_rng_access geode_hw = {geode_hw_read32};
const struct geode_rng_access *geode_rng_io = &geode_hw;

int geode_rng_data_read(struct hwrng *rng, u32 *data) {
  *data = geode_rng_io->read32(rng->priv, GEODE_RNG_DATA_REG);
  return 4;
}

int geode_rng_data_present(struct hwrng *rng, int wait) {
  int data = 0;
  // With wait set, an idle chip is read 20 times with 10 µs pauses, about 200 µs in all; without
  // it, there is a single read.
  for (int i = 0; i < 20; i++) {
    data = geode_rng_io->read32(rng->priv, GEODE_RNG_STATUS_REG) != 0;
    if (data || !wait) break;
    __udelay(10);
  }
  return data;
}

static struct hwrng geode_rng = {
    .name = "geode",
    .has_data = geode_rng_data_present,
    .read_word = geode_rng_data_read,
};

static int __init geode_rng_init(void) {
  struct pci_dev *pdev = pci_get_device(0x1022, 0x2082, nullptr);
  if (!pdev) return -ENODEV;
  u64 base = pci_resource_start(pdev, 0);
  if (!base) return -ENODEV;
  // 0x58 bytes just cover the 4-byte status register at 0x54.
  void *mem = ioremap(base, 0x58);
  if (!mem) return -ENOMEM;
  // Must be set before hwrng_register, which may take a first sample before it returns.
  geode_rng.priv = (unsigned long)mem;
  pr_info("AMD Geode RNG detected\n");
  int err = hwrng_register(&geode_rng);
  if (err) {
    pr_err("geode_rng: RNG registering failed (%d)\n", err);
    iounmap(mem);
    return err;
  }
  return 0;
}
device_initcall(geode_rng_init);
