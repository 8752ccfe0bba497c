// The ext4 directory operations that change the namespace: create, mknod,
// mkdir, symlink, link, unlink, rmdir, rename (also exchanging two names,
// or leaving a whiteout under the old name) and tmpfile.  Each runs in one journal handle; inodes whose last link
// goes are put on the orphan list and freed at eviction.
#include "ext4.h"
#include "inline.h"
#include "xattr.h"
#include "ext4_dir.h"
#include "nolvo/buffer_head.h"
#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fs.h"
#include "nolvo/kernel.h"
#include "nolvo/namei.h"
#include "nolvo/namei_dir.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"

namespace {

constexpr int HANDLE_DIR = 4;

// Journal credits: one inode's data change (ext4_data_trans_credits), plus 12
// for a directory index split.
constexpr int INDEX_CREDITS = 12, TMPFILE_CREDITS = 10, SLOW_SYMLINK_FIRST_CREDITS = 10, WHITEOUT_CREDITS = 10;
int create_credits(struct super_block *sb) { return ext4_data_trans_credits(sb) + INDEX_CREDITS + 3; }
int link_credits(struct super_block *sb) { return ext4_data_trans_credits(sb) + INDEX_CREDITS + 1; }
int unlink_credits(struct super_block *sb) { return ext4_data_trans_credits(sb); }
int rename_credits(struct super_block *sb, bool exchange) {
  return 2 * ext4_data_trans_credits(sb) + (exchange ? 2 * INDEX_CREDITS : INDEX_CREDITS) + 2;
}
constexpr u32 EXT4_PROJINHERIT_FL = 0x20000000;

// Changes of a synchronous or dirsync directory (or mount) commit before they return.
bool dir_sync(const struct inode *dir) {
  return (dir->i_flags & (IF_SYNC | IF_DIRSYNC)) || (dir->i_sb->s_flags & (SB_SYNCHRONOUS | SB_DIRSYNC));
}

bool encrypted(const struct inode *inode) { return EXT4_I(inode)->i_flags & EXT4_ENCRYPT_FL; }
bool shut_down(const struct inode *inode) { return ext4_forced_shutdown(EXT4_SB(inode->i_sb)); }

// A directory that passes its project on to what it holds takes in only
// inodes of that project.
bool other_project(struct inode *dir, struct inode *inode) {
  return (EXT4_I(dir)->i_flags & EXT4_PROJINHERIT_FL) && EXT4_I(dir)->i_project_id != EXT4_I(inode)->i_project_id;
}

struct inode *new_inode_in(handle_t **handle, struct inode *dir, unsigned short mode, struct dentry *dentry,
                           int credits) {
  return __ext4_new_inode(handle, dir, mode, dentry ? &dentry->d_name : nullptr, 0, nullptr, 0, HANDLE_DIR,
                          __LINE__, credits);
}

int stop(handle_t *handle, const char *where) {
  return handle ? __ext4_journal_stop(where, __LINE__, handle) : 0;
}

int add_nondir(handle_t *handle, struct dentry *dentry, struct inode *inode) {
  struct inode *dir = d_inode(dentry->d_parent);
  int err = ext4_add_entry(handle, dentry, inode);
  if (!err) {
    err = ext4_journal_mark_inode_dirty(handle, inode, "ext4_add_nondir", __LINE__);
    ext4_fc_note_create_of(handle, inode, dentry);
    if (dir_sync(dir)) ext4_handle_sync(handle);
    d_instantiate_new(dentry, inode);
    return err;
  }
  drop_nlink(inode);
  ext4_orphan_add(handle, inode);
  unlock_new_inode(inode);
  return err;
}

int create_nondir(struct inode *dir, struct dentry *dentry, unsigned short mode, u32 rdev, const char *where) {
  int retries = 0, err;
  do {
    handle_t *handle = nullptr;
    struct inode *inode = new_inode_in(&handle, dir, mode, dentry, create_credits(dir->i_sb));
    err = (int)PTR_ERR_OR_ZERO(inode);
    if (!err) {
      if (S_ISREG(mode)) {
        ext4_pick_operations(inode);
      } else {
        init_special_inode(inode, inode->i_mode, rdev);
        ext4_pick_operations(inode);
      }
      err = add_nondir(handle, dentry, inode);
    }
    stop(handle, where);
    if (!IS_ERR(inode) && err) iput(inode);
  } while (err == -ENOSPC && ext4_alloc_retry_allowed(dir->i_sb, &retries));
  return err;
}

int ext4_create(struct inode *dir, struct dentry *dentry, unsigned short mode, bool) {
  return create_nondir(dir, dentry, (unsigned short)((mode & ~S_IFMT) | S_IFREG), 0, "ext4_create");
}

int ext4_mknod(struct inode *dir, struct dentry *dentry, unsigned short mode, u32 rdev) {
  return create_nondir(dir, dentry, mode, rdev, "ext4_mknod");
}

int ext4_mkdir(struct inode *dir, struct dentry *dentry, unsigned short mode) {
  if (ext4_dir_refuses_subdir(dir)) return -EMLINK;
  int retries = 0, err;
  do {
    handle_t *handle = nullptr;
    struct inode *inode = new_inode_in(&handle, dir, (unsigned short)((mode & ~S_IFMT) | S_IFDIR), dentry,
                                       create_credits(dir->i_sb));
    err = (int)PTR_ERR_OR_ZERO(inode);
    if (!err) {
      ext4_pick_operations(inode);
      err = ext4_dir_init_new(handle, dir, inode);
      if (!err) err = ext4_journal_mark_inode_dirty(handle, inode, "ext4_mkdir", __LINE__);
      if (!err) err = ext4_add_entry(handle, dentry, inode);
      if (!err) {
        ext4_dir_link_inc(dir);
        ext4_dir_index_flag_fix(dir);
        err = ext4_journal_mark_inode_dirty(handle, dir, "ext4_mkdir", __LINE__);
      }
      if (err) {
        clear_nlink(inode);
        ext4_orphan_add(handle, inode);
        unlock_new_inode(inode);
        int e2 = ext4_journal_mark_inode_dirty(handle, inode, "ext4_mkdir", __LINE__);
        if (e2) err = e2;
        stop(handle, "ext4_mkdir");
        iput(inode);
        continue;
      }
      ext4_fc_note_create_of(handle, inode, dentry);
      d_instantiate_new(dentry, inode);
      if (dir_sync(dir)) ext4_handle_sync(handle);
    }
    stop(handle, "ext4_mkdir");
  } while (err == -ENOSPC && ext4_alloc_retry_allowed(dir->i_sb, &retries));
  return err;
}

int ext4_symlink(struct inode *dir, struct dentry *dentry, const char *target) {
  struct super_block *sb = dir->i_sb;
  if (ext4_forced_shutdown(EXT4_SB(sb))) return -EIO;
  if (EXT4_I(dir)->i_flags & EXT4_ENCRYPT_FL) return -EOPNOTSUPP;
  size_t len = strlen(target);
  if (len + 1 > sb->s_blocksize) return -ENAMETOOLONG;
  handle_t *handle = nullptr;
  // A target that does not fit the block area goes through a second handle.
  struct inode *inode = new_inode_in(&handle, dir, S_IFLNK | 0777, dentry,
                                     len + 1 > sizeof(EXT4_I(dir)->i_block_area) ? SLOW_SYMLINK_FIRST_CREDITS
                                                                                : create_credits(sb));
  if (IS_ERR(inode)) {
    stop(handle, "ext4_symlink");
    return (int)PTR_ERR(inode);
  }
  int err;
  if (len + 1 > sizeof(EXT4_I(inode)->i_block_area)) {
    // The target goes through the page cache outside the first handle; the
    // inode sits on the orphan list meanwhile so that a crash frees it.
    ext4_set_block_symlink_operations(inode);
    drop_nlink(inode);
    err = ext4_orphan_add(handle, inode);
    stop(handle, "ext4_symlink");
    handle = nullptr;
    if (!err) err = __page_symlink(inode, target, (int)len + 1, true);
    if (!err) {
      handle = __ext4_journal_start_sb(sb, __LINE__, HANDLE_DIR, link_credits(sb), 0, 0);
      if (IS_ERR(handle)) {
        err = (int)PTR_ERR(handle);
        handle = nullptr;
      }
    }
    if (err) {
      clear_nlink(inode);
      unlock_new_inode(inode);
      iput(inode);
      return err;
    }
    set_nlink(inode, 1);
    ext4_orphan_del(handle, inode);
  } else {
    struct ext4_incore_inode *ei = EXT4_I(inode);
    ei->i_flags &= ~EXT4_EXTENTS_FL;
    memset(ei->i_block_area, 0, sizeof(ei->i_block_area));
    memcpy(ei->i_block_area, target, len + 1);
    inode->i_size = (loff_t)len;
    ext4_pick_operations(inode);
  }
  EXT4_I(inode)->i_disksize = inode->i_size;
  err = add_nondir(handle, dentry, inode);
  stop(handle, "ext4_symlink");
  if (err) iput(inode);
  return err;
}

}  // namespace

int __ext4_link(struct inode *dir, struct inode *inode, struct dentry *dentry) {
  int retries = 0, err;
  do {
    handle_t *handle = __ext4_journal_start_sb(dir->i_sb, __LINE__, HANDLE_DIR, link_credits(dir->i_sb), 0, 0);
    if (IS_ERR(handle)) return (int)PTR_ERR(handle);
    if (dir_sync(dir)) ext4_handle_sync(handle);
    inode->i_ctime = current_time(inode);
    ext4_dir_link_inc(inode);
    ihold(inode);
    err = ext4_add_entry(handle, dentry, inode);
    if (!err) {
      err = ext4_journal_mark_inode_dirty(handle, inode, "__ext4_link", __LINE__);
      // A tmpfile linked for the first time leaves the orphan list.
      if (inode->i_nlink == 1) ext4_orphan_del(handle, inode);
      d_instantiate(dentry, inode);
      ext4_fc_note_link_of(handle, inode, dentry);
    } else {
      drop_nlink(inode);
      iput(inode);
    }
    __ext4_journal_stop("__ext4_link", __LINE__, handle);
  } while (err == -ENOSPC && ext4_alloc_retry_allowed(dir->i_sb, &retries));
  return err;
}

int __ext4_unlink(handle_t *handle, struct inode *dir, const struct hashed_name *d_name, struct inode *inode) {
  struct ext4_disk_dir_entry *de;
  struct buffer_head *bh = __ext4_find_entry(dir, d_name, &de, nullptr);
  if (IS_ERR(bh)) return (int)PTR_ERR(bh);
  if (!bh) return -ENOENT;
  // Replay finds the name already pointing elsewhere when a later change
  // reached the disk: the directory stays, the inode still loses its link.
  bool keep_entry = false;
  if (de->inode != inode->i_ino) {
    if (!(EXT4_SB(dir->i_sb)->s_mount_state & EXT4_FC_REPLAY)) {
      brelse(bh);
      return -ENOENT;
    }
    keep_entry = true;
  }
  if (dir_sync(dir)) ext4_handle_sync(handle);
  int err = 0;
  if (!keep_entry) {
    err = ext4_delete_entry(handle, dir, de, bh);
    if (!err) {
      dir->i_ctime = dir->i_mtime = current_time(dir);
      ext4_dir_index_flag_fix(dir);
      err = ext4_journal_mark_inode_dirty(handle, dir, "__ext4_unlink", __LINE__);
    }
  }
  if (!err) {
    if (!inode->i_nlink)
      ext4_report_inode_warning(inode, "__ext4_unlink", __LINE__, "Deleting file '%.*s' with no links",
                                (int)d_name->len, d_name->name);
    else
      drop_nlink(inode);
    if (!inode->i_nlink) ext4_orphan_add(handle, inode);
    inode->i_ctime = current_time(inode);
    err = ext4_journal_mark_inode_dirty(handle, inode, "__ext4_unlink", __LINE__);
  }
  brelse(bh);
  return err;
}

namespace {

int ext4_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry) {
  struct inode *inode = d_inode(old_dentry);
  if (inode->i_nlink >= EXT4_LINK_MAX) return -EMLINK;
  if (encrypted(dir)) return -EOPNOTSUPP;
  if (other_project(dir, inode)) return -EXDEV;
  return __ext4_link(dir, inode, dentry);
}

// Finds the entry of `dentry` and checks that it still names `inode`.
struct buffer_head *entry_of(struct inode *dir, struct dentry *dentry, struct inode *inode,
                             struct ext4_disk_dir_entry **de) {
  struct buffer_head *bh = __ext4_find_entry(dir, &dentry->d_name, de, nullptr);
  if (IS_ERR(bh)) return bh;
  if (!bh) return (struct buffer_head *)ERR_PTR(-ENOENT);
  if (inode && (*de)->inode != inode->i_ino) {
    brelse(bh);
    return (struct buffer_head *)ERR_PTR(-ENOENT);
  }
  return bh;
}

int ext4_unlink(struct inode *dir, struct dentry *dentry) {
  struct inode *inode = d_inode(dentry);
  if (shut_down(dir)) return -EIO;
  handle_t *handle = __ext4_journal_start_sb(dir->i_sb, __LINE__, HANDLE_DIR, unlink_credits(dir->i_sb), 0, 0);
  if (IS_ERR(handle)) return (int)PTR_ERR(handle);
  int err = __ext4_unlink(handle, dir, &dentry->d_name, inode);
  if (!err) ext4_fc_note_unlink_of(handle, inode, dentry);
  __ext4_journal_stop("ext4_unlink", __LINE__, handle);
  return err;
}

int ext4_rmdir(struct inode *dir, struct dentry *dentry) {
  struct inode *inode = d_inode(dentry);
  struct ext4_disk_dir_entry *de;
  if (shut_down(dir)) return -EIO;
  struct buffer_head *bh = entry_of(dir, dentry, nullptr, &de);
  if (IS_ERR(bh)) return (int)PTR_ERR(bh);
  // The name leads elsewhere than the directory the VFS holds.
  if (de->inode != inode->i_ino) {
    brelse(bh);
    return -EFSCORRUPTED;
  }
  if (!ext4_empty_dir(inode)) {
    brelse(bh);
    return -ENOTEMPTY;
  }
  handle_t *handle = __ext4_journal_start_sb(dir->i_sb, __LINE__, HANDLE_DIR, unlink_credits(dir->i_sb), 0, 0);
  if (IS_ERR(handle)) {
    brelse(bh);
    return (int)PTR_ERR(handle);
  }
  if (dir_sync(dir)) ext4_handle_sync(handle);
  int err = ext4_delete_entry(handle, dir, de, bh);
  if (!err) {
    if (inode->i_nlink != 1 && inode->i_nlink != 2)
      ext4_report_inode_warning(inode, __func__, __LINE__, "empty directory '%.*s' has too many links (%u)", (int)dentry->d_name.len,
                         dentry->d_name.name, inode->i_nlink);
    inode->i_version++;
    clear_nlink(inode);
    inode->i_size = 0;
    EXT4_I(inode)->i_disksize = 0;
    ext4_orphan_add(handle, inode);
    inode->i_ctime = dir->i_ctime = dir->i_mtime = current_time(inode);
    err = ext4_journal_mark_inode_dirty(handle, inode, "ext4_rmdir", __LINE__);
    ext4_dir_link_dec(dir);
    ext4_dir_index_flag_fix(dir);
    int e2 = ext4_journal_mark_inode_dirty(handle, dir, "ext4_rmdir", __LINE__);
    if (!err) err = e2;
    ext4_fc_note_unlink_of(handle, inode, dentry);
  }
  brelse(bh);
  __ext4_journal_stop("ext4_rmdir", __LINE__, handle);
  return err;
}

// The ".." entry of a directory being moved, which must name its parent.
struct buffer_head *dotdot_of(struct inode *inode, struct inode *parent, struct ext4_disk_dir_entry **de) {
  bool inlined;
  struct buffer_head *bh = ext4_get_first_dir_block(inode, de, &inlined);
  if (IS_ERR(bh)) return bh;
  if ((*de)->inode != parent->i_ino) {
    brelse(bh);
    return (struct buffer_head *)ERR_PTR(-EFSCORRUPTED);
  }
  return bh;
}

int ext4_rename2(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir, struct dentry *new_dentry,
                 unsigned int flags) {
  if (shut_down(old_dir)) return -EIO;
  if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE | RENAME_WHITEOUT)) return -EINVAL;
  if (encrypted(old_dir) || encrypted(new_dir)) return -EOPNOTSUPP;
  struct inode *old_inode = d_inode(old_dentry), *new_inode = d_inode(new_dentry);
  bool exchange = flags & RENAME_EXCHANGE;
  if (exchange && !new_inode) return -ENOENT;
  if (!exchange && new_inode && !new_inode->i_nlink) {
    ext4_error_inode(new_inode, "ext4_rename", __LINE__, 0, "target of rename is already freed");
    return -EFSCORRUPTED;
  }
  if (other_project(new_dir, old_inode) || (exchange && other_project(old_dir, new_inode))) return -EXDEV;
  struct ext4_disk_dir_entry *old_de, *new_de = nullptr, *dd = nullptr, *new_dd = nullptr;
  struct buffer_head *old_bh = entry_of(old_dir, old_dentry, old_inode, &old_de), *new_bh = nullptr, *dd_bh = nullptr,
                     *new_dd_bh = nullptr;
  if (IS_ERR(old_bh)) return (int)PTR_ERR(old_bh);
  int err = 0;
  handle_t *handle = nullptr;
  struct inode *whiteout = nullptr;
  bool old_names_whiteout = false;
  bool moving_dir = S_ISDIR(old_inode->i_mode) && old_dir != new_dir;
  bool moving_new_dir = exchange && S_ISDIR(new_inode->i_mode) && old_dir != new_dir;
  new_bh = __ext4_find_entry(new_dir, &new_dentry->d_name, &new_de, nullptr);
  if (IS_ERR(new_bh)) {
    err = (int)PTR_ERR(new_bh);
    new_bh = nullptr;
    goto out;
  }
  if (new_bh && (!new_inode || new_de->inode != new_inode->i_ino)) {
    err = new_inode ? -ENOENT : -EEXIST;
    goto out;
  }
  if (!new_bh && new_inode) {
    err = -ENOENT;
    goto out;
  }
  if (!exchange && new_inode && S_ISDIR(old_inode->i_mode) && !ext4_empty_dir(new_inode)) {
    err = -ENOTEMPTY;
    goto out;
  }
  // Replacing a file: its new contents reach the disk with the rename.
  if (!exchange && new_inode && S_ISREG(old_inode->i_mode) && !test_opt(old_dir->i_sb, EXT4_MOUNT_NO_AUTO_DA_ALLOC))
    ext4_flush_delalloc_pages(old_inode);
  if (moving_dir) {
    dd_bh = dotdot_of(old_inode, old_dir, &dd);
    if (IS_ERR(dd_bh)) {
      err = (int)PTR_ERR(dd_bh);
      dd_bh = nullptr;
      goto out;
    }
    if ((exchange ? !moving_new_dir : !new_inode) && ext4_dir_refuses_subdir(new_dir)) {
      err = -EMLINK;
      goto out;
    }
  }
  if (moving_new_dir) {
    new_dd_bh = dotdot_of(new_inode, new_dir, &new_dd);
    if (IS_ERR(new_dd_bh)) {
      err = (int)PTR_ERR(new_dd_bh);
      new_dd_bh = nullptr;
      goto out;
    }
    if (!moving_dir && ext4_dir_refuses_subdir(old_dir)) {
      err = -EMLINK;
      goto out;
    }
  }
  if (flags & RENAME_WHITEOUT) {
    // The old name ends up naming a whiteout (a character device 0/0 with
    // no permission bits); allocating it starts the handle.
    int retries = 0;
    for (;;) {
      whiteout = new_inode_in(&handle, old_dir, S_IFCHR, nullptr,
                              rename_credits(old_dir->i_sb, exchange) + WHITEOUT_CREDITS);
      if (!IS_ERR(whiteout)) break;
      err = (int)PTR_ERR(whiteout);
      whiteout = nullptr;
      stop(handle, "ext4_rename");
      handle = nullptr;
      if (err != -ENOSPC || !ext4_alloc_retry_allowed(old_dir->i_sb, &retries)) goto out;
    }
    init_special_inode(whiteout, whiteout->i_mode, 0);
    ext4_pick_operations(whiteout);
  } else {
    handle = __ext4_journal_start_sb(old_dir->i_sb, __LINE__, HANDLE_DIR, rename_credits(old_dir->i_sb, exchange), 0, 0);
    if (IS_ERR(handle)) {
      err = (int)PTR_ERR(handle);
      handle = nullptr;
      goto out;
    }
  }
  if (dir_sync(old_dir) || dir_sync(new_dir)) ext4_handle_sync(handle);
  // The new name first: a failure leaves the old one in place.
  if (new_bh)
    err = ext4_set_entry_inode(handle, new_dir, new_de, new_bh, old_inode);
  else
    err = ext4_add_entry(handle, new_dentry, old_inode);
  if (err) goto out;
  if (exchange) {
    err = ext4_set_entry_inode(handle, old_dir, old_de, old_bh, new_inode);
  } else {
    // Adding the new name may have moved entries of the same block: look the old one up again.
    brelse(old_bh);
    old_bh = entry_of(old_dir, old_dentry, old_inode, &old_de);
    if (IS_ERR(old_bh)) {
      err = (int)PTR_ERR(old_bh);
      old_bh = nullptr;
      goto out;
    }
    if (whiteout) {
      err = ext4_set_entry_inode(handle, old_dir, old_de, old_bh, whiteout);
      old_names_whiteout = !err;
      if (!err) err = ext4_journal_mark_inode_dirty(handle, whiteout, "ext4_rename", __LINE__);
    } else {
      err = ext4_delete_entry(handle, old_dir, old_de, old_bh);
    }
  }
  if (err) goto out;
  {
    struct sec_nsec64 now = current_time(old_dir);
    old_inode->i_ctime = now;
    old_dir->i_ctime = old_dir->i_mtime = now;
    new_dir->i_ctime = new_dir->i_mtime = now;
    ext4_dir_index_flag_fix(old_dir);
    ext4_dir_index_flag_fix(new_dir);
    if (dd_bh) {
      err = ext4_set_entry_inode(handle, old_inode, dd, dd_bh, new_dir);
      if (err) goto out;
    }
    if (new_dd_bh) {
      err = ext4_set_entry_inode(handle, new_inode, new_dd, new_dd_bh, old_dir);
      if (err) goto out;
    }
    if (exchange) {
      new_inode->i_ctime = now;
      if (moving_dir && !moving_new_dir) {
        ext4_dir_link_dec(old_dir);
        ext4_dir_link_inc(new_dir);
      } else if (moving_new_dir && !moving_dir) {
        ext4_dir_link_dec(new_dir);
        ext4_dir_link_inc(old_dir);
      }
      err = ext4_journal_mark_inode_dirty(handle, new_inode, "ext4_rename", __LINE__);
    } else {
      if (moving_dir) {
        ext4_dir_link_dec(old_dir);
        if (!new_inode) ext4_dir_link_inc(new_dir);
      }
      if (new_inode) {
        new_inode->i_ctime = now;
        if (S_ISDIR(old_inode->i_mode)) {
          clear_nlink(new_inode);
          new_inode->i_size = 0;
          EXT4_I(new_inode)->i_disksize = 0;
          if (!moving_dir) ext4_dir_link_dec(old_dir);
        } else {
          drop_nlink(new_inode);
        }
        if (!new_inode->i_nlink) ext4_orphan_add(handle, new_inode);
        err = ext4_journal_mark_inode_dirty(handle, new_inode, "ext4_rename", __LINE__);
      }
    }
    int e2 = ext4_journal_mark_inode_dirty(handle, old_inode, "ext4_rename", __LINE__);
    if (!err) err = e2;
    e2 = ext4_journal_mark_inode_dirty(handle, old_dir, "ext4_rename", __LINE__);
    if (!err) err = e2;
    if (new_dir != old_dir) {
      e2 = ext4_journal_mark_inode_dirty(handle, new_dir, "ext4_rename", __LINE__);
      if (!err) err = e2;
    }
    // What the fast-commit records cannot say makes the transaction ineligible.
    if (!err && exchange) {
      ext4_fc_flag_ineligible(old_dir->i_sb, EXT4_FC_REASON_CROSS_RENAME);
    } else if (!err && S_ISDIR(old_inode->i_mode)) {
      ext4_fc_flag_ineligible(old_dir->i_sb, EXT4_FC_REASON_RENAME_DIR);
    } else if (!err) {
      if (new_inode) ext4_fc_note_unlink_of(handle, new_inode, new_dentry);
      ext4_fc_note_link_of(handle, old_inode, new_dentry);
      ext4_fc_note_unlink_of(handle, old_inode, old_dentry);
      if (whiteout) ext4_fc_note_create_of(handle, whiteout, old_dentry);
    }
  }
out:
  // A failure after the old name was given to the whiteout, which is now
  // dropped: the old name names the moved inode again.
  if (err && old_names_whiteout) {
    int e2 = ext4_set_entry_inode(handle, old_dir, old_de, old_bh, old_inode);
    if (e2) ext4_report_errno(old_dir->i_sb, "ext4_resetent", __LINE__, e2);
  }
  brelse(old_bh);
  brelse(new_bh);
  brelse(dd_bh);
  brelse(new_dd_bh);
  if (whiteout) {
    if (err) {
      drop_nlink(whiteout);
      ext4_orphan_add(handle, whiteout);
    }
    unlock_new_inode(whiteout);
  }
  if (handle) __ext4_journal_stop("ext4_rename", __LINE__, handle);
  if (whiteout) iput(whiteout);
  return err;
}

int ext4_tmpfile(struct inode *dir, struct dentry *dentry, unsigned short mode) {
  int retries = 0, err;
  do {
    handle_t *handle = nullptr;
    struct inode *inode = new_inode_in(&handle, dir, mode, nullptr, TMPFILE_CREDITS);
    err = (int)PTR_ERR_OR_ZERO(inode);
    if (!err) {
      ext4_pick_operations(inode);
      d_tmpfile(dentry, inode);
      err = ext4_orphan_add(handle, inode);
      if (!err) {
        ext4_journal_mark_inode_dirty(handle, inode, "ext4_tmpfile", __LINE__);
        unlock_new_inode(inode);
      } else {
        unlock_new_inode(inode);
      }
    }
    stop(handle, "ext4_tmpfile");
  } while (err == -ENOSPC && ext4_alloc_retry_allowed(dir->i_sb, &retries));
  return err;
}

}  // namespace

const struct inode_ops ext4_dir_inode_ops = {
    .lookup = ext4_lookup,
    .create = ext4_create,
    .link = ext4_link,
    .unlink = ext4_unlink,
    .symlink = ext4_symlink,
    .mkdir = ext4_mkdir,
    .rmdir = ext4_rmdir,
    .mknod = ext4_mknod,
    .rename = ext4_rename2,
    .setattr = ext4_setattr,
    .listxattr = ext4_xattr_list_names,
    .fiemap = ext4_fiemap,
    .tmpfile = ext4_tmpfile,
};
