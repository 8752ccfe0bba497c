// Generic receive offload: the eight buckets of held packets a polling
// instance keeps, the walk through the link-layer offloads that merges a
// new frame into a held one of its flow, completing held packets when a flow
// ends, a bucket overflows or the poll ends, and the page-fragment receive
// path with its recycled buffer.
#include "dev_internal.h"
#include "net/dst_metadata.h"
#include "net/gro.h"
#include "net/nf_conntrack.h"
#include "net/skb_ext.h"
#include "net/napi.h"
#include "net/net_ratelimit.h"
#include "net/packet_type.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/rcupdate.h"
#include "nolvo/string.h"

namespace {

constexpr unsigned int GRO_BUCKET_MASK = GRO_HASH_BUCKETS - 1;
constexpr unsigned int GRO_BUCKET_MAX = 8;
constexpr unsigned int GRO_ETH_HLEN = 14;
constexpr unsigned int GRO_FRAGS_HEAD = 304;
constexpr unsigned int GRO_RECYCLE_HEADROOM = 64;
constexpr unsigned int GRO_RECORD_OVERHEAD = 448;

void rx_batch_add(struct napi_instance *napi, struct skbuff *skb, int segs) {
  list_add_tail(&skb->list_link, &napi->rx_batch);
  napi->rx_batch_count += segs;
  if (napi->rx_batch_count >= gro_normal_batch) napi_deliver_rx_batch(napi);
}

// Returns the record of a buffer whose head another buffer took over.
void napi_free_record(struct skbuff *skb) { kfree_skb_partial(skb, true); }

void gro_reset_offset(struct skbuff *skb) {
  struct gro_cb *cb = gro_cb_of(skb);
  cb->parse_off = 0;
  cb->frag0_addr = nullptr;
  cb->frag0_avail = 0;
  struct shinfo *sh = skb_shinfo(skb);
  if (skb_headlen(skb) == 0 && sh->nr_frags && !PageHighMem(sh->frags[0].page)) {
    cb->frag0_addr = skb_frag_address(&sh->frags[0]);
    unsigned int room = (unsigned int)(skb->end - skb->tail);
    cb->frag0_avail = sh->frags[0].size < room ? sh->frags[0].size : room;
  }
}

bool same_metadata_route(const struct skbuff *p, const struct skbuff *skb) {
  struct metadata_dst *a = skb_metadata_dst(p), *b = skb_metadata_dst(skb);
  if (!a && !b) return true;
  if (!a || !b || a->type != b->type) return false;
  const struct tunnel_metadata *x = &a->u.tun_info, *y = &b->u.tun_info;
  if (x->options_len != y->options_len || x->mode != y->mode) return false;
  if (memcmp(&x->key, &y->key, sizeof(x->key))) return false;
  return !memcmp(ip_tunnel_info_opts(x), ip_tunnel_info_opts(y), x->options_len);
}

bool same_xdp_metadata(const struct skbuff *p, const struct skbuff *skb) {
  u8 la = skb_shinfo(p)->xdp_meta_len, lb = skb_shinfo(skb)->xdp_meta_len;
  if (la != lb) return false;
  // The metadata sits right before the link header.
  return !la || !memcmp(skb_mac_header(p) - la, skb_mac_header(skb) - lb, la);
}

bool same_link_header(const struct skbuff *p, const struct skbuff *skb, unsigned int mac_len) {
  if (p->link_hdr_len != mac_len) return false;
  // For Ethernet this compares both addresses and the type.
  return !memcmp(skb_mac_header(p), skb_mac_header(skb), mac_len);
}

// Marks the held packets of the bucket that may belong to the new frame's flow.
void gro_list_prepare(struct list_head *head, struct skbuff *skb) {
  unsigned int mac_len = (unsigned int)(skb->data - skb_mac_header(skb));
  struct skbuff *p;
  list_for_each_entry(p, head, list_link) {
    struct gro_cb *pcb = gro_cb_of(p);
    pcb->no_merge = 0;
    bool same = p->hash == skb->hash && p->dev == skb->dev && p->vlan_tag_present == skb->vlan_tag_present &&
                (!p->vlan_tag_present || (p->vlan_tag == skb->vlan_tag && p->vlan_tpid == skb->vlan_tpid)) &&
                same_metadata_route(p, skb) && same_xdp_metadata(p, skb) && p->conntrack == skb->conntrack &&
                same_link_header(p, skb, mac_len);
    pcb->maybe_same_flow = same ? 1 : 0;
  }
}

// Copies headers parsed in the first fragment into the head.
void gro_pull_head(struct skbuff *skb, unsigned int grow) {
  struct shinfo *sh = skb_shinfo(skb);
  if (WARN_ON_ONCE(!sh->nr_frags || skb_room_after_tail(skb) < grow || sh->frags[0].size < grow)) return;
  memcpy(skb->tail, skb_frag_address(&sh->frags[0]), grow);
  skb->tail += grow;
  skb->paged_len -= grow;
  sh->frags[0].offset += grow;
  sh->frags[0].size -= grow;
  if (!sh->frags[0].size) {
    skb_frag_unref(skb, 0);
    sh->nr_frags--;
    memmove(sh->frags, sh->frags + 1, sh->nr_frags * sizeof(sh->frags[0]));
  }
}

void gro_init_cb(struct skbuff *skb) {
  struct gro_cb *cb = gro_cb_of(skb);
  cb->maybe_same_flow = 0;
  cb->no_merge = (skb_shinfo(skb)->gso_size || skb_has_chain(skb)) ? 1 : 0;
  cb->free_mode = 0;
  cb->encap_seen = 0;
  cb->gro_depth = 0;
  cb->over_fou = 0;
  cb->over_ipv6 = 0;
  cb->chain_merge = 0;
  cb->ip_id_atomic = 1;
  cb->remcsum_start = 0;
  cb->seg_count = 0;
  switch (skb->ip_summed) {
  case CHECKSUM_COMPLETE:
    cb->gro_csum = skb->csum;
    cb->csum_ok = 1;
    cb->csum_units = 0;
    break;
  case CHECKSUM_UNNECESSARY:
    cb->csum_units = (u16)(skb->csum_level + 1);
    cb->csum_ok = 0;
    break;
  default:
    cb->csum_units = 0;
    cb->csum_ok = 0;
  }
}

void update_bucket_mask(struct napi_instance *napi, unsigned int bucket) {
  if (napi->gro_buckets[bucket].count)
    napi->gro_bucket_mask |= 1ul << bucket;
  else
    napi->gro_bucket_mask &= ~(1ul << bucket);
}

int dev_gro_receive_core(struct napi_instance *napi, struct skbuff *skb) {
  unsigned int bucket = skb->hash & GRO_BUCKET_MASK;
  struct gro_bucket *b = &napi->gro_buckets[bucket];
  struct list_head *head = &b->list;
  struct gro_cb *cb = gro_cb_of(skb);
  struct packet_offload *po;
  struct skbuff *pp;
  int ret = GRO_NORMAL;

  if (skb->skip_gro || !(skb->dev->features & NETIF_F_GRO) || skb->dev->generic_xdp_prog) goto normal;
  gro_list_prepare(head, skb);
  rcu_read_lock();
  po = gro_find_receive_by_type(skb->protocol);
  if (!po) {
    rcu_read_unlock();
    goto normal;
  }
  skb_set_network_header(skb, cb->parse_off);
  skb->link_hdr_len = (u16)(skb->network_off - skb->mac_off);
  gro_init_cb(skb);
  pp = po->gro_receive_fn(head, skb);
  rcu_read_unlock();

  if (IS_ERR(pp) && PTR_ERR(pp) == -EINPROGRESS) {
    ret = GRO_CONSUMED;
    goto out;
  }
  ret = cb->free_mode ? GRO_MERGED_FREE : GRO_MERGED;
  if (pp) {
    skb_list_del_init(pp);
    pp->next = nullptr;
    gro_complete_one(napi, pp);
    b->count--;
  }
  if (cb->maybe_same_flow) goto out;
  if (cb->no_merge) {
    ret = GRO_NORMAL;
    goto normal;
  }
  if (b->count >= GRO_BUCKET_MAX) {
    // The oldest held packet makes room; the count stays.
    if (!WARN_ON_ONCE(list_empty(head))) {
      struct skbuff *oldest = list_last_entry(head, struct skbuff, list_link);
      skb_list_del_init(oldest);
      oldest->next = nullptr;
      gro_complete_one(napi, oldest);
    }
  } else {
    b->count++;
  }
  cb->seg_count = 1;
  cb->held_since = (u32)jiffies;
  cb->chain_last = skb;
  skb_shinfo(skb)->gso_size = (u16)(skb->len - (u32)cb->parse_off);
  list_add(&skb->list_link, head);
  ret = GRO_HELD;

normal:
  if (cb->parse_off > (int)skb_headlen(skb)) gro_pull_head(skb, (unsigned int)cb->parse_off - skb_headlen(skb));
out:
  update_bucket_mask(napi, bucket);
  return ret;
}

// Makes a page-fragment buffer ready for the driver's next frame.
void napi_recycle_skb(struct napi_instance *napi, struct skbuff *skb) {
  if (skb->from_reserves) {
    kfree_skb(skb);
    return;
  }
  // Fragments a frame left behind are released, so the next frame starts empty.
  struct shinfo *sh = skb_shinfo(skb);
  for (unsigned int i = 0; i < sh->nr_frags; i++) skb_frag_unref(skb, i);
  sh->nr_frags = 0;
  skb->len -= skb->paged_len;
  skb->paged_len = 0;
  __skb_pull(skb, skb_headlen(skb));
  skb->data = skb->head + GRO_RECYCLE_HEADROOM;
  skb->tail = skb->data;
  skb->vlan_tag_present = 0;
  skb->vlan_tag = 0;
  skb->vlan_tpid = 0;
  skb->dev = napi->owner_dev;
  skb->iif = 0;
  skb->pkttype = PACKET_HOST;
  skb->encapsulated = 0;
  sh->gso_type = 0;
  sh->gso_size = 0;
  sh->gso_segs = 0;
  skb->true_size = skb_end_offset(skb) + GRO_RECORD_OVERHEAD;
  // The extension pointer is stale unless an extension is active.
  if (skb->ext_active) __skb_ext_put(skb->ext);
  skb->ext = nullptr;
  skb->ext_active = 0;
  if (skb_nfct(skb)) nf_conntrack_put(skb_nfct(skb));
  skb->conntrack = 0;
  napi->frag_skb = skb;
}

} // namespace

void gro_complete_one(struct napi_instance *napi, struct skbuff *skb) {
  struct gro_cb *cb = gro_cb_of(skb);
  if (cb->seg_count == 1) {
    skb_shinfo(skb)->gso_size = 0;
  } else {
    int err = -ENOENT;
    rcu_read_lock();
    struct packet_offload *po = gro_find_complete_by_type(skb->protocol);
    if (po) err = po->gro_complete_fn(skb, 0);
    rcu_read_unlock();
    if (err) {
      WARN_ON_ONCE(!po);
      kfree_skb(skb);
      return;
    }
  }
  rx_batch_add(napi, skb, cb->seg_count);
}

int napi_gro_receive(struct napi_instance *napi, struct skbuff *skb) {
  if (skb->rx_napi_id < MIN_NAPI_ID) skb->rx_napi_id = napi->busy_poll_id;
  gro_reset_offset(skb);
  int ret = dev_gro_receive_core(napi, skb);
  switch (ret) {
  case GRO_NORMAL: rx_batch_add(napi, skb, 1); break;
  case GRO_DROP: kfree_skb(skb); break;
  case GRO_MERGED_FREE:
    if (gro_cb_of(skb)->free_mode == GRO_FREE_RECORD)
      napi_free_record(skb);
    else
      __kfree_skb(skb);
    break;
  default: break;
  }
  return ret;
}

void napi_gro_flush(struct napi_instance *napi, bool only_old) {
  unsigned long mask = napi->gro_bucket_mask;
  for (unsigned int i = 0; i < GRO_HASH_BUCKETS; i++) {
    if (!(mask & (1ul << i))) continue;
    struct gro_bucket *b = &napi->gro_buckets[i];
    struct skbuff *skb, *prev;
    list_for_each_entry_safe_reverse(skb, prev, &b->list, list_link) {
      if (only_old && gro_cb_of(skb)->held_since == (u32)jiffies) break;
      skb_list_del_init(skb);
      skb->next = nullptr;
      gro_complete_one(napi, skb);
      b->count--;
    }
    if (!b->count) napi->gro_bucket_mask &= ~(1ul << i);
  }
}

struct skbuff *napi_get_frags(struct napi_instance *napi) {
  if (!napi->frag_skb) {
    struct skbuff *skb = __napi_alloc_skb(napi, GRO_FRAGS_HEAD, GFP_ATOMIC);
    if (!skb) return nullptr;
    skb->rx_napi_id = napi->busy_poll_id;
    if (!skb->dev) skb->dev = napi->owner_dev;
    napi->frag_skb = skb;
  }
  return napi->frag_skb;
}

int napi_gro_frags(struct napi_instance *napi) {
  struct skbuff *skb = napi->frag_skb;
  if (!skb) return GRO_DROP;
  napi->frag_skb = nullptr;
  skb_reset_mac_header(skb);
  gro_reset_offset(skb);
  struct gro_cb *cb = gro_cb_of(skb);
  u8 eth[GRO_ETH_HLEN];
  if (cb->frag0_addr && cb->frag0_avail >= GRO_ETH_HLEN) {
    memcpy(eth, cb->frag0_addr, GRO_ETH_HLEN);
    gro_pull_head(skb, GRO_ETH_HLEN);
    cb->frag0_addr = (u8 *)cb->frag0_addr + GRO_ETH_HLEN;
    cb->frag0_avail -= GRO_ETH_HLEN;
  } else {
    if (!pskb_may_pull(skb, GRO_ETH_HLEN)) {
      if (net_ratelimit())
        pr_warn("%s: dropping impossible skb from %s\n", "napi_frags_skb", napi->owner_dev->name);
      napi_recycle_skb(napi, skb);
      return GRO_DROP;
    }
    memcpy(eth, skb->data, GRO_ETH_HLEN);
    // Pulling moved the data; the fragment path is no longer valid.
    cb->frag0_addr = nullptr;
    cb->frag0_avail = 0;
  }
  __skb_pull(skb, GRO_ETH_HLEN);
  memcpy(&skb->protocol, eth + 12, 2);

  int ret = dev_gro_receive_core(napi, skb);
  switch (ret) {
  case GRO_NORMAL:
  case GRO_HELD:
    __skb_push(skb, GRO_ETH_HLEN);
    skb->protocol = eth_type_trans(skb, skb->dev);
    if (ret == GRO_NORMAL) rx_batch_add(napi, skb, 1);
    break;
  case GRO_DROP: napi_recycle_skb(napi, skb); break;
  case GRO_MERGED_FREE:
    if (cb->free_mode == GRO_FREE_RECORD)
      napi_free_record(skb);
    else
      napi_recycle_skb(napi, skb);
    break;
  default: break;
  }
  return ret;
}

__sum16 __skb_gro_checksum_complete(struct skbuff *skb) {
  struct gro_cb *cb = gro_cb_of(skb);
  __wsum wsum = skb_checksum(skb, cb->parse_off, (int)skb->len - cb->parse_off, 0);
  __sum16 sum = csum_fold(csum_add(cb->gro_csum, wsum));
  if (!sum && skb->ip_summed == CHECKSUM_COMPLETE && !skb->csum_complete_sw) netdev_rx_csum_fault(skb->dev, skb);
  cb->gro_csum = wsum;
  cb->csum_ok = 1;
  return sum;
}
