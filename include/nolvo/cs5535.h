// The CS5535/CS5536 companion chips: the multi-function PCI driver that
// splits the chip into its blocks, and the eight general-purpose timers
// (MFGPT) lent to other drivers one at a time.
#pragma once

#include "nolvo/types.h"
#include "nolvo/x86/msr.h"

// The companion's MSRs in two words, as the drivers' access tables take them;
// a register the processor lacks reads as 0 and ignores writes.
inline void cs5535_msr_read(u32 msr, u32 *lo, u32 *hi) {
  u64 v = 0;
  msr_read_safe(msr, &v);
  *lo = (u32)v;
  *hi = (u32)(v >> 32);
}
inline void cs5535_msr_write(u32 msr, u32 lo, u32 hi) {
  u64 v = ((u64)hi << 32) | lo;
  msr_write_safe(msr, &v);
}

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

// GPIO block registers (32-bit, lines 0-15 at base, 16-31 at base + 0x80).
// Feature registers are set/clear: bit n sets bank line n, bit n + 16
// clears it.
inline constexpr unsigned int GPIO_OUTPUT_VAL = 0x00, GPIO_OUTPUT_ENABLE = 0x04, GPIO_OUTPUT_AUX1 = 0x10,
                              GPIO_OUTPUT_AUX2 = 0x14, GPIO_INPUT_ENABLE = 0x20, GPIO_READ_BACK = 0x30,
                              GPIO_INPUT_AUX1 = 0x34, GPIO_POSITIVE_EDGE_STS = 0x48, GPIO_NEGATIVE_EDGE_STS = 0x4C,
                              GPIO_MAP_X = 0xE0, GPIO_MAP_Y = 0xE4, GPIO_MAP_Z = 0xE8, GPIO_MAP_W = 0xEC;

// The GPIO block's port and MSR accesses; tests put a register model in
// their place.
struct cs5535_gpio_access {
  u32 (*in32)(u16 port);
  void (*out32)(u32 value, u16 port);
  void (*rdmsr)(u32 msr, u32 *lo, u32 *hi);
  void (*wrmsr)(u32 msr, u32 lo, u32 hi);
};
extern const struct cs5535_gpio_access *cs5535_gpio_io;
// "gpio_cs5535.mask": bit n set lets line n be requested (cut to 0x0F7FFFFF at probe).
extern unsigned long cs5535_gpio_mask;

// Feature bit `reg` of line `offset` (0..31); not before the driver probed.
void cs5535_gpio_set(unsigned int offset, unsigned int reg);
void cs5535_gpio_clear(unsigned int offset, unsigned int reg);
int cs5535_gpio_isset(unsigned int offset, unsigned int reg);
// Routes a line to event pair `pair` (0..7), as a power-management event
// when `pme`.
void cs5535_gpio_setup_event(unsigned int offset, int pair, int pme);
// Interrupt group `group` (0..7) to IRQ `irq` (0..15): 0 or -EINVAL.
int cs5535_gpio_set_irq(unsigned int group, unsigned int irq);
