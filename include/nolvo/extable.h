// Exception tables: sorting, trimming and searching.
//
// The entry format and the handler kinds are in <nolvo/x86/extable.h>.
// Tables are arrays of self-relative entries, searched by binary search
// once sorted by faulting-instruction address.
#pragma once

#include "nolvo/x86/extable.h"

// The kernel image's own table.
extern "C" struct extable_entry __start___ex_table[], __stop___ex_table[];

// Sorts [first, end) by faulting-instruction address.  Entries are moved
// with their relative fields re-based, so every entry keeps naming the same
// instruction, fixup and handler.
void exception_table_sort(struct extable_entry *first, struct extable_entry *end);

// The entry of the `count` sorted entries at `first` whose faulting
// instruction is `addr`, or null.
const struct extable_entry *exception_table_search(const struct extable_entry *first,
                                                   unsigned int count, unsigned long addr);

// Drops from both ends of a sorted module table the entries whose faulting
// instruction lies in the module's initialisation code [init_start,
// init_start + init_size): *table advances past dropped leading entries and
// *count shrinks.  Returns the new count.  Called after the module's
// initialisation succeeded, before its initialisation code is freed.
unsigned int exception_table_trim_init(struct extable_entry **table, unsigned int *count,
                                       unsigned long init_start, unsigned long init_size);

// Sorts the kernel's table once, early in start-up.  Later calls do nothing.
void exception_table_sort_kernel(void);

// Searches the kernel table only.
const struct extable_entry *search_kernel_exception_table(unsigned long addr);
// Searches the kernel table and the tables of loaded modules.
const struct extable_entry *search_exception_tables(unsigned long addr);
// Searches the kernel table, the module tables and BPF programs: the lookup
// of every kernel-mode fixup.
const struct extable_entry *search_all_exception_tables(unsigned long addr);

