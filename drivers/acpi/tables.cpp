// ACPI tables: the table manager (the root pointer, the RSDT or XSDT and
// the 128-entry root table array, each table's checksum), the table
// routines of start-up (initialisation, reservation, parsing tables and
// their subtables, printing MADT entries) and the _OSI interface table.
#include "nolvo/kernel.h"
#include "nolvo/acpi.h"
#include "nolvo/acpi_interp.h"
#include "nolvo/acpi_utils.h"
#include "nolvo/init.h"
#include "nolvo/kstrtox.h"
#include "nolvo/memblock.h"
#include "nolvo/setup.h"
#include "nolvo/string.h"
#include "nolvo/dmi.h"
#include "nolvo/x86/quirks.h"

struct acpi_table_desc acpi_initial_tables[ACPI_MAX_TABLES];
unsigned int acpi_table_count;
bool acpi_gbl_verify_table_checksum;
int acpi_apic_instance;
struct acpi_table_fadt acpi_gbl_FADT;
u32 acpi_gbl_FACS_address;
int acpi_disabled;

// ---------------------------------------------------------------------------
// The table manager.

u8 acpi_checksum(const void *buffer, u32 length) {
  const u8 *p = (const u8 *)buffer;
  u8 sum = 0;
  for (u32 i = 0; i < length; i++) sum = (u8)(sum + p[i]);
  return sum;
}

acpi_status acpi_validate_rsdp(const struct acpi_table_rsdp *rsdp) {
  if (memcmp(rsdp->signature, "RSD PTR ", 8)) return AE_NOT_FOUND;
  if (acpi_checksum(rsdp, ACPI_RSDP_CHECKSUM_LENGTH)) return AE_ERROR;
  if (rsdp->revision >= 2 && (rsdp->length < sizeof(*rsdp) || acpi_checksum(rsdp, sizeof(*rsdp))))
    return AE_ERROR;
  return AE_OK;
}

static u64 acpi_scan_for_rsdp(u64 start, u32 length) {
  u8 *area = (u8 *)acpi_os_map_memory(start, length);
  if (!area) return 0;
  u64 found = 0;
  for (u32 off = 0; off + sizeof(struct acpi_table_rsdp) <= length; off += 16) {
    const struct acpi_table_rsdp *rsdp = (const struct acpi_table_rsdp *)(area + off);
    if (acpi_validate_rsdp(rsdp) == AE_OK) {
      found = start + off;
      break;
    }
  }
  acpi_os_unmap_memory(area, length);
  return found;
}

// The first KiB of the EBDA (its segment at 0x40e), then the BIOS area.
u64 acpi_find_root_pointer(void) {
  u16 *ebda_seg = (u16 *)acpi_os_map_memory(0x40e, 2);
  u64 ebda = 0;
  if (ebda_seg) {
    ebda = (u64)*ebda_seg << 4;
    acpi_os_unmap_memory(ebda_seg, 2);
  }
  if (ebda > 0x400 && ebda < 0xa0000) {
    u64 found = acpi_scan_for_rsdp(ebda, 1024);
    if (found) return found;
  }
  return acpi_scan_for_rsdp(0xe0000, 0x20000);
}

static struct acpi_table_desc *acpi_tables;
static unsigned int acpi_tables_size;

static void acpi_table_install(u64 address, bool verify) {
  if (!address) return;
  if (acpi_table_count >= acpi_tables_size) {
    printk(KERN_WARNING "ACPI: Too many tables, ignoring the table at 0x%llx\n", address);
    return;
  }
  struct acpi_table_header *h = (struct acpi_table_header *)acpi_os_map_memory(address, sizeof(*h));
  if (!h) return;
  char sig[4];
  memcpy(sig, h->signature, 4);
  u32 length = h->length;
  acpi_os_unmap_memory(h, sizeof(*h));
  bool facs = !memcmp(sig, "FACS", 4);
  if (length < (facs ? 24u : sizeof(*h)) || length > 0x1000000) {
    printk(KERN_WARNING "ACPI: [%.4s] invalid length 0x%x, table ignored\n", sig, length);
    return;
  }
  // The FACS carries no checksum.
  if (!facs) {
    void *full = acpi_os_map_memory(address, length);
    if (!full) return;
    u8 sum = acpi_checksum(full, length);
    acpi_os_unmap_memory(full, length);
    if (sum) {
      printk(KERN_WARNING "ACPI: [%.4s] incorrect checksum at 0x%llx%s\n", sig, address,
             verify ? ", table ignored" : "");
      if (verify) return;
    }
  }
  struct acpi_table_desc *desc = &acpi_tables[acpi_table_count++];
  desc->address = address;
  desc->length = length;
  memcpy(desc->signature, sig, 4);
}

// "acpi_force_32bit_fadt_addr": where the FADT gives a block both a 32-bit
// and a different extended address, the 32-bit one is used (an I/O port),
// and the FACS and DSDT are taken from their 32-bit fields when set.
void acpi_fadt_prefer_32bit(struct acpi_table_fadt *f) {
  if (f->facs) f->xfacs = 0;
  if (f->dsdt) f->xdsdt = 0;
  struct {
    u32 legacy;
    struct acpi_generic_address *x;
  } blocks[] = {
      {f->pm1a_event_block, &f->xpm1a_event_block},     {f->pm1b_event_block, &f->xpm1b_event_block},
      {f->pm1a_control_block, &f->xpm1a_control_block}, {f->pm1b_control_block, &f->xpm1b_control_block},
      {f->pm2_control_block, &f->xpm2_control_block},   {f->pm_timer_block, &f->xpm_timer_block},
      {f->gpe0_block, &f->xgpe0_block},                 {f->gpe1_block, &f->xgpe1_block},
  };
  for (auto &b : blocks) {
    if (!b.legacy || !b.x->address || b.x->address == b.legacy) continue;
    b.x->space_id = ACPI_ADR_SPACE_SYSTEM_IO;
    b.x->address = b.legacy;
  }
}

static void acpi_fadt_install_children(void) {
  struct acpi_table_header *table;
  if (acpi_get_table("FACP", 0, &table) != AE_OK) return;
  u32 len = table->length < sizeof(acpi_gbl_FADT) ? table->length : (u32)sizeof(acpi_gbl_FADT);
  memset(&acpi_gbl_FADT, 0, sizeof(acpi_gbl_FADT));
  memcpy(&acpi_gbl_FADT, table, len);
  acpi_put_table(table);
  if (acpi_gbl_use_32bit_fadt_addresses) acpi_fadt_prefer_32bit(&acpi_gbl_FADT);
  u64 dsdt = len >= 148 && acpi_gbl_FADT.xdsdt ? acpi_gbl_FADT.xdsdt : acpi_gbl_FADT.dsdt;
  u64 facs = len >= 140 && acpi_gbl_FADT.xfacs ? acpi_gbl_FADT.xfacs : acpi_gbl_FADT.facs;
  acpi_table_install(dsdt, acpi_gbl_verify_table_checksum);
  acpi_table_install(facs, false);
  acpi_gbl_FACS_address = (u32)facs;
}

acpi_status acpi_initialize_tables(struct acpi_table_desc *array, unsigned int size, bool) {
  acpi_tables = array;
  acpi_tables_size = size;
  acpi_table_count = 0;
  memset(array, 0, sizeof(*array) * size);
  u64 rsdp_address = acpi_os_get_root_pointer();
  if (!rsdp_address) return AE_NOT_FOUND;
  struct acpi_table_rsdp *rsdp = (struct acpi_table_rsdp *)acpi_os_map_memory(rsdp_address, sizeof(*rsdp));
  if (!rsdp) return AE_NO_MEMORY;
  acpi_status status = acpi_validate_rsdp(rsdp);
  u64 root = rsdp->rsdt_physical_address;
  u32 entry_size = 4;
  if (rsdp->revision >= 2 && rsdp->xsdt_physical_address) {
    root = rsdp->xsdt_physical_address;
    entry_size = 8;
  }
  acpi_os_unmap_memory(rsdp, sizeof(*rsdp));
  if (status != AE_OK) {
    printk(KERN_ERR "ACPI: Invalid root pointer at 0x%llx\n", rsdp_address);
    return status;
  }
  struct acpi_table_header *h = (struct acpi_table_header *)acpi_os_map_memory(root, sizeof(*h));
  if (!h) return AE_NO_MEMORY;
  u32 length = h->length;
  acpi_os_unmap_memory(h, sizeof(*h));
  if (length < sizeof(*h) || length > sizeof(*h) + ACPI_MAX_TABLES * 8 * 4) {
    printk(KERN_ERR "ACPI: Invalid root table length 0x%x\n", length);
    return AE_ERROR;
  }
  u8 *table = (u8 *)acpi_os_map_memory(root, length);
  if (!table) return AE_NO_MEMORY;
  if (acpi_checksum(table, length)) {
    acpi_os_unmap_memory(table, length);
    printk(KERN_ERR "ACPI: Invalid checksum of the %s at 0x%llx\n", entry_size == 8 ? "XSDT" : "RSDT", root);
    return AE_ERROR;
  }
  // Entries are copied out first: installing maps each table too.
  static u64 entries[ACPI_MAX_TABLES];
  unsigned int count = 0;
  for (u32 off = sizeof(*h); off + entry_size <= length && count < ACPI_MAX_TABLES; off += entry_size) {
    u64 address = 0;
    memcpy(&address, table + off, entry_size);
    entries[count++] = address;
  }
  acpi_os_unmap_memory(table, length);
  for (unsigned int i = 0; i < count; i++) acpi_table_install(entries[i], acpi_gbl_verify_table_checksum);
  acpi_fadt_install_children();
  return AE_OK;
}

// The array the platform's start-up filled is the kernel's own static data,
// kept for the whole run: taking it over leaves it where it is.
static bool acpi_root_table_taken_over;

acpi_status acpi_reallocate_root_table(void) {
  if (acpi_root_table_taken_over) return AE_SUPPORT;
  if (!acpi_tables) return AE_NOT_FOUND;
  acpi_root_table_taken_over = true;
  return AE_OK;
}

// The installed table with the signature, its instance counted from 1
// (0 means the first), or none.
static struct acpi_table_desc *find_table_instance(const char *signature, u32 instance) {
  u32 seen = 0;
  for (unsigned int i = 0; i < acpi_table_count; i++) {
    struct acpi_table_desc *desc = &acpi_tables[i];
    if (memcmp(desc->signature, signature, 4)) continue;
    if (++seen < (instance ? instance : 1)) continue;
    return desc;
  }
  return nullptr;
}

acpi_status acpi_get_table(const char *signature, u32 instance, struct acpi_table_header **out) {
  if (!signature || !out) return AE_BAD_PARAMETER;
  *out = nullptr;
  struct acpi_table_desc *desc = find_table_instance(signature, instance);
  if (!desc) return AE_NOT_FOUND;
  *out = (struct acpi_table_header *)acpi_os_map_memory(desc->address, desc->length);
  return *out ? AE_OK : AE_NO_MEMORY;
}

acpi_status acpi_get_table_header(const char *signature, u32 instance, struct acpi_table_header *out) {
  if (!signature || !out) return AE_BAD_PARAMETER;
  struct acpi_table_desc *desc = find_table_instance(signature, instance);
  if (!desc) return AE_NOT_FOUND;
  // Only the header is mapped, and only for the copy.
  void *h = acpi_os_map_memory(desc->address, sizeof(*out));
  if (!h) return AE_NO_MEMORY;
  memcpy(out, h, sizeof(*out));
  acpi_os_unmap_memory(h, sizeof(*out));
  return AE_OK;
}

void acpi_put_table(struct acpi_table_header *table) {
  if (table) acpi_os_unmap_memory(table, table->length);
}

acpi_status acpi_get_table_by_index(u32 index, struct acpi_table_header **out) {
  if (!out) return AE_BAD_PARAMETER;
  *out = nullptr;
  if (index >= acpi_table_count) return AE_BAD_PARAMETER;
  struct acpi_table_desc *desc = &acpi_tables[index];
  *out = (struct acpi_table_header *)acpi_os_map_memory(desc->address, desc->length);
  return *out ? AE_OK : AE_NO_MEMORY;
}

static acpi_table_handler_fn table_handler;
static void *table_handler_context;

acpi_status acpi_install_table_handler(acpi_table_handler_fn handler, void *context) {
  if (!handler) return AE_BAD_PARAMETER;
  if (table_handler) return AE_ALREADY_EXISTS;
  table_handler_context = context;
  table_handler = handler;
  return AE_OK;
}

void acpi_table_event(u32 event, void *table) {
  if (table_handler) table_handler(event, table, table_handler_context);
}

// ---------------------------------------------------------------------------
// Start-up table routines.

static void __init acpi_check_multiple_madt(void) {
  struct acpi_table_header *table;
  if (acpi_get_table("APIC", 2, &table) == AE_OK) {
    acpi_put_table(table);
    printk(KERN_WARNING "ACPI: BIOS bug: multiple APIC/MADT found, using %d\n", acpi_apic_instance);
    printk(KERN_WARNING "ACPI: Boot with \"acpi_apic_instance=%d\" to use the other one\n",
           acpi_apic_instance ? 0 : 2);
  } else {
    acpi_apic_instance = 0;
  }
}

int __init acpi_table_init(void) {
  printk(KERN_INFO "ACPI: Early table checksum verification %s\n",
         acpi_gbl_verify_table_checksum ? "enabled" : "disabled");
  if (acpi_initialize_tables(acpi_initial_tables, ACPI_MAX_TABLES, false) != AE_OK) return -EINVAL;
  acpi_check_multiple_madt();
  return 0;
}

void __init acpi_reserve_initial_tables(void) {
  for (unsigned int i = 0; i < ACPI_MAX_TABLES; i++) {
    struct acpi_table_desc *desc = &acpi_initial_tables[i];
    if (!desc->address || !desc->length) break;
    printk(KERN_INFO "ACPI: Reserving %.4s table memory at [mem 0x%llx-0x%llx]\n", desc->signature,
           desc->address, desc->address + desc->length - 1);
    memblock_reserve((phys_addr_t)desc->address, (phys_addr_t)desc->length);
  }
}

static u32 acpi_instance_of(const char *id) { return strncmp(id, "APIC", 4) ? 0 : (u32)acpi_apic_instance; }

int acpi_table_parse(const char *id, acpi_table_handler handler) {
  if (acpi_disabled) return -ENODEV;
  if (!id || !handler) return -EINVAL;
  struct acpi_table_header *table;
  if (acpi_get_table(id, acpi_instance_of(id), &table) != AE_OK) return -ENODEV;
  handler(table);
  acpi_put_table(table);
  return 0;
}

int acpi_parse_entries_array(const char *id, unsigned long table_size, struct acpi_subtable_proc *proc,
                             int proc_num, unsigned int max_entries) {
  if (acpi_disabled) return -ENODEV;
  if (!id || !table_size) return -EINVAL;
  struct acpi_table_header *table;
  if (acpi_get_table(id, acpi_instance_of(id), &table) != AE_OK) {
    printk(KERN_WARNING "ACPI: %.4s not present\n", id);
    return -ENODEV;
  }
  bool hmat = !strncmp(id, "HMAT", 4);
  unsigned long header_size = hmat ? 8 : 2;
  unsigned long end = (unsigned long)table + table->length;
  unsigned long entry = (unsigned long)table + table_size;
  unsigned int count = 0;
  int errs = 0;
  while (entry + header_size <= end) {
    if (max_entries && count >= max_entries) break;
    const u8 *p = (const u8 *)entry;
    int type = hmat ? (p[0] | p[1] << 8) : p[0];
    unsigned long length = hmat ? (unsigned long)(p[4] | p[5] << 8 | p[6] << 16 | (u32)p[7] << 24) : p[1];
    for (int i = 0; i < proc_num; i++) {
      if (type != proc[i].id) continue;
      if (!proc[i].handler || (!errs && proc[i].handler((struct acpi_subtable_header *)entry, end))) {
        errs++;
        continue;
      }
      proc[i].count++;
      count++;
      break;
    }
    if (!length) {
      printk(KERN_ERR "ACPI: [%.4s:0x%02x] Invalid zero length\n", id, proc[0].id);
      acpi_put_table(table);
      return -EINVAL;
    }
    entry += length;
  }
  acpi_put_table(table);
  return errs ? -EINVAL : (int)count;
}

int acpi_table_parse_entries(const char *id, unsigned long table_size, int entry_id,
                             acpi_subtable_handler handler, unsigned int max_entries) {
  struct acpi_subtable_proc proc = {entry_id, handler, 0};
  return acpi_parse_entries_array(id, table_size, &proc, 1, max_entries);
}

int acpi_table_parse_madt(int id, acpi_subtable_handler handler, unsigned int max_entries) {
  return acpi_table_parse_entries("APIC", sizeof(struct acpi_table_madt), id, handler, max_entries);
}

static const char *const mps_inti_polarity[] = {"dfl", "high", "res", "low"};
static const char *const mps_inti_trigger[] = {"dfl", "edge", "res", "level"};
#define POL(f) mps_inti_polarity[(f) & 3]
#define TRIG(f) mps_inti_trigger[((f) >> 2) & 3]

void acpi_table_print_madt_entry(struct acpi_subtable_header *header) {
  if (!header) return;
  switch (header->type) {
  case ACPI_MADT_TYPE_INTERRUPT_OVERRIDE: {
    struct acpi_madt_interrupt_override *p = (struct acpi_madt_interrupt_override *)header;
    printk(KERN_INFO "ACPI: INT_SRC_OVR (bus %d bus_irq %d global_irq %d %s %s)\n", p->bus, p->source_irq,
           p->global_irq, POL(p->inti_flags), TRIG(p->inti_flags));
    if (p->inti_flags & ~0xfu)
      printk(KERN_INFO "ACPI: INT_SRC_OVR unexpected reserved flags: 0x%x\n", p->inti_flags & ~0xfu);
    break;
  }
  case ACPI_MADT_TYPE_NMI_SOURCE: {
    struct acpi_madt_nmi_source *p = (struct acpi_madt_nmi_source *)header;
    printk(KERN_INFO "ACPI: NMI_SRC (%s %s global_irq %d)\n", POL(p->inti_flags), TRIG(p->inti_flags),
           p->global_irq);
    break;
  }
  case ACPI_MADT_TYPE_LOCAL_APIC_NMI: {
    struct acpi_madt_local_apic_nmi *p = (struct acpi_madt_local_apic_nmi *)header;
    printk(KERN_INFO "ACPI: LAPIC_NMI (acpi_id[0x%02x] %s %s lint[0x%x])\n", p->processor_id,
           POL(p->inti_flags), TRIG(p->inti_flags), p->lint);
    break;
  }
  case ACPI_MADT_TYPE_LOCAL_APIC_OVERRIDE: {
    struct acpi_madt_local_apic_override *p = (struct acpi_madt_local_apic_override *)header;
    printk(KERN_INFO "ACPI: LAPIC_ADDR_OVR (address[%p])\n", (void *)(unsigned long)p->address);
    break;
  }
  case ACPI_MADT_TYPE_INTERRUPT_SOURCE: {
    struct acpi_madt_interrupt_source *p = (struct acpi_madt_interrupt_source *)header;
    printk(KERN_INFO
           "ACPI: PLAT_INT_SRC (%s %s type[0x%x] id[0x%04x] eid[0x%x] iosapic_vector[0x%x] global_irq[0x%x])\n",
           POL(p->inti_flags), TRIG(p->inti_flags), p->type, p->id, p->eid, p->io_sapic_vector, p->global_irq);
    break;
  }
  case ACPI_MADT_TYPE_LOCAL_X2APIC_NMI: {
    struct acpi_madt_local_x2apic_nmi *p = (struct acpi_madt_local_x2apic_nmi *)header;
    printk(KERN_INFO "ACPI: X2APIC_NMI (uid[0x%02x] %s %s lint[0x%x])\n", p->uid, POL(p->inti_flags),
           TRIG(p->inti_flags), p->lint);
    break;
  }
  default:
    if (header->type >= ACPI_MADT_TYPE_RESERVED)
      printk(KERN_WARNING "ACPI: Found unsupported MADT entry (type = 0x%x)\n", header->type);
    break;
  }
}

// ---------------------------------------------------------------------------
// Start-up words of the table code.

static int __init acpi_apic_instance_setup(char *value) {
  int n;
  if (!value || kstrtoint(value, 0, &n)) return -EINVAL;
  acpi_apic_instance = n;
  printk(KERN_NOTICE "ACPI: Shall use APIC/MADT table %d\n", acpi_apic_instance);
  return 0;
}
early_param("acpi_apic_instance", acpi_apic_instance_setup);

static int __init acpi_force_table_verification_setup(char *) {
  acpi_gbl_verify_table_checksum = true;
  return 0;
}
early_param("acpi_force_table_verification", acpi_force_table_verification_setup);

// ---------------------------------------------------------------------------
// _OSI: the interface strings the kernel claims.

struct acpi_osi_entry osi_setup_entries[OSI_STRING_ENTRIES_MAX] = {
    {"Module Device", true},
    {"Processor Device", true},
    {"3.0 _SCP Extensions", true},
    {"Processor Aggregator Device", true},
    {"Nolvo-Dell-Video", true},
    {"Nolvo-Lenovo-NV-HDMI-Audio", true},
    {"Nolvo-HPI-Hybrid-Graphics", true},
};
u8 osi_config_default_disabling;
bool osi_nolvo_enable_flag;
static bool osi_nolvo_cmdline;
static bool osi_nolvo_dmi;
static bool osi_darwin_enable;
static bool osi_darwin_cmdline;
static bool osi_darwin_dmi;
static bool osi_available = true;

bool acpi_osi_available(void) { return osi_available; }

void acpi_osi_setup(const char *str) {
  if (!osi_available) return;
  if (!str || !*str) {
    printk(KERN_INFO "ACPI: _OSI method disabled\n");
    osi_available = false;
    return;
  }
  if (!strcmp(str, "!")) {
    if (!osi_config_default_disabling) osi_config_default_disabling = 5;
    return;
  }
  if (!strcmp(str, "!*")) {
    osi_config_default_disabling = 7;
    for (auto &e : osi_setup_entries) e.enable = false;
    return;
  }
  if (!strcmp(str, "!!")) {
    osi_config_default_disabling = 0;
    return;
  }
  bool enable = true;
  if (*str == '!') {
    str++;
    enable = false;
  }
  for (auto &e : osi_setup_entries) {
    if (!strcmp(e.string, str)) {
      e.enable = enable;
      return;
    }
  }
  for (auto &e : osi_setup_entries) {
    if (!e.string[0]) {
      strscpy(e.string, str, sizeof(e.string));
      e.enable = enable;
      return;
    }
  }
}

static void acpi_osi_set_nolvo(bool enable) {
  osi_nolvo_enable_flag = enable;
  acpi_osi_setup(enable ? "Nolvo" : "!Nolvo");
}

static void acpi_osi_set_darwin(bool enable) {
  osi_darwin_enable = enable;
  if (enable) {
    acpi_osi_setup("!");
    acpi_osi_setup("Darwin");
  } else {
    acpi_osi_setup("!!");
    acpi_osi_setup("!Darwin");
  }
}

static int __init acpi_osi_cmdline(char *value) {
  if (value && (!strcmp(value, "Nolvo") || !strcmp(value, "!Nolvo"))) {
    osi_nolvo_cmdline = true;
    osi_nolvo_dmi = false;
    acpi_osi_set_nolvo(*value != '!');
  } else if (value && (!strcmp(value, "Darwin") || !strcmp(value, "!Darwin"))) {
    osi_darwin_cmdline = true;
    osi_darwin_dmi = false;
    acpi_osi_set_darwin(*value != '!');
  } else {
    acpi_osi_setup(value);
  }
  return 1;
}
__setup("acpi_osi=", acpi_osi_cmdline);

// ---------------------------------------------------------------------------
// Firmware known to be broken, matched on its DSDT's identity.

// The list ends with an empty row; a row's data is 1 when the problem is
// non-recoverable.
static const struct acpi_platform_list acpi_blacklist[] = {
    {"PTLTD ", "  DSDT  ", 0, "DSDT", ACPI_REV_LESS_THAN, "Multiple problems", 1},
    {"SONY  ", "U0      ", 0x20010313, "DSDT", ACPI_REV_LESS_THAN, "ACPI driver problem", 1},
    {"INT440", "SYSFexxx", 0x00001001, "DSDT", ACPI_REV_LESS_THAN, "Does not use _REG to protect EC OpRegions", 1},
    {"IBM   ", "TP600E  ", 0x00000105, "DSDT", ACPI_REV_LESS_THAN, "Incorrect _ADR", 1},
    {},
};

int acpi_blacklisted(void) {
  int i = acpi_match_platform_list(acpi_blacklist);
  if (i < 0) return 0;
  const struct acpi_platform_list *e = &acpi_blacklist[i];
  printk(KERN_ERR "ACPI: Vendor \"%6.6s\" System \"%8.8s\" Revision 0x%x has a known ACPI BIOS problem.\n",
         e->oem_id, e->oem_table_id, e->oem_revision);
  printk(KERN_ERR "ACPI: Reason: %s. This is a %s error\n", e->reason, e->data ? "non-recoverable" : "recoverable");
  return (int)e->data;
}

// ---------------------------------------------------------------------------
// Machine quirks of _OSI and _REV, by the firmware's identity strings.

static int dmi_disable_osi_vista(const struct dmi_system_id *d) {
  printk(KERN_NOTICE "ACPI: DMI detected: %s\n", d->ident);
  acpi_osi_setup("!Windows 2006");
  acpi_osi_setup("!Windows 2006 SP1");
  acpi_osi_setup("!Windows 2006 SP2");
  return 0;
}

static int dmi_disable_osi_win7(const struct dmi_system_id *d) {
  printk(KERN_NOTICE "ACPI: DMI detected: %s\n", d->ident);
  acpi_osi_setup("!Windows 2009");
  return 0;
}

static int dmi_disable_osi_win8(const struct dmi_system_id *d) {
  printk(KERN_NOTICE "ACPI: DMI detected: %s\n", d->ident);
  acpi_osi_setup("!Windows 2012");
  return 0;
}

static void acpi_osi_dmi_nolvo(const struct dmi_system_id *d) {
  printk(KERN_NOTICE "ACPI: DMI detected to setup _OSI(\"Nolvo\"): %s\n", d->ident);
  osi_nolvo_dmi = true;
  acpi_osi_set_nolvo(true);
}

static int dmi_enable_osi_nolvo(const struct dmi_system_id *d) {
  // A choice made on the command line stands.
  if (!osi_nolvo_cmdline) acpi_osi_dmi_nolvo(d);
  return 0;
}

#define OSI_ROW(fn, ident, vendor, field, value) \
  {fn, ident, {DMI_MATCH(DMI_SYS_VENDOR, vendor), DMI_MATCH(field, value)}, nullptr}

static const struct dmi_system_id acpi_osi_dmi_table[] = {
    OSI_ROW(dmi_disable_osi_vista, "Fujitsu Siemens", "FUJITSU SIEMENS", DMI_PRODUCT_NAME, "ESPRIMO Mobile V5505"),
    OSI_ROW(dmi_disable_osi_vista, "MSI GX723", "Micro-Star International", DMI_PRODUCT_NAME, "GX723"),
    OSI_ROW(dmi_disable_osi_vista, "Sony VGN-NS10J_S", "Sony Corporation", DMI_PRODUCT_NAME, "VGN-NS10J_S"),
    OSI_ROW(dmi_disable_osi_vista, "Sony VGN-SR290J", "Sony Corporation", DMI_PRODUCT_NAME, "VGN-SR290J"),
    OSI_ROW(dmi_disable_osi_vista, "VGN-NS50B_L", "Sony Corporation", DMI_PRODUCT_NAME, "VGN-NS50B_L"),
    OSI_ROW(dmi_disable_osi_vista, "VGN-SR19XN", "Sony Corporation", DMI_PRODUCT_NAME, "VGN-SR19XN"),
    OSI_ROW(dmi_disable_osi_vista, "Toshiba Satellite L355", "TOSHIBA", DMI_PRODUCT_VERSION, "Satellite L355"),
    OSI_ROW(dmi_disable_osi_vista, "Toshiba P305D", "TOSHIBA", DMI_PRODUCT_NAME, "Satellite P305D"),
    OSI_ROW(dmi_disable_osi_vista, "Toshiba NB100", "TOSHIBA", DMI_PRODUCT_NAME, "NB100"),
    OSI_ROW(dmi_disable_osi_win7, "ASUS K50IJ", "ASUSTeK Computer Inc.", DMI_PRODUCT_NAME, "K50IJ"),
    OSI_ROW(dmi_disable_osi_win8, "Dell Inspiron 7737", "Dell Inc.", DMI_PRODUCT_NAME, "Inspiron 7737"),
    OSI_ROW(dmi_disable_osi_win8, "Dell Inspiron 7537", "Dell Inc.", DMI_PRODUCT_NAME, "Inspiron 7537"),
    OSI_ROW(dmi_disable_osi_win8, "Dell Inspiron 5437", "Dell Inc.", DMI_PRODUCT_NAME, "Inspiron 5437"),
    OSI_ROW(dmi_disable_osi_win8, "Dell Inspiron 3437", "Dell Inc.", DMI_PRODUCT_NAME, "Inspiron 3437"),
    OSI_ROW(dmi_disable_osi_win8, "Dell Vostro 3446", "Dell Inc.", DMI_PRODUCT_NAME, "Vostro 3446"),
    OSI_ROW(dmi_disable_osi_win8, "Dell Vostro 3546", "Dell Inc.", DMI_PRODUCT_NAME, "Vostro 3546"),
    OSI_ROW(dmi_enable_osi_nolvo, "Asus EEE PC 1015PX", "ASUSTeK Computer INC.", DMI_PRODUCT_NAME, "1015PX"),
    {},
};

static int dmi_enable_rev_override(const struct dmi_system_id *d) {
  printk(KERN_NOTICE "ACPI: DMI detected: %s (force ACPI _REV to 5)\n", d->ident);
  acpi_rev_override = true;
  return 0;
}

static const struct dmi_system_id acpi_rev_dmi_table[] = {
    OSI_ROW(dmi_enable_rev_override, "DELL XPS 13 (2015)", "Dell Inc.", DMI_PRODUCT_NAME, "XPS 13 9343"),
    OSI_ROW(dmi_enable_rev_override, "DELL Precision 5520", "Dell Inc.", DMI_PRODUCT_NAME, "Precision 5520"),
    OSI_ROW(dmi_enable_rev_override, "DELL Precision 3520", "Dell Inc.", DMI_PRODUCT_NAME, "Precision 3520"),
    OSI_ROW(dmi_enable_rev_override, "DELL Latitude 3350", "Dell Inc.", DMI_PRODUCT_NAME, "Latitude 3350"),
    OSI_ROW(dmi_enable_rev_override, "DELL Inspiron 7537", "Dell Inc.", DMI_PRODUCT_NAME, "Inspiron 7537"),
    {},
};

// The machine quirks: the firmware's identity strings are read after the
// table list is checked, so they run from the early ACPI start-up, before
// the _OSI table reaches the interpreter and before any _REV is read.
void acpi_osi_rev_quirks(void) {
  dmi_check_system(acpi_osi_dmi_table);
  if (x86_machine_is_apple && !osi_darwin_cmdline) {
    printk(KERN_NOTICE "ACPI: DMI detected to setup _OSI(\"Darwin\"): Apple hardware\n");
    osi_darwin_dmi = true;
    acpi_osi_set_darwin(true);
  }
  dmi_check_system(acpi_rev_dmi_table);
}

// Windows 8 or later asked for: the interpreter's highest Windows level.
bool acpi_osi_is_win8(void) { return acpi_gbl_osi_data > 11; }

// ---------------------------------------------------------------------------
// The firmware's _OSI queries for the kernel's own name and for "Darwin".

static bool osi_nolvo_logged, osi_darwin_logged;

bool acpi_osi_handler(const char *interface, bool supported) {
  if (!strcmp(interface, "Nolvo") && !osi_nolvo_logged) {
    osi_nolvo_logged = true;
    printk(KERN_NOTICE "ACPI: [Firmware Bug]: BIOS _OSI(Nolvo) query %s%s\n",
           osi_nolvo_enable_flag ? "honored" : "ignored",
           osi_nolvo_cmdline ? " via cmdline" : osi_nolvo_dmi ? " via DMI" : "");
  }
  if (!strcmp(interface, "Darwin") && !osi_darwin_logged) {
    osi_darwin_logged = true;
    printk(KERN_NOTICE "ACPI: BIOS _OSI(Darwin) query %s%s\n", osi_darwin_enable ? "honored" : "ignored",
           osi_darwin_cmdline ? " via cmdline" : osi_darwin_dmi ? " via DMI" : "");
  }
  return supported;
}

// Hands the _OSI settings to the interpreter once it runs.
void acpi_osi_setup_late(void) {
  acpi_install_interface_handler(acpi_osi_handler);
  u8 level = osi_config_default_disabling;
  if (level && acpi_update_interfaces(level) == AE_OK)
    printk(KERN_INFO "ACPI: Disabled all _OSI OS vendors%s\n", level == 7 ? " and feature groups" : "");
  for (auto &e : osi_setup_entries) {
    if (!e.string[0]) continue;
    if (e.enable) {
      if (acpi_install_interface(e.string) == AE_OK) printk(KERN_INFO "ACPI: Added _OSI(%s)\n", e.string);
    } else if (acpi_remove_interface(e.string) == AE_OK) {
      printk(KERN_INFO "ACPI: Deleted _OSI(%s)\n", e.string);
    }
  }
}

bool acpi_gbl_use_32bit_fadt_addresses;
static char acpi_video_backlight_string[16];

static int __init acpi_force_32bit_fadt_addr_setup(char *) {
  printk(KERN_INFO "ACPI: Forcing 32 Bit FADT addresses\n");
  acpi_gbl_use_32bit_fadt_addresses = true;
  return 0;
}
early_param("acpi_force_32bit_fadt_addr", acpi_force_32bit_fadt_addr_setup);

static int __init acpi_backlight_setup(char *value) {
  if (value) strscpy(acpi_video_backlight_string, value, sizeof(acpi_video_backlight_string));
  return 1;
}
__setup("acpi_backlight=", acpi_backlight_setup);
