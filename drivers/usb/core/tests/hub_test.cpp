// The hub driver on the model controller's root hub: a device plugged into a
// root port is debounced, reset, addressed, read, configured and bound, and
// goes away on unplug; endpoint-0 sizes by speed; SET_ADDRESS failures with
// the retry; the enumeration schemes; a connection change on a live port;
// the port-information ioctl; resets refused for a root hub.
#include "model_hcd.h"
#include "../../../base/tests/device_fixture.h"

#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/kdev_t.h"
#include "nolvo/platform_device.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/read_write.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/usb_hub.h"
#include "nolvo/usb_phy.h"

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

  bool up(int flags = HCD_USB2 | HCD_BH | HCD_DMA, int ports = 0) {
    m = model_hcd_create(flags, (flags & HCD_MASK) == HCD_USB2);  // a USB 2 root hub with a transaction translator
    if (!m) return false;
    m->with_hub = true;
    m->hub_ports = ports;
    if (model_hcd_add(m)) return false;
    bind_device();
    // The hub driver has taken the root hub and powered its ports.
    for (int i = 0; i < 100 && !(m->port_status[1] & 0x300); i++) msleep(10);
    msleep(50);
    return m->hcd->self.root_hub->maxchild == MODEL_HCD_PORTS;
  }
  // A controller of `flags` giving `budget` mA in all, its device served from the descriptors above.
  bool up_budget(int flags, unsigned int budget) {
    m = model_hcd_create(flags, (flags & HCD_MASK) == HCD_USB2);
    if (!m) return false;
    m->with_hub = true;
    m->hcd->power_budget = budget;
    if (model_hcd_add(m)) return false;
    bind_device();
    return true;
  }
  void bind_device() {
    dev.device_desc = device_desc;
    dev.configs = configs;
    dev.config_lens = lens;
    dev.strings = strings;
    dev.stall_config_index = -1;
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
  // A full-speed device behind the high-speed root hub uses its translator.
  KT_EXPECT_TRUE(t, udev->tt == &hub->tt && udev->ttport == 1);
  KT_EXPECT_EQ(t, hub->tt.think_time, 666u);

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

  // Clear-TT-Buffer for a control endpoint: the other direction first, then its own; a failure of
  // the first skips the second, and the controller hears of the end either way.
  static const struct {
    int status;
    unsigned int requests;
  } tt_cases[] = {{0, 2}, {-EPIPE, 1}};
  for (const auto &c : tt_cases) {
    f.m->tt_clear_count = f.m->tt_clear_completions = 0;
    f.m->tt_clear_status = c.status;
    struct urb *urb = usb_alloc_urb(0, GFP_KERNEL);
    KT_ASSERT_TRUE(t, urb != nullptr);
    urb->dev = udev;
    urb->pipe = usb_rcvctrlpipe(udev, 0);
    urb->ep = &udev->ep0;
    KT_EXPECT_EQ(t, usb_hub_clear_tt_buffer(urb), 0);
    for (int i = 0; i < 100 && !f.m->tt_clear_completions; i++) msleep(10);
    usb_free_urb(urb);
    u16 devinfo = (u16)((2 << 4) | (1 << 15));  // endpoint 0 of device 2, control, IN
    KT_EXPECT_EQ(t, f.m->tt_clear_count, c.requests);
    KT_EXPECT_EQ(t, f.m->tt_clears[0], devinfo ^ 0x8000);
    if (c.requests == 2) KT_EXPECT_EQ(t, f.m->tt_clears[1], devinfo);
    KT_EXPECT_EQ(t, f.m->tt_clear_completions, 1u);
  }
  f.m->tt_clear_status = 0;

  // ACPI port power: the model's ports have no firmware companion; a device without ports has no hub.
  KT_EXPECT_FALSE(t, usb_acpi_power_manageable(rh, 0));
  KT_EXPECT_EQ(t, usb_acpi_set_power_state(rh, 0, true), -EINVAL);
  KT_EXPECT_EQ(t, usb_acpi_set_power_state(udev, 0, true), -ENODEV);

  // A reset of the device: the same descriptors come back, the configuration is restored.
  static ktest_capture_buffer<2048> rcap;
  rcap.start();
  usb_lock_device(udev);
  int r = usb_reset_device(udev);
  usb_unlock_device(udev);
  rcap.stop();
  KT_EXPECT_EQ(t, r, 0);
  KT_EXPECT_TRUE(t, rcap.has("reset full-speed USB device number 2 using model_hcd"));
  KT_EXPECT_EQ(t, udev->state, USB_STATE_CONFIGURED);
  KT_EXPECT_TRUE(t, f.dev.last_request.bRequest == USB_REQ_SET_CONFIGURATION && f.dev.last_request.wValue == 1);
  KT_EXPECT_TRUE(t, udev->ep_in[1] && udev->ep_in[1]->enabled);

  // Resets: a root hub is refused; a nested reset during one is refused.
  KT_EXPECT_EQ(t, usb_reset_device(rh), -EISDIR);
  udev->reset_in_progress = 1;
  KT_EXPECT_EQ(t, usb_reset_device(udev), -EINPROGRESS);
  udev->reset_in_progress = 0;

  // New firmware behind the port: the reset gives up and the port is enumerated again.
  f.device_desc[12] = 0x02;  // bcdDevice 1.02
  rcap.start();
  usb_lock_device(udev);
  r = usb_reset_device(udev);
  usb_unlock_device(udev);
  for (int i = 0; i < 300 && !(model_hcd_child(f.m, 1) && model_hcd_child(f.m, 1) != udev &&
                               model_hcd_child(f.m, 1)->state == USB_STATE_CONFIGURED); i++)
    msleep(10);
  rcap.stop();
  KT_EXPECT_EQ(t, r, -ENODEV);
  KT_EXPECT_TRUE(t, rcap.has("device firmware changed"));
  KT_EXPECT_TRUE(t, rcap.has("USB disconnect, device number 2"));
  udev = model_hcd_child(f.m, 1);
  KT_ASSERT_TRUE(t, udev != nullptr);
  KT_EXPECT_EQ(t, udev->descriptor.bcdDevice, 0x0102);

  cap.start();
  model_hcd_unplug(f.m, 1);
  ok = model_hcd_wait_child(f.m, 1, false);
  cap.stop();
  KT_EXPECT_TRUE(t, ok);
  KT_EXPECT_TRUE(t, cap.has("USB disconnect, device number"));
  KT_EXPECT_FALSE(t, test_bit(2, rh->bus->devmap) || test_bit(3, rh->bus->devmap));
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

// Waits (about 10 s at most: failed attempts, a power cycle and the retries are waited out)
// until the port holds a configured device numbered other than `old_devnum` (a new record may sit
// where the old one was freed).
struct usb_device *wait_new_child(struct model_hcd *m, int port, int old_devnum) {
  for (int i = 0; i < 1000; i++) {
    struct usb_device *udev = model_hcd_child(m, port);
    if (udev && udev->devnum != old_devnum && udev->state == USB_STATE_CONFIGURED) return udev;
    msleep(10);
  }
  return nullptr;
}

// The new scheme (a 64-byte read at address 0) comes first unless the old one is asked for; with
// both schemes, a device failing every 64-byte read is power-cycled after attempt 1 and enumerated
// by the old scheme on attempt 2.
void t_enumeration_schemes(struct ktest *t) {
  hub_fixture f;
  KT_ASSERT_TRUE(t, f.up());
  static ktest_capture_buffer<8192> cap;
  static const struct {
    bool old_first;
    int fail_desc64;
    unsigned int desc64_reads;  // two attempts of two passes of three reads when every read fails
    bool power_cycle;
  } cases[] = {
      {false, 0, 1, false},
      {false, 1000, 12, true},
      {true, 0, 0, false},
  };
  bool saved = usbcore_old_scheme_first;
  int port = 4;
  for (const auto &c : cases) {
    usbcore_old_scheme_first = c.old_first;
    f.dev.fail_desc64 = c.fail_desc64;
    f.dev.desc64_reads = 0;
    cap.start();
    model_hcd_plug(f.m, port, &f.dev, USB_SPEED_FULL);
    struct usb_device *udev = wait_new_child(f.m, port, -1);
    cap.stop();
    KT_EXPECT_TRUE(t, udev != nullptr);
    KT_EXPECT_EQ(t, f.dev.desc64_reads, c.desc64_reads);
    KT_EXPECT_EQ(t, cap.has("attempt power cycle"), c.power_cycle);
    KT_EXPECT_EQ(t, cap.has("device descriptor read/64, error -71"), c.fail_desc64 != 0);
    KT_EXPECT_FALSE(t, cap.has("unable to enumerate USB device"));
    model_hcd_unplug(f.m, port);
    KT_EXPECT_TRUE(t, model_hcd_wait_child(f.m, port, false));
    port++;
  }
  usbcore_old_scheme_first = saved;
  f.dev.fail_desc64 = 0;
}

// A connection change on a port whose device is still there and enabled: the device stays when its
// descriptors read back the same, and is enumerated again when its configuration changed.
void t_connect_change_same_device(struct ktest *t) {
  hub_fixture f;
  KT_ASSERT_TRUE(t, f.up());
  static ktest_capture_buffer<4096> cap;
  model_hcd_plug(f.m, 1, &f.dev, USB_SPEED_FULL);
  KT_ASSERT_TRUE(t, model_hcd_wait_child(f.m, 1, true));
  static const struct {
    u8 max_power;  // bMaxPower of the configuration read back
    bool kept;
  } cases[] = {{50, true}, {25, false}};
  for (const auto &c : cases) {
    struct usb_device *old = model_hcd_child(f.m, 1);
    KT_ASSERT_TRUE(t, old != nullptr);
    int old_devnum = old->devnum;
    f.config[8] = c.max_power;
    unsigned int requests = f.dev.control_requests;
    cap.start();
    f.m->port_status[1] |= 1u << 16;  // connection change, still connected and enabled
    f.m->port_change |= 1 << 1;
    usb_hcd_poll_rh_status(f.m->hcd);
    struct usb_device *now = nullptr;
    if (c.kept) {
      // The device and configuration descriptors are read back, then nothing more happens.
      for (int i = 0; i < 300 && ((f.m->port_status[1] & (1u << 16)) || f.dev.control_requests < requests + 2); i++)
        msleep(10);
      msleep(100);
      now = model_hcd_child(f.m, 1);
    } else {
      now = wait_new_child(f.m, 1, old_devnum);
    }
    cap.stop();
    KT_ASSERT_TRUE(t, now != nullptr);
    KT_EXPECT_EQ(t, now->devnum == old_devnum, c.kept);
    KT_EXPECT_EQ(t, cap.has("USB disconnect, device number"), !c.kept);
  }
  f.config[8] = 50;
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
      {"configuration", ""},  // configuration 1 has no string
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
  // Interfaces and their endpoint devices may be suspended beside other devices.
  struct usb_interface *iface = udev->actconfig->interface[0];
  KT_EXPECT_TRUE(t, iface->dev.power.async_suspend);
  KT_EXPECT_TRUE(t, iface->cur_altsetting->endpoint[0].ep_dev && iface->cur_altsetting->endpoint[0].ep_dev->power.async_suspend);

  // The port of the root hub, under its interface (not on the bus).
  snprintf(path, sizeof(path), "%s/%d-0:1.0/%s-port1", rhn, rh->bus->busnum, rhn);
  char listed[96];
  snprintf(listed, sizeof(listed), "bus/usb/devices/%s-port1", rhn);
  KT_EXPECT_FALSE(t, device_fixture::sys_exists(v.mnt, listed));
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
  // De-authorising unconfigures the device; authorising chooses and sets a configuration again.
  KT_EXPECT_EQ(t, attr_write(v, d, "authorized", "0"), (ssize_t)1);
  KT_EXPECT_TRUE(t, udev->actconfig == nullptr && !udev->authorized);
  KT_EXPECT_EQ(t, attr_write(v, d, "bConfigurationValue", "1"), (ssize_t)1);
  KT_EXPECT_TRUE(t, udev->actconfig == nullptr);  // a device not authorised stays unconfigured
  static ktest_capture_buffer<1024> cap;
  cap.start();
  KT_EXPECT_EQ(t, attr_write(v, d, "authorized", "1"), (ssize_t)1);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("authorized to connect"));
  KT_EXPECT_TRUE(t, udev->actconfig != nullptr && udev->authorized);
  KT_EXPECT_EQ(t, attr_write(v, d, "authorized", "x"), (ssize_t)-EINVAL);
  KT_EXPECT_EQ(t, attr_write(v, rhn, "authorized_default", "7"), (ssize_t)1);
  KT_EXPECT_STREQ(t, attr(v, rhn, "authorized_default"), "1\n");
  KT_EXPECT_STREQ(t, attr(v, rhn, "interface_authorized_default"), "1\n");

  // Removing the device: it is disconnected, and the port stays empty though still connected.
  cap.start();
  KT_EXPECT_EQ(t, attr_write(v, d, "remove", "1"), (ssize_t)1);
  bool gone = model_hcd_wait_child(f.m, 1, false);
  msleep(100);
  cap.stop();
  KT_EXPECT_TRUE(t, gone);
  KT_EXPECT_TRUE(t, cap.has("USB disconnect, device number 2"));
  KT_EXPECT_TRUE(t, model_hcd_child(f.m, 1) == nullptr);
  KT_EXPECT_FALSE(t, cap.has("new full-speed USB device"));
}

void t_device_list(struct ktest *t) {
  hub_fixture f;
  KT_ASSERT_TRUE(t, f.up());
  model_hcd_plug(f.m, 1, &f.dev, USB_SPEED_FULL);
  KT_ASSERT_TRUE(t, model_hcd_wait_child(f.m, 1, true));
  int bus = f.m->hcd->self.busnum;
  static char text[4096];
  struct file *file = device_fixture::debugfs_open("usb", "devices");
  KT_ASSERT_TRUE(t, file != nullptr);
  {
    ktest_user_window win(t, 0x30000000, 1);
    if (win) device_fixture::read_text(file, win.user(0), &win.obj<char>(0), text, sizeof(text));
  }
  // Read from the root hub's block on into a buffer where that block fits
  // at the end of the page and the device's after it faults: the whole read
  // is -14, not the root hub's bytes.
  static char mark[64];
  snprintf(mark, sizeof(mark), "\nT:  Bus=%02d Lev=00", bus);
  const char *root = strstr(text, mark);
  snprintf(mark, sizeof(mark), "\nT:  Bus=%02d Lev=01", bus);
  const char *child = root ? strstr(root, mark) : nullptr;
  KT_EXPECT_TRUE(t, root && child);
  if (root && child) {
    ktest_user_window win(t, 0x30000000, 1);
    loff_t pos = root - text;
    unsigned long ubuf = win.user(4096 - (unsigned long)(child - root));
    if (win) KT_EXPECT_EQ(t, file->f_op->read(file, (char *)ubuf, 1024, &pos), (ssize_t)-EFAULT);
  }
  __fput_sync(file);
  const char *expected[] = {
      "\nT:  Bus=%02d Lev=00 Prnt=00 Port=00 Cnt=00 Dev#=  1 Spd=480  MxCh= 8\n",
      "B:  Alloc=  0/800 us ( 0%%), #Int=  0, #Iso=  0\n",
      "\nT:  Bus=%02d Lev=01 Prnt=01 Port=00 Cnt=01 Dev#=  2 Spd=12   MxCh= 0\n"
      "D:  Ver= 1.10 Cls=00(>ifc ) Sub=00 Prot=00 MxPS= 8 #Cfgs=  1\n"
      "P:  Vendor=0781 ProdID=5591 Rev= 1.00\n"
      "S:  Manufacturer=Nolvo Test\n"
      "S:  Product=Model Stick\n"
      "C:* #Ifs= 1 Cfg#= 1 Atr=80 MxPwr=100mA\n"
      "I:* If#= 0 Alt= 0 #EPs= 1 Cls=ff(vend.) Sub=00 Prot=00 Driver=(none)\n"
      "E:  Ad=81(I) Atr=02(Bulk) MxPS=  64 Ivl=0ms\n",
  };
  static char block[512];
  for (const char *e : expected) {
    snprintf(block, sizeof(block), e, bus);
    KT_EXPECT_TRUE(t, strstr(text, block) != nullptr);
  }
  // The 0781:5591 device gets the built-in no-LPM quirk.
  KT_EXPECT_TRUE(t, model_hcd_child(f.m, 1)->quirks & USB_QUIRK_NO_LPM);
}

void t_superspeed(struct ktest *t) {
  hub_fixture f;
  KT_ASSERT_TRUE(t, f.up(HCD_USB3 | HCD_BH | HCD_DMA));
  struct usb_device *rh = f.m->hcd->self.root_hub;
  struct usb_hub *hub = usb_hub_to_struct_hub(rh);
  KT_ASSERT_TRUE(t, hub != nullptr);
  KT_EXPECT_EQ(t, hub->mA_per_port, 900u);
  KT_EXPECT_TRUE(t, hub->ports[0]->is_superspeed && hub->ports[0]->usb3_lpm_u1_permit);
  // "u1" keeps only the U1 permit.
  device_fixture::sysfs_view v;
  KT_ASSERT_TRUE(t, !IS_ERR(v.mnt));
  char port[48];
  snprintf(port, sizeof(port), "%s/%d-0:1.0/%s-port1", dev_name(&rh->dev), rh->bus->busnum, dev_name(&rh->dev));
  KT_EXPECT_STREQ(t, attr(v, port, "usb3_lpm_permit"), "u1_u2\n");
  KT_EXPECT_EQ(t, attr_write(v, port, "usb3_lpm_permit", "u1"), (ssize_t)2);
  KT_EXPECT_STREQ(t, attr(v, port, "usb3_lpm_permit"), "u1\n");
  KT_EXPECT_EQ(t, attr_write(v, port, "usb3_lpm_permit", "u3"), (ssize_t)-EINVAL);

  f.device_desc[2] = 0x00;  // bcdUSB 3.00, endpoint 0 of 2^9 bytes
  f.device_desc[3] = 0x03;
  f.device_desc[7] = 9;
  f.device_desc[8] = 0x34;  // 1234:5678, not the built-in no-LPM 0781:5591
  f.device_desc[9] = 0x12;
  f.device_desc[10] = 0x78;
  f.device_desc[11] = 0x56;
  // Exit latencies U1 10 us and U2 256 us; the root hub's are 4 and 512.
  static const u8 bos[15] = {5, USB_DT_BOS, 15, 0, 1, 10, 0x10, 3, 0, 0x0e, 0, 1, 10, 0x00, 0x01};
  f.dev.bos = bos;
  f.dev.bos_len = sizeof(bos);
  KT_EXPECT_TRUE(t, rh->lpm_capable);
  static ktest_capture_buffer<4096> cap;
  cap.start();
  model_hcd_plug(f.m, 1, &f.dev, USB_SPEED_SUPER);
  bool ok = model_hcd_wait_child(f.m, 1, true);
  cap.stop();
  KT_ASSERT_TRUE(t, ok);
  struct usb_device *udev = model_hcd_child(f.m, 1);
  KT_EXPECT_TRUE(t, cap.has("new SuperSpeed Gen 1 USB device number 2 using model_hcd"));
  KT_EXPECT_EQ(t, udev->speed, USB_SPEED_SUPER);
  KT_EXPECT_EQ(t, udev->ep0.desc.wMaxPacketSize, 512);
  // Link power management parameters below the root hub (no hub delays):
  // MEL = max latency x 1000 + (0 + 40) x 2 + 2500, PEL = max(max latency x 1000, port-to-port x 1000).
  KT_EXPECT_TRUE(t, udev->lpm_capable);
  KT_EXPECT_EQ(t, udev->u1_params.mel, 12580u);
  KT_EXPECT_EQ(t, udev->u1_params.pel, 10000u);
  KT_EXPECT_EQ(t, udev->u1_params.sel, 10000u);
  KT_EXPECT_EQ(t, udev->u2_params.mel, 514580u);
  KT_EXPECT_EQ(t, udev->u2_params.pel, 512000u);
}

void t_superspeed_no_lpm(struct ktest *t) {
  // A SuperSpeed device whose BOS has no SuperSpeed capability, or one with both exit latencies 0,
  // is not LPM-capable, and says why.
  static const u8 usb2_ext_only[12] = {5, USB_DT_BOS, 12, 0, 1, 7, 0x10, 2, 0x02, 0, 0, 0};
  static const u8 zeroed[15] = {5, USB_DT_BOS, 15, 0, 1, 10, 0x10, 3, 0, 0x0e, 0, 1, 0, 0x00, 0x00};
  static const struct {
    const u8 *bos;
    u16 len;
    const char *message;
  } cases[] = {{usb2_ext_only, sizeof(usb2_ext_only), "No LPM exit latency info found, disabling LPM."},
               {zeroed, sizeof(zeroed), "LPM exit latency is zeroed, disabling LPM."}};
  for (const auto &c : cases) {
    hub_fixture f;
    KT_ASSERT_TRUE(t, f.up(HCD_USB3 | HCD_BH | HCD_DMA));
    f.device_desc[2] = 0x00;  // bcdUSB 3.00, endpoint 0 of 2^9 bytes, 1234:5678
    f.device_desc[3] = 0x03;
    f.device_desc[7] = 9;
    f.device_desc[8] = 0x34;
    f.device_desc[9] = 0x12;
    f.device_desc[10] = 0x78;
    f.device_desc[11] = 0x56;
    f.dev.bos = c.bos;
    f.dev.bos_len = c.len;
    static ktest_capture_buffer<4096> cap;
    cap.start();
    model_hcd_plug(f.m, 1, &f.dev, USB_SPEED_SUPER);
    bool ok = model_hcd_wait_child(f.m, 1, true);
    cap.stop();
    KT_ASSERT_TRUE(t, ok);
    KT_EXPECT_FALSE(t, model_hcd_child(f.m, 1)->lpm_capable);
    KT_EXPECT_TRUE(t, cap.has(c.message));
  }
}

void t_too_many_ports(struct ktest *t) {
  // 32 ports on a USB 2 hub and 16 on a SuperSpeed hub are refused.
  static const struct {
    int flags, ports;
  } cases[] = {{HCD_USB2 | HCD_BH, 32}, {HCD_USB3 | HCD_BH, 16}};
  for (const auto &c : cases) {
    struct model_hcd *m = model_hcd_create(c.flags, false);
    KT_ASSERT_TRUE(t, m != nullptr);
    m->with_hub = true;
    m->hub_ports = c.ports;
    static ktest_capture_buffer<2048> cap;
    cap.start();
    int r = model_hcd_add(m);
    cap.stop();
    KT_EXPECT_EQ(t, r, 0);
    KT_EXPECT_TRUE(t, cap.has("config failed, hub has too many ports! (err -19)"));
    KT_EXPECT_EQ(t, m->hcd->self.root_hub->maxchild, 0);
    model_hcd_release(m);
  }
}

void t_power_budget(struct ktest *t) {
  // A controller giving 100 mA: each port gets it all, and the hub has limited power.
  hub_fixture f;
  KT_ASSERT_TRUE(t, f.up_budget(HCD_USB2 | HCD_BH | HCD_DMA, 100));
  struct usb_hub *hub = usb_hub_to_struct_hub(f.m->hcd->self.root_hub);
  KT_ASSERT_TRUE(t, hub != nullptr);
  KT_EXPECT_EQ(t, hub->mA_per_port, 100u);
  KT_EXPECT_TRUE(t, hub->limited_power);
  msleep(100);

  // A configuration drawing 500 mA is rejected; the device stays addressed.
  f.config[8] = 250;
  static ktest_capture_buffer<4096> cap;
  cap.start();
  model_hcd_plug(f.m, 1, &f.dev, USB_SPEED_HIGH);
  struct usb_device *udev = nullptr;
  for (int i = 0; i < 300 && !(udev = model_hcd_child(f.m, 1)); i++) msleep(10);
  msleep(50);
  cap.stop();
  KT_ASSERT_TRUE(t, udev != nullptr);
  KT_EXPECT_TRUE(t, cap.has("rejected 1 configuration due to insufficient available bus power"));
  KT_EXPECT_TRUE(t, cap.has("no configuration chosen from 1 choice"));
  KT_EXPECT_EQ(t, udev->state, USB_STATE_ADDRESS);
  KT_EXPECT_FALSE(t, cap.has("over power budget"));  // one unit load fits exactly

  // Configured by hand, it is over the port's budget.
  cap.start();
  usb_lock_device(udev);
  int r = usb_set_configuration(udev, 1);
  usb_unlock_device(udev);
  cap.stop();
  KT_EXPECT_EQ(t, r, 0);
  KT_EXPECT_TRUE(t, cap.has("new config #1 exceeds power limit by 400mA"));
}

void t_power_budget_superspeed(struct ktest *t) {
  // A SuperSpeed controller giving 100 mA: an unconfigured SuperSpeed device counts one unit load of
  // 150 mA, over the port's budget and the hub's.
  hub_fixture f;
  KT_ASSERT_TRUE(t, f.up_budget(HCD_USB3 | HCD_BH | HCD_DMA, 100));
  f.device_desc[2] = 0x00;  // bcdUSB 3.00, endpoint 0 of 2^9 bytes
  f.device_desc[3] = 0x03;
  f.device_desc[7] = 9;
  f.config[8] = 250;  // 2000 mA at SuperSpeed: rejected, the device stays addressed
  struct usb_hub *hub = usb_hub_to_struct_hub(f.m->hcd->self.root_hub);
  KT_ASSERT_TRUE(t, hub != nullptr);
  KT_EXPECT_EQ(t, hub->mA_per_port, 100u);
  KT_EXPECT_TRUE(t, hub->limited_power);
  msleep(100);
  static ktest_capture_buffer<4096> cap;
  cap.start();
  model_hcd_plug(f.m, 1, &f.dev, USB_SPEED_SUPER);
  struct usb_device *udev = nullptr;
  for (int i = 0; i < 300 && !(udev = model_hcd_child(f.m, 1)); i++) msleep(10);
  msleep(50);
  cap.stop();
  KT_ASSERT_TRUE(t, udev != nullptr);
  KT_EXPECT_EQ(t, udev->state, USB_STATE_ADDRESS);
  KT_EXPECT_TRUE(t, cap.has("150mA is over 100mA budget!"));
  KT_EXPECT_TRUE(t, cap.has("50mA over power budget!"));
}

void t_blinkenlights(struct ktest *t) {
  // usbcore.blinkenlights on a 2-port hub with indicators and nothing plugged: every 66 jiffies
  // the cycle marker's port goes back to automatic and the next port, wrapping, turns green.
  struct blink_on {
    blink_on() { usbcore_blinkenlights = true; }
    ~blink_on() { usbcore_blinkenlights = false; }
  } on;
  hub_fixture f;
  f.m = model_hcd_create(HCD_USB2 | HCD_BH | HCD_DMA, true);
  KT_ASSERT_TRUE(t, f.m != nullptr);
  f.m->with_hub = true;
  f.m->hub_ports = 2;
  f.m->indicators = true;
  KT_ASSERT_EQ(t, model_hcd_add(f.m), 0);
  for (int i = 0; i < 500 && f.m->indicator_set_count < 6; i++) msleep(10);
  // wIndex: the selector (0 automatic, 2 green) in the high byte, the port in the low one.
  static const u16 expect[6] = {0x0001, 0x0202, 0x0002, 0x0201, 0x0001, 0x0202};
  KT_ASSERT_TRUE(t, f.m->indicator_set_count >= 6);
  for (int i = 0; i < 6; i++) KT_EXPECT_EQ(t, f.m->indicator_sets[i], expect[i]);
}

void t_reset_serial(struct ktest *t) {
  // A reset reads the serial again: the same text keeps the device; a longer or another one is
  // another device, re-enumerated.
  static const struct {
    const char *after;
    int ret;
  } cases[] = {{"SER1", 0}, {"SER12", -ENODEV}, {"SER2", -ENODEV}};
  for (const auto &c : cases) {
    // Outlives the fixture: the re-enumeration after a change reads it.
    struct model_string strings[4] = {{1, "Nolvo Test"}, {2, "Model Stick"}, {3, "SER1"}, {0, nullptr}};
    hub_fixture f;
    KT_ASSERT_TRUE(t, f.up());
    f.device_desc[16] = 3;
    f.dev.strings = strings;
    model_hcd_plug(f.m, 1, &f.dev, USB_SPEED_FULL);
    KT_ASSERT_TRUE(t, model_hcd_wait_child(f.m, 1, true));
    struct usb_device *udev = model_hcd_child(f.m, 1);
    KT_EXPECT_STREQ(t, udev->serial ? udev->serial : "", "SER1");
    strings[2].text = c.after;
    usb_lock_device(udev);
    int r = usb_reset_device(udev);
    usb_unlock_device(udev);
    KT_EXPECT_EQ(t, r, c.ret);
  }
}

void t_debounce_fails(struct ktest *t) {
  // A connection that comes and goes every 50 ms for 2 s never settles: -110, the port counts as empty.
  hub_fixture f;
  KT_ASSERT_TRUE(t, f.up());
  f.m->flapping_port = 4;
  static ktest_capture_buffer<2048> cap;
  cap.start();
  model_hcd_plug(f.m, 4, &f.dev, USB_SPEED_HIGH);
  for (int i = 0; i < 400 && !cap.has("connect-debounce failed"); i++) msleep(10);
  cap.stop();
  f.m->flapping_port = 0;
  KT_EXPECT_TRUE(t, cap.has("connect-debounce failed"));
  KT_EXPECT_TRUE(t, model_hcd_child(f.m, 4) == nullptr);
  KT_EXPECT_FALSE(t, cap.has("new high-speed USB device"));
}

void t_port_peers(struct ktest *t) {
  // A controller pair: the USB 2 root hub's port N is the peer of the SuperSpeed root hub's port N.
  struct model_hcd *m = model_hcd_create(HCD_USB3 | HCD_SHARED | HCD_BH, false);
  KT_ASSERT_TRUE(t, m != nullptr);
  m->with_hub = true;
  m->hcd->speed = HCD_USB2;
  KT_ASSERT_EQ(t, model_hcd_add(m), 0);
  struct usb_hcd *shared = usb_create_shared_hcd(&m->ops, &m->pdev->dev, dev_name(&m->pdev->dev), m->hcd);
  KT_ASSERT_TRUE(t, shared != nullptr);
  *(struct model_hcd **)hcd_priv(shared) = m;
  KT_ASSERT_EQ(t, usb_add_hcd(shared, 0, 0), 0);
  struct usb_hub *hs = usb_hub_to_struct_hub(m->hcd->self.root_hub);
  struct usb_hub *ss = usb_hub_to_struct_hub(shared->self.root_hub);
  KT_ASSERT_TRUE(t, hs != nullptr && ss != nullptr);
  for (int i = 0; i < MODEL_HCD_PORTS; i++) {
    KT_EXPECT_TRUE(t, hs->ports[i]->peer == ss->ports[i]);
    KT_EXPECT_TRUE(t, ss->ports[i]->peer == hs->ports[i]);
  }
  KT_EXPECT_TRUE(t, ss->ports[0]->is_superspeed && !hs->ports[0]->is_superspeed);
  device_fixture::sysfs_view v;
  KT_ASSERT_TRUE(t, !IS_ERR(v.mnt));
  char path[96];
  snprintf(path, sizeof(path), "bus/usb/devices/%s/%d-0:1.0/%s-port2/peer/location",
           dev_name(&m->hcd->self.root_hub->dev), m->hcd->self.busnum, dev_name(&m->hcd->self.root_hub->dev));
  KT_EXPECT_STREQ(t, v.read(path), "0x00000000\n");
  // Every port is bound to the port driver "usb"; ports are children of their
  // hub's interface, not members of the bus.
  char ssport[32];
  snprintf(ssport, sizeof(ssport), "%s-port1", dev_name(&shared->self.root_hub->dev));
  KT_EXPECT_TRUE(t, ss->ports[0]->dev.driver == &usb_port_driver && hs->ports[3]->dev.driver == &usb_port_driver);
  snprintf(path, sizeof(path), "bus/usb/devices/%s/%d-0:1.0/%s/connect_type", dev_name(&shared->self.root_hub->dev),
           shared->self.busnum, ssport);
  KT_EXPECT_STREQ(t, v.read(path), "unknown\n");
  snprintf(path, sizeof(path), "bus/usb/devices/%s", ssport);
  KT_EXPECT_FALSE(t, device_fixture::sys_exists(v.mnt, path));
  // Removing the SuperSpeed side unlinks both.
  usb_remove_hcd(shared);
  usb_put_hcd(shared);
  KT_EXPECT_TRUE(t, hs->ports[0]->peer == nullptr);
  model_hcd_release(m);
}

// A transceiver of the controller hears of a device on a root port coming
// (after it registered, with its speed) and going (before it disconnects).
struct notice_phy {
  struct usb_transceiver x = {};
  int connects = 0, disconnects = 0, speed = -1;
  bool child_registered_at_connect = false, child_there_at_disconnect = false;
  struct model_hcd *m = nullptr;
};
notice_phy *notice_of(struct usb_transceiver *x) { return container_of(x, notice_phy, x); }
int notice_connect(struct usb_transceiver *x, int speed) {
  notice_phy *n = notice_of(x);
  n->connects++;
  n->speed = speed;
  struct usb_device *child = model_hcd_child(n->m, 1);
  n->child_registered_at_connect = child && device_is_registered(&child->dev);
  return 0;
}
int notice_disconnect(struct usb_transceiver *x, int speed) {
  notice_phy *n = notice_of(x);
  n->disconnects++;
  n->speed = speed;
  n->child_there_at_disconnect = model_hcd_child(n->m, 1) != nullptr;
  return 0;
}

void t_transceiver_notices(struct ktest *t) {
  notice_phy n;  // outlives the controller, which may still give notices as it goes
  hub_fixture f;
  KT_ASSERT_TRUE(t, f.up());
  n.m = f.m;
  n.x.notify_connect = notice_connect;
  n.x.notify_disconnect = notice_disconnect;
  f.m->hcd->usb_phy = &n.x;
  model_hcd_plug(f.m, 1, &f.dev, USB_SPEED_FULL);
  KT_ASSERT_TRUE(t, model_hcd_wait_child(f.m, 1, true));
  for (int i = 0; i < 100 && !n.connects; i++) msleep(10);
  KT_EXPECT_EQ(t, n.connects, 1);
  KT_EXPECT_EQ(t, n.disconnects, 0);
  KT_EXPECT_EQ(t, n.speed, (int)USB_SPEED_FULL);
  KT_EXPECT_TRUE(t, n.child_registered_at_connect);
  model_hcd_unplug(f.m, 1);
  KT_EXPECT_TRUE(t, model_hcd_wait_child(f.m, 1, false));
  KT_EXPECT_EQ(t, n.disconnects, 1);
  KT_EXPECT_EQ(t, n.connects, 1);
  KT_EXPECT_TRUE(t, n.child_there_at_disconnect);
}

void t_over_current(struct ktest *t) {
  // A port reporting over-current: counted, announced to user space, and still there after the cool-down.
  hub_fixture f;
  KT_ASSERT_TRUE(t, f.up());
  struct usb_hub *hub = usb_hub_to_struct_hub(f.m->hcd->self.root_hub);
  KT_ASSERT_TRUE(t, hub != nullptr);
  static ktest_capture_buffer<2048> cap;
  device_fixture::listen_uevents();
  cap.start();
  f.m->port_status[5] |= 0x8 | (0x8u << 16);
  f.m->port_change |= 1 << 5;
  usb_hcd_poll_rh_status(f.m->hcd);
  for (int i = 0; i < 200 && !cap.has("over-current condition"); i++) msleep(10);
  cap.stop();
  device_fixture::stop_uevents();
  KT_EXPECT_EQ(t, hub->ports[4]->over_current_count, 1u);
  KT_EXPECT_TRUE(t, cap.has("over-current condition"));
  KT_EXPECT_TRUE(t, device_fixture::uevent_starts("change@"));
  KT_EXPECT_TRUE(t, device_fixture::uevent_has("OVER_CURRENT_COUNT=1"));
  KT_EXPECT_FALSE(t, f.m->port_status[5] & (0x8u << 16));  // the change was cleared
  f.m->port_status[5] &= ~0x8u;
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_transceiver_notices),
    KTEST_CASE(t_over_current),
    KTEST_CASE(t_port_peers),
    KTEST_CASE(t_debounce_fails),
    KTEST_CASE(t_power_budget),
    KTEST_CASE(t_power_budget_superspeed),
    KTEST_CASE(t_reset_serial),
    KTEST_CASE(t_blinkenlights),
    KTEST_CASE(t_superspeed),
    KTEST_CASE(t_superspeed_no_lpm),
    KTEST_CASE(t_too_many_ports),
    KTEST_CASE(t_device_list),
    KTEST_CASE(t_sysfs),
    KTEST_CASE(t_enumerate_and_unplug),
    KTEST_CASE(t_ep0_sizes_and_addresses),
    KTEST_CASE(t_enumeration_schemes),
    KTEST_CASE(t_connect_change_same_device),
};

}  // namespace

KTEST_SUITE(usb_hub, cases);
// Debounce, reset and power-on delays are waited out.
KTEST_TIMING(usb_hub);
