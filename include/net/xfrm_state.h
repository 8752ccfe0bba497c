// IPsec transform states as the network core holds them: a packet's
// security path keeps a reference on each state it went through.
#pragma once

struct xfrm_state;

// Takes a reference on a state.
void xfrm_state_hold(struct xfrm_state *x);
// Drops one; the last destroys the state.
void xfrm_state_put(struct xfrm_state *x);
