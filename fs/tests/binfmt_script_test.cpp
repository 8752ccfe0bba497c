// The "#!" line: interpreter and argument, inner spaces of the argument
// kept and trailing ones dropped, lines longer than the 256-byte head, and
// the lines that are not scripts.
#include "nolvo/kernel.h"
#include "nolvo/binfmt_script.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/string.h"

namespace {

void t_line_table(struct ktest *t) {
  struct line_case {
    const char *text;
    int result;
    const char *path, *arg;  // arg null: none
    size_t len = 0;          // bytes of text (0: up to its zero)
  };
  static const line_case cases[] = {
      {"#!/bin/sh\n", 0, "/bin/sh", nullptr},
      {"#! /usr/bin/env  python3 -u \nrest", 0, "/usr/bin/env", "python3 -u"},
      {"#!\t/bin/sh\t-e\t\n", 0, "/bin/sh", "-e"},
      {"#!/bin/sh   \n", 0, "/bin/sh", nullptr},
      {"#!/bin/sh", 0, "/bin/sh", nullptr},  // no newline: ends at the zero padding
      {"#!/a\0b c\n", 0, "/a", nullptr, 9},  // a zero byte ends the path, no argument
      {"#!\n", -ENOEXEC, nullptr, nullptr},
      {"#!   \t \n", -ENOEXEC, nullptr, nullptr},
      {"#!", 0, "", nullptr},  // zeros only: an empty path, which no open finds
      {"#/bin/sh\n", -ENOEXEC, nullptr, nullptr},
      {"\x7f" "ELF", -ENOEXEC, nullptr, nullptr},
  };
  for (const line_case &c : cases) {
    char buf[256] = {};
    memcpy(buf, c.text, c.len ? c.len : strlen(c.text));
    struct script_line line = {};
    int ret = script_line_parse(buf, &line);
    if (!KT_EXPECT_EQ(t, ret, c.result) || ret) continue;
    KT_EXPECT_STREQ(t, line.path, c.path);
    if (c.arg)
      KT_EXPECT_TRUE(t, line.arg && !strcmp(line.arg, c.arg));
    else
      KT_EXPECT_TRUE(t, !line.arg);
  }
}

void t_long_lines(struct ktest *t) {
  char buf[256];
  struct script_line line;
  // Longer than the head: the path ends inside it, the argument at byte 254.
  memset(buf, 'a', sizeof(buf));
  memcpy(buf, "#!/bin/x ", 9);
  KT_ASSERT_EQ(t, script_line_parse(buf, &line), 0);
  KT_EXPECT_STREQ(t, line.path, "/bin/x");
  KT_EXPECT_TRUE(t, line.arg == buf + 9);
  KT_EXPECT_EQ(t, strlen(line.arg), 254u - 9 + 1);
  // A path filling the head has no end: not accepted.
  memset(buf, 'a', sizeof(buf));
  memcpy(buf, "#!/", 3);
  KT_EXPECT_EQ(t, script_line_parse(buf, &line), -ENOEXEC);
  // Only separators after the marker, no newline.
  memset(buf, ' ', sizeof(buf));
  memcpy(buf, "#!", 2);
  KT_EXPECT_EQ(t, script_line_parse(buf, &line), -ENOEXEC);
  // Trailing separators before the dropped last byte go too.
  memset(buf, ' ', sizeof(buf));
  memcpy(buf, "#!/bin/y z", 10);
  KT_ASSERT_EQ(t, script_line_parse(buf, &line), 0);
  KT_EXPECT_STREQ(t, line.arg, "z");
}

const struct ktest_case binfmt_script_cases[] = {
    KTEST_CASE(t_line_table),
    KTEST_CASE(t_long_lines),
};

} // namespace

KTEST_SUITE(binfmt_script, binfmt_script_cases);
