// The printk context word and the shared message rate limit, smallest form: no NMI side buffers yet, messages go straight to the log.
#pragma once

#include "nolvo/types.h"

// Bits 31-28: NMI depth, raised by 0x10000000 on NMI entry.
#define PRINTK_NMI_CONTEXT_OFFSET 0x10000000u
extern u32 printk_safe_context;

// Nonzero while the shared message rate allows another message; `name`
// names the calling site in the suppression report.
int __printk_ratelimit(const char *name);
