// Filesystem contexts and parameter parsing: the shared parser over one
// table of cases (exact names, the "no" prefix, names of the other kind,
// each value checker, deprecated names), the superblock-flag keywords,
// "source", legacy option strings split and gathered by the adapter, the
// message ring, duplication and cleaning of contexts, and paths given as
// parameters.
#include "nolvo/errno.h"
#include "nolvo/fs_parser.h"
#include "nolvo/ktest.h"
#include "nolvo/libfs.h"
#include "nolvo/namei.h"
#include "nolvo/path.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "toyfs.h"

using namespace toyfs;

namespace {

// Checks parameter parsing and the contexts that carry it, by comparing results with expected
// values and reading logged messages back one at a time. The parse table goes straight to
// __fs_parse with a log of its own; the later tests send words through vfs_parse_fs_string into a
// context for the toy type or for a legacy type whose mount callback records its options. Option
// numbers start at 1 because the parser returns the number on a match and a negative error
// otherwise. The text from next_message and the recorded options sit in static buffers, so each
// must be checked before the next call overwrites it.
enum : u8 { OPT_ACL = 1, OPT_DAX, OPT_DISCARD, OPT_SIZE, OPT_MODE, OPT_OFFSET, OPT_BIG, OPT_ERRORS, OPT_LABEL,
            OPT_KEY, OPT_FD, OPT_OLD, OPT_UID_FLAG, OPT_UID };

// The null name ends the search, and a name that is not found gives the caller's own fallback.
const struct constant_table error_names[] = {{"continue", 1}, {"remount-ro", 2}, {"panic", 3}, {nullptr, 0}};

const struct fs_parameter_spec specs[] = {
    fsparam_flag_no("acl", OPT_ACL),
    fsparam_flag("dax", OPT_DAX),
    fsparam_bool("discard", OPT_DISCARD),
    fsparam_u32("size", OPT_SIZE),
    fsparam_u32oct("mode", OPT_MODE),
    fsparam_s32("offset", OPT_OFFSET),
    fsparam_u64("big", OPT_BIG),
    fsparam_enum("errors", OPT_ERRORS, error_names),
    fsparam_string("label", OPT_LABEL),
    fsparam_blob("key", OPT_KEY),
    fsparam_fd("fd", OPT_FD),
    fsparam(nullptr, "old", OPT_OLD, fs_param_deprecated),
    // The same name as a flag and with a value.
    fsparam_flag("uid", OPT_UID_FLAG),
    fsparam_u32("uid", OPT_UID),
    {},
};

// One parameter and what __fs_parse must make of it: the option number on a match, -ENOPARAM for a
// name the table does not take, or -EINVAL with a message for a value it refuses.
struct parse_case {
  const char *key;
  enum fs_value_type type;
  const char *value;  // for strings and blobs
  int dirfd;          // for files
  int result;
  bool negated;
  u64 value_out;      // compared when result > 0
  const char *message;  // the message logged, or null for none
};

// Some number cases sit at the edges: 4294967296 is one above the unsigned 32-bit range and
// 2147483648 one above the largest int, while 755 is read in octal. The offset -5 is compared
// through the unsigned 32-bit member, so its expected value is 4294967291.
const parse_case parse_cases[] = {
    {"acl", fs_value_is_flag, nullptr, 0, OPT_ACL, false, 1, nullptr},
    {"noacl", fs_value_is_flag, nullptr, 0, OPT_ACL, true, 0, nullptr},
    // Only entries that allow it are negated.
    {"nodax", fs_value_is_flag, nullptr, 0, -ENOPARAM, false, 0, nullptr},
    {"no", fs_value_is_flag, nullptr, 0, -ENOPARAM, false, 0, nullptr},
    {"acl", fs_value_is_string, "1", 0, -EINVAL, false, 0, "e toy: Unexpected value for 'acl'\n"},
    {"discard", fs_value_is_string, "yes", 0, OPT_DISCARD, false, 1, nullptr},
    {"discard", fs_value_is_string, "false", 0, OPT_DISCARD, false, 0, nullptr},
    {"discard", fs_value_is_string, "on", 0, -EINVAL, false, 0, "e toy: Bad value for 'discard'\n"},
    {"discard", fs_value_is_flag, nullptr, 0, -EINVAL, false, 0, "e toy: Bad value for 'discard'\n"},
    {"size", fs_value_is_string, "0x10", 0, OPT_SIZE, false, 16, nullptr},
    {"size", fs_value_is_string, "-1", 0, -EINVAL, false, 0, "e toy: Bad value for 'size'\n"},
    {"size", fs_value_is_string, "4294967296", 0, -EINVAL, false, 0, "e toy: Bad value for 'size'\n"},
    {"mode", fs_value_is_string, "755", 0, OPT_MODE, false, 0755, nullptr},
    {"mode", fs_value_is_string, "8", 0, -EINVAL, false, 0, "e toy: Bad value for 'mode'\n"},
    {"offset", fs_value_is_string, "-5", 0, OPT_OFFSET, false, (u64)(u32)-5, nullptr},
    {"big", fs_value_is_string, "0x100000000", 0, OPT_BIG, false, 0x100000000ull, nullptr},
    {"errors", fs_value_is_string, "remount-ro", 0, OPT_ERRORS, false, 2, nullptr},
    {"errors", fs_value_is_string, "ignore", 0, -EINVAL, false, 0, "e toy: Bad value for 'errors'\n"},
    {"label", fs_value_is_string, "", 0, -EINVAL, false, 0, "e toy: Bad value for 'label'\n"},
    {"label", fs_value_is_string, "x", 0, OPT_LABEL, false, 0, nullptr},
    {"key", fs_value_is_blob, "abc", 0, OPT_KEY, false, 0, nullptr},
    {"key", fs_value_is_string, "abc", 0, -EINVAL, false, 0, "e toy: Bad value for 'key'\n"},
    {"fd", fs_value_is_string, "2147483647", 0, OPT_FD, false, 2147483647, nullptr},
    {"fd", fs_value_is_string, "2147483648", 0, -EINVAL, false, 0, "e toy: Bad value for 'fd'\n"},
    {"fd", fs_value_is_file, nullptr, 5, OPT_FD, false, 5, nullptr},
    {"fd", fs_value_is_file, nullptr, -1, -EINVAL, false, 0, "e toy: Bad value for 'fd'\n"},
    {"old", fs_value_is_flag, nullptr, 0, OPT_OLD, false, 1, "w toy: Deprecated parameter 'old'\n"},
    {"uid", fs_value_is_flag, nullptr, 0, OPT_UID_FLAG, false, 1, nullptr},
    {"uid", fs_value_is_string, "7", 0, OPT_UID, false, 7, nullptr},
    {"unknown", fs_value_is_string, "x", 0, -ENOPARAM, false, 0, nullptr},
};

// The next message of the ring, freed into a static buffer ("" when empty).
const char *next_message(struct fc_log *ring) {
  static char text[160];
  bool owned;
  // The ring says whether the text is the caller's to free, so it is copied out first. The static
  // copy lasts until the next call.
  char *m = fc_log_take(ring, &owned);
  if (!m) return "";
  strscpy(text, m, sizeof(text));
  if (owned) kfree(m);
  return text;
}

void t_parse_table(struct ktest *t) {
  struct fs_log log = {"toy", fc_log_alloc(nullptr)};
  KT_ASSERT_TRUE(t, log.ring);
  for (const parse_case &c : parse_cases) {
    char buf[32] = {};
    struct fs_parameter param = {};
    param.key = c.key;
    param.type = c.type;
    param.dirfd = c.dirfd;
    if (c.value) {
      strscpy(buf, c.value, sizeof(buf));
      param.string = buf;
      param.size = strlen(buf);
    }
    struct fs_parse_result result;
    // Preset to the wrong answer, so the check below passes only if the parser wrote the field.
    result.negated = !c.negated;
    int ret = __fs_parse(&log, specs, &param, &result);
    if (!KT_EXPECT_EQ(t, ret, c.result)) ktest_note("case %s=%s", c.key, c.value ? c.value : "(flag)");
    if (ret > 0) {
      KT_EXPECT_EQ(t, result.negated, c.negated);
      // Each kind of option leaves its value in a different member. Labels and keys are not
      // converted, so there is nothing to compare for them.
      if (ret == OPT_ACL || ret == OPT_DAX || ret == OPT_DISCARD || ret == OPT_OLD || ret == OPT_UID_FLAG)
        KT_EXPECT_EQ(t, (u64)result.boolean, c.value_out);
      else if (ret == OPT_BIG)
        KT_EXPECT_EQ(t, result.uint_64, c.value_out);
      else if (ret != OPT_LABEL && ret != OPT_KEY)
        KT_EXPECT_EQ(t, (u64)result.uint_32, c.value_out);
    }
    // Taking the message also empties the ring for the next case; a null message compares as the
    // empty string and so proves that nothing was logged.
    KT_EXPECT_STREQ(t, next_message(log.ring), c.message ? c.message : "");
  }
  fc_log_put(log.ring);
  KT_EXPECT_EQ(t, lookup_constant(error_names, "panic", -1), 3);
  // Names are matched with their case, so this one gets the fallback.
  KT_EXPECT_EQ(t, lookup_constant(error_names, "Panic", -1), -1);
}

struct fs_context *toy_context(void) {
  reset();
  struct fs_context *fc = fs_context_for_mount(&toy_type, 0);
  // The ring holds the messages until next_message reads them; the context gives it up when it is
  // put.
  if (!IS_ERR(fc)) fc->log.ring = fc_log_alloc(nullptr);
  return fc;
}

void t_core_keywords_and_source(struct ktest *t) {
  struct fs_context *fc = toy_context();
  KT_ASSERT_TRUE(t, !IS_ERR(fc));
  // Set words, then clear words: the mask keeps every flag named.
  for (const char *w : (const char *[]){"ro", "sync", "dirsync", "mand", "lazytime"}) KT_EXPECT_EQ(t, vfs_parse_fs_string(fc, w, nullptr, 0), 0);
  KT_EXPECT_EQ(t, fc->sb_flags, SB_RDONLY | SB_SYNCHRONOUS | SB_DIRSYNC | SB_MANDLOCK | SB_LAZYTIME);
  for (const char *w : (const char *[]){"rw", "async", "nomand", "nolazytime"}) KT_EXPECT_EQ(t, vfs_parse_fs_string(fc, w, nullptr, 0), 0);
  // The clear words undo four of the five; none of them names dirsync, so it stays.
  KT_EXPECT_EQ(t, fc->sb_flags, SB_DIRSYNC);
  KT_EXPECT_EQ(t, fc->sb_flags_mask, SB_RDONLY | SB_SYNCHRONOUS | SB_DIRSYNC | SB_MANDLOCK | SB_LAZYTIME);
  // "source": a string, once.
  KT_EXPECT_EQ(t, vfs_parse_fs_string(fc, "source", nullptr, 0), -EINVAL);
  KT_EXPECT_STREQ(t, next_message(fc->log.ring), "e toyfs: VFS: Non-string source\n");
  // The length decides, not the terminator: 3 of the 6 bytes are taken.
  KT_EXPECT_EQ(t, vfs_parse_fs_string(fc, "source", "devXYZ", 3), 0);
  KT_EXPECT_STREQ(t, fc->source, "dev");
  KT_EXPECT_EQ(t, vfs_parse_fs_string(fc, "source", "other", 5), -EINVAL);
  KT_EXPECT_STREQ(t, next_message(fc->log.ring), "e toyfs: VFS: Multiple sources\n");
  KT_EXPECT_EQ(t, vfs_parse_fs_string(fc, "bogus", "1", 1), -EINVAL);
  KT_EXPECT_STREQ(t, next_message(fc->log.ring), "e toyfs: toyfs: Unknown parameter 'bogus'\n");
  struct fs_parameter unnamed = {};
  KT_EXPECT_EQ(t, vfs_parse_fs_param(fc, &unnamed), -EINVAL);
  // The logger ends each text with a newline and this text brings one of its own, hence two.
  KT_EXPECT_STREQ(t, next_message(fc->log.ring), "e toyfs: Unnamed parameter\n\n");
  KT_EXPECT_STREQ(t, next_message(fc->log.ring), "");

  // A legacy string: empty pieces and pieces starting with '=' are skipped;
  // the first failure stops the rest.
  KT_EXPECT_EQ(t, generic_parse_monolithic(fc, (void *)"ro,,=skipped,sync"), 0);
  KT_EXPECT_EQ(t, fc->sb_flags, SB_DIRSYNC | SB_RDONLY | SB_SYNCHRONOUS);
  KT_EXPECT_EQ(t, generic_parse_monolithic(fc, (void *)"rw,bogus=1,async"), -EINVAL);
  // "rw" took effect before the failure and is not undone, while "async" was not reached, so the
  // synchronous flag remains.
  KT_EXPECT_EQ(t, fc->sb_flags, SB_DIRSYNC | SB_SYNCHRONOUS);
  KT_EXPECT_EQ(t, generic_parse_monolithic(fc, nullptr), 0);
  // Without a dup callback a context is not copied.
  KT_EXPECT_EQ(t, PTR_ERR(vfs_dup_fs_context(fc)), -EOPNOTSUPP);
  put_fs_context(fc);
}

void t_message_ring(struct ktest *t) {
  struct fc_log *ring = fc_log_alloc(nullptr);
  KT_ASSERT_TRUE(t, ring);
  // Nine messages: the first is dropped, the eight newest come back in order.
  for (int i = 1; i <= 9; i++) logfc(ring, i & 1 ? "p" : nullptr, i == 9 ? 'w' : 'e', "message %d", i);
  // The cast matters because head and tail wrap at 256: the difference stays right even when head
  // has wrapped and tail has not, as in 4 - 252, which gives 8.
  KT_EXPECT_EQ(t, (u8)(ring->head - ring->tail), 8);
  for (int i = 2; i <= 9; i++) {
    char want[32];
    // Odd messages carry the prefix and the ninth is a warning: 3 gives "e p: message 3", 4 gives
    // "e message 4" and 9 gives "w p: message 9".
    snprintf(want, sizeof(want), "%c %smessage %d\n", i == 9 ? 'w' : 'e', i & 1 ? "p: " : "", i);
    KT_EXPECT_STREQ(t, next_message(ring), want);
  }
  bool owned;
  KT_EXPECT_TRUE(t, fc_log_take(ring, &owned) == nullptr);
  // The counts wrap at 256 without losing track.
  for (int i = 0; i < 300; i++) logfc(ring, nullptr, 'e', "%d", i);
  // The ring keeps the last eight of 0 to 299, so 292 is the oldest; taking it leaves seven.
  KT_EXPECT_STREQ(t, next_message(ring), "e 292\n");
  KT_EXPECT_EQ(t, (u8)(ring->head - ring->tail), 7);
  fc_log_put(ring);  // frees the seven texts left
}

// ---- the legacy adapter -------------------------------------------------------------------------

char legacy_seen[128];
int legacy_seen_flags;

// Records what the adapter passes and then fails, so each vfs_get_tree on this type ends with
// -ENXIO, no superblock has to be taken down and the same context can go on taking options. Null
// data is kept apart from an empty string.
struct dentry *legacy_mount(struct fs_type *type, int flags, const char *source, void *data) {
  strscpy(legacy_seen, data ? (const char *)data : "(null)", sizeof(legacy_seen));
  legacy_seen_flags = flags;
  return (struct dentry *)ERR_PTR(-ENXIO);
}

struct fs_type legacy_type = {.name = "legacyctx", .mount = legacy_mount};

void t_legacy_adapter(struct ktest *t) {
  struct fs_context *fc = fs_context_for_mount(&legacy_type, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(fc));
  fc->log.ring = fc_log_alloc(nullptr);
  KT_EXPECT_TRUE(t, fs_context_is_legacy(fc));
  // A flag and a string gather as ",a,b=1"; the core's keywords do not go there.
  KT_EXPECT_EQ(t, vfs_parse_fs_string(fc, "a", nullptr, 0), 0);
  KT_EXPECT_EQ(t, vfs_parse_fs_string(fc, "ro", nullptr, 0), 0);
  KT_EXPECT_EQ(t, vfs_parse_fs_string(fc, "b", "1", 1), 0);
  KT_EXPECT_EQ(t, vfs_parse_fs_string(fc, "source", "s", 1), 0);
  // In the gathered text a comma separates options, so "x,y" would read back as c=x and a second
  // option y.
  KT_EXPECT_EQ(t, vfs_parse_fs_string(fc, "c", "x,y", 3), -EINVAL);
  KT_EXPECT_STREQ(t, next_message(fc->log.ring), "e legacyctx: VFS: Legacy: Option 'c' contained comma\n");
  struct fs_parameter blob = {};
  blob.key = "k";
  blob.type = fs_value_is_blob;
  // A blob has no form in comma-separated text, so its type alone gets it refused.
  KT_EXPECT_EQ(t, vfs_parse_fs_param(fc, &blob), -EINVAL);
  KT_EXPECT_STREQ(t, next_message(fc->log.ring), "e legacyctx: VFS: Legacy: Parameter type for 'k' not supported\n");
  // A monolithic string after individual options is refused.
  KT_EXPECT_EQ(t, fs_context_parse_legacy_data(fc, (void *)"x"), -EINVAL);

  // A copy has its own option page and shares the ring.
  struct fs_context *copy = vfs_dup_fs_context(fc);
  KT_ASSERT_TRUE(t, !IS_ERR(copy));
  // Shared, not copied: each context holds one use of the ring, so messages from both land in the
  // same place.
  KT_EXPECT_EQ(t, copy->log.ring, fc->log.ring);
  KT_EXPECT_EQ(t, atomic_read(&fc->log.ring->usage), 2);
  // The source is not carried over, so a copy starts without one.
  KT_EXPECT_TRUE(t, copy->source == nullptr);
  KT_EXPECT_EQ(t, vfs_parse_fs_string(copy, "d", nullptr, 0), 0);
  KT_EXPECT_EQ(t, vfs_get_tree(copy), -ENXIO);
  KT_EXPECT_STREQ(t, legacy_seen, ",a,b=1,d");
  put_fs_context(copy);
  KT_EXPECT_EQ(t, vfs_get_tree(fc), -ENXIO);
  // Shows that "d" went to the copy's page alone.
  KT_EXPECT_STREQ(t, legacy_seen, ",a,b=1");
  // "ro" reached the mount callback as a flag rather than as text.
  KT_EXPECT_EQ(t, legacy_seen_flags, (int)SB_RDONLY);
  // The page holds at most 4096 bytes, its terminator included.
  char big[4096];
  memset(big, 'v', sizeof(big));
  // The page already holds ",a,b=1", 6 bytes, and ",e=" adds 3. With 4087 bytes of value and the
  // terminator that makes 4097, one too many; the second try below passes 4086 and fills the page
  // exactly.
  KT_EXPECT_EQ(t, vfs_parse_fs_string(fc, "e", big, 4096 - 9), -EINVAL);
  KT_EXPECT_STREQ(t, next_message(fc->log.ring), "e legacyctx: VFS: Legacy: Cumulative options too large\n");
  KT_EXPECT_EQ(t, vfs_parse_fs_string(fc, "e", big, 4096 - 10), 0);
  put_fs_context(fc);

  // A monolithic string is handed over as it is; individual options may not follow.
  fc = fs_context_for_mount(&legacy_type, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(fc));
  fc->log.ring = fc_log_alloc(nullptr);
  static char options[] = "m=1,n";
  KT_EXPECT_EQ(t, fs_context_parse_legacy_data(fc, options), 0);
  KT_EXPECT_EQ(t, vfs_parse_fs_string(fc, "o", nullptr, 0), -EINVAL);
  KT_EXPECT_STREQ(t, next_message(fc->log.ring), "e legacyctx: VFS: Legacy: Can't mix monolithic and individual options\n");
  KT_EXPECT_EQ(t, vfs_get_tree(fc), -ENXIO);
  // No leading comma, unlike the gathered options: the text is passed on untouched.
  KT_EXPECT_STREQ(t, legacy_seen, "m=1,n");
  put_fs_context(fc);
}

// A legacy type that makes real instances: an empty library directory each.
int mounting_fill(struct super_block *sb, void *data, int silent) {
  // The empty name ends the list, so the root directory gets no files.
  static const struct file_table_entry none[] = {{"", nullptr, 0}};
  return simple_fill_super(sb, 0x6c656763, none);
}

struct dentry *mounting_mount(struct fs_type *type, int flags, const char *source, void *data) {
  return mount_nodev(type, flags, data, mounting_fill);
}

// kill_litter_super drops the dentries that simple_fill_super leaves pinned, which a plain
// teardown would not do.
struct fs_type mounting_type = {.name = "legacymounts", .mount = mounting_mount, .kill_sb = kill_litter_super};

void t_dup_holds_its_root(struct ktest *t) {
  struct mount *m = vfs_kern_mount(&mounting_type, 0, "src", nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  struct super_block *sb = m->mnt_sb;
  struct fs_context *fc = fs_context_for_reconfigure(m->mnt_root, 0, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(fc));
  // One active reference is the mount's and one the context's; the copy below adds a third, so
  // putting either context must lower the count by exactly one.
  KT_EXPECT_EQ(t, atomic_read(&sb->s_active), 2);
  // The copy holds the instance as the original does, and each lets go of its own.
  struct fs_context *copy = vfs_dup_fs_context(fc);
  KT_ASSERT_TRUE(t, !IS_ERR(copy));
  KT_EXPECT_EQ(t, copy->root, fc->root);
  KT_EXPECT_EQ(t, atomic_read(&sb->s_active), 3);
  put_fs_context(copy);
  KT_EXPECT_EQ(t, atomic_read(&sb->s_active), 2);
  put_fs_context(fc);
  KT_EXPECT_EQ(t, atomic_read(&sb->s_active), 1);
  mntput(m);
  let_releases_run();
}

void t_clean_for_reconfiguration(struct ktest *t) {
  reset();
  struct mount *m = toyfs::mount();
  KT_ASSERT_TRUE(t, !IS_ERR(m));
  struct fs_context *fc = fs_context_for_reconfigure(m->mnt_root, 0, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(fc));
  KT_EXPECT_EQ(t, atomic_read(&m->mnt_sb->s_active), 2);
  // Gives the clean something to clear: a flag here and a source in the next step.
  KT_EXPECT_EQ(t, vfs_parse_fs_string(fc, "ro", nullptr, 0), 0);
  KT_EXPECT_EQ(t, vfs_parse_fs_string(fc, "source", "x", 1), 0);
  // Takes the context back to where a new reconfiguration can start. What was set through
  // parameters goes, but the root and its active reference stay, so put_fs_context still has them
  // to drop.
  fs_context_clean(fc);
  KT_EXPECT_EQ(t, fc->phase, FS_CONTEXT_AWAITING_RECONF);
  KT_EXPECT_EQ(t, fc->purpose, FS_CONTEXT_FOR_RECONFIGURE);
  KT_EXPECT_EQ(t, fc->sb_flags, 0u);
  KT_EXPECT_TRUE(t, fc->source == nullptr);
  KT_EXPECT_FALSE(t, fc->needs_free);
  KT_EXPECT_EQ(t, fc->root, m->mnt_root);  // the instance stays held
  put_fs_context(fc);
  KT_EXPECT_EQ(t, atomic_read(&m->mnt_sb->s_active), 1);
  mntput(m);
  let_releases_run();
}

// Paths given as parameters: looked up from the working directory without
// following a final link, a block device only when one is wanted, and the
// failures logged behind the type's name (a kind that is no path at all
// goes without it).
void t_path_parameters(struct ktest *t) {
  struct fs_context *fc = toy_context();
  KT_ASSERT_TRUE(t, !IS_ERR(fc));
  struct mount *m = toyfs::mount();
  if (!KT_EXPECT_TRUE(t, !IS_ERR(m))) {
    put_fs_context(fc);
    return;
  }
  scene sc = {};
  if (!KT_EXPECT_TRUE(t, sc.enter(m))) {
    put_fs_context(fc);
    return;
  }
  struct dentry *dir = mkdir(m->mnt_root, "dir");
  // Points at "dir", so finding the link's own dentry shows that the last component was not
  // followed.
  struct dentry *link = mklink(m->mnt_root, "link", "dir");
  KT_EXPECT_TRUE(t, dir && link);
  struct lookup_case {
    enum fs_value_type type;
    const char *name;
    bool want_bdev;
    int result;
    struct dentry *found;
    const char *message;
  } cases[] = {
      {fs_value_is_string, "dir", false, 0, dir, ""},
      {fs_value_is_filename, "link", false, 0, link, ""},
      {fs_value_is_string, "dir", true, -ENOTBLK, nullptr, "e toyfs: where: Non-blockdev passed as 'dir'\n"},
      {fs_value_is_filename, "nothing", false, -ENOENT, nullptr, "e toyfs: where: Lookup failure for 'nothing'\n"},
      {fs_value_is_flag, nullptr, false, -EINVAL, nullptr, "e where: not usable as path\n"},
  };
  for (const lookup_case &c : cases) {
    char text[16] = {};
    struct fs_parameter param = {};
    param.key = "where";
    param.type = c.type;
    param.dirfd = AT_FDCWD;
    if (c.type == fs_value_is_string) {
      strscpy(text, c.name, sizeof(text));
      param.string = text;
      param.size = strlen(text);
    } else if (c.type == fs_value_is_filename) {
      // The record starts with one reference owned by this loop. The count must still be 1 after
      // the lookup, and filename_release then drops it.
      param.name = name_copy_from_kernel(c.name);
      if (!KT_EXPECT_TRUE(t, !IS_ERR(param.name))) continue;
    }
    // Starts as a real path so that the -ENOTBLK case can show that the lookup clears it. No
    // references are taken for these values, which is why path_put runs only after success, when p
    // holds what the lookup found.
    struct path p = {m, m->mnt_root};
    int ret = fs_lookup_param(fc, &param, c.want_bdev, &p);
    if (!KT_EXPECT_EQ(t, ret, c.result)) ktest_note("case %s", c.name ? c.name : "(flag)");
    if (ret == 0) {
      KT_EXPECT_EQ(t, p.dentry, c.found);
      KT_EXPECT_EQ(t, p.mnt, m);
      path_put(&p);
    } else if (c.result == -ENOTBLK) {
      KT_EXPECT_TRUE(t, p.dentry == nullptr && p.mnt == nullptr);
    }
    // A file-name record stays the parameter's.
    if (c.type == fs_value_is_filename) {
      KT_EXPECT_EQ(t, param.name->refcount, 1);
      filename_release(param.name);
    }
    // Each case logs at most one message and a successful one logs none; reading it leaves the
    // ring empty for the next case.
    KT_EXPECT_STREQ(t, next_message(fc->log.ring), c.message);
  }
  put_fs_context(fc);
  sc.leave();
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_parse_table),
    KTEST_CASE(t_core_keywords_and_source),
    KTEST_CASE(t_message_ring),
    KTEST_CASE(t_legacy_adapter),
    KTEST_CASE(t_dup_holds_its_root),
    KTEST_CASE(t_clean_for_reconfiguration),
    KTEST_CASE(t_path_parameters),
};

} // namespace

KTEST_SUITE(fs_context, cases);
