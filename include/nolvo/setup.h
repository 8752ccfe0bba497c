// Command-line set-up words and the start-up passes over the command line.
#pragma once

#include "nolvo/compiler.h"

// A command-line set-up word: key text (ending in '=' when it takes a value),
// its handler (0 for an obsolete key) and the early flag.  The handler gets
// the text after the key (for early words the value, NULL for a bare word)
// and returns an int: non-zero consumes an ordinary word; for an early word
// non-zero means malformed.
struct setup_word {
  const char *key;
  int (*handler)(char *value);
  int early;
};
static_assert(sizeof(setup_word) == 12);
static_assert(__builtin_offsetof(setup_word, handler) == 4);
static_assert(__builtin_offsetof(setup_word, early) == 8);

extern "C" const struct setup_word __setup_start[], __setup_end[];

#define __setup_param(str, unique_id, fn, early)                                         \
  static const char __setup_str_##unique_id[] __initconst __aligned(1) = str;             \
  static const struct setup_word __setup_##unique_id __used __section(".init.setup")     \
      __aligned(4) = {__setup_str_##unique_id, fn, early}

#define __setup(str, fn) __setup_param(str, fn, fn, 0)
#define early_param(str, fn) __setup_param(str, fn, fn, 1)
// A key that is no longer understood: the word is consumed with a warning.
#define __obsolete_setup(str) __obsolete_setup_1(str, __COUNTER__)
#define __obsolete_setup_1(str, n) __obsolete_setup_2(str, n)
#define __obsolete_setup_2(str, n) __setup_param(str, obsolete_##n, nullptr, 0)

// Where the start-up passes send what they find: the start-up word table
// and the first program's vectors with the deferred-panic pair.  Passing
// NULL as a pass's opaque argument means the image's table and the real
// vectors (init_argv, init_envp, deferred_panic_kind/word).
struct boot_word_sink {
  const struct setup_word *words, *words_end;
  const char **argv;  // INIT_VECTOR_SLOTS slots: program, arguments, NULL
  const char **envp;  // INIT_VECTOR_SLOTS slots: strings, NULL
  const char **panic_kind;
  const char **panic_word;
};

// The early-option pass over the early-options copy of the command line:
// each word whose name is an early key goes to that key's handler.  Runs
// once; a second call does nothing.
void parse_early_options(char *cmdline);

// "Booting kernel" pass over the boot command line with every parameter of
// the image at level -1; words nobody declares go to the start-up words and
// to the first program.  The words after a bare "--" all become init
// arguments ("Setting init args").
void parse_boot_args(char *cmdline);
// The same pass over a given parameter table, sending unknown words to
// `sink` (NULL: the image's start-up words and the real vectors).
struct kernel_param;
void parse_boot_args_with(char *cmdline, const struct kernel_param *params, unsigned int num,
                          const struct boot_word_sink *sink);

// Pass of init-call level `level` (0 to 7) over a copy of the command line:
// sets exactly the parameters declared for that level; unknown words are
// ignored.
void parse_level_args(const char *level_name, char *cmdline, int level);

// The unknown-word handlers of the passes; `arg` is a boot_word_sink or
// NULL.  Each returns 0.
int run_early_option(char *param, char *val, const char *doing, void *arg);
int unknown_boot_word(char *param, char *val, const char *doing, void *arg);
int add_init_argument(char *param, char *val, const char *doing, void *arg);

// The tokenizer cut a name=value word in two: put the "=" back so that
// param reads name=value again (also for a value that was quoted).
void rejoin_name_value(char *param, char *val);

// Forces a NUL into the last byte of a command-line buffer of `size` bytes,
// so that a boot loader's line without a terminator is cut short instead of
// read past its end.
void terminate_cmdline(char *cmdline, size_t size);

// "reset_devices": drivers reset hardware a previous kernel left active.
extern int reset_devices;
