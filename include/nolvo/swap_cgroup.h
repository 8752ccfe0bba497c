// The memory group that owns each swap slot (its 16-bit ID, 0 for none).
#pragma once

#include "nolvo/swapops.h"

// Memory+swap accounting is off ("swapaccount=0").
extern bool swap_accounting_off;
// The value of "swapaccount=": "1" on, "0" off, anything else no change; always 1.
int swap_account_parse(const char *s);

// The table of an area of max_pages slots: 0 or -ENOMEM.
int swap_cgroup_swapon(unsigned int type, unsigned long max_pages);
void swap_cgroup_swapoff(unsigned int type);
// Sets n records from the entry's on; the first record's old ID.
unsigned short swap_cgroup_record(swp_entry_t entry, unsigned short id, unsigned int n);
// Replaces old by fresh: old when it was there, else 0.
unsigned short swap_cgroup_exchange(swp_entry_t entry, unsigned short old, unsigned short fresh);
unsigned short swap_cgroup_lookup(swp_entry_t entry);

struct page;
struct mem_cgroup;
// First hierarchy: the charge of a page leaving the swap cache goes to its slot.
void memcg_swap_out(struct page *page, swp_entry_t entry);
// Unified hierarchy: charges a page's new slot to its group (entry 0: none could be had): 0 or -ENOMEM.
int memcg_try_charge_swap(struct page *page, swp_entry_t entry);
// Freed slots give their charge back to the group that owned them.
void memcg_uncharge_swap(swp_entry_t entry, unsigned int n);
// Swap pages the group may still use.
long memcg_nr_swap_pages(struct mem_cgroup *memcg);
// Whether swap counts as full for the page's group.
bool memcg_swap_full(struct page *page);
