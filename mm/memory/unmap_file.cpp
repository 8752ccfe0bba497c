// Removing user mappings of file pages, in its smallest form until page
// faults map file pages.
#include "nolvo/pagemap.h"

// Smallest form: no user page table maps a file page yet, so there is nothing to remove.
void unmap_mapping_range(struct address_space *mapping, loff_t start, loff_t len, int even_cows) {
  (void)mapping;
  (void)start;
  (void)len;
  (void)even_cows;
}

// Smallest form: no user page table maps a file page yet, so there is nothing to remove.
void mapping_unmap_pages(struct address_space *mapping, unsigned long first, unsigned long count,
                         bool even_cows) {
  (void)mapping;
  (void)first;
  (void)count;
  (void)even_cows;
}

// Smallest form: no user page table maps a file page yet, so there is nothing to remove.
void page_unmap_from_file_mappings(struct page *page) { (void)page; }
