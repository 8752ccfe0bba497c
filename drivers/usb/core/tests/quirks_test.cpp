// Device quirks: the built-in tables, "usbcore.quirks" entries that flip
// built-in flags (and the texts that stop the parse), persistence from
// bit 4, the interface table's match on first altsettings, the AMD table
// for devices right below a marked root hub, and the endpoint-ignore list.
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/moduleparam.h"
#include "nolvo/string.h"
#include "../usb_internal.h"

namespace {

const struct kernel_param *quirks_param() {
  for (const struct kernel_param *p = __start___param; p < __stop___param; p++)
    if (!strcmp(p->name, "usbcore.quirks")) return p;
  return nullptr;
}

struct usb_device udev;
struct usb_hcd hcd;
struct usb_config_entry cfg;
struct usb_altsetting_set set;
struct usb_altsetting alt;

void make_device(u16 vid, u16 pid, u8 level) {
  memset(&udev, 0, sizeof(udev));
  memset(&hcd, 0, sizeof(hcd));
  memset(&cfg, 0, sizeof(cfg));
  memset(&set, 0, sizeof(set));
  memset(&alt, 0, sizeof(alt));
  udev.descriptor.idVendor = vid;
  udev.descriptor.idProduct = pid;
  udev.level = level;
  udev.bus = &hcd.self;
  set.num_altsetting = 1;
  set.altsetting = &alt;
  cfg.desc.bNumInterfaces = 1;
  cfg.intf_cache[0] = &set;
  udev.config = &cfg;
  udev.descriptor.bNumConfigurations = 1;
}

void t_param(struct ktest *t) {
  const struct kernel_param *kp = quirks_param();
  KT_ASSERT_TRUE(t, kp != nullptr);
  KT_EXPECT_EQ(t, (int)kp->perm, 0644);
  static const struct {
    const char *text;
    u16 vid, pid;
    u32 quirks;
    bool persist;
  } cases[] = {
      {"", 0x0781, 0x5591, 0x400, true},               // built-in: no link power management
      {"0781:5591:k", 0x0781, 0x5591, 0, true},        // the parameter turns it off
      {"0781:5591:kg", 0x0781, 0x5591, 0x40, true},    // and another one on
      {"1234:5678:ae", 0x1234, 0x5678, 0x11, false},   // bit 4: must not be reset, no persistence
      {"1234:5678:a,ABCD:0001:c", 0xabcd, 0x0001, 0x4, true},
      {"1234:5678:a,zz:1:b,abcd:0001:c", 0xabcd, 0x0001, 0, true},  // stops at the bad number
      {"1234:5678:a,zz:1:b,abcd:0001:c", 0x1234, 0x5678, 0x1, true},  // entries before it stay
      {"1234:5678:", 0x1234, 0x5678, 0, true},         // empty letter list
      {"12345:1:a", 0x2345, 0x0001, 0, true},          // a number past 16 bits
      {"1234:5678", 0x1234, 0x5678, 0, true},          // missing field
      {"1234:5678:pqz,abcd:0001:c", 0xabcd, 0x0001, 0x4, true},  // letters past 'o' ignored
      {"1234:5678:b", 0x046d, 0x0825, 0x2, true},      // other devices keep the built-in flags
  };
  char buf[PARAM_BUF_SIZE];
  for (const auto &c : cases) {
    KT_EXPECT_EQ(t, kp->ops->set(c.text, kp), 0);
    KT_EXPECT_TRUE(t, kp->ops->get(buf, kp) > 0);
    KT_EXPECT_EQ(t, strncmp(buf, c.text, strlen(c.text)), 0);
    make_device(c.vid, c.pid, 2);
    usb_apply_quirks(&udev);
    KT_EXPECT_EQ(t, udev.quirks, c.quirks);
    KT_EXPECT_EQ(t, (bool)udev.persist_enabled, c.persist);
  }
  // Too long for the 128-byte buffer: refused, the entries stay.
  KT_EXPECT_EQ(t, kp->ops->set("0781:5591:k", kp), 0);
  char longtext[200];
  memset(longtext, 'a', sizeof(longtext) - 1);
  longtext[sizeof(longtext) - 1] = 0;
  KT_EXPECT_TRUE(t, kp->ops->set(longtext, kp) < 0);
  make_device(0x0781, 0x5591, 2);
  usb_apply_quirks(&udev);
  KT_EXPECT_EQ(t, udev.quirks, 0u);
  usb_clear_quirk_param();
  usb_apply_quirks(&udev);
  KT_EXPECT_EQ(t, udev.quirks, 0x400u);
  KT_EXPECT_EQ(t, kp->ops->set("", kp), 0);
}

// The text from the boot command line (set-up "param") is parsed too.
void t_boot_param(struct ktest *t) {
  const struct kernel_param *kp = quirks_param();
  KT_ASSERT_TRUE(t, kp != nullptr);
  char buf[PARAM_BUF_SIZE];
  KT_EXPECT_TRUE(t, kp->ops->get(buf, kp) > 0);
  bool given = !strcmp(buf, "0781:5591:k,046d:0825:\n");
  if (!given) KT_EXPECT_STREQ(t, buf, "\n");
  make_device(0x0781, 0x5591, 2);
  usb_apply_quirks(&udev);
  KT_EXPECT_EQ(t, udev.quirks, given ? 0u : 0x400u);
  make_device(0x046d, 0x0825, 2);  // after the empty letter list: not parsed
  usb_apply_quirks(&udev);
  KT_EXPECT_EQ(t, udev.quirks, 0x2u);
}

void t_amd_resume(struct ktest *t) {
  static const struct {
    u8 level;
    bool bug;
    u32 quirks;
  } cases[] = {{1, true, 0x2}, {1, false, 0}, {2, true, 0}};
  for (const auto &c : cases) {
    make_device(0x046d, 0xc05a, c.level);
    hcd.amd_resume_bug = c.bug;
    usb_apply_quirks(&udev);
    KT_EXPECT_EQ(t, udev.quirks, c.quirks);
  }
}

void t_interface_quirks(struct ktest *t) {
  static const struct {
    u16 vid;
    u8 cls, sub, proto;
    u32 quirks;
  } cases[] = {
      {0x046d, 0x0e, 0x01, 0x00, 0x2},  // a video-control interface
      {0x046d, 0x0e, 0x02, 0x00, 0},
      {0x046d, 0x03, 0x01, 0x00, 0},
      {0x045e, 0x0e, 0x01, 0x00, 0},
  };
  for (const auto &c : cases) {
    make_device(c.vid, 0x0999, 2);
    alt.desc.bInterfaceClass = c.cls;
    alt.desc.bInterfaceSubClass = c.sub;
    alt.desc.bInterfaceProtocol = c.proto;
    usb_apply_interface_quirks(&udev);
    KT_EXPECT_EQ(t, udev.quirks, c.quirks);
  }
  // Without configurations nothing matches.
  make_device(0x046d, 0x0999, 2);
  alt.desc.bInterfaceClass = 0x0e;
  alt.desc.bInterfaceSubClass = 0x01;
  udev.config = nullptr;
  usb_apply_interface_quirks(&udev);
  KT_EXPECT_EQ(t, udev.quirks, 0u);
}

void t_endpoint_ignore(struct ktest *t) {
  static const struct {
    u16 vid, pid;
    u8 ifnum, address;
    bool ignored;
  } cases[] = {
      {0x06f8, 0xb000, 5, 0x01, true},  {0x06f8, 0xb000, 5, 0x81, true}, {0x06f8, 0xb000, 5, 0x82, false},
      {0x06f8, 0xb000, 4, 0x81, false}, {0x0926, 0x0202, 1, 0x85, true}, {0x0926, 0x0208, 1, 0x85, true},
      {0x0926, 0x3333, 1, 0x85, false},
  };
  for (const auto &c : cases) {
    make_device(c.vid, c.pid, 2);
    usb_apply_quirks(&udev);
    struct usb_interface_descriptor intf = {};
    intf.bInterfaceNumber = c.ifnum;
    struct usb_endpoint_descriptor epd = {};
    epd.bEndpointAddress = c.address;
    KT_EXPECT_EQ(t, usb_quirk_endpoint_ignored(&udev, &intf, &epd), c.ignored);
    if (c.ignored) KT_EXPECT_TRUE(t, udev.quirks & USB_QUIRK_ENDPOINT_IGNORE);
  }
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_boot_param),
    KTEST_CASE(t_param),
    KTEST_CASE(t_amd_resume),
    KTEST_CASE(t_interface_quirks),
    KTEST_CASE(t_endpoint_ignore),
};

} // namespace

KTEST_SUITE(usb_quirks, cases);
KTEST_CONFIG(usb_quirks, "param", "", "usbcore.quirks=0781:5591:k,046d:0825:");
