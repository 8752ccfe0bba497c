// Multitouch slots: one record per contact, so that the per-contact axes of
// a device are reported as changes against that contact's last values;
// tracking ids, dropping contacts left out of a frame, finger counts,
// single-pointer emulation and the matching of measured positions to slots.
#pragma once

#include "nolvo/input.h"

// Axes and keys of contacts (constants, so that they mix with the core's
// axis codes in one expression).
inline constexpr unsigned int AXIS_X = 0;
inline constexpr unsigned int AXIS_Y = 1;
inline constexpr unsigned int AXIS_PRESSURE = 24;
inline constexpr unsigned int AXIS_DISTANCE = 25;
inline constexpr unsigned int AXIS_MT_TOOL_TYPE = 55;
inline constexpr unsigned int AXIS_MT_PRESSURE = 58;
inline constexpr unsigned int AXIS_MT_DISTANCE = 59;
inline constexpr unsigned int BUTTON_TOOL_FINGER = 325;
inline constexpr unsigned int BUTTON_TOOL_QUINTTAP = 328;
inline constexpr unsigned int BUTTON_TOUCH = 330;
inline constexpr unsigned int BUTTON_TOOL_DOUBLETAP = 333;
inline constexpr unsigned int BUTTON_TOOL_TRIPLETAP = 334;
inline constexpr unsigned int BUTTON_TOOL_QUADTAP = 335;
// Device properties.
inline constexpr unsigned int PROP_POINTER = 0;
inline constexpr unsigned int PROP_DIRECT = 1;
inline constexpr unsigned int PROP_SEMI_MT = 3;

// Flags of input_mt_init_slots.
enum : unsigned int {
  MT_POINTER = 1,      // a touchpad: finger-count keys and pointer emulation
  MT_DIRECT = 2,       // a touchscreen
  MT_DROP_UNUSED = 4,  // input_mt_sync_frame ends contacts not reported in the frame
  MT_TRACK = 8,        // input_mt_assign_slots may be used
  MT_SEMI_MT = 16,     // the device reports a bounding box, not contacts
};

#define TRKID_MAX 0xffff
#define INPUT_MT_AXES (AXIS_MT_LAST - AXIS_MT_FIRST + 1)

struct input_mt_slot {
  int abs[INPUT_MT_AXES];  // values of axes 48..61; active while the tracking id is >= 0
  unsigned int frame;      // the frame in which the slot was last reported
  int key;                 // the driver's contact key (input_mt_get_slot_by_key)
};

struct input_mt {
  int trkid;           // the next tracking id
  int num_slots;
  int slot;            // the slot the per-contact axis events address
  unsigned int flags;  // MT_*
  unsigned int frame;  // the current frame, from 1
  int *red;            // num_slots * num_slots costs, with MT_TRACK only
  struct input_mt_slot slots[];
};

// A measured position handed to input_mt_assign_slots.
struct input_mt_pos {
  s16 x, y;
};

static inline int input_mt_get_value(const struct input_mt_slot *slot, unsigned int code) {
  return slot->abs[code - AXIS_MT_FIRST];
}
static inline void input_mt_set_value(struct input_mt_slot *slot, unsigned int code, int value) {
  slot->abs[code - AXIS_MT_FIRST] = value;
}
static inline bool input_mt_is_active(const struct input_mt_slot *slot) {
  return input_mt_get_value(slot, AXIS_MT_TRACKING_ID) >= 0;
}
static inline bool input_mt_is_used(const struct input_mt *mt, const struct input_mt_slot *slot) {
  return slot->frame == mt->frame;
}
// Addresses the following per-contact axis events to `slot`.
static inline void input_mt_slot(struct input_dev *dev, int slot) { input_event(dev, INPUT_ABS, AXIS_MT_SLOT, slot); }

// 0 (also for 0 slots, or slots already there in the same number), -EINVAL
// for slots already there in another number, -ENOMEM.
int input_mt_init_slots(struct input_dev *dev, unsigned int num_slots, unsigned int flags);
void input_mt_destroy_slots(struct input_dev *dev);
// Reports the current slot's contact; true when it is active.
bool input_mt_report_slot_state(struct input_dev *dev, unsigned int tool_type, bool active);
void input_mt_report_finger_count(struct input_dev *dev, int count);
void input_mt_report_pointer_emulation(struct input_dev *dev, bool use_count);
void input_mt_drop_unused(struct input_dev *dev);
void input_mt_sync_frame(struct input_dev *dev);
// The slot of the contact with `key`, else a free slot now holding it, else -1.
int input_mt_get_slot_by_key(struct input_dev *dev, int key);
// Fills slots[0..count) with the slot of each position: 0, -ENXIO without
// slots or without MT_TRACK, -EINVAL for more positions than slots.
int input_mt_assign_slots(struct input_dev *dev, int *slots, const struct input_mt_pos *pos, int count, int dmax);
