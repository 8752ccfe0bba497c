// Swap areas, their slots and the swap cache: the on-disk header, the area
// record, slot use counts, the swap-cache spaces and the page I/O, as the
// rest of the kernel sees them.
#pragma once

#include "nolvo/gfp.h"
#include "nolvo/list.h"
#include "nolvo/mutex.h"
#include "nolvo/prio_list.h"
#include "nolvo/rbtree.h"
#include "nolvo/swapops.h"
#include "nolvo/types.h"
#include "nolvo/workqueue.h"

struct page;
struct file;
struct bdev;
struct address_space;
struct vm_area_struct;
struct fault_desc;
struct writeback_request;
struct bio;

// ---- the on-disk header (page 0 of an area) ---------------------------------------------------

#define SWAP_SIGNATURE "SWAPSPACE2"
#define SWAP_SIGNATURE_LEN 10
#define SWAP_MAX_BAD_PAGES 637

struct swap_disk_header {
  u8 boot_area[1024];
  u32 version;
  u32 last_slot;
  u32 bad_page_count;
  u8 unused[500];
  u32 bad_pages[SWAP_MAX_BAD_PAGES];
  u8 pad[2];
  char signature[SWAP_SIGNATURE_LEN];
};
static_assert(sizeof(struct swap_disk_header) == 4096);
static_assert(__builtin_offsetof(struct swap_disk_header, version) == 1024);
static_assert(__builtin_offsetof(struct swap_disk_header, last_slot) == 1028);
static_assert(__builtin_offsetof(struct swap_disk_header, bad_page_count) == 1032);
static_assert(__builtin_offsetof(struct swap_disk_header, bad_pages) == 1536);
static_assert(__builtin_offsetof(struct swap_disk_header, signature) == 4086);

// ---- the area record ----------------------------------------------------------------------------

enum : u32 {
  SWP_IN_USE = 0x1,
  SWP_WRITEOK = 0x2,
  SWP_CAN_DISCARD = 0x4,
  SWP_NONROTATING = 0x10,
  SWP_HAS_CONTINUATIONS = 0x20,
  SWP_ON_BLOCKDEV = 0x40,
  SWP_FS_ACTIVATED = 0x80,
  SWP_THROUGH_FS = 0x100,
  SWP_DISCARD_AT_START = 0x200,
  SWP_DISCARD_FREED = 0x400,
  SWP_STABLE_PAGES = 0x800,
  SWP_SYNC_IO = 0x1000,
  SWP_LIVE = 0x2000,
  SWP_SCANNER_UNIT = 0x4000,
};

// swapon's flag word.
#define SWAPON_PREFER 0x8000
#define SWAPON_PRIO_MASK 0x7fff
#define SWAPON_DISCARD 0x10000
#define SWAPON_DISCARD_ONCE 0x20000
#define SWAPON_DISCARD_PAGES 0x40000
#define SWAPON_FLAGS_VALID 0x7ffff

// Usage byte of a slot.
#define SLOT_COUNT_MAX 0x3e
#define SLOT_BAD 0x3f
#define SLOT_CACHED 0x40
#define SLOT_CONTINUED 0x80
#define SLOT_SHMEM 0xbf
#define CONT_DIGIT_MAX 0x7f
#define CONT_DIGIT_CONTINUED 0x80

#define SWAP_CLUSTER_SLOTS 256
#define SWAP_BATCH 64
#define SCAN_LATENCY_LIMIT 256
#define SWAP_SPACE_SHIFT 14
#define SWAP_SPACE_SLOTS (1u << SWAP_SPACE_SHIFT)

// A cluster record: a count (or the next cluster while listed) and flags.
#define CLUSTER_FREE 0x1u
#define CLUSTER_NO_NEXT 0x2u
struct swap_cluster {
  u32 data : 24;
  u32 flags : 8;
};
static_assert(sizeof(struct swap_cluster) == 4);
struct swap_cluster_list {
  struct swap_cluster head, tail;
};
// The cluster a processor is filling and the next slot to try in it.
struct swap_cpu_cluster {
  struct swap_cluster index;
  u32 next;
};

// A run of slots stored contiguously on disk.
struct swap_run {
  struct rb_tree_node node;
  u32 first_slot;
  u32 page_count;
  u64 first_block;
};

struct swap_info {
  u32 flags;
  s16 priority;
  struct prio_list_node active_node;
  s8 type;
  u32 slot_limit;
  u8 *usage_map;
  struct swap_cluster *clusters;
  struct swap_cluster_list free_cluster_list;
  struct swap_cluster_list discard_list;
  u32 lowest_free;
  u32 highest_bit;
  u32 usable_pages;
  u32 used_pages;
  u32 next_offset;
  u32 run_left;
  u32 next_offset_cpu;             // one processor: one cursor
  struct swap_cpu_cluster *cpu_cluster;
  struct rb_tree_root extents;
  struct swap_run *last_run;       // the run the last lookup found
  struct bdev *block_dev;
  struct file *file;
  int saved_block_size;
  struct work_item discard_job;
  struct prio_list_node avail_node;
  // Count-continuation pages per usage-map page (map page index → list head).
  struct list_head *cont_lists;
  u32 cont_list_count;
  u32 extent_count;
};

extern struct swap_info *swap_info_table[MAX_SWAPFILES];
extern unsigned int swap_area_count;
extern long nr_swap_pages;
extern struct prio_list_head swap_active_head;
extern int swap_rotating_count;

// ---- areas -----------------------------------------------------------------------------------------

// The largest number of slots a swap entry can encode in a page-table
// entry; the processor code may lower it.
unsigned long swap_max_pages_generic(void);
// Activates / deactivates the area a kernel path names (the system calls
// copy the user's path first): 0 or a negative error.
int swapon_path(const char *path, int flags);
int swapoff_path(const char *path);
int add_swap_extent(struct swap_info *si, unsigned long start_slot, unsigned long nr_pages, u64 start_block);
int swapfile_map_blocks(struct swap_info *si, struct file *file, u64 *span);
// Pages of all swap areas and the free ones among them (/proc/meminfo).
void swap_info_totals(unsigned long *total, unsigned long *free);
// Brings every page of an area back into memory: 0, -ENOMEM or -EINTR.
int swap_unuse_area(unsigned int type, bool frontswap, unsigned long pages_to_unuse);

// ---- slots ----------------------------------------------------------------------------------------

struct swap_info *swap_info_get(swp_entry_t entry);
struct swap_info *get_swap_device(swp_entry_t entry);
struct swap_info *swap_entry_area(swp_entry_t entry);
struct swap_info *page_swap_area(struct page *page);
struct address_space *__page_file_mapping(struct page *page);
unsigned long __page_file_index(struct page *page);
u64 swap_slot_sector(struct page *page);
u64 swap_slot_device_page(struct page *page, struct bdev **bdev);

int swap_entry_count(swp_entry_t entry);
int page_swap_count(struct page *page);
int swap_entry_full_count(swp_entry_t entry);

swp_entry_t swap_alloc_for_page(struct page *page);
int swap_alloc_slots(int wanted, swp_entry_t *entries);
// Changes a slot's use count by `usage` (1, SLOT_CACHED or SLOT_SHMEM): 0 or a negative error.
int swap_slot_dup(swp_entry_t entry, unsigned char usage);
// Raises the use count of a slot a copied page-table entry holds: 0 or -ENOMEM.
int swap_entry_duplicate(swp_entry_t entry);
int swap_slot_claim_cache(swp_entry_t entry);
void swap_slot_mark_shmem(swp_entry_t entry);
void swap_slot_put(swp_entry_t entry);
void swap_slot_release_cache(struct page *page, swp_entry_t entry);
// Drops a zapped entry's use of its slot, with the cached page at the last
// use: 1 (also for migration entries), 0 for an invalid entry.
int swap_entry_free_and_reclaim(swp_entry_t entry);
int swap_cache_try_free_page(struct page *page);
bool swap_page_reusable(struct page *page, int *total);
// Throttles the allocator of a page for the swap rate of its block group.
void swap_rate_throttle_for_cgroup(struct page *page, gfp_t gfp);
void swap_slots_free_batch(swp_entry_t *entries, int n);
// The queued discards of an area (its discard job; also run by the cluster pick).
void swap_run_queued_discards(struct swap_info *si);
// Whether swap counts as full for a page's group (more than half used).
bool swap_full_for_page(struct page *page);

// Slot caches.
void enable_swap_slots_cache(void);
void slot_cache_disable(void);
void slot_cache_reenable(void);
void slot_cache_free_slot(swp_entry_t entry);
extern bool slot_cache_enabled;
extern bool slot_cache_active;
// Entries waiting in the allocation side of the cache (tests and reports).
int slot_cache_alloc_count(void);

// ---- the swap cache ------------------------------------------------------------------------------

struct swap_cache_stats {
  u32 added, deleted, found, lookups;
};
extern struct swap_cache_stats swap_cache_info;
extern bool vma_ra_enabled;
extern int page_cluster;
extern u32 cluster_ra_last_offset, cluster_ra_last_window;
extern atomic_t cluster_ra_hits;

// The swap-cache space of an entry value (null when its area has none).
struct address_space *swap_cache_space_of(unsigned long entry);
int swap_cache_spaces_create(unsigned int type, unsigned long nr_slots);
void swap_cache_spaces_destroy(unsigned int type);
int swap_cache_insert(struct page *page, swp_entry_t entry, gfp_t gfp, void **shadowp);
void swap_cache_remove_locked(struct page *page, swp_entry_t entry, void *shadow);
void swap_cache_remove(struct page *page);
// Puts `newpage` into the swap-cache slot `old` holds (both locked; the
// space's lock is taken here): the move migration makes.
void swap_cache_replace_page(struct page *old, struct page *newpage);
bool swap_add_page(struct page *page);
struct page *swap_cache_lookup(swp_entry_t entry, struct vm_area_struct *area, unsigned long addr);
void *swap_cache_shadow_lookup(swp_entry_t entry);
struct page *incore_page_lookup(struct address_space *mapping, unsigned long index);
struct page *swap_cache_get_or_alloc(swp_entry_t entry, gfp_t gfp, struct vm_area_struct *area, unsigned long addr,
                                     bool *is_new);
struct page *swap_cache_read_page(swp_entry_t entry, gfp_t gfp, struct vm_area_struct *area, unsigned long addr,
                                  bool sync);
struct page *swap_readahead(swp_entry_t entry, gfp_t gfp, struct fault_desc *desc);
struct page *swap_readahead_cluster(swp_entry_t entry, gfp_t gfp, struct vm_area_struct *area, unsigned long addr);
// The window cluster read-ahead takes for a slot (it updates the memory of the last one).
unsigned int swapin_window(unsigned long offset);
// The window area read-ahead proposes for a fault from the area's word
// (stored back); 0 means no read-ahead.
unsigned int swap_vma_window(struct vm_area_struct *area, unsigned long addr, unsigned int max_window);
void swap_cache_clear_shadows(unsigned int type, unsigned long first, unsigned long last);
void swap_page_release(struct page *page);
// Drops references of pages being unmapped, freeing swap-cache copies of
// those no longer mapped; drains the local LRU batches first.
void release_pages_dropping_swap_cache(struct page **pages, int nr);
unsigned long swap_cache_total_pages(void);
// Pages in the swap cache (/proc/meminfo "SwapCached").
unsigned long swap_cache_page_count(void);
void swap_cache_report(void);
extern const struct aops swap_aops;

// ---- page I/O -------------------------------------------------------------------------------------

int swap_page_writeout(struct page *page, struct writeback_request *wbc);
int __swap_writepage(struct page *page, struct writeback_request *wbc, void (*done)(struct bio *));
int swap_page_read(struct page *page, bool sync);
int swap_page_set_dirty(struct page *page);
struct bio *swap_bio_build(gfp_t gfp, struct page *page, void (*done)(struct bio *));
void swap_write_done(struct bio *bio);
void swap_read_done(struct bio *bio);
