// LLC service access points and the sending of unnumbered-information
// frames.  The SAP list is read under RCU by receivers and changed under
// its lock with bottom halves off; a closed SAP is freed after a grace
// period.
#include "net/llc.h"
#include "net/netdevice.h"
#include "net/packet_type.h"
#include "net/skbuff.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/slab.h"

namespace {

constexpr u16 ARPHRD_LOOPBACK_TYPE = 772;

LIST_HEAD(llc_sap_list);
DEFINE_SPINLOCK(llc_sap_list_lock);

// Under the lock or RCU.
struct llc_sap *sap_lookup(u8 lsap) {
  struct llc_sap *sap;
  list_for_each_entry(sap, &llc_sap_list, node) {
    if (sap->laddr.lsap == lsap) return sap;
  }
  return nullptr;
}

} // namespace

struct llc_sap *llc_sap_open(u8 lsap, llc_rcv_func func) {
  struct llc_sap *sap = nullptr;
  spin_lock_bh(&llc_sap_list_lock);
  if (!sap_lookup(lsap)) {
    sap = (struct llc_sap *)kzalloc(sizeof(*sap), GFP_ATOMIC);
    if (sap) {
      sap->state = LLC_SAP_STATE_ACTIVE;
      spin_lock_init(&sap->sk_lock);
      for (struct hlist_head &h : sap->sk_laddr_hash) INIT_HLIST_HEAD(&h);
      for (struct hlist_head &h : sap->sk_dev_hash) INIT_HLIST_HEAD(&h);
      refcount_set(&sap->refcnt, 1);
      sap->laddr.lsap = lsap;
      sap->rcv_func = func;
      // Receivers see the record whole before they can find it.
      __atomic_thread_fence(__ATOMIC_RELEASE);
      list_add_tail(&sap->node, &llc_sap_list);
    }
  }
  spin_unlock_bh(&llc_sap_list_lock);
  return sap;
}

struct llc_sap *llc_sap_find(u8 lsap) {
  rcu_read_lock();
  struct llc_sap *sap = sap_lookup(lsap);
  // A SAP whose last reference is going is as good as closed.
  if (sap && !refcount_inc_not_zero(&sap->refcnt)) sap = nullptr;
  rcu_read_unlock();
  return sap;
}

void llc_sap_close(struct llc_sap *sap) {
  WARN_ON(sap->sk_count);
  spin_lock_bh(&llc_sap_list_lock);
  list_del(&sap->node);
  spin_unlock_bh(&llc_sap_list_lock);
  kfree_rcu(sap, rcu);
}

int llc_mac_hdr_init(struct skbuff *skb, const unsigned char *sa, const unsigned char *da) {
  struct net_device *dev = skb->dev;
  if (dev->type != ARPHRD_ETHER && dev->type != ARPHRD_LOOPBACK_TYPE) return -EINVAL;
  if (!dev->header_ops || !dev->header_ops->create) return 0;
  int rc = dev->header_ops->create(skb, dev, ETH_P_802_2, da, sa, skb->len);
  return rc > 0 ? 0 : rc;
}

int llc_build_and_send_ui_pkt(struct llc_sap *sap, struct skbuff *skb, const unsigned char *dmac, u8 dsap) {
  if (skb_cow_head(skb, sizeof(struct llc_pdu_un))) {
    kfree_skb(skb);
    return -ENOMEM;
  }
  struct llc_pdu_un *pdu = (struct llc_pdu_un *)skb_push(skb, sizeof(*pdu));
  skb_reset_network_header(skb);
  pdu->dsap = dsap;
  pdu->ssap = sap->laddr.lsap;  // a command
  pdu->ctrl_1 = LLC_PDU_TYPE_U | LLC_1_PDU_CMD_UI;
  int rc = llc_mac_hdr_init(skb, skb->dev->address, dmac);
  if (likely(!rc)) return dev_queue_xmit(skb);
  kfree_skb(skb);
  return rc;
}
