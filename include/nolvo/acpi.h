// ACPI: the firmware's tables as the kernel reads them (root pointer, root
// tables, FADT, MADT, HPET, FACS), the table manager, the OS services the
// table code and drivers use, and the services other parts of the kernel
// call.
#pragma once

#include "nolvo/compiler.h"
#include "nolvo/types.h"

// Status values of the ACPI services.
typedef u32 acpi_status;
#define ACPI_SUCCESS(s) ((s) == 0)
#define ACPI_FAILURE(s) ((s) != 0)
#define AE_OK 0u
#define AE_ERROR 1u
#define AE_NO_MEMORY 4u
#define AE_NOT_FOUND 5u
#define AE_NOT_EXIST 6u
#define AE_TYPE 8u
#define AE_SUPPORT 15u
#define AE_TIME 17u
#define AE_NOT_ACQUIRED 20u
#define AE_ALREADY_ACQUIRED 21u
#define AE_BAD_PARAMETER 0x1001u
#define AE_BAD_ADDRESS 0x1009u
#define AE_CTRL_TERMINATE 0x4003u

// ---- firmware formats -------------------------------------------------------

struct __packed acpi_table_rsdp {
  char signature[8];  // "RSD PTR "
  u8 checksum;        // over the first 20 bytes
  char oem_id[6];
  u8 revision;        // 2 and above: the extended fields are valid
  u32 rsdt_physical_address;
  u32 length;
  u64 xsdt_physical_address;
  u8 extended_checksum;  // over `length` bytes
  u8 reserved[3];
};
static_assert(sizeof(acpi_table_rsdp) == 36);
#define ACPI_RSDP_CHECKSUM_LENGTH 20

struct __packed acpi_table_header {
  char signature[4];
  u32 length;
  u8 revision;
  u8 checksum;
  char oem_id[6];
  char oem_table_id[8];
  u32 oem_revision;
  char asl_compiler_id[4];
  u32 asl_compiler_revision;
};
static_assert(sizeof(acpi_table_header) == 36);

struct __packed acpi_generic_address {
  u8 space_id;  // 0 system memory, 1 system I/O
  u8 bit_width;
  u8 bit_offset;
  u8 access_width;
  u64 address;
};
static_assert(sizeof(acpi_generic_address) == 12);
#define ACPI_ADR_SPACE_SYSTEM_MEMORY 0
#define ACPI_ADR_SPACE_SYSTEM_IO 1

// The fixed ACPI description table ("FACP"), up to the extended blocks.
struct __packed acpi_table_fadt {
  struct acpi_table_header header;
  u32 facs;
  u32 dsdt;
  u8 model;
  u8 preferred_profile;
  u16 sci_interrupt;
  u32 smi_command;
  u8 acpi_enable;
  u8 acpi_disable;
  u8 s4_bios_request;
  u8 pstate_control;
  u32 pm1a_event_block;
  u32 pm1b_event_block;
  u32 pm1a_control_block;
  u32 pm1b_control_block;
  u32 pm2_control_block;
  u32 pm_timer_block;
  u32 gpe0_block;
  u32 gpe1_block;
  u8 pm1_event_length;
  u8 pm1_control_length;
  u8 pm2_control_length;
  u8 pm_timer_length;
  u8 gpe0_block_length;
  u8 gpe1_block_length;
  u8 gpe1_base;
  u8 cst_control;
  u16 c2_latency;
  u16 c3_latency;
  u16 flush_size;
  u16 flush_stride;
  u8 duty_offset;
  u8 duty_width;
  u8 day_alarm;
  u8 month_alarm;
  u8 century;
  u16 boot_flags;
  u8 reserved;
  u32 flags;
  struct acpi_generic_address reset_register;
  u8 reset_value;
  u16 arm_boot_flags;
  u8 minor_revision;
  u64 xfacs;
  u64 xdsdt;
  struct acpi_generic_address xpm1a_event_block;
  struct acpi_generic_address xpm1b_event_block;
  struct acpi_generic_address xpm1a_control_block;
  struct acpi_generic_address xpm1b_control_block;
  struct acpi_generic_address xpm2_control_block;
  struct acpi_generic_address xpm_timer_block;
  struct acpi_generic_address xgpe0_block;
  struct acpi_generic_address xgpe1_block;
  struct acpi_generic_address sleep_control;  // hardware-reduced sleep registers
  struct acpi_generic_address sleep_status;
};
static_assert(__builtin_offsetof(acpi_table_fadt, sci_interrupt) == 46);
static_assert(__builtin_offsetof(acpi_table_fadt, pm_timer_block) == 76);
static_assert(__builtin_offsetof(acpi_table_fadt, century) == 108);
static_assert(__builtin_offsetof(acpi_table_fadt, flags) == 112);
static_assert(__builtin_offsetof(acpi_table_fadt, xfacs) == 132);
static_assert(__builtin_offsetof(acpi_table_fadt, xpm_timer_block) == 208);
static_assert(__builtin_offsetof(acpi_table_fadt, sleep_control) == 244);
static_assert(sizeof(acpi_table_fadt) == 268);
#define ACPI_FADT_OFFSET_XPM_TIMER 208u
// Boot-architecture flags.
#define ACPI_FADT_LEGACY_DEVICES 0x1u
#define ACPI_FADT_8042 0x2u
#define ACPI_FADT_NO_VGA 0x4u
#define ACPI_FADT_NO_CMOS_RTC 0x20u
// Feature flags.
#define ACPI_FADT_32BIT_TIMER 0x100u
#define ACPI_FADT_RESET_REGISTER 0x400u
#define ACPI_FADT_HW_REDUCED 0x100000u

// The firmware ACPI control structure, up to its global lock word (naturally
// aligned: the lock word is updated atomically in place).
struct acpi_table_facs {
  char signature[4];
  u32 length;
  u32 hardware_signature;
  u32 firmware_waking_vector;
  u32 global_lock;
  u32 flags;
};
static_assert(__builtin_offsetof(acpi_table_facs, global_lock) == 16);
static_assert(sizeof(acpi_table_facs) == 24);

// The multiple APIC description table ("APIC") and its subtables.
struct __packed acpi_table_madt {
  struct acpi_table_header header;
  u32 address;  // local APIC
  u32 flags;    // bit 0: the board also has 8259s
};
static_assert(sizeof(acpi_table_madt) == 44);
#define ACPI_MADT_PCAT_COMPAT 0x1u

struct __packed acpi_subtable_header {
  u8 type;
  u8 length;
};

enum : u8 {
  ACPI_MADT_TYPE_LOCAL_APIC = 0,
  ACPI_MADT_TYPE_IO_APIC = 1,
  ACPI_MADT_TYPE_INTERRUPT_OVERRIDE = 2,
  ACPI_MADT_TYPE_NMI_SOURCE = 3,
  ACPI_MADT_TYPE_LOCAL_APIC_NMI = 4,
  ACPI_MADT_TYPE_LOCAL_APIC_OVERRIDE = 5,
  ACPI_MADT_TYPE_INTERRUPT_SOURCE = 8,
  ACPI_MADT_TYPE_LOCAL_X2APIC = 9,
  ACPI_MADT_TYPE_LOCAL_X2APIC_NMI = 10,
  ACPI_MADT_TYPE_RESERVED = 13,
};

struct __packed acpi_madt_local_apic {
  struct acpi_subtable_header header;
  u8 processor_id;
  u8 id;
  u32 lapic_flags;  // bit 0 enabled
};
static_assert(sizeof(acpi_madt_local_apic) == 8);

struct __packed acpi_madt_io_apic {
  struct acpi_subtable_header header;
  u8 id;
  u8 reserved;
  u32 address;
  u32 global_irq_base;
};
static_assert(sizeof(acpi_madt_io_apic) == 12);

struct __packed acpi_madt_interrupt_override {
  struct acpi_subtable_header header;
  u8 bus;
  u8 source_irq;
  u32 global_irq;
  u16 inti_flags;
};
static_assert(sizeof(acpi_madt_interrupt_override) == 10);

struct __packed acpi_madt_nmi_source {
  struct acpi_subtable_header header;
  u16 inti_flags;
  u32 global_irq;
};
static_assert(sizeof(acpi_madt_nmi_source) == 8);

struct __packed acpi_madt_local_apic_nmi {
  struct acpi_subtable_header header;
  u8 processor_id;
  u16 inti_flags;
  u8 lint;
};
static_assert(sizeof(acpi_madt_local_apic_nmi) == 6);

struct __packed acpi_madt_local_apic_override {
  struct acpi_subtable_header header;
  u16 reserved;
  u64 address;
};
static_assert(sizeof(acpi_madt_local_apic_override) == 12);

struct __packed acpi_madt_interrupt_source {
  struct acpi_subtable_header header;
  u16 inti_flags;
  u8 type;
  u8 id;
  u8 eid;
  u8 io_sapic_vector;
  u32 global_irq;
  u32 flags;
};
static_assert(sizeof(acpi_madt_interrupt_source) == 16);

struct __packed acpi_madt_local_x2apic_nmi {
  struct acpi_subtable_header header;
  u16 inti_flags;
  u32 uid;
  u8 lint;
  u8 reserved[3];
};
static_assert(sizeof(acpi_madt_local_x2apic_nmi) == 12);

#define ACPI_MADT_POLARITY_MASK 0x3u
#define ACPI_MADT_TRIGGER_MASK 0xcu

// The HPET description table.
struct __packed acpi_table_hpet {
  struct acpi_table_header header;
  u32 id;
  struct acpi_generic_address address;
  u8 sequence;
  u16 minimum_tick;
  u8 flags;
};
static_assert(sizeof(acpi_table_hpet) == 56);

// ---- the table manager --------------------------------------------------------

// One entry of the root table array.
struct acpi_table_desc {
  u64 address;
  u32 length;
  char signature[4];
  u32 flags;
};
#define ACPI_MAX_TABLES 128

extern struct acpi_table_desc acpi_initial_tables[ACPI_MAX_TABLES];
extern unsigned int acpi_table_count;
extern bool acpi_gbl_verify_table_checksum;
extern int acpi_apic_instance;

// The FADT as found (zeroed when there is none) and its derived values.
extern struct acpi_table_fadt acpi_gbl_FADT;
extern u32 acpi_gbl_FACS_address;

// Finds the root pointer, then the RSDT or XSDT, and fills the array.
acpi_status acpi_initialize_tables(struct acpi_table_desc *array, unsigned int size, bool allow_resize);
acpi_status acpi_get_table(const char *signature, u32 instance, struct acpi_table_header **out);
void acpi_put_table(struct acpi_table_header *table);
// A copy of a table's header (instance as for acpi_get_table).
acpi_status acpi_get_table_header(const char *signature, u32 instance, struct acpi_table_header *out);
// The table at a position of the root table array: AE_BAD_PARAMETER past
// the last one.  The caller puts it.
acpi_status acpi_get_table_by_index(u32 index, struct acpi_table_header **out);
// Table events of the table handler.
#define ACPI_TABLE_EVENT_LOAD 0u
#define ACPI_TABLE_EVENT_UNLOAD 1u
#define ACPI_TABLE_EVENT_INSTALL 2u
#define ACPI_TABLE_EVENT_UNINSTALL 3u
typedef acpi_status (*acpi_table_handler_fn)(u32 event, void *table, void *context);
// One handler told of the tables loaded into the namespace from now on:
// AE_ALREADY_EXISTS when one is installed.
acpi_status acpi_install_table_handler(acpi_table_handler_fn handler, void *context);
// Tells the table handler of an event (from the interpreter's loads).
void acpi_table_event(u32 event, void *table);
// Sum of `length` bytes (a table is valid when it sums to 0).
u8 acpi_checksum(const void *buffer, u32 length);
// Finds the root pointer in the EBDA or the BIOS area: 0 when none.
u64 acpi_find_root_pointer(void);
// Checks a candidate root pointer: AE_OK when its signature and
// checksums are right.
acpi_status acpi_validate_rsdp(const struct acpi_table_rsdp *rsdp);

// ---- tables and _OSI -------------------------------------------------------

typedef int (*acpi_subtable_handler)(struct acpi_subtable_header *header, const unsigned long end);
typedef int (*acpi_table_handler)(struct acpi_table_header *table);

struct acpi_subtable_proc {
  int id;
  acpi_subtable_handler handler;
  int count;
};

int acpi_table_init(void);
void acpi_reserve_initial_tables(void);
int acpi_table_parse(const char *id, acpi_table_handler handler);
int acpi_parse_entries_array(const char *id, unsigned long table_size, struct acpi_subtable_proc *proc,
                             int proc_num, unsigned int max_entries);
int acpi_table_parse_entries(const char *id, unsigned long table_size, int entry_id,
                             acpi_subtable_handler handler, unsigned int max_entries);
int acpi_table_parse_madt(int id, acpi_subtable_handler handler, unsigned int max_entries);
void acpi_table_print_madt_entry(struct acpi_subtable_header *header);

// The _OSI interface table.
#define OSI_STRING_LENGTH_MAX 64
#define OSI_STRING_ENTRIES_MAX 16
struct acpi_osi_entry {
  char string[OSI_STRING_LENGTH_MAX];
  bool enable;
};
extern struct acpi_osi_entry osi_setup_entries[OSI_STRING_ENTRIES_MAX];
extern u8 osi_config_default_disabling;
extern bool osi_nolvo_enable_flag;
void acpi_osi_setup(const char *str);
bool acpi_osi_handler(const char *interface, bool supported);
// The broken-firmware list: non-zero when ACPI must stay off.
int acpi_blacklisted(void);
// The _OSI and _REV machine quirks (from the early ACPI start-up).
void acpi_osi_rev_quirks(void);
// Whether the firmware asked for Windows 8 or later.
bool acpi_osi_is_win8(void);
extern bool acpi_gbl_use_32bit_fadt_addresses;
void acpi_fadt_prefer_32bit(struct acpi_table_fadt *f);
bool acpi_osi_available(void);
void acpi_osi_setup_late(void);

// ---- OS services -----------------------------------------------------------

// Set once the tables are in permanent memory: mappings are recorded from
// then on, before it they use the early boot mapping.
extern bool acpi_permanent_mmap;
void *acpi_os_map_memory(u64 phys, u32 size);
void acpi_os_unmap_memory(void *virt, u32 size);
static inline void *acpi_os_map_iomem(u64 phys, u32 size) { return acpi_os_map_memory(phys, size); }
static inline void acpi_os_unmap_iomem(void *virt, u32 size) { acpi_os_unmap_memory(virt, size); }
acpi_status acpi_os_read_port(unsigned long port, u32 *value, u32 width);
acpi_status acpi_os_write_port(unsigned long port, u32 value, u32 width);
acpi_status acpi_os_read_memory(u64 phys, u64 *value, u32 width);
acpi_status acpi_os_write_memory(u64 phys, u64 value, u32 width);
u64 acpi_os_get_root_pointer(void);
u64 acpi_os_get_timer(void);
void acpi_os_stall(u32 us);
struct acpi_pci_id {
  u16 segment, bus, device, function;
};
struct acpi_predefined_names {
  const char *name;
  u8 type;
  const char *val;
};
// Kinds of deferred calls.
#define ACPI_OSL_NOTIFY_HANDLER 1
#define ACPI_OSL_GPE_HANDLER 2
#define ACPI_OSL_DEBUGGER_EXEC 3
struct kmem_cache;
struct resource;
struct work_item;
acpi_status acpi_os_read_pci_configuration(const struct acpi_pci_id *id, u32 reg, u64 *value, u32 width);
acpi_status acpi_os_write_pci_configuration(const struct acpi_pci_id *id, u32 reg, u64 value, u32 width);
void *acpi_os_map_generic_address(const struct acpi_generic_address *gas);
void acpi_os_unmap_generic_address(const struct acpi_generic_address *gas);
void *acpi_os_get_iomem(u64 phys, u32 size);
extern bool acpi_os_initialized;
acpi_status acpi_os_create_semaphore(u32 max_units, u32 initial_units, void **handle);
acpi_status acpi_os_delete_semaphore(void *handle);
acpi_status acpi_os_wait_semaphore(void *handle, u32 units, u16 timeout);
acpi_status acpi_os_signal_semaphore(void *handle, u32 units);
unsigned long acpi_os_acquire_lock(void *lock);
void acpi_os_release_lock(void *lock, unsigned long flags);
acpi_status acpi_os_create_cache(const char *name, u16 size, u16 depth, struct kmem_cache **cache);
acpi_status acpi_os_purge_cache(struct kmem_cache *cache);
acpi_status acpi_os_delete_cache(struct kmem_cache *cache);
acpi_status acpi_os_release_object(struct kmem_cache *cache, void *object);
void acpi_os_free(void *p);
void acpi_os_sleep(u64 ms);
void acpi_os_printf(const char *fmt, ...) __printf(1, 2);
acpi_status acpi_os_get_line(char *buffer, u32 length, u32 *count);
acpi_status acpi_os_signal(u32 kind, void *info);
acpi_status acpi_os_predefined_override(const struct acpi_predefined_names *init, const char **value);
acpi_status acpi_os_table_override(const struct acpi_table_header *existing, struct acpi_table_header **out);
acpi_status acpi_os_physical_table_override(const struct acpi_table_header *existing, u64 *address, u32 *length);
void acpi_os_set_prepare_sleep(int (*hook)(u8 state, u32 a, u32 b));
acpi_status acpi_os_prepare_sleep(u8 state, u32 a, u32 b);
const char *acpi_os_name(void);
void acpi_os_name_parse(const char *value);
extern bool acpi_rev_override;
bool acpi_resources_are_enforced(void);
int acpi_check_resource_conflict(const struct resource *res);
int acpi_check_region(resource_size_t start, resource_size_t n, const char *name);
// Before a driver takes over memory that operation regions below `handle`
// (at most `depth` levels) describe: AE_TYPE unless `res` is memory; once
// it returns, every mapping released so far is gone.
struct acpi_namespace_node;
acpi_status acpi_release_memory(struct acpi_namespace_node *handle, const struct resource *res, u32 depth);
acpi_status acpi_os_execute(u32 kind, void (*function)(void *), void *context);
bool acpi_queue_hotplug_work(struct work_item *work);
acpi_status acpi_os_install_interrupt_handler(u32 gsi, u32 (*handler)(void *), void *context);
acpi_status acpi_os_remove_interrupt_handler(u32 gsi, u32 (*handler)(void *));
void acpi_os_wait_events_complete(void);
extern u32 acpi_sci_handled, acpi_sci_not_handled;
acpi_status acpi_os_initialize(void);
acpi_status acpi_os_initialize_late(void);
acpi_status acpi_os_terminate(void);
// The root pointer given with "acpi_rsdp=" (0: none).
extern u64 acpi_rsdp_cmdline;

// ---- start-up state --------------------------------------------------------

// "acpi=off" (or a broken firmware) turned ACPI off; "acpi=noirq" keeps
// ACPI but routes no interrupts through it; "acpi=strict".
extern int acpi_disabled;
extern int acpi_noirq;
extern int acpi_strict;
extern int acpi_pci_disabled;
// Interrupt model the MADT chose: 0 PIC, 1 IO-APIC.
#define ACPI_IRQ_MODEL_PIC 0
#define ACPI_IRQ_MODEL_IOAPIC 1
extern int acpi_irq_model;
// The MADT gave the local APIC and the IO-APICs.
extern bool acpi_lapic;
extern bool acpi_ioapic;
// "acpi_sci=" trigger and polarity (MP-table encoding; 0 = as the firmware says).
extern u16 acpi_sci_flags;
extern u32 acpi_sci_override_gsi;
// The PM timer's I/O port (0: none) and the HPET's base address (0: none).
extern u32 pmtmr_ioport;
extern u64 hpet_base_address;
// The firmware's IRQ0 override: "acpi_use_timer_override" keeps it even
// where a chipset quirk would drop it, "acpi_skip_timer_override" (or such
// a quirk) drops it; the pin-2 polarity fix forces it active high.
extern bool acpi_use_timer_override;
extern bool acpi_skip_timer_override;
extern bool acpi_irq0_pin2_polarity_fix;

// The table set-up steps of start-up: the tables found and reserved (before
// the boot allocator hands memory out), then the FADT, MADT and HPET read.
void acpi_boot_table_init(void);
int acpi_boot_init(void);

// Records an ACPI non-volatile-storage region, to be saved across suspend:
// 0, or -ENOMEM.
int acpi_nvs_register(u64 start, u64 size);

// Processor idle records as the platform reads them.
struct acpi_processor_flags {
  u8 bm_control;
  u8 bm_check;
};
struct acpi_processor_cx {
  u8 valid;
  u8 type;  // C1, C2, C3
  u8 index;
  u8 entry_method;
  u8 bm_sts_skip;
  u64 address;  // the MWAIT hint or the port
  char desc[32];
};
struct acpi_power_register {
  u8 descriptor, length, space_id, bit_width, bit_offset, access_size;
  u64 address;
};
void acpi_processor_power_init_bm_check(struct acpi_processor_flags *flags, unsigned int cpu);
int acpi_processor_ffh_cstate_probe(unsigned int cpu, struct acpi_processor_cx *cx, struct acpi_power_register *reg);
// Enters a fixed-hardware C-state that the probe accepted (interrupts stay
// as the caller left them).
void acpi_processor_ffh_cstate_enter(struct acpi_processor_cx *cx);
int acpi_register_ioapic(void *handle, u64 phys_addr, u32 gsi_base);
int acpi_unregister_ioapic(void *handle, u32 gsi_base);
int acpi_ioapic_id_of(void *handle, u32 gsi_base, u64 *phys);

// The FACS global lock protocol on a lock word: acquire returns -1 when it
// took the lock, 0 when the firmware holds it (pending set); release
// returns the pending bit.
int acpi_global_lock_acquire(u32 *lock);
int acpi_global_lock_release(u32 *lock);
