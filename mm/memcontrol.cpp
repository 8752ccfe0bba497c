// The memory controller's records: page counters, statistics with their
// per-processor batching, lookups from tasks, address spaces and pages to
// groups, the walk over a group hierarchy and effective protection.
//
// Charging lives in memcg_charge.cpp.  While
// `memory_cgrp_subsys_enabled_key` is off every statistic here is a no-op
// and pages use their node's LRU lists.
#include "nolvo/memcontrol.h"
#include "nolvo/jiffies.h"

#include "nolvo/backing-dev.h"
#include "nolvo/cmdline.h"
#include "nolvo/errno.h"
#include "nolvo/idr.h"
#include "nolvo/init.h"
#include "nolvo/kernfs.h"
#include "nolvo/kernel.h"
#include "nolvo/lru.h"
#include "nolvo/math64.h"
#include "nolvo/mm.h"
#include "nolvo/rcupdate.h"
#include "nolvo/sched.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "../lib/kstrtox_internal.h"

// On unless "cgroup_disable=memory" is given at boot.
bool memory_cgrp_subsys_enabled_key = true;
bool memory_cgrp_subsys_on_dfl_key;

static struct memcg_node_info memcg_root_node;
// The root's node information is reachable from the first page on: pages
// may meet their LRU set before the control-group core builds the root.
struct mem_cgroup memcg_root = {.nodeinfo = {&memcg_root_node}};

// Group IDs (1..65534).
static DEFINE_IDR(memcg_ids);

// ---- page counters ---------------------------------------------------------------------

void charge_counter_init(struct charge_counter *c, struct charge_counter *parent) {
  // Zeroed min and low mean no protection, and PAGE_COUNTER_MAX in max and high means no limit.
  // The memset also drops the usage, so a counter that already holds charges must not come through
  // here.
  memset(c, 0, sizeof(*c));
  c->max = PAGE_COUNTER_MAX;
  c->high = PAGE_COUNTER_MAX;
  c->parent = parent;
}

// After a change of usage, min or low: the protected part of this level's
// usage, and the parent's sum of it.
static void propagate_protected_usage(struct charge_counter *c, unsigned long usage) {
  // The top level has no parent to keep a sum in, so its own protected usage is never worked out.
  if (!c->parent) return;
  unsigned long min = READ_ONCE(c->min);
  // The second test matters when min goes back to 0: the pass must still run once to take the old
  // share out of the parent's sum.
  if (min || atomic_long_read(&c->protected_min_usage)) {
    long protected_usage = (long)(usage < min ? usage : min);
    long old = atomic_long_xchg(&c->protected_min_usage, protected_usage);
    // With min 100 and usage going from 80 to 130, the protected part goes from 80 to 100 and the
    // parent's sum grows by 20. The exchange gives racing callers distinct old values, so their
    // differences still add up to the value stored last.
    if (protected_usage != old) atomic_long_add(protected_usage - old, &c->parent->children_protected_min);
  }
  unsigned long low = READ_ONCE(c->low);
  if (low || atomic_long_read(&c->protected_low_usage)) {
    long protected_usage = (long)(usage < low ? usage : low);
    long old = atomic_long_xchg(&c->protected_low_usage, protected_usage);
    if (protected_usage != old) atomic_long_add(protected_usage - old, &c->parent->children_protected_low);
  }
}

// Charges the counter and its ancestors without looking at max, so usage may end up above a limit.
// It cannot fail.
void charge_counter_charge(struct charge_counter *counter, unsigned long nr) {
  for (struct charge_counter *c = counter; c; c = c->parent) {
    unsigned long usage = (unsigned long)atomic_long_add_return((long)nr, &c->usage);
    propagate_protected_usage(c, usage);
    if (usage > READ_ONCE(c->watermark)) WRITE_ONCE(c->watermark, usage);
  }
}

// All or nothing: either every level up to the top takes the charge, or none keeps it and *failed
// names the level that was over its max. On success *failed is left unwritten.
bool charge_counter_try_charge(struct charge_counter *counter, unsigned long nr,
                               struct charge_counter **failed) {
  struct charge_counter *c;
  for (c = counter; c; c = c->parent) {
    // The addition comes before the limit test: a racing setter of max
    // either sees the new usage or this charge sees the new limit.
    unsigned long usage = (unsigned long)atomic_long_add_return((long)nr, &c->usage);
    if (usage > READ_ONCE(c->max)) {
      atomic_long_sub((long)nr, &c->usage);
      propagate_protected_usage(c, usage);
      c->failcnt++;
      *failed = c;
      // Level c took its own addition back above, so the undo stops just short of it. If the third
      // level refuses, the first and second are cancelled.
      for (struct charge_counter *undo = counter; undo != c; undo = undo->parent) charge_counter_cancel(undo, nr);
      return false;
    }
    propagate_protected_usage(c, usage);
    if (usage > READ_ONCE(c->watermark)) WRITE_ONCE(c->watermark, usage);
  }
  return true;
}

// Takes the charge off this one level; the callers do the walking up.
void charge_counter_cancel(struct charge_counter *c, unsigned long nr) {
  long usage = atomic_long_sub_return((long)nr, &c->usage);
  propagate_protected_usage(c, (unsigned long)usage);
  WARN_ON_ONCE(usage < 0);  // more uncharges than charges
}

// Needs the same starting counter as the charge it reverses, so that the same levels are lowered.
void charge_counter_uncharge(struct charge_counter *counter, unsigned long nr) {
  for (struct charge_counter *c = counter; c; c = c->parent) charge_counter_cancel(c, nr);
}

// Never sets a limit below the current usage: that gives -EBUSY and leaves max alone. A failed
// attempt writes back the value it exchanged out, so setters of one counter must not overlap.
int charge_counter_set_max(struct charge_counter *c, unsigned long nr) {
  for (;;) {
    unsigned long usage = charge_counter_read(c);
    if (usage > nr) return -EBUSY;
    unsigned long old = xchg(&c->max, nr);
    // Takes the other half of the ordering in charge_counter_try_charge: new limit first, then
    // usage again. With usage 90 and a new limit of 100, a charge of 20 that slips in makes this
    // read 110; the old limit returns and the next round ends in -EBUSY.
    if (charge_counter_read(c) <= usage) return 0;
    // A charge slipped in between: restore the limit and try again.
    c->max = old;
    _cond_resched();
  }
}

void charge_counter_set_min(struct charge_counter *counter, unsigned long nr) {
  // Stored before the walk, since the first step of the walk must already compute with the new
  // value.
  WRITE_ONCE(counter->min, nr);
  for (struct charge_counter *c = counter; c; c = c->parent)
    propagate_protected_usage(c, charge_counter_read(c));
}

void charge_counter_set_low(struct charge_counter *counter, unsigned long nr) {
  WRITE_ONCE(counter->low, nr);
  for (struct charge_counter *c = counter; c; c = c->parent)
    propagate_protected_usage(c, charge_counter_read(c));
}

// Whether the size text up to end (as memparse read it) is beyond 64 bits:
// memparse wraps such a value, and a huge limit must not come out small.
static bool size_text_overflows(const char *s, const char *end) {
  unsigned int base = 0;
  const char *digits = parse_integer_detect_radix(s, &base);
  unsigned long long v;
  unsigned int rv = parse_integer_unbounded(digits, base, &v);
  // The result holds the number of digits read, with a flag bit on top when the digits alone do
  // not fit. The flag has to be tested before the result is used as a length.
  if (rv & KSTRTOX_OVERFLOW) return true;
  const char *after = digits + rv;
  if (after >= end) return false;
  // What memparse took after the digits is one size letter.
  static const char letters[] = "kmgtpe";
  // Setting bit 0x20 turns an upper-case letter into lower case. The place in the list then gives
  // the shift: k is 10, m is 20, and so on up to e with 60.
  const char *l = strchr(letters, (unsigned char)*after | 0x20);
  unsigned int shift = l ? 10 * (unsigned int)(l - letters + 1) : 0;
  // For "16e" the shift is 60 and the largest value that fits is 15, so 16 overflows, while "15e"
  // passes. A shift of 0 means no size letter, and the digits were already found to fit.
  return shift && v > (~0ULL >> shift);
}

int charge_counter_parse(const char *text, const char *max_word, unsigned long *pages) {
  if (!strcmp(text, max_word)) {
    *pages = PAGE_COUNTER_MAX;
    return 0;
  }
  char *end;
  unsigned long long bytes = memparse(text, &end);
  // Anything left after the number is refused, a trailing newline included, so the caller has to
  // strip the text first.
  if (*end != '\0') return -EINVAL;
  if (size_text_overflows(text, end)) bytes = ~0ULL;
  // Rounds down to whole pages: with 4096-byte pages, 5000 bytes become 1 page and 4095 become 0.
  // An overflowing size was set to the largest value above and is divided and capped like any
  // other.
  unsigned long long n = bytes / PAGE_SIZE;
  *pages = n > PAGE_COUNTER_MAX ? PAGE_COUNTER_MAX : (unsigned long)n;
  return 0;
}

int charge_counter_format_limit(char *buf, size_t size, unsigned long pages) {
  if (pages == PAGE_COUNTER_MAX) return scnprintf(buf, size, "max\n");
  // The cast comes before the multiplication so that the product is 64 bits wide even where
  // unsigned long is not.
  return scnprintf(buf, size, "%llu\n", (unsigned long long)pages * PAGE_SIZE);
}

// ---- the root group and IDs ---------------------------------------------------------------

void memcg_node_info_init(struct memcg_node_info *pn, struct mem_cgroup *memcg) {
  // Must come first, as the steps below set up a list head set and a tree node that zeroing would
  // destroy.
  memset(pn, 0, sizeof(*pn));
  lru_set_init(&pn->lru);
  // Only a starting value: memcg_page_lru_set and lruvec_page_stat_add put in the real node when
  // they hand out or use the set.
  pn->lru.node = NODE_DATA(0);
  // Marks the node as being in no tree; plain zeroes would not say that.
  RB_CLEAR_NODE(&pn->soft_limit_node);
  pn->memcg = memcg;
}

// The root's record, before any task or page can ask for it; the
// control-group core then sets up its state.
void memcg_root_prepare(void) {
  static bool done;
  // A second call would wipe the root's live counters. The flag has no lock, so the first call
  // must come before anything can run alongside it.
  if (done) return;
  done = true;
  struct mem_cgroup *root = &memcg_root;
  css_init(&root->css, nullptr);
  charge_counter_init(&root->memory, nullptr);
  charge_counter_init(&root->swap, nullptr);
  charge_counter_init(&root->kmem, nullptr);
  charge_counter_init(&root->kmem_tcp, nullptr);
  root->soft_limit = PAGE_COUNTER_MAX;
  root->use_hierarchy = true;
  root->swappiness = 60;
  root->kmem_id = -1;
  // A tick in the past: the root's sockets start without pressure.
  root->socket_pressure = jiffies;
  spin_lock_init(&root->move_lock);
  INIT_LIST_HEAD(&root->objcg_list);
  memcg_node_info_init(&memcg_root_node, root);
  root->nodeinfo[0] = &memcg_root_node;
  INIT_WORK(&root->high_work, memcg_high_work);
  memcg_events_init(root);
  memcg_charge_setup();
}

int memcg_id_reserve(struct mem_cgroup *memcg) {
  // The null entry holds the number while memcg_from_id still finds nothing under it. The upper
  // bound is exclusive, and starting at 1 leaves 0 free to mean "no ID".
  int id = idr_alloc(&memcg_ids, nullptr, 1, 65535, GFP_KERNEL);
  if (id < 0) return id;
  memcg->id = (unsigned short)id;
  return 0;
}

// From here on memcg_from_id can return the group, so it should be ready for use by then.
void memcg_id_publish(struct mem_cgroup *memcg) { idr_replace(&memcg_ids, memcg, memcg->id); }

int memcg_id_register(struct mem_cgroup *memcg) {
  int err = memcg_id_reserve(memcg);
  if (err) return err;
  memcg_id_publish(memcg);
  atomic_set(&memcg->id_refs, 1);
  return 0;
}

void memcg_id_unregister(struct mem_cgroup *memcg) {
  // An ID of 0 means there is nothing to remove, which makes a repeated call harmless.
  if (!memcg->id) return;
  idr_remove(&memcg_ids, memcg->id);
  memcg->id = 0;
}

struct mem_cgroup *memcg_from_id(unsigned short id) {
  return id ? (struct mem_cgroup *)idr_find(&memcg_ids, id) : nullptr;
}

// ---- statistics ------------------------------------------------------------------------------

// Items counted in bytes: the two slab counters and per-processor memory.
static inline bool memcg_item_in_bytes(int item) {
  return item == NR_SLAB_RECLAIMABLE || item == NR_SLAB_UNRECLAIMABLE || item == MEMCG_PERCPU_B;
}
// Byte items get the batch scaled by the page size, so both kinds are passed on after about the
// same amount of memory.
static inline long stat_threshold(int item) {
  return memcg_item_in_bytes(item) ? (long)MEMCG_CHARGE_BATCH * (long)PAGE_SIZE : MEMCG_CHARGE_BATCH;
}
static inline long labs_long(long x) { return x < 0 ? -x : x; }

void memcg_stat_add(struct mem_cgroup *memcg, int item, long delta) {
  if (mem_cgroup_disabled() || !memcg) return;
  long x = delta + memcg->stats_percpu.stat[item];
  // The pending amount goes out whole once it passes the threshold in either direction. If the
  // threshold were 32 with 30 pending, adding 2 would give 32 and stay, and 1 more would send all
  // 33 on. Readers of the shared totals can lag by what is pending.
  if (labs_long(x) > stat_threshold(item)) {
    // stats_local counts this group alone, while stats also takes in the descendants, hence the
    // walk up the parents.
    memcg->stats_local.stat[item] += x;
    for (struct mem_cgroup *mi = memcg; mi; mi = parent_mem_cgroup(mi)) atomic_long_add(x, &mi->stats[item]);
    x = 0;
  }
  memcg->stats_percpu.stat[item] = x;
}

// Steps to the same node's record in the parent group; null at the top ends the callers' loops.
static struct memcg_node_info *parent_node_info(struct memcg_node_info *pn) {
  struct mem_cgroup *parent = parent_mem_cgroup(pn->memcg);
  return parent ? memcg_node(parent, 0) : nullptr;
}

void memcg_lruvec_stat_add(struct lru_set *set, int item, long delta) {
  struct mem_cgroup *memcg = lru_set_memcg(set);
  if (mem_cgroup_disabled() || !memcg) return;
  // Valid only because the test above let through sets that belong to a group: those are embedded
  // in a memcg_node_info, a node's own set is not.
  struct memcg_node_info *pn = container_of(set, struct memcg_node_info, lru);
  memcg_stat_add(memcg, item, delta);
  // Updated in full each time, unlike node_stats, which receives this change through the batch
  // below.
  pn->local[item] += delta;
  long x = delta + pn->batch[item];
  if (labs_long(x) > stat_threshold(item)) {
    for (struct memcg_node_info *pi = pn; pi; pi = parent_node_info(pi)) atomic_long_add(x, &pi->node_stats[item]);
    x = 0;
  }
  pn->batch[item] = x;
}

void lruvec_stat_add(struct lru_set *set, int item, long delta) {
  struct pglist_data *node = set->node ? set->node : NODE_DATA(0);
  // Slab items arrive in bytes but the node counts pages: 8192 bytes become 2 with 4096-byte
  // pages. Byte amounts should be whole pages, since the shift rounds down and +100 would add 0
  // while -100 would take away 1. The group's side keeps the bytes.
  long pages = (item == NR_SLAB_RECLAIMABLE || item == NR_SLAB_UNRECLAIMABLE) ? delta >> PAGE_SHIFT : delta;
  __mod_node_page_state(node, (enum node_stat_item)item, pages);
  if (!mem_cgroup_disabled()) memcg_lruvec_stat_add(set, item, delta);
}

void memcg_event_count_add(struct mem_cgroup *memcg, int event, unsigned long count) {
  if (mem_cgroup_disabled() || !memcg) return;
  unsigned long x = count + memcg->stats_percpu.events[event];
  // Events only grow, so unlike the statistics no absolute value is needed.
  if (x > MEMCG_CHARGE_BATCH) {
    memcg->stats_local.events[event] += x;
    for (struct mem_cgroup *mi = memcg; mi; mi = parent_mem_cgroup(mi)) atomic_long_add((long)x, &mi->events[event]);
    x = 0;
  }
  memcg->stats_percpu.events[event] = x;
}

void lruvec_page_stat_add(void *obj, int item, long delta) {
  struct page *page = virt_to_page(obj);
  struct pglist_data *node = page_pgdat(page);
  // Large kmalloc blocks come and go in any context.
  unsigned long flags;
  // The batches are read, changed and written back in separate steps; an interrupt updating the
  // same one in between would have its change overwritten.
  local_irq_save(flags);
  // Keeps the group found from the object in existence until its counters are updated.
  rcu_read_lock();
  struct mem_cgroup *memcg = mem_cgroup_disabled() ? nullptr : memcg_from_object(obj);
  if (!memcg) {
    long pages = (item == NR_SLAB_RECLAIMABLE || item == NR_SLAB_UNRECLAIMABLE) ? delta >> PAGE_SHIFT : delta;
    __mod_node_page_state(node, (enum node_stat_item)item, pages);
  } else {
    struct lru_set *set = &memcg_node(memcg, 0)->lru;
    // lruvec_stat_add takes the node from the set, so the set must name the object's node before
    // the call.
    set->node = node;
    lruvec_stat_add(set, item, delta);
  }
  rcu_read_unlock();
  local_irq_restore(flags);
}

void memcg_obj_stat_add(void *obj, int item, long delta) {
  // Touches the group's figures only; no node counter changes here, unlike in
  // lruvec_page_stat_add.
  if (mem_cgroup_disabled()) return;
  unsigned long flags;
  local_irq_save(flags);
  rcu_read_lock();
  struct mem_cgroup *memcg = memcg_from_object(obj);
  if (memcg) memcg_stat_add(memcg, item, delta);
  rcu_read_unlock();
  local_irq_restore(flags);
}

void page_lruvec_stat_add(struct page *page, int item, long delta) {
  struct pglist_data *node = page_pgdat(page);
  // The group is looked up through the head page, while the node comes from the page as given.
  lruvec_stat_add(memcg_page_lru_set(compound_head(page), node), item, delta);
}

void memcg_stats_flush_cpu(struct mem_cgroup *memcg) {
  // Passes on whatever is pending, however small. Amounts below the threshold would otherwise stay
  // in this group's batch and be missing from the ancestors' totals.
  for (int i = 0; i < MEMCG_NR_STAT; i++) {
    long x = memcg->stats_percpu.stat[i];
    memcg->stats_percpu.stat[i] = 0;
    memcg->stats_local.stat[i] += x;
    if (x)
      for (struct mem_cgroup *mi = memcg; mi; mi = parent_mem_cgroup(mi)) atomic_long_add(x, &mi->stats[i]);
  }
  // The record's local array needs no work here, since memcg_lruvec_stat_add writes to it without
  // batching.
  struct memcg_node_info *pn = memcg_node(memcg, 0);
  for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++) {
    long x = pn->batch[i];
    pn->batch[i] = 0;
    if (x)
      for (struct memcg_node_info *pi = pn; pi; pi = parent_node_info(pi)) atomic_long_add(x, &pi->node_stats[i]);
  }
}

// The same hand-over for event counts, which have no per-node part.
void memcg_events_flush_cpu(struct mem_cgroup *memcg) {
  for (int i = 0; i < NR_VM_EVENT_ITEMS; i++) {
    unsigned long x = memcg->stats_percpu.events[i];
    memcg->stats_percpu.events[i] = 0;
    memcg->stats_local.events[i] += x;
    if (x)
      for (struct mem_cgroup *mi = memcg; mi; mi = parent_mem_cgroup(mi)) atomic_long_add((long)x, &mi->events[i]);
  }
}

unsigned long memcg_stat_read(struct mem_cgroup *memcg, int item) {
  long x = atomic_long_read(&memcg->stats[item]);
  // Batches are passed on separately, so removals can reach the total before the additions they
  // match; a sum below zero is reported as 0.
  return x < 0 ? 0 : (unsigned long)x;
}

unsigned long memcg_stat_read_local(struct mem_cgroup *memcg, int item) {
  long x = memcg->stats_local.stat[item];
  return x < 0 ? 0 : (unsigned long)x;
}

unsigned long memcg_events_read(struct mem_cgroup *memcg, int event) {
  return (unsigned long)atomic_long_read(&memcg->events[event]);
}

unsigned long memcg_lruvec_stat_read(struct lru_set *set, int item) {
  struct mem_cgroup *memcg = lru_set_memcg(set);
  // A set without a group belongs to the node itself, so the node's own counter is the answer.
  if (mem_cgroup_disabled() || !memcg) return node_page_state(set->node ? set->node : NODE_DATA(0), (enum node_stat_item)item);
  long x = atomic_long_read(&container_of(set, struct memcg_node_info, lru)->node_stats[item]);
  return x < 0 ? 0 : (unsigned long)x;
}

struct lru_set *memcg_page_lru_set(struct page *page, struct pglist_data *node) {
  struct lru_set *set;
  if (mem_cgroup_disabled()) {
    set = &node->lru_set;
  } else {
    struct mem_cgroup *memcg = page_memcg(page);
    if (!memcg) memcg = &memcg_root;
    set = &memcg_node(memcg, 0)->lru;
  }
  // Written only when it differs, which spares the shared cache line a store on each lookup.
  if (unlikely(set->node != node)) set->node = node;
  return set;
}

void mem_cgroup_update_lru_size(struct lru_set *set, int kind, int zone, long delta) {
  struct mem_cgroup *memcg = lru_set_memcg(set);
  if (mem_cgroup_disabled() || !memcg) return;
  unsigned long *size = &container_of(set, struct memcg_node_info, lru)->lru_zone_size[zone][kind];
  // Removals are applied before the check and additions after it, so a positive delta cannot hide
  // a size that was already negative. With size 3 and delta -5 the check sees -2, warns and resets
  // the size to 0.
  if (delta < 0) *size += (unsigned long)delta;
  if (WARN_ONCE((long)*size < 0, "%s(%p, %d, %d): lru_size %ld\n", __func__, set, kind, (int)delta, (long)*size))
    *size = 0;
  if (delta > 0) *size += (unsigned long)delta;
}

// ---- lookups ------------------------------------------------------------------------------------

// The task's group, read under RCU (or with the task's state set held).
struct mem_cgroup *mem_cgroup_from_task(struct task_struct *task) {
  // A null task gives null, but a task without a group state gives the root; callers rely on the
  // difference.
  if (!task) return nullptr;
  struct cgroup_state_set *set = task_state_set(task);
  struct mem_cgroup *memcg = set ? mem_cgroup_from_css(set->states[memory_cgrp_id]) : nullptr;
  return memcg ? memcg : &memcg_root;
}

void memcg_event_count_mm(struct mm_struct *mm, int event) {
  if (mem_cgroup_disabled() || !mm) return;
  unsigned long flags;
  local_irq_save(flags);
  rcu_read_lock();
  // An address space without an owner yields a null group, which memcg_event_count_add ignores.
  memcg_event_count_add(mem_cgroup_from_task(READ_ONCE(mm->owner)), event, 1);
  rcu_read_unlock();
  local_irq_restore(flags);
}

struct mem_cgroup *get_mem_cgroup_from_mm(struct mm_struct *mm) {
  if (mem_cgroup_disabled()) return nullptr;
  struct mem_cgroup *memcg;
  // The group could go away between the lookup and css_tryget without this. A failed try means the
  // group is going, so the loop reads the owner afresh. The caller receives a reference and has to
  // drop it.
  rcu_read_lock();
  do {
    memcg = mm ? mem_cgroup_from_task(READ_ONCE(mm->owner)) : nullptr;
    if (!memcg) memcg = &memcg_root;
  } while (!css_tryget(&memcg->css));
  rcu_read_unlock();
  return memcg;
}

struct mem_cgroup *get_mem_cgroup_from_page(struct page *page) {
  if (mem_cgroup_disabled()) return nullptr;
  struct mem_cgroup *memcg = page_memcg(compound_head(page));
  if (!memcg) return &memcg_root;
  rcu_read_lock();
  if (WARN_ON_ONCE(!css_tryget(&memcg->css))) memcg = &memcg_root;
  rcu_read_unlock();
  return memcg;
}

struct cgroup_css *memcg_css_of_page(struct page *page) {
  struct mem_cgroup *memcg = page_memcg(compound_head(page));
  // Pages are attributed to their own group only on the default hierarchy; elsewhere they all
  // count as the root's.
  if (!memcg || !memory_cgrp_subsys_on_dfl_key) memcg = &memcg_root;
  return &memcg->css;
}

// The inode number of the group's directory (0 for a group outside the tree).
static unsigned long memcg_dir_inode_number(struct mem_cgroup *memcg) {
  struct cgroup *cgrp = memcg->css.group;
  return cgrp && cgrp->dir_node ? kernfs_ino(cgrp->dir_node) : 0;
}

unsigned long memcg_page_inode_number(struct page *page) {
  unsigned long word = READ_ONCE(compound_head(page)->mem_cgroup);
  // A word with bit 0 set is not a plain group pointer and must not be followed.
  if (!word || (word & 1)) return 0;
  rcu_read_lock();
  // Climbs to the nearest group that is still online, so a page left behind by a removed group
  // reports a living ancestor's directory.
  struct mem_cgroup *memcg = (struct mem_cgroup *)word;
  while (memcg && !css_is_online(&memcg->css)) memcg = parent_mem_cgroup(memcg);
  unsigned long ino = memcg ? memcg_dir_inode_number(memcg) : 0;
  rcu_read_unlock();
  return ino;
}

unsigned long memcg_size(struct mem_cgroup *memcg) { return charge_counter_read(&memcg->memory); }

bool mem_cgroup_is_descendant(struct mem_cgroup *memcg, struct mem_cgroup *root) {
  // A group counts as its own descendant. If root does not use the hierarchy, this is the only
  // match possible.
  if (root == memcg) return true;
  if (!root->use_hierarchy) return false;
  for (struct cgroup_css *css = memcg->css.parent; css; css = css->parent)
    if (css == &root->css) return true;
  return false;
}

// ---- the hierarchy walk ---------------------------------------------------------------------------

struct mem_cgroup *memcg_iter(struct mem_cgroup *root, struct mem_cgroup *prev,
                              struct memcg_reclaim_cookie *cookie) {
  // Callers start with a null prev, then pass in the group they got last, until null comes back.
  // Groups other than the walk's root come with a reference that the next call drops; a caller
  // that stops early must use memcg_iter_break. With a cookie, several callers share one position
  // and split the groups among them.
  struct memcg_reclaim_iter *iter = nullptr;
  struct mem_cgroup *pos = nullptr, *memcg = nullptr;
  struct cgroup_css *css = nullptr;

  if (mem_cgroup_disabled()) return nullptr;
  if (!root) root = &memcg_root;
  if (prev && !cookie) pos = prev;

  if (!root->use_hierarchy && root != &memcg_root) {
    // Without the hierarchy the walk is the group alone.
    if (prev) goto out;
    // No reference is taken on the walk's root, and the matching put at the end skips it too.
    return root;
  }

  rcu_read_lock();
  if (cookie) {
    iter = &memcg_node(root, 0)->iter;
    // Another caller finished the round this one belongs to, so its walk ends here instead of
    // running into the next round.
    if (prev && cookie->generation != iter->generation) goto out_unlock;
    for (;;) {
      // The shared position holds no reference of its own. The one taken below keeps the group in
      // place while the walk steps on from it.
      pos = READ_ONCE(iter->position);
      if (!pos || css_tryget(&pos->css)) break;
      // A dying group: forget it and read the position again.
      (void)cmpxchg(&iter->position, pos, (struct mem_cgroup *)nullptr);
    }
  }

  if (pos) css = &pos->css;
  for (;;) {
    // Stepping from null gives the root itself, then the groups below it with parents ahead of
    // their children.
    css = css_next_descendant_pre(css, &root->css);
    if (!css) {
      // A reclaimer that joined a shared walk at its very end still sees
      // one group: start again from the beginning.
      if (!prev) continue;
      break;
    }
    if (css == &root->css) break;
    // A group that is being torn down refuses the reference, and the loop moves on to the next
    // one.
    if (css_tryget(css)) break;
  }
  memcg = mem_cgroup_from_css(css);

  // The position moves only if it is still where this call found it. Take groups R, A and B: one
  // caller gets R, a second A, the first B. The second then gets null, which clears the position
  // and raises the generation from 0 to 1, and the first one's cookie, still at 0, ends its walk
  // as well.
  if (cookie) {
    (void)cmpxchg(&iter->position, pos, memcg);
    // Drops the reference taken to step from the shared position, not the one on prev.
    if (pos) css_put(&pos->css);
    if (!memcg)
      iter->generation++;
    else if (!prev)
      cookie->generation = iter->generation;
  }
out_unlock:
  rcu_read_unlock();
out:
  if (prev && prev != root) css_put(&prev->css);
  return memcg;
}

// Drops the reference memcg_iter left with the caller. It needs the same root as the walk, since
// that group carries none.
void memcg_iter_break(struct mem_cgroup *root, struct mem_cgroup *prev) {
  if (!root) root = &memcg_root;
  if (prev && prev != root) css_put(&prev->css);
}

static void invalidate_iterators_of(struct mem_cgroup *from, struct mem_cgroup *dead) {
  struct memcg_reclaim_iter *iter = &memcg_node(from, 0)->iter;
  (void)cmpxchg(&iter->position, dead, (struct mem_cgroup *)nullptr);
}

void memcg_invalidate_iterators(struct mem_cgroup *dead) {
  // Any ancestor's shared walk may have stopped at the dying group, so the whole parent chain is
  // visited. Positions hold no references, so one left in place would point to a group that no
  // longer exists.
  struct mem_cgroup *memcg = dead, *last;
  do {
    invalidate_iterators_of(memcg, dead);
    last = memcg;
  } while ((memcg = parent_mem_cgroup(memcg)));
  // Without the hierarchy the parent chain stops short of the root.
  if (last != &memcg_root) invalidate_iterators_of(&memcg_root, dead);
}

// ---- protection -------------------------------------------------------------------------------------

static unsigned long effective_protection(unsigned long usage, unsigned long parent_usage, unsigned long setting,
                                          unsigned long parent_effective, unsigned long siblings_protected) {
  // A setting protects no more than is in use: usage 60 with setting 100 gives 60. If the siblings
  // together claim 200 and the parent has 100 to give, that 60 is scaled to 60 * 100 / 200 = 30.
  unsigned long protected_usage = usage < setting ? usage : setting;
  // Siblings claim more than the parent has: each gets its share.
  if (siblings_protected > parent_effective)
    return (unsigned long)div64_u64((u64)protected_usage * parent_effective, siblings_protected);
  unsigned long ep = protected_usage;
  if (!cgroup_memory_recursive_prot) return ep;
  // The parent's unclaimed protection goes to the children by their
  // unprotected usage.
  if (parent_effective > siblings_protected && parent_usage > siblings_protected && usage > protected_usage) {
    // Say the parent has 100 effective, 200 in use and 40 claimed by its children, and this group
    // uses 100 with a setting of 20. The spare 60 is shared over the 160 unprotected pages; this
    // group holds 80 of them, gets 30 and ends at 50.
    u64 unclaimed = (u64)(parent_effective - siblings_protected) * (usage - protected_usage);
    ep += (unsigned long)div64_u64(unclaimed, parent_usage - siblings_protected);
  }
  return ep;
}

void memcg_calculate_protection(struct mem_cgroup *root, struct mem_cgroup *memcg) {
  if (mem_cgroup_disabled()) return;
  if (!root) root = &memcg_root;
  // The group that reclaim starts from gets no protection from this pass, and its stored values
  // stay as they were.
  if (memcg == root) return;
  unsigned long usage = charge_counter_read(&memcg->memory);
  if (!usage) return;
  struct mem_cgroup *parent = parent_mem_cgroup(memcg);
  if (!parent) return;
  // Directly below the starting group the settings count in full, because that group's own
  // effective values are not worked out in this pass.
  if (parent == root) {
    WRITE_ONCE(memcg->memory.effective_min, READ_ONCE(memcg->memory.min));
    WRITE_ONCE(memcg->memory.effective_low, READ_ONCE(memcg->memory.low));
    return;
  }
  // Reads the parent's effective values, so parents must be handled before their children, the
  // order in which memcg_iter returns them.
  unsigned long parent_usage = charge_counter_read(&parent->memory);
  WRITE_ONCE(memcg->memory.effective_min,
             effective_protection(usage, parent_usage, READ_ONCE(memcg->memory.min),
                                  READ_ONCE(parent->memory.effective_min),
                                  (unsigned long)atomic_long_read(&parent->memory.children_protected_min)));
  WRITE_ONCE(memcg->memory.effective_low,
             effective_protection(usage, parent_usage, READ_ONCE(memcg->memory.low),
                                  READ_ONCE(parent->memory.effective_low),
                                  (unsigned long)atomic_long_read(&parent->memory.children_protected_low)));
}

// ---- writeback domains ---------------------------------------------------------------

struct dirty_domain *memcg_wb_domain(struct bdi_wb *wb) {
  struct mem_cgroup *memcg = wb->memcg;
  // The root has no domain of its own here, and null tells the caller so.
  if (!memcg || !parent_mem_cgroup(memcg)) return nullptr;
  return &memcg->wb_domain;
}

void memcg_wb_domain_size_changed(struct mem_cgroup *memcg) {
  if (memcg != &memcg_root) dirty_domain_size_changed(&memcg->wb_domain);
}

static unsigned long memcg_stat_exact(struct mem_cgroup *memcg, int item) {
  // Adds the group's own pending batch to the shared total. What its descendants still have
  // pending is not included.
  long x = atomic_long_read(&memcg->stats[item]) + memcg->stats_percpu.stat[item];
  return x < 0 ? 0 : (unsigned long)x;
}

void memcg_wb_stats(struct bdi_wb *wb, unsigned long *filepages, unsigned long *headroom, unsigned long *dirty,
                    unsigned long *writeback) {
  struct mem_cgroup *memcg = wb->memcg ? wb->memcg : &memcg_root;
  *dirty = memcg_stat_exact(memcg, NR_FILE_DIRTY);
  *writeback = memcg_stat_exact(memcg, NR_WRITEBACK);
  *filepages = memcg_stat_exact(memcg, NR_INACTIVE_FILE) + memcg_stat_exact(memcg, NR_ACTIVE_FILE);
  // The room left below the tighter of max and high, of the group and each ancestor below the root.
  *headroom = PAGE_COUNTER_MAX;
  // For the root the loop does not run, and the headroom stays at PAGE_COUNTER_MAX.
  for (struct mem_cgroup *m = memcg; m && parent_mem_cgroup(m); m = parent_mem_cgroup(m)) {
    unsigned long ceiling = min(READ_ONCE(m->memory.max), READ_ONCE(m->memory.high));
    // The inner minimum below keeps the subtraction from wrapping: with max 100, high 80 and 90 in
    // use, the ceiling is 80 and the room is 0. With 50 in use it is 30.
    unsigned long used = charge_counter_read(&m->memory);
    *headroom = min(*headroom, ceiling - min(ceiling, used));
  }
}

void memcg_foreign_init(struct mem_cgroup *memcg) {
  init_waitqueue_head(&memcg->foreign_waitq);
  for (auto &f : memcg->foreign) {
    f.done.waitq = &memcg->foreign_waitq;
    // A count of 1 means idle: the record holds that one itself, and flushes in progress come on
    // top.
    atomic_set(&f.done.count, 1);
  }
}

void memcg_foreign_wait(struct mem_cgroup *memcg) {
  if (!memcg->foreign_waitq.head.next) return;  // never set up
  // The waiter's count goes last: a flush's end wakes the queue only when the count reaches 0.
  for (auto &f : memcg->foreign) {
    // Gives up the record's own count; if that was not the last, flushes are still running and the
    // wait lasts until they finish.
    if (!atomic_dec_and_test(&f.done.count)) wait_event(memcg->foreign_waitq, !atomic_read(&f.done.count));
    // Back to the idle value, so the record can be used again.
    atomic_set(&f.done.count, 1);
  }
}

void memcg_track_foreign_dirty(struct page *page, struct bdi_wb *wb) {
  struct mem_cgroup *memcg = page_memcg(page);
  if (!memcg || !memcg->foreign_waitq.head.next) return;
  u64 now = get_jiffies_64();
  u64 bdi_id = wb->bdi->id;
  unsigned short id = wb->memcg ? wb->memcg->id : memcg_root.id;
  // Refresh a matching record now and then; else reuse the oldest idle one.
  u64 expire = (u64)dirty_expire_interval * HZ / 100;
  // An eighth of the expiry time, but at most 100 ticks: 400 ticks give 50, and 3000 give 100. It
  // spares a store for each page dirtied in quick succession.
  u64 refresh = (expire / 8 < 100 ? expire / 8 : 100);
  struct mem_cgroup::memcg_foreign_dirty *oldest = nullptr;
  u64 oldest_at = now;
  for (auto &f : memcg->foreign) {
    if (f.bdi_id == bdi_id && f.memcg_id == id) {
      if (time_before64(f.at, now - refresh)) f.at = now;
      return;
    }
    // A record with a flush under way is passed over, as that flush still reports to its done
    // field.
    if (time_before64(f.at, oldest_at) && atomic_read(&f.done.count) == 1) {
      oldest = &f;
      oldest_at = f.at;
    }
  }
  // With no idle record to reuse, this dirtying simply goes unrecorded.
  if (oldest) {
    oldest->bdi_id = bdi_id;
    oldest->memcg_id = id;
    oldest->at = now;
  }
}

void memcg_flush_foreign(struct bdi_wb *wb) {
  struct mem_cgroup *memcg = wb->memcg ? wb->memcg : &memcg_root;
  if (!memcg->foreign_waitq.head.next) return;
  u64 now = get_jiffies_64();
  u64 expire = (u64)dirty_expire_interval * HZ / 100;
  for (auto &f : memcg->foreign) {
    // Skips records with no time stamp, those older than the expiry time, and those whose previous
    // flush has not finished.
    if (!f.at || !time_after64(f.at, now - expire) || atomic_read(&f.done.count) != 1) continue;
    // Cleared so that the next call does not start the same flush again; a later foreign dirtying
    // stamps the record anew.
    f.at = 0;
    cgroup_flush_by_id(f.bdi_id, f.memcg_id, 0, WB_REASON_FOREIGN_FLUSH, &f.done);
  }
}
