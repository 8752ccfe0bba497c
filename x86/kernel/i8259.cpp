// The cascaded 8259A pair (master 0x20/0x21, slave 0xa0/0xa1 on master
// input 2) and the null legacy controller, both behind `legacy_pic`.
// Every register sequence runs with interrupts disabled, which on one CPU
// is the controller's lock.
#include "nolvo/kernel.h"
#include "nolvo/bitops.h"
#include "nolvo/delay.h"
#include "nolvo/export.h"
#include "nolvo/init.h"
#include "nolvo/interrupt.h"
#include "nolvo/irqdesc.h"
#include "nolvo/spinlock.h"
#include "nolvo/syscore_ops.h"
#include "nolvo/x86/hw_irq.h"
#include "nolvo/x86/i8259.h"
#include "nolvo/x86/io.h"

u16 i8259A_cached_mask = 0xffff;
u16 i8259A_spurious_reported;
u16 i8259A_ioapic_lines;
static int i8259A_auto_eoi;
static u8 saved_elcr[2];

static inline u8 cached_master_mask(void) { return (u8)i8259A_cached_mask; }
static inline u8 cached_slave_mask(void) { return (u8)(i8259A_cached_mask >> 8); }

// Writes the half of the cached mask that holds `irq`.
static void i8259A_write_mask_of(unsigned int irq) {
  if (irq & 8)
    outb(cached_slave_mask(), PIC_SLAVE_IMR);
  else
    outb(cached_master_mask(), PIC_MASTER_IMR);
}

static void i8259A_mask_line(unsigned int irq) {
  unsigned long flags = arch_local_irq_save();
  i8259A_cached_mask |= (u16)(1u << irq);
  i8259A_write_mask_of(irq);
  arch_local_irq_restore(flags);
}

static void i8259A_unmask_line(unsigned int irq) {
  unsigned long flags = arch_local_irq_save();
  i8259A_cached_mask &= (u16)~(1u << irq);
  i8259A_write_mask_of(irq);
  arch_local_irq_restore(flags);
}

static void i8259A_mask_all(void) {
  unsigned long flags = arch_local_irq_save();
  outb(0xff, PIC_MASTER_IMR);
  outb(0xff, PIC_SLAVE_IMR);
  arch_local_irq_restore(flags);
}

static void i8259A_restore_mask(void) {
  unsigned long flags = arch_local_irq_save();
  outb(cached_master_mask(), PIC_MASTER_IMR);
  outb(cached_slave_mask(), PIC_SLAVE_IMR);
  arch_local_irq_restore(flags);
}

static int i8259A_line_pending(unsigned int irq) {
  unsigned long flags = arch_local_irq_save();
  int pending;
  if (irq < 8)
    pending = inb(PIC_MASTER_CMD) & (1u << irq);
  else
    pending = inb(PIC_SLAVE_CMD) & (1u << (irq - 8));
  arch_local_irq_restore(flags);
  return pending;
}

// Reads the in-service register of the controller that holds `irq` and
// returns whether the line is in service.
static bool i8259A_line_in_service(unsigned int irq) {
  u16 port = irq & 8 ? PIC_SLAVE_CMD : PIC_MASTER_CMD;
  outb(0x0b, port);
  u8 isr = inb(port);
  outb(0x0a, port);
  return isr & (1u << (irq & 7));
}

// Mask the line and acknowledge it with a specific end of interrupt.  A
// line that is already masked can only interrupt spuriously, unless it is
// in service.
static void i8259A_mask_and_ack(struct irq_data *data) {
  unsigned int irq = data->irq;
  u16 bit = (u16)(1u << irq);
  unsigned long flags = arch_local_irq_save();
  if (i8259A_cached_mask & bit) {
    if (!i8259A_line_in_service(irq)) {
      if (!(i8259A_spurious_reported & bit)) {
        printk(KERN_DEBUG "spurious 8259A interrupt: IRQ%d.\n", irq);
        i8259A_spurious_reported |= bit;
      }
      atomic_inc(&x86_irq_error_counter);
    }
  } else {
    i8259A_cached_mask |= bit;
  }
  if (irq & 8) {
    inb(PIC_SLAVE_IMR);
    outb(cached_slave_mask(), PIC_SLAVE_IMR);
    outb((u8)(0x60 + (irq & 7)), PIC_SLAVE_CMD);
    outb(0x60 + PIC_CASCADE_IR, PIC_MASTER_CMD);
  } else {
    inb(PIC_MASTER_IMR);
    outb(cached_master_mask(), PIC_MASTER_IMR);
    outb((u8)(0x60 + irq), PIC_MASTER_CMD);
  }
  arch_local_irq_restore(flags);
}

static void i8259A_chip_mask(struct irq_data *data) { i8259A_mask_line(data->irq); }
static void i8259A_chip_unmask(struct irq_data *data) { i8259A_unmask_line(data->irq); }

struct irq_chip i8259A_chip = {
    .name = "XT-PIC",
    .chip_disable = i8259A_chip_mask,
    .chip_mask = i8259A_chip_mask,
    .chip_mask_ack = i8259A_mask_and_ack,
    .chip_unmask = i8259A_chip_unmask,
};

static void pic_write_delayed(u8 value, u16 port) {
  outb(value, port);
  __udelay(2);
}

static void i8259A_init(int auto_eoi) {
  unsigned long flags = arch_local_irq_save();
  i8259A_auto_eoi = auto_eoi;
  outb(0xff, PIC_MASTER_IMR);
  pic_write_delayed(0x11, PIC_MASTER_CMD);                  // ICW1: edge, cascade, ICW4 follows
  pic_write_delayed(ISA_IRQ_VECTOR(0), PIC_MASTER_IMR);     // ICW2: vectors 0x30-0x37
  pic_write_delayed(1u << PIC_CASCADE_IR, PIC_MASTER_IMR);  // ICW3: slave on input 2
  pic_write_delayed(auto_eoi ? 0x03 : 0x01, PIC_MASTER_IMR);
  pic_write_delayed(0x11, PIC_SLAVE_CMD);
  pic_write_delayed(ISA_IRQ_VECTOR(8), PIC_SLAVE_IMR);      // vectors 0x38-0x3f
  pic_write_delayed(PIC_CASCADE_IR, PIC_SLAVE_IMR);         // cascade identity
  pic_write_delayed(0x01, PIC_SLAVE_IMR);                   // the slave never uses auto-EOI
  // With auto-EOI the controller acknowledges by itself: masking is all.
  i8259A_chip.chip_mask_ack = auto_eoi ? i8259A_chip_mask : i8259A_mask_and_ack;
  __udelay(100);
  pic_write_delayed(cached_master_mask(), PIC_MASTER_IMR);
  pic_write_delayed(cached_slave_mask(), PIC_SLAVE_IMR);
  arch_local_irq_restore(flags);
}

static int i8259A_probe(void) {
  unsigned long flags = arch_local_irq_save();
  outb(0xff, PIC_SLAVE_IMR);
  outb(0xfb, PIC_MASTER_IMR);
  u8 back = inb(PIC_MASTER_IMR);
  arch_local_irq_restore(flags);
  if (back != 0xfb) {
    printk(KERN_INFO "Using NULL legacy PIC\n");
    legacy_pic = &null_legacy_pic;
  }
  return legacy_pic->line_count;
}

static void i8259A_make_line_legacy(unsigned int irq) {
  disable_irq_nosync(irq);
  {
    unsigned long flags = arch_local_irq_save();
    i8259A_ioapic_lines &= (u16)~(1u << irq);
    arch_local_irq_restore(flags);
  }
  irq_set_chip_and_handler(irq, &i8259A_chip, handle_level_irq);
  enable_irq(irq);
  vector_mark_line_legacy(irq);
}

struct legacy_pic_record i8259_legacy_pic = {
    .line_count = NR_IRQS_LEGACY,
    .chip = &i8259A_chip,
    .mask_line = i8259A_mask_line,
    .unmask_line = i8259A_unmask_line,
    .mask_all = i8259A_mask_all,
    .restore_mask = i8259A_restore_mask,
    .init = i8259A_init,
    .probe = i8259A_probe,
    .line_pending = i8259A_line_pending,
    .make_line_legacy = i8259A_make_line_legacy,
};

// ---------------------------------------------------------------------------
// The null controller.

static void null_line(unsigned int) {}
static void null_void(void) {}
static void null_init(int) {}
static int null_probe(void) { return 0; }
static int null_pending(unsigned int) { return 0; }

struct legacy_pic_record null_legacy_pic = {
    .line_count = 0,
    .chip = &dummy_irq_chip,
    .mask_line = null_line,
    .unmask_line = null_line,
    .mask_all = null_void,
    .restore_mask = null_void,
    .init = null_init,
    .probe = null_probe,
    .line_pending = null_pending,
    .make_line_legacy = null_line,
};

struct legacy_pic_record *legacy_pic = &i8259_legacy_pic;
EXPORT_SYMBOL(legacy_pic);

// ---------------------------------------------------------------------------
// Suspend, resume and shut-down.  Lines 0, 1, 2, 8 and 13 are always edge
// triggered: their edge/level bits are kept clear.

int i8259A_suspend(void) {
  saved_elcr[0] = inb(PIC_ELCR1) & (u8)~0x07;
  saved_elcr[1] = inb(PIC_ELCR2) & (u8)~0x21;
  return 0;
}

void i8259A_resume(void) {
  i8259A_init(i8259A_auto_eoi);
  outb(saved_elcr[0], PIC_ELCR1);
  outb(saved_elcr[1], PIC_ELCR2);
}

void i8259A_shutdown(void) {
  outb(0xff, PIC_MASTER_IMR);
  outb(0xff, PIC_SLAVE_IMR);
}

struct syscore_ops i8259_syscore_ops = {
    LIST_HEAD_INIT(i8259_syscore_ops.node), i8259A_suspend, i8259A_resume, i8259A_shutdown};

// A machine without the 8259 (reduced hardware, a failed probe) has nothing
// to save or quiesce.
static int __init i8259A_syscore_setup(void) {
  if (legacy_pic == &i8259_legacy_pic) register_syscore_ops(&i8259_syscore_ops);
  return 0;
}
device_initcall(i8259A_syscore_setup);

// ---------------------------------------------------------------------------
// Start-up: the lines get the controller's chip and the level flow handler.

void lapic_early_virtual_wire_setup(void);

// Marks a legacy line level-triggered in the edge/level control ports.
static u16 elcr_cached;
static bool elcr_cached_valid;

void elcr_set_level(unsigned int irq) {
  if (irq >= 16) return;
  if (!elcr_cached_valid) {
    elcr_cached = (u16)(inb(PIC_ELCR1) | inb(PIC_ELCR2) << 8);
    elcr_cached_valid = true;
  }
  if (elcr_cached & (1u << irq)) return;
  elcr_cached |= (u16)(1u << irq);
  printk(KERN_DEBUG "PCI: setting IRQ %u as level-triggered\n", irq);
  u16 port = irq < 8 ? PIC_ELCR1 : PIC_ELCR2;
  outb((u8)(inb(port) | (1u << (irq & 7))), port);
}

void __init legacy_pic_setup_lines(void) {
  lapic_early_virtual_wire_setup();
  legacy_pic->init(0);
  for (int i = 0; i < legacy_pic->line_count; i++)
    irq_set_chip_and_handler((unsigned int)i, legacy_pic->chip, handle_level_irq);
}
