// Services of later parts of the network core that the socket buffers
// call, in their smallest forms (each says what it stands for).
#include "net/dst.h"
#include "net/net_ratelimit.h"
#include "net/netdevice.h"
#include "net/nf_conntrack.h"
#include "net/skb_ext.h"
#include "net/skbuff.h"
#include "net/xfrm_state.h"
#include "net/zerocopy.h"
#include "skbuff_internal.h"
#include "nolvo/bug.h"
#include "nolvo/dump_stack.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"

// Smallest form: no IPsec state exists before IPsec, so no security path lists one to hold; IPsec brings the states.
void xfrm_state_hold(struct xfrm_state *x) {}

// Smallest form: no IPsec state exists before IPsec, so no security path lists one to release; IPsec brings the states.
void xfrm_state_put(struct xfrm_state *x) {}

// Smallest form: no buffer carries user pages before zero-copy sending exists, so there is nothing to copy.
int skb_copy_ubufs(struct skbuff *skb, gfp_t gfp) { return -12; }

// Smallest form: the share alone, as no user page can be copied yet; zero-copy sending brings the copy.
int skb_zc_share(struct skbuff *nskb, struct skbuff *orig, gfp_t gfp) {
  struct shinfo *src = skb_shinfo(orig), *dst = skb_shinfo(nskb);
  if (!skb_zcopy(orig)) return 0;
  if (skb_zcopy(nskb)) {
    if (dst->zc_arg == src->zc_arg) return 0;
    if (!gfp) {
      WARN_ON_ONCE(1);
      return -12;
    }
    if (skb_copy_ubufs(nskb, gfp)) return -5;
  }
  skb_zcopy_get(orig);
  dst->zc_arg = src->zc_arg;
  dst->txflags |= src->txflags & SKBTX_ZEROCOPY_FRAG;
  return 0;
}

// Smallest form: no socket error queue takes zero-copy reports before zero-copy sending exists.
void sock_zerocopy_callback(struct zc_record *rec, bool success) {}


// Smallest form: no zero-copy record can be had before zero-copy sending exists, so such sends fail with -105.
struct zc_record *sock_zerocopy_realloc(struct sock *sk, size_t size, struct zc_record *current_record) {
  return nullptr;
}

// Smallest form: no record is ever handed out before zero-copy sending exists, so there is no id to give back.
void sock_zerocopy_put_abort(struct zc_record *rec, bool have_ref) {}
