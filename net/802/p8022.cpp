// 802.2 clients: a protocol that owns a whole SAP and sends UI frames from
// it to the same SAP elsewhere.
#include "net/datalink.h"
#include "nolvo/slab.h"

namespace {

int p8022_request(struct datalink_client *dl, struct skbuff *skb, const unsigned char *dest) {
  llc_build_and_send_ui_pkt(dl->sap, skb, dest, dl->sap->laddr.lsap);
  return 0;
}

} // namespace

struct datalink_client *register_8022_client(u8 type, llc_rcv_func func) {
  auto *proto = (struct datalink_client *)kzalloc(sizeof(struct datalink_client), GFP_ATOMIC);
  if (!proto) return nullptr;
  proto->type[0] = type;
  proto->header_length = 3;
  proto->request = p8022_request;
  proto->sap = llc_sap_open(type, func);
  if (!proto->sap) {
    kfree(proto);
    return nullptr;
  }
  return proto;
}

void unregister_8022_client(struct datalink_client *proto) {
  llc_sap_put(proto->sap);
  kfree(proto);
}
