// Kernel-log outputs (consoles).
#pragma once

#include <nolvo/compiler.h>

enum : short {
  CON_PRINTBUFFER = 1,  // replay the log when registered
  CON_CONSDEV = 2,
  CON_ENABLED = 4,
  CON_BOOT = 8,         // boot console: dropped when a real console registers
  CON_ANYTIME = 16,
  CON_BRL = 32,
  CON_EXTENDED = 64,
};

struct console {
  char name[16];
  void (*write)(struct console *con, const char *text, unsigned int len);
  int (*read)(struct console *con, char *buf, unsigned int len);
  int (*setup)(struct console *con, char *options);
  short flags;
  short index;
  int cflag;
  void *data;
  struct console *next;
};

void register_console(struct console *con);
int unregister_console(struct console *con);
extern struct console *console_drivers;
