// Memory groups for the memory-group suites: a group record with its one
// node's LRU set, made a child of a given group (or of the root), and a
// guard that turns the controller on for the length of a case.
#pragma once

#include "nolvo/lru.h"
#include "nolvo/memcontrol.h"
#include "nolvo/mm.h"
#include "nolvo/string.h"
#include "nolvo/workqueue.h"

namespace memcg_fixture {

struct test_group {
  struct mem_cgroup memcg;
  struct memcg_node_info node;
};

// A case's charges may leave the group's pressure or high-limit work queued
// (as a group's release would, both end before the record is used again).
inline void group_quiesce(struct test_group *g) {
  if (!g->memcg.high_work.function) return;  // never set up
  flush_work(&g->memcg.pressure.work);
  cancel_work_sync(&g->memcg.high_work);
}

inline void group_init(struct test_group *g, struct mem_cgroup *parent) {
  group_quiesce(g);
  memset(g, 0, sizeof(*g));
  struct mem_cgroup *m = &g->memcg;
  if (!parent) parent = &memcg_root;
  css_init(&m->css, &parent->css);
  m->use_hierarchy = true;
  charge_counter_init(&m->memory, &parent->memory);
  charge_counter_init(&m->swap, &parent->swap);
  charge_counter_init(&m->kmem, &parent->kmem);
  charge_counter_init(&m->kmem_tcp, &parent->kmem_tcp);
  m->kmem_id = -1;
  spin_lock_init(&m->move_lock);
  INIT_LIST_HEAD(&m->objcg_list);
  INIT_WORK(&m->high_work, memcg_high_work);
  memcg_events_init(m);
  lru_set_init(&g->node.lru);
  g->node.lru.node = NODE_DATA(0);
  g->node.memcg = m;
  m->nodeinfo[0] = &g->node;
}

// The cases count as on the first hierarchy (memory+swap in one counter).
class controller_on {
public:
  controller_on() : saved_(memory_cgrp_subsys_enabled_key), saved_dfl_(memory_cgrp_subsys_on_dfl_key) {
    memory_cgrp_subsys_enabled_key = true;
    memory_cgrp_subsys_on_dfl_key = false;
  }
  ~controller_on() {
    memory_cgrp_subsys_enabled_key = saved_;
    memory_cgrp_subsys_on_dfl_key = saved_dfl_;
  }

private:
  bool saved_, saved_dfl_;
};

}  // namespace memcg_fixture
