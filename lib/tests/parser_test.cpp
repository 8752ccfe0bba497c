// Tests of the option-token parser, the command-line helpers, argument
// splitting and wildcard matching.
#include "nolvo/ktest.h"
#include "nolvo/argv.h"
#include "nolvo/cmdline.h"
#include "nolvo/errno.h"
#include "nolvo/glob.h"
#include "nolvo/limits.h"
#include "nolvo/parser.h"
#include "nolvo/string.h"

namespace {

// ---- token tables -----------------------------------------------------------

enum {
  // Opt_size is 0 and the rest count up from it. The values only have to differ, since match_token
  // hands back the one from the row it matched.
  Opt_size,
  Opt_mode,
  Opt_uid,
  Opt_hex,
  Opt_tag,
  Opt_name,
  Opt_pct,
  Opt_three,
  Opt_four,
  Opt_flag,
  Opt_bad_letter,
  Opt_err,
};

// The row with the null pattern ends the table, and its Opt_err is what the tests below expect for
// text that fits no other row. In the patterns, %% stands for one literal percent sign, and the
// width in %3s captures three bytes, leaving "def" to match as plain text.
const struct match_table_entry tokens[] = {
    {Opt_size, "size=%u"},
    {Opt_mode, "mode=%o"},
    {Opt_uid, "uid=%d"},
    {Opt_hex, "hex=%x"},
    {Opt_tag, "tag=%3sdef"},
    {Opt_name, "name=%s"},
    {Opt_pct, "pct=%%%d"},
    {Opt_three, "a=%d,b=%d,c=%d"},
    {Opt_four, "w=%d,x=%d,y=%d,z=%d"},
    {Opt_flag, "flag"},
    {Opt_bad_letter, "q=%q"},
    {Opt_err, nullptr},
};

// The captured argument as a terminated string (for comparisons).
const char *arg_text(const struct match_arg *a, char *buf, size_t size) {
  // The argument is only a pair of pointers into the option text, so it needs a terminated copy
  // before a string comparison. The result is the caller's own buf and stays valid only as long as
  // that does.
  match_strlcpy(buf, a, size);
  return buf;
}

// Checks the returned token for each text and, where a row names one, the first captured argument.
// Rows with a null arg0 check the token alone.
void t_match_token_table(struct ktest *t) {
  static const struct {
    const char *text;
    int token;
    const char *arg0;  // expected first argument, or null
  } cases[] = {
      {"size=0x10", Opt_size, "0x10"},
      {"size=42", Opt_size, "42"},
      {"size=", Opt_err, nullptr},          // no digits
      {"size=12abc", Opt_err, nullptr},     // the rest must match exactly
      {"mode=755", Opt_mode, "755"},
      {"mode=9", Opt_err, nullptr},         // no octal digit
      {"uid=-5", Opt_uid, "-5"},
      {"uid=-", Opt_err, nullptr},          // a sign alone is no number
      {"hex=ff", Opt_hex, "ff"},
      {"hex=0x", Opt_err, nullptr},         // a prefix alone is no number
      {"tag=abcdef", Opt_tag, "abc"},
      {"tag=abdef", Opt_err, nullptr},      // captures "abd", then "ef" != "def"
      {"name=foo bar", Opt_name, "foo bar"},
      {"name=", Opt_err, nullptr},          // empty rest
      {"pct=%5", Opt_pct, "5"},
      {"pct=5", Opt_err, nullptr},
      {"w=1,x=2,y=3,z=4", Opt_err, nullptr},  // four conversions never match
      {"flag", Opt_flag, nullptr},
      {"flags", Opt_err, nullptr},
      {"fla", Opt_err, nullptr},
      {"q=1", Opt_err, nullptr},
      {"", Opt_err, nullptr},
  };
  for (const auto &c : cases) {
    struct match_arg args[MAX_OPT_ARGS];
    char buf[32];
    int tok = match_token(c.text, tokens, args);
    bool ok = KT_EXPECT_EQ(t, tok, c.token);
    // args starts uninitialised, so args[0] is read only once the token is known to be right and
    // the row expects an argument.
    if (ok && c.arg0) ok = KT_EXPECT_STREQ(t, arg_text(&args[0], buf, sizeof(buf)), c.arg0);
    if (!ok) ktest_note("match_token(\"%s\")", c.text);
  }
}

void t_match_token_three_args(struct ktest *t) {
  struct match_arg args[MAX_OPT_ARGS];
  int v;
  // The entries of args are read straight after this, so a wrong token has to end the test here.
  KT_ASSERT_EQ(t, match_token("a=1,b=-2,c=0x3", tokens, args), (int)Opt_three);
  KT_EXPECT_EQ(t, match_int(&args[0], &v), 0);
  KT_EXPECT_EQ(t, v, 1);
  KT_EXPECT_EQ(t, match_int(&args[1], &v), 0);
  KT_EXPECT_EQ(t, v, -2);
  KT_EXPECT_EQ(t, match_int(&args[2], &v), 0);
  KT_EXPECT_EQ(t, v, 3);

  // The argument points into the text: end exclusive, not terminated.
  const char *text = "size=0x10";
  KT_ASSERT_EQ(t, match_token(text, tokens, args), (int)Opt_size);
  // "size=" takes five bytes and "0x10" four, so the argument runs from offset 5 up to, but not
  // including, offset 9. The prefix is part of the capture, which is how match_int gets 16 from it
  // below.
  KT_EXPECT_EQ(t, args[0].start, text + 5);
  KT_EXPECT_EQ(t, args[0].end, text + 9);
  KT_EXPECT_EQ(t, match_int(&args[0], &v), 0);
  KT_EXPECT_EQ(t, v, 16);
}

// An argument over a slice of a longer text, as the matcher makes them.
struct match_arg make_arg(const char *s, size_t len) {
  // The slice borrows s, so the text has to outlive it. Its length is end minus start; an empty
  // slice has both pointers equal.
  return {s, s + len};
}

void t_match_numbers(struct ktest *t) {
  // val counts only in rows where ret is 0. A leading 0x or 0 selects the base for match_int, so
  // "010" gives 8, while match_octal and match_hex fix the base themselves.
  static const struct {
    const char *s;
    int (*fn)(const struct match_arg *, int *);
    int ret;
    int val;
  } cases[] = {
      {"0x10", match_int, 0, 16},
      {"010", match_int, 0, 8},
      {"-12", match_int, 0, -12},
      {"12abc", match_int, 0, 12},  // bytes after the number are not looked at
      {"abc", match_int, -EINVAL, 0},
      {"", match_int, -EINVAL, 0},
      {"-", match_int, -EINVAL, 0},
      {"-2147483648", match_int, 0, INT_MIN},
      {"2147483647", match_int, 0, INT_MAX},
      // More than 32 bits is refused instead of wrapping to another number.
      {"4294967296", match_int, -ERANGE, 0},
      {"-2147483649", match_int, -ERANGE, 0},
      {"99999999999999999999999", match_int, -ERANGE, 0},
      {"755", match_octal, 0, 0755},
      {"8", match_octal, -EINVAL, 0},
      {"ff", match_hex, 0, 255},
      {"0xff", match_hex, 0, 255},
      {"ffffffff", match_hex, 0, -1},  // a full 32-bit mask keeps its bits
      {"100000000", match_hex, -ERANGE, 0},
      {"g", match_hex, -EINVAL, 0},
  };
  for (const auto &c : cases) {
    // Followed by a digit that is not part of the argument.
    char text[40];
    size_t len = strlen(c.s);
    memcpy(text, c.s, len);
    // The extra digit exposes a parser that runs past the end of the slice: "010" would become
    // 0107, which is 71 instead of 8, and the empty slice would read as 7 instead of failing. The
    // longest row has 23 bytes, so it fits in text with this digit and the terminator.
    text[len] = '7';
    text[len + 1] = '\0';
    struct match_arg a = make_arg(text, len);
    // No row expects 0x5a5a as a result, so finding it afterwards shows that a failed call left
    // the output alone. Zero would not do as a marker, because a parser might store it on failure.
    int v = 0x5a5a;
    int ret = c.fn(&a, &v);
    bool ok = KT_EXPECT_EQ(t, ret, c.ret);
    // Joined with &= and not &&, so the value is checked even when the return code was already
    // wrong.
    ok &= KT_EXPECT_EQ(t, v, c.ret == 0 ? c.val : 0x5a5a);
    if (!ok) ktest_note("match number \"%s\"", c.s);
  }
}

// match_u64 is stricter than match_int: the number must fill the whole slice, so "12x" gives
// -EINVAL where match_int takes "12abc" as 12. The first two rows sit on either side of the limit,
// 2^64 - 1 and 2^64.
void t_match_u64(struct ktest *t) {
  static const struct {
    const char *s;
    int ret;
    unsigned long long val;
  } cases[] = {
      {"18446744073709551615", 0, ULLONG_MAX},
      {"18446744073709551616", -ERANGE, 0},
      {"0x10", 0, 16},
      {"010", 0, 8},
      {"12x", -EINVAL, 0},
      {"", -EINVAL, 0},
  };
  for (const auto &c : cases) {
    struct match_arg a = make_arg(c.s, strlen(c.s));
    unsigned long long v = 77;
    int ret = match_u64(&a, &v);
    bool ok = KT_EXPECT_EQ(t, ret, c.ret);
    ok &= KT_EXPECT_EQ(t, v, c.ret == 0 ? c.val : 77ull);
    if (!ok) ktest_note("match_u64(\"%s\")", c.s);
  }
}

// match_strlcpy returns the length of the argument, 5 here, whatever the buffer size. A result not
// below the size therefore means the copy was cut.
void t_match_strlcpy_strdup(struct ktest *t) {
  const char *text = "xhelloy";
  struct match_arg a = make_arg(text + 1, 5);
  char buf[8];

  // Refilled before each call, so that bytes behind the terminator show whether the copy wrote
  // further than it had to.
  memset(buf, '#', sizeof(buf));
  KT_EXPECT_EQ(t, match_strlcpy(buf, &a, sizeof(buf)), 5u);
  KT_EXPECT_MEMEQ(t, buf, "hello\0##", 8);
  memset(buf, '#', sizeof(buf));
  // Size 3 leaves room for two bytes and the terminator, so "he" is stored while the full length
  // is still returned.
  KT_EXPECT_EQ(t, match_strlcpy(buf, &a, 3), 5u);
  KT_EXPECT_MEMEQ(t, buf, "he\0#####", 8);
  memset(buf, '#', sizeof(buf));
  // The exact fit: five bytes and the terminator fill size 6, and nothing is cut.
  KT_EXPECT_EQ(t, match_strlcpy(buf, &a, 6), 5u);
  KT_EXPECT_MEMEQ(t, buf, "hello\0##", 8);
  memset(buf, '#', sizeof(buf));
  // With size 0 there is no room even for a terminator, so the buffer must stay as it was.
  KT_EXPECT_EQ(t, match_strlcpy(buf, &a, 0), 5u);
  KT_EXPECT_EQ(t, buf[0], '#');

  char *d = match_strdup(&a);
  KT_ASSERT_TRUE(t, d != nullptr);
  KT_EXPECT_STREQ(t, d, "hello");
  kfree(d);

  // An empty argument still yields an allocated string holding just the terminator, which has to
  // be freed like any other.
  struct match_arg empty = make_arg(text, 0);
  d = match_strdup(&empty);
  KT_ASSERT_TRUE(t, d != nullptr);
  KT_EXPECT_STREQ(t, d, "");
  kfree(d);
}

// Used by both the match_wildcard and the glob_match tables. match is true when the pattern covers
// the text from start to end, not just a part of it.
struct wild_case {
  const char *pat;
  const char *text;
  bool match;
};

// In "a*b" against "aaab" and "*ab" against "aab", a first attempt fails midway and the star has
// to take one more byte before trying again. At the end of the text one leftover star is accepted,
// as in "abc*", but not two, so "a**" does not match "a".
void t_match_wildcard(struct ktest *t) {
  static const wild_case cases[] = {
      {"a*", "abc", true},    {"a?c", "abc", true},    {"a**", "a", false},
      {"*", "", true},        {"", "", true},          {"", "a", false},
      {"a", "", false},       {"*c", "abc", true},     {"*b", "abc", false},
      {"a*c*e", "abcde", true}, {"a*c*e", "abcdf", false}, {"??", "a", false},
      {"*?", "", false},      {"abc*", "abc", true},   {"a*b", "aaab", true},
      {"a*b", "aaabx", false}, {"*ab", "aab", true},
  };
  for (const auto &c : cases) {
    if (!KT_EXPECT_EQ(t, match_wildcard(c.pat, c.text), c.match))
      ktest_note("match_wildcard(\"%s\", \"%s\")", c.pat, c.text);
  }
}

// ---- command-line helpers ---------------------------------------------------

void t_get_option(struct ktest *t) {
  // ret tells what followed the number: 0 means no number was found, 1 that it stood alone, 2 that
  // a comma came next and was stepped over, 3 that a hyphen starts a range. In the last case the
  // position stays on the hyphen: "1-3" ends at offset 1, while "42,7" ends at offset 3, behind
  // the comma.
  static const struct {
    const char *s;
    int ret;
    int val;
    size_t after;  // offset of the position afterwards
  } cases[] = {
      {"42", 1, 42, 2},   {"42,7", 2, 42, 3},   {"1-3", 3, 1, 1},
      {"-5,", 2, -5, 3},  {"0x10", 1, 16, 4},   {"7 foo", 1, 7, 1},
      {"", 0, 0, 0},      {"x", 0, 0, 0},       {"-", 0, 0, 0},
      {",5", 0, 0, 0},
  };
  for (const auto &c : cases) {
    // The cast only suits the char ** parameter. The text is a string literal, so get_option may
    // move p but must not write through it.
    char *p = (char *)c.s;
    int v = 0x5a5a;
    int ret = get_option(&p, &v);
    bool ok = KT_EXPECT_EQ(t, ret, c.ret);
    ok &= KT_EXPECT_EQ(t, (size_t)(p - c.s), c.after);
    ok &= KT_EXPECT_EQ(t, v, ret ? c.val : 0x5a5a);
    if (!ok) ktest_note("get_option(\"%s\")", c.s);
  }
  char *null_text = nullptr;
  int v;
  // A null text counts as no number. v has no value here and is not looked at.
  KT_EXPECT_EQ(t, get_option(&null_text, &v), 0);
}

void t_get_options(struct ktest *t) {
  // cap counts the slots of the array including ints[0], which holds the count, so cap 3 leaves
  // room for two numbers. "1-3,5" with cap 3 then stores 1 and 2 and stops at offset 2, behind the
  // hyphen. A descending range stops on its hyphen instead, as "5-3,7" does at offset 1.
  static const struct {
    const char *s;
    int cap;
    int count;
    int vals[8];
    size_t after;
  } cases[] = {
      {"1-3,5", 10, 4, {1, 2, 3, 5}, 5},
      {"1-3,5", 3, 2, {1, 2}, 2},
      {"1-3", 4, 3, {1, 2, 3}, 3},
      {"1,2,3", 10, 3, {1, 2, 3}, 5},
      {"1,2,3", 3, 2, {1, 2}, 4},
      {"5-3,7", 10, 0, {}, 1},     // descending: its first number is not counted
      {"1,5-3", 10, 1, {1}, 3},
      {"2-2", 10, 1, {2}, 3},
      {"-2--1", 10, 2, {-2, -1}, 5},
      {"1,x", 10, 1, {1}, 2},
      {"1,2 rest", 10, 2, {1, 2}, 3},
      {"", 10, 0, {}, 0},
      {"0-2147483647", 5, 4, {0, 1, 2, 3}, 2},  // a huge range stays inside the array
      {"-2147483648-2147483647", 3, 2, {INT_MIN, INT_MIN + 1}, 12},
  };
  for (const auto &c : cases) {
    // Twelve slots are more than the largest cap in the table, 10, so each row leaves some slots
    // behind its capacity to watch for stray writes.
    int ints[12];
    for (int &x : ints) x = 0x5a5a;
    char *end = get_options(c.s, c.cap, ints);
    bool ok = KT_EXPECT_EQ(t, ints[0], c.count);
    for (int i = 0; ok && i < c.count; i++) ok = KT_EXPECT_EQ(t, ints[i + 1], c.vals[i]);
    // Slots from cap on must keep their filler. Those between the last stored number and cap are
    // not checked.
    for (int i = c.cap; i < 12; i++) ok &= KT_EXPECT_EQ(t, ints[i], 0x5a5a);
    ok &= KT_EXPECT_EQ(t, (size_t)(end - c.s), c.after);
    if (!ok) ktest_note("get_options(\"%s\", %d)", c.s, c.cap);
  }

  // Capacities below 2 store a zero count (when there is room) and leave
  // the text where it was.
  int one[2] = {0x5a5a, 0x5a5a};
  const char *s = "7";
  // With one slot there is room for the count only, and the returned pointer must be s itself, not
  // merely equal text.
  KT_EXPECT_EQ(t, get_options(s, 1, one), s);
  KT_EXPECT_EQ(t, one[0], 0);
  KT_EXPECT_EQ(t, one[1], 0x5a5a);
  one[0] = 0x5a5a;
  KT_EXPECT_EQ(t, get_options(s, 0, one), s);
  KT_EXPECT_EQ(t, one[0], 0x5a5a);
}

// Each suffix step, K to E, multiplies by another 2^10 in either letter case, and the end position
// lies behind the suffix. An unknown letter is left unread, and so is a suffix without digits: "K"
// gives 0 and moves nowhere. At the upper limit, 16777215T is (2^24 - 1) * 2^40 and still fits,
// while 16777216T is exactly 2^64 and gives the largest value.
void t_memparse(struct ktest *t) {
  static const struct {
    const char *s;
    unsigned long long val;
    size_t end;
  } cases[] = {
      {"16M", 16ULL << 20, 3},  {"4k2", 4096, 2},       {"1G", 1ULL << 30, 2},
      {"1g", 1ULL << 30, 2},    {"2T", 2ULL << 40, 2},  {"3p", 3ULL << 50, 2},
      {"1E", 1ULL << 60, 2},    {"0x10K", 16384, 5},    {"12", 12, 2},
      {"12x", 12, 2},           {"010m", 8ULL << 20, 4}, {"", 0, 0},
      {"K", 0, 0},              {"m", 0, 0},
      // Sizes past 2^64 - 1 stay at the largest value.
      {"15E", 15ULL << 60, 3},  {"16E", ~0ULL, 3},      {"0x100000000000P", ~0ULL, 15},
      {"16777215T", 16777215ULL << 40, 9}, {"16777216T", ~0ULL, 9},
  };
  for (const auto &c : cases) {
    char *end = nullptr;
    unsigned long long v = memparse(c.s, &end);
    bool ok = KT_EXPECT_EQ(t, v, c.val);
    ok &= KT_EXPECT_EQ(t, (size_t)(end - c.s), c.end);
    if (!ok) ktest_note("memparse(\"%s\")", c.s);
  }
  // The end pointer is optional.
  KT_EXPECT_EQ(t, memparse("64k", nullptr), 65536ull);
}

// The word must equal a whole entry between commas. A prefix is not enough in either direction,
// and "foo=1" is a different entry from "foo".
void t_option_list_has(struct ktest *t) {
  static const struct {
    const char *list;
    const char *word;
    bool has;
  } cases[] = {
      {"a,bc,d", "bc", true},  {"a,bc,d", "b", false}, {"a,bc,d", "d", true},
      {"a,bc,d", "a", true},   {"abc", "ab", false},   {"abc", "abcd", false},
      {"", "a", false},        {"foo=1,bar", "foo", false}, {"x,foo", "foo", true},
  };
  for (const auto &c : cases) {
    if (!KT_EXPECT_EQ(t, option_list_has(c.list, c.word), c.has))
      ktest_note("option_list_has(\"%s\", \"%s\")", c.list, c.word);
  }
}

// Quotes keep blanks inside a word and are dropped from the result. Only the first "=" behind the
// start of the word splits it, so "a=b=c" gives the value "b=c". A missing "=" gives a null value,
// but "x=" gives an empty one.
void t_split_next_argument(struct ktest *t) {
  static const struct {
    const char *line;
    const char *name;
    const char *val;  // null: no "="
    const char *next;
  } cases[] = {
      {"foo=\"bar baz\" qux", "foo", "bar baz", "qux"},
      {"foo bar", "foo", nullptr, "bar"},
      {"\"a b\" next", "a b", nullptr, "next"},
      {"x= y", "x", "", "y"},
      {"=v", "=v", nullptr, ""},  // a leading "=" does not split
      {"=a=b c", "=a", "b", "c"},
      {"a   ", "a", nullptr, ""},
      {"a=\"", "a", "", ""},
      {"\"", "", nullptr, ""},
      {"a=b\tc", "a", "b", "c"},
      {"a=b=c d", "a", "b=c", "d"},
      {"k=\"v\"", "k", "v", ""},
      {"", "", nullptr, ""},
  };
  for (const auto &c : cases) {
    char buf[64];
    // The words come back as terminated strings inside the line itself, so the call needs a
    // writable copy and not the literal.
    strscpy(buf, c.line, sizeof(buf));
    // val starts as a non-null dummy, so a null afterwards proves that the call stored it.
    char *name = nullptr, *val = (char *)1;
    char *next = split_next_argument(buf, &name, &val);
    bool ok = KT_EXPECT_STREQ(t, name, c.name);
    if (c.val)
      ok &= val && KT_EXPECT_STREQ(t, val, c.val);
    else
      ok &= KT_EXPECT_TRUE(t, val == nullptr);
    ok &= KT_EXPECT_STREQ(t, next, c.next);
    // The length comes from c.line because buf may by now hold terminators between its words. next
    // may at most point at the terminator that ended the copied line.
    ok &= KT_EXPECT_TRUE(t, next >= buf && next <= buf + strlen(c.line));
    if (!ok) ktest_note("split_next_argument(\"%s\")", c.line);
  }

  // Walking a whole line word by word.
  char line[] = "root=/dev/sda1  ro init=\"/bin/sh -x\" quiet";
  const char *names[] = {"root", "ro", "init", "quiet"};
  const char *vals[] = {"/dev/sda1", nullptr, "/bin/sh -x", nullptr};
  char *p = line;
  // Each call continues where the last one stopped. The two blanks before "ro" must be skipped
  // together, or the second round would see an empty word.
  for (int i = 0; i < 4; i++) {
    char *name, *val;
    KT_ASSERT_TRUE(t, *p != '\0');
    p = split_next_argument(p, &name, &val);
    KT_EXPECT_STREQ(t, name, names[i]);
    if (vals[i])
      KT_EXPECT_STREQ(t, val ? val : "(null)", vals[i]);
    else
      KT_EXPECT_TRUE(t, val == nullptr);
  }
  // Behind the last word the position rests on the terminator, which is what a caller's loop can
  // stop on.
  KT_EXPECT_EQ(t, *p, '\0');
}

// ---- argument vectors -------------------------------------------------------

void t_argv_split(struct ktest *t) {
  static const struct {
    const char *text;
    int count;
    const char *words[4];
  } cases[] = {
      {"  a  b ", 2, {"a", "b"}},
      {"", 0, {}},
      {"   ", 0, {}},
      {"one", 1, {"one"}},
      {"a\tb\nc", 3, {"a", "b", "c"}},
      {" ls -l /tmp", 3, {"ls", "-l", "/tmp"}},
  };
  for (const auto &c : cases) {
    // Starting from -1 shows that the count is stored even when it is zero.
    int argc = -1;
    char **argv = argv_split(GFP_KERNEL, c.text, &argc);
    // Without a vector there is nothing to index or free, so the remaining steps of this row are
    // skipped.
    if (!KT_EXPECT_TRUE(t, argv != nullptr)) continue;
    bool ok = KT_EXPECT_EQ(t, argc, c.count);
    for (int i = 0; ok && i < c.count; i++) ok = KT_EXPECT_STREQ(t, argv[i], c.words[i]);
    // The vector ends with a null entry behind the last word. It is looked at only when the count
    // was right, as the index relies on it.
    if (ok) ok = KT_EXPECT_TRUE(t, argv[c.count] == nullptr);
    if (!ok) ktest_note("argv_split(\"%s\")", c.text);
    argv_free(argv);
  }

  // The words live in a private copy: the caller's text is not touched.
  const char text[] = "x y";
  // The count is optional: a null pointer is accepted in its place.
  char **argv = argv_split(GFP_KERNEL, text, nullptr);
  KT_ASSERT_TRUE(t, argv != nullptr);
  // Four bytes include the terminator. Had the split worked in place, the blank at offset 1 would
  // have been overwritten.
  KT_EXPECT_MEMEQ(t, text, "x y", 4);
  KT_EXPECT_TRUE(t, argv[0] < text || argv[0] >= text + sizeof(text));
  KT_EXPECT_STREQ(t, argv[1], "y");
  argv_free(argv);
  // Freeing a null vector must do nothing.
  argv_free(nullptr);
}

// ---- glob -------------------------------------------------------------------

void t_glob_match(struct ktest *t) {
  // A "]" directly behind "[" or "[!" is a member of the class, a hyphen before the closing "]"
  // stands for itself, and a reversed range such as "[z-a]" holds nothing. The row with forty "a"
  // bytes makes a matcher that retries every placement of every star do a great deal of work
  // before it fails; going back to the latest star is enough. Backslashes are doubled for C, so
  // "\\*" is the two-byte pattern \*.
  static const wild_case cases[] = {
      // classes, negation, ranges
      {"[!a]x", "bx", true},
      {"[!a]x", "ax", false},
      {"[a-]x", "-x", true},
      {"[a-]x", "ax", true},
      {"[a-c]", "b", true},
      {"[a-c]", "d", false},
      {"[z-a]", "m", false},
      {"a[bc]d", "acd", true},
      {"[]]", "]", true},
      {"[]a]", "a", true},
      {"[!]]", "]", false},
      {"[!]]", "x", true},
      {"[\x80-\xff]", "\xe9", true},  // ranges compare unsigned bytes
      {"[!\x80-\xff]", "\xe9", false},
      // a class never matches the end of the text
      {"[!a]", "", false},
      {"[a]", "", false},
      {"x[!a]", "x", false},
      // malformed classes are a literal "["
      {"[a", "[a", true},
      {"[a", "a", false},
      {"[a-", "[a-", true},
      {"[a-", "a", false},
      {"[", "[", true},
      {"[!", "[!", true},
      // stars and question marks
      {"*", "", true},
      {"*", "abc", true},
      {"a*", "a", true},
      {"*a", "ba", true},
      {"*a", "ab", false},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"*[0-9]", "abc7", true},
      {"*[0-9]", "abc", false},
      {"?", "", false},
      {"?", "a", true},
      {"??", "a", false},
      {"*?", "", false},
      {"*?*", "a", true},
      {"*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      // escapes
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"a\\?b", "a?b", true},
      {"a\\?b", "axb", false},
      {"\\[a]", "[a]", true},
      {"\\\\", "\\", true},
      // plain bytes
      {"", "", true},
      {"", "a", false},
      {"a", "", false},
      {"abc", "abc", true},
      {"abc", "abcd", false},
  };
  for (const auto &c : cases) {
    if (!KT_EXPECT_EQ(t, glob_match(c.pat, c.text), c.match))
      ktest_note("glob_match(\"%s\", \"%s\")", c.pat, c.text);
  }
}

// A test runs only if it is listed here, so a new function needs its own entry.
const struct ktest_case parser_cases[] = {
    KTEST_CASE(t_match_token_table),
    KTEST_CASE(t_match_token_three_args),
    KTEST_CASE(t_match_numbers),
    KTEST_CASE(t_match_u64),
    KTEST_CASE(t_match_strlcpy_strdup),
    KTEST_CASE(t_match_wildcard),
    KTEST_CASE(t_get_option),
    KTEST_CASE(t_get_options),
    KTEST_CASE(t_memparse),
    KTEST_CASE(t_option_list_has),
    KTEST_CASE(t_split_next_argument),
    KTEST_CASE(t_argv_split),
    KTEST_CASE(t_glob_match),
};

} // namespace

// Hands the table to the test framework under the suite name parser.
KTEST_SUITE(parser, parser_cases);
