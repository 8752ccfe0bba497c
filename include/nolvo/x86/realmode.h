// The real-mode trampoline: a page below 1 MiB that start-up fills with the
// code that leaves paging and protected mode, and the header that tells
// where its routines are.
#pragma once

#include "nolvo/types.h"

// The trampoline's header, at its start. Its layout is the trampoline
// code's own (realmode_trampoline.S).
struct real_mode_header {
  u32 restart;  // physical address of the restart routine
};
static_assert(sizeof(struct real_mode_header) == 4);

// The trampoline's copy, or null when start-up found no room below 1 MiB.
extern struct real_mode_header *real_mode_header;

// Start-up: takes a page below 1 MiB from the boot allocator and copies the
// trampoline there.
void real_mode_trampoline_reserve(void);

// Leaves protected mode through the trampoline's restart routine; type 0
// asks for the BIOS reset. Never returns.
[[noreturn]] void bios_real_mode_restart(int type);
