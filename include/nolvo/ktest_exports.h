// In-kernel tests: whether the kernel's export tables carry a symbol, as a
// module's link against the kernel finds it.
#pragma once

#include "nolvo/export.h"
#include "nolvo/ktest.h"
#include "nolvo/module.h"

// True when the plain or the GPL-only table has an entry for this address.
inline bool ktest_kernel_exports(const void *addr) {
  for (const struct kernel_symbol *s = __start___ksymtab; s < __stop___ksymtab; s++)
    if (kernel_symbol_value(s) == (unsigned long)addr) return true;
  for (const struct kernel_symbol *s = __start___ksymtab_gpl; s < __stop___ksymtab_gpl; s++)
    if (kernel_symbol_value(s) == (unsigned long)addr) return true;
  return false;
}

// A symbol a case expects modules to reach: its name and address.
struct ktest_export {
  const char *name;
  const void *addr;
};
#define KTEST_EXPORT(sym) {#sym, (const void *)&(sym)}

// Fails `t` once for each listed symbol the tables lack, naming it.
template <unsigned int N>
void ktest_expect_exported(struct ktest *t, const struct ktest_export (&list)[N]) {
  for (const auto &e : list)
    if (!ktest_kernel_exports(e.addr)) KT_FAIL(t, "%s is not exported", e.name);
}

// The same by the name a module's link uses: each must resolve to the
// kernel's own object (a kernel symbol holds no module reference, so
// nothing is put back).
template <unsigned int N>
void ktest_expect_exported_names(struct ktest *t, const struct ktest_export (&list)[N]) {
  for (const auto &e : list)
    if (__symbol_get(e.name) != e.addr) KT_FAIL(t, "%s is not exported under that name", e.name);
}
