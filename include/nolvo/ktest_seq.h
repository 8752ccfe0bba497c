// Show functions in tests: a sequential file over a caller's buffer, shown
// into once, its text terminated (and cut short when it does not fit).
#pragma once

#include "nolvo/seq_file.h"
#include "nolvo/string.h"

template <typename Show> void ktest_seq_show(char *buf, size_t size, Show show) {
  struct seq_file s;
  memset(&s, 0, sizeof(s));
  s.buf = buf;
  s.size = size;
  show(&s);
  buf[s.count < size ? s.count : size - 1] = 0;
}
