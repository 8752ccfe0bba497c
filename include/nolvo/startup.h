// The start-up path.
#pragma once

#include <nolvo/compiler.h>

struct boot_block;
extern "C" struct boot_block boot_block;
extern "C" unsigned long early_mapped_pfn_limit;
extern "C" unsigned long early_brk_end;
extern "C" unsigned long cr4_shadow;

void __noreturn kernel_main_start(void);
void sanitize_boot_block(struct boot_block *bp);
void parse_early_options(char *cmdline);
void dump_stack(void);
