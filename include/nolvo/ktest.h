// In-kernel test framework.
//
// A suite is a table of cases registered in the test-suite section.  The
// command-line word "ktest=NAME[,NAME...]" (or "ktest=all") selects suites;
// they run at the end of boot, print TAP lines on the first serial port and
// a closing "N passed, N failed" line, then leave QEMU through the debug-exit
// port.  A case may declare that it expects a trap; the trap handlers report
// such traps to the framework, which resumes the case after the trap.
#pragma once

#include "nolvo/compiler.h"
#include "nolvo/utility.h"

struct saved_regs;

struct ktest {
  const char *name;
  int failures;
  int checks;
};

typedef void (*ktest_fn)(struct ktest *t);

struct ktest_case {
  const char *name;
  ktest_fn run;
};

struct ktest_suite {
  const char *name;
  const struct ktest_case *cases;
  unsigned int ncases;
  // Optional: run before the first case and after the last, for what the
  // cases share but should not hold for the whole life of the kernel (large
  // buffers).  A negative return from init fails every case unrun.
  int (*init)(void);
  void (*exit)(void);
};

// Each registration has a section of its own, ".ktest_suites.NAME", and the
// symbol "__ktest_suite_NAME" whatever namespace it is written in: the full
// image keeps every registration, the small-memory image (see
// KTEST_CONFIG_SMALL) only those its set-ups point at, so that the linker
// drops the other suites' code and data from it.
#define KTEST__REGISTER(sname, case_array, ...)                                            \
  __attribute__((section(".ktest_suites." #sname), used, aligned(4))) static const struct  \
      ktest_suite __ktest_suite_##sname __asm__("__ktest_suite_" #sname) = {             \
          #sname, case_array, ARRAY_SIZE(case_array) __VA_OPT__(, ) __VA_ARGS__}
#define KTEST__INFO(sname) \
  __asm__(".pushsection .ktest_info,\"\",@progbits\n.ascii \"" #sname "\\t-\\t\\t\\n\"\n.popsection")

// Register a suite.  `cases` is a static array of ktest_case.
#define KTEST_SUITE(sname, case_array) \
  KTEST__REGISTER(sname, case_array);  \
  KTEST__INFO(sname)

// Register a suite with a set-up `init` run before its first case and a
// tear-down `exit` run after its last (see struct ktest_suite).
#define KTEST_SUITE_SETUP(sname, case_array, init_fn, exit_fn) \
  KTEST__REGISTER(sname, case_array, init_fn, exit_fn);        \
  KTEST__INFO(sname)

// Register a suite that runs only under the set-ups KTEST_CONFIG names.
#define KTEST_SUITE_CONFIGURED(sname, case_array) KTEST__REGISTER(sname, case_array)

// Run a suite a further time under another machine set-up: the host runner
// boots QEMU with `qemu_args` added and `cmdline` appended to the command
// line, as the test "SUITE@LABEL".
#define KTEST_CONFIG(sname, label, qemu_args, cmdline) \
  __asm__(".pushsection .ktest_info,\"\",@progbits\n.ascii \"" #sname "\\t" label "\\t" qemu_args "\\t" cmdline "\\n\"\n.popsection")

// As KTEST_CONFIG, for a set-up with so little memory that the full image,
// which carries every suite, leaves the kernel too little of it: the host
// runner boots the small-memory image instead, which carries only the suites
// named by such set-ups.  The entry in ".ktest_small_image" points at the
// suite's registration and is what keeps it in that image.
#define KTEST_CONFIG_SMALL(sname, label, qemu_args, cmdline)                                  \
  __asm__(".pushsection .ktest_info,\"\",@progbits\n.ascii \"" #sname "\\t" label "\\t" qemu_args \
          "\\t" cmdline "\\tsmall\\n\"\n.popsection\n"                                       \
          ".pushsection .ktest_small_image,\"a\",@progbits\n.balign 4\n.long __ktest_suite_" #sname \
          "\n.popsection")

// Mark a suite whose checks measure time against the emulated clocks, or
// wait out long timers of the code under test: the host runner boots each
// of its set-ups with QEMU counting instructions, so that every emulated
// clock follows the guest's own progress, other guests' load cannot stretch
// one against another, and an idle guest goes straight to its next timer.
// Not for a suite that waits for the host (QEMU's user network, a socket).
#define KTEST_TIMING(sname) \
  __asm__(".pushsection .ktest_info,\"\",@progbits\n.ascii \"" #sname "\\t!timing\\t\\t\\n\"\n.popsection")

#define KTEST_CASE(fn) {#fn, fn}

// Checks.  A failed check prints file, line, the expressions and both values
// and marks the case failed; the case goes on.  KT_ASSERT_* also return.
void ktest_fail_int(struct ktest *t, const char *file, int line, const char *op, const char *ea,
                    const char *eb, long long a, long long b);
void ktest_fail_uint(struct ktest *t, const char *file, int line, const char *op, const char *ea,
                     const char *eb, unsigned long long a, unsigned long long b);
void ktest_fail_str(struct ktest *t, const char *file, int line, const char *ea, const char *eb,
                    const char *a, const char *b);
void ktest_fail_mem(struct ktest *t, const char *file, int line, const char *ea, const char *eb,
                    const void *a, const void *b, size_t len);
void ktest_fail_msg(struct ktest *t, const char *file, int line, const char *fmt, ...) __printf(4, 5);
void ktest_note(const char *fmt, ...) __printf(1, 2);

namespace ktest_detail {
template <typename T> constexpr bool is_signed_arith() {
  if constexpr (nv::is_pointer_v<T> || nv::is_array_v<T> || __is_enum(T) || __is_class(T)) {
    return false;
  } else {
    return T(-1) < T(0);
  }
}
template <typename T> static inline unsigned long long as_u64(const T &v) {
  if constexpr (nv::is_pointer_v<T>) {
    return (unsigned long)(const void *)v;
  } else if constexpr (nv::is_array_v<T>) {
    return (unsigned long)(const void *)&v[0];
  } else {
    return (unsigned long long)v;
  }
}
// Integers of mixed signedness are compared after the usual arithmetic
// conversions, made explicit so that the comparison itself is warning-free.
template <typename T> constexpr bool is_plain_int() {
  return !(nv::is_pointer_v<T> || nv::is_array_v<T> || __is_enum(T) || __is_class(T) ||
           __is_union(T) || nv::is_same_v<nv::remove_cv_t<T>, decltype(nullptr)>);
}
template <typename A, typename B, typename Op>
static inline bool compare(const A &a, const B &b, Op op) {
  if constexpr (is_plain_int<A>() && is_plain_int<B>()) {
    using C = decltype(a + b);
    return op((C)a, (C)b);
  } else {
    return op(a, b);
  }
}
template <typename A, typename B, typename Cmp>
static inline bool check(struct ktest *t, const char *file, int line, const char *op, const char *ea,
                         const char *eb, const A &a, const B &b, Cmp cmp) {
  t->checks++;
  if (likely(cmp(a, b))) return true;
  if constexpr (is_signed_arith<A>() || is_signed_arith<B>())
    ktest_fail_int(t, file, line, op, ea, eb, (long long)a, (long long)b);
  else
    ktest_fail_uint(t, file, line, op, ea, eb, as_u64(a), as_u64(b));
  return false;
}
bool check_str(struct ktest *t, const char *file, int line, const char *ea, const char *eb,
               const char *a, const char *b);
bool check_mem(struct ktest *t, const char *file, int line, const char *ea, const char *eb,
               const void *a, const void *b, size_t len);
} // namespace ktest_detail

// Each operand is evaluated once.
#define KT__CMP(t, a, op, b)                                     \
  ktest_detail::check((t), __FILE__, __LINE__, #op, #a, #b, (a), (b), \
                      [](const auto &x_, const auto &y_) {                 \
                        return ktest_detail::compare(                            \
                            x_, y_, [](const auto &p_, const auto &q_) { return p_ op q_; }); \
                      })
#define KT_EXPECT_EQ(t, a, b) KT__CMP(t, a, ==, b)
#define KT_EXPECT_NE(t, a, b) KT__CMP(t, a, !=, b)
#define KT_EXPECT_LT(t, a, b) KT__CMP(t, a, <, b)
#define KT_EXPECT_LE(t, a, b) KT__CMP(t, a, <=, b)
#define KT_EXPECT_GT(t, a, b) KT__CMP(t, a, >, b)
#define KT_EXPECT_GE(t, a, b) KT__CMP(t, a, >=, b)
#define KT_EXPECT_TRUE(t, c)                                                          \
  ktest_detail::check((t), __FILE__, __LINE__, "is", #c, "true", (int)!!(c), 1,          \
                      [](int x_, int y_) { return x_ == y_; })
#define KT_EXPECT_FALSE(t, c)                                                         \
  ktest_detail::check((t), __FILE__, __LINE__, "is", #c, "false", (int)!!(c), 0,         \
                      [](int x_, int y_) { return x_ == y_; })
#define KT_EXPECT_STREQ(t, a, b) ktest_detail::check_str((t), __FILE__, __LINE__, #a, #b, (a), (b))
#define KT_EXPECT_MEMEQ(t, a, b, n) \
  ktest_detail::check_mem((t), __FILE__, __LINE__, #a, #b, (a), (b), (n))
#define KT_FAIL(t, ...) ktest_fail_msg((t), __FILE__, __LINE__, __VA_ARGS__)

#define KT_ASSERT_EQ(t, a, b) do { if (!KT_EXPECT_EQ(t, a, b)) return; } while (0)
#define KT_ASSERT_NE(t, a, b) do { if (!KT_EXPECT_NE(t, a, b)) return; } while (0)
#define KT_ASSERT_LT(t, a, b) do { if (!KT_EXPECT_LT(t, a, b)) return; } while (0)
#define KT_ASSERT_GE(t, a, b) do { if (!KT_EXPECT_GE(t, a, b)) return; } while (0)
#define KT_ASSERT_TRUE(t, c) do { if (!KT_EXPECT_TRUE(t, c)) return; } while (0)
#define KT_ASSERT_STREQ(t, a, b) do { if (!KT_EXPECT_STREQ(t, a, b)) return; } while (0)

// A deterministic xorshift generator for randomised case sequences.
struct ktest_rng {
  u32 state;  // any non-zero seed
};
static inline u32 ktest_rng_next(struct ktest_rng *r) {
  u32 x = r->state;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return r->state = x;
}

// Expected traps.  ktest_expect_trap() runs fn(arg) and reports whether it
// raised trap `vector` (-1: any vector).  On a trap the handler records what
// it saw in *info, and execution resumes after the call to fn.
struct ktest_trap_info {
  int vector;
  unsigned long error_code;
  unsigned long ip;
  unsigned long cr2;
};
bool ktest_expect_trap(int vector, void (*fn)(void *), void *arg, struct ktest_trap_info *info);

// Called by every trap handler before it reports a fault (or, for user code,
// sends the signal).  Returns true when the trap was expected by a running
// case; the frame has then been redirected so that returning from the trap
// resumes the case, in kernel mode also when the trap came from the case's
// own user code.
bool ktest_trap_hook(struct saved_regs *regs, int vector, unsigned long error_code,
                     unsigned long cr2);

// Called on the way to a halt (panic, fatal trap) while tests run: reports
// the failure, prints the summary and leaves QEMU.  Returns if no test runs.
void ktest_abort(const char *why);

bool ktest_running(void);

// Start-up hook: run the suites the command line selected, then leave QEMU.
// Returns only when the command line selects none.
void ktest_run_selected(const char *cmdline);
