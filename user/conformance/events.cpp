// Event files and locks: the eventfd, epoll, signalfd, timerfd and
// performance-event calls, flock, and the lock commands of fcntl64, with
// their refused addresses.
#include "conf.h"

using namespace conf;

namespace {

enum : long {
  NR_PIPE = 42, NR_FCNTL64 = 221, NR_FLOCK = 143, NR_EPOLL_CREATE = 254, NR_EPOLL_CTL = 255, NR_EPOLL_WAIT = 256,
  NR_EPOLL_PWAIT = 319, NR_SIGNALFD = 321, NR_TIMERFD_CREATE = 322, NR_EVENTFD = 323, NR_TIMERFD_SETTIME32 = 325,
  NR_TIMERFD_GETTIME32 = 326, NR_SIGNALFD4 = 327, NR_EVENTFD2 = 328, NR_EPOLL_CREATE1 = 329,
  NR_TIMERFD_GETTIME = 410, NR_TIMERFD_SETTIME = 411, NR_RING_SETUP = 425, NR_RING_ENTER = 426, NR_RING_REGISTER = 427,
  NR_IO_SETUP = 245, NR_IO_DESTROY = 246, NR_IO_GETEVENTS32 = 247, NR_IO_SUBMIT = 248, NR_IO_CANCEL = 249,
  NR_IO_PGETEVENTS32 = 385, NR_IO_PGETEVENTS = 416, NR_PERF_EVENT_OPEN = 336,
};

struct __attribute__((packed)) epoll_event {
  unsigned events;
  unsigned long long data;
};

// Each refused address in the argument gives -EFAULT.
template <typename F> void refused(F call) {
  const unsigned long bad[] = {unmapped(), KERNEL_ADDR};
  for (unsigned long b : bad) TAP_EXPECT_EQ(call(b), -14);
}

void eventfds() {
  long fd = sc(NR_EVENTFD2, 2, O_NONBLOCK | sys::O_CLOEXEC);
  TAP_EXPECT_TRUE(fd >= 0);
  TAP_EXPECT_TRUE(guarded(8, 8, [&](void *buf) { return sys::read((int)fd, buf, 8); }));
  TAP_EXPECT_EQ(sys::read((int)fd, nullptr, 8), -11);
  TAP_EXPECT_EQ(sc(NR_EVENTFD2, 0, 0x10), -22);
  long old = sc(NR_EVENTFD, 1);
  TAP_EXPECT_TRUE(old >= 0);
  unsigned long long v = 1;
  TAP_EXPECT_EQ(sys::write((int)fd, &v, 8), 8);
  refused([&](unsigned long b) { return sys::read((int)fd, (void *)b, 8); });
  refused([&](unsigned long b) { return sys::write((int)fd, (const void *)b, 8); });
}

void epolls() {
  int p[2];
  sc(NR_PIPE, (long)p);
  long ep = sc(NR_EPOLL_CREATE1, sys::O_CLOEXEC);
  TAP_EXPECT_TRUE(ep >= 0);
  TAP_EXPECT_TRUE(sc(NR_EPOLL_CREATE, 8) >= 0);
  TAP_EXPECT_EQ(sc(NR_EPOLL_CREATE, -1), -22);
  epoll_event ev = {1, 0x1122334455667788ull};
  TAP_EXPECT_EQ(sc(NR_EPOLL_CTL, ep, 1, p[0], (long)&ev), 0);
  TAP_EXPECT_EQ(sc(NR_EPOLL_CTL, ep, 2, p[0], 0), 0);  // delete ignores the record
  TAP_EXPECT_EQ(sc(NR_EPOLL_CTL, ep, 1, p[0], (long)&ev), 0);
  TAP_EXPECT_EQ(sc(NR_EPOLL_CTL, ep, 1, 99, (long)&ev), -9);
  sys::write(p[1], "x", 1);
  TAP_EXPECT_TRUE(guarded(12, 1, [&](void *buf) { return sc(NR_EPOLL_WAIT, ep, (long)buf, 1, 0); }));
  epoll_event out[2];
  TAP_EXPECT_EQ(sc(NR_EPOLL_WAIT, ep, (long)out, 2, 0), 1);
  TAP_EXPECT_EQ(out[0].data, 0x1122334455667788ull);
  TAP_EXPECT_EQ(sc(NR_EPOLL_PWAIT, ep, (long)out, 2, 0, 0, 8), 1);
  unsigned long long mask = 0;
  TAP_EXPECT_EQ(sc(NR_EPOLL_PWAIT, ep, (long)out, 2, 0, (long)&mask, 8), 1);
  refused([&](unsigned long b) { return sc(NR_EPOLL_CTL, ep, 3, p[0], (long)b); });
  refused([&](unsigned long b) { return sc(NR_EPOLL_WAIT, ep, (long)b, 1, 0); });
  refused([&](unsigned long b) { return sc(NR_EPOLL_PWAIT, ep, (long)out, 1, 0, (long)b, 8); });
}

void signalfds() {
  unsigned long long mask = 1ull << 9;
  long fd = sc(NR_SIGNALFD4, -1, (long)&mask, 8, O_NONBLOCK);
  TAP_EXPECT_TRUE(fd >= 0);
  char rec[128];
  TAP_EXPECT_EQ(sys::read((int)fd, rec, 128), -11);
  TAP_EXPECT_EQ(sc(NR_SIGNALFD, fd, (long)&mask, 8), fd);
  TAP_EXPECT_EQ(sc(NR_SIGNALFD, 99, (long)&mask, 8), -9);
  refused([&](unsigned long b) { return sc(NR_SIGNALFD4, -1, (long)b, 8, 0); });
  refused([&](unsigned long b) { return sc(NR_SIGNALFD, fd, (long)b, 8); });
}

void timerfds() {
  long fd = sc(NR_TIMERFD_CREATE, 1, O_NONBLOCK);
  TAP_EXPECT_TRUE(fd >= 0);
  struct { long long isec, insec, vsec, vnsec; } it = {0, 0, 100, 0}, old = {};
  TAP_EXPECT_EQ(sc(NR_TIMERFD_SETTIME, fd, 0, (long)&it, 0), 0);
  TAP_EXPECT_TRUE(guarded(32, 0, [&](void *buf) { return sc(NR_TIMERFD_GETTIME, fd, (long)buf); }));
  TAP_EXPECT_EQ(sc(NR_TIMERFD_SETTIME, fd, 0, (long)&it, (long)&old), 0);
  TAP_EXPECT_TRUE(old.vsec >= 99 && old.vsec <= 100);
  struct { int isec, insec, vsec, vnsec; } it32 = {0, 0, 0, 0};
  TAP_EXPECT_EQ(sc(NR_TIMERFD_SETTIME32, fd, 0, (long)&it32, 0), 0);
  TAP_EXPECT_TRUE(guarded(16, 0, [&](void *buf) { return sc(NR_TIMERFD_GETTIME32, fd, (long)buf); }));
  TAP_EXPECT_EQ(sc(NR_TIMERFD_CREATE, 3, 0), -22);
  refused([&](unsigned long b) { return sc(NR_TIMERFD_SETTIME, fd, 0, (long)b, 0); });
  refused([&](unsigned long b) { return sc(NR_TIMERFD_SETTIME, fd, 0, (long)&it, (long)b); });
  refused([&](unsigned long b) { return sc(NR_TIMERFD_SETTIME32, fd, 0, (long)b, 0); });
  refused([&](unsigned long b) { return sc(NR_TIMERFD_GETTIME, fd, (long)b); });
  refused([&](unsigned long b) { return sc(NR_TIMERFD_GETTIME32, fd, (long)b); });
}

void flocks_and_record_locks() {
  write_file("/c/lk", "0123456789");
  long fd = sys::open("/c/lk", sys::O_RDWR);
  TAP_EXPECT_EQ(sc(NR_FLOCK, fd, 2), 0);
  TAP_EXPECT_EQ(sc(NR_FLOCK, fd, 8), 0);
  TAP_EXPECT_EQ(sc(NR_FLOCK, fd, 3), -22);
  TAP_EXPECT_EQ(sc(NR_FLOCK, 99, 1), -9);
  struct __attribute__((packed)) {
    short type, whence;
    long long start, len;
    int pid;
  } l = {1, 0, 0, 4, 0};
  TAP_EXPECT_EQ(sc(NR_FCNTL64, fd, 13, (long)&l), 0);  // F_SETLK64
  TAP_EXPECT_EQ(sc(NR_FCNTL64, fd, 12, (long)&l), 0);  // F_GETLK64: its own lock does not conflict
  TAP_EXPECT_EQ(l.type, 2);
  refused([&](unsigned long b) { return sc(NR_FCNTL64, fd, 12, (long)b); });
  refused([&](unsigned long b) { return sc(NR_FCNTL64, fd, 13, (long)b); });
}

// Rings: the parameter record written back without touching what follows,
// the enter call on an idle ring, and the register call's refusals.
void rings() {
  static unsigned char rec[120 + 64];
  for (int i = 0; i < 120 + 64; i++) rec[i] = i < 120 ? 0 : 0xa5;
  long fd = sc(NR_RING_SETUP, 4, (long)rec);
  TAP_EXPECT_TRUE(fd >= 0);
  bool tail_kept = true;
  for (int i = 120; i < 120 + 64; i++) tail_kept = tail_kept && rec[i] == 0xa5;
  TAP_EXPECT_TRUE(tail_kept);
  TAP_EXPECT_EQ(*(unsigned *)(rec + 0), 4);    // sq_entries
  TAP_EXPECT_EQ(*(unsigned *)(rec + 4), 8);    // cq_entries
  TAP_EXPECT_EQ(*(unsigned *)(rec + 20), 0x7f);  // features
  for (int i = 0; i < 120; i++) rec[i] = 0;
  TAP_EXPECT_EQ(sc(NR_RING_SETUP, 0, (long)rec), -22);
  refused([&](unsigned long b) { return sc(NR_RING_SETUP, 4, (long)b); });
  TAP_EXPECT_EQ(sc(NR_RING_ENTER, fd, 0, 0, 1), 0);
  TAP_EXPECT_EQ(sc(NR_RING_ENTER, fd, 0, 0, 8), -22);
  TAP_EXPECT_EQ(sc(NR_RING_ENTER, 999, 0, 0, 0), -9);
  TAP_EXPECT_EQ(sc(NR_RING_ENTER, 0, 0, 0, 0), -95);
  TAP_EXPECT_EQ(sc(NR_RING_REGISTER, fd, 8, 0, 0), -22);
  TAP_EXPECT_EQ(sc(NR_RING_REGISTER, 999, 8, 0, 0), -9);
  TAP_EXPECT_EQ(sc(NR_RING_REGISTER, 0, 8, 0, 0), -95);
  sys::close((int)fd);
}

void aio_contexts() {
  static unsigned id;
  id = 0;
  TAP_EXPECT_EQ(sc(NR_IO_SETUP, 4, (long)&id), 0);
  refused([&](unsigned long b) { return sc(NR_IO_SETUP, 4, (long)b); });
  static unsigned char events[64];
  static long long ts[2];
  TAP_EXPECT_EQ(sc(NR_IO_GETEVENTS32, id, 0, 1, (long)events, (long)ts), 0);
  TAP_EXPECT_EQ(sc(NR_IO_PGETEVENTS32, id, 0, 1, (long)events, (long)ts, 0), 0);
  TAP_EXPECT_EQ(sc(NR_IO_PGETEVENTS, id, 0, 1, (long)events, (long)ts, 0), 0);
  refused([&](unsigned long b) { return sc(NR_IO_PGETEVENTS, id, 0, 1, (long)events, (long)b, 0); });
  refused([&](unsigned long b) {
    unsigned long ptr = b;
    return sc(NR_IO_SUBMIT, id, 1, (long)&ptr);
  });
  refused([&](unsigned long b) { return sc(NR_IO_CANCEL, id, (long)b, 0); });
  TAP_EXPECT_EQ(sc(NR_IO_SUBMIT, id, -1, 0), -22);
  TAP_EXPECT_EQ(sc(NR_IO_DESTROY, id), 0);
  TAP_EXPECT_EQ(sc(NR_IO_DESTROY, id), -22);
}

// A task-clock event of the caller: its count reads back through a guarded
// buffer; refused attribute records and read buffers give -EFAULT.
void perf_events() {
  unsigned char attr[120] = {};
  attr[0] = 1;                      // software
  attr[4] = 120;                    // size
  attr[8] = 1;                      // task clock
  attr[40] = 0x20;                  // skip_kernel
  long fd = sc(NR_PERF_EVENT_OPEN, (long)attr, 0, -1, -1, 8);
  TAP_EXPECT_TRUE(fd >= 0);
  TAP_EXPECT_TRUE(guarded(8, 8, [&](void *buf) { return sys::read((int)fd, buf, 8); }));
  TAP_EXPECT_EQ(sc(NR_PERF_EVENT_OPEN, (long)attr, 0, -1, -1, 0x10), -22);
  refused([&](unsigned long b) { return sc(NR_PERF_EVENT_OPEN, (long)b, 0, -1, -1, 0); });
  refused([&](unsigned long b) { return sys::read((int)fd, (void *)b, 8); });
  sys::close((int)fd);
}

const conf_case cases[] = {
    {"eventfds", eventfds, "323 328"},
    {"rings", rings, "425 426 427"},
    {"aio_contexts", aio_contexts, "245 246 247 248 249 385 416"},
    {"epolls", epolls, "254 255 256 319 329"},
    {"signalfds", signalfds, "321 327"},
    {"timerfds", timerfds, "322 325 326 410 411"},
    {"flocks_and_record_locks", flocks_and_record_locks, "143"},
    {"perf_events", perf_events, "336"},
};

}  // namespace

CONF_AREA(area_events, "events", cases);
