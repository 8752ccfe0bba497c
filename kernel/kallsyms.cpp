// Address-to-name lookup in the symbol table the build links in: a binary
// search over the sorted start addresses.
#include "nolvo/kallsyms.h"

extern "C" {
extern const u32 kallsyms_num;
extern const u32 kallsyms_addresses[];
extern const u32 kallsyms_name_offsets[];
extern const char kallsyms_names[];
}

const char *kallsyms_lookup(unsigned long addr, unsigned long *size, unsigned long *offset) {
  u32 n = kallsyms_num;
  if (!n || addr < kallsyms_addresses[0]) return nullptr;
  // The last entry starting at or below addr.
  u32 lo = 0, hi = n;
  while (hi - lo > 1) {
    u32 mid = lo + (hi - lo) / 2;
    if (kallsyms_addresses[mid] <= addr)
      lo = mid;
    else
      hi = mid;
  }
  const char *name = kallsyms_names + kallsyms_name_offsets[lo];
  // A nameless entry ends a text range; the last entry ends the table.
  if (!name[0] || lo + 1 >= n) return nullptr;
  if (size) *size = kallsyms_addresses[lo + 1] - kallsyms_addresses[lo];
  if (offset) *offset = addr - kallsyms_addresses[lo];
  return name;
}
