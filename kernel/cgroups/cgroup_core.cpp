// The control-group core: the default hierarchy, groups and their
// per-controller states with their life cycle, the shared state sets and
// their hash, "populated" propagation, the thread-mode rules, mask changes
// applied to a subtree, the walks, and start-up.
#include "nolvo/kernel.h"
#include "nolvo/cred.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/kernfs.h"
#include "nolvo/memcontrol.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/user_namespace.h"
#include "nolvo/wait.h"
#include "cgroup_internal.h"

// Builds and tears down the trees of control groups and ties tasks to them through shared state
// sets. Directory requests enter at cgroup_dir_create and cgroup_dir_remove, which take
// cgroup_tree_lock through the file node before they touch the tree; state_set_lock guards the set
// table and the links between sets and groups. A mask change runs as save, apply, finish. Removal
// is staged on cgroup_destroy_wq: a state is killed, taken offline, released and then freed after
// an RCU grace period. cgroup_setup_early must run before cgroup_setup.
DEFINE_MUTEX(cgroup_tree_lock);
DEFINE_SPINLOCK(state_set_lock);
struct percpu_rwsem thread_group_move_lock;
bool thread_group_move_lock_ready;
struct workqueue *cgroup_destroy_wq;

struct cgroup_hierarchy cgrp_dfl_root;
bool v2_mounted_once;
bool cgroup_debug_files;
bool cgroup_memory_recursive_prot;

u16 cgrp_dfl_inhibit_mask, cgrp_dfl_implicit_mask, cgrp_dfl_threaded_mask;
u16 have_fork_commit_mask, have_exit_mask, have_release_mask, have_fork_check_mask;

// Serials only grow and children are appended to their lists, so a child list stays sorted by
// serial. css_child_after depends on that order.
static u64 cgroup_serial_next = 1;
LIST_HEAD(cgroup_hierarchies);
// Starts at 1 for the default hierarchy, which cgroup_hierarchy_setup does not count again.
// state_set_find allocates this many links for a new set, one for each hierarchy.
static int cgroup_hierarchy_count = 1;
static struct idr cgroup_hierarchy_ids;

// ---- controllers -------------------------------------------------------------------------

bool cpu_cgrp_subsys_enabled_key = true, cpu_cgrp_subsys_on_dfl_key;
bool cpuacct_cgrp_subsys_enabled_key = true, cpuacct_cgrp_subsys_on_dfl_key;
bool io_cgrp_subsys_enabled_key = true, io_cgrp_subsys_on_dfl_key;
bool net_cls_cgrp_subsys_enabled_key = true, net_cls_cgrp_subsys_on_dfl_key;
bool pids_cgrp_subsys_enabled_key = true, pids_cgrp_subsys_on_dfl_key;
bool rdma_cgrp_subsys_enabled_key = true, rdma_cgrp_subsys_on_dfl_key;
extern bool memory_cgrp_subsys_enabled_key, memory_cgrp_subsys_on_dfl_key;

const char *const cgroup_subsys_names[CGROUP_SUBSYS_COUNT] = {"cpu",     "cpuacct", "io",  "memory",
                                                              "net_cls", "pids",    "rdma"};
bool *const cgroup_subsys_enabled_keys[CGROUP_SUBSYS_COUNT] = {
    &cpu_cgrp_subsys_enabled_key,     &cpuacct_cgrp_subsys_enabled_key, &io_cgrp_subsys_enabled_key,
    &memory_cgrp_subsys_enabled_key,  &net_cls_cgrp_subsys_enabled_key, &pids_cgrp_subsys_enabled_key,
    &rdma_cgrp_subsys_enabled_key};
static bool *const cgroup_subsys_on_dfl_keys[CGROUP_SUBSYS_COUNT] = {
    &cpu_cgrp_subsys_on_dfl_key,     &cpuacct_cgrp_subsys_on_dfl_key, &io_cgrp_subsys_on_dfl_key,
    &memory_cgrp_subsys_on_dfl_key,  &net_cls_cgrp_subsys_on_dfl_key, &pids_cgrp_subsys_on_dfl_key,
    &rdma_cgrp_subsys_on_dfl_key};

// The registered controllers by id: io has none.
struct cgroup_subsys *cgroup_subsys[CGROUP_SUBSYS_COUNT] = {&cpu_cgrp_subsys,     &cpuacct_cgrp_subsys,  &io_cgrp_subsys,
                                                            &memory_cgrp_subsys, &net_cls_cgrp_subsys, &pids_cgrp_subsys,
                                                            &rdma_cgrp_subsys};

// Disabled controllers: "cgroup_disable=" names them by name or version-1 name.
static int __init cgroup_disable_setup(char *str) {
  char *token;
  // Empty pieces are skipped and unknown names are ignored without a message, so "cpu,,nosuch"
  // disables cpu and nothing else.
  while ((token = strsep(&str, ",")) != nullptr) {
    if (!*token) continue;
    for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
      struct cgroup_subsys *ss = cgroup_subsys[i];
      const char *v1 = ss && ss->v1_name ? ss->v1_name : cgroup_subsys_names[i];
      if (strcmp(token, cgroup_subsys_names[i]) && strcmp(token, v1)) continue;
      *cgroup_subsys_enabled_keys[i] = false;
      pr_info("cgroup: Disabling %s control group subsystem\n", cgroup_subsys_names[i]);
    }
  }
  return 1;
}
__setup("cgroup_disable=", cgroup_disable_setup);

static int __init cgroup_debug_setup(char *str) {
  cgroup_debug_files = true;
  return 1;
}
__setup("cgroup_debug", cgroup_debug_setup);

u64 cgroup_next_serial(void) { return cgroup_serial_next++; }

// ---- masks and thread mode ---------------------------------------------------------------

u16 cgroup_control(struct cgroup *cgrp) {
  // Below a root, a group may use what its parent hands down, cut to the threaded controllers if
  // the group is threaded. A root has no parent and starts from the mask of its hierarchy; on the
  // default hierarchy the inhibited and implicit controllers are left out there.
  struct cgroup *parent = cgroup_parent(cgrp);
  if (parent) {
    u16 mask = parent->child_control;
    if (cgroup_is_threaded(cgrp)) mask &= cgrp_dfl_threaded_mask;
    return mask;
  }
  u16 mask = cgrp->hierarchy->controller_mask;
  if (cgroup_on_dfl(cgrp)) mask &= (u16)~(cgrp_dfl_inhibit_mask | cgrp_dfl_implicit_mask);
  return mask;
}

// The counterpart of cgroup_control for the states that exist. It reads child_effective, which
// also holds implicit controllers and dependencies, and it hides nothing at the root. A controller
// in this mask but not in the other one has a state that was not asked for.
u16 cgroup_ss_mask(struct cgroup *cgrp) {
  struct cgroup *parent = cgroup_parent(cgrp);
  if (parent) {
    u16 mask = parent->child_effective;
    if (cgroup_is_threaded(cgrp)) mask &= cgrp_dfl_threaded_mask;
    return mask;
  }
  return cgrp->hierarchy->controller_mask;
}

// Closure of the enabled controllers and the implicit ones under their
// dependencies, within what the group has itself.
u16 cgroup_calc_subtree_ss_mask(u16 subtree_control, u16 this_ss_mask) {
  // If A requires B and the group has both, a mask of A grows to A and B; if the group lacks B,
  // the mask stays at A. After the first pass has cut the mask to this_ss_mask it can only grow,
  // so the loop ends.
  u16 cur = subtree_control | cgrp_dfl_implicit_mask;
  for (;;) {
    u16 next = cur;
    struct cgroup_subsys *ss;
    int i;
    for_each_subsys_which(ss, i, cur) next |= ss->requires_mask;
    next &= this_ss_mask;
    if (next == cur) break;
    cur = next;
  }
  return cur;
}

// True for root groups only. The thread-mode checks below exempt them from the rules for other
// groups.
bool cgroup_is_mixable(struct cgroup *cgrp) { return !cgroup_parent(cgrp); }

// Asks whether cgrp could take threaded children. A populated domain child or a non-threaded
// controller handed to the children rules it out, and so does being threaded itself.
bool cgroup_can_be_thread_root(struct cgroup *cgrp) {
  if (cgroup_is_mixable(cgrp)) return true;
  if (cgroup_is_threaded(cgrp)) return false;
  if (cgrp->populated_domain_children) return false;
  if (cgrp->child_control & ~cgrp_dfl_threaded_mask) return false;
  return true;
}

// Asks whether cgrp acts as a thread root already. That is so with a threaded child, or when it
// has populated sets of its own while it hands a threaded controller to its children.
bool cgroup_is_thread_root(struct cgroup *cgrp) {
  if (cgroup_is_threaded(cgrp)) return false;
  if (cgrp->threaded_children) return true;
  if (cgrp->populated_sets && (cgrp->child_control & cgrp_dfl_threaded_mask)) return true;
  return false;
}

// A valid domain is not threaded and has neither a threaded group nor a thread root above it. A
// root group above it does not count as a thread root here, since it may mix both kinds of
// children.
bool cgroup_is_valid_domain(struct cgroup *cgrp) {
  if (cgroup_is_threaded(cgrp)) return false;
  while ((cgrp = cgroup_parent(cgrp))) {
    if (!cgroup_is_mixable(cgrp) && cgroup_is_thread_root(cgrp)) return false;
    if (cgroup_is_threaded(cgrp)) return false;
  }
  return true;
}

// Whether the state of ss in cgrp has files.
static bool css_visible(struct cgroup_css *css) {
  struct cgroup_subsys *ss = css->controller;
  struct cgroup *cgrp = css->group;
  // The group's own state has no controller; it stands for the core files.
  if (!ss) return true;
  if (cgroup_control(cgrp) & (1u << ss->id)) return true;
  if (!(cgroup_ss_mask(cgrp) & (1u << ss->id))) return false;
  // Implicit controllers are missing from cgroup_control at the default root, so they are let
  // through here once their state is known to belong to the group.
  return cgroup_on_dfl(cgrp) && (ss->flags & CGROUP_SUBSYS_IMPLICIT_ON_V2);
}

struct cgroup_css *cgroup_css_of(struct cgroup *cgrp, struct cgroup_subsys *ss) {
  return ss ? cgrp->states[ss->id] : &cgrp->own_state;
}

// Goes by the masks and not by the states present: during a mask change the sets are moved before
// cgroup_control_finish kills unwanted states, so a state still in its slot may be on its way out.
// Climbs to the nearest ancestor that has the controller, and gives nullptr if even the root of
// the hierarchy lacks it.
static struct cgroup_css *cgroup_e_css_by_mask(struct cgroup *cgrp, struct cgroup_subsys *ss) {
  while (!(cgroup_ss_mask(cgrp) & (1u << ss->id))) {
    cgrp = cgroup_parent(cgrp);
    if (!cgrp) return nullptr;
  }
  return cgrp->states[ss->id];
}

// Takes the nearest state actually present on the way up, without a reference. If the hierarchy
// does not carry the controller at all, the state of the initial set stands in, so the walk itself
// never ends in nullptr.
struct cgroup_css *cgroup_effective_css(struct cgroup *cgrp, struct cgroup_subsys *ss) {
  do {
    struct cgroup_css *css = cgrp->states[ss->id];
    if (css) return css;
    cgrp = cgroup_parent(cgrp);
  } while (cgrp);
  return initial_state_set.states[ss->id];
}

// Like cgroup_effective_css, but the result carries a reference that the caller must put. A state
// going offline fails css_tryget_online and the next ancestor is tried. The RCU read lock keeps
// the states from being freed during the climb, since their free work waits for a grace period.
struct cgroup_css *cgroup_effective_css_get(struct cgroup *cgrp, struct cgroup_subsys *ss) {
  rcu_read_lock();
  struct cgroup_css *css;
  do {
    css = cgrp->states[ss->id];
    if (css && css_tryget_online(css)) goto out;
    cgrp = cgroup_parent(cgrp);
  } while (cgrp);
  css = initial_state_set.states[ss->id];
  css_get(css);
out:
  rcu_read_unlock();
  return css;
}

// ---- walks -------------------------------------------------------------------------------

struct cgroup_css *css_child_after(struct cgroup_css *pos, struct cgroup_css *parent) {
  struct list_head *next;
  if (!pos) {
    next = parent->child_list.next;
  } else if (!(pos->flags & CSS_RELEASED)) {
    next = pos->sibling_link.next;
  } else {
    // A released pos has left the list, so its own link leads nowhere. The list is in serial
    // order, so the first child with a greater serial comes next: after a released 5, a list of 3,
    // 7, 9 goes on with 7.
    struct cgroup_css *c;
    next = &parent->child_list;
    list_for_each_entry(c, &parent->child_list, sibling_link) {
      if (c->serial > pos->serial) {
        next = &c->sibling_link;
        break;
      }
    }
  }
  if (next == &parent->child_list) return nullptr;
  return list_entry(next, struct cgroup_css, sibling_link);
}

// Visits a parent before its children. With B and C under A, and D under B, the order is A, B, D,
// C. pos must be root or lie below it, as the climb ends only on reaching root.
struct cgroup_css *css_next_descendant_pre(struct cgroup_css *pos, struct cgroup_css *root) {
  if (!pos) return root;
  struct cgroup_css *next = css_child_after(nullptr, pos);
  if (next) return next;
  while (pos != root) {
    next = css_child_after(pos, pos->parent);
    if (next) return next;
    pos = pos->parent;
  }
  return nullptr;
}

// Follows the last child at each level, which gives the final stop of a pre-order walk: C for a
// tree with B and C under A and D under B. A state without children is its own answer.
struct cgroup_css *css_last_descendant(struct cgroup_css *pos) {
  struct cgroup_css *last;
  do {
    last = pos;
    pos = nullptr;
    struct cgroup_css *tmp = nullptr;
    while ((tmp = css_child_after(tmp, last))) pos = tmp;
  } while (pos);
  return last;
}

static struct cgroup_css *css_leftmost_descendant(struct cgroup_css *pos) {
  struct cgroup_css *last;
  do {
    last = pos;
    pos = css_child_after(nullptr, pos);
  } while (pos);
  return last;
}

// Visits children before their parent and root last: D, B, C, A for B and C under A and D under B.
// From pos it goes to the deepest first child under the next sibling, or up to the parent if there
// is none.
struct cgroup_css *css_walk_post_order_next(struct cgroup_css *pos, struct cgroup_css *root) {
  if (!pos) return css_leftmost_descendant(root);
  if (pos == root) return nullptr;
  struct cgroup_css *next = css_child_after(pos, pos->parent);
  if (next) return css_leftmost_descendant(next);
  return pos->parent;
}

bool css_online_children_exist(struct cgroup_css *css) {
  struct cgroup_css *child;
  list_for_each_entry(child, &css->child_list, sibling_link) if (child->flags & CSS_ONLINE) return true;
  return false;
}

struct cgroup_css *css_lookup_by_id(struct cgroup_subsys *ss, int id) {
  return (struct cgroup_css *)idr_find(&ss->state_id_table, (u32)id);
}

#define css_for_each_descendant_pre(pos, root) \
  for ((pos) = css_next_descendant_pre(nullptr, (root)); (pos); (pos) = css_next_descendant_pre((pos), (root)))
#define css_for_each_descendant_post(pos, root) \
  for ((pos) = css_walk_post_order_next(nullptr, (root)); (pos); (pos) = css_walk_post_order_next((pos), (root)))
// Live groups of a subtree.
#define cgroup_for_each_live_descendant_pre(dsct, d_css, cgrp)   \
  css_for_each_descendant_pre((d_css), &(cgrp)->own_state)        \
    if (((dsct) = (d_css)->group), cgroup_is_dead(dsct)) {} else
// The loop body becomes the else branch, so break and continue in it still act on the loop. A dead
// group is passed over, but the walk still goes on to its descendants.
#define cgroup_for_each_live_descendant_post(dsct, d_css, cgrp)  \
  css_for_each_descendant_post((d_css), &(cgrp)->own_state)       \
    if (((dsct) = (d_css)->group), cgroup_is_dead(dsct)) {} else

// ---- states kept outside the framework ---------------------------------------------------

static void css_plain_release(struct percpu_ref *) {}

// For states whose memory their owner manages: dropping the last reference does nothing here, and
// css_unlink is the counterpart. A state without a parent, or one whose reference counter could
// not be set up, gets CSS_NO_REF, and css_unlink then leaves the counter alone.
void css_init(struct cgroup_css *css, struct cgroup_css *parent) {
  css->parent = parent;
  css->flags = CSS_ONLINE;
  css->id = -1;
  INIT_LIST_HEAD(&css->child_list);
  INIT_LIST_HEAD(&css->sibling_link);
  INIT_LIST_HEAD(&css->stats_link);
  atomic_set(&css->online_count, 1);
  if (!parent) {
    css->flags |= CSS_NO_REF;
    return;
  }
  if (percpu_ref_init(&css->refs, css_plain_release, PERCPU_REF_INIT_ATOMIC, GFP_KERNEL)) css->flags |= CSS_NO_REF;
  css->serial = cgroup_next_serial();
  list_add_tail(&css->sibling_link, &parent->child_list);
}

void css_unlink(struct cgroup_css *css) {
  css->flags &= ~CSS_ONLINE;
  list_del_init(&css->sibling_link);
  if (!(css->flags & CSS_NO_REF)) percpu_ref_exit(&css->refs);
}

// ---- state sets --------------------------------------------------------------------------

#define STATE_SET_HASH_BITS 7
static struct list_head state_set_table[1u << STATE_SET_HASH_BITS];
// Counts the static initial set from the start. cgroup_hierarchy_links_alloc sizes its supply of
// links from this number.
int state_set_count = 1;

struct cgroup_state_set initial_state_set;

static void state_set_table_init(void) {
  for (auto &head : state_set_table) INIT_LIST_HEAD(&head);
}

// The top 7 bits of a 32-bit product choose one of 128 buckets. The key comes from the states
// alone, so a set must be hashed again if its states change while it is in the table. Sets with
// equal states but different groups share a bucket, and state_set_matches tells them apart.
static unsigned int state_set_hash(struct cgroup_css *const states[]) {
  unsigned long key = 0;
  for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) key += (unsigned long)states[i];
  key ^= key >> 16;
  return (u32)(key * 0x61C88647u) >> (32 - STATE_SET_HASH_BITS);
}

// Tasks being migrated still count as members, or a group would look empty in the middle of a
// move. Those on exited_tasks do not count.
bool state_set_populated(const struct cgroup_state_set *set) {
  return !list_empty(&set->tasks) || !list_empty(&set->migrating_tasks);
}

static bool state_set_threaded(const struct cgroup_state_set *set) { return set->domain_set != set; }

// The default group is cached in v2_group and needs no search. For another hierarchy the links are
// searched; a set has a link into each hierarchy, so finding none means that this rule is broken.
struct cgroup *state_set_group_in(struct cgroup_state_set *set, struct cgroup_hierarchy *root) {
  if (root == &cgrp_dfl_root) return set->v2_group;
  struct cgroup_set_link *link;
  list_for_each_entry(link, &set->group_links, set_side) if (link->root_group->hierarchy == root) return link->root_group;
  BUG();
}

struct cgroup_state_set *task_state_set(struct task_struct *task) { return READ_ONCE(task->cgroup_states); }

struct cgroup *task_dfl_cgroup(struct task_struct *task) { return task_state_set(task)->v2_group; }

struct cgroup_css *task_css(struct task_struct *task, int ss_id) { return task_state_set(task)->states[ss_id]; }

// Walks from cgrp up adjusting populated counts after a set's change.
static void cgroup_update_populated(struct cgroup *cgrp, bool populated) {
  struct cgroup *child = nullptr;
  int adj = populated ? 1 : -1;
  do {
    bool was_populated = cgroup_is_populated(cgrp);
    if (!child) {
      cgrp->populated_sets += adj;
    } else if (cgroup_is_threaded(child)) {
      cgrp->populated_threaded_children += adj;
    } else {
      cgrp->populated_domain_children += adj;
    }
    // A parent counts populated children, not tasks, so the climb stops where the answer did not
    // flip. For a group without populated children, going from two populated sets to one ends
    // here, while going from one to none also lowers the parent's count.
    if (was_populated == cgroup_is_populated(cgrp)) break;
    cgroup_v1_release_check(cgrp);
    cgroup_populated_notify(cgrp);
    child = cgrp;
    cgrp = cgroup_parent(cgrp);
  } while (cgrp);
}

static void state_set_update_populated(struct cgroup_state_set *set, bool populated) {
  struct cgroup_set_link *link;
  list_for_each_entry(link, &set->group_links, set_side) cgroup_update_populated(link->root_group, populated);
}

void state_set_move_task(struct task_struct *task, struct cgroup_state_set *from, struct cgroup_state_set *to,
                         bool use_migrating) {
  // The target is counted before the source is drained. An ancestor of both then goes from 1 to 2
  // and back to 1 instead of touching 0, which would send a false notice that it is empty. A null
  // from stands for a task that had no set, a null to for one that gets none.
  if (to && !state_set_populated(to)) state_set_update_populated(to, true);
  if (from) {
    struct css_task_walk *it, *pos;
    list_for_each_entry_safe(it, pos, &from->walkers, walker_link) {
      if (it->task_cursor == &task->cgroup_link) {
        // Advance the walker past the leaving task; it knows it moved.
        it->task_cursor = it->task_cursor->next;
        it->flags |= CSS_TASK_WALK_SKIPPED;
      }
    }
    list_del_init(&task->cgroup_link);
    if (!state_set_populated(from)) state_set_update_populated(from, false);
  }
  if (to) {
    WARN_ON_ONCE(task->flags & PF_EXITING);
    // Stored in one piece because task_state_set reads the pointer without a lock.
    WRITE_ONCE(task->cgroup_states, to);
    list_add_tail(&task->cgroup_link, use_migrating ? &to->migrating_tasks : &to->tasks);
  }
}

static void state_set_free_rcu(struct rcu_entry *head) { kfree(container_of(head, struct cgroup_state_set, rcu)); }

// The caller holds state_set_lock. On the last reference the set leaves the hash table under that
// lock, so state_set_find cannot hand it out again. The memory goes after a grace period, since
// RCU readers may still be looking at the set.
void state_set_put_locked(struct cgroup_state_set *set) {
  if (!refcount_dec_and_test(&set->refs)) return;
  WARN_ON_ONCE(!list_empty(&set->threaded_sets));
  for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
    list_del(&set->effective_links[i]);
    if (set->states[i]) css_put(set->states[i]);
  }
  list_del(&set->hash_link);
  state_set_count--;
  struct cgroup_set_link *link, *tmp;
  list_for_each_entry_safe(link, tmp, &set->group_links, set_side) {
    list_del(&link->set_side);
    list_del(&link->group_side);
    // Mirrors state_set_link_group, which takes no reference on a root group.
    if (cgroup_parent(link->root_group)) cgroup_put(link->root_group);
    kfree(link);
  }
  if (state_set_threaded(set)) {
    list_del(&set->threaded_link);
    // A threaded set holds a reference on its domain set. The recursion is one level deep, as a
    // domain set is its own domain.
    state_set_put_locked(set->domain_set);
  }
  call_rcu(&set->rcu, state_set_free_rcu);
}

// refcount_dec_not_one refuses to drop the count from 1, so the step to zero happens under the
// lock. Without that, state_set_find could take a reference on a set that is already being torn
// down.
void state_set_put(struct cgroup_state_set *set) {
  // Only the last reference needs the lock.
  if (refcount_dec_not_one(&set->refs)) return;
  unsigned long flags;
  spin_lock_irqsave(&state_set_lock, flags);
  state_set_put_locked(set);
  spin_unlock_irqrestore(&state_set_lock, flags);
}

// Equal states are not enough for a match. Two sibling groups without controllers of their own
// inherit the same states from their parent, yet tasks in them need different sets, so the domain
// and the group in each hierarchy are compared too.
static bool state_set_matches(struct cgroup_state_set *set, struct cgroup_state_set *old, struct cgroup *new_cgrp,
                              struct cgroup_css *const template_states[]) {
  struct cgroup_hierarchy *new_root = new_cgrp->hierarchy;
  if (memcmp(template_states, set->states, sizeof(set->states))) return false;
  struct cgroup *new_dfl = new_root == &cgrp_dfl_root ? new_cgrp : old->v2_group;
  if (new_dfl->domain != set->domain_set->v2_group) return false;
  struct list_head *l1 = &set->group_links, *l2 = &old->group_links;
  // Both lists name the hierarchies in the same order: a new set is linked by walking the list of
  // an old one, and a new hierarchy is appended to the sets. The lists can therefore be walked in
  // step, and a mismatch in length or hierarchy is a broken invariant.
  for (;;) {
    l1 = l1->next;
    l2 = l2->next;
    if (l1 == &set->group_links) {
      BUG_ON(l2 != &old->group_links);
      break;
    }
    BUG_ON(l2 == &old->group_links);
    struct cgroup_set_link *link1 = list_entry(l1, struct cgroup_set_link, set_side);
    struct cgroup_set_link *link2 = list_entry(l2, struct cgroup_set_link, set_side);
    struct cgroup *c1 = link1->root_group, *c2 = link2->root_group;
    BUG_ON(c1->hierarchy != c2->hierarchy);
    if (c1->hierarchy == new_root) {
      if (c1 != new_cgrp) return false;
    } else if (c1 != c2) {
      return false;
    }
  }
  return true;
}

// Appending to group_links keeps the order of hierarchies that state_set_matches relies on. The
// set pins a non-root group for as long as the link exists.
static void state_set_link_group(struct cgroup_state_set *set, struct cgroup *cgrp, struct cgroup_set_link *link) {
  if (cgroup_on_dfl(cgrp)) set->v2_group = cgrp;
  link->set = set;
  link->root_group = cgrp;
  list_add_tail(&link->group_side, &cgrp->set_links);
  list_add_tail(&link->set_side, &set->group_links);
  if (cgroup_parent(cgrp)) cgroup_get(cgrp);
}

// Returns, with a reference, the set for a task of old that moves to cgrp: states of controllers
// on cgrp's hierarchy are looked up from cgrp, the others are taken from old. An existing set is
// shared where one matches. nullptr means out of memory. The allocations may sleep, so they are
// made between two stretches under the spinlock.
struct cgroup_state_set *state_set_find(struct cgroup_state_set *old, struct cgroup *cgrp) {
  struct cgroup_css *template_states[CGROUP_SUBSYS_COUNT] = {};
  struct cgroup_hierarchy *root = cgrp->hierarchy;
  unsigned long flags;

  spin_lock_irqsave(&state_set_lock, flags);
  for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
    if (root->controller_mask & (1u << i))
      template_states[i] = cgroup_e_css_by_mask(cgrp, cgroup_subsys[i]);
    else
      template_states[i] = old->states[i];
  }
  unsigned int bucket = state_set_hash(template_states);
  struct cgroup_state_set *set;
  list_for_each_entry(set, &state_set_table[bucket], hash_link) {
    if (!state_set_matches(set, old, cgrp, template_states)) continue;
    state_set_get(set);
    spin_unlock_irqrestore(&state_set_lock, flags);
    return set;
  }
  spin_unlock_irqrestore(&state_set_lock, flags);

  set = (struct cgroup_state_set *)kzalloc(sizeof(*set), GFP_KERNEL);
  if (!set) return nullptr;
  // The links are gathered before anything is published, so a failed allocation has only this
  // private list and the set to free.
  LIST_HEAD(links);
  for (int i = 0; i < cgroup_hierarchy_count; i++) {
    struct cgroup_set_link *link = (struct cgroup_set_link *)kzalloc(sizeof(*link), GFP_KERNEL);
    if (!link) {
      struct cgroup_set_link *l, *tmp;
      list_for_each_entry_safe(l, tmp, &links, set_side) kfree(l);
      kfree(set);
      return nullptr;
    }
    list_add(&link->set_side, &links);
  }
  refcount_set(&set->refs, 1);
  set->domain_set = set;
  INIT_LIST_HEAD(&set->tasks);
  INIT_LIST_HEAD(&set->migrating_tasks);
  INIT_LIST_HEAD(&set->exited_tasks);
  INIT_LIST_HEAD(&set->walkers);
  INIT_LIST_HEAD(&set->threaded_sets);
  INIT_LIST_HEAD(&set->threaded_link);
  INIT_LIST_HEAD(&set->hash_link);
  INIT_LIST_HEAD(&set->group_links);
  INIT_LIST_HEAD(&set->mig_src_link);
  INIT_LIST_HEAD(&set->mig_dst_link);
  INIT_LIST_HEAD(&set->mig_link);
  for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) INIT_LIST_HEAD(&set->effective_links[i]);
  memcpy(set->states, template_states, sizeof(set->states));

  spin_lock_irqsave(&state_set_lock, flags);
  struct cgroup_set_link *link;
  list_for_each_entry(link, &old->group_links, set_side) {
    struct cgroup *c = link->root_group;
    // The new set stays in the groups of old everywhere except in the hierarchy of the move. Each
    // link of old uses up one spare link, and the check after the loop confirms that the numbers
    // agree.
    if (c->hierarchy == root) c = cgrp;
    struct cgroup_set_link *fresh = list_first_entry(&links, struct cgroup_set_link, set_side);
    list_del(&fresh->set_side);
    state_set_link_group(set, c, fresh);
  }
  BUG_ON(!list_empty(&links));
  state_set_count++;
  list_add(&set->hash_link, &state_set_table[state_set_hash(set->states)]);
  for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
    struct cgroup_css *css = set->states[i];
    if (!css) continue;
    // css->group can be an ancestor of the set's own group, when the state is inherited. The set
    // is listed with the group that owns the state.
    list_add_tail(&set->effective_links[i], &css->group->effective_sets[i]);
    css_get(css);
  }
  spin_unlock_irqrestore(&state_set_lock, flags);

  // So far the set is its own domain, which is wrong for a threaded group. The set for the domain
  // group is found or built by the same function, and its reference passes to domain_set. If that
  // fails, the put still treats the set as a plain domain set and leaves no domain reference to
  // drop.
  if (cgroup_is_threaded(set->v2_group)) {
    struct cgroup_state_set *dset = state_set_find(set, set->v2_group->domain);
    if (!dset) {
      state_set_put(set);
      return nullptr;
    }
    spin_lock_irqsave(&state_set_lock, flags);
    set->domain_set = dset;
    list_add_tail(&set->threaded_link, &dset->threaded_sets);
    spin_unlock_irqrestore(&state_set_lock, flags);
  }
  return set;
}

// ---- the life of states ------------------------------------------------------------------

static void cgroup_hierarchy_destroy(struct cgroup_hierarchy *root);
static void cgroup_hierarchy_destroy_work(struct work_item *work) {
  struct cgroup_css *css = container_of(work, struct cgroup_css, release_work);
  cgroup_hierarchy_destroy(css->group->hierarchy);
}

static void css_free_rwork_fn(struct work_item *work) {
  struct rcu_work_item *rwork = to_rcu_work(work);
  struct cgroup_css *css = container_of(rwork, struct cgroup_css, free_work);
  struct cgroup_subsys *ss = css->controller;
  struct cgroup *cgrp = css->group;
  percpu_ref_exit(&css->refs);
  if (ss) {
    // Parent and id are read first because css_free may release the memory that css lives in.
    struct cgroup_css *parent = css->parent;
    int id = css->id;
    ss->css_free(css);
    // Ids of created states start at 2. Id 1 belongs to a root state, and -1 means that creation
    // failed before an id was drawn.
    if (id > 1) idr_remove(&ss->state_id_table, (u32)id);
    // These references were taken in init_and_link_css. As each state holds its parent's, a chain
    // of dead states is freed from the bottom up.
    cgroup_put(cgrp);
    if (parent) css_put(parent);
    return;
  }
  // Without a controller this is the state embedded in the group, so the group itself is going.
  // Its pid lists and pending release notice are finished first, because both live in the group's
  // memory.
  cgrp->hierarchy->group_count--;
  cgroup_pid_lists_destroy(cgrp);
  flush_work(&cgrp->release_notice_work);
  if (cgroup_parent(cgrp)) {
    cgroup_put(cgroup_parent(cgrp));
    kernfs_put(cgrp->dir_node);
    if (cgroup_on_dfl(cgrp)) cgroup_stats_exit(cgrp);
    kfree(cgrp);
  } else if (cgrp->hierarchy != &cgrp_dfl_root) {
    // The destruction drains the default hierarchy, which waits for
    // offline steps queued on this same one-at-a-time queue: it runs from
    // the system queue instead (the release work item is done with).
    INIT_WORK(&cgrp->own_state.release_work, cgroup_hierarchy_destroy_work);
    queue_work(system_wq, &cgrp->own_state.release_work);
  }
}

static void css_release_work_fn(struct work_item *work) {
  struct cgroup_css *css = container_of(work, struct cgroup_css, release_work);
  struct cgroup_subsys *ss = css->controller;
  struct cgroup *cgrp = css->group;
  mutex_lock(&cgroup_tree_lock);
  // Set together with the unlinking, so that a walk standing on this state switches to the search
  // by serial in css_child_after.
  css->flags |= CSS_RELEASED;
  list_del(&css->sibling_link);
  if (ss) {
    if (!list_empty(&css->stats_link)) {
      // The flush comes before the state leaves the group's flush list; afterwards its remaining
      // statistics would no longer be collected.
      cgroup_stats_flush(cgrp);
      list_del(&css->stats_link);
    }
    // The slot stays taken but empty: lookups by id find nothing, and the id cannot be given to
    // another state until the free step removes it.
    if (css->id > 1) idr_replace(&ss->state_id_table, nullptr, (u32)css->id);
    if (ss->state_released) ss->state_released(css);
  } else {
    if (cgroup_on_dfl(cgrp)) cgroup_stats_flush(cgrp);
    unsigned long flags;
    spin_lock_irqsave(&state_set_lock, flags);
    for (struct cgroup *tcgrp = cgroup_parent(cgrp); tcgrp; tcgrp = cgroup_parent(tcgrp))
      tcgrp->dying_descendant_count--;
    spin_unlock_irqrestore(&state_set_lock, flags);
    // The directory node can outlive its group. With a null owner, cgroup_lock_live_node turns
    // late callers away.
    if (cgrp->dir_node) cgrp->dir_node->owner_data = nullptr;
  }
  mutex_unlock(&cgroup_tree_lock);
  INIT_RCU_WORK(&css->free_work, css_free_rwork_fn);
  queue_rcu_work(cgroup_destroy_wq, &css->free_work);
}

// The last put may come from a context that cannot sleep, so the part that needs cgroup_tree_lock
// is handed to a work item.
static void css_release(struct percpu_ref *ref) {
  struct cgroup_css *css = container_of(ref, struct cgroup_css, refs);
  INIT_WORK(&css->release_work, css_release_work_fn);
  queue_work(cgroup_destroy_wq, &css->release_work);
}

// Takes references on the group and on the parent's state; css_free_rwork_fn returns both. The
// memset wipes the embedded part, so nothing that css_alloc stored there survives. The state does
// not appear in cgrp->states yet, as online_css does that.
static void init_and_link_css(struct cgroup_css *css, struct cgroup_subsys *ss, struct cgroup *cgrp) {
  cgroup_get(cgrp);
  memset(css, 0, sizeof(*css));
  css->group = cgrp;
  css->controller = ss;
  css->id = -1;
  INIT_LIST_HEAD(&css->sibling_link);
  INIT_LIST_HEAD(&css->child_list);
  INIT_LIST_HEAD(&css->stats_link);
  css->serial = cgroup_next_serial();
  atomic_set(&css->online_count, 0);
  struct cgroup *parent = cgroup_parent(cgrp);
  if (parent) {
    css->parent = cgroup_css_of(parent, ss);
    css_get(css->parent);
  }
  if (cgroup_on_dfl(cgrp) && ss->state_stats_flush) list_add(&css->stats_link, &cgrp->stats_flush_list);
  BUG_ON(cgrp->states[ss->id]);
}

// The slot in the group is filled only after the controller's state_online has accepted the state.
// online_count is one for the state itself plus one for each child not yet offline, which keeps a
// parent online until its children are done.
static int online_css(struct cgroup_css *css) {
  struct cgroup_subsys *ss = css->controller;
  int ret = 0;
  if (ss && ss->state_online) ret = ss->state_online(css);
  if (!ret) {
    css->flags |= CSS_ONLINE;
    if (ss) css->group->states[ss->id] = css;
    atomic_inc(&css->online_count);
    if (css->parent) atomic_inc(&css->parent->online_count);
  }
  return ret;
}

// A state that is already offline, or never came online, is left alone. The slot is emptied before
// the wake-up because cgroup_lock_drained looks at the slots again when it wakes.
static void offline_css(struct cgroup_css *css) {
  struct cgroup_subsys *ss = css->controller;
  if (!(css->flags & CSS_ONLINE)) return;
  if (ss && ss->state_offline) ss->state_offline(css);
  css->flags &= ~CSS_ONLINE;
  if (ss) css->group->states[ss->id] = nullptr;
  wake_up_all(&css->group->offline_waitq);
}

static struct cgroup_css *cgroup_state_create(struct cgroup *cgrp, struct cgroup_subsys *ss) {
  struct cgroup *parent = cgroup_parent(cgrp);
  struct cgroup_css *parent_css = cgroup_css_of(parent, ss);
  struct cgroup_css *css = ss->css_alloc(parent_css);
  if (!css) css = (struct cgroup_css *)ERR_PTR(-ENOMEM);
  if (IS_ERR(css)) return css;
  init_and_link_css(css, ss, cgrp);
  int err = percpu_ref_init(&css->refs, css_release, 0, GFP_KERNEL);
  if (err) goto err_free_css;
  // The id is reserved with a null pointer, and the state is put behind it once it stands in its
  // parent's child list. Ids start at 2 because 1 is kept for the root state.
  err = idr_alloc(&ss->state_id_table, nullptr, 2, 0, GFP_KERNEL);
  if (err < 0) goto err_free_css;
  css->id = err;
  list_add_tail(&css->sibling_link, &parent_css->child_list);
  idr_replace(&ss->state_id_table, css, (u32)css->id);
  err = online_css(css);
  if (err) goto err_list_del;
  if ((ss->flags & CGROUP_SUBSYS_PARTIAL_HIERARCHY) && !(ss->flags & CGROUP_SUBSYS_PARTIAL_HIERARCHY_WARNED) &&
      cgroup_parent(parent)) {
    pr_warn("cgroup: %s (%d) created nested cgroup for controller \"%s\" which has incomplete hierarchy support. "
            "Nested cgroups may change behavior in the future.\n",
            current_task->comm, current_task->pid, ss->name);
    if (ss->id == memory_cgrp_id) pr_warn("cgroup: \"memory\" requires setting use_hierarchy to 1 on the root\n");
    ss->flags |= CGROUP_SUBSYS_PARTIAL_HIERARCHY_WARNED;
  }
  return css;

err_list_del:
  // Refused: lookups by id stop finding it now, not only once it is freed.
  idr_replace(&ss->state_id_table, nullptr, (u32)css->id);
  list_del(&css->sibling_link);
err_free_css:
  // The deferred free drops the id, the state and the references taken.
  list_del(&css->stats_link);
  INIT_RCU_WORK(&css->free_work, css_free_rwork_fn);
  queue_rcu_work(cgroup_destroy_wq, &css->free_work);
  return (struct cgroup_css *)ERR_PTR(err);
}

static void css_offline_work_fn(struct work_item *work) {
  struct cgroup_css *css = container_of(work, struct cgroup_css, offline_work);
  mutex_lock(&cgroup_tree_lock);
  // Taking a child offline may have been the last thing its parent was waiting for, so the loop
  // climbs while a parent's online_count falls to zero. css may still be read after the put,
  // because its release work needs cgroup_tree_lock, which is held here.
  do {
    offline_css(css);
    css_put(css);
    css = css->parent;
  } while (css && atomic_dec_and_test(&css->online_count));
  mutex_unlock(&cgroup_tree_lock);
}

// Runs once the kill is visible on all processors, so css_tryget_online fails from now on. If
// children are still online the count stays above zero, and the offline work of the last child
// reaches this state instead.
static void css_killed_ref_fn(struct percpu_ref *ref) {
  struct cgroup_css *css = container_of(ref, struct cgroup_css, refs);
  if (atomic_dec_and_test(&css->online_count)) {
    INIT_WORK(&css->offline_work, css_offline_work_fn);
    queue_work(cgroup_destroy_wq, &css->offline_work);
  }
}

// Killing twice has no effect. The extra reference keeps the state until css_offline_work_fn puts
// it; without it, dropping the base reference could release the state before it was taken offline.
static void css_kill(struct cgroup_css *css) {
  if (css->flags & CSS_DYING) return;
  css->flags |= CSS_DYING;
  css_clear_dir(css);
  css_get(css);
  percpu_ref_kill_and_confirm(&css->refs, css_killed_ref_fn);
}

// ---- mask changes ------------------------------------------------------------------------

void cgroup_control_save(struct cgroup *cgrp) {
  struct cgroup *dsct;
  struct cgroup_css *d_css;
  // Must run before the caller edits the masks. cgroup_control_finish goes back to these copies
  // when the change fails.
  cgroup_for_each_live_descendant_pre(dsct, d_css, cgrp) {
    dsct->saved_child_control = dsct->child_control;
    dsct->saved_child_effective = dsct->child_effective;
    dsct->saved_domain = dsct->domain;
  }
}

// Parents come first because each group is limited by the masks just computed for its parent. If a
// group stops handing down a controller, its children lose it from child_control, then their
// children do, in a single walk.
void cgroup_control_propagate(struct cgroup *cgrp) {
  struct cgroup *dsct;
  struct cgroup_css *d_css;
  cgroup_for_each_live_descendant_pre(dsct, d_css, cgrp) {
    dsct->child_control &= cgroup_control(dsct);
    dsct->child_effective = cgroup_calc_subtree_ss_mask(dsct->child_control, cgroup_ss_mask(dsct));
  }
}

static void cgroup_control_restore(struct cgroup *cgrp) {
  struct cgroup *dsct;
  struct cgroup_css *d_css;
  cgroup_for_each_live_descendant_post(dsct, d_css, cgrp) {
    dsct->child_control = dsct->saved_child_control;
    dsct->child_effective = dsct->saved_child_effective;
    dsct->domain = dsct->saved_domain;
  }
}

// Parents come first, since cgroup_state_create needs the parent's state. On an error the states
// made so far stay in place; the caller removes them through cgroup_control_finish or by
// destroying the new group.
static int cgroup_control_enable(struct cgroup *cgrp) {
  struct cgroup *dsct;
  struct cgroup_css *d_css;
  cgroup_for_each_live_descendant_pre(dsct, d_css, cgrp) {
    struct cgroup_subsys *ss;
    int i;
    for_each_subsys(ss, i) {
      if (!(cgroup_ss_mask(dsct) & (1u << i))) continue;
      struct cgroup_css *css = dsct->states[i];
      if (!css) {
        css = cgroup_state_create(dsct, ss);
        if (IS_ERR(css)) return (int)PTR_ERR(css);
      }
      WARN_ON_ONCE(css_is_dying(css));
      if (css_visible(css)) {
        int ret = css_populate_dir(css);
        if (ret) return ret;
      }
    }
  }
  return 0;
}

// Children come first so that a state goes before its parent's. A root state is never killed here,
// which lets cgroup_controllers_rebind carry it to another hierarchy. A state that stays only as a
// dependency loses its files and is reset, so that settings nobody can see any more do not linger.
static void cgroup_control_disable(struct cgroup *cgrp) {
  struct cgroup *dsct;
  struct cgroup_css *d_css;
  cgroup_for_each_live_descendant_post(dsct, d_css, cgrp) {
    struct cgroup_subsys *ss;
    int i;
    for_each_subsys(ss, i) {
      struct cgroup_css *css = dsct->states[i];
      if (!css) continue;
      WARN_ON_ONCE(css_is_dying(css));
      if (css->parent && !(cgroup_ss_mask(dsct) & (1u << i))) {
        css_kill(css);
      } else if (!css_visible(css)) {
        css_clear_dir(css);
        if (ss->state_reset) ss->state_reset(css);
      }
    }
  }
}

// New states exist before the tasks' sets move over to them, and old ones are killed only in
// cgroup_control_finish, so a set does not lose a state it still uses. Call cgroup_control_finish
// afterwards in either case, with the result of this function.
int cgroup_control_apply(struct cgroup *cgrp) {
  cgroup_control_propagate(cgrp);
  int ret = cgroup_control_enable(cgrp);
  if (ret) return ret;
  return cgroup_update_v2_sets(cgrp);
}

// After a failure the masks return to the saved ones, and the common last step then also removes
// the states that the failed attempt had created.
void cgroup_control_finish(struct cgroup *cgrp, int ret) {
  if (ret) {
    cgroup_control_restore(cgrp);
    cgroup_control_propagate(cgrp);
  }
  cgroup_control_disable(cgrp);
}

// ---- locking a group through its files ---------------------------------------------------

void cgroup_lock_drained(struct cgroup *cgrp) {
// Returns with cgroup_tree_lock held and no dying state left below cgrp. A dying state keeps its
// slot until it is offline, so a controller enabled again too early would meet the old state. Each
// wait gives up the mutex and the tree may change meanwhile, hence the fresh start.
restart:
  mutex_lock(&cgroup_tree_lock);
  struct cgroup *dsct;
  struct cgroup_css *d_css;
  cgroup_for_each_live_descendant_post(dsct, d_css, cgrp) {
    for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
      struct cgroup_css *css = dsct->states[i];
      if (!css || !css_is_dying(css)) continue;
      cgroup_get(dsct);
      struct wait_entry wait;
      init_wait_entry(&wait, 0);
      // The waiter queues itself before it drops the mutex. Offline work needs that mutex, so the
      // wake-up cannot slip in ahead of the wait and get lost.
      prepare_to_wait(&dsct->offline_waitq, &wait, TASK_UNINTERRUPTIBLE);
      mutex_unlock(&cgroup_tree_lock);
      schedule();
      finish_wait(&dsct->offline_waitq, &wait);
      cgroup_put(dsct);
      goto restart;
    }
  }
}

// The node may be a directory or a file in it. The group is pinned and the active reference on the
// node is dropped before the mutex is taken: removing a node waits for its active references while
// the mutex is held, so keeping one could deadlock. A group found dead is unlocked again and gives
// nullptr; otherwise the caller must end with cgroup_unlock_node.
struct cgroup *cgroup_lock_live_node(struct kernfs_node *kn, bool drain) {
  struct cgroup *cgrp = kernfs_type(kn) == KERNFS_DIR ? cgroup_of_node(kn) : cgroup_of_node(kn->parent);
  if (!cgrp || !cgroup_tryget(cgrp)) return nullptr;
  kernfs_active_ref_put(kn);
  if (drain)
    cgroup_lock_drained(cgrp);
  else
    mutex_lock(&cgroup_tree_lock);
  if (!cgroup_is_dead(cgrp)) return cgrp;
  cgroup_unlock_node(kn);
  return nullptr;
}

// The group is read from the node before the mutex is dropped, because release clears the node's
// owner under that mutex. The put returns the reference taken by cgroup_lock_live_node.
void cgroup_unlock_node(struct kernfs_node *kn) {
  struct cgroup *cgrp = kernfs_type(kn) == KERNFS_DIR ? cgroup_of_node(kn) : cgroup_of_node(kn->parent);
  mutex_unlock(&cgroup_tree_lock);
  kernfs_active_ref_restore(kn);
  if (cgrp) cgroup_put(cgrp);
}

// ---- groups ------------------------------------------------------------------------------

static void cgroup_housekeeping(struct cgroup *cgrp) {
  INIT_LIST_HEAD(&cgrp->own_state.sibling_link);
  INIT_LIST_HEAD(&cgrp->own_state.child_list);
  INIT_LIST_HEAD(&cgrp->own_state.stats_link);
  INIT_LIST_HEAD(&cgrp->set_links);
  INIT_LIST_HEAD(&cgrp->pid_lists);
  INIT_LIST_HEAD(&cgrp->stats_flush_list);
  for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) INIT_LIST_HEAD(&cgrp->effective_sets[i]);
  cgrp->own_state.group = cgrp;
  cgrp->own_state.flags |= CSS_ONLINE;
  // A group starts as its own domain; a threaded one points to another group here.
  cgrp->domain = cgrp;
  cgrp->descendant_limit = CGROUP_LIMIT_MAX;
  cgrp->depth_limit = CGROUP_LIMIT_MAX;
  __mutex_init(&cgrp->pidlist_mutex, "&cgrp->pidlist_mutex", nullptr);
  init_waitqueue_head(&cgrp->offline_waitq);
  INIT_WORK(&cgrp->release_notice_work, cgroup_release_agent_work);
}

void cgroup_hierarchy_init(struct cgroup_hierarchy *root) {
  INIT_LIST_HEAD(&root->hierarchy_link);
  root->group_count = 1;
  root->root_group.hierarchy = root;
  cgroup_housekeeping(&root->root_group);
  atomic_set(&root->root_group.own_state.online_count, 1);
}

// Tests the limits of each ancestor, with level as the depth of the new group below it. A
// depth_limit of 1 allows children, at level 1, but refuses grandchildren, at level 2. A
// descendant_limit of 0 allows no group below at all.
static bool cgroup_check_hierarchy_limits(struct cgroup *parent) {
  int level = 1;
  for (struct cgroup *cgroup = parent; cgroup; cgroup = cgroup_parent(cgroup), level++) {
    if (cgroup->descendant_count >= cgroup->descendant_limit) return false;
    if (level > cgroup->depth_limit) return false;
  }
  return true;
}

static void cgroup_destroy_locked(struct cgroup *cgrp);

// The steps that can fail come first and are undone in reverse order by the labels at the end.
// Once the directory exists nothing more can fail, so the counters, lists and references that
// follow need no unwinding. The group is not visible to users until cgroup_dir_create activates
// the directory.
static struct cgroup *cgroup_create(struct cgroup *parent, const char *name, u16 mode) {
  struct cgroup_hierarchy *root = parent->hierarchy;
  int level = parent->level + 1;
  struct cgroup *cgrp = (struct cgroup *)kzalloc(sizeof(*cgrp) + sizeof(u64) * (size_t)level, GFP_KERNEL);
  if (!cgrp) return (struct cgroup *)ERR_PTR(-ENOMEM);
  int ret = percpu_ref_init(&cgrp->own_state.refs, css_release, 0, GFP_KERNEL);
  if (ret) goto out_free;
  if (cgroup_on_dfl(parent)) {
    ret = cgroup_stats_init(cgrp);
    if (ret) goto out_cancel_ref;
    // The BPF state reaches the ancestors' through the parent link.
    cgrp->own_state.parent = &parent->own_state;
    ret = cgroup_bpf_setup_new(cgrp);
    if (ret) goto out_stats;
  }
  {
    struct kernfs_node *kn = kernfs_make_dir(parent->dir_node, name, mode, 0, 0, cgrp, nullptr);
    if (IS_ERR(kn)) {
      ret = (int)PTR_ERR(kn);
      goto out_bpf;
    }
    cgrp->dir_node = kn;
  }
  cgroup_housekeeping(cgrp);
  cgrp->own_state.parent = &parent->own_state;
  cgrp->hierarchy = root;
  cgrp->level = level;
  // An empty group has no task left to stop, so under a frozen parent it counts as frozen at once.
  // The loop below adds it to the frozen_descendants of its ancestors.
  if (parent->freeze_state.freeze_effective) {
    cgrp->freeze_state.freeze_effective = parent->freeze_state.freeze_effective;
    cgrp->flags |= CGRP_FREEZE | CGRP_FROZEN;
  }
  {
    unsigned long flags;
    spin_lock_irqsave(&state_set_lock, flags);
    for (struct cgroup *tcgrp = cgrp; tcgrp; tcgrp = cgroup_parent(tcgrp)) {
      cgrp->ancestor_id_path[tcgrp->level] = tcgrp == cgrp ? cgrp->dir_node->node_id : cgroup_id(tcgrp);
      if (tcgrp != cgrp) {
        tcgrp->descendant_count++;
        if (cgrp->flags & CGRP_FROZEN) tcgrp->freeze_state.frozen_descendants++;
      }
    }
    spin_unlock_irqrestore(&state_set_lock, flags);
  }
  cgrp->flags |= parent->flags & (CGRP_NOTIFY_ON_RELEASE | CGRP_CPUSET_CLONE_CHILDREN);
  cgrp->own_state.serial = cgroup_next_serial();
  list_add_tail(&cgrp->own_state.sibling_link, &parent->own_state.child_list);
  atomic_set(&cgrp->own_state.online_count, 1);
  atomic_inc(&parent->own_state.online_count);
  root->group_count++;
  cgroup_get(parent);
  // On a version-1 hierarchy a new group hands everything it has to its children. On the default
  // one it hands down nothing until asked.
  if (!cgroup_on_dfl(cgrp)) cgrp->child_control = cgroup_control(cgrp);
  cgroup_control_propagate(cgrp);
  return cgrp;

out_bpf:
  if (cgroup_on_dfl(parent)) cgroup_bpf_cancel_setup(cgrp);
out_stats:
  if (cgroup_on_dfl(parent)) cgroup_stats_exit(cgrp);
out_cancel_ref:
  percpu_ref_exit(&cgrp->own_state.refs);
out_free:
  kfree(cgrp);
  return (struct cgroup *)ERR_PTR(ret);
}

int cgroup_dir_create(struct kernfs_node *parent_kn, const char *name, u16 mode) {
  // The proc file that lists a task's groups has one line for each hierarchy, and a newline in a
  // name would break that format.
  if (strchr(name, '\n')) return -EINVAL;
  struct cgroup *parent = cgroup_lock_live_node(parent_kn, false);
  if (!parent) return -ENODEV;
  int ret;
  struct cgroup *cgrp;
  if (!cgroup_check_hierarchy_limits(parent)) {
    ret = -EAGAIN;
    goto out_unlock;
  }
  cgrp = cgroup_create(parent, name, mode);
  if (IS_ERR(cgrp)) {
    ret = (int)PTR_ERR(cgrp);
    goto out_unlock;
  }
  // This extra reference keeps dir_node readable after the directory has been removed.
  // css_free_rwork_fn drops it with the group.
  kernfs_get(cgrp->dir_node);
  {
    const struct cred *cred = current_cred();
    if (cred->fsuid || cred->fsgid) {
      struct attr_request attr = kernfs_owner_request(cred->fsuid, cred->fsgid);
      ret = kernfs_set_attrs(cgrp->dir_node, &attr);
      if (ret) goto out_destroy;
    }
  }
  ret = css_populate_dir(&cgrp->own_state);
  if (ret) goto out_destroy;
  ret = cgroup_control_enable(cgrp);
  if (ret) goto out_destroy;
  // The tree is created with deferred activation, so users see the directory only now, when its
  // owner, files and states are complete.
  kernfs_activate_subtree(cgrp->dir_node);
  ret = 0;
  goto out_unlock;

out_destroy:
  // The group is already linked and counted, so it leaves through the normal removal path instead
  // of being freed directly.
  cgroup_destroy_locked(cgrp);
out_unlock:
  cgroup_unlock_node(parent_kn);
  return ret;
}

// The caller holds cgroup_tree_lock. cgroup_dir_remove has made sure that no tasks or online
// children are left; cgroup_dir_create calls this for a group that nobody has seen yet.
static void cgroup_destroy_locked(struct cgroup *cgrp) {
  struct cgroup *parent = cgroup_parent(cgrp);
  // From here on css_online_children_exist no longer counts this group, so the parent can be
  // removed while the rest of the teardown is still pending.
  cgrp->own_state.flags &= ~CSS_ONLINE;
  unsigned long flags;
  spin_lock_irqsave(&state_set_lock, flags);
  struct cgroup_set_link *link;
  list_for_each_entry(link, &cgrp->set_links, group_side) link->set->dead = true;
  spin_unlock_irqrestore(&state_set_lock, flags);
  for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++)
    if (cgrp->states[i]) css_kill(cgrp->states[i]);
  css_clear_dir(&cgrp->own_state);
  kernfs_remove_node(cgrp->dir_node);
  if (parent && cgroup_is_threaded(cgrp)) parent->threaded_children--;
  spin_lock_irqsave(&state_set_lock, flags);
  for (struct cgroup *tcgrp = parent; tcgrp; tcgrp = cgroup_parent(tcgrp)) {
    // The group changes from a living to a dying descendant of its ancestors. css_release_work_fn
    // takes it off the dying count when the last reference is gone.
    tcgrp->descendant_count--;
    tcgrp->dying_descendant_count++;
    if (cgrp->flags & CGRP_FROZEN) tcgrp->freeze_state.frozen_descendants--;
  }
  spin_unlock_irqrestore(&state_set_lock, flags);
  if (parent) cgroup_v1_release_check(parent);
  if (cgroup_on_dfl(cgrp)) cgroup_bpf_begin_release(cgrp);
  // Killing the base reference: the release steps follow once it is unused.
  css_kill(&cgrp->own_state);
}

// A group that is already dead counts as success. Tasks anywhere below or online children give
// -EBUSY, but children still being torn down do not stand in the way.
int cgroup_dir_remove(struct kernfs_node *kn) {
  struct cgroup *cgrp = cgroup_lock_live_node(kn, false);
  if (!cgrp) return 0;
  int ret = 0;
  if (cgroup_is_populated(cgrp) || css_online_children_exist(&cgrp->own_state))
    ret = -EBUSY;
  else
    cgroup_destroy_locked(cgrp);
  cgroup_unlock_node(kn);
  return ret;
}

// ---- controllers at start-up -------------------------------------------------------------

static void __init cgroup_subsys_setup(struct cgroup_subsys *ss, bool early) {
  // Sets up the state of one controller for the default root. This state has no parent and is
  // never freed, hence the null argument to css_alloc, CSS_NO_REF and the BUG_ON checks in place
  // of error paths.
  mutex_lock(&cgroup_tree_lock);
  idr_init(&ss->state_id_table);
  INIT_LIST_HEAD(&ss->file_arrays);
  ss->hierarchy = &cgrp_dfl_root;
  struct cgroup_css *css = ss->css_alloc(nullptr);
  BUG_ON(IS_ERR_OR_NULL(css));
  init_and_link_css(css, ss, &cgrp_dfl_root.root_group);
  css->flags |= CSS_NO_REF;
  if (early) {
    // Too early to allocate from the id table. The id is fixed at 1 here, and cgroup_setup enters
    // the state in the table later; the range from 1 up to but not including 2 can only yield the
    // same number.
    css->id = 1;
  } else {
    css->id = idr_alloc(&ss->state_id_table, css, 1, 2, GFP_KERNEL);
    BUG_ON(css->id < 0);
  }
  initial_state_set.states[ss->id] = css;
  // The masks record which controllers have a given task hook, so that code can find them without
  // testing the pointers of all controllers.
  if (ss->fork_commit) have_fork_commit_mask |= (u16)(1u << ss->id);
  if (ss->task_exit) have_exit_mask |= (u16)(1u << ss->id);
  if (ss->task_release) have_release_mask |= (u16)(1u << ss->id);
  if (ss->fork_check) have_fork_check_mask |= (u16)(1u << ss->id);
  BUG_ON(online_css(css));
  mutex_unlock(&cgroup_tree_lock);
}

// Moves the controllers of ss_mask from wherever they are bound to dst.
// A controller may only move between the default hierarchy and a
// version-1 one, and only while its root state has no children.
int cgroup_controllers_rebind(struct cgroup_hierarchy *dst, u16 ss_mask) {
  struct cgroup *dcgrp = &dst->root_group;
  struct cgroup_subsys *ss;
  int i;
  u16 from_dfl = 0;
  // All refusals come before the first change, so -EBUSY leaves the controllers where they were.
  for_each_subsys_which(ss, i, ss_mask) {
    struct cgroup_css *css = ss->hierarchy->root_group.states[i];
    if (css && css_child_after(nullptr, css) && !(cgrp_dfl_implicit_mask & (1u << i))) return -EBUSY;
    if (ss->hierarchy != &cgrp_dfl_root && dst != &cgrp_dfl_root) return -EBUSY;
    if (ss->hierarchy == &cgrp_dfl_root) from_dfl |= (u16)(1u << i);
  }
  if (from_dfl) {
    struct cgroup *scgrp = &cgrp_dfl_root.root_group;
    // Controllers leaving the default hierarchy are switched off together, so its tree is walked
    // once. Applying the smaller mask removes their files and non-root states; the root states
    // have no parent and survive for the move below.
    cgrp_dfl_root.controller_mask &= (u16)~from_dfl;
    WARN_ON(cgroup_control_apply(scgrp));
    cgroup_control_finish(scgrp, 0);
  }
  for_each_subsys_which(ss, i, ss_mask) {
    struct cgroup_hierarchy *src = ss->hierarchy;
    struct cgroup *scgrp = &src->root_group;
    struct cgroup_css *css = scgrp->states[i];
    u16 bit = (u16)(1u << i);
    if (src != &cgrp_dfl_root) {
      src->controller_mask &= (u16)~bit;
      scgrp->child_control &= (u16)~bit;
      WARN_ON(cgroup_control_apply(scgrp));
      cgroup_control_finish(scgrp, 0);
    }
    // The state object itself moves from one root group to the other, so the state pointers in the
    // sets stay valid and the sets need no new hash. Their effective_links must follow, since
    // those lists hang off the group that owns the state.
    scgrp->states[i] = nullptr;
    dcgrp->states[i] = css;
    ss->hierarchy = dst;
    css->group = dcgrp;
    unsigned long flags;
    spin_lock_irqsave(&state_set_lock, flags);
    for (auto &bucket : state_set_table) {
      struct cgroup_state_set *set;
      list_for_each_entry(set, &bucket, hash_link) list_move_tail(&set->effective_links[i], &dcgrp->effective_sets[i]);
    }
    spin_unlock_irqrestore(&state_set_lock, flags);
    dst->controller_mask |= bit;
    if (dst == &cgrp_dfl_root) {
      *cgroup_subsys_on_dfl_keys[i] = true;
    } else {
      // A version-1 root hands the controller on at once, whereas the default root waits for it to
      // be enabled.
      dcgrp->child_control |= bit;
      *cgroup_subsys_on_dfl_keys[i] = false;
    }
    int ret = cgroup_control_apply(dcgrp);
    // The controller stays with dst even then; a failure here is logged but not undone.
    if (ret) pr_warn("cgroup: partial failure to rebind %s controller (err=%d)\n", ss->name, ret);
    cgroup_control_finish(dcgrp, 0);
    if (ss->bind_root) ss->bind_root(css);
  }
  kernfs_activate_subtree(dcgrp->dir_node);
  return 0;
}

// Links for the root group of a new hierarchy, allocated before it is
// listed: twice the sets there are, since forks may add some meanwhile.
static int cgroup_hierarchy_links_alloc(struct list_head *spare) {
  for (int n = 2 * state_set_count; n > 0; n--) {
    struct cgroup_set_link *link = (struct cgroup_set_link *)kzalloc(sizeof(*link), GFP_KERNEL);
    // The links made so far stay on the list, and the caller frees them.
    if (!link) return -ENOMEM;
    list_add(&link->set_side, spare);
  }
  return 0;
}

static void cgroup_hierarchy_links_free(struct list_head *spare) {
  struct cgroup_set_link *link, *tmp;
  list_for_each_entry_safe(link, tmp, spare, set_side) kfree(link);
}

// Links the root group of a new hierarchy into every state set.
static void cgroup_hierarchy_link_sets(struct cgroup *root_cgrp, struct list_head *spare) {
  unsigned long flags;
  spin_lock_irqsave(&state_set_lock, flags);
  for (auto &bucket : state_set_table) {
    struct cgroup_state_set *set;
    list_for_each_entry(set, &bucket, hash_link) {
      struct cgroup_set_link *link;
      if (!list_empty(spare)) {
        link = list_first_entry(spare, struct cgroup_set_link, set_side);
        list_del(&link->set_side);
      } else {
        // The spare links can run out if sets were added since they were counted. Sleeping is not
        // allowed under the spinlock, hence the atomic allocation.
        link = (struct cgroup_set_link *)kzalloc(sizeof(*link), GFP_ATOMIC);
        BUG_ON(!link);
      }
      state_set_link_group(set, root_cgrp, link);
      // The new root has not counted anything yet, so each set that already has tasks is added to
      // it now.
      if (state_set_populated(set)) cgroup_update_populated(root_cgrp, true);
    }
  }
  spin_unlock_irqrestore(&state_set_lock, flags);
  cgroup_hierarchy_links_free(spare);
}

// Everything that may fail happens before the hierarchy is listed, and once the controllers have
// moved there is no way back. The default root takes no reference counter of its own, as
// cgroup_setup_early marked it CSS_NO_REF; a version-1 root needs one so that dropping the last
// reference can trigger its destruction.
int cgroup_hierarchy_setup(struct cgroup_hierarchy *root, u16 ss_mask) {
  struct cgroup *root_cgrp = &root->root_group;
  bool dfl = root == &cgrp_dfl_root;
  LIST_HEAD(spare);
  int ret;
  if (!dfl) {
    ret = percpu_ref_init(&root_cgrp->own_state.refs, css_release, 0, GFP_KERNEL);
    if (ret) return ret;
  }
  ret = cgroup_hierarchy_links_alloc(&spare);
  if (ret) goto out_ref;
  ret = idr_alloc_cyclic(&cgroup_hierarchy_ids, root, 0, 0, GFP_KERNEL);
  if (ret < 0) goto out_ref;
  root->id = ret;
  root->file_tree = kernfs_tree_create(dfl ? &cgroup_dfl_tree_ops : &cgroup_v1_tree_ops,
                                       KERNFS_TREE_DEFER_ACTIVATION | KERNFS_TREE_EXPORT_HANDLES |
                                           KERNFS_TREE_USER_XATTR,
                                       root_cgrp);
  if (IS_ERR(root->file_tree)) {
    ret = (int)PTR_ERR(root->file_tree);
    goto out_id;
  }
  root_cgrp->dir_node = kernfs_tree_root(root->file_tree);
  WARN_ON(kernfs_ino(root_cgrp->dir_node) != 1);
  root_cgrp->ancestor_id_path[0] = root_cgrp->dir_node->node_id;
  ret = css_populate_dir(&root_cgrp->own_state);
  if (ret) goto out_tree;
  if (dfl) BUG_ON(cgroup_bpf_setup_new(root_cgrp));
  ret = cgroup_controllers_rebind(root, ss_mask);
  if (ret) goto out_tree;
  list_add(&root->hierarchy_link, &cgroup_hierarchies);
  if (!dfl) cgroup_hierarchy_count++;
  cgroup_hierarchy_link_sets(root_cgrp, &spare);
  BUG_ON(!list_empty(&root_cgrp->own_state.child_list));
  BUG_ON(root->group_count != 1);
  kernfs_activate_subtree(root_cgrp->dir_node);
  return 0;

out_tree:
  kernfs_tree_destroy(root->file_tree);
out_id:
  idr_remove(&cgroup_hierarchy_ids, (u32)root->id);
out_ref:
  cgroup_hierarchy_links_free(&spare);
  if (!dfl) percpu_ref_exit(&root_cgrp->own_state.refs);
  return ret;
}

// The last reference on a version-1 root group is gone: its controllers
// go back to the default hierarchy and the hierarchy is freed.
static void cgroup_hierarchy_destroy(struct cgroup_hierarchy *root) {
  struct cgroup *cgrp = &root->root_group;
  // The controllers are about to be enabled on the default hierarchy again, so states of theirs
  // still going offline there must be gone first.
  cgroup_lock_drained(&cgrp_dfl_root.root_group);
  // css_free_rwork_fn has already subtracted the root group itself, so a proper teardown arrives
  // here with zero.
  BUG_ON(root->group_count);
  BUG_ON(!list_empty(&cgrp->own_state.child_list));
  WARN_ON(cgroup_controllers_rebind(&cgrp_dfl_root, root->controller_mask));
  unsigned long flags;
  spin_lock_irqsave(&state_set_lock, flags);
  struct cgroup_set_link *link, *tmp;
  // The sets live on and merely lose their link into this hierarchy. The count of hierarchies
  // drops below in the same stretch under the mutex, so that new sets again get as many links as
  // they need.
  list_for_each_entry_safe(link, tmp, &cgrp->set_links, group_side) {
    list_del(&link->group_side);
    list_del(&link->set_side);
    kfree(link);
  }
  spin_unlock_irqrestore(&state_set_lock, flags);
  list_del(&root->hierarchy_link);
  cgroup_hierarchy_count--;
  idr_remove(&cgroup_hierarchy_ids, (u32)root->id);
  mutex_unlock(&cgroup_tree_lock);
  kernfs_tree_destroy(root->file_tree);
  kfree(root);
}

void __init cgroup_setup_early(void) {
  struct cgroup_hierarchy *root = &cgrp_dfl_root;
  // Pages and reclaim walks meet the root memory group before its state is set up here.
  memcg_root_prepare();
  state_set_table_init();
  idr_init(&cgroup_hierarchy_ids);
  INIT_LIST_HEAD(&root->hierarchy_link);
  root->group_count = 1;
  root->root_group.hierarchy = root;
  cgroup_housekeeping(&root->root_group);
  root->root_group.own_state.flags |= CSS_NO_REF;
  atomic_set(&root->root_group.own_state.online_count, 1);

  // The initial set is static and takes on the first task by hand. It must be complete before any
  // controller is set up, because cgroup_subsys_setup stores each root state in it.
  struct cgroup_state_set *set = &initial_state_set;
  refcount_set(&set->refs, 1);
  set->domain_set = set;
  INIT_LIST_HEAD(&set->tasks);
  INIT_LIST_HEAD(&set->migrating_tasks);
  INIT_LIST_HEAD(&set->exited_tasks);
  INIT_LIST_HEAD(&set->walkers);
  INIT_LIST_HEAD(&set->threaded_sets);
  INIT_LIST_HEAD(&set->threaded_link);
  INIT_LIST_HEAD(&set->hash_link);
  INIT_LIST_HEAD(&set->group_links);
  INIT_LIST_HEAD(&set->mig_src_link);
  INIT_LIST_HEAD(&set->mig_dst_link);
  INIT_LIST_HEAD(&set->mig_link);
  for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) INIT_LIST_HEAD(&set->effective_links[i]);
  init_task.cgroup_states = set;

  for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
    struct cgroup_subsys *ss = cgroup_subsys[i];
    if (!ss) continue;
    // Name and id are filled in from the table position below, so a controller that arrives with
    // either one already set is reported, as is one that lacks the two required callbacks.
    if (!ss->css_alloc || !ss->css_free || ss->name || ss->id)
      pr_warn("invalid cgroup_subsys %d:%s css_alloc=%p css_free=%p id:name=%d:%s\n", i, cgroup_subsys_names[i],
              (void *)ss->css_alloc, (void *)ss->css_free, ss->id, ss->name ? ss->name : "");
    if (strlen(cgroup_subsys_names[i]) > 32) pr_warn("cgroup_subsys_name %s too long\n", cgroup_subsys_names[i]);
    ss->id = i;
    ss->name = cgroup_subsys_names[i];
    if (!ss->v1_name) ss->v1_name = ss->name;
    if (ss->flags & CGROUP_SUBSYS_EARLY_SETUP) cgroup_subsys_setup(ss, true);
  }
}

void __init cgroup_setup(void) {
  cgroup_core_files_prepare();
  BUG_ON(cgroup_stats_init(&cgrp_dfl_root.root_group));
  BUG_ON(percpu_init_rwsem(&thread_group_move_lock));
  // Puts the lock in its slow mode from the start: readers take the slower path, and in return a
  // writer does not have to wait for a grace period.
  rcu_sync_start_entered(&thread_group_move_lock.rss);
  thread_group_move_lock_ready = true;
  get_user_ns(&init_user_ns);

  mutex_lock(&cgroup_tree_lock);
  // Hierarchy setup finds the sets through the table, so the initial set has to be in it now.
  // Controllers set up later still have empty slots, so this bucket is provisional and the set is
  // hashed again at the end.
  list_add(&initial_state_set.hash_link, &state_set_table[state_set_hash(initial_state_set.states)]);
  BUG_ON(cgroup_hierarchy_setup(&cgrp_dfl_root, 0));
  mutex_unlock(&cgroup_tree_lock);

  for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
    struct cgroup_subsys *ss = cgroup_subsys[i];
    if (!ss) continue;
    if (ss->flags & CGROUP_SUBSYS_EARLY_SETUP) {
      struct cgroup_css *css = initial_state_set.states[ss->id];
      css->id = idr_alloc(&ss->state_id_table, css, 1, 2, GFP_KERNEL);
      BUG_ON(css->id < 0);
    } else {
      cgroup_subsys_setup(ss, false);
    }
    list_add_tail(&initial_state_set.effective_links[ss->id], &cgrp_dfl_root.root_group.effective_sets[ss->id]);
    // A disabled controller keeps its root state in the initial set but goes no further: it stays
    // out of the default controller_mask and its files are not added.
    if (!cgroup_subsys_enabled(ss->id)) continue;
    if (cgroup_no_v1_mask & (1u << ss->id)) pr_info("Disabling %s control group subsystem in v1 mounts\n", ss->name);
    cgrp_dfl_root.controller_mask |= (u16)(1u << ss->id);
    *cgroup_subsys_on_dfl_keys[ss->id] = true;
    WARN_ON((ss->flags & CGROUP_SUBSYS_IMPLICIT_ON_V2) && !(ss->flags & CGROUP_SUBSYS_THREADED_OK));
    // An implicit controller is on without being asked for. One that has no files for the default
    // hierarchy is inhibited instead, and cgroup_control then leaves it out at that root.
    if (ss->flags & CGROUP_SUBSYS_IMPLICIT_ON_V2) cgrp_dfl_implicit_mask |= (u16)(1u << ss->id);
    else if (!ss->v2_files) cgrp_dfl_inhibit_mask |= (u16)(1u << ss->id);
    if (ss->flags & CGROUP_SUBSYS_THREADED_OK) cgrp_dfl_threaded_mask |= (u16)(1u << ss->id);
    // With one shared array a single registration serves both kinds of hierarchy; separate arrays
    // are added for each kind.
    if (ss->v2_files == ss->v1_files) {
      WARN_ON(cgroup_control_files_add(ss, ss->v2_files));
    } else {
      WARN_ON(cgroup_control_files_add_v2(ss, ss->v2_files));
      WARN_ON(cgroup_control_files_add_v1(ss, ss->v1_files));
    }
    if (ss->bind_root) {
      mutex_lock(&cgroup_tree_lock);
      ss->bind_root(initial_state_set.states[ss->id]);
      mutex_unlock(&cgroup_tree_lock);
    }
    mutex_lock(&cgroup_tree_lock);
    WARN_ON(css_populate_dir(initial_state_set.states[ss->id]));
    mutex_unlock(&cgroup_tree_lock);
  }

  // The states changed: hash the set again.
  unsigned long flags;
  spin_lock_irqsave(&state_set_lock, flags);
  list_del(&initial_state_set.hash_link);
  list_add(&initial_state_set.hash_link, &state_set_table[state_set_hash(initial_state_set.states)]);
  spin_unlock_irqrestore(&state_set_lock, flags);
  cgroup_fs_register();
}

// A limit of one running item keeps the offline, release and free steps from running side by side.
// Little is lost by that, as offline and release hold cgroup_tree_lock for nearly all of their
// work. The queue must exist before the first state is killed, so it is made in an early initcall.
static int __init cgroup_wq_setup(void) {
  cgroup_destroy_wq = alloc_workqueue("cgroup_destroy", 0, 1);
  BUG_ON(!cgroup_destroy_wq);
  return 0;
}
core_initcall(cgroup_wq_setup);
