// The printk context word, the side buffers of NMI and recursive printk,
// and the shared message rate limit.
#pragma once

#include "nolvo/types.h"

// The context word: bits 26-0 the depth of printk-safe sections,
// 0x08000000 an NMI may store directly, bits 31-28 the NMI depth (raised by
// 0x10000000 on NMI entry).
#define PRINTK_SAFE_CONTEXT_MASK 0x07ffffffu
#define PRINTK_NMI_DIRECT_CONTEXT 0x08000000u
#define PRINTK_NMI_CONTEXT_OFFSET 0x10000000u
#define PRINTK_NMI_CONTEXT_MASK 0xf0000000u
extern u32 printk_safe_context;

// Printk-safe sections (interrupts disabled by the caller): messages go to
// the safe buffer and reach the log later.
void printk_safe_section_enter(void);
void printk_safe_section_exit(void);
// Inside an NMI: store straight into the log (no console) until turned off.
void printk_nmi_direct_on(void);
void printk_nmi_direct_off(void);
// Empties the NMI buffer, then the safe buffer, now.
void printk_safe_flush_buffers(void);
void printk_safe_flush_buffers_panic(void);
// Start-up: readies the flush work and flushes what was buffered so far.
void printk_safe_setup(void);

// Nonzero while the shared message rate allows another message; `name`
// names the calling site in the suppression report.
int __printk_ratelimit(const char *name);
// That shared rate (the sysctls "printk_ratelimit" and "printk_ratelimit_burst").
extern struct ratelimit_record printk_ratelimit_state;
