// The registries of receive handlers by link-layer protocol and of
// segmentation and receive-offload callbacks.
#include "dev_internal.h"
#include "net/gro.h"
#include "net/packet_type.h"
#include "nolvo/rcupdate.h"

struct list_head global_all_taps;
struct list_head protocol_handler_table[PTYPE_HASH_SIZE];
struct list_head offload_list;

void ptype_registries_init(void) {
  INIT_LIST_HEAD(&global_all_taps);
  for (struct list_head &h : protocol_handler_table) INIT_LIST_HEAD(&h);
  INIT_LIST_HEAD(&offload_list);
}

struct list_head *ptype_head(const struct rx_protocol_handler *pt) {
  if (pt->proto_type == eth_proto(ETH_P_ALL)) return pt->bound_dev ? &pt->bound_dev->all_taps : &global_all_taps;
  if (pt->bound_dev) return &pt->bound_dev->device_taps;
  return &protocol_handler_table[eth_proto_host(pt->proto_type) & PTYPE_HASH_MASK];
}

void dev_add_pack(struct rx_protocol_handler *pt) { list_add(&pt->registry_link, ptype_head(pt)); }

void __dev_remove_pack(struct rx_protocol_handler *pt) {
  struct rx_protocol_handler *p;
  list_for_each_entry(p, ptype_head(pt), registry_link) {
    if (p == pt) {
      list_del(&pt->registry_link);
      return;
    }
  }
  pr_warn("dev_remove_pack: %p not found\n", pt);
}

void dev_remove_pack(struct rx_protocol_handler *pt) {
  __dev_remove_pack(pt);
  synchronize_net();
}

void dev_add_offload(struct packet_offload *po) {
  struct packet_offload *elem;
  list_for_each_entry(elem, &offload_list, registry_link) {
    if (po->priority < elem->priority) break;
  }
  list_add_tail(&po->registry_link, &elem->registry_link);
}

void dev_remove_offload(struct packet_offload *po) {
  struct packet_offload *p;
  bool found = false;
  list_for_each_entry(p, &offload_list, registry_link) {
    if (p == po) {
      list_del(&po->registry_link);
      found = true;
      break;
    }
  }
  if (!found) pr_warn("dev_remove_offload: %p not found\n", po);
  synchronize_net();
}

struct packet_offload *gro_find_receive_by_type(__be16 type) {
  struct packet_offload *po;
  list_for_each_entry(po, &offload_list, registry_link) {
    if (po->proto_type == type && po->gro_receive_fn) return po;
  }
  return nullptr;
}

struct packet_offload *gro_find_complete_by_type(__be16 type) {
  struct packet_offload *po;
  list_for_each_entry(po, &offload_list, registry_link) {
    if (po->proto_type == type && po->gro_complete_fn) return po;
  }
  return nullptr;
}

int gro_complete_by_type(__be16 type, struct skbuff *skb, int off, int absent) {
  int err = absent;
  rcu_read_lock();
  struct packet_offload *po = gro_find_complete_by_type(type);
  if (po) err = po->gro_complete_fn(skb, off);
  rcu_read_unlock();
  return err;
}

struct skbuff *gro_receive_link_header(struct list_head *head, struct skbuff *skb, unsigned int hlen,
                                       unsigned int type_off) {
  struct gro_cb *cb = gro_cb_of(skb);
  struct skbuff *pp = nullptr, *p;
  struct packet_offload *po;
  bool flush = true;
  int off = cb->parse_off;
  __be16 type;
  const u8 *hdr = gro_header(skb, hlen);
  if (!hdr) goto out;
  list_for_each_entry(p, head, list_link) {
    struct gro_cb *pcb = gro_cb_of(p);
    if (pcb->maybe_same_flow && memcmp(p->data + off, hdr, hlen)) pcb->maybe_same_flow = 0;
  }
  memcpy(&type, hdr + type_off, 2);
  rcu_read_lock();
  po = gro_find_receive_by_type(type);
  if (!po) goto out_unlock;
  gro_pull(skb, hdr, hlen);
  if (cb->gro_depth + 1u >= GRO_DEPTH_LIMIT) {
    cb->gro_depth = GRO_DEPTH_LIMIT;
    goto out_unlock;
  }
  cb->gro_depth++;
  pp = po->gro_receive_fn(head, skb);
  flush = false;
out_unlock:
  rcu_read_unlock();
out:
  if (flush) cb->no_merge |= 1;
  return pp;
}

struct packet_offload *offload_find_segment(__be16 type) {
  struct packet_offload *po;
  list_for_each_entry(po, &offload_list, registry_link) {
    if (po->proto_type == type && po->segment_fn) return po;
  }
  return nullptr;
}
