// select, poll and file control from user space: a closed descriptor in a
// select set, poll records with descriptor -1 and a closed one, the time
// left written back, a poll stopped and continued by its parent that goes
// on to its first end time, one interrupted by a handled signal that
// returns -EINTR, and SIGIO with a real-time signal from a pipe
// in asynchronous mode, read back with sigtimedwait.
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

enum : long {
  NR_KILL = 37, NR_PIPE = 42, NR_FCNTL = 55, NR_GETTIMEOFDAY = 78, NR_SELECT = 142, NR_POLL = 168,
  NR_RT_SIGACTION = 174, NR_RT_SIGPROCMASK = 175, NR_RT_SIGTIMEDWAIT = 177,
};
enum : long { F_SETFL = 4, F_SETOWN = 8, F_SETSIG = 10, O_ASYNC = 0x2000 };
enum : long { SIGUSR1 = 10, SIGCONT = 18, SIGSTOP = 19, SIGRT = 33 };
constexpr int WUNTRACED = 2;

struct pollfd {
  int fd;
  short events, revents;
};
struct timeval {
  long sec, usec;
};
struct timespec {
  long sec, nsec;
};

long now_us() {
  timeval tv;
  sys::call(NR_GETTIMEOFDAY, (long)&tv, 0);
  return tv.sec * 1000000 + tv.usec;
}

void select_closed_descriptor() {
  unsigned long in = 1ul << 20;
  timeval tv = {5, 0};
  TAP_EXPECT_EQ(sys::call(NR_SELECT, 21, (long)&in, 0, 0, (long)&tv), -9);
}

void poll_negative_and_closed() {
  pollfd fds[3] = {{-1, 1, 0x55}, {40, 1, 0}, {1, 4, 0}};
  TAP_EXPECT_EQ(sys::call(NR_POLL, (long)fds, 3, 0), 2);
  TAP_EXPECT_EQ(fds[0].revents, 0);
  TAP_EXPECT_EQ(fds[1].revents, 0x20);  // POLLNVAL
  TAP_EXPECT_EQ(fds[2].revents, 4);     // the console is writable
}

void timeout_written_back() {
  timeval tv = {0, 30000};
  long t0 = now_us();
  TAP_EXPECT_EQ(sys::call(NR_SELECT, 0, 0, 0, 0, (long)&tv), 0);
  TAP_EXPECT_TRUE(now_us() - t0 >= 30000);
  TAP_EXPECT_EQ(tv.sec, 0);
  TAP_EXPECT_EQ(tv.usec, 0);
}

// The child polls nothing for 1.5 s; stopped and continued meanwhile, its
// poll is restarted and still returns 0 once the time is up.
int sleeping_poll(void *) {
  long t0 = now_us();
  long r = sys::call(NR_POLL, 0, 0, 1500);
  if (r != 0) return 10;
  if (now_us() - t0 < 1500000) return 11;
  return 0;
}

void stop_and_continue_restart_poll() {
  long pid = sys::fork();
  if (pid == 0) sys::exit(sleeping_poll(nullptr));
  TAP_EXPECT_TRUE(pid > 0);
  timespec pause = {0, 300000000};
  sys::call(sys::NR_NANOSLEEP, (long)&pause, 0);
  TAP_EXPECT_EQ(sys::call(NR_KILL, pid, SIGSTOP), 0);
  int status = -1;
  TAP_EXPECT_EQ(sys::wait4(pid, &status, WUNTRACED), pid);
  TAP_EXPECT_EQ(status & 0xff, 0x7f);  // stopped
  sys::call(sys::NR_NANOSLEEP, (long)&pause, 0);
  TAP_EXPECT_EQ(sys::call(NR_KILL, pid, SIGCONT), 0);
  TAP_EXPECT_EQ(sys::wait4(pid, &status, 0), pid);
  TAP_EXPECT_EQ(status, 0);
}

// With a handler the interrupted poll returns -EINTR instead of restarting.
struct kaction {
  void *handler;
  unsigned long flags;
  void *restorer;
  unsigned long long mask;
};
volatile int handled;
void on_usr1(int) { handled = 1; }

int interrupted_poll(void *) {
  kaction a = {(void *)on_usr1, 0, nullptr, 0};
  if (sys::call(NR_RT_SIGACTION, SIGUSR1, (long)&a, 0, 8)) return 12;
  long r = sys::call(NR_POLL, 0, 0, 5000);
  if (r != -4) return 13;
  return handled ? 0 : 14;
}

void handler_turns_restart_into_eintr() {
  long pid = sys::fork();
  if (pid == 0) sys::exit(interrupted_poll(nullptr));
  TAP_EXPECT_TRUE(pid > 0);
  timespec pause = {0, 300000000};
  sys::call(sys::NR_NANOSLEEP, (long)&pause, 0);
  TAP_EXPECT_EQ(sys::call(NR_KILL, pid, SIGUSR1), 0);
  int status = -1;
  TAP_EXPECT_EQ(sys::wait4(pid, &status, 0), pid);
  TAP_EXPECT_EQ(status, 0);
}

// siginfo: signo, errno, code, then band and descriptor for I/O signals.
struct siginfo {
  int signo, error, code;
  long band;
  int fd;
  int pad[27];
};

void sigio_from_a_pipe() {
  int fds[2];
  TAP_EXPECT_EQ(sys::call(NR_PIPE, (long)fds), 0);
  unsigned long long set = 1ull << (SIGRT - 1);
  TAP_EXPECT_EQ(sys::call(NR_RT_SIGPROCMASK, 0, (long)&set, 0, 8), 0);  // block it
  TAP_EXPECT_EQ(sys::call(NR_FCNTL, fds[0], F_SETOWN, sys::call(sys::NR_GETPID)), 0);
  TAP_EXPECT_EQ(sys::call(NR_FCNTL, fds[0], F_SETSIG, SIGRT), 0);
  TAP_EXPECT_EQ(sys::call(NR_FCNTL, fds[0], F_SETFL, O_ASYNC), 0);
  TAP_EXPECT_EQ(sys::write(fds[1], "x", 1), 1);
  siginfo info = {};
  timespec wait = {1, 0};
  TAP_EXPECT_EQ(sys::call(NR_RT_SIGTIMEDWAIT, (long)&set, (long)&info, (long)&wait, 8), SIGRT);
  TAP_EXPECT_EQ(info.code, 1);     // input
  TAP_EXPECT_EQ(info.band, 0x41);  // POLLIN | POLLRDNORM
  TAP_EXPECT_EQ(info.fd, fds[0]);
}

const tap::test_case cases[] = {
    {"select_closed_descriptor", select_closed_descriptor},
    {"poll_negative_and_closed", poll_negative_and_closed},
    {"timeout_written_back", timeout_written_back},
    {"stop_and_continue_restart_poll", stop_and_continue_restart_poll},
    {"handler_turns_restart_into_eintr", handler_turns_restart_into_eintr},
    {"sigio_from_a_pipe", sigio_from_a_pipe},
};

}  // namespace

extern "C" int main(int argc, char **argv, char **envp, unsigned long *auxv) {
  tap::run("poll", cases, sizeof(cases) / sizeof(cases[0]));
}
