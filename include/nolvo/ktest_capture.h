// Capturing kernel messages in tests: a console that keeps what it is sent.
// While a capture runs, messages carry no time stamp;
// ending it stops recording before the console leaves
// the registry, so the registry's own farewell line is not kept.
#pragma once

#include "nolvo/console.h"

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
