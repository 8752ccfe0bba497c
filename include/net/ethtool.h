// The ethtool records drivers fill: link settings (legacy and link-mode
// bitmap forms), wake-on-LAN and driver information, with the link-mode
// and message-level bit numbers.
#pragma once

#include "nolvo/types.h"

struct net_device;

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
  LINK_MODE_Pause = 13,
  LINK_MODE_Asym_Pause = 14,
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
};

struct driver_info_record {
  char driver[32];
  char version[32];
  char fw_version[32];
  char bus_info[32];
};

// Message-level bits.
inline constexpr u32 NETIF_MSG_DRV = 0x1, NETIF_MSG_PROBE = 0x2, NETIF_MSG_LINK = 0x4, NETIF_MSG_TIMER = 0x8,
                     NETIF_MSG_IFDOWN = 0x10, NETIF_MSG_IFUP = 0x20, NETIF_MSG_RX_ERR = 0x40,
                     NETIF_MSG_TX_ERR = 0x80, NETIF_MSG_INTR = 0x200;

// String sets.
inline constexpr int ETH_SS_STATS = 1;
inline constexpr unsigned int ETH_GSTRING_LEN = 32;

// 1 when the interface has carrier, else 0.
u32 ethtool_op_get_link(struct net_device *dev);
