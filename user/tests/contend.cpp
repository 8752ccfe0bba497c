// Processes working on one directory at once: four of them create, link
// and unlink the same names (many calls find the name gone) for a while,
// and every one of them must finish.  A directory lock left held or
// miscounted leaves them asleep for good, which the parent sees as a
// child that never ends.
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

enum : long { NR_LINK = 9, NR_UNLINK = 10, NR_KILL = 37 };
constexpr int WORKERS = 4;
constexpr long long RUN_US = 2000000;    // how long each worker keeps going
constexpr long long WAIT_US = 30000000;  // how long the parent waits for them all

struct timespec32 {
  long sec, nsec;
};

void nap_ms(long ms) {
  timespec32 ts = {0, ms * 1000000};
  sys::call(sys::NR_NANOSLEEP, (long)&ts, 0);
}

// Creates, links and removes /contend/n and /contend/l until the time is
// up; leaves with the number of rounds (at least 1) or 0 on an unexpected
// result.
[[noreturn]] void worker(long long end) {
  long rounds = 0;
  while (sys::now_us() < end) {
    long fd = sys::open("/contend/n", sys::O_WRONLY | sys::O_CREAT, 0644);
    if (fd < 0) sys::exit(0);
    sys::close((int)fd);
    long r = sys::call(NR_LINK, (long)"/contend/n", (long)"/contend/l");
    if (r && r != -2 && r != -17) sys::exit(0);
    static const char *const names[] = {"/contend/l", "/contend/n", "/contend/n"};
    for (const char *name : names) {
      r = sys::call(NR_UNLINK, (long)name);
      if (r && r != -2) sys::exit(0);
    }
    rounds++;
  }
  sys::exit(rounds ? 1 : 0);
}

void one_directory() {
  TAP_EXPECT_EQ(sys::call(sys::NR_MKDIR, (long)"/contend", 0755), 0);
  long long end = sys::now_us() + RUN_US;
  long pids[WORKERS];
  for (long &pid : pids) {
    pid = sys::fork();
    if (pid == 0) worker(end);
    TAP_EXPECT_GT(pid, 0);
  }
  int done = 0, ok = 0;
  long long give_up = end + WAIT_US;
  while (done < WORKERS && sys::now_us() < give_up) {
    int status = 0;
    long pid = sys::wait4(-1, &status, 1 /* WNOHANG */);
    if (pid > 0) {
      done++;
      ok += status == 0x100;
    } else {
      TAP_EXPECT_EQ(pid, 0);
      if (pid < 0) break;
      nap_ms(20);
    }
  }
  TAP_EXPECT_EQ(done, WORKERS);
  TAP_EXPECT_EQ(ok, WORKERS);
  if (done < WORKERS)
    for (long pid : pids) sys::call(NR_KILL, pid, 9);
}

const tap::test_case cases[] = {
    {"one_directory", one_directory},
};

}  // namespace

extern "C" int main(int argc, char **argv, char **envp, unsigned long *auxv) {
  tap::run("contend", cases, sizeof(cases) / sizeof(cases[0]));
}
