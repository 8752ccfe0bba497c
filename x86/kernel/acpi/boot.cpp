// ACPI at start-up on x86: the tables found and reserved before the boot
// allocator hands memory out, the FADT's values (PM timer, SCI, century),
// the MADT walk that registers the local APIC, the IO-APICs and the
// interrupt-source overrides, the HPET table, and the "acpi=" words.
#include "nolvo/kernel.h"
#include "nolvo/acpi.h"
#include "nolvo/acpi_interp.h"
#include "nolvo/acpi_utils.h"
#include "nolvo/slab.h"
#include "nolvo/init.h"
#include "nolvo/setup.h"
#include "nolvo/string.h"
#include "nolvo/export.h"
#include "nolvo/x86/x86_init.h"

// Turns the firmware's ACPI tables into the kernel's interrupt and timer settings, and later
// serves interrupt, IO-APIC and idle-state requests. Command-line words set flags first;
// acpi_boot_table_init then finds the tables, and acpi_boot_init walks the MADT and reads the HPET
// table. The walk registers the local APICs and IO-APICs, then records how the ISA lines and the
// SCI are routed. Its outcome, acpi_irq_model, decides whether GSI registration goes through the
// IO-APIC or the 8259. Mapping requests and IO-APIC changes after boot are serialised by
// acpi_ioapic_lock.
int acpi_noirq;
int acpi_strict;
int acpi_pci_disabled;
// Stays at the 8259 model until the MADT walk has set up the whole IO-APIC routing.
int acpi_irq_model = ACPI_IRQ_MODEL_PIC;
bool acpi_lapic;
bool acpi_ioapic;
// Holds polarity in bits 0 and 1 and trigger mode in bits 2 and 3. Zero means that no "acpi_sci="
// word was given.
u16 acpi_sci_flags;
// All ones means that the SCI has not been routed yet; acpi_sci_source relies on this to avoid a
// second entry.
u32 acpi_sci_override_gsi = 0xffffffffu;
u64 hpet_base_address;
bool acpi_use_timer_override;
bool acpi_skip_timer_override;
bool acpi_irq0_pin2_polarity_fix;
extern u32 pmtmr_ioport;

// "acpi=off" leaves ACPI out; "noirq" keeps the tables but routes no
// interrupt through them; "strict" refuses tables that bend the rules.
static int __init acpi_cmdline(char *value) {
  if (!value) return -EINVAL;
  if (!strcmp(value, "off")) {
    acpi_disabled = 1;
    acpi_pci_disabled = 1;
    acpi_noirq = 1;
  } else if (!strcmp(value, "noirq")) {
    acpi_noirq = 1;
    acpi_pci_disabled = 1;
  } else if (!strcmp(value, "strict")) {
    acpi_strict = 1;
  } else {
    // An unknown word is reported but does not count as an error, so start-up goes on with the
    // flags unchanged.
    printk(KERN_WARNING "ACPI: Unknown option \"%s\"\n", value);
  }
  return 0;
}
early_param("acpi", acpi_cmdline);

// The FADT's timer port: the extended block when it is an I/O address.
static void __init acpi_fadt_values(void) {
  struct acpi_table_fadt *fadt = &acpi_gbl_FADT;
  x86_acpi_fadt_platform_adjust(fadt);
  // A shorter table leaves pmtmr_ioport as it was.
  if (fadt->header.length < 116) return;
  u64 port = fadt->pm_timer_block;
  if (!acpi_gbl_use_32bit_fadt_addresses &&
      fadt->header.length >= ACPI_FADT_OFFSET_XPM_TIMER + sizeof(struct acpi_generic_address) &&
      fadt->xpm_timer_block.address) {
    // An extended block outside I/O space ends the search; the older pm_timer_block value is not
    // used in its place.
    if (fadt->xpm_timer_block.space_id != ACPI_ADR_SPACE_SYSTEM_IO) return;
    port = fadt->xpm_timer_block.address;
  }
  // The port must fit the 16-bit I/O space and the timer block must be four bytes long. Otherwise
  // the port becomes 0, which stands for no timer.
  if (fadt->pm_timer_length != 4 || port > 0xffff) port = 0;
  pmtmr_ioport = (u32)port;
  if (pmtmr_ioport) printk(KERN_INFO "ACPI: PM-Timer IO Port: 0x%x\n", pmtmr_ioport);
}

void __init acpi_boot_table_init(void) {
  if (acpi_disabled) return;
  // A failure here switches ACPI off as a whole, so the later acpi_boot_init returns at once.
  if (acpi_table_init()) {
    acpi_disabled = 1;
    return;
  }
  acpi_reserve_initial_tables();
  if (acpi_blacklisted()) {
    acpi_disabled = 1;
    return;
  }
  acpi_fadt_values();
}

// ---------------------------------------------------------------------------
// The MADT walk.  Each entry's length is checked before any field is read.

#include "nolvo/x86/apic.h"
#include "nolvo/x86/io_apic.h"
#include "nolvo/bitops.h"
#include "nolvo/mutex.h"
#include "nolvo/x86/i8259.h"

// Has three sources in rising priority: this default, the address in the MADT header when it is
// not zero, and an address-override entry.
static u64 acpi_lapic_addr = APIC_DEFAULT_PHYS_BASE;

// Catches an entry that runs past the end of the table and one too short for the structure its
// handler casts it to. A local APIC entry needs 8 bytes, for example, so one with length 6 is
// refused.
static bool bad_madt_entry(struct acpi_subtable_header *h, unsigned long end, unsigned long size) {
  if ((unsigned long)h + h->length > end || h->length < size) {
    printk(KERN_ERR "ACPI: Invalid MADT entry (type %d, length %d)\n", h->type, h->length);
    return true;
  }
  return false;
}

static int __init acpi_parse_madt(struct acpi_table_header *table) {
  struct acpi_table_madt *madt = (struct acpi_table_madt *)table;
  if (table->length < sizeof(*madt)) return -EINVAL;
  if (madt->address) acpi_lapic_addr = madt->address;
  return 0;
}

static int __init acpi_parse_lapic_addr_ovr(struct acpi_subtable_header *h, const unsigned long end) {
  if (bad_madt_entry(h, end, sizeof(struct acpi_madt_local_apic_override))) return -EINVAL;
  acpi_table_print_madt_entry(h);
  acpi_lapic_addr = ((struct acpi_madt_local_apic_override *)h)->address;
  return 0;
}

static int __init acpi_parse_lapic(struct acpi_subtable_header *h, const unsigned long end) {
  if (bad_madt_entry(h, end, sizeof(struct acpi_madt_local_apic))) return -EINVAL;
  struct acpi_madt_local_apic *p = (struct acpi_madt_local_apic *)h;
  acpi_table_print_madt_entry(h);
  // An entry with the processor id 0xff is a placeholder.
  if (p->id == 0xff) return 0;
  // Bit 0 of the flags says whether the processor is enabled. A disabled one is registered too,
  // with that argument 0.
  acpi_lapic_register(p->id, p->processor_id, p->lapic_flags & 1);
  return 0;
}

// The entry is checked and printed, and nothing is stored from it.
static int __init acpi_parse_lapic_nmi(struct acpi_subtable_header *h, const unsigned long end) {
  if (bad_madt_entry(h, end, sizeof(struct acpi_madt_local_apic_nmi))) return -EINVAL;
  acpi_table_print_madt_entry(h);
  return 0;
}

static int __init acpi_parse_ioapic(struct acpi_subtable_header *h, const unsigned long end) {
  if (bad_madt_entry(h, end, sizeof(struct acpi_madt_io_apic))) return -EINVAL;
  struct acpi_madt_io_apic *p = (struct acpi_madt_io_apic *)h;
  acpi_table_print_madt_entry(h);
  // IO-APICs found at boot get the strict domain type, while those added later by
  // acpi_register_ioapic get the dynamic one.
  struct ioapic_domain_cfg cfg = {IOAPIC_DOMAIN_STRICT, &ioapic_domain_ops, nullptr};
  ioapic_register(p->id, p->address, p->global_irq_base, &cfg);
  return 0;
}

// ISA line `bus_irq` arrives at `gsi` with the given MP flags.
static int isa_irq_to_gsi[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

static void __init mp_override_legacy_irq(u8 bus_irq, u16 flags, u32 gsi) {
  int n = ioapic_of_gsi(gsi);
  if (n < 0) return;
  struct mp_irq_source m = {MP_INTSRC, MP_INT, (u16)(flags & 0xf), 0, bus_irq, (u8)ioapic_apic_id(n),
                            (u8)ioapic_pin_of_gsi(n, gsi)};
  mp_irq_source_add(&m);
  // The source may be a number above 15, because the SCI comes this way too, and the table has
  // just 16 entries.
  if (bus_irq < 16) isa_irq_to_gsi[bus_irq] = (int)gsi;
}

static int __init acpi_parse_int_src_ovr(struct acpi_subtable_header *h, const unsigned long end) {
  if (bad_madt_entry(h, end, sizeof(struct acpi_madt_interrupt_override))) return -EINVAL;
  struct acpi_madt_interrupt_override *p = (struct acpi_madt_interrupt_override *)h;
  acpi_table_print_madt_entry(h);
  u16 flags = p->inti_flags;
  if (p->source_irq == 0) {
    if (acpi_skip_timer_override) return 0;
    if (p->global_irq == 2 && acpi_irq0_pin2_polarity_fix)
      flags = (u16)((flags & ~ACPI_MADT_POLARITY_MASK) | MP_IRQPOL_ACTIVE_HIGH);
  }
  // This override also describes the SCI. Its GSI is remembered, and flags from the command line
  // replace the firmware's polarity and trigger bits.
  if (p->source_irq == acpi_gbl_FADT.sci_interrupt) {
    acpi_sci_override_gsi = p->global_irq;
    if (acpi_sci_flags) flags = (u16)((flags & ~0xfu) | acpi_sci_flags);
  }
  mp_override_legacy_irq(p->source_irq, flags, p->global_irq);
  return 0;
}

static int __init acpi_parse_nmi_src(struct acpi_subtable_header *h, const unsigned long end) {
  if (bad_madt_entry(h, end, sizeof(struct acpi_madt_nmi_source))) return -EINVAL;
  acpi_table_print_madt_entry(h);
  return 0;
}

// ISA lines without an override reach the pin of the same number.
static void __init mp_config_acpi_legacy_irqs(void) {
  set_bit(0, mp_bus_not_pci);
  // The ISA lines go to the IO-APIC that serves GSI 0; without one, no default entries are made.
  int n = ioapic_of_gsi(0);
  if (n < 0) return;
  for (int i = 0; i < 16; i++) {
    bool covered = false;
    for (int k = 0; k < mp_irq_entries; k++) {
      struct mp_irq_source *m = &mp_irqs[k];
      if (m->source_bus == 0 && m->source_irq == i) covered = true;
      // A pin some override already took is not given to a line too.
      if (m->dest_ioapic == ioapic_apic_id(n) && m->dest_pin == i && m->source_irq != i) covered = true;
    }
    if (covered) continue;
    // Flags of 0 mean the bus's default polarity and trigger mode.
    struct mp_irq_source m = {MP_INTSRC, MP_INT, 0, 0, (u8)i, (u8)ioapic_apic_id(n), (u8)i};
    mp_irq_source_add(&m);
  }
}

static void __init acpi_sci_source(void) {
  u32 sci = acpi_gbl_FADT.sci_interrupt;
  if (!sci || acpi_sci_override_gsi != 0xffffffffu) return;
  // Without a command-line choice the SCI is level-triggered and active low, unlike the defaults
  // of an ISA line.
  u16 flags = acpi_sci_flags ? acpi_sci_flags : (MP_IRQTRIG_LEVEL | MP_IRQPOL_ACTIVE_LOW);
  mp_override_legacy_irq((u8)sci, flags, sci);
  acpi_sci_override_gsi = sci;
}

static int __init acpi_process_madt(void) {
  if (acpi_table_parse("APIC", acpi_parse_madt)) return -ENODEV;
  set_bit(0, mp_bus_not_pci);
  acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_APIC_OVERRIDE, acpi_parse_lapic_addr_ovr, 0);
  // Must follow the override pass, or the address from the MADT header would be registered even
  // where an override entry replaces it.
  lapic_register_address((unsigned long)acpi_lapic_addr);
  int count = acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_APIC, acpi_parse_lapic, 0);
  if (count <= 0) {
    printk(KERN_ERR "ACPI: No LAPIC entries present\n");
    return -ENODEV;
  }
  // Set before the IO-APIC stage, so the early returns below still leave the local APIC in use
  // with the 8259 model.
  acpi_lapic = true;
  acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_APIC_NMI, acpi_parse_lapic_nmi, 0);
  if (acpi_noirq || ioapic_support_is_off()) return 0;
  count = acpi_table_parse_madt(ACPI_MADT_TYPE_IO_APIC, acpi_parse_ioapic, 0);
  // A negative count is a parse error and gets no message here. Entries may also be present
  // without any IO-APIC having been registered.
  if (count <= 0 || !ioapic_count()) {
    if (!count) printk(KERN_ERR "ACPI: No IOAPIC entries present\n");
    return 0;
  }
  // Runs after the IO-APICs are registered, since mp_override_legacy_irq has to find the one that
  // owns the GSI.
  acpi_table_parse_madt(ACPI_MADT_TYPE_INTERRUPT_OVERRIDE, acpi_parse_int_src_ovr, 0);
  // Sits between its neighbours on purpose: the overrides may already have routed the SCI, and the
  // ISA defaults must see the SCI's line as covered.
  acpi_sci_source();
  mp_config_acpi_legacy_irqs();
  acpi_table_parse_madt(ACPI_MADT_TYPE_NMI_SOURCE, acpi_parse_nmi_src, 0);
  // Set once the routing entries exist, because acpi_register_gsi switches to the IO-APIC path on
  // this value.
  acpi_irq_model = ACPI_IRQ_MODEL_IOAPIC;
  acpi_ioapic = true;
  smp_found_config = 1;
  return 0;
}

static int __init acpi_parse_hpet(struct acpi_table_header *table) {
  struct acpi_table_hpet *hpet = (struct acpi_table_hpet *)table;
  if (table->length < sizeof(*hpet)) return -EINVAL;
  if (hpet->address.space_id != ACPI_ADR_SPACE_SYSTEM_MEMORY) {
    printk(KERN_WARNING "ACPI: HPET timers must be located in memory.\n");
    return -1;
  }
  hpet_base_address = hpet->address.address;
  return 0;
}

// Returns 1 when ACPI is off and 0 otherwise. A missing or bad MADT does not keep the HPET table
// from being read, and neither failure reaches the caller.
int __init acpi_boot_init(void) {
  if (acpi_disabled) return 1;
  acpi_process_madt();
  acpi_table_parse("HPET", acpi_parse_hpet);
  return 0;
}

static int __init use_timer_override_word(char *) {
  acpi_use_timer_override = true;
  return 0;
}
early_param("acpi_use_timer_override", use_timer_override_word);
static int __init skip_timer_override_word(char *) {
  acpi_skip_timer_override = true;
  return 0;
}
early_param("acpi_skip_timer_override", skip_timer_override_word);

// A word changes either the trigger or the polarity and keeps the other, so the parameter can be
// given twice. The level and active-low values have both bits of their field set and so double as
// field masks: "level" gives 0xC, and a following "low" gives 0xF.
static int __init acpi_sci_cmdline(char *value) {
  if (!value) return -EINVAL;
  if (!strcmp(value, "edge"))
    acpi_sci_flags = (u16)((acpi_sci_flags & ~MP_IRQTRIG_LEVEL) | MP_IRQTRIG_EDGE);
  else if (!strcmp(value, "level"))
    acpi_sci_flags = (u16)((acpi_sci_flags & ~MP_IRQTRIG_LEVEL) | MP_IRQTRIG_LEVEL);
  else if (!strcmp(value, "high"))
    acpi_sci_flags = (u16)((acpi_sci_flags & ~MP_IRQPOL_ACTIVE_LOW) | MP_IRQPOL_ACTIVE_HIGH);
  else if (!strcmp(value, "low"))
    acpi_sci_flags = (u16)((acpi_sci_flags & ~MP_IRQPOL_ACTIVE_LOW) | MP_IRQPOL_ACTIVE_LOW);
  else
    return -EINVAL;
  return 0;
}
early_param("acpi_sci", acpi_sci_cmdline);

// ---------------------------------------------------------------------------
// GSI registration (through the IO-APIC, or the 8259).

static DEFINE_MUTEX(acpi_ioapic_lock);

// The IRQ number equals the GSI here. Trigger 0 means level, which is set in the ELCR; the
// polarity argument is ignored.
static int acpi_gsi_register_pic(void *, u32 gsi, int trigger, int) {
  if (trigger == 0) elcr_set_level(gsi);
  return (int)gsi;
}

static int acpi_gsi_register_ioapic(void *, u32 gsi, int trigger, int polarity) {
  // ACPI codes level as trigger 0 and active low as polarity 1, which become two truth values
  // here.
  struct ioapic_attr attr = {true, trigger == 0, polarity == 1};
  mutex_lock(&acpi_ioapic_lock);
  int irq = ioapic_map_gsi(gsi, IOAPIC_MAP_ALLOC, &attr);
  mutex_unlock(&acpi_ioapic_lock);
  return irq;
}

static void acpi_gsi_unregister_ioapic(u32 gsi) {
  mutex_lock(&acpi_ioapic_lock);
  // Without the allocate flag this is a plain lookup, so a GSI that was never mapped creates
  // nothing. IRQ 0 is not released.
  int irq = ioapic_map_gsi(gsi, 0, nullptr);
  if (irq > 0) ioapic_irq_mapping_put((unsigned int)irq);
  mutex_unlock(&acpi_ioapic_lock);
}

// The count is tested as well because IO-APICs can be removed after boot.
static bool acpi_routes_ioapic(void) { return acpi_irq_model == ACPI_IRQ_MODEL_IOAPIC && ioapic_count(); }

int acpi_register_gsi(void *dev, u32 gsi, int trigger, int polarity) {
  return acpi_routes_ioapic() ? acpi_gsi_register_ioapic(dev, gsi, trigger, polarity)
                              : acpi_gsi_register_pic(dev, gsi, trigger, polarity);
}
EXPORT_SYMBOL(acpi_register_gsi);

// The 8259 path takes no reference when registering, so there is nothing to undo for it.
void acpi_unregister_gsi(u32 gsi) {
  if (acpi_routes_ioapic()) acpi_gsi_unregister_ioapic(gsi);
}
EXPORT_SYMBOL(acpi_unregister_gsi);

// Registers the GSI with the trigger and polarity found by the override lookup. The result is
// stored on success alone; an error code leaves *irq untouched.
int acpi_gsi_to_irq(u32 gsi, unsigned int *irq) {
  if (!acpi_routes_ioapic()) {
    *irq = gsi;
    return 0;
  }
  int trigger, polarity;
  int ret = ioapic_get_gsi_override(gsi, &trigger, &polarity);
  if (ret) return ret;
  // The two sides code the trigger the opposite way round: a nonzero value from the lookup is
  // level, which ACPI writes as 0.
  ret = acpi_register_gsi(nullptr, gsi, trigger ? 0 : 1, polarity);
  if (ret < 0) return ret;
  *irq = (unsigned int)ret;
  return 0;
}
EXPORT_SYMBOL(acpi_gsi_to_irq);

// Applies the overrides recorded at boot. The limit is the PIC's own line count, so a PIC with no
// lines refuses every number.
int acpi_legacy_irq_gsi_lookup(unsigned int isa_irq, u32 *gsi) {
  if (isa_irq >= (unsigned int)legacy_pic->line_count || isa_irq_to_gsi[isa_irq] < 0) return -1;
  *gsi = (u32)isa_irq_to_gsi[isa_irq];
  return 0;
}

bool acpi_ioapic_gsi_base_known(u32 gsi_base) {
  mutex_lock(&acpi_ioapic_lock);
  bool known = ioapic_gsi_base_registered(gsi_base);
  mutex_unlock(&acpi_ioapic_lock);
  return known;
}

// The global-lock protocol on the FACS word: bit 0 pending, bit 1 owned.
int acpi_global_lock_acquire(u32 *lock) {
  u32 old = __atomic_load_n(lock, __ATOMIC_RELAXED), val;
  do {
    // Sets owned, and moves the previous owned bit into pending. A free word of 0 becomes 2; a
    // word of 2 becomes 3, which tells the owner that someone waits. A failed exchange reloads
    // old, so the value is computed afresh.
    val = (old & ~3u) | 2u | ((old >> 1) & 1u);
  } while (!__atomic_compare_exchange_n(lock, &old, val, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED));
  // Returns -1 when the lock was free and is now held, and 0 when it was already owned and the
  // caller has to wait.
  return (old & 2u) ? 0 : -1;
}

// Clears both bits in one exchange and returns the old pending bit. A result of 1 means that the
// other side is waiting and must be signalled.
int acpi_global_lock_release(u32 *lock) {
  u32 old = __atomic_load_n(lock, __ATOMIC_RELAXED), val;
  do {
    val = old & ~3u;
  } while (!__atomic_compare_exchange_n(lock, &old, val, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED));
  return (int)(old & 1u);
}

// ---------------------------------------------------------------------------
// IO-APICs added after boot: the ID comes from the firmware object's "_MAT"
// entry for the GSI base, else from the MADT entry with that base, else from
// the object's "_UID".

int acpi_ioapic_id_of(void *handle, u32 gsi_base, u64 *phys);

// The IO-APIC entry (type 1) of the object's _MAT for that GSI base: its
// ID, or -1.
static int ioapic_id_from_mat(void *handle, u32 gsi_base, u64 *phys) {
  if (!handle) return -1;
  // The interpreter allocates the result, so each path after a successful call must reach the
  // kfree below.
  struct acpi_buffer buf = {ACPI_ALLOCATE_BUFFER, nullptr};
  if (acpi_evaluate_object((acpi_handle)handle, "_MAT", nullptr, &buf)) return -1;
  int id = -1;
  const union acpi_object *obj = (const union acpi_object *)buf.pointer;
  // The object is checked for type and size before it is read as a MADT entry.
  if (obj && obj->type == ACPI_TYPE_BUFFER && obj->buffer.length >= sizeof(struct acpi_madt_io_apic)) {
    const auto *p = (const struct acpi_madt_io_apic *)obj->buffer.pointer;
    if (p->header.type == ACPI_MADT_TYPE_IO_APIC && p->global_irq_base == gsi_base) {
      id = p->id;
      if (phys) *phys = p->address;
    }
  }
  kfree(buf.pointer);
  return id;
}

// The MADT callback has no argument for the caller's data, so these three variables carry the
// wanted base in and the answer out. Lookups must therefore not overlap.
static u32 ioapic_lookup_base;
static int ioapic_lookup_id;
static u64 ioapic_lookup_addr;

static int ioapic_entry_lookup(struct acpi_subtable_header *h, const unsigned long end) {
  if (bad_madt_entry(h, end, sizeof(struct acpi_madt_io_apic))) return -EINVAL;
  struct acpi_madt_io_apic *p = (struct acpi_madt_io_apic *)h;
  // The walk goes on after a match, so the last entry with this base decides.
  if (p->global_irq_base == ioapic_lookup_base) {
    ioapic_lookup_id = p->id;
    ioapic_lookup_addr = p->address;
  }
  return 0;
}

// Tries the object first and the MADT second, returning -1 when neither knows the base. The
// address is written only on success, and phys may be null.
int acpi_ioapic_id_of(void *handle, u32 gsi_base, u64 *phys) {
  int id = ioapic_id_from_mat(handle, gsi_base, phys);
  if (id >= 0) return id;
  ioapic_lookup_base = gsi_base;
  ioapic_lookup_id = -1;
  acpi_table_parse_madt(ACPI_MADT_TYPE_IO_APIC, ioapic_entry_lookup, 0);
  if (ioapic_lookup_id >= 0 && phys) *phys = ioapic_lookup_addr;
  return ioapic_lookup_id;
}

// The id lookup runs under the lock too: it shares the MADT walk's state.
int acpi_register_ioapic(void *handle, u64 phys_addr, u32 gsi_base) {
  // Held until return, over the lookup and the registration.
  mutex_guard g(&acpi_ioapic_lock);
  u64 addr;
  int id = acpi_ioapic_id_of(handle, gsi_base, &addr);
  u64 uid;
  // The last resort, which needs a firmware object. Without a handle, a failed table lookup ends
  // in -EINVAL.
  if (id < 0 && handle && acpi_evaluate_integer((acpi_handle)handle, "_UID", nullptr, &uid) == AE_OK) id = (int)uid;
  if (id < 0) {
    if (handle)
      acpi_handle_printk(KERN_WARNING, (acpi_handle)handle, "failed to get IOAPIC ID.\n");
    else
      printk(KERN_WARNING "ACPI: failed to get IOAPIC ID.\n");
    return -EINVAL;
  }
  struct ioapic_domain_cfg cfg = {IOAPIC_DOMAIN_DYNAMIC, &ioapic_domain_ops, nullptr};
  return ioapic_register((unsigned int)id, (u32)phys_addr, gsi_base, &cfg);
}
EXPORT_SYMBOL(acpi_register_ioapic);

int acpi_unregister_ioapic(void *, u32 gsi_base) {
  mutex_lock(&acpi_ioapic_lock);
  int ret = ioapic_unregister(gsi_base);
  mutex_unlock(&acpi_ioapic_lock);
  return ret;
}
EXPORT_SYMBOL(acpi_unregister_ioapic);

// ---------------------------------------------------------------------------
// Processor idle: the bus-master rules and the fixed-hardware (MWAIT)
// C-states.

#include "nolvo/x86/idle.h"
#include "nolvo/x86/processor.h"
#include "nolvo/sprintf.h"

void acpi_processor_power_init_bm_check(struct acpi_processor_flags *flags, unsigned int) {
  struct cpu_data *c = &boot_cpu_data;
  // Bus-master activity is to be checked by default. On the processors tested below, entering C3
  // does not need bus-master arbitration turned off, so bm_control is cleared.
  flags->bm_check = 1;
  if ((c->x86_vendor == X86_VENDOR_INTEL && (c->x86 > 0xf || (c->x86 == 6 && c->x86_model >= 0x0f))) ||
      c->x86_vendor == X86_VENDOR_ZHAOXIN)
    flags->bm_control = 0;
}
EXPORT_SYMBOL(acpi_processor_power_init_bm_check);

// Holds the two register values for MWAIT: the hint naming the state and the extension flags.
struct mwait_cstate {
  u32 eax, ecx;
};
// Indexed by the C-state's index and shared by all processors; the probe fills a slot and the
// enter function reads it.
static struct mwait_cstate mwait_cstates[8];
static bool mwait_type_reported[16];

int acpi_processor_ffh_cstate_probe(unsigned int, struct acpi_processor_cx *cx, struct acpi_power_register *reg) {
  struct cpu_data *c = &boot_cpu_data;
  if (c->cpuid_level < 5 || reg->bit_offset != 2 || cx->index >= 8) return -1;
  // Cleared before the checks, so a refused probe does not leave the hints of an earlier one
  // behind.
  mwait_cstates[cx->index] = {};
  u32 a, b, ecx, edx;
  cpuid_count(5, 0, &a, &b, &ecx, &edx);
  u32 hint = (u32)cx->address;
  // Bits 4 to 7 of the hint select the state, whose sub-state count is in the next higher EDX
  // field. A hint of 0x20 gives type 2 and field 3; with EDX at 0x2120 that field holds 2, so the
  // state is accepted.
  u32 type = (hint >> 4) & 0xf;
  // EDX has eight 4-bit fields: a firmware hint of type 7 or above names none.
  u32 substates = type + 1 < 8 ? (edx >> ((type + 1) * 4)) & 0xf : 0;
  if (!substates) {
    printk(KERN_WARNING "[Firmware Bug]: ACPI MWAIT C-state 0x%x not supported by HW (0x%x)\n", hint, substates);
    return -1;
  }
  // Both bits are needed: MWAIT extensions are listed, and interrupts can end the wait even while
  // masked.
  if ((ecx & 3) != 3) return -1;
  if (!mwait_type_reported[type]) {
    mwait_type_reported[type] = true;
    printk(KERN_DEBUG "Monitor-Mwait will be used to enter C-%d state\n", cx->type);
  }
  snprintf(cx->desc, sizeof(cx->desc), "ACPI FFH MWAIT 0x%x", hint);
  // The 1 in ECX asks for that wake-up on masked interrupts; without it, a processor idling with
  // interrupts off could sleep through them.
  mwait_cstates[cx->index] = {hint, 1};
  if (c->x86_vendor == X86_VENDOR_INTEL && !(reg->access_size & 2)) cx->bm_sts_skip = 1;
  return 0;
}
EXPORT_SYMBOL(acpi_processor_ffh_cstate_probe);

// Enters a fixed-hardware C-state with the MWAIT hints its probe recorded.
void __cpuidle acpi_processor_ffh_cstate_enter(struct acpi_processor_cx *cx) {
  if (cx->index >= ARRAY_SIZE(mwait_cstates)) return;
  const struct mwait_cstate *m = &mwait_cstates[cx->index];
  x86_mwait_with_hints(m->eax, m->ecx);
}
EXPORT_SYMBOL(acpi_processor_ffh_cstate_enter);
