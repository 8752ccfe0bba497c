// ext4 regular files: the open, read, seek and mapping operations (buffered
// reads through the page cache, direct reads through iomap, SEEK_DATA and
// SEEK_HOLE from the block map), the page operations of the mappings, and
// the inode operations of regular files and symlinks kept in a block.
#include "ext4.h"
#include "mballoc.h"

#include "nolvo/blk_mq.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs_iomap.h"
#include "nolvo/kernel.h"
#include "nolvo/libfs.h"
#include "nolvo/mm.h"
#include "nolvo/mount.h"
#include "nolvo/namei.h"
#include "nolvo/pagemap.h"
#include "nolvo/path.h"
#include "nolvo/read_write.h"
#include "nolvo/splice.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"
#include "nolvo/uio.h"
#include "nolvo/vfs_file_io.h"

int ext4_readpage(struct file *file, struct page *page);
void ext4_readahead(struct readahead_request *rac);

namespace {

bool inode_has_inline_data(const struct inode *inode) { return EXT4_I(inode)->i_flags & EXT4_INLINE_DATA_FL; }

// Full data journalling and inline data have no direct I/O.
bool dio_supported(struct inode *inode) {
  if (inode_has_inline_data(inode)) return false;
  return (EXT4_SB(inode->i_sb)->s_mount_opt & EXT4_MOUNT_DATA_FLAGS) != EXT4_MOUNT_JOURNAL_DATA;
}

bool no_atime_update(struct file *file) { return file->f_flags & O_NOATIME; }

// The first open on a writable mount records the mount point in the
// superblock's last-mounted-on field.
int sample_last_mounted(struct super_block *sb, struct file *file) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  if ((sbi->s_mount_flags & EXT4_MF_MNTDIR_SAMPLED) || sb_rdonly(sb)) return 0;
  // Single processor, no preemption: an unfrozen filesystem stays so while the protection is taken.
  if (sb->s_writers.frozen != SB_UNFROZEN) return 0;
  sb_start_intwrite(sb);
  sbi->s_mount_flags |= EXT4_MF_MNTDIR_SAMPLED;
  char buf[64] = {};
  struct path root = {file->f_path.mnt, file->f_path.mnt->mnt_root};
  char *cp = d_path(&root, buf, sizeof(buf));
  int err = 0;
  if (!IS_ERR(cp)) {
    handle_t *handle = __ext4_journal_start_sb(sb, __LINE__, 0, 1, 0, 0);
    err = IS_ERR(handle) ? (int)PTR_ERR(handle) : 0;
    if (!err) {
      err = __ext4_journal_get_write_access("ext4_sample_last_mounted", __LINE__, handle, sbi->s_super_buffer);
      if (!err) {
        u8 *field = (u8 *)sbi->s_disk_super->s_last_mounted;
        memset(field, 0, 64);
        memcpy(field, cp, strnlen(cp, 64));
        ext4_handle_dirty_super(handle, sb);
      }
      ext4_stop_journal_handle(handle);
    }
  }
  sb_end_intwrite(sb);
  return err;
}

int ext4_file_open(struct inode *inode, struct file *file) {
  struct super_block *sb = inode->i_sb;
  if (ext4_forced_shutdown(EXT4_SB(sb))) return -EIO;
  if (int err = sample_last_mounted(sb, file)) return err;
  if (EXT4_I(inode)->i_flags & (EXT4_ENCRYPT_FL | EXT4_VERITY_FL)) return -EOPNOTSUPP;
  // Smallest form: writes refuse until ext4's write path exists, so no opener needs the journal's
  // per-inode record for ordered data yet.
  file->f_mode |= FM_NOWAIT | FM_BUF_RASYNC;
  return generic_file_open(inode, file);
}

ssize_t ext4_file_read_iter(struct kiocb *iocb, struct iov_iter *to) {
  struct file *file = iocb->ki_file;
  struct inode *inode = file_inode(file);
  if (ext4_forced_shutdown(EXT4_SB(inode->i_sb))) return -EIO;
  if (!iov_iter_count(to)) return 0;
  if (!(iocb->ki_flags & KI_DIRECT)) return generic_file_read_iter(iocb, to);
  if (iocb->ki_flags & KI_NOWAIT) {
    if (!inode_trylock_shared(inode)) return -EAGAIN;
  } else {
    inode_lock_shared(inode);
  }
  if (!dio_supported(inode)) {
    inode_unlock_shared(inode);
    iocb->ki_flags &= ~KI_DIRECT;
    return generic_file_read_iter(iocb, to);
  }
  ssize_t ret = iomap_dio_rw(iocb, to, &ext4_iomap_ops_alloc, nullptr, iocb->ki_complete == nullptr);
  inode_unlock_shared(inode);
  if (!no_atime_update(file)) touch_atime(&file->f_path);
  return ret;
}

// Smallest form: buffered and direct writes come with ext4's buffered write
// path and journal; every mount is read-only until then.
ssize_t ext4_file_write_iter(struct kiocb *iocb, struct iov_iter *) {
  if (ext4_forced_shutdown(EXT4_SB(file_inode(iocb->ki_file)->i_sb))) return -EIO;
  return -EROFS;
}

loff_t ext4_llseek(struct file *file, loff_t offset, int whence) {
  struct inode *inode = file->f_mapping->host;
  loff_t maxbytes = (EXT4_I(inode)->i_flags & EXT4_EXTENTS_FL) ? inode->i_sb->s_maxbytes
                                                               : EXT4_SB(inode->i_sb)->s_block_mapped_max_bytes;
  if (whence != SEEK_DATA && whence != SEEK_HOLE)
    return generic_file_llseek_size(file, offset, whence, maxbytes, i_size_read(inode));
  inode_lock_shared(inode);
  loff_t ret = whence == SEEK_HOLE ? iomap_seek_hole(inode, offset, &ext4_iomap_ops_report)
                                   : iomap_seek_data(inode, offset, &ext4_iomap_ops_report);
  inode_unlock_shared(inode);
  if (ret < 0) return ret;
  return vfs_setpos(file, ret, maxbytes);
}

unsigned int ext4_filemap_fault(struct fault_desc *desc) {
  struct inode *inode = file_inode(desc->area->file);
  struct ext4_incore_inode *ei = EXT4_I(inode);
  down_read(&ei->i_mmap_sem);
  unsigned int ret = filemap_fault(desc);
  up_read(&ei->i_mmap_sem);
  return ret;
}

// Smallest form: shared mappings are never written on read-only mounts; the
// write fault comes with ext4's buffered write path.
unsigned int ext4_page_mkwrite(struct fault_desc *) { return VM_FAULT_BUS_ERROR; }

const struct vm_operations_struct ext4_file_vm_ops = [] {
  struct vm_operations_struct ops = {};
  ops.fault = ext4_filemap_fault;
  ops.map_pages = filemap_map_pages;
  ops.page_mkwrite = ext4_page_mkwrite;
  return ops;
}();

int ext4_file_mmap(struct file *file, struct vm_area_struct *area) {
  struct inode *inode = file->f_mapping->host;
  if (ext4_forced_shutdown(EXT4_SB(inode->i_sb))) return -EIO;
  if (area->flags & VM_SYNC) return -EOPNOTSUPP;
  if (!no_atime_update(file)) touch_atime(&file->f_path);
  area->ops = &ext4_file_vm_ops;
  return 0;
}

// The last writer's close drops the inode's block preallocations.
// Smallest form: no delayed allocation exists to flush before ext4's write
// path; indexed-directory readdir state is the directory service's.
int ext4_release_file(struct inode *inode, struct file *file) {
  struct ext4_incore_inode *ei = EXT4_I(inode);
  if ((file->f_mode & FM_WRITE) && atomic_read(&inode->i_writecount) == 1 && !ei->i_reserved_data_blocks) {
    down_write(&ei->i_data_sem);
    ext4_discard_preallocations(inode, 0);
    up_write(&ei->i_data_sem);
  }
  return 0;
}

// Smallest form: preallocation and range operations come with ext4's
// fallocate service.
long ext4_fallocate(struct file *, int, loff_t, loff_t) { return -EOPNOTSUPP; }

int ext4_swap_activate(void *swap_area, struct file *file, unsigned long *span) {
  u64 pages = 0;
  int ret = iomap_swapfile_activate((struct swap_info *)swap_area, file, &pages, &ext4_iomap_ops_report);
  *span = (unsigned long)pages;
  return ret;
}

// Smallest form: the write slots of the three data modes come with ext4's
// buffered write and write-back services; reading is the same in all of them.
constexpr struct aops read_only_aops() {
  struct aops ops = {};
  ops.readpage = ext4_readpage;
  ops.readahead = ext4_readahead;
  ops.map_block = ext4_map_for_bmap;
  ops.swap_activate = ext4_swap_activate;
  ops.direct_io = noop_direct_IO;  // direct requests go through the file's read_iter
  return ops;
}

}  // namespace

int ext4_sync_file(struct file *file, loff_t start, loff_t end, int datasync) {
  struct inode *inode = file->f_mapping->host;
  struct super_block *sb = inode->i_sb;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  if (ext4_forced_shutdown(sbi)) return -EIO;
  int ret = 0;
  bool needs_barrier = false;
  journal_t *journal = sbi->s_journal;
  if (sb_rdonly(sb)) {
    if (sbi->s_mount_flags & EXT4_MF_FS_ABORTED) ret = -EROFS;
  } else {
    ret = file_write_and_wait_range(file, start, end);
    if (!ret && journal) {
      if ((sbi->s_mount_opt & EXT4_MOUNT_DATA_FLAGS) == EXT4_MOUNT_JOURNAL_DATA) {
        ret = ext4_force_commit(sb);
      } else {
        // Fast commits are not written yet: a full commit of the inode's transaction.
        tid_t tid = datasync ? EXT4_I(inode)->i_fdatasync_tid : EXT4_I(inode)->i_fsync_tid;
        if ((journal->j_state_flags & JF_BARRIER) && !jbd2_trans_will_send_data_barrier(journal, tid))
          needs_barrier = true;
        ret = jbd2_complete_transaction(journal, tid);
      }
    }
    // Smallest form: a writable mount always has a journal until ext4's write-back service brings the
    // journal-less path of inode and metadata buffers.
  }
  if (needs_barrier) {
    int err = blkdev_issue_flush(sb->s_bdev, GFP_KERNEL);
    if (!ret) ret = err;
  }
  int err = file_check_and_advance_wb_err(file);
  return ret ? ret : err;
}

// Smallest form: ext4's ioctls come with their own service.
long ext4_ioctl(struct file *, unsigned int, unsigned long) { return -ENOTTY; }

const struct file_ops ext4_regular_file_ops = [] {
  struct file_ops ops = {};
  ops.llseek = ext4_llseek;
  ops.read_iter = ext4_file_read_iter;
  ops.write_iter = ext4_file_write_iter;
  ops.ioctl = ext4_ioctl;
  ops.mmap = ext4_file_mmap;
  ops.mmap_flags = 0x80000;  // the synchronous-mapping flag is seen, then refused
  ops.open = ext4_file_open;
  ops.release = ext4_release_file;
  ops.fsync = ext4_sync_file;
  ops.splice_write = iter_file_splice_write;
  ops.splice_read = generic_file_splice_read;
  ops.fallocate = ext4_fallocate;
  return ops;
}();

const struct aops ext4_plain_aops = read_only_aops();
const struct aops ext4_delalloc_aops = read_only_aops();
const struct aops ext4_journalled_data_aops = read_only_aops();

const struct aops *ext4_pick_address_space_ops(struct inode *inode) {
  u32 mode = EXT4_SB(inode->i_sb)->s_mount_opt & EXT4_MOUNT_DATA_FLAGS;
  if (mode == EXT4_MOUNT_JOURNAL_DATA) return &ext4_journalled_data_aops;
  return test_opt(inode->i_sb, EXT4_MOUNT_DELALLOC) ? &ext4_delalloc_aops : &ext4_plain_aops;
}

// Smallest form: attribute changes are refused until ext4's setattr service stores them (times set by reading
// are written back through dirty_inode); the extended-attribute listing comes with its own service.
int ext4_setattr(struct dentry *, struct attr_request *) { return -EROFS; }

const struct inode_ops ext4_regular_inode_ops = {.setattr = ext4_setattr};
const struct inode_ops ext4_symlink_inode_ops = {.get_link = page_get_link, .setattr = ext4_setattr};

void ext4_set_file_operations(struct inode *inode) {
  inode->i_op = &ext4_regular_inode_ops;
  inode->i_fop = &ext4_regular_file_ops;
  inode->i_mapping->aops = ext4_pick_address_space_ops(inode);
}

void ext4_set_block_symlink_operations(struct inode *inode) {
  inode->i_op = &ext4_symlink_inode_ops;
  inode_nohighmem(inode);
  inode->i_mapping->aops = ext4_pick_address_space_ops(inode);
}
