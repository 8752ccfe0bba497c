// f2fs statistics: the I/O counters with their sampled copy, the status
// record of each mounted filesystem on a global list, and the debugfs report
// "f2fs/status" built from the records and the live state.
#include "f2fs.h"
#include "nolvo/bdev.h"
#include "nolvo/debugfs.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/gendisk.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/mutex.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/timekeeping.h"

namespace {

// Records are linked through their list member. Adding, removing and walking all hold stat_mutex,
// so a record on the list stays allocated while a report prints it.
LIST_HEAD(stat_list);
DEFINE_MUTEX(stat_mutex);
// Holds whatever debugfs_create_dir returned, which can be null or an error pointer, so both root
// functions test for the two cases before using it.
struct dentry *status_dir;

}  // namespace

// ---- I/O statistics --------------------------------------------------------------------------------------

void f2fs_iostat_sample(f2fs_instance *fs) {
  // f2fs_iostat_account calls this with iostat_lock held and after the derived counters are set,
  // so the copy holds totals that belong together. time_before compares by signed distance and
  // keeps working when jiffies wraps.
  if (time_before(jiffies, fs->iostat_next)) return;
  // The next deadline counts from now, not from the one just passed. With a period of 3000 ms and
  // a deadline missed by 10 s, one sample is taken and the next is due in 3 s, with no catching
  // up.
  fs->iostat_next = jiffies + __msecs_to_jiffies(fs->iostat_period_ms);
  // The copy takes running totals and iostat is not reset, so the growth since the last sample is
  // the difference between the two arrays.
  memcpy(fs->iostat_prev, fs->iostat, sizeof(fs->iostat));
}

// The write paths name their kind in the request; reads, discards and the application counters come from
// their own callers. Counters 1 and 13 are derived: all application I/O less the direct part.
void f2fs_iostat_account(f2fs_instance *fs, u32 type, u64 bytes) {
  // Tested without the lock to keep the disabled case cheap. The bound on type keeps the index
  // inside the array, and an out-of-range type is dropped silently.
  if (!READ_ONCE(fs->iostat_enable) || type >= NR_IO_TYPE) return;
  spin_lock(&fs->iostat_lock);
  fs->iostat[type] += bytes;
  // The buffered counter is recomputed from the two totals rather than adjusted: 12288 bytes
  // written by applications, 4096 of them direct, give 8192 buffered.
  if (type == APP_WRITE_IO || type == APP_DIRECT_IO)
    fs->iostat[APP_BUFFERED_IO] = fs->iostat[APP_WRITE_IO] - fs->iostat[APP_DIRECT_IO];
  if (type == APP_READ_IO || type == APP_DIRECT_READ_IO)
    fs->iostat[APP_BUFFERED_READ_IO] = fs->iostat[APP_READ_IO] - fs->iostat[APP_DIRECT_READ_IO];
  f2fs_iostat_sample(fs);
  spin_unlock(&fs->iostat_lock);
}

// Switching off clears both arrays, so counting later restarts from zero. Switching on while
// already on changes neither the counters nor the sampling deadline.
void f2fs_iostat_switch(f2fs_instance *fs, bool on) {
  spin_lock(&fs->iostat_lock);
  if (!on) {
    memset(fs->iostat, 0, sizeof(fs->iostat));
    memset(fs->iostat_prev, 0, sizeof(fs->iostat_prev));
  }
  // The first account after switching on takes a sample.
  if (on && !fs->iostat_enable) fs->iostat_next = jiffies;
  // Set after the deadline and under the lock: a caller that already sees the flag must still take
  // iostat_lock, and by then iostat_next is in place.
  WRITE_ONCE(fs->iostat_enable, on ? 1u : 0u);
  spin_unlock(&fs->iostat_lock);
}

// ---- numbers shared with sysfs ---------------------------------------------------------------------------

u32 f2fs_dirty_segment_count(f2fs_instance *fs) { return (u32)fs->sm->dirty->nr_dirty[DIRTY]; }

// Returns 0 when there is no block device or no partition record, which a caller cannot tell from
// a device that has written nothing.
u64 f2fs_device_sectors_written(f2fs_instance *fs) {
  if (!fs->bdev || !fs->bdev->bd_part_rec) return 0;
  return fs->bdev->bd_part_rec->stats.sectors[1];
}

// Sectors of 512 bytes are halved into KiB. With 1000 KiB carried over, 5000 sectors at mount and
// 5400 now, the result is 1000 + 400 / 2 = 1200.
u64 f2fs_lifetime_write_kbytes(f2fs_instance *fs) {
  return fs->written_kbytes + (f2fs_device_sectors_written(fs) - fs->sectors_written_at_mount) / 2;
}

// Measures how far sections are from half full. Each adds the square of its distance from half,
// and the sum is scaled so that 100 means all are empty or full and 0 means all are half full.
// With 512 blocks per section, a full or empty one adds 256 * 256 = 65536 and one with 384 valid
// blocks adds 128 * 128 = 16384.
void f2fs_block_distribution(f2fs_instance *fs, u32 *bdf, u32 *avg) {
  const u64 per_sec = (u64)fs->blocks_per_segment * fs->segs_per_sec;
  const u64 half = per_sec / 2;
  u64 bimodal = 0, total = 0;
  u32 n = 0;
  const u32 segs = fs->sm->main_segments;
  // A zero step would never end the loop; f2fs_check_super_copy rejects a superblock with
  // segs_per_sec of 0.
  for (u32 s = 0; s < segs; s += fs->segs_per_sec) {
    u64 v = 0;
    // The bound on s + k keeps a short last section inside the table.
    for (u32 k = 0; k < fs->segs_per_sec && s + k < segs; k++) v += fs->sm->sit->sentries[s + k].valid_blocks;
    const u64 d = v > half ? v - half : half - v;
    bimodal += d * d;
    // Empty and full sections stay out of the average, so it describes partly filled sections
    // alone.
    if (v > 0 && v < per_sec) {
      total += v;
      n++;
    }
  }
  // One percent of the largest possible sum: for 100 sections of 512 blocks, 100 * 65536 / 100 =
  // 65536. Integer division can bring it to 0 on a tiny geometry, hence the test before dividing
  // by it.
  const u64 dist = (u64)fs->total_sections * half * half / 100;
  *bdf = dist ? (u32)(bimodal / dist) : 0;
  // With a status record this is the count report_one stored last; without one it is read live. It
  // only decides whether an average is given at all.
  const u32 dirty = fs->stat ? fs->stat->dirty_count : f2fs_dirty_segment_count(fs);
  *avg = (dirty && n) ? (u32)(total / n) : 0;
}

// Counted in segments: the SIT's valid total and the free segments beyond the over-provisioned ones, each
// against the user block count, half a column per percent. A volume of less than a segment counts as one.
void f2fs_user_block_bar(f2fs_instance *fs, u32 *valid, u32 *invalid, u32 *free) {
  const f2fs_segment_manager *sm = fs->sm;
  const u64 u = max((u64)(fs->user_block_count >> LOG_BLOCKS_PER_SEG), (u64)1);
  // With 1000 user segments and 330 valid ones this is 33 percent, and halving gives 16 columns.
  // What rounding drops here ends up in the invalid part, which is the remainder of 50.
  const u64 v = ((u64)(sm->sit->written_valid_blocks >> LOG_BLOCKS_PER_SEG) * 100 / u) / 2;
  // Signed, because the free segments can fall below the over-provisioned count. Such a volume
  // shows no free part instead of a huge wrapped one.
  const s64 fsegs = (s64)sm->free->free_segments - (s64)sm->ovp_segments;
  const u64 free_blocks = fsegs > 0 ? (u64)fsegs << LOG_BLOCKS_PER_SEG : 0;
  const u64 f = ((free_blocks >> LOG_BLOCKS_PER_SEG) * 100 / u) / 2;
  // Counts that have drifted apart never make the bar longer than 50.
  *valid = (u32)min(v, (u64)50);
  *free = (u32)min(f, (u64)50 - *valid);
  *invalid = 50 - *valid - *free;
}

// ---- the status record -----------------------------------------------------------------------------------

int f2fs_stat_info_create(f2fs_instance *fs) {
  // Zeroed memory starts the event counters at 0 and leaves base_mem at 0, which tells report_one
  // that the static size is still to be computed. The superblock record and the geometry must
  // already be set on fs.
  f2fs_stat_record *st = (f2fs_stat_record *)kzalloc(sizeof(*st), GFP_KERNEL);
  if (!st) return -ENOMEM;
  const f2fs_disk_super *sr = fs->super_record;
  st->all_area_segs = sr->segment_count;
  st->sit_area_segs = sr->sit_segment_count;
  st->nat_area_segs = sr->nat_segment_count;
  st->ssa_area_segs = sr->ssa_segment_count;
  st->main_area_segs = sr->main_segment_count;
  // With 1000 main segments, 5 per section and 4 sections per zone, this gives 200 sections and 50
  // zones. A divisor of 0 yields 0 instead of a fault.
  st->main_area_sections = fs->segs_per_sec ? sr->main_segment_count / fs->segs_per_sec : 0;
  st->main_area_zones = fs->secs_per_zone ? st->main_area_sections / fs->secs_per_zone : 0;
  st->fs = fs;
  // These counters live in the instance, not in the record, so they are reset by hand. This has to
  // come before inodes are counted: f2fs_stat_update_inode_kinds later subtracts what an inode had
  // added, and a reset in between would take a count below zero.
  fs->ec.lookups = fs->ec.largest_hits = fs->ec.cached_hits = fs->ec.tree_hits = 0;
  fs->inplace_writes = 0;
  fs->inline_xattr_inodes = fs->inline_data_inodes = fs->inline_dentry_inodes = fs->compressed_inodes = 0;
  fs->compressed_blocks = 0;
  memset(fs->meta_blocks_written, 0, sizeof(fs->meta_blocks_written));
  fs->stat = st;
  mutex_lock(&stat_mutex);
  // From here on a reader of the status file can reach fs, so the record is filled in first, and
  // the managers report_one follows, such as sm and nm, must exist by now.
  list_add_tail(&st->list, &stat_list);
  mutex_unlock(&stat_mutex);
  return 0;
}

// Taking the mutex waits for a running report to finish, and once the record is off the list no
// new one can find it, so it can be freed outside the lock. The counting helpers test fs->stat
// without this mutex, so their callers must have stopped by then. A second call finds null and
// does nothing.
void f2fs_stat_info_release(f2fs_instance *fs) {
  f2fs_stat_record *st = fs->stat;
  if (!st) return;
  mutex_lock(&stat_mutex);
  list_del(&st->list);
  fs->stat = nullptr;
  mutex_unlock(&stat_mutex);
  kfree(st);
}

// Events are dropped while there is no status record, so callers need not know whether one was
// created.
void f2fs_stat_count_gc_call(f2fs_instance *fs) {
  if (fs->stat) fs->stat->call_count++;
}

void f2fs_stat_count_bg_gc(f2fs_instance *fs) {
  if (fs->stat) fs->stat->bg_gc++;
}

// Brings the totals in line with the inode's present state by comparing it with what the inode was
// last counted as. Calling it again without a change adds nothing, and gone takes back the inode's
// whole share.
void f2fs_stat_update_inode_kinds(struct inode *inode, bool gone) {
  f2fs_instance *fs = F2FS_SB(inode->i_sb);
  f2fs_mem_inode *fi = F2FS_I(inode);
  struct kind {
    f2fs_inode_state bit;
    u32 f2fs_instance::*count;
  };
  // The position in this table is the bit used in counted_kinds, which is kept in a u8, so the
  // table can hold at most eight kinds.
  static constexpr kind kinds[] = {{FI_INLINE_XATTR, &f2fs_instance::inline_xattr_inodes},
                                   {FI_INLINE_DATA, &f2fs_instance::inline_data_inodes},
                                   {FI_INLINE_DENTRY, &f2fs_instance::inline_dentry_inodes},
                                   {FI_COMPRESSED_FILE, &f2fs_instance::compressed_inodes}};
  unsigned long flags;
  // One lock covers both the totals and the inode's own memory of its share; otherwise two updates
  // of the same inode could both apply the same difference.
  spin_lock_irqsave(&fs->inode_kind_lock, flags);
  // Only a regular file counts as a compressed inode; a directory's bit is what its new files inherit.
  unsigned long bits = gone ? 0 : fi->state_bits;
  if (!S_ISREG(inode->i_mode)) bits &= ~(1ul << FI_COMPRESSED_FILE);
  u8 now = 0;
  for (u32 i = 0; i < ARRAY_SIZE(kinds); i++) {
    // An inode counted as inline data has bit 1 set in counted_kinds. Once its FI_INLINE_DATA
    // state is cleared, on is false and was is true, and inline_data_inodes drops by one.
    const bool on = bits & (1ul << kinds[i].bit), was = fi->counted_kinds & (1u << i);
    if (on) now |= (u8)(1u << i);
    if (on && !was) fs->*kinds[i].count += 1;
    else if (!on && was) fs->*kinds[i].count -= 1;
  }
  fi->counted_kinds = now;
  const u64 blocks = (bits & (1ul << FI_COMPRESSED_FILE)) ? fi->i_compr_blocks : 0;
  // Swaps the inode's old share for the new one: with a total of 100 and a share going from 8 to
  // 12, the total becomes 104.
  fs->compressed_blocks = fs->compressed_blocks - fi->counted_compr_blocks + blocks;
  fi->counted_compr_blocks = blocks;
  spin_unlock_irqrestore(&fs->inode_kind_lock, flags);
}

// A background move is added to both sets of counters, so the bg_ values are a part of the totals
// and not a separate sum. The report prints them in parentheses after the total.
void f2fs_stat_count_moved(f2fs_instance *fs, bool node, bool background, u32 segs, u32 blocks) {
  f2fs_stat_record *st = fs->stat;
  if (!st) return;
  (node ? st->node_segs : st->data_segs) += segs;
  (node ? st->node_blks : st->data_blks) += blocks;
  if (background) {
    (node ? st->bg_node_segs : st->bg_data_segs) += segs;
    (node ? st->bg_node_blks : st->bg_data_blks) += blocks;
  }
}

void f2fs_stat_count_checkpoint(f2fs_instance *fs, bool background) {
  if (!fs->stat) return;
  fs->stat->cp_count++;
  if (background) fs->stat->bg_cp_count++;
}

// ---- the status report -----------------------------------------------------------------------------------

namespace {

// The log number selects the current segment and also indexes the per-type arrays in report_one,
// so it must stay below NR_PERSISTENT_LOG.
struct log_row {
  const char *label;
  u32 log;
};

// A log that has not been set up gives -1, which the two helpers below pass on and the report
// prints as it is.
int segno_of(f2fs_instance *fs, u32 log) {
  const f2fs_curseg *c = &fs->sm->cursegs[log];
  return c->inited ? (int)c->segno : -1;
}
// Integer division rounds toward zero, so without the test -1 / 4 would give 0 and an unused log
// would seem to sit in section 0.
int secno_of(f2fs_instance *fs, int segno) { return segno < 0 ? -1 : segno / (int)fs->segs_per_sec; }
// Segment 37 with 2 segments per section and 4 sections per zone is in section 18 and zone 4. The
// max keeps a zero secs_per_zone from dividing by zero.
int zoneno_of(f2fs_instance *fs, int segno) {
  return segno < 0 ? -1 : segno / (int)fs->segs_per_sec / (int)max(fs->secs_per_zone, 1u);
}

// An estimate built from structure sizes and the geometry, not a tally of real allocations, so a
// change to what an instance allocates has to be repeated here by hand.
u64 static_memory(f2fs_instance *fs) {
  const u64 segs = fs->sm->main_segments, secs = fs->total_sections;
  u64 m = sizeof(f2fs_stat_record) + sizeof(f2fs_instance) + BLKSIZE + 2 * sizeof(f2fs_mem_inode);
  m += BLKSIZE;  // the checkpoint
  m += sizeof(f2fs_segment_manager) + sizeof(f2fs_sit_table) + sizeof(f2fs_free_segmap) + sizeof(f2fs_dirty_seglist);
  m += segs * (sizeof(f2fs_segment_entry) + 3 * 64);
  m += 64;                                          // the scratch map
  m += secs * sizeof(f2fs_section_entry);
  m += fs->sm->sit->bitmap_size;
  // Bitmaps with one bit per segment, rounded up to whole longs: 1000 segments need 16 longs of 64
  // bits, or 128 bytes, for each map.
  m += 2 * BITS_TO_LONGS(segs) * sizeof(long) + (u64)NR_DIRTY_TYPE * BITS_TO_LONGS(segs) * sizeof(long);
  m += NR_CURSEG * (sizeof(f2fs_curseg) + BLKSIZE);
  // The last term is two bits per NAT block, so 4096 blocks add 1024 bytes.
  m += sizeof(f2fs_node_manager) + 2 * (u64)fs->nm->nat_block_count / 8;
  return m;
}

// Unlike the static part this is computed anew for each report, from counts read without their
// locks, so it is approximate. Optional parts add nothing while their pointers are null.
u64 cached_memory(f2fs_instance *fs) {
  u64 m = 0;
  if (fs->gc_thread) m += sizeof(f2fs_gc_thread);
  if (fs->fcc) m += sizeof(f2fs_flush_control);
  if (fs->dcc) m += sizeof(f2fs_discard_control) + (u64)atomic_read(&fs->dcc->discard_cmd_cnt) * 64;
  m += ((u64)fs->nm->unused_nid_count + fs->nm->queued_nid_count) * 32;
  m += (u64)fs->nm->nat_cached_count * sizeof(f2fs_nat_entry);
  m += (u64)atomic_read(&fs->page_counts[F2FS_INMEM_PAGES]) * 32;
  for (u32 i = 0; i < MAX_INO_ENTRY; i++) m += (u64)fs->ino_lists[i].count * sizeof(f2fs_ino_entry);
  m += (u64)atomic_read(&fs->ec.tree_count) * sizeof(f2fs_extent_tree);
  m += (u64)atomic_read(&fs->ec.node_count) * sizeof(f2fs_extent_node);
  return m;
}

// status_show holds stat_mutex, which keeps the record in place but does not stop the filesystem.
// Figures read at different points of the report can therefore disagree slightly.
void report_one(struct seq_file *s, f2fs_instance *fs, f2fs_stat_record *st, int n) {
  f2fs_segment_manager *sm = fs->sm;
  // One copy of the flags decides the state shown, and a disabled checkpoint hides an error when
  // both flags are set.
  const u32 cpf = f2fs_cp_flags(fs);
  seq_printf(s, "\n=====[ partition info(%pg). #%d, %s, CP: %s]=====\n", fs->bdev, n,
             sb_rdonly(fs->vfs_super) ? "RO" : "RW",
             (cpf & CP_DISABLED) ? "Disabled" : (cpf & CP_ERROR) ? "Error" : "Good");
  seq_printf(s, "[SB: 1] [CP: 2] [SIT: %d] [NAT: %d] ", (int)st->sit_area_segs, (int)st->nat_area_segs);
  seq_printf(s, "[SSA: %d] [MAIN: %d", (int)st->ssa_area_segs, (int)st->main_area_segs);
  seq_printf(s, "(OverProv:%d Resv:%d)]\n\n", (int)sm->ovp_segments,
             (int)(sm->reserved_segments + sm->additional_reserved_segments));
  seq_printf(s, "Current Time Sec: %llu / Mounted Time Sec: %llu\n\n",
             (unsigned long long)(ktime_get_boottime() / 1000000000), (unsigned long long)sm->sit->mounted_time);
  // Working from one copy keeps the percentage and the data count below in step. The product is
  // widened first because 50 million blocks times 100 no longer fits in 32 bits.
  const u32 valid = fs->blocks_in_use, ubc = fs->user_block_count;
  const u32 util = ubc ? (u32)((u64)valid * 100 / ubc) : 0;
  if (f2fs_test_opt(fs, OPT_DISCARD))
    seq_printf(s, "Utilization: %u%% (%u valid blocks, %u discard blocks)\n", util, valid, fs->discard_block_count);
  else
    seq_printf(s, "Utilization: %u%% (%u valid blocks)\n", util, valid);
  const u32 nodes = fs->nodes_in_use, inodes = (u32)fs->inodes_in_use;
  seq_printf(s, "  - Node: %u (Inode: %u, ", nodes, inodes);
  seq_printf(s, "Other: %u)\n  - Data: %u\n", nodes - inodes, valid - nodes);
  seq_printf(s, "  - Inline_xattr Inode: %u\n", READ_ONCE(fs->inline_xattr_inodes));
  seq_printf(s, "  - Inline_data Inode: %u\n", READ_ONCE(fs->inline_data_inodes));
  seq_printf(s, "  - Inline_dentry Inode: %u\n", READ_ONCE(fs->inline_dentry_inodes));
  seq_printf(s, "  - Compressed Inode: %u, Blocks: %llu\n", READ_ONCE(fs->compressed_inodes),
             (unsigned long long)READ_ONCE(fs->compressed_blocks));
  seq_printf(s, "  - Orphan/Append/Update Inode: %u, %u, %u\n", fs->ino_lists[ORPHAN_INO].count,
             fs->ino_lists[APPEND_INO].count, fs->ino_lists[UPDATE_INO].count);
  seq_printf(s, "\nMain area: %d segs, %d secs %d zones\n", (int)st->main_area_segs, (int)st->main_area_sections,
             (int)st->main_area_zones);
  seq_printf(s, "    TYPE         %8s %8s %8s %10s %10s %10s\n", "segno", "secno", "zoneno", "dirty_seg", "full_seg",
             "valid_blk");
  // Usage by segment type, taken from the valid block counts and including segments that are open
  // for writing. Dirty here means partly filled, so the column need not add up to the Dirty line
  // further down, which comes from the dirty segment lists.
  u32 dirty[NR_PERSISTENT_LOG] = {}, full[NR_PERSISTENT_LOG] = {}, vblk[NR_PERSISTENT_LOG] = {};
  for (u32 i = 0; i < sm->main_segments; i++) {
    const f2fs_segment_entry *se = &sm->sit->sentries[i];
    if (!se->valid_blocks || se->type >= NR_PERSISTENT_LOG) continue;
    if (se->valid_blocks == fs->blocks_per_segment) full[se->type]++;
    else dirty[se->type]++;
    vblk[se->type] += se->valid_blocks;
  }
  static const log_row rows[] = {{"  - COLD   data: ", 2}, {"  - WARM   data: ", 1}, {"  - HOT    data: ", 0},
                                 {"  - Dir   dnode: ", 3}, {"  - File  dnode: ", 4}, {"  - Indir nodes: ", 5}};
  for (const auto &r : rows) {
    const int seg = segno_of(fs, r.log);
    seq_printf(s, "%s%8d %8d %8d %10u %10u %10u\n", r.label, seg, secno_of(fs, seg), zoneno_of(fs, seg),
               dirty[r.log], full[r.log], vblk[r.log]);
  }
  {
    const int p = segno_of(fs, CURSEG_COLD_DATA_PINNED), a = segno_of(fs, CURSEG_ALL_DATA_ATGC);
    seq_printf(s, "  - Pinned file: %8d %8d %8d\n", p, secno_of(fs, p), zoneno_of(fs, p));
    seq_printf(s, "  - ATGC   data: %8d %8d %8d\n", a, secno_of(fs, a), zoneno_of(fs, a));
  }
  // The valid count is what remains: 1000 main segments less 200 dirty, 50 prefree and 300 free
  // leave 450. The values are signed, so counts that briefly disagree show as a small negative
  // number.
  const int ndirty = sm->dirty->nr_dirty[DIRTY], prefree = sm->dirty->nr_dirty[PRE];
  const int nfree = (int)sm->free->free_segments;
  seq_printf(s, "\n  - Valid: %d\n  - Dirty: %d\n", (int)sm->main_segments - ndirty - prefree - nfree, ndirty);
  seq_printf(s, "  - Prefree: %d\n  - Free: %d (%d)\n\n", prefree, nfree, (int)sm->free->free_sections);
  seq_printf(s, "CP calls: %d (BG: %d)\n", (int)st->cp_count, (int)st->bg_cp_count);
  // The slots are fixed as 0 checkpoint, 1 SIT, 2 NAT and 3 SSA; code that counts metadata writes
  // must use the same order.
  seq_printf(s, "  - cp blocks : %u\n", (u32)fs->meta_blocks_written[0]);
  seq_printf(s, "  - sit blocks : %u\n", (u32)fs->meta_blocks_written[1]);
  seq_printf(s, "  - nat blocks : %u\n", (u32)fs->meta_blocks_written[2]);
  seq_printf(s, "  - ssa blocks : %u\n", (u32)fs->meta_blocks_written[3]);
  seq_printf(s, "GC calls: %d (BG: %d)\n", (int)st->call_count, (int)st->bg_gc);
  seq_printf(s, "  - data segments : %d (%d)\n", (int)st->data_segs, (int)st->bg_data_segs);
  seq_printf(s, "  - node segments : %d (%d)\n", (int)st->node_segs, (int)st->bg_node_segs);
  seq_printf(s, "Try to move %d blocks (BG: %d)\n", (int)(st->data_blks + st->node_blks),
             (int)(st->bg_data_blks + st->bg_node_blks));
  seq_printf(s, "  - data blocks : %d (%d)\n", (int)st->data_blks, (int)st->bg_data_blks);
  seq_printf(s, "  - node blocks : %d (%d)\n", (int)st->node_blks, (int)st->bg_node_blks);
  seq_printf(s, "Skipped : atomic write %llu (%llu)\n",
             (unsigned long long)(fs->gc_atomic_skips[0] + fs->gc_atomic_skips[1]),
             (unsigned long long)fs->gc_atomic_skips[0]);
  seq_printf(s, "BG skip : IO: %u, Other: %u\n", (u32)fs->gc_skipped_io, (u32)fs->gc_skipped_other);
  const f2fs_extent_cache *ec = &fs->ec;
  const u64 hits = ec->largest_hits + ec->cached_hits + ec->tree_hits;
  seq_printf(s, "\nExtent Cache:\n");
  seq_printf(s, "  - Hit Count: L1-1:%llu L1-2:%llu L2:%llu\n", (unsigned long long)ec->largest_hits,
             (unsigned long long)ec->cached_hits, (unsigned long long)ec->tree_hits);
  // Hits of all three kinds are set against the lookups: 30 + 20 + 10 hits in 80 lookups give 75
  // percent. Without lookups the ratio is 0.
  const u64 ratio = ec->lookups ? hits * 100 / ec->lookups : 0;
  seq_printf(s, "  - Hit Ratio: %llu%% (%llu / %llu)\n", (unsigned long long)ratio, (unsigned long long)hits,
             (unsigned long long)ec->lookups);
  seq_printf(s, "  - Inner Struct Count: tree: %d(%d), node: %d\n", atomic_read(&ec->tree_count),
             atomic_read(&ec->zombie_count), atomic_read(&ec->node_count));
  const atomic_t *pc = fs->page_counts;
  seq_printf(s, "\nBalancing F2FS Async:\n");
  seq_printf(s, "  - DIO (R: %4d, W: %4d)\n", atomic_read(&pc[F2FS_DIO_READ]), atomic_read(&pc[F2FS_DIO_WRITE]));
  seq_printf(s, "  - IO_R (Data: %4d, Node: %4d, Meta: %4d\n", atomic_read(&pc[F2FS_RD_DATA]),
             atomic_read(&pc[F2FS_RD_NODE]), atomic_read(&pc[F2FS_RD_META]));
  // These values stand when there is no flush or discard control; fe starts at 1, the same value
  // an empty issue list gives.
  int fq = 0, fi = 0, fe = 1, dq = 0, di = 0, dc = 0;
  u32 undiscard = 0;
  if (fs->fcc) {
    fq = atomic_read(&fs->fcc->queued);
    fi = atomic_read(&fs->fcc->issued);
    fe = llist_empty(&fs->fcc->issue_list) ? 1 : 0;
  }
  if (fs->dcc) {
    dq = atomic_read(&fs->dcc->queued_discard);
    di = atomic_read(&fs->dcc->issued_discard);
    dc = atomic_read(&fs->dcc->discard_cmd_cnt);
    undiscard = fs->dcc->undiscard_blks;
  }
  seq_printf(s, "  - IO_W (CP: %4d, Data: %4d, Flush: (%4d %4d %4d), Discard: (%4d %4d)) cmd: %4d undiscard:%4u\n",
             atomic_read(&pc[F2FS_WB_CP_DATA]), atomic_read(&pc[F2FS_WB_DATA]), fq, fi, fe, dq, di, dc, undiscard);
  seq_printf(s, "  - inmem: %4d, atomic IO: %4d (Max. %4d), volatile IO: %4d (Max. %4d)\n",
             atomic_read(&pc[F2FS_INMEM_PAGES]), (int)fs->atomic_files, (int)fs->max_atomic_files,
             (int)fs->volatile_files, (int)fs->max_volatile_files);
  const int node_pages = fs->node_inode ? (int)fs->node_inode->i_mapping->nr_cached_pages : 0;
  const int meta_pages = fs->meta_data_inode ? (int)fs->meta_data_inode->i_mapping->nr_cached_pages : 0;
  seq_printf(s, "  - nodes: %4d in %4d\n", atomic_read(&pc[F2FS_DIRTY_NODES]), node_pages);
  seq_printf(s, "  - dents: %4d in dirs:%4d (%4d)\n", atomic_read(&pc[F2FS_DIRTY_DENTS]),
             (int)fs->dirty_inode_lists[DIR_INODE].count, (int)fs->dirty_inode_count);
  seq_printf(s, "  - datas: %4d in files:%4d\n", atomic_read(&pc[F2FS_DIRTY_DATA]),
             (int)fs->dirty_inode_lists[FILE_INODE].count);
  seq_printf(s, "  - quota datas: %4d in quota files:%4d\n", atomic_read(&pc[F2FS_DIRTY_QDATA]), 0);
  seq_printf(s, "  - meta: %4d in %4d\n", atomic_read(&pc[F2FS_DIRTY_META]), meta_pages);
  seq_printf(s, "  - imeta: %4d\n", atomic_read(&pc[F2FS_DIRTY_IMETA]));
  seq_printf(s, "  - NATs: %9d/%9d\n  - SITs: %9d/%9d\n", (int)fs->nm->nat_dirty_count, (int)fs->nm->nat_cached_count,
             (int)sm->sit->dirty_sentries, (int)sm->main_segments);
  seq_printf(s, "  - free_nids: %9d/%9d\n  - alloc_nids: %9d\n", (int)fs->nm->queued_nid_count,
             (int)fs->nm->unused_nid_count, (int)fs->nm->reserved_nid_count);
  {
    // The three parts add up to 50 dashes, and both separators are printed even when a part is
    // empty.
    u32 vv = 0, ii = 0, ff = 0;
    f2fs_user_block_bar(fs, &vv, &ii, &ff);
    seq_printf(s, "\nDistribution of User Blocks:");
    seq_printf(s, " [ valid | invalid | free ]\n");
    seq_printf(s, "  [");
    for (u32 j = 0; j < vv; j++) seq_putc(s, '-');
    seq_putc(s, '|');
    for (u32 j = 0; j < ii; j++) seq_putc(s, '-');
    seq_putc(s, '|');
    for (u32 j = 0; j < ff; j++) seq_putc(s, '-');
    seq_printf(s, "]\n\n");
  }
  seq_printf(s, "IPU: %u blocks\n", (u32)fs->inplace_writes);
  seq_printf(s, "SSR: %u blocks in %u segments\n", (u32)sm->allocated_blocks[SSR], sm->allocated_segments[SSR]);
  seq_printf(s, "LFS: %u blocks in %u segments\n", (u32)sm->allocated_blocks[LFS], sm->allocated_segments[LFS]);
  u32 bdf = 0, avg = 0;
  // Must come before f2fs_block_distribution, which reads this stored count through fs->stat to
  // decide whether to give an average.
  st->dirty_count = f2fs_dirty_segment_count(fs);
  f2fs_block_distribution(fs, &bdf, &avg);
  seq_printf(s, "\nBDF: %u, avg. vblocks: %u\n", bdf, avg);
  // Computed by the first report and kept in the record; later reports reuse it.
  if (!st->base_mem) st->base_mem = static_memory(fs);
  const u64 cached = cached_memory(fs), paged = (u64)(node_pages + meta_pages) * BLKSIZE;
  // The sum is rounded once, so it can exceed the three lines below: parts of 1536 bytes each
  // print as 1 KB, while their total of 4608 prints as 4 KB.
  seq_printf(s, "\nMemory: %llu KB\n", (unsigned long long)((st->base_mem + cached + paged) >> 10));
  seq_printf(s, "  - static: %llu KB\n", (unsigned long long)(st->base_mem >> 10));
  seq_printf(s, "  - cached: %llu KB\n", (unsigned long long)(cached >> 10));
  seq_printf(s, "  - paged : %llu KB\n", (unsigned long long)(paged >> 10));
}

// The mutex is held over the whole walk, so releasing a record waits for the report. Numbers
// follow the order of creation and move down when an earlier filesystem goes away.
int status_show(struct seq_file *s, void *) {
  mutex_lock(&stat_mutex);
  int n = 0;
  f2fs_stat_record *st;
  list_for_each_entry(st, &stat_list, list) report_one(s, st->fs, st, n++);
  mutex_unlock(&stat_mutex);
  return 0;
}

int status_open(struct inode *inode, struct file *file) { return single_open(file, status_show, inode->i_private); }

// single_release has to go with single_open, as it frees what that call allocated.
const struct file_ops status_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = status_open, .release = single_release};

}  // namespace

// A failure here is not passed on: without the directory there is simply no status file, and
// mounting is unaffected.
void f2fs_create_root_stats() {
  status_dir = debugfs_create_dir("f2fs", nullptr);
  if (status_dir && !IS_ERR(status_dir)) debugfs_create_file("status", 0444, status_dir, nullptr, &status_fops);
}

// Clearing the pointer makes a repeated call harmless.
void f2fs_destroy_root_stats() {
  if (status_dir && !IS_ERR(status_dir)) debugfs_remove(status_dir);
  status_dir = nullptr;
}
