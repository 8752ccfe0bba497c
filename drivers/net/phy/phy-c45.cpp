// The generic clause-45 routines: PMA/PMD (MMD 1) and autonegotiation
// (MMD 7) registers for abilities, forced modes, advertisement, link and
// partner abilities.
#include "nolvo/kernel.h"
#include "nolvo/errno.h"
#include "net/phy.h"

namespace {

enum : int { MDIO_MMD_PMAPMD = 1, MDIO_MMD_AN = 7 };
enum : u16 {
  MDIO_CTRL1 = 0, MDIO_STAT1 = 1, MDIO_CTRL2 = 7, MDIO_STAT2 = 8, MDIO_PMA_EXTABLE = 11,
  MDIO_PMA_NG_EXTABLE = 21, MDIO_AN_ADVERTISE = 16, MDIO_AN_LPA = 19, MDIO_AN_10GBT_CTRL = 32,
  MDIO_AN_10GBT_STAT = 33, MDIO_PMA_10GBT_SWAPPOL = 130,
};
enum : u16 {
  MDIO_AN_CTRL1_RESTART = 0x0200, MDIO_AN_CTRL1_ENABLE = 0x1000,
  MDIO_AN_STAT1_COMPLETE = 0x0020, MDIO_AN_STAT1_ABLE = 0x0008, MDIO_AN_STAT1_LPABLE = 0x0001,
  MDIO_STAT1_LSTATUS = 0x0004,
  MDIO_CTRL1_SPEEDSELEXT = 0x207C,
  MDIO_PMA_CTRL2_TYPE = 0x003F,
};

bool mmd_present(struct phy_device *phydev, int mmd) { return phydev->c45_ids.mmds_present & (1u << mmd); }

}  // namespace

// Register 4/5 layout bits into link modes (in the generic clause-22 file).
void mii_adv_mod_linkmode_adv_t(u32 *adv, u32 reg);

int genphy_c45_pma_setup_forced(struct phy_device *phydev) {
  if (phydev->duplex != DUPLEX_FULL) return -EINVAL;
  int ctrl1 = phy_read_mmd(phydev, MDIO_MMD_PMAPMD, MDIO_CTRL1);
  if (ctrl1 < 0) return ctrl1;
  int ctrl2 = phy_read_mmd(phydev, MDIO_MMD_PMAPMD, MDIO_CTRL2);
  if (ctrl2 < 0) return ctrl2;
  ctrl1 &= ~MDIO_CTRL1_SPEEDSELEXT;
  ctrl2 &= ~MDIO_PMA_CTRL2_TYPE;
  switch (phydev->speed) {
    case 10: ctrl2 |= 0x0F; break;
    case 100: ctrl1 |= 0x2000; ctrl2 |= 0x0E; break;
    case 1000: ctrl1 |= 0x0040; ctrl2 |= 0x0C; break;
    case 2500: ctrl1 |= 0x2058; ctrl2 |= 0x30; break;
    case 5000: ctrl1 |= 0x205C; ctrl2 |= 0x31; break;
    case 10000: ctrl1 |= 0x2040; ctrl2 |= 0x09; break;
    default: return -EINVAL;
  }
  int ret = phy_write_mmd(phydev, MDIO_MMD_PMAPMD, MDIO_CTRL1, (u16)ctrl1);
  if (ret < 0) return ret;
  ret = phy_write_mmd(phydev, MDIO_MMD_PMAPMD, MDIO_CTRL2, (u16)ctrl2);
  if (ret < 0) return ret;
  return genphy_c45_an_disable_aneg(phydev);
}

int genphy_c45_an_config_aneg(struct phy_device *phydev) {
  bool changed = false;
  linkmode_and(phydev->advertising, phydev->advertising, phydev->supported);
  int ret = genphy_config_eee_advert(phydev);
  if (ret < 0) return ret;
  if (ret > 0) changed = true;
  u16 adv = 0;
  if (linkmode_test_bit(LINK_MODE_10baseT_Half, phydev->advertising)) adv |= 0x0020;
  if (linkmode_test_bit(LINK_MODE_10baseT_Full, phydev->advertising)) adv |= 0x0040;
  if (linkmode_test_bit(LINK_MODE_100baseT_Half, phydev->advertising)) adv |= 0x0080;
  if (linkmode_test_bit(LINK_MODE_100baseT_Full, phydev->advertising)) adv |= 0x0100;
  if (linkmode_test_bit(LINK_MODE_Pause, phydev->advertising)) adv |= 0x0400;
  if (linkmode_test_bit(LINK_MODE_Asym_Pause, phydev->advertising)) adv |= 0x0800;
  ret = phy_modify_mmd_changed(phydev, MDIO_MMD_AN, MDIO_AN_ADVERTISE, 0x0FE0, adv);
  if (ret < 0) return ret;
  if (ret > 0) changed = true;
  adv = 0;
  if (linkmode_test_bit(LINK_MODE_2500baseT_Full, phydev->advertising)) adv |= 0x0080;
  if (linkmode_test_bit(LINK_MODE_5000baseT_Full, phydev->advertising)) adv |= 0x0100;
  if (linkmode_test_bit(LINK_MODE_10000baseT_Full, phydev->advertising)) adv |= 0x1000;
  ret = phy_modify_mmd_changed(phydev, MDIO_MMD_AN, MDIO_AN_10GBT_CTRL, 0x1180, adv);
  if (ret < 0) return ret;
  if (ret > 0) changed = true;
  return changed;
}

int genphy_c45_an_disable_aneg(struct phy_device *phydev) {
  return phy_modify_mmd(phydev, MDIO_MMD_AN, MDIO_CTRL1, MDIO_AN_CTRL1_ENABLE | MDIO_AN_CTRL1_RESTART, 0);
}

int genphy_c45_restart_aneg(struct phy_device *phydev) {
  return phy_modify_mmd(phydev, MDIO_MMD_AN, MDIO_CTRL1, 0, MDIO_AN_CTRL1_ENABLE | MDIO_AN_CTRL1_RESTART);
}

int genphy_c45_check_and_restart_aneg(struct phy_device *phydev, bool restart) {
  if (!restart) {
    int ret = phy_read_mmd(phydev, MDIO_MMD_AN, MDIO_CTRL1);
    if (ret < 0) return ret;
    if (!(ret & MDIO_AN_CTRL1_ENABLE)) restart = true;
  }
  if (restart) return genphy_c45_restart_aneg(phydev);
  return 0;
}

int genphy_c45_aneg_done(struct phy_device *phydev) {
  int val = phy_read_mmd(phydev, MDIO_MMD_AN, MDIO_STAT1);
  return val < 0 ? val : (val & MDIO_AN_STAT1_COMPLETE ? 1 : 0);
}

int genphy_c45_read_link(struct phy_device *phydev) {
  if (mmd_present(phydev, MDIO_MMD_AN)) {
    int val = phy_read_mmd(phydev, MDIO_MMD_AN, MDIO_CTRL1);
    if (val < 0) return val;
    if (val & MDIO_AN_CTRL1_RESTART) {
      phydev->link = 0;
      return 0;
    }
  }
  int val = 0;
  // The link bit latches low, as in clause 22.
  if (!(phy_polling_mode(phydev) && phydev->link)) {
    val = phy_read_mmd(phydev, MDIO_MMD_PMAPMD, MDIO_STAT1);
    if (val < 0) return val;
    if (val & MDIO_STAT1_LSTATUS) goto done;
  }
  val = phy_read_mmd(phydev, MDIO_MMD_PMAPMD, MDIO_STAT1);
  if (val < 0) return val;
done:
  phydev->link = (val & MDIO_STAT1_LSTATUS) ? 1 : 0;
  return 0;
}

int genphy_c45_read_lpa(struct phy_device *phydev) {
  int val = phy_read_mmd(phydev, MDIO_MMD_AN, MDIO_STAT1);
  if (val < 0) return val;
  if (!(val & MDIO_AN_STAT1_COMPLETE)) {
    linkmode_clear_bit(LINK_MODE_Autoneg, phydev->lp_advertising);
    mii_adv_mod_linkmode_adv_t(phydev->lp_advertising, 0);
    linkmode_clear_bit(LINK_MODE_2500baseT_Full, phydev->lp_advertising);
    linkmode_clear_bit(LINK_MODE_5000baseT_Full, phydev->lp_advertising);
    linkmode_clear_bit(LINK_MODE_10000baseT_Full, phydev->lp_advertising);
    phydev->pause = 0;
    phydev->asym_pause = 0;
    return 0;
  }
  linkmode_mod_bit(LINK_MODE_Autoneg, phydev->lp_advertising, val & MDIO_AN_STAT1_LPABLE);
  val = phy_read_mmd(phydev, MDIO_MMD_AN, MDIO_AN_LPA);
  if (val < 0) return val;
  mii_adv_mod_linkmode_adv_t(phydev->lp_advertising, (u32)val);
  phydev->pause = (val & 0x0400) ? 1 : 0;
  phydev->asym_pause = (val & 0x0800) ? 1 : 0;
  val = phy_read_mmd(phydev, MDIO_MMD_AN, MDIO_AN_10GBT_STAT);
  if (val < 0) return val;
  linkmode_mod_bit(LINK_MODE_2500baseT_Full, phydev->lp_advertising, val & 0x0020);
  linkmode_mod_bit(LINK_MODE_5000baseT_Full, phydev->lp_advertising, val & 0x0040);
  linkmode_mod_bit(LINK_MODE_10000baseT_Full, phydev->lp_advertising, val & 0x0800);
  return 0;
}

int genphy_c45_read_pma(struct phy_device *phydev) {
  linkmode_zero(phydev->lp_advertising);
  int val = phy_read_mmd(phydev, MDIO_MMD_PMAPMD, MDIO_CTRL1);
  if (val < 0) return val;
  switch (val & MDIO_CTRL1_SPEEDSELEXT) {
    case 0x2040: phydev->speed = 10000; break;
    case 0x2058: phydev->speed = 2500; break;
    case 0x205C: phydev->speed = 5000; break;
    case 0x0040: phydev->speed = 1000; break;
    case 0x2000: phydev->speed = 100; break;
    case 0x0000: phydev->speed = 10; break;
    default: phydev->speed = SPEED_NONE; break;
  }
  phydev->duplex = DUPLEX_FULL;
  return 0;
}

int genphy_c45_read_mdix(struct phy_device *phydev) {
  if (phydev->speed == 10000) {
    int val = phy_read_mmd(phydev, MDIO_MMD_PMAPMD, MDIO_PMA_10GBT_SWAPPOL);
    if (val < 0) return val;
    switch (val) {
      case 0x0003: phydev->mdix = 1; break;  // MDI
      case 0: phydev->mdix = 2; break;       // MDI-X
      default: phydev->mdix = 0; break;      // invalid
    }
  }
  return 0;
}

int genphy_c45_read_status(struct phy_device *phydev) {
  int ret = genphy_c45_read_link(phydev);
  if (ret) return ret;
  phydev->speed = SPEED_NONE;
  phydev->duplex = DUPLEX_NONE;
  phydev->pause = 0;
  phydev->asym_pause = 0;
  if (phydev->autoneg == 1) {
    ret = genphy_c45_read_lpa(phydev);
    if (ret) return ret;
    phy_resolve_aneg_linkmode(phydev);
  } else {
    ret = genphy_c45_read_pma(phydev);
  }
  return ret;
}

int genphy_c45_pma_read_abilities(struct phy_device *phydev) {
  linkmode_clear_bit(LINK_MODE_Autoneg, phydev->supported);
  if (mmd_present(phydev, MDIO_MMD_AN)) {
    int val = phy_read_mmd(phydev, MDIO_MMD_AN, MDIO_STAT1);
    if (val < 0) return val;
    if (val & MDIO_AN_STAT1_ABLE) linkmode_set_bit(LINK_MODE_Autoneg, phydev->supported);
  }
  int val = phy_read_mmd(phydev, MDIO_MMD_PMAPMD, MDIO_STAT2);
  if (val < 0) return val;
  linkmode_mod_bit(LINK_MODE_10000baseSR_Full, phydev->supported, val & 0x0080);
  linkmode_mod_bit(LINK_MODE_10000baseLR_Full, phydev->supported, val & 0x0040);
  linkmode_mod_bit(LINK_MODE_10000baseER_Full, phydev->supported, val & 0x0020);
  if (val & 0x0200) {
    val = phy_read_mmd(phydev, MDIO_MMD_PMAPMD, MDIO_PMA_EXTABLE);
    if (val < 0) return val;
    linkmode_mod_bit(LINK_MODE_10000baseLRM_Full, phydev->supported, val & 0x0002);
    linkmode_mod_bit(LINK_MODE_10000baseT_Full, phydev->supported, val & 0x0004);
    linkmode_mod_bit(LINK_MODE_10000baseKX4_Full, phydev->supported, val & 0x0008);
    linkmode_mod_bit(LINK_MODE_10000baseKR_Full, phydev->supported, val & 0x0010);
    linkmode_mod_bit(LINK_MODE_1000baseT_Full, phydev->supported, val & 0x0020);
    linkmode_mod_bit(LINK_MODE_1000baseKX_Full, phydev->supported, val & 0x0040);
    linkmode_mod_bit(LINK_MODE_100baseT_Full, phydev->supported, val & 0x0080);
    linkmode_mod_bit(LINK_MODE_100baseT_Half, phydev->supported, val & 0x0080);
    linkmode_mod_bit(LINK_MODE_10baseT_Full, phydev->supported, val & 0x0100);
    linkmode_mod_bit(LINK_MODE_10baseT_Half, phydev->supported, val & 0x0100);
    if (val & 0x4000) {
      val = phy_read_mmd(phydev, MDIO_MMD_PMAPMD, MDIO_PMA_NG_EXTABLE);
      if (val < 0) return val;
      linkmode_mod_bit(LINK_MODE_2500baseT_Full, phydev->supported, val & 0x0001);
      linkmode_mod_bit(LINK_MODE_5000baseT_Full, phydev->supported, val & 0x0002);
    }
  }
  return 0;
}

int genphy_c45_config_aneg(struct phy_device *phydev) {
  if (phydev->autoneg == 0) return genphy_c45_pma_setup_forced(phydev);
  int ret = genphy_c45_an_config_aneg(phydev);
  if (ret < 0) return ret;
  return genphy_c45_check_and_restart_aneg(phydev, ret > 0);
}

int gen10g_config_aneg(struct phy_device *) { return 0; }
