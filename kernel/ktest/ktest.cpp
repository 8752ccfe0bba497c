// In-kernel test framework: suite selection, TAP output on the first serial
// port, checks, expected traps and the exit through QEMU's debug-exit port.
#include "nolvo/kernel.h"
#include "nolvo/console.h"
#include "nolvo/printk_safe.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"
#include "nolvo/sched.h"
#include "nolvo/umh.h"
#include "nolvo/workqueue.h"
#include "nolvo/x86/io.h"
#include "nolvo/x86/processor.h"
#include "nolvo/x86/ptrace.h"
#include "nolvo/x86/segment.h"
#include "nolvo/x86/traps.h"

extern "C" const struct ktest_suite __start_ktest_suites[], __stop_ktest_suites[];

struct ktest_jmp_buf {
  unsigned long bx, si, di, bp, sp, ip, flags;
};
extern "C" int ktest_setjmp(struct ktest_jmp_buf *b) __attribute__((returns_twice));
extern "C" void ktest_trap_resume(void);

// QEMU's isa-debug-exit device: the run ends with status (value << 1) | 1.
constexpr u16 debug_exit_port = 0xf4;
enum ktest_exit_code : u8 { EXIT_PASS = 0, EXIT_FAIL = 1, EXIT_ABORT = 2 };

namespace {
struct run_state {
  bool running;
  struct ktest *current;
  unsigned int passed, failed;
};
run_state run;

struct armed_trap {
  int vector;
  struct ktest_trap_info *info;
  bool hit;
  struct task_struct *task;  // the case's task: only its own user code comes back
};
armed_trap armed;
} // namespace

extern "C" struct ktest_jmp_buf *ktest_armed;
struct ktest_jmp_buf *ktest_armed;

// Test output goes straight to COM1, whatever consoles are registered.
static void ktest_putc(char c) {
  for (unsigned int i = 0; i < 0xffff && !(inb(0x3f8 + 5) & 0x20); i++) cpu_relax();
  outb((u8)c, 0x3f8);
}

// The text goes out with interrupts off: a kernel message printed from an
// interrupt (a busy host's late ticks bring watchdog and timer notices)
// cannot land inside a result line and hide it from the run's count.
static void ktest_vprint(const char *fmt, va_list args) {
  char buf[512];
  int n = vscnprintf(buf, sizeof(buf), fmt, args);
  unsigned long flags;
  local_irq_save(flags);
  for (int i = 0; i < n; i++) {
    if (buf[i] == '\n') ktest_putc('\r');
    ktest_putc(buf[i]);
  }
  local_irq_restore(flags);
}

static void __printf(1, 2) ktest_print(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  ktest_vprint(fmt, args);
  va_end(args);
}

void ktest_note(const char *fmt, ...) {
  va_list args;
  ktest_print("# ");
  va_start(args, fmt);
  ktest_vprint(fmt, args);
  va_end(args);
  ktest_print("\n");
}

static void fail_header(struct ktest *t, const char *file, int line) {
  t->failures++;
  ktest_print("# %s:%d: check failed in %s\n", file, line, t->name);
}

void ktest_fail_int(struct ktest *t, const char *file, int line, const char *op, const char *ea,
                    const char *eb, long long a, long long b) {
  fail_header(t, file, line);
  ktest_print("#   %s %s %s\n#   left:  %lld (0x%llx)\n#   right: %lld (0x%llx)\n", ea, op, eb, a,
              (unsigned long long)a, b, (unsigned long long)b);
}

void ktest_fail_uint(struct ktest *t, const char *file, int line, const char *op, const char *ea,
                     const char *eb, unsigned long long a, unsigned long long b) {
  fail_header(t, file, line);
  ktest_print("#   %s %s %s\n#   left:  %llu (0x%llx)\n#   right: %llu (0x%llx)\n", ea, op, eb, a, a, b, b);
}

static void print_quoted(const char *label, const char *s) {
  if (!s) {
    ktest_print("#   %s NULL\n", label);
    return;
  }
  ktest_print("#   %s \"", label);
  for (; *s; s++) {
    unsigned char c = *s;
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') ktest_putc(c);
    else ktest_print("\\x%02x", c);
  }
  ktest_print("\"\n");
}

void ktest_fail_str(struct ktest *t, const char *file, int line, const char *ea, const char *eb,
                    const char *a, const char *b) {
  fail_header(t, file, line);
  ktest_print("#   %s == %s\n", ea, eb);
  print_quoted("left: ", a);
  print_quoted("right:", b);
}

void ktest_fail_mem(struct ktest *t, const char *file, int line, const char *ea, const char *eb,
                    const void *a, const void *b, size_t len) {
  const u8 *x = (const u8 *)a, *y = (const u8 *)b;
  size_t i = 0;
  while (i < len && x[i] == y[i]) i++;
  fail_header(t, file, line);
  ktest_print("#   %s == %s (%u bytes): first difference at offset %u\n", ea, eb, (unsigned)len,
              (unsigned)i);
  size_t end = i + 16 < len ? i + 16 : len;
  ktest_print("#   left: ");
  for (size_t k = i; k < end; k++) ktest_print(" %02x", x[k]);
  ktest_print("\n#   right:");
  for (size_t k = i; k < end; k++) ktest_print(" %02x", y[k]);
  ktest_print("\n");
}

void ktest_fail_msg(struct ktest *t, const char *file, int line, const char *fmt, ...) {
  va_list args;
  fail_header(t, file, line);
  ktest_print("#   ");
  va_start(args, fmt);
  ktest_vprint(fmt, args);
  va_end(args);
  ktest_print("\n");
}

namespace ktest_detail {
bool check_str(struct ktest *t, const char *file, int line, const char *ea, const char *eb,
               const char *a, const char *b) {
  t->checks++;
  if (a && b && !strcmp(a, b)) return true;
  if (!a && !b) return true;
  ktest_fail_str(t, file, line, ea, eb, a, b);
  return false;
}
bool check_mem(struct ktest *t, const char *file, int line, const char *ea, const char *eb,
               const void *a, const void *b, size_t len) {
  t->checks++;
  if (!memcmp(a, b, len)) return true;
  ktest_fail_mem(t, file, line, ea, eb, a, b, len);
  return false;
}
} // namespace ktest_detail

bool ktest_running(void) { return run.running; }

bool ktest_expect_trap(int vector, void (*fn)(void *), void *arg, struct ktest_trap_info *info) {
  struct ktest_jmp_buf buf;
  struct ktest_trap_info local;
  if (!info) info = &local;
  *info = {};
  armed = {vector, info, false, current_task};
  ktest_armed = &buf;
  if (ktest_setjmp(&buf) == 0) fn(arg);
  barrier();
  ktest_armed = nullptr;
  bool hit = armed.hit;
  armed = {};
  return hit;
}

bool ktest_trap_hook(struct saved_regs *regs, int vector, unsigned long error_code,
                     unsigned long cr2) {
  if (!ktest_armed || armed.hit) return false;
  if (armed.vector != -1 && armed.vector != vector) return false;
  if (user_mode(regs)) {
    // The case's user code (ktest_user_run) traps back: the frame returns
    // to the kernel, with the kernel's selectors.
    if (armed.task != current_task) return false;
    regs->cs = __KERNEL_CS;
    regs->fs = 0;
    regs->gs = __KERNEL_STACK_CANARY;
    regs->flags = 0x2 | (regs->flags & X86_EFLAGS_IF_MASK);  // the reserved bit
  }
  armed.hit = true;
  *armed.info = {vector, error_code, regs->ip, cr2};
  regs->ip = (unsigned long)ktest_trap_resume;
  return true;
}

[[noreturn]] static void ktest_exit(u8 code) {
  outb(code, debug_exit_port);
  // Without the debug-exit device: stop here.
  for (;;) {
    local_irq_disable();
    native_halt();
  }
}

static void print_summary(void) { ktest_print("%u passed, %u failed\n", run.passed, run.failed); }

void ktest_abort(const char *why) {
  if (!run.running) return;
  run.running = false;
  // What an NMI-context report left in the side buffers is shown first.
  printk_safe_flush_buffers();
  console_flush_for_panic(0);
  if (run.current) {
    ktest_print("# aborted: %s\nnot ok - %s\n", why, run.current->name);
  } else {
    ktest_print("# aborted: %s\n", why);
  }
  run.failed++;
  print_summary();
  ktest_exit(EXIT_ABORT);
}

// The runner's kernel stack: below the runner's own frames it is painted
// before each case, and afterwards the lowest word the case left unpainted
// tells how deep the case went.  A case that came within stack_margin bytes
// of the end marker fails; one that overwrote the marker ran past its stack
// into the memory below it, which the run cannot trust any more.
constexpr unsigned long stack_paint_word = 0x5afe57acul;
constexpr size_t stack_margin = 256;
constexpr size_t stack_runner_reserve = 256;  // below the runner's frame, left alone

static void noinline stack_paint(void) {
  unsigned long *bottom = current_task->kernel_stack;
  if (!bottom) return;
  unsigned long *top = (unsigned long *)__builtin_frame_address(0) - stack_runner_reserve / sizeof(long);
  for (unsigned long *p = bottom + 1; p < top; p++) *p = stack_paint_word;
}

// The bytes above the end marker the case never reached; -1 when the
// marker itself was overwritten.
static long noinline stack_left(void) {
  unsigned long *bottom = current_task->kernel_stack;
  unsigned long *top = (unsigned long *)__builtin_frame_address(0) - stack_runner_reserve / sizeof(long);
  if (task_stack_end_corrupted(current_task)) return -1;
  unsigned long *p = bottom + 1;
  while (p < top && *p == stack_paint_word) p++;
  return (long)((p - bottom - 1) * sizeof(long));
}

// After a case: false when the stack was overrun and the run must end.
static bool stack_check(struct ktest *t) {
  if (!current_task->kernel_stack) return true;
  long left = stack_left();
  if (left < 0) {
    *current_task->kernel_stack = STACK_END_MAGIC;
    return false;
  }
  if ((size_t)left < stack_margin) {
    t->failures++;
    ktest_note("stack: the case left only %ld of %u bytes of its kernel stack unused", left,
               (unsigned int)THREAD_SIZE);
  }
  return true;
}

static bool suite_selected(const char *list, size_t list_len, const char *name) {
  size_t n = strlen(name);
  const char *p = list, *end = list + list_len;
  while (p < end) {
    const char *q = p;
    while (q < end && *q != ',') q++;
    size_t len = q - p;
    if ((len == 3 && !strncmp(p, "all", 3)) || (len == n && !strncmp(p, name, n))) return true;
    p = q + 1;
  }
  return false;
}

// Finds "ktest=" as a whole word of the command line.
static const char *find_ktest_word(const char *cmdline, size_t *len) {
  for (const char *p = cmdline; (p = strstr(p, "ktest=")); p++) {
    if (p != cmdline && p[-1] != ' ') continue;
    p += 6;
    const char *e = p;
    while (*e && *e != ' ') e++;
    *len = e - p;
    return p;
  }
  return nullptr;
}

void ktest_run_selected(const char *cmdline) {
  size_t list_len;
  const char *list = find_ktest_word(cmdline, &list_len);
  if (!list) return;

  // The helpers that start-up's events started finish first, and the
  // threads of those that gave up are given the time to end.
  flush_workqueue(system_unbound_wq);
  helper_threads_settle(5 * HZ);
  schedule_timeout_uninterruptible(HZ / 10);
  flush_workqueue(system_unbound_wq);

  run = {true, nullptr, 0, 0};
  ktest_print("TAP version 13\n");
  unsigned int n = 0;
  for (const ktest_suite *s = __start_ktest_suites; s < __stop_ktest_suites; s++) {
    if (!suite_selected(list, list_len, s->name)) continue;
    n++;
    ktest_print("# suite %s: %u cases\n", s->name, s->ncases);
    int setup = s->init ? s->init() : 0;
    if (setup < 0) ktest_print("# suite %s: set-up failed (%d)\n", s->name, setup);
    for (unsigned int i = 0; i < s->ncases; i++) {
      struct ktest t = {s->cases[i].name, 0, 0};
      run.current = &t;
      if (setup < 0) {
        t.failures++;
      } else {
        stack_paint();
        s->cases[i].run(&t);
        if (!stack_check(&t)) ktest_abort("the case ran past the end of its kernel stack");
      }
      run.current = nullptr;
      if (t.failures) {
        run.failed++;
        ktest_print("not ok %u - %s.%s\n", run.passed + run.failed, s->name, t.name);
      } else {
        run.passed++;
        ktest_print("ok %u - %s.%s\n", run.passed + run.failed, s->name, t.name);
      }
    }
    if (setup >= 0 && s->exit) s->exit();
  }
  if (!n) {
    ktest_print("# no suite matches \"%.*s\"\n", (int)list_len, list);
    run.failed++;
  }
  ktest_print("1..%u\n", run.passed + run.failed);
  print_summary();
  run.running = false;
  ktest_exit(run.failed ? EXIT_FAIL : EXIT_PASS);
}
