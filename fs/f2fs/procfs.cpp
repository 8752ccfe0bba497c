// f2fs /proc/fs/f2fs/<dev>/ files: the SIT state per main segment (types and
// valid blocks, with or without the live maps), the cleaner's victim
// sections, and the I/O statistics.
#include "f2fs.h"
#include "nolvo/proc_fs.h"
#include "nolvo/seq_file.h"
#include "nolvo/timekeeping.h"

namespace {

// Prints the state of a mounted instance as text, one show function per proc entry, each taking
// the instance from the seq_file's private data. A single table pairs entry names with show
// functions, and both creation and removal walk it, so the two stay matched. The segment and
// section listings read the live tables without a lock, while the I/O counters are copied under
// theirs first.
const char *const SEG_TYPES = "segment_type(0:HD, 1:WD, 2:CD, 3:HN, 4:WN, 5:CN)\n";

}  // namespace

int f2fs_segment_info_show(struct seq_file *s, void *) {
  f2fs_instance *fs = (f2fs_instance *)s->private_data;
  const u32 total = fs->super_record->main_segment_count;
  seq_puts(s, "format: segment_type|valid_blocks\n");
  seq_puts(s, SEG_TYPES);
  for (u32 i = 0; i < total; i++) {
    const f2fs_segment_entry *se = &fs->sm->sit->sentries[i];
    // Ten segments share a row that starts with the index of its first one.
    if (i % 10 == 0) seq_printf(s, "%-10d", (int)i);
    seq_printf(s, "%d|%-3u", (int)se->type, (unsigned)se->valid_blocks);
    // The row ends after its tenth segment or after the last one of all: with 23 segments the rows
    // start at 0, 10 and 20, and the third ends after segment 22.
    seq_putc(s, (i % 10 == 9 || i == total - 1) ? '\n' : ' ');
  }
  return 0;
}

int f2fs_segment_bits_show(struct seq_file *s, void *) {
  f2fs_instance *fs = (f2fs_instance *)s->private_data;
  const u32 total = fs->super_record->main_segment_count;
  seq_puts(s, "format: segment_type|valid_blocks|bitmaps\n");
  seq_puts(s, SEG_TYPES);
  for (u32 i = 0; i < total; i++) {
    const f2fs_segment_entry *se = &fs->sm->sit->sentries[i];
    seq_printf(s, "%-10d", (int)i);
    seq_printf(s, "%d|%-3u|", (int)se->type, (unsigned)se->valid_blocks);
    // 64 bytes hold one bit for each of a segment's 512 blocks. A segment without a map is printed
    // as zeros, so the row keeps its width.
    for (u32 j = 0; j < 64; j++) seq_printf(s, " %.2x", se->live_map ? se->live_map[j] : 0);
    seq_putc(s, '\n');
  }
  return 0;
}

int f2fs_victim_bits_show(struct seq_file *s, void *) {
  f2fs_instance *fs = (f2fs_instance *)s->private_data;
  const u32 total = fs->total_sections;
  const unsigned long *map = fs->sm->dirty->victim_secmap;
  constexpr u32 bits = 8 * sizeof(unsigned long);
  seq_puts(s, "format: victim_secmap bitmaps\n");
  for (u32 i = 0; i < total; i++) {
    if (i % 10 == 0) seq_printf(s, "%-10d", (int)i);
    // With 64-bit words, section 70 is bit 6 of word 1. Without a map each section prints 0.
    seq_printf(s, "%d", map && (map[i / bits] >> (i % bits)) & 1 ? 1 : 0);
    seq_putc(s, (i % 10 == 9 || i == total - 1) ? '\n' : ' ');
  }
  return 0;
}

int f2fs_iostat_info_show(struct seq_file *s, void *) {
  f2fs_instance *fs = (f2fs_instance *)s->private_data;
  // With statistics switched off the file reads as empty.
  if (!READ_ONCE(fs->iostat_enable)) return 0;
  u64 c[NR_IO_TYPE];
  spin_lock(&fs->iostat_lock);
  // The counters are copied in one go so that they belong to one moment and the spinlock is not
  // held while text is formatted.
  for (u32 i = 0; i < NR_IO_TYPE; i++) c[i] = fs->iostat[i];
  spin_unlock(&fs->iostat_lock);
  static const struct {
    const char *text;  // a counter's label, or a section title (no counter)
    int index;
  } lines[] = {{"[WRITE]\n", -1},
               {"app buffered", APP_BUFFERED_IO},
               {"app direct", APP_DIRECT_IO},
               {"app mapped", APP_MAPPED_IO},
               {"fs data", FS_DATA_IO},
               {"fs node", FS_NODE_IO},
               {"fs meta", FS_META_IO},
               {"fs gc data", FS_GC_DATA_IO},
               {"fs gc node", FS_GC_NODE_IO},
               {"fs cp data", FS_CP_DATA_IO},
               {"fs cp node", FS_CP_NODE_IO},
               {"fs cp meta", FS_CP_META_IO},
               {"[READ]\n", -1},
               {"app buffered", APP_BUFFERED_READ_IO},
               {"app direct", APP_DIRECT_READ_IO},
               {"app mapped", APP_MAPPED_READ_IO},
               {"fs data", FS_DATA_READ_IO},
               {"fs gc data", FS_GDATA_READ_IO},
               {"fs compr_data", FS_CDATA_READ_IO},
               {"fs node", FS_NODE_READ_IO},
               {"fs meta", FS_META_READ_IO},
               {"[OTHER]\n", -1},
               {"fs discard", FS_DISCARD}};
  seq_printf(s, "time:\t\t%-16llu\n", (unsigned long long)ktime_get_real_seconds());
  for (const auto &l : lines) {
    // An index of -1 marks a section title, which carries its own line break and has no counter.
    if (l.index < 0) seq_puts(s, l.text);
    else seq_printf(s, "%s:\t%-16llu\n", l.text, (unsigned long long)c[l.index]);
  }
  return 0;
}

namespace {

// A new entry needs just a row here; it is then created and removed with the others.
const struct {
  const char *name;
  proc_show_fn show;
} proc_files[] = {{"segment_info", f2fs_segment_info_show},
                  {"segment_bits", f2fs_segment_bits_show},
                  {"iostat_info", f2fs_iostat_info_show},
                  {"victim_bits", f2fs_victim_bits_show}};

}  // namespace

void f2fs_create_proc_files(f2fs_instance *fs, struct proc_dir_entry *dir) {
  // Each entry keeps the bare instance pointer, so the entries must be removed before the instance
  // is freed.
  for (const auto &f : proc_files) proc_create_single_data(f.name, 0444, dir, f.show, fs);
}

void f2fs_remove_proc_files(f2fs_instance *fs, struct proc_dir_entry *dir) {
  (void)fs;
  for (const auto &f : proc_files) remove_proc_entry(f.name, dir);
}
