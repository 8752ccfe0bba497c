// Signals without handlers running: sending in its five forms, actions in
// the three layouts, masks, pending sets, synchronous waits (with the
// 128-byte record's guard bytes), the alternate stack, and pause and
// suspension ended by a fatal signal.
#include "conf.h"

using namespace conf;

namespace {

// These are the i386 Linux numbers, the ones the case table at the end repeats as text: kill is 37
// here and "37" there.
enum : long {
  NR_EXIT = 1, NR_FORK = 2, NR_PAUSE = 29, NR_KILL = 37, NR_SIGNAL = 48, NR_SIGACTION = 67, NR_SIGSUSPEND = 72,
  NR_SIGPENDING = 73, NR_WAIT4 = 114, NR_SIGPROCMASK = 126, NR_RT_SIGACTION = 174, NR_RT_SIGPROCMASK = 175,
  NR_RT_SIGPENDING = 176, NR_RT_SIGTIMEDWAIT_TIME32 = 177, NR_RT_SIGQUEUEINFO = 178, NR_RT_SIGSUSPEND = 179,
  NR_SIGALTSTACK = 186, NR_GETTID = 224, NR_TKILL = 238, NR_TGKILL = 270, NR_RT_TGSIGQUEUEINFO = 335,
  NR_RT_SIGTIMEDWAIT = 421, NR_GETPID = 20,
};
constexpr long SIGUSR1 = 10, SIGUSR2 = 12, SIGTERM = 15, SIGKILL = 9;
// Signal n sits at bit n - 1, so SIGUSR1 (10) gives 0x200 and SIGKILL (9) gives 0x100. The 64-bit
// constant keeps the shift valid for signals 33 to 64.
constexpr unsigned long long bit(int sig) { return 1ULL << (sig - 1); }

// The new mask replaces the old one entirely, so a signal left out of the set is unblocked, and a
// pending one is then delivered at once. block(0) opens everything.
void block(unsigned long long set) { sc(NR_RT_SIGPROCMASK, 2, (long)&set, 0, 8); }  // sets the mask

// Gives the raw wait status: a death by signal shows its number in the low seven bits, an exit
// code sits eight bits higher. It stays -1 if the wait fails.
int reap(long pid) {
  int status = -1;
  sc(NR_WAIT4, pid, (long)&status, 0, 0);
  return status;
}

void sending() {
  long me = sc(NR_GETPID);
  // Signal 0 only checks that the target exists and may be signalled; nothing is sent.
  TAP_EXPECT_EQ(sc(NR_KILL, me, 0), 0);
  TAP_EXPECT_EQ(sc(NR_KILL, 0x3fffffff, 0), -3);
  TAP_EXPECT_EQ(sc(NR_KILL, me, 65), -22);
  // Both must be blocked before they are sent, as their default action would end the process.
  // Blocked, they stay pending for the checks below.
  block(bit(SIGUSR1) | bit(SIGUSR2));
  TAP_EXPECT_EQ(sc(NR_KILL, me, SIGUSR1), 0);
  TAP_EXPECT_EQ(sc(NR_TKILL, sc(NR_GETTID), SIGUSR2), 0);
  TAP_EXPECT_EQ(sc(NR_TKILL, 0, SIGUSR2), -22);
  TAP_EXPECT_EQ(sc(NR_TGKILL, me, me, 0), 0);
  TAP_EXPECT_EQ(sc(NR_TGKILL, me, me, 65), -22);
  TAP_EXPECT_EQ(sc(NR_TGKILL, 0, me, 0), -22);
  unsigned long long pending = 0;
  TAP_EXPECT_EQ(sc(NR_RT_SIGPENDING, (long)&pending, 8), 0);
  TAP_EXPECT_EQ(pending, bit(SIGUSR1) | bit(SIGUSR2));
  TAP_EXPECT_EQ(sc(NR_RT_SIGPENDING, (long)&pending, 16), -22);
  // The old call fills one 32-bit word, signals 1 to 32 only, hence the narrowing cast in the
  // comparison.
  unsigned long old_pending = 0;
  TAP_EXPECT_EQ(sc(NR_SIGPENDING, (long)&old_pending), 0);
  TAP_EXPECT_EQ(old_pending, (unsigned long)(bit(SIGUSR1) | bit(SIGUSR2)));
  // Queued with a record: to itself any code below 0 goes.
  int info[32] = {};
  // The record is 32 ints, 128 bytes: word 0 is the signal number and word 2 the code that tells
  // who sent it.
  info[0] = SIGUSR1;
  info[2] = -1;  // queued by a program
  // SIGUSR1 is still pending from the kill above and a standard signal is not queued twice, so the
  // 0 shows that the request was accepted, not that a second instance exists.
  TAP_EXPECT_EQ(sc(NR_RT_SIGQUEUEINFO, me, SIGUSR1, (long)info), 0);
  TAP_EXPECT_EQ(sc(NR_RT_TGSIGQUEUEINFO, me, me, SIGUSR1, (long)info), 0);
  info[2] = 0;  // another process may not be sent a code of the kernel's
  // Call 64 is getppid; the parent serves as the other process, and since both sends are refused
  // with EPERM it receives nothing.
  long parent = sc(64);
  TAP_EXPECT_EQ(sc(NR_RT_SIGQUEUEINFO, parent, SIGUSR1, (long)info), -1);
  TAP_EXPECT_EQ(sc(NR_RT_TGSIGQUEUEINFO, parent, parent, SIGUSR1, (long)info), -1);
  TAP_EXPECT_EQ(sc(NR_RT_SIGQUEUEINFO, me, 65, (long)info), -22);
}

// Waiting for a blocked signal: the record is 128 bytes.
void synchronous_waits() {
  block(bit(SIGUSR1));
  long me = sc(NR_GETPID);
  unsigned long long set = bit(SIGUSR1);
  struct { long long sec, nsec; } zero = {0, 0};
  // A zero time-out makes the wait a poll: with nothing pending it gives EAGAIN at once.
  TAP_EXPECT_EQ(sc(NR_RT_SIGTIMEDWAIT, (long)&set, 0, (long)&zero, 8), -11);
  // A successful wait consumes the signal, so each one needs its own kill first. Without it the
  // waits with a null time-out would sleep for good.
  sc(NR_KILL, me, SIGUSR1);
  TAP_EXPECT_TRUE(guarded(128, SIGUSR1, [](void *b) {
    unsigned long long s = bit(SIGUSR1);
    return sc(NR_RT_SIGTIMEDWAIT, (long)&s, (long)b, 0, 8);
  }));
  sc(NR_KILL, me, SIGUSR1);
  int info[32];
  TAP_EXPECT_EQ(sc(NR_RT_SIGTIMEDWAIT, (long)&set, (long)info, 0, 8), SIGUSR1);
  TAP_EXPECT_EQ(info[0], SIGUSR1);
  TAP_EXPECT_EQ(info[2], 0);  // sent by kill
  TAP_EXPECT_EQ(info[3], me);
  // Nanoseconds must stay below 1000000000, so bad32 is one past the largest valid value.
  struct { long sec, nsec; } zero32 = {0, 0}, bad32 = {0, 1000000000};
  TAP_EXPECT_EQ(sc(NR_RT_SIGTIMEDWAIT_TIME32, (long)&set, 0, (long)&zero32, 8), -11);
  TAP_EXPECT_EQ(sc(NR_RT_SIGTIMEDWAIT_TIME32, (long)&set, 0, (long)&bad32, 8), -22);
  sc(NR_KILL, me, SIGUSR1);
  TAP_EXPECT_EQ(sc(NR_RT_SIGTIMEDWAIT_TIME32, (long)&set, 0, (long)&zero32, 8), SIGUSR1);
  TAP_EXPECT_EQ(sc(NR_RT_SIGTIMEDWAIT, (long)&set, 0, (long)&zero, 4), -22);
}

void actions_and_masks() {
  // Handler 1 means ignore and 0 the default. The call returns the previous handler, so the next
  // line both sees the 1 and restores the default.
  TAP_EXPECT_EQ(sc(NR_SIGNAL, SIGUSR1, 1), 0);  // ignore; the old one was the default
  TAP_EXPECT_EQ(sc(NR_SIGNAL, SIGUSR1, 0), 1);
  TAP_EXPECT_EQ(sc(NR_SIGNAL, SIGKILL, 1), -22);
  // This layout has the 64-bit mask last; the old one further down has a 32-bit mask in second
  // place, so the two records are not interchangeable.
  struct { unsigned long handler, flags, restorer; unsigned long long mask; } act = {1, 0, 0, bit(SIGUSR2)}, old;
  TAP_EXPECT_EQ(sc(NR_RT_SIGACTION, SIGUSR1, (long)&act, 0, 8), 0);
  TAP_EXPECT_EQ(sc(NR_RT_SIGACTION, SIGUSR1, 0, (long)&old, 8), 0);
  TAP_EXPECT_EQ(old.handler, 1ul);
  TAP_EXPECT_EQ(old.mask, bit(SIGUSR2));
  TAP_EXPECT_EQ(sc(NR_RT_SIGACTION, SIGUSR1, (long)&act, 0, 4), -22);
  TAP_EXPECT_EQ(sc(NR_RT_SIGACTION, SIGKILL, (long)&act, 0, 8), -22);
  TAP_EXPECT_EQ(sc(NR_RT_SIGACTION, 0, 0, (long)&old, 8), -22);
  struct { unsigned long handler, mask, flags, restorer; } oact = {0, 0, 0, 0}, oold;
  // Both calls work on the same action: the old layout reads back the ignore set through the new
  // one, while oact restores the default.
  TAP_EXPECT_EQ(sc(NR_SIGACTION, SIGUSR1, (long)&oact, (long)&oold), 0);
  TAP_EXPECT_EQ(oold.handler, 1ul);
  TAP_EXPECT_EQ(sc(NR_SIGACTION, SIGKILL, (long)&oact, 0), -22);
  unsigned long long set = bit(SIGUSR1) | bit(SIGKILL), got = 0;
  TAP_EXPECT_EQ(sc(NR_RT_SIGPROCMASK, 0, (long)&set, 0, 8), 0);
  // With a null set the mask is only read, and the first argument has no effect.
  TAP_EXPECT_EQ(sc(NR_RT_SIGPROCMASK, 0, 0, (long)&got, 8), 0);
  TAP_EXPECT_EQ(got, bit(SIGUSR1));  // SIGKILL cannot be blocked
  TAP_EXPECT_EQ(sc(NR_RT_SIGPROCMASK, 3, (long)&set, 0, 8), -22);
  TAP_EXPECT_EQ(sc(NR_RT_SIGPROCMASK, 0, (long)&set, 0, 4), -22);
  unsigned long oset = bit(SIGUSR2), ogot = 0;
  TAP_EXPECT_EQ(sc(NR_SIGPROCMASK, 2, (long)&oset, (long)&ogot), 0);  // set the mask
  TAP_EXPECT_EQ(ogot, (unsigned long)bit(SIGUSR1));
  TAP_EXPECT_EQ(sc(NR_SIGPROCMASK, 7, (long)&oset, 0), -22);
}

void alternate_stack() {
  static char stack[8192];
  struct { void *sp; int flags; unsigned long size; } ss = {stack, 0, sizeof(stack)}, old;
  TAP_EXPECT_EQ(sc(NR_SIGALTSTACK, (long)&ss, 0), 0);
  TAP_EXPECT_EQ(sc(NR_SIGALTSTACK, 0, (long)&old), 0);
  TAP_EXPECT_TRUE(old.sp == stack && old.size == sizeof(stack) && old.flags == 0);
  ss.size = 1024;
  TAP_EXPECT_EQ(sc(NR_SIGALTSTACK, (long)&ss, 0), -12);  // below the minimum
  // 0x10 is no known mode, so the size being valid again does not help.
  ss = {stack, 0x10, sizeof(stack)};
  TAP_EXPECT_EQ(sc(NR_SIGALTSTACK, (long)&ss, 0), -22);
  ss = {nullptr, 2, 0};  // disabled
  TAP_EXPECT_EQ(sc(NR_SIGALTSTACK, (long)&ss, 0), 0);
  sc(NR_SIGALTSTACK, 0, (long)&old);
  TAP_EXPECT_EQ(old.flags, 2);
}

// pause and both suspensions sleep until a signal comes; SIGTERM's default
// action ends them.
void sleeping_until_signalled() {
  for (int kind = 0; kind < 3; kind++) {
    long pid = sc(NR_FORK);
    if (pid == 0) {
      // Blocked first, a SIGTERM that comes early stays pending until a suspension opens the mask
      // and sleeps in one step. For pause the mask is opened beforehand, and an early signal
      // simply ends the child with the same status.
      block(bit(SIGTERM));
      unsigned long long none = 0;
      unsigned long none32 = 0;
      if (kind == 0) {
        block(0);
        sc(NR_PAUSE);
      } else if (kind == 1) {
        sc(NR_RT_SIGSUSPEND, (long)&none, 8);
      } else {
        // On i386 the old call takes its mask as the third argument; the first two are ignored.
        sc(NR_SIGSUSPEND, 0, 0, none32);
      }
      // Reached only if the sleep returned; the parent would then see 50 << 8 = 12800 instead of
      // 15.
      sc(NR_EXIT, 50);
    }
    struct { long sec, nsec; } t = {0, 20000000};
    sys::call(sys::NR_NANOSLEEP, (long)&t, 0);
    TAP_EXPECT_EQ(sc(NR_KILL, pid, SIGTERM), 0);
    TAP_EXPECT_EQ(reap(pid), SIGTERM);
  }
  unsigned long long none = 0;
  // The wrong set size is refused before any sleep, so the caller does not hang here.
  TAP_EXPECT_EQ(sc(NR_RT_SIGSUSPEND, (long)&none, 4), -22);
}

// Handlers return through the frame's restorer: rt_sigreturn after an
// information frame, sigreturn after the old one; with no frame to read
// either kills the caller with SIGSEGV.
extern "C" {
int handled_sig;
int handled_info_sig;
void rt_handler(int sig, int *info, void *uc) {
  handled_sig = sig;
  handled_info_sig = info[0];
}
void old_handler(int sig) { handled_sig = sig; }
void conf_rt_restorer();
void conf_old_restorer();
}
// The handler's own return has already popped the restorer's address. The old frame still has the
// signal number on top, which must be popped before call 119 finds its frame; the information
// frame is used as it stands. Neither call returns here: the saved registers are reloaded from the
// frame.
asm(".text\n"
    "conf_rt_restorer:\n\tmovl $173, %eax\n\tint $0x80\n"
    "conf_old_restorer:\n\tpopl %eax\n\tmovl $119, %eax\n\tint $0x80\n");

void handler_returns() {
  constexpr unsigned long SA_SIGINFO = 4, SA_RESTORER = 0x04000000;
  long me = sc(NR_GETPID);
  // SA_SIGINFO selects the information frame, so it must be paired with the restorer that makes
  // call 173; the old handler below goes with the other one.
  struct { void *handler; unsigned long flags; void *restorer; unsigned long long mask; } act = {
      (void *)rt_handler, SA_SIGINFO | SA_RESTORER, (void *)conf_rt_restorer, 0};
  TAP_EXPECT_EQ(sc(NR_RT_SIGACTION, SIGUSR1, (long)&act, 0, 8), 0);
  long r = sc(NR_KILL, me, SIGUSR1);
  TAP_EXPECT_EQ(r, 0);  // the call's own result survives the handler
  TAP_EXPECT_EQ(handled_sig, SIGUSR1);
  TAP_EXPECT_EQ(handled_info_sig, SIGUSR1);
  struct { void *handler; unsigned long mask, flags; void *restorer; } oact = {
      (void *)old_handler, 0, SA_RESTORER, (void *)conf_old_restorer};
  handled_sig = 0;
  TAP_EXPECT_EQ(sc(NR_SIGACTION, SIGUSR2, (long)&oact, 0), 0);
  TAP_EXPECT_EQ(sc(NR_KILL, me, SIGUSR2), 0);
  TAP_EXPECT_EQ(handled_sig, SIGUSR2);
  const long returns[] = {173, 119};
  for (long nr : returns) {
    long pid = sc(NR_FORK);
    if (pid == 0) {  // with the stack on an unmapped page: no frame to read
      // The middle of the page leaves room on both sides, so the frame lookup just below the stack
      // pointer still hits unmapped memory.
      unsigned long sp = unmapped() + 2048;
      asm volatile("movl %0, %%esp\n\tint $0x80" : : "r"(sp), "a"(nr) : "memory");
    }
    // The comparison is with the whole status, so a core-dump bit (0x80) would fail it too.
    TAP_EXPECT_EQ(reap(pid), 11);
  }
}

void signal_pointers() {
  // The number after the arguments is the index of the pointer under test. The last field is false
  // in the rows where null is a valid way to leave that argument out.
  static const fault_row rows[] = {
      {NR_RT_SIGACTION, {SIGUSR1, 0, 0, 8}, 1, false},
      {NR_RT_SIGACTION, {SIGUSR1, 0, 0, 8}, 2, false},
      {NR_SIGACTION, {SIGUSR1, 0, 0}, 1, false},
      {NR_SIGACTION, {SIGUSR1, 0, 0}, 2, false},
      {NR_RT_SIGPROCMASK, {0, 0, 0, 8}, 1, false},
      {NR_RT_SIGPROCMASK, {0, 0, 0, 8}, 2, false},
      {NR_SIGPROCMASK, {0, 0, 0}, 1, false},
      {NR_SIGPROCMASK, {0, 0, 0}, 2, false},
      {NR_RT_SIGPENDING, {0, 8}, 0, true},
      {NR_SIGPENDING, {0}, 0, true},
      {NR_RT_SIGTIMEDWAIT, {0, 0, 0, 8}, 0, true},
      {NR_RT_SIGTIMEDWAIT_TIME32, {0, 0, 0, 8}, 0, true},
      {NR_RT_SIGQUEUEINFO, {1, SIGUSR1, 0}, 2, true},
      {NR_RT_TGSIGQUEUEINFO, {1, 1, SIGUSR1, 0}, 3, true},
      {NR_RT_SIGSUSPEND, {0, 8}, 0, true},
      {NR_SIGALTSTACK, {0, 0}, 0, false},
      {NR_SIGALTSTACK, {0, 0}, 1, false},
  };
  CONF_FAULTS(rows);
  // With a signal pending, the wait's record and time-out pointers are checked.
  block(bit(SIGUSR1));
  long me = sc(NR_GETPID);
  unsigned long long set = bit(SIGUSR1);
  const unsigned long bad[] = {unmapped(), KERNEL_ADDR};
  for (unsigned long b : bad) {
    // The time-out is read before any signal is taken, so this faults whether or not one is
    // pending.
    TAP_EXPECT_EQ(sc(NR_RT_SIGTIMEDWAIT, (long)&set, 0, (long)b, 8), -14);
    // The next wait has no time-out and needs a pending signal. It takes the signal before the
    // record fails to be written, so each round sends a new one.
    sc(NR_KILL, me, SIGUSR1);
    TAP_EXPECT_EQ(sc(NR_RT_SIGTIMEDWAIT, (long)&set, (long)b, 0, 8), -14);
  }
}

// The text beside each case lists the call numbers it exercises; helper calls such as getpid (20)
// are left out.
const conf_case cases[] = {
    {"sending", sending, "37 238 270 176 73 178 335"},
    {"synchronous_waits", synchronous_waits, "421 177"},
    {"actions_and_masks", actions_and_masks, "48 174 67 175 126"},
    {"alternate_stack", alternate_stack, "186"},
    {"sleeping_until_signalled", sleeping_until_signalled, "29 179 72"},
    {"handler_returns", handler_returns, "173 119"},
    {"signal_pointers", signal_pointers, ""},
};

}  // namespace

CONF_AREA(area_signals, "signals", cases);
