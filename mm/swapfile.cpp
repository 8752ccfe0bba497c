// Swap areas: the on-disk header, the table of area records, activation
// (swapon) and deactivation (swap-off with the pass that brings every
// swapped page back), the extents that map slots to disk blocks, discards
// of the whole area, the totals and the /proc file "swaps".
#include "nolvo/kernel.h"
#include "nolvo/bdev.h"
#include "nolvo/blkdev.h"
#include "nolvo/capability.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/gendisk.h"
#include "nolvo/highmem.h"
#include "nolvo/init.h"
#include "nolvo/lru.h"
#include "nolvo/mm.h"
#include "nolvo/mm_util.h"
#include "nolvo/open.h"
#include "nolvo/page-flags.h"
#include "nolvo/pagemap.h"
#include "nolvo/poll.h"
#include "nolvo/printk.h"
#include "nolvo/proc_fs.h"
#include "nolvo/random.h"
#include "nolvo/rcupdate.h"
#include "nolvo/rmap.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/seq_file.h"
#include "nolvo/shmem_fs.h"
#include "nolvo/signal.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"
#include "nolvo/swap.h"
#include "nolvo/swap_cgroup.h"
#include "nolvo/uaccess.h"
#include "nolvo/user_pages.h"
#include "nolvo/vmalloc.h"
#include "nolvo/wait.h"
#include "nolvo/x86/syscall.h"
#include "nolvo/x86/pgtable.h"

// Brings swap areas up and takes them down around a table of records that are reused but not
// freed. On the way up, swapon_path gathers resources in a swapon_state, builds the usage map,
// extents and cluster queue, and lets enable_swap_area publish them; an early failure runs
// swapon_undo instead. On the way down, swapoff_path unlists the area, has swap_unuse_area empty
// its slots, then waits for readers and scanners before it frees anything. The lists, page totals
// and record flags change under swap_lock, while swapon_mutex keeps the proc listing apart from
// publishing and the final teardown.
extern spinlock_t swap_lock;
extern struct prio_list_head swap_avail_head;

struct prio_list_head swap_active_head = PRIO_LIST_HEAD_INIT(swap_active_head);
// Counts the areas without SWP_NONROTATING, which includes regular files because only a block
// device can get that flag. Swapon, its undo and swap-off have to keep it balanced.
int swap_rotating_count;
// The last automatic priority handed out. It starts at 0 and is decremented before use, so the
// first area without an explicit priority gets -1 and the next one -2.
static int lowest_auto_priority;
static DEFINE_MUTEX(swapon_mutex);
// Bumped on each completed swapon or swap-off. An open proc file compares it with the value it
// last saw to tell whether poll should report a change.
static atomic_t swaps_event = {0};
static DECLARE_WAIT_QUEUE_HEAD(swaps_poll_wait);

unsigned long swap_max_pages_generic(void) { return 0x800000; }

// ---- extents ---------------------------------------------------------------------------------------

int add_swap_extent(struct swap_info *si, unsigned long start_slot, unsigned long nr_pages, u64 start_block) {
  struct rb_tree_node **link = &si->extents.node, *parent = nullptr;
  if (*link) {
    struct rb_tree_node *last = rb_last(&si->extents);
    struct swap_run *r = rb_entry(last, struct swap_run, node);
    // Slots must arrive in ascending order without gaps. That is why looking at the rightmost node
    // is enough, both for merging and for finding the insertion point.
    BUG_ON(r->first_slot + r->page_count != start_slot);
    if (r->first_block + r->page_count == start_block) {
      r->page_count += (u32)nr_pages;
      return 0;
    }
    parent = last;
    link = &last->right;
  }
  struct swap_run *r = (struct swap_run *)kmalloc(sizeof(*r), GFP_KERNEL);
  if (!r) return -ENOMEM;
  r->first_slot = (u32)start_slot;
  r->page_count = (u32)nr_pages;
  r->first_block = start_block;
  rb_link_node(&r->node, parent, link);
  rb_insert_color(&r->node, &si->extents);
  si->extent_count++;
  return 1;
}

static void free_extents(struct swap_info *si) {
  while (si->extents.node) {
    struct rb_tree_node *n = rb_first(&si->extents);
    rb_erase(n, &si->extents);
    kfree(rb_entry(n, struct swap_run, node));
  }
  // last_run would otherwise still point at a run that has just been freed.
  si->last_run = nullptr;
  si->extent_count = 0;
}

// Builds the extents of a regular file by asking the filesystem for the disk block behind each
// file block. A page of swap needs per_page blocks that are contiguous and aligned on disk; with 1
// KiB blocks and 4 KiB pages that is four. File blocks that don't fit are passed over, so slot
// numbers can run behind file offsets. Returns the number of extents and lowers slot_limit to the
// pages found. Runs added before an error stay in the tree for swapon_undo to free.
int swapfile_map_blocks(struct swap_info *si, struct file *file, u64 *span) {
  struct inode *inode = file->f_mapping->host;
  unsigned int bits = inode->i_blkbits;
  unsigned long per_page = PAGE_SIZE >> bits;
  unsigned long last_block = (unsigned long)(i_size_read(inode) >> bits);
  unsigned long probe = 0, pages = 0;
  u64 lowest = ~0ULL, highest = 0;
  int extents = 0;
  while (probe + per_page <= last_block && pages < si->slot_limit) {
    _cond_resched();
    unsigned long first = probe;
    int ret = bmap(inode, &first);
    // Block 0 is how bmap reports an unallocated block. Swap I/O bypasses the filesystem's
    // allocation, so a hole can't be filled in later and the whole file is refused.
    if (ret || !first) goto holes;
    // With four blocks per page, a first block of 4098 leaves remainder 2, so the search moves on
    // by a single file block, not a whole page, to find the next aligned start.
    if (first & (per_page - 1)) {
      probe++;
      continue;
    }
    {
      bool contiguous = true;
      for (unsigned long i = 1; i < per_page; i++) {
        unsigned long b = probe + i;
        if (bmap(inode, &b) || !b) goto holes;
        if (b != first + i) {
          contiguous = false;
          break;
        }
      }
      if (!contiguous) {
        probe++;
        continue;
      }
    }
    {
      u64 dev_page = first >> (PAGE_SHIFT - bits);
      // Page 0 holds the header and isn't swapped to, so it gets an extent but doesn't count
      // towards the span.
      if (pages) {
        lowest = min(lowest, dev_page);
        highest = max(highest, dev_page);
      }
      int r = add_swap_extent(si, pages, 1, dev_page);
      if (r < 0) return r;
      extents += r;
      pages++;
      probe += per_page;
    }
  }
  *span = pages > 1 ? 1 + highest - lowest : 1;
  // A file with no usable page is given a slot_limit of 1 and so zero usable pages, which
  // swapon_path then rejects as empty. Without this the subtraction below would wrap around.
  if (!pages) pages = 1;
  si->slot_limit = (u32)pages;
  // Slot 0 is the header, hence one less than the pages found. Bad slots needn't be subtracted
  // because check_header refuses a regular file that lists any.
  si->usable_pages = si->highest_bit = (u32)(pages - 1);
  return extents;
holes:
  pr_err("swapon: swapfile has holes\n");
  return -EINVAL;
}

// The whole area but its header, extent by extent.
static int discard_whole_area(struct swap_info *si) {
  bool first = true;
  for (struct rb_tree_node *n = rb_first(&si->extents); n; n = rb_next(n)) {
    struct swap_run *r = rb_entry(n, struct swap_run, node);
    u64 start = r->first_block, count = r->page_count;
    // Slot 0 lies at the start of the first run, and discarding it would destroy the header. If
    // that run is one page long, count drops to 0 and no request is issued for it.
    if (first) {
      start++;
      count--;
      first = false;
    }
    if (count) {
      // Extents are in 4 KiB pages and discards in 512-byte sectors, eight to a page: page 10
      // begins at sector 80. The first error ends the pass, leaving later runs undiscarded.
      int err = blkdev_issue_discard(si->block_dev, start << 3, count << 3, GFP_KERNEL, 0);
      if (err) return err;
    }
    _cond_resched();
  }
  return 0;
}

// ---- records and lists ------------------------------------------------------------------------------

static void discard_job_fn(struct work_item *work) {
  swap_run_queued_discards(container_of(work, struct swap_info, discard_job));
}

// A record for a new area: a free one below area_count, or a new index.
static struct swap_info *alloc_swap_record(void) {
  // Allocated before the lock is taken because GFP_KERNEL may sleep. When an old record can be
  // reused, this one is freed again.
  struct swap_info *p = (struct swap_info *)kzalloc(sizeof(*p), GFP_KERNEL);
  if (!p) return (struct swap_info *)ERR_PTR(-ENOMEM);
  unsigned long flags;
  spin_lock_irqsave(&swap_lock, flags);
  unsigned int type;
  for (type = 0; type < swap_area_count; type++)
    if (!(swap_info_table[type]->flags & SWP_IN_USE)) break;
  if (type >= MAX_SWAPFILES) {
    spin_unlock_irqrestore(&swap_lock, flags);
    kfree(p);
    return (struct swap_info *)ERR_PTR(-EPERM);
  }
  if (type >= swap_area_count) {
    p->type = (s8)type;
    // The pointer goes in before the count grows, since loops over the table dereference each
    // index below swap_area_count without a null check. For the same reason a record stays in the
    // table after its area is gone.
    WRITE_ONCE(swap_info_table[type], p);
    swap_area_count++;
  } else {
    // A record taken again starts clean but keeps its index.
    kfree(p);
    p = swap_info_table[type];
    memset(p, 0, sizeof(*p));
    p->type = (s8)type;
  }
  p->extents = {nullptr};
  prio_list_node_init(&p->active_node, 0);
  prio_list_node_init(&p->avail_node, 0);
  // Set while swap_lock is still held, so that a concurrent swapon can't pick the same index. The
  // index becomes free again when flags returns to 0.
  p->flags = SWP_IN_USE;
  spin_unlock_irqrestore(&swap_lock, flags);
  INIT_WORK(&p->discard_job, discard_job_fn);
  return p;
}

// Publishes an area: priority, list keys, then live and on both lists.
static void enable_swap_area(struct swap_info *si, int prio, u8 *map, struct swap_cluster *clusters) {
  if (prio == -1) prio = --lowest_auto_priority;
  si->priority = (s16)prio;
  // The lists run from the smallest key to the largest, so priorities are negated: priority 5 gets
  // key -5 and comes before priority -2 with key 2. On the available list all negative priorities
  // share key 1, behind the explicit ones, whose keys are 0 or less.
  si->active_node.prio = -si->priority;
  // Negative priorities on node 0's disks go first among the available areas.
  si->avail_node.prio = si->priority < 0 ? 1 : -si->priority;
  si->usage_map = map;
  si->clusters = clusters;
  // The map and cluster pointers are stored before this grace period and SWP_LIVE is set after it.
  // An RCU reader that finds the area live can therefore rely on both pointers.
  synchronize_rcu();
  unsigned long flags;
  spin_lock_irqsave(&swap_lock, flags);
  si->flags |= SWP_WRITEOK | SWP_LIVE;
  nr_swap_pages += si->usable_pages;
  swap_total_pages += si->usable_pages;
  prio_list_insert(&si->active_node, &swap_active_head);
  // The available list is joined only if the node is off it, as inserting a linked node would
  // corrupt the list.
  if (prio_list_node_unlinked(&si->avail_node)) prio_list_insert(&si->avail_node, &swap_avail_head);
  spin_unlock_irqrestore(&swap_lock, flags);
}

static void swaps_changed(void) {
  atomic_inc(&swaps_event);
  wake_up_interruptible(&swaps_poll_wait);
}

// ---- swapon -----------------------------------------------------------------------------------------

namespace {

inline u32 swab32_(u32 v) { return __builtin_bswap32(v); }

// What a half-finished swapon has acquired, for swapon_undo to release. The map and clusters are
// kept here, not in the record, until enable_swap_area publishes them, so others don't take the
// area for a ready one.
struct swapon_state {
  struct swap_info *si;
  struct file *file;
  struct inode *inode;
  bool inode_locked;
  struct page *header_page;
  u8 *map;
  struct swap_cluster *clusters;
  bool rotating_counted;
};

// Header checks: the slot count (max), or a negative error.
long check_header(struct swap_info *si, struct swap_disk_header *h, struct inode *inode) {
  if (memcmp(h->signature, SWAP_SIGNATURE, SWAP_SIGNATURE_LEN)) {
    pr_err("Unable to find swap-space signature\n");
    return -EINVAL;
  }
  // This is version 1 with its bytes reversed, as written by a machine of the other byte order.
  // The fields are converted in place in the mapped header page, so setup_usage_map later reads
  // native values.
  if (h->version == 0x01000000) {
    h->version = 1;
    h->last_slot = swab32_(h->last_slot);
    h->bad_page_count = swab32_(h->bad_page_count);
    // Checked before the loop because the count comes from disk and bounds the writes to
    // bad_pages. Headers in native order get the same check further down.
    if (h->bad_page_count > SWAP_MAX_BAD_PAGES) return -EINVAL;
    for (u32 i = 0; i < h->bad_page_count; i++) h->bad_pages[i] = swab32_(h->bad_pages[i]);
  }
  if (h->version != 1) {
    pr_warn("Unable to handle swap header version %d\n", (int)h->version);
    return -EINVAL;
  }
  // Searches start at slot 1, as slot 0 is the header.
  si->lowest_free = 1;
  si->next_offset = 1;
  si->run_left = 0;
  // What a page-table entry can name, as the processor lowers it.
  unsigned long max = x86_max_swapfile_pages();
  if (!h->last_slot) {
    pr_warn("Empty swap-file\n");
    return -EINVAL;
  }
  if (h->last_slot > max)
    pr_warn("Truncating oversized swap area, only using %luk out of %luk\n", max << (PAGE_SHIFT - 10),
            (unsigned long)h->last_slot << (PAGE_SHIFT - 10));
  // last_slot is an index while max is a count: last_slot 1023 gives max 1024 and highest_bit
  // 1023. A larger area is cut to what a page-table entry can address.
  if (max > h->last_slot) max = (unsigned long)h->last_slot + 1;
  si->highest_bit = (u32)(max - 1);
  unsigned long file_pages = (unsigned long)(i_size_read(inode) >> PAGE_SHIFT);
  // A size of 0 skips the comparison. Otherwise a header that promises more pages than exist is
  // refused, since slots past the end would have no storage.
  if (file_pages && file_pages < max) {
    pr_warn("Swap area shorter than signature indicates\n");
    return -EINVAL;
  }
  // swapfile_map_blocks may shift slots against file offsets and recounts usable pages as all but
  // the header, so a list of bad slots would not fit its result.
  if (h->bad_page_count && S_ISREG(inode->i_mode)) return -EINVAL;
  if (h->bad_page_count > SWAP_MAX_BAD_PAGES) return -EINVAL;
  return (long)max;
}

// For a cluster in use, data counts its occupied slots; for a queued free one the same field holds
// the index of the next cluster. Counting must therefore be finished before queue_free_clusters
// runs. Areas without clusters pass null, and nothing happens.
void cluster_count_add(struct swap_cluster *clusters, unsigned long slot) {
  if (clusters) clusters[slot / SWAP_CLUSTER_SLOTS].data = clusters[slot / SWAP_CLUSTER_SLOTS].data + 1;
}

// The usage map from the header's bad pages; the number of good slots or a negative error.
long setup_usage_map(struct swap_info *si, struct swap_disk_header *h, u8 *map, unsigned long max,
                     struct swap_cluster *clusters) {
  si->free_cluster_list = {{0, CLUSTER_NO_NEXT}, {0, CLUSTER_NO_NEXT}};
  si->discard_list = {{0, CLUSTER_NO_NEXT}, {0, CLUSTER_NO_NEXT}};
  // Starts from all slots but the header. With max 1024 and two bad pages listed, the result is
  // 1021.
  long good = (long)max - 1;
  for (u32 i = 0; i < h->bad_page_count; i++) {
    u32 b = h->bad_pages[i];
    if (b == 0 || b > h->last_slot) return -EINVAL;
    // An entry within the header's range but beyond a truncated area is valid and simply has no
    // map byte to mark.
    if (b < max) {
      map[b] = SLOT_BAD;
      good--;
      cluster_count_add(clusters, b);
    }
  }
  // The last cluster may reach past the end of the area. Its missing slots count as occupied, so
  // it doesn't look empty and get queued as a free cluster.
  unsigned long end = ALIGN_UP(max, (unsigned long)SWAP_CLUSTER_SLOTS);
  for (unsigned long s = max; s < end; s++) cluster_count_add(clusters, s);
  // With no good slot, usable_pages stays 0 and swapon_path reports the area as empty.
  if (good > 0) {
    map[0] = SLOT_BAD;
    cluster_count_add(clusters, 0);
    si->slot_limit = (u32)max;
    si->usable_pages = (u32)good;
  }
  return good;
}

// Free clusters in 64 interleaved columns, starting at the cursor's column.
void queue_free_clusters(struct swap_info *si, unsigned long max) {
  unsigned long nr = DIV_ROUND_UP(max, (unsigned long)SWAP_CLUSTER_SLOTS);
  unsigned long col0 = (si->next_offset / SWAP_CLUSTER_SLOTS) % 64;
  for (unsigned long k = 0; k < 64; k++) {
    unsigned long col = (col0 + k) % 64;
    for (unsigned long idx = col; idx < nr; idx += 64) {
      if (si->clusters[idx].data) continue;
      si->clusters[idx] = {0, CLUSTER_FREE};
      struct swap_cluster_list *l = &si->free_cluster_list;
      if (l->head.flags & CLUSTER_NO_NEXT) {
        l->head = {(u32)idx, 0};
      } else {
        u32 fl = si->clusters[l->tail.data].flags;
        // The old tail gets the link but keeps its flags, so it is still marked CLUSTER_FREE.
        si->clusters[l->tail.data] = {(u32)idx, fl};
      }
      l->tail = {(u32)idx, 0};
    }
  }
}

// Releases whatever swapon_path had acquired, judging by non-null pointers and flags which steps
// had been reached. The caller must already have unmapped and dropped the header page. IF_SWAPFILE
// and the swap cache spaces aren't handled here, so a failure after those are set up has to undo
// them first.
void swapon_undo(struct swapon_state *st) {
  struct swap_info *si = st->si;
  kfree(si->cpu_cluster);
  si->cpu_cluster = nullptr;
  if (st->rotating_counted) swap_rotating_count--;
  if (si->block_dev) {
    set_blocksize(si->block_dev, si->saved_block_size);
    blkdev_put(si->block_dev, BDEV_MODE_READ | BDEV_MODE_WRITE | BDEV_MODE_EXCL);
    si->block_dev = nullptr;
  }
  // The flag is set only after swap_activate has succeeded, so a filesystem whose activation
  // failed isn't asked to deactivate.
  if ((si->flags & SWP_FS_ACTIVATED) && si->file && si->file->f_mapping->aops->swap_deactivate)
    si->file->f_mapping->aops->swap_deactivate(si->file);
  free_extents(si);
  swap_cgroup_swapoff((unsigned int)si->type);
  unsigned long flags;
  spin_lock_irqsave(&swap_lock, flags);
  si->file = nullptr;
  // From here another swapon may claim and clear this record. The steps after the unlock therefore
  // use only the saved state, not si.
  si->flags = 0;
  si->usage_map = nullptr;
  si->clusters = nullptr;
  spin_unlock_irqrestore(&swap_lock, flags);
  vfree(st->map);
  kvfree(st->clusters);
  if (st->file) {
    if (st->inode_locked) inode_unlock(st->inode);
    st->inode_locked = false;
    filp_close(st->file, nullptr);
  }
}

} // namespace

// Turns the file or block device at path into a live swap area; returns 0 or a negative error. On
// success the open file, and for a device the exclusive hold on it, stay with the record until
// swap-off. The inode lock is held from the IF_SWAPFILE test until after publication, so two
// swapons of the same file can't both pass that test.
int swapon_path(const char *path, int swap_flags) {
  if (swap_flags & ~SWAPON_FLAGS_VALID) return -EINVAL;
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  struct swapon_state st = {};
  struct swap_info *si = alloc_swap_record();
  if (IS_ERR(si)) return (int)PTR_ERR(si);
  st.si = si;
  long err;
  long max;
  u64 span = 0;
  int extents = 0;
  struct swap_disk_header *h;
  struct address_space *mapping;
  struct inode *inode;

  struct file *file = filp_open(path, O_RDWR | O_LARGEFILE, 0);
  if (IS_ERR(file)) {
    err = PTR_ERR(file);
    goto bad;
  }
  st.file = si->file = file;
  mapping = file->f_mapping;
  inode = st.inode = mapping->host;
  if (S_ISBLK(inode->i_mode)) {
    struct bdev *bdev = blkdev_get_by_dev(inode->i_rdev, BDEV_MODE_READ | BDEV_MODE_WRITE | BDEV_MODE_EXCL, si);
    if (IS_ERR(bdev)) {
      err = PTR_ERR(bdev);
      goto bad;
    }
    si->block_dev = bdev;
    si->saved_block_size = (int)block_size(bdev);
    // The device is switched to page-sized blocks to match swap I/O. The previous size was saved
    // just above so that undo and swap-off can restore it.
    err = set_blocksize(bdev, PAGE_SIZE);
    if (err < 0) goto bad;
    si->flags |= SWP_ON_BLOCKDEV;
  } else if (S_ISREG(inode->i_mode)) {
    // A regular file's I/O goes to its filesystem's device.
  } else {
    err = -EINVAL;
    goto bad;
  }
  inode_lock(inode);
  st.inode_locked = true;
  if (inode->i_flags & IF_SWAPFILE) {
    err = -EBUSY;
    goto bad;
  }
  if (!mapping->aops || !mapping->aops->readpage) {
    err = -EINVAL;
    goto bad;
  }
  st.header_page = read_cache_page_gfp(mapping, 0, mapping_gfp_mask(mapping));
  if (IS_ERR(st.header_page)) {
    err = PTR_ERR(st.header_page);
    st.header_page = nullptr;
    goto bad;
  }
  // The header stays mapped until the end, because setup_usage_map still reads its bad-page list.
  h = (struct swap_disk_header *)kmap(st.header_page);
  max = check_header(si, h, inode);
  if (max < 0) {
    err = max;
    goto bad;
  }
  // One byte per slot, and zero means free, so a zeroed map describes an empty area.
  st.map = (u8 *)vzalloc(max);
  if (!st.map) {
    err = -ENOMEM;
    goto bad;
  }
  if (si->block_dev) {
    struct request_queue *q = si->block_dev->bd_gendisk->queue;
    if (blk_queue_flag_test(q, QUEUE_FLAG_STABLE_PAGES)) si->flags |= SWP_STABLE_PAGES;
    if (si->block_dev->bd_gendisk->ops && si->block_dev->bd_gendisk->ops->rw_page) si->flags |= SWP_SYNC_IO;
    if (blk_queue_flag_test(q, QUEUE_FLAG_SOLID_STATE)) {
      si->flags |= SWP_NONROTATING;
      // The remainder plus 1 lies between 1 and highest_bit, so the random start can't be the
      // header slot.
      si->next_offset_cpu = 1 + prandom_u32() % si->highest_bit;
      st.clusters = (struct swap_cluster *)kvzalloc(
          DIV_ROUND_UP(max, (unsigned long)SWAP_CLUSTER_SLOTS) * sizeof(struct swap_cluster), GFP_KERNEL);
      si->cpu_cluster = (struct swap_cpu_cluster *)kzalloc(sizeof(*si->cpu_cluster), GFP_KERNEL);
      if (!st.clusters || !si->cpu_cluster) {
        err = -ENOMEM;
        goto bad;
      }
      si->cpu_cluster->index = {0, CLUSTER_NO_NEXT};
    }
  }
  if (!(si->flags & SWP_NONROTATING)) {
    swap_rotating_count++;
    st.rotating_counted = true;
  }
  // Every area has its table of slot owners, also with swap accounting off.
  err = swap_cgroup_swapon((unsigned int)si->type, (unsigned long)max);
  if (err) goto bad;
  {
    long good = setup_usage_map(si, h, st.map, (unsigned long)max, st.clusters);
    if (good < 0) {
      err = good;
      goto bad;
    }
    if (good > 0) {
      if (si->block_dev) {
        // On a device slot n is simply page n, so a single extent starting at block 0 covers
        // everything.
        err = add_swap_extent(si, 0, si->slot_limit, 0);
        if (err < 0) goto bad;
        extents = 1;
        span = si->usable_pages;
      } else if (mapping->aops->swap_activate) {
        err = mapping->aops->swap_activate(si, file, (unsigned long *)&span);
        if (err < 0) goto bad;
        si->flags |= SWP_FS_ACTIVATED;
        extents = (int)err;
        // A result of 0 means the filesystem supplied no extents and does the I/O itself. One
        // identity extent is added so that slot lookups still find a run. SWP_FS_ACTIVATED is
        // already set, so a failure here still leads to deactivation.
        if (err == 0) {
          si->flags |= SWP_THROUGH_FS;
          err = add_swap_extent(si, 0, si->slot_limit, 0);
          if (err < 0) goto bad;
          extents = 1;
          span = si->usable_pages;
        }
      } else {
        err = swapfile_map_blocks(si, file, &span);
        if (err < 0) goto bad;
        extents = (int)err;
      }
    }
    if (!si->usable_pages) {
      pr_warn("Empty swap-file\n");
      err = -EINVAL;
      goto bad;
    }
  }
  if (st.clusters) {
    // queue_free_clusters works through si->clusters, so the pointer is lent to the record and
    // taken back until the area is published.
    si->clusters = st.clusters;
    queue_free_clusters(si, si->slot_limit);
    si->clusters = nullptr;
  }
  if (si->block_dev && (swap_flags & SWAPON_DISCARD) &&
      blk_queue_flag_test(si->block_dev->bd_gendisk->queue, QUEUE_FLAG_CAN_DISCARD)) {
    // ONCE discards the area now, PAGES discards slots as they are freed, and neither flag asks
    // for both. If both flags are given, ONCE wins.
    if (swap_flags & SWAPON_DISCARD_ONCE)
      si->flags |= SWP_CAN_DISCARD | SWP_DISCARD_AT_START;
    else if (swap_flags & SWAPON_DISCARD_PAGES)
      si->flags |= SWP_CAN_DISCARD | SWP_DISCARD_FREED;
    else
      si->flags |= SWP_CAN_DISCARD | SWP_DISCARD_AT_START | SWP_DISCARD_FREED;
    if (si->flags & SWP_DISCARD_AT_START) {
      int derr = discard_whole_area(si);
      // A failed discard is only logged. Discarding is a hint to the device, and the area works
      // without it.
      if (derr) pr_err("swapon: discard_swap(%p): %d\n", si, derr);
    }
  }
  err = swap_cache_spaces_create((unsigned int)si->type, si->slot_limit);
  if (err) goto bad;
  // The inode is marked first, then dirty pages are written and direct I/O is awaited. A write
  // still pending from before could otherwise land on a block that already holds a swapped page.
  inode->i_flags |= IF_SWAPFILE;
  err = filemap_write_and_wait_range(mapping, 0, 0x7fffffffffffffffLL);
  inode_dio_wait(inode);
  if (err) {
    // swapon_undo knows nothing of these two, so they are reversed by hand before the jump.
    inode->i_flags &= ~IF_SWAPFILE;
    swap_cache_spaces_destroy((unsigned int)si->type);
    goto bad;
  }
  mutex_lock(&swapon_mutex);
  enable_swap_area(si, (swap_flags & SWAPON_PREFER) ? (swap_flags & SWAPON_PRIO_MASK) : -1, st.map, st.clusters);
  pr_info("Adding %uk swap on %s.  Priority:%d extents:%d across:%lluk %s%s%s%s%s\n",
          si->usable_pages << (PAGE_SHIFT - 10), path, si->priority, extents,
          (unsigned long long)span << (PAGE_SHIFT - 10), (si->flags & SWP_NONROTATING) ? "SS" : "",
          (si->flags & SWP_CAN_DISCARD) ? "D" : "", (si->flags & SWP_DISCARD_AT_START) ? "s" : "",
          (si->flags & SWP_DISCARD_FREED) ? "c" : "", "");
  mutex_unlock(&swapon_mutex);
  swaps_changed();
  kunmap(st.header_page);
  put_page(st.header_page);
  inode_unlock(inode);
  enable_swap_slots_cache();
  return 0;

bad:
  if (st.header_page) {
    kunmap(st.header_page);
    put_page(st.header_page);
  }
  swapon_undo(&st);
  return (int)err;
}

// ---- the unuse pass ---------------------------------------------------------------------------------

namespace {

// Carries the area wanted into the page walk and the error out of it. The callback's return value
// only stops the walk; unuse_mm reads the reason from err.
struct unuse_walk {
  unsigned int type;
  int err;
};

// An empty entry is zero, and present or PROT_NONE entries refer to a page in memory, so these are
// excluded before the rest is decoded as a swap entry.
inline bool entry_of_type(pte_t e, unsigned int type) {
  return e && !(e & (_PAGE_PRESENT | _PAGE_PROTNONE)) && swp_type(pte_to_swp_entry(e)) == type;
}

// Maps one swapped page back in place of its entry (page locked): the table is mapped here.
void unuse_one(struct vm_area_struct *area, pgd_t *dir, unsigned long addr, pte_t orig, struct page *page) {
  struct mm_struct *mm = area->owner_mm;
  pte_t *pte = table_map_entry(READ_ONCE(*dir), addr);
  // The entry was read before the page was looked up or read in, and may have changed since. On a
  // mismatch nothing is touched, as the slot reference no longer belongs to this entry.
  if (READ_ONCE(*pte) == orig) {
    add_mm_counter(mm, MM_SWAPENTS, -1);
    add_mm_counter(mm, MM_ANONPAGES, 1);
    // This reference belongs to the new mapping. unuse_table drops its own separately.
    get_page(page);
    page_add_anon_map(page, area, addr);
    WRITE_ONCE(*pte, (pte_t)(page_to_pfn(page) << PAGE_SHIFT) | x86_supported_prot(area->page_prot));
    // Given up only once the page is mapped, so the data is not left without an owner in between.
    swap_slot_put(pte_to_swp_entry(orig));
  }
  table_unmap_entry(pte);
}

int unuse_table(pgd_t *dir, unsigned long addr, unsigned long next, struct page_walk *walk) {
  struct unuse_walk *w = (struct unuse_walk *)walk->walk_data;
  struct vm_area_struct *area = walk->area;
  for (unsigned long at = addr; at < next; at += PAGE_SIZE) {
    pte_t *pte = table_map_entry(READ_ONCE(*dir), at);
    pte_t e = READ_ONCE(*pte);
    // The table is unmapped before the lookup and the read, which may sleep.
    table_unmap_entry(pte);
    if (!entry_of_type(e, w->type)) continue;
    swp_entry_t entry = pte_to_swp_entry(e);
    struct page *page = swap_cache_lookup(entry, area, at);
    if (!page) page = swap_cache_read_page(entry, GFP_HIGHUSER_MOVABLE, area, at, false);
    if (!page) {
      struct swap_info *si = swap_entry_area(entry);
      u8 b = si && si->usage_map ? si->usage_map[swp_offset(entry)] : 0;
      // A count of 0 means the slot was freed after the entry was read, so there is nothing to
      // bring back. If the slot is still in use, the missing page is a real failure and ends the
      // walk.
      if (!b || b == SLOT_BAD) continue;
      w->err = -ENOMEM;
      return 1;
    }
    lock_page(page);
    wait_on_page_writeback(page);
    // After a failed read the page holds no valid data, so the entry is left as it is.
    if (PageUptodate(page)) unuse_one(area, dir, at, e, page);
    swap_cache_try_free_page(page);
    unlock_page(page);
    put_page(page);
  }
  _cond_resched();
  return 0;
}

const struct page_walk_ops unuse_ops = {.middle_entry = unuse_table, .table_entry = nullptr, .hole = nullptr,
                                        .test_area = nullptr};

int unuse_mm(struct mm_struct *mm, unsigned int type) {
  struct unuse_walk w = {type, 0};
  down_read(&mm->mmap_lock);
  for (struct vm_area_struct *area = mm->first_area; area && !w.err; area = area->next_area) {
    // An area without an anon root has had no anonymous pages, so it can't hold swap entries.
    // Shared memory is dealt with by shmem_unuse_all.
    if (!area->anon_root) continue;
    page_range_walk(mm, area->start, area->end, &unuse_ops, &w);
    _cond_resched();
  }
  up_read(&mm->mmap_lock);
  return w.err;
}

} // namespace

// Empties an area in rounds: shared memory first, then the address spaces, then slots left to the
// swap cache. One round can miss slots, for instance when a page couldn't be freed from the cache,
// so rounds repeat until used_pages is 0, an error occurs or a signal arrives. The caller must
// already have stopped new allocations from the area, or the loop might not end.
int swap_unuse_area(unsigned int type, bool frontswap, unsigned long pages_to_unuse) {
  struct swap_info *si = swap_info_table[type];
  if (!READ_ONCE(si->used_pages)) return 0;
  for (;;) {
    int ret = shmem_unuse_all(type, frontswap, &pages_to_unuse);
    // A return of 2 is not treated as an error; the round goes on.
    if (ret == 2) ret = 0;
    if (ret) return ret;
    // The address spaces that used swap, each held while it is walked.
    struct mm_struct *prev = nullptr;
    for (struct list_head *p = swap_mm_list.next; p != &swap_mm_list && READ_ONCE(si->used_pages) &&
                                                  !task_signal_pending(current_task);) {
      struct mm_struct *mm = list_entry(p, struct mm_struct, swap_list_link);
      if (!mmget_not_zero(mm)) {
        p = p->next;
        continue;
      }
      // The reference on the previous address space is dropped only when the next one is held. The
      // current one stays referenced while its list link is followed.
      if (prev) mmput(prev);
      prev = mm;
      ret = unuse_mm(mm, type);
      if (ret) {
        // prev and mm are the same here, so a single mmput balances the one reference held.
        mmput(mm);
        return ret;
      }
      _cond_resched();
      p = p->next;
    }
    if (prev) mmput(prev);
    // Slots only the swap cache holds.
    for (unsigned long off = 1; off < si->slot_limit && READ_ONCE(si->used_pages) && !task_signal_pending(current_task);
         off++) {
      if (!(off & (SWAP_CLUSTER_SLOTS - 1))) _cond_resched();
      u8 b = si->usage_map[off];
      if (!b || b == SLOT_BAD) continue;
      struct address_space *space = swap_cache_space_of(swp_entry(type, off).val);
      struct page *page = space ? find_get_page(space, off) : nullptr;
      if (!page) continue;
      lock_page(page);
      wait_on_page_writeback(page);
      swap_cache_try_free_page(page);
      unlock_page(page);
      put_page(page);
    }
    // Tested before the signal, so an area that has just been emptied counts as success even if a
    // signal came in meanwhile.
    if (!READ_ONCE(si->used_pages)) return 0;
    if (task_signal_pending(current_task)) return -EINTR;
  }
}

// ---- swap-off --------------------------------------------------------------------------------------

int swapoff_path(const char *path) {
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  struct file *victim = filp_open(path, O_RDWR | O_LARGEFILE, 0);
  if (IS_ERR(victim)) return (int)PTR_ERR(victim);
  struct address_space *mapping = victim->f_mapping;
  struct swap_info *si = nullptr;
  unsigned long flags;
  spin_lock_irqsave(&swap_lock, flags);
  struct prio_list_node *pos;
  list_for_each_entry(pos, &swap_active_head.node_list, node_link) {
    struct swap_info *p = container_of(pos, struct swap_info, active_node);
    // Requiring SWP_WRITEOK means an area already being deactivated isn't found again.
    if ((p->flags & SWP_WRITEOK) && p->file && p->file->f_mapping == mapping) {
      si = p;
      break;
    }
  }
  spin_unlock_irqrestore(&swap_lock, flags);
  int err = -EINVAL;
  if (!si) goto out;
  // Asks whether memory could take over the whole area. The charge is returned at once, as it
  // serves only as a test.
  if (vm_commit_charge_check(current_task->mm, si->usable_pages, true)) {
    err = -ENOMEM;
    goto out;
  }
  vm_commit_uncharge(si->usable_pages);
  spin_lock_irqsave(&swap_lock, flags);
  if (!prio_list_node_unlinked(&si->avail_node)) prio_list_remove(&si->avail_node, &swap_avail_head);
  if (si->priority < 0) {
    // The automatic priorities below it move up by one.
    struct prio_list_node *n = &si->active_node;
    // Lower priorities come later in the active list, so walking to its end reaches them all. With
    // -1, -2 and -3 active, removing -2 turns -3 into -2 and its key from 3 into 2.
    // lowest_auto_priority follows to -2, so the next area gets -3. Relative order is unchanged,
    // so nothing needs relinking.
    while (n->node_link.next != &swap_active_head.node_list) {
      n = list_entry(n->node_link.next, struct prio_list_node, node_link);
      struct swap_info *q = container_of(n, struct swap_info, active_node);
      q->priority++;
      q->active_node.prio--;
      if (q->avail_node.prio != 1) q->avail_node.prio--;
    }
    lowest_auto_priority++;
  }
  prio_list_remove(&si->active_node, &swap_active_head);
  nr_swap_pages -= si->usable_pages;
  swap_total_pages -= si->usable_pages;
  // With this flag cleared and the area off both lists, the pass below empties slots that aren't
  // being refilled.
  si->flags &= ~SWP_WRITEOK;
  spin_unlock_irqrestore(&swap_lock, flags);

  slot_cache_disable();
  if (current_task->signal_group_ref) current_task->signal_group_ref->oom_origin = 1;
  // Pulling pages back may use a lot of memory, so oom_origin is set on the process just for the
  // length of this call.
  err = swap_unuse_area((unsigned int)si->type, false, 0);
  if (current_task->signal_group_ref) current_task->signal_group_ref->oom_origin = 0;
  if (err) {
    // An explicit priority is restored as it was. An automatic one is drawn anew, since the others
    // have moved up: the -2 of three areas comes back as -3.
    int prio = si->priority < 0 ? -1 : si->priority;
    mutex_lock(&swapon_mutex);
    enable_swap_area(si, prio, si->usage_map, si->clusters);
    mutex_unlock(&swapon_mutex);
    slot_cache_reenable();
    goto out;
  }
  slot_cache_reenable();
  spin_lock_irqsave(&swap_lock, flags);
  // Readers that saw SWP_LIVE may still be using the map and clusters. Clearing it, waiting a
  // grace period and flushing the discard work come before any freeing, so none of them is left on
  // released memory.
  si->flags &= ~SWP_LIVE;
  spin_unlock_irqrestore(&swap_lock, flags);
  synchronize_rcu();
  flush_work(&si->discard_job);
  // A filesystem that handed over its own extents lets go of the file (a swap file's pin, for one).
  if ((si->flags & SWP_FS_ACTIVATED) && mapping->aops->swap_deactivate) mapping->aops->swap_deactivate(si->file);
  free_extents(si);
  if (si->flags & SWP_HAS_CONTINUATIONS) {
    for (u32 i = 0; i < si->cont_list_count; i++) {
      struct list_head *head = &si->cont_lists[i];
      // An entry whose list was not initialised has a null next pointer, and list_empty would not
      // recognise it as empty.
      if (!head->next) continue;
      while (!list_empty(head)) {
        struct page *p = list_first_entry(head, struct page, lru);
        list_del(&p->lru);
        __free_page(p);
      }
    }
  }
  kfree(si->cont_lists);
  si->cont_lists = nullptr;
  si->cont_list_count = 0;
  if (!(si->flags & SWP_NONROTATING)) swap_rotating_count--;

  mutex_lock(&swapon_mutex);
  {
    // With no slot in use anywhere, no address space holds a swap entry.
    bool slots_used = false;
    for (unsigned int type = 0; type < swap_area_count; type++)
      if (swap_info_table[type]->used_pages) slots_used = true;
    if (!slots_used)
      while (!list_empty(&swap_mm_list))
        mm_swap_list_remove(list_first_entry(&swap_mm_list, struct mm_struct, swap_list_link));
    // Wait until no scanner runs on the area any more.
    spin_lock_irqsave(&swap_lock, flags);
    // Leaves running scanners no range to search, so they finish soon.
    si->highest_bit = 0;
    // Scanners are counted in the upper part of flags, in steps of SWP_SCANNER_UNIT, so a single
    // one lifts the value to at least that. The lock is released for each sleep so that they can
    // leave.
    while (si->flags >= SWP_SCANNER_UNIT) {
      spin_unlock_irqrestore(&swap_lock, flags);
      schedule_timeout_uninterruptible(1);
      spin_lock_irqsave(&swap_lock, flags);
    }
    // The pointers are detached under the lock and freed after it, because vfree and closing the
    // file may sleep. A null usage_map also hides the area from the proc listing and the totals.
    struct file *swap_file = si->file;
    u8 *map = si->usage_map;
    struct swap_cluster *clusters = si->clusters;
    si->file = nullptr;
    si->slot_limit = 0;
    si->usage_map = nullptr;
    si->clusters = nullptr;
    spin_unlock_irqrestore(&swap_lock, flags);
    kfree(si->cpu_cluster);
    si->cpu_cluster = nullptr;
    vfree(map);
    kvfree(clusters);
    swap_cache_spaces_destroy((unsigned int)si->type);
    swap_cgroup_swapoff((unsigned int)si->type);
    struct inode *inode = mapping->host;
    if (si->block_dev) {
      set_blocksize(si->block_dev, si->saved_block_size);
      blkdev_put(si->block_dev, BDEV_MODE_READ | BDEV_MODE_WRITE | BDEV_MODE_EXCL);
      si->block_dev = nullptr;
    }
    inode_lock(inode);
    inode->i_flags &= ~IF_SWAPFILE;
    inode_unlock(inode);
    filp_close(swap_file, nullptr);
    si->used_pages = si->usable_pages = 0;
    // Last use of the record: once flags is 0, alloc_swap_record may clear it and hand it to
    // another swapon.
    si->flags = 0;
  }
  mutex_unlock(&swapon_mutex);
  swaps_changed();
  err = 0;
out:
  filp_close(victim, nullptr);
  return err;
}

// ---- the system calls --------------------------------------------------------------------------------

namespace {

// The user's path copied into a kernel buffer (freed with kfree), or an error pointer.
char *copy_path(const char __user *upath) {
  char *buf = (char *)kmalloc(PATH_MAX, GFP_KERNEL);
  if (!buf) return (char *)ERR_PTR(-ENOMEM);
  long n = strncpy_from_user(buf, upath, PATH_MAX);
  // A result equal to PATH_MAX means no terminator fitted into the buffer, so it can't be used as
  // a string. An empty path gives -ENOENT.
  if (n < 0 || n == PATH_MAX || n == 0) {
    kfree(buf);
    return (char *)ERR_PTR(n < 0 ? n : n == 0 ? -ENOENT : -ENAMETOOLONG);
  }
  return buf;
}

} // namespace

extern "C" long sys_swapon(struct saved_regs *regs) {
  int flags = (int)regs->cx;
  // swapon_path repeats both checks for callers inside the kernel. Here they spare a bad request
  // the copy of its path.
  if (flags & ~SWAPON_FLAGS_VALID) return -EINVAL;
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  char *path = copy_path((const char __user *)regs->bx);
  if (IS_ERR(path)) return PTR_ERR(path);
  long ret = swapon_path(path, flags);
  kfree(path);
  return ret;
}

extern "C" long sys_swapoff(struct saved_regs *regs) {
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  char *path = copy_path((const char __user *)regs->bx);
  if (IS_ERR(path)) return PTR_ERR(path);
  long ret = swapoff_path(path);
  kfree(path);
  return ret;
}

// ---- totals ----------------------------------------------------------------------------------------

void swap_info_totals(unsigned long *total, unsigned long *free) {
  unsigned long flags;
  spin_lock_irqsave(&swap_lock, flags);
  long t = swap_total_pages, f = nr_swap_pages;
  for (unsigned int type = 0; type < swap_area_count; type++) {
    struct swap_info *si = swap_info_table[type];
    // Swap-off subtracts all usable pages although some are still occupied. With 1000 usable and
    // 300 used, the counters go from 1000 total and 700 free to 0 and -300. Adding the 300 used
    // gives 300 total and 0 free, so the occupied part keeps showing until it has been emptied.
    if ((si->flags & (SWP_IN_USE | SWP_WRITEOK)) == SWP_IN_USE && si->usage_map) {
      f += si->used_pages;
      t += si->used_pages;
    }
  }
  spin_unlock_irqrestore(&swap_lock, flags);
  *total = t > 0 ? (unsigned long)t : 0;
  *free = f > 0 ? (unsigned long)f : 0;
}

// ---- /proc/swaps ----------------------------------------------------------------------------------------

namespace {

void *swaps_start(struct seq_file *m, loff_t *pos) {
  (void)m;
  // Held until swaps_stop, also when nothing is returned. It keeps swap-off from clearing si->file
  // while swaps_show uses it.
  mutex_lock(&swapon_mutex);
  if (!*pos) return SEQ_START_TOKEN;
  loff_t l = *pos;
  for (unsigned int type = 0; type < swap_area_count; type++) {
    struct swap_info *si = swap_info_table[type];
    if (!(si->flags & SWP_IN_USE) || !si->usage_map) continue;
    // Position 0 is the heading, so position 1 is the first listed area. Unused and unpublished
    // records are skipped without being counted.
    if (!--l) return si;
  }
  return nullptr;
}

void *swaps_next(struct seq_file *m, void *v, loff_t *pos) {
  (void)m;
  unsigned int type = v == SEQ_START_TOKEN ? 0 : (unsigned int)((struct swap_info *)v)->type + 1;
  // Advanced even when no area is left, so a later read starts past the end and doesn't repeat the
  // last line.
  ++*pos;
  for (; type < swap_area_count; type++) {
    struct swap_info *si = swap_info_table[type];
    if ((si->flags & SWP_IN_USE) && si->usage_map) return si;
  }
  return nullptr;
}

void swaps_stop(struct seq_file *m, void *v) {
  (void)m;
  (void)v;
  mutex_unlock(&swapon_mutex);
}

int swaps_show(struct seq_file *m, void *v) {
  if (v == SEQ_START_TOKEN) {
    seq_puts(m, "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n");
    return 0;
  }
  struct swap_info *si = (struct swap_info *)v;
  size_t before = m->count;
  seq_file_path(m, si->file, " \t\n\\");
  int len = (int)(m->count - before);
  unsigned int size = si->usable_pages << (PAGE_SHIFT - 10);
  unsigned int used = si->used_pages << (PAGE_SHIFT - 10);
  // The name is padded to 40 columns, with at least one space: a name of 9 characters gets 31.
  // Sizes are in KiB, and those below 10000000 get an extra tab, because eight digits already fill
  // a tab stop.
  seq_printf(m, "%*s%s\t%u\t%s%u\t%s%d\n", len < 40 ? 40 - len : 1, " ",
             S_ISBLK(si->file->f_mapping->host->i_mode) ? "partition" : "file\t", size, size < 10000000 ? "\t" : "",
             used, used < 10000000 ? "\t" : "", si->priority);
  return 0;
}

const struct seq_ops swaps_seq_ops = {swaps_start, swaps_stop, swaps_next, swaps_show};

int swaps_open(struct inode *inode, struct file *file) {
  (void)inode;
  int ret = seq_open(file, &swaps_seq_ops);
  if (ret) return ret;
  struct seq_file *seq = (struct seq_file *)file->private_data;
  // Taking the current count at open means poll reports only changes made afterwards.
  seq->poll_event = atomic_read(&swaps_event);
  return 0;
}

unsigned int swaps_poll(struct file *file, struct poll_table *wait) {
  struct seq_file *seq = (struct seq_file *)file->private_data;
  // Registered before the count is compared, so a change between the two steps still wakes the
  // caller.
  poll_wait(file, &swaps_poll_wait, wait);
  // Each change is reported once per open file, through POLLERR and POLLPRI, and then remembered
  // as seen. The file counts as readable either way.
  if (seq->poll_event != atomic_read(&swaps_event)) {
    seq->poll_event = atomic_read(&swaps_event);
    return POLLIN | POLLRDNORM | POLLERR | POLLPRI;
  }
  return POLLIN | POLLRDNORM;
}

struct proc_entry_ops swaps_proc_ops = {};

int __init swapfile_setup(void) {
  swaps_proc_ops.proc_open = swaps_open;
  swaps_proc_ops.proc_read = seq_read;
  swaps_proc_ops.proc_lseek = seq_lseek;
  swaps_proc_ops.proc_release = seq_release;
  swaps_proc_ops.proc_poll = swaps_poll;
  // Registered after the operations are filled in, as the file can be opened as soon as it exists.
  proc_create("swaps", 0, nullptr, &swaps_proc_ops);
  return 0;
}
device_initcall(swapfile_setup);

} // namespace
