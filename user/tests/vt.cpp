// Virtual terminals from user space: text written to /dev/tty1 read back
// through the screen-memory devices (the glyph, cell and code-point forms),
// their header, positions, poll state and writes, /dev/tty0 and the sysfs
// files of the "tty0" and "vtcon0" devices.
#include "../lib/sys.h"
#include "../lib/tap.h"
#include "../lib/text.h"

namespace {

constexpr long NR_IOCTL = 54, NR_PREAD = 180, NR_PWRITE = 181, NR_POLL = 168;
constexpr long O_NOCTTY = 0x100;
constexpr long TIOCGWINSZ = 0x5413, TIOCGDEV = 0x80045432;
constexpr long ENXIO = 6, EINVAL = 22, EOPNOTSUPP = 95;

long pread(int fd, void *buf, unsigned long n, long pos) { return sys::call(NR_PREAD, fd, (long)buf, (long)n, pos, 0); }
long pwrite(int fd, const void *buf, unsigned long n, long pos) {
  return sys::call(NR_PWRITE, fd, (long)buf, (long)n, pos, 0);
}

struct pollfd {
  int fd;
  short events, revents;
};

int open_or_fail(const char *path, long flags = sys::O_RDWR | O_NOCTTY) {
  long fd = sys::open(path, flags);
  TAP_EXPECT_TRUE(fd >= 0);
  return (int)fd;
}

unsigned long slen(const char *s) {
  unsigned long n = 0;
  while (s[n]) n++;
  return n;
}

bool same(const char *a, const char *b) {
  while (*a && *a == *b) a++, b++;
  return *a == *b;
}

// Clears VT 1 and writes `text` at its top left corner.
void show(const char *text) {
  int tty = open_or_fail("/dev/tty1");
  static const char clear[] = "\033[H\033[2J\033[0m";
  TAP_EXPECT_EQ(sys::write(tty, clear, sizeof(clear) - 1), (long)sizeof(clear) - 1);
  TAP_EXPECT_EQ(sys::write(tty, text, slen(text)), (long)slen(text));
  sys::close(tty);
}

void text_in_cells() {
  show("hello vt");
  int fd = open_or_fail("/dev/vcsa1", sys::O_RDONLY);
  unsigned char buf[4 + 2 * 8];
  TAP_EXPECT_EQ(sys::read(fd, buf, sizeof(buf)), (long)sizeof(buf));
  TAP_EXPECT_EQ(buf[0], 25);
  TAP_EXPECT_EQ(buf[1], 80);
  TAP_EXPECT_EQ(buf[2], 8);  // cursor column
  TAP_EXPECT_EQ(buf[3], 0);  // cursor row
  static const char want[] = "hello vt";
  for (int i = 0; i < 8; i++) {
    TAP_EXPECT_EQ(buf[4 + 2 * i], (unsigned char)want[i]);
    TAP_EXPECT_EQ(buf[5 + 2 * i], 0x07);
  }
  // At an odd position the attribute byte of cell 0 comes first.
  unsigned char b[2];
  TAP_EXPECT_EQ(pread(fd, b, 2, 5), 2);
  TAP_EXPECT_EQ(b[0], 0x07);
  TAP_EXPECT_EQ(b[1], 'e');
  // The file is the header and 80 x 25 cells long.
  TAP_EXPECT_EQ(pread(fd, b, 2, 4 + 2 * 80 * 25), 0);
  TAP_EXPECT_EQ(pread(fd, b, 2, 4 + 2 * 80 * 25 - 1), 1);
  sys::close(fd);
  // The glyph form holds the bytes alone.
  fd = open_or_fail("/dev/vcs1", sys::O_RDONLY);
  char g[8];
  TAP_EXPECT_EQ(sys::read(fd, g, 8), 8);
  for (int i = 0; i < 8; i++) TAP_EXPECT_EQ(g[i], want[i]);
  sys::close(fd);
}

void code_points() {
  // The first read makes the VT keep the code points it is given.
  int fd = open_or_fail("/dev/vcsu1", sys::O_RDONLY);
  unsigned int cp[4];
  TAP_EXPECT_EQ(sys::read(fd, cp, sizeof(cp)), (long)sizeof(cp));
  show("a\xc3\xa9\xe2\x82\xac");
  TAP_EXPECT_EQ(pread(fd, cp, sizeof(cp), 0), (long)sizeof(cp));
  TAP_EXPECT_EQ(cp[0], 'a');
  TAP_EXPECT_EQ(cp[1], 0xe9);
  TAP_EXPECT_EQ(cp[2], 0x20ac);
  TAP_EXPECT_EQ(cp[3], ' ');
  unsigned char b[2];
  TAP_EXPECT_EQ(pread(fd, b, 2, 3), -EINVAL);
  TAP_EXPECT_EQ(pread(fd, b, 2, 0), -EINVAL);
  sys::close(fd);
  fd = open_or_fail("/dev/vcsu1");
  TAP_EXPECT_EQ(sys::write(fd, "x", 1), -EOPNOTSUPP);
  sys::close(fd);
  // Both form bits together name no device.
  TAP_EXPECT_EQ(sys::open("/dev/vcsbad", sys::O_RDONLY), -EOPNOTSUPP);
}

void poll_reports_updates() {
  show("poll");
  int fd = open_or_fail("/dev/vcsa1", sys::O_RDONLY);
  pollfd p = {fd, 0x147, 0};
  TAP_EXPECT_EQ(sys::call(NR_POLL, (long)&p, 1, 0), 1);
  TAP_EXPECT_EQ(p.revents, 0x147);
  unsigned char b[4];
  TAP_EXPECT_EQ(sys::read(fd, b, 4), 4);
  p.revents = 0;
  TAP_EXPECT_EQ(sys::call(NR_POLL, (long)&p, 1, 0), 1);
  TAP_EXPECT_EQ(p.revents, 0x145);
  // A write to the VT is an update again.
  show("again");
  p.revents = 0;
  TAP_EXPECT_EQ(sys::call(NR_POLL, (long)&p, 1, 0), 1);
  TAP_EXPECT_EQ(p.revents, 0x147);
  sys::close(fd);
}

void writes_change_cells() {
  show("xyz");
  int fd = open_or_fail("/dev/vcs1");
  TAP_EXPECT_EQ(pwrite(fd, "AB", 2, 0), 2);
  sys::close(fd);
  fd = open_or_fail("/dev/vcsa1");
  unsigned char buf[4 + 6];
  TAP_EXPECT_EQ(sys::read(fd, buf, sizeof(buf)), (long)sizeof(buf));
  TAP_EXPECT_EQ(buf[4], 'A');
  TAP_EXPECT_EQ(buf[5], 0x07);
  TAP_EXPECT_EQ(buf[6], 'B');
  TAP_EXPECT_EQ(buf[8], 'z');
  // A cell written whole: glyph and attribute.
  static const unsigned char cell[] = {'Q', 0x1e};
  TAP_EXPECT_EQ(pwrite(fd, cell, 2, 4 + 2 * 2), 2);
  TAP_EXPECT_EQ(pread(fd, buf, 2, 4 + 2 * 2), 2);
  TAP_EXPECT_EQ(buf[0], 'Q');
  TAP_EXPECT_EQ(buf[1], 0x1e);
  // The header of a named VT moves its cursor; the foreground one's does not.
  static const unsigned char header[] = {0, 0, 10, 5};
  TAP_EXPECT_EQ(pwrite(fd, header, 4, 0), 4);
  TAP_EXPECT_EQ(pread(fd, buf, 4, 0), 4);
  TAP_EXPECT_EQ(buf[2], 10);
  TAP_EXPECT_EQ(buf[3], 5);
  int fg = open_or_fail("/dev/vcsa");
  static const unsigned char other[] = {0, 0, 20, 9};
  TAP_EXPECT_EQ(pwrite(fg, other, 4, 0), 4);
  TAP_EXPECT_EQ(pread(fd, buf, 4, 0), 4);
  TAP_EXPECT_EQ(buf[2], 10);
  TAP_EXPECT_EQ(buf[3], 5);
  TAP_EXPECT_EQ(pwrite(fd, "x", 1, 4 + 2 * 80 * 25 + 1), -EINVAL);
  sys::close(fg);
  sys::close(fd);
}

void terminals() {
  // A VT that nobody opened has no screen yet; opening its line makes it.
  TAP_EXPECT_EQ(sys::open("/dev/vcs2", sys::O_RDONLY), -ENXIO);
  int tty2 = open_or_fail("/dev/tty2");
  int vcs2 = open_or_fail("/dev/vcs2", sys::O_RDONLY);
  sys::close(vcs2);
  sys::close(tty2);
  int tty = open_or_fail("/dev/tty1");
  unsigned short ws[4] = {};
  TAP_EXPECT_EQ(sys::call(NR_IOCTL, tty, TIOCGWINSZ, (long)ws), 0);
  TAP_EXPECT_EQ(ws[0], 25);
  TAP_EXPECT_EQ(ws[1], 80);
  sys::close(tty);
  // /dev/tty0 is the foreground VT, tty1.
  int tty0 = open_or_fail("/dev/tty0");
  unsigned int dev = 0;
  TAP_EXPECT_EQ(sys::call(NR_IOCTL, tty0, TIOCGDEV, (long)&dev), 0);
  TAP_EXPECT_EQ(dev, (4u << 8) | 1);
  sys::close(tty0);
}

// A report asked for by a sequence comes back as input to the reader.
void reports_reach_the_reader() {
  constexpr long O_NONBLOCK = 0x800, TCGETS = 0x5401, TCSETS = 0x5402;
  int tty = open_or_fail("/dev/tty1", sys::O_RDWR | O_NOCTTY | O_NONBLOCK);
  unsigned int termios[9];
  TAP_EXPECT_EQ(sys::call(NR_IOCTL, tty, TCGETS, (long)termios), 0);
  termios[3] &= ~(0x2u | 0x8u);  // no ICANON, no ECHO
  TAP_EXPECT_EQ(sys::call(NR_IOCTL, tty, TCSETS, (long)termios), 0);
  static const char ask[] = "\033[H\033[2J\033[3;7H\033[6n";
  TAP_EXPECT_EQ(sys::write(tty, ask, sizeof(ask) - 1), (long)sizeof(ask) - 1);
  pollfd p = {tty, 1, 0};
  TAP_EXPECT_EQ(sys::call(NR_POLL, (long)&p, 1, 2000), 1);
  char reply[16] = {};
  TAP_EXPECT_EQ(sys::read(tty, reply, sizeof(reply)), 6);
  TAP_EXPECT_TRUE(same(reply, "\033[3;7R"));
  sys::close(tty);
}


void sysfs_files() {
  sys::call(sys::NR_MKDIR, (long)"/sys", 0755);
  TAP_EXPECT_EQ(sys::call(sys::NR_MOUNT, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0), 0);
  char buf[64];
  TAP_EXPECT_TRUE(text::slurp("/sys/class/tty/tty0/active", buf, sizeof(buf)) >= 0);
  TAP_EXPECT_TRUE(same(buf, "tty1\n"));
  TAP_EXPECT_TRUE(text::slurp("/sys/class/vtconsole/vtcon0/bind", buf, sizeof(buf)) >= 0);
  TAP_EXPECT_TRUE(same(buf, "1\n"));
  TAP_EXPECT_TRUE(text::slurp("/sys/class/vtconsole/vtcon0/name", buf, sizeof(buf)) >= 0);
  TAP_EXPECT_TRUE(same(buf, "(S) VGA+\n") || same(buf, "(S) dummy device\n"));
  TAP_EXPECT_TRUE(text::slurp("/sys/class/vc/vcsa1/dev", buf, sizeof(buf)) >= 0);
  TAP_EXPECT_TRUE(same(buf, "7:129\n"));
  TAP_EXPECT_TRUE(text::slurp("/sys/class/tty/tty63/dev", buf, sizeof(buf)) >= 0);
  TAP_EXPECT_TRUE(same(buf, "4:63\n"));
}

const tap::test_case cases[] = {
    {"text_in_cells", text_in_cells},
    {"code_points", code_points},
    {"poll_reports_updates", poll_reports_updates},
    {"writes_change_cells", writes_change_cells},
    {"terminals", terminals},
    {"reports_reach_the_reader", reports_reach_the_reader},
    {"sysfs_files", sysfs_files},
};

}  // namespace

extern "C" int main(int argc, char **argv, char **envp, unsigned long *auxv) {
  tap::run("vt", cases, sizeof(cases) / sizeof(cases[0]));
}
