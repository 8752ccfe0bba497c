// A crash-dump kernel's view of the crashed kernel's memory: the read of
// one old page and the old-memory reads built on it.
#pragma once

#include "nolvo/types.h"

// Copies `size` bytes at `offset` of old page frame `pfn` to `buf` (user
// memory when `userbuf`): size, or -EFAULT.
ssize_t crash_old_memory_read_page(unsigned long pfn, char *buf, size_t size, unsigned long offset, bool userbuf);

// Whether an old page frame held RAM: one test may be registered (-EBUSY).
int register_oldmem_pfn_is_ram(int (*fn)(unsigned long pfn));
void unregister_oldmem_pfn_is_ram(void);

// Reads `count` bytes of old memory at *ppos into `buf`, advancing *ppos:
// the bytes read, or the first error.
ssize_t old_memory_read(char *buf, size_t count, u64 *ppos, bool userbuf, bool encrypted);
ssize_t core_header_read(char *buf, size_t count, u64 *ppos);
ssize_t core_header_read_notes(char *buf, size_t count, u64 *ppos);
