// The ethtool records drivers fill: link settings (legacy and link-mode
// bitmap forms), wake-on-LAN and driver information, with the link-mode
// and message-level bit numbers.
#pragma once

#include "net/ethtool_netlink.h"
#include "nolvo/types.h"

struct net_device;
struct netlink_extended_ack;

// Link-mode bit numbers (of the legacy word and of the bitmaps).
enum : unsigned int {
  LINK_MODE_10baseT_Half = 0,
  LINK_MODE_10baseT_Full = 1,
  LINK_MODE_100baseT_Half = 2,
  LINK_MODE_100baseT_Full = 3,
  LINK_MODE_1000baseT_Half = 4,
  LINK_MODE_1000baseT_Full = 5,
  LINK_MODE_Autoneg = 6,
  LINK_MODE_TP = 7,
  LINK_MODE_AUI = 8,
  LINK_MODE_MII = 9,
  LINK_MODE_FIBRE = 10,
  LINK_MODE_BNC = 11,
  LINK_MODE_10000baseT_Full = 12,
  LINK_MODE_Pause = 13,
  LINK_MODE_Asym_Pause = 14,
  LINK_MODE_2500baseX_Full = 15,
  LINK_MODE_Backplane = 16,
  LINK_MODE_1000baseKX_Full = 17,
  LINK_MODE_10000baseKX4_Full = 18,
  LINK_MODE_10000baseKR_Full = 19,
  LINK_MODE_10000baseR_FEC = 20,
  LINK_MODE_20000baseMLD2_Full = 21,
  LINK_MODE_20000baseKR2_Full = 22,
  LINK_MODE_40000baseKR4_Full = 23,
  LINK_MODE_40000baseCR4_Full = 24,
  LINK_MODE_40000baseSR4_Full = 25,
  LINK_MODE_40000baseLR4_Full = 26,
  LINK_MODE_56000baseKR4_Full = 27,
  LINK_MODE_56000baseCR4_Full = 28,
  LINK_MODE_56000baseSR4_Full = 29,
  LINK_MODE_56000baseLR4_Full = 30,
  LINK_MODE_25000baseCR_Full = 31,
  LINK_MODE_25000baseKR_Full = 32,
  LINK_MODE_25000baseSR_Full = 33,
  LINK_MODE_50000baseCR2_Full = 34,
  LINK_MODE_50000baseKR2_Full = 35,
  LINK_MODE_100000baseKR4_Full = 36,
  LINK_MODE_100000baseSR4_Full = 37,
  LINK_MODE_100000baseCR4_Full = 38,
  LINK_MODE_100000baseLR4_ER4_Full = 39,
  LINK_MODE_50000baseSR2_Full = 40,
  LINK_MODE_1000baseX_Full = 41,
  LINK_MODE_10000baseCR_Full = 42,
  LINK_MODE_10000baseSR_Full = 43,
  LINK_MODE_10000baseLR_Full = 44,
  LINK_MODE_10000baseLRM_Full = 45,
  LINK_MODE_10000baseER_Full = 46,
  LINK_MODE_2500baseT_Full = 47,
  LINK_MODE_5000baseT_Full = 48,
  LINK_MODE_None = 49,
  LINK_MODE_RS = 50,
  LINK_MODE_BASER = 51,
  LINK_MODE_50000baseKR_Full = 52,
  LINK_MODE_50000baseSR_Full = 53,
  LINK_MODE_50000baseCR_Full = 54,
  LINK_MODE_50000baseLR_ER_FR_Full = 55,
  LINK_MODE_50000baseDR_Full = 56,
  LINK_MODE_100000baseKR2_Full = 57,
  LINK_MODE_100000baseSR2_Full = 58,
  LINK_MODE_100000baseCR2_Full = 59,
  LINK_MODE_100000baseLR2_ER2_FR2_Full = 60,
  LINK_MODE_100000baseDR2_Full = 61,
  LINK_MODE_200000baseKR4_Full = 62,
  LINK_MODE_200000baseSR4_Full = 63,
  LINK_MODE_200000baseLR4_ER4_FR4_Full = 64,
  LINK_MODE_200000baseDR4_Full = 65,
  LINK_MODE_200000baseCR4_Full = 66,
  LINK_MODE_100baseT1_Full = 67,
  LINK_MODE_1000baseT1_Full = 68,
  LINK_MODE_400000baseKR8_Full = 69,
  LINK_MODE_400000baseSR8_Full = 70,
  LINK_MODE_400000baseLR8_ER8_FR8_Full = 71,
  LINK_MODE_400000baseDR8_Full = 72,
  LINK_MODE_400000baseCR8_Full = 73,
  LINK_MODE_LLRS = 74,
  LINK_MODE_100000baseKR_Full = 75,
  LINK_MODE_100000baseSR_Full = 76,
  LINK_MODE_100000baseLR_ER_FR_Full = 77,
  LINK_MODE_100000baseCR_Full = 78,
  LINK_MODE_100000baseDR_Full = 79,
  LINK_MODE_200000baseKR2_Full = 80,
  LINK_MODE_200000baseSR2_Full = 81,
  LINK_MODE_200000baseLR2_ER2_FR2_Full = 82,
  LINK_MODE_200000baseDR2_Full = 83,
  LINK_MODE_200000baseCR2_Full = 84,
  LINK_MODE_400000baseKR4_Full = 85,
  LINK_MODE_400000baseSR4_Full = 86,
  LINK_MODE_400000baseLR4_ER4_FR4_Full = 87,
  LINK_MODE_400000baseDR4_Full = 88,
  LINK_MODE_400000baseCR4_Full = 89,
  LINK_MODE_100baseFX_Half = 90,
  LINK_MODE_100baseFX_Full = 91,
  LINK_MODE_COUNT = 92,
};
inline constexpr unsigned int LINK_MODE_WORDS = (LINK_MODE_COUNT + 31) / 32;

inline constexpr u8 DUPLEX_HALF = 0, DUPLEX_FULL = 1;
inline constexpr u8 PORT_MII = 2;
inline constexpr u8 XCVR_INTERNAL = 0;
inline constexpr u8 AUTONEG_DISABLE = 0, AUTONEG_ENABLE = 1;
inline constexpr u8 MDIO_SUPPORTS_C22 = 1;
inline constexpr u32 SPEED_10 = 10, SPEED_100 = 100, SPEED_1000 = 1000;

// The legacy settings record (user ABI).
struct legacy_settings_record {
  u32 cmd;
  u32 supported;
  u32 advertising;
  u16 speed;
  u8 duplex;
  u8 port;
  u8 phy_address;
  u8 transceiver;
  u8 autoneg;
  u8 mdio_support;
  u32 maxtxpkt;
  u32 maxrxpkt;
  u16 speed_hi;
  u8 eth_tp_mdix;
  u8 eth_tp_mdix_ctrl;
  u32 lp_advertising;
  u32 reserved[2];
};
static_assert(sizeof(legacy_settings_record) == 44, "user ABI");

static inline u32 legacy_speed(const struct legacy_settings_record *c) { return (u32)c->speed_hi << 16 | c->speed; }
static inline void legacy_speed_set(struct legacy_settings_record *c, u32 speed) {
  c->speed = (u16)speed;
  c->speed_hi = (u16)(speed >> 16);
}

// The link settings record with the kernel's three link-mode bitmaps.
struct link_settings_record {
  struct {
    u32 cmd;
    u32 speed;
    u8 duplex, port, phy_address, autoneg, mdio_support, eth_tp_mdix, eth_tp_mdix_ctrl;
    s8 link_mode_masks_nwords;
    u8 transceiver, master_slave_cfg, master_slave_state;
    u8 reserved1[1];
    u32 reserved[7];
  } base;
  struct {
    u32 supported[LINK_MODE_WORDS];
    u32 advertising[LINK_MODE_WORDS];
    u32 lp_advertising[LINK_MODE_WORDS];
  } link_modes;
};
static_assert(sizeof(link_settings_record::base) == 48, "user ABI");

// Clears the bitmap and sets its low 32 bits from the word.
static inline void ethtool_convert_legacy_u32_to_link_mode(u32 *dst, u32 legacy) {
  for (unsigned int i = 0; i < LINK_MODE_WORDS; i++) dst[i] = 0;
  dst[0] = legacy;
}
// The low 32 bits; false when a higher bit is set.
static inline bool ethtool_convert_link_mode_to_legacy_u32(u32 *legacy, const u32 *src) {
  *legacy = src[0];
  for (unsigned int i = 1; i < LINK_MODE_WORDS; i++)
    if (src[i]) return false;
  return true;
}

// Wake-on-LAN options and record.
inline constexpr u32 WAKE_PHY = 0x01, WAKE_UCAST = 0x02, WAKE_MCAST = 0x04, WAKE_BCAST = 0x08, WAKE_ARP = 0x10,
                     WAKE_MAGIC = 0x20, WAKE_MAGICSECURE = 0x40;
struct wol_record {
  u32 cmd;
  u32 supported;
  u32 wolopts;
  u8 sopass[6];
  u8 pad[2];
};
static_assert(sizeof(wol_record) == 20, "user ABI");

// Driver information (user ABI); drivers fill the names.
struct driver_info_record {
  u32 cmd;
  char driver[32];
  char version[32];
  char fw_version[32];
  char bus_info[32];
  char erom_version[32];
  char reserved2[12];
  u32 n_priv_flags;
  u32 n_stats;
  u32 testinfo_len;
  u32 eedump_len;
  u32 regdump_len;
};
static_assert(sizeof(driver_info_record) == 196 && __builtin_offsetof(driver_info_record, n_priv_flags) == 176,
              "user ABI");

// Message-level bits.
inline constexpr u32 NETIF_MSG_DRV = 0x1, NETIF_MSG_PROBE = 0x2, NETIF_MSG_LINK = 0x4, NETIF_MSG_TIMER = 0x8,
                     NETIF_MSG_IFDOWN = 0x10, NETIF_MSG_IFUP = 0x20, NETIF_MSG_RX_ERR = 0x40,
                     NETIF_MSG_TX_ERR = 0x80, NETIF_MSG_INTR = 0x200, NETIF_MSG_HW = 0x2000;

// Unknown speed, duplex and port of a link-settings head.
inline constexpr u32 SPEED_UNKNOWN = 0xffffffff;
inline constexpr u8 DUPLEX_UNKNOWN = 0xff;
inline constexpr u8 PORT_OTHER = 0xff;

// Speed (Mb/s, SPEED_UNKNOWN for modes that are not speeds) and duplex
// (DUPLEX_UNKNOWN likewise) of every link mode, by mode number.
struct link_mode_info {
  u32 speed;
  u8 duplex;
};
struct link_mode_table {
  struct link_mode_info e[LINK_MODE_COUNT];
  constexpr const struct link_mode_info &operator[](unsigned int mode) const { return e[mode]; }
};
extern const struct link_mode_table link_mode_speed_table;

// ---- string sets ------------------------------------------------------------------------------------

inline constexpr unsigned int ETH_GSTRING_LEN = 32;
enum : int {
  ETH_SS_TEST = 0,
  ETH_SS_STATS = 1,
  ETH_SS_PRIV_FLAGS = 2,
  ETH_SS_NTUPLE_FILTERS = 3,
  ETH_SS_FEATURES = 4,
  ETH_SS_RSS_HASH_FUNCS = 5,
  ETH_SS_TUNABLES = 6,
  ETH_SS_PHY_STATS = 7,
  ETH_SS_PHY_TUNABLES = 8,
  ETH_SS_LINK_MODES = 9,
  ETH_SS_MSG_CLASSES = 10,
  ETH_SS_WOL_MODES = 11,
  ETH_SS_SOF_TIMESTAMPING = 12,
  ETH_SS_TS_TX_TYPES = 13,
  ETH_SS_TS_RX_FILTERS = 14,
  ETH_SS_UDP_TUNNEL_TYPES = 15,
  ETH_SS_COUNT = 16,
};
typedef char ethtool_gstring[ETH_GSTRING_LEN];

// One string set: per device (count and strings from the driver) or global
// (a fixed table).
struct ethtool_string_set {
  bool per_dev;
  unsigned int count;
  const ethtool_gstring *strings;
};
extern const struct ethtool_string_set ethnl_string_sets[ETH_SS_COUNT];

// The fixed tables.
inline constexpr unsigned int NETDEV_FEATURE_COUNT = 59;
extern const ethtool_gstring ethtool_feature_names[NETDEV_FEATURE_COUNT];
extern const ethtool_gstring rss_hash_func_strings[3];
extern const ethtool_gstring tunable_strings[4];
extern const ethtool_gstring phy_tunable_strings[4];
extern const ethtool_gstring link_mode_names[LINK_MODE_COUNT];
extern const ethtool_gstring netif_msg_class_names[15];
extern const ethtool_gstring wol_mode_names[8];
extern const ethtool_gstring sof_timestamping_names[15];
extern const ethtool_gstring ts_tx_type_names[4];
extern const ethtool_gstring ts_rx_filter_names[16];
extern const ethtool_gstring udp_tunnel_type_names[3];

// ---- records the shared routines read ---------------------------------------------------------------

// Timestamping information (user ABI).
inline constexpr u32 ETHTOOL_GET_TS_INFO = 0x41;
inline constexpr u32 SOF_TIMESTAMPING_TX_SOFTWARE = 0x2, SOF_TIMESTAMPING_RX_SOFTWARE = 0x8,
                     SOF_TIMESTAMPING_SOFTWARE = 0x10;
struct ts_info_record {
  u32 cmd;
  u32 so_timestamping;
  s32 phc_index;
  u32 tx_types;
  u32 tx_reserved[3];
  u32 rx_filters;
  u32 rx_reserved[3];
};
static_assert(sizeof(ts_info_record) == 44, "user ABI");

// Interrupt coalescing (user ABI): 22 parameters; parameter i is
// supported when bit i of the driver's supported_coalesce_params is set.
inline constexpr unsigned int COALESCE_PARAM_COUNT = 22;
struct coalesce_record {
  u32 cmd;
  u32 params[COALESCE_PARAM_COUNT];
};
static_assert(sizeof(coalesce_record) == 92, "user ABI");

// The head of a statistics answer (user ABI).
struct stats_record {
  u32 cmd;
  u32 n_stats;
};

// A receive flow match (user ABI, inside the classification
// record): multi-byte fields in network order but the flow type and the
// ring cookie.
inline constexpr u32 TCP_V4_FLOW = 1, UDP_V4_FLOW = 2, TCP_V6_FLOW = 5, UDP_V6_FLOW = 6, ETHER_FLOW = 18;
inline constexpr u32 FLOW_EXT = 0x80000000, FLOW_MAC_EXT = 0x40000000, FLOW_RSS = 0x20000000;
inline constexpr u64 RX_CLS_FLOW_DISC = ~0ull, RX_CLS_FLOW_WAKE = ~1ull;
struct flow_ip4_spec {
  __be32 ip4src, ip4dst;
  __be16 psrc, pdst;
  u8 tos;
  u8 pad[35];
};
struct flow_ip6_spec {
  u8 ip6src[16], ip6dst[16];
  __be16 psrc, pdst;
  u8 tclass;
  u8 pad[15];
};
struct flow_eth_spec {
  u8 h_dest[6], h_source[6];
  __be16 h_proto;
  u8 pad[38];
};
union flow_header_union {
  struct flow_ip4_spec ip4;
  struct flow_ip6_spec ip6;
  struct flow_eth_spec eth;
  u8 raw[52];
};
struct flow_ext_spec {
  u8 padding[2];
  u8 h_dest[6];
  __be16 vlan_etype;
  __be16 vlan_tci;
  __be32 data[2];
};
struct flow_spec_record {
  u32 flow_type;
  union flow_header_union h_u;
  struct flow_ext_spec h_ext;
  union flow_header_union m_u;
  struct flow_ext_spec m_ext;
  u64 ring_cookie;
  u32 location;
};
static_assert(sizeof(flow_header_union) == 52 && sizeof(flow_ext_spec) == 20, "user ABI");
static_assert(__builtin_offsetof(flow_spec_record, m_ext) == 128 && __builtin_offsetof(flow_spec_record, ring_cookie) == 148,
              "user ABI");
static_assert(sizeof(flow_spec_record) == 160, "user ABI");

// ---- the ioctl's command records (user ABI) ------------------------------------------------------

// Command numbers of the ethtool ioctl (the first word of every record).
enum : u32 {
  ETHTOOL_GSET = 0x01, ETHTOOL_SSET = 0x02, ETHTOOL_GDRVINFO = 0x03, ETHTOOL_GREGS = 0x04, ETHTOOL_GWOL = 0x05,
  ETHTOOL_SWOL = 0x06, ETHTOOL_GMSGLVL = 0x07, ETHTOOL_SMSGLVL = 0x08, ETHTOOL_NWAY_RST = 0x09,
  ETHTOOL_GLINK = 0x0a, ETHTOOL_GEEPROM = 0x0b, ETHTOOL_SEEPROM = 0x0c, ETHTOOL_GCOALESCE = 0x0e,
  ETHTOOL_SCOALESCE = 0x0f, ETHTOOL_GRINGPARAM = 0x10, ETHTOOL_SRINGPARAM = 0x11, ETHTOOL_GPAUSEPARAM = 0x12,
  ETHTOOL_SPAUSEPARAM = 0x13, ETHTOOL_GRXCSUM = 0x14, ETHTOOL_SRXCSUM = 0x15, ETHTOOL_GTXCSUM = 0x16,
  ETHTOOL_STXCSUM = 0x17, ETHTOOL_GSG = 0x18, ETHTOOL_SSG = 0x19, ETHTOOL_TEST = 0x1a, ETHTOOL_GSTRINGS = 0x1b,
  ETHTOOL_PHYS_ID = 0x1c, ETHTOOL_GSTATS = 0x1d, ETHTOOL_GTSO = 0x1e, ETHTOOL_STSO = 0x1f,
  ETHTOOL_GPERMADDR = 0x20, ETHTOOL_GUFO = 0x21, ETHTOOL_SUFO = 0x22, ETHTOOL_GGSO = 0x23, ETHTOOL_SGSO = 0x24,
  ETHTOOL_GFLAGS = 0x25, ETHTOOL_SFLAGS = 0x26, ETHTOOL_GPFLAGS = 0x27, ETHTOOL_SPFLAGS = 0x28,
  ETHTOOL_GRXFH = 0x29, ETHTOOL_SRXFH = 0x2a, ETHTOOL_GGRO = 0x2b, ETHTOOL_SGRO = 0x2c, ETHTOOL_GRXRINGS = 0x2d,
  ETHTOOL_GRXCLSRLCNT = 0x2e, ETHTOOL_GRXCLSRULE = 0x2f, ETHTOOL_GRXCLSRLALL = 0x30, ETHTOOL_SRXCLSRLDEL = 0x31,
  ETHTOOL_SRXCLSRLINS = 0x32, ETHTOOL_FLASHDEV = 0x33, ETHTOOL_RESET = 0x34, ETHTOOL_GSSET_INFO = 0x37,
  ETHTOOL_GRXFHINDIR = 0x38, ETHTOOL_SRXFHINDIR = 0x39, ETHTOOL_GFEATURES = 0x3a, ETHTOOL_SFEATURES = 0x3b,
  ETHTOOL_GCHANNELS = 0x3c, ETHTOOL_SCHANNELS = 0x3d, ETHTOOL_SET_DUMP = 0x3e, ETHTOOL_GET_DUMP_FLAG = 0x3f,
  ETHTOOL_GET_DUMP_DATA = 0x40, ETHTOOL_GMODULEINFO = 0x42, ETHTOOL_GMODULEEEPROM = 0x43, ETHTOOL_GEEE = 0x44,
  ETHTOOL_SEEE = 0x45, ETHTOOL_GRSSH = 0x46, ETHTOOL_SRSSH = 0x47, ETHTOOL_GTUNABLE = 0x48,
  ETHTOOL_STUNABLE = 0x49, ETHTOOL_GPHYSTATS = 0x4a, ETHTOOL_PERQUEUE = 0x4b, ETHTOOL_GLINKSETTINGS = 0x4c,
  ETHTOOL_SLINKSETTINGS = 0x4d, ETHTOOL_PHY_GTUNABLE = 0x4e, ETHTOOL_PHY_STUNABLE = 0x4f, ETHTOOL_GFECPARAM = 0x50,
  ETHTOOL_SFECPARAM = 0x51,
};

// The states set_phys_id is asked for.
enum : int { ETHTOOL_ID_INACTIVE = 0, ETHTOOL_ID_ACTIVE = 1, ETHTOOL_ID_ON = 2, ETHTOOL_ID_OFF = 3 };

struct value_record {
  u32 cmd;
  u32 data;
};
static_assert(sizeof(value_record) == 8, "user ABI");

struct regs_record {
  u32 cmd;
  u32 version;
  u32 len;
};
static_assert(sizeof(regs_record) == 12, "user ABI");

struct eeprom_record {
  u32 cmd;
  u32 magic;
  u32 offset;
  u32 len;
};
static_assert(sizeof(eeprom_record) == 16, "user ABI");

struct test_record {
  u32 cmd;
  u32 flags;
  u32 reserved;
  u32 len;
};
static_assert(sizeof(test_record) == 16, "user ABI");

struct strings_record {
  u32 cmd;
  u32 string_set;
  u32 len;
};
static_assert(sizeof(strings_record) == 12, "user ABI");

struct sset_info_record {
  u32 cmd;
  u32 reserved;
  u64 sset_mask;
};
static_assert(sizeof(sset_info_record) == 16, "user ABI");

struct perm_addr_record {
  u32 cmd;
  u32 size;
};
static_assert(sizeof(perm_addr_record) == 8, "user ABI");

struct ring_record {
  u32 cmd;
  u32 rx_max_pending, rx_mini_max_pending, rx_jumbo_max_pending, tx_max_pending;
  u32 rx_pending, rx_mini_pending, rx_jumbo_pending, tx_pending;
};
static_assert(sizeof(ring_record) == 36, "user ABI");

// Pause-frame counters; all ones: not reported by the driver.
struct pause_stats_record {
  u64 tx_pause_frames;
  u64 rx_pause_frames;
};

struct pause_record {
  u32 cmd;
  u32 autoneg, rx_pause, tx_pause;
};
static_assert(sizeof(pause_record) == 16, "user ABI");

struct channels_record {
  u32 cmd;
  u32 max_rx, max_tx, max_other, max_combined;
  u32 rx_count, tx_count, other_count, combined_count;
};
static_assert(sizeof(channels_record) == 36, "user ABI");

struct eee_record {
  u32 cmd;
  u32 supported, advertised, lp_advertised, eee_active, eee_enabled, tx_lpi_enabled, tx_lpi_timer;
  u32 reserved[2];
};
static_assert(sizeof(eee_record) == 40, "user ABI");

inline constexpr unsigned int ETHTOOL_FLASH_MAX_FILENAME = 128;
struct flash_record {
  u32 cmd;
  u32 region;
  char data[ETHTOOL_FLASH_MAX_FILENAME];
};
static_assert(sizeof(flash_record) == 136, "user ABI");

struct dump_record {
  u32 cmd;
  u32 version;
  u32 flag;
  u32 len;
};
static_assert(sizeof(dump_record) == 16, "user ABI");

struct module_info_record {
  u32 cmd;
  u32 type;
  u32 eeprom_len;
  u32 reserved[8];
};
static_assert(sizeof(module_info_record) == 44, "user ABI");

struct fec_record {
  u32 cmd;
  u32 active_fec;
  u32 fec;
  u32 reserved;
};
static_assert(sizeof(fec_record) == 16, "user ABI");

// Tunable ids and value types.
enum : u32 { ETHTOOL_TUNABLE_U8 = 1, ETHTOOL_TUNABLE_U16 = 2, ETHTOOL_TUNABLE_U32 = 3 };
enum : u32 { ETHTOOL_RX_COPYBREAK = 1, ETHTOOL_TX_COPYBREAK = 2, ETHTOOL_PFC_PREVENTION_TOUT = 3 };
enum : u32 { ETHTOOL_PHY_DOWNSHIFT = 1, ETHTOOL_PHY_FAST_LINK_DOWN = 2, ETHTOOL_PHY_EDPD = 3 };
struct tunable_record {
  u32 cmd;
  u32 id;
  u32 type_id;
  u32 len;
};
static_assert(sizeof(tunable_record) == 16, "user ABI");

// Feature query and change: blocks of 32 feature bits.
struct feature_get_block {
  u32 available, requested, active, never_changed;
};
struct feature_set_block {
  u32 valid, requested;
};
struct features_record {
  u32 cmd;
  u32 size;  // number of blocks that follow
};
static_assert(sizeof(feature_get_block) == 16 && sizeof(feature_set_block) == 8 && sizeof(features_record) == 8,
              "user ABI");
inline constexpr unsigned int ETHTOOL_FEATURE_BLOCKS = 2;
// Results of a feature change.
inline constexpr int ETHTOOL_F_UNSUPPORTED = 1, ETHTOOL_F_WISH = 2;

// Flow classification (rule locations, u32 each, follow the record).
struct rxnfc_record {
  u32 cmd;
  u32 flow_type;
  u64 data;
  struct flow_spec_record fs;
  union {
    u32 rule_cnt;
    u32 rss_context;
  };
};
static_assert(__builtin_offsetof(rxnfc_record, fs) == 16 && __builtin_offsetof(rxnfc_record, rule_cnt) == 176 &&
                  sizeof(rxnfc_record) == 180,
              "user ABI");
inline constexpr unsigned int RXNFC_HASH_RECORD_LEN = 16;  // the part a flow-hash request uses
inline constexpr u32 RXNFC_MAX_RULES = 0x100000;

// The RSS indirection table alone (entries follow).
struct rxfh_indir_record {
  u32 cmd;
  u32 size;
};
static_assert(sizeof(rxfh_indir_record) == 8, "user ABI");

// The whole RSS configuration (indirection entries, then key bytes, follow).
inline constexpr u32 ETH_RXFH_INDIR_NO_CHANGE = 0xffffffff;
inline constexpr u8 ETH_RSS_HASH_NO_CHANGE = 0;
struct rxfh_record {
  u32 cmd;
  u32 rss_context;
  u32 indir_size;
  u32 key_size;
  u8 hfunc;
  u8 rsvd8[3];
  u32 rsvd32;
};
static_assert(sizeof(rxfh_record) == 24, "user ABI");

// A per-queue request (one coalescing record per chosen queue follows).
inline constexpr unsigned int MAX_NUM_QUEUE = 4096;
struct per_queue_record {
  u32 cmd;
  u32 sub_command;
  u32 queue_mask[MAX_NUM_QUEUE / 32];
};
static_assert(sizeof(per_queue_record) == 520, "user ABI");

// ---- operation tables --------------------------------------------------------------------------------

struct phy_device;
struct link_ext_state_info;

// A driver's ethtool operations, slots in table order; any function slot
// may be null.
struct ethtool_ops {
  u32 supported_coalesce_params;                                                                      // 0
  void (*get_drvinfo)(struct net_device *dev, struct driver_info_record *info);                      // 1
  int (*get_regs_len)(struct net_device *dev);
  void (*get_regs)(struct net_device *dev, struct regs_record *regs, void *data);
  void (*get_wol)(struct net_device *dev, struct wol_record *wol);
  int (*set_wol)(struct net_device *dev, const struct wol_record *wol);                              // 5
  u32 (*get_msglevel)(struct net_device *dev);
  void (*set_msglevel)(struct net_device *dev, u32 level);
  int (*nway_reset)(struct net_device *dev);
  u32 (*get_link)(struct net_device *dev);
  void *reserved_10;                                                                                  // 10
  int (*get_eeprom_len)(struct net_device *dev);
  int (*get_eeprom)(struct net_device *dev, struct eeprom_record *ee, u8 *data);
  int (*set_eeprom)(struct net_device *dev, struct eeprom_record *ee, u8 *data);
  int (*get_coalesce)(struct net_device *dev, struct coalesce_record *c);
  int (*set_coalesce)(struct net_device *dev, struct coalesce_record *c);                           // 15
  void (*get_ringparam)(struct net_device *dev, struct ring_record *ring);
  int (*set_ringparam)(struct net_device *dev, struct ring_record *ring);
  void *reserved_18;
  void (*get_pauseparam)(struct net_device *dev, struct pause_record *pause);
  int (*set_pauseparam)(struct net_device *dev, struct pause_record *pause);                        // 20
  void (*self_test)(struct net_device *dev, struct test_record *test, u64 *results);
  void (*get_strings)(struct net_device *dev, u32 sset, u8 *buf);
  int (*set_phys_id)(struct net_device *dev, int state);
  void (*get_ethtool_stats)(struct net_device *dev, struct stats_record *stats, u64 *values);
  int (*begin)(struct net_device *dev);                                                             // 25
  void (*complete)(struct net_device *dev);
  u32 (*get_priv_flags)(struct net_device *dev);
  int (*set_priv_flags)(struct net_device *dev, u32 flags);
  int (*get_sset_count)(struct net_device *dev, int sset);
  int (*get_rxnfc)(struct net_device *dev, struct rxnfc_record *nfc, u32 *rule_locs);               // 30
  int (*set_rxnfc)(struct net_device *dev, struct rxnfc_record *nfc);
  int (*flash_device)(struct net_device *dev, struct flash_record *flash);
  int (*reset)(struct net_device *dev, u32 *flags);
  u32 (*get_rxfh_key_size)(struct net_device *dev);
  u32 (*get_rxfh_indir_size)(struct net_device *dev);                                               // 35
  int (*get_rxfh)(struct net_device *dev, u32 *indir, u8 *key, u8 *hfunc);
  int (*set_rxfh)(struct net_device *dev, const u32 *indir, const u8 *key, u8 hfunc);
  int (*get_rxfh_context)(struct net_device *dev, u32 *indir, u8 *key, u8 *hfunc, u32 context);
  int (*set_rxfh_context)(struct net_device *dev, const u32 *indir, const u8 *key, u8 hfunc, u32 *context,
                          bool del);
  void (*get_channels)(struct net_device *dev, struct channels_record *ch);                         // 40
  int (*set_channels)(struct net_device *dev, struct channels_record *ch);
  int (*get_dump_flag)(struct net_device *dev, struct dump_record *dump);
  int (*get_dump_data)(struct net_device *dev, struct dump_record *dump, void *data);
  int (*set_dump)(struct net_device *dev, struct dump_record *dump);
  int (*get_ts_info)(struct net_device *dev, struct ts_info_record *info);                           // 45
  int (*get_module_info)(struct net_device *dev, struct module_info_record *info);
  int (*get_module_eeprom)(struct net_device *dev, struct eeprom_record *ee, u8 *data);
  int (*get_eee)(struct net_device *dev, struct eee_record *eee);
  int (*set_eee)(struct net_device *dev, struct eee_record *eee);
  int (*get_tunable_param)(struct net_device *dev, const struct tunable_record *tuna, void *data);   // 50
  int (*set_tunable_param)(struct net_device *dev, const struct tunable_record *tuna, const void *data);
  int (*get_per_queue_coalesce)(struct net_device *dev, u32 queue, struct coalesce_record *c);
  int (*set_per_queue_coalesce)(struct net_device *dev, u32 queue, struct coalesce_record *c);
  int (*get_link_ksettings)(struct net_device *dev, struct link_settings_record *settings);
  int (*set_link_ksettings)(struct net_device *dev, const struct link_settings_record *settings);  // 55
  int (*get_fecparam)(struct net_device *dev, struct fec_record *fec);
  int (*set_fecparam)(struct net_device *dev, struct fec_record *fec);
  void (*get_phy_stats)(struct net_device *dev, struct stats_record *stats, u64 *values);
  int (*get_phy_tunable_param)(struct net_device *dev, const struct tunable_record *tuna, void *data);
  int (*set_phy_tunable_param)(struct net_device *dev, const struct tunable_record *tuna,           // 60
                               const void *data);
  int (*get_link_ext_state)(struct net_device *dev, struct link_ext_state_info *info);
  void (*get_pause_stats)(struct net_device *dev, struct pause_stats_record *stats);
};
static_assert(__builtin_offsetof(ethtool_ops, get_link) == 9 * sizeof(void *));
static_assert(__builtin_offsetof(ethtool_ops, get_sset_count) == 29 * sizeof(void *));
static_assert(__builtin_offsetof(ethtool_ops, get_ts_info) == 45 * sizeof(void *));
static_assert(__builtin_offsetof(ethtool_ops, get_link_ksettings) == 54 * sizeof(void *));
static_assert(sizeof(ethtool_ops) == 63 * sizeof(void *));

// Why a link is down, with a finer reason (0: none), as drivers report it.
struct link_ext_state_info {
  u8 link_ext_state;
  u8 link_ext_substate;
};

// The PHY layer's table, registered once with ethtool_set_ethtool_phy_ops.
struct phy_ethtool_table {
  int (*get_sset_count)(struct phy_device *phydev);
  int (*get_strings)(struct phy_device *phydev, u8 *buf);
  int (*get_stats)(struct phy_device *phydev, struct stats_record *stats, u64 *values);
  int (*start_cable_test)(struct phy_device *phydev, struct netlink_extended_ack *extack);
  int (*start_cable_test_tdr)(struct phy_device *phydev, struct netlink_extended_ack *extack,
                              const void *config);
};
extern const struct phy_ethtool_table *ethtool_phy_ops;

// ---- shared routines --------------------------------------------------------------------------------

// For the get_link slot: 1 when the interface has carrier, else 0.
u32 ethtool_op_get_link(struct net_device *dev);
// For the get_ts_info slot: software timestamps only, no clock.
int ethtool_op_get_ts_info(struct net_device *dev, struct ts_info_record *info);
// dst supported and advertising masks &= those of src.
void ethtool_intersect_link_masks(struct link_settings_record *dst, const struct link_settings_record *src);
// The driver's link settings, zero-filled first; -EOPNOTSUPP without the
// operation.  The caller holds the routing-netlink lock.
int __ethtool_get_link_ksettings(struct net_device *dev, struct link_settings_record *settings);
// For virtual devices that only keep a speed and a duplex: checks that the
// request asks for nothing else; 0 (speed and duplex stored) or -EINVAL.
int ethtool_virtdev_set_link_ksettings(struct net_device *dev, const struct link_settings_record *settings,
                                       u32 *dev_speed, u8 *dev_duplex);
// Stores the PHY layer's table (null at its exit) under the routing-netlink lock.
void ethtool_set_ethtool_phy_ops(const struct phy_ethtool_table *ops);

// A receive flow match as an offload rule, for drivers that take rules.
struct flow_rule;
struct ethtool_rx_flow_spec_input {
  const struct flow_spec_record *fs;
  u32 rss_ctx;
};
struct ethtool_rx_flow_rule {
  struct flow_rule *rule;
  unsigned long priv[];  // the rule's match storage
};
// The holder of a new rule, or an error pointer (-ENOMEM, -EINVAL for a kind
// that is not converted).
struct ethtool_rx_flow_rule *ethtool_rx_flow_rule_create(const struct ethtool_rx_flow_spec_input *input);
void ethtool_rx_flow_rule_destroy(struct ethtool_rx_flow_rule *flow);

// -EOPNOTSUPP without get_link; 0 when the device is not running; else the
// driver's answer as 0 or 1.
int ethtool_get_link_state(struct net_device *dev);
int ethtool_get_ts_info_common(struct net_device *dev, struct ts_info_record *info);
// The highest receive queue of the RSS indirection table.
int ethtool_rss_max_queue(struct net_device *dev, u32 *max);
// True when every non-zero parameter is one the driver supports.
bool ethtool_coalesce_params_ok(struct net_device *dev, const struct coalesce_record *c);
// The legacy record as link settings; false when a maximum-packet field is set.
bool ethtool_convert_legacy_settings(struct link_settings_record *dst, const struct legacy_settings_record *src);
// 0, or -EINVAL (with a warning) for a table that cannot be registered.
int ethtool_validate_ops_table(const struct ethtool_ops *ops);
// The ioctl's count of a string set, or -EOPNOTSUPP.
int ethtool_ioctl_sset_count(struct net_device *dev, int sset);
// Its strings, count x ETH_GSTRING_LEN bytes into buf.
void ethtool_ioctl_strings(struct net_device *dev, int sset, u8 *buf);

// ---- the ioctl and change notices ------------------------------------------------------------------

struct net_namespace;
struct ifreq_record;
// Serves one ethtool ioctl request (the record's user address at offset
// 16 of the interface request).  The caller holds the routing-netlink lock.
int ethtool_ioctl_dispatch(struct net_namespace *net, struct ifreq_record *ifr);

// Change notices (ethtool_notify and the message types) are in net/ethtool_netlink.h.
