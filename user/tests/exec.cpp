// Program execution seen from user space: the loader's rejects leave the
// caller running, failures after the commit kill it with SIGSEGV, the
// argument limits and error codes, the new image's stack, registers and
// auxiliary vector, its personality, bss and heap, position-independent
// programs with and without an interpreter, a fixed-address interpreter
// around its program, "#!" chains, descriptor
// names, an exec from a thread that is not the leader (and the tracer of
// the leader it replaces), a vfork parent
// released by its child's exec, and set-user-id
// programs with and without the mount's nosuid and on a mount of another
// mount namespace.
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

const char *const no_env[] = {nullptr};
bool fixed_layout;  // the boot asked for no randomisation ("fixed" init argument)

int exited(int status) { return (status & 0x7f) ? -1000 - (status & 0x7f) : (status >> 8) & 0xff; }

// Runs path with argv in a child: its exit code, or -1000 - signal, or -2000 + the exec error.
int run(const char *path, const char *const *argv, const char *const *envp = no_env) {
  struct req { const char *path; const char *const *argv, *const *envp; } r = {path, argv, envp};
  int status = sys::run_child([](void *p) -> int {
    auto *q = (req *)p;
    long ret = sys::execve(q->path, q->argv, q->envp);
    return 200 + (int)(-ret & 0x3f);
  }, &r);
  int code = exited(status);
  return code >= 200 ? -2000 - (code - 200) : code;
}

void rejects() {
  struct { const char *path; long err; } cases[] = {
      {"/f/phentsize", -8}, {"/f/phnum129", -8}, {"/f/machine", -8}, {"/f/interp1", -8},
      {"/f/interp4097", -8}, {"/f/interp_noterm", -8}, {"/f/interp_bad", -80}, {"/f/notelf", -8},
      {"/f/noexec", -13}, {"/f", -13}, {"/f/none", -2},
  };
  for (auto &c : cases) {
    const char *argv[] = {c.path, nullptr};
    // The old image goes on after each failure.
    TAP_EXPECT_EQ(sys::execve(c.path, argv, no_env), c.err);
  }
}

void after_commit_sigsegv() {
  const char *argv[] = {"/f/filesz_big", "exit", nullptr};
  TAP_EXPECT_EQ(run("/f/filesz_big", argv), -1000 - 11);
}

void argument_limits() {
  TAP_EXPECT_EQ(run("/t/probe", nullptr), 100);  // NULL argv: one empty argument
  static char big[131073];
  for (unsigned i = 0; i < sizeof(big) - 1; i++) big[i] = 'x';
  big[131071] = 0;  // 131072 bytes with the zero
  const char *argv[] = {"/t/probe", "arg1len", big, nullptr};
  TAP_EXPECT_EQ(run("/t/probe", argv), 131071 >> 12);
  big[131071] = 'x';
  big[131072] = 0;  // one byte more
  TAP_EXPECT_EQ(sys::execve("/t/probe", argv, no_env), -7);
}

void error_codes() {
  const char *argv[] = {"/t/probe", nullptr};
  TAP_EXPECT_EQ(sys::execve((const char *)1, argv, no_env), -14);
  TAP_EXPECT_EQ(sys::execve("/t/probe", (const char *const *)1, no_env), -14);
  TAP_EXPECT_EQ(sys::execveat((int)sys::AT_FDCWD, "/t/probe", argv, no_env, 0x200), -22);
  // A file open for writing cannot run.
  long in = sys::open("/t/probe", sys::O_RDONLY);
  long out = sys::open("/wprobe", sys::O_WRONLY | sys::O_CREAT | sys::O_TRUNC, 0755);
  TAP_EXPECT_TRUE(in >= 0 && out >= 0);
  static char buf[4096];
  for (long n; (n = sys::read((int)in, buf, sizeof(buf))) > 0;) sys::write((int)out, buf, (size_t)n);
  const char *wargv[] = {"/wprobe", "exit", "5", nullptr};
  TAP_EXPECT_EQ(sys::execve("/wprobe", wargv, no_env), -26);
  sys::close((int)out);
  TAP_EXPECT_EQ(run("/wprobe", wargv), 5);
}

void new_image() {
  const char *argv[] = {"/t/probe", "auxv", nullptr};
  TAP_EXPECT_EQ(run("/t/probe", argv), 0);
  const char *sargv[] = {"/t/probe", "stackroom", nullptr};
  TAP_EXPECT_EQ(run("/t/probe", sargv), 0);
  const char *env[] = {"K=V", nullptr};
  const char *eargv[] = {"/t/probe", "env", nullptr};
  TAP_EXPECT_EQ(run("/t/probe", eargv, env), 0);
  if (fixed_layout) {
    // The file name lies just below the top word of user space.
    const char *fargv[] = {"/t/probe", "execfn", nullptr};
    TAP_EXPECT_EQ(run("/t/probe", fargv), 4 + 9);
  }
}

void personality_bss_heap() {
  const char *argv[] = {"x", "persona", nullptr};
  TAP_EXPECT_EQ(run("/t/probe", argv), 0);
  TAP_EXPECT_EQ(run("/f/nostack", argv), 1);  // no stack header: read implies exec
  // No segment holds the program headers: AT_PHDR is the bias (0 here).
  const char *pargv[] = {"x", "phdr", nullptr};
  TAP_EXPECT_EQ(run("/f/phdr_outside", pargv), 0);
  const char *bargv[] = {"x", "bss", nullptr};
  TAP_EXPECT_EQ(run("/t/probe", bargv), 0);
}

void interpreters_and_position_independence() {
  const char *argv[] = {"x", nullptr};
  TAP_EXPECT_EQ(run("/t/staticpie", argv), 0);
  // The interpreter sees the program near 0x400000 (at it exactly without
  // randomisation) and its own base.
  int seen = run("/t/dynprog", argv);
  TAP_EXPECT_EQ(fixed_layout ? seen : seen & 3, fixed_layout ? 7 : 3);
  // A fixed-address interpreter is mapped segment by segment: the program
  // between its code and its data stays in place.
  TAP_EXPECT_EQ(run("/f/interp_fixed", argv), 0);
}

void scripts() {
  const char *argv[] = {"c1", nullptr};
  TAP_EXPECT_EQ(run("/f/c1", argv), 7);  // probe, "argc", the five scripts
  TAP_EXPECT_EQ(sys::execve("/f/d1", argv, no_env), -40);
  long fd = sys::open("/f/fdname", sys::O_RDONLY);
  struct fdreq { long fd; } r = {fd};
  int status = sys::run_child([](void *p) -> int {
    const char *a[] = {"fdname", nullptr};
    return 200 + (int)(-sys::execveat((int)((fdreq *)p)->fd, "", a, no_env, 0x1000) & 0x3f);
  }, &r);
  TAP_EXPECT_EQ(exited(status), 0);  // the script sees itself as /dev/fd/N
  long cfd = sys::open("/f/fdname", sys::O_RDONLY | sys::O_CLOEXEC);
  const char *a[] = {"fdname", nullptr};
  TAP_EXPECT_EQ(sys::execveat((int)cfd, "", a, no_env, 0x1000), -2);
}

// The thread that is not the leader runs the exec; the leader waits to be killed.
int exec_in_thread(void *pid_text) {
  const char *argv[] = {"/t/probe", "pid", (const char *)pid_text, nullptr};
  sys::execve("/t/probe", argv, no_env);
  return 99;
}

void exec_from_thread() {
  int status = sys::run_child([](void *) -> int {
    static char pid_text[16];
    tap::format(pid_text, sizeof(pid_text), "%ld", sys::call(sys::NR_GETPID));
    static char stack[16384] __attribute__((aligned(16)));
    // CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD
    if (thread_spawn(0x100 | 0x200 | 0x400 | 0x800 | 0x10000, stack + sizeof(stack), exec_in_thread, pid_text) < 0)
      return 98;
    for (;;) {
      struct { long s, ns; } t = {1, 0};
      sys::call(sys::NR_NANOSLEEP, (long)&t, 0);
    }
  }, nullptr);
  TAP_EXPECT_EQ(exited(status), 0);
}

void set_user_id() {
  // Owned by 1000, mode 04755: effective user 1000, secure, not dumpable.
  const char *argv[] = {"x", "ids", nullptr};
  TAP_EXPECT_EQ(run("/f/suid", argv), 1 | 2);
  // The same file on a nosuid mount runs as the caller and stays dumpable.
  TAP_EXPECT_EQ(sys::call(sys::NR_MKDIR, (long)"/ns", 0755), 0);
  TAP_EXPECT_EQ(sys::call(sys::NR_MOUNT, (long)"none", (long)"/ns", (long)"ramfs", 0x2, 0), 0);
  long in = sys::open("/f/suid", sys::O_RDONLY);
  long out = sys::open("/ns/suid", sys::O_WRONLY | sys::O_CREAT, 0755);
  static char buf[4096];
  for (long n; (n = sys::read((int)in, buf, sizeof(buf))) > 0;) sys::write((int)out, buf, (size_t)n);
  sys::close((int)out);
  TAP_EXPECT_EQ(sys::call(212 /* chown32 */, (long)"/ns/suid", 1000, 1000), 0);
  TAP_EXPECT_EQ(sys::call(15 /* chmod */, (long)"/ns/suid", 04755), 0);
  TAP_EXPECT_EQ(run("/ns/suid", argv), 4);
  // A mount of another mount namespace grants no set-id either: the child
  // opens the file, leaves for a namespace of its own and runs it through
  // the descriptor.
  int status = sys::run_child([](void *) -> int {
    long fd = sys::open("/f/suid", sys::O_RDONLY);
    if (fd < 0 || sys::call(310 /* unshare */, 0x20000 /* CLONE_NEWNS */) != 0) return 99;
    const char *a[] = {"x", "ids", nullptr};
    return 200 + (int)(-sys::execveat((int)fd, "", a, no_env, 0x1000) & 0x3f);
  }, nullptr);
  TAP_EXPECT_EQ(exited(status), 4);
  // An unlimited stack limit is kept for a plain program and becomes 8 MiB
  // for a set-user-id one.
  unsigned long unlimited[2] = {~0UL, ~0UL};
  TAP_EXPECT_EQ(sys::call(75 /* setrlimit */, 3 /* RLIMIT_STACK */, (long)unlimited), 0);
  const char *limit_argv[] = {"x", "stacklimit", nullptr};
  TAP_EXPECT_EQ(run("/t/probe", limit_argv), 100);
  TAP_EXPECT_EQ(run("/f/suid", limit_argv), 8);
}

// A tracer that seized the leader of a process whose other thread then runs
// a program: the old leader goes away under it.  `parent_waits`: the
// process's parent stays and hears of the new program's exit (the tracer of
// the old leader does not); otherwise the parent leaves at once, and the
// tracer's wait, asleep meanwhile, is woken and ends with no one left.
long tracer_pid;
int tracer_go[2], leader_pid_pipe[2];

// The other thread: runs the program once the tracer sleeps in its wait.
int exec_when_tracer_waits(void *) {
  char c;
  sys::read(tracer_go[0], &c, 1);
  static char path[32], buf[256];
  tap::format(path, sizeof(path), "/proc/%ld/stat", tracer_pid);
  for (;;) {
    long fd = sys::open(path, sys::O_RDONLY);
    if (fd < 0) return 97;
    long n = sys::read((int)fd, buf, sizeof(buf) - 1);
    sys::close((int)fd);
    if (n <= 0) return 97;
    buf[n] = 0;
    char state = 0;
    for (long i = n - 1; i > 0; i--)
      if (buf[i] == ')') {
        state = i + 2 < n ? buf[i + 2] : 0;
        break;
      }
    if (state == 'S') break;
    sys::call(158 /* sched_yield */);
  }
  const char *argv[] = {"/t/probe", "exit", "7", nullptr};
  sys::execve("/t/probe", argv, no_env);
  return 99;
}

void tracer_of_a_replaced_leader(bool parent_waits) {
  sys::mount_fresh("proc", "/proc", 0555);
  tracer_pid = sys::call(sys::NR_GETPID);
  TAP_EXPECT_EQ(sys::call(42 /* pipe */, (long)tracer_go), 0);
  TAP_EXPECT_EQ(sys::call(42 /* pipe */, (long)leader_pid_pipe), 0);
  long middle = sys::fork();
  if (middle == 0) {
    long leader = sys::fork();
    if (leader == 0) {
      static char stack[16384] __attribute__((aligned(16)));
      // CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD
      if (thread_spawn(0x100 | 0x200 | 0x400 | 0x800 | 0x10000, stack + sizeof(stack), exec_when_tracer_waits,
                       nullptr) < 0)
        sys::exit(98);
      for (;;) {
        struct { long s, ns; } t = {1, 0};
        sys::call(sys::NR_NANOSLEEP, (long)&t, 0);
      }
    }
    sys::write(leader_pid_pipe[1], &leader, sizeof(leader));
    if (!parent_waits) sys::exit(0);
    int st = -1;
    sys::exit(sys::wait4(leader, &st, 0) == leader ? exited(st) : 90);
  }
  // The tracer runs ahead of the others as soon as it is woken, so it looks
  // at the old leader while that is still a zombie and sleeps again.
  int fifo_priority = 1;
  TAP_EXPECT_EQ(sys::call(156 /* sched_setscheduler */, 0, 1 /* SCHED_FIFO */, (long)&fifo_priority), 0);
  int status = -1;
  long leader = 0;
  TAP_EXPECT_EQ(sys::read(leader_pid_pipe[0], &leader, sizeof(leader)), (long)sizeof(leader));
  if (!parent_waits) TAP_EXPECT_EQ(sys::wait4(middle, &status, 0), middle);
  TAP_EXPECT_EQ(sys::call(26 /* ptrace */, 0x4206 /* seize */, leader, 0, 0), 0);
  sys::write(tracer_go[1], "g", 1);
  // The parent's end, when it waits; then nothing is left.
  if (parent_waits) {
    TAP_EXPECT_EQ(sys::wait4(-1, &status, 0x40000000 /* __WALL */), middle);
    TAP_EXPECT_EQ(exited(status), 7);
  }
  TAP_EXPECT_EQ(sys::wait4(-1, &status, 0x40000000 /* __WALL */), -10);
}
void tracer_of_a_replaced_leader_wakes() { tracer_of_a_replaced_leader(false); }
void parent_of_a_replaced_leader_hears() { tracer_of_a_replaced_leader(true); }

// The parent of a vfork goes on once its child has executed a program.
void vfork_then_exec() {
  static const char *const argv[] = {"/t/probe", "exit", "6", nullptr};
  long pid = sys::call(190 /* vfork */);
  if (pid == 0) {
    // Only system calls in the child: it runs on the parent's stack.
    sys::call(sys::NR_EXECVE, (long)"/t/probe", (long)argv, (long)no_env);
    sys::call(sys::NR_EXIT, 99);
  }
  int status = -1;
  TAP_EXPECT_TRUE(pid > 0 && sys::wait4(pid, &status, 0) == pid);
  TAP_EXPECT_EQ(exited(status), 6);
}

const tap::test_case cases[] = {
    {"rejects_keep_the_caller", rejects},
    {"failure_after_commit_is_sigsegv", after_commit_sigsegv},
    {"argument_limits", argument_limits},
    {"error_codes", error_codes},
    {"new_image_stack_and_vector", new_image},
    {"personality_bss_heap", personality_bss_heap},
    {"interpreters_and_position_independence", interpreters_and_position_independence},
    {"scripts_and_descriptor_names", scripts},
    {"exec_from_a_thread", exec_from_thread},
    {"vfork_then_exec", vfork_then_exec},
    {"set_user_id", set_user_id},
    {"tracer_of_a_replaced_leader_wakes", tracer_of_a_replaced_leader_wakes},
    {"parent_of_a_replaced_leader_hears", parent_of_a_replaced_leader_hears},
};

}  // namespace

extern "C" int main(int argc, char **argv, char **envp, unsigned long *auxv) {
  for (int i = 1; i < argc; i++)
    if (!sys::strcmp(argv[i], "fixed")) fixed_layout = true;
  tap::run("exec", cases, sizeof(cases) / sizeof(cases[0]));
}
