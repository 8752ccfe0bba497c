// Swap areas: the limits other parts of the kernel read.
#pragma once

// The largest number of slots a swap entry can encode in a page-table
// entry; the processor code may lower it.
unsigned long swap_max_pages_generic(void);
