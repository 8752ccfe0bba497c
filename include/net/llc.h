// IEEE 802.2 logical link control: service access points (SAPs) that
// receive the 802.2 frames addressed to their SAP byte, the two handlers of
// connectionless and connection-oriented frames, the station handler of
// SAP 0, and the building and sending of unnumbered-information frames.
#pragma once

#include "nolvo/list.h"
#include "nolvo/rcupdate.h"
#include "nolvo/refcount.h"
#include "nolvo/spinlock.h"
#include "nolvo/types.h"

struct skbuff;
struct net_device;
struct rx_protocol_handler;

// SAP bytes.
inline constexpr u8 LLC_SAP_NULL = 0x00;
inline constexpr u8 LLC_SAP_BSPAN = 0x42;  // bridge spanning tree and GARP
inline constexpr u8 LLC_SAP_SNAP = 0xaa;

// The header after the link header: destination SAP, source SAP (bit 0:
// response), control (1 byte for unnumbered frames, low bits 3; else 2).
struct llc_pdu_un {
  u8 dsap;
  u8 ssap;
  u8 ctrl_1;
};
static_assert(sizeof(llc_pdu_un) == 3, "wire format");
inline constexpr u8 LLC_PDU_TYPE_MASK = 0x03;
inline constexpr u8 LLC_PDU_TYPE_U = 0x03;
inline constexpr u8 LLC_PDU_CMD_RSP_MASK = 0x01;
inline constexpr u8 LLC_1_PDU_CMD_UI = 0x00;
inline constexpr u8 LLC_1_PDU_CMD_XID = 0xac;
inline constexpr u8 LLC_1_PDU_CMD_TEST = 0xe0;

// Frame kinds a type handler serves.
inline constexpr int LLC_DEST_INVALID = 0;
inline constexpr int LLC_DEST_SAP = 1;   // connectionless
inline constexpr int LLC_DEST_CONN = 2;  // connection-oriented

inline constexpr unsigned int LLC_SK_LADDR_HASH_ENTRIES = 64;
inline constexpr unsigned int LLC_SK_DEV_HASH_ENTRIES = 64;
inline constexpr u8 LLC_SAP_STATE_ACTIVE = 2;

typedef int (*llc_rcv_func)(struct skbuff *skb, struct net_device *dev, struct rx_protocol_handler *pt,
                            struct net_device *orig_dev);

struct llc_addr {
  u8 lsap;
  u8 mac[6];
};

struct llc_sap {
  u8 state;
  u8 p_bit;
  u8 f_bit;
  refcount_t refcnt;
  llc_rcv_func rcv_func;
  struct llc_addr laddr;
  struct list_head node;
  spinlock_t sk_lock;
  int sk_count;
  struct hlist_head sk_laddr_hash[LLC_SK_LADDR_HASH_ENTRIES];
  struct hlist_head sk_dev_hash[LLC_SK_DEV_HASH_ENTRIES];
  struct rcu_entry rcu;
};

// A new SAP with one reference, or null (already open, or no memory).
struct llc_sap *llc_sap_open(u8 lsap, llc_rcv_func func);
// The SAP with a reference taken, or null.
struct llc_sap *llc_sap_find(u8 lsap);
static inline void llc_sap_hold(struct llc_sap *sap) { refcount_inc(&sap->refcnt); }
// Unlinks it and frees it after a grace period.
void llc_sap_close(struct llc_sap *sap);
static inline void llc_sap_put(struct llc_sap *sap) {
  if (refcount_dec_and_test(&sap->refcnt)) llc_sap_close(sap);
}

// Handlers of frame kind 1 or 2; removing one waits for receivers in flight.
void llc_add_pack(int type, void (*handler)(struct llc_sap *sap, struct skbuff *skb));
void llc_remove_pack(int type);
// The handler of destination SAP 0 (null: none; clearing waits for receivers).
void llc_set_station_handler(void (*handler)(struct skbuff *skb));

// The receive handler of link protocols 0x0004 and 0x0011.
int llc_frame_receive(struct skbuff *skb, struct net_device *dev, struct rx_protocol_handler *pt,
                      struct net_device *orig_dev);

// The link header of an 802.2 frame on Ethernet or loopback: 0 or -EINVAL.
int llc_mac_hdr_init(struct skbuff *skb, const unsigned char *sa, const unsigned char *da);
// Puts a UI header (room for 3 bytes in front) and the link header on skb
// and queues it on skb->dev: the transmit result, or an error (freed).
int llc_build_and_send_ui_pkt(struct llc_sap *sap, struct skbuff *skb, const unsigned char *dmac, u8 dsap);
