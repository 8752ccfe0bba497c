// Working-set detection, in its smallest form until reclaim exists.
#include "nolvo/lru.h"

// Smallest form: nothing; the eviction clock only matters once pages are evicted.
void workingset_note_access(struct page *page) { (void)page; }

// Smallest form: nothing; no shadow entries are kept, so no index node needs tracking.
void workingset_update_node(struct radix_tree_node *node) { (void)node; }

// Smallest form: nothing; no shadow entries are kept, so there is no refault distance to measure.
void workingset_refault(struct page *page, void *shadow) {
  (void)page;
  (void)shadow;
}
