// ACPI-described lines on the GPIO tests' SSDT: a test chip whose parent is
// given the controller's node by hand, consumers whose lines come from
// "<connection>-gpios" properties or plain resource indices, the flags the
// firmware implies, GpioInt interrupts with their trigger, counts, what a
// missing controller or a bad property gives, and the controller's _AEI
// events running their methods.
#include "nolvo/kernel.h"
#include "nolvo/acpi_bus.h"
#include "nolvo/acpi_utils.h"
#include "nolvo/delay.h"
#include "nolvo/irqdesc.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/gpio.h"
#include "nolvo/gpio_acpi.h"
#include "nolvo/interrupt.h"
#include "nolvo/irq.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_exports.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/platform_device.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "gpio_test_chip.h"
#include "../gpiolib.h"

namespace {

struct acpi_device *node(const char *path) {
  acpi_handle h = nullptr;
  struct acpi_device *adev = nullptr;
  if (acpi_get_handle(nullptr, path, &h) || acpi_bus_get_device(h, &adev)) return nullptr;
  return adev;
}

struct platform_device *device_on(const char *name, struct acpi_device *adev) {
  struct platform_device_params p = {};
  p.name = name;
  p.id = -1;
  p.fwnode = &adev->fwnode;
  struct platform_device *pdev = platform_device_register_full(&p);
  return IS_ERR(pdev) ? nullptr : pdev;
}

gpio_test_chip chip;
struct platform_device *controller, *con0, *con1;

bool setup(struct ktest *t, bool event_line_high = false, unsigned int default_type = 0) {
  struct acpi_device *gpo0 = node("\\_SB.GPO0"), *c0 = node("\\_SB.CON0"), *c1 = node("\\_SB.CON1");
  if (!KT_EXPECT_TRUE(t, gpo0 && c0 && c1)) return false;
  controller = device_on("kt-gpo0", gpo0);
  con0 = device_on("kt-con0", c0);
  con1 = device_on("kt-con1", c1);
  if (!KT_EXPECT_TRUE(t, controller && con0 && con1)) return false;
  memset(&chip, 0, sizeof(chip));
  chip.with_irq = true;
  chip.set_config_result = -ENOTSUPP;
  chip.input[0x12] = event_line_high ? 1 : 0;
  chip.default_type = default_type;
  return KT_EXPECT_EQ(t, gpio_test_chip_add(&chip, "kt-acpi", 512, -1, &controller->dev), 0);
}

void teardown() {
  if (chip.gc.chip_device) gpio_test_chip_remove(&chip);
  platform_device_unregister(con1);
  platform_device_unregister(con0);
  platform_device_unregister(controller);
}

// Lines by property and by index, with what the firmware says about them.
void t_lines(struct ktest *t) {
  if (!setup(t)) return;
  // "reset-gpios": GpioIo {3}, output only with pull-up (output high),
  // active low by the property: logical high is the physical low.
  struct gpio_line_desc *reset = gpiod_get(&con0->dev, "reset", GPIOD_ASIS);
  KT_ASSERT_TRUE(t, !IS_ERR(reset));
  KT_EXPECT_TRUE(t, reset == gpiochip_get_desc(&chip.gc, 3));
  KT_EXPECT_STREQ(t, reset->label, "reset");
  KT_EXPECT_EQ(t, (int)chip.is_out[3], 1);
  KT_EXPECT_EQ(t, gpio_test_chip_level(&chip, 3), 0);
  KT_EXPECT_TRUE(t, gpio_flag(reset, GPIO_LINE_ACTIVE_LOW) && gpio_flag(reset, GPIO_LINE_PULL_UP));
  gpiod_put(reset);

  // "irq-gpios": GpioInt line 1 (pin 0x13), an input with pull-down,
  // active low; asked for as an output it is not there.
  struct gpio_line_desc *irq = gpiod_get(&con0->dev, "irq", GPIOD_IN);
  KT_ASSERT_TRUE(t, !IS_ERR(irq));
  KT_EXPECT_TRUE(t, irq == gpiochip_get_desc(&chip.gc, 0x13));
  KT_EXPECT_TRUE(t, gpio_flag(irq, GPIO_LINE_PULL_DOWN) && gpio_flag(irq, GPIO_LINE_ACTIVE_LOW));
  KT_EXPECT_EQ(t, (int)chip.is_out[0x13], 0);
  gpiod_put(irq);
  KT_EXPECT_EQ(t, PTR_ERR(gpiod_get(&con0->dev, "irq", GPIOD_OUT_LOW)), (long)-ENOENT);

  static const struct {
    struct platform_device **dev;
    const char *connection;
    unsigned int index;
    long result;  // line offset or error
  } cases[] = {
      {&con0, "bad", 0, -ENOENT},      // a broken property is passed over
      {&con0, "missing", 0, -ENOENT},  // a device with properties gets no plain index
      {&con0, nullptr, 0, -ENOENT},
      {&con0, "reset", 1, -ENOENT},    // one group only
      {&con1, nullptr, 0, 5},          // no properties: resource 0
      {&con1, nullptr, 1, -ENOENT},
      {&con1, "reset", 0, -ENOENT},    // named lookups do not fall back
  };
  for (const auto &c : cases) {
    struct gpio_line_desc *desc = gpiod_get_index(&(*c.dev)->dev, c.connection, c.index, GPIOD_ASIS);
    if (c.result >= 0) {
      if (KT_EXPECT_TRUE(t, desc == gpiochip_get_desc(&chip.gc, (unsigned int)c.result))) gpiod_put(desc);
    } else if (!KT_EXPECT_EQ(t, PTR_ERR(desc), c.result)) {
      ktest_note("%s %s %u", dev_name(&(*c.dev)->dev), c.connection ? c.connection : "(none)", c.index);
    }
  }
  struct acpi_gpio_line_info bad = {};
  KT_EXPECT_EQ(t, PTR_ERR(acpi_gpio_lookup_by_index(acpi_companion(&con0->dev), "bad-gpios", 0, &bad)),
               (long)-EPROTO);  // two arguments where three belong
  KT_EXPECT_EQ(t, gpiod_count(&con0->dev, "irq"), 1);
  KT_EXPECT_EQ(t, gpiod_count(&con0->dev, "reset"), 1);
  KT_EXPECT_EQ(t, gpiod_count(&con1->dev, nullptr), 1);
  KT_EXPECT_EQ(t, gpiod_count(&con0->dev, "missing"), -ENOENT);
  KT_EXPECT_EQ(t, gpiod_count(&con0->dev, "cnt"), 1);  // a malformed "-gpios" gives way to "-gpio"

  // Through the node: the same lines, claimed with the caller's label.
  struct gpio_line_desc *by_node = fwnode_get_named_gpiod(con0->dev.fwnode, "reset-gpios", 0, GPIOD_ASIS, "kt-node");
  KT_ASSERT_TRUE(t, !IS_ERR(by_node));
  KT_EXPECT_STREQ(t, by_node->label, "kt-node");
  gpiod_put(by_node);

  // Without the controller's chip the lines wait; a controller that is not
  // in the namespace is no device.
  gpio_test_chip_remove(&chip);
  KT_EXPECT_EQ(t, PTR_ERR(gpiod_get(&con0->dev, "reset", GPIOD_ASIS)), (long)-EPROBE_DEFER);
  struct acpi_gpio_line_info info = {};
  KT_EXPECT_EQ(t, PTR_ERR(acpi_gpio_lookup_by_index(acpi_companion(&con0->dev), nullptr, 3, &info)), (long)-ENODEV);
  KT_EXPECT_EQ(t, PTR_ERR(acpi_gpio_lookup_by_index(acpi_companion(&con0->dev), nullptr, 4, &info)), (long)-ENOENT);
  teardown();
}

irqreturn_t claim_irq(int, void *) { return IRQ_CLAIMED; }

// GpioInt interrupts: counted over the GPIO resources, mapped through the
// chip, the trigger from the resource (edge, active low: falling).
void t_irqs(struct ktest *t) {
  if (!setup(t)) return;
  struct acpi_device *adev = acpi_companion(&con0->dev);
  // Resource 1 is the first GpioInt: its first pin.
  int irq0 = acpi_dev_gpio_irq_get_by(adev, nullptr, 0);
  KT_ASSERT_GE(t, irq0, 1);
  KT_EXPECT_EQ(t, (unsigned int)irq0, irq_find_mapping(chip.gc.irq.domain, 0x10));
  KT_EXPECT_EQ(t, chip.irq_type[0x10], IRQ_TYPE_FALLING);
  KT_EXPECT_TRUE(t, gpiochip_is_requested(&chip.gc, 0x10) == nullptr);  // not claimed
  KT_EXPECT_EQ(t, (int)chip.is_out[0x10], 0);
  // An interrupt already in use keeps the trigger it was requested with.
  KT_ASSERT_EQ(t, request_irq((unsigned int)irq0, claim_irq, IRQ_TYPE_RISING, "kt-acpi", &chip), 0);
  KT_EXPECT_EQ(t, acpi_dev_gpio_irq_get_by(adev, nullptr, 0), irq0);
  KT_EXPECT_EQ(t, chip.irq_type[0x10], IRQ_TYPE_RISING);
  free_irq((unsigned int)irq0, &chip);
  // A level trigger of both polarities names none: the line's stays.
  struct acpi_device *c2 = node("\\_SB.CON2");
  KT_ASSERT_TRUE(t, c2 != nullptr);
  int irq2 = acpi_dev_gpio_irq_get_by(c2, nullptr, 0);
  KT_EXPECT_GE(t, irq2, 1);
  KT_EXPECT_EQ(t, (unsigned int)irq2, irq_find_mapping(chip.gc.irq.domain, 0x14));
  KT_EXPECT_EQ(t, chip.irq_type[0x14], IRQ_TYPE_NONE);
  // Looking for a second one reaches the resource whose controller is not there.
  KT_EXPECT_EQ(t, acpi_dev_gpio_irq_get_by(adev, nullptr, 1), -ENODEV);
  KT_EXPECT_EQ(t, acpi_dev_gpio_irq_get_by(acpi_companion(&con1->dev), nullptr, 0), -ENOENT);
  KT_EXPECT_EQ(t, acpi_dev_gpio_irq_get_by(adev, nullptr, -1), -ENOENT);
  KT_EXPECT_EQ(t, acpi_dev_gpio_irq_get_by(nullptr, nullptr, 0), -ENODEV);
  gpio_test_chip_remove(&chip);
  KT_EXPECT_EQ(t, acpi_dev_gpio_irq_get_by(adev, nullptr, 0), -EPROBE_DEFER);
  teardown();
}

// A firmware-described chip gets no default trigger, in either interrupt
// set-up; the warning names the controller's ACPI path.
void t_default_trigger(struct ktest *t) {
  static ktest_capture_buffer<2048> cap;
  cap.start();
  bool ok = setup(t, false, IRQ_TYPE_RISING);
  cap.stop();
  if (!ok) return;
  KT_EXPECT_TRUE(t, cap.has("ACPI: \\_SB_.GPO0: Ignoring 1 default trigger"));
  KT_EXPECT_EQ(t, chip.gc.irq.default_type, 0u);
  KT_EXPECT_GE(t, gpiod_to_irq(gpiochip_get_desc(&chip.gc, 0x30)), 1);
  KT_EXPECT_EQ(t, chip.irq_type[0x30], 0u);
  gpio_test_chip_remove(&chip);

  // The legacy set-up after registration.
  chip.with_irq = false;
  chip.default_type = 0;
  KT_ASSERT_EQ(t, gpio_test_chip_add(&chip, "kt-acpi", 512, -1, &controller->dev), 0);
  static struct irq_chip legacy;
  memset(&legacy, 0, sizeof(legacy));
  legacy.name = "kt-legacy";
  cap.start();
  int ret = gpiochip_irqchip_add_key(&chip.gc, &legacy, 0, handle_simple_irq, IRQ_TYPE_FALLING, false, nullptr,
                                     nullptr);
  cap.stop();
  KT_EXPECT_EQ(t, ret, 0);
  KT_EXPECT_TRUE(t, cap.has("ACPI: \\_SB_.GPO0: Ignoring 2 default trigger"));
  KT_EXPECT_EQ(t, chip.gc.irq.default_type, 0u);
  teardown();
}

u64 name_value(const char *path) {
  acpi_handle h = nullptr;
  u64 v = ~0ull;
  if (acpi_get_handle(nullptr, path, &h) == AE_OK) acpi_evaluate_integer(h, nullptr, nullptr, &v);
  return v;
}

bool wait_for(const char *path, u64 value) {
  for (int i = 0; i < 100; i++) {
    if (name_value(path) == value) return true;
    msleep(10);
  }
  return false;
}

// The controller's _AEI: pin 0x12 (edge, active high) runs _E12, pin 300
// (level, active low; too big for a _Lxx name) runs _EVT with the pin;
// their lines are the chip's own, locked as interrupts; removal frees them.
void t_events(struct ktest *t) {
  if (!setup(t)) return;
  KT_EXPECT_STREQ(t, gpiochip_is_requested(&chip.gc, 0x12), "ACPI:Event");
  KT_EXPECT_STREQ(t, gpiochip_is_requested(&chip.gc, 300), "ACPI:Event");
  KT_EXPECT_TRUE(t, gpiochip_line_is_irq(&chip.gc, 0x12));
  KT_EXPECT_EQ(t, chip.irq_type[0x12], IRQ_TYPE_RISING);
  KT_EXPECT_EQ(t, chip.irq_type[300], IRQ_TYPE_LOW);
  u64 before = name_value("\\_SB.GPO0.ECNT");
  gpio_test_chip_drive(&chip, 0x12, 1);
  KT_EXPECT_TRUE(t, wait_for("\\_SB.GPO0.ECNT", before + 1));
  gpio_test_chip_drive(&chip, 0x12, 0);  // falling: nothing
  gpio_test_chip_drive(&chip, 300, 1);
  gpio_test_chip_drive(&chip, 300, 0);   // the active level
  KT_EXPECT_TRUE(t, wait_for("\\_SB.GPO0.EVTA", 300));
  KT_EXPECT_EQ(t, name_value("\\_SB.GPO0.ECNT"), before + 1);
  unsigned int irq = irq_find_mapping(chip.gc.irq.domain, 0x12);
  KT_EXPECT_TRUE(t, irq && irq_to_desc(irq)->action != nullptr);
  gpio_test_chip_remove(&chip);
  KT_EXPECT_TRUE(t, chip.gc.chip_device == nullptr);
  teardown();
}

acpi_status call(const char *method, u64 arg, bool with_arg, u64 *result) {
  acpi_handle h = nullptr;
  char path[32];
  snprintf(path, sizeof(path), "\\_SB.GPO0.%s", method);
  if (acpi_get_handle(nullptr, path, &h)) return AE_NOT_FOUND;
  union acpi_object a;
  a.type = ACPI_TYPE_INTEGER;
  a.integer.value = arg;
  struct acpi_object_list args = {1, &a};
  if (!result) return acpi_evaluate_object(h, nullptr, with_arg ? &args : nullptr, nullptr);
  return acpi_evaluate_integer(h, nullptr, with_arg ? &args : nullptr, result);
}

// The GeneralPurposeIo region: _REG at the handler's coming and going, AML
// driving and reading lines through its Connection fields (claimed as the
// chip's own lines once per pin), and the accesses that are refused.
void t_region(struct ktest *t) {
  if (!setup(t)) return;
  KT_EXPECT_EQ(t, name_value("\\_SB.GPO0.REGA"), 1u);
  // WHI is pins 21-23 (entries 1-3 of its connection), WLO pin 20.
  KT_EXPECT_EQ(t, call("GWH", 5, true, nullptr), AE_OK);
  KT_EXPECT_EQ(t, call("GWL", 1, true, nullptr), AE_OK);
  static const u8 driven[] = {1, 1, 0, 1};
  for (unsigned int i = 0; i < 4; i++) {
    if (!KT_EXPECT_EQ(t, (int)chip.is_out[20 + i], 1) || !KT_EXPECT_EQ(t, (int)chip.out[20 + i], (int)driven[i]))
      ktest_note("pin %u", 20 + i);
    KT_EXPECT_STREQ(t, gpiochip_is_requested(&chip.gc, 20 + i), "ACPI:OpRegion");
  }
  // Again: the same lines, no new claims.
  unsigned int requests = chip.requests;
  KT_EXPECT_EQ(t, call("GWH", 2, true, nullptr), AE_OK);
  KT_EXPECT_EQ(t, chip.requests, requests);
  KT_EXPECT_EQ(t, (int)chip.out[21] << 2 | chip.out[22] << 1 | chip.out[23], 0b010);

  // RIN: entries 1-3 of GCON (pins 25-27) read as bits 0-2; pin 24 unclaimed.
  chip.input[24] = 1;
  chip.input[25] = 1;
  chip.input[26] = 0;
  chip.input[27] = 1;
  u64 v = ~0ull;
  KT_EXPECT_EQ(t, call("GRD", 0, false, &v), AE_OK);
  KT_EXPECT_EQ(t, v, 0b101u);
  KT_EXPECT_EQ(t, (int)chip.is_out[25], 0);
  KT_EXPECT_TRUE(t, gpiochip_is_requested(&chip.gc, 24) == nullptr);

  // A shared read of an event's pin borrows the event's line.
  chip.input[0x12] = 1;
  KT_EXPECT_EQ(t, call("GES", 0, false, &v), AE_OK);
  KT_EXPECT_EQ(t, v, 1u);
  KT_EXPECT_STREQ(t, gpiochip_is_requested(&chip.gc, 0x12), "ACPI:Event");

  static const struct {
    const char *method;
    acpi_status status;
  } refused[] = {
      {"GRO", AE_BAD_PARAMETER},  // a write to an input-only connection
      {"GNG", AE_BAD_PARAMETER},  // a connection that is no GPIO one
      {"GEN", AE_ERROR},          // pin 300 is its event's, not shared
  };
  for (const auto &c : refused)
    if (!KT_EXPECT_EQ(t, call(c.method, 0, false, &v), c.status)) ktest_note("%s", c.method);
  KT_EXPECT_EQ(t, (int)chip.is_out[28], 0);
  KT_EXPECT_STREQ(t, gpiochip_is_requested(&chip.gc, 300), "ACPI:Event");

  // Removal: _REG (8, 0), every line given back (the chip device goes).
  gpio_test_chip_remove(&chip);
  KT_EXPECT_TRUE(t, chip.gc.chip_device == nullptr);
  KT_EXPECT_EQ(t, name_value("\\_SB.GPO0.REGA"), 0u);
  KT_EXPECT_EQ(t, call("GRD", 0, false, &v), AE_NO_HANDLER);
  teardown();
}

// Drivers' own maps: names a device's firmware lacks, the map's quirks, a
// map that ends plain resource indices, the managed form.
void t_driver_maps(struct ktest *t) {
  if (!setup(t)) return;
  static const struct acpi_gpio_map_params enable[] = {{0, 0, true}};
  static const struct acpi_gpio_map_params wide[] = {{0, 0, false}, {0, 1, false}};  // line 1 is not there
  static const struct acpi_gpio_map_params extra[] = {{1, 0, false}};  // GpioInt not counted: GpioIo {7}
  static const struct acpi_gpio_driver_map con1_map[] = {
      {"enable-gpios", enable, 1, 0}, {"wide-gpios", wide, 2, 0}, {"empty-gpios", nullptr, 1, 0}, {}};
  static const struct acpi_gpio_driver_map con0_map[] = {
      {"extra-gpios", extra, 1, ACPI_GPIO_QUIRK_ONLY_GPIOIO}, {"reset-gpios", extra, 1, 0}, {}};
  struct acpi_device *a0 = acpi_companion(&con0->dev), *a1 = acpi_companion(&con1->dev);
  KT_ASSERT_EQ(t, acpi_dev_add_driver_gpios(a1, con1_map), 0);
  KT_ASSERT_EQ(t, acpi_dev_add_driver_gpios(a0, con0_map), 0);
  KT_EXPECT_EQ(t, acpi_dev_add_driver_gpios(nullptr, con0_map), -EINVAL);
  KT_EXPECT_EQ(t, acpi_dev_add_driver_gpios(a0, nullptr), -EINVAL);

  struct gpio_line_desc *desc = gpiod_get(&con1->dev, "enable", GPIOD_ASIS);
  KT_ASSERT_TRUE(t, !IS_ERR(desc));
  KT_EXPECT_TRUE(t, desc == gpiochip_get_desc(&chip.gc, 5) && gpio_flag(desc, GPIO_LINE_ACTIVE_LOW));
  gpiod_put(desc);
  static const struct {
    struct platform_device **dev;
    const char *connection;
    unsigned int index;
    long result;  // line offset or error
  } cases[] = {
      {&con1, "enable", 1, -ENOENT},  // past the map's size
      {&con1, "wide", 0, 5},
      {&con1, "wide", 1, -ENOENT},    // the resource has one line
      {&con1, "empty", 0, -ENOENT},   // an entry without data
      {&con1, nullptr, 0, -ENOENT},   // a map ends plain indices
      {&con0, "extra", 0, 7},         // its quirk skips the GpioInt
      {&con0, "reset", 0, 3},         // the firmware's property comes first
  };
  for (const auto &c : cases) {
    desc = gpiod_get_index(&(*c.dev)->dev, c.connection, c.index, GPIOD_ASIS);
    if (c.result >= 0) {
      if (KT_EXPECT_TRUE(t, desc == gpiochip_get_desc(&chip.gc, (unsigned int)c.result))) gpiod_put(desc);
      else ktest_note("%s %s %u", dev_name(&(*c.dev)->dev), c.connection, c.index);
    } else if (!KT_EXPECT_EQ(t, PTR_ERR(desc), c.result)) {
      ktest_note("%s %s %u", dev_name(&(*c.dev)->dev), c.connection ? c.connection : "(none)", c.index);
    }
  }
  KT_EXPECT_EQ(t, gpiod_count(&con1->dev, "wide"), 2);
  KT_EXPECT_EQ(t, gpiod_count(&con1->dev, nullptr), -ENOENT);
  acpi_dev_remove_driver_gpios(a0);
  KT_EXPECT_EQ(t, PTR_ERR(gpiod_get(&con0->dev, "extra", GPIOD_ASIS)), (long)-ENOENT);
  acpi_dev_remove_driver_gpios(a1);
  KT_EXPECT_EQ(t, gpiod_count(&con1->dev, nullptr), 1);  // plain indices again

  // Managed: gone again with the record; removing twice warns.
  KT_EXPECT_EQ(t, devm_acpi_dev_add_driver_gpios(&con1->dev, nullptr), -EINVAL);
  struct platform_device *plain = platform_device_register_simple("kt-plain", -1, nullptr, 0);
  if (KT_EXPECT_TRUE(t, !IS_ERR(plain))) {
    KT_EXPECT_EQ(t, devm_acpi_dev_add_driver_gpios(&plain->dev, con1_map), -EINVAL);  // no ACPI node
    platform_device_unregister(plain);
  }
  KT_ASSERT_EQ(t, devm_acpi_dev_add_driver_gpios(&con1->dev, con1_map), 0);
  KT_EXPECT_EQ(t, gpiod_count(&con1->dev, "enable"), 1);
  static ktest_capture_buffer<2048> cap;
  cap.start();
  devm_acpi_dev_remove_driver_gpios(&con1->dev);
  u32 warned = cap.count("WARNING");
  devm_acpi_dev_remove_driver_gpios(&con1->dev);
  cap.stop();
  KT_EXPECT_EQ(t, warned, 0u);
  KT_EXPECT_EQ(t, cap.count("WARNING"), 1u);
  KT_EXPECT_EQ(t, gpiod_count(&con1->dev, "enable"), -ENOENT);
  teardown();
}

// The controller's "gpio-hog" children, hogged at registration: a failing
// hog ends the scan; removal frees them.
void t_hogs(struct ktest *t) {
  static ktest_capture_buffer<2048> cap;
  cap.start();
  bool ok = setup(t);
  cap.stop();
  if (!ok) return;
  static const struct {
    unsigned int pin;
    const char *label;  // null: not hogged
    int out, level;
    bool active_low;
  } cases[] = {
      {40, "kt-hog", 1, 1, false},
      {41, "?", 0, 0, true},
      {42, nullptr, 0, 0, false},  // no direction
      {43, nullptr, 0, 0, false},  // no "gpio-hog"
      {44, nullptr, 0, 0, false},  // after the failing hog
  };
  for (const auto &c : cases) {
    struct gpio_line_desc *desc = gpiochip_get_desc(&chip.gc, c.pin);
    bool fine;
    if (c.label)
      fine = KT_EXPECT_STREQ(t, gpiochip_is_requested(&chip.gc, c.pin), c.label) &&
             KT_EXPECT_TRUE(t, gpio_flag(desc, GPIO_LINE_HOGGED)) &&
             KT_EXPECT_EQ(t, (int)chip.is_out[c.pin], c.out) && KT_EXPECT_EQ(t, (int)chip.out[c.pin], c.level) &&
             KT_EXPECT_EQ(t, gpio_flag(desc, GPIO_LINE_ACTIVE_LOW), c.active_low);
    else
      fine = KT_EXPECT_TRUE(t, gpiochip_is_requested(&chip.gc, c.pin) == nullptr);
    if (!fine) ktest_note("pin %u", c.pin);
  }
  KT_EXPECT_EQ(t, cap.count("Failed to hog GPIO"), 1u);
  gpio_test_chip_remove(&chip);
  KT_EXPECT_TRUE(t, chip.gc.chip_device == nullptr);
  teardown();
}

// An edge event whose line is already at the level the edge leads to runs
// once when its interrupt is requested, unless the parameter says no; the
// machine table left QEMU's default at 1.
void t_edge_events_on_boot(struct ktest *t) {
  KT_EXPECT_EQ(t, acpi_gpio_run_edge_events_on_boot, 1);
  static const struct {
    int run;
    bool high;
    u64 runs;
  } cases[] = {{1, true, 1}, {1, false, 0}, {0, true, 0}};
  for (const auto &c : cases) {
    acpi_gpio_run_edge_events_on_boot = c.run;
    u64 before = name_value("\\_SB.GPO0.ECNT");
    if (!setup(t, c.high)) break;
    if (!KT_EXPECT_EQ(t, name_value("\\_SB.GPO0.ECNT"), before + c.runs)) ktest_note("run %d high %d", c.run, c.high);
    teardown();
  }
  acpi_gpio_run_edge_events_on_boot = 1;
}

// "gpiolib_acpi.ignore_wake": entries of controller name '@' decimal pin;
// a malformed list is reported once and ignores nothing.
void t_ignore_wake(struct ktest *t) {
  static const struct {
    const char *list, *controller;
    unsigned int pin;
    bool ignored;
  } cases[] = {
      {"INT33FF:01@0", "INT33FF:01", 0, true},
      {"INT33FF:01@0", "INT33FF:01", 1, false},
      {"INT33FF:01@0", "INT33FF:02", 0, false},
      {"INT33FF:01@0,INT0002:00@2", "INT0002:00", 2, true},
      {"INT33FF:01@0,INT0002:00@2", "INT0002:0", 2, false},
      {"INT33FF:01@12", "INT33FF:01", 12, true},
      {"INT33FF:01@x", "INT33FF:01", 0, false},
      {"INT33FF:01@0x", "INT33FF:01", 0, false},
      {"nowhere", "INT33FF:01", 0, false},
  };
  static ktest_capture_buffer<1024> cap;
  char *saved = acpi_gpio_ignore_wake;
  cap.start();
  for (const auto &c : cases) {
    acpi_gpio_ignore_wake = const_cast<char *>(c.list);
    if (!KT_EXPECT_EQ(t, acpi_gpio_in_ignore_list(c.controller, c.pin), c.ignored))
      ktest_note("%s: %s@%u", c.list, c.controller, c.pin);
  }
  cap.stop();
  acpi_gpio_ignore_wake = saved;
  KT_EXPECT_EQ(t, cap.count("Error invalid value for gpiolib_acpi.ignore_wake: INT33FF:01@x"), 1u);
  KT_EXPECT_EQ(t, cap.count("Error invalid value for gpiolib_acpi.ignore_wake"), 1u);  // once only
}

// Drivers reach the GpioInt resource check, driver mappings, named interrupts and the event interrupts.
void t_exports(struct ktest *t) {
  static const struct ktest_export acpi_exports[] = {
      KTEST_EXPORT(acpi_gpio_get_irq_resource),
      KTEST_EXPORT(acpi_dev_add_driver_gpios),
      KTEST_EXPORT(acpi_dev_remove_driver_gpios),
      KTEST_EXPORT(devm_acpi_dev_add_driver_gpios),
      KTEST_EXPORT(devm_acpi_dev_remove_driver_gpios),
      KTEST_EXPORT(acpi_dev_gpio_irq_get_by),
      KTEST_EXPORT(acpi_gpiochip_request_interrupts),
      KTEST_EXPORT(acpi_gpiochip_free_interrupts),
  };
  ktest_expect_exported(t, acpi_exports);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_lines),
    KTEST_CASE(t_irqs),
    KTEST_CASE(t_default_trigger),
    KTEST_CASE(t_events),
    KTEST_CASE(t_region),
    KTEST_CASE(t_hogs),
    KTEST_CASE(t_driver_maps),
    KTEST_CASE(t_edge_events_on_boot),
    KTEST_CASE(t_ignore_wake),
    KTEST_CASE(t_exports),
};

}  // namespace

KTEST_SUITE_CONFIGURED(gpio_acpi, cases);
KTEST_CONFIG(gpio_acpi, "ssdt", "-acpitable file=@BUILD@/gpio-test-ssdt.aml", "");
