// User memory for tests: fresh pages mapped at a chosen user address in the
// current page directory, so that user-access code can be run against real
// user mappings (and against the unmapped addresses around them).
#pragma once

// Maps `pages` fresh zeroed pages at the page-aligned user address `uaddr`
// (the whole range below 0xc0000000) with user, writable, present entries.
// The pages are contiguous in the kernel's direct mapping: returns the
// kernel address of the first one, or null if the range is bad, already
// (partly) mapped, or memory ran out.  Nothing is mapped around the range.
void *ktest_user_map(unsigned long uaddr, unsigned int pages);

// Removes what ktest_user_map(uaddr, pages) mapped, flushes the entries and
// frees the pages, and the page-table pages left mapping nothing.
void ktest_user_unmap(unsigned long uaddr, unsigned int pages);
