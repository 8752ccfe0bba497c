// What the x86 memory code uses of the vmalloc allocator: the area records
// and kernel range mappings (nolvo/vmalloc.h), and the release of start-up
// memory.
#pragma once

#include "nolvo/vmalloc.h"
#include "nolvo/x86/pgtable.h"

// Gives start-up memory back, poisoning it (a poison above 255: none), and
// logs "Freeing %s memory: %ldK"; the number of pages.
unsigned long reserved_range_release(void *start, void *end, int poison, const char *s);
