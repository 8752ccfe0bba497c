// The bridge as querier of its segment: its own general queries, the
// queries after leaves, and what received queries tell about foreign
// queriers.
#include "br_private.h"

// Smallest form: the own-query timers send no general query until the querier brings query generation.
void mcast_own_query_expired(struct wheel_timer *t) {}

// Smallest form: no foreign querier is ever recorded, so its timer never runs until the querier brings query handling.
void mcast_other_query_expired(struct wheel_timer *t) {}

// Smallest form: no member query is retransmitted until the querier brings query generation.
void mcast_rexmit_expired(struct wheel_timer *t) {}

// Smallest form: the own querier arms no timer, since no query is sent until the querier brings query generation.
void mcast_start_querier(struct br_bridge *br, struct mcast_own_query *own) {}

// Smallest form: no query is built or sent until the querier brings query generation.
void mcast_send_query(struct br_bridge *br, struct br_port *p, struct mdb_port_group *pg, const struct mcast_key *dst,
                      const struct mcast_key *group, bool with_srcs, u8 sflag, bool *need_rexmit) {
  if (need_rexmit) *need_rexmit = false;
}

// Smallest form: a received IGMP query elects no querier and lowers no timer until the querier brings query handling.
int mcast_query_rcv_ipv4(struct br_bridge *br, struct br_port *p, struct skbuff *skb, u16 vid) { return 0; }

// Smallest form: a received MLD query elects no querier and lowers no timer until the querier brings query handling.
int mcast_query_rcv_ipv6(struct br_bridge *br, struct br_port *p, struct skbuff *skb, u16 vid) { return 0; }
