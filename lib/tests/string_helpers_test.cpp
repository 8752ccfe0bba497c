// Tests of size formatting, escaping, unescaping, quotable copies,
// hexadecimal conversions and hex-dump lines.
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/console.h"
#include "nolvo/errno.h"
#include "nolvo/hex.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/mm.h"
#include "nolvo/err.h"
#include "nolvo/file.h"
#include "nolvo/namei_dir.h"
#include "nolvo/open.h"
#include "nolvo/sched.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/string_helpers.h"
#include "../../mm/memory/tests/fault_space.h"

namespace {

// Feeds tables of inputs and single calls to the string helpers and compares the text, the
// returned length and the bytes around the output. Most buffers of limited size are first filled
// with this byte, so that untouched() can show where writing stopped. Table loops print a note
// naming the row that failed. The command-line test borrows a separate address space, the path
// test makes a file and removes it again, and the printk tests share one capture buffer, which
// they read after the capture has ended.
constexpr char canary = '\x5a';

// True when buf[from..to) still holds the canary.
bool untouched(const char *buf, size_t from, size_t to) {
  // The range is half open, and an empty one counts as untouched.
  for (size_t i = from; i < to; i++)
    if (buf[i] != canary) return false;
  return true;
}

// ---- string_get_size ----

struct size_case {
  u64 size;
  // Block size in bytes. The amount shown is size times blk, which may need more than 64 bits.
  u64 blk;
  enum string_size_units units;
  const char *expect;
};

// Results carry about three significant digits. 999999 bytes round to 1000 kB and do not move on
// to MB, and 9995 bytes round up to 10.00 kB. 123456789 blocks of 512 are 63209875968 bytes, so
// 63.2 GB. In the ZiB row 2^32 * 2^40 = 2^72, four times 2^70. Past the largest named unit the
// text is UNK: 2^128 is 256 * 2^120.
const size_case size_cases[] = {
    {1000, 1, STRING_UNITS_10, "1.00 kB"},
    {1023, 1, STRING_UNITS_2, "1023 B"},
    {1536, 1, STRING_UNITS_2, "1.50 KiB"},
    {999999, 1, STRING_UNITS_10, "1000 kB"},  // carry stays in the unit
    {1048575, 1, STRING_UNITS_2, "1024 KiB"},
    {9995, 1, STRING_UNITS_10, "10.00 kB"},
    {0, 1, STRING_UNITS_10, "0 B"},
    {0, 512, STRING_UNITS_2, "0 B"},
    {4096, 0, STRING_UNITS_2, "0 B"},
    {999, 1, STRING_UNITS_10, "999 B"},
    {512, 8, STRING_UNITS_2, "4.00 KiB"},
    {123456789, 512, STRING_UNITS_10, "63.2 GB"},
    {1ULL << 40, 1, STRING_UNITS_2, "1.00 TiB"},
    {1000000000000000000ULL, 1, STRING_UNITS_10, "1.00 EB"},
    {1ULL << 32, 1ULL << 40, STRING_UNITS_2, "4.00 ZiB"},  // both factors reduced first
    {~0ULL, 1, STRING_UNITS_10, "18.4 EB"},
    {~0ULL, 1ULL << 20, STRING_UNITS_2, "16.0 YiB"},
    {~0ULL, ~0ULL, STRING_UNITS_10, "340 UNK"},
    {~0ULL, ~0ULL, STRING_UNITS_2, "256 UNK"},
};

void t_get_size(struct ktest *t) {
  for (const size_case &c : size_cases) {
    char buf[32];
    string_get_size(c.size, c.blk, c.units, buf, sizeof(buf));
    if (!KT_EXPECT_STREQ(t, buf, c.expect))
      ktest_note("size %llu block %llu units %d\n", (unsigned long long)c.size,
                 (unsigned long long)c.blk, (int)c.units);
  }
}

void t_get_size_short_buffer(struct ktest *t) {
  char buf[8];
  memset(buf, canary, sizeof(buf));
  // A size of 5 leaves four characters and the terminator, so "1.50 KiB" is cut to "1.50".
  string_get_size(1536, 1, STRING_UNITS_2, buf, 5);
  KT_EXPECT_STREQ(t, buf, "1.50");
  KT_EXPECT_TRUE(t, untouched(buf, 5, sizeof(buf)));

  memset(buf, canary, sizeof(buf));
  // With a size of zero not even a terminator may be written.
  string_get_size(1536, 1, STRING_UNITS_2, buf, 0);
  KT_EXPECT_TRUE(t, untouched(buf, 0, sizeof(buf)));
}

// ---- string_unescape ----

struct unescape_case {
  const char *src;
  // The classes of escapes to convert; the backslash of an escape outside them is copied as it
  // stands.
  unsigned int flags;
  size_t size;  // destination size; 0: unlimited
  const char *expect;
  int len;  // bytes written (the output may hold NUL bytes)
};

// Octal escapes take at most three digits: \1234 becomes S (octal 123) followed by a plain 4. The
// value is reduced to one byte, so \777 gives 0xff. Hexadecimal escapes take one or two digits. In
// the bounded rows an escape is converted only while at least three bytes of the destination are
// left, the terminator included: with size 3, "\n\n" in escaped form yields one newline and then a
// bare backslash.
const unescape_case unescape_cases[] = {
    {"\\x41", UNESCAPE_HEX, 0, "A", 1},
    {"\\xg", UNESCAPE_HEX, 0, "\\xg", 3},
    {"\\x4", UNESCAPE_HEX, 0, "\x04", 1},
    {"\\x414", UNESCAPE_HEX, 0, "A4", 2},
    {"\\xFf", UNESCAPE_HEX, 0, "\xff", 1},
    {"\\x41", UNESCAPE_ANY & ~UNESCAPE_HEX, 0, "\\x41", 4},
    {"a\\nb\\tc\\r\\f\\v", UNESCAPE_SPACE, 0, "a\nb\tc\r\f\v", 8},
    {"\\n", UNESCAPE_OCTAL | UNESCAPE_HEX | UNESCAPE_SPECIAL, 0, "\\n", 2},
    {"\\101\\1234\\7z", UNESCAPE_OCTAL, 0, "AS4\az", 5},
    {"\\777", UNESCAPE_OCTAL, 0, "\xff", 1},
    {"\\0x", UNESCAPE_OCTAL, 0, "\0x", 2},
    {"\\8", UNESCAPE_OCTAL, 0, "\\8", 2},
    {"\\\"\\\\\\a\\e", UNESCAPE_SPECIAL, 0, "\"\\\a\x1b", 4},
    {"\\e", UNESCAPE_ANY & ~UNESCAPE_SPECIAL, 0, "\\e", 2},
    // The byte after an unused backslash is scanned like any other: here it
    // begins an escape of its own.
    {"\\\\n", UNESCAPE_SPACE, 0, "\\\n", 2},
    {"\\\\101", UNESCAPE_OCTAL, 0, "\\A", 2},
    {"\\\\n", UNESCAPE_SPACE | UNESCAPE_SPECIAL, 0, "\\n", 2},
    {"abc\\", UNESCAPE_ANY, 0, "abc\\", 4},
    {"\\q", UNESCAPE_ANY, 0, "\\q", 2},
    {"", UNESCAPE_ANY, 0, "", 0},
    // Bounded destinations.
    {"abcdef", UNESCAPE_ANY, 4, "abc", 3},
    {"abcdef", UNESCAPE_ANY, 1, "", 0},
    {"\\n\\n", UNESCAPE_SPACE, 4, "\n\n", 2},
    {"\\n\\n", UNESCAPE_SPACE, 3, "\n\\", 2},  // no room for a second escape
    {"a\\n", UNESCAPE_SPACE, 3, "a\\", 2},
    {"\\x41\\x42", UNESCAPE_HEX, 3, "A\\", 2},
    {"\\x41\\x42", UNESCAPE_HEX, 4, "AB", 2},
};

void t_unescape(struct ktest *t) {
  for (const unescape_case &c : unescape_cases) {
    // Rows with size 0 set no limit, so this must be larger than the longest output in the table.
    char buf[32];
    memset(buf, canary, sizeof(buf));
    int n = string_unescape(c.src, buf, c.size, c.flags);
    bool ok = KT_EXPECT_EQ(t, n, c.len);
    // Compared by length because an output may contain NUL bytes, as in the row for \0x.
    ok &= KT_EXPECT_MEMEQ(t, buf, c.expect, (size_t)c.len);
    // The terminator is written but not counted in the result.
    ok &= KT_EXPECT_EQ(t, buf[c.len], '\0');
    // A size of 0 means unlimited here, so there is no boundary to check for those rows.
    if (c.size) ok &= KT_EXPECT_TRUE(t, untouched(buf, c.size, sizeof(buf)));
    if (!ok) ktest_note("unescape \"%s\" flags %#x size %u\n", c.src, c.flags, (unsigned)c.size);
  }
}

void t_unescape_inplace(struct ktest *t) {
  char buf[] = "tab\\there\\x21\\101\\\"q\\\"";
  // Working in place is possible because an escape is longer than the byte it stands for, so
  // writing cannot overtake reading. The 13 bytes are "tab", a tab, "here", "!", "A" and the
  // quoted q.
  int n = string_unescape_any_inplace(buf);
  KT_EXPECT_EQ(t, n, 13);
  KT_EXPECT_STREQ(t, buf, "tab\there!A\"q\"");
}

// ---- string_escape_mem ----

// Byte strings with their lengths: they may hold NUL bytes.
#define BYTES(lit) lit, sizeof(lit) - 1

struct escape_case {
  const char *src;
  size_t len;
  unsigned int flags;
  // When set, the characters that may be escaped; others are copied whatever the flags say.
  const char *only;
  const char *expect;
  size_t expect_len;
};

// BYTES supplies a pointer and a length together, without the literal's own terminator. ESCAPE_NP
// spares printable characters; without it ESCAPE_OCTAL turns even "ab" into \141\142. Where
// several classes fit, a tab takes the space form before octal, and a newline with octal and hex
// selected becomes \012. One source literal is split before "b" because the compiler would
// otherwise read that letter as another hex digit.
const escape_case escape_cases[] = {
    {BYTES("hello, world"), ESCAPE_ANY_NP, nullptr, BYTES("hello, world")},
    {BYTES("\0"), ESCAPE_ANY_NP, nullptr, BYTES("\\0")},
    {BYTES("a\tb\nc\vd\fe\rf"), ESCAPE_SPACE, nullptr, BYTES("a\\tb\\nc\\vd\\fe\\rf")},
    {BYTES("\x1b\\\a"), ESCAPE_SPECIAL, nullptr, BYTES("\\e\\\\\\a")},
    {BYTES("\x7f\x80"), ESCAPE_OCTAL, nullptr, BYTES("\\177\\200")},
    {BYTES("ab"), ESCAPE_OCTAL, nullptr, BYTES("\\141\\142")},
    {BYTES("\xff\x01"), ESCAPE_HEX, nullptr, BYTES("\\xff\\x01")},
    {BYTES("a\x01" "b"), ESCAPE_NP | ESCAPE_HEX, nullptr, BYTES("a\\x01b")},
    {BYTES("\x01"), ESCAPE_SPACE | ESCAPE_SPECIAL | ESCAPE_NULL, nullptr, BYTES("\x01")},
    {BYTES("a\tb"), ESCAPE_NP, nullptr, BYTES("a\tb")},  // candidates, but no class selected
    // The first class that applies wins.
    {BYTES("\t"), ESCAPE_SPACE | ESCAPE_OCTAL | ESCAPE_HEX, nullptr, BYTES("\\t")},
    {BYTES("\n"), ESCAPE_OCTAL | ESCAPE_HEX, nullptr, BYTES("\\012")},
    {BYTES("\0"), ESCAPE_NULL | ESCAPE_OCTAL, nullptr, BYTES("\\0")},
    {BYTES("\\"), ESCAPE_SPECIAL | ESCAPE_HEX, nullptr, BYTES("\\\\")},
    // Hard space counts as printable, bytes from 0x80 to 0x9f do not.
    {BYTES("\xa0\x9f\xe9"), ESCAPE_NP | ESCAPE_OCTAL, nullptr, BYTES("\xa0\\237\xe9")},
    {BYTES(" ~"), ESCAPE_ANY_NP, nullptr, BYTES(" ~")},
    // The "only" set limits the candidates.
    {BYTES("abcb"), ESCAPE_HEX, "b", BYTES("a\\x62c\\x62")},
    {BYTES("a\tb\n"), ESCAPE_SPACE, "\n", BYTES("a\tb\\n")},
    {BYTES("a\0b"), ESCAPE_ANY, "a", BYTES("\\141\0b")},
};

void t_escape(struct ktest *t) {
  for (const escape_case &c : escape_cases) {
    char buf[64];
    memset(buf, canary, sizeof(buf));
    int n = string_escape_mem(c.src, c.len, buf, sizeof(buf), c.flags, c.only);
    bool ok = KT_EXPECT_EQ(t, n, (int)c.expect_len);
    ok &= KT_EXPECT_MEMEQ(t, buf, c.expect, c.expect_len);
    // The output is not a C string, so callers have to go by the returned length.
    ok &= KT_EXPECT_TRUE(t, untouched(buf, c.expect_len, sizeof(buf)));  // no terminator
    // The row is named by its index, since the source may hold NUL bytes and unprintable
    // characters.
    if (!ok) ktest_note("escape case %u flags %#x\n", (unsigned)(&c - escape_cases), c.flags);
  }
}

void t_escape_bounded(struct ktest *t) {
  static const char src[] = "ab\ncd\x01";
  const char *full = "ab\\ncd\\001";
  const size_t full_len = strlen(full);
  // Covers sizes from nothing to one more than the 10 bytes needed. With size 3 the buffer gets a,
  // b and a backslash, while the result is still 10; a result greater than the size therefore
  // tells the caller that the output was cut.
  for (size_t osz = 0; osz <= full_len + 1; osz++) {
    char buf[16];
    memset(buf, canary, sizeof(buf));
    int n = string_escape_mem(src, sizeof(src) - 1, buf, osz, ESCAPE_ANY_NP, nullptr);
    size_t got = osz < full_len ? osz : full_len;
    bool ok = KT_EXPECT_EQ(t, n, (int)full_len);
    ok &= KT_EXPECT_MEMEQ(t, buf, full, got);
    ok &= KT_EXPECT_TRUE(t, untouched(buf, got, sizeof(buf)));
    if (!ok) ktest_note("output size %u\n", (unsigned)osz);
  }
  // Measuring only: no destination at all.
  KT_EXPECT_EQ(t, string_escape_mem(src, sizeof(src) - 1, nullptr, 0, ESCAPE_ANY_NP, nullptr),
               (int)full_len);
}

void t_escape_ascii(struct ktest *t) {
  static const char src[] = "a\"b\\c\x01\xe9 ~\x7f";
  // Quotes and backslashes are escaped although printable, and so is 0xe9, which string_escape_mem
  // leaves alone under ESCAPE_NP. Space and tilde stay. The full text has 25 bytes.
  const char *full = "a\\x22b\\x5cc\\x01\\xe9 ~\\x7f";
  const size_t full_len = strlen(full);
  char buf[48];
  memset(buf, canary, sizeof(buf));
  KT_EXPECT_EQ(t, string_escape_mem_ascii(src, sizeof(src) - 1, buf, sizeof(buf)), (int)full_len);
  KT_EXPECT_MEMEQ(t, buf, full, full_len);
  KT_EXPECT_TRUE(t, untouched(buf, full_len, sizeof(buf)));

  memset(buf, canary, sizeof(buf));
  KT_EXPECT_EQ(t, string_escape_mem_ascii(src, sizeof(src) - 1, buf, 7), (int)full_len);
  // Seven bytes end with the backslash that begins \x5c.
  KT_EXPECT_MEMEQ(t, buf, full, 7);  // cut inside an escape
  KT_EXPECT_TRUE(t, untouched(buf, 7, sizeof(buf)));
}

void t_kstrdup_quotable(struct ktest *t) {
  char *q = kstrdup_quotable("a\tb\"c\\d\x1b\x01\f\n\r\v\a~", GFP_KERNEL);
  KT_ASSERT_TRUE(t, q != nullptr);
  // The control byte 0x01 comes through unchanged, while tab, newline, escape, bell, quote and
  // backslash become \x and two digits. The copy belongs to the caller, who frees it.
  KT_EXPECT_STREQ(t, q, "a\\x09b\\x22c\\x5cd\\x1b\x01\\x0c\\x0a\\x0d\\x0b\\x07~");
  kfree(q);

  q = kstrdup_quotable("", GFP_KERNEL);
  KT_ASSERT_TRUE(t, q != nullptr);
  KT_EXPECT_STREQ(t, q, "");
  kfree(q);

  // A null source yields null, unlike the empty string, which yields an allocated empty copy.
  KT_EXPECT_TRUE(t, kstrdup_quotable(nullptr, GFP_KERNEL) == nullptr);
}

// The command line of a task whose arguments sit in user memory: inner NULs
// become spaces, trailing ones go, at most 4095 bytes are read.
void t_kstrdup_quotable_cmdline(struct ktest *t) {
  constexpr unsigned long args = 0x10000000UL;
  fault_space::case_space mm(t);
  KT_ASSERT_TRUE(t, mm);
  // Two pages, enough for the 5000 bytes written further down.
  KT_ASSERT_TRUE(t, fault_space::area_add(mm, args, args + 2 * 4096, fault_space::RW) != nullptr);
  auto body = [&] {
    // The reader looks at a process: the adopting thread stands in for one.
    struct task_struct *self = current_task;
    // Saved so that the thread gets its kernel-thread mark back before the body ends.
    unsigned int flags = self->flags;
    self->flags &= ~PF_KTHREAD;
    char *q = kstrdup_quotable_cmdline(self, GFP_KERNEL);  // no arguments set up yet
    KT_EXPECT_STREQ(t, q, "");
    kfree(q);

    static const char line[] = "prog\0-v\0a\"b\tc\0\0";
    // sizeof counts the literal's own terminator as well, so 16 bytes are written: 13 up to the
    // last letter and three NULs.
    KT_EXPECT_TRUE(t, fault_space::user_write(args, line, sizeof(line)));  // three NULs at the end
    mm->arg_start = args;
    mm->arg_end = args + sizeof(line);
    q = kstrdup_quotable_cmdline(self, GFP_KERNEL);
    // The two inner NULs have become spaces, and the quote and tab are escaped.
    KT_EXPECT_STREQ(t, q, "prog -v a\\x22b\\x09c");
    kfree(q);

    KT_EXPECT_TRUE(t, fault_space::user_fill(args, 'a', 5000));
    mm->arg_end = args + 5000;
    // Puts an empty environment directly behind the arguments, which contain no NUL at all in this
    // round.
    mm->env_start = mm->env_end = args + 5000;
    q = kstrdup_quotable_cmdline(self, GFP_KERNEL);
    // One byte of a 4096-byte page is left for the terminator, so 4095 characters remain of 5000
    // and index 4094 is the last.
    KT_EXPECT_TRUE(t, q && strlen(q) == 4095 && q[4094] == 'a');
    kfree(q);
    self->flags = flags;
  };
  fault_space::run_in(mm, body);
}

// A file's path made quotable, and the fixed text for no file.
void t_kstrdup_quotable_file(struct ktest *t) {
  char *q = kstrdup_quotable_file(nullptr, GFP_KERNEL);
  // Even the fixed text is a copy of its own, freed like the others.
  KT_EXPECT_STREQ(t, q, "<unknown>");
  kfree(q);

  init_mkdir("/kt-quotable", 0755);
  // The name holds a tab and a quote, the two characters expected as \x09 and \x22 below.
  struct file *f = filp_open("/kt-quotable/a\tb\"c", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  KT_ASSERT_TRUE(t, !IS_ERR(f));
  q = kstrdup_quotable_file(f, GFP_KERNEL);
  KT_EXPECT_STREQ(t, q, "/kt-quotable/a\\x09b\\x22c");
  kfree(q);
  // Drops the reference at once and not later, so the file is closed before its name is removed.
  __fput_sync(f);
  KT_EXPECT_EQ(t, init_unlink("/kt-quotable/a\tb\"c"), 0);
  // The directory can be removed only once it is empty, hence after the unlink.
  KT_EXPECT_EQ(t, init_rmdir("/kt-quotable"), 0);
}

// The first n strings and the array go back to the allocator, and nothing
// else: counted in the allocator's class of 1 KiB objects, which all of
// them use.
void t_kfree_strarray(struct ktest *t) {
  struct kmem_cache *c = kmalloc_class_for(1024, GFP_KERNEL);
  // Makes sure the counts below see every allocation: 800 bytes are an array of 200 four-byte
  // pointers, and 601 are one string with its terminator.
  KT_ASSERT_TRUE(t, c == kmalloc_class_for(800, GFP_KERNEL) && c == kmalloc_class_for(601, GFP_KERNEL));
  static char text[601];
  // Leaves the last byte at its static zero, so the text is 600 characters long.
  memset(text, 's', sizeof(text) - 1);
  // Other code may hold objects of this class, so the test compares against a starting count
  // instead of zero.
  const long before = c->live;
  char **arr = (char **)kmalloc_array(200, sizeof(char *), GFP_KERNEL);
  KT_ASSERT_TRUE(t, arr != nullptr);
  arr[0] = kstrdup(text, GFP_KERNEL);
  arr[1] = nullptr;  // kfree of null is allowed
  arr[2] = kstrdup(text, GFP_KERNEL);
  // Kept in a local as well, because the array that holds it is gone after kfree_strarray.
  char *beyond = arr[3] = kstrdup(text, GFP_KERNEL);  // past n: not the array's to free
  KT_ASSERT_TRUE(t, arr[0] && arr[2] && beyond);
  // Four objects: the array and the strings at indexes 0, 2 and 3.
  KT_EXPECT_EQ(t, c->live, before + 4);
  kfree_strarray(arr, 3);
  // Strings 0 and 2 and the array have been freed, leaving one object beyond the starting count.
  KT_EXPECT_EQ(t, c->live, before + 1);
  kfree(beyond);
  // A null array is accepted whatever the count; the unchanged counter shows that nothing was
  // freed.
  kfree_strarray(nullptr, 4);
  KT_EXPECT_EQ(t, c->live, before);
}

// ---- hexadecimal conversions ----

void t_hex_to_bin(struct ktest *t) {
  // Goes through every byte value, including those from 0x80 up, which must give -1 like other
  // non-digits.
  for (int c = 0; c < 256; c++) {
    int expect = -1;
    if (c >= '0' && c <= '9') expect = c - '0';
    else if (c >= 'a' && c <= 'f') expect = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') expect = c - 'A' + 10;
    if (!KT_EXPECT_EQ(t, hex_to_bin((unsigned char)c), expect)) ktest_note("character %#x\n", c);
  }
}

void t_hex2bin(struct ktest *t) {
  u8 out[4] = {0xee, 0xee, 0xee, 0xee};
  // The count is in output bytes, so 4 consumes eight digits; upper and lower case may be mixed.
  KT_EXPECT_EQ(t, hex2bin(out, "deadBEEF", 4), 0);
  static const u8 dead[] = {0xde, 0xad, 0xbe, 0xef};
  KT_EXPECT_MEMEQ(t, out, dead, 4);

  memset(out, 0xee, sizeof(out));
  KT_EXPECT_EQ(t, hex2bin(out, "0g", 1), -EINVAL);
  // The first digit is valid, yet nothing is stored: a byte is written only when both its digits
  // are good.
  KT_EXPECT_EQ(t, out[0], 0xee);

  memset(out, 0xee, sizeof(out));
  KT_EXPECT_EQ(t, hex2bin(out, "12z4", 2), -EINVAL);  // first byte already written
  KT_EXPECT_EQ(t, out[0], 0x12);
  KT_EXPECT_EQ(t, out[1], 0xee);

  // A text shorter than the count stops at its terminator.
  memset(out, 0xee, sizeof(out));
  // "ab" is converted and stored; then the 1 is paired with the terminator, which is not a digit,
  // so reading goes no further.
  KT_EXPECT_EQ(t, hex2bin(out, "ab1", 3), -EINVAL);
  KT_EXPECT_EQ(t, out[0], 0xab);
  KT_EXPECT_EQ(t, out[1], 0xee);

  KT_EXPECT_EQ(t, hex2bin(out, "", 0), 0);
}

void t_bin2hex(struct ktest *t) {
  static const u8 src[] = {0x00, 0x7f, 0xa5, 0xff};
  char buf[12];
  memset(buf, canary, sizeof(buf));
  char *end = bin2hex(buf, src, sizeof(src));
  // The result points just behind the last digit, two characters per source byte, so that a caller
  // can go on writing there.
  KT_EXPECT_EQ(t, end, buf + 8);
  KT_EXPECT_MEMEQ(t, buf, "007fa5ff", 8);
  KT_EXPECT_TRUE(t, untouched(buf, 8, sizeof(buf)));  // no terminator
  KT_EXPECT_EQ(t, bin2hex(buf, src, 0), &buf[0]);
}

// ---- hex-dump lines ----

const u8 dump_data[] = {
    0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff,
    'N',  'o',  'l',  'v',  'o',  ' ',  'd',  'u',  'm',  'p',  '!',  0x7f, 0x0a, 0xa0, 0x20, '~',
    0x41, 0x42,
};

struct dump_case {
  size_t off;
  size_t len;
  int rowsize;
  // Bytes printed together as one number.
  int groupsize;
  bool ascii;
  const char *expect;
};

#define SP2 "  "
#define SP4 SP2 SP2
#define SP8 SP4 SP4
#define SP16 SP8 SP8
#define SP32 SP16 SP16

// Groups are printed as little-endian numbers, which reverses the bytes: 00 11 22 33 becomes
// 33221100 with groups of 4. In the first row the five characters of "41 42" and 44 spaces reach
// column 49, counted from zero. With groups of 8, a short line of 16 digits needs 19 spaces to
// reach column 35. The row of length 34 and size 32 shows the limit to one row: its last two bytes
// are left out.
const dump_case dump_cases[] = {
    // 41 42, spaces up to column 49, then the characters.
    {32, 2, 16, 1, true, "41 42" SP32 SP8 SP4 "AB"},
    {32, 2, 16, 1, false, "41 42"},
    {0, 16, 16, 1, false, "00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff"},
    {0, 16, 16, 2, false, "1100 3322 5544 7766 9988 bbaa ddcc ffee"},
    {0, 16, 16, 4, false, "33221100 77665544 bbaa9988 ffeeddcc"},
    {0, 16, 16, 8, false, "7766554433221100 ffeeddccbbaa9988"},
    {0, 16, 16, 1, true, "00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff  ..\"3DUfw........"},
    {0, 16, 16, 2, true, "1100 3322 5544 7766 9988 bbaa ddcc ffee  ..\"3DUfw........"},
    {0, 16, 16, 4, true, "33221100 77665544 bbaa9988 ffeeddcc  ..\"3DUfw........"},
    {0, 16, 16, 8, true, "7766554433221100 ffeeddccbbaa9988  ..\"3DUfw........"},
    {16, 16, 16, 1, true, "4e 6f 6c 76 6f 20 64 75 6d 70 21 7f 0a a0 20 7e  Nolvo dump!... ~"},
    // Short last lines: padded to the same character column.
    {16, 5, 16, 1, true, "4e 6f 6c 76 6f" SP32 "   Nolvo"},
    {16, 4, 16, 2, true, "6f4e 766c" SP32 "Nolv"},
    {16, 8, 16, 8, true, "7564206f766c6f4e" SP16 "   Nolvo du"},
    // Group sizes that do not divide the length, are not a power of two,
    // or are out of range fall back to single bytes.
    {0, 6, 16, 4, false, "00 11 22 33 44 55"},
    {0, 6, 16, 3, false, "00 11 22 33 44 55"},
    {0, 4, 16, 16, false, "00 11 22 33"},
    {0, 4, 16, 0, false, "00 11 22 33"},
    {0, 4, 16, -4, false, "00 11 22 33"},
    // Row sizes other than 16 and 32 become 16; at most one row is formatted.
    {0, 20, 20, 4, false, "33221100 77665544 bbaa9988 ffeeddcc"},
    {0, 17, 16, 1, false, "00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff"},
    {0, 34, 32, 8, false,
     "7766554433221100 ffeeddccbbaa9988 7564206f766c6f4e 7e20a00a7f21706d"},
    {0, 34, 32, 1, true,
     "00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff 4e 6f 6c 76 6f 20 64 75 6d 70 21 7f 0a a0 20 7e"
     "  ..\"3DUfw........Nolvo dump!... ~"},
    {0, 0, 16, 1, true, ""},
};

void t_hex_dump_lines(struct ktest *t) {
  for (const dump_case &c : dump_cases) {
    // The longest line, 32 single bytes with characters, takes 97 + 32 = 129 bytes and a
    // terminator.
    char line[160];
    memset(line, canary, sizeof(line));
    int n = hex_dump_to_buffer(dump_data + c.off, c.len, c.rowsize, c.groupsize, line, sizeof(line),
                               c.ascii);
    bool ok = KT_EXPECT_STREQ(t, line, c.expect);
    ok &= KT_EXPECT_EQ(t, n, (int)strlen(c.expect));
    if (!ok)
      ktest_note("dump off %u len %u row %d group %d ascii %d\n", (unsigned)c.off, (unsigned)c.len,
                 c.rowsize, c.groupsize, c.ascii);
  }
}

void t_hex_dump_column(struct ktest *t) {
  // The character column sits at 2 x row + row / group + 1.
  static const struct { int rowsize, groupsize; size_t column; } cols[] = {
      {16, 1, 49}, {16, 2, 41}, {16, 4, 37}, {16, 8, 35}, {32, 1, 97}, {32, 2, 81}, {32, 4, 73}, {32, 8, 69},
  };
  for (const auto &c : cols) {
    // Sixteen bytes are used for the rows of 32 too, so there the column has to come from the row
    // size and not from the data: 2 * 32 + 32 / 8 + 1 = 69.
    char line[160];
    int n = hex_dump_to_buffer(dump_data, 16, c.rowsize, c.groupsize, line, sizeof(line), true);
    KT_EXPECT_EQ(t, n, (int)(c.column + 16));
    KT_EXPECT_EQ(t, line[c.column - 1], ' ');
    // The first byte is 0x00, shown as a dot, and the third is 0x22, a quote. Together they fix
    // the position of the characters.
    KT_EXPECT_EQ(t, line[c.column], '.');
    KT_EXPECT_EQ(t, line[c.column + 2], '"');
  }
}

// Every buffer size: nothing is written past the buffer, the line is
// terminated inside it, holds only whole steps of the full line, and the
// result is the full line's length.
void check_small_buffers(struct ktest *t, size_t off, size_t len, int groupsize, bool ascii) {
  char full[160];
  int full_len = hex_dump_to_buffer(dump_data + off, len, 16, groupsize, full, sizeof(full), ascii);
  // The reference line must itself be complete, or the comparisons with it would mean nothing.
  KT_ASSERT_EQ(t, full_len, (int)strlen(full));

  // The loop ends at full_len + 1, the first size at which the line fits with its terminator.
  for (size_t size = 0; size <= (size_t)full_len + 1; size++) {
    char line[160];
    memset(line, canary, sizeof(line));
    int n = hex_dump_to_buffer(dump_data + off, len, 16, groupsize, line, size, ascii);
    bool ok = KT_EXPECT_EQ(t, n, full_len);
    ok &= KT_EXPECT_TRUE(t, untouched(line, size, sizeof(line)));
    if (size) {
      size_t got = strnlen(line, size);
      // strnlen returns size when it finds no terminator, so a smaller value shows that one lies
      // inside the buffer.
      ok &= KT_EXPECT_LT(t, got, size);
      // What was written must be a prefix of the full line. The check after it leaves out the
      // character column, which may be cut between any two characters.
      ok &= KT_EXPECT_EQ(t, memcmp(line, full, got), 0);
      // A group's digits are never cut.
      if (got && got < (size_t)full_len && !(ascii && got >= (size_t)(full_len - (int)len)))
        ok &= KT_EXPECT_TRUE(t, full[got] == ' ' || full[got - 1] == ' ');
    }
    if (!ok) ktest_note("group %d ascii %d buffer %u\n", groupsize, ascii, (unsigned)size);
  }
}

void t_hex_dump_small_buffers(struct ktest *t) {
  check_small_buffers(t, 32, 2, 1, true);
  check_small_buffers(t, 0, 16, 1, false);
  check_small_buffers(t, 0, 16, 2, true);
  check_small_buffers(t, 0, 16, 4, false);
  check_small_buffers(t, 0, 16, 8, true);
}

void t_hex_dump_small_buffer_cases(struct ktest *t) {
  // "41" needs three bytes with its terminator. The separating space fits from size 4, but the
  // next two digits only from 6. With characters, size 50 holds the 49 columns of digits and
  // padding, and size 51 adds the first character.
  static const struct { size_t size; const char *expect; } cases[] = {
      {3, "41"}, {4, "41 "}, {5, "41 "}, {6, "41 42"}, {50, "41 42" SP32 SP8 SP4}, {51, "41 42" SP32 SP8 SP4 "A"},
  };
  for (const auto &c : cases) {
    char line[64];
    memset(line, canary, sizeof(line));
    // The character column is asked for only in the last two rows, so the full length is 49 + 2 =
    // 51 there and 5 in the others.
    int n = hex_dump_to_buffer(dump_data + 32, 2, 16, 1, line, c.size, c.size >= 50);
    KT_EXPECT_STREQ(t, line, c.expect);
    KT_EXPECT_EQ(t, n, c.size >= 50 ? 51 : 5);
  }
  char line[16];
  memset(line, canary, sizeof(line));
  // One group of four bytes needs eight digits and a terminator. With 8 bytes the whole group is
  // dropped, leaving an empty string, but the length of 8 is still reported.
  KT_EXPECT_EQ(t, hex_dump_to_buffer(dump_data, 4, 16, 4, line, 8, false), 8);
  KT_EXPECT_STREQ(t, line, "");
  KT_EXPECT_EQ(t, hex_dump_to_buffer(dump_data, 4, 16, 4, line, 9, false), 8);
  KT_EXPECT_STREQ(t, line, "33221100");
  // Nothing at all is written into a zero-length buffer, even for no data.
  memset(line, canary, sizeof(line));
  // With no buffer space the result is still 49 + 2 = 51, so a caller can measure first.
  KT_EXPECT_EQ(t, hex_dump_to_buffer(dump_data, 2, 16, 1, line, 0, true), 51);
  KT_EXPECT_EQ(t, hex_dump_to_buffer(dump_data, 0, 16, 1, line, 0, true), 0);
  KT_EXPECT_TRUE(t, untouched(line, 0, sizeof(line)));
}

// ---- print_hex_dump through printk ----

char capture_buf[1024];
// Shared by the print tests: each capture_start begins a new capture into capture_buf, to be ended
// by capture_stop before the text is compared.
struct ktest_capture capture;
#define capture_len (capture.len)

void capture_start() { ktest_capture_begin(&capture, capture_buf, sizeof(capture_buf)); }
void capture_stop() { ktest_capture_end(&capture); }

void t_print_hex_dump(struct ktest *t) {
  capture_start();
  // 34 bytes make rows of 16, 16 and 2, prefixed with their offsets as eight hex digits. The level
  // passed in is not part of the captured text.
  print_hex_dump(KERN_INFO, "dump: ", DUMP_PREFIX_OFFSET, 16, 1, dump_data, sizeof(dump_data), true);
  capture_stop();
  KT_EXPECT_STREQ(t, capture_buf,
                  "dump: 00000000: 00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff  ..\"3DUfw........\n"
                  "dump: 00000010: 4e 6f 6c 76 6f 20 64 75 6d 70 21 7f 0a a0 20 7e  Nolvo dump!... ~\n"
                  "dump: 00000020: 41 42" SP32 SP8 SP4 "AB\n");

  // Rows of 32, groups of 4: the short last row falls back to single bytes.
  capture_start();
  // The last row has 2 bytes, not a multiple of 4, so the grouping is chosen anew for each row.
  print_hex_dump(KERN_INFO, "", DUMP_PREFIX_NONE, 32, 4, dump_data, 34, false);
  capture_stop();
  KT_EXPECT_STREQ(t, capture_buf,
                  "33221100 77665544 bbaa9988 ffeeddcc 766c6f4e 7564206f 7f21706d 7e20a00a\n"
                  "41 42\n");

  // An unsupported row size becomes 16.
  capture_start();
  print_hex_dump(KERN_INFO, "x ", DUMP_PREFIX_OFFSET, 8, 1, dump_data, 17, false);
  capture_stop();
  KT_EXPECT_STREQ(t, capture_buf,
                  "x 00000000: 00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff\n"
                  "x 00000010: 4e\n");

  // Address prefixes: one line per row, each "<prefix><address>: <line>".
  capture_start();
  // Addresses differ between builds, so the checks below compare the prefix and the part after the
  // address instead of the whole text.
  print_hex_dump(KERN_INFO, "a ", DUMP_PREFIX_ADDRESS, 16, 1, dump_data, 20, false);
  capture_stop();
  const char *second = strchr(capture_buf, '\n');
  KT_ASSERT_TRUE(t, second != nullptr);
  KT_EXPECT_EQ(t, strncmp(capture_buf, "a ", 2), 0);
  KT_EXPECT_TRUE(t, strstr(capture_buf, ": 00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff\n") != nullptr);
  // second points at the newline that ends the first row, so the second row begins one character
  // later.
  KT_EXPECT_EQ(t, strncmp(second + 1, "a ", 2), 0);
  KT_EXPECT_TRUE(t, strstr(second + 1, ": 4e 6f 6c 76\n") != nullptr);

  // Nothing for no data.
  capture_start();
  print_hex_dump(KERN_INFO, "none ", DUMP_PREFIX_OFFSET, 16, 1, dump_data, 0, true);
  capture_stop();
  KT_EXPECT_STREQ(t, capture_buf, "");
}

const struct ktest_case string_helpers_cases[] = {
    KTEST_CASE(t_get_size),
    KTEST_CASE(t_get_size_short_buffer),
    KTEST_CASE(t_unescape),
    KTEST_CASE(t_unescape_inplace),
    KTEST_CASE(t_escape),
    KTEST_CASE(t_escape_bounded),
    KTEST_CASE(t_escape_ascii),
    KTEST_CASE(t_kstrdup_quotable),
    KTEST_CASE(t_kstrdup_quotable_cmdline),
    KTEST_CASE(t_kstrdup_quotable_file),
    KTEST_CASE(t_kfree_strarray),
    KTEST_CASE(t_hex_to_bin),
    KTEST_CASE(t_hex2bin),
    KTEST_CASE(t_bin2hex),
    KTEST_CASE(t_hex_dump_lines),
    KTEST_CASE(t_hex_dump_column),
    KTEST_CASE(t_hex_dump_small_buffers),
    KTEST_CASE(t_hex_dump_small_buffer_cases),
    KTEST_CASE(t_print_hex_dump),
};

} // namespace

KTEST_SUITE(string_helpers, string_helpers_cases);
