// The input core: allocation and registration of devices, handlers and the
// handles between them, open, close and grab, and the event path: each event
// is checked against the device's capabilities and state, collected into a
// packet, and at the end of a report handed to the open handles (filters
// first); software autorepeat runs from the device's repeat timer.
//
// Event reporting runs with interrupts disabled, which on this one-processor
// system is the event lock; handle lists change with interrupts disabled too
// and every unlink waits for a grace period before returning.
#include "nolvo/kernel.h"
#include "nolvo/bitmap.h"
#include "nolvo/dump_stack.h"
#include "nolvo/export.h"
#include "nolvo/idr.h"
#include "nolvo/input.h"
#include "nolvo/input_mt.h"
#include "nolvo/jiffies.h"
#include "nolvo/printk.h"
#include "nolvo/random.h"
#include "nolvo/rcupdate.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/timekeeping.h"
#include "input_internal.h"

// Carries events from device drivers to the handlers attached to the device. input_event passes
// each one to input_handle_event, where input_disposition updates the device's state and decides
// its route; accepted records gather in dev->vals until a report sends them through
// input_pass_values to the grabbing handle or to the open ones. input_mutex guards these two lists
// and the matching of devices with handlers, while each device's own mutex guards its open counts
// and grab. Where both are needed, input_mutex is taken first. Handlers are called under the RCU
// read lock, so a handle may be freed only after input_unregister_handle has returned.
LIST_HEAD(input_dev_list);
LIST_HEAD(input_handler_list);
DEFINE_MUTEX(input_mutex);

static DEFINE_IDA(input_minors);
// Starts at -1 because the increment returns the new value, which makes the first device "input0".
static atomic_t input_device_number = ATOMIC_INIT(-1);

// Where the core's decision about one event sends it.
enum : unsigned int {
  // The values are bits and may be combined; 0 drops the event.
  DISPOSE_IGNORE = 0,
  DISPOSE_HANDLERS = 1,
  DISPOSE_DEVICE = 2,
  DISPOSE_FLUSH = 4,
  // Asks for a slot record ahead of the event itself.
  DISPOSE_SLOT = 8,
};

// The range test has to come first: a code beyond max would make test_bit read past the bitmap.
static inline bool code_supported(unsigned int code, const unsigned long *bits, unsigned int max) {
  return code <= max && test_bit(code, bits);
}

// ---- delivery -----------------------------------------------------------------------------------------

static void input_start_autorepeat(struct input_dev *dev, unsigned int code);
// Does not wait for a callback already under way; input_repeat_key tests the key's state again for
// that reason.
static void input_stop_autorepeat(struct input_dev *dev) { del_timer(&dev->repeat_timer); }

// One handle's turn: filters take their events out, then the handler gets
// the rest.  Returns how many records remain.
static unsigned int input_to_handler(struct input_handle *handle, struct input_event_value *vals,
                                     unsigned int count) {
  struct input_handler *handler = handle->handler;
  if (handler->filter) {
    unsigned int kept = 0;
    for (unsigned int i = 0; i < count; i++) {
      if (handler->filter(handle, vals[i].type, vals[i].code, vals[i].value)) continue;
      // Survivors are moved down in place. With three records and the second filtered out, the
      // third moves to index 1 and 2 is returned. Handles later in the list therefore never see
      // what a filter took.
      if (kept != i) vals[kept] = vals[i];
      kept++;
    }
    count = kept;
  }
  if (!count) return 0;
  // A handler with a batch method gets the whole packet in one call; the single-event method is
  // used only without it.
  if (handler->events) {
    handler->events(handle, vals, count);
  } else if (handler->event) {
    for (unsigned int i = 0; i < count; i++) handler->event(handle, vals[i].type, vals[i].code, vals[i].value);
  }
  return count;
}

// Hands one packet to the grabbing handle alone or to the open handles in list order, stopping
// once filters have taken everything. Runs with interrupts off. The records in vals may be
// overwritten or shortened on the way.
void input_pass_values(struct input_dev *dev, struct input_event_value *vals, unsigned int count) {
  rcu_read_lock();
  struct input_handle *grab = rcu_dereference(dev->grab);
  if (grab) {
    count = input_to_handler(grab, vals, count);
  } else {
    struct input_handle *handle;
    list_for_each_entry(handle, &dev->handle_list, dev_node) {
      if (!READ_ONCE(handle->open)) continue;
      count = input_to_handler(handle, vals, count);
      if (!count) break;
    }
  }
  rcu_read_unlock();

  // Works on the records that are left, so a key press swallowed by a filter does not start
  // repeating. Repeat records match neither case below and so do not restart the delay.
  if (test_bit(INPUT_REP, dev->ev_bits) && test_bit(INPUT_KEY, dev->ev_bits)) {
    for (unsigned int i = 0; i < count; i++) {
      if (vals[i].type != INPUT_KEY) continue;
      if (vals[i].value == KEY_PRESSED) input_start_autorepeat(dev, vals[i].code);
      else if (vals[i].value == KEY_RELEASED) input_stop_autorepeat(dev);
    }
  }
}

// Sends a record straight to the handles, past the state checks and the packet being collected in
// dev->vals.
static void input_pass_one(struct input_dev *dev, unsigned int type, unsigned int code, int value) {
  struct input_event_value v = {(u16)type, (u16)code, value};
  input_pass_values(dev, &v, 1);
}

// Releases every pressed key: one packet per key, then one end of report.
static void input_dev_release_keys(struct input_dev *dev) {
  if (!test_bit(INPUT_KEY, dev->ev_bits)) return;
  bool any = false;
  unsigned int code;
  for_each_set_bit(code, dev->key_state, INPUT_KEY_COUNT) {
    // A release delivered this way also stops the autorepeat timer, if the device repeats.
    input_pass_one(dev, INPUT_KEY, code, KEY_RELEASED);
    any = true;
  }
  if (any) input_pass_one(dev, INPUT_SYN, SYNC_REPORT, 1);
  // input_pass_one does not touch the key state, so the bitmap is cleared here in one go.
  bitmap_zero(dev->key_state, INPUT_KEY_COUNT);
}

// ---- autorepeat -----------------------------------------------------------------------------------------

static void input_repeat_key(struct wheel_timer *timer) {
  struct input_dev *dev = container_of(timer, struct input_dev, repeat_timer);
  unsigned long flags;
  local_irq_save(flags);
  // The key may have been released, or all keys cleared, after the timer fired; then nothing is
  // sent and the timer stays off.
  if (code_supported(dev->repeat_key, dev->key_bits, INPUT_KEY_MAX) && test_bit(dev->repeat_key, dev->key_state)) {
    input_set_timestamp(dev, ktime_get());
    struct input_event_value vals[2] = {{INPUT_KEY, (u16)dev->repeat_key, KEY_REPEATED}, {INPUT_SYN, SYNC_REPORT, 1}};
    input_pass_values(dev, vals, 2);
    // A period of 0 ends the repeat after this one event.
    if (dev->rep[REPEAT_PERIOD])
      mod_timer(&dev->repeat_timer, jiffies + __msecs_to_jiffies((unsigned int)dev->rep[REPEAT_PERIOD]));
  }
  local_irq_restore(flags);
}

static void input_start_autorepeat(struct input_dev *dev, unsigned int code) {
  // The callback test leaves devices alone that never enabled software repeat, such as a driver
  // that fills in rep and repeats by itself. Both times must be set. A new press replaces the key
  // that was repeating.
  if (dev->rep[REPEAT_DELAY] && dev->rep[REPEAT_PERIOD] && dev->repeat_timer.callback == input_repeat_key) {
    dev->repeat_key = code;
    mod_timer(&dev->repeat_timer, jiffies + __msecs_to_jiffies((unsigned int)dev->rep[REPEAT_DELAY]));
  }
}

// Times are in milliseconds. input_register_device calls this with defaults when the driver has
// set neither time.
void input_enable_softrepeat(struct input_dev *dev, int delay, int period) {
  dev->repeat_timer.callback = input_repeat_key;
  dev->rep[REPEAT_DELAY] = delay;
  dev->rep[REPEAT_PERIOD] = period;
}
EXPORT_SYMBOL(input_enable_softrepeat);

// ---- time stamps ----------------------------------------------------------------------------------------

void input_set_timestamp(struct input_dev *dev, s64 monotonic_ns) {
  // One monotonic reading is converted to the other clocks, so the three stamps describe the same
  // instant.
  dev->timestamp[INPUT_TS_MONO] = monotonic_ns;
  dev->timestamp[INPUT_TS_REAL] = ktime_mono_to_any(monotonic_ns, TK_OFFS_REAL);
  dev->timestamp[INPUT_TS_BOOT] = ktime_mono_to_any(monotonic_ns, TK_OFFS_BOOT);
}
EXPORT_SYMBOL(input_set_timestamp);

const s64 *input_get_timestamp(struct input_dev *dev) {
  // A monotonic stamp of 0 means not yet set. The first reader fixes the time, and it holds until
  // input_handle_event clears it at the end of the report, so all handlers see the same time for a
  // packet.
  if (!dev->timestamp[INPUT_TS_MONO]) input_set_timestamp(dev, ktime_get());
  return dev->timestamp;
}
EXPORT_SYMBOL(input_get_timestamp);

// ---- the event path -------------------------------------------------------------------------------------

// The noise filter: a value within half the fuzz of the old one keeps the
// old one; within the fuzz it moves a quarter of the way, within twice the
// fuzz half of it.
static int input_defuzz_abs(int old, int value, int fuzz) {
  if (fuzz) {
    // Example with old 100 and fuzz 8: 103 gives 100, 106 gives (300 + 106) / 4 = 101, 112 gives
    // (100 + 112) / 2 = 106, and 120 passes unchanged. The 64-bit copies keep sums near the ends
    // of the int range from overflowing.
    s64 o = old, v = value, f = fuzz;
    if (v > o - f / 2 && v < o + f / 2) return old;
    if (v > o - f && v < o + f) return (int)((o * 3 + v) / 4);
    if (v > o - f * 2 && v < o + f * 2) return (int)((o + v) / 2);
  }
  return value;
}

// Absolute events pass when their filtered value changes.  A slot change
// only selects the slot; the per-contact axes are filtered against the
// current slot's values, and the first of them after a change is preceded by
// a slot record.
static unsigned int input_abs_disposition(struct input_dev *dev, unsigned int code, int *value) {
  struct input_mt *mt = dev->mt;
  if (code == AXIS_MT_SLOT) {
    // A slot outside the range is ignored and the previous one stays selected.
    if (mt && *value >= 0 && *value < mt->num_slots) mt->slot = *value;
    return DISPOSE_IGNORE;
  }
  bool contact = code >= AXIS_MT_FIRST && code <= AXIS_MT_LAST;
  int *stored;
  if (contact) {
    // Without slots there is no stored value to compare with, so contact axes pass unfiltered.
    if (!mt) return DISPOSE_HANDLERS;
    stored = &mt->slots[mt->slot].abs[code - AXIS_MT_FIRST];
  } else {
    if (!dev->absinfo) return DISPOSE_HANDLERS;
    stored = &dev->absinfo[code].value;
  }
  int v = input_defuzz_abs(*stored, *value, dev->absinfo ? dev->absinfo[code].fuzz : 0);
  if (v == *stored) return DISPOSE_IGNORE;
  *stored = v;
  *value = v;
  // mt->slot is the slot the driver selected, the value in absinfo the one handlers were last
  // told. If they know slot 0 and the driver picks slot 1 and moves X and then Y, the handlers get
  // slot 1, X, Y: the slot record goes out once.
  if (contact && dev->absinfo && dev->absinfo[AXIS_MT_SLOT].value != mt->slot) {
    dev->absinfo[AXIS_MT_SLOT].value = mt->slot;
    return DISPOSE_HANDLERS | DISPOSE_SLOT;
  }
  return DISPOSE_HANDLERS;
}

// Does more than decide: it also records the new key, switch, LED, sound, repeat and axis state,
// so it must run exactly once per event. Events that change nothing are mostly dropped here. Only
// absolute events may come back with a different value.
static unsigned int input_disposition(struct input_dev *dev, unsigned int type, unsigned int code, int *value) {
  int v = *value;
  switch (type) {
  case INPUT_SYN:
    switch (code) {
    case SYNC_REPORT: return DISPOSE_HANDLERS | DISPOSE_FLUSH;
    case SYNC_CONFIG: return DISPOSE_HANDLERS | DISPOSE_DEVICE;
    case SYNC_MT_REPORT: return DISPOSE_HANDLERS;
    default: return DISPOSE_IGNORE;
    }
  case INPUT_KEY:
    if (!code_supported(code, dev->key_bits, INPUT_KEY_MAX)) return DISPOSE_IGNORE;
    // A repeat leaves the key pressed, so it passes without touching the state.
    if (v == KEY_REPEATED) return DISPOSE_HANDLERS;
    // A second press of a pressed key, or a release of a released one, is dropped.
    if (test_bit(code, dev->key_state) == !!v) return DISPOSE_IGNORE;
    __change_bit(code, dev->key_state);
    return DISPOSE_HANDLERS;
  case INPUT_SW:
    if (!code_supported(code, dev->sw_bits, INPUT_SW_MAX) || test_bit(code, dev->sw_state) == !!v)
      return DISPOSE_IGNORE;
    __change_bit(code, dev->sw_state);
    return DISPOSE_HANDLERS;
  case INPUT_ABS:
    if (!code_supported(code, dev->abs_bits, INPUT_ABS_MAX)) return DISPOSE_IGNORE;
    return input_abs_disposition(dev, code, value);
  case INPUT_REL:
    // A relative movement of 0 says nothing and is dropped.
    return code_supported(code, dev->rel_bits, INPUT_REL_MAX) && v ? DISPOSE_HANDLERS : DISPOSE_IGNORE;
  case INPUT_MSC:
    return code_supported(code, dev->msc_bits, INPUT_MSC_MAX) ? DISPOSE_HANDLERS | DISPOSE_DEVICE : DISPOSE_IGNORE;
  case INPUT_LED:
    if (!code_supported(code, dev->led_bits, INPUT_LED_MAX) || test_bit(code, dev->led_state) == !!v)
      return DISPOSE_IGNORE;
    __change_bit(code, dev->led_state);
    return DISPOSE_HANDLERS | DISPOSE_DEVICE;
  case INPUT_SND:
    if (!code_supported(code, dev->snd_bits, INPUT_SND_MAX)) return DISPOSE_IGNORE;
    // The bitmap only keeps on or off, while the value itself goes on to the device. An event that
    // leaves the bit as it was is therefore still passed.
    if (v) __set_bit(code, dev->snd_state);
    else __clear_bit(code, dev->snd_state);
    return DISPOSE_HANDLERS | DISPOSE_DEVICE;
  case INPUT_REP:
    if (code > INPUT_REP_MAX || v < 0 || dev->rep[code] == v) return DISPOSE_IGNORE;
    dev->rep[code] = v;
    return DISPOSE_HANDLERS | DISPOSE_DEVICE;
  case INPUT_FF:
    return v >= 0 ? DISPOSE_HANDLERS | DISPOSE_DEVICE : DISPOSE_IGNORE;
  case INPUT_PWR:
    return DISPOSE_HANDLERS | DISPOSE_DEVICE;
  default:
    return DISPOSE_IGNORE;
  }
}

// Does no bounds check; input_handle_event keeps enough room free.
static void input_append(struct input_dev *dev, unsigned int type, unsigned int code, int value) {
  struct input_event_value *v = &dev->vals[dev->num_vals++];
  v->type = (u16)type;
  v->code = (u16)code;
  v->value = value;
}

// Interrupts are off.
static void input_handle_event(struct input_dev *dev, unsigned int type, unsigned int code, int value) {
  unsigned int disposition = input_disposition(dev, type, code, &value);
  // Uses the filtered value, and only for events that were accepted; reports add no randomness.
  if (disposition != DISPOSE_IGNORE && type != INPUT_SYN) add_input_randomness(type, code, (unsigned int)value);
  // The driver hears of the event at once, without waiting for the end of the report.
  if ((disposition & DISPOSE_DEVICE) && dev->event_op) dev->event_op(dev, type, code, value);
  // Before registration there is no buffer. The state above is still updated, so a driver can set,
  // for example, the initial position of a switch.
  if (!dev->vals) return;
  if (disposition & DISPOSE_HANDLERS) {
    if (disposition & DISPOSE_SLOT) input_append(dev, INPUT_ABS, AXIS_MT_SLOT, dev->mt->slot);
    input_append(dev, type, code, value);
  }
  if (disposition & DISPOSE_FLUSH) {
    // A single record can only be the report itself, and an empty packet is not worth delivering.
    if (dev->num_vals >= 2) input_pass_values(dev, dev->vals, dev->num_vals);
    dev->num_vals = 0;
    dev->timestamp[INPUT_TS_MONO] = 0;
  } else if (dev->num_vals >= dev->max_vals - 2) {
    // The packet is full, so it is closed early. With max_vals of 10 at most 7 records are held
    // before an event; a slot record and the event make 9, and this report fills the tenth. The
    // time stamp is kept, so the rest of the packet can still share it.
    input_append(dev, INPUT_SYN, SYNC_REPORT, 1);
    input_pass_values(dev, dev->vals, dev->num_vals);
    dev->num_vals = 0;
  }
}

void input_event(struct input_dev *dev, unsigned int type, unsigned int code, int value) {
  // The type is checked before the lock is taken; codes are judged later, in input_disposition.
  if (type > INPUT_TYPE_MAX || !test_bit(type, dev->ev_bits)) return;
  unsigned long flags;
  local_irq_save(flags);
  input_handle_event(dev, type, code, value);
  local_irq_restore(flags);
}
EXPORT_SYMBOL(input_event);

// The way for a handler to send events towards the device, such as LED changes. They take the same
// path as the driver's own events, but are dropped silently while another handle holds the grab.
void input_inject_event(struct input_handle *handle, unsigned int type, unsigned int code, int value) {
  struct input_dev *dev = handle->dev;
  if (type > INPUT_TYPE_MAX || !test_bit(type, dev->ev_bits)) return;
  unsigned long flags;
  local_irq_save(flags);
  rcu_read_lock();
  struct input_handle *grab = rcu_dereference(dev->grab);
  if (!grab || grab == handle) input_handle_event(dev, type, code, value);
  rcu_read_unlock();
  local_irq_restore(flags);
}
EXPORT_SYMBOL(input_inject_event);

// ---- capabilities ----------------------------------------------------------------------------------------

void input_alloc_absinfo(struct input_dev *dev) {
  // Calling this again is harmless: an existing table and its values are kept. A failure is only
  // logged, so callers must look at dev->absinfo afterwards.
  if (dev->absinfo) return;
  dev->absinfo = (struct input_absinfo *)kcalloc(INPUT_ABS_MAX + 1, sizeof(*dev->absinfo), GFP_KERNEL);
  if (!dev->absinfo) {
    dev_err(dev->dev.parent ? dev->dev.parent : &dev->dev, "%s: unable to allocate memory\n", "input_alloc_absinfo");
  }
}

void input_set_abs_params(struct input_dev *dev, unsigned int axis, int min, int max, int fuzz, int flat) {
  if (axis > INPUT_ABS_MAX) return;
  input_alloc_absinfo(dev);
  // Without the table the capability bits stay clear, so the axis is simply not declared.
  if (!dev->absinfo) return;
  struct input_absinfo *a = &dev->absinfo[axis];
  a->minimum = min;
  a->maximum = max;
  a->fuzz = fuzz;
  a->flat = flat;
  __set_bit(INPUT_ABS, dev->ev_bits);
  __set_bit(axis, dev->abs_bits);
}

// Declares one code and its type. Bad types and codes are logged with a stack trace and change
// nothing. Meant for the time before registration, when the packet size is worked out and handlers
// are matched from these bits.
void input_set_capability(struct input_dev *dev, unsigned int type, unsigned int code) {
  unsigned long *bits;
  unsigned int max;
  switch (type) {
  case INPUT_KEY: bits = dev->key_bits; max = INPUT_KEY_MAX; break;
  case INPUT_REL: bits = dev->rel_bits; max = INPUT_REL_MAX; break;
  case INPUT_ABS: bits = dev->abs_bits; max = INPUT_ABS_MAX; break;
  case INPUT_MSC: bits = dev->msc_bits; max = INPUT_MSC_MAX; break;
  case INPUT_SW: bits = dev->sw_bits; max = INPUT_SW_MAX; break;
  case INPUT_LED: bits = dev->led_bits; max = INPUT_LED_MAX; break;
  case INPUT_SND: bits = dev->snd_bits; max = INPUT_SND_MAX; break;
  case INPUT_FF: bits = dev->ff_bits; max = INPUT_FF_MAX; break;
  // Power events have no bitmap of codes, so the type bit alone is set.
  case INPUT_PWR:
    __set_bit(INPUT_PWR, dev->ev_bits);
    return;
  default:
    pr_err("input: %s: unknown type %u (code %u)\n", "input_set_capability", type, code);
    dump_stack();
    return;
  }
  if (code > max) {
    pr_err("input: %s: invalid code %u for type %u\n", "input_set_capability", code, type);
    dump_stack();
    return;
  }
  // input_register_device refuses a device that declares absolute axes but has no table.
  if (type == INPUT_ABS) {
    input_alloc_absinfo(dev);
    if (!dev->absinfo) return;
  }
  __set_bit(code, bits);
  __set_bit(type, dev->ev_bits);
}
EXPORT_SYMBOL(input_set_capability);

// ---- allocation ------------------------------------------------------------------------------------------

struct input_dev *input_allocate_device(void) {
  struct input_dev *dev = (struct input_dev *)kzalloc(sizeof(*dev), GFP_KERNEL);
  if (!dev) return nullptr;
  dev->dev.type = &input_dev_type;
  dev->dev.class_ = &input_class;
  // From here the device is reference counted and must be given back with put_device, which ends
  // in input_dev_release, not with kfree.
  device_initialize(&dev->dev);
  __mutex_init(&dev->mutex, "&dev->mutex", nullptr);
  // No callback yet: this is how input_start_autorepeat knows that software repeat is off.
  init_timer_key(&dev->repeat_timer, nullptr, 0, "repeat_timer", nullptr);
  INIT_LIST_HEAD(&dev->handle_list);
  INIT_LIST_HEAD(&dev->node);
  // The number is used up here, even if the device is never registered.
  dev_set_name(&dev->dev, "input%lu", (unsigned long)atomic_inc_return(&input_device_number));
  return dev;
}
EXPORT_SYMBOL(input_allocate_device);

// Runs when the last reference goes, which can be well after unregistration. It frees everything
// the device owns, so pointers to buffers freed earlier must have been cleared by then.
void input_dev_release(struct device *device) {
  struct input_dev *dev = to_input_dev(device);
  input_ff_destroy(dev);
  kfree(dev->poller);
  input_mt_destroy_slots(dev);
  kfree(dev->absinfo);
  kfree(dev->vals);
  kfree(dev);
}

struct input_devres {
  // Two kinds of managed record share this layout, one to drop the reference and one to
  // unregister. They are told apart by their release function.
  struct input_dev *input;
};

static int devm_input_device_match(struct device *, void *res, void *data) {
  return ((struct input_devres *)res)->input == data;
}

static void devm_input_device_release(struct device *, void *res) {
  put_device(&((struct input_devres *)res)->input->dev);
}

struct input_dev *devm_input_allocate_device(struct device *parent) {
  // The record is allocated first, so a failure here leaves no device to undo.
  struct input_devres *devres =
      (struct input_devres *)devres_alloc(devm_input_device_release, sizeof(*devres), GFP_KERNEL);
  if (!devres) return nullptr;
  struct input_dev *input = input_allocate_device();
  if (!input) {
    devres_free(devres);
    return nullptr;
  }
  input->dev.parent = parent;
  input->devres_managed = true;
  devres->input = input;
  // Managed resources are released in reverse order. This record is older than the one
  // input_register_device adds, so the device is unregistered before its reference is dropped.
  devres_add(parent, devres);
  return input;
}
EXPORT_SYMBOL(devm_input_allocate_device);

// For devices that were never registered, or whose registration failed. Null is accepted.
void input_free_device(struct input_dev *dev) {
  if (!dev) return;
  // Destroying the record does not call its release function, so the reference is dropped just
  // once, below.
  if (dev->devres_managed)
    WARN_ON(devres_destroy(dev->dev.parent, devm_input_device_release, devm_input_device_match, dev));
  put_device(&dev->dev);
}
EXPORT_SYMBOL(input_free_device);

// ---- registration ----------------------------------------------------------------------------------------

void input_wakeup_procfs_readers(void) {
  // Changed before the wake-up, so a woken reader finds a new state.
  input_devices_state++;
  wake_up(&input_devices_poll_wait);
}

// The flags choose which identity fields must be equal. Beyond that, each bitmap of the entry must
// be contained in the device's; an empty one asks for nothing.
bool input_match_device_id(const struct input_dev *dev, const struct input_device_id *id) {
  if ((id->flags & INPUT_MATCH_BUS) && id->bustype != dev->id.bustype) return false;
  if ((id->flags & INPUT_MATCH_VENDOR) && id->vendor != dev->id.vendor) return false;
  if ((id->flags & INPUT_MATCH_PRODUCT) && id->product != dev->id.product) return false;
  if ((id->flags & INPUT_MATCH_VERSION) && id->version != dev->id.version) return false;
  return bitmap_subset(id->ev_bits, dev->ev_bits, INPUT_TYPE_MAX) &&
         bitmap_subset(id->key_bits, dev->key_bits, INPUT_KEY_MAX) &&
         bitmap_subset(id->rel_bits, dev->rel_bits, INPUT_REL_MAX) &&
         bitmap_subset(id->abs_bits, dev->abs_bits, INPUT_ABS_MAX) &&
         bitmap_subset(id->msc_bits, dev->msc_bits, INPUT_MSC_MAX) &&
         bitmap_subset(id->led_bits, dev->led_bits, INPUT_LED_MAX) &&
         bitmap_subset(id->snd_bits, dev->snd_bits, INPUT_SND_MAX) &&
         bitmap_subset(id->ff_bits, dev->ff_bits, INPUT_FF_MAX) &&
         bitmap_subset(id->sw_bits, dev->sw_bits, INPUT_SW_MAX) &&
         bitmap_subset(id->prop_bits, dev->prop_bits, INPUT_PROP_MAX);
}
EXPORT_SYMBOL(input_match_device_id);

static void input_attach_handler(struct input_dev *dev, struct input_handler *handler) {
  // The table ends at an entry with neither flags nor driver_info, so an entry meant to match
  // every device needs a nonzero driver_info.
  for (const struct input_device_id *id = handler->id_table; id && (id->flags || id->driver_info); id++) {
    if (!input_match_device_id(dev, id)) continue;
    if (handler->match && !handler->match(handler, dev)) continue;
    int error = handler->connect(handler, dev, id);
    // -ENODEV is a handler's quiet way of declining the device.
    if (error && error != -ENODEV)
      pr_err("input: failed to attach handler %s to device %s, error: %d\n", handler->name, dev_name(&dev->dev),
             error);
    // The first entry that passes decides, even if connect failed, so a handler connects at most
    // once per device in a pass.
    return;
  }
}

// Clears the capability bitmaps of every type the device does not declare.
static void input_cleanse_bitmasks(struct input_dev *dev) {
  struct {
    unsigned int type;
    unsigned long *bits;
    unsigned int count;
  } const maps[] = {
      {INPUT_KEY, dev->key_bits, INPUT_KEY_MAX + 1}, {INPUT_REL, dev->rel_bits, INPUT_REL_MAX + 1},
      {INPUT_ABS, dev->abs_bits, INPUT_ABS_MAX + 1}, {INPUT_MSC, dev->msc_bits, INPUT_MSC_MAX + 1},
      {INPUT_LED, dev->led_bits, INPUT_LED_MAX + 1}, {INPUT_SND, dev->snd_bits, INPUT_SND_MAX + 1},
      {INPUT_FF, dev->ff_bits, INPUT_FF_MAX + 1},    {INPUT_SW, dev->sw_bits, INPUT_SW_MAX + 1},
  };
  for (const auto &m : maps)
    if (!test_bit(m.type, dev->ev_bits)) bitmap_zero(m.bits, m.count);
}

// Estimates the largest packet, to size dev->vals. A mouse with two relative axes and no absolute
// ones gives 0 slots, 1 + 2 + 7 = 10. On a device with 10 slots each per-contact axis counts ten
// times.
static unsigned int input_estimate_events_per_packet(struct input_dev *dev) {
  unsigned int slots = 0;
  bool has_abs = test_bit(INPUT_ABS, dev->ev_bits);
  if (dev->mt) {
    slots = (unsigned int)dev->mt->num_slots;
  } else if (has_abs && dev->absinfo && test_bit(AXIS_MT_TRACKING_ID, dev->abs_bits)) {
    const struct input_absinfo *a = &dev->absinfo[AXIS_MT_TRACKING_ID];
    // The range may span more than an int: count it in 64 bits.
    s64 n = (s64)a->maximum - a->minimum + 1;
    // Kept between 2 and 32: tracking identifiers from 0 to 65535 count as 32 contacts, not 65536.
    slots = (unsigned int)(n < 2 ? 2 : n > 32 ? 32 : n);
  } else if (has_abs && test_bit(AXIS_MT_POSITION_X, dev->abs_bits)) {
    slots = 2;
  }
  unsigned int events = slots + 1;
  if (has_abs) {
    unsigned int axis;
    for_each_set_bit(axis, dev->abs_bits, INPUT_ABS_MAX + 1)
      events += (axis >= AXIS_MT_SLOT && axis <= AXIS_MT_LAST) ? slots : 1;
  }
  if (test_bit(INPUT_REL, dev->ev_bits)) events += bitmap_weight(dev->rel_bits, INPUT_REL_MAX + 1);
  // Keys and other types were not counted; the 7 leaves room for a few. A packet that still
  // outgrows the buffer is split by input_handle_event.
  return events + 7;
}

static void devm_input_device_unregister(struct device *, void *res);

// Makes a device visible and attaches the handlers that match. Returns 0 or a negative error;
// after an error the device is still the caller's, to be given back with input_free_device.
int input_register_device(struct input_dev *dev) {
  if (test_bit(INPUT_ABS, dev->ev_bits) && !dev->absinfo) {
    dev_err(&dev->dev, "Absolute device without dev->absinfo, refusing to register\n");
    return -EINVAL;
  }
  struct input_devres *devres = nullptr;
  if (dev->devres_managed) {
    // Allocated up front, so that nothing can fail once the device is on the list and has
    // handlers.
    devres = (struct input_devres *)devres_alloc(devm_input_device_unregister, sizeof(*devres), GFP_KERNEL);
    if (!devres) return -ENOMEM;
    devres->input = dev;
  }
  // Each device can end a report, declared or not, while key code 0 is never reported.
  __set_bit(INPUT_SYN, dev->ev_bits);
  __clear_bit(0, dev->key_bits);
  input_cleanse_bitmasks(dev);

  unsigned int events = input_estimate_events_per_packet(dev);
  // A driver may ask for more than the estimate, but not for less.
  if (dev->events_per_packet_hint < events) dev->events_per_packet_hint = events;
  int error = -ENOMEM;
  // Bounds the driver's hint, so that adding 2 below cannot wrap.
  if (dev->events_per_packet_hint > 0x10000000u) goto err_devres;
  // The two extra places are for the slot record and the closing report that input_handle_event
  // may add.
  dev->max_vals = dev->events_per_packet_hint + 2;
  dev->vals = (struct input_event_value *)kcalloc(dev->max_vals, sizeof(*dev->vals), GFP_KERNEL);
  if (!dev->vals) goto err_devres;

  if (!dev->rep[REPEAT_DELAY] && !dev->rep[REPEAT_PERIOD]) input_enable_softrepeat(dev, 250, 33);
  if (!dev->get_keycode_op) dev->get_keycode_op = input_default_getkeycode;
  if (!dev->set_keycode_op) dev->set_keycode_op = input_default_setkeycode;
  if (dev->poller) input_dev_poller_finalize(dev->poller);

  error = device_add(&dev->dev);
  if (error) goto err_free_vals;

  {
    char *path = kobject_get_path(&dev->dev.kobj, GFP_KERNEL);
    pr_info("input: %s as %s\n", dev->name ? dev->name : "Unspecified device", path ? path : "N/A");
    kfree(path);
  }

  // A signal may interrupt the wait; the device is then taken back out.
  error = mutex_lock_interruptible(&input_mutex);
  if (error) goto err_device_del;
  {
    unsigned long flags;
    local_irq_save(flags);
    // Joining the list and meeting the handlers happen under one hold of input_mutex.
    // input_register_handler does the same from its side, so neither a new device nor a new
    // handler misses the other.
    list_add_tail(&dev->node, &input_dev_list);
    local_irq_restore(flags);
  }
  {
    struct input_handler *handler;
    list_for_each_entry(handler, &input_handler_list, node) input_attach_handler(dev, handler);
  }
  input_wakeup_procfs_readers();
  mutex_unlock(&input_mutex);

  if (devres) devres_add(dev->dev.parent, devres);
  return 0;

// The labels fall through and undo the steps in reverse order.
err_device_del:
  device_del(&dev->dev);
err_free_vals:
  kfree(dev->vals);
  // Cleared because input_dev_release frees this pointer again, and because a null buffer stops
  // input_handle_event from collecting.
  dev->vals = nullptr;
err_devres:
  devres_free(devres);
  return error;
}
EXPORT_SYMBOL(input_register_device);

// Marks the device as going away, releases its keys and closes its handles.
static void input_disconnect_device(struct input_dev *dev) {
  mutex_lock(&dev->mutex);
  // Set under the mutex that input_open_device holds while testing it, so no open can begin after
  // this.
  dev->going_away = true;
  mutex_unlock(&dev->mutex);
  unsigned long flags;
  local_irq_save(flags);
  // Has to come before the handles are closed: closed handles get no events and would be left with
  // keys held down.
  input_dev_release_keys(dev);
  struct input_handle *handle;
  list_for_each_entry(handle, &dev->handle_list, dev_node) handle->open = 0;
  local_irq_restore(flags);
}

static void __input_unregister_device(struct input_dev *dev) {
  input_disconnect_device(dev);
  mutex_lock(&input_mutex);
  struct input_handle *handle, *next;
  // Each disconnect is expected to unlink its handle through input_unregister_handle, hence the
  // variant of the loop that survives removal; the check below reports any left behind.
  list_for_each_entry_safe(handle, next, &dev->handle_list, dev_node) handle->handler->disconnect(handle);
  WARN_ON(!list_empty(&dev->handle_list));
  del_timer(&dev->repeat_timer);
  {
    unsigned long flags;
    local_irq_save(flags);
    list_del_init(&dev->node);
    local_irq_restore(flags);
  }
  input_wakeup_procfs_readers();
  mutex_unlock(&input_mutex);
  // Only removes the device from the system; its memory lasts until the last reference is dropped.
  device_del(&dev->dev);
}

static void devm_input_device_unregister(struct device *, void *res) {
  __input_unregister_device(((struct input_devres *)res)->input);
}

void input_unregister_device(struct input_dev *dev) {
  if (dev->devres_managed) {
    // The record's release unregisters; the allocation record drops the
    // reference when the parent's resources go.
    WARN_ON(devres_release(dev->dev.parent, devm_input_device_unregister, devm_input_device_match, dev));
    return;
  }
  __input_unregister_device(dev);
  // Drops the allocation's reference as well, so the caller must not use the device or call
  // input_free_device afterwards.
  put_device(&dev->dev);
}
EXPORT_SYMBOL(input_unregister_device);

// ---- handlers and handles ----------------------------------------------------------------------------------

int input_register_handler(struct input_handler *handler) {
  // If the wait is interrupted, the handler has not been touched and the call can be repeated.
  int error = mutex_lock_interruptible(&input_mutex);
  if (error) return error;
  INIT_LIST_HEAD(&handler->handle_list);
  list_add_tail(&handler->node, &input_handler_list);
  struct input_dev *dev;
  // Devices that are already registered are offered to the new handler; later ones find it through
  // the list.
  list_for_each_entry(dev, &input_dev_list, node) input_attach_handler(dev, handler);
  input_wakeup_procfs_readers();
  mutex_unlock(&input_mutex);
  return 0;
}
EXPORT_SYMBOL(input_register_handler);

void input_unregister_handler(struct input_handler *handler) {
  mutex_lock(&input_mutex);
  struct input_handle *handle, *next;
  // As with devices, disconnect unlinks the handle while the loop runs.
  list_for_each_entry_safe(handle, next, &handler->handle_list, handler_node) handler->disconnect(handle);
  WARN_ON(!list_empty(&handler->handle_list));
  list_del_init(&handler->node);
  input_wakeup_procfs_readers();
  mutex_unlock(&input_mutex);
}
EXPORT_SYMBOL(input_unregister_handler);

// Stops at the first nonzero result and returns it, or 0 when the list is empty or all calls gave
// 0. The callback runs inside an RCU read section and must not sleep.
int input_handler_for_each_handle(struct input_handler *handler, void *data,
                                  int (*fn)(struct input_handle *handle, void *data)) {
  int ret = 0;
  rcu_read_lock();
  struct input_handle *handle;
  list_for_each_entry(handle, &handler->handle_list, handler_node) {
    ret = fn(handle, data);
    if (ret) break;
  }
  rcu_read_unlock();
  return ret;
}
EXPORT_SYMBOL(input_handler_for_each_handle);

int input_register_handle(struct input_handle *handle) {
  struct input_handler *handler = handle->handler;
  struct input_dev *dev = handle->dev;
  int error = mutex_lock_interruptible(&dev->mutex);
  if (error) return error;
  unsigned long flags;
  local_irq_save(flags);
  // Filters go to the front, so they see a packet before any ordinary handler. Of two filters the
  // one registered last runs first.
  if (handler->filter) list_add(&handle->dev_node, &dev->handle_list);
  else list_add_tail(&handle->dev_node, &dev->handle_list);
  local_irq_restore(flags);
  mutex_unlock(&dev->mutex);
  // Callers hold input_mutex through their connect.
  local_irq_save(flags);
  list_add_tail(&handle->handler_node, &handler->handle_list);
  local_irq_restore(flags);
  // Called once the handle is on both lists and the device's mutex has been released.
  if (handler->start) handler->start(handle);
  return 0;
}
EXPORT_SYMBOL(input_register_handle);

void input_unregister_handle(struct input_handle *handle) {
  struct input_dev *dev = handle->dev;
  unsigned long flags;
  local_irq_save(flags);
  list_del_init(&handle->handler_node);
  local_irq_restore(flags);
  mutex_lock(&dev->mutex);
  local_irq_save(flags);
  list_del_init(&handle->dev_node);
  local_irq_restore(flags);
  mutex_unlock(&dev->mutex);
  // A packet being delivered may still be using the handle. After this wait the caller may free
  // it.
  synchronize_rcu();
}
EXPORT_SYMBOL(input_unregister_handle);

// ---- open, close, grab -------------------------------------------------------------------------------------

int input_open_device(struct input_handle *handle) {
  struct input_dev *dev = handle->dev;
  int error = mutex_lock_interruptible(&dev->mutex);
  if (error) return error;
  if (dev->going_away) {
    error = -ENODEV;
    goto out;
  }
  // Counted before the driver's open runs, so events reported from within it already reach this
  // handle.
  handle->open++;
  // Only the first user starts the hardware; later opens just count.
  if (dev->users++ == 0) {
    if (dev->open_op) error = dev->open_op(dev);
    if (error) {
      dev->users--;
      handle->open--;
      // Delivery may have seen the handle open for a moment, so its last call has to finish before
      // the failure is returned.
      synchronize_rcu();
    } else if (dev->poller) {
      // Polling starts only after the driver has opened successfully.
      input_dev_poller_start(dev->poller);
    }
  }
out:
  mutex_unlock(&dev->mutex);
  return error;
}
EXPORT_SYMBOL(input_open_device);

// With the device's mutex held.
static void __input_release_device(struct input_handle *handle) {
  struct input_dev *dev = handle->dev;
  // Closing or releasing a handle that does not hold the grab changes nothing.
  if (dev->grab != handle) return;
  WRITE_ONCE(dev->grab, nullptr);
  // Waits out deliveries that still saw the old grab before the others are restarted.
  synchronize_rcu();
  struct input_handle *h;
  // The other handlers missed what happened during the grab; start gives the open ones a chance to
  // catch up.
  list_for_each_entry(h, &dev->handle_list, dev_node)
    if (h->open && h->handler->start) h->handler->start(h);
}

void input_close_device(struct input_handle *handle) {
  struct input_dev *dev = handle->dev;
  mutex_lock(&dev->mutex);
  // Comes first, so a closed handle cannot go on keeping events from the others.
  __input_release_device(handle);
  // The count is tested so that it cannot drop below 0. The last user stops polling before the
  // driver closes, the reverse of opening.
  if (dev->users && !--dev->users) {
    if (dev->poller) input_dev_poller_stop(dev->poller);
    if (dev->close_op) dev->close_op(dev);
  }
  // After the handle's last close, its handler is no longer being called when this returns.
  if (!--handle->open) synchronize_rcu();
  mutex_unlock(&dev->mutex);
}
EXPORT_SYMBOL(input_close_device);

int input_flush_device(struct input_handle *handle, struct file *file) {
  struct input_dev *dev = handle->dev;
  int error = mutex_lock_interruptible(&dev->mutex);
  if (error) return error;
  // A device without a flush method counts as flushed and gives 0.
  if (dev->flush_op) error = dev->flush_op(dev, file);
  mutex_unlock(&dev->mutex);
  return error;
}
EXPORT_SYMBOL(input_flush_device);

// Gives one handle all of the device's events until it releases them or closes. A second grab gets
// -EBUSY, even from the current holder. input_pass_values does not test whether the grabbing
// handle is open.
int input_grab_device(struct input_handle *handle) {
  struct input_dev *dev = handle->dev;
  int error = mutex_lock_interruptible(&dev->mutex);
  if (error) return error;
  if (dev->grab) error = -EBUSY;
  else WRITE_ONCE(dev->grab, handle);
  mutex_unlock(&dev->mutex);
  return error;
}
EXPORT_SYMBOL(input_grab_device);

void input_release_device(struct input_handle *handle) {
  struct input_dev *dev = handle->dev;
  mutex_lock(&dev->mutex);
  __input_release_device(handle);
  mutex_unlock(&dev->mutex);
}
EXPORT_SYMBOL(input_release_device);

// Sends the recorded LED, sound and repeat settings to the driver again, so the hardware matches
// the core's state, and then reports every pressed key as released. The settings go to event_op
// directly, because input_disposition would drop values that have not changed.
void input_reset_device(struct input_dev *dev) {
  mutex_lock(&dev->mutex);
  unsigned long flags;
  local_irq_save(flags);
  if (dev->event_op) {
    unsigned int code;
    if (test_bit(INPUT_LED, dev->ev_bits))
      for_each_set_bit(code, dev->led_bits, INPUT_LED_MAX + 1)
        dev->event_op(dev, INPUT_LED, code, test_bit(code, dev->led_state));
    if (test_bit(INPUT_SND, dev->ev_bits))
      for_each_set_bit(code, dev->snd_bits, INPUT_SND_MAX + 1)
        dev->event_op(dev, INPUT_SND, code, test_bit(code, dev->snd_state));
    if (test_bit(INPUT_REP, dev->ev_bits)) {
      // Both times are sent even when they are 0.
      dev->event_op(dev, INPUT_REP, REPEAT_PERIOD, dev->rep[REPEAT_PERIOD]);
      dev->event_op(dev, INPUT_REP, REPEAT_DELAY, dev->rep[REPEAT_DELAY]);
    }
  }
  input_dev_release_keys(dev);
  local_irq_restore(flags);
  mutex_unlock(&dev->mutex);
}
EXPORT_SYMBOL(input_reset_device);

// ---- minors ------------------------------------------------------------------------------------------------

int input_get_new_minor(int legacy_base, unsigned int legacy_count, bool allow_dynamic) {
  // A base of 64 with a count of 32 tries 64 to 95. When those are used up, the error is returned
  // unless dynamic numbers are allowed. A negative base skips the legacy range, whatever
  // allow_dynamic says.
  if (legacy_base >= 0) {
    int minor = ida_alloc_range(&input_minors, (unsigned int)legacy_base,
                                (unsigned int)legacy_base + legacy_count - 1, GFP_KERNEL);
    if (minor >= 0 || !allow_dynamic) return minor;
  }
  // Dynamic numbers start at 256, clear of legacy ranges that lie below it.
  return ida_alloc_range(&input_minors, 256, INPUT_MINOR_COUNT - 1, GFP_KERNEL);
}
EXPORT_SYMBOL(input_get_new_minor);

// Takes back a number from input_get_new_minor, which may then be handed out again; nothing may
// still be using it.
void input_free_minor(unsigned int minor) { ida_free(&input_minors, minor); }
EXPORT_SYMBOL(input_free_minor);
