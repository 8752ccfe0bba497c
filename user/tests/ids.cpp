// Identity, sessions and priorities from user space: id changes and their
// rules, the 16-bit forms with the overflow id, supplementary groups,
// setsid/setpgid rules, nice values, unshare, pidfd_getfd, and the
// parent-death signal and subreaper at a parent's exit.
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

enum : long {
  NR_KILL = 37, NR_PIPE = 42, NR_SETPGID = 57, NR_GETPGRP = 65, NR_SETSID = 66, NR_GETGROUPS16 = 80,
  NR_SETGROUPS16 = 81, NR_GETPRIORITY = 96, NR_SETPRIORITY = 97, NR_GETPGID = 132, NR_GETSID = 147,
  NR_SETFSUID = 215, NR_GETUID32 = 199, NR_GETGROUPS = 205, NR_SETGROUPS = 206, NR_SETREUID = 203,
  NR_SETRESUID = 208, NR_GETRESUID = 209, NR_GETRESUID16 = 165, NR_SETUID = 213, NR_WAITID = 284,
  NR_UNSHARE = 310, NR_PIDFD_OPEN = 434, NR_PIDFD_GETFD = 438,
  SIGKILL = 9, SIGUSR1 = 10, SIGSTOP = 19, WUNTRACED = 2,
};

using sys::call;
long getpid() { return call(sys::NR_GETPID); }
[[noreturn]] void sleep_forever() {
  struct { long s, ns; } t = {1, 0};
  for (;;) call(sys::NR_NANOSLEEP, (long)&t, 0);
}
int idle(long) { sleep_forever(); }
long spawn(int (*fn)(long), long arg = 0) {
  long pid = sys::fork();
  if (pid == 0) sys::exit(fn(arg));
  return pid;
}
long wait_status(long pid, int options = 0) {
  int st = -1;
  return sys::wait4(pid, &st, options) == pid ? st : -1;
}
void reap_killed(long pid) {
  call(NR_KILL, pid, SIGKILL);
  TAP_EXPECT_EQ(wait_status(pid), SIGKILL);
}
struct three {
  unsigned int r, e, s;
};
three resuid() {
  three t = {~0u, ~0u, ~0u};
  call(NR_GETRESUID, (long)&t.r, (long)&t.e, (long)&t.s);
  return t;
}

void uid_rules() {
  TAP_EXPECT_EQ(call(NR_SETRESUID, 1000, 1000, 2000), 0);
  // Without privilege: to the saved uid (which stays), not to a third one.
  TAP_EXPECT_EQ(call(NR_SETUID, 2000), 0);
  three t = resuid();
  TAP_EXPECT_EQ(t.r, 1000);
  TAP_EXPECT_EQ(t.e, 2000);
  TAP_EXPECT_EQ(t.s, 2000);
  TAP_EXPECT_EQ(call(NR_SETUID, 3000), -1);
  TAP_EXPECT_EQ(call(NR_SETRESUID, 3000, -1, -1), -1);
  // (-1, -1) changes nothing but the filesystem uid, which follows euid.
  TAP_EXPECT_EQ(call(NR_SETFSUID, 1000), 2000);
  TAP_EXPECT_EQ(call(NR_SETREUID, -1, -1), 0);
  TAP_EXPECT_EQ(call(NR_SETFSUID, -1), 2000);  // invalid: reports and keeps it
  TAP_EXPECT_EQ(call(NR_SETFSUID, -1), 2000);
  t = resuid();
  TAP_EXPECT_EQ(t.r, 1000);
  TAP_EXPECT_EQ(t.e, 2000);
  TAP_EXPECT_EQ(call(NR_SETREUID, 2000, -1), 0);  // real to the effective
  TAP_EXPECT_EQ(resuid().r, 2000);
}

void overflow_ids() {
  TAP_EXPECT_EQ(call(NR_SETRESUID, 100000, 100000, 100000), 0);
  TAP_EXPECT_EQ(call(sys::NR_GETUID), 65534);
  TAP_EXPECT_EQ(call(NR_GETUID32), 100000);
  unsigned short r = 0, e = 0, s = 0;
  TAP_EXPECT_EQ(call(NR_GETRESUID16, (long)&r, (long)&e, (long)&s), 0);
  TAP_EXPECT_EQ(r, 65534);
  TAP_EXPECT_EQ(s, 65534);
  TAP_EXPECT_EQ(call(NR_GETRESUID16, (long)&r, 0, (long)&s), -14);
}

// The 16-bit owner changes: 0xffff leaves an id as it is.
void owners16() {
  long fd = sys::open("/own16", sys::O_RDWR | sys::O_CREAT, 0644);
  TAP_EXPECT_TRUE(fd >= 0);
  unsigned int st[24];
  auto owner = [&](unsigned int *uid, unsigned int *gid) {
    call(197, fd, (long)st);  // fstat64: uid and gid at bytes 24 and 28
    *uid = st[6];
    *gid = st[7];
  };
  unsigned int uid, gid;
  TAP_EXPECT_EQ(call(182, (long)"/own16", 7, 0xffff), 0);
  owner(&uid, &gid);
  TAP_EXPECT_EQ(uid, 7);
  TAP_EXPECT_EQ(gid, 0);
  TAP_EXPECT_EQ(call(95, fd, 0xffff, 9), 0);
  owner(&uid, &gid);
  TAP_EXPECT_EQ(uid, 7);
  TAP_EXPECT_EQ(gid, 9);
  TAP_EXPECT_EQ(call(16, (long)"/own16", 0x10008, 0xffff), 0);  // only the low 16 bits count
  owner(&uid, &gid);
  TAP_EXPECT_EQ(uid, 8);
  sys::close((int)fd);
}

void groups() {
  unsigned int set[] = {30, 10, 100000, 20};
  TAP_EXPECT_EQ(call(NR_SETGROUPS, 4, (long)set), 0);
  unsigned int got[8] = {};
  struct { long count, result; } counts[] = {{-1, -22}, {0, 4}, {3, -22}, {4, 4}, {8, 4}};
  for (auto &c : counts) TAP_EXPECT_EQ(call(NR_GETGROUPS, c.count, (long)got), c.result);
  const unsigned int sorted[] = {10, 20, 30, 100000};
  for (int i = 0; i < 4; i++) TAP_EXPECT_EQ(got[i], sorted[i]);
  unsigned short got16[8] = {};
  TAP_EXPECT_EQ(call(NR_GETGROUPS16, 3, (long)got16), -22);
  TAP_EXPECT_EQ(call(NR_GETGROUPS16, 8, (long)got16), 4);
  TAP_EXPECT_EQ(got16[3], 65534);  // above 65535: the overflow gid
  unsigned short set16[] = {7, 5, 6};
  TAP_EXPECT_EQ(call(NR_SETGROUPS16, 65537, (long)set16), -22);
  TAP_EXPECT_EQ(call(NR_SETGROUPS16, -1, (long)set16), -22);
  TAP_EXPECT_EQ(call(NR_SETGROUPS16, 3, (long)set16), 0);
  TAP_EXPECT_EQ(call(NR_GETGROUPS16, 0, 0), 3);
  TAP_EXPECT_EQ(call(NR_GETGROUPS16, 3, (long)got16), 3);
  TAP_EXPECT_EQ(got16[0], 5);
  TAP_EXPECT_EQ(got16[2], 7);
  call(NR_SETRESUID, 1000, 1000, 1000);
  TAP_EXPECT_EQ(call(NR_SETGROUPS16, 3, (long)set16), -1);
}

int stop_then_idle(long) {
  call(NR_KILL, getpid(), SIGSTOP);
  sleep_forever();
}

void session_rules() {
  long self = getpid();
  TAP_EXPECT_EQ(call(NR_GETPGID, 0), call(NR_GETPGRP));
  TAP_EXPECT_EQ(call(NR_GETPGID, 29999), -3);
  TAP_EXPECT_EQ(call(NR_GETSID, 29999), -3);
  struct { long pid, pgid, result; } table[] = {
      {0, -1, -22},     // negative group
      {29999, 0, -3},   // no such process
      {1, 1, -3},       // neither a child nor the caller
      {0, 29999, -1},   // no such group in the session
      {0, 0, 0},        // the caller leads a group of its own
  };
  for (auto &c : table) TAP_EXPECT_EQ(call(NR_SETPGID, c.pid, c.pgid), c.result);
  TAP_EXPECT_EQ(call(NR_GETPGRP), self);
  TAP_EXPECT_EQ(call(NR_SETSID), -1);  // a group leader

  // A child that ran a program may not be moved; one in another session neither.
  long ran = sys::fork();
  if (ran == 0) {
    const char *argv[] = {"/t/staticpie", nullptr}, *envp[] = {nullptr};
    sys::execve(argv[0], argv, envp);
    sys::exit(1);
  }
  int info[32];
  TAP_EXPECT_EQ(call(NR_WAITID, 1, ran, (long)info, 4 | 0x1000000), 0);  // exited, left waitable
  TAP_EXPECT_EQ(call(NR_SETPGID, ran, ran), -13);
  TAP_EXPECT_EQ(wait_status(ran), 0);
  long other = spawn([](long) {
    if (call(NR_SETSID) != getpid()) return 1;
    return stop_then_idle(0);
  });
  TAP_EXPECT_EQ(wait_status(other, WUNTRACED), 0x137f);
  TAP_EXPECT_EQ(call(NR_GETSID, other), other);
  TAP_EXPECT_EQ(call(NR_SETPGID, other, other), -1);
  reap_killed(other);
  // A fresh child may be moved into the caller's group, and makes a session.
  long fresh = spawn(stop_then_idle);
  TAP_EXPECT_EQ(wait_status(fresh, WUNTRACED), 0x137f);
  TAP_EXPECT_EQ(call(NR_SETPGID, fresh, fresh), 0);
  TAP_EXPECT_EQ(call(NR_GETPGID, fresh), fresh);
  TAP_EXPECT_EQ(call(NR_SETPGID, fresh, self), 0);
  TAP_EXPECT_EQ(call(NR_GETPGID, fresh), self);
  reap_killed(fresh);
  long leader = spawn([](long) { return call(NR_SETSID) == getpid() && call(NR_SETSID) == -1 ? 0 : 1; });
  TAP_EXPECT_EQ(wait_status(leader), 0);
}

void priorities() {
  TAP_EXPECT_EQ(call(NR_SETPRIORITY, 0, 0, 25), 0);  // clamped to 19
  TAP_EXPECT_EQ(call(NR_GETPRIORITY, 0, 0), 1);
  TAP_EXPECT_EQ(call(NR_SETPRIORITY, 3, 0, 0), -22);
  TAP_EXPECT_EQ(call(NR_GETPRIORITY, 0, 29999), -3);
  TAP_EXPECT_EQ(call(NR_SETPRIORITY, 2, 54321, 0), -3);  // a user without processes
  TAP_EXPECT_EQ(call(NR_SETPRIORITY, 0, 0, 0), 0);       // privileged: back up
  // A group with a member the caller may not change and one it may.
  TAP_EXPECT_EQ(call(NR_SETPGID, 0, 0), 0);
  long root_member = spawn(idle);
  long changer = spawn([](long) {
    if (call(NR_SETRESUID, 1000, 1000, 1000)) return 1;
    if (call(NR_SETPRIORITY, 1, 0, 5) != -1) return 2;
    if (call(NR_GETPRIORITY, 0, 0) != 15) return 3;
    if (call(NR_SETPRIORITY, 0, 0, 0) != -13) return 4;  // raising needs the limit or privilege
    return 0;
  });
  TAP_EXPECT_EQ(wait_status(changer), 0);
  TAP_EXPECT_EQ(call(NR_GETPRIORITY, 0, root_member), 20);
  TAP_EXPECT_EQ(call(NR_GETPRIORITY, 0, 0), 20);
  TAP_EXPECT_EQ(call(NR_SETPRIORITY, 0, root_member, 3), 0);
  TAP_EXPECT_EQ(call(NR_GETPRIORITY, 1, 0), 20);  // the highest of the group
  reap_killed(root_member);
}

unsigned char thread_stack[4096] __attribute__((aligned(16)));

void unsharing() {
  struct { long flags, result; } table[] = {
      {0, 0}, {0x400, 0}, {0x80, -22}, {0x100000, -22}, {0x200, 0},
  };
  for (auto &c : table) TAP_EXPECT_EQ(call(NR_UNSHARE, c.flags), c.result);
  // A process with a second thread cannot stop sharing its address space.
  long tid = thread_spawn(0x100 | 0x200 | 0x400 | 0x800 | 0x10000, thread_stack + sizeof(thread_stack),
                          [](void *) -> int { sleep_forever(); }, nullptr);
  TAP_EXPECT_TRUE(tid > 0);
  TAP_EXPECT_EQ(call(NR_UNSHARE, 0x100), -22);
  TAP_EXPECT_EQ(call(NR_UNSHARE, 0x10000), -22);
  // A private host name stays private.
  struct utsname { char f[6][65]; } u;
  long child = spawn([](long) {
    if (call(NR_UNSHARE, 0x04000000)) return 1;
    return (int)-call(sys::NR_SETHOSTNAME, (long)"inner", 5);
  });
  TAP_EXPECT_EQ(wait_status(child), 0);
  call(sys::NR_UNAME, (long)&u);
  TAP_EXPECT_TRUE(sys::strcmp(u.f[1], "inner") != 0);
  // A new mount namespace, with a filesystem context of its own.
  child = spawn([](long) { return (int)-call(NR_UNSHARE, 0x20000); });
  TAP_EXPECT_EQ(wait_status(child), 0);
}

void pidfd_getfd() {
  long pidfd = call(NR_PIDFD_OPEN, getpid(), 0);
  TAP_EXPECT_TRUE(pidfd >= 0);
  struct { long pidfd, fd, flags, result; } table[] = {
      {pidfd, 1, 1, -22}, {pidfd, 999, 0, -9}, {1, 1, 0, -9}, {777, 1, 0, -9},
  };
  for (auto &c : table) TAP_EXPECT_EQ(call(NR_PIDFD_GETFD, c.pidfd, c.fd, c.flags), c.result);
  long fd = call(NR_PIDFD_GETFD, pidfd, 1, 0);
  TAP_EXPECT_TRUE(fd > 2);
  TAP_EXPECT_EQ(sys::write((int)fd, "", 0), 0);
  long other = spawn(idle);
  long checker = spawn(
      [](long pid) {
        long pfd = call(NR_PIDFD_OPEN, pid, 0);
        if (pfd < 0 || call(NR_SETRESUID, 1000, 1000, 1000)) return 1;
        return call(NR_PIDFD_GETFD, pfd, 1, 0) == -1 ? 0 : 2;
      },
      other);
  TAP_EXPECT_EQ(wait_status(checker), 0);
  reap_killed(other);
}

// Orphans below a subreaper come to it, with their parent-death signal;
// `traced`: the subreaper also traces the orphan, so the signal first
// stops it for the tracer, which passes it on.
void orphan_under_subreaper(bool traced) {
  TAP_EXPECT_EQ(sys::prctl(36, 1), 0);
  static int ready[2], pid_pipe[2], go[2];
  TAP_EXPECT_EQ(call(NR_PIPE, (long)ready), 0);
  TAP_EXPECT_EQ(call(NR_PIPE, (long)pid_pipe), 0);
  TAP_EXPECT_EQ(call(NR_PIPE, (long)go), 0);
  long middle = sys::fork();
  if (middle == 0) {
    long orphan = sys::fork();
    if (orphan == 0) {
      sys::prctl(1, SIGUSR1);
      sys::write(ready[1], "r", 1);
      sleep_forever();
    }
    char c;
    sys::read(ready[0], &c, 1);
    sys::write(pid_pipe[1], &orphan, sizeof(orphan));
    sys::read(go[0], &c, 1);  // the subreaper is ready for the orphan
    sys::exit(0);
  }
  long orphan = 0;
  TAP_EXPECT_EQ(sys::read(pid_pipe[0], &orphan, sizeof(orphan)), sizeof(orphan));
  if (traced) TAP_EXPECT_EQ(call(26, 0x4206, orphan, 0, 0), 0);  // seize
  sys::write(go[1], "g", 1);
  TAP_EXPECT_EQ(wait_status(middle), 0);
  if (traced) {
    TAP_EXPECT_EQ(wait_status(orphan), (SIGUSR1 << 8) | 0x7f);
    TAP_EXPECT_EQ(call(26, 7, orphan, 0, SIGUSR1), 0);  // continue with the signal
  }
  TAP_EXPECT_EQ(wait_status(orphan), SIGUSR1);
}

void parent_death_and_subreaper() { orphan_under_subreaper(false); }
void parent_death_traced() { orphan_under_subreaper(true); }

const tap::test_case cases[] = {
    {"uid_rules", uid_rules},
    {"overflow_ids", overflow_ids},
    {"owners16", owners16},
    {"groups", groups},
    {"session_rules", session_rules},
    {"priorities", priorities},
    {"unsharing", unsharing},
    {"pidfd_getfd", pidfd_getfd},
    {"parent_death_and_subreaper", parent_death_and_subreaper},
    {"parent_death_traced", parent_death_traced},
};

}  // namespace

extern "C" int main(int argc, char **argv, char **envp, unsigned long *auxv) {
  tap::run("ids", cases, sizeof(cases) / sizeof(cases[0]));
}
