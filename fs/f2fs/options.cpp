// f2fs: mount options: the defaults, the option table with each option's
// effect (the options of features this kernel lacks are accepted with a
// note), the checks made after the last item, and the text shown for a
// mounted filesystem.
#include "f2fs.h"
#include "nolvo/errno.h"
#include "nolvo/kernel.h"
#include "nolvo/parser.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/cred.h"
#include "nolvo/user_namespace.h"

namespace {

// Turns mount option text into the settings in fs->opts and turns those settings back into text.
// f2fs_default_options must run first, because the parser changes only what an item names and
// leaves the rest as it stands. f2fs_parse_options cuts the text at commas, maps each item to a
// token through option_table, and applies it to fs->opts at once. Rules that involve several
// options or on-disk features are checked after the last item, so the order of items does not
// matter to them. f2fs_show_options reads the same fields and bits and writes through show_buf,
// which truncates when the buffer is full.
enum {
  Opt_gc_background, Opt_disable_roll_forward, Opt_norecovery, Opt_discard, Opt_nodiscard, Opt_noheap,
  Opt_heap, Opt_user_xattr, Opt_nouser_xattr, Opt_acl, Opt_noacl, Opt_active_logs, Opt_disable_ext_identify,
  Opt_inline_xattr, Opt_noinline_xattr, Opt_inline_xattr_size, Opt_inline_data, Opt_inline_dentry,
  Opt_noinline_dentry, Opt_flush_merge, Opt_noflush_merge, Opt_nobarrier, Opt_fastboot, Opt_extent_cache,
  Opt_noextent_cache, Opt_noinline_data, Opt_data_flush, Opt_reserve_root, Opt_resgid, Opt_resuid, Opt_mode,
  Opt_io_size_bits, Opt_fault_injection, Opt_fault_type, Opt_lazytime, Opt_nolazytime, Opt_quota,
  Opt_noquota, Opt_usrquota, Opt_grpquota, Opt_prjquota, Opt_usrjquota, Opt_grpjquota, Opt_prjjquota,
  Opt_offusrjquota, Opt_offgrpjquota, Opt_offprjjquota, Opt_jqfmt_vfsold, Opt_jqfmt_vfsv0, Opt_jqfmt_vfsv1,
  Opt_whint, Opt_alloc, Opt_fsync, Opt_test_dummy_encryption, Opt_inlinecrypt, Opt_checkpoint_disable,
  Opt_checkpoint_disable_cap, Opt_checkpoint_disable_cap_perc, Opt_checkpoint_enable, Opt_compress_algorithm,
  Opt_compress_log_size, Opt_compress_extension, Opt_atgc, Opt_err,
};

// Each pattern pairs with a case in f2fs_parse_options; a token without a case there is rejected
// as unrecognized. Several patterns may give one token, as test_dummy_encryption does with and
// without a value. The null pattern ends the table and makes Opt_err the result for text that
// nothing matched.
const struct match_table_entry option_table[] = {
    {Opt_gc_background, "background_gc=%s"},
    {Opt_disable_roll_forward, "disable_roll_forward"},
    {Opt_norecovery, "norecovery"},
    {Opt_discard, "discard"},
    {Opt_nodiscard, "nodiscard"},
    {Opt_noheap, "no_heap"},
    {Opt_heap, "heap"},
    {Opt_user_xattr, "user_xattr"},
    {Opt_nouser_xattr, "nouser_xattr"},
    {Opt_acl, "acl"},
    {Opt_noacl, "noacl"},
    {Opt_active_logs, "active_logs=%u"},
    {Opt_disable_ext_identify, "disable_ext_identify"},
    {Opt_inline_xattr, "inline_xattr"},
    {Opt_noinline_xattr, "noinline_xattr"},
    {Opt_inline_xattr_size, "inline_xattr_size=%u"},
    {Opt_inline_data, "inline_data"},
    {Opt_inline_dentry, "inline_dentry"},
    {Opt_noinline_dentry, "noinline_dentry"},
    {Opt_flush_merge, "flush_merge"},
    {Opt_noflush_merge, "noflush_merge"},
    {Opt_nobarrier, "nobarrier"},
    {Opt_fastboot, "fastboot"},
    {Opt_extent_cache, "extent_cache"},
    {Opt_noextent_cache, "noextent_cache"},
    {Opt_noinline_data, "noinline_data"},
    {Opt_data_flush, "data_flush"},
    {Opt_reserve_root, "reserve_root=%u"},
    {Opt_resgid, "resgid=%u"},
    {Opt_resuid, "resuid=%u"},
    {Opt_mode, "mode=%s"},
    {Opt_io_size_bits, "io_bits=%u"},
    {Opt_fault_injection, "fault_injection=%u"},
    {Opt_fault_type, "fault_type=%u"},
    {Opt_lazytime, "lazytime"},
    {Opt_nolazytime, "nolazytime"},
    {Opt_quota, "quota"},
    {Opt_noquota, "noquota"},
    {Opt_usrquota, "usrquota"},
    {Opt_grpquota, "grpquota"},
    {Opt_prjquota, "prjquota"},
    {Opt_usrjquota, "usrjquota=%s"},
    {Opt_grpjquota, "grpjquota=%s"},
    {Opt_prjjquota, "prjjquota=%s"},
    {Opt_offusrjquota, "usrjquota="},
    {Opt_offgrpjquota, "grpjquota="},
    {Opt_offprjjquota, "prjjquota="},
    {Opt_jqfmt_vfsold, "jqfmt=vfsold"},
    {Opt_jqfmt_vfsv0, "jqfmt=vfsv0"},
    {Opt_jqfmt_vfsv1, "jqfmt=vfsv1"},
    {Opt_whint, "whint_mode=%s"},
    {Opt_alloc, "alloc_mode=%s"},
    {Opt_fsync, "fsync_mode=%s"},
    {Opt_test_dummy_encryption, "test_dummy_encryption=%s"},
    {Opt_test_dummy_encryption, "test_dummy_encryption"},
    {Opt_inlinecrypt, "inlinecrypt"},
    {Opt_checkpoint_disable, "checkpoint=disable"},
    {Opt_checkpoint_disable_cap, "checkpoint=disable:%u"},
    {Opt_checkpoint_disable_cap_perc, "checkpoint=disable:%u%%"},
    {Opt_checkpoint_enable, "checkpoint=enable"},
    {Opt_compress_algorithm, "compress_algorithm=%s"},
    {Opt_compress_log_size, "compress_log_size=%u"},
    {Opt_compress_extension, "compress_extension=%s"},
    {Opt_atgc, "atgc"},
    {Opt_err, nullptr},
};

// A string argument matched against a table of words; the word's value or -1.
struct word_value {
  const char *word;
  // word_of returns this as an int and callers take negative results as errors, so a value must
  // stay below 2^31.
  u32 value;
};
// Compares whole words, case included: "sync" matches, "Sync" does not. An unknown word gives
// -EINVAL and a failed copy gives -ENOMEM, so callers test for a negative result rather than for
// one fixed value.
int word_of(const struct match_arg *arg, const word_value *words, size_t n) {
  // The argument is only a span inside the item, so strcmp needs a terminated copy; the copy
  // belongs to this function and is freed before it returns.
  char *name = match_strdup(arg);
  if (!name) return -ENOMEM;
  int v = -EINVAL;
  // The loop runs on after a match, so a word listed twice would take its last value.
  for (size_t i = 0; i < n; i++)
    if (!strcmp(name, words[i].word)) v = (int)words[i].value;
  kfree(name);
  return v;
}

const word_value bggc_words[] = {{"on", BGGC_MODE_ON}, {"off", BGGC_MODE_OFF}, {"sync", BGGC_MODE_SYNC}};
const word_value mode_words[] = {{"adaptive", FS_MODE_ADAPTIVE}, {"lfs", FS_MODE_LFS}};
const word_value whint_words[] = {{"user-based", WHINT_MODE_USER}, {"off", WHINT_MODE_OFF}, {"fs-based", WHINT_MODE_FS}};
const word_value alloc_words[] = {{"default", ALLOC_MODE_DEFAULT}, {"reuse", ALLOC_MODE_REUSE}};
const word_value fsync_words[] = {
    {"posix", FSYNC_MODE_POSIX}, {"strict", FSYNC_MODE_STRICT}, {"nobarrier", FSYNC_MODE_NOBARRIER}};

}  // namespace

// Needs the feature flags to be loaded, since the default mode depends on one. Running it after
// the parser would overwrite the choices it assigns here. Fields not named here, such as
// root_reserve and io_bits, keep what they held.
void f2fs_default_options(f2fs_instance *fs) {
  f2fs_mount_options *o = &fs->opts;
  o->active_logs = NR_PERSISTENT_LOG;
  o->inline_xattr_size = DEF_INLINE_XATTR_SIZE;
  o->background_gc = BGGC_MODE_ON;
  o->whint_mode = WHINT_MODE_OFF;
  o->alloc_mode = ALLOC_MODE_DEFAULT;
  o->fsync_mode = FSYNC_MODE_POSIX;
  o->compress_algorithm = 1;
  o->compress_log_size = 2;
  o->compress_ext_count = 0;
  o->reserve_uid = 0;
  o->reserve_gid = 0;
  o->unusable_cap_blocks = 0;
  // The bits are added to those already set, so a bit outside this list, such as OPT_NORECOVERY,
  // survives a second call.
  o->option_bits |= OPT_INLINE_XATTR | OPT_INLINE_DATA | OPT_INLINE_DENTRY | OPT_EXTENT_CACHE | OPT_NOHEAP |
                    OPT_FLUSH_MERGE | OPT_DISCARD | OPT_USER_XATTR;
  // Cleared explicitly because the line above only adds bits; without this an earlier
  // checkpoint=disable would carry over.
  o->option_bits &= ~OPT_DISABLE_CHECKPOINT;
  // Zoned devices start in LFS mode because the parser refuses adaptive mode for them.
  o->mode = f2fs_has_feature(fs, FEAT_BLKZONED) ? FS_MODE_LFS : FS_MODE_ADAPTIVE;
  o->lazytime = true;
  o->inlinecrypt = false;
}

// The count comes from sizeof, so the table must be a real array and not a pointer; bggc_words
// gives 3.
#define WORD(arg, table) word_of(arg, table, sizeof(table) / sizeof(table[0]))

// Returns 0 or a negative error and stops at the first bad item. Items are written straight into
// fs->opts, so after an error the settings of earlier items are still in place and a caller that
// wants the old ones must have saved them. Here sb_read_only is the state being asked for, which
// the feature checks after the loop use.
int f2fs_parse_options(f2fs_instance *fs, const char *text, bool remount, bool sb_read_only) {
  // Null text ends here and skips the checks after the loop; an empty string has no items but
  // still goes through them.
  if (!text) return 0;
  // norecovery asks for a filesystem read-only while the text is parsed: at remount the present
  // state, not the one asked for.
  const bool read_only_now = remount && fs->vfs_super ? sb_rdonly(fs->vfs_super) : sb_read_only;
  f2fs_mount_options *o = &fs->opts;
  // The items are cut out of a copy of the text.
  size_t len = strlen(text);
  // One byte more than the length, so that the memcpy also brings the terminating zero. The copy
  // is needed because strsep writes zeros over the commas.
  char *copy = (char *)kmalloc(len + 1, GFP_KERNEL);
  if (!copy) return -ENOMEM;
  memcpy(copy, text, len + 1);
  int err = 0;
  // rest moves along the copy and ends as null, so copy itself is kept for the kfree.
  char *rest = copy, *p;
  struct match_arg args[MAX_OPT_ARGS];
  while (!err && (p = strsep(&rest, ",")) != nullptr) {
    // Doubled, leading or trailing commas give empty items: "discard,,lazytime" yields three
    // pieces and the middle one is skipped.
    if (!*p) continue;
    // Clears the spans left by the previous item, so that an option without a value cannot pick up
    // an old argument.
    for (auto &a : args) a = {nullptr, nullptr};
    int token = match_token(p, option_table, args);
    int arg = 0, v;
    switch (token) {
    case Opt_gc_background:
      v = WORD(&args[0], bggc_words);
      // A bad word leaves the earlier setting alone and ends the loop through err.
      if (v < 0) err = v; else o->background_gc = (u32)v;
      break;
    case Opt_disable_roll_forward: f2fs_set_opt(fs, OPT_DISABLE_ROLL_FORWARD); break;
    case Opt_norecovery:
      f2fs_set_opt(fs, OPT_NORECOVERY);
      if (!read_only_now) err = -EINVAL;
      break;
    case Opt_discard: f2fs_set_opt(fs, OPT_DISCARD); break;
    case Opt_nodiscard:
      // A zoned device cannot go without discard, so the option is an error there instead of being
      // ignored.
      if (f2fs_has_feature(fs, FEAT_BLKZONED)) {
        f2fs_sb_printk(fs, KERN_WARNING "discard is required for zoned block devices");
        err = -EINVAL;
      } else {
        f2fs_clear_opt(fs, OPT_DISCARD);
      }
      break;
    case Opt_noheap: f2fs_set_opt(fs, OPT_NOHEAP); break;
    case Opt_heap: f2fs_clear_opt(fs, OPT_NOHEAP); break;
    case Opt_user_xattr: f2fs_set_opt(fs, OPT_USER_XATTR); break;
    case Opt_nouser_xattr: f2fs_clear_opt(fs, OPT_USER_XATTR); break;
    // Accepted with a note, so that a mount line written for a kernel with this feature still
    // works; no setting changes.
    case Opt_acl: f2fs_sb_printk(fs, KERN_INFO "acl options not supported"); break;
    case Opt_noacl: f2fs_sb_printk(fs, KERN_INFO "noacl options not supported"); break;
    case Opt_active_logs:
      // Any failure to read the number is reported as -EINVAL. The break leaves the switch, and
      // the loop condition then sees err.
      if (match_int(&args[0], &arg)) { err = -EINVAL; break; }
      // Only three counts are accepted; active_logs=3, for example, is refused.
      if (arg != 2 && arg != 4 && arg != NR_PERSISTENT_LOG) { err = -EINVAL; break; }
      o->active_logs = (u32)arg;
      break;
    case Opt_disable_ext_identify: f2fs_set_opt(fs, OPT_DISABLE_EXT_IDENTIFY); break;
    case Opt_inline_xattr: f2fs_set_opt(fs, OPT_INLINE_XATTR); break;
    case Opt_noinline_xattr: f2fs_clear_opt(fs, OPT_INLINE_XATTR); break;
    case Opt_inline_xattr_size:
      if (match_int(&args[0], &arg)) { err = -EINVAL; break; }
      // The bit records that a size was given explicitly, which is what triggers the checks after
      // the loop. The range is not tested here because those checks also depend on inline_xattr,
      // which may come later in the text.
      f2fs_set_opt(fs, OPT_INLINE_XATTR_SIZE);
      o->inline_xattr_size = (u32)arg;
      break;
    case Opt_inline_data: f2fs_set_opt(fs, OPT_INLINE_DATA); break;
    case Opt_noinline_data: f2fs_clear_opt(fs, OPT_INLINE_DATA); break;
    case Opt_inline_dentry: f2fs_set_opt(fs, OPT_INLINE_DENTRY); break;
    case Opt_noinline_dentry: f2fs_clear_opt(fs, OPT_INLINE_DENTRY); break;
    case Opt_flush_merge: f2fs_set_opt(fs, OPT_FLUSH_MERGE); break;
    case Opt_noflush_merge: f2fs_clear_opt(fs, OPT_FLUSH_MERGE); break;
    case Opt_nobarrier: f2fs_set_opt(fs, OPT_NOBARRIER); break;
    case Opt_fastboot: f2fs_set_opt(fs, OPT_FASTBOOT); break;
    case Opt_extent_cache: f2fs_set_opt(fs, OPT_EXTENT_CACHE); break;
    case Opt_noextent_cache: f2fs_clear_opt(fs, OPT_EXTENT_CACHE); break;
    case Opt_data_flush: f2fs_set_opt(fs, OPT_DATA_FLUSH); break;
    case Opt_reserve_root:
      if (match_int(&args[0], &arg)) { err = -EINVAL; break; }
      // The first value wins: "reserve_root=100,reserve_root=200" keeps 100 and logs a note. As
      // the bit lives in fs->opts, a later parse of the same settings also keeps the old value.
      if (f2fs_test_opt(fs, OPT_RESERVE_ROOT)) {
        f2fs_sb_printk(fs, KERN_INFO "Preserve previous reserve_root=%u", o->root_reserve);
      } else {
        o->root_reserve = (u32)arg;
        f2fs_set_opt(fs, OPT_RESERVE_ROOT);
      }
      break;
    case Opt_resuid:
    case Opt_resgid:
      // Ids of the caller's user namespace, kept as kernel ids; one without a mapping is refused.
      if (match_int(&args[0], &arg)) { err = -EINVAL; break; }
      {
        const u32 id = token == Opt_resuid ? make_kuid(current_user_ns(), (u32)arg) : make_kgid(current_user_ns(), (u32)arg);
        // All bits set is the id that stands for "no mapping", so it can never be stored as a real
        // owner.
        if (id == 0xFFFFFFFFu) {
          f2fs_sb_printk(fs, KERN_ERR "Invalid %s value %d", token == Opt_resuid ? "uid" : "gid", arg);
          err = -EINVAL;
          break;
        }
        if (token == Opt_resuid) o->reserve_uid = id; else o->reserve_gid = id;
      }
      break;
    case Opt_mode:
      v = WORD(&args[0], mode_words);
      // Only adaptive is refused on a zoned device; a negative v is not equal to the adaptive
      // value and falls through to the error branch below.
      if (v == FS_MODE_ADAPTIVE && f2fs_has_feature(fs, FEAT_BLKZONED)) {
        f2fs_sb_printk(fs, KERN_WARNING "adaptive mode is not allowed with zoned block device feature");
        err = -EINVAL;
      } else if (v < 0) {
        err = v;
      } else {
        o->mode = (u32)v;
      }
      break;
    case Opt_io_size_bits:
      if (match_int(&args[0], &arg)) { err = -EINVAL; break; }
      // The accepted range is 1 to 8. The value is an exponent: 3 stands for 4 KB shifted left by
      // 3, which is 32 KB, and 8 for 1024 KB.
      if (arg <= 0 || arg > 8) {
        // The shift is made only below 31, since a larger one would overflow an int: io_bits=9
        // prints 512, while io_bits=40 prints 40 itself.
        f2fs_sb_printk(fs, KERN_WARNING "Not support %d, larger than %d", arg >= 0 && arg < 31 ? 1 << arg : arg, 256);
        err = -EINVAL;
        break;
      }
      o->io_bits = (u32)arg;
      break;
    case Opt_fault_injection:
      // The number must still be readable although it is not used, so a malformed value fails the
      // mount even for an unsupported feature.
      if (match_int(&args[0], &arg)) { err = -EINVAL; break; }
      f2fs_sb_printk(fs, KERN_INFO "fault_injection options not supported");
      break;
    case Opt_fault_type:
      if (match_int(&args[0], &arg)) { err = -EINVAL; break; }
      f2fs_sb_printk(fs, KERN_INFO "fault_type options not supported");
      break;
    case Opt_lazytime: o->lazytime = true; break;
    case Opt_nolazytime: o->lazytime = false; break;
    // All quota options end in the same note and change nothing. Whether a filesystem that carries
    // quota data may be mounted is decided by its feature flags after the loop.
    case Opt_quota: case Opt_noquota: case Opt_usrquota: case Opt_grpquota: case Opt_prjquota:
    case Opt_usrjquota: case Opt_grpjquota: case Opt_prjjquota: case Opt_offusrjquota:
    case Opt_offgrpjquota: case Opt_offprjjquota: case Opt_jqfmt_vfsold: case Opt_jqfmt_vfsv0:
    case Opt_jqfmt_vfsv1:
      f2fs_sb_printk(fs, KERN_INFO "quota operations not supported");
      break;
    case Opt_whint:
      v = WORD(&args[0], whint_words);
      if (v < 0) err = v; else o->whint_mode = (u32)v;
      break;
    case Opt_alloc:
      v = WORD(&args[0], alloc_words);
      if (v < 0) err = v; else o->alloc_mode = (u32)v;
      break;
    case Opt_fsync:
      v = WORD(&args[0], fsync_words);
      if (v < 0) err = v; else o->fsync_mode = (u32)v;
      break;
    case Opt_test_dummy_encryption:
      f2fs_sb_printk(fs, KERN_WARNING "Test dummy encryption mount option ignored");
      break;
    case Opt_inlinecrypt: f2fs_sb_printk(fs, KERN_INFO "inline encryption not supported"); break;
    case Opt_checkpoint_disable_cap_perc:
      if (match_int(&args[0], &arg)) { err = -EINVAL; break; }
      // Both ends are allowed, so 0 and 100 pass and 101 is refused.
      if (arg < 0 || arg > 100) { err = -EINVAL; break; }
      o->unusable_cap_percent = (u32)arg;
      f2fs_set_opt(fs, OPT_DISABLE_CHECKPOINT);
      break;
    case Opt_checkpoint_disable_cap:
      if (match_int(&args[0], &arg)) { err = -EINVAL; break; }
      o->unusable_cap_blocks = (u32)arg;
      f2fs_set_opt(fs, OPT_DISABLE_CHECKPOINT);
      break;
    // Sets only the bit; caps given by an earlier item or parse are left as they are.
    case Opt_checkpoint_disable: f2fs_set_opt(fs, OPT_DISABLE_CHECKPOINT); break;
    // The last checkpoint item decides: "checkpoint=disable,checkpoint=enable" leaves checkpoints
    // enabled. The caps are not reset.
    case Opt_checkpoint_enable: f2fs_clear_opt(fs, OPT_DISABLE_CHECKPOINT); break;
    // Unlike the fault options, the value is not read at all, so any algorithm name or size that
    // matches the pattern is accepted.
    case Opt_compress_algorithm: case Opt_compress_log_size: case Opt_compress_extension:
      f2fs_sb_printk(fs, KERN_INFO "compression options not supported");
      break;
    case Opt_atgc: f2fs_set_opt(fs, OPT_ATGC); break;
    // Also reached by a known name whose value does not fit its pattern, which is why the message
    // mentions a missing value. The text p points into the copy, so it has to be printed before
    // the copy is freed.
    default:
      f2fs_sb_printk(fs, KERN_ERR "Unrecognized mount option \"%s\" or missing value", p);
      err = -EINVAL;
      break;
    }
  }
  // Freed on success and on failure alike, ahead of every later return; nothing below may use p or
  // args, which point into it.
  kfree(copy);
  if (err) return err;

  // Without quota support, writes would leave the recorded usage out of date, so only a read-only
  // mount is let through. This tests the requested state, so a remount from read-only to writable
  // is refused too.
  if (!sb_read_only && f2fs_has_feature(fs, FEAT_QUOTA_INO)) {
    f2fs_sb_printk(fs, KERN_INFO "Filesystem with quota feature cannot be mounted RDWR without CONFIG_QUOTA");
    return -EINVAL;
  }
  if (!sb_read_only && f2fs_has_feature(fs, FEAT_PRJQUOTA)) {
    f2fs_sb_printk(fs, KERN_ERR "Filesystem with project quota feature cannot be mounted RDWR without CONFIG_QUOTA");
    return -EINVAL;
  }
  // This and the zoned check below do not look at sb_read_only: such a filesystem is refused even
  // for a read-only mount.
  if (f2fs_has_feature(fs, FEAT_CASEFOLD)) {
    f2fs_sb_printk(fs, KERN_ERR "Filesystem with casefold feature cannot be mounted without CONFIG_UNICODE");
    return -EINVAL;
  }
  if (f2fs_has_feature(fs, FEAT_BLKZONED)) {
    f2fs_sb_printk(fs, KERN_ERR "Zoned block device support is not enabled");
    return -EINVAL;
  }
  // Tested after the loop so that "io_bits=3,mode=lfs" and "mode=lfs,io_bits=3" give the same
  // result. With io_bits at 3 and another mode, the message names 32KB.
  if (o->io_bits && o->mode != FS_MODE_LFS) {
    f2fs_sb_printk(fs, KERN_ERR "Should set mode=lfs with %uKB-sized IO", 4u << o->io_bits);
    return -EINVAL;
  }
  // A size given explicitly needs both on-disk features and inline xattrs left on. The default
  // size is not checked, because it does not set this bit.
  if (f2fs_test_opt(fs, OPT_INLINE_XATTR_SIZE)) {
    if (!f2fs_has_feature(fs, FEAT_EXTRA_ATTR) || !f2fs_has_feature(fs, FEAT_FLEXIBLE_INLINE_XATTR)) {
      f2fs_sb_printk(fs, KERN_ERR "extra_attr or flexible_inline_xattr feature is off");
      return -EINVAL;
    }
    if (!f2fs_test_opt(fs, OPT_INLINE_XATTR)) {
      f2fs_sb_printk(fs, KERN_ERR "inline_xattr_size option should be set with inline_xattr option");
      return -EINVAL;
    }
    // Both limits are themselves valid sizes.
    if (o->inline_xattr_size < MIN_INLINE_XATTR_SIZE || o->inline_xattr_size > MAX_INLINE_XATTR_SIZE) {
      f2fs_sb_printk(fs, KERN_ERR "inline xattr size is out of range: %d ~ %d", (int)MIN_INLINE_XATTR_SIZE,
                     (int)MAX_INLINE_XATTR_SIZE);
      return -EINVAL;
    }
  }
  // Looks at the final state, so a mode that came from the defaults conflicts just as one given in
  // the text does.
  if (f2fs_test_opt(fs, OPT_DISABLE_CHECKPOINT) && o->mode == FS_MODE_LFS) {
    f2fs_sb_printk(fs, KERN_ERR "LFS not compatible with checkpoint=disable\n");
    return -EINVAL;
  }
  // Write hints are dropped without a message unless the full set of logs is in use:
  // "active_logs=4,whint_mode=user-based" succeeds with hints off. It must come after the loop,
  // since either item may come last.
  if (o->active_logs != NR_PERSISTENT_LOG) o->whint_mode = WHINT_MODE_OFF;
  return 0;
}

namespace {
// Appends formatted text to a buffer owned by the caller. After each put on a buffer of nonzero
// size, len is below size and counts the characters written, without the final zero.
struct show_buf {
  char *buf;
  size_t size, len;
  void put(const char *fmt, ...) __printf(2, 3) {
    va_list args;
    va_start(args, fmt);
    // vsnprintf returns the length the text would have needed, not what fitted, so len can pass
    // size here. With size 0 nothing is written.
    if (len < size) len += (size_t)vsnprintf(buf + len, size - len, fmt, args);
    // Brings len back to the last usable position after truncation: with size 16, len 10 and a
    // 9-character item, 19 becomes 15. Later items then have room only for the final zero and
    // leave the text unchanged.
    if (len >= size) len = size ? size - 1 : 0;
    va_end(args);
  }
  // The text goes through "%s" so that it is never taken as a format string.
  void either(bool on, const char *yes, const char *no) { put("%s", on ? yes : no); }
};
}  // namespace

// Returns the length of the text without its final zero; a result of size - 1 may mean that it was
// cut short. Every item begins with a comma, so the text can be appended directly to other
// options.
size_t f2fs_show_options(f2fs_instance *fs, char *buf, size_t size, bool sb_read_only) {
  show_buf s{buf, size, 0};
  // Makes the buffer a valid empty string before the first append; a zero-sized buffer is not
  // touched.
  if (size) buf[0] = 0;
  const f2fs_mount_options *o = &fs->opts;
  if (o->background_gc == BGGC_MODE_SYNC) s.put(",background_gc=%s", "sync");
  else if (o->background_gc == BGGC_MODE_ON) s.put(",background_gc=%s", "on");
  else if (o->background_gc == BGGC_MODE_OFF) s.put(",background_gc=%s", "off");
  if (f2fs_test_opt(fs, OPT_DISABLE_ROLL_FORWARD)) s.put(",disable_roll_forward");
  if (f2fs_test_opt(fs, OPT_NORECOVERY)) s.put(",norecovery");
  // Switches that are on by default are shown in both states, so that a cleared one is visible;
  // those off by default appear only when set.
  s.either(f2fs_test_opt(fs, OPT_DISCARD), ",discard", ",nodiscard");
  s.either(f2fs_test_opt(fs, OPT_NOHEAP), ",no_heap", ",heap");
  s.either(f2fs_test_opt(fs, OPT_USER_XATTR), ",user_xattr", ",nouser_xattr");
  s.either(f2fs_test_opt(fs, OPT_INLINE_XATTR), ",inline_xattr", ",noinline_xattr");
  if (f2fs_test_opt(fs, OPT_INLINE_XATTR_SIZE)) s.put(",inline_xattr_size=%u", o->inline_xattr_size);
  if (f2fs_test_opt(fs, OPT_DISABLE_EXT_IDENTIFY)) s.put(",disable_ext_identify");
  s.either(f2fs_test_opt(fs, OPT_INLINE_DATA), ",inline_data", ",noinline_data");
  s.either(f2fs_test_opt(fs, OPT_INLINE_DENTRY), ",inline_dentry", ",noinline_dentry");
  // Merging flushes matters only for writes, so it is left out for a read-only mount even when the
  // bit is set.
  if (!sb_read_only && f2fs_test_opt(fs, OPT_FLUSH_MERGE)) s.put(",flush_merge");
  if (f2fs_test_opt(fs, OPT_NOBARRIER)) s.put(",nobarrier");
  if (f2fs_test_opt(fs, OPT_FASTBOOT)) s.put(",fastboot");
  s.either(f2fs_test_opt(fs, OPT_EXTENT_CACHE), ",extent_cache", ",noextent_cache");
  if (f2fs_test_opt(fs, OPT_DATA_FLUSH)) s.put(",data_flush");
  s.put(",mode=%s", o->mode == FS_MODE_ADAPTIVE ? "adaptive" : o->mode == FS_MODE_LFS ? "lfs" : "");
  s.put(",active_logs=%u", o->active_logs);
  // The owner ids are shown only along with a reservation; resuid or resgid alone does not appear.
  if (f2fs_test_opt(fs, OPT_RESERVE_ROOT))
    s.put(",reserve_root=%u,resuid=%u,resgid=%u", o->root_reserve, o->reserve_uid, o->reserve_gid);
  if (o->io_bits) s.put(",io_bits=%u", o->io_bits);
  // The off state has no branch and prints nothing, which is also what shows when the parser
  // dropped the hints.
  if (o->whint_mode == WHINT_MODE_USER) s.put(",whint_mode=%s", "user-based");
  else if (o->whint_mode == WHINT_MODE_FS) s.put(",whint_mode=%s", "fs-based");
  if (o->inlinecrypt) s.put(",inlinecrypt");
  if (o->alloc_mode == ALLOC_MODE_DEFAULT) s.put(",alloc_mode=%s", "default");
  else if (o->alloc_mode == ALLOC_MODE_REUSE) s.put(",alloc_mode=%s", "reuse");
  if (f2fs_test_opt(fs, OPT_DISABLE_CHECKPOINT)) s.put(",checkpoint=disable:%u", o->unusable_cap_blocks);
  if (o->fsync_mode == FSYNC_MODE_POSIX) s.put(",fsync_mode=%s", "posix");
  else if (o->fsync_mode == FSYNC_MODE_STRICT) s.put(",fsync_mode=%s", "strict");
  else if (o->fsync_mode == FSYNC_MODE_NOBARRIER) s.put(",fsync_mode=%s", "nobarrier");
  if (f2fs_test_opt(fs, OPT_ATGC)) s.put(",atgc");
  return s.len;
}
