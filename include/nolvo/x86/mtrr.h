// Memory type range registers: the reference-counted variable ranges, the
// back-end that reaches the hardware, and the effective-type lookup.
#pragma once

#include "nolvo/types.h"

// Lets kernel code set the caching type of physical ranges through the processor's range
// registers. The add and delete calls are the entry points, and mtrr_backend points at the table
// of functions that check a range, pick a register and program it. mtrr_state has room for both
// variable and fixed ranges, and mtrr_usage_table for one count per variable register.
enum : u8 {
  MTRR_TYPE_UNCACHABLE = 0,
  MTRR_TYPE_WRCOMB = 1,
  MTRR_TYPE_WRTHROUGH = 4,
  MTRR_TYPE_WRPROT = 5,
  MTRR_TYPE_WRBACK = 6,
  // A bound, not a count of valid types: 2 and 3 are reserved, so a test for below 7 alone lets
  // them through.
  MTRR_NUM_TYPES = 7,
  MTRR_TYPE_INVALID = 0xff,
};

#define MTRR_MAX_VAR_RANGES 256
// Eleven registers of eight type bytes cover the first MiB: 8 ranges of 64 KiB, 16 of 16 KiB and
// 64 of 4 KiB.
#define MTRR_NUM_FIXED_RANGES 88

// The low byte of the base is the type, and bit 11 of the mask marks the range valid. With 36
// address bits, 256 MiB of write-back at 0 is base_low 0x6, mask_low 0xf0000800, mask_high 0xf.
struct mtrr_var_regs {
  u32 base_low, base_high, mask_low, mask_high;
};

struct mtrr_state_type {
  struct mtrr_var_regs variable[MTRR_MAX_VAR_RANGES];
  u8 fixed[MTRR_NUM_FIXED_RANGES];
  u8 enabled;
  u8 fixed_present;
  u8 default_type;
};

// The hardware side; base and size are in 4 KiB pages.
struct mtrr_backend {
  u32 vendor;
  u32 uses_generic;
  void (*set_range)(unsigned int reg, unsigned long base, unsigned long size, u8 type);
  void (*reload_all)(void);
  void (*get_range)(unsigned int reg, unsigned long *base, unsigned long *size, u8 *type);
  int (*pick_register)(unsigned long base, unsigned long size, int replace);
  // Takes the type at full width, while set_range takes a u8: 0x106 would narrow to 6, write-back,
  // so check before narrowing.
  int (*validate)(unsigned long base, unsigned long size, unsigned int type);
  int (*has_wc)(void);
};

extern const struct mtrr_backend *mtrr_backend;
extern const struct mtrr_backend mtrr_generic_backend, mtrr_k6_backend, mtrr_cyrix_backend, mtrr_centaur_backend;
extern struct mtrr_state_type mtrr_state;
extern bool mtrr_state_valid;
extern bool mtrr_enabled;
extern unsigned int mtrr_variable_count;
extern u64 mtrr_amd_top2;
extern u64 mtrr_above_width_mask, mtrr_high_page_mask;
extern unsigned int mtrr_usage_table[MTRR_MAX_VAR_RANGES];

const char *mtrr_type_name(unsigned int type);
u8 x86_mtrr_type_lookup(u64 start, u64 end, u8 *uniform);

int x86_mtrr_add(unsigned long base, unsigned long size, unsigned int type, bool increment);
int x86_mtrr_add_page(unsigned long base, unsigned long size, unsigned int type, bool increment);
// The same after the back-end checked the range.
int x86_mtrr_add_page_validated(unsigned long base, unsigned long size, unsigned int type, bool increment);
int x86_mtrr_del(int reg, unsigned long base, unsigned long size);
int x86_mtrr_del_page(int reg, unsigned long base, unsigned long size);
int arch_phys_wc_add(unsigned long base, unsigned long size);
void arch_phys_wc_del(int handle);

void mtrr_boot_setup(void);
// 1 when the memory map lost RAM no write-back range covers.
int mtrr_trim_uncovered_ram(unsigned long end_pfn);
void mtrr_save_fixed(void);
void x86_mtrr_set(int reg, unsigned long base, unsigned long size, u8 type);
int x86_mtrr_suspend(void);
void x86_mtrr_restore(void);
void x86_mtrr_ap_init(void);
void x86_mtrr_aps_delay(void);
void x86_mtrr_aps_init(void);
void x86_mtrr_bp_restore(void);
void x86_mtrr_save_state(void);
void mtrr_report_differences(void);
void mtrr_read_fixed(void);
void mtrr_read_state(void);
void mtrr_change_begin(void);
void mtrr_change_end(void);
int mtrr_generic_validate(unsigned long base, unsigned long size, unsigned int type);
int mtrr_generic_pick_register(unsigned long base, unsigned long size, int replace);
void mtrr_generic_get(unsigned int reg, unsigned long *base, unsigned long *size, u8 *type);
