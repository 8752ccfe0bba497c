// f2fs sysfs: the set /sys/fs/f2fs with its "features" object, one object per
// mounted filesystem named by its device with the tuning knobs and counters,
// the read and write rules of each attribute, and the /proc/fs/f2fs/<dev>
// directory made beside it.
#include "f2fs.h"
#include "nolvo/bdev.h"
#include "nolvo/errno.h"
#include "nolvo/gendisk.h"
#include "nolvo/kernel.h"
#include "nolvo/kstrtox.h"
#include "nolvo/printk.h"
#include "nolvo/proc_fs.h"
#include "nolvo/rwsem.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"

namespace {

// The record an attribute's field lives in.
enum attr_kind : u8 {
  // Each value selects a pointer in record_of. RESERVED_BLOCKS resolves to the same record as
  // F2FS_SBI and exists so that store_value can apply its space check to that one setting.
  GC_THREAD = 0,
  SM_INFO = 1,
  DCC_INFO = 2,
  NM_INFO = 3,
  F2FS_SBI = 4,
  STAT_INFO = 5,
  RESERVED_BLOCKS = 6,
};

struct f2fs_attr_desc;
typedef ssize_t (*attr_show_fn)(const f2fs_attr_desc *a, f2fs_instance *fs, char *buf);
typedef ssize_t (*attr_store_fn)(const f2fs_attr_desc *a, f2fs_instance *fs, const char *buf, size_t count);

// One sysfs file. The generic attr_show and attr_store find their value through kind and offset,
// while the dedicated show functions read the instance directly and ignore both. A null store
// marks a read-only file. The sysfs_attribute must stay embedded here, because desc_of gets back
// from it to the descriptor.
struct f2fs_attr_desc {
  struct sysfs_attribute attr;
  attr_show_fn show;
  attr_store_fn store;
  attr_kind kind;
  // The field must be 32 bits wide, since field_of reads and writes it as a u32. An offset above
  // 65535 would not compile in the brace initialisers of the table.
  u16 offset;  // byte position of the 32-bit field in the record
  u8 feature_id;
};

// Null means the set does not exist. f2fs_register_sysfs then does nothing and reports success, so
// a mount does not depend on it.
struct kset *f2fs_kset;
struct proc_dir_entry *f2fs_proc_root;
struct kobject f2fs_feat;

// Gives the base address for an attribute's offset. The records behind pointers may be absent, for
// example gc_thread when no cleaner runs, so the result can be null and callers must test it.
u8 *record_of(f2fs_instance *fs, attr_kind kind) {
  switch (kind) {
    case GC_THREAD: return (u8 *)fs->gc_thread;
    case SM_INFO: return (u8 *)fs->sm;
    case DCC_INFO: return (u8 *)fs->dcc;
    case NM_INFO: return (u8 *)fs->nm;
    case F2FS_SBI:
    case RESERVED_BLOCKS: return (u8 *)fs;
    case STAT_INFO: return (u8 *)fs->stat;
  }
  return nullptr;
}

// Tests the record before adding the offset. Adding first would turn a null record into a small
// non-null pointer that passes the callers' checks.
u32 *field_of(const f2fs_attr_desc *a, f2fs_instance *fs) {
  u8 *rec = record_of(fs, a->kind);
  return rec ? (u32 *)(rec + a->offset) : nullptr;
}

bool is_attr(const f2fs_attr_desc *a, const char *name) { return !strcmp(a->attr.name, name); }

// ---- generic read and write ------------------------------------------------------------------------------

ssize_t attr_show(const f2fs_attr_desc *a, f2fs_instance *fs, char *buf) {
  u32 *field = field_of(a, fs);
  if (!field) return -EINVAL;
  // This has to come before the plain read at the end: the table entry for extension_list points
  // at the super_record pointer, which is not a 32-bit number.
  if (is_attr(a, "extension_list")) {
    const f2fs_disk_super *sr = fs->super_record;
    const u32 cold = min((u32)sr->extension_count, (u32)MAX_EXTENSION);
    // Cold names fill the front of the array and hot names follow. Both counts come from the
    // superblock, so they are clamped to stay within the array: with MAX_EXTENSION - 2 cold names
    // and a stored hot count of 5, only 2 hot names are printed.
    const u32 hot = min((u32)sr->hot_extension_count, (u32)MAX_EXTENSION - cold);
    int len = sysfs_emit(buf, "cold file extension:\n");
    // The precision bounds the read to 8 bytes, so a name without a terminator does not run on
    // into the next slot.
    for (u32 i = 0; i < cold; i++) len += sysfs_emit_at(buf, len, "%.8s\n", (const char *)sr->extension_list[i]);
    len += sysfs_emit_at(buf, len, "hot file extension:\n");
    for (u32 i = cold; i < cold + hot; i++)
      len += sysfs_emit_at(buf, len, "%.8s\n", (const char *)sr->extension_list[i]);
    return len;
  }
  return sysfs_emit(buf, "%u\n", *field);
}

// Parses "[h]name" or "[c]name" for the hot or cold list, with "!" before the name to remove it.
// For "[h]!mp4" and a newline, strim drops the newline, hot becomes true, set becomes false and
// name ends as "mp4".
ssize_t store_extension(f2fs_instance *fs, const char *buf, size_t count) {
  char text[32];
  // Leaves room for the terminator added below, so at most 31 bytes are accepted.
  if (count >= sizeof(text)) return -EINVAL;
  memcpy(text, buf, count);
  text[count] = 0;
  const char *name = strim(text);
  bool hot;
  if (!strncmp(name, "[h]", 3)) hot = true;
  else if (!strncmp(name, "[c]", 3)) hot = false;
  else return -EINVAL;
  name += 3;
  bool set = true;
  if (*name == '!') {
    set = false;
    name++;
  }
  // Allows at most 7 characters, so that a name and its terminator fit in 8 bytes.
  if (strlen(name) >= 8) return -EINVAL;
  // The lock is held over the edit, the superblock write and the possible undo, so another holder
  // of sb_lock does not see a change that is about to be taken back.
  down_write(&fs->sb_lock);
  int err = f2fs_edit_extension_list(fs, name, hot, set);
  if (!err) {
    err = f2fs_rewrite_superblock(fs, false);
    // The list on disk did not change: neither does the one in memory.
    if (err) f2fs_edit_extension_list(fs, name, hot, !set);
  }
  up_write(&fs->sb_lock);
  return err ? err : (ssize_t)count;
}

// Parses one number and applies it. Attributes with limits or side effects are picked out by kind
// or name and return early; the rest fall through to a plain store into the field. A new attribute
// that needs a range check must be handled before that last assignment.
ssize_t store_value(const f2fs_attr_desc *a, f2fs_instance *fs, const char *buf, size_t count) {
  u32 *field = field_of(a, fs);
  if (!field) return -EINVAL;
  if (is_attr(a, "extension_list")) return store_extension(fs, buf, count);
  char text[24];
  const char *p = buf;
  while (count && (*p == ' ' || *p == '\t')) p++, count--;
  // An empty or all-blank write is refused, as are 24 bytes or more after the leading blanks.
  if (!count || count >= sizeof(text)) return -EINVAL;
  const size_t len = count;
  memcpy(text, p, len);
  text[len] = 0;
  unsigned long value = 0;
  // Base 0 takes the base from the prefix: "16", "0x10" and "020" all give 16. A single trailing
  // newline is accepted.
  int err = kstrtoul(text, 0, &value);
  if (err) return err;
  // The skipped blanks count as consumed, otherwise the writer would see a short write and send
  // the rest again. Two blanks, "5" and a newline give 2 + 2 = 4.
  const size_t written = (size_t)(p - buf) + len;
  // Where unsigned long has 64 bits this stops a silent truncation: 4294967296 would otherwise be
  // stored as 0.
  if (value > 0xFFFFFFFFul) return -EINVAL;
  const u32 t = (u32)value;
  if (a->kind == RESERVED_BLOCKS) {
    spin_lock(&fs->stat_lock);
    // Computed in 64 bits so that the sum cannot wrap and slip under the limit. With 10000 user
    // blocks, a root reserve of 500 and 2 additional segments of 512 blocks, 1524 are already set
    // aside and the largest accepted value is 8476.
    const u64 reserved = (u64)fs->opts.root_reserve + (u64)fs->sm->additional_reserved_segments * fs->blocks_per_segment;
    if ((u64)t + reserved > fs->user_block_count) {
      spin_unlock(&fs->stat_lock);
      return -EINVAL;
    }
    fs->reserved_blocks = t;
    // The wanted reserve may exceed what is free now, so only the available part takes effect.
    // Wanting 1000 with 9400 of 10000 blocks in use gives 600. Both fields change under stat_lock,
    // in step with the usage count they are derived from.
    fs->current_reserved_blocks = min(fs->reserved_blocks, fs->user_block_count - fs->blocks_in_use);
    spin_unlock(&fs->stat_lock);
    return (ssize_t)written;
  }
  if (is_attr(a, "discard_granularity")) {
    if (t == 0 || t > 512) return -EINVAL;
    *field = t;
    return (ssize_t)written;
  }
  if (is_attr(a, "migration_granularity")) {
    // A section is the upper bound: with 4 segments per section the values 1 to 4 are accepted.
    if (t == 0 || t > fs->segs_per_sec) return -EINVAL;
    *field = t;
    return (ssize_t)written;
  }
  if (is_attr(a, "batched_trim_sections")) return -EINVAL;
  // Shares gc_tuning_mode with gc_idle, so the later write to either file replaces the earlier
  // one. Reading either file shows the stored mode constant, which need not be the number that was
  // written.
  if (is_attr(a, "gc_urgent")) {
    if (t == 0) {
      fs->gc_tuning_mode = GC_NORMAL;
    } else if (t == 1) {
      fs->gc_tuning_mode = GC_URGENT_HIGH;
      // The mode is set first and the wake flag before the wake-up, so a woken thread finds both
      // in place. The cleaner and the discard control may each be absent, and the mode still
      // changes.
      if (fs->gc_thread) {
        WRITE_ONCE(fs->gc_thread->wake_request, true);
        wake_up_all(&fs->gc_thread->wait);
      }
      if (fs->dcc) {
        WRITE_ONCE(fs->dcc->wake, true);
        wake_up_all(&fs->dcc->discard_wait_queue);
      }
    } else if (t == 2) {
      fs->gc_tuning_mode = GC_URGENT_LOW;
    } else {
      return -EINVAL;
    }
    return (ssize_t)written;
  }
  if (is_attr(a, "gc_idle")) {
    // Unlike gc_urgent, a number outside the listed ones is not refused but returns the mode to
    // normal, so writing 0 or 9 ends idle tuning.
    if (t == 1) fs->gc_tuning_mode = GC_IDLE_CB;
    else if (t == 2) fs->gc_tuning_mode = GC_IDLE_GREEDY;
    else if (t == 3) {
      // The age-threshold mode is accepted only where that feature is enabled; the current mode
      // stays as it was on refusal.
      if (!fs->atgc_enabled) return -EINVAL;
      fs->gc_tuning_mode = GC_IDLE_AT;
    } else {
      fs->gc_tuning_mode = GC_NORMAL;
    }
    return (ssize_t)written;
  }
  if (is_attr(a, "iostat_enable")) {
    // Goes through the switch function instead of storing into the field, and any nonzero number
    // counts as on.
    f2fs_iostat_switch(fs, t != 0);
    return (ssize_t)written;
  }
  if (is_attr(a, "iostat_period_ms")) {
    if (t < 100 || t > 8640000) return -EINVAL;
    fs->iostat_period_ms = t;
    return (ssize_t)written;
  }
  *field = t;
  return (ssize_t)written;
}

ssize_t attr_store(const f2fs_attr_desc *a, f2fs_instance *fs, const char *buf, size_t count) {
  // The cleaner's settings are changed only while no unmount tears the cleaner down.
  const bool gc_setting = a->kind == GC_THREAD || is_attr(a, "gc_urgent");
  // A trylock, so the writer gets -EAGAIN instead of sleeping behind an unmount, and nothing has
  // been parsed or changed by then. gc_urgent is included although its field is in the instance,
  // because store_value follows gc_thread to wake the cleaner.
  if (gc_setting && !down_read_trylock(&fs->vfs_super->s_umount)) return -EAGAIN;
  ssize_t ret = store_value(a, fs, buf, count);
  if (gc_setting) up_read(&fs->vfs_super->s_umount);
  return ret;
}

// ---- read-only attributes --------------------------------------------------------------------------------

bool has_io_stats(f2fs_instance *fs) { return fs->bdev && fs->bdev->bd_part_rec; }

ssize_t show_dirty_segments(const f2fs_attr_desc *, f2fs_instance *fs, char *buf) {
  return sysfs_emit(buf, "%llu\n", (unsigned long long)f2fs_dirty_segment_count(fs));
}
ssize_t show_free_segments(const f2fs_attr_desc *, f2fs_instance *fs, char *buf) {
  return sysfs_emit(buf, "%llu\n", (unsigned long long)fs->sm->free->free_segments);
}
ssize_t show_unusable(const f2fs_attr_desc *, f2fs_instance *fs, char *buf) {
  // While checkpoints are disabled the count kept in the instance is shown; otherwise it is worked
  // out afresh on each read.
  const u64 n = f2fs_test_opt(fs, OPT_DISABLE_CHECKPOINT) ? fs->unusable_blocks : f2fs_count_unusable_blocks(fs);
  return sysfs_emit(buf, "%llu\n", (unsigned long long)n);
}
ssize_t show_lifetime(const f2fs_attr_desc *, f2fs_instance *fs, char *buf) {
  // Without I/O statistics for the device the file still reads as a number, not as an error.
  if (!has_io_stats(fs)) return sysfs_emit(buf, "0\n");
  return sysfs_emit(buf, "%llu\n", (unsigned long long)f2fs_lifetime_write_kbytes(fs));
}
ssize_t show_features(const f2fs_attr_desc *, f2fs_instance *fs, char *buf) {
  static const struct {
    u32 bit;
    const char *name;
  } names[] = {{0x1, "encryption"},     {0x2, "blkzoned"},      {0x8, "extra_attr"},
               {0x10, "projquota"},     {0x20, "inode_checksum"}, {0x40, "flexible_inline_xattr"},
               {0x80, "quota_ino"},     {0x100, "inode_crtime"}, {0x200, "lost_found"},
               {0x400, "verity"},       {0x800, "sb_checksum"},  {0x1000, "casefold"},
               {0x2000, "compression"}};
  if (!has_io_stats(fs)) return sysfs_emit(buf, "0\n");
  // len doubles as the test for a separator. Feature bits 0x9 print "encryption, extra_attr,
  // pin_file"; with no bit set the line is just "pin_file", which depends on no bit.
  int len = 0;
  for (const auto &n : names)
    if (fs->super_record->features & n.bit) len += sysfs_emit_at(buf, len, "%s%s", len ? ", " : "", n.name);
  len += sysfs_emit_at(buf, len, "%s%s\n", len ? ", " : "", "pin_file");
  return len;
}
ssize_t show_current_reserved(const f2fs_attr_desc *, f2fs_instance *fs, char *buf) {
  return sysfs_emit(buf, "%u\n", fs->current_reserved_blocks);
}
ssize_t show_encoding(const f2fs_attr_desc *, f2fs_instance *, char *buf) { return sysfs_emit(buf, "(none)"); }
ssize_t show_mounted_time(const f2fs_attr_desc *, f2fs_instance *fs, char *buf) {
  return sysfs_emit(buf, "%llu", (unsigned long long)fs->sm->sit->mounted_time);
}
ssize_t show_main_blkaddr(const f2fs_attr_desc *, f2fs_instance *fs, char *buf) {
  return sysfs_emit(buf, "%llu\n", (unsigned long long)fs->sm->main_blkaddr);
}
ssize_t show_moved_fg(const f2fs_attr_desc *, f2fs_instance *fs, char *buf) {
  if (!fs->stat) return -EINVAL;
  const f2fs_stat_record *st = fs->stat;
  // The totals include background work, so foreground is the difference: 700 data and 300 node
  // blocks, of which 400 and 100 in the background, give 500. Widening before each addition keeps
  // large counters from wrapping.
  const u64 all = (u64)st->data_blks + st->node_blks, bg = (u64)st->bg_data_blks + st->bg_node_blks;
  return sysfs_emit(buf, "%llu\n", (unsigned long long)(all - bg));
}
ssize_t show_moved_bg(const f2fs_attr_desc *, f2fs_instance *fs, char *buf) {
  if (!fs->stat) return -EINVAL;
  return sysfs_emit(buf, "%llu\n", (unsigned long long)((u64)fs->stat->bg_data_blks + fs->stat->bg_node_blks));
}
ssize_t show_avg_vblocks(const f2fs_attr_desc *, f2fs_instance *fs, char *buf) {
  if (!fs->stat) return -EINVAL;
  // Reading this file has a side effect: it refreshes the dirty count in the statistics record
  // before the distribution is computed. Only the average is shown and bdf is dropped.
  fs->stat->dirty_count = f2fs_dirty_segment_count(fs);
  u32 bdf = 0, avg = 0;
  f2fs_block_distribution(fs, &bdf, &avg);
  return sysfs_emit(buf, "%llu\n", (unsigned long long)avg);
}

// The instance argument is null here, because feature_show has no mount to pass. The file's
// existence is the answer; an id of 15 or more would read as empty.
ssize_t show_feature(const f2fs_attr_desc *a, f2fs_instance *, char *buf) {
  return a->feature_id < 15 ? sysfs_emit(buf, "supported\n") : 0;
}

// The kind and the record type must name the same structure. Nothing checks the pair, and a
// mismatch would apply an offset to the wrong record.
#define RW(name, kind, rec, field) {{#name, 0644}, attr_show, attr_store, kind, __builtin_offsetof(rec, field), 0}
#define RO(name, fn) {{#name, 0444}, fn, nullptr, F2FS_SBI, 0, 0}
// Reads through the generic path, so these files give -EINVAL when the instance has no statistics
// record.
#define STAT(name, field) {{#name, 0444}, attr_show, nullptr, STAT_INFO, __builtin_offsetof(f2fs_stat_record, field), 0}

f2fs_attr_desc mount_attrs[] = {
    RW(gc_urgent_sleep_time, GC_THREAD, f2fs_gc_thread, urgent_sleep),
    RW(gc_min_sleep_time, GC_THREAD, f2fs_gc_thread, min_sleep),
    RW(gc_max_sleep_time, GC_THREAD, f2fs_gc_thread, max_sleep),
    RW(gc_no_gc_sleep_time, GC_THREAD, f2fs_gc_thread, no_gc_sleep),
    RW(gc_idle, F2FS_SBI, f2fs_instance, gc_tuning_mode),
    RW(gc_urgent, F2FS_SBI, f2fs_instance, gc_tuning_mode),
    RW(reclaim_segments, SM_INFO, f2fs_segment_manager, reclaim_segments),
    RW(max_small_discards, DCC_INFO, f2fs_discard_control, max_discards),
    RW(discard_granularity, DCC_INFO, f2fs_discard_control, discard_granularity),
    RW(batched_trim_sections, SM_INFO, f2fs_segment_manager, batched_trim_sections),
    RW(ipu_policy, SM_INFO, f2fs_segment_manager, ipu_policy),
    RW(min_ipu_util, SM_INFO, f2fs_segment_manager, min_ipu_util),
    RW(min_fsync_blocks, SM_INFO, f2fs_segment_manager, min_fsync_blocks),
    RW(min_seq_blocks, SM_INFO, f2fs_segment_manager, min_seq_blocks),
    RW(min_hot_blocks, SM_INFO, f2fs_segment_manager, min_hot_blocks),
    RW(min_ssr_sections, SM_INFO, f2fs_segment_manager, min_ssr_sections),
    RW(max_victim_search, F2FS_SBI, f2fs_instance, max_victim_search),
    RW(migration_granularity, F2FS_SBI, f2fs_instance, migration_granularity),
    RW(dir_level, F2FS_SBI, f2fs_instance, dir_level),
    RW(ram_thresh, NM_INFO, f2fs_node_manager, ram_thresh),
    RW(ra_nid_pages, NM_INFO, f2fs_node_manager, ra_nid_pages),
    RW(dirty_nats_ratio, NM_INFO, f2fs_node_manager, dirty_nats_ratio),
    RW(cp_interval, F2FS_SBI, f2fs_instance, cp_interval),
    RW(idle_interval, F2FS_SBI, f2fs_instance, idle_interval),
    RW(discard_idle_interval, F2FS_SBI, f2fs_instance, discard_idle_interval),
    RW(gc_idle_interval, F2FS_SBI, f2fs_instance, gc_idle_interval),
    RW(umount_discard_timeout, F2FS_SBI, f2fs_instance, umount_discard_timeout),
    RW(iostat_enable, F2FS_SBI, f2fs_instance, iostat_enable),
    RW(iostat_period_ms, F2FS_SBI, f2fs_instance, iostat_period_ms),
    RW(readdir_ra, F2FS_SBI, f2fs_instance, readdir_ra),
    RW(gc_pin_file_thresh, F2FS_SBI, f2fs_instance, gc_pin_file_thresh),
    RW(extension_list, F2FS_SBI, f2fs_instance, super_record),
    RW(data_io_flag, F2FS_SBI, f2fs_instance, data_io_flag),
    RW(node_io_flag, F2FS_SBI, f2fs_instance, node_io_flag),
    RW(reserved_blocks, RESERVED_BLOCKS, f2fs_instance, reserved_blocks),
    RO(dirty_segments, show_dirty_segments),
    RO(free_segments, show_free_segments),
    RO(unusable, show_unusable),
    RO(lifetime_write_kbytes, show_lifetime),
    RO(features, show_features),
    RO(current_reserved_blocks, show_current_reserved),
    RO(encoding, show_encoding),
    RO(mounted_time_sec, show_mounted_time),
    RO(main_blkaddr, show_main_blkaddr),
    STAT(cp_foreground_calls, cp_count),
    STAT(cp_background_calls, bg_cp_count),
    STAT(gc_foreground_calls, call_count),
    STAT(gc_background_calls, bg_gc),
    RO(moved_blocks_foreground, show_moved_fg),
    RO(moved_blocks_background, show_moved_bg),
    RO(avg_vblocks, show_avg_vblocks),
};
// Adding or removing an attribute must change this number too, or the build stops.
static_assert(sizeof(mount_attrs) / sizeof(mount_attrs[0]) == 51);

#define FEAT(name, id) {{#name, 0444}, show_feature, nullptr, F2FS_SBI, 0, id}
f2fs_attr_desc feature_attrs[] = {
    FEAT(atomic_write, 2),  FEAT(extra_attr, 3), FEAT(project_quota, 4), FEAT(inode_checksum, 5),
    FEAT(flexible_inline_xattr, 6), FEAT(quota_ino, 7), FEAT(inode_crtime, 8), FEAT(lost_found, 9),
    FEAT(sb_checksum, 11),
};

// The extra slot stays null from static initialisation and ends the list. The other slots are
// filled by f2fs_sysfs_init.
struct sysfs_attribute *mount_attr_list[sizeof(mount_attrs) / sizeof(mount_attrs[0]) + 1];
struct sysfs_attribute *feature_attr_list[sizeof(feature_attrs) / sizeof(feature_attrs[0]) + 1];

const f2fs_attr_desc *desc_of(struct sysfs_attribute *attr) { return container_of(attr, f2fs_attr_desc, attr); }

ssize_t mount_show(struct kobject *kobj, struct sysfs_attribute *attr, char *buf) {
  // The kobject is embedded in the instance, so the instance must outlive every call made through
  // it. f2fs_remove_sysfs_and_proc ensures that by waiting for the release.
  f2fs_instance *fs = container_of(kobj, f2fs_instance, s_kobj);
  const f2fs_attr_desc *a = desc_of(attr);
  return a->show ? a->show(a, fs, buf) : 0;
}
ssize_t mount_store(struct kobject *kobj, struct sysfs_attribute *attr, const char *buf, size_t count) {
  f2fs_instance *fs = container_of(kobj, f2fs_instance, s_kobj);
  const f2fs_attr_desc *a = desc_of(attr);
  return a->store ? a->store(a, fs, buf, count) : 0;
}
// Runs when the last reference is dropped. It frees nothing, since the instance owns the memory,
// and only lets the waiter in registration or removal go on.
void mount_release(struct kobject *kobj) {
  complete(&container_of(kobj, f2fs_instance, s_kobj)->s_kobj_unregister);
}

ssize_t feature_show(struct kobject *, struct sysfs_attribute *attr, char *buf) {
  const f2fs_attr_desc *a = desc_of(attr);
  return a->show ? a->show(a, nullptr, buf) : 0;
}
ssize_t feature_store(struct kobject *, struct sysfs_attribute *, const char *, size_t) { return 0; }
// The features object has static storage, so there is nothing to free.
void feature_release(struct kobject *) {}

const struct sysfs_ops mount_sysfs_ops = {mount_show, mount_store};
const struct sysfs_ops feature_sysfs_ops = {feature_show, feature_store};
struct kobject_kind mount_kind = {mount_release, &mount_sysfs_ops, mount_attr_list, nullptr, nullptr, nullptr, nullptr};
struct kobject_kind feature_kind = {feature_release, &feature_sysfs_ops, feature_attr_list, nullptr, nullptr, nullptr,
                                    nullptr};

}  // namespace

// ---- registration ----------------------------------------------------------------------------------------

int f2fs_sysfs_init() {
  // The lists are filled before any object is created, because both object kinds point at them and
  // creating an object makes its files from them.
  for (size_t i = 0; i < sizeof(mount_attrs) / sizeof(mount_attrs[0]); i++) mount_attr_list[i] = &mount_attrs[i].attr;
  for (size_t i = 0; i < sizeof(feature_attrs) / sizeof(feature_attrs[0]); i++)
    feature_attr_list[i] = &feature_attrs[i].attr;
  f2fs_kset = kset_create_and_add("f2fs", nullptr, fs_kobj);
  if (!f2fs_kset) return -ENOMEM;
  f2fs_feat = {};
  f2fs_feat.kset = f2fs_kset;
  int err = kobject_init_and_add(&f2fs_feat, &feature_kind, nullptr, "features");
  if (err) {
    // An object whose set-up failed still holds a reference and must be put, not just abandoned.
    // The set goes after its member.
    kobject_put(&f2fs_feat);
    kset_unregister(f2fs_kset);
    f2fs_kset = nullptr;
    return err;
  }
  // Failure is not reported: f2fs_register_sysfs tests the pointer and simply makes no per-device
  // directory.
  f2fs_proc_root = proc_mkdir("fs/f2fs", nullptr);
  return 0;
}

void f2fs_sysfs_exit() {
  kobject_put(&f2fs_feat);
  kset_unregister(f2fs_kset);
  f2fs_kset = nullptr;
  if (f2fs_proc_root) remove_proc_entry("fs/f2fs", nullptr);
  f2fs_proc_root = nullptr;
}

// Needs devname set beforehand, as it names both directories. On failure the kobject is back to
// zero, so a later removal call has nothing to undo.
int f2fs_register_sysfs(f2fs_instance *fs) {
  if (!f2fs_kset) return 0;
  fs->s_kobj = {};
  fs->s_kobj.kset = f2fs_kset;
  // Must precede the add: if that fails, the put below runs mount_release, which completes this
  // object.
  init_completion(&fs->s_kobj_unregister);
  int err = kobject_init_and_add(&fs->s_kobj, &mount_kind, nullptr, "%s", fs->devname);
  if (err) {
    kobject_put(&fs->s_kobj);
    // Clearing the kobject while something still held a reference would corrupt it, so the release
    // is awaited first.
    wait_for_completion(&fs->s_kobj_unregister);
    fs->s_kobj = {};
    return err;
  }
  if (f2fs_proc_root) fs->s_proc = proc_mkdir(fs->devname, f2fs_proc_root);
  if (fs->s_proc) f2fs_create_proc_files(fs, fs->s_proc);
  return 0;
}

// Works after a failed or skipped registration too, because each half tests its own state.
void f2fs_remove_sysfs_and_proc(f2fs_instance *fs) {
  if (fs->s_proc) {
    // The files go before the directory that holds them.
    f2fs_remove_proc_files(fs, fs->s_proc);
    remove_proc_entry(fs->devname, f2fs_proc_root);
    fs->s_proc = nullptr;
  }
  if (!fs->s_kobj.initialized) return;
  // Takes the directory away first, then drops the reference and waits for the last user. After
  // the wait the caller may free the instance, and the zeroed kobject makes a second call return
  // early.
  kobject_del(&fs->s_kobj);
  kobject_put(&fs->s_kobj);
  wait_for_completion(&fs->s_kobj_unregister);
  fs->s_kobj = {};
}
