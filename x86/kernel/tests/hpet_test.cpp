// The HPET: the block QEMU provides as tick device and clock source, the
// period bounds, the minimum programming distance, and the RTC emulation's
// periodic count and lost-interrupt accounting.
#include "nolvo/kernel.h"
#include "nolvo/clocksource.h"
#include "nolvo/i8253.h"
#include "nolvo/ktest.h"
#include "nolvo/rtc.h"
#include "nolvo/tick.h"
#include "nolvo/x86/apic.h"
#include "nolvo/x86/hpet.h"
#include "nolvo/x86/timer.h"
#include "nolvo/ktest_exports.h"

static void t_block_and_tick(struct ktest *t) {
  KT_ASSERT_TRUE(t, is_hpet_enabled());
  // QEMU's block counts at 100 MHz (10,000,000 fs) with three channels.
  KT_EXPECT_EQ(t, hpet_reg_read(HPET_PERIOD), 10000000u);
  KT_EXPECT_EQ(t, hpet_frequency, 100000000u);
  KT_EXPECT_GE(t, hpet_channels_count(), 3u);
  KT_EXPECT_EQ(t, hpet_reg_read(HPET_CFG) & 3u, 3u);
  KT_ASSERT_TRUE(t, global_clock_event != nullptr);
  KT_EXPECT_STREQ(t, global_clock_event->name, "hpet");
  // It carries the tick, or waits as the broadcast device beside the
  // local timer.
  struct clockevent_device *tick_dev = tick_slot_get()->device;
  if (tick_dev == &lapic_clockevent)
    KT_EXPECT_TRUE(t, bc_get_device()->device == global_clock_event);
  else
    KT_EXPECT_TRUE(t, tick_dev == global_clock_event);
  u32 a = hpet_reg_read(HPET_COUNTER);
  u32 b = hpet_reg_read(HPET_COUNTER);
  KT_EXPECT_NE(t, a, b);
}

static void t_period_bounds(struct ktest *t) {
  static const struct {
    u32 fs;
    bool ok;
  } cases[] = {{99999, false}, {100000, true}, {10000000, true}, {100000000, true}, {100000001, false}, {0, false}};
  for (const auto &c : cases) KT_EXPECT_EQ(t, hpet_period_ok(c.fs), c.ok);
}

static void t_next_event_distance(struct ktest *t) {
  // Channel 2 is unused: its interrupt stays off while its comparator moves.
  KT_ASSERT_GE(t, hpet_channels_count(), 3u);
  KT_EXPECT_EQ(t, hpet_reg_read(HPET_Tn_CFG(2)) & HPET_TN_ENABLE, 0u);
  KT_EXPECT_EQ(t, hpet_channel_next_event(2, 100), -ETIME);
  // Ten seconds ahead at 100 MHz: no stall of a loaded host between the
  // comparator's write and the counter's read passes it (10 ms did).
  KT_EXPECT_EQ(t, hpet_channel_next_event(2, 1u << 30), 0);
}

static void t_rtc_periodic(struct ktest *t) {
  hpet_rtc_set_periodic(2, 1, 0);
  KT_EXPECT_EQ(t, hpet_rtc_pie_limit(), 32u);
  hpet_rtc_state_reset(RTC_PIE, 32);
  struct cmos_fields none = {};
  int produced_at = -1, produced = 0;
  for (int i = 1; i <= 64; i++) {
    if (hpet_rtc_flags_for(&none, false) & RTC_PF) {
      produced++;
      if (produced_at < 0) produced_at = i;
    }
  }
  KT_EXPECT_EQ(t, produced_at, 32);
  KT_EXPECT_EQ(t, produced, 2);
  // Update interrupts: the first second seen only starts the count.
  hpet_rtc_state_reset(RTC_UIE, 0);
  struct cmos_fields s1 = {0x10}, s2 = {0x11};
  KT_EXPECT_EQ(t, hpet_rtc_flags_for(&s1, true), 0ul);
  KT_EXPECT_EQ(t, hpet_rtc_flags_for(&s1, true), 0ul);
  KT_EXPECT_EQ(t, hpet_rtc_flags_for(&s2, true), (unsigned long)RTC_UF);
  hpet_rtc_state_reset(0, 0);
}

static void t_rtc_lost_interrupts(struct ktest *t) {
  static const struct {
    u32 cmp, counter, delta;
    int lost;
    u32 cmp_after;
  } cases[] = {
      {0, 250, 100, 2, 300},           // three advances to get ahead: two lost
      {0, 50, 100, 0, 100},
      {0xffffff00u, 0x10, 0x100, 1, 0x100},  // across the wrap
  };
  for (const auto &c : cases) {
    u32 cmp = c.cmp;
    KT_EXPECT_EQ(t, hpet_rtc_advance(&cmp, c.counter, c.delta), c.lost);
    KT_EXPECT_EQ(t, cmp, c.cmp_after);
  }
}

// The RTC driver, built as a module, reaches the emulation through these.
static void t_hpet_exported(struct ktest *t) {
  static const struct ktest_export exports[] = {
      KTEST_EXPORT(is_hpet_enabled),         KTEST_EXPORT(hpet_register_irq_handler),
      KTEST_EXPORT(hpet_unregister_irq_handler), KTEST_EXPORT(hpet_set_alarm_time),
      KTEST_EXPORT(hpet_set_periodic_freq),  KTEST_EXPORT(hpet_set_rtc_irq_bit),
      KTEST_EXPORT(hpet_mask_rtc_irq_bit),   KTEST_EXPORT(hpet_rtc_timer_init),
      KTEST_EXPORT(hpet_rtc_dropped_irq),    KTEST_EXPORT(hpet_rtc_interrupt),
  };
  ktest_expect_exported(t, exports);
}

static const struct ktest_case hpet_cases[] = {
    KTEST_CASE(t_block_and_tick),   KTEST_CASE(t_period_bounds), KTEST_CASE(t_next_event_distance),
    KTEST_CASE(t_rtc_periodic),     KTEST_CASE(t_rtc_lost_interrupts),
    KTEST_CASE(t_hpet_exported),
};
KTEST_SUITE(hpet, hpet_cases);
KTEST_CONFIG(hpet, "q35", "-machine q35", "");

// "nohpet": the PIT keeps the tick and the RTC emulation declines.
static void t_nohpet(struct ktest *t) {
  KT_EXPECT_FALSE(t, is_hpet_enabled());
  KT_EXPECT_TRUE(t, global_clock_event == &i8253_clockevent);
  KT_EXPECT_EQ(t, hpet_register_irq_handler(nullptr), -ENODEV);
  KT_EXPECT_EQ(t, hpet_set_rtc_irq_bit(RTC_PIE), 0);
  KT_EXPECT_EQ(t, hpet_set_periodic_freq(2), 0);
  KT_EXPECT_EQ(t, hpet_rtc_dropped_irq(), 0);
}

static const struct ktest_case hpet_off_cases[] = {KTEST_CASE(t_nohpet)};
KTEST_SUITE_CONFIGURED(hpet_off, hpet_off_cases);
KTEST_CONFIG(hpet_off, "nohpet", "", "nohpet");
KTEST_CONFIG(hpet_off, "disable", "-machine q35", "hpet=verbose,disable");
