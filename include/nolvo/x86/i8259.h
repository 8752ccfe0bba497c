// The legacy interrupt controller behind `legacy_pic`: the cascaded 8259A
// pair, or a null controller on machines without one.
#pragma once

#include "nolvo/types.h"

struct irq_chip;
struct syscore_ops;

#define PIC_MASTER_CMD 0x20
#define PIC_MASTER_IMR 0x21
#define PIC_SLAVE_CMD 0xa0
#define PIC_SLAVE_IMR 0xa1
#define PIC_ELCR1 0x4d0
#define PIC_ELCR2 0x4d1
#define PIC_CASCADE_IR 2

struct legacy_pic_record {
  int line_count;
  struct irq_chip *chip;
  void (*mask_line)(unsigned int irq);
  void (*unmask_line)(unsigned int irq);
  void (*mask_all)(void);
  void (*restore_mask)(void);
  void (*init)(int auto_eoi);
  int (*probe)(void);
  int (*line_pending)(unsigned int irq);
  void (*make_line_legacy)(unsigned int irq);
};

extern struct legacy_pic_record *legacy_pic;
extern struct legacy_pic_record i8259_legacy_pic;
extern struct legacy_pic_record null_legacy_pic;
extern struct irq_chip i8259A_chip;

// The 8259 driver's state: cached mask (bit n masks line n), lines whose
// spurious interrupt was reported, lines routed through an IO-APIC.
extern u16 i8259A_cached_mask;
extern u16 i8259A_spurious_reported;
extern u16 i8259A_ioapic_lines;

// Power-management hooks (registered at device-initialisation time when
// the 8259 is the legacy controller).
int i8259A_suspend(void);
void i8259A_resume(void);
void i8259A_shutdown(void);
// The record that carries them.
extern struct syscore_ops i8259_syscore_ops;

// The legacy lines' start-up: early virtual wire, controller init, chips.
void legacy_pic_setup_lines(void);
// Marks a legacy line level-triggered in the edge/level control ports.
void elcr_set_level(unsigned int irq);
