// PHY register access (clause-22 modify, MMD access native or indirect,
// paged access) and the link-mode bookkeeping: the settings table ordered
// by speed, negotiated speed, duplex and pause, and the speed and duplex
// texts.
#include "nolvo/kernel.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/printk.h"
#include "net/phy.h"

// ---- text -------------------------------------------------------------------------------------------

const char *phy_speed_to_str(int speed) {
  switch (speed) {
    case 10: return "10Mbps";
    case 100: return "100Mbps";
    case 1000: return "1Gbps";
    case 2500: return "2.5Gbps";
    case 5000: return "5Gbps";
    case 10000: return "10Gbps";
    case 14000: return "14Gbps";
    case 20000: return "20Gbps";
    case 25000: return "25Gbps";
    case 40000: return "40Gbps";
    case 50000: return "50Gbps";
    case 56000: return "56Gbps";
    case 100000: return "100Gbps";
    case 200000: return "200Gbps";
    case 400000: return "400Gbps";
    case SPEED_NONE: return "Unknown";
    default: return "Unsupported (update phy-core)";
  }
}

const char *phy_duplex_to_str(unsigned int duplex) {
  if (duplex == DUPLEX_HALF) return "Half";
  if (duplex == DUPLEX_FULL) return "Full";
  if (duplex == (unsigned int)DUPLEX_NONE) return "Unknown";
  return "Unsupported (update phy-core)";
}

// ---- the settings table -------------------------------------------------------------------------------

#define PHY_SETTING(s, d, b) {s, DUPLEX_##d, LINK_MODE_##b}
// Rows run from the highest speed down to the lowest, and each walk relies on it:
// phy_resolve_aneg_linkmode takes the first common row as the fastest, phy_lookup_setting stops
// once it is below the wanted speed, and phy_speed_down goes backwards to find the slowest. A new
// mode must sit beside the rows of its own speed. At equal speed the earlier row wins, so
// 1000baseT_Full beats 1000baseT_Half.
const struct phy_setting phy_settings_table[79] = {
    PHY_SETTING(400000, FULL, 400000baseCR8_Full),
    PHY_SETTING(400000, FULL, 400000baseKR8_Full),
    PHY_SETTING(400000, FULL, 400000baseLR8_ER8_FR8_Full),
    PHY_SETTING(400000, FULL, 400000baseDR8_Full),
    PHY_SETTING(400000, FULL, 400000baseSR8_Full),
    PHY_SETTING(400000, FULL, 400000baseCR4_Full),
    PHY_SETTING(400000, FULL, 400000baseKR4_Full),
    PHY_SETTING(400000, FULL, 400000baseLR4_ER4_FR4_Full),
    PHY_SETTING(400000, FULL, 400000baseDR4_Full),
    PHY_SETTING(400000, FULL, 400000baseSR4_Full),
    PHY_SETTING(200000, FULL, 200000baseCR4_Full),
    PHY_SETTING(200000, FULL, 200000baseKR4_Full),
    PHY_SETTING(200000, FULL, 200000baseLR4_ER4_FR4_Full),
    PHY_SETTING(200000, FULL, 200000baseDR4_Full),
    PHY_SETTING(200000, FULL, 200000baseSR4_Full),
    PHY_SETTING(200000, FULL, 200000baseCR2_Full),
    PHY_SETTING(200000, FULL, 200000baseKR2_Full),
    PHY_SETTING(200000, FULL, 200000baseLR2_ER2_FR2_Full),
    PHY_SETTING(200000, FULL, 200000baseDR2_Full),
    PHY_SETTING(200000, FULL, 200000baseSR2_Full),
    PHY_SETTING(100000, FULL, 100000baseCR4_Full),
    PHY_SETTING(100000, FULL, 100000baseKR4_Full),
    PHY_SETTING(100000, FULL, 100000baseLR4_ER4_Full),
    PHY_SETTING(100000, FULL, 100000baseSR4_Full),
    PHY_SETTING(100000, FULL, 100000baseCR2_Full),
    PHY_SETTING(100000, FULL, 100000baseKR2_Full),
    PHY_SETTING(100000, FULL, 100000baseLR2_ER2_FR2_Full),
    PHY_SETTING(100000, FULL, 100000baseDR2_Full),
    PHY_SETTING(100000, FULL, 100000baseSR2_Full),
    PHY_SETTING(100000, FULL, 100000baseCR_Full),
    PHY_SETTING(100000, FULL, 100000baseKR_Full),
    PHY_SETTING(100000, FULL, 100000baseLR_ER_FR_Full),
    PHY_SETTING(100000, FULL, 100000baseDR_Full),
    PHY_SETTING(100000, FULL, 100000baseSR_Full),
    PHY_SETTING(56000, FULL, 56000baseCR4_Full),
    PHY_SETTING(56000, FULL, 56000baseKR4_Full),
    PHY_SETTING(56000, FULL, 56000baseLR4_Full),
    PHY_SETTING(56000, FULL, 56000baseSR4_Full),
    PHY_SETTING(50000, FULL, 50000baseCR2_Full),
    PHY_SETTING(50000, FULL, 50000baseKR2_Full),
    PHY_SETTING(50000, FULL, 50000baseSR2_Full),
    PHY_SETTING(50000, FULL, 50000baseCR_Full),
    PHY_SETTING(50000, FULL, 50000baseKR_Full),
    PHY_SETTING(50000, FULL, 50000baseLR_ER_FR_Full),
    PHY_SETTING(50000, FULL, 50000baseDR_Full),
    PHY_SETTING(50000, FULL, 50000baseSR_Full),
    PHY_SETTING(40000, FULL, 40000baseCR4_Full),
    PHY_SETTING(40000, FULL, 40000baseKR4_Full),
    PHY_SETTING(40000, FULL, 40000baseLR4_Full),
    PHY_SETTING(40000, FULL, 40000baseSR4_Full),
    PHY_SETTING(25000, FULL, 25000baseCR_Full),
    PHY_SETTING(25000, FULL, 25000baseKR_Full),
    PHY_SETTING(25000, FULL, 25000baseSR_Full),
    PHY_SETTING(20000, FULL, 20000baseKR2_Full),
    PHY_SETTING(20000, FULL, 20000baseMLD2_Full),
    PHY_SETTING(10000, FULL, 10000baseCR_Full),
    PHY_SETTING(10000, FULL, 10000baseER_Full),
    PHY_SETTING(10000, FULL, 10000baseKR_Full),
    PHY_SETTING(10000, FULL, 10000baseKX4_Full),
    PHY_SETTING(10000, FULL, 10000baseLR_Full),
    PHY_SETTING(10000, FULL, 10000baseLRM_Full),
    PHY_SETTING(10000, FULL, 10000baseR_FEC),
    PHY_SETTING(10000, FULL, 10000baseSR_Full),
    PHY_SETTING(10000, FULL, 10000baseT_Full),
    PHY_SETTING(5000, FULL, 5000baseT_Full),
    PHY_SETTING(2500, FULL, 2500baseT_Full),
    PHY_SETTING(2500, FULL, 2500baseX_Full),
    PHY_SETTING(1000, FULL, 1000baseT_Full),
    PHY_SETTING(1000, HALF, 1000baseT_Half),
    PHY_SETTING(1000, FULL, 1000baseT1_Full),
    PHY_SETTING(1000, FULL, 1000baseX_Full),
    PHY_SETTING(1000, FULL, 1000baseKX_Full),
    PHY_SETTING(100, FULL, 100baseT_Full),
    PHY_SETTING(100, FULL, 100baseT1_Full),
    PHY_SETTING(100, HALF, 100baseT_Half),
    PHY_SETTING(100, HALF, 100baseFX_Half),
    PHY_SETTING(100, FULL, 100baseFX_Full),
    PHY_SETTING(10, FULL, 10baseT_Full),
    PHY_SETTING(10, HALF, 10baseT_Half),
};
#undef PHY_SETTING

// Must equal the array size above, since phy_speed_down starts its backward walk at this count
// minus one.
const unsigned int phy_settings_count = 79;

// With exact set, the result is the row for this speed and duplex or null. Otherwise the first row
// at or below the speed will do, or, if the modes in mask are all faster, the slowest of them;
// null then means that mask holds no mode of the table. With 1000baseT_Full and 100baseT_Full in
// mask, 1000 half gives 1000 full, and 10 full gives 100 full.
const struct phy_setting *phy_lookup_setting(int speed, int duplex, const u32 *mask, bool exact) {
  const struct phy_setting *match = nullptr, *last = nullptr;
  for (const struct phy_setting &p : phy_settings_table) {
    if (p.bit >= LINK_MODE_COUNT || !linkmode_test_bit(p.bit, mask)) continue;
    last = &p;
    if ((int)p.speed == speed && p.duplex == duplex) {
      match = &p;  // exact match for speed and duplex
      break;
    }
    if (!exact) {
      if (!match && (int)p.speed <= speed) match = &p;  // the first candidate
      // The scan goes on past the first candidate while rows still have the wanted speed, because
      // a later one may match the duplex too. For 100 half, 100baseT_Full is picked first and then
      // replaced by 100baseT_Half.
      if ((int)p.speed < speed) break;
    }
  }
  if (!match && !exact) match = last;
  return match;
}

// Takes the faster modes out of supported for good: a later call with a higher limit does not
// bring them back. The table has speed modes only, so the pause and autoneg bits stay. Negotiation
// is not restarted here.
int phy_set_max_speed(struct phy_device *phydev, u32 max_speed) {
  for (const struct phy_setting &p : phy_settings_table)
    if (p.speed > max_speed) linkmode_clear_bit(p.bit, phydev->supported);
  phy_advertise_supported(phydev);
  return 0;
}

// ---- resolution -----------------------------------------------------------------------------------

void phy_resolve_aneg_pause(struct phy_device *phydev) {
  // On half duplex both fields are left as they were.
  if (phydev->duplex == DUPLEX_FULL) {
    phydev->pause = linkmode_test_bit(LINK_MODE_Pause, phydev->lp_advertising);
    phydev->asym_pause = linkmode_test_bit(LINK_MODE_Asym_Pause, phydev->lp_advertising);
  }
}

void phy_resolve_aneg_linkmode(struct phy_device *phydev) {
  u32 common[LINK_MODE_WORDS];
  // A mode counts only if both ends advertise it: 1000baseT_Full and 100baseT_Full here against
  // 100baseT_Full alone at the partner gives 100 full. With no common mode, speed and duplex keep
  // their old values.
  linkmode_and(common, phydev->lp_advertising, phydev->advertising);
  for (const struct phy_setting &p : phy_settings_table)
    if (linkmode_test_bit(p.bit, common)) {
      phydev->speed = (int)p.speed;
      phydev->duplex = p.duplex;
      break;
    }
  // Has to follow the loop, because it looks at the duplex just resolved.
  phy_resolve_aneg_pause(phydev);
}

// Compares the speed the PHY runs at with the fastest one both ends advertise. If that is 1000 and
// the PHY reports 100, it warns and sets downshifted_rate, which phy_print_status shows. Both
// speed and lp_advertising must be current, so phy_check_link_status reads the status first.
void phy_check_downshift(struct phy_device *phydev) {
  phydev->downshifted_rate = 0;
  if (!phydev->autoneg || phydev->speed == SPEED_NONE) return;
  u32 common[LINK_MODE_WORDS];
  linkmode_and(common, phydev->lp_advertising, phydev->advertising);
  int speed = SPEED_NONE;
  for (const struct phy_setting &p : phy_settings_table)
    if (linkmode_test_bit(p.bit, common)) {
      speed = (int)p.speed;
      break;
    }
  if (speed == SPEED_NONE || speed <= phydev->speed) return;
  dev_warn(&phydev->mdio.dev, "Downshift occurred from negotiated speed %s to actual speed %s, check cabling!\n",
           phy_speed_to_str(speed), phy_speed_to_str(phydev->speed));
  phydev->downshifted_rate = 1;
}

// ---- pause ----------------------------------------------------------------------------------------

void linkmode_set_pause(u32 *advertisement, bool tx, bool rx) {
  // Both directions give Pause alone, receive only gives Pause and Asym_Pause, transmit only gives
  // Asym_Pause alone, and neither gives no bit. linkmode_resolve_pause reads the bits by the same
  // scheme.
  linkmode_mod_bit(LINK_MODE_Pause, advertisement, rx);
  linkmode_mod_bit(LINK_MODE_Asym_Pause, advertisement, rx ^ tx);
}

// Pause on both sides means both directions. If only Asym_Pause is common, the side that also
// advertises Pause is the one that receives pause frames. Local Pause and Asym_Pause against
// partner Asym_Pause alone gives tx_pause false and rx_pause true.
void linkmode_resolve_pause(const u32 *local_adv, const u32 *partner_adv, bool *tx_pause, bool *rx_pause) {
  u32 m[LINK_MODE_WORDS];
  linkmode_and(m, local_adv, partner_adv);
  if (linkmode_test_bit(LINK_MODE_Pause, m)) {
    *tx_pause = true;
    *rx_pause = true;
  } else if (linkmode_test_bit(LINK_MODE_Asym_Pause, m)) {
    *tx_pause = linkmode_test_bit(LINK_MODE_Pause, partner_adv);
    *rx_pause = linkmode_test_bit(LINK_MODE_Pause, local_adv);
  } else {
    *tx_pause = false;
    *rx_pause = false;
  }
}

void phy_get_pause(struct phy_device *phydev, bool *tx_pause, bool *rx_pause) {
  // The result comes from the two advertisements, not from the pause and asym_pause fields.
  if (phydev->duplex != DUPLEX_FULL) {
    *tx_pause = false;
    *rx_pause = false;
    return;
  }
  linkmode_resolve_pause(phydev->advertising, phydev->lp_advertising, tx_pause, rx_pause);
}

// One direction alone, or no negotiation, leaves Pause cleared. All of supported is then copied
// over advertising, so modes that had been taken out of advertising only come back.
void phy_set_sym_pause(struct phy_device *phydev, bool rx, bool tx, bool autoneg) {
  linkmode_clear_bit(LINK_MODE_Pause, phydev->supported);
  if (rx && tx && autoneg) linkmode_set_bit(LINK_MODE_Pause, phydev->supported);
  linkmode_copy(phydev->advertising, phydev->supported);
}

// Negotiates again only if the pause bits really changed and autoneg is on. phy_start_aneg takes
// the PHY lock, so the caller must not hold it.
void phy_set_asym_pause(struct phy_device *phydev, bool rx, bool tx) {
  u32 oldadv[LINK_MODE_WORDS];
  linkmode_copy(oldadv, phydev->advertising);
  linkmode_set_pause(phydev->advertising, tx, rx);
  if (!linkmode_equal(oldadv, phydev->advertising) && phydev->autoneg) phy_start_aneg(phydev);
}

void phy_support_sym_pause(struct phy_device *phydev) {
  // Cleared in supported as well, so that a later phy_support_asym_pause cannot bring the bit back
  // into advertising.
  linkmode_clear_bit(LINK_MODE_Asym_Pause, phydev->supported);
  linkmode_mod_bit(LINK_MODE_Pause, phydev->advertising, linkmode_test_bit(LINK_MODE_Pause, phydev->supported));
  linkmode_clear_bit(LINK_MODE_Asym_Pause, phydev->advertising);
}

void phy_support_asym_pause(struct phy_device *phydev) {
  linkmode_mod_bit(LINK_MODE_Pause, phydev->advertising, linkmode_test_bit(LINK_MODE_Pause, phydev->supported));
  linkmode_mod_bit(LINK_MODE_Asym_Pause, phydev->advertising,
                   linkmode_test_bit(LINK_MODE_Asym_Pause, phydev->supported));
}

// Receive pause needs Pause, and differing directions need Asym_Pause. With only Pause supported,
// both on or both off pass, while rx alone or tx alone is refused.
bool phy_validate_pause(struct phy_device *phydev, const struct pause_record *pp) {
  if (!linkmode_test_bit(LINK_MODE_Pause, phydev->supported) && pp->rx_pause) return false;
  if (!linkmode_test_bit(LINK_MODE_Asym_Pause, phydev->supported) && pp->rx_pause != pp->tx_pause) return false;
  return true;
}

void phy_advertise_supported(struct phy_device *phydev) {
  // The pause bits are saved before the copy and put back after it. Otherwise phy_set_max_speed
  // and phy_remove_link_mode would replace the chosen pause setting with whatever the PHY
  // supports.
  bool pause = linkmode_test_bit(LINK_MODE_Pause, phydev->advertising);
  bool asym = linkmode_test_bit(LINK_MODE_Asym_Pause, phydev->advertising);
  linkmode_copy(phydev->advertising, phydev->supported);
  linkmode_mod_bit(LINK_MODE_Pause, phydev->advertising, pause);
  linkmode_mod_bit(LINK_MODE_Asym_Pause, phydev->advertising, asym);
}

void phy_remove_link_mode(struct phy_device *phydev, u32 link_mode) {
  linkmode_clear_bit((int)link_mode, phydev->supported);
  phy_advertise_supported(phydev);
}

// ---- clause-22 modify -------------------------------------------------------------------------------

int __phy_modify_changed(struct phy_device *phydev, u32 regnum, u16 mask, u16 set) {
  // The bus lock must be held, as phy_modify_changed does. A positive result is kept for callers
  // that care about a change; __phy_modify folds it to 0.
  return __mdiobus_modify_changed(phydev->mdio.bus, phydev->mdio.addr, regnum, mask, set);
}

int __phy_modify(struct phy_device *phydev, u32 regnum, u16 mask, u16 set) {
  int ret = __phy_modify_changed(phydev, regnum, mask, set);
  return ret < 0 ? ret : 0;
}

int phy_modify_changed(struct phy_device *phydev, u32 regnum, u16 mask, u16 set) {
  mutex_lock(&phydev->mdio.bus->mdio_lock);
  int ret = __phy_modify_changed(phydev, regnum, mask, set);
  mutex_unlock(&phydev->mdio.bus->mdio_lock);
  return ret;
}

int phy_modify(struct phy_device *phydev, u32 regnum, u16 mask, u16 set) {
  int ret = phy_modify_changed(phydev, regnum, mask, set);
  return ret < 0 ? ret : 0;
}

// ---- MMD access ------------------------------------------------------------------------------------

namespace {

// Register 13 picks the device and the function, and register 14 carries the address or the data.
// The 0x4000 function selects data without stepping the address after an access.
enum : u16 { MII_MMD_CTRL = 13, MII_MMD_DATA = 14, MII_MMD_CTRL_NOINCR = 0x4000 };

// The indirect address sequence on the clause-22 registers 13 and 14.
int mmd_phy_indirect(struct mii_bus *bus, int phy_addr, int devad, u16 regnum) {
  // For device 7, register 60 the writes are 13 = 7, 14 = 60 and 13 = 0x4007, after which register
  // 14 stands for 7.60. The bus lock must be held from here to that last access, or another user
  // of these two registers could move the address.
  int r = __mdiobus_write(bus, phy_addr, MII_MMD_CTRL, (u16)devad);
  if (r < 0) return r;
  r = __mdiobus_write(bus, phy_addr, MII_MMD_DATA, regnum);
  if (r < 0) return r;
  return __mdiobus_write(bus, phy_addr, MII_MMD_CTRL, (u16)(devad | MII_MMD_CTRL_NOINCR));
}

}  // namespace

// Tries the driver's hook first, then a direct clause-45 access, then the indirect sequence. The
// bus lock must be held for each route. The result is the register value or a negative error.
int __phy_read_mmd(struct phy_device *phydev, int devad, u32 regnum) {
  // regnum is cut to u16 further down, so 0x10000 is refused here instead of turning into register
  // 0.
  if (regnum > 0xFFFF || devad > 32 || devad < 0) return -EINVAL;
  if (phydev->drv && phydev->drv->read_mmd) return phydev->drv->read_mmd(phydev, devad, (u16)regnum);
  struct mii_bus *bus = phydev->mdio.bus;
  int addr = phydev->mdio.addr;
  if (phydev->is_c45) return __mdiobus_read(bus, addr, mdiobus_c45_addr(devad, (u16)regnum));
  int r = mmd_phy_indirect(bus, addr, devad, (u16)regnum);
  if (r < 0) return r;
  return __mdiobus_read(bus, addr, MII_MMD_DATA);
}

int __phy_write_mmd(struct phy_device *phydev, int devad, u32 regnum, u16 val) {
  if (regnum > 0xFFFF || devad > 32 || devad < 0) return -EINVAL;
  // This hook is tested apart from read_mmd, so a driver with only one of them gets the generic
  // route for the other direction.
  if (phydev->drv && phydev->drv->write_mmd) return phydev->drv->write_mmd(phydev, devad, (u16)regnum, val);
  struct mii_bus *bus = phydev->mdio.bus;
  int addr = phydev->mdio.addr;
  if (phydev->is_c45) return __mdiobus_write(bus, addr, mdiobus_c45_addr(devad, (u16)regnum), val);
  int r = mmd_phy_indirect(bus, addr, devad, (u16)regnum);
  if (r < 0) return r;
  r = __mdiobus_write(bus, addr, MII_MMD_DATA, val);
  return r < 0 ? r : 0;
}

int phy_read_mmd(struct phy_device *phydev, int devad, u32 regnum) {
  mutex_lock(&phydev->mdio.bus->mdio_lock);
  int r = __phy_read_mmd(phydev, devad, regnum);
  mutex_unlock(&phydev->mdio.bus->mdio_lock);
  return r;
}

int phy_write_mmd(struct phy_device *phydev, int devad, u32 regnum, u16 val) {
  mutex_lock(&phydev->mdio.bus->mdio_lock);
  int r = __phy_write_mmd(phydev, devad, regnum, val);
  mutex_unlock(&phydev->mdio.bus->mdio_lock);
  return r;
}

// Writes only if the value changes, and returns 1 then and 0 otherwise. Bits in set need not be in
// mask: mask 0 with set 0x0400 just turns that bit on, which phy_init_eee uses. The bus lock must
// be held across the read and the write.
int __phy_modify_mmd_changed(struct phy_device *phydev, int devad, u32 regnum, u16 mask, u16 set) {
  int ret = __phy_read_mmd(phydev, devad, regnum);
  if (ret < 0) return ret;
  u16 n = (u16)((ret & ~mask) | set);
  if (n == ret) return 0;
  ret = __phy_write_mmd(phydev, devad, regnum, n);
  return ret < 0 ? ret : 1;
}

int __phy_modify_mmd(struct phy_device *phydev, int devad, u32 regnum, u16 mask, u16 set) {
  int ret = __phy_modify_mmd_changed(phydev, devad, regnum, mask, set);
  return ret < 0 ? ret : 0;
}

int phy_modify_mmd_changed(struct phy_device *phydev, int devad, u32 regnum, u16 mask, u16 set) {
  mutex_lock(&phydev->mdio.bus->mdio_lock);
  int ret = __phy_modify_mmd_changed(phydev, devad, regnum, mask, set);
  mutex_unlock(&phydev->mdio.bus->mdio_lock);
  return ret;
}

int phy_modify_mmd(struct phy_device *phydev, int devad, u32 regnum, u16 mask, u16 set) {
  int ret = phy_modify_mmd_changed(phydev, devad, regnum, mask, set);
  return ret < 0 ? ret : 0;
}

// ---- paged access ----------------------------------------------------------------------------------

namespace {

int __phy_read_page(struct phy_device *phydev) {
  // WARN_ONCE returns its condition, so the error comes back on each call though the warning is
  // printed once.
  if (WARN_ONCE(!phydev->drv || !phydev->drv->read_page,
                "read_page callback not available, PHY driver not loaded?\n"))
    return -EOPNOTSUPP;
  return phydev->drv->read_page(phydev);
}

int __phy_write_page(struct phy_device *phydev, int page) {
  if (WARN_ONCE(!phydev->drv || !phydev->drv->write_page,
                "write_page callback not available, PHY driver not loaded?\n"))
    return -EOPNOTSUPP;
  return phydev->drv->write_page(phydev, page);
}

}  // namespace

// Takes the bus lock and keeps it, even if the page cannot be read, so each call must be paired
// with phy_restore_page. Until then only the register functions that do not lock may be used.
int phy_save_page(struct phy_device *phydev) {
  mutex_lock(&phydev->mdio.bus->mdio_lock);
  return __phy_read_page(phydev);
}

// Returns the page to go back to or a negative error. The lock stays held in both cases, so the
// result must go to phy_restore_page even on failure.
int phy_select_page(struct phy_device *phydev, int page) {
  int oldpage = phy_save_page(phydev);
  if (oldpage < 0) return oldpage;
  if (oldpage != page) {
    int ret = __phy_write_page(phydev, page);
    if (ret < 0) return ret;
  }
  return oldpage;
}

// A negative oldpage means that the page could not be read or switched, so nothing is written back
// and that error is the result. A positive ret survives, which lets the changed flag of
// phy_modify_paged_changed reach its caller. The lock is released on each path.
int phy_restore_page(struct phy_device *phydev, int oldpage, int ret) {
  if (oldpage >= 0) {
    int r = __phy_write_page(phydev, oldpage);
    // Keep the caller's error; a failed restore replaces a success.
    if (ret >= 0 && r < 0) ret = r;
  } else {
    ret = oldpage;
  }
  mutex_unlock(&phydev->mdio.bus->mdio_lock);
  return ret;
}

int phy_read_paged(struct phy_device *phydev, int page, u32 regnum) {
  // If the select fails, the 0 in ret is not what the caller gets, since phy_restore_page returns
  // the negative oldpage instead.
  int ret = 0, oldpage = phy_select_page(phydev, page);
  if (oldpage >= 0) ret = __phy_read(phydev, regnum);
  return phy_restore_page(phydev, oldpage, ret);
}

int phy_write_paged(struct phy_device *phydev, int page, u32 regnum, u16 val) {
  int ret = 0, oldpage = phy_select_page(phydev, page);
  if (oldpage >= 0) ret = __phy_write(phydev, regnum, val);
  return phy_restore_page(phydev, oldpage, ret);
}

int phy_modify_paged_changed(struct phy_device *phydev, int page, u32 regnum, u16 mask, u16 set) {
  int ret = 0, oldpage = phy_select_page(phydev, page);
  if (oldpage >= 0) ret = __phy_modify_changed(phydev, regnum, mask, set);
  return phy_restore_page(phydev, oldpage, ret);
}

int phy_modify_paged(struct phy_device *phydev, int page, u32 regnum, u16 mask, u16 set) {
  int ret = phy_modify_paged_changed(phydev, page, regnum, mask, set);
  return ret < 0 ? ret : 0;
}
