// The kernfs node tree: node records and their ids, the ordered children
// of a directory, plain and active references, activation, removal with
// the drain of operations in flight, renaming, lookups and path texts.
#include "nolvo/kernel.h"
#include "nolvo/errno.h"
#include "nolvo/fs.h"
#include "nolvo/init.h"
#include "nolvo/mm_util.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"
#include "nolvo/timekeeping.h"
#include "kernfs_internal.h"

// Keeps trees of named nodes and guards their shape with one mutex. A creation allocates a node
// with an id, takes a reference on the parent, links the node into the parent's sorted children
// and then activates it. ref_count keeps the record in memory, while active_ref admits operations
// and turns negative once the node is deactivated. Removal deactivates a whole subtree, then
// drains and unlinks it from the leaves up; the last kernfs_put frees a record and releases its
// parent. Draining drops the mutex, so the walk is begun again after each node.
DEFINE_MUTEX(kernfs_mutex);

struct kmem_cache *kernfs_node_cache, *kernfs_iattrs_cache;

// SLAB_PANIC halts the boot if a cache cannot be made, so the results are not tested here or by
// users of the caches.
void __init kernfs_init(void) {
  kernfs_node_cache = kmem_cache_create("kernfs_node_cache", sizeof(struct kernfs_node), 0, SLAB_PANIC, nullptr);
  kernfs_iattrs_cache =
      kmem_cache_create("kernfs_iattrs_cache", sizeof(struct kernfs_iattrs), 0, SLAB_PANIC, nullptr);
}

// The one buffer of the log-continuation texts and of path walks, used
// with interrupts off.
static char kernfs_text_buf[4096];

// ---- names and ordering ---------------------------------------------------------------------------

u32 kernfs_hash_name(const char *name, const void *ns_tag) {
  // The tag seeds the hash, so equal names under different tags usually land on different values.
  u32 h = (u32)(unsigned long)ns_tag;
  for (const char *p = name; *p; p++) {
    // Bytes are widened with their sign, so 0x80 becomes 0xffffff80. For "a" without a tag the
    // first step gives (0 + 1552 + 6) * 11 = 17138.
    u32 b = (u32)(s32)(s8)*p;
    h = (h + (b << 4) + (b >> 4)) * 11;
  }
  h = (h * 0x61C88647u) & 0x7fffffffu;
  // 0 and 1 are "." and "..", 0x7fffffff the end of a directory listing.
  if (h < 2) h += 2;
  // Together with the line above this keeps results between 2 and 0x7ffffffe: 0 becomes 2, 1
  // becomes 3, and the top value drops by one.
  if (h >= 0x7fffffffu) h = 0x7ffffffeu;
  return h;
}

// Orders by hash, then tag, then name. Insertion and lookup must use this same order, or nodes in
// the tree would not be found. The text is compared just when hash and tag agree.
static int kernfs_name_compare(u32 hash, const char *name, const void *ns_tag, const struct kernfs_node *kn) {
  if (hash < kn->name_hash) return -1;
  if (hash > kn->name_hash) return 1;
  if ((unsigned long)ns_tag < (unsigned long)kn->ns_tag) return -1;
  if ((unsigned long)ns_tag > (unsigned long)kn->ns_tag) return 1;
  return strcmp(name, kn->name);
}

// Needs kernfs_mutex held and parent, tag, name and name_hash already set. A node equal in all
// three keys gives -EEXIST and leaves the tree as it was.
static int kernfs_link_sibling(struct kernfs_node *kn) {
  struct rb_tree_node **node = &kn->parent->dir.children.node, *parent = nullptr;
  while (*node) {
    struct kernfs_node *pos = kernfs_sibling_node(*node);
    parent = *node;
    int result = kernfs_name_compare(kn->name_hash, kn->name, kn->ns_tag, pos);
    if (result < 0)
      node = &pos->sibling_link.left;
    else if (result > 0)
      node = &pos->sibling_link.right;
    else
      return -EEXIST;
  }
  rb_link_node(&kn->sibling_link, parent, node);
  rb_insert_color(&kn->sibling_link, &kn->parent->dir.children);
  if (kernfs_type(kn) == KERNFS_DIR) kn->parent->dir.subdir_count++;
  return 0;
}

// Returns true to the one caller that took the node out. Clearing the link marks the node as
// unlinked, so a second call returns false and does not lower subdir_count again. The parent
// pointer must still be the one the node was linked under.
static bool kernfs_unlink_sibling(struct kernfs_node *kn) {
  if (RB_EMPTY_NODE(&kn->sibling_link)) return false;
  if (kernfs_type(kn) == KERNFS_DIR) kn->parent->dir.subdir_count--;
  rb_erase(&kn->sibling_link, &kn->parent->dir.children);
  RB_CLEAR_NODE(&kn->sibling_link);
  return true;
}

// A tag given where none is wanted, or missing where one is: the warning
// of lookups and attaches.
static bool kernfs_ns_mismatch(struct kernfs_node *parent, const char *name, const void *ns_tag) {
  bool has_ns = kernfs_ns_enabled(parent);
  return WARN(has_ns != (ns_tag != nullptr), KERN_WARNING "kernfs: ns %s in '%s' for '%s'\n",
              has_ns ? "required" : "invalid", parent->name, name);
}

// The node found comes without a reference and may be inactive, so the caller must hold
// kernfs_mutex until it has taken one. A tag that does not suit the directory warns and finds
// nothing.
struct kernfs_node *kernfs_lookup_child(struct kernfs_node *parent, const char *name, const void *ns_tag) {
  if (kernfs_ns_mismatch(parent, name, ns_tag)) return nullptr;
  if (kernfs_type(parent) != KERNFS_DIR) return nullptr;
  u32 hash = kernfs_hash_name(name, ns_tag);
  struct rb_tree_node *node = parent->dir.children.node;
  while (node) {
    struct kernfs_node *kn = kernfs_sibling_node(node);
    int result = kernfs_name_compare(hash, name, ns_tag, kn);
    if (result < 0)
      node = node->left;
    else if (result > 0)
      node = node->right;
    else
      return kn;
  }
  return nullptr;
}

// Starts at pos itself and skips nodes that are inactive or, when tagged is set, carry another
// tag. The result has no reference of its own.
struct kernfs_node *kernfs_child_from(struct rb_tree_node *pos, const void *ns_tag, bool tagged) {
  for (; pos; pos = rb_next(pos)) {
    struct kernfs_node *kn = kernfs_sibling_node(pos);
    if (kernfs_active(kn) && (!tagged || kn->ns_tag == ns_tag)) return kn;
  }
  return nullptr;
}

// ---- references -----------------------------------------------------------------------------------

// Every directory records its tree; a file or link finds it above.  (A
// node being dropped after a failed creation under a file looks past that
// file too.)
struct kernfs_tree *kernfs_tree_of(struct kernfs_node *kn) {
  while (kernfs_type(kn) != KERNFS_DIR) kn = kn->parent;
  return kn->dir.tree;
}

void kernfs_get(struct kernfs_node *kn) {
  if (!kn) return;
  // The caller must already have a hold on the node. A count of zero means that it is being freed,
  // and raising it would not bring it back.
  WARN_ON(!atomic_read(&kn->ref_count));
  atomic_inc(&kn->ref_count);
}

struct kernfs_node *kernfs_active_ref_get(struct kernfs_node *kn) {
  if (!kn) return nullptr;
  // Fails once the node is deactivated. With two operations running, the count goes from 2 to
  // KERNFS_DEACTIVATED_BIAS + 2, which is negative, so no new one gets in while the two can still
  // finish.
  if (!atomic_inc_unless_negative(&kn->active_ref)) return nullptr;
  return kn;
}

void kernfs_active_ref_put(struct kernfs_node *kn) {
  if (!kn) return;
  // The put that brings a deactivated node back to exactly the bias is the last operation leaving,
  // and it wakes those draining the node.
  if (atomic_dec_return(&kn->active_ref) != KERNFS_DEACTIVATED_BIAS) return;
  wake_up_all(&kernfs_tree_of(kn)->deactivate_waitq);
}

// Raises the count even on a deactivated node, which kernfs_active_ref_get would refuse.
// kernfs_remove_self_node uses it to return the reference its caller will put later.
void kernfs_active_ref_restore(struct kernfs_node *kn) { atomic_inc(&kn->active_ref); }

// Ids are handed out and looked up with interrupts off.
static void kernfs_id_remove(struct kernfs_tree *tree, struct kernfs_node *kn) {
  unsigned long flags = arch_local_irq_save();
  idr_remove(&tree->ino_ids, kernfs_ino(kn));
  arch_local_irq_restore(flags);
}

void kernfs_put(struct kernfs_node *kn) {
  if (!kn || !atomic_dec_and_test(&kn->ref_count)) return;
  // Looked up before anything is freed, because the path to the tree runs through the node and its
  // parents.
  struct kernfs_tree *tree = kernfs_tree_of(kn);
  for (;;) {
    struct kernfs_node *parent = kn->parent;
    WARN_ONCE(atomic_read(&kn->active_ref) != KERNFS_DEACTIVATED_BIAS,
              "kernfs_put: %s/%s: released with incorrect active_ref %d\n", parent ? parent->name : "", kn->name,
              atomic_read(&kn->active_ref));
    // A link holds a reference on its target from kernfs_make_link, which ends here.
    if (kernfs_type(kn) == KERNFS_LINK) kernfs_put(kn->symlink.link_target);
    kfree_const(kn->name);
    kernfs_iattrs_free(kn->attrs);
    // The id goes before the memory does, so a lookup cannot find a freed record. A lookup that
    // comes earlier sees a ref_count of zero and gives up.
    kernfs_id_remove(tree, kn);
    kmem_cache_free(kernfs_node_cache, kn);
    kn = parent;
    if (!kn) {
      // The root went: so does the tree.
      idr_destroy(&tree->ino_ids);
      kfree(tree);
      return;
    }
    // Drops the reference the child held on its parent. Going up in a loop and not by recursion
    // keeps the stack use the same for a deep chain of parents.
    if (!atomic_dec_and_test(&kn->ref_count)) return;
  }
}

// ---- allocation and attachment --------------------------------------------------------------------

static struct kernfs_node *kernfs_alloc_node(struct kernfs_tree *tree, const char *name, u16 mode, u32 uid,
                                             u32 gid, u16 flags) {
  const char *copy = kstrdup_const(name, GFP_KERNEL);
  if (!copy) return nullptr;
  struct kernfs_node *kn = (struct kernfs_node *)kmem_cache_zalloc(kernfs_node_cache, GFP_KERNEL);
  if (!kn) goto err_name;
  {
    // Sets memory aside while sleeping is still allowed; the id itself is allocated with
    // interrupts off and so with GFP_ATOMIC.
    idr_preload(GFP_KERNEL);
    unsigned long irq = arch_local_irq_save();
    // The node can be found by id from here on, though it is not filled in yet. kernfs_node_by_id
    // passes over it because KERNFS_ACTIVATED is not set.
    int id = idr_alloc_cyclic(&tree->ino_ids, kn, 1, 0, GFP_ATOMIC);
    if (id >= 0) {
      // Ids are handed out in a cycle, so a smaller one than the last means the numbers have
      // wrapped. With last_id 900 and a new id of 5, generation goes from 1 to 2 and node_id
      // becomes 2 in the upper half and 5 in the lower, which sets it apart from the earlier 5.
      if ((u32)id < tree->last_id) tree->generation++;
      tree->last_id = (u32)id;
      kn->node_id = ((u64)tree->generation << 32) | (u32)id;
    }
    arch_local_irq_restore(irq);
    if (id < 0) goto err_node;
  }
  atomic_set(&kn->ref_count, 1);
  // Starts out deactivated, so no operation can enter before kernfs_activate_subtree has run.
  atomic_set(&kn->active_ref, KERNFS_DEACTIVATED_BIAS);
  RB_CLEAR_NODE(&kn->sibling_link);
  kn->name = copy;
  kn->mode = mode;
  kn->flags = flags;
  if (uid || gid) {
    if (kernfs_set_owner_locked(kn, uid, gid)) {
      // The id is already registered and has to be withdrawn before the record is freed. The
      // earlier failure comes without an id and goes straight to the label.
      kernfs_id_remove(tree, kn);
      goto err_node;
    }
  }
  return kn;

err_node:
  kernfs_iattrs_free(kn->attrs);
  kmem_cache_free(kernfs_node_cache, kn);
err_name:
  kfree_const(copy);
  return nullptr;
}

static struct kernfs_node *kernfs_alloc_child_node(struct kernfs_node *parent, const char *name, u16 mode, u32 uid,
                                                   u32 gid, u16 flags) {
  struct kernfs_node *kn = kernfs_alloc_node(kernfs_tree_of(parent), name, mode, uid, gid, flags);
  if (kn) {
    // The child keeps its parent in memory; kernfs_put gives this reference back when the child is
    // freed.
    kernfs_get(parent);
    kn->parent = parent;
  }
  return kn;
}

void kernfs_touch_dir(struct kernfs_node *parent) {
  struct kernfs_iattrs *attrs = parent->attrs;
  // Times are kept just for directories that have an attribute record; none is allocated for this.
  if (!attrs) return;
  ktime_get_real_ts64(&attrs->change_time);
  attrs->modify_time = attrs->change_time;
}

static int kernfs_attach_node(struct kernfs_node *kn) {
  struct kernfs_node *parent = kn->parent;
  int ret = -EINVAL;
  mutex_lock(&kernfs_mutex);
  kernfs_ns_mismatch(parent, kn->name, kn->ns_tag);  // reported, not refused
  if (kernfs_type(parent) != KERNFS_DIR) goto out;
  ret = -ENOENT;
  if (parent->flags & KERNFS_EMPTY_DIR) goto out;
  // A parent that was activated and is now inactive is being removed and takes no more children.
  // One that was not activated yet does take them, so a tree can be built before it is shown.
  if ((parent->flags & KERNFS_ACTIVATED) && !kernfs_active(parent)) goto out;
  // The hash must be set before linking, as the sort order depends on it.
  kn->name_hash = kernfs_hash_name(kn->name, kn->ns_tag);
  ret = kernfs_link_sibling(kn);
  if (ret) goto out;
  kernfs_touch_dir(parent);
  mutex_unlock(&kernfs_mutex);
  // Runs after the unlock because kernfs_activate_subtree takes the mutex itself. With deferred
  // activation the creator has to make that call when the nodes are ready.
  if (!(kernfs_tree_of(kn)->flags & KERNFS_TREE_DEFER_ACTIVATION)) kernfs_activate_subtree(kn);
  return 0;
out:
  mutex_unlock(&kernfs_mutex);
  return ret;
}

// Attaches a new node, or drops it on failure.
static struct kernfs_node *kernfs_attach_or_drop(struct kernfs_node *kn) {
  int ret = kernfs_attach_node(kn);
  if (!ret) return kn;
  // Drops the sole reference, which frees the node, its id and its hold on the parent.
  kernfs_put(kn);
  return (struct kernfs_node *)ERR_PTR(ret);
}

struct kernfs_node *kernfs_make_dir(struct kernfs_node *parent, const char *name, u16 mode, u32 uid, u32 gid,
                                    void *owner_data, const void *ns_tag) {
  struct kernfs_node *kn = kernfs_alloc_child_node(parent, name, (u16)(mode | S_IFDIR), uid, gid, KERNFS_DIR);
  if (!kn) return (struct kernfs_node *)ERR_PTR(-ENOMEM);
  // Must be set before attaching: kernfs_tree_of stops at the first directory, so for this node it
  // reads this very field, also when a failed attach drops the node.
  kn->dir.tree = kernfs_tree_of(parent);
  kn->ns_tag = ns_tag;
  kn->owner_data = owner_data;
  return kernfs_attach_or_drop(kn);
}

struct kernfs_node *kernfs_make_empty_dir(struct kernfs_node *parent, const char *name) {
  struct kernfs_node *kn = kernfs_alloc_child_node(parent, name, S_IFDIR | 0555, 0, 0, KERNFS_DIR);
  if (!kn) return (struct kernfs_node *)ERR_PTR(-ENOMEM);
  // The flag makes kernfs_attach_node and kernfs_move_node refuse to put anything in here, with
  // -ENOENT.
  kn->flags |= KERNFS_EMPTY_DIR;
  kn->dir.tree = kernfs_tree_of(parent);
  return kernfs_attach_or_drop(kn);
}

struct kernfs_node *kernfs_make_file(struct kernfs_node *parent, const char *name, u16 mode, u32 uid, u32 gid,
                                     s64 size, const struct kernfs_file_ops *ops, void *owner_data,
                                     const void *ns_tag) {
  struct kernfs_node *kn =
      kernfs_alloc_child_node(parent, name, (u16)((mode & 07777) | S_IFREG), uid, gid, KERNFS_FILE);
  if (!kn) return (struct kernfs_node *)ERR_PTR(-ENOMEM);
  kn->file.file_ops = ops;
  kn->file.file_size = size;
  kn->ns_tag = ns_tag;
  kn->owner_data = owner_data;
  // Records at creation which of these callbacks exist, so ops must not be null and the flags do
  // not follow a later change to it.
  if (ops->seq_show) kn->flags |= KERNFS_HAS_SEQ_SHOW;
  if (ops->mmap) kn->flags |= KERNFS_HAS_MMAP;
  if (ops->release) kn->flags |= KERNFS_HAS_RELEASE;
  return kernfs_attach_or_drop(kn);
}

struct kernfs_node *kernfs_make_link(struct kernfs_node *parent, const char *name, struct kernfs_node *target) {
  u32 uid = 0, gid = 0;
  if (target->attrs) {
    uid = target->attrs->owner_uid;
    gid = target->attrs->owner_gid;
  }
  struct kernfs_node *kn = kernfs_alloc_child_node(parent, name, S_IFLNK | 0777, uid, gid, KERNFS_LINK);
  if (!kn) return (struct kernfs_node *)ERR_PTR(-ENOMEM);
  if (kernfs_ns_enabled(parent)) kn->ns_tag = target->ns_tag;
  kn->symlink.link_target = target;
  // Taken before attaching, so that the kernfs_put after a failed attach has a target reference to
  // give back.
  kernfs_get(target);
  return kernfs_attach_or_drop(kn);
}

// Meant for a directory that is still empty: children linked earlier carry no tag, and lookups
// would from now on demand one.
void kernfs_enable_ns(struct kernfs_node *kn) {
  WARN_ON_ONCE(kernfs_type(kn) != KERNFS_DIR);
  WARN_ON_ONCE(!RB_EMPTY_ROOT(&kn->dir.children));
  kn->flags |= KERNFS_NS;
}

struct kernfs_tree *kernfs_tree_create(const struct kernfs_tree_ops *tree_ops, unsigned int flags,
                                       void *owner_data) {
  struct kernfs_tree *tree = (struct kernfs_tree *)kzalloc(sizeof(*tree), GFP_KERNEL);
  if (!tree) return (struct kernfs_tree *)ERR_PTR(-ENOMEM);
  idr_init(&tree->ino_ids);
  INIT_LIST_HEAD(&tree->supers);
  // Starts at 1 because kernfs_node_by_id treats generation 0 as a match for any.
  tree->generation = 1;
  struct kernfs_node *kn = kernfs_alloc_node(tree, "", S_IFDIR | 0555, 0, 0, KERNFS_DIR);
  if (!kn) {
    idr_destroy(&tree->ino_ids);
    kfree(tree);
    return (struct kernfs_tree *)ERR_PTR(-ENOMEM);
  }
  kn->owner_data = owner_data;
  kn->dir.tree = tree;
  tree->tree_ops = tree_ops;
  tree->flags = flags;
  tree->root_node = kn;
  // The queue must be ready before the root is activated, since the last active put on a
  // deactivated node wakes it.
  init_waitqueue_head(&tree->deactivate_waitq);
  if (!(flags & KERNFS_TREE_DEFER_ACTIVATION)) kernfs_activate_subtree(kn);
  return tree;
}

// Removes the root and all below it. The tree record is freed by the last kernfs_put on the root,
// so nodes still referenced elsewhere keep it alive past this call.
void kernfs_tree_destroy(struct kernfs_tree *tree) { kernfs_remove_node(tree->root_node); }

// ---- walks over a subtree -------------------------------------------------------------------------

static struct kernfs_node *kernfs_leftmost_descendant(struct kernfs_node *pos) {
  for (;;) {
    if (kernfs_type(pos) != KERNFS_DIR) return pos;
    struct rb_tree_node *first = rb_first(&pos->dir.children);
    if (!first) return pos;
    pos = kernfs_sibling_node(first);
  }
}

// Post order: every node after all of its descendants, `root` last.
static struct kernfs_node *kernfs_next_post(struct kernfs_node *pos, struct kernfs_node *root) {
  // A null pos starts the walk. For a root with children a and b, and a1 under a, the order is a1,
  // a, b, root.
  if (!pos) return kernfs_leftmost_descendant(root);
  if (pos == root) return nullptr;
  struct rb_tree_node *next = rb_next(&pos->sibling_link);
  if (next) return kernfs_leftmost_descendant(kernfs_sibling_node(next));
  return pos->parent;
}

// Pre order: every node before its descendants, `root` first.
static struct kernfs_node *kernfs_next_pre(struct kernfs_node *pos, struct kernfs_node *root) {
  if (!pos) return root;
  if (kernfs_type(pos) == KERNFS_DIR) {
    struct rb_tree_node *first = rb_first(&pos->dir.children);
    if (first) return kernfs_sibling_node(first);
  }
  // With no children to enter, climbs until some node on the way has a next sibling, but not
  // beyond root. The same tree gives root, a, a1, b.
  while (pos != root) {
    struct rb_tree_node *next = rb_next(&pos->sibling_link);
    if (next) return kernfs_sibling_node(next);
    pos = pos->parent;
  }
  return nullptr;
}

void kernfs_activate_subtree(struct kernfs_node *kn) {
  mutex_lock(&kernfs_mutex);
  struct kernfs_node *pos = nullptr;
  while ((pos = kernfs_next_post(pos, kn))) {
    // Skipping these makes repeated calls harmless. It also keeps a node that is being removed
    // from coming back to life, since the flag stays set after deactivation.
    if (pos->flags & KERNFS_ACTIVATED) continue;
    WARN_ON_ONCE(pos->parent && RB_EMPTY_NODE(&pos->sibling_link));
    WARN_ON_ONCE(atomic_read(&pos->active_ref) != KERNFS_DEACTIVATED_BIAS);
    // Takes the count from the bias to 0, from where operations can raise it.
    atomic_sub(KERNFS_DEACTIVATED_BIAS, &pos->active_ref);
    pos->flags |= KERNFS_ACTIVATED;
  }
  mutex_unlock(&kernfs_mutex);
}

// ---- removal --------------------------------------------------------------------------------------

// Waits until the operations in flight on a deactivated node are done and
// drains its open files.  Called and returns with the tree mutex held.
static void kernfs_drain_node(struct kernfs_node *kn) {
  struct kernfs_tree *tree = kernfs_tree_of(kn);
  WARN_ON_ONCE(kernfs_active(kn));
  // Operations in flight may need the mutex to finish, so it cannot be held while waiting for
  // them. The tree can change meanwhile, so the caller needs its own reference on kn and must look
  // at the tree afresh afterwards.
  mutex_unlock(&kernfs_mutex);
  wait_event(tree->deactivate_waitq, atomic_read(&kn->active_ref) == KERNFS_DEACTIVATED_BIAS);
  kernfs_drain_open_handles(kn);
  mutex_lock(&kernfs_mutex);
}

static void kernfs_remove_subtree(struct kernfs_node *kn) {
  if (!kn) return;
  // A node already unlinked is being removed by someone else.
  if (kn->parent && RB_EMPTY_NODE(&kn->sibling_link)) return;

  // No new operation can start anywhere below from now on.
  struct kernfs_node *pos = nullptr;
  // The test for an active node keeps the bias from being added twice where a removal further down
  // has already deactivated part of the subtree.
  while ((pos = kernfs_next_pre(pos, kn)))
    if (kernfs_active(pos)) atomic_add(KERNFS_DEACTIVATED_BIAS, &pos->active_ref);

  do {
    // Searched from the top each time, because the mutex was dropped while draining and other
    // removals may have taken nodes out.
    pos = kernfs_leftmost_descendant(kn);
    // Keeps pos in memory through the drain, where another remover could drop the base reference.
    kernfs_get(pos);
    // Nothing below a node that was never activated was ever used: the
    // error path of a creation removes without draining.
    if (kn->flags & KERNFS_ACTIVATED)
      kernfs_drain_node(pos);
    else
      WARN_ON_ONCE(atomic_read(&kn->active_ref) != KERNFS_DEACTIVATED_BIAS);
    // Of several removers at work on the same node, just the one whose unlink succeeds drops the
    // base reference. The root is not linked anywhere and is dropped directly.
    if (!pos->parent || kernfs_unlink_sibling(pos)) {
      if (pos->parent) kernfs_touch_dir(pos->parent);
      kernfs_put(pos);  // the base reference
    }
    kernfs_put(pos);
  } while (pos != kn);
}

void kernfs_remove_node(struct kernfs_node *kn) {
  mutex_lock(&kernfs_mutex);
  kernfs_remove_subtree(kn);
  mutex_unlock(&kernfs_mutex);
}

int kernfs_remove_child(struct kernfs_node *parent, const char *name, const void *ns_tag) {
  if (!parent) {
    WARN(1, KERN_WARNING "kernfs: can not remove '%s', no directory\n", name);
    return -ENOENT;
  }
  mutex_lock(&kernfs_mutex);
  struct kernfs_node *kn = kernfs_lookup_child(parent, name, ns_tag);
  if (kn) {
    // The removal drops the base reference, so this one keeps the node in memory until the call
    // has returned.
    kernfs_get(kn);
    kernfs_remove_subtree(kn);
    kernfs_put(kn);
  }
  mutex_unlock(&kernfs_mutex);
  return kn ? 0 : -ENOENT;
}

// For an operation that removes its own node. The caller must hold an active reference, which is
// still there to be put afterwards, and an ordinary reference, since the base one is dropped here.
// Of several callers at once one removes the node and gets true; the rest wait and get false.
bool kernfs_remove_self_node(struct kernfs_node *kn) {
  bool ret;
  mutex_lock(&kernfs_mutex);
  // Our own operation must not hold the removal up.
  kernfs_active_ref_put(kn);
  if (!(kn->flags & KERNFS_SUICIDAL)) {
    kn->flags |= KERNFS_SUICIDAL;
    kernfs_remove_subtree(kn);
    kn->flags |= KERNFS_SUICIDED;
    ret = true;
  } else {
    struct wait_queue_head *waitq = &kernfs_tree_of(kn)->deactivate_waitq;
    struct wait_entry wait;
    init_wait_entry(&wait, 0);
    for (;;) {
      prepare_to_wait(waitq, &wait, TASK_UNINTERRUPTIBLE);
      // The remover sets KERNFS_SUICIDED and takes its active reference back without releasing the
      // mutex in between. The count can therefore reach the bias here just after the remover's own
      // operation has ended, and its last put gives the wake-up.
      if ((kn->flags & KERNFS_SUICIDED) && atomic_read(&kn->active_ref) == KERNFS_DEACTIVATED_BIAS) break;
      mutex_unlock(&kernfs_mutex);
      schedule();
      mutex_lock(&kernfs_mutex);
    }
    finish_wait(waitq, &wait);
    WARN_ON_ONCE(!RB_EMPTY_NODE(&kn->sibling_link));
    ret = false;
  }
  // The caller's operation ends with a normal put, so the reference dropped at the top has to be
  // returned on both paths.
  kernfs_active_ref_restore(kn);
  mutex_unlock(&kernfs_mutex);
  return ret;
}

// ---- renaming -------------------------------------------------------------------------------------

int kernfs_move_node(struct kernfs_node *kn, struct kernfs_node *new_parent, const char *new_name,
                     const void *new_ns_tag) {
  // The root has no parent to be moved from.
  if (!kn->parent) return -EINVAL;
  int error = -ENOENT;
  mutex_lock(&kernfs_mutex);
  if (!kernfs_active(kn) || !kernfs_active(new_parent) || (new_parent->flags & KERNFS_EMPTY_DIR)) goto out;
  error = 0;
  // Nothing would change, so this succeeds without looking further; the lookup below would find
  // the node itself and report -EEXIST.
  if (kn->parent == new_parent && kn->ns_tag == new_ns_tag && !strcmp(kn->name, new_name)) goto out;
  error = -EEXIST;
  if (kernfs_lookup_child(new_parent, new_name, new_ns_tag)) goto out;
  {
    const char *copy = nullptr, *old_name = nullptr;
    // The copy is made before the node is unlinked, so running out of memory leaves the tree
    // untouched.
    if (strcmp(kn->name, new_name)) {
      error = -ENOMEM;
      copy = kstrdup_const(new_name, GFP_KERNEL);
      if (!copy) goto out;
    }
    error = 0;
    kernfs_unlink_sibling(kn);
    // The new parent is held before the old one is released, so the node has a referenced parent
    // throughout.
    kernfs_get(new_parent);
    // Readers of parent and name outside the mutex run with interrupts off.
    unsigned long flags = arch_local_irq_save();
    struct kernfs_node *old_parent = kn->parent;
    kn->parent = new_parent;
    kn->ns_tag = new_ns_tag;
    if (copy) {
      old_name = kn->name;
      kn->name = copy;
    }
    arch_local_irq_restore(flags);
    // Name and tag both feed the hash, so it is computed again before the node takes its sorted
    // place.
    kn->name_hash = kernfs_hash_name(kn->name, kn->ns_tag);
    kernfs_link_sibling(kn);
    kernfs_put(old_parent);
    // Freed after the swap, when readers find the new name. If the name did not change this is
    // null.
    kfree_const(old_name);
  }
out:
  mutex_unlock(&kernfs_mutex);
  return error;
}

// ---- lookups --------------------------------------------------------------------------------------

struct kernfs_node *kernfs_find_and_get_ns(struct kernfs_node *parent, const char *name, const void *ns_tag) {
  mutex_lock(&kernfs_mutex);
  struct kernfs_node *kn = kernfs_lookup_child(parent, name, ns_tag);
  // Taken under the mutex, before a removal can free the node. A failed lookup passes null
  // through. The caller must put the result.
  kernfs_get(kn);
  mutex_unlock(&kernfs_mutex);
  return kn;
}

struct kernfs_node *kernfs_walk_path(struct kernfs_node *parent, const char *path, const void *ns_tag) {
  mutex_lock(&kernfs_mutex);
  unsigned long flags = arch_local_irq_save();
  // strsep writes into the text, so the path is copied. One of 4096 characters or more does not
  // fit the buffer and finds nothing.
  if (strlcpy(kernfs_text_buf, path, sizeof(kernfs_text_buf)) >= sizeof(kernfs_text_buf)) {
    parent = nullptr;
  } else {
    char *p = kernfs_text_buf, *name;
    while ((name = strsep(&p, "/")) && parent) {
      // Empty pieces are skipped, so "/a//b/" finds the same node as "a/b". A path with no names
      // at all returns the starting node with a new reference.
      if (!*name) continue;
      parent = kernfs_lookup_child(parent, name, ns_tag);
    }
  }
  arch_local_irq_restore(flags);
  kernfs_get(parent);
  mutex_unlock(&kernfs_mutex);
  return parent;
}

struct kernfs_node *kernfs_node_by_id(struct kernfs_tree *tree, u64 id) {
  u32 ino = (u32)id, gen = (u32)(id >> 32);
  unsigned long flags = arch_local_irq_save();
  struct kernfs_node *kn = (struct kernfs_node *)idr_find(&tree->ino_ids, ino);
  // The upper half of the id is the generation. If it is 0 the number alone decides; otherwise a
  // node that has since taken over the number is turned away.
  if (kn && gen && kernfs_gen(kn) != gen) kn = nullptr;
  if (kn && !(kn->flags & KERNFS_ACTIVATED)) kn = nullptr;
  // Refuses a node whose last reference is gone but whose id kernfs_put has not yet removed.
  if (kn && !atomic_inc_not_zero(&kn->ref_count)) kn = nullptr;
  arch_local_irq_restore(flags);
  return kn;
}

// Interrupts stay off between reading the pointer and taking the reference, so a rename cannot
// release the old parent in that gap. The root gives null.
struct kernfs_node *kernfs_parent_get(struct kernfs_node *kn) {
  unsigned long flags = arch_local_irq_save();
  struct kernfs_node *parent = kn->parent;
  kernfs_get(parent);
  arch_local_irq_restore(flags);
  return parent;
}

// ---- names and paths ------------------------------------------------------------------------------

static size_t kernfs_depth(struct kernfs_node *from, struct kernfs_node *to) {
  size_t depth = 0;
  // Also stops at the root, so if from does not lie above to, the result is the depth below the
  // root.
  while (to->parent && to != from) {
    depth++;
    to = to->parent;
  }
  return depth;
}

static struct kernfs_node *kernfs_common_ancestor(struct kernfs_node *a, struct kernfs_node *b) {
  if (a == b) return a;
  struct kernfs_tree *ta = kernfs_tree_of(a), *tb = kernfs_tree_of(b);
  if (ta != tb) return nullptr;
  // Brings both nodes to the same depth, then climbs in step until they meet, at the root if
  // nowhere sooner. Nodes of different trees have no common ancestor and give null.
  size_t da = kernfs_depth(ta->root_node, a), db = kernfs_depth(tb->root_node, b);
  for (; da > db; da--) a = a->parent;
  for (; db > da; db--) b = b->parent;
  while (a != b && a && b) {
    a = a->parent;
    b = b->parent;
  }
  return a;
}

// Copies with truncation at `len`; the count grows by the full piece.
static size_t kernfs_copy_piece(char *buf, size_t buflen, size_t len, const char *piece) {
  // Once the buffer is full strlcpy gets size 0: it writes nothing but still returns the length.
  // With an 8-byte buffer holding 6 characters, adding "/abc" stores just the "/" and the end mark
  // and returns 10.
  return len + strlcpy(buf + (len < buflen ? len : buflen), piece, len < buflen ? buflen - len : 0);
}

// With interrupts off: parent and name stay still.
static int kernfs_path_locked(struct kernfs_node *to, struct kernfs_node *from, char *buf, size_t buflen) {
  if (!buf) return -EINVAL;
  if (!to) return (int)strlcpy(buf, "(null)", buflen);
  if (!from) from = kernfs_tree_of(to)->root_node;
  if (to == from) return (int)strlcpy(buf, "/", buflen);
  struct kernfs_node *common = kernfs_common_ancestor(from, to);
  if (WARN_ON(!common)) return -EINVAL;
  // Goes up from one node and down to the other. From /a/b to /a/c/d the common node is a, one
  // step up and two down, which gives "/../c/d" and returns 7. A result of buflen or more means
  // the text was cut.
  size_t depth_to = kernfs_depth(common, to), depth_from = kernfs_depth(common, from);
  size_t len = 0;
  if (buflen) buf[0] = 0;
  for (size_t i = 0; i < depth_from; i++) len = kernfs_copy_piece(buf, buflen, len, "/..");
  // Names are needed from the top down but nodes link upward, so each turn climbs i parents from
  // the target. That repeats steps but needs no storage for the chain.
  for (size_t i = depth_to; i-- > 0;) {
    struct kernfs_node *kn = to;
    for (size_t j = 0; j < i; j++) kn = kn->parent;
    len = kernfs_copy_piece(buf, buflen, len, "/");
    len = kernfs_copy_piece(buf, buflen, len, kn->name);
  }
  return (int)len;
}

int kernfs_path_from_node(struct kernfs_node *to, struct kernfs_node *from, char *buf, size_t buflen) {
  unsigned long flags = arch_local_irq_save();
  int ret = kernfs_path_locked(to, from, buf, buflen);
  arch_local_irq_restore(flags);
  return ret;
}

int kernfs_node_name(struct kernfs_node *kn, char *buf, size_t buflen) {
  unsigned long flags = arch_local_irq_save();
  int ret;
  if (!kn)
    ret = (int)strlcpy(buf, "(null)", buflen);
  else
    ret = (int)strlcpy(buf, kn->parent ? kn->name : "/", buflen);
  arch_local_irq_restore(flags);
  return ret;
}

// Copies into the shared buffer and prints it with interrupts still off, so no other user of the
// buffer can overwrite the text in between.
void kernfs_print_name_cont(struct kernfs_node *kn) {
  unsigned long flags = arch_local_irq_save();
  strlcpy(kernfs_text_buf, !kn ? "(null)" : kn->parent ? kn->name : "/", sizeof(kernfs_text_buf));
  pr_cont("%s", kernfs_text_buf);
  arch_local_irq_restore(flags);
}

void kernfs_print_path_cont(struct kernfs_node *kn) {
  unsigned long flags = arch_local_irq_save();
  // The length returned is that of the full path, so a path that did not fit is reported as such
  // and not printed cut off.
  int sz = kernfs_path_locked(kn, nullptr, kernfs_text_buf, sizeof(kernfs_text_buf));
  if (sz < 0)
    pr_cont("(error)");
  else if ((size_t)sz >= sizeof(kernfs_text_buf))
    pr_cont("(name too long)");
  else
    pr_cont("%s", kernfs_text_buf);
  arch_local_irq_restore(flags);
}
