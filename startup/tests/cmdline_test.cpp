// Tests of the start-up passes over the command line: early options, the
// start-up word table, the first program's arguments and environment, the
// words after "--" and a command line that fills its buffer.
#include "nolvo/kernel.h"
#include "nolvo/bootparam.h"
#include "nolvo/cmdline.h"
#include "nolvo/console.h"
#include "nolvo/init.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/moduleparam.h"
#include "nolvo/setup.h"
#include "nolvo/startup.h"

extern int console_loglevel;

namespace {

// ---- console capture ----

char capture_buf[4096];
struct ktest_capture capture;
#define capture_len (capture.len)

void capture_start() { ktest_capture_begin(&capture, capture_buf, sizeof(capture_buf)); }
void capture_stop() { ktest_capture_end(&capture); }

unsigned int count_in_capture(const char *needle) {
  unsigned int n = 0;
  for (const char *p = capture_buf; (p = strstr(p, needle)); p++) n++;
  return n;
}

// ---- test vectors and start-up words ----

struct test_vectors {
  const char *argv[INIT_VECTOR_SLOTS];
  const char *envp[INIT_VECTOR_SLOTS];
  const char *panic_kind;
  const char *panic_word;
  struct boot_word_sink sink;
};

test_vectors vec;

void vectors_reset(const setup_word *words, const setup_word *words_end) {
  memset(&vec, 0, sizeof(vec));
  vec.argv[0] = "init";
  vec.envp[0] = "HOME=/";
  vec.envp[1] = "TERM=nolvo";
  vec.sink = {words, words_end, vec.argv, vec.envp, &vec.panic_kind, &vec.panic_word};
}

unsigned int vector_len(const char *const *v) {
  unsigned int n = 0;
  while (n < INIT_VECTOR_SLOTS && v[n]) n++;
  return n;
}

// Compares a vector with the expected strings; reports the first mismatch.
bool vector_is(struct ktest *t, const char *const *v, const char *const *want, unsigned int n,
               const char *what) {
  bool ok = KT_EXPECT_EQ(t, vector_len(v), n);
  for (unsigned int i = 0; ok && i < n; i++) ok = KT_EXPECT_STREQ(t, v[i], want[i]);
  if (!ok) {
    ktest_note("%s:", what);
    for (unsigned int i = 0; i < INIT_VECTOR_SLOTS && v[i]; i++) ktest_note("  [%u] '%s'", i, v[i]);
  }
  return ok;
}

// What the handlers of the test table saw.
struct seen_value {
  int calls;
  bool null_value;
  char value[64];
};
seen_value seen_early, seen_early_twin, seen_word, seen_flag, seen_pass, seen_earlycon,
    seen_both_early, seen_both_late;

void note(seen_value &s, const char *v) {
  s.calls++;
  s.null_value = !v;
  strscpy(s.value, v ? v : "", sizeof(s.value));
}

void seen_reset() {
  seen_value *all[] = {&seen_early, &seen_early_twin, &seen_word, &seen_flag,
                       &seen_pass,  &seen_earlycon,   &seen_both_early, &seen_both_late};
  for (seen_value *s : all) memset(s, 0, sizeof(*s));
}

// An early word is malformed when its value is missing or "bad".
int h_early(char *v) {
  note(seen_early, v);
  return (!v || !strcmp(v, "bad")) ? -EINVAL : 0;
}
int h_early_twin(char *v) {
  note(seen_early_twin, v);
  return 0;
}
int h_word(char *v) {
  note(seen_word, v);
  return 1;
}
// A flag word: taken only when nothing follows the key.
int h_flag(char *v) {
  note(seen_flag, v);
  return *v ? 0 : 1;
}
int h_pass(char *v) {
  note(seen_pass, v);
  return 0;
}
int h_earlycon(char *v) {
  note(seen_earlycon, v);
  return 0;
}
int h_both_early(char *v) {
  note(seen_both_early, v);
  return 0;
}
int h_both_late(char *v) {
  note(seen_both_late, v);
  return 0;
}

const setup_word test_words[] = {
    {"t_early", h_early, 1},    {"t_early", h_early_twin, 1}, {"t_word=", h_word, 0},
    {"tflag", h_flag, 0},       {"told", nullptr, 0},         {"tpass=", h_pass, 0},
    {"earlycon", h_earlycon, 1}, {"tboth", h_both_early, 1},  {"tboth=", h_both_late, 0},
};
const setup_word *const test_words_end = test_words + ARRAY_SIZE(test_words);

// Lines are cut up in place and the vectors point into them.
char line[4096];

void set_line(const char *text) { strscpy(line, text, sizeof(line)); }

void boot_pass(const char *text, const struct kernel_param *params = nullptr, unsigned int num = 0) {
  set_line(text);
  parse_boot_args_with(line, params, num, &vec.sink);
}

void early_pass(const char *text) {
  set_line(text);
  parse_kernel_args("early options", line, nullptr, 0, 0, 0, &vec.sink, run_early_option);
}

} // namespace

// ---- cases ----

static void t_rejoin_name_value(struct ktest *t) {
  static const struct {
    const char *word;
    const char *rejoined;
  } cases[] = {
      {"a=b", "a=b"},         {"a=\"b c\"", "a=b c"}, {"\"a=b c\"", "a=b c"},
      {"a=", "a="},           {"a", "a"},             {"name=\"\"", "name="},
      {"k=v=w", "k=v=w"},     {"a=\"b", "a=b"},
  };
  for (const auto &c : cases) {
    char buf[32];
    strscpy(buf, c.word, sizeof(buf));
    char *param, *val;
    split_next_argument(buf, &param, &val);
    rejoin_name_value(param, val);
    if (!KT_EXPECT_STREQ(t, param, c.rejoined)) ktest_note("word %s", c.word);
  }
}

static void t_unknown_words_to_init(struct ktest *t) {
  vectors_reset(nullptr, nullptr);
  boot_pass("  foo \"two words\" bar=1 x=\"y z\" mod.opt=3 mod.flag TERM=vt100 bar=2 ba=3 v=a.b\tlast ");
  static const char *const argv[] = {"init", "foo", "two words", "last"};
  static const char *const envp[] = {"HOME=/", "TERM=vt100", "bar=2", "x=y z", "ba=3", "v=a.b"};
  vector_is(t, vec.argv, argv, ARRAY_SIZE(argv), "argv");
  vector_is(t, vec.envp, envp, ARRAY_SIZE(envp), "envp");
  KT_EXPECT_TRUE(t, vec.panic_kind == nullptr);
}

// A word whose "=" is its first character has no value: the first program
// gets it as an argument, not as an environment string.
static void t_leading_equals_word(struct ktest *t) {
  vectors_reset(nullptr, nullptr);
  boot_pass("=x =a=b");
  static const char *const argv[] = {"init", "=x"};
  static const char *const envp[] = {"HOME=/", "TERM=nolvo", "=a=b"};
  vector_is(t, vec.argv, argv, ARRAY_SIZE(argv), "argv");
  vector_is(t, vec.envp, envp, ARRAY_SIZE(envp), "envp");
}

static void t_dashes_end_kernel_words(struct ktest *t) {
  vectors_reset(test_words, test_words_end);
  seen_reset();
  boot_pass("a e=1 -- t_word=x b=1 -x -- c");
  static const char *const argv[] = {"init", "a", "t_word=x", "b=1", "-x", "--", "c"};
  static const char *const envp[] = {"HOME=/", "TERM=nolvo", "e=1"};
  vector_is(t, vec.argv, argv, ARRAY_SIZE(argv), "argv");
  vector_is(t, vec.envp, envp, ARRAY_SIZE(envp), "envp");
  // After "--" no start-up word is looked at.
  KT_EXPECT_EQ(t, seen_word.calls, 0);

  // A word that failed before "--" does not cost the init arguments.
  static int n;
  static const struct kernel_param params[] = {
      {"tp.n", nullptr, &param_ops_int, 0, -1, 0, {&n}},
  };
  vectors_reset(nullptr, nullptr);
  capture_start();
  boot_pass("tp.n=junk -- keep", params, ARRAY_SIZE(params));
  capture_stop();
  static const char *const argv2[] = {"init", "keep"};
  vector_is(t, vec.argv, argv2, ARRAY_SIZE(argv2), "argv");
  KT_EXPECT_EQ(t, count_in_capture("Booting kernel: `junk' invalid for parameter `tp.n'\n"), 1u);
}

static void t_init_argument_overflow(struct ktest *t) {
  static char text[512];
  int len = 0;
  for (int i = 1; i <= 32; i++) len += scnprintf(text + len, sizeof(text) - len, "a%d ", i);
  vectors_reset(nullptr, nullptr);
  boot_pass(text);
  KT_EXPECT_EQ(t, vector_len(vec.argv), 33u);
  KT_EXPECT_STREQ(t, vec.argv[32], "a32");
  KT_EXPECT_TRUE(t, vec.argv[33] == nullptr);
  KT_EXPECT_TRUE(t, vec.panic_kind == nullptr);

  // The 33rd argument records the deferred panic; later words are dropped.
  scnprintf(text + len, sizeof(text) - len, "a33 a34 late=1");
  vectors_reset(nullptr, nullptr);
  boot_pass(text);
  KT_ASSERT_TRUE(t, vec.panic_kind != nullptr);
  KT_EXPECT_STREQ(t, vec.panic_kind, "init");
  KT_EXPECT_STREQ(t, vec.panic_word, "a33");
  KT_EXPECT_TRUE(t, vec.argv[33] == nullptr);
  KT_EXPECT_EQ(t, vector_len(vec.envp), 2u);

  // The same through the words after "--".
  len = scnprintf(text, sizeof(text), "--");
  for (int i = 1; i <= 33; i++) len += scnprintf(text + len, sizeof(text) - len, " b%d", i);
  vectors_reset(nullptr, nullptr);
  boot_pass(text);
  KT_ASSERT_TRUE(t, vec.panic_kind != nullptr);
  KT_EXPECT_STREQ(t, vec.panic_kind, "init");
  KT_EXPECT_STREQ(t, vec.panic_word, "b33");
  KT_EXPECT_STREQ(t, vec.argv[32], "b32");
  KT_EXPECT_TRUE(t, vec.argv[33] == nullptr);
}

static void t_environment_overflow(struct ktest *t) {
  static char text[512];
  int len = 0;
  // "HOME=/", "TERM=nolvo" and 31 more: 33 strings fit.
  for (int i = 1; i <= 31; i++) len += scnprintf(text + len, sizeof(text) - len, "e%d=1 ", i);
  // At a full vector a string of a name already present still replaces it.
  len += scnprintf(text + len, sizeof(text) - len, "e5=2 TERM=dumb ");
  vectors_reset(nullptr, nullptr);
  boot_pass(text);
  KT_EXPECT_EQ(t, vector_len(vec.envp), 33u);
  KT_EXPECT_STREQ(t, vec.envp[6], "e5=2");
  KT_EXPECT_STREQ(t, vec.envp[1], "TERM=dumb");
  KT_EXPECT_STREQ(t, vec.envp[32], "e31=1");
  KT_EXPECT_TRUE(t, vec.panic_kind == nullptr);

  // The 34th string records the deferred panic and is not stored.
  scnprintf(text + len, sizeof(text) - len, "e32=1 e33=1 arg");
  vectors_reset(nullptr, nullptr);
  boot_pass(text);
  KT_ASSERT_TRUE(t, vec.panic_kind != nullptr);
  KT_EXPECT_STREQ(t, vec.panic_kind, "env");
  KT_EXPECT_STREQ(t, vec.panic_word, "e32=1");
  KT_EXPECT_TRUE(t, vec.envp[33] == nullptr);
  KT_EXPECT_EQ(t, vector_len(vec.argv), 1u);
}

static void t_setup_words_in_boot_pass(struct ktest *t) {
  vectors_reset(test_words, test_words_end);
  seen_reset();
  capture_start();
  boot_pass("t-early=5 t-word=abc tflagx tflag told=1 tpass=1 tboth=2 earlycon=uart");
  capture_stop();
  // Early words were handled by the early pass: consumed, not called.
  KT_EXPECT_EQ(t, seen_early.calls, 0);
  KT_EXPECT_EQ(t, seen_earlycon.calls, 0);
  KT_EXPECT_EQ(t, seen_both_early.calls, 0);
  // An ordinary key gets the text after it; "-" matches "_".
  KT_EXPECT_EQ(t, seen_word.calls, 1);
  KT_EXPECT_STREQ(t, seen_word.value, "abc");
  // The flag word is offered both words and takes only the exact one.
  KT_EXPECT_EQ(t, seen_flag.calls, 2);
  // A handler that does not consume lets the word go on; an early key of
  // the same name still keeps it from the first program.
  KT_EXPECT_EQ(t, seen_pass.calls, 1);
  KT_EXPECT_STREQ(t, seen_pass.value, "1");
  KT_EXPECT_EQ(t, seen_both_late.calls, 1);
  KT_EXPECT_STREQ(t, seen_both_late.value, "2");
  KT_EXPECT_EQ(t, count_in_capture("Parameter told is obsolete, ignored\n"), 1u);
  static const char *const argv[] = {"init", "tflagx"};
  static const char *const envp[] = {"HOME=/", "TERM=nolvo", "tpass=1"};
  vector_is(t, vec.argv, argv, ARRAY_SIZE(argv), "argv");
  vector_is(t, vec.envp, envp, ARRAY_SIZE(envp), "envp");
}

static void t_early_options(struct ktest *t) {
  vectors_reset(test_words, test_words_end);
  seen_reset();
  capture_start();
  early_pass("t-early=5 tword=1 console=ttyS0 t_early=\"a b\" tboth -- t_early=late");
  capture_stop();
  // Both early entries of the key are called, for each early word, with
  // the value (the quotes gone); the words after "--" are not looked at.
  KT_EXPECT_EQ(t, seen_early.calls, 2);
  KT_EXPECT_EQ(t, seen_early_twin.calls, 2);
  KT_EXPECT_STREQ(t, seen_early.value, "a b");
  KT_EXPECT_EQ(t, seen_word.calls, 0);
  KT_EXPECT_EQ(t, seen_earlycon.calls, 1);
  KT_EXPECT_STREQ(t, seen_earlycon.value, "ttyS0");
  KT_EXPECT_EQ(t, seen_both_early.calls, 1);
  KT_EXPECT_TRUE(t, seen_both_early.null_value);
  KT_EXPECT_EQ(t, count_in_capture("Malformed"), 0u);

  // A malformed early word is reported and the pass goes on.
  seen_reset();
  capture_start();
  early_pass("t_early t_early=bad t_early=ok");
  capture_stop();
  KT_EXPECT_EQ(t, seen_early.calls, 3);
  KT_EXPECT_EQ(t, seen_early_twin.calls, 3);
  KT_EXPECT_EQ(t, count_in_capture("Malformed early option 't_early'\n"), 2u);
  KT_EXPECT_STREQ(t, seen_early.value, "ok");
  // The early pass feeds nothing to the first program.
  KT_EXPECT_EQ(t, vector_len(vec.argv), 1u);
  KT_EXPECT_EQ(t, vector_len(vec.envp), 2u);
}

static void t_core_start_up_words(struct ktest *t) {
  int saved = console_loglevel;
  static const struct {
    const char *line;
    int level;
  } cases[] = {
      {"loglevel=3", 3}, {"quiet", 4}, {"debug", 10}, {"loglevel=0x5", 5}, {"loglevel=8 quiet", 4},
  };
  int got[ARRAY_SIZE(cases)];
  for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
    console_loglevel = 6;
    set_line(cases[i].line);
    parse_kernel_args("early options", line, nullptr, 0, 0, 0, nullptr, run_early_option);
    got[i] = console_loglevel;
    console_loglevel = saved;
  }
  for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++)
    if (!KT_EXPECT_EQ(t, got[i], cases[i].level)) ktest_note("line %s", cases[i].line);

  // "loglevel" without a number is malformed and changes nothing.
  capture_start();
  set_line("loglevel loglevel=x");
  parse_kernel_args("early options", line, nullptr, 0, 0, 0, nullptr, run_early_option);
  capture_stop();
  KT_EXPECT_EQ(t, console_loglevel, saved);
  KT_EXPECT_EQ(t, count_in_capture("Malformed early option 'loglevel'\n"), 2u);

  // The early pass of start-up already ran: a second request is ignored.
  set_line("loglevel=1");
  parse_early_options(line);
  int after = console_loglevel;
  console_loglevel = saved;
  KT_EXPECT_EQ(t, after, saved);

  // "reset_devices" is a flag word of the image's table.
  int saved_reset = reset_devices;
  reset_devices = 0;
  vectors_reset(__setup_start, __setup_end);
  boot_pass("reset_devicesX reset-devices loglevel=4");
  int set = reset_devices;
  reset_devices = saved_reset;
  KT_EXPECT_EQ(t, set, 1);
  static const char *const argv[] = {"init", "reset_devicesX"};
  vector_is(t, vec.argv, argv, ARRAY_SIZE(argv), "argv");
  // An early word is not passed on.
  KT_EXPECT_EQ(t, vector_len(vec.envp), 2u);
}

static void t_full_line_without_nul(struct ktest *t) {
  // The running kernel's copy is terminated.
  KT_EXPECT_EQ(t, boot_cmdline[BOOT_CMDLINE_SIZE - 1], '\0');

  // A loader's line that fills all 2048 bytes, followed by other data.
  static struct {
    char text[BOOT_CMDLINE_SIZE];
    char after[16];
  } buf;
  memset(buf.text, 'a', sizeof(buf.text));
  memcpy(buf.text, "w=1 ", 4);
  memset(buf.after, 'Z', sizeof(buf.after));
  terminate_cmdline(buf.text, sizeof(buf.text));
  KT_ASSERT_EQ(t, strnlen(buf.text, sizeof(buf.text)), (size_t)BOOT_CMDLINE_SIZE - 1);

  // The passes see 2047 characters and nothing beyond.
  static char early_copy[BOOT_CMDLINE_SIZE];
  strscpy(early_copy, buf.text, sizeof(early_copy));
  KT_EXPECT_EQ(t, strlen(early_copy), (size_t)BOOT_CMDLINE_SIZE - 1);
  vectors_reset(test_words, test_words_end);
  parse_kernel_args("early options", early_copy, nullptr, 0, 0, 0, &vec.sink, run_early_option);
  parse_boot_args_with(buf.text, nullptr, 0, &vec.sink);
  KT_ASSERT_EQ(t, vector_len(vec.argv), 2u);
  KT_EXPECT_EQ(t, strlen(vec.argv[1]), (size_t)BOOT_CMDLINE_SIZE - 1 - 4);
  KT_EXPECT_STREQ(t, vec.envp[2], "w=1");
  for (char c : buf.after)
    if (c != 'Z') {
      KT_FAIL(t, "the bytes after the line changed");
      break;
    }
}

static const struct ktest_case cmdline_cases[] = {
    KTEST_CASE(t_rejoin_name_value),        KTEST_CASE(t_unknown_words_to_init),
    KTEST_CASE(t_dashes_end_kernel_words),  KTEST_CASE(t_init_argument_overflow),
    KTEST_CASE(t_environment_overflow),     KTEST_CASE(t_setup_words_in_boot_pass),
    KTEST_CASE(t_early_options),            KTEST_CASE(t_core_start_up_words),
    KTEST_CASE(t_full_line_without_nul),    KTEST_CASE(t_leading_equals_word),
};
KTEST_SUITE(cmdline, cmdline_cases);
