// Replay protection: the legacy 32-bit window, a 128-bit bitmap window, the
// extended sequence numbers across a 2^32 wrap, windows whose size does not
// divide 2^32, outbound overflow, and the throttling of sequence events.
#include "net/net_namespace.h"
#include "net/skbuff.h"
#include "net/xfrm.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/slab.h"
#include "xfrm_test_util.h"

using namespace xfrm_test;

namespace {

constexpr __be32 net32(u32 v) { return __builtin_bswap32(v); }

const xfrm_type seq_type = {"test-seq", nullptr, IPPROTO_ESP_XFRM, XFRM_TYPE_REPLAY_PROT, nullptr,
                            nullptr, nullptr, nullptr, nullptr, nullptr};

xfrm_state *replay_state_new(unsigned int window_bits, bool esn) {
  xfrm_state *x = xfrm_state_alloc(&init_net);
  if (!x) return nullptr;
  x->type = &seq_type;
  if (window_bits) {
    unsigned int words = (window_bits + 31) / 32;
    x->replay_esn = (replay_state_esn *)kzalloc(sizeof(replay_state_esn) + words * 4, GFP_KERNEL);
    x->replay_prev_esn = (replay_state_esn *)kzalloc(sizeof(replay_state_esn) + words * 4, GFP_KERNEL);
    x->replay_esn->bmp_len = x->replay_prev_esn->bmp_len = words;
    x->replay_esn->replay_window = x->replay_prev_esn->replay_window = window_bits;
    if (esn) x->props.flags |= XFRM_STATE_ESN;
  } else {
    x->props.replay_window = 32;
  }
  return x;
}

void replay_state_drop(xfrm_state *x) {
  x->type = nullptr;
  x->km.kind = XFRM_STATE_DEAD;
  xfrm_state_put(x);
  xfrm_flush_gc();
}

// Checks then, when accepted, advances: what the receive path does.
int receive(xfrm_state *x, u32 seq) {
  int err = x->replay_ops->check(x, nullptr, net32(seq));
  if (!err) x->replay_ops->advance(x, net32(seq));
  return err;
}

struct step {
  u32 seq;
  int want;
};

void run_steps(ktest *t, xfrm_state *x, const step *steps, unsigned int n) {
  for (unsigned int i = 0; i < n; i++) {
    int got = receive(x, steps[i].seq);
    if (!KT_EXPECT_EQ(t, got, steps[i].want)) ktest_note("step %u: sequence %u", i, steps[i].seq);
  }
}

void replay_legacy_window(ktest *t) {
  xfrm_state *x = replay_state_new(0, false);
  KT_ASSERT_EQ(t, xfrm_init_replay(x), 0);
  KT_EXPECT_EQ(t, x->replay_ops, &replay_ops_legacy);
  const step steps[] = {
      {0, -EINVAL}, {1, 0}, {1, -EINVAL}, {5, 0}, {3, 0}, {3, -EINVAL}, {2, 0},
      {40, 0},      {8, -EINVAL} /* 32 below the top: outside the window */, {9, 0}, {9, -EINVAL},
  };
  run_steps(t, x, steps, ARRAY_SIZE(steps));
  KT_EXPECT_EQ(t, x->stats.replay, 3u);
  KT_EXPECT_EQ(t, x->stats.replay_window, 1u);
  KT_EXPECT_EQ(t, x->replay.seq, 40u);
  replay_state_drop(x);
}

void replay_bitmap_window(ktest *t) {
  xfrm_state *x = replay_state_new(128, false);
  KT_ASSERT_EQ(t, xfrm_init_replay(x), 0);
  KT_EXPECT_EQ(t, x->replay_ops, &replay_ops_bitmap);
  const step steps[] = {
      {0, -EINVAL}, {1, 0},   {100, 0},      {2, 0},   {2, -EINVAL}, {100, -EINVAL}, {200, 0},
      {73, 0},      {72, -EINVAL}, {199, 0}, {500, 0}, {373, 0},     {372, -EINVAL}, {373, -EINVAL},
  };
  run_steps(t, x, steps, ARRAY_SIZE(steps));
  KT_EXPECT_EQ(t, x->replay_esn->seq, 500u);
  KT_EXPECT_EQ(t, x->stats.replay_window, 2u);
  KT_EXPECT_EQ(t, x->stats.replay, 3u);
  replay_state_drop(x);
  // A window wider than its bitmap is refused.
  xfrm_state *y = replay_state_new(64, false);
  y->replay_esn->replay_window = 65;
  KT_EXPECT_EQ(t, xfrm_init_replay(y), -EINVAL);
  replay_state_drop(y);
}

void replay_esn_wrap(ktest *t) {
  xfrm_state *x = replay_state_new(128, true);
  KT_ASSERT_EQ(t, xfrm_init_replay(x), 0);
  KT_EXPECT_EQ(t, x->replay_ops, &replay_ops_esn);
  replay_state_esn *r = x->replay_esn;
  // The window's top sits just below the 2^32 wrap, in the first block.
  r->seq = 0xfffffff0u;
  r->bitmap[111 / 32] |= 1u << (111 % 32);  // the top's own bit: (top - 1) mod 128
  // Low numbers after a high top belong to the next block.
  KT_EXPECT_EQ(t, xfrm_replay_seqhi(x, net32(5)), 1u);
  KT_EXPECT_EQ(t, receive(x, 5), 0);
  KT_EXPECT_EQ(t, r->seq_hi, 1u);
  KT_EXPECT_EQ(t, r->seq, 5u);
  // The window now spans both blocks: just below the wrap is still inside.
  KT_EXPECT_EQ(t, xfrm_replay_seqhi(x, net32(0xfffffff8u)), 0u);
  KT_EXPECT_EQ(t, receive(x, 0xfffffff8u), 0);
  KT_EXPECT_EQ(t, receive(x, 0xfffffff8u), -EINVAL);
  KT_EXPECT_EQ(t, receive(x, 0xfffffff0u), -EINVAL);
  KT_EXPECT_EQ(t, receive(x, 3), 0);
  KT_EXPECT_EQ(t, receive(x, 5), -EINVAL);
  KT_EXPECT_EQ(t, x->stats.replay, 3u);
  KT_EXPECT_EQ(t, r->seq_hi, 1u);
  KT_EXPECT_EQ(t, r->seq, 5u);
  // The recheck refuses a packet whose stored high half is stale.
  struct skbuff *skb = alloc_skb(64, GFP_KERNEL);
  KT_ASSERT_TRUE(t, skb != nullptr);
  XFRM_SKB_CB(skb)->seq.input.hi = net32(0);
  KT_EXPECT_EQ(t, x->replay_ops->recheck(x, skb, net32(7)), -EINVAL);
  XFRM_SKB_CB(skb)->seq.input.hi = net32(1);
  KT_EXPECT_EQ(t, x->replay_ops->recheck(x, skb, net32(7)), 0);
  kfree_skb(skb);
  replay_state_drop(x);
  xfrm_state *z = replay_state_new(128, true);
  z->replay_esn->replay_window = 0;
  KT_EXPECT_EQ(t, xfrm_init_replay(z), -EINVAL);
  replay_state_drop(z);
}

// A window whose size does not divide 2^32 keeps a duplicate out at its
// first packets and across the wrap of the extended numbers.
void replay_uneven_window(ktest *t) {
  const struct {
    unsigned int window;
    bool esn;
    u32 top;  // the top already received (with its bit), in the first block
    step steps[6];
  } cases[] = {
      {100, false, 0, {{1, 0}, {1, -EINVAL}, {50, 0}, {50, -EINVAL}, {1, -EINVAL}, {2, 0}}},
      {100, true, 0, {{1, 0}, {1, -EINVAL}, {7, 0}, {7, -EINVAL}, {2, 0}, {2, -EINVAL}}},
      {100, true, 0xffffffffu,
       {{1, 0}, {1, -EINVAL}, {0xffffffffu, -EINVAL}, {0xfffffffeu, 0}, {0xfffffffeu, -EINVAL}, {0, 0}}},
      {96, true, 0xfffffff0u, {{3, 0}, {3, -EINVAL}, {0xfffffff0u, -EINVAL}, {0xfffffff5u, 0}, {0xfffffff5u, -EINVAL},
                               {2, 0}}},
  };
  for (const auto &c : cases) {
    xfrm_state *x = replay_state_new(c.window, c.esn);
    KT_ASSERT_EQ(t, xfrm_init_replay(x), 0);
    if (c.top) {
      x->replay_esn->seq = c.top;
      u32 b = (c.top - 1) % c.window;
      x->replay_esn->bitmap[b / 32] |= 1u << (b % 32);
    }
    ktest_note("window %u%s from %u", c.window, c.esn ? " with extended numbers" : "", c.top);
    run_steps(t, x, c.steps, ARRAY_SIZE(c.steps));
    replay_state_drop(x);
  }
}

void replay_overflow(ktest *t) {
  struct skbuff *skb = alloc_skb(64, GFP_KERNEL);
  KT_ASSERT_TRUE(t, skb != nullptr);
  xfrm_state *x = replay_state_new(0, false);
  xfrm_init_replay(x);
  KT_EXPECT_EQ(t, x->replay_ops->overflow(x, skb), 0);
  KT_EXPECT_EQ(t, XFRM_SKB_CB(skb)->seq.output.low, 1u);
  x->replay.oseq = 0xffffffffu;
  KT_EXPECT_EQ(t, x->replay_ops->overflow(x, skb), -EOVERFLOW);
  KT_EXPECT_EQ(t, x->replay.oseq, 0xffffffffu);
  x->props.extra_flags |= XFRM_SA_XFLAG_OSEQ_MAY_WRAP;
  KT_EXPECT_EQ(t, x->replay_ops->overflow(x, skb), 0);
  KT_EXPECT_EQ(t, x->replay.oseq, 0u);
  replay_state_drop(x);

  xfrm_state *e = replay_state_new(64, true);
  xfrm_init_replay(e);
  e->replay_esn->oseq = 0xffffffffu;
  KT_EXPECT_EQ(t, e->replay_ops->overflow(e, skb), 0);
  KT_EXPECT_EQ(t, XFRM_SKB_CB(skb)->seq.output.low, 0u);
  KT_EXPECT_EQ(t, XFRM_SKB_CB(skb)->seq.output.hi, 1u);
  e->replay_esn->oseq = e->replay_esn->oseq_hi = 0xffffffffu;
  KT_EXPECT_EQ(t, e->replay_ops->overflow(e, skb), -EOVERFLOW);
  replay_state_drop(e);
  kfree_skb(skb);
}

void replay_event_throttling(ktest *t) {
  recorder rec;
  recorder_start(&rec, true);
  struct ipsec_namespace_state *ns = ipsec_net(&init_net);
  xfrm_state *x = replay_state_new(0, false);
  xfrm_init_replay(x);
  x->replay_max_diff = 4;
  // Nobody listens: no events at all.
  receive(x, 10);
  KT_EXPECT_EQ(t, rec.aevents, 0);
  x->replay_prev = x->replay;  // as if 10 had been reported
  ns->km_event_listeners = true;
  // Moves below the threshold stay quiet; reaching it sends an update.
  receive(x, 11);
  KT_EXPECT_EQ(t, rec.aevents, 0);
  receive(x, 14);
  KT_EXPECT_EQ(t, rec.aevents, 1);
  KT_EXPECT_EQ(t, rec.last_aevent, XFRM_AE_UPDATE);
  // A timeout with nothing changed only marks the event as deferred; the
  // next small move then goes out as a timeout event.
  x->replay_ops->notify(x, XFRM_AE_TIMEOUT);
  KT_EXPECT_EQ(t, rec.aevents, 1);
  KT_EXPECT_TRUE(t, x->replay_flags & XFRM_REPLAY_FLAG_DEFERRED);
  receive(x, 15);
  KT_EXPECT_EQ(t, rec.aevents, 2);
  KT_EXPECT_EQ(t, rec.last_aevent, XFRM_AE_TIMEOUT);
  ns->km_event_listeners = false;
  recorder_stop(&rec);
  replay_state_drop(x);
}

const ktest_case xfrm_replay_cases[] = {
    KTEST_CASE(replay_legacy_window),
    KTEST_CASE(replay_bitmap_window),
    KTEST_CASE(replay_esn_wrap),
    KTEST_CASE(replay_uneven_window),
    KTEST_CASE(replay_overflow),
    KTEST_CASE(replay_event_throttling),
};

}  // namespace

KTEST_SUITE(xfrm_replay, xfrm_replay_cases);
