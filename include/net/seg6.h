// IPv6 segment routing: the segment-routing header (routing type 4), its
// consistency check, the namespace's tunnel source, the two ways of adding
// a header to a packet, the "SEG6" and "SEG6LOCAL" route encapsulations and
// the per-processor header state shared with networking programs.
#pragma once

#include "nolvo/in6.h"
#include "nolvo/mutex.h"
#include "nolvo/types.h"

struct skbuff;
struct net_namespace;

// The header on the wire: eight bytes, then Last Entry + 1 segments, then TLVs.
struct ipv6_sr_hdr {
  u8 nexthdr;
  u8 hdrlen;         // in 8-byte units, not counting the first 8 bytes
  u8 type;           // 4
  u8 segments_left;
  u8 first_segment;  // Last Entry: the index of the last segment in the list
  u8 flags;
  __be16 tag;
  struct in6_addr segments[];
};
static_assert(sizeof(struct ipv6_sr_hdr) == 8, "wire format");

inline constexpr u8 IPV6_SRCRT_TYPE_4 = 4;

static inline unsigned int seg6_srh_len(const struct ipv6_sr_hdr *srh) { return ((unsigned int)srh->hdrlen + 1) * 8; }

// True when the header of len bytes is consistent; reduced allows Segments
// Left one beyond Last Entry (a list whose first segment was left out).
bool seg6_srh_check(const struct ipv6_sr_hdr *srh, int len, bool reduced);

// One per namespace.
struct seg6_netns_state {
  struct mutex lock;          // serialises writers of tun_src
  struct in6_addr *tun_src;   // read under RCU; :: means not set
};
struct seg6_netns_state *seg6_pernet(struct net_namespace *net);
// The "SEG6" generic-netlink family (its id once registered).
struct genl_family_record;
extern struct genl_family_record seg6_genl_family;

// Both expect the packet's network header at its data start: 0 or a negative error.
int seg6_do_srh_encap(struct skbuff *skb, const struct ipv6_sr_hdr *osrh, int proto);
int seg6_do_srh_inline(struct skbuff *skb, const struct ipv6_sr_hdr *osrh);

// The tunnel-information attribute of a "SEG6" route: mode, then a whole header.
enum : int { SEG6_IPTUNNEL_MODE_INLINE = 0, SEG6_IPTUNNEL_MODE_ENCAP = 1, SEG6_IPTUNNEL_MODE_L2ENCAP = 2 };
struct seg6_iptunnel_encap {
  int mode;
  struct ipv6_sr_hdr srh[];
};
static_assert(sizeof(struct seg6_iptunnel_encap) == 4, "wire format");

// Local actions ("SEG6LOCAL" routes).
enum : u32 {
  SEG6_LOCAL_ACTION_END = 1, SEG6_LOCAL_ACTION_END_X = 2, SEG6_LOCAL_ACTION_END_T = 3,
  SEG6_LOCAL_ACTION_END_DX2 = 4, SEG6_LOCAL_ACTION_END_DX6 = 5, SEG6_LOCAL_ACTION_END_DX4 = 6,
  SEG6_LOCAL_ACTION_END_DT6 = 7, SEG6_LOCAL_ACTION_END_B6 = 9, SEG6_LOCAL_ACTION_END_B6_ENCAP = 10,
  SEG6_LOCAL_ACTION_END_BPF = 15,
};

// The header a segment-routing program works on (one processor: one record).
struct seg6_bpf_srh_state {
  struct ipv6_sr_hdr *srh;  // null: none
  u16 hdrlen;               // bytes
  bool valid;               // false after a program changed the header: check it again
};
struct seg6_bpf_srh_state *seg6_bpf_srh_state_get(void);

// Replaces the packet's route by the route towards nhaddr (or its own
// destination when null) in table tbl_id (0: the input lookup); the route's error.
int seg6_route_to_nexthop(struct skbuff *skb, const struct in6_addr *nhaddr, u32 tbl_id);
// True when the processor's program state holds a header that is (again) consistent.
bool seg6local_srh_revalidate(struct skbuff *skb);
// The routing header of type 4 of the packet, readable and consistent (reduced form), or null.
struct ipv6_sr_hdr *seg6_get_srh(struct skbuff *skb);

// Start-up of segment routing: 0 or an error (nothing stays registered then).
int seg6_init(void);
void seg6_exit(void);
int seg6_iptunnel_init(void);
void seg6_iptunnel_exit(void);
int seg6_local_init(void);
void seg6_local_exit(void);
