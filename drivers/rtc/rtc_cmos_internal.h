// The CMOS clock driver's state and the steps its suite drives.
#pragma once

#include "nolvo/rtc.h"

struct resource;

// Platform data: board hooks and the chip's optional registers.
struct cmos_clock_board_info {
  void (*wake_on)(struct device *dev);
  void (*wake_off)(struct device *dev);
  u32 flags;  // bit 0: leave the periodic-rate register alone
  int ram_size;
  u8 day_alarm_reg, mon_alarm_reg, century_reg;
};

struct cmos_clock_state {
  struct rtc_device *rtc;
  struct device *dev;  // non-null: bound
  int irq;             // valid when > 0
  struct resource *ports;
  s64 alarm_secs;
  void (*wake_on)(struct device *dev);
  void (*wake_off)(struct device *dev);
  u8 wake_enabled;
  u8 saved_control;
  u8 day_alarm_reg, mon_alarm_reg, century_reg;
};

extern struct cmos_clock_state cmos_rtc;
extern bool cmos_use_acpi_alarm;
bool cmos_hpet_alarm_mode(void);
int cmos_check_alarm_reach(struct device *dev, struct rtc_wake_alarm *alarm);
int cmos_read_alarm(struct device *dev, struct rtc_wake_alarm *alarm);
int cmos_set_alarm(struct device *dev, struct rtc_wake_alarm *alarm);
irqreturn_t cmos_irq_handler(int irq, void *cookie);
