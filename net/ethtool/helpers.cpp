// The ethtool routines drivers, the ethtool interfaces and device
// registration share: link state, timestamping answers, link-settings
// conversions and checks, the RSS queue range and the checks of a driver's
// operation table (the system RSS key is netdev_rss_key_fill's).
#include "net/ethtool.h"
#include "net/netdevice.h"
#include "net/phy.h"
#include "net/rtnetlink.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

// Gives drivers and both ethtool interfaces common answers built on the device's operation table.
// Most helpers test for an optional driver operation, return -EOPNOTSUPP if it is absent, and
// otherwise clear or size a record for the driver to fill. The pointer below is shared state: it
// is null until ethtool_set_ethtool_phy_ops stores a table under the routing-netlink lock, so
// users must test it first.
const struct phy_ethtool_table *ethtool_phy_ops;

u32 ethtool_op_get_link(struct net_device *dev) { return netif_carrier_ok(dev) ? 1 : 0; }

int ethtool_op_get_ts_info(struct net_device *, struct ts_info_record *info) {
  info->so_timestamping = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
  // An index of -1 says there is no hardware clock; 0 would name a real one.
  info->phc_index = -1;
  return 0;
}

// Narrows dst in place to the modes both records have; the link partner's modes are left alone.
void ethtool_intersect_link_masks(struct link_settings_record *dst, const struct link_settings_record *src) {
  for (unsigned int i = 0; i < LINK_MODE_WORDS; i++) {
    dst->link_modes.supported[i] &= src->link_modes.supported[i];
    dst->link_modes.advertising[i] &= src->link_modes.advertising[i];
  }
}

int __ethtool_get_link_ksettings(struct net_device *dev, struct link_settings_record *settings) {
  ASSERT_RTNL();
  if (!dev->ethtool_ops->get_link_ksettings) return -EOPNOTSUPP;
  // Fields the driver does not fill read as zero, and anything the caller had put in the record is
  // lost.
  memset(settings, 0, sizeof(*settings));
  return dev->ethtool_ops->get_link_ksettings(dev, settings);
}

// The two outputs are written only after every check has passed, so a refused request leaves the
// device's values as they were.
int ethtool_virtdev_set_link_ksettings(struct net_device *, const struct link_settings_record *cmd, u32 *dev_speed,
                                       u8 *dev_duplex) {
  u32 speed = cmd->base.speed;
  u8 duplex = cmd->base.duplex;
  if (!(speed <= 0x7fffffff || speed == SPEED_UNKNOWN)) return -EINVAL;
  if (duplex != DUPLEX_HALF && duplex != DUPLEX_FULL && duplex != DUPLEX_UNKNOWN) return -EINVAL;
  // Only the speed and the duplex may be asked for: every other byte of
  // the head as a virtual device has it.
  struct link_settings_record want = {};
  want.base.cmd = cmd->base.cmd;
  want.base.speed = speed;
  want.base.duplex = duplex;
  want.base.port = PORT_OTHER;
  want.base.link_mode_masks_nwords = cmd->base.link_mode_masks_nwords;
  if (memcmp(&want.base, &cmd->base, sizeof(want.base))) return -EINVAL;
  // The advertising mask is not compared, so a caller may send any value there.
  for (unsigned int i = 0; i < LINK_MODE_WORDS; i++)
    if (cmd->link_modes.supported[i] || cmd->link_modes.lp_advertising[i]) return -EINVAL;
  *dev_speed = speed;
  *dev_duplex = duplex;
  return 0;
}

void ethtool_set_ethtool_phy_ops(const struct phy_ethtool_table *ops) {
  rtnl_lock();
  ethtool_phy_ops = ops;
  rtnl_unlock();
}

int ethtool_get_link_state(struct net_device *dev) {
  if (!dev->ethtool_ops->get_link) return -EOPNOTSUPP;
  // A device that is down has no link, and its driver is not asked.
  if (!netif_running(dev)) return 0;
  return dev->ethtool_ops->get_link(dev) ? 1 : 0;
}

// A PHY's timestamper answers first, then the driver, then the software
// default.
int ethtool_get_ts_info_common(struct net_device *dev, struct ts_info_record *info) {
  // Callers may pass an uninitialised record, since it is cleared here before anyone fills it.
  memset(info, 0, sizeof(*info));
  info->cmd = ETHTOOL_GET_TS_INFO;
  struct phy_device *phydev = dev->phydev;
  if (phydev && phydev->timestamper && phydev->timestamper->ts_info)
    return phydev->timestamper->ts_info(phydev->timestamper, info);
  if (dev->ethtool_ops->get_ts_info) return dev->ethtool_ops->get_ts_info(dev, info);
  info->so_timestamping = SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
  info->phc_index = -1;
  return 0;
}

// Finds the highest queue named in the driver's indirection table: entries 0, 3, 1, 3 give 3. *max
// is written only when 0 is returned.
int ethtool_rss_max_queue(struct net_device *dev, u32 *max) {
  const struct ethtool_ops *ops = dev->ethtool_ops;
  if (!ops->get_rxfh_indir_size || !ops->get_rxfh) return -EOPNOTSUPP;
  u32 size = ops->get_rxfh_indir_size(dev);
  if (!size) return -EOPNOTSUPP;
  // From this size on, the table of four-byte entries would take 4 GiB or more.
  if (size >= 1u << 30) return -ENOMEM;
  u32 *indir = (u32 *)kcalloc(size, sizeof(u32), GFP_USER);
  if (!indir) return -ENOMEM;
  int ret = ops->get_rxfh(dev, indir, nullptr, nullptr);
  if (!ret) {
    u32 highest = 0;
    for (u32 i = size; i-- > 0;)
      if (indir[i] > highest) highest = indir[i];
    *max = highest;
  }
  kfree(indir);
  return ret;
}

// Builds a bitmap of the nonzero parameters: if only params[2] is set, used is 4 and bit 2 must be
// in the driver's supported mask. Zero parameters are not checked.
bool ethtool_coalesce_params_ok(struct net_device *dev, const struct coalesce_record *c) {
  u32 used = 0;
  for (unsigned int i = 0; i < COALESCE_PARAM_COUNT; i++)
    if (c->params[i]) used |= 1u << i;
  return !(used & ~dev->ethtool_ops->supported_coalesce_params);
}

// Fills dst even when it returns false, which reports a nonzero maxtxpkt or maxrxpkt, fields that
// the new record is not given.
bool ethtool_convert_legacy_settings(struct link_settings_record *dst, const struct legacy_settings_record *src) {
  memset(dst, 0, sizeof(*dst));
  bool ok = !src->maxtxpkt && !src->maxrxpkt;
  ethtool_convert_legacy_u32_to_link_mode(dst->link_modes.supported, src->supported);
  ethtool_convert_legacy_u32_to_link_mode(dst->link_modes.advertising, src->advertising);
  ethtool_convert_legacy_u32_to_link_mode(dst->link_modes.lp_advertising, src->lp_advertising);
  dst->base.speed = legacy_speed(src);
  dst->base.duplex = src->duplex;
  dst->base.port = src->port;
  dst->base.phy_address = src->phy_address;
  dst->base.autoneg = src->autoneg;
  dst->base.mdio_support = src->mdio_support;
  dst->base.eth_tp_mdix = src->eth_tp_mdix;
  dst->base.eth_tp_mdix_ctrl = src->eth_tp_mdix_ctrl;
  return ok;
}

// A driver that can set coalescing must declare which parameters it takes, or
// ethtool_coalesce_params_ok would refuse every nonzero one.
int ethtool_validate_ops_table(const struct ethtool_ops *ops) {
  if (WARN_ON(ops->set_coalesce && !ops->supported_coalesce_params)) return -EINVAL;
  return 0;
}
