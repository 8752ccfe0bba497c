// The MII library.  Stateless: everything it remembers lives in the
// driver's mii_interface, and every register access goes through the
// driver's callbacks.
#include "nolvo/kernel.h"
#include "nolvo/errno.h"
#include "nolvo/mii.h"
#include "net/netdevice.h"

static inline int mdio_read(struct mii_interface *mii, int reg) {
  return mii->read_register(mii->netdev, mii->phy_address, reg);
}
static inline void mdio_write(struct mii_interface *mii, int reg, int val) {
  mii->write_register(mii->netdev, mii->phy_address, reg, val);
}

// Register 4/5 bits as legacy link-mode bits.
static u32 adv_to_modes(int reg, bool partner) {
  u32 m = 0;
  if (reg & ADVERTISE_10HALF) m |= 1u << LINK_MODE_10baseT_Half;
  if (reg & ADVERTISE_10FULL) m |= 1u << LINK_MODE_10baseT_Full;
  if (reg & ADVERTISE_100HALF) m |= 1u << LINK_MODE_100baseT_Half;
  if (reg & ADVERTISE_100FULL) m |= 1u << LINK_MODE_100baseT_Full;
  if (reg & ADVERTISE_PAUSE_CAP) m |= 1u << LINK_MODE_Pause;
  if (reg & ADVERTISE_PAUSE_ASYM) m |= 1u << LINK_MODE_Asym_Pause;
  if (partner && (reg & LPA_LPACK)) m |= 1u << LINK_MODE_Autoneg;
  return m;
}

static u32 ctrl1000_to_modes(int reg) {
  return ((reg & ADVERTISE_1000HALF) ? 1u << LINK_MODE_1000baseT_Half : 0) |
         ((reg & ADVERTISE_1000FULL) ? 1u << LINK_MODE_1000baseT_Full : 0);
}

static u32 stat1000_to_modes(int reg) {
  return ((reg & LPA_1000HALF) ? 1u << LINK_MODE_1000baseT_Half : 0) |
         ((reg & LPA_1000FULL) ? 1u << LINK_MODE_1000baseT_Full : 0);
}

static u32 mii_read_link_modes(struct mii_interface *mii, int reg) {
  return adv_to_modes(mdio_read(mii, reg), reg == MII_LPA);
}

int mii_link_ok(struct mii_interface *mii) {
  mdio_read(mii, MII_BMSR);  // clears the latched-low link bit
  return (mdio_read(mii, MII_BMSR) & BMSR_LSTATUS) ? 1 : 0;
}

int mii_nway_restart(struct mii_interface *mii) {
  int bmcr = mdio_read(mii, MII_BMCR);
  if (!(bmcr & BMCR_ANENABLE)) return -EINVAL;
  mdio_write(mii, MII_BMCR, bmcr | BMCR_ANRESTART);
  return 0;
}

void mii_check_link(struct mii_interface *mii) {
  bool up = mii_link_ok(mii);
  if (up && !netif_carrier_ok(mii->netdev))
    netif_carrier_on(mii->netdev);
  else if (!up && netif_carrier_ok(mii->netdev))
    netif_carrier_off(mii->netdev);
}

int mii_check_gmii_support(struct mii_interface *mii) {
  if (!(mdio_read(mii, MII_BMSR) & BMSR_ESTATEN)) return 0;
  return (mdio_read(mii, MII_ESTATUS) & (ESTATUS_1000_TFULL | ESTATUS_1000_THALF)) ? 1 : 0;
}

unsigned int mii_check_media(struct mii_interface *mii, unsigned int print, unsigned int initial) {
  bool old_carrier = netif_carrier_ok(mii->netdev);
  bool new_carrier = mii_link_ok(mii);
  if (!initial && old_carrier == new_carrier) return 0;
  if (!new_carrier) {
    netif_carrier_off(mii->netdev);
    if (print) netdev_info(mii->netdev, "link down\n");
    return 0;
  }
  netif_carrier_on(mii->netdev);
  if (mii->force_media) {
    if (print) netdev_info(mii->netdev, "link up\n");
    return 0;
  }
  int advertise;
  if (initial || !mii->advertising) {
    advertise = mdio_read(mii, MII_ADVERTISE);
    mii->advertising = advertise;
  } else {
    advertise = mii->advertising;
  }
  int lpa = mdio_read(mii, MII_LPA);
  int lpa2 = mii->gigabit_capable ? mdio_read(mii, MII_STAT1000) : 0;
  int common = advertise & lpa;
  int media;
  if (common & ADVERTISE_100FULL)
    media = ADVERTISE_100FULL;
  else if (common & ADVERTISE_100BASE4)
    media = ADVERTISE_100BASE4;
  else if (common & ADVERTISE_100HALF)
    media = ADVERTISE_100HALF;
  else if (common & ADVERTISE_10FULL)
    media = ADVERTISE_10FULL;
  else
    media = ADVERTISE_10HALF;
  unsigned int duplex = (media & (ADVERTISE_100FULL | ADVERTISE_10FULL)) ? 1 : 0;
  if (lpa2 & LPA_1000FULL) duplex = 1;
  if (print) {
    unsigned int speed = (lpa2 & (LPA_1000FULL | LPA_1000HALF))                                ? 1000
                         : (media & (ADVERTISE_100FULL | ADVERTISE_100HALF | ADVERTISE_100BASE4)) ? 100
                                                                                                  : 10;
    netdev_info(mii->netdev, "link up, %uMbps, %s-duplex, lpa 0x%04X\n", speed, duplex ? "full" : "half",
                (unsigned int)lpa);
  }
  if (initial || mii->full_duplex != duplex) {
    mii->full_duplex = duplex;
    return 1;
  }
  return 0;
}

// ---- ethtool --------------------------------------------------------------------------------------

namespace {
struct resolved {
  u32 supported, advertising, partner, speed;
  u8 duplex, autoneg;
  bool partner_known;
};
}  // namespace

static void mii_resolve(struct mii_interface *mii, struct resolved *r) {
  r->supported = 0x2cf;
  if (mii->gigabit_capable) r->supported |= 0x30;
  r->advertising = 0x280;
  r->partner = 0;
  r->partner_known = false;
  int bmcr = mdio_read(mii, MII_BMCR);
  int bmsr = mdio_read(mii, MII_BMSR);
  int ctrl1000 = 0, stat1000 = 0;
  if (mii->gigabit_capable) {
    ctrl1000 = mdio_read(mii, MII_CTRL1000);
    stat1000 = mdio_read(mii, MII_STAT1000);
  }
  if (bmcr & BMCR_ANENABLE) {
    r->autoneg = AUTONEG_ENABLE;
    r->advertising |= 1u << LINK_MODE_Autoneg;
    r->advertising |= mii_read_link_modes(mii, MII_ADVERTISE);
    if (mii->gigabit_capable) r->advertising |= ctrl1000_to_modes(ctrl1000);
    if (bmsr & BMSR_ANEGCOMPLETE) {
      r->partner = mii_read_link_modes(mii, MII_LPA);
      if (mii->gigabit_capable) r->partner |= stat1000_to_modes(stat1000);
    }
    r->partner_known = true;
    u32 common = r->partner & r->advertising;
    if (!(bmsr & BMSR_ANEGCOMPLETE)) {
      r->speed = SPEED_10;
      r->duplex = DUPLEX_HALF;
    } else if (common & 0x30) {
      r->speed = SPEED_1000;
      r->duplex = (common & (1u << LINK_MODE_1000baseT_Full)) ? DUPLEX_FULL : DUPLEX_HALF;
    } else if (common & 0x0c) {
      r->speed = SPEED_100;
      r->duplex = (common & (1u << LINK_MODE_100baseT_Full)) ? DUPLEX_FULL : DUPLEX_HALF;
    } else {
      r->speed = SPEED_10;
      r->duplex = (common & (1u << LINK_MODE_10baseT_Full)) ? DUPLEX_FULL : DUPLEX_HALF;
    }
  } else {
    r->autoneg = AUTONEG_DISABLE;
    r->speed = ((bmcr & BMCR_SPEED1000) && !(bmcr & BMCR_SPEED100)) ? SPEED_1000
               : (bmcr & BMCR_SPEED100)                             ? SPEED_100
                                                                    : SPEED_10;
    r->duplex = (bmcr & BMCR_FULLDPLX) ? DUPLEX_FULL : DUPLEX_HALF;
  }
  mii->full_duplex = r->duplex;
}

int mii_ethtool_gset(struct mii_interface *mii, struct legacy_settings_record *ecmd) {
  struct resolved r;
  mii_resolve(mii, &r);
  ecmd->supported = r.supported;
  ecmd->port = PORT_MII;
  ecmd->transceiver = XCVR_INTERNAL;
  ecmd->phy_address = (u8)mii->phy_address;
  ecmd->mdio_support = MDIO_SUPPORTS_C22;
  ecmd->advertising = r.advertising;
  ecmd->autoneg = r.autoneg;
  if (r.partner_known) ecmd->lp_advertising = r.partner;
  legacy_speed_set(ecmd, r.speed);
  ecmd->speed_hi = 0;
  ecmd->duplex = r.duplex;
  return 0;
}

void mii_ethtool_get_link_ksettings(struct mii_interface *mii, struct link_settings_record *cmd) {
  struct resolved r;
  mii_resolve(mii, &r);
  cmd->base.port = PORT_MII;
  cmd->base.phy_address = (u8)mii->phy_address;
  cmd->base.mdio_support = MDIO_SUPPORTS_C22;
  cmd->base.autoneg = r.autoneg;
  cmd->base.speed = r.speed;
  cmd->base.duplex = r.duplex;
  ethtool_convert_legacy_u32_to_link_mode(cmd->link_modes.supported, r.supported);
  ethtool_convert_legacy_u32_to_link_mode(cmd->link_modes.advertising, r.advertising);
  ethtool_convert_legacy_u32_to_link_mode(cmd->link_modes.lp_advertising, r.partner);
}

static int mii_apply(struct mii_interface *mii, u32 speed, u8 duplex, u8 port, u8 phy_address, u8 autoneg,
                     u32 advertising) {
  if (speed != SPEED_10 && speed != SPEED_100 && speed != SPEED_1000) return -EINVAL;
  if (duplex != DUPLEX_HALF && duplex != DUPLEX_FULL) return -EINVAL;
  if (port != PORT_MII || phy_address != mii->phy_address) return -EINVAL;
  if (autoneg != AUTONEG_DISABLE && autoneg != AUTONEG_ENABLE) return -EINVAL;
  if (speed == SPEED_1000 && !mii->gigabit_capable) return -EINVAL;
  if (autoneg == AUTONEG_ENABLE) {
    if (!(advertising & 0x3f)) return -EINVAL;
    int advert = mdio_read(mii, MII_ADVERTISE);
    int tmp = advert & ~(ADVERTISE_ALL | ADVERTISE_100BASE4);
    if (advertising & (1u << LINK_MODE_10baseT_Half)) tmp |= ADVERTISE_10HALF;
    if (advertising & (1u << LINK_MODE_10baseT_Full)) tmp |= ADVERTISE_10FULL;
    if (advertising & (1u << LINK_MODE_100baseT_Half)) tmp |= ADVERTISE_100HALF;
    if (advertising & (1u << LINK_MODE_100baseT_Full)) tmp |= ADVERTISE_100FULL;
    if (advertising & (1u << LINK_MODE_Pause)) tmp |= ADVERTISE_PAUSE_CAP;
    if (advertising & (1u << LINK_MODE_Asym_Pause)) tmp |= ADVERTISE_PAUSE_ASYM;
    if (advert != tmp) {
      mdio_write(mii, MII_ADVERTISE, tmp);
      mii->advertising = tmp;
    }
    if (mii->gigabit_capable) {
      int a2 = mdio_read(mii, MII_CTRL1000);
      int t2 = a2 & ~(ADVERTISE_1000HALF | ADVERTISE_1000FULL);
      if (advertising & (1u << LINK_MODE_1000baseT_Half)) t2 |= ADVERTISE_1000HALF;
      if (advertising & (1u << LINK_MODE_1000baseT_Full)) t2 |= ADVERTISE_1000FULL;
      if (a2 != t2) mdio_write(mii, MII_CTRL1000, t2);
    }
    int bmcr = mdio_read(mii, MII_BMCR);
    mdio_write(mii, MII_BMCR, bmcr | BMCR_ANENABLE | BMCR_ANRESTART);
    mii->force_media = 0;
    return 0;
  }
  int bmcr = mdio_read(mii, MII_BMCR);
  int tmp = bmcr & ~(BMCR_ANENABLE | BMCR_SPEED100 | BMCR_SPEED1000 | BMCR_FULLDPLX);
  if (speed == SPEED_1000) tmp |= BMCR_SPEED1000;
  if (speed == SPEED_100) tmp |= BMCR_SPEED100;
  if (duplex == DUPLEX_FULL) tmp |= BMCR_FULLDPLX;
  mii->full_duplex = duplex == DUPLEX_FULL;
  if (bmcr != tmp) mdio_write(mii, MII_BMCR, tmp);
  mii->force_media = 1;
  return 0;
}

int mii_ethtool_sset(struct mii_interface *mii, struct legacy_settings_record *ecmd) {
  if (ecmd->transceiver != XCVR_INTERNAL) return -EINVAL;
  return mii_apply(mii, legacy_speed(ecmd), ecmd->duplex, ecmd->port, ecmd->phy_address, ecmd->autoneg,
                   ecmd->advertising);
}

int mii_ethtool_set_link_ksettings(struct mii_interface *mii, const struct link_settings_record *cmd) {
  u32 advertising = 0;
  ethtool_convert_link_mode_to_legacy_u32(&advertising, cmd->link_modes.advertising);
  return mii_apply(mii, cmd->base.speed, cmd->base.duplex, cmd->base.port, cmd->base.phy_address,
                   cmd->base.autoneg, advertising);
}

// ---- ioctls ----------------------------------------------------------------------------------------

int generic_mii_ioctl(struct mii_interface *mii, struct mii_ioctl_data *req, int cmd, unsigned int *duplex_changed) {
  if (duplex_changed) *duplex_changed = 0;
  req->phy_id = (u16)(req->phy_id & mii->phy_address_mask);
  req->reg_num = (u16)(req->reg_num & mii->register_mask);
  switch (cmd) {
    case SIOCGMIIPHY:
      req->phy_id = (u16)mii->phy_address;
      [[fallthrough]];
    case SIOCGMIIREG:
      req->val_out = (u16)mii->read_register(mii->netdev, req->phy_id, req->reg_num);
      return 0;
    case SIOCSMIIREG: {
      u16 val = req->val_in;
      bool changed = false;
      if (req->phy_id == mii->phy_address) {
        if (req->reg_num == MII_BMCR) {
          mii->force_media = !(val & (BMCR_RESET | BMCR_ANENABLE));
          unsigned int duplex = mii->force_media ? ((val & BMCR_FULLDPLX) ? 1 : 0) : 0;
          if (mii->full_duplex != duplex) {
            mii->full_duplex = duplex;
            changed = true;
          }
        } else if (req->reg_num == MII_ADVERTISE) {
          mii->advertising = val;
        }
      }
      mii->write_register(mii->netdev, req->phy_id, req->reg_num, val);
      if (changed && duplex_changed) *duplex_changed = 1;
      return 0;
    }
    default:
      return -EOPNOTSUPP;
  }
}
