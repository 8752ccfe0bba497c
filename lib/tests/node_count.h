// The live nodes of the shared radix-tree node cache, for the array
// suites' leak checks.
#pragma once

#include "nolvo/ktest.h"
#include "nolvo/xarray.h"
#include "nolvo/rcupdate.h"

namespace node_count {

// Live nodes of the node cache, after every pending RCU callback ran.
inline long live_nodes() {
  rcu_barrier();
  return radix_tree_node_cachep->live;
}

// Whether the node cache holds the expected count.  The cache is shared:
// while the barrier sleeps, other tasks may take nodes for their own
// arrays (pid numbers, worker ids, kernfs), so a small surplus is theirs;
// a shortfall, or a surplus that grows with the work done here, is a
// fault of the array under test.
inline bool nodes_ok(long expected) {
  long live = live_nodes();
  if (live >= expected && live <= expected + 3) return true;
  ktest_note("live nodes %ld, expected %ld", live, expected);
  return false;
}

}  // namespace node_count
