// The TAP reporter and the case runner.
#include "tap.h"

#include <stdarg.h>

namespace tap {

namespace {

// Formats text into fixed buffers and runs test cases, printing the results on descriptor 1. The
// runner forks one child per case; a failed check in that child prints its details and raises this
// counter, and the child's exit status carries the verdict back to the parent, which prints the
// result line. Running a suite or reporting a single result ends the process.
int failed_checks;  // in the case's child

struct out {
  char *buf;
  size_t size, len;
  void put(char c) {
    // Counts the character even when it is dropped, so len ends as the full length: with size 4,
    // "hello" stores "hel" and len becomes 5.
    if (len + 1 < size) buf[len] = c;
    len++;
  }
  void puts(const char *s) {
    while (*s) put(*s++);
  }
  void number(unsigned long long v, unsigned base, bool negative) {
    char digits[24];
    int n = 0;
    do {
      // 64-bit division here goes through the shared helpers.
      digits[n++] = "0123456789abcdef"[v % base];
      v /= base;
    } while (v);
    if (negative) put('-');
    while (n) put(digits[--n]);
  }
};

int vformat_into(out &o, const char *fmt, va_list ap) {
  for (; *fmt; fmt++) {
    if (*fmt != '%') {
      o.put(*fmt);
      continue;
    }
    bool is_long = false;
    if (*++fmt == 'l') {
      is_long = true;
      fmt++;
    }
    switch (*fmt) {
      case 's': o.puts(va_arg(ap, const char *)); break;
      case 'd': {
        long v = is_long ? va_arg(ap, long) : va_arg(ap, int);
        // Casting before negating avoids signed overflow on the most negative long.
        o.number(v < 0 ? -(unsigned long long)v : (unsigned long long)v, 10, v < 0);
        break;
      }
      case 'u': o.number(is_long ? va_arg(ap, unsigned long) : va_arg(ap, unsigned), 10, false); break;
      case 'x': o.number(is_long ? va_arg(ap, unsigned long) : va_arg(ap, unsigned), 16, false); break;
      case '%': o.put('%'); break;
      default: o.put('?'); break;
    }
  }
  if (o.size) o.buf[o.len < o.size ? o.len : o.size - 1] = 0;
  return (int)o.len;
}

// One line, one write.
void line(const char *fmt, ...) {
  char buf[512];
  out o = {buf, sizeof(buf), 0};
  va_list ap;
  va_start(ap, fmt);
  int n = vformat_into(o, fmt, ap);
  va_end(ap);
  // n is the untruncated length, so a longer text is cut to the 511 characters that buf holds.
  sys::write(1, buf, (size_t)n < sizeof(buf) ? (size_t)n : sizeof(buf) - 1);
}

}  // namespace

int format(char *buf, size_t size, const char *fmt, ...) {
  out o = {buf, size, 0};
  va_list ap;
  va_start(ap, fmt);
  int n = vformat_into(o, fmt, ap);
  va_end(ap);
  return n;
}

bool check(bool ok, const char *file, int line_no, const char *expr, long left, long right) {
  if (ok) return true;
  failed_checks++;
  line("# %s:%d: check failed: %s\n#   left:  %ld (0x%lx)\n#   right: %ld (0x%lx)\n", file, line_no, expr, left,
       (unsigned long)left, right, (unsigned long)right);
  return false;
}

// Closes descriptors 0-2 (the last release waits for the transmitter to
// drain) and leaves through the debug-exit device: QEMU exits with
// (value << 1) | 1.
[[noreturn]] static void leave(bool failed) {
  for (int fd = 0; fd < 3; fd++) sys::close(fd);
  // The port write would fault without this permission; when it is refused, the plain exit below
  // still reports the result.
  if (sys::ioperm(0xf4, 1, 1) == 0) {
    unsigned char value = failed ? 1 : 0;
    asm volatile("outb %0, %1" : : "a"(value), "Nd"((unsigned short)0xf4));
  }
  sys::exit(failed ? 1 : 0);
}

[[noreturn]] void run(const char *suite, const test_case *cases, int count) {
  int passed = 0, failed = 0;
  line("TAP version 13\n# suite %s: %d cases\n", suite, count);
  for (int i = 0; i < count; i++) {
    long pid = sys::fork();
    if (pid == 0) {
      failed_checks = 0;
      cases[i].fn();
      // The count is reduced to 0 or 1 because an exit status keeps eight bits: 256 failures would
      // otherwise read as success.
      sys::exit(failed_checks ? 1 : 0);
    }
    int status = -1;
    bool ok = pid > 0 && sys::wait4(pid, &status, 0) == pid && status == 0;
    // The low seven bits hold the signal. A child that exits with 1 gives status 256, whose low
    // bits are 0, so it prints no signal line.
    if (pid > 0 && status != 0 && (status & 0x7f)) line("# %s: killed by signal %d\n", cases[i].name, status & 0x7f);
    line("%s %d - %s.%s\n", ok ? "ok" : "not ok", i + 1, suite, cases[i].name);
    ok ? passed++ : failed++;
  }
  line("1..%d\n%d passed, %d failed\n", count, passed, failed);
  leave(failed != 0);
}

void run_single(const char *name, bool ok) {
  line("TAP version 13\n%s 1 - %s\n1..1\n%d passed, %d failed\n", ok ? "ok" : "not ok", name, ok ? 1 : 0, ok ? 0 : 1);
  leave(!ok);
}

}  // namespace tap
