// QEMU's USB keyboard through its hidraw node (bound by the fixture module
// before this program runs): the descriptor ioctls against the sysfs
// "report_descriptor" file, the identity and name, a short write refused,
// a key pressed by the runner arriving as usage 0x04 in byte 2, and the
// unplug waking a blocked reader with -5.
#include "../lib/sys.h"
#include "../lib/tap.h"
#include "../lib/text.h"

namespace {

enum : long { NR_MKNOD = 14, NR_IOCTL = 54, NR_POLL = 168 };
constexpr long EINVAL = 22, EIO = 5;
constexpr unsigned long HIDRAW_GET_DESC_SIZE = 0x80044801, HIDRAW_GET_DESC = 0x90044802,
                        HIDRAW_GET_INFO = 0x80084803;
// The size field of an ioctl number starts at bit 16, so a 64-byte buffer gives 0x80404804.
constexpr unsigned long hidraw_get_name(unsigned long n) { return 0x80004804 | n << 16; }

struct hidraw_desc_buf {
  unsigned int size;
  unsigned char value[4096];
};
// HIDRAW_GET_DESC carries this size in its number (0x1004 is 4100), so the layout and the constant
// must change together.
static_assert(sizeof(hidraw_desc_buf) == 4100);
struct hidraw_info {
  unsigned int bustype;
  short vendor, product;
};
static_assert(sizeof(hidraw_info) == 8);
struct pollfd {
  int fd;
  short events, revents;
};

long ioctl(long fd, unsigned long cmd, void *arg) { return sys::call(NR_IOCTL, fd, (long)cmd, (long)arg); }

// The keyboard's node: the hidraw device whose name is QEMU's keyboard's (made under /dev).
char node[32], sysdir[64];
// Fills node and sysdir for the cases. A number without a readable dev file is skipped, so gaps in
// the numbering do no harm.
bool find_keyboard() {
  for (int n = 0; n < 4; n++) {
    char path[64], dev[16];
    tap::format(path, sizeof(path), "/sys/class/hidraw/hidraw%d/dev", n);
    long len = text::slurp(path, dev, sizeof(dev));
    if (len <= 0) continue;
    const char *p = dev;
    // The text is "major:minor": "244:0" gives 244 and 0, and device number 244 << 8 | 0 = 0xf400.
    long major = 0, minor = 0;
    while (*p >= '0' && *p <= '9') major = major * 10 + (*p++ - '0');
    if (*p == ':') p++;
    while (*p >= '0' && *p <= '9') minor = minor * 10 + (*p++ - '0');
    tap::format(node, sizeof(node), "/dev/hidraw%d", n);
    sys::call(NR_MKNOD, (long)node, 0020600, major << 8 | minor);
    long fd = sys::open(node, sys::O_RDWR);
    if (fd < 0) continue;
    char name[64] = {};
    long r = ioctl(fd, hidraw_get_name(sizeof(name)), name);
    sys::close((int)fd);
    if (r > 0 && !sys::strcmp(name, "QEMU QEMU USB Keyboard")) {
      tap::format(sysdir, sizeof(sysdir), "/sys/class/hidraw/hidraw%d", n);
      return true;
    }
  }
  return false;
}

void descriptor_and_identity() {
  TAP_EXPECT_TRUE(node[0] != 0);
  long fd = sys::open(node, sys::O_RDWR);
  TAP_EXPECT_GE(fd, 0);
  unsigned int size = 0;
  TAP_EXPECT_EQ(ioctl(fd, HIDRAW_GET_DESC_SIZE, &size), 0);
  static hidraw_desc_buf desc;
  // The size is an input here: it tells the ioctl how many descriptor bytes to copy.
  desc.size = size;
  TAP_EXPECT_EQ(ioctl(fd, HIDRAW_GET_DESC, &desc), 0);
  static char from_sysfs[4096];
  char path[96];
  tap::format(path, sizeof(path), "%s/device/report_descriptor", sysdir);
  long n = text::slurp(path, from_sysfs, sizeof(from_sysfs));
  TAP_EXPECT_EQ(n, (long)size);
  bool same = n == (long)size;
  // The cast matters where char is signed: byte 0x81 would compare as -127 against 129. Unequal
  // lengths skip the loop.
  for (long i = 0; same && i < n; i++) same = (unsigned char)from_sysfs[i] == desc.value[i];
  TAP_EXPECT_TRUE(same);
  // The buffer could hold 4096 bytes, but the call accepts at most 4095.
  desc.size = 4096;
  TAP_EXPECT_EQ(ioctl(fd, HIDRAW_GET_DESC, &desc), -EINVAL);
  hidraw_info info = {};
  TAP_EXPECT_EQ(ioctl(fd, HIDRAW_GET_INFO, &info), 0);
  TAP_EXPECT_EQ(info.bustype, 3);
  TAP_EXPECT_EQ(info.vendor, 0x0627);
  TAP_EXPECT_EQ(info.product, 0x0001);
  unsigned char one = 0;
  // The first byte written is the report number, so one byte carries no data.
  TAP_EXPECT_EQ(sys::write((int)fd, &one, 1), -EINVAL);
  sys::close((int)fd);
}

void key_report() {
  long fd = sys::open(node, sys::O_RDWR);
  TAP_EXPECT_GE(fd, 0);
  // Printed only after the open, since reports are queued per open file and an earlier press would
  // be missed.
  sys::print("hidraw: press a\n");
  unsigned char r[16] = {};
  TAP_EXPECT_EQ(sys::read((int)fd, r, sizeof(r)), 8);
  TAP_EXPECT_EQ(r[2], 0x04);
  TAP_EXPECT_EQ(sys::read((int)fd, r, sizeof(r)), 8);  // the release
  // The buffer is reused, so 0 here shows that the second report replaced the 0x04.
  TAP_EXPECT_EQ(r[2], 0);
  sys::close((int)fd);
}

void unplug_wakes_reader() {
  long fd = sys::open(node, sys::O_RDWR);
  TAP_EXPECT_GE(fd, 0);
  sys::print("hidraw: unplug now\n");
  unsigned char r[16];
  TAP_EXPECT_EQ(sys::read((int)fd, r, sizeof(r)), -EIO);
  pollfd p = {(int)fd, 1, 0};
  TAP_EXPECT_EQ(sys::call(NR_POLL, (long)&p, 1, 0), 1);
  // 0x18 is POLLERR | POLLHUP, which poll reports although only POLLIN (1) was requested.
  TAP_EXPECT_EQ(p.revents & 0x18, 0x18);
  sys::close((int)fd);
  // The /dev entry remains, but no device answers to its number.
  TAP_EXPECT_TRUE(sys::open(node, sys::O_RDWR) < 0);
}

// The unplug goes last because the other cases need the device present.
const tap::test_case cases[] = {
    {"descriptor_and_identity", descriptor_and_identity},
    {"key_report", key_report},
    {"unplug_wakes_reader", unplug_wakes_reader},
};

}  // namespace

extern "C" int main() {
  // Must precede the cases, which open the path left in node.
  find_keyboard();
  tap::run("hidraw_peer", cases, sizeof(cases) / sizeof(cases[0]));
}
