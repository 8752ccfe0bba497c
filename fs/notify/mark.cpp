// Marks and connectors: attaching a group's mark to an inode, a mount or a
// superblock, the object's interest mask, and the deferred destruction of
// marks and connectors after a grace period of fsnotify_mark_srcu (the
// dispatch walks the connectors' lists without locks).
#include "nolvo/fsnotify_backend.h"

#include "nolvo/bug.h"
#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fs.h"
#include "nolvo/init.h"
#include "nolvo/jiffies.h"
#include "nolvo/panic.h"
#include "nolvo/mount.h"
#include "nolvo/printk.h"
#include "nolvo/ratelimit.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/workqueue.h"

// Keeps reference-counted marks on two lists at once: the group's through group_link and the
// watched object's through object_link, headed by a connector. Adding links a mark to its group,
// then finds or installs the object's connector and inserts the mark in group order. Removal comes
// in steps: detach takes the mark off the group and drops that list's reference, kill runs the
// mark_dying hook, and the last put unlinks it from the object and queues it for freeing. A
// detached mark therefore stays on the object's list while somebody holds it, so walkers must test
// FSN_MARK_ATTACHED.
struct srcu_struct fsnotify_mark_srcu;

namespace {

struct kmem_cache *connector_cache;

// Connectors waiting for a grace period, and the marks the reaper frees.
struct fsnotify_mark_connector *connector_destroy_list;
void connector_destroy_workfn(struct work_item *work);
struct work_item connector_reaper_work = {};
LIST_HEAD(mark_destroy_list);
void mark_reaper_workfn(struct work_item *work);
struct delayed_work_item mark_reaper_work = {};
bool reapers_ready;

// Also called from the destroy and flush paths, so those work even before fsnotify_init has run.
// The flag keeps a later call from re-initialising a work item that may already be queued.
void reapers_init() {
  if (reapers_ready) return;
  INIT_WORK(&connector_reaper_work, connector_destroy_workfn);
  INIT_DELAYED_WORK(&mark_reaper_work, mark_reaper_workfn);
  reapers_ready = true;
}

// conn->object is the address of the pointer slot embedded in the watched object, so container_of
// steps back from the slot to its owner. A detached connector yields null.
u32 *conn_mask(const struct fsnotify_mark_connector *conn) {
  switch (conn->type) {
  case FSN_OBJ_INODE: return &container_of(conn->object, struct inode, i_fsnotify_marks)->i_fsnotify_mask;
  case FSN_OBJ_MOUNT: return &container_of(conn->object, struct mount, mnt_fsnotify_marks)->mnt_fsnotify_mask;
  case FSN_OBJ_SB: return &container_of(conn->object, struct super_block, s_fsnotify_marks)->s_fsnotify_mask;
  default: return nullptr;
  }
}

// Higher groups are served first: by priority, then by address; a missing group sorts last.
int group_cmp(const struct fsnotify_group *a, const struct fsnotify_group *b) {
  if (a == b) return 0;
  if (!a) return -1;
  if (!b) return 1;
  if (a->priority != b->priority) return a->priority > b->priority ? 1 : -1;
  return (unsigned long)a > (unsigned long)b ? 1 : -1;
}

// Takes the connector off its object: the object's mask and slot are
// cleared.  The inode whose reference the connector held is returned.
struct inode *connector_detach(struct fsnotify_mark_connector *conn) {
  // After fsnotify_object_clear_marks, the last put of a mark still held detaches again; it gets
  // null here, so the inode reference is handed out once.
  if (conn->type == FSN_OBJ_DETACHED) return nullptr;
  // Must run before the type changes, because fsnotify_conn_inode and conn_mask both choose by
  // type.
  struct inode *inode = fsnotify_conn_inode(conn);
  *conn_mask(conn) = 0;
  WRITE_ONCE(*conn->object, nullptr);
  conn->type = FSN_OBJ_DETACHED;
  conn->destroy_next = nullptr;
  return inode;
}

void drop_connector_inode(struct inode *inode) {
  if (!inode) return;
  struct super_block *sb = inode->i_sb;
  // The count stays raised across the iput, so it shows that a connector's reference is still
  // being dropped on this superblock. sb is read beforehand because the inode may be gone after
  // iput.
  atomic_inc(&sb->s_fsnotify_inode_refs);
  iput(inode);
  atomic_dec(&sb->s_fsnotify_inode_refs);
}

void connector_destroy(struct fsnotify_mark_connector *conn) {
  reapers_init();
  conn->destroy_next = connector_destroy_list;
  connector_destroy_list = conn;
  queue_work(system_unbound_wq, &connector_reaper_work);
}

void connector_destroy_workfn(struct work_item *work) {
  // The list is taken before the grace period starts. A connector queued later lands on the
  // emptied list and waits for the grace period of a later run.
  struct fsnotify_mark_connector *list = connector_destroy_list;
  connector_destroy_list = nullptr;
  synchronize_srcu(&fsnotify_mark_srcu);
  while (list) {
    struct fsnotify_mark_connector *next = list->destroy_next;
    kmem_cache_free(connector_cache, list);
    list = next;
  }
}

void mark_reaper_workfn(struct work_item *work) {
  LIST_HEAD(private_list);
  list_splice_init(&mark_destroy_list, &private_list);
  synchronize_srcu(&fsnotify_mark_srcu);
  struct fsnotify_mark *mark, *next;
  list_for_each_entry_safe(mark, next, &private_list, group_link) {
    // Read first because free_mark may release the mark. The group's reference is dropped last,
    // since ops is reached through the group.
    struct fsnotify_group *group = mark->group;
    list_del_init(&mark->group_link);
    group->ops->free_mark(mark);
    fsnotify_put_group(group);
  }
}

}  // namespace

struct inode *fsnotify_conn_inode(const struct fsnotify_mark_connector *conn) {
  return conn->type == FSN_OBJ_INODE ? container_of(conn->object, struct inode, i_fsnotify_marks) : nullptr;
}
struct mount *fsnotify_conn_mount(const struct fsnotify_mark_connector *conn) {
  return conn->type == FSN_OBJ_MOUNT ? container_of(conn->object, struct mount, mnt_fsnotify_marks) : nullptr;
}
struct super_block *fsnotify_conn_sb(const struct fsnotify_mark_connector *conn) {
  return conn->type == FSN_OBJ_SB ? container_of(conn->object, struct super_block, s_fsnotify_marks) : nullptr;
}

// A null or detached connector reads as an empty mask.
u32 fsnotify_object_mask(const struct fsnotify_mark_connector *conn) {
  u32 *mask = conn ? conn_mask(conn) : nullptr;
  return mask ? *mask : 0;
}

void fsnotify_object_mask_update(struct fsnotify_mark_connector *conn) {
  u32 *maskp = conn_mask(conn);
  if (!maskp) return;
  u32 mask = 0;
  struct fsnotify_mark *mark;
  list_for_each_entry(mark, &conn->marks, object_link) {
    // Detached marks that are still held remain on this list and must not count. Attached marks
    // with 0x2 and 0x20 beside a detached one with 0x100 give 0x22.
    if (mark->flags & FSN_MARK_ATTACHED) mask |= mark->mask;
  }
  WRITE_ONCE(*maskp, mask);
  // Children carry a flag saying that their parent is watched, so a recomputed inode mask has to
  // be passed on to them.
  if (conn->type == FSN_OBJ_INODE) fsnotify_update_children_flags(fsnotify_conn_inode(conn));
}

// The initial reference belongs to the caller. The group reference taken here lasts until
// free_mark has run.
void fsnotify_init_mark(struct fsnotify_mark *mark, struct fsnotify_group *group) {
  *mark = {};
  atomic_set(&mark->refcount, 1);
  INIT_LIST_HEAD(&mark->group_link);
  INIT_LIST_HEAD(&mark->object_link);
  fsnotify_group_get(group);
  mark->group = group;
}

void fsnotify_mark_get(struct fsnotify_mark *mark) {
  WARN_ON_ONCE(atomic_read(&mark->refcount) <= 0);
  atomic_inc(&mark->refcount);
}

// The last put only queues the freeing and never waits for a grace period itself, because it may
// run inside a read section, as in fsnotify_unpin_after_user_wait, where such a wait would never
// end.
void fsnotify_put_mark(struct fsnotify_mark *mark) {
  struct fsnotify_mark_connector *conn = mark->connector;
  if (!atomic_dec_and_test(&mark->refcount)) return;
  // Without a connector the mark never reached an object's list, so no walker can see it and it is
  // freed at once.
  if (!conn) {
    struct fsnotify_group *group = mark->group;
    group->ops->free_mark(mark);
    fsnotify_put_group(group);
    return;
  }
  // Walkers still inside the read section keep following the link.
  __list_del_entry(&mark->object_link);
  struct inode *inode = nullptr;
  bool conn_done = false;
  // The last mark to leave takes the connector off the object. Otherwise the mask is rebuilt
  // without this mark's bits.
  if (list_empty(&conn->marks)) {
    inode = connector_detach(conn);
    conn_done = true;
  } else {
    fsnotify_object_mask_update(conn);
  }
  mark->connector = nullptr;
  drop_connector_inode(inode);
  if (conn_done) connector_destroy(conn);
  reapers_init();
  // group_link is free for reuse: fsnotify_mark_detach unlinks it from the group before dropping
  // the reference that list held.
  list_add(&mark->group_link, &mark_destroy_list);
  // Marks put within the one-jiffy delay share a single grace period.
  queue_delayed_work(system_unbound_wq, &mark_reaper_work, 1);
}

// Flushing starts a pending reaper without waiting out its delay, then waits for it to finish.
// Connectors have their own work item and are not covered.
void fsnotify_wait_marks_destroyed(void) {
  reapers_init();
  flush_delayed_work(&mark_reaper_work);
}

static int add_mark_locked(struct fsnotify_mark *mark, struct fsnotify_mark_connector **slot, unsigned int type,
                           bool allow_dups, const struct fsnotify_fsid *fsid) {
  if (type > FSN_OBJ_SB) {
    WARN_ON(1);
    return -EINVAL;
  }
  // Refused only when both words are zero; an id of 0 and 5 passes.
  if (fsid && !fsid->val[0] && !fsid->val[1]) {
    WARN_ON_ONCE(1);
    return -ENODEV;
  }
  struct fsnotify_mark_connector *conn = READ_ONCE(*slot);
  if (!conn) {
    struct fsnotify_mark_connector *fresh =
        (struct fsnotify_mark_connector *)kmem_cache_alloc(connector_cache, GFP_KERNEL);
    if (!fresh) return -ENOMEM;
    fresh->type = (u16)type;
    fresh->flags = fsid ? FSN_CONN_FSID : 0;
    fresh->fsid = fsid ? *fsid : fsnotify_fsid{};
    fresh->object = slot;
    INIT_LIST_HEAD(&fresh->marks);
    // An inode's connector holds a reference on it until it is detached. igrab fails for an inode
    // already being freed, which ends the attach with -ENOENT.
    struct inode *inode = type == FSN_OBJ_INODE ? igrab(container_of(slot, struct inode, i_fsnotify_marks)) : nullptr;
    if (type == FSN_OBJ_INODE && !inode) {
      kmem_cache_free(connector_cache, fresh);
      return -ENOENT;
    }
    // The fields are filled in before this point because lockless readers can follow the slot as
    // soon as it is set. The loser of a race gives back its inode reference and memory and uses
    // the winner's connector.
    if (cmpxchg(slot, (struct fsnotify_mark_connector *)nullptr, fresh) != nullptr) {
      if (inode) iput(inode);
      kmem_cache_free(connector_cache, fresh);
    }
    conn = READ_ONCE(*slot);
  }
  if (fsid) {
    // A connector without an id adopts the first one offered; later ones must match in both words,
    // so 1.2 against 1.3 gives -EXDEV. A connector this call installed already carries the same
    // id, so a refusal leaves no empty one behind.
    if (!(conn->flags & FSN_CONN_FSID)) {
      conn->fsid = *fsid;
      conn->flags |= FSN_CONN_FSID;
    } else if (conn->fsid.val[0] != fsid->val[0] || conn->fsid.val[1] != fsid->val[1]) {
      static DEFINE_RATELIMIT_RECORD(rs, 5 * HZ, 10);
      if (__ratelimit(&rs))
        pr_warn("%s: fsid mismatch on object of type %u: %x.%x != %x.%x\n", "fsnotify_add_mark_list", type,
                fsid->val[0], fsid->val[1], conn->fsid.val[0], conn->fsid.val[1]);
      return -EXDEV;
    }
  }
  struct fsnotify_mark *lmark, *before = nullptr;
  list_for_each_entry(lmark, &conn->marks, object_link) {
    if (lmark->group == mark->group && (lmark->flags & FSN_MARK_ATTACHED) && !allow_dups) return -EEXIST;
    // Keeps the list in descending group order: adding priority 1 to a list of 2, 0 stops at 0 and
    // gives 2, 1, 0. The scan goes on after the place is found, to look for duplicates in the
    // rest.
    if (!before && group_cmp(lmark->group, mark->group) <= 0) before = lmark;
  }
  if (before)
    __list_add(&mark->object_link, before->object_link.prev, &before->object_link);
  else
    list_add_tail(&mark->object_link, &conn->marks);
  mark->connector = conn;
  // A zero mask adds no bits. Code that sets mark->mask later must call
  // fsnotify_object_mask_update itself.
  if (mark->mask) fsnotify_object_mask_update(conn);
  return 0;
}

// The caller holds the group's mark_mutex and keeps its own reference on success and failure
// alike.
int fsnotify_add_mark_held(struct fsnotify_mark *mark, struct fsnotify_mark_connector **slot, unsigned int type,
                           bool allow_dups, const struct fsnotify_fsid *fsid) {
  struct fsnotify_group *group = mark->group;
  // Set before attaching, because the mask update inside add_mark_locked counts only attached
  // marks.
  mark->flags |= FSN_MARK_ALIVE | FSN_MARK_ATTACHED;
  list_add(&mark->group_link, &group->marks);
  atomic_inc(&group->mark_count);
  // This reference belongs to the group's list; fsnotify_mark_detach drops it.
  fsnotify_mark_get(mark);
  int err = add_mark_locked(mark, slot, type, allow_dups, fsid);
  if (err) {
    mark->flags &= ~(FSN_MARK_ALIVE | FSN_MARK_ATTACHED);
    list_del_init(&mark->group_link);
    atomic_dec(&group->mark_count);
    // The connector is still null after a failure, so this just takes back the list's reference
    // and the caller's own keeps the mark alive.
    fsnotify_put_mark(mark);
  }
  return err;
}

int fsnotify_add_mark(struct fsnotify_mark *mark, struct fsnotify_mark_connector **slot, unsigned int type,
                      bool allow_dups, const struct fsnotify_fsid *fsid) {
  struct fsnotify_group *group = mark->group;
  mutex_lock(&group->mark_mutex);
  int err = fsnotify_add_mark_held(mark, slot, type, allow_dups, fsid);
  mutex_unlock(&group->mark_mutex);
  return err;
}

// The mark comes back with a reference the caller must put. Detached marks still on the list are
// passed over.
struct fsnotify_mark *fsnotify_find_mark(struct fsnotify_mark_connector **slot, struct fsnotify_group *group) {
  struct fsnotify_mark_connector *conn = READ_ONCE(*slot);
  if (!conn) return nullptr;
  struct fsnotify_mark *mark;
  list_for_each_entry(mark, &conn->marks, object_link) {
    if (mark->group == group && (mark->flags & FSN_MARK_ATTACHED)) {
      fsnotify_mark_get(mark);
      return mark;
    }
  }
  return nullptr;
}

void fsnotify_mark_detach(struct fsnotify_mark *mark) {
  WARN_ON_ONCE(!mutex_is_locked(&mark->group->mark_mutex));
  // The flag stands for the place on the group's list and the reference that goes with it, so a
  // second detach must not drop another one.
  if (!(mark->flags & FSN_MARK_ATTACHED)) return;
  mark->flags &= ~FSN_MARK_ATTACHED;
  list_del_init(&mark->group_link);
  atomic_dec(&mark->group->mark_count);
  fsnotify_put_mark(mark);
}

// Clearing the flag first makes mark_dying run once per mark. Both callers here release mark_mutex
// before the hook runs.
void fsnotify_mark_kill(struct fsnotify_mark *mark) {
  if (!(mark->flags & FSN_MARK_ALIVE)) return;
  mark->flags &= ~FSN_MARK_ALIVE;
  if (mark->group->ops->mark_dying) mark->group->ops->mark_dying(mark, mark->group);
}

// The group must be the mark's own, since detach expects that group's mutex. The caller needs its
// own reference, because detach may drop the last other one and kill still reads the mark.
void fsnotify_destroy_mark(struct fsnotify_mark *mark, struct fsnotify_group *group) {
  mutex_lock(&group->mark_mutex);
  fsnotify_mark_detach(mark);
  mutex_unlock(&group->mark_mutex);
  fsnotify_mark_kill(mark);
}

void fsnotify_group_clear_marks(struct fsnotify_group *group, unsigned int type_bits) {
  LIST_HEAD(private_list);
  struct list_head *head = &group->marks;
  // With all four low bits set the group's own list is drained directly. Otherwise the matching
  // marks are first moved to a private list, from which detach unlinks them just the same.
  if ((type_bits & 0xf) != 0xf) {
    mutex_lock(&group->mark_mutex);
    struct fsnotify_mark *mark, *next;
    list_for_each_entry_safe(mark, next, &group->marks, group_link) {
      if (mark->connector && (type_bits & (1u << mark->connector->type))) list_move(&mark->group_link, &private_list);
    }
    mutex_unlock(&group->mark_mutex);
    head = &private_list;
  }
  while (true) {
    mutex_lock(&group->mark_mutex);
    if (list_empty(head)) {
      mutex_unlock(&group->mark_mutex);
      break;
    }
    struct fsnotify_mark *mark = list_first_entry(head, struct fsnotify_mark, group_link);
    // Keeps the mark alive past detach until kill is done with it. Detach always takes it off the
    // list, since marks there carry the attached flag, so the loop makes progress.
    fsnotify_mark_get(mark);
    fsnotify_mark_detach(mark);
    mutex_unlock(&group->mark_mutex);
    fsnotify_mark_kill(mark);
    fsnotify_put_mark(mark);
  }
}

void fsnotify_object_clear_marks(struct fsnotify_mark_connector **slot) {
  struct fsnotify_mark_connector *conn = READ_ONCE(*slot);
  if (!conn) return;
  struct fsnotify_mark *pinned = nullptr;
  struct list_head *pos = conn->marks.next;
  while (pos != &conn->marks) {
    struct fsnotify_mark *mark = list_entry(pos, struct fsnotify_mark, object_link);
    // The new mark is pinned before the previous one is put, so the list never empties during the
    // walk and the connector is not destroyed under it. A pinned mark also stays linked, which
    // keeps its next pointer usable.
    fsnotify_mark_get(mark);
    if (pinned) fsnotify_put_mark(pinned);
    pinned = mark;
    fsnotify_destroy_mark(mark, mark->group);
    pos = mark->object_link.next;
  }
  // Off the object now, so that the inode is not kept by marks others still hold.
  bool empty = list_empty(&conn->marks);
  // Detaching before the last put means that put finds no inode to release; the reference is
  // dropped once, below.
  struct inode *inode = connector_detach(conn);
  if (pinned) fsnotify_put_mark(pinned);
  // Only a connector that had no marks at all is destroyed here. A pinned mark is still linked
  // when empty is computed, and then the last mark's put destroys the connector.
  if (empty) connector_destroy(conn);
  drop_connector_inode(inode);
}

// On success the marks are held by reference and the read section is left, so the wait does not
// hold up grace periods. On failure the earlier slots are given back and the caller is still
// inside the read section.
bool fsnotify_pin_for_user_wait(struct fsnotify_iter *iter) {
  for (int i = 0; i < FSN_ITER_SLOTS; i++) {
    struct fsnotify_mark *mark = fsnotify_iter_mark(iter, i);
    if (!mark) continue;
    // A mark whose count has reached zero is on its way to the reaper and must not be revived. It
    // can still be read only because the read section is open.
    if (!(mark->flags & FSN_MARK_ATTACHED) || atomic_read(&mark->refcount) <= 0) {
      for (int j = 0; j < i; j++) {
        struct fsnotify_mark *m = fsnotify_iter_mark(iter, j);
        if (!m) continue;
        atomic_dec(&m->group->user_wait_count);
        fsnotify_put_mark(m);
      }
      return false;
    }
    atomic_inc(&mark->refcount);
    atomic_inc(&mark->group->user_wait_count);
  }
  srcu_read_unlock(&fsnotify_mark_srcu, iter->srcu_idx);
  return true;
}

void fsnotify_unpin_after_user_wait(struct fsnotify_iter *iter) {
  // Entered before the puts, so a mark that loses its last reference below stays allocated while
  // the dispatch goes on from it.
  iter->srcu_idx = srcu_read_lock(&fsnotify_mark_srcu);
  for (int i = 0; i < FSN_ITER_SLOTS; i++) {
    struct fsnotify_mark *mark = fsnotify_iter_mark(iter, i);
    if (!mark) continue;
    struct fsnotify_group *group = mark->group;
    // The last waiter wakes a group that is shutting down. This comes before the put, because the
    // mark's reference is what keeps the group valid here.
    if (atomic_dec_and_test(&group->user_wait_count) && group->shutdown) wake_up(&group->notification_waitq);
    fsnotify_put_mark(mark);
  }
}

static int __init fsnotify_init(void) {
  if (init_srcu_struct(&fsnotify_mark_srcu)) panic("initializing fsnotify_mark_srcu");
  connector_cache = kmem_cache_create("fsnotify_mark_connector", sizeof(struct fsnotify_mark_connector), 0,
                                      SLAB_PANIC, nullptr);
  reapers_init();
  return 0;
}
core_initcall(fsnotify_init);
