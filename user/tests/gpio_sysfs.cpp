// GPIO lines through /sys/class/gpio on the test build's loopback chip
// ("gpio_test.enable=1": 32 lines at 480, odd lines read the even line
// below, line 5 held by the kernel): export of a claimed line and of a
// number without line, direction, value and active_low, and poll() woken
// by an edge of the loopback, following active_low.
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

constexpr long NR_POLL = 168, NR_LSEEK = 19;
constexpr int BASE = 480;

struct pollfd {
  int fd;
  short events, revents;
};
constexpr short POLLPRI = 0x2, POLLERR = 0x8;

long put(const char *path, const char *text) {
  int fd = (int)sys::open(path, 1 /* O_WRONLY */);
  if (fd < 0) return fd;
  long n = sys::write(fd, text, sys::strlen(text));
  sys::close(fd);
  return n;
}

// The file's text (empty on an error).
const char *get(const char *path) {
  static char buf[64];
  buf[0] = 0;
  int fd = (int)sys::open(path, 0);
  if (fd < 0) return buf;
  long n = sys::read(fd, buf, sizeof(buf) - 1);
  buf[n > 0 ? n : 0] = 0;
  sys::close(fd);
  return buf;
}

const char *line(int gpio, const char *file) {
  static char path[64];
  tap::format(path, sizeof(path), "/sys/class/gpio/gpio%d/%s", gpio, file);
  return path;
}

long export_line(int gpio, const char *file = "export") {
  char path[40], text[16];
  tap::format(path, sizeof(path), "/sys/class/gpio/%s", file);
  tap::format(text, sizeof(text), "%d\n", gpio);
  return put(path, text);
}

void setup() { sys::mount_fresh("sysfs", "/sys", 0755); }

void claimed_and_missing() {
  TAP_EXPECT_EQ(sys::strcmp(get("/sys/class/gpio/gpiochip480/label"), "gpio-test\n"), 0);
  TAP_EXPECT_EQ(sys::strcmp(get("/sys/class/gpio/gpiochip480/ngpio"), "32\n"), 0);
  TAP_EXPECT_EQ(export_line(BASE + 5), -16);  // the kernel holds it
  TAP_EXPECT_EQ(export_line(BASE - 1), -22);  // no line has that number
  TAP_EXPECT_EQ(export_line(BASE + 7, "unexport"), -22);
  TAP_EXPECT_EQ(sys::open("/sys/class/gpio/export", 0), -13);  // write-only
}

void direction_value_active_low() {
  TAP_EXPECT_EQ(export_line(BASE + 2), 4);
  TAP_EXPECT_EQ(export_line(BASE + 2), -16);  // already exported
  TAP_EXPECT_EQ(sys::strcmp(get(line(BASE + 2, "direction")), "in\n"), 0);
  TAP_EXPECT_EQ(put(line(BASE + 2, "value"), "1"), -1);  // an input
  TAP_EXPECT_EQ(put(line(BASE + 2, "direction"), "high"), 4);
  TAP_EXPECT_EQ(sys::strcmp(get(line(BASE + 2, "value")), "1\n"), 0);
  TAP_EXPECT_EQ(put(line(BASE + 2, "value"), "0\n"), 2);
  TAP_EXPECT_EQ(sys::strcmp(get(line(BASE + 2, "value")), "0\n"), 0);
  TAP_EXPECT_EQ(put(line(BASE + 2, "active_low"), "1"), 1);
  TAP_EXPECT_EQ(sys::strcmp(get(line(BASE + 2, "value")), "1\n"), 0);
  TAP_EXPECT_EQ(put(line(BASE + 2, "direction"), "sideways"), -22);
  TAP_EXPECT_EQ(export_line(BASE + 2, "unexport"), 4);
  TAP_EXPECT_EQ(sys::open(line(BASE + 2, "value"), 0), -2);
}

int poll_value(int fd, int ms) {
  pollfd p = {fd, POLLPRI, 0};
  long n = sys::call(NR_POLL, (long)&p, 1, ms);
  return n == 1 ? p.revents : (int)n;
}
void reread(int fd) {
  char buf[8];
  sys::call(NR_LSEEK, fd, 0, 0);
  sys::read(fd, buf, sizeof(buf));
}

// Line 9 reads line 8: a rising edge of 8 wakes a poller of 9's value; with
// active_low set the rising edge is the physical fall.
void poll_on_loopback_edge() {
  TAP_EXPECT_EQ(export_line(BASE + 8), 4);
  TAP_EXPECT_EQ(export_line(BASE + 9), 4);
  TAP_EXPECT_EQ(put(line(BASE + 8, "direction"), "low"), 3);
  TAP_EXPECT_EQ(put(line(BASE + 9, "edge"), "rising"), 6);
  int fd = (int)sys::open(line(BASE + 9, "value"), 0);
  TAP_EXPECT_GE(fd, 0);
  reread(fd);
  TAP_EXPECT_EQ(poll_value(fd, 0), 0);
  TAP_EXPECT_EQ(put(line(BASE + 8, "value"), "1"), 1);
  TAP_EXPECT_EQ(poll_value(fd, 2000), POLLPRI | POLLERR);
  reread(fd);
  TAP_EXPECT_EQ(put(line(BASE + 8, "value"), "0"), 1);  // falling: not selected
  TAP_EXPECT_EQ(poll_value(fd, 100), 0);
  TAP_EXPECT_EQ(put(line(BASE + 9, "active_low"), "1"), 1);
  reread(fd);
  TAP_EXPECT_EQ(put(line(BASE + 8, "value"), "1"), 1);  // physical rise: logical fall
  TAP_EXPECT_EQ(poll_value(fd, 100), 0);
  TAP_EXPECT_EQ(put(line(BASE + 8, "value"), "0"), 1);
  TAP_EXPECT_EQ(poll_value(fd, 2000), POLLPRI | POLLERR);
  char buf[8] = {};
  sys::call(NR_LSEEK, fd, 0, 0);
  TAP_EXPECT_EQ(sys::read(fd, buf, sizeof(buf)), 2);
  TAP_EXPECT_EQ(buf[0], '1');  // low, read through active_low
  sys::close(fd);
  TAP_EXPECT_EQ(put(line(BASE + 9, "edge"), "none"), 4);
  TAP_EXPECT_EQ(export_line(BASE + 9, "unexport"), 4);
  TAP_EXPECT_EQ(export_line(BASE + 8, "unexport"), 4);
}

const tap::test_case cases[] = {
    {"claimed_and_missing", claimed_and_missing},
    {"direction_value_active_low", direction_value_active_low},
    {"poll_on_loopback_edge", poll_on_loopback_edge},
};

}  // namespace

extern "C" int main(int argc, char **argv, char **envp, unsigned long *auxv) {
  setup();
  tap::run("gpio_sysfs", cases, sizeof(cases) / sizeof(cases[0]));
}
