// Modem-control lines on GPIO pins of a test chip found through a lookup
// table, whose input lines raise the chip's own interrupts: which lines a
// device's properties give, outputs mirrored, inputs read, edges counted,
// modem-status interrupts switched, failures refused, and an 8250 port
// whose modem bits go through its lines.
#include "nolvo/kernel.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/gpio.h"
#include "nolvo/slab.h"
#include "../../../gpio/tests/gpio_test_chip.h"
#include "nolvo/irq.h"
#include "nolvo/irqdesc.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/platform_device.h"
#include "nolvo/serial_8250.h"
#include "nolvo/serial_core.h"
#include "nolvo/serial_mctrl_gpio.h"
#include "nolvo/string.h"
#include "nolvo/swnode.h"
#include "nolvo/tty.h"
#include "nolvo/wait.h"

namespace {

ktest_capture_buffer<2048> cap;

// ---- the lines: a test chip and a lookup table ------------------------------------------------------

constexpr const char *names[UART_GPIO_MAX] = {"cts", "dsr", "dcd", "rng", "rts", "dtr"};

// Line i of the chip is the device's line names[i]; the inputs raise
// interrupts of the chip's software domain on both edges.
gpio_test_chip chip;
struct gpio_lookup_table *table;
struct gpio_line_desc *held_by_other;  // a line claimed before the device asks for it

bool held(int i) { return gpiochip_is_requested(&chip.gc, (unsigned int)i) != nullptr; }
int level(int i) { return gpio_test_chip_level(&chip, (unsigned int)i); }
int requested_lines() {
  int n = 0;
  for (int i = 0; i < (int)UART_GPIO_MAX; i++) n += held(i);
  return n;
}
int irq_of(int i) { return (int)irq_find_mapping(chip.gc.irq.domain, (unsigned int)i); }

bool setup_lines(struct ktest *t, bool with_irq = true, const char *refuse = nullptr) {
  memset(&chip, 0, sizeof(chip));
  chip.with_irq = with_irq;
  if (!KT_EXPECT_EQ(t, gpio_test_chip_add(&chip, "gpio-test-mctrl", UART_GPIO_MAX, -1, nullptr), 0)) return false;
  static struct gpio_lookup_entry entries[UART_GPIO_MAX + 1];
  static struct gpio_lookup_table lines_table;
  for (unsigned int i = 0; i < UART_GPIO_MAX; i++) entries[i] = {"gpio-test-mctrl", (u16)i, names[i], 0, 0};
  lines_table.device_name = "kt-mctrl";
  lines_table.table = entries;
  table = &lines_table;
  gpiod_add_lookup_table(table);
  held_by_other = nullptr;
  for (unsigned int i = 0; refuse && i < UART_GPIO_MAX; i++)
    if (!strcmp(refuse, names[i])) held_by_other = gpiochip_request_own_desc(&chip.gc, i, "other", 0, GPIOD_ASIS);
  return true;
}

void remove_lines() {
  if (held_by_other) gpiochip_free_own_desc(held_by_other);
  gpiod_remove_lookup_table(table);
  gpio_test_chip_remove(&chip);
}

// An input line's level from outside: a change is an edge.
void drive(enum mctrl_gpio_idx line, int value) { gpio_test_chip_drive(&chip, line, value); }

// A platform device with a flag property per named line.
struct platform_device *device_with(const char *const *props, int n) {
  static char names_buf[UART_GPIO_MAX][16];
  struct property_entry entries[UART_GPIO_MAX + 1] = {};
  for (int i = 0; i < n; i++) {
    strscpy(names_buf[i], props[i], sizeof(names_buf[i]));
    entries[i].name = names_buf[i];
    entries[i].length = 0;
    entries[i].value_in_place = true;
    entries[i].type = DEV_PROP_U8;
  }
  struct fwnode_handle *node = fwnode_create_software_node(entries, nullptr);
  if (IS_ERR(node)) return nullptr;
  struct platform_device_params p = {};
  p.name = "kt-mctrl";
  p.id = -1;
  p.fwnode = node;
  struct platform_device *pdev = platform_device_register_full(&p);
  return IS_ERR(pdev) ? nullptr : pdev;
}

void remove_device(struct platform_device *pdev) {
  struct fwnode_handle *node = pdev->dev.fwnode;
  platform_device_unregister(pdev);
  fwnode_remove_software_node(node);
}

struct bound_uart {
  struct uart u;
  struct uart_line_state state;
  void init(struct device *dev) {
    memset(this, 0, sizeof(*this));
    u.dev = dev;
    u.state = &state;
    init_waitqueue_head(&state.port.delta_msr_wait);
  }
};

// ---- cases ------------------------------------------------------------------------------------------

// A device with only the RTS property: one output line requested low, no
// interrupt, inputs untouched.
void test_rts_only(struct ktest *t) {
  if (!setup_lines(t)) return;
  static const char *const props[] = {"rts-gpios"};
  struct platform_device *pdev = device_with(props, 1);
  KT_ASSERT_TRUE(t, pdev != nullptr);
  static bound_uart b;
  b.init(&pdev->dev);
  struct mctrl_gpio_group *g = mctrl_gpio_init(&b.u, 0);
  KT_ASSERT_TRUE(t, !IS_ERR_OR_NULL(g));
  KT_EXPECT_EQ(t, requested_lines(), 1);
  KT_EXPECT_TRUE(t, mctrl_gpio_to_gpiod(g, UART_GPIO_RTS) == gpiochip_get_desc(&chip.gc, UART_GPIO_RTS));
  KT_EXPECT_STREQ(t, gpiochip_is_requested(&chip.gc, UART_GPIO_RTS), "rts");
  KT_EXPECT_EQ(t, (int)chip.is_out[UART_GPIO_RTS], 1);  // requested as output low
  KT_EXPECT_EQ(t, level(UART_GPIO_RTS), 0);
  for (int irq : g->irq) KT_EXPECT_EQ(t, irq, 0);
  unsigned int bits = TIOCM_CTS | TIOCM_CAR | TIOCM_DTR;
  KT_EXPECT_EQ(t, mctrl_gpio_get(g, &bits), TIOCM_CTS | TIOCM_CAR | TIOCM_DTR);
  mctrl_gpio_set(g, TIOCM_RTS | TIOCM_DTR);
  KT_EXPECT_EQ(t, level(UART_GPIO_RTS), 1);
  bits = 0;
  KT_EXPECT_EQ(t, mctrl_gpio_get_outputs(g, &bits), TIOCM_RTS);
  mctrl_gpio_set(g, TIOCM_DTR);
  KT_EXPECT_EQ(t, level(UART_GPIO_RTS), 0);
  KT_EXPECT_EQ(t, chip.changes[UART_GPIO_RTS], 2u);
  // A missing set does nothing.
  bits = TIOCM_RNG;
  KT_EXPECT_EQ(t, mctrl_gpio_get(nullptr, &bits), TIOCM_RNG);
  mctrl_gpio_set(nullptr, TIOCM_RTS);
  mctrl_gpio_enable_ms(nullptr);
  remove_device(pdev);
  KT_EXPECT_FALSE(t, held(UART_GPIO_RTS));
  remove_lines();
}

// Every line: inputs read and their edges counted as the port's
// modem-status events (a ring counts on its rising edge only), interrupts
// enabled once however often modem status is switched on.
void test_all_lines(struct ktest *t) {
  if (!setup_lines(t)) return;
  static const char *const props[] = {"cts-gpios", "dsr-gpios", "dcd-gpios", "rng-gpios", "rts-gpios", "dtr-gpios"};
  struct platform_device *pdev = device_with(props, 6);
  KT_ASSERT_TRUE(t, pdev != nullptr);
  static bound_uart b;
  b.init(&pdev->dev);
  struct mctrl_gpio_group *g = mctrl_gpio_init(&b.u, 0);
  KT_ASSERT_TRUE(t, !IS_ERR_OR_NULL(g));
  KT_EXPECT_EQ(t, requested_lines(), 6);
  for (int i = 0; i < 4; i++) {
    KT_EXPECT_EQ(t, (int)chip.is_out[i], 0);
    KT_EXPECT_GT(t, irq_of(i), 0);
    KT_EXPECT_EQ(t, g->irq[i], irq_of(i));
    KT_EXPECT_TRUE(t, gpiochip_line_is_irq(&chip.gc, (unsigned int)i));
    struct irq_desc *desc = irq_to_desc((unsigned int)irq_of(i));
    KT_EXPECT_TRUE(t, desc->action && desc->action->dev_id == g);
    KT_EXPECT_EQ(t, desc->depth, 1u);  // requested off
  }
  drive(UART_GPIO_CTS, 1);
  unsigned int bits = TIOCM_DSR | TIOCM_RTS;
  KT_EXPECT_EQ(t, mctrl_gpio_get(g, &bits), TIOCM_CTS | TIOCM_RTS);

  cap.start();
  mctrl_gpio_enable_ms(g);
  mctrl_gpio_enable_ms(g);
  cap.stop();
  KT_EXPECT_FALSE(t, cap.has("Unbalanced enable"));
  for (int i = 0; i < 4; i++) KT_EXPECT_EQ(t, irq_to_desc((unsigned int)irq_of(i))->depth, 0u);
  KT_EXPECT_EQ(t, g->mctrl_prev & TIOCM_CTS, TIOCM_CTS);

  static const struct {
    enum mctrl_gpio_idx line;
    int value;
    u32 rng, dsr, dcd, cts;  // counters afterwards
  } edges[] = {
      {UART_GPIO_RNG, 1, 1, 0, 0, 0}, {UART_GPIO_RNG, 0, 1, 0, 0, 0}, {UART_GPIO_RNG, 1, 2, 0, 0, 0},
      {UART_GPIO_DSR, 1, 2, 1, 0, 0}, {UART_GPIO_DSR, 0, 2, 2, 0, 0}, {UART_GPIO_DCD, 1, 2, 2, 1, 0},
      {UART_GPIO_CTS, 0, 2, 2, 1, 1}, {UART_GPIO_CTS, 0, 2, 2, 1, 1},  // no change: nothing counted
  };
  for (const auto &e : edges) {
    drive(e.line, e.value);
    const struct uart_line_counters &c = b.u.line_counters;
    if (!KT_EXPECT_EQ(t, c.rng, e.rng) || !KT_EXPECT_EQ(t, c.dsr, e.dsr) || !KT_EXPECT_EQ(t, c.dcd, e.dcd) ||
        !KT_EXPECT_EQ(t, c.cts, e.cts))
      ktest_note("after line %d to %d", (int)e.line, e.value);
  }

  mctrl_gpio_disable_ms(g);
  mctrl_gpio_disable_ms(g);
  for (int i = 0; i < 4; i++) KT_EXPECT_EQ(t, irq_to_desc((unsigned int)irq_of(i))->depth, 1u);
  mctrl_gpio_free(&pdev->dev, g);
  for (int i = 0; i < 4; i++) {
    KT_EXPECT_TRUE(t, irq_to_desc((unsigned int)irq_of(i))->action == nullptr);
    KT_EXPECT_FALSE(t, gpiochip_line_is_irq(&chip.gc, (unsigned int)i));
  }
  KT_EXPECT_EQ(t, requested_lines(), 0);
  remove_device(pdev);
  remove_lines();
}

// Failures come back as errors: a line another user holds, an input line
// of a chip without interrupts; an 8250 port whose lines fail is refused.
void test_failures(struct ktest *t) {
  static const struct {
    const char *refuse;
    bool with_irq;
    int error;
    const char *message;
  } cases[] = {
      {"dtr", true, -EBUSY, nullptr},
      {nullptr, false, -ENXIO, "failed to find corresponding irq for cts (idx=0, err=-6)"},
  };
  static const char *const props[] = {"cts-gpios", "dtr-gpios"};
  for (const auto &c : cases) {
    if (!setup_lines(t, c.with_irq, c.refuse)) return;
    struct platform_device *pdev = device_with(props, 2);
    KT_ASSERT_TRUE(t, pdev != nullptr);
    static bound_uart b;
    b.init(&pdev->dev);
    cap.start();
    // What the failed set-up claimed stays with the device: hand it back
    // before the port asks for the same lines.
    void *group = devres_open_group(&pdev->dev, nullptr, GFP_KERNEL);
    struct mctrl_gpio_group *g = mctrl_gpio_init(&b.u, 0);
    devres_release_group(&pdev->dev, group);
    struct uart_8250 tmpl = {};
    tmpl.uart.io_port = 0x5800;
    tmpl.uart.uartclk = 1843200;
    tmpl.uart.flags = UPF_SKIP_TEST;
    tmpl.uart.dev = &pdev->dev;
    int line = serial8250_register_8250_port(&tmpl);
    cap.stop();
    KT_EXPECT_TRUE(t, IS_ERR(g));
    KT_EXPECT_EQ(t, PTR_ERR(g), (long)c.error);
    KT_EXPECT_EQ(t, line, c.error);
    if (c.message) KT_EXPECT_TRUE(t, cap.has(c.message));
    remove_device(pdev);
    KT_EXPECT_EQ(t, requested_lines(), c.refuse ? 1 : 0);  // nothing of the device's stays claimed
    remove_lines();
  }
}

// An 8250 port on a device with modem lines: MCR writes reach the output
// lines, the input lines override what MSR says.
void test_8250_port(struct ktest *t) {
  if (!setup_lines(t)) return;
  static const char *const props[] = {"cts-gpios", "rts-gpios", "dtr-gpios"};
  struct platform_device *pdev = device_with(props, 3);
  KT_ASSERT_TRUE(t, pdev != nullptr);
  struct uart_8250 tmpl = {};
  tmpl.uart.io_port = 0x5800;  // nothing answers: MSR reads all ones
  tmpl.uart.uartclk = 1843200;
  tmpl.uart.flags = UPF_SKIP_TEST;
  tmpl.uart.dev = &pdev->dev;
  int line = serial8250_register_8250_port(&tmpl);
  KT_ASSERT_GE(t, line, 0);
  struct uart_8250 *up = serial8250_get_port(line);
  KT_EXPECT_TRUE(t, up->modem_gpios != nullptr);
  serial8250_do_set_mctrl(&up->uart, TIOCM_RTS | TIOCM_DTR);
  KT_EXPECT_EQ(t, level(UART_GPIO_RTS), 1);
  KT_EXPECT_EQ(t, level(UART_GPIO_DTR), 1);
  serial8250_do_set_mctrl(&up->uart, TIOCM_DTR);
  KT_EXPECT_EQ(t, level(UART_GPIO_RTS), 0);
  KT_EXPECT_EQ(t, level(UART_GPIO_DTR), 1);
  drive(UART_GPIO_CTS, 0);
  unsigned int mctrl = serial8250_do_get_mctrl(&up->uart);
  KT_EXPECT_EQ(t, mctrl & (TIOCM_CTS | TIOCM_DSR), (unsigned int)TIOCM_DSR);
  serial8250_unregister_port(line);
  KT_EXPECT_TRUE(t, serial8250_get_port(line)->modem_gpios == nullptr);
  remove_device(pdev);
  remove_lines();
}

const struct ktest_case cases[] = {
    KTEST_CASE(test_rts_only),
    KTEST_CASE(test_all_lines),
    KTEST_CASE(test_failures),
    KTEST_CASE(test_8250_port),
};

}  // namespace

KTEST_SUITE(mctrl_gpio, cases);
