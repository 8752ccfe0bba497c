// Page migration: moving the contents and identity of an in-use page to
// another frame (its index entry, flags, private data and mappings), the
// batch driver with its retry passes, the page operations filesystems plug
// in, non-LRU movable pages and the wait on migration entries.
#pragma once

#include "nolvo/list.h"
#include "nolvo/mm_types.h"
#include "nolvo/page-flags.h"

struct address_space;

// Migration modes.
enum migrate_mode : int {
  MIGRATE_ASYNC = 0,       // never blocks
  MIGRATE_SYNC_LIGHT = 1,  // may block, but not on writeback
  MIGRATE_SYNC = 2,        // may block and write pages out
  MIGRATE_SYNC_NO_COPY = 3,  // as MIGRATE_SYNC, but the caller copies the contents
};

// Why a batch is migrated; the names are in migrate_reason_names.
enum migrate_reason : int {
  MR_COMPACTION = 0,
  MR_MEMORY_FAILURE = 1,
  MR_MEMORY_HOTPLUG = 2,
  MR_SYSCALL = 3,
  MR_MEMPOLICY_MBIND = 4,
  MR_NUMA_MISPLACED = 5,
  MR_CONTIG_RANGE = 6,
  MR_TYPES = 7,
};
extern const char *const migrate_reason_names[MR_TYPES];

// The target allocator of a batch and the function that takes back a
// target that was not used.
typedef struct page *(*new_page_fn)(struct page *page, unsigned long private_data);
typedef void (*free_page_fn)(struct page *page, unsigned long private_data);

// Migrates the isolated pages of `from` (linked through `lru`): the number
// not migrated, or -ENOMEM when a target could not be had (the batch stops
// there).  Migrated and permanently failed pages leave the list; pages
// still busy after the last pass stay on it.
int migrate_pages_batch(struct list_head *from, new_page_fn get_new_page, free_page_fn put_new_page,
                        unsigned long private_data, int mode, int reason);

// The plain migratepage operation: moves the index entry, copies the data and flags.
int migrate_page(struct address_space *mapping, struct page *newpage, struct page *page, int mode);
// Moves a page's index entry (or, without a mapping, its identity) to
// newpage when nobody beyond the expected holders has a reference: 0 or -EAGAIN.
int migrate_page_move_mapping(struct address_space *mapping, struct page *newpage, struct page *page,
                              int extra_count);
void migrate_page_copy(struct page *newpage, struct page *page);
void migrate_page_states(struct page *newpage, struct page *page);
// The migratepage operation of pages that carry buffer heads; the second
// refuses pages whose buffers are in use.
int buffer_migrate_page(struct address_space *mapping, struct page *newpage, struct page *page, int mode);
int buffer_migrate_page_norefs(struct address_space *mapping, struct page *newpage, struct page *page,
                               int mode);

// Non-LRU movable pages: the owner's address space tagged 2 in `mapping`;
// the `reclaim` flag marks them isolated.
static inline bool PageIsolated(const struct page *page) { return PageReclaim(page); }
static inline void __SetPageIsolated(struct page *page) { __SetPageReclaim(page); }
static inline void __ClearPageIsolated(struct page *page) { __ClearPageReclaim(page); }
void __SetPageMovable(struct page *page, struct address_space *mapping);
void __ClearPageMovable(struct page *page);
// Tagged movable and its owner can isolate it.
bool PageMovable(struct page *page);
// 0 when the owner isolated the page (a reference is taken), else -EBUSY.
int movable_page_isolate(struct page *page, int mode);
void movable_page_putback(struct page *page);
// Returns every page of the list to its LRU list or its owner.
void isolated_pages_putback(struct list_head *list);
int migration_drain_local(void);

// Replaces the migration entries that name `old` by entries of `newpage`
// (or of old itself when the move failed).
void migration_entries_remove(struct page *old, struct page *newpage);
