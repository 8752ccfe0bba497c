// The HPET block: registers, channel records and the RTC emulation.
#pragma once

#include "nolvo/clockchips.h"
#include "nolvo/interrupt.h"
#include "nolvo/types.h"

// Maps a memory-mapped timer block: one main counter plus a bank of channels, each with its own
// configuration, comparator and route registers. The channel record pairs a clock event device
// with its hardware number, CPU and interrupt. A second group of calls emulates the RTC's
// periodic, alarm and update interrupts.
#define HPET_MMAP_SIZE 1024
#define HPET_ID 0x000u
#define HPET_PERIOD 0x004u
#define HPET_CFG 0x010u
#define HPET_STATUS 0x020u
#define HPET_COUNTER 0x0f0u
// Channel banks are 0x20 bytes apart: channel 2 has its configuration at 0x140, comparator at
// 0x148 and route at 0x150.
#define HPET_Tn_CFG(n) (0x100u + 0x20u * (n))
#define HPET_Tn_CMP(n) (0x108u + 0x20u * (n))
#define HPET_Tn_ROUTE(n) (0x110u + 0x20u * (n))

// Holds the index of the last channel, not the count: a field value of 2 means three channels.
#define HPET_ID_NUMBER 0x1f00u
#define HPET_ID_NUMBER_SHIFT 8
#define HPET_ID_LEGSUP 0x8000u
#define HPET_CFG_ENABLE 0x1u
#define HPET_CFG_LEGACY 0x2u
#define HPET_TN_LEVEL 0x0002u
#define HPET_TN_ENABLE 0x0004u
#define HPET_TN_PERIODIC 0x0008u
#define HPET_TN_SETVAL 0x0040u
#define HPET_TN_32BIT 0x0100u
// Five bits, 9-13: interrupt 20 is stored as 0x2800.
#define HPET_TN_ROUTE 0x3e00u
#define HPET_TN_ROUTE_SHIFT 9
#define HPET_TN_FSB 0x4000u

// Femtoseconds per tick, so the limits correspond to 10 GHz and 10 MHz.
#define HPET_MIN_PERIOD 100000u      // fs
#define HPET_MAX_PERIOD 100000000u   // fs
#define HPET_MIN_CYCLES 128
// One and a half times the minimum: 128 + 64 = 192 cycles.
#define HPET_MIN_PROG_DELTA (HPET_MIN_CYCLES + (HPET_MIN_CYCLES >> 1))

enum : int { HPET_MODE_UNUSED = 0, HPET_MODE_LEGACY = 1, HPET_MODE_CLOCKEVT = 2 };

struct hpet_channel {
  struct clockevent_device evt;
  unsigned int num;
  int cpu;
  int irq;
  bool in_use;
  int mode;
  u32 boot_cfg;
  char name[10];
};

extern u32 hpet_frequency;
// "nohpet", "hpet=disable" or a platform quirk; "hpet=force".
extern bool hpet_disabled;
extern bool hpet_force;
void hpet_counter_restart(void);
void hpet_boot_config_restore(void);
bool hpet_period_ok(u32 period);
int hpet_channel_next_event(unsigned int n, u32 delta);
unsigned int hpet_channels_count(void);

// RTC emulation.
#define RTC_PF 0x40
#define RTC_AF 0x20
#define RTC_UF 0x10
// Enable bits share the flags' positions, so ANDing the two leaves the sources both raised and
// enabled.
#define RTC_PIE 0x40
#define RTC_AIE 0x20
#define RTC_UIE 0x10
typedef void (*rtc_irq_handler)(int interrupt, void *cookie);
int hpet_register_irq_handler(rtc_irq_handler handler);
void hpet_unregister_irq_handler(rtc_irq_handler handler);
int hpet_set_alarm_time(unsigned char hrs, unsigned char min, unsigned char sec);
int hpet_set_periodic_freq(unsigned long freq);
int hpet_set_rtc_irq_bit(unsigned long bit_mask);
int hpet_mask_rtc_irq_bit(unsigned long bit_mask);
int hpet_rtc_timer_init(void);
int hpet_rtc_dropped_irq(void);
irqreturn_t hpet_rtc_interrupt(int irq, void *dev_id);
struct cmos_fields;
void hpet_rtc_set_periodic(unsigned long freq, u32 mult, u32 shift);
int hpet_rtc_advance(u32 *cmp, u32 counter, u32 delta);
unsigned long hpet_rtc_flags_for(const struct cmos_fields *now, bool have_time);
void hpet_rtc_state_reset(unsigned long flags, u32 pie_limit);
u32 hpet_rtc_pie_limit(void);
