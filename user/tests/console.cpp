// The first program's terminals: descriptors 0-2 on /dev/console, which is
// the serial line ttyS0, and ttyS0's own node opening beside it.
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

constexpr long NR_IOCTL = 54, NR_FSTAT64 = 197, NR_STAT64 = 195;
constexpr long O_NOCTTY = 0x100, TCGETS = 0x5401, TIOCGDEV = 0x80045432;
constexpr unsigned S_IFMT = 0170000, S_IFCHR = 0020000;

// The mode and device number of a 96-byte status record.
struct node_info {
  unsigned mode;
  unsigned long rdev;
};

node_info from_record(const unsigned char *rec) {
  node_info n;
  n.mode = *(const unsigned *)(rec + 16);
  n.rdev = *(const unsigned long *)(rec + 32);
  return n;
}

// The 32-bit device-number encoding: minor's low byte, major, minor's rest.
constexpr unsigned long encode(unsigned major, unsigned minor) {
  return (minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12);
}

void standard_descriptors() {
  for (int fd = 0; fd < 3; fd++) {
    unsigned char rec[96];
    TAP_EXPECT_EQ(sys::call(NR_FSTAT64, fd, (long)rec), 0);
    node_info n = from_record(rec);
    TAP_EXPECT_EQ(n.mode & S_IFMT, S_IFCHR);
    TAP_EXPECT_EQ(n.rdev, encode(5, 1));
    // Behind the console is the serial line's terminal.
    unsigned dev = 0;
    TAP_EXPECT_EQ(sys::call(NR_IOCTL, fd, TIOCGDEV, (long)&dev), 0);
    TAP_EXPECT_EQ(dev, encode(4, 64));
  }
}

void serial_node() {
  unsigned char rec[96];
  TAP_EXPECT_EQ(sys::call(NR_STAT64, (long)"/dev/ttyS0", (long)rec), 0);
  TAP_EXPECT_EQ(from_record(rec).rdev, encode(4, 64));
  long fd = sys::open("/dev/ttyS0", sys::O_RDWR | O_NOCTTY);
  TAP_EXPECT_TRUE(fd >= 3);
  if (fd < 0) return;
  unsigned termios[15];
  TAP_EXPECT_EQ(sys::call(NR_IOCTL, fd, TCGETS, (long)termios), 0);
  static const char line[] = "# written on /dev/ttyS0\n";
  TAP_EXPECT_EQ(sys::write((int)fd, line, sizeof(line) - 1), (long)sizeof(line) - 1);
  TAP_EXPECT_EQ(sys::close((int)fd), 0);
}

const tap::test_case cases[] = {
    {"standard_descriptors", standard_descriptors},
    {"serial_node", serial_node},
};

}  // namespace

extern "C" int main(int argc, char **argv, char **envp, unsigned long *auxv) {
  tap::run("console", cases, sizeof(cases) / sizeof(cases[0]));
}
