// The CS5535/CS5536 companion chips: the multi-function PCI driver that
// splits the chip into its blocks, and the eight general-purpose timers
// (MFGPT) lent to other drivers one at a time.
#pragma once

#include "nolvo/types.h"

// MFGPT registers of one timer (16-bit, timer n at base + 8n).
inline constexpr u16 MFGPT_REG_CMP1 = 0, MFGPT_REG_CMP2 = 2, MFGPT_REG_COUNTER = 4, MFGPT_REG_SETUP = 6;
inline constexpr u16 MFGPT_SETUP_SETUP = 0x1000;  // written since reset
inline constexpr int MFGPT_MAX_TIMERS = 8;
inline constexpr int MFGPT_DOMAIN_WORKING = 1, MFGPT_DOMAIN_STANDBY = 2, MFGPT_DOMAIN_ANY = 3;
inline constexpr int MFGPT_CMP1 = 0, MFGPT_CMP2 = 1;
inline constexpr int MFGPT_EVENT_IRQ = 0, MFGPT_EVENT_NMI = 1, MFGPT_EVENT_RESET = 3;

inline constexpr u32 MSR_MFGPT_IRQ = 0x51400028, MSR_MFGPT_NR = 0x51400029, MSR_MFGPT_SETUP = 0x5140002b,
                     MSR_PIC_ZSEL_LOW = 0x51400022, MSR_PIC_IRQM_LPC = 0x51400025;

struct platform_device;

struct cs5535_mfgpt_chip {
  unsigned long avail;  // free timers, bit n for timer n
  u16 base;
  struct platform_device *pdev;
  bool initialised;
};

struct cs5535_mfgpt_timer {
  struct cs5535_mfgpt_chip *chip;
  int nr;
};

// The chip's port and MSR accesses; tests put mocks in their place.
struct cs5535_access {
  u16 (*in16)(u16 port);
  void (*out16)(u16 value, u16 port);
  void (*rdmsr)(u32 msr, u32 *lo, u32 *hi);
  void (*wrmsr)(u32 msr, u32 lo, u32 hi);
};
extern const struct cs5535_access *cs5535_io;
extern int cs5535_mfgpt_fix;

// A timer by number, or the lowest free one for a negative number: the
// timer, or null.
struct cs5535_mfgpt_timer *cs5535_mfgpt_alloc_timer(int timer, int domain);
void cs5535_mfgpt_free_timer(struct cs5535_mfgpt_timer *timer);
u16 cs5535_mfgpt_read(struct cs5535_mfgpt_timer *timer, u16 reg);
void cs5535_mfgpt_write(struct cs5535_mfgpt_timer *timer, u16 reg, u16 value);
// 0, or -EIO.
int cs5535_mfgpt_toggle_event(struct cs5535_mfgpt_timer *timer, int cmp, int event, int enable);
// Routes a comparator's interrupt: *irq 0 keeps the current route (IRQ 7
// when there is none); 0 with the IRQ used in *irq, or -EIO.
int cs5535_mfgpt_set_irq(struct cs5535_mfgpt_timer *timer, int cmp, int *irq, int enable);
