// The USB notifier chain: a listener sees a controller's bus come and go
// with the bus as the data, device events with the device, and nothing
// once it has left the chain.
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/notifier.h"
#include "model_hcd.h"

namespace {

struct event {
  unsigned long action;
  void *data;
};
event events[8];
int nevents;

int listener(struct notifier_block *, unsigned long action, void *data) {
  if (nevents < (int)ARRAY_SIZE(events)) events[nevents] = {action, data};
  nevents++;
  return NOTIFY_OK;
}
struct notifier_block nb = {listener, nullptr, 0};

void t_bus_events(struct ktest *t) {
  nevents = 0;
  usb_register_notify(&nb);
  struct model_hcd *m = model_hcd_create(HCD_USB2 | HCD_BH | HCD_DMA, false);
  KT_ASSERT_TRUE(t, m != nullptr);
  struct usb_bus *bus = &m->hcd->self;
  KT_EXPECT_EQ(t, model_hcd_add(m), 0);
  // The bus, then its root hub as the generic driver takes it.
  KT_EXPECT_EQ(t, nevents, 2);
  KT_EXPECT_EQ(t, events[0].action, (unsigned long)USB_BUS_ADD);
  KT_EXPECT_TRUE(t, events[0].data == bus);
  KT_EXPECT_EQ(t, events[1].action, (unsigned long)USB_DEVICE_ADD);
  KT_EXPECT_TRUE(t, events[1].data == bus->root_hub);
  model_hcd_remove(m);
  KT_EXPECT_EQ(t, nevents, 4);
  KT_EXPECT_EQ(t, events[2].action, (unsigned long)USB_DEVICE_REMOVE);
  KT_EXPECT_EQ(t, events[3].action, (unsigned long)USB_BUS_REMOVE);
  KT_EXPECT_TRUE(t, events[3].data == bus);

  // A made-up device: an empty list of open files, as usb_alloc_dev leaves it (the device files listen too).
  static struct usb_device udev;
  INIT_LIST_HEAD(&udev.filelist);
  usb_notify_device_added(&udev);
  usb_notify_device_removed(&udev);
  KT_EXPECT_EQ(t, nevents, 6);
  KT_EXPECT_EQ(t, events[4].action, (unsigned long)USB_DEVICE_ADD);
  KT_EXPECT_EQ(t, events[5].action, (unsigned long)USB_DEVICE_REMOVE);
  KT_EXPECT_TRUE(t, events[5].data == &udev);

  usb_unregister_notify(&nb);
  usb_notify_device_added(&udev);
  KT_EXPECT_EQ(t, nevents, 6);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_bus_events),
};

} // namespace

KTEST_SUITE(usb_notify, cases);
