// The dentry cache's reclaim and subtree work: the instance LRU with its
// second chance, dispose lists, the shrinker scan, tree walks, shrinking
// and invalidating subtrees, and the teardown at unmount.
#include "nolvo/bug.h"
#include "nolvo/dcache.h"
#include "nolvo/fs.h"
#include "nolvo/kernel.h"
#include "nolvo/list_lru.h"
#include "nolvo/mount.h"
#include "nolvo/path.h"
#include "nolvo/printk.h"
#include "nolvo/rwsem.h"
#include "nolvo/sched.h"
#include "nolvo/shrinker.h"
#include "dcache_internal.h"

namespace {

inline bool resched_due(void) { return test_task_thread_flag(current_task, TIF_NEED_RESCHED); }

// Onto a dispose list: counted unused, not negative.
void dentry_shrink_add(struct dentry *dentry, struct list_head *list) {
  WARN_ON(dentry->d_flags & (DF_LRU_LIST | DF_SHRINK_LIST));
  list_add(&dentry->d_lru, list);
  dentry->d_flags |= DF_SHRINK_LIST | DF_LRU_LIST;
  dentry_count_unused++;
}

void dentry_shrink_del(struct dentry *dentry) {
  WARN_ON((dentry->d_flags & (DF_LRU_LIST | DF_SHRINK_LIST)) != (DF_LRU_LIST | DF_SHRINK_LIST));
  list_del_init(&dentry->d_lru);
  dentry->d_flags &= ~(DF_SHRINK_LIST | DF_LRU_LIST);
  dentry_count_unused--;
}

// Inside an LRU walk: off the LRU (in use again).
void dentry_lru_isolate(struct list_lru_list *list, struct dentry *dentry) {
  dentry->d_flags &= ~DF_LRU_LIST;
  dentry_count_unused--;
  if (d_is_negative(dentry)) dentry_count_negative--;
  list_lru_isolate(list, &dentry->d_lru);
}

// Inside an LRU walk: from the LRU onto a dispose list.
void dentry_lru_shrink_move(struct list_lru_list *list, struct dentry *dentry, struct list_head *dispose) {
  dentry->d_flags |= DF_SHRINK_LIST;
  if (d_is_negative(dentry)) dentry_count_negative--;
  list_lru_isolate_move(list, &dentry->d_lru, dispose);
}

enum list_lru_walk_result dentry_lru_isolate_cb(struct list_head *item, struct list_lru_list *list, void *arg) {
  struct dentry *dentry = container_of(item, struct dentry, d_lru);
  if (dentry->d_count) {
    dentry_lru_isolate(list, dentry);
    return WALK_REMOVED;
  }
  if (dentry->d_flags & DF_REFERENCED) {
    dentry->d_flags &= ~DF_REFERENCED;
    return WALK_ROTATE;
  }
  dentry_lru_shrink_move(list, dentry, (struct list_head *)arg);
  return WALK_REMOVED;
}

enum list_lru_walk_result dentry_lru_move_all_cb(struct list_head *item, struct list_lru_list *list, void *arg) {
  dentry_lru_shrink_move(list, container_of(item, struct dentry, d_lru), (struct list_head *)arg);
  return WALK_REMOVED;
}

// Kills what is still unused on a dispose list, oldest first.
void dentry_dispose_list(struct list_head *list) {
  while (!list_empty(list)) {
    struct dentry *dentry = list_last_entry(list, struct dentry, d_lru);
    dentry_shrink_del(dentry);
    if (dentry->d_count) {
      // Revived meanwhile, or killed by someone else who left the freeing to us.
      if (dentry->d_count < 0 && (dentry->d_flags & DF_MAY_FREE)) dentry_free(dentry);
      continue;
    }
    if (!IS_ROOT(dentry)) dentry_put_into_list(dentry->d_parent, list);
    dentry_kill(dentry);
  }
}

} // namespace

void dentry_lru_add(struct dentry *dentry) {
  WARN_ON(dentry->d_flags & DF_LRU_LIST);
  dentry->d_flags |= DF_LRU_LIST;
  dentry_count_unused++;
  if (d_is_negative(dentry)) dentry_count_negative++;
  WARN_ON(!list_lru_add(&dentry->d_sb->s_dentry_lru, &dentry->d_lru));
}

void dentry_lru_del(struct dentry *dentry) {
  WARN_ON(!(dentry->d_flags & DF_LRU_LIST));
  dentry->d_flags &= ~DF_LRU_LIST;
  dentry_count_unused--;
  if (d_is_negative(dentry)) dentry_count_negative--;
  WARN_ON(!list_lru_del(&dentry->d_sb->s_dentry_lru, &dentry->d_lru));
}

void dentry_put_into_list(struct dentry *dentry, struct list_head *list) {
  if (dentry->d_flags & DF_SHRINK_LIST) {
    // The owner of that list deals with it.
    dentry->d_count--;
    return;
  }
  if (dentry->d_flags & DF_LRU_LIST) dentry_lru_del(dentry);
  if (!--dentry->d_count) dentry_shrink_add(dentry, list);
}

unsigned long dentry_lru_scan_sb(struct super_block *sb, struct shrink_request *req) {
  LIST_HEAD(dispose);
  unsigned long freed =
      list_lru_walk_one(&sb->s_dentry_lru, req->node, req->memcg, dentry_lru_isolate_cb, &dispose, &req->to_scan);
  dentry_dispose_list(&dispose);
  return freed;
}

void shrink_dcache_sb(struct super_block *sb) {
  do {
    LIST_HEAD(dispose);
    unsigned long budget = 1024;
    list_lru_walk_node(&sb->s_dentry_lru, 0, dentry_lru_move_all_cb, &dispose, &budget);
    dentry_dispose_list(&dispose);
  } while (list_lru_count(&sb->s_dentry_lru) > 0);
}

// ---- tree walks --------------------------------------------------------------------------------

void dentry_tree_walk(struct dentry *root, void *data, enum dentry_walk_step (*step)(void *data, struct dentry *d)) {
  bool retry = true, locked = false;
  u32 seq;
again:
  seq = rename_lock_read_begin();
  struct dentry *this_parent = root;
  struct list_head *next;
  switch (step(data, this_parent)) {
  case DWALK_QUIT:
  case DWALK_SKIP:
    return;
  case DWALK_NORETRY:
    retry = false;
    break;
  case DWALK_CONTINUE:
    break;
  }
repeat:
  next = this_parent->d_subdirs.next;
resume:
  while (next != &this_parent->d_subdirs) {
    struct dentry *dentry = list_entry(next, struct dentry, d_child);
    next = next->next;
    if (dentry->d_flags & DF_CURSOR) continue;
    switch (step(data, dentry)) {
    case DWALK_QUIT:
      return;
    case DWALK_NORETRY:
      retry = false;
      break;
    case DWALK_SKIP:
      continue;
    case DWALK_CONTINUE:
      break;
    }
    if (!list_empty(&dentry->d_subdirs)) {
      this_parent = dentry;
      goto repeat;
    }
  }
  // This level is done: climb and resume at the next live sibling.
  while (this_parent != root) {
    struct dentry *child = this_parent;
    this_parent = child->d_parent;
    // A rename may have taken the walk up the wrong parent.
    if (!locked && rename_lock_read_retry(seq)) goto rename_retry;
    do {
      next = child->d_child.next;
      if (next == &this_parent->d_subdirs) break;
      child = list_entry(next, struct dentry, d_child);
    } while (child->d_flags & DF_KILLED);
    if (next != &this_parent->d_subdirs) goto resume;
  }
  if (!locked && rename_lock_read_retry(seq)) goto rename_retry;
  return;
rename_retry:
  if (!retry) return;
  // The second pass cannot be disturbed: steps never sleep, so no rename
  // runs while it walks on this one processor.
  locked = true;
  goto again;
}

namespace {

struct select_data {
  struct dentry *start;
  union {
    long found;
    struct dentry *victim;
  };
  struct list_head dispose;
};

enum dentry_walk_step select_collect(void *arg, struct dentry *dentry) {
  struct select_data *data = (struct select_data *)arg;
  if (data->start == dentry) return DWALK_CONTINUE;
  if (dentry->d_flags & DF_SHRINK_LIST) {
    data->found++;
  } else {
    if (dentry->d_flags & DF_LRU_LIST) dentry_lru_del(dentry);
    if (!dentry->d_count) {
      dentry_shrink_add(dentry, &data->dispose);
      data->found++;
    }
  }
  // Having found some ensures progress; the rest come on the next pass.
  if (!list_empty(&data->dispose)) return resched_due() ? DWALK_QUIT : DWALK_NORETRY;
  return DWALK_CONTINUE;
}

enum dentry_walk_step select_collect_victim(void *arg, struct dentry *dentry) {
  struct select_data *data = (struct select_data *)arg;
  if (data->start == dentry) return DWALK_CONTINUE;
  if (dentry->d_flags & DF_SHRINK_LIST) {
    if (!dentry->d_count) {
      data->victim = dentry;
      return DWALK_QUIT;
    }
  } else {
    if (dentry->d_flags & DF_LRU_LIST) dentry_lru_del(dentry);
    if (!dentry->d_count) dentry_shrink_add(dentry, &data->dispose);
  }
  if (!list_empty(&data->dispose)) return resched_due() ? DWALK_QUIT : DWALK_NORETRY;
  return DWALK_CONTINUE;
}

} // namespace

void shrink_dcache_parent(struct dentry *parent) {
  for (;;) {
    struct select_data data;
    data.start = parent;
    data.found = 0;
    INIT_LIST_HEAD(&data.dispose);
    dentry_tree_walk(parent, &data, select_collect);
    if (!list_empty(&data.dispose)) {
      dentry_dispose_list(&data.dispose);
      continue;
    }
    _cond_resched();
    if (!data.found) break;
    // Everything left sits on other tasks' dispose lists: kill an unused one
    // of those here (its list's owner frees it).
    data.victim = nullptr;
    dentry_tree_walk(parent, &data, select_collect_victim);
    if (data.victim) {
      struct dentry *victim = data.victim;
      if (!IS_ROOT(victim)) dentry_put_into_list(victim->d_parent, &data.dispose);
      dentry_kill(victim);
    }
    if (!list_empty(&data.dispose)) dentry_dispose_list(&data.dispose);
  }
}

namespace {

enum dentry_walk_step find_submount(void *arg, struct dentry *dentry) {
  if (d_mountpoint(dentry)) {
    *(struct dentry **)arg = dget(dentry);
    return DWALK_QUIT;
  }
  return DWALK_CONTINUE;
}

} // namespace

void d_invalidate(struct dentry *dentry) {
  if (d_unhashed(dentry)) return;
  __d_drop(dentry);
  if (!dentry->d_inode) return;
  shrink_dcache_parent(dentry);
  bool had_submounts = false;
  for (;;) {
    struct dentry *victim = nullptr;
    dentry_tree_walk(dentry, &victim, find_submount);
    if (!victim) {
      if (had_submounts) shrink_dcache_parent(dentry);
      return;
    }
    had_submounts = true;
    detach_mounts(victim);
    dput(victim);
  }
}

namespace {

struct check_mount {
  struct mount *mnt;
  bool mounted;
};

enum dentry_walk_step path_check_mount(void *arg, struct dentry *dentry) {
  struct check_mount *info = (struct check_mount *)arg;
  if (!d_mountpoint(dentry)) return DWALK_CONTINUE;
  // A mount being torn down (detached synchronously) no longer counts.
  struct path at = {info->mnt, dentry};
  if (path_is_mountpoint(&at)) {
    info->mounted = true;
    return DWALK_QUIT;
  }
  return DWALK_CONTINUE;
}

enum dentry_walk_step genocide_step(void *arg, struct dentry *dentry) {
  if (dentry != (struct dentry *)arg) {
    if (d_unhashed(dentry) || !dentry->d_inode) return DWALK_SKIP;
    if (!(dentry->d_flags & DF_GENOCIDE)) {
      dentry->d_flags |= DF_GENOCIDE;
      dentry->d_count--;
    }
  }
  return DWALK_CONTINUE;
}

enum dentry_walk_step umount_check(void *arg, struct dentry *dentry) {
  // A dentry with busy descendants: complain about those instead.
  if (!list_empty(&dentry->d_subdirs)) return DWALK_CONTINUE;
  // The root with its one reference is fine.
  if (dentry == (struct dentry *)arg && dentry->d_count == 1) return DWALK_CONTINUE;
  struct inode *inode = dentry->d_inode;
  pr_err("BUG: Dentry %p{i=%lx,n=%pd}  still in use (%d) [unmount of %s %s]\n", dentry,
         inode ? inode->i_ino : 0UL, dentry, dentry->d_count, dentry->d_sb->s_type->name, dentry->d_sb->s_id);
  WARN_ON(1);
  return DWALK_CONTINUE;
}

void release_one_tree(struct dentry *dentry) {
  shrink_dcache_parent(dentry);
  dentry_tree_walk(dentry, dentry, umount_check);
  d_drop(dentry);
  dput(dentry);
}

} // namespace

bool path_has_submounts(const struct path *parent) {
  struct check_mount data = {parent->mnt, false};
  dentry_tree_walk(parent->dentry, &data, path_check_mount);
  return data.mounted;
}

void d_genocide(struct dentry *root) { dentry_tree_walk(root, root, genocide_step); }

void dentry_tree_release_for_umount(struct super_block *sb) {
  // The caller holds s_umount for writing; a shared hold taken here by
  // mistake is given back at once.
  if (down_read_trylock(&sb->s_umount)) {
    WARN(1, "s_umount should've been locked");
    up_read(&sb->s_umount);
  }
  struct dentry *root = sb->s_root;
  sb->s_root = nullptr;
  if (root) release_one_tree(root);
  while (!hlist_empty(&sb->s_roots)) {
    struct dentry *d = hlist_entry(sb->s_roots.first, struct dentry, d_hash);
    release_one_tree(dget(d));
  }
}
