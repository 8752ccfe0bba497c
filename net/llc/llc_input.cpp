// Receiving 802.2 frames: the header is checked and pulled, frames for SAP
// 0 go to the station handler, the others to their SAP's receive function
// and to the handler of their kind (connectionless or connection-oriented).
#include "net/llc.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/packet_type.h"
#include "net/skbuff.h"
#include "nolvo/init.h"
#include "nolvo/rcupdate.h"

namespace {

constexpr u16 ETH_P_TR_802_2 = 0x0011;

void (*llc_type_handlers[2])(struct llc_sap *sap, struct skbuff *skb);
void (*llc_station_handler)(struct skbuff *skb);

// Unnumbered commands without the poll/final bit.
constexpr u8 LLC_U_CMD_MASK = 0xec;
constexpr u8 LLC_2_PDU_CMD_SABME = 0x6c, LLC_2_PDU_CMD_DISC = 0x40, LLC_2_PDU_RSP_UA = 0x60,
             LLC_2_PDU_RSP_DM = 0x0c, LLC_2_PDU_RSP_FRMR = 0x84;

// The kind of the frame whose header is at the network header.
int llc_pdu_type(const struct skbuff *skb) {
  const struct llc_pdu_un *pdu = (const struct llc_pdu_un *)skb_network_header(skb);
  if ((pdu->ctrl_1 & LLC_PDU_TYPE_MASK) != LLC_PDU_TYPE_U) return LLC_DEST_CONN;
  switch (pdu->ctrl_1 & LLC_U_CMD_MASK) {
  case LLC_1_PDU_CMD_XID:
  case LLC_1_PDU_CMD_UI:
  case LLC_1_PDU_CMD_TEST:
    return LLC_DEST_SAP;
  case LLC_2_PDU_CMD_SABME:
  case LLC_2_PDU_CMD_DISC:
  case LLC_2_PDU_RSP_UA:
  case LLC_2_PDU_RSP_DM:
  case LLC_2_PDU_RSP_FRMR:
    return LLC_DEST_CONN;
  default:
    return LLC_DEST_INVALID;
  }
}

// Pulls the LLC header; an 802.3 length frame is cut to its length.  False: drop.
bool llc_fixup_skb(struct skbuff *skb) {
  if (unlikely(!pskb_may_pull(skb, sizeof(struct llc_pdu_un)))) return false;
  const struct llc_pdu_un *pdu = (const struct llc_pdu_un *)skb->data;
  int llc_len = (pdu->ctrl_1 & LLC_PDU_TYPE_MASK) == LLC_PDU_TYPE_U ? 3 : 4;
  if (unlikely(!pskb_may_pull(skb, (unsigned int)llc_len))) return false;
  skb_pull(skb, (unsigned int)llc_len);
  // What follows the LLC header, whatever the transport offset said before.
  skb_reset_transport_header(skb);
  if (skb->protocol == eth_proto(ETH_P_802_2)) {
    const u8 *len_field = skb_mac_header(skb) + 12;
    int data_size = ((len_field[0] << 8) | len_field[1]) - llc_len;
    if (data_size < 0 || !pskb_may_pull(skb, (unsigned int)data_size)) return false;
    if ((unsigned int)data_size < skb->len && pskb_trim_rcsum_slow(skb, (unsigned int)data_size)) return false;
  }
  return true;
}

struct rx_protocol_handler llc_packet_type = {};
struct rx_protocol_handler llc_tr_packet_type = {};

} // namespace

int llc_frame_receive(struct skbuff *skb, struct net_device *dev, struct rx_protocol_handler *pt,
                      struct net_device *orig_dev) {
  // Frames of other namespaces, and the others' frames a promiscuous device sees.
  if (!net_eq(dev_net(dev), &init_net) || unlikely(skb->pkttype == PACKET_OTHERHOST)) goto drop;
  if (skb_shared(skb)) {
    struct skbuff *nskb = skb_clone(skb, SKB_ATOMIC);
    kfree_skb(skb);
    skb = nskb;
    if (!skb) return 0;
  }
  if (unlikely(!llc_fixup_skb(skb))) goto drop;
  {
    const struct llc_pdu_un *pdu = (const struct llc_pdu_un *)skb_network_header(skb);
    if (unlikely(pdu->dsap == LLC_SAP_NULL)) {
      void (*sta)(struct skbuff *) = READ_ONCE(llc_station_handler);
      if (!sta) goto drop;
      sta(skb);
      return 0;
    }
    struct llc_sap *sap = llc_sap_find(pdu->dsap);
    if (unlikely(!sap)) goto drop;
    llc_rcv_func rcv = READ_ONCE(sap->rcv_func);
    int dest = llc_pdu_type(skb);
    void (*handler)(struct llc_sap *, struct skbuff *) = dest ? READ_ONCE(llc_type_handlers[dest - 1]) : nullptr;
    if (!handler) {
      if (rcv)
        rcv(skb, dev, pt, orig_dev);
      else
        kfree_skb(skb);
    } else {
      if (rcv) {
        struct skbuff *cskb = skb_clone(skb, SKB_ATOMIC);
        if (cskb) rcv(cskb, dev, pt, orig_dev);
      }
      handler(sap, skb);
    }
    llc_sap_put(sap);
    return 0;
  }
drop:
  kfree_skb(skb);
  return 0;
}

void llc_add_pack(int type, void (*handler)(struct llc_sap *sap, struct skbuff *skb)) {
  if (type == LLC_DEST_SAP || type == LLC_DEST_CONN) WRITE_ONCE(llc_type_handlers[type - 1], handler);
}

void llc_remove_pack(int type) {
  if (type == LLC_DEST_SAP || type == LLC_DEST_CONN) WRITE_ONCE(llc_type_handlers[type - 1], nullptr);
  synchronize_net();
}

void llc_set_station_handler(void (*handler)(struct skbuff *skb)) {
  WRITE_ONCE(llc_station_handler, handler);
  // Clearing it waits for receivers in flight.
  if (!handler) synchronize_net();
}

namespace {

int llc_init(void) {
  llc_packet_type.proto_type = eth_proto(ETH_P_802_2);
  llc_packet_type.receive_fn = llc_frame_receive;
  dev_add_pack(&llc_packet_type);
  llc_tr_packet_type.proto_type = eth_proto(ETH_P_TR_802_2);
  llc_tr_packet_type.receive_fn = llc_frame_receive;
  dev_add_pack(&llc_tr_packet_type);
  return 0;
}

} // namespace

device_initcall(llc_init);
