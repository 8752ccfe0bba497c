// Exported symbols: the entries through which the kernel and modules offer
// functions and variables to modules.
//
// An entry is three self-relative 32-bit offsets (value, name, namespace)
// in a section "___ksymtab+NAME" (or "___ksymtab_gpl+NAME"); the image's
// linker script and the module linker script gather those sections sorted
// by NAME, so that each table can be searched by binary search.  NAME is
// the symbol's linkage name, the name a module's undefined symbol carries:
// the mangled name of a C++ function or variable, the plain name of an
// extern "C" one.  The macro takes it from the assembler, so both kinds
// export alike.  Overloaded names cannot be exported.
#pragma once

#include "nolvo/compiler.h"
#include "nolvo/types.h"

struct kernel_symbol {
  s32 value_offset;
  s32 name_offset;
  s32 namespace_offset;  // 0: no namespace
};
static_assert(sizeof(struct kernel_symbol) == 12);

static inline unsigned long kernel_symbol_value(const struct kernel_symbol *sym) {
  return (unsigned long)&sym->value_offset + (unsigned long)(long)sym->value_offset;
}
static inline const char *kernel_symbol_name(const struct kernel_symbol *sym) {
  return (const char *)((unsigned long)&sym->name_offset + (unsigned long)(long)sym->name_offset);
}
static inline const char *kernel_symbol_namespace(const struct kernel_symbol *sym) {
  if (!sym->namespace_offset) return nullptr;
  const char *ns = (const char *)((unsigned long)&sym->namespace_offset + (unsigned long)(long)sym->namespace_offset);
  return *ns ? ns : nullptr;
}

// The entry is written by an unreferenced function, which the linker drops
// (or which stays as a few bytes of dead code in a module); the operand
// gives the assembler the symbol's linkage name.
#define __EXPORT_SYMBOL(sym, sec, ns)                                                          \
  [[maybe_unused]] static void __used __ksym_emit_##sym(void) {                                \
    __asm__ __volatile__(".pushsection \"___" sec "+%c0\",\"a\"\n\t"                          \
                         ".balign 4\n\t"                                                       \
                         ".long %c0 - .\n\t"                                                   \
                         ".long 9998f - .\n\t"                                                 \
                         ".long " ns "\n\t"                                                    \
                         ".popsection\n\t"                                                     \
                         ".pushsection \"__ksymtab_strings\",\"a\"\n"                         \
                         "9998:\t.asciz \"%c0\"\n"                                             \
                         "\t.popsection"                                                       \
                         :                                                                     \
                         : "i"(&(sym)));                                                       \
  }

#define EXPORT_SYMBOL(sym) __EXPORT_SYMBOL(sym, "ksymtab", "0")
#define EXPORT_SYMBOL_GPL(sym) __EXPORT_SYMBOL(sym, "ksymtab_gpl", "0")

// The kernel's tables.
extern "C" const struct kernel_symbol __start___ksymtab[], __stop___ksymtab[];
extern "C" const struct kernel_symbol __start___ksymtab_gpl[], __stop___ksymtab_gpl[];
