// Benchmark: round trips per second between two processes through a System
// V message queue (a message each way) and through a semaphore set (a
// post and a wait each way), each beside a pipe round trip (a byte each
// way) measured in the same boot, and the ratios.  Each figure counts the
// round trips that complete within two seconds of the wall clock.
#include "../lib/sys.h"
#include "../lib/bench.h"
#include "../lib/tap.h"

using bench::run;
using bench::measure;

namespace {

enum : long { NR_PIPE = 42, NR_KILL = 37, NR_SEMGET = 393, NR_SEMCTL = 394, NR_MSGGET = 399, NR_MSGSND = 400,
              NR_MSGRCV = 401, NR_MSGCTL = 402, NR_SEMTIMEDOP = 420 };
constexpr long IPC_CREAT = 0x200, IPC_RMID = 0;

struct msgbuf {
  long type;
  char text[8];
};
struct sembuf {
  unsigned short num;
  short op, flg;
};

// The echo side of each kind: answers until its peer goes away.
[[noreturn]] void echo_pipe(int in, int out) {
  char c;
  while (sys::read(in, &c, 1) == 1) sys::write(out, &c, 1);
  sys::exit(0);
}
[[noreturn]] void echo_msg(long q) {
  msgbuf b;
  while (sys::call(NR_MSGRCV, q, (long)&b, 8, 1, 0) >= 0) {
    b.type = 2;
    sys::call(NR_MSGSND, q, (long)&b, 1, 0);
  }
  sys::exit(0);
}
[[noreturn]] void echo_sem(long s) {
  sembuf take = {0, -1, 0}, give = {1, 1, 0};
  while (sys::call(NR_SEMTIMEDOP, s, (long)&take, 1, 0) == 0) sys::call(NR_SEMTIMEDOP, s, (long)&give, 1, 0);
  sys::exit(0);
}

run pipe_round_trips() {
  int to[2], from[2];
  sys::call(NR_PIPE, (long)to);
  sys::call(NR_PIPE, (long)from);
  long pid = sys::fork();
  if (pid == 0) {
    sys::close(to[1]);
    sys::close(from[0]);
    echo_pipe(to[0], from[1]);
  }
  sys::close(to[0]);
  sys::close(from[1]);
  run r = measure([&] {
    char c = 'x';
    return sys::write(to[1], &c, 1) == 1 && sys::read(from[0], &c, 1) == 1;
  });
  sys::close(to[1]);
  int status;
  sys::wait4(pid, &status, 0);
  sys::close(from[0]);
  return r;
}

run msg_round_trips() {
  long q = sys::call(NR_MSGGET, 0, IPC_CREAT | 0600);
  long pid = sys::fork();
  if (pid == 0) echo_msg(q);
  run r = measure([&] {
    msgbuf b = {1, "x"};
    return sys::call(NR_MSGSND, q, (long)&b, 1, 0) == 0 && sys::call(NR_MSGRCV, q, (long)&b, 8, 2, 0) == 1;
  });
  sys::call(NR_MSGCTL, q, IPC_RMID, 0);  // the echo's receive fails: it exits
  int status;
  sys::wait4(pid, &status, 0);
  return r;
}

run sem_round_trips() {
  long s = sys::call(NR_SEMGET, 0, 2, IPC_CREAT | 0600);
  long pid = sys::fork();
  if (pid == 0) echo_sem(s);
  run r = measure([&] {
    sembuf give = {0, 1, 0}, take = {1, -1, 0};
    return sys::call(NR_SEMTIMEDOP, s, (long)&give, 1, 0) == 0 && sys::call(NR_SEMTIMEDOP, s, (long)&take, 1, 0) == 0;
  });
  sys::call(NR_SEMCTL, s, 0, IPC_RMID);
  int status;
  sys::wait4(pid, &status, 0);
  return r;
}

void report(const char *what, run r, run base) {
  char buf[256];
  long ratio100 = (long)((long long)r.rate() * 100 / (base.rate() ? base.rate() : 1));
  tap::format(buf, sizeof(buf), "# bench ipc: %s: %ld round trips per second; baseline pipe: %ld per second; ratio %ld.%ld%ld\n",
              what, r.rate(), base.rate(), ratio100 / 100, ratio100 / 10 % 10, ratio100 % 10);
  sys::write(1, buf, sys::strlen(buf));
}

}  // namespace

extern "C" int main(int argc, char **argv, char **envp, unsigned long *auxv) {
  run base = pipe_round_trips();
  run msg = msg_round_trips();
  run sem = sem_round_trips();
  bool ok = base.count > 0 && msg.count > 0 && sem.count > 0;
  if (ok) {
    report("msgsnd+msgrcv", msg, base);
    report("semop post+wait", sem, base);
  }
  tap::run_single("bench_ipc.round_trips", ok);
}
