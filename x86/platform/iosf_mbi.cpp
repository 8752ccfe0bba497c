// The IOSF sideband mailbox: messages to the units of Intel system-on-chip
// parts through three registers of the host bridge, and the hardware
// semaphore through which the power unit and the kernel share one I2C bus.
#include "nolvo/kernel.h"
#include "nolvo/device.h"
#include "nolvo/export.h"
#include "nolvo/hrtimer.h"
#include "nolvo/init.h"
#include "nolvo/jiffies.h"
#include "nolvo/mutex.h"
#include "nolvo/notifier.h"
#include "nolvo/pci.h"
#include "nolvo/pm_qos.h"
#include "nolvo/spinlock.h"
#include "nolvo/sched.h"
#include "nolvo/wait.h"
#include "nolvo/x86/iosf_mbi.h"

// Sends sideband messages by loading address, data and command into registers in the host bridge's
// PCI config space, with one spinlock keeping each register sequence whole. On top of that it
// arbitrates a shared I2C bus between two kinds of user, each with its own count under
// punit_bus_lock, so that with balanced calls the two counts are never nonzero together. The first
// I2C user also takes a semaphore through the mailbox, and the last one gives it back. All of this
// depends on a bridge device being bound first, normally by the PCI probe at the end.
#define MBI_MCR_OFFSET 0xd0
#define MBI_MDR_OFFSET 0xd4
#define MBI_MCRX_OFFSET 0xd8
#define MBI_ENABLE 0xf0
#define PUNIT_SEMAPHORE_BIT 1u
#define PUNIT_SEMAPHORE_ACQUIRE 2u

static struct pci_dev *iosf_bridge_dev;
// Zero means the bound bridge has no semaphore, and blocking is then refused with -ENXIO.
static u32 punit_sem_address;
// Held with interrupts off across a whole register sequence; two interleaved messages would pair
// one's address with the other's data.
static DEFINE_SPINLOCK(iosf_mbi_lock);

static DEFINE_MUTEX(punit_bus_lock);
// Both counts change only under punit_bus_lock. Waiters read them without it and so must check
// again once they hold it.
static int punit_access_count, i2c_access_count;
static DECLARE_WAIT_QUEUE_HEAD(punit_waitq);
static struct blocking_notifier_head pmic_bus_access_notifier;
static struct latency_qos_request iosf_mbi_pm_qos;

static inline u32 iosf_mbi_form_mcr(u8 op, u8 port, u8 offset) {
  // Opcode 0x10, port 4 and offset 0x34 give 0x100434f0. Only the low offset byte fits here; the
  // callers put the rest in MCRX.
  return (u32)op << 24 | (u32)port << 16 | (u32)offset << 8 | MBI_ENABLE;
}

static int mbi_pci_error(int result) {
  if (result < 0) dev_err(&iosf_bridge_dev->dev, "PCI config access failed with %d\n", result);
  return result;
}

static int iosf_mbi_pci_read_mdr(u32 mcrx, u32 mcr, u32 *mdr) {
  if (!iosf_bridge_dev) return -ENODEV;
  int result;
  // An offset below 0x100 has no high part, so MCRX is not written for it.
  if (mcrx && (result = pci_write_config_dword(iosf_bridge_dev, MBI_MCRX_OFFSET, mcrx)) < 0) return mbi_pci_error(result);
  if ((result = pci_write_config_dword(iosf_bridge_dev, MBI_MCR_OFFSET, mcr)) < 0) return mbi_pci_error(result);
  if ((result = pci_read_config_dword(iosf_bridge_dev, MBI_MDR_OFFSET, mdr)) < 0) return mbi_pci_error(result);
  return 0;
}

static int iosf_mbi_pci_write_mdr(u32 mcrx, u32 mcr, u32 mdr) {
  if (!iosf_bridge_dev) return -ENODEV;
  int result;
  // The data must be in place before the MCR write below, which comes last because it sends the
  // message. A read has the opposite order: MCR first, then MDR holds the answer.
  if ((result = pci_write_config_dword(iosf_bridge_dev, MBI_MDR_OFFSET, mdr)) < 0) return mbi_pci_error(result);
  if (mcrx && (result = pci_write_config_dword(iosf_bridge_dev, MBI_MCRX_OFFSET, mcrx)) < 0) return mbi_pci_error(result);
  if ((result = pci_write_config_dword(iosf_bridge_dev, MBI_MCR_OFFSET, mcr)) < 0) return mbi_pci_error(result);
  return 0;
}

bool iosf_mbi_available(void) { return iosf_bridge_dev != nullptr; }
EXPORT_SYMBOL(iosf_mbi_available);

int iosf_mbi_read(u8 port, u8 opcode, u32 offset, u32 *mdr) {
  // Access to the graphics unit is not allowed.
  if (port == MBI_UNIT_GFX) {
    WARN_ON(1);
    return -EPERM;
  }
  // Offset 0x1234 splits into 0x34 for MCR and 0x1200 for MCRX.
  u32 mcr = iosf_mbi_form_mcr(opcode, port, (u8)offset), mcrx = offset & 0xffffff00u;
  unsigned long flags;
  spin_lock_irqsave(&iosf_mbi_lock, flags);
  int ret = iosf_mbi_pci_read_mdr(mcrx, mcr, mdr);
  spin_unlock_irqrestore(&iosf_mbi_lock, flags);
  return ret;
}
EXPORT_SYMBOL(iosf_mbi_read);

int iosf_mbi_write(u8 port, u8 opcode, u32 offset, u32 mdr) {
  if (port == MBI_UNIT_GFX) {
    WARN_ON(1);
    return -EPERM;
  }
  u32 mcr = iosf_mbi_form_mcr(opcode, port, (u8)offset), mcrx = offset & 0xffffff00u;
  unsigned long flags;
  spin_lock_irqsave(&iosf_mbi_lock, flags);
  int ret = iosf_mbi_pci_write_mdr(mcrx, mcr, mdr);
  spin_unlock_irqrestore(&iosf_mbi_lock, flags);
  return ret;
}
EXPORT_SYMBOL(iosf_mbi_write);

int iosf_mbi_modify(u8 port, u8 opcode, u32 offset, u32 mdr, u32 mask) {
  if (port == MBI_UNIT_GFX) {
    WARN_ON(1);
    return -EPERM;
  }
  u32 mcr = iosf_mbi_form_mcr(opcode, port, (u8)offset), mcrx = offset & 0xffffff00u, value;
  unsigned long flags;
  // The lock covers both the read and the write-back, so no other message sent through here can
  // change the register in between.
  spin_lock_irqsave(&iosf_mbi_lock, flags);
  // Read with the opcode's write bit clear, write back with it set.
  int ret = iosf_mbi_pci_read_mdr(mcrx, mcr & ~(1u << 24), &value);
  if (!ret) {
    // Takes the masked bits from mdr and the others from the old value: 0xcafe with mdr 0x0f0f and
    // mask 0x00ff becomes 0xca0f.
    value = ((value ^ mdr) & mask) ^ value;
    ret = iosf_mbi_pci_write_mdr(mcrx, mcr | (1u << 24), value);
  }
  spin_unlock_irqrestore(&iosf_mbi_lock, flags);
  return ret;
}
EXPORT_SYMBOL(iosf_mbi_modify);

// ---- sharing the power unit's I2C bus -----------------------------------------

void iosf_mbi_punit_acquire(void) {
  // Several holders may coexist; only I2C users keep them out. The count is tested again under the
  // mutex after each wait, since a new I2C user may have got in first. A caller that itself holds
  // an I2C block would wait here forever.
  for (;;) {
    mutex_lock(&punit_bus_lock);
    if (!i2c_access_count) {
      punit_access_count++;
      mutex_unlock(&punit_bus_lock);
      return;
    }
    mutex_unlock(&punit_bus_lock);
    wait_event(punit_waitq, !READ_ONCE(i2c_access_count));
  }
}
EXPORT_SYMBOL(iosf_mbi_punit_acquire);

void iosf_mbi_punit_release(void) {
  mutex_lock(&punit_bus_lock);
  bool do_wakeup = --punit_access_count == 0;
  mutex_unlock(&punit_bus_lock);
  // Both kinds of user sleep on this one queue, hence waking all of them.
  if (do_wakeup) wake_up_all(&punit_waitq);
}
EXPORT_SYMBOL(iosf_mbi_punit_release);

void iosf_mbi_assert_punit_acquired(void) { WARN_ON(punit_access_count == 0); }
EXPORT_SYMBOL(iosf_mbi_assert_punit_acquired);

static void iosf_mbi_reset_semaphore(void) {
  // Clears only the semaphore bit; the read opcode is enough because iosf_mbi_modify sets the
  // write bit itself. Runs under punit_bus_lock, and the steps below follow even if the reset
  // fails, so that each BEGIN gets its END.
  if (iosf_mbi_modify(MBI_UNIT_PMC, MBI_REG_READ, punit_sem_address, 0, PUNIT_SEMAPHORE_BIT))
    dev_err(&iosf_bridge_dev->dev, "Error P-Unit semaphore reset failed\n");
  cpu_latency_qos_update_request(&iosf_mbi_pm_qos, PM_QOS_DEFAULT_VALUE);
  blocking_notifier_call_chain(&pmic_bus_access_notifier, MBI_PMIC_BUS_ACCESS_END, nullptr);
}

int iosf_mbi_block_punit_i2c_access(void) {
  if (WARN_ON(!iosf_bridge_dev || !punit_sem_address)) return -ENXIO;
  mutex_lock(&punit_bus_lock);
  // Wait for the PMIC drivers to finish with the bus.
  while (punit_access_count) {
    mutex_unlock(&punit_bus_lock);
    wait_event(punit_waitq, !READ_ONCE(punit_access_count));
    mutex_lock(&punit_bus_lock);
  }
  // Nested blocks only count up: the semaphore is already held and the listeners already told.
  if (i2c_access_count) {
    i2c_access_count++;
    mutex_unlock(&punit_bus_lock);
    return 0;
  }
  // Listeners run with punit_bus_lock held, so one that calls iosf_mbi_punit_acquire would
  // deadlock.
  blocking_notifier_call_chain(&pmic_bus_access_notifier, MBI_PMIC_BUS_ACCESS_BEGIN, nullptr);
  // No deep idle states while the bus is in use.
  cpu_latency_qos_update_request(&iosf_mbi_pm_qos, 0);

  u32 sem = 0;
  int ret = iosf_mbi_write(MBI_UNIT_PMC, MBI_REG_WRITE, punit_sem_address, PUNIT_SEMAPHORE_ACQUIRE);
  if (ret) {
    dev_err(&iosf_bridge_dev->dev, "Error P-Unit semaphore request failed\n");
  } else {
    unsigned long start = jiffies;
    // Stays the result unless the semaphore is granted. A failed read is only logged, and polling
    // goes on until 50 jiffies have passed.
    ret = -ETIMEDOUT;
    while (!time_after(jiffies, start + 50)) {
      if (iosf_mbi_read(MBI_UNIT_PMC, MBI_REG_READ, punit_sem_address, &sem)) {
        dev_err(&iosf_bridge_dev->dev, "Error P-Unit semaphore read failed\n");
      } else if (sem & PUNIT_SEMAPHORE_BIT) {
        // Counted only once granted. After an error the count is still zero, and the caller must
        // not call the unblock function.
        i2c_access_count++;
        mutex_unlock(&punit_bus_lock);
        return 0;
      }
      usleep_range(1000, 2000);
    }
    dev_err(&iosf_bridge_dev->dev, "Error P-Unit semaphore timed out, resetting\n");
  }
  iosf_mbi_reset_semaphore();
  if (iosf_mbi_read(MBI_UNIT_PMC, MBI_REG_READ, punit_sem_address, &sem))
    dev_err(&iosf_bridge_dev->dev, "Error P-Unit semaphore read failed\n");
  else
    dev_err(&iosf_bridge_dev->dev, "P-Unit semaphore: %d\n", (int)(sem & PUNIT_SEMAPHORE_BIT));
  WARN_ON(1);
  mutex_unlock(&punit_bus_lock);
  return ret;
}
EXPORT_SYMBOL(iosf_mbi_block_punit_i2c_access);

void iosf_mbi_unblock_punit_i2c_access(void) {
  mutex_lock(&punit_bus_lock);
  bool do_wakeup = --i2c_access_count == 0;
  // Done before the mutex is dropped, so a new I2C user cannot request the semaphore while it is
  // being released.
  if (do_wakeup) iosf_mbi_reset_semaphore();
  mutex_unlock(&punit_bus_lock);
  if (do_wakeup) wake_up_all(&punit_waitq);
}
EXPORT_SYMBOL(iosf_mbi_unblock_punit_i2c_access);

int iosf_mbi_register_pmic_bus_access_notifier(struct notifier_block *nb) {
  // Holding the bus for the P-Unit side keeps I2C blocks out, so a listener never joins between a
  // BEGIN and its END.
  iosf_mbi_punit_acquire();
  int ret = blocking_notifier_chain_register(&pmic_bus_access_notifier, nb);
  iosf_mbi_punit_release();
  return ret;
}
EXPORT_SYMBOL(iosf_mbi_register_pmic_bus_access_notifier);

int iosf_mbi_unregister_pmic_bus_access_notifier_unlocked(struct notifier_block *nb) {
  // For callers that already hold P-Unit access; a missing acquire only warns, and the removal
  // still goes ahead.
  iosf_mbi_assert_punit_acquired();
  return blocking_notifier_chain_unregister(&pmic_bus_access_notifier, nb);
}
EXPORT_SYMBOL(iosf_mbi_unregister_pmic_bus_access_notifier_unlocked);

int iosf_mbi_unregister_pmic_bus_access_notifier(struct notifier_block *nb) {
  iosf_mbi_punit_acquire();
  int ret = iosf_mbi_unregister_pmic_bus_access_notifier_unlocked(nb);
  iosf_mbi_punit_release();
  return ret;
}
EXPORT_SYMBOL(iosf_mbi_unregister_pmic_bus_access_notifier);

// ---- the bridge driver ---------------------------------------------------------------

int iosf_mbi_bind(struct pci_dev *dev, u32 sem_address) {
  // Keeps its own reference to the bound device. Binding nullptr detaches the mailbox, and later
  // messages return -ENODEV.
  if (iosf_bridge_dev) pci_dev_put(iosf_bridge_dev);
  iosf_bridge_dev = dev ? pci_dev_get(dev) : nullptr;
  punit_sem_address = sem_address;
  return 0;
}

static int iosf_mbi_probe(struct pci_dev *dev, const struct pci_id_entry *id) {
  int ret = pci_enable_device(dev);
  if (ret < 0) {
    dev_err(&dev->dev, "error: could not enable device\n");
    return ret;
  }
  return iosf_mbi_bind(dev, (u32)id->driver_value);
}

// The last field is the semaphore address handed to iosf_mbi_bind; the all-zero entry ends the
// table.
static const struct pci_id_entry iosf_mbi_pci_ids[] = {
    {0x8086, 0x0f00, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0x7},
    {0x8086, 0x2280, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0x10e},
    {0x8086, 0x0958, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0},
    {0x8086, 0x1170, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 0},
};

static struct pci_driver_record iosf_mbi_pci_driver = {
    .name = "iosf_mbi_pci",
    .id_table = iosf_mbi_pci_ids,
    .probe = iosf_mbi_probe,
};

static int __init iosf_mbi_init(void) {
  // The notifier head and the latency request must be ready before the driver is registered, as a
  // probe makes the bus functions usable.
  blocking_notifier_head_init(&pmic_bus_access_notifier);
  cpu_latency_qos_add_request(&iosf_mbi_pm_qos, PM_QOS_DEFAULT_VALUE);
  return pci_register_driver(&iosf_mbi_pci_driver);
}
device_initcall(iosf_mbi_init);
