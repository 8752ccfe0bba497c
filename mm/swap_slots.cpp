// Swap slots: the lookups from an entry to its area, the one-byte use count
// of every slot with its count-continuation pages, the clusters of
// solid-state areas, the slot scanner, batched freeing and the slot cache
// that hands out and takes back slots 64 at a time.
#include "nolvo/kernel.h"
#include "nolvo/bdev.h"
#include "nolvo/blkdev.h"
#include "nolvo/backing-dev.h"
#include "nolvo/blk-cgroup.h"
#include "nolvo/cpuhotplug.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/gendisk.h"
#include "nolvo/highmem.h"
#include "nolvo/mm.h"
#include "nolvo/mm_util.h"
#include "nolvo/mutex.h"
#include "nolvo/page-flags.h"
#include "nolvo/pagemap.h"
#include "nolvo/printk.h"
#include "nolvo/random.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/sort.h"
#include "nolvo/spinlock.h"
#include "nolvo/swap.h"
#include "nolvo/swap_cgroup.h"
#include "nolvo/writeback.h"

// Hands out swap slots, counts their users and returns them to their areas. An allocation goes
// from swap_alloc_for_page through the slot cache to swap_alloc_slots, which walks the available
// areas, and on to swap_scan_slots, which takes slots from one of them. swap_slot_dup and
// swap_slot_put_area then change the slot's use byte. When the last use goes, slot_cache_free_slot
// passes the slot, at once or in a batch, to swap_slots_free_batch, which reopens it. Functions
// that take swap_lock themselves must be called without it.
struct swap_info *swap_info_table[MAX_SWAPFILES];
unsigned int swap_area_count;
// Slots still open to allocation. swap_alloc_slots subtracts before it scans and
// swap_slots_free_batch adds back, so slots parked on either side of the slot cache are not
// counted.
long nr_swap_pages;
// Areas that may still have room: account_taken unlinks an area that fills up, and
// swap_slots_free_batch links it again when a slot comes back.
struct prio_list_head swap_avail_head = PRIO_LIST_HEAD_INIT(swap_avail_head);
// Guards every area's slot fields and the lists (interrupts off: the
// return side of the slot cache may run with them disabled).
DEFINE_SPINLOCK(swap_lock);

namespace {

inline swp_entry_t entry_of(const struct swap_info *si, unsigned long offset) {
  return swp_entry((unsigned int)si->type, offset);
}
inline bool nonrot(const struct swap_info *si) { return si->flags & SWP_NONROTATING; }

// ---- clusters ------------------------------------------------------------------------------------

inline bool cluster_list_empty(const struct swap_cluster_list *l) { return l->head.flags & CLUSTER_NO_NEXT; }

// The links live in the clusters themselves: the data of a listed cluster is the index of the next
// one, while the data of a cluster in use counts its taken slots.
void cluster_list_add_tail(struct swap_info *si, struct swap_cluster_list *l, u32 idx) {
  if (cluster_list_empty(l)) {
    l->head = {idx, 0};
    l->tail = {idx, 0};
  } else {
    struct swap_cluster *tail = &si->clusters[l->tail.data];
    // Just the link may change. If CLUSTER_FREE were lost here, cluster_use would later take the
    // link for a use count.
    u32 keep = tail->flags;
    *tail = {idx, keep};
    l->tail.data = idx;
  }
}

u32 cluster_list_del_first(struct swap_info *si, struct swap_cluster_list *l) {
  u32 idx = l->head.data;
  // The last cluster leaves. Both ends get CLUSTER_NO_NEXT, because index 0 is a real cluster and
  // cannot stand for an empty list.
  if (l->tail.data == idx) {
    l->head = {0, CLUSTER_NO_NEXT};
    l->tail = {0, CLUSTER_NO_NEXT};
  } else {
    l->head.data = si->clusters[idx].data;
  }
  return idx;
}

void cluster_mark_free_tail(struct swap_info *si, u32 idx) {
  si->clusters[idx] = {0, CLUSTER_FREE};
  cluster_list_add_tail(si, &si->free_cluster_list, idx);
}

// A slot taken: its cluster leaves the free list when it was free.
void cluster_use(struct swap_info *si, unsigned long offset) {
  if (!si->clusters) return;
  u32 idx = (u32)(offset / SWAP_CLUSTER_SLOTS);
  struct swap_cluster *c = &si->clusters[idx];
  if (c->flags & CLUSTER_FREE) {
    // Only the head of the free list is ever handed out.
    if (!cluster_list_empty(&si->free_cluster_list) && si->free_cluster_list.head.data == idx)
      cluster_list_del_first(si, &si->free_cluster_list);
    *c = {0, 0};
  }
  c->data = c->data + 1;
}

// A slot freed: a cluster reaching 0 goes to discard or back to the free list.
void cluster_unuse(struct swap_info *si, unsigned long offset) {
  if (!si->clusters) return;
  u32 idx = (u32)(offset / SWAP_CLUSTER_SLOTS);
  struct swap_cluster *c = &si->clusters[idx];
  if (c->data) c->data = c->data - 1;
  if (c->data) return;
  if ((si->flags & (SWP_WRITEOK | SWP_DISCARD_FREED)) == (SWP_WRITEOK | SWP_DISCARD_FREED)) {
    // SLOT_BAD closes the whole cluster until its discard is done. With zero bytes a scan could
    // hand out a slot whose new data the discard would then throw away.
    memset(si->usage_map + idx * SWAP_CLUSTER_SLOTS, SLOT_BAD, SWAP_CLUSTER_SLOTS);
    cluster_list_add_tail(si, &si->discard_list, idx);
    schedule_work(&si->discard_job);
    return;
  }
  cluster_mark_free_tail(si, idx);
}

// In a free cluster other than the one about to be handed out, or in one being discarded.
bool cluster_conflict(struct swap_info *si, unsigned long offset) {
  u32 idx = (u32)(offset / SWAP_CLUSTER_SLOTS);
  if (si->usage_map[offset] == SLOT_BAD) return true;
  // The list is singly linked and cluster_use unlinks nothing but its head, so a slot in a free
  // cluster further back must not be taken.
  return (si->clusters[idx].flags & CLUSTER_FREE) && !cluster_list_empty(&si->free_cluster_list) &&
         si->free_cluster_list.head.data != idx;
}

} // namespace

// ---- discards ---------------------------------------------------------------------------------------

namespace {

struct swap_run *run_of_slot(struct swap_info *si, unsigned long slot) {
  // Neighbouring slots usually lie in the same run, so the last one found is tried before the
  // tree. A slot that no run covers gives nullptr.
  struct swap_run *r = si->last_run;
  if (r && slot >= r->first_slot && slot < r->first_slot + r->page_count) return r;
  struct rb_tree_node *n = si->extents.node;
  while (n) {
    r = rb_entry(n, struct swap_run, node);
    if (slot < r->first_slot)
      n = n->left;
    else if (slot >= r->first_slot + r->page_count)
      n = n->right;
    else {
      si->last_run = r;
      return r;
    }
  }
  return nullptr;
}

// Discards `nr` slots from `slot` on the device, one extent at a time.
void discard_slots(struct swap_info *si, unsigned long slot, unsigned long nr) {
  while (nr) {
    struct swap_run *r = run_of_slot(si, slot);
    if (!r) return;
    // A range may cross runs. With a run of slots 0 to 299 starting at block 1000, discarding 256
    // slots from 256 first covers 300 - 256 = 44 at block 1256; the other 212 are looked up again
    // from slot 300.
    unsigned long in_run = r->first_slot + r->page_count - slot;
    unsigned long n = min(in_run, nr);
    u64 block = r->first_block + (slot - r->first_slot);
    if (si->block_dev) blkdev_issue_discard(si->block_dev, block << 3, (u64)n << 3, GFP_NOIO, 0);
    slot += n;
    nr -= n;
  }
}

} // namespace

void swap_run_queued_discards(struct swap_info *si) {
  unsigned long flags;
  spin_lock_irqsave(&swap_lock, flags);
  while (!cluster_list_empty(&si->discard_list)) {
    u32 idx = cluster_list_del_first(si, &si->discard_list);
    // The device is called without the lock. Meanwhile the cluster is on neither list and its
    // slots read SLOT_BAD, so allocation leaves it alone.
    spin_unlock_irqrestore(&swap_lock, flags);
    discard_slots(si, (unsigned long)idx * SWAP_CLUSTER_SLOTS, SWAP_CLUSTER_SLOTS);
    spin_lock_irqsave(&swap_lock, flags);
    cluster_mark_free_tail(si, idx);
    memset(si->usage_map + idx * SWAP_CLUSTER_SLOTS, 0, SWAP_CLUSTER_SLOTS);
  }
  spin_unlock_irqrestore(&swap_lock, flags);
}

// ---- lookups -----------------------------------------------------------------------------------------

struct swap_info *swap_entry_area(swp_entry_t entry) {
  unsigned int type = swp_type(entry);
  return type < MAX_SWAPFILES && type < swap_area_count ? READ_ONCE(swap_info_table[type]) : nullptr;
}

struct swap_info *page_swap_area(struct page *page) { return swap_entry_area({page->private_data}); }

// Succeeds for a slot whose use byte is nonzero and logs the first check that fails. The order
// matters: usage_map may be indexed only after the offset has passed slot_limit.
struct swap_info *swap_info_get(swp_entry_t entry) {
  if (!entry.val) return nullptr;
  const char *why;
  struct swap_info *si = swap_entry_area(entry);
  unsigned long offset = swp_offset(entry);
  if (!si)
    why = "Bad swap file entry ";
  else if (!(si->flags & SWP_IN_USE))
    why = "Unused swap file entry ";
  else if (offset >= si->slot_limit)
    why = "Bad swap offset entry ";
  else if (!si->usage_map[offset])
    why = "Unused swap offset entry ";
  else
    return si;
  pr_err("swap_info_get: %s%08lx\n", why, entry.val);
  return nullptr;
}

// Looser than swap_info_get: the use byte is not examined, and an area that is not live or an
// offset past the end gives nullptr without a message. Callers must judge the byte themselves.
struct swap_info *get_swap_device(swp_entry_t entry) {
  if (!entry.val) return nullptr;
  struct swap_info *si = swap_entry_area(entry);
  if (!si) {
    pr_err("%s: %s%08lx\n", "get_swap_device", "Bad swap file entry ", entry.val);
    return nullptr;
  }
  if (!(READ_ONCE(si->flags) & SWP_LIVE) || swp_offset(entry) >= si->slot_limit) return nullptr;
  return si;
}

struct address_space *__page_file_mapping(struct page *page) {
  struct swap_info *si = page_swap_area(page);
  return si && si->file ? si->file->f_mapping : nullptr;
}

unsigned long __page_file_index(struct page *page) { return page->private_data & SWP_OFFSET_MASK; }

u64 swap_slot_device_page(struct page *page, struct bdev **bdev) {
  swp_entry_t entry = {page->private_data};
  struct swap_info *si = swap_entry_area(entry);
  unsigned long slot = swp_offset(entry);
  struct swap_run *r = run_of_slot(si, slot);
  BUG_ON(!r);
  // A swap file's runs are blocks of the device its filesystem lives on.
  if (bdev) *bdev = si->block_dev ? si->block_dev : si->file->f_mapping->host->i_sb->s_bdev;
  return r->first_block + (slot - r->first_slot);
}

// A page is eight 512-byte sectors, so device page 1256 starts at sector 10048.
u64 swap_slot_sector(struct page *page) { return swap_slot_device_page(page, nullptr) << 3; }

// ---- counts and count continuation ----------------------------------------------------------------------

namespace {

// One list serves all slots whose use bytes share a page of the usage map. The heads are allocated
// zeroed, so a null next marks a list that was never set up and must not be walked.
inline struct list_head *cont_list_of(struct swap_info *si, unsigned long offset) {
  unsigned long p = offset >> PAGE_SHIFT;
  if (!si->cont_lists || p >= si->cont_list_count) return nullptr;
  struct list_head *l = &si->cont_lists[p];
  return l->next ? l : nullptr;
}

// A slot's digit in a continuation page (a high-memory page, mapped for the access).
inline u8 digit_get(struct page *page, unsigned long offset) {
  u8 *map = (u8 *)kmap_atomic(page);
  u8 d = map[offset & (PAGE_SIZE - 1)];
  kunmap_atomic(map);
  return d;
}
inline void digit_set(struct page *page, unsigned long offset, u8 d) {
  u8 *map = (u8 *)kmap_atomic(page);
  map[offset & (PAGE_SIZE - 1)] = d;
  kunmap_atomic(map);
}

// Carries into (or borrows from) the continuation digits of a slot whose
// byte holds count bits c: whether the count could move there.
bool swap_count_carry(struct swap_info *si, unsigned long offset, u8 c) {
  struct list_head *head = cont_list_of(si, offset);
  if (!head || list_empty(head)) return false;
  struct page *first = list_first_entry(head, struct page, lru);
  if (c == SLOT_COUNT_MAX) {
    // First overflow: the page was not zeroed for this slot, so the digit is written.
    digit_set(first, offset, 1);
    return true;
  }
  if (c == (SLOT_COUNT_MAX | SLOT_CONTINUED)) {
    struct page *p = first;
    while (digit_get(p, offset) == (CONT_DIGIT_MAX | CONT_DIGIT_CONTINUED)) {
      BUG_ON(p->lru.next == head);
      p = list_next_entry(p, lru);
    }
    if (digit_get(p, offset) == CONT_DIGIT_MAX) {
      // The top digit is full and there is no page for another. Nothing has been changed yet, so
      // swap_slot_dup can report -ENOMEM and the increment can be repeated once a page is added.
      if (p->lru.next == head) return false;
      p = list_next_entry(p, lru);
      // The page may hold an old value for this slot, so the new digit is cleared before it is
      // raised to 1.
      digit_set(p, offset, 0);
    }
    digit_set(p, offset, (u8)(digit_get(p, offset) + 1));
    // The full digits below wrap to 0 and stay continued. A count of 8063 is byte 62 and digit
    // 127; one more gives byte 0, digit 0 and a second digit of 1, which is 8064.
    while (p != first) {
      p = list_prev_entry(p, lru);
      digit_set(p, offset, CONT_DIGIT_CONTINUED);
    }
    return true;
  }
  // Decrement of a count whose byte reads SLOT_CONTINUED.
  struct page *p = first;
  // A digit of 0 that continues has nothing to lend, so the borrow moves up to the first digit
  // that has.
  while (digit_get(p, offset) == CONT_DIGIT_CONTINUED) {
    BUG_ON(p->lru.next == head);
    p = list_next_entry(p, lru);
  }
  BUG_ON(digit_get(p, offset) == 0);
  digit_set(p, offset, (u8)(digit_get(p, offset) - 1));
  // The digit below must keep its continued bit as long as this one still has a value or a
  // successor; at 0 the digit drops out of the number.
  u8 carry = digit_get(p, offset) ? CONT_DIGIT_CONTINUED : 0;
  bool earlier = false;
  while (p != first) {
    p = list_prev_entry(p, lru);
    // Undoing the step from 8063 to 8064: the second digit falls from 1 to 0, the first becomes
    // 127 without a continued bit, and the byte goes back to 62, still continued.
    digit_set(p, offset, CONT_DIGIT_MAX | carry);
    carry = CONT_DIGIT_CONTINUED;
    earlier = true;
  }
  // False means that no digit is left in use, and swap_slot_put_locked then clears SLOT_CONTINUED
  // from the byte.
  return earlier || carry;
}

// Adds a continuation page for a slot whose count bits are full: 0 or -ENOMEM.
int swap_count_add_page(swp_entry_t entry, gfp_t gfp) {
  // Allocated before the spinlock is taken. A failure is not reported until it is clear that the
  // page is needed.
  struct page *page = alloc_page(gfp | __GFP_HIGHMEM);
  struct swap_info *si = get_swap_device(entry);
  if (!si) {
    if (page) __free_page(page);
    return 0;
  }
  unsigned long offset = swp_offset(entry);
  unsigned long flags;
  spin_lock_irqsave(&swap_lock, flags);
  u8 b = si->usage_map[offset] & (u8)~SLOT_CACHED;
  int ret = 0;
  // The count bits have room again, so no page is needed; 0 tells the caller to try the increment
  // once more.
  if ((b & ~SLOT_CONTINUED) != SLOT_COUNT_MAX) goto out;
  if (!page) {
    ret = -ENOMEM;
    goto out;
  }
  if (!si->cont_lists) {
    // The list heads of every usage-map page, set up the first time.
    spin_unlock_irqrestore(&swap_lock, flags);
    u32 n = (u32)DIV_ROUND_UP(si->slot_limit, PAGE_SIZE);
    struct list_head *lists = (struct list_head *)kzalloc(n * sizeof(*lists), GFP_ATOMIC);
    spin_lock_irqsave(&swap_lock, flags);
    if (!lists) {
      ret = -ENOMEM;
      goto out;
    }
    // The lock was open during the allocation, so another caller may have installed the lists.
    // Those may already hold pages and must stay.
    if (si->cont_lists)
      kfree(lists);
    else {
      si->cont_lists = lists;
      si->cont_list_count = n;
    }
  }
  {
    struct list_head *head = &si->cont_lists[offset >> PAGE_SHIFT];
    if (!head->next) {
      INIT_LIST_HEAD(head);
      si->flags |= SWP_HAS_CONTINUATIONS;
    }
    // An existing page has room unless the count runs on through every page
    // with each digit's value full (0x7f, with or without its continued bit).
    u8 prev = b;
    struct page *p;
    list_for_each_entry(p, head, lru) {
      // The number ends before this page, so the page can take the slot's next digit and no new
      // one is needed.
      if (!(prev & SLOT_CONTINUED)) goto out;
      prev = digit_get(p, offset);
      if ((prev & CONT_DIGIT_MAX) != CONT_DIGIT_MAX) goto out;
    }
    list_add_tail(&page->lru, head);
    // The list owns the page now; the null keeps the common exit from freeing it.
    page = nullptr;
  }
out:
  spin_unlock_irqrestore(&swap_lock, flags);
  if (page) __free_page(page);
  return ret;
}

} // namespace

// Returns the byte without its cache bit. For a continued count that includes SLOT_CONTINUED, so
// the result shows that the slot is in use but not how often; swap_entry_full_count adds up the
// digits.
int swap_entry_count(swp_entry_t entry) {
  struct swap_info *si = get_swap_device(entry);
  return si ? si->usage_map[swp_offset(entry)] & ~SLOT_CACHED : 0;
}

int page_swap_count(struct page *page) {
  swp_entry_t entry = {page->private_data};
  struct swap_info *si = swap_info_get(entry);
  return si ? si->usage_map[swp_offset(entry)] & ~SLOT_CACHED : 0;
}

int swap_entry_full_count(swp_entry_t entry) {
  struct swap_info *si = get_swap_device(entry);
  if (!si) return 0;
  unsigned long offset = swp_offset(entry);
  u8 b = si->usage_map[offset];
  int count = b & SLOT_BAD;
  if (!(b & SLOT_CONTINUED)) return count;
  struct list_head *head = cont_list_of(si, offset);
  if (!head) return count;
  // The first digit counts in units of 63, the next in units of 63 * 128 = 8064. Byte count 5 with
  // digits 127 and 2 gives 5 + 8001 + 16128 = 24134.
  int n = 63;
  struct page *p;
  list_for_each_entry(p, head, lru) {
    u8 d = digit_get(p, offset);
    count += (d & CONT_DIGIT_MAX) * n;
    if (!(d & CONT_DIGIT_CONTINUED)) break;
    n *= 128;
  }
  return count;
}

// ---- reference changes -------------------------------------------------------------------------------

int swap_slot_dup(swp_entry_t entry, unsigned char usage) {
  struct swap_info *si = get_swap_device(entry);
  if (!si) return -EINVAL;
  unsigned long offset = swp_offset(entry);
  unsigned long flags;
  spin_lock_irqsave(&swap_lock, flags);
  u8 b = si->usage_map[offset];
  u8 cache = b & SLOT_CACHED;
  u8 c = b & (u8)~SLOT_CACHED;
  int err = 0;
  if (c == SLOT_BAD) {
    err = -ENOENT;
  } else if (usage == SLOT_CACHED) {
    // The cache bit can be claimed just once, and only on a slot that still has users; of two
    // tasks racing to claim it, the later one gets -EEXIST.
    if (!cache && c)
      cache = SLOT_CACHED;
    else if (cache)
      err = -EEXIST;
    else
      err = -ENOENT;
  } else if (c || cache) {
    if ((c & ~SLOT_CONTINUED) < SLOT_COUNT_MAX)
      c += usage;
    else if ((c & ~SLOT_CONTINUED) > SLOT_COUNT_MAX)
      err = -EINVAL;
    else if (swap_count_carry(si, offset, c))
      c = SLOT_CONTINUED;
    else
      err = -ENOMEM;
  } else {
    err = -ENOENT;
  }
  si->usage_map[offset] = c | cache;
  spin_unlock_irqrestore(&swap_lock, flags);
  return err;
}

// The increment is repeated after each added page, because the first attempt left the count as it
// was. Errors other than -ENOMEM end the loop and return 0.
int swap_entry_duplicate(swp_entry_t entry) {
  // Only a continuation page that cannot be had fails the copy.
  int err = 0;
  while (!err && swap_slot_dup(entry, 1) == -ENOMEM) err = swap_count_add_page(entry, GFP_ATOMIC);
  return err;
}

int swap_slot_claim_cache(swp_entry_t entry) { return swap_slot_dup(entry, SLOT_CACHED); }

void swap_slot_mark_shmem(swp_entry_t entry) { swap_slot_dup(entry, SLOT_SHMEM); }

namespace {

// Drops one use; the new byte (0 when the slot must be freed).
u8 swap_slot_put_locked(struct swap_info *si, unsigned long offset) {
  u8 b = si->usage_map[offset];
  u8 cache = b & SLOT_CACHED;
  u8 c = b & (u8)~SLOT_CACHED;
  // SLOT_SHMEM is a mark and not a number, so a single put clears it completely.
  if (c == SLOT_SHMEM) {
    c = 0;
  } else if ((c & ~SLOT_CONTINUED) <= SLOT_COUNT_MAX) {
    if (c == SLOT_CONTINUED)
      c = swap_count_carry(si, offset, c) ? (SLOT_COUNT_MAX | SLOT_CONTINUED) : SLOT_COUNT_MAX;
    else if (c)
      c--;
  }
  u8 nb = c | cache;
  // After the last use the map keeps SLOT_CACHED instead of 0. A zero byte would let a scan take
  // the slot before swap_slots_free_batch has returned its charge and updated the counters. The 0
  // in the return value tells the caller to start that freeing.
  si->usage_map[offset] = nb ? nb : SLOT_CACHED;
  return nb;
}

u8 swap_slot_put_area(struct swap_info *si, swp_entry_t entry) {
  unsigned long flags;
  spin_lock_irqsave(&swap_lock, flags);
  u8 nb = swap_slot_put_locked(si, swp_offset(entry));
  spin_unlock_irqrestore(&swap_lock, flags);
  // Done after unlocking, because the freeing path may take swap_lock itself.
  if (!nb) slot_cache_free_slot(entry);
  return nb;
}

} // namespace

void swap_slot_put(swp_entry_t entry) {
  struct swap_info *si = swap_info_get(entry);
  if (si) swap_slot_put_area(si, entry);
}

void swap_slot_release_cache(struct page *page, swp_entry_t entry) {
  (void)page;
  struct swap_info *si = swap_info_get(entry);
  if (!si) return;
  unsigned long offset = swp_offset(entry);
  unsigned long flags;
  spin_lock_irqsave(&swap_lock, flags);
  u8 c = si->usage_map[offset] & (u8)~SLOT_CACHED;
  // As in swap_slot_put_locked, a slot without users stays reserved by SLOT_CACHED until it is
  // really freed.
  si->usage_map[offset] = c ? c : SLOT_CACHED;
  spin_unlock_irqrestore(&swap_lock, flags);
  if (!c) slot_cache_free_slot(entry);
}

bool swap_full_for_page(struct page *page) { return memcg_swap_full(page); }

namespace {

constexpr int TRY_ANY = 0x1, TRY_UNMAPPED = 0x2, TRY_FULL = 0x4;

// Frees a slot that only the swap cache holds: 1 when freed.
int swap_slot_try_reclaim(struct swap_info *si, unsigned long offset, int mode) {
  swp_entry_t entry = entry_of(si, offset);
  struct address_space *space = swap_cache_space_of(entry.val);
  if (!space) return 0;
  struct page *page = find_get_page(space, offset);
  if (!page) return 0;
  int ret = 0;
  // A page locked by someone else is skipped rather than waited for; the slot then simply stays
  // taken.
  if (trylock_page(page)) {
    if ((mode & TRY_ANY) || ((mode & TRY_UNMAPPED) && !page_mapped(page)) ||
        ((mode & TRY_FULL) && swap_full_for_page(page)))
      ret = swap_cache_try_free_page(page);
    unlock_page(page);
  }
  put_page(page);
  return ret;
}

} // namespace

int swap_entry_free_and_reclaim(swp_entry_t entry) {
  // Types from MAX_SWAPFILES up belong to no swap area, so they count as handled and nothing is
  // touched.
  if (swp_type(entry) >= MAX_SWAPFILES) return 1;
  struct swap_info *si = swap_info_get(entry);
  if (!si) return 0;
  // The swap cache is now the last holder. Its page is dropped if nobody maps it or if swap is
  // getting full.
  if (swap_slot_put_area(si, entry) == SLOT_CACHED)
    swap_slot_try_reclaim(si, swp_offset(entry), TRY_UNMAPPED | TRY_FULL);
  return 1;
}

int swap_cache_try_free_page(struct page *page) {
  if (!(PageSwapBacked(page) && page_flag_test(page, PG_swapcache))) return 0;
  if (PageWriteback(page)) return 0;
  if (page_swap_count(page)) return 0;
  swap_cache_remove(page);
  // The slot may be reused from here on, which leaves memory with the last copy. The page must be
  // dirty, or reclaim could drop it without writing it out.
  SetPageDirty(page);
  return 1;
}

// Reports whether the caller's use is the last one, counting mappings plus swap references. A sole
// user of a cached page also gets it taken out of the swap cache, unless it is being written.
bool swap_page_reusable(struct page *page, int *total) {
  bool cached = PageSwapBacked(page) && page_flag_test(page, PG_swapcache);
  int count = __page_mapcount(page) + (cached ? page_swap_count(page) : 0);
  if (total) *total = count;
  if (count == 1 && cached) {
    if (PageWriteback(page)) {
      struct swap_info *si = page_swap_area(page);
      // On such an area the content must not change while the write is running, so the page cannot
      // be reused yet. On others it can, and it just stays in the cache.
      if (si && (si->flags & SWP_STABLE_PAGES)) return false;
    } else {
      swap_cache_remove(page);
      SetPageDirty(page);
    }
  }
  return count <= 1;
}

// A swap-backed allocation of a congested I/O group (or of a group below
// one) is delayed at the return to user mode, through the first available
// area that has a block device.
void swap_rate_throttle_for_cgroup(struct page *page, gfp_t gfp) {
  (void)page;
  // Nothing is needed when the allocation may not start I/O, the group is not congested, or the
  // task already has a delay pending.
  if (!(gfp & __GFP_IO) || !blk_cgroup_congested() || current_task->blkcg_delay_queue) return;
  unsigned long flags;
  local_irq_save(flags);
  struct request_queue *q = nullptr;
  struct prio_list_node *pos;
  list_for_each_entry(pos, &swap_avail_head.node_list, node_link) {
    struct swap_info *si = container_of(pos, struct swap_info, avail_node);
    if (si->block_dev && si->block_dev->bd_gendisk) {
      q = si->block_dev->bd_gendisk->queue;
      break;
    }
  }
  local_irq_restore(flags);
  if (q) blkcg_arm_task_delay(q, true);
}

// ---- the scanner -------------------------------------------------------------------------------------

extern struct prio_list_head swap_avail_head;

namespace {

void avail_remove(struct swap_info *si) {
  if (!prio_list_node_unlinked(&si->avail_node)) prio_list_remove(&si->avail_node, &swap_avail_head);
}

// A slot taken: cluster, bounds, counts, and the area leaves the available list when full.
void account_taken(struct swap_info *si, unsigned long offset, u8 usage) {
  si->usage_map[offset] = usage;
  cluster_use(si, offset);
  // The bounds close in by one slot and may come to rest on a taken one, so scans still test the
  // use byte.
  if (offset == si->lowest_free) si->lowest_free++;
  if (offset == si->highest_bit) si->highest_bit--;
  si->used_pages++;
  // The full state is coded in the bounds: lowest_free at the limit and highest_bit at 0. The next
  // slot freed, say 37, is then below the one and above the other, and becomes both bounds.
  if (si->used_pages == si->usable_pages) {
    si->lowest_free = si->slot_limit;
    si->highest_bit = 0;
    avail_remove(si);
  }
}

// Drops the lock for a moment so that others (and the discard job) run.
void scan_yield(unsigned long *flags) {
  spin_unlock_irqrestore(&swap_lock, *flags);
  _cond_resched();
  spin_lock_irqsave(&swap_lock, *flags);
}

inline bool slot_takeable(struct swap_info *si, unsigned long offset, bool half_full) {
  // While swap is more than half used, a slot held by the cache alone is also offered; the caller
  // must reclaim it before taking it.
  u8 b = si->usage_map[offset];
  return !b || (half_full && b == SLOT_CACHED);
}

// The next slot of the processor's cluster: 0 when no cluster has one.
unsigned long cluster_pick(struct swap_info *si, unsigned long *flags) {
  struct swap_cpu_cluster *pc = si->cpu_cluster;
  for (;;) {
    if (pc->index.flags & CLUSTER_NO_NEXT) {
      if (!cluster_list_empty(&si->free_cluster_list)) {
        // The cluster is only looked at here and remains at the head of the free list until
        // cluster_use takes its first slot.
        pc->index = {si->free_cluster_list.head.data, 0};
        pc->next = pc->index.data * SWAP_CLUSTER_SLOTS;
      } else if (!cluster_list_empty(&si->discard_list)) {
        // swap_run_queued_discards takes the lock itself. The free list is examined afresh
        // afterwards, since the lists may have changed.
        spin_unlock_irqrestore(&swap_lock, *flags);
        swap_run_queued_discards(si);
        spin_lock_irqsave(&swap_lock, *flags);
        continue;
      } else {
        return 0;
      }
    }
    // The last cluster can be cut short by the end of the area.
    unsigned long end = min((unsigned long)si->slot_limit, (unsigned long)(pc->index.data + 1) * SWAP_CLUSTER_SLOTS);
    unsigned long t = pc->next;
    while (t < end && si->usage_map[t]) t++;
    if (t >= end) {
      pc->index = {0, CLUSTER_NO_NEXT};
      continue;
    }
    pc->next = (u32)(t + 1);
    return t;
  }
}

// Looks linearly for a takeable slot from `from` to highest_bit, then from
// lowest_free up to `from`: 0 when none.
unsigned long slow_scan(struct swap_info *si, unsigned long from, bool half_full, unsigned long *flags) {
  int budget = SCAN_LATENCY_LIMIT;
  // highest_bit is read again on each pass because scan_yield opens the lock. For the same reason
  // a slot returned from here is valid only while the lock stays held.
  for (unsigned long t = from; t <= si->highest_bit; t++) {
    if (slot_takeable(si, t, half_full)) return t;
    if (!--budget) {
      scan_yield(flags);
      budget = SCAN_LATENCY_LIMIT;
    }
  }
  for (unsigned long t = si->lowest_free; t < from && t <= si->highest_bit; t++) {
    if (slot_takeable(si, t, half_full)) return t;
    if (!--budget) {
      scan_yield(flags);
      budget = SCAN_LATENCY_LIMIT;
    }
  }
  return 0;
}

// Where a rotating area's next run starts: 256 consecutive free slots when
// there is room for them, else the cursor.
unsigned long rotating_start(struct swap_info *si, unsigned long start, unsigned long *flags) {
  // While a run is being used up the cursor is simply followed. At 0 a new run is looked for and
  // run_left is set for the 255 slots after its first.
  if (si->run_left--) return start;
  si->run_left = SWAP_CLUSTER_SLOTS - 1;
  if (si->usable_pages - si->used_pages < SWAP_CLUSTER_SLOTS) return start;
  unsigned long run = 0;
  int budget = SCAN_LATENCY_LIMIT;
  for (unsigned long t = si->lowest_free; t <= si->highest_bit; t++) {
    // A taken slot restarts the tally. If the 256th free slot in a row is 511, the run starts at
    // 511 + 1 - 256 = 256.
    run = si->usage_map[t] ? 0 : run + 1;
    if (run == SWAP_CLUSTER_SLOTS) {
      si->next_offset = (u32)(t + 1 - SWAP_CLUSTER_SLOTS);
      return si->next_offset;
    }
    if (!--budget) {
      scan_yield(flags);
      budget = SCAN_LATENCY_LIMIT;
    }
  }
  return start;
}

// Takes up to `wanted` slots of one area, sets their use byte to `usage` and returns how many it
// got. Once some are in hand, an obstacle ends the batch instead of prolonging the search. Offset
// 0 stands for no slot found.
int swap_scan_slots(struct swap_info *si, u8 usage, int wanted, swp_entry_t *entries) {
  unsigned long flags;
  spin_lock_irqsave(&swap_lock, flags);
  // Counted in the flags for the whole scan, including the stretches where the lock is open, and
  // taken off again before the return.
  si->flags += SWP_SCANNER_UNIT;
  bool ssd = nonrot(si) && si->cpu_cluster;
  unsigned long start = ssd ? si->next_offset_cpu : si->next_offset;
  unsigned long offset;
  int n = 0;
  if (ssd) {
    offset = cluster_pick(si, &flags);
    if (!offset) offset = slow_scan(si, start, false, &flags);
  } else {
    offset = rotating_start(si, start, &flags);
  }
  while (offset) {
    // Tested on each pass, since the area may have been closed or filled while the lock was open.
    if (!(si->flags & SWP_WRITEOK) || !si->highest_bit) break;
    if (offset > si->highest_bit) offset = si->lowest_free;
    if (ssd && cluster_conflict(si, offset)) {
      if (n) break;
      offset = cluster_pick(si, &flags);
      if (!offset) offset = slow_scan(si, start, false, &flags);
      continue;
    }
    bool half_full = READ_ONCE(nr_swap_pages) * 2 < READ_ONCE(swap_total_pages);
    if (half_full && si->usage_map[offset] == SLOT_CACHED) {
      // Reclaim needs a page lock and may end up in the freeing path, which takes swap_lock, so it
      // runs unlocked.
      spin_unlock_irqrestore(&swap_lock, flags);
      int freed = swap_slot_try_reclaim(si, offset, TRY_ANY);
      spin_lock_irqsave(&swap_lock, flags);
      if (!freed) {
        offset = slow_scan(si, offset + 1, half_full, &flags);
        continue;
      }
    }
    // Even after a successful reclaim the slot can still be marked used, for instance while it
    // waits in the slot cache, so the byte decides.
    if (si->usage_map[offset]) {
      if (n) break;
      offset = slow_scan(si, offset + 1, false, &flags);
      continue;
    }
    account_taken(si, offset, usage);
    entries[n++] = entry_of(si, offset);
    if (n == wanted || !si->highest_bit || offset == si->highest_bit) break;
    unsigned long next;
    if (ssd) {
      next = cluster_pick(si, &flags);
      if (!next) break;
    } else {
      next = offset + 1;
      // Inside a reserved run the next slot is taken directly. At its end, or at a taken slot, the
      // search goes upwards for another free one.
      if (si->run_left && next <= si->highest_bit && !si->usage_map[next]) {
        si->run_left--;
      } else {
        next = 0;
        for (unsigned long t = offset + 1; t <= si->highest_bit; t++)
          if (!si->usage_map[t]) {
            next = t;
            break;
          }
        if (!next) break;
      }
    }
    offset = next;
  }
  if (n) {
    unsigned long last = swp_offset(entries[n - 1]) + 1;
    if (!ssd) {
      si->next_offset = (u32)last;
    } else if ((last >> SWAP_SPACE_SHIFT) == (si->next_offset_cpu >> SWAP_SPACE_SHIFT)) {
      si->next_offset_cpu = (u32)last;
    } else if (si->highest_bit > si->lowest_free) {
      // A new swap-cache space: spread the next allocations over the area.
      unsigned long pick = si->lowest_free + prandom_u32() % (si->highest_bit - si->lowest_free + 1);
      // Rounding down to the start of a space can land below lowest_free, hence the max that
      // follows.
      pick &= ~(unsigned long)(SWAP_SPACE_SLOTS - 1);
      si->next_offset_cpu = (u32)max(pick, (unsigned long)si->lowest_free);
    }
  }
  si->flags -= SWP_SCANNER_UNIT;
  spin_unlock_irqrestore(&swap_lock, flags);
  return n;
}

} // namespace

// Collects up to SWAP_BATCH slots, all from a single area, and returns their number. Areas are
// tried in list order until one yields something, so the result may be smaller than asked for.
int swap_alloc_slots(int wanted, swp_entry_t *entries) {
  unsigned long flags;
  spin_lock_irqsave(&swap_lock, flags);
  long avail = nr_swap_pages;
  if (avail <= 0) {
    spin_unlock_irqrestore(&swap_lock, flags);
    return 0;
  }
  int n = (int)min((long)min(wanted, SWAP_BATCH), avail);
  // The slots are reserved before the lock is opened, so parallel callers cannot promise the same
  // ones. With 10 free and 64 wanted, 10 are reserved; if the scan finds 7, the other 3 are given
  // back at the end.
  nr_swap_pages -= n;
  int got = 0;
start_over:
  // Each listed area gets one look per call.
  int listed = 0;
  struct prio_list_node *pos;
  list_for_each_entry(pos, &swap_avail_head.node_list, node_link) listed++;
  while (listed-- > 0 && !prio_list_empty(&swap_avail_head)) {
    struct prio_list_node *node = prio_list_first(&swap_avail_head);
    struct swap_info *si = container_of(node, struct swap_info, avail_node);
    // Equal priorities take turns.
    prio_list_requeue(&si->avail_node, &swap_avail_head);
    if (!si->highest_bit || !(si->flags & SWP_WRITEOK)) {
      if (!si->highest_bit)
        pr_warn("swap_info %d in list but !highest_bit\n", si->type);
      else
        pr_warn("swap_info %d in list but !SWP_WRITEOK\n", si->type);
      // An area that cannot supply slots is unlinked here, so that later walks do not stop at it
      // again.
      avail_remove(si);
      continue;
    }
    // swap_scan_slots takes swap_lock itself.
    spin_unlock_irqrestore(&swap_lock, flags);
    got = swap_scan_slots(si, SLOT_CACHED, n, entries);
    spin_lock_irqsave(&swap_lock, flags);
    if (got) break;
    // The next area left the list meanwhile: walk again.
    if (listed > 0 && !prio_list_empty(&swap_avail_head) && prio_list_node_unlinked(&si->avail_node)) goto start_over;
  }
  nr_swap_pages += n - got;
  spin_unlock_irqrestore(&swap_lock, flags);
  return got;
}

// ---- freeing ----------------------------------------------------------------------------------------

namespace {

int swap_entry_type_cmp(const void *a, const void *b) {
  unsigned int ta = swp_type(*(const swp_entry_t *)a), tb = swp_type(*(const swp_entry_t *)b);
  return ta < tb ? -1 : ta > tb ? 1 : 0;
}

void avail_add(struct swap_info *si) {
  if (prio_list_node_unlinked(&si->avail_node)) prio_list_insert(&si->avail_node, &swap_avail_head);
}

} // namespace

// The final step of freeing: the charge goes back, the slot is reopened and the counters follow.
// The caller's array may be reordered by area, so the order of the entries must not matter
// afterwards.
void swap_slots_free_batch(swp_entry_t *entries, int n) {
  if (n > 1 && swap_area_count > 1) sort(entries, (size_t)n, sizeof(*entries), swap_entry_type_cmp, nullptr);
  for (int i = 0; i < n; i++) {
    swp_entry_t e = entries[i];
    struct swap_info *si = swap_entry_area(e);
    unsigned long offset = swp_offset(e);
    if (!si || !si->usage_map || offset >= si->slot_limit) continue;
    // The slot's owner gets its charge back.
    memcg_uncharge_swap(e, 1);
    unsigned long flags;
    spin_lock_irqsave(&swap_lock, flags);
    // Must come before cluster_unuse, which may close the whole cluster with SLOT_BAD for a
    // discard; clearing the byte afterwards would reopen this slot too early.
    si->usage_map[offset] = 0;
    cluster_unuse(si, offset);
    if (offset < si->lowest_free) si->lowest_free = (u32)offset;
    if (offset > si->highest_bit) {
      // highest_bit was 0, so account_taken had unlinked the area; it has a slot again and returns
      // to the list.
      bool was_full = !si->highest_bit;
      si->highest_bit = (u32)offset;
      if (was_full && (si->flags & SWP_WRITEOK)) avail_add(si);
    }
    nr_swap_pages++;
    si->used_pages--;
    spin_unlock_irqrestore(&swap_lock, flags);
    if (si->block_dev && si->block_dev->bd_gendisk) {
      const struct disk_ops *ops = si->block_dev->bd_gendisk->ops;
      if (ops && ops->swap_slot_free_notify) ops->swap_slot_free_notify(si->block_dev, offset);
    }
    // Remnants that the swap cache kept for this offset must not be attributed to the slot's next
    // user.
    swap_cache_clear_shadows((unsigned int)si->type, offset, offset);
  }
}

// ---- the slot cache ------------------------------------------------------------------------------------

namespace {

// Two stacks of slots with different locking. The allocation side is refilled under a mutex, which
// may sleep; the return side runs with interrupts off. The valid allocation entries are the
// alloc_count ones starting at alloc_cursor.
struct swap_slots_cache {
  bool lock_ready;
  struct mutex alloc_lock;
  swp_entry_t *alloc_slots;
  int alloc_count;
  int alloc_cursor;
  swp_entry_t *ret_slots;
  int ret_count;
};

struct swap_slots_cache slot_cache;
bool slot_cache_ready;
DEFINE_MUTEX(slot_cache_enable_mutex);
DEFINE_MUTEX(slot_cache_mutex);

constexpr long ACTIVATE_FREE = 5 * SWAP_BATCH;    // 320
constexpr long DEACTIVATE_FREE = 2 * SWAP_BATCH;  // 128

void drain_alloc_side(struct swap_slots_cache *c) {
  if (!c->alloc_slots) return;
  mutex_lock(&c->alloc_lock);
  // Entries before the cursor have been handed out already and belong to their new users.
  swap_slots_free_batch(c->alloc_slots + c->alloc_cursor, c->alloc_count);
  c->alloc_cursor = c->alloc_count = 0;
  mutex_unlock(&c->alloc_lock);
}

// With interrupts off throughout: a slot freed meanwhile must not land in
// the array while its entries are still being handed back.
void drain_ret_side(struct swap_slots_cache *c) {
  if (!c->ret_slots) return;
  unsigned long flags;
  local_irq_save(flags);
  swap_slots_free_batch(c->ret_slots, c->ret_count);
  c->ret_count = 0;
  local_irq_restore(flags);
}

int slot_cache_cpu_up(unsigned int) {
  swp_entry_t *a = (swp_entry_t *)kvzalloc(SWAP_BATCH * sizeof(swp_entry_t), GFP_KERNEL);
  swp_entry_t *r = (swp_entry_t *)kvzalloc(SWAP_BATCH * sizeof(swp_entry_t), GFP_KERNEL);
  if (!a || !r) {
    kvfree(a);
    kvfree(r);
    return -ENOMEM;
  }
  mutex_lock(&slot_cache_mutex);
  struct swap_slots_cache *c = &slot_cache;
  // The arrays already exist, so the new pair is surplus. This is success, not an error.
  if (c->alloc_slots || c->ret_slots) {
    mutex_unlock(&slot_cache_mutex);
    kvfree(a);
    kvfree(r);
    return 0;
  }
  // Initialised once and kept over later calls, since slot_cache_cpu_down frees the arrays but
  // leaves the mutex in place.
  if (!c->lock_ready) {
    mutex_init(&c->alloc_lock);
    c->lock_ready = true;
  }
  // The counts are reset before the arrays are published, because users take a non-null pointer as
  // the sign that the cache can be used.
  c->alloc_count = c->alloc_cursor = c->ret_count = 0;
  c->alloc_slots = a;
  c->ret_slots = r;
  mutex_unlock(&slot_cache_mutex);
  return 0;
}

// The processor goes away: every cached slot goes back to its area and the
// arrays are freed.
int slot_cache_cpu_down(unsigned int) {
  mutex_lock(&slot_cache_mutex);
  struct swap_slots_cache *c = &slot_cache;
  swp_entry_t *a = nullptr, *r = nullptr;
  if (c->alloc_slots) {
    mutex_lock(&c->alloc_lock);
    swap_slots_free_batch(c->alloc_slots + c->alloc_cursor, c->alloc_count);
    c->alloc_cursor = c->alloc_count = 0;
    a = c->alloc_slots;
    c->alloc_slots = nullptr;
    mutex_unlock(&c->alloc_lock);
  }
  if (c->ret_slots) {
    unsigned long flags;
    local_irq_save(flags);
    swap_slots_free_batch(c->ret_slots, c->ret_count);
    c->ret_count = 0;
    r = c->ret_slots;
    c->ret_slots = nullptr;
    local_irq_restore(flags);
  }
  mutex_unlock(&slot_cache_mutex);
  // Freed after the pointers were cleared and the locks released; kvfree takes the null of a side
  // that had no array.
  kvfree(a);
  kvfree(r);
  return 0;
}

// Whether caching is worth it: switched on above 320 free slots, off (and
// drained) below 128.
void slot_cache_check_active(void) {
  long free = READ_ONCE(nr_swap_pages);
  // The gap between the limits keeps the cache from flipping: at 200 free slots it stays in
  // whatever state it is in.
  if (!slot_cache_active && free > ACTIVATE_FREE) {
    slot_cache_active = true;
  } else if (slot_cache_active && free < DEACTIVATE_FREE) {
    slot_cache_active = false;
    drain_alloc_side(&slot_cache);
    drain_ret_side(&slot_cache);
  }
}

} // namespace

bool slot_cache_enabled;
bool slot_cache_active;

int slot_cache_alloc_count(void) { return slot_cache.alloc_count; }

void enable_swap_slots_cache(void) {
  mutex_lock(&slot_cache_enable_mutex);
  // The callbacks are registered once. After a failure the flag stays false, so the next call
  // tries again.
  if (!slot_cache_ready) {
    int ret = __cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "swap_slots_cache", true, slot_cache_cpu_up,
                                  slot_cache_cpu_down, false);
    if (ret < 0)
      pr_warn_once("Cache allocation failed (%s), operating without swap slots cache.\n", "enable_swap_slots_cache");
    else
      slot_cache_ready = true;
  }
  // Caching makes sense only while at least one area is active.
  slot_cache_enabled = !prio_list_empty(&swap_active_head);
  mutex_unlock(&slot_cache_enable_mutex);
}

// Returns with slot_cache_enable_mutex held, which keeps the cache from being switched on again
// until slot_cache_reenable releases it. The two calls must be paired. The flag is cleared before
// draining so that new requests bypass the cache.
void slot_cache_disable(void) {
  mutex_lock(&slot_cache_enable_mutex);
  slot_cache_enabled = false;
  drain_alloc_side(&slot_cache);
  drain_ret_side(&slot_cache);
}

void slot_cache_reenable(void) {
  slot_cache_enabled = !prio_list_empty(&swap_active_head);
  mutex_unlock(&slot_cache_enable_mutex);
}

void slot_cache_free_slot(swp_entry_t entry) {
  struct swap_slots_cache *c = &slot_cache;
  if (slot_cache_enabled && slot_cache_active && c->ret_slots) {
    unsigned long flags;
    local_irq_save(flags);
    // A full array is flushed first, so there is room for this entry at index 0. Interrupts stay
    // off so that a nested free cannot touch the array halfway.
    if (c->ret_count >= SWAP_BATCH) {
      int n = c->ret_count;
      c->ret_count = 0;
      swap_slots_free_batch(c->ret_slots, n);
    }
    c->ret_slots[c->ret_count++] = entry;
    local_irq_restore(flags);
    return;
  }
  // Without a usable cache the slot goes straight back to its area.
  swap_slots_free_batch(&entry, 1);
}

// Returns a slot charged to the page's group, or an entry of 0 when swap is full or the group's
// limit refuses. Slots from the cache and from the direct path already carry SLOT_CACHED in the
// map.
swp_entry_t swap_alloc_for_page(struct page *page) {
  swp_entry_t entry = {0};
  struct swap_slots_cache *c = &slot_cache;
  if (slot_cache_enabled) slot_cache_check_active();
  if (slot_cache_enabled && slot_cache_active && c->alloc_slots) {
    mutex_lock(&c->alloc_lock);
    for (;;) {
      if (c->alloc_count) {
        entry = c->alloc_slots[c->alloc_cursor];
        c->alloc_slots[c->alloc_cursor++] = {0};
        c->alloc_count--;
        break;
      }
      if (!slot_cache_active) break;
      // An empty stack is refilled from the bottom, and the next pass of the loop takes the first
      // entry. If no slot comes back, the loop ends with entry still 0.
      c->alloc_cursor = 0;
      c->alloc_count = swap_alloc_slots(SWAP_BATCH, c->alloc_slots);
      if (!c->alloc_count) break;
    }
    mutex_unlock(&c->alloc_lock);
  }
  // Reached with 0 when the cache is off or could not be refilled; a single slot is then tried
  // directly.
  if (!entry.val) swap_alloc_slots(1, &entry);
  // Called even for an entry of 0, so that the group's failure event is counted. That case returns
  // 0, so the branch below deals with real slots.
  if (memcg_try_charge_swap(page, entry)) {
    // The group's swap limit refuses the slot.
    slot_cache_free_slot(entry);
    entry.val = 0;
  }
  return entry;
}
