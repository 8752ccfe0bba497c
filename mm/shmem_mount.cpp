// The shared-memory filesystem as it is mounted: the "tmpfs" type with its
// parameters, defaults, reconfiguration and option display, statistics,
// inode creation and numbering, directory and link operations, extended
// attributes, the internal mount with the unlinked files other subsystems
// make on it, and start-up.
#include "nolvo/kernel.h"
#include "nolvo/dcache.h"
#include "nolvo/cmdline.h"
#include "nolvo/cred.h"
#include "nolvo/ctype.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/exportfs.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/fs_context.h"
#include "nolvo/fs_parser.h"
#include "nolvo/fs_super.h"
#include "nolvo/highmem.h"
#include "nolvo/libfs.h"
#include "nolvo/lru.h"
#include "nolvo/mm.h"
#include "nolvo/mm_util.h"
#include "nolvo/mman.h"
#include "nolvo/mmzone.h"
#include "nolvo/uuid.h"
#include "nolvo/mount.h"
#include "nolvo/namei.h"
#include "nolvo/namei_dir.h"
#include "nolvo/page-flags.h"
#include "nolvo/pagemap.h"
#include "nolvo/random.h"
#include "nolvo/seq_file.h"
#include "nolvo/shmem_fs.h"
#include "nolvo/slab.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"
#include "nolvo/user_namespace.h"
#include "nolvo/xattr.h"

// Mount that shmem_file_setup and shmem_file_setup_internal build their files on. After a failed
// shmem_init it holds an error pointer rather than null, so it has to be tested with IS_ERR, as
// file_setup does.
struct mount *shmem_internal_mount;
static struct kmem_cache *shmem_inode_cache;

#define SHMEM_DEFAULT_MODE 01777u
#define BOGO_DIRENT_SIZE 20
// Longest target, terminating NUL included, that shmem_symlink keeps as a heap copy: 127
// characters plus the NUL still fit, while 128 characters go to a page of the mapping.
#define SHORT_SYMLINK_LEN 128
#define INO_BATCH 1024u

// ---- defaults and sizes -----------------------------------------------------------------------

unsigned long shmem_default_page_limit(void) { return totalram_pages() / 2; }
// Half of RAM, but no more than the pages outside high memory. With 1,000,000 pages of which
// 700,000 are high, low is 300,000 and wins over 500,000.
unsigned long shmem_default_inode_limit(void) {
  unsigned long low = totalram_pages() - totalhigh_pages();
  return min(totalram_pages() / 2, low);
}

u64 shmem_percent_bytes(u64 value, unsigned long ram_pages) {
  // value x 4096 x pages / 100, saturating: the value is the mounter's.
  u64 bytes;
  // Multiplying before dividing keeps the fraction: 50 percent of 262,144 pages is 50 x 262,144 x
  // 4096 / 100 = 536,870,912 bytes. Either product can overflow, so both are checked.
  if (__builtin_mul_overflow(value, (u64)ram_pages, &bytes) || __builtin_mul_overflow(bytes, (u64)PAGE_SIZE, &bytes))
    return U64_MAX;
  return bytes / 100;
}

// ---- mount options ------------------------------------------------------------------------------

struct shmem_mount_options {
  // Counted in pages, whether it came from size or nr_blocks. Zero means no limit, and the same
  // holds for opt_inode_limit.
  u64 opt_page_limit;
  u64 opt_inode_limit;
  void *opt_memory_policy;
  u32 uid, gid;
  u16 mode;
  bool opt_wide_inode_numbers;
  u8 huge_policy;
  // GIVEN_ bits for the options that were named. They tell an explicit zero from an option left
  // out, which gets a default at mount and stays unchanged at reconfiguration.
  u8 given;
};

enum : u8 { GIVEN_BLOCKS = 0x1, GIVEN_INODES = 0x2, GIVEN_HUGE = 0x4, GIVEN_INUMS = 0x8 };

enum { Opt_gid, Opt_huge, Opt_mode, Opt_mpol, Opt_nr_blocks, Opt_nr_inodes, Opt_size, Opt_uid, Opt_inode32, Opt_inode64 };

// All four names parse, but shmem_parse_one accepts just the one with value 0 and reports the rest
// as unsupported.
static const struct constant_table shmem_param_enums_huge[] = {
    {"never", 0}, {"always", 1}, {"within_size", 2}, {"advise", 3}, {},
};

static const struct fs_parameter_spec shmem_fs_parameters[] = {
    fsparam_u32("gid", Opt_gid),
    fsparam_enum("huge", Opt_huge, shmem_param_enums_huge),
    fsparam_u32oct("mode", Opt_mode),
    fsparam_string("mpol", Opt_mpol),
    fsparam_string("nr_blocks", Opt_nr_blocks),
    fsparam_string("nr_inodes", Opt_nr_inodes),
    fsparam_string("size", Opt_size),
    fsparam_u32("uid", Opt_uid),
    fsparam_flag("inode32", Opt_inode32),
    fsparam_flag("inode64", Opt_inode64),
    {},
};

// Handles one option and only records it in ctx; nothing reaches a superblock from here. Limits
// stay 64 bits wide at this stage and are clamped later.
static int shmem_parse_one(struct fs_context *fc, struct fs_parameter *param) {
  struct shmem_mount_options *ctx = (struct shmem_mount_options *)fc->fs_private;
  struct fs_parse_result result;
  int opt = fs_parse(fc, shmem_fs_parameters, param, &result);
  if (opt < 0) return opt;
  char *rest;
  u64 size;
  switch (opt) {
  case Opt_size:
    size = memparse(param->string, &rest);
    // A percent sign turns the number into a share of RAM. It is stepped over so that the check
    // below still rejects trailing text, as in "50%x".
    if (*rest == '%') {
      size = shmem_percent_bytes(size, totalram_pages());
      rest++;
    }
    if (*rest) goto bad_value;
    // Rounds up to whole pages: 5000 bytes give (5000 + 4095) >> 12 = 2. Sizes within a page of
    // U64_MAX, among them the saturated result of shmem_percent_bytes, would wrap in that sum and
    // take the largest page count instead.
    ctx->opt_page_limit = size > U64_MAX - (PAGE_SIZE - 1) ? U64_MAX >> PAGE_SHIFT : (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
    ctx->given |= GIVEN_BLOCKS;
    break;
  case Opt_nr_blocks:
    ctx->opt_page_limit = memparse(param->string, &rest);
    if (*rest) goto bad_value;
    ctx->given |= GIVEN_BLOCKS;
    break;
  case Opt_nr_inodes:
    ctx->opt_inode_limit = memparse(param->string, &rest);
    if (*rest) goto bad_value;
    ctx->given |= GIVEN_INODES;
    break;
  case Opt_mode:
    ctx->mode = (u16)(result.uint_32 & 07777);
    break;
  case Opt_uid:
    // The number is read in the mounter's user namespace; an id without a mapping there comes back
    // as -1 and is refused.
    ctx->uid = make_kuid(current_user_ns(), result.uint_32);
    if (ctx->uid == (u32)-1) goto bad_value;
    break;
  case Opt_gid:
    ctx->gid = make_kgid(current_user_ns(), result.uint_32);
    if (ctx->gid == (u32)-1) goto bad_value;
    break;
  case Opt_huge:
    if (result.uint_32 != 0) goto unsupported;
    ctx->huge_policy = 0;
    ctx->given |= GIVEN_HUGE;
    break;
  case Opt_mpol:
    goto unsupported;
  case Opt_inode32:
    ctx->opt_wide_inode_numbers = false;
    ctx->given |= GIVEN_INUMS;
    break;
  case Opt_inode64:
    // invalf logs the message and returns -EINVAL, so the mount fails instead of falling back to
    // narrow numbers.
    return invalf(fc, "Cannot use inode64 with <64bit inums in kernel\n");
  }
  return 0;
unsupported:
  return invalf(fc, "Unsupported parameter '%s'", param->key);
bad_value:
  return invalf(fc, "Bad value for '%s'", param->key);
}

// Old-style mount data: items split at commas, except that a comma
// followed by a digit stays in the value (node lists).
static int shmem_parse_options(struct fs_context *fc, void *data) {
  char *options = (char *)data;
  while (options && *options) {
    char *this_char = options;
    // Looks for the comma that ends this item. In "mpol=bind:0,2,size=1m" the first comma precedes
    // a digit and is kept, the second becomes a NUL, giving "mpol=bind:0,2" and "size=1m". Without
    // a further comma options turns null, which also ends the outer loop.
    for (;;) {
      options = strchr(options, ',');
      if (!options) break;
      options++;
      if (!isdigit(*options)) {
        options[-1] = '\0';
        break;
      }
    }
    // Empty items, as from doubled commas, are skipped. An item without "=" is passed on with a
    // null value and length 0, the form of a flag.
    if (*this_char) {
      char *value = strchr(this_char, '=');
      size_t len = 0;
      if (value) {
        *value++ = '\0';
        len = strlen(value);
      }
      int err = vfs_parse_fs_string(fc, this_char, value, len);
      if (err < 0) return err;
    }
  }
  return 0;
}

// Checks both limits before storing anything, so a refused reconfiguration leaves the mount as it
// was. Mode, uid and gid may be parsed but are not applied here.
static int shmem_reconfigure(struct fs_context *fc) {
  struct shmem_mount_options *ctx = (struct shmem_mount_options *)fc->fs_private;
  struct shmem_sb *sbinfo = SHMEM_SB(fc->root->d_sb);
  // The inodes in use are not stored but follow from the limit and what is left. With a limit of
  // 1000 and 400 left, 600 are in use: a new limit of 800 leaves 200, a new limit of 500 is
  // refused.
  u32 in_use = sbinfo->inode_limit - sbinfo->inodes_left;
  const char *err = nullptr;
  // A new limit of zero skips these checks, since lifting a limit cannot conflict with current
  // use. The other direction, from unlimited to limited, is refused.
  if ((ctx->given & GIVEN_BLOCKS) && ctx->opt_page_limit) {
    if (!sbinfo->page_limit)
      err = "Cannot retroactively limit size";
    else if (sbinfo->pages_used > ctx->opt_page_limit)
      err = "Too small a size for current use";
  }
  if (!err && (ctx->given & GIVEN_INODES) && ctx->opt_inode_limit) {
    if (!sbinfo->inode_limit)
      err = "Cannot retroactively limit inodes";
    else if (ctx->opt_inode_limit < in_use)
      err = "Too few inodes for current use";
  }
  if (err) return invalf(fc, "%s", err);
  if (ctx->given & GIVEN_HUGE) sbinfo->huge_policy = ctx->huge_policy;
  if (ctx->given & GIVEN_INUMS) sbinfo->wide_inode_numbers = ctx->opt_wide_inode_numbers;
  // The limits are 32 bits wide: larger values are clamped rather than wrapped.
  if (ctx->given & GIVEN_BLOCKS) sbinfo->page_limit = (u32)min(ctx->opt_page_limit, (u64)U32_MAX);
  if (ctx->given & GIVEN_INODES) {
    sbinfo->inode_limit = (u32)min(ctx->opt_inode_limit, (u64)U32_MAX);
    // Must follow the new limit and use the in_use value taken before it changed; recomputing
    // in_use here would mix the new limit with the old remainder.
    sbinfo->inodes_left = sbinfo->inode_limit - in_use;
  }
  return 0;
}

// Prints just the values that differ from the defaults, in the syntax the parser reads. The
// defaults are recomputed from current RAM figures on each call, not remembered from mount time.
static int shmem_show_options(struct seq_file *seq, struct dentry *root) {
  struct shmem_sb *sbinfo = SHMEM_SB(root->d_sb);
  // Pages are printed as KiB, four to a page: 25,600 pages appear as size=102400k.
  if (sbinfo->page_limit != shmem_default_page_limit()) seq_printf(seq, ",size=%luk", (unsigned long)sbinfo->page_limit * 4);
  if (sbinfo->inode_limit != shmem_default_inode_limit()) seq_printf(seq, ",nr_inodes=%lu", (unsigned long)sbinfo->inode_limit);
  if (sbinfo->mode != SHMEM_DEFAULT_MODE) seq_printf(seq, ",mode=%03o", sbinfo->mode);
  u32 uid = from_kuid_munged(&init_user_ns, sbinfo->uid), gid = from_kgid_munged(&init_user_ns, sbinfo->gid);
  if (uid) seq_printf(seq, ",uid=%u", uid);
  if (gid) seq_printf(seq, ",gid=%u", gid);
  if (sbinfo->wide_inode_numbers) seq_printf(seq, ",inode%d", 64);
  return 0;
}

static int shmem_statfs(struct dentry *dentry, struct statfs_record *buf) {
  struct shmem_sb *sbinfo = SHMEM_SB(dentry->d_sb);
  buf->f_type = TMPFS_MAGIC;
  buf->f_bsize = PAGE_SIZE;
  buf->f_namelen = NAME_MAX;
  // Without a limit there is no total to report, so the block fields keep what the caller put in
  // buf. The inode fields below work the same way.
  if (sbinfo->page_limit) {
    buf->f_blocks = sbinfo->page_limit;
    buf->f_bavail = buf->f_bfree = sbinfo->page_limit - sbinfo->pages_used;
  }
  if (sbinfo->inode_limit) {
    buf->f_files = sbinfo->inode_limit;
    buf->f_ffree = sbinfo->inodes_left;
  }
  return 0;
}

// ---- inodes ---------------------------------------------------------------------------------------

extern const struct inode_ops shmem_dir_inode_ops;
extern const struct inode_ops shmem_special_inode_ops;
extern const struct inode_ops shmem_short_symlink_ops;
extern const struct inode_ops shmem_symlink_inode_ops;

// Reserves an inode of the mount: false when none is left.
static bool shmem_reserve_slot(struct super_block *sb) {
  struct shmem_sb *sbinfo = SHMEM_SB(sb);
  if (!(sb->s_flags & SB_KERNMOUNT) && sbinfo->inode_limit) {
    if (!sbinfo->inodes_left) return false;
    sbinfo->inodes_left--;
  }
  return true;
}

// Reserves an inode of the mount and gives its number (0 when none is left).
static unsigned long shmem_reserve_inode(struct super_block *sb) {
  struct shmem_sb *sbinfo = SHMEM_SB(sb);
  if (!shmem_reserve_slot(sb)) return 0;
  if (!(sb->s_flags & SB_KERNMOUNT)) {
    u32 ino = sbinfo->next_inode_number++;
    // Zero tells the caller that no inode is left, so it must not be handed out. The counter
    // starts at zero in the zeroed shmem_sb and can wrap back to it; in both cases the next value,
    // 1, is used.
    if (unlikely(!ino)) ino = sbinfo->next_inode_number++;
    return ino;
  }
  // The internal mount hands out numbers from batches.
  u32 *batch = sbinfo->inode_number_batch;
  // A multiple of 1024 means the batch is used up or not begun. At first *batch is 0: next becomes
  // 1, the shared counter 1025, and the numbers 1 to 1023 are given out. At 1024 a refill starts
  // at 1025, so neither 0 nor a multiple of 1024 is ever returned.
  if (*batch % INO_BATCH == 0) {
    u32 next = sbinfo->next_inode_number;
    if (unlikely(!next)) next++;
    sbinfo->next_inode_number = next + INO_BATCH;
    *batch = next;
  }
  return (*batch)++;
}

// Counterpart of shmem_reserve_slot. It does not test for the internal mount; a limit of zero is
// what makes it do nothing.
static void shmem_free_inode_slot(struct super_block *sb) {
  struct shmem_sb *sbinfo = SHMEM_SB(sb);
  if (sbinfo->inode_limit) sbinfo->inodes_left++;
}

// Builds the inode behind files, directories, links, device nodes and the root. The type bits in
// mode choose the operation tables. Null covers both an exhausted limit and a failed allocation;
// on success the caller owns the one reference and has to bind it or iput it.
struct inode *shmem_new_inode(struct super_block *sb, const struct inode *dir, unsigned short mode, u32 dev,
                              unsigned long flags) {
  unsigned long ino = shmem_reserve_inode(sb);
  if (!ino) return nullptr;
  struct inode *inode = new_inode(sb);
  if (!inode) {
    shmem_free_inode_slot(sb);
    return nullptr;
  }
  struct shmem_inode *info = SHMEM_I(inode);
  inode->i_ino = ino;
  inode_init_owner(inode, dir, mode);
  inode->i_blocks = 0;
  inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
  // The random generation goes into file handles, where shmem_match uses it to tell this inode
  // from another that carried the same number.
  prandom_bytes(&inode->i_generation, sizeof(inode->i_generation));
  info->seal_bits = SEAL_LOCK_SEALS;
  // Of the caller's flags just the accounting bit is kept, so passing a whole set of area flags,
  // as shmem_setup_anon_shared_vma does, has no other effect here.
  info->area_flags = (u32)(flags & SHMEM_CHARGE_PER_PAGE);
  info->pages_held = info->pages_swapped = 0;
  INIT_LIST_HEAD(&info->huge_shrink_link);
  INIT_LIST_HEAD(&info->swap_link);
  simple_xattr_list_init(&info->attr_list);
  atomic_set(&info->unuse_busy, 0);
  switch (mode & S_IFMT) {
  case S_IFREG:
    inode->i_mapping->aops = &shmem_aops;
    inode->i_op = &shmem_file_inode_ops;
    inode->i_fop = &shmem_file_ops;
    break;
  case S_IFDIR:
    // The inode starts with one link, and a directory has a second for its own "." entry. Its size
    // starts at 40 and moves by 20 per entry, so three entries make 100.
    inc_nlink(inode);
    inode->i_size = 2 * BOGO_DIRENT_SIZE;
    inode->i_op = &shmem_dir_inode_ops;
    inode->i_fop = &simple_dir_operations;
    break;
  case S_IFLNK:
    // Nothing is set for a symbolic link: shmem_symlink picks the operations once it knows whether
    // the target is held inline or in a page.
    break;
  default:
    inode->i_op = &shmem_special_inode_ops;
    init_special_inode(inode, mode, dev);
    break;
  }
  return inode;
}

static struct inode *shmem_alloc_inode(struct super_block *sb) {
  (void)sb;
  // The cache's constructor, shmem_inode_once, runs when the slab object is first made and not on
  // each allocation. Fields that must start afresh are therefore set in shmem_new_inode.
  struct shmem_inode *info = (struct shmem_inode *)kmem_cache_alloc(shmem_inode_cache, GFP_KERNEL);
  return info ? &info->vfs_inode : nullptr;
}

static void shmem_destroy_inode(struct inode *inode) { (void)inode; }

static void shmem_free_inode(struct inode *inode) {
  // i_op tells whether i_link is a heap copy owned by this inode. shmem_symlink sets that table
  // only after the copy succeeded, so a half-built link frees nothing here.
  if (S_ISLNK(inode->i_mode) && inode->i_op == &shmem_short_symlink_ops) kfree(inode->i_link);
  kmem_cache_free(shmem_inode_cache, SHMEM_I(inode));
}

static void shmem_put_super(struct super_block *sb) {
  struct shmem_sb *sbinfo = SHMEM_SB(sb);
  // A failed shmem_fill_super has already freed the data and cleared the pointer.
  if (!sbinfo) return;
  kfree(sbinfo->inode_number_batch);
  kfree(sbinfo);
  sb->s_fs_private = nullptr;
}

// generic_delete_inode makes the last reference evict the inode whatever its link count. Names
// keep their files alive through the pinned dentries instead.
static const struct super_ops shmem_super_ops = {
    .alloc_inode = shmem_alloc_inode,
    .destroy_inode = shmem_destroy_inode,
    .free_inode = shmem_free_inode,
    .drop_inode = generic_delete_inode,
    .evict_inode = shmem_evict_inode,
    .put_super = shmem_put_super,
    .statfs = shmem_statfs,
    .show_options = shmem_show_options,
};

// ---- directory operations -------------------------------------------------------------------------

namespace {

// The new entry is bound and pinned: that keeps the file alive.
void shmem_bind(struct inode *dir, struct dentry *dentry, struct inode *inode) {
  dir->i_size += BOGO_DIRENT_SIZE;
  dir->i_ctime = dir->i_mtime = current_time(dir);
  d_instantiate(dentry, inode);
  // This extra reference keeps the dentry from being reclaimed; with no disk behind it, the name
  // would otherwise be lost. shmem_unlink drops it.
  dget(dentry);
}

// mode must carry the file type, since shmem_new_inode switches on it. d_instantiate in shmem_bind
// takes over the inode reference, so nothing is released here on success.
int shmem_mknod(struct inode *dir, struct dentry *dentry, unsigned short mode, u32 dev) {
  struct inode *inode = shmem_new_inode(dir->i_sb, dir, mode, dev, SHMEM_CHARGE_PER_PAGE);
  if (!inode) return -ENOSPC;
  shmem_bind(dir, dentry, inode);
  return 0;
}

int shmem_create(struct inode *dir, struct dentry *dentry, unsigned short mode, bool excl) {
  (void)excl;
  return shmem_mknod(dir, dentry, (unsigned short)(mode | S_IFREG), 0);
}

int shmem_mkdir(struct inode *dir, struct dentry *dentry, unsigned short mode) {
  int err = shmem_mknod(dir, dentry, (unsigned short)(mode | S_IFDIR), 0);
  // The new directory's ".." counts as a link to its parent, and it is added only once the
  // creation has succeeded.
  if (!err) inc_nlink(dir);
  return err;
}

int shmem_tmpfile(struct inode *dir, struct dentry *dentry, unsigned short mode) {
  struct inode *inode = shmem_new_inode(dir->i_sb, dir, mode, 0, SHMEM_CHARGE_PER_PAGE);
  if (!inode) return -ENOSPC;
  // d_tmpfile attaches the inode without a name and drops its link count to zero. No entry is
  // added, so dir keeps its size and the dentry gets no pin.
  d_tmpfile(dentry, inode);
  return 0;
}

int shmem_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry) {
  struct inode *inode = d_inode(old_dentry);
  // Every extra name costs an inode of the limit.
  if (inode->i_nlink && !shmem_reserve_slot(inode->i_sb)) return -ENOSPC;
  dir->i_size += BOGO_DIRENT_SIZE;
  inode->i_ctime = dir->i_ctime = dir->i_mtime = current_time(inode);
  inc_nlink(inode);
  ihold(inode);
  d_instantiate(dentry, inode);
  dget(dentry);
  return 0;
}

int shmem_unlink(struct inode *dir, struct dentry *dentry) {
  struct inode *inode = d_inode(dentry);
  // Gives back the slot of an extra name; the last name's slot belongs to the inode itself.
  // Directories are left out because shmem_rename calls this while the replaced directory still
  // has two links, which are not two names.
  if (inode->i_nlink > 1 && !S_ISDIR(inode->i_mode)) shmem_free_inode_slot(inode->i_sb);
  dir->i_size -= BOGO_DIRENT_SIZE;
  inode->i_ctime = dir->i_ctime = dir->i_mtime = current_time(inode);
  drop_nlink(inode);
  dput(dentry);
  return 0;
}

int shmem_rmdir(struct inode *dir, struct dentry *dentry) {
  if (!simple_empty(dentry)) return -ENOTEMPTY;
  // An empty directory has two links: this drops the "." one, and shmem_unlink then takes the
  // count from 1 to 0. The parent loses the link of "..".
  drop_nlink(d_inode(dentry));
  drop_nlink(dir);
  return shmem_unlink(dir, dentry);
}

int shmem_exchange(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
                   struct dentry *new_dentry) {
  bool old_is_dir = d_is_dir(old_dentry), new_is_dir = d_is_dir(new_dentry);
  // Parent link counts change only if a directory trades places with a non-directory across two
  // parents. Sizes stay as they are, because both parents keep the same number of entries.
  if (old_dir != new_dir && old_is_dir != new_is_dir) {
    if (old_is_dir) {
      drop_nlink(old_dir);
      inc_nlink(new_dir);
    } else {
      drop_nlink(new_dir);
      inc_nlink(old_dir);
    }
  }
  old_dir->i_ctime = old_dir->i_mtime = new_dir->i_ctime = new_dir->i_mtime = d_inode(old_dentry)->i_ctime =
      d_inode(new_dentry)->i_ctime = current_time(old_dir);
  return 0;
}

// Leaves a character device with number 0 under the old name, the usual mark by which an overlay
// hides a lower file.
int shmem_whiteout(struct inode *old_dir, struct dentry *old_dentry) {
  struct dentry *whiteout = d_alloc(old_dentry->d_parent, &old_dentry->d_name);
  if (!whiteout) return -ENOMEM;
  int err = shmem_mknod(old_dir, whiteout, S_IFCHR | 0, 0);
  // The entry is hashed at once: the VFS drops old_dentry afterwards.
  if (!err) d_rehash(whiteout);
  // Drops the reference from d_alloc. On success the pin from shmem_bind remains and keeps the
  // entry; on failure this was the last reference and the dentry goes away.
  dput(whiteout);
  return err;
}

// Updates links, sizes and times only; moving the dentry itself is left to the VFS.
// RENAME_NOREPLACE is accepted without further work here, as the VFS checks for an existing
// target.
int shmem_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir, struct dentry *new_dentry,
                 unsigned int flags) {
  struct inode *inode = d_inode(old_dentry);
  bool they_are_dirs = S_ISDIR(inode->i_mode);
  if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE | RENAME_WHITEOUT)) return -EINVAL;
  if (flags & RENAME_EXCHANGE) return shmem_exchange(old_dir, old_dentry, new_dir, new_dentry);
  // Holds for a missing target and for a non-directory too, as neither has children. Testing
  // before the whiteout is made means this refusal leaves nothing behind.
  if (!simple_empty(new_dentry)) return -ENOTEMPTY;
  if (flags & RENAME_WHITEOUT) {
    int err = shmem_whiteout(old_dir, old_dentry);
    if (err) return err;
  }
  if (d_really_is_positive(new_dentry)) {
    // Unlinking takes 20 from new_dir's size, which the common code below adds again. For
    // directories the count goes from 2 to 1 here and to 0 below; new_dir loses one ".." link and
    // gains another, so only old_dir's count drops.
    shmem_unlink(new_dir, new_dentry);
    if (they_are_dirs) {
      drop_nlink(d_inode(new_dentry));
      drop_nlink(old_dir);
    }
  } else if (they_are_dirs) {
    drop_nlink(old_dir);
    inc_nlink(new_dir);
  }
  // After a whiteout this cancels the 20 that shmem_mknod added for it, so old_dir keeps its size.
  old_dir->i_size -= BOGO_DIRENT_SIZE;
  new_dir->i_size += BOGO_DIRENT_SIZE;
  old_dir->i_ctime = old_dir->i_mtime = new_dir->i_ctime = new_dir->i_mtime = inode->i_ctime =
      current_time(old_dir);
  return 0;
}

int shmem_symlink(struct inode *dir, struct dentry *dentry, const char *target) {
  // len includes the NUL, which is stored with the target so that readers get a terminated string;
  // i_size leaves it out.
  size_t len = strlen(target) + 1;
  if (len > PAGE_SIZE) return -ENAMETOOLONG;
  struct inode *inode = shmem_new_inode(dir->i_sb, dir, S_IFLNK | 0777, 0, SHMEM_CHARGE_PER_PAGE);
  if (!inode) return -ENOSPC;
  inode->i_size = (loff_t)len - 1;
  if (len <= SHORT_SYMLINK_LEN) {
    inode->i_link = (char *)kmemdup(target, len, GFP_KERNEL);
    if (!inode->i_link) {
      iput(inode);
      return -ENOMEM;
    }
    inode->i_op = &shmem_short_symlink_ops;
  } else {
    // Must come before the page is obtained, as the mask passed below is read from the mapping. It
    // keeps the page out of high memory, so page_address works without a mapping step here and in
    // shmem_get_link.
    inode_nohighmem(inode);
    struct page *page;
    int err = shmem_obtain_page(inode, 0, &page, SGP_WRITE, mapping_gfp_mask(inode->i_mapping), nullptr, nullptr,
                                nullptr);
    if (err) {
      iput(inode);
      return err;
    }
    inode->i_mapping->aops = &shmem_aops;
    inode->i_op = &shmem_symlink_inode_ops;
    memcpy(page_address(page), target, len);
    // Set after the copy, because shmem_get_link trusts a cached page with this flag. Marking the
    // page dirty makes reclaim save its contents instead of dropping them.
    SetPageUptodate(page);
    set_page_dirty(page);
    unlock_page(page);
    put_page(page);
  }
  shmem_bind(dir, dentry, inode);
  return 0;
}

void shmem_put_link(void *arg) {
  struct page *page = (struct page *)arg;
  mark_page_accessed(page);
  put_page(page);
}

// Returns a pointer straight into the page. The page reference is handed to done, and
// shmem_put_link releases it once the VFS has finished with the string.
const char *shmem_get_link(struct dentry *dentry, struct inode *inode, struct link_done *done) {
  struct page *page = nullptr;
  // A null dentry means the path walk runs under RCU and must not sleep, so only a page already
  // cached will do. -ECHILD asks the VFS to repeat the step in a mode that may block.
  if (!dentry) {
    page = find_get_page(inode->i_mapping, 0);
    if (!page) return (const char *)ERR_PTR(-ECHILD);
    if (!PageUptodate(page)) {
      put_page(page);
      return (const char *)ERR_PTR(-ECHILD);
    }
  } else {
    int err = shmem_obtain_page(inode, 0, &page, SGP_READ, 0, nullptr, nullptr, nullptr);
    if (err) return (const char *)ERR_PTR(err);
    if (!page) return (const char *)ERR_PTR(-ECHILD);
    unlock_page(page);
  }
  link_done_set(done, shmem_put_link, page);
  return (const char *)page_address(page);
}

// ---- extended attributes --------------------------------------------------------------------------

int shmem_xattr_get(const struct xattr_ns_handler *handler, struct dentry *dentry, struct inode *inode,
                    const char *name, void *buffer, size_t size) {
  (void)dentry;
  // The handler receives the name without its prefix; the list stores full names, so both get and
  // set restore the prefix and the two namespaces can share one list.
  return simple_xattr_lookup_copy(&SHMEM_I(inode)->attr_list, xattr_full_name(handler, name), buffer, size);
}

int shmem_xattr_set(const struct xattr_ns_handler *handler, struct dentry *dentry, struct inode *inode,
                    const char *name, const void *value, size_t size, int flags) {
  (void)dentry;
  int err = simple_xattr_store(&SHMEM_I(inode)->attr_list, xattr_full_name(handler, name), value, size, flags,
                               nullptr);
  if (!err) inode->i_ctime = current_time(inode);
  return err;
}

const struct xattr_ns_handler shmem_security_xattr_handler = {
    .prefix = XATTR_SECURITY_PREFIX,
    .get = shmem_xattr_get,
    .set = shmem_xattr_set,
};
const struct xattr_ns_handler shmem_trusted_xattr_handler = {
    .prefix = XATTR_TRUSTED_PREFIX,
    .get = shmem_xattr_get,
    .set = shmem_xattr_set,
};
const struct xattr_ns_handler *const shmem_xattr_handlers[] = {
    &shmem_security_xattr_handler,
    &shmem_trusted_xattr_handler,
    nullptr,
};

ssize_t shmem_listxattr(struct dentry *dentry, char *buf, size_t size) {
  return simple_xattr_list_names(d_inode(dentry), &SHMEM_I(d_inode(dentry))->attr_list, buf, size);
}

} // namespace

const struct inode_ops shmem_dir_inode_ops = {
    .lookup = simple_lookup,
    .create = shmem_create,
    .link = shmem_link,
    .unlink = shmem_unlink,
    .symlink = shmem_symlink,
    .mkdir = shmem_mkdir,
    .rmdir = shmem_rmdir,
    .mknod = shmem_mknod,
    .rename = shmem_rename,
    .listxattr = shmem_listxattr,
    .tmpfile = shmem_tmpfile,
};
const struct inode_ops shmem_special_inode_ops = {.listxattr = shmem_listxattr};
const struct inode_ops shmem_short_symlink_ops = {.get_link = simple_get_link, .listxattr = shmem_listxattr};
const struct inode_ops shmem_symlink_inode_ops = {.get_link = shmem_get_link, .listxattr = shmem_listxattr};

// ---- file handles -----------------------------------------------------------------------------------

namespace {

// Handles are {generation, number low, number high}; the inode is hashed
// under number + generation the first time a handle names it.
int shmem_match(struct inode *inode, void *data) {
  const u32 *fh = (const u32 *)data;
  u64 inum = ((u64)fh[2] << 32) | fh[1];
  return inode->i_ino == inum && fh[0] == inode->i_generation;
}

// Prefers the alias d_find_alias offers and falls back to any other, so an open file whose name
// has been removed can still be reached.
struct dentry *shmem_find_alias(struct inode *inode) {
  struct dentry *alias = d_find_alias(inode);
  return alias ? alias : d_find_any_alias(inode);
}

struct dentry *shmem_fh_to_dentry(struct super_block *sb, struct fid *fid, int fh_len, int fh_type) {
  (void)fh_type;
  if (fh_len < 3) return nullptr;
  u64 inum = ((u64)fid->raw[2] << 32) | fid->raw[1];
  // The hash has to be formed as in shmem_encode_fh. Inode 7 with generation 100 has the handle
  // {100, 7, 0} and hash 107; shmem_match then compares both parts, since different pairs can
  // share a sum.
  struct inode *inode = ilookup5(sb, (unsigned long)(inum + fid->raw[0]), shmem_match, fid->raw);
  if (!inode) return nullptr;
  struct dentry *dentry = shmem_find_alias(inode);
  // The dentry holds its own reference to the inode, so the one from the lookup can go.
  iput(inode);
  return dentry;
}

struct dentry *shmem_get_parent(struct dentry *child) {
  (void)child;
  // A handle carries nothing about a parent, so a detached entry cannot be connected upwards from
  // it.
  return (struct dentry *)ERR_PTR(-ESTALE);
}

int shmem_encode_fh(struct inode *inode, u32 *fh, int *len, struct inode *parent) {
  (void)parent;
  // Lengths count 32-bit words. The needed size is written back so that the caller can retry with
  // a larger buffer.
  if (*len < 3) {
    *len = 3;
    return FILEID_INVALID;
  }
  // Hashed once: two encoders of one inode cannot both insert it (one processor, no sleep between).
  if (inode_unhashed(inode)) __insert_inode_hash(inode, inode->i_ino + inode->i_generation);
  fh[0] = inode->i_generation;
  fh[1] = (u32)inode->i_ino;
  fh[2] = (u32)((u64)inode->i_ino >> 32);
  *len = 3;
  return 1;
}

const struct export_ops shmem_export_ops = {
    .encode_fh = shmem_encode_fh,
    .fh_to_dentry = shmem_fh_to_dentry,
    .get_parent = shmem_get_parent,
};

} // namespace

// ---- mounting ---------------------------------------------------------------------------------------

static int shmem_fill_super(struct super_block *sb, struct fs_context *fc) {
  struct shmem_mount_options *ctx = (struct shmem_mount_options *)fc->fs_private;
  struct shmem_sb *sbinfo = (struct shmem_sb *)kzalloc(sizeof(*sbinfo), GFP_KERNEL);
  if (!sbinfo) return -ENOMEM;
  sb->s_fs_private = sbinfo;
  // Ordinary mounts get defaults for the options not given. The internal mount keeps the zeros of
  // the zeroed context, which mean no limits, and SB_NOUSER keeps it from being mounted by users.
  if (!(sb->s_flags & SB_KERNMOUNT)) {
    if (!(ctx->given & GIVEN_BLOCKS)) ctx->opt_page_limit = shmem_default_page_limit();
    if (!(ctx->given & GIVEN_INODES)) ctx->opt_inode_limit = shmem_default_inode_limit();
    if (!(ctx->given & GIVEN_INUMS)) ctx->opt_wide_inode_numbers = false;
  } else {
    sb->s_flags |= SB_NOUSER;
  }
  sb->s_export_op = &shmem_export_ops;
  sb->s_flags |= SB_NOSEC;
  // The limits are 32 bits wide: larger values are clamped rather than wrapped.
  sbinfo->page_limit = (u32)min(ctx->opt_page_limit, (u64)U32_MAX);
  sbinfo->inode_limit = sbinfo->inodes_left = (u32)min(ctx->opt_inode_limit, (u64)U32_MAX);
  if (sb->s_flags & SB_KERNMOUNT) {
    sbinfo->inode_number_batch = (u32 *)kzalloc(sizeof(u32), GFP_KERNEL);
    if (!sbinfo->inode_number_batch) goto failed;
  }
  sbinfo->uid = ctx->uid;
  sbinfo->gid = ctx->gid;
  sbinfo->wide_inode_numbers = ctx->opt_wide_inode_numbers;
  sbinfo->mode = ctx->mode;
  sbinfo->huge_policy = ctx->huge_policy;
  sbinfo->memory_policy = ctx->opt_memory_policy;
  // The pointer moves to sbinfo, leaving a single holder.
  ctx->opt_memory_policy = nullptr;
  sbinfo->pages_used = 0;
  INIT_LIST_HEAD(&sbinfo->huge_shrink_list);

  sb->s_maxbytes = TMPFS_MAX_BYTES;
  sb->s_blocksize = PAGE_SIZE;
  sb->s_blocksize_bits = PAGE_SHIFT;
  sb->s_magic = TMPFS_MAGIC;
  sb->s_op = &shmem_super_ops;
  {
    uuid_t id;
    uuid_gen(&id);  // a fresh identity per instance
    memcpy(sb->s_uuid, id.b, sizeof(sb->s_uuid));
  }
  sb->s_time_granularity = 1;
  sb->s_xattr_handlers = shmem_xattr_handlers;
  {
    struct inode *inode = shmem_new_inode(sb, nullptr, (unsigned short)(S_IFDIR | sbinfo->mode), 0, 0);
    if (!inode) goto failed;
    inode->i_uid = sbinfo->uid;
    inode->i_gid = sbinfo->gid;
    sb->s_root = d_make_root(inode);
    // d_make_root releases the inode itself when it fails, so no iput is needed.
    if (!sb->s_root) goto failed;
  }
  return 0;
failed:
  kfree(sbinfo->inode_number_batch);
  kfree(sbinfo);
  // Cleared so that a later shmem_put_super does not free the same memory again.
  sb->s_fs_private = nullptr;
  return -ENOMEM;
}

static int shmem_get_tree(struct fs_context *fc) { return get_tree_nodev(fc, shmem_fill_super); }

static void shmem_free_fc(struct fs_context *fc) { kfree(fc->fs_private); }

static const struct fs_context_callbacks shmem_fs_context_ops = {
    .free = shmem_free_fc,
    .parse_param = shmem_parse_one,
    .parse_monolithic = shmem_parse_options,
    .get_tree = shmem_get_tree,
    .reconfigure = shmem_reconfigure,
};

int shmem_init_fs_context(struct fs_context *fc) {
  struct shmem_mount_options *ctx = (struct shmem_mount_options *)kzalloc(sizeof(*ctx), GFP_KERNEL);
  if (!ctx) return -ENOMEM;
  ctx->mode = SHMEM_DEFAULT_MODE;
  // Without uid or gid options the root directory belongs to the mounter's filesystem ids.
  ctx->uid = current_cred()->fsuid;
  ctx->gid = current_cred()->fsgid;
  fc->fs_private = ctx;
  fc->ops = &shmem_fs_context_ops;
  return 0;
}

// kill_litter_super drops the extra dentry references taken by shmem_bind; a plain kill would find
// those entries still in use.
struct fs_type shmem_fs_type = {
    .name = "tmpfs",
    .flags = TMPFS_TYPE_FLAGS,
    .init_fs_context = shmem_init_fs_context,
    .parameters = shmem_fs_parameters,
    .kill_sb = kill_litter_super,
};

// ---- internal files ---------------------------------------------------------------------------------

static struct file *file_setup(struct mount *mnt, const char *name, loff_t size, unsigned long flags,
                               unsigned int i_flags) {
  if (IS_ERR(mnt)) return (struct file *)mnt;
  if (size < 0 || size > TMPFS_MAX_BYTES) return (struct file *)ERR_PTR(-EINVAL);
  long pages = (long)(((u64)size + PAGE_SIZE - 1) >> PAGE_SHIFT);
  // Without the per-page flag the whole size is charged now, rounded up to pages: 5000 bytes
  // charge 2, size 0 charges none. With the flag nothing is charged here.
  bool charged = !(flags & SHMEM_CHARGE_PER_PAGE);
  if (charged && vm_commit_charge_check(current_task->mm, pages, false)) return (struct file *)ERR_PTR(-ENOMEM);
  struct inode *inode = shmem_new_inode(mnt->mnt_sb, nullptr, S_IFREG | 0777, 0, flags);
  if (!inode) {
    // No inode exists yet that could return the charge on eviction, so it is undone by hand.
    if (charged) vm_commit_uncharge(pages);
    return (struct file *)ERR_PTR(-ENOSPC);
  }
  inode->i_flags |= i_flags;
  inode->i_size = size;
  clear_nlink(inode);  // the file has no name
  struct file *file = alloc_file_pseudo(inode, mnt, name, O_RDWR, &shmem_file_ops);
  // The eviction of the released inode gives the size charge back.
  if (IS_ERR(file)) iput(inode);
  return file;
}

struct file *shmem_file_setup_with_mnt(struct mount *mnt, const char *name, loff_t size, unsigned long flags) {
  return file_setup(mnt, name, size, flags, 0);
}

struct file *shmem_file_setup(const char *name, loff_t size, unsigned long flags) {
  return file_setup(shmem_internal_mount, name, size, flags, 0);
}

struct file *shmem_file_setup_internal(const char *name, loff_t size, unsigned long flags) {
  return file_setup(shmem_internal_mount, name, size, flags, IF_PRIVATE);
}

// Backs a shared anonymous area with an unlinked file of the same length. The area's flags are
// passed on, so their SHMEM_CHARGE_PER_PAGE bit decides how the file is charged.
int shmem_setup_anon_shared_vma(struct vm_area_struct *area) {
  loff_t size = (loff_t)(area->end - area->start);
  struct file *file = shmem_file_setup_internal("dev/zero", size, area->flags);
  if (IS_ERR(file)) return (int)PTR_ERR(file);
  // The old file is released only after the new one exists, so a failure leaves the area
  // unchanged. The area takes over the new file's reference.
  if (area->file) fput(area->file);
  area->file = file;
  area->ops = &shmem_vm_ops;
  return 0;
}

// ---- start-up ---------------------------------------------------------------------------------------

static void shmem_inode_once(void *obj) { inode_init_once(&((struct shmem_inode *)obj)->vfs_inode); }

// The order matters: the cache comes first because the mount allocates its root inode from it, and
// the type is registered before it is mounted. Failures undo the steps in reverse. SLAB_PANIC
// stops the kernel if the cache cannot be made, so its result is not tested.
void shmem_init(void) {
  shmem_inode_cache = kmem_cache_create("shmem_inode_cache", sizeof(struct shmem_inode), 0,
                                        SLAB_PANIC | SLAB_ACCOUNT, shmem_inode_once);
  int err = register_filesystem(&shmem_fs_type);
  if (err) {
    pr_err("Could not register tmpfs\n");
    goto out_cache;
  }
  shmem_internal_mount = kern_mount(&shmem_fs_type);
  if (IS_ERR(shmem_internal_mount)) {
    err = (int)PTR_ERR(shmem_internal_mount);
    pr_err("Could not kern_mount tmpfs\n");
    unregister_filesystem(&shmem_fs_type);
    goto out_cache;
  }
  return;
out_cache:
  kmem_cache_destroy(shmem_inode_cache);
  // Keeps the error so that later file_setup calls return it instead of using a mount that does
  // not exist.
  shmem_internal_mount = (struct mount *)ERR_PTR(err);
}
