// IPv6 fragmentation on output: the fragment header, the cursors of the
// two ways of cutting a packet (in place along a chain of fragment-sized
// buffers, or by copying into new buffers) and the whole-packet entry.
#pragma once

#include "nolvo/types.h"

struct net_namespace;
struct sock;
struct skbuff;

struct ipv6_frag_header {
  u8 nexthdr;
  u8 reserved;
  __be16 frag_off;  // offset in 8-byte units in the upper 13 bits, M in bit 0
  __be32 identification;
};
static_assert(sizeof(struct ipv6_frag_header) == 8, "wire format");
inline constexpr u16 IP6_FRAG_OFFSET_MASK = 0xfff8, IP6_FRAG_MORE = 0x0001;

struct ip6_fragment_cursor {
  u8 *prevhdr;
  unsigned int hlen;
  unsigned int mtu;  // data bytes per fragment
  unsigned int left;
  int offset;
  int ptr;
  int hroom;
  u16 troom;
  __be32 frag_id;
  u8 nexthdr;
};

struct ip6_fraglist_cursor {
  u8 *tmp_hdr;
  struct skbuff *frag;
  int offset;
  unsigned int hlen;
  __be32 frag_id;
  u8 nexthdr;
};

typedef int (*ip6_frag_output_fn)(struct net_namespace *net, struct sock *sk, struct skbuff *skb);

// Sends skb as fragments through output; consumes it. 0, the first error, or -EMSGSIZE when too big.
int ip6_fragment_packet(struct net_namespace *net, struct sock *sk, struct skbuff *skb, ip6_frag_output_fn output);
void ip6_frag_init(struct skbuff *skb, unsigned int hlen, unsigned int mtu, u16 needed_tailroom, int hdr_room,
                   u8 *prevhdr, u8 nexthdr, __be32 frag_id, struct ip6_fragment_cursor *state);
// The next fragment, or ERR_PTR(-ENOMEM).
struct skbuff *ip6_frag_next(struct skbuff *skb, struct ip6_fragment_cursor *state);
int ip6_fraglist_init(struct skbuff *skb, unsigned int hlen, u8 *prevhdr, u8 nexthdr, __be32 frag_id,
                      struct ip6_fraglist_cursor *iter);
void ip6_fraglist_prepare(struct skbuff *skb, struct ip6_fraglist_cursor *iter);
void ip6_copy_packet_metadata(struct skbuff *to, struct skbuff *from);
