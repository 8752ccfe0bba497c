// Modem-control lines on GPIO pins, driven by a test provider of lines
// whose input interrupts are lines of a dummy interrupt chip: which lines a
// device's properties give, outputs mirrored, inputs read, edges counted,
// modem-status interrupts switched, failures refused, and an 8250 port
// whose modem bits go through its lines.
#include "nolvo/kernel.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/gpio_consumer.h"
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

// ---- the provider of lines -------------------------------------------------------------------------

constexpr const char *names[UART_GPIO_MAX] = {"cts", "dsr", "dcd", "rng", "rts", "dtr"};

struct test_line {
  int value;
  unsigned int flags;
  bool held;
};
test_line lines[UART_GPIO_MAX];
int first_irq = -1;
int gets;
bool irq_zero;           // to_irq answers 0
const char *refuse;      // this line's lookup fails

int line_of(const char *con_id) {
  for (int i = 0; i < (int)UART_GPIO_MAX; i++)
    if (!strcmp(con_id, names[i])) return i;
  return -1;
}

struct gpio_desc *p_get(struct device *, const char *con_id, unsigned int, unsigned int flags) {
  int i = line_of(con_id);
  if (i < 0) return nullptr;
  if (refuse && !strcmp(refuse, con_id)) return (struct gpio_desc *)ERR_PTR(-EBUSY);
  gets++;
  lines[i].flags = flags;
  lines[i].held = true;
  lines[i].value = (flags & GPIOD_FLAGS_BIT_DIR_OUT) ? !!(flags & GPIOD_FLAGS_BIT_DIR_VAL) : lines[i].value;
  return (struct gpio_desc *)&lines[i];
}
void p_put(struct gpio_desc *d) { ((test_line *)d)->held = false; }
int p_get_value(struct gpio_desc *d) { return ((test_line *)d)->value; }
void p_set_value(struct gpio_desc *d, int v) { ((test_line *)d)->value = v; }
int p_to_irq(struct gpio_desc *d) { return irq_zero ? 0 : first_irq + (int)((test_line *)d - lines); }

const struct gpio_line_provider provider = {p_get, p_put, p_get_value, p_set_value, p_to_irq};

// The input lines' interrupts: four lines of the dummy chip.
bool setup_provider(struct ktest *t) {
  memset(lines, 0, sizeof(lines));
  gets = 0;
  irq_zero = false;
  refuse = nullptr;
  if (first_irq < 0) {
    first_irq = __irq_alloc_descs(-1, 64, 4, -1, nullptr, nullptr);
    if (!KT_EXPECT_GE(t, first_irq, 0)) return false;
    for (int i = 0; i < 4; i++) irq_set_chip_and_handler((unsigned int)(first_irq + i), &dummy_irq_chip, handle_simple_irq);
  }
  gpio_set_line_provider(&provider);
  return true;
}

void raise(enum mctrl_gpio_idx line) {
  unsigned long flags;
  local_irq_save(flags);
  generic_handle_irq((unsigned int)(first_irq + (int)line));
  local_irq_restore(flags);
}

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
  if (!setup_provider(t)) return;
  static const char *const props[] = {"rts-gpios"};
  struct platform_device *pdev = device_with(props, 1);
  KT_ASSERT_TRUE(t, pdev != nullptr);
  static bound_uart b;
  b.init(&pdev->dev);
  struct mctrl_gpio_group *g = mctrl_gpio_init(&b.u, 0);
  KT_ASSERT_TRUE(t, !IS_ERR_OR_NULL(g));
  KT_EXPECT_EQ(t, gets, 1);
  KT_EXPECT_TRUE(t, mctrl_gpio_to_gpiod(g, UART_GPIO_RTS) == (struct gpio_desc *)&lines[UART_GPIO_RTS]);
  KT_EXPECT_EQ(t, lines[UART_GPIO_RTS].flags, (unsigned int)GPIOD_OUT_LOW);
  for (int irq : g->irq) KT_EXPECT_EQ(t, irq, 0);
  unsigned int bits = TIOCM_CTS | TIOCM_CAR | TIOCM_DTR;
  KT_EXPECT_EQ(t, mctrl_gpio_get(g, &bits), TIOCM_CTS | TIOCM_CAR | TIOCM_DTR);
  mctrl_gpio_set(g, TIOCM_RTS | TIOCM_DTR);
  KT_EXPECT_EQ(t, lines[UART_GPIO_RTS].value, 1);
  bits = 0;
  KT_EXPECT_EQ(t, mctrl_gpio_get_outputs(g, &bits), TIOCM_RTS);
  mctrl_gpio_set(g, TIOCM_DTR);
  KT_EXPECT_EQ(t, lines[UART_GPIO_RTS].value, 0);
  // A missing set does nothing.
  bits = TIOCM_RNG;
  KT_EXPECT_EQ(t, mctrl_gpio_get(nullptr, &bits), TIOCM_RNG);
  mctrl_gpio_set(nullptr, TIOCM_RTS);
  mctrl_gpio_enable_ms(nullptr);
  remove_device(pdev);
  KT_EXPECT_FALSE(t, lines[UART_GPIO_RTS].held);
  gpio_set_line_provider(nullptr);
}

// Every line: inputs read and their edges counted as the port's
// modem-status events (a ring counts on its rising edge only), interrupts
// enabled once however often modem status is switched on.
void test_all_lines(struct ktest *t) {
  if (!setup_provider(t)) return;
  static const char *const props[] = {"cts-gpios", "dsr-gpios", "dcd-gpios", "rng-gpios", "rts-gpios", "dtr-gpios"};
  struct platform_device *pdev = device_with(props, 6);
  KT_ASSERT_TRUE(t, pdev != nullptr);
  static bound_uart b;
  b.init(&pdev->dev);
  struct mctrl_gpio_group *g = mctrl_gpio_init(&b.u, 0);
  KT_ASSERT_TRUE(t, !IS_ERR_OR_NULL(g));
  KT_EXPECT_EQ(t, gets, 6);
  for (int i = 0; i < 4; i++) {
    KT_EXPECT_EQ(t, lines[i].flags, (unsigned int)GPIOD_IN);
    KT_EXPECT_EQ(t, g->irq[i], first_irq + i);
    struct irq_desc *desc = irq_to_desc((unsigned int)(first_irq + i));
    KT_EXPECT_TRUE(t, desc->action && desc->action->dev_id == g);
    KT_EXPECT_EQ(t, desc->depth, 1u);  // requested off
  }
  lines[UART_GPIO_CTS].value = 1;
  unsigned int bits = TIOCM_DSR | TIOCM_RTS;
  KT_EXPECT_EQ(t, mctrl_gpio_get(g, &bits), TIOCM_CTS | TIOCM_RTS);

  cap.start();
  mctrl_gpio_enable_ms(g);
  mctrl_gpio_enable_ms(g);
  cap.stop();
  KT_EXPECT_FALSE(t, cap.has("Unbalanced enable"));
  for (int i = 0; i < 4; i++) KT_EXPECT_EQ(t, irq_to_desc((unsigned int)(first_irq + i))->depth, 0u);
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
    lines[e.line].value = e.value;
    raise(e.line);
    const struct uart_line_counters &c = b.u.line_counters;
    if (!KT_EXPECT_EQ(t, c.rng, e.rng) || !KT_EXPECT_EQ(t, c.dsr, e.dsr) || !KT_EXPECT_EQ(t, c.dcd, e.dcd) ||
        !KT_EXPECT_EQ(t, c.cts, e.cts))
      ktest_note("after line %d to %d", (int)e.line, e.value);
  }

  mctrl_gpio_disable_ms(g);
  mctrl_gpio_disable_ms(g);
  for (int i = 0; i < 4; i++) KT_EXPECT_EQ(t, irq_to_desc((unsigned int)(first_irq + i))->depth, 1u);
  mctrl_gpio_free(&pdev->dev, g);
  for (int i = 0; i < 4; i++) KT_EXPECT_TRUE(t, irq_to_desc((unsigned int)(first_irq + i))->action == nullptr);
  for (const test_line &l : lines) KT_EXPECT_FALSE(t, l.held);
  remove_device(pdev);
  gpio_set_line_provider(nullptr);
}

// Failures come back as errors: a refused lookup, an input line without an
// interrupt (0 is none); an 8250 port whose lines fail is refused.
void test_failures(struct ktest *t) {
  static const struct {
    const char *refuse;
    bool irq_zero;
    int error;
    const char *message;
  } cases[] = {
      {"dtr", false, -EBUSY, nullptr},
      {nullptr, true, -EINVAL, "failed to find corresponding irq for cts (idx=0, err=0)"},
  };
  static const char *const props[] = {"cts-gpios", "dtr-gpios"};
  for (const auto &c : cases) {
    if (!setup_provider(t)) return;
    refuse = c.refuse;
    irq_zero = c.irq_zero;
    struct platform_device *pdev = device_with(props, 2);
    KT_ASSERT_TRUE(t, pdev != nullptr);
    static bound_uart b;
    b.init(&pdev->dev);
    cap.start();
    struct mctrl_gpio_group *g = mctrl_gpio_init(&b.u, 0);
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
  }
  gpio_set_line_provider(nullptr);
}

// An 8250 port on a device with modem lines: MCR writes reach the output
// lines, the input lines override what MSR says.
void test_8250_port(struct ktest *t) {
  if (!setup_provider(t)) return;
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
  KT_EXPECT_EQ(t, lines[UART_GPIO_RTS].value, 1);
  KT_EXPECT_EQ(t, lines[UART_GPIO_DTR].value, 1);
  serial8250_do_set_mctrl(&up->uart, TIOCM_DTR);
  KT_EXPECT_EQ(t, lines[UART_GPIO_RTS].value, 0);
  KT_EXPECT_EQ(t, lines[UART_GPIO_DTR].value, 1);
  lines[UART_GPIO_CTS].value = 0;
  unsigned int mctrl = serial8250_do_get_mctrl(&up->uart);
  KT_EXPECT_EQ(t, mctrl & (TIOCM_CTS | TIOCM_DSR), (unsigned int)TIOCM_DSR);
  serial8250_unregister_port(line);
  KT_EXPECT_TRUE(t, serial8250_get_port(line)->modem_gpios == nullptr);
  remove_device(pdev);
  gpio_set_line_provider(nullptr);
}

const struct ktest_case cases[] = {
    KTEST_CASE(test_rts_only),
    KTEST_CASE(test_all_lines),
    KTEST_CASE(test_failures),
    KTEST_CASE(test_8250_port),
};

}  // namespace

KTEST_SUITE(mctrl_gpio, cases);
