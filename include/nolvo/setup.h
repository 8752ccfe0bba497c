// Command-line set-up words.
#pragma once

#include <nolvo/compiler.h>

// A command-line set-up word: key text (ending in '=' when it takes a value),
// its handler (0 for an obsolete key) and the early flag.
struct setup_word {
  const char *key;
  int (*handler)(char *value);
  int early;
};
static_assert(sizeof(setup_word) == 12);

extern "C" const struct setup_word __setup_start[], __setup_end[];

#define __setup_param(str, unique_id, fn, early)                                         \
  static const char __setup_str_##unique_id[] __initconst __aligned(1) = str;             \
  static const struct setup_word __setup_##unique_id __used __section(".init.setup")     \
      __aligned(4) = {__setup_str_##unique_id, fn, early}

#define __setup(str, fn) __setup_param(str, fn, fn, 0)
#define early_param(str, fn) __setup_param(str, fn, fn, 1)
