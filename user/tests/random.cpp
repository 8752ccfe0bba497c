// The random generator from user space, in boot order: before readiness
// the non-blocking calls refuse, urandom and the insecure flag still
// serve, and one blocking call readies the pool (the jitter loop); after
// it every way of reading serves.
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

enum : long { NR_IOCTL = 54, NR_GETRANDOM = 355 };
constexpr long O_NONBLOCK = 0x800;
constexpr long GRND_NONBLOCK = 1, GRND_RANDOM = 2, GRND_INSECURE = 4;
constexpr long EAGAIN = 11, EINVAL = 22;
constexpr unsigned long RNDGETENTCNT = 0x80045200;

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
  sys::close((int)fd);
}

const tap::test_case cases[] = {
    {"before_readiness", before_readiness},
    {"after_readiness", after_readiness},
};

}  // namespace

extern "C" int main() { tap::run("random", cases, sizeof(cases) / sizeof(cases[0])); }
