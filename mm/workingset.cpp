// Working-set detection, in its smallest form until reclaim exists.
#include "nolvo/lru.h"

// Smallest form: nothing; the eviction clock only matters once pages are evicted.
void workingset_note_access(struct page *page) { (void)page; }
