// POSIX message queues from user space, each case in an IPC namespace of
// its own: priority order, size and time-out errors, the hand-over to a
// waiting receiver, one-shot signal notification, thread notification
// through a netlink socket, the creation limits, the queue file's status
// line in a mounted "mqueue" instance and the limits of each namespace.
#include "../lib/sys.h"
#include "../lib/tap.h"
#include "../lib/text.h"

namespace {

enum : long {
  NR_TIME = 13, NR_UMOUNT2 = 52, NR_RT_SIGPROCMASK = 175, NR_RT_SIGTIMEDWAIT = 177, NR_SETRESUID = 208,
  NR_UNSHARE = 310, NR_MQ_OPEN = 277, NR_MQ_UNLINK = 278, NR_MQ_SEND32 = 279, NR_MQ_RECEIVE32 = 280,
  NR_MQ_NOTIFY = 281, NR_MQ_GETSETATTR = 282, NR_MQ_SEND = 418, NR_MQ_RECEIVE = 419, NR_SCHED_YIELD = 158,
  NR_PIPE = 42, NR_POLL = 168, NR_KILL = 37, NR_SETPRIORITY = 97, NR_SOCKET = 359, NR_RECVFROM = 371, NR_SETNS = 346,
};
constexpr long O_EXCL = 0x80, O_NONBLOCK = 0x800, CLONE_NEWIPC = 0x08000000;
constexpr int SIGUSR1 = 10;

struct mq_attr {
  long flags, maxmsg, msgsize, curmsgs, reserved[4];
};
struct sigevent {
  long value;
  int signo, notify;
  long pad[13];
};
struct ts64 {
  long long sec;
  long nsec, pad;
};
static_assert(sizeof(mq_attr) == 32 && sizeof(sigevent) == 64);

long mq_open(const char *name, long flags, long mode = 0600, const mq_attr *attr = nullptr) {
  return sys::call(NR_MQ_OPEN, (long)name, flags, mode, (long)attr);
}
long mq_send(long fd, const char *text, long len, long prio, const ts64 *timeout = nullptr) {
  return sys::call(NR_MQ_SEND, fd, (long)text, len, prio, (long)timeout);
}
long mq_receive(long fd, char *buf, long len, unsigned *prio, const ts64 *timeout = nullptr) {
  return sys::call(NR_MQ_RECEIVE, fd, (long)buf, len, (long)prio, (long)timeout);
}
long mq_attrs(long fd, const mq_attr *fresh, mq_attr *old) {
  return sys::call(NR_MQ_GETSETATTR, fd, (long)fresh, (long)old);
}
long curmsgs(long fd) {
  mq_attr a;
  return mq_attrs(fd, nullptr, &a) ? -1 : a.curmsgs;
}
long write_text(const char *path, const char *value) {
  long fd = sys::open(path, sys::O_WRONLY);
  if (fd < 0) return fd;
  long n = sys::write((int)fd, value, sys::strlen(value));
  sys::close((int)fd);
  return n;
}
void yield() { sys::call(NR_SCHED_YIELD); }

long mq_unlink_probe();

void priority_order() {
  long q = mq_open("order", sys::O_CREAT | sys::O_RDWR);
  TAP_EXPECT_GE(q, 0);
  const long prios[] = {5, 9, 9, 1};
  const char *texts[] = {"five", "nine-a", "nine-b", "one"};
  for (int i = 0; i < 4; i++) TAP_EXPECT_EQ(mq_send(q, texts[i], sys::strlen(texts[i]), prios[i]), 0);
  TAP_EXPECT_EQ(mq_send(q, "x", 1, 32768), -22);
  TAP_EXPECT_EQ(curmsgs(q), 4);
  const char *order[] = {"nine-a", "nine-b", "five", "one"};
  const unsigned expect_prio[] = {9, 9, 5, 1};
  for (int i = 0; i < 4; i++) {
    char buf[8192] = {};
    unsigned prio = 77;
    TAP_EXPECT_EQ(mq_receive(q, buf, sizeof(buf), &prio), (long)sys::strlen(order[i]));
    TAP_EXPECT_EQ(sys::strcmp(buf, order[i]), 0);
    TAP_EXPECT_EQ(prio, expect_prio[i]);
  }
  TAP_EXPECT_EQ(mq_unlink_probe(), 0);
}

long mq_unlink_probe() {
  // Unlinking: the name goes, the open queue stays usable.
  long before = sys::call(NR_MQ_UNLINK, (long)"order");
  long again = sys::call(NR_MQ_UNLINK, (long)"order");
  return before == 0 && again == -2 ? 0 : 1;
}

void sizes_and_time_outs() {
  mq_attr attr = {0, 2, 16, 0, {}};
  long q = mq_open("small", sys::O_CREAT | sys::O_RDWR, 0600, &attr);
  TAP_EXPECT_GE(q, 0);
  char buf[64];
  // The receive buffer must hold the largest message, whatever is waiting.
  TAP_EXPECT_EQ(mq_send(q, "ab", 2, 0), 0);
  TAP_EXPECT_EQ(mq_receive(q, buf, 15, nullptr), -90);
  TAP_EXPECT_EQ(mq_send(q, buf, 17, 0), -90);
  TAP_EXPECT_EQ(mq_send(q, "cd", 2, 0), 0);
  TAP_EXPECT_EQ(curmsgs(q), 2);
  // Full: a past absolute time-out ends a blocking send, a bad one is refused.
  ts64 past = {1, 0, 0};
  TAP_EXPECT_EQ(mq_send(q, "ef", 2, 0, &past), -110);
  ts64 bad = {1, 1000000000, 0};
  TAP_EXPECT_EQ(mq_send(q, "ef", 2, 0, &bad), -22);
  struct { long sec, nsec; } past32 = {1, 0};
  TAP_EXPECT_EQ(sys::call(NR_MQ_SEND32, q, (long)"ef", 2, 0, (long)&past32), -110);
  // Non-blocking through the attributes.
  mq_attr nb = {O_NONBLOCK, 0, 0, 0, {}}, old;
  TAP_EXPECT_EQ(mq_attrs(q, &nb, &old), 0);
  TAP_EXPECT_EQ(old.flags, 0);
  TAP_EXPECT_EQ(old.maxmsg, 2);
  TAP_EXPECT_EQ(old.msgsize, 16);
  TAP_EXPECT_EQ(mq_send(q, "ef", 2, 0), -11);
  mq_attr wrong = {1, 0, 0, 0, {}};
  TAP_EXPECT_EQ(mq_attrs(q, &wrong, nullptr), -22);
  TAP_EXPECT_EQ(mq_receive(q, buf, 16, nullptr), 2);
  TAP_EXPECT_EQ(mq_receive(q, buf, 16, nullptr), 2);
  TAP_EXPECT_EQ(mq_receive(q, buf, 16, nullptr), -11);
  TAP_EXPECT_EQ(sys::call(NR_MQ_RECEIVE32, q, (long)buf, 16, 0, (long)&past32), -11);
  // A write-only descriptor cannot receive, a read-only one cannot send.
  long ro = mq_open("small", sys::O_RDONLY);
  TAP_EXPECT_EQ(mq_send(ro, "x", 1, 0), -9);
  TAP_EXPECT_EQ(mq_receive(1, buf, 16, nullptr), -9);
}

int receive_one(void *arg) {
  char buf[8192];
  unsigned prio = 0;
  long n = mq_receive((long)arg, buf, sizeof(buf), &prio);
  return n == 3 && prio == 4 && buf[0] == 'h' ? 0 : 1;
}

bool wait_sleeping(long pid) {
  char path[32];
  tap::format(path, sizeof(path), "/proc/%ld/stat", pid);
  for (int i = 0; i < 20000; i++) {
    if (text::stat_state(path) == 'S') return true;
    yield();
  }
  return false;
}

void hand_over_to_receiver() {
  long q = mq_open("hand", sys::O_CREAT | sys::O_RDWR);
  long pid = sys::fork();
  if (pid == 0) sys::exit(receive_one((void *)q));
  TAP_EXPECT_TRUE(wait_sleeping(pid));
  TAP_EXPECT_EQ(mq_send(q, "hey", 3, 4), 0);
  TAP_EXPECT_EQ(curmsgs(q), 0);  // handed over, never queued
  int status = -1;
  TAP_EXPECT_EQ(sys::wait4(pid, &status, 0), pid);
  TAP_EXPECT_EQ(status, 0);
}

int send_seven(void *arg) { return mq_send((long)arg, "late", 4, 7) == 0 ? 0 : 1; }

// A sender asleep on a full queue: the receive that makes room puts its
// message in the queue, so the queue stays full and the sender returns 0.
// Poll tells readable (0x41) and writable (0x104) apart.
void blocked_sender_enters_queue() {
  mq_attr attr = {0, 1, 16, 0, {}};
  long q = mq_open("full", sys::O_CREAT | sys::O_RDWR, 0600, &attr);
  TAP_EXPECT_GE(q, 0);
  struct { int fd; short events, revents; } pfd = {(int)q, 0x145, 0};
  TAP_EXPECT_EQ(sys::call(NR_POLL, (long)&pfd, 1, 0), 1);
  TAP_EXPECT_EQ(pfd.revents, 0x104);
  TAP_EXPECT_EQ(mq_send(q, "early", 5, 1), 0);
  TAP_EXPECT_EQ(sys::call(NR_POLL, (long)&pfd, 1, 0), 1);
  TAP_EXPECT_EQ(pfd.revents, 0x41);
  long pid = sys::fork();
  if (pid == 0) sys::exit(send_seven((void *)q));
  TAP_EXPECT_TRUE(wait_sleeping(pid));
  char buf[16] = {};
  unsigned prio = 0;
  TAP_EXPECT_EQ(mq_receive(q, buf, sizeof(buf), &prio), 5);
  TAP_EXPECT_EQ(prio, 1u);
  TAP_EXPECT_EQ(curmsgs(q), 1);
  int status = -1;
  TAP_EXPECT_EQ(sys::wait4(pid, &status, 0), pid);
  TAP_EXPECT_EQ(status, 0);
  TAP_EXPECT_EQ(mq_receive(q, buf, sizeof(buf), &prio), 4);
  TAP_EXPECT_EQ(prio, 7u);
  TAP_EXPECT_TRUE(text::starts(buf, "late"));
}

// Stopped and continued while asleep: the call restarts and its wait entry
// is off the list, so the message sent afterwards still reaches it.
void stop_restarts_sleeping_receive() {
  long q = mq_open("stopped", sys::O_CREAT | sys::O_RDWR);
  long pid = sys::fork();
  if (pid == 0) sys::exit(receive_one((void *)q));
  TAP_EXPECT_TRUE(wait_sleeping(pid));
  int status = 0;
  TAP_EXPECT_EQ(sys::call(NR_KILL, pid, 19), 0);
  TAP_EXPECT_EQ(sys::wait4(pid, &status, 2), pid);  // WUNTRACED
  TAP_EXPECT_EQ(status, (19 << 8) | 0x7f);
  TAP_EXPECT_EQ(sys::call(NR_KILL, pid, 18), 0);
  TAP_EXPECT_TRUE(wait_sleeping(pid));
  TAP_EXPECT_EQ(mq_send(q, "hey", 3, 4), 0);
  TAP_EXPECT_EQ(sys::wait4(pid, &status, 0), pid);
  TAP_EXPECT_EQ(status, 0);
  TAP_EXPECT_EQ(curmsgs(q), 0);
}

// Receives one message at the given nice value: 1 for "a", 2 for "b".
int receive_at_nice(long q, long nice) {
  if (sys::call(NR_SETPRIORITY, 0, 0, nice)) return 9;
  char buf[8192];
  if (mq_receive(q, buf, sizeof(buf), nullptr) != 1) return 8;
  return buf[0] == 'a' ? 1 : buf[0] == 'b' ? 2 : 7;
}

// Waiting receivers are served by task priority, not by arrival.
void receivers_by_task_priority() {
  long q = mq_open("prio", sys::O_CREAT | sys::O_RDWR);
  long low = sys::fork();
  if (low == 0) sys::exit(receive_at_nice(q, 10));
  TAP_EXPECT_TRUE(wait_sleeping(low));
  long high = sys::fork();
  if (high == 0) sys::exit(receive_at_nice(q, 0));
  TAP_EXPECT_TRUE(wait_sleeping(high));
  int status = -1;
  TAP_EXPECT_EQ(mq_send(q, "a", 1, 0), 0);
  TAP_EXPECT_EQ(sys::wait4(high, &status, 0), high);
  TAP_EXPECT_EQ(status, 1 << 8);
  TAP_EXPECT_EQ(mq_send(q, "b", 1, 0), 0);
  TAP_EXPECT_EQ(sys::wait4(low, &status, 0), low);
  TAP_EXPECT_EQ(status, 2 << 8);
}

int register_other(void *arg) {
  sigevent ev = {};
  ev.notify = 1;  // none
  return sys::call(NR_MQ_NOTIFY, (long)arg, (long)&ev) == -16 ? 0 : 1;
}

void signal_notification_once() {
  unsigned long long set = 1ull << (SIGUSR1 - 1);
  TAP_EXPECT_EQ(sys::call(NR_RT_SIGPROCMASK, 0, (long)&set, 0, 8), 0);
  long q = mq_open("note", sys::O_CREAT | sys::O_RDWR);
  sigevent ev = {};
  ev.value = 0x1234;
  ev.signo = SIGUSR1;
  ev.notify = 0;
  TAP_EXPECT_EQ(sys::call(NR_MQ_NOTIFY, q, (long)&ev), 0);
  TAP_EXPECT_EQ(sys::run_child(register_other, (void *)q), 0);
  sigevent bad = {};
  bad.notify = 3;
  TAP_EXPECT_EQ(sys::call(NR_MQ_NOTIFY, q, (long)&bad), -22);
  bad.notify = 0;
  bad.signo = 65;  // above the last signal
  TAP_EXPECT_EQ(sys::call(NR_MQ_NOTIFY, q, (long)&bad), -22);
  TAP_EXPECT_EQ(mq_send(q, "a", 1, 0), 0);
  struct { int signo, err, code, pid, uid, value, rest[26]; } info = {};
  ts64 now = {0, 0, 0};
  TAP_EXPECT_EQ(sys::call(NR_RT_SIGTIMEDWAIT, (long)&set, (long)&info, (long)&now, 8), SIGUSR1);
  TAP_EXPECT_EQ(info.code, -3);
  TAP_EXPECT_EQ(info.value, 0x1234);
  TAP_EXPECT_EQ(info.pid, sys::call(sys::NR_GETPID));
  // Fired once: the registration is gone.
  TAP_EXPECT_EQ(mq_send(q, "b", 1, 0), 0);
  char buf[8192];
  mq_receive(q, buf, sizeof(buf), nullptr);
  mq_receive(q, buf, sizeof(buf), nullptr);
  TAP_EXPECT_EQ(mq_send(q, "c", 1, 0), 0);
  TAP_EXPECT_EQ(sys::call(NR_RT_SIGTIMEDWAIT, (long)&set, (long)&info, (long)&now, 8), -11);
  TAP_EXPECT_EQ(sys::call(NR_MQ_NOTIFY, 0, 0), -9);  // not a queue
}

int shows_thread_kind(void *) {
  static char status[128];
  if (text::slurp("/dev/mqueue/thread", status, sizeof(status)) <= 0) return 1;
  return text::find(status, "NOTIFY:2     SIGNO:0 ") ? 0 : 2;
}

// A thread notification sends its 32-byte cookie to a netlink socket,
// the last byte marked 1 when a message arrived, 2 when it was removed.
void thread_notification() {
  long ns = sys::call(NR_SOCKET, 16, 3, 2);
  TAP_EXPECT_GE(ns, 0);
  long q = mq_open("thread", sys::O_CREAT | sys::O_RDWR);
  char cookie[32];
  for (int i = 0; i < 32; i++) cookie[i] = (char)('a' + i % 26);
  sigevent ev = {};
  ev.value = (long)cookie;
  ev.notify = 2;
  ev.signo = 99;  // not a descriptor
  TAP_EXPECT_EQ(sys::call(NR_MQ_NOTIFY, q, (long)&ev), -9);
  int p[2];
  sys::call(NR_PIPE, (long)p);
  ev.signo = p[0];  // not a socket
  TAP_EXPECT_EQ(sys::call(NR_MQ_NOTIFY, q, (long)&ev), -88);
  ev.signo = (int)ns;
  TAP_EXPECT_EQ(sys::call(NR_MQ_NOTIFY, q, (long)&ev), 0);
  TAP_EXPECT_EQ(sys::call(NR_MQ_NOTIFY, q, (long)&ev), -16);
  sys::call(sys::NR_MKDIR, (long)"/dev", 0755);
  sys::call(sys::NR_MKDIR, (long)"/dev/mqueue", 0755);
  TAP_EXPECT_EQ(sys::call(sys::NR_MOUNT, (long)"none", (long)"/dev/mqueue", (long)"mqueue", 0, 0), 0);
  // Read by another process: a close by the registrant would remove the registration.
  TAP_EXPECT_EQ(sys::run_child(shows_thread_kind, nullptr), 0);
  char got[64] = {};
  TAP_EXPECT_EQ(sys::call6(NR_RECVFROM, ns, (long)got, sizeof(got), 0x40, 0, 0), -11);  // the refused one sent nothing
  TAP_EXPECT_EQ(mq_send(q, "a", 1, 0), 0);
  TAP_EXPECT_EQ(sys::call6(NR_RECVFROM, ns, (long)got, sizeof(got), 0x40, 0, 0), 32);
  TAP_EXPECT_TRUE(got[0] == 'a' && got[30] == 'e' && got[31] == 1);
  // Registered again and removed: the cookie says so.
  TAP_EXPECT_EQ(sys::call(NR_MQ_NOTIFY, q, (long)&ev), 0);
  TAP_EXPECT_EQ(sys::call(NR_MQ_NOTIFY, q, 0), 0);
  TAP_EXPECT_EQ(sys::call6(NR_RECVFROM, ns, (long)got, sizeof(got), 0x40, 0, 0), 32);
  TAP_EXPECT_EQ(got[31], 2);
  // Closing the registrant's descriptor removes it too.
  TAP_EXPECT_EQ(sys::call(NR_MQ_NOTIFY, q, (long)&ev), 0);
  sys::close((int)q);
  TAP_EXPECT_EQ(sys::call6(NR_RECVFROM, ns, (long)got, sizeof(got), 0x40, 0, 0), 32);
  TAP_EXPECT_EQ(got[31], 2);
  sys::close((int)ns);
}

int create_without_resource_capability(void *) {
  if (sys::call(NR_SETRESUID, 1000, 1000, 1000)) return 9;
  return mq_open("second", sys::O_CREAT | sys::O_RDWR) == -28 ? 0 : 1;
}

void creation_limits() {
  mq_attr none = {0, 0, 16, 0, {}};
  TAP_EXPECT_EQ(mq_open("zero", sys::O_CREAT | sys::O_RDWR, 0600, &none), -22);
  mq_attr big = {0, 11, 16, 0, {}};
  TAP_EXPECT_GE(mq_open("eleven", sys::O_CREAT | sys::O_RDWR, 0600, &big), 0);  // CAP_SYS_RESOURCE: to 65536
  mq_attr huge = {0, 65537, 16, 0, {}};
  TAP_EXPECT_EQ(mq_open("huge", sys::O_CREAT | sys::O_RDWR, 0600, &huge), -22);
  TAP_EXPECT_EQ(mq_open("eleven", sys::O_CREAT | O_EXCL | sys::O_RDWR), -17);
  TAP_EXPECT_EQ(mq_open("eleven", 3), -22);
  TAP_EXPECT_EQ(mq_open("missing", sys::O_RDWR), -2);
  TAP_EXPECT_EQ(write_text("/proc/sys/fs/mqueue/queues_max", "1"), 1);
  TAP_EXPECT_EQ(sys::run_child(create_without_resource_capability, nullptr), 0);
  TAP_EXPECT_GE(mq_open("third", sys::O_CREAT | sys::O_RDWR), 0);  // the capability passes the count
}

void status_line_in_mount() {
  sys::call(sys::NR_MKDIR, (long)"/dev", 0755);
  sys::call(sys::NR_MKDIR, (long)"/dev/mqueue", 0755);
  TAP_EXPECT_EQ(sys::call(sys::NR_MOUNT, (long)"none", (long)"/dev/mqueue", (long)"mqueue", 0, 0), 0);
  long q = mq_open("shown", sys::O_CREAT | sys::O_RDWR);
  TAP_EXPECT_GE(q, 0);
  static char buf[256];
  TAP_EXPECT_EQ(text::slurp("/dev/mqueue/shown", buf, sizeof(buf)), 60);
  TAP_EXPECT_EQ(sys::strcmp(buf, "QSIZE:0          NOTIFY:0     SIGNO:0     NOTIFY_PID:0     \n"), 0);
  TAP_EXPECT_EQ(mq_send(q, "12345", 5, 0), 0);
  sigevent ev = {};
  ev.signo = SIGUSR1;
  ev.notify = 0;
  TAP_EXPECT_EQ(sys::call(NR_MQ_NOTIFY, q, (long)&ev), 0);
  TAP_EXPECT_GT(text::slurp("/dev/mqueue/shown", buf, sizeof(buf)), 0);
  char expect[96];
  int n = tap::format(expect, sizeof(expect), "QSIZE:5          NOTIFY:0     SIGNO:10    NOTIFY_PID:%ld",
                      sys::call(sys::NR_GETPID));
  while (n < 53 + 6) expect[n++] = ' ';  // the process id left-aligned in six places
  expect[n++] = '\n';
  expect[n] = 0;
  TAP_EXPECT_EQ(sys::strcmp(buf, expect), 0);
  // A queue made in the mounted instance has the default attributes.
  long fd = sys::open("/dev/mqueue/made", sys::O_CREAT | sys::O_RDWR, 0644);
  TAP_EXPECT_GE(fd, 0);
  sys::close((int)fd);
  long m = mq_open("made", sys::O_RDWR);
  mq_attr a;
  TAP_EXPECT_EQ(mq_attrs(m, nullptr, &a), 0);
  TAP_EXPECT_EQ(a.maxmsg, 10);
  TAP_EXPECT_EQ(a.msgsize, 8192);
  sys::close((int)q);
  sys::close((int)m);
  TAP_EXPECT_EQ(sys::call(NR_UMOUNT2, (long)"/dev/mqueue", 0), 0);
}

int queue_in_new_namespace(void *) {
  if (sys::call(NR_UNSHARE, CLONE_NEWIPC)) return 9;
  return mq_open("kept", sys::O_CREAT | sys::O_RDWR) >= 0 ? 0 : 1;
}

// Each queue charges about 80 kB against the 800 kB message-queue limit:
// a namespace's teardown gives its queues' bytes back.
void namespace_teardown_uncharges() {
  for (int i = 0; i < 16; i++) {
    TAP_EXPECT_EQ(sys::run_child(queue_in_new_namespace, nullptr), 0);
    struct { long sec, nsec; } ms = {0, 20000000};
    sys::call(sys::NR_NANOSLEEP, (long)&ms, 0);
  }
}

bool reads(const char *path, const char *expect) {
  static char buf[32];
  return text::slurp(path, buf, sizeof(buf)) > 0 && sys::strcmp(buf, expect) == 0;
}

int limits_in_fresh_namespace(void *) {
  if (sys::call(NR_UNSHARE, CLONE_NEWIPC)) return 9;
  if (!reads("/proc/sys/fs/mqueue/msg_max", "10\n")) return 1;
  if (write_text("/proc/sys/fs/mqueue/msg_max", "30") != 2) return 2;
  return reads("/proc/sys/fs/mqueue/msg_max", "30\n") ? 0 : 3;
}

int join_without_admin(void *arg) {
  if (sys::call(NR_SETRESUID, 1000, 1000, 1000)) return 9;
  return sys::call(NR_SETNS, *(long *)arg, CLONE_NEWIPC) == -1 ? 0 : 1;
}

// The limits belong to the caller's namespace: a new one starts from the
// defaults whatever its parent holds, and its writes stay in it.  The
// bounded ones refuse values outside their range; "queues_max" takes any.
// Joining a namespace needs the administrator capability over its owner.
void limits_per_namespace() {
  static const struct {
    const char *name, *value;
    long expect;
  } writes[] = {
      {"msg_max", "0", -22},          {"msg_max", "65537", -22},       {"msg_max", "65536", 5},
      {"msgsize_max", "127", -22},    {"msgsize_max", "16777217", -22}, {"msgsize_max", "128", 3},
      {"msg_default", "0", -22},      {"msgsize_default", "127", -22}, {"queues_max", "-5", 2},
      {"queues_max", "2147483647", 10},
  };
  char path[64];
  for (const auto &w : writes) {
    tap::format(path, sizeof(path), "/proc/sys/fs/mqueue/%s", w.name);
    TAP_EXPECT_EQ(write_text(path, w.value), w.expect);
  }
  TAP_EXPECT_TRUE(reads("/proc/sys/fs/mqueue/msg_max", "65536\n"));
  TAP_EXPECT_EQ(write_text("/proc/sys/fs/mqueue/msg_max", "20"), 2);
  TAP_EXPECT_EQ(sys::run_child(limits_in_fresh_namespace, nullptr), 0);
  TAP_EXPECT_TRUE(reads("/proc/sys/fs/mqueue/msg_max", "20\n"));
  long ns = sys::open("/proc/self/ns/ipc", sys::O_RDONLY);
  TAP_EXPECT_GE(ns, 0);
  TAP_EXPECT_EQ(sys::run_child(join_without_admin, &ns), 0);
  TAP_EXPECT_EQ(sys::call(NR_SETNS, ns, CLONE_NEWIPC), 0);
  sys::close((int)ns);
}

const tap::test_case cases[] = {
    {"priority_order", priority_order},
    {"sizes_and_time_outs", sizes_and_time_outs},
    {"hand_over_to_receiver", hand_over_to_receiver},
    {"blocked_sender_enters_queue", blocked_sender_enters_queue},
    {"stop_restarts_sleeping_receive", stop_restarts_sleeping_receive},
    {"receivers_by_task_priority", receivers_by_task_priority},
    {"signal_notification_once", signal_notification_once},
    {"thread_notification", thread_notification},
    {"creation_limits", creation_limits},
    {"status_line_in_mount", status_line_in_mount},
    {"namespace_teardown_uncharges", namespace_teardown_uncharges},
    {"limits_per_namespace", limits_per_namespace},
};

void private_ipc_namespace() {
  if (sys::call(NR_UNSHARE, CLONE_NEWIPC)) sys::print("unshare(CLONE_NEWIPC) failed\n");
}

}  // namespace

extern "C" int main(int argc, char **argv, char **envp, unsigned long *auxv) {
  sys::call(sys::NR_MKDIR, (long)"/proc", 0555);
  if (sys::call(sys::NR_MOUNT, (long)"proc", (long)"/proc", (long)"proc", 0, 0)) sys::print("proc mount failed\n");
  tap::before_each = private_ipc_namespace;
  tap::run("mqueue", cases, sizeof(cases) / sizeof(cases[0]));
}
