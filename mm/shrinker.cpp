// Shrinkers: registration and the walk through which reclaim asks caches
// outside the LRU lists to give memory back, in proportion to the
// pressure on the page cache.
#include "nolvo/shrinker.h"

#include "nolvo/errno.h"
#include "nolvo/bitops.h"
#include "nolvo/idr.h"
#include "nolvo/rcupdate.h"
#include "nolvo/kernel.h"
#include "nolvo/memcontrol.h"
#include "nolvo/printk.h"
#include "nolvo/rwsem.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/slab.h"
#include "nolvo/vmscan.h"
#include "nolvo/vmstat.h"

namespace {
// Keeps registered shrinkers on a list, with per-group ones also in an id table, and drives them
// from reclaim. Preparing allocates the deferred counter and, for a per-group shrinker, an id
// mapped to a marker; registering then links the shrinker and swaps the marker for it. Walks hold
// shrinker_registry_sem for reading, while list and id changes hold it for writing, so a shrinker
// a walk has found cannot go away under it. Both walks hand each shrinker to shrinker_scan_one,
// which turns its object count and the priority into batches.
LIST_HEAD(shrinker_list);
DECLARE_RWSEM(shrinker_registry_sem);

// A writer is queued behind the walk's read hold.
inline bool registry_contended() { return !list_empty(&shrinker_registry_sem.waiters); }
} // namespace

// Per-group shrinkers by id; an id being registered maps to the marker.
static DEFINE_IDR(shrinker_ids);
static int shrinker_id_limit;
// Differs from null because the group walk clears the bit of an id that maps to null, but leaves a
// pending id's bit alone.
#define SHRINKER_PENDING_MARK ((struct shrinker *)~0ul)

static int shrinker_take_id(struct shrinker *s) {
  down_write(&shrinker_registry_sem);
  int id = idr_alloc(&shrinker_ids, SHRINKER_PENDING_MARK, 0, 0, GFP_KERNEL);
  // The group maps grow before the limit moves, as the walk tests bits up to that limit. With a
  // limit of 4, id 4 grows them and makes the limit 5; a reused id 2 skips this.
  if (id >= 0 && id >= shrinker_id_limit) {
    if (memcg_expand_shrinker_maps(id)) {
      idr_remove(&shrinker_ids, (u32)id);
      id = -ENOMEM;
    } else {
      shrinker_id_limit = id + 1;
    }
  }
  if (id >= 0) s->cgroup_slot = id;
  up_write(&shrinker_registry_sem);
  return id < 0 ? -ENOMEM : 0;
}

static void shrinker_drop_id(struct shrinker *s) {
  if (!(s->shrinker_flags & SHRINK_PER_CGROUP) || s->cgroup_slot < 0) return;
  down_write(&shrinker_registry_sem);
  idr_remove(&shrinker_ids, (u32)s->cgroup_slot);
  up_write(&shrinker_registry_sem);
  // Makes a second call return at the first check, which unregister_shrinker relies on when it
  // goes on to shrinker_free_prepared.
  s->cgroup_slot = -1;
}

int shrinker_prepare(struct shrinker *s) {
  s->deferred_counts = (s32 *)kzalloc(sizeof(s32), GFP_KERNEL);
  if (!s->deferred_counts) return -ENOMEM;
  s->cgroup_slot = -1;
  if ((s->shrinker_flags & SHRINK_PER_CGROUP) && shrinker_take_id(s)) {
    kfree(s->deferred_counts);
    s->deferred_counts = nullptr;
    return -ENOMEM;
  }
  return 0;
}

// Needs a successful shrinker_prepare first; the allocations were made there, so this step has no
// failure to report.
void shrinker_register_prepared(struct shrinker *s) {
  down_write(&shrinker_registry_sem);
  list_add_tail(&s->registry_link, &shrinker_list);
  if ((s->shrinker_flags & SHRINK_PER_CGROUP) && s->cgroup_slot >= 0)
    idr_replace(&shrinker_ids, s, (u32)s->cgroup_slot);
  up_write(&shrinker_registry_sem);
}

void shrinker_free_prepared(struct shrinker *s) {
  if (!s->deferred_counts) return;
  shrinker_drop_id(s);
  kfree(s->deferred_counts);
  s->deferred_counts = nullptr;
}

int register_shrinker(struct shrinker *s) {
  int err = shrinker_prepare(s);
  if (err) return err;
  shrinker_register_prepared(s);
  return 0;
}

void unregister_shrinker(struct shrinker *s) {
  if (!s->deferred_counts) return;
  shrinker_drop_id(s);
  // Taking the write side waits for running walks, so after the unlink none still uses the counter
  // freed below.
  down_write(&shrinker_registry_sem);
  list_del(&s->registry_link);
  up_write(&shrinker_registry_sem);
  shrinker_free_prepared(s);
}

// ---- the walk ---------------------------------------------------------------------------------

unsigned long shrinker_scan_one(struct shrink_request *req, struct shrinker *s, int priority) {
  long batch = s->batch_size ? s->batch_size : 128;
  unsigned long freeable = s->count_freeable(s, req);
  if (freeable == 0 || freeable == SHRINK_EMPTY_RESULT) return freeable;
  int slot = (s->shrinker_flags & SHRINK_PER_NODE) ? req->node : 0;
  (void)slot;  // one node: the only counter
  s32 *deferred = &s->deferred_counts[0];
  // Takes the whole backlog in one step, so two walks running at once do not both count it.
  long nr = __atomic_exchange_n(deferred, 0, __ATOMIC_RELAXED);
  long long delta;
  if (s->seek_cost) {
    // With 8192 freeable, priority 12 and seek_cost 2, this gives 2 * 4 / 2 = 4 objects. That is
    // below a batch of 128, so the 4 are deferred, and the 32nd such call reaches 128 and scans.
    delta = (long long)(freeable >> priority) * 4;
    delta /= s->seek_cost;
  } else {
    delta = (long long)(freeable / 2);
  }
  long long total = nr + delta;
  long long next_deferred;
  if (total < 0) {
    pr_err("vmscan: shrink_slab: %pS negative objects to delete nr=%ld\n", (void *)s->scan_and_free, (long)total);
    total = (long long)freeable;
    next_deferred = nr;
  } else {
    // Holds the uncapped sum, so work cut off by the caps below is deferred, not lost. With 1000
    // freeable, delta 4 and a backlog of 5000, total drops to 500, three batches of 128 run, and
    // 5004 - 384 = 4620 go back.
    next_deferred = total;
  }
  // Large deferred work from lighter pressure must not empty the cache at once.
  if (delta < (long long)(freeable / 4)) total = min(total, (long long)(freeable / 2));
  if (total > (long long)(freeable * 2)) total = (long long)(freeable * 2);

  unsigned long freed = 0;
  long long done = 0;
  // The second test lets a cache smaller than a batch be scanned: 50 freeable with total 100 gets
  // one call for 100.
  while (total >= batch || total >= (long long)freeable) {
    unsigned long n = (unsigned long)min((long long)batch, total);
    req->to_scan = n;
    // Preset to the full batch; a callback that looked at fewer objects can lower it, and the
    // accounting below uses the result.
    req->scanned = n;
    unsigned long ret = s->scan_and_free(s, req);
    if (ret == SHRINK_ABORT) break;
    freed += ret;
    count_vm_events(SLABS_SCANNED, (long)req->scanned);
    total -= (long long)req->scanned;
    done += (long long)req->scanned;
    _cond_resched();
  }
  next_deferred -= done;
  if (next_deferred > 0) __atomic_fetch_add(deferred, (s32)min(next_deferred, (long long)0x7fffffff), __ATOMIC_RELAXED);
  return freed;
}

unsigned long shrink_slab(gfp_t alloc_flags, int node, struct mem_cgroup *memcg, int priority) {
  if (memcg && memcg != &memcg_root && !mem_cgroup_disabled())
    return shrink_slab_cgroup(alloc_flags, node, memcg, priority);
  // Does not wait: shrinker_take_id allocates with the write side held, and reclaim entered from
  // that allocation would block on its own task.
  if (!down_read_trylock(&shrinker_registry_sem)) return 0;
  unsigned long freed = 0;
  struct shrinker *s;
  list_for_each_entry(s, &shrinker_list, registry_link) {
    struct shrink_request req = {alloc_flags, node, 0, 0, memcg};
    unsigned long ret = shrinker_scan_one(&req, s, priority);
    if (ret == SHRINK_EMPTY_RESULT) ret = 0;
    freed += ret;
    if (registry_contended()) {
      // The walk is cut short for the waiting writer, so it reports at least 1 and the caller does
      // not take it for a pass that found nothing.
      freed = freed ? freed : 1;
      break;
    }
  }
  up_read(&shrinker_registry_sem);
  _cond_resched();
  return freed;
}

// A group's own walk: the shrinkers whose bit says they hold objects of it.
unsigned long shrink_slab_cgroup(gfp_t alloc_flags, int node, struct mem_cgroup *memcg, int priority) {
  if (!mem_cgroup_disabled() && !css_is_online(&memcg->css)) return 0;
  if (!down_read_trylock(&shrinker_registry_sem)) return 0;
  unsigned long freed = 0;
  rcu_read_lock();
  // Maps are expanded under the write side, so the read hold keeps that out while the bits are in
  // use.
  unsigned long *bits = memcg_shrinker_bits(memcg);
  rcu_read_unlock();
  for (int id = 0; bits && id < shrinker_id_limit; id++) {
    if (!test_bit((unsigned int)id, bits)) continue;
    struct shrinker *s = (struct shrinker *)idr_find(&shrinker_ids, (u32)id);
    if (!s) {
      clear_bit((unsigned int)id, bits);
      continue;
    }
    if (s == SHRINKER_PENDING_MARK) continue;
    // With kernel memory accounting off, a group's walk runs just the shrinkers marked
    // SHRINK_NOT_SLAB.
    if (!memcg_kmem_enabled_key && !(s->shrinker_flags & SHRINK_NOT_SLAB)) continue;
    struct shrink_request req = {alloc_flags, node, 0, 0, memcg};
    unsigned long ret = shrinker_scan_one(&req, s, priority);
    if (ret == SHRINK_EMPTY_RESULT) {
      // Cleared first so a racing add sets it again; the second call sees that add.
      clear_bit((unsigned int)id, bits);
      ret = shrinker_scan_one(&req, s, priority);
      // Any other answer, even 0, puts the bit back, since the cache did not report itself empty.
      if (ret == SHRINK_EMPTY_RESULT) ret = 0;
      else memcg_set_shrinker_bit(memcg, node, id);
    }
    freed += ret;
    if (registry_contended()) {
      freed = freed ? freed : 1;
      break;
    }
  }
  up_read(&shrinker_registry_sem);
  return freed;
}

// Passes at priority 0, where the full object count feeds the scan target, repeat until one frees
// 10 objects or fewer or the task has a fatal signal pending.
void shrink_slab_node(int node) {
  unsigned long freed;
  do {
    if (task_fatal_signal_pending(current_task)) return;
    // Every group's objects, the root's first.
    struct mem_cgroup *memcg = memcg_iter(nullptr, nullptr, nullptr);
    if (!memcg) {
      freed = shrink_slab(GFP_KERNEL, node, nullptr, 0);
      continue;
    }
    freed = 0;
    for (; memcg; memcg = memcg_iter(nullptr, memcg, nullptr))
      freed += memcg == &memcg_root ? shrink_slab(GFP_KERNEL, node, nullptr, 0)
                                    : shrink_slab_cgroup(GFP_KERNEL, node, memcg, 0);
  } while (freed > 10);
}

void shrink_slab_all_nodes(void) { shrink_slab_node(0); }
