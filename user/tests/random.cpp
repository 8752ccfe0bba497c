// The random generator from user space, in boot order: before readiness
// the non-blocking calls refuse, urandom and the insecure flag still
// serve, and one blocking call readies the pool (the jitter loop); after
// it every way of reading serves, and the "random" sysctls show it.
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

enum : long { NR_IOCTL = 54, NR_GETRANDOM = 355 };
constexpr long O_NONBLOCK = 0x800;
constexpr long GRND_NONBLOCK = 1, GRND_RANDOM = 2, GRND_INSECURE = 4;
constexpr long EAGAIN = 11, EINVAL = 22;
constexpr unsigned long RNDGETENTCNT = 0x80045200, RNDADDENTROPY = 0x40085203, RNDRESEEDCRNG = 0x5207;

long getrandom(void *buf, long len, long flags) { return sys::call(NR_GETRANDOM, (long)buf, len, flags); }

bool all_zero(const unsigned char *p, int n) {
  for (int i = 0; i < n; i++)
    if (p[i]) return false;
  return true;
}

// Runs first in its boot, while nothing has credited the pool enough.
void before_readiness() {
  unsigned char buf[64] = {};
  TAP_EXPECT_EQ(getrandom(buf, 16, GRND_NONBLOCK), -EAGAIN);
  TAP_EXPECT_EQ(getrandom(buf, 16, GRND_NONBLOCK | GRND_RANDOM), -EAGAIN);
  TAP_EXPECT_EQ(getrandom(buf, 16, GRND_RANDOM | GRND_INSECURE), -EINVAL);
  TAP_EXPECT_EQ(getrandom(buf, 16, 8), -EINVAL);
  TAP_EXPECT_EQ(getrandom(buf, 40, GRND_INSECURE), 40);
  TAP_EXPECT_TRUE(!all_zero(buf, 40));
  long fd = sys::open("/dev/random", sys::O_RDONLY | O_NONBLOCK);
  TAP_EXPECT_TRUE(fd >= 0);
  TAP_EXPECT_EQ(sys::read((int)fd, buf, 16), -EAGAIN);
  sys::close((int)fd);
  fd = sys::open("/dev/urandom", sys::O_RDONLY);
  TAP_EXPECT_EQ(sys::read((int)fd, buf, 10), 10);
  sys::close((int)fd);
  // A blocking call waits until the pool is ready.
  TAP_EXPECT_EQ(getrandom(buf, 64, 0), 64);
  TAP_EXPECT_TRUE(!all_zero(buf, 64));
}

void after_readiness() {
  unsigned char a[300] = {}, b[300] = {};
  TAP_EXPECT_EQ(getrandom(a, 16, GRND_NONBLOCK), 16);
  TAP_EXPECT_EQ(getrandom(a, 300, GRND_RANDOM), 300);
  TAP_EXPECT_EQ(getrandom(b, 300, 0), 300);
  int same = 0;
  for (int i = 0; i < 300; i++) same += a[i] == b[i];
  TAP_EXPECT_TRUE(same < 30);
  TAP_EXPECT_EQ(getrandom(a, 0, 0), 0);
  TAP_EXPECT_EQ(getrandom((void *)0xc0000000ul, 16, 0), -14);
  TAP_EXPECT_EQ(getrandom(a, 16, GRND_RANDOM | GRND_INSECURE), -EINVAL);
  long fd = sys::open("/dev/random", sys::O_RDWR | O_NONBLOCK);
  TAP_EXPECT_TRUE(fd >= 0);
  TAP_EXPECT_EQ(sys::read((int)fd, a, 100), 100);
  // Writes mix in and never credit.
  TAP_EXPECT_EQ(sys::write((int)fd, "seed", 4), 4);
  int bits = -1;
  TAP_EXPECT_EQ(sys::call(NR_IOCTL, fd, (long)RNDGETENTCNT, (long)&bits), 0);
  TAP_EXPECT_EQ(bits, 256);
  TAP_EXPECT_EQ(sys::call(NR_IOCTL, fd, 0x5299, 0), -EINVAL);
  // Adding entropy: a count, a length and that many bytes.
  struct {
    int count, len;
    unsigned char bytes[8];
  } add = {64, 8, {1, 2, 3, 4, 5, 6, 7, 8}};
  TAP_EXPECT_EQ(sys::call(NR_IOCTL, fd, (long)RNDADDENTROPY, (long)&add), 0);
  add.len = -1;
  TAP_EXPECT_EQ(sys::call(NR_IOCTL, fd, (long)RNDADDENTROPY, (long)&add), -EINVAL);
  add.len = 8;
  add.count = -1;
  TAP_EXPECT_EQ(sys::call(NR_IOCTL, fd, (long)RNDADDENTROPY, (long)&add), -EINVAL);
  TAP_EXPECT_EQ(sys::call(NR_IOCTL, fd, (long)RNDRESEEDCRNG, 0), 0);
  TAP_EXPECT_EQ(sys::call(NR_IOCTL, fd, (long)RNDGETENTCNT, (long)0xc0000000ul), -14);
  sys::close((int)fd);
}

// The text of a small file, or "" when it cannot be read.
void read_text(const char *path, char *buf, int size) {
  buf[0] = 0;
  long fd = sys::open(path, sys::O_RDONLY);
  if (fd < 0) return;
  long n = sys::read((int)fd, buf, size - 1);
  buf[n > 0 ? n : 0] = 0;
  sys::close((int)fd);
}

// /proc/sys/kernel/random and /proc/misc.
void proc_files() {
  TAP_EXPECT_EQ(sys::call(sys::NR_MKDIR, (long)"/proc", 0555), 0);
  TAP_EXPECT_EQ(sys::call(sys::NR_MOUNT, (long)"proc", (long)"/proc", (long)"proc", 0, 0), 0);
  char a[64], b[64];
  read_text("/proc/sys/kernel/random/poolsize", a, sizeof(a));
  TAP_EXPECT_EQ(sys::strcmp(a, "256\n"), 0);
  read_text("/proc/sys/kernel/random/entropy_avail", a, sizeof(a));
  TAP_EXPECT_EQ(sys::strcmp(a, "256\n"), 0);
  read_text("/proc/sys/kernel/random/boot_id", a, sizeof(a));
  read_text("/proc/sys/kernel/random/boot_id", b, sizeof(b));
  TAP_EXPECT_EQ(sys::strlen(a), 37);
  TAP_EXPECT_EQ(sys::strcmp(a, b), 0);
  read_text("/proc/sys/kernel/random/uuid", a, sizeof(a));
  read_text("/proc/sys/kernel/random/uuid", b, sizeof(b));
  TAP_EXPECT_EQ(sys::strlen(a), 37);
  TAP_EXPECT_TRUE(sys::strcmp(a, b) != 0);
  // Accepted and ignored.
  long fd = sys::open("/proc/sys/kernel/random/write_wakeup_threshold", sys::O_WRONLY);
  TAP_EXPECT_EQ(sys::write((int)fd, "64\n", 3), 3);
  sys::close((int)fd);
  read_text("/proc/sys/kernel/random/write_wakeup_threshold", a, sizeof(a));
  TAP_EXPECT_EQ(sys::strcmp(a, "256\n"), 0);
  fd = sys::open("/proc/misc", sys::O_RDONLY);
  TAP_EXPECT_TRUE(fd >= 0);
  sys::close((int)fd);
}

const tap::test_case cases[] = {
    {"before_readiness", before_readiness},
    {"after_readiness", after_readiness},
    {"proc_files", proc_files},
};

}  // namespace

extern "C" int main() { tap::run("random", cases, sizeof(cases) / sizeof(cases[0])); }
