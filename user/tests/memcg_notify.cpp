// Memory-group notifications through "cgroup.event_control" for the memory
// controller's boot test: registers an event descriptor on one of the
// group's files, touches MIB MiB of anonymous memory, and reports how often
// the descriptor was signalled.
// Usage: memcg_notify DIR FILE ARGS MIB
//   FILE is the control file ("memory.usage_in_bytes", "memory.pressure_level",
//   ...), ARGS what follows the two descriptors (a threshold, a level).
// Prints "FILE: registered" (or the error) and "FILE: signalled N".
#include "../lib/sys.h"

namespace {

constexpr long NR_MMAP2 = 192, NR_EVENTFD2 = 328;
constexpr long PROT_RW = 3, MAP_PRIVATE_ANON = 0x22, O_RDONLY = 0, O_WRONLY = 1;
constexpr long EFD_NONBLOCK = 0x800;
constexpr unsigned long PAGE = 4096;

// Appends text or a decimal number to a line buffer.
struct line {
  char buf[256];
  size_t len = 0;
  void add(const char *s) {
    while (*s && len + 1 < sizeof(buf)) buf[len++] = *s++;
    buf[len] = '\0';
  }
  void add(unsigned long long v) {
    char digits[24];
    int n = 0;
    do digits[n++] = (char)('0' + v % 10);
    while ((v /= 10) && n < 23);
    while (n && len + 1 < sizeof(buf)) buf[len++] = digits[--n];
    buf[len] = '\0';
  }
};

}  // namespace

extern "C" int main(int argc, char **argv) {
  if (argc != 5) {
    sys::print("usage: memcg_notify DIR FILE ARGS MIB\n");
    return 2;
  }
  const char *dir = argv[1], *file = argv[2], *args = argv[3];
  long mib = sys::parse_long(argv[4]);
  int efd = (int)sys::call(NR_EVENTFD2, 0, EFD_NONBLOCK);
  line path;
  path.add(dir);
  path.add("/");
  path.add(file);
  int cfd = (int)sys::open(path.buf, O_RDONLY);
  line control;
  control.add(dir);
  control.add("/cgroup.event_control");
  int ctl = (int)sys::open(control.buf, O_WRONLY);
  if (efd < 0 || cfd < 0 || ctl < 0) {
    sys::print("memcg_notify: cannot open the files\n");
    return 1;
  }
  line req;
  req.add((unsigned long long)efd);
  req.add(" ");
  req.add((unsigned long long)cfd);
  if (*args) {
    req.add(" ");
    req.add(args);
  }
  long ret = sys::write(ctl, req.buf, req.len);
  line out;
  out.add(file);
  if (ret < 0) {
    out.add(": refused ");
    out.add((unsigned long long)-ret);
    out.add("\n");
    sys::print(out.buf);
    return 1;
  }
  out.add(": registered\n");
  sys::print(out.buf);
  if (mib > 0) {
    unsigned long size = (unsigned long)mib << 20;
    long p = sys::call6(NR_MMAP2, 0, (long)size, PROT_RW, MAP_PRIVATE_ANON, -1, 0);
    if ((unsigned long)p < 0xfffff001UL)
      for (unsigned long off = 0; off < size; off += PAGE) *(volatile char *)(p + off) = 1;
  }
  // The pressure work runs after reclaim: give it a moment.
  for (int i = 0; i < 20; i++) {
    unsigned long long count = 0;
    if (sys::read(efd, &count, sizeof(count)) == (long)sizeof(count)) {
      line res;
      res.add(file);
      res.add(": signalled ");
      res.add(count);
      res.add("\n");
      sys::print(res.buf);
      return 0;
    }
    struct {
      long sec, nsec;
    } ts = {0, 100000000};
    sys::call(162, (long)&ts, 0);  // nanosleep
  }
  line res;
  res.add(file);
  res.add(": signalled 0\n");
  sys::print(res.buf);
  return 0;
}
