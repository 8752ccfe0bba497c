// Resetting functions, slots and buses by the first method that works,
// always inside a save-disable-reset-restore bracket with the device
// locked and user configuration access blocked; the waits for a function
// to answer again and for its pending transactions.
#include "nolvo/kernel.h"
#include "nolvo/delay.h"
#include "nolvo/errno.h"
#include "nolvo/mutex.h"
#include "nolvo/pci.h"
#include "nolvo/printk.h"
#include "nolvo/timer.h"
#include "pci_internal.h"

// Resets a function by trying a table of methods in order, or resets a whole bus or slot through
// the bridge or the hot-plug controller. Around the reset, drivers are notified, configuration
// state is saved, the device is quieted, and afterwards the state is restored and drivers are told
// again. Bus and slot resets first take the device mutex and configuration access of each affected
// function, working down the tree, and back out if one is busy. The sleeps go through a
// replaceable hook, and methods finish by polling until configuration reads answer.
static constexpr int PCI_RESET_WAIT_MS = 60000;

static void reset_msleep(unsigned int ms) { msleep(ms); }
static void (*pci_reset_sleep)(unsigned int ms) = reset_msleep;

// Passing null puts the default msleep-based hook back. The pointer is shared by all devices.
void pci_set_reset_sleep(void (*sleep)(unsigned int ms)) { pci_reset_sleep = sleep ? sleep : reset_msleep; }

// ---- waits -------------------------------------------------------------------------------------

int pci_wait_ready(struct pci_dev *dev, const char *reset_type, int timeout) {
  int delay = 1;
  u32 id;
  // The dword at PCI_COMMAND reads as all ones while the function does not answer.
  pci_read_config_dword(dev, PCI_COMMAND, &id);
  while (id == 0xffffffffu) {
    // The delays double from 1 ms, so delay - 1 is the total slept so far. With a timeout of 60000
    // the last sleep is 32768 ms, and the wait gives up after 65535 ms, once delay has reached
    // 65536. The timeout thus bounds the next delay, not the total.
    if (delay > timeout) {
      pci_warn(dev, "not ready %dms after %s; giving up\n", delay - 1, reset_type);
      return -ENOTTY;
    }
    // Stays quiet for short waits: the first message appears at a delay of 1024, after 1023 ms.
    if (delay > 1000) pci_info(dev, "not ready %dms after %s; waiting\n", delay - 1, reset_type);
    pci_reset_sleep((unsigned int)delay);
    delay *= 2;
    pci_read_config_dword(dev, PCI_COMMAND, &id);
  }
  if (delay > 1000) pci_info(dev, "ready %dms after %s\n", delay - 1, reset_type);
  return 0;
}

// Reads the status up to four times, sleeping 0, 100, 200 and 400 ms before the reads, so it gives
// up after about 700 ms. Returns true as soon as all the bits in mask are clear.
bool pci_wait_for_pending(struct pci_dev *dev, int pos, u16 mask) {
  for (int i = 0; i < 4; i++) {
    if (i) pci_reset_sleep((1u << (i - 1)) * 100);
    u16 status;
    pci_read_config_word(dev, pos, &status);
    if (!(status & mask)) return true;
  }
  return false;
}

int pci_wait_for_pending_transaction(struct pci_dev *dev) {
  // Without a PCI Express capability there is no pending bit to read, so this counts as nothing
  // pending.
  if (!pci_is_pcie(dev)) return 1;
  return pci_wait_for_pending(dev, dev->pcie_cap_offset + PCI_EXP_DEVSTA, PCI_EXP_DEVSTA_TRPND);
}

// ---- the methods -------------------------------------------------------------------------------

bool pcie_has_flr(struct pci_dev *dev) {
  if (dev->dev_flags & PCI_DEV_FLAGS_NO_FLR_RESET) return false;
  // Starts at zero so that a read which stores nothing means no FLR support.
  u32 cap = 0;
  pcie_capability_read_dword(dev, PCI_EXP_DEVCAP, &cap);
  return cap & PCI_EXP_DEVCAP_FLR;
}

// Starts the reset without checking for support, so callers should ask pcie_has_flr first. Pending
// transactions only delay the reset and never prevent it.
int pcie_flr(struct pci_dev *dev) {
  if (!pci_wait_for_pending_transaction(dev))
    pci_err(dev, "timed out waiting for pending transaction; performing function level reset anyway\n");
  pcie_capability_clear_and_set_word(dev, PCI_EXP_DEVCTL, 0, PCI_EXP_DEVCTL_BCR_FLR);
  if (dev->immediate_ready) return 0;
  // PCI Express gives a function 100 ms to complete an FLR, so it is left alone for that long
  // before the polling starts.
  pci_reset_sleep(100);
  return pci_wait_ready(dev, "FLR", PCI_RESET_WAIT_MS);
}

// Like the other methods in the table, it returns -ENOTTY if it does not apply, and with probe set
// it returns 0 before resetting anything.
static int pcie_reset_flr(struct pci_dev *dev, bool probe) {
  if (!pcie_has_flr(dev)) return -ENOTTY;
  if (probe) return 0;
  return pcie_flr(dev);
}

static int pci_af_flr(struct pci_dev *dev, bool probe) {
  int pos = pci_find_capability(dev, PCI_CAP_ID_AF);
  if (!pos || (dev->dev_flags & PCI_DEV_FLAGS_NO_FLR_RESET)) return -ENOTTY;
  u8 cap;
  pci_read_config_byte(dev, pos + PCI_AF_CAP, &cap);
  // Both bits are needed: the reset itself, and the transaction-pending status that is polled
  // before it.
  if (!(cap & PCI_AF_CAP_TP) || !(cap & PCI_AF_CAP_FLR)) return -ENOTTY;
  if (probe) return 0;
  // The status byte follows the control byte: its bit 0 is bit 8 of the word.
  if (!pci_wait_for_pending(dev, pos + PCI_AF_CTRL, PCI_AF_STATUS_TP << 8))
    pci_err(dev, "timed out waiting for pending transaction; performing AF function level reset anyway\n");
  pci_write_config_byte(dev, pos + PCI_AF_CTRL, PCI_AF_CTRL_FLR);
  if (dev->immediate_ready) return 0;
  pci_reset_sleep(100);
  return pci_wait_ready(dev, "AF_FLR", PCI_RESET_WAIT_MS);
}

static void pci_d3hot_sleep(struct pci_dev *dev) {
  // Takes the longer of the device's own delay and the global minimum. If both are zero there is
  // no sleep.
  unsigned int ms = dev->d3hot_wait_ms > pci_d3hot_min_delay_ms ? dev->d3hot_wait_ms : pci_d3hot_min_delay_ms;
  if (ms) pci_reset_sleep(ms);
}

// Resets by cycling the function from D0 to D3hot and back, which clears its internal state unless
// it declares No_Soft_Reset.
static int pci_pm_reset(struct pci_dev *dev, bool probe) {
  if (!dev->pm_cap_offset || (dev->dev_flags & PCI_DEV_FLAGS_NO_PM_RESET)) return -ENOTTY;
  u16 csr;
  pci_read_config_word(dev, dev->pm_cap_offset + PCI_PM_CTRL, &csr);
  if (csr & PCI_PM_CTRL_NO_SOFT_RESET) return -ENOTTY;
  if (probe) return 0;
  // -EINVAL rather than -ENOTTY, so run_methods stops here and does not go on to the slot or bus
  // methods.
  if (dev->power_state != PCI_D0) return -EINVAL;
  // Only the two state bits change: a csr of 0x0100 is written as 0x0103 to enter D3hot and as
  // 0x0100 to return to D0.
  csr = (u16)((csr & ~PCI_PM_CTRL_STATE_MASK) | PCI_D3hot);
  pci_write_config_word(dev, dev->pm_cap_offset + PCI_PM_CTRL, csr);
  pci_d3hot_sleep(dev);
  csr = (u16)((csr & ~PCI_PM_CTRL_STATE_MASK) | PCI_D0);
  pci_write_config_word(dev, dev->pm_cap_offset + PCI_PM_CTRL, csr);
  pci_d3hot_sleep(dev);
  return pci_wait_ready(dev, "PM D3hot->D0", PCI_RESET_WAIT_MS);
}

static int pci_reset_hotplug_slot_of(struct pci_dev *dev, bool probe) {
  // A slot reset hits everything in the slot, so it is offered only for a single-function device
  // with no bus below it.
  if (dev->is_multifunction || dev->subordinate || !dev->slot || (dev->dev_flags & PCI_DEV_FLAGS_NO_BUS_RESET))
    return -ENOTTY;
  return pci_hotplug_slot_reset(dev->slot, probe);
}

int pci_bridge_secondary_bus_reset(struct pci_dev *bridge) {
  u16 ctrl;
  pci_read_config_word(bridge, PCI_BRIDGE_CONTROL, &ctrl);
  ctrl |= PCI_BRIDGE_CTL_BUS_RESET;
  pci_write_config_word(bridge, PCI_BRIDGE_CONTROL, ctrl);
  // The reset bit is held for 2 ms before it is cleared, then the devices below get a second to
  // recover.
  pci_reset_sleep(2);
  ctrl &= ~PCI_BRIDGE_CTL_BUS_RESET;
  pci_write_config_word(bridge, PCI_BRIDGE_CONTROL, ctrl);
  pci_reset_sleep(1000);
  return pci_wait_ready(bridge, "bus reset", PCI_RESET_WAIT_MS);
}

static int pci_parent_bus_reset(struct pci_dev *dev, bool probe) {
  if (pci_is_root_bus(dev->bus) || !dev->bus->bridge_dev || dev->subordinate || pci_is_bridge(dev) ||
      (dev->dev_flags & PCI_DEV_FLAGS_NO_BUS_RESET))
    return -ENOTTY;
  struct pci_dev *pdev;
  list_for_each_entry(pdev, &dev->bus->device_list, bus_node) {
    // A bus reset would also reset any sibling, so dev must be alone on its bus.
    if (pdev != dev) return -ENOTTY;
  }
  if (probe) return 0;
  return pci_bridge_secondary_bus_reset(dev->bus->bridge_dev);
}

typedef int (*pci_reset_method)(struct pci_dev *dev, bool probe);
// The order is the order of preference: device-specific quirks, then resets confined to the
// function, then the slot, and last the parent bus. A method with a wider effect is reached only
// when the ones before it return -ENOTTY.
static const pci_reset_method pci_reset_methods[] = {
    pci_quirk_reset, pcie_reset_flr, pci_af_flr, pci_pm_reset, pci_reset_hotplug_slot_of, pci_parent_bus_reset,
};

// The first method that applies decides, whether it succeeds or not.
static int run_methods(struct pci_dev *dev, bool probe) {
  for (pci_reset_method m : pci_reset_methods) {
    int rc = m(dev, probe);
    if (rc != -ENOTTY) return rc;
  }
  return -ENOTTY;
}

int pci_reset_method_probe(struct pci_dev *dev) { return run_methods(dev, true); }

// Does the bare reset with no saving or restoring, so the caller must do that around it or lose
// the function's configuration.
int __pci_reset_function_locked(struct pci_dev *dev) { return run_methods(dev, false); }

// ---- the bracket -------------------------------------------------------------------------------

static const struct pci_error_handlers *handlers_of(struct pci_dev *dev) {
  return dev->bound_driver ? (const struct pci_error_handlers *)dev->bound_driver->error_handlers : nullptr;
}

static void pci_dev_save_and_disable(struct pci_dev *dev) {
  const struct pci_error_handlers *err = handlers_of(dev);
  // The driver is told first, while its device is still powered as it left it and decoding is
  // still on.
  if (err && err->before_reset) err->before_reset(dev);
  pci_set_power_state(dev, PCI_D0);
  // Must come before the command register is overwritten, or the restore would bring back the
  // disabled state.
  pci_save_state(dev);
  // Decoding and bus mastering off, legacy interrupts masked.
  pci_write_config_word(dev, PCI_COMMAND, PCI_COMMAND_INTX_DISABLE);
}

static void pci_dev_restore(struct pci_dev *dev) {
  // Configuration comes back before the driver's callback, so that the driver finds its BARs and
  // command register set up again.
  pci_restore_state(dev);
  const struct pci_error_handlers *err = handlers_of(dev);
  if (err && err->after_reset) err->after_reset(dev);
}

// For callers that already hold the device mutex. It takes neither that mutex nor configuration
// access itself.
int pci_reset_function_locked(struct pci_dev *dev) {
  if (!dev->reset_supported) return -ENOTTY;
  pci_dev_save_and_disable(dev);
  int rc = __pci_reset_function_locked(dev);
  // Runs even when the reset failed, so that the device is not left disabled and the driver gets
  // its closing callback.
  pci_dev_restore(dev);
  return rc;
}

// May sleep waiting for the mutex and for configuration access, so the caller must not already
// hold either. They are released in the opposite order.
int pci_reset_function(struct pci_dev *dev) {
  if (!dev->reset_supported) return -ENOTTY;
  mutex_lock(&dev->dev.mutex);
  pci_cfg_access_lock(dev);
  pci_dev_save_and_disable(dev);
  int rc = __pci_reset_function_locked(dev);
  pci_dev_restore(dev);
  pci_cfg_access_unlock(dev);
  mutex_unlock(&dev->dev.mutex);
  return rc;
}

// Same as pci_reset_function, but gives -EAGAIN instead of waiting when either lock is taken. In
// that case the device has not been touched.
int pci_try_reset_function(struct pci_dev *dev) {
  if (!dev->reset_supported) return -ENOTTY;
  if (!mutex_trylock(&dev->dev.mutex)) return -EAGAIN;
  if (!pci_cfg_access_trylock(dev)) {
    mutex_unlock(&dev->dev.mutex);
    return -EAGAIN;
  }
  pci_dev_save_and_disable(dev);
  int rc = __pci_reset_function_locked(dev);
  pci_dev_restore(dev);
  pci_cfg_access_unlock(dev);
  mutex_unlock(&dev->dev.mutex);
  return rc;
}

// Refuses every state.
int pci_set_pcie_reset_state(struct pci_dev *dev, int state) { return -EINVAL; }

// ---- buses and slots ---------------------------------------------------------------------------

static bool pci_bus_resettable(struct pci_bus *bus) {
  // A root bus has no bridge above it whose reset bit could be used.
  if (!bus->bridge_dev || (bus->bridge_dev->dev_flags & PCI_DEV_FLAGS_NO_BUS_RESET)) return false;
  struct pci_dev *dev;
  list_for_each_entry(dev, &bus->device_list, bus_node) {
    if (dev->dev_flags & PCI_DEV_FLAGS_NO_BUS_RESET) return false;
    // A reset spreads to all buses below, so one device deep in the tree that forbids it rules out
    // the whole bus.
    if (dev->subordinate && !pci_bus_resettable(dev->subordinate)) return false;
  }
  return true;
}

int pci_probe_reset_bus(struct pci_bus *bus) { return pci_bus_resettable(bus) ? 0 : -ENOTTY; }

static bool in_slot(const struct pci_dev *dev, const struct pci_slot_record *slot) {
  return dev->slot == slot && PCI_SLOT(dev->devfn) == slot->number;
}

// Every function of the slot, and everything below them, may take a bus
// reset, and so may the bridge above the slot.
static bool pci_slot_resettable(struct pci_slot_record *slot) {
  struct pci_dev *bridge = slot->bus->bridge_dev;
  if (bridge && (bridge->dev_flags & PCI_DEV_FLAGS_NO_BUS_RESET)) return false;
  struct pci_dev *dev;
  list_for_each_entry(dev, &slot->bus->device_list, bus_node) {
    if (!in_slot(dev, slot)) continue;
    if (dev->dev_flags & PCI_DEV_FLAGS_NO_BUS_RESET) return false;
    if (dev->subordinate && !pci_bus_resettable(dev->subordinate)) return false;
  }
  return true;
}

int pci_probe_reset_slot(struct pci_slot_record *slot) {
  if (!slot || !pci_slot_resettable(slot)) return -ENOTTY;
  return pci_hotplug_slot_reset(slot, true);
}

static void pci_bus_unlock(struct pci_bus *bus);

// Undoes trylock_dev in reverse order: what lies below first, then configuration access, then the
// mutex.
static void unlock_dev(struct pci_dev *dev) {
  if (dev->subordinate) pci_bus_unlock(dev->subordinate);
  pci_cfg_access_unlock(dev);
  mutex_unlock(&dev->dev.mutex);
}

// Bottom-up.
static void pci_bus_unlock(struct pci_bus *bus) {
  struct pci_dev *dev;
  list_for_each_entry_reverse(dev, &bus->device_list, bus_node) unlock_dev(dev);
}

// Top-down, each device then what lies below it; on failure what was
// taken is given back.
static bool pci_bus_trylock(struct pci_bus *bus);

// One device and what lies below it; nothing stays taken on failure.
static bool trylock_dev(struct pci_dev *dev) {
  if (!mutex_trylock(&dev->dev.mutex)) return false;
  if (!pci_cfg_access_trylock(dev)) {
    mutex_unlock(&dev->dev.mutex);
    return false;
  }
  if (dev->subordinate && !pci_bus_trylock(dev->subordinate)) {
    pci_cfg_access_unlock(dev);
    mutex_unlock(&dev->dev.mutex);
    return false;
  }
  return true;
}

static bool pci_bus_trylock(struct pci_bus *bus) {
  struct pci_dev *dev;
  list_for_each_entry(dev, &bus->device_list, bus_node) {
    if (!trylock_dev(dev)) goto unlock;
  }
  return true;
unlock:
  // dev is the one that failed and holds nothing, so the walk back starts at its predecessor. If
  // the third device of a bus is busy, the second and then the first are unlocked.
  for (struct list_head *p = dev->bus_node.prev; p != &bus->device_list; p = p->prev)
    unlock_dev(list_entry(p, struct pci_dev, bus_node));
  return false;
}

static void pci_slot_unlock(struct pci_slot_record *slot) {
  struct pci_dev *dev;
  list_for_each_entry_reverse(dev, &slot->bus->device_list, bus_node) {
    if (in_slot(dev, slot)) unlock_dev(dev);
  }
}

// The slot's functions top-down, each with what lies below it.
static bool pci_slot_trylock(struct pci_slot_record *slot) {
  struct pci_bus *bus = slot->bus;
  struct pci_dev *dev;
  list_for_each_entry(dev, &bus->device_list, bus_node) {
    if (!in_slot(dev, slot)) continue;
    if (!trylock_dev(dev)) goto unlock;
  }
  return true;
unlock:
  for (struct list_head *p = dev->bus_node.prev; p != &bus->device_list; p = p->prev) {
    struct pci_dev *taken = list_entry(p, struct pci_dev, bus_node);
    // Functions outside the slot were skipped on the way in and must not be unlocked here.
    if (in_slot(taken, slot)) unlock_dev(taken);
  }
  return false;
}

static void pci_bus_save_and_disable_locked(struct pci_bus *bus) {
  struct pci_dev *dev;
  list_for_each_entry(dev, &bus->device_list, bus_node) {
    // A bridge goes first because this brings it to D0, and the functions below can only be
    // reached through a powered bridge.
    pci_dev_save_and_disable(dev);
    if (dev->subordinate) pci_bus_save_and_disable_locked(dev->subordinate);
  }
}

static void pci_bus_restore_locked(struct pci_bus *bus) {
  struct pci_dev *dev;
  list_for_each_entry(dev, &bus->device_list, bus_node) {
    // The bridge before its children: its bus numbers must be back before configuration writes can
    // reach the bus below.
    pci_dev_restore(dev);
    if (dev->subordinate) pci_bus_restore_locked(dev->subordinate);
  }
}

static void pci_slot_save_and_disable_locked(struct pci_slot_record *slot) {
  struct pci_dev *dev;
  list_for_each_entry(dev, &slot->bus->device_list, bus_node) {
    if (!in_slot(dev, slot)) continue;
    pci_dev_save_and_disable(dev);
    if (dev->subordinate) pci_bus_save_and_disable_locked(dev->subordinate);
  }
}

static void pci_slot_restore_locked(struct pci_slot_record *slot) {
  struct pci_dev *dev;
  list_for_each_entry(dev, &slot->bus->device_list, bus_node) {
    if (!in_slot(dev, slot)) continue;
    pci_dev_restore(dev);
    if (dev->subordinate) pci_bus_restore_locked(dev->subordinate);
  }
}

// A slot that can be reset goes through its hot-plug controller, with
// only the slot's functions (and what lies below them) held.
static int pci_reset_slot(struct pci_slot_record *slot) {
  if (!pci_slot_trylock(slot)) return -EAGAIN;
  pci_slot_save_and_disable_locked(slot);
  int rc = pci_hotplug_slot_reset(slot, false);
  pci_slot_restore_locked(slot);
  pci_slot_unlock(slot);
  return rc;
}

int pci_reset_bus(struct pci_dev *dev) {
  // Once the slot passes the probe its result is final: a busy lock or a failed reset does not
  // fall back to the bridge.
  if (dev->slot && pci_probe_reset_slot(dev->slot) == 0) return pci_reset_slot(dev->slot);
  // Anything else through the bridge above the bus.
  struct pci_bus *bus = dev->bus;
  if (!pci_bus_resettable(bus)) return -ENOTTY;
  // Nothing has been saved or disabled yet, so a busy device simply means the caller can try again
  // later.
  if (!pci_bus_trylock(bus)) return -EAGAIN;
  pci_bus_save_and_disable_locked(bus);
  int rc = pci_bridge_secondary_bus_reset(bus->bridge_dev);
  pci_bus_restore_locked(bus);
  pci_bus_unlock(bus);
  return rc;
}
