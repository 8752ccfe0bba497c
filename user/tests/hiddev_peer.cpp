// QEMU's USB keyboard through hiddev (forced on it by the test-build HID
// driver; mdev made /dev/usb/hiddev0): the version and device records, the
// name, the application, the input and output reports with their fields
// and usage codes, Caps Lock lit by the test handler read back from the LED
// report, and a key pressed by the runner arriving as a usage event.
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

enum : long { NR_IOCTL = 54, NR_POLL = 168 };
constexpr long EINVAL = 22;
constexpr const char *NODE = "/dev/usb/hiddev0";

struct hiddev_event {
  unsigned int hid;
  int value;
};
static_assert(sizeof(hiddev_event) == 8);
struct hiddev_devinfo {
  unsigned int bustype, busnum, devnum, ifnum;
  short vendor, product, version;
  unsigned short pad;
  unsigned int num_applications;
};
static_assert(sizeof(hiddev_devinfo) == 28);
struct hiddev_report_info {
  unsigned int report_type, report_id, num_fields;
};
static_assert(sizeof(hiddev_report_info) == 12);
struct hiddev_field_info {
  unsigned int report_type, report_id, field_index, maxusage, flags, physical, logical, application;
  int logical_minimum, logical_maximum, physical_minimum, physical_maximum, unit_exponent;
  unsigned int unit;
};
static_assert(sizeof(hiddev_field_info) == 56);
struct hiddev_usage_ref {
  unsigned int report_type, report_id, field_index, usage_index, usage_code;
  int value;
};
static_assert(sizeof(hiddev_usage_ref) == 24);
struct pollfd {
  int fd;
  short events, revents;
};

constexpr unsigned int ioc(unsigned int dir, unsigned int nr, unsigned int size) {
  return dir << 30 | size << 16 | 'H' << 8 | nr;
}
constexpr unsigned long GET_VERSION = ioc(2, 1, 4), APPLICATION = ioc(0, 2, 0),
                        GET_DEVINFO = ioc(2, 3, sizeof(hiddev_devinfo)),
                        GET_REPORT_INFO = ioc(3, 9, sizeof(hiddev_report_info)),
                        GET_FIELD_INFO = ioc(3, 10, sizeof(hiddev_field_info)),
                        GET_USAGE = ioc(3, 11, sizeof(hiddev_usage_ref)),
                        GET_USAGE_CODE = ioc(3, 13, sizeof(hiddev_usage_ref));
static_assert(GET_VERSION == 0x80044801 && GET_DEVINFO == 0x801c4803 && GET_USAGE == 0xc018480b);
constexpr unsigned long get_name(unsigned int n) { return ioc(2, 6, n); }
enum : unsigned int { REPORT_INPUT = 1, REPORT_OUTPUT = 2, REPORT_ID_FIRST = 0x100 };

long ioctl(long fd, unsigned long cmd, void *arg) { return sys::call(NR_IOCTL, fd, (long)cmd, (long)arg); }
long ioctl(long fd, unsigned long cmd, long arg) { return sys::call(NR_IOCTL, fd, (long)cmd, arg); }

void identity() {
  long fd = sys::open(NODE, sys::O_RDONLY);
  TAP_EXPECT_GE(fd, 0);
  int version = 0;
  TAP_EXPECT_EQ(ioctl(fd, GET_VERSION, &version), 0);
  TAP_EXPECT_EQ(version, 0x010004);
  hiddev_devinfo info = {};
  TAP_EXPECT_EQ(ioctl(fd, GET_DEVINFO, &info), 0);
  TAP_EXPECT_EQ(info.bustype, 3u);
  TAP_EXPECT_EQ(info.busnum, 1u);
  TAP_EXPECT_EQ(info.ifnum, 0u);
  TAP_EXPECT_EQ(info.vendor, 0x0627);
  TAP_EXPECT_EQ(info.product, 0x0001);
  TAP_EXPECT_EQ(info.num_applications, 1u);
  char name[64] = {};
  TAP_EXPECT_GT(ioctl(fd, get_name(sizeof(name)), name), 0);
  TAP_EXPECT_EQ(sys::strcmp(name, "QEMU QEMU USB Keyboard"), 0);
  TAP_EXPECT_EQ(ioctl(fd, APPLICATION, 0L), 0x00010006);  // Generic Desktop, Keyboard
  TAP_EXPECT_EQ(ioctl(fd, APPLICATION, 1L), -EINVAL);
  sys::close((int)fd);
}

void reports_and_usages() {
  long fd = sys::open(NODE, sys::O_RDONLY);
  TAP_EXPECT_GE(fd, 0);
  // Input: the modifier bits and the key array (the reserved byte has no usages, so no field).
  hiddev_report_info r = {REPORT_INPUT, REPORT_ID_FIRST, 0};
  TAP_EXPECT_EQ(ioctl(fd, GET_REPORT_INFO, &r), 0);
  TAP_EXPECT_EQ(r.report_id, 0u);
  TAP_EXPECT_EQ(r.num_fields, 2u);
  hiddev_field_info f = {};
  f.report_type = REPORT_INPUT;
  f.report_id = 0;
  f.field_index = 0;
  TAP_EXPECT_EQ(ioctl(fd, GET_FIELD_INFO, &f), 0);
  TAP_EXPECT_EQ(f.maxusage, 8u);
  TAP_EXPECT_EQ(f.application, 0x00010006u);
  hiddev_usage_ref u = {REPORT_INPUT, 0, 0, 0, 0, 0};
  TAP_EXPECT_EQ(ioctl(fd, GET_USAGE_CODE, &u), 0);
  TAP_EXPECT_EQ(u.usage_code, 0x000700e0u);  // Left Control
  f.field_index = 2;
  TAP_EXPECT_EQ(ioctl(fd, GET_FIELD_INFO, &f), -EINVAL);
  // Output: the five LEDs; Caps Lock (usage 1) was lit by the test handler.
  r = {REPORT_OUTPUT, REPORT_ID_FIRST, 0};
  TAP_EXPECT_EQ(ioctl(fd, GET_REPORT_INFO, &r), 0);
  TAP_EXPECT_EQ(r.num_fields, 1u);
  u = {REPORT_OUTPUT, 0, 0, 1, 0, 0};
  TAP_EXPECT_EQ(ioctl(fd, GET_USAGE_CODE, &u), 0);
  TAP_EXPECT_EQ(u.usage_code, 0x00080002u);  // Caps Lock
  TAP_EXPECT_EQ(ioctl(fd, GET_USAGE, &u), 0);
  TAP_EXPECT_EQ(u.value, 1);
  sys::close((int)fd);
}

void key_event() {
  long fd = sys::open(NODE, sys::O_RDONLY);
  TAP_EXPECT_GE(fd, 0);
  sys::print("hiddev: press now\n");
  bool pressed = false, released = false;
  for (int i = 0; i < 64 && !released; i++) {
    pollfd p = {(int)fd, 1, 0};
    if (sys::call(NR_POLL, (long)&p, 1, 15000) != 1) break;
    hiddev_event ev = {};
    if (sys::read((int)fd, &ev, sizeof(ev)) != (long)sizeof(ev)) break;
    if (ev.hid == 0x00070004 && ev.value == 1) pressed = true;  // Keyboard a
    if (pressed && ev.hid == 0x00070004 && ev.value == 0) released = true;
  }
  TAP_EXPECT_TRUE(pressed);
  TAP_EXPECT_TRUE(released);
  sys::close((int)fd);
}

const tap::test_case cases[] = {
    {"identity", identity},
    {"reports_and_usages", reports_and_usages},
    {"key_event", key_event},
};

}  // namespace

extern "C" int main() { tap::run("hiddev_peer", cases, sizeof(cases) / sizeof(cases[0])); }
