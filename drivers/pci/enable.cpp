// Turning functions on and off: the nested enable count, the bridge chain
// above a function, bus mastering, cache-line size and memory-write-and-
// invalidate, legacy interrupt masking and the error bits of Status.
#include "nolvo/kernel.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/pci.h"
#include "nolvo/printk.h"
#include "nolvo/spinlock.h"
#include "pci_internal.h"

// Makes PCI functions usable and undoes it, mostly by read-modify-write of the Command register.
// The enable calls funnel into pci_enable_resources_mask, which counts users, brings up the
// bridges above the function and then enables the BARs asked for. pci_disable_device turns off bus
// mastering and the platform's side when that count falls back to zero. The cache-line size is
// held in 4-byte units and must be nonzero before memory-write-and-invalidate can be turned on.
u8 pci_cache_line_units;
// In 4-byte units, so 8 stands for 32 bytes.
u8 pci_default_cache_line_units = 8;
u8 pci_max_latency_timer = 255;

bool pci_is_enabled(struct pci_dev *dev) { return dev->enable_count > 0; }

// ---- enabling ----------------------------------------------------------------------------------

static int do_pci_enable_device(struct pci_dev *dev, int bars) {
  int err = pci_set_power_state(dev, PCI_D0);
  // An -EIO from the power change is let through and the enable goes on; any other error stops
  // here, before the BARs are touched.
  if (err < 0 && err != -EIO) return err;
  err = pcibios_enable_device(dev, bars);
  if (err < 0) return err;
  pci_fixup_device(pci_fixup_enable, dev);
  if (pci_msi_or_msix_on(dev)) return 0;
  u8 pin;
  pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &pin);
  // Pin zero means the function uses no legacy interrupt, so there is no mask to lift.
  if (pin) {
    u16 cmd;
    pci_read_config_word(dev, PCI_COMMAND, &cmd);
    if (cmd & PCI_COMMAND_INTX_DISABLE) pci_write_config_word(dev, PCI_COMMAND, cmd & ~PCI_COMMAND_INTX_DISABLE);
  }
  return 0;
}

// Works from the root down: the recursion deals with the bridge above first, since traffic reaches
// this one through it. A failed enable is logged and mastering is still turned on, so the caller
// sees no error.
static void pci_enable_bridge(struct pci_dev *dev) {
  struct pci_dev *bridge = pci_upstream_bridge(dev);
  if (bridge) pci_enable_bridge(bridge);
  if (pci_is_enabled(dev)) {
    // A bridge can be enabled without mastering, and would then not forward DMA from the devices
    // below it.
    if (!dev->bus_master_on) pci_set_master(dev);
    return;
  }
  int retval = pci_enable_device(dev);
  if (retval) pci_err(dev, "Error enabling bridge (%d), continuing\n", retval);
  pci_set_master(dev);
}

// The count goes up first, and only the step from 0 to 1 enables anything. A nested call succeeds
// at once and does not widen the BAR set: after pci_enable_device_io, pci_enable_device_mem just
// raises the count to 2. A failed enable takes its count back.
int pci_enable_resources_mask(struct pci_dev *dev, unsigned long flags) {
  pci_update_power_state(dev, dev->power_state);
  if (dev->enable_count++ > 0) return 0;
  struct pci_dev *bridge = pci_upstream_bridge(dev);
  if (bridge) pci_enable_bridge(bridge);
  int bars = 0;
  for (int i = 0; i <= PCI_ROM_RESOURCE; i++)
    if (dev->resource[i].flags & flags) bars |= 1 << i;
  for (int i = PCI_BRIDGE_RESOURCES; i < PCI_NUM_RESOURCES; i++)
    if (dev->resource[i].flags & flags) bars |= 1 << i;
  int err = do_pci_enable_device(dev, bars);
  if (err < 0) dev->enable_count--;
  return err;
}

int pci_enable_device_io(struct pci_dev *dev) { return pci_enable_resources_mask(dev, IORESOURCE_IO); }
int pci_enable_device_mem(struct pci_dev *dev) { return pci_enable_resources_mask(dev, IORESOURCE_MEM); }
int pci_enable_device(struct pci_dev *dev) { return pci_enable_resources_mask(dev, IORESOURCE_MEM | IORESOURCE_IO); }

// Programs an enabled function again, with a mask bit for each resource index, and leaves the
// count alone so that later disables still balance.
int pci_reenable_device(struct pci_dev *dev) {
  if (pci_is_enabled(dev)) return do_pci_enable_device(dev, (1 << PCI_NUM_RESOURCES) - 1);
  return 0;
}

void pci_disable_device(struct pci_dev *dev) {
  struct pci_managed_state *dr = pcim_state_find(dev);
  if (dr) pcim_state_clear_enabled(dr);
  static bool warned;
  if (dev->enable_count <= 0 && !warned) {
    warned = true;
    WARN(1, "%s %s: disabling already-disabled device", dev_driver_string(&dev->dev), pci_name(dev));
  }
  if (--dev->enable_count != 0) return;
  u16 cmd;
  pci_read_config_word(dev, PCI_COMMAND, &cmd);
  // Mastering goes off first, so the function starts no new DMA while the platform takes it down.
  if (cmd & PCI_COMMAND_MASTER) pci_write_config_word(dev, PCI_COMMAND, cmd & ~PCI_COMMAND_MASTER);
  pcibios_disable_device(dev);
  dev->bus_master_on = 0;
}

// ---- bus mastering -----------------------------------------------------------------------------

static void pcibios_set_master(struct pci_dev *dev) {
  if (pci_is_pcie(dev)) return;
  u8 lat;
  pci_read_config_byte(dev, PCI_LATENCY_TIMER, &lat);
  // With the limit at 255, a timer of 8 becomes 64 and one of 32 stays. With the limit at 48, both
  // 8 and 200 become 48.
  if (lat < 16)
    lat = (64 <= pci_max_latency_timer) ? 64 : pci_max_latency_timer;
  else if (lat > pci_max_latency_timer)
    lat = pci_max_latency_timer;
  else
    return;
  pci_write_config_byte(dev, PCI_LATENCY_TIMER, lat);
}

static void __pci_set_master(struct pci_dev *dev, bool enable) {
  u16 old_cmd, cmd;
  pci_read_config_word(dev, PCI_COMMAND, &old_cmd);
  cmd = enable ? (old_cmd | PCI_COMMAND_MASTER) : (old_cmd & ~PCI_COMMAND_MASTER);
  if (cmd != old_cmd) pci_write_config_word(dev, PCI_COMMAND, cmd);
  // Updated even when the register needed no write, because pci_enable_bridge tests this flag and
  // not the register.
  dev->bus_master_on = enable;
}

void pci_set_master(struct pci_dev *dev) {
  __pci_set_master(dev, true);
  pcibios_set_master(dev);
}

void pci_clear_master(struct pci_dev *dev) { __pci_set_master(dev, false); }

// ---- cache-line size and memory-write-and-invalidate ----------------------------------------------

int pci_set_cacheline_size(struct pci_dev *dev) {
  if (!pci_cache_line_units) return -EINVAL;
  u8 cacheline_size;
  pci_read_config_byte(dev, PCI_CACHE_LINE_SIZE, &cacheline_size);
  // A larger multiple will do: with 16 units wanted, a device at 32 is left alone, while 8 or 24
  // is rewritten.
  if (cacheline_size >= pci_cache_line_units && (cacheline_size % pci_cache_line_units) == 0) return 0;
  pci_write_config_byte(dev, PCI_CACHE_LINE_SIZE, pci_cache_line_units);
  // A device may not keep the value written, so reading it back is the test for support.
  pci_read_config_byte(dev, PCI_CACHE_LINE_SIZE, &cacheline_size);
  if (cacheline_size == pci_cache_line_units) return 0;
  pci_info(dev, "cache line size of %d is not supported\n", pci_cache_line_units << 2);
  return -EINVAL;
}

// The cache-line size must be accepted first, because a memory-write-and-invalidate transfers
// whole cache lines.
int pci_set_mwi(struct pci_dev *dev) {
  int rc = pci_set_cacheline_size(dev);
  if (rc) return rc;
  u16 cmd;
  pci_read_config_word(dev, PCI_COMMAND, &cmd);
  if (!(cmd & PCI_COMMAND_INVALIDATE)) pci_write_config_word(dev, PCI_COMMAND, cmd | PCI_COMMAND_INVALIDATE);
  return 0;
}

int pci_try_set_mwi(struct pci_dev *dev) { return pci_set_mwi(dev); }

void pci_clear_mwi(struct pci_dev *dev) {
  u16 cmd;
  pci_read_config_word(dev, PCI_COMMAND, &cmd);
  if (cmd & PCI_COMMAND_INVALIDATE) pci_write_config_word(dev, PCI_COMMAND, cmd & ~PCI_COMMAND_INVALIDATE);
}

// ---- legacy interrupts -------------------------------------------------------------------------

void pci_intx(struct pci_dev *pdev, int enable) {
  u16 pci_command, newv;
  pci_read_config_word(pdev, PCI_COMMAND, &pci_command);
  if (enable)
    newv = pci_command & ~PCI_COMMAND_INTX_DISABLE;
  else
    newv = pci_command | PCI_COMMAND_INTX_DISABLE;
  if (newv == pci_command) return;
  pci_write_config_word(pdev, PCI_COMMAND, newv);
  struct pci_managed_state *dr = pcim_state_find(pdev);
  if (dr) pcim_state_note_intx(dr, enable);
}

// One read of Command and Status together, with interrupts off.
static bool pci_check_and_set_intx_mask(struct pci_dev *dev, bool mask) {
  struct pci_bus *bus = dev->bus;
  bool mask_updated = true;
  unsigned long flags;
  local_irq_save(flags);
  u32 cmd_status_dword;
  bus->ops->read(bus, dev->devfn, PCI_COMMAND, 4, &cmd_status_dword);
  bool irq_pending = (cmd_status_dword >> 16) & PCI_STATUS_INTERRUPT;
  // Masking goes ahead only with an interrupt pending, unmasking only with none. False tells the
  // caller that nothing was changed.
  if (mask != irq_pending) {
    mask_updated = false;
  } else {
    u16 origcmnd = (u16)cmd_status_dword;
    u16 newcmnd = origcmnd & ~PCI_COMMAND_INTX_DISABLE;
    if (mask) newcmnd |= PCI_COMMAND_INTX_DISABLE;
    // Two bytes, not four: Status sits in the upper half and its error bits clear when written
    // with 1.
    if (newcmnd != origcmnd) bus->ops->write(bus, dev->devfn, PCI_COMMAND, 2, newcmnd);
  }
  local_irq_restore(flags);
  return mask_updated;
}

bool pci_check_and_mask_intx(struct pci_dev *dev) { return pci_check_and_set_intx_mask(dev, true); }
bool pci_check_and_unmask_intx(struct pci_dev *dev) { return pci_check_and_set_intx_mask(dev, false); }

int pci_status_get_and_clear_errors(struct pci_dev *pdev) {
  u16 status;
  if (pci_read_config_word(pdev, PCI_STATUS, &status)) return -EIO;
  status &= PCI_STATUS_ERROR_BITS;
  // Writing the set bits back clears exactly those errors. The result is the bits found, zero for
  // none, or -EIO if the read failed.
  if (status) pci_write_config_word(pdev, PCI_STATUS, status);
  return status;
}
