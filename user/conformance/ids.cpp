// Identities, sessions and priorities, tracing, unsharing and taking a
// process's descriptor: the id-change rules in their 32- and 16-bit forms
// (dropping privilege last), process groups and sessions, nice values, a
// tracee stopped and continued, a private UTS namespace, joining one, and
// pidfd_getfd.
#include "conf.h"

using namespace conf;

namespace {

enum : long {
  NR_EXIT = 1, NR_FORK = 2, NR_LCHOWN16 = 16, NR_SETUID16 = 23, NR_PTRACE = 26, NR_KILL = 37, NR_SETGID16 = 46,
  NR_SETPGID = 57, NR_GETPGRP = 65, NR_SETSID = 66, NR_SETREUID16 = 70, NR_SETREGID16 = 71,
  NR_GETGROUPS16 = 80, NR_SETGROUPS16 = 81, NR_FCHOWN16 = 95, NR_GETPRIORITY = 96, NR_SETPRIORITY = 97,
  NR_WAIT4 = 114, NR_UNAME = 122, NR_GETPGID = 132, NR_SETFSUID16 = 138, NR_SETFSGID16 = 139, NR_GETSID = 147,
  NR_SETRESUID16 = 164, NR_GETRESUID16 = 165, NR_SETRESGID16 = 170, NR_GETRESGID16 = 171, NR_CHOWN16 = 182,
  NR_STAT64 = 195, NR_SETREUID = 203, NR_SETREGID = 204, NR_SETRESUID = 208, NR_GETRESUID = 209,
  NR_SETRESGID = 210, NR_GETRESGID = 211, NR_SETUID = 213, NR_SETGID = 214, NR_SETFSUID = 215,
  NR_SETFSGID = 216, NR_UNSHARE = 310, NR_PIDFD_OPEN = 434, NR_PIDFD_GETFD = 438, NR_GETPID = 20,
  NR_SETHOSTNAME = 74, NR_SETNS = 346, NR_PIPE = 42, NR_READ = 3, NR_WRITE = 4, NR_IOPRIO_SET = 289,
  NR_IOPRIO_GET = 290,
};

struct ids3 {
  unsigned r, e, s;
};
ids3 res_uid() {
  ids3 v = {9, 9, 9};
  sc(NR_GETRESUID, (long)&v.r, (long)&v.e, (long)&v.s);
  return v;
}
ids3 res_gid() {
  ids3 v = {9, 9, 9};
  sc(NR_GETRESGID, (long)&v.r, (long)&v.e, (long)&v.s);
  return v;
}
bool same(ids3 v, unsigned r, unsigned e, unsigned s) { return v.r == r && v.e == e && v.s == s; }

void group_ids() {
  TAP_EXPECT_TRUE(same(res_gid(), 0, 0, 0));
  TAP_EXPECT_EQ(sc(NR_SETRESGID, 1, 2, 3), 0);
  TAP_EXPECT_TRUE(same(res_gid(), 1, 2, 3));
  TAP_EXPECT_EQ(sc(NR_SETREGID, -1, 5), 0);
  TAP_EXPECT_TRUE(same(res_gid(), 1, 5, 5));  // a new effective id becomes the saved one
  TAP_EXPECT_EQ(sc(NR_SETGID, 6), 0);          // privileged: all three
  TAP_EXPECT_TRUE(same(res_gid(), 6, 6, 6));
  TAP_EXPECT_EQ(sc(NR_SETGID, -1), -22);
  TAP_EXPECT_EQ(sc(NR_SETFSGID, 8), 6);   // the old one
  TAP_EXPECT_EQ(sc(NR_SETFSGID, -1), 8);  // a query
  unsigned short r = 1, e = 1, s = 1;
  TAP_EXPECT_EQ(sc(NR_SETGID16, 7), 0);
  TAP_EXPECT_EQ(sc(NR_SETREGID16, 0xffff, 0xffff), 0);  // -1 in 16 bits changes nothing
  TAP_EXPECT_EQ(sc(NR_SETRESGID16, 0xffff, 0xffff, 4), 0);
  TAP_EXPECT_EQ(sc(NR_GETRESGID16, (long)&r, (long)&e, (long)&s), 0);
  TAP_EXPECT_TRUE(r == 7 && e == 7 && s == 4);
  TAP_EXPECT_EQ(sc(NR_SETFSGID16, 0), 7);
  unsigned short groups[3] = {3, 4, 0};
  TAP_EXPECT_EQ(sc(NR_SETGROUPS16, 2, (long)groups), 0);
  TAP_EXPECT_EQ(sc(NR_GETGROUPS16, 0, 0), 2);
  unsigned short got[3] = {};
  TAP_EXPECT_EQ(sc(NR_GETGROUPS16, 3, (long)got), 2);
  TAP_EXPECT_EQ(got[0] + got[1], 7);
  TAP_EXPECT_EQ(sc(NR_GETGROUPS16, 1, (long)got), -22);
}

// The privileged rules first, then the unprivileged ones after the drop.
void user_ids() {
  TAP_EXPECT_TRUE(same(res_uid(), 0, 0, 0));
  TAP_EXPECT_EQ(sc(NR_SETUID, -1), -22);
  TAP_EXPECT_EQ(sc(NR_SETFSUID, 7), 0);
  TAP_EXPECT_EQ(sc(NR_SETFSUID, -1), 7);
  TAP_EXPECT_EQ(sc(NR_SETFSUID16, 0), 7);
  unsigned short r = 1, e = 1, s = 1;
  TAP_EXPECT_EQ(sc(NR_SETUID16, 0), 0);
  TAP_EXPECT_EQ(sc(NR_SETREUID16, 0xffff, 0xffff), 0);
  TAP_EXPECT_EQ(sc(NR_SETRESUID16, 0xffff, 0xffff, 0xffff), 0);
  TAP_EXPECT_EQ(sc(NR_GETRESUID16, (long)&r, (long)&e, (long)&s), 0);
  TAP_EXPECT_TRUE(r == 0 && e == 0 && s == 0);
  TAP_EXPECT_EQ(sc(NR_SETREUID, -1, 9), 0);  // effective 9, saved follows
  TAP_EXPECT_TRUE(same(res_uid(), 0, 9, 9));
  TAP_EXPECT_EQ(sc(NR_SETUID, 0), 0);  // back to the real id, unprivileged
  TAP_EXPECT_TRUE(same(res_uid(), 0, 0, 9));
  TAP_EXPECT_EQ(sc(NR_SETRESUID, 5, 5, 5), 0);
  TAP_EXPECT_TRUE(same(res_uid(), 5, 5, 5));
  TAP_EXPECT_EQ(sc(NR_SETUID, 0), -1);
  TAP_EXPECT_EQ(sc(NR_SETRESUID, 0, -1, -1), -1);
  TAP_EXPECT_EQ(sc(NR_SETREUID, 6, -1), -1);
  TAP_EXPECT_EQ(sc(NR_SETUID, 5), 0);
  TAP_EXPECT_EQ(sc(NR_SETGID, 3), -1);
}

void owners_16bit() {
  write_file("/c/f", "");
  sc(83, (long)"f", (long)"/c/l");
  unsigned char st[96];
  TAP_EXPECT_EQ(sc(NR_CHOWN16, (long)"/c/f", 7, 8), 0);
  sc(NR_STAT64, (long)"/c/f", (long)st);
  TAP_EXPECT_TRUE(*(unsigned *)(st + 24) == 7 && *(unsigned *)(st + 28) == 8);
  long fd = sys::open("/c/f", sys::O_RDONLY);
  TAP_EXPECT_EQ(sc(NR_FCHOWN16, fd, 0xffff, 9), 0);  // 0xffff keeps the owner
  sc(NR_STAT64, (long)"/c/f", (long)st);
  TAP_EXPECT_TRUE(*(unsigned *)(st + 24) == 7 && *(unsigned *)(st + 28) == 9);
  TAP_EXPECT_EQ(sc(NR_LCHOWN16, (long)"/c/l", 1, 1), 0);  // the link itself
  sc(NR_STAT64, (long)"/c/f", (long)st);
  TAP_EXPECT_EQ(*(unsigned *)(st + 24), 7u);
  TAP_EXPECT_EQ(sc(NR_FCHOWN16, 99, 0, 0), -9);
}

void sessions_and_groups() {
  long me = sc(NR_GETPID);
  TAP_EXPECT_EQ(sc(NR_GETPGRP), sc(NR_GETPGID, 0));
  TAP_EXPECT_GE(sc(NR_GETSID, 0), 0);  // the first program's session is the kernel's, 0
  TAP_EXPECT_EQ(sc(NR_SETPGID, 0, 0), 0);  // a group of its own
  TAP_EXPECT_EQ(sc(NR_GETPGRP), me);
  TAP_EXPECT_EQ(sc(NR_SETSID), -1);  // a group leader cannot start a session
  TAP_EXPECT_EQ(sc(NR_GETPGID, 0x3fffffff), -3);
  TAP_EXPECT_EQ(sc(NR_GETSID, 0x3fffffff), -3);
  TAP_EXPECT_EQ(sc(NR_SETPGID, 0, -1), -22);
  long pid = sc(NR_FORK);
  if (pid == 0) {
    long sid = sc(NR_SETSID);
    sc(NR_EXIT, sid == sc(NR_GETPID) && sc(NR_GETSID, 0) == sid && sc(NR_GETPGRP) == sid ? 0 : 1);
  }
  int status = -1;
  sc(NR_WAIT4, pid, (long)&status, 0, 0);
  TAP_EXPECT_EQ(status, 0);
}

void priorities() {
  TAP_EXPECT_EQ(sc(NR_GETPRIORITY, 0, 0), 20);  // 20 - nice
  TAP_EXPECT_EQ(sc(NR_SETPRIORITY, 0, 0, 5), 0);
  TAP_EXPECT_EQ(sc(NR_GETPRIORITY, 0, 0), 15);
  TAP_EXPECT_EQ(sc(NR_SETPRIORITY, 0, 0, -5), 0);  // privileged: lower too
  sc(NR_SETPGID, 0, 0);
  TAP_EXPECT_EQ(sc(NR_GETPRIORITY, 1, 0), 25);  // its own group: nice -5
  TAP_EXPECT_EQ(sc(NR_GETPRIORITY, 3, 0), -22);
  TAP_EXPECT_EQ(sc(NR_SETPRIORITY, 0, 0x3fffffff, 0), -3);
}

// I/O priorities: class in bits 13-15, level below; the default of a
// process that never did I/O; the validation table; groups, users and the
// rights over other users' processes.
void io_priorities() {
  TAP_EXPECT_EQ(sc(NR_IOPRIO_GET, 1, 0), 4);  // no context yet: class 0, level 4
  // A group of a best-effort level 2 process and one without a context.
  TAP_EXPECT_EQ(sc(NR_SETPGID, 0, 0), 0);
  int up[2], down[2];
  sc(NR_PIPE, (long)up);
  sc(NR_PIPE, (long)down);
  long pid = sc(NR_FORK);
  if (pid == 0) {
    char c = 0;
    long ok = sc(NR_IOPRIO_SET, 1, 0, 0x4002);
    sc(NR_WRITE, up[1], (long)&c, 1);
    sc(NR_READ, down[0], (long)&c, 1);
    sc(NR_EXIT, ok == 0 ? 0 : 1);
  }
  char c = 0;
  sc(NR_READ, up[0], (long)&c, 1);
  TAP_EXPECT_EQ(sc(NR_IOPRIO_GET, 1, pid), 0x4002);
  TAP_EXPECT_EQ(sc(NR_IOPRIO_GET, 2, 0), 0x4002);
  TAP_EXPECT_EQ(sc(NR_IOPRIO_GET, 2, sc(NR_GETPGRP)), 0x4002);
  sc(NR_WRITE, down[1], (long)&c, 1);
  int status = -1;
  sc(NR_WAIT4, pid, (long)&status, 0, 0);
  TAP_EXPECT_EQ(status, 0);

  static const struct {
    long value, result;
  } values[] = {
      {0, 0},       {0x6000, 0},    {0x7fff, 0},    {0x2000, 0},    {0x2007, 0},  {0x4007, 0},
      {0x0001, -22}, {0x4008, -22}, {0x2008, -22}, {0x8000, -22}, {-1, -22},
  };
  for (const auto &v : values) TAP_EXPECT_EQ(sc(NR_IOPRIO_SET, 1, 0, v.value), v.result);
  TAP_EXPECT_EQ(sc(NR_IOPRIO_SET, 1, 0, 0x4003), 0);
  TAP_EXPECT_EQ(sc(NR_IOPRIO_GET, 1, 0), 0x4003);
  TAP_EXPECT_EQ(sc(NR_IOPRIO_GET, 1, sc(NR_GETPID)), 0x4003);
  TAP_EXPECT_EQ(sc(NR_IOPRIO_GET, 3, 0), 0x4003);  // the best among this user's threads
  TAP_EXPECT_EQ(sc(NR_IOPRIO_SET, 4, 0, 0x4003), -22);
  TAP_EXPECT_EQ(sc(NR_IOPRIO_GET, 4, 0), -22);
  TAP_EXPECT_EQ(sc(NR_IOPRIO_GET, 0, 0), -22);
  TAP_EXPECT_EQ(sc(NR_IOPRIO_SET, 1, 0x3fffffff, 0x4003), -3);
  TAP_EXPECT_EQ(sc(NR_IOPRIO_GET, 1, 0x3fffffff), -3);
  TAP_EXPECT_EQ(sc(NR_IOPRIO_GET, 2, 0x3fffffff), -3);
  TAP_EXPECT_EQ(sc(NR_IOPRIO_SET, 3, 54321, 0x4003), -3);  // a user without processes
  TAP_EXPECT_EQ(sc(NR_IOPRIO_GET, 3, 54321), -3);

  // Without privileges: no real-time class, validation before the target,
  // no other user's process; its own is fine.
  long parent = sc(NR_GETPID);
  pid = sc(NR_FORK);
  if (pid == 0) {
    bool ok = sc(NR_SETUID, 65534) == 0;
    ok = ok && sc(NR_IOPRIO_SET, 1, 0, 0x2000) == -1;
    ok = ok && sc(NR_IOPRIO_SET, 4, 0, 0x2000) == -1;
    ok = ok && sc(NR_IOPRIO_SET, 1, parent, 0x4001) == -1;
    ok = ok && sc(NR_IOPRIO_SET, 1, 0, 0x4001) == 0 && sc(NR_IOPRIO_GET, 1, 0) == 0x4001;
    ok = ok && sc(NR_IOPRIO_GET, 1, parent) == 0x4003;  // reading needs no right
    sc(NR_EXIT, ok ? 0 : 1);
  }
  status = -1;
  sc(NR_WAIT4, pid, (long)&status, 0, 0);
  TAP_EXPECT_EQ(status, 0);
  // A child inherits a priority that is not the default.
  pid = sc(NR_FORK);
  if (pid == 0) sc(NR_EXIT, sc(NR_IOPRIO_GET, 1, 0) == 0x4003 ? 0 : 1);
  status = -1;
  sc(NR_WAIT4, pid, (long)&status, 0, 0);
  TAP_EXPECT_EQ(status, 0);
}

void tracing() {
  long pid = sc(NR_FORK);
  if (pid == 0) {
    sc(NR_PTRACE, 0, 0, 0, 0);  // trace me
    sc(NR_KILL, sc(NR_GETPID), 19);
    sc(NR_EXIT, 4);
  }
  int status = 0;
  TAP_EXPECT_EQ(sc(NR_WAIT4, pid, (long)&status, 0, 0), pid);
  TAP_EXPECT_EQ(status, 0x137f);  // stopped by SIGSTOP
  unsigned long regs[17 + 16];
  for (unsigned long &r : regs) r = 0xa5a5a5a5;
  TAP_EXPECT_EQ(sc(NR_PTRACE, 12, pid, 0, (long)regs), 0);  // the register set
  TAP_EXPECT_EQ(regs[11], (unsigned long)NR_KILL);            // orig_eax
  TAP_EXPECT_EQ(regs[17], 0xa5a5a5a5UL);                      // 17 words, no more
  TAP_EXPECT_EQ(sc(NR_PTRACE, 12, pid, 0, (long)unmapped()), -14);
  TAP_EXPECT_EQ(sc(NR_PTRACE, 12, pid, 0, (long)KERNEL_ADDR), -14);
  TAP_EXPECT_EQ(sc(NR_PTRACE, 0x7777, pid, 0, 0), -5);
  TAP_EXPECT_EQ(sc(NR_PTRACE, 7, pid, 0, 0), 0);  // continue without a signal
  TAP_EXPECT_EQ(sc(NR_WAIT4, pid, (long)&status, 0, 0), pid);
  TAP_EXPECT_EQ(status, 4 << 8);
  TAP_EXPECT_EQ(sc(NR_PTRACE, 7, 0x3fffffff, 0, 0), -3);
}

void unsharing() {
  long pid = sc(NR_FORK);
  if (pid == 0) {
    bool ok = sc(NR_UNSHARE, 0x04000000) == 0 && sc(NR_SETHOSTNAME, (long)"private", 7) == 0;
    sc(NR_EXIT, ok ? 0 : 1);
  }
  int status = -1;
  sc(NR_WAIT4, pid, (long)&status, 0, 0);
  TAP_EXPECT_EQ(status, 0);
  char u[6][65];
  sc(NR_UNAME, (long)u);
  TAP_EXPECT_TRUE(sys::strcmp(u[1], "private") != 0);  // the name changed in its own namespace only
  TAP_EXPECT_EQ(sc(NR_UNSHARE, 0x1000), -22);
}

// Joining a namespace through its /proc file: the kind must match.
void joining() {
  sys::call(sys::NR_MKDIR, (long)"/c/proc", 0555);
  TAP_EXPECT_EQ(sc(21, (long)"proc", (long)"/c/proc", (long)"proc", 0, 0), 0);
  long uts = sys::open("/c/proc/self/ns/uts", sys::O_RDONLY);
  TAP_EXPECT_TRUE(uts >= 0);
  TAP_EXPECT_EQ(sc(NR_SETNS, uts, 0x04000000), 0);
  TAP_EXPECT_EQ(sc(NR_SETNS, uts, 0), 0);  // any kind
  TAP_EXPECT_EQ(sc(NR_SETNS, uts, 0x40000000), -22);  // not a network namespace
  long dir = sys::open("/c", sys::O_RDONLY | O_DIRECTORY);
  TAP_EXPECT_EQ(sc(NR_SETNS, dir, 0), -22);
  TAP_EXPECT_EQ(sc(NR_SETNS, 99, 0), -9);
}

void descriptor_from_process() {
  long fd = sys::open("/c", sys::O_RDONLY | O_DIRECTORY);
  long pfd = sc(NR_PIDFD_OPEN, sc(NR_GETPID), 0);
  long copy = sc(NR_PIDFD_GETFD, pfd, fd, 0);
  TAP_EXPECT_TRUE(copy >= 0 && copy != fd);
  TAP_EXPECT_EQ(sc(55, copy, 1), 1);  // close-on-exec set on the copy
  TAP_EXPECT_EQ(sc(NR_PIDFD_GETFD, pfd, fd, 1), -22);
  TAP_EXPECT_EQ(sc(NR_PIDFD_GETFD, pfd, 99, 0), -9);
  TAP_EXPECT_EQ(sc(NR_PIDFD_GETFD, fd, fd, 0), -9);  // not a process descriptor
}

void id_pointers() {
  static const fault_row rows[] = {
      {NR_GETRESUID, {0, 0, 0}, 0, true},
      {NR_GETRESGID, {0, 0, 0}, 2, true},
      {NR_GETRESUID16, {0, 0, 0}, 1, true},
      {NR_GETRESGID16, {0, 0, 0}, 0, true},
      {NR_SETGROUPS16, {1, 0}, 1, true},
      {NR_CHOWN16, {0, 0, 0}, 0, true},
      {NR_LCHOWN16, {0, 0, 0}, 0, true},
  };
  CONF_FAULTS(rows);
}

const conf_case cases[] = {
    {"group_ids", group_ids, "211 210 204 214 216 46 71 170 171 139 81 80"},
    {"user_ids", user_ids, "209 213 215 138 23 70 164 165 203 208"},
    {"owners_16bit", owners_16bit, "182 95 16"},
    {"sessions_and_groups", sessions_and_groups, "65 132 147 57 66"},
    {"priorities", priorities, "96 97"},
    {"io_priorities", io_priorities, "289 290"},
    {"tracing", tracing, "26"},
    {"unsharing", unsharing, "310"},
    {"joining", joining, "346"},
    {"descriptor_from_process", descriptor_from_process, "438"},
    {"id_pointers", id_pointers, ""},
};

}  // namespace

CONF_AREA(area_ids, "ids", cases);
