// USB transceivers: the registry by type, references on the provider,
// managed lookups, and the charger model with its notifications and
// uevents.  There is no device tree here, so node lookups fail.
#include "nolvo/bug.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/extcon.h"
#include "nolvo/kobject.h"
#include "nolvo/module.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/usb_phy.h"

// Keeps registered transceivers on one list and hands them out by type with counted references,
// and reports charger changes. Registration sets up the charger fields and work item before the
// transceiver goes on the list; a lookup takes a module and a device reference that usb_put_phy or
// the managed release gives back. Charger setters only record the new type, state or limit and
// queue chg_work, which later calls the notifier chain and sends a uevent.
static LIST_HEAD(phy_list);
// Guards phy_list for adding, removing and looking up. The irqsave form restores the caller's
// interrupt state on release.
static DEFINE_SPINLOCK(phy_lock);

// The devres record behind a managed lookup. It stands for one reference pair on phy, dropped when
// the record is released.
struct phy_devm {
  struct usb_transceiver *phy;
};

// Indexed by chg_type, so the order of the strings must follow the values of the charger type
// constants, with ACA_TYPE as the last valid index.
static const char *const usb_chger_type[] = {"USB_CHARGER_UNKNOWN_TYPE", "USB_CHARGER_SDP_TYPE",
                                             "USB_CHARGER_DCP_TYPE", "USB_CHARGER_CDP_TYPE",
                                             "USB_CHARGER_ACA_TYPE"};

const char *usb_phy_type_string(int type) {
  switch (type) {
    case USB_PHY_TYPE_USB2:
      return "USB2 PHY";
    case USB_PHY_TYPE_USB3:
      return "USB3 PHY";
    default:
      return "UNKNOWN PHY TYPE";
  }
}

// The caller must hold phy_lock. The first entry of the type wins, and a miss gives
// ERR_PTR(-ENODEV) rather than null, so results are tested with IS_ERR.
static struct usb_transceiver *__usb_find_phy(struct list_head *list, int type) {
  struct usb_transceiver *phy;
  list_for_each_entry(phy, list, head) {
    if (phy->type == type) return phy;
  }
  return (struct usb_transceiver *)ERR_PTR(-ENODEV);
}

// ---- the charger model ----------------------------------------------------------------------------

static void usb_phy_set_default_current(struct usb_transceiver *usb_phy) {
  // Overwrites every limit, including a maximum lowered through usb_phy_set_charger_current, so
  // the next charger starts from the defaults.
  usb_phy->chg_cur.sdp_min = DEFAULT_SDP_CUR_MIN;
  usb_phy->chg_cur.sdp_max = DEFAULT_SDP_CUR_MAX;
  usb_phy->chg_cur.dcp_min = DEFAULT_DCP_CUR_MIN;
  usb_phy->chg_cur.dcp_max = DEFAULT_DCP_CUR_MAX;
  usb_phy->chg_cur.cdp_min = DEFAULT_CDP_CUR_MIN;
  usb_phy->chg_cur.cdp_max = DEFAULT_CDP_CUR_MAX;
  usb_phy->chg_cur.aca_min = DEFAULT_ACA_CUR_MIN;
  usb_phy->chg_cur.aca_max = DEFAULT_ACA_CUR_MAX;
}

// Picks the pair of limits that belongs to the current charger type; an unknown type yields 0 and
// 0, meaning no current may be drawn.
void usb_phy_get_charger_current(struct usb_transceiver *usb_phy, unsigned int *min, unsigned int *max) {
  switch (usb_phy->chg_type) {
    case SDP_TYPE:
      *min = usb_phy->chg_cur.sdp_min;
      *max = usb_phy->chg_cur.sdp_max;
      break;
    case DCP_TYPE:
      *min = usb_phy->chg_cur.dcp_min;
      *max = usb_phy->chg_cur.dcp_max;
      break;
    case CDP_TYPE:
      *min = usb_phy->chg_cur.cdp_min;
      *max = usb_phy->chg_cur.cdp_max;
      break;
    case ACA_TYPE:
      *min = usb_phy->chg_cur.aca_min;
      *max = usb_phy->chg_cur.aca_max;
      break;
    default:
      *min = 0;
      *max = 0;
      break;
  }
}

// Reads the state when it runs, not when it was queued. If the charger goes present and then
// absent before the work starts, listeners get a single report, for absent.
static void usb_phy_notify_charger_work(struct work_item *work) {
  struct usb_transceiver *usb_phy = container_of(work, struct usb_transceiver, chg_work);
  unsigned int min, max;
  // 50 bytes hold the longest strings: the state text takes at most 37 characters and the type
  // text 41, plus the terminator.
  char uchger_state[50] = {0};
  char uchger_type[50] = {0};
  char *envp[] = {uchger_state, uchger_type, nullptr};

  switch (usb_phy->chg_state) {
    case USB_CHARGER_PRESENT:
      usb_phy_get_charger_current(usb_phy, &min, &max);
      // Listeners receive the maximum current as the event value; min is fetched but not passed
      // on. They run in an atomic chain and must not sleep.
      atomic_notifier_call_chain(&usb_phy->notifier, max, usb_phy);
      snprintf(uchger_state, sizeof(uchger_state), "USB_CHARGER_STATE=%s", "USB_CHARGER_PRESENT");
      break;
    case USB_CHARGER_ABSENT:
      // The limits are reset before the chain is called, so a listener that reads them back
      // already sees the defaults. The event value 0 tells it to stop drawing.
      usb_phy_set_default_current(usb_phy);
      atomic_notifier_call_chain(&usb_phy->notifier, 0, usb_phy);
      snprintf(uchger_state, sizeof(uchger_state), "USB_CHARGER_STATE=%s", "USB_CHARGER_ABSENT");
      break;
    default:
      dev_warn(usb_phy->dev, "Unknown USB charger state: %d\n", usb_phy->chg_state);
      // Neither the chain nor the uevent is reached for any other state, such as the initial
      // USB_CHARGER_DEFAULT.
      return;
  }
  int type = usb_phy->chg_type;
  // Keeps the index inside usb_chger_type: a value below 0 or above ACA_TYPE is reported as the
  // unknown type.
  if (type < 0 || type > ACA_TYPE) type = UNKNOWN_TYPE;
  snprintf(uchger_type, sizeof(uchger_type), "USB_CHARGER_TYPE=%s", usb_chger_type[type]);
  kobject_uevent_env(&usb_phy->dev->kobj, KOBJ_CHANGE, envp);
}

// Probes the cable detector in the order SDP, CDP, DCP, ACA and takes the first that is on. The
// test is "> 0" because a negative result is an error, which counts as not attached. With no edev
// the outcome is unknown type and absent.
static void __usb_phy_get_charger_type(struct usb_transceiver *usb_phy) {
  if (usb_phy->edev && extcon_get_state(usb_phy->edev, EXTCON_CHG_USB_SDP) > 0) {
    usb_phy->chg_type = SDP_TYPE;
    usb_phy->chg_state = USB_CHARGER_PRESENT;
  } else if (usb_phy->edev && extcon_get_state(usb_phy->edev, EXTCON_CHG_USB_CDP) > 0) {
    usb_phy->chg_type = CDP_TYPE;
    usb_phy->chg_state = USB_CHARGER_PRESENT;
  } else if (usb_phy->edev && extcon_get_state(usb_phy->edev, EXTCON_CHG_USB_DCP) > 0) {
    usb_phy->chg_type = DCP_TYPE;
    usb_phy->chg_state = USB_CHARGER_PRESENT;
  } else if (usb_phy->edev && extcon_get_state(usb_phy->edev, EXTCON_CHG_USB_ACA) > 0) {
    usb_phy->chg_type = ACA_TYPE;
    usb_phy->chg_state = USB_CHARGER_PRESENT;
  } else {
    usb_phy->chg_type = UNKNOWN_TYPE;
    usb_phy->chg_state = USB_CHARGER_ABSENT;
  }
  schedule_work(&usb_phy->chg_work);
}

// Changes only the maximum of the present charger type, capped at that type's limit. With an
// unknown type nothing is stored or reported.
void usb_phy_set_charger_current(struct usb_transceiver *usb_phy, unsigned int mA) {
  switch (usb_phy->chg_type) {
    case SDP_TYPE:
      // The request is compared before it is capped, so asking for the value already in force
      // queues no work.
      if (usb_phy->chg_cur.sdp_max == mA) return;
      usb_phy->chg_cur.sdp_max = mA > DEFAULT_SDP_CUR_MAX_SS ? DEFAULT_SDP_CUR_MAX_SS : mA;
      break;
    case DCP_TYPE:
      if (usb_phy->chg_cur.dcp_max == mA) return;
      usb_phy->chg_cur.dcp_max = mA > DEFAULT_DCP_CUR_MAX ? DEFAULT_DCP_CUR_MAX : mA;
      break;
    case CDP_TYPE:
      if (usb_phy->chg_cur.cdp_max == mA) return;
      usb_phy->chg_cur.cdp_max = mA > DEFAULT_CDP_CUR_MAX ? DEFAULT_CDP_CUR_MAX : mA;
      break;
    case ACA_TYPE:
      if (usb_phy->chg_cur.aca_max == mA) return;
      usb_phy->chg_cur.aca_max = mA > DEFAULT_ACA_CUR_MAX ? DEFAULT_ACA_CUR_MAX : mA;
      break;
    default:
      return;
  }
  schedule_work(&usb_phy->chg_work);
}

// Does nothing for an unchanged state or when the transceiver has no charger_detect callback. The
// type is settled before the work is queued, because the work reports both.
void usb_phy_set_charger_state(struct usb_transceiver *usb_phy, int state) {
  if (usb_phy->chg_state == state || !usb_phy->charger_detect) return;
  usb_phy->chg_state = state;
  if (usb_phy->chg_state == USB_CHARGER_PRESENT)
    usb_phy->chg_type = usb_phy->charger_detect(usb_phy);
  else
    usb_phy->chg_type = UNKNOWN_TYPE;
  schedule_work(&usb_phy->chg_work);
}

void usb_phy_set_event(struct usb_transceiver *x, unsigned long event) { x->last_event = (int)event; }

static void usb_add_extcon(struct usb_transceiver *x) {
  x->chg_type = UNKNOWN_TYPE;
  x->chg_state = USB_CHARGER_DEFAULT;
  usb_phy_set_default_current(x);
  // Must come before the detection below, which may queue this work at once.
  INIT_WORK(&x->chg_work, usb_phy_notify_charger_work);
  // Without a type_nb callback the state stays at its default and no first report is queued.
  if (x->type_nb.notifier_call) __usb_phy_get_charger_type(x);
}

// ---- registration ---------------------------------------------------------------------------------

int usb_add_phy(struct usb_transceiver *x, int type) {
  // A successful add sets the type, so adding the same object twice ends here with -EINVAL.
  if (x->type != USB_PHY_TYPE_UNDEFINED) {
    dev_err(x->dev, "not accepting initialized PHY %s\n", x->label);
    return -EINVAL;
  }
  usb_add_extcon(x);
  x->notifier.head = nullptr;

  int ret = 0;
  unsigned long flags;
  spin_lock_irqsave(&phy_lock, flags);
  struct usb_transceiver *phy;
  // The search and the insertion share one hold of the lock; otherwise two callers adding the same
  // type could both find it free.
  list_for_each_entry(phy, &phy_list, head) {
    if (phy->type == type) {
      ret = -EBUSY;
      dev_err(x->dev, "transceiver type %s already exists\n", usb_phy_type_string(type));
      goto out;
    }
  }
  // Set only once the type is known to be free, so after -EBUSY the object still counts as
  // uninitialized.
  x->type = type;
  list_add_tail(&x->head, &phy_list);
out:
  spin_unlock_irqrestore(&phy_lock, flags);
  return ret;
}

// Unlike usb_add_phy, keeps the type the caller has set and accepts several transceivers of one
// type. As entries go to the tail, usb_get_phy then finds the one added first.
int usb_add_phy_dev(struct usb_transceiver *x) {
  if (!x->dev) {
    dev_err(x->dev, "no device provided for PHY\n");
    return -EINVAL;
  }
  usb_add_extcon(x);
  x->notifier.head = nullptr;
  unsigned long flags;
  spin_lock_irqsave(&phy_lock, flags);
  list_add_tail(&x->head, &phy_list);
  spin_unlock_irqrestore(&phy_lock, flags);
  return 0;
}

// Only takes x off the list; references already handed out stay with their holders. x must be on
// the list, and its type is left as it was.
void usb_remove_phy(struct usb_transceiver *x) {
  if (!x) return;
  unsigned long flags;
  spin_lock_irqsave(&phy_lock, flags);
  list_del(&x->head);
  spin_unlock_irqrestore(&phy_lock, flags);
}

// The references are taken while phy_lock is held, so the entry cannot be unlinked between being
// found and being pinned. Every success must be paired with one usb_put_phy.
struct usb_transceiver *usb_get_phy(int type) {
  unsigned long flags;
  spin_lock_irqsave(&phy_lock, flags);
  struct usb_transceiver *phy = __usb_find_phy(&phy_list, type);
  if (IS_ERR(phy) || !try_module_get(phy->owner)) {
    pr_debug("PHY: unable to find transceiver of type %s\n", usb_phy_type_string(type));
    // The entry was found but its module is going away, so this is reported like a missing
    // transceiver.
    if (!IS_ERR(phy)) phy = (struct usb_transceiver *)ERR_PTR(-ENODEV);
    goto err0;
  }
  get_device(phy->dev);
err0:
  spin_unlock_irqrestore(&phy_lock, flags);
  return phy;
}

// Drops the device first and the module last, since releasing the device may still run code of
// that module. Null is ignored, but an error pointer from a failed lookup must not be passed.
void usb_put_phy(struct usb_transceiver *x) {
  if (!x) return;
  put_device(x->dev);
  module_put(x->owner);
}

// ---- managed lookups ------------------------------------------------------------------------------

static void devm_usb_phy_release(struct device *, void *res) {
  struct phy_devm *devm = (struct phy_devm *)res;
  usb_put_phy(devm->phy);
}

// Matches on the stored pointer, so releasing one transceiver leaves the device's records for
// others alone.
static int devm_usb_phy_match(struct device *, void *res, void *match_data) {
  struct phy_devm *devm = (struct phy_devm *)res;
  return devm->phy == match_data;
}

// The record is allocated before the lookup, so once the references are held nothing can fail and
// leak them.
struct usb_transceiver *devm_usb_get_phy(struct device *dev, int type) {
  struct phy_devm *ptr = (struct phy_devm *)devres_alloc(devm_usb_phy_release, sizeof(*ptr), GFP_KERNEL);
  if (!ptr) return (struct usb_transceiver *)ERR_PTR(-ENOMEM);
  struct usb_transceiver *phy = usb_get_phy(type);
  if (!IS_ERR(phy)) {
    ptr->phy = phy;
    devres_add(dev, ptr);
  } else {
    // Frees the record without running its release callback; no reference was taken.
    devres_free(ptr);
  }
  return phy;
}

// Gives the references back before the device goes away, through devm_usb_phy_release. A nonzero
// result means dev holds no record for this phy.
void devm_usb_put_phy(struct device *dev, struct usb_transceiver *phy) {
  int r = devres_release(dev, devm_usb_phy_release, devm_usb_phy_match, phy);
  if (r) WARN_ONCE(1, "%s %s: couldn't find PHY resource\n", dev_driver_string(dev), dev_name(dev));
}

struct usb_transceiver *devm_usb_get_phy_by_phandle(struct device *dev, const char *, u8) {
  // Tells a device with no node of either kind (-EINVAL) from one whose node cannot be resolved
  // (-ENODEV).
  if (!dev->of_node && !dev->fwnode) return (struct usb_transceiver *)ERR_PTR(-EINVAL);
  return (struct usb_transceiver *)ERR_PTR(-ENODEV);
}

// Ends in an error on every path: -ENOMEM if the record cannot be allocated, otherwise -ENODEV.
// The notifier block is ignored.
struct usb_transceiver *devm_usb_get_phy_by_node(struct device *, void *, struct notifier_block *) {
  void *res = devres_alloc(devm_usb_phy_release, sizeof(struct phy_devm), GFP_KERNEL);
  if (!res) return (struct usb_transceiver *)ERR_PTR(-ENOMEM);
  devres_free(res);
  return (struct usb_transceiver *)ERR_PTR(-ENODEV);
}
