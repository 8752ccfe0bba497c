// Transceivers: registration by type (a second of the same type, an
// initialised one), lookups and references, managed lookups and node
// lookups, and the charger model: the type read from the external
// connector, current limits clamped by type, state changes that restore
// the defaults, and the notifier calls with the current.
#include "../../../base/tests/device_fixture.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/extcon.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/platform_device.h"
#include "nolvo/string.h"
#include "nolvo/usb_phy.h"
#include "nolvo/workqueue.h"

namespace {

struct notified {
  unsigned int calls;
  unsigned long last;
};
notified note;

int count_notify(struct notifier_block *, unsigned long value, void *) {
  note.calls++;
  note.last = value;
  return 0;
}

int detect_dcp(struct usb_transceiver *) { return DCP_TYPE; }

void t_registry(struct ktest *t) {
  struct device *dev = root_device_register("kt_usb_phy");
  KT_ASSERT_TRUE(t, !IS_ERR(dev));
  static struct usb_transceiver a, b, c;
  memset(&a, 0, sizeof(a));
  memset(&b, 0, sizeof(b));
  memset(&c, 0, sizeof(c));
  a.dev = b.dev = c.dev = dev;
  a.label = "a";
  b.label = "b";
  c.label = "c";
  ktest_capture_buffer<1024> cap;

  KT_EXPECT_TRUE(t, PTR_ERR(usb_get_phy(USB_PHY_TYPE_USB2)) == -ENODEV);
  KT_ASSERT_EQ(t, usb_add_phy(&a, USB_PHY_TYPE_USB2), 0);
  cap.start();
  KT_EXPECT_EQ(t, usb_add_phy(&b, USB_PHY_TYPE_USB2), -EBUSY);
  KT_EXPECT_EQ(t, usb_add_phy(&a, USB_PHY_TYPE_USB3), -EINVAL);  // already initialised
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("transceiver type USB2 PHY already exists"));
  KT_EXPECT_TRUE(t, cap.has("not accepting initialized PHY a"));
  KT_EXPECT_EQ(t, a.chg_state, USB_CHARGER_DEFAULT);
  KT_EXPECT_EQ(t, a.chg_cur.sdp_max, 500u);
  KT_EXPECT_EQ(t, a.chg_cur.cdp_min, 1500u);

  struct usb_transceiver *got = usb_get_phy(USB_PHY_TYPE_USB2);
  KT_EXPECT_TRUE(t, got == &a);
  usb_put_phy(got);
  usb_put_phy(nullptr);
  KT_EXPECT_TRUE(t, PTR_ERR(usb_get_phy(USB_PHY_TYPE_USB3)) == -ENODEV);

  // Managed lookups put the transceiver with the device, or by hand.
  got = devm_usb_get_phy(dev, USB_PHY_TYPE_USB2);
  KT_EXPECT_TRUE(t, got == &a);
  devm_usb_put_phy(dev, got);
  KT_EXPECT_TRUE(t, PTR_ERR(devm_usb_get_phy(dev, USB_PHY_TYPE_USB3)) == -ENODEV);
  KT_EXPECT_TRUE(t, PTR_ERR(devm_usb_get_phy_by_phandle(dev, "usb-phy", 0)) == -EINVAL);
  KT_EXPECT_TRUE(t, PTR_ERR(devm_usb_get_phy_by_node(dev, nullptr, nullptr)) == -ENODEV);

  // A transceiver added by device keeps its type.
  c.type = USB_PHY_TYPE_USB3;
  KT_EXPECT_EQ(t, usb_add_phy_dev(&c), 0);
  got = usb_get_phy(USB_PHY_TYPE_USB3);
  KT_EXPECT_TRUE(t, got == &c);
  usb_put_phy(got);
  struct usb_transceiver nodev = {};
  KT_EXPECT_EQ(t, usb_add_phy_dev(&nodev), -EINVAL);

  usb_phy_set_event(&a, 7);
  KT_EXPECT_EQ(t, a.last_event, 7);
  usb_remove_phy(&a);
  usb_remove_phy(&c);
  usb_remove_phy(nullptr);
  KT_EXPECT_TRUE(t, PTR_ERR(usb_get_phy(USB_PHY_TYPE_USB2)) == -ENODEV);
  flush_work(&a.chg_work);
  flush_work(&c.chg_work);
  root_device_unregister(dev);
}

void t_charger(struct ktest *t) {
  // A device on a bus, so that its uevents go out.
  struct platform_device *pdev = platform_device_register_simple("kt_usb_charger", -1, nullptr, 0);
  KT_ASSERT_TRUE(t, !IS_ERR_OR_NULL(pdev));
  struct device *dev = &pdev->dev;
  static const unsigned int cables[] = {EXTCON_USB, EXTCON_CHG_USB_SDP, EXTCON_CHG_USB_DCP, EXTCON_CHG_USB_CDP,
                                        EXTCON_NONE};
  struct extcon_device *edev = extcon_dev_allocate_core(cables);
  KT_ASSERT_TRUE(t, !IS_ERR_OR_NULL(edev));
  edev->dev.parent = dev;
  KT_ASSERT_EQ(t, extcon_dev_register(edev), 0);
  KT_ASSERT_EQ(t, extcon_set_state(edev, EXTCON_CHG_USB_SDP, true), 0);

  static struct usb_transceiver x;
  memset(&x, 0, sizeof(x));
  x.dev = dev;
  x.label = "charger";
  x.edev = edev;
  x.type_nb.notifier_call = count_notify;  // detection through the connector
  x.charger_detect = detect_dcp;
  KT_ASSERT_EQ(t, usb_add_phy(&x, USB_PHY_TYPE_USB2), 0);
  KT_EXPECT_EQ(t, x.chg_type, SDP_TYPE);  // read from the connector at once
  KT_EXPECT_EQ(t, x.chg_state, USB_CHARGER_PRESENT);
  flush_work(&x.chg_work);

  note = {};
  static struct notifier_block nb;
  nb.notifier_call = count_notify;
  atomic_notifier_chain_register(&x.notifier, &nb);

  // SDP: 1000 mA is stored as 900; the chain hears the maximum, user space the state and type.
  device_fixture::listen_uevents();
  usb_phy_set_charger_current(&x, 1000);
  KT_EXPECT_EQ(t, x.chg_cur.sdp_max, 900u);
  flush_work(&x.chg_work);
  device_fixture::stop_uevents();
  KT_EXPECT_TRUE(t, device_fixture::uevent_starts("change@"));
  KT_EXPECT_TRUE(t, device_fixture::uevent_has("USB_CHARGER_STATE=USB_CHARGER_PRESENT"));
  KT_EXPECT_TRUE(t, device_fixture::uevent_has("USB_CHARGER_TYPE=USB_CHARGER_SDP_TYPE"));
  KT_EXPECT_EQ(t, note.calls, 1u);
  KT_EXPECT_EQ(t, note.last, 900ul);
  unsigned int lo = 1, hi = 1;
  usb_phy_get_charger_current(&x, &lo, &hi);
  KT_EXPECT_EQ(t, lo, 2u);
  KT_EXPECT_EQ(t, hi, 900u);
  usb_phy_set_charger_current(&x, 900);  // unchanged: nothing queued
  flush_work(&x.chg_work);
  KT_EXPECT_EQ(t, note.calls, 1u);

  // Absent: the defaults come back and the chain hears 0.
  device_fixture::listen_uevents();
  usb_phy_set_charger_state(&x, USB_CHARGER_ABSENT);
  KT_EXPECT_EQ(t, x.chg_type, UNKNOWN_TYPE);
  flush_work(&x.chg_work);
  device_fixture::stop_uevents();
  KT_EXPECT_TRUE(t, device_fixture::uevent_has("USB_CHARGER_STATE=USB_CHARGER_ABSENT"));
  KT_EXPECT_TRUE(t, device_fixture::uevent_has("USB_CHARGER_TYPE=USB_CHARGER_UNKNOWN_TYPE"));
  KT_EXPECT_EQ(t, x.chg_cur.sdp_max, 500u);
  KT_EXPECT_EQ(t, note.last, 0ul);
  usb_phy_get_charger_current(&x, &lo, &hi);
  KT_EXPECT_EQ(t, lo, 0u);
  KT_EXPECT_EQ(t, hi, 0u);
  usb_phy_set_charger_current(&x, 100);  // unknown type: nothing
  KT_EXPECT_EQ(t, x.chg_cur.sdp_max, 500u);

  // Present again: the driver's detection decides the type.
  usb_phy_set_charger_state(&x, USB_CHARGER_PRESENT);
  KT_EXPECT_EQ(t, x.chg_type, DCP_TYPE);
  flush_work(&x.chg_work);
  KT_EXPECT_EQ(t, note.last, 5000ul);
  usb_phy_set_charger_current(&x, 7000);
  KT_EXPECT_EQ(t, x.chg_cur.dcp_max, 5000u);

  atomic_notifier_chain_unregister(&x.notifier, &nb);
  usb_remove_phy(&x);
  flush_work(&x.chg_work);
  extcon_dev_unregister(edev);
  extcon_dev_free(edev);
  platform_device_unregister(pdev);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_registry),
    KTEST_CASE(t_charger),
};

}  // namespace

KTEST_SUITE(usb_phy, cases);
