// Sequential files: the printing helpers append whole or mark overflow;
// reads in any chunk size give the same text, a record larger than the
// buffer makes it double (buffers always start a page), seeking replays,
// a read at 0 restarts, a next that forgets the index is reported, and a
// single-record file prints once.
#include "nolvo/kernel.h"
#include "nolvo/mm_util.h"
#include "nolvo/err.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/hex.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/uio.h"
#include "nolvo/vmalloc.h"
#include "nolvo/x86/hw_irq.h"
#include "nolvo/x86/set_memory.h"

int x86_format_interrupt_counts(char *buf, size_t size, int precision);

namespace {

void t_append_or_overflow(struct ktest *t) {
  // An 8-byte buffer: text fits only with a byte to spare.
  struct append_case {
    u32 count;  // before
    const char *text;
    u32 after;
    int result;
  };
  static const append_case cases[] = {
      {0, "abc", 3, 0},  {3, "abcd", 7, 0}, {0, "abcdefg", 7, 0}, {7, "x", 8, -1},
      {0, "abcdefgh", 8, -1}, {4, "", 4, 0}, {8, "", 8, -1},  // overflowed stays so
  };
  for (const append_case &c : cases) {
    char buf[9] = "--------";
    struct seq_file m = {};
    m.buf = buf;
    m.size = 8;
    m.count = c.count;
    int r = seq_write(&m, c.text, strlen(c.text));
    if (m.count != c.after || r != c.result)
      KT_FAIL(t, "count %u + \"%s\": count %u, result %d; expected %u, %d", c.count, c.text, m.count, r, c.after,
              c.result);
    if (!r) KT_EXPECT_EQ(t, memcmp(buf + c.count, c.text, strlen(c.text)), 0);
    KT_EXPECT_EQ(t, buf[8], '\0');  // nothing written past the buffer
    // seq_puts follows the same rule.
    memcpy(buf, "--------", 8);
    m.count = c.count;
    seq_puts(&m, c.text);
    KT_EXPECT_EQ(t, m.count, c.after);
    KT_EXPECT_EQ(t, seq_has_overflowed(&m), c.result != 0);
  }
  // seq_putc may use the last byte that seq_puts may not.
  char buf[4];
  struct seq_file m = {};
  m.buf = buf;
  m.size = 4;
  m.count = 3;
  seq_putc(&m, 'z');
  KT_EXPECT_EQ(t, m.count, 4u);
  KT_EXPECT_EQ(t, buf[3], 'z');
  seq_putc(&m, 'y');
  KT_EXPECT_EQ(t, m.count, 4u);
}

// The number, padding and escaping helpers on a 16-byte buffer.
void t_formatting_helpers(struct ktest *t) {
  enum kind { ULL, ULL_W, LL, HEX, PAD, ESC, PRINTF };
  struct fmt_case {
    kind k;
    u32 count;  // text already there ('.' bytes)
    const char *delim;
    long long value;
    unsigned int width;
    const char *want;  // what follows the existing text; null: overflow
  };
  static const fmt_case cases[] = {
      {ULL, 0, " ", 1234, 0, " 1234"},
      {ULL, 0, "", 0, 0, "0"},
      {ULL, 0, ": ", 7, 0, ": 7"},
      {ULL_W, 0, nullptr, 42, 6, "    42"},
      {ULL, 14, " ", 5, 0, nullptr},     // count + 2 reaches the size
      {ULL_W, 5, " ", 1, 12, nullptr},   // the width does not fit
      {LL, 0, " ", -1234, 0, " -1234"},
      {LL, 0, "", -7, 0, "-7"},
      {LL, 0, "", (long long)0x8000000000000000ull, 0, nullptr},  // 20 characters
      {LL, 13, "", 5, 0, nullptr},
      {HEX, 0, " ", 0, 0, " 0"},
      {HEX, 0, "", 0xbeef, 8, "0000beef"},
      {HEX, 0, "", 0x123456789abcdefull, 0, "123456789abcdef"},
      {HEX, 10, "", 0x1234567, 0, nullptr},  // 7 digits after 10 bytes pass 16
      {HEX, 9, "", 0x1234567, 0, "1234567"}, // exactly to the end
      {PAD, 2, nullptr, 'x', 6, "    x"},     // pad_to 6 from count 2, then 'x'
      {PAD, 2, nullptr, 0, 17, nullptr},      // beyond the buffer
      {ESC, 0, " \t", 0, 0, "a\\040b\\011c"},
      {PRINTF, 0, nullptr, 99, 0, "<99>"},
      {PRINTF, 12, nullptr, 99, 0, nullptr},  // would end exactly at the size
  };
  for (const fmt_case &c : cases) {
    char buf[17];
    memset(buf, '.', sizeof(buf));
    struct seq_file m = {};
    m.buf = buf;
    m.size = 16;
    m.count = c.count;
    switch (c.k) {
    case ULL: seq_put_decimal_ull(&m, c.delim, (unsigned long long)c.value); break;
    case ULL_W: seq_put_decimal_ull_width(&m, c.delim, (unsigned long long)c.value, c.width); break;
    case LL: seq_put_decimal_ll(&m, c.delim, c.value); break;
    case HEX: seq_put_hex_ll(&m, c.delim, (unsigned long long)c.value, c.width); break;
    case PAD:
      m.pad_to = c.width;
      seq_pad(&m, (char)c.value);
      break;
    case ESC: seq_escape(&m, "a b\tc", c.delim); break;
    case PRINTF: seq_printf(&m, "<%d>", (int)c.value); break;
    }
    if (!c.want) {
      if (!seq_has_overflowed(&m)) KT_FAIL(t, "case %d from %u: no overflow (count %u)", (int)c.k, c.count, m.count);
      continue;
    }
    size_t n = strlen(c.want);
    if (m.count != c.count + n || memcmp(buf + c.count, c.want, n))
      KT_FAIL(t, "case %d from %u: count %u, \"%.*s\"; expected \"%s\"", (int)c.k, c.count, m.count,
              (int)(m.count > c.count ? m.count - c.count : 0), buf + c.count, c.want);
    KT_EXPECT_EQ(t, buf[16], '.');
  }
}

void t_hex_dump_and_mangle(struct ktest *t) {
  static char buf[256];
  struct seq_file m = {};
  m.buf = buf;
  m.size = sizeof(buf);
  static const u8 data[20] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 'A', 'B', 'C', 'D'};
  // A row size of 8 becomes 16.
  seq_hex_dump(&m, "p:", DUMP_PREFIX_OFFSET, 8, 1, data, sizeof(data), false);
  buf[m.count] = 0;
  KT_EXPECT_STREQ(t, buf,
                  "p:00000000: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f\n"
                  "p:00000010: 41 42 43 44\n");

  // mangle_path copies forward and escapes, unless the output would run
  // into the input it has not read yet.
  char path[32];
  memset(path, 0, sizeof(path));
  strcpy(path + 10, "a b\\c");
  char *end = mangle_path(path, path + 10, " \\");
  KT_ASSERT_TRUE(t, end != nullptr);
  *end = 0;
  KT_EXPECT_STREQ(t, path, "a\\040b\\134c");
  strcpy(path + 1, "  ");
  KT_EXPECT_TRUE(t, mangle_path(path, path + 1, " ") == nullptr);
}

// ---- reading through a file -----------------------------------------------------------------------

// An iterator over `records` records; record r prints `len(r)` bytes of a
// pattern that tells the records apart.
struct iter_state {
  int records;
  int big;              // this record prints big_len bytes
  size_t big_len;
  bool forget_index;    // next does not advance the index
  int skip;             // this record answers SEQ_SKIP
  int fail;             // this record's show fails with -EIO
  int starts, shows_big;
  bool misaligned;      // a show saw a buffer that does not start a page
};
iter_state st;

size_t rec_len(int r) { return r == st.big ? st.big_len : (size_t)(10 + (r * 7) % 40); }
char rec_char(int r, size_t i) { return i == 0 ? '<' : (char)('a' + (r + i) % 26); }

void *it_start(struct seq_file *m, loff_t *pos) {
  st.starts++;
  return *pos < st.records ? (void *)(long)(*pos + 1) : nullptr;
}
void *it_next(struct seq_file *m, void *v, loff_t *pos) {
  if (!st.forget_index) ++*pos;
  long r = (long)v;  // the record after v - 1
  return r < st.records ? (void *)(r + 1) : nullptr;
}
void it_stop(struct seq_file *m, void *v) {}
int it_show(struct seq_file *m, void *v) {
  int r = (int)(long)v - 1;
  if (((unsigned long)m->buf & (PAGE_SIZE - 1)) != 0) st.misaligned = true;
  if (r == st.big) st.shows_big++;
  if (r == st.fail) return -EIO;
  for (size_t i = 0; i < rec_len(r); i++) seq_putc(m, rec_char(r, i));
  if (m->count == m->size) return 0;  // overflowed
  return r == st.skip ? SEQ_SKIP : 0;
}
const struct seq_ops it_ops = {it_start, it_stop, it_next, it_show};

// The whole text the iterator gives.
size_t expected_text(char *out, size_t size) {
  size_t n = 0;
  for (int r = 0; r < st.records; r++) {
    if (r == st.skip) continue;
    for (size_t i = 0; i < rec_len(r); i++) {
      if (n < size) out[n] = rec_char(r, i);
      n++;
    }
  }
  return n;
}

struct file seq_test_file;

void open_iter(struct ktest *t, const iter_state &s) {
  st = s;
  seq_test_file = {};
  KT_EXPECT_EQ(t, seq_open(&seq_test_file, &it_ops), 0);
}

ssize_t read_at(struct file *f, char *buf, size_t len, loff_t *pos) {
  struct kvec iov = {buf, len};
  struct iov_iter iter;
  struct kiocb kiocb = {};
  kiocb.ki_file = f;
  kiocb.ki_pos = *pos;
  iov_iter_kvec(&iter, READ, &iov, 1, len);
  ssize_t r = seq_read_iter(&kiocb, &iter);
  *pos = kiocb.ki_pos;
  return r;
}

struct seq_file *seq_of(struct file *f) { return (struct seq_file *)f->private_data; }

// The text read in chunks of `chunk` bytes, into out.
size_t read_all(struct ktest *t, struct file *f, char *out, size_t size, size_t chunk) {
  loff_t pos = 0;
  size_t n = 0;
  for (;;) {
    ssize_t r = read_at(f, out + n, min(chunk, size - n), &pos);
    if (r < 0) {
      KT_FAIL(t, "read at %lld: %zd", pos, r);
      break;
    }
    if (!r) break;
    n += (size_t)r;
    if (n == size) break;
  }
  return n;
}

// The expected and the read text, held only while the suite runs.
struct read_texts {
  char want[70000], got[70000];
};
read_texts *texts;

int texts_alloc(void) {
  texts = (read_texts *)kvzalloc(sizeof(*texts), GFP_KERNEL);
  return texts ? 0 : -ENOMEM;
}

void texts_free(void) {
  kvfree(texts);
  texts = nullptr;
}

void t_chunked_reads_agree(struct ktest *t) {
  static const size_t chunks[] = {1, 7, 100, 4096, 70000};
  iter_state s = {};
  s.records = 300;  // about 8 KiB of text over several buffers' worth of reads
  s.big = s.skip = s.fail = -1;
  st = s;
  size_t len = expected_text(texts->want, sizeof(texts->want));
  for (size_t chunk : chunks) {
    open_iter(t, s);
    size_t n = read_all(t, &seq_test_file, texts->got, sizeof(texts->got), chunk);
    if (n != len || memcmp(texts->got, texts->want, len)) KT_FAIL(t, "chunk %zu: %zu bytes, expected %zu", chunk, n, len);
    // A sequential reader never restarts the iteration from record 0:
    // one start per read call at most, and the buffer stays one page.
    KT_EXPECT_EQ(t, seq_of(&seq_test_file)->size, (u32)PAGE_SIZE);
    KT_EXPECT_FALSE(t, st.misaligned);
    seq_release(nullptr, &seq_test_file);
  }
  // A skipped record leaves no text.
  s.skip = 5;
  st = s;
  len = expected_text(texts->want, sizeof(texts->want));
  open_iter(t, s);
  size_t n = read_all(t, &seq_test_file, texts->got, sizeof(texts->got), 33);
  KT_EXPECT_EQ(t, n, len);
  KT_EXPECT_EQ(t, memcmp(texts->got, texts->want, len), 0);
  seq_release(nullptr, &seq_test_file);
}

void t_large_record_doubles_buffer(struct ktest *t) {
  struct grow_case {
    size_t big_len;
    u32 size_after;
    int shows;  // of the big record: one per size tried
  };
  static const grow_case cases[] = {
      {4095, 4096, 1},    // fits with a byte to spare
      {4096, 8192, 2},    // fills the page: overflow, then 8192
      {10000, 16384, 3},  // 4096, 8192, 16384
      {40000, 65536, 5},  // up to 64 KiB (past the page allocator's cheap sizes)
  };
  for (const grow_case &c : cases) {
    iter_state s = {};
    s.records = 4;
    s.big = 0;
    s.big_len = c.big_len;
    s.skip = s.fail = -1;
    open_iter(t, s);
    size_t len = expected_text(texts->want, sizeof(texts->want));
    size_t n = read_all(t, &seq_test_file, texts->got, sizeof(texts->got), 70000);
    KT_EXPECT_EQ(t, n, len);
    KT_EXPECT_EQ(t, memcmp(texts->got, texts->want, len), 0);
    KT_EXPECT_EQ(t, seq_of(&seq_test_file)->size, c.size_after);
    KT_EXPECT_EQ(t, st.shows_big, c.shows);
    KT_EXPECT_FALSE(t, st.misaligned);
    seq_release(nullptr, &seq_test_file);
  }
  // Buffers made for single-record files of odd sizes start a page too.
  static const size_t sizes[] = {1, 5000, 40000, 200000};
  for (size_t size : sizes) {
    void *b = seq_buf_alloc(size);
    KT_ASSERT_TRUE(t, b != nullptr);
    KT_EXPECT_EQ(t, (unsigned long)b & (PAGE_SIZE - 1), 0ul);
    memset(b, 0x5a, size);
    seq_buf_free(b, size);
  }
}

void t_seek_and_restart(struct ktest *t) {
  iter_state s = {};
  s.records = 20;
  s.big = s.skip = s.fail = -1;
  open_iter(t, s);
  size_t len = expected_text(texts->want, sizeof(texts->want));
  struct file *f = &seq_test_file;

  // Into the middle of record 2: the read starts inside its text.
  loff_t mid = (loff_t)(rec_len(0) + rec_len(1) + 3);
  KT_EXPECT_EQ(t, seq_lseek(f, mid, SEEK_SET), mid);
  loff_t pos = f->f_pos;
  ssize_t r = read_at(f, texts->got, 20, &pos);
  KT_ASSERT_EQ(t, r, 20);
  KT_EXPECT_EQ(t, memcmp(texts->got, texts->want + mid, 20), 0);
  // Relative seeks count from the file position; bad seeks change nothing.
  f->f_pos = pos;
  KT_EXPECT_EQ(t, seq_lseek(f, -10, SEEK_CUR), pos - 10);
  KT_EXPECT_EQ(t, seq_lseek(f, -1, SEEK_SET), (loff_t)-EINVAL);
  KT_EXPECT_EQ(t, seq_lseek(f, 0, SEEK_END), (loff_t)-EINVAL);
  pos = f->f_pos;
  KT_EXPECT_EQ(t, read_at(f, texts->got, 5, &pos), 5);
  KT_EXPECT_EQ(t, memcmp(texts->got, texts->want + mid + 10, 5), 0);
  // A seek past the end leaves nothing to read.
  KT_EXPECT_EQ(t, seq_lseek(f, (loff_t)len + 5, SEEK_SET), (loff_t)len + 5);
  pos = f->f_pos;
  KT_EXPECT_EQ(t, read_at(f, texts->got, 5, &pos), 0);

  // A read at position 0 begins the iteration again.
  int starts = st.starts;
  pos = 0;
  KT_EXPECT_EQ(t, read_at(f, texts->got, 4, &pos), 4);
  KT_EXPECT_EQ(t, memcmp(texts->got, texts->want, 4), 0);
  KT_EXPECT_GT(t, st.starts, starts);
  seq_release(nullptr, f);

  // A failing show is the read's error; the next read at 0 starts afresh.
  s.fail = 3;
  open_iter(t, s);
  pos = 0;
  size_t first = rec_len(0) + rec_len(1) + rec_len(2);
  KT_EXPECT_EQ(t, read_at(f, texts->got, sizeof(texts->got), &pos), (ssize_t)first);
  KT_EXPECT_EQ(t, read_at(f, texts->got, sizeof(texts->got), &pos), (ssize_t)-EIO);
  seq_release(nullptr, f);
}

void t_buggy_next_reported(struct ktest *t) {
  iter_state s = {};
  s.records = 5;
  s.big = s.skip = s.fail = -1;
  s.forget_index = true;
  open_iter(t, s);
  size_t len = expected_text(texts->want, sizeof(texts->want));
  static ktest_capture_buffer<2048> log;
  log.start();
  size_t n = read_all(t, &seq_test_file, texts->got, sizeof(texts->got), 70000);
  log.stop();
  KT_EXPECT_EQ(t, n, len);
  KT_EXPECT_EQ(t, memcmp(texts->got, texts->want, len), 0);
  KT_EXPECT_TRUE(t, log.has("seq_file: buggy .next function"));
  KT_EXPECT_TRUE(t, log.has("did not update position index"));
  // The index moved on although next left it alone.
  KT_EXPECT_GE(t, seq_of(&seq_test_file)->index, (s64)s.records);
  seq_release(nullptr, &seq_test_file);
}

int single_shows;
int single_show(struct seq_file *m, void *v) {
  single_shows++;
  seq_printf(m, "one %s\n", (const char *)m->private_data);
  return 0;
}

void t_single_open(struct ktest *t) {
  struct file *f = &seq_test_file;
  *f = {};
  single_shows = 0;
  KT_ASSERT_EQ(t, single_open(f, single_show, (void *)"record"), 0);
  loff_t pos = 0;
  KT_EXPECT_EQ(t, read_at(f, texts->got, sizeof(texts->got), &pos), 11);
  KT_EXPECT_EQ(t, memcmp(texts->got, "one record\n", 11), 0);
  KT_EXPECT_EQ(t, read_at(f, texts->got, sizeof(texts->got), &pos), 0);
  KT_EXPECT_EQ(t, single_shows, 1);
  // Reading from the middle replays the one record.
  pos = 4;
  KT_EXPECT_EQ(t, read_at(f, texts->got, sizeof(texts->got), &pos), 7);
  KT_EXPECT_EQ(t, memcmp(texts->got, "record\n", 7), 0);
  single_release(nullptr, f);

  // With a buffer of its own size.
  *f = {};
  KT_ASSERT_EQ(t, single_open_size(f, single_show, (void *)"x", 10000), 0);
  KT_EXPECT_EQ(t, seq_of(f)->size, 10000u);
  KT_EXPECT_EQ(t, (unsigned long)seq_of(f)->buf & (PAGE_SIZE - 1), 0ul);
  pos = 0;
  KT_EXPECT_EQ(t, read_at(f, texts->got, sizeof(texts->got), &pos), 6);
  single_release(nullptr, f);
  *f = {};
  KT_EXPECT_EQ(t, single_open_size(f, single_show, nullptr, 0x7ffff001u), -ENOMEM);
  KT_EXPECT_TRUE(t, f->private_data == nullptr);
}

// The list helpers walk a list by index.
void t_list_helpers(struct ktest *t) {
  struct item {
    struct list_head link;
    struct hlist_node hlink;
  };
  static item items[3];
  LIST_HEAD(head);
  struct hlist_head hhead = HLIST_HEAD_INIT;
  for (int i = 2; i >= 0; i--) {
    list_add(&items[i].link, &head);
    hlist_add_head(&items[i].hlink, &hhead);
  }
  KT_EXPECT_TRUE(t, seq_list_start(&head, 1) == &items[1].link);
  KT_EXPECT_TRUE(t, seq_list_start(&head, 3) == nullptr);
  KT_EXPECT_TRUE(t, seq_list_start_head(&head, 0) == &head);
  KT_EXPECT_TRUE(t, seq_list_start_head(&head, 1) == &items[0].link);
  loff_t pos = 0;
  KT_EXPECT_TRUE(t, seq_list_next(&items[1].link, &head, &pos) == &items[2].link);
  KT_EXPECT_TRUE(t, seq_list_next(&items[2].link, &head, &pos) == nullptr);
  KT_EXPECT_EQ(t, pos, 2);
  KT_EXPECT_TRUE(t, seq_hlist_start_head(&hhead, 0) == SEQ_START_TOKEN);
  KT_EXPECT_TRUE(t, seq_hlist_start_head(&hhead, 2) == &items[1].hlink);
  KT_EXPECT_TRUE(t, seq_hlist_next(SEQ_START_TOKEN, &hhead, &pos) == &items[0].hlink);
  KT_EXPECT_TRUE(t, seq_hlist_next(&items[2].hlink, &hhead, &pos) == nullptr);
  int cpu = -1;
  KT_EXPECT_TRUE(t, seq_hlist_start_percpu(&hhead, &cpu, 2) == &items[2].hlink);
  KT_EXPECT_EQ(t, cpu, 0);
  KT_EXPECT_TRUE(t, seq_hlist_next_percpu(&items[2].hlink, &hhead, &cpu, &pos) == nullptr);
  KT_EXPECT_EQ(t, cpu, 1);
}

// The platform's rows of /proc/meminfo and /proc/interrupts go into the file.
void t_platform_rows(struct ktest *t) {
  static char buf[4096], text[4096];
  struct seq_file m = {};
  m.buf = buf;
  m.size = sizeof(buf);
  x86_meminfo_direct_map(&m);
  int n = x86_meminfo_direct_map_format(text, sizeof(text));
  KT_ASSERT_GE(t, n, 1);
  KT_EXPECT_EQ(t, m.count, (u32)n);
  KT_EXPECT_EQ(t, memcmp(buf, text, (size_t)n), 0);

  m.count = 0;
  unsigned long flags = arch_local_irq_save();  // the counts hold still
  KT_EXPECT_EQ(t, x86_show_interrupt_counts(&m, 3), 0);
  n = x86_format_interrupt_counts(text, sizeof(text), 3);
  arch_local_irq_restore(flags);
  KT_ASSERT_GE(t, n, 1);
  KT_EXPECT_EQ(t, m.count, (u32)n);
  KT_EXPECT_EQ(t, memcmp(buf, text, (size_t)n), 0);
}

const struct ktest_case seq_file_cases[] = {
    KTEST_CASE(t_append_or_overflow),
    KTEST_CASE(t_formatting_helpers),
    KTEST_CASE(t_hex_dump_and_mangle),
    KTEST_CASE(t_chunked_reads_agree),
    KTEST_CASE(t_large_record_doubles_buffer),
    KTEST_CASE(t_seek_and_restart),
    KTEST_CASE(t_buggy_next_reported),
    KTEST_CASE(t_single_open),
    KTEST_CASE(t_list_helpers),
    KTEST_CASE(t_platform_rows),
};

} // namespace

KTEST_SUITE_SETUP(seq_file, seq_file_cases, texts_alloc, texts_free);
