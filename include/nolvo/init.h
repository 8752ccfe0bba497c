// Start-up registration: set-up words and init calls.
#pragma once

#include <nolvo/compiler.h>
#include <nolvo/setup.h>

typedef int (*initcall_t)(void);
typedef int initcall_entry_t;  // self-relative offset to the function

#define ___define_initcall(fn, sec)                                                  \
  __asm__(".pushsection " sec ", \"a\"\n.balign 4\n.long " #fn " - .\n.popsection"); \
  static_assert(sizeof(&fn) == 4)

extern "C" char boot_cmdline[];
