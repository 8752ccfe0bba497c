// A TAP reporter for user-space test programs.  Every line goes out in one
// write; a failed check prints its file:line and both values.  Each case
// runs in a forked child, so a crash fails the case and not the runner;
// after the last child has exited the runner closes descriptors 0-2 (the
// last release waits for the transmitter to drain) and leaves through the
// debug-exit port: 0 when every case passed, 1 otherwise.
#pragma once

#include "sys.h"

namespace tap {

struct test_case {
  const char *name;
  void (*fn)();
};

// Checks made inside a case.
bool check(bool ok, const char *file, int line, const char *expr, long left, long right);

// Each operand is evaluated once.
#define TAP_EXPECT_EQ(a, b)                                                         \
  ([&](long tap_l, long tap_r) {                                                     \
    return ::tap::check(tap_l == tap_r, __FILE__, __LINE__, #a " == " #b, tap_l, tap_r); \
  }((long)(a), (long)(b)))
#define TAP_EXPECT_TRUE(c)                                                                          \
  ([&](bool tap_c) { return ::tap::check(tap_c, __FILE__, __LINE__, #c, (long)tap_c, 1); }((c)))

// Runs every case in a child and reports; does not return.
[[noreturn]] void run(const char *suite, const test_case *cases, int count);
// Reports one result computed by the caller (a benchmark) the same way.
[[noreturn]] void run_single(const char *name, bool ok);

// Formats into buf (at most size bytes with the zero): %s, %d, %ld, %lu, %x, %lx.
int format(char *buf, size_t size, const char *fmt, ...);

}  // namespace tap
