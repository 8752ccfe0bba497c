// The walk filesystem of the path-walk suites.
#include "walkfs.h"

#include "nolvo/capability.h"
#include "nolvo/err.h"
#include "nolvo/file.h"
#include "nolvo/fs_attr.h"
#include "nolvo/fs_context.h"
#include "nolvo/fs_open.h"
#include "nolvo/fs_struct.h"
#include "nolvo/fs_super.h"
#include "nolvo/kernel.h"
#include "nolvo/mm_types.h"
#include "nolvo/page-flags.h"
#include "nolvo/pagemap.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/task_work.h"
#include "toyfs.h"

namespace walkfs {

// Runs an in-memory filesystem whose callbacks take their answers from this one record and count
// their calls in it, whichever instance they serve. Entries are built by new_node, which makes the
// inode, and add_child, which hashes and pins a dentry for it; hidden files skip the dentry and
// wait in a table until w_lookup finds them. reset() has to run before new_mount(), since it
// registers the type. A world does both, enters the mount and leaves it again in its destructor,
// so settings in the record belong after the world is constructed.
struct control ctl;

namespace {

// Entries the lookup finds (parent, name, inode with a reference).
struct hidden_entry {
  struct dentry *parent;
  // Room for 31 characters and the terminator; w_lookup compares whole names, so a hidden name has
  // to fit.
  char name[32];
  // Non-null marks the slot as taken. The table owns this reference until w_kill_sb drops it.
  struct inode *inode;
};
constexpr int MAX_HIDDEN = 16;
struct hidden_entry hidden[MAX_HIDDEN];

int w_revalidate(struct dentry *dentry, unsigned int flags) {
  // A record attached by revalidate_with takes precedence over the shared one, so entries along
  // one path can answer differently.
  struct reval *r = dentry->d_fsdata ? (struct reval *)dentry->d_fsdata : &ctl.reval;
  if (flags & LF_RCU) {
    r->rcu_calls++;
    if (r->bump_mount_seq) {
      // The empty write section changes no mount, yet it advances the sequence, so a walk that
      // sampled it earlier sees a change.
      mount_seq_write_begin();
      mount_seq_write_end();
    }
    return r->rcu;
  }
  r->ref_calls++;
  return r->ref;
}

int w_weak_revalidate(struct dentry *dentry, unsigned int flags) {
  ctl.weak_calls++;
  return (flags & LF_REVAL) ? ctl.weak_reval : ctl.weak_plain;
}

const struct dentry_ops revalidating_ops = {.revalidate = w_revalidate};

struct dentry *add_child(struct dentry *parent, const char *name, struct inode *inode, unsigned int dops);
struct inode *new_node(struct super_block *sb, u16 mode);

struct mount *w_automount(struct path *path) {
  ctl.automounts++;
  struct mount *m = new_mount();
  if (IS_ERR(m)) return m;
  struct inode *x = new_node(m->mnt_sb, S_IFREG | 0644);
  // add_child takes over x even when it fails, so only the mount is left to drop here.
  if (!x || !add_child(m->mnt_root, "x", x, D_PLAIN)) {
    mntput(m);
    return (struct mount *)ERR_PTR(-ENOMEM);
  }
  // One reference for the tree, one for the caller.
  return mntget(m);
}

const struct dentry_ops automount_ops = {.automount = w_automount};
const struct dentry_ops weak_ops = {.weak_revalidate = w_weak_revalidate};

int w_file_open(struct inode *inode, struct file *file) {
  // Counted before the answer, so an open refused with open_error counts too.
  ctl.opens++;
  return ctl.open_error;
}

const struct file_ops w_file_ops = {.open = w_file_open};
const struct file_ops w_dir_file_ops = {};

int w_setattr(struct dentry *dentry, struct attr_request *attr) {
  ctl.setattrs++;
  return simple_setattr(dentry, attr);
}

const struct inode_ops file_ops = {.setattr = w_setattr};

struct inode *new_node(struct super_block *sb, u16 mode);

struct dentry *w_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags) {
  ctl.lookups++;
  struct inode *inode = nullptr;
  for (auto &h : hidden) {
    if (h.inode && h.parent == dentry->d_parent && !strcmp(h.name, (const char *)dentry->d_name.name)) {
      // Takes a reference for the dentry; the table keeps its own, so the slot stays valid after
      // the lookup.
      inode = igrab(h.inode);
      break;
    }
  }
  // Misses are cached as negative entries; found ones are pinned like the
  // entries the tests make.
  d_add(dentry, inode);
  if (inode) dget(dentry);
  // Null tells the caller that the dentry it passed in is the one to use.
  return nullptr;
}

int w_create(struct inode *dir, struct dentry *dentry, unsigned short mode, bool excl) {
  ctl.creates++;
  // Keeps the permission bits and forces the type: 0100644 & 07777 is 0644, then S_IFREG is added.
  struct inode *inode = new_node(dir->i_sb, S_IFREG | (mode & 07777));
  if (!inode) return -ENOMEM;
  d_instantiate(dentry, inode);
  dget(dentry);  // pinned until the instance goes
  return 0;
}

int w_tmpfile(struct inode *dir, struct dentry *dentry, unsigned short mode) {
  ctl.tmpfiles++;
  struct inode *inode = new_node(dir->i_sb, S_IFREG | (mode & 07777));
  if (!inode) return -ENOMEM;
  // No extra dget here, unlike w_create: an unnamed file should go away with its last user.
  d_tmpfile(dentry, inode);
  return 0;
}

int w_atomic_open(struct inode *dir, struct dentry *dentry, struct file *file, unsigned int open_flag,
                  unsigned short mode) {
  ctl.atomic_opens++;
  // A dentry still in lookup has to be resolved first. The d_add in w_lookup ends that state and
  // leaves it positive or negative for the checks below. Creating a new name this way raises
  // atomic_opens, lookups and creates by one each.
  if (d_in_lookup(dentry)) {
    w_lookup(dir, dentry, 0);
  }
  // The file already exists, so the caller is left to open it the ordinary way.
  if (d_really_is_positive(dentry)) return finish_no_open(file, nullptr);
  // Without O_CREAT the negative dentry goes back as it is, and the caller decides what a missing
  // name means.
  if (!(open_flag & O_CREAT)) return finish_no_open(file, nullptr);
  int err = w_create(dir, dentry, mode, open_flag & O_EXCL);
  if (err) return err;
  // Set only after w_create succeeded, so the caller can tell a new file from an existing one.
  file->f_mode |= FM_CREATED;
  return finish_open(file, dentry, nullptr);
}

const struct inode_ops dir_ops = {.lookup = w_lookup, .create = w_create, .tmpfile = w_tmpfile};
const struct inode_ops atomic_dir_ops = {
    .lookup = w_lookup, .create = w_create, .atomic_open = w_atomic_open, .tmpfile = w_tmpfile};

// The string belongs to the inode and is freed in w_evict, so done needs no release callback.
const char *w_inode_link(struct dentry *dentry, struct inode *inode, struct link_done *done) { return inode->i_link; }
const struct inode_ops inode_link_ops = {.get_link = w_inode_link};

const char *w_hook_link(struct dentry *dentry, struct inode *inode, struct link_done *done) {
  // reset() clears the hook, so a test has to set it before a walk follows a hook link.
  return ctl.link_hook(dentry, inode, done);
}
const struct inode_ops hook_link_ops = {.get_link = w_hook_link};

const struct inode_ops page_link_ops = {.get_link = page_get_link};

// Page-cache links read their body from i_private.
int w_readpage(struct file *file, struct page *page) {
  // Counts fills of the page cache, not walks: a link whose page is already up to date is not read
  // again.
  ctl.link_reads++;
  struct inode *inode = page->mapping->host;
  char *p = (char *)page_address(page);
  // Clears the whole page so that the bytes after the body are zero; at most PAGE_SIZE - 1
  // characters are copied.
  memset(p, 0, PAGE_SIZE);
  if (inode->i_private) strscpy(p, (const char *)inode->i_private, PAGE_SIZE);
  // Completes the read without error, which marks the page up to date and unlocks it.
  page_endio(page, false, 0);
  return 0;
}

int w_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len, unsigned int flags,
                  struct page **pagep, void **fsdata) {
  // Turns the byte position into a page index: with 4096-byte pages, position 5000 is in page 1.
  // The page comes back locked and referenced, and w_write_end undoes both.
  struct page *page = grab_cache_page_write_begin(mapping, (unsigned long)(pos >> PAGE_SHIFT), flags);
  if (!page) return -ENOMEM;
  *pagep = page;
  return 0;
}

int w_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len, unsigned int copied,
                struct page *page, void *fsdata) {
  struct inode *inode = mapping->host;
  SetPageUptodate(page);
  // The size only grows. With size 10, writing 3 bytes at 4 ends at 7 and leaves it, while 5 bytes
  // at 8 make it 13.
  if (pos + (loff_t)copied > i_size_read(inode)) i_size_write(inode, pos + (loff_t)copied);
  unlock_page(page);
  put_page(page);
  return (int)copied;
}

const struct aops link_aops = {.readpage = w_readpage, .write_begin = w_write_begin, .write_end = w_write_end};

void w_evict(struct inode *inode) {
  truncate_inode_pages_final(&inode->i_data);
  // Only symbolic links own copied strings in these fields: symlink() fills i_link and page_link()
  // fills i_private. Hook links have neither.
  if (S_ISLNK(inode->i_mode) && inode->i_link) kfree(inode->i_link);
  if (S_ISLNK(inode->i_mode) && inode->i_private) kfree(inode->i_private);
  clear_inode(inode);
}

const struct super_ops w_super_ops = {.evict_inode = w_evict};

struct inode *new_node(struct super_block *sb, u16 mode) {
  struct inode *inode = new_inode(sb);
  if (!inode) return nullptr;
  const struct cred *cred = current_cred();
  inode->i_ino = get_next_ino();
  inode->i_mode = mode;
  // Ownership follows the caller's current filesystem ids, so building an entry inside as_ids
  // gives it those owners.
  inode->i_uid = cred->fsuid;
  inode->i_gid = cred->fsgid;
  inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
  if (S_ISDIR(mode)) {
    // Chosen once, when the directory is made; switching the flag later leaves existing
    // directories alone. The root of a world always gets dir_ops, because reset() clears the flag
    // just before the mount.
    inode->i_op = ctl.atomic_open ? &atomic_dir_ops : &dir_ops;
    inode->i_fop = &w_dir_file_ops;
    // A directory starts with two links, its name and its own ".". Links and special files get no
    // operations here; their makers set them.
    set_nlink(inode, 2);
  } else if (S_ISREG(mode)) {
    inode->i_op = &file_ops;
    inode->i_fop = &w_file_ops;
  }
  return inode;
}

int w_fill(struct super_block *sb, struct fs_context *fc) {
  sb->s_magic = 0x77616c6b;
  sb->s_op = &w_super_ops;
  sb->s_time_granularity = 1;
  struct inode *root = new_node(sb, S_IFDIR | 0755);
  if (!root) return -ENOMEM;
  // d_make_root takes over the inode reference, also when it fails, so there is no iput here.
  sb->s_root = d_make_root(root);
  return sb->s_root ? 0 : -ENOMEM;
}

int w_get_tree(struct fs_context *fc) { return get_tree_nodev(fc, w_fill); }

const struct fs_context_callbacks w_context_ops = {.get_tree = w_get_tree};

int w_init_fs_context(struct fs_context *fc) {
  fc->ops = &w_context_ops;
  return 0;
}

void w_kill_sb(struct super_block *sb) {
  for (auto &h : hidden) {
    // The table serves all instances, so only slots of the superblock going away are released.
    // This has to precede kill_litter_super, which expects no inode to be held from outside.
    if (h.inode && h.inode->i_sb == sb) {
      iput(h.inode);
      h = {};
    }
  }
  // Also drops the extra dentry references that pinned the entries; a plain unmount would find
  // them busy.
  kill_litter_super(sb);
}

struct fs_type walk_type = {.name = "walkfs", .init_fs_context = w_init_fs_context, .kill_sb = w_kill_sb};

struct dentry *add_child(struct dentry *parent, const char *name, struct inode *inode, unsigned int dops) {
  // Accepting null lets mkdir and mkfile pass the result of new_node straight in. The inode
  // reference is consumed on failure as well.
  if (!inode) return nullptr;
  struct dentry *d = d_alloc_name(parent, name);
  if (!d) {
    iput(inode);
    return nullptr;
  }
  // The operations go in before d_add hashes the dentry, so no walk can find it without them.
  if (dops == D_REVALIDATE) d_set_d_op(d, &revalidating_ops);
  if (dops == D_WEAK) d_set_d_op(d, &weak_ops);
  // The allocation's reference pins it until the instance goes.
  d_add(d, inode);
  return d;
}

} // namespace

void reset(void) {
  static bool registered;
  // Stays true across cases once registration succeeds; after a failure the next reset tries
  // again.
  if (!registered) registered = register_filesystem(&walk_type) == 0;
  ctl = {};
  // An answer of 1 means still valid, so revalidating entries pass until a test changes the
  // record.
  ctl.reval.rcu = ctl.reval.ref = 1;
  ctl.weak_plain = ctl.weak_reval = 1;
}

struct mount *new_mount(unsigned int sb_flags) { return vfs_kern_mount(&walk_type, (int)sb_flags, "walkfs", nullptr); }

struct dentry *mkdir(struct dentry *parent, const char *name, u16 mode, unsigned int dops) {
  return add_child(parent, name, new_node(parent->d_sb, S_IFDIR | mode), dops);
}

struct dentry *mkfile(struct dentry *parent, const char *name, u16 mode, unsigned int dops) {
  return add_child(parent, name, new_node(parent->d_sb, S_IFREG | mode), dops);
}

struct dentry *mknode(struct dentry *parent, const char *name, u16 mode, u32 rdev) {
  struct inode *inode = new_node(parent->d_sb, mode);
  // new_node leaves device, fifo and socket inodes without file operations; this sets them from
  // the mode, along with rdev.
  if (inode) init_special_inode(inode, mode, rdev);
  return add_child(parent, name, inode, D_PLAIN);
}

void revalidate_with(struct dentry *d, struct reval *r) {
  // Only the pointer is kept, so r has to outlive the use of the dentry. A null r falls back to
  // ctl.reval.
  d->d_fsdata = r;
  // d_set_d_op expects a dentry without operations, so the old table and the flags derived from it
  // are cleared first.
  d->d_op = nullptr;
  d->d_flags &= ~(DF_OP_HASH | DF_OP_COMPARE | DF_OP_REVALIDATE | DF_OP_DELETE | DF_OP_PRUNE | DF_OP_WEAK_REVALIDATE);
  d_set_d_op(d, &revalidating_ops);
}

struct dentry *symlink(struct dentry *parent, const char *name, const char *body, unsigned int dops) {
  struct inode *inode = new_node(parent->d_sb, S_IFLNK | 0777);
  if (!inode) return nullptr;
  inode->i_op = &inode_link_ops;
  inode->i_link = kstrdup(body, GFP_KERNEL);
  inode->i_size = (loff_t)strlen(body);
  return add_child(parent, name, inode, dops);
}

struct dentry *page_link(struct dentry *parent, const char *name, const char *body, loff_t size) {
  struct inode *inode = new_node(parent->d_sb, S_IFLNK | 0777);
  if (!inode) return nullptr;
  inode->i_op = &page_link_ops;
  // Keeps the page cache in directly mapped memory, as page_get_link requires and the page_address
  // call in w_readpage relies on.
  inode_nohighmem(inode);
  inode->i_mapping->aops = &link_aops;
  inode->i_private = kstrdup(body, GFP_KERNEL);
  // Independent of the body's length, so a test can make the two disagree.
  inode->i_size = size;
  return add_child(parent, name, inode, D_PLAIN);
}

struct dentry *hook_link(struct dentry *parent, const char *name) {
  struct inode *inode = new_node(parent->d_sb, S_IFLNK | 0777);
  if (!inode) return nullptr;
  inode->i_op = &hook_link_ops;
  return add_child(parent, name, inode, D_PLAIN);
}

struct dentry *automount_point(struct dentry *parent, const char *name) {
  struct inode *inode = new_node(parent->d_sb, S_IFDIR | 0755);
  if (!inode) return nullptr;
  // Has to be set before d_add, which derives the dentry's automount flag from the inode.
  inode->i_flags |= IF_AUTOMOUNT;
  struct dentry *d = d_alloc_name(parent, name);
  if (!d) {
    iput(inode);
    return nullptr;
  }
  d_set_d_op(d, &automount_ops);
  d_add(d, inode);
  return d;
}

// Makes no dentry, so the first walk to the name must go through w_lookup. The returned inode is
// borrowed from the table; null means that no inode could be made or all 16 slots are taken.
struct inode *hidden_file(struct dentry *parent, const char *name, u16 mode) {
  for (auto &h : hidden) {
    if (h.inode) continue;
    struct inode *inode = new_node(parent->d_sb, S_IFREG | mode);
    if (!inode) return nullptr;
    h.parent = parent;
    strscpy(h.name, name, sizeof(h.name));
    h.inode = inode;
    return inode;
  }
  return nullptr;
}

bool enter(scene *s, struct mount *root) { return s->enter(root); }

void leave(scene *s) { s->leave(); }

world::world(struct ktest *t) {
  reset();
  mnt = new_mount();
  if (IS_ERR(mnt)) {
    KT_FAIL(t, "walkfs mount: %ld", PTR_ERR(mnt));
    return;
  }
  root = mnt->mnt_root;
  ok = enter(&sc, mnt);
  if (!ok) KT_FAIL(t, "cannot enter a test namespace");
}

world::~world() {
  // After a failed mount or enter there is no scene to leave.
  if (ok) leave(&sc);
}

void check_walk(struct ktest *t, const struct walk_case &c) {
  int err;
  struct dentry *d = walk_result(c.name, c.flags, &err);
  // The note names the walk only on a mismatch, to tell apart the cases of a table run by
  // check_walks.
  if (!KT_EXPECT_EQ(t, err, c.err)) ktest_note("walk of \"%s\" with flags %#x", c.name, c.flags);
  if (!err && c.result && !KT_EXPECT_EQ(t, d, c.result)) ktest_note("walk of \"%s\" with flags %#x", c.name, c.flags);
}

int attach(struct mount *mnt, struct mount *parent, struct dentry *dentry, unsigned int mnt_flags) {
  return toyfs::attach(mnt, parent, dentry, mnt_flags);
}

void as_ids(u32 fsuid, u32 fsgid, u32 group, kernel_cap_t caps, void (*body)(void *), void *arg) {
  // Works on a copy, so the caller's own credentials never change; if no copy can be made, body
  // does not run.
  struct cred *c = prepare_creds();
  if (!c) return;
  c->fsuid = fsuid;
  c->fsgid = fsgid;
  c->caps_effective = caps;
  struct group_list *groups = groups_alloc(1);
  if (groups) {
    groups->gid[0] = group;
    set_groups(c, groups);
    // set_groups took its own reference, so the one from groups_alloc is dropped here.
    groups_put(groups);
  }
  const struct cred *saved = override_creds(c);
  body(arg);
  // Has to precede cred_put, because c is the task's active credential set until then.
  revert_creds(saved);
  cred_put(c);
}

void settle(void) {
  // The last fput of a file defers its release to task work or to a delayed list, so both are run.
  task_work_run_all();
  flush_delayed_fput();
}

struct dentry *walk_result(const char *name, unsigned int flags, int *err) {
  struct path p;
  int ret = kern_path(name, flags, &p);
  if (err) *err = ret;
  if (ret) return (struct dentry *)ERR_PTR(ret);
  // Test entries stay pinned by their instance.
  path_put(&p);
  // The pointer carries no reference; it serves for comparison while the instance lives.
  return p.dentry;
}

} // namespace walkfs
