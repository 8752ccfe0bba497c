// Multitouch slots: the slot state a device keeps for its contacts, the
// reports drivers make through it (slot states with tracking ids, finger
// counts, single-pointer emulation, the end of a frame) and the matching of
// measured positions to the slots of the last frame by least total squared
// distance.  The core's side, filtering per-contact axes against the current
// slot's values, is in input.cpp.
#include "nolvo/kernel.h"
#include "nolvo/bitops.h"
#include "nolvo/input_mt.h"
#include "nolvo/limits.h"
#include "nolvo/slab.h"

// Copies the axis record of a per-contact axis to its single-pointer axis.
static void input_mt_copy_abs(struct input_dev *dev, unsigned int dst, unsigned int src) {
  if (!dev->absinfo || !test_bit(src, dev->abs_bits)) return;
  dev->absinfo[dst] = dev->absinfo[src];
  dev->absinfo[dst].fuzz = 0;
  __set_bit(dst, dev->abs_bits);
}

int input_mt_init_slots(struct input_dev *dev, unsigned int num_slots, unsigned int flags) {
  if (!num_slots) return 0;
  if (dev->mt) return dev->mt->num_slots == (int)num_slots ? 0 : -EINVAL;
  if (num_slots > (unsigned int)INT_MAX ||
      num_slots > (SIZE_MAX - sizeof(struct input_mt)) / sizeof(struct input_mt_slot))
    return -ENOMEM;
  struct input_mt *mt =
      (struct input_mt *)kzalloc(sizeof(*mt) + num_slots * sizeof(struct input_mt_slot), GFP_KERNEL);
  if (!mt) return -ENOMEM;
  // The cost matrix first, so that a failure leaves the device as it was.
  if (flags & MT_TRACK) {
    if (num_slots > SIZE_MAX / num_slots) {
      kfree(mt);
      return -ENOMEM;
    }
    mt->red = (int *)kcalloc((size_t)num_slots * num_slots, sizeof(*mt->red), GFP_KERNEL);
    if (!mt->red) {
      kfree(mt);
      return -ENOMEM;
    }
  }
  mt->num_slots = (int)num_slots;
  mt->flags = flags;
  input_set_abs_params(dev, AXIS_MT_SLOT, 0, (int)num_slots - 1, 0, 0);
  input_set_abs_params(dev, AXIS_MT_TRACKING_ID, 0, TRKID_MAX, 0, 0);

  if (flags & (MT_POINTER | MT_DIRECT)) {
    __set_bit(INPUT_KEY, dev->ev_bits);
    __set_bit(BUTTON_TOUCH, dev->key_bits);
    input_mt_copy_abs(dev, AXIS_X, AXIS_MT_POSITION_X);
    input_mt_copy_abs(dev, AXIS_Y, AXIS_MT_POSITION_Y);
    input_mt_copy_abs(dev, AXIS_PRESSURE, AXIS_MT_PRESSURE);
  }
  if (flags & MT_POINTER) {
    __set_bit(BUTTON_TOOL_FINGER, dev->key_bits);
    __set_bit(BUTTON_TOOL_DOUBLETAP, dev->key_bits);
    if (num_slots >= 3) __set_bit(BUTTON_TOOL_TRIPLETAP, dev->key_bits);
    if (num_slots >= 4) __set_bit(BUTTON_TOOL_QUADTAP, dev->key_bits);
    if (num_slots >= 5) __set_bit(BUTTON_TOOL_QUINTTAP, dev->key_bits);
    __set_bit(PROP_POINTER, dev->prop_bits);
  }
  if (flags & MT_DIRECT) __set_bit(PROP_DIRECT, dev->prop_bits);
  if (flags & MT_SEMI_MT) __set_bit(PROP_SEMI_MT, dev->prop_bits);

  for (unsigned int i = 0; i < num_slots; i++) input_mt_set_value(&mt->slots[i], AXIS_MT_TRACKING_ID, -1);
  mt->frame = 1;
  dev->mt = mt;
  return 0;
}

void input_mt_destroy_slots(struct input_dev *dev) {
  if (dev->mt) {
    kfree(dev->mt->red);
    kfree(dev->mt);
  }
  dev->mt = nullptr;
}

bool input_mt_report_slot_state(struct input_dev *dev, unsigned int tool_type, bool active) {
  struct input_mt *mt = dev->mt;
  if (!mt) return false;
  struct input_mt_slot *slot = &mt->slots[mt->slot];
  slot->frame = mt->frame;
  if (!active) {
    input_event(dev, INPUT_ABS, AXIS_MT_TRACKING_ID, -1);
    return false;
  }
  int id = input_mt_get_value(slot, AXIS_MT_TRACKING_ID);
  if (id < 0) {
    id = mt->trkid;
    mt->trkid = (mt->trkid + 1) & TRKID_MAX;
  }
  input_event(dev, INPUT_ABS, AXIS_MT_TRACKING_ID, id);
  input_event(dev, INPUT_ABS, AXIS_MT_TOOL_TYPE, (int)tool_type);
  return true;
}

void input_mt_report_finger_count(struct input_dev *dev, int count) {
  input_event(dev, INPUT_KEY, BUTTON_TOOL_FINGER, count == 1);
  input_event(dev, INPUT_KEY, BUTTON_TOOL_DOUBLETAP, count == 2);
  input_event(dev, INPUT_KEY, BUTTON_TOOL_TRIPLETAP, count == 3);
  input_event(dev, INPUT_KEY, BUTTON_TOOL_QUADTAP, count == 4);
  input_event(dev, INPUT_KEY, BUTTON_TOOL_QUINTTAP, count == 5);
}

void input_mt_report_pointer_emulation(struct input_dev *dev, bool use_count) {
  struct input_mt *mt = dev->mt;
  if (!mt) return;
  // The oldest contact: ids are handed out in order modulo 2^16, so an id
  // "before" the reference differs from it by a negative 16-bit amount.
  struct input_mt_slot *oldest = nullptr;
  int reference = mt->trkid;
  int count = 0;
  for (int i = 0; i < mt->num_slots; i++) {
    struct input_mt_slot *ps = &mt->slots[i];
    if (!input_mt_is_active(ps)) continue;
    count++;
    int id = input_mt_get_value(ps, AXIS_MT_TRACKING_ID);
    if ((id - reference) & 0x8000) {
      oldest = ps;
      reference = id;
    }
  }
  input_event(dev, INPUT_KEY, BUTTON_TOUCH, count > 0);
  if (use_count) {
    // A finger hovering over a device that reports only one distance.
    if (count == 0 && !test_bit(AXIS_MT_DISTANCE, dev->abs_bits) && test_bit(AXIS_DISTANCE, dev->abs_bits) &&
        dev->absinfo && dev->absinfo[AXIS_DISTANCE].value != 0)
      count = 1;
    input_mt_report_finger_count(dev, count);
  }
  if (oldest) {
    input_event(dev, INPUT_ABS, AXIS_X, input_mt_get_value(oldest, AXIS_MT_POSITION_X));
    input_event(dev, INPUT_ABS, AXIS_Y, input_mt_get_value(oldest, AXIS_MT_POSITION_Y));
    if (test_bit(AXIS_MT_PRESSURE, dev->abs_bits))
      input_event(dev, INPUT_ABS, AXIS_PRESSURE, input_mt_get_value(oldest, AXIS_MT_PRESSURE));
  } else if (test_bit(AXIS_MT_PRESSURE, dev->abs_bits)) {
    input_event(dev, INPUT_ABS, AXIS_PRESSURE, 0);
  }
}

// Ends every contact not reported in the current frame.
static void input_mt_end_unused(struct input_dev *dev, struct input_mt *mt) {
  for (int i = 0; i < mt->num_slots; i++) {
    if (input_mt_is_used(mt, &mt->slots[i])) continue;
    input_mt_slot(dev, i);
    input_event(dev, INPUT_ABS, AXIS_MT_TRACKING_ID, -1);
  }
}

void input_mt_drop_unused(struct input_dev *dev) {
  struct input_mt *mt = dev->mt;
  if (!mt) return;
  input_mt_end_unused(dev, mt);
  mt->frame++;
}

void input_mt_sync_frame(struct input_dev *dev) {
  struct input_mt *mt = dev->mt;
  if (!mt) return;
  if (mt->flags & MT_DROP_UNUSED) input_mt_end_unused(dev, mt);
  input_mt_report_pointer_emulation(dev, (mt->flags & MT_POINTER) && !(mt->flags & MT_SEMI_MT));
  mt->frame++;
}

int input_mt_get_slot_by_key(struct input_dev *dev, int key) {
  struct input_mt *mt = dev->mt;
  if (!mt) return -1;
  for (int i = 0; i < mt->num_slots; i++)
    if (input_mt_is_active(&mt->slots[i]) && mt->slots[i].key == key) return i;
  for (int i = 0; i < mt->num_slots; i++) {
    struct input_mt_slot *s = &mt->slots[i];
    if (!input_mt_is_active(s) && !input_mt_is_used(mt, s)) {
      s->key = key;
      return i;
    }
  }
  return -1;
}

// ---- matching positions to slots --------------------------------------------------------------------------

// Costs are kept as int; the arithmetic on them runs in 64 bits and stores
// saturated, so coordinates far apart cannot overflow (a saturated cost
// still reads as far for any dmax below 32768).
static int input_mt_clamp(s64 v) { return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : (int)v; }

// Adjusts one line of the cost matrix (n entries `step` apart): 1 when it
// moved towards a unique assignment.
static int input_mt_adjust_line(int *w, unsigned int step, unsigned int n, bool equal, s64 mu) {
  if (!n) return 0;
  s64 f = S64_MAX, s = S64_MAX;
  for (unsigned int i = 0; i < n; i++) {
    s64 c = w[i * step];
    if (c < f) {
      s = f;
      f = c;
    } else if (c < s) {
      s = c;
    }
  }
  if (n == 1) s = f + 1;
  s64 m = (f + s + 1) / 2;
  if (m == 0 || (m > mu && (!equal || mu > 0))) return 0;
  if (s < 0 && mu <= 0) m *= 2;
  for (unsigned int i = 0; i < n; i++) w[i * step] = input_mt_clamp((s64)w[i * step] - m);
  return (m < s && s <= 0) || (0 <= f && f < m);
}

int input_mt_assign_slots(struct input_dev *dev, int *slots, const struct input_mt_pos *pos, int count, int dmax) {
  struct input_mt *mt = dev->mt;
  if (!mt || !mt->red) return -ENXIO;
  if (count > mt->num_slots) return -EINVAL;
  if (count < 1) return 0;

  u64 mu = 2 * (u64)((s64)dmax * dmax);
  if (mu > (u64)S64_MAX) mu = (u64)S64_MAX;
  unsigned int cols = (unsigned int)count, rows = 0;
  int *red = mt->red;
  for (int i = 0; i < mt->num_slots; i++) {
    const struct input_mt_slot *s = &mt->slots[i];
    if (!input_mt_is_active(s)) continue;
    s64 x = input_mt_get_value(s, AXIS_MT_POSITION_X), y = input_mt_get_value(s, AXIS_MT_POSITION_Y);
    for (unsigned int c = 0; c < cols; c++) {
      // |dx|, |dy| < 2^31 + 2^15: the sum of squares fits 64 unsigned bits.
      u64 dx = (u64)(x < pos[c].x ? pos[c].x - x : x - pos[c].x);
      u64 dy = (u64)(y < pos[c].y ? pos[c].y - y : y - pos[c].y);
      u64 sq = dx * dx + dy * dy;
      red[rows * cols + c] = sq >= mu ? (sq - mu > (u64)INT_MAX ? INT_MAX : (int)(sq - mu))
                                      : (mu - sq > (u64)INT_MAX ? INT_MIN : -(int)(mu - sq));
    }
    rows++;
  }

  unsigned int budget = rows * cols;
  for (unsigned int k = 0; k < budget; k++) {
    for (unsigned int c = 0; c < cols; c++) input_mt_adjust_line(red + c, cols, rows, cols <= rows, (s64)mu);
    int moved = 0;
    for (unsigned int r = 0; r < rows; r++)
      moved += input_mt_adjust_line(red + r * cols, 1, cols, rows <= cols, (s64)mu);
    if (!moved) break;
  }

  for (int i = 0; i < count; i++) slots[i] = -1;
  unsigned int r = 0;
  for (int i = 0; i < mt->num_slots; i++) {
    if (!input_mt_is_active(&mt->slots[i])) continue;
    for (unsigned int c = 0; c < cols; c++) {
      if (red[r * cols + c] < 0) {
        slots[c] = i;
        break;
      }
    }
    r++;
  }
  int next = 0;
  for (int c = 0; c < count; c++) {
    if (slots[c] != -1) continue;
    while (next < mt->num_slots && input_mt_is_active(&mt->slots[next])) next++;
    if (next == mt->num_slots) break;
    slots[c] = next++;
  }
  return 0;
}
