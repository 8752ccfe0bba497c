// Configuration access: the bus-level accessors, the device-level ones
// that keep away from a function that failed for good, the user-level
// ones that wait while a reset holds the function blocked, the generic
// accessors of memory-mapped windows and the PCI Express capability
// accessors that hide the registers a port type lacks.
#include "nolvo/kernel.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/pci.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/spinlock.h"
#include "nolvo/wait.h"
#include "nolvo/x86/io.h"

// Carries PCI configuration reads and writes down to the callbacks in bus->ops. Device calls test
// channel_state and go on through the bus calls; PCI Express calls turn an offset inside the
// capability into a config offset and go on through the device calls. User calls bypass both and
// call bus->ops themselves once cfg_access_blocked is clear, a flag they share with the lock,
// trylock and unlock calls through one wait queue. PCIBIOS codes stay as they are below the user
// level, where this conversion turns them into negative errno values.
int pci_code_to_errno(int code) {
  static const int table[9] = {-ENOENT, -ERANGE, -ENOTTY, -ERANGE, -ERANGE, -ENODEV, -EFAULT, -EIO, -ENOSPC};
  // Zero and values that are already negative errnos pass through unchanged.
  if (code <= 0) return code;
  // 0x86 gives index 5, so -ENODEV; a positive code outside 0x81 to 0x89 ends up as -ERANGE.
  if (code >= 0x81 && code <= 0x89) return table[code - 0x81];
  return -ERANGE;
}

// ---- bus level ---------------------------------------------------------------------------------

int pci_bus_read_config_byte(struct pci_bus *bus, unsigned int devfn, int where, u8 *value) {
  // Starts at 0 because the result is stored whatever the callback returns: a read that fails
  // without filling data hands back 0, so callers must look at the return code.
  u32 data = 0;
  int res = bus->ops->read(bus, devfn, where, 1, &data);
  *value = (u8)data;
  return res;
}

int pci_bus_read_config_word(struct pci_bus *bus, unsigned int devfn, int where, u16 *value) {
  // A misaligned offset is refused before the bus is touched, and *value is left unwritten.
  if (where & 1) return PCIBIOS_BAD_REGISTER_NUMBER;
  u32 data = 0;
  int res = bus->ops->read(bus, devfn, where, 2, &data);
  *value = (u16)data;
  return res;
}

int pci_bus_read_config_dword(struct pci_bus *bus, unsigned int devfn, int where, u32 *value) {
  if (where & 3) return PCIBIOS_BAD_REGISTER_NUMBER;
  u32 data = 0;
  int res = bus->ops->read(bus, devfn, where, 4, &data);
  *value = data;
  return res;
}

int pci_bus_write_config_byte(struct pci_bus *bus, unsigned int devfn, int where, u8 value) {
  return bus->ops->write(bus, devfn, where, 1, value);
}

int pci_bus_write_config_word(struct pci_bus *bus, unsigned int devfn, int where, u16 value) {
  if (where & 1) return PCIBIOS_BAD_REGISTER_NUMBER;
  return bus->ops->write(bus, devfn, where, 2, value);
}

int pci_bus_write_config_dword(struct pci_bus *bus, unsigned int devfn, int where, u32 value) {
  if (where & 3) return PCIBIOS_BAD_REGISTER_NUMBER;
  return bus->ops->write(bus, devfn, where, 4, value);
}

// ---- device level ------------------------------------------------------------------------------

static inline bool pci_dev_gone(const struct pci_dev *dev) {
  // Only a permanent failure counts; in any other channel state the access still goes to the bus.
  return dev->channel_state == pci_channel_io_perm_failure;
}

int pci_read_config_byte(const struct pci_dev *dev, int where, u8 *val) {
  // This test comes before the alignment check in the bus call, so a misaligned read of a failed
  // device reports device not found and all ones.
  if (pci_dev_gone(dev)) {
    *val = 0xff;
    return PCIBIOS_DEVICE_NOT_FOUND;
  }
  return pci_bus_read_config_byte(dev->bus, dev->devfn, where, val);
}

int pci_read_config_word(const struct pci_dev *dev, int where, u16 *val) {
  if (pci_dev_gone(dev)) {
    *val = 0xffff;
    return PCIBIOS_DEVICE_NOT_FOUND;
  }
  return pci_bus_read_config_word(dev->bus, dev->devfn, where, val);
}

int pci_read_config_dword(const struct pci_dev *dev, int where, u32 *val) {
  if (pci_dev_gone(dev)) {
    *val = 0xffffffffu;
    return PCIBIOS_DEVICE_NOT_FOUND;
  }
  return pci_bus_read_config_dword(dev->bus, dev->devfn, where, val);
}

int pci_write_config_byte(const struct pci_dev *dev, int where, u8 val) {
  // The write is dropped without reaching the bus, but the caller is told through the code.
  if (pci_dev_gone(dev)) return PCIBIOS_DEVICE_NOT_FOUND;
  return pci_bus_write_config_byte(dev->bus, dev->devfn, where, val);
}

int pci_write_config_word(const struct pci_dev *dev, int where, u16 val) {
  if (pci_dev_gone(dev)) return PCIBIOS_DEVICE_NOT_FOUND;
  return pci_bus_write_config_word(dev->bus, dev->devfn, where, val);
}

int pci_write_config_dword(const struct pci_dev *dev, int where, u32 val) {
  if (pci_dev_gone(dev)) return PCIBIOS_DEVICE_NOT_FOUND;
  return pci_bus_write_config_dword(dev->bus, dev->devfn, where, val);
}

// ---- user level and blocking -------------------------------------------------------------------

static DECLARE_WAIT_QUEUE_HEAD(cfg_access_waitq);

// Entered and left with interrupts off; returns once the flag is clear.
static void pci_wait_cfg(struct pci_dev *dev) {
  for (;;) {
    local_irq_enable();
    local_irq_disable();
    if (!dev->cfg_access_blocked) return;
    local_irq_enable();
    struct wait_entry wait;
    init_wait_entry(&wait, 0);
    for (;;) {
      // Queue first, test second: an unlock that falls between the test and schedule() then still
      // wakes this task, where the opposite order could sleep through it.
      prepare_to_wait(&cfg_access_waitq, &wait, TASK_UNINTERRUPTIBLE);
      if (!READ_ONCE(dev->cfg_access_blocked)) break;
      schedule();
    }
    finish_wait(&cfg_access_waitq, &wait);
    local_irq_disable();
    // The flag is tested again with interrupts off, since unlock wakes all waiters and another one
    // may have taken the lock first; in that case the outer loop waits anew.
    if (!dev->cfg_access_blocked) return;
  }
}

// The flag test and the bus access share one interrupts-off section, entered again after any wait.
// channel_state is not consulted here, unlike in the device-level calls.
template <typename T> static int user_read(struct pci_dev *dev, int where, int size, T *val) {
  // size is a power of two, so size - 1 masks the offset bits that must be zero: size 4 at offset
  // 6 gives 6 & 3 = 2 and is refused, with *val untouched.
  if (where & (size - 1)) return -EINVAL;
  unsigned long flags;
  local_irq_save(flags);
  if (unlikely(dev->cfg_access_blocked)) pci_wait_cfg(dev);
  // All ones is what the caller sees if the callback fails without storing anything.
  u32 data = ~0u;
  int ret = dev->bus->ops->read(dev->bus, dev->devfn, where, size, &data);
  *val = (T)data;
  local_irq_restore(flags);
  return pci_code_to_errno(ret);
}

template <typename T> static int user_write(struct pci_dev *dev, int where, int size, T val) {
  if (where & (size - 1)) return -EINVAL;
  unsigned long flags;
  local_irq_save(flags);
  if (unlikely(dev->cfg_access_blocked)) pci_wait_cfg(dev);
  int ret = dev->bus->ops->write(dev->bus, dev->devfn, where, size, val);
  local_irq_restore(flags);
  return pci_code_to_errno(ret);
}

int pci_user_read_config_byte(struct pci_dev *dev, int where, u8 *val) { return user_read(dev, where, 1, val); }
int pci_user_read_config_word(struct pci_dev *dev, int where, u16 *val) { return user_read(dev, where, 2, val); }
int pci_user_read_config_dword(struct pci_dev *dev, int where, u32 *val) { return user_read(dev, where, 4, val); }
int pci_user_write_config_byte(struct pci_dev *dev, int where, u8 val) { return user_write(dev, where, 1, val); }
int pci_user_write_config_word(struct pci_dev *dev, int where, u16 val) { return user_write(dev, where, 2, val); }
int pci_user_write_config_dword(struct pci_dev *dev, int where, u32 val) { return user_write(dev, where, 4, val); }

// Sleeps until the current holder unlocks, then takes the flag before interrupts come back on.
// While it is held, user-level accesses wait, but bus-level and device-level ones still go
// through.
void pci_cfg_access_lock(struct pci_dev *dev) {
  unsigned long flags;
  local_irq_save(flags);
  if (dev->cfg_access_blocked) pci_wait_cfg(dev);
  dev->cfg_access_blocked = 1;
  local_irq_restore(flags);
}

// Never waits, so it suits callers that cannot sleep; on false the flag belongs to someone else
// and must not be unlocked.
bool pci_cfg_access_trylock(struct pci_dev *dev) {
  unsigned long flags;
  bool locked = true;
  local_irq_save(flags);
  if (dev->cfg_access_blocked)
    locked = false;
  else
    dev->cfg_access_blocked = 1;
  local_irq_restore(flags);
  return locked;
}

void pci_cfg_access_unlock(struct pci_dev *dev) {
  unsigned long flags;
  local_irq_save(flags);
  // An unlock without a matching lock warns, yet still clears the flag and wakes the waiters.
  WARN_ON(!dev->cfg_access_blocked);
  dev->cfg_access_blocked = 0;
  local_irq_restore(flags);
  // The flag has to be clear before this wake-up, or the waiters would find it set and go back to
  // sleep.
  wake_up_all(&cfg_access_waitq);
}

// Returns the previous callbacks so that the caller can put them back later.
struct pci_config_ops *pci_bus_set_ops(struct pci_bus *bus, struct pci_config_ops *ops) {
  unsigned long flags;
  local_irq_save(flags);
  struct pci_config_ops *old = bus->ops;
  bus->ops = ops;
  local_irq_restore(flags);
  return old;
}

// ---- memory-mapped windows ---------------------------------------------------------------------

int pci_generic_config_read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val) {
  // map_bus must be set in the bus's ops; a null result means nothing is mapped for this function
  // and offset, and the read yields all ones.
  void *addr = bus->ops->map_bus(bus, devfn, where);
  if (!addr) {
    *val = ~0u;
    return PCIBIOS_DEVICE_NOT_FOUND;
  }
  if (size == 1)
    *val = readb(addr);
  else if (size == 2)
    *val = readw(addr);
  else
    *val = readl(addr);
  return PCIBIOS_SUCCESSFUL;
}

int pci_generic_config_write(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val) {
  void *addr = bus->ops->map_bus(bus, devfn, where);
  if (!addr) return PCIBIOS_DEVICE_NOT_FOUND;
  if (size == 1)
    writeb((u8)val, addr);
  else if (size == 2)
    writew((u16)val, addr);
  else
    writel(val, addr);
  return PCIBIOS_SUCCESSFUL;
}

// For windows that are read a whole dword at a time: the aligned dword is fetched and the wanted
// bytes are cut out of it.
int pci_generic_config_read32(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val) {
  void *addr = bus->ops->map_bus(bus, devfn, where & ~0x3);
  if (!addr) {
    *val = ~0u;
    return PCIBIOS_DEVICE_NOT_FOUND;
  }
  *val = readl(addr);
  // Size 2 at offset 6 reads the dword at 4, shifts right by 16 and masks with 0xffff, so
  // 0x02100007 gives 0x0210. Size 4 skips this, as shifting 1u by 32 is undefined.
  if (size <= 2) *val = (*val >> (8 * (where & 3))) & ((1u << (size * 8)) - 1);
  return PCIBIOS_SUCCESSFUL;
}

int pci_generic_config_write32(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val) {
  void *addr = bus->ops->map_bus(bus, devfn, where & ~0x3);
  if (!addr) return PCIBIOS_DEVICE_NOT_FOUND;
  if (size == 4) {
    writel(val, addr);
    return PCIBIOS_SUCCESSFUL;
  }
  // A narrow write rewrites the whole dword: bits that clear on a written 1
  // next to the field may be cleared too.
  if (!bus->rw1c_warned) {
    dev_warn(&bus->dev, "%d-byte config write to %04x:%02x:%02x.%d offset %#x may corrupt adjacent RW1C bits\n",
             size, pci_domain_nr(bus), bus->number, PCI_SLOT(devfn), PCI_FUNC(devfn), where);
    bus->rw1c_warned = 1;
  }
  // Size 1 at offset 5 gives the mask 0xffff00ff, and a val of 0x12 is merged in as 0x1200. val is
  // not masked, so it must fit in size bytes or it spills into the neighbouring bits.
  u32 mask = ~(((1u << (size * 8)) - 1) << ((where & 0x3) * 8));
  u32 tmp = readl(addr) & mask;
  tmp |= val << ((where & 0x3) * 8);
  writel(tmp, addr);
  return PCIBIOS_SUCCESSFUL;
}

// ---- PCI Express capability --------------------------------------------------------------------

static inline bool pcie_downstream_port(const struct pci_dev *dev) {
  int type = pci_pcie_type(dev);
  return type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_DOWNSTREAM || type == PCI_EXP_TYPE_PCIE_BRIDGE;
}

static inline bool pcie_cap_has_lnkctl(const struct pci_dev *dev) { return pcie_port_has_link_regs(pci_pcie_type(dev)); }

static inline bool pcie_cap_has_sltctl(const struct pci_dev *dev) {
  // 0x150 has bits 4, 6 and 8 set, so only port types with those values pass, and then only if the
  // capability flags also announce a slot.
  return ((0x150 >> pci_pcie_type(dev)) & 1) && (dev->pcie_caps_reg & PCI_EXP_FLAGS_SLOT);
}

static inline bool pcie_cap_has_rtctl(const struct pci_dev *dev) { return pcie_port_has_root_regs(pci_pcie_type(dev)); }

// Decides for the accessors below whether a register may be touched; pos counts from the start of
// the capability. Unlisted offsets count as absent.
bool pcie_cap_reg_present(struct pci_dev *dev, int pos) {
  if (!pci_is_pcie(dev)) return false;
  switch (pos) {
  case PCI_EXP_FLAGS: return true;
  case PCI_EXP_DEVCAP:
  case PCI_EXP_DEVCTL:
  case PCI_EXP_DEVSTA: return true;
  case PCI_EXP_LNKCAP:
  case PCI_EXP_LNKCTL:
  case PCI_EXP_LNKSTA: return pcie_cap_has_lnkctl(dev);
  case PCI_EXP_SLTCAP:
  case PCI_EXP_SLTCTL:
  case PCI_EXP_SLTSTA: return pcie_cap_has_sltctl(dev);
  case PCI_EXP_RTCTL:
  case PCI_EXP_RTCAP:
  case PCI_EXP_RTSTA: return pcie_cap_has_rtctl(dev);
  case PCI_EXP_DEVCAP2:
  case PCI_EXP_DEVCTL2:
  case PCI_EXP_LNKCAP2:
  case PCI_EXP_LNKCTL2:
  // This second group of registers needs capability version 2 or later.
  case PCI_EXP_LNKSTA2: return pcie_cap_version(dev) > 1;
  default: return false;
  }
}

// An absent register reads as 0 with a success code, so callers cannot tell it from a register
// that holds 0.
int pcie_capability_read_word(struct pci_dev *dev, int pos, u16 *val) {
  *val = 0;
  if (pos & 1) return PCIBIOS_BAD_REGISTER_NUMBER;
  if (pcie_cap_reg_present(dev, pos)) {
    int ret = pci_read_config_word(dev, dev->pcie_cap_offset + pos, val);
    // A failed device makes the lower read store 0xffff, which would look like every bit set; 0 is
    // given back instead.
    if (ret) *val = 0;
    return ret;
  }
  // A port without a slot reports its device present.
  if (pci_is_pcie(dev) && pcie_downstream_port(dev) && pos == PCI_EXP_SLTSTA) *val = PCI_EXP_SLTSTA_PDS;
  return 0;
}

int pcie_capability_read_dword(struct pci_dev *dev, int pos, u32 *val) {
  *val = 0;
  if (pos & 3) return PCIBIOS_BAD_REGISTER_NUMBER;
  if (pcie_cap_reg_present(dev, pos)) {
    int ret = pci_read_config_dword(dev, dev->pcie_cap_offset + pos, val);
    if (ret) *val = 0;
    return ret;
  }
  if (pci_is_pcie(dev) && pcie_downstream_port(dev) && pos == PCI_EXP_SLTSTA) *val = PCI_EXP_SLTSTA_PDS;
  return 0;
}

int pcie_capability_write_word(struct pci_dev *dev, int pos, u16 val) {
  if (pos & 1) return PCIBIOS_BAD_REGISTER_NUMBER;
  // Writing an absent register is silently dropped and reported as success.
  if (!pcie_cap_reg_present(dev, pos)) return 0;
  return pci_write_config_word(dev, dev->pcie_cap_offset + pos, val);
}

int pcie_capability_write_dword(struct pci_dev *dev, int pos, u32 val) {
  if (pos & 3) return PCIBIOS_BAD_REGISTER_NUMBER;
  if (!pcie_cap_reg_present(dev, pos)) return 0;
  return pci_write_config_dword(dev, dev->pcie_cap_offset + pos, val);
}

// Bits in both clear and set end up set: 0x00f3 with clear 0x00f0 and set 0x0020 becomes 0x0023. A
// failed read returns before anything is written.
int pcie_capability_clear_and_set_word(struct pci_dev *dev, int pos, u16 clear, u16 set) {
  u16 val;
  int ret = pcie_capability_read_word(dev, pos, &val);
  if (ret) return ret;
  val = (u16)((val & ~clear) | set);
  return pcie_capability_write_word(dev, pos, val);
}

// Returns nothing, so a failed read just skips the write and a failed write goes unreported.
void pcie_capability_clear_and_set_dword(struct pci_dev *dev, int pos, u32 clear, u32 set) {
  u32 val;
  if (pcie_capability_read_dword(dev, pos, &val)) return;
  pcie_capability_write_dword(dev, pos, (val & ~clear) | set);
}
