// Early boot consoles ("earlyprintk=").
#pragma once

#include "nolvo/console.h"

extern struct console *eprintk_console;
void eprintk_register(struct console *con, bool keep);
void eprintk_serial_putc(char c);
void eprintk_serial_setup(const char *s);
int setup_early_printk(char *value);

struct eprintk_uart {
  unsigned long base;
  unsigned int (*read)(unsigned long base, int reg);
  void (*write)(unsigned long base, int reg, unsigned int val);
};
extern struct eprintk_uart eprintk_uart;
extern struct console eprintk_serial_console;
extern struct console eprintk_vga_console;

// The VGA text state, for tests.
struct eprintk_vga_state {
  int max_x, max_y, row, col;
  volatile u16 *screen;
};
extern struct eprintk_vga_state eprintk_vga;

// Early ioremap of a small range: the memory-mapped serial branch needs it.
void *early_ioremap(unsigned long phys, unsigned long size);
