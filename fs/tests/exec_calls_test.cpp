// The exec calls up to the format search: what a format is handed (the
// counts, the name, the strings in the new stack), the refusals of the
// pointer arrays and strings, of the file and of the flags, the names
// built for directory-relative calls, and the limit of six searches for
// interpreter chains, and scripts.  A test format at the back of the registry answers
// -8 (not its format) or names an interpreter, so no image is committed.
#include "call_scene.h"
#include "nolvo/binfmts.h"
#include "nolvo/cred.h"
#include "nolvo/mman.h"
#include "nolvo/sched/task.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/namei.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"
#include "nolvo/user_namespace.h"
#include "nolvo/user_pages.h"

using call_scene::scene;
using file_fixture::syscall;

namespace {

enum : unsigned long { NR_WRITE = 4, NR_OPEN = 5, NR_CLOSE = 6, NR_EXECVE = 11, NR_EXECVEAT = 358 };

// What the test format saw at its first call of an exec.
struct seen_record {
  int calls;
  int argc, envc;
  char filename[64];
  char strings[64];  // the strings from p up, zeros as '|'
  u32 interp_flags;
  int interpreters;  // how many more times to name an interpreter
} seen;

int test_load(struct bprm *bprm) {
  if (bprm->buf[0] == '#' && bprm->buf[1] == '!') return -ENOEXEC;  // a script the "#!" format refused
  if (!seen.calls++) {
    seen.argc = bprm->argc;
    seen.envc = bprm->envc;
    strscpy(seen.filename, bprm->filename, sizeof(seen.filename));
    seen.interp_flags = bprm->interp_flags;
    unsigned long n = min(EXEC_STACK_TOP - bprm->p, (unsigned long)sizeof(seen.strings) - 1);
    remote_vm_access_by_mm(bprm->mm, bprm->p, seen.strings, (int)n, GET_FORCE);
    for (unsigned long i = 0; i < n; i++)
      if (!seen.strings[i]) seen.strings[i] = '|';
    seen.strings[n] = 0;
  }
  if (seen.interpreters > 0) {
    seen.interpreters--;
    struct file *f = open_exec("/prog");
    if (IS_ERR(f)) return (int)PTR_ERR(f);
    bprm->interpreter = f;
    return 0;
  }
  return -ENOEXEC;
}

struct binfmt test_format = {.link = {}, .module = nullptr, .load_program = test_load, .load_library = nullptr,
                             .dump_core = nullptr, .min_core_size = 0};

// The test format at the back of the registry for the length of a case.
struct test_format_on {
  test_format_on() { __register_binfmt(&test_format, 0); }
  ~test_format_on() { unregister_binfmt(&test_format); }
  test_format_on(const test_format_on &) = delete;
  test_format_on &operator=(const test_format_on &) = delete;
};

// The scene of most cases: an executable "/prog" and the test format.
#define EXEC_SCENE(s)                                              \
  scene s(t);                                                      \
  KT_ASSERT_TRUE(t, s);                                            \
  KT_ASSERT_TRUE(t, toyfs::mkfile(s.root, "prog", 0755));          \
  test_format_on format

void t_strings_reach_the_format(struct ktest *t) {
  EXEC_SCENE(s);
  // argv {"a", "bb"}, envp {"E=1"}.
  unsigned long argv = s.area(12), envp = s.area(8);
  s.at<u32>(argv) = (u32)s.str("a");
  s.at<u32>(argv + 4) = (u32)s.str("bb");
  s.at<u32>(envp) = (u32)s.str("E=1");
  seen = {};
  KT_EXPECT_EQ(t, syscall(NR_EXECVE, s.str("/prog"), argv, envp), -ENOEXEC);
  KT_EXPECT_EQ(t, seen.calls, 1);
  KT_EXPECT_EQ(t, seen.argc, 2);
  KT_EXPECT_EQ(t, seen.envc, 1);
  KT_EXPECT_STREQ(t, seen.filename, "/prog");
  KT_EXPECT_STREQ(t, seen.strings, "a|bb|E=1|/prog|||||");
  // A null argument array: one empty argument, and a warning once per boot.
  static char log[512];
  struct ktest_capture cap;
  ktest_capture_begin(&cap, log, sizeof(log));
  for (int i = 0; i < 2; i++) {
    seen = {};
    KT_EXPECT_EQ(t, syscall(NR_EXECVE, s.str("/prog"), 0, 0), -ENOEXEC);
    KT_EXPECT_EQ(t, seen.argc, 1);
    KT_EXPECT_EQ(t, seen.envc, 0);
    KT_EXPECT_STREQ(t, seen.strings, "|/prog|||||");
  }
  ktest_capture_end(&cap);
  char expect[96];
  snprintf(expect, sizeof(expect), "process '%s' launched '/prog' with NULL argv: empty string added\n",
           current_task->comm);
  const char *first = strstr(log, expect);
  KT_EXPECT_TRUE(t, first && !strstr(first + strlen(expect), "NULL argv"));
}

void t_refusals(struct ktest *t) {
  scene s(t);
  KT_ASSERT_TRUE(t, s);
  KT_ASSERT_TRUE(t, toyfs::mkfile(s.root, "prog", 0755) && toyfs::mkfile(s.root, "data", 0644) &&
                 toyfs::mkdir(s.root, "d"));
  test_format_on format;
  unsigned long good = s.area(8), bad_ptr = s.area(8), err_ptr = s.area(8);
  s.at<u32>(good) = (u32)s.str("x");
  s.at<u32>(bad_ptr) = (u32)call_scene::UEND;
  s.at<u32>(err_ptr) = 0xfffff000u;
  struct refusal_case {
    const char *what, *name;
    unsigned long argv, envp;
    long result;
  };
  const refusal_case cases[] = {
      {"argument array unmapped", "/prog", call_scene::UEND, 0, -EFAULT},
      {"argument string unmapped", "/prog", bad_ptr, 0, -EFAULT},
      {"pointer in the error range", "/prog", err_ptr, 0, -EFAULT},
      {"environment string unmapped", "/prog", good, bad_ptr, -EFAULT},
      {"missing file", "/none", good, 0, -ENOENT},
      {"not executable", "/data", good, 0, -EACCES},
      {"directory", "/d", good, 0, -EACCES},
      {"runs", "/prog", good, 0, -ENOEXEC},
  };
  for (const refusal_case &c : cases) {
    seen = {};
    long r = syscall(NR_EXECVE, s.str(c.name), c.argv, c.envp);
    if (r != c.result) KT_FAIL(t, "%s: %ld, expected %ld", c.what, r, c.result);
  }
  // A file open for writing is busy; once closed it runs again.
  long fd = syscall(NR_OPEN, s.str("/prog"), O_WRONLY, 0);
  KT_ASSERT_GE(t, fd, 0);
  KT_EXPECT_EQ(t, syscall(NR_EXECVE, s.str("/prog"), good, 0), -ETXTBSY);
  syscall(NR_CLOSE, (unsigned long)fd);
  toyfs::let_releases_run();
  KT_EXPECT_EQ(t, syscall(NR_EXECVE, s.str("/prog"), good, 0), -ENOEXEC);
  // While an exec holds the file, opening it for writing fails.
  struct file *held = open_exec("/prog");
  if (KT_EXPECT_TRUE(t, !IS_ERR(held))) {
    KT_EXPECT_EQ(t, syscall(NR_OPEN, s.str("/prog"), O_WRONLY, 0), -ETXTBSY);
    exec_file_release(held);
  }
}

void t_string_length(struct ktest *t) {
  scene s(t);
  KT_ASSERT_TRUE(t, s);
  KT_ASSERT_TRUE(t, toyfs::mkfile(s.root, "prog", 0755));
  constexpr unsigned long BIG = 0x36000000;
  ktest_user_window big(t, BIG, 34);
  KT_ASSERT_TRUE(t, big);
  memset(&big.obj<char>(0), 'y', EXEC_MAX_ARG_STRLEN + 1);
  test_format_on format;
  unsigned long argv = s.area(8);
  s.at<u32>(argv) = (u32)BIG;
  // 131072 bytes with the zero are accepted, one more is too long.
  big.obj<char>(EXEC_MAX_ARG_STRLEN) = 0;
  KT_EXPECT_EQ(t, syscall(NR_EXECVE, s.str("/prog"), argv, 0), -E2BIG);
  big.obj<char>(EXEC_MAX_ARG_STRLEN - 1) = 0;
  seen = {};
  KT_EXPECT_EQ(t, syscall(NR_EXECVE, s.str("/prog"), argv, 0), -ENOEXEC);
  KT_EXPECT_EQ(t, seen.calls, 1);
}

void t_directory_relative(struct ktest *t) {
  EXEC_SCENE(s);
  long dir = syscall(NR_OPEN, s.str("/"), O_RDONLY | O_DIRECTORY, 0);
  long file = syscall(NR_OPEN, s.str("/prog"), O_RDONLY | O_CLOEXEC, 0);
  KT_ASSERT_GE(t, dir, 0);
  KT_ASSERT_GE(t, file, 0);
  char expect[64];
  struct rel_case {
    bool on_file;
    const char *name;
    unsigned long flags;
    long result;
    const char *suffix;  // after "/dev/fd/N"
    u32 interp_flags;
  };
  static const rel_case cases[] = {
      {false, "prog", 0, -ENOEXEC, "/prog", 0},
      {true, "", AT_EMPTY_PATH, -ENOEXEC, "", BINPRM_PATH_INACCESSIBLE},  // close-on-exec descriptor
      {false, "/prog", 0, -ENOEXEC, nullptr, 0},                           // absolute: as given
      {false, "prog", 0x200, -EINVAL, nullptr, 0},
      {false, "", 0, -ENOENT, nullptr, 0},
  };
  unsigned long argv = s.area(8);
  s.at<u32>(argv) = (u32)s.str("x");
  for (const rel_case &c : cases) {
    seen = {};
    long fd = c.on_file ? file : dir;
    long r = syscall(NR_EXECVEAT, (unsigned long)fd, s.str(c.name), argv, 0, c.flags);
    KT_EXPECT_EQ(t, r, c.result);
    if (!c.suffix) continue;
    snprintf(expect, sizeof(expect), "/dev/fd/%ld%s", fd, c.suffix);
    KT_EXPECT_STREQ(t, seen.filename, expect);
    KT_EXPECT_EQ(t, seen.interp_flags, c.interp_flags);
  }
  // The bad flag is noticed when the file is opened, after the strings: a
  // bad string pointer still gives -14.
  s.at<u32>(argv) = (u32)call_scene::UEND;
  KT_EXPECT_EQ(t, syscall(NR_EXECVEAT, (unsigned long)dir, s.str("prog"), argv, 0, 0x200), -EFAULT);
  syscall(NR_CLOSE, (unsigned long)dir);
  syscall(NR_CLOSE, (unsigned long)file);
}

void t_interpreter_chain(struct ktest *t) {
  EXEC_SCENE(s);
  unsigned long argv = s.area(8);
  s.at<u32>(argv) = (u32)s.str("x");
  // Five interpreters and a last search: six searches; six interpreters are too many.
  seen = {};
  seen.interpreters = 5;
  KT_EXPECT_EQ(t, syscall(NR_EXECVE, s.str("/prog"), argv, 0), -ENOEXEC);
  KT_EXPECT_EQ(t, seen.calls, 6);
  seen = {};
  seen.interpreters = 6;
  KT_EXPECT_EQ(t, syscall(NR_EXECVE, s.str("/prog"), argv, 0), -ELOOP);
  KT_EXPECT_EQ(t, seen.calls, 6);
  // Every file got its write access back.
  long fd = syscall(NR_OPEN, s.str("/prog"), O_WRONLY, 0);
  KT_EXPECT_GE(t, fd, 0);
  if (fd >= 0) syscall(NR_CLOSE, (unsigned long)fd);
}

// An executable file with the text.
bool script(scene &s, const char *name, const char *text) {
  long fd = syscall(NR_OPEN, s.str(name), O_WRONLY | O_CREAT | O_TRUNC, 0755);
  if (fd < 0) return false;
  long n = syscall(NR_WRITE, (unsigned long)fd, s.str(text), strlen(text));
  syscall(NR_CLOSE, (unsigned long)fd);
  toyfs::let_releases_run();
  return n == (long)strlen(text);
}

void t_scripts(struct ktest *t) {
  scene s(t);
  KT_ASSERT_TRUE(t, s);
  KT_ASSERT_TRUE(t, toyfs::mkfile(s.root, "prog", 0755));
  KT_ASSERT_TRUE(t, script(s, "/s", "#!/prog -x\n") && script(s, "/c1", "#!/prog\n"));
  static const char *const chain[] = {"/c2", "#!/c1\n", "/c3", "#!/c2\n", "/c4", "#!/c3\n",
                                      "/c5", "#!/c4\n", "/c6", "#!/c5\n"};
  for (unsigned int i = 0; i < ARRAY_SIZE(chain); i += 2) KT_ASSERT_TRUE(t, script(s, chain[i], chain[i + 1]));
  test_format_on format;
  unsigned long argv = s.area(12);
  s.at<u32>(argv) = (u32)s.str("a0");
  s.at<u32>(argv + 4) = (u32)s.str("a1");
  // The interpreter, its argument, the script, then the caller's arguments after the first.
  seen = {};
  KT_EXPECT_EQ(t, syscall(NR_EXECVE, s.str("/s"), argv, 0), -ENOEXEC);
  KT_EXPECT_EQ(t, seen.argc, 4);
  KT_EXPECT_STREQ(t, seen.strings, "/prog|-x|/s|a1|/s|||||");
  // Five scripts before the program run; six are too many.
  seen = {};
  KT_EXPECT_EQ(t, syscall(NR_EXECVE, s.str("/c5"), argv, 0), -ENOEXEC);
  KT_EXPECT_EQ(t, seen.calls, 1);
  KT_EXPECT_EQ(t, seen.argc, 7);
  seen = {};
  KT_EXPECT_EQ(t, syscall(NR_EXECVE, s.str("/c6"), argv, 0), -ELOOP);
  KT_EXPECT_EQ(t, seen.calls, 0);
  // Through a descriptor: the script's path is /dev/fd/N, unless the exec closes it.
  long fd = syscall(NR_OPEN, s.str("/s"), O_RDONLY, 0);
  long cloexec = syscall(NR_OPEN, s.str("/s"), O_RDONLY | O_CLOEXEC, 0);
  KT_ASSERT_GE(t, fd, 0);
  KT_ASSERT_GE(t, cloexec, 0);
  seen = {};
  KT_EXPECT_EQ(t, syscall(NR_EXECVEAT, (unsigned long)fd, s.str(""), argv, 0, AT_EMPTY_PATH), -ENOEXEC);
  char expect[64];
  snprintf(expect, sizeof(expect), "/prog|-x|/dev/fd/%ld|a1|", fd);
  KT_EXPECT_TRUE(t, !strncmp(seen.strings, expect, strlen(expect)));
  KT_EXPECT_EQ(t, syscall(NR_EXECVEAT, (unsigned long)cloexec, s.str(""), argv, 0, AT_EMPTY_PATH), -ENOENT);
  syscall(NR_CLOSE, (unsigned long)fd);
  syscall(NR_CLOSE, (unsigned long)cloexec);
  // A missing interpreter is the script's error.
  KT_ASSERT_TRUE(t, script(s, "/m", "#!/missing\n"));
  KT_EXPECT_EQ(t, syscall(NR_EXECVE, s.str("/m"), argv, 0), -ENOENT);
}

// The files of an image the caller may not read make it not dumpable and
// move the new space up to the nearest namespace that maps their owner and
// group; the record's stack limit becomes the process's.
void t_commit_neighbours(struct ktest *t) {
  scene s(t);
  KT_ASSERT_TRUE(t, s);
  KT_ASSERT_TRUE(t, toyfs::mkfile(s.root, "prog", 0755) && toyfs::mkfile(s.root, "hidden", 0711));
  struct cred *plain = prepare_creds();
  KT_ASSERT_TRUE(t, plain);
  plain->fsuid = 1000;
  plain->fsgid = 1000;
  plain->caps_effective = 0;
  // Two child namespaces: one maps the files' owner and group (kernel 0), one maps only 1000.
  struct cred *mapping = prepare_creds(), *unmapping = prepare_creds();
  KT_ASSERT_TRUE(t, mapping && unmapping);
  KT_ASSERT_EQ(t, userns_create(mapping), 0);
  KT_ASSERT_EQ(t, userns_create(unmapping), 0);
  struct row {
    struct user_namespace *ns, *after_hidden;
  };
  const row rows[] = {{&init_user_ns, &init_user_ns}, {mapping->userns, mapping->userns},
                      {unmapping->userns, &init_user_ns}};
  struct cred *const made[] = {mapping, unmapping};
  static const enum id_map_kind kinds[] = {ID_MAP_UID, ID_MAP_GID};
  for (struct cred *c : made) {
    const char *map = c == mapping ? "0 0 1\n" : "0 1000 1\n";
    for (enum id_map_kind kind : kinds) {
      s64 pos = 0;
      KT_ASSERT_EQ(t, id_map_write(c->userns, kind, current_cred(), map, strlen(map), &pos), (long)strlen(map));
    }
  }
  const struct cred *old = override_creds(plain);
  struct file *prog = open_exec("/prog"), *hidden = open_exec("/hidden");
  for (const row &r : rows) {
    static struct mm_struct space;
    space.user_ns = get_user_ns(r.ns);
    struct bprm b = {};
    b.mm = &space;
    if (!IS_ERR(prog)) {
      would_dump(&b, prog);
      KT_EXPECT_EQ(t, b.interp_flags, 0u);
      KT_EXPECT_TRUE(t, space.user_ns == r.ns);
    }
    if (KT_EXPECT_TRUE(t, !IS_ERR(hidden))) {
      would_dump(&b, hidden);
      KT_EXPECT_EQ(t, b.interp_flags, (u32)BINPRM_ENFORCE_NONDUMP);
      KT_EXPECT_TRUE(t, space.user_ns == r.after_hidden);
    }
    put_user_ns(space.user_ns);
  }
  if (!IS_ERR(prog)) exec_file_release(prog);
  if (!IS_ERR(hidden)) exec_file_release(hidden);
  revert_creds(old);
  cred_put(plain);
  abort_creds(mapping);
  abort_creds(unmapping);
  struct rlimit *stack = &current_task->signal_group_ref->rlimits[RLIMIT_STACK];
  struct rlimit saved = *stack;
  struct bprm b = {};
  b.stack_rlimit[0] = 0x800000;
  b.stack_rlimit[1] = RLIM_INFINITY;
  finalize_exec(&b);
  KT_EXPECT_EQ(t, stack->rlim_cur, 0x800000UL);
  KT_EXPECT_EQ(t, stack->rlim_max, RLIM_INFINITY);
  *stack = saved;
}

const struct ktest_case exec_calls_cases[] = {
    KTEST_CASE(t_commit_neighbours),
    KTEST_CASE(t_scripts),
    KTEST_CASE(t_strings_reach_the_format),
    KTEST_CASE(t_refusals),
    KTEST_CASE(t_string_length),
    KTEST_CASE(t_directory_relative),
    KTEST_CASE(t_interpreter_chain),
};

} // namespace

KTEST_SUITE(exec_calls, exec_calls_cases);
