// Small text helpers of the user test programs: lengths, prefixes, search,
// whole-file reads and the lines of a text.
#pragma once

#include "sys.h"

namespace text {

inline size_t length(const char *s) {
  size_t n = 0;
  while (s[n]) n++;
  return n;
}
inline bool starts(const char *s, const char *prefix) {
  while (*prefix)
    if (*s++ != *prefix++) return false;
  return true;
}
// The first occurrence of needle in text, or null.
inline const char *find(const char *text, const char *needle) {
  for (; *text; text++)
    if (starts(text, needle)) return text;
  return nullptr;
}
// Whether part occurs in text.
inline bool contains(const char *text, const char *part) { return find(text, part) != nullptr; }
// Reads a whole file into buf (zero-terminated): its length, or the error.
inline long slurp(const char *path, char *buf, size_t size) {
  long fd = sys::open(path, sys::O_RDONLY);
  if (fd < 0) return fd;
  long total = 0, n;
  while ((n = sys::read((int)fd, buf + total, size - 1 - (size_t)total)) > 0) total += n;
  sys::close((int)fd);
  buf[total] = 0;
  return n < 0 ? n : total;
}
// The state letter of a /proc stat file (the field after the name's ")"),
// or 0 when it cannot be read.
inline char stat_state(const char *path) {
  char buf[256];
  if (slurp(path, buf, sizeof(buf)) <= 0) return 0;
  const char *end = find(buf, ") ");
  return end ? end[2] : 0;
}
// The line of text that contains part, copied to out without its end ("" when none).
inline const char *line_with(const char *text, const char *part, char *out, size_t size) {
  out[0] = 0;
  const char *hit = find(text, part);
  if (!hit) return out;
  const char *start = hit;
  while (start > text && start[-1] != '\n') start--;
  size_t n = 0;
  while (start[n] && start[n] != '\n' && n + 1 < size) {
    out[n] = start[n];
    n++;
  }
  out[n] = 0;
  return out;
}

// One read of /proc/self/fdinfo/<fd> into buf (zero-terminated): its length, or the error.
inline long fdinfo(int fd, char *buf, size_t size) {
  char path[48] = "/proc/self/fdinfo/";
  size_t at = length(path);
  char digits[12];
  size_t n = 0;
  unsigned v = fd < 0 ? 0u - (unsigned)fd : (unsigned)fd;
  do digits[n++] = (char)('0' + v % 10); while (v /= 10);
  if (fd < 0) path[at++] = '-';
  while (n) path[at++] = digits[--n];
  path[at] = 0;
  long f = sys::open(path, 0);
  if (f < 0) return f;
  long got = sys::read((int)f, buf, size - 1);
  sys::close((int)f);
  buf[got > 0 ? got : 0] = 0;
  return got;
}

}  // namespace text
