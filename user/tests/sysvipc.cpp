// System V IPC from user space, each case in an IPC namespace of its own:
// keys and the access check, identifiers reused after the index wraps,
// message types, sizes and capacity, semaphore wake-up order, adjustment
// bounds, time-outs and undo at exit, attach addresses and removal while
// attached, the multiplexed call, /proc/sysvipc, the settings and the
// namespaces' own limits, and the segments' control layouts, locking,
// split detaches, access by another user, size and page limits, charging
// and removal at their creator's exit.
#include "../lib/sys.h"
#include "../lib/tap.h"
#include "../lib/text.h"

namespace {

enum : long {
  NR_KILL = 37, NR_IPC = 117, NR_MUNMAP = 91, NR_MMAP2 = 192, NR_SCHED_YIELD = 158, NR_SETRESUID = 208,
  NR_UNSHARE = 310, NR_SETNS = 346, NR_SEMGET = 393, NR_SEMCTL = 394, NR_SHMGET = 395, NR_SHMCTL = 396,
  NR_SHMAT = 397, NR_SHMDT = 398, NR_MSGGET = 399, NR_MSGSND = 400, NR_MSGRCV = 401, NR_MSGCTL = 402,
  NR_SEMTIMEDOP = 420, NR_MPROTECT = 125,
};
constexpr long IPC_CREAT = 0x200, IPC_EXCL = 0x400, IPC_NOWAIT = 0x800, IPC_PRIVATE = 0;
constexpr long IPC_RMID = 0, IPC_SET = 1, IPC_STAT = 2, IPC_INFO = 3;
constexpr long MSG_NOERROR = 0x1000, MSG_EXCEPT = 0x2000, MSG_STAT = 11;
constexpr long GETPID = 11, GETVAL = 12, GETALL = 13, GETNCNT = 14, GETZCNT = 15, SETVAL = 16, SETALL = 17;
constexpr long SEM_UNDO = 0x1000;
constexpr long SHM_RDONLY = 0x1000, SHM_RND = 0x2000, SHM_REMAP = 0x4000, SHM_INFO = 14;
constexpr long CLONE_SYSVSEM = 0x40000, CLONE_NEWIPC = 0x08000000, SIGCHLD = 17;
constexpr unsigned long P = 4096;

struct ipc64_perm {
  int key;
  unsigned uid, gid, cuid, cgid;
  unsigned short mode, pad1, seq, pad2;
  unsigned long unused1, unused2;
};
struct msqid64_ds {
  ipc64_perm perm;
  unsigned long stime, stime_high, rtime, rtime_high, ctime, ctime_high;
  unsigned long cbytes, qnum, qbytes;
  int lspid, lrpid;
  unsigned long unused4, unused5;
};
struct shmid64_ds {
  ipc64_perm perm;
  unsigned long size;
  unsigned long atime, atime_high, dtime, dtime_high, ctime, ctime_high;
  int cpid, lpid;
  unsigned long nattch, unused4, unused5;
};
struct sembuf {
  unsigned short num;
  short op, flg;
};
struct msgbuf {
  long type;
  char text[64];
};
static_assert(sizeof(msqid64_ds) == 88 && sizeof(shmid64_ds) == 84 && sizeof(sembuf) == 6);

long msgget(long key, long flags) { return sys::call(NR_MSGGET, key, flags); }
long msgsnd(long id, long type, const char *text, long len, long flags) {
  msgbuf b = {};
  b.type = type;
  for (long i = 0; i < len && i < 64; i++) b.text[i] = text ? text[i] : 'x';
  return sys::call(NR_MSGSND, id, (long)&b, len, flags);
}
long msgrcv(long id, msgbuf *b, long size, long type, long flags) {
  return sys::call(NR_MSGRCV, id, (long)b, size, type, flags);
}
long msgctl(long id, long cmd, void *buf) { return sys::call(NR_MSGCTL, id, cmd, (long)buf); }
long semget(long key, long n, long flags) { return sys::call(NR_SEMGET, key, n, flags); }
long semctl(long id, long num, long cmd, long arg = 0) { return sys::call(NR_SEMCTL, id, num, cmd, arg); }
long semop(long id, sembuf *ops, long n) { return sys::call(NR_SEMTIMEDOP, id, (long)ops, n, 0); }
long semop1(long id, unsigned short num, short op, short flg) {
  sembuf b = {num, op, flg};
  return semop(id, &b, 1);
}
long shmget(long key, long size, long flags) { return sys::call(NR_SHMGET, key, size, flags); }
long shmctl(long id, long cmd, void *buf) { return sys::call(NR_SHMCTL, id, cmd, (long)buf); }
long shmat(long id, unsigned long addr, long flags) { return sys::call(NR_SHMAT, id, (long)addr, flags); }
long shmdt(unsigned long addr) { return sys::call(NR_SHMDT, (long)addr); }
long mmap_anon(unsigned long addr, unsigned long len, long fixed) {
  return sys::call6(NR_MMAP2, (long)addr, (long)len, 3, 0x22 | fixed, -1, 0);
}
void yield() { sys::call(NR_SCHED_YIELD); }
bool is_error(long v) { return (unsigned long)v >= 0xfffff000ul; }

// Waits until GETNCNT of semaphore 0 reaches n (a few thousand yields at most).
bool wait_ncnt(long id, long n) {
  for (int i = 0; i < 20000; i++) {
    if (semctl(id, 0, GETNCNT) == n) return true;
    yield();
  }
  return false;
}

// Waits until the process sleeps (its state in /proc/PID/stat is S).
bool wait_sleeping(long pid) {
  char path[32];
  tap::format(path, sizeof(path), "/proc/%ld/stat", pid);
  for (int i = 0; i < 20000; i++) {
    if (text::stat_state(path) == 'S') return true;
    yield();
  }
  return false;
}

long write_text(const char *path, const char *value) {
  long fd = sys::open(path, sys::O_WRONLY);
  if (fd < 0) return fd;
  long n = sys::write((int)fd, value, sys::strlen(value));
  sys::close((int)fd);
  return n;
}

// ---- keys and identifiers -------------------------------------------------------------------------

int as_other_user_excl(void *arg) {
  long key = (long)arg;
  if (sys::call(NR_SETRESUID, 1000, 1000, 1000)) return 9;
  if (msgget(key, IPC_CREAT | IPC_EXCL | 0600) != -17) return 1;  // exists: no access check
  if (msgget(key, 0600) != -13) return 2;
  if (msgget(key + 1, 0600) != -2) return 3;
  return 0;
}

void keys_and_access() {
  // The private key always makes a new object, create and exclusive or not.
  long a = msgget(IPC_PRIVATE, IPC_CREAT | IPC_EXCL | 0600);
  long b = msgget(IPC_PRIVATE, IPC_CREAT | IPC_EXCL | 0600);
  TAP_EXPECT_GE(a, 0);
  TAP_EXPECT_GE(b, 0);
  TAP_EXPECT_TRUE(a != b);
  long k = msgget(0x4242, IPC_CREAT | 0600);
  TAP_EXPECT_GE(k, 0);
  TAP_EXPECT_EQ(msgget(0x4242, 0), k);
  TAP_EXPECT_EQ(msgget(0x4242, IPC_CREAT | IPC_EXCL), -17);
  TAP_EXPECT_EQ(sys::run_child(as_other_user_excl, (void *)0x4242), 0);
  // Semaphore and segment gets check the count and size of an existing key.
  long s = semget(0x77, 2, IPC_CREAT | 0600);
  TAP_EXPECT_GE(s, 0);
  TAP_EXPECT_EQ(semget(0x77, 3, 0), -22);
  TAP_EXPECT_EQ(semget(0x77, 1, 0), s);
  TAP_EXPECT_EQ(semget(IPC_PRIVATE, 0, IPC_CREAT), -22);
  long m = shmget(0x78, P, IPC_CREAT | 0600);
  TAP_EXPECT_GE(m, 0);
  TAP_EXPECT_EQ(shmget(0x78, 2 * P, 0), -22);
  TAP_EXPECT_EQ(shmget(IPC_PRIVATE, 0, IPC_CREAT), -22);
}

void identifier_reuse_after_wrap() {
  long first = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
  TAP_EXPECT_EQ(first, 0);
  TAP_EXPECT_EQ(msgctl(first, IPC_RMID, nullptr), 0);
  // 63 more indexes, then the allocation wraps back to index 0.
  for (int i = 1; i < 64; i++) {
    long id = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    TAP_EXPECT_EQ(id, i);
    msgctl(id, IPC_RMID, nullptr);
  }
  long again = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
  TAP_EXPECT_EQ(again, 32768);  // index 0, sequence 1
  msqid64_ds ds;
  TAP_EXPECT_EQ(msgctl(first, IPC_STAT, &ds), -22);
  TAP_EXPECT_EQ(msgctl(again, IPC_STAT, &ds), 0);
  // The index commands find it by index and answer with the full identifier.
  TAP_EXPECT_EQ(msgctl(0, MSG_STAT, &ds), again);
  TAP_EXPECT_EQ(msgctl(1, MSG_STAT, &ds), -22);
}

// ---- messages ----------------------------------------------------------------------------------------

void message_types() {
  long q = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
  msgbuf b;
  TAP_EXPECT_EQ(msgrcv(q, &b, 64, 0, IPC_NOWAIT), -42);
  TAP_EXPECT_EQ(msgsnd(q, 0, "zero", 4, 0), -22);
  const long types[] = {5, 3, 7, 3};
  const char *texts[] = {"five", "three-a", "seven", "three-b"};
  for (int i = 0; i < 4; i++) TAP_EXPECT_EQ(msgsnd(q, types[i], texts[i], sys::strlen(texts[i]), 0), 0);
  TAP_EXPECT_EQ(msgrcv(q, &b, 64, -2, IPC_NOWAIT), -42);
  TAP_EXPECT_EQ(msgrcv(q, &b, 64, -4, 0), 7);
  TAP_EXPECT_EQ(b.type, 3);
  TAP_EXPECT_TRUE(text::starts(b.text, "three-a"));
  TAP_EXPECT_EQ(msgrcv(q, &b, 64, 3, MSG_EXCEPT), 4);  // the oldest not of type 3
  TAP_EXPECT_EQ(b.type, 5);
  TAP_EXPECT_EQ(msgrcv(q, &b, 64, (long)0x80000000ul, 0), 7);  // the most negative type bounds nothing
  TAP_EXPECT_EQ(b.type, 3);
  // A message larger than the buffer stays unless it may be cut.
  TAP_EXPECT_EQ(msgrcv(q, &b, 2, 7, 0), -7);
  TAP_EXPECT_EQ(msgrcv(q, &b, 2, 7, MSG_NOERROR), 2);
  TAP_EXPECT_EQ(msgrcv(q, &b, 64, 0, IPC_NOWAIT), -42);
  // Position copies are refused: -22 without IPC_NOWAIT, -38 with it.
  TAP_EXPECT_EQ(msgrcv(q, &b, 64, 0, 0x4000), -22);
  TAP_EXPECT_EQ(msgrcv(q, &b, 64, 0, 0x4000 | IPC_NOWAIT), -38);
}

int small_receiver(void *arg) {
  msgbuf b;
  long r = msgrcv((long)arg, &b, 10, 0, 0);
  return r == -7 ? 0 : 1;
}

void small_receiver_gets_e2big() {
  long q = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
  long pid = sys::fork();
  if (pid == 0) sys::exit(small_receiver((void *)q));
  msqid64_ds ds;
  TAP_EXPECT_TRUE(wait_sleeping(pid));
  TAP_EXPECT_EQ(msgsnd(q, 1, "01234567890123456789", 20, 0), 0);
  int status = -1;
  TAP_EXPECT_EQ(sys::wait4(pid, &status, 0), pid);
  TAP_EXPECT_EQ(status, 0);
  // The message went into the queue instead.
  TAP_EXPECT_EQ(msgctl(q, IPC_STAT, &ds), 0);
  TAP_EXPECT_EQ(ds.qnum, 1);
  TAP_EXPECT_EQ(ds.cbytes, 20);
}

void capacity_in_messages() {
  long q = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
  msqid64_ds ds;
  TAP_EXPECT_EQ(msgctl(q, IPC_STAT, &ds), 0);
  TAP_EXPECT_EQ(ds.qbytes, 16384);
  ds.qbytes = 3;
  TAP_EXPECT_EQ(msgctl(q, IPC_SET, &ds), 0);
  for (int i = 0; i < 3; i++) TAP_EXPECT_EQ(msgsnd(q, 1, nullptr, 0, IPC_NOWAIT), 0);
  TAP_EXPECT_EQ(msgsnd(q, 1, nullptr, 0, IPC_NOWAIT), -11);
  TAP_EXPECT_EQ(msgctl(q, IPC_STAT, &ds), 0);
  TAP_EXPECT_EQ(ds.qnum, 3);
  TAP_EXPECT_EQ(ds.cbytes, 0);
  TAP_EXPECT_EQ(ds.lspid, sys::call(sys::NR_GETPID));
  // Without CAP_SYS_RESOURCE no more than msgmnb.
  ds.qbytes = 16385;
  struct child {
    static int run(void *arg) {
      msqid64_ds *d = (msqid64_ds *)arg;
      if (sys::call(NR_SETRESUID, 0, 1000, 0)) return 9;
      return msgctl(0, IPC_SET, d) == -1 ? 0 : 1;
    }
  };
  TAP_EXPECT_EQ(q, 0);
  TAP_EXPECT_EQ(sys::run_child(child::run, &ds), 0);
  TAP_EXPECT_EQ(msgsnd(q, 1, "x", 1, IPC_NOWAIT | 0), -11);
  TAP_EXPECT_EQ(msgctl(q, IPC_RMID, nullptr), 0);
  TAP_EXPECT_EQ(msgctl(q, IPC_STAT, &ds), -22);
}

int send_blocking(void *arg) { return (int)-msgsnd((long)arg, 2, "w", 1, 0); }
int receive_blocking(void *arg) {
  msgbuf b;
  return (int)-msgrcv((long)arg, &b, 64, 9, 0);
}

// A capacity lowered below what is queued makes senders wait until enough
// is received; the queue's removal ends every sleeper with -43.
void senders_wait_for_room() {
  long q = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
  TAP_EXPECT_EQ(msgsnd(q, 1, "0123456789", 10, 0), 0);
  msqid64_ds ds;
  TAP_EXPECT_EQ(msgctl(q, IPC_STAT, &ds), 0);
  ds.qbytes = 8;
  TAP_EXPECT_EQ(msgctl(q, IPC_SET, &ds), 0);
  TAP_EXPECT_EQ(msgsnd(q, 2, "w", 1, IPC_NOWAIT), -11);
  long sender = sys::fork();
  if (sender == 0) sys::exit(send_blocking((void *)q));
  TAP_EXPECT_TRUE(wait_sleeping(sender));
  TAP_EXPECT_EQ(msgctl(q, IPC_STAT, &ds), 0);
  TAP_EXPECT_EQ(ds.qnum, 1);
  msgbuf b;
  TAP_EXPECT_EQ(msgrcv(q, &b, 64, 1, 0), 10);
  int status = -1;
  TAP_EXPECT_EQ(sys::wait4(sender, &status, 0), sender);
  TAP_EXPECT_EQ(status, 0);
  TAP_EXPECT_EQ(msgctl(q, IPC_STAT, &ds), 0);
  TAP_EXPECT_EQ(ds.qnum, 1);
  TAP_EXPECT_EQ(ds.cbytes, 1);
  // Full again (8 bytes): one sender waits for room, one receiver for type 9.
  TAP_EXPECT_EQ(msgsnd(q, 3, "1234567", 7, 0), 0);
  sender = sys::fork();
  if (sender == 0) sys::exit(send_blocking((void *)q));
  TAP_EXPECT_TRUE(wait_sleeping(sender));
  long receiver = sys::fork();
  if (receiver == 0) sys::exit(receive_blocking((void *)q));
  TAP_EXPECT_TRUE(wait_sleeping(receiver));
  TAP_EXPECT_EQ(msgctl(q, IPC_RMID, nullptr), 0);
  TAP_EXPECT_EQ(sys::wait4(sender, &status, 0), sender);
  TAP_EXPECT_EQ(status, 43 << 8);
  TAP_EXPECT_EQ(sys::wait4(receiver, &status, 0), receiver);
  TAP_EXPECT_EQ(status, 43 << 8);
}

int receive_type_five(void *arg) {
  msgbuf b;
  return msgrcv((long)arg, &b, 64, 5, 0) == 2 && b.type == 5 ? 0 : 1;
}

// A receiver stopped and continued while asleep restarts with its record
// off the list; the next message of its type still reaches it.
void stop_restarts_sleeping_receive() {
  long q = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
  long pid = sys::fork();
  if (pid == 0) sys::exit(receive_type_five((void *)q));
  TAP_EXPECT_TRUE(wait_sleeping(pid));
  int status = 0;
  TAP_EXPECT_EQ(sys::call(NR_KILL, pid, 19), 0);
  TAP_EXPECT_EQ(sys::wait4(pid, &status, 2), pid);  // WUNTRACED
  TAP_EXPECT_EQ(status, (19 << 8) | 0x7f);
  TAP_EXPECT_EQ(sys::call(NR_KILL, pid, 18), 0);
  TAP_EXPECT_TRUE(wait_sleeping(pid));
  TAP_EXPECT_EQ(msgsnd(q, 4, "no", 2, 0), 0);
  TAP_EXPECT_EQ(msgsnd(q, 5, "ok", 2, 0), 0);
  TAP_EXPECT_EQ(sys::wait4(pid, &status, 0), pid);
  TAP_EXPECT_EQ(status, 0);
  msqid64_ds ds;
  TAP_EXPECT_EQ(msgctl(q, IPC_STAT, &ds), 0);
  TAP_EXPECT_EQ(ds.qnum, 1ul);
}

struct msg_limits {
  int pool, map, max, mnb, mni, ssz, tql;
  unsigned short seg, pad;
};
static_assert(sizeof(msg_limits) == 32);

int stat_without_read_access(void *arg) {
  msqid64_ds ds;
  if (sys::call(NR_SETRESUID, 1000, 1000, 1000)) return 9;
  if (msgctl(0, MSG_STAT, &ds) != -13) return 1;
  return msgctl(0, 13, &ds) == (long)arg ? 0 : 2;  // MSG_STAT_ANY checks nothing
}

// The limits and usage records, and the old 56-byte layout: its 16-bit
// capacity saturates, and IPC_SET takes the 32-bit one when the 16-bit is 0.
void control_layouts() {
  long q = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
  TAP_EXPECT_EQ(msgsnd(q, 1, "abc", 3, 0), 0);
  TAP_EXPECT_EQ(msgsnd(q, 2, "de", 2, 0), 0);
  msg_limits l;
  TAP_EXPECT_EQ(msgctl(0, 12, &l), 0);  // MSG_INFO: the largest index in use
  TAP_EXPECT_TRUE(l.pool == 1 && l.map == 2 && l.tql == 5 && l.max == 8192 && l.mnb == 16384);
  TAP_EXPECT_TRUE(l.mni == 32000 && l.ssz == 16 && l.seg == 0xffff);
  TAP_EXPECT_EQ(msgctl(0, IPC_INFO, &l), 0);
  TAP_EXPECT_TRUE(l.pool == 512000 && l.map == 16384 && l.tql == 16384);
  TAP_EXPECT_EQ(sys::run_child(stat_without_read_access, (void *)q), 0);
  msqid64_ds ds;
  TAP_EXPECT_EQ(msgctl(q, IPC_STAT, &ds), 0);
  ds.qbytes = 70000;
  TAP_EXPECT_EQ(msgctl(q, IPC_SET, &ds), 0);
  unsigned char old[56];
  TAP_EXPECT_EQ(sys::call(NR_IPC, 14, q, IPC_STAT, 0, (long)old), 0);
  auto u16_at = [&](int off) { return (unsigned)(old[off] | (old[off + 1] << 8)); };
  auto u32_at = [&](int off) { return u16_at(off) | (u16_at(off + 2) << 16); };
  TAP_EXPECT_EQ(u32_at(36), 5u);      // cbytes
  TAP_EXPECT_EQ(u32_at(40), 70000u);  // qbytes
  TAP_EXPECT_EQ(u16_at(44), 5u);
  TAP_EXPECT_EQ(u16_at(46), 2u);
  TAP_EXPECT_EQ(u16_at(48), 0xffffu);
  TAP_EXPECT_EQ(u16_at(50), (unsigned)sys::call(sys::NR_GETPID));
  old[48] = old[49] = 0;
  old[40] = 100;
  old[41] = old[42] = old[43] = 0;
  TAP_EXPECT_EQ(sys::call(NR_IPC, 14, q, IPC_SET, 0, (long)old), 0);
  TAP_EXPECT_EQ(msgctl(q, IPC_STAT, &ds), 0);
  TAP_EXPECT_EQ(ds.qbytes, 100ul);
}

// ---- semaphores --------------------------------------------------------------------------------------

int take_one(void *arg) { return semop1((long)arg, 0, -1, 0) == 0 ? 0 : 1; }

void semaphore_waiters_in_order() {
  long s = semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
  long older = sys::fork();
  if (older == 0) sys::exit(take_one((void *)s));
  TAP_EXPECT_TRUE(wait_ncnt(s, 1));
  long younger = sys::fork();
  if (younger == 0) sys::exit(take_one((void *)s));
  TAP_EXPECT_TRUE(wait_ncnt(s, 2));
  TAP_EXPECT_EQ(semctl(s, 0, SETVAL, 1), 0);
  int status = -1;
  TAP_EXPECT_EQ(sys::wait4(older, &status, 0), older);
  TAP_EXPECT_EQ(status, 0);
  TAP_EXPECT_EQ(semctl(s, 0, GETNCNT), 1);
  TAP_EXPECT_EQ(sys::wait4(younger, &status, 1 /* WNOHANG */), 0);
  TAP_EXPECT_EQ(semctl(s, 0, GETPID), older);
  TAP_EXPECT_EQ(semctl(s, 0, SETVAL, 1), 0);
  TAP_EXPECT_EQ(sys::wait4(younger, &status, 0), younger);
  TAP_EXPECT_EQ(semctl(s, 0, GETVAL), 0);
}

int take_both(void *arg) {
  sembuf both[2] = {{0, -1, 0}, {1, -1, 0}};
  return semop((long)arg, both, 2) == 0 ? 0 : 1;
}
int take_second(void *arg) { return semop1((long)arg, 1, -1, 0) == 0 ? 0 : 1; }

void complex_waiters() {
  long s = semget(IPC_PRIVATE, 2, IPC_CREAT | 0600);
  long both = sys::fork();
  if (both == 0) sys::exit(take_both((void *)s));
  TAP_EXPECT_TRUE(wait_ncnt(s, 1));  // blocked at semaphore 0
  TAP_EXPECT_EQ(semctl(s, 1, GETNCNT), 0);
  long second = sys::fork();
  if (second == 0) sys::exit(take_second((void *)s));
  for (int i = 0; i < 20000 && semctl(s, 1, GETNCNT) != 1; i++) yield();
  TAP_EXPECT_EQ(semctl(s, 1, GETNCNT), 1);
  TAP_EXPECT_EQ(semctl(s, 0, GETNCNT), 1);
  TAP_EXPECT_EQ(semctl(s, 0, GETZCNT), 0);
  // Semaphore 1 alone rises: the single waiter behind the blocked pair takes it.
  TAP_EXPECT_EQ(semctl(s, 1, SETVAL, 1), 0);
  int status = -1;
  TAP_EXPECT_EQ(sys::wait4(second, &status, 0), second);
  TAP_EXPECT_EQ(status, 0);
  TAP_EXPECT_EQ(sys::wait4(both, &status, 1 /* WNOHANG */), 0);
  unsigned short ones[2] = {1, 1};
  TAP_EXPECT_EQ(semctl(s, 0, SETALL, (long)ones), 0);
  TAP_EXPECT_EQ(sys::wait4(both, &status, 0), both);
  TAP_EXPECT_EQ(status, 0);
  TAP_EXPECT_EQ(semctl(s, 0, GETVAL) + semctl(s, 1, GETVAL), 0);
}

void semaphore_values_and_timeouts() {
  long s = semget(IPC_PRIVATE, 40, IPC_CREAT | 0600);
  // Waiting for zero on zero succeeds at once; on a value with IPC_NOWAIT it cannot.
  TAP_EXPECT_EQ(semop1(s, 0, 0, 0), 0);
  TAP_EXPECT_EQ(semop1(s, 1, 1, 0), 0);
  TAP_EXPECT_EQ(semop1(s, 1, 0, IPC_NOWAIT), -11);
  // A zero time-out: -11 at the first expiry of the timer.
  struct { long long sec; long nsec, pad; } zero = {0, 0, 0};
  sembuf take = {2, -1, 0};
  TAP_EXPECT_EQ(sys::call(NR_SEMTIMEDOP, s, (long)&take, 1, (long)&zero), -11);
  struct { long long sec; long nsec, pad; } bad = {0, 1000000000, 0};
  TAP_EXPECT_EQ(sys::call(NR_SEMTIMEDOP, s, (long)&take, 1, (long)&bad), -22);
  // The range of a value, and of the elements.
  TAP_EXPECT_EQ(semctl(s, 3, SETVAL, 32768), -34);
  TAP_EXPECT_EQ(semctl(s, 3, SETVAL, 32767), 0);
  TAP_EXPECT_EQ(semop1(s, 3, 1, 0), -34);
  sembuf beyond = {40, 1, 0};
  TAP_EXPECT_EQ(semop(s, &beyond, 1), -27);
  TAP_EXPECT_EQ(semop(s, &beyond, 0), -22);
  TAP_EXPECT_EQ(semop(s, &beyond, 501), -7);
  // Semaphores 0 and 32 share a bit: the element-by-element path gives the same answers.
  sembuf pair[2] = {{0, 2, 0}, {32, 1, 0}};
  TAP_EXPECT_EQ(semop(s, pair, 2), 0);
  sembuf over[2] = {{32, 1, 0}, {0, -3, IPC_NOWAIT}};
  TAP_EXPECT_EQ(semop(s, over, 2), -11);
  TAP_EXPECT_EQ(semctl(s, 32, GETVAL), 1);  // undone
  unsigned short all[40];
  TAP_EXPECT_EQ(semctl(s, 0, GETALL, (long)all), 0);
  TAP_EXPECT_EQ(all[0], 2);
  TAP_EXPECT_EQ(all[3], 32767);
  all[5] = 40000;
  TAP_EXPECT_EQ(semctl(s, 0, SETALL, (long)all), -34);
  all[5] = 9;
  TAP_EXPECT_EQ(semctl(s, 0, SETALL, (long)all), 0);
  TAP_EXPECT_EQ(semctl(s, 5, GETVAL), 9);
  TAP_EXPECT_EQ(semctl(s, 40, GETVAL), -22);
}

// A wait for zero after a change of the same semaphore in one call sees
// that change, on whichever path the call takes.
void zero_wait_after_change() {
  long s = semget(IPC_PRIVATE, 33, IPC_CREAT | 0600);
  struct {
    sembuf ops[2];
    long result;
    int value0, value32;  // afterwards
  } cases[] = {
      {{{0, 1, IPC_NOWAIT}, {0, 0, IPC_NOWAIT}}, -11, 0, 0},   // raised, so not zero: undone
      {{{0, 1, 0}, {32, 0, IPC_NOWAIT}}, 0, 1, 0},             // another semaphore on the same bit
      {{{0, -1, 0}, {0, 0, IPC_NOWAIT}}, 0, 0, 0},             // brought to zero by the call itself
      {{{32, 1, 0}, {32, 0, IPC_NOWAIT}}, -11, 0, 0},
  };
  for (auto &c : cases) {
    TAP_EXPECT_EQ(semop(s, c.ops, 2), c.result);
    TAP_EXPECT_EQ(semctl(s, 0, GETVAL), c.value0);
    TAP_EXPECT_EQ(semctl(s, 32, GETVAL), c.value32);
  }
  TAP_EXPECT_EQ(semctl(s, 0, IPC_RMID), 0);
}

void adjustment_bounds() {
  long s = semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
  TAP_EXPECT_EQ(semop1(s, 0, 32767, SEM_UNDO), 0);
  TAP_EXPECT_EQ(semop1(s, 0, -32767, 0), 0);
  TAP_EXPECT_EQ(semop1(s, 0, 2, SEM_UNDO), -34);  // the adjustment would be -32769
  TAP_EXPECT_EQ(semop1(s, 0, 2, 0), 0);
  TAP_EXPECT_EQ(semop1(s, 0, -2, SEM_UNDO), 0);
  TAP_EXPECT_EQ(semop1(s, 0, -1, SEM_UNDO | IPC_NOWAIT), -11);
}

struct undo_args {
  long id;
  short op;
};
int op_with_undo(void *arg) {
  undo_args *a = (undo_args *)arg;
  return semop1(a->id, 0, a->op, SEM_UNDO) == 0 ? 0 : 1;
}

void undo_at_exit_clamps() {
  long s = semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
  // +3 undone at exit after the value was taken down to 1: 0, not -2.
  long pid = sys::fork();
  if (pid == 0) {
    if (semop1(s, 0, 3, SEM_UNDO)) sys::exit(1);
    while (semctl(s, 0, GETVAL) != 1) yield();
    sys::exit(0);
  }
  while (semctl(s, 0, GETVAL) != 3) yield();
  TAP_EXPECT_EQ(semop1(s, 0, -2, 0), 0);
  int status = -1;
  sys::wait4(pid, &status, 0);
  TAP_EXPECT_EQ(status, 0);
  TAP_EXPECT_EQ(semctl(s, 0, GETVAL), 0);
  // -1 undone after the value rose to 32767: 32767.
  TAP_EXPECT_EQ(semctl(s, 0, SETVAL, 1), 0);
  pid = sys::fork();
  if (pid == 0) {
    if (semop1(s, 0, -1, SEM_UNDO)) sys::exit(1);
    while (semctl(s, 0, GETVAL) != 32767) yield();
    sys::exit(0);
  }
  while (semctl(s, 0, GETVAL) != 0) yield();
  TAP_EXPECT_EQ(semop1(s, 0, 32767, 0), 0);
  sys::wait4(pid, &status, 0);
  TAP_EXPECT_EQ(semctl(s, 0, GETVAL), 32767);
}

void undo_shared_across_clone() {
  long s = semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
  undo_args up = {s, 1};
  // A plain child's records are its own: applied when it exits.
  TAP_EXPECT_EQ(sys::run_child(op_with_undo, &up), 0);
  TAP_EXPECT_EQ(semctl(s, 0, GETVAL), 0);
  // A child that shares the caller's records leaves them to the caller.
  TAP_EXPECT_EQ(semop1(s, 0, 0, SEM_UNDO), 0);  // the caller has records
  long pid = sys::call(sys::NR_CLONE, CLONE_SYSVSEM | SIGCHLD, 0, 0, 0, 0);
  if (pid == 0) sys::exit(op_with_undo(&up));
  int status = -1;
  TAP_EXPECT_EQ(sys::wait4(pid, &status, 0), pid);
  TAP_EXPECT_EQ(status, 0);
  TAP_EXPECT_EQ(semctl(s, 0, GETVAL), 1);
  // The caller applies them at its exit: a child of its own shows it.
  struct grandchild {
    static int run(void *arg) {
      long id = (long)arg;
      long pid = sys::call(sys::NR_CLONE, CLONE_SYSVSEM | SIGCHLD, 0, 0, 0, 0);
      if (pid == 0) return semop1(id, 0, 1, SEM_UNDO) ? 1 : 0;
      int st;
      sys::wait4(pid, &st, 0);
      return semctl(id, 0, GETVAL) == 2 ? 0 : 2;
    }
  };
  TAP_EXPECT_EQ(sys::run_child(grandchild::run, (void *)s), 0);
  TAP_EXPECT_EQ(semctl(s, 0, GETVAL), 1);
}

// ---- shared memory ---------------------------------------------------------------------------------------

void attach_addresses() {
  long m = shmget(IPC_PRIVATE, 2 * P, IPC_CREAT | 0600);
  TAP_EXPECT_GE(m, 0);
  // A free address: reserve and release a range first.
  unsigned long base = (unsigned long)mmap_anon(0, 4 * P, 0);
  TAP_EXPECT_TRUE(!is_error((long)base));
  sys::call(NR_MUNMAP, (long)base, 4 * P);
  TAP_EXPECT_EQ(shmat(m, base, 0), (long)base);
  *(volatile int *)base = 7;
  TAP_EXPECT_EQ(shmdt(base), 0);
  TAP_EXPECT_EQ(shmdt(base), -22);
  TAP_EXPECT_EQ(shmat(m, base + 1, 0), -22);
  TAP_EXPECT_EQ(shmat(m, base + 1, SHM_RND), (long)base);
  TAP_EXPECT_EQ(*(volatile int *)base, 7);
  TAP_EXPECT_EQ(shmdt(base + 1), -22);
  TAP_EXPECT_EQ(shmdt(base), 0);
  TAP_EXPECT_EQ(shmat(m, 0, SHM_REMAP), -22);
  TAP_EXPECT_EQ(shmat(m, 100, SHM_RND | SHM_REMAP), -22);  // rounds to 0
  // An address that is mapped: refused unless replacing.
  TAP_EXPECT_EQ(mmap_anon(base + P, P, 0x10), (long)(base + P));
  TAP_EXPECT_EQ(shmat(m, base, 0), -22);
  TAP_EXPECT_EQ(shmat(m, base, SHM_REMAP), (long)base);
  TAP_EXPECT_EQ(*(volatile int *)(base + P), 0);  // the segment's second page
  TAP_EXPECT_EQ(shmdt(base), 0);
  // Read-only attaches.
  long ro = shmat(m, 0, SHM_RDONLY);
  TAP_EXPECT_TRUE(!is_error(ro));
  TAP_EXPECT_EQ(*(volatile int *)ro, 7);
  TAP_EXPECT_EQ(shmdt((unsigned long)ro), 0);
}

void remove_while_attached() {
  long m = shmget(0x5151, P, IPC_CREAT | 0600);
  long a = shmat(m, 0, 0);
  TAP_EXPECT_TRUE(!is_error(a));
  *(volatile int *)a = 42;
  TAP_EXPECT_EQ(shmctl(m, IPC_RMID, nullptr), 0);
  shmid64_ds ds;
  TAP_EXPECT_EQ(shmctl(m, IPC_STAT, &ds), 0);
  TAP_EXPECT_EQ(ds.perm.mode & 0x200, 0x200);
  TAP_EXPECT_EQ(ds.perm.key, 0);
  TAP_EXPECT_EQ(ds.nattch, 1);
  TAP_EXPECT_EQ(ds.size, P);
  TAP_EXPECT_EQ(ds.cpid, sys::call(sys::NR_GETPID));
  // The key finds nothing now; a get with it makes a new segment.
  TAP_EXPECT_EQ(shmget(0x5151, P, 0), -2);
  long fresh = shmget(0x5151, P, IPC_CREAT | 0600);
  TAP_EXPECT_TRUE(fresh >= 0 && fresh != m);
  TAP_EXPECT_EQ(*(volatile int *)a, 42);
  // A fork's copy counts as one more attach.
  long pid = sys::fork();
  if (pid == 0) {
    shmid64_ds d;
    sys::exit(shmctl(m, IPC_STAT, &d) == 0 && d.nattch == 2 ? 0 : 1);
  }
  int status = -1;
  sys::wait4(pid, &status, 0);
  TAP_EXPECT_EQ(status, 0);
  TAP_EXPECT_EQ(shmdt((unsigned long)a), 0);
  TAP_EXPECT_EQ(shmctl(m, IPC_STAT, &ds), -22);  // the last detach freed it
  struct { int used; unsigned long tot, rss, swp, a, b; } info;
  TAP_EXPECT_EQ(shmctl(0, SHM_INFO, &info), 1);  // the largest index in use
  TAP_EXPECT_EQ(info.used, 1);
}

void multiplexed_call() {
  TAP_EXPECT_EQ(sys::call(NR_IPC, 21 | (1 << 16), 0, 0, 0, 0), -22);
  TAP_EXPECT_EQ(sys::call(NR_IPC, 99, 0, 0, 0, 0), -38);
  long q = sys::call(NR_IPC, 13, IPC_PRIVATE, IPC_CREAT | 0600);
  TAP_EXPECT_GE(q, 0);
  msgbuf b = {};
  b.type = 4;
  b.text[0] = 'm';
  TAP_EXPECT_EQ(sys::call(NR_IPC, 11, q, 1, 0, (long)&b), 0);
  // The old receive takes {buffer, type} from a record.
  msgbuf r = {};
  struct { msgbuf *buf; long type; } rec = {&r, 4};
  TAP_EXPECT_EQ(sys::call(NR_IPC, 12, q, 8, 0, (long)&rec), 1);
  TAP_EXPECT_EQ(r.text[0], 'm');
  long m = sys::call(NR_IPC, 23, IPC_PRIVATE, P, IPC_CREAT | 0600);
  unsigned long where = 0;
  TAP_EXPECT_EQ(sys::call(NR_IPC, 21, m, 0, (long)&where, 0), 0);
  TAP_EXPECT_TRUE(where != 0);
  TAP_EXPECT_EQ(sys::call(NR_IPC, 22, 0, 0, 0, (long)where), 0);
  long s = sys::call(NR_IPC, 2, IPC_PRIVATE, 1, IPC_CREAT | 0600);
  long val = 5;
  TAP_EXPECT_EQ(sys::call(NR_IPC, 3, s, 0, SETVAL, (long)&val), 0);
  TAP_EXPECT_EQ(sys::call(NR_IPC, 3, s, 0, GETVAL, 0), -22);  // no argument record
  TAP_EXPECT_EQ(sys::call(NR_IPC, 3, s, 0, GETVAL, (long)&val), 5);
  sembuf op = {0, -5, 0};
  TAP_EXPECT_EQ(sys::call(NR_IPC, 1, s, 1, 0, (long)&op), 0);
  // The old layouts (no version bit): the old message-queue status is 56 bytes.
  unsigned char old[64];
  for (auto &c : old) c = 0xa5;
  TAP_EXPECT_EQ(sys::call(NR_IPC, 14, q, IPC_STAT, 0, (long)old), 0);
  TAP_EXPECT_EQ(old[56], 0xa5);
  TAP_EXPECT_EQ(old[12] | (old[13] << 8), 0600);
}

// ---- /proc/sysvipc and the settings ------------------------------------------------------------------

void proc_sysvipc_lines() {
  static char buf[4096];
  TAP_EXPECT_GT(text::slurp("/proc/sysvipc/msg", buf, sizeof(buf)), 0);
  TAP_EXPECT_EQ(sys::strcmp(buf, "       key      msqid perms      cbytes       qnum lspid lrpid   uid   gid  cuid  "
                                 "cgid      stime      rtime      ctime\n"),
                0);
  TAP_EXPECT_GT(text::slurp("/proc/sysvipc/sem", buf, sizeof(buf)), 0);
  TAP_EXPECT_EQ(sys::strcmp(buf, "       key      semid perms      nsems   uid   gid  cuid  cgid      otime      "
                                 "ctime\n"),
                0);
  TAP_EXPECT_GT(text::slurp("/proc/sysvipc/shm", buf, sizeof(buf)), 0);
  TAP_EXPECT_EQ(sys::strcmp(buf, "       key      shmid perms       size  cpid  lpid nattch   uid   gid  cuid  cgid      "
                                 "atime      dtime      ctime        rss       swap\n"),
                0);
  long q = msgget(0x1234, IPC_CREAT | 0640);
  msgsnd(q, 1, "abc", 3, 0);
  TAP_EXPECT_GT(text::slurp("/proc/sysvipc/msg", buf, sizeof(buf)), 0);
  char line[256];
  text::line_with(buf, "      4660 ", line, sizeof(line));
  char pid[16], expect[128];
  int n = tap::format(pid, sizeof(pid), "%ld", sys::call(sys::NR_GETPID));
  char padded[8] = "     ";
  for (int i = 0; i < n && i < 5; i++) padded[5 - n + i] = pid[i];  // right-aligned in five places
  tap::format(expect, sizeof(expect), "      4660          0   640           3          1 %s     0     0     0     0     0 ",
              padded);
  TAP_EXPECT_TRUE(text::starts(line, expect));
  long m = shmget(IPC_PRIVATE, 100, IPC_CREAT | 0600);
  TAP_EXPECT_GT(text::slurp("/proc/sysvipc/shm", buf, sizeof(buf)), 0);
  text::line_with(buf, "         0 ", line, sizeof(line));
  TAP_EXPECT_TRUE(text::starts(line, "         0          0   600        100 "));
  TAP_EXPECT_EQ(m, 0);
}

void settings() {
  static char buf[256];
  TAP_EXPECT_EQ(write_text("/proc/sys/kernel/auto_msgmni", "5"), -22);
  TAP_EXPECT_EQ(write_text("/proc/sys/kernel/auto_msgmni", "1"), 1);
  TAP_EXPECT_GT(text::slurp("/proc/sys/kernel/auto_msgmni", buf, sizeof(buf)), 0);
  TAP_EXPECT_EQ(sys::strcmp(buf, "0\n"), 0);
  TAP_EXPECT_GT(text::slurp("/proc/sys/kernel/sem", buf, sizeof(buf)), 0);
  TAP_EXPECT_EQ(sys::strcmp(buf, "32000\t1024000000\t500\t32000\n"), 0);
  // A fourth value above the identifier limit: -34, the first three kept as written.
  TAP_EXPECT_EQ(write_text("/proc/sys/kernel/sem", "250 32000 32 40000"), -34);
  TAP_EXPECT_GT(text::slurp("/proc/sys/kernel/sem", buf, sizeof(buf)), 0);
  TAP_EXPECT_EQ(sys::strcmp(buf, "250\t32000\t32\t32000\n"), 0);
  TAP_EXPECT_EQ(semget(IPC_PRIVATE, 251, IPC_CREAT), -22);
  // The operation limit is compared as written, a negative one refusing every call;
  // a count whose array size overflows is refused before anything is copied.
  long s = semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
  TAP_EXPECT_EQ(write_text("/proc/sys/kernel/sem", "250 32000 -1 32000"), 18);
  TAP_EXPECT_EQ(semop1(s, 0, 1, 0), -7);
  TAP_EXPECT_EQ(write_text("/proc/sys/kernel/sem", "250 32000 2147483647 32000"), 26);
  sembuf one = {0, 1, 0};
  TAP_EXPECT_EQ(semop(s, &one, 0x2aaaaaab), -12);
  TAP_EXPECT_EQ(semctl(s, 0, GETVAL), 0);
  TAP_EXPECT_GT(text::slurp("/proc/sys/kernel/shmmax", buf, sizeof(buf)), 0);
  TAP_EXPECT_EQ(sys::strcmp(buf, "4278190079\n"), 0);
  TAP_EXPECT_EQ(write_text("/proc/sys/kernel/shmmni", "32769"), -22);
  TAP_EXPECT_EQ(write_text("/proc/sys/kernel/msgmax", "4"), 1);
  TAP_EXPECT_EQ(msgsnd(msgget(IPC_PRIVATE, IPC_CREAT | 0600), 1, "12345", 5, 0), -22);
  // An orphaned segment goes when shm_rmid_forced is switched on.
  long pid = sys::fork();
  if (pid == 0) sys::exit(shmget(0x99, P, IPC_CREAT | 0600) < 0);
  int status;
  sys::wait4(pid, &status, 0);
  long m = shmget(0x99, 0, 0);
  TAP_EXPECT_GE(m, 0);
  TAP_EXPECT_EQ(write_text("/proc/sys/kernel/shm_rmid_forced", "1"), 1);
  TAP_EXPECT_EQ(shmget(0x99, 0, 0), -2);
  TAP_EXPECT_EQ(write_text("/proc/sys/kernel/shm_rmid_forced", "2"), -22);
}

void namespace_limits() {
  static char buf[64];
  TAP_EXPECT_EQ(write_text("/proc/sys/fs/mqueue/msg_max", "20"), 2);
  TAP_EXPECT_EQ(write_text("/proc/sys/fs/mqueue/msg_max", "0"), -22);
  TAP_EXPECT_EQ(write_text("/proc/sys/fs/mqueue/msg_max", "65537"), -22);
  TAP_EXPECT_EQ(write_text("/proc/sys/fs/mqueue/msgsize_max", "127"), -22);
  TAP_EXPECT_EQ(write_text("/proc/sys/fs/mqueue/queues_max", "4000000"), 7);
  long q = msgget(0x31, IPC_CREAT | 0600);
  TAP_EXPECT_GE(q, 0);
  // A new namespace: its own limits at their defaults, no objects.
  TAP_EXPECT_EQ(sys::call(NR_UNSHARE, CLONE_NEWIPC), 0);
  TAP_EXPECT_GT(text::slurp("/proc/sys/fs/mqueue/msg_max", buf, sizeof(buf)), 0);
  TAP_EXPECT_EQ(sys::strcmp(buf, "10\n"), 0);
  TAP_EXPECT_EQ(msgget(0x31, 0), -2);
  TAP_EXPECT_EQ(write_text("/proc/sys/fs/mqueue/msg_max", "11"), 2);
  TAP_EXPECT_GT(text::slurp("/proc/sys/fs/mqueue/msg_max", buf, sizeof(buf)), 0);
  TAP_EXPECT_EQ(sys::strcmp(buf, "11\n"), 0);
}

int join_without_capability(void *arg) {
  long fd = (long)arg;
  if (sys::call(NR_SETRESUID, 1000, 1000, 1000)) return 9;
  return sys::call(NR_SETNS, fd, CLONE_NEWIPC) == -1 ? 0 : 1;
}

void namespace_files() {
  long old = sys::open("/proc/self/ns/ipc", sys::O_RDONLY);
  TAP_EXPECT_GE(old, 0);
  long q = msgget(0x41, IPC_CREAT | 0600);
  TAP_EXPECT_EQ(sys::call(NR_UNSHARE, CLONE_NEWIPC), 0);
  TAP_EXPECT_EQ(msgget(0x41, 0), -2);
  TAP_EXPECT_EQ(sys::run_child(join_without_capability, (void *)old), 0);
  TAP_EXPECT_EQ(sys::call(NR_SETNS, old, CLONE_NEWIPC), 0);
  TAP_EXPECT_EQ(msgget(0x41, 0), q);
  TAP_EXPECT_EQ(sys::call(NR_SETNS, old, 0x04000000), -22);  // not a UTS file
}

long shmem_kb() {
  static char buf[2048];
  if (text::slurp("/proc/meminfo", buf, sizeof(buf)) <= 0) return -1;
  const char *at = text::find(buf, "Shmem:");
  if (!at) return -1;
  at += 6;
  while (*at == ' ') at++;
  long kb = 0;
  while (*at >= '0' && *at <= '9') kb = kb * 10 + (*at++ - '0');
  return kb;
}

int fill_segment_in_new_namespace(void *) {
  if (sys::call(NR_UNSHARE, CLONE_NEWIPC)) return 9;
  long m = shmget(0x61, 4 << 20, IPC_CREAT | 0600);
  long a = shmat(m, 0, 0);
  if (m < 0 || is_error(a)) return 1;
  for (unsigned long off = 0; off < (4ul << 20); off += P) *(volatile char *)(a + off) = 1;
  if (shmdt((unsigned long)a)) return 2;
  return msgsnd(msgget(0x62, IPC_CREAT | 0600), 1, "left", 4, 0) ? 3 : 0;
}

void namespace_teardown_frees() {
  long before = shmem_kb();
  TAP_EXPECT_GE(before, 0);
  TAP_EXPECT_EQ(sys::run_child(fill_segment_in_new_namespace, nullptr), 0);
  // The last reference queues the teardown; its work item frees the segment.
  long after = -1;
  for (int i = 0; i < 200; i++) {
    after = shmem_kb();
    if (after < before + 1024) break;
    struct { long sec, nsec; } ms = {0, 10000000};
    sys::call(sys::NR_NANOSLEEP, (long)&ms, 0);
  }
  TAP_EXPECT_TRUE(after >= 0 && after < before + 1024);
}

// Entering a new namespace orphans the segments the caller made in the
// old one at once: with shm_rmid_forced an unattached one goes then, while
// its creator still lives.
void unshare_orphans_segments() {
  TAP_EXPECT_EQ(write_text("/proc/sys/kernel/shm_rmid_forced", "1"), 1);
  long pid = sys::fork();
  if (pid == 0) {
    if (shmget(0x71, P, IPC_CREAT | 0600) < 0) sys::exit(1);
    if (sys::call(NR_UNSHARE, CLONE_NEWIPC)) sys::exit(2);
    sys::call(NR_KILL, sys::call(sys::NR_GETPID), 19);  // stopped until killed
    sys::exit(3);
  }
  int status = 0;
  TAP_EXPECT_EQ(sys::wait4(pid, &status, 2), pid);  // WUNTRACED
  TAP_EXPECT_EQ(status, (19 << 8) | 0x7f);
  TAP_EXPECT_EQ(shmget(0x71, 0, 0), -2);
  sys::call(NR_KILL, pid, 9);
  sys::wait4(pid, &status, 0);
}

// The control commands' layouts, old and new, locking in memory, the index
// views, and a detach that takes every piece of an attach split apart.
void segment_control() {
  unsigned char raw[96];
  for (auto &c : raw) c = 0xa5;
  // An empty namespace: no segment in use, largest index 0.
  TAP_EXPECT_EQ(shmctl(0, SHM_INFO, raw), 0);
  TAP_EXPECT_EQ(raw[0] | raw[1] | raw[2] | raw[3], 0);
  TAP_EXPECT_EQ(raw[24], 0xa5);
  long m = shmget(0x4242, 3 * P, IPC_CREAT | 0640);
  TAP_EXPECT_EQ(m, 0);
  unsigned long lim[10];
  for (auto &v : lim) v = 0xa5a5a5a5ul;
  TAP_EXPECT_EQ(shmctl(0, IPC_INFO, lim), 0);
  TAP_EXPECT_EQ(lim[0], 0xfefffffful);
  TAP_EXPECT_EQ(lim[1], 1ul);
  TAP_EXPECT_EQ(lim[2], 4096ul);
  TAP_EXPECT_EQ(lim[3], 4096ul);
  TAP_EXPECT_EQ(lim[4], 0xfefffffful);
  TAP_EXPECT_EQ(lim[9], 0xa5a5a5a5ul);
  // The old limits: 20 bytes, the largest size capped.
  for (auto &v : lim) v = 0xa5a5a5a5ul;
  TAP_EXPECT_EQ(sys::call(NR_IPC, 24, 0, IPC_INFO, 0, (long)lim), 0);
  TAP_EXPECT_EQ(lim[0], 0x7ffffffful);
  TAP_EXPECT_EQ(lim[4], 0xfefffffful);
  TAP_EXPECT_EQ(lim[5], 0xa5a5a5a5ul);
  // The old status: 48 bytes, size at 16, nattch at 36.
  for (auto &c : raw) c = 0xa5;
  TAP_EXPECT_EQ(sys::call(NR_IPC, 24, m, IPC_STAT, 0, (long)raw), 0);
  TAP_EXPECT_EQ(raw[16] | (raw[17] << 8) | (raw[18] << 16), (int)(3 * P));
  TAP_EXPECT_EQ(raw[36] | raw[37], 0);
  TAP_EXPECT_EQ(raw[48], 0xa5);
  // The index views give the identifier.
  shmid64_ds ds;
  TAP_EXPECT_EQ(shmctl(0, 13, &ds), m);
  TAP_EXPECT_EQ(shmctl(0, 15, &ds), m);
  TAP_EXPECT_EQ(ds.size, 3 * P);
  // Locked in memory: mode bit 0x400 until unlocked.
  TAP_EXPECT_EQ(shmctl(m, 11, nullptr), 0);
  TAP_EXPECT_EQ(shmctl(m, IPC_STAT, &ds), 0);
  TAP_EXPECT_EQ(ds.perm.mode & 0x7ff, 0x400 | 0640);
  TAP_EXPECT_EQ(shmctl(m, 11, nullptr), 0);
  TAP_EXPECT_EQ(shmctl(m, 12, nullptr), 0);
  TAP_EXPECT_EQ(shmctl(m, IPC_STAT, &ds), 0);
  TAP_EXPECT_EQ(ds.perm.mode & 0x7ff, 0640);
  TAP_EXPECT_EQ(shmctl(m, 12, nullptr), 0);
  // Split by a protection change in its middle, one detach removes all three pieces.
  long a = shmat(m, 0, 0);
  TAP_EXPECT_TRUE(!is_error(a));
  TAP_EXPECT_EQ(sys::call(NR_MPROTECT, a + P, (long)P, 1), 0);
  TAP_EXPECT_EQ(shmctl(m, IPC_STAT, &ds), 0);
  TAP_EXPECT_EQ(ds.nattch, 3);
  TAP_EXPECT_EQ(ds.lpid, sys::call(sys::NR_GETPID));
  TAP_EXPECT_EQ(shmdt((unsigned long)a), 0);
  TAP_EXPECT_EQ(shmctl(m, IPC_STAT, &ds), 0);
  TAP_EXPECT_EQ(ds.nattch, 0);
  TAP_EXPECT_EQ(shmat(m, (unsigned long)a, 0), a);  // nothing left in the way
  TAP_EXPECT_EQ(shmdt((unsigned long)a), 0);
  TAP_EXPECT_EQ(shmctl(m, IPC_RMID, nullptr), 0);
  TAP_EXPECT_EQ(shmctl(m, IPC_STAT, &ds), -22);
}

// Another user of root's group against a segment of mode 0640: read attaches only, no
// execute, no locking; the limits in pages and bytes.
int attach_as_other_user(void *arg) {
  long m = (long)arg;
  if (sys::call(NR_SETRESUID, 1000, 1000, 1000)) return 9;
  long ro = shmat(m, 0, SHM_RDONLY);
  if (is_error(ro)) return 1;
  if (shmat(m, 0, 0) != -13) return 2;
  if (shmat(m, 0, SHM_RDONLY | 0x8000) != -13) return 3;
  if (shmctl(m, 11, nullptr) != -1) return 4;
  if (shmctl(m, IPC_RMID, nullptr) != -1) return 5;
  return shmdt((unsigned long)ro) == 0 ? 0 : 6;
}

void segment_limits_and_access() {
  long m = shmget(IPC_PRIVATE, P, IPC_CREAT | 0640);
  TAP_EXPECT_GE(m, 0);
  TAP_EXPECT_EQ(sys::run_child(attach_as_other_user, (void *)m), 0);
  shmid64_ds ds;
  TAP_EXPECT_EQ(shmctl(m, IPC_STAT, &ds), 0);
  TAP_EXPECT_EQ(ds.nattch, 0);
  TAP_EXPECT_EQ(shmctl(m, IPC_RMID, nullptr), 0);
  TAP_EXPECT_EQ(write_text("/proc/sys/kernel/shmall", "3"), 1);
  TAP_EXPECT_EQ(write_text("/proc/sys/kernel/shmmax", "8192"), 4);
  TAP_EXPECT_EQ(shmget(IPC_PRIVATE, 2 * P + 1, IPC_CREAT | 0600), -22);
  long a = shmget(IPC_PRIVATE, 2 * P, IPC_CREAT | 0600);
  TAP_EXPECT_GE(a, 0);
  TAP_EXPECT_EQ(shmget(IPC_PRIVATE, P + 1, IPC_CREAT | 0600), -28);
  long b = shmget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
  TAP_EXPECT_GE(b, 0);
  TAP_EXPECT_EQ(shmget(IPC_PRIVATE, 1, IPC_CREAT | 0600), -28);
  TAP_EXPECT_EQ(shmctl(a, IPC_RMID, nullptr), 0);
  long c = shmget(IPC_PRIVATE, 2 * P, IPC_CREAT | 0600);
  TAP_EXPECT_GE(c, 0);
  unsigned long usage[6];
  TAP_EXPECT_GE(shmctl(0, SHM_INFO, usage), 0);
  TAP_EXPECT_EQ(usage[0], 2ul);
  TAP_EXPECT_EQ(usage[1], 3ul);
  TAP_EXPECT_EQ(shmget(IPC_PRIVATE, 1, IPC_CREAT | 0x800 | 0600), -28);
}

// A segment that asks for no reserve is charged all the same under the
// strict commit limit; the creator's exit takes its unattached segments
// when shm_rmid_forced is set.
void no_reserve_and_creator_exit() {
  TAP_EXPECT_EQ(shmget(IPC_PRIVATE, 0xc0000000l, IPC_CREAT | 0x1000 | 0600) >= 0, true);
  TAP_EXPECT_EQ(write_text("/proc/sys/vm/overcommit_memory", "2"), 1);
  long strict = shmget(IPC_PRIVATE, 0xc0000000l, IPC_CREAT | 0x1000 | 0600);
  TAP_EXPECT_EQ(write_text("/proc/sys/vm/overcommit_memory", "0"), 1);
  TAP_EXPECT_EQ(strict, -12);
  TAP_EXPECT_EQ(write_text("/proc/sys/kernel/shm_rmid_forced", "1"), 1);
  long pid = sys::fork();
  if (pid == 0) {
    long kept = shmget(0x81, P, IPC_CREAT | 0600);
    long gone = shmget(0x82, P, IPC_CREAT | 0600);
    sys::exit(kept < 0 || gone < 0 || is_error(shmat(kept, 0, 0)));
  }
  int status = -1;
  sys::wait4(pid, &status, 0);
  TAP_EXPECT_EQ(status, 0);
  TAP_EXPECT_EQ(shmget(0x82, 0, 0), -2);
  // The attached one went at the exit's detach.
  TAP_EXPECT_EQ(shmget(0x81, 0, 0), -2);
  unsigned long usage[6];
  TAP_EXPECT_EQ(shmctl(0, SHM_INFO, usage), 0);
  TAP_EXPECT_EQ(usage[0], 1ul);  // only the first, unreserved one
}

const tap::test_case cases[] = {
    {"keys_and_access", keys_and_access},
    {"identifier_reuse_after_wrap", identifier_reuse_after_wrap},
    {"message_types", message_types},
    {"small_receiver_gets_e2big", small_receiver_gets_e2big},
    {"capacity_in_messages", capacity_in_messages},
    {"senders_wait_for_room", senders_wait_for_room},
    {"control_layouts", control_layouts},
    {"stop_restarts_sleeping_receive", stop_restarts_sleeping_receive},
    {"semaphore_waiters_in_order", semaphore_waiters_in_order},
    {"complex_waiters", complex_waiters},
    {"semaphore_values_and_timeouts", semaphore_values_and_timeouts},
    {"zero_wait_after_change", zero_wait_after_change},
    {"adjustment_bounds", adjustment_bounds},
    {"undo_at_exit_clamps", undo_at_exit_clamps},
    {"undo_shared_across_clone", undo_shared_across_clone},
    {"attach_addresses", attach_addresses},
    {"remove_while_attached", remove_while_attached},
    {"multiplexed_call", multiplexed_call},
    {"proc_sysvipc_lines", proc_sysvipc_lines},
    {"settings", settings},
    {"namespace_limits", namespace_limits},
    {"namespace_files", namespace_files},
    {"namespace_teardown_frees", namespace_teardown_frees},
    {"unshare_orphans_segments", unshare_orphans_segments},
    {"segment_control", segment_control},
    {"segment_limits_and_access", segment_limits_and_access},
    {"no_reserve_and_creator_exit", no_reserve_and_creator_exit},
};

// Every case starts in an IPC namespace of its own: fresh tables and limits.
void private_ipc_namespace() {
  if (sys::call(NR_UNSHARE, CLONE_NEWIPC)) sys::print("unshare(CLONE_NEWIPC) failed\n");
}

}  // namespace

extern "C" int main(int argc, char **argv, char **envp, unsigned long *auxv) {
  sys::call(sys::NR_MKDIR, (long)"/proc", 0555);
  if (sys::call(sys::NR_MOUNT, (long)"proc", (long)"/proc", (long)"proc", 0, 0)) sys::print("proc mount failed\n");
  tap::before_each = private_ipc_namespace;
  tap::run("sysvipc", cases, sizeof(cases) / sizeof(cases[0]));
}
