// ACPI-described lines on the GPIO tests' SSDT: a test chip whose parent is
// given the controller's node by hand, consumers whose lines come from
// "<connection>-gpios" properties or plain resource indices, the flags the
// firmware implies, GpioInt interrupts with their trigger, counts, and
// what a missing controller or a bad property gives.
#include "nolvo/kernel.h"
#include "nolvo/acpi_bus.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/gpio.h"
#include "nolvo/gpio_acpi.h"
#include "nolvo/irq.h"
#include "nolvo/ktest.h"
#include "nolvo/platform_device.h"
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

bool setup(struct ktest *t) {
  struct acpi_device *gpo0 = node("\\_SB.GPO0"), *c0 = node("\\_SB.CON0"), *c1 = node("\\_SB.CON1");
  if (!KT_EXPECT_TRUE(t, gpo0 && c0 && c1)) return false;
  controller = device_on("kt-gpo0", gpo0);
  con0 = device_on("kt-con0", c0);
  con1 = device_on("kt-con1", c1);
  if (!KT_EXPECT_TRUE(t, controller && con0 && con1)) return false;
  memset(&chip, 0, sizeof(chip));
  chip.with_irq = true;
  chip.set_config_result = -ENOTSUPP;
  return KT_EXPECT_EQ(t, gpio_test_chip_add(&chip, "kt-acpi", 32, -1, &controller->dev), 0);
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

// GpioInt interrupts: counted over the GPIO resources, mapped through the
// chip, the trigger from the resource (edge, active low: falling).
void t_irqs(struct ktest *t) {
  if (!setup(t)) return;
  struct acpi_device *adev = acpi_companion(&con0->dev);
  // Resource 1 is the first GpioInt: its first pin.
  int irq0 = acpi_dev_gpio_irq_get_by(adev, nullptr, 0);
  KT_ASSERT_GE(t, irq0, 1);
  KT_EXPECT_EQ(t, (unsigned int)irq0, irq_find_mapping(chip.gc.irq.domain, 0x12));
  KT_EXPECT_EQ(t, chip.irq_type[0x12], IRQ_TYPE_FALLING);
  KT_EXPECT_TRUE(t, gpiochip_is_requested(&chip.gc, 0x12) == nullptr);  // not claimed
  KT_EXPECT_EQ(t, (int)chip.is_out[0x12], 0);
  // Looking for a second one reaches the resource whose controller is not there.
  KT_EXPECT_EQ(t, acpi_dev_gpio_irq_get_by(adev, nullptr, 1), -ENODEV);
  KT_EXPECT_EQ(t, acpi_dev_gpio_irq_get_by(acpi_companion(&con1->dev), nullptr, 0), -ENOENT);
  KT_EXPECT_EQ(t, acpi_dev_gpio_irq_get_by(adev, nullptr, -1), -ENOENT);
  KT_EXPECT_EQ(t, acpi_dev_gpio_irq_get_by(nullptr, nullptr, 0), -ENODEV);
  gpio_test_chip_remove(&chip);
  KT_EXPECT_EQ(t, acpi_dev_gpio_irq_get_by(adev, nullptr, 0), -EPROBE_DEFER);
  teardown();
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_lines),
    KTEST_CASE(t_irqs),
};

}  // namespace

KTEST_SUITE_CONFIGURED(gpio_acpi, cases);
KTEST_CONFIG(gpio_acpi, "ssdt", "-acpitable file=@BUILD@/gpio-test-ssdt.aml", "");
