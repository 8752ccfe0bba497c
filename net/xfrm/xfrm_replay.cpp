// Replay protection of IPsec states: the legacy 32-bit window, the bitmap
// window of any size, and the bitmap window with 64-bit extended sequence
// numbers; and the throttled sequence-number events for key managers.
#include "net/xfrm.h"
#include "xfrm_internal.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/math64.h"
#include "nolvo/string.h"

namespace {

// With no key manager listening, notify_update skips the notify call, so the last announced
// counters stay put and the distance keeps growing until somebody listens.
bool replay_listened(const xfrm_state *x) { return ipsec_net(x->net)->km_event_listeners; }

void replay_send(xfrm_state *x, int event) {
  km_event_info c = {(u32)event, 0, 0, XFRM_MSG_NEWAE, x->net};
  km_state_notify(x, &c);
}

// mod_timer returns 0 when the timer was not pending, so DEFERRED is cleared just when a new
// timeout period begins here. A timer that was already running is pushed back and the flag stays
// as it is.
void replay_rearm(xfrm_state *x) {
  if (x->replay_max_age && !mod_timer(&x->replay_timer, jiffies + x->replay_max_age))
    x->replay_flags &= ~XFRM_REPLAY_FLAG_DEFERRED;
}

// Turns an update event into nothing or a timeout event by the distance
// thresholds: false when nothing is to be sent.
bool replay_update_passes(xfrm_state *x, u32 distance_in, u32 distance_out, bool esn, int *event) {
  if (*event != XFRM_AE_UPDATE) return true;
  bool below;
  // With a threshold of 0, updates count as below it and can leave only through the deferred
  // branch. The distances are unsigned differences, so a counter that went from 0xfffffffe to 2
  // still yields 4.
  if (!x->replay_max_diff) {
    below = true;
  } else if (esn) {
    u32 d = distance_in > distance_out ? distance_in : distance_out;
    below = d < x->replay_max_diff;
  } else {
    below = distance_in < x->replay_max_diff && distance_out < x->replay_max_diff;
  }
  if (!below) return true;
  // The flag records a timeout that passed without an event. The next change is then reported at
  // once as a late timeout instead of waiting for the threshold.
  if (x->replay_flags & XFRM_REPLAY_FLAG_DEFERRED) {
    *event = XFRM_AE_TIMEOUT;
    return true;
  }
  return false;
}

void replay_legacy_notify(xfrm_state *x, int event) {
  if (!replay_update_passes(x, x->replay.seq - x->replay_prev.seq, x->replay.oseq - x->replay_prev.oseq, false,
                            &event))
    return;
  // A timeout with unchanged counters sends nothing and does not rearm the timer, so an idle state
  // causes no periodic events. The flag makes the next update restart the cycle.
  if (event == XFRM_AE_TIMEOUT && !memcmp(&x->replay, &x->replay_prev, sizeof(x->replay))) {
    x->replay_flags |= XFRM_REPLAY_FLAG_DEFERRED;
    return;
  }
  x->replay_prev = x->replay;
  replay_send(x, event);
  replay_rearm(x);
}

void replay_bitmap_notify_common(xfrm_state *x, int event, bool esn) {
  replay_state_esn *r = x->replay_esn, *p = x->replay_prev_esn;
  if (!r || !p) return;
  if (!replay_update_passes(x, r->seq - p->seq, r->oseq - p->oseq, esn, &event)) return;
  if (event == XFRM_AE_TIMEOUT && !memcmp(r, p, replay_esn_size(r))) {
    x->replay_flags |= XFRM_REPLAY_FLAG_DEFERRED;
    return;
  }
  // The size is computed from r alone, so the previous record must be at least as large as the
  // current one. Copying before sending makes the next distance count from this event.
  memcpy(p, r, replay_esn_size(r));
  replay_send(x, event);
  replay_rearm(x);
}

void replay_bitmap_notify(xfrm_state *x, int event) { replay_bitmap_notify_common(x, event, false); }
void replay_esn_notify(xfrm_state *x, int event) { replay_bitmap_notify_common(x, event, true); }

void notify_update(xfrm_state *x) {
  if (replay_listened(x)) x->replay_ops->notify(x, XFRM_AE_UPDATE);
}

bool type_has_sequence(const xfrm_state *x) { return x->type && (x->type->flags & XFRM_TYPE_REPLAY_PROT); }

// ---- legacy ------------------------------------------------------------------------------------

int replay_legacy_check(xfrm_state *x, struct skbuff *, __be32 net_seq) {
  u32 w = x->props.replay_window;
  u32 s = xfrm_ntohl(net_seq);
  if (!w) return 0;
  if (!s) return -EINVAL;
  if (s > x->replay.seq) return 0;
  u32 d = x->replay.seq - s;
  // Bit d of the bitmap stands for the number d below the top. With top 100 and window 32, number
  // 98 tests bit 2, while 68 gives d = 32 and is too old. Acceptance marks nothing; that is left
  // to the advance step.
  if (d >= w || d >= 32) {
    x->stats.replay_window++;
    return -EINVAL;
  }
  if (x->replay.bitmap & (1u << d)) {
    x->stats.replay++;
    return -EINVAL;
  }
  return 0;
}

void replay_legacy_advance(xfrm_state *x, __be32 net_seq) {
  u32 w = x->props.replay_window;
  u32 s = xfrm_ntohl(net_seq);
  if (!w) return;
  if (s > x->replay.seq) {
    u32 d = s - x->replay.seq;
    // Going from 10 to 13 shifts by 3: bit 3 now stands for 10, bits 2 and 1 for the unseen 11 and
    // 12, and bit 0 marks 13. From a distance of 32 the shift would be undefined, and no old bit
    // would survive anyway, so the map restarts at 1.
    x->replay.bitmap = d < w && d < 32 ? (x->replay.bitmap << d) | 1 : 1;
    x->replay.seq = s;
  } else {
    u32 d = x->replay.seq - s;
    if (d < 32) x->replay.bitmap |= 1u << d;
  }
  notify_update(x);
}

int replay_legacy_overflow(xfrm_state *x, struct skbuff *skb) {
  if (!type_has_sequence(x)) return 0;
  x->replay.oseq++;
  XFRM_SKB_CB(skb)->seq.output.low = x->replay.oseq;
  XFRM_SKB_CB(skb)->seq.output.hi = 0;
  if (x->replay.oseq == 0 && !(x->props.extra_flags & XFRM_SA_XFLAG_OSEQ_MAY_WRAP)) {
    // Parking the counter at its maximum makes the next call wrap to 0 and fail again. Left at 0,
    // it would hand out number 1 a second time.
    x->replay.oseq = 0xffffffffu;
    return -EOVERFLOW;
  }
  notify_update(x);
  return 0;
}

// ---- bitmap windows ----------------------------------------------------------------------------

bool bit_test(const replay_state_esn *r, u32 b) { return r->bitmap[b / 32] & (1u << (b % 32)); }
void bit_set(replay_state_esn *r, u32 b) { r->bitmap[b / 32] |= 1u << (b % 32); }
void bit_clear(replay_state_esn *r, u32 b) { r->bitmap[b / 32] &= ~(1u << (b % 32)); }

// The ring position of sequence number `seq` with high half `hi`: the
// number less one, modulo the window.  The number is taken whole, so that
// consecutive numbers keep consecutive positions across 2^32 (and before
// anything arrived, number 0 sits just below position 0) whatever the
// window's size; for a window that divides 2^32 this is (seq - 1) mod w.
u32 ring_position(u32 hi, u32 seq, u32 w) {
  // With w = 96, number 2^32 has position 63 and 2^32 + 1 has position 64. Using the low half
  // alone would jump from 63 to 0 there, and the marks already in the ring would no longer line
  // up.
  u64 n = (u64)hi << 32 | seq;
  if (!n) return w - 1;
  u32 rem;
  div_u64_rem(n - 1, w, &rem);
  return rem;
}

// The ring position of a sequence number d below the top at `pos`.
u32 ring_bit(u32 pos, u32 d, u32 w) { return pos >= d ? (pos - d) % w : w - (d - pos); }

int bitmap_test_below(xfrm_state *x, const replay_state_esn *r, u32 pos, u32 d) {
  u32 w = r->replay_window;
  if (d >= w) {
    x->stats.replay_window++;
    return -EINVAL;
  }
  // ring_bit needs d below w, which the test above ensures. With w = 64 and pos = 3, a number 5
  // below the top wraps round to position 62.
  if (bit_test(r, ring_bit(pos, d, w))) {
    x->stats.replay++;
    return -EINVAL;
  }
  return 0;
}

// Moves the window top at `pos` up by d to s, whose position is `new_pos`,
// and marks the new top.
void bitmap_raise(replay_state_esn *r, u32 pos, u32 d, u32 s, u32 new_pos) {
  u32 w = r->replay_window;
  // Positions between the old and the new top still hold marks from one window earlier and must be
  // cleared, or unseen numbers would look replayed. With w = 64, pos = 62 and d = 4, bits 63, 0
  // and 1 are cleared and bit 2 is set. A jump of a whole window or more clears all words.
  if (d < w) {
    for (u32 i = 1; i < d; i++) bit_clear(r, (pos + i) % w);
  } else {
    for (u32 i = 0; i <= (w - 1) / 32; i++) r->bitmap[i] = 0;
  }
  bit_set(r, new_pos);
  r->seq = s;
}

int replay_bitmap_check(xfrm_state *x, struct skbuff *, __be32 net_seq) {
  replay_state_esn *r = x->replay_esn;
  u32 s = xfrm_ntohl(net_seq);
  if (!r->replay_window) return 0;
  if (!s) return -EINVAL;
  if (s > r->seq) return 0;
  return bitmap_test_below(x, r, ring_position(0, r->seq, r->replay_window), r->seq - s);
}

void replay_bitmap_advance(xfrm_state *x, __be32 net_seq) {
  replay_state_esn *r = x->replay_esn;
  u32 w = r->replay_window;
  u32 s = xfrm_ntohl(net_seq);
  if (!w) return;
  u32 pos = ring_position(0, r->seq, w);
  // pos must come from the old top, before bitmap_raise changes seq. The other branch relies on
  // the check having accepted the number, so that its distance is below w.
  if (s > r->seq) bitmap_raise(r, pos, s - r->seq, s, ring_position(0, s, w));
  else bit_set(r, ring_bit(pos, r->seq - s, w));
  notify_update(x);
}

int replay_bitmap_overflow(xfrm_state *x, struct skbuff *skb) {
  if (!type_has_sequence(x)) return 0;
  replay_state_esn *r = x->replay_esn;
  r->oseq++;
  XFRM_SKB_CB(skb)->seq.output.low = r->oseq;
  XFRM_SKB_CB(skb)->seq.output.hi = 0;
  if (r->oseq == 0 && !(x->props.extra_flags & XFRM_SA_XFLAG_OSEQ_MAY_WRAP)) {
    r->oseq = 0xffffffffu;
    return -EOVERFLOW;
  }
  notify_update(x);
  return 0;
}

// ---- extended sequence numbers -----------------------------------------------------------------

int replay_esn_check(xfrm_state *x, struct skbuff *, __be32 net_seq) {
  replay_state_esn *r = x->replay_esn;
  u32 w = r->replay_window;
  u32 s = xfrm_ntohl(net_seq);
  u32 top = r->seq;
  u32 bottom = top - w + 1;
  if (!w) return 0;
  // Outgoing counters are incremented before they are stamped, so number 0 of the first cycle is
  // not a valid number.
  if (!s && !r->seq_hi && top < w - 1) return -EINVAL;
  u32 d = top - s;
  // When the window lies within one cycle, a number above the top is new and one below the bottom
  // is taken to belong to the next cycle. When the window reaches back into the previous cycle,
  // just the gap between top and bottom is new. For the rest, top - s gives the distance even
  // across the wrap.
  if (top >= w - 1) {
    if (s > top || s < bottom) return 0;
  } else {
    if (s > top && s < bottom) return 0;
  }
  return bitmap_test_below(x, r, ring_position(r->seq_hi, top, w), d);
}

int replay_esn_recheck(xfrm_state *x, struct skbuff *skb, __be32 net_seq) {
  // The window may have moved since the high half was recorded in the packet. If the same low half
  // now maps to another cycle, the recorded value no longer fits and the packet counts as outside
  // the window.
  if (XFRM_SKB_CB(skb)->seq.input.hi != xfrm_htonl(xfrm_replay_seqhi(x, net_seq))) {
    x->stats.replay_window++;
    return -EINVAL;
  }
  return replay_esn_check(x, skb, net_seq);
}

void replay_esn_advance(xfrm_state *x, __be32 net_seq) {
  replay_state_esn *r = x->replay_esn;
  u32 w = r->replay_window;
  u32 s = xfrm_ntohl(net_seq);
  if (!w) return;
  u32 pos = ring_position(r->seq_hi, r->seq, w);
  u32 hi = xfrm_replay_seqhi(x, net_seq);
  // The signed difference is 1 for the next cycle and -1 for a late number of the previous one.
  // Both hi and pos are derived from the old seq, so they are computed before the window is
  // raised.
  s32 wrap = (s32)(hi - r->seq_hi);
  if ((wrap == 0 && s > r->seq) || wrap > 0) {
    u32 new_hi = wrap > 0 ? r->seq_hi + 1 : r->seq_hi;
    // The unsigned distance also holds across the wrap: from 0xfffffffe to 1 it is 3. bitmap_raise
    // stores the low half only, so the high half is set right after it.
    bitmap_raise(r, pos, s - r->seq, s, ring_position(new_hi, s, w));
    r->seq_hi = new_hi;
  } else {
    bit_set(r, ring_bit(pos, r->seq - s, w));
  }
  notify_update(x);
}

int replay_esn_overflow(xfrm_state *x, struct skbuff *skb) {
  if (!type_has_sequence(x)) return 0;
  replay_state_esn *r = x->replay_esn;
  r->oseq++;
  XFRM_SKB_CB(skb)->seq.output.low = r->oseq;
  XFRM_SKB_CB(skb)->seq.output.hi = r->oseq_hi;
  if (r->oseq == 0) {
    // After low half 0xffffffff the next packet carries low 0 with the high half raised, so the
    // value stamped above is replaced. If the high half wraps too, both are parked at their
    // maximum and later calls fail as well.
    r->oseq_hi++;
    XFRM_SKB_CB(skb)->seq.output.hi = r->oseq_hi;
    if (r->oseq_hi == 0) {
      r->oseq = r->oseq_hi = 0xffffffffu;
      return -EOVERFLOW;
    }
  }
  notify_update(x);
  return 0;
}

}  // namespace

const struct replay_ops replay_ops_legacy = {replay_legacy_advance, replay_legacy_check, replay_legacy_check,
                                             replay_legacy_notify, replay_legacy_overflow};
const struct replay_ops replay_ops_bitmap = {replay_bitmap_advance, replay_bitmap_check, replay_bitmap_check,
                                             replay_bitmap_notify, replay_bitmap_overflow};
const struct replay_ops replay_ops_esn = {replay_esn_advance, replay_esn_check, replay_esn_recheck,
                                          replay_esn_notify, replay_esn_overflow};

u32 xfrm_replay_seqhi(struct xfrm_state *x, __be32 net_seq) {
  replay_state_esn *r = x->replay_esn;
  if (!(x->props.flags & XFRM_STATE_ESN) || !r) return 0;
  u32 s = xfrm_ntohl(net_seq);
  u32 top = r->seq, w = r->replay_window;
  u32 bottom = top - w + 1;
  u32 hi = r->seq_hi;
  // With w = 64 and top 100 the bottom is 37, so a received 10 belongs to the next cycle. With top
  // 5 the bottom wraps to 0xffffffc6, so 0xfffffff0 belongs to the previous one.
  if (top >= w - 1) {
    if (s < bottom) hi++;
  } else {
    if (s >= bottom) hi--;
  }
  return hi;
}

int xfrm_init_replay(struct xfrm_state *x) {
  replay_state_esn *r = x->replay_esn;
  if (!r) {
    x->replay_ops = &replay_ops_legacy;
    return 0;
  }
  // Ring positions run up to replay_window - 1 and index 32-bit words, so a larger window would
  // reach past the bitmap.
  if (r->replay_window > r->bmp_len * 32) return -EINVAL;
  if (x->props.flags & XFRM_STATE_ESN) {
    // The high half is inferred from where a number lies relative to the window, which takes a
    // window of at least 1.
    if (r->replay_window == 0) return -EINVAL;
    x->replay_ops = &replay_ops_esn;
  } else {
    x->replay_ops = &replay_ops_bitmap;
  }
  return 0;
}
