// Demultiplexing the bridge group protocols on LLC SAP 0x42: a frame to a
// GARP group address (last byte 0x20..0x2F) goes to that application's
// record, any other to the spanning-tree record.
#include "net/stp.h"
#include "net/etherdevice.h"
#include "net/llc.h"
#include "net/skbuff.h"
#include "nolvo/errno.h"
#include "nolvo/mutex.h"
#include "nolvo/rcupdate.h"
#include "nolvo/string.h"

namespace {

constexpr u8 GARP_ADDR_MIN = 0x20, GARP_ADDR_MAX = 0x2f;

const struct stp_proto *garp_protos[GARP_ADDR_MAX - GARP_ADDR_MIN + 1];
const struct stp_proto *stp_proto_rec;
struct llc_sap *stp_sap;
unsigned int sap_registered;
DEFINE_MUTEX(stp_proto_mutex);

bool is_garp_addr(const unsigned char *addr) { return addr[5] >= GARP_ADDR_MIN && addr[5] <= GARP_ADDR_MAX; }

// Called under RCU by LLC, the LLC header at the network header.
int stp_pdu_rcv(struct skbuff *skb, struct net_device *dev, struct rx_protocol_handler *pt,
                struct net_device *orig_dev) {
  const struct ethhdr *eh = (const struct ethhdr *)skb_mac_header(skb);
  const struct llc_pdu_un *pdu = (const struct llc_pdu_un *)skb_network_header(skb);
  const struct stp_proto *proto;
  if (pdu->ssap != LLC_SAP_BSPAN || pdu->dsap != LLC_SAP_BSPAN || pdu->ctrl_1 != LLC_PDU_TYPE_U) goto drop;
  if (is_garp_addr(eh->h_dest)) {
    proto = READ_ONCE(garp_protos[eh->h_dest[5] - GARP_ADDR_MIN]);
    if (proto && memcmp(eh->h_dest, proto->group_address, ETH_ALEN)) goto drop;
  } else {
    proto = READ_ONCE(stp_proto_rec);
  }
  if (!proto) goto drop;
  proto->rcv(proto, skb, dev);
  return 0;
drop:
  kfree_skb(skb);
  return 0;
}

} // namespace

int stp_proto_register(const struct stp_proto *proto) {
  bool stp = is_zero_ether_addr(proto->group_address);
  // Anything else indexes the GARP slots by its last byte.
  if (!stp && !is_garp_addr(proto->group_address)) return -EINVAL;
  int err = 0;
  mutex_lock(&stp_proto_mutex);
  if (sap_registered == 0) {
    stp_sap = llc_sap_open(LLC_SAP_BSPAN, stp_pdu_rcv);
    if (!stp_sap) {
      err = -ENOMEM;
      goto out;
    }
  }
  sap_registered++;
  __atomic_thread_fence(__ATOMIC_RELEASE);
  if (stp)
    WRITE_ONCE(stp_proto_rec, proto);
  else
    WRITE_ONCE(garp_protos[proto->group_address[5] - GARP_ADDR_MIN], proto);
out:
  mutex_unlock(&stp_proto_mutex);
  return err;
}

void stp_proto_unregister(const struct stp_proto *proto) {
  mutex_lock(&stp_proto_mutex);
  if (is_zero_ether_addr(proto->group_address))
    WRITE_ONCE(stp_proto_rec, (const struct stp_proto *)nullptr);
  else if (is_garp_addr(proto->group_address))
    WRITE_ONCE(garp_protos[proto->group_address[5] - GARP_ADDR_MIN], (const struct stp_proto *)nullptr);
  synchronize_rcu();
  if (sap_registered && --sap_registered == 0) llc_sap_put(stp_sap);
  mutex_unlock(&stp_proto_mutex);
}
