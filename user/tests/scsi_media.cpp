// A removable SCSI disk from user space: the boot's RAM LUN host with a
// removable medium ("scsi_ramlun.removable=1") shows up as sda.  Its media
// files, the door locked while the disk is open, the media-change uevents
// that polling sends when the medium is ejected and changed (through the
// host's "medium" file), opens without a medium, the new medium read at
// the next open, and the persistent-reservation ioctls with their
// refusals.
#include "../lib/sys.h"
#include "../lib/tap.h"
#include "../lib/text.h"

namespace {

enum : long { NR_MKNOD = 14, NR_IOCTL = 54, NR_FSYNC = 118, NR_PREAD = 180, NR_PWRITE = 181, NR_SETRESUID = 208 };
enum : long { NR_SOCKET = 359, NR_BIND = 361, NR_RECVFROM = 371 };
constexpr long O_NONBLOCK = 0x800;
constexpr long EPERM = 1, EAGAIN = 11, EBUSY = 16, EBADE = 52, EOPNOTSUPP = 95, ENOMEDIUM = 123;
constexpr const char *NODE = "/dev/sda";

long ioctl(long fd, unsigned long cmd, const void *arg) { return sys::call(NR_IOCTL, fd, (long)cmd, (long)arg); }
long pread(long fd, void *buf, long len, long pos) { return sys::call(NR_PREAD, fd, (long)buf, len, pos, 0); }
long pwrite(long fd, const void *buf, long len, long pos) {
  return sys::call(NR_PWRITE, fd, (long)buf, len, pos, 0);
}

void sleep_ms(long ms) {
  long ts[2] = {0, ms * 1000000};
  sys::call(sys::NR_NANOSLEEP, (long)ts, 0);
}

const char *read_file(const char *path) {
  static char buf[256];
  if (text::slurp(path, buf, sizeof(buf)) < 0) buf[0] = 0;
  return buf;
}

long write_file(const char *path, const char *text) {
  long fd = sys::open(path, sys::O_WRONLY);
  if (fd < 0) return fd;
  long n = sys::write((int)fd, text, text::length(text));
  sys::close((int)fd);
  return n;
}

// sysfs mounted and the disk's node made from its number.
void setup() {
  sys::call(sys::NR_MKDIR, (long)"/sys", 0755);
  sys::call(sys::NR_MKDIR, (long)"/dev", 0755);
  char dev[32];
  if (text::slurp("/sys/block/sda/dev", dev, sizeof(dev)) < 0)
    sys::call(sys::NR_MOUNT, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0);
  if (text::slurp("/sys/block/sda/dev", dev, sizeof(dev)) < 0) return;
  unsigned long major = 0, minor = 0;
  const char *p = dev;
  while (*p >= '0' && *p <= '9') major = major * 10 + (unsigned long)(*p++ - '0');
  if (*p == ':') p++;
  while (*p >= '0' && *p <= '9') minor = minor * 10 + (unsigned long)(*p++ - '0');
  sys::call(NR_MKNOD, (long)NODE, 0060600, (long)((minor & 0xff) | (major << 8) | ((minor & ~0xfful) << 12)));
}

// The RAM LUN host's "medium" file.
const char *medium_file() {
  static char path[64];
  for (long n = 0; n < 16; n++) {
    tap::format(path, sizeof(path), "/sys/class/scsi_host/host%ld/medium", n);
    if (read_file(path)[0]) return path;
  }
  return "/sys/class/scsi_host/none/medium";
}

// A uevent listener, and the wait for a media change of sda.
long uevent_socket() {
  long s = sys::call(NR_SOCKET, 16, 2, 15);  // AF_NETLINK, SOCK_DGRAM, the uevent unit
  unsigned int addr[3] = {16, 0, 1};         // family, port 0, group 1
  if (s < 0 || sys::call(NR_BIND, s, (long)addr, sizeof(addr))) return -1;
  return s;
}

bool media_change_seen(long s) {
  static char msg[2048];
  for (int tries = 0; tries < 500; tries++) {
    long n = sys::call6(NR_RECVFROM, s, (long)msg, sizeof(msg) - 1, 0x40, 0, 0);  // MSG_DONTWAIT
    if (n == -EAGAIN) {
      sleep_ms(20);
      continue;
    }
    if (n <= 0) return false;
    msg[n] = 0;
    bool sda = text::starts(msg, "change@") && text::find(msg, "/block/sda");
    for (long i = 0; sda && i < n; i += (long)text::length(msg + i) + 1)
      if (!sys::strcmp(msg + i, "DISK_MEDIA_CHANGE=1")) return true;
  }
  return false;
}

alignas(4096) unsigned char block[4096];

bool all(unsigned char v) {
  for (unsigned char b : block)
    if (b != v) return false;
  return true;
}

void media_files() {
  TAP_EXPECT_TRUE(!sys::strcmp(read_file("/sys/block/sda/removable"), "1\n"));
  TAP_EXPECT_TRUE(!sys::strcmp(read_file("/sys/block/sda/events"), "media_change\n"));
  TAP_EXPECT_TRUE(!sys::strcmp(read_file("/sys/block/sda/events_poll_msecs"), "-1\n"));
  TAP_EXPECT_EQ(write_file("/sys/block/sda/events_poll_msecs", "-5"), -22);
  // Polled ten times a second from here on.
  TAP_EXPECT_EQ(write_file("/sys/block/sda/events_poll_msecs", "100"), 3);
  TAP_EXPECT_TRUE(!sys::strcmp(read_file(medium_file()), "present\n"));
}

// An open disk keeps its door locked: the medium cannot be taken out.
void door_locked_while_open() {
  long fd = sys::open(NODE, sys::O_RDWR);
  if (!TAP_EXPECT_GE(fd, 0)) return;
  TAP_EXPECT_TRUE(!sys::strcmp(read_file(medium_file()), "present locked\n"));
  TAP_EXPECT_EQ(write_file(medium_file(), "eject"), -EBUSY);
  for (unsigned char &b : block) b = 'A';
  TAP_EXPECT_EQ(pwrite(fd, block, sizeof(block), 0), 4096);
  TAP_EXPECT_EQ(sys::call(NR_FSYNC, fd), 0);
  sys::close((int)fd);
  TAP_EXPECT_TRUE(!sys::strcmp(read_file(medium_file()), "present\n"));
}

void eject_and_change() {
  long s = uevent_socket();
  if (!TAP_EXPECT_GE(s, 0)) return;
  TAP_EXPECT_EQ(write_file(medium_file(), "eject"), 5);
  TAP_EXPECT_TRUE(media_change_seen(s));
  TAP_EXPECT_EQ(sys::open(NODE, sys::O_RDONLY), -ENOMEDIUM);
  TAP_EXPECT_TRUE(!sys::strcmp(read_file("/sys/block/sda/size"), "0\n"));
  long fd = sys::open(NODE, sys::O_RDONLY | O_NONBLOCK);  // no wait for a medium
  TAP_EXPECT_GE(fd, 0);
  if (fd >= 0) sys::close((int)fd);
  // A new medium: announced, then read at the next open.
  TAP_EXPECT_EQ(write_file(medium_file(), "change"), 6);
  TAP_EXPECT_TRUE(media_change_seen(s));
  fd = sys::open(NODE, sys::O_RDONLY);
  if (!TAP_EXPECT_GE(fd, 0)) return;
  TAP_EXPECT_TRUE(!sys::strcmp(read_file("/sys/block/sda/size"), "2048\n"));
  TAP_EXPECT_EQ(pread(fd, block, sizeof(block), 0), 4096);
  TAP_EXPECT_TRUE(all('N'));  // the new medium's bytes, not the old one's
  sys::close((int)fd);
  sys::close((int)s);
}

// The persistent-reservation ioctls and their records.
constexpr unsigned long PR_REGISTER = 0x401870c8, PR_RESERVE = 0x401070c9, PR_RELEASE = 0x401070ca,
                        PR_PREEMPT = 0x401870cb, PR_CLEAR = 0x401070cd;
struct pr_registration {
  unsigned long long old_key, new_key;
  unsigned int flags, pad;
};
struct pr_reservation {
  unsigned long long key;
  unsigned int type, flags;
};
struct pr_preempt {
  unsigned long long old_key, new_key;
  unsigned int type, flags;
};
static_assert(sizeof(pr_registration) == 24 && sizeof(pr_reservation) == 16 && sizeof(pr_preempt) == 24);
constexpr unsigned long long KEY = 0x5ca1ab1e, OTHER = 0xbad;
constexpr unsigned int WRITE_EXCLUSIVE = 1, EXCLUSIVE_ACCESS = 2;

int unprivileged_register(void *arg) {
  long fd = (long)arg;
  if (sys::call(NR_SETRESUID, 1000, 1000, 1000)) return 10;
  pr_registration r = {0, OTHER, 0, 0};
  return ioctl(fd, PR_REGISTER, &r) == -EPERM ? 0 : 11;
}

void reservations() {
  long fd = sys::open(NODE, sys::O_RDWR);
  if (!TAP_EXPECT_GE(fd, 0)) return;
  pr_registration reg = {0, KEY, 0, 0};
  TAP_EXPECT_EQ(ioctl(fd, PR_REGISTER, &reg), 0);
  pr_reservation res = {KEY, WRITE_EXCLUSIVE, 0};
  TAP_EXPECT_EQ(ioctl(fd, PR_RESERVE, &res), 0);
  TAP_EXPECT_EQ(ioctl(fd, PR_RESERVE, &res), 0);  // held already, same type
  pr_reservation other_type = {KEY, EXCLUSIVE_ACCESS, 0};
  TAP_EXPECT_EQ(ioctl(fd, PR_RESERVE, &other_type), -EBADE);
  pr_reservation wrong_key = {OTHER, WRITE_EXCLUSIVE, 0};
  TAP_EXPECT_EQ(ioctl(fd, PR_RESERVE, &wrong_key), -EBADE);
  pr_preempt nobody = {KEY, OTHER, WRITE_EXCLUSIVE, 0};
  TAP_EXPECT_EQ(ioctl(fd, PR_PREEMPT, &nobody), -EBADE);
  TAP_EXPECT_EQ(ioctl(fd, PR_RELEASE, &res), 0);
  // Flags the commands cannot say.
  pr_registration bad_flags = {KEY, OTHER, 2, 0};
  TAP_EXPECT_EQ(ioctl(fd, PR_REGISTER, &bad_flags), -EOPNOTSUPP);
  pr_reservation ignore_key = {KEY, WRITE_EXCLUSIVE, 1};
  TAP_EXPECT_EQ(ioctl(fd, PR_RESERVE, &ignore_key), -EOPNOTSUPP);
  TAP_EXPECT_EQ(sys::run_child(unprivileged_register, (void *)fd), 0);
  unsigned long long clear[2] = {KEY, 0};
  TAP_EXPECT_EQ(ioctl(fd, PR_CLEAR, clear), 0);
  TAP_EXPECT_EQ(ioctl(fd, PR_RESERVE, &res), -EBADE);  // no registration is left
  sys::close((int)fd);
}

const tap::test_case cases[] = {
    {"media_files", media_files},
    {"door_locked_while_open", door_locked_while_open},
    {"eject_and_change", eject_and_change},
    {"reservations", reservations},
};

}  // namespace

extern "C" int main() {
  setup();
  tap::run("scsi_media", cases, sizeof(cases) / sizeof(cases[0]));
}
