// File-handle export of an overlay ("nfs_export=on"): an object's handle
// is the overlay's handle record wrapping the real handle of its upper
// object or of its first lower object, and a handle is turned back into an
// overlay dentry by decoding the real object and finding the overlay dentry
// above it through the inode cache or the index, or building it (for a
// directory, looking it up again name by name from a known ancestor).
#include "ovl.h"
#include "attrs.h"

#include "nolvo/bug.h"
#include "nolvo/cred.h"
#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/exportfs.h"
#include "nolvo/mount.h"
#include "nolvo/namei.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace {

// Handle types: the record buffer with its three leading padding bytes,
// and an older form that starts at the record.
constexpr int OVL_FILEID_V1 = 0xf8, OVL_FILEID_V0 = 0xfb;

// The result points into the dentry's own stack, so it is valid only while the caller holds the
// dentry. Null means there is no lower object.
struct ovl_lower_ref *first_lower(struct dentry *dentry) {
  struct ovl_dentry_stack *oe = OVL_E(dentry);
  return oe && oe->lower_count ? &oe->lower[0] : nullptr;
}

// A negative dentry has no inode and counts as not indexed.
bool is_indexed(struct dentry *dentry) {
  struct inode *inode = d_inode(dentry);
  return inode && (OVL_I(inode)->flags & OVL_I_INDEX);
}

// The layer from which a dentry can be found again.
int connectable_layer(struct dentry *dentry) {
  // The root can be found from any layer's root, so it gets the highest number and is not below
  // any origin in connect_layer's comparison.
  if (dentry == dentry->d_sb->s_root) return (int)OVL_E(dentry)->lower_count;
  // An unindexed upper object has no way back from its lower one, so it counts as layer 0. That is
  // below every lower layer, because 0 stands for the upper layer.
  if (ovl_upper_dentry_of(dentry) && !is_indexed(dentry)) return 0;
  struct ovl_lower_ref *l = first_lower(dentry);
  return l ? l->layer->index : 0;
}

// Does nothing when an upper object already exists. Otherwise the copy-up runs with write access
// to the upper mount held, and a refusal of that access is returned like a failed copy-up.
int encode_copy_up(struct dentry *dentry) {
  if (ovl_upper_dentry_of(dentry)) return 0;
  struct ovl_fs_state *ofs = OVL_FS(dentry->d_sb);
  int err = mnt_want_write(ofs->upper.mnt);
  if (!err) {
    err = ovl_copy_up_entry(dentry);
    mnt_drop_write(ofs->upper.mnt);
  }
  if (err) ovl_warn_ratelimited("failed to copy up on encode (%pd2, err=%i)\n", dentry, err);
  return err;
}

// Makes sure a directory with a lower origin can be found again from its
// lower layer: the origin layer, or an error.
int connect_layer(struct dentry *dentry) {
  struct ovl_lower_ref *l = first_lower(dentry);
  if (WARN_ON(dentry == dentry->d_sb->s_root || !l)) return -EIO;
  int origin_layer = l->layer->index;
  struct ovl_dentry_stack *oe = OVL_E(dentry);
  // The flag remembers an earlier successful walk, so later encodes of the same directory skip it.
  if (oe->flags & OVL_E_CONNECTED) return origin_layer;
  int err = 0;
  struct dentry *next = dget(dentry);
  // Climbs until an ancestor settles the question. `next` owns one reference throughout: each exit
  // drops `parent`, while going on hands the parent's reference to `next`. The root is its own
  // parent, so the climb must end at or before it through the connected or indexed test, or it
  // fails with -EIO.
  for (;;) {
    struct dentry *parent = dget_parent(next);
    if (WARN_ON(parent == next)) {
      dput(parent);
      err = -EIO;
      break;
    }
    // The parent cannot be reached from the origin layer, so `next` is the last directory that
    // can, and it is copied up. With an origin in layer 2 and a parent whose first lower object is
    // in layer 1, 1 < 2 holds. An unindexed parent with an upper object gives 0 and leads here for
    // every origin layer.
    if (connectable_layer(parent) < origin_layer) {
      dput(parent);
      err = encode_copy_up(next);
      break;
    }
    if ((OVL_E(parent)->flags & OVL_E_CONNECTED) || is_indexed(parent)) {
      dput(parent);
      break;
    }
    dput(next);
    next = parent;
  }
  dput(next);
  if (err) return err;
  // Set only after success, so a failed copy-up is tried again at the next encode.
  oe->flags |= OVL_E_CONNECTED;
  return origin_layer;
}

// The handle bytes of a dentry (also when they exceed `size`), or an error.
int dentry_to_fid(struct dentry *dentry, u32 *fid, int size) {
  struct ovl_fs_state *ofs = OVL_FS(dentry->d_sb);
  struct dentry *upper = ovl_upper_dentry_of(dentry);
  struct ovl_lower_ref *lower = first_lower(dentry);
  // An indexed object is named by its lower origin even though it has an upper copy; decode_lower
  // gets back to the copy through the index. The choice is made before connect_layer runs, so a
  // directory copied up there is still encoded by its lower object.
  bool use_upper = !lower || (upper && !is_indexed(dentry));
  // Only directories need this, as they are decoded by walking down from an ancestor, while other
  // objects get a disconnected dentry. Without an upper layer nothing can be copied up.
  if (!use_upper && d_is_dir(dentry) && ovl_has_upper(ofs)) {
    int err = connect_layer(dentry);
    if (err < 0) {
      ovl_warn_ratelimited("failed to encode file handle (%pd2, err=%i)\n", dentry, err);
      return err;
    }
  }
  // Reached only when the dentry has neither an upper nor a lower object.
  if (use_upper && !upper) return -EIO;
  struct ovl_handle_buf *fh = ovl_encode_real_handle(use_upper ? upper : lower->dentry, use_upper);
  if (IS_ERR(fh)) return (int)PTR_ERR(fh);
  // The record follows three padding bytes, so a record of 29 bytes makes a handle of 32.
  int bytes = fh->rec.len + 3;
  if (bytes <= size) memcpy(fid, fh, (size_t)bytes);
  kfree(fh);
  return bytes;
}

// `*max_len` counts four-byte words both ways: the room on entry, the size of the handle on
// return. Requests that also name a parent are refused, and an inode without a dentry cannot be
// encoded because the layers are read from the dentry.
int ovl_encode_fh(struct inode *inode, u32 *fid, int *max_len, struct inode *parent) {
  if (parent) return FILEID_INVALID;
  struct dentry *dentry = d_find_any_alias(inode);
  if (!dentry) return FILEID_INVALID;
  int bytes = dentry_to_fid(dentry, fid, *max_len * 4);
  dput(dentry);
  if (bytes <= 0) return FILEID_INVALID;
  // Kept because `*max_len` is overwritten before the comparison. With room for 4 words and a
  // handle of 32 bytes, `*max_len` becomes 8 and the type is FILEID_INVALID, so the caller learns
  // the size it needs; `fid` is left unwritten.
  int room = *max_len;
  *max_len = bytes / 4;
  return bytes > room * 4 ? FILEID_INVALID : OVL_FILEID_V1;
}

// Gives the dentry's object in one layer without taking a reference, or null when that layer has
// no part in it. Callers compare the result by pointer.
struct dentry *real_at(struct dentry *dentry, int layer) {
  if (layer == 0) return ovl_upper_dentry_of(dentry);
  struct ovl_dentry_stack *oe = OVL_E(dentry);
  for (unsigned int i = 0; oe && i < oe->lower_count; i++)
    if (oe->lower[i].layer->index == layer) return oe->lower[i].dentry;
  return nullptr;
}

// A lower layer's root is taken from the overlay root's own stack; no reference is taken.
struct dentry *layer_root(struct super_block *sb, struct ovl_layer_desc *layer) {
  return layer->index == 0 ? OVL_FS(sb)->upper.dentry : real_at(sb->s_root, layer->index);
}

// An overlay dentry for a non-directory: an existing alias of its inode
// or a new disconnected one.
struct dentry *obtain_alias(struct super_block *sb, struct dentry *upper_alias, struct ovl_lower_ref *lower,
                            struct dentry *index) {
  // With no upper object from the handle, a non-directory's index entry stands in for it, as it
  // leads to the same upper inode.
  struct dentry *upper = upper_alias ? upper_alias : index;
  if (d_is_dir(upper ? upper : lower->dentry)) return (struct dentry *)ERR_PTR(-EIO);
  struct ovl_inode_request req = {};
  req.upper = dget(upper);
  req.lower_refs = lower;
  req.index = index != nullptr;
  req.lower_count = lower ? 1 : 0;
  struct inode *inode = ovl_get_inode(sb, &req);
  if (IS_ERR(inode)) return (struct dentry *)inode;
  // Without this flag, ovl_real_data_inode_of in file.cpp would read a regular file that also has
  // a lower inode from the lower layer.
  if (upper) OVL_I(inode)->flags |= OVL_I_UPPERDATA;
  struct dentry *dentry = d_find_any_alias(inode);
  if (dentry) {
    iput(inode);
    return dentry;
  }
  dentry = d_alloc_anon(sb);
  struct ovl_dentry_stack *oe = dentry ? ovl_stack_alloc(lower ? 1 : 0) : nullptr;
  // One test covers both allocations, because the stack is not tried when the dentry failed.
  if (!oe) {
    if (dentry) dput(dentry);
    iput(inode);
    return (struct dentry *)ERR_PTR(-ENOMEM);
  }
  if (lower) {
    oe->lower_count = 1;
    // The new dentry needs its own reference, since decode_lower drops the one in `origin` on its
    // way out.
    oe->lower[0] = {lower->layer, dget(lower->dentry)};
  }
  // An index entry is no proof of a name in the upper tree, so the flag depends on `upper_alias`
  // and not on `upper`.
  if (upper_alias) oe->flags |= OVL_E_UPPER_ALIAS;
  // The stack must be in place before the dentry is attached to the inode, where others can find
  // it.
  dentry->d_fsdata = oe;
  ovl_stack_update_reval(dentry, upper, DF_OP_REVALIDATE | DF_OP_WEAK_REVALIDATE);
  return d_instantiate_anon(dentry, inode);
}

// Declared early because lookup_real and dentry_of_real call each other. The recursion ends after
// one level: dentry_of_real passes on only layer 0, and for layer 0 it skips the index branch.
struct dentry *lookup_real(struct super_block *sb, struct dentry *real, struct ovl_layer_desc *layer);

// The overlay dentry above a real object, if the overlay knows one: null,
// the dentry, or an error.
struct dentry *dentry_of_real(struct super_block *sb, struct dentry *real, struct ovl_layer_desc *layer) {
  struct ovl_fs_state *ofs = OVL_FS(sb);
  struct inode *inode = ovl_inode_find_by_real(sb, real, layer->index == 0);
  if (IS_ERR(inode)) return (struct dentry *)inode;
  struct dentry *this_dentry = nullptr;
  if (inode) {
    this_dentry = d_find_any_alias(inode);
    iput(inode);
  }
  // A lower directory copied up with the index on is found from its index entry.
  if (!this_dentry && layer->index && ofs->index_dir) {
    if (WARN_ON(!d_is_dir(real))) return (struct dentry *)ERR_PTR(-EIO);
    struct dentry *index = ovl_lookup_index(ofs, nullptr, real, false);
    // No index entry means no known overlay dentry, and null tells find_ancestor to try the
    // parent.
    if (IS_ERR_OR_NULL(index)) return index;
    struct dentry *upper = ovl_index_upper(ofs, index);
    dput(index);
    if (IS_ERR_OR_NULL(upper)) return upper;
    this_dentry = lookup_real(sb, upper, &ofs->layer_table[0]);
    dput(upper);
  }
  if (IS_ERR_OR_NULL(this_dentry)) return this_dentry;
  // The cache or the index may lead to a dentry that no longer has this very object at the layer;
  // handing it out would resolve the handle to the wrong directory.
  if (real_at(this_dentry, layer->index) != real) {
    dput(this_dentry);
    return (struct dentry *)ERR_PTR(-EIO);
  }
  return this_dentry;
}

// A connected ancestor of `real` in the overlay (the root at worst).
struct dentry *find_ancestor(struct super_block *sb, struct dentry *real, struct ovl_layer_desc *layer) {
  struct dentry *root = layer_root(sb, layer);
  if (real == root) return dget(sb->s_root);
  struct dentry *next = dget(real);
  for (;;) {
    struct dentry *found = dentry_of_real(sb, next, layer);
    if (found) {
      dput(next);
      return found;  // or its error
    }
    // The parent is taken before the child's reference is dropped; afterwards `next` is only
    // compared by pointer.
    struct dentry *parent = dget_parent(next);
    dput(next);
    if (parent == root) {
      dput(parent);
      return dget(sb->s_root);
    }
    // The top of the real tree was reached without meeting the layer root, so the object lies
    // outside the layer.
    if (parent == next) {
      dput(parent);
      return (struct dentry *)ERR_PTR(-EXDEV);
    }
    next = parent;
  }
}

// The overlay child of `connected` whose real object at the layer is `real`.
struct dentry *lookup_one_by_real(struct dentry *connected, struct dentry *real, struct ovl_layer_desc *layer) {
  struct inode *dir = d_inode(connected);
  // lookup_one_len needs the directory locked, and the parent check is made under the same lock so
  // that both see the same state.
  inode_lock(dir);
  struct dentry *parent = dget_parent(real);
  struct dentry *result;
  if (parent != real_at(connected, layer->index)) {
    result = (struct dentry *)ERR_PTR(-ECHILD);
  } else {
    struct name_snapshot name;
    // The real dentry is not locked by this function, so a rename could change its name during the
    // lookup; the snapshot keeps it stable.
    take_dentry_name_snapshot(&name, real);
    struct dentry *found = lookup_one_len((const char *)name.name.name, connected, (int)name.name.len);
    release_dentry_name_snapshot(&name);
    if (IS_ERR(found)) {
      result = found;
    } else if (d_is_negative(found)) {
      dput(found);
      result = (struct dentry *)ERR_PTR(-ENOENT);
    } else if (real_at(found, layer->index) != real) {
      // The name exists in the overlay but stands for another object, for instance because a
      // higher layer hides `real`.
      dput(found);
      result = (struct dentry *)ERR_PTR(-ESTALE);
    } else {
      result = found;
    }
  }
  dput(parent);
  inode_unlock(dir);
  if (IS_ERR(result))
    ovl_warn_ratelimited("failed to lookup one by real (%pd2, layer=%d, connected=%pd2, err=%i)\n", real,
                         layer->index, connected, (int)PTR_ERR(result));
  return result;
}

struct dentry *lookup_real(struct super_block *sb, struct dentry *real, struct ovl_layer_desc *layer) {
  struct dentry *connected = find_ancestor(sb, real, layer);
  if (IS_ERR(connected)) return connected;
  int err = 0;
  // Each pass goes one level down. For a real path a/b/c with `connected` above a, the inner loop
  // climbs from c and stops with `next` at b, b is looked up, and the second pass looks up c.
  while (!err && real_at(connected, layer->index) != real) {
    struct dentry *root = layer_root(sb, layer);
    struct dentry *next = dget(real);
    for (;;) {
      struct dentry *parent = dget_parent(next);
      if (parent == real_at(connected, layer->index)) {
        dput(parent);
        break;
      }
      // The climb reached the layer root without meeting `connected`, which was therefore moved
      // away from above `real`. The descent restarts at the overlay root, with `next` being the
      // layer root's child.
      if (parent == root) {
        dput(parent);
        dput(connected);
        connected = dget(sb->s_root);
        break;
      }
      if (parent == next) {
        dput(parent);
        err = -EXDEV;
        break;
      }
      dput(next);
      next = parent;
    }
    if (!err) {
      struct dentry *d = lookup_one_by_real(connected, next, layer);
      if (PTR_ERR(d) == -ECHILD) {
        // A rename raced: start again from an ancestor.
        d = find_ancestor(sb, real, layer);
      }
      if (IS_ERR(d)) {
        err = (int)PTR_ERR(d);
      } else {
        // `connected` always owns one reference, so the old one is dropped as the new one takes
        // its place; the error exit relies on this too.
        dput(connected);
        connected = d;
      }
    }
    dput(next);
  }
  if (err) {
    ovl_warn_ratelimited("failed to lookup by real (%pd2, layer=%d, connected=%pd2, err=%i)\n", real,
                         layer->index, connected, err);
    dput(connected);
    return (struct dentry *)ERR_PTR(err);
  }
  return connected;
}

// When `upper` is null, `lower` must be set. Directories are looked up by path, everything else
// goes through obtain_alias.
struct dentry *get_dentry(struct super_block *sb, struct dentry *upper, struct ovl_lower_ref *lower,
                          struct dentry *index) {
  struct ovl_fs_state *ofs = OVL_FS(sb);
  struct ovl_layer_desc *layer = upper ? &ofs->layer_table[0] : lower->layer;
  struct dentry *real = upper ? upper : index ? index : lower->dentry;
  if (!d_is_dir(real)) return obtain_alias(sb, upper, lower, index);
  // Such a directory has no usable path to the layer root, so lookup_real could not walk it.
  if ((real->d_flags & DF_DISCONNECTED) || d_unhashed(real)) return (struct dentry *)ERR_PTR(-ENOENT);
  return lookup_real(sb, real, layer);
}

struct dentry *decode_upper(struct super_block *sb, const struct ovl_handle_record *rec) {
  struct ovl_fs_state *ofs = OVL_FS(sb);
  if (!ovl_has_upper(ofs)) return (struct dentry *)ERR_PTR(-EACCES);
  struct dentry *upper = ovl_decode_real_handle(rec, &ofs->layer_table[0], true);
  if (IS_ERR_OR_NULL(upper)) return upper;
  struct dentry *dentry = get_dentry(sb, upper, nullptr, nullptr);
  // The real dentry is needed only during the lookup; the overlay dentry holds its own references.
  dput(upper);
  return dentry;
}

struct dentry *decode_lower(struct super_block *sb, const struct ovl_handle_record *rec) {
  struct ovl_fs_state *ofs = OVL_FS(sb);
  struct ovl_lower_ref origin = {nullptr, nullptr};
  struct dentry *index = nullptr, *dentry = nullptr;
  // This first decode passes false and may give a disconnected directory. That is enough for the
  // cache and index attempts; only when they fail is the directory decoded again with true.
  int err = ovl_check_origin_fh(ofs, rec, false, nullptr, &origin);
  if (err) return (struct dentry *)ERR_PTR(err);
  // The overlay inode may be cached by its lower origin; a layer root is
  // cached as a trap only, and is found as the overlay root below.
  if ((!d_is_dir(origin.dentry) || !(origin.dentry->d_flags & DF_DISCONNECTED)) &&
      origin.dentry != layer_root(sb, origin.layer)) {
    struct inode *inode = ovl_inode_find_by_real(sb, origin.dentry, false);
    if (IS_ERR(inode)) {
      err = (int)PTR_ERR(inode);
      goto out;
    }
    if (inode) {
      // An inode may be cached without a dentry; the search then goes on through the index.
      dentry = d_find_any_alias(inode);
      iput(inode);
      if (dentry) goto out;
    }
  }
  // A copy of the origin is found through its index entry.
  if (ofs->index_dir) {
    index = ovl_index_entry_for_handle(ofs, rec);
    if (IS_ERR(index)) {
      err = (int)PTR_ERR(index);
      // The exit path calls dput on `index`, so an error pointer must not stay in it.
      index = nullptr;
      goto out;
    }
  }
  // A directory's index entry is not the directory itself but leads to the upper one, which is
  // then looked up by path. A non-directory's entry is passed on to get_dentry.
  if (index && d_is_dir(index)) {
    struct dentry *upper = ovl_index_upper(ofs, index);
    if (IS_ERR_OR_NULL(upper)) {
      dentry = upper;
      goto out;
    }
    dentry = get_dentry(sb, upper, nullptr, nullptr);
    dput(upper);
    goto out;
  }
  if (d_is_dir(origin.dentry)) {
    dput(origin.dentry);
    // Cleared so that the exit does not drop the same reference twice if the second decode fails.
    origin = {nullptr, nullptr};
    err = ovl_check_origin_fh(ofs, rec, true, nullptr, &origin);
    if (err) goto out;
  }
  // The index entry is used only if the origin stored on it matches the decoded object; otherwise
  // it would join two unrelated files.
  if (index) {
    err = ovl_verify_set_fh(index, ovl_xattr::origin, origin.dentry, false, false);
    if (err) goto out;
  }
  dentry = get_dentry(sb, nullptr, &origin, index);
out:
  dput(origin.dentry);
  dput(index);
  return err ? (struct dentry *)ERR_PTR(err) : dentry;
}

struct dentry *ovl_fh_to_dentry(struct super_block *sb, struct fid *fid, int fh_len, int fh_type) {
  int bytes = fh_len * 4;
  const u8 *buf = (const u8 *)fid;
  u8 *copy = nullptr;
  struct dentry *dentry;
  int flags = 0;
  if (fh_type == OVL_FILEID_V0) {
    // The length is a multiple of four, so any positive value is at least 4 and the `bytes - 3`
    // below stays positive.
    if (bytes <= 0) return (struct dentry *)ERR_PTR(-EINVAL);
    copy = (u8 *)kzalloc((size_t)bytes, GFP_KERNEL);
    if (!copy) return (struct dentry *)ERR_PTR(-ENOMEM);
    // Shifts the older form by three so that both forms have their record at `buf + 3`. Of 32
    // bytes, the first 29 are copied.
    memcpy(copy + 3, fid, (size_t)bytes - 3);
    buf = copy;
  } else if (fh_type != OVL_FILEID_V1) {
    return (struct dentry *)ERR_PTR(-EINVAL);
  }
  const auto *rec = (const struct ovl_handle_record *)(buf + 3);
  // The length is tested before the record is touched, and the flags are read only after
  // validation, so a rejected handle is logged with flags 0.
  int err = bytes < 24 ? -EINVAL : ovl_handle_validate(rec, (size_t)bytes - 3);
  if (err) {
    dentry = (struct dentry *)ERR_PTR(err);
  } else {
    flags = rec->flags;
    dentry = (flags & OVL_FH_FLAG_PATH_UPPER) ? decode_upper(sb, rec) : decode_lower(sb, rec);
  }
  // A stale handle is an ordinary result, such as for a deleted file, and is not logged.
  if (IS_ERR(dentry) && PTR_ERR(dentry) != -ESTALE)
    ovl_warn_ratelimited("failed to decode file handle (len=%d, type=%d, flags=%x, err=%i)\n", fh_len, fh_type,
                         flags, (int)PTR_ERR(dentry));
  kfree(copy);
  return dentry;
}

// Matches ovl_encode_fh, which makes no handle that names a parent.
struct dentry *ovl_fh_to_parent(struct super_block *, struct fid *, int, int) {
  ovl_warn_ratelimited("connectable file handles not supported; use 'no_subtree_check' exportfs option.\n");
  return (struct dentry *)ERR_PTR(-EACCES);
}

// Never reached: decoding gives only connected directories.
int ovl_get_name(struct dentry *, char *, struct dentry *) {
  WARN_ON(1);
  return -EIO;
}
struct dentry *ovl_get_parent(struct dentry *) {
  WARN_ON(1);
  return (struct dentry *)ERR_PTR(-EIO);
}

}  // namespace

// exportfs is left with no directory to reconnect: directories come connected from lookup_real or
// the inode cache, and the disconnected dentries made by obtain_alias are for non-directories
// only.
const struct export_ops ovl_export_operations = {
    .encode_fh = ovl_encode_fh,
    .fh_to_dentry = ovl_fh_to_dentry,
    .fh_to_parent = ovl_fh_to_parent,
    .get_name = ovl_get_name,
    .get_parent = ovl_get_parent,
};
