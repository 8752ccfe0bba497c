// The sysctl tree and its view under /proc/sys: registration of tables
// into directories of ordered names (with a copy of a set's directories as
// links in the default set), unregistration that waits for running
// operations, and the inode, file and dentry operations of /proc/sys.
#include "nolvo/kernel.h"
#include "nolvo/bpf_cgroup.h"
#include "nolvo/bug.h"
#include "nolvo/completion.h"
#include "nolvo/cred.h"
#include "nolvo/dcache.h"
#include "nolvo/dirent.h"
#include "nolvo/dump_stack.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs_attr.h"
#include "nolvo/fs_perm.h"
#include "nolvo/limits.h"
#include "nolvo/wait.h"
#include "nolvo/init.h"
#include "nolvo/libfs.h"
#include "nolvo/mm_util.h"
#include "nolvo/namei.h"
#include "nolvo/poll.h"
#include "nolvo/printk.h"
#include "nolvo/proc_fs.h"
#include "nolvo/read_write.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/sprintf.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"
#include "nolvo/sysctl.h"
#include "nolvo/uio.h"
#include "internal.h"

// Keeps named settings in red-black trees, one per directory, and serves them as files.
// Registering walks or creates the directories of a path and inserts a header whose nodes pair
// with the caller's table entries; lookup and readdir search the same trees and make inodes that
// pin the header. Three counts govern a header: registrations keep it in the tree, users are
// operations in progress, and refs keep its memory. This lock guards the trees and the counts, and
// it is released around allocations, handlers and waits, so state must be checked again after it
// is retaken.
static DEFINE_SPINLOCK(sysctl_lock);

// A marker table: a directory holding only it stays empty for good.
struct sysctl_table sysctl_mount_point[] = {{}};

// Every set's top directory shares this entry. Its empty name makes sysctl_print_dir start a path
// with a bare slash.
static struct sysctl_table sysctl_root_table[] = {{.name = "", .mode = S_IFDIR | 0555}, {}};

struct sysctl_root sysctl_table_root = {};

// What unregister_wait holds when nobody waits.
static struct completion sysctl_unregister_marker;

extern const struct dentry_ops sysctl_dentry_ops;
extern const struct inode_ops sysctl_file_inode_ops;
extern const struct file_ops sysctl_file_ops;

// The sticky bit on a directory's own entry marks it as permanently empty. insert_header refuses
// such a directory, and its inode gets the empty-directory operations.
static bool is_empty_dir(struct sysctl_table_header *head) { return head->entries[0].mode & S_ISVTX; }
static void set_empty_dir(struct sysctl_dir *dir) { dir->header.entries[0].mode |= S_ISVTX; }
static void clear_empty_dir(struct sysctl_dir *dir) { dir->header.entries[0].mode &= (u16)~S_ISVTX; }

// Orders names bytewise, with a shorter name before a longer one that it begins. "net" against
// "netfilter" ties on three bytes and then gives 3 - 9 = -6. Explicit lengths are needed because
// path components are not NUL-terminated.
static int namecmp(const char *name1, size_t len1, const char *name2, size_t len2) {
  int cmp = memcmp(name1, name2, len1 < len2 ? len1 : len2);
  if (cmp == 0) cmp = (int)len1 - (int)len2;
  return cmp;
}

// Nodes and entries are parallel arrays, so a node's index is also its entry's: the node at nodes
// + 3 belongs to entries[3]. No pointer from node to entry is stored.
static struct sysctl_table *node_entry(struct sysctl_node *node) {
  return &node->header->entries[node - node->header->nodes];
}

static bool is_dir_entry(const struct sysctl_table *e) { return S_ISDIR(e->mode); }
static bool is_link_entry(const struct sysctl_table *e) { return S_ISLNK(e->mode); }

// Caller holds sysctl_lock.
static struct sysctl_table *find_entry(struct sysctl_table_header **phead, struct sysctl_dir *dir, const char *name,
                                       size_t namelen) {
  struct rb_tree_node *n = dir->root.node;
  while (n) {
    struct sysctl_node *node = rb_entry(n, struct sysctl_node, node);
    struct sysctl_table *entry = node_entry(node);
    int cmp = namecmp(name, namelen, entry->name, strlen(entry->name));
    if (cmp < 0)
      n = n->left;
    else if (cmp > 0)
      n = n->right;
    else {
      *phead = node->header;
      return entry;
    }
  }
  return nullptr;
}

// Recurses to the top first, so the names come out from the root downwards. It continues the line
// begun by the caller's message.
static void sysctl_print_dir(struct sysctl_dir *dir) {
  if (dir->header.parent) sysctl_print_dir(dir->header.parent);
  pr_cont("%s/", dir->header.entries[0].name);
}

// Requires head->parent to be set and sysctl_lock to be held. On a duplicate name the tree is left
// as it was and -EEXIST is returned, so the caller has to remove only the entries it inserted
// earlier.
static int insert_entry(struct sysctl_table_header *head, struct sysctl_table *entry) {
  struct sysctl_node *node = &head->nodes[entry - head->entries];
  struct rb_tree_node **p = &head->parent->root.node, *parent = nullptr;
  const char *name = entry->name;
  size_t namelen = strlen(name);
  while (*p) {
    struct sysctl_node *here = rb_entry(*p, struct sysctl_node, node);
    struct sysctl_table *other = node_entry(here);
    int cmp = namecmp(name, namelen, other->name, strlen(other->name));
    parent = *p;
    if (cmp < 0)
      p = &(*p)->left;
    else if (cmp > 0)
      p = &(*p)->right;
    else {
      pr_err("sysctl duplicate entry: ");
      sysctl_print_dir(head->parent);
      pr_cont("/%s\n", entry->name);
      return -EEXIST;
    }
  }
  rb_link_node(&node->node, parent, p);
  rb_insert_color(&node->node, &head->parent->root);
  return 0;
}

static void erase_entry(struct sysctl_table_header *head, struct sysctl_table *entry) {
  struct sysctl_node *node = &head->nodes[entry - head->entries];
  rb_erase(&node->node, &head->parent->root);
}

// A new header starts with one registration and one memory reference, both dropped by
// drop_sysctl_table. Each node is pointed back at the header, which is how a tree search gets from
// a node to its table. A set's top directory passes no nodes, as it is not an entry in any tree.
static void init_header(struct sysctl_table_header *head, struct sysctl_root *root, struct sysctl_table_set *set,
                        struct sysctl_node *node, struct sysctl_table *table) {
  head->entries = table;
  head->caller_table = table;
  head->users = 0;
  head->refs = 1;
  head->registrations = 1;
  head->unregister_wait = nullptr;
  head->root = root;
  head->set = set;
  head->parent = nullptr;
  head->nodes = node;
  INIT_HLIST_HEAD(&head->inodes);
  if (node)
    for (struct sysctl_table *e = table; e->name; e++, node++) node->header = head;
}

static void erase_header(struct sysctl_table_header *head) {
  for (struct sysctl_table *e = head->entries; e->name; e++) erase_entry(head, e);
}

static int insert_links(struct sysctl_table_header *head);
static void put_links(struct sysctl_table_header *head);

// Hooks a header into a directory, all entries or none. The caller holds sysctl_lock and a
// registration on dir, which must outlast the call because insert_links may release the lock while
// it allocates.
static int insert_header(struct sysctl_dir *dir, struct sysctl_table_header *header) {
  if (is_empty_dir(&dir->header)) return -EROFS;
  if (header->entries == sysctl_mount_point) {
    // Only a directory without entries can be turned into a mount point. It is marked before
    // anything else happens, so that no other table can be added while the lock is released.
    if (!RB_EMPTY_ROOT(&dir->root)) return -EINVAL;
    set_empty_dir(dir);
  }
  // Each header in a directory counts as one registration on it, so the directory cannot disappear
  // before its contents. drop_sysctl_table gives this one back when the header goes.
  dir->header.registrations++;
  header->parent = dir;
  int err = insert_links(header);
  if (err) goto fail_links;
  for (struct sysctl_table *entry = header->entries; entry->name; entry++) {
    err = insert_entry(header, entry);
    if (err) {
      // Only the entries before the failing one are in the tree. Erasing the whole header would
      // call rb_erase on nodes that were never linked.
      for (struct sysctl_table *e = header->entries; e != entry; e++) erase_entry(header, e);
      put_links(header);
      goto fail_links;
    }
  }
  return 0;
fail_links:
  if (header->entries == sysctl_mount_point) clear_empty_dir(dir);
  header->parent = nullptr;
  // A plain decrement is enough, because the caller's own registration keeps the count above zero.
  dir->header.registrations--;
  return err;
}

// ---- using a header -----------------------------------------------------------------------------

static bool use_table(struct sysctl_table_header *p) {
  if (p->unregister_wait) return false;
  p->users++;
  return true;
}

static void unuse_table(struct sysctl_table_header *p) {
  // The last user wakes the unregistering task, if one is waiting. The shared marker is excluded
  // because it stands for nobody waiting.
  if (!--p->users && p->unregister_wait && p->unregister_wait != &sysctl_unregister_marker)
    complete(p->unregister_wait);
}

static struct sysctl_table_header *sysctl_head_grab(struct sysctl_table_header *head) {
  spin_lock(&sysctl_lock);
  if (!use_table(head)) head = (struct sysctl_table_header *)ERR_PTR(-ENOENT);
  spin_unlock(&sysctl_lock);
  return head;
}

static void sysctl_head_finish(struct sysctl_table_header *head) {
  if (!head) return;
  spin_lock(&sysctl_lock);
  unuse_table(head);
  spin_unlock(&sysctl_lock);
}

static void sysctl_header_free_rcu(struct rcu_entry *rcu) {
  kfree(container_of(rcu, struct sysctl_table_header, rcu));
}

// Caller holds sysctl_lock. The memory is released after an RCU grace period, since name
// comparison during a path walk can still be reading the header without holding a reference.
static void sysctl_header_put(struct sysctl_table_header *head) {
  if (!--head->refs) call_rcu(&head->rcu, sysctl_header_free_rcu);
}

// Drops the cached dentries of every inode made from the header's entries.
static void sysctl_invalidate_dcache(struct sysctl_table_header *head) {
  struct inode *cur = nullptr;
  struct hlist_node *pos = head->inodes.first;
  while (pos || cur) {
    struct inode *next = nullptr;
    while (pos && !next) {
      next = igrab(&hlist_entry(pos, struct proc_inode, sibling_link)->vfs_inode);
      pos = pos->next;
    }
    if (cur) {
      d_prune_aliases(cur);
      iput(cur);
    }
    cur = next;
  }
}

// Entered and left with sysctl_lock held, but released in between, so callers must not rely on
// tree state seen earlier. Setting unregister_wait shuts out new users first; entries leave the
// tree only after the running ones have finished.
static void start_unregistering(struct sysctl_table_header *p) {
  if (p->users) {
    // The completion can live on the stack because this function does not return before the last
    // user has signalled it.
    struct completion wait;
    init_completion(&wait);
    p->unregister_wait = &wait;
    spin_unlock(&sysctl_lock);
    wait_for_completion(&wait);
  } else {
    p->unregister_wait = &sysctl_unregister_marker;
    spin_unlock(&sysctl_lock);
  }
  // The wait record above is gone, but only its being non-null matters from now on.
  p->unregister_wait = &sysctl_unregister_marker;
  sysctl_invalidate_dcache(p);
  spin_lock(&sysctl_lock);
  erase_header(p);
}

// Gives back one registration, with sysctl_lock held. When the last one goes, the links are
// removed, users are waited for, the memory reference is dropped, and the parent loses the
// registration this header held. Removing the only table under net/ipv4 can therefore take down
// "ipv4" and then "net".
static void drop_sysctl_table(struct sysctl_table_header *header) {
  // The parent is read up front, because the header may no longer be usable after its reference is
  // put.
  struct sysctl_dir *parent = header->parent;
  if (--header->registrations) return;
  if (parent) {
    // Links go first, while the header still has its parent and its names, which are what
    // put_links uses to find them.
    put_links(header);
    start_unregistering(header);
  }
  sysctl_header_put(header);
  if (parent) drop_sysctl_table(&parent->header);
}

// ---- directories --------------------------------------------------------------------------------

static struct sysctl_dir *find_subdir(struct sysctl_dir *dir, const char *name, size_t namelen) {
  struct sysctl_table_header *head;
  struct sysctl_table *entry = find_entry(&head, dir, name, namelen);
  if (!entry) return (struct sysctl_dir *)ERR_PTR(-ENOENT);
  if (!is_dir_entry(entry)) return (struct sysctl_dir *)ERR_PTR(-ENOTDIR);
  // A directory entry belongs to the header embedded in its own struct sysctl_dir, so the header
  // found leads directly to the directory.
  return container_of(head, struct sysctl_dir, header);
}

static struct sysctl_dir *new_dir(struct sysctl_table_set *set, const char *name, size_t namelen) {
  // One block holds the directory, its node, two table entries and the name: the second entry is
  // the empty terminator, and the extra byte ends the name. Zeroed memory supplies both, and a
  // single kfree releases everything.
  size_t size = sizeof(struct sysctl_dir) + sizeof(struct sysctl_node) + sizeof(struct sysctl_table) * 2 + namelen + 1;
  struct sysctl_dir *dir = (struct sysctl_dir *)kzalloc(size, GFP_KERNEL);
  if (!dir) return nullptr;
  struct sysctl_node *node = (struct sysctl_node *)(dir + 1);
  struct sysctl_table *table = (struct sysctl_table *)(node + 1);
  char *new_name = (char *)(table + 2);
  memcpy(new_name, name, namelen);
  table[0].name = new_name;
  table[0].mode = S_IFDIR | 0555;
  init_header(&dir->header, set->dir.header.root, set, node, table);
  return dir;
}

// The subdirectory `name` of dir, made when missing, with a registration
// taken on it and the caller's registration on dir given back.  Caller
// holds sysctl_lock.
static struct sysctl_dir *get_subdir(struct sysctl_dir *dir, const char *name, size_t namelen) {
  struct sysctl_table_set *set = dir->header.set;
  struct sysctl_dir *subdir = find_subdir(dir, name, namelen);
  if (!IS_ERR(subdir)) goto found;
  if (PTR_ERR(subdir) != -ENOENT) goto failed;
  {
    // The allocation may sleep, so the lock is released around it. The caller's registration on
    // dir keeps the directory alive meanwhile.
    spin_unlock(&sysctl_lock);
    struct sysctl_dir *made = new_dir(set, name, namelen);
    spin_lock(&sysctl_lock);
    subdir = (struct sysctl_dir *)ERR_PTR(-ENOMEM);
    if (!made) goto failed;
    // Another task may have created the same name while the lock was released. If so, that
    // directory is used and the new one, which was never inserted, is dropped.
    subdir = find_subdir(dir, name, namelen);
    if (!IS_ERR(subdir)) {
      drop_sysctl_table(&made->header);
      goto found;
    }
    if (PTR_ERR(subdir) != -ENOENT) {
      drop_sysctl_table(&made->header);
      goto failed;
    }
    int err = insert_header(dir, &made->header);
    subdir = (struct sysctl_dir *)ERR_PTR(err);
    if (err) {
      drop_sysctl_table(&made->header);
      goto failed;
    }
    // The directory's own first registration gives way to the one taken below.
    subdir = made;
    // The count goes from 1 to 0 here and back to 1 at the label below, without the lock being
    // released. A directory that already existed just gains one there.
    subdir->header.registrations--;
  }
found:
  subdir->header.registrations++;
failed:
  if (IS_ERR(subdir)) {
    pr_err("sysctl could not get directory: ");
    sysctl_print_dir(dir);
    pr_cont("/%*.*s %ld\n", (int)namelen, (int)namelen, name, PTR_ERR(subdir));
  }
  // Runs on success and on failure alike, so a caller must not touch its old dir afterwards. On
  // success the new subdirectory holds a registration on dir, which keeps it alive.
  drop_sysctl_table(&dir->header);
  return subdir;
}

// Finds the directory with the same path in another set by climbing to the top and looking each
// name up on the way back. For net/ipv4 it starts at the set's own root, then finds "net", then
// "ipv4". Caller holds sysctl_lock; a missing step gives an error pointer.
static struct sysctl_dir *xlate_dir(struct sysctl_table_set *set, struct sysctl_dir *dir) {
  if (!dir->header.parent) return &set->dir;
  struct sysctl_dir *parent = xlate_dir(set, dir->header.parent);
  if (IS_ERR(parent)) return parent;
  const char *name = dir->header.entries[0].name;
  return find_subdir(parent, name, strlen(name));
}

// ---- links into the default set ----------------------------------------------------------------

static int sysctl_follow_link(struct sysctl_table_header **phead, struct sysctl_table **pentry) {
  struct sysctl_table_header *head = *phead;
  struct sysctl_root *root = (struct sysctl_root *)(*pentry)->data;
  struct sysctl_table_set *set = root->lookup ? root->lookup(root) : &root->default_set;
  int ret = -ENOENT;
  spin_lock(&sysctl_lock);
  struct sysctl_dir *dir = xlate_dir(set, head->parent);
  if (IS_ERR(dir)) {
    ret = (int)PTR_ERR(dir);
  } else {
    const char *procname = (*pentry)->name;
    struct sysctl_table_header *found_head;
    struct sysctl_table *entry = find_entry(&found_head, dir, procname, strlen(procname));
    // The target's use is taken before the link's is given up, and under the same lock, so neither
    // header can be unregistered in between.
    if (entry && use_table(found_head)) {
      unuse_table(*phead);
      *phead = found_head;
      *pentry = entry;
      ret = 0;
    }
  }
  spin_unlock(&sysctl_lock);
  return ret;
}

static struct sysctl_table_header *new_links(struct sysctl_dir *dir, struct sysctl_table *table,
                                             struct sysctl_root *link_root) {
  // Sizes are summed first, so that the header, nodes, entries with their terminator, and names
  // fit in one allocation. For names "a" and "bc" that is two nodes, three entries and five bytes
  // of text.
  size_t nr_entries = 0, name_bytes = 0;
  for (struct sysctl_table *e = table; e->name; e++) {
    nr_entries++;
    name_bytes += strlen(e->name) + 1;
  }
  struct sysctl_table_header *links = (struct sysctl_table_header *)kzalloc(
      sizeof(*links) + sizeof(struct sysctl_node) * nr_entries + sizeof(struct sysctl_table) * (nr_entries + 1) +
          name_bytes,
      GFP_KERNEL);
  if (!links) return nullptr;
  struct sysctl_node *node = (struct sysctl_node *)(links + 1);
  struct sysctl_table *link_table = (struct sysctl_table *)(node + nr_entries);
  char *link_name = (char *)&link_table[nr_entries + 1];
  struct sysctl_table *link = link_table;
  for (struct sysctl_table *e = table; e->name; e++, link++) {
    size_t len = strlen(e->name) + 1;
    // Names are copied because links are shared: they can outlive the table whose registration
    // created them.
    memcpy(link_name, e->name, len);
    link->name = link_name;
    link->mode = S_IFLNK | 0777;
    // A link's data field holds its root. sysctl_follow_link uses it to choose a set, and
    // get_links compares it to tell whose link it is.
    link->data = link_root;
    link_name += len;
  }
  init_header(links, dir->header.root, dir->header.set, node, link_table);
  // Each linked name counts as one registration, since put_links drops them name by name. With
  // three names the link header goes away after the third drop.
  links->registrations = (int)nr_entries;
  return links;
}

// Reuses what is already there: returns true only if each name exists in dir as a directory for a
// directory, or as a link to the same root. The first pass changes nothing, so a mismatch on a
// later name needs no undoing; the second takes the registrations. Caller holds sysctl_lock.
static bool get_links(struct sysctl_dir *dir, struct sysctl_table *table, struct sysctl_root *link_root) {
  struct sysctl_table_header *head;
  for (struct sysctl_table *e = table; e->name; e++) {
    struct sysctl_table *link = find_entry(&head, dir, e->name, strlen(e->name));
    if (!link) return false;
    if (is_dir_entry(link) && is_dir_entry(e)) continue;
    if (is_link_entry(link) && link->data == link_root) continue;
    return false;
  }
  for (struct sysctl_table *e = table; e->name; e++) {
    find_entry(&head, dir, e->name, strlen(e->name));
    head->registrations++;
  }
  return true;
}

static int insert_links(struct sysctl_table_header *head) {
  if (head->set == &sysctl_table_root.default_set || head->set == &head->root->default_set) return 0;
  struct sysctl_dir *core_parent = xlate_dir(&sysctl_table_root.default_set, head->parent);
  // With no matching directory in the default set there is nowhere to put links, and this is not
  // an error. put_links returns quietly in the same case.
  if (IS_ERR(core_parent)) return 0;
  if (get_links(core_parent, head->entries, head->root)) return 0;
  // This registration holds the directory while the lock is released for the allocation; it is
  // dropped at the end on every path.
  core_parent->header.registrations++;
  spin_unlock(&sysctl_lock);
  struct sysctl_table_header *links = new_links(core_parent, head->entries, head->root);
  spin_lock(&sysctl_lock);
  int err = -ENOMEM;
  if (links) {
    err = 0;
    // Another registration may have added the same links while the lock was released. They are
    // then shared and the new block is freed.
    if (get_links(core_parent, head->entries, head->root)) {
      kfree(links);
    } else {
      err = insert_header(core_parent, links);
      if (err) kfree(links);
    }
  }
  drop_sysctl_table(&core_parent->header);
  return err;
}

// Gives back one registration per name on the default set's links or directories, with sysctl_lock
// held. Each drop may remove a link header and release the lock for a while, so every name is
// searched for afresh.
static void put_links(struct sysctl_table_header *head) {
  struct sysctl_table_set *root_set = &sysctl_table_root.default_set;
  if (head->set == root_set) return;
  struct sysctl_dir *core_parent = xlate_dir(root_set, head->parent);
  if (IS_ERR(core_parent)) return;
  for (struct sysctl_table *entry = head->entries; entry->name; entry++) {
    struct sysctl_table_header *link_head;
    const char *name = entry->name;
    struct sysctl_table *link = find_entry(&link_head, core_parent, name, strlen(name));
    if (link && ((is_dir_entry(link) && is_dir_entry(entry)) || (is_link_entry(link) && link->data == head->root))) {
      drop_sysctl_table(link_head);
    } else {
      pr_err("sysctl link missing during unregister: ");
      sysctl_print_dir(head->parent);
      pr_cont("/%s\n", name);
    }
  }
}

// ---- registration -------------------------------------------------------------------------------

static bool is_builtin_handler(sysctl_handler_fn *h) {
  return h == proc_dostring || h == proc_dointvec || h == proc_douintvec || h == proc_douintvec_minmax ||
         h == proc_dointvec_minmax || h == proc_dointvec_jiffies || h == proc_dointvec_userhz_jiffies ||
         h == proc_dointvec_ms_jiffies || h == proc_doulongvec_minmax || h == proc_doulongvec_ms_jiffies_minmax;
}

// Logs one fault and returns -EINVAL, which lets the check below collect results with |= and
// report every problem of a table in one go.
static int __printf(3, 4) sysctl_err(const char *path, const struct sysctl_table *entry, const char *fmt, ...) {
  struct va_format vaf;
  va_list args;
  va_start(args, fmt);
  vaf.fmt = fmt;
  vaf.va = &args;
  pr_err("sysctl table check failed: %s/%s %pV\n", path, entry->name, &vaf);
  va_end(args);
  return -EINVAL;
}

static int sysctl_check_table(const char *path, struct sysctl_table *table) {
  int err = 0;
  for (struct sysctl_table *entry = table; entry->name; entry++) {
    if (entry->child) err |= sysctl_err(path, entry, "Not a file");
    // The data and length rules apply only to the library's own handlers, as a custom handler may
    // legitimately need neither. For the two plain unsigned handlers maxlen must be exactly 4, a
    // single value.
    if (entry->handler && is_builtin_handler(entry->handler)) {
      if (!entry->data) err |= sysctl_err(path, entry, "No data");
      if (!entry->maxlen)
        err |= sysctl_err(path, entry, "No maxlen");
      else if ((entry->handler == proc_douintvec || entry->handler == proc_douintvec_minmax) && entry->maxlen != 4)
        err |= sysctl_err(path, entry, "array not allowed");
    }
    if (!entry->handler) err |= sysctl_err(path, entry, "No proc_handler");
    // Only read and write bits are allowed: 0644 passes, while 0755 masks to 0644 and is rejected.
    // It also keeps out type bits, so a caller's table cannot pose as a directory or a link.
    if ((entry->mode & 0666) != entry->mode) err |= sysctl_err(path, entry, "bogus .mode 0%o", entry->mode);
  }
  return err;
}

// The table is used in place, not copied, so it must stay valid until it is unregistered. Null is
// returned on every failure, after a stack dump unless the allocation of the header was what
// failed.
struct sysctl_table_header *sysctl_register_table_at(struct sysctl_table_set *set, const char *path,
                                                     struct sysctl_table *table) {
  struct sysctl_root *root = set->dir.header.root;
  size_t nr_entries = 0;
  for (struct sysctl_table *e = table; e->name; e++) nr_entries++;
  struct sysctl_table_header *header = (struct sysctl_table_header *)kzalloc(
      sizeof(*header) + sizeof(struct sysctl_node) * nr_entries, GFP_KERNEL);
  if (!header) return nullptr;
  struct sysctl_node *node = (struct sysctl_node *)(header + 1);
  init_header(header, root, set, node, table);
  if (sysctl_check_table(path, table)) goto fail;
  {
    spin_lock(&sysctl_lock);
    struct sysctl_dir *dir = &set->dir;
    // The walk owns exactly one registration on the current directory. get_subdir passes it on to
    // the next level, so it always rests on dir.
    dir->header.registrations++;
    const char *name = path;
    while (1) {
      while (*name == '/') name++;
      // Repeated and trailing slashes are skipped: "net//ipv4/" yields "net", then "ipv4", then
      // stops. An empty path registers in the set's top directory.
      if (!*name) break;
      const char *nextname = strchr(name, '/');
      size_t namelen = nextname ? (size_t)(nextname - name) : strlen(name);
      dir = get_subdir(dir, name, namelen);
      // get_subdir has already dropped the registration on the previous directory when it fails,
      // so this exit must skip the drop at the label above it.
      if (IS_ERR(dir)) goto fail_put_dir_locked_gone;
      name += namelen;
    }
    if (insert_header(dir, header)) goto fail_put_dir_locked;
    // After insertion the header keeps its own registration on the directory, so the one from the
    // walk is no longer needed.
    drop_sysctl_table(&dir->header);
    spin_unlock(&sysctl_lock);
    return header;
  fail_put_dir_locked:
    drop_sysctl_table(&dir->header);
  fail_put_dir_locked_gone:
    spin_unlock(&sysctl_lock);
  }
fail:
  kfree(header);
  dump_stack();
  return nullptr;
}

struct sysctl_table_header *register_sysctl(const char *path, struct sysctl_table *table) {
  return sysctl_register_table_at(&sysctl_table_root.default_set, path, table);
}

static char *append_path(const char *path, char *pos, const char *name) {
  size_t namelen = strlen(name);
  // The 2 covers the slash and the NUL. A name of 4 at offset 10 needs 16 bytes in all, and null
  // is returned when the total reaches PATH_MAX.
  if ((size_t)(pos - path) + namelen + 2 >= PATH_MAX) return nullptr;
  memcpy(pos, name, namelen);
  pos[namelen] = '/';
  pos[namelen + 1] = '\0';
  // The new position is on the NUL, so the next name overwrites it and the path grows without
  // being scanned again.
  return pos + namelen + 1;
}

// Counts the headers a nested table needs: one for each level that has files, plus those of its
// subdirectories. Two files beside one child directory of files give 2. An empty table counts as
// 1, because an empty directory is registered too. The result sizes the container's array, so it
// must agree with register_leaf_sysctl_tables.
static int count_subheaders(struct sysctl_table *table) {
  int nr_subheaders = 0;
  bool has_files = false;
  if (!table || !table->name) return 1;
  for (struct sysctl_table *e = table; e->name; e++) {
    if (e->child)
      nr_subheaders += count_subheaders(e->child);
    else
      has_files = true;
  }
  return nr_subheaders + (has_files ? 1 : 0);
}

static int register_leaf_sysctl_tables(const char *path, char *pos, struct sysctl_table_header ***subheader,
                                       struct sysctl_table_set *set, struct sysctl_table *table) {
  struct sysctl_table *ctl_table_arg = nullptr;
  struct sysctl_table *files = table;
  int nr_files = 0, nr_dirs = 0, err = -ENOMEM;
  for (struct sysctl_table *e = table; e->name; e++) {
    if (e->child)
      nr_dirs++;
    else
      nr_files++;
  }
  // A level that mixes files and directories gets a copy with the files only, as a registered
  // table may not contain child pointers. A level with files alone is registered as it stands.
  if (nr_dirs && nr_files) {
    files = (struct sysctl_table *)kcalloc((size_t)nr_files + 1, sizeof(struct sysctl_table), GFP_KERNEL);
    if (!files) goto out;
    ctl_table_arg = files;
    struct sysctl_table *new_entry = files;
    for (struct sysctl_table *e = table; e->name; e++) {
      if (e->child) continue;
      *new_entry++ = *e;
    }
  }
  if (nr_files || !nr_dirs) {
    struct sysctl_table_header *header = sysctl_register_table_at(set, path, files);
    if (!header) {
      // A failed registration keeps no hold on the copy, so it is freed here. Headers already
      // stored are left for the caller to undo.
      kfree(ctl_table_arg);
      goto out;
    }
    header->caller_table = ctl_table_arg;  // the copy to free, null when none was made
    **subheader = header;
    (*subheader)++;
  }
  for (struct sysctl_table *e = table; e->name; e++) {
    if (!e->child) continue;
    err = -ENAMETOOLONG;
    char *child_pos = append_path(path, pos, e->name);
    if (!child_pos) goto out;
    err = register_leaf_sysctl_tables(path, child_pos, subheader, set, e->child);
    // Cuts the path back to this level, so the next child directory is appended in the place of
    // the previous one.
    pos[0] = '\0';
    if (err) goto out;
  }
  err = 0;
out:
  return err;
}

// A container: the caller's table and the sub-headers that follow it.
struct sysctl_container {
  struct sysctl_table_header header;
  int count;
  struct sysctl_table_header *subheaders[];
};

// A container's header is only zeroed memory and never goes through init_header, so its refs stay
// 0. A registered header starts with refs at 1, even when it has no nodes.
static bool header_is_container(struct sysctl_table_header *h) { return h->nodes == nullptr && h->refs == 0; }

struct sysctl_table_header *sysctl_register_paths_in_set(struct sysctl_table_set *set,
                                                         const struct sysctl_path_entry *path,
                                                         struct sysctl_table *table) {
  struct sysctl_table *ctl_table_arg = table;
  int nr_subheaders = count_subheaders(table);
  struct sysctl_table_header *header = nullptr;
  char *new_path = (char *)kmalloc(PATH_MAX, GFP_KERNEL);
  if (!new_path) return nullptr;
  char *pos = new_path;
  pos[0] = '\0';
  for (const struct sysctl_path_entry *p = path; p && p->name; p++) {
    pos = append_path(new_path, pos, p->name);
    if (!pos) goto out;
  }
  // A level consisting of one directory and nothing else is folded into the path, so a chain such
  // as kernel, then random, then files ends as a single table registered at "kernel/random/".
  while (table->name && table->child && !table[1].name) {
    pos = append_path(new_path, pos, table->name);
    if (!pos) goto out;
    table = table->child;
  }
  if (nr_subheaders == 1) {
    header = sysctl_register_table_at(set, new_path, table);
    // Points the header at the table the caller passed in, which differs from the registered one
    // when levels were folded into the path.
    if (header) header->caller_table = ctl_table_arg;
  } else {
    struct sysctl_container *c = (struct sysctl_container *)kzalloc(
        sizeof(*c) + sizeof(struct sysctl_table_header *) * (size_t)nr_subheaders, GFP_KERNEL);
    if (!c) goto out;
    c->header.caller_table = ctl_table_arg;
    struct sysctl_table_header **subheader = c->subheaders;
    if (register_leaf_sysctl_tables(new_path, pos, &subheader, set, table)) {
      // Undoes the registrations newest first. The pointer to the copy is read before
      // unregistering, because the header may be gone afterwards, and the copy is freed only after
      // no operation can use it.
      while (subheader > c->subheaders) {
        struct sysctl_table_header *subh = *(--subheader);
        struct sysctl_table *copy = subh->caller_table;
        unregister_sysctl_table(subh);
        kfree(copy);
      }
      kfree(c);
      goto out;
    }
    // Records how many headers were really stored, which is what unregistering walks.
    c->count = (int)(subheader - c->subheaders);
    header = &c->header;
  }
out:
  kfree(new_path);
  return header;
}

struct sysctl_table_header *register_sysctl_paths(const struct sysctl_path_entry *path, struct sysctl_table *table) {
  return sysctl_register_paths_in_set(&sysctl_table_root.default_set, path, table);
}

struct sysctl_table_header *register_sysctl_table(struct sysctl_table *table) {
  static const struct sysctl_path_entry null_path[] = {{}};
  return register_sysctl_paths(null_path, table);
}

// Returns only when no operation is using the table any more, if this was its last registration,
// so the caller may then free the table or unload its code. It can sleep and must not be called
// from one of the table's own handlers, which would wait for itself.
void unregister_sysctl_table(struct sysctl_table_header *header) {
  if (!header) return;
  if (header_is_container(header)) {
    struct sysctl_container *c = container_of(header, struct sysctl_container, header);
    for (int i = c->count - 1; i >= 0; i--) {
      struct sysctl_table_header *subh = c->subheaders[i];
      struct sysctl_table *copy = subh->caller_table;
      unregister_sysctl_table(subh);
      kfree(copy);
    }
    kfree(c);
    return;
  }
  spin_lock(&sysctl_lock);
  drop_sysctl_table(header);
  spin_unlock(&sysctl_lock);
}

void sysctl_table_set_init(struct sysctl_table_set *set, struct sysctl_root *root,
                           int (*is_seen)(struct sysctl_table_set *)) {
  memset(set, 0, sizeof(*set));
  set->is_seen = is_seen;
  init_header(&set->dir.header, root, set, nullptr, sysctl_root_table);
}

// All tables of the set must have been unregistered by now; any entry left in the tree triggers a
// warning.
void sysctl_table_set_retire(struct sysctl_table_set *set) { WARN_ON(!RB_EMPTY_ROOT(&set->dir.root)); }

// ---- inodes -------------------------------------------------------------------------------------

static struct inode *sysctl_make_inode(struct super_block *sb, struct sysctl_table_header *head,
                                       struct sysctl_table *table) {
  struct sysctl_root *root = head->root;
  struct inode *inode = new_inode(sb);
  if (!inode) return (struct inode *)ERR_PTR(-ENOMEM);
  inode->i_ino = get_next_ino();
  struct proc_inode *ei = PROC_I(inode);
  spin_lock(&sysctl_lock);
  // Checked under the lock together with joining the header's inode list: an inode made after
  // unregistering began would miss the dropping of cached names, so it is refused.
  if (head->unregister_wait) {
    spin_unlock(&sysctl_lock);
    iput(inode);
    return (struct inode *)ERR_PTR(-ENOENT);
  }
  ei->sysctl_header = head;
  ei->sysctl_entry = table;
  hlist_add_head(&ei->sibling_link, &head->inodes);
  // The inode's reference keeps the header's memory, not its registration. The header can be
  // unregistered while the inode lives on, and sysctl_inode_evict returns the reference.
  head->refs++;
  spin_unlock(&sysctl_lock);
  inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
  inode->i_mode = table->mode;
  if (!S_ISDIR(table->mode)) {
    // Everything that is not a directory appears as a regular file, with only the permission bits
    // taken from the table.
    inode->i_mode = (u16)(S_IFREG | (table->mode & 0777));
    inode->i_op = &sysctl_file_inode_ops;
    inode->i_fop = &sysctl_file_ops;
  } else {
    inode->i_op = &sysctl_dir_inode_ops;
    inode->i_fop = &sysctl_dir_file_ops;
    if (is_empty_dir(head)) inode_make_empty_dir(inode);
  }
  if (root->set_ownership) {
    root->set_ownership(head, table, &inode->i_uid, &inode->i_gid);
  } else {
    inode->i_uid = 0;
    inode->i_gid = 0;
  }
  return inode;
}

void sysctl_inode_evict(struct inode *inode, struct sysctl_table_header *head) {
  spin_lock(&sysctl_lock);
  hlist_del_init(&PROC_I(inode)->sibling_link);
  sysctl_header_put(head);
  spin_unlock(&sysctl_lock);
}

// Pins the header of an inode for one operation; each successful call needs a matching
// sysctl_head_finish. The inode of /proc/sys itself has no header and stands for the top of the
// default set. An unregistered header gives -ENOENT, so files left open stop working.
static struct sysctl_table_header *grab_header(struct inode *inode) {
  struct sysctl_table_header *head = PROC_I(inode)->sysctl_header;
  if (!head) head = &sysctl_table_root.default_set.dir.header;
  return sysctl_head_grab(head);
}

static struct dentry *sysctl_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags) {
  struct sysctl_table_header *head = grab_header(dir);
  if (IS_ERR(head)) return ERR_CAST<struct dentry>(head);
  struct sysctl_table *table = PROC_I(dir)->sysctl_entry;
  // A null entry marks /proc/sys itself, whose directory is the one embedded in the set.
  struct sysctl_dir *ctl_dir = table ? container_of(head, struct sysctl_dir, header) : &head->set->dir;
  struct sysctl_table_header *h = nullptr;
  const struct hashed_name *name = &dentry->d_name;
  struct dentry *err = (struct dentry *)ERR_PTR(-ENOENT);
  spin_lock(&sysctl_lock);
  struct sysctl_table *p = find_entry(&h, ctl_dir, (const char *)name->name, name->len);
  if (p && !use_table(h)) p = nullptr;
  spin_unlock(&sysctl_lock);
  if (!p) goto out;
  if (is_link_entry(p)) {
    int ret = sysctl_follow_link(&h, &p);
    err = (struct dentry *)ERR_PTR(ret);
    if (ret) goto out;
  }
  {
    // After a link was followed, h and p are the real header and entry, so the inode is tied to
    // the target's lifetime and not to the link's.
    struct inode *inode = sysctl_make_inode(dir->i_sb, h ? h : head, p);
    if (IS_ERR(inode)) {
      err = ERR_CAST<struct dentry>(inode);
    } else {
      d_set_d_op(dentry, &sysctl_dentry_ops);
      err = d_splice_alias(inode, dentry);
    }
  }
out:
  if (h) sysctl_head_finish(h);
  sysctl_head_finish(head);
  return err;
}

// Emits one name and fills the dentry cache on the way, so that the inode number shown matches
// what a later lookup returns. False means stop: either the buffer is full or no dentry could be
// made. The caller must hold a use on head.
static bool sysctl_emit_cached(struct file *file, struct dir_context *ctx, struct sysctl_table_header *head,
                               struct sysctl_table *table) {
  struct dentry *dir = file->f_path.dentry;
  const char *name = table->name;
  size_t len = strlen(name);
  struct hashed_name qname = {full_name_hash(dir, name, (unsigned int)len), (u32)len, (const unsigned char *)name};
  struct dentry *child = d_lookup(dir, &qname);
  if (!child) {
    struct wait_queue_head wq;
    init_waitqueue_head(&wq);
    struct dentry *fresh = d_alloc_parallel(dir, &qname, &wq);
    if (IS_ERR(fresh)) return false;
    child = fresh;
    // Only the task that created the in-lookup dentry fills it in. Others get the finished one,
    // and every path out of this block must end the lookup state, or waiters would hang.
    if (d_in_lookup(child)) {
      struct inode *inode = sysctl_make_inode(dir->d_sb, head, table);
      if (IS_ERR(inode)) {
        __d_lookup_done(child);
        dput(child);
        return false;
      }
      d_set_d_op(child, &sysctl_dentry_ops);
      struct dentry *res = d_splice_alias(inode, child);
      __d_lookup_done(child);
      if (res) {
        if (IS_ERR(res)) {
          dput(child);
          return false;
        }
        dput(child);
        // d_splice_alias may return another dentry that already stands for the inode; it then
        // replaces the one allocated here.
        child = res;
      }
    }
  }
  struct inode *inode = d_inode(child);
  u64 ino = inode ? inode->i_ino : 0;
  // The top four mode bits are the directory-entry type: 0100000 >> 12 is 8, a regular file, and
  // 0040000 >> 12 is 4, a directory.
  unsigned int type = inode ? inode->i_mode >> 12 : DT_UNKNOWN;
  dput(child);
  return dir_emit(ctx, name, (int)len, ino, type);
}

static bool sysctl_emit_link(struct file *file, struct dir_context *ctx, struct sysctl_table_header *head,
                             struct sysctl_table *table) {
  // Takes a second use of the link's header, because following the link hands one over to the
  // target. The caller's own use is left for it to release.
  head = sysctl_head_grab(head);
  if (IS_ERR(head)) return true;
  bool ret = true;
  // A link with no counterpart in the reader's set is passed over and still counts as success, so
  // the listing goes on with the next name.
  if (!sysctl_follow_link(&head, &table)) ret = sysctl_emit_cached(file, ctx, head, table);
  sysctl_head_finish(head);
  return ret;
}

static int sysctl_readdir(struct file *file, struct dir_context *ctx) {
  struct sysctl_table_header *head = grab_header(file_inode(file));
  if (IS_ERR(head)) return (int)PTR_ERR(head);
  struct sysctl_table *entry0 = PROC_I(file_inode(file))->sysctl_entry;
  struct sysctl_dir *ctl_dir = entry0 ? container_of(head, struct sysctl_dir, header) : &head->set->dir;
  if (!dir_emit_dots(file, ctx)) goto out;
  {
    // Positions are counted afresh from the first node on each call, as no place in the tree
    // survives between calls. Resuming at 5 therefore walks over the usable entries at 2, 3 and 4
    // without emitting them.
    loff_t pos = 2;
    spin_lock(&sysctl_lock);
    struct rb_tree_node *n = rb_first(&ctl_dir->root);
    while (n) {
      struct sysctl_node *node = rb_entry(n, struct sysctl_node, node);
      struct sysctl_table_header *h = node->header;
      struct sysctl_table *entry = node_entry(node);
      if (!use_table(h)) {
        n = rb_next(n);
        continue;
      }
      spin_unlock(&sysctl_lock);
      bool go_on = true;
      if (pos >= ctx->pos) {
        go_on = is_link_entry(entry) ? sysctl_emit_link(file, ctx, h, entry) : sysctl_emit_cached(file, ctx, h, entry);
        if (go_on) ctx->pos = pos + 1;
      }
      pos++;
      spin_lock(&sysctl_lock);
      // The next node is fetched while this header is still in use and the lock is held. After
      // unuse_table the header could be unregistered and its node erased.
      n = rb_next(&node->node);
      unuse_table(h);
      if (!go_on) break;
    }
    spin_unlock(&sysctl_lock);
  }
out:
  sysctl_head_finish(head);
  return 0;
}

// Selects the owner, group or other bits against the global ids 0, not against the inode's owner.
// With 0644, euid 0 may read and write, and a caller outside group 0 may only read. A root's
// permissions hook can supply a different mode for the caller.
static int sysctl_check_permission(struct sysctl_table_header *head, struct sysctl_table *table, int op) {
  struct sysctl_root *root = head->root;
  int mode = root->permissions ? root->permissions(head, table) : table->mode;
  const struct cred *cred = current_cred();
  if (cred->euid == 0)
    mode >>= 6;
  else if (in_egroup_p(0))
    mode >>= 3;
  if ((op & ~mode & (AM_READ | AM_WRITE | AM_EXEC)) == 0) return 0;
  return -EACCES;
}

static int sysctl_permission(struct inode *inode, int mask) {
  // Files are never executable, whatever the mode or the caller's privileges; on directories the
  // same bit means search and is checked below.
  if ((mask & AM_EXEC) && S_ISREG(inode->i_mode)) return -EACCES;
  struct sysctl_table_header *head = grab_header(inode);
  if (IS_ERR(head)) return (int)PTR_ERR(head);
  struct sysctl_table *table = PROC_I(inode)->sysctl_entry;
  int error;
  if (!table)
    error = mask & AM_WRITE ? -EACCES : 0;
  else
    error = sysctl_check_permission(head, table, mask & (AM_READ | AM_WRITE | AM_EXEC));
  sysctl_head_finish(head);
  return error;
}

static int sysctl_setattr(struct dentry *dentry, struct attr_request *attr) {
  struct inode *inode = d_inode(dentry);
  // Mode and ownership come from the table and the root, so changing them through the inode is
  // refused.
  if (attr->valid & (AR_MODE | AR_UID | AR_GID)) return -EPERM;
  int error = setattr_prepare(dentry, attr);
  if (error) return error;
  setattr_copy(inode, attr);
  return 0;
}

static int sysctl_getattr(const struct path *path, struct stat_record *stat, u32 request_mask,
                          unsigned int query_flags) {
  struct inode *inode = d_inode(path->dentry);
  struct sysctl_table_header *head = grab_header(inode);
  if (IS_ERR(head)) return (int)PTR_ERR(head);
  struct sysctl_table *table = PROC_I(inode)->sysctl_entry;
  generic_fillattr(inode, stat);
  // Permission bits are taken from the table on each call, while the file type stays that of the
  // inode.
  if (table) stat->mode = (u16)((stat->mode & S_IFMT) | table->mode);
  sysctl_head_finish(head);
  return 0;
}

// ---- files --------------------------------------------------------------------------------------

static ssize_t sysctl_file_transfer(struct kiocb *iocb, struct iov_iter *iter, int write) {
  struct inode *inode = file_inode(iocb->ki_file);
  struct sysctl_table_header *head = grab_header(inode);
  struct sysctl_table *table = PROC_I(inode)->sysctl_entry;
  size_t count = iov_iter_count(iter);
  char *kbuf;
  ssize_t error;
  if (IS_ERR(head)) return PTR_ERR(head);
  error = -EPERM;
  if (sysctl_check_permission(head, table, write ? AM_WRITE : AM_READ)) goto out;
  error = -EINVAL;
  if (!table->handler) goto out;
  error = -ENOMEM;
  // A request of 0x400000 bytes (4 MiB) or more is turned down before anything is allocated.
  if (count >= 0x400000) goto out;
  // The extra byte holds a NUL after written text, so handlers can treat the buffer as a string.
  // Zeroing also prevents a read from exposing old heap contents.
  kbuf = (char *)kvzalloc(count + 1, GFP_KERNEL);
  if (!kbuf) goto out;
  if (write) {
    error = -EFAULT;
    if (!copy_from_iter_full(kbuf, count, iter)) goto out_free;
    kbuf[count] = '\0';
  }
  if (cgroup_bpf_enabled()) {
    // The program receives the buffer, count and position by address and may replace them, so the
    // code below must use the current values. Any non-zero result ends the call before the handler
    // runs.
    error = cgroup_bpf_run_sysctl(head, table, write, (void **)&kbuf, &count, &iocb->ki_pos, CG_SYSCTL);
    if (error) goto out_free;
  }
  // A handler's positive result is a success; the call reports the length.
  error = table->handler(table, write, kbuf, &count, &iocb->ki_pos);
  if (error < 0) goto out_free;
  if (!write) {
    error = -EFAULT;
    // The handler has set count to the number of bytes it produced, so a read near the end of the
    // data returns less than was asked for, and 0 at the end.
    if (copy_to_iter(kbuf, count, iter) < count) goto out_free;
  }
  error = (ssize_t)count;
out_free:
  kvfree(kbuf);
out:
  sysctl_head_finish(head);
  return error;
}

static ssize_t sysctl_file_read(struct kiocb *iocb, struct iov_iter *iter) { return sysctl_file_transfer(iocb, iter, 0); }
static ssize_t sysctl_file_write(struct kiocb *iocb, struct iov_iter *iter) {
  return sysctl_file_transfer(iocb, iter, 1);
}

static int sysctl_file_open(struct inode *inode, struct file *filp) {
  struct sysctl_table_header *head = grab_header(inode);
  if (IS_ERR(head)) return (int)PTR_ERR(head);
  struct sysctl_table *table = PROC_I(inode)->sysctl_entry;
  // Remembers the event count at open, so poll reports only changes made after it. The number
  // itself is stored in private_data; it is not a pointer.
  if (table->poll) filp->private_data = (void *)(unsigned long)atomic_read(&table->poll->event);
  sysctl_head_finish(head);
  return 0;
}

static unsigned int sysctl_file_poll(struct file *filp, struct poll_table *wait) {
  struct inode *inode = file_inode(filp);
  struct sysctl_table_header *head = grab_header(inode);
  struct sysctl_table *table = PROC_I(inode)->sysctl_entry;
  unsigned int ret = DEFAULT_POLLMASK;
  if (IS_ERR(head)) return POLLERR | POLLHUP;
  if (table->handler && table->poll) {
    unsigned long event = (unsigned long)filp->private_data;
    // Joining the wait queue comes before comparing the counters. In the other order, an event
    // between the two steps would be missed and the caller would sleep.
    poll_wait(filp, &table->poll->wait, wait);
    if (event != (unsigned long)atomic_read(&table->poll->event)) {
      // Storing the new count makes each change reported once per open file; the next poll waits
      // for a further one.
      filp->private_data = (void *)(unsigned long)atomic_read(&table->poll->event);
      ret = POLLIN | POLLRDNORM | POLLERR | POLLPRI;
    }
  }
  sysctl_head_finish(head);
  return ret;
}

const struct file_ops sysctl_file_ops = {
    .llseek = default_llseek,
    .read_iter = sysctl_file_read,
    .write_iter = sysctl_file_write,
    .poll = sysctl_file_poll,
    .open = sysctl_file_open,
};

const struct file_ops sysctl_dir_file_ops = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = sysctl_readdir,
};

const struct inode_ops sysctl_file_inode_ops = {
    .permission = sysctl_permission,
    .setattr = sysctl_setattr,
    .getattr = sysctl_getattr,
};

const struct inode_ops sysctl_dir_inode_ops = {
    .lookup = sysctl_lookup,
    .permission = sysctl_permission,
    .setattr = sysctl_setattr,
    .getattr = sysctl_getattr,
};

// ---- dentries -----------------------------------------------------------------------------------

static struct sysctl_table_header *sysctl_head_of(const struct dentry *dentry) {
  struct inode *inode = d_inode(dentry);
  return inode ? PROC_I(inode)->sysctl_header : nullptr;
}

static int sysctl_dentry_revalidate(struct dentry *dentry, unsigned int flags) {
  // Gives up in RCU mode, where the dentry's inode may change underneath; the walk then repeats
  // the check with references held.
  if (flags & LF_RCU) return -ECHILD;
  struct sysctl_table_header *head = sysctl_head_of(dentry);
  return !head || !head->unregister_wait;
}

// Returning true keeps the dentry of an unregistered header from staying in the cache once its
// last user lets go.
static int sysctl_dentry_delete(const struct dentry *dentry) {
  struct sysctl_table_header *head = sysctl_head_of(dentry);
  return head && head->unregister_wait;
}

// Tells whether the reader may see the header's set. A set without an is_seen hook is visible to
// everyone, and a header being unregistered to nobody.
static int sysctl_is_seen(struct sysctl_table_header *p) {
  struct sysctl_table_set *set = p->set;
  spin_lock(&sysctl_lock);
  int res = !p->unregister_wait && (!set->is_seen || set->is_seen(set));
  spin_unlock(&sysctl_lock);
  return res;
}

// Returns 0 for a match. Several sets can have a dentry of the same name under one parent, so
// equal text is not enough: a dentry from a set the caller cannot see is treated as different and
// the search continues.
static int sysctl_dentry_compare(const struct dentry *dentry, unsigned int len, const char *str,
                                 const struct hashed_name *name) {
  // A walk in RCU mode can meet a dentry whose inode has just gone, so a null inode is possible
  // and counts as no match.
  struct inode *inode = d_inode_rcu(dentry);
  if (name->len != len) return 1;
  if (memcmp(name->name, str, len)) return 1;
  struct sysctl_table_header *head = inode ? PROC_I(inode)->sysctl_header : nullptr;
  return !head || !sysctl_is_seen(head);
}

const struct dentry_ops sysctl_dentry_ops = {
    .revalidate = sysctl_dentry_revalidate,
    .compare = sysctl_dentry_compare,
    .delete_dentry = sysctl_dentry_delete,
};

// ---- start-up -----------------------------------------------------------------------------------

int __init proc_sys_init(void) {
  init_completion(&sysctl_unregister_marker);
  // The default set must be ready before the base tables are registered below, since registration
  // starts from its top directory.
  sysctl_table_set_init(&sysctl_table_root.default_set, &sysctl_table_root, nullptr);
  struct proc_dir_entry *proc_sys_root = proc_mkdir("sys", nullptr);
  if (!proc_sys_root) return -ENOMEM;
  // The ordinary proc entry for "sys" is given this code's own operations, so everything beneath
  // it is looked up in the sysctl trees and not among proc entries.
  proc_sys_root->inode_ops = &sysctl_dir_inode_ops;
  proc_sys_root->dir_ops = &sysctl_dir_file_ops;
  proc_sys_root->link_count = 0;
  return sysctl_base_tables_register();
}
