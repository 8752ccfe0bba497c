// Tests of the formatting engine: conversions, flags, widths, precisions,
// length modifiers, truncation and results, and the pointer extensions.
#include "nolvo/ktest.h"
#include "nolvo/kernel.h"
#include "nolvo/bdev.h"
#include "nolvo/capability.h"
#include "nolvo/cred.h"
#include "nolvo/dcache.h"
#include "nolvo/file.h"
#include "nolvo/gendisk.h"
#include "nolvo/in.h"
#include "nolvo/in6.h"
#include "nolvo/module.h"
#include "nolvo/ioport.h"
#include "nolvo/rtc.h"
#include "nolvo/random.h"
#include "nolvo/sched.h"
#include "nolvo/softirq.h"
#include "nolvo/sprintf.h"

#include "../vsprintf_internal.h"
#include "../../kernel/module/internal.h"

namespace {

// Shared by the cases and overwritten by each call, so a result has to be checked before the next
// one is formatted. Cases about limits fill it with 'X' first; an 'X' still standing just past the
// given size shows that nothing was written there.
char buf[512];

// The formats below are run through this wrapper, which the compiler does
// not check, so that tables can hold formats the engine must reject.
int fmt_into(char *b, size_t n, const char *fmt, ...) {
  // The result is passed through as vsnprintf gives it: the full length of the text, which can be
  // larger than n.
  va_list args;
  va_start(args, fmt);
  int r = vsnprintf(b, n, fmt, args);
  va_end(args);
  return r;
}

// Checks the text and that the result is its length.
void expect_text(struct ktest *t, const char *fmt, int ret, const char *got, const char *want) {
  // Both checks run even if the first fails, since &= does not short-circuit, and the note then
  // prints once. Use this only where the buffer holds the whole text; a truncated result would not
  // equal strlen(want). fmt serves only the note, so a caller may pass a label such as "%pK euid".
  bool ok = KT_EXPECT_STREQ(t, got, want);
  ok &= KT_EXPECT_EQ(t, ret, (int)strlen(want));
  if (!ok) ktest_note("format \"%s\"\n", fmt);
}

// Saves and restores the pointer-hash state around a case that changes it.
// The random pool's seeding may not fill the key meanwhile: its notifier is
// off the chain for the case, and put back after it while the key is unset.
struct hash_state_guard {
  vsp::ptr_hash_state saved;
  int saved_restrict = kptr_restrict;
  hash_state_guard() {
    // The order matters: with the notifier off the chain, flush_work waits for a key fill already
    // under way, and only then is the state copied. A copy taken earlier could miss that fill, and
    // the destructor would later put the outdated state back.
    random_ready_notifier_remove(&vsp::ptr_hash_ready_nb);
    flush_work(&vsp::ptr_hash_key_work);
    saved = vsp::ptr_hash;
  }
  ~hash_state_guard() {
    // The state goes back before the notifier does. The other way round, a key filled in between
    // would be overwritten by the saved state that still says it is not ready.
    vsp::ptr_hash = saved;
    kptr_restrict = saved_restrict;
    // Nothing is put back on the chain if the key was already there when the case began. -EALREADY
    // means the pool was seeded in the meantime, so no notification is to be waited for and the
    // fill is queued directly.
    if (saved.key_not_ready && random_ready_notifier_add(&vsp::ptr_hash_ready_nb) == -EALREADY)
      schedule_work(&vsp::ptr_hash_key_work);
  }
};

// ---------------------------------------------------------------------------
// Integer and character conversions.

struct int_case {
  const char *fmt;
  // Passed as a plain int whatever the conversion says; the engine narrows or reinterprets it. So
  // -1 under "%u" reads 4294967295, and 257 under "%hhu" keeps its low byte, 1.
  int v;
  const char *out;
};

// Several rows differ from standard C on purpose of the engine's own rules: "%#x" of 0 keeps its
// prefix, "%.0d" of 0 still prints a digit, and the 0 flag stays in force beside a precision. For
// "%08.3d" of -5 the precision gives 005 and zeros then fill the field after the sign, making
// -0000005.
const int_case int_cases[] = {
    {"%d", 0, "0"},
    {"%d", -1, "-1"},
    {"%i", INT_MIN, "-2147483648"},
    {"%d", INT_MAX, "2147483647"},
    {"%u", -1, "4294967295"},
    {"%x", 255, "ff"},
    {"%X", 0xabcdef, "ABCDEF"},
    {"%o", 8, "10"},
    {"%#x", 0, "0x0"},
    {"%#X", 255, "0XFF"},
    {"%#o", 0, "0"},
    {"%#o", 8, "010"},
    {"%#d", 8, "8"},
    {"%08.3d", -5, "-0000005"},
    {"%8.3d", -5, "    -005"},
    {"%+d", 5, "+5"},
    {"%+d", -5, "-5"},
    {"% d", 5, " 5"},
    {"% +d", 5, "+5"},
    {"%+u", 5, "5"},
    {"%+x", 5, "5"},
    {"%hhu", 257, "1"},
    {"%hhd", 255, "-1"},
    {"%hhx", -1, "ff"},
    {"%hd", 65535, "-1"},
    {"%hu", 65539, "3"},
    {"%hx", -1, "ffff"},
    {"%5d", 42, "   42"},
    {"%-5d|", 42, "42   |"},
    {"%05d", 42, "00042"},
    {"%05d", -42, "-0042"},
    {"%-05d|", 42, "42   |"},
    {"%+05d", 42, "+0042"},
    {"% 5d", 42, "   42"},
    {"%.0d", 0, "0"},
    {"%.5x", 0xab, "000ab"},
    {"%.d", 7, "7"},
    {"%#8x", 0xab, "    0xab"},
    {"%#08x", 0xab, "0x0000ab"},
    {"%#-8x|", 0xab, "0xab    |"},
    {"%#.4x", 0xab, "0x00ab"},
    {"%#5o", 8, "  010"},
    {"%#05o", 0, "00000"},
    {"%--5d|", 1, "1    |"},
    {"%1d", 123, "123"},
    {"%c", 'A', "A"},
    {"%5c", 'A', "    A"},
    {"%-5c|", 'A', "A    |"},
    {"%c", 0x141, "A"},
    {"[%%]", 0, "[%]"},
    {"%5%", 0, "%"},
};

// One int goes with every row. A row such as "[%%]" leaves it unread, which variable arguments
// allow.
void t_integers(struct ktest *t) {
  for (const int_case &c : int_cases) {
    int r = fmt_into(buf, sizeof(buf), c.fmt, c.v);
    expect_text(t, c.fmt, r, buf, c.out);
  }
}

// Kept apart from int_case because the argument must really be 64 bits wide: it takes two 32-bit
// slots, and a conversion with "ll" reads both.
struct ll_case {
  const char *fmt;
  unsigned long long v;
  const char *out;
};

// The decimal cases cross every boundary of the base-10000 recombination.
const ll_case ll_cases[] = {
    {"%llu", 0, "0"},
    {"%llu", 4294967295ULL, "4294967295"},
    {"%llu", 4294967296ULL, "4294967296"},
    {"%llu", 99999999999ULL, "99999999999"},
    {"%llu", 281474976710655ULL, "281474976710655"},
    {"%llu", 281474976710656ULL, "281474976710656"},
    {"%llu", 10000000000000000ULL, "10000000000000000"},
    {"%llu", 1234567890123456789ULL, "1234567890123456789"},
    {"%llu", 10000000000000000000ULL, "10000000000000000000"},
    {"%llu", 18446744073709551615ULL, "18446744073709551615"},
    {"%Lu", 18446744073709551615ULL, "18446744073709551615"},
    {"%lld", 0x8000000000000000ULL, "-9223372036854775808"},
    {"%lld", (unsigned long long)-1LL, "-1"},
    {"%lli", (unsigned long long)-4294967296LL, "-4294967296"},
    {"%llx", 18446744073709551615ULL, "ffffffffffffffff"},
    {"%llX", 0xdeadbeefcafeULL, "DEADBEEFCAFE"},
    {"%llo", 18446744073709551615ULL, "1777777777777777777777"},
    {"%#llo", 01234567012345670ULL, "01234567012345670"},
    {"%022llu", 1ULL, "0000000000000000000001"},
    {"%.20llu", 12345678901ULL, "00000000012345678901"},
    {"%+lld", 10000000000ULL, "+10000000000"},
};

void t_long_long(struct ktest *t) {
  // Neighbouring values sit on both sides of a power of two: 4294967295 and 4294967296 around
  // 2^32, 281474976710655 and 281474976710656 around 2^48. A carry lost between the parts of the
  // number would show in one of each pair.
  for (const ll_case &c : ll_cases) {
    int r = fmt_into(buf, sizeof(buf), c.fmt, c.v);
    expect_text(t, c.fmt, r, buf, c.out);
  }
}

// The expected texts hold only where long, size_t and ptrdiff_t are 32 bits wide: LONG_MIN prints
// as -2147483648 and SIZE_MAX as 4294967295.
void t_long_size_ptrdiff(struct ktest *t) {
  int r;
  r = fmt_into(buf, sizeof(buf), "%ld %lu %lx", LONG_MIN, ULONG_MAX, 0x1234abcdUL);
  expect_text(t, "%ld %lu %lx", r, buf, "-2147483648 4294967295 1234abcd");
  r = fmt_into(buf, sizeof(buf), "%zu %zd %zx", SIZE_MAX, (ssize_t)-1, (size_t)0xfff);
  expect_text(t, "%zu %zd %zx", r, buf, "4294967295 -1 fff");
  // A difference is signed for %td; an unsigned conversion prints its 32 bits.
  r = fmt_into(buf, sizeof(buf), "%td %tx %tu", (ptrdiff_t)-1, (ptrdiff_t)-1, (ptrdiff_t)-2);
  expect_text(t, "%td %tx %tu", r, buf, "-1 ffffffff 4294967294");
  // Arguments of 32 bits or less each take one slot: the ones after a
  // char or short conversion still line up.
  r = fmt_into(buf, sizeof(buf), "%hhd %hd %d %lld %d", 1, 2, 3, 4LL, 5);
  expect_text(t, "%hhd %hd %d %lld %d", r, buf, "1 2 3 4 5");
}

// ---------------------------------------------------------------------------
// Strings.

struct str_case {
  const char *fmt;
  // May be an invalid address on purpose; such rows expect a marker text instead of a read through
  // the pointer.
  const char *s;
  const char *out;
};

// A marker is treated like any other string, so width and precision apply to it: "%.2s" of null
// gives "(n" and "%8.0s" gives eight spaces. The bad addresses lie at both ends of memory: 16 and
// 4095 in the first page, 0xfffff001 (which is -4095) and -1 among the error values.
const str_case str_cases[] = {
    {"%s", "abc", "abc"},
    {"%s", "", ""},
    {"%.3s", "abcdef", "abc"},
    {"%.10s", "abc", "abc"},
    {"%.0s", "abc", ""},
    {"%.s", "abc", "abc"},  // "." without digits leaves the precision unset
    {"%5s", "ab", "   ab"},
    {"%-5s|", "ab", "ab   |"},
    {"%5.1s", "ab", "    a"},
    {"%1s", "abc", "abc"},
    {"%s", nullptr, "(null)"},
    {"%.2s", nullptr, "(n"},
    {"%.0s", nullptr, ""},
    {"%8.0s|", nullptr, "        |"},
    {"%8s", nullptr, "  (null)"},
    {"%s", (const char *)16, "(efault)"},
    {"%s", (const char *)4095, "(efault)"},
    {"%s", (const char *)0xfffff001, "(efault)"},
    {"%s", (const char *)-1, "(efault)"},
    {"%-10s|", (const char *)1, "(efault)  |"},
};

void t_strings(struct ktest *t) {
  for (const str_case &c : str_cases) {
    int r = fmt_into(buf, sizeof(buf), c.fmt, c.s);
    expect_text(t, c.fmt, r, buf, c.out);
  }
}

void t_star_arguments(struct ktest *t) {
  int r;
  r = fmt_into(buf, sizeof(buf), "%*d|", -4, 7);  // a negative width left-justifies
  expect_text(t, "%*d|", r, buf, "7   |");
  r = fmt_into(buf, sizeof(buf), "%*d|", 4, 7);
  expect_text(t, "%*d|", r, buf, "   7|");
  r = fmt_into(buf, sizeof(buf), "%.*s|", -1, "abc");  // a negative precision becomes 0
  expect_text(t, "%.*s|", r, buf, "|");
  r = fmt_into(buf, sizeof(buf), "%*.*s|", 6, 2, "abcdef");
  expect_text(t, "%*.*s|", r, buf, "    ab|");
  // Precision is applied before the width: 7 becomes 0007, and the - flag then puts the four
  // spaces behind it.
  r = fmt_into(buf, sizeof(buf), "%-*.*d|", 8, 4, 7);
  expect_text(t, "%-*.*d|", r, buf, "0007    |");
  // The sign stands before the padding and counts in the width, so -3 in a field of 5 gets three
  // zeros.
  r = fmt_into(buf, sizeof(buf), "%0*d", 5, -3);
  expect_text(t, "%0*d", r, buf, "-0003");
  r = fmt_into(buf, sizeof(buf), "%*c|", -3, 'x');
  expect_text(t, "%*c|", r, buf, "x  |");
}

// Widths and precisions beyond their fields are clamped (with a warning the
// first time), never wrapped.
void t_clamps(struct ktest *t) {
  // A null buffer of size 0 lets the case ask for millions of characters and look at the length
  // alone. The width limit is 8388607, or 2^23 - 1.
  KT_EXPECT_EQ(t, fmt_into(nullptr, 0, "%*d", 9000000, 1), 8388607);
  KT_EXPECT_EQ(t, fmt_into(nullptr, 0, "%*d", -9000000, 1), 8388607);
  // INT_MIN has no positive counterpart in 32 bits, so turning the negative width into a
  // left-justified one must not rely on a plain negation.
  KT_EXPECT_EQ(t, fmt_into(nullptr, 0, "%*d", INT_MIN, 1), 8388607);
  KT_EXPECT_EQ(t, fmt_into(nullptr, 0, "%*d", 8388607, 1), 8388607);
  // For an integer the precision is a minimum number of digits, so the clamp to 32767 shows
  // directly as the length.
  KT_EXPECT_EQ(t, fmt_into(nullptr, 0, "%.*d", 40000, 1), 32767);
  KT_EXPECT_EQ(t, fmt_into(nullptr, 0, "%.*d", 32767, 1), 32767);
  KT_EXPECT_EQ(t, fmt_into(nullptr, 0, "%.*d", INT_MIN, 1), 1);  // negative: 0
  // For a string the precision is only an upper limit: even clamped to 32767 it leaves the three
  // characters alone.
  KT_EXPECT_EQ(t, fmt_into(nullptr, 0, "%.*s", 100000, "abc"), 3);
  // Precision digits are kept modulo 65536; 32768 and above become 0.
  KT_EXPECT_EQ(t, fmt_into(nullptr, 0, "%.32767d", 5), 32767);
  // Digits written in the format follow another rule than a "*" argument: 40000 given by argument
  // is clamped to 32767, here it becomes 0 and only the digit 5 is left. Below, 65537 leaves 1 and
  // 65546 leaves 10.
  KT_EXPECT_EQ(t, fmt_into(nullptr, 0, "%.40000d", 5), 1);
  KT_EXPECT_EQ(t, fmt_into(nullptr, 0, "%.65537d", 5), 1);
  KT_EXPECT_EQ(t, fmt_into(nullptr, 0, "%.65546d", 5), 10);

  // A huge field in a small buffer: the bytes stored are the right ones.
  memset(buf, 'X', sizeof(buf));
  // Left-justified, so the digits come at the start and can be seen in the small buffer. Seven
  // characters and the terminator fill the 8 bytes, while the result still counts all 8000000.
  int r = fmt_into(buf, 8, "%-*d", 8000000, 42);
  KT_EXPECT_EQ(t, r, 8000000);
  KT_EXPECT_STREQ(t, buf, "42     ");
  KT_EXPECT_EQ(t, buf[8], 'X');
}

// Expands to a list of ten arguments, not to one expression. A100 repeats it ten times, so three
// A100 supply the 300 ints that the 300 conversions below consume.
#define A10 0, 0, 0, 0, 0, 0, 0, 0, 0, 0
#define A100 A10, A10, A10, A10, A10, A10, A10, A10, A10, A10

// A format whose full length would pass INT_MAX stops at INT_MAX instead of
// reporting a wrapped (negative) length or running its position past the
// top of memory.
void t_length_limit(struct ktest *t) {
  // Each "%8388607d" takes 9 characters, so 2700 and the terminator fit. 256 such fields add up to
  // 2147483392, which is 255 below INT_MAX; the 257th would pass it.
  static char fmt[300 * 10 + 1];
  char *p = fmt;
  for (int i = 0; i < 300; i++) p += sprintf(p, "%s", "%8388607d");
  memset(buf, 'X', sizeof(buf));
  // Each zero is printed at the end of a field of millions of spaces, so the 15 characters that
  // fit are all spaces.
  int r = snprintf(buf, 16, fmt, A100, A100, A100);
  KT_EXPECT_EQ(t, r, INT_MAX);
  KT_EXPECT_STREQ(t, buf, "               ");
  KT_EXPECT_EQ(t, buf[16], 'X');
  // The stored count does not suffer from the limit on the full length: 16 bytes hold 15
  // characters and the terminator.
  KT_EXPECT_EQ(t, scnprintf(buf, 16, fmt, A100, A100, A100), 15);
}

// ---------------------------------------------------------------------------
// Buffer sizes and results.

void t_sizes_and_results(struct ktest *t) {
  // Size 0: nothing written, the full length returned.
  memset(buf, 'X', sizeof(buf));
  KT_EXPECT_EQ(t, snprintf(buf, 0, "hello %d", 42), 8);
  KT_EXPECT_EQ(t, buf[0], 'X');
  // Measuring a text with no buffer at all is allowed as long as the size is 0.
  KT_EXPECT_EQ(t, snprintf(nullptr, 0, "hello %d", 42), 8);

  // Size 1: only the terminator.
  KT_EXPECT_EQ(t, snprintf(buf, 1, "hello"), 5);
  KT_EXPECT_EQ(t, buf[0], '\0');
  KT_EXPECT_EQ(t, buf[1], 'X');

  // Truncation: the terminator replaces the last byte, nothing beyond.
  memset(buf, 'X', sizeof(buf));
  KT_EXPECT_EQ(t, snprintf(buf, 5, "hello world"), 11);
  KT_EXPECT_STREQ(t, buf, "hell");
  KT_EXPECT_EQ(t, buf[5], 'X');
  memset(buf, 'X', sizeof(buf));
  KT_EXPECT_EQ(t, snprintf(buf, 3, "%d", 12345), 5);
  KT_EXPECT_STREQ(t, buf, "12");
  KT_EXPECT_EQ(t, buf[3], 'X');

  // A field padded in front is moved right as far as the buffer allows.
  memset(buf, 'X', sizeof(buf));
  // The whole field is four spaces and "ab". Size 4 keeps three spaces, so neither letter is
  // stored, yet the result is still the field's 6.
  KT_EXPECT_EQ(t, snprintf(buf, 4, "%6s", "ab"), 6);
  KT_EXPECT_STREQ(t, buf, "   ");
  KT_EXPECT_EQ(t, buf[4], 'X');
  KT_EXPECT_EQ(t, snprintf(buf, 6, "%6s", "abc"), 6);
  KT_EXPECT_STREQ(t, buf, "   ab");
  // The padding starts where the field starts, not at the start of the buffer: "x   abc" cut to
  // five characters is "x   a".
  KT_EXPECT_EQ(t, snprintf(buf, 6, "x%6s", "abc"), 7);
  KT_EXPECT_STREQ(t, buf, "x   a");

  // Exactly fitting output.
  KT_EXPECT_EQ(t, snprintf(buf, 6, "%s", "abcde"), 5);
  KT_EXPECT_STREQ(t, buf, "abcde");

  // scnprintf: the characters stored.
  KT_EXPECT_EQ(t, scnprintf(buf, 5, "hello world"), 4);
  KT_EXPECT_STREQ(t, buf, "hell");
  KT_EXPECT_EQ(t, scnprintf(buf, 20, "hi"), 2);
  KT_EXPECT_EQ(t, scnprintf(buf, 3, "hi"), 2);
  // One byte always goes to the terminator, so size 2 stores one character and size 1 none. Size 0
  // must also give 0, not the -1 that size minus one would yield.
  KT_EXPECT_EQ(t, scnprintf(buf, 2, "hi"), 1);
  KT_EXPECT_EQ(t, scnprintf(buf, 1, "hi"), 0);
  KT_EXPECT_EQ(t, scnprintf(buf, 0, "hi"), 0);

  // sprintf has no bound.
  KT_EXPECT_EQ(t, sprintf(buf, "%s-%d", "abc", 12), 6);
  KT_EXPECT_STREQ(t, buf, "abc-12");

  // An empty format.
  memset(buf, 'X', sizeof(buf));
  // The 'X' fill makes the check meaningful: an empty format must still store its terminator.
  KT_EXPECT_EQ(t, fmt_into(buf, sizeof(buf), ""), 0);
  KT_EXPECT_EQ(t, buf[0], '\0');

  // A size above INT_MAX warns once and writes nothing.
  memset(buf, 'X', sizeof(buf));
  // The result is 0 here, unlike size 0, which reports the full length. A negative int converted
  // to size_t also lands in this range, so it is refused instead of being taken for a huge buffer.
  KT_EXPECT_EQ(t, fmt_into(buf, (size_t)INT_MAX + 1, "abc"), 0);
  KT_EXPECT_EQ(t, buf[0], 'X');
  KT_EXPECT_EQ(t, fmt_into(buf, SIZE_MAX, "abc"), 0);
  KT_EXPECT_EQ(t, buf[0], 'X');
}

// Unsupported conversions stop the output where they stand.
void t_invalid_conversions(struct ktest *t) {
  // What stands before the bad conversion is kept and terminated; everything after it is dropped,
  // even plain text and valid conversions, so "ab%qcd%d" gives "ab". The type of an unknown
  // conversion's argument is not known either, so later ones could no longer be matched to theirs.
  // "%n" counts as unsupported and stores nothing through its argument.
  static const struct {
    const char *fmt;
    const char *out;
  } cases[] = {
      {"ab%qcd%d", "ab"},  {"x%ny", "x"},    {"%f", ""},       {"1%e2", "1"},
      {"%lq", ""},         {"a%-5jb", "a"},  {"abc%", "abc"},  {"abc%-0", "abc"},
      {"%5.3", ""},        {"%hhh", ""},     {"%lll", ""},
  };
  for (auto &c : cases) {
    memset(buf, 'X', sizeof(buf));
    int r = fmt_into(buf, sizeof(buf), c.fmt, 1, 2, 3);
    expect_text(t, c.fmt, r, buf, c.out);
  }
}

// ---------------------------------------------------------------------------
// Address forms of %p.

void t_pointer_forms(struct ktest *t) {
  // The destructor undoes every change made below to the hash state and to kptr_restrict, on
  // whichever path the function returns.
  hash_state_guard guard;
  void *p = (void *)0x12345678;
  int r;

  KT_EXPECT_FALSE(t, vsp::ptr_hash.weak);  // only the start-up word sets it

  r = fmt_into(buf, sizeof(buf), "%px", p);
  expect_text(t, "%px", r, buf, "12345678");
  r = fmt_into(buf, sizeof(buf), "%px", (void *)0x1234);
  expect_text(t, "%px", r, buf, "00001234");
  // Without a width the address is padded with zeros to 8 digits. A width given in the format
  // replaces that default, and zeros then appear only with the 0 flag: 0xab is "ab" under "%-10px"
  // and "0000ab" under "%06px".
  r = fmt_into(buf, sizeof(buf), "%10px|", p);
  expect_text(t, "%10px|", r, buf, "  12345678|");
  r = fmt_into(buf, sizeof(buf), "%-10px|", (void *)0xab);
  expect_text(t, "%-10px|", r, buf, "ab        |");
  r = fmt_into(buf, sizeof(buf), "%06px", (void *)0xab);
  expect_text(t, "%06px", r, buf, "0000ab");

  // Null and error values are not hashed.
  r = fmt_into(buf, sizeof(buf), "%p", nullptr);
  expect_text(t, "%p", r, buf, "00000000");
  r = fmt_into(buf, sizeof(buf), "%p", ERR_PTR(-22));
  expect_text(t, "%p", r, buf, "ffffffea");

  // Without a key, %p never shows the address.
  vsp::ptr_hash.key_not_ready = true;
  vsp::ptr_hash.weak = false;
  r = fmt_into(buf, sizeof(buf), "%p", p);
  expect_text(t, "%p", r, buf, "(ptrval)");
  r = fmt_into(buf, sizeof(buf), "%20p|", p);  // the width is 8
  expect_text(t, "%20p|", r, buf, "(ptrval)|");
  // The precision cuts the marker to "(pt", and the fixed width of 8 puts five spaces in front.
  r = fmt_into(buf, sizeof(buf), "%.3p|", p);
  expect_text(t, "%.3p|", r, buf, "     (pt|");

  // The weak hash multiplies by 0x61c88647.
  vsp::ptr_hash.weak = true;
  // 0x1000 * 0x61c88647 is 0x61c88647000, of which the low 32 bits, 88647000, are printed.
  r = fmt_into(buf, sizeof(buf), "%p", (void *)0x1000);
  expect_text(t, "%p", r, buf, "88647000");
  r = fmt_into(buf, sizeof(buf), "%p", (void *)0x12345678);
  expect_text(t, "%p", r, buf, "7786cb48");
  vsp::ptr_hash.weak = false;

  // With a key: the low 32 bits of SipHash-2-4 of the address.  Key bytes
  // 00..0f and the address 0x03020100 (the message bytes 00 01 02 03) give
  // the published vector 0xcf2794e0277187b7.
  static const u8 key[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  // The fill must also mark the key as ready: key_not_ready was set to true above, and the next
  // line expects a hash, not "(ptrval)".
  vsp::ptr_hash_key_fill(key);
  r = fmt_into(buf, sizeof(buf), "%p", (void *)0x03020100);
  expect_text(t, "%p", r, buf, "277187b7");
  r = fmt_into(buf, sizeof(buf), "%-10p|", (void *)0x03020100);
  expect_text(t, "%-10p|", r, buf, "277187b7  |");
  r = fmt_into(buf, sizeof(buf), "%p", nullptr);  // still not hashed
  expect_text(t, "%p", r, buf, "00000000");
  kptr_restrict = 0;  // %pK hashes like %p
  r = fmt_into(buf, sizeof(buf), "%pK", (void *)0x03020100);
  expect_text(t, "%pK", r, buf, "277187b7");

  // %pK by kptr_restrict.
  vsp::ptr_hash.key_not_ready = true;
  // With the key marked missing again, an unrestricted %pK falls back to the same marker as %p and
  // does not show the address.
  kptr_restrict = 0;
  r = fmt_into(buf, sizeof(buf), "%pK", p);
  expect_text(t, "%pK", r, buf, "(ptrval)");
  // 1: the raw address for a reader with CAP_SYSLOG whose effective ids
  // are its real ones, 0 for any other.
  kptr_restrict = 1;
  r = fmt_into(buf, sizeof(buf), "%pK", p);
  expect_text(t, "%pK", r, buf, "12345678");
  {
    // A private copy, so its ids can be changed without touching the credentials the task normally
    // runs with. override_creds returns the ones in force before, which have to be put back before
    // the copy is released.
    struct cred *other = prepare_creds();
    KT_ASSERT_TRUE(t, other != nullptr);
    other->euid = 1;
    const struct cred *saved = override_creds(other);
    r = fmt_into(buf, sizeof(buf), "%pK", p);
    expect_text(t, "%pK euid", r, buf, "00000000");
    // The effective user id is made equal to the real one again, so that the group id alone
    // decides the next result.
    other->euid = other->uid;
    other->egid = 7;
    r = fmt_into(buf, sizeof(buf), "%pK", p);
    expect_text(t, "%pK egid", r, buf, "00000000");
    revert_creds(saved);
    cred_put(other);
    // The capability is the task's own (its objective credentials).
    struct cred *plain = prepare_creds();
    KT_ASSERT_TRUE(t, plain != nullptr);
    plain->caps_effective = CAP_EMPTY_SET;
    const struct cred *objective = current_task->objective_cred;
    // Swapped only around the one formatting call and put back before anything is checked, so the
    // task never points at plain after its release below.
    current_task->objective_cred = plain;
    r = fmt_into(buf, sizeof(buf), "%pK", p);
    current_task->objective_cred = objective;
    expect_text(t, "%pK no CAP_SYSLOG", r, buf, "00000000");
    cred_put(plain);
  }
  // From 2 upwards the reader no longer matters: this task, which was shown the raw address under
  // 1, now gets 0. The value 7 checks that larger settings behave the same.
  kptr_restrict = 2;
  r = fmt_into(buf, sizeof(buf), "%pK", p);
  expect_text(t, "%pK", r, buf, "00000000");
  kptr_restrict = 7;
  // The width in the format replaces the default zero padding, so the hidden address is a single 0
  // after nine spaces.
  r = fmt_into(buf, sizeof(buf), "%10pK|", p);
  expect_text(t, "%10pK|", r, buf, "         0|");
}

// %pK under kptr_restrict 1 prints "pK-error" in hard-interrupt and NMI
// context and while a softirq is served; merely disabled softirqs or
// preemption are ordinary task context.
void t_pointer_restricted_context(struct ktest *t) {
  hash_state_guard guard;
  kptr_restrict = 1;
  void *p = (void *)0x12345678;
  static const struct {
    // Added to the live preemption count to imitate a context without entering it.
    u32 count;
    const char *fmt, *out;
  } cases[] = {
      {0, "%pK", "12345678"},
      {HARDIRQ_OFFSET, "%pK", "pK-error"},
      {0xf * HARDIRQ_OFFSET, "%pK", "pK-error"},
      {NMI_OFFSET, "%pK", "pK-error"},
      {NMI_OFFSET + HARDIRQ_OFFSET, "%10pK|", "  pK-error|"},
      {SOFTIRQ_OFFSET, "%.4pK|", "pK-e|"},
      {SOFTIRQ_OFFSET + SOFTIRQ_DISABLE_OFFSET, "%pK", "pK-error"},
      {SOFTIRQ_DISABLE_OFFSET, "%pK", "12345678"},
      {0xfe00, "%pK", "12345678"},
      {1, "%pK", "12345678"},
  };
  for (const auto &c : cases) {
    unsigned long flags;
    // Interrupts stay off while the count is false, so that no handler runs with it. The same
    // amount is subtracted afterwards, which leaves the real count as it was, and the results are
    // checked only once both are restored.
    local_irq_save(flags);
    __preempt_count += c.count;
    int r = fmt_into(buf, sizeof(buf), c.fmt, p);
    __preempt_count -= c.count;
    local_irq_restore(flags);
    // Checked here and not through expect_text, because several rows share a format and only the
    // added count tells them apart in the note.
    bool ok = KT_EXPECT_STREQ(t, buf, c.out);
    ok &= KT_EXPECT_EQ(t, r, (int)strlen(c.out));
    if (!ok) ktest_note("preemption count +%#x", c.count);
  }
}

// One conversion with a single pointer argument. Formats with a "*" width need an int before the
// pointer and so are called one by one elsewhere.
struct ptr_case {
  const char *fmt;
  const void *p;
  const char *out;
};

void run_ptr_cases(struct ktest *t, const ptr_case *cases, size_t n) {
  for (size_t i = 0; i < n; i++) {
    // Clears out the text of the row before, so a call that writes nothing cannot pass on
    // leftovers.
    memset(buf, 'X', sizeof(buf));
    int r = fmt_into(buf, sizeof(buf), cases[i].fmt, cases[i].p);
    expect_text(t, cases[i].fmt, r, buf, cases[i].out);
  }
}

// A macro because ARRAY_SIZE needs the array itself; inside a function the parameter would be only
// a pointer.
#define RUN_PTR_CASES(t, table) run_ptr_cases(t, table, ARRAY_SIZE(table))

void t_symbols_errors_skip(struct ktest *t) {
  // An error value without a name, such as -41, prints as its number, and null under "%pe" is no
  // error value, so it prints like a null %p. In "%pSR7x!" the letters and digits up to the "!"
  // are swallowed by the directive, which leaves "0x20!".
  static const ptr_case cases[] = {
      // Addresses outside kernel text have no name.
      {"%pS", (void *)0xc0001234, "0xc0001234"},
      {"%pSR", (void *)0xc0001234, "0xc0001234"},
      {"%ps", (void *)0x10, "0x10"},
      {"%pB", (void *)0xc0000000, "0xc0000000"},
      {"%12pS|", (void *)0xc0001234, "  0xc0001234|"},
      {"%.4pS", (void *)0xc0001234, "0xc0"},
      {"%pe", ERR_PTR(-12), "-ENOMEM"},
      {"%pe", ERR_PTR(-4095), "-4095"},
      {"%pe", ERR_PTR(-41), "-41"},
      {"%pe", ERR_PTR(-517), "-EPROBE_DEFER"},
      {"%pe", ERR_PTR(-530), "-ERECALLCONFLICT"},
      {"%.3pe", ERR_PTR(-12), "-EN"},
      {"%10pe|", ERR_PTR(-5), "      -EIO|"},
      {"%-8pe|", ERR_PTR(-4095), "-4095   |"},
      {"%pe", nullptr, "00000000"},
      // Letters and digits after "p" belong to the directive, anything else not.
      {"%pSR7x!", (void *)0x20, "0x20!"},
      {"%px-", (void *)0x20, "00000020-"},
      {"%px%%", (void *)0x20, "00000020%"},
      {"%pxyz9 z", (void *)0x20, "00000020 z"},
  };
  RUN_PTR_CASES(t, cases);
}

// An address inside a loaded module also names the module, its core memory
// (as a hashed %p) and that memory's size.
void t_symbols_in_modules(struct ktest *t) {
  hash_state_guard guard;
  // Serves only as an address range; nothing in it is executed. Its 8192 bytes are the "+0x2000"
  // in the expected texts.
  alignas(4096) static u8 core[8192];
  // Static, so all fields not set below are zero. Only the state, the name and the core range are
  // filled in for the lookup.
  static struct module mod;
  mod.state = MODULE_STATE_LIVE;
  strscpy(mod.name, "fmt_probe", sizeof(mod.name));
  mod.core.base = core;
  mod.core.size = sizeof(core);
  mod.core.text_size = sizeof(core);
  mod.core.mod = &mod;
  mutex_lock(&module_mutex);
  module_address_bounds_widen(&mod.core);
  module_address_tree_insert(&mod.core);
  mutex_unlock(&module_mutex);

  vsp::ptr_hash.weak = true;  // %p of the base is then base * 0x61c88647
  char want[96];
  // The same multiplication the weak hash does, wrapping at 32 bits, worked out here because the
  // array's address is not known beforehand.
  u32 hashed = (u32)(unsigned long)core * 0x61c88647u;
  snprintf(want, sizeof(want), "0x%lx [fmt_probe@%08x+0x2000]|", (unsigned long)(core + 0x10),
           hashed);
  int r = fmt_into(buf, sizeof(buf), "%pS|", core + 0x10);
  expect_text(t, "%pS|", r, buf, want);
  // The last byte, at offset 8191, still belongs to the module; the check after it takes offset
  // 8192, which does not.
  r = fmt_into(buf, sizeof(buf), "%pB|", core + sizeof(core) - 1);
  snprintf(want, sizeof(want), "0x%lx [fmt_probe@%08x+0x2000]|",
           (unsigned long)(core + sizeof(core) - 1), hashed);
  expect_text(t, "%pB|", r, buf, want);
  // One past the end is outside it.
  r = fmt_into(buf, sizeof(buf), "%ps|", core + sizeof(core));
  snprintf(want, sizeof(want), "0x%lx|", (unsigned long)(core + sizeof(core)));
  expect_text(t, "%ps|", r, buf, want);

  // The entry must leave the tree before the case ends. Otherwise later lookups in this range
  // would go on naming fmt_probe.
  mutex_lock(&module_mutex);
  module_address_tree_remove(&mod.core);
  mutex_unlock(&module_mutex);
}

void t_error_names(struct ktest *t) {
  // The sign of the code carries over to the name: 12 gives "ENOMEM" and -12 gives "-ENOMEM".
  // Codes in the gaps (41, 58, 134, 511, 520) and past the end (531) give null. INT_MIN is there
  // because its magnitude does not fit an int.
  static const struct {
    int err;
    const char *name;
  } cases[] = {
      {-12, "-ENOMEM"}, {12, "ENOMEM"}, {-1, "-EPERM"}, {1, "EPERM"},
      {-133, "-EHWPOISON"}, {-512, "-ERESTARTSYS"}, {519, "ENOPARAM"}, {-521, "-EBADHANDLE"},
      {-530, "-ERECALLCONFLICT"}, {0, nullptr}, {41, nullptr}, {-58, nullptr},
      {134, nullptr}, {511, nullptr}, {-520, nullptr}, {531, nullptr}, {INT_MIN, nullptr},
      {INT_MAX, nullptr},
  };
  for (auto &c : cases) {
    // A null name fails its own check first, and the text is compared only if that passed.
    const char *name = error_code_name(c.err);
    if (!c.name)
      KT_EXPECT_TRUE(t, name == nullptr);
    else if (KT_EXPECT_TRUE(t, name != nullptr))
      KT_EXPECT_STREQ(t, name, c.name);
  }
}

int print_nested(char *b, size_t n, const char *outer, const char *inner, ...) {
  va_list args;
  va_start(args, inner);
  // Holds a pointer to the argument list, not a copy, so va_end must wait until the outer
  // formatting has returned.
  va_format vaf = {inner, &args};
  // 99 is the outer format's own second argument. Outer formats without a further conversion leave
  // it unread.
  int r = fmt_into(b, n, outer, &vaf, 99);
  va_end(args);
  return r;
}

void t_nested_format(struct ktest *t) {
  // The 99 after the nested text shows that the inner conversions took their arguments from their
  // own list and left the outer one in step.
  int r = print_nested(buf, sizeof(buf), "a%pV|%d", "<%d-%s>", 5, "x");
  expect_text(t, "a%pV|%d", r, buf, "a<5-x>|99");
  // The nested text goes into the rest of the buffer; its length always counts.
  memset(buf, 'X', sizeof(buf));
  // The full text "a<5-x>|" has 7 characters; size 4 keeps the first three.
  r = print_nested(buf, 4, "a%pV|", "<%d-%s>", 5, "x");
  KT_EXPECT_EQ(t, r, 7);
  KT_EXPECT_STREQ(t, buf, "a<5");
  KT_EXPECT_EQ(t, buf[4], 'X');
  r = print_nested(buf, 1, "a%pV|", "<%d>", 5);
  KT_EXPECT_EQ(t, r, 5);
  KT_EXPECT_EQ(t, buf[0], '\0');
  r = fmt_into(buf, sizeof(buf), "%pV", nullptr);
  expect_text(t, "%pV", r, buf, "(null)");
}

// ---------------------------------------------------------------------------
// Addresses of network families and hardware.

const u8 ip4_bytes[4] = {192, 168, 0, 1};
const u8 ip6_loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const u8 ip6_zero[16] = {};
const u8 ip6_mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3};
// Has two runs of two zero groups each; the compressed form may shorten only one of them.
const u8 ip6_doc[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1};
const u8 ip6_linklocal[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
// The group 5efe makes the compressed form print the last four bytes as a dotted IPv4 address.
const u8 ip6_isatap[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0x5e, 0xfe, 192, 0, 2, 1};
const u8 ip6_isatap2[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 2, 0, 0x5e, 0xfe, 192, 0, 2, 1};
const u8 ip6_full[16] = {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8};
// A lone zero group is printed as 0; "::" is used only for a longer run.
const u8 ip6_single_zero[16] = {0, 1, 0, 0, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7};
// Runs of two and of four zero groups: the longer one is shortened although it comes second, which
// gives "1:0:0:3::".
const u8 ip6_tail_run[16] = {0, 1, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0};

void t_ip_addresses(struct ktest *t) {
  static const ptr_case cases[] = {
      {"%pI4", ip4_bytes, "192.168.0.1"},
      {"%pI4n", ip4_bytes, "192.168.0.1"},
      {"%pI4b", ip4_bytes, "192.168.0.1"},
      {"%pI4h", ip4_bytes, "1.0.168.192"},
      {"%pI4l", ip4_bytes, "1.0.168.192"},
      {"%pi4", ip4_bytes, "192.168.000.001"},
      {"%pi4h", ip4_bytes, "001.000.168.192"},
      {"%14pI4|", ip4_bytes, "   192.168.0.1|"},
      {"%.7pI4|", ip4_bytes, "192.168|"},
      {"%pI4", nullptr, "(null)"},
      {"%pI6", ip6_loopback, "0000:0000:0000:0000:0000:0000:0000:0001"},
      {"%pi6", ip6_loopback, "00000000000000000000000000000001"},
      {"%pI6c", ip6_loopback, "::1"},
      {"%pI6c", ip6_zero, "::"},
      {"%pI6c", ip6_mapped, "::ffff:10.1.2.3"},
      {"%pI6c", ip6_doc, "2001:db8::1:0:0:1"},  // the first of two equal runs
      {"%pI6c", ip6_linklocal, "fe80::1"},
      {"%pI6c", ip6_isatap, "fe80::5efe:192.0.2.1"},
      {"%pI6c", ip6_isatap2, "fe80::200:5efe:192.0.2.1"},
      {"%pI6c", ip6_full, "1:2:3:4:5:6:7:8"},
      {"%pI6c", ip6_single_zero, "1:0:2:3:4:5:6:7"},
      {"%pI6c", ip6_tail_run, "1:0:0:3::"},
      {"%pi6c", ip6_loopback, "00000000000000000000000000000001"},
      {"%6pI6c|", ip6_loopback, "   ::1|"},
      {"%pIx", ip4_bytes, "(%pI?)"},
      {"%pix", ip4_bytes, "(%pi?)"},
      {"%pI", nullptr, "(%pI?)"},
  };
  RUN_PTR_CASES(t, cases);
}

void t_socket_addresses(struct ktest *t) {
  static sockaddr_in sin = {AF_INET, __builtin_bswap16(80), {0x04030201}, {}};
  // Only part of the flow word is printed: the top four bits, the f here, are left out, and the
  // remaining 0x12345 is 74565 in decimal.
  static sockaddr_in6 sin6 = {AF_INET6, __builtin_bswap16(443), __builtin_bswap32(0xf0012345),
                              {}, 2};
  // A family that is neither IPv4 nor IPv6, to reach the "(einval)" answer.
  static sockaddr bad = {AF_UNIX, {}};
  sin6.sin6_addr.s6_addr[15] = 1;
  static const ptr_case cases[] = {
      {"%pIS", &sin, "1.2.3.4"},
      {"%pISp", &sin, "1.2.3.4:80"},
      {"%piS", &sin, "001.002.003.004"},
      {"%pISh", &sin, "4.3.2.1"},
      {"%pISpc", &sin, "1.2.3.4:80"},
      {"%pIS", &sin6, "0000:0000:0000:0000:0000:0000:0000:0001"},
      {"%pISc", &sin6, "::1"},
      {"%piS", &sin6, "00000000000000000000000000000001"},
      {"%piSc", &sin6, "00000000000000000000000000000001"},
      {"%pISpc", &sin6, "[::1]:443"},
      {"%pISfc", &sin6, "[::1]/74565"},
      {"%pISsc", &sin6, "[::1]%2"},
      {"%pISpfsc", &sin6, "[::1]:443/74565%2"},
      {"%pIS", &bad, "(einval)"},
      {"%pIS", nullptr, "(null)"},
  };
  RUN_PTR_CASES(t, cases);
  // The port is printed with the directive's own width.
  int r = fmt_into(buf, sizeof(buf), "%5pISp|", &sin);
  expect_text(t, "%5pISp|", r, buf, "1.2.3.4:   80|");
}

const u8 mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
const u8 uuid_bytes[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                           0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

void t_mac_and_uuid(struct ktest *t) {
  // The lower-case "l" and the "L" forms reverse the bytes within the first three fields only, so
  // 00112233 reads 33221100 while the last two fields keep their order. The capital letter of each
  // pair selects upper-case digits.
  static const ptr_case cases[] = {
      {"%pM", mac, "00:11:22:33:44:55"},
      {"%pMR", mac, "55:44:33:22:11:00"},
      {"%pMF", mac, "00-11-22-33-44-55"},
      {"%pm", mac, "001122334455"},
      {"%pmR", mac, "554433221100"},
      {"%.5pM", mac, "00:11"},
      {"%-19pM|", mac, "00:11:22:33:44:55  |"},
      {"%pM", nullptr, "(null)"},
      {"%pU", uuid_bytes, "00112233-4455-6677-8899-aabbccddeeff"},
      {"%pUb", uuid_bytes, "00112233-4455-6677-8899-aabbccddeeff"},
      {"%pUB", uuid_bytes, "00112233-4455-6677-8899-AABBCCDDEEFF"},
      {"%pUl", uuid_bytes, "33221100-5544-7766-8899-aabbccddeeff"},
      {"%pUL", uuid_bytes, "33221100-5544-7766-8899-AABBCCDDEEFF"},
      {"%pU", (void *)8, "(efault)"},
  };
  RUN_PTR_CASES(t, cases);
}

// ---------------------------------------------------------------------------
// Buffers: hex bytes, escapes, bitmaps.

void t_hex_bytes(struct ktest *t) {
  // For %ph the width is the number of bytes to print, not a field to pad, which is why the array
  // has to be at least that long.
  static const u8 bytes[3] = {1, 2, 255};
  static u8 many[100];
  int r;
  r = fmt_into(buf, sizeof(buf), "%*ph", 3, bytes);
  expect_text(t, "%*ph", r, buf, "01 02 ff");
  r = fmt_into(buf, sizeof(buf), "%*phC", 3, bytes);
  expect_text(t, "%*phC", r, buf, "01:02:ff");
  r = fmt_into(buf, sizeof(buf), "%*phD", 3, bytes);
  expect_text(t, "%*phD", r, buf, "01-02-ff");
  r = fmt_into(buf, sizeof(buf), "%*phN", 3, bytes);
  expect_text(t, "%*phN", r, buf, "0102ff");
  // An unknown separator letter is swallowed, and the bytes are separated by spaces as without
  // one.
  r = fmt_into(buf, sizeof(buf), "%*phX", 2, bytes);
  expect_text(t, "%*phX", r, buf, "01 02");
  r = fmt_into(buf, sizeof(buf), "%ph", bytes);  // no width: one byte
  expect_text(t, "%ph", r, buf, "01");
  r = fmt_into(buf, sizeof(buf), "[%*ph]", 0, bytes);
  expect_text(t, "[%*ph]", r, buf, "[]");
  r = fmt_into(buf, sizeof(buf), "[%*ph]", -2, bytes);  // not padded
  expect_text(t, "[%*ph]", r, buf, "[01 02]");
  r = fmt_into(buf, sizeof(buf), "%*ph", 100, many);  // at most 64 bytes
  // Each of the 64 bytes takes two digits and a space, except that the last has no space: 191
  // characters. The other 36 bytes of the array are not shown.
  KT_EXPECT_EQ(t, r, 64 * 3 - 1);
  KT_EXPECT_EQ(t, (int)strlen(buf), 64 * 3 - 1);
  r = fmt_into(buf, sizeof(buf), "%ph", nullptr);
  expect_text(t, "%ph", r, buf, "(null)");
  // Truncated in the middle of a byte.
  memset(buf, 'X', sizeof(buf));
  r = fmt_into(buf, 5, "%*ph", 3, bytes);
  KT_EXPECT_EQ(t, r, 8);
  KT_EXPECT_STREQ(t, buf, "01 0");
  KT_EXPECT_EQ(t, buf[5], 'X');
}

void t_escaped_bytes(struct ktest *t) {
  // Holds a zero byte in the middle and no terminator at the end, so the length can come only from
  // the width.
  static const char text[] = {'a', '\n', 'b', '\0', '\x01', '\\'};
  int r;
  r = fmt_into(buf, sizeof(buf), "%*pE", 6, text);  // default: any, non-printable only
  expect_text(t, "%*pE", r, buf, "a\\nb\\0\\001\\");
  // With "a" the octal form takes over for bytes that have no shorter escape, printable ones
  // included: the letter a becomes \141, while the newline stays \n.
  r = fmt_into(buf, sizeof(buf), "%*pEa", 6, text);  // octal takes every other byte
  expect_text(t, "%*pEa", r, buf, "\\141\\n\\142\\0\\001\\\\");
  r = fmt_into(buf, sizeof(buf), "%*pEhp", 6, text);
  expect_text(t, "%*pEhp", r, buf, "a\\x0ab\\x00\\x01\\");
  r = fmt_into(buf, sizeof(buf), "%*pEo", 2, text);
  expect_text(t, "%*pEo", r, buf, "\\141\\012");
  r = fmt_into(buf, sizeof(buf), "%*pEn", 4, text);
  expect_text(t, "%*pEn", r, buf, "a\nb\\0");
  r = fmt_into(buf, sizeof(buf), "%*pEs", 3, text);
  expect_text(t, "%*pEs", r, buf, "a\\nb");
  static const char special[] = {'\x1b', '\\', '\x07', 'a'};
  // Here the escape character and the bell have short forms and the backslash is doubled; the
  // plain letter a at the end is left alone.
  r = fmt_into(buf, sizeof(buf), "%*pEc", 4, special);
  expect_text(t, "%*pEc", r, buf, "\\e\\\\\\aa");
  r = fmt_into(buf, sizeof(buf), "%pE", text);  // no width: one byte
  expect_text(t, "%pE", r, buf, "a");
  r = fmt_into(buf, sizeof(buf), "[%*pE]", 0, text);
  expect_text(t, "[%*pE]", r, buf, "[]");
  r = fmt_into(buf, sizeof(buf), "%*pE", 2, nullptr);
  expect_text(t, "%*pE", r, buf, "(null)");
  // Escapes never run past the buffer; the full length is still reported.
  memset(buf, 'X', sizeof(buf));
  // The full text is two octal escapes of four characters. Only three characters fit beside the
  // terminator, so the first escape is cut inside its digits.
  r = fmt_into(buf, 4, "%*pEo", 2, text);
  KT_EXPECT_EQ(t, r, 8);
  KT_EXPECT_STREQ(t, buf, "\\14");
  KT_EXPECT_EQ(t, buf[4], 'X');
}

void t_bitmaps(struct ktest *t) {
  // Word 0 holds the lowest 32 bits, but the highest group is printed first. The first group gets
  // only the digits its bits need: 40 bits leave 8 for it, so "01", and 33 bits leave one, so "1".
  static const unsigned long map2[2] = {0xffff0000, 0x1};
  // Bits 0-3, 8 and 31 in the first word, 32-40 in the second. Bits 31 and 32 touch, so the list
  // has to join the run across the word boundary into 31-40, and a width of 36 cuts it at 35.
  static const unsigned long ranges[2] = {0x8000010f, 0x1ff};
  static const unsigned long byte[1] = {0xff};
  static const unsigned long empty[2] = {0, 0};
  int r;
  r = fmt_into(buf, sizeof(buf), "%*pb", 40, map2);
  expect_text(t, "%*pb", r, buf, "01,ffff0000");
  r = fmt_into(buf, sizeof(buf), "%*pb", 33, map2);
  expect_text(t, "%*pb", r, buf, "1,ffff0000");
  r = fmt_into(buf, sizeof(buf), "%*pb", 32, map2);
  expect_text(t, "%*pb", r, buf, "ffff0000");
  r = fmt_into(buf, sizeof(buf), "%*pb", 64, map2);
  expect_text(t, "%*pb", r, buf, "00000001,ffff0000");
  r = fmt_into(buf, sizeof(buf), "%*pb", 4, byte);  // bits beyond the width are masked
  expect_text(t, "%*pb", r, buf, "f");
  r = fmt_into(buf, sizeof(buf), "%*pb", 6, byte);
  expect_text(t, "%*pb", r, buf, "3f");
  r = fmt_into(buf, sizeof(buf), "[%pb]", map2);  // no width: no bits
  expect_text(t, "[%pb]", r, buf, "[]");
  r = fmt_into(buf, sizeof(buf), "%*pbl", 32, ranges);
  expect_text(t, "%*pbl", r, buf, "0-3,8,31");
  r = fmt_into(buf, sizeof(buf), "%*pbl", 64, ranges);
  expect_text(t, "%*pbl", r, buf, "0-3,8,31-40");
  r = fmt_into(buf, sizeof(buf), "%*pbl", 36, ranges);
  expect_text(t, "%*pbl", r, buf, "0-3,8,31-35");
  r = fmt_into(buf, sizeof(buf), "%*pbl", 4, byte);
  expect_text(t, "%*pbl", r, buf, "0-3");
  r = fmt_into(buf, sizeof(buf), "[%*pbl]", 64, empty);
  expect_text(t, "[%*pbl]", r, buf, "[]");
  r = fmt_into(buf, sizeof(buf), "%*pbl", 64, nullptr);
  expect_text(t, "%*pbl", r, buf, "(null)");
  r = fmt_into(buf, sizeof(buf), "%.5pbl", ranges);  // precision cuts; width is the bit count
  expect_text(t, "%.5pbl", r, buf, "");
}

// ---------------------------------------------------------------------------
// Kernel objects.

void t_resources(struct ktest *t) {
  // The end address belongs to the range, so a size is end - start + 1.
  static const resource mem = {0x1000, 0x1fff, "ram", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
  static const resource mem64 = {0x1000, 0x1fff, nullptr,
                                 IORESOURCE_MEM | IORESOURCE_MEM_64 | IORESOURCE_PREFETCH, 0,
                                 nullptr, nullptr, nullptr};
  // Ports are padded to four digits, and a larger number simply takes more, as in the next entry.
  // Where start and end are equal, only one number is printed.
  static const resource io = {0x60, 0x64, nullptr, IORESOURCE_IO, 0, nullptr, nullptr, nullptr};
  static const resource bigio = {0x10000, 0x10000, nullptr, IORESOURCE_IO, 0, nullptr, nullptr,
                                 nullptr};
  static const resource irq = {5, 5, nullptr, IORESOURCE_IRQ, 0, nullptr, nullptr, nullptr};
  static const resource dma = {3, 7, nullptr, IORESOURCE_DMA, 0, nullptr, nullptr, nullptr};
  static const resource bus = {0, 0xff, nullptr, IORESOURCE_BUS, 0, nullptr, nullptr, nullptr};
  static const resource other = {0x10, 0x20, nullptr, 0, 0, nullptr, nullptr, nullptr};
  // An unset resource has no meaningful address, so %pR shows only its size, 0x1000. %pr still
  // prints the stored range and the flag word.
  static const resource unset = {0, 0xfff, nullptr, IORESOURCE_MEM | IORESOURCE_UNSET, 0,
                                 nullptr, nullptr, nullptr};
  static const resource window = {0xa0000, 0xbffff, nullptr,
                                  IORESOURCE_MEM | IORESOURCE_WINDOW | IORESOURCE_DISABLED, 0,
                                  nullptr, nullptr, nullptr};
  // The size is 0x100000000, one more than 32 bits can hold, so it must be computed in a wider
  // type.
  static const resource all = {0, 0xffffffff, nullptr, IORESOURCE_MEM | IORESOURCE_UNSET, 0,
                               nullptr, nullptr, nullptr};
  static const ptr_case cases[] = {
      {"%pR", &mem, "[mem 0x00001000-0x00001fff]"},
      {"%pR", &mem64, "[mem 0x00001000-0x00001fff 64bit pref]"},
      {"%pR", &io, "[io  0x0060-0x0064]"},
      {"%pR", &bigio, "[io  0x10000]"},
      {"%pR", &irq, "[irq 5]"},
      {"%pR", &dma, "[dma 3-7]"},
      {"%pR", &bus, "[bus 00-ff]"},
      {"%pR", &other, "[??? 0x00000010-0x00000020]"},
      {"%pR", &unset, "[mem size 0x00001000]"},
      {"%pR", &all, "[mem size 0x100000000]"},
      {"%pR", &window, "[mem 0x000a0000-0x000bffff window disabled]"},
      {"%pr", &mem, "[mem 0x00001000-0x00001fff flags 0x200]"},
      {"%pr", &unset, "[mem 0x00000000-0x00000fff flags 0x20000200]"},
      {"%pr", &irq, "[irq 5 flags 0x400]"},
      {"%.9pR|", &mem, "[mem 0x00|"},
      {"%30pR|", &irq, "                       [irq 5]|"},
      {"%pR", nullptr, "(null)"},
  };
  RUN_PTR_CASES(t, cases);
}

// A root is its own parent, and this is what ends the walk: asking for four names from "ccc" gives
// "/a/b/ccc", and asking from the root gives one "/".
dentry d_root = {.d_parent = &d_root, .d_name = HASHED_NAME_INIT("/", 1)};
dentry d_a = {.d_parent = &d_root, .d_name = HASHED_NAME_INIT("a", 1)};
dentry d_b = {.d_parent = &d_a, .d_name = HASHED_NAME_INIT("b", 1)};
dentry d_c = {.d_parent = &d_b, .d_name = HASHED_NAME_INIT("ccc", 3)};
// The null parent matters only when more than one name is asked for: "%pd" prints "o", while
// "%pd2" follows the parent and gives "(null)".
dentry d_orphan = {.d_parent = nullptr, .d_name = HASHED_NAME_INIT("o", 1)};
// The parent is an address that must be recognized as bad before it is read; the whole result is
// then "(efault)", without the name "e".
dentry d_bad_parent = {.d_parent = (dentry *)16, .d_name = HASHED_NAME_INIT("e", 1)};
file f_c = {.f_path = {nullptr, &d_c}};
// A file whose path has no dentry prints the same as a null file pointer.
file f_none = {.f_path = {nullptr, nullptr}};

void t_dentries_and_files(struct ktest *t) {
  static const ptr_case cases[] = {
      {"%pd", &d_c, "ccc"},
      {"%pd2", &d_c, "b/ccc"},
      {"%pd3", &d_c, "a/b/ccc"},
      {"%pd4", &d_c, "/a/b/ccc"},
      {"%pd4", &d_a, "/a"},   // the walk stops at the root
      {"%pd", &d_root, "/"},  // a root alone keeps its name
      {"%pd3", &d_root, "/"},
      {"%pd5", &d_c, "ccc"},  // only 2 to 4 count
      {"%pd", &d_orphan, "o"},
      {"%pd2", &d_orphan, "(null)"},
      {"%pd2", &d_bad_parent, "(efault)"},
      {"%pd", nullptr, "(null)"},
      {"%.5pd3", &d_c, "a/b/c"},
      {"%6pd|", &d_c, "   ccc|"},
      {"%-6pd2|", &d_c, "b/ccc |"},
      {"%pD", &f_c, "ccc"},
      {"%pD2", &f_c, "b/ccc"},
      {"%pD4", &f_c, "/a/b/ccc"},
      {"%pD", &f_none, "(null)"},
      {"%pD", nullptr, "(null)"},
  };
  RUN_PTR_CASES(t, cases);
}

void t_block_devices(struct ktest *t) {
  // The two disk names differ in their last character. After a letter the partition number follows
  // directly, "sda2"; after a digit a "p" goes between, "nvme0n1p1". Partition 0 stands for the
  // whole disk and adds nothing.
  static gendisk sda = {.name = "sda"};
  static gendisk nvme = {.name = "nvme0n1"};
  static const bdev whole = {.bd_part_number = 0, .bd_gendisk = &sda};
  static const bdev part2 = {.bd_part_number = 2, .bd_gendisk = &sda};
  static const bdev nvme1 = {.bd_part_number = 1, .bd_gendisk = &nvme};
  static const bdev nvme_whole = {.bd_part_number = 0, .bd_gendisk = &nvme};
  // Without a disk there is no name to build on, so the partition number is not printed either.
  static const bdev no_disk = {.bd_part_number = 1, .bd_gendisk = nullptr};
  static const ptr_case cases[] = {
      {"%pg", &whole, "sda"},         {"%pg", &part2, "sda2"},
      {"%pg", &nvme1, "nvme0n1p1"},   {"%pg", &nvme_whole, "nvme0n1"},
      {"%pg", &no_disk, "(null)"},    {"%pg", nullptr, "(null)"},
      {"%6pg|", &part2, "sda     2|"},  // the partition number takes the width
      {"%.2pg|", &part2, "sd|"},
  };
  RUN_PTR_CASES(t, cases);
}

void t_time(struct ktest *t) {
  // Years count from 1900 and months from 0, so 121 and 0 mean January 2021. The "r" forms print
  // the stored numbers unchanged, which gives "0121-00-02".
  static const rtc_calendar_time tm = {5, 4, 3, 2, 0, 121, 6, 1, 0};
  static const time64_t epoch = 0;
  static const time64_t secs = 1609556645;  // 2021-01-02 03:04:05
  static const ptr_case cases[] = {
      {"%ptT", &epoch, "1970-01-01T00:00:00"},
      {"%ptT", &secs, "2021-01-02T03:04:05"},
      {"%ptTd", &secs, "2021-01-02"},
      {"%ptTt", &secs, "03:04:05"},
      {"%ptR", &tm, "2021-01-02T03:04:05"},
      {"%ptRd", &tm, "2021-01-02"},
      {"%ptRt", &tm, "03:04:05"},
      {"%ptRdt", &tm, "2021-01-02T03:04:05"},
      {"%ptRr", &tm, "0121-00-02T03:04:05"},
      {"%ptRdr", &tm, "0121-00-02"},
      {"%.10ptR", &tm, "2021-01-02"},
      {"%ptR", nullptr, "(null)"},
      {"%ptX", &tm, "(%pt?)"},
      {"%pt", &tm, "(%pt?)"},
  };
  RUN_PTR_CASES(t, cases);
}

void t_flag_words(struct ktest *t) {
  static const unsigned long page_ld = 0x1 | 0x8;
  // Bit 30 lies above the flag bits of the word and must leave no trace in the text, neither as a
  // name nor as a number.
  static const unsigned long page_high = (1UL << 30) | 0x400000;
  static const unsigned long page_zero = 0;
  static const unsigned int gfp_kernel = 0xcc0;
  // A combined mask is named first and only the bits left over are added to it, hence
  // "GFP_KERNEL|__GFP_ZERO" and not a list of single bits.
  static const unsigned int gfp_kernel_zero = 0xcc0 | 0x100;
  static const unsigned int gfp_unknown = 0x800000;
  // Bits without a name are gathered into one hex number at the end, after the named ones.
  static const unsigned int gfp_dma_unknown = 0x1 | 0x800000;
  static const unsigned int gfp_transhuge = 0x1c24ca;
  static const unsigned long vma_rw = 0x3;
  static const unsigned long vma_unnamed = 0x8000000;
  // Uses the top bit of the 32-bit word together with the lowest, so that a walk over the bits has
  // to cover both ends.
  static const unsigned long vma_top = 0x80000001;
  static const u64 features = 0x0123456789abcdefULL;
  static const ptr_case cases[] = {
      {"%pGp", &page_ld, "locked|dirty"},
      {"%pGp", &page_high, "uncached"},  // bits above the flags are not flags
      {"[%pGp]", &page_zero, "[]"},
      {"%pGg", &gfp_kernel, "GFP_KERNEL"},
      {"%pGg", &gfp_kernel_zero, "GFP_KERNEL|__GFP_ZERO"},
      {"%pGg", &gfp_unknown, "0x800000"},
      {"%pGg", &gfp_dma_unknown, "GFP_DMA|0x800000"},
      {"%pGg", &gfp_transhuge, "GFP_TRANSHUGE"},
      {"%pGv", &vma_rw, "read|write"},
      {"%pGv", &vma_unnamed, "0x8000000"},
      {"%pGv", &vma_top, "read|mergeable"},
      {"%.6pGp", &page_ld, "locked"},
      {"%pGx", &page_ld, "(%pG?)"},
      {"%pG", nullptr, "(%pG?)"},
      {"%pGp", nullptr, "(null)"},
      {"%pNF", &features, "0x0123456789abcdef"},
      {"%pNx", &features, "(%pN?)"},
      {"%pNF", nullptr, "(null)"},
  };
  RUN_PTR_CASES(t, cases);
}

void t_other_extensions(struct ktest *t) {
  // %pa takes a pointer to the address, not the address itself, so null gives "(null)". The
  // default field of 10 includes the 0x.
  static const phys_addr_t phys = 0x1234;
  // The letter after "k" or "u" is judged first: any but "s" gives "(einval)" even with a readable
  // string. "%pOF" and "%pf" report themselves as unsupported, whatever the pointer is.
  static const ptr_case cases[] = {
      {"%pa", &phys, "0x00001234"},
      {"%pap", &phys, "0x00001234"},
      {"%pad", &phys, "0x00001234"},
      {"%12pa|", &phys, "  0x00001234|"},
      {"%pa", nullptr, "(null)"},
      {"%pOF", nullptr, "(%pOF?)"},
      {"%pO", nullptr, "(%pO?)"},
      {"%pOx", nullptr, "(%pO?)"},
      {"%pf", nullptr, "(%pf?)"},
      {"%pfx", nullptr, "(%pf?)"},
      {"%pfwP", nullptr, "(null)"},
      {"%pks", "hello", "hello"},
      {"%.3pks", "hello", "hel"},
      {"%pks", nullptr, "(null)"},
      {"%pkx", "hello", "(einval)"},
      {"%pux", "hello", "(einval)"},
      {"%pus", nullptr, "(null)"},
      {"%pus", (void *)0x100, "(efault)"},
      {"%pus", (void *)0xbfff0000, "(efault)"},  // user memory that cannot be read
      {"%pC", nullptr, "(null)"},
      {"%pCn", (void *)8, "(efault)"},
  };
  RUN_PTR_CASES(t, cases);
}

void t_decimal_padded(struct ktest *t) {
  char b[32];
  memset(b, 'X', sizeof(b));
  // The result is the number of characters written, padding included.
  KT_EXPECT_EQ(t, u64_to_decimal_padded(b, sizeof(b), 123, 5), 5);
  KT_EXPECT_MEMEQ(t, b, "  123X", 6);  // no terminator
  KT_EXPECT_EQ(t, u64_to_decimal_padded(b, sizeof(b), 0, 0), 1);
  KT_EXPECT_EQ(t, b[0], '0');
  // The width is a minimum: the largest value needs 20 digits and gets them all.
  KT_EXPECT_EQ(t, u64_to_decimal_padded(b, sizeof(b), U64_MAX, 3), 20);
  KT_EXPECT_MEMEQ(t, b, "18446744073709551615", 20);
  // No terminator is stored, so a number may fill its buffer to the last byte.
  KT_EXPECT_EQ(t, u64_to_decimal_padded(b, 5, 12345, 5), 5);  // exactly fits
  KT_EXPECT_MEMEQ(t, b, "12345", 5);
  // Refilled so that the last check can show that the three refused calls below stored nothing.
  memset(b, 'X', sizeof(b));
  KT_EXPECT_EQ(t, u64_to_decimal_padded(b, 3, 12345, 0), 0);  // digits exceed size
  KT_EXPECT_EQ(t, u64_to_decimal_padded(b, 4, 1, 5), 0);      // width exceeds size
  KT_EXPECT_EQ(t, u64_to_decimal_padded(b, 0, 1, 0), 0);
  KT_EXPECT_EQ(t, b[0], 'X');
}

const struct ktest_case vsprintf_cases[] = {
    KTEST_CASE(t_integers),
    KTEST_CASE(t_long_long),
    KTEST_CASE(t_long_size_ptrdiff),
    KTEST_CASE(t_strings),
    KTEST_CASE(t_star_arguments),
    KTEST_CASE(t_clamps),
    KTEST_CASE(t_length_limit),
    KTEST_CASE(t_sizes_and_results),
    KTEST_CASE(t_invalid_conversions),
    KTEST_CASE(t_pointer_forms),
    KTEST_CASE(t_pointer_restricted_context),
    KTEST_CASE(t_symbols_errors_skip),
    KTEST_CASE(t_symbols_in_modules),
    KTEST_CASE(t_error_names),
    KTEST_CASE(t_nested_format),
    KTEST_CASE(t_ip_addresses),
    KTEST_CASE(t_socket_addresses),
    KTEST_CASE(t_mac_and_uuid),
    KTEST_CASE(t_hex_bytes),
    KTEST_CASE(t_escaped_bytes),
    KTEST_CASE(t_bitmaps),
    KTEST_CASE(t_resources),
    KTEST_CASE(t_dentries_and_files),
    KTEST_CASE(t_block_devices),
    KTEST_CASE(t_time),
    KTEST_CASE(t_flag_words),
    KTEST_CASE(t_other_extensions),
    KTEST_CASE(t_decimal_padded),
};

// Booted with "debug_boot_weak_hash": %p multiplies instead of hashing.
void t_weak_hash_word(struct ktest *t) {
  // t_pointer_forms requires the flag to be false at its start, so the two cases cannot share a
  // boot; this one has a suite of its own.
  KT_ASSERT_TRUE(t, vsp::ptr_hash.weak);
  // Null and error values are printed as they are under the weak hash too; only the first of the
  // three is multiplied.
  int r = fmt_into(buf, sizeof(buf), "%p %p %p", (void *)0x1000, nullptr, ERR_PTR(-1));
  expect_text(t, "%p %p %p", r, buf, "88647000 00000000 ffffffff");
}

const struct ktest_case vsprintf_weak_hash_cases[] = {
    KTEST_CASE(t_weak_hash_word),
};

// Booted with "random.trust_bootloader=on" on a processor without a random
// instruction: the key waits for the random pool, and the pool's seeding
// fills it.
void t_key_from_seeded_pool(struct ktest *t) {
  static u8 seed[64];
  // A fixed pattern of 64 different bytes: 37 is odd, so i * 37 does not repeat modulo 256 within
  // the array.
  for (size_t i = 0; i < sizeof(seed); i++) seed[i] = (u8)(i * 37 + 11);
  add_bootloader_randomness(seed, sizeof(seed));
  // The rest depends on this: while the pool is not seeded, nothing fills the key.
  KT_ASSERT_TRUE(t, rng_is_initialized());
  // The key is filled by a work item, so it may still be pending when the pool reports ready.
  // Without this wait the next check could run too early.
  flush_work(&vsp::ptr_hash_key_work);
  KT_EXPECT_FALSE(t, vsp::ptr_hash.key_not_ready);
  // The key is random, so the digits cannot be foretold. The marker "(ptrval)" also has 8
  // characters, which is why the length alone would not prove that a hash was printed.
  int r = fmt_into(buf, sizeof(buf), "%p", (void *)0x12345678);
  KT_EXPECT_EQ(t, r, 8);
  KT_EXPECT_TRUE(t, strcmp(buf, "(ptrval)") != 0);
}

const struct ktest_case vsprintf_pool_key_cases[] = {
    KTEST_CASE(t_key_from_seeded_pool),
};

} // namespace

KTEST_SUITE(vsprintf, vsprintf_cases);
KTEST_SUITE_CONFIGURED(vsprintf_weak_hash, vsprintf_weak_hash_cases);
// The last string holds the boot words; this one sets the weak flag that t_weak_hash_word asserts.
KTEST_CONFIG(vsprintf_weak_hash, "boot", "", "debug_boot_weak_hash");
KTEST_SUITE_CONFIGURED(vsprintf_pool_key, vsprintf_pool_key_cases);
// Both settings are needed: the processor model keeps the key waiting for the pool, and the boot
// word lets the bootloader's bytes count as seeding, without which the first assertion after them
// would fail.
KTEST_CONFIG(vsprintf_pool_key, "boot", "-cpu qemu32", "random.trust_bootloader=on");
