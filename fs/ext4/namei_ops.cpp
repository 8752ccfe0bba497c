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
// With ext4_data_trans_credits at 27, say, a create reserves 27 + 12 + 3 = 42 credits. A handle
// can only dirty as many blocks as it reserved, so an operation that gains a step that touches
// another block needs its sum raised here.
int create_credits(struct super_block *sb) { return ext4_data_trans_credits(sb) + INDEX_CREDITS + 3; }
int link_credits(struct super_block *sb) { return ext4_data_trans_credits(sb) + INDEX_CREDITS + 1; }
// Removing a name adds no entry, so the share for an index split is left out.
int unlink_credits(struct super_block *sb) { return ext4_data_trans_credits(sb); }
int rename_credits(struct super_block *sb, bool exchange) {
  // Both directories may change, hence two data changes. An ordinary rename adds at most one name;
  // with the same 27 it reserves 54 + 12 + 2 = 68, and an exchange reserves 54 + 24 + 2 = 80.
  return 2 * ext4_data_trans_credits(sb) + (exchange ? 2 * INDEX_CREDITS : INDEX_CREDITS) + 2;
}
constexpr u32 EXT4_PROJINHERIT_FL = 0x20000000;

// Changes of a synchronous or dirsync directory (or mount) commit before they return.
bool dir_sync(const struct inode *dir) {
  // The callers use the answer to mark their running handle with ext4_handle_sync, so it has to be
  // asked while the handle is still open. Either the directory's own flags or the mount's flags
  // are enough.
  return (dir->i_flags & (IF_SYNC | IF_DIRSYNC)) || (dir->i_sb->s_flags & (SB_SYNCHRONOUS | SB_DIRSYNC));
}

// Link and rename turn such a directory away with -EOPNOTSUPP; ext4_symlink tests the same flag
// itself.
bool encrypted(const struct inode *inode) { return EXT4_I(inode)->i_flags & EXT4_ENCRYPT_FL; }
// Asked before a handle is started, so that a filesystem already shut down answers -EIO without
// touching the journal.
bool shut_down(const struct inode *inode) { return ext4_forced_shutdown(EXT4_SB(inode->i_sb)); }

// A directory that passes its project on to what it holds takes in only
// inodes of that project.
bool other_project(struct inode *dir, struct inode *inode) {
  // A directory with the flag and project 5 refuses an inode of project 7, and the callers answer
  // -EXDEV. Without the flag the two numbers are not compared at all.
  return (EXT4_I(dir)->i_flags & EXT4_PROJINHERIT_FL) && EXT4_I(dir)->i_project_id != EXT4_I(inode)->i_project_id;
}

// The callers pass a null *handle: the allocation starts the handle itself, with `credits`
// reserved, and leaves it there for the caller to stop, also after a failure. A null dentry
// (tmpfile, whiteout) means there is no name to pass on. The inode comes back locked as new, so
// each path must end in d_instantiate_new or unlock_new_inode.
struct inode *new_inode_in(handle_t **handle, struct inode *dir, unsigned short mode, struct dentry *dentry,
                           int credits) {
  return __ext4_new_inode(handle, dir, mode, dentry ? &dentry->d_name : nullptr, 0, nullptr, 0, HANDLE_DIR,
                          __LINE__, credits);
}

// Accepts null because an allocation can fail before it has started a handle. `where` is the
// operation's name for the journal's messages.
int stop(handle_t *handle, const char *where) {
  return handle ? __ext4_journal_stop(where, __LINE__, handle) : 0;
}

// The last step of making anything but a directory: it enters the name and binds the dentry to the
// inode. The caller still owns the handle and stops it, and when the name could not be entered it
// also drops the inode reference, after that stop.
int add_nondir(handle_t *handle, struct dentry *dentry, struct inode *inode) {
  struct inode *dir = d_inode(dentry->d_parent);
  int err = ext4_add_entry(handle, dentry, inode);
  if (!err) {
    err = ext4_journal_mark_inode_dirty(handle, inode, "ext4_add_nondir", __LINE__);
    ext4_fc_note_create_of(handle, inode, dentry);
    if (dir_sync(dir)) ext4_handle_sync(handle);
    // This also unlocks the new inode, so it comes after the inode is complete and recorded: from
    // here on others can find and use it.
    d_instantiate_new(dentry, inode);
    return err;
  }
  // The new inode counts one link for a name it never got. Taking the count to zero and listing
  // the inode as an orphan lets the last iput, or recovery after a crash, free it.
  drop_nlink(inode);
  ext4_orphan_add(handle, inode);
  unlock_new_inode(inode);
  return err;
}

// Shared by create and mknod. Each round of the loop uses a fresh handle and a fresh inode, so
// nothing of a failed try is carried into the next; only `retries` survives, and it bounds the
// number of rounds.
int create_nondir(struct inode *dir, struct dentry *dentry, unsigned short mode, u32 rdev, const char *where) {
  int retries = 0, err;
  do {
    handle_t *handle = nullptr;
    struct inode *inode = new_inode_in(&handle, dir, mode, dentry, create_credits(dir->i_sb));
    // Zero for a real inode, the negative error for an error pointer; the tests below can then
    // look at `err` alone.
    err = (int)PTR_ERR_OR_ZERO(inode);
    if (!err) {
      if (S_ISREG(mode)) {
        ext4_pick_operations(inode);
      } else {
        // A device, FIFO or socket gets its special file operations and device number first;
        // ext4_pick_operations runs after the mode and number are set.
        init_special_inode(inode, inode->i_mode, rdev);
        ext4_pick_operations(inode);
      }
      err = add_nondir(handle, dentry, inode);
    }
    // The handle is stopped before the iput below. That iput may be the last one and evict the
    // inode, and freeing it is journal work of its own that this handle reserved no credits for.
    // The retry test also wants no open handle, since waiting for a commit to free blocks could
    // not end while this one is running.
    stop(handle, where);
    if (!IS_ERR(inode) && err) iput(inode);
  } while (err == -ENOSPC && ext4_alloc_retry_allowed(dir->i_sb, &retries));
  return err;
}

int ext4_create(struct inode *dir, struct dentry *dentry, unsigned short mode, bool) {
  // The type bits are forced: 0644 becomes 0100644, and a type the caller passed in is replaced.
  return create_nondir(dir, dentry, (unsigned short)((mode & ~S_IFMT) | S_IFREG), 0, "ext4_create");
}

int ext4_mknod(struct inode *dir, struct dentry *dentry, unsigned short mode, u32 rdev) {
  // Here the type bits of `mode` are kept, since they decide between the regular and the special
  // branch of create_nondir.
  return create_nondir(dir, dentry, mode, rdev, "ext4_mknod");
}

int ext4_mkdir(struct inode *dir, struct dentry *dentry, unsigned short mode) {
  // Every subdirectory adds a link to its parent through its "..", so a full parent is refused
  // before anything is allocated.
  if (ext4_dir_refuses_subdir(dir)) return -EMLINK;
  int retries = 0, err;
  do {
    handle_t *handle = nullptr;
    struct inode *inode = new_inode_in(&handle, dir, (unsigned short)((mode & ~S_IFMT) | S_IFDIR), dentry,
                                       create_credits(dir->i_sb));
    err = (int)PTR_ERR_OR_ZERO(inode);
    if (!err) {
      ext4_pick_operations(inode);
      // The new directory's first contents, with the parent recorded in them, are written before
      // its name is entered, so the name never leads to an unprepared directory.
      err = ext4_dir_init_new(handle, dir, inode);
      if (!err) err = ext4_journal_mark_inode_dirty(handle, inode, "ext4_mkdir", __LINE__);
      if (!err) err = ext4_add_entry(handle, dentry, inode);
      if (!err) {
        // The parent's count rises only once the name is in, so the failure path below has no
        // parent count to take back when the entry could not be added.
        ext4_dir_link_inc(dir);
        ext4_dir_index_flag_fix(dir);
        err = ext4_journal_mark_inode_dirty(handle, dir, "ext4_mkdir", __LINE__);
      }
      if (err) {
        // A directory can count more than one link, so the count is cleared outright; a single
        // drop could leave it above zero and the inode would not be freed.
        clear_nlink(inode);
        ext4_orphan_add(handle, inode);
        unlock_new_inode(inode);
        int e2 = ext4_journal_mark_inode_dirty(handle, inode, "ext4_mkdir", __LINE__);
        if (e2) err = e2;
        stop(handle, "ext4_mkdir");
        iput(inode);
        // In a do-while loop, continue jumps to the condition at the bottom, so -ENOSPC is still
        // retried. It also skips the second stop below, since this handle is already stopped.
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

// A short target is stored in the inode itself and finishes in one handle. A longer one goes to a
// data block and takes two handles, with the inode parked on the orphan list in between. Both ways
// meet again at the i_disksize update and add_nondir.
int ext4_symlink(struct inode *dir, struct dentry *dentry, const char *target) {
  struct super_block *sb = dir->i_sb;
  if (ext4_forced_shutdown(EXT4_SB(sb))) return -EIO;
  if (EXT4_I(dir)->i_flags & EXT4_ENCRYPT_FL) return -EOPNOTSUPP;
  size_t len = strlen(target);
  // The terminating zero is stored too, so with 4096-byte blocks the longest target has 4095
  // characters.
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
    // The orphan list is for inodes without links, so the count goes to zero for as long as the
    // inode waits there.
    drop_nlink(inode);
    err = ext4_orphan_add(handle, inode);
    stop(handle, "ext4_symlink");
    handle = nullptr;
    if (!err) err = __page_symlink(inode, target, (int)len + 1, true);
    if (!err) {
      // The inode exists by now, so the second handle reserves what a link needs and not what a
      // create needs.
      handle = __ext4_journal_start_sb(sb, __LINE__, HANDLE_DIR, link_credits(sb), 0, 0);
      if (IS_ERR(handle)) {
        err = (int)PTR_ERR(handle);
        handle = nullptr;
      }
    }
    if (err) {
      // No handle is open on this path, and the inode is still an orphan without links, so this
      // iput lets it be freed.
      clear_nlink(inode);
      unlock_new_inode(inode);
      iput(inode);
      return err;
    }
    // The link is given back and the inode leaves the orphan list in the same handle that enters
    // the name. If add_nondir then fails, it drops the count and lists the inode again.
    set_nlink(inode, 1);
    ext4_orphan_del(handle, inode);
  } else {
    struct ext4_incore_inode *ei = EXT4_I(inode);
    // Without this flag the block area is not taken for an extent tree, which matters because it
    // now holds text. With ext4's 60-byte area, a target of 59 characters plus its zero still
    // fits; one of 60 takes the other branch.
    ei->i_flags &= ~EXT4_EXTENTS_FL;
    memset(ei->i_block_area, 0, sizeof(ei->i_block_area));
    memcpy(ei->i_block_area, target, len + 1);
    // The size leaves out the terminating zero that was copied along.
    inode->i_size = (loff_t)len;
    ext4_pick_operations(inode);
  }
  // The size written to disk comes from i_disksize, so it has to match before add_nondir marks the
  // inode dirty.
  EXT4_I(inode)->i_disksize = inode->i_size;
  err = add_nondir(handle, dentry, inode);
  stop(handle, "ext4_symlink");
  if (err) iput(inode);
  return err;
}

}  // namespace

// Does the linking without the limit, encryption and project checks, which ext4_link makes first.
// The count and a reference are taken before the entry is added and given back if that fails, so
// each retry starts from the state the caller handed over.
int __ext4_link(struct inode *dir, struct inode *inode, struct dentry *dentry) {
  int retries = 0, err;
  do {
    handle_t *handle = __ext4_journal_start_sb(dir->i_sb, __LINE__, HANDLE_DIR, link_credits(dir->i_sb), 0, 0);
    if (IS_ERR(handle)) return (int)PTR_ERR(handle);
    if (dir_sync(dir)) ext4_handle_sync(handle);
    inode->i_ctime = current_time(inode);
    // Raised before the entry is written, so an inode that had no links reads exactly 1
    // afterwards; the orphan test below relies on that.
    ext4_dir_link_inc(inode);
    // On success this reference passes to the new dentry through d_instantiate; on failure the
    // iput below returns it.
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

// Works within the caller's handle and takes a bare name instead of a dentry, so it can serve
// journal replay as well as ext4_unlink. It removes the entry, then takes one link off the inode
// and parks it as an orphan when that was the last.
int __ext4_unlink(handle_t *handle, struct inode *dir, const struct hashed_name *d_name, struct inode *inode) {
  struct ext4_disk_dir_entry *de;
  struct buffer_head *bh = __ext4_find_entry(dir, d_name, &de, nullptr);
  if (IS_ERR(bh)) return (int)PTR_ERR(bh);
  // Null means the name is absent, which is different from the error pointer tested above.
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
    // A count already at zero is reported and left alone, since dropping it once more would wrap
    // it round.
    if (!inode->i_nlink)
      ext4_report_inode_warning(inode, "__ext4_unlink", __LINE__, "Deleting file '%.*s' with no links",
                                (int)d_name->len, d_name->name);
    else
      drop_nlink(inode);
    // The inode may still be open. The orphan list keeps it findable for recovery until the last
    // user lets go and eviction frees it.
    if (!inode->i_nlink) ext4_orphan_add(handle, inode);
    inode->i_ctime = current_time(inode);
    err = ext4_journal_mark_inode_dirty(handle, inode, "__ext4_unlink", __LINE__);
  }
  // `de` points into this buffer, so the buffer is held until the entry has been dealt with.
  brelse(bh);
  return err;
}

namespace {

int ext4_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry) {
  struct inode *inode = d_inode(old_dentry);
  // Checked before the handle starts, so a refusal leaves nothing to undo.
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
  // A null inode skips the comparison, which ext4_rmdir uses to tell a missing name from one that
  // leads elsewhere. On success the caller owns the buffer and must release it, since *de points
  // into it.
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
  // The handle brackets both the removal and its fast-commit record, so the two belong to the same
  // transaction.
  int err = __ext4_unlink(handle, dir, &dentry->d_name, inode);
  if (!err) ext4_fc_note_unlink_of(handle, inode, dentry);
  __ext4_journal_stop("ext4_unlink", __LINE__, handle);
  return err;
}

// The checks that only read come before the handle. After that the entry goes, the directory's
// inode is emptied and orphaned, and the parent loses the link of the child's "..".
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
    // An empty directory normally counts 2, its name and its \".\"; ext4 also uses 1 for a
    // directory whose subdirectories outgrew the counter. Other values are only reported, because
    // the count is cleared below in any case.
    if (inode->i_nlink != 1 && inode->i_nlink != 2)
      ext4_report_inode_warning(inode, __func__, __LINE__, "empty directory '%.*s' has too many links (%u)", (int)dentry->d_name.len,
                         dentry->d_name.name, inode->i_nlink);
    ext4_dir_bump_version(inode);
    clear_nlink(inode);
    // Someone may still have the directory open; with size zero there are no entries left to read.
    // The blocks themselves wait for eviction.
    inode->i_size = 0;
    EXT4_I(inode)->i_disksize = 0;
    ext4_orphan_add(handle, inode);
    inode->i_ctime = dir->i_ctime = dir->i_mtime = current_time(inode);
    err = ext4_journal_mark_inode_dirty(handle, inode, "ext4_rmdir", __LINE__);
    ext4_dir_link_dec(dir);
    ext4_dir_index_flag_fix(dir);
    int e2 = ext4_journal_mark_inode_dirty(handle, dir, "ext4_rmdir", __LINE__);
    // Both inodes are marked even if the first fails, and the earlier error is the one returned.
    if (!err) err = e2;
    ext4_fc_note_unlink_of(handle, inode, dentry);
  }
  brelse(bh);
  __ext4_journal_stop("ext4_rmdir", __LINE__, handle);
  return err;
}

// ---- rename ----------------------------------------------------------------------------------------------

// One side of a rename (old or new), on the stack.
struct ext4_rename_side {
  struct inode *dir;
  struct dentry *dentry;
  struct inode *inode;  // none for a new name
  // Filled in by ext4_cross_rename only; ext4_rename asks the inode's mode directly.
  bool is_dir;
  int dir_nlink_delta;  // applied to dir after an exchange
  struct buffer_head *bh;  // holding the entry; none when the name does not exist
  // Points into bh, so it lasts only as long as that buffer is held, and it goes stale if the
  // directory's entries are moved.
  struct ext4_disk_dir_entry *de;
  // Set by the lookup when the entry lies in the directory's inode; ext4_setent then has no
  // directory block to dirty.
  int inlined;
  // A moving directory: the block (or inline area) holding its "..".
  struct buffer_head *dir_bh;
  // Points into dir_bh and is rewritten by ext4_rename_dir_finish.
  struct ext4_disk_dir_entry *parent_de;
  bool dir_inlined;
};

struct buffer_head *find_side_entry(struct ext4_rename_side *s) {
  // Cleared first, so that a value from an earlier lookup cannot survive. The call also overwrites
  // s->de, which is why later lookups work on a copy of the side.
  s->inlined = 0;
  return __ext4_find_entry(s->dir, &s->dentry->d_name, &s->de, &s->inlined);
}

// Reads the ".." of a moving directory, which must name the side's
// directory, and takes write access to what holds it.
int ext4_rename_dir_prepare(handle_t *handle, struct ext4_rename_side *s) {
  s->dir_bh = ext4_get_first_dir_block(s->inode, &s->parent_de, &s->dir_inlined);
  if (IS_ERR(s->dir_bh)) {
    int err = (int)PTR_ERR(s->dir_bh);
    // release_sides passes dir_bh to brelse, which accepts null but not an error pointer.
    s->dir_bh = nullptr;
    return err;
  }
  if (s->parent_de->inode != s->dir->i_ino) return -EFSCORRUPTED;
  // The journal has to be told of a block before it is changed, so access is taken here and
  // ext4_rename_dir_finish may then write. After a failure, here or in the check above, dir_bh
  // stays set and release_sides drops it.
  return ext4_journal_get_write_access(handle, s->dir_bh);
}

// Points ".." of the moved directory at its new parent.  The root of an
// indexed directory is dirtied as an index block (its checksum covers "..").
int ext4_rename_dir_finish(handle_t *handle, struct ext4_rename_side *s, u32 dir_ino) {
  // Relies on a successful ext4_rename_dir_prepare in the same handle. What gets dirtied
  // afterwards depends on where the \"..\" lives: the inode, an index root or a plain directory
  // block.
  s->parent_de->inode = dir_ino;
  int err;
  if (s->dir_inlined)
    err = ext4_journal_mark_inode_dirty(handle, s->inode, "ext4_rename_dir_finish", __LINE__);
  else if (ext4_dir_has_index_flag(s->inode))
    err = ext4_handle_dirty_dx_node(handle, s->inode, s->dir_bh);
  else
    err = ext4_handle_dirty_dirblock(handle, s->inode, s->dir_bh);
  if (err) ext4_report_errno(s->dir->i_sb, "ext4_rename_dir_finish", __LINE__, err);
  return err;
}

// Points the side's entry at inode `ino` with the given type byte.
int ext4_setent(handle_t *handle, struct ext4_rename_side *s, u32 ino, u8 file_type) {
  int err = ext4_journal_get_write_access(handle, s->bh);
  if (err) return err;
  s->de->inode = ino;
  // Without this feature the byte is not a file type on disk, so it must keep its old value.
  if (ext4_has_incompat(s->dir->i_sb, EXT4_FEATURE_INCOMPAT_FILETYPE)) s->de->file_type = file_type;
  ext4_dir_bump_version(s->dir);
  s->dir->i_ctime = s->dir->i_mtime = current_time(s->dir);
  // The result is kept while the block is still handled, so a failing inode update does not leave
  // the changed block undirtied. An error from the block takes precedence.
  int written = ext4_journal_mark_inode_dirty(handle, s->dir, "ext4_setent", __LINE__);
  if (!s->inlined) {
    err = ext4_handle_dirty_dirblock(handle, s->dir, s->bh);
    if (err) {
      ext4_report_errno(s->dir->i_sb, "ext4_setent", __LINE__, err);
      return err;
    }
  }
  return written;
}

// Gives the old name back to the moved inode, after looking it up again.
void ext4_resetent(handle_t *handle, struct ext4_rename_side *s, u32 ino, u8 file_type) {
  // The lookup runs on a copy, so the side keeps its own buffer for release_sides and the new one
  // is released here. Nothing is returned: the caller is already failing, and an error here is
  // only reported.
  struct ext4_rename_side again = *s;
  again.bh = find_side_entry(&again);
  int err = IS_ERR(again.bh) ? (int)PTR_ERR(again.bh) : again.bh ? 0 : -ENOENT;
  if (err) {
    ext4_report_errno(s->dir->i_sb, "ext4_resetent", __LINE__, err);
    return;
  }
  ext4_setent(handle, &again, ino, file_type);
  brelse(again.bh);
}

int find_delete_entry(handle_t *handle, struct ext4_rename_side *s) {
  // As in ext4_resetent, a copy takes the new lookup so that the side's own buffer is not lost.
  struct ext4_rename_side again = *s;
  again.bh = find_side_entry(&again);
  if (IS_ERR(again.bh)) return (int)PTR_ERR(again.bh);
  if (!again.bh) return -ENOENT;
  int err = ext4_delete_entry(handle, again.dir, again.de, again.bh);
  brelse(again.bh);
  return err;
}

// Removes the old name: the remembered entry when it still is that name
// for the moved inode, else (or when it went meanwhile) what a new lookup finds.
void ext4_rename_delete(handle_t *handle, struct ext4_rename_side *s, bool force_reread) {
  const struct hashed_name *name = &s->dentry->d_name;
  int err;
  if (s->de->inode != s->inode->i_ino || s->de->name_len != name->len ||
      memcmp(s->de->name, name->name, name->len) || force_reread) {
    err = find_delete_entry(handle, s);
  } else {
    err = ext4_delete_entry(handle, s->dir, s->de, s->bh);
    // Adding the new name to the same directory may have split a block and moved the old entry, so
    // one fresh lookup follows before giving up.
    if (err == -ENOENT) err = find_delete_entry(handle, s);
  }
  if (err)
    ext4_report_inode_warning(s->dir, "ext4_rename_delete", __LINE__, "Deleting old file: nlink %d, error=%d",
                              (int)s->dir->i_nlink, err);
}

// An exchange moving one directory between parents: its old parent loses
// the link of its "..", the other gains it.
int ext4_update_dir_count(handle_t *handle, struct ext4_rename_side *s) {
  // Zero for two directories, for two other inodes, or within one parent: in those cases no
  // parent's count changes.
  if (!s->dir_nlink_delta) return 0;
  if (s->dir_nlink_delta < 0)
    ext4_dir_link_dec(s->dir);
  else
    ext4_dir_link_inc(s->dir);
  return ext4_journal_mark_inode_dirty(handle, s->dir, "ext4_update_dir_count", __LINE__);
}

// The whiteout left under the old name: a character device 0/0 with no
// permission bits, whose allocation starts the handle.
struct inode *ext4_whiteout_for_rename(struct inode *dir, int credits, handle_t **handle) {
  // The inode is returned still locked as new, with its handle in *handle. The credits of the
  // rename itself are reserved together with the 10 for the whiteout, since both run in this one
  // handle.
  int retries = 0;
  for (;;) {
    struct inode *wh = new_inode_in(handle, dir, S_IFCHR, nullptr, credits + WHITEOUT_CREDITS);
    if (!IS_ERR(wh)) {
      init_special_inode(wh, wh->i_mode, 0);
      ext4_pick_operations(wh);
      return wh;
    }
    // Stopped before the retry test, because waiting for a commit with one's own handle open would
    // not end, and reset so that the next round starts a new one.
    stop(*handle, "ext4_whiteout_for_rename");
    *handle = nullptr;
    if (PTR_ERR(wh) != -ENOSPC || !ext4_alloc_retry_allowed(dir->i_sb, &retries)) return wh;
  }
}

// One side of a rename: a directory and the name in it, with the inode the
// name stands for (none for a new name).
struct ext4_rename_side side_of(struct inode *dir, struct dentry *dentry) {
  // All other fields start at zero, so release_sides can run after any early exit, however little
  // was looked up.
  struct ext4_rename_side s = {};
  s.dir = dir;
  s.dentry = dentry;
  s.inode = d_inode(dentry);
  return s;
}

void release_sides(struct ext4_rename_side *a, struct ext4_rename_side *b) {
  // brelse ignores null, so sides that were only partly filled in need no tests.
  brelse(a->dir_bh);
  brelse(b->dir_bh);
  brelse(a->bh);
  brelse(b->bh);
}

// Looks the side's name up: it must exist and name the side's inode.
int find_named_entry(struct ext4_rename_side *s) {
  // The side must have an inode, since its number is compared below. On a mismatch the buffer
  // stays in the side, and the caller's release path drops it.
  s->bh = find_side_entry(s);
  if (IS_ERR(s->bh)) {
    int err = (int)PTR_ERR(s->bh);
    s->bh = nullptr;
    return err;
  }
  return s->bh && s->de->inode == s->inode->i_ino ? 0 : -ENOENT;
}

// Looks up both names, starts the handle, checks what a moving directory needs, then puts the new
// name in place before the old one goes. Link counts and \"..\" follow, then the fast-commit
// records. Errors before the handle starts leave through `release`, later ones through
// `end_rename`, which also undoes a whiteout.
int ext4_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir, struct dentry *new_dentry,
                unsigned int flags) {
  struct super_block *sb = old_dir->i_sb;
  struct ext4_rename_side old = side_of(old_dir, old_dentry), nw = side_of(new_dir, new_dentry);
  handle_t *handle = nullptr;
  struct inode *whiteout = nullptr;
  bool force_reread = false;
  u8 old_file_type = 0;
  int retval;
  if (nw.inode && !nw.inode->i_nlink) {
    ext4_error_inode(nw.inode, "ext4_rename", __LINE__, 0, "target of rename is already freed");
    return -EFSCORRUPTED;
  }
  if (other_project(nw.dir, old.inode)) return -EXDEV;
  retval = find_named_entry(&old);
  if (retval) goto release;
  // Null is a normal answer here: the new name does not exist yet and will be added, not
  // overwritten.
  nw.bh = find_side_entry(&nw);
  if (IS_ERR(nw.bh)) {
    retval = (int)PTR_ERR(nw.bh);
    nw.bh = nullptr;
    goto release;
  }
  if (nw.bh && !nw.inode) {
    brelse(nw.bh);
    // The VFS holds no inode for this name, so the entry found is dropped and the name goes
    // through ext4_add_entry like an absent one.
    nw.bh = nullptr;
  }
  // A target the VFS holds must be what the new name still names.
  if (nw.inode && (!nw.bh || nw.de->inode != nw.inode->i_ino)) {
    retval = -ENOENT;
    goto release;
  }
  // Replacing a file: its new contents reach the disk with the rename.
  if (nw.inode && S_ISREG(old.inode->i_mode) && !test_opt(sb, EXT4_MOUNT_NO_AUTO_DA_ALLOC))
    ext4_flush_delalloc_pages(old.inode);
  if (!(flags & RENAME_WHITEOUT)) {
    handle = __ext4_journal_start_sb(sb, __LINE__, HANDLE_DIR, rename_credits(sb, false), 0, 0);
    if (IS_ERR(handle)) {
      retval = (int)PTR_ERR(handle);
      handle = nullptr;
      goto release;
    }
  } else {
    whiteout = ext4_whiteout_for_rename(old.dir, rename_credits(sb, false), &handle);
    if (IS_ERR(whiteout)) {
      retval = (int)PTR_ERR(whiteout);
      // Cleared so that the shared exit does not treat the error pointer as an inode.
      whiteout = nullptr;
      goto release;
    }
  }
  // Saved now because a whiteout overwrites the type byte of this very entry, and both the new
  // name and ext4_resetent need the original.
  old_file_type = old.de->file_type;
  if (dir_sync(old.dir) || dir_sync(nw.dir)) ext4_handle_sync(handle);
  if (S_ISDIR(old.inode->i_mode)) {
    if (nw.inode) {
      retval = -ENOTEMPTY;
      if (!ext4_empty_dir(nw.inode)) goto end_rename;
    } else {
      retval = -EMLINK;
      // The new parent gains a subdirectory only when the name is new and the parent differs.
      // Replacing an empty directory or moving within one parent leaves its count as it was, so
      // the limit is not asked.
      if (nw.dir != old.dir && ext4_dir_refuses_subdir(nw.dir)) goto end_rename;
    }
    retval = ext4_rename_dir_prepare(handle, &old);
    if (retval) goto end_rename;
  }
  // Adding a name to an inline directory may move its entries to a block.
  force_reread = nw.dir == old.dir && ext4_has_inline_data(nw.dir);
  if (whiteout) {
    // The old entry is turned into the whiteout in place while `old.de` is still valid; adding the
    // new name may move it.
    retval = ext4_setent(handle, &old, (u32)whiteout->i_ino, ext4_dir_type_code(sb, S_IFCHR));
    if (retval) goto end_rename;
    retval = ext4_journal_mark_inode_dirty(handle, whiteout, "ext4_rename", __LINE__);
    if (retval) goto end_rename;
  }
  if (!nw.bh)
    retval = ext4_add_entry(handle, nw.dentry, old.inode);
  else
    retval = ext4_setent(handle, &nw, (u32)old.inode->i_ino, old_file_type);
  if (retval) goto end_rename;
  // Only a directory that really left its inline form has moved its entries, so otherwise the
  // remembered one may still be used.
  if (force_reread) force_reread = !ext4_has_inline_data(nw.dir);
  old.inode->i_ctime = current_time(old.inode);
  retval = ext4_journal_mark_inode_dirty(handle, old.inode, "ext4_rename", __LINE__);
  if (retval) goto end_rename;
  // With a whiteout the old name stays and already points at it. Otherwise the old name is removed
  // only now that the new one leads to the inode.
  if (!whiteout) ext4_rename_delete(handle, &old, force_reread);
  if (nw.inode) {
    ext4_dir_link_dec(nw.inode);
    nw.inode->i_ctime = current_time(nw.inode);
  }
  old.dir->i_ctime = old.dir->i_mtime = current_time(old.dir);
  ext4_dir_index_flag_fix(old.dir);
  if (old.dir_bh) {
    retval = ext4_rename_dir_finish(handle, &old, (u32)nw.dir->i_ino);
    if (retval) goto end_rename;
    // Say the old parent counts 3 and the new one 2. Moving a subdirectory to a new name leaves 2
    // and 3. If it replaces an empty directory, the new parent's count stays put: the victim's
    // \"..\" goes as the mover's arrives. Within one parent the decrease and increase cancel out.
    ext4_dir_link_dec(old.dir);
    if (nw.inode) {
      // The replaced directory lost one link above; its own entries vanish with it, so the rest is
      // cleared too.
      clear_nlink(nw.inode);
    } else {
      ext4_dir_link_inc(nw.dir);
      ext4_dir_index_flag_fix(nw.dir);
      retval = ext4_journal_mark_inode_dirty(handle, nw.dir, "ext4_rename", __LINE__);
      if (retval) goto end_rename;
    }
  }
  retval = ext4_journal_mark_inode_dirty(handle, old.dir, "ext4_rename", __LINE__);
  if (retval) goto end_rename;
  // What the fast-commit records cannot say makes the transaction ineligible.
  if (S_ISDIR(old.inode->i_mode)) {
    ext4_fc_flag_ineligible(sb, EXT4_FC_REASON_RENAME_DIR);
  } else {
    // The order counts on replay: the replaced inode leaves the new name before the moved one
    // takes it, and the old name is free before the whiteout is created there.
    if (nw.inode) ext4_fc_note_unlink_of(handle, nw.inode, nw.dentry);
    ext4_fc_note_link_of(handle, old.inode, nw.dentry);
    ext4_fc_note_unlink_of(handle, old.inode, old.dentry);
    if (whiteout) ext4_fc_note_create_of(handle, whiteout, old.dentry);
  }
  if (nw.inode) {
    retval = ext4_journal_mark_inode_dirty(handle, nw.inode, "ext4_rename", __LINE__);
    // Other hard links may keep the replaced file alive, so only an inode without links becomes an
    // orphan.
    if (!nw.inode->i_nlink) ext4_orphan_add(handle, nw.inode);
  }
end_rename:
  if (whiteout) {
    // The old name names the moved inode again; the whiteout goes.
    if (retval) {
      ext4_resetent(handle, &old, (u32)old.inode->i_ino, old_file_type);
      drop_nlink(whiteout);
      ext4_journal_mark_inode_dirty(handle, whiteout, "ext4_rename", __LINE__);
      ext4_orphan_add(handle, whiteout);
    }
    // Needed after success and failure alike, since nothing else unlocks this inode and it must
    // not be dropped while still marked new.
    unlock_new_inode(whiteout);
  }
release:
  // Stopped before the iput, because after a failure that iput can free the whiteout, which is
  // journal work outside this handle.
  if (handle) __ext4_journal_stop("ext4_rename", __LINE__, handle);
  if (whiteout) iput(whiteout);
  release_sides(&old, &nw);
  return retval;
}

// Both names must exist and both inodes be present, which ext4_rename2 checks. Neither name is
// added or removed: the two entries swap inode number and type in place, then each moved
// directory's \"..\" and the parents' counts are adjusted.
int ext4_cross_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
                      struct dentry *new_dentry) {
  struct super_block *sb = old_dir->i_sb;
  struct ext4_rename_side old = side_of(old_dir, old_dentry), nw = side_of(new_dir, new_dentry);
  handle_t *handle = nullptr;
  struct sec_nsec64 now;
  u8 new_file_type;
  int retval;
  // Both inodes change directory, so each is checked against the one it enters.
  if (other_project(nw.dir, old.inode) || other_project(old.dir, nw.inode)) return -EXDEV;
  retval = find_named_entry(&old);
  if (!retval) retval = find_named_entry(&nw);
  if (retval) goto release;
  handle = __ext4_journal_start_sb(sb, __LINE__, HANDLE_DIR, rename_credits(sb, true), 0, 0);
  if (IS_ERR(handle)) {
    retval = (int)PTR_ERR(handle);
    handle = nullptr;
    goto release;
  }
  if (dir_sync(old.dir) || dir_sync(nw.dir)) ext4_handle_sync(handle);
  if (S_ISDIR(old.inode->i_mode)) {
    old.is_dir = true;
    retval = ext4_rename_dir_prepare(handle, &old);
    if (retval) goto release;
  }
  if (S_ISDIR(nw.inode->i_mode)) {
    nw.is_dir = true;
    retval = ext4_rename_dir_prepare(handle, &nw);
    if (retval) goto release;
  }
  // One directory changing parents moves one link count between them.
  if (old.dir != nw.dir && old.is_dir != nw.is_dir) {
    // If the old side is a directory and the new side a file, the old parent gets -1 and the new
    // parent +1. The limit is then asked only of the parent that gains, before either entry is
    // changed.
    old.dir_nlink_delta = old.is_dir ? -1 : 1;
    nw.dir_nlink_delta = -old.dir_nlink_delta;
    retval = -EMLINK;
    if ((old.dir_nlink_delta > 0 && ext4_dir_refuses_subdir(old.dir)) ||
        (nw.dir_nlink_delta > 0 && ext4_dir_refuses_subdir(nw.dir)))
      goto release;
  }
  // The first ext4_setent overwrites this byte, while the second still needs it for the old name.
  new_file_type = nw.de->file_type;
  retval = ext4_setent(handle, &nw, (u32)old.inode->i_ino, old.de->file_type);
  if (retval) goto release;
  retval = ext4_setent(handle, &old, (u32)nw.inode->i_ino, new_file_type);
  if (retval) goto release;
  now = current_time(old.inode);
  old.inode->i_ctime = nw.inode->i_ctime = now;
  retval = ext4_journal_mark_inode_dirty(handle, old.inode, "ext4_cross_rename", __LINE__);
  if (!retval) retval = ext4_journal_mark_inode_dirty(handle, nw.inode, "ext4_cross_rename", __LINE__);
  if (retval) goto release;
  ext4_fc_flag_ineligible(sb, EXT4_FC_REASON_CROSS_RENAME);
  if (old.dir_bh) {
    // dir_bh is set only for a moved directory. If both names share a parent, the same number is
    // simply written back.
    retval = ext4_rename_dir_finish(handle, &old, (u32)nw.dir->i_ino);
    if (retval) goto release;
  }
  if (nw.dir_bh) {
    retval = ext4_rename_dir_finish(handle, &nw, (u32)old.dir->i_ino);
    if (retval) goto release;
  }
  retval = ext4_update_dir_count(handle, &old);
  if (!retval) retval = ext4_update_dir_count(handle, &nw);
release:
  release_sides(&old, &nw);
  if (handle) __ext4_journal_stop("ext4_cross_rename", __LINE__, handle);
  return retval;
}

int ext4_rename2(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir, struct dentry *new_dentry,
                 unsigned int flags) {
  if (shut_down(old_dir)) return -EIO;
  // RENAME_NOREPLACE is accepted but has no step of its own here. Unknown bits are refused, so a
  // caller is not told that a rename did something it did not.
  if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE | RENAME_WHITEOUT)) return -EINVAL;
  if (encrypted(old_dir) || encrypted(new_dir)) return -EOPNOTSUPP;
  if (flags & RENAME_EXCHANGE) {
    // ext4_cross_rename reads the inode behind both names without testing for null.
    if (!d_inode(old_dentry) || !d_inode(new_dentry)) return -ENOENT;
    return ext4_cross_rename(old_dir, old_dentry, new_dir, new_dentry);
  }
  return ext4_rename(old_dir, old_dentry, new_dir, new_dentry, flags);
}

// No name is entered, so the credits are few and no dentry goes to the allocation. The file lives
// on the orphan list until __ext4_link gives it its first name, or until it is freed.
int ext4_tmpfile(struct inode *dir, struct dentry *dentry, unsigned short mode) {
  int retries = 0, err;
  do {
    handle_t *handle = nullptr;
    struct inode *inode = new_inode_in(&handle, dir, mode, nullptr, TMPFILE_CREDITS);
    err = (int)PTR_ERR_OR_ZERO(inode);
    if (!err) {
      ext4_pick_operations(inode);
      // Binds the inode and takes its link count to zero, which has to happen before it goes on
      // the orphan list.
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
