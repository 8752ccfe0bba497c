// Capturing kernel messages in tests: a console that keeps what it is sent.
// While a capture runs, messages carry no time stamp;
// ending it stops recording before the console leaves
// the registry, so the registry's own farewell line is not kept.
#pragma once

#include "nolvo/console.h"
#include "nolvo/string.h"

struct ktest_capture {
  char *buf;
  size_t size;
  size_t len;
  bool recording;
  bool saved_time;
  // Called with each piece of text while recording (may be null).
  void (*on_write)(const char *text, unsigned int len);
  struct console con;
};

void ktest_capture_begin(struct ktest_capture *c, char *buf, size_t size);
void ktest_capture_end(struct ktest_capture *c);
// Forget what was captured so far; the capture goes on.
void ktest_capture_clear(struct ktest_capture *c);

// Reading captured reports.  Code addresses print as "0x" and hexadecimal
// (the kernel has no symbol names), so tests compare them with the
// functions' own addresses.
//
// The address printed right after the first `prefix` in `text`, or 0.
unsigned long ktest_address_after(const char *text, const char *prefix);
// The next call-trace line in `text` that the unwinder confirmed (no "? "):
// the line's start, with its address in *addr; null when there is none.
const char *ktest_trace_line(const char *text, unsigned long *addr);
// The first confirmed call-trace line in `text` whose address lies in the
// first `len` bytes of the function at `fn` (a bound on the size of a small
// function), or null.
const char *ktest_trace_line_in(const char *text, const void *fn, unsigned long len);

// A capture into a buffer of its own, with searches of what it caught.
template <size_t N> struct ktest_capture_buffer {
  char buf[N];
  struct ktest_capture cap;
  void start() {
    buf[0] = 0;
    ktest_capture_begin(&cap, buf, N);
  }
  void stop() {
    ktest_capture_end(&cap);
    buf[N - 1] = 0;
  }
  bool has(const char *s) const { return strstr(buf, s) != nullptr; }
  unsigned int count(const char *s) const {
    unsigned int n = 0;
    size_t len = strlen(s);
    for (const char *p = buf; (p = strstr(p, s)); p += len) n++;
    return n;
  }
};
