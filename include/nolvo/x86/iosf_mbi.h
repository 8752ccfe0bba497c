// The IOSF sideband message-bus mailbox of Intel system-on-chip bridges,
// and the arbitration of the I2C bus the power unit shares with PMIC drivers.
#pragma once

#include "nolvo/types.h"

struct notifier_block;
struct pci_dev;

enum : u8 { MBI_UNIT_PMC = 4, MBI_UNIT_GFX = 6, MBI_REG_READ = 0x10, MBI_REG_WRITE = 0x11 };
enum : unsigned long { MBI_PMIC_BUS_ACCESS_BEGIN = 1, MBI_PMIC_BUS_ACCESS_END = 2 };

bool iosf_mbi_available(void);
int iosf_mbi_read(u8 port, u8 opcode, u32 offset, u32 *mdr);
int iosf_mbi_write(u8 port, u8 opcode, u32 offset, u32 mdr);
int iosf_mbi_modify(u8 port, u8 opcode, u32 offset, u32 mdr, u32 mask);
void iosf_mbi_punit_acquire(void);
void iosf_mbi_punit_release(void);
void iosf_mbi_assert_punit_acquired(void);
int iosf_mbi_block_punit_i2c_access(void);
void iosf_mbi_unblock_punit_i2c_access(void);
int iosf_mbi_register_pmic_bus_access_notifier(struct notifier_block *nb);
int iosf_mbi_unregister_pmic_bus_access_notifier(struct notifier_block *nb);
int iosf_mbi_unregister_pmic_bus_access_notifier_unlocked(struct notifier_block *nb);
// Binds a bridge as the mailbox (its probe); null unbinds.
int iosf_mbi_bind(struct pci_dev *dev, u32 sem_address);

// SCx200 I/O bases found at probe.
extern unsigned int scx200_gpio_base;
extern u32 scx200_gpio_shadow[2];
extern unsigned int scx200_cb_base;
u32 scx200_gpio_configure(unsigned int index, u32 mask, u32 bits);
