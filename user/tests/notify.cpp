// File notification and file handles from user space, on tmpfs: inotify
// records, watch descriptors, merging, the read-size rules, the readable
// count, the overflow record and the memory group records are charged to;
// directory notification by a real-time
// signal; fanotify mount and filesystem marks reporting file ids; file
// handles and their refusals.
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

enum : long {
  NR_UNLINK = 10, NR_CHDIR = 12, NR_RENAME = 38, NR_IOCTL = 54, NR_FCNTL = 55, NR_SETUID = 23,
  NR_RT_SIGPROCMASK = 175, NR_RT_SIGTIMEDWAIT = 177, NR_GETDENTS64 = 220, NR_INOTIFY_INIT = 291,
  NR_INOTIFY_ADD_WATCH = 292, NR_INOTIFY_RM_WATCH = 293, NR_INOTIFY_INIT1 = 332, NR_FANOTIFY_INIT = 338,
  NR_FANOTIFY_MARK = 339, NR_NAME_TO_HANDLE_AT = 341, NR_OPEN_BY_HANDLE_AT = 342,
};
constexpr long FIONREAD = 0x541b;
constexpr unsigned IN_ACCESS = 0x1, IN_MODIFY = 0x2, IN_CREATE = 0x100, IN_DELETE = 0x200, IN_MOVED_FROM = 0x40,
                   IN_MOVED_TO = 0x80, IN_IGNORED = 0x8000, IN_ISDIR = 0x40000000, IN_ONESHOT = 0x80000000,
                   IN_MASK_CREATE = 0x10000000, IN_MASK_ADD = 0x20000000, IN_Q_OVERFLOW = 0x4000;
constexpr long O_NONBLOCK = 0x800, O_DIRECTORY = 0x10000;

struct inotify_event {
  int wd;
  unsigned mask, cookie, len;
};

// A fresh tmpfs at dir.
void fresh(const char *dir) {
  sys::call(sys::NR_MKDIR, (long)dir, 0755);
  TAP_EXPECT_EQ(sys::call(sys::NR_MOUNT, (long)"none", (long)dir, (long)"tmpfs", 0, 0), 0);
}

void make_file(const char *path, const char *text) {
  long fd = sys::open(path, sys::O_CREAT | sys::O_RDWR | sys::O_TRUNC, 0644);
  TAP_EXPECT_TRUE(fd >= 0);
  sys::write((int)fd, text, sys::strlen(text));
  sys::close((int)fd);
}

void read_file(const char *path) {
  char buf[32];
  long fd = sys::open(path, sys::O_RDONLY);
  sys::read((int)fd, buf, sizeof(buf));
  sys::close((int)fd);
}

long readable(int fd) {
  int n = -1;
  long r = sys::call(NR_IOCTL, fd, FIONREAD, (long)&n);
  return r ? r : n;
}

void inotify_names_and_directories() {
  fresh("/n1");
  sys::call(sys::NR_MKDIR, (long)"/n1/d", 0755);
  make_file("/n1/d/abcdefghij", "data");
  long in = sys::call(NR_INOTIFY_INIT1, O_NONBLOCK);
  TAP_EXPECT_TRUE(in >= 0);
  long wd = sys::call(NR_INOTIFY_ADD_WATCH, in, (long)"/n1/d", IN_ACCESS);
  TAP_EXPECT_TRUE(wd > 0);
  read_file("/n1/d/abcdefghij");
  TAP_EXPECT_EQ(readable((int)in), 32);
  unsigned char small[15];
  TAP_EXPECT_EQ(sys::read((int)in, small, sizeof(small)), -22);
  unsigned char buf[256];
  TAP_EXPECT_EQ(sys::read((int)in, buf, sizeof(buf)), 32);
  inotify_event *ev = (inotify_event *)buf;
  TAP_EXPECT_EQ(ev->wd, wd);
  TAP_EXPECT_EQ(ev->mask, IN_ACCESS);
  TAP_EXPECT_EQ(ev->len, 16u);
  TAP_EXPECT_EQ(sys::strcmp((const char *)buf + 16, "abcdefghij"), 0);
  TAP_EXPECT_EQ(buf[31], 0);
  // Reading the directory itself: access with is-directory and no name.
  long dfd = sys::open("/n1/d", sys::O_RDONLY | O_DIRECTORY);
  sys::call(NR_GETDENTS64, dfd, (long)buf, sizeof(buf));
  sys::close((int)dfd);
  TAP_EXPECT_EQ(readable((int)in), 16);
  TAP_EXPECT_EQ(sys::read((int)in, buf, sizeof(buf)), 16);
  TAP_EXPECT_EQ(ev->mask, IN_ACCESS | IN_ISDIR);
  TAP_EXPECT_EQ(ev->len, 0u);
  TAP_EXPECT_EQ(sys::read((int)in, buf, sizeof(buf)), -11);
  // The same path again: the same descriptor; create-only refuses; add-to-mask widens.
  TAP_EXPECT_EQ(sys::call(NR_INOTIFY_ADD_WATCH, in, (long)"/n1/d", IN_ACCESS), wd);
  TAP_EXPECT_EQ(sys::call(NR_INOTIFY_ADD_WATCH, in, (long)"/n1/d", IN_ACCESS | IN_MASK_CREATE), -17);
  TAP_EXPECT_EQ(sys::call(NR_INOTIFY_ADD_WATCH, in, (long)"/n1/d", IN_MASK_ADD | IN_MASK_CREATE | 1), -22);
  TAP_EXPECT_EQ(sys::call(NR_INOTIFY_ADD_WATCH, in, (long)"/n1/d", IN_CREATE | IN_MASK_ADD), wd);
  make_file("/n1/d/new", "x");
  read_file("/n1/d/new");
  TAP_EXPECT_EQ(sys::read((int)in, buf, 32), 32);  // fits one of the two records
  TAP_EXPECT_EQ(ev->mask, IN_CREATE);
  TAP_EXPECT_EQ(sys::read((int)in, buf, sizeof(buf)), 32);
  TAP_EXPECT_EQ(ev->mask, IN_ACCESS);
  // Removing the watch queues exactly one ignored record.
  TAP_EXPECT_EQ(sys::call(NR_INOTIFY_RM_WATCH, in, wd), 0);
  TAP_EXPECT_EQ(sys::call(NR_INOTIFY_RM_WATCH, in, wd), -22);
  TAP_EXPECT_EQ(sys::read((int)in, buf, sizeof(buf)), 16);
  TAP_EXPECT_EQ(ev->wd, wd);
  TAP_EXPECT_EQ(ev->mask, IN_IGNORED);
  TAP_EXPECT_EQ(sys::call(NR_INOTIFY_ADD_WATCH, in, (long)"/n1/d", 0), -22);
  TAP_EXPECT_EQ(sys::call(NR_INOTIFY_ADD_WATCH, in, (long)"/n1/d", 0x8000000 | IN_ACCESS), -22);
  TAP_EXPECT_EQ(sys::call(NR_INOTIFY_INIT1, 1), -22);
  TAP_EXPECT_TRUE(sys::call(NR_INOTIFY_INIT) >= 0);
}

void inotify_merging_renames_and_one_shot() {
  fresh("/n2");
  make_file("/n2/f", "0123456789");
  long in = sys::call(NR_INOTIFY_INIT1, O_NONBLOCK);
  long wd = sys::call(NR_INOTIFY_ADD_WATCH, in, (long)"/n2", IN_ACCESS | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO);
  long fd = sys::open("/n2/f", sys::O_RDWR);
  char c;
  sys::read((int)fd, &c, 1);
  sys::read((int)fd, &c, 1);  // merged with the previous one
  sys::write((int)fd, "x", 1);
  sys::read((int)fd, &c, 1);  // after another event: reported again
  sys::close((int)fd);
  unsigned char buf[512];
  TAP_EXPECT_EQ(sys::read((int)in, buf, sizeof(buf)), 3 * 32);
  TAP_EXPECT_EQ(((inotify_event *)buf)->mask, IN_ACCESS);
  TAP_EXPECT_EQ(((inotify_event *)(buf + 32))->mask, IN_MODIFY);
  TAP_EXPECT_EQ(((inotify_event *)(buf + 64))->mask, IN_ACCESS);
  // A rename within the directory: both halves share one non-zero cookie.
  TAP_EXPECT_EQ(sys::call(NR_RENAME, (long)"/n2/f", (long)"/n2/g"), 0);
  TAP_EXPECT_EQ(sys::read((int)in, buf, sizeof(buf)), 2 * 32);
  inotify_event *from = (inotify_event *)buf, *to = (inotify_event *)(buf + 32);
  TAP_EXPECT_EQ(from->mask, IN_MOVED_FROM);
  TAP_EXPECT_EQ(to->mask, IN_MOVED_TO);
  TAP_EXPECT_TRUE(from->cookie != 0);
  TAP_EXPECT_EQ(from->cookie, to->cookie);
  TAP_EXPECT_EQ(sys::strcmp((const char *)buf + 16, "f"), 0);
  TAP_EXPECT_EQ(sys::strcmp((const char *)buf + 48, "g"), 0);
  // One shot: the event, then the ignored record; the file's watch has no name.
  long once = sys::call(NR_INOTIFY_ADD_WATCH, in, (long)"/n2/g", IN_ACCESS | IN_ONESHOT);
  TAP_EXPECT_TRUE(once > 0 && once != wd);
  read_file("/n2/g");
  read_file("/n2/g");
  long n = sys::read((int)in, buf, sizeof(buf));
  // The directory's record (with the name), the file's, the ignored one; then the directory's again.
  TAP_EXPECT_EQ(n, 32 + 16 + 16 + 32);
  TAP_EXPECT_EQ(((inotify_event *)(buf + 32))->wd, once);
  TAP_EXPECT_EQ(((inotify_event *)(buf + 48))->mask, IN_IGNORED);
}

void inotify_overflow() {
  fresh("/n3");
  make_file("/n3/f", "0123456789");
  long in = sys::call(NR_INOTIFY_INIT1, O_NONBLOCK);
  long wd = sys::call(NR_INOTIFY_ADD_WATCH, in, (long)"/n3/f", IN_ACCESS | IN_MODIFY);
  long fd = sys::open("/n3/f", sys::O_RDWR);
  char c = 'x';
  // Alternating events are never merged: 16384 fill the queue, the 16385th overflows.
  for (int i = 0; i < 16385 + 10; i++) {
    if (i & 1)
      sys::call(180, fd, (long)&c, 1, 0, 0);   // pread64: access
    else
      sys::call(181, fd, (long)&c, 1, 0, 0);   // pwrite64: modify
  }
  static unsigned char buf[16 * 1024];
  long total = 0, records = 0;
  inotify_event last = {};
  while (true) {
    long n = sys::read((int)in, buf, sizeof(buf));
    if (n <= 0) break;
    total += n;
    records += n / 16;
    last = *(inotify_event *)(buf + n - 16);
  }
  TAP_EXPECT_EQ(records, 16385);
  TAP_EXPECT_EQ(last.wd, -1);
  TAP_EXPECT_EQ(last.mask, IN_Q_OVERFLOW);
  TAP_EXPECT_TRUE(wd > 0 && total == 16385 * 16);
}

// Directory notification: a real-time signal with the descriptor in si_fd.
constexpr long F_SETSIG = 10, F_NOTIFY = 1026, DN_CREATE = 4, DN_MULTISHOT = 0x80000000L;
constexpr long F_DUPFD = 0, DN_DELETE = 8;
constexpr int SIGRT = 40;

struct siginfo32 {
  int signo, err, code;
  long band;
  int fd;
  int pad[27];
};

int wait_signal(siginfo32 *info, long ms) {
  unsigned long long set = 1ull << (SIGRT - 1);
  struct { long sec, nsec; } ts = {ms / 1000, (ms % 1000) * 1000000};
  return (int)sys::call(NR_RT_SIGTIMEDWAIT, (long)&set, (long)info, (long)&ts, 8);
}

void dnotify_realtime_signal() {
  fresh("/n4");
  unsigned long long set = 1ull << (SIGRT - 1);
  sys::call(NR_RT_SIGPROCMASK, 0, (long)&set, 0, 8);
  long dfd = sys::open("/n4", sys::O_RDONLY | O_DIRECTORY);
  TAP_EXPECT_EQ(sys::call(NR_FCNTL, dfd, F_SETSIG, SIGRT), 0);
  TAP_EXPECT_EQ(sys::call(NR_FCNTL, dfd, F_NOTIFY, DN_CREATE), 0);
  make_file("/n4/a", "");
  siginfo32 info = {};
  TAP_EXPECT_EQ(wait_signal(&info, 1000), SIGRT);
  TAP_EXPECT_EQ(info.fd, dfd);
  TAP_EXPECT_EQ(info.code, 3);  // POLL_MSG
  make_file("/n4/b", "");               // single shot: gone after it fired
  TAP_EXPECT_EQ(wait_signal(&info, 50), -11);
  TAP_EXPECT_EQ(sys::call(NR_FCNTL, dfd, F_NOTIFY, DN_CREATE | DN_MULTISHOT), 0);
  make_file("/n4/c", "");
  make_file("/n4/d", "");
  TAP_EXPECT_EQ(wait_signal(&info, 1000), SIGRT);
  TAP_EXPECT_EQ(wait_signal(&info, 1000), SIGRT);
  TAP_EXPECT_EQ(sys::call(NR_FCNTL, dfd, F_NOTIFY, DN_MULTISHOT), 0);  // removes the request
  make_file("/n4/e", "");
  TAP_EXPECT_EQ(wait_signal(&info, 50), -11);
  long ffd = sys::open("/n4/a", sys::O_RDONLY);
  TAP_EXPECT_EQ(sys::call(NR_FCNTL, ffd, F_NOTIFY, DN_CREATE), -20);
}

// A request belongs to one descriptor table and one open directory: a second
// fcntl through it widens the request, closing any descriptor of that open
// directory in the same process removes it, and another process closing its
// copy leaves it.  Signals are sent by the file operation itself, so a
// missing one is checked without waiting.
int close_inherited(void *arg) { return (int)sys::close((int)*(long *)arg); }

void dnotify_requests_per_table() {
  fresh("/n8");
  make_file("/n8/old", "");
  unsigned long long set = 1ull << (SIGRT - 1);
  sys::call(NR_RT_SIGPROCMASK, 0, (long)&set, 0, 8);
  long dfd = sys::open("/n8", sys::O_RDONLY | O_DIRECTORY);
  TAP_EXPECT_EQ(sys::call(NR_FCNTL, dfd, F_SETSIG, SIGRT), 0);
  siginfo32 info = {};
  TAP_EXPECT_EQ(sys::call(NR_FCNTL, dfd, F_NOTIFY, DN_DELETE), 0);
  TAP_EXPECT_EQ(sys::call(NR_FCNTL, dfd, F_NOTIFY, DN_CREATE), 0);
  TAP_EXPECT_EQ(sys::call(NR_UNLINK, (long)"/n8/old"), 0);  // the first bit still fires
  TAP_EXPECT_EQ(wait_signal(&info, 1000), SIGRT);
  TAP_EXPECT_EQ(info.fd, dfd);
  make_file("/n8/a", "");  // one request, and it is gone
  TAP_EXPECT_EQ(wait_signal(&info, 0), -11);

  TAP_EXPECT_EQ(sys::call(NR_FCNTL, dfd, F_NOTIFY, DN_CREATE | DN_MULTISHOT), 0);
  long dup = sys::call(NR_FCNTL, dfd, F_DUPFD, 0);
  TAP_EXPECT_TRUE(dup > dfd);
  TAP_EXPECT_EQ(sys::close((int)dup), 0);
  make_file("/n8/b", "");
  TAP_EXPECT_EQ(wait_signal(&info, 0), -11);

  TAP_EXPECT_EQ(sys::call(NR_FCNTL, dfd, F_NOTIFY, DN_CREATE | DN_MULTISHOT), 0);
  TAP_EXPECT_EQ(sys::run_child(close_inherited, &dfd), 0);
  make_file("/n8/c", "");
  TAP_EXPECT_EQ(wait_signal(&info, 1000), SIGRT);
  TAP_EXPECT_EQ(info.fd, dfd);
  sys::close((int)dfd);
}

// fanotify in classic mode: a mount mark reports opens with a descriptor of the file.
struct fan_event {
  unsigned event_len;
  unsigned char vers, reserved;
  unsigned short metadata_len;
  unsigned long long mask;
  int fd, pid;
} __attribute__((packed));

void fanotify_mount_mark() {
  fresh("/n6");
  make_file("/n6/f", "fanotify");
  long fa = sys::call(NR_FANOTIFY_INIT, 0x2, sys::O_RDONLY);
  TAP_EXPECT_TRUE(fa >= 0);
  TAP_EXPECT_EQ(sys::call6(NR_FANOTIFY_MARK, fa, 0x1 | 0x10, 0x20 | 0x2 | 0x8, 0, sys::AT_FDCWD, (long)"/n6"), 0);
  TAP_EXPECT_EQ(sys::call6(NR_FANOTIFY_MARK, fa, 0x1 | 0x10, 0x10000, 0, sys::AT_FDCWD, (long)"/n6"), -22);
  long fd = sys::open("/n6/f", sys::O_RDWR);
  sys::write((int)fd, "x", 1);
  sys::write((int)fd, "y", 1);  // merged into the first modification
  sys::close((int)fd);          // as do the open before and the close-write after
  TAP_EXPECT_EQ(readable((int)fa), 24);
  unsigned char buf[256];
  TAP_EXPECT_EQ(sys::read((int)fa, buf, 23), -22);
  TAP_EXPECT_EQ(sys::read((int)fa, buf, sizeof(buf)), 24);
  fan_event *open_ev = (fan_event *)buf;
  TAP_EXPECT_EQ(open_ev->vers, 3);
  TAP_EXPECT_EQ(open_ev->metadata_len, 24);
  TAP_EXPECT_EQ(open_ev->mask, 0x2aull);
  TAP_EXPECT_EQ(open_ev->pid, sys::call(sys::NR_GETPID));
  char text[16] = {};
  TAP_EXPECT_EQ(sys::call(180, open_ev->fd, (long)text, 8, 0, 0), 8);  // the event's descriptor reads the file
  TAP_EXPECT_EQ(sys::strcmp(text, "xynotify"), 0);
  sys::close(open_ev->fd);
  TAP_EXPECT_EQ(sys::read((int)fa, buf, sizeof(buf)), -11);  // the reader's own use reports nothing
  TAP_EXPECT_EQ(sys::write((int)fa, buf, 8), -22);
}

// ---- file handles ----

struct handle {
  unsigned bytes;
  int type;
  unsigned char data[132];
};

int open_unprivileged(void *arg) {
  if (sys::call(NR_SETUID, 1000)) return 2;
  return sys::call(NR_OPEN_BY_HANDLE_AT, sys::AT_FDCWD, (long)arg, sys::O_RDONLY) == -1 ? 0 : 1;
}

void handles_edges() {
  fresh("/n5");
  make_file("/n5/f", "handle me");
  handle h = {};
  int mnt = -1;
  h.bytes = 0;
  TAP_EXPECT_EQ(sys::call(NR_NAME_TO_HANDLE_AT, sys::AT_FDCWD, (long)"/n5/f", (long)&h, (long)&mnt, 0), -75);
  TAP_EXPECT_EQ(h.bytes, 12u);  // tmpfs's own handle: generation and a 64-bit inode number
  TAP_EXPECT_TRUE(mnt >= 0);
  h.bytes = 129;
  TAP_EXPECT_EQ(sys::call(NR_NAME_TO_HANDLE_AT, sys::AT_FDCWD, (long)"/n5/f", (long)&h, (long)&mnt, 0), -22);
  TAP_EXPECT_EQ(sys::call(NR_OPEN_BY_HANDLE_AT, sys::AT_FDCWD, (long)&h, sys::O_RDONLY), -22);
  h.bytes = 0;
  TAP_EXPECT_EQ(sys::call(NR_OPEN_BY_HANDLE_AT, sys::AT_FDCWD, (long)&h, sys::O_RDONLY), -22);
  h.bytes = 128;
  TAP_EXPECT_EQ(sys::call(NR_NAME_TO_HANDLE_AT, sys::AT_FDCWD, (long)"/n5/f", (long)&h, (long)&mnt, 0x1), -22);
  TAP_EXPECT_EQ(sys::call(NR_NAME_TO_HANDLE_AT, sys::AT_FDCWD, (long)"/n5/f", (long)&h, (long)&mnt, 0), 0);
  TAP_EXPECT_EQ(h.bytes, 12u);
  long dfd = sys::open("/n5", sys::O_RDONLY | O_DIRECTORY);
  long fd = sys::call(NR_OPEN_BY_HANDLE_AT, dfd, (long)&h, sys::O_RDONLY);
  TAP_EXPECT_TRUE(fd >= 0);
  char buf[16] = {};
  TAP_EXPECT_EQ(sys::read((int)fd, buf, sizeof(buf)), 9);
  TAP_EXPECT_EQ(sys::strcmp(buf, "handle me"), 0);
  sys::close((int)fd);
  TAP_EXPECT_EQ(sys::run_child(open_unprivileged, &h), 0);
  // The directory's own handle opens it again.
  handle dh = {};
  dh.bytes = 128;
  TAP_EXPECT_EQ(sys::call(NR_NAME_TO_HANDLE_AT, dfd, (long)"", (long)&dh, (long)&mnt, 0x1000), 0);
  long again = sys::call(NR_OPEN_BY_HANDLE_AT, dfd, (long)&dh, sys::O_RDONLY | O_DIRECTORY);
  TAP_EXPECT_TRUE(again >= 0);
  // A deleted file's handle is stale.
  TAP_EXPECT_EQ(sys::call(NR_UNLINK, (long)"/n5/f"), 0);
  TAP_EXPECT_EQ(sys::call(NR_OPEN_BY_HANDLE_AT, dfd, (long)&h, sys::O_RDONLY), -116);
  TAP_EXPECT_EQ(sys::call(NR_OPEN_BY_HANDLE_AT, 77, (long)&dh, sys::O_RDONLY), -9);
}

// The settings' defaults, an instance's descriptor information, and directory notification switched off.
long read_text(const char *path, char *buf, size_t size) {
  long fd = sys::open(path, sys::O_RDONLY);
  if (fd < 0) return fd;
  long n = sys::read((int)fd, buf, size - 1);
  sys::close((int)fd);
  buf[n > 0 ? n : 0] = 0;
  return n;
}

bool has(const char *text, const char *part) {
  for (; *text; text++) {
    const char *a = text, *b = part;
    while (*a && *b && *a == *b) a++, b++;
    if (!*b) return true;
  }
  return false;
}

void settings_and_fdinfo() {
  sys::call(sys::NR_MKDIR, (long)"/proc", 0555);
  sys::call(sys::NR_MOUNT, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
  char buf[512];
  static const char *const defaults[][2] = {
      {"/proc/sys/fs/inotify/max_queued_events", "16384\n"},
      {"/proc/sys/fs/inotify/max_user_instances", "128\n"},
      {"/proc/sys/fs/inotify/max_user_watches", "8192\n"},
      {"/proc/sys/fs/dir-notify-enable", "1\n"},
  };
  for (auto &d : defaults) {
    TAP_EXPECT_TRUE(read_text(d[0], buf, sizeof(buf)) > 0);
    TAP_EXPECT_EQ(sys::strcmp(buf, d[1]), 0);
  }
  fresh("/n7");
  long in = sys::call(NR_INOTIFY_INIT1, 0);
  long wd = sys::call(NR_INOTIFY_ADD_WATCH, in, (long)"/n7", IN_CREATE | IN_ONESHOT);
  char path[64];
  tap::format(path, sizeof(path), "/proc/self/fdinfo/%ld", in);
  TAP_EXPECT_TRUE(read_text(path, buf, sizeof(buf)) > 0);
  char line[64];
  tap::format(line, sizeof(line), "inotify wd:%lx ino:", wd);
  TAP_EXPECT_TRUE(has(buf, line));
  TAP_EXPECT_TRUE(has(buf, " mask:80000100 ignored_mask:0 fhandle-bytes:c fhandle-type:1 f_handle:"));
  long fd = sys::open("/proc/sys/fs/dir-notify-enable", sys::O_WRONLY);
  sys::write((int)fd, "0", 1);
  sys::close((int)fd);
  long dfd = sys::open("/n7", sys::O_RDONLY | O_DIRECTORY);
  TAP_EXPECT_EQ(sys::call(NR_FCNTL, dfd, F_NOTIFY, DN_CREATE), -22);
  fd = sys::open("/proc/sys/fs/dir-notify-enable", sys::O_WRONLY);
  sys::write((int)fd, "1", 1);
  sys::close((int)fd);
  TAP_EXPECT_EQ(sys::call(NR_FCNTL, dfd, F_NOTIFY, DN_CREATE), 0);
}

// Records are charged to the memory group of the task that made the
// instance, not to the group of the task whose file operation made them.
void write_text(const char *path, const char *text) {
  long fd = sys::open(path, sys::O_WRONLY);
  TAP_EXPECT_TRUE(fd >= 0);
  TAP_EXPECT_EQ(sys::write((int)fd, text, sys::strlen(text)), (long)sys::strlen(text));
  sys::close((int)fd);
}

long group_usage(const char *path) {
  char buf[64];
  if (read_text(path, buf, sizeof(buf)) <= 0) return -1;
  return sys::parse_long(buf);
}

void inotify_charged_to_listener() {
  sys::mount_fresh("cgroup2", "/cg8", 0755);
  write_text("/cg8/cgroup.subtree_control", "+memory");
  TAP_EXPECT_EQ(sys::call(sys::NR_MKDIR, (long)"/cg8/l", 0755), 0);
  char pid[16];
  tap::format(pid, sizeof(pid), "%ld", sys::call(sys::NR_GETPID));
  write_text("/cg8/l/cgroup.procs", pid);
  long in = sys::call(NR_INOTIFY_INIT1, O_NONBLOCK);
  TAP_EXPECT_TRUE(in >= 0);
  write_text("/cg8/cgroup.procs", pid);  // the events come from outside the listener's group
  fresh("/n8");
  make_file("/n8/f", "0123456789");
  TAP_EXPECT_TRUE(sys::call(NR_INOTIFY_ADD_WATCH, in, (long)"/n8/f", IN_ACCESS | IN_MODIFY) > 0);
  long before = group_usage("/cg8/l/memory.current");
  TAP_EXPECT_TRUE(before >= 0);
  long fd = sys::open("/n8/f", sys::O_RDWR);
  char c = 'x';
  for (int i = 0; i < 8192; i++) sys::call((i & 1) ? 180 : 181, fd, (long)&c, 1, 0, 0);  // pread64, pwrite64
  sys::close((int)fd);
  long held = group_usage("/cg8/l/memory.current");
  TAP_EXPECT_TRUE(held > before + 100000);
  sys::close((int)in);
}

// The same for fanotify: the events of a listener's queue are charged to the
// group of the task that made the listener.
void fanotify_charged_to_listener() {
  sys::mount_fresh("cgroup2", "/cg9", 0755);
  write_text("/cg9/cgroup.subtree_control", "+memory");
  TAP_EXPECT_EQ(sys::call(sys::NR_MKDIR, (long)"/cg9/f", 0755), 0);
  char pid[16];
  tap::format(pid, sizeof(pid), "%ld", sys::call(sys::NR_GETPID));
  write_text("/cg9/f/cgroup.procs", pid);
  long fa = sys::call(NR_FANOTIFY_INIT, 0x2, sys::O_RDONLY);  // FAN_NONBLOCK
  TAP_EXPECT_TRUE(fa >= 0);
  write_text("/cg9/cgroup.procs", pid);  // the events come from outside the listener's group
  fresh("/n9");
  const int files = 4096;  // one unmerged path event each
  char name[32];
  for (int i = 0; i < files; i++) {
    tap::format(name, sizeof(name), "/n9/%d", i);
    make_file(name, "");
  }
  // FAN_OPEN on the mount
  TAP_EXPECT_EQ(sys::call6(NR_FANOTIFY_MARK, fa, 0x1 | 0x10, 0x20, 0, sys::AT_FDCWD, (long)"/n9"), 0);
  long before = group_usage("/cg9/f/memory.current");
  TAP_EXPECT_TRUE(before >= 0);
  for (int i = 0; i < files; i++) {
    tap::format(name, sizeof(name), "/n9/%d", i);
    long fd = sys::open(name, sys::O_RDONLY);
    TAP_EXPECT_TRUE(fd >= 0);
    sys::close((int)fd);
  }
  long held = group_usage("/cg9/f/memory.current");
  TAP_EXPECT_TRUE(held > before + files * 24);
  sys::close((int)fa);
}

const tap::test_case cases[] = {
    {"inotify_names_and_directories", inotify_names_and_directories},
    {"inotify_merging_renames_and_one_shot", inotify_merging_renames_and_one_shot},
    {"inotify_overflow", inotify_overflow},
    {"dnotify_realtime_signal", dnotify_realtime_signal},
    {"dnotify_requests_per_table", dnotify_requests_per_table},
    {"fanotify_mount_mark", fanotify_mount_mark},
    {"handles_edges", handles_edges},
    {"settings_and_fdinfo", settings_and_fdinfo},
    {"inotify_charged_to_listener", inotify_charged_to_listener},
    {"fanotify_charged_to_listener", fanotify_charged_to_listener},
};

}  // namespace

extern "C" int main() { tap::run("notify", cases, sizeof(cases) / sizeof(cases[0])); }
