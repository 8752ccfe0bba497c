// Early PCI configuration cycles (mechanism 1 through ports 0xcf8/0xcfc),
// for start-up code that runs before the PCI core.
#pragma once

#include "nolvo/types.h"

u32 early_config_read32(u8 bus, u8 slot, u8 func, u8 offset);
u8 early_config_read8(u8 bus, u8 slot, u8 func, u8 offset);
u16 early_config_read16(u8 bus, u8 slot, u8 func, u8 offset);
void early_config_write32(u8 bus, u8 slot, u8 func, u8 offset, u32 val);
void early_config_write8(u8 bus, u8 slot, u8 func, u8 offset, u8 val);
void early_config_write16(u8 bus, u8 slot, u8 func, u8 offset, u16 val);
// True when mechanism 1 may be used and early access is not forbidden.
bool early_config_allowed(void);
