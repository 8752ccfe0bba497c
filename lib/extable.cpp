// Exception tables: sorting by faulting-instruction address, trimming a
// module's table of its initialisation code, and binary search.
#include "nolvo/kernel.h"
#include "nolvo/bpf.h"
#include "nolvo/bsearch.h"
#include "nolvo/extable.h"
#include "nolvo/module.h"
#include "nolvo/sort.h"

namespace {

// Set once the kernel's table is sorted.  Until then (faults in the first
// steps of start-up) its lookup scans the table instead of bisecting it.
bool kernel_table_sorted;

int cmp_ex_sort(const void *a, const void *b) {
  unsigned long x = ex_insn_addr((const extable_entry *)a);
  unsigned long y = ex_insn_addr((const extable_entry *)b);
  if (x > y) return 1;
  if (x < y) return -1;
  return 0;
}

// Exchanges two entries.  Each field is relative to its own address, so
// an entry moved by `delta` bytes has all three offsets corrected by
// `delta` to keep naming the same targets.
void swap_ex(void *a, void *b, int size) {
  (void)size;
  extable_entry *x = (extable_entry *)a, *y = (extable_entry *)b;
  s32 delta = (s32)((char *)b - (char *)a);
  extable_entry tmp = *x;
  x->insn = y->insn + delta;
  x->fixup = y->fixup + delta;
  x->handler = y->handler + delta;
  y->insn = tmp.insn - delta;
  y->fixup = tmp.fixup - delta;
  y->handler = tmp.handler - delta;
}

int cmp_ex_search(const void *key, const void *elt) {
  unsigned long k = *(const unsigned long *)key;
  unsigned long v = ex_insn_addr((const extable_entry *)elt);
  if (k > v) return 1;
  if (k < v) return -1;
  return 0;
}

bool in_range(unsigned long addr, unsigned long start, unsigned long size) {
  return addr - start < size;
}

} // namespace

void exception_table_sort(struct extable_entry *first, struct extable_entry *end) {
  if (end <= first) return;
  sort(first, (size_t)(end - first), sizeof(*first), cmp_ex_sort, swap_ex);
}

const struct extable_entry *exception_table_search(const struct extable_entry *first,
                                                   unsigned int count, unsigned long addr) {
  return (const extable_entry *)bsearch(&addr, first, count, sizeof(*first), cmp_ex_search);
}

unsigned int exception_table_trim_init(struct extable_entry **table, unsigned int *count,
                                       unsigned long init_start, unsigned long init_size) {
  while (*count && in_range(ex_insn_addr(*table), init_start, init_size)) {
    (*table)++;
    (*count)--;
  }
  while (*count && in_range(ex_insn_addr(*table + *count - 1), init_start, init_size)) (*count)--;
  return *count;
}

void __init exception_table_sort_kernel(void) {
  if (kernel_table_sorted) return;
  exception_table_sort(__start___ex_table, __stop___ex_table);
  kernel_table_sorted = true;
}

const struct extable_entry *search_kernel_exception_table(unsigned long addr) {
  const extable_entry *first = __start___ex_table;
  unsigned int count = (unsigned int)(__stop___ex_table - __start___ex_table);
  if (likely(READ_ONCE(kernel_table_sorted))) return exception_table_search(first, count, addr);
  for (unsigned int i = 0; i < count; i++)
    if (ex_insn_addr(&first[i]) == addr) return &first[i];
  return nullptr;
}

const struct extable_entry *search_exception_tables(unsigned long addr) {
  const extable_entry *e = search_kernel_exception_table(addr);
  return e ? e : module_exception_search(addr);
}

const struct extable_entry *search_all_exception_tables(unsigned long addr) {
  const extable_entry *e = search_exception_tables(addr);
  return e ? e : bpf_jit_exception_lookup(addr);
}

// Compiled BPF code carries no exception table: the x86-32 compiler leaves
// the guarded loads, the only instructions that would need one, to the interpreter.
const struct extable_entry *bpf_jit_exception_lookup(unsigned long addr) { return nullptr; }

