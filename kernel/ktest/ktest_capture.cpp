// A console that records kernel messages for the test that registered it.
#include "nolvo/kernel.h"
#include "nolvo/kstrtox.h"
#include "nolvo/ktest_capture.h"


static void capture_write(struct console *con, const char *text, unsigned int len) {
  struct ktest_capture *c = (struct ktest_capture *)con->data;
  if (!c->recording) return;
  for (unsigned int i = 0; i < len && c->len + 1 < c->size; i++) c->buf[c->len++] = text[i];
  c->buf[c->len] = '\0';
  if (c->on_write) c->on_write(text, len);
}

void ktest_capture_clear(struct ktest_capture *c) {
  c->len = 0;
  if (c->size) c->buf[0] = '\0';
}

void ktest_capture_begin(struct ktest_capture *c, char *buf, size_t size) {
  c->buf = buf;
  c->size = size;
  ktest_capture_clear(c);
  c->con = {};
  strscpy(c->con.name, "ktcap", sizeof(c->con.name));
  c->con.write = capture_write;
  c->con.index = -1;
  // Enabled from the start: a real console already taken keeps its place at
  // the head, and the capture is added behind it.
  c->con.flags = CON_ENABLED;
  c->con.data = c;
  c->saved_time = printk_time;
  printk_time = false;
  c->on_write = nullptr;
  c->recording = false;
  register_console(&c->con);
  c->recording = true;
}

void ktest_capture_end(struct ktest_capture *c) {
  // Records still waiting for the consoles belong to the capture: they are
  // flushed while the console leaves the registry.  The registry's own
  // farewell line for this console is then taken off again.
  printk_pending_work();
  unregister_console(&c->con);
  c->recording = false;
  char farewell[64];
  int n = snprintf(farewell, sizeof(farewell), "printk: console [%s%d] disabled\n", c->con.name,
                   c->con.index);
  if (n > 0 && (size_t)n <= c->len && !memcmp(c->buf + c->len - n, farewell, n)) {
    c->len -= n;
    c->buf[c->len] = '\0';
  }
  printk_time = c->saved_time;
}

unsigned long ktest_address_after(const char *text, const char *prefix) {
  const char *p = text ? strstr(text, prefix) : nullptr;
  if (!p) return 0;
  p += strlen(prefix);
  if (p[0] != '0' || p[1] != 'x') return 0;
  return simple_strtoul(p + 2, nullptr, 16);
}

// Trace lines are " 0x..." and hints " ? 0x...".
const char *ktest_trace_line(const char *text, unsigned long *addr) {
  const char *p = strstr(text, "\n 0x");
  if (!p) return nullptr;
  *addr = simple_strtoul(p + 4, nullptr, 16);
  return p + 1;
}

const char *ktest_trace_line_in(const char *text, const void *fn, unsigned long len) {
  unsigned long addr = 0;
  const char *p = text;
  while ((p = ktest_trace_line(p, &addr)) && addr - (unsigned long)fn >= len) {
  }
  return p;
}
