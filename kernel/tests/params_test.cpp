// Tests of module-style parameters: the parser over a parameter table, every
// parameter type's set and get operations, arrays and strings, the parameter
// files' read and write operations, the image's own table and the lock of
// a module's parameters.
#include "nolvo/kernel.h"
#include "nolvo/console.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/module.h"
#include "nolvo/moduleparam.h"
#include "nolvo/mutex.h"
#include "nolvo/setup.h"
#include "nolvo/startup.h"

// Calls the parameter code through its operation tables, the parser and the parameter files, then
// compares return codes, stored values, shown text and console messages. The helpers share one
// input buffer, one output page and one capture buffer, so a result has to be checked before the
// next helper call overwrites it. Most cases build their own small tables. The image-table case
// instead looks up the variables declared below in the image's table, where this prefix makes
// "knob" appear as "params_test.knob". The last suite checks a string that was set while booting.
#define MODULE_PARAM_PREFIX "params_test."

namespace {

// ---- console capture ----

char capture_buf[4096];
struct ktest_capture capture_rec;
#define capture_len (capture_rec.len)

void capture_start() { ktest_capture_begin(&capture_rec, capture_buf, sizeof(capture_buf)); }
void capture_stop() { ktest_capture_end(&capture_rec); }

// The scan moves on by one byte after a match, so overlapping matches count too. The needle must
// not be empty: it would match at the terminating NUL as well, and the scan would step past the
// end of the text.
unsigned int count_in_capture(const char *needle) {
  unsigned int n = 0;
  for (const char *p = capture_buf; (p = strstr(p, needle)); p++) n++;
  return n;
}

// A page for get operations, with a guard behind it.
struct {
  // A get operation may fill this much and no more. Both members are char arrays, so there is no
  // padding and the guard starts at the very next byte.
  char page[PARAM_BUF_SIZE];
  char guard[16];
} out;

// Run before a get, so that text left by an earlier get cannot satisfy a comparison. The filler is
// not zero, so a terminator found in the page was put there after the reset.
void out_reset() {
  memset(out.page, 0x5a, sizeof(out.page));
  memset(out.guard, 'G', sizeof(out.guard));
}

bool guard_intact() {
  for (char c : out.guard)
    if (c != 'G') return false;
  return true;
}

// A writable copy of a value, as the command line and the file layer give.
char text_buf[2048];
// The buffer is shared and overwritten by the next call. A pointer the parser returns into it,
// such as the rest after "--", must therefore be checked before text() is called again. Input
// beyond 2047 characters is cut, so the long array list further down is passed without this
// helper.
char *text(const char *s) {
  strscpy(text_buf, s, sizeof(text_buf));
  return text_buf;
}

// Builds a temporary built-in parameter (no module, level -1) around the variable and calls its
// set operation directly, without the parser or the lock. A null val is passed on as null, which
// stands for a bare word without "=". The name "tp.v" is what messages from the operation show.
int set_with(const param_ops_table *ops, void *arg, const char *val) {
  struct kernel_param kp = {"tp.v", nullptr, ops, 0644, -1, 0, {arg}};
  return ops->set(val ? text(val) : nullptr, &kp);
}

// The length is checked before the terminator is written: a length equal to PARAM_BUF_SIZE would
// put the NUL into the guard. An error or an impossible length comes back as a text that no case
// expects, so the caller's string comparison fails. The result points into the shared page and
// lasts until the next reset.
const char *get_with(const param_ops_table *ops, void *arg) {
  struct kernel_param kp = {"tp.v", nullptr, ops, 0644, -1, 0, {arg}};
  out_reset();
  int n = ops->get(out.page, &kp);
  if (n < 0 || n >= PARAM_BUF_SIZE) return "(bad length)";
  out.page[n] = '\0';
  return out.page;
}

// ---- parameters of the image, declared the ordinary ways ----

int knob = 3;
bool flag;
char *name_text;
unsigned int hw_io = 0x3f8;
int pair[2];
// Holds how many elements the last set stored, which is also how many a get shows. After "5,6" it
// is 2, and after "7" it is 1.
unsigned int pair_count;
// Room for seven characters and the NUL.
char label[8] = "none";
int core_knob;
int late_knob;
bool danger;

// The declarations from here on add entries between __start___param and __stop___param. The cases
// find them there by name and check their permission, level and flags, so a change to an argument
// here needs the same change in t_image_table.
module_param(knob, int, 0644);
module_param(flag, bool, 0444);
module_param_named(name, name_text, charp, 0600);
module_param_hw(hw_io, uint, ioport, 0400);
module_param_array(pair, int, &pair_count, 0644);
module_param_string(label, label, sizeof(label), 0644);
// Takes the name as given, without the file's prefix, so it is looked up as
// "params_test_core_knob". Permission 0 is expected in its entry.
core_param(params_test_core_knob, core_knob, int, 0);
// This entry gets level 6 instead of -1. The boot pass therefore skips its word, and the variable
// stays 0 until the pass for level 6 runs.
device_param_cb(late_knob, &param_ops_int, &late_knob, 0644);
module_param_unsafe(danger, bool, 0644);

// Compares names exactly. Unlike the parser it does not treat '-' and '_' as equal, so callers
// must spell the name as it was declared.
const struct kernel_param *image_param(const char *name) {
  for (const struct kernel_param *kp = __start___param; kp < __stop___param; kp++)
    if (!strcmp(kp->name, name)) return kp;
  return nullptr;
}

} // namespace

// ---- cases ----

static void t_integer_types(struct ktest *t) {
  // The base follows the C prefixes: "010" is octal 8, and "09" fails because 9 is no octal digit.
  // One trailing newline is accepted, two are not, and neither is a leading space. Too large a
  // number gives -ERANGE, while a minus sign on an unsigned type gives -EINVAL. The limits for
  // long equal those for int, since long has 32 bits here.
  static const struct {
    const param_ops_table *ops;
    const char *val;
    int ret;
    const char *shown;  // get output after the set (the old value after a failure)
  } cases[] = {
      {&param_ops_byte, "255", 0, "255\n"},
      {&param_ops_byte, "256", -ERANGE, "0\n"},
      {&param_ops_byte, "-1", -EINVAL, "0\n"},
      {&param_ops_byte, "0x7f", 0, "127\n"},
      {&param_ops_short, "-32768", 0, "-32768\n"},
      {&param_ops_short, "32768", -ERANGE, "0\n"},
      {&param_ops_ushort, "65535", 0, "65535\n"},
      {&param_ops_ushort, "65536", -ERANGE, "0\n"},
      {&param_ops_int, "-2147483648", 0, "-2147483648\n"},
      {&param_ops_int, "2147483648", -ERANGE, "0\n"},
      {&param_ops_int, "12abc", -EINVAL, "0\n"},
      {&param_ops_int, "", -EINVAL, "0\n"},
      {&param_ops_int, "7\n", 0, "7\n"},
      {&param_ops_int, "7\n\n", -EINVAL, "0\n"},
      {&param_ops_int, " 7", -EINVAL, "0\n"},
      {&param_ops_uint, "0x10", 0, "16\n"},
      {&param_ops_uint, "010", 0, "8\n"},
      {&param_ops_uint, "4294967295", 0, "4294967295\n"},
      {&param_ops_uint, "4294967296", -ERANGE, "0\n"},
      {&param_ops_uint, "09", -EINVAL, "0\n"},
      {&param_ops_long, "-5", 0, "-5\n"},
      {&param_ops_long, "2147483648", -ERANGE, "0\n"},
      {&param_ops_ulong, "4294967295", 0, "4294967295\n"},
      {&param_ops_ulong, "4294967296", -ERANGE, "0\n"},
      {&param_ops_ullong, "18446744073709551615", 0, "18446744073709551615\n"},
      {&param_ops_ullong, "18446744073709551616", -ERANGE, "0\n"},
      {&param_ops_hexint, "255", 0, "0x0000ff\n"},
      {&param_ops_hexint, "0xdeadbeef", 0, "0xdeadbeef\n"},
      {&param_ops_hexint, "0x100000000", -ERANGE, "0\n"},
  };
  for (const auto &c : cases) {
    // Wide enough for the largest type and zero at the start, so a refused value must still read
    // back as 0 through the type's own get.
    unsigned long long storage = 0;
    int ret = set_with(c.ops, &storage, c.val);
    bool ok = KT_EXPECT_EQ(t, ret, c.ret);
    // A failed hexint set leaves zero, printed the hexint way.
    const char *want = (c.ops == &param_ops_hexint && c.ret) ? nullptr : c.shown;
    if (want) ok &= KT_EXPECT_STREQ(t, get_with(c.ops, &storage), want);
    else ok &= KT_EXPECT_EQ(t, storage, 0ull);
    if (!ok) ktest_note("value '%s'", c.val);
  }
  // Each type writes only its own width.
  unsigned char bytes[8];
  // The filler shows a write that is too wide. The short may change bytes 0 and 1, so byte 2 must
  // keep 0xee; the byte set at offset 4 must leave byte 5 alone.
  memset(bytes, 0xee, sizeof(bytes));
  KT_EXPECT_EQ(t, set_with(&param_ops_short, bytes, "1"), 0);
  KT_EXPECT_EQ(t, bytes[2], 0xee);
  KT_EXPECT_EQ(t, set_with(&param_ops_byte, bytes + 4, "1"), 0);
  KT_EXPECT_EQ(t, bytes[5], 0xee);
}

static void t_boolean_types(struct ktest *t) {
  static const struct {
    const char *val;  // nullptr: no value
    int ret;
    bool value;
  } cases[] = {
      {"y", 0, true},   {"Y", 0, true},   {"1", 0, true},   {"on", 0, true},  {nullptr, 0, true},
      {"n", 0, false},  {"N", 0, false},  {"0", 0, false},  {"off", 0, false}, {"x", -EINVAL, false},
      {"", -EINVAL, false}, {"o", -EINVAL, false},
  };
  for (const auto &c : cases) {
    // b and bint start out false and 0, so a refused value such as "x" must leave them that way,
    // which is what the table's value column says for the failing rows.
    bool b = false, inv = true;
    int bint = 0;
    bool ok = KT_EXPECT_EQ(t, set_with(&param_ops_bool, &b, c.val), c.ret);
    ok &= KT_EXPECT_EQ(t, b, c.value);
    ok &= KT_EXPECT_STREQ(t, get_with(&param_ops_bool, &b), c.value ? "Y\n" : "N\n");
    // invbool stores the opposite and shows what was given.
    ok &= KT_EXPECT_EQ(t, set_with(&param_ops_invbool, &inv, c.val), c.ret);
    if (!c.ret) {
      ok &= KT_EXPECT_EQ(t, inv, !c.value);
      ok &= KT_EXPECT_STREQ(t, get_with(&param_ops_invbool, &inv), c.value ? "Y\n" : "N\n");
    }
    ok &= KT_EXPECT_EQ(t, set_with(&param_ops_bint, &bint, c.val), c.ret);
    ok &= KT_EXPECT_EQ(t, bint, c.value ? 1 : 0);
    ok &= KT_EXPECT_STREQ(t, get_with(&param_ops_bint, &bint), c.value ? "1\n" : "0\n");
    if (!ok) ktest_note("value '%s'", c.val ? c.val : "(none)");
  }
  // The flag marks types that accept a bare word. int lacks it, and the parser case relies on that
  // when it expects a bare "tp.n" to be refused.
  KT_EXPECT_EQ(t, param_ops_bool.flags & KERNEL_PARAM_OPS_FL_NOARG, KERNEL_PARAM_OPS_FL_NOARG);
  KT_EXPECT_EQ(t, param_ops_int.flags & KERNEL_PARAM_OPS_FL_NOARG, 0u);

  // Enable-only: once true it stays true.
  bool e = false;
  KT_EXPECT_EQ(t, set_with(&param_ops_bool_enable_only, &e, "0"), 0);
  KT_EXPECT_FALSE(t, e);
  KT_EXPECT_EQ(t, set_with(&param_ops_bool_enable_only, &e, "1"), 0);
  KT_EXPECT_TRUE(t, e);
  // Switching off is refused once the value is true, but setting it to true again succeeds. Text
  // that is no boolean still gives -EINVAL rather than -EROFS, as "maybe" shows below.
  KT_EXPECT_EQ(t, set_with(&param_ops_bool_enable_only, &e, "0"), -EROFS);
  KT_EXPECT_TRUE(t, e);
  KT_EXPECT_EQ(t, set_with(&param_ops_bool_enable_only, &e, "y"), 0);
  KT_EXPECT_EQ(t, set_with(&param_ops_bool_enable_only, &e, "maybe"), -EINVAL);
  KT_EXPECT_TRUE(t, e);
  KT_EXPECT_STREQ(t, get_with(&param_ops_bool_enable_only, &e), "Y\n");
}

static void t_strings(struct ktest *t) {
  // Pointer strings are copied; up to 1024 characters.
  char *p = nullptr;
  static char long_text[1100];
  KT_EXPECT_EQ(t, set_with(&param_ops_charp, &p, "abc"), 0);
  KT_ASSERT_TRUE(t, p != nullptr);
  // A pointer to the caller's buffer would change its text with the next call of text().
  KT_EXPECT_TRUE(t, p != text_buf);
  KT_EXPECT_STREQ(t, get_with(&param_ops_charp, &p), "abc\n");
  char *first = p;
  KT_EXPECT_EQ(t, set_with(&param_ops_charp, &p, "defg"), 0);
  KT_EXPECT_STREQ(t, p, "defg");
  KT_EXPECT_TRUE(t, p != first);
  memset(long_text, 'x', 1024);
  long_text[1024] = '\0';
  KT_EXPECT_EQ(t, set_with(&param_ops_charp, &p, long_text), 0);
  KT_EXPECT_EQ(t, strlen(p), (size_t)1024);
  // A refused set must leave the old string in place, so the pointer itself is compared
  // afterwards, not just the text.
  char *kept = p;
  // Overwriting the NUL and ending the string one byte later gives 1025 characters, one above the
  // limit. text_buf holds 2048 bytes, so it is the set operation that refuses the value and not
  // the helper that shortens it.
  long_text[1024] = 'x';
  long_text[1025] = '\0';
  capture_start();
  int ret = set_with(&param_ops_charp, &p, long_text);
  capture_stop();
  KT_EXPECT_EQ(t, ret, -ENOSPC);
  KT_EXPECT_TRUE(t, p == kept);
  KT_EXPECT_EQ(t, count_in_capture("tp.v: string parameter too long\n"), 1u);
  param_free_charp(&p);

  // Copied strings must fit their buffer, NUL included.
  char buf[8] = "old";
  // The size counts the NUL: "1234567" needs exactly 8 bytes and fits, while "12345678" needs 9
  // and is refused with the old text kept. The get returns 8 as well, for seven characters and a
  // newline.
  struct kparam_string ks = {sizeof(buf), buf};
  struct kernel_param kp = {"tp.str", nullptr, &param_ops_string, 0644, -1, 0, {&ks}};
  KT_EXPECT_EQ(t, param_set_copystring(text("1234567"), &kp), 0);
  KT_EXPECT_STREQ(t, buf, "1234567");
  capture_start();
  ret = param_set_copystring(text("12345678"), &kp);
  capture_stop();
  KT_EXPECT_EQ(t, ret, -ENOSPC);
  KT_EXPECT_STREQ(t, buf, "1234567");
  KT_EXPECT_EQ(t, count_in_capture("tp.str: string doesn't fit in 7 chars.\n"), 1u);
  out_reset();
  KT_EXPECT_EQ(t, param_get_string(out.page, &kp), 8);
  KT_EXPECT_STREQ(t, out.page, "1234567\n");
  KT_EXPECT_EQ(t, param_set_copystring(text(""), &kp), 0);
  KT_EXPECT_STREQ(t, buf, "");
}

static void t_arrays(struct ktest *t) {
  int elems[2] = {0, 0};
  // Starts at a value no set can produce, so a set that failed to store the count would be
  // noticed.
  unsigned int count = 99;
  struct kparam_array arr = {2, sizeof(int), &count, &param_ops_int, elems};
  struct kernel_param kp = {"tp.arr", nullptr, &param_array_ops, 0644, -1, 0, {&arr}};

  // The array operations are called directly here, so the case takes the lock itself. Null selects
  // the lock of built-in parameters, which matches the null module in the entries below.
  kernel_param_lock(nullptr);
  int r1 = param_array_ops.set(text("1,2"), &kp);
  unsigned int c1 = count;
  out_reset();
  int n1 = param_array_ops.get(out.page, &kp);
  KT_EXPECT_EQ(t, r1, 0);
  KT_EXPECT_EQ(t, c1, 2u);
  KT_EXPECT_EQ(t, n1, 4);
  KT_EXPECT_STREQ(t, out.page, "1,2\n");

  // Too many elements: the first two are set, then the error.
  capture_start();
  int r2 = param_array_ops.set(text("3,4,5"), &kp);
  capture_stop();
  KT_EXPECT_EQ(t, r2, -EINVAL);
  KT_EXPECT_EQ(t, elems[0], 3);
  KT_EXPECT_EQ(t, elems[1], 4);
  KT_EXPECT_EQ(t, count, 2u);
  KT_EXPECT_EQ(t, count_in_capture("tp.arr: can only take 2 arguments\n"), 1u);

  // A bad element stops the list there.
  int r3 = param_array_ops.set(text("7,x"), &kp);
  KT_EXPECT_EQ(t, r3, -EINVAL);
  KT_EXPECT_EQ(t, elems[0], 7);
  // elems[1] still holds 4 from the previous list, but the count of 1 hides it, so the get shows
  // "7" alone.
  KT_EXPECT_EQ(t, count, 1u);
  out_reset();
  param_array_ops.get(out.page, &kp);
  KT_EXPECT_STREQ(t, out.page, "7\n");
  KT_EXPECT_EQ(t, param_array_ops.set(text(""), &kp), -EINVAL);

  // Without a count the whole array is shown.
  struct kparam_array arr2 = {2, sizeof(int), nullptr, &param_ops_int, elems};
  struct kernel_param kp2 = {"tp.arr2", nullptr, &param_array_ops, 0644, -1, 0, {&arr2}};
  KT_EXPECT_EQ(t, param_array_ops.set(text("-1,0x20"), &kp2), 0);
  out_reset();
  param_array_ops.get(out.page, &kp2);
  KT_EXPECT_STREQ(t, out.page, "-1,32\n");

  // Elements whose text together exceeds a page: the output stops at the
  // page's end.
  static char *strs[6];
  static char piece[1001];
  struct kparam_array arr3 = {6, sizeof(char *), nullptr, &param_ops_charp, strs};
  struct kernel_param kp3 = {"tp.strs", nullptr, &param_array_ops, 0644, -1, 0, {&arr3}};
  memset(piece, 'q', 1000);
  piece[1000] = '\0';
  // Six pieces of 1000 characters, each followed by a comma or, for the last, the NUL: 6006 bytes.
  // The list goes straight to the set operation because text() would cut it.
  static char list[6 * 1001];
  size_t off = 0;
  for (int i = 0; i < 6; i++) {
    memcpy(list + off, piece, 1000);
    off += 1000;
    list[off++] = i < 5 ? ',' : '\0';
  }
  KT_EXPECT_EQ(t, param_array_ops.set(list, &kp3), 0);
  out_reset();
  int n3 = param_array_ops.get(out.page, &kp3);
  // The output is cut so that the terminator takes the page's last byte. The comma at index 1000
  // shows that the first element, in bytes 0 to 999, came through whole, and the guard shows that
  // nothing was written behind the page.
  KT_EXPECT_EQ(t, n3, PARAM_BUF_SIZE - 1);
  KT_EXPECT_EQ(t, out.page[PARAM_BUF_SIZE - 1], '\0');
  KT_EXPECT_EQ(t, out.page[1000], ',');
  KT_EXPECT_TRUE(t, guard_intact());
  // Gives back the string copies that the element type allocated during the set.
  param_array_ops.free(&arr3);
  kernel_param_unlock(nullptr);
}

static void t_parser(struct ktest *t) {
  // The variables keep their values from one pass to the next, and later checks use this: s must
  // still be "a b" after a pass whose value for it was refused.
  static int n = 5;
  static bool b;
  static bool il;
  static char *s;
  static const struct kernel_param params[] = {
      {"tp.n", nullptr, &param_ops_int, 0, -1, 0, {&n}},
      {"tp.b", nullptr, &param_ops_bool, 0, -1, 0, {&b}},
      {"tp.ignore_loglevel", nullptr, &param_ops_bool, 0, -1, 0, {&il}},
      {"tp.s", nullptr, &param_ops_charp, 0, -1, 0, {&s}},
  };
  char *r;

  // Names with dashes, a bare bool, a quoted value.
  r = parse_kernel_args("Test", text("tp.ignore-loglevel=1 tp.b tp.n=0x11 tp.s=\"a b\""), params,
                        ARRAY_SIZE(params), -1, -1, nullptr, nullptr);
  KT_EXPECT_TRUE(t, r == nullptr);
  KT_EXPECT_TRUE(t, il);
  KT_EXPECT_TRUE(t, b);
  KT_EXPECT_EQ(t, n, 17);
  KT_ASSERT_TRUE(t, s != nullptr);
  KT_EXPECT_STREQ(t, s, "a b");

  // Every failure is printed once; the pass goes on and returns the last.
  static char long_val[1100] = "tp.s=";
  // 1030 characters follow the five of "tp.s=", above the 1024 a string parameter takes. The rest
  // of the static array is zero and ends the text.
  memset(long_val + 5, 'z', 1030);
  static char line[1200];
  scnprintf(line, sizeof(line), "zz tp.n tp.n=junk tp.b=maybe %s tp.n=9", long_val);
  capture_start();
  r = parse_kernel_args("Test", line, params, ARRAY_SIZE(params), -1, -1, nullptr, nullptr);
  capture_stop();
  KT_EXPECT_TRUE(t, IS_ERR(r));
  // Five words fail: the unknown "zz", the bare "tp.n", "junk", "maybe" and the long string. The
  // long string fails last, so its error is returned. The final "tp.n=9" still takes effect, and
  // the count of five "Test: " messages shows that it printed nothing.
  KT_EXPECT_EQ(t, PTR_ERR(r), (long)-ENOSPC);
  KT_EXPECT_EQ(t, n, 9);
  KT_EXPECT_EQ(t, count_in_capture("Test: Unknown parameter `zz'\n"), 1u);
  KT_EXPECT_EQ(t, count_in_capture("Test: `' invalid for parameter `tp.n'\n"), 1u);
  KT_EXPECT_EQ(t, count_in_capture("Test: `junk' invalid for parameter `tp.n'\n"), 1u);
  KT_EXPECT_EQ(t, count_in_capture("Test: `maybe' invalid for parameter `tp.b'\n"), 1u);
  // (The too-large value is longer than one message: only its start shows.)
  KT_EXPECT_EQ(t, count_in_capture("Test: `zzzzzzzz"), 1u);
  KT_EXPECT_EQ(t, count_in_capture("Test: "), 5u);
  KT_EXPECT_STREQ(t, s, "a b");

  // "--" ends the pass: the rest comes back, unless a word failed.
  r = parse_kernel_args("Test", text("  tp.n=1 -- tp.n=2 x"), params, ARRAY_SIZE(params), -1, -1,
                        nullptr, nullptr);
  KT_EXPECT_EQ(t, n, 1);
  KT_ASSERT_TRUE(t, r != nullptr && !IS_ERR(r));
  // The result points behind "--" and the blank after it. n stayed 1, so the second "tp.n" was not
  // parsed.
  KT_EXPECT_STREQ(t, r, "tp.n=2 x");
  capture_start();
  r = parse_kernel_args("Test", text("tp.n=x -- y"), params, ARRAY_SIZE(params), -1, -1, nullptr,
                        nullptr);
  capture_stop();
  KT_EXPECT_EQ(t, PTR_ERR(r), (long)-EINVAL);
  char *rest;
  // The plain call has one return value and gives the error precedence over the rest. This variant
  // returns the same error and hands out the rest through its own pointer.
  r = parse_kernel_args_rest("Test", text("tp.n=x -- y"), params, ARRAY_SIZE(params), -1, -1,
                             nullptr, nullptr, &rest);
  KT_EXPECT_EQ(t, PTR_ERR(r), (long)-EINVAL);
  KT_ASSERT_TRUE(t, rest != nullptr);
  KT_EXPECT_STREQ(t, rest, "y");
  KT_EXPECT_TRUE(t, parse_kernel_args("Test", text(" \t "), params, 1, -1, -1, nullptr, nullptr) ==
                        nullptr);
  KT_EXPECT_TRUE(t, parse_kernel_args("Test", text("--=1"), nullptr, 0, -1, -1, nullptr, nullptr) !=
                        nullptr);

  // The unknown-word handler sees name, value, "doing" and its argument;
  // its failures are reported like a set operation's.
  struct seen {
    int calls;
    char last[32];
  } st = {};
  // The lambda captures nothing, so that it converts to a plain function pointer; its state
  // arrives through arg. It refuses the value "nospace" alone.
  auto handler = [](char *param, char *val, const char *doing, void *arg) -> int {
    seen *sp = (seen *)arg;
    sp->calls++;
    scnprintf(sp->last, sizeof(sp->last), "%s|%s|%s", doing, param, val ? val : "(null)");
    return val && !strcmp(val, "nospace") ? -ENOSPC : 0;
  };
  capture_start();
  r = parse_kernel_args("Test", text("q=nospace tp.n=3 w"), params, ARRAY_SIZE(params), -1, -1, &st,
                        handler);
  capture_stop();
  // Called for "q" and "w". "tp.n" is found in the table and does not reach the handler. The
  // success of "w" does not clear the earlier error.
  KT_EXPECT_EQ(t, st.calls, 2);
  KT_EXPECT_STREQ(t, st.last, "Test|w|(null)");
  KT_EXPECT_EQ(t, PTR_ERR(r), (long)-ENOSPC);
  KT_EXPECT_EQ(t, count_in_capture("Test: `nospace' too large for parameter `q'\n"), 1u);
}

static void t_names(struct ktest *t) {
  static const struct {
    const char *a, *b;
    bool eq;
  } cases[] = {
      {"a-b", "a_b", true}, {"a_b", "a-b", true}, {"a-b", "a-b", true}, {"ab", "abc", false},
      {"abc", "ab", false}, {"", "", true},       {"a.b", "a_b", false}, {"A", "a", false},
  };
  for (const auto &c : cases)
    if (!KT_EXPECT_EQ(t, parameq(c.a, c.b), c.eq)) ktest_note("'%s' '%s'", c.a, c.b);
  // 11 is the length of "printk_time", so the "=1" behind the name is not compared. The shorter
  // "printk" below ends at index 6, where the other name has '_', and does not match.
  KT_EXPECT_TRUE(t, parameqn("printk-time=1", "printk_time", 11));
  KT_EXPECT_FALSE(t, parameqn("printk", "printk_time", 11));
  // Both ending early is a match, not a read past the ends.
  KT_EXPECT_TRUE(t, parameqn("ab", "ab", 100));
}

static void t_levels(struct ktest *t) {
  static int early_v, dev_v;
  static const struct kernel_param params[] = {
      {"tp.boot", nullptr, &param_ops_int, 0, -1, 0, {&early_v}},
      {"tp.dev", nullptr, &param_ops_int, 0, 6, 0, {&dev_v}},
  };
  // Copied afresh for each pass, because the parser works on the text in place.
  static const char cmd[] = "tp.boot=1 tp.dev=2";
  capture_start();
  parse_kernel_args("Booting kernel", text(cmd), params, 2, -1, -1, nullptr, nullptr);
  KT_EXPECT_EQ(t, early_v, 1);
  KT_EXPECT_EQ(t, dev_v, 0);
  // Cleared so that the passes for levels 5 and 6 would show up if they set the level -1 parameter
  // again.
  early_v = 0;
  parse_kernel_args("fs", text(cmd), params, 2, 5, 5, nullptr, nullptr);
  KT_EXPECT_EQ(t, dev_v, 0);
  parse_kernel_args("device", text(cmd), params, 2, 6, 6, nullptr, nullptr);
  capture_stop();
  KT_EXPECT_EQ(t, dev_v, 2);
  KT_EXPECT_EQ(t, early_v, 0);
  // Words for another level are consumed without a message.
  KT_EXPECT_EQ(t, count_in_capture("tp."), 0u);
}

static void t_unsafe_parameter_taints(struct ktest *t) {
  static bool d;
  static const struct kernel_param params[] = {
      {"tp.danger", nullptr, &param_ops_bool, 0644, -1, KERNEL_PARAM_FL_UNSAFE, {&d}},
  };
  capture_start();
  char *r = parse_kernel_args("Test", text("tp.danger"), params, 1, -1, -1, nullptr, nullptr);
  capture_stop();
  KT_EXPECT_TRUE(t, r == nullptr);
  KT_EXPECT_TRUE(t, d);
  KT_EXPECT_EQ(t, count_in_capture("Setting dangerous option tp.danger - tainting kernel\n"), 1u);
  KT_EXPECT_EQ(t, test_taint(TAINT_USER), 1);
}

static void t_parameter_files(struct ktest *t) {
  static int v = 42;
  // The fields are flags, set, get and free. The files below must refuse a read when get is null
  // and a write when set is null.
  static const param_ops_table no_get = {0, param_set_int, nullptr, nullptr};
  static const param_ops_table no_set = {0, nullptr, param_get_int, nullptr};
  static const struct kernel_param params[] = {
      {"tmod.rw", nullptr, &param_ops_int, 0644, -1, 0, {&v}},
      {"tmod.ro", nullptr, &param_ops_int, 0444, -1, 0, {&v}},
      {"tmod.wo", nullptr, &no_get, 0200, -1, 0, {&v}},
      {"tmod.noset", nullptr, &no_set, 0644, -1, 0, {&v}},
  };
  struct module_attribute rw, ro, wo, noset;
  // The attribute takes its mode from the entry. The write operation depends on that mode: 0644
  // gets one, 0444 gets none.
  param_attr_init(&rw, &params[0], "rw");
  param_attr_init(&ro, &params[1], "ro");
  param_attr_init(&wo, &params[2], "wo");
  param_attr_init(&noset, &params[3], "noset");
  KT_EXPECT_EQ(t, rw.mode, 0644);
  KT_EXPECT_TRUE(t, rw.store != nullptr);
  KT_EXPECT_TRUE(t, ro.store == nullptr);

  out_reset();
  KT_EXPECT_EQ(t, module_attr_show(&rw, out.page), 3);
  // Compared by length, since a file's content is the returned number of bytes and the terminator
  // is not part of it.
  KT_EXPECT_MEMEQ(t, out.page, "42\n", 3);
  static char input[] = "17\n";
  KT_EXPECT_EQ(t, module_attr_store(&rw, input, 3), 3);
  KT_EXPECT_EQ(t, v, 17);
  static char bad[] = "1x";
  KT_EXPECT_EQ(t, module_attr_store(&rw, bad, 2), -EINVAL);
  static char big[] = "99999999999";
  // 99999999999 lies above the int limit of 2147483647. The variable must keep the 17 written
  // before.
  KT_EXPECT_EQ(t, module_attr_store(&rw, big, 11), -ERANGE);
  KT_EXPECT_EQ(t, v, 17);
  // A read-only file has no write operation.
  KT_EXPECT_EQ(t, module_attr_store(&ro, input, 3), -EIO);
  // A parameter without get or set.
  KT_EXPECT_EQ(t, module_attr_show(&wo, out.page), -EPERM);
  // The mode allows writing, so the attribute does have a write operation, and the refusal comes
  // from the missing set: -EPERM. An attribute without the operation itself gives -EIO.
  KT_EXPECT_EQ(t, module_attr_store(&noset, input, 3), -EPERM);
  struct module_attribute none = {"uevent", 0200, nullptr, nullptr, nullptr};
  KT_EXPECT_EQ(t, module_attr_show(&none, out.page), -EIO);
  KT_EXPECT_EQ(t, module_attr_store(&none, input, 3), -EIO);

  // Directory and file names.
  static const struct {
    const char *param, *mod, *file;
  } names[] = {
      {"printk.time", "printk", "time"},
      {"initcall_debug", "kernel", "initcall_debug"},
      {"a.b.c", "a", "b.c"},
      {"abcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghijXY.p",
       "abcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghi", "p"},
  };
  for (const auto &c : names) {
    struct kernel_param kp = {c.param, nullptr, &param_ops_int, 0644, -1, 0, {&v}};
    // Four bytes longer than a module name may be, so that a terminator written one too far would
    // overwrite the 'G' checked below.
    char modname[MODULE_NAME_LEN + 4];
    memset(modname, 'G', sizeof(modname));
    // The name splits at the first dot, so "a.b.c" becomes directory "a" and file "b.c", and a
    // name without a dot goes under "kernel". A module part that is too long loses its end, here
    // "jXY", while the file name is still taken from behind the dot.
    const char *file = param_sysfs_names(&kp, modname);
    bool ok = KT_EXPECT_STREQ(t, modname, c.mod);
    ok &= KT_EXPECT_STREQ(t, file, c.file);
    ok &= KT_EXPECT_EQ(t, modname[MODULE_NAME_LEN], 'G');
    if (!ok) ktest_note("parameter %s", c.param);
  }
}

static void t_image_table(struct ktest *t) {
  // The declarations of this file landed in the image's table.
  KT_EXPECT_EQ(t, sizeof(kernel_param), 20u);
  for (const struct kernel_param *kp = __start___param; kp < __stop___param; kp++) {
    if (!kp->name || !kp->ops || kp->level < -1 || kp->level > 7) {
      KT_FAIL(t, "bad entry %u", (unsigned int)(kp - __start___param));
      break;
    }
  }
  const struct kernel_param *k = image_param("params_test.knob");
  KT_ASSERT_TRUE(t, k != nullptr);
  KT_EXPECT_TRUE(t, k->ops == &param_ops_int);
  KT_EXPECT_EQ(t, k->perm, 0644);
  KT_EXPECT_EQ(t, k->level, -1);
  KT_EXPECT_TRUE(t, k->arg == &knob);
  KT_EXPECT_TRUE(t, k->mod == nullptr);
  const struct kernel_param *hw = image_param("params_test.hw_io");
  KT_ASSERT_TRUE(t, hw != nullptr);
  KT_EXPECT_EQ(t, hw->flags, KERNEL_PARAM_FL_HWPARAM);
  KT_EXPECT_EQ(t, hw->perm, 0400);
  const struct kernel_param *core = image_param("params_test_core_knob");
  KT_ASSERT_TRUE(t, core != nullptr);
  KT_EXPECT_EQ(t, core->perm, 0);
  const struct kernel_param *dev = image_param("params_test.late_knob");
  KT_ASSERT_TRUE(t, dev != nullptr);
  KT_EXPECT_EQ(t, dev->level, 6);
  const struct kernel_param *dz = image_param("params_test.danger");
  KT_ASSERT_TRUE(t, dz != nullptr);
  KT_EXPECT_EQ(t, dz->flags, KERNEL_PARAM_FL_UNSAFE);
  KT_ASSERT_TRUE(t, image_param("params_test.name") != nullptr);
  KT_ASSERT_TRUE(t, image_param("params_test.pair") != nullptr);
  KT_ASSERT_TRUE(t, image_param("params_test.label") != nullptr);

  // The "Booting kernel" pass sets level -1 parameters of the image;
  // the level passes set theirs.
  struct boot_word_sink sink = {};
  // Receives words meant for the first program. argv[0] is already taken, so an added argument
  // would appear in argv[1] and an added variable in envp[0]. "params_test.unknown=1" matches no
  // entry and must not reach either.
  const char *argv[34] = {"init"}, *envp[34] = {}, *pk = nullptr, *pw = nullptr;
  sink = {nullptr, nullptr, argv, envp, &pk, &pw};
  static char cmd[] = "params_test.knob=12 params_test.flag params_test.name=\"x y\" "
                      "params_test.pair=5,6 params_test.label=abc params_test_core_knob=4 "
                      "params_test.late_knob=8 params_test.unknown=1";
  static char copy[sizeof(cmd)];
  // Copied before the boot pass, which changes its text while parsing. The pass for level 6 needs
  // the words intact.
  memcpy(copy, cmd, sizeof(cmd));
  parse_boot_args_with(cmd, __start___param, (unsigned int)(__stop___param - __start___param), &sink);
  KT_EXPECT_EQ(t, knob, 12);
  KT_EXPECT_TRUE(t, flag);
  KT_ASSERT_TRUE(t, name_text != nullptr);
  KT_EXPECT_STREQ(t, name_text, "x y");
  KT_EXPECT_EQ(t, pair_count, 2u);
  KT_EXPECT_EQ(t, pair[1], 6);
  KT_EXPECT_STREQ(t, label, "abc");
  KT_EXPECT_EQ(t, core_knob, 4);
  KT_EXPECT_EQ(t, late_knob, 0);
  // Nothing reached the first program.
  KT_EXPECT_TRUE(t, argv[1] == nullptr && envp[0] == nullptr);
  parse_level_args("device", copy, 6);
  KT_EXPECT_EQ(t, late_knob, 8);

  // The parameter files of the image's parameters.
  struct module_attribute a;
  char modname[MODULE_NAME_LEN];
  param_attr_init(&a, image_param("params_test.pair"), param_sysfs_names(image_param("params_test.pair"), modname));
  KT_EXPECT_STREQ(t, modname, "params_test");
  KT_EXPECT_STREQ(t, a.name, "pair");
  out_reset();
  KT_EXPECT_EQ(t, module_attr_show(&a, out.page), 4);
  KT_EXPECT_MEMEQ(t, out.page, "5,6\n", 4);
  static char w[] = "7";
  // One byte was consumed, and the list now has one element. pair[1] keeps its old 6 but is no
  // longer shown.
  KT_EXPECT_EQ(t, module_attr_store(&a, w, 1), 1);
  KT_EXPECT_EQ(t, pair_count, 1u);

  // Writing an unsafe parameter's file taints like the parser.
  param_attr_init(&a, dz, "danger");
  capture_start();
  static char y[] = "1";
  KT_EXPECT_EQ(t, module_attr_store(&a, y, 1), 1);
  capture_stop();
  KT_EXPECT_TRUE(t, danger);
  KT_EXPECT_EQ(t, count_in_capture("Setting dangerous option params_test.danger - tainting kernel\n"), 1u);

  // A table going away frees what its parameters allocated.
  const struct kernel_param *nm = image_param("params_test.name");
  // Must come before the pointer is cleared, as the free works through name_text. Clearing it
  // afterwards leaves no pointer to freed memory behind.
  destroy_params(nm, 1);
  name_text = nullptr;
}

// A module's parameters are serialised on the module's own lock, built-in
// ones on the global lock: holding one does not hold the other.
static void t_module_lock(struct ktest *t) {
  static struct module mod;
  mutex_init(&mod.param_lock);
  kernel_param_lock(&mod);
  bool own = mutex_is_locked(&mod.param_lock);
  // If the first call had taken the global lock instead of the module's, taking the global lock
  // below would wait for itself forever. The case therefore gives up here.
  if (!KT_EXPECT_TRUE(t, own)) {
    kernel_param_unlock(&mod);
    return;
  }
  // Returning from this call is the check: the global lock is free while the module's lock is
  // held.
  kernel_param_lock(nullptr);
  kernel_param_unlock(nullptr);
  kernel_param_unlock(&mod);
  KT_EXPECT_FALSE(t, mutex_is_locked(&mod.param_lock));
}

static const struct ktest_case params_cases[] = {
    KTEST_CASE(t_integer_types), KTEST_CASE(t_boolean_types),         KTEST_CASE(t_strings),
    KTEST_CASE(t_arrays),        KTEST_CASE(t_parser),                KTEST_CASE(t_names),
    KTEST_CASE(t_levels),        KTEST_CASE(t_unsafe_parameter_taints), KTEST_CASE(t_parameter_files),
    KTEST_CASE(t_image_table),   KTEST_CASE(t_module_lock),
};
KTEST_SUITE(params, params_cases);

// Under "params_test.name=hello" on the command line: the "Booting kernel"
// pass ran before the slab allocator, so the string parameter points into
// the command line instead of a copy.
static void t_string_set_at_boot(struct ktest *t) {
  KT_ASSERT_TRUE(t, name_text != nullptr);
  KT_EXPECT_STREQ(t, name_text, "hello");
  // The cast turns an address before the command line into a huge number, so one comparison checks
  // both ends. The length comes from saved_cmdline, since parsing puts terminators into the other
  // copy.
  KT_EXPECT_LT(t, (size_t)(name_text - parse_cmdline), strlen(saved_cmdline) + 1);
}

static const struct ktest_case params_boot_cases[] = {
    KTEST_CASE(t_string_set_at_boot),
};
KTEST_SUITE_CONFIGURED(params_boot, params_boot_cases);
// The value given here is the text that t_string_set_at_boot compares with, so the two must change
// together.
KTEST_CONFIG(params_boot, "charp", "", "params_test.name=hello");
