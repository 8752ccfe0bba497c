// Choosing a configuration: the power budget (2 mA units, 8 mA at
// SuperSpeed) with its messages, audio with protocol 0x30, the first of
// several configurations with a vendor communications or association
// interface, vendor-specific devices, configurations without interfaces.
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/string.h"
#include "../usb_internal.h"

namespace {

struct cfg_spec {
  u8 max_power;  // bMaxPower
  s16 cls;       // first interface's class, -1: no interfaces
  u8 sub, proto;
};

struct usb_device udev;
struct usb_config_entry cfgs[3];
struct usb_altsetting_set sets[3];
struct usb_altsetting alts[3];
ktest_capture_buffer<1024> cap;

int choose(u8 dev_class, int speed, u16 bus_mA, int n, const cfg_spec *spec) {
  memset(&udev, 0, sizeof(udev));
  memset(cfgs, 0, sizeof(cfgs));
  memset(sets, 0, sizeof(sets));
  memset(alts, 0, sizeof(alts));
  udev.descriptor.bDeviceClass = dev_class;
  udev.descriptor.bNumConfigurations = (u8)n;
  udev.speed = (enum usb_device_speed)speed;
  udev.bus_mA = bus_mA;
  udev.config = cfgs;
  for (int i = 0; i < n; i++) {
    cfgs[i].desc.bConfigurationValue = (u8)(i + 1);
    cfgs[i].desc.bMaxPower = spec[i].max_power;
    if (spec[i].cls < 0) continue;
    cfgs[i].desc.bNumInterfaces = 1;
    cfgs[i].intf_cache[0] = &sets[i];
    sets[i].num_altsetting = 1;
    sets[i].altsetting = &alts[i];
    alts[i].desc.bInterfaceClass = (u8)spec[i].cls;
    alts[i].desc.bInterfaceSubClass = spec[i].sub;
    alts[i].desc.bInterfaceProtocol = spec[i].proto;
  }
  cap.start();
  int v = usb_choose_configuration(&udev);
  cap.stop();
  return v;
}

void t_choose(struct ktest *t) {
  static const struct {
    u8 dev_class;
    int speed;
    u16 bus_mA;
    int n;
    cfg_spec spec[3];
    int expect;
    const char *message;  // null: none
  } cases[] = {
      {0, USB_SPEED_HIGH, 500, 1, {{50, 3, 1, 1}}, 1, nullptr},
      // 500 mA wanted from a 100 mA port: the second, lighter one.
      {0, USB_SPEED_FULL, 100, 2, {{250, 8, 6, 0x50}, {50, 8, 6, 0x50}}, 2,
       "rejected 1 configuration due to insufficient available bus power"},
      {0, USB_SPEED_FULL, 100, 2, {{250, 8, 6, 0x50}, {51, 8, 6, 0x50}}, -1,
       "rejected 2 configurations due to insufficient available bus power"},
      {0, USB_SPEED_FULL, 100, 1, {{51, 3, 0, 0}}, -1, "no configuration chosen from 1 choice\n"},
      {0, USB_SPEED_HIGH, 500, 2, {{50, 1, 1, 0}, {50, 1, 1, 0x30}}, 2, nullptr},  // audio class 3
      {0, USB_SPEED_HIGH, 500, 2, {{50, 1, 1, 0}, {50, 1, 1, 0}}, 1, nullptr},     // first audio kept
      // The vendor communications first, a standard one after it: the standard one.
      {0, USB_SPEED_HIGH, 500, 2, {{50, 2, 2, 0xff}, {50, 2, 6, 0}}, 2, nullptr},
      {0, USB_SPEED_HIGH, 500, 2, {{50, 0xef, 1, 1}, {50, 0xff, 0, 0}}, 1, nullptr},
      // Alone, the vendor communications one is chosen.
      {0, USB_SPEED_HIGH, 500, 1, {{50, 2, 2, 0xff}}, 1, nullptr},
      {0xff, USB_SPEED_HIGH, 500, 2, {{50, 0xff, 0, 0}, {50, 3, 0, 0}}, 1, nullptr},  // vendor device
      {0, USB_SPEED_HIGH, 500, 2, {{50, 0xff, 0, 0}, {50, 3, 0, 0}}, 2, nullptr},
      // The storage one draws 500 mA from a 100 mA port: the vendor one after all.
      {0, USB_SPEED_FULL, 100, 2, {{50, 0xff, 0, 0}, {250, 8, 6, 0x50}}, 1,
       "rejected 1 configuration due to insufficient available bus power"},
      {0, USB_SPEED_HIGH, 500, 1, {{0, -1, 0, 0}}, 1, nullptr},  // no interfaces
      {0, USB_SPEED_SUPER, 900, 2, {{125, 8, 6, 0x50}, {112, 8, 6, 0x50}}, 2,
       "rejected 1 configuration due to insufficient available bus power"},
      {0, USB_SPEED_HIGH, 500, 0, {}, -1, "no configuration chosen from 0 choices"},
  };
  for (const auto &c : cases) {
    KT_EXPECT_EQ(t, choose(c.dev_class, c.speed, c.bus_mA, c.n, c.spec), c.expect);
    if (c.message) KT_EXPECT_TRUE(t, cap.has(c.message));
    else KT_EXPECT_TRUE(t, !cap.has("rejected") && !cap.has("no configuration"));
  }
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_choose),
};

} // namespace

KTEST_SUITE(usb_generic, cases);
