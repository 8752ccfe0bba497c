// A stand-in module loader for the helper tests, packed as /sbin/modprobe:
// it appends one line to /modprobe.log with its arguments, its environment
// and its capability bounding set, and exits with 1 (so that the kernel
// sees a loader that found nothing).  A module name starting with "slow"
// first sleeps 8 seconds, so that tests can hold many requests at once.
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

constexpr long NR_PRCTL_CAPBSET_READ = 23;

struct line {
  char buf[2048];
  size_t len = 0;
  void put(const char *s) {
    while (*s && len < sizeof(buf) - 1) buf[len++] = *s++;
  }
};

bool starts(const char *s, const char *prefix) {
  while (*prefix)
    if (*s++ != *prefix++) return false;
  return true;
}

}  // namespace

extern "C" int main(int argc, char **argv, char **envp, unsigned long *auxv) {
  if (argc > 3 && starts(argv[3], "slow")) {
    struct { long sec, nsec; } t = {8, 0};
    sys::call(sys::NR_NANOSLEEP, (long)&t, 0);
  }
  line l;
  l.put("argv:");
  for (int i = 1; i < argc; i++) l.put(" "), l.put(argv[i]);
  l.put(" env:");
  for (char **e = envp; *e; e++) l.put(" "), l.put(*e);
  unsigned long long bset = 0;
  for (int cap = 0; cap < 64; cap++)
    if (sys::prctl(NR_PRCTL_CAPBSET_READ, cap) == 1) bset |= 1ULL << cap;
  char tail[48];
  tap::format(tail, sizeof(tail), " bset: %lx %lx\n", (unsigned long)(bset >> 32), (unsigned long)bset);
  l.put(tail);
  long fd = sys::open("/modprobe.log", sys::O_WRONLY | sys::O_CREAT | sys::O_APPEND, 0644);
  if (fd >= 0) sys::write((int)fd, l.buf, l.len);
  return 1;
}
