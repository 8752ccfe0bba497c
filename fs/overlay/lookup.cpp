// Lookup through the layers: a name is looked up in the upper directory and
// then in each lower one, top to bottom, until an entry hides what lies
// below (a whiteout, an opaque directory or a non-directory).  Directories
// found in several layers merge; a redirect attribute continues the search
// below under another name or path; the index maps a lower origin to its
// copy.  Also the overlay dentry operations.
#include "ovl.h"
#include "attrs.h"

#include "nolvo/cred.h"
#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/exportfs.h"
#include "nolvo/hex.h"
#include "nolvo/mount.h"
#include "nolvo/namei.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/xattr.h"

namespace {

struct ovl_lookup_state {
  struct super_block *sb;
  const char *name;
  int len;
  bool is_dir;
  bool opaque;
  bool stop;
  bool last;
  char *redirect;  // owned; `name` points into it once a redirect is followed
  bool metacopy;
};

// Takes a redirect read from `d`: the new name is the first `prefix` bytes
// of the current one, the redirect, and the rest of the path; an absolute
// redirect replaces the path up to the rest.
int take_redirect(struct ovl_lookup_state *st, struct dentry *d, int prefix, const char *rest, int restlen) {
  char *redir = ovl_get_redirect_xattr(d, 0);
  if (IS_ERR(redir)) return (int)PTR_ERR(redir);
  if (!redir) return 0;
  bool absolute = redir[0] == '/';
  int keep = absolute ? 0 : prefix;
  int rlen = (int)strlen(redir);
  char *buf = (char *)kmalloc((size_t)(keep + rlen + restlen + 1), GFP_KERNEL);
  if (!buf) {
    kfree(redir);
    return -ENOMEM;
  }
  memcpy(buf, st->name, (size_t)keep);
  memcpy(buf + keep, redir, (size_t)rlen);
  memcpy(buf + keep + rlen, rest, (size_t)restlen);
  buf[keep + rlen + restlen] = 0;
  kfree(redir);
  // A descendant's absolute redirect overrides an opaque ancestor.
  if (absolute) st->stop = false;
  kfree(st->redirect);
  st->redirect = buf;
  st->name = buf;
  st->len = keep + rlen + restlen;
  return 0;
}

// One component in one layer.
int lookup_component(struct dentry *base, struct ovl_lookup_state *st, const char *name, int len, int prefix,
                     const char *rest, int restlen, struct dentry **ret, bool drop_negative) {
  bool last_element = restlen == 0;
  struct dentry *d = lookup_one_len_unlocked(name, base, len);
  if (IS_ERR(d)) {
    int err = (int)PTR_ERR(d);
    return err == -ENOENT || err == -ENAMETOOLONG ? 0 : err;
  }
  if (d_is_negative(d)) {
    if (drop_negative && d->d_count == 1) d_drop(d);
    dput(d);
    return 0;
  }
  int err;
  if (ovl_dentry_is_weird(d)) {
    err = -EREMOTE;
    goto fail;
  }
  if (ovl_is_whiteout_entry(d)) {
    st->opaque = st->stop = true;
    dput(d);
    return 0;
  }
  if (last_element && st->metacopy && !d_is_reg(d)) {
    st->stop = true;
    dput(d);
    return 0;
  }
  if (!d_is_dir(d)) {
    if (st->is_dir || !last_element) {
      st->stop = true;
      dput(d);
      return 0;
    }
    err = ovl_check_metacopy_xattr(d);
    if (err < 0) goto fail;
    st->metacopy = err;
    st->stop = !st->metacopy;
    if (!st->metacopy || st->last) goto out;
  } else {
    if (ovl_is_trap_inode(st->sb, d_inode(d))) {
      err = -ELOOP;
      goto fail;
    }
    if (last_element) st->is_dir = true;
    if (st->last) goto out;
    if (ovl_dir_attr_is_set(d, ovl_xattr::opaque)) {
      st->stop = true;
      if (last_element) st->opaque = true;
      goto out;
    }
  }
  err = take_redirect(st, d, prefix, rest, restlen);
  if (err) goto fail;
out:
  *ret = d;
  return 0;
fail:
  dput(d);
  return err;
}

// The whole name (one component, or an absolute redirect path) in one layer.
int lookup_in_layer(struct dentry *base, struct ovl_lookup_state *st, struct dentry **ret, bool drop_negative) {
  *ret = nullptr;
  if (st->name[0] != '/')
    return lookup_component(base, st, st->name, st->len, 0, "", 0, ret, drop_negative);
  struct dentry *dentry = dget(base);
  int pos = 0, left = st->len;
  for (;;) {
    if (st->name[pos] != '/') {
      WARN(1, "overlayfs: bad redirect %s\n", st->name);
      dput(dentry);
      return -EIO;
    }
    pos++;
    int end = pos;
    while (end < st->len && st->name[end] != '/') end++;
    if (end == pos) {  // a trailing slash
      *ret = dentry;
      return 0;
    }
    struct dentry *next = nullptr;
    int restlen = st->len - end;
    int err = lookup_component(dentry, st, st->name + pos, end - pos, pos, st->name + end, restlen, &next,
                               drop_negative);
    dput(dentry);
    if (err) return err;
    if (!next) return 0;
    // The rest of the path follows what was looked up (or the redirect that replaced it).
    // An opaque directory on the way stops the layers below, not this walk.
    pos = st->len - restlen;
    if (pos >= st->len || !d_is_dir(next)) {
      *ret = next;
      return 0;
    }
    if (st->len - pos >= left) {
      WARN(1, "overlayfs: bad redirect %s\n", st->name);
      dput(next);
      return -EIO;
    }
    left = st->len - pos;
    dentry = next;
  }
}

// The lower object an upper copy came from, found again from the handle
// record in its "origin" attribute: 0 with a referenced lower (or none when
// there is no usable record or the origin is unknown), or an error.
int find_origin(struct ovl_fs_state *ofs, struct dentry *upper, struct ovl_lower_ref *found) {
  found->dentry = nullptr;
  struct ovl_handle_buf *fh = ovl_get_fh(upper, ovl_xattr::origin);
  if (IS_ERR_OR_NULL(fh)) return fh ? (int)PTR_ERR(fh) : 0;
  int err = ovl_check_origin_fh(ofs, &fh->rec, false, upper, found);
  kfree(fh);
  return err == -ESTALE ? 0 : err;
}

}  // namespace

// A connected directory must still be hashed and below the layer's root.
static int acceptable_decode(void *ctx, struct dentry *dentry) {
  if (!d_is_dir(dentry)) return 1;
  if (d_unhashed(dentry)) return 0;
  return is_subdir(dentry, ((struct mount *)ctx)->mnt_root);
}

struct dentry *ovl_decode_real_handle(const struct ovl_handle_record *rec, struct ovl_layer_desc *layer,
                                      bool connected) {
  if (memcmp(rec->uuid, layer->layer_fs->fs_super->s_uuid, sizeof(rec->uuid))) return nullptr;
  if (rec->len < sizeof(struct ovl_handle_record)) return nullptr;
  int words = (int)(rec->len - sizeof(struct ovl_handle_record)) / 4;
  struct mount *mnt = layer->clone_mnt;
  // The real handle follows the header; copy it to an aligned buffer.
  u32 handle[128 / 4];
  size_t bytes = (size_t)words * 4;
  if (bytes > sizeof(handle)) return nullptr;
  memcpy(handle, rec->handle_bytes, bytes);
  struct dentry *real = exportfs_decode_fh(mnt, (struct fid *)(void *)handle, words, rec->type,
                                           connected ? acceptable_decode : nullptr, mnt);
  if (IS_ERR(real)) {
    if (PTR_ERR(real) == -ESTALE && !(rec->flags & OVL_FH_FLAG_PATH_UPPER)) return nullptr;
    return real;
  }
  if (ovl_dentry_is_weird(real)) {
    dput(real);
    return nullptr;
  }
  return real;
}

int ovl_check_origin_fh(struct ovl_fs_state *ofs, const struct ovl_handle_record *rec, bool connected,
                        struct dentry *upper, struct ovl_lower_ref *found) {
  struct dentry *origin = nullptr;
  struct ovl_layer_desc *layer = nullptr;
  for (u32 i = 1; i < ofs->layer_count; i++) {
    layer = &ofs->layer_table[i];
    if (layer->fs_index != 0 && layer->layer_fs->uuid_unusable) continue;
    origin = ovl_decode_real_handle(rec, layer, connected);
    if (origin) break;
  }
  if (!origin) return -ESTALE;
  if (IS_ERR(origin)) return (int)PTR_ERR(origin);
  if (upper && !ovl_is_whiteout_entry(upper) && d_is_negative(origin)) {
    dput(origin);
    return -ESTALE;
  }
  if (upper && !ovl_is_whiteout_entry(upper) && ((d_inode(upper)->i_mode ^ d_inode(origin)->i_mode) & S_IFMT)) {
    ovl_warn_ratelimited("invalid origin (%pd2, ftype=%x, origin ftype=%x).\n", upper,
                         d_inode(upper)->i_mode & S_IFMT, d_inode(origin)->i_mode & S_IFMT);
    dput(origin);
    return -EIO;
  }
  found->layer = layer;
  found->dentry = origin;
  return 0;
}

namespace {

// The lowercase hexadecimal text of `len` bytes.
char *hex_name(const u8 *bytes, size_t len) {
  char *name = (char *)kmalloc(len * 2 + 1, GFP_KERNEL);
  if (!name) return (char *)ERR_PTR(-ENOMEM);
  *bin2hex(name, bytes, len) = 0;
  return name;
}

// A positive entry of the index directory: null when absent, or an error.
struct dentry *index_entry_lookup(struct ovl_fs_state *ofs, const char *name) {
  struct dentry *index = lookup_one_len_unlocked(name, ofs->index_dir, (int)strlen(name));
  if (IS_ERR(index)) return PTR_ERR(index) == -ENOENT ? nullptr : index;
  if (d_is_negative(index)) {
    dput(index);
    return nullptr;
  }
  return index;
}

}  // namespace

char *ovl_index_name_of(struct dentry *origin) {
  struct ovl_handle_buf *fh = ovl_encode_real_handle(origin, false);
  if (IS_ERR(fh)) return (char *)fh;
  char *name = hex_name((const u8 *)&fh->rec, fh->rec.len);
  kfree(fh);
  return name;
}

struct dentry *ovl_lookup_index(struct ovl_fs_state *ofs, struct dentry *upper, struct dentry *origin, bool verify) {
  char *name = ovl_index_name_of(origin);
  if (IS_ERR(name)) return (struct dentry *)name;
  struct dentry *index = index_entry_lookup(ofs, name);
  if (IS_ERR(index)) {
    ovl_warn_ratelimited("failed inode index lookup (ino=%lu, key=%.*s, err=%i);\noverlayfs: mount with '-o "
                         "index=off' to disable inodes index.\n",
                         d_inode(origin)->i_ino, (int)strlen(name), name, (int)PTR_ERR(index));
    goto out;
  }
  if (!index) goto out;
  if (ovl_is_whiteout_entry(index) && !verify) {
    // A stale exported handle.
    dput(index);
    index = (struct dentry *)ERR_PTR(-ESTALE);
    goto out;
  }
  if (ovl_dentry_is_weird(index) || ovl_is_whiteout_entry(index) || ((d_inode(index)->i_mode ^ d_inode(origin)->i_mode) & S_IFMT)) {
    ovl_warn_ratelimited("bad index found (index=%pd2, ftype=%x, origin ftype=%x).\n", index,
                         d_inode(index)->i_mode & S_IFMT, d_inode(origin)->i_mode & S_IFMT);
    dput(index);
    index = (struct dentry *)ERR_PTR(-EIO);
    goto out;
  }
  if (d_is_dir(origin) && verify) {
    int err;
    if (!upper) {
      ovl_warn_ratelimited("suspected uncovered redirected dir found (origin=%pd2, index=%pd2).\n", origin, index);
      err = -EIO;
    } else {
      err = ovl_verify_set_fh(index, ovl_xattr::upper, upper, true, false);
      if (err == -ESTALE)
        ovl_warn_ratelimited("suspected multiply redirected dir found (upper=%pd2, origin=%pd2, index=%pd2).\n",
                             upper, origin, index);
    }
    if (err) {
      dput(index);
      index = (struct dentry *)ERR_PTR(-EIO);
    }
  } else if (upper && d_inode(upper) != d_inode(index)) {
    dput(index);
    index = nullptr;
  }
out:
  kfree(name);
  return index;
}

struct dentry *ovl_index_entry_for_handle(struct ovl_fs_state *ofs, const struct ovl_handle_record *rec) {
  char *name = hex_name((const u8 *)rec, rec->len);
  if (IS_ERR(name)) return (struct dentry *)name;
  struct dentry *index = index_entry_lookup(ofs, name);
  kfree(name);
  if (IS_ERR_OR_NULL(index)) return index;
  int err = ovl_is_whiteout_entry(index) ? -ESTALE : ovl_dentry_is_weird(index) ? -EIO : 0;
  if (err) {
    dput(index);
    return (struct dentry *)ERR_PTR(err);
  }
  return index;
}

struct dentry *ovl_index_upper(struct ovl_fs_state *ofs, struct dentry *index) {
  if (!d_is_dir(index)) return dget(index);
  struct ovl_handle_buf *fh = ovl_get_fh(index, ovl_xattr::upper);
  if (!fh) return nullptr;
  if (IS_ERR(fh)) return (struct dentry *)ERR_PTR(PTR_ERR(fh));
  struct dentry *upper = ovl_decode_real_handle(&fh->rec, &ofs->layer_table[0], true);
  kfree(fh);
  if (IS_ERR(upper)) return upper;
  if (!upper) return (struct dentry *)ERR_PTR(-ESTALE);
  if (!d_is_dir(upper)) {
    ovl_warn_ratelimited("invalid index upper (%pd2, upper=%pd2).\n", index, upper);
    dput(upper);
    return (struct dentry *)ERR_PTR(-EIO);
  }
  return upper;
}

int ovl_verify_index(struct ovl_fs_state *ofs, struct dentry *index) {
  if (d_is_negative(index)) return 0;
  struct inode *inode = d_inode(index);
  size_t namelen = index->d_name.len;
  const char *name = (const char *)index->d_name.name;
  struct ovl_handle_buf *fh = nullptr;
  struct dentry *upper = nullptr;
  struct ovl_lower_ref origin = {nullptr, nullptr};
  int err = -EINVAL;
  // At least a whole header; the text holds two digits per byte.
  if (namelen < 2 * sizeof(struct ovl_handle_record) || (namelen & 1)) goto fail;
  fh = (struct ovl_handle_buf *)kzalloc(sizeof(struct ovl_handle_buf) + namelen / 2, GFP_KERNEL);
  if (!fh) {
    err = -ENOMEM;
    goto fail;
  }
  if (hex2bin((u8 *)&fh->rec, name, namelen / 2)) goto fail;
  err = ovl_handle_validate(&fh->rec, namelen / 2);
  if (err) goto fail;
  // A stale-handle marker, or a directory entry of no use without export.
  if (ovl_is_whiteout_entry(index) || (d_is_dir(index) && !ofs->opts.nfs_export)) {
    err = 0;
    goto out;
  }
  upper = ovl_index_upper(ofs, index);
  if (IS_ERR(upper)) {
    err = (int)PTR_ERR(upper);
    upper = nullptr;
    if (err == -ESTALE) goto orphan;
    goto fail;
  }
  if (!upper) {
    err = -ESTALE;
    goto fail;
  }
  err = ovl_verify_handle(upper, ovl_xattr::origin, &fh->rec);
  if (err) goto fail;
  // A file whose every overlay name is gone keeps only its index entry.
  if (!d_is_dir(index) && inode->i_nlink == 1) {
    err = ovl_check_origin_fh(ofs, &fh->rec, false, index, &origin);
    if (err) goto fail;
    if (ovl_get_nlink(origin.dentry, index, 0) == 0) goto orphan;
  }
  err = 0;
  goto out;
orphan:
  ovl_warn_ratelimited("orphan index entry (%pd2, ftype=%x, nlink=%u)\n", index, inode->i_mode & S_IFMT,
                       inode->i_nlink);
  err = -ENOENT;
  goto out;
fail:
  ovl_warn_ratelimited("failed to verify index (%pd2, ftype=%x, err=%i)\n", index, inode->i_mode & S_IFMT, err);
out:
  dput(origin.dentry);
  dput(upper);
  kfree(fh);
  return err;
}

void ovl_stack_update_reval(struct dentry *dentry, struct dentry *upper, unsigned int mask) {
  unsigned int flags = upper ? upper->d_flags & mask : 0;
  struct ovl_dentry_stack *oe = OVL_E(dentry);
  for (unsigned int i = 0; oe && i < oe->lower_count; i++) flags |= oe->lower[i].dentry->d_flags & mask;
  dentry->d_flags = (dentry->d_flags & ~mask) | flags;
}

struct dentry *ovl_lookup(struct inode *, struct dentry *dentry, unsigned int) {
  struct super_block *sb = dentry->d_sb;
  struct ovl_fs_state *ofs = OVL_FS(sb);
  struct ovl_dentry_stack *poe = OVL_E(dentry->d_parent);
  struct ovl_dentry_stack *roe = OVL_E(sb->s_root);
  struct dentry *upperdir = ovl_upper_dentry_of(dentry->d_parent);
  if ((long)dentry->d_name.len > ofs->name_max) return (struct dentry *)ERR_PTR(-ENAMETOOLONG);
  struct ovl_lookup_state st = {sb, (const char *)dentry->d_name.name, (int)dentry->d_name.len, false, false,
                                false, ofs->opts.follow_redirects ? false : !poe->lower_count, nullptr, false};
  const struct cred *old = ovl_creds_begin(sb);
  struct dentry *upper = nullptr, *index = nullptr;
  struct ovl_lower_ref *stack = nullptr, origin = {nullptr, nullptr};
  // The origin the index is looked up by: the decoded or verified origin of
  // an upper entry, else the first lower entry found.
  struct dentry *index_origin = nullptr;
  char *upper_redirect = nullptr;
  unsigned int ctr = 0;
  bool upperopaque = false, upper_metacopy = false;
  struct ovl_dentry_stack *oe = nullptr;
  struct inode *inode = nullptr;
  int err = 0;
  if (upperdir) {
    err = lookup_in_layer(upperdir, &st, &upper, true);
    if (err) goto out;
    if (upper && upper->d_sb->s_magic == OVERLAYFS_SUPER_MAGIC) {
      err = -EREMOTE;
      goto out;
    }
    upperopaque = st.opaque;
    upper_metacopy = upper && st.metacopy;
    // A copied-up non-directory names the lower object it came from.
    if (upper && !d_is_dir(upper)) {
      err = find_origin(ofs, upper, &origin);
      if (err) goto out;
    }
    // An absolute redirect takes the lower directories from the root.
    if (st.redirect && st.redirect[0] == '/') poe = roe;
    // The upper directory's own redirect; lower layers may bring others.
    if (st.redirect) {
      upper_redirect = kstrdup(st.redirect, GFP_KERNEL);
      if (!upper_redirect) {
        err = -ENOMEM;
        goto out;
      }
    }
  }
  if (!st.stop && poe->lower_count) {
    stack = (struct ovl_lower_ref *)kcalloc(ofs->layer_count, sizeof(struct ovl_lower_ref), GFP_KERNEL);
    if (!stack) {
      err = -ENOMEM;
      goto out;
    }
  }
  for (unsigned int i = 0; !st.stop && i < poe->lower_count; i++) {
    struct ovl_lower_ref lower = poe->lower[i];
    st.last = ofs->opts.follow_redirects ? (unsigned int)lower.layer->index == roe->lower_count
                                         : i == poe->lower_count - 1;
    struct dentry *this_dentry = nullptr;
    err = lookup_in_layer(lower.dentry, &st, &this_dentry, false);
    if (err) goto out;
    if (!this_dentry) continue;
    if ((upper_metacopy || st.metacopy) && !ofs->opts.metacopy) {
      dput(this_dentry);
      ovl_warn_ratelimited("refusing to follow metacopy origin for (%pd2)\n", dentry);
      err = -EPERM;
      goto out;
    }
    if (upper && !ctr && st.is_dir && d_is_dir(this_dentry)) {
      // The first lower directory of a merged one becomes the upper directory's origin.
      if (!ofs->xattr_unsupported && ovl_getxattr(upper, ovl_xattr::origin, nullptr, 0) < 0) {
        err = mnt_want_write(ofs->upper.mnt);
        if (!err) {
          err = ovl_set_origin_attr(ofs, this_dentry, upper);
          if (!err) err = ovl_mark_impure(dentry->d_parent, upperdir);
          mnt_drop_write(ofs->upper.mnt);
        }
        if (err) {
          dput(this_dentry);
          goto out;
        }
      }
      // With every file indexed, a directory whose origin is not this one is not merged.
      if (ovl_verify_lower_origin(sb)) {
        if (ovl_verify_set_fh(upper, ovl_xattr::origin, this_dentry, false, false)) {
          dput(this_dentry);
          break;
        }
        index_origin = this_dentry;
      }
    }
    // With the index on, the data below a metadata-only copy must be its recorded origin.
    if (upper && !ctr && !d_is_dir(upper) && ofs->opts.index && origin.dentry) {
      err = ovl_verify_set_fh(upper, ovl_xattr::origin, this_dentry, false, false);
      if (err) {
        dput(this_dentry);
        goto out;
      }
      index_origin = this_dentry;
    }
    if (st.metacopy && ctr) {
      dput(this_dentry);  // intermediate metadata-only copies are not kept
    } else {
      stack[ctr].layer = lower.layer;
      stack[ctr].dentry = this_dentry;
      ctr++;
    }
    if (st.redirect && !ofs->opts.follow_redirects) {
      ovl_warn_ratelimited("refusing to follow redirect for (%pd2)\n", dentry);
      err = -EPERM;
      goto out;
    }
    if (st.stop) break;
    // An absolute redirect continues in the root's layers below this one.
    if (st.redirect && st.redirect[0] == '/' && poe != roe) {
      poe = roe;
      i = (unsigned int)lower.layer->index - 1;
    }
  }
  if (st.metacopy || (upper_metacopy && !ctr)) {
    err = -EIO;
    goto out;
  }
  // A copied-up non-directory hides the lower name: its origin record says
  // which lower object it came from (for its inode number and device).
  if (upper && !d_is_dir(upper) && !ctr && origin.dentry) {
    if (!stack) stack = (struct ovl_lower_ref *)kcalloc(1, sizeof(struct ovl_lower_ref), GFP_KERNEL);
    if (!stack) {
      err = -ENOMEM;
      goto out;
    }
    stack[ctr++] = origin;
    origin.dentry = nullptr;
    index_origin = stack[0].dentry;
  }
  // Without an upper entry the first lower entry is the origin; a
  // metadata-only upper whose origin could not be decoded has none.
  if (!upper && ctr) index_origin = stack[0].dentry;
  // The index maps a lower origin to its copy: another name of a copied-up
  // hard link, or any copied object when every file is indexed.
  if (index_origin && ofs->index_dir && (!d_is_dir(index_origin) || ovl_index_all_files(sb))) {
    index = ovl_lookup_index(ofs, upper, index_origin, true);
    if (IS_ERR(index)) {
      err = (int)PTR_ERR(index);
      index = nullptr;
      goto out;
    }
  }
  oe = ovl_stack_alloc(ctr);
  if (!oe) {
    err = -ENOMEM;
    goto out;
  }
  oe->lower_count = ctr;
  for (unsigned int i = 0; i < ctr; i++) oe->lower[i] = stack[i];
  ctr = 0;
  if (upperopaque) oe->flags |= OVL_E_OPAQUE;
  if (upper) oe->flags |= OVL_E_UPPER_ALIAS;
  dentry->d_fsdata = oe;
  // Without an upper under this name the index entry serves as the upper
  // object, with its redirect and its metadata-only marker.
  if (!upper && index) {
    if (d_is_dir(index)) {
      char *redir = ovl_get_redirect_xattr(index, 0);
      err = (int)PTR_ERR_OR_ZERO(redir);
      if (!err) {
        kfree(upper_redirect);
        upper_redirect = redir;
      }
    } else {
      err = ovl_check_metacopy_xattr(index);
      if (err > 0) upper_metacopy = true;
      if (err > 0) err = 0;
    }
    if (err) {
      dentry->d_fsdata = nullptr;
      ovl_stack_free(oe);
      goto out;
    }
  }
  ovl_stack_update_reval(dentry, upper ? upper : index, DF_OP_REVALIDATE | DF_OP_WEAK_REVALIDATE);
  if (upper || oe->lower_count) {
    struct ovl_inode_request req = {};
    req.upper = upper ? upper : dget(index);
    upper = nullptr;  // the request holds it now
    req.lower_refs = oe->lower_count ? &oe->lower[0] : nullptr;
    req.index = index != nullptr;
    req.lower_count = oe->lower_count;
    // Below an intermediate metadata-only copy, the last entry holds the data.
    if (oe->lower_count >= 2 && !d_is_dir(oe->lower[0].dentry)) req.lower_data = ovl_lower_data_dentry_of(dentry);
    if (upper_redirect && req.upper && d_is_dir(req.upper)) {
      req.redirect = upper_redirect;
      upper_redirect = nullptr;
    }
    bool has_upper = req.upper != nullptr;
    inode = ovl_get_inode(sb, &req);
    if (IS_ERR(inode)) {
      err = (int)PTR_ERR(inode);
      inode = nullptr;
      dentry->d_fsdata = nullptr;
      ovl_stack_free(oe);
      goto out;
    }
    // A metadata-only upper copy takes its data from the lower file found below it.
    if (upper_metacopy && oe->lower_count) OVL_I(inode)->flags &= ~OVL_I_UPPERDATA;
    else if (has_upper) OVL_I(inode)->flags |= OVL_I_UPPERDATA;
  }
out:
  revert_creds(old);
  for (unsigned int i = 0; i < ctr; i++) dput(stack[i].dentry);
  kfree(stack);
  kfree(st.redirect);
  kfree(upper_redirect);
  dput(origin.dentry);
  dput(upper);
  dput(index);
  if (err) return (struct dentry *)ERR_PTR(err);
  return d_splice_alias(inode, dentry);
}

namespace {

int revalidate_one(struct dentry *d, unsigned int flags, bool weak) {
  if (!d->d_op) return 1;
  if (weak) return d->d_op->weak_revalidate ? d->d_op->weak_revalidate(d, flags) : 1;
  if (!d->d_op->revalidate) return 1;
  int r = d->d_op->revalidate(d, flags);
  if (r == 0) {
    if (!(flags & LF_RCU)) d_invalidate(d);
    return -ESTALE;
  }
  return r;
}

int revalidate_all(struct dentry *dentry, unsigned int flags, bool weak) {
  int r = 1;
  struct dentry *upper = ovl_upper_dentry_of(dentry);
  if (upper) r = revalidate_one(upper, flags, weak);
  struct ovl_dentry_stack *oe = OVL_E(dentry);
  for (unsigned int i = 0; r > 0 && oe && i < oe->lower_count; i++) r = revalidate_one(oe->lower[i].dentry, flags, weak);
  return r;
}

int ovl_revalidate(struct dentry *dentry, unsigned int flags) { return revalidate_all(dentry, flags, false); }
int ovl_weak_revalidate(struct dentry *dentry, unsigned int flags) { return revalidate_all(dentry, flags, true); }

void ovl_release(struct dentry *dentry) {
  ovl_stack_release(OVL_E(dentry));
  dentry->d_fsdata = nullptr;
}

// The real dentry of the given real inode, or with none given the one
// holding the object's data: the upper one, or the last lower one (the data
// holder below a metadata-only copy), itself resolved when it is stacked.
struct dentry *ovl_d_real(struct dentry *dentry, const struct inode *inode) {
  struct dentry *real = nullptr;
  if (inode && d_inode(dentry) == inode) return dentry;
  if (!d_is_reg(dentry)) {
    if (!inode) return dentry;
    goto bug;
  }
  {
    struct dentry *upper = ovl_upper_dentry_of(dentry);
    if (upper && inode && d_inode(upper) == inode) return upper;
    if (upper && !inode && ovl_inode_has_upper_data(d_inode(dentry))) return upper;
    struct dentry *lower = ovl_lower_data_dentry_of(dentry);
    if (!lower) goto bug;
    real = lower;
    if (lower->d_sb->s_magic == OVERLAYFS_SUPER_MAGIC && lower->d_op && lower->d_op->underlying)
      real = lower->d_op->underlying(lower, inode);
    if (!inode || d_inode(real) == inode) return real;
  }
bug:
  WARN(1, "%s(%pd4, %s:%lu): real dentry (%p/%lu) not found\n", "ovl_d_real", dentry,
       inode ? inode->i_sb->s_id : "NULL", inode ? inode->i_ino : 0ul, real,
       real && d_inode(real) ? d_inode(real)->i_ino : 0ul);
  return dentry;
}

}  // namespace

int ovl_path_step(int idx, struct dentry *dentry, struct path *path) {
  struct ovl_dentry_stack *oe = OVL_E(dentry);
  unsigned int count = oe ? oe->lower_count : 0;
  struct dentry *upper = ovl_upper_dentry_of(dentry);
  if (WARN_ON(idx < 0 || (unsigned int)idx > count)) return -1;
  if (idx == 0 && upper) {
    path->mnt = OVL_FS(dentry->d_sb)->layer_table[0].clone_mnt;
    path->dentry = upper;
    return count ? 1 : -1;
  }
  if (idx == 0) idx = 1;
  if (WARN_ON((unsigned int)idx > count)) return -1;
  path->mnt = oe->lower[idx - 1].layer->clone_mnt;
  path->dentry = oe->lower[idx - 1].dentry;
  return (unsigned int)idx < count ? idx + 1 : -1;
}

const struct dentry_ops ovl_dentry_operations = {
    .revalidate = ovl_revalidate,
    .weak_revalidate = ovl_weak_revalidate,
    .release = ovl_release,
    .underlying = ovl_d_real,
};

// Whether a lower layer below the parent still shows this name (so that
// removing it must leave a whiteout).  A lookup error counts as an entry.
bool ovl_lower_has_entry(struct dentry *dentry) {
  if (d_is_negative(dentry)) return OVL_E(dentry) && (OVL_E(dentry)->flags & OVL_E_OPAQUE);
  if (!ovl_upper_dentry_of(dentry)) return true;
  struct ovl_dentry_stack *poe = OVL_E(dentry->d_parent);
  bool found = false;
  const struct cred *old = ovl_creds_begin(dentry->d_sb);
  for (unsigned int i = 0; poe && i < poe->lower_count; i++) {
    struct dentry *d = lookup_one_len_unlocked((const char *)dentry->d_name.name, poe->lower[i].dentry,
                                               (int)dentry->d_name.len);
    if (IS_ERR(d)) {
      if (PTR_ERR(d) == -ENOENT || PTR_ERR(d) == -ENAMETOOLONG) continue;
      found = true;
      break;
    }
    bool pos = d_is_positive(d);
    if (pos) found = !ovl_is_whiteout_entry(d);
    dput(d);
    if (pos) break;
  }
  revert_creds(old);
  return found;
}
