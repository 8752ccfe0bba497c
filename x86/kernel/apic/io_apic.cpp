// IO-APICs: the registered controllers and the firmware's interrupt
// sources, GSI and pin mapping through one interrupt domain per IO-APIC
// stacked on "VECTOR", the "IO-APIC" chip with edge and fast-EOI lines, the
// boot check that the timer interrupt arrives, and entry save and restore.
#include "nolvo/kernel.h"
#include "nolvo/export.h"
#include "nolvo/rtc.h"
#include "nolvo/x86/pci_x86.h"
#include "nolvo/bitops.h"
#include "nolvo/clockchips.h"
#include "nolvo/delay.h"
#include "nolvo/init.h"
#include "nolvo/interrupt.h"
#include "nolvo/irqdesc.h"
#include "nolvo/jiffies.h"
#include "nolvo/ioport.h"
#include "nolvo/kstrtox.h"
#include "nolvo/mutex.h"
#include "nolvo/setup.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/syscore_ops.h"
#include "nolvo/x86/apic.h"
#include "nolvo/x86/cpufeature.h"
#include "nolvo/x86/fixmap.h"
#include "nolvo/x86/hw_irq.h"
#include "nolvo/x86/i8259.h"
#include "nolvo/x86/io_apic.h"
#include "nolvo/x86/reboot_methods.h"
#include "nolvo/x86/timer.h"
#include "nolvo/x86/tsc.h"

#define IO_APIC_REDIR_VECTOR_MASK 0xffu
#define IO_APIC_REDIR_DEST_LOGICAL 0x800u
// Set by the controller while a level interrupt awaits its EOI; the pin sends nothing further
// until it clears.
#define IO_APIC_REDIR_REMOTE_IRR 0x4000u
#define IO_APIC_REDIR_LEVEL 0x8000u
#define IO_APIC_REDIR_ACTIVE_LOW 0x2000u
#define IO_APIC_REDIR_MASKED 0x10000u
// Delivery modes occupy bits 8 to 10, so they are compared under the mask 0x700 rather than tested
// as single flags.
#define IO_APIC_DM_SMI 0x200u
#define IO_APIC_DM_EXTINT 0x700u

// A slot is in use exactly when pin_count is not zero; the table scans rely on that, because
// unregistering leaves holes.
struct ioapic_record {
  int pin_count;
  // One entry per pin, filled at suspend. It stays null if the allocation failed or the controller
  // was registered after ioapic_early_setup; suspend, resume and late masking then skip the
  // controller.
  u64 *saved_entries;
  u8 type, apic_id, version, flags;
  u32 phys_address;
  // Both ends are inclusive, and pin p serves GSI first_gsi + p.
  u32 first_gsi, last_gsi;
  struct ioapic_domain_cfg cfg;
  struct irq_domain *domain;
  // Set only when ioapic_domain_create made the node itself. A node supplied through cfg stays
  // with its owner and is not freed here.
  struct fwnode_handle *own_fwnode;
  struct resource *iomem_res;  // reserves the register window once entered
};

// The register window: 4 KiB, mapped at the IO-APIC's fixed-map slot.
#define IOAPIC_WINDOW_SIZE 0x1000u

// The index also selects the fixed-map slot, so a record cannot be moved to another index while it
// is registered.
static struct ioapic_record ioapics[MAX_IO_APICS];
// One past the highest slot used so far, not a count of live controllers: unregistering does not
// lower it.
static int nr_ioapics;
// One past the highest GSI registered, or 0 when there was none. It is not lowered on unregister,
// so dynamic interrupt numbers stay above every GSI handed out before.
static u32 gsi_limit;
struct mp_irq_source mp_irqs[MAX_IRQ_SOURCES];
int mp_irq_entries;
unsigned long mp_bus_not_pci[256 / (8 * sizeof(long))];
static bool skip_ioapic_setup;
static DEFINE_MUTEX(ioapic_mutex);
// Where the 8259 enters as ExtINT, found by ioapic_enable before it clears the pins; -1 means no
// such pin. The timer check and the reboot path need it later.
static int ioapic_i8259_pin = -1, ioapic_i8259_apic = -1;
static bool disable_timer_pin_1;
static bool no_timer_check;

// The data of an IO-APIC interrupt.
struct ioapic_pin {
  int apic;
  int pin;
};
// One record per interrupt, not per pin: an ISA line may be wired to two pins, which then share
// entry, trigger and polarity.
struct ioapic_pin_data {
  struct ioapic_pin pins[2];
  int pin_count;
  // Software copy of the redirection entry. Masking and retargeting compute from this copy and
  // write it out to all pins, so a change made to the hardware alone would be lost at the next
  // write.
  u64 entry;
  int trigger;   // 0 edge, 1 level
  int polarity;  // 0 high, 1 low
  // Successful allocating mappings that have not been put back; at 0 a line that is not ISA is
  // released.
  int users;
  // ISA lines keep their interrupt number for good; ioapic_irq_mapping_put leaves them alone.
  bool isa;
};

// ---------------------------------------------------------------------------
// Registers.

static inline volatile u32 *ioapic_base(int n) { return (volatile u32 *)fix_to_virt(FIX_IO_APIC_BASE_0 + (unsigned int)n); }

// Registers are reached indirectly: word 0 selects, word 4 (byte offset 0x10) carries the data. An
// interrupt handler that selects another register between the two accesses would divert the second
// one, which is why the entry functions turn interrupts off.
u32 ioapic_reg_read(int n, unsigned int reg) {
  volatile u32 *base = ioapic_base(n);
  base[0] = reg;
  return base[4];
}

static void ioapic_reg_write(int n, unsigned int reg, u32 value) {
  volatile u32 *base = ioapic_base(n);
  base[0] = reg;
  base[4] = value;
}

// Pin p occupies registers 0x10 + 2p (low half) and 0x11 + 2p (high half); pin 3 is 0x16 and 0x17.
// Interrupts stay off so that both halves belong to the same state.
u64 ioapic_entry_read(int n, int pin) {
  unsigned long flags = arch_local_irq_save();
  u32 lo = ioapic_reg_read(n, 0x10 + 2 * (unsigned int)pin);
  u32 hi = ioapic_reg_read(n, 0x11 + 2 * (unsigned int)pin);
  arch_local_irq_restore(flags);
  return (u64)hi << 32 | lo;
}

void ioapic_entry_write(int n, int pin, u64 e) {
  unsigned long flags = arch_local_irq_save();
  // The high half holds the destination and the low half the mask bit. Writing the low half last
  // means a pin being unmasked already points at the right CPU.
  ioapic_reg_write(n, 0x11 + 2 * (unsigned int)pin, (u32)(e >> 32));
  ioapic_reg_write(n, 0x10 + 2 * (unsigned int)pin, (u32)e);
  arch_local_irq_restore(flags);
}

static void ioapic_entry_clear(int n, int pin) {
  unsigned long flags = arch_local_irq_save();
  // The opposite order to ioapic_entry_write: the pin is masked first, so it cannot fire at
  // destination 0 while the high half is being zeroed.
  ioapic_reg_write(n, 0x10 + 2 * (unsigned int)pin, IO_APIC_REDIR_MASKED);
  ioapic_reg_write(n, 0x11 + 2 * (unsigned int)pin, 0);
  arch_local_irq_restore(flags);
}

static void ioapic_pin_eoi(int n, int pin, unsigned int vector) {
  // From version 0x20 on there is an EOI register at byte offset 0x40 (word 16) that takes the
  // vector.
  if (ioapics[n].version >= 0x20) {
    ioapic_base(n)[16] = vector;
    return;
  }
  u64 e = ioapic_entry_read(n, pin);
  // Older controllers have no EOI register. Switching the pin to edge drops Remote IRR, and the
  // mask keeps the line quiet meanwhile; the next write puts the previous trigger and mask back.
  u32 lo = ((u32)e & ~(IO_APIC_REDIR_LEVEL | IO_APIC_REDIR_MASKED)) | IO_APIC_REDIR_MASKED;
  ioapic_reg_write(n, 0x10 + 2 * (unsigned int)pin, lo);
  ioapic_reg_write(n, 0x10 + 2 * (unsigned int)pin, (u32)e);
}

static void ioapic_pin_clear(int n, int pin) {
  u64 e = ioapic_entry_read(n, pin);
  // SMI pins belong to the firmware, which may depend on them, so they keep their route.
  if (((u32)e & 0x700u) == IO_APIC_DM_SMI) return;
  if (!(e & IO_APIC_REDIR_MASKED)) {
    e |= IO_APIC_REDIR_MASKED;
    ioapic_entry_write(n, pin, e);
    // Read again because Remote IRR may have changed up to the moment the mask took effect.
    e = ioapic_entry_read(n, pin);
  }
  // Clearing the entry would not reset a pending Remote IRR, and the pin would stay blocked for
  // its next user. The EOI acts on level pins, so an edge pin is switched to level first.
  if (e & IO_APIC_REDIR_REMOTE_IRR) {
    if (!(e & IO_APIC_REDIR_LEVEL)) {
      e |= IO_APIC_REDIR_LEVEL;
      ioapic_entry_write(n, pin, e);
    }
    ioapic_pin_eoi(n, pin, (unsigned int)(e & 0xff));
  }
  ioapic_entry_clear(n, pin);
  if (ioapic_entry_read(n, pin) & IO_APIC_REDIR_REMOTE_IRR)
    printk(KERN_ERR "Unable to reset IRR for apic: %d, pin :%d\n", ioapics[n].apic_id, pin);
}

// ---------------------------------------------------------------------------
// The table of IO-APICs.

int ioapic_count(void) { return nr_ioapics; }
unsigned int ioapic_highest_gsi(void) { return gsi_limit ? gsi_limit - 1 : 0; }
int ioapic_apic_id(int n) { return ioapics[n].apic_id; }
u32 ioapic_phys_address(int n) { return ioapics[n].phys_address; }

// Returns -1 quietly when no controller was ever registered, but logs an error when controllers
// exist and none covers the GSI.
int ioapic_of_gsi(u32 gsi) {
  if (!nr_ioapics) return -1;
  for (int n = 0; n < MAX_IO_APICS; n++)
    if (ioapics[n].pin_count && gsi >= ioapics[n].first_gsi && gsi <= ioapics[n].last_gsi) return n;
  printk(KERN_ERR "ERROR: Unable to locate IOAPIC for GSI %d\n", gsi);
  return -1;
}

// Expects the n that ioapic_of_gsi returned for this GSI. With first_gsi 24, GSI 27 is pin 3.
int ioapic_pin_of_gsi(int n, u32 gsi) {
  BUG_ON(gsi > ioapics[n].last_gsi);
  return (int)(gsi - ioapics[n].first_gsi);
}

bool ioapic_gsi_base_registered(u32 gsi_base) {
  for (int n = 0; n < MAX_IO_APICS; n++)
    if (ioapics[n].pin_count && ioapics[n].first_gsi == gsi_base) return true;
  return false;
}

static bool apic_id_used_by_ioapic(unsigned int id, int except) {
  for (int n = 0; n < MAX_IO_APICS; n++)
    if (n != except && ioapics[n].pin_count && ioapics[n].apic_id == id) return true;
  return false;
}

// Returns the id the controller ends up with, which may differ from the firmware's. The window
// must be mapped already, since the id register may be rewritten.
static unsigned int ioapic_unique_id(int idx, unsigned int id) {
  unsigned int limit = lapic_physical_broadcast();
  // A physical broadcast id of 0xf means 4-bit ids shared by local APICs and IO-APICs on one bus,
  // where duplicates matter. With wider ids the firmware's choice stands.
  if (limit != 0xf) return id;
  unsigned int want = id;
  if (want >= limit) {
    printk(KERN_INFO "IOAPIC[%d]: Invalid apic_id %d, trying %d\n", idx, want, 0);
    want = 0;
  }
  if (apic_id_used_by_ioapic(want, idx) || (boot_cpu_physical_apicid >= 0 && (int)want == boot_cpu_physical_apicid)) {
    unsigned int i;
    // Picks the lowest free id from 0 to 14. If ids 0 and 1 are taken, by the boot CPU and another
    // IO-APIC, the result is 2.
    for (i = 0; i < limit; i++)
      if (!apic_id_used_by_ioapic(i, idx) && (int)i != boot_cpu_physical_apicid) break;
    if (i == limit) panic("Max apic_id exceeded!");
    printk(KERN_INFO "IOAPIC[%d]: apic_id %d already used, trying %d\n", idx, want, i);
    want = i;
  }
  if (want != id) {
    u32 reg0 = ioapic_reg_read(idx, 0);
    ioapic_reg_write(idx, 0, (reg0 & ~0x0f000000u) | (want << 24));
    // The id field is bits 24 to 27. It is read back because the controller may ignore the write;
    // the table must then hold the id really in force, as source entries are matched against it.
    if (((ioapic_reg_read(idx, 0) >> 24) & 0xf) != want) {
      printk(KERN_ERR "IOAPIC[%d]: Unable to change apic_id!\n", idx);
      return id;
    }
    printk(KERN_INFO "IOAPIC[%d]: Assigned apic_id %d\n", idx, want);
  }
  return want;
}

// Checks come first and the record is filled last, so a failed registration leaves the slot free
// and its window unmapped. Errors tell apart a zero address, a known address, a full table, a
// silent device and an overlapping GSI range.
int ioapic_register(unsigned int id, u32 address, u32 gsi_base, const struct ioapic_domain_cfg *cfg) {
  if (!address) {
    printk(KERN_WARNING "WARNING: bogus zero IO-APIC address found in MPTABLE, disabling IO/APIC support!\n");
    return -EINVAL;
  }
  int idx = -1;
  for (int n = 0; n < MAX_IO_APICS; n++) {
    if (ioapics[n].pin_count && ioapics[n].phys_address == address) {
      printk(KERN_WARNING "address 0x%x conflicts with IOAPIC%d\n", address, n);
      return -EEXIST;
    }
    // The first hole is reused, while the scan goes on to look for the same address in later
    // slots.
    if (idx < 0 && !ioapics[n].pin_count) idx = n;
  }
  if (idx < 0) {
    printk(KERN_WARNING "Max # of I/O APICs (%d) exceeded (found %d), skipping\n", MAX_IO_APICS, MAX_IO_APICS);
    return -ENOSPC;
  }
  struct ioapic_record *r = &ioapics[idx];
  // Mapped uncached, because register accesses must reach the device in order. The reads below
  // need this mapping.
  x86_fixmap_map(FIX_IO_APIC_BASE_0 + (unsigned int)idx, address, PAGE_KERNEL | _PAGE_PCD | _PAGE_PWT);
  u32 r0 = ioapic_reg_read(idx, 0), r1 = ioapic_reg_read(idx, 1), r2 = ioapic_reg_read(idx, 2);
  // All ones in three different registers is what a bus returns when nothing answers at the
  // address.
  if (r0 == 0xffffffffu && r1 == 0xffffffffu && r2 == 0xffffffffu) {
    x86_fixmap_clear(FIX_IO_APIC_BASE_0 + (unsigned int)idx);
    return -ENODEV;
  }
  // Bits 16 to 23 hold the number of the last entry, not the count: 23 means 24 pins. With
  // gsi_base 24, the last GSI is then 47.
  int entries = (int)((r1 >> 16) & 0xff) + 1;
  u32 last = gsi_base + (u32)entries - 1;
  for (int n = 0; n < MAX_IO_APICS; n++) {
    if (!ioapics[n].pin_count) continue;
    // Two inclusive ranges overlap when each begins no later than the other ends. Ranges must stay
    // disjoint, or ioapic_of_gsi would depend on slot order.
    if (gsi_base <= ioapics[n].last_gsi && last >= ioapics[n].first_gsi) {
      printk(KERN_WARNING "GSI range [%u-%u] for new IOAPIC conflicts with GSI[%u-%u]\n", gsi_base, last,
             ioapics[n].first_gsi, ioapics[n].last_gsi);
      x86_fixmap_clear(FIX_IO_APIC_BASE_0 + (unsigned int)idx);
      return -ENOSPC;
    }
  }
  r->type = 2;
  r->flags = 1;
  r->phys_address = address;
  r->apic_id = (u8)ioapic_unique_id(idx, id);
  r->version = (u8)(r1 & 0xff);
  r->first_gsi = gsi_base;
  r->last_gsi = last;
  // From here on the slot counts as used. ioapic_unique_id ran before this and also excludes idx,
  // so the controller did not compete with itself for an id.
  r->pin_count = entries;
  if (cfg) r->cfg = *cfg;
  if (last + 1 > gsi_limit) gsi_limit = last + 1;
  if (idx >= nr_ioapics) nr_ioapics = idx + 1;
  printk(KERN_INFO "IOAPIC[%d]: apic_id %d, version %d, address 0x%x, GSI %d-%d\n", idx, r->apic_id, r->version,
         address, gsi_base, last);
  return 0;
}

// Refuses with -EBUSY, before anything is changed, as long as one pin still has a user.
int ioapic_unregister(u32 gsi_base) {
  int idx = -1;
  for (int n = 0; n < MAX_IO_APICS; n++)
    if (ioapics[n].pin_count && ioapics[n].first_gsi == gsi_base) idx = n;
  if (idx < 0) {
    printk(KERN_WARNING "can't find IOAPIC for GSI %d\n", gsi_base);
    return -ENODEV;
  }
  struct ioapic_record *r = &ioapics[idx];
  for (int pin = 0; pin < r->pin_count && r->domain; pin++) {
    unsigned int irq = irq_find_mapping(r->domain, (unsigned long)pin);
    struct irq_data *d = irq ? irq_domain_get_irq_data(r->domain, irq) : nullptr;
    struct ioapic_pin_data *data = d ? (struct ioapic_pin_data *)d->chip_data : nullptr;
    if (data && data->users) {
      printk(KERN_WARNING "pin%d on IOAPIC%d is still in use.\n", pin, idx);
      return -EBUSY;
    }
  }
  // The pins are silenced while the window is still mapped and before the domain goes, so no
  // interrupt arrives for a mapping that no longer exists.
  for (int pin = 0; pin < r->pin_count; pin++) ioapic_entry_clear(idx, pin);
  if (r->domain) irq_domain_remove(r->domain);
  if (r->own_fwnode) irq_domain_free_fwnode(r->own_fwnode);
  kfree(r->saved_entries);
  if (r->iomem_res) {
    release_resource(r->iomem_res);
    kfree(r->iomem_res);
  }
  x86_fixmap_clear(FIX_IO_APIC_BASE_0 + (unsigned int)idx);
  // Zeroing pin_count frees the slot for ioapic_register. nr_ioapics stays, and so loops up to it
  // meet an empty record here.
  memset(r, 0, sizeof(*r));
  return 0;
}

// Enters the register window of every registered IO-APIC that has none yet
// in the memory resources, as "IOAPIC <number>".
void ioapic_insert_resources(void) {
  for (int n = 0; n < MAX_IO_APICS; n++) {
    struct ioapic_record *r = &ioapics[n];
    if (!r->pin_count || r->iomem_res) continue;
    // The twelve extra bytes hold the name directly behind the resource, so a single kfree in
    // ioapic_unregister releases both.
    auto *res = (struct resource *)kzalloc(sizeof(struct resource) + 12, GFP_KERNEL);
    if (!res) {
      printk(KERN_ERR "IO APIC resources couldn't be allocated.\n");
      return;
    }
    char *name = (char *)(res + 1);
    snprintf(name, 12, "IOAPIC %d", n);
    res->name = name;
    res->start = r->phys_address;
    res->end = r->phys_address + IOAPIC_WINDOW_SIZE - 1;
    res->flags = IORESOURCE_MEM | IORESOURCE_BUSY;
    insert_resource(&iomem_resource, res);
    // Also marks the controller as done, which lets this function be called again after later
    // registrations.
    r->iomem_res = res;
  }
}

// ---------------------------------------------------------------------------
// The interrupt-source table.

void mp_irq_source_add(const struct mp_irq_source *m) {
  // Firmware tables may repeat an entry; exact duplicates, compared over the whole structure, are
  // dropped.
  for (int i = 0; i < mp_irq_entries; i++)
    if (!memcmp(&mp_irqs[i], m, sizeof(*m))) return;
  mp_irqs[mp_irq_entries] = *m;
  // Panics when the last slot is filled, not at the next addition, so the store above is in bounds
  // on every call that gets there.
  if (++mp_irq_entries == MAX_IRQ_SOURCES) panic("Max # of irq sources exceeded!!");
}

// Trigger sits in bits 2 and 3, polarity in bits 0 and 1, and the two are decided separately. An
// entry that just conforms to its bus takes the bus default: edge and active high for ISA, level
// and active low for PCI. Conforming flags on an ISA bus thus yield false for both outputs.
void mp_irq_attr(const struct mp_irq_source *m, bool *level, bool *active_low) {
  bool isa = test_bit(m->source_bus, mp_bus_not_pci);
  switch (m->int_flags & 0xc) {
  case MP_IRQTRIG_EDGE: *level = false; break;
  case MP_IRQTRIG_LEVEL: *level = true; break;
  case MP_IRQTRIG_RESERVED:
    printk(KERN_WARNING "IOAPIC: Invalid trigger mode 2 defaulting to level\n");
    *level = true;
    break;
  default: *level = !isa; break;
  }
  switch (m->int_flags & 0x3) {
  case MP_IRQPOL_ACTIVE_HIGH: *active_low = false; break;
  case MP_IRQPOL_ACTIVE_LOW: *active_low = true; break;
  case MP_IRQPOL_RESERVED:
    printk(KERN_WARNING "IOAPIC: Invalid polarity: 2, defaulting to low\n");
    *active_low = true;
    break;
  default: *active_low = !isa; break;
  }
}

// The INT source entry of an IO-APIC pin; -1 when none.
static int find_irq_entry(int n, int pin, u8 type) {
  // The first match wins. Destination id 0xff stands for every IO-APIC, so such an entry matches
  // this pin number on any controller.
  for (int i = 0; i < mp_irq_entries; i++)
    if (mp_irqs[i].int_type == type && (mp_irqs[i].dest_ioapic == ioapics[n].apic_id || mp_irqs[i].dest_ioapic == 0xff) &&
        mp_irqs[i].dest_pin == pin)
      return i;
  return -1;
}

// The IO-APIC pin of an ISA line; -1 when none.
static int find_isa_irq_pin(int irq, u8 type, int *apic_out) {
  for (int i = 0; i < mp_irq_entries; i++) {
    if (!test_bit(mp_irqs[i].source_bus, mp_bus_not_pci) || mp_irqs[i].int_type != type ||
        mp_irqs[i].source_irq != irq)
      continue;
    // Here the id has to match exactly. If the entry's controller is not registered, the search
    // moves on to the next source entry.
    for (int n = 0; n < nr_ioapics; n++)
      if (ioapics[n].pin_count && ioapics[n].apic_id == mp_irqs[i].dest_ioapic) {
        if (apic_out) *apic_out = n;
        return mp_irqs[i].dest_pin;
      }
  }
  return -1;
}

// Returns 0 when a source entry describes the GSI. On -1 the outputs are left untouched, so
// callers need defaults of their own.
int ioapic_get_gsi_override(u32 gsi, int *trigger, int *polarity) {
  if (skip_ioapic_setup || !nr_ioapics) return -1;
  int n = ioapic_of_gsi(gsi);
  if (n < 0) return -1;
  int idx = find_irq_entry(n, ioapic_pin_of_gsi(n, gsi), MP_INT);
  if (idx < 0) return -1;
  bool level, low;
  mp_irq_attr(&mp_irqs[idx], &level, &low);
  *trigger = level;
  *polarity = low;
  return 0;
}

// ---------------------------------------------------------------------------
// The chip.

static struct ioapic_pin_data *pin_data(struct irq_data *d) { return (struct ioapic_pin_data *)d->chip_data; }

// Changes the low half in the software copy and then writes it to all pins of the interrupt.
// Callers keep interrupts off so that the copy and the registers change together. The bits in
// and_mask survive, then or_mask is added.
static void ioapic_modify(struct irq_data *d, u32 and_mask, u32 or_mask, bool sync) {
  struct ioapic_pin_data *data = pin_data(d);
  u32 lo = ((u32)data->entry & and_mask) | or_mask;
  data->entry = (data->entry & ~0xffffffffull) | lo;
  for (int i = 0; i < data->pin_count; i++) {
    ioapic_reg_write(data->pins[i].apic, 0x10 + 2 * (unsigned int)data->pins[i].pin, lo);
    // Reading back forces the posted write out to the controller; without it the pin could still
    // fire after the mask function has returned.
    if (sync) ioapic_reg_read(data->pins[i].apic, 0x10 + 2 * (unsigned int)data->pins[i].pin);
  }
}

static void ioapic_mask(struct irq_data *d) {
  unsigned long flags = arch_local_irq_save();
  ioapic_modify(d, ~0u, IO_APIC_REDIR_MASKED, true);
  arch_local_irq_restore(flags);
}

static void ioapic_unmask(struct irq_data *d) {
  unsigned long flags = arch_local_irq_save();
  ioapic_modify(d, ~IO_APIC_REDIR_MASKED, 0, false);
  arch_local_irq_restore(flags);
}

// Returns 1 if the line was already pending at the 8259. That edge came before the pin was
// unmasked, so the IO-APIC will not report it; the return value is the remaining trace of it.
static unsigned int ioapic_startup(struct irq_data *d) {
  int was_pending = 0;
  unsigned long flags = arch_local_irq_save();
  if (d->irq < (unsigned int)legacy_pic->line_count) {
    // Masked at the 8259 first, or the same device interrupt could be delivered by both
    // controllers.
    legacy_pic->mask_line(d->irq);
    if (legacy_pic->line_pending(d->irq)) was_pending = 1;
  }
  ioapic_modify(d, ~IO_APIC_REDIR_MASKED, 0, false);
  arch_local_irq_restore(flags);
  return (unsigned int)was_pending;
}

static void ioapic_level_ack(struct irq_data *d) {
  struct irq_vector_cfg *cfg = irqd_cfg(d);
  unsigned int vector = cfg->vector;
  apic_eoi();
  // Each TMR register covers 32 vectors and they lie 16 bytes apart. Vector 81 is bit 17 of the
  // register at APIC_TMR + 0x20.
  u32 tmr = apic_reg_read(APIC_TMR + (vector / 32) * 0x10);
  // A clear bit means the CPU took the interrupt as edge although the pin is level. The local EOI
  // is then not passed on to the IO-APIC, Remote IRR stays set and the line would go dead, so the
  // pins get an explicit EOI.
  if (!(tmr & (1u << (vector % 32)))) {
    atomic_inc(&x86_irq_misrouted_counter);
    struct ioapic_pin_data *data = pin_data(d);
    unsigned long flags = arch_local_irq_save();
    for (int i = 0; i < data->pin_count; i++) ioapic_pin_eoi(data->pins[i].apic, data->pins[i].pin, vector);
    arch_local_irq_restore(flags);
  }
}

// Takes vector and destination from the parent domain's data and leaves the other bits, mask
// included, as the software copy has them. The parent must have assigned a vector before this
// runs.
static void ioapic_entry_configure(struct irq_data *d) {
  struct ioapic_pin_data *data = pin_data(d);
  struct irq_vector_cfg *cfg = irqd_cfg(d);
  data->entry = (data->entry & ~(0xffull << 56 | IO_APIC_REDIR_VECTOR_MASK)) | (u64)(cfg->dest_id & 0xff) << 56 |
                (cfg->vector & 0xff);
  for (int i = 0; i < data->pin_count; i++) ioapic_entry_write(data->pins[i].apic, data->pins[i].pin, data->entry);
}

static int ioapic_affinity_change(struct irq_data *d, const unsigned long *mask, bool force) {
  int ret = irq_chip_set_affinity_parent(d, mask, force);
  // The parent may have picked a new vector or CPU, so the pins are rewritten on success. Result 2
  // is a success for which the entry is left as it is.
  if (ret >= 0 && ret != 2) {
    unsigned long flags = arch_local_irq_save();
    ioapic_entry_configure(d);
    arch_local_irq_restore(flags);
  }
  return ret;
}

static int ioapic_get_state(struct irq_data *d, enum irqchip_state which, bool *state) {
  // The active state is the one that can be read from the hardware here: Remote IRR on any pin of
  // the interrupt.
  if (which != IRQCHIP_STATE_ACTIVE) return -EINVAL;
  struct ioapic_pin_data *data = pin_data(d);
  *state = false;
  for (int i = 0; i < data->pin_count; i++)
    if (ioapic_entry_read(data->pins[i].apic, data->pins[i].pin) & IO_APIC_REDIR_REMOTE_IRR) *state = true;
  return 0;
}

// Edge lines finish through chip_ack, level lines through chip_eoi; the flow handler set in
// ioapic_domain_alloc decides which of them is used.
struct irq_chip ioapic_chip = {
    .name = "IO-APIC",
    .chip_startup = ioapic_startup,
    .chip_ack = irq_chip_ack_parent,
    .chip_mask = ioapic_mask,
    .chip_unmask = ioapic_unmask,
    .chip_eoi = ioapic_level_ack,
    .chip_set_affinity = ioapic_affinity_change,
    .chip_retrigger = irq_chip_retrigger_hierarchy,
    .chip_get_state = ioapic_get_state,
    .flags = CHIPF_NO_WAKE_CALL | 0x400u,
};

// Behind an interrupt-remapping parent the pin needs its own EOI after the
// local APIC's; this system has no such parent, so the chip is never chosen.
static void ioapic_ir_ack_level(struct irq_data *d) {
  struct irq_vector_cfg *cfg = irqd_cfg(d);
  struct ioapic_pin_data *data = pin_data(d);
  apic_eoi();
  unsigned long flags = arch_local_irq_save();
  for (int i = 0; i < data->pin_count; i++) ioapic_pin_eoi(data->pins[i].apic, data->pins[i].pin, cfg->vector);
  arch_local_irq_restore(flags);
}

// Differs from ioapic_chip in chip_eoi, which sends the pin EOI every time and not just on a
// trigger mismatch.
struct irq_chip ioapic_ir_chip = {
    .name = "IR-IO-APIC",
    .chip_startup = ioapic_startup,
    .chip_ack = irq_chip_ack_parent,
    .chip_mask = ioapic_mask,
    .chip_unmask = ioapic_unmask,
    .chip_eoi = ioapic_ir_ack_level,
    .chip_set_affinity = ioapic_affinity_change,
    .chip_retrigger = irq_chip_retrigger_hierarchy,
    .chip_get_state = ioapic_get_state,
    .flags = CHIPF_NO_WAKE_CALL | 0x400u,
};

// The timer through LINT0 in virtual-wire mode.
static void lapic_lint0_ack(struct irq_data *) { apic_eoi(); }
static void lapic_lint0_mask(struct irq_data *) { apic_reg_write(APIC_LVT0, apic_reg_read(APIC_LVT0) | APIC_LVT_MASKED); }
static void lapic_lint0_unmask(struct irq_data *) {
  apic_reg_write(APIC_LVT0, apic_reg_read(APIC_LVT0) & ~APIC_LVT_MASKED);
}

// Installed on interrupt 0 by ioapic_timer_check when the tick could not be brought in through an
// IO-APIC pin; masking then acts on LVT0.
static struct irq_chip lapic_lint0_chip = {
    .name = "local-APIC",
    .chip_ack = lapic_lint0_ack,
    .chip_mask = lapic_lint0_mask,
    .chip_unmask = lapic_lint0_unmask,
};

// ---------------------------------------------------------------------------
// The domain.

struct ioapic_alloc_arg {
  int ioapic;
  int pin;
  struct ioapic_attr attr;
};

// A pin without a source entry is treated as a PCI line, level and active low. With an entry,
// mp_irq_attr overwrites both values.
static void ioapic_attr_of_pin(int n, int pin, struct ioapic_attr *attr) {
  int idx = find_irq_entry(n, pin, MP_INT);
  attr->valid = true;
  attr->level = true;
  attr->active_low = true;
  if (idx >= 0) mp_irq_attr(&mp_irqs[idx], &attr->level, &attr->active_low);
}

// Domain callback for one interrupt: allocates the pin record, lets the parent assign a vector,
// then builds the redirection entry in memory. The hardware is written later, by activation.
static int ioapic_domain_alloc(struct irq_domain *domain, unsigned int irq, unsigned int count, void *arg) {
  struct irq_alloc_request *req = (struct irq_alloc_request *)arg;
  if (!req || count > 1) return -EINVAL;
  struct ioapic_alloc_arg *a = (struct ioapic_alloc_arg *)(unsigned long)req->data[0];
  struct irq_data *d = irq_domain_get_irq_data(domain, irq);
  if (!d) return -EINVAL;
  if (irq_find_mapping(domain, (unsigned long)a->pin)) return -EEXIST;
  struct ioapic_pin_data *data = (struct ioapic_pin_data *)kzalloc(sizeof(*data), GFP_KERNEL);
  if (!data) return -ENOMEM;
  // Must precede the use of irqd_cfg below, which reads the vector and destination the parent
  // assigns. On failure the pin record is the one thing to undo.
  int ret = irq_domain_alloc_irqs_parent(domain, irq, count, arg);
  if (ret < 0) {
    kfree(data);
    return ret;
  }
  d->hwirq = (unsigned long)a->pin;
  d->chip = domain->parent == x86_vector_domain ? &ioapic_chip : &ioapic_ir_chip;
  d->chip_data = data;
  struct ioapic_attr attr = a->attr;
  if (!attr.valid) ioapic_attr_of_pin(a->ioapic, a->pin, &attr);
  data->trigger = attr.level;
  data->polarity = attr.active_low;
  data->pins[0] = {a->ioapic, a->pin};
  data->pin_count = 1;
  unsigned long flags = arch_local_irq_save();
  struct irq_vector_cfg *cfg = irqd_cfg(d);
  // Vector in bits 0 to 7, delivery mode from bit 8, destination in bits 56 to 63. A level,
  // active-low pin with vector 0x31, destination 0, physical fixed delivery gets 0x1a031, the
  // 0x10000 being the mask: a level line already asserted must not fire before its handler is
  // ready.
  u64 e = (u64)(cfg->dest_id & 0xff) << 56 | (cfg->vector & 0xff) | (apic->msi_delivery_mode << 8);
  if (apic->msi_dest_logical) e |= IO_APIC_REDIR_DEST_LOGICAL;
  if (data->trigger) e |= IO_APIC_REDIR_LEVEL | IO_APIC_REDIR_MASKED;
  if (data->polarity) e |= IO_APIC_REDIR_ACTIVE_LOW;
  data->entry = e;
  arch_local_irq_restore(flags);
  // The flow handler has to agree with the trigger: a level line needs an EOI after its handler,
  // an edge line an early ack so that a new edge is not missed.
  if (data->trigger) {
    __irq_set_handler(irq, handle_fasteoi_irq, false, "fasteoi");
    irq_set_status_flags(irq, IRQ_LEVEL);
  } else {
    __irq_set_handler(irq, handle_edge_irq, false, "edge");
    irq_clear_status_flags(irq, IRQ_LEVEL);
  }
  // The line leaves the 8259 and is recorded as served by an IO-APIC; IO_APIC_get_PCI_irq_vector
  // checks that record before accepting a number below 16.
  if (irq < (unsigned int)legacy_pic->line_count) {
    legacy_pic->mask_line(irq);
    i8259A_ioapic_lines |= (u16)(1u << irq);
  }
  return 0;
}

static void ioapic_domain_free(struct irq_domain *domain, unsigned int irq, unsigned int count) {
  struct irq_data *d = irq_domain_get_irq_data(domain, irq);
  if (d && d->chip_data) {
    kfree(d->chip_data);
    d->chip_data = nullptr;
  }
  irq_domain_free_irqs_reset_handlers(domain, irq, count);
}

// Writes the stored entry, with the parent's current vector and destination, to the pins. The
// stored mask bit goes along, so a freshly allocated level line is still masked after this.
static int ioapic_domain_activate(struct irq_domain *, struct irq_data *d, bool) {
  unsigned long flags = arch_local_irq_save();
  ioapic_entry_configure(d);
  arch_local_irq_restore(flags);
  if (apic_verbosity >= 2) {
    struct ioapic_pin_data *data = pin_data(d);
    for (int i = 0; i < data->pin_count; i++)
      printk(KERN_DEBUG "IOAPIC[%d]: Set routing entry (%d-%d -> 0x%x -> IRQ %d Mode:%i Active:%i Dest:%d)\n",
             data->pins[i].apic, ioapics[data->pins[i].apic].apic_id, data->pins[i].pin,
             (unsigned int)(data->entry & 0xff), d->irq, data->trigger, data->polarity, (int)(data->entry >> 56));
  }
  return 0;
}

// Clears the pins but not the stored entry, so a later activation can write the same route again.
static void ioapic_domain_deactivate(struct irq_domain *, struct irq_data *d) {
  struct ioapic_pin_data *data = pin_data(d);
  for (int i = 0; i < data->pin_count; i++) ioapic_entry_clear(data->pins[i].apic, data->pins[i].pin);
}

const struct irq_domain_callbacks ioapic_domain_ops = {
    .alloc = ioapic_domain_alloc,
    .free = ioapic_domain_free,
    .activate = ioapic_domain_activate,
    .deactivate = ioapic_domain_deactivate,
};

// Returns 0 without doing anything if the configuration asks for no domain or one already exists;
// ioapic_map_pin reports -ENOSYS for a controller without one.
static int ioapic_domain_create(int n) {
  struct ioapic_record *r = &ioapics[n];
  if (r->cfg.kind == IOAPIC_DOMAIN_NONE || r->domain) return 0;
  struct fwnode_handle *fn = r->cfg.fwnode;
  if (!fn) {
    fn = irq_domain_alloc_named_id_fwnode("IO-APIC", n);
    if (!fn) return -ENOMEM;
    r->own_fwnode = fn;
  }
  // The domain has one hardware number per pin, so hwirq and pin number are the same thing
  // everywhere in this file.
  r->domain = irq_domain_create_hierarchy(x86_vector_domain, 0, (unsigned int)r->pin_count, fn,
                                          r->cfg.ops ? r->cfg.ops : &ioapic_domain_ops, (void *)(unsigned long)n);
  if (!r->domain) {
    if (r->own_fwnode) irq_domain_free_fwnode(r->own_fwnode);
    r->own_fwnode = nullptr;
    return -ENOMEM;
  }
  // These kinds request the GSI itself as interrupt number, so the limit must lie above their
  // range to keep dynamic numbers from colliding with it.
  if (r->cfg.kind == IOAPIC_DOMAIN_LEGACY || r->cfg.kind == IOAPIC_DOMAIN_STRICT)
    if (r->last_gsi + 1 > gsi_limit) gsi_limit = r->last_gsi + 1;
  return 0;
}

// ---------------------------------------------------------------------------
// Mapping.

static int ioapic_check_attr(unsigned int irq, const struct ioapic_attr *attr) {
  struct irq_data *d = irq_get_irq_data(irq);
  struct ioapic_pin_data *data = pin_data(d);
  if (data->isa && data->users == 1 && data->trigger != attr->level) {
    if (attr->level) {
      __irq_set_handler(irq, handle_fasteoi_irq, false, "fasteoi");
      irq_set_status_flags(irq, IRQ_LEVEL);
      // Just the software copy changes here; the pins get the new trigger with the next write of
      // the entry.
      data->entry |= IO_APIC_REDIR_LEVEL;
    } else {
      __irq_set_handler(irq, handle_edge_irq, false, "edge");
      irq_clear_status_flags(irq, IRQ_LEVEL);
      data->entry &= ~(u64)IO_APIC_REDIR_LEVEL;
    }
    data->trigger = attr->level;
    data->polarity = attr->active_low;
  }
  return data->trigger == attr->level && data->polarity == attr->active_low;
}

// Gives the pin an interrupt through its domain, with -1 letting the domain choose the number.
// Callers hold ioapic_mutex and count the new user themselves.
static int ioapic_alloc_irq(int n, int pin, int irq, bool legacy, const struct ioapic_attr *attr) {
  struct ioapic_alloc_arg a = {n, pin, *attr};
  struct irq_alloc_request req;
  irq_alloc_request_init(&req, nullptr);
  req.type = 1;
  req.devid = ioapics[n].apic_id;
  // The argument lives in this stack frame, so ioapic_domain_alloc copies the pin and attributes
  // out of it and keeps no pointer.
  req.data[0] = (u32)(unsigned long)&a;
  if (legacy) req.flags |= X86_IRQ_ALLOC_LEGACY;
  int ret = irq_domain_allocate_irqs(ioapics[n].domain, irq, 1, -1, &req, legacy, nullptr);
  if (ret >= 0 && legacy) pin_data(irq_get_irq_data((unsigned int)ret))->isa = true;
  return ret;
}

// Finds or creates the interrupt of a pin and returns its number or a negative error. ISA lines
// keep their ISA number wherever they are wired; for other pins the domain kind decides. idx is
// the pin's source entry, or -1.
static int ioapic_map_pin(u32 gsi, int idx, int n, int pin, unsigned int flags, const struct ioapic_attr *attr_in) {
  struct irq_domain *domain = ioapics[n].domain;
  if (!domain) return -ENOSYS;
  bool legacy = false;
  int irq = -1;
  if (idx >= 0 && test_bit(mp_irqs[idx].source_bus, mp_bus_not_pci) &&
      mp_irqs[idx].source_irq < legacy_pic->line_count) {
    irq = mp_irqs[idx].source_irq;
    legacy = true;
    // The cascade input links the two 8259s and carries no device interrupt of its own.
    if (irq == PIC_CASCADE_IR) return -EINVAL;
  }
  mutex_lock(&ioapic_mutex);
  int ret;
  // Without the allocate flag this is a pure lookup: nothing is created and no user is counted, so
  // there is nothing to put back.
  if (!(flags & IOAPIC_MAP_ALLOC)) {
    if (legacy) {
      struct irq_data *d = irq_domain_get_irq_data(domain, (unsigned int)irq);
      ret = d ? irq : -ENOENT;
    } else {
      unsigned int m = irq_find_mapping(domain, (unsigned long)pin);
      ret = m ? (int)m : -ENOENT;
    }
    mutex_unlock(&ioapic_mutex);
    return ret;
  }
  // Attributes come from the caller if valid, then from the source table, and last from the PCI
  // default of level and active low.
  struct ioapic_attr attr = attr_in && attr_in->valid ? *attr_in : ioapic_attr{};
  if (!attr.valid) {
    int trig, pol;
    attr.valid = true;
    attr.level = true;
    attr.active_low = true;
    if (!ioapic_get_gsi_override(gsi, &trig, &pol)) {
      attr.level = trig;
      attr.active_low = pol;
    }
  }
  unsigned int existing = irq_find_mapping(domain, (unsigned long)pin);
  // The ISA line already has its interrupt, so a second pin naming it joins the existing record. A
  // repeated pin is accepted without being added twice, and a third distinct pin is refused.
  if (legacy && irq_domain_get_irq_data(domain, (unsigned int)irq)) {
    struct irq_data *d = irq_domain_get_irq_data(domain, (unsigned int)irq);
    struct ioapic_pin_data *data = pin_data(d);
    bool present = false;
    for (int i = 0; i < data->pin_count; i++)
      if (data->pins[i].apic == n && data->pins[i].pin == pin) present = true;
    if (!ioapic_check_attr((unsigned int)irq, &attr)) {
      ret = -EBUSY;
    } else if (!present && data->pin_count >= 2) {
      printk(KERN_ERR "can not alloc irq_pin_list (%d,%d,%d)\n", n, pin, irq);
      ret = -ENOMEM;
    } else {
      if (!present) data->pins[data->pin_count++] = {n, pin};
      ret = irq;
    }
  } else if (legacy) {
    ret = ioapic_alloc_irq(n, pin, irq, true, &attr);
  } else if (existing) {
    ret = ioapic_check_attr(existing, &attr) ? (int)existing : -EBUSY;
  } else {
    int want = -1;
    switch (ioapics[n].cfg.kind) {
    case IOAPIC_DOMAIN_STRICT: want = (int)gsi; break;
    case IOAPIC_DOMAIN_DYNAMIC: want = -1; break;
    case IOAPIC_DOMAIN_LEGACY: want = (int)gsi; break;
    default: WARN(1, "ioapic: unknown irqdomain type %d\n", ioapics[n].cfg.kind); break;
    }
    ret = ioapic_alloc_irq(n, pin, want, false, &attr);
  }
  // Counted under the mutex for new and shared mappings alike; ioapic_irq_mapping_put undoes one
  // count for lines that are not ISA.
  if (ret >= 0) pin_data(irq_get_irq_data((unsigned int)ret))->users++;
  mutex_unlock(&ioapic_mutex);
  return ret;
}

// With IOAPIC_MAP_CHECK a pin that no source entry describes is refused instead of being mapped
// with default attributes.
int ioapic_map_gsi(u32 gsi, unsigned int flags, const struct ioapic_attr *attr) {
  int n = ioapic_of_gsi(gsi);
  if (n < 0) return -ENODEV;
  int pin = ioapic_pin_of_gsi(n, gsi);
  int idx = find_irq_entry(n, pin, MP_INT);
  if ((flags & IOAPIC_MAP_CHECK) && idx < 0) return -ENODEV;
  return ioapic_map_pin(gsi, idx, n, pin, flags, attr);
}

// Counterpart of an allocating map. It ignores interrupts of other chips and ISA lines; for the
// rest the last put releases the interrupt and with it the pin record.
void ioapic_irq_mapping_put(unsigned int irq) {
  struct irq_data *d = irq_get_irq_data(irq);
  if (!d || d->chip != &ioapic_chip) return;
  struct ioapic_pin_data *data = pin_data(d);
  if (data->isa) return;
  mutex_lock(&ioapic_mutex);
  if (--data->users == 0) irq_domain_release_irqs(irq, 1);
  mutex_unlock(&ioapic_mutex);
}

// Never below the caller's own floor.
unsigned int ioapic_first_dynamic_irq(unsigned int from) { return nr_ioapics && gsi_limit > from ? gsi_limit : from; }

// "pirq=": the i-th number is the interrupt of pin 23 - i; -1 leaves the
// pin alone, 0 disables the override.
static int pirq_entries[8] = {-1, -1, -1, -1, -1, -1, -1, -1};

// For example, "5,0,11" gives pin 23 interrupt 5, pin 22 the value 0 and pin 21 interrupt 11. The
// commas are overwritten in place, and parsing stops at the first item that is not a number.
static int __init pirq_cmdline(char *value) {
  printk(KERN_INFO "PIRQ redirection, working around broken MP-BIOS.\n");
  for (int i = 0; i < 8 && value && *value; i++) {
    char *next = strchr(value, ',');
    if (next) *next++ = '\0';
    int v;
    if (kstrtoint(value, 0, &v)) break;
    pirq_entries[7 - i] = v;
    if (apic_verbosity) printk(KERN_INFO "... PIRQ%d -> IRQ %d\n", i, v);
    value = next;
  }
  return 1;
}
__setup("pirq=", pirq_cmdline);

int ioapic_pirq_override(int pin) { return pin >= 16 && pin <= 23 ? pirq_entries[pin - 16] : -1; }

// A positive override is returned as it stands, without mapping the pin. Values 0 and -1 fall
// through to the normal mapping.
static int pin_to_irq(int idx, int n, int pin, unsigned int flags) {
  if (mp_irqs[idx].dest_pin != pin) printk(KERN_ERR "broken BIOS or MPTABLE parser, ayiee!!\n");
  if (pin >= 16 && pin <= 23) {
    int v = pirq_entries[pin - 16];
    if (v > 0) {
      if (apic_verbosity >= 2) printk(KERN_DEBUG "using PIRQ%d -> IRQ %d\n", pin - 16, v);
      return v;
    }
    if (v == 0) printk(KERN_DEBUG "disabling PIRQ%d\n", pin - 16);
  }
  return ioapic_map_pin(ioapics[n].first_gsi + (u32)pin, idx, n, pin, flags, nullptr);
}

EXPORT_SYMBOL(IO_APIC_get_PCI_irq_vector);
// Looks up the interrupt of a PCI device's pin in the source table. An exact pin match is taken at
// once; failing that, the first usable entry of the same slot serves, for tables that list the
// wrong pin.
int IO_APIC_get_PCI_irq_vector(int bus, int slot, int pin) {
  if (bus < 0 || bus > 255 || test_bit((unsigned int)bus, mp_bus_not_pci) || !mp_irq_entries) return -1;
  int best = -1, best_n = -1, best_pin = -1;
  for (int i = 0; i < mp_irq_entries; i++) {
    struct mp_irq_source *m = &mp_irqs[i];
    // For PCI buses source_irq packs the slot above two pin bits: slot 3 with pin 1 is 13.
    if (m->int_type != MP_INT || m->source_bus != bus || ((m->source_irq >> 2) & 0x1f) != slot) continue;
    for (int n = 0; n < nr_ioapics; n++) {
      if (!ioapics[n].pin_count || (m->dest_ioapic != ioapics[n].apic_id && m->dest_ioapic != 0xff)) continue;
      // A lookup with flags 0, so entries that are rejected below leave no mapping or user count
      // behind.
      int irq = pin_to_irq(i, n, m->dest_pin, 0);
      // A number below 16 that no IO-APIC serves still belongs to the 8259 and cannot stand for
      // this pin.
      if (irq > 0 && irq < 16 && (i8259A_ioapic_lines & (1u << irq)) == 0) continue;
      if ((m->source_irq & 3) == pin) return pin_to_irq(i, n, m->dest_pin, IOAPIC_MAP_ALLOC);
      if (best < 0) {
        best = i;
        best_n = n;
        best_pin = m->dest_pin;
      }
    }
  }
  return best >= 0 ? pin_to_irq(best, best_n, best_pin, IOAPIC_MAP_ALLOC) : -1;
}

// ---------------------------------------------------------------------------
// Start-up.

// The PCI boot-interrupt quirks and their rerouting no longer apply.
void ioapic_support_off(void) {
  skip_ioapic_setup = true;
  ioapic_quirk_off = 1;
  ioapic_reroute_off = -1;
}
bool ioapic_support_is_off(void) { return skip_ioapic_setup; }

static int __init noapic_cmdline(char *) {
  ioapic_support_off();
  return 0;
}
early_param("noapic", noapic_cmdline);

static int __init disable_timer_pin_1_cmdline(char *) {
  disable_timer_pin_1 = true;
  return 0;
}
early_param("disable_timer_pin_1", disable_timer_pin_1_cmdline);

static int __init no_timer_check_cmdline(char *) {
  // Makes timer_irq_works report success without waiting, so the first route tried by the timer
  // check is kept.
  no_timer_check = true;
  return 1;
}
__setup("no_timer_check", no_timer_check_cmdline);

void __init ioapic_early_setup(void) {
  // Without an 8259 there are no legacy lines to hand over, so all sixteen count as IO-APIC lines
  // from the start.
  if (!legacy_pic->line_count) i8259A_ioapic_lines = 0xffff;
  for (int n = 0; n < nr_ioapics; n++) {
    if (!ioapics[n].pin_count) continue;
    ioapics[n].saved_entries = (u64 *)kzalloc(sizeof(u64) * (size_t)ioapics[n].pin_count, GFP_KERNEL);
    if (!ioapics[n].saved_entries)
      printk(KERN_ERR "IOAPIC %d: suspend/resume impossible!\n", n);
  }
}

// Finds the pin the 8259 is wired to as ExtINT and clears every entry.
void __init ioapic_enable(void) {
  if (!nr_ioapics || skip_ioapic_setup) return;
  // The live registers are searched before the clearing below wipes out what the firmware set up.
  // An unmasked ExtINT pin found here takes precedence over the source table's.
  for (int n = 0; n < nr_ioapics && ioapic_i8259_pin < 0; n++)
    for (int pin = 0; pin < ioapics[n].pin_count; pin++) {
      u64 e = ioapic_entry_read(n, pin);
      if (!(e & IO_APIC_REDIR_MASKED) && ((u32)e & 0x700u) == IO_APIC_DM_EXTINT) {
        ioapic_i8259_apic = n;
        ioapic_i8259_pin = pin;
        break;
      }
    }
  int apic_ext = -1;
  int pin_ext = find_isa_irq_pin(0, MP_EXTINT, &apic_ext);
  if (pin_ext >= 0 && ioapic_i8259_pin < 0) {
    ioapic_i8259_apic = apic_ext;
    ioapic_i8259_pin = pin_ext;
  }
  // Starts the pins from a known masked state, so no firmware route fires before its interrupt is
  // allocated.
  for (int n = 0; n < nr_ioapics; n++)
    for (int pin = 0; pin < ioapics[n].pin_count; pin++) ioapic_pin_clear(n, pin);
}

// The tick is taken to work when more than 4 ticks arrive within 4e8 TSC
// cycles (without a TSC, within a growing series of busy delays).
static bool timer_irq_works(void) {
  // The command-line switch skips the wait and trusts the current route.
  if (no_timer_check) return true;
  unsigned long start = jiffies;
  local_irq_enable();
  if (boot_cpu_has(X86_FEATURE_TSC)) {
    u64 t0 = rdtsc_read();
    while (time_before_eq(jiffies, start + 4) && rdtsc_read() - t0 < 400000000ull) __builtin_ia32_pause();
  } else {
    // Each delay is twice the one before: at HZ 100 the arguments run from 200,000 to 204,800,000,
    // and the loop ends early once enough ticks have arrived.
    for (int i = 1; i <= 11 && time_before_eq(jiffies, start + 4); i++) __delay((unsigned long)(((u64)10000000 << i) / HZ));
  }
  // Interrupts are off again on return, so the caller can reroute the timer undisturbed.
  local_irq_disable();
  return time_after(jiffies, start + 4);
}

// The ExtINT logic of some chipsets only passes the 8259's output once an
// interrupt went through it: the pin of ISA line 8 routes the CMOS clock's
// periodic interrupt as ExtINT to this APIC for about a second, then gets
// its entry back.
static void ioapic_unlock_extint(void) {
  int n = -1;
  int pin = find_isa_irq_pin(8, MP_INT, &n);
  if (WARN_ON_ONCE(pin < 0 || n < 0)) return;
  u64 saved = ioapic_entry_read(n, pin);
  ioapic_pin_clear(n, pin);
  // Unmasked and edge-triggered, with the polarity the pin had before.
  u64 e = IO_APIC_DM_EXTINT | IO_APIC_REDIR_DEST_LOGICAL | ((u32)saved & IO_APIC_REDIR_ACTIVE_LOW) |
          (u64)(lapic_read_own_id() & 0xff) << 56;
  ioapic_entry_write(n, pin, e);
  unsigned char control = rtc_cmos_read(0x0b), freq = rtc_cmos_read(0x0a);
  // Rate 6 gives 1,024 periodic interrupts a second; bit 0x40 of register 0x0b turns them on.
  rtc_cmos_write((unsigned char)((freq & ~0x0f) | 0x06), 0x0a);
  rtc_cmos_write((unsigned char)(control | 0x40), 0x0b);
  for (int i = 100; i-- > 0;) {
    __udelay(10000);
    // Reading register 0x0c also clears the flag, which the clock needs before it can interrupt
    // again. Every round costs one and a round with the flag set ten more, so the loop lasts 100
    // rounds of 10 ms with no interrupt and 10 rounds when the flag shows each time.
    if ((rtc_cmos_read(0x0c) & 0x40) == 0x40) i -= 10;
  }
  // The periodic interrupt is switched back first, then the rate.
  rtc_cmos_write(control, 0x0b);
  rtc_cmos_write(freq, 0x0a);
  ioapic_pin_clear(n, pin);
  ioapic_entry_write(n, pin, saved);
}

// Tries up to four routes for the timer and keeps the first that delivers ticks: the pin named by
// the source table, the 8259's pin, LINT0 with a fixed vector, and LINT0 as ExtINT. If none works
// the kernel panics. Each failed route is shut before the next is opened, so a tick can be
// credited to the right one.
static void ioapic_timer_check(void) {
  if (!legacy_pic->line_count || !global_clock_event) return;
  unsigned long flags = arch_local_irq_save();
  struct irq_desc *desc = irq_to_desc(0);
  struct irq_data *data = &desc->irq_data;
  struct irq_vector_cfg *cfg = irqd_cfg(data);
  legacy_pic->mask_line(0);
  apic_reg_write(APIC_LVT0, APIC_LVT_MASKED | APIC_DM_EXTINT);
  legacy_pic->init(1);
  int apic1 = -1, apic2 = ioapic_i8259_apic;
  int pin1 = find_isa_irq_pin(0, MP_INT, &apic1), pin2 = ioapic_i8259_pin;
  printk(KERN_INFO "..TIMER: vector=0x%02X apic1=%d pin1=%d apic2=%d pin2=%d\n", cfg ? cfg->vector : 0, apic1, pin1,
         apic2, pin2);
  // If just one of the two pins is known it stands in for the other; the flag remembers that the
  // table did not name the timer.
  bool no_pin1 = pin1 < 0;
  if (no_pin1) {
    pin1 = pin2;
    apic1 = apic2;
  } else if (pin2 < 0) {
    pin2 = pin1;
    apic2 = apic1;
  }
  if (pin1 >= 0) {
    if (no_pin1 && data->chip != &ioapic_chip && ioapics[apic1].domain) {
      // No source entry names the timer: it is mapped on the 8259's pin, edge and active high.
      struct ioapic_attr attr = {};
      attr.valid = true;
      mutex_lock(&ioapic_mutex);
      int irq = ioapic_alloc_irq(apic1, pin1, 0, true, &attr);
      if (irq >= 0) pin_data(data)->users++;
      mutex_unlock(&ioapic_mutex);
      cfg = irqd_cfg(data);
    }
  }
  if (pin1 >= 0 && data->domain && data->chip == &ioapic_chip) {
    struct ioapic_pin_data *timer = pin_data(data);
    if (!no_pin1 && timer->trigger) ioapic_unmask(data);
    // The cycle clears the pins and then writes them with the interrupt's present vector and
    // destination.
    irq_domain_deactivate_line(data);
    irq_domain_activate_line(data, false);
    ioapic_unmask(data);
    if (timer_irq_works()) {
      if (disable_timer_pin_1) ioapic_pin_clear(apic1, pin1);
      arch_local_irq_restore(flags);
      return;
    }
    // Cleared so that a late connection on this pin cannot make the next route look good.
    ioapic_pin_clear(apic1, pin1);
    if (!no_pin1) printk(KERN_ERR "..MP-BIOS bug: 8254 timer not connected to IO-APIC\n");
    printk(KERN_INFO "...trying to set up timer (IRQ0) through the 8259A ...\n");
    printk(KERN_INFO "..... (found apic %d pin %d) ...\n", apic2, pin2);
    // The legacy lines belong to the first IO-APIC: interrupt 0 moves to the 8259's pin.
    for (int i = 0; i < timer->pin_count; i++)
      if (timer->pins[i].apic == apic1 && timer->pins[i].pin == pin1) timer->pins[i] = {apic2, pin2};
    irq_domain_deactivate_line(data);
    irq_domain_activate_line(data, false);
    ioapic_unmask(data);
    legacy_pic->unmask_line(0);
    if (timer_irq_works()) {
      printk(KERN_INFO "....... works.\n");
      arch_local_irq_restore(flags);
      return;
    }
    legacy_pic->mask_line(0);
    ioapic_pin_clear(apic2, pin2);
    printk(KERN_INFO "....... failed.\n");
  }
  printk(KERN_INFO "...trying to set up timer as Virtual Wire IRQ...\n");
  // Interrupt 0 comes through LINT0 on its own vector.
  unsigned int vector = cfg ? cfg->vector : ISA_IRQ_VECTOR(0);
  // Interrupt 0 changes chip because later masking must act on LVT0 and no longer on an IO-APIC
  // pin.
  irq_set_chip_and_handler_name(0, &lapic_lint0_chip, handle_edge_irq, "edge");
  apic_reg_write(APIC_LVT0, APIC_DM_FIXED | vector);
  legacy_pic->unmask_line(0);
  if (timer_irq_works()) {
    printk(KERN_INFO "..... works.\n");
    arch_local_irq_restore(flags);
    return;
  }
  legacy_pic->mask_line(0);
  apic_reg_write(APIC_LVT0, APIC_LVT_MASKED | APIC_DM_FIXED | vector);
  printk(KERN_INFO "..... failed.\n");
  printk(KERN_INFO "...trying to set up timer as ExtINT IRQ...\n");
  legacy_pic->init(0);
  legacy_pic->make_line_legacy(0);
  apic_reg_write(APIC_LVT0, APIC_DM_EXTINT);
  legacy_pic->unmask_line(0);
  // Comes after LVT0 accepts ExtINT, since the interrupts it provokes must be able to get through,
  // and before the test that depends on them.
  ioapic_unlock_extint();
  if (timer_irq_works()) {
    printk(KERN_INFO "..... works.\n");
    arch_local_irq_restore(flags);
    return;
  }
  printk(KERN_INFO "..... failed :(.\n");
  panic("IO-APIC + timer doesn't work!  Boot with apic=debug and send a report.  Then try booting with the 'noapic' option.");
}

// Every ISA line the source table names is moved to its IO-APIC pin.
static void ioapic_setup_isa_lines(void) {
  for (int i = 0; i < mp_irq_entries; i++) {
    struct mp_irq_source *m = &mp_irqs[i];
    if (m->int_type != MP_INT || !test_bit(m->source_bus, mp_bus_not_pci)) continue;
    // Numbers beyond the 8259's lines are no ISA lines, and the cascade would be refused by
    // ioapic_map_pin anyway.
    if (m->source_irq >= legacy_pic->line_count || m->source_irq == PIC_CASCADE_IR) continue;
    // Each new mapping starts the line with one user, the state in which ioapic_check_attr lets a
    // driver change the trigger.
    for (int n = 0; n < nr_ioapics; n++)
      if (ioapics[n].pin_count && ioapics[n].apic_id == m->dest_ioapic) pin_to_irq(i, n, m->dest_pin, IOAPIC_MAP_ALLOC);
  }
}

// The order matters: lines cannot be mapped before their domain exists, and the timer check reuses
// the mapping of interrupt 0 that the ISA step made. A controller whose domain fails is reported
// and the others carry on.
void __init ioapic_setup(void) {
  if (!nr_ioapics || skip_ioapic_setup) return;
  printk(KERN_INFO "ENABLING IO-APIC IRQs\n");
  lapic_sync_arb_ids();
  for (int n = 0; n < nr_ioapics; n++)
    if (ioapics[n].pin_count && ioapic_domain_create(n))
      printk(KERN_ERR "IOAPIC %d: no interrupt domain\n", n);
  ioapic_setup_isa_lines();
  ioapic_timer_check();
  if (apic_verbosity >= 2) ioapic_print_entries();
}

// ---------------------------------------------------------------------------
// Restart: every pin cleared so that no interrupt reaches the next kernel
// or the firmware through a stale route.

void ioapic_shutdown_for_reboot(void) {
  // An emptied slot has no pins, so the inner loop skips it.
  for (int n = 0; n < nr_ioapics; n++)
    for (int pin = 0; pin < ioapics[n].pin_count; pin++) ioapic_pin_clear(n, pin);
}

// ---------------------------------------------------------------------------
// Suspend and resume.

static int ioapic_suspend(void) {
  for (int n = 0; n < nr_ioapics; n++) {
    if (!ioapics[n].saved_entries) continue;
    for (int pin = 0; pin < ioapics[n].pin_count; pin++) ioapics[n].saved_entries[pin] = ioapic_entry_read(n, pin);
  }
  return 0;
}

static void ioapic_resume(void) {
  for (int n = 0; n < nr_ioapics; n++) {
    if (!ioapics[n].saved_entries) continue;
    u32 reg0 = ioapic_reg_read(n, 0);
    // The controller may have lost its id while suspended. It is put back before the entries, so
    // the controller is itself again when its pins come alive.
    if (((reg0 >> 24) & 0xf) != ioapics[n].apic_id)
      ioapic_reg_write(n, 0, (reg0 & ~0x0f000000u) | ((u32)ioapics[n].apic_id << 24));
    // Restores mask bits and routes together, so a pin that was masked at suspend is masked again.
    for (int pin = 0; pin < ioapics[n].pin_count; pin++) ioapic_entry_write(n, pin, ioapics[n].saved_entries[pin]);
  }
}

// Masks at the IO-APICs every saved entry that is not masked yet.
void ioapic_mask_saved_entries(void) {
  for (int n = 0; n < nr_ioapics; n++) {
    if (!ioapics[n].saved_entries) continue;
    for (int pin = 0; pin < ioapics[n].pin_count; pin++) {
      // Works from the saved copy and leaves it unchanged, so ioapic_resume can still restore the
      // unmasked state.
      u64 e = ioapics[n].saved_entries[pin];
      if (!(e & IO_APIC_REDIR_MASKED)) ioapic_entry_write(n, pin, e | IO_APIC_REDIR_MASKED);
    }
  }
}

static struct syscore_ops ioapic_syscore_ops = {
    .suspend = ioapic_suspend,
    .resume = ioapic_resume,
};

static int __init ioapic_syscore_init(void) {
  // Without a controller there is nothing to save, so the callbacks are not registered.
  if (nr_ioapics) register_syscore_ops(&ioapic_syscore_ops);
  return 0;
}
device_initcall(ioapic_syscore_init);

// ---------------------------------------------------------------------------
// Reboot and kexec: the 8259 gets its ExtINT pin back, the local APIC its
// PIC or virtual-wire mode.

void ioapic_boot_irq_mode_restore(void) {
  if (ioapic_i8259_pin >= 0 && ioapic_i8259_apic >= 0) {
    // Unmasked, edge, active high and physically addressed to the boot CPU. The vector is zero
    // because the 8259 supplies it in ExtINT mode.
    u64 e = IO_APIC_DM_EXTINT | ((u64)(boot_cpu_physical_apicid & 0xff) << 56);
    ioapic_entry_write(ioapic_i8259_apic, ioapic_i8259_pin, e);
  }
  // The argument says whether the 8259 has an IO-APIC pin to come through; it is passed even when
  // no entry was written.
  if (boot_cpu_has(X86_FEATURE_APIC)) lapic_to_legacy_mode(ioapic_i8259_pin >= 0);
}

// ---------------------------------------------------------------------------
// The entries of every IO-APIC ("apic=debug" at set-up).

void ioapic_print_entries(void) {
  for (int n = 0; n < nr_ioapics; n++) {
    if (!ioapics[n].pin_count) continue;
    printk(KERN_DEBUG "IOAPIC %d:\n", n);
    for (int pin = 0; pin < ioapics[n].pin_count; pin++) {
      // Reads the live registers, not the software copies, so the output shows what the controller
      // really holds.
      u64 e = ioapic_entry_read(n, pin);
      u32 lo = (u32)e;
      printk(KERN_DEBUG " pin%02x, %s, %s, %s, V(%02X), IRR(%1d), S(%1d)", pin,
             (lo & IO_APIC_REDIR_MASKED) ? "disabled" : "enabled ", (lo & IO_APIC_REDIR_LEVEL) ? "level" : "edge ",
             (lo & IO_APIC_REDIR_ACTIVE_LOW) ? "low " : "high", lo & 0xff, (lo >> 14) & 1, (lo >> 12) & 1);
      // Continues the line begun above, the two calls forming one log line per pin. Bits 8 to 10
      // print as the delivery mode, 7 being ExtINT.
      printk(KERN_CONT "%s, %s, D(%02X), M(%1d)\n", "", (lo & IO_APIC_REDIR_DEST_LOGICAL) ? "logical " : "physical",
             (unsigned int)(e >> 56), (lo >> 8) & 7);
    }
  }
}
