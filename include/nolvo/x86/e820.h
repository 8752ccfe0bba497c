// The firmware memory map as the kernel keeps it: three tables of E820
// entries, their edits and queries, the start-up steps that build them and
// hand memory to the boot allocator, and the boot-parameter files.
#pragma once

#include "nolvo/compiler.h"
#include "nolvo/e820.h"

#define E820_MAX_ENTRIES 131   // 128 from the boot block + 3

struct e820_table {
  u32 nr_entries;
  struct e820_entry entries[E820_MAX_ENTRIES];
};
static_assert(sizeof(e820_table) == 4 + E820_MAX_ENTRIES * 20);

extern struct e820_table *e820_table_current;
extern struct e820_table *e820_table_kexec;
extern struct e820_table *e820_table_raw;

// Start of the window for PCI device memory (0xaeedbabe until chosen).
extern "C" unsigned long pci_mem_start;

// Printed names ("usable", "reserved" ...), written into buf.
void e820_type_name(u32 type, char *buf, size_t size);

// Edits.
void e820__append_range(u64 start, u64 size, u32 type);
void __e820__append_range(struct e820_table *table, u64 start, u64 size, u32 type);
u64 e820__retype_range(u64 start, u64 size, u32 old_type, u32 new_type);
u64 e820__retype_range_kexec(u64 start, u64 size, u32 old_type, u32 new_type);
u64 __e820__retype_range(struct e820_table *table, u64 start, u64 size, u32 old_type, u32 new_type);
u64 e820__cut_range(u64 start, u64 size, u32 old_type, bool check_type);
u64 __e820__cut_range(struct e820_table *table, u64 start, u64 size, u32 old_type, bool check_type);
int e820__sanitize_table(struct e820_table *table);
void e820__sanitize_and_print(void);
void e820__print_map(const char *who);
void e820__print_table_of(const struct e820_table *table, const char *who);
// Appends a firmware list; -1 at the first malformed entry.
int e820__append_firmware_list(struct e820_table *table, const struct e820_entry *entries, u32 nr);

// Queries.
bool e820__mapped_any(u64 start, u64 end, u32 type);
bool e820__mapped_raw_any(u64 start, u64 end, u32 type);
bool e820__covered_by_type(u64 start, u64 end, u32 type);
int e820__covering_type(u64 start, u64 end);
bool __e820__covered_by_type(const struct e820_table *table, u64 start, u64 end, u32 type);
bool __e820__mapped_any(const struct e820_table *table, u64 start, u64 end, u32 type);
unsigned long e820__last_ram_pfn(void);
unsigned long __e820__last_ram_pfn(const struct e820_table *table);

// Start-up steps, in order.
void e820__build_map(void);
const char *e820__build_map_default(void);
void e820__append_setup_data_map(u64 phys, u32 len);
void e820__apply_setup_data_chain(void);
void e820__protect_setup_data(void);
// Reserves every node of the set-up data chain, and the data an indirect
// node points at, in boot memory.
void memblock_reserve_setup_data(void);
void e820__check_user_map(void);
void e820__feed_boot_allocator(void);
void e820__reserve_resources(void);
void e820__choose_pci_gap(void);
void e820__move_tables_to_heap(void);
int e820__insert_deferred_resources(void);
u64 e820__memblock_alloc_reserved(u64 size, u64 align);
// The PCI gap of a table: start and size (start 0x10000000 without a gap).
void e820__find_pci_gap(const struct e820_table *table, unsigned long *gapstart, unsigned long *gapsize);

// The set-up words "mem" and "memmap" on a given table (the parsers the
// words call, also used on private tables); 0 or -22.
int e820__parse_mem(struct e820_table *table, char *arg);
int e820__parse_memmap(struct e820_table *table, char *arg);
// The map was given by the user ("mem", "memmap").
extern bool e820_user_defined;

// One resource record per entry, filled from the type table.
struct resource;
void e820__fill_resource(const struct e820_entry *e, struct resource *res);
const char *e820_resource_name(u32 type);

// The firmware memory-map list (/sys/firmware/memmap): entries in the order
// added, with start, inclusive end and type text.
struct firmware_map_entry {
  u64 start;
  u64 end;
  const char *type;
  struct firmware_map_entry *next;
};
int firmware_map_add_early(u64 start, u64 end, const char *type);
// The n-th entry (counting from 0) or null.
const struct firmware_map_entry *firmware_map_entry_at(unsigned int n);
// Contents of the entry's files "start", "end", "type".
ssize_t firmware_map_start_show(const struct firmware_map_entry *e, char *buf);
ssize_t firmware_map_end_show(const struct firmware_map_entry *e, char *buf);
ssize_t firmware_map_type_show(const struct firmware_map_entry *e, char *buf);

// /sys/kernel/boot_params contents: "version", "data" and per setup_data
// node N "type" and "data".  Buffers are page sized.
ssize_t boot_params_version_show(char *buf);
ssize_t boot_params_data_read(char *buf, loff_t off, size_t count);
int boot_params_setup_data_count(void);
ssize_t boot_params_setup_data_type_show(const char *dirname, char *buf);
ssize_t boot_params_setup_data_read(int nr, char *buf, loff_t off, size_t count);
// The data length of node nr (the size of its "data" file), or an error.
long boot_params_setup_data_size(int nr);

// Set-up data types.
#define SETUP_PCI 4
#define SETUP_INDIRECT 0x80000000u
struct setup_indirect {
  u32 type;
  u32 reserved;
  u64 len;
  u64 addr;
} __packed;
static_assert(sizeof(setup_indirect) == 24);
