// The link modes with their speed and duplex, and the string sets: the
// fixed tables of the global sets and the ioctl's view of all of them.
#include "net/ethtool.h"
#include "net/netdevice.h"
#include "nolvo/errno.h"
#include "nolvo/string.h"

// The position of a name is its link mode number, so entry 6 is "Autoneg" and entry 12 is
// "10000baseT/Full". The same text is sent to user space and parsed below for speed and duplex, so
// rewording or moving a name changes both.
constexpr ethtool_gstring link_mode_names[LINK_MODE_COUNT] = {
    "10baseT/Half",
    "10baseT/Full",
    "100baseT/Half",
    "100baseT/Full",
    "1000baseT/Half",
    "1000baseT/Full",
    "Autoneg",
    "TP",
    "AUI",
    "MII",
    "FIBRE",
    "BNC",
    "10000baseT/Full",
    "Pause",
    "Asym_Pause",
    "2500baseX/Full",
    "Backplane",
    "1000baseKX/Full",
    "10000baseKX4/Full",
    "10000baseKR/Full",
    "10000baseR_FEC",
    "20000baseMLD2/Full",
    "20000baseKR2/Full",
    "40000baseKR4/Full",
    "40000baseCR4/Full",
    "40000baseSR4/Full",
    "40000baseLR4/Full",
    "56000baseKR4/Full",
    "56000baseCR4/Full",
    "56000baseSR4/Full",
    "56000baseLR4/Full",
    "25000baseCR/Full",
    "25000baseKR/Full",
    "25000baseSR/Full",
    "50000baseCR2/Full",
    "50000baseKR2/Full",
    "100000baseKR4/Full",
    "100000baseSR4/Full",
    "100000baseCR4/Full",
    "100000baseLR4_ER4/Full",
    "50000baseSR2/Full",
    "1000baseX/Full",
    "10000baseCR/Full",
    "10000baseSR/Full",
    "10000baseLR/Full",
    "10000baseLRM/Full",
    "10000baseER/Full",
    "2500baseT/Full",
    "5000baseT/Full",
    "None",
    "RS",
    "BASER",
    "50000baseKR/Full",
    "50000baseSR/Full",
    "50000baseCR/Full",
    "50000baseLR_ER_FR/Full",
    "50000baseDR/Full",
    "100000baseKR2/Full",
    "100000baseSR2/Full",
    "100000baseCR2/Full",
    "100000baseLR2_ER2_FR2/Full",
    "100000baseDR2/Full",
    "200000baseKR4/Full",
    "200000baseSR4/Full",
    "200000baseLR4_ER4_FR4/Full",
    "200000baseDR4/Full",
    "200000baseCR4/Full",
    "100baseT1/Full",
    "1000baseT1/Full",
    "400000baseKR8/Full",
    "400000baseSR8/Full",
    "400000baseLR8_ER8_FR8/Full",
    "400000baseDR8/Full",
    "400000baseCR8/Full",
    "LLRS",
    "100000baseKR/Full",
    "100000baseSR/Full",
    "100000baseLR_ER_FR/Full",
    "100000baseCR/Full",
    "100000baseDR/Full",
    "200000baseKR2/Full",
    "200000baseSR2/Full",
    "200000baseLR2_ER2_FR2/Full",
    "200000baseDR2/Full",
    "200000baseCR2/Full",
    "400000baseKR4/Full",
    "400000baseSR4/Full",
    "400000baseLR4_ER4_FR4/Full",
    "400000baseDR4/Full",
    "400000baseCR4/Full",
    "100baseFX/Half",
    "100baseFX/Full",
};

namespace {

// A mode whose name starts with a number is a speed: that number, half
// duplex when the name ends in "/Half", else full.  Any other mode
// (autonegotiation, port kinds, pause abilities, FEC kinds) is neither.
constexpr link_mode_info mode_info(const char *name) {
  // Looking at the first character is enough to sort out names such as "Pause" or "RS", and it
  // ensures that the loop below reads at least one digit.
  if (name[0] < '0' || name[0] > '9') return {SPEED_UNKNOWN, DUPLEX_UNKNOWN};
  u32 speed = 0;
  unsigned int i = 0;
  // The digits are added up from the left and the loop stops at the first other character:
  // "2500baseX/Full" goes through 2, 25 and 250 to 2500 and ends at the "b". The largest speed in
  // the table, 400000, fits easily in a u32.
  for (; name[i] >= '0' && name[i] <= '9'; i++) speed = speed * 10 + (u32)(name[i] - '0');
  // The count goes on from the end of the digits to the terminating zero, so len becomes the
  // length of the whole name.
  unsigned int len = i;
  while (name[len]) len++;
  // The length test comes first because len is unsigned: for a shorter name len - 5 would wrap to
  // a huge index. The suffix is compared character by character, which can be evaluated at compile
  // time.
  bool half = len >= 5 && name[len - 5] == '/' && name[len - 4] == 'H' && name[len - 3] == 'a' &&
              name[len - 2] == 'l' && name[len - 1] == 'f';
  // Full duplex is also the answer for a speed without any suffix, as with "10000baseR_FEC".
  return {speed, half ? DUPLEX_HALF : DUPLEX_FULL};
}

// Walks the names in order, so entry m of the result describes link mode m and no second list has
// to be kept in step by hand.
constexpr link_mode_table build_mode_table() {
  link_mode_table t{};
  for (unsigned int m = 0; m < LINK_MODE_COUNT; m++) t.e[m] = mode_info(link_mode_names[m]);
  return t;
}

}  // namespace

// Built when the kernel is compiled, from the names above.
constexpr link_mode_table link_mode_speed_table = build_mode_table();
// These three samples cover the branches of mode_info: a name without a speed, a speed without a
// duplex suffix, and a half-duplex one.
static_assert(link_mode_speed_table[LINK_MODE_Autoneg].speed == SPEED_UNKNOWN);
static_assert(link_mode_speed_table[20].speed == 10000 && link_mode_speed_table[20].duplex == DUPLEX_FULL);
// Entry 90 is "100baseFX/Half", close to the end of the list. Dropping an earlier name would move
// "100baseFX/Full" here, and inserting one would move "400000baseCR4/Full" here, so either slip
// stops the build.
static_assert(link_mode_speed_table[90].speed == 100 && link_mode_speed_table[90].duplex == DUPLEX_HALF);

// The position of a name is the bit number of its feature in netdev_features_t: "vlan-challenged"
// is entry 10 and so bit 10. No entry may be removed or reordered, or every later name would
// describe the wrong bit.
const ethtool_gstring ethtool_feature_names[NETDEV_FEATURE_COUNT] = {
    "tx-scatter-gather",
    "tx-checksum-ipv4",
    "",
    "tx-checksum-ip-generic",
    "tx-checksum-ipv6",
    "highdma",
    "tx-scatter-gather-fraglist",
    "tx-vlan-hw-insert",
    "rx-vlan-hw-parse",
    "rx-vlan-filter",
    "vlan-challenged",
    "tx-generic-segmentation",
    "tx-lockless",
    "netns-local",
    "rx-gro",
    "rx-lro",
    "tx-tcp-segmentation",
    "tx-gso-robust",
    "tx-tcp-ecn-segmentation",
    "tx-tcp-mangleid-segmentation",
    "tx-tcp6-segmentation",
    "tx-fcoe-segmentation",
    "tx-gre-segmentation",
    "tx-gre-csum-segmentation",
    "tx-ipxip4-segmentation",
    "tx-ipxip6-segmentation",
    "tx-udp_tnl-segmentation",
    "tx-udp_tnl-csum-segmentation",
    "tx-gso-partial",
    "tx-tunnel-remcsum-segmentation",
    "tx-sctp-segmentation",
    "tx-esp-segmentation",
    "",
    "tx-udp-segmentation",
    "tx-gso-list",
    "tx-checksum-fcoe-crc",
    "tx-checksum-sctp",
    "fcoe-mtu",
    "rx-ntuple-filter",
    "rx-hashing",
    "rx-checksum",
    "tx-nocache-copy",
    "loopback",
    "rx-fcs",
    "rx-all",
    "tx-vlan-stag-hw-insert",
    "rx-vlan-stag-hw-parse",
    "rx-vlan-stag-filter",
    "l2-fwd-offload",
    "hw-tc-offload",
    "esp-hw-offload",
    "esp-tx-csum-hw-offload",
    "rx-udp_tunnel-port-offload",
    "tls-hw-tx-offload",
    "tls-hw-rx-offload",
    "rx-gro-hw",
    "tls-hw-record",
    "rx-gro-list",
    "macsec-hw-offload",
};

const ethtool_gstring rss_hash_func_strings[3] = {"toeplitz", "xor", "crc32"};
const ethtool_gstring tunable_strings[4] = {"Unspec", "rx-copybreak", "tx-copybreak", "pfc-prevention-tout"};
const ethtool_gstring phy_tunable_strings[4] = {"Unspec", "phy-downshift", "phy-fast-link-down",
                                                "phy-energy-detect-power-down"};
// Entry n names bit n of the driver's message mask, so a mask of 0x5 reads as "drv" and "link".
// The debug messages pass this table along with their own count of 15, and the two have to agree.
const ethtool_gstring netif_msg_class_names[15] = {"drv",       "probe",     "link",    "timer", "ifdown",
                                                   "ifup",      "rx_err",    "tx_err",  "tx_queued",
                                                   "intr",      "tx_done",   "rx_status", "pktdata",
                                                   "hw",        "wol"};
const ethtool_gstring wol_mode_names[8] = {"phy", "ucast", "mcast", "bcast", "arp", "magic", "magicsecure", "filter"};
const ethtool_gstring sof_timestamping_names[15] = {
    "hardware-transmit", "software-transmit", "hardware-receive", "software-receive", "software-system-clock",
    "hardware-legacy-clock", "hardware-raw-clock", "option-id", "sched-transmit", "ack-transmit",
    "option-cmsg", "option-tsonly", "option-stats", "option-pktinfo", "option-tx-swhw"};
const ethtool_gstring ts_tx_type_names[4] = {"off", "on", "onestep-sync", "onestep-p2p"};
const ethtool_gstring ts_rx_filter_names[16] = {
    "none", "all", "some", "ptpv1-l4-event", "ptpv1-l4-sync", "ptpv1-l4-delay-req",
    "ptpv2-l4-event", "ptpv2-l4-sync", "ptpv2-l4-delay-req", "ptpv2-l2-event", "ptpv2-l2-sync",
    "ptpv2-l2-delay-req", "ptpv2-event", "ptpv2-sync", "ptpv2-delay-req", "ntp-all"};
const ethtool_gstring udp_tunnel_type_names[3] = {"vxlan", "geneve", "vxlan-gpe"};

// N is deduced from the array, so the count stored in the set follows the table when names are
// added.
template <unsigned int N> constexpr ethtool_string_set global_set(const ethtool_gstring (&table)[N]) {
  return {false, N, table};
}
// The zero count and null table mean that the strings are not here: the count and the names have
// to be asked of the device, as the two ioctl functions below do.
constexpr ethtool_string_set per_device_set = {true, 0, nullptr};

// Entries are placed by their ETH_SS_ number, since the ioctl functions index the array with it. A
// new set has to go at the position of its number.
const struct ethtool_string_set ethnl_string_sets[ETH_SS_COUNT] = {
    per_device_set,                          // ETH_SS_TEST
    per_device_set,                          // ETH_SS_STATS
    per_device_set,                          // ETH_SS_PRIV_FLAGS
    {false, 0, nullptr},                     // ETH_SS_NTUPLE_FILTERS
    global_set(ethtool_feature_names),     // ETH_SS_FEATURES
    global_set(rss_hash_func_strings),       // ETH_SS_RSS_HASH_FUNCS
    global_set(tunable_strings),             // ETH_SS_TUNABLES
    per_device_set,                          // ETH_SS_PHY_STATS
    global_set(phy_tunable_strings),         // ETH_SS_PHY_TUNABLES
    global_set(link_mode_names),             // ETH_SS_LINK_MODES
    global_set(netif_msg_class_names),       // ETH_SS_MSG_CLASSES
    global_set(wol_mode_names),              // ETH_SS_WOL_MODES
    global_set(sof_timestamping_names),      // ETH_SS_SOF_TIMESTAMPING
    global_set(ts_tx_type_names),            // ETH_SS_TS_TX_TYPES
    global_set(ts_rx_filter_names),          // ETH_SS_TS_RX_FILTERS
    global_set(udp_tunnel_type_names),       // ETH_SS_UDP_TUNNEL_TYPES
};

namespace {

// The global sets the ioctl serves from its own tables.
bool ioctl_fixed_set(int sset) {
  // Only five sets are listed. The other global ones, such as ETH_SS_MSG_CLASSES, have a table
  // above, yet an ioctl request for them goes on to the driver's hooks. Because the test names
  // exact values, its callers index ethnl_string_sets only with one of these five.
  return sset == ETH_SS_FEATURES || sset == ETH_SS_RSS_HASH_FUNCS || sset == ETH_SS_TUNABLES ||
         sset == ETH_SS_PHY_TUNABLES || sset == ETH_SS_LINK_MODES;
}

}  // namespace

// The PHY statistics set comes from the attached PHY when the driver serves
// no PHY statistics itself and the PHY layer's table counts them.
static bool phy_serves_stats(struct net_device *dev, int sset) {
  // A driver with its own get_phy_stats takes precedence over the PHY layer. The last two tests
  // let the count function call through ethtool_phy_ops without checking again.
  return sset == ETH_SS_PHY_STATS && dev->phydev && !dev->ethtool_ops->get_phy_stats && ethtool_phy_ops &&
         ethtool_phy_ops->get_sset_count;
}

// Tries the fixed tables, then the PHY layer, then the driver. ethtool_ioctl_strings makes its
// choice in the same order, which matters because a count from one source must not be paired with
// strings from another.
int ethtool_ioctl_sset_count(struct net_device *dev, int sset) {
  if (ioctl_fixed_set(sset)) return (int)ethnl_string_sets[sset].count;
  if (phy_serves_stats(dev, sset)) return ethtool_phy_ops->get_sset_count(dev->phydev);
  const struct ethtool_ops *ops = dev->ethtool_ops;
  // Both hooks are needed, so a driver that can count its strings but not supply them is reported
  // as not supporting the set.
  if (ops->get_sset_count && ops->get_strings) return ops->get_sset_count(dev, sset);
  return -EOPNOTSUPP;
}

// No length is passed in: the caller has to provide room for as many strings of ETH_GSTRING_LEN
// bytes as ethtool_ioctl_sset_count reported.
void ethtool_ioctl_strings(struct net_device *dev, int sset, u8 *buf) {
  if (ioctl_fixed_set(sset)) {
    // The names are fixed-size rows lying one after another, so one copy moves the whole set: for
    // the three RSS hash functions, 3 * ETH_GSTRING_LEN bytes.
    memcpy(buf, ethnl_string_sets[sset].strings, ethnl_string_sets[sset].count * ETH_GSTRING_LEN);
  } else if (phy_serves_stats(dev, sset)) {
    if (ethtool_phy_ops->get_strings) ethtool_phy_ops->get_strings(dev->phydev, buf);
  } else if (dev->ethtool_ops->get_strings) {
    dev->ethtool_ops->get_strings(dev, (u32)sset, buf);
  }
}
