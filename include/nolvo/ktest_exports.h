// In-kernel tests: whether the kernel's export tables carry a symbol, as a
// module's link against the kernel finds it.
#pragma once

#include "nolvo/export.h"

// True when the plain or the GPL-only table has an entry for this address.
inline bool ktest_kernel_exports(const void *addr) {
  for (const struct kernel_symbol *s = __start___ksymtab; s < __stop___ksymtab; s++)
    if (kernel_symbol_value(s) == (unsigned long)addr) return true;
  for (const struct kernel_symbol *s = __start___ksymtab_gpl; s < __stop___ksymtab_gpl; s++)
    if (kernel_symbol_value(s) == (unsigned long)addr) return true;
  return false;
}
