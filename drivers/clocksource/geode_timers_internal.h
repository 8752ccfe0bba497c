// The Geode companion-chip timers' parts their suite drives.
#pragma once

#include "nolvo/types.h"

struct clockevent_device;
struct clocksource;
struct cs5535_mfgpt_timer;

// scx200_hrt: the counter's and configuration byte's ports, replaceable.
struct scx200_hrt_port_ops {
  u32 (*inl)(u16 port);
  void (*outb)(u8 value, u16 port);
};
extern const struct scx200_hrt_port_ops *scx200_hrt_ports;
extern struct clocksource cs_hrt;
int scx200_hrt_setup(bool mhz27, int ppm, u32 *freq);

// cs5535-clockevt.
extern struct cs5535_mfgpt_timer *cs5535_event_clock;
extern struct clockevent_device cs5535_clockevent;
int mfgpt_tick(int irq, void *dev_id);
