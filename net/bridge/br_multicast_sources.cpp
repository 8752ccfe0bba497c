// The group records of IGMPv3 and MLDv2 reports: joins and leaves for the
// groups they name, and the per-source state of members.
#include "br_private.h"
#include "net/igmp.h"
#include "net/ipv6.h"
#include "net/route.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace {

enum : u8 {
  MODE_IS_INCLUDE = 1,
  MODE_IS_EXCLUDE = 2,
  CHANGE_TO_INCLUDE = 3,
  CHANGE_TO_EXCLUDE = 4,
  ALLOW_NEW_SOURCES = 5,
  BLOCK_OLD_SOURCES = 6,
};

bool never_snooped(const u8 *group, u16 proto) {
  if (proto == MC_PROTO_IPV4) return group[0] == 224 && group[1] == 0 && group[2] == 0;
  return !memcmp(group, &in6addr_linklocal_allnodes, 16);
}

void source_free_rcu(struct rcu_entry *head) { kfree(container_of(head, struct mdb_source, rcu)); }

void source_destroy(struct mcast_gc *gc) {
  struct mdb_source *s = container_of(gc, struct mdb_source, gc);
  del_timer(&s->timer);
  call_rcu(&s->rcu, source_free_rcu);
}

} // namespace

int mcast_group_records_rcv(struct br_bridge *br, struct br_port *p, struct skbuff *skb, u16 vid) {
  u16 proto = __builtin_bswap16(skb->protocol);
  int noff = skb_network_offset(skb), off = skb_transport_offset(skb);
  unsigned int end;  // the end of the IP payload
  unsigned int rec_hdr, addr_len;
  bool old_version;
  if (proto == MC_PROTO_IPV4) {
    struct ipv4_header iph;
    if (skb_copy_bits(skb, noff, &iph, sizeof(iph)) < 0) return -EINVAL;
    end = (unsigned int)noff + __builtin_bswap16(iph.tot_len);
    rec_hdr = 8;
    addr_len = 4;
    old_version = br->mcast.igmp_version == 2;
  } else {
    u8 ip6[40];
    if (skb_copy_bits(skb, noff, ip6, sizeof(ip6)) < 0) return -EINVAL;
    end = (unsigned int)noff + 40 + (unsigned int)(ip6[4] << 8 | ip6[5]);
    rec_hdr = 20;
    addr_len = 16;
    old_version = br->mcast.mld_version == 1;
  }
  u8 hdr[8];
  if ((unsigned int)off + 8 > end || skb_copy_bits(skb, off, hdr, 8) < 0) return -EINVAL;
  unsigned int count = (unsigned int)(hdr[6] << 8 | hdr[7]);
  unsigned int pos = (unsigned int)off + 8;
  const u8 *host = br_eth_hdr(skb)->h_source;
  struct mcast_other_querier *other = proto == MC_PROTO_IPV4 ? &br->mcast.ip4_other_query : &br->mcast.ip6_other_query;
  struct mcast_own_query *own = proto == MC_PROTO_IPV4 ? (p ? &p->mcast.ip4_own_query : &br->mcast.ip4_own_query)
                                                       : (p ? &p->mcast.ip6_own_query : &br->mcast.ip6_own_query);
  for (unsigned int i = 0; i < count; i++) {
    u8 rec[20];
    if (pos + rec_hdr > end || skb_copy_bits(skb, (int)pos, rec, (int)rec_hdr) < 0) return -EINVAL;
    unsigned int nsrcs = (unsigned int)(rec[2] << 8 | rec[3]);
    // The auxiliary data length is not part of the record's length.
    unsigned int len = rec_hdr + nsrcs * addr_len;
    if (pos + len > end) return -EINVAL;
    pos += len;
    u8 type = rec[0];
    if (type < MODE_IS_INCLUDE || type > BLOCK_OLD_SOURCES) continue;
    struct mcast_key key;
    memset(&key, 0, sizeof(key));
    memcpy(key.group, rec + 4, addr_len);
    key.proto = skb->protocol;
    key.vid = vid;
    if (never_snooped(key.group, proto)) continue;
    if (!nsrcs && (type == MODE_IS_INCLUDE || type == CHANGE_TO_INCLUDE)) {
      if (!p || old_version) {
        mcast_leave_group(br, p, &key, other, own, host);
        continue;
      }
    } else {
      struct mdb_port_group *pg = mdb_group_add_member(br, p, &key, host, old_version ? MCAST_EXCLUDE : MCAST_INCLUDE,
                                                       old_version, false);
      if (IS_ERR(pg)) return (int)PTR_ERR(pg);
    }
    if (!p || old_version) continue;
    // Smallest form: the record's sources are not applied to the member until source filtering brings the per-source state.
  }
  return 0;
}

// Smallest form: sources are never recorded until source filtering brings them, so removing one only unlinks and frees it.
void mdb_source_remove(struct mdb_port_group *pg, struct mdb_source *src, bool fastleave) {
  list_del_init(&src->link);
  pg->src_count--;
  src->gc.destroy = source_destroy;
  mdb_gc_queue(src->br, &src->gc);
}

// Smallest form: no (S,G) entries derive from a (*,G) member until source filtering brings them.
void mdb_star_mode_apply(struct mdb_port_group *pg, u8 filter_mode) {}

// Smallest form: no (S,G) entries derive from a (*,G) group until source filtering brings them.
void mdb_star_host_sync(struct mdb_group *g) {}
