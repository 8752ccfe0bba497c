// The ioctl call: the generic commands the filesystem core answers ahead
// of a file's ioctl slot (close-on-exec, non-blocking and asynchronous
// mode, sizes, freezing, extent maps, cloning, deduplication, space
// reservation and block mapping), and the extent-map helpers filesystems
// fill the user's extent array with.
#include "nolvo/fiemap.h"
#include "nolvo/buffer_head.h"
#include "nolvo/capability.h"
#include "nolvo/errno.h"
#include "nolvo/fcntl.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/fs_super.h"
#include "nolvo/jiffies.h"
#include "nolvo/mm_util.h"
#include "nolvo/open.h"
#include "nolvo/pagemap.h"
#include "nolvo/printk.h"
#include "nolvo/ratelimit.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/slab.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"
#include "nolvo/x86/ptrace.h"
#include "nolvo/x86/syscall.h"
#include "control_neighbours.h"

// Generic commands.
#define FIBMAP 1u
#define FIGETBSZ 2u
#define FIONBIO 0x5421u
#define FIONREAD 0x541bu
#define FIONCLEX 0x5450u
#define FIOCLEX 0x5451u
#define FIOASYNC 0x5452u
#define FIOQSIZE 0x5460u
#define FIFREEZE 0xc0045877u
#define FITHAW 0xc0045878u
#define FS_IOC_FIEMAP 0xc020660bu
#define FICLONE 0x40049409u
#define FICLONERANGE 0x4020940du
#define FIDEDUPERANGE 0xc0189436u
#define FS_IOC_RESVSP 0x402c5828u
#define FS_IOC_UNRESVSP 0x402c5829u
#define FS_IOC_RESVSP64 0x402c582au
#define FS_IOC_UNRESVSP64 0x402c582bu
#define FS_IOC_ZERO_RANGE 0x402c5839u

// -ENOIOCTLCMD is an internal "not mine" answer that must not reach the user, so it becomes
// -ENOTTY, the same as for a file without the slot.
long vfs_ioctl(struct file *file, unsigned int cmd, unsigned long arg) {
  if (!file->f_op->ioctl) return -ENOTTY;
  long ret = file->f_op->ioctl(file, cmd, arg);
  return ret == -ENOIOCTLCMD ? -ENOTTY : ret;
}

// ---- extent maps -----------------------------------------------------------------------------

int fiemap_fill_next_extent(struct fiemap_extent_info *info, u64 logical, u64 physical, u64 len, u32 flags) {
  // Returns 1 to stop the walk, 0 to go on and a negative error if the copy fails. With room for
  // no extents only the count grows, which lets a program learn how large an array it needs.
  if (info->fi_extents_max == 0) {
    info->fi_extents_mapped++;
    return (flags & FIEMAP_EXTENT_LAST) ? 1 : 0;
  }
  if (info->fi_extents_mapped >= info->fi_extents_max) return 1;
  // Each specific flag also sets its general one: delayed allocation has no known location,
  // encrypted data is encoded, inline and tail data is not aligned. A program can then test the
  // general flag alone.
  if (flags & FIEMAP_EXTENT_DELALLOC) flags |= FIEMAP_EXTENT_UNKNOWN;
  if (flags & FIEMAP_EXTENT_DATA_ENCRYPTED) flags |= FIEMAP_EXTENT_ENCODED;
  if (flags & (FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_DATA_TAIL)) flags |= FIEMAP_EXTENT_NOT_ALIGNED;
  struct fiemap_extent extent = {};
  extent.fe_logical = logical;
  extent.fe_physical = physical;
  extent.fe_length = len;
  extent.fe_flags = flags;
  if (_copy_to_user(info->fi_extents_start + info->fi_extents_mapped, &extent, sizeof(extent))) return -EFAULT;
  info->fi_extents_mapped++;
  // Stops as soon as the array is full, for example after the third extent with fi_extents_max 3,
  // which saves the filesystem another lookup.
  return info->fi_extents_mapped == info->fi_extents_max || (flags & FIEMAP_EXTENT_LAST) ? 1 : 0;
}

// Filesystems call this before walking extents. It may shorten *len, so the caller has to use the
// value left there.
int fiemap_prep(struct inode *inode, struct fiemap_extent_info *info, u64 start, u64 *len, u32 supported) {
  u64 maxbytes = (u64)inode_max_bytes(inode);
  if (*len == 0) return -EINVAL;
  if (start >= maxbytes) return -EFBIG;
  // Subtracting avoids an overflow in start + *len: with maxbytes 1000, start 900 and *len 200,
  // 800 < 900 trims *len to 100. The first test keeps the subtraction from wrapping.
  if (*len > maxbytes || maxbytes - *len < start) *len = maxbytes - start;
  // Syncing is done below for any filesystem, so its flag is accepted even if the caller did not
  // list it. Refused bits replace fi_flags, which ioctl_fiemap copies back to the user along with
  // -EBADR.
  supported = (supported | FIEMAP_FLAG_SYNC) & FIEMAP_FLAGS_COMPAT;
  u32 incompat = info->fi_flags & ~supported;
  if (incompat) {
    info->fi_flags = incompat;
    return -EBADR;
  }
  if (info->fi_flags & FIEMAP_FLAG_SYNC) return filemap_write_and_wait_range(inode->i_mapping, 0, LLONG_MAX);
  return 0;
}

static long ioctl_fiemap(struct file *file, struct fiemap __user *ufiemap) {
  struct inode *inode = file_inode(file);
  if (!inode->i_op || !inode->i_op->fiemap) return -EOPNOTSUPP;
  struct fiemap fm;
  if (_copy_from_user(&fm, ufiemap, sizeof(fm))) return -EFAULT;
  if (fm.fm_extent_count > FIEMAP_MAX_EXTENTS) return -EINVAL;
  // The extent array starts in user memory right behind the header, and the mapped count starts at
  // 0.
  struct fiemap_extent_info info = {fm.fm_flags, 0, fm.fm_extent_count,
                                    (struct fiemap_extent __user *)((char __user *)ufiemap + sizeof(fm))};
  long ret = inode->i_op->fiemap(inode, &info, fm.fm_start, fm.fm_length);
  // Even a failed request shows the flags the filesystem could not answer.
  fm.fm_flags = info.fi_flags;
  fm.fm_mapped_extents = info.fi_extents_mapped;
  if (_copy_to_user(ufiemap, &fm, sizeof(fm))) ret = -EFAULT;
  return ret;
}

int generic_block_fiemap(struct inode *inode, struct fiemap_extent_info *info, u64 start, u64 len,
                         get_block_fn get_block) {
  inode_lock(inode);
  int ret = fiemap_prep(inode, info, start, &len, FIEMAP_FLAG_SYNC);
  if (ret) {
    inode_unlock(inode);
    return ret;
  }
  unsigned int bits = inode->i_blkbits;
  u64 blocksize = 1ull << bits;
  u64 isize = (u64)i_size_read(inode);
  bool whole_file = false;
  // whole_file lets the walk run past `last`, so it can meet the hole behind the final extent and
  // mark that extent as the last one.
  if (len >= isize) {
    whole_file = true;
    len = isize;
  }
  // For an empty file len is 0 here, and start + len - 1 would wrap at start 0; at least one block
  // is looked up.
  if (len < blocksize) len = blocksize;
  u64 first = start >> bits, last = (start + len - 1) >> bits;
  // The extent waiting to be emitted: merged with nothing yet.
  u64 logical = 0, physical = 0, size = 0;
  u32 flags = FIEMAP_EXTENT_MERGED;
  bool past_eof = false;
  // One extent is held back until the next lookup shows what follows, because FIEMAP_EXTENT_LAST
  // must be set before the copy. With 4096-byte blocks, a 10000-byte file and one 12288-byte
  // extent, the first round sets size 12288, first 3 and past_eof; block 3 is then a hole, and the
  // extent goes out with the flag.
  for (;;) {
    struct buffer_head map = {};
    // The length is u64 but is passed on as u32, hence the cap at 1 << 31. What lies beyond is
    // found in later rounds.
    map.b_size = (u32)min(len, (u64)1 << 31);
    ret = get_block(inode, first, &map, 0);
    if (ret < 0) break;
    if (!(map.b_state & BH_MAPPED)) {
      // A hole.
      first++;
      if (!past_eof && (first << bits) >= isize) past_eof = true;
      if (past_eof && size) {
        flags |= FIEMAP_EXTENT_LAST;
        ret = fiemap_fill_next_extent(info, logical, physical, size, flags);
      } else if (size) {
        ret = fiemap_fill_next_extent(info, logical, physical, size, flags);
        size = 0;
      }
      if (first > last || past_eof || ret != 0) break;
    } else {
      // The requested range is done but more data follows, so the held extent goes out without
      // FIEMAP_EXTENT_LAST.
      if (first > last && !whole_file) {
        ret = fiemap_fill_next_extent(info, logical, physical, size, flags);
        break;
      }
      if (size) {
        ret = fiemap_fill_next_extent(info, logical, physical, size, flags);
        if (ret) break;
      }
      logical = first << bits;
      physical = map.b_blocknr << bits;
      size = map.b_size;
      flags = FIEMAP_EXTENT_MERGED;
      first += size >> bits;
      if (!past_eof && logical + size >= isize) past_eof = true;
    }
    // The walk can be long and holds the inode lock, so it yields and gives up on a fatal signal.
    _cond_resched();
    if (task_fatal_signal_pending(current_task)) {
      ret = -EINTR;
      break;
    }
  }
  // A full array or the last extent is success.
  if (ret == 1) ret = 0;
  inode_unlock(inode);
  return ret;
}

// ---- generic commands ------------------------------------------------------------------------

static long ioctl_fionbio(struct file *file, int __user *argp) {
  int on;
  if (get_user(on, argp)) return -EFAULT;
  if (on)
    file->f_flags |= O_NONBLOCK;
  else
    file->f_flags &= ~O_NONBLOCK;
  return 0;
}

static long ioctl_fioasync(unsigned int fd, struct file *file, int __user *argp) {
  int on;
  if (get_user(on, argp)) return -EFAULT;
  unsigned int flag = on ? O_ASYNC : 0;
  // The slot is called only when the setting really changes; asking for the current state succeeds
  // even without a slot. f_flags is not written here.
  if ((flag ^ file->f_flags) & O_ASYNC) {
    if (!file->f_op->fasync) return -ENOTTY;
    int err = file->f_op->fasync((int)fd, file, on != 0);
    return err < 0 ? err : 0;
  }
  return 0;
}

static long ioctl_fsfreeze(struct file *file) {
  struct super_block *sb = file_inode(file)->i_sb;
  if (!ns_capable(sb->s_user_ns, CAP_SYS_ADMIN)) return -EPERM;
  // A freeze slot replaces freeze_super entirely, while a filesystem with only freeze_fs takes the
  // generic path. The capability is checked in the user namespace that owns the superblock.
  if (!sb->s_op->freeze && !sb->s_op->freeze_fs) return -EOPNOTSUPP;
  return sb->s_op->freeze ? sb->s_op->freeze(sb) : freeze_super(sb);
}

static long ioctl_fsthaw(struct file *file) {
  struct super_block *sb = file_inode(file)->i_sb;
  if (!ns_capable(sb->s_user_ns, CAP_SYS_ADMIN)) return -EPERM;
  return sb->s_op->thaw ? sb->s_op->thaw(sb) : thaw_super(sb);
}

// Both files must be on the same mount, otherwise the result is -EXDEV. An olen of 0 means up to
// the end of the source, so there is no length to compare; with olen 8192, a clone of only 4096
// bytes returns -EINVAL, and nothing is undone here.
static long ioctl_file_clone(struct file *dst, unsigned long srcfd, u64 off, u64 olen, u64 destoff) {
  struct fd_ref f = __fdget((unsigned int)srcfd);
  struct file *src = fd_file(f);
  if (!src) return -EBADF;
  long ret = -EXDEV;
  if (src->f_path.mnt == dst->f_path.mnt) {
    long long cloned = vfs_clone_file_range(src, (long long)off, dst, (long long)destoff, (long long)olen, 0);
    if (cloned < 0)
      ret = (long)cloned;
    else
      ret = olen && (u64)cloned != olen ? -EINVAL : 0;
  }
  fdput(f);
  return ret;
}

static long ioctl_file_clone_range(struct file *file, const void __user *argp) {
  struct file_clone_range args;
  if (_copy_from_user(&args, argp, sizeof(args))) return -EFAULT;
  return ioctl_file_clone(file, (unsigned long)args.src_fd, args.src_offset, args.src_length, args.dest_offset);
}

// At most 127 destinations: the record stays within 4096 bytes.
constexpr unsigned int DEDUPE_MAX_DEST = 127;
// Pins the per-destination record to 32 bytes (128 * 32 = 4096), so 127 of them leave 32 bytes of
// the 4096 for the header.
static_assert(sizeof(struct file_dedupe_range) + (DEDUPE_MAX_DEST + 1) * sizeof(struct file_dedupe_range_info) ==
              4096 + sizeof(struct file_dedupe_range));

static long ioctl_file_dedupe_range(struct file *file, struct file_dedupe_range __user *argp) {
  u16 count;
  if (get_user(count, &argp->dest_count)) return -EFAULT;
  if (count > DEDUPE_MAX_DEST) return -ENOMEM;
  size_t size = sizeof(struct file_dedupe_range) + count * sizeof(struct file_dedupe_range_info);
  auto *same = (struct file_dedupe_range *)memdup_user(argp, size);
  if (IS_ERR(same)) return PTR_ERR(same);
  // The count read first holds, whatever the copy found there.
  same->dest_count = count;
  long ret = vfs_dedupe_file_range(file, same);
  // The whole record goes back because it carries a result for each destination. If the call
  // itself fails, the user's copy is left as it was.
  if (!ret && _copy_to_user(argp, same, size)) ret = -EFAULT;
  kfree(same);
  return ret;
}

// Turns l_start into an absolute offset: SEEK_END with l_start -4096 on a 10000-byte file gives
// 5904. FALLOC_FL_KEEP_SIZE is added for every mode, so the file size stays the same even when the
// range reaches past the end.
static long ioctl_preallocate(struct file *file, int mode, const void __user *argp) {
  struct space_resv sr;
  if (_copy_from_user(&sr, argp, sizeof(sr))) return -EFAULT;
  switch (sr.l_whence) {
  case SEEK_SET: break;
  case SEEK_CUR: sr.l_start += file->f_pos; break;
  case SEEK_END: sr.l_start += i_size_read(file_inode(file)); break;
  default: return -EINVAL;
  }
  return vfs_fallocate(file, mode | FALLOC_FL_KEEP_SIZE, sr.l_start, sr.l_len);
}

// At most 10 warnings in 5 seconds, so a program looping over FIBMAP cannot flood the log.
static DEFINE_RATELIMIT_RECORD(fibmap_warn_rs, 5 * HZ, 10);

static long ioctl_fibmap(struct file *file, int __user *p) {
  struct inode *inode = file_inode(file);
  if (!capable(CAP_SYS_RAWIO)) return -EPERM;
  int ur_block;
  if (get_user(ur_block, p)) return -EFAULT;
  // A negative number would turn into a huge block number in the unsigned conversion below.
  if (ur_block < 0) return -EINVAL;
  unsigned long block = (unsigned long)ur_block;
  // bmap replaces the file block in `block` with the disk block. The user's slot is a signed int,
  // so anything above 2147483647 becomes -ERANGE, and 0 is stored on any error.
  int error = bmap(inode, &block);
  if (!error && block > 2147483647ul) {
    error = -ERANGE;
    if (__ratelimit(&fibmap_warn_rs))
      printk(KERN_WARNING "[%s/%d] FS: %s File: %pD4 would truncate fibmap result\n", current_task->comm,
             task_pid_vnr(current_task), inode->i_sb->s_id, file);
  }
  ur_block = error ? 0 : (int)block;
  if (put_user(ur_block, p)) error = -EFAULT;
  return error;
}

// The commands of regular files.
static long file_ioctl(struct file *file, unsigned int cmd, void __user *argp) {
  switch (cmd) {
  case FIBMAP: return ioctl_fibmap(file, (int __user *)argp);
  // The plain and the 64 command take the same record here and differ only in number.
  case FS_IOC_RESVSP:
  case FS_IOC_RESVSP64: return ioctl_preallocate(file, 0, argp);
  case FS_IOC_UNRESVSP:
  case FS_IOC_UNRESVSP64: return ioctl_preallocate(file, FALLOC_FL_PUNCH_HOLE, argp);
  case FS_IOC_ZERO_RANGE: return ioctl_preallocate(file, FALLOC_FL_ZERO_RANGE, argp);
  default: return -ENOIOCTLCMD;
  }
}

// The generic commands: -ENOIOCTLCMD hands the command to the file's slot.
static long do_vfs_ioctl(struct file *file, unsigned int fd, unsigned int cmd, unsigned long arg) {
  void __user *argp = (void __user *)arg;
  struct inode *inode = file_inode(file);
  switch (cmd) {
  case FIOCLEX: fd_set_close_on_exec(fd, true); return 0;
  case FIONCLEX: fd_set_close_on_exec(fd, false); return 0;
  case FIONBIO: return ioctl_fionbio(file, (int __user *)argp);
  case FIOASYNC: return ioctl_fioasync(fd, file, (int __user *)argp);
  case FIOQSIZE:
    if (S_ISDIR(inode->i_mode) || S_ISREG(inode->i_mode) || S_ISLNK(inode->i_mode)) {
      loff_t res = inode_get_bytes(inode);
      return _copy_to_user(argp, &res, sizeof(res)) ? -EFAULT : 0;
    }
    // Unlike -ENOIOCTLCMD, this ends the command: sys_ioctl does not go on to ask the file's own
    // slot.
    return -ENOTTY;
  case FIFREEZE: return ioctl_fsfreeze(file);
  case FITHAW: return ioctl_fsthaw(file);
  case FS_IOC_FIEMAP: return ioctl_fiemap(file, (struct fiemap __user *)argp);
  case FIGETBSZ: {
    unsigned long blocksize = inode->i_sb->s_blocksize;
    if (!blocksize) return -EINVAL;
    return put_user((int)blocksize, (int __user *)argp);
  }
  // Here arg is the source descriptor itself, not a pointer; zero offsets and length clone the
  // whole file.
  case FICLONE: return ioctl_file_clone(file, arg, 0, 0, 0);
  case FICLONERANGE: return ioctl_file_clone_range(file, argp);
  case FIDEDUPERANGE: return ioctl_file_dedupe_range(file, (struct file_dedupe_range __user *)argp);
  case FIONREAD:
    // Size minus position only means something for regular files; pipes, sockets and the like
    // answer through their own slot.
    if (!S_ISREG(inode->i_mode)) return vfs_ioctl(file, cmd, arg);
    return put_user((int)(i_size_read(inode) - file->f_pos), (int __user *)argp);
  default:
    if (S_ISREG(inode->i_mode)) return file_ioctl(file, cmd, argp);
    return -ENOIOCTLCMD;
  }
}

// The arguments arrive in bx, cx and dx. Once the descriptor is found there is no early return, so
// the reference from __fdget is dropped on every path.
extern "C" long sys_ioctl(struct saved_regs *regs) {
  unsigned int fd = (unsigned int)regs->bx, cmd = (unsigned int)regs->cx;
  unsigned long arg = regs->dx;
  struct fd_ref f = __fdget(fd);
  struct file *file = fd_file(f);
  if (!file) return -EBADF;
  long ret = do_vfs_ioctl(file, fd, cmd, arg);
  if (ret == -ENOIOCTLCMD) ret = vfs_ioctl(file, cmd, arg);
  fdput(f);
  return ret;
}
