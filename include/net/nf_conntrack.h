// Connection-tracking entries as packets refer to them.
#pragma once

#include "nolvo/atomic.h"
#include "nolvo/in6.h"

// `status` bit: the connection's source address was translated.
inline constexpr unsigned long IPS_SRC_NAT = 1ul << 4;

// The head of an entry as packets and address translation read it: its use count, status and first
// direction's source.  This system builds no connection tracker, so nothing else is kept.
struct nf_conntrack {
  atomic_t use;
  unsigned long status;
  struct in6_addr orig_src;  // the first direction's source before translation
};

// Releases an entry whose last packet reference went.
void nf_conntrack_destroy(struct nf_conntrack *nfct);

static inline void nf_conntrack_get(struct nf_conntrack *nfct) {
  if (nfct) atomic_inc(&nfct->use);
}
static inline void nf_conntrack_put(struct nf_conntrack *nfct) {
  if (nfct && atomic_dec_and_test(&nfct->use)) nf_conntrack_destroy(nfct);
}
