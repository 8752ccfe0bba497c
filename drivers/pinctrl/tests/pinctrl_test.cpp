// Tests of pin control on a test controller whose pin and group
// configurations live in RAM: registration and its errors, pin names,
// groups, GPIO ranges and the GPIO calls, configuration words and their
// dumps, maps, handles and states (with the first failing map failing the
// handle), the controller's own settings, map building and the debugfs
// listings.
#include "nolvo/kernel.h"
#include "nolvo/debugfs.h"
#include "nolvo/dcache.h"
#include "nolvo/device.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_exports.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/ktest_seq.h"
#include "nolvo/pinconf.h"
#include "nolvo/pinctrl.h"
#include "nolvo/pinctrl_machine.h"
#include "nolvo/pinctrl_provider.h"
#include "nolvo/platform_device.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"
#include "../core.h"
#include "../../base/tests/device_fixture.h"
#include "../../gpio/tests/gpio_test_chip.h"

using namespace device_fixture;

namespace {

// ---- the test controller --------------------------------------------------------------------------

// What the controller's registers hold: per pin and per group, the argument
// of each parameter that was set.
struct config_regs {
  // Indexed by parameter number. A config word keeps the parameter in its low byte, so 256 entries
  // cover every value.
  u32 arg[256];
  // Kept apart from arg because 0 is a valid argument: pull_up_47k sets the schmitt trigger with
  // 0, and it must still read as set.
  bool set[256];
};
// Indexed by pin number; the highest pin in tc_pins is 47. Its address also serves as the
// controller's driver data.
config_regs pin_regs[64];
// Indexed by group selector: 0 is "uart", 1 is "spi".
config_regs group_regs[2];
int fail_pin = -1;      // set calls for this pin fail with fail_result
int fail_result;
int get_result;         // non-zero: every read fails with it
// Counts pin and group set calls, failed ones included, so tests can tell applied states from
// skipped ones.
unsigned int set_calls;

// Clears the injected failures along with the registers; otherwise a case could inherit a failure
// from the one before.
void regs_reset() {
  memset(pin_regs, 0, sizeof(pin_regs));
  memset(group_regs, 0, sizeof(group_regs));
  fail_pin = -1;
  fail_result = 0;
  get_result = 0;
  set_calls = 0;
}

// The numbers have gaps, so pins such as 5 and 33 are free for failing lookups. Pins 2 and 3 have
// no name, which makes the core supply "PIN2" and "PIN3".
const struct pinctrl_pin_entry tc_pins[] = {
    {0, "A0", nullptr}, {1, "A1", nullptr}, {2, nullptr, nullptr}, {3, nullptr, nullptr},
    {4, "B4", nullptr}, {9, "B9", nullptr}, {40, "C40", nullptr}, {47, "C47", nullptr},
};
const unsigned int uart_pins[] = {0, 1};
const unsigned int spi_pins[] = {2, 3, 4};
// The position in this array is the selector that the callbacks below receive.
const struct {
  const char *name;
  const unsigned int *pins;
  unsigned int n;
} tc_groups[] = {{"uart", uart_pins, 2}, {"spi", spi_pins, 3}};

// Must match the entries in tc_groups, since the other callbacks index it without a bounds check.
int tc_group_count(struct pinctrl_dev *) { return 2; }
const char *tc_group_label(struct pinctrl_dev *, unsigned int selector) { return tc_groups[selector].name; }
// Hands out the static array itself, which lets a test compare the returned pointer with spi_pins.
int tc_group_pins(struct pinctrl_dev *, unsigned int selector, const unsigned int **pins, unsigned int *n) {
  *pins = tc_groups[selector].pins;
  *n = tc_groups[selector].n;
  return 0;
}
const struct pinctrl_ops tc_ops = {
    .group_count = tc_group_count, .group_label = tc_group_label, .get_group_pins = tc_group_pins};

// Reads the wanted parameter from *config and writes back the full word. An unset parameter gives
// -EINVAL, which the dump code takes as "leave out"; on failure *config is unchanged.
int regs_get(config_regs *r, unsigned long *config) {
  if (get_result) return get_result;
  unsigned int param = pinconf_to_config_param(*config);
  if (!r->set[param]) return -EINVAL;
  *config = pinconf_to_config_packed(param, r->arg[param]);
  return 0;
}
// With n 0 the array is not touched, so a null configs is allowed.
void regs_set(config_regs *r, const unsigned long *configs, unsigned int n) {
  for (unsigned int i = 0; i < n; i++) {
    unsigned int param = pinconf_to_config_param(configs[i]);
    r->set[param] = true;
    r->arg[param] = pinconf_to_config_argument(configs[i]);
  }
}
int tc_pin_get(struct pinctrl_dev *, unsigned int pin, unsigned long *config) { return regs_get(&pin_regs[pin], config); }
int tc_pin_set(struct pinctrl_dev *, unsigned int pin, unsigned long *configs, unsigned int n) {
  // Counted before the failure check, so a refused call shows up in set_calls while the registers
  // stay as they were.
  set_calls++;
  if ((int)pin == fail_pin) return fail_result;
  regs_set(&pin_regs[pin], configs, n);
  return 0;
}
int tc_group_get(struct pinctrl_dev *, unsigned int selector, unsigned long *config) {
  return regs_get(&group_regs[selector], config);
}
// fail_pin has no effect here; group calls succeed for all tests.
int tc_group_set(struct pinctrl_dev *, unsigned int selector, unsigned long *configs, unsigned int n) {
  set_calls++;
  regs_set(&group_regs[selector], configs, n);
  return 0;
}
// generic_params must be true, or pinconf_generic_dump_items prints nothing for this controller.
const struct pinconf_ops tc_conf = {.generic_params = true,
                                    .pin_config_get = tc_pin_get,
                                    .pin_config_set = tc_pin_set,
                                    .pin_config_group_get = tc_group_get,
                                    .pin_config_group_set = tc_group_set};
// Not used by any generic item, so output for it can only come from the controller's custom table.
constexpr unsigned int TC_CUSTOM_KNOB = 0x80;
const unsigned int tc_custom_params[] = {TC_CUSTOM_KNOB};
const struct pin_config_item tc_custom_items[] = {{TC_CUSTOM_KNOB, "custom knob", nullptr, true}};
const struct pinctrl_controller_desc tc_desc = {.name = "ktpc",
                                                .pins = tc_pins,
                                                .npins = ARRAY_SIZE(tc_pins),
                                                .ctlops = &tc_ops,
                                                .confops = &tc_conf,
                                                .custom_count = 1,
                                                .custom_param_list = tc_custom_params,
                                                .custom_items = tc_custom_items};

// The name is set before device_register, as maps and controller lookups go by the device name.
// The caller unregisters the device.
struct test_device *named_device(const char *name) {
  struct test_device *td = test_device_new();
  dev_set_name(&td->dev, "%s", name);
  device_register(&td->dev);
  return td;
}

// The controller "ktpc" on device "pctl0".
struct controller_fixture {
  struct test_device *td;
  struct pinctrl_dev *pctldev;
  controller_fixture(const struct pinctrl_controller_desc *desc = &tc_desc, const char *devname = "pctl0") {
    // Cleared before registering, because registration applies the controller's own default state
    // and t_hogs counts that call.
    regs_reset();
    td = named_device(devname);
    pctldev = pinctrl_register(desc, &td->dev, &pin_regs);
  }
  ~controller_fixture() {
    // A refused registration leaves an error pointer, which must not be unregistered. The device
    // goes in both cases, and after its controller.
    if (!IS_ERR(pctldev)) pinctrl_unregister(pctldev);
    device_unregister(&td->dev);
  }
  bool ok() const { return !IS_ERR(pctldev); }
};

// Shared by the tests; messages are collected between start() and stop() and checked afterwards.
ktest_capture_buffer<4096> cap;
char text[2048];

// The result points into the shared text buffer, so it has to be used before the next listing or
// dump overwrites it.
const char *listing(const char *file, struct pinctrl_dev *pctldev = nullptr) {
  ktest_seq_show(text, sizeof(text), [&](struct seq_file *s) { pinctrl_debugfs_show_for_test(file, pctldev, s); });
  return text;
}

// 47000 is 0xb798 and pull up is parameter 5, so the first word is 0x00b79805, the form seen in
// the map listing.
unsigned long pull_up_47k[] = {pinconf_to_config_packed(PIN_CONFIG_BIAS_PULL_UP, 47000),
                               pinconf_to_config_packed(PIN_CONFIG_INPUT_SCHMITT, 0)};
// Drive strength is parameter 9, so this word is 0x409.
unsigned long drive_4[] = {pinconf_to_config_packed(PIN_CONFIG_DRIVE_STRENGTH, 4)};
unsigned long pull_down[] = {pinconf_to_config_packed(PIN_CONFIG_BIAS_PULL_DOWN, 1)};
unsigned long slew_2[] = {pinconf_to_config_packed(PIN_CONFIG_SLEW_RATE, 2)};

// cfg must be a real array, as ARRAY_SIZE sets the count; a pointer would not do.
#define PIN_MAP(dev, state, ctl, pin, cfg) \
  {dev, state, PIN_MAP_TYPE_CONFIGS_PIN, ctl, {.configs = {pin, cfg, ARRAY_SIZE(cfg)}}}
#define GROUP_MAP(dev, state, ctl, group, cfg) \
  {dev, state, PIN_MAP_TYPE_CONFIGS_GROUP, ctl, {.configs = {group, cfg, ARRAY_SIZE(cfg)}}}
#define DUMMY_MAP(dev, state) {dev, state, PIN_MAP_TYPE_DUMMY_STATE, nullptr, {}}
// Fills the mux member of the data union, where the map macros above fill configs.
#define MUX_MAP(dev, state, ctl, group, function) \
  {dev, state, PIN_MAP_TYPE_MUX_GROUP, ctl, {.mux = {group, function}}}

bool handle_listed(const char *devname) {
  char want[64];
  // The space after the name stops a longer device name with the same beginning from matching.
  snprintf(want, sizeof(want), "device: %s ", devname);
  return strstr(listing("pinctrl-handles"), want) != nullptr;
}

} // namespace

// ---- registration ---------------------------------------------------------------------------------

static void t_register_errors(struct ktest *t) {
  // Pin 5 appears twice under different names, so the refusal rests on the number. The pins before
  // it register and must be undone.
  static const struct pinctrl_pin_entry dup_pins[] = {{4, nullptr, nullptr}, {5, nullptr, nullptr}, {5, "X", nullptr}};
  // Only the group count is given; the missing label and pin callbacks are what gets it refused.
  static const struct pinctrl_ops no_label_ops = {.group_count = tc_group_count};
  // Can read but not set, which pinconf_ops_check refuses.
  static const struct pinconf_ops get_only = {.pin_config_get = tc_pin_get};
  static const struct pinctrl_controller_desc dup = {.name = "dup", .pins = dup_pins, .npins = 3, .ctlops = &tc_ops};
  static const struct pinctrl_controller_desc unnamed = {.pins = tc_pins, .npins = 1, .ctlops = &tc_ops};
  static const struct pinctrl_controller_desc no_label = {.name = "nl", .ctlops = &no_label_ops};
  static const struct pinctrl_controller_desc no_ops = {.name = "no"};
  static const struct pinctrl_controller_desc cannot_set = {.name = "cs", .ctlops = &tc_ops, .confops = &get_only};
  static const struct {
    const struct pinctrl_controller_desc *desc;
    const char *message;  // null: none expected
  } cases[] = {
      {nullptr, nullptr},
      {&unnamed, nullptr},
      {&dup, "pin 5 already registered\n"},
      {&no_label, "pinctrl ops lacks necessary functions\n"},
      {&no_ops, "pinctrl ops lacks necessary functions\n"},
      {&cannot_set, "pinconf has to be able to set a pins config\n"},
  };
  struct test_device *td = named_device("pctlbad");
  for (const auto &c : cases) {
    // Each description goes through both entry points. The first returns an error pointer; the
    // second returns the code and must leave held null.
    cap.start();
    struct pinctrl_dev *pctldev = pinctrl_register(c.desc, &td->dev, nullptr);
    cap.stop();
    KT_EXPECT_EQ(t, PTR_ERR(pctldev), -EINVAL);
    if (c.message) KT_EXPECT_TRUE(t, cap.has(c.message));
    struct pinctrl_dev *held = nullptr;
    KT_EXPECT_EQ(t, pinctrl_register_and_init(c.desc, &td->dev, nullptr, &held), -EINVAL);
    KT_EXPECT_TRUE(t, held == nullptr);
  }
  cap.start();
  KT_EXPECT_EQ(t, PTR_ERR(pinctrl_register(&dup, &td->dev, nullptr)), -EINVAL);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("error during pin registration\n"));
  // A pin left behind by an earlier failed attempt would raise this count.
  KT_EXPECT_EQ(t, cap.count("already registered"), 1u);  // pin 4 and the first pin 5 were fine
  KT_EXPECT_TRUE(t, pinctrl_find_by_devname("pctlbad") == nullptr);
  device_unregister(&td->dev);
}

// A controller registered without publishing stays out of lookups until enabled.
static void t_register_and_enable(struct ktest *t) {
  regs_reset();
  struct test_device *td = named_device("pctl0");
  struct pinctrl_dev *pctldev = nullptr;
  // The controller exists now, but neither the lookup nor debugfs may show it before
  // pinctrl_enable.
  KT_ASSERT_EQ(t, devm_pinctrl_register_and_init(&td->dev, &tc_desc, &pin_regs, &pctldev), 0);
  KT_EXPECT_TRUE(t, pinctrl_find_by_devname("pctl0") == nullptr);
  KT_EXPECT_TRUE(t, debugfs_lookup("pctl0-ktpc", debugfs_lookup("pinctrl", nullptr)) == nullptr);
  KT_ASSERT_EQ(t, pinctrl_enable(pctldev), 0);
  KT_EXPECT_TRUE(t, pinctrl_find_by_devname("pctl0") == pctldev);
  struct dentry *root = debugfs_lookup("pinctrl", nullptr);
  struct dentry *dir = debugfs_lookup("pctl0-ktpc", root);
  KT_EXPECT_TRUE(t, dir != nullptr);
  // Each file found is released with dput, since a lookup returns a counted reference.
  static const char *const files[] = {"pins", "pingroups", "gpio-ranges", "pinconf-pins", "pinconf-groups"};
  for (const char *name : files) {
    struct dentry *f = debugfs_lookup(name, dir);
    KT_EXPECT_TRUE(t, f != nullptr);
    if (f) dput(f);
  }
  if (dir) dput(dir);
  KT_EXPECT_STREQ(t, pinctrl_dev_get_name(pctldev), "ktpc");
  KT_EXPECT_STREQ(t, pinctrl_dev_get_devname(pctldev), "pctl0");
  // The driver data comes back as the same pointer that was passed in.
  KT_EXPECT_TRUE(t, pinctrl_dev_get_drvdata(pctldev) == (void *)&pin_regs);
  // Undoes the managed registration early; lookup and directory must both be gone while the device
  // still exists.
  devm_pinctrl_unregister(&td->dev, pctldev);
  KT_EXPECT_TRUE(t, pinctrl_find_by_devname("pctl0") == nullptr);
  dir = debugfs_lookup("pctl0-ktpc", root);
  KT_EXPECT_TRUE(t, dir == nullptr);
  if (root) dput(root);
  device_unregister(&td->dev);
}

static void t_pin_names_and_groups(struct ktest *t) {
  controller_fixture f;
  KT_ASSERT_TRUE(t, f.ok());
  // Each pair is checked in both directions. "PIN2" and "PIN3" show that made-up names can be
  // looked up like given ones.
  static const struct {
    unsigned int pin;
    const char *name;
  } names[] = {{0, "A0"}, {2, "PIN2"}, {3, "PIN3"}, {47, "C47"}};
  for (const auto &n : names) {
    const char *got = pin_get_name(f.pctldev, n.pin);
    // Replaces null with a printable string so that a failed lookup shows up as a mismatch.
    KT_EXPECT_STREQ(t, got ? got : "(null)", n.name);
    KT_EXPECT_EQ(t, pinctrl_pin_by_name(f.pctldev, n.name), (int)n.pin);
  }
  cap.start();
  // 5 lies in a gap between pins 4 and 9: inside the number span but not registered.
  KT_EXPECT_TRUE(t, pin_get_name(f.pctldev, 5) == nullptr);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("failed to get pin(5) name\n"));
  KT_EXPECT_EQ(t, pinctrl_pin_by_name(f.pctldev, "NOPE"), -EINVAL);

  const unsigned int *pins = nullptr;
  unsigned int n = 0;
  KT_EXPECT_EQ(t, pinctrl_get_group_pins(f.pctldev, "spi", &pins, &n), 0);
  KT_EXPECT_EQ(t, n, 3u);
  // Same pointer, not merely equal contents: the core passes the controller's array through.
  KT_EXPECT_TRUE(t, pins == spi_pins);
  cap.start();
  KT_EXPECT_EQ(t, pinctrl_get_group_pins(f.pctldev, "i2c", &pins, &n), -EINVAL);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("does not have pin group i2c\n"));
  KT_EXPECT_EQ(t, pinctrl_group_selector(f.pctldev, "spi"), 1);
}

// ---- GPIO ranges ----------------------------------------------------------------------------------

static void t_gpio_ranges(struct ktest *t) {
  controller_fixture f;
  KT_ASSERT_TRUE(t, f.ok());
  // Deliberately unsorted, so a lookup that assumed rising pins or a plain offset would fail.
  static const unsigned int listed[] = {3, 9, 4};
  // r1 maps by offset: GPIO 100 + n is pin 40 + n, up to 107 and 47. r2 maps by list: 200, 201 and
  // 202 are pins 3, 9 and 4.
  struct pinctrl_gpio_range ranges[2] = {
      {.name = "r1", .id = 2, .base = 100, .pin_base = 40, .npins = 8},
      {.name = "r2", .id = 0, .base = 200, .pins = listed, .npins = 3},
  };
  pinctrl_add_gpio_ranges(f.pctldev, ranges, 2);
  // 47 is the last pin of r1 and 48 the first one past it. Pin 5 exists in neither range.
  static const struct {
    unsigned int pin;
    int range;  // -1: none
  } by_pin[] = {{9, 1}, {4, 1}, {40, 0}, {47, 0}, {48, -1}, {5, -1}};
  for (const auto &c : by_pin) {
    struct pinctrl_gpio_range *r = pinctrl_find_gpio_range_from_pin(f.pctldev, c.pin);
    KT_EXPECT_TRUE(t, r == (c.range < 0 ? nullptr : &ranges[c.range]));
  }
  // GPIO numbers to pins: the second GPIO of the listed range is pin 9.
  static const struct {
    unsigned int gpio;
    int result;
    int pin;
  } configs[] = {{201, 0, 9}, {200, 0, 3}, {202, 0, 4}, {100, 0, 40}, {107, 0, 47}, {108, -EPROBE_DEFER, -1},
                 {203, -EPROBE_DEFER, -1}};
  for (const auto &c : configs) {
    // Reset for each case so that a register left set by an earlier GPIO cannot pass for this one.
    regs_reset();
    // The GPIO number doubles as the argument, so the register shows which call reached the pin.
    KT_EXPECT_EQ(t, pinctrl_gpio_set_config(c.gpio, pinconf_to_config_packed(PIN_CONFIG_BIAS_PULL_UP, c.gpio)),
                 c.result);
    if (c.pin >= 0) {
      KT_EXPECT_TRUE(t, pin_regs[c.pin].set[PIN_CONFIG_BIAS_PULL_UP]);
      KT_EXPECT_EQ(t, pin_regs[c.pin].arg[PIN_CONFIG_BIAS_PULL_UP], c.gpio);
    }
  }
  KT_EXPECT_EQ(t, pinctrl_gpio_request(201), 0);
  KT_EXPECT_EQ(t, pinctrl_gpio_direction_input(105), 0);
  KT_EXPECT_EQ(t, pinctrl_gpio_direction_output(200), 0);
  // 300 is in no range yet, so the direction calls ask the caller to try again later.
  KT_EXPECT_EQ(t, pinctrl_gpio_direction_input(300), -EPROBE_DEFER);
  KT_EXPECT_EQ(t, pinctrl_gpio_direction_output(300), -EPROBE_DEFER);
  // True even without a range, unlike the request and direction calls.
  KT_EXPECT_TRUE(t, pinctrl_gpio_can_use_line(300));
  // Free returns nothing. One number is in a range and one is not, so both paths are run.
  pinctrl_gpio_free(201);
  pinctrl_gpio_free(300);
  // A number no chip holds.
  cap.start();
  KT_EXPECT_EQ(t, pinctrl_gpio_request(300), -EPROBE_DEFER);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("no gpio_chip for gpio300?"));
  // Numbers outside every range on chips: a controller covering part of
  // the chip lets the line go; a chip no controller covers waits.
  static struct gpio_test_chip covered, uncovered;
  memset(&covered, 0, sizeof(covered));
  memset(&uncovered, 0, sizeof(uncovered));
  KT_ASSERT_EQ(t, gpio_test_chip_add(&covered, "ktchip", 16, 100, nullptr), 0);
  KT_ASSERT_EQ(t, gpio_test_chip_add(&uncovered, "ktfree", 8, 300, nullptr), 0);
  cap.start();
  KT_EXPECT_EQ(t, pinctrl_gpio_request(110), 0);
  KT_EXPECT_EQ(t, pinctrl_gpio_request(300), -EPROBE_DEFER);
  KT_EXPECT_EQ(t, pinctrl_gpio_request(307), -EPROBE_DEFER);
  cap.stop();
  // The warning belongs to numbers without a chip; these have one, even where the request is
  // deferred.
  KT_EXPECT_FALSE(t, cap.has("no gpio_chip"));
  gpio_test_chip_remove(&uncovered);
  gpio_test_chip_remove(&covered);

  struct pinctrl_gpio_range late = {.name = "r3", .id = 0, .base = 300, .pin_base = 0, .npins = 2};
  // No controller has this device name, so the error is a deferral and the range is not added.
  KT_EXPECT_EQ(t, PTR_ERR(pinctrl_find_and_add_gpio_range("pctl7", &late)), -EPROBE_DEFER);
  KT_EXPECT_TRUE(t, pinctrl_find_and_add_gpio_range("pctl0", &late) == f.pctldev);
  // 301 was deferred territory before; with r3 in place it is pin 1 and the request succeeds,
  // though the chip is gone.
  KT_EXPECT_EQ(t, pinctrl_gpio_request(301), 0);
  // The ranges are locals and end before f does, so they must be unlinked here while the
  // controller is still registered.
  pinctrl_remove_gpio_range(f.pctldev, &late);
  pinctrl_remove_gpio_range(f.pctldev, &ranges[1]);
  pinctrl_remove_gpio_range(f.pctldev, &ranges[0]);
  // The same number worked earlier; without r2 it is unknown again.
  KT_EXPECT_EQ(t, pinctrl_gpio_set_config(201, 0), -EPROBE_DEFER);
  KT_EXPECT_TRUE(t, pinctrl_find_gpio_range_from_pin(f.pctldev, 9) == nullptr);

  // A controller without a pin set operation.
  static const struct pinconf_ops group_only = {.pin_config_group_set = tc_group_set};
  static const struct pinctrl_controller_desc no_pin_set = {.name = "np", .pins = tc_pins, .npins = 2,
                                                            .ctlops = &tc_ops, .confops = &group_only};
  static const struct pinctrl_controller_desc no_confops = {.name = "nc", .pins = tc_pins, .npins = 2,
                                                            .ctlops = &tc_ops};
  // One lacks only the pin set callback, the other has no confops at all. pinconf_pin_set must
  // return -ENOTSUPP for both.
  static const struct pinctrl_controller_desc *const descs[] = {&no_pin_set, &no_confops};
  for (const auto *desc : descs) {
    struct test_device *td = named_device("pctl1");
    struct pinctrl_dev *other = pinctrl_register(desc, &td->dev, nullptr);
    KT_ASSERT_TRUE(t, !IS_ERR(other));
    struct pinctrl_gpio_range r = {.name = "r4", .id = 0, .base = 400, .pin_base = 0, .npins = 2};
    pinctrl_add_gpio_range(other, &r);
    // GPIO 401 does resolve to pin 1, so the error comes from the missing operation and not from
    // the range lookup.
    KT_EXPECT_EQ(t, pinctrl_gpio_set_config(401, 0), -ENOTSUPP);
    pinctrl_unregister(other);  // unlinks the range
    KT_EXPECT_EQ(t, pinctrl_gpio_set_config(401, 0), -EPROBE_DEFER);
    device_unregister(&td->dev);
  }
}

// ---- configuration words and dumps ----------------------------------------------------------------

static void t_config_words(struct ktest *t) {
  // 5000 is 0x1388; shifted up by one byte with parameter 0x0B below it gives 0x13880B.
  KT_EXPECT_EQ(t, pinconf_to_config_packed(PIN_CONFIG_INPUT_DEBOUNCE, 5000), 0x13880Bul);
  KT_EXPECT_EQ(t, pinconf_to_config_param(0x13880B), (unsigned int)PIN_CONFIG_INPUT_DEBOUNCE);
  KT_EXPECT_EQ(t, pinconf_to_config_argument(0x13880B), 5000u);
  // 0xffffff fills the 24 bits above the parameter byte and must come back whole.
  KT_EXPECT_EQ(t, pinconf_to_config_argument(pinconf_to_config_packed(1, 0xffffff)), 0xffffffu);
  controller_fixture f;
  KT_ASSERT_TRUE(t, f.ok());
  // The last case has no entry in either table and prints an empty string. 300 shows as 0x12c,
  // since this dump prints arguments in hex.
  static const struct {
    unsigned long config;
    const char *text;
  } cases[] = {
      {0x13880B, "input debounce: 0x1388"},
      {pinconf_to_config_packed(PIN_CONFIG_DRIVE_STRENGTH_UA, 300), "output drive strength: 0x12c"},
      {pinconf_to_config_packed(TC_CUSTOM_KNOB, 7), "custom knob: 0x7"},
      {pinconf_to_config_packed(PIN_CONFIG_PERSIST_STATE, 1), ""},  // no display entry
  };
  for (const auto &c : cases) {
    ktest_seq_show(text, sizeof(text), [&](struct seq_file *s) { pinconf_generic_dump_config(f.pctldev, s, c.config); });
    KT_EXPECT_STREQ(t, text, c.text);
  }
}

static void t_config_dump_items(struct ktest *t) {
  controller_fixture f;
  KT_ASSERT_TRUE(t, f.ok());
  struct dump_case {
    const unsigned long *configs;
    unsigned int n;
    int get_result;
    const char *text;
  };
  // Listed in a different order than expected below: output follows the generic table and then the
  // custom one, not the order of setting.
  static const unsigned long knob[] = {pinconf_to_config_packed(TC_CUSTOM_KNOB, 5),
                                       pinconf_to_config_packed(PIN_CONFIG_SLEW_RATE, 3),
                                       pinconf_to_config_packed(PIN_CONFIG_DRIVE_STRENGTH_UA, 250)};
  // A null text marks the case with read errors, which is checked by its start and by the step
  // from the generic to the custom table.
  static const dump_case cases[] = {
      {pull_up_47k, 2, 0, "input bias pull up (47000 ohms), input schmitt trigger"},
      {nullptr, 0, 0, ""},                      // nothing set: every read -22
      {pull_up_47k, 2, -ENOTSUPP, ""},          // nothing supported
      {knob, 3, 0, "output drive strength (250 uA), slew rate (3), custom knob (5)"},
      {pull_up_47k, 1, -EIO, nullptr},          // read errors name each item
  };
  for (const auto &c : cases) {
    regs_reset();
    regs_set(&pin_regs[1], c.configs, c.n);
    // Makes each read fail with this code, even for parameters that regs_set has just stored.
    get_result = c.get_result;
    ktest_seq_show(text, sizeof(text), [&](struct seq_file *s) { pinconf_generic_dump_items(f.pctldev, s, nullptr, 1); });
    if (c.text) {
      KT_EXPECT_STREQ(t, text, c.text);
    } else {
      // Comparing with text itself demands that the errors begin the output.
      KT_EXPECT_TRUE(t, strstr(text, "ERROR READING CONFIG SETTING 0 ERROR READING CONFIG SETTING 1 ") == text);
      // 21 is the last of the 22 generic items. The index starts again at 0 for the single custom
      // item.
      KT_EXPECT_TRUE(t, strstr(text, "ERROR READING CONFIG SETTING 21 ERROR READING CONFIG SETTING 0 ") != nullptr);
    }
  }
  // Group reads go by the controller's device name and the group name.
  regs_reset();
  // Index 1 is the selector of "spi", which the dump below has to work out from the name.
  regs_set(&group_regs[1], drive_4, 1);
  ktest_seq_show(text, sizeof(text), [&](struct seq_file *s) { pinconf_generic_dump_items(f.pctldev, s, "spi", 0); });
  KT_EXPECT_STREQ(t, text, "output drive strength (4 mA)");
  // The parameter goes in with argument 0; the read replaces it with the stored 4.
  unsigned long config = pinconf_to_config_packed(PIN_CONFIG_DRIVE_STRENGTH, 0);
  KT_EXPECT_EQ(t, pinconf_group_get("pctl0", "spi", &config), 0);
  KT_EXPECT_EQ(t, config, drive_4[0]);
  // The controller is not found, so the group name is not looked up.
  KT_EXPECT_EQ(t, pinconf_group_get("pctl9", "spi", &config), -EINVAL);
}

// ---- maps -----------------------------------------------------------------------------------------

static void t_map_checks(struct ktest *t) {
  static unsigned long cfg[] = {1};
  // Stands at index 0 in each array, which puts the bad map at index 1. That is the number in the
  // expected messages.
  static const struct pinctrl_map good = PIN_MAP("kcon0", "default", "pctl0", "A0", cfg);
  // Each entry breaks one rule and keeps the rest valid, so the message shows which check refused
  // it. Where the name itself is missing, the message falls back to the index alone.
  static const struct {
    struct pinctrl_map bad;
    const char *message;
  } cases[] = {
      {{nullptr, "default", PIN_MAP_TYPE_CONFIGS_PIN, "pctl0", {.configs = {"A0", cfg, 1}}},
       "pinctrl core: failed to register map default (1): no device given\n"},
      {{"kcon0", nullptr, PIN_MAP_TYPE_CONFIGS_PIN, "pctl0", {.configs = {"A0", cfg, 1}}},
       "pinctrl core: failed to register map 1: no map name given\n"},
      {{"kcon0", "default", PIN_MAP_TYPE_MUX_GROUP, nullptr, {.mux = {"uart", "uart"}}},
       "pinctrl core: failed to register map default (1): no pin control device given\n"},
      {{"kcon0", "default", PIN_MAP_TYPE_INVALID, "pctl0", {}},
       "pinctrl core: failed to register map default (1): invalid type given\n"},
      {{"kcon0", "default", (enum pinctrl_map_type)9, "pctl0", {}},
       "pinctrl core: failed to register map default (1): invalid type given\n"},
      {{"kcon0", "default", PIN_MAP_TYPE_CONFIGS_PIN, "pctl0", {.configs = {nullptr, cfg, 1}}},
       "pinconfig core: failed to register map default (1): no group/pin given\n"},
      {{"kcon0", "default", PIN_MAP_TYPE_CONFIGS_GROUP, "pctl0", {.configs = {"spi", cfg, 0}}},
       "pinconfig core: failed to register map default (1): no configs given\n"},
      {{"kcon0", "default", PIN_MAP_TYPE_CONFIGS_GROUP, "pctl0", {.configs = {"spi", nullptr, 1}}},
       "pinconfig core: failed to register map default (1): no configs given\n"},
  };
  // Starts from an empty list, so earlier tests must have unregistered their maps.
  KT_EXPECT_STREQ(t, listing("pinctrl-maps"), "Pinctrl maps:\n");
  for (const auto &c : cases) {
    // A local array will do because registration is refused and its address is not kept.
    struct pinctrl_map maps[2] = {good, c.bad};
    cap.start();
    KT_EXPECT_EQ(t, pinctrl_register_mappings(maps, 2), -EINVAL);
    cap.stop();
    KT_EXPECT_TRUE(t, cap.has(c.message));
    // The valid map ahead of the bad one must not be registered either.
    KT_EXPECT_STREQ(t, listing("pinctrl-maps"), "Pinctrl maps:\n");  // nothing registered
  }
  // A dummy state needs no controller.
  static const struct pinctrl_map dummy[] = {DUMMY_MAP("kcon0", "idle")};
  KT_EXPECT_EQ(t, pinctrl_register_mappings(dummy, 1), 0);
  pinctrl_unregister_mappings(dummy);
  KT_EXPECT_STREQ(t, listing("pinctrl-maps"), "Pinctrl maps:\n");
}

// ---- handles and states ---------------------------------------------------------------------------

static void t_handles(struct ktest *t) {
  controller_fixture f;
  KT_ASSERT_TRUE(t, f.ok());
  struct test_device *con = named_device("kcon0");
  static const struct pinctrl_map maps[] = {
      PIN_MAP("kcon0", "default", "pctl0", "A0", pull_up_47k),
      DUMMY_MAP("kcon0", "idle"),
  };
  // Maps are matched by device name when the handle is built, so they must be registered before
  // pinctrl_get.
  KT_ASSERT_EQ(t, pinctrl_register_mappings(maps, ARRAY_SIZE(maps)), 0);
  struct pinctrl *p = pinctrl_get(&con->dev);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  KT_EXPECT_TRUE(t, pinctrl_get(&con->dev) == p);  // shared
  // The second get only raised the count, so two puts are needed below before the handle goes.
  KT_EXPECT_EQ(t, p->users, 2);
  KT_EXPECT_TRUE(t, handle_listed("kcon0"));
  // A state made only of a dummy map applies nothing.
  struct pinctrl_state *idle = pinctrl_lookup_state(p, "idle");
  KT_ASSERT_TRUE(t, !IS_ERR(idle));
  KT_EXPECT_EQ(t, pinctrl_select_state(p, idle), 0);
  KT_EXPECT_EQ(t, set_calls, 0u);
  // A state with no settings still becomes the current one.
  KT_EXPECT_TRUE(t, p->state == idle);
  // No map names "sleep" and dummy states are not enabled, so the lookup fails and does not create
  // it.
  KT_EXPECT_EQ(t, PTR_ERR(pinctrl_lookup_state(p, "sleep")), -ENODEV);
  pinctrl_put(p);
  KT_EXPECT_TRUE(t, handle_listed("kcon0"));
  pinctrl_put(p);
  KT_EXPECT_FALSE(t, handle_listed("kcon0"));
  // Comes after the last put, as the handle's states point at names inside these maps.
  pinctrl_unregister_mappings(maps);

  // A device with no maps gets an empty handle; a null device is refused.
  p = pinctrl_get(&con->dev);
  // With no maps left for kcon0 the handle still builds, but it has no states to look up.
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  KT_EXPECT_EQ(t, PTR_ERR(pinctrl_lookup_state(p, "default")), -ENODEV);
  pinctrl_put(p);
  cap.start();
  // The null device also triggers a warning, hence the capture around the call.
  KT_EXPECT_EQ(t, PTR_ERR(pinctrl_get(nullptr)), -EINVAL);
  cap.stop();

  // Managed: the reference goes with the device's resources.
  p = devm_pinctrl_get(&con->dev);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  KT_EXPECT_TRUE(t, handle_listed("kcon0"));
  // Runs the device's managed releases without unregistering it; the only reference goes, and so
  // does the handle.
  devres_unwind_device(&con->dev);
  KT_EXPECT_FALSE(t, handle_listed("kcon0"));
  p = devm_pinctrl_get(&con->dev);
  // Gives the managed reference back early, leaving nothing for the device to release later.
  devm_pinctrl_put(p);
  KT_EXPECT_FALSE(t, handle_listed("kcon0"));
  device_unregister(&con->dev);
}

// How a handle is built: -517 for a controller not there yet, and any
// failing map fails the handle, wherever it stands among the device's maps.
static void t_handle_build_errors(struct ktest *t) {
  controller_fixture f;
  KT_ASSERT_TRUE(t, f.ok());
  struct test_device *con = named_device("kcon0");
  // No controller is registered on it, so a map from pctl9 to itself gives -ENODEV inside
  // add_setting.
  struct test_device *own = named_device("pctl9");  // a controller's device before it registers
  // pctl5 does not exist. The valid second map must not rescue the handle, since -EPROBE_DEFER
  // ends the build at once.
  static const struct pinctrl_map absent_ctl[] = {PIN_MAP("kcon0", "default", "pctl5", "A0", drive_4),
                                                  PIN_MAP("kcon0", "default", "pctl0", "A0", drive_4)};
  static const struct pinctrl_map bad_first[] = {PIN_MAP("kcon0", "default", "pctl0", "NOPE", drive_4),
                                                 PIN_MAP("kcon0", "default", "pctl0", "A0", drive_4)};
  // The first map has already built a setting when the second fails, so the build has to free a
  // partly filled handle.
  static const struct pinctrl_map bad_last[] = {PIN_MAP("kcon0", "default", "pctl0", "A0", drive_4),
                                                PIN_MAP("kcon0", "default", "pctl0", "NOPE", drive_4)};
  static const struct pinctrl_map bad_group[] = {GROUP_MAP("kcon0", "sleep", "pctl0", "i2c", drive_4),
                                                 PIN_MAP("kcon0", "default", "pctl0", "A0", drive_4)};
  // The first map yields -ENODEV and is skipped; the second succeeds and leaves 0 as the final
  // result.
  static const struct pinctrl_map own_first[] = {PIN_MAP("pctl9", "default", "pctl9", "A0", drive_4),
                                                 PIN_MAP("pctl9", "default", "pctl0", "A1", drive_4)};
  // The same two maps reversed: -ENODEV is now the last result, and the handle fails.
  static const struct pinctrl_map own_last[] = {PIN_MAP("pctl9", "default", "pctl0", "A1", drive_4),
                                                PIN_MAP("pctl9", "default", "pctl9", "A0", drive_4)};
  static const struct {
    const struct pinctrl_map *maps;
    struct device *dev;
    int result;
    const char *message;
  } cases[] = {
      {absent_ctl, &con->dev, -EPROBE_DEFER, "unknown pinctrl device pctl5 in map entry, deferring probe"},
      {bad_first, &con->dev, -EINVAL, "could not map pin config for \"NOPE\""},
      {bad_last, &con->dev, -EINVAL, "could not map pin config for \"NOPE\""},
      {bad_group, &con->dev, -EINVAL, "could not map group config for \"i2c\""},
      {own_first, &own->dev, 0, nullptr},  // passed over
      {own_last, &own->dev, -ENODEV, nullptr},
  };
  for (const auto &c : cases) {
    // Only this case's two maps are registered, so handles from earlier cases cannot affect the
    // result.
    KT_ASSERT_EQ(t, pinctrl_register_mappings(c.maps, 2), 0);
    cap.start();
    struct pinctrl *p = pinctrl_get(c.dev);
    cap.stop();
    KT_EXPECT_EQ(t, PTR_ERR_OR_ZERO(p), c.result);
    if (c.message) KT_EXPECT_TRUE(t, cap.has(c.message));
    // A failed build must not leave a handle in the list.
    KT_EXPECT_EQ(t, handle_listed(dev_name(c.dev)), c.result == 0);
    if (!IS_ERR(p)) {
      struct pinctrl_state *s = pinctrl_lookup_state(p, "default");
      KT_ASSERT_TRUE(t, !IS_ERR(s));
      KT_EXPECT_EQ(t, pinctrl_select_state(p, s), 0);
      // Only own_first gets here. Pin A1 comes from its second map, while A0 from the skipped map
      // must stay unset.
      KT_EXPECT_TRUE(t, pin_regs[1].set[PIN_CONFIG_DRIVE_STRENGTH]);
      KT_EXPECT_FALSE(t, pin_regs[0].set[PIN_CONFIG_DRIVE_STRENGTH]);
      pinctrl_put(p);
    }
    // Building a handle writes nothing; the one call comes from selecting the state.
    KT_EXPECT_EQ(t, set_calls, c.result == 0 ? 1u : 0u);
    regs_reset();
    pinctrl_unregister_mappings(c.maps);
  }
  device_unregister(&own->dev);
  device_unregister(&con->dev);
}

static void t_states(struct ktest *t) {
  controller_fixture f;
  KT_ASSERT_TRUE(t, f.ok());
  struct test_device *con = named_device("kcon0");
  // In "sleep" A0 stands before B9, so a failure on pin 9 strikes after A0 has been changed.
  static const struct pinctrl_map maps[] = {
      PIN_MAP("kcon0", "default", "pctl0", "A0", pull_up_47k),
      GROUP_MAP("kcon0", "default", "pctl0", "spi", drive_4),
      MUX_MAP("kcon0", "default", "pctl0", "uart", "uart0"),
      PIN_MAP("kcon0", "sleep", "pctl0", "A0", pull_down),
      PIN_MAP("kcon0", "sleep", "pctl0", "B9", pull_down),
      MUX_MAP("kcon0", "init", "pctl0", "uart", "uart0"),
  };
  KT_ASSERT_EQ(t, pinctrl_register_mappings(maps, ARRAY_SIZE(maps)), 0);
  struct pinctrl *p = pinctrl_get(&con->dev);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  struct pinctrl_state *def = pinctrl_lookup_state(p, "default");
  struct pinctrl_state *sleep = pinctrl_lookup_state(p, "sleep");
  struct pinctrl_state *init = pinctrl_lookup_state(p, "init");
  // The three states are built from maps that share the device name and are grouped by state name.
  KT_ASSERT_TRUE(t, !IS_ERR(def) && !IS_ERR(sleep) && !IS_ERR(init));
  // Mux settings are accepted and apply nothing.
  KT_EXPECT_EQ(t, pinctrl_select_state(p, init), 0);
  KT_EXPECT_EQ(t, set_calls, 0u);
  KT_EXPECT_EQ(t, pinctrl_select_state(p, def), 0);
  // One pin call and one group call; the mux setting adds none.
  KT_EXPECT_EQ(t, set_calls, 2u);
  KT_EXPECT_EQ(t, pin_regs[0].arg[PIN_CONFIG_BIAS_PULL_UP], 47000u);
  // The map named the group "spi", so the value must land under selector 1.
  KT_EXPECT_EQ(t, group_regs[1].arg[PIN_CONFIG_DRIVE_STRENGTH], 4u);
  KT_EXPECT_EQ(t, pinctrl_select_state(p, def), 0);  // current: nothing applied
  KT_EXPECT_EQ(t, set_calls, 2u);
  // A failing sleep state keeps default current, applied again.
  fail_pin = 9;
  // Pin 9 is B9, the second setting of "sleep".
  fail_result = -EIO;
  cap.start();
  // The first error is returned, even though going back to default succeeds.
  KT_EXPECT_EQ(t, pinctrl_select_state(p, sleep), -EIO);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("pin_config_set op failed for pin 9\n"));
  KT_EXPECT_TRUE(t, cap.has("Error applying setting, reverse things back\n"));
  KT_EXPECT_TRUE(t, p->state == def);
  // Two calls for default, two for sleep with the refused one counted, and two to apply default
  // again: six in all.
  KT_EXPECT_EQ(t, set_calls, 2u + 2u + 2u);
  KT_EXPECT_TRUE(t, strstr(listing("pinctrl-handles"), "device: kcon0 current state: default\n") != nullptr);
  fail_pin = -1;
  // With the failure gone the same state applies, so the failed attempt left the handle usable.
  KT_EXPECT_EQ(t, pinctrl_select_state(p, sleep), 0);
  KT_EXPECT_TRUE(t, p->state == sleep);
  KT_EXPECT_TRUE(t, pin_regs[9].set[PIN_CONFIG_BIAS_PULL_DOWN]);
  pinctrl_put(p);
  pinctrl_unregister_mappings(maps);
  device_unregister(&con->dev);
}

// Consumers get a device link to a controller that asks for one.
static void t_consumer_links(struct ktest *t) {
  // A copy of tc_desc with one field changed, so the two passes differ in nothing else.
  struct pinctrl_controller_desc linked = tc_desc;
  linked.link_to_consumers = true;
  // Pass 0 uses a controller that asks for no link and pass 1 one that does, so the test also
  // shows that links are not made unasked.
  for (int link = 0; link < 2; link++) {
    controller_fixture f(link ? &linked : &tc_desc);
    KT_ASSERT_TRUE(t, f.ok());
    struct test_device *con = named_device("kcon0");
    static const struct pinctrl_map maps[] = {PIN_MAP("kcon0", "default", "pctl0", "A0", drive_4)};
    KT_ASSERT_EQ(t, pinctrl_register_mappings(maps, 1), 0);
    struct pinctrl *p = pinctrl_get(&con->dev);
    KT_ASSERT_TRUE(t, !IS_ERR(p));
    KT_EXPECT_EQ(t, pinctrl_select_state(p, pinctrl_lookup_state(p, "default")), 0);
    bool found = false;
    struct device_link *l;
    // Other suppliers may be on the list, so each link is compared and one match is enough.
    list_for_each_entry(l, &con->dev.supplier_links, consumer_node) found |= l->supplier == &f.td->dev;
    KT_EXPECT_EQ(t, found, link == 1);
    pinctrl_put(p);
    pinctrl_unregister_mappings(maps);
    device_unregister(&con->dev);
  }
}

// ---- the controller's own settings ----------------------------------------------------------------

static void t_hogs(struct ktest *t) {
  // These maps name the controller's own device as consumer. The third names another controller
  // and must be filtered out, or A1 would be claimed too.
  static const struct pinctrl_map hogs[] = {
      PIN_MAP("pctl0", "default", "pctl0", "A0", drive_4),
      PIN_MAP("pctl0", "sleep", "pctl0", "A0", pull_down),
      PIN_MAP("pctl0", "default", "pctl3", "A1", drive_4),  // another controller's: not a hog
  };
  // Registered before the controller, which claims its own maps while it registers.
  KT_ASSERT_EQ(t, pinctrl_register_mappings(hogs, ARRAY_SIZE(hogs)), 0);
  {
    controller_fixture f;
    KT_ASSERT_TRUE(t, f.ok());
    KT_EXPECT_EQ(t, set_calls, 1u);  // "default" at registration
    KT_EXPECT_TRUE(t, pin_regs[0].set[PIN_CONFIG_DRIVE_STRENGTH]);
    KT_EXPECT_FALSE(t, pin_regs[1].set[PIN_CONFIG_DRIVE_STRENGTH]);
    KT_EXPECT_EQ(t, pinctrl_force_sleep(f.pctldev), 0);
    KT_EXPECT_TRUE(t, pin_regs[0].set[PIN_CONFIG_BIAS_PULL_DOWN]);
    KT_EXPECT_EQ(t, pinctrl_force_default(f.pctldev), 0);
    KT_EXPECT_EQ(t, pinctrl_force_default(f.pctldev), 0);  // applied even when current
    // One call at registration, one for sleep and two for default, the second of them with default
    // already current.
    KT_EXPECT_EQ(t, set_calls, 4u);
    KT_EXPECT_TRUE(t, strstr(listing("pinctrl-handles"), "device: pctl0 current state: default\n") != nullptr);
  }
  KT_EXPECT_FALSE(t, handle_listed("pctl0"));  // the hog handle goes with the controller
  // The handle's settings point into hogs, so the fixture's inner scope has to end first.
  pinctrl_unregister_mappings(hogs);
  // A hog that cannot be mapped fails the registration.
  static const struct pinctrl_map bad_hog[] = {PIN_MAP("pctl0", "default", "pctl0", "NOPE", drive_4)};
  KT_ASSERT_EQ(t, pinctrl_register_mappings(bad_hog, 1), 0);
  cap.start();
  {
    controller_fixture f;
    // The lookup error of the unknown pin must come through as the registration's own result.
    KT_EXPECT_EQ(t, PTR_ERR(f.pctldev), -EINVAL);
  }
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("error claiming hogs: -22\n"));
  KT_EXPECT_TRUE(t, cap.has("could not claim hogs: -22\n"));
  // The failed controller must not stay visible to lookups.
  KT_EXPECT_TRUE(t, pinctrl_find_by_devname("pctl0") == nullptr);
  pinctrl_unregister_mappings(bad_hog);
  // A controller without hogs has nothing to force.
  controller_fixture plain;
  // Without its own maps it has no sleep state; this counts as success and writes nothing.
  KT_EXPECT_EQ(t, pinctrl_force_sleep(plain.pctldev), 0);
  KT_EXPECT_EQ(t, set_calls, 0u);
}

// ---- map building ---------------------------------------------------------------------------------

static void t_map_utils(struct ktest *t) {
  controller_fixture f;
  KT_ASSERT_TRUE(t, f.ok());
  struct pinctrl_map *map = nullptr;
  unsigned int reserved = 0, num = 0;
  // reserved is the room in the array and num the entries in use; reserving changes only the
  // first.
  KT_ASSERT_EQ(t, pinctrl_utils_reserve_map(f.pctldev, &map, &reserved, &num, 2), 0);
  KT_EXPECT_EQ(t, reserved, 2u);
  // New entries start zeroed; type 0 is the invalid type.
  KT_EXPECT_EQ(t, (int)map[1].type, 0);
  // No entry is used yet, so one more fits in the two reserved and the array does not grow.
  KT_EXPECT_EQ(t, pinctrl_utils_reserve_map(f.pctldev, &map, &reserved, &num, 1), 0);  // room enough
  KT_EXPECT_EQ(t, reserved, 2u);
  KT_EXPECT_EQ(t, pinctrl_utils_add_map_mux(f.pctldev, &map, &reserved, &num, "uart", "uart0"), 0);
  unsigned long *configs = nullptr;
  unsigned int nconfigs = 0;
  // Starts from a null array and a zero count; each call appends one word and updates both.
  KT_EXPECT_EQ(t, pinctrl_utils_add_config(f.pctldev, &configs, &nconfigs, drive_4[0]), 0);
  KT_EXPECT_EQ(t, pinctrl_utils_add_config(f.pctldev, &configs, &nconfigs, slew_2[0]), 0);
  KT_EXPECT_EQ(t, nconfigs, 2u);
  KT_EXPECT_EQ(t, configs[1], slew_2[0]);
  KT_EXPECT_EQ(t, pinctrl_utils_add_map_configs(f.pctldev, &map, &reserved, &num, "spi", configs, nconfigs,
                                                PIN_MAP_TYPE_CONFIGS_GROUP),
               0);
  KT_EXPECT_EQ(t, num, 2u);
  // The map must own its words, because the caller's array is freed below.
  KT_EXPECT_TRUE(t, map[1].data.configs.configs != configs);  // a copy
  KT_EXPECT_EQ(t, map[1].data.configs.configs[0], drive_4[0]);
  KT_EXPECT_EQ(t, (int)map[0].type, (int)PIN_MAP_TYPE_MUX_GROUP);
  KT_EXPECT_STREQ(t, map[0].data.mux.function, "uart0");
  kfree(configs);
  cap.start();
  // Both reserved entries are used. Adding does not grow the array, so the call fails and num must
  // stay at 2.
  KT_EXPECT_EQ(t, pinctrl_utils_add_map_mux(f.pctldev, &map, &reserved, &num, "spi", "spi0"), -ENOSPC);
  cap.stop();
  KT_EXPECT_EQ(t, num, 2u);
  pinctrl_utils_free_map(f.pctldev, map, num);
}

// ---- debugfs listings -----------------------------------------------------------------------------

static void t_listings_global(struct ktest *t) {
  // Only the heading appears, so no earlier test may have left a controller registered.
  KT_EXPECT_STREQ(t, listing("pinctrl-devices"), "name [pinmux] [pinconf]\n");
  controller_fixture f;
  KT_ASSERT_TRUE(t, f.ok());
  // Has neither confops nor pins, so it shows "no" in the pinconf column.
  static const struct pinctrl_controller_desc plain = {.name = "plainpc", .ctlops = &tc_ops};
  controller_fixture g(&plain, "pctl2");
  KT_ASSERT_TRUE(t, g.ok());
  KT_EXPECT_STREQ(t, listing("pinctrl-devices"), "name [pinmux] [pinconf]\nktpc no yes\nplainpc no no\n");

  static const struct pinctrl_map maps[] = {
      DUMMY_MAP("kcon0", "idle"),
      PIN_MAP("kcon0", "default", "pctl0", "A0", pull_up_47k),
      GROUP_MAP("kcon0", "default", "pctl0", "spi", drive_4),
      MUX_MAP("kcon0", "default", "pctl0", "uart", "uart0"),
  };
  KT_ASSERT_EQ(t, pinctrl_register_mappings(maps, ARRAY_SIZE(maps)), 0);
  // The entries come in registration order. The dummy has no controller line, and the mux entry
  // shows no group or function.
  KT_EXPECT_STREQ(t, listing("pinctrl-maps"),
                  "Pinctrl maps:\n"
                  "device kcon0\nstate idle\ntype DUMMY_STATE (1)\n\n"
                  "device kcon0\nstate default\ntype CONFIGS_PIN (3)\ncontrolling device pctl0\npin A0\n"
                  "config 00b79805\nconfig 0000000d\n\n"
                  "device kcon0\nstate default\ntype CONFIGS_GROUP (4)\ncontrolling device pctl0\ngroup spi\n"
                  "config 00000409\n\n"
                  "device kcon0\nstate default\ntype MUX_GROUP (2)\ncontrolling device pctl0\n\n");
  struct test_device *con = named_device("kcon0");
  struct pinctrl *p = pinctrl_get(&con->dev);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  KT_EXPECT_EQ(t, pinctrl_select_state(p, pinctrl_lookup_state(p, "default")), 0);
  // The controllers have handles of their own, listed without states as no maps are theirs. They
  // come before kcon0 because they registered first. Config words are raw, since tc_conf has no
  // printer of its own.
  KT_EXPECT_STREQ(t, listing("pinctrl-handles"),
                  "Requested pin control handlers their pinmux maps:\n"
                  "device: pctl0 current state: none\n"
                  "device: pctl2 current state: none\n"
                  "device: kcon0 current state: default\n"
                  "  state: idle\n"
                  "  state: default\n"
                  "    type: CONFIGS_PIN controller ktpc pin A0 (0)config 00b79805\nconfig 0000000d\n"
                  "    type: CONFIGS_GROUP controller ktpc group spi (1)config 00000409\n"
                  "    type: MUX_GROUP controller ktpc \n");
  pinctrl_put(p);
  pinctrl_unregister_mappings(maps);
  device_unregister(&con->dev);
  // The real files exist with the listed names.
  struct dentry *root = debugfs_lookup("pinctrl", nullptr);
  KT_ASSERT_TRUE(t, root != nullptr);
  // A controller's directory is named after its device and then the controller.
  static const char *const names[] = {"pinctrl-devices", "pinctrl-maps", "pinctrl-handles", "pctl0-ktpc",
                                      "pctl2-plainpc"};
  for (const char *name : names) {
    struct dentry *d = debugfs_lookup(name, root);
    KT_EXPECT_TRUE(t, d != nullptr);
    if (d) dput(d);
  }
  dput(root);
}

static void t_listings_controller(struct ktest *t) {
  controller_fixture f;
  KT_ASSERT_TRUE(t, f.ok());
  static const unsigned int listed[] = {3, 9, 4};
  // r1 is shown as a span of pins, while r2 with its pin list is shown in braces and in the given
  // order.
  struct pinctrl_gpio_range ranges[2] = {
      {.name = "r1", .id = 2, .base = 100, .pin_base = 40, .npins = 8},
      {.name = "r2", .id = 0, .base = 200, .pins = listed, .npins = 3},
  };
  pinctrl_add_gpio_ranges(f.pctldev, ranges, 2);
  KT_EXPECT_STREQ(t, listing("gpio-ranges", f.pctldev),
                  "GPIO ranges handled:\n"
                  "2: r1 GPIOS [100 - 107] PINS [40 - 47]\n"
                  "0: r2 GPIOS [200 - 202] PINS {3, 9, 4}\n");
  // No chip holds the ranges' numbers: every pin shows "0:? ".
  KT_EXPECT_STREQ(t, listing("pins", f.pctldev),
                  "registered pins: 8\n"
                  "pin 0 (A0) 0:? \npin 1 (A1) 0:? \npin 2 (PIN2) 0:? \npin 3 (PIN3) 0:? \n"
                  "pin 4 (B4) 0:? \npin 9 (B9) 0:? \npin 40 (C40) 0:? \npin 47 (C47) 0:? \n");
  // A chip from 96: pins 40 and 47 are its lines 4 and 11; pins 0-4 fall
  // in the listed range by its pin base (0), GPIOs 200-204 no chip holds.
  static struct gpio_test_chip chip;
  // The chip is static and may hold old contents, so it is cleared before it is added.
  memset(&chip, 0, sizeof(chip));
  KT_ASSERT_EQ(t, gpio_test_chip_add(&chip, "ktchip", 16, 96, nullptr), 0);
  KT_EXPECT_STREQ(t, listing("pins", f.pctldev),
                  "registered pins: 8\n"
                  "pin 0 (A0) 0:? \npin 1 (A1) 0:? \npin 2 (PIN2) 0:? \npin 3 (PIN3) 0:? \n"
                  "pin 4 (B4) 0:? \npin 9 (B9) 0:? \npin 40 (C40) 4:ktchip \npin 47 (C47) 11:ktchip \n");
  gpio_test_chip_remove(&chip);
  KT_EXPECT_STREQ(t, listing("pingroups", f.pctldev),
                  "registered pin groups:\n"
                  "group: uart\npin 0 (A0)\npin 1 (A1)\n\n"
                  "group: spi\npin 2 (PIN2)\npin 3 (PIN3)\npin 4 (B4)\n\n");
  // Writes the registers directly, without maps or states, because the listing only reads them.
  regs_set(&pin_regs[0], pull_up_47k, 2);
  regs_set(&pin_regs[47], slew_2, 1);
  regs_set(&group_regs[0], drive_4, 1);
  // Pins with nothing set keep their line with nothing after the colon.
  KT_EXPECT_STREQ(t, listing("pinconf-pins", f.pctldev),
                  "Pin config settings per pin\n"
                  "Format: pin (name): configs\n"
                  "pin 0 (A0): input bias pull up (47000 ohms), input schmitt trigger\n"
                  "pin 1 (A1): \npin 2 (PIN2): \npin 3 (PIN3): \npin 4 (B4): \npin 9 (B9): \npin 40 (C40): \n"
                  "pin 47 (C47): slew rate (2)\n");
  KT_EXPECT_STREQ(t, listing("pinconf-groups", f.pctldev),
                  "Pin config settings per pin group\n"
                  "Format: group (name): configs\n"
                  "0 (uart): output drive strength (4 mA)\n"
                  "1 (spi): \n");
  pinctrl_remove_gpio_range(f.pctldev, &ranges[0]);
  pinctrl_remove_gpio_range(f.pctldev, &ranges[1]);

  // A group listing a pin the controller does not have ends the file with -22.
  static const unsigned int ghost_pins[] = {1, 33};
  // Static members serve as plain callbacks, which the operations table requires.
  struct ghost {
    static int count(struct pinctrl_dev *) { return 1; }
    static const char *label(struct pinctrl_dev *, unsigned int) { return "ghost"; }
    static int pins(struct pinctrl_dev *, unsigned int, const unsigned int **p, unsigned int *n) {
      *p = ghost_pins;
      *n = 2;
      return 0;
    }
  };
  static const struct pinctrl_ops ghost_ops = {.group_count = ghost::count, .group_label = ghost::label,
                                               .get_group_pins = ghost::pins};
  static const struct pinctrl_controller_desc ghost_desc = {.name = "pctl4", .pins = tc_pins, .npins = 2,
                                                            .ctlops = &ghost_ops};
  // The constructor clears the shared registers again, so the values set for f above are gone from
  // here on.
  controller_fixture g(&ghost_desc, "pctl4");
  KT_ASSERT_TRUE(t, g.ok());
  int ret = 0;
  cap.start();
  // Calls the show function directly because listing() would drop its return value.
  ktest_seq_show(text, sizeof(text), [&](struct seq_file *s) { ret = pinctrl_debugfs_show_for_test("pingroups", g.pctldev, s); });
  cap.stop();
  KT_EXPECT_EQ(t, ret, -EINVAL);
  // What was written before the failure stays: the group heading and pin 1.
  KT_EXPECT_STREQ(t, text, "registered pin groups:\ngroup: ghost\npin 1 (A1)\n");
  KT_EXPECT_TRUE(t, cap.has("failed to get pin(33) name\n"));
  // Its device and controller names agree: the directory is the device's name.
  struct dentry *root = debugfs_lookup("pinctrl", nullptr);
  struct dentry *d = debugfs_lookup("pctl4", root);
  KT_EXPECT_TRUE(t, d != nullptr);
  if (d) dput(d);
  if (root) dput(root);
}


// ---- binding ----------------------------------------------------------------------------------------

namespace {
// The controller comes with its platform device "ktpctl"; the consumer
// "ktpcon" records the drive strength of pin A0 when it probes.
int ctl_probe(struct platform_device *pdev) {
  // A managed registration, so the driver needs no remove callback.
  struct pinctrl_dev *pctldev = devm_pinctrl_register(&pdev->dev, &tc_desc, &pin_regs);
  return IS_ERR(pctldev) ? (int)PTR_ERR(pctldev) : 0;
}
struct platform_driver ctl_driver = {.probe = ctl_probe, .driver = {.name = "ktpctl"}};
// -1 means the probe has not run. 0 means it ran with no drive strength set, and other values are
// the strength it saw.
int seen_at_probe = -1;
int con_probe(struct platform_device *) {
  seen_at_probe = pin_regs[0].set[PIN_CONFIG_DRIVE_STRENGTH] ? (int)pin_regs[0].arg[PIN_CONFIG_DRIVE_STRENGTH] : 0;
  return 0;
}
struct platform_driver con_driver = {.probe = con_probe, .driver = {.name = "ktpcon"}};
// Strengths 1 and 2 tell the states apart: the value found on A0 shows whether "init" or "default"
// was applied last.
unsigned long drive_1[] = {pinconf_to_config_packed(PIN_CONFIG_DRIVE_STRENGTH, 1)};
unsigned long drive_2[] = {pinconf_to_config_packed(PIN_CONFIG_DRIVE_STRENGTH, 2)};
const struct pinctrl_map bind_maps[] = {
    PIN_MAP("ktpcon", "init", "ktpctl", "A0", drive_1),
    PIN_MAP("ktpcon", "default", "ktpctl", "A0", drive_2),
    PIN_MAP("ktpcon", "sleep", "ktpctl", "B9", pull_down),
};
} // namespace

// "init" before the probe, "default" after it; a controller not there yet
// defers the probe until it registers; a failing sleep state keeps default.
static void t_binding(struct ktest *t) {
  regs_reset();
  // Set back along with the registers so that values from an earlier run cannot satisfy the
  // checks.
  seen_at_probe = -1;
  KT_ASSERT_EQ(t, pinctrl_register_mappings(bind_maps, ARRAY_SIZE(bind_maps)), 0);
  KT_ASSERT_EQ(t, platform_driver_register(&con_driver), 0);
  struct platform_device *con = platform_device_register_simple("ktpcon", -1, nullptr, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(con));
  KT_EXPECT_FALSE(t, device_is_bound(&con->dev));  // -517: no controller yet
  // The probe must not have run at all; the missing controller stops the device before its driver
  // is called.
  KT_EXPECT_EQ(t, seen_at_probe, -1);
  KT_ASSERT_EQ(t, platform_driver_register(&ctl_driver), 0);
  struct platform_device *ctl = platform_device_register_simple("ktpctl", -1, nullptr, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(ctl));
  // The deferred probe is retried in the background, so the test polls for up to 200 times 10 ms,
  // about two seconds.
  for (int i = 0; i < 200 && !device_is_bound(&con->dev); i++) msleep(10);
  KT_EXPECT_TRUE(t, device_is_bound(&con->dev));
  // 1 is the strength of "init", so that state was in place before con_probe read the register.
  KT_EXPECT_EQ(t, seen_at_probe, 1);
  // After the probe the core moved on from "init" to "default", with strength 2.
  KT_EXPECT_EQ(t, pin_regs[0].arg[PIN_CONFIG_DRIVE_STRENGTH], 2u);
  struct dev_pin_info *pins = con->dev.pins;
  KT_ASSERT_TRUE(t, pins != nullptr);
  KT_EXPECT_TRUE(t, pins->p->state == pins->default_state);
  fail_pin = 9;
  // "sleep" consists only of pin B9, so its single setting fails.
  fail_result = -EIO;
  cap.start();
  KT_EXPECT_EQ(t, pinctrl_select_state(pins->p, pinctrl_lookup_state(pins->p, "sleep")), -EIO);
  cap.stop();
  KT_EXPECT_TRUE(t, pins->p->state == pins->default_state);
  fail_pin = -1;
  // Default is current again after the failed sleep, so this succeeds without writing anything.
  KT_EXPECT_EQ(t, pinctrl_select_default_state(&con->dev), 0);
  // The consumer goes before the controller, because its settings point at the controller.
  platform_device_unregister(con);
  KT_EXPECT_FALSE(t, handle_listed("ktpcon"));
  platform_device_unregister(ctl);
  KT_EXPECT_TRUE(t, pinctrl_find_by_devname("ktpctl") == nullptr);  // the managed registration went
  platform_driver_unregister(&ctl_driver);
  platform_driver_unregister(&con_driver);
  // Last of all, since handles built from these maps use their names and config words.
  pinctrl_unregister_mappings(bind_maps);
}

// Modules reach the controller, map, state and configuration calls.
static void t_exports(struct ktest *t) {
  // A symbol belongs here when modules may call it; one that loses its EXPORT_SYMBOL fails the
  // check below.
  static const struct ktest_export pinctrl_exports[] = {
      KTEST_EXPORT(pinctrl_register),
      KTEST_EXPORT(devm_pinctrl_register),
      KTEST_EXPORT(pinctrl_register_and_init),
      KTEST_EXPORT(pinctrl_enable),
      KTEST_EXPORT(devm_pinctrl_register_and_init),
      KTEST_EXPORT(pinctrl_unregister),
      KTEST_EXPORT(devm_pinctrl_unregister),
      KTEST_EXPORT(pinctrl_dev_get_name),
      KTEST_EXPORT(pinctrl_dev_get_devname),
      KTEST_EXPORT(pinctrl_dev_get_drvdata),
      KTEST_EXPORT(pin_get_name),
      KTEST_EXPORT(pinctrl_get_group_pins),
      KTEST_EXPORT(pinctrl_add_gpio_range),
      KTEST_EXPORT(pinctrl_add_gpio_ranges),
      KTEST_EXPORT(pinctrl_remove_gpio_range),
      KTEST_EXPORT(pinctrl_find_and_add_gpio_range),
      KTEST_EXPORT(pinctrl_find_gpio_range_from_pin),
      KTEST_EXPORT(pinctrl_find_gpio_range_from_pin_nolock),
      KTEST_EXPORT(pinctrl_gpio_request),
      KTEST_EXPORT(pinctrl_gpio_free),
      KTEST_EXPORT(pinctrl_gpio_can_use_line),
      KTEST_EXPORT(pinctrl_gpio_direction_input),
      KTEST_EXPORT(pinctrl_gpio_direction_output),
      KTEST_EXPORT(pinctrl_gpio_set_config),
      KTEST_EXPORT(pinctrl_register_mappings),
      KTEST_EXPORT(pinctrl_unregister_mappings),
      KTEST_EXPORT(pinctrl_get),
      KTEST_EXPORT(pinctrl_put),
      KTEST_EXPORT(devm_pinctrl_get),
      KTEST_EXPORT(devm_pinctrl_put),
      KTEST_EXPORT(pinctrl_lookup_state),
      KTEST_EXPORT(pinctrl_select_state),
      KTEST_EXPORT(pinctrl_select_default_state),
      KTEST_EXPORT(pinctrl_force_sleep),
      KTEST_EXPORT(pinctrl_force_default),
      KTEST_EXPORT(pinctrl_utils_reserve_map),
      KTEST_EXPORT(pinctrl_utils_add_map_mux),
      KTEST_EXPORT(pinctrl_utils_add_map_configs),
      KTEST_EXPORT(pinctrl_utils_add_config),
      KTEST_EXPORT(pinctrl_utils_free_map),
      KTEST_EXPORT(pinconf_generic_dump_config),
  };
  ktest_expect_exported(t, pinctrl_exports);
}

// A test runs only if it is listed here. They share registers, capture and text buffer, so each
// must leave no controllers or maps behind.
static const struct ktest_case pinctrl_cases[] = {
    KTEST_CASE(t_register_errors),
    KTEST_CASE(t_register_and_enable),
    KTEST_CASE(t_pin_names_and_groups),
    KTEST_CASE(t_gpio_ranges),
    KTEST_CASE(t_config_words),
    KTEST_CASE(t_config_dump_items),
    KTEST_CASE(t_map_checks),
    KTEST_CASE(t_handles),
    KTEST_CASE(t_handle_build_errors),
    KTEST_CASE(t_states),
    KTEST_CASE(t_consumer_links),
    KTEST_CASE(t_hogs),
    KTEST_CASE(t_map_utils),
    KTEST_CASE(t_listings_global),
    KTEST_CASE(t_listings_controller),
    KTEST_CASE(t_binding),
    KTEST_CASE(t_exports),
};
KTEST_SUITE(pinctrl, pinctrl_cases);
