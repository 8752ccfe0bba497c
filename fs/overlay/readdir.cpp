// Reading overlay directories.  A directory that merges layers is read
// once per version into a cache: a list of its names in a stable order
// (the lowest layer's names in their own order first, then the names
// first seen from the upper layer downward) and a name tree for the
// "seen higher up" test.  Whiteouts stay in the list, so that positions
// do not move, but are never shown.  Directories that need no merge are
// passed through, with the reported inode numbers corrected where they
// differ from what stat reports (".." of a directory in a merged parent,
// entries of an impure upper directory).  The same walks serve the
// emptiness test before rmdir and rename, the removal of upper whiteouts
// and the cleanup of the work directory at mount.
#include "ovl.h"
#include "attrs.h"

#include "nolvo/cred.h"
#include "nolvo/dcache.h"
#include "nolvo/libfs.h"
#include "nolvo/dirent.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs_open.h"
#include "nolvo/mount.h"
#include "nolvo/namei.h"
#include "nolvo/namei_dir.h"
#include "nolvo/printk.h"
#include "nolvo/rbtree.h"
#include "nolvo/read_write.h"
#include "nolvo/slab.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"
#include "nolvo/vfs_file_io.h"
#include "nolvo/xattr.h"

// One name read from a real directory, allocated in a single block with the bytes of the name and
// a closing zero. The list it sits on owns it: freeing walks `list_link`, while the tree merely
// borrows the entry. An entry unlinked from its list must therefore be freed on the spot, and no
// tree that still holds it may be searched afterwards.
struct ovl_readdir_entry {
  u32 len;
  u32 type;
  // The number as the real directory gave it, kept so that `ino` can be worked out from it later
  // and compared with it.
  u64 real_ino;
  u64 ino;  // 0: looked up when reported
  struct list_head list_link;
  struct rb_tree_node tree_node;
  // Chains the character devices of one real directory until mark_whiteouts has looked at them; it
  // means nothing after that.
  struct ovl_readdir_entry *next_maybe_whiteout;
  bool is_upper;
  bool is_whiteout;
  char name[];
};

// The inode's single `readdir_cache` pointer holds one of two kinds. A merged cache lists the
// names of the directory and counts the handles using it; an impure cache lists just the names
// whose number differs and keeps `refs` at 0. Either is current while `version` equals the inode's
// version.
struct ovl_readdir_cache {
  long refs;  // open handles using it (merged caches only)
  u64 version;
  struct list_head entries;
  struct rb_tree_root tree;
};

namespace {

// State of one open directory. `cursor` points into the list of `cache`, so it is valid only while
// the handle keeps its reference on that cache, and the two are cleared together. `real_file` is
// opened with the handle, `upper_file` on demand after a copy-up, and both are put at release.
struct ovl_dir_handle {
  bool is_real;
  bool is_upper;
  struct ovl_readdir_cache *cache;
  struct list_head *cursor;
  struct file *real_file;
  struct file *upper_file;
};

struct ovl_readdir_state {
  struct dir_context ctx;  // first: the fillers find the state from it
  struct dentry *dentry;   // null when reading for cleanup
  bool is_lowest;
  bool is_upper;
  bool dtype_seen;
  struct rb_tree_root *tree;
  struct list_head *list;
  // Insertion point for the names of the lowest layer; linked into `list` only while that layer is
  // read.
  struct list_head middle;
  struct ovl_readdir_entry *maybe_whiteouts;
  // Names delivered in the current pass; a pass that delivers none marks the end of the directory.
  int count;
  // Failure noted by a filler, since iterate_dir's own result does not carry it.
  int err;
};

constexpr unsigned int DT_CHR_TYPE = 2;
constexpr unsigned int OVL_DIR_OPEN_FLAGS = O_RDONLY | O_DIRECTORY | O_LARGEFILE | O_NOATIME;

struct ovl_readdir_entry *entry_of_tree(struct rb_tree_node *n) {
  return rb_entry(n, struct ovl_readdir_entry, tree_node);
}

// The tree order: bytes over the new name's length, a shorter equal prefix going left.
// Past the entry's name the new name's next byte meets the entry's
// terminating zero and is greater: nothing beyond the entry is read.
int name_order(const char *name, int len, const struct ovl_readdir_entry *e) {
  // Example: against the entry "abc", the name "ab" gives -1 (equal but shorter), "abd" gives 1
  // and "abcd" gives 1. The search and the insertion share this order, which is what lets one find
  // what the other placed.
  size_t common = (size_t)len < e->len ? (size_t)len : e->len;
  int cmp = memcmp(name, e->name, common);
  if (cmp > 0) return 1;
  if (cmp < 0 || len < (int)e->len) return -1;
  return len > (int)e->len ? 1 : 0;
}

struct ovl_readdir_entry *tree_find(struct rb_tree_root *root, const char *name, int len) {
  struct rb_tree_node *n = root->node;
  while (n) {
    struct ovl_readdir_entry *e = entry_of_tree(n);
    int c = name_order(name, len, e);
    if (c > 0) n = n->right;
    else if (c < 0) n = n->left;
    else return e;
  }
  return nullptr;
}

// Inserts unless the name is there; false when it was.
bool tree_insert(struct rb_tree_root *root, struct ovl_readdir_entry *ne) {
  struct rb_tree_node **link = &root->node, *parent = nullptr;
  while (*link) {
    parent = *link;
    int c = name_order(ne->name, (int)ne->len, entry_of_tree(parent));
    if (c > 0) link = &parent->right;
    else if (c < 0) link = &parent->left;
    else return false;
  }
  rb_link_node(&ne->tree_node, parent, link);
  rb_insert_color(&ne->tree_node, root);
  return true;
}

bool is_dot_or_dotdot(const char *name, int len) {
  return (len == 1 && name[0] == '.') || (len == 2 && name[0] == '.' && name[1] == '.');
}

// Makes an unlinked entry for the current layer, or returns null when memory runs out. The caller
// must put it on a list at once, because a character device is already chained in
// `maybe_whiteouts` here.
struct ovl_readdir_entry *entry_new(struct ovl_readdir_state *rd, const char *name, int len, u64 ino,
                                    unsigned int type) {
  auto *e = (struct ovl_readdir_entry *)kmalloc(sizeof(struct ovl_readdir_entry) + (size_t)len + 1, GFP_KERNEL);
  if (!e) return nullptr;
  e->type = type;
  e->len = (u32)len;
  memcpy(e->name, name, (size_t)len);
  e->name[len] = 0;
  e->real_ino = e->ino = ino;
  if (rd->dentry) {
    struct ovl_fs_state *ofs = OVL_FS(rd->dentry->d_sb);
    bool dot = len == 1 && name[0] == '.';
    bool dotdot = len == 2 && name[0] == '.' && name[1] == '.';
    // Zero defers the number until the entry is reported, as finding it takes a lookup. That
    // applies to every name with xino bits in use, to ".." in any layer, and in the upper layer to
    // "." and to all names of an impure directory. Other names keep the real number.
    if (ofs->xino_bits > 0 || dotdot ||
        (rd->is_upper && (dot || (OVL_I(d_inode(rd->dentry))->flags & OVL_I_IMPURE))))
      e->ino = 0;
  }
  e->is_upper = rd->is_upper;
  e->is_whiteout = false;
  e->next_maybe_whiteout = nullptr;
  RB_CLEAR_NODE(&e->tree_node);
  // Being a whiteout cannot be told from the type alone, so the device is queued for a lookup. A
  // name reported with another type, unknown included, is not queued and stays an ordinary entry.
  if (type == DT_CHR_TYPE) {
    e->next_maybe_whiteout = rd->maybe_whiteouts;
    rd->maybe_whiteouts = e;
  }
  return e;
}

// Called once per name, from the uppermost layer to the lowest. Above the lowest layer a new name
// goes to the list's tail and into the tree, and a known one is dropped. In the lowest layer a
// known entry moves in front of `middle`, keeping its upper data, and a new one is added there. It
// needs no place in the tree, as no further layer is compared with it.
int fill_merged(struct dir_context *ctx, const char *name, int len, loff_t, u64 ino, unsigned int type) {
  auto *rd = (struct ovl_readdir_state *)ctx;
  rd->count++;
  struct ovl_readdir_entry *e = tree_find(rd->tree, name, len);
  if (!rd->is_lowest) {
    if (e) return 0;  // an upper occurrence wins, whiteouts included
    e = entry_new(rd, name, len, ino, type);
    if (!e) {
      rd->err = -ENOMEM;
      return -ENOMEM;
    }
    list_add_tail(&e->list_link, rd->list);
    tree_insert(rd->tree, e);
    return 0;
  }
  if (e) {
    list_move_tail(&e->list_link, &rd->middle);
    return 0;
  }
  e = entry_new(rd, name, len, ino, type);
  if (!e) {
    rd->err = -ENOMEM;
    return -ENOMEM;
  }
  list_add_tail(&e->list_link, &rd->middle);
  return 0;
}

// Takes the names as they come, with no test for duplicates and no use of the tree; the impure
// cache builds its tree later from the entries it keeps.
int fill_plain(struct dir_context *ctx, const char *name, int len, loff_t, u64 ino, unsigned int type) {
  auto *rd = (struct ovl_readdir_state *)ctx;
  rd->count++;
  struct ovl_readdir_entry *e = entry_new(rd, name, len, ino, type);
  if (!e) {
    rd->err = -ENOMEM;
    return -ENOMEM;
  }
  list_add_tail(&e->list_link, rd->list);
  return 0;
}

struct file *open_real_dir(const struct cred *cred, const struct path *path) {
  return dentry_open(path, OVL_DIR_OPEN_FLAGS, cred);
}

// Settles which character devices of one real directory are whiteouts.
int mark_whiteouts(struct ovl_readdir_state *rd, struct dentry *dir) {
  const struct cred *old = ovl_creds_begin(rd->dentry->d_sb);
  // The lookups below need the directory locked. The wait can be broken by a fatal signal; the
  // devices then stay unsettled and the error makes the caller give up the whole read.
  int err = down_write_killable(&d_inode(dir)->i_rwsem);
  if (!err) {
    while (rd->maybe_whiteouts) {
      struct ovl_readdir_entry *e = rd->maybe_whiteouts;
      rd->maybe_whiteouts = e->next_maybe_whiteout;
      struct dentry *d = lookup_one_len(e->name, dir, (int)e->len);
      if (!IS_ERR(d)) {
        struct inode *in = d_inode(d);
        // A whiteout is a character device with device number 0/0. When the lookup fails, the
        // entry keeps `is_whiteout` false and counts as an ordinary name.
        e->is_whiteout = in && S_ISCHR(in->i_mode) && in->i_rdev == 0;
        dput(d);
      }
    }
    inode_unlock(d_inode(dir));
  }
  revert_creds(old);
  return err;
}

// Reads one real directory, opened with `cred`, into the state.
int read_real_dir(const struct cred *cred, const struct path *path, struct ovl_readdir_state *rd) {
  struct file *f = open_real_dir(cred, path);
  if (IS_ERR(f)) return (int)PTR_ERR(f);
  // The chain is per directory, because its names are looked up in the directory just read.
  rd->maybe_whiteouts = nullptr;
  rd->ctx.pos = 0;
  int err;
  // One iterate_dir call may deliver just part of a directory, so passes repeat until one brings
  // no name. `count` and `err` start afresh for each pass, and a filler's failure replaces a
  // successful result.
  do {
    rd->count = 0;
    rd->err = 0;
    err = iterate_dir(f, &rd->ctx);
    if (err >= 0) err = rd->err;
  } while (!err && rd->count);
  // Without an overlay dentry, as in the impure, cleanup and type-test reads, devices are not
  // examined and `is_whiteout` stays false.
  if (!err && rd->maybe_whiteouts && rd->dentry) err = mark_whiteouts(rd, path->dentry);
  fput(f);
  return err;
}

void list_free(struct list_head *list) {
  struct ovl_readdir_entry *e, *n;
  list_for_each_entry_safe(e, n, list, list_link) kfree(e);
  INIT_LIST_HEAD(list);
}

// Reads the layers from the top down into one list. Example: the upper layer has b and x, the
// lowest has a and b. The list is b, x after the first read; the second puts a and then b in
// front, giving a, b, x. Copying up a later leaves this order as it is. After an error the list
// may be partly filled, and the caller frees it.
int read_merged(struct dentry *dentry, struct list_head *list, struct rb_tree_root *tree) {
  struct ovl_readdir_state rd = {};
  rd.ctx.actor = fill_merged;
  rd.dentry = dentry;
  rd.list = list;
  rd.tree = tree;
  INIT_LIST_HEAD(&rd.middle);
  struct path p;
  int err = 0;
  int idx = 0;
  do {
    // Worked out before ovl_path_step replaces `idx`: only the first step can be the upper layer,
    // and only if the directory has one.
    rd.is_upper = idx == 0 && ovl_upper_dentry_of(dentry);
    idx = ovl_path_step(idx, dentry, &p);
    if (idx < 0) {
      // A negative step says that `p` is the last layer. `middle` goes to the very front, so
      // adding at its tail puts names before it in reading order, ahead of those already listed.
      list_add(&rd.middle, list);
      rd.is_lowest = true;
    }
    err = read_real_dir(OVL_FS(dentry->d_sb)->mounter_creds, &p, &rd);
    // `middle` lives on this stack frame and is no entry. It must leave the list even after an
    // error, or a later walk would treat it as one and free it.
    if (rd.is_lowest) list_del(&rd.middle);
  } while (!err && idx > 0);
  return err;
}

struct ovl_readdir_cache *cache_alloc(void) {
  auto *c = (struct ovl_readdir_cache *)kzalloc(sizeof(struct ovl_readdir_cache), GFP_KERNEL);
  if (!c) return nullptr;
  INIT_LIST_HEAD(&c->entries);
  c->tree = RB_ROOT;
  return c;
}

void cache_free(struct ovl_readdir_cache *c) {
  if (!c) return;
  list_free(&c->entries);
  kfree(c);
}

// Drops the handle's reference; the last one frees the cache. The caller clears or abandons
// `od->cache` afterwards.
void cache_put(struct ovl_dir_handle *od, struct inode *inode) {
  struct ovl_readdir_cache *c = od->cache;
  WARN_ON(c->refs <= 0);
  if (--c->refs == 0) {
    // The inode may already point to a newer cache, or to none, so its pointer is cleared only if
    // it still names this one.
    if (OVL_I(inode)->readdir_cache == c) OVL_I(inode)->readdir_cache = nullptr;
    cache_free(c);
  }
}

// Returns the current merged cache with a reference for the caller, or an error pointer. An
// outdated one is replaced; handles in the middle of reading keep the old list and so their
// positions.
struct ovl_readdir_cache *merged_cache_get(struct dentry *dentry) {
  struct inode *inode = d_inode(dentry);
  struct ovl_inode *oi = OVL_I(inode);
  struct ovl_readdir_cache *c = oi->readdir_cache;
  if (c && c->version == oi->version) {
    WARN_ON(!c->refs);
    c->refs++;
    return c;
  }
  // An older cache lives on in the handles still using it.
  if (c && !c->refs) cache_free(c);
  // Detached before anything can fail, so that the inode is not left pointing at freed memory. The
  // new cache is attached only after a complete read.
  oi->readdir_cache = nullptr;
  c = cache_alloc();
  if (!c) return (struct ovl_readdir_cache *)ERR_PTR(-ENOMEM);
  c->refs = 1;
  int err = read_merged(dentry, &c->entries, &c->tree);
  if (err) {
    cache_free(c);
    return (struct ovl_readdir_cache *)ERR_PTR(err);
  }
  c->version = oi->version;
  oi->readdir_cache = c;
  return c;
}

bool needs_merge(struct dentry *dentry) { return OVL_I(d_inode(dentry))->flags & OVL_I_WHITEOUTS; }

// Brings a handle up to date with the directory. It runs at position 0 only: changing the list in
// the middle of a reading would make positions refer to other names.
void handle_reset(struct file *file) {
  auto *od = (struct ovl_dir_handle *)file->private_data;
  struct dentry *dentry = file->f_path.dentry;
  struct inode *inode = d_inode(dentry);
  if (od->cache && od->cache->version != OVL_I(inode)->version) {
    cache_put(od, inode);
    od->cache = nullptr;
    od->cursor = nullptr;
  }
  // A handle opened on a single layer switches to the merged reading here, at its next rewind,
  // once the directory has gained the whiteouts flag.
  bool real = !needs_merge(dentry);
  if (od->is_real != real) {
    // Only a copy-up changes it, from a single layer to a merge.
    if (WARN_ON(real)) return;
    od->is_real = false;
  }
}

// Positions count list entries, hidden whiteouts included: position 3 puts the cursor on the
// fourth entry. A position past the end leaves it on the list head, which the reading loop takes
// as the end.
void seek_cursor(struct ovl_dir_handle *od, loff_t pos) {
  struct list_head *p;
  loff_t off = 0;
  list_for_each(p, &od->cache->entries) {
    if (off >= pos) break;
    off++;
  }
  od->cursor = p;
}

// The overlay dentry of an entry, with a reference (null: negative).
struct dentry *entry_dentry(struct dentry *dir, struct ovl_readdir_entry *e) {
  if (e->len == 1 && e->name[0] == '.') return dget(dir);
  if (e->len == 2 && e->name[0] == '.' && e->name[1] == '.') return dget(dir->d_parent);
  struct dentry *d = lookup_one_len(e->name, dir, (int)e->len);
  if (!IS_ERR(d) && d_is_negative(d)) {
    dput(d);
    return nullptr;
  }
  return d;
}

}  // namespace

// A lower inode number with the layer's filesystem index in its high bits
// (the lowest of the top `xino_bits` bits stays clear for the numbers stat
// makes up); a number already using those bits is reported unchanged.
u64 ovl_remap_lower_ino(u64 ino, int xino_bits, int fsid, const char *name, int namelen, bool warn) {
  if (xino_bits <= 0 || xino_bits >= 64) return ino;
  if (ino >> (64 - xino_bits)) {
    if (warn)
      ovl_warn_ratelimited("d_ino too big (%.*s, ino=%llu, xinobits=%d)\n", namelen, name, (unsigned long long)ino,
                           xino_bits);
    return ino;
  }
  // Example with 8 bits, index 3 and number 42: 42 fits in the lower 56 bits, the index is shifted
  // by 57, and the result is 0x060000000000002A. Bit 56 stays clear.
  return ino | ((u64)fsid << (65 - xino_bits));
}

// Sets the number an entry reports to what stat of that entry reports.
int ovl_cache_update_ino(const struct path *dirpath, struct ovl_readdir_entry *e) {
  struct dentry *dir = dirpath->dentry;
  struct ovl_fs_state *ofs = OVL_FS(dir->d_sb);
  // The real number stands unless a branch below replaces it, also when the name has vanished or
  // an error is returned.
  e->ino = e->real_ino;
  // With a negative `xino_bits` the raw numbers are reported and no lookup is made.
  if (ofs->xino_bits < 0) return 0;
  struct dentry *d = entry_dentry(dir, e);
  if (IS_ERR(d)) {
    ovl_warn_ratelimited("failed to look up (%s) for ino (%i)\n", e->name, (int)PTR_ERR(d));
    return (int)PTR_ERR(d);
  }
  if (!d) return 0;
  // A copy that keeps its origin's number reports the number stat chooses.
  int kind = ovl_path_kind(d);
  if (kind & OVL_PATH_HAS_ORIGIN) {
    struct path p = {dirpath->mnt, d};
    struct stat_record st;
    int err = vfs_getattr(&p, &st, 0x100, 0);
    if (err) {
      ovl_warn_ratelimited("failed to look up (%s) for ino (%i)\n", e->name, err);
      dput(d);
      return err;
    }
    WARN_ON(d_is_dir(d) && st.dev != dir->d_sb->s_dev);
    e->ino = st.ino;
  } else if (ofs->xino_bits > 0 && !(kind & OVL_PATH_IN_UPPER) && ovl_lower_layer_of(d)) {
    e->ino = ovl_remap_lower_ino(e->real_ino, ofs->xino_bits, ovl_lower_layer_of(d)->fs_index, e->name, (int)e->len,
                                 ofs->opts.xino == OVL_XINO_ON);
  }
  dput(d);
  return 0;
}

namespace {

// The impure directory's entries whose reported number differs (null: none does).
struct ovl_readdir_cache *impure_cache_get(const struct path *path, struct file *real) {
  struct dentry *dentry = path->dentry;
  struct ovl_inode *oi = OVL_I(d_inode(dentry));
  struct ovl_readdir_cache *c = oi->readdir_cache;
  if (c && c->version == oi->version) return c;
  cache_free(c);
  oi->readdir_cache = nullptr;
  c = cache_alloc();
  if (!c) return (struct ovl_readdir_cache *)ERR_PTR(-ENOMEM);
  struct ovl_readdir_state rd = {};
  rd.ctx.actor = fill_plain;
  rd.list = &c->entries;
  // `dentry` stays null, so entry_new defers no number and each entry starts with `ino` equal to
  // `real_ino`, ready for the comparison below.
  rd.is_upper = true;
  int err = read_real_dir(OVL_FS(dentry->d_sb)->mounter_creds, &real->f_path, &rd);
  struct ovl_readdir_entry *e, *n;
  if (!err) {
    list_for_each_entry_safe(e, n, &c->entries, list_link) {
      // The two dot names are left out; fill_remapped handles ".." separately and finds no entry
      // for ".".
      if (is_dot_or_dotdot(e->name, (int)e->len)) {
        list_del(&e->list_link);
        kfree(e);
        continue;
      }
      err = ovl_cache_update_ino(path, e);
      if (err) break;
      // Only differing names stay, so a name missing from the tree means that the real number is
      // right.
      if (e->ino == e->real_ino) {
        list_del(&e->list_link);
        kfree(e);
      } else if (!tree_insert(&c->tree, e)) {
        WARN_ON(1);
        err = -EIO;
        break;
      }
    }
  }
  if (err) {
    cache_free(c);
    return (struct ovl_readdir_cache *)ERR_PTR(err);
  }
  if (list_empty(&c->entries)) {
    // Not impure after all: the mark goes.
    struct ovl_fs_state *ofs = OVL_FS(dentry->d_sb);
    // Removing the stored mark is an attempt whose result is ignored. The flag in memory is
    // cleared in any case, which spares this inode the same scan at the next reading.
    if (!mnt_want_write(ofs->upper.mnt)) {
      vfs_removexattr(ovl_upper_dentry_of(dentry), ovl_xattr_name(ovl_xattr::impure));
      mnt_drop_write(ofs->upper.mnt);
    }
    oi->flags &= ~OVL_I_IMPURE;
    cache_free(c);
    return nullptr;
  }
  c->version = oi->version;
  oi->readdir_cache = c;
  return c;
}

// Stands between the real directory and the caller: the real iteration fills through `ctx`, which
// must come first for the cast in fill_remapped, and each name goes on to `caller`.
struct ovl_remap_state {
  struct dir_context ctx;
  struct dir_context *caller;
  struct ovl_readdir_cache *cache;
  // Zero when the parent is not merged; ".." then takes the same path as other names.
  u64 parent_ino;
  int fsid;
  int xino_bits;
  bool warn;  // the "xino" option is "on"
};

// Picks the number in order of precedence: the parent's for "..", then the impure cache, then the
// xino bits. With a cache present the bits are not applied here, as ovl_cache_update_ino has
// already settled the numbers that differ. The caller's answer is passed back, so a full buffer
// stops the real iteration.
int fill_remapped(struct dir_context *ctx, const char *name, int len, loff_t offset, u64 ino, unsigned int type) {
  auto *rs = (struct ovl_remap_state *)ctx;
  if (rs->parent_ino && len == 2 && name[0] == '.' && name[1] == '.') {
    ino = rs->parent_ino;
  } else if (rs->cache) {
    struct ovl_readdir_entry *e = tree_find(&rs->cache->tree, name, len);
    if (e) ino = e->ino;
  } else if (rs->xino_bits > 0) {
    ino = ovl_remap_lower_ino(ino, rs->xino_bits, rs->fsid, name, len, rs->warn);
  }
  return rs->caller->actor(rs->caller, name, len, offset, ino, type);
}

int iterate_remapped(struct file *file, struct dir_context *ctx, struct ovl_dir_handle *od) {
  struct dentry *dentry = file->f_path.dentry;
  struct ovl_remap_state rs = {};
  rs.ctx.actor = fill_remapped;
  rs.ctx.pos = ctx->pos;
  rs.caller = ctx;
  struct ovl_fs_state *ofs = OVL_FS(dentry->d_sb);
  rs.xino_bits = ofs->xino_bits > 0 ? ofs->xino_bits : 0;
  rs.warn = ofs->opts.xino == OVL_XINO_ON;
  if (rs.xino_bits > 0 && ovl_lower_layer_of(dentry)) rs.fsid = ovl_lower_layer_of(dentry)->fs_index;
  if (ovl_path_kind(dentry->d_parent) & OVL_PATH_MERGED) {
    struct path pp = {file->f_path.mnt, dentry->d_parent};
    struct stat_record st;
    int err = vfs_getattr(&pp, &st, 0x100, 0);
    if (err) return err;
    WARN_ON(st.dev != dentry->d_sb->s_dev);
    rs.parent_ino = st.ino;
  }
  if (od->is_upper && (OVL_I(d_inode(dentry))->flags & OVL_I_IMPURE)) {
    rs.cache = impure_cache_get(&file->f_path, od->real_file);
    // Null is not an error: no entry differs, and fill_remapped goes on without a cache.
    if (IS_ERR(rs.cache)) return (int)PTR_ERR(rs.cache);
  }
  // The real file does the reading, so the caller's position is lent to it and taken back
  // afterwards, also after an error.
  od->real_file->f_pos = ctx->pos;
  int err = iterate_dir(od->real_file, &rs.ctx);
  ctx->pos = od->real_file->f_pos;
  return err;
}

int ovl_dir_iterate(struct file *file, struct dir_context *ctx) {
  auto *od = (struct ovl_dir_handle *)file->private_data;
  struct dentry *dentry = file->f_path.dentry;
  struct ovl_fs_state *ofs = OVL_FS(dentry->d_sb);
  const struct cred *old = ovl_creds_begin(dentry->d_sb);
  int err = 0;
  if (!ctx->pos) handle_reset(file);
  if (od->is_real) {
    // Numbers need correcting if xino bits are in use. At exactly 0 bits, they do if the directory
    // is an impure upper one or its parent is merged. At a negative value the real directory is
    // passed through untouched.
    if (ofs->xino_bits > 0 ||
        (ofs->xino_bits == 0 &&
         ((od->is_upper && (OVL_I(d_inode(dentry))->flags & OVL_I_IMPURE)) ||
          (ovl_path_kind(dentry->d_parent) & OVL_PATH_MERGED)))) {
      err = iterate_remapped(file, ctx, od);
    } else {
      od->real_file->f_pos = ctx->pos;
      err = iterate_dir(od->real_file, ctx);
      ctx->pos = od->real_file->f_pos;
    }
    revert_creds(old);
    return err;
  }
  // The cache is built at the first reading of a handle, or after a reset dropped the old one; the
  // cursor is then found again from the position.
  if (!od->cache) {
    struct ovl_readdir_cache *c = merged_cache_get(dentry);
    if (IS_ERR(c)) {
      revert_creds(old);
      return (int)PTR_ERR(c);
    }
    od->cache = c;
    seek_cursor(od, ctx->pos);
  }
  while (od->cursor != &od->cache->entries) {
    struct ovl_readdir_entry *e = list_entry(od->cursor, struct ovl_readdir_entry, list_link);
    if (!e->is_whiteout) {
      if (!e->ino) {
        err = ovl_cache_update_ino(&file->f_path, e);
        if (err) break;
      }
      // A refused name leaves cursor and position where they are, so the next call offers it
      // again. Skipped whiteouts do advance both, which keeps the position equal to the cursor's
      // place in the list.
      if (!dir_emit(ctx, e->name, (int)e->len, e->ino, e->type)) break;
    }
    od->cursor = e->list_link.next;
    ctx->pos++;
  }
  revert_creds(old);
  return err;
}

// A real directory leaves the seek to its file and copies the position back. A merged one accepts
// SEEK_SET and SEEK_CUR with a result of zero or more; anything else gives -EINVAL and moves
// nothing. Example: SEEK_CUR with -2 at position 5 gives 3 and moves the cursor to the fourth
// entry.
loff_t ovl_dir_llseek(struct file *file, loff_t offset, int whence) {
  auto *od = (struct ovl_dir_handle *)file->private_data;
  struct inode *inode = file_inode(file);
  loff_t res;
  inode_lock(inode);
  if (!file->f_pos) handle_reset(file);
  if (od->is_real) {
    res = vfs_llseek(od->real_file, offset, whence);
    file->f_pos = od->real_file->f_pos;
  } else {
    res = -EINVAL;
    if (whence == SEEK_CUR) offset += file->f_pos;
    if (whence == SEEK_CUR || whence == SEEK_SET) res = offset;
    if (res >= 0) {
      if (res != file->f_pos) {
        file->f_pos = res;
        // Without a cache there is no cursor to move; ovl_dir_iterate sets it from the position
        // when it builds one.
        if (od->cache) seek_cursor(od, res);
      }
    } else {
      res = -EINVAL;
    }
  }
  inode_unlock(inode);
  return res;
}

}  // namespace

// The real directory behind an open overlay directory: the upper one when
// `want_upper` (null when there is none), opened after a copy-up if needed.
struct file *ovl_dir_current_real_file(struct file *file, bool want_upper) {
  auto *od = (struct ovl_dir_handle *)file->private_data;
  struct dentry *dentry = file->f_path.dentry;
  struct dentry *upper = ovl_upper_dentry_of(dentry);
  if (!upper) return want_upper ? nullptr : od->real_file;
  if (od->is_upper) return od->real_file;
  struct file *uf = READ_ONCE(od->upper_file);
  if (uf) return uf;
  struct path up = {OVL_FS(dentry->d_sb)->layer_table[0].clone_mnt, upper};
  const struct cred *old = ovl_creds_begin(dentry->d_sb);
  uf = ovl_open_real_path(&up, O_RDONLY | (file->f_flags & O_LARGEFILE));
  revert_creds(old);
  if (IS_ERR(uf)) return uf;
  // Two callers may both find no upper file and open one. The exchange lets a single one be
  // stored; the loser puts its own and uses the stored one.
  struct file *prev = cmpxchg(&od->upper_file, (struct file *)nullptr, uf);
  if (prev) {
    fput(uf);
    return prev;
  }
  return uf;
}

namespace {

int ovl_dir_open(struct inode *inode, struct file *file) {
  struct path real;
  int kind = ovl_real_path(file->f_path.dentry, &real);
  if (kind < 0) return -ENOENT;
  auto *od = (struct ovl_dir_handle *)kzalloc(sizeof(struct ovl_dir_handle), GFP_KERNEL);
  if (!od) return -ENOMEM;
  const struct cred *old = ovl_creds_begin(inode->i_sb);
  struct file *rf = ovl_open_real_path(&real, O_RDONLY | (file->f_flags & O_LARGEFILE));
  revert_creds(old);
  if (IS_ERR(rf)) {
    kfree(od);
    return (int)PTR_ERR(rf);
  }
  // From here the handle owns the real file. `is_upper` records the state at opening and is not
  // changed by a later copy-up; that case is served by `upper_file`.
  od->real_file = rf;
  od->is_real = !needs_merge(file->f_path.dentry);
  od->is_upper = kind & OVL_PATH_IN_UPPER;
  file->private_data = od;
  return 0;
}

int ovl_dir_release(struct inode *inode, struct file *file) {
  auto *od = (struct ovl_dir_handle *)file->private_data;
  if (od->cache) {
    // `refs` is a plain counter and the inode's cache pointer may be cleared with it, so the drop
    // is made under the inode lock.
    inode_lock(inode);
    cache_put(od, inode);
    inode_unlock(inode);
  }
  fput(od->real_file);
  if (od->upper_file) fput(od->upper_file);
  kfree(od);
  return 0;
}

int ovl_dir_fsync(struct file *file, loff_t start, loff_t end, int datasync) {
  struct inode *inode = file_inode(file);
  int state = ovl_upper_sync_state(OVL_FS(inode->i_sb));
  // Zero means nothing needs syncing and a negative value is an error; either is returned as it
  // is.
  if (state <= 0) return state;
  struct file *real = ovl_dir_current_real_file(file, true);
  // No upper directory gives 0: a purely lower directory has nothing to write back.
  if (IS_ERR_OR_NULL(real)) return (int)PTR_ERR_OR_ZERO(real);
  return vfs_fsync_range(real, start, end, datasync);
}

}  // namespace

const struct file_ops ovl_dir_operations = {
    .llseek = ovl_dir_llseek,
    .read = generic_read_dir,
    .iterate = ovl_dir_iterate,
    .ioctl = ovl_ioctl,
    .open = ovl_dir_open,
    .release = ovl_dir_release,
    .fsync = ovl_dir_fsync,
};

void ovl_readdir_cache_free(struct inode *inode) {
  struct ovl_inode *oi = OVL_I(inode);
  struct ovl_readdir_cache *c = oi->readdir_cache;
  oi->readdir_cache = nullptr;
  // A merged cache still used by a handle is freed by its last release.
  if (c && !c->refs) cache_free(c);
}

void ovl_readdir_list_free(struct list_head *list) { list_free(list); }

// Returns 0 if the merged directory shows no name besides the dot names, and then leaves exactly
// the upper whiteouts in `list` for ovl_remove_upper_whiteouts. Whiteouts of lower layers are
// dropped, as they are not in the upper directory. The caller frees the list with
// ovl_readdir_list_free after any result.
int ovl_dir_empty_check(struct dentry *dentry, struct list_head *list) {
  // Needed just while the layers are merged; the entries outlive it on the list.
  struct rb_tree_root tree = RB_ROOT;
  const struct cred *old = ovl_creds_begin(dentry->d_sb);
  int err = read_merged(dentry, list, &tree);
  revert_creds(old);
  if (err) return err;
  struct ovl_readdir_entry *e, *n;
  list_for_each_entry_safe(e, n, list, list_link) {
    if (e->is_whiteout && e->is_upper) continue;
    if (e->is_whiteout || is_dot_or_dotdot(e->name, (int)e->len)) {
      list_del(&e->list_link);
      kfree(e);
      continue;
    }
    return -ENOTEMPTY;
  }
  return 0;
}

// Expects the list left by a successful ovl_dir_empty_check. Failures are logged or skipped and
// not returned, so an upper directory may still hold whiteouts afterwards.
void ovl_remove_upper_whiteouts(struct dentry *upper, struct list_head *list) {
  struct inode *dir = d_inode(upper);
  inode_lock(dir);
  struct ovl_readdir_entry *e;
  list_for_each_entry(e, list, list_link) {
    if (WARN_ON(!e->is_whiteout || !e->is_upper)) continue;
    struct dentry *d = lookup_one_len(e->name, upper, (int)e->len);
    if (IS_ERR(d)) {
      pr_err("overlayfs: lookup '%s/%.*s' failed (%i)\n", (const char *)upper->d_name.name, (int)e->len, e->name,
             (int)PTR_ERR(d));
      continue;
    }
    // The name may have gone since the list was read; a negative dentry needs no removal.
    if (d_is_positive(d)) ovl_remove_real_entry(dir, d);
    dput(d);
  }
  inode_unlock(dir);
}

namespace {

int dtype_fill(struct dir_context *ctx, const char *name, int len, loff_t, u64, unsigned int type) {
  auto *rd = (struct ovl_readdir_state *)ctx;
  rd->count++;
  // The dot names prove nothing here, and type 0 means unknown. One other name with a type is
  // enough.
  if (!is_dot_or_dotdot(name, len) && type != 0) rd->dtype_seen = true;
  return 0;
}

int clean_contents(struct dentry *dir, struct mount *mnt, int level);

}  // namespace

// Returns 1, 0 or a negative error. A directory with nothing but the dot names gives 0, so the
// caller must make sure that it holds an entry to judge by.
int ovl_dtype_supported(const struct path *realpath) {
  struct ovl_readdir_state rd = {};
  rd.ctx.actor = dtype_fill;
  int err = read_real_dir(current_cred(), realpath, &rd);
  return err ? err : rd.dtype_seen;
}

// Called with `dir` locked and returns with it locked, but the lock is released in between if a
// directory is not empty, so callers must not rely on `dir` staying unchanged. From level 0 the
// contents are visited at level 1 and theirs at level 2, where entries are removed directly
// without going deeper.
int ovl_work_cleanup(struct inode *dir, struct mount *mnt, struct dentry *dentry, int level) {
  if (!d_is_dir(dentry) || level > 1) return ovl_remove_real_entry(dir, dentry);
  // Keeps the dentry alive across the rmdir attempt and the time without the lock.
  dget(dentry);
  int err = vfs_rmdir(dir, dentry);
  if (err) {
    inode_unlock(dir);
    err = clean_contents(dentry, mnt, level + 1);
    inode_lock(dir);
    // Once emptied, the directory itself goes; if emptying it failed, it stays and the error is
    // returned.
    if (!err) err = ovl_remove_real_entry(dir, dentry);
  }
  dput(dentry);
  return err;
}

namespace {

// Reads the names of one real directory into list (the caller frees it,
// also after an error).
int read_one_dir(struct mount *mnt, struct dentry *dir, struct list_head *list) {
  struct rb_tree_root tree = RB_ROOT;
  struct ovl_readdir_state rd = {};
  rd.ctx.actor = fill_merged;
  rd.list = list;
  rd.tree = &tree;
  INIT_LIST_HEAD(&rd.middle);
  struct path p = {mnt, dir};
  return read_real_dir(current_cred(), &p, &rd);
}

int clean_contents(struct dentry *dir, struct mount *mnt, int level) {
  LIST_HEAD(list);
  // The names are collected before the lock is taken, because iterate_dir locks the directory
  // itself. The private list also stays valid when ovl_work_cleanup releases the lock between
  // entries.
  int err = read_one_dir(mnt, dir, &list);
  if (err) {
    list_free(&list);
    return err;
  }
  // Level 2 is reached for a non-empty directory directly inside the work directory. If it has
  // this name, its first entry is reported and left in place, and -EINVAL goes up through every
  // level.
  bool incompat = level == 2 && dir->d_name.len == 8 && !memcmp(dir->d_name.name, "incompat", 8);
  inode_lock(d_inode(dir));
  struct ovl_readdir_entry *e;
  list_for_each_entry(e, &list, list_link) {
    if (is_dot_or_dotdot(e->name, (int)e->len)) continue;
    if (incompat) {
      pr_err("overlayfs: overlay with incompat feature '%s' cannot be mounted\n", e->name);
      err = -EINVAL;
      break;
    }
    struct dentry *d = lookup_one_len(e->name, dir, (int)e->len);
    // A name that cannot be looked up is passed over; if it remains, removing the directory
    // afterwards decides the result.
    if (IS_ERR(d)) continue;
    if (d_is_positive(d)) err = ovl_work_cleanup(d_inode(dir), mnt, d, level);
    dput(d);
    if (err) break;
  }
  inode_unlock(d_inode(dir));
  list_free(&list);
  return err;
}

}  // namespace

int ovl_index_cleanup(struct ovl_fs_state *ofs) {
  struct dentry *indexdir = ofs->index_dir;
  struct mount *mnt = ofs->upper.mnt;
  LIST_HEAD(list);
  int err = read_one_dir(mnt, indexdir, &list);
  if (err) goto out;
  {
    struct inode *dir = d_inode(indexdir);
    // With the index on, the index directory is the work directory too:
    // its lock is the one a whiteout's making needs.
    inode_lock(dir);
    struct ovl_readdir_entry *e;
    list_for_each_entry(e, &list, list_link) {
      if (is_dot_or_dotdot(e->name, (int)e->len)) continue;
      struct dentry *index = lookup_one_len(e->name, indexdir, (int)e->len);
      if (IS_ERR(index)) {
        // Unlike in clean_contents, a failed lookup ends the cleanup, since an entry that was not
        // verified cannot be passed over.
        err = (int)PTR_ERR(index);
        break;
      }
      if (d_is_negative(index)) {
        dput(index);
        continue;
      }
      // Level 1 lets a leftover directory be emptied one level down; what it contains is removed
      // directly.
      if (e->name[0] == '#') {
        // A leftover of an interrupted copy.
        err = ovl_work_cleanup(dir, mnt, index, 1);
      } else {
        // 0 keeps the entry, -ESTALE removes it and -ENOENT marks an orphan. Any other error
        // leaves the entry alone, ends the loop and is returned.
        err = ovl_verify_index(ofs, index);
        if (err == -ESTALE) {
          err = ovl_remove_real_entry(dir, index);
        } else if (err == -ENOENT) {
          // An orphan: with export on, a whiteout keeps old handles of it stale.
          err = ofs->opts.nfs_export ? ovl_replace_by_whiteout(ofs, dir, index) : ovl_remove_real_entry(dir, index);
        }
      }
      dput(index);
      if (err) break;
    }
    inode_unlock(dir);
  }
out:
  list_free(&list);
  if (err) pr_err("overlayfs: failed index dir cleanup (%i)\n", err);
  return err;
}
