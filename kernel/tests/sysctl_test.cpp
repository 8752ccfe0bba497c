// Tests of the string and int-vector sysctl handlers on kernel buffers:
// parsing and range rules, vectors longer or shorter than the text, reads
// with separators, and the file-position rules of the three write modes.
#include "nolvo/kernel.h"
#include "nolvo/capability.h"
#include "nolvo/cred.h"
#include "nolvo/once.h"
#include "nolvo/ktest.h"
#include "nolvo/string.h"
#include "nolvo/sysctl.h"

namespace {

int vec[3];
int one_min = 1, one_max = 1;

struct sysctl_table int_entry(int count, void *min = nullptr, void *max = nullptr) {
  struct sysctl_table e = {};
  e.name = "test_ints";
  e.data = vec;
  e.maxlen = count * (int)sizeof(int);
  e.mode = 0644;
  e.handler = proc_dointvec_minmax;
  e.extra1 = min;
  e.extra2 = max;
  return e;
}

// Writes text at position pos: the handler's result, with the consumed
// length and new position.
struct write_result {
  int ret;
  size_t len;
  s64 pos;
};
write_result do_write(const struct sysctl_table &e, const char *text, s64 pos = 0) {
  char buf[64];
  size_t len = strlen(text);
  memcpy(buf, text, len);
  write_result r = {0, len, pos};
  r.ret = e.handler(&e, 1, buf, &r.len, &r.pos);
  return r;
}

// Reads at position pos into out (terminated): the produced length.
size_t do_read(const struct sysctl_table &e, char *out, size_t size, s64 pos = 0) {
  size_t len = size - 1;
  e.handler(&e, 0, out, &len, &pos);
  out[len] = 0;
  return len;
}

void t_int_parsing(struct ktest *t) {
  struct int_case {
    const char *text;
    int ret;
    int v0, v1;  // the vector afterwards (started as 7, 7)
  };
  static const int_case cases[] = {
      {"1 2 3", 0, 1, 2},        // numbers past the vector are ignored
      {"5", 0, 5, 7},            // missing ones stay
      {"   12\n", 0, 12, 7},
      {"12abc", -EINVAL, 7, 7},
      {"-", -EINVAL, 7, 7},
      {"0x10", 0, 16, 7},
      {"010", 0, 8, 7},
      {"-2147483648", 0, INT_MIN, 7},
      {"2147483648", -EINVAL, 7, 7},
      {"-2147483649", -EINVAL, 7, 7},
      {"99999999999999999999", -EINVAL, 7, 7},  // overflows the long
      {"1\t-2\n", 0, 1, -2},
      {"4 x", -EINVAL, 4, 7},    // the first element is kept
      {"", 0, 7, 7},             // an empty write does nothing
      {"   \n", -EINVAL, 7, 7},  // no number at all
  };
  struct sysctl_table e = int_entry(2);
  for (const auto &c : cases) {
    vec[0] = vec[1] = 7;
    write_result r = do_write(e, c.text);
    if (!KT_EXPECT_EQ(t, r.ret, c.ret) || !KT_EXPECT_EQ(t, vec[0], c.v0) || !KT_EXPECT_EQ(t, vec[1], c.v1))
      ktest_note("text '%s'", c.text);
  }
  // A full write reports the whole text consumed.
  vec[0] = 0;
  write_result r = do_write(e, "  42  \n");
  KT_EXPECT_EQ(t, r.ret, 0);
  KT_EXPECT_EQ(t, r.len, 7u);
  KT_EXPECT_EQ(t, r.pos, 7);
}

void t_int_ranges(struct ktest *t) {
  struct sysctl_table bool_like = int_entry(1, SYSCTL_ZERO, SYSCTL_ONE);
  vec[0] = 0;
  KT_EXPECT_EQ(t, do_write(bool_like, "2").ret, -EINVAL);
  KT_EXPECT_EQ(t, do_write(bool_like, "-1").ret, -EINVAL);
  KT_EXPECT_EQ(t, do_write(bool_like, "1").ret, 0);
  KT_EXPECT_EQ(t, vec[0], 1);
  // Range 1 to 1: can only be set.
  struct sysctl_table set_once = int_entry(1, &one_min, &one_max);
  vec[0] = 0;
  KT_EXPECT_EQ(t, do_write(set_once, "0").ret, -EINVAL);
  KT_EXPECT_EQ(t, vec[0], 0);
  // A range error stops at the failing element, keeping the ones before.
  struct sysctl_table pair = int_entry(2, SYSCTL_ZERO, SYSCTL_ONE);
  vec[0] = vec[1] = 0;
  KT_EXPECT_EQ(t, do_write(pair, "1 5").ret, -EINVAL);
  KT_EXPECT_EQ(t, vec[0], 1);
  KT_EXPECT_EQ(t, vec[1], 0);
}

void t_int_reads(struct ktest *t) {
  struct sysctl_table e = int_entry(3);
  vec[0] = 1;
  vec[1] = -20;
  vec[2] = 300;
  char out[32];
  KT_EXPECT_EQ(t, do_read(e, out, sizeof(out)), 10u);
  KT_EXPECT_STREQ(t, out, "1\t-20\t300\n");
  // A read at a non-zero position gives nothing.
  KT_EXPECT_EQ(t, do_read(e, out, sizeof(out), 4), 0u);
  // A short buffer gets what fits, without the newline.
  KT_EXPECT_EQ(t, do_read(e, out, 5), 4u);
  KT_EXPECT_STREQ(t, out, "1\t-2");
}

void t_write_positions(struct ktest *t) {
  struct sysctl_table e = int_entry(1);
  int saved = sysctl_writes_strict;
  // Strict: a continued write to a number is swallowed.
  vec[0] = 3;
  write_result r = do_write(e, "9", 1);
  KT_EXPECT_EQ(t, r.ret, 0);
  KT_EXPECT_EQ(t, r.len, 1u);
  KT_EXPECT_EQ(t, r.pos, 2);
  KT_EXPECT_EQ(t, vec[0], 3);
  // Legacy and warning modes parse it from the start.
  static const int modes[] = {SYSCTL_WRITES_LEGACY, SYSCTL_WRITES_WARN};
  for (int mode : modes) {
    sysctl_writes_strict = mode;
    vec[0] = 3;
    KT_EXPECT_EQ(t, do_write(e, "9", 1).ret, 0);
    KT_EXPECT_EQ(t, vec[0], 9);
  }
  sysctl_writes_strict = saved;
}

void t_strings(struct ktest *t) {
  char str[8] = "abc";
  struct sysctl_table e = {};
  e.name = "test_string";
  e.data = str;
  e.maxlen = sizeof(str);
  e.mode = 0644;
  e.handler = proc_dostring;
  char out[16];
  KT_EXPECT_EQ(t, do_read(e, out, sizeof(out)), 4u);
  KT_EXPECT_STREQ(t, out, "abc\n");
  KT_EXPECT_EQ(t, do_read(e, out, sizeof(out), 2), 2u);
  KT_EXPECT_STREQ(t, out, "c\n");
  KT_EXPECT_EQ(t, do_read(e, out, sizeof(out), 4), 0u);

  // A write stops at a newline and is cut to maxlen - 1 characters.
  KT_EXPECT_EQ(t, do_write(e, "xy\nz").ret, 0);
  KT_EXPECT_STREQ(t, str, "xy");
  write_result r = do_write(e, "0123456789");
  KT_EXPECT_EQ(t, r.ret, 0);
  KT_EXPECT_EQ(t, r.pos, 10);
  KT_EXPECT_STREQ(t, str, "0123456");

  // Strict: a second write continues at the old end, not past it.
  strcpy(str, "ab");
  KT_EXPECT_EQ(t, do_write(e, "cd", 2).ret, 0);
  KT_EXPECT_STREQ(t, str, "abcd");
  KT_EXPECT_EQ(t, do_write(e, "zz", 6).ret, 0);
  KT_EXPECT_STREQ(t, str, "abcd");
  int saved = sysctl_writes_strict;
  sysctl_writes_strict = SYSCTL_WRITES_LEGACY;
  KT_EXPECT_EQ(t, do_write(e, "q", 3).ret, 0);
  KT_EXPECT_STREQ(t, str, "q");
  sysctl_writes_strict = saved;

  // No data or no room: nothing is produced.
  e.maxlen = 0;
  size_t len = 5;
  s64 pos = 0;
  KT_EXPECT_EQ(t, proc_dostring(&e, 0, out, &len, &pos), 0);
  KT_EXPECT_EQ(t, len, 0u);
}

// A static switch shown as 0 or 1: writes of 0 and 1 turn it off and on,
// other values are refused, and writers need CAP_SYS_ADMIN.
void t_key_toggle(struct ktest *t) {
  struct static_key key = STATIC_KEY_INIT_FALSE;
  struct sysctl_table e = {};
  e.name = "test_switch";
  e.data = &key;
  e.maxlen = sizeof(int);
  e.mode = 0644;
  e.handler = proc_do_key_toggle;
  char out[8];
  KT_EXPECT_EQ(t, do_read(e, out, sizeof(out)), 2u);
  KT_EXPECT_STREQ(t, out, "0\n");
  struct key_case {
    const char *text;
    int ret;
    bool on;  // the switch afterwards
  };
  static const key_case cases[] = {
      {"1", 0, true}, {"1", 0, true}, {"2", -EINVAL, true}, {"-1", -EINVAL, true}, {"0", 0, false},
      {"0", 0, false},
  };
  for (const auto &c : cases) {
    if (!KT_EXPECT_EQ(t, do_write(e, c.text).ret, c.ret) || !KT_EXPECT_EQ(t, static_key_enabled(&key), c.on))
      ktest_note("text '%s'", c.text);
  }
  KT_EXPECT_EQ(t, atomic_read(&key.enabled), 0);
  KT_EXPECT_EQ(t, do_write(e, "1").ret, 0);
  KT_EXPECT_EQ(t, atomic_read(&key.enabled), 1);
  KT_EXPECT_EQ(t, do_read(e, out, sizeof(out)), 2u);
  KT_EXPECT_STREQ(t, out, "1\n");
  struct cred *plain = prepare_creds();
  KT_ASSERT_TRUE(t, plain);
  plain->caps_effective &= ~cap_bit(CAP_SYS_ADMIN);
  const struct cred *saved = override_creds(plain);
  KT_EXPECT_EQ(t, do_write(e, "0").ret, -EPERM);
  KT_EXPECT_EQ(t, do_read(e, out, sizeof(out)), 2u);  // reading needs nothing
  revert_creds(saved);
  abort_creds(plain);
  KT_EXPECT_TRUE(t, static_key_enabled(&key));
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_int_parsing), KTEST_CASE(t_int_ranges), KTEST_CASE(t_int_reads),
    KTEST_CASE(t_write_positions), KTEST_CASE(t_strings),
    KTEST_CASE(t_key_toggle),
};

} // namespace

KTEST_SUITE(sysctl, cases);
