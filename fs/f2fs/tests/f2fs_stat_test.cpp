// f2fs statistics on a made-up instance: the line layout of segment_info
// and victim_bits, the I/O counters with their derived buffered counts and
// the switch that zeroes them, the block-distribution figures, and the inline
// and compressed inode counts kept from each inode's state.
#include "../f2fs.h"
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace {

struct made_fs {
  f2fs_instance fs;
  f2fs_disk_super sr;
  f2fs_segment_manager sm;
  f2fs_sit_table sit;
  f2fs_dirty_seglist dirty;
  f2fs_free_segmap free;
  f2fs_segment_entry entries[32];
  unsigned long victims[1];
};

made_fs *make(u32 segments) {
  made_fs *m = (made_fs *)kzalloc(sizeof(made_fs), GFP_KERNEL);
  if (!m) return nullptr;
  m->sr.main_segment_count = segments;
  m->fs.super_record = &m->sr;
  m->fs.sm = &m->sm;
  m->sm.sit = &m->sit;
  m->sm.dirty = &m->dirty;
  m->sm.free = &m->free;
  m->sm.main_segments = segments;
  m->sit.sentries = m->entries;
  m->dirty.victim_secmap = m->victims;
  m->fs.segs_per_sec = 1;
  m->fs.blocks_per_segment = 512;
  m->fs.total_sections = segments;
  m->fs.iostat_period_ms = 3000;
  spin_lock_init(&m->fs.iostat_lock);
  return m;
}

// Runs a show function into `text` and terminates it.
void show(int (*fn)(struct seq_file *, void *), f2fs_instance *fs, char *text, size_t size) {
  struct seq_file s = {};
  s.buf = text;
  s.size = (u32)size;
  s.private_data = fs;
  fn(&s, nullptr);
  text[s.count < size ? s.count : size - 1] = 0;
}

// The n-th line (from 0) of text, copied into out.
void line_of(const char *text, int n, char *out, size_t size) {
  while (n-- > 0 && text) {
    text = strchr(text, '\n');
    if (text) text++;
  }
  size_t len = 0;
  if (text)
    while (text[len] && text[len] != '\n' && len + 1 < size) len++;
  if (text) memcpy(out, text, len);
  out[len] = 0;
}

int count_lines(const char *text) {
  int n = 0;
  for (; *text; text++) n += *text == '\n';
  return n;
}

void t_segment_info_lines(struct ktest *t) {
  made_fs *m = make(25);
  KT_ASSERT_TRUE(t, m);
  for (u32 i = 0; i < 25; i++) {
    m->entries[i].type = i % 6;
    m->entries[i].valid_blocks = i == 12 ? 512 : i;
  }
  static char text[4096];
  char line[256];
  show(f2fs_segment_info_show, &m->fs, text, sizeof(text));
  // The two header lines, then segments 0-9, 10-19 and 20-24.
  KT_EXPECT_EQ(t, count_lines(text), 5);
  line_of(text, 0, line, sizeof(line));
  KT_EXPECT_STREQ(t, line, "format: segment_type|valid_blocks");
  line_of(text, 2, line, sizeof(line));
  KT_EXPECT_STREQ(t, line, "0         0|0   1|1   2|2   3|3   4|4   5|5   0|6   1|7   2|8   3|9  ");
  line_of(text, 3, line, sizeof(line));
  KT_EXPECT_EQ(t, strncmp(line, "10        4|10  5|11  0|512 1|13 ", 33), 0);
  line_of(text, 4, line, sizeof(line));
  KT_EXPECT_STREQ(t, line, "20        2|20  3|21  4|22  5|23  0|24 ");
  kfree(m);
}

void t_victim_bits_lines(struct ktest *t) {
  made_fs *m = make(12);
  KT_ASSERT_TRUE(t, m);
  m->victims[0] = (1ul << 3) | (1ul << 11);
  static char text[1024];
  show(f2fs_victim_bits_show, &m->fs, text, sizeof(text));
  KT_EXPECT_STREQ(t, text, "format: victim_secmap bitmaps\n0         0 0 0 1 0 0 0 0 0 0\n10        0 1\n");
  kfree(m);
}

void t_iostat_counters(struct ktest *t) {
  made_fs *m = make(4);
  KT_ASSERT_TRUE(t, m);
  f2fs_instance *fs = &m->fs;
  static char text[2048];
  // Off: nothing is counted and the file is empty.
  f2fs_iostat_account(fs, APP_WRITE_IO, 4096);
  KT_EXPECT_EQ(t, fs->iostat[APP_WRITE_IO], 0ull);
  show(f2fs_iostat_info_show, fs, text, sizeof(text));
  KT_EXPECT_EQ(t, strlen(text), (size_t)0);
  f2fs_iostat_switch(fs, true);
  f2fs_iostat_account(fs, APP_WRITE_IO, 12288);
  f2fs_iostat_account(fs, APP_DIRECT_IO, 4096);
  f2fs_iostat_account(fs, APP_READ_IO, 8192);
  f2fs_iostat_account(fs, APP_DIRECT_READ_IO, 8192);
  f2fs_iostat_account(fs, FS_DISCARD, 1);
  f2fs_iostat_account(fs, NR_IO_TYPE, 1);  // out of range: ignored
  KT_EXPECT_EQ(t, fs->iostat[APP_BUFFERED_IO], 8192ull);
  KT_EXPECT_EQ(t, fs->iostat[APP_BUFFERED_READ_IO], 0ull);
  // The first account sampled the counters into the previous period.
  KT_EXPECT_EQ(t, fs->iostat_prev[APP_WRITE_IO], 12288ull);
  show(f2fs_iostat_info_show, fs, text, sizeof(text));
  char line[128];
  line_of(text, 2, line, sizeof(line));
  KT_EXPECT_STREQ(t, line, "app buffered:\t8192            ");
  line_of(text, 3, line, sizeof(line));
  KT_EXPECT_STREQ(t, line, "app direct:\t4096            ");
  line_of(text, 23, line, sizeof(line));
  KT_EXPECT_STREQ(t, line, "fs discard:\t1               ");
  KT_EXPECT_EQ(t, count_lines(text), 24);
  // Off again: both sets are zeroed; on again, every counter starts from 0.
  f2fs_iostat_switch(fs, false);
  f2fs_iostat_switch(fs, true);
  bool zero = true;
  for (u32 i = 0; i < NR_IO_TYPE; i++) zero = zero && !fs->iostat[i] && !fs->iostat_prev[i];
  KT_EXPECT_TRUE(t, zero);
  kfree(m);
}

// The inline and compressed inode counts follow each inode's state: a state seen again adds nothing,
// a bit that goes takes its count back, a changed saved-block count moves the total by the change, and
// an evicted inode takes out what it added.
void t_inode_kind_counts(struct ktest *t) {
  made_fs *m = make(4);
  KT_ASSERT_TRUE(t, m);
  f2fs_instance *fs = &m->fs;
  spin_lock_init(&fs->inode_kind_lock);
  struct super_block *sb = (struct super_block *)kzalloc(sizeof(*sb), GFP_KERNEL);
  f2fs_mem_inode *a = (f2fs_mem_inode *)kzalloc(sizeof(*a), GFP_KERNEL);
  f2fs_mem_inode *b = (f2fs_mem_inode *)kzalloc(sizeof(*b), GFP_KERNEL);
  KT_ASSERT_TRUE(t, sb && a && b);
  sb->s_fs_private = fs;
  a->vfs_inode.i_sb = b->vfs_inode.i_sb = sb;
  a->vfs_inode.i_mode = S_IFREG | 0644;
  b->vfs_inode.i_mode = S_IFDIR | 0755;
  constexpr unsigned long XATTR = 1ul << FI_INLINE_XATTR, DATA = 1ul << FI_INLINE_DATA,
                          DENTRY = 1ul << FI_INLINE_DENTRY, COMPR = 1ul << FI_COMPRESSED_FILE;
  static const struct {
    const char *what;
    bool second;  // the step is about inode b
    unsigned long bits;
    u64 compr_blocks;
    bool gone;
    u32 xattr, data, dentry, compr;
    u64 blocks;
  } steps[] = {
      {"a: inline xattr and data", false, XATTR | DATA, 0, false, 1, 1, 0, 0, 0},
      {"a again", false, XATTR | DATA, 0, false, 1, 1, 0, 0, 0},
      {"b: inline xattr and dentries", true, XATTR | DENTRY, 0, false, 2, 1, 1, 0, 0},
      {"a: data moved to a block", false, XATTR, 0, false, 2, 0, 1, 0, 0},
      {"a: compressed, 7 saved", false, XATTR | COMPR, 7, false, 2, 0, 1, 1, 7},
      {"a: 3 saved", false, XATTR | COMPR, 3, false, 2, 0, 1, 1, 3},
      {"a: saved blocks without the compressed bit", false, XATTR, 5, false, 2, 0, 1, 0, 0},
      {"a: compressed again", false, XATTR | COMPR, 5, false, 2, 0, 1, 1, 5},
      {"b: a compressed directory is no compressed inode", true, XATTR | DENTRY | COMPR, 0, false, 2, 0, 1, 1, 5},
      {"a evicted", false, XATTR | COMPR, 5, true, 1, 0, 1, 0, 0},
      {"a evicted twice", false, XATTR | COMPR, 5, true, 1, 0, 1, 0, 0},
      {"b evicted", true, XATTR | DENTRY, 0, true, 0, 0, 0, 0, 0},
  };
  for (const auto &s : steps) {
    f2fs_mem_inode *fi = s.second ? b : a;
    fi->state_bits = s.bits;
    fi->i_compr_blocks = s.compr_blocks;
    f2fs_stat_update_inode_kinds(&fi->vfs_inode, s.gone);
    bool ok = KT_EXPECT_EQ(t, fs->inline_xattr_inodes, s.xattr);
    ok &= KT_EXPECT_EQ(t, fs->inline_data_inodes, s.data);
    ok &= KT_EXPECT_EQ(t, fs->inline_dentry_inodes, s.dentry);
    ok &= KT_EXPECT_EQ(t, fs->compressed_inodes, s.compr);
    ok &= KT_EXPECT_EQ(t, fs->compressed_blocks, s.blocks);
    if (!ok) ktest_note("step: %s", s.what);
  }
  kfree(a);
  kfree(b);
  kfree(sb);
  kfree(m);
}

void t_block_distribution(struct ktest *t) {
  made_fs *m = make(4);
  KT_ASSERT_TRUE(t, m);
  const u32 valid[4] = {0, 512, 256, 100};
  for (u32 i = 0; i < 4; i++) m->entries[i].valid_blocks = valid[i];
  m->dirty.nr_dirty[DIRTY] = 2;
  u32 bdf = 0, avg = 0;
  f2fs_block_distribution(&m->fs, &bdf, &avg);
  // (256² + 256² + 0 + 156²) / (4 × 256² / 100) and (256 + 100) / 2.
  KT_EXPECT_EQ(t, bdf, 155408u / 2621u);
  KT_EXPECT_EQ(t, avg, 178u);
  // Without dirty segments the average is 0.
  m->dirty.nr_dirty[DIRTY] = 0;
  f2fs_block_distribution(&m->fs, &bdf, &avg);
  KT_EXPECT_EQ(t, avg, 0u);
  kfree(m);
}

// The status report's bar counts whole segments of valid, invalid and free blocks against the user
// blocks, half a column per percent, and never runs past 50 columns.
void t_user_block_bar(struct ktest *t) {
  made_fs *m = make(4);
  KT_ASSERT_TRUE(t, m);
  static const struct {
    u32 user_blocks, valid_blocks, free_segments, ovp_segments;
    u32 valid, invalid, free;
  } cases[] = {
      // 195 segments of user blocks, 58 of them valid, 90 free beyond the over-provisioned 10.
      {100000, 30000, 100, 10, 14, 13, 23},
      {100000, 0, 5, 10, 0, 50, 0},          // fewer free segments than over-provisioned ones
      {51200, 51200, 100, 0, 50, 0, 0},      // full, with free segments counted past the total
      {300, 300, 0, 0, 0, 50, 0},            // less than a segment of user blocks
  };
  for (const auto &c : cases) {
    m->fs.user_block_count = c.user_blocks;
    m->sit.written_valid_blocks = c.valid_blocks;
    m->free.free_segments = c.free_segments;
    m->sm.ovp_segments = c.ovp_segments;
    u32 v = 99, i = 99, f = 99;
    f2fs_user_block_bar(&m->fs, &v, &i, &f);
    if (!(KT_EXPECT_EQ(t, v, c.valid) & KT_EXPECT_EQ(t, i, c.invalid) & KT_EXPECT_EQ(t, f, c.free)))
      ktest_note("case: %u user blocks, %u valid", c.user_blocks, c.valid_blocks);
  }
  kfree(m);
}

const struct ktest_case f2fs_stat_cases[] = {
    KTEST_CASE(t_segment_info_lines), KTEST_CASE(t_victim_bits_lines), KTEST_CASE(t_iostat_counters),
    KTEST_CASE(t_block_distribution), KTEST_CASE(t_inode_kind_counts), KTEST_CASE(t_user_block_bar),
};

}  // namespace

KTEST_SUITE(f2fs_stat, f2fs_stat_cases);
