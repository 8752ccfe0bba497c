// The Geode-class watchdogs' steps their suite drives on register models.
#pragma once

#include "nolvo/watchdog.h"

struct cs5535_mfgpt_timer;
struct file_ops;
struct misc_device;
struct notifier_block;

// geodewdt: the MFGPT timer and the timeout in seconds (1-131).
extern struct cs5535_mfgpt_timer *geodewdt_timer;
extern int geodewdt_timeout;
int geodewdt_set_heartbeat(int val);
int geodewdt_clamp_parameter(int val);
extern const struct file_ops geodewdt_fops;

// sc1200wdt: the index/data port pair's accesses, replaceable.
struct sc1200wdt_port_ops {
  u8 (*inb)(u16 port);
  void (*outb)(u8 value, u16 port);
};
extern const struct sc1200wdt_port_ops *sc1200wdt_ports;
extern int sc1200wdt_io, sc1200wdt_timeout, sc1200wdt_isapnp;
extern struct misc_device sc1200wdt_miscdev;
extern struct notifier_block sc1200wdt_notifier;
int sc1200wdt_start_up(void);
int sc1200wdt_clamp_parameter(int minutes);
extern const struct file_ops sc1200wdt_fops;

// scx200_wdt: the configuration block's watchdog registers, replaceable.
struct scx200_wdt_port_ops {
  void (*outw)(u16 value, u16 port);
  void (*outb)(u8 value, u16 port);
};
extern const struct scx200_wdt_port_ops *scx200_wdt_ports;
extern int scx200_wdt_margin;
extern u16 scx200_wdt_reload;
int scx200_wdt_clamp_parameter(int seconds);
extern const struct file_ops scx200_wdt_fops;
