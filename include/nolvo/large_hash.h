// The start-up allocator of the large hash tables (dentries, inodes,
// mounts, network tables): a power-of-two number of buckets, sized from the
// machine's memory unless the caller names a count.
#pragma once

#include "nolvo/types.h"

// Flags of large_hash_table_alloc.
#define HASH_EARLY 0x1u  // from boot memory, before the page allocator runs
#define HASH_ZERO 0x2u   // zero-filled

// The table, after printing "<name> hash table entries: ..." with its size.
// `entries` 0 sizes it at one bucket per 2^scale bytes of low memory; the
// count is rounded up to a power of two and bounded by [low_limit,
// high_limit] (high_limit 0: a sixteenth of all memory).  *log2_out gets
// log2 of the count and *mask_out (if given) the count - 1.  Stops the
// system when not even one page of buckets can be had.
void *large_hash_table_alloc(const char *name, unsigned long bucket_size, unsigned long entries, int scale,
                             unsigned int flags, unsigned int *log2_out, unsigned int *mask_out,
                             unsigned long low_limit, unsigned long high_limit);

// The number of buckets large_hash_table_alloc aims at, for a machine with
// `low_pages` pages of low memory and `all_pages` pages in all.
unsigned long large_hash_table_entries(unsigned long bucket_size, unsigned long entries, int scale,
                                       unsigned long low_pages, unsigned long all_pages,
                                       unsigned long low_limit, unsigned long high_limit);
