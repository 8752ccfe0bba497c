// The memory controller under the control-group core: how a memory group
// is built, brought online, taken offline, freed and reset, how the root
// follows the hierarchy it is bound to, and the kernel-memory cache IDs
// that size the per-group arrays of the list LRUs.
#include "nolvo/backing-dev.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/idr.h"
#include "nolvo/jiffies.h"
#include "nolvo/init.h"
#include "nolvo/kernel.h"
#include "nolvo/list_lru.h"
#include "nolvo/memcontrol.h"
#include "nolvo/rwsem.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/vmscan.h"
#include "nolvo/workqueue.h"

// ---- kernel-memory cache IDs ----------------------------------------------------------

static DEFINE_IDA(memcg_cache_ida);
// Entries of every list LRU's per-group array: at least 4, at most 65535.
int memcg_cache_id_count = 4;
static DECLARE_RWSEM(memcg_cache_ids_lock);
#define MEMCG_CACHE_ID_MAX 65535

void memcg_cache_ids_read_lock(void) { down_read(&memcg_cache_ids_lock); }
void memcg_cache_ids_read_unlock(void) { up_read(&memcg_cache_ids_lock); }

int memcg_cache_id_get(void) {
  int id = ida_alloc_range(&memcg_cache_ida, 0, MEMCG_CACHE_ID_MAX - 1, GFP_KERNEL);
  if (id < 0) return id;
  if (id < memcg_cache_id_count) return id;
  // The arrays grow to twice what the new ID needs, within the bounds.
  down_write(&memcg_cache_ids_lock);
  int size = 2 * (id + 1);
  if (size < 4) size = 4;
  if (size > MEMCG_CACHE_ID_MAX) size = MEMCG_CACHE_ID_MAX;
  if (size > memcg_cache_id_count) {
    int err = list_lru_grow_cgroup_arrays(memcg_cache_id_count, size);
    if (err) {
      up_write(&memcg_cache_ids_lock);
      ida_free(&memcg_cache_ida, (unsigned int)id);
      return err;
    }
    memcg_cache_id_count = size;
  }
  up_write(&memcg_cache_ids_lock);
  return id;
}

void memcg_cache_id_put(int id) { ida_free(&memcg_cache_ida, (unsigned int)id); }

// ---- building a group ------------------------------------------------------------------

static void memcg_free_record(struct mem_cgroup *memcg) {
  if (memcg->wb_domain.completion_timer.callback) dirty_domain_exit(&memcg->wb_domain);
  if (memcg->nodeinfo[0]) kfree(memcg->nodeinfo[0]);
  kfree(memcg);
}

static int memcg_kmem_online(struct mem_cgroup *memcg) {
  if (memcg_nokmem) return 0;
  int id = memcg_cache_id_get();
  if (id < 0) return id;
  struct object_group *objcg = objcg_alloc(memcg);
  if (!objcg) {
    memcg_cache_id_put(id);
    return -ENOMEM;
  }
  WRITE_ONCE(memcg->objcg, objcg);
  // From the first group on, the allocators ask for charges.
  WRITE_ONCE(memcg_kmem_enabled_key, true);
  memcg->kmem_id = id;
  memcg->kmem_state = 2;
  return 0;
}

static void memcg_kmem_offline(struct mem_cgroup *memcg) {
  if (memcg->kmem_state != 2) return;
  memcg->kmem_state = 1;
  struct mem_cgroup *parent = parent_mem_cgroup(memcg);
  if (!parent) parent = &memcg_root;
  // Objects charged here outlive the group: their object groups follow the parent.
  memcg_reparent_objcgs(memcg, parent);
  int id = memcg->kmem_id;
  // This group and, with the hierarchy, every descendant that shared its
  // ID take the parent's.
  for (struct cgroup_css *css = &memcg->css; css; css = css_next_descendant_pre(css, &memcg->css)) {
    struct mem_cgroup *child = mem_cgroup_from_css(css);
    BUG_ON(child->kmem_id != id);
    child->kmem_id = parent->kmem_id;
    if (!memcg->use_hierarchy) break;
  }
  // Dentries and inodes listed for the group are now the parent's to reclaim.
  list_lru_reparent_cgroup(id, parent);
  memcg_cache_id_put(id);
}

static struct cgroup_css *memcg_css_build(struct mem_cgroup *parent);

static struct cgroup_css *memcg_css_alloc(struct cgroup_css *parent_css) {
  struct mem_cgroup *parent = mem_cgroup_from_css(parent_css);
  if (!parent) return memcg_css_build(nullptr);
  // What the new group's records cost is charged to the parent.
  struct mem_cgroup *old = memcg_set_active(parent);
  struct cgroup_css *css = memcg_css_build(parent);
  memcg_set_active(old);
  return css;
}

static struct cgroup_css *memcg_css_build(struct mem_cgroup *parent) {
  struct mem_cgroup *memcg;
  int err;

  if (!parent) {
    memcg_root_prepare();
    memcg = &memcg_root;
    if (!memcg->foreign_waitq.head.next) memcg_foreign_init(memcg);
    if (!memcg->id) {
      err = memcg_id_reserve(memcg);
      if (err) return (struct cgroup_css *)ERR_PTR(err);
      memcg_id_publish(memcg);
    }
    return &memcg->css;
  }

  memcg = (struct mem_cgroup *)kzalloc(sizeof(*memcg), GFP_KERNEL);
  if (!memcg) return (struct cgroup_css *)ERR_PTR(-ENOMEM);
  err = memcg_id_reserve(memcg);
  if (err) {
    kfree(memcg);
    return (struct cgroup_css *)ERR_PTR(err);
  }
  struct memcg_node_info *pn = (struct memcg_node_info *)kzalloc(sizeof(*pn), GFP_KERNEL_ACCOUNT);
  if (!pn) {
    err = -ENOMEM;
    goto fail;
  }
  memcg_node_info_init(pn, memcg);
  memcg->nodeinfo[0] = pn;
  err = dirty_domain_init(&memcg->wb_domain, GFP_KERNEL);
  if (err) goto fail;
  INIT_WORK(&memcg->high_work, memcg_high_work);
  spin_lock_init(&memcg->move_lock);
  INIT_LIST_HEAD(&memcg->objcg_list);
  INIT_LIST_HEAD(&memcg->cgwb_list);
  memcg_foreign_init(memcg);
  memcg->kmem_id = -1;
  memcg_events_init(memcg);
  memcg->socket_pressure = jiffies;
  memcg_id_publish(memcg);

  memcg->soft_limit = PAGE_COUNTER_MAX;
  // The effective swappiness is the system's on the unified hierarchy and below the root.
  memcg->swappiness = (memory_cgrp_subsys_on_dfl_key || parent == &memcg_root) ? vm_swappiness : parent->swappiness;
  memcg->oom_kill_disable = parent->oom_kill_disable;
  if (parent->use_hierarchy) {
    memcg->use_hierarchy = true;
    charge_counter_init(&memcg->memory, &parent->memory);
    charge_counter_init(&memcg->swap, &parent->swap);
    charge_counter_init(&memcg->kmem, &parent->kmem);
    charge_counter_init(&memcg->kmem_tcp, &parent->kmem_tcp);
  } else {
    // A first-hierarchy parent without the hierarchy: the child charges
    // straight into the root's counters.
    charge_counter_init(&memcg->memory, &memcg_root.memory);
    charge_counter_init(&memcg->swap, &memcg_root.swap);
    charge_counter_init(&memcg->kmem, &memcg_root.kmem);
    charge_counter_init(&memcg->kmem_tcp, &memcg_root.kmem_tcp);
    if (parent != &memcg_root) memory_cgrp_subsys.flags |= CGROUP_SUBSYS_PARTIAL_HIERARCHY;
  }
  memcg->swap.high = PAGE_COUNTER_MAX;

  err = memcg_kmem_online(memcg);
  if (err) goto fail;
  if (memory_cgrp_subsys_on_dfl_key && !memcg_nosocket) memcg_sockets_enabled_key++;
  return &memcg->css;

fail:
  memcg_id_unregister(memcg);
  memcg_free_record(memcg);
  return (struct cgroup_css *)ERR_PTR(err);
}

static int memcg_css_online(struct cgroup_css *css) {
  struct mem_cgroup *memcg = mem_cgroup_from_css(css);
  if (memcg != &memcg_root && memcg_shrinker_map_alloc(memcg)) {
    memcg_shrinker_map_free(memcg);
    memcg_id_unregister(memcg);
    return -ENOMEM;
  }
  // The ID pins the group until its last swap record or page lets go.
  atomic_set(&memcg->id_refs, 1);
  css_get(css);
  return 0;
}

static void memcg_css_offline(struct cgroup_css *css) {
  struct mem_cgroup *memcg = mem_cgroup_from_css(css);
  memcg_events_offline(memcg);
  wb_memory_group_gone(memcg);
  charge_counter_set_min(&memcg->memory, 0);
  charge_counter_set_low(&memcg->memory, 0);
  memcg_kmem_offline(memcg);
  memcg_stock_drain_all(memcg);
  memcg_id_put_many(memcg, 1);
}

static void memcg_css_released(struct cgroup_css *css) { memcg_invalidate_iterators(mem_cgroup_from_css(css)); }

static void memcg_css_free(struct cgroup_css *css) {
  struct mem_cgroup *memcg = mem_cgroup_from_css(css);
  memcg_foreign_wait(memcg);
  if ((memory_cgrp_subsys_on_dfl_key && !memcg_nosocket) || memcg->kmem_tcp_active) memcg_sockets_enabled_key--;
  flush_work(&memcg->pressure.work);
  cancel_work_sync(&memcg->high_work);
  memcg_soft_limit_remove(memcg);
  memcg_shrinker_map_free(memcg);
  memcg_kmem_offline(memcg);
  // Whatever this processor still batches for the group reaches its ancestors.
  memcg_stats_flush_cpu(memcg);
  memcg_events_flush_cpu(memcg);
  memcg_thresholds_free(memcg);
  // A group the core gave up on before it came online still has its ID
  // published: lookups by that ID must not find the freed record.
  memcg_id_unregister(memcg);
  memcg_free_record(memcg);
}

static void memcg_css_reset(struct cgroup_css *css) {
  struct mem_cgroup *memcg = mem_cgroup_from_css(css);
  (void)charge_counter_set_max(&memcg->memory, PAGE_COUNTER_MAX);
  (void)charge_counter_set_max(&memcg->swap, PAGE_COUNTER_MAX);
  (void)charge_counter_set_max(&memcg->kmem, PAGE_COUNTER_MAX);
  (void)charge_counter_set_max(&memcg->kmem_tcp, PAGE_COUNTER_MAX);
  charge_counter_set_min(&memcg->memory, 0);
  charge_counter_set_low(&memcg->memory, 0);
  WRITE_ONCE(memcg->memory.high, PAGE_COUNTER_MAX);
  WRITE_ONCE(memcg->soft_limit, PAGE_COUNTER_MAX);
  WRITE_ONCE(memcg->swap.high, PAGE_COUNTER_MAX);
  memcg_wb_domain_size_changed(memcg);
}

// The root uses the hierarchy exactly when it is bound to the unified one.
static void memcg_bind(struct cgroup_css *root_css) {
  mem_cgroup_from_css(root_css)->use_hierarchy = root_css->group && cgroup_on_dfl(root_css->group);
}

struct cgroup_subsys memory_cgrp_subsys = {
    .css_alloc = memcg_css_alloc,
    .state_online = memcg_css_online,
    .state_offline = memcg_css_offline,
    .state_released = memcg_css_released,
    .css_free = memcg_css_free,
    .state_reset = memcg_css_reset,
    .attach_check = memcg_can_attach,
    .attach_cancel = memcg_cancel_attach,
    .attach_done = memcg_move_task,
    .bind_root = memcg_bind,
    .v2_files = memcg_v2_files,
    .v1_files = memcg_v1_files,
};
