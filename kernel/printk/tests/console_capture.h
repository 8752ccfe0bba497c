// Test consoles that keep what they are sent, and isolation of the console
// registry for tests that register consoles of their own.
#pragma once

#include "nolvo/kernel.h"
#include "nolvo/console.h"
#include "../printk_internal.h"

struct capture {
  char *buf;
  size_t size;
  size_t len;
};

static inline void capture_write(struct console *con, const char *text, unsigned int len) {
  capture *c = (capture *)con->data;
  for (unsigned int i = 0; i < len && c->len + 1 < c->size; i++) c->buf[c->len++] = text[i];
  c->buf[c->len] = '\0';
}

static inline void capture_reset(capture *c) {
  c->len = 0;
  c->buf[0] = '\0';
}

// A capture console record named `nm`, flags `fl`, any index.
#define CAPTURE_CONSOLE(nm, cap, fl)                                                         \
  {.name = nm, .write = capture_write, .read = nullptr, .setup = nullptr, .flags = (short)(fl), \
   .index = -1, .cflag = 0, .data = &(cap), .next = nullptr}

// Registers a capture console enabled from the start (index 0 when it had
// none): it is added beside the system's own console instead of waiting to
// be asked for.
static inline void register_capture_console(struct console *con) {
  if (con->index < 0) con->index = 0;
  con->flags |= CON_ENABLED;
  register_console(con);
}

static inline unsigned int count_of(const char *haystack, const char *needle) {
  unsigned int n = 0;
  for (const char *p = haystack; (p = strstr(p, needle)); p++) n++;
  return n;
}

// The registry as it was before a test: its consoles (taken out for the
// test and put back afterwards) and the table of wanted consoles.
struct registry_saved {
  struct console *consoles[8];
  unsigned int n;
  preferred_console table[PREFERRED_CONSOLE_MAX];
  int preferred_index;
  bool preferred_found;
  int set_on_cmdline;
  bool keep;
};

// Leaves the test an empty registry with an empty table.
static inline void registry_isolate(registry_saved *s) {
  memcpy(s->table, preferred_console_table, sizeof(s->table));
  s->preferred_index = console_preferred_index;
  s->preferred_found = console_preferred_found;
  s->set_on_cmdline = console_set_on_cmdline;
  s->keep = keep_bootcon;
  s->n = 0;
  while (console_drivers && s->n < ARRAY_SIZE(s->consoles)) {
    s->consoles[s->n++] = console_drivers;
    unregister_console(console_drivers);
  }
  memset(preferred_console_table, 0, sizeof(preferred_console_table));
  console_preferred_index = -1;
  console_preferred_found = false;
  keep_bootcon = false;
}

// Takes the test's consoles out and puts the saved ones back without
// replaying the log to them again.
static inline void registry_restore(registry_saved *s) {
  while (console_drivers) unregister_console(console_drivers);
  memcpy(preferred_console_table, s->table, sizeof(s->table));
  console_preferred_index = s->preferred_index;
  console_set_on_cmdline = s->set_on_cmdline;
  keep_bootcon = s->keep;
  for (unsigned int i = 0; i < s->n; i++) {
    struct console *con = s->consoles[i];
    short replay = con->flags & CON_PRINTBUFFER;
    con->flags &= ~CON_PRINTBUFFER;
    register_console(con);
    con->flags |= replay;
  }
  console_preferred_found = s->preferred_found;
}
