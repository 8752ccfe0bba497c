// The path walk: a path name becomes a place (mount and dentry) or a parent
// directory and a last component.  It walks component by component through
// the dentry cache, crossing mounts, following symbolic links and handling
// "." and "..", and calls a filesystem's lookup only for names not cached.
//
// Every walk first runs lockless (LF_RCU): no references and no locks,
// everything validated by sequence counts, and it never sleeps.  When that
// cannot go on it turns its state into references and continues (or fails
// with -ECHILD and runs again in reference mode); after -ESTALE a third
// attempt revalidates every cached dentry.
#include "nolvo/namei.h"

#include "nolvo/bug.h"
#include "nolvo/cred.h"
#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/fs_perm.h"
#include "nolvo/fs_struct.h"
#include "nolvo/mount.h"
#include "nolvo/rcupdate.h"
#include "nolvo/sched.h"
#include "nolvo/seqcount.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/vfs_file_io.h"
#include "mount_internal.h"
#include "namei_internal.h"

// Turns a name's text into a place by using the text up one component at a time, with all progress
// kept in one walk_state reachable through current_task->path_walk. lookup_path_at and
// lookup_parent_at call walk_begin once, run up to three attempts and finish with walk_end; an
// attempt goes from walk_init through walk_path_components and walk_complete to walk_terminate,
// which must run even after a failed walk_init. The steps that return text share one convention:
// null means the walk has moved on, text is a link body to walk next, and an ERR_PTR ends the
// attempt. LF_RCU in the flags decides ownership: while it is set nothing in the state holds a
// reference, and once it is cleared the path, the link entries and a grabbed root do.
struct walk_state *current_walk(void) { return current_task->path_walk; }

// ---- the name hash of one component -------------------------------------------------------------

namespace {

constexpr u32 GOLDEN_RATIO_32 = 0x61C88647u;
constexpr u32 ONES = 0x01010101u, HIGHS = 0x80808080u, SLASHES = 0x2f2f2f2fu;

// A mask whose lowest set byte marks the first zero byte of v (bytes above
// it may be marked falsely).
inline u32 zero_bytes(u32 v) { return (v - ONES) & ~v & HIGHS; }
// False marks sit only above a true one, so the lowest set bit of the combined mask is still
// exact. For "ab/" the slash is byte 2, its mark is bit 23, and 23 >> 3 gives 2.
inline u32 stop_bytes(u32 v) { return zero_bytes(v) | zero_bytes(v ^ SLASHES); }

} // namespace

// The hash full_name_hash gives the component at `name` (up to the next
// "/" or the end), found in the same pass.  Words are read aligned, so no
// read crosses into a page the text does not reach.
u64 hash_component(const void *salt, const char *name) {
  // The salt is the directory's dentry pointer cut to 32 bits, so one name hashes differently
  // under different directories.
  u32 x = 0, y = (u32)(unsigned long)salt;
  unsigned long addr = (unsigned long)name;
  const u32 *wp = (const u32 *)(addr & ~3ul);
  unsigned int skip = (unsigned int)(addr & 3);
  u64 window = (u64)(*wp++ >> (8 * skip));
  // Starts between 1 and 4 and is at most 7 after a refill, so the 64-bit window never overflows.
  // A name at an address ending in binary 11 starts with skip 3 and have 1.
  unsigned int have = 4 - skip;  // valid bytes at the bottom of window
  u32 len = 0, word;
  unsigned int stop;
  for (;;) {
    if (have < 4) {
      // The leftover bytes are searched before the next word is read: if the text ends in them,
      // that word may lie in a page that is not mapped. The mask hides the empty upper bytes of
      // the window, whose zeros would otherwise pass for the end of the text.
      if (have) {
        u32 part = (u32)window;
        u32 m = stop_bytes(part) & ((1u << (8 * have)) - 1);
        if (m) {
          word = part;
          stop = (unsigned int)__builtin_ctz(m) >> 3;
          break;
        }
      }
      window |= (u64)*wp++ << (8 * have);
      have += 4;
    }
    word = (u32)window;
    u32 m = stop_bytes(word);
    if (m) {
      stop = (unsigned int)__builtin_ctz(m) >> 3;
      break;
    }
    x ^= word;
    y ^= x;
    x = (x << 7) | (x >> 25);
    x += y;
    y = (y << 20) | (y >> 12);
    y *= 9;
    len += 4;
    window >>= 32;
    have -= 4;
  }
  // The 1 to 3 bytes before the stop are mixed in without whatever follows them, so "ab" hashes
  // the same before a slash and at the end of the text.
  if (stop) x ^= word & ((1u << (8 * stop)) - 1);
  len += stop;
  u32 hash = ((x * GOLDEN_RATIO_32) ^ y) * GOLDEN_RATIO_32;
  // Length in the upper half, hash in the lower; walk_path_components splits them again.
  return ((u64)len << 32) | hash;
}

// ---- entering and leaving a walk --------------------------------------------------------------

void walk_begin(struct walk_state *w, int dfd, struct filename *name, const struct path *root) {
  // Walks nest, for instance when a filesystem starts one in the middle of another. The inner walk
  // begins with the outer one's link count, so nesting cannot be used to get round the limit.
  struct walk_state *outer = current_task->path_walk;
  w->stack = w->internal;
  w->depth = 0;
  w->name = name;
  w->dfd = dfd;
  w->path = {};
  w->root = {};
  w->inode = nullptr;
  w->flags = 0;
  if (root) w->root = *root;
  w->saved = outer;
  w->total_link_count = outer ? outer->total_link_count : 0;
  current_task->path_walk = w;
}

void walk_end(struct walk_state *w) {
  struct walk_state *outer = w->saved;
  current_task->path_walk = outer;
  // Links followed here count for the enclosing walk too.
  if (outer) outer->total_link_count = w->total_link_count;
  // An enlarged link stack outlives the single attempt and is freed only here, so a second attempt
  // uses it again instead of allocating.
  if (w->stack != w->internal) kfree(w->stack);
}

// ---- references -------------------------------------------------------------------------------

namespace {

inline bool in_rcu(const struct walk_state *w) { return w->flags & LF_RCU; }

// A negative count marks a dentry that can no longer be taken; raising it would bring back
// something already being torn down.
inline bool dentry_get_live(struct dentry *d) {
  if (d->d_count < 0) return false;
  d->d_count++;
  return true;
}

inline bool d_can_lookup(const struct dentry *d) { return d_entry_type(d) == DF_DIRECTORY_TYPE; }

inline bool path_equal(const struct path *a, const struct path *b) {
  return a->mnt == b->mnt && a->dentry == b->dentry;
}

// References on a path seen in lockless mode: false when it changed.  What
// was taken stays in *p for termination to drop; the rest is nulled.
bool ref_path(struct walk_state *w, struct path *p, u32 seq) {
  switch (mount_ref_from_lockless(p->mnt, w->m_seq)) {
  case MOUNT_REF_OK:
    break;
  case MOUNT_REF_RETRY:
    p->mnt = nullptr;
    p->dentry = nullptr;
    return false;
  // Here the mount reference was taken although the attempt failed, so p->mnt stays set and must
  // still be put; in the retry case nothing was taken and both are nulled.
  case MOUNT_REF_FAILED:
    p->dentry = nullptr;
    return false;
  }
  if (!dentry_get_live(p->dentry)) {
    p->dentry = nullptr;
    return false;
  }
  // Checked after both references are held: the count keeps the dentry alive, and the sequence
  // then tells whether it is still the one the walk saw. On a change both references stay in *p
  // for termination.
  return !seqcount_read_retry(&p->dentry->d_seq, seq);
}

void drop_links(struct walk_state *w) {
  for (unsigned int i = 0; i < w->depth; i++) link_done_run(&w->stack[i].done);
}

bool ref_links(struct walk_state *w) {
  for (unsigned int i = 0; i < w->depth; i++) {
    struct walk_link *l = &w->stack[i];
    if (!ref_path(w, &l->link, l->seq)) {
      // Termination drops the entries up to this one.
      drop_links(w);
      // Entries above i never got references, so they are cut off before termination puts paths.
      // Their done callbacks still have to run, which is why drop_links covers the full depth
      // first.
      w->depth = i + 1;
      return false;
    }
  }
  return true;
}

bool ref_root(struct walk_state *w) {
  // A scoped walk must have its root: set_root would take the wrong one.
  if (!w->root.mnt) return !(w->flags & LF_SCOPED);
  // A root handed in by the caller is borrowed for the whole walk and is never counted here.
  if (w->flags & LF_ROOT) return true;
  // The flag is set before the attempt because ref_path may fail with half of the references
  // taken, and walk_terminate puts the root only when it sees the flag.
  w->flags |= LF_ROOT_GRABBED;
  return ref_path(w, &w->root, w->root_seq);
}

} // namespace

namespace {

// Turns the lockless state, and a child met on the way (if any), into references.
int leave_rcu(struct walk_state *w, struct dentry *child, u32 child_seq) {
  BUG_ON(!in_rcu(w));
  // Cleared first, and left cleared on failure: from here on walk_terminate treats the state as
  // holding references and does not end the read section a second time.
  w->flags &= ~LF_RCU;
  bool child_held = false;
  if (!ref_links(w)) {
    // The path has not been referenced yet when a link fails, so it must be emptied or termination
    // would put references nobody took.
    w->path = {};
    goto fail;
  }
  if (!ref_path(w, &w->path, w->seq)) goto fail;
  // On success the child's reference passes to the caller. On failure it is dropped here, since
  // the walk state does not know about the child.
  if (child) {
    if (!dentry_get_live(child)) goto fail;
    child_held = true;
    if (seqcount_read_retry(&child->d_seq, child_seq)) goto fail;
  }
  if (!ref_root(w)) goto fail;
  // Only now may the read section end: until each object has its reference, nothing else keeps it
  // from being freed.
  rcu_read_unlock();
  return 0;
fail:
  rcu_read_unlock();
  if (child_held) dput(child);
  return -ECHILD;
}

} // namespace

int walk_leave_rcu(struct walk_state *w) { return leave_rcu(w, nullptr, 0); }

int walk_leave_rcu_child(struct walk_state *w, struct dentry *child, u32 seq) { return leave_rcu(w, child, seq); }

void walk_terminate(struct walk_state *w) {
  // The done callbacks run before the link paths are put, so what a callback releases goes while
  // its link is still held.
  drop_links(w);
  if (!in_rcu(w)) {
    for (unsigned int i = 0; i < w->depth; i++) path_put(&w->stack[i].link);
    path_put(&w->path);
    if (w->flags & LF_ROOT_GRABBED) {
      path_put(&w->root);
      w->flags &= ~LF_ROOT_GRABBED;
    }
  } else {
    w->flags &= ~LF_RCU;
    rcu_read_unlock();
  }
  // An emptied state lets walk_init start the next attempt on the same walk_state. The root is
  // left alone, because with LF_ROOT the next attempt starts from it again.
  w->depth = 0;
  w->path = {};
}

// ---- the start --------------------------------------------------------------------------------

namespace {

int walk_set_root(struct walk_state *w) {
  if (WARN_ON(w->flags & LF_SCOPED)) return -ENOTRECOVERABLE;
  struct task_fs *fs = current_task->fs;
  if (!fs) return -ENOENT;
  if (in_rcu(w)) {
    u32 seq;
    // The root and its dentry's sequence are read as one snapshot; a chroot in between changes
    // fs->seq and repeats the loop. root_seq later proves that the dentry has not changed since.
    do {
      seq = seqcount_read_begin(&fs->seq);
      w->root = fs->root;
      if (w->root.dentry) w->root_seq = seqcount_read_begin(&w->root.dentry->d_seq);
    } while (seqcount_read_retry(&fs->seq, seq));
    if (!w->root.dentry) return -ENOENT;
  } else {
    fs_struct_get_root(fs, &w->root);
    // Before the root filesystem is mounted there is no root to start from.
    if (!w->root.dentry) return -ENOENT;
    w->flags |= LF_ROOT_GRABBED;
  }
  return 0;
}

} // namespace

int walk_jump_root(struct walk_state *w) {
  if (w->flags & LF_BENEATH) return -EXDEV;
  if (!w->root.mnt) {
    int err = walk_set_root(w);
    if (err) return err;
  }
  // At the start of a walk path.mnt is still null, so an absolute name may choose its mount
  // freely; only a jump in the middle of a walk counts as crossing.
  if ((w->flags & LF_NO_XDEV) && w->path.mnt && w->path.mnt != w->root.mnt) return -EXDEV;
  if (in_rcu(w)) {
    struct dentry *d;
    w->path = w->root;
    d = w->path.dentry;
    w->inode = d->d_inode;
    w->seq = seqcount_read_begin(&d->d_seq);
    // The root may have been sampled much earlier, for a previous jump or "..". If its dentry has
    // changed since, the lockless attempt is given up.
    if (seqcount_read_retry(&d->d_seq, w->root_seq)) return -ECHILD;
  } else {
    path_put(&w->path);
    w->path = w->root;
    path_get(&w->path);
    w->inode = w->path.dentry->d_inode;
  }
  w->flags |= LF_JUMPED;
  return 0;
}

const char *walk_init(struct walk_state *w, unsigned int flags) {
  const char *s = w->name->text;
  // An empty name has no component to walk, so its start is the result and it runs with references
  // from the beginning.
  if (!*s) flags &= ~LF_RCU;
  if (flags & LF_RCU) rcu_read_lock();
  // LF_JUMPED starts out set because the start was not found by a lookup; if no normal component
  // follows, walk_complete revalidates it.
  w->flags = flags | LF_JUMPED;
  w->depth = 0;
  // Every attempt has the budget the enclosing walk left: links counted by
  // an attempt that failed were not followed.
  w->total_link_count = w->saved ? w->saved->total_link_count : 0;
  // Both sequences are sampled before any path is read, so a later check covers the whole attempt
  // from its start.
  w->m_seq = seqcount_read_begin(&mount_seq);
  w->r_seq = rename_lock_read_begin();

  // With LF_ROOT even "/etc" starts at the given root, as walk_path_components skips the leading
  // slashes. Only w->path gets a reference; w->root stays borrowed.
  if (flags & LF_ROOT) {
    struct dentry *root = w->root.dentry;
    if (*s && !d_can_lookup(root)) return (const char *)ERR_PTR(-ENOTDIR);
    w->path = w->root;
    w->inode = root->d_inode;
    if (flags & LF_RCU)
      w->seq = w->root_seq = seqcount_read_begin(&root->d_seq);
    else
      path_get(&w->path);
    return s;
  }

  w->root = {};
  w->path = {};
  // With LF_IN_ROOT a leading slash does not lead to the task's root: the walk starts at dfd,
  // which becomes its root below.
  if (*s == '/' && !(flags & LF_IN_ROOT)) {
    int err = walk_jump_root(w);
    return err ? (const char *)ERR_PTR(err) : s;
  }

  if (w->dfd == AT_FDCWD) {
    struct task_fs *fs = current_task->fs;
    if (!fs) return (const char *)ERR_PTR(-ENOENT);
    if (flags & LF_RCU) {
      u32 seq;
      // pwd, its inode and its sequence must belong together, so all are read again if the task's
      // working directory changed meanwhile.
      do {
        seq = seqcount_read_begin(&fs->seq);
        w->path = fs->pwd;
        if (w->path.dentry) {
          w->inode = w->path.dentry->d_inode;
          w->seq = seqcount_read_begin(&w->path.dentry->d_seq);
        }
      } while (seqcount_read_retry(&fs->seq, seq));
    } else {
      fs_struct_get_pwd(fs, &w->path);
      if (w->path.dentry) w->inode = w->path.dentry->d_inode;
    }
    // Before the root filesystem is mounted there is no working directory.
    if (!w->path.dentry) return (const char *)ERR_PTR(-ENOENT);
  } else {
    struct fd_ref f = fdget_raw_light((unsigned int)w->dfd);
    struct file *file = fd_file(f);
    if (!file) return (const char *)ERR_PTR(-EBADF);
    struct dentry *dentry = file->f_path.dentry;
    // Only a name with text needs a directory to start in; an empty one yields the descriptor's
    // own file, whatever its type.
    if (*s && !d_can_lookup(dentry)) {
      fdput(f);
      return (const char *)ERR_PTR(-ENOTDIR);
    }
    w->path = file->f_path;
    if (flags & LF_RCU) {
      w->inode = dentry->d_inode;
      w->seq = seqcount_read_begin(&dentry->d_seq);
    } else {
      path_get(&w->path);
      w->inode = dentry->d_inode;
    }
    fdput(f);
  }

  // A scoped walk's root is where it starts.
  if (flags & LF_SCOPED) {
    w->root = w->path;
    if (flags & LF_RCU) {
      w->root_seq = w->seq;
    } else {
      // path and root name the same place but are put separately, so each needs its own reference.
      path_get(&w->root);
      w->flags |= LF_ROOT_GRABBED;
    }
  }
  return s;
}

// ---- links ------------------------------------------------------------------------------------

void walk_put_link(struct walk_state *w) {
  // Pops the newest entry, so depth must be above zero. The body text it supplied may go with the
  // done callback and must not be used afterwards.
  struct walk_link *l = &w->stack[--w->depth];
  link_done_run(&l->done);
  if (!in_rcu(w)) path_put(&l->link);
}

namespace {

bool alloc_link_stack(struct walk_state *w) {
  // Allocates the largest size at once: each entry costs one count of the total, which stops at
  // WALK_MAX_LINKS, so the array never has to grow again. In lockless mode the allocation must not
  // sleep, hence GFP_ATOMIC.
  struct walk_link *p =
      (struct walk_link *)kmalloc_array(WALK_MAX_LINKS, sizeof(struct walk_link), in_rcu(w) ? GFP_ATOMIC : GFP_KERNEL);
  if (!p) return false;
  memcpy(p, w->internal, sizeof(w->internal));
  w->stack = p;
  return true;
}

// Counts the link and makes room for its entry.
int reserve_link(struct walk_state *w, struct path *link, u32 seq) {
  // Counts links followed in total, not nested ones, so a loop of links ends with -ELOOP even when
  // the stack stays shallow.
  if (w->total_link_count++ >= WALK_MAX_LINKS) return -ELOOP;
  if (likely(w->depth != WALK_EMBEDDED_LINKS) || w->stack != w->internal) return 0;
  if (alloc_link_stack(w)) return 0;
  if (in_rcu(w)) {
    // The link needs its references before the walk leaves lockless mode,
    // and cleanup needs that mode left even if they could not be had.
    bool linked = ref_path(w, link, seq);
    if (walk_leave_rcu(w) || !linked) return -ECHILD;
    // Outside lockless mode the allocation may sleep, so a second try can succeed where the atomic
    // one failed.
    if (alloc_link_stack(w)) return 0;
  }
  return -ENOMEM;
}

const char *pick_link(struct walk_state *w, struct path *link, struct inode *inode, u32 seq, int mode) {
  int err = reserve_link(w, link, seq);
  if (unlikely(err)) {
    // The link is not on the stack yet, so its references are dropped here. After the push below
    // the entry owns them, and error returns leave them to walk_terminate.
    if (!in_rcu(w)) path_put(link);
    return (const char *)ERR_PTR(err);
  }
  struct walk_link *l = &w->stack[w->depth++];
  l->link = *link;
  l->done = {};
  l->seq = seq;
  l->name = nullptr;

  if (mode & WALK_TRAILING) {
    err = link_follow_allowed(w, inode);
    if (unlikely(err)) return (const char *)ERR_PTR(err);
  }
  if (unlikely(w->flags & LF_NO_SYMLINKS) || unlikely(link->mnt->mnt_flags & mnt_nosymfollow))
    return (const char *)ERR_PTR(-ELOOP);

  if (!in_rcu(w)) {
    touch_atime(&l->link);
    _cond_resched();
  } else if (atime_update_due(&l->link, inode)) {
    if (walk_leave_rcu(w)) return (const char *)ERR_PTR(-ECHILD);
    touch_atime(&l->link);
  }

  const char *body = READ_ONCE(inode->i_link);
  if (!body) {
    auto get = inode->i_op->get_link;
    if (in_rcu(w)) {
      // A null dentry tells get_link that it must not sleep. If it answers -ECHILD, the walk
      // leaves lockless mode and asks again with the dentry.
      body = get(nullptr, inode, &l->done);
      if (body == ERR_PTR(-ECHILD)) {
        if (walk_leave_rcu(w)) return (const char *)ERR_PTR(-ECHILD);
        body = get(link->dentry, inode, &l->done);
      }
    } else {
      body = get(link->dentry, inode, &l->done);
    }
    // No text means get_link has moved the walk itself, through path_walk_jump_to_link; nothing
    // remains to be walked, so the entry is popped.
    if (!body) goto pure_jump;
    if (IS_ERR(body)) return body;
  }
  // An absolute body restarts at the walk's root, and the slashes are skipped. For a body of "/"
  // nothing is left, so the link is finished with the walk standing at the root.
  if (*body == '/') {
    err = walk_jump_root(w);
    if (unlikely(err)) return (const char *)ERR_PTR(err);
    while (*++body == '/') {
    }
  }
  if (*body) return body;
pure_jump:
  walk_put_link(w);
  return nullptr;
}

} // namespace

// Takes over the caller's references on *path in every case: on success they move into the walk,
// on failure they are put here.
int path_walk_jump_to_link(struct path *path) {
  struct walk_state *w = current_task->path_walk;
  int err = -ELOOP;
  if (!w || (w->flags & LF_NO_MAGICLINKS)) goto fail;
  err = -EXDEV;
  if ((w->flags & LF_NO_XDEV) && w->path.mnt != path->mnt) goto fail;
  // Not safe for walks that must stay under their start.
  if (w->flags & LF_SCOPED) goto fail;
  // The new place comes with references, so the walk must hold references as well before the two
  // are exchanged.
  if (in_rcu(w) && walk_leave_rcu(w)) {
    err = -ECHILD;
    goto fail;
  }
  path_put(&w->path);
  w->path = *path;
  w->inode = path->dentry->d_inode;
  w->flags |= LF_JUMPED;
  return 0;
fail:
  path_put(path);
  return err;
}

// ---- mounts -----------------------------------------------------------------------------------

namespace {

constexpr unsigned int DF_MANAGED = DF_MOUNTED | DF_NEED_AUTOMOUNT | DF_MANAGE_TRANSIT;

// The lockless crossing: false when the reference-mode crossing must take over.
bool cross_mounts_rcu(struct walk_state *w, struct path *path, struct inode **inode, u32 *seqp) {
  struct dentry *dentry = path->dentry;
  unsigned int flags = dentry->d_flags;
  if (likely(!(flags & DF_MANAGED))) return true;
  // The mounted flag alone does not show that something is mounted here in this mount, so the
  // reference-mode crossing decides whether -EXDEV is due.
  if (w->flags & LF_NO_XDEV) return false;
  for (;;) {
    if (flags & DF_MANAGE_TRANSIT) {
      int res = dentry->d_op->manage(path, true);
      // -EISDIR means the dentry is to be used as a plain directory, so the crossing is complete;
      // other errors go to reference mode.
      if (res) return res == -EISDIR;
      flags = dentry->d_flags;
    }
    if (flags & DF_MOUNTED) {
      struct mount *mounted = mount_hash_lookup_child(path->mnt, dentry);
      if (mounted) {
        path->mnt = mounted;
        dentry = path->dentry = mounted->mnt_root;
        w->flags |= LF_JUMPED;
        *seqp = seqcount_read_begin(&dentry->d_seq);
        // The root stays pinned a grace period past its mount's unhashing.
        *inode = dentry->d_inode;
        flags = dentry->d_flags;
        if (seqcount_read_retry(&mount_seq, w->m_seq)) return false;
        // Goes round again because the root of the mounted tree may itself be covered by another
        // mount.
        continue;
      }
      // A miss in the hash counts only if no mount changed since the walk began; otherwise the
      // entry may just have been moving.
      if (seqcount_read_retry(&mount_seq, w->m_seq)) return false;
    }
    return !(flags & DF_NEED_AUTOMOUNT);
  }
}

int follow_automount(struct path *path, int *count, unsigned int lookup_flags) {
  struct dentry *dentry = path->dentry;
  // A plain look at an automount point (a stat) mounts nothing; walking
  // through it, opening, creating or asking for a directory does.
  if (!(lookup_flags & (LF_PARENT | LF_DIRECTORY | LF_OPEN | LF_CREATE | LF_AUTOMOUNT)) && dentry->d_inode)
    return -EISDIR;
  // Automounts draw on the same budget as links when the walk passes its counter, so a chain of
  // them that never ends is cut off.
  if (count && (*count)++ >= WALK_MAX_LINKS) return -ELOOP;
  return mount_finish_automount(dentry->d_op->automount(path), path);
}

} // namespace

int mounts_traverse(struct path *path, bool *jumped, int *count, unsigned int lookup_flags) {
  unsigned int flags = smp_load_acquire(&path->dentry->d_flags);
  *jumped = false;
  if (likely(!(flags & DF_MANAGED))) return (flags & DF_ENTRY_TYPE) == DF_MISS_TYPE ? -ENOENT : 0;
  struct mount *start = path->mnt;
  // Until the first crossing path->mnt is the caller's reference; afterwards it is one taken here,
  // which the next crossing must put.
  bool need_mntput = false;
  int ret = 0;
  while (flags & DF_MANAGED) {
    if (flags & DF_MANAGE_TRANSIT) {
      ret = path->dentry->d_op->manage(path, false);
      flags = smp_load_acquire(&path->dentry->d_flags);
      if (ret < 0) break;
    }
    if (flags & DF_MOUNTED) {
      struct mount *mounted = mount_lookup_covering(path);
      if (mounted) {
        dput(path->dentry);
        if (need_mntput) mntput(path->mnt);
        path->mnt = mounted;
        path->dentry = dget(mounted->mnt_root);
        flags = path->dentry->d_flags;
        need_mntput = true;
        continue;
      }
    }
    if (!(flags & DF_NEED_AUTOMOUNT)) break;
    ret = follow_automount(path, count, lookup_flags);
    flags = smp_load_acquire(&path->dentry->d_flags);
    if (ret < 0) break;
  }
  // -EISDIR from manage or follow_automount only means that there is nothing to cross, which is a
  // success for the walk.
  if (ret == -EISDIR) ret = 0;
  // Back where it started, after racing mount moves.
  if (need_mntput && path->mnt == start) mntput(path->mnt);
  if (!ret && (flags & DF_ENTRY_TYPE) == DF_MISS_TYPE) ret = -ENOENT;
  *jumped = need_mntput;
  return ret;
}

namespace {

// Crosses what is mounted on dentry; *path gets the result (references in
// reference mode: the dentry's, and the mount's when it moved).
int handle_mounts(struct walk_state *w, struct dentry *dentry, struct path *path, struct inode **inode, u32 *seqp) {
  path->mnt = w->path.mnt;
  path->dentry = dentry;
  if (in_rcu(w)) {
    // Saved because cross_mounts_rcu may overwrite *seqp with the sequence of a mounted root,
    // while the child referenced below is the original dentry.
    u32 seq = *seqp;
    if (unlikely(!*inode)) return -ENOENT;
    if (likely(cross_mounts_rcu(w, path, inode, seqp))) return 0;
    if (walk_leave_rcu_child(w, dentry, seq)) return -ECHILD;
    // The lockless crossing may have moved *path part of the way; the reference-mode crossing
    // starts over from the dentry just referenced.
    path->mnt = w->path.mnt;
    path->dentry = dentry;
  }
  bool jumped;
  int ret = mounts_traverse(path, &jumped, &w->total_link_count, w->flags);
  if (jumped) {
    if (unlikely(w->flags & LF_NO_XDEV))
      ret = -EXDEV;
    else
      w->flags |= LF_JUMPED;
  }
  if (unlikely(ret)) {
    // The dentry's reference is consumed on failure as well, so callers of walk_step_into must not
    // put it again.
    dput(path->dentry);
    if (path->mnt != w->path.mnt) mntput(path->mnt);
  } else {
    *inode = d_inode(path->dentry);
    *seqp = 0;
  }
  return ret;
}

} // namespace

// ---- one component ----------------------------------------------------------------------------

const char *walk_step_into(struct walk_state *w, int mode, struct dentry *dentry, struct inode *inode, u32 seq) {
  struct path path;
  int err = handle_mounts(w, dentry, &path, &inode, &seq);
  if (err < 0) return (const char *)ERR_PTR(err);
  // A link in the middle of a name is followed; a trailing one only with LF_FOLLOW.
  if (likely(!d_is_symlink(path.dentry)) || ((mode & WALK_TRAILING) && !(w->flags & LF_FOLLOW)) ||
      (mode & WALK_NOFOLLOW)) {
    // Not a link to follow: this is where the walk is now.
    if (!in_rcu(w)) {
      dput(w->path.dentry);
      // With the mount unchanged, the walk's existing reference carries over to the new path.
      // Putting it would leave path.mnt uncounted.
      if (w->path.mnt != path.mnt) mntput(w->path.mnt);
    }
    w->path = path;
    w->inode = inode;
    w->seq = seq;
    return nullptr;
  }
  if (in_rcu(w)) {
    // The link type seen must belong to this inode.
    if (seqcount_read_retry(&path.dentry->d_seq, seq)) return (const char *)ERR_PTR(-ECHILD);
  } else if (path.mnt == w->path.mnt) {
    // The walk stays in the link's directory while the link entry also names this mount, so each
    // needs a reference. After a crossing, path already has its own.
    mntget(path.mnt);
  }
  return pick_link(w, &path, inode, seq, mode);
}

namespace {

inline int revalidate(struct dentry *dentry, unsigned int flags) {
  if (unlikely(dentry->d_flags & DF_OP_REVALIDATE)) return dentry->d_op->revalidate(dentry, flags);
  return 1;
}

} // namespace

struct dentry *walk_lookup_fast(struct walk_state *w, struct inode **inodep, u32 *seqp) {
  struct dentry *dentry, *parent = w->path.dentry;
  int status;
  if (in_rcu(w)) {
    u32 seq;
    dentry = dentry_lookup_rcu(parent, &w->last, &seq);
    if (unlikely(!dentry)) {
      // A miss has to go to lookup_slow, which takes a lock and may sleep, so a null result always
      // leaves the walk in reference mode.
      if (walk_leave_rcu(w)) return (struct dentry *)ERR_PTR(-ECHILD);
      return nullptr;
    }
    *inodep = d_inode_rcu(dentry);
    if (unlikely(seqcount_read_retry(&dentry->d_seq, seq))) return (struct dentry *)ERR_PTR(-ECHILD);
    // The parent must still be where the walk met it.
    if (unlikely(seqcount_read_retry(&parent->d_seq, w->seq))) return (struct dentry *)ERR_PTR(-ECHILD);
    *seqp = seq;
    status = revalidate(dentry, w->flags);
    if (likely(status > 0)) return dentry;
    if (walk_leave_rcu_child(w, dentry, seq)) return (struct dentry *)ERR_PTR(-ECHILD);
    // -ECHILD here means the filesystem could not decide without sleeping. LF_RCU is now cleared
    // in w->flags, so the same question may be answered fully.
    if (status == -ECHILD) status = revalidate(dentry, w->flags);
  } else {
    dentry = d_lookup(parent, &w->last);
    if (!dentry) return nullptr;
    *inodep = d_inode(dentry);
    status = revalidate(dentry, w->flags);
  }
  if (unlikely(status <= 0)) {
    // 0: stale, looked up again by the slow path.
    if (!status) d_invalidate(dentry);
    dput(dentry);
    // ERR_PTR(0) is null, so a stale dentry looks to the caller like one that was not cached, and
    // a negative status like an error.
    return (struct dentry *)ERR_PTR(status);
  }
  return dentry;
}

namespace {

struct dentry *lookup_slow(const struct hashed_name *name, struct dentry *dir, unsigned int flags) {
  struct inode *inode = dir->d_inode;
  inode_lock_shared(inode);
  struct dentry *res = lookup_slow_locked(name, dir, flags);
  inode_unlock_shared(inode);
  return res;
}

// Whether the path's dentry lies inside its mount's subtree.
inline bool path_connected(struct mount *mnt, struct dentry *dentry) {
  // A mount of the whole filesystem contains every dentry in it. When only a subtree is mounted, a
  // directory can be renamed out of it, and ".." from there would climb through places the mount
  // does not show.
  if (mnt->mnt_root == mnt->mnt_sb->s_root) return true;
  return is_subdir(dentry, mnt->mnt_root);
}

// The mountpoint of the nearest ancestor mount whose mountpoint is not its own root, stopping at root.
bool choose_mountpoint_rcu(struct mount *m, const struct path *root, struct path *path, u32 *seqp) {
  // If C is mounted on the root of B, and B on /mnt in A, then going up from C skips B's root and
  // gives /mnt in A.
  while (mount_has_parent(m)) {
    struct dentry *mountpoint = m->mnt_mountpoint;
    m = m->mnt_parent;
    if (unlikely(root->dentry == mountpoint && root->mnt == m)) break;
    if (mountpoint != m->mnt_root) {
      path->mnt = m;
      path->dentry = mountpoint;
      *seqp = seqcount_read_begin(&mountpoint->d_seq);
      return true;
    }
  }
  return false;
}

// The same with references.
bool choose_mountpoint(struct mount *m, const struct path *root, struct path *path) {
  for (;;) {
    rcu_read_lock();
    // Uses its own sample of mount_seq rather than the walk's, because with references held it can
    // simply repeat until one pass is consistent.
    u32 m_seq = seqcount_read_begin(&mount_seq);
    u32 seq;
    bool found = choose_mountpoint_rcu(m, root, path, &seq);
    if (!found) {
      bool moved = seqcount_read_retry(&mount_seq, m_seq);
      rcu_read_unlock();
      // "No mountpoint" is believed only if the mount tree held still during the search.
      if (!moved) return false;
      continue;
    }
    enum mount_ref_result r = mount_ref_from_lockless(path->mnt, m_seq);
    if (r == MOUNT_REF_OK) {
      if (dentry_get_live(path->dentry)) {
        if (!seqcount_read_retry(&path->dentry->d_seq, seq)) {
          rcu_read_unlock();
          return true;
        }
        rcu_read_unlock();
        path_put(path);
        continue;
      }
      rcu_read_unlock();
      mntput(path->mnt);
      continue;
    }
    rcu_read_unlock();
    // Only this result left a mount reference behind; after a retry result there is nothing to
    // put.
    if (r == MOUNT_REF_FAILED) mntput(path->mnt);
  }
}

struct dentry *dotdot_rcu(struct walk_state *w, struct inode **inodep, u32 *seqp) {
  if (path_equal(&w->path, &w->root)) goto in_root;
  if (unlikely(w->path.dentry == w->path.mnt->mnt_root)) {
    struct path p;
    u32 seq;
    if (!choose_mountpoint_rcu(w->path.mnt, &w->root, &p, &seq)) goto in_root;
    // -ECHILD leaves the verdict to dotdot, which repeats the step with references and returns the
    // real error. The checks for LF_BENEATH and for a disconnected parent below work the same way.
    if (unlikely(w->flags & LF_NO_XDEV)) return (struct dentry *)ERR_PTR(-ECHILD);
    w->path = p;
    w->inode = p.dentry->d_inode;
    w->seq = seq;
    if (unlikely(seqcount_read_retry(&mount_seq, w->m_seq))) return (struct dentry *)ERR_PTR(-ECHILD);
  }
  {
    struct dentry *old = w->path.dentry;
    struct dentry *parent = old->d_parent;
    *inodep = parent->d_inode;
    *seqp = seqcount_read_begin(&parent->d_seq);
    // An unchanged sequence on the old dentry proves that the parent just read really was its
    // parent, not one from before or after a rename.
    if (unlikely(seqcount_read_retry(&old->d_seq, w->seq))) return (struct dentry *)ERR_PTR(-ECHILD);
    if (unlikely(!path_connected(w->path.mnt, parent))) return (struct dentry *)ERR_PTR(-ECHILD);
    return parent;
  }
in_root:
  // Having nowhere to go up to was concluded from the mount tree, so it must not have changed
  // since the walk began.
  if (unlikely(seqcount_read_retry(&mount_seq, w->m_seq))) return (struct dentry *)ERR_PTR(-ECHILD);
  if (unlikely(w->flags & LF_BENEATH)) return (struct dentry *)ERR_PTR(-ECHILD);
  return nullptr;
}

struct dentry *dotdot(struct walk_state *w, struct inode **inodep, u32 *seqp) {
  if (path_equal(&w->path, &w->root)) goto in_root;
  if (unlikely(w->path.dentry == w->path.mnt->mnt_root)) {
    struct path p;
    if (!choose_mountpoint(w->path.mnt, &w->root, &p)) goto in_root;
    // The old place is put only after the mountpoint holds its references. The new path is stored
    // before the LF_NO_XDEV check so that termination can put it.
    path_put(&w->path);
    w->path = p;
    w->inode = p.dentry->d_inode;
    if (unlikely(w->flags & LF_NO_XDEV)) return (struct dentry *)ERR_PTR(-EXDEV);
  }
  {
    struct dentry *parent = dget_parent(w->path.dentry);
    if (unlikely(!path_connected(w->path.mnt, parent))) {
      dput(parent);
      return (struct dentry *)ERR_PTR(-ENOENT);
    }
    *seqp = 0;
    *inodep = parent->d_inode;
    return parent;
  }
in_root:
  if (unlikely(w->flags & LF_BENEATH)) return (struct dentry *)ERR_PTR(-EXDEV);
  // walk_step_into consumes a reference on the dentry it is given, so staying in place needs an
  // extra one.
  dget(w->path.dentry);
  return nullptr;
}

const char *handle_dots(struct walk_state *w, int type) {
  if (type != LAST_DOTDOT) return nullptr;
  // The root is fetched only when the first ".." or absolute jump needs it, as most relative names
  // get by without one.
  if (!w->root.mnt) {
    int err = walk_set_root(w);
    if (err) return (const char *)ERR_PTR(err);
  }
  struct inode *inode = nullptr;
  u32 seq = 0;
  struct dentry *parent = in_rcu(w) ? dotdot_rcu(w, &inode, &seq) : dotdot(w, &inode, &seq);
  if (IS_ERR(parent)) return (const char *)parent;
  const char *err;
  // Even when ".." stays at the root, the step is made, so that anything mounted on top of that
  // dentry is still crossed.
  if (!parent)
    err = walk_step_into(w, WALK_NOFOLLOW, w->path.dentry, w->inode, w->seq);
  else
    err = walk_step_into(w, WALK_NOFOLLOW, parent, inode, seq);
  if (unlikely(err)) return err;
  if (unlikely(w->flags & LF_SCOPED)) {
    // A rename or mount change meanwhile may have let ".." climb above the
    // root: the caller may try again.
    if (seqcount_read_retry(&mount_seq, w->m_seq) || rename_lock_read_retry(w->r_seq))
      return (const char *)ERR_PTR(-EAGAIN);
  }
  return nullptr;
}

} // namespace

const char *walk_one_component(struct walk_state *w, int mode) {
  if (unlikely(w->last_type != LAST_NORM)) {
    if (!(mode & WALK_MORE) && w->depth) walk_put_link(w);
    return handle_dots(w, w->last_type);
  }
  struct inode *inode = nullptr;
  u32 seq = 0;
  struct dentry *dentry = walk_lookup_fast(w, &inode, &seq);
  if (IS_ERR(dentry)) return (const char *)dentry;
  if (unlikely(!dentry)) {
    // The walk is in reference mode here, so inode and seq may stay empty: handle_mounts takes the
    // inode from the dentry it arrives at.
    dentry = lookup_slow(&w->last, w->path.dentry, w->flags);
    if (IS_ERR(dentry)) return (const char *)dentry;
  }
  // The link is popped only after the lookup, because w->last.name may point into the body that
  // popping can free.
  if (!(mode & WALK_MORE) && w->depth) walk_put_link(w);
  return walk_step_into(w, mode, dentry, inode, seq);
}

// ---- the component loop ---------------------------------------------------------------------------

namespace {

int may_search(struct walk_state *w) {
  if (in_rcu(w)) {
    int err = inode_permission(w->inode, AM_EXEC | AM_NOT_BLOCK);
    // -ECHILD means the check would have to sleep, so it is repeated below with references; other
    // answers are final.
    if (err != -ECHILD) return err;
    if (walk_leave_rcu(w)) return -ECHILD;
  }
  return inode_permission(w->inode, AM_EXEC);
}

} // namespace

int walk_path_components(const char *name, struct walk_state *w) {
  // Differs from w->depth, which also counts the entry of a trailing link whose body was passed in
  // as name.
  int depth = 0;  // link bodies entered at this level
  w->last_type = LAST_ROOT;
  w->flags |= LF_PARENT;
  if (IS_ERR(name)) return (int)PTR_ERR(name);
  while (*name == '/') name++;
  // A name of nothing but slashes leaves last_type at LAST_ROOT, and walk_one_component then stays
  // where it is.
  if (!*name) return 0;

  for (;;) {
    int err = may_search(w);
    if (unlikely(err)) return err;

    u64 hashlen = hash_component(w->path.dentry, name);
    u32 len = (u32)(hashlen >> 32);
    int type = LAST_NORM;
    if (name[0] == '.') {
      if (len == 2 && name[1] == '.') {
        type = LAST_DOTDOT;
        w->flags |= LF_JUMPED;
      } else if (len == 1) {
        type = LAST_DOT;
      }
    }
    // Only points into the text, so the name or link body must live until this component has been
    // looked up.
    w->last = {(u32)hashlen, len, (const unsigned char *)name};
    if (likely(type == LAST_NORM)) {
      struct dentry *parent = w->path.dentry;
      // Finding a normal component by lookup makes an earlier jump irrelevant; only a jump that is
      // the last step counts in walk_complete.
      w->flags &= ~LF_JUMPED;
      if (unlikely(parent->d_flags & DF_OP_HASH)) {
        err = parent->d_op->hash(parent, &w->last);
        if (err < 0) return err;
      }
    }
    w->last_type = type;

    name += len;
    const char *link;
    if (!*name) goto at_end;
    // Slashes after the component; a trailing one leaves it last.
    do {
      name++;
    } while (unlikely(*name == '/'));
    if (unlikely(!*name)) {
    at_end:
      // With "l/c" where l is a link to "x/y", the body is entered with depth 1 and "c" saved. At
      // the end of "y" the depth is 1, so "c" is resumed and y is looked up; at the end of "c" it
      // is 0, and c is left in w->last.
      if (!depth) {
        w->dir_uid = w->inode->i_uid;
        w->dir_mode = w->inode->i_mode;
        w->flags &= ~LF_PARENT;
        return 0;
      }
      // The final component of a link body: back to the text it interrupted.
      name = w->stack[w->depth - 1].name;
      // Leaving the level before the lookup means a link in last position takes the entry just
      // popped, so chains of such links do not deepen the stack.
      depth--;
      link = walk_one_component(w, 0);
    } else {
      link = walk_one_component(w, WALK_MORE);
    }
    if (unlikely(link)) {
      if (IS_ERR(link)) return (int)PTR_ERR(link);
      w->stack[w->depth - 1].name = name;
      depth++;
      name = link;
      continue;
    }
    if (unlikely(!d_can_lookup(w->path.dentry))) {
      // Confirms that the lockless view was current; otherwise -ENOTDIR could rest on a dentry
      // that has since changed.
      if (in_rcu(w) && walk_leave_rcu(w)) return -ECHILD;
      return -ENOTDIR;
    }
  }
}

// ---- whole walks ----------------------------------------------------------------------------------

int walk_complete(struct walk_state *w) {
  struct dentry *dentry = w->path.dentry;
  if (in_rcu(w)) {
    // A root the walk only borrowed is not turned into references.
    if (!(w->flags & (LF_ROOT | LF_SCOPED))) w->root.mnt = nullptr;
    if (unlikely(walk_leave_rcu(w))) return -ECHILD;
  }
  if (unlikely(w->flags & LF_SCOPED)) {
    // Whatever happened on the way, the result must lie under the root.
    if (!path_is_under(&w->path, &w->root)) return -EXDEV;
  }
  if (likely(!(w->flags & LF_JUMPED))) return 0;
  if (likely(!(dentry->d_flags & DF_OP_WEAK_REVALIDATE))) return 0;
  int status = dentry->d_op->weak_revalidate(dentry, w->flags);
  if (status > 0) return 0;
  // Zero means stale without a specific error; -ESTALE makes the callers run the attempt with
  // LF_REVAL.
  return status ? status : -ESTALE;
}

namespace {

int handle_lookup_down(struct walk_state *w) {
  // The same dentry is both the place left and the place entered, and walk_step_into puts the one
  // and keeps the other.
  if (!in_rcu(w)) dget(w->path.dentry);
  return (int)PTR_ERR(walk_step_into(w, WALK_NOFOLLOW, w->path.dentry, w->inode, w->seq));
}

const char *lookup_last(struct walk_state *w) {
  // Text after the last component can only be a slash: "link/" follows the link and must end at a
  // directory, even if the caller asked for neither.
  if (w->last_type == LAST_NORM && w->last.name[w->last.len]) w->flags |= LF_FOLLOW | LF_DIRECTORY;
  return walk_one_component(w, WALK_TRAILING);
}

} // namespace

int walk_lookup_at(struct walk_state *w, unsigned int flags, struct path *path) {
  const char *s = walk_init(w, flags);
  int err;
  if (unlikely(flags & LF_DOWN) && !IS_ERR(s)) {
    err = handle_lookup_down(w);
    if (unlikely(err < 0)) s = (const char *)ERR_PTR(err);
  }
  // Each round walks one text up to its last component and then looks that up; a trailing link
  // yields its body for the next round. An ERR_PTR goes round too and comes back out of
  // walk_path_components as the error.
  while (!(err = walk_path_components(s, w)) && (s = lookup_last(w)) != nullptr) {
  }
  if (!err && unlikely(w->flags & LF_MOUNTPOINT)) {
    err = handle_lookup_down(w);
    // Clearing the flag keeps walk_complete from revalidating the mountpoint's target.
    w->flags &= ~LF_JUMPED;
  }
  if (!err) err = walk_complete(w);
  if (!err && (w->flags & LF_DIRECTORY) && !d_can_lookup(w->path.dentry)) err = -ENOTDIR;
  if (!err) {
    *path = w->path;
    // The references now belong to *path; emptying the state keeps walk_terminate from putting
    // them.
    w->path = {};
  }
  walk_terminate(w);
  return err;
}

namespace {

int walk_parent_at(struct walk_state *w, unsigned int flags, struct path *parent) {
  const char *s = walk_init(w, flags);
  int err = walk_path_components(s, w);
  if (!err) err = walk_complete(w);
  if (!err) {
    *parent = w->path;
    w->path = {};
  }
  walk_terminate(w);
  return err;
}

} // namespace

int lookup_path_at(int dfd, struct filename *name, unsigned int flags, struct path *path, const struct path *root) {
  // An error from copying the name passes straight through, so callers can nest the calls.
  // Otherwise the name is released here whatever the outcome.
  if (IS_ERR(name)) return (int)PTR_ERR(name);
  struct walk_state w;
  if (root) flags |= LF_ROOT;
  walk_begin(&w, dfd, name, root);
  int ret = walk_lookup_at(&w, flags | LF_RCU, path);
  if (unlikely(ret == -ECHILD)) ret = walk_lookup_at(&w, flags, path);
  if (unlikely(ret == -ESTALE)) ret = walk_lookup_at(&w, flags | LF_REVAL, path);
  walk_end(&w);
  filename_release(name);
  return ret;
}

struct filename *lookup_parent_at(int dfd, struct filename *name, unsigned int flags, struct path *parent,
                                  struct hashed_name *last, int *type) {
  if (IS_ERR(name)) return name;
  struct walk_state w;
  walk_begin(&w, dfd, name, nullptr);
  int ret = walk_parent_at(&w, flags | LF_RCU, parent);
  if (unlikely(ret == -ECHILD)) ret = walk_parent_at(&w, flags, parent);
  // Runs without LF_RCU, and after either earlier attempt, so -ECHILD followed by -ESTALE uses all
  // three.
  if (unlikely(ret == -ESTALE)) ret = walk_parent_at(&w, flags | LF_REVAL, parent);
  if (likely(!ret)) {
    *last = w.last;
    *type = w.last_type;
  }
  walk_end(&w);
  if (ret) {
    filename_release(name);
    return (struct filename *)ERR_PTR(ret);
  }
  // The name is returned unreleased because last points into its text; the caller releases it once
  // last is no longer needed.
  return name;
}

int kern_path(const char *name, unsigned int flags, struct path *path) {
  return lookup_path_at(AT_FDCWD, name_copy_from_kernel(name), flags, path, nullptr);
}

int vfs_path_lookup(struct dentry *dentry, struct mount *mnt, const char *name, unsigned int flags,
                    struct path *path) {
  // The root is borrowed, so the caller must keep mnt and dentry referenced during the call. The
  // walk starts there, and ".." does not climb above it.
  struct path root = {mnt, dentry};
  return lookup_path_at(AT_FDCWD, name_copy_from_kernel(name), flags, path, &root);
}

int user_path_at_empty(int dfd, const char __user *name, unsigned int flags, struct path *path, int *empty) {
  return lookup_path_at(dfd, name_copy_from_user_flags(name, flags, empty), flags, path, nullptr);
}

struct dentry *kern_path_parent_locked(const char *name, struct path *parent) {
  struct hashed_name last;
  int type;
  struct filename *record = lookup_parent_at(AT_FDCWD, name_copy_from_kernel(name), 0, parent, &last, &type);
  if (IS_ERR(record)) return (struct dentry *)record;
  // "/", "." and ".." name no child that could be looked up in the parent.
  if (unlikely(type != LAST_NORM)) {
    path_put(parent);
    filename_release(record);
    return (struct dentry *)ERR_PTR(-EINVAL);
  }
  // On success the parent comes back referenced with its inode still locked, for the caller to
  // undo; on an error neither is left held.
  inode_lock(parent->dentry->d_inode);
  struct dentry *d = lookup_or_create_child(&last, parent->dentry, 0);
  if (IS_ERR(d)) {
    inode_unlock(parent->dentry->d_inode);
    path_put(parent);
  }
  // Released only after the child lookup, which still reads last from the record's text.
  filename_release(record);
  return d;
}
