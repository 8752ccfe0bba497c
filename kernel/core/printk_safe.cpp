// Printk contexts: a message printed from an NMI or from inside the log's
// own critical section goes to a side buffer instead of the record store;
// interrupt work re-prints the buffered lines later through the deferred
// path.  Also the shared message rate limit.
#include "nolvo/kernel.h"
#include "nolvo/atomic.h"
#include "nolvo/irq_work.h"
#include "nolvo/jiffies.h"
#include "nolvo/printk_safe.h"
#include "nolvo/ratelimit.h"
#include "nolvo/spinlock.h"
#include "nolvo/sprintf.h"
#include "../printk/printk_internal.h"

u32 printk_safe_context;

DEFINE_RATELIMIT_RECORD(printk_ratelimit_state, 5 * HZ, 10);

int __printk_ratelimit(const char *name) { return ___ratelimit(&printk_ratelimit_state, name); }

namespace {

constexpr int safe_text_size = 8172;

struct printk_safe_buffer {
  atomic_t len;   // bytes of text stored
  atomic_t lost;  // messages that did not fit
  struct irq_work work;
  char text[safe_text_size];
};
static_assert(sizeof(struct printk_safe_buffer) == 8192);

void printk_safe_flush_one(struct irq_work *work);

struct printk_safe_buffer nmi_buffer;
struct printk_safe_buffer safe_buffer;
bool flush_ready;

void queue_flush(struct printk_safe_buffer *b) {
  if (printk_percpu_ready() && READ_ONCE(flush_ready)) irq_work_queue(&b->work);
}

int printk_safe_append(struct printk_safe_buffer *b, const char *fmt, va_list args) {
  for (;;) {
    int len = atomic_read(&b->len);
    if (len >= safe_text_size - 1) {
      atomic_inc(&b->lost);
      queue_flush(b);
      return 0;
    }
    va_list copy;
    va_copy(copy, args);
    int add = vscnprintf(b->text + len, (size_t)(safe_text_size - len), fmt, copy);
    va_end(copy);
    if (!add) return 0;
    // Flushed or appended to meanwhile: the text is written again at the new end.
    if (atomic_cmpxchg(&b->len, len, len + add) != len) continue;
    queue_flush(b);
    return add;
  }
}

void print_piece(const char *s, int n) { printk_deferred_output("%.*s", n, s); }

inline bool is_prefix(const char *p, const char *end) {
  return end - p >= 2 && p[0] == '\001' && ((p[1] >= '0' && p[1] <= '7') || p[1] == 'c');
}

// Prints text[start, end) as lines; returns what was consumed.
int print_lines(const char *text, int start, int end) {
  const char *p = text + start, *stop = text + end;
  const char *line = p;
  while (p < stop) {
    if (*p == '\n') {
      print_piece(line, (int)(p + 1 - line));
      line = ++p;
      continue;
    }
    if (is_prefix(p, stop)) {
      // A prefix in the middle of a line ends it and starts the next one.
      if (p > line) {
        print_piece(line, (int)(p - line));
        line = p;
      }
      p += 2;
      continue;
    }
    p++;
  }
  // A partial line more than a bare prefix is printed and completed.
  if (line < stop) {
    int rest = (int)(stop - line);
    bool bare = rest == 2 && is_prefix(line, stop);
    if (!bare) {
      print_piece(line, rest);
      print_piece("\001c\n", 3);
    }
  }
  return end - start;
}

void printk_safe_flush_one(struct irq_work *work) {
  struct printk_safe_buffer *b = container_of(work, struct printk_safe_buffer, work);
  unsigned long flags = arch_local_irq_save();
  int printed = 0;
  for (;;) {
    int len = atomic_read(&b->len);
    if ((printed && printed >= len) || len > safe_text_size) {
      printk_deferred_output("printk_safe_flush: internal error\n");
      len = 0;
    }
    if (!len) break;
    printed += print_lines(b->text, printed, len);
    if (atomic_cmpxchg(&b->len, len, 0) == len) break;
  }
  int lost = atomic_xchg(&b->lost, 0);
  if (lost) printk_deferred_output("Lost %d message(s)!\n", lost);
  arch_local_irq_restore(flags);
}

}  // namespace

int vprintk_dispatch(const char *fmt, va_list args) {
  u32 ctx = READ_ONCE(printk_safe_context);
  if (ctx & PRINTK_NMI_DIRECT_CONTEXT) {
    int len = printk_store_record(0, LOGLEVEL_DEFAULT, nullptr, fmt, args);
    printk_defer_console_output();
    return len;
  }
  if (ctx & PRINTK_NMI_CONTEXT_MASK) return printk_safe_append(&nmi_buffer, fmt, args);
  if (ctx & PRINTK_SAFE_CONTEXT_MASK) return printk_safe_append(&safe_buffer, fmt, args);
  return vprintk_default(fmt, args);
}

void printk_safe_section_enter(void) { printk_safe_context++; }
void printk_safe_section_exit(void) { printk_safe_context--; }

void printk_nmi_direct_on(void) {
  if (printk_safe_context & PRINTK_NMI_CONTEXT_MASK) printk_safe_context |= PRINTK_NMI_DIRECT_CONTEXT;
}
void printk_nmi_direct_off(void) { printk_safe_context &= ~PRINTK_NMI_DIRECT_CONTEXT; }

void printk_safe_flush_buffers(void) {
  printk_safe_flush_one(&nmi_buffer.work);
  printk_safe_flush_one(&safe_buffer.work);
}

void printk_safe_flush_buffers_panic(void) { printk_safe_flush_buffers(); }

void printk_safe_setup(void) {
  init_irq_work(&nmi_buffer.work, printk_safe_flush_one);
  init_irq_work(&safe_buffer.work, printk_safe_flush_one);
  WRITE_ONCE(flush_ready, true);
  printk_safe_flush_buffers();
}
