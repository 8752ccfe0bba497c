// The hub driver "hub": bound to every hub interface, root hubs included.
// Its status URB and the event work on "usb_hub_wq" find port changes; the
// port side debounces, resets, addresses and reads new devices (both
// enumeration schemes, bounded retries with a power cycle), registers and
// disconnects them, and keeps the device state machine.  Device resets,
// authorisation, port claims and logical removal sit on top.
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/kobject.h"
#include "nolvo/moduleparam.h"
#include "nolvo/printk.h"
#include "nolvo/random.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"
#include "nolvo/timer.h"
#include "nolvo/usb_hub.h"
#include "nolvo/usb_phy.h"
#include "nolvo/kdev_t.h"
#include "usb_internal.h"

#undef MODULE_PARAM_PREFIX
// The prefix replaces whatever kobject and module headers set up, so the four parameters below
// appear under usbcore and not under the name of this object.
#define MODULE_PARAM_PREFIX "usbcore."

// These two select the enumeration scheme in use_new_scheme, which reads them on every attempt. As
// both are registered with mode 0644, a change made at run time affects the next device that is
// initialised, not those already enumerated.
bool usbcore_old_scheme_first = false;
bool usbcore_use_both_schemes = true;
// Registered read-only (0444): hub_configure and hub_activate look at it once to start the LED
// cycle, so a later change could not start it on hubs already bound.
bool usbcore_blinkenlights = false;
// Applies to the 64-byte descriptor read at address 0 in get_bmaxpacketsize0. The later descriptor
// reads do not use it.
int usbcore_initial_descriptor_timeout = USB_CTRL_GET_TIMEOUT;
module_param_named(old_scheme_first, usbcore_old_scheme_first, bool, 0644);
module_param_named(use_both_schemes, usbcore_use_both_schemes, bool, 0644);
module_param_named(blinkenlights, usbcore_blinkenlights, bool, 0444);
module_param_named(initial_descriptor_timeout, usbcore_initial_descriptor_timeout, int, 0644);

// Guards the device state, the ports' child pointers where they are set or cleared, and the moment
// a hub loses its maxchild and interface data. usb_set_device_state walks the whole subtree below
// a hub under it, so the code holding it must not sleep.
static DEFINE_SPINLOCK(device_state_lock);
static struct workqueue *hub_wq;
// Number of bound high-speed hubs, raised in hub_probe and lowered in hub_disconnect.
// hub_port_connect uses it to decide whether telling the user about a faster port makes sense.
static int highspeed_hubs;

// Debounce times in milliseconds: poll every 25, accept after 100 without a change, give up at
// 2000.
#define HUB_DEBOUNCE_TIMEOUT 2000
#define HUB_DEBOUNCE_STEP 25
#define HUB_DEBOUNCE_STABLE 100
#define PORT_RESET_TRIES 5
// The retry counts nest: hub_port_connect makes up to 4 attempts, each attempt passes up to 2
// times through the address and descriptor steps of hub_port_init, and each pass tries the address
// up to 2 times. One dead device can therefore cost many timeouts while address0_mutex is held.
#define PORT_INIT_TRIES 4
#define GET_DESCRIPTOR_TRIES 2
#define SET_ADDRESS_TRIES 2
// Reset waits in milliseconds. A root port starts with 60, a port of an external hub with 10, a
// warm reset from port_event with 50; HUB_LONG_RESET_TIME is what the wait grows to and what later
// reset tries begin with.
#define HUB_ROOT_RESET_TIME 60
#define HUB_SHORT_RESET_TIME 10
#define HUB_BH_RESET_TIME 50
#define HUB_LONG_RESET_TIME 200
#define HUB_RESET_TIMEOUT 800
#define USB_STS_RETRIES 5
#define USB_STS_TIMEOUT 1000

#define LED_CYCLE_PERIOD 66  // jiffies: two thirds of a second
// The blinking modes come in pairs. led_work shows the colour of the current mode and stores its
// partner, so an indicator alternates on each run of the work.
enum { INDICATOR_AUTO = 0, INDICATOR_CYCLE, INDICATOR_GREEN_BLINK, INDICATOR_GREEN_BLINK_OFF, INDICATOR_AMBER_BLINK,
       INDICATOR_AMBER_BLINK_OFF, INDICATOR_ALT_BLINK, INDICATOR_ALT_BLINK_OFF };
// Selector values as sent to the hub: set_port_led puts them in the high byte of the request's
// index.
enum { HUB_LED_AUTO = 0, HUB_LED_AMBER = 1, HUB_LED_GREEN = 2, HUB_LED_OFF = 3 };
static int hub_port_debounce(struct usb_hub *hub, int port1, bool must_be_connected);
static bool descriptors_changed(struct usb_device *udev, struct usb_device_descriptor *old_device_descriptor,
                                struct usb_bos_set *old_bos);

// Device number and endpoint are left zero in the pipe, so the request goes to endpoint 0 at
// address 0, where a device listens after a reset and before it has its own address.
static inline unsigned int usb_sndaddr0pipe() { return PIPE_CONTROL << 30; }
static inline unsigned int usb_rcvaddr0pipe() { return (PIPE_CONTROL << 30) | USB_DIR_IN; }
static inline bool hub_is_superspeed(struct usb_device *hdev) { return hdev->descriptor.bDeviceProtocol == 3; }
static inline bool hub_is_superspeedplus(struct usb_device *hdev) {
  return hdev->descriptor.bDeviceProtocol == 3 && hdev->bos && hdev->bos->ssp_cap;
}
static inline bool hub_is_wusb(struct usb_hub *hub) { return hub->hdev->wusb; }
// Ports are numbered from 1 in requests, bitmaps and udev->portnum, but from 0 in the ports and
// indicator arrays. Neither this helper nor port_dev checks the range, so port1 must lie in
// 1..maxchild.
static inline struct usb_port *port_of(struct usb_hub *hub, int port1) { return hub->ports[port1 - 1]; }
static inline struct device *port_dev(struct usb_hub *hub, int port1) { return &hub->ports[port1 - 1]->dev; }

// Gives null for anything that is not a working hub: no device, no active configuration, or
// maxchild 0. hub_disconnect relies on this: once it has zeroed maxchild and the interface data,
// later lookups find no hub, so callers must be ready for null.
struct usb_hub *usb_hub_to_struct_hub(struct usb_device *hdev) {
  if (!hdev || !hdev->actconfig || !hdev->maxchild) return nullptr;
  struct usb_interface *intf = hdev->actconfig->interface[0];
  if (!intf) return nullptr;
  return (struct usb_hub *)usb_get_intfdata(intf);
}

// ---- device states ------------------------------------------------------------------------------

static void recursively_mark_notattached(struct usb_device *udev) {
  // Depth first, so a device's children are marked before the device itself. For a device without
  // ports the lookup yields null and the loop does not run. The caller holds device_state_lock,
  // which keeps the child pointers still during the walk.
  struct usb_hub *hub = usb_hub_to_struct_hub(udev);
  for (int i = 0; hub && i < udev->maxchild; i++)
    if (hub->ports[i]->child) recursively_mark_notattached(hub->ports[i]->child);
  udev->state = USB_STATE_NOTATTACHED;
}

// The single gate for state changes. NOTATTACHED is final, since later requests for another state
// are ignored, and entering it takes the whole subtree along. All other moves set just this
// device, and also update its wake-up ability and its active time. For example, a resume at jiffy
// 1000 subtracts 1000 and a suspend at jiffy 1500 adds 1500, leaving 500 more active jiffies.
void usb_set_device_state(struct usb_device *udev, int new_state) {
  unsigned long flags;
  spin_lock_irqsave(&device_state_lock, flags);
  if (udev->state == USB_STATE_NOTATTACHED) {
    ;  // a device that is gone stays gone
  } else if (new_state != USB_STATE_NOTATTACHED) {
    // Root hubs have no parent and keep the wake-up ability they were given. For others it follows
    // the configuration: entering CONFIGURED takes it from the configuration's remote wake-up
    // attribute unless a quirk forbids it, and a fall back to an earlier state such as ADDRESS
    // clears it.
    if (udev->parent) {
      bool wakeup;
      if (udev->state == USB_STATE_SUSPENDED || new_state == USB_STATE_SUSPENDED)
        wakeup = udev->dev.power.can_wakeup;  // suspend transitions leave it
      else if (new_state == USB_STATE_CONFIGURED)
        wakeup = (udev->quirks & USB_QUIRK_IGNORE_REMOTE_WAKEUP) ? false
                 : (udev->actconfig && (udev->actconfig->desc.bmAttributes & USB_CONFIG_ATT_WAKEUP));
      else
        wakeup = false;
      udev->dev.power.can_wakeup = wakeup;
    }
    // Time out of the suspended state adds up in active_duration.
    if (udev->state == USB_STATE_SUSPENDED && new_state != USB_STATE_SUSPENDED)
      udev->active_duration -= jiffies;
    else if (new_state == USB_STATE_SUSPENDED && udev->state != USB_STATE_SUSPENDED)
      udev->active_duration += jiffies;
    udev->state = new_state;
  } else {
    recursively_mark_notattached(udev);
  }
  spin_unlock_irqrestore(&device_state_lock, flags);
}

// ---- hub and port requests ------------------------------------------------------------------------

static int get_hub_descriptor(struct usb_device *hdev, struct usb_hub_descriptor *desc) {
  int i, ret, size;
  unsigned int dtype;
  if (hub_is_superspeed(hdev)) {
    dtype = USB_DT_SS_HUB;
    size = 12;
  } else {
    dtype = USB_DT_HUB;
    size = (int)sizeof(struct usb_hub_descriptor);
  }
  for (i = 0; i < 3; i++) {
    ret = usb_control_msg(hdev, usb_rcvctrlpipe(hdev, 0), USB_REQ_GET_DESCRIPTOR, USB_DIR_IN | USB_RT_HUB,
                          (u16)(dtype << 8), 0, desc, (u16)size, USB_CTRL_GET_TIMEOUT);
    if (hub_is_superspeed(hdev)) {
      if (ret == size) return ret;
    } else if (ret >= 9) {
      // The whole descriptor holds 7 bytes, the removable bits and the power mask.
      if (ret < 7 + desc->bNbrPorts / 8 + 1) return -EMSGSIZE;
      return ret;
    }
  }
  return -EINVAL;
}

static int clear_hub_feature(struct usb_device *hdev, int feature) {
  return usb_control_msg(hdev, usb_sndctrlpipe(hdev, 0), USB_REQ_CLEAR_FEATURE, USB_RT_HUB, (u16)feature, 0,
                         nullptr, 0, 1000);
}

static int usb_clear_port_feature(struct usb_device *hdev, int port1, int feature) {
  return usb_control_msg(hdev, usb_sndctrlpipe(hdev, 0), USB_REQ_CLEAR_FEATURE, USB_RT_PORT, (u16)feature,
                         (u16)port1, nullptr, 0, 1000);
}

static int set_port_feature(struct usb_device *hdev, int port1, int feature) {
  return usb_control_msg(hdev, usb_sndctrlpipe(hdev, 0), USB_REQ_SET_FEATURE, USB_RT_PORT, (u16)feature,
                         (u16)port1, nullptr, 0, 1000);
}

static int get_hub_status(struct usb_device *hdev, void *data) {
  int i, status = -ETIMEDOUT;
  // A timeout or a stall is tried again, five times at most. Starting with -ETIMEDOUT is what lets
  // the loop enter the first time; any other error or a success ends it.
  for (i = 0; i < USB_STS_RETRIES && (status == -ETIMEDOUT || status == -EPIPE); i++)
    status = usb_control_msg(hdev, usb_rcvctrlpipe(hdev, 0), USB_REQ_GET_STATUS, USB_DIR_IN | USB_RT_HUB, 0, 0,
                             data, 4, USB_STS_TIMEOUT);
  return status;
}

static int get_port_status(struct usb_device *hdev, int port1, void *data, u16 value, u16 length) {
  int i, status = -ETIMEDOUT;
  for (i = 0; i < USB_STS_RETRIES && (status == -ETIMEDOUT || status == -EPIPE); i++)
    status = usb_control_msg(hdev, usb_rcvctrlpipe(hdev, 0), USB_REQ_GET_STATUS, USB_DIR_IN | USB_RT_PORT, value,
                             (u16)port1, data, length, USB_STS_TIMEOUT);
  return status;
}

// Reads a port's status into the hub's shared buffer and copies the fields out before status_mutex
// is dropped, so two readers cannot mix their answers. Type 0 asks for 4 bytes, type 2 for 8,
// which add the extended status with lane and speed data. The outputs are written on success
// alone, so callers preset them.
static int hub_ext_port_status(struct usb_hub *hub, int port1, int type, u16 *status, u16 *change, u32 *ext_status) {
  u16 len = type == 2 ? 8 : 4;
  mutex_lock(&hub->status_mutex);
  int ret = get_port_status(hub->hdev, port1, &hub->status->port, (u16)type, len);
  if (ret < len) {
    if (ret != -ENODEV) dev_err(hub->intfdev, "%s failed (err = %d)\n", "hub_ext_port_status", ret);
    // A short answer is not an error code in itself; it becomes -EIO so that callers need to test
    // for negative values only.
    if (ret >= 0) ret = -EIO;
  } else {
    *status = hub->status->port.wPortStatus;
    *change = hub->status->port.wPortChange;
    if (type == 2 && ext_status) *ext_status = hub->status->port.dwExtPortStatus;
    ret = 0;
  }
  mutex_unlock(&hub->status_mutex);
  return ret;
}

static int hub_port_status(struct usb_hub *hub, int port1, u16 *status, u16 *change) {
  return hub_ext_port_status(hub, port1, 0, status, change, nullptr);
}

static int hub_hub_status(struct usb_hub *hub, u16 *status, u16 *change) {
  // The same buffer serves hub and port status, hence the same mutex as in hub_ext_port_status.
  mutex_lock(&hub->status_mutex);
  int ret = get_hub_status(hub->hdev, &hub->status->hub);
  if (ret < 0) {
    if (ret != -ENODEV) dev_err(hub->intfdev, "%s failed (err = %d)\n", "hub_hub_status", ret);
  } else {
    *status = hub->status->hub.wHubStatus;
    *change = hub->status->hub.wHubChange;
    ret = 0;
  }
  mutex_unlock(&hub->status_mutex);
  return ret;
}

// ---- power ---------------------------------------------------------------------------------------

static unsigned int hub_power_on_good_delay(struct usb_hub *hub) {
  // The descriptor counts in units of 2 ms. A value of 10 means 20 ms, which an external hub has
  // raised to 100, while a value of 75 gives 150 ms and is kept.
  unsigned int delay = hub->descriptor->bPwrOn2PwrGood * 2u;
  if (!hub->hdev->parent) return delay;  // root hubs: as they say
  return delay > 100 ? delay : 100;
}

int usb_hub_set_port_power(struct usb_device *hdev, struct usb_hub *hub, int port1, bool set) {
  int ret = set ? set_port_feature(hdev, port1, USB_PORT_FEAT_POWER)
                : usb_clear_port_feature(hdev, port1, USB_PORT_FEAT_POWER);
  // The bitmap changes after the hub has accepted the request, so a refused request leaves
  // power_bits as it was. hub_power_on later replays these bits to the ports.
  if (ret) return ret;
  if (set)
    set_bit((unsigned int)port1, hub->power_bits);
  else
    clear_bit((unsigned int)port1, hub->power_bits);
  return 0;
}

// Brings each port to the state noted in power_bits, which means that ports switched off on
// purpose are told to stay off, even after an over-current event. Without do_delay the caller must
// wait for the power to settle itself, as the first stage of hub_activate does with delayed work.
static void hub_power_on(struct usb_hub *hub, bool do_delay) {
  for (int port1 = 1; port1 <= hub->hdev->maxchild; port1++) {
    if (test_bit((unsigned int)port1, hub->power_bits))
      set_port_feature(hub->hdev, port1, USB_PORT_FEAT_POWER);
    else
      usb_clear_port_feature(hub->hdev, port1, USB_PORT_FEAT_POWER);
  }
  if (do_delay) msleep(hub_power_on_good_delay(hub));
}

static bool hub_switches_port_power(struct usb_hub *hub) {
  // The field tells whether power is switched for all ports together or for each one; both values
  // lie below HUB_CHAR_NO_LPSM, and the values from there on mean no switching.
  return (hub->descriptor->wHubCharacteristics & HUB_CHAR_LPSM) < HUB_CHAR_NO_LPSM;
}

// Estimates the current left on a hub with a limited supply; 0 also means that no limit applies.
// Example: a bus-powered hub has 500 mA and uses 100 itself. A configured high-speed child with
// bMaxPower 50 draws 50 * 2 = 100 mA and an unconfigured one counts as 100, so 200 mA remain.
// SuperSpeed units are 8 mA instead of 2. Exceeding the budget causes warnings, not a refusal.
static int hub_power_remaining(struct usb_hub *hub) {
  struct usb_device *hdev = hub->hdev;
  if (!hub->limited_power) return 0;
  int remaining = hdev->bus_mA - hub->descriptor->bHubContrCurrent;
  for (int port1 = 1; port1 <= hdev->maxchild; ++port1) {
    struct usb_port *port = port_of(hub, port1);
    struct usb_device *udev = port->child;
    if (!udev) continue;
    unsigned int unit_load = udev->speed >= USB_SPEED_SUPER ? 150 : 100;
    int delta;
    if (udev->actconfig)
      delta = udev->actconfig->desc.bMaxPower * (udev->speed >= USB_SPEED_SUPER ? 8 : 2);
    else if (port1 != hdev->bus->otg_port || hdev->parent)
      delta = (int)unit_load;
    else
      delta = 8;
    if (delta > (int)hub->mA_per_port) dev_warn(&port->dev, "%dmA is over %umA budget!\n", delta, hub->mA_per_port);
    remaining -= delta;
  }
  if (remaining < 0) {
    dev_warn(hub->intfdev, "%dmA over power budget!\n", -remaining);
    remaining = 0;
  }
  return remaining;
}

// ---- the interrupt URB and the event work -------------------------------------------------------

// The count is taken from completion context too (the interrupt URB kicks the work).
static void hub_get(struct usb_hub *hub) {
  unsigned long flags;
  local_irq_save(flags);
  hub->kref++;
  local_irq_restore(flags);
}
static void hub_put(struct usb_hub *hub) {
  unsigned long flags;
  local_irq_save(flags);
  int left = --hub->kref;
  local_irq_restore(flags);
  if (left) return;
  // These undo the references that hub_probe took on the device and the interface. The last user
  // may be the event work or a staged activation, long after hub_disconnect has returned, which is
  // why the structure is not freed there.
  usb_put_dev(hub->hdev);
  usb_put_intf(to_usb_interface(hub->intfdev));
  kfree(hub);
}

// Queues the event work together with a reference to the hub. If the work is already pending,
// queue_work refuses and the extra reference is returned at once, so each queued run owns exactly
// one, and hub_event drops it at its end.
void usb_kick_hub_wq(struct usb_device *hdev) {
  struct usb_hub *hub = usb_hub_to_struct_hub(hdev);
  if (!hub || hub->disconnected) return;
  hub_get(hub);
  if (!queue_work(hub_wq, &hub->events)) hub_put(hub);
}

void usb_wakeup_notification(struct usb_device *hdev, unsigned int portnum) {
  struct usb_hub *hub = usb_hub_to_struct_hub(hdev);
  if (!hub || portnum < 1 || (int)portnum > hdev->maxchild) return;
  set_bit(portnum, hub->wakeup_bits);
  usb_kick_hub_wq(hdev);
}

// Called from the completion handler and from the retry timer, so it uses GFP_ATOMIC. The
// quiescing test and the submission share irq_urb_lock with hub_quiesce: once that function has
// set the flag, nothing here can start the URB or arm the timer again.
static void hub_resubmit_irq_urb(struct usb_hub *hub) {
  unsigned long flags;
  spin_lock_irqsave(&hub->irq_urb_lock, flags);
  if (hub->quiescing) {
    spin_unlock_irqrestore(&hub->irq_urb_lock, flags);
    return;
  }
  int status = usb_submit_urb(hub->urb, GFP_ATOMIC);
  // These three codes mean that the device has gone or the URB is being stopped, so trying again
  // is pointless. After other failures the timer tries once more a second later; without it, the
  // hub would report no further changes.
  if (status && status != -ENODEV && status != -EPERM && status != -ESHUTDOWN) {
    dev_err(hub->intfdev, "resubmit --> %d\n", status);
    mod_timer(&hub->irq_urb_retry, jiffies + HZ);
  }
  spin_unlock_irqrestore(&hub->irq_urb_lock, flags);
}

static void hub_retry_irq_urb(struct wheel_timer *t) {
  struct usb_hub *hub = container_of(t, struct usb_hub, irq_urb_retry);
  hub_resubmit_irq_urb(hub);
}

// Completion of the status URB. On success the bytes received form a bitmap, lowest byte first, in
// which bit 0 stands for the hub and bit n for port n: the single byte 0x06 marks ports 1 and 2.
// The bits go to event_bits, the work is kicked, and the URB is sent again.
static void hub_irq(struct urb *urb) {
  struct usb_hub *hub = (struct usb_hub *)urb->context;
  int status = urb->status;
  switch (status) {
    case -ENOENT:
    case -ECONNRESET:
    case -ESHUTDOWN:
      // The URB was unlinked or the controller is shutting down, so it must not be resubmitted.
      return;
    default:
      dev_dbg(hub->intfdev, "transfer --> %d\n", status);
      // Nine errors without a success between them are answered by resubmitting alone. The tenth
      // stores the error and falls through to kick the work, where hub_event resets the hub. While
      // an error is stored, further failures do not store or kick again.
      if ((++hub->nerrors < 10) || hub->error) break;
      hub->error = status;
      [[fallthrough]];
    case 0: {
      unsigned long bits = 0;
      for (unsigned int i = 0; i < urb->actual_length && i < sizeof(bits); ++i)
        bits |= (unsigned long)(*hub->buffer)[i] << (i * 8);
      hub->event_bits[0] = bits;
      hub->nerrors = 0;
      usb_kick_hub_wq(hub->hdev);
      break;
    }
  }
  hub_resubmit_irq_urb(hub);
}

// HUB_INIT is the first stage after binding, and INIT2 and INIT3 continue it from delayed work.
// HUB_POST_RESET runs all the steps in one call and sleeps in between.
enum hub_activation_type { HUB_INIT, HUB_INIT2, HUB_INIT3, HUB_POST_RESET };
static void hub_activate(struct usb_hub *hub, enum hub_activation_type type);

static void hub_init_func2(struct work_item *ws) {
  // The delayed work carries the hub reference taken in the first stage of hub_activate, so the
  // structure is still there when the work runs.
  struct usb_hub *hub = container_of(to_delayed_work(ws), struct usb_hub, init_work);
  hub_activate(hub, HUB_INIT2);
}
static void hub_init_func3(struct work_item *ws) {
  struct usb_hub *hub = container_of(to_delayed_work(ws), struct usb_hub, init_work);
  hub_activate(hub, HUB_INIT3);
}

// Powers the ports, looks at what is on them, and then starts the status URB and the event work.
// After binding, the waits are bridged by delayed work so that probing does not block on them; the
// labels init2 and init3 are the points of re-entry. One hub reference is taken at the start and
// travels through the stages to the hub_put at the end. The later stages run on their own, so they
// take the device lock and first check whether the hub was disconnected.
static void hub_activate(struct usb_hub *hub, enum hub_activation_type type) {
  struct usb_device *hdev = hub->hdev;
  int port1;
  bool need_debounce_delay = false;
  unsigned int delay;

  if (type == HUB_INIT2 || type == HUB_INIT3) {
    usb_lock_device(hdev);
    if (hub->disconnected) goto disconnected;
    if (type == HUB_INIT2) goto init2;
    goto init3;
  }
  hub_get(hub);
  // A SuperSpeed hub needs its depth to route packets. A hub plugged straight into the root hub
  // has level 1 and so gets depth 0. A failure is logged and activation goes on.
  if (hub_is_superspeed(hdev) && hdev->parent) {
    int ret = usb_control_msg(hdev, usb_sndctrlpipe(hdev, 0), HUB_SET_DEPTH, USB_RT_HUB, (u16)(hdev->level - 1), 0,
                              nullptr, 0, USB_CTRL_SET_TIMEOUT);
    if (ret < 0) dev_err(hub->intfdev, "set hub depth failed\n");
  }
  if (type == HUB_INIT) {
    delay = hub_power_on_good_delay(hub);
    hub_power_on(hub, false);
    INIT_DELAYED_WORK(&hub->init_work, hub_init_func2);
    queue_delayed_work(system_wq, &hub->init_work, __msecs_to_jiffies(delay));
    // Returning without hub_put is intended: the queued work now owns the reference.
    return;  // continues as stage 2
  }
  hub_power_on(hub, true);

init2:
  for (port1 = 1; port1 <= hdev->maxchild; ++port1) {
    struct usb_port *port = port_of(hub, port1);
    struct usb_device *udev = port->child;
    u16 portstatus = 0, portchange = 0;
    int status = hub_port_status(hub, port1, &portstatus, &portchange);
    if (status) goto abort;

    // A port still enabled from earlier is switched off so that its device is reset and addressed
    // anew. On SuperSpeed hubs the bit is masked in the local copy alone, and this changes which
    // branch below is chosen for an existing child.
    if (portstatus & USB_PORT_STAT_ENABLE) {
      if (!hub_is_superspeed(hdev))
        usb_clear_port_feature(hdev, port1, USB_PORT_FEAT_ENABLE);
      else
        portstatus &= (u16)~USB_PORT_STAT_ENABLE;  // only forgotten on SuperSpeed hubs
    }
    if (hub_is_superspeed(hdev) && (portstatus & USB_PORT_STAT_LINK_STATE) == USB_SS_PORT_LS_POLLING)
      need_debounce_delay = true;
    // Each change bit stays set in the hub until it is cleared by its own request, and a set bit
    // would make the status URB report the port again. All of these also show that the port was
    // unsettled a moment ago, so the debounce wait is needed.
    if (portchange & USB_PORT_STAT_C_CONNECTION) {
      need_debounce_delay = true;
      usb_clear_port_feature(hdev, port1, USB_PORT_FEAT_C_CONNECTION);
    }
    if (portchange & USB_PORT_STAT_C_ENABLE) {
      need_debounce_delay = true;
      usb_clear_port_feature(hdev, port1, USB_PORT_FEAT_C_ENABLE);
    }
    if (portchange & USB_PORT_STAT_C_RESET) {
      need_debounce_delay = true;
      usb_clear_port_feature(hdev, port1, USB_PORT_FEAT_C_RESET);
    }
    if ((portchange & USB_PORT_STAT_C_BH_RESET) && hub_is_superspeed(hdev)) {
      need_debounce_delay = true;
      usb_clear_port_feature(hdev, port1, USB_PORT_FEAT_C_BH_PORT_RESET);
    }
    // The mark left by usb_remove_device holds for the device that was plugged in then. An empty
    // port or a new connection ends it.
    if (!(portstatus & USB_PORT_STAT_CONNECTION) || (portchange & USB_PORT_STAT_C_CONNECTION))
      clear_bit((unsigned int)port1, hub->removed_bits);

    // Sorts the ports for the event work. Ports without a live child go into change_bits if there
    // is something to see on them. An enabled port with a live child gets an ordinary event. A
    // child that is to persist goes into change_bits while the port has power, and other children
    // on a disabled port are given up as lost.
    if (!udev || udev->state == USB_STATE_NOTATTACHED) {
      if (udev || (portstatus & USB_PORT_STAT_CONNECTION) || (portstatus & USB_PORT_STAT_OVERCURRENT) ||
          (portchange & USB_PORT_STAT_C_OVERCURRENT))
        set_bit((unsigned int)port1, hub->change_bits);
    } else if (portstatus & USB_PORT_STAT_ENABLE) {
      bool port_resumed = (portstatus & USB_PORT_STAT_LINK_STATE) == USB_SS_PORT_LS_U0;
      if (portchange || (hub_is_superspeed(hdev) && port_resumed)) set_bit((unsigned int)port1, hub->event_bits);
    } else if (udev->persist_enabled) {
      if (portstatus & USB_PORT_STAT_POWER) set_bit((unsigned int)port1, hub->change_bits);
    } else {
      usb_set_device_state(udev, USB_STATE_NOTATTACHED);
      set_bit((unsigned int)port1, hub->change_bits);
    }
  }

  if (need_debounce_delay) {
    delay = HUB_DEBOUNCE_STABLE;
    // After binding, the wait is again left to delayed work, and the device lock is released
    // meanwhile. The hub reference stays with the queued work.
    if (type == HUB_INIT2) {
      INIT_DELAYED_WORK(&hub->init_work, hub_init_func3);
      queue_delayed_work(system_wq, &hub->init_work, __msecs_to_jiffies(delay));
      usb_unlock_device(hdev);
      return;  // continues as stage 3
    }
    msleep(delay);
  }
init3:
  // This must precede the submission: if the URB completed while quiescing was still set,
  // hub_resubmit_irq_urb would drop it and the hub would go silent.
  hub->quiescing = 0;
  {
    int status = usb_submit_urb(hub->urb, GFP_NOIO);
    if (status < 0) dev_err(hub->intfdev, "activate --> %d\n", status);
  }
  if (hub->has_indicators && usbcore_blinkenlights) queue_delayed_work(system_wq, &hub->leds, LED_CYCLE_PERIOD);
  // Kicked without waiting for the URB, since the scan above may have marked ports whose changes
  // were already acknowledged and would not be reported again.
  usb_kick_hub_wq(hdev);
abort:
  if (type == HUB_INIT2 || type == HUB_INIT3) {
  disconnected:
    usb_unlock_device(hdev);
  }
  // Ends the reference taken at the start, either in this call or in the first stage.
  hub_put(hub);
}

// ---- port indicators -----------------------------------------------------------------------------


static void set_port_led(struct usb_hub *hub, int port1, int selector) {
  struct usb_port *port = port_of(hub, port1);
  // The index holds the selector in its high byte and the port in its low byte: amber on port 3 is
  // sent as 0x0103.
  int status = set_port_feature(hub->hdev, (selector << 8) | port1, USB_PORT_FEAT_INDICATOR);
  dev_dbg(&port->dev, "indicator %s status %d\n", selector == HUB_LED_AUTO ? "auto" : "set", status);
}

// One step of all port indicators. Ports with a blink mode switch to the other half of their pair.
// If none blinks and the light show is on, the green light moves on by one: with port 1 cycling,
// port 1 returns to automatic, and port 2 turns green and becomes the cycling one. The modulo
// wraps from the last port to the first.
static void led_work(struct work_item *work) {
  struct usb_hub *hub = container_of(to_delayed_work(work), struct usb_hub, leds);
  struct usb_device *hdev = hub->hdev;
  unsigned int changed = 0;
  int cursor = -1;
  if (hdev->state != USB_STATE_CONFIGURED || hub->quiescing) return;
  for (int i = 0; i < hdev->maxchild; i++) {
    unsigned int selector, mode;
    switch (hub->indicator[i]) {
      case INDICATOR_CYCLE:
        cursor = i;
        selector = HUB_LED_AUTO;
        mode = INDICATOR_AUTO;
        break;
      case INDICATOR_GREEN_BLINK:
        selector = HUB_LED_GREEN;
        mode = INDICATOR_GREEN_BLINK_OFF;
        break;
      case INDICATOR_GREEN_BLINK_OFF:
        selector = HUB_LED_OFF;
        mode = INDICATOR_GREEN_BLINK;
        break;
      case INDICATOR_AMBER_BLINK:
        selector = HUB_LED_AMBER;
        mode = INDICATOR_AMBER_BLINK_OFF;
        break;
      case INDICATOR_AMBER_BLINK_OFF:
        selector = HUB_LED_OFF;
        mode = INDICATOR_AMBER_BLINK;
        break;
      case INDICATOR_ALT_BLINK:
        selector = HUB_LED_GREEN;
        mode = INDICATOR_ALT_BLINK_OFF;
        break;
      case INDICATOR_ALT_BLINK_OFF:
        selector = HUB_LED_AMBER;
        mode = INDICATOR_ALT_BLINK;
        break;
      default:
        continue;
    }
    // A blinking port holds the cycle up: changed is then set, so the cursor does not advance in
    // this run. The former cycling port is already back on automatic, and the cycle begins again
    // at port 1 when no port blinks any more.
    if (selector != HUB_LED_AUTO) changed = 1;
    set_port_led(hub, i + 1, (int)selector);
    hub->indicator[i] = (u8)mode;
  }
  if (!changed && usbcore_blinkenlights) {
    cursor++;
    cursor %= hdev->maxchild;
    set_port_led(hub, cursor + 1, HUB_LED_GREEN);
    hub->indicator[cursor] = INDICATOR_CYCLE;
    changed++;
  }
  // The work keeps itself going as long as something changes. Once all indicators are automatic
  // and the light show is off it stops, until an enumeration message queues it again.
  if (changed) queue_delayed_work(system_wq, &hub->leds, LED_CYCLE_PERIOD);
}

// ---- transaction translators ---------------------------------------------------------------------

static void hub_tt_work(struct work_item *work) {
  struct usb_hub *hub = container_of(work, struct usb_hub, tt.clear_work);
  unsigned long flags;
  spin_lock_irqsave(&hub->tt.lock, flags);
  while (!list_empty(&hub->tt.clear_list)) {
    struct usb_tt_clear *clear = list_entry(hub->tt.clear_list.next, struct usb_tt_clear, clear_list);
    list_del(&clear->clear_list);
    spin_unlock_irqrestore(&hub->tt.lock, flags);
    struct usb_device *hdev = hub->hdev;
    int status = 0;
    // A control endpoint carries data both ways, so its buffer is cleared for the opposite
    // direction first, by flipping bit 15, and then for the recorded one. If the first request
    // fails, the second is skipped.
    if (((clear->devinfo >> 11) & 3) == USB_ENDPOINT_XFER_CONTROL)
      status = usb_control_msg(hdev, usb_sndctrlpipe(hdev, 0), HUB_CLEAR_TT_BUFFER, USB_RT_PORT,
                               (u16)(clear->devinfo ^ 0x8000), (u16)clear->tt, nullptr, 0, 1000);
    if (status == 0)
      status = usb_control_msg(hdev, usb_sndctrlpipe(hdev, 0), HUB_CLEAR_TT_BUFFER, USB_RT_PORT, clear->devinfo,
                               (u16)clear->tt, nullptr, 0, 1000);
    if (status && status != -ENODEV)
      dev_err(&hdev->dev, "clear tt %d (%04x) error %d\n", clear->tt, clear->devinfo, status);
    const struct usb_host_driver_ops *drv = clear->hcd->driver;
    // The controller driver is told even when the clearing failed, since it may be holding the
    // endpoint back until it hears that the attempt is over.
    if (drv->clear_tt_buffer_complete) drv->clear_tt_buffer_complete(clear->hcd, clear->ep);
    kfree(clear);
    spin_lock_irqsave(&hub->tt.lock, flags);
  }
  spin_unlock_irqrestore(&hub->tt.lock, flags);
}

// Notes down which translator buffer an URB has left busy and leaves the clearing to hub_tt_work,
// because the control request would sleep. Nothing here sleeps: the allocation is atomic and the
// lock is a spinlock. Everything needed is copied out of the URB, as it may be gone when the work
// runs.
int usb_hub_clear_tt_buffer(struct urb *urb) {
  struct usb_device *udev = urb->dev;
  unsigned int pipe = urb->pipe;
  struct usb_tt *tt = udev->tt;
  struct usb_tt_clear *clear = (struct usb_tt_clear *)kmalloc(sizeof(*clear), GFP_ATOMIC);
  if (!clear) {
    dev_err(&udev->dev, "can't save CLEAR_TT_BUFFER state\n");
    return -ENOMEM;
  }
  // A hub with one translator per port wants the port number; a hub with a single translator is
  // addressed as 1.
  clear->tt = tt->multi ? (unsigned int)udev->ttport : 1;
  // Layout: endpoint in bits 0-3, device address from bit 4, transfer type in bits 11-12,
  // direction in bit 15. Endpoint 2 IN of type bulk on device 5 gives 0x0002 + 0x0050 + 0x1000 +
  // 0x8000 = 0x9052.
  clear->devinfo = (u16)(usb_pipeendpoint(pipe) | (udev->devnum << 4));
  clear->devinfo |= (u16)((usb_pipecontrol(pipe) ? USB_ENDPOINT_XFER_CONTROL : USB_ENDPOINT_XFER_BULK) << 11);
  if (usb_pipein(pipe)) clear->devinfo |= 1 << 15;
  clear->hcd = bus_to_hcd(udev->bus);
  clear->ep = urb->ep;
  unsigned long flags;
  spin_lock_irqsave(&tt->lock, flags);
  list_add_tail(&clear->clear_list, &tt->clear_list);
  schedule_work(&tt->clear_work);
  spin_unlock_irqrestore(&tt->lock, flags);
  return 0;
}

// ---- quiescing, disconnecting ----------------------------------------------------------------------

static void hub_quiesce(struct usb_hub *hub) {
  struct usb_device *hdev = hub->hdev;
  unsigned long flags;
  spin_lock_irqsave(&hub->irq_urb_lock, flags);
  hub->quiescing = 1;
  spin_unlock_irqrestore(&hub->irq_urb_lock, flags);
  // Everything below the hub goes first.
  for (int i = 0; i < hdev->maxchild; ++i)
    if (hub->ports[i]->child) usb_disconnect(&hub->ports[i]->child);
  del_timer(&hub->irq_urb_retry);
  usb_kill_urb(hub->urb);
  if (hub->has_indicators) cancel_delayed_work_sync(&hub->leds);
  // Work is waited for where the hub has a translator. hub_configure initialises clear_work before
  // it sets tt.hub, so after an early failure the untouched work item is not used.
  if (hub->tt.hub) flush_work(&hub->tt.clear_work);
}

static void hub_disconnect_children(struct usb_device *udev) {
  struct usb_hub *hub = usb_hub_to_struct_hub(udev);
  for (int i = 0; hub && i < udev->maxchild; i++)
    if (hub->ports[i]->child) usb_disconnect(&hub->ports[i]->child);
}

static void hub_free_dev(struct usb_device *udev) {
  struct usb_hcd *hcd = bus_to_hcd(udev->bus);
  // Root hubs are skipped: the callback is for devices that the controller driver met through
  // hub_port_connect.
  if (hcd->driver->free_dev && udev->parent) hcd->driver->free_dev(hcd, udev);
}

static void release_devnum(struct usb_device *udev) {
  // The address returns to the bus map once. As devnum is then -1, a second call does nothing and
  // cannot free an address that another device has since received.
  if (udev->devnum > 0) {
    clear_bit((unsigned int)udev->devnum, udev->bus->devmap);
    udev->devnum = -1;
  }
}

// Takes the next free address, going round from the last one given out so that a freed number is
// not reused at once. With devnum_next at 126 the order is 126, 127, 1, 2 and so on. If all 127
// are taken, devnum is left alone, and hub_port_connect treats a value that is not positive as
// failure.
static void choose_devnum(struct usb_device *udev) {
  struct usb_bus *bus = udev->bus;
  mutex_lock(&bus->devnum_next_mutex);
  int devnum = -1;
  for (int i = 0; i < 127; i++) {
    int n = (bus->devnum_next + i - 1) % 127 + 1;  // 1..127 from devnum_next, wrapping
    if (!test_bit((unsigned int)n, bus->devmap)) {
      devnum = n;
      break;
    }
  }
  if (devnum > 0) {
    bus->devnum_next = devnum >= 127 ? 1 : devnum + 1;
    set_bit((unsigned int)devnum, bus->devmap);
    udev->devnum = devnum;
  }
  mutex_unlock(&bus->devnum_next_mutex);
}

// Changes the number without touching the bus map. hub_port_reset sets it to 0 for the time the
// device answers at address 0, while the map keeps the real number reserved.
static void update_devnum(struct usb_device *udev, int devnum) { udev->devnum = devnum; }

// Removes a device and everything below it. pdev is the slot that refers to the device, normally
// the port's child pointer, and it is cleared on the way. The state goes to NOTATTACHED first, so
// that other code sees the loss early; then come the children, the interfaces, the device node,
// the address and finally the reference.
void usb_disconnect(struct usb_device **pdev) {
  struct usb_device *udev = *pdev;
  struct usb_hub *hub = nullptr;
  int port1 = 1;

  usb_set_device_state(udev, USB_STATE_NOTATTACHED);
  dev_info(&udev->dev, "USB disconnect, device number %d\n", udev->devnum);

  // The lock keeps a reset or a configuration change, which take the same lock, from running while
  // the interfaces are taken down. It is released before device_del.
  usb_lock_device(udev);
  hub_disconnect_children(udev);
  dev_dbg(&udev->dev, "unregistering device\n");
  usb_unconfigure_device(udev, 0);
  usb_hcd_flush_endpoint(udev, &udev->ep0);

  if (udev->parent) {
    port1 = udev->portnum;
    hub = usb_hub_to_struct_hub(udev->parent);
    if (hub && port1 >= 1 && port1 <= udev->parent->maxchild) {
      struct usb_port *port = port_of(hub, port1);
      sysfs_remove_link(&udev->dev.kobj, "port");
      sysfs_remove_link(&port->dev.kobj, "device");
    }
  }
  usb_remove_endpoint_device(&udev->ep0);
  usb_unlock_device(udev);

  if (device_is_registered(&udev->dev)) device_del(&udev->dev);
  release_devnum(udev);

  unsigned long flags;
  // Readers such as hub_ioctl and the marking walk follow child pointers under this lock, so the
  // slot must be emptied under it and before the reference is dropped below.
  spin_lock_irqsave(&device_state_lock, flags);
  *pdev = nullptr;
  spin_unlock_irqrestore(&device_state_lock, flags);

  if (hub && hub->hdev->maxchild >= port1) clear_bit((unsigned int)port1, hub->child_usage_bits);
  hub_free_dev(udev);
  // Drops the reference held since the device was allocated; udev must not be used after this
  // line.
  put_device(&udev->dev);
}

// ---- registering a new device ---------------------------------------------------------------------

static void set_usb_port_removable(struct usb_device *udev) {
  struct usb_device *hdev = udev->parent;
  if (!hdev) return;
  struct usb_hub *hub = usb_hub_to_struct_hub(hdev);
  if (!hub) return;
  int port = udev->portnum;
  // What is known about the port itself takes precedence over the hub's descriptor. Without such
  // knowledge, only a compound hub has anything to say about built-in devices, and otherwise the
  // field keeps its value.
  switch (port_of(hub, port)->connect_type) {
    case USB_PORT_CONNECT_TYPE_HOT_PLUG:
      udev->removable = USB_DEVICE_REMOVABLE;
      return;
    case USB_PORT_CONNECT_TYPE_HARD_WIRED:
    case USB_PORT_NOT_USED:
      udev->removable = USB_DEVICE_FIXED;
      return;
    default:
      break;
  }
  u16 wHubCharacteristics = hub->descriptor->wHubCharacteristics;
  if (!(wHubCharacteristics & HUB_CHAR_COMPOUND)) return;
  // A set bit means that the device is fixed, and bit 0 is not a port. For port 9 of a high-speed
  // hub that is byte 1, bit 1; a SuperSpeed hub keeps all bits in one word, where it is bit 9.
  bool removable;
  if (hub_is_superspeed(hdev))
    removable = !(hub->descriptor->u.ss.DeviceRemovable & (1u << port));
  else
    removable = !(hub->descriptor->u.hs.DeviceRemovable[port / 8] & (1u << (port % 8)));
  udev->removable = removable ? USB_DEVICE_REMOVABLE : USB_DEVICE_FIXED;
}

static int usb_enumerate_device(struct usb_device *udev) {
  // An earlier call may already have read the configurations, and they are then kept. The three
  // strings are optional: a missing one does not fail the enumeration.
  if (!udev->config) {
    int err = usb_fetch_configurations(udev);
    if (err < 0) {
      if (err != -ENODEV) dev_err(&udev->dev, "can't read configurations, error %d\n", err);
      return err;
    }
  }
  udev->product = usb_dup_string(udev, udev->descriptor.iProduct);
  udev->manufacturer = usb_dup_string(udev, udev->descriptor.iManufacturer);
  udev->serial = usb_dup_string(udev, udev->descriptor.iSerialNumber);
  usb_apply_interface_quirks(udev);
  return 0;
}

// Makes an addressed device visible to the system: reads its configurations and strings, registers
// it, and links it with its port in both directions in sysfs. On failure it undoes what it has
// registered, marks the device NOTATTACHED and returns the error. Freeing the device and its
// address is then left to the caller.
int usb_new_device(struct usb_device *udev) {
  int err;
  if (udev->parent) udev->dev.power.should_wakeup = false;  // wake-up starts disabled

  err = usb_enumerate_device(udev);
  if (err < 0) goto fail;
  dev_dbg(&udev->dev, "udev %d, busnum %d, minor = %d\n", udev->devnum, udev->bus->busnum,
          ((udev->bus->busnum - 1) * 128) + (udev->devnum - 1));
  // Every bus owns 128 minor numbers: device 5 on bus 2 gets (2 - 1) * 128 + 4 = 132.
  udev->dev.devt = MKDEV(USB_DEVICE_MAJOR, ((udev->bus->busnum - 1) * 128) + (udev->devnum - 1));

  if (udev->product) add_device_randomness(udev->product, strlen(udev->product));
  if (udev->manufacturer) add_device_randomness(udev->manufacturer, strlen(udev->manufacturer));
  if (udev->serial) add_device_randomness(udev->serial, strlen(udev->serial));

  // This has to come before device_add, so that the removable attribute is settled when the device
  // becomes visible.
  set_usb_port_removable(udev);

  err = device_add(&udev->dev);
  if (err) {
    dev_err(&udev->dev, "can't device_add, error %d\n", err);
    goto fail;
  }

  if (udev->parent) {
    struct usb_hub *hub = usb_hub_to_struct_hub(udev->parent);
    if (hub) {
      struct usb_port *port = port_of(hub, udev->portnum);
      err = sysfs_create_link(&udev->dev.kobj, &port->dev.kobj, "port");
      if (err) goto out_del_dev;
      err = sysfs_create_link(&port->dev.kobj, &udev->dev.kobj, "device");
      if (err) {
        sysfs_remove_link(&udev->dev.kobj, "port");
        goto out_del_dev;
      }
    }
  }
  usb_add_endpoint_device(&udev->dev, &udev->ep0, udev);
  return err;

out_del_dev:
  device_del(&udev->dev);
fail:
  usb_set_device_state(udev, USB_STATE_NOTATTACHED);
  return err;
}

// ---- port reset and initialisation -------------------------------------------------------------

static bool hub_port_warm_reset_required(struct usb_hub *hub, int port1, u16 portstatus) {
  if (!hub_is_superspeed(hub->hdev)) return false;
  if (test_bit((unsigned int)port1, hub->warm_reset_bits)) return true;
  u16 link_state = portstatus & USB_PORT_STAT_LINK_STATE;
  return link_state == USB_SS_PORT_LS_SS_INACTIVE || link_state == USB_SS_PORT_LS_COMP_MOD;
}

// Polls until the reset bit is gone and a connection is seen, then turns the port status into a
// result and, if udev is given, into speed and lane counts. -EBUSY and -EAGAIN invite another
// reset, while -ENOTCONN says that nothing usable is there or that a warm reset is needed.
static int hub_port_wait_reset(struct usb_hub *hub, int port1, struct usb_device *udev, unsigned int delay,
                               bool warm) {
  int delay_time, ret;
  u16 portstatus = 0, portchange = 0;
  u32 ext_portstatus = 0;
  for (delay_time = 0; delay_time < HUB_RESET_TIMEOUT;) {
    msleep(delay);
    delay_time += (int)delay;  // the time waited so far
    if (hub_is_superspeedplus(hub->hdev))
      ret = hub_ext_port_status(hub, port1, 2, &portstatus, &portchange, &ext_portstatus);
    else
      ret = hub_port_status(hub, port1, &portstatus, &portchange);
    if (ret < 0) return ret;
    if (!(portstatus & USB_PORT_STAT_RESET) && (portstatus & USB_PORT_STAT_CONNECTION)) break;
    // Starting with 10 ms the polls come after 10, 20, 220, 420, 620 and 820 ms, where the limit
    // of 800 ends the loop. A quick device is thus noticed early and a slow one costs few
    // requests.
    if (delay_time >= 2 * HUB_SHORT_RESET_TIME) delay = HUB_LONG_RESET_TIME;  // after 20 ms, 200 ms steps
    dev_dbg(port_dev(hub, port1), "not %sreset yet, waiting %dms\n", warm ? "warm " : "", delay);
  }
  if (portstatus & USB_PORT_STAT_RESET) return -EBUSY;
  if (hub_port_warm_reset_required(hub, port1, portstatus)) return -ENOTCONN;
  if (!(portstatus & USB_PORT_STAT_CONNECTION)) return -ENOTCONN;
  // The connection changed while the reset was running, so it may be a different device by now.
  // The bit is acknowledged and the caller resets again.
  if (!hub_is_superspeed(hub->hdev) && (portchange & USB_PORT_STAT_C_CONNECTION)) {
    usb_clear_port_feature(hub->hdev, port1, USB_PORT_FEAT_C_CONNECTION);
    return -EAGAIN;
  }
  if (!(portstatus & USB_PORT_STAT_ENABLE)) return -EBUSY;
  if (!udev) return 0;
  if (hub_is_superspeedplus(hub->hdev)) {
    // The lane fields hold the count minus one. An extended status of 0x1140 has 1 in both fields,
    // hence two lanes each way, and its nonzero speed field in bits 4-7 makes the device
    // SuperSpeed Plus.
    udev->rx_lanes = ((ext_portstatus >> 8) & 0xf) + 1;
    udev->tx_lanes = ((ext_portstatus >> 12) & 0xf) + 1;
  } else {
    udev->rx_lanes = 1;
    udev->tx_lanes = 1;
  }
  if (hub_is_wusb(hub))
    udev->speed = USB_SPEED_WIRELESS;
  else if (hub_is_superspeedplus(hub->hdev) && ((ext_portstatus >> 4) & 0xf) > 0)  // a SuperSpeed Plus lane speed
    udev->speed = USB_SPEED_SUPER_PLUS;
  else if (hub_is_superspeed(hub->hdev))
    udev->speed = USB_SPEED_SUPER;
  else if (portstatus & USB_PORT_STAT_HIGH_SPEED)
    udev->speed = USB_SPEED_HIGH;
  else if (portstatus & USB_PORT_STAT_LOW_SPEED)
    udev->speed = USB_SPEED_LOW;
  else
    udev->speed = USB_SPEED_FULL;
  return 0;
}

// Resets a port, up to five times, and leaves the device in the DEFAULT state at address 0 or, on
// failure, NOTATTACHED. A plain reset of a SuperSpeed port turns into a warm one if the link needs
// it, either before the first try or after a try that did not bring the link up. udev may be null
// to reset just the port.
static int hub_port_reset(struct usb_hub *hub, int port1, struct usb_device *udev, unsigned int delay, bool warm) {
  int i, status;
  u16 portchange = 0, portstatus = 0;
  struct usb_port *port = port_of(hub, port1);

  if (!hub_is_superspeed(hub->hdev)) {
    if (warm) {
      dev_err(hub->intfdev, "only USB3 hub support warm reset\n");
      return -EINVAL;
    }
    // Held for reading during the whole reset, up to the release after the done label. Several
    // ports may be reset side by side, but not while a writer holds it.
    down_read(&ehci_cf_port_reset_rwsem);
  } else if (!warm) {
    if (hub_port_status(hub, port1, &portstatus, &portchange) == 0 &&
        hub_port_warm_reset_required(hub, port1, portstatus))
      warm = true;
  }
  // The request is now being served; if the bit stayed, hub_port_warm_reset_required would keep
  // reporting true and no try could end the loop.
  clear_bit((unsigned int)port1, hub->warm_reset_bits);

  for (i = 0; i < PORT_RESET_TRIES; i++) {
    status = set_port_feature(hub->hdev, port1, warm ? USB_PORT_FEAT_BH_PORT_RESET : USB_PORT_FEAT_RESET);
    if (status == -ENODEV) {
      ;  // the hub is gone
    } else if (status) {
      dev_err(&port->dev, "cannot %sreset (err = %d)\n", warm ? "warm " : "", status);
    } else {
      status = hub_port_wait_reset(hub, port1, udev, delay, warm);
    }
    // These results are final for a plain port. -EAGAIN, an early -EBUSY and a failed request fall
    // through to the next try.
    if (status == 0 || status == -ENOTCONN || status == -ENODEV ||
        (status == -EBUSY && i == PORT_RESET_TRIES - 1)) {
      // The bits that the reset itself has raised are acknowledged here, or the status URB would
      // report them as fresh events. The connection change is cleared only when a device is being
      // reset.
      usb_clear_port_feature(hub->hdev, port1, USB_PORT_FEAT_C_RESET);
      if (!hub_is_superspeed(hub->hdev)) goto done;
      usb_clear_port_feature(hub->hdev, port1, USB_PORT_FEAT_C_BH_PORT_RESET);
      usb_clear_port_feature(hub->hdev, port1, USB_PORT_FEAT_C_PORT_LINK_STATE);
      if (udev) usb_clear_port_feature(hub->hdev, port1, USB_PORT_FEAT_C_CONNECTION);
      if (hub_port_status(hub, port1, &portstatus, &portchange) < 0) goto done;
      if (!hub_port_warm_reset_required(hub, port1, portstatus)) goto done;
      if (!warm) warm = true;
    }
    dev_dbg(&port->dev, "not enabled, trying %sreset again...\n", warm ? "warm " : "");
    // Later tries begin with the long wait, since the short one was not enough.
    delay = HUB_LONG_RESET_TIME;
  }
  dev_err(&port->dev, "Cannot enable. Maybe the USB cable is bad?\n");

done:
  if (status == 0) {
    // The device needs time to recover after a reset before the first request; a request sent too
    // early may go unanswered.
    if (port->quirks & USB_PORT_QUIRK_FAST_ENUM)
      msleep(10);  // 10-12 ms
    else
      msleep((hub->hdev->quirks & USB_QUIRK_HUB_SLOW_RESET) ? 150 : 50);  // a slow hub takes longer
    if (udev) {
      struct usb_hcd *hcd = bus_to_hcd(udev->bus);
      // The order matters: the number becomes 0 first, so that the controller driver and all
      // following requests reach the device at the address it now listens on, and then the state
      // moves to DEFAULT, which hub_set_address and hub_enable_device require.
      update_devnum(udev, 0);
      if (hcd->driver->reset_device) hcd->driver->reset_device(hcd, udev);
      usb_set_device_state(udev, USB_STATE_DEFAULT);
    }
  } else if (udev) {
    usb_set_device_state(udev, USB_STATE_NOTATTACHED);
  }
  if (!hub_is_superspeed(hub->hdev)) up_read(&ehci_cf_port_reset_rwsem);
  return status;
}

// Switches a port off and, with set_state, also marks its child as gone. SuperSpeed ports are not
// sent the request, nor is a hub that has a pending error. The child is marked even if the request
// fails.
static int hub_port_disable(struct usb_hub *hub, int port1, int set_state) {
  struct usb_port *port = port_of(hub, port1);
  struct usb_device *hdev = hub->hdev;
  int ret = 0;
  if (!hub->error && !hub_is_superspeed(hdev)) ret = usb_clear_port_feature(hdev, port1, USB_PORT_FEAT_ENABLE);
  if (port->child && set_state) usb_set_device_state(port->child, USB_STATE_NOTATTACHED);
  if (ret && ret != -ENODEV) dev_err(&port->dev, "cannot disable (err = %d)\n", ret);
  return ret;
}

void usb_port_disable(struct usb_device *udev) {
  struct usb_hub *hub = usb_hub_to_struct_hub(udev->parent);
  if (hub) hub_port_disable(hub, udev->portnum, 0);
}

// Restarts endpoint 0 in both directions. Needed whenever the address or the packet size has
// changed, because the controller's view of the endpoint was built from the old values.
void usb_ep0_reinit(struct usb_device *udev) {
  usb_stop_endpoint(udev, 0 + USB_DIR_IN, true);
  usb_stop_endpoint(udev, 0 + USB_DIR_OUT, true);
  usb_start_endpoint(udev, &udev->ep0, true);
}

// Gives the device its address and moves it from DEFAULT to ADDRESS. On failure the state stays
// DEFAULT, so hub_port_init can simply call again. Controllers with an address_device callback do
// this themselves; for the others the request is sent to address 0, and numbers up to 1 are
// refused.
static int hub_set_address(struct usb_device *udev, int devnum) {
  struct usb_hcd *hcd = bus_to_hcd(udev->bus);
  int retval;
  // A controller that chooses addresses itself needs no number from us.
  if (!hcd->driver->address_device && devnum <= 1) return -EINVAL;
  if (udev->state != USB_STATE_DEFAULT) return -EINVAL;
  if (hcd->driver->address_device)
    retval = hcd->driver->address_device(hcd, udev);
  else
    retval = usb_control_msg(udev, usb_sndaddr0pipe(), USB_REQ_SET_ADDRESS, 0, (u16)devnum, 0, nullptr, 0,
                             USB_CTRL_SET_TIMEOUT);
  if (retval == 0) {
    update_devnum(udev, devnum);
    usb_set_device_state(udev, USB_STATE_ADDRESS);
    usb_ep0_reinit(udev);
  }
  return retval;
}

// The new scheme reads 64 bytes of the descriptor at address 0, resets again and then sets the
// address; the old one sets the address first. With the defaults, attempts 0 and 1 use the new
// scheme and 2 and 3 the old one; with old_scheme_first it is the other way round. SuperSpeed
// devices stay with the old scheme throughout.
static bool use_new_scheme(struct usb_device *udev, int retry, struct usb_port *port) {
  bool old_scheme_first = (port->quirks & USB_PORT_QUIRK_OLD_SCHEME) || usbcore_old_scheme_first;
  if (udev->speed >= USB_SPEED_SUPER) return false;
  // With both schemes, attempts 2 and 3 use the other one.
  return !old_scheme_first ^ (usbcore_use_both_schemes && retry / 2 == 1);
}

static int hub_enable_device(struct usb_device *udev) {
  struct usb_hcd *hcd = bus_to_hcd(udev->bus);
  if (!hcd->driver->enable_device) return 0;
  if (udev->state == USB_STATE_ADDRESS) return 0;
  if (udev->state != USB_STATE_DEFAULT) return -EINVAL;
  return hcd->driver->enable_device(hcd, udev);
}

// The first 64 bytes of the device descriptor, read at address 0 (new scheme).
static int get_bmaxpacketsize0(struct usb_device *udev, struct usb_device_descriptor *buf, int size, bool first_time) {
  int rc = 0;
  for (int i = 0; i < 3; ++i) {
    // Cleared before each try, so that a value from an earlier try cannot pass for an answer.
    buf->bMaxPacketSize0 = 0;
    rc = usb_control_msg(udev, usb_rcvaddr0pipe(), USB_REQ_GET_DESCRIPTOR, USB_DIR_IN, USB_DT_DEVICE << 8, 0, buf,
                         (u16)size, usbcore_initial_descriptor_timeout);
    switch (buf->bMaxPacketSize0) {
      case 8:
      case 16:
      case 32:
      case 64:
      case 255:
        if (buf->bDescriptorType == USB_DT_DEVICE) {
          rc = buf->bMaxPacketSize0;
          break;
        }
        [[fallthrough]];
      default:
        if (rc >= 0) rc = -EPROTO;
        break;
    }
    if (rc > 0) break;
    // A device faster than full speed that times out is given up early on the first pass.
    if (first_time && rc == -ETIMEDOUT && udev->speed > USB_SPEED_FULL) break;
  }
  return rc;
}

// ---- link power management parameters ----------------------------------------------------------

// The U1 (byte 7) and U2 (bytes 8-9) exit latencies of a SuperSpeed capability, in microseconds.
static unsigned int ss_u1_exit(const u8 *ss) { return ss[7]; }
static unsigned int ss_u2_exit(const u8 *ss) { return (unsigned int)ss[8] | ((unsigned int)ss[9] << 8); }

// Works out the maximum exit latency of the whole path in nanoseconds. With 10 us for the device,
// 4 us for the hub, a parent value of 0, a decode latency of 1 and a hub delay of 100, that is
// 10000 + 100 + (100 + 40) * 2 = 10380; on a root port 2500 more give 12880.
static void usb_set_lpm_mel(struct usb_device *udev, struct usb_lpm_params *udev_lpm_params,
                            unsigned int udev_exit_latency, struct usb_hub *hub,
                            struct usb_lpm_params *hub_lpm_params, unsigned int hub_exit_latency) {
  unsigned int latency = udev_exit_latency > hub_exit_latency ? udev_exit_latency : hub_exit_latency;
  unsigned int total_mel = hub_lpm_params->mel + latency * 1000 + hub->descriptor->u.ss.bHubHdrDecLat * 100u;
  total_mel += (hub->descriptor->u.ss.wHubDelay + 40u) * 2;
  if (!hub->hdev->parent) total_mel += 2500;  // the root port's ping response
  udev_lpm_params->mel = total_mel;
}

static void usb_set_lpm_pel(struct usb_lpm_params *udev_lpm_params, unsigned int udev_exit_latency,
                            struct usb_lpm_params *hub_lpm_params, unsigned int hub_exit_latency,
                            unsigned int port_to_port_exit_latency) {
  // The path leaves its power state when the slower of two things is done: the device's own link,
  // or the wake-up signal passing through the hub together with the hub's upstream path. Hence the
  // maximum and not the sum.
  unsigned int first = (udev_exit_latency > hub_exit_latency ? udev_exit_latency : hub_exit_latency) * 1000;
  unsigned int second = port_to_port_exit_latency * 1000 + hub_lpm_params->pel;
  udev_lpm_params->pel = first > second ? first : second;
}

// Adds the time that packets need to travel through the hubs. Root hubs do not count, so a device
// on a root port has sel equal to pel. With two hubs between, the extra is 2100 + 250 + 2 * 250 =
// 2850 ns. udev must have a parent, as the loop reads it unchecked.
static void usb_set_lpm_sel(struct usb_device *udev, struct usb_lpm_params *udev_lpm_params) {
  unsigned int num_hubs = 0;
  for (struct usb_device *parent = udev->parent; parent->parent; parent = parent->parent) num_hubs++;
  unsigned int total_sel = udev_lpm_params->pel;
  if (num_hubs > 0) total_sel += 2100 + 250 * (num_hubs - 1);
  total_sel += 250 * num_hubs;
  udev_lpm_params->sel = total_sel;
}

// Fills the U1 and U2 parameters from the latencies of the device and its hub. The hub's own
// parameters are taken as the base, and they were computed when the hub itself was enumerated. pel
// has to be set before sel, which starts from it.
static void usb_set_lpm_parameters(struct usb_device *udev) {
  if (!udev->lpm_capable || udev->speed < USB_SPEED_SUPER || !udev->parent) return;
  struct usb_hub *hub = usb_hub_to_struct_hub(udev->parent);
  if (!hub || !udev->bos || !udev->bos->ss_cap || !udev->parent->bos || !udev->parent->bos->ss_cap) return;
  const u8 *ss = udev->bos->ss_cap, *hub_ss = udev->parent->bos->ss_cap;
  unsigned int udev_u1 = ss_u1_exit(ss), udev_u2 = ss_u2_exit(ss);
  unsigned int hub_u1 = ss_u1_exit(hub_ss), hub_u2 = ss_u2_exit(hub_ss);
  usb_set_lpm_mel(udev, &udev->u1_params, udev_u1, hub, &udev->parent->u1_params, hub_u1);
  usb_set_lpm_mel(udev, &udev->u2_params, udev_u2, hub, &udev->parent->u2_params, hub_u2);
  // U1: one microsecond port to port; U2 adds the hub's difference between its latencies.
  unsigned int port_to_port = hub_u2 > hub_u1 ? 1 + (hub_u2 - hub_u1) : 1 + hub_u1;
  usb_set_lpm_pel(&udev->u1_params, udev_u1, &udev->parent->u1_params, hub_u1, 1);
  usb_set_lpm_pel(&udev->u2_params, udev_u2, &udev->parent->u2_params, hub_u2, port_to_port);
  usb_set_lpm_sel(udev, &udev->u1_params);
  usb_set_lpm_sel(udev, &udev->u2_params);
}

static void hub_set_initial_usb2_lpm_policy(struct usb_device *udev) {
  struct usb_hcd *hcd = bus_to_hcd(udev->bus);
  struct usb_hub *hub = usb_hub_to_struct_hub(udev->parent);
  if (!udev->usb2_hw_lpm_capable || !udev->bos || !hub) return;
  u32 attributes = 0;
  // Bytes 3 and 4 of the extension capability are the low half of its attributes. Bit 2 tested
  // here announces the finer latency values (BESL); a device wired in for good is allowed link
  // power management without it.
  if (udev->bos->ext_cap) attributes = (u32)udev->bos->ext_cap[3] | ((u32)udev->bos->ext_cap[4] << 8);
  if ((attributes & (1u << 2)) || port_of(hub, udev->portnum)->connect_type == USB_PORT_CONNECT_TYPE_HARD_WIRED) {
    udev->usb2_hw_lpm_allowed = 1;
    // Allowed records the policy, enabled the fact: the latter is set only if the controller
    // driver has the callback and reports success.
    if (hcd->driver->set_usb2_hw_lpm && hcd->driver->set_usb2_hw_lpm(hcd, udev, 1) == 0)
      udev->usb2_hw_lpm_enabled = 1;
  }
}

// Takes a device from a bare connection to the ADDRESS state with its full descriptor read. It
// resets the port, learns the speed, finds the packet size of endpoint 0, sets the address by one
// of the two schemes and reads the descriptors. It serves new devices and resets of known ones
// alike, and udev->config tells the two apart in the messages. The caller holds address0_mutex,
// since a device reset here answers at address 0 and two of those at once would collide.
static int hub_port_init(struct usb_hub *hub, struct usb_device *udev, int port1, int retry_counter) {
  struct usb_device *hdev = hub->hdev;
  struct usb_hcd *hcd = bus_to_hcd(hdev->bus);
  struct usb_port *port = port_of(hub, port1);
  int retries, operations, retval;
  unsigned int delay = HUB_SHORT_RESET_TIME;
  int oldspeed = udev->speed;
  const char *speed;
  // Remembered because hub_port_reset sets udev->devnum to 0. The number is used for the new
  // address and is put back if anything fails.
  int devnum = udev->devnum;
  const char *driver_name;
  bool do_new_scheme;
  struct usb_device_descriptor *buf;
  int maxp0 = 0;

  if (!hdev->parent) {
    delay = HUB_ROOT_RESET_TIME;
    if (port1 == hdev->bus->otg_port) hdev->bus->b_hnp_enable = 0;
  }
  // Works on the speed known before this reset, so it applies when a low-speed device is
  // initialised again. A new device still has an unknown speed here.
  if (oldspeed == USB_SPEED_LOW) delay = HUB_LONG_RESET_TIME;

  buf = (struct usb_device_descriptor *)kmalloc(64, GFP_NOIO);
  if (!buf) return -ENOMEM;

  retval = hub_port_reset(hub, port1, udev, delay, false);
  if (retval < 0) goto fail;

  // Preset for the two exits that follow, a changed speed and a speed without a packet size.
  retval = -ENODEV;
  // A speed change is refused unless the old speed was unknown or super and the new one faster.
  if (oldspeed != USB_SPEED_UNKNOWN && oldspeed != udev->speed &&
      !(oldspeed == USB_SPEED_SUPER && udev->speed > oldspeed)) {
    dev_dbg(&udev->dev, "device reset changed speed!\n");
    goto fail;
  }
  oldspeed = udev->speed;

  switch (udev->speed) {
    case USB_SPEED_SUPER_PLUS:
    case USB_SPEED_SUPER:
    case USB_SPEED_WIRELESS:
      // A first guess, good enough to start talking. A full-speed device may really use 8, 16, 32
      // or 64; the guess is corrected further down once the descriptor has told the size.
      udev->ep0.desc.wMaxPacketSize = 512;
      break;
    case USB_SPEED_HIGH:
    case USB_SPEED_FULL:
      udev->ep0.desc.wMaxPacketSize = 64;
      break;
    case USB_SPEED_LOW:
      udev->ep0.desc.wMaxPacketSize = 8;
      break;
    default:
      goto fail;
  }

  speed = udev->speed == USB_SPEED_WIRELESS ? "variable speed Wireless" : usb_speed_string(udev->speed);
  driver_name = hcd->driver->description;
  if (udev->speed < USB_SPEED_SUPER)
    dev_info(&udev->dev, "%s %s USB device number %d using %s\n", (udev->config) ? "reset" : "new", speed, devnum,
             driver_name);

  // The translator: the hub's own, or this hub and port for a slower device on a high-speed hub.
  if (hdev->tt) {
    // Below a hub that already sits behind a translator, the same translator and port serve the
    // whole branch.
    udev->tt = hdev->tt;
    udev->ttport = hdev->ttport;
  } else if (udev->speed != USB_SPEED_HIGH && hdev->speed == USB_SPEED_HIGH) {
    if (!hub->tt.hub) {
      dev_err(&udev->dev, "parent hub has no TT\n");
      retval = -EINVAL;
      goto fail;
    }
    udev->tt = &hub->tt;
    udev->ttport = port1;
  }

  do_new_scheme = use_new_scheme(udev, retry_counter, port);
  for (retries = 0; retries < GET_DESCRIPTOR_TRIES; ++retries) {
    if (retries) msleep(100);  // passes 100 ms apart
    if (do_new_scheme) {
      retval = hub_enable_device(udev);
      if (retval < 0) {
        dev_err(&udev->dev, "hub failed to enable device, error %d\n", retval);
        goto fail;
      }
      maxp0 = get_bmaxpacketsize0(udev, buf, 64, retries == 0);
      // The second reset of the new scheme. The device may have been left in the middle of the
      // 64-byte answer, and this puts it back to a known state at address 0. It happens even if
      // the read failed, so that the next pass starts equally clean.
      retval = hub_port_reset(hub, port1, udev, delay, false);
      if (retval < 0) goto fail;
      if (oldspeed != udev->speed) {
        dev_dbg(&udev->dev, "device reset changed speed!\n");
        retval = -ENODEV;
        goto fail;
      }
      if (maxp0 < 0) {
        if (maxp0 != -ENODEV) dev_err(&udev->dev, "device descriptor read/64, error %d\n", maxp0);
        // The packet size is still unknown, so no address is set in this pass. If this was the
        // last one, the code ends the attempt with this value.
        retval = -EMSGSIZE;
        continue;
      }
    }

    if (!udev->wusb) {
      for (operations = 0; operations < SET_ADDRESS_TRIES; ++operations) {
        retval = hub_set_address(udev, devnum);
        if (retval >= 0) break;
        if (operations + 1 < SET_ADDRESS_TRIES) msleep(200);  // tries 200 ms apart
      }
      if (retval < 0) {
        if (retval != -ENODEV)
          dev_err(&udev->dev, "device not accepting address %d, error %d\n", devnum, retval);
        goto fail;
      }
      if (udev->speed >= USB_SPEED_SUPER) {
        // A controller that assigns addresses itself may have settled on the number during the
        // call, which is why SuperSpeed devices are announced here and not before the reset.
        devnum = udev->devnum;
        dev_info(&udev->dev, "%s SuperSpeed%s%s USB device number %d using %s\n", (udev->config) ? "reset" : "new",
                 (udev->speed == USB_SPEED_SUPER_PLUS) ? " Plus Gen 2" : " Gen 1",
                 (udev->rx_lanes == 2 && udev->tx_lanes == 2) ? "x2" : "", devnum, driver_name);
      }
      msleep(10);  // the device takes its new address
      // With the new scheme the packet size is already in maxp0, so the short read below is not
      // needed.
      if (do_new_scheme) break;
    }

    // Eight bytes fit into a single packet of any legal size, and the last of them is
    // bMaxPacketSize0. That makes this read possible while the true packet size is unknown.
    retval = usb_read_device_descriptor(udev, 8);
    if (retval < 8) {
      if (retval != -ENODEV) dev_err(&udev->dev, "device descriptor read/8, error %d\n", retval);
      if (retval >= 0) retval = -EMSGSIZE;
    } else {
      // The delay added up by the hubs on the way here is capped at what 16 bits hold and passed
      // on to the device.
      u32 delay_ns = (u32)hdev->hub_delay;
      udev->hub_delay = (u16)(delay_ns > 65535 ? 65535 : delay_ns);
      usb_send_isoch_delay(udev);  // errors do not matter
      retval = 0;
      maxp0 = udev->descriptor.bMaxPacketSize0;
      break;
    }
  }
  if (retval) goto fail;

  // With the new scheme, the descriptor head was read into buf at address 0.
  if (do_new_scheme) udev->descriptor.bMaxPacketSize0 = (u8)maxp0;

  // A SuperSpeed device cannot have a version below 3.00, so the link has come up badly. The warm
  // reset prepares the port for the next attempt, as this one is given up.
  if (udev->speed >= USB_SPEED_SUPER && udev->descriptor.bcdUSB < 0x0300) {
    dev_err(&udev->dev, "got a wrong device descriptor, warm reset device\n");
    hub_port_reset(hub, port1, udev, HUB_BH_RESET_TIME, true);
    retval = -EINVAL;
    goto fail;
  }

  {
    // SuperSpeed devices and the value 0xff mean 512. Example: a full-speed device reports 8 while
    // 64 was guessed; the endpoint is set to 8 and restarted. A low-speed device must report 8,
    // and any other value ends the attempt, as does a size that is not one of the four legal ones.
    unsigned int i0 = (maxp0 == 0xff || udev->speed >= USB_SPEED_SUPER) ? 512u : (unsigned int)maxp0;
    if (udev->ep0.desc.wMaxPacketSize != i0) {
      if (udev->speed == USB_SPEED_LOW || !(i0 == 8 || i0 == 16 || i0 == 32 || i0 == 64)) {
        dev_err(&udev->dev, "Invalid ep0 maxpacket: %d\n", (int)i0);
        retval = -EMSGSIZE;
        goto fail;
      }
      if (udev->speed == USB_SPEED_FULL)
        dev_dbg(&udev->dev, "ep0 maxpacket = %d\n", (int)i0);
      else
        dev_warn(&udev->dev, "Using ep0 maxpacket: %d\n", (int)i0);
      udev->ep0.desc.wMaxPacketSize = (u16)i0;
      usb_ep0_reinit(udev);
    }
  }

  // All 18 bytes can be read now that address and packet size are right. A short answer is turned
  // into -ENOMSG, so that a positive count does not pass for success.
  retval = usb_read_device_descriptor(udev, USB_DT_DEVICE_SIZE);
  if (retval < (int)USB_DT_DEVICE_SIZE) {
    if (retval != -ENODEV) dev_err(&udev->dev, "device descriptor read/all, error %d\n", retval);
    if (retval >= 0) retval = -ENOMSG;
    goto fail;
  }

  // The quirks have to be in place before usb_device_supports_lpm runs, since one of them switches
  // link power management off.
  usb_apply_quirks(udev);
  // Devices older than version 2.01 do not have a BOS descriptor. Failing to read it does not fail
  // the initialisation; the device then does without link power management.
  if (!udev->wusb && udev->descriptor.bcdUSB >= 0x0201) {
    if (usb_fetch_bos(udev) == 0) {
      udev->lpm_capable = usb_device_supports_lpm(udev);
      usb_set_lpm_parameters(udev);
    }
  }

  retval = 0;
  if (hcd->driver->update_device) hcd->driver->update_device(hcd, udev);
  hub_set_initial_usb2_lpm_policy(udev);
fail:
  if (retval) {
    // The state is not forced here, as hub_port_reset has set NOTATTACHED if the reset failed. The
    // port is switched off so that no device is left listening at address 0 when the caller
    // releases address0_mutex.
    hub_port_disable(hub, port1, 0);
    // release_devnum needs the real number to free its bit in the bus map.
    update_devnum(udev, devnum);  // kept for the disconnect path
  }
  kfree(buf);
  return retval;
}

// ---- connections ----------------------------------------------------------------------------------


static void hub_port_connect(struct usb_hub *hub, int port1, u16 portstatus, u16 portchange) {
  int status = -ENODEV;
  int i;
  unsigned int unit_load;
  struct usb_device *hdev = hub->hdev;
  struct usb_hcd *hcd = bus_to_hcd(hdev->bus);
  struct usb_port *port = port_of(hub, port1);
  struct usb_device *udev = port->child;
  // Remembers the port that last failed to settle, over all hubs, so that a bad contact does not
  // flood the log.
  static int unreliable_port = -1;
  static unsigned long debounce_warned;

  if (udev) {
    // The controller's transceiver hears of a root port's device going.
    if (!hdev->parent) usb_phy_notify_disconnect(hcd->usb_phy, udev->speed);
    usb_disconnect(&port->child);
  }

  if (!(portstatus & USB_PORT_STAT_CONNECTION) || (portchange & USB_PORT_STAT_C_CONNECTION))
    clear_bit((unsigned int)port1, hub->removed_bits);

  if (portchange & (USB_PORT_STAT_C_CONNECTION | USB_PORT_STAT_C_ENABLE)) {
    status = hub_port_debounce(hub, port1, true);
    if (status < 0) {
      if (status != -ENODEV && port1 != unreliable_port && printk_timed_ratelimit(&debounce_warned, 5000))
        dev_err(&port->dev, "connect-debounce failed\n");
      // An unsettled port is treated as empty from here on, whatever its status says.
      portstatus &= (u16)~USB_PORT_STAT_CONNECTION;
      unreliable_port = port1;
    } else {
      portstatus = (u16)status;
    }
  }

  if (!(portstatus & USB_PORT_STAT_CONNECTION) || test_bit((unsigned int)port1, hub->removed_bits)) {
    // An empty port of a hub that switches port power is powered again unless someone owns it.
    if (hub_switches_port_power(hub) && !(portstatus & (hub_is_superspeed(hdev) ? USB_SS_PORT_STAT_POWER : USB_PORT_STAT_POWER)) &&
        !port->port_owner)
      set_port_feature(hdev, port1, USB_PORT_FEAT_POWER);
    // A port with nothing usable on it should not stay enabled, so this path goes on to switch it
    // off.
    if (portstatus & USB_PORT_STAT_ENABLE) goto done;
    return;
  }

  unit_load = hub_is_superspeed(hdev) ? 150 : 100;
  status = 0;
  for (i = 0; i < PORT_INIT_TRIES; i++) {
    mutex_lock(&port->status_lock);
    udev = usb_alloc_dev(hdev, hdev->bus, (unsigned int)port1);
    if (!udev) {
      dev_err(&port->dev, "couldn't allocate usb_device\n");
      mutex_unlock(&port->status_lock);
      goto done;
    }
    usb_set_device_state(udev, USB_STATE_POWERED);
    udev->bus_mA = (u16)hub->mA_per_port;
    udev->level = (u8)(hdev->level + 1);
    udev->wusb = hub_is_wusb(hub);
    // An unknown speed lets the first reset in hub_port_init accept whatever it finds. On a
    // SuperSpeed hub the speed is known in advance, and a change to SuperSpeed Plus is still
    // accepted there.
    udev->speed = hub_is_superspeed(hdev) ? USB_SPEED_SUPER : USB_SPEED_UNKNOWN;

    // Held from choosing the number until the device has left address 0, for one device at a time
    // on this controller. The order, status_lock first and this mutex second, is the same as on
    // the way through usb_reset_device.
    mutex_lock(hcd->address0_mutex);
    choose_devnum(udev);
    if (udev->devnum <= 0) {
      status = -ENOTCONN;  // no address left
      mutex_unlock(hcd->address0_mutex);
      mutex_unlock(&port->status_lock);
      goto loop;
    }
    status = hub_port_init(hub, udev, port1, i);
    mutex_unlock(hcd->address0_mutex);
    mutex_unlock(&port->status_lock);
    if (status < 0) goto loop;

    if (udev->quirks & USB_QUIRK_DELAY_INIT) msleep(2000);

    // A bus-powered hub cannot hang from a port that only gives one unit load.
    if (udev->descriptor.bDeviceClass == USB_CLASS_HUB && udev->bus_mA <= unit_load) {
      u16 devstat;
      status = usb_get_status(udev, USB_RECIP_DEVICE, 0, 0, &devstat);
      if (status) {
        dev_dbg(&udev->dev, "get status %d ?\n", status);
        goto loop_disable;
      }
      if ((devstat & 1 /* self-powered */) == 0) {
        dev_err(&udev->dev, "can't connect bus-powered hub to this port\n");
        if (hub->has_indicators) {
          hub->indicator[port1 - 1] = INDICATOR_AMBER_BLINK;
          queue_delayed_work(system_wq, &hub->leds, 0);
        }
        status = -ENOTCONN;
        goto loop_disable;
      }
    }

    // A high-speed device running at full speed while a high-speed hub exists.
    if (udev->descriptor.bcdUSB >= 0x0200 && udev->speed == USB_SPEED_FULL && highspeed_hubs != 0 &&
        !(udev->quirks & USB_QUIRK_DEVICE_QUALIFIER)) {
      u8 *qual = (u8 *)kmalloc(10, GFP_KERNEL);
      if (qual) {
        // Only a device that can also run at high speed answers this request, so a full 10-byte
        // answer means it is slower here than it could be.
        if (usb_get_descriptor(udev, 6 /* device qualifier */, 0, qual, 10) == 10) {
          dev_info(&udev->dev, "not running at top speed; connect to a high speed hub\n");
          if (hub->has_indicators) {
            hub->indicator[port1 - 1] = INDICATOR_GREEN_BLINK;
            queue_delayed_work(system_wq, &hub->leds, 0);
          }
        }
        kfree(qual);
      }
    }

    status = 0;
    mutex_lock(&usb_port_peer_mutex);
    {
      unsigned long flags;
      // The hub's state is checked and the child stored in one step. If the hub is marked gone
      // earlier, this sees it and backs off; if later, the marking walk already finds the new
      // child. Without the common lock a device could remain attached below a dead hub.
      spin_lock_irqsave(&device_state_lock, flags);
      if (hdev->state == USB_STATE_NOTATTACHED)
        status = -ENOTCONN;
      else
        port->child = udev;
      spin_unlock_irqrestore(&device_state_lock, flags);
    }
    mutex_unlock(&usb_port_peer_mutex);

    if (!status) {
      status = usb_new_device(udev);
      if (status) {
        // The child pointer is withdrawn before the device is freed below, so that no one can
        // reach it through the port.
        mutex_lock(&usb_port_peer_mutex);
        unsigned long flags;
        spin_lock_irqsave(&device_state_lock, flags);
        port->child = nullptr;
        spin_unlock_irqrestore(&device_state_lock, flags);
        mutex_unlock(&usb_port_peer_mutex);
      } else {
        if (!hdev->parent) usb_phy_notify_connect(hcd->usb_phy, udev->speed);
      }
    }
    if (status) goto loop_disable;

    status = hub_power_remaining(hub);
    if (status) dev_dbg(hub->intfdev, "%dmA power budget left\n", status);
    return;

  // Two ways to fail: this one for a device that was already initialised, so the port has to be
  // switched off, and the next one for an attempt that ended earlier, where hub_port_init has
  // already done so if it ran.
  loop_disable:
    hub_port_disable(hub, port1, 1);
  loop:
    usb_ep0_reinit(udev);
    release_devnum(udev);
    hub_free_dev(udev);
    put_device(&udev->dev);
    // Nothing is there, or it can never work here, so the remaining attempts are skipped.
    if (status == -ENOTCONN || status == -ENOTSUPP) break;

    // Half-way: switch the port off and on again.
    if (i == (PORT_INIT_TRIES - 1) / 2) {
      dev_info(&port->dev, "attempt power cycle\n");
      usb_hub_set_port_power(hdev, hub, port1, false);
      msleep(2 * hub_power_on_good_delay(hub));
      usb_hub_set_port_power(hdev, hub, port1, true);
      msleep(hub_power_on_good_delay(hub));
    }
  }
  // A companion controller may take over a root port; then the failure here is expected and is not
  // reported.
  if (hub->hdev->parent || !hcd->driver->port_handed_over || !(hcd->driver->port_handed_over)(hcd, port1)) {
    if (status != -ENOTCONN && status != -ENODEV) dev_err(&port->dev, "unable to enumerate USB device\n");
  }

done:
  hub_port_disable(hub, port1, 1);
  if (hcd->driver->relinquish_port && !hub->hdev->parent) {
    if (status != -ENOTCONN && status != -ENODEV) hcd->driver->relinquish_port(hcd, port1);
  }
}

// Polls the port every 25 ms until the connection has been stable for 100 ms
// (connected, when must_be_connected): the port status, or -110 after 2 s.
static int hub_port_debounce(struct usb_hub *hub, int port1, bool must_be_connected) {
  int ret;
  u16 portchange = 0, portstatus = 0;
  unsigned int connection = 0xffff;
  int total_time, stable_time = 0;
  for (total_time = 0;; total_time += HUB_DEBOUNCE_STEP) {
    ret = hub_port_status(hub, port1, &portstatus, &portchange);
    if (ret < 0) return ret;
    if (!(portchange & USB_PORT_STAT_C_CONNECTION) && (portstatus & USB_PORT_STAT_CONNECTION) == connection) {
      if (!must_be_connected || (connection == USB_PORT_STAT_CONNECTION)) stable_time += HUB_DEBOUNCE_STEP;
      if (stable_time >= HUB_DEBOUNCE_STABLE) break;
    } else {
      stable_time = 0;
      connection = portstatus & USB_PORT_STAT_CONNECTION;
    }
    // Acknowledged on every round, because a bit left set would make each later poll look like a
    // new change.
    if (portchange & USB_PORT_STAT_C_CONNECTION)
      usb_clear_port_feature(hub->hdev, port1, USB_PORT_FEAT_C_CONNECTION);
    if (total_time >= HUB_DEBOUNCE_TIMEOUT) break;
    msleep(HUB_DEBOUNCE_STEP);
  }
  dev_dbg(port_dev(hub, port1), "debounce total %dms stable %dms status 0x%x\n", total_time, stable_time, portstatus);
  if (stable_time < HUB_DEBOUNCE_STABLE) return -ETIMEDOUT;
  return portstatus;
}

static void port_over_current_notify(struct usb_port *port) {
  struct device *hub_dev = port->dev.parent;
  sysfs_notify(&port->dev.kobj, nullptr, "over_current_count");
  char *port_dev_path = kobject_get_path(&port->dev.kobj, GFP_KERNEL);
  if (!port_dev_path) return;
  // Two strings and the closing null. If an allocation fails, the event is not sent; the unused
  // entries are null, which kfree accepts.
  char *envp[3] = {nullptr, nullptr, nullptr};
  envp[0] = kasprintf(GFP_KERNEL, "OVER_CURRENT_PORT=%s", port_dev_path);
  if (envp[0]) {
    envp[1] = kasprintf(GFP_KERNEL, "OVER_CURRENT_COUNT=%u", port->over_current_count);
    if (envp[1]) kobject_uevent_env(&hub_dev->kobj, KOBJ_CHANGE, envp);
  }
  kfree(envp[1]);
  kfree(envp[0]);
  kfree(port_dev_path);
}

// Decides whether a connection change really needs a new enumeration. If a live device is still
// enabled and its descriptors read the same as before, it stays. Otherwise hub_port_connect
// replaces it. Called and left with the port's status_lock held.
static void hub_port_connect_change(struct usb_hub *hub, int port1, u16 portstatus, u16 portchange) {
  struct usb_port *port = port_of(hub, port1);
  struct usb_device *udev = port->child;
  if (hub->has_indicators) {
    set_port_led(hub, port1, HUB_LED_AUTO);
    hub->indicator[port1 - 1] = INDICATOR_AUTO;
  }
  // A live device on a port that came back may be the same one.
  if ((portstatus & USB_PORT_STAT_CONNECTION) && udev && udev->state != USB_STATE_NOTATTACHED &&
      (portstatus & USB_PORT_STAT_ENABLE)) {
    // The device, BOS and configuration descriptors and the serial must all be the same.
    struct usb_device_descriptor old = udev->descriptor;
    if (usb_read_device_descriptor(udev, USB_DT_DEVICE_SIZE) == USB_DT_DEVICE_SIZE &&
        !descriptors_changed(udev, &old, udev->bos)) {
      clear_bit((unsigned int)port1, hub->change_bits);
      return;  // the connection stays
    }
    // The read may have overwritten the descriptor in udev, and the old device still has to be
    // taken down with its own data.
    udev->descriptor = old;
  }
  clear_bit((unsigned int)port1, hub->change_bits);
  // hub_port_connect takes this lock itself for each attempt, so it must be free during the call.
  // It is taken again because port_event's caller will release it.
  mutex_unlock(&port->status_lock);
  hub_port_connect(hub, port1, portstatus, portchange);
  mutex_lock(&port->status_lock);
}

// Reads a port's status once, acknowledges every change found there, and then decides between a
// warm reset, a reconnection and nothing. Runs under the port's status_lock and the hub's device
// lock, both taken by hub_event.
static void port_event(struct usb_hub *hub, int port1) {
  int connect_change;
  struct usb_port *port = port_of(hub, port1);
  struct usb_device *udev = port->child;
  struct usb_device *hdev = hub->hdev;
  u16 portstatus = 0, portchange = 0;

  // change_bits is only read here and is cleared once the change is dealt with in
  // hub_port_connect_change. The other two are cleared before the status is read, so that an event
  // arriving later sets them again and is not lost.
  connect_change = test_bit((unsigned int)port1, hub->change_bits);
  clear_bit((unsigned int)port1, hub->event_bits);
  clear_bit((unsigned int)port1, hub->wakeup_bits);

  if (hub_port_status(hub, port1, &portstatus, &portchange) < 0) return;

  if (portchange & USB_PORT_STAT_C_CONNECTION) {
    usb_clear_port_feature(hdev, port1, USB_PORT_FEAT_C_CONNECTION);
    connect_change = 1;
  }
  if (portchange & USB_PORT_STAT_C_ENABLE) {
    if (!connect_change) dev_dbg(&port->dev, "enable change, status %08x\n", portstatus);
    // A port whose enable bit dropped while the connection stayed has a device that no longer
    // answers. It is handled like a new connection so that it is set up again.
    usb_clear_port_feature(hdev, port1, USB_PORT_FEAT_C_ENABLE);
    // Interference may turn a port off: it is re-enumerated.
    if (!(portstatus & USB_PORT_STAT_ENABLE) && !connect_change && udev) {
      dev_err(&port->dev, "disabled by hub (EMI?), re-enabling...\n");
      connect_change = 1;
    }
  }
  if (portchange & USB_PORT_STAT_C_OVERCURRENT) {
    u16 status = 0, unused;
    port->over_current_count++;
    port_over_current_notify(port);
    dev_dbg(&port->dev, "over-current change #%u\n", port->over_current_count);
    usb_clear_port_feature(hdev, port1, USB_PORT_FEAT_C_OVER_CURRENT);
    // An over-current condition usually cuts the power. After the pause, hub_power_on restores all
    // ports according to power_bits, not just this one, since a hub may switch them together.
    msleep(100);  // cool down
    hub_power_on(hub, true);
    hub_port_status(hub, port1, &status, &unused);
    if (status & USB_PORT_STAT_OVERCURRENT) dev_err(&port->dev, "over-current condition\n");
  }
  if (portchange & USB_PORT_STAT_C_RESET) {
    dev_dbg(&port->dev, "reset change\n");
    usb_clear_port_feature(hdev, port1, USB_PORT_FEAT_C_RESET);
  }
  if ((portchange & USB_PORT_STAT_C_BH_RESET) && hub_is_superspeed(hdev)) {
    dev_dbg(&port->dev, "warm reset change\n");
    usb_clear_port_feature(hdev, port1, USB_PORT_FEAT_C_BH_PORT_RESET);
  }
  if (portchange & USB_PORT_STAT_C_LINK_STATE) {
    dev_dbg(&port->dev, "link state change\n");
    usb_clear_port_feature(hdev, port1, USB_PORT_FEAT_C_PORT_LINK_STATE);
  }
  if (portchange & USB_PORT_STAT_C_CONFIG_ERROR) {
    dev_warn(&port->dev, "config error\n");
    usb_clear_port_feature(hdev, port1, USB_PORT_FEAT_C_PORT_CONFIG_ERROR);
  }

  if (hub_port_warm_reset_required(hub, port1, portstatus)) {
    dev_dbg(&port->dev, "do warm reset\n");
    // Without a live device the port alone is reset. With one, the full device reset is used,
    // which also restores its configuration and involves its drivers.
    if (!udev || !(portstatus & USB_PORT_STAT_CONNECTION) || udev->state == USB_STATE_NOTATTACHED) {
      if (hub_port_reset(hub, port1, nullptr, HUB_BH_RESET_TIME, true) < 0) hub_port_disable(hub, port1, 1);
    } else {
      // The reset takes the port's status_lock after the device lock. Keeping the port lock here
      // would lock up against itself.
      mutex_unlock(&port->status_lock);
      usb_lock_device(udev);
      usb_reset_device(udev);
      usb_unlock_device(udev);
      mutex_lock(&port->status_lock);
      // The reset has settled the matter. If it failed, usb_reset_and_verify_device has marked the
      // port and kicked the work by itself.
      connect_change = 0;
    }
  }

  if (connect_change) hub_port_connect_change(hub, port1, portstatus, portchange);
}

// The hub's worker. It runs under the hub's device lock, which keeps it apart from activation
// stages, resets and disconnection. It first deals with a hub that is gone, quiet or in error,
// then with each marked port, and last with the hub's own status. The final hub_put belongs to the
// reference taken in usb_kick_hub_wq.
static void hub_event(struct work_item *work) {
  struct usb_hub *hub = container_of(work, struct usb_hub, events);
  struct usb_device *hdev = hub->hdev;
  struct device *hub_dev = hub->intfdev;
  u16 hubstatus, hubchange;

  usb_lock_device(hdev);
  if (hub->disconnected) goto out_hdev_lock;

  if (hdev->state == USB_STATE_NOTATTACHED) {
    hub->error = -ENODEV;
    hub_quiesce(hub);
    goto out_hdev_lock;
  }
  if (hub->quiescing) goto out_hdev_lock;

  // Set by hub_irq after repeated failures. If the reset does not work, the error is kept and the
  // ports are left alone, as requests to them would hardly succeed.
  if (hub->error) {
    dev_dbg(hub_dev, "resetting for error %d\n", hub->error);
    if (usb_reset_device(hdev) == 0) {
      hub->nerrors = 0;
      hub->error = 0;
    } else {
      dev_dbg(hub_dev, "error resetting hub\n");
      goto out_hdev_lock;
    }
  }

  for (int i = 1; i <= hdev->maxchild; i++) {
    struct usb_port *port = port_of(hub, i);
    if (test_bit((unsigned int)i, hub->event_bits) || test_bit((unsigned int)i, hub->change_bits) ||
        test_bit((unsigned int)i, hub->wakeup_bits)) {
      mutex_lock(&port->status_lock);
      port_event(hub, i);
      mutex_unlock(&port->status_lock);
    }
  }

  // Bit 0 of the bitmap from the status URB stands for the hub itself; the ports begin at bit 1,
  // which is why the loop above starts there.
  if (test_and_clear_bit(0, hub->event_bits) == 0) {
    ;  // no hub-level change
  } else if (hub_hub_status(hub, &hubstatus, &hubchange) < 0) {
    dev_err(hub_dev, "get_hub_status failed\n");
  } else {
    if (hubchange & HUB_CHANGE_LOCAL_POWER) {
      dev_dbg(hub_dev, "power change\n");
      clear_hub_feature(hdev, C_HUB_LOCAL_POWER);
      // The status bit is set when the local supply is lost. The hub then lives on bus power and
      // hub_power_remaining starts to count.
      hub->limited_power = (hubstatus & HUB_STATUS_LOCAL_POWER) ? 1 : 0;
    }
    if (hubchange & HUB_CHANGE_OVERCURRENT) {
      u16 status = 0, unused;
      dev_dbg(hub_dev, "over-current change\n");
      clear_hub_feature(hdev, C_HUB_OVER_CURRENT);
      msleep(500);
      hub_power_on(hub, true);
      hub_hub_status(hub, &status, &unused);
      if (status & HUB_STATUS_OVERCURRENT) dev_err(hub_dev, "over-current condition\n");
    }
  }

out_hdev_lock:
  usb_unlock_device(hdev);
  hub_put(hub);
}

// ---- configuring a hub ----------------------------------------------------------------------------

static int hub_configure(struct usb_hub *hub, struct usb_endpoint_descriptor *endpoint) {
  struct usb_hcd *hcd;
  struct usb_device *hdev = hub->hdev;
  struct device *hub_dev = hub->intfdev;
  u16 hubstatus, hubchange;
  u16 wHubCharacteristics;
  unsigned int pipe;
  int maxp, ret, i;
  const char *message = "out of memory";
  unsigned int unit_load, full_load, maxchild;

  hub->buffer = (u8(*)[8])kmalloc(8, GFP_KERNEL);
  hub->status = (decltype(hub->status))kmalloc(sizeof(*hub->status), GFP_KERNEL);
  hub->descriptor = (struct usb_hub_descriptor *)kzalloc(sizeof(*hub->descriptor), GFP_KERNEL);
  if (!hub->buffer || !hub->status || !hub->descriptor) {
    ret = -ENOMEM;
    goto fail;
  }
  mutex_init(&hub->status_mutex);

  ret = get_hub_descriptor(hdev, hub->descriptor);
  if (ret < 0) {
    message = "can't read hub descriptor";
    goto fail;
  }
  maxchild = USB_MAXCHILDREN;
  if (hub_is_superspeed(hdev)) maxchild = USB_MAXCHILDREN_SS;
  if (hub->descriptor->bNbrPorts > maxchild) {
    message = "hub has too many ports!";
    ret = -ENODEV;
    goto fail;
  } else if (hub->descriptor->bNbrPorts == 0) {
    message = "hub doesn't have any ports!";
    ret = -ENODEV;
    goto fail;
  }

  // The delay grows with each hub on the path: 200 for the parent, 300 for this hub and 40 give
  // 540. hub_port_init hands the sum to the devices attached here.
  if (hub_is_superspeed(hdev) && hdev->parent) {
    u32 delay = (u32)hub->descriptor->u.ss.wHubDelay + hdev->parent->hub_delay + 40;
    hdev->hub_delay = (u16)(delay > 65535 ? 65535 : delay);
  }

  maxchild = hub->descriptor->bNbrPorts;
  dev_info(hub_dev, "%d port%s detected\n", maxchild, (maxchild == 1) ? "" : "s");

  hub->ports = (struct usb_port **)kcalloc(maxchild, sizeof(struct usb_port *), GFP_KERNEL);
  if (!hub->ports) {
    ret = -ENOMEM;
    goto fail;
  }

  wHubCharacteristics = hub->descriptor->wHubCharacteristics;
  if (hub_is_superspeed(hdev)) {
    unit_load = 150;
    full_load = 900;
  } else {
    unit_load = 100;
    full_load = 500;
  }

  spin_lock_init(&hub->tt.lock);
  INIT_LIST_HEAD(&hub->tt.clear_list);
  INIT_WORK(&hub->tt.clear_work, hub_tt_work);
  switch (hdev->descriptor.bDeviceProtocol) {
    case 0:  // no TT
      break;
    case 1:
      dev_dbg(hub_dev, "Single TT\n");
      hub->tt.hub = hdev;
      break;
    case 2:
      // Alternate setting 1 turns on one translator per port. If that fails, the hub goes on with
      // a single one, and ret is overwritten later, so configuration continues.
      ret = usb_set_interface(hdev, 0, 1);
      if (ret == 0) {
        dev_dbg(hub_dev, "TT per port\n");
        hub->tt.multi = 1;
      } else {
        dev_err(hub_dev, "Using single TT (err %d)\n", ret);
      }
      hub->tt.hub = hdev;
      break;
    case 3:  // SuperSpeed: none
      break;
    default:
      dev_dbg(hub_dev, "Unrecognized hub protocol %d\n", hdev->descriptor.bDeviceProtocol);
      break;
  }
  // The pause the translator needs between transactions, in steps of 666 ns: 0x40 gives 1998. The
  // smallest step is recorded only if the hub has a protocol other than 0, so a hub without a
  // translator keeps zero.
  switch (wHubCharacteristics & HUB_CHAR_TTTT) {
    case 0x00:
      if (hdev->descriptor.bDeviceProtocol != 0) hub->tt.think_time = 666;
      break;
    case 0x20:
      hub->tt.think_time = 666 * 2;
      break;
    case 0x40:
      hub->tt.think_time = 666 * 3;
      break;
    case 0x60:
      hub->tt.think_time = 666 * 4;
      break;
  }
  if (wHubCharacteristics & HUB_CHAR_PORTIND) hub->has_indicators = 1;

  // Power budget.
  {
    u16 devstat = 0;
    ret = usb_get_status(hdev, USB_RECIP_DEVICE, 0, 0, &devstat);
    if (ret) {
      message = "can't get hub status";
      goto fail;
    }
    hcd = bus_to_hcd(hdev->bus);
    // The root hub's supply comes from the controller's budget, or is taken as full load for every
    // port. Without a budget, 4 USB 2 ports count as 4 * 500 = 2000 mA, with 500 for each. With a
    // budget of 200 each port is given 200 and the hub counts as limited.
    if (hdev == hdev->bus->root_hub) {
      if (hcd->power_budget > 0)
        hdev->bus_mA = (u16)hcd->power_budget;
      else
        hdev->bus_mA = (u16)(full_load * maxchild);
      if (hdev->bus_mA >= full_load) {
        hub->mA_per_port = full_load;
      } else {
        hub->mA_per_port = hdev->bus_mA;
        hub->limited_power = 1;
      }
    } else if ((devstat & 1) == 0) {  // bus-powered
      // With 500 mA from upstream and 100 for the hub's own controller, 400 remain: enough for 4
      // ports of 100 each, while 7 ports would bring the warning. In both cases a port may give
      // one unit load, no more.
      int remaining = hdev->bus_mA - hub->descriptor->bHubContrCurrent;
      dev_dbg(hub_dev, "hub controller current requirement: %dmA\n", hub->descriptor->bHubContrCurrent);
      hub->limited_power = 1;
      if (remaining < (int)(maxchild * unit_load))
        dev_warn(hub_dev, "insufficient power available to use all downstream ports\n");
      hub->mA_per_port = unit_load;
    } else {
      hub->mA_per_port = full_load;  // self-powered
    }
  }

  ret = hub_hub_status(hub, &hubstatus, &hubchange);
  if (ret < 0) {
    message = "can't get hub status";
    goto fail;
  }

  pipe = usb_rcvintpipe(hdev, endpoint->bEndpointAddress);
  maxp = usb_endpoint_maxp(endpoint);
  hub->urb = usb_alloc_urb(0, GFP_KERNEL);
  if (!hub->urb) {
    ret = -ENOMEM;
    goto fail;
  }
  // The buffer has 8 bytes, so the length is capped there even if the endpoint announces larger
  // packets.
  usb_fill_int_urb(hub->urb, hdev, pipe, *hub->buffer, maxp < 8 ? maxp : 8, hub_irq, hub, endpoint->bInterval);

  if (hub->has_indicators && usbcore_blinkenlights) hub->indicator[0] = INDICATOR_CYCLE;

  mutex_lock(&usb_port_peer_mutex);
  for (i = 0; i < (int)maxchild; i++) {
    ret = usb_hub_create_port_device(hub, i + 1);
    if (ret < 0) {
      dev_err(hub->intfdev, "couldn't create port%d device.\n", i + 1);
      break;
    }
  }
  // Set to the number of ports really created. If the loop stopped early, hub_disconnect removes
  // exactly these and does not touch empty slots. From here on usb_hub_to_struct_hub also finds
  // the hub.
  hdev->maxchild = i;
  mutex_unlock(&usb_port_peer_mutex);
  if (ret < 0) goto fail;

  if (hcd->driver->update_hub_device) {
    ret = hcd->driver->update_hub_device(hcd, hdev, &hub->tt, GFP_KERNEL);
    if (ret < 0) {
      message = "can't update HCD hub info";
      goto fail;
    }
  }

  // Needs the port devices, whose connect_type it reads, and has to run before activation, since
  // new devices take their removable attribute from this descriptor.
  usb_hub_adjust_deviceremovable(hdev, (u8 *)hub->descriptor);
  hub_activate(hub, HUB_INIT);
  return 0;

fail:
  dev_err(hub_dev, "config failed, %s (err %d)\n", message, ret);
  return ret;  // the caller runs disconnect
}

// Takes a hub apart, both on a regular unbind and after a failed hub_configure, so it must cope
// with a hub that is only partly built. The flag comes first and stops new event work from being
// queued; quiescing then removes the children; after that the hub is made unfindable and its ports
// go.
static void hub_disconnect(struct usb_interface *intf) {
  struct usb_hub *hub = (struct usb_hub *)usb_get_intfdata(intf);
  struct usb_device *hdev = interface_to_usbdev(intf);
  int port1;

  hub->disconnected = 1;
  hub->error = 0;
  hub_quiesce(hub);

  mutex_lock(&usb_port_peer_mutex);
  {
    unsigned long flags;
    // maxchild and the interface data change together under the lock, so that nobody holding it
    // sees ports without a hub. The old count is kept for the removal below.
    spin_lock_irqsave(&device_state_lock, flags);
    port1 = hdev->maxchild;
    hdev->maxchild = 0;
    usb_set_intfdata(intf, nullptr);
    spin_unlock_irqrestore(&device_state_lock, flags);
  }
  for (; port1 > 0; --port1) usb_hub_remove_port_device(hub, port1);
  mutex_unlock(&usb_port_peer_mutex);

  if (hub->hdev->speed == USB_SPEED_HIGH) highspeed_hubs--;

  // A staged activation still waiting is called off with its reference; one
  // already running sees `disconnected` and drops the reference itself.
  if (cancel_delayed_work(&hub->init_work)) hub_put(hub);
  // Event work that is still queued keeps the structure alive by its reference, but not these
  // buffers. It checks disconnected under the device lock before it uses any of them.
  usb_free_urb(hub->urb);
  hub->urb = nullptr;
  kfree(hub->ports);
  kfree(hub->descriptor);
  kfree(hub->status);
  kfree(hub->buffer);
  // The reference from hub_probe. The structure itself goes when the last queued work has dropped
  // its own.
  hub_put(hub);
}

static int hub_probe(struct usb_interface *intf, const struct usb_id_entry *id) {
  struct usb_altsetting *desc = intf->cur_altsetting;
  struct usb_device *hdev = interface_to_usbdev(intf);
  struct usb_endpoint_descriptor *endpoint;
  struct usb_hub *hub;

  if (hdev->level == USB_HUB_MAX_DEPTH) {
    dev_err(&intf->dev, "Unsupported bus topology: hub nested too deep\n");
    return -E2BIG;
  }
  // One interrupt IN endpoint and subclass 0 or 1; anything else is not a hub.
  if ((desc->desc.bInterfaceSubClass != 0 && desc->desc.bInterfaceSubClass != 1) ||
      desc->desc.bNumEndpoints != 1 || !(usb_endpoint_xfer_int(&desc->endpoint[0].desc) && usb_endpoint_dir_in(&desc->endpoint[0].desc))) {
    dev_err(&intf->dev, "bad descriptor, ignoring hub\n");
    return -EIO;
  }
  endpoint = &desc->endpoint[0].desc;

  dev_info(&intf->dev, "USB hub found\n");
  hub = (struct usb_hub *)kzalloc(sizeof(*hub), GFP_KERNEL);
  if (!hub) return -ENOMEM;
  // This first reference belongs to the binding and is dropped at the end of hub_disconnect.
  hub->kref = 1;
  hub->intfdev = &intf->dev;
  hub->hdev = hdev;
  // All work items and the timer are set up before hub_configure can fail, as hub_disconnect
  // cancels them without asking how far things got. init_work is prepared here for the same
  // reason, although hub_activate does it again.
  INIT_DELAYED_WORK(&hub->leds, led_work);
  INIT_DELAYED_WORK(&hub->init_work, hub_init_func2);
  INIT_WORK(&hub->events, hub_event);
  spin_lock_init(&hub->irq_urb_lock);
  init_timer_key(&hub->irq_urb_retry, hub_retry_irq_urb, 0, "hub->irq_urb_retry", nullptr);
  // Both references are dropped by the last hub_put, so the interface and the device outlive any
  // work still running.
  usb_get_intf(intf);
  usb_get_dev(hdev);

  usb_set_intfdata(intf, hub);
  intf->needs_remote_wakeup = 1;
  if (hdev->speed == USB_SPEED_HIGH) highspeed_hubs++;
  if (id->driver_info & 1) hub->quirk_check_port_auto_suspend = 1;
  if (id->driver_info & 2) hub->quirk_disable_autosuspend = 1;

  if (hub_configure(hub, endpoint) >= 0) return 0;
  // A failed configuration has released nothing, so the regular disconnect cleans up. It also
  // takes back the count in highspeed_hubs.
  hub_disconnect(intf);
  return -ENODEV;
}

static int hub_ioctl(struct usb_interface *intf, unsigned int code, void *user_data) {
  struct usb_device *hdev = interface_to_usbdev(intf);
  struct usb_hub *hub = usb_hub_to_struct_hub(hdev);
  // The port-information code: read, 128 bytes, type 'U', number 19.
  if (code != ((2u << 30) | (128u << 16) | ('U' << 8) | 19)) return -ENOSYS;
  u8 *info = (u8 *)user_data;  // nports, then one device number per port
  unsigned long flags;
  spin_lock_irqsave(&device_state_lock, flags);
  // Held so that a child cannot be removed between reading its pointer and its number. With 4
  // ports and device 5 on port 2 the bytes are 4, 0, 5, 0, 0 and the return value is 5.
  if (hdev->devnum <= 0 || !hub) {
    info[0] = 0;
  } else {
    info[0] = (u8)hdev->maxchild;
    for (int i = 0; i < hdev->maxchild && i < 127; i++) {
      struct usb_device *udev = hub->ports[i]->child;
      info[1 + i] = udev ? (u8)udev->devnum : 0;
    }
  }
  spin_unlock_irqrestore(&device_state_lock, flags);
  return info[0] + 1;
}

// Together with hub_post_reset this lets a hub go through usb_reset_device without being unbound.
// As quiescing disconnects everything below, the hub returns with empty ports and finds its
// devices anew.
static int hub_pre_reset(struct usb_interface *intf) {
  struct usb_hub *hub = (struct usb_hub *)usb_get_intfdata(intf);
  hub_quiesce(hub);
  hub->in_reset = 1;
  return 0;
}

static int hub_post_reset(struct usb_interface *intf) {
  struct usb_hub *hub = (struct usb_hub *)usb_get_intfdata(intf);
  hub->in_reset = 0;
  hub_activate(hub, HUB_POST_RESET);
  return 0;
}

// The last number of an entry is the driver_info that hub_probe reads: 1 asks for the port
// auto-suspend check, 2 for no autosuspend. The two entries before the end match any hub by device
// or interface class. The empty entry closes the table.
static const struct usb_id_entry hub_id_table[] = {
    {USB_DEVICE_ID_MATCH_VENDOR | USB_DEVICE_ID_MATCH_PRODUCT | USB_DEVICE_ID_MATCH_INT_CLASS, 0x0424, 0x5534, 0, 0,
     0, 0, 0, USB_CLASS_HUB, 0, 0, 0, 2},
    {USB_DEVICE_ID_MATCH_VENDOR | USB_DEVICE_ID_MATCH_PRODUCT, 0x04b4, 0x6570, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2},
    {USB_DEVICE_ID_MATCH_VENDOR | USB_DEVICE_ID_MATCH_INT_CLASS, 0x05e3, 0, 0, 0, 0, 0, 0, USB_CLASS_HUB, 0, 0, 0, 1},
    {USB_DEVICE_ID_MATCH_DEV_CLASS, 0, 0, 0, 0, USB_CLASS_HUB, 0, 0, 0, 0, 0, 0, 0},
    {USB_DEVICE_ID_MATCH_INT_CLASS, 0, 0, 0, 0, 0, 0, 0, USB_CLASS_HUB, 0, 0, 0, 0},
    {},
};

static struct usb_driver hub_driver = {
    .name = "hub",
    .probe = hub_probe,
    .disconnect = hub_disconnect,
    .unlocked_ioctl = hub_ioctl,
    .suspend = nullptr,
    .resume = nullptr,
    .reset_resume = nullptr,
    .pre_reset = hub_pre_reset,
    .post_reset = hub_post_reset,
    .id_table = hub_id_table,
    .dev_groups = nullptr,
    .dynids = {},
    .drvwrap = {},
    .no_dynamic_id = 0,
    .supports_autosuspend = 1,
    .disable_hub_initiated_lpm = 0,
    .soft_unbind = 0,
};

// Registers the driver and creates the queue for the hubs' events. If the queue cannot be made,
// the registration is taken back, so the caller finds either both or neither.
int usb_hub_init(void) {
  if (usb_register(&hub_driver) < 0) {
    pr_err("%s: can't register hub driver\n", "usbcore");
    return -1;
  }
  // One freezable queue runs every hub's events; a hub's events never run at once.
  hub_wq = alloc_workqueue("usb_hub_wq", WQ_FREEZE, 0);
  if (hub_wq) return 0;
  usb_deregister(&hub_driver);
  pr_err("%s: can't allocate workqueue for usb hub\n", "hub");
  return -1;
}

void usb_hub_cleanup(void) {
  destroy_workqueue(hub_wq);
  usb_deregister(&hub_driver);
}

// ---- device reset ---------------------------------------------------------------------------------

// Whether the device answers with other descriptors than before.
static bool descriptors_changed(struct usb_device *udev, struct usb_device_descriptor *old_device_descriptor,
                                struct usb_bos_set *old_bos) {
  if (memcmp(&udev->descriptor, old_device_descriptor, sizeof(*old_device_descriptor)) != 0) return true;
  if ((old_bos && !udev->bos) || (!old_bos && udev->bos)) return true;
  if (old_bos) {
    if (udev->bos->desc->wTotalLength != old_bos->desc->wTotalLength) return true;
    if (memcmp(udev->bos->desc, old_bos->desc, old_bos->desc->wTotalLength)) return true;
  }
  bool changed = false;
  unsigned int serial_len = udev->serial ? (unsigned int)strlen(udev->serial) : 0;
  // Room for one character more than the kept serial, so that a longer one shows.
  unsigned int len = serial_len ? serial_len + 2 : 0;
  for (int index = 0; index < udev->descriptor.bNumConfigurations; index++) {
    unsigned int l = udev->config[index].desc.wTotalLength;
    if (l > len) len = l;
  }
  u8 *buf = (u8 *)kmalloc(len ? len : 1, GFP_NOIO);
  if (!buf) return true;  // memory exhaustion counts as changed
  for (int index = 0; index < udev->descriptor.bNumConfigurations; index++) {
    int old_length = udev->config[index].desc.wTotalLength;
    int length = usb_get_descriptor(udev, USB_DT_CONFIG, (u8)index, buf, old_length);
    // A short answer or an error differs from the stored length, so memcmp runs only over bytes
    // that were really received.
    if (length != old_length || memcmp(buf, udev->rawdescriptors[index], (size_t)old_length) != 0) {
      dev_dbg(&udev->dev, "config index %d changed (#%d)\n", index,
              ((struct usb_config_descriptor *)buf)->bConfigurationValue);
      changed = true;
      break;
    }
  }
  if (!changed && serial_len) {
    int length = usb_string(udev, udev->descriptor.iSerialNumber, (char *)buf, serial_len + 2);
    // The serial read back must be the one kept, whatever the configurations' lengths.
    if (length != (int)serial_len || memcmp(buf, udev->serial, (size_t)length) != 0) changed = true;
  }
  kfree(buf);
  return changed;
}

// Resets a device and puts it back as it was: same address, configuration and alternate settings,
// so that its drivers can go on. If it comes back different or a step fails, the port is marked
// for a new enumeration and -ENODEV is returned. Root hubs and suspended devices are refused.
// usb_reset_device calls it with the port's status_lock held.
static int usb_reset_and_verify_device(struct usb_device *udev) {
  struct usb_device *parent_hdev = udev->parent;
  struct usb_hcd *hcd = bus_to_hcd(udev->bus);
  struct usb_device_descriptor descriptor;
  struct usb_bos_set *bos;
  int i, j, ret = 0;

  if (udev->state == USB_STATE_NOTATTACHED || udev->state == USB_STATE_SUSPENDED) return -EINVAL;
  if (!parent_hdev) return -EISDIR;
  struct usb_hub *parent_hub = usb_hub_to_struct_hub(parent_hdev);
  if (!parent_hub) return -EINVAL;
  int port1 = udev->portnum;

  bos = udev->bos;
  // The old BOS is set aside so that hub_port_init reads a new one and both can be compared. Both
  // exits free the new one and put the old one back, which keeps pointers into it valid.
  udev->bos = nullptr;
  descriptor = udev->descriptor;

  mutex_lock(hcd->address0_mutex);
  for (i = 0; i < PORT_INIT_TRIES; ++i) {
    usb_ep0_reinit(udev);
    // The counter is passed on, so the attempts also switch between the two schemes. Losing the
    // connection ends them early.
    ret = hub_port_init(parent_hub, udev, port1, i);
    if (ret >= 0 || ret == -ENOTCONN || ret == -ENODEV) break;
  }
  mutex_unlock(hcd->address0_mutex);
  if (ret < 0) goto re_enumerate;

  if (descriptors_changed(udev, &descriptor, bos)) {
    dev_info(&udev->dev, "device firmware changed\n");
    goto re_enumerate;
  }
  if (!udev->actconfig) goto done;

  // The controller has forgotten the endpoints in the reset, so their bandwidth is reserved again
  // before the device is told its configuration. The mutex covers both steps so that no other
  // reservation comes between them.
  mutex_lock(hcd->bandwidth_mutex);
  ret = usb_hcd_alloc_bandwidth(udev, udev->actconfig, nullptr, nullptr);
  if (ret < 0) {
    dev_warn(&udev->dev, "Busted HC?  Not enough HCD resources for old configuration.\n");
    mutex_unlock(hcd->bandwidth_mutex);
    goto re_enumerate;
  }
  // Sent as a bare request and not through usb_set_configuration, so that the interfaces and the
  // drivers bound to them stay as they are.
  ret = usb_control_msg(udev, usb_sndctrlpipe(udev, 0), USB_REQ_SET_CONFIGURATION, 0,
                        udev->actconfig->desc.bConfigurationValue, 0, nullptr, 0, USB_CTRL_SET_TIMEOUT);
  if (ret < 0) {
    dev_err(&udev->dev, "can't restore configuration #%d (error=%d)\n", udev->actconfig->desc.bConfigurationValue,
            ret);
    mutex_unlock(hcd->bandwidth_mutex);
    goto re_enumerate;
  }
  mutex_unlock(hcd->bandwidth_mutex);
  usb_set_device_state(udev, USB_STATE_CONFIGURED);

  for (i = 0; i < udev->actconfig->desc.bNumInterfaces && i < USB_MAXINTERFACES; i++) {
    struct usb_config_entry *config = udev->actconfig;
    struct usb_interface *intf = config->interface[i];
    if (!intf) continue;
    struct usb_interface_descriptor *desc = &intf->cur_altsetting->desc;
    // After the configuration request the device is at alternate setting 0 anyway, so restarting
    // the endpoints on the host side is enough. Any other setting has to be requested again.
    if (desc->bAlternateSetting == 0) {
      usb_stop_interface_endpoints(udev, intf, true);
      usb_start_interface_endpoints(udev, intf, true);
      ret = 0;
    } else {
      // Tells usb_set_interface that this is a restoration and not a change asked for by a driver.
      intf->resetting_device = 1;
      ret = usb_set_interface(udev, desc->bInterfaceNumber, desc->bAlternateSetting);
      intf->resetting_device = 0;
    }
    if (ret < 0) {
      dev_err(&udev->dev, "failed to restore interface %d altsetting %d (error=%d)\n", desc->bInterfaceNumber,
              desc->bAlternateSetting, ret);
      goto re_enumerate;
    }
    // Streams do not survive the reset, so the endpoints must not claim to have any.
    for (j = 0; j < intf->cur_altsetting->desc.bNumEndpoints; j++) intf->cur_altsetting->endpoint[j].streams = 0;
  }

done:
  usb_free_bos(udev);
  udev->bos = bos;
  return 0;

re_enumerate:
  usb_free_bos(udev);
  udev->bos = bos;
  // The device is marked gone and its port noted in change_bits. The hub's worker then disconnects
  // it and enumerates whatever is on the port. It cannot be done here, as the caller holds the
  // device lock and may be one of the device's own drivers.
  hub_port_disable(parent_hub, port1, 1);
  set_bit((unsigned int)port1, parent_hub->change_bits);
  usb_kick_hub_wq(parent_hdev);
  return -ENODEV;
}

// Resets a device together with its drivers: those with both reset callbacks are asked to pause
// and resume, others are unbound first and bound again afterwards. The caller holds the device
// lock, as port_event and hub_event do.
int usb_reset_device(struct usb_device *udev) {
  int ret, i;
  struct usb_config_entry *config = udev->actconfig;
  if (udev->state == USB_STATE_NOTATTACHED) {
    dev_dbg(&udev->dev, "device reset not allowed in state %d\n", udev->state);
    return -EINVAL;
  }
  if (!udev->parent) {
    dev_dbg(&udev->dev, "%s for root hub!\n", "usb_reset_device");
    return -EISDIR;
  }
  // Stops a second reset from inside the first, for example from a driver's callback, which would
  // otherwise run into the locks already held.
  if (udev->reset_in_progress) return -EINPROGRESS;
  udev->reset_in_progress = 1;

  struct usb_hub *hub = usb_hub_to_struct_hub(udev->parent);
  int n = config ? config->desc.bNumInterfaces : 0;
  if (n > USB_MAXINTERFACES) n = USB_MAXINTERFACES;
  for (i = 0; i < n; ++i) {
    struct usb_interface *cintf = config->interface[i];
    if (!cintf || !cintf->dev.driver) continue;
    struct usb_driver *drv = to_usb_driver(cintf->dev.driver);
    int unbind = 0;
    if (drv->pre_reset && drv->post_reset)
      unbind = drv->pre_reset(cintf);
    else if (cintf->condition == USB_INTERFACE_BOUND)
      unbind = 1;
    if (unbind) usb_force_unbind_interface(cintf);
  }

  struct usb_port *port = hub ? port_of(hub, udev->portnum) : nullptr;
  // Keeps the hub's worker from handling this port while it is being reset.
  if (port) mutex_lock(&port->status_lock);
  ret = usb_reset_and_verify_device(udev);
  if (port) mutex_unlock(&port->status_lock);

  if (config) {
    // In the reverse order of the preparation. This also runs after a failed reset, so that each
    // driver that was paused gets its second call.
    for (i = n - 1; i >= 0; --i) {
      struct usb_interface *cintf = config->interface[i];
      if (!cintf) continue;
      int rebind = cintf->needs_binding;
      if (!rebind && cintf->dev.driver) {
        struct usb_driver *drv = to_usb_driver(cintf->dev.driver);
        if (drv->post_reset)
          rebind = drv->post_reset(cintf);
        else if (cintf->condition == USB_INTERFACE_BOUND)
          rebind = 1;
        if (rebind) cintf->needs_binding = 1;
      }
    }
    // After a failure there is no point in binding again, because the device is about to be
    // enumerated as a new one.
    if (ret == 0) usb_rebind_marked_interfaces(udev);
  }
  udev->reset_in_progress = 0;
  return ret;
}

int usb_queue_reset_device(struct usb_interface *iface) {
  // A request that is already waiting is not queued twice and takes no second interface reference,
  // so several requests made in a row lead to one reset.
  if (schedule_work(&iface->reset_ws)) usb_get_intf(iface);
  return 0;
}

// ---- device-level operations ----------------------------------------------------------------------

struct usb_device *usb_hub_find_child(struct usb_device *hdev, int port1) {
  struct usb_hub *hub = usb_hub_to_struct_hub(hdev);
  if (!hub || port1 < 1 || port1 > hdev->maxchild) return nullptr;
  return port_of(hub, port1)->child;
}

// Checks hub and port and hands back the address of the owner field, which the two functions below
// then test and set.
static int find_port_owner(struct usb_device *hdev, unsigned int port1, void ***ppowner) {
  struct usb_hub *hub = usb_hub_to_struct_hub(hdev);
  if (hdev->state == USB_STATE_NOTATTACHED) return -ENODEV;
  if (port1 == 0 || (int)port1 > hdev->maxchild || !hub) return -EINVAL;
  *ppowner = &port_of(hub, (int)port1)->port_owner;
  return 0;
}

int usb_hub_claim_port(struct usb_device *hdev, unsigned int port1, void *owner) {
  void **powner;
  int rc = find_port_owner(hdev, port1, &powner);
  if (rc) return rc;
  // A second claim fails even if it comes from the same owner. While a port is owned,
  // hub_port_connect does not power it up again when it is empty.
  if (*powner) return -EBUSY;
  *powner = owner;
  return rc;
}

int usb_hub_release_port(struct usb_device *hdev, unsigned int port1, void *owner) {
  void **powner;
  int rc = find_port_owner(hdev, port1, &powner);
  if (rc) return rc;
  // Only the pointer that claimed the port can release it.
  if (*powner != owner) return -ENOENT;
  *powner = nullptr;
  return rc;
}

void usb_hub_release_all_ports(struct usb_device *hdev, void *owner) {
  struct usb_hub *hub = usb_hub_to_struct_hub(hdev);
  for (int n = 0; hub && n < hdev->maxchild; n++)
    if (hub->ports[n]->port_owner == owner) hub->ports[n]->port_owner = nullptr;
}

bool usb_device_is_owned(struct usb_device *udev) {
  if (udev->state == USB_STATE_NOTATTACHED || !udev->parent) return false;
  struct usb_hub *hub = usb_hub_to_struct_hub(udev->parent);
  return hub && port_of(hub, udev->portnum)->port_owner != nullptr;
}

bool usb_port_is_hardwired(struct usb_device *hdev, int port1) {
  struct usb_hub *hub = usb_hub_to_struct_hub(hdev);
  if (!hub || port1 < 1 || port1 > hdev->maxchild) return false;
  return port_of(hub, port1)->connect_type == USB_PORT_CONNECT_TYPE_HARD_WIRED;
}

// Marks the ports known to be hard-wired as not removable in the hub's descriptor, with the same
// bit layout that set_usb_port_removable reads: port 9 is byte 1, bit 1. The check against the
// array size keeps large port numbers from writing past it.
void usb_hub_adjust_deviceremovable(struct usb_device *hdev, u8 *raw) {
  struct usb_hub *hub = usb_hub_to_struct_hub(hdev);
  struct usb_hub_descriptor *desc = (struct usb_hub_descriptor *)raw;
  if (!hub) return;
  for (int i = 1; i <= hdev->maxchild; i++) {
    if (port_of(hub, i)->connect_type != USB_PORT_CONNECT_TYPE_HARD_WIRED) continue;
    if (hub_is_superspeed(hdev))
      desc->u.ss.DeviceRemovable |= (u16)(1u << i);
    else if (i / 8 < (int)sizeof(desc->u.hs.DeviceRemovable))
      desc->u.hs.DeviceRemovable[i / 8] |= (u8)(1u << (i % 8));
  }
}

int usb_deauthorize_device(struct usb_device *usb_dev) {
  usb_lock_device(usb_dev);
  // Testing the flag makes a repeated call harmless. Configuration -1 leaves the device
  // unconfigured, so its drivers are unbound while the device itself stays registered.
  if (usb_dev->authorized) {
    usb_dev->authorized = 0;
    usb_set_configuration(usb_dev, -1);
  }
  usb_unlock_device(usb_dev);
  return 0;
}

int usb_authorize_device(struct usb_device *usb_dev) {
  int result = 0;
  usb_lock_device(usb_dev);
  if (usb_dev->authorized == 1) goto out;
  if (usb_dev->wusb) {
    result = usb_read_device_descriptor(usb_dev, USB_DT_DEVICE_SIZE);
    if (result < 0) {
      dev_err(&usb_dev->dev, "can't re-read device descriptor for authorization: %d\n", result);
      goto out;
    }
  }
  // Has to be set before a configuration is chosen and applied. If none fits or setting it fails,
  // the device still counts as authorised and the call succeeds.
  usb_dev->authorized = 1;
  {
    int c = usb_choose_configuration(usb_dev);
    if (c >= 0) {
      result = usb_set_configuration(usb_dev, c);
      if (result) dev_err(&usb_dev->dev, "can't set config #%d, error %d\n", c, result);
      result = 0;  // not fatal
    }
  }
  dev_info(&usb_dev->dev, "authorized to connect\n");
out:
  usb_unlock_device(usb_dev);
  return result;
}

int usb_remove_device(struct usb_device *udev) {
  if (!udev->parent) return -EINVAL;  // root hubs cannot be removed
  struct usb_hub *hub = usb_hub_to_struct_hub(udev->parent);
  if (!hub) return -EINVAL;
  // A logical disconnect: the port is disabled and marked for a change, and the worker, finding
  // the port removed, disconnects the device and leaves the port empty.
  set_bit(udev->portnum, hub->removed_bits);
  // Marks the child NOTATTACHED, so hub_port_connect_change cannot take it for a device that has
  // merely come back and keep it. The bits are set before the kick, as the worker may run at once.
  hub_port_disable(hub, udev->portnum, 1);
  set_bit(udev->portnum, hub->change_bits);
  usb_kick_hub_wq(udev->parent);
  return 0;
}

// ---- link power management -------------------------------------------------------------------------

int usb_device_supports_lpm(struct usb_device *udev) {
  if (udev->quirks & USB_QUIRK_NO_LPM) return 0;
  if (udev->speed == USB_SPEED_HIGH || udev->speed == USB_SPEED_FULL) {
    if (udev->bos && udev->bos->ext_cap) {
      u32 attributes = (u32)udev->bos->ext_cap[3] | ((u32)udev->bos->ext_cap[4] << 8);
      if (attributes & (1u << 1)) return 1;
    }
    return 0;
  }
  if (!udev->bos || !udev->bos->ss_cap) {
    dev_info(&udev->dev, "No LPM exit latency info found, disabling LPM.\n");
    return 0;
  }
  const u8 *ss = udev->bos->ss_cap;
  if (ss_u1_exit(ss) == 0 && ss_u2_exit(ss) == 0) {
    if (udev->parent)
      dev_info(&udev->dev, "LPM exit latency is zeroed, disabling LPM.\n");
    else
      dev_info(&udev->dev, "We don't know the algorithms for LPM for this host, disabling LPM.\n");
    return 0;
  }
  if (!udev->parent || udev->parent->lpm_capable) return 1;
  return 0;
}

// Link power management and latency tolerance messages: fixed answers, as
// neither is ever turned on.
int usb_disable_lpm(struct usb_device *) { return 0; }
int usb_unlocked_disable_lpm(struct usb_device *) { return 0; }
void usb_enable_lpm(struct usb_device *) {}
void usb_unlocked_enable_lpm(struct usb_device *) {}
int usb_disable_ltm(struct usb_device *) { return 0; }
void usb_enable_ltm(struct usb_device *) {}
