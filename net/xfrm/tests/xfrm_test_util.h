// Helpers the IPsec test suites share: addresses, selectors, policies and a
// key manager that records what it is told.
#pragma once

#include "net/net_namespace.h"
#include "net/skbuff.h"
#include "net/xfrm.h"
#include "nolvo/jiffies.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"

namespace xfrm_test {

constexpr xfrm_address addr4(u8 a, u8 b, u8 c, u8 d) {
  xfrm_address x{};
  x.a4 = (u32)a | (u32)b << 8 | (u32)c << 16 | (u32)d << 24;  // network order in memory
  return x;
}

inline xfrm_selector sel4(xfrm_address d, u8 dlen, xfrm_address s, u8 slen) {
  xfrm_selector sel;
  memset(&sel, 0, sizeof(sel));
  sel.daddr = d;
  sel.saddr = s;
  sel.dst_prefix_len = dlen;
  sel.src_prefix_len = slen;
  sel.family = XFRM_AF_INET;
  return sel;
}

inline xfrm_policy *policy4(const xfrm_selector &sel, u32 priority) {
  xfrm_policy *p = xfrm_policy_alloc(&init_net, GFP_KERNEL);
  if (!p) return nullptr;
  p->selector = sel;
  p->priority = priority;
  p->family = XFRM_AF_INET;
  return p;
}

// Makes p ask for ESP in transport mode (any algorithm) and inserts it as
// an inbound policy, dropping the caller's reference: the insert's result.
inline int insert_esp_only_inbound(xfrm_policy *p) {
  p->template_count = 1;
  p->templates[0].id.proto = IPPROTO_ESP_XFRM;
  p->templates[0].mode = XFRM_MODE_TRANSPORT;
  p->templates[0].any_algorithm = 1;
  int err = xfrm_policy_insert(XFRM_POLICY_IN, p, false);
  xfrm_pol_put(p);
  return err;
}

// The output of a null ESP-like transform: the header room the mode left
// holds the SPI, the sequence number and the next header (taken from the
// byte the mark points at, which becomes ESP); the payload stays as it was.
inline int null_esp_output(xfrm_state *x, struct skbuff *skb) {
  u8 *h = skb_transport_header(skb);
  __be32 spi = x->id.spi, seq = __builtin_bswap32(XFRM_SKB_CB(skb)->seq.output.low);
  memcpy(h, &spi, 4);
  memcpy(h + 4, &seq, 4);
  memset(h + 8, 0, 4);
  h[11] = *skb_mac_header(skb);
  *skb_mac_header(skb) = IPPROTO_ESP_XFRM;
  skb_push(skb, (unsigned int)(skb->data - skb_network_header(skb)));
  return 0;
}

// A key manager that counts events; acquire succeeds and is_alive answers
// `alive`.
struct recorder {
  xfrm_key_manager km;
  bool alive;
  int acquires;
  int state_soft, state_hard, policy_soft, policy_hard, aevents;
  int last_aevent;
};

inline recorder *active_recorder = nullptr;

inline int rec_notify(xfrm_state *, const km_event_info *c) {
  recorder *r = active_recorder;
  if (c->event == XFRM_MSG_EXPIRE) (c->data ? r->state_hard : r->state_soft)++;
  if (c->event == XFRM_MSG_NEWAE) {
    r->aevents++;
    r->last_aevent = (int)c->data;
  }
  return 0;
}
inline int rec_acquire(xfrm_state *x, const xfrm_template *, xfrm_policy *) {
  active_recorder->acquires++;
  x->km.acquire_seq = xfrm_get_acqseq();
  return 0;
}
inline xfrm_policy *rec_compile(struct sock *, int, u8 *, int, int *dir) {
  *dir = -EINVAL;
  return nullptr;
}
inline int rec_notify_policy(xfrm_policy *, int, const km_event_info *c) {
  if (c->event == XFRM_MSG_POLEXPIRE) (c->data ? active_recorder->policy_hard : active_recorder->policy_soft)++;
  return 0;
}
inline bool rec_alive(const km_event_info *) { return active_recorder->alive; }

inline void recorder_start(recorder *r, bool alive) {
  memset(r, 0, sizeof(*r));
  r->alive = alive;
  r->km.notify = rec_notify;
  r->km.acquire = rec_acquire;
  r->km.compile_policy = rec_compile;
  r->km.notify_policy = rec_notify_policy;
  r->km.is_alive = rec_alive;
  active_recorder = r;
  xfrm_register_km(&r->km);
}

inline void recorder_stop(recorder *r) {
  xfrm_unregister_km(&r->km);
  active_recorder = nullptr;
}

// Waits up to `seconds` for *counter to reach at least `want`.
inline bool wait_count(const int *counter, int want, unsigned int seconds) {
  for (unsigned int i = 0; i < seconds * 10; i++) {
    if (READ_ONCE(*counter) >= want) return true;
    msleep(100);
  }
  return READ_ONCE(*counter) >= want;
}

}  // namespace xfrm_test
