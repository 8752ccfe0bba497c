// The device node of a dynamic misc minor for the user test programs: /proc
// is mounted, the name's line in /proc/misc gives the minor, and the node is
// made at the path (character major 10, mode 0600).
#pragma once

#include "sys.h"

namespace misc {

// make_node's answer when /proc/misc cannot be read or lists no such name.
constexpr long NOT_LISTED = 1;

// 0 when the node was made, mknod's error, or NOT_LISTED.
inline long make_node(const char *name, const char *path) {
  constexpr long NR_MKNOD = 14;
  sys::mount_fresh("proc", "/proc", 0555);
  static char text[2048];
  long fd = sys::open("/proc/misc", sys::O_RDONLY);
  long n = fd >= 0 ? sys::read((int)fd, text, sizeof(text) - 1) : -1;
  sys::close((int)fd);
  if (n <= 0) return NOT_LISTED;
  text[n] = 0;
  size_t len = sys::strlen(name);
  for (char *line = text; *line;) {
    char *end = line;
    while (*end && *end != '\n') end++;
    long minor = 0;
    char *p = line;
    while (*p == ' ') p++;
    while (*p >= '0' && *p <= '9') minor = minor * 10 + (*p++ - '0');
    if (*p == ' ' && (size_t)(end - p - 1) == len) {
      size_t i = 0;
      while (i < len && p[1 + i] == name[i]) i++;
      if (i == len) return sys::call(NR_MKNOD, (long)path, 020600, (10 << 8) | minor);
    }
    line = *end ? end + 1 : end;
  }
  return NOT_LISTED;
}

}  // namespace misc
