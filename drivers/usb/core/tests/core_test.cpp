// USB devices and the core's helpers: names, paths and routes of new
// devices, the name tables, interval decoding, endpoint search, the reset
// lock, class-specific descriptor walks, the buffer pools (33 and 2049
// bytes), and minors of major 180 with their opens.
#include "model_hcd.h"

#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/kdev_t.h"
#include "nolvo/platform_device.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"

namespace {

ktest_capture_buffer<2048> capture;

// Builds a small tree by hand: the root hub, a hub on its port 1 and devices below that hub. They
// are only allocated, so each is released with usb_put_dev.
void t_paths_and_routes(struct ktest *t) {
  struct model_hcd *m = model_hcd_create(HCD_USB2 | HCD_BH, false);
  KT_ASSERT_TRUE(t, m != nullptr);
  KT_ASSERT_EQ(t, model_hcd_add(m), 0);
  struct usb_bus *bus = &m->hcd->self;
  struct usb_device *rh = bus->root_hub;
  KT_EXPECT_STREQ(t, rh->devpath, "0");
  KT_EXPECT_TRUE(t, rh->dev.parent == &m->pdev->dev);

  struct usb_device *hub = usb_alloc_dev(rh, bus, 1);
  KT_ASSERT_TRUE(t, hub != nullptr);
  KT_EXPECT_STREQ(t, hub->devpath, "1");
  // A device directly below the root hub has route 0, because the root port is not part of the
  // route.
  KT_EXPECT_EQ(t, hub->route, 0u);
  KT_EXPECT_EQ(t, hub->state, USB_STATE_ATTACHED);
  KT_EXPECT_EQ(t, hub->lpm_disable_count, 1u);
  KT_EXPECT_TRUE(t, hub->ep_in[0] == &hub->ep0 && hub->ep_out[0] == &hub->ep0 && hub->ep0.enabled);
  KT_EXPECT_TRUE(t, hub->authorized);  // the default policy authorises all
  // Level and route are forced to those of a deeper hub, so a child's port goes into the second
  // group of four bits. Port 3 gives 0x2 + 0x30 = 0x32. Four bits hold at most 15, so port 16 is
  // entered as 15 and gives 0xf2, the same as port 15, while the path still shows the true number.
  hub->level = 2;
  hub->route = 0x2;
  static const struct {
    unsigned int port;
    const char *path;
    u32 route;
  } cases[] = {{3, "1.3", 0x2 + (3 << 4)}, {16, "1.16", 0x2 + (15 << 4)}, {15, "1.15", 0x2 + (15 << 4)}};
  for (const auto &c : cases) {
    struct usb_device *d = usb_alloc_dev(hub, bus, c.port);
    KT_ASSERT_TRUE(t, d != nullptr);
    KT_EXPECT_STREQ(t, d->devpath, c.path);
    KT_EXPECT_EQ(t, d->route, c.route);
    char name[24];
    // The device name is the bus number, a dash and the path, so path "1.3" on bus 1 would be
    // "1-1.3".
    snprintf(name, sizeof(name), "%d-%s", bus->busnum, c.path);
    KT_EXPECT_STREQ(t, dev_name(&d->dev), name);
    KT_EXPECT_TRUE(t, d->dev.parent == &hub->dev && d->parent == hub);
    KT_EXPECT_EQ(t, d->portnum, c.port);
    usb_put_dev(d);
  }

  // The reset lock: refusals by state and by interface condition, then the lock itself.
  struct usb_interface intf = {};
  // States are written directly, without any transition, as the lock function only has to look at
  // them. The refusals are not followed by an unlock, because they leave the device unlocked.
  hub->state = USB_STATE_SUSPENDED;
  KT_EXPECT_EQ(t, usb_lock_device_for_reset(hub, nullptr), -EHOSTUNREACH);
  hub->state = USB_STATE_NOTATTACHED;
  KT_EXPECT_EQ(t, usb_lock_device_for_reset(hub, nullptr), -ENODEV);
  hub->state = USB_STATE_CONFIGURED;
  intf.condition = USB_INTERFACE_UNBOUND;
  KT_EXPECT_EQ(t, usb_lock_device_for_reset(hub, &intf), -EINTR);
  intf.condition = USB_INTERFACE_BOUND;
  // Only this call succeeds, and it returns with the device locked, so the unlock must come before
  // the reference is dropped.
  KT_EXPECT_EQ(t, usb_lock_device_for_reset(hub, &intf), 0);
  usb_unlock_device(hub);
  usb_put_dev(hub);
  KT_EXPECT_EQ(t, usb_get_current_frame_number(rh), 42);
  model_hcd_remove(m);
}

// Tables are probed at their ends: 13 is the last OTG state and 14 is past it, likewise speeds 6
// and 7 and endpoint types 3 and 4. The -1 checks that a negative index is refused as well.
void t_name_tables(struct ktest *t) {
  KT_EXPECT_STREQ(t, usb_otg_state_string(0), "UNDEFINED");
  KT_EXPECT_STREQ(t, usb_otg_state_string(14), "UNDEFINED");
  KT_EXPECT_STREQ(t, usb_otg_state_string(13), "a_vbus_err");
  KT_EXPECT_STREQ(t, usb_speed_string(6), "super-speed-plus");
  KT_EXPECT_STREQ(t, usb_speed_string(7), "UNKNOWN");
  KT_EXPECT_STREQ(t, usb_state_string(8), "suspended");
  KT_EXPECT_STREQ(t, usb_state_string(-1), "UNKNOWN");
  KT_EXPECT_STREQ(t, usb_ep_type_string(3), "intr");
  KT_EXPECT_STREQ(t, usb_ep_type_string(4), "unknown");
}

// High and super speed count in units of 125 us, full speed in 1 ms frames. Interrupt 4 is 2^3 *
// 125 = 1000 us at high speed but 4 * 1000 at full speed, where isochronous 4 is 2^3 * 1000 =
// 8000.
void t_decode_interval(struct ktest *t) {
  // The address matters for bulk: the high-speed OUT endpoint gives 3 * 125 = 375 us, the IN
  // endpoint with the same interval gives 0. Control behaves like bulk OUT at high speed, 2 * 125
  // = 250, and gives 0 at full speed.
  static const struct {
    u8 addr, attr, interval;
    int speed;
    unsigned int us;
  } cases[] = {
      {0x81, USB_ENDPOINT_XFER_INT, 4, USB_SPEED_HIGH, 1000},   {0x81, USB_ENDPOINT_XFER_INT, 4, USB_SPEED_FULL, 4000},
      {0x81, USB_ENDPOINT_XFER_INT, 4, USB_SPEED_SUPER, 1000},  {0x81, USB_ENDPOINT_XFER_ISOC, 4, USB_SPEED_FULL, 8000},
      {0x01, USB_ENDPOINT_XFER_BULK, 3, USB_SPEED_HIGH, 375},   {0x81, USB_ENDPOINT_XFER_BULK, 3, USB_SPEED_HIGH, 0},
      {0x00, USB_ENDPOINT_XFER_CONTROL, 2, USB_SPEED_FULL, 0}, {0x00, USB_ENDPOINT_XFER_CONTROL, 2, USB_SPEED_HIGH, 250},
  };
  for (const auto &c : cases) {
    struct usb_endpoint_descriptor d = {7, USB_DT_ENDPOINT, c.addr, c.attr, 64, c.interval, 0, 0};
    KT_EXPECT_EQ(t, usb_decode_interval(&d, c.speed), c.us);
  }
}

void t_endpoint_search(struct ktest *t) {
  struct usb_endpoint_entry eps[4] = {};
  eps[0].desc = {7, USB_DT_ENDPOINT, 0x81, USB_ENDPOINT_XFER_BULK, 512, 0, 0, 0};
  eps[1].desc = {7, USB_DT_ENDPOINT, 0x82, USB_ENDPOINT_XFER_INT, 8, 4, 0, 0};
  eps[2].desc = {7, USB_DT_ENDPOINT, 0x83, USB_ENDPOINT_XFER_BULK, 512, 0, 0, 0};
  struct usb_altsetting alt = {};
  alt.desc.bNumEndpoints = 3;
  alt.endpoint = eps;
  // bout starts with a junk value, so the later null check proves that the search clears a result
  // it can't fill.
  struct usb_endpoint_descriptor *bin = nullptr, *bout = (struct usb_endpoint_descriptor *)1, *iin = nullptr;
  KT_EXPECT_EQ(t, usb_find_common_endpoints(&alt, &bin, nullptr, nullptr, nullptr), 0);
  KT_EXPECT_TRUE(t, bin == &eps[0].desc);
  // A failed search still delivers what it found: bin is set even though the missing bulk OUT
  // makes the call return -ENXIO.
  KT_EXPECT_EQ(t, usb_find_common_endpoints(&alt, &bin, &bout, nullptr, nullptr), -ENXIO);
  KT_EXPECT_TRUE(t, bin == &eps[0].desc && bout == nullptr);
  // The reverse search takes the last match, so bulk IN is now 0x83 instead of 0x81. There is only
  // one interrupt endpoint, so its position doesn't matter.
  KT_EXPECT_EQ(t, usb_find_common_endpoints_reverse(&alt, &bin, nullptr, &iin, nullptr), 0);
  KT_EXPECT_TRUE(t, bin == &eps[2].desc && iin == &eps[1].desc);
  // Asking for no kind asks for nothing missing, with endpoints or without.
  KT_EXPECT_EQ(t, usb_find_common_endpoints(&alt, nullptr, nullptr, nullptr, nullptr), 0);
  alt.desc.bNumEndpoints = 0;
  KT_EXPECT_EQ(t, usb_find_common_endpoints_reverse(&alt, nullptr, nullptr, nullptr, nullptr), 0);
}

void t_extra_descriptors(struct ktest *t) {
  // Two descriptors of 4 and 6 bytes. The walk steps over the first by its length, so type 0x24 is
  // found at offset 4.
  static const u8 good[] = {4, 0x21, 1, 2, 6, 0x24, 1, 2, 3, 4};
  void *found = nullptr;
  KT_EXPECT_EQ(t, __usb_get_extra_descriptor(good, sizeof(good), 0x24, &found, 5), 0);
  KT_EXPECT_TRUE(t, found == &good[4]);
  // The type matches, but its 6 bytes are fewer than the 7 demanded, so it doesn't count as found.
  KT_EXPECT_EQ(t, __usb_get_extra_descriptor(good, sizeof(good), 0x24, &found, 7), -1);
  // A length of 1 can't even cover the length and type bytes. Stepping on by such lengths makes no
  // sense, so the walk stops with a message; type 36 there is 0x24 in decimal.
  static const u8 bogus[] = {1, 0x24, 0, 0};
  capture.start();
  KT_EXPECT_EQ(t, __usb_get_extra_descriptor(bogus, sizeof(bogus), 0x24, &found, 2), -1);
  capture.stop();
  KT_EXPECT_TRUE(t, capture.has("usbcore: bogus descriptor, type 36 length 1"));
  // Here the length of 9 reaches past the 4 bytes available, so the descriptor is refused although
  // its type matches.
  static const u8 past[] = {9, 0x24, 0, 0};
  KT_EXPECT_EQ(t, __usb_get_extra_descriptor(past, sizeof(past), 0x24, &found, 2), -1);
}

// Covers both kinds of controller in turn; the first is removed before m is reused for the one
// without DMA.
void t_buffer_pools(struct ktest *t) {
  struct model_hcd *m = model_hcd_create(HCD_USB2 | HCD_BH | HCD_DMA, false);
  KT_ASSERT_TRUE(t, m != nullptr);
  KT_ASSERT_EQ(t, model_hcd_add(m), 0);
  struct usb_device *rh = m->hcd->self.root_hub;
  KT_EXPECT_TRUE(t, m->hcd->pool[0] && m->hcd->pool[1] && m->hcd->pool[2] && m->hcd->pool[3]);
  dma_address dma = 0;
  // A request for zero bytes yields null instead of a minimal block.
  KT_EXPECT_TRUE(t, usb_alloc_coherent(rh, 0, GFP_KERNEL, &dma) == nullptr);
  // 33 bytes come from the 128-byte pool: blocks aligned to 128, and not
  // all of them to 512 as the 512-byte pool's would be.
  void *small[8];
  dma_address small_dma[8];
  bool aligned = true, all_512 = true;
  // All eight blocks are held at once, so they have different addresses. If every one were aligned
  // to 512, the larger pool would be the likely source.
  for (int i = 0; i < 8; i++) {
    small[i] = usb_alloc_coherent(rh, 33, GFP_KERNEL, &small_dma[i]);
    aligned = aligned && small[i] && ((unsigned long)small[i] & 127) == 0 && (small_dma[i] & 127) == 0;
    all_512 = all_512 && ((unsigned long)small[i] & 511) == 0;
  }
  KT_EXPECT_TRUE(t, aligned);
  KT_EXPECT_TRUE(t, !all_512);
  // The free gets the same size as the allocation, because the size determines which pool a block
  // goes back to.
  for (int i = 0; i < 8; i++) usb_free_coherent(rh, 33, small[i], small_dma[i]);
  // 2049 bytes are a coherent allocation of their own (whole pages).
  void *big = usb_alloc_coherent(rh, 2049, GFP_KERNEL, &dma);
  KT_ASSERT_TRUE(t, big != nullptr);
  KT_EXPECT_EQ(t, (unsigned long)big & 4095, 0ul);
  // Writing all 2049 bytes shows that the memory is really mapped and writable.
  memset(big, 0, 2049);
  usb_free_coherent(rh, 2049, big, dma);
  // Freeing a null pointer has to be accepted without effect.
  usb_free_coherent(rh, 2049, nullptr, dma);
  model_hcd_remove(m);

  // Without DMA: plain memory and an all-ones address.
  m = model_hcd_create(HCD_USB2 | HCD_BH, false);
  KT_ASSERT_TRUE(t, m != nullptr);
  KT_ASSERT_EQ(t, model_hcd_add(m), 0);
  KT_EXPECT_TRUE(t, m->hcd->pool[0] == nullptr);
  void *p = usb_alloc_coherent(m->hcd->self.root_hub, 40, GFP_KERNEL, &dma);
  KT_EXPECT_TRUE(t, p != nullptr);
  KT_EXPECT_EQ(t, dma, 0xffffffffu);
  // The controller must still exist at this point, since the free goes through its root hub.
  usb_free_coherent(m->hcd->self.root_hub, 40, p, dma);
  model_hcd_remove(m);
}

unsigned int minor_opens;
// Returns the running count, so a result of 1 from usb_major_open shows both that this function
// ran once and that its return value was passed on.
int minor_open(struct inode *, struct file *) { return (int)++minor_opens; }
const struct file_ops minor_fops = {.open = minor_open};

// Follows three interfaces through registering, opening, releasing and registering again. The
// expected minors 0, 1 and 2 hold only if no other driver owns them when the test runs.
void t_minors(struct ktest *t) {
  struct usb_minor_driver drv = {"kt%d", nullptr, &minor_fops, 0};
  struct usb_minor_driver nofops = {"kx%d", nullptr, nullptr, 0};
  struct usb_interface intfs[3] = {};
  for (int i = 0; i < 3; i++) {
    // -1 means that the interface owns no minor; 0 would not do, as it is a valid one.
    intfs[i].minor = -1;
    device_initialize(&intfs[i].dev);
    dev_set_name(&intfs[i].dev, "kt_minor_intf%d", i);
    KT_ASSERT_EQ(t, device_add(&intfs[i].dev), 0);
  }
  // A driver without file operations is refused, and interface 0 must stay unregistered for the
  // loop below to succeed.
  KT_EXPECT_EQ(t, usb_register_dev(&intfs[0], &nofops), -EINVAL);
  for (int i = 0; i < 3; i++) {
    KT_ASSERT_EQ(t, usb_register_dev(&intfs[i], &drv), 0);
    char name[8];
    snprintf(name, sizeof(name), "kt%d", i);
    KT_EXPECT_EQ(t, intfs[i].minor, i);
    KT_EXPECT_STREQ(t, dev_name(intfs[i].usb_dev), name);
    KT_EXPECT_EQ(t, intfs[i].usb_dev->devt, MKDEV(USB_MAJOR, (unsigned int)i));
  }
  // Interface 0 already owns a minor, and an interface can hold only one at a time.
  KT_EXPECT_EQ(t, usb_register_dev(&intfs[0], &drv), -EADDRINUSE);

  // Opens go to the owner of the minor; a minor nobody owns is -19.
  struct inode inode = {};
  struct file file = {};
  inode.i_rdev = MKDEV(USB_MAJOR, 1);
  minor_opens = 0;
  KT_EXPECT_EQ(t, usb_major_open(&inode, &file), 1);
  // The open also switches the file to the driver's operations, so later calls on it go straight
  // to the driver.
  KT_EXPECT_TRUE(t, file.f_op == &minor_fops);
  usb_deregister_dev(&intfs[1], &drv);
  KT_EXPECT_EQ(t, intfs[1].minor, -1);
  // Cleared so that the operations from the earlier open aren't carried into the refused ones.
  file.f_op = nullptr;
  KT_EXPECT_EQ(t, usb_major_open(&inode, &file), -ENODEV);
  inode.i_rdev = MKDEV(USB_MAJOR, 255);
  KT_EXPECT_EQ(t, usb_major_open(&inode, &file), -ENODEV);

  // The freed minor is taken again first.
  KT_ASSERT_EQ(t, usb_register_dev(&intfs[1], &drv), 0);
  // Minors 0 and 2 are still taken, so the search from 0 stops at the gap left at 1.
  KT_EXPECT_EQ(t, intfs[1].minor, 1);

  // A driver starting at minor 240 numbers its nodes from there: "kb0" first.
  struct usb_minor_driver high = {"usb/kb%d", nullptr, &minor_fops, 240};
  // Interface 2 has to give up minor 2 first, or registering it again would fail with -EADDRINUSE.
  usb_deregister_dev(&intfs[2], &drv);
  KT_ASSERT_EQ(t, usb_register_dev(&intfs[2], &high), 0);
  // Only the lower bound is checked, as 240 itself may already have an owner.
  KT_EXPECT_TRUE(t, intfs[2].minor >= 240);
  char name[8];
  // The number in the name counts from the driver's first minor, so minor 241 would be "kb1". The
  // "usb/" prefix of the pattern is not part of the device name.
  snprintf(name, sizeof(name), "kb%d", intfs[2].minor - 240);
  KT_EXPECT_STREQ(t, dev_name(intfs[2].usb_dev), name);
  for (int i = 0; i < 3; i++) {
    usb_deregister_dev(&intfs[i], &drv);
    device_del(&intfs[i].dev);
  }
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_paths_and_routes),  KTEST_CASE(t_name_tables), KTEST_CASE(t_decode_interval),
    KTEST_CASE(t_endpoint_search),   KTEST_CASE(t_extra_descriptors), KTEST_CASE(t_buffer_pools),
    KTEST_CASE(t_minors),
};

}  // namespace

KTEST_SUITE(usb_core, cases);

// "usbcore.nousb": drivers are refused with -19; without it they register.
namespace {

int nousb_probe(struct usb_interface *, const struct usb_id_entry *) { return 0; }
void nousb_disconnect(struct usb_interface *) {}
int nousb_device_probe(struct usb_device *) { return 0; }

// Takes one of two paths depending on how the kernel was started, so a single run covers only one
// of them.
void t_disabled_or_not(struct ktest *t) {
  // The drivers have static storage, so they are cleared on entry and a repeated run doesn't start
  // with fields left by registration.
  static struct usb_driver drv;
  static struct usb_whole_device_driver wdrv;
  memset(&drv, 0, sizeof(drv));
  memset(&wdrv, 0, sizeof(wdrv));
  drv.name = "kt_nousb";
  drv.probe = nousb_probe;
  drv.disconnect = nousb_disconnect;
  wdrv.name = "kt_nousb_device";
  wdrv.probe = nousb_device_probe;
  // Matches no device, so registering the driver can't take over one that is really present.
  wdrv.match = [](struct usb_device *) { return false; };
  if (usb_disabled()) {
    KT_EXPECT_EQ(t, usb_register(&drv), -ENODEV);
    KT_EXPECT_EQ(t, usb_register_device_driver(&wdrv, nullptr), -ENODEV);
    // With USB disabled the bus type itself was never registered, so there is nothing a driver
    // could attach to.
    KT_EXPECT_TRUE(t, usb_bus_type.subsys == nullptr);
    return;
  }
  KT_EXPECT_TRUE(t, usb_bus_type.subsys != nullptr);
  KT_ASSERT_EQ(t, usb_register(&drv), 0);
  // Finding the driver by name on the bus shows that registration had an effect beyond returning
  // 0.
  KT_EXPECT_TRUE(t, driver_find("kt_nousb", &usb_bus_type) != nullptr);
  usb_deregister(&drv);
  KT_ASSERT_EQ(t, usb_register_device_driver(&wdrv, nullptr), 0);
  usb_deregister_device_driver(&wdrv);
}

// Kept apart from usb_core, whose tests need a working core and couldn't run with USB disabled.
const struct ktest_case setup_cases[] = {
    KTEST_CASE(t_disabled_or_not),
};

}  // namespace

KTEST_SUITE(usb_setup, setup_cases);
// Adds a configuration of the usb_setup suite with the parameter set, which takes the test into
// its usb_disabled() branch.
KTEST_CONFIG(usb_setup, "nousb", "", "usbcore.nousb=1");
