// Process tracing from user space: trace-me and the exec trap, memory and
// register access on a stopped tracee, system-call stops, seize with
// interrupt and listen, attach rules, what a tracer's exit does and a
// tracer's core dump with a tracee in its address space.
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

enum : long {
  NR_PTRACE = 26, NR_KILL = 37, NR_RT_SIGPROCMASK = 175, NR_SETRESUID = 208,
  TRACEME = 0, PEEKTEXT = 1, PEEKDATA = 2, PEEKUSR = 3, POKETEXT = 4, POKEDATA = 5, POKEUSR = 6, CONT = 7,
  SINGLESTEP = 9, GETREGS = 12, SETREGS = 13, GETFPREGS = 14, ATTACH = 16, DETACH = 17, SYSCALL = 24, SYSEMU = 31,
  GET_THREAD_AREA = 25, SETOPTIONS = 0x4200, GETEVENTMSG = 0x4201, GETSIGINFO = 0x4202, GETREGSET = 0x4204, SEIZE = 0x4206,
  INTERRUPT = 0x4207, LISTEN = 0x4208, PEEKSIGINFO = 0x4209, GETSIGMASK = 0x420a, SETSIGMASK = 0x420b, GET_SYSCALL_INFO = 0x420e,
  SIGKILL = 9, SIGTRAP = 5, SIGUSR1 = 10, SIGCHLD = 17, SIGSTOP = 19, WNOHANG = 1, WUNTRACED = 2,
  O_TRACESYSGOOD = 1, O_TRACEFORK = 2, O_TRACEEXEC = 0x10, O_EXITKILL = 0x100000,
  SIGSEGV = 11, CLONE_VM = 0x100, O_TRACEEXIT = 0x40,
};

long ptrace(long req, long pid, long addr = 0, long data = 0) { return sys::call(NR_PTRACE, req, pid, addr, data); }
long getpid() { return sys::call(sys::NR_GETPID); }
long kill(long pid, long sig) { return sys::call(NR_KILL, pid, sig); }
long stop_self() { return kill(getpid(), SIGSTOP); }
[[noreturn]] void sleep_forever() {
  struct { long s, ns; } t = {1, 0};
  for (;;) sys::call(sys::NR_NANOSLEEP, (long)&t, 0);
}
long wait_status(long pid, int options = 0) {
  int st = -1;
  long r = sys::wait4(pid, &st, options);
  return r == pid ? st : r == 0 ? -2 : -1;
}
// A child running fn; the parent gets its pid.
long spawn(int (*fn)(long), long arg = 0) {
  long pid = sys::fork();
  if (pid == 0) sys::exit(fn(arg));
  return pid;
}
void reap_killed(long pid) {
  kill(pid, SIGKILL);
  TAP_EXPECT_EQ(wait_status(pid), SIGKILL);
}

// Stop status words: (signal << 8) | 0x7f, an event in bits 16-23.
constexpr long stopped(long sig, long event = 0) { return (event << 16) | (sig << 8) | 0x7f; }

void traceme_exec() {
  long pid = spawn([](long) {
    if (ptrace(TRACEME, 0) != 0) return 10;
    if (ptrace(TRACEME, 0) != -1) return 11;  // already traced
    const char *argv[] = {"/t/staticpie", nullptr};
    const char *envp[] = {nullptr};
    sys::execve(argv[0], argv, envp);
    return 12;
  });
  TAP_EXPECT_EQ(wait_status(pid), stopped(SIGTRAP));
  int info[32] = {};
  TAP_EXPECT_EQ(ptrace(GETSIGINFO, pid, 0, (long)info), 0);
  TAP_EXPECT_EQ(info[0], SIGTRAP);
  TAP_EXPECT_EQ(ptrace(CONT, pid, 0, 0), 0);
  TAP_EXPECT_EQ(wait_status(pid), 0);
}

volatile unsigned int traced_word = 0x1234;

int stopped_then_check(long) {
  if (ptrace(TRACEME, 0)) return 10;
  long r = stop_self();  // the tracer rewrites the result register
  return r == 42 && traced_word == 0x5678 ? 0 : 1;
}

void memory_and_registers() {
  long pid = spawn(stopped_then_check);
  TAP_EXPECT_EQ(wait_status(pid), stopped(SIGSTOP));
  unsigned int v = 0;
  TAP_EXPECT_EQ(ptrace(PEEKDATA, pid, (long)&traced_word, (long)&v), 0);
  TAP_EXPECT_EQ(v, 0x1234);
  TAP_EXPECT_EQ(ptrace(POKEDATA, pid, (long)&traced_word, 0x5678), 0);
  TAP_EXPECT_EQ(ptrace(PEEKDATA, pid, 0, (long)&v), -5);  // unmapped
  // A poke reaches even the read-only text.
  TAP_EXPECT_EQ(ptrace(PEEKTEXT, pid, (long)&sleep_forever, (long)&v), 0);
  TAP_EXPECT_EQ(ptrace(POKETEXT, pid, (long)&sleep_forever, (long)v), 0);

  unsigned long regs[17] = {};
  TAP_EXPECT_EQ(ptrace(GETREGS, pid, 0, (long)regs), 0);
  TAP_EXPECT_EQ(regs[11], NR_KILL);  // orig_ax
  TAP_EXPECT_EQ(regs[13], 0x73);     // cs
  TAP_EXPECT_EQ(regs[16], 0x7b);     // ss
  TAP_EXPECT_EQ(ptrace(PEEKUSR, pid, 44, (long)&v), 0);
  TAP_EXPECT_EQ(v, NR_KILL);
  TAP_EXPECT_EQ(ptrace(PEEKUSR, pid, 276, (long)&v), 0);  // debug status
  TAP_EXPECT_EQ(v, 0xffff0ff0u);
  struct { long off, result; } peeks[] = {{2, -5}, {284, -5}, {280, 0}};
  for (auto &c : peeks) TAP_EXPECT_EQ(ptrace(PEEKUSR, pid, c.off, (long)&v), c.result);
  TAP_EXPECT_EQ(ptrace(POKEUSR, pid, 52, 0), -5);     // cs 0
  TAP_EXPECT_EQ(ptrace(POKEUSR, pid, 52, 0x70), -5);  // a kernel selector
  regs[6] = 42;                                       // ax
  TAP_EXPECT_EQ(ptrace(SETREGS, pid, 0, (long)regs), 0);

  unsigned long set[25] = {};
  struct { unsigned long *base; unsigned long len; } iov = {set, sizeof(set)};
  TAP_EXPECT_EQ(ptrace(GETREGSET, pid, 1, (long)&iov), 0);
  TAP_EXPECT_EQ(iov.len, 68);
  TAP_EXPECT_EQ(set[6], 42);
  iov.len = 6;
  TAP_EXPECT_EQ(ptrace(GETREGSET, pid, 1, (long)&iov), -22);
  iov.len = 68;
  TAP_EXPECT_EQ(ptrace(GETREGSET, pid, 0x999, (long)&iov), -22);

  unsigned int fp[27] = {};
  TAP_EXPECT_EQ(ptrace(GETFPREGS, pid, 0, (long)fp), 0);
  TAP_EXPECT_EQ(fp[0] & 0xffff, 0x37f);  // the initial x87 control word
  struct { unsigned int *base; unsigned long len; } fpiov = {fp, 200};
  TAP_EXPECT_EQ(ptrace(GETREGSET, pid, 2, (long)&fpiov), 0);
  TAP_EXPECT_EQ(fpiov.len, 108);

  int info[32] = {};
  TAP_EXPECT_EQ(ptrace(GETSIGINFO, pid, 0, (long)info), 0);
  TAP_EXPECT_EQ(info[0], SIGSTOP);
  unsigned long long mask;
  TAP_EXPECT_EQ(ptrace(GETSIGMASK, pid, 4, (long)&mask), -22);
  TAP_EXPECT_EQ(ptrace(GETSIGMASK, pid, 8, (long)&mask), 0);
  unsigned char sc[96] = {0xff};
  TAP_EXPECT_EQ(ptrace(GET_SYSCALL_INFO, pid, sizeof(sc), (long)sc), 24);  // a signal stop
  TAP_EXPECT_EQ(sc[0], 0);
  TAP_EXPECT_EQ(ptrace(CONT, pid, 0, 65), -5);
  TAP_EXPECT_EQ(ptrace(CONT, pid, 0, 0), 0);
  TAP_EXPECT_EQ(wait_status(pid), 0);
}

void syscall_stops() {
  long pid = spawn([](long) {
    if (ptrace(TRACEME, 0)) return 10;
    stop_self();
    long self = getpid();
    stop_self();
    return self > 0 ? 0 : 1;
  });
  TAP_EXPECT_EQ(wait_status(pid), stopped(SIGSTOP));
  TAP_EXPECT_EQ(ptrace(SETOPTIONS, pid, 0, 0x400), -22);
  TAP_EXPECT_EQ(ptrace(SETOPTIONS, pid, 0, O_TRACESYSGOOD), 0);
  unsigned char sc[96];
  unsigned int arch, msg = 0;
  unsigned long long nr, rval;
  // Entry of getpid, then its exit.
  TAP_EXPECT_EQ(ptrace(SYSCALL, pid, 0, 0), 0);
  TAP_EXPECT_EQ(wait_status(pid), stopped(SIGTRAP | 0x80));
  TAP_EXPECT_EQ(ptrace(GET_SYSCALL_INFO, pid, sizeof(sc), (long)sc), 80);
  __builtin_memcpy(&arch, sc + 4, 4);
  __builtin_memcpy(&nr, sc + 24, 8);
  TAP_EXPECT_EQ(sc[0], 1);
  TAP_EXPECT_EQ(arch, 0x40000003);
  TAP_EXPECT_EQ((long)nr, sys::NR_GETPID);
  TAP_EXPECT_EQ(ptrace(GETEVENTMSG, pid, 0, (long)&msg), 0);
  TAP_EXPECT_EQ(msg, 1);
  TAP_EXPECT_EQ(ptrace(SYSCALL, pid, 0, 0), 0);
  TAP_EXPECT_EQ(wait_status(pid), stopped(SIGTRAP | 0x80));
  TAP_EXPECT_EQ(ptrace(GET_SYSCALL_INFO, pid, sizeof(sc), (long)sc), 33);
  __builtin_memcpy(&rval, sc + 24, 8);
  TAP_EXPECT_EQ(sc[0], 2);
  TAP_EXPECT_EQ((long)rval, pid);
  TAP_EXPECT_EQ(sc[32], 0);  // not an error
  TAP_EXPECT_EQ(ptrace(GETEVENTMSG, pid, 0, (long)&msg), 0);
  TAP_EXPECT_EQ(msg, 2);
  // The exit stop's message is gone by the next, plain signal stop.
  TAP_EXPECT_EQ(ptrace(CONT, pid, 0, 0), 0);
  TAP_EXPECT_EQ(wait_status(pid), stopped(SIGSTOP));
  msg = 0xffff;
  TAP_EXPECT_EQ(ptrace(GETEVENTMSG, pid, 0, (long)&msg), 0);
  TAP_EXPECT_EQ(msg, 0);
  TAP_EXPECT_EQ(ptrace(CONT, pid, 0, 0), 0);
  TAP_EXPECT_EQ(wait_status(pid), 0);

  // Emulation: the call is not run and returns what the tracer wrote.
  pid = spawn([](long) {
    if (ptrace(TRACEME, 0)) return 10;
    stop_self();
    return getpid() == 77 ? 0 : 1;
  });
  TAP_EXPECT_EQ(wait_status(pid), stopped(SIGSTOP));
  TAP_EXPECT_EQ(ptrace(SYSEMU, pid, 0, 0), 0);
  TAP_EXPECT_EQ(wait_status(pid), stopped(SIGTRAP));
  TAP_EXPECT_EQ(ptrace(POKEUSR, pid, 24, 77), 0);  // ax
  TAP_EXPECT_EQ(ptrace(CONT, pid, 0, 0), 0);
  TAP_EXPECT_EQ(wait_status(pid), 0);

  // A signal given at the entry stop arrives before the call returns.
  pid = spawn([](long) {
    if (ptrace(TRACEME, 0)) return 10;
    stop_self();
    getpid();
    return 1;
  });
  TAP_EXPECT_EQ(wait_status(pid), stopped(SIGSTOP));
  TAP_EXPECT_EQ(ptrace(SYSCALL, pid, 0, 0), 0);
  TAP_EXPECT_EQ(wait_status(pid), stopped(SIGTRAP));
  TAP_EXPECT_EQ(ptrace(CONT, pid, 0, SIGUSR1), 0);
  TAP_EXPECT_EQ(wait_status(pid), stopped(SIGUSR1));
  TAP_EXPECT_EQ(ptrace(CONT, pid, 0, SIGUSR1), 0);
  TAP_EXPECT_EQ(wait_status(pid), SIGUSR1);
}

// One instruction, then the trap; the tracer's trap flag stays out of sight.
void single_step() {
  long pid = spawn([](long) {
    if (ptrace(TRACEME, 0)) return 10;
    stop_self();
    return 0;
  });
  TAP_EXPECT_EQ(wait_status(pid), stopped(SIGSTOP));
  unsigned long before[17] = {}, after[17] = {};
  TAP_EXPECT_EQ(ptrace(GETREGS, pid, 0, (long)before), 0);
  TAP_EXPECT_EQ(ptrace(SINGLESTEP, pid, 0, 0), 0);
  TAP_EXPECT_EQ(wait_status(pid), stopped(SIGTRAP));
  TAP_EXPECT_EQ(ptrace(GETREGS, pid, 0, (long)after), 0);
  TAP_EXPECT_TRUE(after[12] != before[12]);
  TAP_EXPECT_EQ(after[14] & 0x100, 0);
  TAP_EXPECT_EQ(ptrace(CONT, pid, 0, 0), 0);
  TAP_EXPECT_EQ(wait_status(pid), 0);
}

int idle(long) { sleep_forever(); }

// Exec and fork events, and the new child traced from its first instruction.
void events() {
  long pid = spawn([](long) {
    if (ptrace(TRACEME, 0)) return 10;
    stop_self();
    long child = sys::fork();
    if (child == 0) sys::exit(3);
    if (wait_status(child) != 0x300) return 11;
    const char *argv[] = {"/t/staticpie", nullptr};
    const char *envp[] = {nullptr};
    sys::execve(argv[0], argv, envp);
    return 12;
  });
  TAP_EXPECT_EQ(wait_status(pid), stopped(SIGSTOP));
  TAP_EXPECT_EQ(ptrace(SETOPTIONS, pid, 0, O_TRACEFORK | O_TRACEEXEC), 0);
  TAP_EXPECT_EQ(ptrace(CONT, pid, 0, 0), 0);
  TAP_EXPECT_EQ(wait_status(pid), stopped(SIGTRAP, 1));
  unsigned int child = 0, old_id = 0;
  TAP_EXPECT_EQ(ptrace(GETEVENTMSG, pid, 0, (long)&child), 0);
  TAP_EXPECT_TRUE(child > 0);
  TAP_EXPECT_EQ(wait_status(child), stopped(SIGSTOP));  // traced too, stopped at its start
  TAP_EXPECT_EQ(ptrace(CONT, child, 0, 0), 0);
  TAP_EXPECT_EQ(ptrace(CONT, pid, 0, 0), 0);
  TAP_EXPECT_EQ(wait_status(child), 0x300);  // the tracer sees it exit first
  TAP_EXPECT_EQ(wait_status(pid), stopped(SIGCHLD));  // then its parent's SIGCHLD
  TAP_EXPECT_EQ(ptrace(CONT, pid, 0, 0), 0);
  TAP_EXPECT_EQ(wait_status(pid), stopped(SIGTRAP, 4));
  TAP_EXPECT_EQ(ptrace(GETEVENTMSG, pid, 0, (long)&old_id), 0);
  TAP_EXPECT_EQ(old_id, pid);
  TAP_EXPECT_EQ(ptrace(CONT, pid, 0, 0), 0);
  TAP_EXPECT_EQ(wait_status(pid), 0);
}

// Queued signals seen through peek, the mask read and written, the thread areas.
void signal_state() {
  long pid = spawn([](long) {
    if (ptrace(TRACEME, 0)) return 10;
    unsigned long long usr1 = 1ull << 9;
    sys::call(NR_RT_SIGPROCMASK, 0, (long)&usr1, 0, 8);  // block SIGUSR1
    kill(getpid(), SIGUSR1);
    stop_self();
    return 0;
  });
  TAP_EXPECT_EQ(wait_status(pid), stopped(SIGSTOP));
  // kill() queued it for the process, not the thread.
  struct { unsigned long long off; unsigned int flags; int nr; } arg = {0, 1, 4};
  int records[4][32] = {};
  TAP_EXPECT_EQ(ptrace(PEEKSIGINFO, pid, (long)&arg, (long)records), 1);
  TAP_EXPECT_EQ(records[0][0], SIGUSR1);
  arg.flags = 0;
  TAP_EXPECT_EQ(ptrace(PEEKSIGINFO, pid, (long)&arg, (long)records), 0);
  struct { unsigned long long off; unsigned int flags; int nr; } bad[] = {{0, 2, 1}, {0, 0, -1}};
  for (auto &b : bad) TAP_EXPECT_EQ(ptrace(PEEKSIGINFO, pid, (long)&b, (long)records), -22);
  arg = {1ull << 32, 0, 1};
  TAP_EXPECT_EQ(ptrace(PEEKSIGINFO, pid, (long)&arg, (long)records), 0);
  unsigned long long mask = 0, all = ~0ull;
  TAP_EXPECT_EQ(ptrace(GETSIGMASK, pid, 8, (long)&mask), 0);
  TAP_EXPECT_EQ(mask, 1ull << 9);
  TAP_EXPECT_EQ(ptrace(SETSIGMASK, pid, 8, (long)&all), 0);
  TAP_EXPECT_EQ(ptrace(GETSIGMASK, pid, 8, (long)&mask), 0);
  TAP_EXPECT_EQ(mask, ~((1ull << 8) | (1ull << 18)));  // never SIGKILL or SIGSTOP
  unsigned int desc[4] = {};
  TAP_EXPECT_EQ(ptrace(GET_THREAD_AREA, pid, 6, (long)desc), 0);
  TAP_EXPECT_EQ(desc[0], 6);
  TAP_EXPECT_EQ(ptrace(GET_THREAD_AREA, pid, -1, (long)desc), -5);
  TAP_EXPECT_EQ(ptrace(GET_THREAD_AREA, pid, 9, (long)desc), -22);
  reap_killed(pid);
}

void seize_interrupt_listen() {
  long pid = spawn(idle);
  struct { long addr, data, result; } bad[] = {{1, 0, -5}, {0, 0x400, -5}, {0, 0x200000, -22}};
  for (auto &c : bad) TAP_EXPECT_EQ(ptrace(SEIZE, pid, c.addr, c.data), c.result);
  TAP_EXPECT_EQ(ptrace(SEIZE, pid, 0, 0), 0);
  TAP_EXPECT_EQ(ptrace(SEIZE, pid, 0, 0), -1);  // already traced
  TAP_EXPECT_EQ(ptrace(LISTEN, pid), -3);       // not in a stop
  TAP_EXPECT_EQ(ptrace(INTERRUPT, pid), 0);
  TAP_EXPECT_EQ(wait_status(pid), stopped(SIGTRAP, 0x80));
  int info[32] = {};
  TAP_EXPECT_EQ(ptrace(GETSIGINFO, pid, 0, (long)info), 0);
  TAP_EXPECT_EQ(info[2], 0x8005);
  TAP_EXPECT_EQ(ptrace(LISTEN, pid), 0);
  TAP_EXPECT_EQ(wait_status(pid, WNOHANG), -2);  // listening: nothing to report
  reap_killed(pid);
}

void attach_rules() {
  long other = spawn(idle);
  long checker = spawn(
      [](long other_pid) {
        if (ptrace(ATTACH, 29999) != -3) return 1;
        if (ptrace(ATTACH, getpid()) != -1) return 2;
        if (sys::call(NR_SETRESUID, 1000, 1000, 1000)) return 3;
        if (ptrace(ATTACH, other_pid) != -1) return 4;  // another user's task
        sys::prctl(4, 1);  // dumpable again after the id change, so its child may be traced
        long own = spawn(idle);
        if (ptrace(ATTACH, own) != 0) return 5;
        if (wait_status(own) != stopped(SIGSTOP)) return 6;
        if (ptrace(LISTEN, own) != -5) return 7;  // attached, not seized
        if (ptrace(DETACH, own, 0, 0) != 0) return 8;
        kill(own, SIGKILL);
        return wait_status(own) == SIGKILL ? 0 : 9;
      },
      other);
  TAP_EXPECT_EQ(wait_status(checker), 0);
  reap_killed(other);

  // Attaching to a stopped process returns once wait shows the trace stop.
  long stopped_child = spawn([](long) {
    stop_self();
    return idle(0);
  });
  TAP_EXPECT_EQ(wait_status(stopped_child, WUNTRACED), stopped(SIGSTOP));
  long tracer = spawn(
      [](long pid) {
        if (ptrace(ATTACH, pid) != 0) return 1;
        return wait_status(pid, WNOHANG) == stopped(SIGSTOP) ? 0 : 2;
      },
      stopped_child);
  TAP_EXPECT_EQ(wait_status(tracer), 0);
  reap_killed(stopped_child);
}

void tracer_exit() {
  // With the exit-kill option the tracee dies with its tracer.
  long victim = spawn(idle);
  long tracer = spawn([](long pid) { return (int)-ptrace(SEIZE, pid, 0, O_EXITKILL); }, victim);
  TAP_EXPECT_EQ(wait_status(tracer), 0);
  TAP_EXPECT_EQ(wait_status(victim), SIGKILL);
  // Without it the tracee is let go and runs on.
  long survivor = spawn(idle);
  tracer = spawn(
      [](long pid) {
        if (ptrace(SEIZE, pid, 0, 0) || ptrace(INTERRUPT, pid)) return 1;
        return wait_status(pid) == stopped(SIGTRAP, 0x80) ? 0 : 2;
      },
      survivor);
  TAP_EXPECT_EQ(wait_status(tracer), 0);
  TAP_EXPECT_EQ(wait_status(survivor, WNOHANG | WUNTRACED), -2);
  TAP_EXPECT_EQ(kill(survivor, 0), 0);
  reap_killed(survivor);
}

// A tracer that dumps core while its tracee shares its address space: the
// dump kills the tracee, whose exit event must not stop and hold the dump.
void core_dump_with_tracee() {
  long tracer = spawn([](long) {
    static unsigned char stack[16384];
    long child = thread_spawn(CLONE_VM | SIGCHLD, stack + sizeof(stack), [](void *) -> int {
      if (ptrace(TRACEME, 0)) return 10;
      stop_self();
      sleep_forever();
    }, nullptr);
    if (child < 0) return 1;
    if (wait_status(child) != stopped(SIGSTOP)) return 2;
    if (ptrace(SETOPTIONS, child, 0, O_TRACEEXIT) || ptrace(CONT, child, 0, 0)) return 3;
    volatile int *nowhere = nullptr;
    asm("" : "+r"(nowhere));
    *nowhere = 1;
    return 4;
  });
  TAP_EXPECT_EQ(wait_status(tracer) & 0x7f, SIGSEGV);
}

const tap::test_case cases[] = {
    {"traceme_exec", traceme_exec},
    {"memory_and_registers", memory_and_registers},
    {"syscall_stops", syscall_stops},
    {"single_step", single_step},
    {"events", events},
    {"signal_state", signal_state},
    {"seize_interrupt_listen", seize_interrupt_listen},
    {"attach_rules", attach_rules},
    {"tracer_exit", tracer_exit},
    {"core_dump_with_tracee", core_dump_with_tracee},
};

}  // namespace

extern "C" int main(int argc, char **argv, char **envp, unsigned long *auxv) {
  tap::run("trace", cases, sizeof(cases) / sizeof(cases[0]));
}
