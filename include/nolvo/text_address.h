// Address classification: whether an address lies in the kernel's own
// text, its start-up text, its initialised data, module text or compiled
// BPF code.  Start-up text counts as core text only while the system is
// still starting (it is released afterwards).
#pragma once

#include "nolvo/types.h"

bool kernel_core_text_contains(unsigned long addr);
bool init_text_contains(unsigned long addr);
bool kernel_data_contains(unsigned long addr);
// Core text, module text or BPF code.
bool kernel_text_address_check(unsigned long addr);
// Core text or module text.
bool kernel_or_module_text(unsigned long addr);
// Like kernel_text_address_check, but start-up text counts at any time (stack
// traces); declared with the unwinder in <nolvo/x86/unwind.h>.
int kernel_text_or_init_address(unsigned long addr);
