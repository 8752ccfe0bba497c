// Root-hub PHYs: the generic PHYs of a host controller, driven as a group.
// An empty list (no list at all) is accepted by every call and succeeds.
#include "nolvo/errno.h"
#include "nolvo/list.h"
#include "nolvo/phy.h"
#include "nolvo/slab.h"
#include "nolvo/usb_hcd.h"

// Fans each call out over a circular list of PHYs: init and power-on walk it forwards and undo the
// earlier ones in reverse on failure, while power-off walks it backwards. The head is itself one
// of these structures, but the walks skip it and its phy is not used. usb_phy_roothub_alloc
// returns null, which the group calls take as nothing to do. PHYs are initialised before they are
// powered on and powered off before they are exited, an order that suspend and resume keep.
struct usb_phy_roothub {
  struct phy *phy;
  struct list_head list;
};

// The firmware describes no root-hub PHYs on this platform, so the list is
// always empty: no list.
struct usb_phy_roothub *usb_phy_roothub_alloc(struct device *) { return nullptr; }

static bool may_wake(struct device *dev) { return dev->power.can_wakeup && dev->power.should_wakeup; }

static struct list_head *entries(struct usb_phy_roothub *rh) { return &rh->list; }

int usb_phy_roothub_init(struct usb_phy_roothub *rh) {
  if (!rh) return 0;
  struct usb_phy_roothub *e;
  int err = 0;
  list_for_each_entry(e, entries(rh), list) {
    err = phy_init(e->phy);
    if (err) break;
  }
  // On failure e still points at the PHY that refused, so the loop below starts at its
  // predecessor. If the first one failed, that is the head and nothing is exited.
  if (!err) return 0;
  // Exit those already initialised, in reverse order.
  for (e = list_prev_entry(e, list); &e->list != entries(rh); e = list_prev_entry(e, list)) phy_exit(e->phy);
  return err;
}

int usb_phy_roothub_exit(struct usb_phy_roothub *rh) {
  if (!rh) return 0;
  int ret = 0;
  struct usb_phy_roothub *e;
  list_for_each_entry(e, entries(rh), list) {
    int err = phy_exit(e->phy);
    // One failing PHY doesn't stop the rest from being exited; the last error is returned.
    if (err) ret = err;
  }
  return ret;
}

int usb_phy_roothub_set_mode(struct usb_phy_roothub *rh, int mode) {
  if (!rh) return 0;
  struct usb_phy_roothub *e;
  int err = 0;
  list_for_each_entry(e, entries(rh), list) {
    err = phy_set_mode(e->phy, mode);
    if (err) break;
  }
  if (!err) return 0;
  for (e = list_prev_entry(e, list); &e->list != entries(rh); e = list_prev_entry(e, list)) phy_power_off(e->phy);
  return err;
}

int usb_phy_roothub_calibrate(struct usb_phy_roothub *rh) {
  if (!rh) return 0;
  struct usb_phy_roothub *e;
  list_for_each_entry(e, entries(rh), list) {
    int err = phy_calibrate(e->phy);
    if (err) return err;
  }
  return 0;
}

int usb_phy_roothub_power_on(struct usb_phy_roothub *rh) {
  if (!rh) return 0;
  struct usb_phy_roothub *e;
  int err = 0;
  list_for_each_entry(e, entries(rh), list) {
    err = phy_power_on(e->phy);
    if (err) break;
  }
  if (!err) return 0;
  for (e = list_prev_entry(e, list); &e->list != entries(rh); e = list_prev_entry(e, list)) phy_power_off(e->phy);
  return err;
}

void usb_phy_roothub_power_off(struct usb_phy_roothub *rh) {
  if (!rh) return;
  struct usb_phy_roothub *e;
  list_for_each_entry_reverse(e, entries(rh), list) phy_power_off(e->phy);
}

int usb_phy_roothub_suspend(struct device *controller_dev, struct usb_phy_roothub *rh) {
  usb_phy_roothub_power_off(rh);
  // A controller that may wake the system keeps its PHYs initialised, only powered off.
  if (!may_wake(controller_dev)) usb_phy_roothub_exit(rh);
  return 0;
}

int usb_phy_roothub_resume(struct device *controller_dev, struct usb_phy_roothub *rh) {
  int err;
  // Mirrors the choice made at suspend, so the wake-up setting has to be the same in both calls or
  // init and exit no longer pair up.
  bool reinit = !may_wake(controller_dev);
  if (reinit) {
    err = usb_phy_roothub_init(rh);
    if (err) return err;
  }
  err = usb_phy_roothub_power_on(rh);
  // Undoes only an init done by this call.
  if (err && reinit) usb_phy_roothub_exit(rh);
  return err;
}
