// IO-APICs: registered controllers, the firmware's interrupt sources, GSI
// mapping and the start-up steps of the IO-APIC driver.
#pragma once

#include "nolvo/types.h"
#include "nolvo/atomic.h"

struct irq_domain;
struct irq_domain_callbacks;
struct fwnode_handle;

#define MAX_IO_APICS 64
#define MAX_IRQ_SOURCES 256

// One firmware interrupt source, MP-table layout.
struct mp_irq_source {
  u8 type;
  u8 int_type;   // 0 INT, 1 NMI, 2 SMI, 3 ExtINT
  u16 int_flags; // bits 0-1 polarity, 2-3 trigger
  u8 source_bus;
  u8 source_irq;
  u8 dest_ioapic;
  u8 dest_pin;
};
static_assert(sizeof(mp_irq_source) == 8);
#define MP_INTSRC 3
enum : u8 { MP_INT = 0, MP_NMI = 1, MP_SMI = 2, MP_EXTINT = 3 };
#define MP_IRQPOL_DEFAULT 0x0
#define MP_IRQPOL_ACTIVE_HIGH 0x1
#define MP_IRQPOL_RESERVED 0x2
#define MP_IRQPOL_ACTIVE_LOW 0x3
#define MP_IRQTRIG_DEFAULT 0x0
#define MP_IRQTRIG_EDGE 0x4
#define MP_IRQTRIG_RESERVED 0x8
#define MP_IRQTRIG_LEVEL 0xc

enum ioapic_domain_kind : u32 { IOAPIC_DOMAIN_NONE = 0, IOAPIC_DOMAIN_LEGACY, IOAPIC_DOMAIN_STRICT, IOAPIC_DOMAIN_DYNAMIC };

struct ioapic_domain_cfg {
  enum ioapic_domain_kind kind;
  const struct irq_domain_callbacks *ops;
  struct fwnode_handle *fwnode;
};

extern const struct irq_domain_callbacks ioapic_domain_ops;
extern struct mp_irq_source mp_irqs[MAX_IRQ_SOURCES];
extern int mp_irq_entries;
extern unsigned long mp_bus_not_pci[256 / (8 * sizeof(long))];
extern atomic_t x86_irq_misrouted_counter;

int ioapic_register(unsigned int id, u32 address, u32 gsi_base, const struct ioapic_domain_cfg *cfg);
int ioapic_unregister(u32 gsi_base);
// Enters each registered IO-APIC's register window in the memory resources
// ("IOAPIC <number>"), once; unregistration releases it.
void ioapic_insert_resources(void);
bool ioapic_gsi_base_registered(u32 gsi_base);
int ioapic_count(void);
unsigned int ioapic_highest_gsi(void);
int ioapic_apic_id(int n);
u32 ioapic_phys_address(int n);
int ioapic_of_gsi(u32 gsi);
int ioapic_pin_of_gsi(int n, u32 gsi);
void mp_irq_source_add(const struct mp_irq_source *m);

// Allocation attributes given with a GSI mapping.
struct ioapic_attr {
  bool valid;
  bool level;
  bool active_low;
};
#define IOAPIC_MAP_ALLOC 0x1
#define IOAPIC_MAP_CHECK 0x2
int ioapic_map_gsi(u32 gsi, unsigned int flags, const struct ioapic_attr *attr);
void ioapic_irq_mapping_put(unsigned int irq);
int ioapic_get_gsi_override(u32 gsi, int *trigger, int *polarity);
int IO_APIC_get_PCI_irq_vector(int bus, int slot, int pin);
// Masks every entry saved by the suspend operation that is not masked yet.
void ioapic_mask_saved_entries(void);
unsigned int ioapic_first_dynamic_irq(unsigned int from);
// The "pirq=" interrupt of pins 16-23 (-1: none, 0: disabled).
int ioapic_pirq_override(int pin);

void ioapic_support_off(void);
bool ioapic_support_is_off(void);
void ioapic_early_setup(void);
void ioapic_enable(void);
void ioapic_setup(void);
void ioapic_boot_irq_mode_restore(void);
void ioapic_print_entries(void);
u32 ioapic_reg_read(int n, unsigned int reg);
u64 ioapic_entry_read(int n, int pin);
void ioapic_entry_write(int n, int pin, u64 e);
// Trigger and polarity of a source entry's flags: level, active low.
void mp_irq_attr(const struct mp_irq_source *m, bool *level, bool *active_low);
