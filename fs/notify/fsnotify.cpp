// The notification dispatch: every file operation reports here.  With no
// mark anywhere the call returns after reading four connector pointers;
// otherwise the marks of the inode, its watching parent, the mount and the
// superblock are walked in step (each list is in group order), and every
// group hears of the event once, with all of its matching marks.
#include "nolvo/fsnotify_backend.h"

#include "nolvo/bug.h"
#include "nolvo/dcache.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/fs_attr.h"
#include "nolvo/mount.h"
#include "nolvo/path.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/stat.h"

namespace {

// Starts at zero and is bumped before use, so the first cookie handed out is 1. The hooks whose
// events have no partner pass 0 instead.
u32 fsnotify_cookie;

// Tests pos itself first, so a caller passes the first link to begin and a mark's next link to
// move on. Marks that are still linked but no longer attached are stepped over. Reaching the head
// gives null, which takes that slot out of the merge in fsnotify.
struct fsnotify_mark *first_attached(struct list_head *pos, struct list_head *head) {
  for (; pos != head; pos = READ_ONCE(pos->next)) {
    struct fsnotify_mark *mark = list_entry(pos, struct fsnotify_mark, object_link);
    if (mark->flags & FSN_MARK_ATTACHED) return mark;
  }
  return nullptr;
}

// Gives null for FSN_DATA_NONE, which notify_name uses when the child has no inode, so a group's
// callback has to cope with a null inode.
struct inode *data_inode(const void *data, int data_kind) {
  if (data_kind == FSN_DATA_PATH) return d_inode(((const struct path *)data)->dentry);
  if (data_kind == FSN_DATA_INODE) return (struct inode *)data;
  return nullptr;
}

int send_to_mark(struct fsnotify_mark *mark, u32 mask, const void *data, int data_kind, struct inode *dir,
                 const struct hashed_name *name, u32 cookie) {
  // A mark may decline events on a file whose name is already gone. The test needs a dentry, so it
  // applies to path data; an event that carries an inode alone goes on to the mask test.
  if ((mark->mask & FSN_SKIP_UNLINKED) && data_kind == FSN_DATA_PATH &&
      d_unlinked(((const struct path *)data)->dentry))
    return 0;
  // The group test in send_to_group merged the masks of several marks, so each mark is checked
  // again here. If the parent mark wants FSN_OPEN and the inode mark FSN_ACCESS, an access passes
  // the merged test but must reach the inode mark alone.
  if (!(mask & mark->mask & FSN_ALL_EVENTS)) return 0;
  return mark->group->ops->deliver_to_mark(mark, mask, data_inode(data, data_kind), dir, name, cookie);
}

// Delivers to the one group whose marks the report mask selects. A group with deliver_event gets
// the whole set in a single call; otherwise deliver_to_mark is called for the parent mark and then
// for the inode mark.
int send_to_group(u32 mask, const void *data, int data_kind, struct inode *dir, const struct hashed_name *name,
                  u32 cookie, struct fsnotify_iter *iter) {
  if (WARN_ON_ONCE(!iter->report_mask)) return 0;
  struct fsnotify_group *group = nullptr;
  u32 marks_mask = 0, marks_ignored = 0;
  for (int i = 0; i < FSN_ITER_SLOTS; i++) {
    struct fsnotify_mark *mark = fsnotify_iter_mark(iter, i);
    if (!mark) continue;
    group = mark->group;
    // A modification cancels an ignored mask unless the mark asked for it to survive. This comes
    // before the merge below, so the very write that clears an ignored mask can already be
    // reported.
    if ((mask & FSN_MODIFY) && !(mark->flags & FSN_MARK_IGNORED_SURV_MODIFY)) mark->ignored_mask = 0;
    marks_mask |= mark->mask;
    marks_ignored |= mark->ignored_mask;
  }
  // An ignored bit in one mark silences the whole group: if the inode mark wants FSN_ACCESS and
  // the group's superblock mark ignores it, the bit drops out here and neither is called.
  if (!(mask & FSN_ALL_EVENTS & marks_mask & ~marks_ignored)) return 0;
  const struct fsnotify_ops *ops = group->ops;
  if (ops->deliver_event) return ops->deliver_event(group, mask, data, data_kind, dir, name, cookie, iter);
  if (WARN_ON_ONCE(!ops->deliver_to_mark)) return 0;
  // The per-mark path below handles the inode and parent slots and no others, so a group that
  // places marks on mounts or superblocks must supply deliver_event.
  if (WARN_ON_ONCE(fsnotify_iter_mark(iter, FSN_ITER_SB) || fsnotify_iter_mark(iter, FSN_ITER_MOUNT))) return 0;
  struct fsnotify_mark *parent_mark = fsnotify_iter_mark(iter, FSN_ITER_PARENT);
  struct fsnotify_mark *inode_mark = fsnotify_iter_mark(iter, FSN_ITER_INODE);
  if (parent_mark) {
    // The parent slot can hold a mark that asked about the directory but not its children, hence
    // the test per mark. A nonzero result ends the delivery before the child's own mark is tried.
    if (parent_mark->mask & FSN_ON_CHILD) {
      int ret = send_to_mark(parent_mark, mask, data, data_kind, dir, name, 0);
      if (ret) return ret;
    }
    if (!inode_mark) return 0;
  }
  if (!inode_mark) return 0;
  // The child's own mark hears this as an event on the object itself, so directory, name and flag
  // are taken off. A directory-entry event such as a create lacks the flag and keeps its name for
  // the directory's mark, which then sits in the inode slot.
  if (mask & FSN_ON_CHILD) {
    mask &= ~FSN_ON_CHILD;
    dir = nullptr;
    name = nullptr;
  }
  return send_to_mark(inode_mark, mask, data, data_kind, dir, name, cookie);
}

// Reports the event to a file alone, or through its parent (the file-event rule).
int notify_dentry(struct dentry *dentry, u32 mask, const void *data, int data_kind) {
  struct inode *inode = d_inode(dentry);
  if (S_ISDIR(inode->i_mode)) {
    mask |= FSN_IS_DIR;
    // A directory takes the parent route when its dentry is flagged as watched from above;
    // otherwise the name lookup is saved. A root dentry has no parent to tell, so it goes straight
    // to fsnotify as well.
    if (!(READ_ONCE(dentry->d_flags) & DF_PARENT_WATCHED))
      return fsnotify(mask, data, data_kind, nullptr, nullptr, inode, 0);
  }
  if (IS_ROOT(dentry)) return fsnotify(mask, data, data_kind, nullptr, nullptr, inode, 0);
  return __fsnotify_parent(dentry, mask, data, data_kind);
}

void notify_file(struct file *file, u32 mask) {
  if (file->f_mode & FM_NO_NOTIFY) return;
  notify_dentry(file->f_path.dentry, mask, &file->f_path, FSN_DATA_PATH);
}

// No directory or name is passed, so marks on the parent are not consulted, whatever they ask for.
void notify_inode(struct inode *inode, u32 mask) {
  if (S_ISDIR(inode->i_mode)) mask |= FSN_IS_DIR;
  fsnotify(mask, inode, FSN_DATA_INODE, nullptr, nullptr, inode, 0);
}

// The null target makes fsnotify put dir in its place, so the directory's own marks are consulted
// and the child travels along as data.
void notify_name(struct inode *dir, u32 mask, struct inode *child, const struct hashed_name *name, u32 cookie) {
  fsnotify(mask, child, child ? FSN_DATA_INODE : FSN_DATA_NONE, dir, name, nullptr, cookie);
}

}  // namespace

u32 fsnotify_get_cookie(void) { return ++fsnotify_cookie; }

// The target is inode, or dir when inode is null; dir counts as a watching parent when both are
// given and FSN_ON_CHILD is set. The result is nonzero just when a group answered a permission
// event with nonzero.
int fsnotify(u32 mask, const void *data, int data_kind, struct inode *dir, const struct hashed_name *name,
             struct inode *inode, u32 cookie) {
  const struct path *path = data_kind == FSN_DATA_PATH ? (const struct path *)data : nullptr;
  struct inode *parent = nullptr;
  if (!inode)
    inode = dir;
  else if (mask & FSN_ON_CHILD)
    parent = dir;
  if (!inode) return 0;
  struct super_block *sb = inode->i_sb;
  struct mount *mnt = path ? path->mnt : nullptr;
  // The fast path: nothing watches any of the four objects.
  struct fsnotify_mark_connector *conns[FSN_ITER_SLOTS] = {
      READ_ONCE(inode->i_fsnotify_marks), parent ? READ_ONCE(parent->i_fsnotify_marks) : nullptr,
      mnt ? READ_ONCE(mnt->mnt_fsnotify_marks) : nullptr, sb ? READ_ONCE(sb->s_fsnotify_marks) : nullptr};
  if (!conns[0] && !conns[1] && !conns[2] && !conns[3]) return 0;
  u32 interest = inode->i_fsnotify_mask | (parent ? parent->i_fsnotify_mask : 0) |
                 (mnt ? mnt->mnt_fsnotify_mask : 0) | (sb ? sb->s_fsnotify_mask : 0);
  // FSN_MODIFY goes on even if no mark wants it, because send_to_group must still clear the
  // ignored masks.
  if (!(mask & FSN_ALL_EVENTS & interest) && !(mask & FSN_MODIFY)) return 0;

  struct fsnotify_iter iter = {};
  struct list_head *heads[FSN_ITER_SLOTS] = {};
  iter.srcu_idx = srcu_read_lock(&fsnotify_mark_srcu);
  for (int i = 0; i < FSN_ITER_SLOTS; i++) {
    struct fsnotify_mark_connector *conn = conns[i];
    if (!conn) continue;
    // A slot without a connector keeps a null head and a null mark. The loop below advances
    // reported slots alone, so it does not touch a null head.
    heads[i] = &conn->marks;
    iter.marks[i] = first_attached(READ_ONCE(conn->marks.next), heads[i]);
  }
  int ret = 0;
  // Merges the lists by group. Say group A ranks above B, the inode list holds A then B, and the
  // superblock list holds B. Round one reports slot 0 for A; round two reports slots 0 and 3 for
  // B, a report mask of 9, so B is called once with both marks.
  while (true) {
    struct fsnotify_group *best = nullptr;
    for (int i = 0; i < FSN_ITER_SLOTS; i++) {
      struct fsnotify_mark *m = iter.marks[i];
      if (!m) continue;
      struct fsnotify_group *g = m->group;
      // Higher priority goes first and the higher address breaks a tie. This must agree with the
      // order of the mark lists, or a group's marks would not come to the front together and it
      // would be called twice.
      if (!best || g->priority > best->priority ||
          (g->priority == best->priority && (unsigned long)g > (unsigned long)best))
        best = g;
    }
    if (!best) break;
    iter.report_mask = 0;
    for (int i = 0; i < FSN_ITER_SLOTS; i++)
      if (iter.marks[i] && iter.marks[i]->group == best) iter.report_mask |= 1u << i;
    ret = send_to_group(mask, data, data_kind, dir, name, cookie, &iter);
    // A nonzero answer to a permission event stops the walk, so groups further down are not asked.
    // For other events the result is cleared, so that a listener's failure does not become the
    // file operation's error.
    if (ret && (mask & FSN_PERM_EVENTS)) break;
    ret = 0;
    // A slot that was not reported holds a mark of a later group and must stay where it is, or
    // that group would miss the event.
    for (int i = 0; i < FSN_ITER_SLOTS; i++)
      if (iter.report_mask & (1u << i))
        iter.marks[i] = first_attached(READ_ONCE(iter.marks[i]->object_link.next), heads[i]);
  }
  srcu_read_unlock(&fsnotify_mark_srcu, iter.srcu_idx);
  return ret;
}

// Adds the parent directory and the entry's name to an event on a child, but looks them up just
// when a mark could use them. Of the four objects, the parent is judged at first by a dentry flag,
// which avoids taking a reference to it.
int __fsnotify_parent(struct dentry *dentry, u32 mask, const void *data, int data_kind) {
  struct inode *inode = d_inode(dentry);
  struct super_block *sb = dentry->d_sb;
  struct mount *mnt = data_kind == FSN_DATA_PATH ? ((const struct path *)data)->mnt : nullptr;
  bool parent_watched = READ_ONCE(dentry->d_flags) & DF_PARENT_WATCHED;
  if (!inode->i_fsnotify_marks && !sb->s_fsnotify_marks && !(mnt && mnt->mnt_fsnotify_marks) && !parent_watched)
    return 0;
  bool parent_needed = false;
  // The inode, superblock and mount marks can ask for parent details too, by combining
  // FSN_ON_CHILD with child events. Each mask is judged by itself, so the flag in one does not
  // count for events wanted in another.
  if (!(mask & FSN_IS_DIR)) {
    u32 want = 0;
    u32 masks[3] = {inode->i_fsnotify_mask, sb->s_fsnotify_mask, mnt ? mnt->mnt_fsnotify_mask : 0};
    for (u32 m : masks)
      if (m & FSN_ON_CHILD) want |= m & FSN_CHILD_EVENTS;
    parent_needed = (want & mask) != 0;
  }
  if (!parent_watched && !parent_needed) return fsnotify(mask, data, data_kind, nullptr, nullptr, inode, 0);
  struct dentry *parent = dget_parent(dentry);
  struct inode *p_inode = d_inode(parent);
  u32 p_mask = p_inode->i_fsnotify_mask;
  bool watches_children = (p_mask & FSN_ON_CHILD) && (p_mask & FSN_CHILD_EVENTS);
  bool interested = watches_children && (p_mask & mask & FSN_ALL_EVENTS);
  // The flag on the children can outlast the mark that caused it. Finding it stale here clears it
  // for the siblings too, so their later events skip the parent lookup.
  if (parent_watched && !watches_children) fsnotify_update_children_flags(p_inode);
  int ret;
  if (parent_needed || interested) {
    struct name_snapshot name;
    // A rename can change the dentry's name while groups read it, so they are given a snapshot,
    // held until fsnotify returns.
    take_dentry_name_snapshot(&name, dentry);
    // Set when the parent itself wants the event. Without it fsnotify leaves the parent's marks
    // out, though dir and name still reach the other marks.
    if (interested) mask |= FSN_ON_CHILD;
    WARN_ON_ONCE(data_inode(data, data_kind) != inode);
    ret = fsnotify(mask, data, data_kind, p_inode, &name.name, inode, 0);
    release_dentry_name_snapshot(&name);
  } else {
    ret = fsnotify(mask, data, data_kind, p_inode, nullptr, inode, 0);
  }
  dput(parent);
  return ret;
}

// Brings the flag on each child dentry in line with the directory's present mask, setting or
// clearing it. The mask must therefore be updated before the call.
void fsnotify_update_children_flags(struct inode *dir) {
  if (!dir || !S_ISDIR(dir->i_mode)) return;
  u32 mask = dir->i_fsnotify_mask;
  bool watched = (mask & FSN_ON_CHILD) && (mask & FSN_CHILD_EVENTS);
  struct dentry *alias;
  hlist_for_each_entry(alias, &dir->i_dentry, d_alias) {
    struct dentry *child;
    list_for_each_entry(child, &alias->d_subdirs, d_child) {
      if (!child->d_inode) continue;
      if (watched)
        child->d_flags |= DF_PARENT_WATCHED;
      else
        child->d_flags &= ~DF_PARENT_WATCHED;
    }
  }
}

void __fsnotify_inode_delete(struct inode *inode) { fsnotify_object_clear_marks(&inode->i_fsnotify_marks); }

void fsnotify_vfsmount_delete(struct mount *mnt) { fsnotify_object_clear_marks(&mnt->mnt_fsnotify_marks); }

// Tells the watchers of each inode in use about the unmount and then removes their marks. The
// superblock's own marks go last, so they can still hear these events.
void fsnotify_sb_delete(struct super_block *sb) {
  struct inode *prev = nullptr;
  struct inode *inode;
  list_for_each_entry(inode, &sb->s_inodes, i_sb_list) {
    if (inode->i_state & (ISTATE_FREEING | ISTATE_WILL_FREE | ISTATE_NEW)) continue;
    if (!atomic_read(&inode->i_count) || !READ_ONCE(inode->i_fsnotify_marks)) continue;
    // The reference keeps the inode on the list while the loop steps on from it. It is dropped one
    // round later, once the next inode is held, and the last one after the loop.
    ihold(inode);
    if (prev) iput(prev);
    prev = inode;
    notify_inode(inode, FSN_UNMOUNT);
    fsnotify_object_clear_marks(&inode->i_fsnotify_marks);
    _cond_resched();
  }
  if (prev) iput(prev);
  fsnotify_object_clear_marks(&sb->s_fsnotify_marks);
}

// ---- hooks ----

void fsnotify_hook_access(struct file *file) { notify_file(file, FSN_ACCESS); }
void fsnotify_hook_modify(struct file *file) { notify_file(file, FSN_MODIFY); }

void fsnotify_hook_open(struct file *file) {
  u32 mask = FSN_OPEN;
  if (file->f_flags & O_FOR_EXEC) mask |= FSN_OPEN_EXEC;
  notify_file(file, mask);
}

void fsnotify_hook_close(struct file *file) {
  notify_file(file, (file->f_mode & FM_WRITE) ? FSN_CLOSE_WRITE : FSN_CLOSE_NOWRITE);
}

void fsnotify_hook_attr_change(struct dentry *dentry, unsigned int valid) {
  u32 mask = 0;
  if (valid & (AR_UID | AR_GID | AR_MODE)) mask |= FSN_ATTRIB;
  if (valid & AR_SIZE) mask |= FSN_MODIFY;
  // Setting both times counts as an attribute change, while one alone is taken as the trace of a
  // read or a write. With AR_SIZE and AR_MTIME but not AR_ATIME, the mask is FSN_MODIFY and one
  // event is sent.
  if ((valid & (AR_ATIME | AR_MTIME)) == (AR_ATIME | AR_MTIME))
    mask |= FSN_ATTRIB;
  else if (valid & AR_ATIME)
    mask |= FSN_ACCESS;
  else if (valid & AR_MTIME)
    mask |= FSN_MODIFY;
  if (mask && d_inode(dentry)) notify_dentry(dentry, mask, d_inode(dentry), FSN_DATA_INODE);
}

void fsnotify_hook_xattr(struct dentry *dentry) {
  if (d_inode(dentry)) notify_dentry(dentry, FSN_ATTRIB, d_inode(dentry), FSN_DATA_INODE);
}

void fsnotify_hook_create(struct inode *dir, struct dentry *dentry) {
  notify_name(dir, FSN_CREATE, d_inode(dentry), &dentry->d_name, 0);
}

void fsnotify_hook_mkdir(struct inode *dir, struct dentry *dentry) {
  notify_name(dir, FSN_CREATE | FSN_IS_DIR, d_inode(dentry), &dentry->d_name, 0);
}

void fsnotify_hook_link(struct inode *dir, struct inode *inode, struct dentry *new_dentry) {
  // A new link changes the inode's link count, so watchers of the file get FSN_ATTRIB besides the
  // create in the directory.
  notify_inode(inode, FSN_ATTRIB);
  notify_name(dir, FSN_CREATE, inode, &new_dentry->d_name, 0);
}

void fsnotify_hook_inode_attrib(struct inode *inode) { notify_inode(inode, FSN_ATTRIB); }

void fsnotify_hook_delete(struct inode *dir, struct dentry *dentry, bool isdir) {
  notify_name(dir, FSN_DELETE | (isdir ? (u32)FSN_IS_DIR : 0u), d_inode(dentry), &dentry->d_name, 0);
}

void fsnotify_hook_unlink(struct inode *dir, struct dentry *dentry) {
  if (d_inode(dentry)) notify_inode(d_inode(dentry), FSN_ATTRIB);
  notify_name(dir, FSN_DELETE, d_inode(dentry), &dentry->d_name, 0);
}

void fsnotify_hook_rmdir(struct inode *dir, struct dentry *dentry) {
  notify_name(dir, FSN_DELETE | FSN_IS_DIR, d_inode(dentry), &dentry->d_name, 0);
}

// Sends the two halves of a rename under one cookie, by which a listener pairs them. The old
// directory hears first. A replaced target then reports FSN_ATTRIB, as it lost a link, and the
// moved object reports FSN_MOVE_SELF.
void fsnotify_hook_move(struct inode *old_dir, struct inode *new_dir, const struct hashed_name *old_name, bool isdir,
                        struct inode *target, struct dentry *moved) {
  struct inode *source = d_inode(moved);
  u32 cookie = fsnotify_get_cookie();
  u32 old_mask = FSN_MOVED_FROM, new_mask = FSN_MOVED_TO;
  if (old_dir == new_dir) old_mask |= FSN_SAME_DIR_RENAME;
  if (isdir) {
    old_mask |= FSN_IS_DIR;
    new_mask |= FSN_IS_DIR;
  }
  notify_name(old_dir, old_mask, source, old_name, cookie);
  notify_name(new_dir, new_mask, source, &moved->d_name, cookie);
  if (target) notify_inode(target, FSN_ATTRIB);
  if (source) notify_inode(source, FSN_MOVE_SELF);
}

void fsnotify_hook_inode_removed(struct inode *inode) {
  // The event has to precede the removal of the marks, or no watcher of the inode would be left to
  // receive it.
  notify_inode(inode, FSN_DELETE_SELF);
  __fsnotify_inode_delete(inode);
}

// With a directory at hand the event reaches both it and the inode, without a dentry for
// __fsnotify_parent to start from.
void fsnotify_hook_inode_modify(struct inode *inode, struct inode *dir, const struct hashed_name *name) {
  if (dir)
    fsnotify(FSN_MODIFY | FSN_ON_CHILD, inode, FSN_DATA_INODE, dir, name, inode, 0);
  else
    notify_inode(inode, FSN_MODIFY);
}
