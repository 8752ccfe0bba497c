// The processor driver, fans and thermal zones over the processor SSDT
// (tools/make-proc-ssdt.py) on pc: QEMU's processor gets its idle states,
// T-states and P-states from the SSDT's methods, whose throttling and
// performance ports (and a P_CNT for the duty-cycle method) are a register
// model here; a test cpufreq driver registers the P-state record; the
// fans are cooling devices; the zone "acpitz" reads its trips and binds
// the fans and the processor.
#include "nolvo/kernel.h"
#include "nolvo/acpi.h"
#include "nolvo/acpi_bus.h"
#include "nolvo/acpi_event.h"
#include "nolvo/acpi_processor.h"
#include "nolvo/acpi_thermal.h"
#include "nolvo/acpi_utils.h"
#include "nolvo/cpufreq.h"
#include "nolvo/cpuidle.h"
#include "nolvo/delay.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/iomap.h"
#include "nolvo/notifier.h"
#include "nolvo/power_supply.h"
#include "nolvo/ioport.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"
#include "nolvo/thermal.h"
#include "nolvo/tick.h"
#include "../../base/tests/device_fixture.h"

namespace {

// Ports 0xD20 (T-state control, 0xD21 its status), 0xD28 (P-state
// control, 0xD29 its status) and 0xD30 (a 32-bit P_CNT): each status
// port reads back what its control port was last given.
constexpr unsigned long MODEL_PORT = 0xD20, MODEL_LEN = 0x18;
u32 ports[MODEL_LEN];

u32 model_read(struct iomap_model *, unsigned long offset, unsigned int width) {
  if (offset == 0x01 || offset == 0x09) return ports[offset - 1] & 0xFF;
  if (width == 4) return ports[offset];
  return ports[offset] & (width == 1 ? 0xFFu : 0xFFFFu);
}
void model_write(struct iomap_model *, unsigned long offset, u32 val, unsigned int) { ports[offset] = val; }

struct iomap_model proc_model = {IORESOURCE_IO, MODEL_PORT, MODEL_LEN, (void *)(PIO_OFFSET + MODEL_PORT), model_read,
                                 model_write};

bool ours() {
  bool found = false;
  for (u32 i = 1; i <= 4 && !found; i++) {
    struct acpi_table_header *h;
    if (acpi_get_table("SSDT", i, &h)) continue;
    found = !memcmp(h->oem_table_id, "NOLVPROC", 8);
    acpi_put_table(h);
  }
  return found;
}

int proc_model_init(void) { return ours() ? iomap_model_add(&proc_model) : 0; }
arch_initcall(proc_model_init);

char cap_buf[4096];
struct ktest_capture capture_rec;
void cap_start() { ktest_capture_begin(&capture_rec, cap_buf, sizeof(cap_buf)); }
void cap_stop() { ktest_capture_end(&capture_rec); }
bool cap_has(const char *needle) { return strstr(cap_buf, needle) != nullptr; }
int cap_count(const char *needle) {
  int n = 0;
  for (const char *p = strstr(cap_buf, needle); p; p = strstr(p + 1, needle)) n++;
  return n;
}

acpi_handle handle_at(const char *path) {
  acpi_handle h = nullptr;
  return acpi_get_handle(nullptr, path, &h) ? nullptr : h;
}

struct acpi_device *adev_at(const char *path) {
  acpi_handle h = handle_at(path);
  struct acpi_device *adev;
  return h && !acpi_bus_get_device(h, &adev) ? adev : nullptr;
}

void call(const char *path, u64 value) { acpi_execute_simple_method(nullptr, path, value); }

u64 integer_at(const char *path) {
  u64 v = ~0ull;
  acpi_evaluate_integer(nullptr, path, nullptr, &v);
  return v;
}

// A processor record for one of the SSDT's processor-like objects.
void fake_processor(struct acpi_processor *pr, const char *path) {
  memset(pr, 0, sizeof(*pr));
  pr->handle = handle_at(path);
  pr->id = 0;
}

// ---- idle states ----------------------------------------------------------------------------------

// _CST: C1 as fixed hardware (no MWAIT here: HLT) and C2 as a port read;
// the driver has POLL, C1 and C2, and entering each counts.
void t_idle_states(struct ktest *t) {
  struct cpuidle_driver *drv = cpuidle_get_driver();
  KT_ASSERT_TRUE(t, drv == &acpi_idle_driver);
  KT_EXPECT_STREQ(t, drv->name, "acpi_idle");
  KT_ASSERT_EQ(t, drv->state_count, 3);
  static const struct {
    const char *name, *desc;
    u32 latency, residency;
  } want[] = {{"POLL", "CPUIDLE CORE POLL IDLE", 0, 0}, {"C1", "ACPI HLT", 1, 2}, {"C2", "ACPI IOPORT 0xd14", 20, 40}};
  for (int i = 0; i < 3; i++) {
    KT_EXPECT_STREQ(t, drv->states[i].name, want[i].name);
    KT_EXPECT_STREQ(t, drv->states[i].desc, want[i].desc);
    KT_EXPECT_EQ(t, drv->states[i].exit_latency, want[i].latency);
    KT_EXPECT_EQ(t, drv->states[i].target_residency, want[i].residency);
  }
  KT_EXPECT_EQ(t, drv->safe_state_index, 2);
  KT_EXPECT_TRUE(t, drv->states[1].enter_s2idle == nullptr);
  KT_EXPECT_TRUE(t, drv->states[2].enter_s2idle != nullptr);
  struct acpi_processor *pr = acpi_processor_of_cpu(0);
  KT_ASSERT_TRUE(t, pr != nullptr);
  KT_EXPECT_EQ(t, pr->flags.has_cst, 1);
  KT_EXPECT_EQ(t, pr->flags.power, 1);
  KT_EXPECT_EQ(t, pr->power.count, 2);
  struct cpuidle_device *dev = cpuidle_get_cpu_device();
  KT_ASSERT_TRUE(t, dev != nullptr);
  u64 before[3];
  u64 want_count[3] = {0, 0, 0};
  for (int i = 0; i < 3; i++) before[i] = dev->states_usage[i].usage;
  for (int i = 0; i < 3; i++) {
    for (int n = 0; n < 3; n++) {
      local_irq_disable();
      // C2 stops the local timer. When the local timer's event expired during
      // the last C2 visit and the broadcast interrupt has not run yet, the
      // broadcast refuses the next entry and C1 (the fallback) is entered.
      // A refused entry leaves the processor in the one-shot broadcast set
      // without an exit, so an entry right after it is let through.
      bool waiting = (*bc_get_oneshot_mask() & 1) != 0;
      int expect = (i == 2 && tick_broadcast_expired_check() && !waiting) ? 1 : i;
      int entered = cpuidle_enter_state(dev, drv, i);
      KT_EXPECT_EQ(t, entered, expect);
      want_count[expect]++;
    }
  }
  for (int i = 0; i < 3; i++) KT_EXPECT_GE(t, dev->states_usage[i].usage, before[i] + want_count[i]);
  KT_EXPECT_GE(t, want_count[2], 1u);
}

// The table checks on objects that are not the running processor.
void t_idle_tables(struct ktest *t) {
  struct acpi_processor pr;
  // Latencies out of order: C2 200 before C3 50 end as C2 50, C3 200.
  fake_processor(&pr, "\\_SB.PRC2");
  cap_start();
  int ret = acpi_processor_get_power_info(&pr);
  cap_stop();
  KT_ASSERT_EQ(t, ret, 0);
  KT_EXPECT_TRUE(t, cap_has("ACPI: FW issue: working around C-state latencies out of order"));
  KT_EXPECT_EQ(t, pr.power.states[2].type, 2);
  KT_EXPECT_EQ(t, pr.power.latency[2], 50u);
  KT_EXPECT_EQ(t, pr.power.states[3].type, 3);
  KT_EXPECT_EQ(t, pr.power.latency[3], 200u);
  KT_EXPECT_EQ(t, pr.power.states[3].valid, 1);
  KT_EXPECT_EQ(t, pr.power.count, 3);

  // max_cstate 1 keeps only C1.
  unsigned int saved_max = max_cstate;
  max_cstate = 1;
  fake_processor(&pr, "\\_SB.PRC2");
  acpi_processor_get_power_info(&pr);
  max_cstate = saved_max;
  KT_EXPECT_EQ(t, pr.power.states[1].valid, 1);
  KT_EXPECT_EQ(t, pr.power.states[2].valid, 0);
  KT_EXPECT_EQ(t, pr.power.count, 1);

  // Without _CST the FADT's P_LVL2 latency decides C2.
  static const struct {
    u16 c2_latency;
    bool valid;
  } fadt[] = {{101, false}, {100, true}, {1, true}};
  u16 saved_c2 = acpi_gbl_FADT.c2_latency, saved_c3 = acpi_gbl_FADT.c3_latency;
  for (const auto &c : fadt) {
    acpi_gbl_FADT.c2_latency = c.c2_latency;
    acpi_gbl_FADT.c3_latency = 2000;
    fake_processor(&pr, "\\_SB.PRC3");
    pr.pblk = 0xD30;
    KT_EXPECT_EQ(t, acpi_processor_get_power_info(&pr), 0);
    KT_EXPECT_EQ(t, pr.flags.has_cst, 0);
    KT_EXPECT_EQ(t, pr.power.states[2].valid, c.valid ? 1 : 0);
    KT_EXPECT_EQ(t, pr.power.states[2].address, c.valid ? 0xD34ull : 0ull);
    KT_EXPECT_EQ(t, pr.power.states[3].valid, 0);
    KT_EXPECT_STREQ(t, pr.power.states[1].desc, "ACPI HLT");
  }
  acpi_gbl_FADT.c2_latency = saved_c2;
  acpi_gbl_FADT.c3_latency = saved_c3;
  // No _CST and no processor block: no states.
  fake_processor(&pr, "\\_SB.PRC3");
  KT_EXPECT_EQ(t, acpi_processor_get_power_info(&pr), -ENODEV);
}

// C3 entry on a register model: 0xD40 PM1 status (bus-master status bit
// 0x10, write 1 to clear), 0xD44 PM2 control (bit 0 arbitration off),
// 0xD46 the C3 state's port and 0xD50 a legacy bus-master status block
// (its bytes at 0xD52 and 0xD5A).  The log spells each step: S status
// cleared, A arbitration turned off, a turned on, E the C3 port read
// with arbitration off, e with it on.  With `nest` the port read enters
// the state once more, as a second processor joining in C3 would.
constexpr unsigned long C3_PORT = 0xD40, C3_LEN = 0x20;
struct {
  u32 pm1_sts, pm2;
  u8 legacy[2];
  bool nest;
  struct cpuidle_device *dev;
  struct cpuidle_driver *drv;
  char log[32];
  int len;
} c3;

void c3_log(char c) {
  if (c3.len < (int)sizeof(c3.log) - 1) c3.log[c3.len++] = c;
  c3.log[c3.len] = 0;
}

u32 c3_read(struct iomap_model *, unsigned long offset, unsigned int) {
  switch (offset) {
  case 0x00: return c3.pm1_sts;
  case 0x04: return c3.pm2;
  case 0x06:
    c3_log(c3.pm2 & 1 ? 'E' : 'e');
    if (c3.nest) {
      c3.nest = false;
      c3.drv->states[2].enter(c3.dev, c3.drv, 2);
    }
    return 0;
  case 0x12: return c3.legacy[0];
  case 0x1A: return c3.legacy[1];
  default: return 0;
  }
}

void c3_write(struct iomap_model *, unsigned long offset, u32 val, unsigned int) {
  if (offset == 0x00 && (val & 0x10) && (c3.pm1_sts & 0x10)) {
    c3.pm1_sts &= ~0x10u;
    c3_log('S');
  } else if (offset == 0x04) {
    c3_log(val & 1 ? 'A' : 'a');
    c3.pm2 = val;
  }
}

struct iomap_model c3_model = {IORESOURCE_IO, C3_PORT, C3_LEN, (void *)(PIO_OFFSET + C3_PORT), c3_read, c3_write};

// The running processor's C2 (driver state 2) turned into a C3 on the
// model's port, with the fixed hardware moved onto the model, for the
// driver's own enter and suspend-to-idle slots.
void t_idle_c3_bus_master(struct ktest *t) {
  struct acpi_processor *pr = acpi_processor_of_cpu(0);
  struct cpuidle_device *dev = cpuidle_get_cpu_device();
  struct cpuidle_driver *drv = &acpi_idle_driver;
  KT_ASSERT_TRUE(t, pr && dev && cpuidle_get_driver() == drv);
  KT_ASSERT_EQ(t, drv->state_count, 3);
  KT_ASSERT_EQ(t, drv->safe_state_index, 2);
  KT_ASSERT_TRUE(t, drv->states[2].enter && drv->states[2].enter_s2idle);
  KT_ASSERT_EQ(t, iomap_model_add(&c3_model), 0);

  struct acpi_processor_cx *cx = &pr->power.states[2];
  const struct acpi_processor_cx saved_cx = *cx;
  const struct acpi_processor_flags_set saved_flags = pr->flags;
  const struct acpi_table_fadt saved_fadt = acpi_gbl_FADT;
  const u32 saved_bmisx = acpi_processor_errata.piix4_bmisx;
  cx->type = 3;
  cx->entry_method = 0;
  cx->address = C3_PORT + 6;
  acpi_gbl_FADT.pm1a_event_block = C3_PORT;
  acpi_gbl_FADT.pm1b_event_block = 0;
  acpi_gbl_FADT.pm1_event_length = 4;
  acpi_gbl_FADT.pm2_control_block = C3_PORT + 4;
  acpi_gbl_FADT.pm2_control_length = 1;

  static const struct {
    const char *what;
    bool s2idle, nest;
    u8 bm_check, bm_control, skip;
    u32 sts;
    u32 bmisx;
    u8 legacy0, legacy1;
    int safe;  // the driver's safe state, -1 none
    int ret;
    const char *log;
    u32 sts_after;
  } steps[] = {
      {"quiet bus, arbitration", false, false, 1, 1, 0, 0, 0, 0, 0, 2, 2, "AEa", 0},
      {"second processor in C3: arbitration stays off", false, true, 1, 1, 0, 0, 0, 0, 0, 2, 2, "AEEaa", 0},
      {"quiet bus, no arbitration control", false, false, 1, 0, 0, 0, 0, 0, 0, 2, 2, "e", 0},
      {"status set: safe state", false, false, 1, 1, 0, 0x10, 0, 0, 0, 2, 2, "Se", 0},
      {"legacy port busy: safe state", false, false, 1, 1, 0, 0, C3_PORT + 0x10, 0, 1, 2, 2, "e", 0},
      {"legacy port bit 1 only: quiet", false, false, 1, 1, 0, 0, C3_PORT + 0x10, 2, 0, 2, 2, "AEa", 0},
      {"state skips the check", false, false, 1, 1, 1, 0x10, 0, 0, 0, 2, 2, "AEa", 0x10},
      {"status set, no safe state", false, false, 1, 1, 0, 0x10, 0, 0, 0, -1, -EBUSY, "S", 0},
      {"no bus-master check", false, false, 0, 0, 0, 0x10, 0, 0, 0, 2, 2, "e", 0x10},
      {"suspend to idle skips the check", true, false, 1, 1, 0, 0x10, 0, 0, 0, 2, 0, "AEa", 0x10},
      {"suspend to idle, no check", true, false, 0, 0, 0, 0x10, 0, 0, 0, 2, 0, "e", 0x10},
  };
  for (const auto &s : steps) {
    memset(&c3, 0, sizeof(c3));
    c3.nest = s.nest;
    c3.dev = dev;
    c3.drv = drv;
    c3.pm1_sts = s.sts;
    c3.legacy[0] = s.legacy0;
    c3.legacy[1] = s.legacy1;
    acpi_processor_errata.piix4_bmisx = s.bmisx;
    pr->flags.bm_check = s.bm_check;
    pr->flags.bm_control = s.bm_control;
    cx->bm_sts_skip = s.skip;
    drv->safe_state_index = s.safe;
    unsigned long flags = arch_local_irq_save();
    int ret = s.s2idle ? drv->states[2].enter_s2idle(dev, drv, 2) : drv->states[2].enter(dev, drv, 2);
    arch_local_irq_restore(flags);
    drv->safe_state_index = 2;
    ktest_note("%s", s.what);
    KT_EXPECT_EQ(t, ret, s.ret);
    KT_EXPECT_STREQ(t, c3.log, s.log);
    KT_EXPECT_EQ(t, c3.pm1_sts, s.sts_after);
    KT_EXPECT_EQ(t, c3.pm2 & 1, 0u);
    KT_EXPECT_EQ(t, cx->bm_sts_skip, s.skip);
  }

  acpi_processor_errata.piix4_bmisx = saved_bmisx;
  acpi_gbl_FADT = saved_fadt;
  pr->flags = saved_flags;
  *cx = saved_cx;
  iomap_model_remove(&c3_model);
}

// ---- T-states -------------------------------------------------------------------------------------------

void t_throttling(struct ktest *t) {
  struct acpi_processor *pr = acpi_processor_of_cpu(0);
  KT_ASSERT_TRUE(t, pr != nullptr);
  KT_ASSERT_EQ(t, pr->flags.throttling, 1);
  KT_EXPECT_EQ(t, pr->throttling.state_count, 8u);
  KT_EXPECT_EQ(t, pr->throttling.state, 0u);
  KT_EXPECT_EQ(t, pr->throttling.control_register.address, 0xD20ull);
  KT_EXPECT_EQ(t, pr->throttling.shared_type, (unsigned int)DOMAIN_COORD_TYPE_SW_ALL);
  KT_EXPECT_EQ(t, acpi_processor_set_throttling(pr, 3, false), 0);
  KT_EXPECT_EQ(t, ports[0], 3u);
  pr->throttling.state = 0;
  KT_EXPECT_EQ(t, acpi_processor_get_throttling(pr), 0);
  KT_EXPECT_EQ(t, pr->throttling.state, 3u);
  KT_EXPECT_EQ(t, acpi_processor_set_throttling(pr, 8, false), -EINVAL);
  KT_EXPECT_EQ(t, acpi_processor_set_throttling(pr, -1, false), -EINVAL);
  // _TPC 2: T1 is set as T2.
  KT_EXPECT_EQ(t, acpi_processor_set_throttling(pr, 0, false), 0);
  call("\\_SB.CPUS.C000.STPC", 2);
  KT_EXPECT_EQ(t, acpi_processor_tstate_has_changed(pr), 0);
  KT_EXPECT_EQ(t, pr->throttling.state, 2u);
  KT_EXPECT_EQ(t, acpi_processor_set_throttling(pr, 1, false), 0);
  KT_EXPECT_EQ(t, pr->throttling.state, 2u);
  KT_EXPECT_EQ(t, ports[0], 2u);
  // Back to 0 from T2: T0, or the thermal floor when one holds.
  static const struct {
    int floor;
    unsigned int state;
  } back[] = {{0, 0}, {1, 1}};
  for (const auto &b : back) {
    call("\\_SB.CPUS.C000.STPC", 2);
    acpi_processor_tstate_has_changed(pr);
    KT_EXPECT_EQ(t, pr->throttling.state, 2u);
    pr->limit.thermal_tx = b.floor;
    call("\\_SB.CPUS.C000.STPC", 0);
    KT_EXPECT_EQ(t, acpi_processor_tstate_has_changed(pr), 0);
    KT_EXPECT_EQ(t, pr->throttling.state, b.state);
    pr->limit.thermal_tx = 0;
  }
  // Off line: the state is checked first, then the throttling flag.
  acpi_processor_reevaluate_tstate(pr, true);
  KT_EXPECT_EQ(t, acpi_processor_set_throttling(pr, 8, false), -EINVAL);
  KT_EXPECT_EQ(t, acpi_processor_set_throttling(pr, 1, false), -ENODEV);
  acpi_processor_reevaluate_tstate(pr, false);
  KT_EXPECT_EQ(t, pr->flags.throttling, 1);
  // A limit past the table is refused.
  call("\\_SB.CPUS.C000.STPC", 8);
  KT_EXPECT_EQ(t, acpi_processor_tstate_has_changed(pr), -EINVAL);
  call("\\_SB.CPUS.C000.STPC", 0);
  acpi_processor_tstate_has_changed(pr);
  acpi_processor_set_throttling(pr, 0, false);
  KT_EXPECT_EQ(t, pr->throttling.state, 0u);
}

// The duty-cycle method on the model's P_CNT (a _TSS with a zero
// frequency sends PRC2 there).
void t_throttling_fadt(struct ktest *t) {
  struct acpi_processor pr;
  fake_processor(&pr, "\\_SB.PRC2");
  pr.throttling_address = 0xD30;
  pr.duty_offset = 1;
  pr.duty_width = 3;
  ports[0x10] = 0;
  cap_start();
  int ret = acpi_processor_get_throttling_info(&pr);
  cap_stop();
  KT_ASSERT_EQ(t, ret, 0);
  KT_EXPECT_TRUE(t, cap_has("ACPI: Invalid _TSS data: freq is zero"));
  KT_ASSERT_EQ(t, pr.flags.throttling, 1);
  KT_EXPECT_EQ(t, pr.throttling.state_count, 8u);
  KT_EXPECT_EQ(t, pr.throttling.states[1].performance, 875);
  KT_EXPECT_EQ(t, acpi_processor_set_throttling(&pr, 3, false), 0);
  KT_EXPECT_EQ(t, ports[0x10], (5u << 1) | 0x10u);
  pr.throttling.state = 0;
  KT_EXPECT_EQ(t, acpi_processor_get_throttling(&pr), 0);
  KT_EXPECT_EQ(t, pr.throttling.state, 3u);
  // The read claimed the six P_CNT ports, and they stay claimed.
  struct resource *claim = request_region(0xD30, 6, "probe");
  KT_EXPECT_TRUE(t, claim == nullptr);
  if (claim) release_region(0xD30, 6);
  ports[0x10] |= 0x100;  // other bits stay
  KT_EXPECT_EQ(t, acpi_processor_set_throttling(&pr, 0, false), 0);
  KT_EXPECT_EQ(t, ports[0x10], (5u << 1) | 0x100u);
  // An empty _TSS is no table: the duty-cycle method, here without a P_CNT.
  fake_processor(&pr, "\\_SB.PRC4");
  cap_start();
  ret = acpi_processor_get_throttling_info(&pr);
  cap_stop();
  KT_EXPECT_EQ(t, ret, 0);
  KT_EXPECT_TRUE(t, cap_has("ACPI: Invalid _TSS data"));
  KT_EXPECT_EQ(t, pr.flags.throttling, 0);
  KT_EXPECT_EQ(t, pr.throttling.state_count, 0u);
  KT_EXPECT_EQ(t, acpi_processor_set_throttling(&pr, 0, false), -ENODEV);
  // The duty field may not reach bit 4.
  fake_processor(&pr, "\\_SB.PRC2");
  pr.throttling_address = 0xD30;
  pr.duty_offset = 2;
  pr.duty_width = 3;
  cap_start();
  ret = acpi_processor_get_throttling_info(&pr);
  cap_stop();
  KT_EXPECT_EQ(t, ret, 0);
  KT_EXPECT_TRUE(t, cap_has("ACPI: duty_cycle spans bit 4"));
  KT_EXPECT_EQ(t, pr.flags.throttling, 0);
  KT_EXPECT_EQ(t, acpi_processor_set_throttling(&pr, 1, false), -ENODEV);
  // _PTC and _TSS without _TPC: the duty-cycle method, here without a
  // P_CNT.  No T-states, on line again too (no P_CNT at port 0 is read).
  fake_processor(&pr, "\\_SB.PRC5");
  KT_EXPECT_EQ(t, acpi_processor_get_throttling_info(&pr), 0);
  KT_EXPECT_EQ(t, pr.flags.throttling, 0);
  KT_EXPECT_EQ(t, pr.throttling.state_count, 0u);
  acpi_processor_reevaluate_tstate(&pr, false);
  KT_EXPECT_EQ(t, pr.flags.throttling, 0);
  kfree(pr.throttling.states_tss);
}

// ---- P-states and the test cpufreq driver ----------------------------------------------------------------

struct acpi_processor_performance test_perf;
struct cpufreq_frequency_table test_table[5];

int testdrv_init(struct cpufreq_policy *policy) {
  int ret = acpi_processor_register_performance(&test_perf, policy->cpu);
  if (ret) return ret;
  unsigned int i;
  for (i = 0; i < test_perf.state_count && i < 4; i++)
    test_table[i] = {0, i, (unsigned int)(test_perf.states[i].core_frequency * 1000)};
  test_table[i] = {0, 0, CPUFREQ_TABLE_END};
  cpufreq_generic_init(policy, test_table, 10000);
  return 0;
}
int testdrv_exit(struct cpufreq_policy *policy) {
  acpi_processor_unregister_performance(policy->cpu);
  return 0;
}
int testdrv_target_index(struct cpufreq_policy *, unsigned int index) {
  void *p = ioport_map(test_perf.control_register.address, 1);
  iowrite8((u8)test_perf.states[index].control, p);
  ioport_unmap(p);
  return 0;
}
unsigned int testdrv_get(unsigned int) {
  void *p = ioport_map(test_perf.status_register.address, 1);
  u8 v = ioread8(p);
  ioport_unmap(p);
  for (unsigned int i = 0; i < test_perf.state_count; i++)
    if (test_perf.states[i].status == v) return (unsigned int)(test_perf.states[i].core_frequency * 1000);
  return 0;
}

struct cpufreq_driver testdrv = {
    .name = "acpi-pstate-tst",
    .init = testdrv_init,
    .verify = cpufreq_generic_frequency_table_verify,
    .target_index = testdrv_target_index,
    .get = testdrv_get,
    .bios_limit = acpi_processor_get_bios_limit,
    .exit = testdrv_exit,
};

s32 ceiling(unsigned int cpu) {
  struct cpufreq_policy *policy = cpufreq_cpu_get(cpu);
  if (!policy) return -1;
  s32 v = freq_qos_read_value(&policy->constraints, FREQ_QOS_MAX);
  cpufreq_cpu_put(policy);
  return v;
}

void t_pstates_and_cooling(struct ktest *t) {
  struct acpi_processor *pr = acpi_processor_of_cpu(0);
  KT_ASSERT_TRUE(t, pr != nullptr && pr->cdev != nullptr);
  struct thermal_cooling_device *cdev = pr->cdev;
  KT_EXPECT_STREQ(t, cdev->type, "Processor");
  unsigned long max = 0, cur = 9;
  // Without cpufreq the cooling states are the T-states.
  KT_ASSERT_TRUE(t, cpufreq_cpu_get_raw(0) == nullptr);
  KT_EXPECT_EQ(t, cdev->ops->get_max_state(cdev, &max), 0);
  KT_EXPECT_EQ(t, max, 7ul);
  KT_EXPECT_EQ(t, cdev->ops->set_cur_state(cdev, 3), 0);
  KT_EXPECT_EQ(t, pr->throttling.state, 3u);
  KT_EXPECT_EQ(t, cdev->ops->get_cur_state(cdev, &cur), 0);
  KT_EXPECT_EQ(t, cur, 3ul);
  KT_EXPECT_EQ(t, cdev->ops->set_cur_state(cdev, 8), -EINVAL);
  KT_EXPECT_EQ(t, cdev->ops->set_cur_state(cdev, 0), 0);

  memset(&test_perf, 0, sizeof(test_perf));
  KT_ASSERT_EQ(t, cpufreq_register_driver(&testdrv), 0);
  KT_ASSERT_TRUE(t, pr->performance == &test_perf);
  KT_EXPECT_EQ(t, test_perf.state_count, 4u);
  KT_EXPECT_EQ(t, test_perf.states[2].core_frequency, 1600ull);
  KT_EXPECT_EQ(t, test_perf.control_register.address, 0xD28ull);
  KT_EXPECT_TRUE(t, pr->thermal_req.qos != nullptr);
  KT_EXPECT_TRUE(t, pr->perflib_req.qos != nullptr);
  KT_EXPECT_EQ(t, ceiling(0), (s32)0x7FFFFFFF);  // both requests at no limit
  unsigned int limit = 0;
  KT_EXPECT_EQ(t, acpi_processor_get_bios_limit(0, &limit), 0);
  KT_EXPECT_EQ(t, limit, 2400000u);

  // With cpufreq: three frequency steps, then the T-states.
  KT_EXPECT_EQ(t, cdev->ops->get_max_state(cdev, &max), 0);
  KT_EXPECT_EQ(t, max, 10ul);
  static const struct {
    unsigned long state;
    int step;
    unsigned int tstate;
    s32 ceiling;
  } steps[] = {{5, 3, 2, 960000}, {3, 3, 0, 960000}, {10, 3, 7, 960000}, {2, 2, 0, 1440000}, {0, 0, 0, 2400000}};
  for (const auto &s : steps) {
    KT_EXPECT_EQ(t, cdev->ops->set_cur_state(cdev, s.state), 0);
    KT_EXPECT_EQ(t, acpi_processor_thermal_step(0), s.step);
    KT_EXPECT_EQ(t, pr->throttling.state, s.tstate);
    KT_EXPECT_EQ(t, ceiling(0), s.ceiling);
    KT_EXPECT_EQ(t, cdev->ops->get_cur_state(cdev, &cur), 0);
    KT_EXPECT_EQ(t, cur, s.state);
  }
  // Setting state 2 while throttled at T3 returns to T0.
  KT_EXPECT_EQ(t, cdev->ops->set_cur_state(cdev, 6), 0);
  KT_EXPECT_EQ(t, pr->throttling.state, 3u);
  KT_EXPECT_EQ(t, cdev->ops->set_cur_state(cdev, 2), 0);
  KT_EXPECT_EQ(t, pr->throttling.state, 0u);
  KT_EXPECT_EQ(t, ceiling(0), (s32)1440000);
  KT_EXPECT_EQ(t, cdev->ops->set_cur_state(cdev, 0), 0);

  // _PPC through the performance notification: 2 sets the third state's
  // ceiling; 4 (past the table) leaves it and gives no BIOS limit.
  static const struct {
    u64 ppc;
    s32 ceiling;
    int bios;
    unsigned int limit;
  } ppcs[] = {{2, 1600000, 0, 1600000}, {4, 1600000, -ENODEV, 0}, {0, 2400000, 0, 2400000}};
  for (const auto &p : ppcs) {
    call("\\_SB.CPUS.C000.SPPC", p.ppc);
    acpi_processor_driver_notify(pr, 0x80);
    KT_EXPECT_EQ(t, pr->performance_platform_limit, (int)p.ppc);
    KT_EXPECT_EQ(t, ceiling(0), p.ceiling);
    limit = 0;
    KT_EXPECT_EQ(t, acpi_processor_get_bios_limit(0, &limit), p.bios);
    KT_EXPECT_EQ(t, limit, p.limit);
  }
  // A second record for the same CPU is refused.
  struct acpi_processor_performance other = {};
  KT_EXPECT_EQ(t, acpi_processor_register_performance(&other, 0), -EBUSY);
  KT_EXPECT_EQ(t, cpufreq_unregister_driver(&testdrv), 0);
  KT_EXPECT_TRUE(t, pr->performance == nullptr);
  KT_EXPECT_TRUE(t, pr->thermal_req.qos == nullptr);
  KT_EXPECT_TRUE(t, pr->perflib_req.qos == nullptr);
  KT_EXPECT_EQ(t, acpi_processor_get_bios_limit(0, &limit), -ENODEV);
  KT_EXPECT_EQ(t, cdev->ops->get_max_state(cdev, &max), 0);
  KT_EXPECT_EQ(t, max, 7ul);
}

// _PSS with a zero second frequency keeps the other three in order.
void t_pss_checks(struct ktest *t) {
  struct acpi_processor pr;
  fake_processor(&pr, "\\_SB.PRC2");
  struct acpi_processor_performance perf = {};
  pr.performance = &perf;
  cap_start();
  int ret = acpi_processor_get_performance_info(&pr);
  cap_stop();
  KT_ASSERT_EQ(t, ret, 0);
  KT_EXPECT_EQ(t, cap_count("Invalid BIOS _PSS frequency found for processor 0: 0x0 MHz"), 1);
  KT_ASSERT_EQ(t, perf.state_count, 3u);
  KT_EXPECT_EQ(t, perf.states[0].core_frequency, 2400ull);
  KT_EXPECT_EQ(t, perf.states[1].core_frequency, 1600ull);
  KT_EXPECT_EQ(t, perf.states[2].core_frequency, 800ull);
  KT_EXPECT_EQ(t, perf.states[1].control, 2ull);
  kfree(perf.states);
  // No _PCT: -19; no record: -22.
  fake_processor(&pr, "\\_SB.PRC3");
  pr.performance = &perf;
  KT_EXPECT_EQ(t, acpi_processor_get_performance_info(&pr), -ENODEV);
  pr.performance = nullptr;
  KT_EXPECT_EQ(t, acpi_processor_get_performance_info(&pr), -EINVAL);
}

// ---- fans ------------------------------------------------------------------------------------------------------

void t_fans(struct ktest *t) {
  struct thermal_cooling_device *f0 = acpi_fan_cooling_device(adev_at("\\_SB.FAN0"));
  struct thermal_cooling_device *f1 = acpi_fan_cooling_device(adev_at("\\_SB.FAN1"));
  struct thermal_cooling_device *f2 = acpi_fan_cooling_device(adev_at("\\_SB.FAN2"));
  KT_ASSERT_TRUE(t, f0 && f1 && f2);
  KT_EXPECT_STREQ(t, f0->type, "Fan");
  unsigned long max = 0, cur = 9;
  // The 1.0 fan: off in D3cold, on through its power resource.
  KT_EXPECT_EQ(t, f0->ops->get_max_state(f0, &max), 0);
  KT_EXPECT_EQ(t, max, 1ul);
  KT_EXPECT_EQ(t, f0->ops->get_cur_state(f0, &cur), 0);
  KT_EXPECT_EQ(t, cur, 0ul);
  KT_EXPECT_EQ(t, integer_at("\\_SB.SQ"), 0ull);
  KT_EXPECT_EQ(t, f0->ops->set_cur_state(f0, 1), 0);
  KT_EXPECT_EQ(t, f0->ops->get_cur_state(f0, &cur), 0);
  KT_EXPECT_EQ(t, cur, 1ul);
  KT_EXPECT_EQ(t, integer_at("\\_SB.SQ"), 1ull);
  KT_EXPECT_EQ(t, f0->ops->set_cur_state(f0, 2), -EINVAL);
  KT_EXPECT_EQ(t, f0->ops->set_cur_state(f0, 0), 0);
  KT_EXPECT_EQ(t, integer_at("\\_SB.SQ"), 0ull);
  KT_EXPECT_EQ(t, f0->ops->get_cur_state(f0, &cur), 0);
  KT_EXPECT_EQ(t, cur, 0ul);

  // The 4.0 fans: states by speed, _FSL with the state's control.
  KT_EXPECT_EQ(t, f1->ops->get_max_state(f1, &max), 0);
  KT_EXPECT_EQ(t, max, 2ul);
  call("\\_SB.FAN1._FSL", 50);  // the zone, below all trips, had set state 0
  KT_EXPECT_EQ(t, f1->ops->get_cur_state(f1, &cur), 0);
  KT_EXPECT_EQ(t, cur, 1ul);
  KT_EXPECT_EQ(t, f1->ops->set_cur_state(f1, 2), 0);
  KT_EXPECT_EQ(t, integer_at("\\_SB.FAN1.FSL1"), 100ull);
  KT_EXPECT_EQ(t, f1->ops->get_cur_state(f1, &cur), 0);
  KT_EXPECT_EQ(t, cur, 2ul);
  KT_EXPECT_EQ(t, f1->ops->set_cur_state(f1, 3), -EINVAL);
  static const struct {
    struct thermal_cooling_device *cdev;
    const char *fsl;
    u64 control;
    int ret;
    unsigned long state;
  } controls[] = {
      {f1, "\\_SB.FAN1._FSL", 0, 0, 0},  {f1, "\\_SB.FAN1._FSL", 70, -EINVAL, 9}, {f2, "\\_SB.FAN2._FSL", 70, 0, 1},
      {f2, "\\_SB.FAN2._FSL", 100, 0, 2}, {f2, "\\_SB.FAN2._FSL", 10, 0, 0},
  };
  for (const auto &c : controls) {
    call(c.fsl, c.control);
    cur = 9;
    KT_EXPECT_EQ(t, c.cdev->ops->get_cur_state(c.cdev, &cur), c.ret);
    KT_EXPECT_EQ(t, cur, c.state);
  }
  call("\\_SB.FAN1._FSL", 50);
  device_fixture::sysfs_view v;
  KT_EXPECT_STREQ(t, v.read("bus/acpi/devices/PNP0C0B:01/state0"), "0:2:0:not-defined:0\n");
  KT_EXPECT_STREQ(t, v.read("bus/acpi/devices/PNP0C0B:01/state1"), "50:1:1500:3000:200\n");
  KT_EXPECT_STREQ(t, v.read("bus/acpi/devices/PNP0C0B:01/state2"), "100:0:3000:5000:500\n");
  KT_EXPECT_FALSE(t, device_fixture::sys_exists(v.mnt, "bus/acpi/devices/PNP0C0B:00/state0"));
  KT_EXPECT_TRUE(t, device_fixture::sys_exists(v.mnt, "devices/platform/PNP0C0B:01/thermal_cooling"));
}

// ---- the AC adapter ----------------------------------------------------------------------------------------------

struct ac_event_log {
  struct notifier_block nb;
  int count;
  u32 type, data;
  char bus_id[8];
} ac_events;

int ac_event(struct notifier_block *, unsigned long, void *data) {
  struct acpi_bus_event *e = (struct acpi_bus_event *)data;
  if (strcmp(e->device_class, "ac_adapter")) return NOTIFY_DONE;
  ac_events.type = e->type;
  ac_events.data = e->data;
  strscpy(ac_events.bus_id, e->bus_id, sizeof(ac_events.bus_id));
  WRITE_ONCE(ac_events.count, ac_events.count + 1);
  return NOTIFY_OK;
}

int ac_online(struct power_supply *psy) {
  union power_supply_propval v = {};
  int ret = power_supply_get_property(psy, POWER_SUPPLY_PROP_ONLINE, &v);
  return ret ? ret : v.intval;
}

// _PSR gives "online"; Notify 0x80 re-reads it and tells the notifier
// chain; the "GK45" quirk reports on line without _PSR.
void t_ac(struct ktest *t) {
  struct acpi_device *adev = adev_at("\\_SB.ADP1");
  KT_ASSERT_TRUE(t, adev != nullptr);
  KT_EXPECT_STREQ(t, adev->pnp.device_class, "ac_adapter");
  KT_EXPECT_STREQ(t, adev->pnp.device_name, "AC Adapter");
  struct power_supply *psy = power_supply_get_by_name("ADP1");
  KT_ASSERT_TRUE(t, psy != nullptr);
  KT_EXPECT_EQ(t, (int)psy->desc->type, (int)POWER_SUPPLY_TYPE_MAINS);
  KT_EXPECT_EQ(t, ac_online(psy), 1);
  union power_supply_propval v = {};
  KT_EXPECT_EQ(t, power_supply_get_property(psy, POWER_SUPPLY_PROP_STATUS, &v), -EINVAL);
  ac_events.nb.notifier_call = ac_event;
  register_acpi_notifier(&ac_events.nb);
  static const int states[] = {0, 1};
  for (int st : states) {
    int before = READ_ONCE(ac_events.count);
    call("\\_SB.ADP1.SPSR", (u64)st);
    for (int i = 0; i < 100 && READ_ONCE(ac_events.count) == before; i++) msleep(10);
    KT_EXPECT_EQ(t, READ_ONCE(ac_events.count), before + 1);
    KT_EXPECT_EQ(t, ac_events.type, 0x80u);
    KT_EXPECT_EQ(t, ac_events.data, (u32)st);
    KT_EXPECT_EQ(t, ac_online(psy), st);
  }
  unregister_acpi_notifier(&ac_events.nb);
  device_fixture::sysfs_view view;
  KT_EXPECT_STREQ(t, view.read("class/power_supply/ADP1/online"), "1\n");
  KT_EXPECT_STREQ(t, view.read("class/power_supply/ADP1/type"), "Mains\n");
  call("\\_SB.ADP1.SPSR", 0);
  KT_EXPECT_STREQ(t, view.read("class/power_supply/ADP1/online"), "0\n");
  acpi_ac_set_only(true);
  KT_EXPECT_EQ(t, ac_online(psy), 1);
  acpi_ac_set_only(false);
  KT_EXPECT_EQ(t, ac_online(psy), 0);
  call("\\_SB.ADP1.SPSR", 1);
  power_supply_put(psy);
}

// ---- the thermal zone --------------------------------------------------------------------------------------------

struct acpi_thermal_zone *zone() {
  struct acpi_device *adev = adev_at("\\_TZ.TZ00");
  return adev ? acpi_thermal_zone_of(adev) : nullptr;
}

void t_zone(struct ktest *t) {
  struct acpi_thermal_zone *tz = zone();
  KT_ASSERT_TRUE(t, tz && tz->thermal_zone);
  struct thermal_zone_device *z = tz->thermal_zone;
  KT_EXPECT_STREQ(t, z->type, "acpitz");
  KT_EXPECT_EQ(t, z->trip_count, 6);
  KT_EXPECT_EQ(t, tz->kelvin_offset, 273200);
  KT_EXPECT_EQ(t, z->passive_delay_ms, 1000);
  KT_EXPECT_EQ(t, z->polling_delay_ms, 0);
  static const struct {
    enum thermal_trip_type type;
    int temp;
  } trips[] = {{THERMAL_TRIP_CRITICAL, 100000}, {THERMAL_TRIP_HOT, 90000}, {THERMAL_TRIP_PASSIVE, 80000},
               {THERMAL_TRIP_ACTIVE, 60000},    {THERMAL_TRIP_ACTIVE, 50000}, {THERMAL_TRIP_ACTIVE, 40000}};
  for (int i = 0; i < 6; i++) {
    enum thermal_trip_type type;
    int temp;
    KT_EXPECT_EQ(t, z->ops->get_trip_type(z, i, &type), 0);
    KT_EXPECT_EQ(t, (int)type, (int)trips[i].type);
    KT_EXPECT_EQ(t, z->ops->get_trip_temp(z, i, &temp), 0);
    KT_EXPECT_EQ(t, temp, trips[i].temp);
  }
  enum thermal_trip_type type;
  int temp;
  KT_EXPECT_EQ(t, z->ops->get_trip_type(z, 6, &type), -EINVAL);
  KT_EXPECT_EQ(t, z->ops->get_trip_type(z, -1, &type), -EINVAL);
  KT_EXPECT_EQ(t, z->ops->get_crit_temp(z, &temp), 0);
  KT_EXPECT_EQ(t, temp, 100000);
  KT_EXPECT_EQ(t, z->ops->get_temp(z, &temp), 0);
  KT_EXPECT_EQ(t, temp, 30000);
  // The bindings: the processor on the passive trip, a fan on each active one.
  struct acpi_processor *pr = acpi_processor_of_cpu(0);
  KT_EXPECT_TRUE(t, get_thermal_instance(z, pr->cdev, 2) != nullptr);
  KT_EXPECT_TRUE(t, get_thermal_instance(z, acpi_fan_cooling_device(adev_at("\\_SB.FAN0")), 3) != nullptr);
  KT_EXPECT_TRUE(t, get_thermal_instance(z, acpi_fan_cooling_device(adev_at("\\_SB.FAN1")), 4) != nullptr);
  KT_EXPECT_TRUE(t, get_thermal_instance(z, acpi_fan_cooling_device(adev_at("\\_SB.FAN2")), 5) != nullptr);
  KT_EXPECT_TRUE(t, get_thermal_instance(z, acpi_fan_cooling_device(adev_at("\\_SB.FAN0")), 4) == nullptr);
  // Trends: the passive formula for critical, hot and passive trips;
  // an active trip below the temperature only.
  enum thermal_trend trend;
  tz->last_temperature = tz->temperature;
  KT_EXPECT_EQ(t, z->ops->get_trend(z, 0, &trend), 0);
  KT_EXPECT_EQ(t, (int)trend, (int)THERMAL_TREND_DROPPING);  // 3 x (3032 - 3532)
  tz->last_temperature = tz->temperature - 1000;
  KT_EXPECT_EQ(t, z->ops->get_trend(z, 2, &trend), 0);
  KT_EXPECT_EQ(t, (int)trend, (int)THERMAL_TREND_RAISING);  // 2 x 1000 - 1500
  KT_EXPECT_EQ(t, z->ops->get_trend(z, 3, &trend), -EINVAL);
  KT_EXPECT_EQ(t, z->ops->get_trend(z, 5, &trend), -EINVAL);  // 30 C is not above 40 C
  unsigned long saved_tc1 = tz->trips.passive.tc1, saved_tc2 = tz->trips.passive.tc2;
  tz->trips.passive.tc1 = tz->trips.passive.tc2 = 0;
  KT_EXPECT_EQ(t, z->ops->get_trend(z, 0, &trend), 0);
  KT_EXPECT_EQ(t, (int)trend, (int)THERMAL_TREND_STABLE);
  tz->trips.passive.tc1 = saved_tc1;
  tz->trips.passive.tc2 = saved_tc2;
  tz->last_temperature = tz->temperature;
}

void t_zone_conversions(struct ktest *t) {
  static const struct {
    long c, dk;
  } c2k[] = {{90, 3632}, {110, 3832}, {60, 3332}, {0, 2732}, {-1, 2722}, {-274, -9}, {-273, 2}};
  for (const auto &c : c2k) KT_EXPECT_EQ(t, celsius_to_deci_kelvin(c.c), c.dk);
  static const struct {
    bool valid;
    unsigned long crt;
    int offset, reported;
  } offsets[] = {{true, 3731, 273100, 100000}, {true, 3732, 273200, 100000}, {false, 3731, 273200, 99900},
                 {true, 2736, 273100, 500}};
  for (const auto &o : offsets) {
    struct acpi_thermal_zone tz = {};
    tz.trips.critical.valid = o.valid;
    tz.trips.critical.temperature = o.crt;
    int offset = acpi_thermal_kelvin_offset(&tz);
    KT_EXPECT_EQ(t, offset, o.offset);
    KT_EXPECT_EQ(t, (int)(o.crt * 100) - offset, o.reported);
  }
}

// The start-up parameters read again on the live zone, then restored.
void t_zone_parameters(struct ktest *t) {
  struct acpi_thermal_zone *tz = zone();
  KT_ASSERT_TRUE(t, tz != nullptr);
  static const struct {
    int crt;
    unsigned long critical;
    bool valid;
    const char *log;
  } crts[] = {{90, 3632, true, nullptr}, {110, 3832, true, "ACPI: Critical threshold 110 C"}, {-1, 0, false, nullptr},
              {0, 3732, true, nullptr}};
  for (const auto &c : crts) {
    crt = c.crt;
    cap_start();
    acpi_thermal_trips_update(tz, ACPI_TRIPS_UPDATE_CRITICAL);
    cap_stop();
    KT_EXPECT_EQ(t, tz->trips.critical.valid, c.valid);
    if (c.valid) KT_EXPECT_EQ(t, tz->trips.critical.temperature, c.critical);
    KT_EXPECT_EQ(t, cap_has("Critical threshold"), c.log != nullptr);
    if (c.log) KT_EXPECT_TRUE(t, cap_has(c.log));
  }
  crt = 0;
  // _AC3 is missing: with act 60 level 2 takes min(level 1, 60 C).
  act = 60;
  acpi_thermal_trips_update(tz, ACPI_TRIPS_UPDATE_ALL);
  KT_EXPECT_EQ(t, tz->trips.active[2].temperature, 3232ul);
  KT_EXPECT_FALSE(t, tz->trips.active[3].valid);
  act = -1;
  struct acpi_thermal_zone copy = *tz;
  copy.trips.active[0].valid = false;
  acpi_thermal_trips_update(&copy, ACPI_TRIPS_UPDATE_ALL);
  KT_EXPECT_FALSE(t, copy.trips.active[0].valid);
  act = 0;
  acpi_thermal_trips_update(tz, ACPI_TRIPS_UPDATE_ALL);
  KT_EXPECT_EQ(t, tz->trips.active[2].temperature, 3132ul);
  KT_EXPECT_TRUE(t, tz->trips.active[2].valid);
  // A devices refresh that finds the same lists reports nothing.
  cap_start();
  acpi_thermal_notify(tz->device, 0x82);
  flush_workqueue(acpi_thermal_queue());
  cap_stop();
  KT_EXPECT_FALSE(t, cap_has("changed"));
  KT_EXPECT_TRUE(t, tz->trips.passive.valid);
  // The critical notice answers 1 only with critical actions disabled.
  KT_EXPECT_EQ(t, acpi_thermal_trip_notify(tz, THERMAL_TRIP_CRITICAL), 0);
  KT_EXPECT_EQ(t, acpi_thermal_trip_notify(tz, THERMAL_TRIP_HOT), 0);
}

// A zone with only a hot trip; its _CRT of 2732 is not a critical trip,
// 2733 is; without _AC0 no active level, whatever "act" says.
void t_zone_hot_only(struct ktest *t) {
  struct acpi_device *adev = adev_at("\\_TZ.TZ01");
  struct acpi_thermal_zone *tz = adev ? acpi_thermal_zone_of(adev) : nullptr;
  KT_ASSERT_TRUE(t, tz && tz->thermal_zone);
  struct thermal_zone_device *z = tz->thermal_zone;
  KT_EXPECT_EQ(t, z->trip_count, 1);
  enum thermal_trip_type type;
  int temp;
  KT_EXPECT_EQ(t, z->ops->get_trip_type(z, 0, &type), 0);
  KT_EXPECT_EQ(t, (int)type, (int)THERMAL_TRIP_HOT);
  KT_EXPECT_EQ(t, z->ops->get_trip_temp(z, 0, &temp), 0);
  KT_EXPECT_EQ(t, temp, 90000);
  KT_EXPECT_EQ(t, z->ops->get_crit_temp(z, &temp), -EINVAL);
  KT_EXPECT_EQ(t, z->ops->get_trip_type(z, 1, &type), -EINVAL);
  // The refreshes run on a copy, so the live zone keeps its trips.
  struct acpi_thermal_zone copy = *tz;
  static const struct {
    u64 crt;
    bool valid;
    bool logged;
  } crts[] = {{2732, false, true}, {2733, true, false}, {0, false, true}};
  for (const auto &c : crts) {
    call("\\_TZ.TZ01.SCRT", c.crt);
    cap_start();
    acpi_thermal_trips_update(&copy, ACPI_TRIPS_UPDATE_CRITICAL);
    cap_stop();
    KT_EXPECT_EQ(t, copy.trips.critical.valid, c.valid);
    KT_EXPECT_EQ(t, cap_has("[Firmware Bug]: Invalid critical threshold ("), c.logged);
    if (c.crt == 2732) KT_EXPECT_TRUE(t, cap_has("Invalid critical threshold (2732)"));
  }
  call("\\_TZ.TZ01.SCRT", 2732);
  act = 60;
  acpi_thermal_trips_update(&copy, ACPI_TRIPS_UPDATE_ALL);
  act = 0;
  for (int i = 0; i < ACPI_THERMAL_MAX_ACTIVE; i++) KT_EXPECT_FALSE(t, copy.trips.active[i].valid);
  KT_EXPECT_FALSE(t, copy.trips.passive.valid);
  KT_EXPECT_TRUE(t, copy.trips.hot.valid);
}

// The check work: a third one while two are under way returns at once.
void t_zone_checks(struct ktest *t) {
  struct acpi_thermal_zone *tz = zone();
  KT_ASSERT_TRUE(t, tz != nullptr);
  KT_EXPECT_EQ(t, atomic_read(&tz->thermal_check_count), 3);
  atomic_set(&tz->thermal_check_count, 1);
  int before = tz->thermal_zone->temperature;
  call("\\_TZ.TZ00.STMP", 2732 + 350);
  flush_workqueue(acpi_thermal_queue());
  acpi_thermal_run_check(tz);
  KT_EXPECT_EQ(t, atomic_read(&tz->thermal_check_count), 1);
  KT_EXPECT_EQ(t, tz->thermal_zone->temperature, before);
  atomic_set(&tz->thermal_check_count, 3);
  acpi_thermal_run_check(tz);
  KT_EXPECT_EQ(t, atomic_read(&tz->thermal_check_count), 3);
  KT_EXPECT_EQ(t, tz->thermal_zone->temperature, 35000);
  call("\\_TZ.TZ00.STMP", 2732 + 300);
  flush_workqueue(acpi_thermal_queue());
}

// Past _AC0 the fan of _AL0 turns on, and off again below it.
void t_zone_fan(struct ktest *t) {
  struct acpi_thermal_zone *tz = zone();
  struct thermal_cooling_device *f0 = acpi_fan_cooling_device(adev_at("\\_SB.FAN0"));
  KT_ASSERT_TRUE(t, tz && f0);
  static const struct {
    u64 dk;
    unsigned long state;
  } steps[] = {{2732 + 650, 1}, {2732 + 300, 0}};
  for (const auto &s : steps) {
    call("\\_TZ.TZ00.STMP", s.dk);
    unsigned long cur = 9;
    for (int i = 0; i < 100; i++) {
      flush_workqueue(acpi_thermal_queue());
      f0->ops->get_cur_state(f0, &cur);
      if (cur == s.state) break;
      msleep(20);
    }
    KT_EXPECT_EQ(t, cur, s.state);
  }
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_idle_states),       KTEST_CASE(t_idle_tables), KTEST_CASE(t_idle_c3_bus_master), KTEST_CASE(t_throttling),
    KTEST_CASE(t_throttling_fadt),   KTEST_CASE(t_pstates_and_cooling), KTEST_CASE(t_pss_checks),
    KTEST_CASE(t_fans),              KTEST_CASE(t_ac),          KTEST_CASE(t_zone),        KTEST_CASE(t_zone_conversions),
    KTEST_CASE(t_zone_parameters),   KTEST_CASE(t_zone_checks), KTEST_CASE(t_zone_fan),
    KTEST_CASE(t_zone_hot_only),
};

}  // namespace

KTEST_SUITE_CONFIGURED(acpi_processor, cases);
KTEST_CONFIG(acpi_processor, "pc", "-acpitable file=@BUILD@/proc-test-ssdt.aml", "");
