// Processes: creation in its five forms, exit and the three waits (with the
// 128-byte signal record's guard bytes), execution, ids and groups,
// descriptors for processes, thread areas, I/O permissions and the
// process-control calls.
#include "conf.h"

using namespace conf;

namespace {

// Several calls come in two generations with separate numbers: ids of 16 bits (24, 47, 49, 50) and
// of 32 bits (199 to 202), and futex with 32-bit (240) and 64-bit (422) times.
enum : long {
  NR_RESTART = 0, NR_EXIT = 1, NR_FORK = 2, NR_WAITPID = 7, NR_EXECVE = 11, NR_GETPID = 20, NR_GETUID16 = 24,
  NR_GETGID16 = 47, NR_GETEUID16 = 49, NR_GETEGID16 = 50, NR_GETPPID = 64, NR_IOPERM = 101, NR_IOPL = 110,
  NR_WAIT4 = 114, NR_CLONE = 120, NR_PERSONALITY = 136, NR_PRCTL = 172, NR_VFORK = 190, NR_GETUID = 199,
  NR_GETGID = 200, NR_GETEUID = 201, NR_GETEGID = 202, NR_GETGROUPS = 205, NR_SETGROUPS = 206, NR_GETTID = 224,
  NR_SET_THREAD_AREA = 243, NR_GET_THREAD_AREA = 244, NR_EXIT_GROUP = 252, NR_SET_TID_ADDRESS = 258,
  NR_WAITID = 284, NR_EXECVEAT = 358, NR_ARCH_PRCTL = 384, NR_PIDFD_SEND_SIGNAL = 424, NR_PIDFD_OPEN = 434, NR_UMOUNT2 = 52,
  NR_CLONE3 = 435, NR_FUTEX_TIME32 = 240, NR_SET_ROBUST_LIST = 311, NR_GET_ROBUST_LIST = 312, NR_FUTEX = 422,
  NR_GETRUSAGE = 77, NR_MMAP2 = 192,
};
constexpr long SIGCHLD = 17, WNOHANG = 1, WEXITED = 4, P_PID = 1, P_ALL = 0;

// Reaps pid: its wait status.
int reap(long pid) {
  // Starts at -1 so that a failed wait returns a value that equals none of the statuses the
  // callers expect.
  int status = -1;
  TAP_EXPECT_EQ(sc(NR_WAIT4, pid, (long)&status, 0, 0), pid);
  return status;
}

// Each child is reaped before the next one is made. The waits for any child and the final check
// that no child is left (-10) depend on this.
void creation_and_waits() {
  long pid = sc(NR_FORK);
  // The child must end here. If it went on, it would run the remaining checks as a second copy of
  // the test.
  if (pid == 0) sc(NR_EXIT, 3);
  int status = 0;
  TAP_EXPECT_EQ(sc(NR_WAITPID, pid, (long)&status, 0), pid);
  // The exit code sits in the second byte of the status: 3 << 8 = 768. A death by signal would
  // show in the low bits instead.
  TAP_EXPECT_EQ(status, 3 << 8);
  TAP_EXPECT_EQ(sc(NR_WAITPID, pid, (long)&status, 0), -10);  // no such child any more
  pid = sc(NR_CLONE, SIGCHLD, 0, 0, 0, 0);
  if (pid == 0) sc(NR_EXIT_GROUP, 4);
  TAP_EXPECT_EQ(reap(pid), 4 << 8);
  // vfork always through int 0x80: the child returning through
  // __kernel_vsyscall would pop the frame the parent still sleeps on.
  pid = sys::call(NR_VFORK);
  // A vfork child runs in its parent's memory while the parent is held, so it does nothing but
  // exit.
  if (pid == 0) sc(NR_EXIT, 5);
  TAP_EXPECT_EQ(reap(pid), 5 << 8);
  TAP_EXPECT_EQ(sc(NR_CLONE, 0x100 | 0x10000 | SIGCHLD, 0, 0, 0, 0), -22);  // a thread needs the handlers
  // Eight 64-bit fields make 64 bytes, the smallest size clone3 accepts; the call with 63 below is
  // one byte short.
  struct { unsigned long long flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls; } args = {};
  args.exit_signal = SIGCHLD;
  pid = sc(NR_CLONE3, (long)&args, sizeof(args));
  if (pid == 0) sc(NR_EXIT, 6);
  TAP_EXPECT_GT(pid, 0);
  // waitid: the 128-byte record, signal 17, code 1 (exited), pid and status.
  static unsigned char info[128 + 64];
  // The lambda captures nothing and so cannot name the pid. It waits for any child, and the one
  // from clone3 is the only one left.
  TAP_EXPECT_TRUE(guarded(128, 0, [](void *b) { return sc(NR_WAITID, P_ALL, 0, (long)b, WEXITED, 0); }));
  memset(info, 0, sizeof(info));
  TAP_EXPECT_EQ(sc(NR_CLONE3, (long)&args, 63), -22);
  // Signals end at 64, so 65 is the first number refused.
  args.exit_signal = 65;
  TAP_EXPECT_EQ(sc(NR_CLONE3, (long)&args, sizeof(args)), -22);
  TAP_EXPECT_EQ(sc(NR_WAITID, P_ALL, 0, (long)info, WEXITED | WNOHANG, 0), -10);
  TAP_EXPECT_EQ(sc(NR_WAITID, P_PID, 1, (long)info, 0, 0), -22);  // nothing to wait for
  TAP_EXPECT_EQ(sc(NR_WAIT4, -1, 0, WEXITED, 0), -22);  // not an option of wait4
}

// Here the fields are read one by one: signal at byte 0, code at 8, pid at 12 and exit status at
// 20. The status is the plain 7, not 7 << 8 as in the other waits, and the call returns 0 rather
// than the pid.
void waitid_record() {
  long pid = sc(NR_FORK);
  if (pid == 0) sc(NR_EXIT, 7);
  unsigned char info[128];
  TAP_EXPECT_EQ(sc(NR_WAITID, P_PID, pid, (long)info, WEXITED, 0), 0);
  TAP_EXPECT_EQ(*(int *)info, SIGCHLD);
  TAP_EXPECT_EQ(*(int *)(info + 8), 1);
  TAP_EXPECT_EQ(*(int *)(info + 12), pid);
  TAP_EXPECT_EQ(*(int *)(info + 20), 7);
}

// An exited child's peak resident size reaches its parent, through both
// waits' usage records and the children's totals.
void peak_resident_size() {
  constexpr unsigned long size = 4 << 20;
  // The two forms differ in their success value, the pid for wait4 and 0 for waitid, so each
  // wrapper turns it into 0 for the common check.
  struct { long (*wait)(long pid, unsigned long *usage); } forms[] = {
      {[](long pid, unsigned long *ru) -> long { return sc(NR_WAIT4, pid, 0, 0, (long)ru) == pid ? 0 : -1; }},
      {[](long pid, unsigned long *ru) -> long {
        unsigned char info[128];
        return sc(NR_WAITID, P_PID, pid, (long)info, WEXITED, (long)ru);
      }},
  };
  for (auto &f : forms) {
    long pid = sc(NR_FORK);
    if (pid == 0) {
      char *p = (char *)sc(NR_MMAP2, 0, size, 3, 0x22, -1, 0);  // private anonymous, read and write
      // A failed call returns -4095 to -1, which as unsigned values are the topmost 4095
      // addresses. A plain test for a negative number would also reject valid high addresses.
      if ((unsigned long)p >= -4095UL) sc(NR_EXIT, 1);
      // Mapping alone uses no memory. Writing one byte in each of the 1024 pages makes all 4 MiB
      // resident.
      for (unsigned long i = 0; i < size; i += 4096) p[i] = 1;
      sc(NR_EXIT, 0);
    }
    // The usage record is 18 words: two times of two words each, then 14 counters. Index 4 is
    // therefore the first counter, the peak size.
    unsigned long ru[18] = {};
    TAP_EXPECT_EQ(f.wait(pid, ru), 0);
    TAP_EXPECT_GE(ru[4], size / 1024);  // kilobytes
  }
  // The selector -1 asks for the totals of children already waited for, so this has to come after
  // the loop. For the peak, the total is the largest child's value, not a sum.
  unsigned long ru[18] = {};
  TAP_EXPECT_EQ(sc(NR_GETRUSAGE, -1, (long)ru), 0);
  TAP_EXPECT_GE(ru[4], size / 1024);
}

// A successful exec never returns, and the probe ends with 9. If it fails, the child exits with
// 100 plus the error number, so error 2 arrives as 102 << 8 and the failed check shows the cause.
void execution() {
  const char *argv[] = {"/t/probe", "exit", "9", nullptr}, *envp[] = {nullptr};
  long pid = sc(NR_FORK);
  if (pid == 0) sc(NR_EXIT, 100 + (int)-sc(NR_EXECVE, (long)"/t/probe", (long)argv, (long)envp));
  TAP_EXPECT_EQ(reap(pid), 9 << 8);
  long dfd = sys::open("/t", sys::O_RDONLY | O_DIRECTORY);
  pid = sc(NR_FORK);
  if (pid == 0) sc(NR_EXIT, 100 + (int)-sc(NR_EXECVEAT, dfd, (long)"probe", (long)argv, (long)envp, 0));
  TAP_EXPECT_EQ(reap(pid), 9 << 8);
  // These two run in the test process itself, which works only because both must be refused; a
  // success would replace the test.
  TAP_EXPECT_EQ(sc(NR_EXECVE, (long)"/c", (long)argv, (long)envp), -13);
  TAP_EXPECT_EQ(sc(NR_EXECVEAT, dfd, (long)"probe", (long)argv, (long)envp, 0x1), -22);
}

void ids() {
  long pid = sc(NR_GETPID);
  TAP_EXPECT_GT(pid, 1);
  // The caller is the first thread of its process, so its thread id equals the process id.
  TAP_EXPECT_EQ(sc(NR_GETTID), pid);
  TAP_EXPECT_GT(sc(NR_GETPPID), 0);
  const long list3[] = {NR_GETUID, NR_GETGID, NR_GETEUID, NR_GETEGID, NR_GETUID16, NR_GETGID16, NR_GETEUID16,
                  NR_GETEGID16};
  // All eight results are 0 because the test runs as root, in the 16-bit and 32-bit forms alike.
  for (long nr : list3)
    TAP_EXPECT_EQ(sc(nr), 0);
  unsigned groups[4] = {5, 6, 7, 0};
  TAP_EXPECT_EQ(sc(NR_SETGROUPS, 3, (long)groups), 0);
  // A size of 0 asks only for the number of groups and writes nothing.
  TAP_EXPECT_EQ(sc(NR_GETGROUPS, 0, 0), 3);
  unsigned got[4] = {};
  TAP_EXPECT_EQ(sc(NR_GETGROUPS, 4, (long)got), 3);
  // Comparing the sum 5 + 6 + 7 = 18 leaves the order of the returned list open.
  TAP_EXPECT_EQ(got[0] + got[1] + got[2], 18u);
  // Room for two when three are set is refused rather than cut short.
  TAP_EXPECT_EQ(sc(NR_GETGROUPS, 2, (long)got), -22);
  TAP_EXPECT_EQ(sc(NR_SETGROUPS, -1, (long)groups), -22);
  // The limit is 65536 groups. The count must be refused before the list is read, as the array
  // holds only four.
  TAP_EXPECT_EQ(sc(NR_SETGROUPS, 65537, (long)groups), -22);
  int tid_word = 0;
  TAP_EXPECT_EQ(sc(NR_SET_TID_ADDRESS, (long)&tid_word), pid);
}

void process_descriptors() {
  long pid = sc(NR_FORK);
  if (pid == 0) {
    for (;;) sc(29);  // pause until killed
  }
  long pfd = sc(NR_PIDFD_OPEN, pid, 0);
  TAP_EXPECT_TRUE(pfd >= 0);
  TAP_EXPECT_EQ(sc(NR_PIDFD_OPEN, pid, 1), -22);
  TAP_EXPECT_EQ(sc(NR_PIDFD_OPEN, 0, 0), -22);
  TAP_EXPECT_EQ(sc(NR_PIDFD_SEND_SIGNAL, pfd, 9, 0, 1), -22);
  TAP_EXPECT_EQ(sc(NR_PIDFD_SEND_SIGNAL, pfd, 9, 0, 0), 0);
  // Killed by signal 9, the status is 9 itself, without the shift an exit code gets.
  TAP_EXPECT_EQ(reap(pid), 9);
  // The descriptor still refers to the reaped process and cannot hit another one that is given the
  // same pid later.
  TAP_EXPECT_EQ(sc(NR_PIDFD_SEND_SIGNAL, pfd, 9, 0, 0), -3);  // gone
  TAP_EXPECT_EQ(sc(NR_PIDFD_SEND_SIGNAL, 0, 9, 0, 0), -9);    // not a process descriptor
  // A /proc process directory names its process as well; other /proc
  // directories do not.
  pid = sc(NR_FORK);
  if (pid == 0) {
    for (;;) sc(29);
  }
  sc(sys::NR_MKDIR, (long)"/conf-proc", 0755);
  TAP_EXPECT_EQ(sc(sys::NR_MOUNT, (long)"proc", (long)"/conf-proc", (long)"proc", 0, 0), 0);
  char path[32];
  tap::format(path, sizeof(path), "/conf-proc/%ld", pid);
  long dfd = sys::open(path, sys::O_RDONLY | O_DIRECTORY);
  TAP_EXPECT_TRUE(dfd >= 0);
  // A directory inside /proc that is not a process's own top directory, so it must be refused
  // although it lies below one.
  long tasks = sys::open("/conf-proc/self/task", sys::O_RDONLY | O_DIRECTORY);
  TAP_EXPECT_TRUE(tasks >= 0);
  TAP_EXPECT_EQ(sc(NR_PIDFD_SEND_SIGNAL, tasks, 9, 0, 0), -9);
  long sent = sc(NR_PIDFD_SEND_SIGNAL, dfd, 9, 0, 0);
  TAP_EXPECT_EQ(sent, 0);
  // If the signal was not delivered, the child would pause forever and the reap below would never
  // return, so it is killed by pid instead.
  if (sent) sc(37, pid, 9);  // kill
  TAP_EXPECT_EQ(reap(pid), 9);
  // Both directories lie on the mount, and while they are open the unmount would find it busy.
  sys::close((int)tasks);
  sys::close((int)dfd);
  TAP_EXPECT_EQ(sc(NR_UMOUNT2, (long)"/conf-proc", 0), 0);
}

void thread_areas() {
  // Entry ~0 asks the kernel to pick a free slot and write its number back, so d.entry is valid
  // for the calls after this one. The flags 0x51 are bits 0, 4 and 6.
  struct { unsigned entry, base, limit, flags; } d = {~0u, 0x1000, 0xfffff, 0x51};  // 32-bit, pages, usable
  TAP_EXPECT_EQ(sc(NR_SET_THREAD_AREA, (long)&d), 0);
  TAP_EXPECT_TRUE(d.entry >= 6 && d.entry <= 8);
  unsigned got[4] = {d.entry, 0, 0, 0};
  TAP_EXPECT_EQ(sc(NR_GET_THREAD_AREA, (long)got), 0);
  TAP_EXPECT_EQ(got[1], 0x1000u);
  TAP_EXPECT_EQ(got[2], 0xfffffu);
  // Slots run from 6 to 8; 5 and then 9 test just outside each end.
  got[0] = 5;
  TAP_EXPECT_EQ(sc(NR_GET_THREAD_AREA, (long)got), -22);
  d.entry = 9;
  TAP_EXPECT_EQ(sc(NR_SET_THREAD_AREA, (long)&d), -22);
  TAP_EXPECT_EQ(sc(NR_ARCH_PRCTL, 0x1011, 0), 1);  // reading the CPUID state
  TAP_EXPECT_EQ(sc(NR_ARCH_PRCTL, 0x9999, 0), -22);
}

void io_permissions() {
  TAP_EXPECT_EQ(sc(NR_IOPERM, 0x80, 1, 1), 0);
  // Ports end at 0xffff, so a range of two starting there runs one past the end.
  TAP_EXPECT_EQ(sc(NR_IOPERM, 0xffff, 2, 1), -22);
  // Privilege levels are 0 to 3.
  TAP_EXPECT_EQ(sc(NR_IOPL, 4), -22);
  TAP_EXPECT_EQ(sc(NR_IOPL, 0), 0);
}

void process_control() {
  TAP_EXPECT_EQ(sc(NR_PRCTL, 3), 1);  // dumpable
  TAP_EXPECT_EQ(sc(NR_PRCTL, 15, (long)"conf-name-that-is-long"), 0);
  char name[16 + 8];
  // The filler shows that the call writes no more than 16 bytes: name[16] must still be 'Z'.
  for (char &c : name) c = 'Z';
  TAP_EXPECT_EQ(sc(NR_PRCTL, 16, (long)name), 0);
  TAP_EXPECT_EQ(sys::strcmp(name, "conf-name-that-"), 0);  // 15 characters and the zero
  TAP_EXPECT_EQ(name[16], 'Z');
  TAP_EXPECT_EQ(sc(NR_PRCTL, 0x7fffffff), -22);
  // The value 0xffffffff only reads the personality. Setting the same value afterwards returns the
  // previous one, so p comes back and nothing changes.
  long p = sc(NR_PERSONALITY, 0xffffffffL);
  TAP_EXPECT_EQ(sc(NR_PERSONALITY, p), p);
  TAP_EXPECT_EQ(sc(NR_RESTART), -4);  // nothing to restart
}

// Futex waits that return at once (another value, a time-out), a wake with
// nobody waiting, and the robust-list registration.
void futexes() {
  // The futex word stays 5 throughout. A wait that expects 6 returns at once, while one that
  // expects 5 really sleeps, until its time-out of 1000000 ns, one millisecond.
  static int word __attribute__((aligned(4))) = 5;
  TAP_EXPECT_EQ(sc(NR_FUTEX, (long)&word, 0, 6, 0, 0, 0), -11);  // the value differs
  struct { long long sec, nsec; } t64 = {0, 1000000};
  TAP_EXPECT_EQ(sc(NR_FUTEX, (long)&word, 0, 5, (long)&t64, 0, 0), -110);
  struct { long sec, nsec; } t32 = {0, 1000000};
  TAP_EXPECT_EQ(sc(NR_FUTEX_TIME32, (long)&word, 0, 5, (long)&t32, 0, 0), -110);
  TAP_EXPECT_EQ(sc(NR_FUTEX_TIME32, (long)&word, 0, 6, 0, 0, 0), -11);
  t64.nsec = 1000000000;
  TAP_EXPECT_EQ(sc(NR_FUTEX, (long)&word, 0, 5, (long)&t64, 0, 0), -22);
  TAP_EXPECT_EQ(sc(NR_FUTEX, (long)&word, 1, 1, 0, 0, 0), 0);  // nobody to wake
  // The cast comes before the addition, so this is one byte past the word's address and not the
  // next int.
  TAP_EXPECT_EQ(sc(NR_FUTEX, (long)&word + 1, 1, 1, 0, 0, 0), -22);  // unaligned
  TAP_EXPECT_EQ(sc(NR_FUTEX, (long)&word, 99, 1, 0, 0, 0), -38);
  // A list head that points to itself is an empty list. Its three 4-byte words give the length 12,
  // the only one accepted.
  struct { void *next; long offset; void *pending; } head = {&head, 0, nullptr};
  TAP_EXPECT_EQ(sc(NR_SET_ROBUST_LIST, (long)&head, 12), 0);
  TAP_EXPECT_EQ(sc(NR_SET_ROBUST_LIST, (long)&head, 13), -22);
  void *got = nullptr;
  unsigned long len = 0;
  TAP_EXPECT_EQ(sc(NR_GET_ROBUST_LIST, 0, (long)&got, (long)&len), 0);
  TAP_EXPECT_TRUE(got == &head && len == 12);
  TAP_EXPECT_EQ(sc(NR_GET_ROBUST_LIST, 0x3fffffff, (long)&got, (long)&len), -3);
}

// At namespace scope its address is a constant that the static table can hold. It gives the call a
// good length pointer, so that only the list pointer under test is bad.
unsigned long robust_len;

// The other arguments are valid, such as 64 bytes for clone3 or one group for setgroups, so that
// the address is what gets refused and not a size.
void process_pointers() {
  static const fault_row rows[] = {
      {NR_WAIT4, {-1, 0, 0, 0}, 1, false},
      {NR_WAIT4, {-1, 0, 0, 0}, 3, false},
      {NR_WAITPID, {-1, 0, 0}, 1, false},
      {NR_WAITID, {P_ALL, 0, 0, WEXITED, 0}, 2, false},
      {NR_WAITID, {P_ALL, 0, 0, WEXITED, 0}, 4, false},
      {NR_EXECVE, {0, 0, 0}, 0, true},
      {NR_EXECVEAT, {-100, 0, 0, 0, 0}, 1, true},
      {NR_CLONE3, {0, 64}, 0, true},
      {NR_GETGROUPS, {4, 0}, 1, true},
      {NR_SETGROUPS, {1, 0}, 1, true},
      {NR_SET_THREAD_AREA, {0}, 0, true},
      {NR_GET_THREAD_AREA, {0}, 0, true},
      {NR_PRCTL, {16, 0}, 1, true},
      {NR_PRCTL, {15, 0}, 1, true},
      {NR_FUTEX, {0, 0, 0, 0, 0, 0}, 0, true},
      {NR_FUTEX_TIME32, {0, 0, 0, 0, 0, 0}, 0, true},
      {NR_GET_ROBUST_LIST, {0, 0, (long)&robust_len}, 1, true},
  };
  unsigned groups[1] = {5};
  // With at least one group set, getgroups has something to copy to the address under test; with
  // none it would succeed without touching it.
  sc(NR_SETGROUPS, 1, (long)groups);
  // A child to wait for, so that the record is written.
  for (int i = 0; i < 12; i++)
    if (sc(NR_FORK) == 0) sc(NR_EXIT, 0);
  // A wait takes its child even when the record cannot be written, so each try uses one up. The
  // dozen children must outlast the five wait rows, or a row would get -10 instead of the fault.
  CONF_FAULTS(rows);
}

// Module slots: a load from memory and from a file, removal, and their
// refusals.
void modules() {
  constexpr long NR_INIT_MODULE = 128, NR_DELETE_MODULE = 129, NR_FINIT_MODULE = 350;
  long fd = sys::open("/lib/modules/0.1.0/plain.ko", sys::O_RDONLY);
  TAP_EXPECT_GE(fd, 0);
  // Static because 64 KiB is a lot to ask of a stack.
  static char image[65536];
  long len = sys::read((int)fd, image, sizeof(image));
  // An ELF header for 32-bit files takes 52 bytes, so 51 is one too few to be recognised.
  TAP_EXPECT_EQ(sc(NR_INIT_MODULE, (long)image, 51, (long)""), -8);
  TAP_EXPECT_EQ(sc(NR_INIT_MODULE, (long)unmapped(), 100, (long)""), -14);
  TAP_EXPECT_EQ(sc(NR_INIT_MODULE, (long)image, len, (long)KERNEL_ADDR), -14);
  TAP_EXPECT_EQ(sc(NR_INIT_MODULE, (long)image, len, (long)""), 0);
  // Removed again so that the load from the file below does not meet a module of the same name.
  TAP_EXPECT_EQ(sc(NR_DELETE_MODULE, (long)"plain", 0), 0);
  TAP_EXPECT_EQ(sc(NR_FINIT_MODULE, fd, (long)"", 4), -22);
  TAP_EXPECT_EQ(sc(NR_FINIT_MODULE, 999, (long)"", 0), -9);
  TAP_EXPECT_EQ(sc(NR_FINIT_MODULE, fd, (long)unmapped(), 0), -14);
  // The earlier read has moved the descriptor's position, yet the load must still see the whole
  // file.
  TAP_EXPECT_EQ(sc(NR_FINIT_MODULE, fd, (long)"level=2", 0), 0);
  TAP_EXPECT_EQ(sc(NR_DELETE_MODULE, (long)unmapped(), 0), -14);
  TAP_EXPECT_EQ(sc(NR_DELETE_MODULE, (long)"plain", 0), 0);
  TAP_EXPECT_EQ(sc(NR_DELETE_MODULE, (long)"plain", 0), -2);
  sys::close((int)fd);
}

// Secure computing: the refusals of bad pointers, and a filter that fails
// one call of a child, entered the way this pass makes its calls.
void secure_computing() {
  constexpr long NR_SECCOMP = 354;
  unsigned allow = 0x7fff0000u;
  TAP_EXPECT_EQ(sc(NR_SECCOMP, 2, 0, (long)&allow), 0);
  TAP_EXPECT_EQ(sc(NR_SECCOMP, 2, 0, (long)unmapped()), -14);
  TAP_EXPECT_EQ(sc(NR_SECCOMP, 1, 0, (long)unmapped()), -14);
  TAP_EXPECT_EQ(sc(NR_SECCOMP, 3, 0, (long)KERNEL_ADDR), -14);
  // An installed filter cannot be taken off again, so it is tried in a child that exits
  // afterwards.
  long pid = sc(NR_FORK);
  if (pid == 0) {
    // Without privileges, a process may install a filter only after giving up gaining new ones,
    // which this call does.
    sc(NR_PRCTL, 38, 1, 0, 0, 0);
    // The four instructions load the call number, compare it with getppid's 64, and return either
    // error 33 or permission. For 64 the comparison goes to the next instruction; for another
    // number it skips one and the call is allowed, which the child's own exit needs.
    struct insn {
      unsigned short code;
      unsigned char jt, jf;
      unsigned k;
    } prog[] = {{0x20, 0, 0, 0}, {0x15, 0, 1, NR_GETPPID}, {0x06, 0, 0, 0x50000u | 33}, {0x06, 0, 0, 0x7fff0000u}};
    struct {
      unsigned short len;
      insn *filter;
    } desc = {4, prog};
    if (sc(NR_SECCOMP, 1, 0, (long)&desc)) sc(NR_EXIT, 1);
    // getppid has no failure of its own, so -33 can come only from the filter. Exit code 1 means
    // that the filter was not installed, 2 that it had no effect.
    sc(NR_EXIT, sc(NR_GETPPID) == -33 ? 0 : 2);
  }
  TAP_EXPECT_EQ(reap(pid), 0);
}

// A call may be listed by several cases, as waitid (284) is by three. Helpers such as pause (29),
// kill (37) and umount2 (52) are used but not listed.
const conf_case cases[] = {
    {"modules", modules, "128 129 350"},
    {"secure_computing", secure_computing, "354"},
    {"creation_and_waits", creation_and_waits, "1 2 7 114 120 190 252 284 435"},
    {"waitid_record", waitid_record, "284"},
    {"peak_resident_size", peak_resident_size, "114 284 77"},
    {"execution", execution, "11 358"},
    {"ids", ids, "20 224 64 199 200 201 202 24 47 49 50 205 206 258"},
    {"process_descriptors", process_descriptors, "434 424"},
    {"thread_areas", thread_areas, "243 244 384"},
    {"io_permissions", io_permissions, "101 110"},
    {"process_control", process_control, "172 136 0"},
    {"futexes", futexes, "422 240 311 312"},
    {"process_pointers", process_pointers, ""},
};

}  // namespace

CONF_AREA(area_process, "process", cases);
