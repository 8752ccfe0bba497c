// Multitouch slots with a recording handler: the per-slot fuzz filter and
// slot records, tracking ids and their wrap, what initialising slots
// declares, frames with dropped contacts and pointer emulation, slots by key
// and the matching of positions to slots.
#include "nolvo/kernel.h"
#include "nolvo/input.h"
#include "nolvo/input_mt.h"
#include "nolvo/ktest.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"

namespace {

// What the handler saw, as text: "A53=50" an absolute event, "K330=1" a
// key, "S" an end of report; separated by spaces.
char seen[512];
size_t seen_len;

void rec_event(struct input_handle *, unsigned int type, unsigned int code, int value) {
  const char *sep = seen_len ? " " : "";
  if (type == INPUT_SYN)
    seen_len += scnprintf(seen + seen_len, sizeof(seen) - seen_len, "%sS", sep);
  else
    seen_len += scnprintf(seen + seen_len, sizeof(seen) - seen_len, "%s%c%u=%d", sep, type == INPUT_ABS ? 'A' : 'K',
                          code, value);
}

void seen_clear() {
  seen_len = 0;
  seen[0] = 0;
}

bool rec_match(struct input_handler *, struct input_dev *dev) { return dev->name && !strcmp(dev->name, "kt mt"); }

int rec_connect(struct input_handler *handler, struct input_dev *dev, const struct input_device_id *) {
  struct input_handle *h = (struct input_handle *)kzalloc(sizeof(*h), GFP_KERNEL);
  if (!h) return -ENOMEM;
  h->dev = dev;
  h->handler = handler;
  h->name = "kt-mt";
  int err = input_register_handle(h);
  if (!err) err = input_open_device(h);
  if (err) {
    kfree(h);
    return err;
  }
  return 0;
}

void rec_disconnect(struct input_handle *h) {
  input_close_device(h);
  input_unregister_handle(h);
  kfree(h);
}

const struct input_device_id any_abs[] = {{.flags = 0, .ev_bits = {BIT(INPUT_ABS)}, .driver_info = 1}, {}};
struct input_handler recorder = {};

bool set_up_recorder() {
  recorder.event = rec_event;
  recorder.match = rec_match;
  recorder.connect = rec_connect;
  recorder.disconnect = rec_disconnect;
  recorder.name = "kt-mt-recorder";
  recorder.id_table = any_abs;
  seen_clear();
  return !input_register_handler(&recorder);
}

// A registered device with `slots` slots, contact positions 0..1000 (X with
// fuzz 4), a tool type and, if asked, a contact pressure.
struct input_dev *make_mt(unsigned int slots, unsigned int flags, bool pressure) {
  struct input_dev *dev = input_allocate_device();
  if (!dev) return nullptr;
  dev->name = "kt mt";
  input_set_abs_params(dev, AXIS_MT_POSITION_X, 0, 1000, 4, 0);
  input_set_abs_params(dev, AXIS_MT_POSITION_Y, 0, 1000, 0, 0);
  input_set_abs_params(dev, AXIS_MT_TOOL_TYPE, 0, 2, 0, 0);
  if (pressure) input_set_abs_params(dev, AXIS_MT_PRESSURE, 0, 255, 0, 0);
  if (input_mt_init_slots(dev, slots, flags) || input_register_device(dev)) {
    input_free_device(dev);
    return nullptr;
  }
  return dev;
}

// Slot changes alone deliver nothing; the first contact axis after one
// brings a slot record; each slot filters against its own last values.
void t_slot_records(struct ktest *t) {
  KT_ASSERT_TRUE(t, set_up_recorder());
  struct input_dev *dev = make_mt(3, 0, false);
  KT_ASSERT_TRUE(t, dev != nullptr);
  static const struct {
    int slot;  // -1: no slot event
    int x;     // -1: no position event
    const char *seen;
  } steps[] = {
      {1, -1, ""},                 // a slot change alone
      {-1, 50, "A47=1 A53=50 S"},  // then a contact axis
      {1, 60, "A53=60 S"},         // the same slot again: no record
      {0, -1, ""},
      {1, 70, "A53=70 S"},         // back before any axis went: none either
      {7, 80, "A53=80 S"},         // a slot out of range is ignored
      {0, 50, "A47=0 A53=50 S"},   // slot 0 has its own value
      {1, 75, "A47=1 A53=77 S"},   // 75 after 80 with fuzz 4: half way
  };
  for (const auto &s : steps) {
    seen_clear();
    if (s.slot >= 0) input_mt_slot(dev, s.slot);
    if (s.x >= 0) input_event(dev, INPUT_ABS, AXIS_MT_POSITION_X, s.x);
    input_sync(dev);
    if (strcmp(seen, s.seen)) KT_FAIL(t, "slot %d x %d: \"%s\", expected \"%s\"", s.slot, s.x, seen, s.seen);
  }
  // The fuzz rule on a contact axis, each step against an old value of 100.
  static const struct {
    int in, out;  // out -1: dropped
  } fuzz[] = {{101, -1}, {103, -1}, {105, 102}, {107, 103}, {110, 110}};
  input_mt_slot(dev, 2);
  for (const auto &f : fuzz) {
    input_mt_set_value(&dev->mt->slots[2], AXIS_MT_POSITION_X, 100);
    seen_clear();
    input_event(dev, INPUT_ABS, AXIS_MT_POSITION_X, f.in);
    input_sync(dev);
    int now = input_mt_get_value(&dev->mt->slots[2], AXIS_MT_POSITION_X);
    KT_EXPECT_EQ(t, now, f.out < 0 ? 100 : f.out);
    KT_EXPECT_EQ(t, seen_len != 0, f.out >= 0);
  }
  input_unregister_device(dev);
  input_unregister_handler(&recorder);
}

// Tracking ids: a new one for each contact, kept while it lasts, modulo 2^16.
void t_tracking_ids(struct ktest *t) {
  KT_ASSERT_TRUE(t, set_up_recorder());
  struct input_dev *dev = make_mt(2, 0, false);
  KT_ASSERT_TRUE(t, dev != nullptr);
  KT_EXPECT_TRUE(t, input_mt_report_slot_state(dev, 0, true));
  input_sync(dev);
  KT_EXPECT_STREQ(t, seen, "A57=0 S");
  seen_clear();
  KT_EXPECT_TRUE(t, input_mt_report_slot_state(dev, 1, true));  // same contact, another tool
  input_sync(dev);
  KT_EXPECT_STREQ(t, seen, "A55=1 S");
  seen_clear();
  KT_EXPECT_FALSE(t, input_mt_report_slot_state(dev, 1, false));
  input_sync(dev);
  KT_EXPECT_STREQ(t, seen, "A57=-1 S");
  // Contacts 2 to 65537: the last gets id 0 again.
  int last = -2;
  for (unsigned int n = 2; n <= 65537; n++) {
    input_mt_report_slot_state(dev, 0, true);
    last = input_mt_get_value(&dev->mt->slots[0], AXIS_MT_TRACKING_ID);
    if (n == 65536) KT_EXPECT_EQ(t, last, 65535);
    input_mt_report_slot_state(dev, 0, false);
  }
  KT_EXPECT_EQ(t, last, 0);
  input_unregister_device(dev);
  input_unregister_handler(&recorder);
}

// What initialising slots declares, and initialising again.
void t_init_slots(struct ktest *t) {
  static const struct {
    unsigned int slots, flags;
    bool touch, finger, triple, quint;
    unsigned int prop;  // the one property set, or 99
  } cases[] = {
      {5, MT_POINTER, true, true, true, true, PROP_POINTER},
      {2, MT_POINTER, true, true, false, false, PROP_POINTER},
      {2, MT_DIRECT, true, false, false, false, PROP_DIRECT},
      {2, MT_SEMI_MT, false, false, false, false, PROP_SEMI_MT},
      {2, 0, false, false, false, false, 99},
  };
  for (const auto &c : cases) {
    struct input_dev *dev = input_allocate_device();
    KT_ASSERT_TRUE(t, dev != nullptr);
    input_set_abs_params(dev, AXIS_MT_POSITION_X, 10, 800, 4, 2);
    KT_ASSERT_EQ(t, input_mt_init_slots(dev, c.slots, c.flags), 0);
    KT_EXPECT_EQ(t, dev->absinfo[AXIS_MT_SLOT].maximum, (int)c.slots - 1);
    KT_EXPECT_EQ(t, dev->absinfo[AXIS_MT_TRACKING_ID].maximum, 65535);
    KT_EXPECT_EQ(t, (bool)test_bit(BUTTON_TOUCH, dev->key_bits), c.touch);
    KT_EXPECT_EQ(t, (bool)test_bit(BUTTON_TOOL_FINGER, dev->key_bits), c.finger);
    KT_EXPECT_EQ(t, (bool)test_bit(BUTTON_TOOL_DOUBLETAP, dev->key_bits), c.finger);
    KT_EXPECT_EQ(t, (bool)test_bit(BUTTON_TOOL_TRIPLETAP, dev->key_bits), c.triple);
    KT_EXPECT_EQ(t, (bool)test_bit(BUTTON_TOOL_QUINTTAP, dev->key_bits), c.quint);
    for (unsigned int p = 0; p < 4; p++) KT_EXPECT_EQ(t, (bool)test_bit(p, dev->prop_bits), p == c.prop);
    // Pointer and direct devices get the single-pointer X axis without fuzz;
    // Y and pressure were not declared.
    KT_EXPECT_EQ(t, (bool)test_bit(AXIS_X, dev->abs_bits), c.touch);
    if (c.touch) {
      KT_EXPECT_EQ(t, dev->absinfo[AXIS_X].minimum, 10);
      KT_EXPECT_EQ(t, dev->absinfo[AXIS_X].maximum, 800);
      KT_EXPECT_EQ(t, dev->absinfo[AXIS_X].fuzz, 0);
      KT_EXPECT_EQ(t, dev->absinfo[AXIS_X].flat, 2);
    }
    KT_EXPECT_FALSE(t, test_bit(AXIS_Y, dev->abs_bits));
    KT_EXPECT_FALSE(t, test_bit(AXIS_PRESSURE, dev->abs_bits));
    struct input_mt *mt = dev->mt;
    KT_EXPECT_EQ(t, input_mt_init_slots(dev, c.slots, MT_TRACK), 0);
    KT_EXPECT_TRUE(t, dev->mt == mt && mt->flags == c.flags && !mt->red);
    KT_EXPECT_EQ(t, input_mt_init_slots(dev, c.slots + 1, c.flags), -EINVAL);
    input_free_device(dev);
  }
  struct input_dev *dev = input_allocate_device();
  KT_ASSERT_TRUE(t, dev != nullptr);
  KT_EXPECT_EQ(t, input_mt_init_slots(dev, 0, MT_DIRECT), 0);
  KT_EXPECT_TRUE(t, dev->mt == nullptr);
  // 10 axes, 4 of them for contacts, 5 slots: 5+1+4*5+6+7 records a packet.
  for (unsigned int axis = 0; axis < 6; axis++) input_set_abs_params(dev, axis, 0, 100, 0, 0);
  input_set_abs_params(dev, AXIS_MT_POSITION_X, 0, 100, 0, 0);
  input_set_abs_params(dev, AXIS_MT_POSITION_Y, 0, 100, 0, 0);
  KT_ASSERT_EQ(t, input_mt_init_slots(dev, 5, 0), 0);
  dev->name = "kt mt sizes";
  KT_ASSERT_EQ(t, input_register_device(dev), 0);
  KT_EXPECT_EQ(t, dev->events_per_packet_hint, 39u);
  KT_EXPECT_EQ(t, dev->max_vals, 41u);
  input_unregister_device(dev);
}

// Frames of a touchpad that drops unreported contacts: finger counts and
// the oldest contact as the pointer.
void t_frames(struct ktest *t) {
  KT_ASSERT_TRUE(t, set_up_recorder());
  struct input_dev *dev = make_mt(3, MT_POINTER | MT_DROP_UNUSED, true);
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct contact {
    int slot, x, y, pressure;
  };
  static const struct {
    struct contact c[2];
    const char *seen;
  } frames[] = {
      {{{0, 10, 20, 5}, {1, 30, 40, 6}},
       "A57=0 A53=10 A54=20 A58=5 A47=1 A57=1 A53=30 A54=40 A58=6 K330=1 K333=1 A0=10 A1=20 A24=5 S"},
      // Contact 0 is not reported: it ends, and contact 1 is the pointer.
      {{{1, 40, 41, 6}, {-1, 0, 0, 0}}, "A53=40 A54=41 A47=0 A57=-1 K325=1 K333=0 A0=40 A1=41 A24=6 S"},
      // Nothing reported: contact 1 ends too, and the pressure falls to 0.
      {{{-1, 0, 0, 0}, {-1, 0, 0, 0}}, "A47=1 A57=-1 K330=0 K325=0 A24=0 S"},
  };
  for (const auto &f : frames) {
    seen_clear();
    for (const auto &c : f.c) {
      if (c.slot < 0) continue;
      input_mt_slot(dev, c.slot);
      input_mt_report_slot_state(dev, 0, true);
      input_event(dev, INPUT_ABS, AXIS_MT_POSITION_X, c.x);
      input_event(dev, INPUT_ABS, AXIS_MT_POSITION_Y, c.y);
      input_event(dev, INPUT_ABS, AXIS_MT_PRESSURE, c.pressure);
    }
    input_mt_sync_frame(dev);
    input_sync(dev);
    if (strcmp(seen, f.seen)) KT_FAIL(t, "\"%s\", expected \"%s\"", seen, f.seen);
  }
  // Across the wrap of tracking ids, id 65535 is older than id 0.
  dev->mt->trkid = 0xffff;
  static const struct contact wrap[] = {{2, 300, 300, 1}, {0, 100, 100, 2}};
  for (const auto &c : wrap) {
    input_mt_slot(dev, c.slot);
    input_mt_report_slot_state(dev, 0, true);
    input_event(dev, INPUT_ABS, AXIS_MT_POSITION_X, c.x);
    input_event(dev, INPUT_ABS, AXIS_MT_POSITION_Y, c.y);
  }
  input_mt_sync_frame(dev);
  input_sync(dev);
  KT_EXPECT_EQ(t, dev->absinfo[AXIS_X].value, 300);
  input_unregister_device(dev);
  input_unregister_handler(&recorder);
}

// A finger hovering over a touchpad with one distance axis counts as one
// finger; a semi-multitouch pad reports no finger count.
void t_hover(struct ktest *t) {
  KT_ASSERT_TRUE(t, set_up_recorder());
  static const struct {
    unsigned int flags;
    const char *seen;
  } cases[] = {{MT_POINTER, "A25=3 K325=1 S"}, {MT_POINTER | MT_SEMI_MT, "A25=3 S"}};
  for (const auto &c : cases) {
    struct input_dev *dev = make_mt(2, c.flags, false);
    KT_ASSERT_TRUE(t, dev != nullptr);
    input_set_abs_params(dev, AXIS_DISTANCE, 0, 10, 0, 0);
    seen_clear();
    input_event(dev, INPUT_ABS, AXIS_DISTANCE, 3);
    input_mt_sync_frame(dev);
    input_sync(dev);
    KT_EXPECT_STREQ(t, seen, c.seen);
    input_unregister_device(dev);
  }
  input_unregister_handler(&recorder);
}

void t_slot_by_key(struct ktest *t) {
  struct input_dev *dev = input_allocate_device();
  KT_ASSERT_TRUE(t, dev != nullptr);
  KT_EXPECT_EQ(t, input_mt_get_slot_by_key(dev, 7), -1);
  KT_ASSERT_EQ(t, input_mt_init_slots(dev, 2, 0), 0);
  struct input_mt *mt = dev->mt;
  KT_EXPECT_EQ(t, input_mt_get_slot_by_key(dev, 7), 0);
  input_mt_set_value(&mt->slots[0], AXIS_MT_TRACKING_ID, 3);  // contact 7 is down in slot 0
  KT_EXPECT_EQ(t, input_mt_get_slot_by_key(dev, 7), 0);
  KT_EXPECT_EQ(t, input_mt_get_slot_by_key(dev, 9), 1);
  mt->slots[1].frame = mt->frame;  // slot 1 ended in this frame: not free yet
  KT_EXPECT_EQ(t, input_mt_get_slot_by_key(dev, 11), -1);
  mt->frame++;
  KT_EXPECT_EQ(t, input_mt_get_slot_by_key(dev, 11), 1);
  input_free_device(dev);
}

// Positions go to the nearest contact of the last frame, within dmax; the
// others to free slots in order.
void t_assign_slots(struct ktest *t) {
  struct input_dev *dev = input_allocate_device();
  KT_ASSERT_TRUE(t, dev != nullptr);
  int out[4];
  struct input_mt_pos one = {0, 0};
  KT_EXPECT_EQ(t, input_mt_assign_slots(dev, out, &one, 1, 10), -ENXIO);
  KT_ASSERT_EQ(t, input_mt_init_slots(dev, 2, 0), 0);
  KT_EXPECT_EQ(t, input_mt_assign_slots(dev, out, &one, 1, 10), -ENXIO);
  input_mt_destroy_slots(dev);
  KT_ASSERT_EQ(t, input_mt_init_slots(dev, 4, MT_TRACK), 0);
  KT_EXPECT_EQ(t, input_mt_assign_slots(dev, out, &one, 5, 10), -EINVAL);
  out[0] = 42;
  KT_EXPECT_EQ(t, input_mt_assign_slots(dev, out, &one, 0, 10), 0);
  KT_EXPECT_EQ(t, out[0], 42);

  struct active {
    int slot, x, y;
  };
  static const struct {
    struct active a[2];  // slot -1: none
    int count;
    struct input_mt_pos pos[4];
    int dmax;
    int slots[4];
  } cases[] = {
      // Two contacts moved a little, listed the other way round, and a new one.
      {{{0, 100, 100}, {1, 500, 500}}, 3, {{510, 505}, {95, 102}, {900, 900}}, 50, {1, 0, 2}},
      // Two contacts crossing close together keep their slots.
      {{{0, 100, 100}, {2, 120, 100}}, 2, {{118, 101}, {103, 99}}, 50, {2, 0}},
      // A position beyond dmax of the only contact gets a free slot.
      {{{1, 100, 100}, {-1, 0, 0}}, 1, {{1000, 1000}}, 10, {0}},
      {{{1, 100, 100}, {-1, 0, 0}}, 1, {{103, 104}}, 10, {1}},
      // Nothing active: free slots in order.
      {{{-1, 0, 0}, {-1, 0, 0}}, 4, {{1, 1}, {2, 2}, {3, 3}, {4, 4}}, 10, {0, 1, 2, 3}},
      // Four positions and two far contacts: the free slots run out.
      {{{0, 30000, 30000}, {1, -30000, -30000}}, 4, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}, 10, {2, 3, -1, -1}},
      // A contact far outside the positions' range cannot overflow the costs.
      {{{0, 2000000000, -2000000000}, {-1, 0, 0}}, 1, {{-32768, 32767}}, 10, {1}},
  };
  for (const auto &c : cases) {
    struct input_mt *mt = dev->mt;
    for (int i = 0; i < mt->num_slots; i++) input_mt_set_value(&mt->slots[i], AXIS_MT_TRACKING_ID, -1);
    for (const auto &a : c.a) {
      if (a.slot < 0) continue;
      input_mt_set_value(&mt->slots[a.slot], AXIS_MT_TRACKING_ID, a.slot);
      input_mt_set_value(&mt->slots[a.slot], AXIS_MT_POSITION_X, a.x);
      input_mt_set_value(&mt->slots[a.slot], AXIS_MT_POSITION_Y, a.y);
    }
    KT_EXPECT_EQ(t, input_mt_assign_slots(dev, out, c.pos, c.count, c.dmax), 0);
    for (int i = 0; i < c.count; i++)
      if (out[i] != c.slots[i]) KT_FAIL(t, "position %d (%d,%d): slot %d, expected %d", i, c.pos[i].x, c.pos[i].y,
                                        out[i], c.slots[i]);
  }
  input_free_device(dev);
}

const struct ktest_case input_mt_cases[] = {
    KTEST_CASE(t_slot_records), KTEST_CASE(t_tracking_ids), KTEST_CASE(t_init_slots),
    KTEST_CASE(t_frames),       KTEST_CASE(t_hover),        KTEST_CASE(t_slot_by_key),
    KTEST_CASE(t_assign_slots),
};

}  // namespace

KTEST_SUITE(input_mt, input_mt_cases);
