// Working-set detection.
//
// A page that reclaim evicts from the page cache leaves a shadow entry in
// its slot: the eviction clock of its LRU set at that moment.  When the
// page is read back in, the distance between the clock now and the
// recorded value is the number of pages evicted or activated in between;
// a page whose distance fits in what the working set could have used is
// activated at once.  Index nodes that hold nothing but shadow entries are
// kept on a list LRU and freed by their own shrinker.
#include "nolvo/fs.h"
#include "nolvo/init.h"
#include "nolvo/kernel.h"
#include "nolvo/list_lru.h"
#include "nolvo/lru.h"
#include "nolvo/memcontrol.h"
#include "nolvo/mm.h"
#include "nolvo/pagemap.h"
#include "nolvo/printk.h"
#include "nolvo/shrinker.h"
#include "nolvo/swap.h"
#include "nolvo/swap_cgroup.h"
#include "nolvo/vmscan.h"
#include "nolvo/vmstat.h"
#include "nolvo/xarray.h"

#define EVICTION_BITS 14u
#define EVICTION_MASK 0x3fffu
#define WORKINGSET_SHIFT 1u
#define MEMCG_ID_SHIFT 2u

unsigned int shadow_bucket_order;

namespace {

struct list_lru shadow_node_lru;

inline struct lru_set *parent_set_of(struct lru_set *set) {
  struct mem_cgroup *memcg = lru_set_memcg(set);
  if (!memcg || mem_cgroup_disabled()) return nullptr;
  struct mem_cgroup *parent = parent_mem_cgroup(memcg);
  if (!parent) return nullptr;
  struct lru_set *p = &memcg_node(parent, 0)->lru;
  if (!p->node) p->node = set->node;
  return p;
}

inline unsigned short set_memcg_id(struct lru_set *set) {
  struct mem_cgroup *memcg = lru_set_memcg(set);
  return (mem_cgroup_disabled() || !memcg) ? 0 : memcg->id;
}

inline struct lru_set *target_set(struct mem_cgroup *target, struct pglist_data *pgdat) {
  if (mem_cgroup_disabled() || !target) return node_lru_set(pgdat);
  struct lru_set *set = &memcg_node(target, pgdat->node_id)->lru;
  if (!set->node) set->node = pgdat;
  return set;
}

inline unsigned long set_stat(struct lru_set *set, int item) { return memcg_lruvec_stat_read(set, item); }

// The LRU set whose counters an index node's statistics go to: that of
// the group owning the node's memory, or none (the node's counters alone).
inline struct lru_set *index_node_stat_set(struct radix_tree_node *node) {
  rcu_read_lock();
  struct mem_cgroup *memcg = memcg_from_object(node);
  struct lru_set *set = memcg ? target_set(memcg, NODE_DATA(0)) : nullptr;
  rcu_read_unlock();
  return set;
}

inline void index_node_stat_add(struct lru_set *set, enum node_stat_item item, long delta) {
  if (set)
    lruvec_stat_add(set, item, delta);
  else
    __mod_node_page_state(NODE_DATA(0), item, delta);
}

// A group's own count of one item on the node, without its descendants'.
inline unsigned long set_stat_own(struct lru_set *set, int item) {
  long x = container_of(set, struct memcg_node_info, lru)->local[item];
  return x < 0 ? 0 : (unsigned long)x;
}

} // namespace

// ---- the clock and shadow entries ---------------------------------------------------------------

void workingset_clock_advance(struct lru_set *set, unsigned long nr_pages) {
  do {
    atomic_long_add((long)nr_pages, &set->non_resident_age);
  } while ((set = parent_set_of(set)));
}

// Packs a clock value, a group id and the working-set bit.
static void *shadow_pack(unsigned short memcg_id, unsigned long eviction, bool workingset) {
  unsigned long value = ((eviction >> shadow_bucket_order) & EVICTION_MASK) << (MEMCG_ID_SHIFT + 16);
  value |= (unsigned long)memcg_id << MEMCG_ID_SHIFT;
  value |= (unsigned long)workingset << WORKINGSET_SHIFT;
  return (void *)(value | 1);
}

static void shadow_unpack(void *shadow, unsigned short *memcg_id, unsigned long *eviction, bool *workingset) {
  unsigned long value = (unsigned long)shadow;
  *workingset = (value >> WORKINGSET_SHIFT) & 1;
  *memcg_id = (unsigned short)((value >> MEMCG_ID_SHIFT) & 0xffff);
  *eviction = ((value >> (MEMCG_ID_SHIFT + 16)) & EVICTION_MASK) << shadow_bucket_order;
}

void *workingset_evict_shadow(struct page *page, struct mem_cgroup *target) {
  struct lru_set *set = target_set(target, page_pgdat(page));
  workingset_clock_advance(set, 1UL << compound_order(page));
  unsigned long eviction = (unsigned long)atomic_long_read(&set->non_resident_age);
  return shadow_pack(set_memcg_id(set), eviction, PageWorkingset(page));
}

void workingset_note_refault(struct page *page, void *shadow) {
  unsigned short memcg_id;
  unsigned long eviction;
  bool workingset;
  shadow_unpack(shadow, &memcg_id, &eviction, &workingset);
  struct pglist_data *pgdat = page_pgdat(page);
  struct lru_set *eviction_set;
  if (mem_cgroup_disabled()) {
    eviction_set = node_lru_set(pgdat);
  } else {
    struct mem_cgroup *memcg = memcg_id ? memcg_from_id(memcg_id) : &memcg_root;
    if (!memcg) return;  // the group went away
    eviction_set = target_set(memcg, pgdat);
  }
  unsigned long refault = (unsigned long)atomic_long_read(&eviction_set->non_resident_age);
  // The clock wraps at the width a shadow entry stores.
  unsigned long distance = (refault - eviction) & (((EVICTION_MASK + 1) << shadow_bucket_order) - 1);
  bool file = !PageSwapBacked(page);
  struct lru_set *own = memcg_page_lru_set(page, pgdat);
  lruvec_stat_add(own, file ? WORKINGSET_REFAULT_FILE : WORKINGSET_REFAULT_ANON, 1);

  unsigned long workingset_size = set_stat(eviction_set, NR_ACTIVE_FILE);
  if (!file) workingset_size += set_stat(eviction_set, NR_INACTIVE_FILE);
  // Anonymous pages count only while the page's group may still swap.
  if (memcg_nr_swap_pages(page_memcg(page)) > 0) {
    workingset_size += set_stat(eviction_set, NR_ACTIVE_ANON);
    if (file) workingset_size += set_stat(eviction_set, NR_INACTIVE_ANON);
  }
  if (distance > workingset_size) return;

  SetPageActive(page);
  unsigned long nr = 1UL << compound_order(page);
  workingset_clock_advance(own, nr);
  lruvec_stat_add(own, file ? WORKINGSET_ACTIVATE_FILE : WORKINGSET_ACTIVATE_ANON, (long)nr);
  if (workingset) {
    SetPageWorkingset(page);
    lru_note_reclaim_cost_of_page(page);
    lruvec_stat_add(own, file ? WORKINGSET_RESTORE_FILE : WORKINGSET_RESTORE_ANON, (long)nr);
  }
}

void workingset_note_access(struct page *page) {
  if (!mem_cgroup_disabled() && !page_memcg(page)) return;
  workingset_clock_advance(memcg_page_lru_set(page, page_pgdat(page)), 1UL << compound_order(page));
}

// ---- index nodes full of shadows -----------------------------------------------------------------------

void shadow_node_track(struct radix_tree_node *node) {
  if (node->used && node->used == node->value_count) {
    if (list_empty(&node->private_list)) {
      list_lru_add(&shadow_node_lru, &node->private_list);
      index_node_stat_add(index_node_stat_set(node), WORKINGSET_NODES, 1);
    }
  } else if (!list_empty(&node->private_list)) {
    list_lru_del(&shadow_node_lru, &node->private_list);
    index_node_stat_add(index_node_stat_set(node), WORKINGSET_NODES, -1);
  }
}

unsigned long shadow_nodes_count(struct shrinker *s, struct shrink_request *req) {
  (void)s;
  unsigned long nodes = list_lru_count_one(&shadow_node_lru, req->node, req->memcg);
  unsigned long pages;
  if (req->memcg && req->memcg != &memcg_root && !mem_cgroup_disabled()) {
    struct lru_set *set = target_set(req->memcg, NODE_DATA(req->node));
    pages = 0;
    // The group's own pages: its descendants' nodes are on their own lists.
    for (int i = 0; i < NR_LRU_LISTS; i++) pages += set_stat_own(set, (int)NR_INACTIVE_ANON + i);
    pages += set_stat_own(set, NR_SLAB_RECLAIMABLE) >> PAGE_SHIFT;
    pages += set_stat_own(set, NR_SLAB_UNRECLAIMABLE) >> PAGE_SHIFT;
  } else {
    pages = NODE_DATA(req->node)->node_present_count;
  }
  return shadow_nodes_limit(nodes, pages);
}

unsigned long shadow_nodes_limit(unsigned long nodes, unsigned long pages) {
  if (!nodes) return SHRINK_EMPTY_RESULT;
  // One node per 64 slots at a worst-case density of one eighth.
  unsigned long limit = pages / 8;
  return nodes <= limit ? 0 : nodes - limit;
}

static enum list_lru_walk_result shadow_node_isolate(struct list_head *item, struct list_lru_list *list, void *arg) {
  (void)arg;
  struct radix_tree_node *node = container_of(item, struct radix_tree_node, private_list);
  struct address_space *mapping = container_of(node->owner, struct address_space, pages);
  struct lru_set *owner = index_node_stat_set(node);
  list_lru_isolate(list, item);
  index_node_stat_add(owner, WORKINGSET_NODES, -1);
  if (WARN_ON_ONCE(!node->value_count || node->used != node->value_count)) return WALK_REMOVED_RESTART;
  spin_lock(&mapping->pages.lock);
  mapping->nr_shadow_entries -= node->value_count;
  xa_delete_node(node, shadow_node_track);
  spin_unlock(&mapping->pages.lock);
  index_node_stat_add(owner, WORKINGSET_NODERECLAIM, 1);
  local_irq_enable();
  _cond_resched();
  local_irq_disable();
  return WALK_REMOVED_RESTART;
}

static unsigned long shadow_nodes_scan(struct shrinker *s, struct shrink_request *req) {
  (void)s;
  unsigned long budget = req->to_scan;
  return list_lru_walk_one_irqoff(&shadow_node_lru, req->node, req->memcg, shadow_node_isolate, nullptr, &budget);
}

static struct shrinker shadow_node_shrinker = {
    .count_freeable = shadow_nodes_count,
    .scan_and_free = shadow_nodes_scan,
    .batch_size = 0,
    .seek_cost = 0,
    .shrinker_flags = SHRINK_PER_NODE | SHRINK_PER_CGROUP,
};

unsigned int shadow_bucket_order_for(unsigned long total_pages) {
  unsigned int max_order = total_pages > 1 ? (unsigned int)fls(total_pages - 1) : 0;
  return max_order > EVICTION_BITS ? max_order - EVICTION_BITS : 0;
}

static int __init workingset_init(void) {
  unsigned long pages = totalram_pages();
  unsigned int max_order = pages > 1 ? (unsigned int)fls(pages - 1) : 0;
  shadow_bucket_order = shadow_bucket_order_for(pages);
  pr_info("workingset: timestamp_bits=%d max_order=%d bucket_order=%u\n", EVICTION_BITS, max_order,
          shadow_bucket_order);
  int ret = shrinker_prepare(&shadow_node_shrinker);
  if (ret) return ret;
  ret = __list_lru_init(&shadow_node_lru, true, &shadow_node_shrinker);
  if (ret) {
    shrinker_free_prepared(&shadow_node_shrinker);
    return ret;
  }
  shrinker_register_prepared(&shadow_node_shrinker);
  return 0;
}
subsys_initcall(workingset_init);
