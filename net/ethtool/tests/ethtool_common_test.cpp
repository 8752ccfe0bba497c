// The shared ethtool routines: link-mode and string-set tables, the
// link-settings conversions and checks, link state, timestamping answers,
// the RSS key and queue range, and the operation-table check at device
// registration.
#include "net/ethtool.h"
#include "net/phy.h"
#include "net/flow_offload.h"
#include "net/netdevice.h"
#include "net/rtnetlink.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/string.h"

namespace {

// A test driver whose ethtool operations answer from this record.
struct eth_driver {
  // Lets link_state_and_timestamping prove when the driver was asked and when the answer came
  // without it.
  unsigned int get_link_calls;
  u32 link;
  // One count serves any set id, so the letter written by drv_strings is what tells the sets
  // apart.
  int sset_count;
  // May be larger than the four entries in indir; drv_get_rxfh caps its copy at 4, so a huge size
  // can be reported to exercise allocation failure.
  u32 indir_size;
  u32 indir[4];
  // Non-zero makes drv_get_rxfh return this value before it writes any table entry.
  int rxfh_result;
  u32 speed;
} drv;

u32 drv_get_link(struct net_device *) {
  drv.get_link_calls++;
  return drv.link;
}
int drv_sset_count(struct net_device *, int) { return drv.sset_count; }
// Writes only the first byte of each ETH_GSTRING_LEN slot, so a caller that wants whole strings
// must zero the buffer first. The letter is 'a' plus the set id, for example 'c' for id 2.
void drv_strings(struct net_device *, u32 sset, u8 *buf) {
  for (int i = 0; i < drv.sset_count; i++) buf[i * ETH_GSTRING_LEN] = (u8)('a' + sset);
}
u32 drv_indir_size(struct net_device *) { return drv.indir_size; }
int drv_get_rxfh(struct net_device *, u32 *indir, u8 *key, u8 *hfunc) {
  // The tests want only the indirection table read; a request that also passes key or hfunc fails
  // here and surfaces as an unexpected -EINVAL in rss_max_queue.
  if (key || hfunc) return -EINVAL;
  if (drv.rxfh_result) return drv.rxfh_result;
  for (u32 i = 0; i < drv.indir_size && i < 4; i++) indir[i] = drv.indir[i];
  return 0;
}
// Fills just two fields, which leaves cmd, tx_types and rx_filters to show what the shared routine
// puts there itself.
int drv_ts_info(struct net_device *, struct ts_info_record *info) {
  info->so_timestamping = 0x45;
  info->phc_index = 3;
  return 0;
}
// Sets nothing but the speed, so get_link_ksettings can check that the caller cleared the rest of
// the record.
int drv_get_ksettings(struct net_device *, struct link_settings_record *s) {
  s->base.speed = drv.speed;
  return 0;
}
int drv_set_coalesce(struct net_device *, struct coalesce_record *) { return 0; }

// The coalesce mask 0x3 has bits 0 and 1 set, which is why coalesce_params expects params[0] and
// params[1] to be accepted and params[21] to be refused.
const struct ethtool_ops full_ops = {
    .supported_coalesce_params = 0x3,
    .get_link = drv_get_link,
    .set_coalesce = drv_set_coalesce,
    .get_strings = drv_strings,
    .get_sset_count = drv_sset_count,
    .get_rxfh_indir_size = drv_indir_size,
    .get_rxfh = drv_get_rxfh,
    .get_ts_info = drv_ts_info,
    .get_link_ksettings = drv_get_ksettings,
};
// With no hook set, the shared routines have to fall back on their own answer or return
// -EOPNOTSUPP.
const struct ethtool_ops empty_ops = {};

void eth_setup(struct net_device *dev) { dev->mtu = 1500; }

// An unregistered device with the given table.
struct net_device *eth_dev(const struct ethtool_ops *ops) {
  // The result may be null and belongs to the caller, who checks it and releases it with
  // free_netdev.
  struct net_device *dev = alloc_netdev(0, "eth%d", NET_NAME_ENUM, eth_setup);
  if (dev) dev->ethtool_ops = ops;
  // Wipes the shared record, so a test must set its drv fields after calling this, never before.
  // It also restarts get_link_calls at zero.
  drv = {};
  return dev;
}

// Samples rows by index, since names and speeds live in two parallel tables that must stay
// aligned. Entries that are not a speed, such as 6 (Autoneg) or 49 (None), carry unknown speed and
// duplex. Index 91 is the last of the 92 modes.
void link_mode_table(struct ktest *t) {
  static const struct {
    unsigned int mode;
    const char *name;
    u32 speed;
    u8 duplex;
  } cases[] = {
      {0, "10baseT/Half", 10, DUPLEX_HALF},
      {5, "1000baseT/Full", 1000, DUPLEX_FULL},
      {6, "Autoneg", SPEED_UNKNOWN, DUPLEX_UNKNOWN},
      {16, "Backplane", SPEED_UNKNOWN, DUPLEX_UNKNOWN},
      {20, "10000baseR_FEC", 10000, DUPLEX_FULL},
      {40, "50000baseSR2/Full", 50000, DUPLEX_FULL},
      {49, "None", SPEED_UNKNOWN, DUPLEX_UNKNOWN},
      {74, "LLRS", SPEED_UNKNOWN, DUPLEX_UNKNOWN},
      {89, "400000baseCR4/Full", 400000, DUPLEX_FULL},
      {90, "100baseFX/Half", 100, DUPLEX_HALF},
      {91, "100baseFX/Full", 100, DUPLEX_FULL},
  };
  for (const auto &c : cases) {
    KT_EXPECT_STREQ(t, link_mode_names[c.mode], c.name);
    KT_EXPECT_EQ(t, link_mode_speed_table[c.mode].speed, c.speed);
    KT_EXPECT_EQ(t, link_mode_speed_table[c.mode].duplex, c.duplex);
  }
}

// Pins the size and both ends of each global string set, so an entry added, dropped or moved at
// either end shows up. ETH_SS_NTUPLE_FILTERS is the odd row: it has no strings and yet is not
// marked per device.
void string_set_tables(struct ktest *t) {
  static const struct {
    int id;
    bool per_dev;
    unsigned int count;
    const char *first, *last;
  } cases[] = {
      {ETH_SS_TEST, true, 0, nullptr, nullptr},
      {ETH_SS_STATS, true, 0, nullptr, nullptr},
      {ETH_SS_PRIV_FLAGS, true, 0, nullptr, nullptr},
      {ETH_SS_NTUPLE_FILTERS, false, 0, nullptr, nullptr},
      {ETH_SS_FEATURES, false, 59, "tx-scatter-gather", "macsec-hw-offload"},
      {ETH_SS_RSS_HASH_FUNCS, false, 3, "toeplitz", "crc32"},
      {ETH_SS_TUNABLES, false, 4, "Unspec", "pfc-prevention-tout"},
      {ETH_SS_PHY_STATS, true, 0, nullptr, nullptr},
      {ETH_SS_PHY_TUNABLES, false, 4, "Unspec", "phy-energy-detect-power-down"},
      {ETH_SS_LINK_MODES, false, 92, "10baseT/Half", "100baseFX/Full"},
      {ETH_SS_MSG_CLASSES, false, 15, "drv", "wol"},
      {ETH_SS_WOL_MODES, false, 8, "phy", "filter"},
      {ETH_SS_SOF_TIMESTAMPING, false, 15, "hardware-transmit", "option-tx-swhw"},
      {ETH_SS_TS_TX_TYPES, false, 4, "off", "onestep-p2p"},
      {ETH_SS_TS_RX_FILTERS, false, 16, "none", "ntp-all"},
      {ETH_SS_UDP_TUNNEL_TYPES, false, 3, "vxlan", "vxlan-gpe"},
  };
  for (const auto &c : cases) {
    const struct ethtool_string_set &s = ethnl_string_sets[c.id];
    KT_EXPECT_EQ(t, s.per_dev, c.per_dev);
    KT_EXPECT_EQ(t, s.count, c.count);
    // A null first name marks a set without global strings. The loop has to skip on here, because
    // count is unsigned and 0 - 1 would index far outside the table.
    if (!c.first) {
      KT_EXPECT_TRUE(t, s.strings == nullptr);
      continue;
    }
    KT_EXPECT_STREQ(t, s.strings[0], c.first);
    KT_EXPECT_STREQ(t, s.strings[c.count - 1], c.last);
  }
  // Feature bits without a name, and the neighbours that show the order.
  KT_EXPECT_STREQ(t, ethtool_feature_names[2], "");
  KT_EXPECT_STREQ(t, ethtool_feature_names[32], "");
  KT_EXPECT_STREQ(t, ethtool_feature_names[33], "tx-udp-segmentation");
  KT_EXPECT_STREQ(t, ethtool_feature_names[40], "rx-checksum");
}

void legacy_conversions(struct ktest *t) {
  // Left uninitialised on purpose of the check: the first conversion back succeeds only if the
  // forward conversion cleared the words above the first.
  u32 mask[LINK_MODE_WORDS];
  u32 legacy = 0;
  ethtool_convert_legacy_u32_to_link_mode(mask, 0x8000000f);
  KT_EXPECT_TRUE(t, ethtool_convert_link_mode_to_legacy_u32(&legacy, mask));
  KT_EXPECT_EQ(t, legacy, 0x8000000fu);
  // Mode 40 is bit 8 of word 1 and has no place in a 32-bit value, so the conversion reports
  // false. The low word has not changed, so legacy still reads 0x8000000f.
  mask[1] |= 1u << (40 - 32);
  KT_EXPECT_FALSE(t, ethtool_convert_link_mode_to_legacy_u32(&legacy, mask));
  KT_EXPECT_EQ(t, legacy, 0x8000000fu);

  struct legacy_settings_record l = {};
  l.supported = 0x2f;
  l.advertising = 0x0f;
  l.lp_advertising = 0x03;
  // 0x2710 is 10000, the low half of a speed that the legacy record splits over speed and
  // speed_hi.
  l.speed = 0x2710;
  l.duplex = DUPLEX_FULL;
  l.port = PORT_MII;
  l.phy_address = 7;
  // Set to 1 here but expected as 0 afterwards: the transceiver is not carried over.
  l.transceiver = 1;
  l.autoneg = AUTONEG_ENABLE;
  l.mdio_support = MDIO_SUPPORTS_C22;
  l.eth_tp_mdix = 2;
  l.eth_tp_mdix_ctrl = 3;
  struct link_settings_record k;
  // Stale bytes expose any output field the conversion forgets; cmd, transceiver and the upper
  // mask words must come back as zero.
  memset(&k, 0xaa, sizeof(k));
  KT_EXPECT_TRUE(t, ethtool_convert_legacy_settings(&k, &l));
  KT_EXPECT_EQ(t, k.base.speed, 10000u);
  KT_EXPECT_EQ(t, k.base.duplex, DUPLEX_FULL);
  KT_EXPECT_EQ(t, k.base.port, PORT_MII);
  KT_EXPECT_EQ(t, k.base.phy_address, 7);
  KT_EXPECT_EQ(t, k.base.autoneg, AUTONEG_ENABLE);
  KT_EXPECT_EQ(t, k.base.mdio_support, MDIO_SUPPORTS_C22);
  KT_EXPECT_EQ(t, k.base.eth_tp_mdix, 2);
  KT_EXPECT_EQ(t, k.base.eth_tp_mdix_ctrl, 3);
  KT_EXPECT_EQ(t, k.base.transceiver, 0);
  KT_EXPECT_EQ(t, k.base.cmd, 0u);
  KT_EXPECT_EQ(t, k.link_modes.supported[0], 0x2fu);
  KT_EXPECT_EQ(t, k.link_modes.advertising[0], 0x0fu);
  KT_EXPECT_EQ(t, k.link_modes.lp_advertising[0], 0x03u);
  KT_EXPECT_EQ(t, k.link_modes.supported[1] | k.link_modes.lp_advertising[2], 0u);
  // The high half is shifted up by 16: (1 << 16) | 0x2710 = 0x12710, or 75536.
  l.speed_hi = 1;
  // A non-zero packet limit has no counterpart in the new record, so the result is false, though
  // the remaining fields are still converted, as the speed check shows.
  l.maxtxpkt = 1;
  KT_EXPECT_FALSE(t, ethtool_convert_legacy_settings(&k, &l));
  KT_EXPECT_EQ(t, k.base.speed, 0x12710u);
  // Cleared so that the next false result can come only from maxrxpkt.
  l.maxtxpkt = 0;
  l.maxrxpkt = 4;
  KT_EXPECT_FALSE(t, ethtool_convert_legacy_settings(&k, &l));

  // Intersection leaves the link partner's modes alone.
  struct link_settings_record a = {}, b = {};
  // The masks are ANDed word by word: 0xff & 0x0f gives 0x0f in word 2, and 0xf0 & 0x30 gives 0x30
  // in word 0. The lp_advertising of b is zero, so an AND there would wipe out 0x77.
  a.link_modes.supported[2] = 0xff;
  a.link_modes.advertising[0] = 0xf0;
  a.link_modes.lp_advertising[0] = 0x77;
  b.link_modes.supported[2] = 0x0f;
  b.link_modes.advertising[0] = 0x30;
  ethtool_intersect_link_masks(&a, &b);
  KT_EXPECT_EQ(t, a.link_modes.supported[2], 0x0fu);
  KT_EXPECT_EQ(t, a.link_modes.advertising[0], 0x30u);
  KT_EXPECT_EQ(t, a.link_modes.lp_advertising[0], 0x77u);
}

// Starts each row from an acceptable record and spoils at most one thing, so a refusal points at a
// single rule. Speeds up to 0x7fffffff and SPEED_UNKNOWN pass, while 0x80000000 and 0xfffffffe do
// not; duplex must be half, full or unknown.
void virtdev_link_settings(struct ktest *t) {
  enum class change { none, speed, duplex, port, autoneg, phy_address, reserved, supported, lp, advertising };
  static const struct {
    change what;
    u32 speed;
    u8 duplex;
    int want;
  } cases[] = {
      {change::none, 1000, DUPLEX_FULL, 0},
      {change::none, SPEED_UNKNOWN, DUPLEX_UNKNOWN, 0},
      {change::none, 0x7fffffff, DUPLEX_HALF, 0},
      {change::none, 0x80000000, DUPLEX_FULL, -EINVAL},
      {change::none, 0xfffffffe, DUPLEX_FULL, -EINVAL},
      {change::none, 100, 2, -EINVAL},
      {change::port, 100, DUPLEX_FULL, -EINVAL},
      {change::autoneg, 100, DUPLEX_FULL, -EINVAL},
      {change::phy_address, 100, DUPLEX_FULL, -EINVAL},
      {change::reserved, 100, DUPLEX_FULL, -EINVAL},
      {change::supported, 100, DUPLEX_FULL, -EINVAL},
      {change::lp, 100, DUPLEX_FULL, -EINVAL},
      {change::advertising, 100, DUPLEX_FULL, 0},
  };
  for (const auto &c : cases) {
    struct link_settings_record s = {};
    // cmd and link_mode_masks_nwords are non-zero in the accepted rows too, so the check must not
    // count them as forbidden changes.
    s.base.cmd = 0x4d;
    s.base.speed = c.speed;
    s.base.duplex = c.duplex;
    // PORT_OTHER is the value the accepted rows carry; leaving the port at 0 is itself a refused
    // change.
    s.base.port = c.what == change::port ? 0 : PORT_OTHER;
    s.base.link_mode_masks_nwords = 3;
    if (c.what == change::autoneg) s.base.autoneg = AUTONEG_ENABLE;
    if (c.what == change::phy_address) s.base.phy_address = 1;
    if (c.what == change::reserved) s.base.reserved[6] = 1;
    if (c.what == change::supported) s.link_modes.supported[2] = 1;
    if (c.what == change::lp) s.link_modes.lp_advertising[0] = 8;
    // The only altered field that is still accepted: advertising may differ, unlike supported and
    // lp_advertising.
    if (c.what == change::advertising) s.link_modes.advertising[1] = 0xff;
    // 7 matches no speed or duplex in the table, so it shows whether the outputs were written.
    // They must stay at 7 on -EINVAL and take the requested values on success.
    u32 speed = 7;
    u8 duplex = 7;
    // The device is null, so these rows hold only while the routine decides from the record alone.
    KT_EXPECT_EQ(t, ethtool_virtdev_set_link_ksettings(nullptr, &s, &speed, &duplex), c.want);
    KT_EXPECT_EQ(t, speed, c.want ? 7u : c.speed);
    KT_EXPECT_EQ(t, duplex, c.want ? 7 : c.duplex);
  }
}

constexpr unsigned int rss_key_len = 52;

// Repeated fills must return the same bytes, and a short fill must be a prefix of a long one, so
// that callers with different key lengths agree.
void rss_key_is_stable(struct ktest *t) {
  u8 a[rss_key_len], b[rss_key_len], c[8];
  // The 0xee bytes act as a guard: after a fill of 4, c[4] must still hold 0xee, which rules out a
  // write past the requested length.
  memset(c, 0xee, sizeof(c));
  netdev_rss_key_fill(a, sizeof(a));
  netdev_rss_key_fill(b, sizeof(b));
  netdev_rss_key_fill(c, 4);
  KT_EXPECT_MEMEQ(t, a, b, sizeof(a));
  KT_EXPECT_MEMEQ(t, a, c, 4);
  KT_EXPECT_EQ(t, c[4], 0xee);
  // An all-zero key would pass the comparisons above, so it needs a check of its own.
  u8 zero[rss_key_len] = {};
  KT_EXPECT_TRUE(t, memcmp(a, zero, sizeof(a)) != 0);
}

void link_state_and_timestamping(struct ktest *t) {
  struct net_device *dev = eth_dev(&empty_ops);
  KT_ASSERT_TRUE(t, dev);
  // Without a get_link hook there is no link state to report, and the caller gets an error instead
  // of 0 or 1.
  KT_EXPECT_EQ(t, ethtool_get_link_state(dev), -EOPNOTSUPP);
  struct ts_info_record ts;
  // Filling with 0x55 first proves that the routine clears the record before anyone answers, as
  // tx_types and rx_filters must read zero.
  memset(&ts, 0x55, sizeof(ts));
  KT_EXPECT_EQ(t, ethtool_get_ts_info_common(dev, &ts), 0);
  KT_EXPECT_EQ(t, ts.cmd, ETHTOOL_GET_TS_INFO);
  // The software-only fallback for a driver without get_ts_info; the clock index is -1 because
  // there is no hardware clock.
  KT_EXPECT_EQ(t, ts.so_timestamping, 0x18u);
  KT_EXPECT_EQ(t, ts.phc_index, -1);
  KT_EXPECT_EQ(t, ts.tx_types | ts.rx_filters | ts.rx_reserved[2], 0u);
  free_netdev(dev);

  dev = eth_dev(&full_ops);
  KT_ASSERT_TRUE(t, dev);
  // Any non-zero driver answer must be folded to 1, so 5 here has to come out as 1 below.
  drv.link = 5;
  // While the device is not running the state is 0 whatever the driver would say, and the hook
  // must not be called.
  dev->link_state_bits &= ~(1ul << LINK_RUNNING);
  KT_EXPECT_EQ(t, ethtool_get_link_state(dev), 0);
  KT_EXPECT_EQ(t, drv.get_link_calls, 0u);
  dev->link_state_bits |= 1ul << LINK_RUNNING;
  KT_EXPECT_EQ(t, ethtool_get_link_state(dev), 1);
  drv.link = 0;
  KT_EXPECT_EQ(t, ethtool_get_link_state(dev), 0);
  // Two calls, for link 5 and link 0; the query made while the device was stopped added none.
  KT_EXPECT_EQ(t, drv.get_link_calls, 2u);
  // The generic get_link follows the carrier.
  dev->link_state_bits |= 1ul << LINK_NO_CARRIER;
  KT_EXPECT_EQ(t, ethtool_op_get_link(dev), 0u);
  dev->link_state_bits &= ~(1ul << LINK_NO_CARRIER);
  KT_EXPECT_EQ(t, ethtool_op_get_link(dev), 1u);

  memset(&ts, 0x55, sizeof(ts));
  KT_EXPECT_EQ(t, ethtool_get_ts_info_common(dev, &ts), 0);
  KT_EXPECT_EQ(t, ts.cmd, ETHTOOL_GET_TS_INFO);
  KT_EXPECT_EQ(t, ts.so_timestamping, 0x45u);
  KT_EXPECT_EQ(t, ts.phc_index, 3);
  KT_EXPECT_EQ(t, ts.tx_types, 0u);
  // Called with ts still holding the driver's answer, so both values must be overwritten: 0x45
  // becomes 0x1a and clock 3 becomes -1.
  KT_EXPECT_EQ(t, ethtool_op_get_ts_info(dev, &ts), 0);
  KT_EXPECT_EQ(t, ts.so_timestamping, 0x1au);
  KT_EXPECT_EQ(t, ts.phc_index, -1);
  // A PHY with a timestamper answers before the driver.
  static struct phy_timestamper stamper = {[](struct phy_timestamper *, struct ts_info_record *info) {
    info->so_timestamping = 0x55;
    info->phc_index = 7;
    return 0;
  }};
  static struct phy_device phy;
  // The record is static and outlives a run, so it is cleared each time before use.
  memset(&phy, 0, sizeof(phy));
  phy.timestamper = &stamper;
  dev->phydev = &phy;
  memset(&ts, 0x55, sizeof(ts));
  KT_EXPECT_EQ(t, ethtool_get_ts_info_common(dev, &ts), 0);
  KT_EXPECT_EQ(t, ts.cmd, ETHTOOL_GET_TS_INFO);
  KT_EXPECT_EQ(t, ts.so_timestamping, 0x55u);
  KT_EXPECT_EQ(t, ts.phc_index, 7);
  KT_EXPECT_EQ(t, ts.tx_types, 0u);
  // Without a timestamper the driver answers.
  phy.timestamper = nullptr;
  // ts still holds clock 7 from the PHY, so reading 3 shows the driver really was asked.
  KT_EXPECT_EQ(t, ethtool_get_ts_info_common(dev, &ts), 0);
  KT_EXPECT_EQ(t, ts.phc_index, 3);
  // phy is a static record that the device does not own, so it is detached before the device is
  // freed.
  dev->phydev = nullptr;
  free_netdev(dev);
}

// Finds the highest queue in the indirection table. Entries 2, 9, 0, 3 give 9 with size 4, but
// only 2 with size 1. A size of 1 << 30 entries needs 4 GiB and must fail with -ENOMEM, and a
// driver error is passed on as it is.
void rss_max_queue(struct ktest *t) {
  static const struct {
    bool ops;
    u32 size;
    int rxfh_result;
    int want;
    u32 max;
  } cases[] = {
      {false, 4, 0, -EOPNOTSUPP, 0},
      {true, 0, 0, -EOPNOTSUPP, 0},
      {true, 1u << 30, 0, -ENOMEM, 0},
      {true, 4, -EIO, -EIO, 0},
      {true, 4, 0, 0, 9},
      {true, 1, 0, 0, 2},
  };
  for (const auto &c : cases) {
    struct net_device *dev = eth_dev(c.ops ? &full_ops : &empty_ops);
    KT_ASSERT_TRUE(t, dev);
    // Set after eth_dev, which has just wiped drv.
    drv.indir_size = c.size;
    drv.rxfh_result = c.rxfh_result;
    drv.indir[0] = 2;
    drv.indir[1] = 9;
    drv.indir[2] = 0;
    drv.indir[3] = 3;
    // No table entry is 77, so the value shows that max is left alone on each failing row.
    u32 max = 77;
    KT_EXPECT_EQ(t, ethtool_rss_max_queue(dev, &max), c.want);
    KT_EXPECT_EQ(t, max, c.want ? 77u : c.max);
    free_netdev(dev);
  }
}

void coalesce_params(struct ktest *t) {
  struct net_device *dev = eth_dev(&full_ops);
  KT_ASSERT_TRUE(t, dev);
  struct coalesce_record c = {};
  // A record of zeros asks for nothing and passes whatever the driver supports.
  KT_EXPECT_TRUE(t, ethtool_coalesce_params_ok(dev, &c));
  c.params[0] = 10;
  c.params[1] = 1;
  KT_EXPECT_TRUE(t, ethtool_coalesce_params_ok(dev, &c));
  // Bit 21 is not in the 0x3 mask, so one unsupported non-zero parameter refuses the whole record,
  // even though the first two are allowed.
  c.params[21] = 1;
  KT_EXPECT_FALSE(t, ethtool_coalesce_params_ok(dev, &c));
  free_netdev(dev);
}

void ioctl_string_sets(struct ktest *t) {
  // fixed: served from the global table, else by the driver.
  static const struct {
    bool ops;
    int sset;
    int want;
    bool fixed;
  } cases[] = {
      {false, ETH_SS_FEATURES, 59, true},      {false, ETH_SS_RSS_HASH_FUNCS, 3, true},
      {false, ETH_SS_TUNABLES, 4, true},       {false, ETH_SS_PHY_TUNABLES, 4, true},
      {false, ETH_SS_LINK_MODES, 92, true},    {false, ETH_SS_STATS, -EOPNOTSUPP, false},
      {false, ETH_SS_PHY_STATS, -EOPNOTSUPP, false}, {false, ETH_SS_WOL_MODES, -EOPNOTSUPP, false},
      {false, 40, -EOPNOTSUPP, false},         {true, ETH_SS_TEST, 2, false},
      {true, ETH_SS_NTUPLE_FILTERS, 2, false}, {true, ETH_SS_PHY_STATS, 2, false},
      {true, ETH_SS_MSG_CLASSES, 2, false},    {true, ETH_SS_FEATURES, 59, true},
  };
  // Sized for the longest set read here, the link modes; a larger set added to the table would
  // need a larger buffer.
  static u8 buf[LINK_MODE_COUNT * ETH_GSTRING_LEN];
  for (const auto &c : cases) {
    struct net_device *dev = eth_dev(c.ops ? &full_ops : &empty_ops);
    KT_ASSERT_TRUE(t, dev);
    drv.sset_count = 2;
    // Even with full_ops, ETH_SS_FEATURES must give 59 and not the driver's 2, as the global table
    // wins. ETH_SS_MSG_CLASSES goes the other way: it has global strings, but this path leaves it
    // to the driver. Set 40 without a driver is -EOPNOTSUPP.
    int n = ethtool_ioctl_sset_count(dev, c.sset);
    KT_EXPECT_EQ(t, n, c.want);
    // Errors are negative, so the strings are fetched only for a set that has some.
    if (n > 0) {
      // Needed on every pass: drv_strings writes single bytes, and the third slot is checked to be
      // zero.
      memset(buf, 0, sizeof(buf));
      ethtool_ioctl_strings(dev, c.sset, buf);
      if (c.fixed) {
        KT_EXPECT_MEMEQ(t, buf, ethnl_string_sets[c.sset].strings, (size_t)n * ETH_GSTRING_LEN);
      } else {
        // Looks at the second of the two driver strings, then at the slot after them, which must
        // be untouched.
        KT_EXPECT_EQ(t, buf[ETH_GSTRING_LEN], (u8)('a' + c.sset));
        KT_EXPECT_EQ(t, buf[2 * ETH_GSTRING_LEN], 0);
      }
    }
    free_netdev(dev);
  }
}

void get_link_ksettings(struct ktest *t) {
  struct net_device *dev = eth_dev(&empty_ops);
  KT_ASSERT_TRUE(t, dev);
  struct link_settings_record s;
  // Serves both halves of the test: the failing call must leave the 0xaa bytes in place, and the
  // successful one must clear them, since the driver writes only the speed.
  memset(&s, 0xaa, sizeof(s));
  // Both queries run under the RTNL lock, which covers the switch of the operation table as well.
  rtnl_lock();
  KT_EXPECT_EQ(t, __ethtool_get_link_ksettings(dev, &s), -EOPNOTSUPP);
  KT_EXPECT_EQ(t, s.base.speed, 0xaaaaaaaau);
  dev->ethtool_ops = &full_ops;
  drv.speed = 100;
  KT_EXPECT_EQ(t, __ethtool_get_link_ksettings(dev, &s), 0);
  rtnl_unlock();
  KT_EXPECT_EQ(t, s.base.speed, 100u);
  // With the speed taken out, what remains must equal a zeroed record byte for byte.
  struct link_settings_record rest = s;
  rest.base.speed = 0;
  static const struct link_settings_record zero = {};
  KT_EXPECT_MEMEQ(t, &rest, &zero, sizeof(zero));
  free_netdev(dev);
}

// The match keys a converted rule uses, and their values.
struct converted {
  // Bit mask of the dissector keys in use. A pointer below is meaningful only if its key's bit is
  // set here.
  u32 used;
  const struct flow_key_basic *basic, *basic_mask;
  const struct flow_key_ipv4_addrs *v4, *v4_mask;
  const struct flow_key_ipv6_addrs *v6;
  const struct flow_key_ports *ports, *ports_mask;
  const struct flow_key_eth_addrs *eth, *eth_mask;
  const struct flow_key_vlan *vlan, *vlan_mask;
  const struct flow_action_entry *act;
};
// Key and mask share one layout, so the same offset finds a field in either. It does not look at
// used_keys; the caller must know that the key is present before reading through the pointer.
template <typename T> const T *key_at(const struct flow_rule *r, int id, bool mask) {
  return (const T *)((const u8 *)(mask ? r->match.mask : r->match.key) + r->match.dissector->offset[id]);
}
// Copies no key data: the pointers lead into the rule and die with ethtool_rx_flow_rule_destroy.
converted view(const struct flow_rule *r) {
  converted c = {};
  c.used = r->match.dissector->used_keys;
  c.basic = key_at<flow_key_basic>(r, FLOW_DISSECTOR_KEY_BASIC, false);
  c.basic_mask = key_at<flow_key_basic>(r, FLOW_DISSECTOR_KEY_BASIC, true);
  c.v4 = key_at<flow_key_ipv4_addrs>(r, FLOW_DISSECTOR_KEY_IPV4_ADDRS, false);
  c.v4_mask = key_at<flow_key_ipv4_addrs>(r, FLOW_DISSECTOR_KEY_IPV4_ADDRS, true);
  c.v6 = key_at<flow_key_ipv6_addrs>(r, FLOW_DISSECTOR_KEY_IPV6_ADDRS, false);
  c.ports = key_at<flow_key_ports>(r, FLOW_DISSECTOR_KEY_PORTS, false);
  c.ports_mask = key_at<flow_key_ports>(r, FLOW_DISSECTOR_KEY_PORTS, true);
  c.eth = key_at<flow_key_eth_addrs>(r, FLOW_DISSECTOR_KEY_ETH_ADDRS, false);
  c.eth_mask = key_at<flow_key_eth_addrs>(r, FLOW_DISSECTOR_KEY_ETH_ADDRS, true);
  c.vlan = key_at<flow_key_vlan>(r, FLOW_DISSECTOR_KEY_VLAN, false);
  c.vlan_mask = key_at<flow_key_vlan>(r, FLOW_DISSECTOR_KEY_VLAN, true);
  // Takes just the first action; the test checks separately that there is exactly one.
  c.act = &r->action.entries[0];
  return c;
}

// Turns a key id into its used_keys bit, so the id must be below 32.
constexpr u32 K(int id) { return 1u << id; }
// The two keys expected in every successful conversion; a rule with no masked field, such as
// drop_rss, uses these alone.
constexpr u32 BASE = K(FLOW_DISSECTOR_KEY_CONTROL) | K(FLOW_DISSECTOR_KEY_BASIC);

// Builds one flow spec per shape, converts it, then checks the keys, the action and the values. A
// used mask of 0 marks the row that must be refused.
void flow_rule_conversion(struct ktest *t) {
  enum class shape { tcp4_dport, udp6_dst, ether_dst, drop_rss, wake, vlan_tci, mac_ext, sctp4 };
  static const struct {
    shape s;
    u32 used;
    u32 action;
  } cases[] = {
      {shape::tcp4_dport, BASE | K(FLOW_DISSECTOR_KEY_IPV4_ADDRS) | K(FLOW_DISSECTOR_KEY_PORTS), FLOW_ACTION_QUEUE},
      {shape::udp6_dst, BASE | K(FLOW_DISSECTOR_KEY_IPV6_ADDRS), FLOW_ACTION_QUEUE},
      {shape::ether_dst, BASE | K(FLOW_DISSECTOR_KEY_ETH_ADDRS), FLOW_ACTION_QUEUE},
      {shape::drop_rss, BASE, FLOW_ACTION_DROP},
      {shape::wake, BASE, FLOW_ACTION_WAKE},
      {shape::vlan_tci, BASE | K(FLOW_DISSECTOR_KEY_VLAN), FLOW_ACTION_QUEUE},
      {shape::mac_ext, BASE | K(FLOW_DISSECTOR_KEY_ETH_ADDRS), FLOW_ACTION_QUEUE},
      {shape::sctp4, 0, 0},
  };
  for (const auto &c : cases) {
    struct flow_spec_record fs = {};
    // A TCP over IPv4 rule to queue 3 with empty masks is the starting point, and the shapes below
    // override what they need.
    fs.flow_type = TCP_V4_FLOW;
    fs.ring_cookie = 3;
    switch (c.s) {
    case shape::tcp4_dport:
      // Multi-byte values are in network order as a little-endian machine reads them: 0x5000 is
      // port 80 (0x0050) with its bytes swapped. The source port has a value but a zero mask, so
      // it should be dropped.
      fs.h_u.ip4 = {0x0100000a, 0x0200000a, 0x1111, 0x5000, 0, {}};
      fs.m_u.ip4 = {0xffffffff, 0, 0, 0xffff, 0, {}};
      fs.flow_type |= FLOW_RSS;
      // The cookie packs two numbers: the low 32 bits are queue 5, and the bits above them give
      // function 2.
      fs.ring_cookie = 0x200000005ull;
      break;
    case shape::udp6_dst:
      fs.flow_type = UDP_V6_FLOW;
      memset(fs.h_u.ip6.ip6src, 0x11, 16);
      memset(fs.h_u.ip6.ip6dst, 0x22, 16);
      // Only the destination is masked, so the 0x11 source bytes must not reach the rule.
      memset(fs.m_u.ip6.ip6dst, 0xff, 16);
      break;
    case shape::ether_dst:
      fs.flow_type = ETHER_FLOW;
      memset(fs.h_u.eth.h_source, 0xaa, 6);
      memset(fs.h_u.eth.h_dest, 0xbb, 6);
      memset(fs.m_u.eth.h_dest, 0xff, 6);
      fs.h_u.eth.h_proto = 0x0608;
      fs.m_u.eth.h_proto = 0xffff;
      break;
    case shape::drop_rss:
      fs.flow_type |= FLOW_RSS;
      // This cookie is a special value, not a queue number, and must turn into a drop action.
      // FLOW_RSS is set too and must not change that.
      fs.ring_cookie = RX_CLS_FLOW_DISC;
      break;
    case shape::wake:
      fs.ring_cookie = RX_CLS_FLOW_WAKE;
      break;
    case shape::vlan_tci:
      fs.flow_type |= FLOW_EXT;
      // Swapped because the tag is stored in network order, while the converted fields are
      // compared in host order.
      fs.h_ext.vlan_tci = __builtin_bswap16(0xb064);  // priority 5, drop-eligible, id 0x064
      fs.m_ext.vlan_tci = 0xffff;
      break;
    case shape::mac_ext:
      fs.flow_type |= FLOW_MAC_EXT;
      memset(fs.h_ext.h_dest, 0xcc, 6);
      memset(fs.m_ext.h_dest, 0xff, 6);
      break;
    case shape::sctp4:
      // A flow type the conversion does not support, expected to give -EINVAL.
      fs.flow_type = 3;
      break;
    }
    // The 9 is the RSS context, which must appear in the action only when FLOW_RSS is set.
    struct ethtool_rx_flow_spec_input in = {&fs, 9};
    struct ethtool_rx_flow_rule *flow = ethtool_rx_flow_rule_create(&in);
    if (!c.used) {
      // Failure comes back as an error pointer, so there is no rule to view or destroy.
      KT_EXPECT_EQ(t, PTR_ERR(flow), -EINVAL);
      continue;
    }
    KT_ASSERT_TRUE(t, !IS_ERR(flow));
    converted v = view(flow->rule);
    KT_EXPECT_EQ(t, v.used, c.used);
    KT_EXPECT_EQ(t, flow->rule->action.num_entries, 1u);
    KT_EXPECT_EQ(t, v.act->id, c.action);
    KT_EXPECT_EQ(t, v.act->hw_stats, FLOW_ACTION_HW_STATS_DONT_CARE);
    switch (c.s) {
    case shape::tcp4_dport:
      // 0x0008 is the IPv4 EtherType 0x0800 in network order, and 6 is TCP; both are derived from
      // the flow type.
      KT_EXPECT_EQ(t, v.basic->n_proto, 0x0008);
      KT_EXPECT_EQ(t, v.basic->ip_proto, 6);
      KT_EXPECT_EQ(t, v.basic_mask->ip_proto, 0xff);
      KT_EXPECT_EQ(t, v.v4->src, 0x0100000au);
      // The destination address is kept although its mask is zero, unlike the source port below,
      // which is cleared when it has no mask.
      KT_EXPECT_EQ(t, v.v4->dst, 0x0200000au);
      KT_EXPECT_EQ(t, v.v4_mask->dst, 0u);
      KT_EXPECT_EQ(t, v.ports->src, 0);
      KT_EXPECT_EQ(t, v.ports->dst, 0x5000);
      KT_EXPECT_EQ(t, v.ports_mask->dst, 0xffff);
      KT_EXPECT_EQ(t, v.act->queue.index, 5u);
      KT_EXPECT_EQ(t, v.act->queue.vf, 2);
      KT_EXPECT_EQ(t, v.act->queue.ctx, 9u);
      break;
    case shape::udp6_dst:
      // The IPv6 EtherType 0x86dd in network order; 17 in the next check is UDP.
      KT_EXPECT_EQ(t, v.basic->n_proto, 0xdd86);
      KT_EXPECT_EQ(t, v.basic->ip_proto, 17);
      KT_EXPECT_EQ(t, v.v6->src[0], 0);
      KT_EXPECT_EQ(t, v.v6->dst[15], 0x22);
      // The input still says context 9, but without FLOW_RSS the action must show 0.
      KT_EXPECT_EQ(t, v.act->queue.ctx, 0u);
      break;
    case shape::ether_dst:
      KT_EXPECT_EQ(t, v.eth->src[0], 0);
      KT_EXPECT_EQ(t, v.eth->dst[5], 0xbb);
      KT_EXPECT_EQ(t, v.basic->n_proto, 0x0608);
      // A plain Ethernet rule says nothing about the IP protocol, so its mask stays empty.
      KT_EXPECT_EQ(t, v.basic_mask->ip_proto, 0);
      break;
    case shape::vlan_tci:
      KT_EXPECT_EQ(t, v.vlan->vlan_id, 0x064);
      KT_EXPECT_EQ(t, v.vlan->vlan_priority, 5);
      KT_EXPECT_EQ(t, v.vlan->vlan_dei, 1);
      // The 16-bit tag mask 0xffff is split like the value, leaving 12 bits for the id.
      KT_EXPECT_EQ(t, v.vlan_mask->vlan_id, 0xfff);
      break;
    case shape::mac_ext:
      KT_EXPECT_EQ(t, v.eth->dst[0], 0xcc);
      KT_EXPECT_EQ(t, v.eth_mask->src[0], 0);
      break;
    default:
      break;
    }
    // Comes after the last read through v, whose pointers lead into this rule.
    ethtool_rx_flow_rule_destroy(flow);
  }
}

// Offers set_coalesce but declares no supported parameters, a combination that registration must
// refuse.
const struct ethtool_ops broken_coalesce_ops = {.set_coalesce = drv_set_coalesce};

void registration_checks_table(struct ktest *t) {
  struct net_device *dev = eth_dev(&broken_coalesce_ops);
  KT_ASSERT_TRUE(t, dev);
  // The refusal must leave the device reusable, since the same one is registered next with a valid
  // table.
  KT_EXPECT_EQ(t, register_netdev(dev), -EINVAL);
  dev->ethtool_ops = &full_ops;
  KT_ASSERT_EQ(t, register_netdev(dev), 0);
  // A registered device has to be unregistered before it is freed.
  unregister_netdev(dev);
  free_netdev(dev);
}

// A test runs only if it is listed here, so a new function needs its own entry.
const struct ktest_case cases[] = {
    KTEST_CASE(link_mode_table),
    KTEST_CASE(string_set_tables),
    KTEST_CASE(legacy_conversions),
    KTEST_CASE(virtdev_link_settings),
    KTEST_CASE(rss_key_is_stable),
    KTEST_CASE(link_state_and_timestamping),
    KTEST_CASE(rss_max_queue),
    KTEST_CASE(coalesce_params),
    KTEST_CASE(ioctl_string_sets),
    KTEST_CASE(get_link_ksettings),
    KTEST_CASE(registration_checks_table),
    KTEST_CASE(flow_rule_conversion),
};

}  // namespace

KTEST_SUITE(ethtool_common, cases);
