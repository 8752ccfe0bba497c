// The embedded controller on a register model of ports 0x62/0x66, behind
// the test SSDT's "PNP0C09" device, with the test ECDT (@tables) or
// without (@dsdt); the model answers from boot when those tables are
// there: the boot EC, transactions, the 16-bit burst access, the refused
// address 0x100, the three SCI_EVT clearing modes, the interrupt storm,
// query 0, transactions blocked for sleep, and a second EC without a GPE
// whose GpioInt on a test chip is its interrupt.
#include "nolvo/kernel.h"
#include "nolvo/acpi.h"
#include "nolvo/acpi_bus.h"
#include "nolvo/acpi_ec.h"
#include "nolvo/acpi_utils.h"
#include "nolvo/bitops.h"
#include "nolvo/dmi.h"
#include "nolvo/errno.h"
#include "nolvo/err.h"
#include "nolvo/interrupt.h"
#include "nolvo/irqdesc.h"
#include "nolvo/platform_device.h"
#include "nolvo/init.h"
#include "nolvo/ktest.h"
#include "nolvo/moduleparam.h"
#include "nolvo/sched.h"
#include "nolvo/string.h"
#include "nolvo/workqueue.h"
#include "../../gpio/tests/gpio_test_chip.h"

namespace {

constexpr u16 EC_DATA = 0x62, EC_SC = 0x66;
constexpr u16 EC1_SC = 0x67;  // the second EC (no GPE) shares the model
constexpr u32 EC_GPE = 0x0e;

// One port access as the model saw it, with the EC's query-pending flag at that moment.
struct access {
  char kind;  // 'S' status read, 'C' command, 'W' data write, 'R' data read
  u8 value;
  bool pending;
};

struct ec_model {
  u8 ram[256];
  u8 out;
  bool obf, burst, sci, stuck;
  bool burst_sets_bit;   // the burst acknowledgement sets the status's burst bit
  bool stick_after_cmd;  // IBF stays set after the next command
  char clear_at;         // SCI_EVT clears at the status read after the query command ('S'),
                         // at the command ('C') or at its byte's read ('R')
  bool armed;            // a status read is to clear it
  u8 cmd, stage, addr;
  u8 queue[8];
  u32 queued;
  u32 queries;  // query commands taken
  u32 accesses;
  struct access log[64];
  u32 nlog;
};
ec_model m;

bool pending_now() { return first_ec && test_bit(EC_FLAGS_QUERY_PENDING, &first_ec->flags); }

void note(char kind, u8 value) {
  m.accesses++;
  if (m.nlog < 64) m.log[m.nlog++] = {kind, value, pending_now()};
}

void sci_done() {
  if (!m.queued) m.sci = false;
}

u8 model_in(u16 port) {
  if (port == EC_SC || port == EC1_SC) {
    if (m.armed) {
      m.armed = false;
      sci_done();
    }
    u8 st = (u8)((m.obf ? ACPI_EC_FLAG_OBF : 0) | (m.stuck ? ACPI_EC_FLAG_IBF : 0) | (m.burst ? ACPI_EC_FLAG_BURST : 0) |
                 (m.sci ? ACPI_EC_FLAG_SCI : 0));
    note('S', st);
    return st;
  }
  u8 v = m.out;
  m.obf = false;
  note('R', v);
  if (m.cmd == ACPI_EC_COMMAND_QUERY && m.clear_at == 'R') sci_done();
  return v;
}

void model_out(u8 value, u16 port) {
  if (port == EC_SC || port == EC1_SC) {
    note('C', value);
    m.cmd = value;
    m.stage = 0;
    if (value == ACPI_EC_BURST_ENABLE) {
      m.out = 0x90;
      m.obf = true;
      if (m.burst_sets_bit) m.burst = true;
    } else if (value == ACPI_EC_BURST_DISABLE) {
      m.burst = false;
    } else if (value == ACPI_EC_COMMAND_QUERY) {
      m.queries++;
      m.out = m.queued ? m.queue[0] : 0;
      if (m.queued) memmove(m.queue, m.queue + 1, --m.queued);
      m.obf = true;
      if (m.clear_at == 'C') sci_done();
      m.armed = m.clear_at == 'S';
    }
    if (m.stick_after_cmd) m.stuck = true;
    return;
  }
  note('W', value);
  if (m.stage++ == 0) {
    m.addr = value;
    if (m.cmd == ACPI_EC_COMMAND_READ) {
      m.out = m.ram[m.addr];
      m.obf = true;
    }
  } else if (m.cmd == ACPI_EC_COMMAND_WRITE) {
    m.ram[m.addr] = value;
  }
}

const struct acpi_ec_port_access model_access = {model_in, model_out};

// The model stands in for the ports from boot when the test ECDT or the
// test SSDT with the EC is there.
bool test_table(const char *sig, u32 instance, const char *id) {
  struct acpi_table_header *h;
  if (acpi_get_table(sig, instance, &h)) return false;
  bool ours = !memcmp(h->oem_table_id, id, 8);
  acpi_put_table(h);
  return ours;
}

int __init ec_model_init(void) {
  bool ours = test_table("ECDT", 1, "NOLVECDT");
  for (u32 i = 1; i <= 4 && !ours; i++) ours = test_table("SSDT", i, "NOLVECSS");
  if (ours) {
    m.burst_sets_bit = true;
    m.clear_at = 'C';
    acpi_ec_io = &model_access;
    // On a machine with the clear-stale-events quirk the EC holds stale
    // events from before boot (SCI_EVT long gone): 5 (_Q05), 0x44 (no
    // handler) and 6 (no handler).
    if (dmi_match(DMI_SYS_VENDOR, "SAMSUNG ELECTRONICS CO., LTD.")) {
      static const u8 stale[] = {0x05, 0x44, 0x06};
      memcpy(m.queue, stale, sizeof(stale));
      m.queued = sizeof(stale);
    }
  }
  return 0;
}
arch_initcall(ec_model_init);

void reset_log() {
  m.nlog = 0;
  m.accesses = 0;
}

const struct kernel_param *param(const char *name) {
  for (const struct kernel_param *p = __start___param; p < __stop___param; p++)
    if (!strcmp(p->name, name)) return p;
  return nullptr;
}

u64 integer(const char *path) {
  u64 v = ~0ull;
  acpi_evaluate_integer(nullptr, path, nullptr, &v);
  return v;
}

bool gpe_enabled() {
  u32 st = 0;
  acpi_get_gpe_status(nullptr, EC_GPE, &st);
  return st & ACPI_EVENT_FLAG_ENABLED;
}

// An event: the model raises SCI_EVT with the values queued, the GPE handler runs.
void raise_event(const u8 *values, u32 n) {
  memcpy(m.queue, values, n);
  m.queued = n;
  m.sci = true;
  acpi_ec_gpe_handler(nullptr, EC_GPE, first_ec);
  acpi_ec_flush_work();
  acpi_ec_flush_work();
}

}  // namespace

// The boot EC, from the ECDT during acpi_init (@tables) or from the
// namespace's "PNP0C09" device (@dsdt), is the namespace device's EC, with
// its GPE handler; _REG ran once for each region.
static void t_boot_ec(struct ktest *t) {
  KT_ASSERT_TRUE(t, acpi_ec_io == &model_access);
  KT_ASSERT_TRUE(t, first_ec != nullptr);
  KT_EXPECT_TRUE(t, boot_ec == first_ec);
  acpi_handle h;
  KT_ASSERT_EQ(t, acpi_get_handle(nullptr, "\\_SB.EC0", &h), AE_OK);
  KT_EXPECT_TRUE(t, ec_get_handle() == h);
  KT_EXPECT_EQ(t, first_ec->command_addr, (unsigned long)EC_SC);
  KT_EXPECT_EQ(t, first_ec->data_addr, (unsigned long)EC_DATA);
  KT_EXPECT_EQ(t, first_ec->gpe, (int)EC_GPE);
  KT_EXPECT_TRUE(t, test_bit(EC_FLAGS_EVENT_HANDLER_INSTALLED, &first_ec->flags));
  KT_EXPECT_TRUE(t, test_bit(EC_FLAGS_QUERY_ENABLED, &first_ec->flags));
  KT_EXPECT_FALSE(t, first_ec->busy_polling);
  KT_EXPECT_TRUE(t, gpe_enabled());
  KT_EXPECT_EQ(t, integer("\\_SB.EC0.REGC"), 3ull);  // once for each of its three regions
  KT_EXPECT_EQ(t, integer("\\_SB.EC0.REGA"), 1ull);
  static const char *const names[] = {"acpi.ec_delay", "acpi.ec_max_queries", "acpi.ec_busy_polling",
                                      "acpi.ec_polling_guard", "acpi.ec_storm_threshold", "acpi.ec_freeze_events",
                                      "acpi.ec_no_wakeup", "acpi.ec_event_clearing"};
  for (const char *n : names) {
    const struct kernel_param *p = param(n);
    KT_EXPECT_TRUE(t, p != nullptr);
    if (p) KT_EXPECT_EQ(t, (u32)p->perm, 0644u);
  }
}

// Reads and writes through the exported calls and through AML fields.
static void t_transactions(struct ktest *t) {
  KT_ASSERT_TRUE(t, first_ec != nullptr);
  reset_log();
  KT_EXPECT_EQ(t, ec_write(0x20, 0x5a), 0);
  KT_EXPECT_EQ(t, m.ram[0x20], 0x5a);
  u8 v = 0;
  m.ram[0x21] = 0xc3;
  KT_EXPECT_EQ(t, ec_read(0x21, &v), 0);
  KT_EXPECT_EQ(t, v, 0xc3);
  KT_EXPECT_EQ(t, integer("\\_SB.EC0.EB20"), 0x5aull);
  u8 w[2] = {0x22, 0x77}, r = 0;
  KT_EXPECT_EQ(t, ec_transaction(ACPI_EC_COMMAND_WRITE, w, 2, nullptr, 0), 0);
  KT_EXPECT_EQ(t, m.ram[0x22], 0x77);
  KT_EXPECT_EQ(t, ec_transaction(ACPI_EC_COMMAND_READ, w, 1, &r, 1), 0);
  KT_EXPECT_EQ(t, r, 0x77);
  // A length without its buffer reaches no port.
  u32 before = m.accesses;
  KT_EXPECT_EQ(t, ec_transaction(ACPI_EC_COMMAND_READ, nullptr, 1, &r, 1), -EINVAL);
  KT_EXPECT_EQ(t, ec_transaction(ACPI_EC_COMMAND_READ, w, 1, nullptr, 1), -EINVAL);
  KT_EXPECT_EQ(t, m.accesses, before);
}

// A word field at 0x10: burst mode, two byte reads, and burst left only
// when the status shows it.
static void t_burst_16bit(struct ktest *t) {
  KT_ASSERT_TRUE(t, first_ec != nullptr);
  m.ram[0x10] = 0x34;
  m.ram[0x11] = 0x12;
  static const struct {
    bool sets_bit;
    u8 commands[4];
    u32 n;
  } cases[] = {
      {true, {ACPI_EC_BURST_ENABLE, ACPI_EC_COMMAND_READ, ACPI_EC_COMMAND_READ, ACPI_EC_BURST_DISABLE}, 4},
      {false, {ACPI_EC_BURST_ENABLE, ACPI_EC_COMMAND_READ, ACPI_EC_COMMAND_READ}, 3},
  };
  for (const auto &c : cases) {
    m.burst_sets_bit = c.sets_bit;
    reset_log();
    KT_EXPECT_EQ(t, integer("\\_SB.EC0.EW16"), 0x1234ull);
    u8 cmds[8], addrs[8];
    u32 nc = 0, na = 0;
    for (u32 i = 0; i < m.nlog; i++) {
      if (m.log[i].kind == 'C' && nc < 8) cmds[nc++] = m.log[i].value;
      if (m.log[i].kind == 'W' && na < 8) addrs[na++] = m.log[i].value;
    }
    KT_EXPECT_EQ(t, nc, c.n);
    for (u32 i = 0; i < nc && i < c.n; i++) KT_EXPECT_EQ(t, cmds[i], c.commands[i]);
    KT_EXPECT_EQ(t, na, 2u);
    if (na == 2) {
      KT_EXPECT_EQ(t, addrs[0], 0x10);
      KT_EXPECT_EQ(t, addrs[1], 0x11);
    }
    KT_EXPECT_FALSE(t, m.burst);
  }
  m.burst_sets_bit = true;
}

// Accesses past the EC's registers are refused without a port access: a
// byte at 0x100, and a word at 0xFF, whose second byte would wrap to 0.
static void t_address_0x100_refused(struct ktest *t) {
  KT_ASSERT_TRUE(t, first_ec != nullptr);
  static const char *const paths[] = {"\\_SB.EC0.ECHF", "\\_SB.EC0.EWFF"};
  for (const char *path : paths) {
    reset_log();
    u64 v;
    KT_EXPECT_NE(t, acpi_evaluate_integer(nullptr, path, nullptr, &v), AE_OK);
    KT_EXPECT_EQ(t, m.accesses, 0u);
  }
}

// The three clearing modes, on a query of value 5 (which runs _Q05), with
// the model clearing SCI_EVT as each mode assumes.  "status" clears the
// pending flag at the query command, so the status read before it (SCI_EVT
// still set) submits a second query, which reads 0; "query" clears it when
// the byte is read; "event" only at a status read after that.
static void t_event_clearing_modes(struct ktest *t) {
  KT_ASSERT_TRUE(t, first_ec != nullptr);
  const struct kernel_param *p = param("acpi.ec_event_clearing");
  KT_ASSERT_TRUE(t, p != nullptr);
  char buf[32];
  static const struct {
    const char *value;
    int ret;
    const char *shown;
  } settings[] = {
      {"statusXYZ", 0, "status\n"}, {"bogus", -EINVAL, "status\n"}, {"event", 0, "event\n"},
      {"queryy", 0, "query\n"},     {"stat", -EINVAL, "query\n"},
  };
  for (const auto &s : settings) {
    KT_EXPECT_EQ(t, p->ops->set(s.value, p), s.ret);
    KT_EXPECT_EQ(t, p->ops->get(buf, p), (int)strlen(s.shown));
    KT_EXPECT_STREQ(t, buf, s.shown);
  }
  static const struct {
    const char *mode;
    char clear_at;
    u32 queries;              // query commands
    bool pending_after_read;  // the flag still set at an access after the first query byte's read
  } modes[] = {{"status", 'S', 2, true}, {"query", 'C', 1, false}, {"event", 'R', 1, true}};
  for (const auto &c : modes) {
    KT_EXPECT_EQ(t, p->ops->set(c.mode, p), 0);
    m.clear_at = c.clear_at;
    u64 before = integer("\\_SB.EC0.Q05C");
    reset_log();
    const u8 five = 5;
    raise_event(&five, 1);
    KT_EXPECT_EQ(t, integer("\\_SB.EC0.Q05C"), before + 1);
    KT_EXPECT_FALSE(t, pending_now());
    KT_EXPECT_FALSE(t, m.sci);
    u32 cmd = m.nlog, read = m.nlog, queries = 0;
    for (u32 i = 0; i < m.nlog; i++) {
      if (m.log[i].kind == 'C' && m.log[i].value == ACPI_EC_COMMAND_QUERY && !queries++) cmd = i;
      if (m.log[i].kind == 'R' && cmd < i && read == m.nlog) read = i;
    }
    KT_ASSERT_LT(t, read, m.nlog);
    KT_EXPECT_EQ(t, m.log[read].value, 5);
    KT_EXPECT_EQ(t, queries, c.queries);
    bool later = false;
    for (u32 i = read + 1; i < m.nlog; i++) later |= m.log[i].pending;
    KT_EXPECT_EQ(t, later, c.pending_after_read);
    KT_EXPECT_TRUE(t, gpe_enabled());
  }
  p->ops->set("query", p);
  m.clear_at = 'C';
}

// Query 0 means no event: the loop ends and no method or handler runs.
static int count_calls(void *data) {
  (*(u32 *)data)++;
  return 0;
}

static void t_query_zero(struct ktest *t) {
  KT_ASSERT_TRUE(t, first_ec != nullptr);
  u32 calls = 0;
  KT_ASSERT_EQ(t, acpi_ec_add_query_handler(first_ec, 0, nullptr, count_calls, &calls), 0);
  KT_ASSERT_EQ(t, acpi_ec_add_query_handler(first_ec, 7, nullptr, count_calls, &calls), 0);
  u64 q5 = integer("\\_SB.EC0.Q05C");
  reset_log();
  raise_event(nullptr, 0);
  KT_EXPECT_EQ(t, calls, 0u);
  KT_EXPECT_EQ(t, integer("\\_SB.EC0.Q05C"), q5);
  KT_EXPECT_FALSE(t, pending_now());
  KT_EXPECT_EQ(t, first_ec->nr_pending_queries, 0ul);
  u32 queries = 0;
  for (u32 i = 0; i < m.nlog; i++) queries += m.log[i].kind == 'C' && m.log[i].value == ACPI_EC_COMMAND_QUERY;
  KT_EXPECT_EQ(t, queries, 1u);
  // A handler function runs for its value, and not once removed.
  const u8 seven = 7;
  raise_event(&seven, 1);
  KT_EXPECT_EQ(t, calls, 1u);
  acpi_ec_remove_query_handler(first_ec, 7);
  acpi_ec_remove_query_handler(first_ec, 0);
  raise_event(&seven, 1);
  KT_EXPECT_EQ(t, calls, 1u);
  KT_EXPECT_TRUE(t, gpe_enabled());
}

// Eight interrupts without progress during a transaction mask the EC's
// GPE; the end of the transaction unmasks it.
struct storm_read {
  struct work_item work;
  int ret;
  u8 value;
};

static void storm_read_fn(struct work_item *w) {
  struct storm_read *r = container_of(w, struct storm_read, work);
  r->ret = ec_read(0x30, &r->value);
}

static void t_interrupt_storm(struct ktest *t) {
  KT_ASSERT_TRUE(t, first_ec != nullptr);
  m.ram[0x30] = 0x9e;
  m.stick_after_cmd = true;
  static struct storm_read r;
  r.ret = 1;
  INIT_WORK(&r.work, storm_read_fn);
  queue_work(system_unbound_wq, &r.work);
  for (int i = 0; i < 100 && !m.stuck; i++) schedule_timeout_uninterruptible(1);
  KT_ASSERT_TRUE(t, m.stuck);
  m.stick_after_cmd = false;
  KT_EXPECT_TRUE(t, first_ec->curr != nullptr);
  for (u32 i = 1; i <= 8; i++) {
    acpi_ec_gpe_handler(nullptr, EC_GPE, first_ec);
    bool masked = test_bit(EC_FLAGS_EVENTS_MASKED, &first_ec->flags);
    KT_EXPECT_EQ(t, masked, i == 8);
    KT_EXPECT_EQ(t, gpe_enabled(), i < 8);
  }
  m.stuck = false;
  flush_work(&r.work);
  KT_EXPECT_EQ(t, r.ret, 0);
  KT_EXPECT_EQ(t, r.value, 0x9e);
  KT_EXPECT_FALSE(t, test_bit(EC_FLAGS_EVENTS_MASKED, &first_ec->flags));
  KT_EXPECT_TRUE(t, gpe_enabled());
}

// Transactions blocked for sleep: the EC stops, with queries off, and
// starts again for transactions.  (Runs last: queries stay off.)
static void t_sleep_blocking(struct ktest *t) {
  KT_ASSERT_TRUE(t, first_ec != nullptr);
  acpi_ec_block_transactions();
  KT_EXPECT_FALSE(t, test_bit(EC_FLAGS_STARTED, &first_ec->flags));
  KT_EXPECT_FALSE(t, test_bit(EC_FLAGS_QUERY_ENABLED, &first_ec->flags));
  KT_EXPECT_EQ(t, first_ec->reference_count, 1ul);  // the driver's reference stays
  reset_log();
  u8 v = 0;
  KT_EXPECT_EQ(t, ec_read(0x20, &v), -EINVAL);
  KT_EXPECT_EQ(t, m.accesses, 0u);
  acpi_ec_unblock_transactions();
  KT_EXPECT_TRUE(t, test_bit(EC_FLAGS_STARTED, &first_ec->flags));
  KT_EXPECT_EQ(t, first_ec->reference_count, 1ul);
  m.ram[0x20] = 0x42;
  KT_EXPECT_EQ(t, ec_read(0x20, &v), 0);
  KT_EXPECT_EQ(t, v, 0x42);
}

// The EC without a GPE: once its GpioInt's controller is there, the
// driver takes the line's interrupt as the shared "ACPI EC"; an edge on
// the line runs a step of the state machine, a storm of edges that move
// nothing masks the interrupt, and removal frees it.
static void t_gpio_interrupt(struct ktest *t) {
  acpi_handle h = nullptr, hc = nullptr;
  struct acpi_device *adev = nullptr, *ctl = nullptr;
  KT_ASSERT_TRUE(t, !acpi_get_handle(nullptr, "\\_SB.EC1", &h) && !acpi_bus_get_device(h, &adev));
  KT_ASSERT_TRUE(t, !acpi_get_handle(nullptr, "\\_SB.ECGC", &hc) && !acpi_bus_get_device(hc, &ctl));
  // Without the controller the driver's set-up was put off.
  KT_ASSERT_TRUE(t, adev->driver_data == nullptr);
  struct platform_device_params p = {};
  p.name = "kt-ecgc";
  p.id = -1;
  p.fwnode = &ctl->fwnode;
  struct platform_device *pdev = platform_device_register_full(&p);
  KT_ASSERT_TRUE(t, !IS_ERR(pdev));
  static gpio_test_chip chip;
  memset(&chip, 0, sizeof(chip));
  chip.with_irq = true;
  chip.set_config_result = -ENOTSUPP;
  if (KT_EXPECT_EQ(t, gpio_test_chip_add(&chip, "kt-ec", 8, -1, &pdev->dev), 0)) {
    device_attach(&adev->dev);
    struct acpi_ec *ec = (struct acpi_ec *)adev->driver_data;
    if (KT_EXPECT_TRUE(t, ec != nullptr)) {
      KT_EXPECT_EQ(t, ec->gpe, -1);
      KT_EXPECT_TRUE(t, test_bit(EC_FLAGS_EVENT_HANDLER_INSTALLED, &ec->flags));
      KT_EXPECT_FALSE(t, ec->busy_polling);
      int irq = ec->irq;
      struct irq_desc *desc = irq >= 0 ? irq_to_desc((unsigned int)irq) : nullptr;
      KT_ASSERT_TRUE(t, desc && desc->action);
      KT_EXPECT_STREQ(t, desc->action->name, "ACPI EC");
      KT_EXPECT_TRUE(t, desc->action->flags & IRQ_REQ_SHARED);
      // A rising edge: one step, which reads the status.
      reset_log();
      gpio_test_chip_drive(&chip, 4, 1);
      gpio_test_chip_drive(&chip, 4, 0);
      KT_EXPECT_EQ(t, m.nlog, 1u);
      KT_EXPECT_EQ(t, m.log[0].kind, 'S');
      // A transaction the EC does not take (IBF stays set): eight edges mask the interrupt.
      struct transaction tr = {};
      tr.command = ACPI_EC_COMMAND_READ;
      unsigned long flags;
      m.stuck = true;
      spin_lock_irqsave(&ec->lock, flags);
      ec->curr = &tr;
      spin_unlock_irqrestore(&ec->lock, flags);
      for (int i = 0; i < 8; i++) {
        gpio_test_chip_drive(&chip, 4, 1);
        gpio_test_chip_drive(&chip, 4, 0);
      }
      KT_EXPECT_EQ(t, (u32)tr.irq_count, 8u);
      KT_EXPECT_TRUE(t, test_bit(EC_FLAGS_EVENTS_MASKED, &ec->flags));
      reset_log();
      gpio_test_chip_drive(&chip, 4, 1);
      gpio_test_chip_drive(&chip, 4, 0);
      KT_EXPECT_EQ(t, m.accesses, 0u);
      spin_lock_irqsave(&ec->lock, flags);
      ec->curr = nullptr;
      spin_unlock_irqrestore(&ec->lock, flags);
      m.stuck = false;
      // Removal frees the interrupt.
      device_release_driver(&adev->dev);
      KT_EXPECT_TRUE(t, adev->driver_data == nullptr);
      KT_EXPECT_TRUE(t, desc->action == nullptr);
    }
    gpio_test_chip_remove(&chip);
  }
  platform_device_unregister(pdev);
}

static const struct ktest_case acpi_ec_cases[] = {
    KTEST_CASE(t_boot_ec),
    KTEST_CASE(t_transactions),
    KTEST_CASE(t_burst_16bit),
    KTEST_CASE(t_address_0x100_refused),
    KTEST_CASE(t_event_clearing_modes),
    KTEST_CASE(t_query_zero),
    KTEST_CASE(t_interrupt_storm),
    KTEST_CASE(t_sleep_blocking),
    KTEST_CASE(t_gpio_interrupt),
};
KTEST_SUITE_CONFIGURED(acpi_ec, acpi_ec_cases);

// The clear-stale-events quirk (a Samsung machine): the driver's set-up
// queries the EC until it answers 0, a value without a handler counting as
// cleared, so no stale event is left behind it; the handled one ran its
// _Q05, and the quirk's "status" clearing is in force.
static void t_stale_events_cleared(struct ktest *t) {
  KT_ASSERT_TRUE(t, acpi_ec_io == &model_access);
  KT_ASSERT_TRUE(t, first_ec != nullptr);
  acpi_ec_flush_work();
  KT_EXPECT_EQ(t, m.queued, 0u);
  KT_EXPECT_EQ(t, m.queries, 4u);  // three events, then the 0 that ends the loop
  KT_EXPECT_EQ(t, integer("\\_SB.EC0.Q05C"), 1ull);
  KT_EXPECT_EQ(t, ec_event_clearing, (unsigned int)ACPI_EC_EVT_TIMING_STATUS);
  KT_EXPECT_FALSE(t, pending_now());
}

static const struct ktest_case acpi_ec_stale_cases[] = {
    KTEST_CASE(t_stale_events_cleared),
};
KTEST_SUITE_CONFIGURED(acpi_ec_stale, acpi_ec_stale_cases);
KTEST_CONFIG(acpi_ec_stale, "samsung",
             "-smbios 'type=1,manufacturer=SAMSUNG ELECTRONICS CO.,, LTD.' -acpitable file=@BUILD@/ec-test-ssdt.aml "
             "-acpitable file=@BUILD@/ec-test-ecdt.aml",
             "");
KTEST_CONFIG(acpi_ec, "tables", "-acpitable file=@BUILD@/ec-test-ssdt.aml -acpitable file=@BUILD@/ec-test-ecdt.aml", "");
KTEST_CONFIG(acpi_ec, "dsdt", "-acpitable file=@BUILD@/ec-test-ssdt.aml", "");
