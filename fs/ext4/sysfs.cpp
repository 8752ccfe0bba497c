// ext4's sysfs files: the directory "ext4" under the filesystem directory
// with a "features" directory and, per mount, a directory named after the
// device holding the tunables and statistics. Each attribute names where its
// value lives (a fixed global, a field of the mount, a field of the
// superblock record) and its kind, which decides how it is shown and stored.
#include "ext4.h"

#include "nolvo/completion.h"
#include "nolvo/bdev.h"
#include "nolvo/capability.h"
#include "nolvo/kobject.h"
#include "nolvo/kstrtox.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"

namespace {

// Serves ext4's tunables and statistics through one table-driven show and store pair. Each table
// entry carries a kind and a place; attr_value turns the place into an address and the kind
// selects the format, the parser and the range check. ext4_init_sysfs must run first, since it
// fills the attribute lists and creates the root that mounts hang their directories on. Each
// mount's kobject is embedded in its ext4_fs_info, so teardown goes in two steps:
// ext4_unregister_sysfs removes the directory, then ext4_sysfs_release drops the reference and
// waits until the memory may be freed.
enum class attr_kind : u8 {
  delayed_allocation_blocks = 1,
  session_write_kbytes,
  lifetime_write_kbytes,
  reserved_clusters,
  sra_exceeded_retry_limit,
  inode_readahead,
  trigger_test_error,
  first_error_time,
  last_error_time,
  feature,
  pointer_ui,
  pointer_ul,
  pointer_u64,
  pointer_u8,
  pointer_string,
  pointer_atomic,
  journal_task,
};

// Tells attr_value which base the offset is added to; for global the offset is unused and the
// pointer in the entry is taken instead.
enum class attr_place : u8 { global = 0, fs_info = 1, super_record = 2 };

// The sysfs_attribute is embedded so that to_ext4_attr can get from the pointer sysfs passes in
// back to the whole entry.
struct ext4_attr {
  struct sysfs_attribute attr;
  attr_kind attr_id;
  attr_place attr_ptr;
  u8 attr_size;  // string length
  size_t offset;
  const u32 *global;
};

// Shown through the same pointer_ui path as the mount's fields, but const, so ext4_attr_store has
// to turn writes to it away.
constexpr u32 max_writeback_mb_bump = 128;

// Leaves the global pointer null, so a kind used with this macro must compute its value without
// touching the address from attr_value.
#define EXT4_ATTR(name, mode, kind) {{#name, mode}, attr_kind::kind, attr_place::global, 0, 0, nullptr}
// The field must have the width its kind reads: pointer_ui goes through a u32 pointer,
// pointer_atomic through an atomic_t.
#define EXT4_SBI_ATTR(name, mode, kind, field) \
  {{#name, mode}, attr_kind::kind, attr_place::fs_info, 0, __builtin_offsetof(struct ext4_fs_info, field), nullptr}
// The mode is fixed at 0444 because these fields are part of the on-disk record. size matters only
// for pointer_string, as the longest text to print.
#define EXT4_RECORD_ATTR(name, kind, field, size) \
  {{#name, 0444}, attr_kind::kind, attr_place::super_record, size, __builtin_offsetof(struct ext4_disk_super, field), \
   nullptr}

// A new entry needs a kind that both ext4_attr_show and ext4_attr_store treat properly for its
// mode; a kind without a case in store ends in its default and changes nothing.
struct ext4_attr ext4_attrs[] = {
    EXT4_ATTR(delayed_allocation_blocks, 0444, delayed_allocation_blocks),
    EXT4_ATTR(session_write_kbytes, 0444, session_write_kbytes),
    EXT4_ATTR(lifetime_write_kbytes, 0444, lifetime_write_kbytes),
    EXT4_ATTR(reserved_clusters, 0644, reserved_clusters),
    EXT4_ATTR(sra_exceeded_retry_limit, 0444, sra_exceeded_retry_limit),
    EXT4_SBI_ATTR(inode_readahead_blks, 0644, inode_readahead, s_inode_readahead_blocks),
    EXT4_SBI_ATTR(inode_goal, 0644, pointer_ui, s_inode_goal),
    EXT4_SBI_ATTR(mb_stats, 0644, pointer_ui, s_mb_stats),
    EXT4_SBI_ATTR(mb_max_to_scan, 0644, pointer_ui, s_mb_max_to_scan),
    EXT4_SBI_ATTR(mb_min_to_scan, 0644, pointer_ui, s_mb_min_to_scan),
    EXT4_SBI_ATTR(mb_order2_req, 0644, pointer_ui, s_mb_order2_req),
    EXT4_SBI_ATTR(mb_stream_req, 0644, pointer_ui, s_mb_stream_req),
    EXT4_SBI_ATTR(mb_group_prealloc, 0644, pointer_ui, s_mb_group_prealloc),
    EXT4_SBI_ATTR(mb_max_inode_prealloc, 0644, pointer_ui, s_mb_max_inode_prealloc),
    {{"max_writeback_mb_bump", 0444}, attr_kind::pointer_ui, attr_place::global, 0, 0, &max_writeback_mb_bump},
    EXT4_SBI_ATTR(extent_max_zeroout_kb, 0644, pointer_ui, s_extent_max_zeroout_kb),
    EXT4_ATTR(trigger_fs_error, 0200, trigger_test_error),
    EXT4_SBI_ATTR(err_ratelimit_interval_ms, 0644, pointer_ui, s_error_ratelimit.interval),
    EXT4_SBI_ATTR(err_ratelimit_burst, 0644, pointer_ui, s_error_ratelimit.burst),
    EXT4_SBI_ATTR(warning_ratelimit_interval_ms, 0644, pointer_ui, s_warning_ratelimit.interval),
    EXT4_SBI_ATTR(warning_ratelimit_burst, 0644, pointer_ui, s_warning_ratelimit.burst),
    EXT4_SBI_ATTR(msg_ratelimit_interval_ms, 0644, pointer_ui, s_message_ratelimit.interval),
    EXT4_SBI_ATTR(msg_ratelimit_burst, 0644, pointer_ui, s_message_ratelimit.burst),
    EXT4_RECORD_ATTR(errors_count, pointer_ui, s_error_count, 0),
    EXT4_SBI_ATTR(warning_count, 0444, pointer_atomic, s_warning_count),
    EXT4_SBI_ATTR(msg_count, 0444, pointer_atomic, s_message_count),
    EXT4_RECORD_ATTR(first_error_ino, pointer_ui, s_first_error_inode, 0),
    EXT4_RECORD_ATTR(last_error_ino, pointer_ui, s_last_error_inode, 0),
    EXT4_RECORD_ATTR(first_error_block, pointer_u64, s_first_error_block, 0),
    EXT4_RECORD_ATTR(last_error_block, pointer_u64, s_last_error_block, 0),
    EXT4_RECORD_ATTR(first_error_line, pointer_ui, s_first_error_line, 0),
    EXT4_RECORD_ATTR(last_error_line, pointer_ui, s_last_error_line, 0),
    EXT4_RECORD_ATTR(first_error_func, pointer_string, s_first_error_function, 32),
    EXT4_RECORD_ATTR(last_error_func, pointer_string, s_last_error_function, 32),
    EXT4_RECORD_ATTR(first_error_errcode, pointer_u8, s_first_error_code, 0),
    EXT4_RECORD_ATTR(last_error_errcode, pointer_u8, s_last_error_code, 0),
    EXT4_ATTR(first_error_time, 0444, first_error_time),
    EXT4_ATTR(last_error_time, 0444, last_error_time),
    EXT4_ATTR(journal_task, 0444, journal_task),
    EXT4_SBI_ATTR(mb_prefetch, 0644, pointer_ui, s_mb_prefetch),
    EXT4_SBI_ATTR(mb_prefetch_limit, 0644, pointer_ui, s_mb_prefetch_limit),
};
constexpr size_t nr_ext4_attrs = sizeof(ext4_attrs) / sizeof(ext4_attrs[0]);
// The extra slot stays null, being static storage, and ends the list for sysfs.
struct sysfs_attribute *ext4_attr_list[nr_ext4_attrs + 1];

struct ext4_attr ext4_feature_attrs[] = {
    EXT4_ATTR(lazy_itable_init, 0444, feature), EXT4_ATTR(batched_discard, 0444, feature),
    EXT4_ATTR(meta_bg_resize, 0444, feature),   EXT4_ATTR(metadata_csum_seed, 0444, feature),
    EXT4_ATTR(fast_commit, 0444, feature),
};
constexpr size_t nr_feature_attrs = sizeof(ext4_feature_attrs) / sizeof(ext4_feature_attrs[0]);
struct sysfs_attribute *ext4_feature_attr_list[nr_feature_attrs + 1];

// The casts in ext4_attr_show bypass type checking, so a field that changed size would be misread
// silently; these stop the build instead.
static_assert(sizeof(((struct ext4_fs_info *)nullptr)->s_error_ratelimit.interval) == 4);
static_assert(sizeof(((struct ext4_disk_super *)nullptr)->s_first_error_block) == 8);
static_assert(sizeof(((struct ext4_disk_super *)nullptr)->s_first_error_function) == 32);

struct ext4_attr *to_ext4_attr(struct sysfs_attribute *a) { return container_of(a, struct ext4_attr, attr); }

// Yields null for a global entry without a pointer. The superblock base is fetched on each call,
// so s_disk_super must stay valid while the files can be opened.
void *attr_value(struct ext4_attr *a, struct ext4_fs_info *sbi) {
  switch (a->attr_ptr) {
    case attr_place::global: return const_cast<u32 *>(a->global);
    case attr_place::fs_info: return (char *)sbi + a->offset;
    case attr_place::super_record: return (char *)sbi->s_disk_super + a->offset;
  }
  return nullptr;
}

u64 session_kbytes(struct ext4_fs_info *sbi) {
  struct super_block *sb = sbi->s_sb;
  // Without a block device or partition record there are no write statistics to read, so the
  // session counts as 0.
  if (!sb->s_bdev || !sb->s_bdev->bd_part_rec) return 0;
  // Counts from the mark in s_sectors_written_start. Sectors are 512 bytes, so two make a
  // kilobyte: 4096 sectors since the mark show as 2048.
  return (ext4_sectors_written(sb) - sbi->s_sectors_written_start) / 2;
}

// kobj must be the one embedded in an ext4_fs_info, as container_of computes the mount from its
// address alone.
ssize_t ext4_attr_show(struct kobject *kobj, struct sysfs_attribute *attr, char *buf) {
  struct ext4_fs_info *sbi = container_of(kobj, struct ext4_fs_info, s_kobj);
  struct ext4_attr *a = to_ext4_attr(attr);
  const struct ext4_disk_super *es = sbi->s_disk_super;
  void *ptr = attr_value(a, sbi);
  switch (a->attr_id) {
    case attr_kind::delayed_allocation_blocks:
      // The counter is in clusters, and the shift turns it into blocks: 10 dirty clusters with 4
      // cluster bits show as 160.
      return sysfs_emit(buf, "%llu\n", (unsigned long long)sbi->s_dirty_clusters_counter << sbi->s_cluster_bits);
    case attr_kind::session_write_kbytes:
      return sysfs_emit(buf, "%lu\n", (unsigned long)session_kbytes(sbi));
    case attr_kind::lifetime_write_kbytes:
      // Adds this session's writes to the total kept in s_kbytes_written, so the figure moves
      // while mounted.
      return sysfs_emit(buf, "%llu\n", (unsigned long long)(sbi->s_kbytes_written + session_kbytes(sbi)));
    case attr_kind::reserved_clusters:
      return sysfs_emit(buf, "%llu\n", (unsigned long long)atomic64_read(&sbi->s_reserved_clusters));
    case attr_kind::sra_exceeded_retry_limit:
      return sysfs_emit(buf, "%llu\n", (unsigned long long)sbi->s_retry_limit_counter);
    case attr_kind::inode_readahead:
    case attr_kind::pointer_ui:
      return sysfs_emit(buf, "%u\n", *(const u32 *)ptr);
    case attr_kind::pointer_ul:
      return sysfs_emit(buf, "%lu\n", *(const unsigned long *)ptr);
    case attr_kind::pointer_u64:
      return sysfs_emit(buf, "%llu\n", (unsigned long long)*(const u64 *)ptr);
    case attr_kind::pointer_u8:
      return sysfs_emit(buf, "%u\n", (unsigned int)*(const u8 *)ptr);
    case attr_kind::pointer_string:
      // The precision stops at the field's 32 bytes, so a name that fills it without a closing NUL
      // is not read past its end.
      return sysfs_emit(buf, "%.*s\n", (int)a->attr_size, (const char *)ptr);
    case attr_kind::pointer_atomic:
      return sysfs_emit(buf, "%d\n", atomic_read((const atomic_t *)ptr));
    case attr_kind::feature:
      return sysfs_emit(buf, "supported\n");
    case attr_kind::first_error_time:
      // The time is split over two record fields, 32 low bits and 8 high ones.
      return sysfs_emit(buf, "%lld\n", (long long)ext4_time_load(es->s_first_error_time, es->s_first_error_time_hi));
    case attr_kind::last_error_time:
      return sysfs_emit(buf, "%lld\n", (long long)ext4_time_load(es->s_last_error_time, es->s_last_error_time_hi));
    case attr_kind::journal_task:
      // A mount may have no journal, or a journal with no thread; both must be ruled out before
      // the pid is read.
      if (!sbi->s_journal || !sbi->s_journal->j_thread) return sysfs_emit(buf, "<none>\n");
      return sysfs_emit(buf, "%d\n", (int)sbi->s_journal->j_thread->pid);
    case attr_kind::trigger_test_error:
      break;
  }
  return 0;
}

// The text of a write as a NUL-terminated string, leading spaces skipped.
int parse_u64(const char *buf, size_t len, unsigned long long *out) {
  char tmp[32];
  // At most 31 characters fit beside the NUL. Longer input is refused, not cut, since a shortened
  // number would be a different valid one.
  if (len >= sizeof(tmp)) return -EINVAL;
  memcpy(tmp, buf, len);
  tmp[len] = 0;
  // Base 0 lets the prefix choose, so 16, 0x10 and 020 give the same value; the single newline
  // that echo adds is accepted.
  return kstrtoull(skip_spaces(tmp), 0, out);
}

int parse_u32(const char *buf, size_t len, u32 *out) {
  char tmp[32];
  if (len >= sizeof(tmp)) return -EINVAL;
  memcpy(tmp, buf, len);
  tmp[len] = 0;
  unsigned int v;
  int err = kstrtouint(skip_spaces(tmp), 0, &v);
  // out is written on success only, so a caller's value survives a failed parse.
  if (!err) *out = v;
  return err;
}

// The text of the write becomes the message of a reported filesystem error, so it has whatever
// effect the mount's error handling gives it. The capability is tested besides the 0200 file mode.
ssize_t trigger_test_error(struct ext4_fs_info *sbi, const char *buf, size_t count) {
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  size_t len = count;
  if (len && buf[len - 1] == '\n') len--;
  // buf is printed by length, and through a fixed format, so percent signs in it are plain text.
  // An empty write or a lone newline reports nothing.
  if (len) ext4_report_fs_error(sbi->s_sb, "trigger_test_error", 0, 0, 0, "%.*s", (int)len, buf);
  // The full count, newline included, tells the writer that the whole input was consumed.
  return (ssize_t)count;
}

ssize_t ext4_attr_store(struct kobject *kobj, struct sysfs_attribute *attr, const char *buf, size_t len) {
  struct ext4_fs_info *sbi = container_of(kobj, struct ext4_fs_info, s_kobj);
  struct ext4_attr *a = to_ext4_attr(attr);
  void *ptr = attr_value(a, sbi);
  switch (a->attr_id) {
    case attr_kind::reserved_clusters: {
      unsigned long long v;
      int err = parse_u64(buf, len, &v);
      if (err) return err;
      // The limit is the volume's size in clusters: 1000000 blocks with 4 cluster bits make 62500,
      // so 62499 is the largest value taken.
      if (v >= ext4_blocks_count(sbi->s_sb) >> sbi->s_cluster_bits) return -EINVAL;
      atomic64_set(&sbi->s_reserved_clusters, (s64)v);
      return (ssize_t)len;
    }
    case attr_kind::inode_readahead: {
      u32 v;
      int err = parse_u32(buf, len, &v);
      if (err) return err;
      // Accepts 0 and powers of two up to 2^30. v & (v - 1) clears the lowest set bit: 32 gives 0
      // and passes, 48 leaves 32 and is refused.
      if (v > (1u << 30) || (v & (v - 1))) return -EINVAL;
      *(u32 *)ptr = v;
      return (ssize_t)len;
    }
    case attr_kind::pointer_ui: {
      // Global values are constants shared by all mounts; without this test the store would write
      // to const memory.
      if (!ptr || a->attr_ptr == attr_place::global) return 0;
      u32 v;
      int err = parse_u32(buf, len, &v);
      if (err) return err;
      // A single whole store, as other CPUs may read the tunable at the same moment without a
      // lock.
      WRITE_ONCE(*(u32 *)ptr, v);
      return (ssize_t)len;
    }
    case attr_kind::pointer_ul: {
      unsigned long long v;
      int err = parse_u64(buf, len, &v);
      if (err) return err;
      // Matters where unsigned long has 32 bits: a larger number is refused instead of losing its
      // upper half.
      if (v > ~0ul) return -ERANGE;
      WRITE_ONCE(*(unsigned long *)ptr, (unsigned long)v);
      return (ssize_t)len;
    }
    case attr_kind::trigger_test_error:
      return trigger_test_error(sbi, buf, len);
    default:
      return 0;
  }
}

// Must not free anything: the kobject is part of ext4_fs_info, whose owner waits on this
// completion before letting go of the memory.
void ext4_sb_release(struct kobject *kobj) {
  struct ext4_fs_info *sbi = container_of(kobj, struct ext4_fs_info, s_kobj);
  complete(&sbi->s_kobj_released);
}

const struct sysfs_ops ext4_attr_ops = {.show = ext4_attr_show, .store = ext4_attr_store};

const struct kobject_kind ext4_sb_kind = {
    .release = ext4_sb_release, .sysfs_ops = &ext4_attr_ops, .default_attrs = ext4_attr_list};

// The features kobject is allocated on its own and lies in no ext4_fs_info, so it needs this
// separate show; the container_of in ext4_attr_show would give a bogus mount.
ssize_t ext4_feature_show(struct kobject *, struct sysfs_attribute *, char *buf) {
  return sysfs_emit(buf, "supported\n");
}

const struct sysfs_ops ext4_feature_ops = {.show = ext4_feature_show, .store = nullptr};

// Unlike the per-mount kobject this one is its own allocation, so the last put frees it.
void ext4_feat_release(struct kobject *kobj) { kfree(kobj); }

const struct kobject_kind ext4_feat_kind = {
    .release = ext4_feat_release, .sysfs_ops = &ext4_feature_ops, .default_attrs = ext4_feature_attr_list};

struct kobject *ext4_root;
struct kobject *ext4_feat;

}  // namespace

int ext4_init_sysfs(void) {
  // The lists must be complete before a kobject of either kind is added, since sysfs creates the
  // default files from them at that point.
  for (size_t i = 0; i < nr_ext4_attrs; i++) ext4_attr_list[i] = &ext4_attrs[i].attr;
  for (size_t i = 0; i < nr_feature_attrs; i++) ext4_feature_attr_list[i] = &ext4_feature_attrs[i].attr;
  ext4_root = kobject_create_and_add("ext4", fs_kobj);
  if (!ext4_root) return -ENOMEM;
  ext4_feat = (struct kobject *)kzalloc(sizeof(*ext4_feat), GFP_KERNEL);
  int err = ext4_feat ? kobject_init_and_add(ext4_feat, &ext4_feat_kind, ext4_root, "features") : -ENOMEM;
  if (err) {
    // Once kobject_init_and_add has run, even in vain, the object must be given up with
    // kobject_put, which frees it through ext4_feat_release; a plain kfree would leak its name.
    if (ext4_feat) kobject_put(ext4_feat);
    ext4_feat = nullptr;
    kobject_put(ext4_root);
    // Clearing the pointer makes a later ext4_register_sysfs return -ENOENT and ext4_exit_sysfs
    // skip the put.
    ext4_root = nullptr;
    return err;
  }
  ext4_proc_setup();
  return 0;
}

void ext4_exit_sysfs(void) {
  // The child goes before its parent directory, and the null tests allow this to run after a
  // failed init.
  if (ext4_feat) kobject_put(ext4_feat);
  ext4_feat = nullptr;
  if (ext4_root) kobject_put(ext4_root);
  ext4_root = nullptr;
  ext4_proc_teardown();
}

int ext4_register_sysfs(struct super_block *sb) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  // Set up before the kobject, because the failure path below already waits on it.
  init_completion(&sbi->s_kobj_released);
  if (!ext4_root) return -ENOENT;
  int err = kobject_init_and_add(&sbi->s_kobj, &ext4_sb_kind, ext4_root, "%s", sb->s_id);
  if (err) {
    kobject_put(&sbi->s_kobj);
    // The release callback may run later than the put, and it touches sbi; returning earlier would
    // let the caller free memory still in use.
    wait_for_completion(&sbi->s_kobj_released);
    return err;
  }
  // Set only after success, so the teardown functions know whether there is a directory to remove
  // and a reference to drop.
  sbi->s_kobj_registered = true;
  ext4_register_proc_files(sb);
  return 0;
}

void ext4_unregister_sysfs(struct super_block *sb) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  ext4_unregister_proc_files(sb);
  // Takes the directory away but keeps the reference, so sbi and its kobject remain valid until
  // ext4_sysfs_release.
  if (sbi->s_kobj_registered) kobject_del(&sbi->s_kobj);
}

// Call after ext4_unregister_sysfs and before freeing sbi. It may sleep until the last holder of
// the kobject lets go; clearing the flag first makes a repeated call harmless.
void ext4_sysfs_release(struct ext4_fs_info *sbi) {
  if (!sbi->s_kobj_registered) return;
  sbi->s_kobj_registered = false;
  kobject_put(&sbi->s_kobj);
  wait_for_completion(&sbi->s_kobj_released);
}
