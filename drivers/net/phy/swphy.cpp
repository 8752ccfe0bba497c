// The software PHY: the clause-22 register file of a fixed link state, for
// links that have no real PHY (and for register models in tests).
#include "nolvo/kernel.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/printk.h"
#include "net/phy.h"

namespace {

enum swmii_row : int { SWMII_SPEED_10 = 0, SWMII_SPEED_100 = 1, SWMII_SPEED_1000 = 2, SWMII_DUPLEX_HALF = 0,
                       SWMII_DUPLEX_FULL = 1 };

struct swmii_regs {
  u16 bmsr;
  u16 lpa;
  u16 lpagb;
  u16 estat;
};

constexpr swmii_regs speed_rows[3] = {
    {0x0000, 0x0060, 0x0000, 0x0000},  // 10 Mb/s
    {0x6000, 0x0180, 0x0000, 0x0000},  // 100 Mb/s
    {0x0100, 0x0000, 0x0C00, 0x3000},  // 1000 Mb/s
};

constexpr swmii_regs duplex_rows[2] = {
    {0x2100, 0x00A0, 0x0400, 0x1000},  // half
    {0x4100, 0x0140, 0x0800, 0x2000},  // full
};

int swphy_decode_speed(int speed) {
  switch (speed) {
    case 1000: return SWMII_SPEED_1000;
    case 100: return SWMII_SPEED_100;
    case 10: return SWMII_SPEED_10;
    default: return -EINVAL;
  }
}

}  // namespace

int swphy_validate_state(const struct fixed_phy_status *state) {
  if (state->link) {
    int err = swphy_decode_speed(state->speed);
    if (err < 0) {
      pr_warn("swphy: unknown speed\n");
      return -EINVAL;
    }
  }
  return 0;
}

int swphy_read_reg(int reg, const struct fixed_phy_status *state) {
  if (reg > 29) return -1;
  int speed_index = swphy_decode_speed(state->speed);
  if (WARN_ON(speed_index < 0)) return 0;
  int duplex_index = state->duplex ? SWMII_DUPLEX_FULL : SWMII_DUPLEX_HALF;
  u16 bmsr = 0x0008;  // can autonegotiate
  bmsr |= speed_rows[speed_index].bmsr & duplex_rows[duplex_index].bmsr;
  u16 estat = speed_rows[speed_index].estat & duplex_rows[duplex_index].estat;
  u16 lpa = 0, lpagb = 0;
  if (state->link) {
    bmsr |= 0x0024;  // link up, negotiation complete
    lpagb = speed_rows[speed_index].lpagb & duplex_rows[duplex_index].lpagb;
    lpa = speed_rows[speed_index].lpa & duplex_rows[duplex_index].lpa;
    if (state->pause) lpa |= 0x0400;
    if (state->asym_pause) lpa |= 0x0800;
  }
  switch (reg) {
    case 0: return 0x1000;
    case 1: return bmsr;
    case 2:
    case 3: return 0;
    case 5: return lpa;
    case 10: return lpagb;
    case 15: return estat;
    case 13:
    case 14: return -1;  // the indirect MMD registers are not there
    default: return 0xffff;
  }
}
