// Mount propagation: peer groups (rings of shared mounts that repeat each
// other's mount events), slaves (which receive their master's events and
// send none back), private and unbindable mounts.  Changing the type of a
// mount, copying a new tree to every mount that receives it, deciding
// whether copies elsewhere keep a mount busy, carrying an unmount to the
// copies, and the dominating peer group that mountinfo reports.
//
// Everything here runs with mount_tree_sem held for writing (the report
// shared), so one propagation's state can live in file-scope variables.
#include "nolvo/mount.h"

#include "nolvo/bug.h"
#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/path.h"
#include "mount_internal.h"

namespace {

struct mount *next_peer(struct mount *p) { return list_entry(p->mnt_share.next, struct mount, mnt_share); }
struct mount *first_slave(struct mount *p) { return list_entry(p->mnt_slave_list.next, struct mount, mnt_slave); }
struct mount *last_slave(struct mount *p) { return list_entry(p->mnt_slave_list.prev, struct mount, mnt_slave); }
struct mount *next_slave(struct mount *p) { return list_entry(p->mnt_slave.next, struct mount, mnt_slave); }

bool is_shared(const struct mount *m) { return m->mnt_flags & mnt_shared; }
bool is_marked(const struct mount *m) { return m->mnt_flags & mnt_mark; }
void set_mark(struct mount *m) { m->mnt_flags |= mnt_mark; }
void clear_mark(struct mount *m) { m->mnt_flags &= ~mnt_mark; }

// Not yet in a real namespace: left alone by every walk.
bool is_new(const struct mount *m) {
  struct mount_namespace *ns = m->mnt_ns;
  return !ns || (!IS_ERR(ns) && mount_ns_is_anon(ns));
}

bool are_peers(const struct mount *a, const struct mount *b) {
  return a->mnt_group_id && a->mnt_group_id == b->mnt_group_id;
}

// The mount's single child when that child covers its root completely.
struct mount *root_topper(struct mount *m) {
  if (!list_is_singular(&m->mnt_children)) return nullptr;
  struct mount *child = list_first_entry(&m->mnt_children, struct mount, mnt_child);
  return child->mnt_mountpoint == m->mnt_root ? child : nullptr;
}

void make_slave(struct mount *mnt) {
  struct mount *master = mnt->mnt_master;
  if (list_empty(&mnt->mnt_share)) {
    if (is_shared(mnt)) {
      mount_group_id_free(mnt);
      mnt->mnt_flags &= ~mnt_shared;
    }
    if (!master) {
      while (!list_empty(&mnt->mnt_slave_list)) {
        struct mount *slave = first_slave(mnt);
        list_del_init(&slave->mnt_slave);
        slave->mnt_master = nullptr;
      }
      return;
    }
  } else {
    // The new master: a peer over the same root if there is one.
    master = next_peer(mnt);
    for (struct mount *m = master; m != mnt; m = next_peer(m)) {
      if (m->mnt_root == mnt->mnt_root) {
        master = m;
        break;
      }
    }
    list_del_init(&mnt->mnt_share);
    mnt->mnt_group_id = 0;
    mnt->mnt_flags &= ~mnt_shared;
  }
  struct mount *slave;
  list_for_each_entry(slave, &mnt->mnt_slave_list, mnt_slave) slave->mnt_master = master;
  list_move(&mnt->mnt_slave, &master->mnt_slave_list);
  list_splice_tail_init(&mnt->mnt_slave_list, &master->mnt_slave_list);
  mnt->mnt_master = master;
}

// The mount after m among those that receive the events of origin: its
// peers, their slaves, and their slaves in turn.
struct mount *next_receiver(struct mount *m, struct mount *origin) {
  if (!is_new(m) && !list_empty(&m->mnt_slave_list)) return first_slave(m);
  for (;;) {
    struct mount *master = m->mnt_master;
    if (master == origin->mnt_master) {
      struct mount *next = next_peer(m);
      return next == origin ? nullptr : next;
    }
    if (m->mnt_slave.next != &master->mnt_slave_list) return next_slave(m);
    m = master;
  }
}

// Leaves m's slaves out of the rest of a walk of next_receiver.
struct mount *skip_receiver_subtree(struct mount *m) {
  if (!is_new(m) && !list_empty(&m->mnt_slave_list)) return last_slave(m);
  return m;
}

// One mount of every slave peer group below origin.
struct mount *next_group(struct mount *m, struct mount *origin) {
  for (;;) {
    for (;;) {
      if (!is_new(m) && !list_empty(&m->mnt_slave_list)) return first_slave(m);
      struct mount *next = next_peer(m);
      if (m->mnt_group_id == origin->mnt_group_id) {
        if (next == origin) return nullptr;
      } else if (m->mnt_slave.next != &next->mnt_slave) {
        break;
      }
      m = next;
    }
    // m is the last peer of its group: climb.
    for (;;) {
      struct mount *master = m->mnt_master;
      if (m->mnt_slave.next != &master->mnt_slave_list) return next_slave(m);
      m = next_peer(master);
      if (master->mnt_group_id == origin->mnt_group_id) break;
      if (master->mnt_slave.next == &m->mnt_slave) break;
      m = master;
    }
    if (m == origin) return nullptr;
  }
}

// The state of the propagation under way.
struct mount *last_dest, *first_source, *last_source, *dest_master;
struct mountpoint *dest_mp;
struct hlist_head *copies;

int propagate_one(struct mount *m) {
  if (is_new(m)) return 0;
  // Only receivers that can see the mountpoint get a copy.
  if (!is_subdir(dest_mp->mp_dentry, m->mnt_root)) return 0;
  unsigned int type;
  if (are_peers(m, last_dest)) {
    type = CL_MAKE_SHARED;
  } else {
    struct mount *n, *p;
    for (n = m;; n = p) {
      p = n->mnt_master;
      if (p == dest_master || is_marked(p)) break;
    }
    bool done;
    do {
      struct mount *parent = last_source->mnt_parent;
      if (last_source == first_source) break;
      done = parent->mnt_master == p;
      if (done && are_peers(n, parent)) break;
      last_source = last_source->mnt_master;
    } while (!done);
    type = CL_SLAVE;
    if (is_shared(m)) type |= CL_MAKE_SHARED;
  }
  struct mount *child = mount_copy_tree(last_source, last_source->mnt_root, type);
  if (IS_ERR(child)) return (int)PTR_ERR(child);
  mount_seq_write_begin();
  mount_set_mountpoint(m, dest_mp, child);
  if (m->mnt_master != dest_master) set_mark(m->mnt_master);
  mount_seq_write_end();
  last_dest = m;
  last_source = child;
  hlist_add_head(&child->mnt_hash, copies);
  return mount_count_check(m->mnt_ns, child);
}

// A child of mnt that is neither a topper nor already taken: mnt must stay.
bool keeps_mounted_child(struct mount *mnt) {
  struct mount *child;
  list_for_each_entry(child, &mnt->mnt_children, mnt_child) {
    if (child->mnt_mountpoint == mnt->mnt_root) continue;
    if (!list_empty(&child->mnt_umounting) && is_marked(child)) continue;
    return true;
  }
  return false;
}

void umount_one(struct mount *mnt, struct list_head *to_umount) {
  clear_mark(mnt);
  mnt->mnt_flags |= mnt_unmounting;
  list_del_init(&mnt->mnt_child);
  list_del_init(&mnt->mnt_umounting);
  list_move_tail(&mnt->mnt_list, to_umount);
}

// Tries to take out one copy; true when that changed what its parent may do.
bool try_umount_copy(struct mount *mnt, struct list_head *to_umount, struct list_head *to_restore) {
  if (mnt->mnt_flags & (mnt_unmounting | mnt_mark)) return false;
  if (keeps_mounted_child(mnt)) {
    list_move_tail(&mnt->mnt_umounting, to_restore);
    return false;
  }
  set_mark(mnt);
  if (mnt->mnt_flags & mnt_locked)
    list_move_tail(&mnt->mnt_umounting, to_restore);
  else
    umount_one(mnt, to_umount);
  return true;
}

// The children of every taken mount go too, except toppers, which stay.
void umount_children(struct list_head *to_umount, struct list_head *to_restore) {
  struct mount *mnt;
  list_for_each_entry(mnt, to_umount, mnt_list) {
    struct mount *child, *tmp;
    list_for_each_entry_safe(child, tmp, &mnt->mnt_children, mnt_child) {
      if (child->mnt_mountpoint == mnt->mnt_root)
        list_move_tail(&child->mnt_umounting, to_restore);
      else
        umount_one(child, to_umount);
    }
  }
}

// Mounts that stay: unmarked, and moved onto the nearest parent that stays.
void restore_mounts(struct list_head *to_restore) {
  while (!list_empty(to_restore)) {
    struct mount *mnt = list_first_entry(to_restore, struct mount, mnt_umounting);
    clear_mark(mnt);
    list_del_init(&mnt->mnt_umounting);
    struct mountpoint *mp = mnt->mnt_mp;
    struct mount *parent = mnt->mnt_parent;
    while (parent->mnt_flags & mnt_unmounting) {
      mp = parent->mnt_mp;
      parent = parent->mnt_parent;
    }
    if (parent != mnt->mnt_parent) mount_change_mountpoint(parent, mp, mnt);
  }
}

// A peer of mnt in ns that the root reaches, or null.
struct mount *peer_under_root(struct mount *mnt, struct mount_namespace *ns, const struct path *root) {
  struct mount *m = mnt;
  do {
    if (m->mnt_ns == ns && mount_is_reachable(m, m->mnt_root, root)) return m;
    m = next_peer(m);
  } while (m != mnt);
  return nullptr;
}

} // namespace

void mount_set_propagation_type(struct mount *mnt, unsigned long type) {
  if (type == MS_SHARED) {
    set_mnt_shared(mnt);
    return;
  }
  make_slave(mnt);
  if (type == MS_SLAVE) return;
  list_del_init(&mnt->mnt_slave);
  mnt->mnt_master = nullptr;
  if (type == MS_UNBINDABLE)
    mnt->mnt_flags |= mnt_unbindable;
  else
    mnt->mnt_flags &= ~mnt_unbindable;
}

int propagation_copy_to_receivers(struct mount *dest, struct mountpoint *mp, struct mount *source,
                                  struct hlist_head *list) {
  last_dest = dest;
  first_source = last_source = source;
  dest_mp = mp;
  copies = list;
  dest_master = dest->mnt_master;
  int err = 0;
  for (struct mount *n = next_peer(dest); n != dest && !err; n = next_peer(n)) err = propagate_one(n);
  for (struct mount *m = err ? nullptr : next_group(dest, dest); m && !err; m = next_group(m, dest)) {
    struct mount *n = m;
    do {
      err = propagate_one(n);
      n = next_peer(n);
    } while (n != m && !err);
  }
  // The marks are flags of mounts in trees: cleared inside mount_seq.
  struct mount *n;
  mount_seq_write_begin();
  hlist_for_each_entry(n, list, mnt_hash) {
    struct mount *parent = n->mnt_parent;
    if (parent->mnt_master != dest->mnt_master) clear_mark(parent->mnt_master);
  }
  mount_seq_write_end();
  return err;
}

bool mount_propagation_busy(struct mount *mnt, int refcnt) {
  struct mount *parent = mnt->mnt_parent;
  if (mnt == parent) return mnt->mnt_count > refcnt;
  if (!list_empty(&mnt->mnt_children) || mnt->mnt_count > refcnt) return true;
  for (struct mount *m = next_receiver(parent, parent); m; m = next_receiver(m, parent)) {
    struct mount *child = mount_hash_lookup_child(m, mnt->mnt_mountpoint);
    if (!child) continue;
    int allowed = 1;
    if (root_topper(child))
      allowed = 2;
    else if (!list_empty(&child->mnt_children))
      continue;
    if (child->mnt_count > allowed) return true;
  }
  return false;
}

void propagation_unlock_copies(struct mount *mnt) {
  struct mount *parent = mnt->mnt_parent;
  BUG_ON(parent == mnt);
  for (struct mount *m = next_receiver(parent, parent); m; m = next_receiver(m, parent)) {
    struct mount *child = mount_hash_lookup_child(m, mnt->mnt_mountpoint);
    if (child) child->mnt_flags &= ~mnt_locked;
  }
}

void propagation_collect_umounts(struct list_head *list) {
  LIST_HEAD(to_restore);
  LIST_HEAD(to_umount);
  LIST_HEAD(visited);
  struct mount *mnt;
  list_for_each_entry_reverse(mnt, list, mnt_list) {
    // A visited mount's peers and their slaves were all visited with it.
    if (!list_empty(&mnt->mnt_umounting)) continue;
    list_add_tail(&mnt->mnt_umounting, &visited);
    struct mount *parent = mnt->mnt_parent;
    for (struct mount *m = next_receiver(parent, parent); m; m = next_receiver(m, parent)) {
      struct mount *child = mount_hash_lookup_child(m, mnt->mnt_mountpoint);
      if (!child) continue;
      if (!list_empty(&child->mnt_umounting)) {
        m = skip_receiver_subtree(m);
        continue;
      }
      if (child->mnt_flags & mnt_unmounting) {
        list_add_tail(&child->mnt_umounting, &visited);
        continue;
      }
      // While that makes progress, the parent may be able to go too.
      while (try_umount_copy(child, &to_umount, &to_restore)) {
        child = child->mnt_parent;
        if (list_empty(&child->mnt_umounting)) break;
      }
    }
  }
  umount_children(&to_umount, &to_restore);
  restore_mounts(&to_restore);
  while (!list_empty(&visited)) list_del_init(&list_first_entry(&visited, struct mount, mnt_umounting)->mnt_umounting);
  list_splice_tail(&to_umount, list);
}

int propagation_dominating_group(struct mount *mnt, const struct path *root) {
  for (struct mount *m = mnt->mnt_master; m; m = m->mnt_master) {
    struct mount *d = peer_under_root(m, mnt->mnt_ns, root);
    if (d) return d->mnt_group_id;
  }
  return 0;
}
