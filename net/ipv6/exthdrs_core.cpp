// IPv6 header walking and the upper-layer tables: which next-header values
// are extension headers, stepping over them to the upper-layer header,
// finding a given header or option, where a fragment header goes, and the
// 256-slot protocol and offload tables indexed by next header.
#include "net/ipv6.h"
#include "net/netdevice.h"
#include "net/skbuff.h"
#include "nolvo/errno.h"
#include "nolvo/random.h"
#include "nolvo/rcupdate.h"

namespace {

// len bytes at off (from the packet data) into buf; false when short.
bool read_at(const struct skbuff *skb, int off, void *buf, int len) {
  // skb_copy_bits also reaches data outside the linear area, so the walkers built on this need no
  // pull and leave the packet as it is.
  return off >= 0 && skb_copy_bits(skb, off, buf, len) >= 0;
}

// The authentication header counts 4-byte words less two, so a length byte of 4 means 24 bytes;
// the others count 8-byte units after the first, so 0 means 8.
int ext_len(u8 nexthdr, const u8 *hp) {
  return nexthdr == NEXTHDR_AUTH ? (hp[1] + 2) * 4 : (hp[1] + 1) * 8;
}

// The swap succeeds only on an empty slot, so a second registration for the same number gets -1
// and the first stays in place.
template <typename T> int slot_add(const T **slot, const T *prot) {
  return __sync_bool_compare_and_swap(slot, (const T *)nullptr, prot) ? 0 : -1;
}
// Clears the slot only while it still holds prot. The wait lets receive paths that already fetched
// the entry finish before the caller may let it go.
template <typename T> int slot_del(const T **slot, const T *prot) {
  int ret = __sync_bool_compare_and_swap(slot, prot, (const T *)nullptr) ? 0 : -1;
  synchronize_net();
  return ret;
}

} // namespace

const struct inet6_protocol_entry *ipv6_protocol_table[256];
const struct net_offload *ipv6_offload_table[256];

int inet6_add_protocol(const struct inet6_protocol_entry *prot, unsigned char protocol) {
  return slot_add(&ipv6_protocol_table[protocol], prot);
}
int inet6_del_protocol(const struct inet6_protocol_entry *prot, unsigned char protocol) {
  return slot_del(&ipv6_protocol_table[protocol], prot);
}
int inet6_add_offload(const struct net_offload *prot, unsigned char protocol) {
  return slot_add(&ipv6_offload_table[protocol], prot);
}
int inet6_del_offload(const struct net_offload *prot, unsigned char protocol) {
  return slot_del(&ipv6_offload_table[protocol], prot);
}

bool ipv6_ext_hdr(u8 nexthdr) {
  return nexthdr == NEXTHDR_HOP || nexthdr == NEXTHDR_ROUTING || nexthdr == NEXTHDR_FRAGMENT ||
         nexthdr == NEXTHDR_AUTH || nexthdr == NEXTHDR_NONE || nexthdr == NEXTHDR_DEST;
}

// Returns the offset of the first header that is not an extension, or -1 with *nexthdrp untouched
// when the chain is cut short or ends in NEXTHDR_NONE.
int ipv6_skip_exthdr(const struct skbuff *skb, int start, u8 *nexthdrp, __be16 *frag_offp) {
  u8 nexthdr = *nexthdrp;
  *frag_offp = 0;
  while (ipv6_ext_hdr(nexthdr)) {
    if (nexthdr == NEXTHDR_NONE) return -1;
    u8 hp[2];
    if (!read_at(skb, start, hp, 2)) return -1;
    int hdrlen;
    if (nexthdr == NEXTHDR_FRAGMENT) {
      __be16 off;
      if (!read_at(skb, start + 2, &off, 2)) return -1;
      *frag_offp = off;
      // The mask drops the three low flag bits: 0x0001 is a first fragment and the walk goes on. A
      // later fragment has no upper-layer header, so the walk stops with start and nexthdr still
      // at the fragment header.
      if (__builtin_bswap16(off) & ~0x7) break;
      hdrlen = 8;
    } else {
      hdrlen = ext_len(nexthdr, hp);
    }
    nexthdr = hp[0];
    start += hdrlen;
  }
  *nexthdrp = nexthdr;
  return start;
}

// A negative target asks for the last header. *offset is read as well as written: nonzero names
// the IPv6 header to start from, zero means the packet's own. Errors leave it unchanged.
int ipv6_find_hdr(const struct skbuff *skb, unsigned int *offset, int target, unsigned short *fragoff,
                  int *flags) {
  unsigned int start = (unsigned int)skb_network_offset(skb) + 40;
  u8 nexthdr;
  if (!read_at(skb, skb_network_offset(skb) + 6, &nexthdr, 1)) return -EBADMSG;
  if (*offset) {
    u8 ip6[40];
    if (!read_at(skb, (int)*offset, ip6, 40) || (ip6[0] >> 4) != 6) return -EBADMSG;
    start = *offset + 40;
    nexthdr = ip6[6];
  }
  if (fragoff) *fragoff = 0;
  bool found;
  do {
    found = nexthdr == target;
    if ((!ipv6_ext_hdr(nexthdr)) || nexthdr == NEXTHDR_NONE) {
      if (target < 0 || found) break;
      return -ENOENT;
    }
    u8 hp[4];
    if (!read_at(skb, (int)start, hp, 2)) return -EBADMSG;
    if (nexthdr == NEXTHDR_ROUTING) {
      if (!read_at(skb, (int)start, hp, 4)) return -EBADMSG;
      // With no segments left the routing header does not count as a match, and the walk steps
      // over it.
      if (flags && (*flags & IP6_FH_F_SKIP_RH) && hp[3] == 0) found = false;
    }
    unsigned int hdrlen;
    if (nexthdr == NEXTHDR_FRAGMENT) {
      if (flags) *flags |= IP6_FH_F_FRAG;
      __be16 fo;
      if (!read_at(skb, (int)start + 2, &fo, 2)) return -EBADMSG;
      unsigned short off = (unsigned short)(__builtin_bswap16(fo) & ~0x7);
      if (off) {
        // In a later fragment the upper-layer protocol is known only by number, so *offset is not
        // updated here and *fragoff tells the caller why. A specific target can then match only
        // the fragment header itself.
        if (target < 0 && (!ipv6_ext_hdr(hp[0]) || hp[0] == NEXTHDR_NONE)) {
          if (fragoff) *fragoff = off;
          return hp[0];
        }
        if (!found) return -ENOENT;
        if (fragoff) *fragoff = off;
        break;
      }
      hdrlen = 8;
    } else if (nexthdr == NEXTHDR_AUTH) {
      if (flags && (*flags & IP6_FH_F_AUTH) && target < 0) break;
      hdrlen = (unsigned int)(hp[1] + 2) * 4;
    } else {
      hdrlen = (unsigned int)(hp[1] + 1) * 8;
    }
    if (!found) {
      nexthdr = hp[0];
      start += hdrlen;
    }
  } while (!found);
  *offset = start;
  return nexthdr;
}

// Offsets count from the IPv6 header, and only linear data is searched. A match is returned before
// its length byte is checked, so the caller must check that the option fits.
int ipv6_find_tlv(const struct skbuff *skb, int offset, int type) {
  const u8 *nh = skb_network_header(skb);
  int packet_len = (int)(skb->data + skb_headlen(skb) - nh);
  if (offset + 2 > packet_len) return -1;
  int len = (nh[offset + 1] + 1) << 3;
  if (offset + len > packet_len) return -1;
  offset += 2;
  len -= 2;
  while (len > 0) {
    int opttype = nh[offset];
    if (opttype == type) return offset;
    int optlen;
    if (opttype == 0) {
      optlen = 1;  // Pad1
    } else {
      if (len < 2) return -1;
      optlen = nh[offset + 1] + 2;
      if (optlen > len) return -1;
    }
    offset += optlen;
    len -= optlen;
  }
  return -1;
}

// Finds where a fragment header goes and points *nexthdr at the byte that must then name it. With
// an 8-byte hop-by-hop header before TCP, that is offset 48 and the byte at 40. Destination
// options are stepped over unless a routing header came first.
int ip6_find_1stfragopt(struct skbuff *skb, u8 **nexthdr) {
  unsigned int offset = 40;
  u8 *nh = skb_network_header(skb);
  unsigned int packet_len = (unsigned int)(skb->data + skb_headlen(skb) - nh);
  bool found_rhdr = false;
  *nexthdr = nh + 6;
  while (offset <= packet_len) {
    switch (**nexthdr) {
    case NEXTHDR_HOP:
      break;
    case NEXTHDR_ROUTING:
      found_rhdr = true;
      break;
    case NEXTHDR_DEST:
      if (found_rhdr) return (int)offset;
      break;
    default:
      return (int)offset;
    }
    // Both the next-header and length bytes must be linear before they are read.
    if (offset + 2 > packet_len) return -EINVAL;
    u8 *exthdr = nh + offset;
    offset += (unsigned int)(exthdr[1] + 1) * 8;
    if (offset > 0xffff) return -EINVAL;
    *nexthdr = exthdr;
  }
  return -EINVAL;
}

__be32 ipv6_select_ident(struct net_namespace *, const struct in6_addr *, const struct in6_addr *) {
  u32 id;
  // Zero is drawn again, which leaves it free as the failure value of ipv6_proxy_select_ident.
  do id = get_random_u32();
  while (!id);
  return __builtin_bswap32(id);
}

__be32 ipv6_proxy_select_ident(struct net_namespace *net, struct skbuff *skb) {
  // The identification does not depend on the addresses; they only have to be there.
  const u8 *addrs = skb_network_header(skb) + 8;
  if (addrs + 32 > skb->data + skb_headlen(skb)) return 0;
  return ipv6_select_ident(net, nullptr, nullptr);
}
