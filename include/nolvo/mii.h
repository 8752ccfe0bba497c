// The MII library: link state, media resolution, the MII ioctls and the
// ethtool link settings of a single clause-22 PHY reached through the
// driver's two register callbacks.
#pragma once

#include "nolvo/types.h"
#include "net/ethtool.h"

struct net_device;

// Registers and bits.
enum : int { MII_BMCR = 0, MII_BMSR = 1, MII_ADVERTISE = 4, MII_LPA = 5, MII_EXPANSION = 6, MII_CTRL1000 = 9,
             MII_STAT1000 = 10, MII_ESTATUS = 15 };
enum : u16 {
  BMCR_RESET = 0x8000, BMCR_SPEED100 = 0x2000, BMCR_ANENABLE = 0x1000, BMCR_ANRESTART = 0x0200,
  BMCR_FULLDPLX = 0x0100, BMCR_SPEED1000 = 0x0040,
  BMSR_ESTATEN = 0x0100, BMSR_ANEGCOMPLETE = 0x0020, BMSR_LSTATUS = 0x0004,
  ADVERTISE_10HALF = 0x0020, ADVERTISE_10FULL = 0x0040, ADVERTISE_100HALF = 0x0080, ADVERTISE_100FULL = 0x0100,
  ADVERTISE_100BASE4 = 0x0200, ADVERTISE_PAUSE_CAP = 0x0400, ADVERTISE_PAUSE_ASYM = 0x0800,
  ADVERTISE_ALL = 0x01e0, LPA_LPACK = 0x4000,
  ADVERTISE_1000HALF = 0x0100, ADVERTISE_1000FULL = 0x0200,
  LPA_1000HALF = 0x0400, LPA_1000FULL = 0x0800,
  ESTATUS_1000_THALF = 0x1000, ESTATUS_1000_TFULL = 0x2000,
};

// The MII ioctl commands and their record.
enum : int { SIOCGMIIPHY = 0x8947, SIOCGMIIREG = 0x8948, SIOCSMIIREG = 0x8949 };
struct mii_ioctl_data {
  u16 phy_id;
  u16 reg_num;
  u16 val_in;
  u16 val_out;
};
static_assert(sizeof(mii_ioctl_data) == 8, "user ABI");

struct mii_interface {
  int phy_address;
  int advertising;
  int phy_address_mask;
  int register_mask;
  unsigned int full_duplex : 1;
  unsigned int force_media : 1;
  unsigned int gigabit_capable : 1;
  struct net_device *netdev;
  int (*read_register)(struct net_device *dev, int phy, int reg);
  void (*write_register)(struct net_device *dev, int phy, int reg, int value);
};

int mii_link_ok(struct mii_interface *mii);
int mii_nway_restart(struct mii_interface *mii);
void mii_check_link(struct mii_interface *mii);
unsigned int mii_check_media(struct mii_interface *mii, unsigned int print, unsigned int initial);
int mii_check_gmii_support(struct mii_interface *mii);
int generic_mii_ioctl(struct mii_interface *mii, struct mii_ioctl_data *req, int cmd, unsigned int *duplex_changed);
int mii_ethtool_gset(struct mii_interface *mii, struct legacy_settings_record *ecmd);
void mii_ethtool_get_link_ksettings(struct mii_interface *mii, struct link_settings_record *cmd);
int mii_ethtool_sset(struct mii_interface *mii, struct legacy_settings_record *ecmd);
int mii_ethtool_set_link_ksettings(struct mii_interface *mii, const struct link_settings_record *cmd);
