// Swap entries: the name of one swap slot, and its non-present page-table
// form.  Types 30 and 31 are not swap areas: they mark migration entries
// (the page was mapped read-only / writable), whose offset is the page's
// frame number.
#pragma once

#include "nolvo/types.h"
#include "nolvo/x86/pgtable.h"

typedef struct {
  unsigned long val;  // 0 = no entry
} swp_entry_t;

#define SWP_OFFSET_MASK 0x3ffffffUL
#define SWP_TYPE_SHIFT 26
#define MAX_SWAPFILES 30
#define SWP_MIGRATION_READ 30
#define SWP_MIGRATION_WRITE 31

static inline swp_entry_t swp_entry(unsigned int type, unsigned long offset) {
  return {((unsigned long)type << SWP_TYPE_SHIFT) | (offset & SWP_OFFSET_MASK)};
}
static inline unsigned int swp_type(swp_entry_t e) { return (e.val >> SWP_TYPE_SHIFT) & 0x1f; }
static inline unsigned long swp_offset(swp_entry_t e) { return e.val & SWP_OFFSET_MASK; }

// Page-table form: type in bits 1-5, offset in bits 9-31, present and bit 8 clear.
static inline pte_t swp_entry_to_pte(swp_entry_t e) {
  return (pte_t)((swp_type(e) << 1) | (swp_offset(e) << 9));
}
static inline swp_entry_t pte_to_swp_entry(pte_t pte) { return swp_entry((pte >> 1) & 0x1f, pte >> 9); }
static inline bool pte_none(pte_t pte) { return pte == 0; }
// A non-present entry that is not empty.
static inline bool is_swap_pte(pte_t pte) { return !pte_none(pte) && !pte_present(pte); }

static inline bool is_migration_entry(swp_entry_t e) { return swp_type(e) >= SWP_MIGRATION_READ; }
static inline swp_entry_t make_migration_entry(unsigned long pfn, bool writable) {
  return swp_entry(writable ? SWP_MIGRATION_WRITE : SWP_MIGRATION_READ, pfn);
}

// Changes a slot's use count by `usage`: 0 or a negative error.
int swap_slot_dup(swp_entry_t entry, unsigned char usage);

// Waits until the migration a fault found in the entry at address ends.
struct mm_struct;
void migration_entry_wait_on_pte(struct mm_struct *mm, pte_t *dir_entry, unsigned long address);
