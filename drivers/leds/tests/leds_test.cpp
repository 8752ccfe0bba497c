// Tests of the LED class and triggers: names (collisions, firmware-node
// colour, function and enumerator, labels, the refused forms), the
// brightness and trigger files with their uevent, default triggers,
// software and one-shot blinking, the timer trigger's delays and pattern,
// the heartbeat's phases, default-on, the netdev trigger's files on lo,
// multicolor LEDs and unregistration.
#include "nolvo/kernel.h"
#include "nolvo/bitops.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/leds.h"
#include "nolvo/loadavg.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/swnode.h"
#include "nolvo/timer.h"
#include "net/netdevice.h"
#include "net/rtnetlink.h"
#include "../../base/tests/device_fixture.h"

namespace {

namespace df = device_fixture;

// ---- fixture: an LED that records each level it is set to, with the tick ----

constexpr int MAX_EVENTS = 32;

// The LED core sees only the embedded led_device; rec_set gets back to the whole record from it.
// sets and level follow every call, while levels and ticks hold the first MAX_EVENTS calls since
// the last clear. Entries at indexes below events belong to the current recording, so a test
// checks events before it reads them.
struct rec_led {
  struct led_device led;
  unsigned int sets;
  unsigned int level;
  int events;
  unsigned int levels[MAX_EVENTS];
  unsigned long ticks[MAX_EVENTS];
};

// Installed as brightness_set, the hook that may not sleep, so it only stores values. Once 32
// events are recorded the arrays stay as they are, but sets and level keep following the LED.
void rec_set(struct led_device *led, unsigned int level) {
  rec_led *r = container_of(led, rec_led, led);
  r->sets++;
  r->level = level;
  if (r->events < MAX_EVENTS) {
    r->levels[r->events] = level;
    r->ticks[r->events] = jiffies;
    r->events++;
  }
}

// Wipes the whole record, so the LED must not be registered at this point. Only the pointer to the
// name is stored. max_brightness stays 0, which registration turns into 255; a test that wants
// another maximum or flags sets them between this call and registration.
void rec_init(rec_led *r, const char *name, const char *trigger = nullptr) {
  memset(r, 0, sizeof(*r));
  r->led.name = name;
  r->led.default_trigger = trigger;
  r->led.brightness_set = rec_set;
}

// Starts a new recording by resetting the counters only. The array contents and level stay, so old
// entries can still be read until new events overwrite them.
void rec_clear(rec_led *r) {
  r->events = 0;
  r->sets = 0;
}

// The value lies inside the entry itself (value_in_place), so the entry can be copied or returned
// without any outside storage.
struct property_entry u32_prop(const char *name, u32 value) {
  struct property_entry p = {};
  p.name = name;
  p.length = sizeof(u32);
  p.value_in_place = true;
  p.type = DEV_PROP_U32;
  p.value.u32_data[0] = value;
  return p;
}

// The entry points to an array of string pointers, here with one element, hence the length of one
// pointer. That array must outlive the entry, which is why callers pass static arrays.
struct property_entry str_prop(const char *name, const char *const *value) {
  struct property_entry p = {};
  p.name = name;
  p.length = sizeof(char *);
  p.type = DEV_PROP_STRING;
  p.pointer = value;
  return p;
}

// The length is in bytes, not elements: three values give 12. The values stay in the caller's
// array.
struct property_entry u32_array_prop(const char *name, const u32 *values, size_t n) {
  struct property_entry p = {};
  p.name = name;
  p.length = n * sizeof(u32);
  p.type = DEV_PROP_U32;
  p.pointer = values;
  return p;
}

// Waits up to `ms` for the LED to have recorded `events` levels.
void wait_events(rec_led *r, int events, unsigned int ms) {
  // The deadline is fixed once in ticks, and time_before keeps the comparison right when jiffies
  // wraps. Running out of time is not reported, so callers check events afterwards.
  unsigned long end = jiffies + __msecs_to_jiffies(ms);
  while (READ_ONCE(r->events) < events && time_before(jiffies, end)) msleep(10);
}

// ---- names ----

void t_names(struct ktest *t) {
  // The records are reused by several steps below, so each LED has to be unregistered before
  // rec_init wipes it again.
  static rec_led a, b, c;
  ktest_capture_buffer<1024> cap;
  rec_init(&a, "tled:same");
  rec_init(&b, "tled:same");
  KT_ASSERT_EQ(t, led_classdev_register(nullptr, &a.led), 0);
  cap.start();
  KT_EXPECT_EQ(t, led_classdev_register(nullptr, &b.led), 0);
  cap.stop();
  KT_EXPECT_STREQ(t, dev_name(b.led.dev), "tled:same_1");
  KT_EXPECT_TRUE(t, cap.has("Led tled:same renamed to tled:same_1 due to name collision"));
  KT_EXPECT_EQ(t, a.led.max_brightness, 255u);
  led_classdev_unregister(&b.led);
  led_classdev_unregister(&a.led);
  // A 63-character name that collides has no room for a suffix.
  static char long_name[64];
  // 63 characters and the terminator fill the 64 bytes; a suffix such as "_1" would need 66.
  memset(long_name, 'x', 63);
  long_name[63] = 0;
  rec_init(&a, long_name);
  rec_init(&b, long_name);
  KT_ASSERT_EQ(t, led_classdev_register(nullptr, &a.led), 0);
  // The refused LED was never registered, so only the first one is unregistered afterwards.
  KT_EXPECT_EQ(t, led_classdev_register(nullptr, &b.led), -ENOMEM);
  led_classdev_unregister(&a.led);

  // Names composed from firmware nodes.
  static const char *const power[] = {"power"};
  static const char *const label[] = {"status"};
  static const char *const trig[] = {"default-on"};
  // Each property array ends with an empty entry, which marks the end of the list.
  struct property_entry red_power[] = {u32_prop("color", LED_COLOR_ID_RED), str_prop("function", power), {}};
  struct property_entry red_power_2[] = {u32_prop("color", LED_COLOR_ID_RED), str_prop("function", power),
                                         u32_prop("function-enumerator", 2), {}};
  // A label takes the place of the composed name: the colour is given too, yet the expected names
  // are "status" and "board:status", without "red".
  struct property_entry labelled[] = {str_prop("label", label), u32_prop("color", LED_COLOR_ID_RED),
                                      str_prop("nolvo,default-trigger", trig), {}};
  // Colour 10 yields no colour text, but registration still succeeds and the separator stays,
  // giving ":power".
  struct property_entry bad_color[] = {u32_prop("color", 10), str_prop("function", power), {}};
  // Each row gives the naming inputs and either the resulting device name or an error. With
  // mandatory set, a missing devicename is refused: red_power gives "board:red:power" with "board"
  // and -EINVAL without it. A default label also needs a devicename, so "led0" alone is refused.
  const struct {
    struct property_entry *props;
    const char *devicename, *default_label;
    bool mandatory;
    int result;
    const char *name;
  } cases[] = {
      {red_power, nullptr, nullptr, false, 0, "red:power"},
      {red_power_2, nullptr, nullptr, false, 0, "red:power-2"},
      {red_power, "board", nullptr, true, 0, "board:red:power"},
      {labelled, nullptr, nullptr, false, 0, "status"},
      {labelled, "board", nullptr, false, 0, "board:status"},
      {bad_color, nullptr, nullptr, false, 0, ":power"},
      {nullptr, "board", "led0", false, 0, "board:led0"},
      {nullptr, nullptr, "led0", false, -EINVAL, nullptr},
      {nullptr, nullptr, nullptr, false, -EINVAL, nullptr},
      {red_power, nullptr, nullptr, true, -EINVAL, nullptr},
  };
  for (const auto &cs : cases) {
    // Rows without properties register with a null node, so the name can come only from devicename
    // and default_label.
    struct fwnode_handle *node = cs.props ? fwnode_create_software_node(cs.props, nullptr) : nullptr;
    struct led_init_info info = {node, cs.default_label, cs.devicename, cs.mandatory};
    rec_init(&c, "unused");
    int ret = led_classdev_register_ext(nullptr, &c.led, &info);
    // The device name is read only after a successful registration. Refused rows have a null name,
    // which the check of ret keeps away from strcmp.
    if (ret != cs.result || (!ret && strcmp(dev_name(c.led.dev), cs.name)))
      KT_FAIL(t, "%s: %d %s", cs.name ? cs.name : "(refused)", ret, ret ? "" : dev_name(c.led.dev));
    // Comparing the array's address picks out both rows that use the labelled properties.
    if (!ret && cs.props == labelled) {
      // "nolvo,default-trigger" binds default-on at registration.
      KT_EXPECT_TRUE(t, c.led.trigger != nullptr && !strcmp(c.led.trigger->name, "default-on"));
      KT_EXPECT_EQ(t, c.led.brightness, 255u);
    }
    // The LED goes before the node it was registered with, and before the next round's rec_init
    // clears the record.
    if (!ret) led_classdev_unregister(&c.led);
    if (node) fwnode_remove_software_node(node);
  }
}

// ---- files ----

void t_brightness_file(struct ktest *t) {
  static rec_led r;
  rec_init(&r, "tled:bright");
  // Set before registration, so the default of 255 does not replace it.
  r.led.max_brightness = 100;
  KT_ASSERT_EQ(t, led_classdev_register(nullptr, &r.led), 0);
  {
    df::sysfs_view v;
    KT_EXPECT_STREQ(t, v.read("class/leds/tled:bright/max_brightness"), "100\n");
    // The rows depend on their order, because a refused write must leave the level of the row
    // before. "250" is clamped to 100 yet counts as fully written (3), while "x" and "-1" fail and
    // leave the 0 written just before them.
    const struct {
      const char *text;
      ssize_t result;
      unsigned int level;
    } writes[] = {{"40\n", 3, 40}, {"250", 3, 100}, {"0", 1, 0}, {"x", -EINVAL, 0}, {"-1", -EINVAL, 0}};
    for (const auto &w : writes) {
      ssize_t n = v.write("class/leds/tled:bright/brightness", w.text);
      if (n != w.result || r.led.brightness != w.level)
        KT_FAIL(t, "\"%s\": %zd, level %u", w.text, n, r.led.brightness);
    }
    // The hook's last level is checked as well as the cached brightness, so the accepted 0 did
    // reach the LED.
    KT_EXPECT_EQ(t, r.level, 0u);
    v.write("class/leds/tled:bright/brightness", "77");
    KT_EXPECT_STREQ(t, v.read("class/leds/tled:bright/brightness"), "77\n");
    // With user writes disabled both files refuse.
    led_sysfs_disable(&r.led);
    KT_EXPECT_EQ(t, v.write("class/leds/tled:bright/brightness", "1"), -EBUSY);
    KT_EXPECT_EQ(t, v.write("class/leds/tled:bright/trigger", "timer"), -EBUSY);
    led_sysfs_enable(&r.led);
    // This LED was registered without LED_BRIGHT_HW_CHANGED, so the file must not exist.
    KT_EXPECT_FALSE(t, df::sys_exists(v.mnt, "class/leds/tled:bright/brightness_hw_changed"));
  }
  led_classdev_unregister(&r.led);
  KT_EXPECT_TRUE(t, r.led.dev == nullptr);
  // Hardware-changed reports: the file only with flag 21, -61 until reported.
  rec_init(&r, "tled:hw");
  // The flag has to be set before registration, which decides whether the file is created.
  r.led.flags = LED_BRIGHT_HW_CHANGED;
  KT_ASSERT_EQ(t, led_classdev_register(nullptr, &r.led), 0);
  {
    df::sysfs_view v;
    char buf[32];
    // The first read is meant to fail, so it goes through read_text, which returns the error code.
    KT_EXPECT_EQ(t, kernfs_fixture::read_text(v.mnt, "class/leds/tled:hw/brightness_hw_changed", buf, sizeof(buf)),
                 -ENODATA);
    led_classdev_notify_brightness_hw_changed(&r.led, 9);
    KT_EXPECT_STREQ(t, v.read("class/leds/tled:hw/brightness_hw_changed"), "9\n");
  }
  led_classdev_unregister(&r.led);
}

// An LED whose hook may sleep: changes go through the work item.
struct sleepy_led {
  // result is what the hook returns, which lets a test make the hook fail at will.
  struct led_device led;
  unsigned int level, calls;
  int result;
};
// Records the level and the call even when it is about to return an error, so a failed attempt is
// still counted.
int sleepy_set(struct led_device *led, unsigned int level) {
  sleepy_led *s = container_of(led, sleepy_led, led);
  s->level = level;
  s->calls++;
  return s->result;
}

void t_work_path(struct ktest *t) {
  static sleepy_led s;
  memset(&s, 0, sizeof(s));
  s.led.name = "tled:sleepy";
  s.led.brightness_set_blocking = sleepy_set;
  KT_ASSERT_EQ(t, led_classdev_register(nullptr, &s.led), 0);
  // The cached brightness changes at once, but the hook runs later from the work item. The work
  // must be flushed before level and calls are read.
  led_set_brightness(&s.led, 50);
  KT_EXPECT_EQ(t, s.led.brightness, 50u);
  flush_work(&s.led.set_brightness_work);
  KT_EXPECT_EQ(t, s.level, 50u);
  KT_EXPECT_EQ(t, s.calls, 1u);
  // A failing hook is reported from the work item.
  ktest_capture_buffer<1024> cap;
  // -EIO is the -5 in the expected message. The capture stays open until the flush is done,
  // because the message is printed by the work item and not by led_set_brightness itself.
  s.result = -EIO;
  cap.start();
  led_set_brightness(&s.led, 60);
  flush_work(&s.led.set_brightness_work);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("Setting an LED's brightness failed (-5)"));
  // Must be back to 0 before the synchronous call, which hands the hook's result to its caller.
  s.result = 0;
  // The synchronous call: the hook directly, -16 while blink delays are set.
  KT_EXPECT_EQ(t, led_set_brightness_sync(&s.led, 70), 0);
  KT_EXPECT_EQ(t, s.level, 70u);
  // Only the field is set by hand and no blinking is started; a nonzero delay alone makes the
  // synchronous call refuse. It is cleared again before the LED is unregistered.
  s.led.blink_delay_on = 10;
  KT_EXPECT_EQ(t, led_set_brightness_sync(&s.led, 80), -EBUSY);
  s.led.blink_delay_on = 0;
  led_classdev_unregister(&s.led);
  // Unregistering turns the LED off, and the hook has already run when it returns, so no flush is
  // needed here.
  KT_EXPECT_EQ(t, s.level, 0u);
}

// late_trigger is left unregistered until an LED that names it as default already exists.
// dup_trigger takes the name of the existing timer trigger; its registration is refused, so it is
// never unregistered.
struct led_trigger late_trigger = {"tled-late", nullptr, nullptr, nullptr, {}, {}, {}, nullptr};
struct led_trigger dup_trigger = {"timer", nullptr, nullptr, nullptr, {}, {}, {}, nullptr};

void t_trigger_file(struct ktest *t) {
  static rec_led r;
  // A default trigger that does not exist yet is no error: the LED registers and stays without a
  // trigger.
  rec_init(&r, "tled:trig", "tled-late");
  KT_ASSERT_EQ(t, led_classdev_register(nullptr, &r.led), 0);
  KT_EXPECT_TRUE(t, r.led.trigger == nullptr);
  {
    df::sysfs_view v;
    const char *text = v.read("class/leds/tled:trig/trigger");
    // The 40 characters compared end right after "netdev", so further triggers may follow in the
    // list. The brackets mark the bound one.
    KT_EXPECT_EQ(t, strncmp(text, "[none] timer heartbeat default-on netdev", 40), 0);
    KT_EXPECT_TRUE(t, strstr(text, " kbd-capslock") != nullptr);
    KT_EXPECT_EQ(t, text[strlen(text) - 1], '\n');
    // Listening starts before the write so that the event it causes is not missed.
    df::listen_uevents();
    // The count of 6 includes the newline, which is accepted after the name.
    KT_EXPECT_EQ(t, v.write("class/leds/tled:trig/trigger", "timer\n"), 6);
    KT_EXPECT_TRUE(t, df::uevent_starts("change@") && df::uevent_has("TRIGGER=timer"));
    text = v.read("class/leds/tled:trig/trigger");
    KT_EXPECT_EQ(t, strncmp(text, "none [timer] heartbeat", 22), 0);
    // The delay files belong to the timer trigger: they appear when it is bound and are gone again
    // after "none".
    KT_EXPECT_STREQ(t, v.read("class/leds/tled:trig/delay_on"), "500\n");
    // An unknown name is refused without unbinding the current trigger.
    KT_EXPECT_EQ(t, v.write("class/leds/tled:trig/trigger", "nosuch"), -EINVAL);
    KT_EXPECT_TRUE(t, r.led.trigger != nullptr);
    KT_EXPECT_EQ(t, v.write("class/leds/tled:trig/trigger", "none"), 4);
    KT_EXPECT_TRUE(t, df::uevent_has("TRIGGER=none"));
    df::stop_uevents();
    KT_EXPECT_TRUE(t, r.led.trigger == nullptr);
    KT_EXPECT_FALSE(t, df::sys_exists(v.mnt, "class/leds/tled:trig/delay_on"));
    // Removing the trigger can leave the switch-off to the work item, so it is flushed before the
    // brightness is checked.
    flush_work(&r.led.set_brightness_work);
    KT_EXPECT_EQ(t, r.led.brightness, 0u);
  }
  // A second trigger of a taken name; the default trigger registered later binds.
  KT_EXPECT_EQ(t, led_trigger_register(&dup_trigger), -EEXIST);
  // The LED has no trigger after "none", so registering the one it names as default binds it at
  // once. The event below then reaches the hook directly, without a flush.
  KT_EXPECT_EQ(t, led_trigger_register(&late_trigger), 0);
  KT_EXPECT_TRUE(t, r.led.trigger == &late_trigger);
  led_trigger_event(&late_trigger, 33);
  KT_EXPECT_EQ(t, r.level, 33u);
  // Unregistering a trigger also releases the LEDs bound to it, so r is without a trigger although
  // nothing was written to its file.
  led_trigger_unregister(&late_trigger);
  KT_EXPECT_TRUE(t, r.led.trigger == nullptr);
  led_classdev_unregister(&r.led);
}

// ---- blinking ----

void t_software_blink(struct ktest *t) {
  static rec_led r;
  rec_init(&r, "tled:blink");
  KT_ASSERT_EQ(t, led_classdev_register(nullptr, &r.led), 0);
  // Both delays 0 and no hardware blinking: 500/500 ms.
  unsigned long on = 0, off = 0;
  led_blink_set(&r.led, &on, &off);
  KT_EXPECT_EQ(t, on, 500ul);
  KT_EXPECT_EQ(t, off, 500ul);
  KT_EXPECT_TRUE(t, test_bit(LED_BLINK_SW, &r.led.work_flags));
  // Three changes span two phases of 500 ms, about 1000 ms, so the 2000 ms limit leaves room for
  // delays.
  wait_events(&r, 3, 2000);
  KT_ASSERT_GE(t, r.events, 3);
  KT_EXPECT_EQ(t, r.levels[0], 255u);
  KT_EXPECT_EQ(t, r.levels[1], 0u);
  KT_EXPECT_EQ(t, r.levels[2], 255u);
  // 500 ms are 50 ticks of 10 ms. Only the lower bound is checked, since a timer may fire late but
  // not early.
  KT_EXPECT_GE(t, r.ticks[1] - r.ticks[0], 50ul);
  KT_EXPECT_GE(t, r.ticks[2] - r.ticks[1], 50ul);
  // A level while blinking waits for the next "on" phase.
  led_set_brightness(&r.led, 100);
  KT_EXPECT_TRUE(t, test_bit(LED_BLINK_BRIGHTNESS_CHANGE, &r.led.work_flags));
  // Writing 0 to "brightness" stops the blinking and removes a trigger.
  {
    df::sysfs_view v;
    KT_EXPECT_EQ(t, v.write("class/leds/tled:blink/trigger", "timer"), 5);
    KT_EXPECT_EQ(t, v.write("class/leds/tled:blink/delay_on", "30"), 2);
    KT_EXPECT_EQ(t, v.write("class/leds/tled:blink/delay_off", "40"), 2);
    KT_EXPECT_STREQ(t, v.read("class/leds/tled:blink/delay_on"), "30\n");
    KT_EXPECT_STREQ(t, v.read("class/leds/tled:blink/delay_off"), "40\n");
    // Drops what was recorded with the old delays. Timing starts at the first new change, so the
    // phase running at this moment is not measured.
    rec_clear(&r);
    wait_events(&r, 4, 1000);
    KT_ASSERT_GE(t, r.events, 4);
    // 30 ms on, 40 ms off, in ticks.
    for (int i = 1; i < 4; i++) {
      // A phase is judged by the level that started it, so it does not matter whether the
      // recording begins with on or off. An on phase may last 3 to 7 ticks and an off phase 4 to
      // 8.
      unsigned long d = r.ticks[i] - r.ticks[i - 1], want = r.levels[i - 1] ? 3 : 4;
      if (d < want || d > want + 4) KT_FAIL(t, "phase %d of level %u lasted %lu ticks", i, r.levels[i - 1], d);
    }
    KT_EXPECT_EQ(t, v.write("class/leds/tled:blink/brightness", "0"), 1);
    KT_EXPECT_TRUE(t, r.led.trigger == nullptr);
    KT_EXPECT_FALSE(t, test_bit(LED_BLINK_SW, &r.led.work_flags));
    // One full cycle is 70 ms, so a blink still running would leave several events within the 150
    // ms wait.
    rec_clear(&r);
    msleep(150);
    KT_EXPECT_EQ(t, r.events, 0);
    KT_EXPECT_EQ(t, r.led.brightness, 0u);
  }
  led_classdev_unregister(&r.led);
}

void t_oneshot(struct ktest *t) {
  static rec_led r;
  rec_init(&r, "tled:oneshot");
  KT_ASSERT_EQ(t, led_classdev_register(nullptr, &r.led), 0);
  const int inverts[] = {0, 1};
  for (int invert : inverts) {
    // Puts the LED in its resting level, off for the normal blink and on for the inverted one. The
    // recording is cleared after this, so that only the changes of the blink itself are counted.
    led_set_brightness(&r.led, invert ? 255 : 0);
    rec_clear(&r);
    unsigned long on = 50, off = 50;
    led_blink_set_oneshot(&r.led, &on, &off, invert);
    // A second request during the blink is ignored.
    unsigned long on2 = 10, off2 = 10;
    // The second request asks for 10 ms, yet blink_delay_on must still read 50, which shows that
    // the running blink was not replaced.
    led_blink_set_oneshot(&r.led, &on2, &off2, invert);
    KT_EXPECT_EQ(t, r.led.blink_delay_on, 50ul);
    // One blink takes 50 + 50 = 100 ms. Waiting 400 ms would bring out any repetition as more than
    // two events.
    msleep(400);
    // Normal: on, then off; inverted (LED normally on): off, then on. Then it stops.
    if (r.events != 2 || r.levels[0] != (invert ? 0u : 255u) || r.levels[1] != (invert ? 255u : 0u))
      KT_FAIL(t, "invert %d: %d levels (%u, %u)", invert, r.events, r.levels[0], r.levels[1]);
    // The flag must be clear again, since the next round starts its own blink on the same LED.
    KT_EXPECT_FALSE(t, test_bit(LED_BLINK_SW, &r.led.work_flags));
  }
  led_classdev_unregister(&r.led);
}

// A pattern is taken only if it has exactly two values, on and off: {60, 90} gives 60/90 ms. The
// three-value pattern is dropped with a warning and the default 500/500 applies.
void t_timer_pattern(struct ktest *t) {
  static const u32 three[] = {100, 200, 300};
  static const u32 two[] = {60, 90};
  static const char *const timer[] = {"timer"};
  struct property_entry props3[] = {str_prop("nolvo,default-trigger", timer), u32_array_prop("led-pattern", three, 3),
                                    {}};
  struct property_entry props2[] = {str_prop("nolvo,default-trigger", timer), u32_array_prop("led-pattern", two, 2),
                                    {}};
  static const char *const label[] = {"tled:pattern"};
  // The label overwrites the closing empty entry, so props3 and props2 have no end mark from here
  // on. The full arrays below copy the three entries and add a new end; only those are passed on.
  props3[2] = str_prop("label", label);
  props2[2] = str_prop("label", label);
  struct property_entry full3[] = {props3[0], props3[1], props3[2], {}};
  struct property_entry full2[] = {props2[0], props2[1], props2[2], {}};
  const struct {
    struct property_entry *props;
    unsigned long on, off;
    bool warns;
  } cases[] = {{full3, 500, 500, true}, {full2, 60, 90, false}};
  static rec_led r;
  for (const auto &c : cases) {
    struct fwnode_handle *node = fwnode_create_software_node(c.props, nullptr);
    KT_ASSERT_TRUE(t, !IS_ERR(node));
    struct led_init_info info = {node, nullptr, nullptr, false};
    rec_init(&r, "unused");
    // A new buffer in each round keeps the first case's warning from being found in the second,
    // where it must be absent.
    ktest_capture_buffer<1024> cap;
    cap.start();
    int ret = led_classdev_register_ext(nullptr, &r.led, &info);
    cap.stop();
    KT_EXPECT_EQ(t, ret, 0);
    if (!ret) {
      KT_EXPECT_TRUE(t, r.led.trigger != nullptr && !strcmp(r.led.trigger->name, "timer"));
      KT_EXPECT_EQ(t, r.led.blink_delay_on, c.on);
      KT_EXPECT_EQ(t, r.led.blink_delay_off, c.off);
      KT_EXPECT_EQ(t, cap.has("Expected 2 but got 3 values for delays pattern"), c.warns);
      // The flag applies to the trigger's first activation only and must be cleared once the
      // pattern has been handled.
      KT_EXPECT_FALSE(t, r.led.flags & LED_INIT_DEFAULT_TRIGGER);
      led_classdev_unregister(&r.led);
    }
    // Runs even when registration failed, because the node was created separately. A registered
    // LED has already been removed by then.
    fwnode_remove_software_node(node);
  }
}

// ---- heartbeat and default-on ----

void t_heartbeat(struct ktest *t) {
  static rec_led r;
  rec_init(&r, "tled:heart");
  KT_ASSERT_EQ(t, led_classdev_register(nullptr, &r.led), 0);
  // The heartbeat takes its rate from this system-wide load average, so the test overwrites it and
  // puts the old value back at the end.
  unsigned long saved = avenrun[0];
  // At load 0 the period is 126 ticks: on 7, off 24, on 7, off 88.
  avenrun[0] = 0;
  {
    df::sysfs_view v;
    KT_ASSERT_EQ(t, v.write("class/leds/tled:heart/trigger", "heartbeat"), 9);
    // Five phases need six changes, each phase being the time between two neighbours. The four
    // phases of one beat add up to 7 + 24 + 7 + 88 = 126 ticks, and the fifth is the next beat's
    // first flash.
    wait_events(&r, 6, 3000);
    KT_ASSERT_GE(t, r.events, 6);
    const unsigned long want[] = {7, 24, 7, 88, 7};
    const unsigned int levels[] = {255, 0, 255, 0, 255};
    for (int i = 0; i < 5; i++) {
      unsigned long d = r.ticks[i + 1] - r.ticks[i];
      // The allowed delay grows with the phase, using integer division: 7 may last up to 11 ticks,
      // 24 up to 31 and 88 up to 103.
      if (r.levels[i] != levels[i] || d < want[i] || d > want[i] + want[i] / 8 + 4)
        KT_FAIL(t, "phase %d: level %u for %lu ticks, not %u for %lu", i, r.levels[i], d, levels[i], want[i]);
    }
    KT_EXPECT_STREQ(t, v.read("class/leds/tled:heart/invert"), "0\n");
    // The file takes hexadecimal too, and stores a nonzero number as 1.
    KT_EXPECT_EQ(t, v.write("class/leds/tled:heart/invert", "0x10"), 4);
    KT_EXPECT_STREQ(t, v.read("class/leds/tled:heart/invert"), "1\n");
    // At load 5 the whole period is 510 ms: from one first flash to the next.
    avenrun[0] = 5 * LOAD_FIXED_1;
    // Inversion is switched off before the recording is cleared, because the search below takes a
    // nonzero level for a flash.
    v.write("class/leds/tled:heart/invert", "0");
    rec_clear(&r);
    // A beat has four changes, so a first flash is found among four neighbouring indexes. With
    // index 0 used only as a predecessor, a start at index 4 needs index 8 as its end, which makes
    // nine events.
    wait_events(&r, 9, 4000);
    KT_ASSERT_GE(t, r.events, 9);
    // Find a first flash (on after the long off) and the next one four changes later.
    int first = -1;
    // A flash counts as the first of its beat if more than 20 ticks passed since the change before
    // it. The loop bound keeps first + 4 inside the recorded events.
    for (int i = 1; i + 4 < r.events; i++)
      if (r.levels[i] && r.ticks[i] - r.ticks[i - 1] > 20) {
        first = i;
        break;
      }
    // first is still -1 if no such flash was found, and the next line would then index wrongly.
    KT_ASSERT_GE(t, first, 1);
    // On, off, on, off: four changes later the next beat's first flash begins. 510 ms are 51
    // ticks, and up to 60 are accepted.
    unsigned long period = r.ticks[first + 4] - r.ticks[first];
    // Each re-arm may land a tick late.
    if (period < 51 || period > 60) KT_FAIL(t, "the period at load 5 is %lu ticks", period);
    KT_EXPECT_EQ(t, v.write("class/leds/tled:heart/trigger", "none"), 4);
  }
  avenrun[0] = saved;
  KT_EXPECT_FALSE(t, test_bit(LED_BLINK_SW, &r.led.work_flags));
  rec_clear(&r);
  msleep(100);
  KT_EXPECT_EQ(t, r.events, 0);
  // default-on: full brightness while bound.
  r.led.max_brightness = 200;
  {
    df::sysfs_view v;
    KT_EXPECT_EQ(t, v.write("class/leds/tled:heart/trigger", "default-on"), 10);
    // The maximum was changed on the registered LED, and default-on uses its value at the time of
    // binding.
    KT_EXPECT_EQ(t, r.level, 200u);
  }
  // The trigger is still bound here, so unregistering has to release it as well as turn the LED
  // off.
  led_classdev_unregister(&r.led);
  KT_EXPECT_EQ(t, r.level, 0u);
  KT_EXPECT_TRUE(t, r.led.trigger == nullptr);
}

// ---- netdev ----

void t_netdev_files(struct ktest *t) {
  static rec_led r;
  rec_init(&r, "tled:net");
  KT_ASSERT_EQ(t, led_classdev_register(nullptr, &r.led), 0);
  {
    df::sysfs_view v;
    KT_ASSERT_EQ(t, v.write("class/leds/tled:net/trigger", "netdev"), 6);
    KT_EXPECT_STREQ(t, v.read("class/leds/tled:net/interval"), "50\n");
    KT_EXPECT_STREQ(t, v.read("class/leds/tled:net/device_name"), "\n");
    // 5-10000 ms is taken (in whole ticks); 4 and 10001 keep the old interval.
    const struct {
      const char *text;
      const char *shown;
    } intervals[] = {{"100", "100\n"}, {"4", "100\n"}, {"10001", "100\n"}, {"5", "10\n"}, {"10000", "10000\n"},
                     {"0x64", "100\n"}};
    for (const auto &i : intervals) {
      ssize_t n = v.write("class/leds/tled:net/interval", i.text);
      const char *shown = v.read("class/leds/tled:net/interval");
      if (n != (ssize_t)strlen(i.text) || strcmp(shown, i.shown)) KT_FAIL(t, "%s: %zd, %s", i.text, n, shown);
    }
    // Sixteen characters leave no room for the terminator in a 16-byte interface name.
    KT_EXPECT_EQ(t, v.write("class/leds/tled:net/device_name", "0123456789abcdef"), -EINVAL);
    // lo has carrier: with "link" the LED shows the link.
    KT_EXPECT_EQ(t, v.write("class/leds/tled:net/device_name", "lo\n"), 3);
    KT_EXPECT_STREQ(t, v.read("class/leds/tled:net/device_name"), "lo\n");
    // Naming an interface alone does not light the LED; that takes one of the mode files, as the
    // write to "link" shows.
    KT_EXPECT_EQ(t, r.led.brightness, 0u);
    KT_EXPECT_EQ(t, v.write("class/leds/tled:net/link", "1"), 1);
    KT_EXPECT_STREQ(t, v.read("class/leds/tled:net/link"), "1\n");
    KT_EXPECT_EQ(t, r.led.brightness, 255u);
    KT_EXPECT_EQ(t, v.write("class/leds/tled:net/rx", "1"), 1);
    KT_EXPECT_STREQ(t, v.read("class/leds/tled:net/tx"), "0\n");
    // An interface that does not exist: the LED goes dark.
    KT_EXPECT_EQ(t, v.write("class/leds/tled:net/device_name", "nosuch0"), 7);
    flush_work(&r.led.set_brightness_work);
    KT_EXPECT_EQ(t, r.led.brightness, 0u);
    KT_EXPECT_EQ(t, v.write("class/leds/tled:net/trigger", "none"), 4);
  }
  led_classdev_unregister(&r.led);
}

// The interface's events: an interface registered with the watched name is
// taken, a rename keeps it, up and down show the link, unregistering drops it.
void t_netdev_events(struct ktest *t) {
  static rec_led r;
  rec_init(&r, "tled:netev");
  KT_ASSERT_EQ(t, led_classdev_register(nullptr, &r.led), 0);
  // The device is never registered with the network stack. The test passes the events to the
  // notifier chain itself, and so controls their order exactly.
  struct net_device *dev = alloc_netdev(0, "tledeth0", NET_NAME_ENUM, [](struct net_device *d) { d->mtu = 1500; });
  KT_ASSERT_TRUE(t, dev != nullptr);
  {
    df::sysfs_view v;
    KT_ASSERT_EQ(t, v.write("class/leds/tled:netev/trigger", "netdev"), 6);
    v.write("class/leds/tled:netev/link", "1");
    v.write("class/leds/tled:netev/device_name", "tledeth0");
    KT_EXPECT_EQ(t, r.led.brightness, 0u);  // no such interface yet
    // Each row continues from the state the rows before it left. NETDEV_UP shows this: it is
    // ignored in the first row, lights the LED once the device is taken, and is ignored again
    // after NETDEV_UNREGISTER.
    const struct {
      unsigned long event;
      const char *rename;
      unsigned int level;
    } steps[] = {
        {NETDEV_UP, nullptr, 0},              // not watched yet: ignored
        {NETDEV_REGISTER, nullptr, 0},        // the watched name appears
        {NETDEV_UP, nullptr, 255},
        {NETDEV_CHANGENAME, "tledeth9", 0},   // renamed away: still the same device
        {NETDEV_UP, nullptr, 255},
        {NETDEV_DOWN, nullptr, 0},
        {NETDEV_CHANGE, nullptr, 255},
        {NETDEV_UNREGISTER, nullptr, 0},
        {NETDEV_UP, nullptr, 0},              // dropped
    };
    int i = 0;
    for (const auto &s : steps) {
      // The new name must be in the device before the event is sent, as in a real rename.
      if (s.rename) strscpy(dev->name, s.rename, sizeof(dev->name));
      // Network device notifiers are called with the rtnl lock held, so the test takes it around
      // the call.
      rtnl_lock();
      call_netdevice_notifiers(s.event, dev);
      rtnl_unlock();
      // The level may be set from the work item, so it is settled before each comparison.
      flush_work(&r.led.set_brightness_work);
      if (r.led.brightness != s.level)
        KT_FAIL(t, "step %d (event %lu): level %u, not %u", i, s.event, r.led.brightness, s.level);
      i++;
    }
    KT_EXPECT_EQ(t, v.write("class/leds/tled:netev/trigger", "none"), 4);
  }
  // The trigger must have given back its reference to the device by now; otherwise freeing it
  // would leave the trigger with a dangling pointer.
  KT_EXPECT_EQ(t, *dev->refcount, 0);
  free_netdev(dev);
  led_classdev_unregister(&r.led);
}

// ---- multicolor ----

void t_multicolor(struct ktest *t) {
  static struct led_subled subleds[3];
  static struct led_multicolor_device mc;
  memset(&mc, 0, sizeof(mc));
  memset(subleds, 0, sizeof(subleds));
  mc.led.name = "tled:rgb";
  // The hook does nothing, because the test looks at the computed brightness of each subled
  // instead.
  mc.led.brightness_set = [](struct led_device *, unsigned int) {};
  mc.subleds = subleds;
  KT_EXPECT_EQ(t, led_classdev_multicolor_register_ext(nullptr, nullptr, nullptr), -EINVAL);
  // Counts of 0 and 11 are both refused. A refused registration leaves mc usable, so the same
  // object is registered with 3 afterwards.
  mc.num_colors = 0;
  KT_EXPECT_EQ(t, led_classdev_multicolor_register_ext(nullptr, &mc, nullptr), -EINVAL);
  mc.num_colors = 11;
  KT_EXPECT_EQ(t, led_classdev_multicolor_register_ext(nullptr, &mc, nullptr), -EINVAL);
  mc.num_colors = 3;
  subleds[0].color_index = LED_COLOR_ID_RED;
  subleds[1].color_index = LED_COLOR_ID_GREEN;
  subleds[2].color_index = LED_COLOR_ID_BLUE;
  KT_ASSERT_EQ(t, led_classdev_multicolor_register_ext(nullptr, &mc, nullptr), 0);
  {
    df::sysfs_view v;
    KT_EXPECT_STREQ(t, v.read("class/leds/tled:rgb/multi_index"), "red green blue\n");
    // A write needs exactly one number per colour, so two, four, or three followed by other text
    // are refused. The accepted row mixes decimal and hexadecimal, and its 12 characters include
    // the newline. The last row checks that a refused write does not change the stored
    // intensities.
    const struct {
      const char *text;
      ssize_t result;
    } writes[] = {{"10 20", -EINVAL}, {"10 20 30 x", -EINVAL}, {"10 20 30 40", -EINVAL},
                  {"255 0x80 51\n", 12}, {"1 2", -EINVAL}};
    for (const auto &w : writes) {
      ssize_t n = v.write("class/leds/tled:rgb/multi_intensity", w.text);
      if (n != w.result) KT_FAIL(t, "\"%s\": %zd", w.text, n);
    }
    KT_EXPECT_STREQ(t, v.read("class/leds/tled:rgb/multi_intensity"), "255 128 51\n");
  }
  // Each subled gets brightness * intensity / 255, rounded down: 100 * 255 / 255 = 100, 100 * 128
  // / 255 = 50 and 100 * 51 / 255 = 20.
  KT_EXPECT_EQ(t, led_mc_calc_color_components(&mc, 100), 0);
  KT_EXPECT_EQ(t, subleds[0].brightness, 100u);
  KT_EXPECT_EQ(t, subleds[1].brightness, 50u);
  KT_EXPECT_EQ(t, subleds[2].brightness, 20u);
  led_classdev_multicolor_unregister(&mc);
  // A null pointer is accepted and does nothing.
  led_classdev_multicolor_unregister(nullptr);
}

// The suite is built from this table, so a new test function has to be entered here to run.
const struct ktest_case leds_cases[] = {
    KTEST_CASE(t_names),        KTEST_CASE(t_brightness_file), KTEST_CASE(t_work_path), KTEST_CASE(t_trigger_file),
    KTEST_CASE(t_software_blink), KTEST_CASE(t_oneshot),       KTEST_CASE(t_timer_pattern),
    KTEST_CASE(t_heartbeat),    KTEST_CASE(t_netdev_files),    KTEST_CASE(t_netdev_events), KTEST_CASE(t_multicolor),
};

} // namespace

KTEST_SUITE(leds, leds_cases);
KTEST_TIMING(leds);
