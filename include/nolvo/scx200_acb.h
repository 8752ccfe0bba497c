// The ACCESS.bus SMBus controllers of the SCx200/SC1100 (fixed ports from
// "scx200_acb.base") and of the CS5535/CS5536 (the "cs5535-smb" cell): one
// adapter per controller, SMBus transactions run by polling the status
// register.
#pragma once

#include "nolvo/types.h"

// Controller registers, at base + offset.
inline constexpr u16 ACB_DATA = 0, ACB_STATUS = 1, ACB_CTRL_STATUS = 2, ACB_CTRL1 = 3, ACB_OWN_ADDR = 4,
                     ACB_CTRL2 = 5;
inline constexpr u8 ACB_SDAST = 0x40, ACB_BER = 0x20, ACB_NEGACK = 0x10, ACB_STASTR = 0x08, ACB_MASTER = 0x02;
inline constexpr u8 ACB_BB = 0x02;
inline constexpr u8 ACB_STASTRE = 0x80, ACB_NMINTE = 0x40, ACB_ACK = 0x10, ACB_STOP = 0x02, ACB_START = 0x01;
inline constexpr u8 ACB_ENABLE = 0x01, ACB_FREQ = 0x70;

// The controllers' port accesses; tests put a register model in their place.
struct scx200_acb_access {
  u8 (*in8)(u16 port);
  void (*out8)(u8 value, u16 port);
};
extern const struct scx200_acb_access *scx200_acb_io;
// "scx200_acb.base": the SCx200 controllers' ports (0 skips an entry).
extern int scx200_acb_base[4];

// The start-up routine and its undoing (the SCx200 controllers and the
// platform driver), for tests that run it again.
int scx200_acb_init(void);
void scx200_acb_cleanup(void);
