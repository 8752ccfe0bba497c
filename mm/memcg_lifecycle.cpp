// Memory-group lifetime support: the ID references that let an ID outlive
// its group for swap records, the per-group shrinker maps that tell
// reclaim which shrinkers hold objects of a group, and the controller's
// boot options.
#include "nolvo/bitops.h"
#include "nolvo/bug.h"
#include "nolvo/cpuhotplug.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/kernel.h"
#include "nolvo/memcontrol.h"
#include "nolvo/mutex.h"
#include "nolvo/rcupdate.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

bool memcg_nosocket;
bool memcg_nokmem;
// On once a group brings kernel-memory accounting online.
bool memcg_kmem_enabled_key;
int memcg_sockets_enabled_key;

// "cgroup.memory=": comma-separated words; unknown words are ignored.
int memcg_parse_boot_words(char *s) {
  char *word;
  while ((word = strsep(&s, ",")) != nullptr) {
    if (!*word) continue;
    if (!strcmp(word, "nosocket")) memcg_nosocket = true;
    if (!strcmp(word, "nokmem")) memcg_nokmem = true;
  }
  return 1;
}
static int __init cgroup_memory_setup(char *s) { return memcg_parse_boot_words(s); }
__setup("cgroup.memory=", cgroup_memory_setup);

// ---- IDs -------------------------------------------------------------------------------

struct mem_cgroup *memcg_id_get_online(struct mem_cgroup *memcg) {
  for (;;) {
    if (atomic_inc_not_zero(&memcg->id_refs)) return memcg;
    if (memcg == &memcg_root) break;
    struct mem_cgroup *parent = parent_mem_cgroup(memcg);
    memcg = parent ? parent : &memcg_root;
  }
  // The root never goes offline; use it anyway.
  WARN_ON_ONCE(1);
  atomic_inc(&memcg->id_refs);
  return memcg;
}

void memcg_id_put_many(struct mem_cgroup *memcg, unsigned int n) {
  if (atomic_sub_return((int)n, &memcg->id_refs) != 0) return;
  memcg_id_unregister(memcg);
  css_put(&memcg->css);
}

// ---- shrinker maps ---------------------------------------------------------------------

struct memcg_shrinker_map {
  struct rcu_entry rcu;
  unsigned long map[];
};
static_assert(sizeof(struct memcg_shrinker_map) == 8);

// Bytes of every group's bitmap (a multiple of 4).
unsigned int memcg_shrinker_map_size;
static DEFINE_MUTEX(memcg_shrinker_map_mutex);

static void shrinker_map_free_rcu(struct rcu_entry *head) {
  kfree(container_of(head, struct memcg_shrinker_map, rcu));
}

int memcg_shrinker_map_alloc(struct mem_cgroup *memcg) {
  if (memcg == &memcg_root) return 0;
  mutex_lock(&memcg_shrinker_map_mutex);
  auto *map = (struct memcg_shrinker_map *)kzalloc(sizeof(struct memcg_shrinker_map) + memcg_shrinker_map_size,
                                                   GFP_KERNEL);
  if (map) rcu_assign_pointer(memcg_node(memcg, 0)->shrinker_map, map);
  mutex_unlock(&memcg_shrinker_map_mutex);
  return map ? 0 : -ENOMEM;
}

void memcg_shrinker_map_free(struct mem_cgroup *memcg) {
  struct memcg_node_info *pn = memcg_node(memcg, 0);
  struct memcg_shrinker_map *map = pn->shrinker_map;
  pn->shrinker_map = nullptr;
  kfree(map);
}

unsigned long *memcg_shrinker_bits(struct mem_cgroup *memcg) {
  struct memcg_shrinker_map *map = rcu_dereference(memcg_node(memcg, 0)->shrinker_map);
  return map ? map->map : nullptr;
}

int memcg_expand_shrinker_maps(int new_id) {
  unsigned int size = (unsigned int)((new_id + 32) / 32) * 4;
  if (size <= memcg_shrinker_map_size) return 0;
  int err = 0;
  mutex_lock(&memcg_shrinker_map_mutex);
  unsigned int old_size = memcg_shrinker_map_size;
  for (struct mem_cgroup *memcg = memcg_iter(nullptr, nullptr, nullptr); memcg;
       memcg = memcg_iter(nullptr, memcg, nullptr)) {
    if (memcg == &memcg_root) continue;
    struct memcg_node_info *pn = memcg_node(memcg, 0);
    struct memcg_shrinker_map *old = pn->shrinker_map;
    if (!old) continue;
    auto *fresh = (struct memcg_shrinker_map *)kmalloc(sizeof(struct memcg_shrinker_map) + size, GFP_KERNEL);
    if (!fresh) {
      memcg_iter_break(nullptr, memcg);
      err = -ENOMEM;
      break;
    }
    // The old bits are not copied: every shrinker of the old range is
    // marked, and the next walk clears the ones without objects.
    memset(fresh->map, 0xff, old_size);
    memset((char *)fresh->map + old_size, 0, size - old_size);
    rcu_assign_pointer(pn->shrinker_map, fresh);
    call_rcu(&old->rcu, shrinker_map_free_rcu);
  }
  if (!err) memcg_shrinker_map_size = size;
  mutex_unlock(&memcg_shrinker_map_mutex);
  return err;
}

void memcg_set_shrinker_bit(struct mem_cgroup *memcg, int nid, int shrinker_id) {
  (void)nid;
  if (!memcg || memcg == &memcg_root || shrinker_id < 0) return;
  rcu_read_lock();
  unsigned long *bits = memcg_shrinker_bits(memcg);
  if (bits && (unsigned int)shrinker_id < memcg_shrinker_map_size * 8) set_bit(shrinker_id, bits);
  rcu_read_unlock();
}

// ---- processor removal --------------------------------------------------------------------

// A processor that went away leaves its stock and its batched statistics
// and events: they reach every group and its ancestors.  The one
// processor of this system never goes away.
int memcg_cpu_dead(unsigned int cpu) {
  (void)cpu;
  memcg_stock_drain_local();
  for (struct mem_cgroup *memcg = memcg_iter(nullptr, nullptr, nullptr); memcg;
       memcg = memcg_iter(nullptr, memcg, nullptr)) {
    memcg_stats_flush_cpu(memcg);
    memcg_events_flush_cpu(memcg);
  }
  return 0;
}

static int __init memcg_cpu_hook_setup(void) {
  int ret = __cpuhp_setup_state(CPUHP_MM_MEMCQ_DEAD, "mm/memctrl:dead", false, nullptr, memcg_cpu_dead, false);
  WARN_ON(ret < 0);
  return 0;
}
subsys_initcall(memcg_cpu_hook_setup);
