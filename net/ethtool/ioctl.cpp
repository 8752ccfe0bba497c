// The ethtool ioctl: finds the device, checks the caller's right, brackets
// the driver with begin and complete, and serves each command record from
// the driver's ethtool operations (link settings, driver information,
// register and EEPROM dumps, rings, pause, coalescing, channels, wake-on-LAN,
// features, statistics, self-tests, identify, dumps, tunables and FEC).
// The receive-steering and per-queue commands are in ioctl_rss.cpp.
#include "ioctl_internal.h"
#include "net/dev_ioctl.h"
#include "net/devlink.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/phy.h"
#include "net/rtnetlink.h"
#include "nolvo/bug.h"
#include "nolvo/capability.h"
#include "nolvo/device.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/mm_util.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/utsname.h"

using namespace ethtool_ioctl;

namespace {

// Moves ethtool records between user memory and the driver. ethtool_ioctl_dispatch reads the
// command number, and run_command sends it to a handler, which typically tests for the driver
// operation, copies the record in, checks it, calls the driver and then copies an answer out or
// sends a notification. Answers of variable length go out as a fixed head with the data right
// behind it. Feature handlers change only requested_features and have the active set recomputed,
// which dispatch compares with its earlier snapshot. The code runs under the routing-netlink lock,
// which phys_id drops while it waits.
constexpr netdev_features_t fbit(unsigned int n) { return 1ull << n; }

// The link-settings commands check the routing-netlink lock under this
// file's fixed name.
#define ETHTOOL_ASSERT_RTNL() ASSERT_RTNL_AT("net/ethtool/ioctl", __LINE__)

// The commands any caller may issue, by command number.
constexpr u32 unprivileged_cmds[] = {0x01, 0x03, 0x07, 0x0a, 0x0e, 0x10, 0x12, 0x14, 0x16, 0x18, 0x1b, 0x1d,
                                     0x1e, 0x20, 0x21, 0x23, 0x25, 0x27, 0x29, 0x2b, 0x2d, 0x2e, 0x2f, 0x30,
                                     0x37, 0x38, 0x3a, 0x3c, 0x41, 0x44, 0x46, 0x48, 0x4a, 0x4c, 0x4e, 0x50};
// One bit for each command number from 0 to 95.
struct cmd_bitmap {
  u32 w[3];
};
// Sets the bit of each listed command at compile time: 0x25 is 37, so it becomes bit 5 of word 1.
constexpr cmd_bitmap build_unprivileged() {
  cmd_bitmap b{};
  for (u32 c : unprivileged_cmds) b.w[c / 32] |= 1u << (c % 32);
  return b;
}
constexpr cmd_bitmap unprivileged = build_unprivileged();
// A command needs the privilege unless it is listed, so a new one is restricted by default. The
// range test comes first to keep the index inside the three words.
bool needs_admin(u32 cmd) { return cmd >= 96 || !((unprivileged.w[cmd / 32] >> (cmd % 32)) & 1); }

// The feature bits that never change, and those beyond the last feature.
constexpr netdev_features_t never_changed_features = fbit(10) | fbit(12) | fbit(13);
// Covers the bits from NETDEV_FEATURE_COUNT up to 63, which the two 32-bit blocks can express but
// no feature uses.
constexpr netdev_features_t beyond_features = ~0ull << NETDEV_FEATURE_COUNT;

// ---- link settings ------------------------------------------------------------------------------------

constexpr u32 top_mode_bits = 0xf0000000u;  // modes 92 to 95 of each mask's third word

// Applied in both directions, so these bits neither reach the user from a driver nor a driver from
// the user.
void clear_unused_modes(struct link_settings_record *k) {
  k->link_modes.supported[LINK_MODE_WORDS - 1] &= ~top_mode_bits;
  k->link_modes.advertising[LINK_MODE_WORDS - 1] &= ~top_mode_bits;
  k->link_modes.lp_advertising[LINK_MODE_WORDS - 1] &= ~top_mode_bits;
}

int get_legacy_settings(struct net_device *dev, void __user *useraddr) {
  ETHTOOL_ASSERT_RTNL();
  if (!dev->ethtool_ops->get_link_ksettings) return -EOPNOTSUPP;
  struct link_settings_record k;
  int err = __ethtool_get_link_ksettings(dev, &k);
  if (err < 0) return err;
  // Zeroed because the whole record is copied out, including fields that are not assigned below.
  struct legacy_settings_record c = {};
  c.cmd = ETHTOOL_GSET;
  // The old record has a single 32-bit word for each mask, so it cannot carry modes numbered 32
  // and up.
  ethtool_convert_link_mode_to_legacy_u32(&c.supported, k.link_modes.supported);
  ethtool_convert_link_mode_to_legacy_u32(&c.advertising, k.link_modes.advertising);
  ethtool_convert_link_mode_to_legacy_u32(&c.lp_advertising, k.link_modes.lp_advertising);
  legacy_speed_set(&c, k.base.speed);
  c.duplex = k.base.duplex;
  c.port = k.base.port;
  c.phy_address = k.base.phy_address;
  c.transceiver = k.base.transceiver;
  c.autoneg = k.base.autoneg;
  c.mdio_support = k.base.mdio_support;
  c.eth_tp_mdix = k.base.eth_tp_mdix;
  c.eth_tp_mdix_ctrl = k.base.eth_tp_mdix_ctrl;
  return copy_out(useraddr, &c, sizeof(c));
}

int set_legacy_settings(struct net_device *dev, void __user *useraddr) {
  ETHTOOL_ASSERT_RTNL();
  struct legacy_settings_record c;
  if (copy_in(&c, useraddr, sizeof(c))) return -EFAULT;
  if (!dev->ethtool_ops->set_link_ksettings) return -EOPNOTSUPP;
  struct link_settings_record k;
  // Fails when the caller set maxtxpkt or maxrxpkt.
  if (!ethtool_convert_legacy_settings(&k, &c)) return -EINVAL;
  // The conversion cleared the head, so the mask size the driver sees has to be filled in here.
  k.base.link_mode_masks_nwords = (s8)LINK_MODE_WORDS;
  int ret = dev->ethtool_ops->set_link_ksettings(dev, &k);
  // Any result that is not negative counts as success and is announced, then returned unchanged.
  if (ret >= 0) {
    ethtool_notify(dev, ETHTOOL_MSG_LINKINFO_NTF, nullptr);
    ethtool_notify(dev, ETHTOOL_MSG_LINKMODES_NTF, nullptr);
  }
  return ret;
}

// Works in two calls. A caller that passes a mask size of 0 gets back -3, meaning three words; it
// then calls again with 3 and receives the settings with all masks.
int get_link_settings(struct net_device *dev, void __user *useraddr) {
  ETHTOOL_ASSERT_RTNL();
  if (!dev->ethtool_ops->get_link_ksettings) return -EOPNOTSUPP;
  struct link_settings_record k;
  if (copy_in(&k.base, useraddr, sizeof(k.base))) return -EFAULT;
  if (k.base.link_mode_masks_nwords != (s8)LINK_MODE_WORDS) {
    // A size handshake: the caller learns how many words a mask has.
    memset(&k.base, 0, sizeof(k.base));
    k.base.cmd = ETHTOOL_GLINKSETTINGS;
    k.base.link_mode_masks_nwords = -(s8)LINK_MODE_WORDS;
    return copy_out(useraddr, &k.base, sizeof(k.base));
  }
  int err = __ethtool_get_link_ksettings(dev, &k);
  if (err < 0) return err;
  // __ethtool_get_link_ksettings cleared the entire record, so the command and mask size read from
  // the caller are gone and must be set again.
  k.base.cmd = ETHTOOL_GLINKSETTINGS;
  k.base.link_mode_masks_nwords = (s8)LINK_MODE_WORDS;
  // The driver's master/slave values are withheld here, in step with set_link_settings, which
  // refuses them.
  k.base.master_slave_cfg = 0;
  k.base.master_slave_state = 0;
  clear_unused_modes(&k);
  return copy_out(useraddr, &k, sizeof(k));
}

int set_link_settings(struct net_device *dev, void __user *useraddr) {
  ETHTOOL_ASSERT_RTNL();
  if (!dev->ethtool_ops->set_link_ksettings) return -EOPNOTSUPP;
  struct link_settings_record k;
  if (copy_in(&k.base, useraddr, sizeof(k.base))) return -EFAULT;
  // Only the head has been read so far, because its mask size tells how long the caller's record
  // is. No handshake is offered on this path.
  if (k.base.link_mode_masks_nwords != (s8)LINK_MODE_WORDS) return -EINVAL;
  if (copy_in(&k, useraddr, sizeof(k))) return -EFAULT;
  clear_unused_modes(&k);
  // Master/slave roles are set over netlink only.
  if (k.base.master_slave_cfg || k.base.master_slave_state) return -EINVAL;
  int ret = dev->ethtool_ops->set_link_ksettings(dev, &k);
  if (ret >= 0) {
    ethtool_notify(dev, ETHTOOL_MSG_LINKINFO_NTF, nullptr);
    ethtool_notify(dev, ETHTOOL_MSG_LINKMODES_NTF, nullptr);
  }
  return ret;
}

// ---- driver information, registers and EEPROM ---------------------------------------------------------

int get_drvinfo(struct net_device *dev, void __user *useraddr) {
  const struct ethtool_ops *ops = dev->ethtool_ops;
  struct driver_info_record info = {};
  info.cmd = ETHTOOL_GDRVINFO;
  // The kernel release is a default, stored before the driver is called so that the driver can
  // replace it.
  strscpy(info.version, UTS_RELEASE, sizeof(info.version));
  if (ops->get_drvinfo) {
    ops->get_drvinfo(dev, &info);
  } else {
    // Without a driver operation the names come from the parent device, so a device that has no
    // parent or no bound driver cannot answer.
    struct device *parent = dev->dev_node.parent;
    if (!parent || !parent->driver) return -EOPNOTSUPP;
    strscpy(info.bus_info, dev_name(parent), sizeof(info.bus_info));
    strscpy(info.driver, parent->driver->name, sizeof(info.driver));
  }
  if (ops->get_sset_count) {
    // A negative count means the driver lacks that string set; the field then keeps its zero.
    int rc = ops->get_sset_count(dev, ETH_SS_TEST);
    if (rc >= 0) info.testinfo_len = (u32)rc;
    rc = ops->get_sset_count(dev, ETH_SS_STATS);
    if (rc >= 0) info.n_stats = (u32)rc;
    rc = ops->get_sset_count(dev, ETH_SS_PRIV_FLAGS);
    if (rc >= 0) info.n_priv_flags = (u32)rc;
  }
  if (ops->get_regs_len) {
    int len = ops->get_regs_len(dev);
    if (len > 0) info.regdump_len = (u32)len;
  }
  if (ops->get_eeprom_len) info.eedump_len = (u32)ops->get_eeprom_len(dev);
  // Asked last, so that a firmware version from the driver takes precedence.
  if (!info.fw_version[0]) devlink_compat_fw_version(dev, info.fw_version, sizeof(info.fw_version));
  return copy_out(useraddr, &info, sizeof(info));
}

int get_regs(struct net_device *dev, void __user *useraddr) {
  const struct ethtool_ops *ops = dev->ethtool_ops;
  if (!ops->get_regs || !ops->get_regs_len) return -EOPNOTSUPP;
  struct regs_record regs;
  if (copy_in(&regs, useraddr, sizeof(regs))) return -EFAULT;
  int reglen = ops->get_regs_len(dev);
  // A zero length returns 0 with nothing copied out; a negative one is passed on as the error.
  if (reglen <= 0) return reglen;
  if (regs.len > (u32)reglen) regs.len = (u32)reglen;
  // Kept apart because the driver is handed regs and may change its len.
  u32 len = regs.len;
  // The buffer has the driver's full length even if the caller wants less, since the driver may
  // write a complete dump. With a dump of 256 bytes and a request for 64, 256 are allocated and 64
  // copied out.
  void *data = kvzalloc((size_t)reglen, GFP_USER);
  if (!data) return -ENOMEM;
  ops->get_regs(dev, &regs, data);
  // Only what the buffer holds goes out, whatever the driver wrote there.
  regs.len = len;
  int ret = copy_out(useraddr, &regs, sizeof(regs));
  if (!ret) ret = copy_out(at(useraddr, sizeof(regs)), data, len);
  kvfree(data);
  return ret;
}

inline constexpr u32 EEPROM_PIECE = 4096;

// Moves offset..offset+len of an EEPROM of total bytes between the user's
// data area and the driver, in pieces of EEPROM_PIECE bytes.  A read
// reports the range actually moved in the head.
int eeprom_transfer(struct net_device *dev, void __user *useraddr, u32 total,
                    int (*xfer)(struct net_device *, struct eeprom_record *, u8 *), bool write) {
  struct eeprom_record ee;
  if (copy_in(&ee, useraddr, sizeof(ee))) return -EFAULT;
  if (!ee.len) return -EINVAL;
  u32 start = ee.offset, len = ee.len;
  // The first test catches a sum that wraps: 0xfffffff0 plus 0x20 gives 0x10, which would pass the
  // second test alone.
  if (start + len < start || start + len > total) return -EINVAL;
  u8 *data = (u8 *)kzalloc(EEPROM_PIECE, GFP_USER);
  if (!data) return -ENOMEM;
  u32 done = 0;
  int ret = 0;
  while (done < len) {
    // A length of 10000 is moved as 4096, 4096 and 1808 bytes.
    u32 piece = len - done < EEPROM_PIECE ? len - done : EEPROM_PIECE;
    void __user *ubuf = at(useraddr, sizeof(ee) + done);
    // ee is reused as the request for each piece, which is why start and len were saved before the
    // loop.
    ee.offset = start + done;
    ee.len = piece;
    if (write) {
      if (copy_in(data, ubuf, piece)) {
        ret = -EFAULT;
        break;
      }
      ret = xfer(dev, &ee, data);
      if (ret) break;
    } else {
      ret = xfer(dev, &ee, data);
      if (ret) break;
      if (copy_out(ubuf, data, piece)) {
        ret = -EFAULT;
        break;
      }
    }
    // Counted only after a piece has moved completely, so done never includes a failed piece.
    done += piece;
  }
  // Runs after a failure too: if the second piece of a read fails, the head says 4096 bytes while
  // the error is still returned. A write leaves the caller's head as it was.
  if (!write) {
    ee.offset = start;
    ee.len = done;
    if (copy_out(useraddr, &ee, sizeof(ee))) ret = -EFAULT;
  }
  kfree(data);
  return ret;
}

int get_eeprom(struct net_device *dev, void __user *useraddr) {
  const struct ethtool_ops *ops = dev->ethtool_ops;
  if (!ops->get_eeprom || !ops->get_eeprom_len) return -EOPNOTSUPP;
  int total = ops->get_eeprom_len(dev);
  // A length of zero is treated like a missing EEPROM.
  if (total <= 0) return -EOPNOTSUPP;
  return eeprom_transfer(dev, useraddr, (u32)total, ops->get_eeprom, false);
}

int set_eeprom(struct net_device *dev, void __user *useraddr) {
  const struct ethtool_ops *ops = dev->ethtool_ops;
  if (!ops->set_eeprom || !ops->get_eeprom_len) return -EOPNOTSUPP;
  int total = ops->get_eeprom_len(dev);
  if (total <= 0) return -EOPNOTSUPP;
  return eeprom_transfer(dev, useraddr, (u32)total, ops->set_eeprom, true);
}

// A device with an SFP bus has no module operations here; otherwise those
// of the attached PHY's driver answer first, else the driver's own.
bool phy_has_module(struct net_device *dev) {
  struct phy_device *phydev = dev->phydev;
  return phydev && phydev->drv && phydev->drv->module_info;
}

int module_info(struct net_device *dev, struct module_info_record *mi) {
  if (dev->sfp_bus) return -EOPNOTSUPP;
  if (phy_has_module(dev)) return dev->phydev->drv->module_info(dev->phydev, mi);
  if (!dev->ethtool_ops->get_module_info) return -EOPNOTSUPP;
  return dev->ethtool_ops->get_module_info(dev, mi);
}

// Gives the PHY driver's operation the signature eeprom_transfer expects. The pointers on the way
// are not tested here, so get_module_eeprom must have found them set.
int phy_module_eeprom(struct net_device *dev, struct eeprom_record *ee, u8 *data) {
  return dev->phydev->drv->module_eeprom(dev->phydev, ee, data);
}

int get_module_info(struct net_device *dev, void __user *useraddr) {
  struct module_info_record mi;
  if (copy_in(&mi, useraddr, sizeof(mi))) return -EFAULT;
  int ret = module_info(dev, &mi);
  if (ret) return ret;
  return copy_out(useraddr, &mi, sizeof(mi));
}

// The module EEPROM is read by the attached PHY's driver when it can read
// it, else by the driver's own operation.
int get_module_eeprom(struct net_device *dev, void __user *useraddr) {
  if (dev->sfp_bus) return -EOPNOTSUPP;
  struct phy_device *phydev = dev->phydev;
  // Chosen independently of module_info: a PHY driver may report the module while the network
  // driver's operation reads its contents.
  bool phy = phydev && phydev->drv && phydev->drv->module_eeprom;
  if (!phy && !dev->ethtool_ops->get_module_eeprom) return -EOPNOTSUPP;
  struct module_info_record mi = {};
  mi.cmd = ETHTOOL_GMODULEINFO;
  int ret = module_info(dev, &mi);
  if (ret) return ret;
  // The length reported for the module is the upper bound of the transfer, so a read needs it
  // first.
  if (!mi.eeprom_len) return -EOPNOTSUPP;
  return eeprom_transfer(dev, useraddr, mi.eeprom_len, phy ? phy_module_eeprom : dev->ethtool_ops->get_module_eeprom,
                         false);
}

// ---- simple value and record commands --------------------------------------------------------------------

int put_value(void __user *useraddr, u32 cmd, u32 data) {
  struct value_record v = {cmd, data};
  return copy_out(useraddr, &v, sizeof(v));
}

// Returns only the data word; the command word in the record is ignored.
int get_value(void __user *useraddr, u32 *data) {
  struct value_record v;
  if (copy_in(&v, useraddr, sizeof(v))) return -EFAULT;
  *data = v.data;
  return 0;
}

int set_wol(struct net_device *dev, void __user *useraddr) {
  if (!dev->ethtool_ops->set_wol) return -EOPNOTSUPP;
  struct wol_record wol;
  if (copy_in(&wol, useraddr, sizeof(wol))) return -EFAULT;
  int ret = dev->ethtool_ops->set_wol(dev, &wol);
  if (ret) return ret;
  // Updated only once the driver has accepted the options; any option at all counts as enabled.
  dev->wol_enabled = wol.wolopts != 0;
  ethtool_notify(dev, ETHTOOL_MSG_WOL_NTF, nullptr);
  return 0;
}

int set_coalesce(struct net_device *dev, void __user *useraddr) {
  if (!dev->ethtool_ops->set_coalesce) return -EOPNOTSUPP;
  struct coalesce_record c;
  if (copy_in(&c, useraddr, sizeof(c))) return -EFAULT;
  // Refuses parameters the driver has not declared before it sees the record, so none is silently
  // dropped.
  if (!ethtool_coalesce_params_ok(dev, &c)) return -EOPNOTSUPP;
  int ret = dev->ethtool_ops->set_coalesce(dev, &c);
  if (!ret) ethtool_notify(dev, ETHTOOL_MSG_COALESCE_NTF, nullptr);
  return ret;
}

int set_rings(struct net_device *dev, void __user *useraddr) {
  const struct ethtool_ops *ops = dev->ethtool_ops;
  if (!ops->set_ringparam || !ops->get_ringparam) return -EOPNOTSUPP;
  struct ring_record want, max = {};
  if (copy_in(&want, useraddr, sizeof(want))) return -EFAULT;
  // The limits come fresh from the driver. A request equal to a maximum is allowed, and only the
  // four ring sizes are compared.
  max.cmd = ETHTOOL_GRINGPARAM;
  ops->get_ringparam(dev, &max);
  if (want.rx_pending > max.rx_max_pending || want.rx_mini_pending > max.rx_mini_max_pending ||
      want.rx_jumbo_pending > max.rx_jumbo_max_pending || want.tx_pending > max.tx_max_pending)
    return -EINVAL;
  int ret = ops->set_ringparam(dev, &want);
  if (!ret) ethtool_notify(dev, ETHTOOL_MSG_RINGS_NTF, nullptr);
  return ret;
}

int set_channels(struct net_device *dev, void __user *useraddr) {
  const struct ethtool_ops *ops = dev->ethtool_ops;
  if (!ops->set_channels || !ops->get_channels) return -EOPNOTSUPP;
  struct channels_record want, cur = {};
  if (copy_in(&want, useraddr, sizeof(want))) return -EFAULT;
  cur.cmd = ETHTOOL_GCHANNELS;
  ops->get_channels(dev, &cur);
  // Asking for the counts already in use succeeds without a driver call or a notification, and
  // comes before the limit checks.
  if (want.rx_count == cur.rx_count && want.tx_count == cur.tx_count && want.other_count == cur.other_count &&
      want.combined_count == cur.combined_count)
    return 0;
  if (want.rx_count > cur.max_rx || want.tx_count > cur.max_tx || want.other_count > cur.max_other ||
      want.combined_count > cur.max_combined)
    return -EINVAL;
  // At least one receive and one transmit queue must remain: a combined count of 1 is enough
  // alone, but with none, rx 4 and tx 0 is refused.
  if (!want.combined_count && (!want.rx_count || !want.tx_count)) return -EINVAL;
  // A table the user chose must keep every queue it names.
  u32 max_queue;
  // With rx 0 and combined 4 the queues are 0 to 3, so a table naming queue 4 blocks the change.
  // The sum is taken in 64 bits so that it cannot wrap. If the table cannot be read, the check is
  // skipped.
  if ((dev->priv_flags & IFF_RXFH_CONFIGURED) && !ethtool_rss_max_queue(dev, &max_queue) &&
      (u64)want.rx_count + want.combined_count <= max_queue)
    return -EINVAL;
  int ret = ops->set_channels(dev, &want);
  if (!ret) ethtool_notify(dev, ETHTOOL_MSG_CHANNELS_NTF, nullptr);
  return ret;
}

int set_pause(struct net_device *dev, void __user *useraddr) {
  if (!dev->ethtool_ops->set_pauseparam) return -EOPNOTSUPP;
  struct pause_record p;
  if (copy_in(&p, useraddr, sizeof(p))) return -EFAULT;
  int ret = dev->ethtool_ops->set_pauseparam(dev, &p);
  if (!ret) ethtool_notify(dev, ETHTOOL_MSG_PAUSE_NTF, nullptr);
  return ret;
}

int set_eee(struct net_device *dev, void __user *useraddr) {
  if (!dev->ethtool_ops->set_eee) return -EOPNOTSUPP;
  struct eee_record e;
  if (copy_in(&e, useraddr, sizeof(e))) return -EFAULT;
  int ret = dev->ethtool_ops->set_eee(dev, &e);
  if (!ret) ethtool_notify(dev, ETHTOOL_MSG_EEE_NTF, nullptr);
  return ret;
}

// ---- features ---------------------------------------------------------------------------------------------

// The legacy on/off toggles and the feature bits each one stands for.
struct toggle {
  // Reading yields 1 when at least one feature in the mask is active; setting acts on the whole
  // mask.
  u32 get_cmd, set_cmd;
  netdev_features_t mask;
};
constexpr toggle toggles[] = {
    {ETHTOOL_GRXCSUM, ETHTOOL_SRXCSUM, fbit(40)},
    {ETHTOOL_GTXCSUM, ETHTOOL_STXCSUM, fbit(1) | fbit(3) | fbit(4) | fbit(35) | fbit(36)},
    {ETHTOOL_GSG, ETHTOOL_SSG, fbit(0) | fbit(6)},
    {ETHTOOL_GTSO, ETHTOOL_STSO, fbit(16) | fbit(18) | fbit(19) | fbit(20)},
    {ETHTOOL_GGSO, ETHTOOL_SGSO, fbit(11)},
    {ETHTOOL_GGRO, ETHTOOL_SGRO, fbit(14)},
};

// A null result means the command is not a toggle, and run_command goes on to its switch.
const toggle *find_toggle(u32 cmd) {
  for (const toggle &t : toggles)
    if (t.get_cmd == cmd || t.set_cmd == cmd) return &t;
  return nullptr;
}

int set_toggle(struct net_device *dev, const toggle *t, void __user *useraddr) {
  u32 on;
  if (get_value(useraddr, &on)) return -EFAULT;
  // Narrowed to the features this device lets the user change. If only some of the group remain,
  // those are set and the others are passed over; if none remain, the command fails.
  netdev_features_t mask = t->mask & dev->hw_feature_mask;
  if (!mask) return -EOPNOTSUPP;
  if (on)
    dev->requested_features |= mask;
  else
    dev->requested_features &= ~mask;
  // The requested bits are only a wish; the recomputation decides what becomes active in
  // dev->features.
  netdev_recompute_features(dev);
  return 0;
}

// The legacy flag word: flag bit and feature bit.
struct flag_map {
  u32 flag;
  netdev_features_t feature;
};
// The two positions may differ: flag bit 27 stands for feature bit 38, so the flag word cannot be
// used as a feature mask.
constexpr flag_map flag_maps[] = {
    {1u << 7, fbit(7)}, {1u << 8, fbit(8)}, {1u << 15, fbit(15)}, {1u << 27, fbit(38)}, {1u << 28, fbit(39)},
};

// Reports what is active now, not what was requested.
u32 get_flags(const struct net_device *dev) {
  u32 flags = 0;
  for (const flag_map &m : flag_maps)
    if (dev->features & m.feature) flags |= m.flag;
  return flags;
}

int set_flags(struct net_device *dev, void __user *useraddr) {
  u32 data;
  if (get_value(useraddr, &data)) return -EFAULT;
  u32 known = 0;
  netdev_features_t wanted = 0, covered = 0;
  for (const flag_map &m : flag_maps) {
    known |= m.flag;
    covered |= m.feature;
    if (data & m.flag) wanted |= m.feature;
  }
  // Unknown flags are refused before any device state is touched.
  if (data & ~known) return -EINVAL;
  // Only mapped features that would differ from the active state remain: an active feature whose
  // flag is clear in data has wanted 0 and active 1, so it counts as changed and is switched off
  // below.
  netdev_features_t changed = (wanted ^ dev->features) & covered;
  // Nothing is applied if a changed feature is fixed. The error tells whether some of the changes
  // were possible (-EINVAL) or none of them (-EOPNOTSUPP).
  if (changed & ~dev->hw_feature_mask) return (changed & dev->hw_feature_mask) ? -EINVAL : -EOPNOTSUPP;
  dev->requested_features = (dev->requested_features & ~changed) | (wanted & changed);
  netdev_recompute_features(dev);
  return 0;
}

int get_features(struct net_device *dev, void __user *useraddr, netdev_features_t active) {
  u32 caller_blocks;
  // The second word of the caller's record says how many blocks it has room for.
  if (copy_in(&caller_blocks, at(useraddr, 4), sizeof(caller_blocks))) return -EFAULT;
  struct features_record head = {ETHTOOL_GFEATURES, ETHTOOL_FEATURE_BLOCKS};
  struct feature_get_block blocks[ETHTOOL_FEATURE_BLOCKS];
  for (unsigned int i = 0; i < ETHTOOL_FEATURE_BLOCKS; i++) {
    // Block 0 holds bits 0 to 31 and block 1 the next 32, so feature 40 is bit 8 of block 1.
    blocks[i].available = (u32)(dev->hw_feature_mask >> (32 * i));
    blocks[i].requested = (u32)(dev->requested_features >> (32 * i));
    blocks[i].active = (u32)(active >> (32 * i));
    blocks[i].never_changed = (u32)(never_changed_features >> (32 * i));
  }
  // A caller with less room gets fewer blocks, but the head still gives the full count, from which
  // it can learn the size to ask for.
  u32 n = caller_blocks < ETHTOOL_FEATURE_BLOCKS ? caller_blocks : ETHTOOL_FEATURE_BLOCKS;
  if (copy_out(useraddr, &head, sizeof(head))) return -EFAULT;
  return copy_out(at(useraddr, sizeof(head)), blocks, n * sizeof(blocks[0]));
}

int set_features(struct net_device *dev, void __user *useraddr) {
  struct features_record head;
  if (copy_in(&head, useraddr, sizeof(head))) return -EFAULT;
  // Unlike the read, a change must bring exactly the full number of blocks.
  if (head.size != ETHTOOL_FEATURE_BLOCKS) return -EINVAL;
  struct feature_set_block blocks[ETHTOOL_FEATURE_BLOCKS];
  if (copy_in(blocks, at(useraddr, sizeof(head)), sizeof(blocks))) return -EFAULT;
  netdev_features_t valid = 0, wanted = 0;
  for (unsigned int i = 0; i < ETHTOOL_FEATURE_BLOCKS; i++) {
    valid |= (netdev_features_t)blocks[i].valid << (32 * i);
    wanted |= (netdev_features_t)blocks[i].requested << (32 * i);
  }
  // Refused outright, because these bits can be changed on no device; bits fixed only on this
  // device are dropped below instead.
  if (valid & (never_changed_features | beyond_features)) return -EINVAL;
  int ret = 0;
  // The remaining bits are still applied, and the caller learns of the dropped ones from a
  // positive flag in the result rather than an error.
  if (valid & ~dev->hw_feature_mask) {
    valid &= dev->hw_feature_mask;
    ret |= ETHTOOL_F_UNSUPPORTED;
  }
  // Bits not marked valid keep their earlier request, whatever the caller put in the requested
  // words.
  dev->requested_features = (dev->requested_features & ~valid) | (wanted & valid);
  netdev_recompute_features(dev);
  // After the recomputation, a valid bit that did not end up as asked is reported as a wish only.
  if ((wanted ^ dev->features) & valid) ret |= ETHTOOL_F_WISH;
  return ret;
}

// ---- string sets, statistics and self-tests -------------------------------------------------------------

int self_test(struct net_device *dev, void __user *useraddr) {
  const struct ethtool_ops *ops = dev->ethtool_ops;
  if (!ops->self_test || !ops->get_sset_count) return -EOPNOTSUPP;
  int n = ops->get_sset_count(dev, ETH_SS_TEST);
  if (n < 0) return n;
  // At this count the eight-byte results would fill 4 GiB.
  if (n >= 1 << 29) return -ENOMEM;
  WARN_ON_ONCE(!n);
  struct test_record test;
  if (copy_in(&test, useraddr, sizeof(test))) return -EFAULT;
  test.len = (u32)n;
  // With no tests the driver is called with a null results pointer.
  u64 *results = n ? (u64 *)kvcalloc((size_t)n, sizeof(u64), GFP_USER) : nullptr;
  if (n && !results) return -ENOMEM;
  // The testing state is raised around the driver call and announced, unless it is already set.
  if (!netif_testing(dev)) {
    set_bit(LINK_TESTING, &dev->link_state_bits);
    linkwatch_fire_event(dev);
  }
  ops->self_test(dev, &test, results);
  // Tested again, since the driver may have ended the testing state itself; then there is nothing
  // left to clear or announce.
  if (netif_testing(dev)) {
    clear_bit(LINK_TESTING, &dev->link_state_bits);
    linkwatch_fire_event(dev);
  }
  test.len = (u32)n;  // the results buffer holds n, whatever the driver wrote
  int ret = copy_out(useraddr, &test, sizeof(test));
  if (!ret && n) ret = copy_out(at(useraddr, sizeof(test)), results, (size_t)n * sizeof(u64));
  kvfree(results);
  return ret;
}

int get_strings(struct net_device *dev, void __user *useraddr) {
  struct strings_record head;
  if (copy_in(&head, useraddr, sizeof(head))) return -EFAULT;
  int n = ethtool_ioctl_sset_count(dev, (int)head.string_set);
  if (n < 0) return n;
  // At this count the names of 32 bytes each would take 2 GiB.
  if (n >= 1 << 26) return -ENOMEM;
  if (WARN_ON_ONCE(!n)) {
    head.len = 0;
    return copy_out(useraddr, &head, sizeof(head));
  }
  u8 *buf = (u8 *)kvzalloc((size_t)n * ETH_GSTRING_LEN, GFP_USER);
  if (!buf) return -ENOMEM;
  ethtool_ioctl_strings(dev, (int)head.string_set, buf);
  // The head is sent with the number of names present, so the caller can tell how much follows it.
  head.len = (u32)n;
  int ret = copy_out(useraddr, &head, sizeof(head));
  if (!ret) ret = copy_out(at(useraddr, sizeof(head)), buf, (size_t)n * ETH_GSTRING_LEN);
  kvfree(buf);
  return ret;
}

// Answers with a reduced mask and a packed list of counts in rising set order. If sets 1 and 3 are
// asked for and 3 is not supported, the mask returns with bit 1 alone and a single count follows.
int get_sset_info(struct net_device *dev, void __user *useraddr) {
  struct sset_info_record head;
  if (copy_in(&head, useraddr, sizeof(head))) return -EFAULT;
  // An empty request succeeds without writing to the caller's record.
  if (!head.sset_mask) return 0;
  u32 counts[64];
  unsigned int n = 0;
  for (int i = 0; i < 64; i++) {
    if (!((head.sset_mask >> i) & 1)) continue;
    int rc = ethtool_ioctl_sset_count(dev, i);
    if (rc >= 0)
      counts[n++] = (u32)rc;
    else
      head.sset_mask &= ~(1ull << i);
  }
  if (copy_out(useraddr, &head, sizeof(head))) return -EFAULT;
  return copy_out(at(useraddr, sizeof(head)), counts, n * sizeof(u32));
}

// Statistics of one set from a counting and a filling operation.
int stats_answer(struct net_device *dev, void __user *useraddr, int n,
                 void (*fill)(struct net_device *, struct stats_record *, u64 *), u32 cmd) {
  if (n < 0) return n;
  // At this count the eight-byte values would take 2 GiB.
  if (n >= 1 << 28) return -ENOMEM;
  struct stats_record head = {cmd, 0};
  if (WARN_ON_ONCE(!n)) return copy_out(useraddr, &head, sizeof(head));
  u64 *values = (u64 *)kvcalloc((size_t)n, sizeof(u64), GFP_USER);
  if (!values) return -ENOMEM;
  head.n_stats = (u32)n;
  fill(dev, &head, values);
  // The driver was handed the head, so both fields are restored to agree with the buffer before
  // they go out.
  head.cmd = cmd;
  head.n_stats = (u32)n;
  int ret = copy_out(useraddr, &head, sizeof(head));
  if (!ret) ret = copy_out(at(useraddr, sizeof(head)), values, (size_t)n * sizeof(u64));
  kvfree(values);
  return ret;
}

int get_stats(struct net_device *dev, void __user *useraddr) {
  const struct ethtool_ops *ops = dev->ethtool_ops;
  if (!ops->get_ethtool_stats || !ops->get_sset_count) return -EOPNOTSUPP;
  return stats_answer(dev, useraddr, ops->get_sset_count(dev, ETH_SS_STATS), ops->get_ethtool_stats,
                      ETHTOOL_GSTATS);
}

// Adapts the PHY table's operation to the signature stats_answer calls. get_phy_stats passes it on
// only after testing the table, the operation and dev->phydev.
void phy_stats_values(struct net_device *dev, struct stats_record *stats, u64 *values) {
  ethtool_phy_ops->get_stats(dev->phydev, stats, values);
}

// PHY statistics: the driver's own operations, else the attached PHY's.
int get_phy_stats(struct net_device *dev, void __user *useraddr) {
  const struct ethtool_ops *ops = dev->ethtool_ops;
  // The PHY layer is used only when the driver has no PHY statistics operation of its own.
  if (!ops->get_phy_stats && dev->phydev && ethtool_phy_ops && ethtool_phy_ops->get_sset_count &&
      ethtool_phy_ops->get_stats)
    return stats_answer(dev, useraddr, ethtool_phy_ops->get_sset_count(dev->phydev), phy_stats_values,
                        ETHTOOL_GPHYSTATS);
  if (!ops->get_phy_stats || !ops->get_sset_count) return -EOPNOTSUPP;
  return stats_answer(dev, useraddr, ops->get_sset_count(dev, ETH_SS_PHY_STATS), ops->get_phy_stats,
                      ETHTOOL_GPHYSTATS);
}

// ---- identify ---------------------------------------------------------------------------------------------

bool identify_running;  // only touched under the routing-netlink lock

// Starts the identification, waits without the lock so that other network configuration can go on,
// then stops it. The running flag covers all devices, so a second request gets -EBUSY even for
// another device.
int phys_id(struct net_device *dev, void __user *useraddr) {
  const struct ethtool_ops *ops = dev->ethtool_ops;
  if (!ops->set_phys_id) return -EOPNOTSUPP;
  if (identify_running) return -EBUSY;
  u32 seconds;
  if (get_value(useraddr, &seconds)) return -EFAULT;
  // The result selects the mode: negative is an error, 0 means the device blinks alone, and a
  // positive value is the number of cycles a second to drive from here.
  int rc = ops->set_phys_id(dev, ETHTOOL_ID_ACTIVE);
  if (rc < 0) return rc;
  // The flag and the device reference must both be in place before the lock is dropped: one keeps
  // out a second identify, the other keeps the device structure from being freed during the wait.
  identify_running = true;
  dev_hold(dev);
  rtnl_unlock();
  if (rc == 0) {
    // The device blinks by itself for the time asked; a time whose ticks
    // do not fit a timeout is waited for without limit.
    long ticks = seconds && seconds < (u32)(MAX_SCHEDULE_TIMEOUT / HZ) ? (long)seconds * HZ : MAX_SCHEDULE_TIMEOUT;
    schedule_timeout_interruptible(ticks);
  } else {
    // The driver wants rc on/off cycles a second, each step under the lock;
    // above 50 a second the steps follow each other at once.
    long interval = rc > HZ / 2 ? 0 : HZ / (2 * rc);
    // Each cycle has an on and an off step: 3 seconds at 2 cycles give 12 steps. It is computed
    // here because rc is overwritten in the loop.
    u64 steps = (u64)seconds * 2 * (u32)rc, i = 0;
    do {
      rtnl_lock();
      // Even steps switch on and odd ones off. A nonzero result ends the loop and becomes the
      // return value.
      rc = ops->set_phys_id(dev, (i++ & 1) ? ETHTOOL_ID_OFF : ETHTOOL_ID_ON);
      rtnl_unlock();
      if (rc) break;
      if (interval)
        schedule_timeout_interruptible(interval);
      else
        _cond_resched();
    } while (!task_signal_pending(current_task) && (!seconds || i < steps));
  }
  // Taken again before the flag and the device are touched, and because the caller expects to get
  // the lock back held. The driver is told to stop however the wait ended.
  rtnl_lock();
  dev_put(dev);
  identify_running = false;
  (void)ops->set_phys_id(dev, ETHTOOL_ID_INACTIVE);
  return rc;
}

// ---- dumps, tunables, FEC, flash and reset ---------------------------------------------------------------

int set_dump(struct net_device *dev, void __user *useraddr) {
  if (!dev->ethtool_ops->set_dump) return -EOPNOTSUPP;
  struct dump_record d;
  if (copy_in(&d, useraddr, sizeof(d))) return -EFAULT;
  // The driver's result is returned as it is, and no notification is sent.
  return dev->ethtool_ops->set_dump(dev, &d);
}

int get_dump_flag(struct net_device *dev, void __user *useraddr) {
  if (!dev->ethtool_ops->get_dump_flag) return -EOPNOTSUPP;
  struct dump_record d;
  if (copy_in(&d, useraddr, sizeof(d))) return -EFAULT;
  int ret = dev->ethtool_ops->get_dump_flag(dev, &d);
  if (ret) return ret;
  return copy_out(useraddr, &d, sizeof(d));
}

int get_dump_data(struct net_device *dev, void __user *useraddr) {
  const struct ethtool_ops *ops = dev->ethtool_ops;
  if (!ops->get_dump_data || !ops->get_dump_flag) return -EOPNOTSUPP;
  struct dump_record d, drv = {};
  if (copy_in(&d, useraddr, sizeof(d))) return -EFAULT;
  // The length of the available dump comes from the driver in a record of its own, so the caller's
  // requested length in d is preserved.
  drv.cmd = ETHTOOL_GET_DUMP_FLAG;
  int ret = ops->get_dump_flag(dev, &drv);
  if (ret) return ret;
  // The smaller length wins: asking for 4096 bytes of a 1000-byte dump yields 1000.
  u32 len = d.len < drv.len ? d.len : drv.len;
  if (!len) return -EFAULT;
  void *data = kvzalloc(len, GFP_USER);
  if (!data) return -ENOMEM;
  // Tells the driver how much the buffer holds; it is set again after the call in case the driver
  // changed it.
  d.len = len;
  ret = ops->get_dump_data(dev, &d, data);
  if (!ret) {
    d.len = len;
    ret = copy_out(useraddr, &d, sizeof(d));
    if (!ret) ret = copy_out(at(useraddr, sizeof(d)), data, len);
  }
  kvfree(data);
  return ret;
}

// The id, value type and length every tunable must have.
struct tunable_kind {
  u32 id, type, len;
};
constexpr tunable_kind tunables[] = {
    {ETHTOOL_RX_COPYBREAK, ETHTOOL_TUNABLE_U32, 4},
    {ETHTOOL_TX_COPYBREAK, ETHTOOL_TUNABLE_U32, 4},
    {ETHTOOL_PFC_PREVENTION_TOUT, ETHTOOL_TUNABLE_U16, 2},
};
constexpr tunable_kind phy_tunables[] = {
    {ETHTOOL_PHY_DOWNSHIFT, ETHTOOL_TUNABLE_U8, 1},
    {ETHTOOL_PHY_FAST_LINK_DOWN, ETHTOOL_TUNABLE_U8, 1},
    {ETHTOOL_PHY_EDPD, ETHTOOL_TUNABLE_U16, 2},
};

// The id selects the row, and type and length must then both agree with it. Passing this check
// limits len to at most 4 with the tables above, which is what lets the callers use a four-byte
// buffer.
template <unsigned int N> bool tunable_ok(const tunable_kind (&kinds)[N], const struct tunable_record *t) {
  for (const tunable_kind &k : kinds)
    if (k.id == t->id) return k.type == t->type_id && k.len == t->len;
  return false;
}

// PHY tunables of the attached PHY's driver, under the PHY's lock.
int phy_driver_get_tunable(struct net_device *dev, const struct tunable_record *t, void *data) {
  struct phy_device *phydev = dev->phydev;
  mutex_lock(&phydev->lock);
  // The driver works on a copy, so the caller's const record stays unchanged.
  struct tunable_record copy = *t;
  int ret = phydev->drv->get_tunable(phydev, &copy, data);
  mutex_unlock(&phydev->lock);
  return ret;
}

int phy_driver_set_tunable(struct net_device *dev, const struct tunable_record *t, const void *data) {
  struct phy_device *phydev = dev->phydev;
  mutex_lock(&phydev->lock);
  struct tunable_record copy = *t;
  int ret = phydev->drv->set_tunable(phydev, &copy, data);
  mutex_unlock(&phydev->lock);
  return ret;
}

// Whether the attached PHY's driver serves the PHY tunables: then it answers
// before the driver's own operations.
bool phy_serves_tunables(const struct net_device *dev) {
  return dev->phydev && dev->phydev->drv && dev->phydev->drv->get_tunable;
}

// phy selects both the table of permitted tunables and the operation to call.
int get_tunable(struct net_device *dev, void __user *useraddr, bool phy) {
  auto get = phy ? dev->ethtool_ops->get_phy_tunable_param : dev->ethtool_ops->get_tunable_param;
  if (phy && phy_serves_tunables(dev)) get = phy_driver_get_tunable;
  if (!get) return -EOPNOTSUPP;
  struct tunable_record t;
  if (copy_in(&t, useraddr, sizeof(t))) return -EFAULT;
  // Must come before t.len is used as a copy length.
  if (phy ? !tunable_ok(phy_tunables, &t) : !tunable_ok(tunables, &t)) return -EINVAL;
  u8 data[4] = {};
  int ret = get(dev, &t, data);
  if (ret) return ret;
  // Only the value is written, behind the caller's record, which itself is not sent back.
  return copy_out(at(useraddr, sizeof(t)), data, t.len);
}

int set_tunable(struct net_device *dev, void __user *useraddr, bool phy) {
  auto set = phy ? dev->ethtool_ops->set_phy_tunable_param : dev->ethtool_ops->set_tunable_param;
  // A PHY driver that reads tunables but cannot write them refuses the change.
  if (phy && phy_serves_tunables(dev)) set = dev->phydev->drv->set_tunable ? phy_driver_set_tunable : nullptr;
  if (!set) return -EOPNOTSUPP;
  struct tunable_record t;
  if (copy_in(&t, useraddr, sizeof(t))) return -EFAULT;
  if (phy ? !tunable_ok(phy_tunables, &t) : !tunable_ok(tunables, &t)) return -EINVAL;
  u8 data[4] = {};
  // t.len has been checked against the table, so the value fits in data.
  if (copy_in(data, at(useraddr, sizeof(t)), t.len)) return -EFAULT;
  return set(dev, &t, data);
}

int get_fec(struct net_device *dev, void __user *useraddr) {
  if (!dev->ethtool_ops->get_fecparam) return -EOPNOTSUPP;
  struct fec_record f = {};
  f.cmd = ETHTOOL_GFECPARAM;
  int ret = dev->ethtool_ops->get_fecparam(dev, &f);
  if (ret) return ret;
  return copy_out(useraddr, &f, sizeof(f));
}

int set_fec(struct net_device *dev, void __user *useraddr) {
  if (!dev->ethtool_ops->set_fecparam) return -EOPNOTSUPP;
  struct fec_record f;
  if (copy_in(&f, useraddr, sizeof(f))) return -EFAULT;
  return dev->ethtool_ops->set_fecparam(dev, &f);
}

int flash_device(struct net_device *dev, void __user *useraddr) {
  struct flash_record f;
  if (copy_in(&f, useraddr, sizeof(f))) return -EFAULT;
  // The name comes from the user and may fill the array without a terminator; the last byte is
  // forced to zero before it is used as a string.
  f.data[ETHTOOL_FLASH_MAX_FILENAME - 1] = 0;
  if (dev->ethtool_ops->flash_device) return dev->ethtool_ops->flash_device(dev, &f);
  return devlink_compat_flash(dev, f.data);
}

int reset(struct net_device *dev, void __user *useraddr) {
  if (!dev->ethtool_ops->reset) return -EOPNOTSUPP;
  struct value_record v;
  if (copy_in(&v, useraddr, sizeof(v))) return -EFAULT;
  // The driver gets a pointer to the flag word, so what it leaves there is returned to the caller
  // on success.
  int ret = dev->ethtool_ops->reset(dev, &v.data);
  if (ret) return ret;
  return copy_out(useraddr, &v, sizeof(v));
}

// ---- the command switch ------------------------------------------------------------------------------------

int run_command(struct net_device *dev, u32 cmd, u32 sub_cmd, void __user *useraddr, netdev_features_t active) {
  const struct ethtool_ops *ops = dev->ethtool_ops;
  // The toggles are served from their table, so they have no cases in the switch; a new one needs
  // only a row there.
  if (const toggle *t = find_toggle(cmd)) {
    if (cmd == t->get_cmd) return put_value(useraddr, cmd, (dev->features & t->mask) ? 1 : 0);
    return set_toggle(dev, t, useraddr);
  }
  switch (cmd) {
  case ETHTOOL_GSET: return get_legacy_settings(dev, useraddr);
  case ETHTOOL_SSET: return set_legacy_settings(dev, useraddr);
  case ETHTOOL_GDRVINFO: return get_drvinfo(dev, useraddr);
  case ETHTOOL_GREGS: return get_regs(dev, useraddr);
  case ETHTOOL_GWOL: {
    if (!ops->get_wol) return -EOPNOTSUPP;
    struct wol_record wol = {};
    wol.cmd = ETHTOOL_GWOL;
    ops->get_wol(dev, &wol);
    return copy_out(useraddr, &wol, sizeof(wol));
  }
  case ETHTOOL_SWOL: return set_wol(dev, useraddr);
  case ETHTOOL_GMSGLVL:
    if (!ops->get_msglevel) return -EOPNOTSUPP;
    return put_value(useraddr, cmd, ops->get_msglevel(dev));
  case ETHTOOL_SMSGLVL: {
    if (!ops->set_msglevel) return -EOPNOTSUPP;
    u32 level;
    if (get_value(useraddr, &level)) return -EFAULT;
    ops->set_msglevel(dev, level);
    ethtool_notify(dev, ETHTOOL_MSG_DEBUG_NTF, nullptr);
    return 0;
  }
  case ETHTOOL_NWAY_RST:
    if (!ops->nway_reset) return -EOPNOTSUPP;
    return ops->nway_reset(dev);
  case ETHTOOL_GLINK: {
    // A negative value is an error rather than a link state and must not be sent out as data.
    int link = ethtool_get_link_state(dev);
    if (link < 0) return link;
    return put_value(useraddr, cmd, (u32)link);
  }
  case ETHTOOL_GEEPROM: return get_eeprom(dev, useraddr);
  case ETHTOOL_SEEPROM: return set_eeprom(dev, useraddr);
  case ETHTOOL_GCOALESCE: {
    if (!ops->get_coalesce) return -EOPNOTSUPP;
    struct coalesce_record c = {};
    c.cmd = ETHTOOL_GCOALESCE;
    int ret = ops->get_coalesce(dev, &c);
    if (ret) return ret;
    return copy_out(useraddr, &c, sizeof(c));
  }
  case ETHTOOL_SCOALESCE: return set_coalesce(dev, useraddr);
  case ETHTOOL_GRINGPARAM: {
    if (!ops->get_ringparam) return -EOPNOTSUPP;
    struct ring_record r = {};
    r.cmd = ETHTOOL_GRINGPARAM;
    ops->get_ringparam(dev, &r);
    return copy_out(useraddr, &r, sizeof(r));
  }
  case ETHTOOL_SRINGPARAM: return set_rings(dev, useraddr);
  case ETHTOOL_GPAUSEPARAM: {
    if (!ops->get_pauseparam) return -EOPNOTSUPP;
    struct pause_record p = {};
    p.cmd = ETHTOOL_GPAUSEPARAM;
    ops->get_pauseparam(dev, &p);
    return copy_out(useraddr, &p, sizeof(p));
  }
  case ETHTOOL_SPAUSEPARAM: return set_pause(dev, useraddr);
  case ETHTOOL_TEST: return self_test(dev, useraddr);
  case ETHTOOL_GSTRINGS: return get_strings(dev, useraddr);
  case ETHTOOL_PHYS_ID: return phys_id(dev, useraddr);
  case ETHTOOL_GSTATS: return get_stats(dev, useraddr);
  case ETHTOOL_GPERMADDR: {
    struct perm_addr_record head;
    if (copy_in(&head, useraddr, sizeof(head))) return -EFAULT;
    // The caller states the room it has. With a six-byte address and a size of 32, the head
    // returns 6 followed by six bytes; less room than the address needs is refused.
    if (head.size < dev->addr_len) return -ETOOSMALL;
    head.size = dev->addr_len;
    if (copy_out(useraddr, &head, sizeof(head))) return -EFAULT;
    return copy_out(at(useraddr, sizeof(head)), dev->permanent_addr, head.size);
  }
  case ETHTOOL_GFLAGS: return put_value(useraddr, cmd, get_flags(dev));
  case ETHTOOL_SFLAGS: return set_flags(dev, useraddr);
  case ETHTOOL_GPFLAGS:
    if (!ops->get_priv_flags) return -EOPNOTSUPP;
    return put_value(useraddr, cmd, ops->get_priv_flags(dev));
  case ETHTOOL_SPFLAGS: {
    if (!ops->set_priv_flags) return -EOPNOTSUPP;
    u32 flags;
    if (get_value(useraddr, &flags)) return -EFAULT;
    int ret = ops->set_priv_flags(dev, flags);
    if (!ret) ethtool_notify(dev, ETHTOOL_MSG_PRIVFLAGS_NTF, nullptr);
    return ret;
  }
  case ETHTOOL_GRXFH:
  case ETHTOOL_GRXRINGS:
  case ETHTOOL_GRXCLSRLCNT:
  case ETHTOOL_GRXCLSRULE:
  // These commands share one handler, which gets the number to tell them apart.
  case ETHTOOL_GRXCLSRLALL: return get_rxnfc(dev, cmd, useraddr);
  case ETHTOOL_SRXFH:
  case ETHTOOL_SRXCLSRLDEL:
  case ETHTOOL_SRXCLSRLINS: return set_rxnfc(dev, cmd, useraddr);
  case ETHTOOL_FLASHDEV: return flash_device(dev, useraddr);
  case ETHTOOL_RESET: return reset(dev, useraddr);
  case ETHTOOL_GSSET_INFO: return get_sset_info(dev, useraddr);
  case ETHTOOL_GRXFHINDIR: return get_rxfh_indir(dev, useraddr);
  case ETHTOOL_SRXFHINDIR: return set_rxfh_indir(dev, useraddr);
  // Passes the features as they were when the command began.
  case ETHTOOL_GFEATURES: return get_features(dev, useraddr, active);
  case ETHTOOL_SFEATURES: return set_features(dev, useraddr);
  case ETHTOOL_GCHANNELS: {
    if (!ops->get_channels) return -EOPNOTSUPP;
    struct channels_record c = {};
    c.cmd = ETHTOOL_GCHANNELS;
    ops->get_channels(dev, &c);
    return copy_out(useraddr, &c, sizeof(c));
  }
  case ETHTOOL_SCHANNELS: return set_channels(dev, useraddr);
  case ETHTOOL_SET_DUMP: return set_dump(dev, useraddr);
  case ETHTOOL_GET_DUMP_FLAG: return get_dump_flag(dev, useraddr);
  case ETHTOOL_GET_DUMP_DATA: return get_dump_data(dev, useraddr);
  case ETHTOOL_GET_TS_INFO: {
    struct ts_info_record info;
    // info needs no initialiser, because the helper clears it first.
    int ret = ethtool_get_ts_info_common(dev, &info);
    if (ret) return ret;
    return copy_out(useraddr, &info, sizeof(info));
  }
  case ETHTOOL_GMODULEINFO: return get_module_info(dev, useraddr);
  case ETHTOOL_GMODULEEEPROM: return get_module_eeprom(dev, useraddr);
  case ETHTOOL_GEEE: {
    if (!ops->get_eee) return -EOPNOTSUPP;
    struct eee_record e = {};
    e.cmd = ETHTOOL_GEEE;
    int ret = ops->get_eee(dev, &e);
    if (ret) return ret;
    return copy_out(useraddr, &e, sizeof(e));
  }
  case ETHTOOL_SEEE: return set_eee(dev, useraddr);
  case ETHTOOL_GRSSH: return get_rxfh(dev, useraddr);
  case ETHTOOL_SRSSH: return set_rxfh(dev, useraddr);
  case ETHTOOL_GTUNABLE: return get_tunable(dev, useraddr, false);
  case ETHTOOL_STUNABLE: return set_tunable(dev, useraddr, false);
  case ETHTOOL_GPHYSTATS: return get_phy_stats(dev, useraddr);
  // The queue command carries a second command number, already read and checked for privilege by
  // the dispatcher.
  case ETHTOOL_PERQUEUE: return per_queue(dev, useraddr, sub_cmd);
  case ETHTOOL_GLINKSETTINGS: return get_link_settings(dev, useraddr);
  case ETHTOOL_SLINKSETTINGS: return set_link_settings(dev, useraddr);
  case ETHTOOL_PHY_GTUNABLE: return get_tunable(dev, useraddr, true);
  case ETHTOOL_PHY_STUNABLE: return set_tunable(dev, useraddr, true);
  case ETHTOOL_GFECPARAM: return get_fec(dev, useraddr);
  case ETHTOOL_SFECPARAM: return set_fec(dev, useraddr);
  default: return -EOPNOTSUPP;
  }
}

}  // namespace

// Runs with the routing-netlink lock held, and returns a negative error or the handler's result,
// which for set_features can be a positive flag word.
int ethtool_ioctl_dispatch(struct net_namespace *net, struct ifreq_record *ifr) {
  struct net_device *dev = __dev_get_by_name(net, ifr->name);
  if (!dev || !netif_device_present(dev)) return -ENODEV;
  u32 uptr;
  // The request holds the user address as 32 bits, which are widened to a pointer below.
  memcpy(&uptr, ifr->data, sizeof(uptr));
  void __user *useraddr = (void __user *)(unsigned long)uptr;
  u32 cmd, sub_cmd = 0;
  // Records start with their command number, so this word is enough to choose the handler.
  if (copy_in(&cmd, useraddr, sizeof(cmd))) return -EFAULT;
  if (cmd == ETHTOOL_PERQUEUE && copy_in(&sub_cmd, at(useraddr, 4), sizeof(sub_cmd))) return -EFAULT;
  // A per-queue request is judged by the command it wraps, or a restricted command could be issued
  // through it. The capability is checked in the user namespace that owns the device's network
  // namespace.
  if (needs_admin(cmd == ETHTOOL_PERQUEUE ? sub_cmd : cmd) && !ns_capable(dev_net(dev)->user_ns, CAP_NET_ADMIN))
    return -EPERM;
  // A device without a table still gets the default begin and complete, but run_command is not
  // entered for it, since the handlers read dev->ethtool_ops directly.
  const struct ethtool_ops *ops = dev->ethtool_ops ? dev->ethtool_ops : &default_ethtool_ops;
  if (ops->begin) {
    int rc = ops->begin(dev);
    // A failed begin is not paired with complete.
    if (rc < 0) return rc;
  }
  // Taken after begin, so feature changes made in begin itself are not counted as changes by the
  // command.
  netdev_features_t old_features = dev->features;
  int rc = dev->ethtool_ops ? run_command(dev, cmd, sub_cmd, useraddr, old_features) : -EOPNOTSUPP;
  // Called even when the command failed, to balance the begin above.
  if (ops->complete) ops->complete(dev);
  // One comparison covers the toggles, the flag word and the feature blocks, so those handlers
  // need not announce the change themselves. It also catches changes made before a command failed.
  if (old_features != dev->features) netdev_features_change(dev);
  return rc;
}
