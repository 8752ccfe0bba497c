// Identity, sessions and priorities from user space: id changes and their
// rules, the 16-bit forms with the overflow id, supplementary groups,
// setsid/setpgid rules, nice values, unshare, pidfd_getfd, the
// parent-death signal and subreaper at a parent's exit, signals between
// namespaces (who may send, and the ids their records show), and a pidfd's
// ids read from deep in nested pid namespaces.
#include "../lib/sys.h"
#include "../lib/tap.h"
#include "../lib/text.h"

namespace {

enum : long {
  NR_KILL = 37, NR_PIPE = 42, NR_SETPGID = 57, NR_GETPGRP = 65, NR_SETSID = 66, NR_GETGROUPS16 = 80,
  NR_SETGROUPS16 = 81, NR_GETPRIORITY = 96, NR_SETPRIORITY = 97, NR_GETPGID = 132, NR_GETSID = 147,
  NR_SETFSUID = 215, NR_GETUID32 = 199, NR_GETGROUPS = 205, NR_SETGROUPS = 206, NR_SETREUID = 203,
  NR_SETRESUID = 208, NR_GETRESUID = 209, NR_GETRESUID16 = 165, NR_SETUID = 213, NR_WAITID = 284,
  NR_UNSHARE = 310, NR_PIDFD_OPEN = 434, NR_PIDFD_GETFD = 438, NR_GETPPID = 64, NR_RT_SIGPROCMASK = 175,
  NR_RT_SIGQUEUEINFO = 178, NR_TGKILL = 270, NR_RT_SIGTIMEDWAIT = 421,
  SIGKILL = 9, SIGUSR1 = 10, SIGCHLD = 17, SIGCONT = 18, SIGSTOP = 19, WUNTRACED = 2,
  WSTOPPED = 2, WEXITED = 4, WCONTINUED = 8, P_PID = 1, CLONE_NEWUSER = 0x10000000, CLONE_NEWPID = 0x20000000,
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
constexpr unsigned long long bit(int sig) { return 1ULL << (sig - 1); }
void block_signals(unsigned long long set) { call(NR_RT_SIGPROCMASK, 0, (long)&set, 0, 8); }
// The next pending signal of the set with its record (32 words), waiting
// up to five seconds: the signal, or -11.
long wait_signal(unsigned long long set, int *info) {
  struct { long long s, ns; } t = {5, 0};
  return call(NR_RT_SIGTIMEDWAIT, (long)&set, (long)info, (long)&t, 8);
}
// Gives the user namespace of pid (written from its parent namespace) the uid map.
bool map_uids(long pid, const char *map) {
  char path[48];
  tap::format(path, sizeof(path), "/proc/%ld/uid_map", pid);
  long fd = sys::open(path, sys::O_WRONLY);
  long n = (long)sys::strlen(map);
  bool ok = fd >= 0 && sys::write((int)fd, map, (size_t)n) == n;
  if (fd >= 0) sys::close((int)fd);
  return ok;
}
// A child of the caller that moves to uid 1000 and into a new user
// namespace whose uids 0 and 1 are 1000 and 1001 outside; it runs fn there.
long spawn_in_user_ns(int (*fn)(long), long arg = 0) {
  int ready[2], go[2];
  call(NR_PIPE, (long)ready);
  call(NR_PIPE, (long)go);
  long pid = sys::fork();
  if (pid == 0) {
    char c;
    if (call(NR_SETRESUID, 1000, 1000, 1000) || call(NR_UNSHARE, CLONE_NEWUSER)) sys::exit(100);
    sys::write(ready[1], "r", 1);
    if (sys::read(go[0], &c, 1) != 1) sys::exit(101);
    sys::exit(fn(arg));
  }
  char c;
  TAP_EXPECT_EQ(sys::read(ready[0], &c, 1), 1);
  TAP_EXPECT_TRUE(map_uids(pid, "0 1000 2\n"));
  sys::write(go[1], "g", 1);
  sys::close(ready[0]);
  sys::close(ready[1]);
  sys::close(go[0]);
  sys::close(go[1]);
  return pid;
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

// Runs fn in a child that becomes uid 1 of the caller's user namespace
// (1001 outside) and reports to `up` once it has.
long spawn_as_uid1(int up_fd, int (*fn)(long), long arg = 0) {
  long pid = sys::fork();
  if (pid == 0) {
    if (call(NR_SETRESUID, 1, 1, 1)) sys::exit(100);
    sys::write(up_fd, "u", 1);
    sys::exit(fn(arg));
  }
  return pid;
}
int nap(long) {
  struct { long s, ns; } t = {5, 0};
  call(sys::NR_NANOSLEEP, (long)&t, 0);
  return 0;
}

// Root of a user namespace may kill any process of it, whatever its uid,
// but not a process outside with another uid.
long outside_root;
int kill_from_ns_root(long) {
  int up[2];
  call(NR_PIPE, (long)up);
  long child = spawn_as_uid1(up[1], nap);
  char c;
  bool ok = TAP_EXPECT_EQ(sys::read(up[0], &c, 1), 1);
  ok &= TAP_EXPECT_EQ(call(NR_KILL, outside_root, SIGKILL), -1);
  long killed = call(NR_KILL, child, SIGKILL);
  ok &= TAP_EXPECT_EQ(killed, 0);
  if (killed == 0) ok &= TAP_EXPECT_EQ(wait_status(child), SIGKILL);
  return ok ? 0 : 1;
}

void userns_kill() {
  outside_root = spawn(idle);
  long inner = spawn_in_user_ns(kill_from_ns_root);
  TAP_EXPECT_EQ(wait_status(inner), 0);
  reap_killed(outside_root);
}

// The sender's uid in a signal's record is the one the receiver's user
// namespace knows: the overflow uid when it has no mapping there.
long outer_sender;
constexpr unsigned long long four = bit(34) | bit(35) | bit(36) | bit(37);
int receive_four(long) {
  long parent = call(NR_GETPPID);
  struct { int sig; long pid; int uid; } expected[] = {
      {34, outer_sender, 65534},  // kill from root outside: unmapped
      {35, outer_sender, 1},      // queued from outside with uid 1001
      {36, parent, 0},            // kill from this namespace's uid 0
      {37, parent, 0},            // tgkill, the same
  };
  bool ok = true;
  for (auto &e : expected) {
    int info[32] = {};
    ok &= TAP_EXPECT_EQ(wait_signal(bit(e.sig), info), e.sig);
    ok &= TAP_EXPECT_EQ(info[3], e.pid);
    ok &= TAP_EXPECT_EQ(info[4], e.uid);
  }
  return ok ? 0 : 1;
}

int pid_pipe[2];
int send_within_ns(long) {
  int up[2];
  call(NR_PIPE, (long)up);
  block_signals(four);  // the receiver's mask from the start
  long receiver = spawn_as_uid1(up[1], receive_four);
  char c;
  bool ok = TAP_EXPECT_EQ(sys::read(up[0], &c, 1), 1);
  ok &= TAP_EXPECT_EQ(call(NR_KILL, receiver, 36), 0);
  ok &= TAP_EXPECT_EQ(call(NR_TGKILL, receiver, receiver, 37), 0);
  sys::write(pid_pipe[1], &receiver, sizeof(receiver));
  ok &= TAP_EXPECT_EQ(wait_status(receiver), 0);
  return ok ? 0 : 1;
}

// The parent-death signal carries no record of its own: the dying
// parent's uid is filled in as the orphan's namespace sees it.
int orphan_hears_parent(long parent) {
  int info[32] = {};
  bool ok = TAP_EXPECT_EQ(wait_signal(bit(SIGUSR1), info), SIGUSR1);
  ok &= TAP_EXPECT_EQ(info[2], 0);  // SI_USER
  ok &= TAP_EXPECT_EQ(info[3], parent);
  ok &= TAP_EXPECT_EQ(info[4], 0);
  return ok ? 0 : 1;
}

int die_before_child(long) {
  block_signals(bit(SIGUSR1));
  int ready[2];
  call(NR_PIPE, (long)ready);
  long self = getpid();
  long child = sys::fork();
  if (child == 0) {
    sys::prctl(1, SIGUSR1);
    sys::write(ready[1], "r", 1);
    sys::exit(orphan_hears_parent(self));
  }
  char c;
  sys::read(ready[0], &c, 1);
  sys::write(pid_pipe[1], &child, sizeof(child));
  return 0;
}

void userns_signal_uids() {
  outer_sender = getpid();
  call(NR_PIPE, (long)pid_pipe);
  long inner = spawn_in_user_ns(send_within_ns);
  long receiver = 0;
  TAP_EXPECT_EQ(sys::read(pid_pipe[0], &receiver, sizeof(receiver)), sizeof(receiver));
  TAP_EXPECT_EQ(call(NR_KILL, receiver, 34), 0);
  int info[32] = {};
  info[0] = 35;
  info[2] = -1;      // queued by a program
  info[3] = (int)outer_sender;
  info[4] = 1001;    // the sender's own uid namespace's id
  TAP_EXPECT_EQ(call(NR_RT_SIGQUEUEINFO, receiver, 35, (long)info), 0);
  TAP_EXPECT_EQ(wait_status(inner), 0);

  TAP_EXPECT_EQ(sys::prctl(36, 1), 0);  // the orphan comes back here
  inner = spawn_in_user_ns(die_before_child);
  long orphan = 0;
  TAP_EXPECT_EQ(sys::read(pid_pipe[0], &orphan, sizeof(orphan)), sizeof(orphan));
  TAP_EXPECT_EQ(wait_status(inner), 0);
  TAP_EXPECT_EQ(wait_status(orphan), 0);
}

// A child's uid in its parent's SIGCHLD records and waitid results, for
// each change: stopped, continued and exited.
int stop_then_exit(long go_fd) {
  call(NR_KILL, getpid(), SIGSTOP);
  char c;
  sys::read((int)go_fd, &c, 1);
  return 3;
}

// Checks the SIGCHLD record and the waitid result for one change of child.
bool child_change_seen(long child, int options, int code, int status, int uid) {
  int info[32] = {};
  bool ok = TAP_EXPECT_EQ(wait_signal(bit(SIGCHLD), info), SIGCHLD);
  ok &= TAP_EXPECT_EQ(info[2], code);
  ok &= TAP_EXPECT_EQ(info[3], child);
  ok &= TAP_EXPECT_EQ(info[4], uid);
  int w[32] = {};
  ok &= TAP_EXPECT_EQ(call(NR_WAITID, P_PID, child, (long)w, options), 0);
  ok &= TAP_EXPECT_EQ(w[2], code);
  ok &= TAP_EXPECT_EQ(w[4], uid);
  ok &= TAP_EXPECT_EQ(w[5], status);
  return ok;
}

int watch_uid1_child(long) {
  block_signals(bit(SIGCHLD));
  int up[2], go[2];
  call(NR_PIPE, (long)up);
  call(NR_PIPE, (long)go);
  long child = spawn_as_uid1(up[1], stop_then_exit, go[0]);
  bool ok = child_change_seen(child, WSTOPPED, 5, SIGSTOP, 1);
  call(NR_KILL, child, SIGCONT);
  ok &= child_change_seen(child, WCONTINUED, 6, SIGCONT, 1);
  sys::write(go[1], "g", 1);
  ok &= child_change_seen(child, WEXITED, 1, 3, 1);
  return ok ? 0 : 1;
}

void userns_child_uids() {
  // Mapped: uid 1 of the namespace, 1001 outside.
  long inner = spawn_in_user_ns(watch_uid1_child);
  TAP_EXPECT_EQ(wait_status(inner), 0);
  // Unmapped: a child left outside when its parent moved into a new
  // namespace without a map.
  block_signals(bit(SIGCHLD));
  int go[2];
  call(NR_PIPE, (long)go);
  long child = spawn([](long fd) {
    char c;
    sys::read((int)fd, &c, 1);
    return 4;
  }, go[0]);
  TAP_EXPECT_EQ(call(NR_UNSHARE, CLONE_NEWUSER), 0);
  sys::write(go[1], "g", 1);
  TAP_EXPECT_TRUE(child_change_seen(child, WEXITED, 1, 4, 65534));
}

// A kill of a process group shows each member the sender as its own pid
// namespace sees it: 0 in a child namespace the sender is not part of, its
// number everywhere else, whatever order the members are reached in.
long group_sender;
int sender_seen_as(long expected) {
  int info[32] = {};
  if (wait_signal(bit(SIGUSR1), info) != SIGUSR1) return 2;
  return info[3] == expected ? 0 : 1;
}

void group_kill_across_pid_ns() {
  TAP_EXPECT_EQ(call(NR_SETPGID, 0, 0), 0);
  group_sender = getpid();
  block_signals(bit(SIGUSR1));
  long members[3];
  members[0] = spawn(sender_seen_as, group_sender);
  members[1] = call(sys::NR_CLONE, CLONE_NEWPID | SIGCHLD, 0, 0, 0, 0);
  if (members[1] == 0) sys::exit(sender_seen_as(0));
  members[2] = spawn(sender_seen_as, group_sender);
  TAP_EXPECT_EQ(call(NR_KILL, 0, SIGUSR1), 0);
  for (long pid : members) TAP_EXPECT_EQ(wait_status(pid), 0);
}

// A pidfd's descriptor information gives the ids as the /proc instance it
// is read through sees them.  The deepest of nested pid namespaces, each
// process numbered 1 in its own and OUTER_NR + its depth in every one above,
// reads its own pidfd through the outer /proc: "Pid:" is its outer number
// and "NSpid:" lists every level's down to its 1, whole, longer than a
// short line buffer.
constexpr long NR_CLONE3 = 435, DEEPEST = 28, OUTER_NR = 30000;

int descend(long depth) {
  if (depth == DEEPEST) {
    long pfd = call(NR_PIDFD_OPEN, 1, 0);
    if (pfd < 0) return 10;
    char got[640], want[640];
    if (text::fdinfo((int)pfd, got, sizeof(got)) <= 0) return 11;
    int at = tap::format(want, sizeof(want), "Pid:\t%ld\nNSpid:", OUTER_NR + DEEPEST);
    for (long d = 0; d < DEEPEST; d++) at += tap::format(want + at, sizeof(want) - at, "\t%ld", OUTER_NR + DEEPEST);
    tap::format(want + at, sizeof(want) - at, "\t1\n");
    const char *hit = text::find(got, "Pid:");
    if (!hit) return 12;
    if (sys::strcmp(hit, want)) {
      sys::write(1, "# got: ", 7);
      sys::write(1, hit, text::length(hit));
      return 13;
    }
    return 0;
  }
  // The child: 1 in its new namespace, OUTER_NR + its depth in each above.
  int ids[DEEPEST + 1];
  ids[0] = 1;
  for (long i = 1; i <= depth + 1; i++) ids[i] = (int)(OUTER_NR + depth + 1);
  unsigned long long args[11] = {CLONE_NEWPID, 0, 0, 0, SIGCHLD, 0, 0, 0, (unsigned long)ids,
                                 (unsigned long long)depth + 2, 0};
  long child = call(NR_CLONE3, (long)args, 88);
  if (child == 0) sys::exit(descend(depth + 1));
  if (child < 0) return 30 + (int)depth;
  int st = wait_status(child);
  return (st & 0x7f) ? 99 : (st >> 8) & 0xff;
}

void pidfd_ids_from_deep_pid_ns() { TAP_EXPECT_EQ(descend(0), 0); }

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
    {"userns_kill", userns_kill},
    {"userns_signal_uids", userns_signal_uids},
    {"userns_child_uids", userns_child_uids},
    {"group_kill_across_pid_ns", group_kill_across_pid_ns},
    {"pidfd_ids_from_deep_pid_ns", pidfd_ids_from_deep_pid_ns},
};

}  // namespace

extern "C" int main(int argc, char **argv, char **envp, unsigned long *auxv) {
  // The user-namespace cases write id maps under /proc.
  call(sys::NR_MKDIR, (long)"/proc", 0555);
  call(sys::NR_MOUNT, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
  tap::run("ids", cases, sizeof(cases) / sizeof(cases[0]));
}
