// SNAP over 802.2 SAP 0xAA: frames are handed to the client whose 5-byte
// protocol identifier follows the LLC header; clients send through the same SAP.
#include "net/datalink.h"
#include "net/netdevice.h"
#include "net/packet_type.h"
#include "net/skbuff.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace {

constexpr unsigned int SNAP_ID_LEN = 5;
constexpr u16 ETH_P_SNAP = 0x0005;

LIST_HEAD(snap_list);
// Serialises changes to snap_list; the receive path walks the list under RCU without taking it.
DEFINE_SPINLOCK(snap_lock);
struct llc_sap *snap_sap;

// Under RCU or the lock.
struct datalink_client *find_snap_client(const unsigned char *desc) {
  struct datalink_client *p;
  list_for_each_entry(p, &snap_list, node) {
    if (!memcmp(p->type, desc, SNAP_ID_LEN)) return p;
  }
  return nullptr;
}

int snap_rcv(struct skbuff *skb, struct net_device *dev, struct rx_protocol_handler *pt, struct net_device *orig_dev) {
  static struct rx_protocol_handler snap_packet_type = {};
  snap_packet_type.proto_type = eth_proto(ETH_P_SNAP);
  if (unlikely(!pskb_may_pull(skb, SNAP_ID_LEN))) goto drop;
  {
    // Held until rcvfunc returns, so the client cannot be freed while its handler runs.
    rcu_read_lock();
    // The identifier is read from the bytes just pulled in, where LLC left the transport offset.
    struct datalink_client *proto = find_snap_client(skb->data);
    int rc = 1;
    if (proto) {
      // Strips the identifier and takes its bytes out of a hardware-supplied receive checksum,
      // which would otherwise no longer match the data.
      skb_pull_rcsum(skb, SNAP_ID_LEN);
      skb_reset_transport_header(skb);
      rc = proto->rcvfunc(skb, dev, &snap_packet_type, orig_dev);
    }
    rcu_read_unlock();
    // Past the RCU section proto is only compared with null, not dereferenced.
    if (!proto) goto drop;
    return rc;
  }
drop:
  kfree_skb(skb);
  return 1;
}

int snap_request(struct datalink_client *dl, struct skbuff *skb, const unsigned char *dest) {
  // The push below writes into the headroom, which must be large enough and not shared with a
  // clone. On failure the buffer is consumed and the result is still 0.
  if (skb_cow_head(skb, SNAP_ID_LEN)) {
    kfree_skb(skb);
    return 0;
  }
  memcpy(skb_push(skb, SNAP_ID_LEN), dl->type, SNAP_ID_LEN);
  llc_build_and_send_ui_pkt(snap_sap, skb, dest, snap_sap->laddr.lsap);
  return 0;
}

int snap_init(void) {
  snap_sap = llc_sap_open(LLC_SAP_SNAP, snap_rcv);
  if (!snap_sap) {
    printk(KERN_CRIT "SNAP - unable to register with 802.2\n");
    return -EBUSY;
  }
  return 0;
}

} // namespace

device_initcall(snap_init);

struct datalink_client *register_snap_client(const unsigned char *desc, llc_rcv_func rcvfunc) {
  struct datalink_client *proto = nullptr;
  // Lookup and insertion share one critical section, so two callers cannot both add the same
  // identifier. A duplicate and a failed allocation both return null.
  spin_lock_bh(&snap_lock);
  if (!find_snap_client(desc)) {
    // Sleeping is not allowed under the spinlock, hence GFP_ATOMIC.
    proto = (struct datalink_client *)kzalloc(sizeof(*proto), GFP_ATOMIC);
    if (proto) {
      memcpy(proto->type, desc, SNAP_ID_LEN);
      proto->rcvfunc = rcvfunc;
      // 5 identifier bytes plus 3 of LLC header: 8.
      proto->header_length = SNAP_ID_LEN + 3;
      proto->request = snap_request;
      __atomic_thread_fence(__ATOMIC_RELEASE);
      list_add(&proto->node, &snap_list);
    }
  }
  spin_unlock_bh(&snap_lock);
  return proto;
}

void unregister_snap_client(struct datalink_client *proto) {
  spin_lock_bh(&snap_lock);
  list_del(&proto->node);
  spin_unlock_bh(&snap_lock);
  // Receivers may still hold the unlinked entry, so wait them out before freeing. This can sleep,
  // so it comes after the unlock.
  synchronize_net();
  kfree(proto);
}
