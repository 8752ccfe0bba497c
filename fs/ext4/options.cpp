// ext4 mount options: the match table of every option word, the table of
// what each option does, the parser with its messages, the display in the
// mount table, and remount.
#include "ext4.h"

#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/fs_super.h"
#include "nolvo/errno.h"
#include "nolvo/iocontext.h"
#include "nolvo/kernel.h"
#include "nolvo/namei.h"
#include "nolvo/parser.h"
#include "nolvo/path.h"
#include "nolvo/printk.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"

namespace {

// The numbers only connect the two tables and the switches, so their order carries no meaning.
// Several spellings may share one token. Opt_err closes both tables and is also what match_token
// returns for a word that fits no pattern.
enum opt_token : int {
  Opt_bsd_df, Opt_minix_df, Opt_grpid, Opt_nogrpid, Opt_resgid, Opt_resuid, Opt_sb, Opt_err_cont,
  Opt_err_panic, Opt_err_ro, Opt_nouid32, Opt_debug, Opt_removed, Opt_user_xattr, Opt_nouser_xattr, Opt_acl,
  Opt_noacl, Opt_noload, Opt_commit, Opt_min_batch_time, Opt_max_batch_time, Opt_journal_dev,
  Opt_journal_path, Opt_journal_checksum, Opt_nojournal_checksum, Opt_journal_async_commit, Opt_abort,
  Opt_data_journal, Opt_data_ordered, Opt_data_writeback, Opt_data_err_abort, Opt_data_err_ignore,
  Opt_offusrjquota, Opt_usrjquota, Opt_offgrpjquota, Opt_grpjquota, Opt_jqfmt_vfsold, Opt_jqfmt_vfsv0,
  Opt_jqfmt_vfsv1, Opt_grpquota, Opt_noquota, Opt_quota, Opt_usrquota, Opt_prjquota, Opt_barrier,
  Opt_nobarrier, Opt_i_version, Opt_dax, Opt_dax_always, Opt_dax_inode, Opt_dax_never, Opt_stripe,
  Opt_delalloc, Opt_warn_on_error, Opt_nowarn_on_error, Opt_lazytime, Opt_nolazytime,
  Opt_test_dummy_encryption, Opt_nodelalloc, Opt_block_validity, Opt_noblock_validity,
  Opt_inode_readahead_blks, Opt_journal_ioprio, Opt_auto_da_alloc, Opt_noauto_da_alloc, Opt_dioread_nolock,
  Opt_dioread_lock, Opt_discard, Opt_nodiscard, Opt_init_itable, Opt_noinit_itable, Opt_max_dir_size_kb,
  Opt_inlinecrypt, Opt_nombcache, Opt_prefetch_block_bitmaps, Opt_debug_want_extra_isize, Opt_err,
};

// The 95 patterns, in matching order.
const struct match_table_entry ext4_option_tokens[] = {
    {Opt_bsd_df, "bsddf"},
    {Opt_minix_df, "minixdf"},
    {Opt_grpid, "grpid"},
    {Opt_grpid, "bsdgroups"},
    {Opt_nogrpid, "nogrpid"},
    {Opt_nogrpid, "sysvgroups"},
    {Opt_resgid, "resgid=%u"},
    {Opt_resuid, "resuid=%u"},
    {Opt_sb, "sb=%u"},
    {Opt_err_cont, "errors=continue"},
    {Opt_err_panic, "errors=panic"},
    {Opt_err_ro, "errors=remount-ro"},
    {Opt_nouid32, "nouid32"},
    {Opt_debug, "debug"},
    {Opt_removed, "oldalloc"},
    {Opt_removed, "orlov"},
    {Opt_user_xattr, "user_xattr"},
    {Opt_nouser_xattr, "nouser_xattr"},
    {Opt_acl, "acl"},
    {Opt_noacl, "noacl"},
    {Opt_noload, "norecovery"},
    {Opt_noload, "noload"},
    {Opt_removed, "nobh"},
    {Opt_removed, "bh"},
    {Opt_commit, "commit=%u"},
    {Opt_min_batch_time, "min_batch_time=%u"},
    {Opt_max_batch_time, "max_batch_time=%u"},
    {Opt_journal_dev, "journal_dev=%u"},
    {Opt_journal_path, "journal_path=%s"},
    {Opt_journal_checksum, "journal_checksum"},
    {Opt_nojournal_checksum, "nojournal_checksum"},
    {Opt_journal_async_commit, "journal_async_commit"},
    {Opt_abort, "abort"},
    {Opt_data_journal, "data=journal"},
    {Opt_data_ordered, "data=ordered"},
    {Opt_data_writeback, "data=writeback"},
    {Opt_data_err_abort, "data_err=abort"},
    {Opt_data_err_ignore, "data_err=ignore"},
    {Opt_offusrjquota, "usrjquota="},
    {Opt_usrjquota, "usrjquota=%s"},
    {Opt_offgrpjquota, "grpjquota="},
    {Opt_grpjquota, "grpjquota=%s"},
    {Opt_jqfmt_vfsold, "jqfmt=vfsold"},
    {Opt_jqfmt_vfsv0, "jqfmt=vfsv0"},
    {Opt_jqfmt_vfsv1, "jqfmt=vfsv1"},
    {Opt_grpquota, "grpquota"},
    {Opt_noquota, "noquota"},
    {Opt_quota, "quota"},
    {Opt_usrquota, "usrquota"},
    {Opt_prjquota, "prjquota"},
    {Opt_barrier, "barrier=%u"},
    {Opt_barrier, "barrier"},
    {Opt_nobarrier, "nobarrier"},
    {Opt_i_version, "i_version"},
    {Opt_dax, "dax"},
    {Opt_dax_always, "dax=always"},
    {Opt_dax_inode, "dax=inode"},
    {Opt_dax_never, "dax=never"},
    {Opt_stripe, "stripe=%u"},
    {Opt_delalloc, "delalloc"},
    {Opt_warn_on_error, "warn_on_error"},
    {Opt_nowarn_on_error, "nowarn_on_error"},
    {Opt_lazytime, "lazytime"},
    {Opt_nolazytime, "nolazytime"},
    {Opt_debug_want_extra_isize, "debug_want_extra_isize=%u"},
    {Opt_nodelalloc, "nodelalloc"},
    {Opt_removed, "mblk_io_submit"},
    {Opt_removed, "nomblk_io_submit"},
    {Opt_block_validity, "block_validity"},
    {Opt_noblock_validity, "noblock_validity"},
    {Opt_inode_readahead_blks, "inode_readahead_blks=%u"},
    {Opt_journal_ioprio, "journal_ioprio=%u"},
    {Opt_auto_da_alloc, "auto_da_alloc=%u"},
    {Opt_auto_da_alloc, "auto_da_alloc"},
    {Opt_noauto_da_alloc, "noauto_da_alloc"},
    {Opt_dioread_nolock, "dioread_nolock"},
    {Opt_dioread_lock, "nodioread_nolock"},
    {Opt_dioread_lock, "dioread_lock"},
    {Opt_discard, "discard"},
    {Opt_nodiscard, "nodiscard"},
    {Opt_init_itable, "init_itable=%u"},
    {Opt_init_itable, "init_itable"},
    {Opt_noinit_itable, "noinit_itable"},
    {Opt_max_dir_size_kb, "max_dir_size_kb=%u"},
    {Opt_test_dummy_encryption, "test_dummy_encryption=%s"},
    {Opt_test_dummy_encryption, "test_dummy_encryption"},
    {Opt_inlinecrypt, "inlinecrypt"},
    {Opt_nombcache, "nombcache"},
    {Opt_nombcache, "no_mbcache"},
    {Opt_prefetch_block_bitmaps, "prefetch_block_bitmaps"},
    {Opt_removed, "check=none"},
    {Opt_removed, "nocheck"},
    {Opt_removed, "reservation"},
    {Opt_removed, "noreservation"},
    {Opt_removed, "journal=%u"},
    {Opt_err, nullptr},
};
// The 95 patterns plus the closing entry; a pattern added or lost by accident stops the build.
static_assert(ARRAY_SIZE(ext4_option_tokens) == 96);

// These tell handle_option which checks and which default action apply to an option.
// ext4_show_options_core reads some of them to decide what can be displayed from the table alone.
enum : u32 {
  // The option turns its bits on; a value of 0 reverses that.
  MOPT_SET = 0x0001,
  // The option turns its bits off; a value of 0 turns them on.
  MOPT_CLEAR = 0x0002,
  // The option is known and reported as not supported, but parsing goes on.
  MOPT_NOSUPPORT = 0x0004,
  // Records in s_mount_opt2 that the option was given by the user, not just in effect.
  MOPT_EXPLICIT = 0x0008,
  // Empties the whole error-behaviour field first, so that the last errors= option wins.
  MOPT_CLEAR_ERR = 0x0010,
  // A negative number refuses the option.
  MOPT_GTE0 = 0x0020,
  MOPT_DATAJ = 0x0080,
  MOPT_NO_EXT2 = 0x0100,
  MOPT_NO_EXT3 = 0x0200,
  MOPT_EXT4_ONLY = MOPT_NO_EXT2 | MOPT_NO_EXT3,
  // The value is text and must not be run through match_int.
  MOPT_STRING = 0x0400,
  // Left out of the table-driven display.
  MOPT_SKIP = 0x0800,
  MOPT_2 = 0x1000,
};

// One row per token. Rows without SET or CLEAR usually have their own case in handle_option; a
// mount_opt of 0 means that no plain bit belongs to the option.
struct mount_opt_spec {
  int token;
  u32 mount_opt;
  u32 flags;
};

const struct mount_opt_spec ext4_option_specs[] = {
    {Opt_minix_df, EXT4_MOUNT_MINIX_DF, MOPT_SET},
    {Opt_bsd_df, EXT4_MOUNT_MINIX_DF, MOPT_CLEAR},
    {Opt_grpid, EXT4_MOUNT_GRPID, MOPT_SET},
    {Opt_nogrpid, EXT4_MOUNT_GRPID, MOPT_CLEAR},
    {Opt_block_validity, EXT4_MOUNT_BLOCK_VALIDITY, MOPT_SET},
    {Opt_noblock_validity, EXT4_MOUNT_BLOCK_VALIDITY, MOPT_CLEAR},
    {Opt_dioread_nolock, EXT4_MOUNT_DIOREAD_NOLOCK, MOPT_EXT4_ONLY | MOPT_SET},
    {Opt_dioread_lock, EXT4_MOUNT_DIOREAD_NOLOCK, MOPT_EXT4_ONLY | MOPT_CLEAR},
    {Opt_discard, EXT4_MOUNT_DISCARD, MOPT_SET},
    {Opt_nodiscard, EXT4_MOUNT_DISCARD, MOPT_CLEAR},
    {Opt_delalloc, EXT4_MOUNT_DELALLOC, MOPT_EXT4_ONLY | MOPT_SET | MOPT_EXPLICIT},
    {Opt_nodelalloc, EXT4_MOUNT_DELALLOC, MOPT_EXT4_ONLY | MOPT_CLEAR},
    {Opt_warn_on_error, EXT4_MOUNT_WARN_ON_ERROR, MOPT_SET},
    {Opt_nowarn_on_error, EXT4_MOUNT_WARN_ON_ERROR, MOPT_CLEAR},
    {Opt_commit, 0, MOPT_NO_EXT2},
    {Opt_nojournal_checksum, EXT4_MOUNT_JOURNAL_CHECKSUM, MOPT_EXT4_ONLY | MOPT_CLEAR},
    {Opt_journal_checksum, EXT4_MOUNT_JOURNAL_CHECKSUM, MOPT_EXT4_ONLY | MOPT_SET | MOPT_EXPLICIT},
    {Opt_journal_async_commit, EXT4_MOUNT_JOURNAL_ASYNC_COMMIT | EXT4_MOUNT_JOURNAL_CHECKSUM,
     MOPT_EXT4_ONLY | MOPT_SET | MOPT_EXPLICIT},
    {Opt_noload, EXT4_MOUNT_NOLOAD, MOPT_NO_EXT2 | MOPT_SET},
    {Opt_err_panic, EXT4_MOUNT_ERRORS_PANIC, MOPT_SET | MOPT_CLEAR_ERR},
    {Opt_err_ro, EXT4_MOUNT_ERRORS_RO, MOPT_SET | MOPT_CLEAR_ERR},
    {Opt_err_cont, EXT4_MOUNT_ERRORS_CONT, MOPT_SET | MOPT_CLEAR_ERR},
    {Opt_data_err_abort, EXT4_MOUNT_DATA_ERR_ABORT, MOPT_NO_EXT2},
    {Opt_data_err_ignore, EXT4_MOUNT_DATA_ERR_ABORT, MOPT_NO_EXT2},
    {Opt_barrier, EXT4_MOUNT_BARRIER, MOPT_SET},
    {Opt_nobarrier, EXT4_MOUNT_BARRIER, MOPT_CLEAR},
    {Opt_noauto_da_alloc, EXT4_MOUNT_NO_AUTO_DA_ALLOC, MOPT_SET},
    {Opt_auto_da_alloc, EXT4_MOUNT_NO_AUTO_DA_ALLOC, MOPT_CLEAR},
    {Opt_noinit_itable, EXT4_MOUNT_INIT_INODE_TABLE, MOPT_CLEAR},
    {Opt_max_batch_time, 0, MOPT_GTE0},
    {Opt_min_batch_time, 0, MOPT_GTE0},
    {Opt_inode_readahead_blks, 0, MOPT_GTE0},
    {Opt_init_itable, 0, MOPT_GTE0},
    {Opt_dax, 0, MOPT_SET | MOPT_SKIP},
    {Opt_dax_always, 0, MOPT_SET | MOPT_SKIP | MOPT_EXT4_ONLY},
    {Opt_dax_inode, EXT4_MOUNT2_DAX_INODE, MOPT_SET | MOPT_SKIP | MOPT_EXT4_ONLY},
    {Opt_dax_never, EXT4_MOUNT2_DAX_NEVER, MOPT_SET | MOPT_SKIP | MOPT_EXT4_ONLY},
    {Opt_stripe, 0, MOPT_GTE0},
    {Opt_resuid, 0, MOPT_GTE0},
    {Opt_resgid, 0, MOPT_GTE0},
    {Opt_journal_dev, 0, MOPT_NO_EXT2 | MOPT_GTE0},
    {Opt_journal_path, 0, MOPT_NO_EXT2 | MOPT_STRING},
    {Opt_journal_ioprio, 0, MOPT_NO_EXT2 | MOPT_GTE0},
    {Opt_data_journal, EXT4_MOUNT_JOURNAL_DATA, MOPT_NO_EXT2 | MOPT_DATAJ},
    {Opt_data_ordered, EXT4_MOUNT_ORDERED_DATA, MOPT_NO_EXT2 | MOPT_DATAJ},
    {Opt_data_writeback, EXT4_MOUNT_WRITEBACK_DATA, MOPT_NO_EXT2 | MOPT_DATAJ},
    {Opt_user_xattr, EXT4_MOUNT_XATTR_USER, MOPT_SET},
    {Opt_nouser_xattr, EXT4_MOUNT_XATTR_USER, MOPT_CLEAR},
    {Opt_acl, 0, MOPT_NOSUPPORT},
    {Opt_noacl, 0, MOPT_NOSUPPORT},
    {Opt_nouid32, EXT4_MOUNT_NO_UID32, MOPT_SET},
    {Opt_debug, EXT4_MOUNT_DEBUG, MOPT_SET},
    {Opt_debug_want_extra_isize, 0, MOPT_GTE0},
    {Opt_quota, 0xC0000, MOPT_SET | MOPT_NOSUPPORT},
    {Opt_usrquota, 0xC0000, MOPT_SET | MOPT_NOSUPPORT},
    {Opt_grpquota, 0x140000, MOPT_SET | MOPT_NOSUPPORT},
    {Opt_prjquota, 0x240000, MOPT_SET | MOPT_NOSUPPORT},
    {Opt_noquota, 0x3C0000, MOPT_CLEAR | MOPT_NOSUPPORT},
    {Opt_usrjquota, 0, MOPT_STRING | MOPT_NOSUPPORT},
    {Opt_grpjquota, 0, MOPT_STRING | MOPT_NOSUPPORT},
    {Opt_offusrjquota, 0, MOPT_NOSUPPORT},
    {Opt_offgrpjquota, 0, MOPT_NOSUPPORT},
    {Opt_jqfmt_vfsold, 0x1, MOPT_NOSUPPORT},
    {Opt_jqfmt_vfsv0, 0x2, MOPT_NOSUPPORT},
    {Opt_jqfmt_vfsv1, 0x4, MOPT_NOSUPPORT},
    {Opt_max_dir_size_kb, 0, MOPT_GTE0},
    {Opt_test_dummy_encryption, 0, MOPT_STRING},
    {Opt_nombcache, EXT4_MOUNT_NO_MBCACHE, MOPT_SET},
    {Opt_prefetch_block_bitmaps, EXT4_MOUNT_PREFETCH_BLOCK_BITMAPS, MOPT_SET},
    {Opt_err, 0, 0},
};

// The display name of a token: its first pattern without a value.
const char *token_name(int token) {
  // Patterns with '=' are passed over, so Opt_barrier gives \"barrier\" and not \"barrier=%u\",
  // and of two aliases the earlier wins: Opt_grpid gives \"grpid\". A token that only has value
  // patterns gives an empty string.
  for (const struct match_table_entry *t = ext4_option_tokens; t->pattern; t++)
    if (t->token == token && !strchr(t->pattern, '=')) return t->pattern;
  return "";
}

u32 encode_dev(dev_t dev) {
  // Packs the low 8 bits of the minor at the bottom, the major from bit 8 and the rest of the
  // minor from bit 20. Major 8, minor 1 gives 0x801; major 8, minor 0x123 gives 0x23 + 0x800 +
  // 0x100000 = 0x100823.
  unsigned int major = MAJOR(dev), minor = MINOR(dev);
  return (minor & 0xFF) | (major << 8) | ((minor & ~0xFFu) << 12);
}

// The data-mode rule of a mount or remount: 1 accepted, 0 refused.
int set_data_mode(struct super_block *sb, const struct mount_opt_spec *m, bool is_remount) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  if (!is_remount) {
    // The modes share one field, so the old value is masked out first and the last data= option of
    // a mount wins.
    sbi->s_mount_opt = (sbi->s_mount_opt & ~EXT4_MOUNT_DATA_FLAGS) | m->mount_opt;
    return 1;
  }
  if (!sbi->s_journal) {
    // Without a journal the mode has no effect, so the option is passed over with a warning
    // instead of failing the remount.
    ext4_msg(sb, KERN_WARNING, "Remounting file system with no journal so ignoring journalled data option");
    return 1;
  }
  // Naming the mode already in use is accepted, so a remount that repeats the original options
  // still works.
  if ((sbi->s_mount_opt & EXT4_MOUNT_DATA_FLAGS) != m->mount_opt) {
    ext4_msg(sb, KERN_ERR, "Cannot change data mode on remount");
    return 0;
  }
  return 1;
}

// One option of the list: 1 accepted, 0 refused.
int handle_option(struct super_block *sb, char *opt, int token, struct match_arg *args, u32 *journal_devnum,
                  u32 *journal_ioprio, bool is_remount) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  // The options that return here have no row in ext4_option_specs, so they must be settled before
  // the search below, which would call them unrecognized.
  switch (token) {
  case Opt_sb: return 1;  // taken by the mount before parsing
  case Opt_removed:
    ext4_msg(sb, KERN_WARNING, "Ignoring removed %s option", opt);
    return 1;
  // Only sets the flag. ext4_remount acts on it after parsing, once the option combinations have
  // been accepted.
  case Opt_abort: sbi->s_mount_flags |= EXT4_MF_FS_ABORTED; return 1;
  case Opt_inlinecrypt: ext4_msg(sb, KERN_ERR, "inline encryption not supported"); return 1;
  case Opt_i_version: sb->s_flags |= SB_I_VERSION; return 1;
  case Opt_lazytime: sb->s_flags |= SB_LAZYTIME; return 1;
  case Opt_nolazytime: sb->s_flags &= ~SB_LAZYTIME; return 1;
  case Opt_nouser_xattr:
  case Opt_noacl:
    ext4_msg(sb, KERN_WARNING, "Mount option \"%s\" will be removed by %s", opt, "3.5");
    ext4_msg(sb, KERN_WARNING, "Contact the maintainers if you still need this option");
    // Only the warning is extra: both options go on to their table rows like the others.
    break;
  default: break;
  }

  const struct mount_opt_spec *m = ext4_option_specs;
  while (m->token != Opt_err && m->token != token) m++;
  // Reached by a word no pattern matched. A pattern that needs a number, such as \"commit=%u\",
  // does not match without one, hence the second half of the message.
  if (m->token == Opt_err) {
    ext4_msg(sb, KERN_ERR, "Unrecognized mount option \"%s\" or missing value", opt);
    return 0;
  }
  // The same code can serve mounts made under the ext2 and ext3 names; options those types do not
  // have are refused there.
  if ((m->flags & MOPT_NO_EXT2) && ext4_mounted_as(sb, "ext2")) {
    ext4_msg(sb, KERN_ERR, "Mount option \"%s\" incompatible with ext2", opt);
    return 0;
  }
  if ((m->flags & MOPT_NO_EXT3) && ext4_mounted_as(sb, "ext3")) {
    ext4_msg(sb, KERN_ERR, "Mount option \"%s\" incompatible with ext3", opt);
    return 0;
  }
  int arg = 0;
  // The arguments were zeroed before matching, so an option without a value leaves start null.
  // That keeps \"barrier\" apart from \"barrier=0\".
  bool has_arg = args->start && args->end > args->start;
  if (has_arg && !(m->flags & MOPT_STRING)) {
    if (match_int(args, &arg)) return 0;
    if ((m->flags & MOPT_GTE0) && arg < 0) return 0;
  }
  // Lets ext4_remount refuse data=journal together with a delalloc the user asked for, without
  // tripping over one that is merely switched on. The rows carrying this flag are delalloc and the
  // two journal checksum options, which share one record.
  if (m->flags & MOPT_EXPLICIT) {
    if (m->mount_opt & EXT4_MOUNT_DELALLOC)
      sbi->s_mount_opt2 |= EXT4_MOUNT2_EXPLICIT_DELALLOC;
    else if (m->mount_opt & EXT4_MOUNT_JOURNAL_CHECKSUM)
      sbi->s_mount_opt2 |= EXT4_MOUNT2_EXPLICIT_JOURNAL_CHECKSUM;
    else
      return 0;
  }
  if (m->flags & MOPT_CLEAR_ERR) sbi->s_mount_opt &= ~EXT4_MOUNT_ERRORS_MASK;
  if (m->flags & MOPT_NOSUPPORT) {
    ext4_msg(sb, KERN_ERR, "%s option not supported", opt);
    // Returning here keeps the row's bits from being applied, so such a word changes no setting of
    // its own.
    return 1;
  }

  // Options that store a number, depend on other state or need a stricter check. Those that leave
  // through `default` are plain bits and are applied at the end.
  switch (token) {
  case Opt_resuid:
    if ((u32)arg == ~0u) {
      ext4_msg(sb, KERN_ERR, "Invalid uid value %d", arg);
      return 0;
    }
    sbi->s_reserve_uid = (u32)arg;
    return 1;
  case Opt_resgid:
    if ((u32)arg == ~0u) {
      ext4_msg(sb, KERN_ERR, "Invalid gid value %d", arg);
      return 0;
    }
    sbi->s_reserve_gid = (u32)arg;
    return 1;
  case Opt_commit:
    // Zero asks for the default. That constant is in ticks, so it is brought to seconds here and
    // multiplied back below.
    if (arg == 0) arg = EXT4_DEF_COMMIT_TICKS / 100;
    else if (arg > 21474836) {
      // The bound keeps the multiplication by 100 within an int: 21474836 * 100 = 2147483600 still
      // fits, while one second more would pass 2147483647.
      ext4_msg(sb, KERN_ERR, "Invalid commit interval %d, must be smaller than %d", arg, 21474836);
      return 0;
    }
    sbi->s_commit_interval = (u32)arg * 100;
    return 1;
  case Opt_min_batch_time: sbi->s_min_batch_time = (u32)arg; return 1;
  case Opt_max_batch_time: sbi->s_max_batch_time = (u32)arg; return 1;
  case Opt_stripe: sbi->s_stripe = (u32)arg; return 1;
  case Opt_max_dir_size_kb: sbi->s_max_dir_size_kb = (u32)arg; return 1;
  case Opt_journal_dev:
    // At mount the number is handed back as given. On a remount the case falls through on purpose,
    // to share the refusal of journal_path.
    if (!is_remount) {
      if (journal_devnum) *journal_devnum = (u32)arg;
      return 1;
    }
    [[fallthrough]];
  // Resolves the path to a block device and returns its number in the packed form of encode_dev.
  // From here on each exit must free `name`, and after a successful lookup also put the path.
  case Opt_journal_path: {
    if (is_remount) {
      ext4_msg(sb, KERN_ERR, "Cannot specify journal on remount");
      return 0;
    }
    char *name = match_strdup(args);
    if (!name) {
      ext4_msg(sb, KERN_ERR, "error: could not dup journal device string");
      return 0;
    }
    struct path path;
    int err = kern_path(name, LF_FOLLOW, &path);
    if (err) {
      ext4_msg(sb, KERN_ERR, "error: could not find journal device path: error %d", err);
      kfree(name);
      return 0;
    }
    struct inode *inode = path.dentry->d_inode;
    if (!S_ISBLK(inode->i_mode)) {
      ext4_msg(sb, KERN_ERR, "error: journal path %s is not a block device", name);
      path_put(&path);
      kfree(name);
      return 0;
    }
    // The inode belongs to the path reference, so its number is read before path_put.
    if (journal_devnum) *journal_devnum = encode_dev(inode->i_rdev);
    path_put(&path);
    kfree(name);
    return 1;
  }
  case Opt_test_dummy_encryption:
    ext4_msg(sb, KERN_WARNING, "test_dummy_encryption option not supported");
    // Unlike inlinecrypt, which only logs a message, this one fails the whole option string.
    return 0;
  case Opt_debug_want_extra_isize:
    // The value must be even, at least 4, and fit behind the 128 bytes of the original inode: with
    // 256-byte inodes 4 to 128 are accepted, and 130 is refused.
    if ((arg & 1) || arg < 4 || (u32)arg > sbi->s_inode_size - EXT4_GOOD_OLD_INODE_SIZE) {
      ext4_msg(sb, KERN_ERR, "Invalid want_extra_isize %d", arg);
      return 0;
    }
    sbi->s_want_extra_isize = (u32)arg;
    return 1;
  case Opt_inode_readahead_blks:
    // A power of two has a single bit set, so arg & (arg - 1) is zero: 32 & 31 = 0 passes, 48 & 47
    // = 32 is refused. Zero is let through by the first test.
    if (arg && (arg > (1 << 30) || (arg & (arg - 1)))) {
      ext4_msg(sb, KERN_ERR, "EXT4-fs: inode_readahead_blks must be 0 or a power of 2 smaller than 2^31");
      return 0;
    }
    sbi->s_inode_readahead_blocks = (u32)arg;
    return 1;
  case Opt_journal_ioprio:
    if (arg > 7) {
      ext4_msg(sb, KERN_ERR, "Invalid journal IO priority (must be 0-7)");
      return 0;
    }
    // The level goes into the low bits beside 0x4000, so 3 becomes 0x4003. The caller applies the
    // result.
    if (journal_ioprio) *journal_ioprio = 0x4000u | (u32)arg;
    return 1;
  case Opt_init_itable:
    sbi->s_mount_opt |= EXT4_MOUNT_INIT_INODE_TABLE;
    // The bare word means 10, while init_itable=0 really stores 0; has_arg tells the two apart.
    sbi->s_lazyinit_wait_mult = has_arg ? (u32)arg : 10;
    return 1;
  case Opt_data_journal:
  case Opt_data_ordered:
  // `m` carries the requested mode, so the three words share one rule.
  case Opt_data_writeback: return set_data_mode(sb, m, is_remount);
  case Opt_dax:
  case Opt_dax_always:
  case Opt_dax_inode:
  case Opt_dax_never:
    ext4_msg(sb, KERN_INFO, "dax option not supported");
    sbi->s_mount_opt2 |= EXT4_MOUNT2_DAX_NEVER;
    // Every dax spelling, dax=never included, ends the parse here. On a remount the old
    // s_mount_opt2 is put back afterwards.
    return 0;
  case Opt_data_err_abort: sbi->s_mount_opt |= EXT4_MOUNT_DATA_ERR_ABORT; return 1;
  case Opt_data_err_ignore: sbi->s_mount_opt &= ~EXT4_MOUNT_DATA_ERR_ABORT; return 1;
  default: break;
  }
  // A bare word counts as 1, and CLEAR turns the sense round. \"barrier=0\" gives 0 and clears its
  // bit; \"auto_da_alloc=0\" gives 0, flipped to 1, and so sets EXT4_MOUNT_NO_AUTO_DA_ALLOC.
  int value = has_arg ? arg : 1;
  if (m->flags & MOPT_CLEAR) value = !value;
  u32 *word = (m->flags & MOPT_2) ? &sbi->s_mount_opt2 : &sbi->s_mount_opt;
  if (value)
    *word |= m->mount_opt;
  else
    *word &= ~m->mount_opt;
  return 1;
}

}  // namespace

bool ext4_mounted_as(const struct super_block *sb, const char *type) {
  // A superblock without a type matches no name.
  return sb->s_type && !strcmp(sb->s_type->name, type);
}

int ext4_parse_options(char *text, struct super_block *sb, u32 *journal_devnum, u32 *journal_ioprio,
                       bool is_remount) {
  // No option string is a success, with all settings left as they are.
  if (!text) return 1;
  char *p;
  // strsep writes zeros over the commas and moves `text` along, so the string is used up. A caller
  // that still needs the text, or must free it, keeps its own pointer.
  while ((p = strsep(&text, ",")) != nullptr) {
    // Empty pieces, as from \"acl,,debug\" or a trailing comma, are skipped.
    if (!*p) continue;
    struct match_arg args[MAX_OPT_ARGS] = {};
    int token = match_token(p, ext4_option_tokens, args);
    // Stops at the first refusal. Options before it have already taken effect, so the caller has
    // to undo them, as ext4_remount does.
    if (handle_option(sb, p, token, args, journal_devnum, journal_ioprio, is_remount) <= 0) return 0;
  }
  // The filesystem's own block size: at mount the device still has the
  // size the superblock was read with.
  const struct ext4_disk_super *es = EXT4_SB(sb)->s_disk_super;
  // The stored value is a shift: with the 1024-byte minimum, 2 gives 4096 and 0 gives 1024, which
  // triggers the warning below.
  unsigned long blocksize = es ? EXT4_MIN_BLOCK_SIZE << es->s_log_block_size : sb->s_blocksize;
  if (test_opt(sb, EXT4_MOUNT_DIOREAD_NOLOCK) && blocksize < 4096)
    ext4_msg(sb, KERN_WARNING,
             "Warning: mounting with an experimental mount option 'dioread_nolock' for blocksize < PAGE_SIZE");
  return 1;
}

// Serves two views: the mount table prints what differs from the defaults, separated by commas,
// and show_all prints the full state, one option per line. Each item brings its separator in
// front, so the output starts with one.
void ext4_show_options_core(struct seq_file *seq, struct super_block *sb, bool show_all) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  const struct ext4_disk_super *es = sbi->s_disk_super;
  char sep = show_all ? '\n' : ',';
  // These are the bits the filesystem would have without options. The exclusive-or with the
  // current word leaves just the bits that were changed.
  u32 def = show_all ? 0 : sbi->s_default_mount_opt;
  // Block 1 is taken as the normal place and not mentioned.
  if (sbi->s_super_block_nr != 1) seq_printf(seq, "%csb=%llu", sep, (unsigned long long)sbi->s_super_block_nr);
  for (const struct mount_opt_spec *m = ext4_option_specs; m->token != Opt_err; m++) {
    bool want_set = m->flags & MOPT_SET;
    // Rows without SET or CLEAR have no bit that says whether they are on, and the errors and dax
    // options are printed separately below.
    if (!(m->flags & (MOPT_SET | MOPT_CLEAR)) || (m->flags & (MOPT_CLEAR_ERR | MOPT_SKIP))) continue;
    if (!show_all && !(m->mount_opt & (sbi->s_mount_opt ^ def))) continue;
    // A SET row needs all of its bits: journal_async_commit has two and is left out if only one is
    // on. A CLEAR row needs all of them off. Thus at most one word of an opposite pair such as
    // minixdf and bsddf is printed.
    if (want_set ? (sbi->s_mount_opt & m->mount_opt) != m->mount_opt : (sbi->s_mount_opt & m->mount_opt) != 0)
      continue;
    seq_printf(seq, "%c%s", sep, token_name(m->token));
  }
  if (show_all || sbi->s_reserve_uid != 0 || es->s_default_reserve_uid != 0)
    seq_printf(seq, "%cresuid=%u", sep, sbi->s_reserve_uid);
  if (show_all || sbi->s_reserve_gid != 0 || es->s_default_reserve_gid != 0)
    seq_printf(seq, "%cresgid=%u", sep, sbi->s_reserve_gid);
  // With show_all, -1 equals none of the stored behaviours, so the current one is printed whatever
  // the superblock says.
  int def_errors = show_all ? -1 : es->s_error_behaviour;
  if (test_opt(sb, EXT4_MOUNT_ERRORS_RO) && def_errors != EXT4_ERRORS_RO) seq_printf(seq, "%cerrors=remount-ro", sep);
  if (test_opt(sb, EXT4_MOUNT_ERRORS_CONT) && def_errors != EXT4_ERRORS_CONTINUE)
    seq_printf(seq, "%cerrors=continue", sep);
  if (test_opt(sb, EXT4_MOUNT_ERRORS_PANIC) && def_errors != EXT4_ERRORS_PANIC) seq_printf(seq, "%cerrors=panic", sep);
  if (show_all || sbi->s_commit_interval != EXT4_DEF_COMMIT_TICKS)
    seq_printf(seq, "%ccommit=%lu", sep, (unsigned long)(sbi->s_commit_interval / 100));
  if (show_all || sbi->s_min_batch_time != 0) seq_printf(seq, "%cmin_batch_time=%u", sep, sbi->s_min_batch_time);
  if (show_all || sbi->s_max_batch_time != EXT4_DEF_MAX_BATCH_TIME)
    seq_printf(seq, "%cmax_batch_time=%u", sep, sbi->s_max_batch_time);
  if (sb->s_flags & SB_I_VERSION) seq_printf(seq, "%ci_version", sep);
  if (show_all || sbi->s_stripe) seq_printf(seq, "%cstripe=%lu", sep, (unsigned long)sbi->s_stripe);
  // The data modes share a field and so cannot go through the bit-by-bit table; the field is
  // compared as a whole.
  if (show_all || (EXT4_MOUNT_DATA_FLAGS & (sbi->s_mount_opt ^ def))) {
    u32 mode = sbi->s_mount_opt & EXT4_MOUNT_DATA_FLAGS;
    if (mode == EXT4_MOUNT_JOURNAL_DATA) seq_printf(seq, "%cdata=journal", sep);
    else if (mode == EXT4_MOUNT_ORDERED_DATA) seq_printf(seq, "%cdata=ordered", sep);
    else if (mode == EXT4_MOUNT_WRITEBACK_DATA) seq_printf(seq, "%cdata=writeback", sep);
  }
  if (show_all || sbi->s_inode_readahead_blocks != EXT4_DEF_INODE_READAHEAD_BLKS)
    seq_printf(seq, "%cinode_readahead_blks=%u", sep, sbi->s_inode_readahead_blocks);
  // Printed only while the feature is on, and in the mount table only if the factor is not the 10
  // that the bare word gives.
  if (test_opt(sb, EXT4_MOUNT_INIT_INODE_TABLE) && (show_all || sbi->s_lazyinit_wait_mult != 10))
    seq_printf(seq, "%cinit_itable=%u", sep, sbi->s_lazyinit_wait_mult);
  if (show_all || sbi->s_max_dir_size_kb) seq_printf(seq, "%cmax_dir_size_kb=%u", sep, sbi->s_max_dir_size_kb);
  if (test_opt(sb, EXT4_MOUNT_DATA_ERR_ABORT)) seq_printf(seq, "%cdata_err=abort", sep);
  if (test_opt2(sb, EXT4_MOUNT2_DAX_NEVER))
    seq_printf(seq, "%cdax=never", sep);
  else if (test_opt2(sb, EXT4_MOUNT2_DAX_INODE))
    seq_printf(seq, "%cdax=inode", sep);
}

int ext4_show_options(struct seq_file *seq, struct dentry *root) {
  ext4_show_options_core(seq, root->d_sb, false);
  return 0;
}

// ---- remount -----------------------------------------------------------------------------------------------

int ext4_remount(struct super_block *sb, int *flags, char *data) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  struct ext4_disk_super *es = sbi->s_disk_super;
  char *copy = nullptr;
  if (data) {
    // Kept whole for the closing message, since parsing cuts up the second copy.
    copy = kstrdup(data, GFP_KERNEL);
    if (!copy) return -ENOMEM;
  }
  // What a failed remount restores.
  unsigned int old_sb_flags = sb->s_flags;
  u32 old_opt = sbi->s_mount_opt, old_opt2 = sbi->s_mount_opt2;
  u32 old_uid = sbi->s_reserve_uid, old_gid = sbi->s_reserve_gid;
  u32 old_commit = sbi->s_commit_interval, old_min = sbi->s_min_batch_time, old_max = sbi->s_max_batch_time;
  u32 journal_ioprio = EXT4_DEF_JOURNAL_IOPRIO;
  if (sbi->s_journal && sbi->s_journal->j_thread) {
    // The journal thread's present priority is the starting value, so a remount that does not
    // mention journal_ioprio leaves it alone. A thread without a class gets the default.
    int current_prio = task_ioprio_value(sbi->s_journal->j_thread);
    if (IOPRIO_PRIO_CLASS(current_prio) != IOPRIO_CLASS_NONE) journal_ioprio = (u32)current_prio;
  }
  int err = 0;
  char *parse = copy ? kstrdup(copy, GFP_KERNEL) : nullptr;
  if (copy && !parse) {
    kfree(copy);
    return -ENOMEM;
  }
  // The caller's two flags go in before parsing, so that option words such as nolazytime can still
  // override them.
  sb->s_flags = (sb->s_flags & ~(SB_LAZYTIME | SB_I_VERSION)) | ((unsigned int)*flags & (SB_LAZYTIME | SB_I_VERSION));

  // No place is given for a journal device, since handle_option refuses to change the journal on a
  // remount.
  if (!ext4_parse_options(parse, sb, nullptr, &journal_ioprio, true)) {
    err = -EINVAL;
    goto restore;
  }
  if ((old_opt ^ sbi->s_mount_opt) & EXT4_MOUNT_JOURNAL_CHECKSUM) {
    ext4_msg(sb, KERN_WARNING, "changing journal_checksum during remount not supported; ignoring");
    // The bit is known to differ from the old one, so flipping it restores the old value and the
    // remount goes on.
    sbi->s_mount_opt ^= EXT4_MOUNT_JOURNAL_CHECKSUM;
  }
  if ((sbi->s_mount_opt & EXT4_MOUNT_DATA_FLAGS) == EXT4_MOUNT_JOURNAL_DATA) {
    // Looks at the record of an explicit request, not at the delalloc bit, so a delalloc that is
    // only on by default does not fail the remount.
    if (test_opt2(sb, EXT4_MOUNT2_EXPLICIT_DELALLOC)) {
      ext4_msg(sb, KERN_ERR, "can't mount with both data=journal and delalloc");
      err = -EINVAL;
      goto restore;
    }
    if (test_opt(sb, EXT4_MOUNT_DIOREAD_NOLOCK)) {
      ext4_msg(sb, KERN_ERR, "can't mount with both data=journal and dioread_nolock");
      err = -EINVAL;
      goto restore;
    }
  } else if ((sbi->s_mount_opt & EXT4_MOUNT_DATA_FLAGS) == EXT4_MOUNT_ORDERED_DATA &&
             test_opt(sb, EXT4_MOUNT_JOURNAL_ASYNC_COMMIT)) {
    ext4_msg(sb, KERN_ERR, "can't mount with journal_async_commit in data=ordered mode");
    err = -EINVAL;
    goto restore;
  }
  // Refuses a change in either direction, not only switching the option on.
  if ((old_opt ^ sbi->s_mount_opt) & EXT4_MOUNT_NO_MBCACHE) {
    ext4_msg(sb, KERN_ERR, "can't enable nombcache during remount");
    err = -EINVAL;
    goto restore;
  }
  // Covers an abort option in this very call as well as an earlier one. Further down the flag also
  // forbids any switch between read-only and writable.
  if (sbi->s_mount_flags & EXT4_MF_FS_ABORTED) ext4_abort_fs(sb, "ext4_remount", __LINE__, EBUSY, "Abort forced by user");
  sb->s_flags &= ~SB_POSIXACL;
  if (sbi->s_journal) {
    // Hands the newly parsed settings to the running journal, which otherwise would keep working
    // with the old ones.
    ext4_init_journal_params(sb, sbi->s_journal);
    ext4_set_journal_ioprio(sbi->s_journal, journal_ioprio);
  }

  // Compared with the flags saved at entry, so the block runs only for a real change of mode; a
  // remount that just changes options skips it.
  if (((unsigned int)*flags & SB_RDONLY) != (old_sb_flags & SB_RDONLY)) {
    if (sbi->s_mount_flags & EXT4_MF_FS_ABORTED) {
      err = -EROFS;
      goto restore;
    }
    if (*flags & SB_RDONLY) {
      // Dirty data is written while the filesystem still counts as writable; the flag is set only
      // afterwards.
      err = sync_filesystem(sb);
      if (err < 0) goto restore;
      sb->s_flags |= SB_RDONLY;
      // A writable mount takes the clean mark off the superblock. If the filesystem was clean when
      // it became writable, the saved state puts the mark back.
      if (!(es->s_state & EXT4_VALID_FS) && (sbi->s_mount_state & EXT4_VALID_FS)) es->s_state = sbi->s_mount_state;
      if (sbi->s_journal) ext4_mark_recovery_complete(sb, es);
    } else {
      // Features that can be tolerated for reading may still forbid writing, so they are judged
      // again for the writable case.
      if (ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_READONLY) || !ext4_features_acceptable(sb, false)) {
        err = -EROFS;
        goto restore;
      }
      // All group descriptors are verified before the first write, because allocation would trust
      // their block and inode counts.
      for (u32 g = 0; g < sbi->s_group_count; g++) {
        struct ext4_disk_group_desc *gd = ext4_get_group_desc(sb, g, nullptr);
        if (gd && !ext4_group_desc_checksum_ok(sb, g, gd)) {
          ext4_msg(sb, KERN_ERR, "ext4_remount: Checksum for group %u failed (%u!=%u)", g,
                   ext4_group_desc_checksum(sb, g, gd), gd->gd_checksum);
          err = -EBADMSG;
          goto restore;
        }
      }
      // Unfinished orphans have to be dealt with by a full mount; new ones must not be chained
      // onto a list that was never processed.
      if (es->s_orphan_head) {
        ext4_msg(sb, KERN_WARNING,
                 "Couldn't remount RDWR because of unprocessed orphan inode list.  Please umount/remount instead");
        err = -EINVAL;
        goto restore;
      }
      if (sbi->s_journal) {
        err = ext4_clear_journal_err(sb, es);
        if (err) goto restore;
      }
      // Taken before ext4_setup_super changes the on-disk state, so a later remount read-only can
      // tell whether the filesystem was clean. The replay bit only describes running recovery and
      // is masked out.
      sbi->s_mount_state = es->s_state & (u16)~EXT4_FC_REPLAY;
      err = ext4_setup_super(sb, es, false);
      if (err) goto restore;
      // Cleared only after every check above has passed. If the multi-mount protection below then
      // fails, `restore` brings the read-only flag back.
      sb->s_flags &= ~SB_RDONLY;
      if (ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_MMP) && ext4_multi_mount_protect(sb, es->s_mmp_block)) {
        err = -EROFS;
        goto restore;
      }
    }
  }
  // The background initialising of inode tables writes to the disk, so it runs only on a writable
  // mount with the option on; otherwise a pending request is withdrawn.
  if (sb_rdonly(sb) || !test_opt(sb, EXT4_MOUNT_INIT_INODE_TABLE)) {
    ext4_unregister_li_request(sb);
  } else {
    err = ext4_register_li_request(sb, ext4_first_group_not_zeroed(sb));
    if (err) goto restore;
  }
  // Built only if no zone map exists yet. The opposite case, dropping the map, waits until nothing
  // further can fail.
  if (test_opt(sb, EXT4_MOUNT_BLOCK_VALIDITY) && !sbi->s_system_zone) {
    err = ext4_build_system_zone(sb);
    if (err) goto restore;
  }
  // Without a journal nothing else carries the record's new state (the
  // clean mark of a remount read-only) to the disk.
  if (!sbi->s_journal && !(old_sb_flags & SB_RDONLY)) {
    err = ext4_write_superblock(sb, true);
    if (err) goto restore;
  }
  if (!test_opt(sb, EXT4_MOUNT_BLOCK_VALIDITY)) ext4_release_system_zone(sb);
  if (!ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_MMP) || sb_rdonly(sb)) ext4_stop_mmpd(sbi);
  *flags = (int)(((unsigned int)*flags & ~(SB_LAZYTIME | SB_I_VERSION)) | (sb->s_flags & (SB_LAZYTIME | SB_I_VERSION)));
  ext4_msg(sb, KERN_INFO, "re-mounted. Opts: %s", copy ? copy : "");
  kfree(parse);
  kfree(copy);
  return 0;

restore:
  // The flags and option words come back first, because the tests further down read them: they
  // must decide by the restored state, not by the one that failed.
  sb->s_flags = old_sb_flags;
  sbi->s_mount_opt = old_opt;
  sbi->s_mount_opt2 = old_opt2;
  sbi->s_reserve_uid = old_uid;
  sbi->s_reserve_gid = old_gid;
  sbi->s_commit_interval = old_commit;
  sbi->s_min_batch_time = old_min;
  sbi->s_max_batch_time = old_max;
  // Drops a zone map or protection thread that the failed attempt started but the old settings do
  // not call for.
  if (!test_opt(sb, EXT4_MOUNT_BLOCK_VALIDITY)) ext4_release_system_zone(sb);
  if (!ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_MMP) || sb_rdonly(sb)) ext4_stop_mmpd(sbi);
  kfree(parse);
  kfree(copy);
  return err;
}
