// The start-up passes over the command line: early options, the "Booting
// kernel" pass with its unknown words for the start-up word table and the
// first program, the init arguments after "--" and the per-level passes.
#include "nolvo/kernel.h"
#include "nolvo/cmdline.h"
#include "nolvo/init.h"
#include "nolvo/moduleparam.h"
#include "nolvo/setup.h"
#include "nolvo/startup.h"

// The console log level belongs to the kernel log; the "loglevel", "quiet"
// and "debug" words set it.
extern int console_loglevel;

int reset_devices;

namespace {
constexpr int console_loglevel_quiet = 4;
constexpr int console_loglevel_debug = 10;

const struct boot_word_sink image_sink __initconst = {
    __setup_start, __setup_end, init_argv, init_envp, &deferred_panic_kind, &deferred_panic_word,
};

const boot_word_sink *sink_of(void *arg) {
  return arg ? (const boot_word_sink *)arg : &image_sink;
}

// Length of an early key's name: early keys are matched on the name alone,
// so a trailing "=" is not part of it.
size_t early_key_len(const char *key) {
  size_t n = strlen(key);
  return (n && key[n - 1] == '=') ? n - 1 : n;
}

// Whether a word's name is the early key.
bool early_key_is(const char *name, const char *key) {
  size_t n = early_key_len(key);
  return parameqn(name, key, n) && name[n] == '\0';
}

unsigned int param_count(void) { return (unsigned int)(__stop___param - __start___param); }
} // namespace

void __init terminate_cmdline(char *cmdline, size_t size) {
  if (size) cmdline[size - 1] = '\0';
}

// ---- early options ----------------------------------------------------------

int __init run_early_option(char *param, char *val, const char *doing, void *arg) {
  (void)doing;
  const boot_word_sink *s = sink_of(arg);
  bool console = !strcmp(param, "console");
  for (const setup_word *p = s->words; p < s->words_end; p++) {
    if (!p->handler) continue;
    if ((p->early && early_key_is(param, p->key)) || (console && early_key_is("earlycon", p->key))) {
      if (p->handler(val) != 0) pr_warn("Malformed early option '%s'\n", param);
    }
  }
  // Every word is accepted at this stage.
  return 0;
}

void __init parse_early_options(char *cmdline) {
  static __initdata bool done;
  if (done) return;
  done = true;
  parse_kernel_args("early options", cmdline, nullptr, 0, 0, 0, nullptr, run_early_option);
}

// ---- unknown words ------------------------------------------------------------

void __init rejoin_name_value(char *param, char *val) {
  if (!val) return;
  size_t n = strlen(param);
  if (val == param + n + 1) {
    val[-1] = '=';
  } else if (val == param + n + 2) {
    // name="value": the "=" goes where the quote was, the value moves
    // over the quote.
    val[-2] = '=';
    memmove(val - 1, val, strlen(val) + 1);
  }
}

// Offers a rejoined word to the start-up word table.  True when a handler
// consumed it, an obsolete key swallowed it or an early key (handled by
// the early pass) matched it.
static bool __init setup_words_take(const boot_word_sink *s, char *line) {
  bool had_early = false;
  for (const setup_word *p = s->words; p < s->words_end; p++) {
    if (p->early) {
      // Early and ordinary keys may share a name: keep walking.
      size_t n = early_key_len(p->key);
      if (parameqn(line, p->key, n) && (line[n] == '\0' || line[n] == '=')) had_early = true;
      continue;
    }
    size_t n = strlen(p->key);
    if (!parameqn(line, p->key, n)) continue;
    if (!p->handler) {
      pr_warn("Parameter %s is obsolete, ignored\n", p->key);
      return true;
    }
    if (p->handler(line + n)) return true;
  }
  return had_early;
}

static void __init record_deferred_panic(const boot_word_sink *s, const char *kind, const char *word) {
  *s->panic_kind = kind;
  *s->panic_word = word;
}

// Appends an init argument after the program name; 32 arguments at most.
static void __init append_init_argument(const boot_word_sink *s, const char *word) {
  unsigned int i = 0;
  while (i <= MAX_INIT_ARGS && s->argv[i]) i++;
  if (i > MAX_INIT_ARGS) {
    record_deferred_panic(s, "init", word);
    return;
  }
  s->argv[i] = word;
}

// Stores a name=value environment string, replacing one of the same name;
// 33 strings at most.  The slot after the last one stays NULL.
static void __init add_environment_string(const boot_word_sink *s, const char *word, size_t name_len) {
  for (unsigned int i = 0; i < MAX_INIT_ENVS; i++) {
    if (!s->envp[i] || !strncmp(word, s->envp[i], name_len + 1)) {
      s->envp[i] = word;
      return;
    }
  }
  record_deferred_panic(s, "env", word);
}

int __init unknown_boot_word(char *param, char *val, const char *doing, void *arg) {
  (void)doing;
  const boot_word_sink *s = sink_of(arg);
  size_t name_len = strlen(param);
  rejoin_name_value(param, val);

  if (setup_words_take(s, param)) return 0;
  // A module-style parameter that no built-in code declares.
  if (strnchr(param, name_len, '.')) return 0;
  if (*s->panic_kind) return 0;

  if (val)
    add_environment_string(s, param, name_len);
  else
    append_init_argument(s, param);
  return 0;
}

int __init add_init_argument(char *param, char *val, const char *doing, void *arg) {
  (void)doing;
  const boot_word_sink *s = sink_of(arg);
  if (*s->panic_kind) return 0;
  rejoin_name_value(param, val);
  append_init_argument(s, param);
  return 0;
}

// ---- the passes ---------------------------------------------------------------

static int __init ignore_unknown_word(char *, char *, const char *, void *) { return 0; }

// Every word after the first bare "--" is an init argument, a further
// "--" included.
static void __init parse_init_args(char *args, void *sink) {
  while (args) {
    char *more;
    parse_kernel_args_rest("Setting init args", args, nullptr, 0, -1, -1, sink, add_init_argument,
                           &more);
    if (!more) break;
    add_init_argument((char *)"--", nullptr, "Setting init args", sink);
    args = more;
  }
}

void __init parse_boot_args_with(char *cmdline, const struct kernel_param *params, unsigned int num,
                                 const struct boot_word_sink *sink) {
  char *rest;
  void *arg = (void *)sink;
  // The words after "--" go to the first program even when a word before
  // it failed.
  parse_kernel_args_rest("Booting kernel", cmdline, params, num, -1, -1, arg, unknown_boot_word,
                         &rest);
  parse_init_args(rest, arg);
}

void __init parse_boot_args(char *cmdline) {
  parse_boot_args_with(cmdline, __start___param, param_count(), nullptr);
}

void __init parse_level_args(const char *level_name, char *cmdline, int level) {
  parse_kernel_args(level_name, cmdline, __start___param, param_count(), (s16)level, (s16)level,
                    nullptr, ignore_unknown_word);
}

// ---- start-up words of the core ------------------------------------------------

static int __init set_loglevel(char *str) {
  int level;
  if (get_option(&str, &level)) {
    console_loglevel = level;
    return 0;
  }
  return -EINVAL;
}
early_param("loglevel", set_loglevel);

static int __init quiet_kernel(char *) {
  console_loglevel = console_loglevel_quiet;
  return 0;
}
early_param("quiet", quiet_kernel);

static int __init debug_kernel(char *) {
  console_loglevel = console_loglevel_debug;
  return 0;
}
early_param("debug", debug_kernel);

// A flag word: taken only when nothing follows the key.
static int __init set_reset_devices(char *str) {
  if (*str) return 0;
  reset_devices = 1;
  return 1;
}
__setup("reset_devices", set_reset_devices);
