// A stand-in key-construction helper for the request-key tests, packed as
// /sbin/request-key: it appends its arguments and environment to
// /request-key.log, assumes the authority of the key it was started for,
// reads the callout text through the authorisation key and acts on it:
// "inst:TEXT" instantiates the key with TEXT, "reject:N" rejects it with
// error N, anything else leaves the key alone; it always exits with 0.
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

constexpr long NR_KEYCTL = 288;

struct line {
  char buf[1024];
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

long to_number(const char *s) {
  long n = 0;
  bool neg = *s == '-';
  if (neg) s++;
  while (*s >= '0' && *s <= '9') n = n * 10 + (*s++ - '0');
  return neg ? -n : n;
}

}  // namespace

extern "C" int main(int argc, char **argv, char **envp, unsigned long *auxv) {
  line l;
  l.put("argv:");
  for (int i = 1; i < argc; i++) l.put(" "), l.put(argv[i]);
  l.put(" env:");
  for (char **e = envp; *e; e++) l.put(" "), l.put(*e);
  l.put("\n");
  long fd = sys::open("/request-key.log", sys::O_WRONLY | sys::O_CREAT | sys::O_APPEND, 0644);
  if (fd >= 0) sys::write((int)fd, l.buf, l.len), sys::close((int)fd);
  // The authorisation key's /proc/keys line, as this helper sees it.
  static char keys[8192];
  long kfd = sys::open("/proc/keys", sys::O_RDONLY);
  long total = 0, got;
  while (kfd >= 0 && total < (long)sizeof(keys) - 1 && (got = sys::read((int)kfd, keys + total, sizeof(keys) - 1 - total)) > 0)
    total += got;
  if (kfd >= 0) sys::close((int)kfd);
  keys[total > 0 ? total : 0] = 0;
  for (char *p = keys; *p;) {
    char *end = p;
    while (*end && *end != '\n') end++;
    bool auth = false;
    for (char *q = p; q + 14 <= end; q++)
      if (starts(q, ".request_ key:")) auth = true;
    if (auth) {
      line a;
      a.put("auth: ");
      char save = *end;
      *end = 0;
      a.put(p);
      *end = save;
      a.put("\n");
      long afd = sys::open("/request-key.auth", sys::O_WRONLY | sys::O_CREAT | sys::O_APPEND, 0644);
      if (afd >= 0) sys::write((int)afd, a.buf, a.len), sys::close((int)afd);
    }
    p = *end ? end + 1 : end;
  }
  if (argc < 3) return 0;
  long target = to_number(argv[2]);
  if (sys::call(NR_KEYCTL, 16, target) < 0) return 0;
  char callout[256] = {};
  long n = sys::call(NR_KEYCTL, 11, -7, (long)callout, sizeof(callout) - 1);
  if (n < 0) return 0;
  if (starts(callout, "inst:")) {
    long len = 0;
    while (callout[5 + len]) len++;
    sys::call(NR_KEYCTL, 12, target, (long)(callout + 5), len, 0);
  } else if (starts(callout, "reject:")) {
    sys::call(NR_KEYCTL, 19, target, 60, to_number(callout + 7), 0);
  }
  return 0;
}
