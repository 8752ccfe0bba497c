// System V IPC and POSIX message queues: the get, send, receive and control
// calls of the three System V kinds, attach and detach, the multiplexed
// call, the message-queue calls, and the addresses each refuses.  Objects
// are private or removed at the end, as every case runs twice.
#include "conf.h"

using namespace conf;

namespace {

// 279 and 280 read a timeout of two 32-bit words, while 418, 419 and 420 read one with 64-bit
// seconds, so the timeout structs below differ in layout.
enum : long {
  NR_IPC = 117, NR_MQ_OPEN = 277, NR_MQ_UNLINK = 278, NR_MQ_TIMEDSEND32 = 279, NR_MQ_TIMEDRECEIVE32 = 280,
  NR_MQ_NOTIFY = 281, NR_MQ_GETSETATTR = 282, NR_SEMGET = 393, NR_SEMCTL = 394, NR_SHMGET = 395,
  NR_SHMCTL = 396, NR_SHMAT = 397, NR_SHMDT = 398, NR_MSGGET = 399, NR_MSGSND = 400, NR_MSGRCV = 401,
  NR_MSGCTL = 402, NR_MQ_TIMEDSEND = 418, NR_MQ_TIMEDRECEIVE = 419, NR_SEMTIMEDOP = 420,
};
constexpr long IPC_CREAT = 0x200, IPC_NOWAIT = 0x800, IPC_RMID = 0, IPC_SET = 1, IPC_STAT = 2, IPC_INFO = 3;
constexpr long GETVAL = 12, GETALL = 13, SETVAL = 16;

// The sizes given to send and receive count only the text, never the leading type word.
struct msgbuf {
  long type;
  char text[16];
};

// Key 0 is the private key, so each run gets a fresh queue, whatever another run left behind.
void sysv_messages() {
  long q = sc(NR_MSGGET, 0, IPC_CREAT | 0600);
  TAP_EXPECT_GE(q, 0);
  msgbuf b = {3, "hello"};
  TAP_EXPECT_EQ(sc(NR_MSGSND, q, (long)&b, 5, 0), 0);
  // One byte over the default limit of 8192 for a single message.
  TAP_EXPECT_EQ(sc(NR_MSGSND, q, (long)&b, 8193, 0), -22);
  TAP_EXPECT_EQ(sc(NR_MSGSND, -1, (long)&b, 5, 0), -22);
  // 88 bytes is the i386 msqid64_ds; the second argument is the result the call has to return,
  // which for IPC_INFO below is the top index and not 0.
  TAP_EXPECT_EQ(guarded(88, 0, [&](void *p) { return sc(NR_MSGCTL, q, IPC_STAT, (long)p); }), true);
  char info[32];
  long top = sc(NR_MSGCTL, 0, IPC_INFO, (long)info);  // the largest index in use
  TAP_EXPECT_GE(top, 0);
  TAP_EXPECT_EQ(guarded(32, top, [&](void *p) { return sc(NR_MSGCTL, 0, IPC_INFO, (long)p); }), true);
  msgbuf r = {};
  TAP_EXPECT_EQ(sc(NR_MSGRCV, q, (long)&r, 16, 3, 0), 5);
  TAP_EXPECT_EQ(r.type, 3);
  TAP_EXPECT_TRUE(mem_eq(r.text, "hello", 5));
  // The receive by type 3 took the only message. IPC_NOWAIT turns the empty queue into ENOMSG;
  // without it the call would sleep with nobody left to send.
  TAP_EXPECT_EQ(sc(NR_MSGRCV, q, (long)&r, 16, 0, IPC_NOWAIT), -42);
  // The queue is still empty, so EINVAL instead of ENOMSG shows that the size is checked before
  // the search.
  TAP_EXPECT_EQ(sc(NR_MSGRCV, q, (long)&r, -1, 0, IPC_NOWAIT), -22);
  TAP_EXPECT_EQ(sc(NR_MSGCTL, q, 99, 0), -22);
  TAP_EXPECT_EQ(sc(NR_MSGGET, 0x7f00ff01, 0), -2);
  TAP_EXPECT_EQ(sc(NR_MSGCTL, q, IPC_RMID, 0), 0);
  TAP_EXPECT_EQ(sc(NR_MSGSND, q, (long)&b, 5, 0), -22);
}

void sysv_semaphores() {
  long s = sc(NR_SEMGET, 0, 2, IPC_CREAT | 0600);
  TAP_EXPECT_GE(s, 0);
  TAP_EXPECT_EQ(sc(NR_SEMCTL, s, 1, SETVAL, 4), 0);
  // Both operations apply as one step: semaphore 1 goes from 4 to 0 and semaphore 0 from 0 to 1,
  // which is what GETVAL then reads.
  struct { unsigned short num; short op, flg; } ops[2] = {{1, -4, 0}, {0, 1, 0}};
  TAP_EXPECT_EQ(sc(NR_SEMTIMEDOP, s, (long)ops, 2, 0), 0);
  TAP_EXPECT_EQ(sc(NR_SEMCTL, s, 0, GETVAL), 1);
  // Two semaphores of one unsigned short each fill 4 bytes.
  TAP_EXPECT_EQ(guarded(4, 0, [&](void *p) { return sc(NR_SEMCTL, s, 0, GETALL, (long)p); }), true);
  TAP_EXPECT_EQ(guarded(64, 0, [&](void *p) { return sc(NR_SEMCTL, s, 0, IPC_STAT, (long)p); }), true);
  struct { long long sec; long nsec, pad; } zero = {0, 0, 0};
  // Only the first operation is passed again. It wants 4 from semaphore 1, now 0, so it would
  // block, and the zero timeout makes that an immediate EAGAIN.
  TAP_EXPECT_EQ(sc(NR_SEMTIMEDOP, s, (long)ops, 1, (long)&zero), -11);
  TAP_EXPECT_EQ(sc(NR_SEMTIMEDOP, s, (long)ops, 0, 0), -22);
  TAP_EXPECT_EQ(sc(NR_SEMGET, 0, 32001, IPC_CREAT), -22);
  TAP_EXPECT_EQ(sc(NR_SEMCTL, s, 0, IPC_RMID), 0);
  TAP_EXPECT_EQ(sc(NR_SEMCTL, s, 0, GETVAL), -22);
}

void sysv_shared_memory() {
  long m = sc(NR_SHMGET, 0, 8192, IPC_CREAT | 0600);
  TAP_EXPECT_GE(m, 0);
  long a = sc(NR_SHMAT, m, 0, 0);
  // User addresses lie below 0xc0000000. A failed attach returns a small negative number, which as
  // unsigned lands above that bound: -22 is 0xffffffea.
  TAP_EXPECT_TRUE((unsigned long)a < 0xc0000000ul && a != 0);
  *(volatile char *)(a + 5000) = 'z';
  TAP_EXPECT_EQ(guarded(84, 0, [&](void *p) { return sc(NR_SHMCTL, m, IPC_STAT, (long)p); }), true);
  // Detaching takes the exact address that attach returned, not one inside the segment.
  TAP_EXPECT_EQ(sc(NR_SHMDT, a + 1), -22);
  TAP_EXPECT_EQ(sc(NR_SHMDT, a), 0);
  TAP_EXPECT_EQ(sc(NR_SHMDT, a), -22);
  TAP_EXPECT_EQ(sc(NR_SHMAT, m, 0x1001, 0), -22);
  TAP_EXPECT_EQ(sc(NR_SHMAT, -1, 0, 0), -22);
  TAP_EXPECT_EQ(sc(NR_SHMGET, 0, 0, IPC_CREAT), -22);
  // With the segment already detached, removal destroys it at once, so the attach that follows
  // finds no such id.
  TAP_EXPECT_EQ(sc(NR_SHMCTL, m, IPC_RMID, 0), 0);
  TAP_EXPECT_EQ(sc(NR_SHMAT, m, 0, 0), -22);
}

// The first argument selects the operation: 13 is msgget, 14 msgctl, 21 shmat and 3 semctl. Its
// upper 16 bits hold a version number.
void multiplexed_call() {
  long q = sc(NR_IPC, 13, 0, IPC_CREAT | 0600);
  TAP_EXPECT_GE(q, 0);
  // Without the 0x100 flag the old 56-byte layout is written; with it, the 88-byte one that the
  // direct call uses.
  TAP_EXPECT_EQ(guarded(56, 0, [&](void *p) { return sc(NR_IPC, 14, q, IPC_STAT, 0, (long)p); }), true);
  TAP_EXPECT_EQ(guarded(88, 0, [&](void *p) { return sc(NR_IPC, 14, q, IPC_STAT | 0x100, 0, (long)p); }), true);
  TAP_EXPECT_EQ(sc(NR_IPC, 14, q, IPC_RMID, 0, 0), 0);
  TAP_EXPECT_EQ(sc(NR_IPC, 21 | (1 << 16), 0, 0, 0, 0), -22);
  TAP_EXPECT_EQ(sc(NR_IPC, 99, 0, 0, 0, 0), -38);
  // semctl takes its last argument through the pointer here, so a null pointer is EINVAL before
  // any semaphore set is looked up.
  TAP_EXPECT_EQ(sc(NR_IPC, 3, 0, 0, GETVAL, 0), -22);
}

void posix_queues() {
  struct { long flags, maxmsg, msgsize, curmsgs, reserved[4]; } attr = {0, 4, 32, 0, {}};
  // A name left over from an interrupted run would be opened with its old attributes, since attr
  // counts only on creation. The result is ignored because the name is normally absent.
  sc(NR_MQ_UNLINK, (long)"conf-q");
  long q = sc(NR_MQ_OPEN, (long)"conf-q", sys::O_CREAT | sys::O_RDWR, 0600, (long)&attr);
  TAP_EXPECT_GE(q, 0);
  TAP_EXPECT_EQ(sc(NR_MQ_TIMEDSEND, q, (long)"abc", 3, 7, 0), 0);
  struct { long sec, nsec; } t32 = {0, 0};
  // Timeouts of these calls are absolute, so zero is a deadline long past. It matters only when
  // the call would have to wait, and the queue has room.
  TAP_EXPECT_EQ(sc(NR_MQ_TIMEDSEND32, q, (long)"de", 2, 1, (long)&t32), 0);
  TAP_EXPECT_EQ(guarded(32, 0, [&](void *p) { return sc(NR_MQ_GETSETATTR, q, 0, (long)p); }), true);
  char buf[32] = {};
  unsigned prio = 0;
  // The higher priority comes out first: "abc" with 7, then "de" with 1. The third receive finds
  // the queue empty and times out.
  TAP_EXPECT_EQ(sc(NR_MQ_TIMEDRECEIVE, q, (long)buf, 32, (long)&prio, 0), 3);
  TAP_EXPECT_EQ(prio, 7u);
  TAP_EXPECT_EQ(sc(NR_MQ_TIMEDRECEIVE32, q, (long)buf, 32, 0, (long)&t32), 2);
  TAP_EXPECT_EQ(sc(NR_MQ_TIMEDRECEIVE32, q, (long)buf, 32, 0, (long)&t32), -110);
  // The buffer must hold the queue's message size of 32 bytes. At 31 the call fails before it
  // waits, which matters because the queue is empty and no deadline is given.
  TAP_EXPECT_EQ(sc(NR_MQ_TIMEDRECEIVE, q, (long)buf, 31, 0, 0), -90);
  // A notify value of 1 is SIGEV_NONE: it takes the queue's single registration without sending
  // anything, so a second attempt is EBUSY until a null pointer clears it.
  struct { long value; int signo, notify; long pad[13]; } none = {0, 0, 1, {}};
  TAP_EXPECT_EQ(sc(NR_MQ_NOTIFY, q, (long)&none), 0);
  TAP_EXPECT_EQ(sc(NR_MQ_NOTIFY, q, (long)&none), -16);
  TAP_EXPECT_EQ(sc(NR_MQ_NOTIFY, q, 0), 0);
  TAP_EXPECT_EQ(sc(NR_MQ_OPEN, (long)"conf-q", sys::O_CREAT | O_EXCL | sys::O_RDWR, 0600, 0), -17);
  TAP_EXPECT_EQ(sc(NR_MQ_UNLINK, (long)"conf-q"), 0);
  TAP_EXPECT_EQ(sc(NR_MQ_UNLINK, (long)"conf-q"), -2);
  TAP_EXPECT_EQ(sc(NR_MQ_TIMEDSEND, 1, (long)"x", 1, 0, 0), -9);
  sys::close((int)q);
}

void ipc_pointers() {
  long q = sc(NR_MSGGET, 0, IPC_CREAT | 0600);
  long s = sc(NR_SEMGET, 0, 1, IPC_CREAT | 0600);
  long m = sc(NR_SHMGET, 0, 4096, IPC_CREAT | 0600);
  struct { unsigned short num; short op, flg; } op = {0, 1, 0};
  struct { long long sec; long nsec, pad; } ts = {0, 0, 0};
  sc(NR_MQ_UNLINK, (long)"conf-p");
  long mq = sc(NR_MQ_OPEN, (long)"conf-p", sys::O_CREAT | sys::O_RDWR, 0600, 0);
  char text[8] = "x";
  // The number after the arguments is the index of the pointer under test. The flag is false where
  // null is a legal value, such as no timeout or default attributes, or gives an error other than
  // a fault.
  const fault_row rows[] = {
      {NR_MSGSND, {q, 0, 1, 0}, 1, true},
      {NR_MSGCTL, {q, IPC_STAT, 0}, 2, true},
      {NR_MSGCTL, {q, IPC_SET, 0}, 2, true},
      {NR_MSGCTL, {0, IPC_INFO, 0}, 2, true},
      {NR_SEMTIMEDOP, {s, 0, 1, 0}, 1, true},
      {NR_SEMTIMEDOP, {s, (long)&op, 1, 0}, 3, false},
      {NR_SEMCTL, {s, 0, IPC_STAT, 0}, 3, true},
      {NR_SEMCTL, {s, 0, GETALL, 0}, 3, true},
      {NR_SHMCTL, {m, IPC_STAT, 0}, 2, true},
      {NR_MQ_OPEN, {0, sys::O_RDWR, 0, 0}, 0, true},
      {NR_MQ_OPEN, {(long)"conf-p", sys::O_RDWR | sys::O_CREAT, 0600, 0}, 3, false},
      {NR_MQ_UNLINK, {0}, 0, true},
      {NR_MQ_TIMEDSEND, {mq, 0, 1, 0, 0}, 1, true},
      {NR_MQ_TIMEDSEND, {mq, (long)text, 1, 0, 0}, 4, false},
      {NR_MQ_GETSETATTR, {mq, 0, 0}, 2, false},
      {NR_MQ_GETSETATTR, {mq, 0, 0}, 1, false},
      {NR_MQ_NOTIFY, {mq, 0}, 1, false},
      {NR_IPC, {12, q, 8, 0, 0, 0}, 4, false},
  };
  CONF_FAULTS(rows);
  // A receive that faults loses its message: one queued for each refused address.
  msgbuf b = {1, "y"};
  for (int i = 0; i < 3; i++) {
    sc(NR_MSGSND, q, (long)&b, 1, 0);
    sc(NR_MQ_TIMEDSEND, mq, (long)text, 1, 0, 0);
  }
  // IPC_NOWAIT and the expired deadline keep a receive from sleeping should its queue run dry.
  // 8192 is the default message size; a smaller buffer would be refused before its address was
  // used.
  const fault_row receive_rows[] = {
      {NR_MSGRCV, {q, 0, 8, 0, IPC_NOWAIT}, 1, true},
      {NR_MQ_TIMEDRECEIVE, {mq, 0, 8192, 0, (long)&ts}, 1, true},
  };
  CONF_FAULTS(receive_rows);
  sc(NR_MSGCTL, q, IPC_RMID, 0);
  sc(NR_SEMCTL, s, 0, IPC_RMID);
  sc(NR_SHMCTL, m, IPC_RMID, 0);
  sc(NR_MQ_UNLINK, (long)"conf-p");
  sys::close((int)mq);
}

// The key calls: a key added to the session keyring, read back through the
// guard, and the addresses each call refuses.
void key_calls() {
  enum : long { NR_ADD_KEY = 286, NR_REQUEST_KEY = 287, NR_KEYCTL = 288, KEYCTL_READ = 11, SESSION = -3 };
  long k = sc(NR_ADD_KEY, (long)"user", (long)"conf-key", (long)"payload", 7, SESSION);
  TAP_EXPECT_GT(k, 0);
  TAP_EXPECT_EQ(guarded(7, 7, [&](void *p) { return sc(NR_KEYCTL, KEYCTL_READ, k, (long)p, 7); }), true);
  TAP_EXPECT_EQ(sc(NR_REQUEST_KEY, (long)"user", (long)"conf-key", 0, 0), k);
  // Command 3 revokes the key, so it has to follow the read and the request, which a revoked key
  // would fail.
  TAP_EXPECT_EQ(sc(NR_KEYCTL, 3, k), 0);
  const fault_row rows[] = {
      {NR_ADD_KEY, {(long)"user", (long)"conf-f", (long)"x", 1, SESSION}, 0, true},
      {NR_ADD_KEY, {(long)"user", (long)"conf-f", (long)"x", 1, SESSION}, 2, true},
      {NR_REQUEST_KEY, {(long)"user", (long)"conf-f", 0, 0}, 1, true},
  };
  CONF_FAULTS(rows);
}

// The BPF call: an array map made, one value read back through the guard,
// and the attribute addresses it refuses.
void bpf_call() {
  enum : long { NR_BPF = 357, MAP_CREATE = 0, MAP_LOOKUP = 1 };
  // The initializer zeroes the remaining words, as the kernel refuses attributes with unused
  // fields set.
  unsigned int attr[30] = {2, 4, 8, 1};  // an array of one 8-byte value
  long fd = sc(NR_BPF, MAP_CREATE, (long)attr, sizeof(attr));
  TAP_EXPECT_GT(fd, 0);
  unsigned int key = 0;
  TAP_EXPECT_EQ(guarded(8, 0, [&](void *p) {
    // Pointers are 64-bit fields in this record, hence a low word followed by a zero high word.
    // The entry was never written, but array elements start as zeros, so key 0 is found.
    unsigned int rec[30] = {(unsigned int)fd, 0, (unsigned int)(unsigned long)&key, 0, (unsigned int)(unsigned long)p};
    return sc(NR_BPF, MAP_LOOKUP, (long)rec, sizeof(rec));
  }), true);
  const fault_row rows[] = {
      {NR_BPF, {MAP_CREATE, (long)attr, (long)sizeof(attr)}, 1, true},
  };
  CONF_FAULTS(rows);
  sys::close((int)fd);
}

const conf_case cases[] = {
    {"bpf_call", bpf_call, "357"},
    {"key_calls", key_calls, "286 287 288"},
    {"sysv_messages", sysv_messages, "399 400 401 402"},
    {"sysv_semaphores", sysv_semaphores, "393 394 420"},
    {"sysv_shared_memory", sysv_shared_memory, "395 396 397 398"},
    {"multiplexed_call", multiplexed_call, "117"},
    {"posix_queues", posix_queues, "277 278 279 280 281 282 418 419"},
    {"ipc_pointers", ipc_pointers, ""},
};

}  // namespace

CONF_AREA(area_ipc, "ipc", cases);
