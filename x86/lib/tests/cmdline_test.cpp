// Tests of the early command-line word search.

#include "nolvo/ktest.h"
#include "nolvo/string.h"
#include "nolvo/x86/cmdline.h"

namespace {

void t_find_bool(struct ktest *t) {
  static const struct {
    const char *cmdline, *word;
    int pos;
  } cases[] = {
      {"noapic", "noapic", 1},                     // first word
      {"foo noapic", "noapic", 5},                 // last word
      {"noapictimer", "noapic", 0},                // a longer word is no match
      {"foo noapictimer noapic", "noapic", 17},
      {"xnoapic noapic", "noapic", 9},             // a word ending in it neither
      {"noapic noapic", "noapic", 1},              // the first occurrence
      {"noap", "noapic", 0},                       // the line ends inside the word
      {"noapic=1", "noapic", 0},
      {"  noapic  ", "noapic", 3},
      {"a\tnoapic\n", "noapic", 3},                // any character <= 0x20 separates
      {"a\x01noapic\x1f", "noapic", 3},
      {"\xa0noapic", "noapic", 0},                 // bytes above 0x7f are word characters
      {"noapic\x7f", "noapic", 0},
      {"\"noapic\"", "noapic", 0},                 // quotes are ordinary characters
      {"", "noapic", 0},
      {"nopti", "", 0},                            // an empty word matches nothing
  };
  for (const auto &c : cases)
    if (!KT_EXPECT_EQ(t, cmdline_find_bool(c.cmdline, c.word), c.pos))
      KT_FAIL(t, "\"%s\" / \"%s\"", c.cmdline, c.word);
  KT_EXPECT_EQ(t, cmdline_find_bool(nullptr, "noapic"), -1);
}

void t_find_value(struct ktest *t) {
  static const struct {
    const char *cmdline, *word;
    int size;
    int len;
    const char *value;
  } cases[] = {
      {"clearcpuid=123 foo", "clearcpuid", 20, 3, "123"},
      {"foo clearcpuid=123", "clearcpuid", 20, 3, "123"},
      {"a=1 a=22", "a", 20, 2, "22"},                  // the last occurrence wins
      {"a=abcdef a=xy", "a", 20, 2, "xy"},             // and restarts the buffer
      {"a=1 a", "a", 20, 1, "1"},                      // a later word without '=' keeps it
      {"a", "a", 20, -1, ""},                          // no '=': no match
      {"ab=1", "a", 20, -1, ""},
      {"ba=1", "a", 20, -1, ""},
      {"a=", "a", 20, 0, ""},
      {"a=1=2", "a", 20, 3, "1=2"},
      {"a=\"x y\"", "a", 20, 2, "\"x"},               // no quoting
      {"a=12345678", "a", 4, 8, "123"},                // longer than the buffer
      {"a=12345678", "a", 1, 8, ""},
      {"a=123\tb=4", "b", 20, 1, "4"},
      {"", "a", 20, -1, ""},
  };
  for (const auto &c : cases) {
    char buf[20];
    memset(buf, 'Z', sizeof(buf));
    KT_EXPECT_EQ(t, cmdline_find_value(c.cmdline, c.word, buf, c.size), c.len);
    if (!KT_EXPECT_STREQ(t, buf, c.value)) KT_FAIL(t, "\"%s\" / \"%s\"", c.cmdline, c.word);
    // Nothing is stored beyond the buffer size given.
    for (int i = c.size; i < (int)sizeof(buf); i++)
      if (!KT_EXPECT_EQ(t, buf[i], 'Z')) break;
  }

  char buf[4] = {'Z', 'Z', 'Z', 'Z'};
  KT_EXPECT_EQ(t, cmdline_find_value("a=12", "a", buf, 0), 2);  // size 0: nothing stored
  KT_EXPECT_EQ(t, buf[0], 'Z');
  KT_EXPECT_EQ(t, cmdline_find_value(nullptr, "a", buf, sizeof(buf)), -1);
}

// The scan stops after the limit, even inside a word or before its end.
void t_scan_limit(struct ktest *t) {
  KT_EXPECT_EQ(t, __cmdline_find_bool("foo noapic", 11, "noapic"), 5);
  KT_EXPECT_EQ(t, __cmdline_find_bool("foo noapic", 10, "noapic"), 0);
  KT_EXPECT_EQ(t, __cmdline_find_bool("foo noapic", 0, "noapic"), 0);
  char buf[8];
  KT_EXPECT_EQ(t, __cmdline_find_value("a=123456", 5, "a", buf, sizeof(buf)), 3);
  KT_EXPECT_STREQ(t, buf, "123");

  // The public forms read at most 2048 characters of an unterminated line.
  static char line[2100];
  memset(line, ' ', sizeof(line));
  memcpy(line + 2040, "noapic", 6);  // ends at 2046, the separator at 2046 is read
  KT_EXPECT_EQ(t, cmdline_find_bool(line, "noapic"), 2041);
  memset(line, ' ', sizeof(line));
  memcpy(line + 2042, "noapic", 6);  // the character after it would be the 2049th
  KT_EXPECT_EQ(t, cmdline_find_bool(line, "noapic"), 0);
  memset(line, ' ', sizeof(line));
  memcpy(line + 2040, "a=12345678", 10);  // value cut at the limit: "123456"
  KT_EXPECT_EQ(t, cmdline_find_value(line, "a", buf, sizeof(buf)), 6);
  KT_EXPECT_STREQ(t, buf, "123456");
}

const struct ktest_case x86_cmdline_cases[] = {
    KTEST_CASE(t_find_bool),
    KTEST_CASE(t_find_value),
    KTEST_CASE(t_scan_limit),
};

}  // namespace

KTEST_SUITE(x86_cmdline, x86_cmdline_cases);
