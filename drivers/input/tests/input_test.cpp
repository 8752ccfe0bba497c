// The input core with a recording handler: duplicate presses, releases at
// unregistration, grabs, empty identity tables, key-code tables and the
// bitmap text of the reporting files; absolute-axis fuzz; polled devices.
#include "nolvo/kernel.h"
#include "nolvo/delay.h"
#include "nolvo/input.h"
#include "nolvo/input_mt.h"
#include "nolvo/kernfs.h"
#include "nolvo/kobject.h"
#include "nolvo/timer.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_exports.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "../input_internal.h"

namespace {

struct input_event_value seen[32];
unsigned int seen_count;
unsigned int connects;
unsigned int starts;

void rec_start(struct input_handle *) { starts++; }

void rec_event(struct input_handle *, unsigned int type, unsigned int code, int value) {
  if (seen_count < ARRAY_SIZE(seen)) seen[seen_count++] = {(u16)type, (u16)code, value};
}

// Connects only to devices named "kt input".
bool rec_match(struct input_handler *, struct input_dev *dev) { return dev->name && !strcmp(dev->name, "kt input"); }

int rec_connect(struct input_handler *handler, struct input_dev *dev, const struct input_device_id *) {
  struct input_handle *h = (struct input_handle *)kzalloc(sizeof(*h), GFP_KERNEL);
  if (!h) return -ENOMEM;
  h->dev = dev;
  h->handler = handler;
  h->name = "kt";
  int err = input_register_handle(h);
  if (!err) err = input_open_device(h);
  if (err) {
    kfree(h);
    return err;
  }
  connects++;
  return 0;
}

void rec_disconnect(struct input_handle *h) {
  input_close_device(h);
  input_unregister_handle(h);
  kfree(h);
}

const struct input_device_id any_key[] = {{.flags = 0, .ev_bits = {BIT(INPUT_KEY)}, .driver_info = 1}, {}};
const struct input_device_id empty_ids[] = {{}};

struct input_handler recorder = {};
struct input_handler never = {};

struct input_dev *make_dev(const char *name) {
  struct input_dev *dev = input_allocate_device();
  if (!dev) return nullptr;
  dev->name = name;
  input_set_capability(dev, INPUT_KEY, 30);
  input_set_capability(dev, INPUT_KEY, 31);
  if (input_register_device(dev)) {
    input_free_device(dev);
    return nullptr;
  }
  return dev;
}

bool set_up_handlers(void) {
  recorder.event = rec_event;
  recorder.match = rec_match;
  recorder.connect = rec_connect;
  recorder.disconnect = rec_disconnect;
  recorder.start = rec_start;
  recorder.name = "kt-recorder";
  recorder.id_table = any_key;
  never = recorder;
  never.name = "kt-never";
  never.id_table = empty_ids;
  seen_count = connects = starts = 0;
  return !input_register_handler(&recorder) && !input_register_handler(&never);
}

void tear_down_handlers(void) {
  input_unregister_handler(&never);
  input_unregister_handler(&recorder);
}

void t_event_path(struct ktest *t) {
  KT_ASSERT_TRUE(t, set_up_handlers());
  struct input_dev *dev = make_dev("kt input");
  KT_ASSERT_TRUE(t, dev != nullptr);
  // Only the handler with a real identity table connected.
  KT_EXPECT_EQ(t, connects, 1u);
  // A second press without a release is dropped.
  input_report_key(dev, 30, 1);
  input_sync(dev);
  input_report_key(dev, 30, 1);
  input_sync(dev);
  KT_EXPECT_EQ(t, seen_count, 2u);
  KT_EXPECT_EQ(t, seen[0].type, (u16)INPUT_KEY);
  KT_EXPECT_EQ(t, seen[1].type, (u16)INPUT_SYN);
  KT_EXPECT_EQ(t, seen[1].value, 0);
  // A key not in the capabilities is dropped.
  input_report_key(dev, 40, 1);
  input_sync(dev);
  KT_EXPECT_EQ(t, seen_count, 2u);
  // Unregistering with a key held: its release, then an end of report with value 1.
  seen_count = 0;
  input_unregister_device(dev);
  KT_EXPECT_EQ(t, seen_count, 2u);
  KT_EXPECT_EQ(t, seen[0].code, (u16)30);
  KT_EXPECT_EQ(t, seen[0].value, 0);
  KT_EXPECT_EQ(t, seen[1].type, (u16)INPUT_SYN);
  KT_EXPECT_EQ(t, seen[1].value, 1);
  tear_down_handlers();
}

void t_grab(struct ktest *t) {
  KT_ASSERT_TRUE(t, set_up_handlers());
  struct input_dev *dev = make_dev("kt input");
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct input_handle *mine = list_first_entry(&recorder.handle_list, struct input_handle, handler_node);
  struct input_handle other = {};
  other.dev = dev;
  other.handler = &recorder;
  KT_EXPECT_EQ(t, input_grab_device(mine), 0);
  KT_EXPECT_EQ(t, input_grab_device(&other), -EBUSY);
  // Events injected by a handle that does not hold the grab are dropped.
  input_inject_event(&other, INPUT_KEY, 31, 1);
  input_inject_event(&other, INPUT_SYN, SYNC_REPORT, 0);
  KT_EXPECT_EQ(t, seen_count, 0u);
  input_inject_event(mine, INPUT_KEY, 31, 1);
  input_inject_event(mine, INPUT_SYN, SYNC_REPORT, 0);
  KT_EXPECT_EQ(t, seen_count, 2u);
  // Releasing the grab restarts every open handle.
  unsigned int before = starts;
  input_release_device(mine);
  KT_EXPECT_EQ(t, starts, before + 1);
  input_unregister_device(dev);
  tear_down_handlers();
}

void t_keycode_table(struct ktest *t) {
  struct input_dev *dev = input_allocate_device();
  KT_ASSERT_TRUE(t, dev != nullptr);
  static u8 table[4] = {0, 30, 31, 0};
  dev->name = "kt table";
  dev->keycode_table = table;
  dev->keycode_size = 1;
  dev->keycode_max = ARRAY_SIZE(table);
  input_set_capability(dev, INPUT_KEY, 30);
  input_set_capability(dev, INPUT_KEY, 31);
  KT_ASSERT_EQ(t, input_register_device(dev), 0);
  struct input_keymap_entry e = {};
  u32 sc = 1;
  e.len = sizeof(sc);
  memcpy(e.scancode, &sc, sizeof(sc));
  KT_EXPECT_EQ(t, input_get_keycode(dev, &e), 0);
  KT_EXPECT_EQ(t, e.keycode, 30u);
  // A one-byte table cannot hold 256.
  e.keycode = 256;
  KT_EXPECT_EQ(t, input_set_keycode(dev, &e), -EINVAL);
  KT_EXPECT_EQ(t, table[1], 30);
  // A three-byte scan code is refused; by index any index below the size works.
  e.len = 3;
  KT_EXPECT_EQ(t, input_get_keycode(dev, &e), -EINVAL);
  struct input_keymap_entry by_index = {};
  by_index.flags = KEYMAP_BY_INDEX;
  by_index.index = 2;
  KT_EXPECT_EQ(t, input_get_keycode(dev, &by_index), 0);
  KT_EXPECT_EQ(t, by_index.keycode, 31u);
  // Scan code 3 also gives 30: moving scan code 1 to 31 keeps 30.
  table[3] = 30;
  e.len = sizeof(sc);
  e.keycode = 31;
  KT_EXPECT_EQ(t, input_set_keycode(dev, &e), 0);
  KT_EXPECT_TRUE(t, test_bit(30, dev->key_bits));
  // Moving scan code 3 away while 30 is held: 30 leaves the capabilities
  // and is released once.
  KT_ASSERT_TRUE(t, set_up_handlers());
  struct input_dev *held = input_allocate_device();
  KT_ASSERT_TRUE(t, held != nullptr);
  static u8 table2[4] = {0, 30, 31, 0};
  held->name = "kt input";
  held->keycode_table = table2;
  held->keycode_size = 1;
  held->keycode_max = ARRAY_SIZE(table2);
  input_set_capability(held, INPUT_KEY, 30);
  input_set_capability(held, INPUT_KEY, 31);
  KT_ASSERT_EQ(t, input_register_device(held), 0);
  input_report_key(held, 30, 1);
  input_sync(held);
  seen_count = 0;
  KT_EXPECT_EQ(t, input_set_keycode(held, &e), 0);
  KT_EXPECT_FALSE(t, test_bit(30, held->key_bits));
  unsigned int releases = 0;
  for (unsigned int i = 0; i < seen_count; i++) releases += seen[i].type == INPUT_KEY && seen[i].code == 30 && !seen[i].value;
  KT_EXPECT_EQ(t, releases, 1u);
  input_unregister_device(held);
  tear_down_handlers();
  table[3] = 0;
  input_unregister_device(dev);
}

void t_bitmap_text(struct ktest *t) {
  static const struct {
    unsigned int code;
    const char *text;
  } cases[] = {{1, "2"}, {32, "1 0"}, {0, "1"}};
  for (const auto &c : cases) {
    unsigned long bits[INPUT_WORDS(INPUT_KEY_MAX)] = {};
    set_bit(c.code, bits);
    char buf[64];
    input_bitmap_text(buf, sizeof(buf), bits, INPUT_KEY_MAX);
    KT_EXPECT_STREQ(t, buf, c.text);
  }
}

void t_modalias(struct ktest *t) {
  struct input_dev *dev = input_allocate_device();
  KT_ASSERT_TRUE(t, dev != nullptr);
  dev->id = {BUS_I8042, 1, 1, 0xab41};
  for (unsigned int k = 1; k <= 112; k++) input_set_capability(dev, INPUT_KEY, k);
  set_bit(INPUT_SYN, dev->ev_bits);  // set by registration
  set_bit(INPUT_REP, dev->ev_bits);
  char buf[512];
  input_modalias_text(buf, sizeof(buf), dev);
  KT_EXPECT_TRUE(t, strncmp(buf, "input:b0011v0001p0001eAB41-", 27) == 0);
  // Keys below 113 are not named: the key part is empty.
  KT_EXPECT_TRUE(t, strstr(buf, "-e0,1,14,kr") != nullptr);
  input_free_device(dev);
}

// Repeats seen while key 30 is held for 400 ms.
unsigned int repeats_while_held(struct input_dev *dev) {
  seen_count = 0;
  input_report_key(dev, 30, 1);
  input_sync(dev);
  msleep(400);
  input_report_key(dev, 30, 0);
  input_sync(dev);
  unsigned int n = 0;
  for (unsigned int i = 0; i < seen_count; i++) {
    if (seen[i].type != INPUT_KEY || seen[i].value != 2) continue;
    n++;
    // A repeat closes its own report, with value 1.
    if (i + 1 >= seen_count || seen[i + 1].type != INPUT_SYN || seen[i + 1].value != 1) return 1000;
  }
  return n;
}

void t_autorepeat(struct ktest *t) {
  KT_ASSERT_TRUE(t, set_up_handlers());
  static const struct {
    bool rep_capable, preset;
    bool repeats;
  } cases[] = {{true, false, true}, {true, true, false}, {false, false, false}};
  for (const auto &c : cases) {
    struct input_dev *dev = input_allocate_device();
    KT_ASSERT_TRUE(t, dev != nullptr);
    dev->name = "kt input";
    input_set_capability(dev, INPUT_KEY, 30);
    if (c.rep_capable) set_bit(INPUT_REP, dev->ev_bits);
    if (c.preset) {
      dev->rep[REPEAT_DELAY] = 100;  // the driver repeats in hardware
      dev->rep[REPEAT_PERIOD] = 20;
    }
    KT_ASSERT_EQ(t, input_register_device(dev), 0);
    unsigned int n = repeats_while_held(dev);
    KT_EXPECT_LT(t, n, 1000u);
    if (c.repeats) KT_EXPECT_GT(t, n, 0u);
    else KT_EXPECT_EQ(t, n, 0u);
    input_unregister_device(dev);
  }
  tear_down_handlers();
}

// The packet buffer is sized from the capabilities: contacts (slots, the
// tracking-id range clamped to 2..32, or 2 for a bare position axis) count
// once each for every contact axis, other axes and relative codes once, plus
// room for keys and the end of report.
void t_packet_size(struct ktest *t) {
  static const struct {
    unsigned int slots;  // 0: no slot state
    int id_min, id_max;  // tracking-id range, when id_max > id_min
    bool position_x;
    unsigned int rel;
    unsigned int hint;
    unsigned int max_vals;
  } cases[] = {
      {5, 0, 0, true, 0, 0, 41},                  // 6 plain axes, 4 contact axes, 5 slots
      {0, 0, INT_MAX, false, 0, 0, 74},           // a huge id range counts as 32 contacts
      {0, INT_MIN, INT_MAX, false, 0, 0, 74},
      {0, 0, 9, false, 0, 0, 30},                 // 10 contacts
      {0, 0, 0, true, 2, 0, 16},                  // bare position axis: 2 contacts
      {0, 0, 0, false, 0, 100, 102},              // a larger hint stands
  };
  for (const auto &c : cases) {
    struct input_dev *dev = input_allocate_device();
    KT_ASSERT_TRUE(t, dev != nullptr);
    dev->name = "kt packet";
    dev->events_per_packet_hint = c.hint;
    if (c.slots) {
      KT_ASSERT_EQ(t, input_mt_init_slots(dev, c.slots, 0), 0);
      for (unsigned int a = 0; a < 6; a++) input_set_abs_params(dev, a, 0, 100, 0, 0);
      input_set_abs_params(dev, AXIS_MT_POSITION_Y, 0, 100, 0, 0);
    }
    if (c.id_max > c.id_min) input_set_abs_params(dev, AXIS_MT_TRACKING_ID, c.id_min, c.id_max, 0, 0);
    if (c.position_x) input_set_abs_params(dev, AXIS_MT_POSITION_X, 0, 100, 0, 0);
    for (unsigned int r = 0; r < c.rel; r++) input_set_capability(dev, INPUT_REL, r);
    if (!c.slots && !c.id_max && !c.position_x && !c.rel) input_set_capability(dev, INPUT_KEY, 30);
    KT_ASSERT_EQ(t, input_register_device(dev), 0);
    KT_EXPECT_EQ(t, dev->max_vals, c.max_vals);
    input_unregister_device(dev);
  }
}

void t_uevent_without_phys(struct ktest *t) {
  struct input_dev *dev = input_allocate_device();
  KT_ASSERT_TRUE(t, dev != nullptr);
  dev->name = "kt nophys";
  input_set_capability(dev, INPUT_KEY, 1);
  struct uevent_env *env = (struct uevent_env *)kzalloc(sizeof(*env), GFP_KERNEL);
  KT_ASSERT_TRUE(t, env != nullptr);
  KT_EXPECT_EQ(t, input_dev_uevent(&dev->dev, env), 0);
  bool phys = false, key = false;
  for (int i = 0; i < env->envp_idx; i++) {
    phys |= strncmp(env->envp[i], "PHYS=", 5) == 0;
    key |= strcmp(env->envp[i], "KEY=2") == 0;
  }
  KT_EXPECT_FALSE(t, phys);
  KT_EXPECT_TRUE(t, key);
  kfree(env);
  input_free_device(dev);
}

// Absolute axes: the fuzz filter keeps values within half the fuzz, moves a
// quarter or a half of the way within one or two fuzz widths, passes larger
// steps; an axis without fuzz drops only repeated values.
void t_abs_fuzz(struct ktest *t) {
  KT_ASSERT_TRUE(t, set_up_handlers());
  struct input_dev *dev = make_dev("kt input");
  KT_ASSERT_TRUE(t, dev != nullptr);
  input_unregister_device(dev);
  dev = input_allocate_device();
  KT_ASSERT_TRUE(t, dev != nullptr);
  dev->name = "kt input";
  input_set_capability(dev, INPUT_KEY, 30);
  input_set_abs_params(dev, 0, 0, 1000, 8, 0);
  input_set_abs_params(dev, 1, 0, 1000, 0, 0);
  KT_ASSERT_EQ(t, input_register_device(dev), 0);
  struct {
    unsigned int axis;
    int in, out;  // out -1: dropped
  } steps[] = {{0, 100, 100}, {0, 102, -1}, {0, 105, 101}, {0, 112, 106}, {0, 200, 200},
               {1, 5, 5},     {1, 5, -1},   {1, 6, 6}};
  for (auto &s : steps) {
    seen_count = 0;
    input_event(dev, INPUT_ABS, s.axis, s.in);
    input_sync(dev);
    bool got = seen_count >= 1 && seen[0].type == INPUT_ABS && seen[0].code == s.axis;
    if (s.out < 0) {
      KT_EXPECT_FALSE(t, got);
    } else {
      KT_EXPECT_TRUE(t, got);
      if (got) KT_EXPECT_EQ(t, seen[0].value, s.out);
    }
  }
  KT_EXPECT_EQ(t, dev->absinfo[0].value, 200);
  input_unregister_device(dev);
  tear_down_handlers();
}

// Polled devices: never polled while closed; polled at once and then at the
// interval while open; "poll" refuses values outside min..max and 0 stops it.
unsigned int polls;
void count_poll(struct input_dev *) { polls++; }

// Input's device kind with a uevent that notes whether the "poll" file is
// there when the event is made: the "add" event must find it.
struct device_type poll_type;
bool poll_file_seen;
int poll_type_uevent(struct device *d, struct uevent_env *env) {
  struct kernfs_node *kn = d->kobj.node ? kernfs_find_and_get(d->kobj.node, "poll") : nullptr;
  if (kn) {
    poll_file_seen = true;
    kernfs_put(kn);
  }
  return input_dev_uevent(d, env);
}

void t_polling(struct ktest *t) {
  KT_ASSERT_TRUE(t, set_up_handlers());
  {
    // A device without a poller has no "poll" file.
    struct input_dev *plain = make_dev("kt plain");
    KT_ASSERT_TRUE(t, plain != nullptr);
    struct kernfs_node *kn = kernfs_find_and_get(plain->dev.kobj.node, "poll");
    KT_EXPECT_TRUE(t, kn == nullptr);
    if (kn) kernfs_put(kn);
    input_unregister_device(plain);
  }
  for (int open = 0; open < 2; open++) {
    polls = 0;
    struct input_dev *dev = input_allocate_device();
    KT_ASSERT_TRUE(t, dev != nullptr);
    dev->name = open ? "kt input" : "kt closed";
    // Without keys no handler (the console's included) opens the closed one.
    if (open) input_set_capability(dev, INPUT_KEY, 30);
    else input_set_capability(dev, INPUT_REL, 0);
    KT_EXPECT_EQ(t, input_get_poll_interval(dev), -EINVAL);
    KT_ASSERT_EQ(t, input_setup_polling(dev, count_poll), 0);
    input_set_poll_interval(dev, 20);
    poll_type = input_dev_type;
    poll_type.uevent = poll_type_uevent;
    dev->dev.type = &poll_type;
    poll_file_seen = false;
    KT_ASSERT_EQ(t, input_register_device(dev), 0);
    KT_EXPECT_TRUE(t, poll_file_seen);
    KT_EXPECT_EQ(t, input_get_poll_interval(dev), 20);
    msleep(100);
    if (!open) {
      KT_EXPECT_EQ(t, polls, 0u);
    } else {
      KT_EXPECT_GE(t, polls, 2u);
      struct device_attribute_file *poll =
          container_of(input_poller_attribute_groups[0]->attrs[0], struct device_attribute_file, attr);
      char text[16];
      KT_EXPECT_GT(t, poll->show(&dev->dev, poll, text), (ssize_t)0);
      KT_EXPECT_STREQ(t, text, "20\n");
      KT_EXPECT_EQ(t, poll->store(&dev->dev, poll, "30", 2), (ssize_t)-EINVAL);  // above max
      // The interval is a decimal number: a leading zero is no octal, "0x" no hexadecimal.
      KT_EXPECT_EQ(t, poll->store(&dev->dev, poll, "010", 3), (ssize_t)3);
      KT_EXPECT_GT(t, poll->show(&dev->dev, poll, text), (ssize_t)0);
      KT_EXPECT_STREQ(t, text, "10\n");
      KT_EXPECT_EQ(t, poll->store(&dev->dev, poll, "0x10", 4), (ssize_t)-EINVAL);
      KT_EXPECT_EQ(t, poll->store(&dev->dev, poll, "0", 1), (ssize_t)1);
      unsigned int stopped = polls;
      msleep(100);
      KT_EXPECT_EQ(t, polls, stopped);
    }
    input_unregister_device(dev);
  }
  tear_down_handlers();
}

// Modules reach the core calls and the class record.
void t_exports(struct ktest *t) {
  static const struct ktest_export input_exports[] = {
      KTEST_EXPORT(input_allocate_device),
      KTEST_EXPORT(devm_input_allocate_device),
      KTEST_EXPORT(input_free_device),
      KTEST_EXPORT(input_set_capability),
      KTEST_EXPORT(input_register_device),
      KTEST_EXPORT(input_unregister_device),
      KTEST_EXPORT(input_register_handler),
      KTEST_EXPORT(input_unregister_handler),
      KTEST_EXPORT(input_register_handle),
      KTEST_EXPORT(input_unregister_handle),
      KTEST_EXPORT(input_handler_for_each_handle),
      KTEST_EXPORT(input_open_device),
      KTEST_EXPORT(input_close_device),
      KTEST_EXPORT(input_flush_device),
      KTEST_EXPORT(input_grab_device),
      KTEST_EXPORT(input_release_device),
      KTEST_EXPORT(input_event),
      KTEST_EXPORT(input_inject_event),
      KTEST_EXPORT(input_reset_device),
      KTEST_EXPORT(input_match_device_id),
      KTEST_EXPORT(input_enable_softrepeat),
      KTEST_EXPORT(input_set_timestamp),
      KTEST_EXPORT(input_get_timestamp),
      KTEST_EXPORT(input_get_new_minor),
      KTEST_EXPORT(input_free_minor),
      KTEST_EXPORT(input_class),
  };
  ktest_expect_exported(t, input_exports);
}

const struct ktest_case input_cases[] = {
    KTEST_CASE(t_event_path),
    KTEST_CASE(t_grab),
    KTEST_CASE(t_keycode_table),
    KTEST_CASE(t_bitmap_text),
    KTEST_CASE(t_modalias),
    KTEST_CASE(t_autorepeat),
    KTEST_CASE(t_abs_fuzz),
    KTEST_CASE(t_polling),
    KTEST_CASE(t_uevent_without_phys),
    KTEST_CASE(t_packet_size),
    KTEST_CASE(t_exports),
};

}  // namespace

KTEST_SUITE(input_core, input_cases);
KTEST_TIMING(input_core);
