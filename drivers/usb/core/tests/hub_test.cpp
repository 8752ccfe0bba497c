// The hub driver on the model controller's root hub: a device plugged into a
// root port is debounced, reset, addressed, read, configured and bound, and
// goes away on unplug; endpoint-0 sizes by speed; SET_ADDRESS failures with
// the retry; the port-information ioctl; resets refused for a root hub.
#include "model_hcd.h"
#include "../../../base/tests/device_fixture.h"

#include "nolvo/errno.h"
#include "nolvo/kdev_t.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/usb_hub.h"

namespace {

struct hub_fixture {
  struct model_hcd *m = nullptr;
  struct model_usb_device dev = {};
  u8 device_desc[18] = {18, 1, 0x10, 0x01, 0, 0, 0, 8, 0x81, 0x07, 0x91, 0x55, 0x00, 0x01, 1, 2, 0, 1};
  u8 config[25] = {9, 2, 25, 0, 1, 1, 0, 0x80, 50,         // configuration 1, 100 mA
                   9, 4, 0, 0, 1, 0xff, 0, 0, 0,           // a vendor interface
                   7, 5, 0x81, 2, 0x40, 0x00, 0};          // bulk IN 1
  const u8 *configs[1] = {config};
  u16 lens[1] = {25};
  const struct model_string strings[3] = {{1, "Nolvo Test"}, {2, "Model Stick"}, {0, nullptr}};

  bool up(int flags = HCD_USB2 | HCD_BH | HCD_DMA) {
    m = model_hcd_create(flags, true);  // a root hub with a transaction translator
    if (!m) return false;
    m->with_hub = true;
    if (model_hcd_add(m)) return false;
    dev.device_desc = device_desc;
    dev.configs = configs;
    dev.config_lens = lens;
    dev.strings = strings;
    dev.stall_config_index = -1;
    // The hub driver has taken the root hub and powered its ports.
    for (int i = 0; i < 100 && !(m->port_status[1] & 0x100); i++) msleep(10);
    msleep(50);
    return m->hcd->self.root_hub->maxchild == MODEL_HCD_PORTS;
  }
  ~hub_fixture() { model_hcd_release(m); }
};

void t_enumerate_and_unplug(struct ktest *t) {
  hub_fixture f;
  KT_ASSERT_TRUE(t, f.up());
  struct usb_device *rh = f.m->hcd->self.root_hub;
  char name[32];
  snprintf(name, sizeof(name), "%s-port1", dev_name(&rh->dev));
  struct usb_hub *hub = usb_hub_to_struct_hub(rh);
  KT_ASSERT_TRUE(t, hub != nullptr);
  KT_EXPECT_STREQ(t, dev_name(&hub->ports[0]->dev), name);
  KT_EXPECT_EQ(t, hub->mA_per_port, 500u);

  ktest_capture_buffer<4096> cap;
  cap.start();
  model_hcd_plug(f.m, 1, &f.dev, USB_SPEED_FULL);
  bool ok = model_hcd_wait_child(f.m, 1, true);
  cap.stop();
  KT_ASSERT_TRUE(t, ok);
  struct usb_device *udev = model_hcd_child(f.m, 1);
  KT_EXPECT_TRUE(t, cap.has("new full-speed USB device number 2 using model_hcd"));
  KT_EXPECT_EQ(t, udev->devnum, 2);
  KT_EXPECT_EQ(t, udev->speed, USB_SPEED_FULL);
  snprintf(name, sizeof(name), "%d-1", rh->bus->busnum);
  KT_EXPECT_STREQ(t, dev_name(&udev->dev), name);
  // bMaxPacketSize0 8 at full speed is kept without a warning.
  KT_EXPECT_EQ(t, udev->ep0.desc.wMaxPacketSize, 8);
  KT_EXPECT_FALSE(t, cap.has("Using ep0 maxpacket"));
  KT_EXPECT_STREQ(t, udev->product ? udev->product : "", "Model Stick");
  KT_EXPECT_EQ(t, udev->descriptor.idVendor, 0x0781);
  KT_ASSERT_TRUE(t, udev->actconfig != nullptr);
  KT_EXPECT_TRUE(t, device_is_registered(&udev->actconfig->interface[0]->dev));
  KT_EXPECT_EQ(t, udev->dev.devt, MKDEV(189, (rh->bus->busnum - 1) * 128 + 1));
  KT_EXPECT_TRUE(t, hub->ports[0]->child == udev);

  // The hub's port information: one byte of ports, then each port's device number.
  u8 info[128] = {};
  struct usb_interface *hintf = rh->actconfig->interface[0];
  struct usb_driver *hdrv = to_usb_driver(hintf->dev.driver);
  unsigned int code = (2u << 30) | (128u << 16) | ('U' << 8) | 19;
  KT_EXPECT_EQ(t, hdrv->unlocked_ioctl(hintf, code, info), MODEL_HCD_PORTS + 1);
  KT_EXPECT_EQ(t, info[0], MODEL_HCD_PORTS);
  KT_EXPECT_EQ(t, info[1], 2);
  KT_EXPECT_EQ(t, info[2], 0);
  KT_EXPECT_EQ(t, hdrv->unlocked_ioctl(hintf, 0x1234, info), -ENOSYS);

  // Resets: a root hub is refused; a nested reset during one is refused.
  KT_EXPECT_EQ(t, usb_reset_device(rh), -EISDIR);
  udev->reset_in_progress = 1;
  KT_EXPECT_EQ(t, usb_reset_device(udev), -EINPROGRESS);
  udev->reset_in_progress = 0;

  cap.start();
  model_hcd_unplug(f.m, 1);
  ok = model_hcd_wait_child(f.m, 1, false);
  cap.stop();
  KT_EXPECT_TRUE(t, ok);
  KT_EXPECT_TRUE(t, cap.has("USB disconnect, device number 2"));
  KT_EXPECT_FALSE(t, test_bit(2, rh->bus->devmap));
}

void t_ep0_sizes_and_addresses(struct ktest *t) {
  hub_fixture f;
  KT_ASSERT_TRUE(t, f.up());
  static ktest_capture_buffer<8192> cap;

  // A low-speed device reporting 64 is refused, every attempt.
  f.device_desc[7] = 64;
  cap.start();
  model_hcd_plug(f.m, 2, &f.dev, USB_SPEED_LOW);
  for (int i = 0; i < 400 && !cap.has("unable to enumerate USB device"); i++) msleep(10);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("Invalid ep0 maxpacket: 64"));
  KT_EXPECT_TRUE(t, cap.has("attempt power cycle"));
  KT_EXPECT_TRUE(t, cap.has("unable to enumerate USB device"));
  KT_EXPECT_TRUE(t, model_hcd_child(f.m, 2) == nullptr);
  model_hcd_unplug(f.m, 2);
  msleep(200);

  // Two SET_ADDRESS failures with -71 end the first attempt; the next one succeeds.
  f.device_desc[7] = 64;
  f.dev.fail_set_address = 2;
  f.dev.fail_set_address_status = -EPROTO;
  cap.start();
  model_hcd_plug(f.m, 3, &f.dev, USB_SPEED_HIGH);
  bool ok = model_hcd_wait_child(f.m, 3, true);
  cap.stop();
  KT_ASSERT_TRUE(t, ok);
  KT_EXPECT_TRUE(t, strstr(cap.buf, "device not accepting address") != nullptr);
  KT_EXPECT_TRUE(t, strstr(cap.buf, "error -71") != nullptr);
  KT_EXPECT_TRUE(t, cap.has("new high-speed USB device number"));
  KT_EXPECT_EQ(t, model_hcd_child(f.m, 3)->ep0.desc.wMaxPacketSize, 64);
}

// Reads the file `name` of the device `dev` through sysfs.
const char *attr(device_fixture::sysfs_view &v, const char *dev, const char *name) {
  static char path[128];
  snprintf(path, sizeof(path), "bus/usb/devices/%s/%s", dev, name);
  return v.read(path);
}
ssize_t attr_write(device_fixture::sysfs_view &v, const char *dev, const char *name, const char *text) {
  static char path[128];
  snprintf(path, sizeof(path), "bus/usb/devices/%s/%s", dev, name);
  return v.write(path, text);
}

void t_sysfs(struct ktest *t) {
  hub_fixture f;
  KT_ASSERT_TRUE(t, f.up());
  model_hcd_plug(f.m, 1, &f.dev, USB_SPEED_FULL);
  KT_ASSERT_TRUE(t, model_hcd_wait_child(f.m, 1, true));
  struct usb_device *udev = model_hcd_child(f.m, 1);
  struct usb_device *rh = f.m->hcd->self.root_hub;
  char d[16], intf[24], rhn[16];
  snprintf(d, sizeof(d), "%s", dev_name(&udev->dev));
  snprintf(intf, sizeof(intf), "%s:1.0", d);
  snprintf(rhn, sizeof(rhn), "%s", dev_name(&rh->dev));
  device_fixture::sysfs_view v;
  KT_ASSERT_TRUE(t, !IS_ERR(v.mnt));

  static const struct {
    const char *name, *text;
  } dev_files[] = {
      {"idVendor", "0781\n"},        {"idProduct", "5591\n"},    {"bcdDevice", "0100\n"},
      {"bDeviceClass", "00\n"},      {"bMaxPacketSize0", "8\n"}, {"speed", "12\n"},
      {"version", " 1.10\n"},        {"devpath", "1\n"},         {"devnum", "2\n"},
      {"bConfigurationValue", "1\n"}, {"bNumInterfaces", " 1\n"}, {"bmAttributes", "80\n"},
      {"bMaxPower", "100mA\n"},      {"product", "Model Stick\n"}, {"manufacturer", "Nolvo Test\n"},
      {"maxchild", "0\n"},           {"authorized", "1\n"},      {"avoid_reset_quirk", "0\n"},
      {"removable", "unknown\n"},    {"ltm_capable", "no\n"},    {"rx_lanes", "1\n"},
  };
  for (const auto &c : dev_files) KT_EXPECT_STREQ(t, attr(v, d, c.name), c.text);
  // No serial string: no "serial" file.
  char path[96];
  snprintf(path, sizeof(path), "bus/usb/devices/%s/serial", d);
  KT_EXPECT_FALSE(t, device_fixture::sys_exists(v.mnt, path));

  // The interface and its endpoint device.
  static const struct {
    const char *name, *text;
  } intf_files[] = {
      {"bInterfaceNumber", "00\n"}, {"bAlternateSetting", " 0\n"}, {"bNumEndpoints", "01\n"},
      {"bInterfaceClass", "ff\n"},  {"authorized", "1\n"},
      {"modalias", "usb:v0781p5591d0100dc00dsc00dp00icFFisc00ip00in00\n"},
      {"ep_81/wMaxPacketSize", "0040\n"}, {"ep_81/type", "Bulk\n"}, {"ep_81/direction", "in\n"},
      {"ep_81/bEndpointAddress", "81\n"},
  };
  for (const auto &c : intf_files) KT_EXPECT_STREQ(t, attr(v, intf, c.name), c.text);
  KT_EXPECT_STREQ(t, attr(v, d, "ep_00/direction"), "both\n");

  // The port of the root hub (its device is on the bus too).
  snprintf(path, sizeof(path), "%s-port1", rhn);
  KT_EXPECT_STREQ(t, attr(v, path, "connect_type"), "unknown\n");
  KT_EXPECT_STREQ(t, attr(v, path, "location"), "0x00000000\n");
  KT_EXPECT_EQ(t, attr_write(v, path, "quirks", "zz"), (ssize_t)-EINVAL);

  // Writable files.
  KT_EXPECT_EQ(t, attr_write(v, d, "avoid_reset_quirk", "2"), (ssize_t)-EINVAL);
  KT_EXPECT_EQ(t, attr_write(v, d, "avoid_reset_quirk", "1"), (ssize_t)1);
  KT_EXPECT_TRUE(t, udev->quirks & USB_QUIRK_RESET);
  KT_EXPECT_EQ(t, attr_write(v, d, "bConfigurationValue", "256"), (ssize_t)-EINVAL);
  KT_EXPECT_EQ(t, attr_write(v, d, "bConfigurationValue", "-1"), (ssize_t)2);
  KT_EXPECT_TRUE(t, udev->actconfig == nullptr);
  KT_EXPECT_STREQ(t, attr(v, d, "bConfigurationValue"), "");
  KT_EXPECT_STREQ(t, attr(v, d, "bMaxPower"), "");
  KT_EXPECT_EQ(t, attr_write(v, d, "bConfigurationValue", "1"), (ssize_t)1);
  KT_EXPECT_TRUE(t, udev->actconfig != nullptr);
  KT_EXPECT_EQ(t, attr_write(v, rhn, "authorized_default", "7"), (ssize_t)1);
  KT_EXPECT_STREQ(t, attr(v, rhn, "authorized_default"), "1\n");
  KT_EXPECT_STREQ(t, attr(v, rhn, "interface_authorized_default"), "1\n");
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_sysfs),
    KTEST_CASE(t_enumerate_and_unplug),
    KTEST_CASE(t_ep0_sizes_and_addresses),
};

}  // namespace

KTEST_SUITE(usb_hub, cases);
