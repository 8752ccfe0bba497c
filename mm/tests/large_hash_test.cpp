// The large hash-table allocator: the number of buckets from memory size,
// scale and bounds; tables made after start-up (linear and virtually
// contiguous) with their report; and the dentry and inode tables of
// start-up, sized by "dhash_entries=" and "ihash_entries=" when given.
#include "nolvo/gfp.h"
#include "nolvo/kernel.h"
#include "nolvo/kstrtox.h"
#include "nolvo/ktest.h"
#include "nolvo/large_hash.h"
#include "nolvo/mm.h"
#include "nolvo/printk_ringbuffer.h"
#include "nolvo/sscanf.h"
#include "nolvo/startup.h"
#include "nolvo/string.h"
#include "nolvo/vmalloc.h"

namespace {

char rec_text[512];

// The first record of the log from `seq` on that starts with `prefix`, or null.
const char *log_find(u64 seq, const char *prefix) {
  struct printk_info info;
  struct prb_record r = {&info, rec_text, sizeof(rec_text) - 1};
  size_t n = strlen(prefix);
  for (; prb_read_record(prb, seq, &r); seq = info.seq + 1) {
    rec_text[min((unsigned int)info.text_len, (unsigned int)sizeof(rec_text) - 1)] = 0;
    if (!strncmp(rec_text, prefix, n)) return rec_text;
  }
  return nullptr;
}

bool all_zero(const u8 *p, unsigned long size) {
  for (unsigned long i = 0; i < size; i++)
    if (p[i]) return false;
  return true;
}

} // namespace

static void t_bucket_counts(struct ktest *t) {
  static const struct {
    unsigned long bucket, entries;
    int scale;
    unsigned long low_pages, all_pages, low_limit, high_limit, count;
  } cases[] = {
      {4, 0, 13, 32768, 32768, 0, 0, 16384},    // 128 MiB: one bucket per 8 KiB
      {4, 0, 13, 30000, 30000, 0, 0, 16384},    // rounded up to whole MiB, then to a power of two
      {4, 0, 14, 32768, 32768, 0, 0, 8192},     // one per 16 KiB
      {4, 0, 10, 32768, 32768, 0, 0, 131072},   // a scale below the page size
      {4, 0, 14, 256, 256, 0, 0, 1024},         // at least one page of buckets
      {4, 0, 13, 229376, 262144, 0, 0, 131072}, // high memory does not count
      {8, 0, 13, 32768, 32768, 0, 0, 16384},
      {4, 1000, 13, 32768, 32768, 0, 0, 1024},  // a count asked for, to a power of two
      {4, 1ul << 30, 13, 32768, 32768, 0, 0, 2097152},  // at most a sixteenth of memory
      {4, 0, 13, 32768, 32768, 0, 4096, 4096},  // the upper bound
      {4, 0, 13, 32768, 32768, 0, 5000, 4096},  // a bound that is no power of two
      {4, 0, 13, 32768, 32768, 65536, 0, 65536},  // the lower bound
  };
  for (const auto &c : cases)
    KT_EXPECT_EQ(t, large_hash_table_entries(c.bucket, c.entries, c.scale, c.low_pages, c.all_pages, c.low_limit,
                                             c.high_limit),
                 c.count);
}

static void t_tables_after_start_up(struct ktest *t) {
  static const struct {
    unsigned long bucket, entries, high_limit;
    unsigned int log2;
    const char *report;
    bool virt;
  } cases[] = {
      {8, 1000, 0, 10, "ktest-linear hash table entries: 1024 (order: 1, 8192 bytes, linear)", false},
      // Beyond the largest block of pages: virtually contiguous.
      {8, 1ul << 20, 1ul << 20, 20, "ktest-virtual hash table entries: 1048576 (order: 11, 8388608 bytes, vmalloc)",
       true},
  };
  for (const auto &c : cases) {
    unsigned int log2 = 0, mask = 0;
    u64 seq = prb_end_seq(prb);
    const char *name = c.virt ? "ktest-virtual" : "ktest-linear";
    void *table = large_hash_table_alloc(name, c.bucket, c.entries, 0, HASH_ZERO, &log2, &mask, 0, c.high_limit);
    KT_ASSERT_TRUE(t, table);
    KT_EXPECT_EQ(t, log2, c.log2);
    KT_EXPECT_EQ(t, mask, (1u << c.log2) - 1);
    unsigned long size = c.bucket << c.log2;
    KT_EXPECT_TRUE(t, all_zero((const u8 *)table, size));
    KT_EXPECT_EQ(t, is_vmalloc_addr(table), c.virt);
    const char *line = log_find(seq, name);
    KT_EXPECT_TRUE(t, line && !strcmp(line, c.report));
    if (c.virt)
      vfree(table);
    else
      free_pages_exact(table, size);
  }
}

// The report of a start-up table, and what it says of its size: the count
// asked for on the command line (rounded up to a power of two), else one
// bucket of four bytes per 2^scale bytes of low memory.
static void check_boot_table(struct ktest *t, const char *name, const char *word) {
  char prefix[64];
  snprintf(prefix, sizeof(prefix), "%s hash table entries: ", name);
  const char *line = log_find(0, prefix);
  if (!line) {
    KT_FAIL(t, "no \"%s\" line", prefix);
    return;
  }
  long entries = 0;
  int order = -1;
  unsigned long bytes = 0;
  KT_ASSERT_EQ(t, sscanf(line + strlen(prefix), "%ld (order: %d, %lu bytes,", &entries, &order, &bytes), 3);
  KT_EXPECT_GT(t, entries, 0);
  KT_EXPECT_EQ(t, entries & (entries - 1), 0);
  KT_EXPECT_EQ(t, bytes, (unsigned long)entries * 4);
  KT_EXPECT_EQ(t, 1ul << (order + PAGE_SHIFT), bytes);
  KT_EXPECT_TRUE(t, strstr(line, " bytes, linear)"));
  const char *asked = strstr(saved_cmdline, word);
  if (asked) {
    unsigned long n = simple_strtoul(asked + strlen(word), nullptr, 0);
    KT_EXPECT_EQ(t, (unsigned long)entries, large_hash_table_entries(4, n, 13, 1, 1ul << 20, 0, 0));
  } else {
    KT_EXPECT_GE(t, bytes, PAGE_SIZE);
  }
}

static void t_start_up_tables(struct ktest *t) {
  check_boot_table(t, "Dentry cache", "dhash_entries=");
  check_boot_table(t, "Inode-cache", "ihash_entries=");
}

static const struct ktest_case large_hash_cases[] = {
    KTEST_CASE(t_bucket_counts),
    KTEST_CASE(t_tables_after_start_up),
    KTEST_CASE(t_start_up_tables),
};
KTEST_SUITE(large_hash, large_hash_cases);
KTEST_CONFIG(large_hash, "sized", "", "dhash_entries=3000 ihash_entries=0x400");
