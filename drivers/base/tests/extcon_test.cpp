// Tests of external-connector devices: the cable limit, mutual exclusion,
// notifications and the change uevent with its NAME= and STATE= keys,
// cable properties wiped on detach, and the class files.
#include "nolvo/kernel.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/extcon.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "device_fixture.h"

using namespace device_fixture;

namespace {

// Both callbacks write to these shared counters, so a test has to zero them before it registers a
// notifier. The expected counts are exact, so a repeated or missing call shows up.
unsigned int usb_calls, all_calls;
unsigned long last_state;
int usb_cb(struct notifier_block *nb, unsigned long state, void *edev) {
  usb_calls++;
  last_state = state;
  return 0;
}
int all_cb(struct notifier_block *nb, unsigned long state, void *edev) {
  all_calls++;
  return 0;
}

} // namespace

static void t_cable_limit(struct ktest *t) {
  // The class is made at start-up, before any provider registers.
  struct mount *mnt = sys_mount();
  KT_EXPECT_TRUE(t, sys_exists(mnt, "class/extcon"));
  kernfs_fixture::unmount(mnt);
  // Entries 0 to 32 name a cable and entry 33 ends the list, which makes 33 cables: one more than
  // a 32-bit mask has bits.
  static unsigned int many[34];
  for (int i = 0; i < 33; i++) many[i] = EXTCON_USB;
  many[33] = EXTCON_NONE;
  struct test_device *parent = test_device_new();
  dev_set_name(&parent->dev, "ktextmany");
  KT_ASSERT_EQ(t, device_register(&parent->dev), 0);
  struct extcon_device *edev = devm_extcon_dev_allocate(&parent->dev, many);
  KT_ASSERT_TRUE(t, !IS_ERR(edev));
  char log[512];
  struct ktest_capture cap;
  // The capture brackets just the refused registration, so its error text lands in log for the
  // search below.
  ktest_capture_begin(&cap, log, sizeof(log));
  KT_EXPECT_EQ(t, extcon_dev_register(edev), -EINVAL);
  ktest_capture_end(&cap);
  KT_EXPECT_TRUE(t, strstr(log, "exceed the maximum number of supported cables\n") != nullptr);
  // A missing cable list gives an error pointer rather than null, so callers have to test with
  // IS_ERR.
  KT_EXPECT_TRUE(t, IS_ERR(extcon_dev_allocate_core(nullptr)));
  // Only the parent is unregistered: edev never got registered, and its allocation is managed by
  // the parent.
  device_unregister(&parent->dev);
}

// One device is taken through a chain of steps, each relying on the state the last one left. For
// instance, the class files read near the end show USB=1 only because the cable was re-attached
// after the detach.
static void t_states_and_uevents(struct ktest *t) {
  static const unsigned int cables[] = {EXTCON_USB, EXTCON_USB_HOST, EXTCON_NONE};
  // Bits count positions in cables, not cable ids: 0x3 is bits 0 and 1, so EXTCON_USB and
  // EXTCON_USB_HOST exclude each other. The 0 ends the list.
  static const u32 exclusive[] = {0x3, 0};
  struct test_device *parent = test_device_new();
  dev_set_name(&parent->dev, "ktext");
  KT_ASSERT_EQ(t, device_register(&parent->dev), 0);
  struct extcon_device *edev = devm_extcon_dev_allocate(&parent->dev, cables);
  KT_ASSERT_TRUE(t, !IS_ERR(edev));
  // Set before registration, so the device is registered with its exclusion rule already in place.
  edev->mutually_exclusive = exclusive;
  KT_ASSERT_EQ(t, devm_extcon_dev_register(&parent->dev, edev), 0);
  // The lookup goes by the parent's name, "ktext", while the device's own name starts with
  // "extcon".
  KT_EXPECT_TRUE(t, extcon_get_extcon_dev("ktext") == edev);
  KT_EXPECT_TRUE(t, extcon_get_extcon_dev("ktnone") == nullptr);
  KT_EXPECT_EQ(t, strncmp(dev_name(&edev->dev), "extcon", 6), 0);
  struct notifier_block usb_nb = {.notifier_call = usb_cb}, all_nb = {.notifier_call = all_cb};
  usb_calls = all_calls = 0;
  KT_ASSERT_EQ(t, extcon_register_notifier(edev, EXTCON_USB, &usb_nb), 0);
  KT_ASSERT_EQ(t, devm_extcon_register_notifier_all(&parent->dev, edev, &all_nb), 0);
  // EXTCON_DOCK is not in this device's cable list, so there is nothing to attach the notifier to.
  KT_EXPECT_EQ(t, extcon_register_notifier(edev, EXTCON_DOCK, &usb_nb), -EINVAL);

  listen_uevents();
  // A single change must reach the USB notifier, the notifier for all cables and the uevent
  // listener, once for each notifier.
  KT_EXPECT_EQ(t, extcon_set_state_sync(edev, EXTCON_USB, true), 0);
  KT_EXPECT_EQ(t, usb_calls, 1u);
  KT_EXPECT_EQ(t, last_state, 1ul);
  KT_EXPECT_EQ(t, all_calls, 1u);
  KT_EXPECT_TRUE(t, uevent_starts("change@"));
  KT_EXPECT_TRUE(t, uevent_has("NAME=ktext"));
  KT_EXPECT_TRUE(t, uevent_has("STATE=USB=1\nUSB-HOST=0"));
  // The same value again: nothing is sent.
  unsigned int seen = uevents_seen;
  KT_EXPECT_EQ(t, extcon_set_state_sync(edev, EXTCON_USB, true), 0);
  KT_EXPECT_EQ(t, uevents_seen, seen);
  KT_EXPECT_EQ(t, all_calls, 1u);
  // USB and USB-HOST may not be attached together.
  KT_EXPECT_EQ(t, extcon_set_state_sync(edev, EXTCON_USB_HOST, true), -EPERM);
  // The refused attach changes neither cable: USB-HOST stays 0 and USB stays 1.
  KT_EXPECT_EQ(t, extcon_get_state(edev, EXTCON_USB_HOST), 0);
  KT_EXPECT_EQ(t, extcon_get_state(edev, EXTCON_USB), 1);
  KT_EXPECT_EQ(t, extcon_get_state(edev, EXTCON_DOCK), -EINVAL);
  stop_uevents();

  // Properties: by type and capability; a detach wipes the values.
  union extcon_property_value v = {1};
  // A property can't be set until its capability has been declared for that cable; the same call
  // succeeds two lines on.
  KT_EXPECT_EQ(t, extcon_set_property(edev, EXTCON_USB, EXTCON_PROP_USB_VBUS, v), -EPERM);
  KT_EXPECT_EQ(t, extcon_set_property_capability(edev, EXTCON_USB, EXTCON_PROP_USB_VBUS), 0);
  KT_EXPECT_EQ(t, extcon_set_property(edev, EXTCON_USB, EXTCON_PROP_USB_VBUS, v), 0);
  static const struct {
    unsigned int id, prop;
    int result;
  } props[] = {
      {EXTCON_USB, EXTCON_PROP_CHG_MIN, -EINVAL},   // not a charger cable
      {EXTCON_USB, 3, -EINVAL},                     // no such property
      {EXTCON_DOCK, EXTCON_PROP_USB_VBUS, -EINVAL}, // not a USB cable
      {EXTCON_USB, EXTCON_PROP_USB_SS, -EPERM},     // no capability
  };
  for (const auto &p : props) {
    // Starts at 5, so the 0 expected afterwards proves that a failing read also clears the
    // caller's value.
    union extcon_property_value got = {5};
    KT_EXPECT_EQ(t, extcon_get_property(edev, p.id, p.prop, &got), p.result);
    KT_EXPECT_EQ(t, got.intval, 0);
  }
  union extcon_property_value got = {};
  KT_EXPECT_EQ(t, extcon_get_property(edev, EXTCON_USB, EXTCON_PROP_USB_VBUS, &got), 0);
  KT_EXPECT_EQ(t, got.intval, 1);
  KT_EXPECT_EQ(t, extcon_set_state_sync(edev, EXTCON_USB, false), 0);
  KT_EXPECT_EQ(t, last_state, 0ul);
  // Preset to 7, so the 0 below must come from the read and not from an untouched variable.
  got.intval = 7;
  KT_EXPECT_EQ(t, extcon_get_property(edev, EXTCON_USB, EXTCON_PROP_USB_VBUS, &got), 0);
  KT_EXPECT_EQ(t, got.intval, 0);
  // The detach wipes the value but keeps the capability.
  KT_EXPECT_EQ(t, extcon_get_property_capability(edev, EXTCON_USB, EXTCON_PROP_USB_VBUS), 1);
  // Re-attached, the old value stays gone.
  KT_EXPECT_EQ(t, extcon_set_state(edev, EXTCON_USB, true), 0);
  KT_EXPECT_EQ(t, extcon_get_property(edev, EXTCON_USB, EXTCON_PROP_USB_VBUS, &got), 0);
  KT_EXPECT_EQ(t, got.intval, 0);

  // The class files.
  struct mount *mnt = sys_mount();
  char path[96], text[64];
  // The number in cable.N is the position in cables, so cable.1 is USB-HOST.
  static const struct {
    const char *file, *text;
  } files[] = {{"name", "ktext\n"}, {"state", "USB=1\nUSB-HOST=0\n"}, {"cable.1/name", "USB-HOST\n"},
               {"cable.0/state", "1\n"}};
  for (const auto &f : files) {
    snprintf(path, sizeof(path), "class/extcon/%s/%s", dev_name(&edev->dev), f.file);
    // Cleared on each pass, since "USB-HOST\n" is shorter than the state text read before it and
    // no leftover may enter the comparison.
    memset(text, 0, sizeof(text));
    kernfs_fixture::read_text(mnt, path, text, sizeof(text));
    KT_EXPECT_STREQ(t, text, f.text);
  }
  snprintf(path, sizeof(path), "class/extcon/%s/mutually_exclusive/0x3", dev_name(&edev->dev));
  KT_EXPECT_TRUE(t, sys_exists(mnt, path));
  // This notifier was registered without devm, so it is removed by hand, and while edev still
  // exists. usb_nb lives on this stack frame and must not stay on the chain after the return.
  extcon_unregister_notifier(edev, EXTCON_USB, &usb_nb);
  // The managed registration goes with the parent's resources.
  snprintf(path, sizeof(path), "class/extcon/%s", dev_name(&edev->dev));
  // The path was formatted beforehand because edev goes away here, and its name can't be read
  // afterwards.
  devres_unwind_device(&parent->dev);
  KT_EXPECT_FALSE(t, sys_exists(mnt, path));
  KT_EXPECT_TRUE(t, extcon_get_extcon_dev("ktext") == nullptr);
  kernfs_fixture::unmount(mnt);
  device_unregister(&parent->dev);
}

// A provider's list may hold an id past the cable table: that cable has no
// name and no type, and reading it touches nothing beyond the table.
static void t_cable_past_table(struct ktest *t) {
  // Id 100 sits at position 1, so it appears as cable.1 below.
  static const unsigned int cables[] = {EXTCON_USB, 100, EXTCON_NONE};
  struct test_device *parent = test_device_new();
  dev_set_name(&parent->dev, "ktextodd");
  KT_ASSERT_EQ(t, device_register(&parent->dev), 0);
  struct extcon_device *edev = devm_extcon_dev_allocate(&parent->dev, cables);
  KT_ASSERT_TRUE(t, !IS_ERR(edev));
  KT_ASSERT_EQ(t, devm_extcon_dev_register(&parent->dev, edev), 0);
  // Attaching and detaching work without a table entry, as the id only has to be in the device's
  // own list.
  KT_EXPECT_EQ(t, extcon_set_state(edev, 100, true), 0);
  KT_EXPECT_EQ(t, extcon_set_state(edev, 100, false), 0);
  union extcon_property_value v = {};
  // With no type, the cable fails the property's type check, giving -EINVAL as for the dock above,
  // not the -EPERM of a missing capability.
  KT_EXPECT_EQ(t, extcon_get_property(edev, 100, EXTCON_PROP_USB_VBUS, &v), -EINVAL);
  struct mount *mnt = sys_mount();
  char path[96], text[64];
  // "(null)" is how the missing name prints; the cable still gets its own state line, 0 after the
  // detach above.
  static const struct {
    const char *file, *text;
  } files[] = {{"state", "USB=0\n(null)=0\n"}, {"cable.1/name", "(null)\n"}};
  for (const auto &f : files) {
    snprintf(path, sizeof(path), "class/extcon/%s/%s", dev_name(&edev->dev), f.file);
    memset(text, 0, sizeof(text));
    kernfs_fixture::read_text(mnt, path, text, sizeof(text));
    KT_EXPECT_STREQ(t, text, f.text);
  }
  kernfs_fixture::unmount(mnt);
  // Unwinding undoes the managed registration and frees edev before the parent itself is
  // unregistered.
  devres_unwind_device(&parent->dev);
  device_unregister(&parent->dev);
}

static const struct ktest_case extcon_cases[] = {
    KTEST_CASE(t_cable_limit),
    KTEST_CASE(t_states_and_uevents),
    KTEST_CASE(t_cable_past_table),
};
KTEST_SUITE(extcon, extcon_cases);
