// The IPsec policy database: exact and prefixed placement, the chain order,
// replacement, index generation, lookups, delete, flush, walks, lifetimes,
// hash doubling, the threshold re-layout and the per-socket option.
#include "net/net_namespace.h"
#include "net/skbuff.h"
#include "net/sock.h"
#include "net/socket.h"
#include "net/xfrm.h"
#include "nolvo/bottom_half.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/workqueue.h"
#include "../xfrm_internal.h"
#include "xfrm_test_util.h"

using namespace xfrm_test;

namespace {

const xfrm_mark no_mark = {0, 0};

// Inserts an out policy; the returned pointer stays valid while the database
// holds it.
xfrm_policy *add_out(ktest *t, const xfrm_selector &sel, u32 priority, int dir = XFRM_POLICY_OUT) {
  xfrm_policy *p = policy4(sel, priority);
  if (!p) return nullptr;
  int err = xfrm_policy_insert(dir, p, false);
  KT_EXPECT_EQ(t, err, 0);
  xfrm_pol_put(p);  // the database keeps its own
  return err ? nullptr : p;
}

void flush_all() { xfrm_policy_flush(&init_net, XFRM_POLICY_TYPE_MAIN, false); }

void policy_index_generation(ktest *t) {
  // Nothing has generated an index in this boot yet: direction 0 gets 8
  // (candidate 0 becomes 8), and each generation moves the shared generator
  // by 8.
  xfrm_policy *a = add_out(t, sel4(addr4(10, 0, 0, 1), 32, addr4(10, 0, 0, 2), 32), 1, XFRM_POLICY_IN);
  xfrm_policy *b = add_out(t, sel4(addr4(10, 0, 0, 3), 32, addr4(10, 0, 0, 4), 32), 1, XFRM_POLICY_OUT);
  xfrm_policy *c = add_out(t, sel4(addr4(10, 0, 0, 5), 32, addr4(10, 0, 0, 6), 32), 1, XFRM_POLICY_FWD);
  KT_ASSERT_TRUE(t, a && b && c);
  KT_EXPECT_EQ(t, a->index, 8u);
  KT_EXPECT_EQ(t, b->index, 9u);
  KT_EXPECT_EQ(t, c->index, 18u);
  flush_all();

  // An index the caller offers is kept when it names the policy's direction;
  // one naming another direction is replaced by a generated one, and the
  // policy is counted and flushed under its own direction.
  struct {
    int dir;
    u32 offered;
    bool kept;
  } const offers[] = {{XFRM_POLICY_OUT, 0x101, true}, {XFRM_POLICY_IN, 0x208, true}, {XFRM_POLICY_IN, 9, false},
                      {XFRM_POLICY_FWD, 0x300, false}};
  for (const auto &o : offers) {
    xfrm_policy *p = policy4(sel4(addr4(10, 0, 1, 1), 32, addr4(10, 0, 1, 2), 32), 1);
    KT_ASSERT_TRUE(t, p != nullptr);
    p->index = o.offered;
    KT_EXPECT_EQ(t, xfrm_policy_insert(o.dir, p, false), 0);
    bool ok = KT_EXPECT_EQ(t, p->index & 7, (u32)o.dir);
    ok &= KT_EXPECT_EQ(t, p->index == o.offered, o.kept);
    xfrm_pol_put(p);
    flush_all();
    xfrm_spd_info info;
    xfrm_spd_getinfo(&init_net, &info);
    ok &= KT_EXPECT_EQ(t, info.in_count + info.out_count + info.fwd_count, 0u);
    if (!ok) ktest_note("direction %d offered %#x", o.dir, o.offered);
  }
}

void policy_exact_or_prefixed(ktest *t) {
  xfrm_policy *exact = add_out(t, sel4(addr4(10, 1, 0, 1), 32, addr4(10, 2, 0, 1), 32), 5);
  xfrm_policy *prefixed = add_out(t, sel4(addr4(10, 1, 0, 0), 24, addr4(10, 2, 0, 1), 32), 5);
  KT_ASSERT_TRUE(t, exact && prefixed);
  KT_EXPECT_FALSE(t, list_empty(&exact->by_dst_link));
  KT_EXPECT_TRUE(t, list_empty(&exact->inexact_link));
  KT_EXPECT_FALSE(t, list_empty(&prefixed->inexact_link));
  xfrm_spd_info info;
  xfrm_spd_getinfo(&init_net, &info);
  KT_EXPECT_EQ(t, info.out_count, 2u);
  KT_EXPECT_EQ(t, info.index_mask, 7u);
  flush_all();
}

void policy_chain_order_and_replace(ktest *t) {
  // Same addresses (one chain), different ports: equal priorities keep the
  // insertion order, a lower priority number goes first.
  xfrm_selector s1 = sel4(addr4(10, 3, 0, 1), 32, addr4(10, 3, 0, 2), 32);
  xfrm_selector s2 = s1, s3 = s1;
  s2.dport = 0x5000, s2.dport_mask = 0xffff;
  s3.dport = 0x6000, s3.dport_mask = 0xffff;
  xfrm_policy *p1 = add_out(t, s1, 5);
  xfrm_policy *p2 = add_out(t, s2, 5);
  xfrm_policy *p3 = add_out(t, s3, 1);
  KT_ASSERT_TRUE(t, p1 && p2 && p3);
  KT_EXPECT_EQ(t, p3->by_dst_link.next, &p1->by_dst_link);
  KT_EXPECT_EQ(t, p1->by_dst_link.next, &p2->by_dst_link);

  // An equal policy exclusively: -EEXIST, nothing changes.
  xfrm_policy *dup = policy4(s1, 5);
  KT_EXPECT_EQ(t, xfrm_policy_insert(XFRM_POLICY_OUT, dup, true), -EEXIST);
  dup->walk_entry.dead = 1;
  xfrm_pol_put(dup);

  // Replacing: the successor keeps the index and the queued packets, the old
  // one dies. The moved queue's timer is due at once; the bare packet here has
  // no route to send it by, so the timer is taken back before softirqs run (a
  // tick inside the insert would otherwise run it).
  struct skbuff *skb = alloc_skb(64, GFP_KERNEL);
  KT_ASSERT_TRUE(t, skb != nullptr);
  __skb_queue_tail(&p1->hold_queue.packets, skb);
  xfrm_pol_hold(p1);
  u32 index = p1->index;
  local_bh_disable();
  xfrm_policy *n = add_out(t, s1, 5);
  bool armed = n && del_timer(&n->hold_queue.hold_timer);
  if (armed) xfrm_pol_put(n);  // the timer's reference
  local_bh_enable();
  KT_ASSERT_TRUE(t, n != nullptr);
  KT_EXPECT_TRUE(t, armed);
  KT_EXPECT_EQ(t, skb_queue_len(&n->hold_queue.packets), 1u);
  KT_EXPECT_EQ(t, n->index, index);
  KT_EXPECT_EQ(t, (int)p1->walk_entry.dead, 1);
  KT_EXPECT_TRUE(t, skb_queue_empty(&p1->hold_queue.packets));
  KT_EXPECT_EQ(t, n->hold_queue.timeout, 10ul);
  KT_EXPECT_EQ(t, p3->by_dst_link.next, &n->by_dst_link);
  xfrm_pol_put(p1);
  xfrm_spd_info info;
  xfrm_spd_getinfo(&init_net, &info);
  KT_EXPECT_EQ(t, info.out_count, 3u);
  flush_all();
}

void policy_lookups_and_delete(ktest *t) {
  xfrm_selector exact = sel4(addr4(10, 4, 0, 1), 32, addr4(10, 4, 0, 2), 32);
  xfrm_selector coarse = sel4(addr4(10, 4, 0, 0), 16, addr4(0, 0, 0, 0), 0);
  xfrm_policy *a = add_out(t, exact, 3);
  xfrm_policy *b = add_out(t, coarse, 3);
  KT_ASSERT_TRUE(t, a && b);
  int err = 1;
  xfrm_policy *f = xfrm_policy_bysel_ctx(&init_net, &no_mark, 0, 0, XFRM_POLICY_OUT, &exact, nullptr, false, &err);
  KT_EXPECT_EQ(t, f, a);
  KT_EXPECT_EQ(t, err, 0);
  if (f) xfrm_pol_put(f);
  f = xfrm_policy_bysel_ctx(&init_net, &no_mark, 0, 0, XFRM_POLICY_IN, &exact, nullptr, false, &err);
  KT_EXPECT_TRUE(t, f == nullptr);
  xfrm_mark other = {1, 1};
  f = xfrm_policy_bysel_ctx(&init_net, &other, 0, 0, XFRM_POLICY_OUT, &exact, nullptr, false, &err);
  KT_EXPECT_TRUE(t, f == nullptr);

  // By index: the direction must match the index's low bits.
  f = xfrm_policy_byid(&init_net, &no_mark, 0, 0, XFRM_POLICY_IN, b->index, false, &err);
  KT_EXPECT_TRUE(t, f == nullptr);
  KT_EXPECT_EQ(t, err, -ENOENT);
  f = xfrm_policy_byid(&init_net, &no_mark, 0, 0, XFRM_POLICY_OUT, b->index, false, &err);
  KT_EXPECT_EQ(t, f, b);
  if (f) xfrm_pol_put(f);

  // Deleting through the prefixed path, then again.
  f = xfrm_policy_bysel_ctx(&init_net, &no_mark, 0, 0, XFRM_POLICY_OUT, &coarse, nullptr, true, &err);
  KT_ASSERT_TRUE(t, f == b);
  KT_EXPECT_EQ(t, (int)f->walk_entry.dead, 1);
  KT_EXPECT_EQ(t, xfrm_policy_delete(f, XFRM_POLICY_OUT), -ENOENT);
  xfrm_pol_put(f);
  xfrm_pol_hold(a);
  KT_EXPECT_EQ(t, xfrm_policy_delete(a, XFRM_POLICY_OUT), 0);
  KT_EXPECT_EQ(t, xfrm_policy_delete(a, XFRM_POLICY_OUT), -ENOENT);
  xfrm_pol_put(a);
  KT_EXPECT_EQ(t, xfrm_policy_flush(&init_net, XFRM_POLICY_TYPE_MAIN, false), -ESRCH);
}

void policy_prefixed_positions(ktest *t) {
  // Three prefixed policies of priority 5 and one of 2: positions follow the
  // chain order, and a later equal priority gets a larger position.
  xfrm_policy *a = add_out(t, sel4(addr4(10, 5, 0, 0), 24, addr4(0, 0, 0, 0), 0), 5);
  xfrm_policy *b = add_out(t, sel4(addr4(10, 6, 0, 0), 24, addr4(0, 0, 0, 0), 0), 5);
  xfrm_policy *c = add_out(t, sel4(addr4(10, 7, 0, 0), 8, addr4(10, 8, 0, 1), 32), 5);
  xfrm_policy *d = add_out(t, sel4(addr4(10, 9, 0, 0), 16, addr4(0, 0, 0, 0), 0), 2);
  KT_ASSERT_TRUE(t, a && b && c && d);
  KT_EXPECT_EQ(t, d->position, 0u);
  KT_EXPECT_EQ(t, a->position, 1u);
  KT_EXPECT_EQ(t, b->position, 2u);
  KT_EXPECT_EQ(t, c->position, 3u);
  flush_all();
}

struct walk_log {
  xfrm_policy *seen[8];
  int n;
  int fail_at;
};

int walk_cb(xfrm_policy *p, int dir, int seq, void *data) {
  walk_log *log = (walk_log *)data;
  if (log->n == log->fail_at) {
    log->fail_at = -1;
    return -EMSGSIZE;
  }
  if (log->n < 8) log->seen[log->n] = p;
  log->n++;
  return 0;
}

void policy_walks(ktest *t) {
  struct xfrm_policy_walk w;
  walk_log log = {{}, 0, -1};
  xfrm_policy_walk_init(&w, XFRM_POLICY_TYPE_MAIN);
  KT_EXPECT_EQ(t, xfrm_policy_walk(&init_net, &w, walk_cb, &log), -ENOENT);
  // Only main (0), sub (1) and any (255) are policy types.
  const u8 bad_types[] = {2, 7};
  for (u8 bad : bad_types) {
    xfrm_policy_walk_init(&w, bad);
    KT_EXPECT_EQ(t, xfrm_policy_walk(&init_net, &w, walk_cb, &log), -EINVAL);
  }

  xfrm_policy *p[4];
  for (int i = 0; i < 4; i++) p[i] = add_out(t, sel4(addr4(10, 10, 0, (u8)(i + 1)), 32, addr4(10, 11, 0, 1), 32), 1);
  // Newest first; the callback fails on the third and the walk resumes there.
  xfrm_policy_walk_init(&w, XFRM_POLICY_TYPE_ANY);
  log = {{}, 0, 2};
  KT_EXPECT_EQ(t, xfrm_policy_walk(&init_net, &w, walk_cb, &log), -EMSGSIZE);
  KT_EXPECT_EQ(t, log.n, 2);
  KT_EXPECT_EQ(t, xfrm_policy_walk(&init_net, &w, walk_cb, &log), 0);
  KT_EXPECT_EQ(t, log.n, 4);
  KT_EXPECT_EQ(t, log.seen[0], p[3]);
  KT_EXPECT_EQ(t, log.seen[2], p[1]);
  KT_EXPECT_EQ(t, log.seen[3], p[0]);
  // A finished cursor returns 0 without visiting anything.
  KT_EXPECT_EQ(t, xfrm_policy_walk(&init_net, &w, walk_cb, &log), 0);
  KT_EXPECT_EQ(t, log.n, 4);
  xfrm_policy_walk_done(&w, &init_net);
  // Sub policies are not walked as main ones.
  xfrm_policy_walk_init(&w, XFRM_POLICY_TYPE_SUB);
  KT_EXPECT_EQ(t, xfrm_policy_walk(&init_net, &w, walk_cb, &log), -ENOENT);
  flush_all();
}

void policy_lifetimes(ktest *t) {
  recorder rec;
  recorder_start(&rec, true);
  // Soft: the first check (1 s after insertion) finds the soft time passed.
  xfrm_policy *soft = add_out(t, sel4(addr4(10, 12, 0, 1), 32, addr4(10, 12, 0, 2), 32), 1);
  xfrm_policy *hard = add_out(t, sel4(addr4(10, 12, 0, 3), 32, addr4(10, 12, 0, 4), 32), 1);
  KT_ASSERT_TRUE(t, soft && hard);
  soft->limits.soft_add_seconds = 10;
  soft->usage.added_at -= 20;
  hard->limits.hard_add_seconds = 5;
  hard->usage.added_at -= 10;
  xfrm_pol_hold(hard);
  KT_EXPECT_TRUE(t, wait_count(&rec.policy_soft, 1, 60));
  KT_EXPECT_TRUE(t, wait_count(&rec.policy_hard, 1, 60));
  KT_EXPECT_EQ(t, (int)hard->walk_entry.dead, 1);
  KT_EXPECT_EQ(t, (int)soft->walk_entry.dead, 0);
  // The soft policy is checked again 30 s later, not at once.
  KT_EXPECT_TRUE(t, timer_pending(&soft->lifetime_timer));
  KT_EXPECT_GT(t, (long)(soft->lifetime_timer.expires - jiffies), 20L * HZ);
  xfrm_pol_put(hard);
  recorder_stop(&rec);
  flush_all();
}

void policy_hash_doubling(ktest *t) {
  xfrm_policy *p[12];
  for (int i = 0; i < 12; i++) p[i] = add_out(t, sel4(addr4(10, 13, 1, (u8)i), 32, addr4(10, 13, 2, 1), 32), 1);
  xfrm_policy_flush_work(&init_net);
  struct ipsec_namespace_state *ns = ipsec_net(&init_net);
  KT_EXPECT_EQ(t, ns->policy_by_dst[XFRM_POLICY_OUT].mask, 15u);
  xfrm_spd_info info;
  xfrm_spd_getinfo(&init_net, &info);
  KT_EXPECT_EQ(t, info.index_mask, 15u);
  for (int i = 0; i < 12; i++) {
    int err;
    xfrm_policy *f = xfrm_policy_bysel_ctx(&init_net, &no_mark, 0, 0, XFRM_POLICY_OUT, &p[i]->selector, nullptr,
                                           false, &err);
    KT_EXPECT_EQ(t, f, p[i]);
    if (f) xfrm_pol_put(f);
    f = xfrm_policy_byid(&init_net, &no_mark, 0, 0, XFRM_POLICY_OUT, p[i]->index, false, &err);
    KT_EXPECT_EQ(t, f, p[i]);
    if (f) xfrm_pol_put(f);
  }
  flush_all();
}

void policy_threshold_relayout(ktest *t) {
  xfrm_selector s24 = sel4(addr4(10, 14, 0, 0), 24, addr4(10, 15, 0, 1), 32);
  xfrm_selector s16 = sel4(addr4(10, 14, 0, 0), 16, addr4(10, 15, 0, 1), 32);
  xfrm_policy *a = add_out(t, s24, 1);
  xfrm_policy *b = add_out(t, s16, 1);
  xfrm_policy *in = add_out(t, sel4(addr4(10, 15, 0, 1), 32, addr4(10, 14, 0, 0), 24), 1, XFRM_POLICY_IN);
  KT_ASSERT_TRUE(t, a && b && in);
  // Outbound destinations are hashed from /24 on: the /24 policy becomes
  // exact, the /16 stays prefixed; inbound swaps the two thresholds.
  xfrm_policy_set_thresholds(&init_net, 24, 32, 128, 128);
  xfrm_policy_flush_work(&init_net);
  KT_EXPECT_FALSE(t, list_empty(&a->by_dst_link));
  KT_EXPECT_TRUE(t, list_empty(&a->inexact_link));
  KT_EXPECT_FALSE(t, list_empty(&b->inexact_link));
  KT_EXPECT_TRUE(t, list_empty(&in->inexact_link));
  const xfrm_selector *sels[] = {&s24, &s16};
  xfrm_policy *want[] = {a, b};
  for (int i = 0; i < 2; i++) {
    int err;
    xfrm_policy *f = xfrm_policy_bysel_ctx(&init_net, &no_mark, 0, 0, XFRM_POLICY_OUT, sels[i], nullptr, false, &err);
    KT_EXPECT_EQ(t, f, want[i]);
    if (f) xfrm_pol_put(f);
  }
  xfrm_policy_set_thresholds(&init_net, 32, 32, 128, 128);
  xfrm_policy_flush_work(&init_net);
  KT_EXPECT_FALSE(t, list_empty(&a->inexact_link));
  KT_EXPECT_FALSE(t, list_empty(&in->inexact_link));
  flush_all();
}

// What the test key manager compiles the option into.
xfrm_policy *compiled;
int compiled_dir;
xfrm_policy *compile_fixed(struct sock *, int, u8 *, int, int *dir) {
  *dir = compiled_dir;
  return compiled;
}

void policy_socket_option(ktest *t) {
  struct socket *s = nullptr;
  KT_ASSERT_EQ(t, sock_create_kern(&init_net, 2, 2, 0, &s), 0);
  u8 buf[16] = {};
  sockopt_value v;
  v.kernel = buf;
  v.is_kernel = true;
  // No key manager compiles the option.
  KT_EXPECT_EQ(t, s->ops->setsockopt(s, 0, 17, v, sizeof(buf)), -EINVAL);
  KT_EXPECT_EQ(t, s->ops->setsockopt(s, 0, 16, v, sizeof(buf)), -EINVAL);
  KT_EXPECT_EQ(t, xfrm_user_policy(s->sk, 17, buf, 4097, true), -EMSGSIZE);
  KT_EXPECT_EQ(t, xfrm_user_policy(s->sk, 17, buf, -1, true), -EMSGSIZE);

  // A socket policy is counted apart and cleared by an empty option.
  xfrm_policy *p = policy4(sel4(addr4(10, 16, 0, 1), 32, addr4(10, 16, 0, 2), 32), 0);
  KT_ASSERT_TRUE(t, p != nullptr);
  socket_policy_insert(s->sk, XFRM_POLICY_OUT, p);
  xfrm_pol_put(p);
  xfrm_spd_info info;
  xfrm_spd_getinfo(&init_net, &info);
  KT_EXPECT_EQ(t, info.out_sock_count, 1u);
  KT_EXPECT_EQ(t, info.out_count, 0u);
  KT_EXPECT_EQ(t, p->index & 7, 4u);
  KT_EXPECT_EQ(t, xfrm_user_policy(s->sk, 17, nullptr, 0, true), 0);
  KT_EXPECT_TRUE(t, s->sk->xfrm_policy[1] == nullptr);
  xfrm_spd_getinfo(&init_net, &info);
  KT_EXPECT_EQ(t, info.out_sock_count, 0u);

  // A key manager's answer: the direction it names gets the policy (none
  // clears it); a socket has no forward policy.
  recorder rec;
  recorder_start(&rec, true);
  rec.km.compile_policy = compile_fixed;
  struct {
    int dir;
    bool with_policy;
    int want;
    unsigned int in_count, out_count;
    u8 template_count;
  } const rows[] = {
      {XFRM_POLICY_IN, true, 0, 1, 0, 0},
      {XFRM_POLICY_OUT, true, 0, 1, 1, 0},
      {XFRM_POLICY_OUT, false, 0, 1, 0, 0},
      {XFRM_POLICY_FWD, true, -EINVAL, 1, 0, 0},
      {-ENOBUFS, false, -ENOBUFS, 1, 0, 0},
      // More templates than a policy holds: refused, the old policy stays.
      {XFRM_POLICY_IN, true, -EINVAL, 1, 0, XFRM_MAX_DEPTH + 1},
  };
  for (const auto &r : rows) {
    xfrm_policy *held = s->sk->xfrm_policy[XFRM_POLICY_IN];
    compiled = r.with_policy ? policy4(sel4(addr4(10, 17, 0, 1), 32, addr4(10, 17, 0, 2), 32), 0) : nullptr;
    if (compiled) compiled->template_count = r.template_count;
    compiled_dir = r.dir;
    bool ok = KT_EXPECT_EQ(t, xfrm_user_policy(s->sk, 17, buf, sizeof(buf), true), r.want);
    if (r.want == 0 && r.dir >= 0) ok &= KT_EXPECT_EQ(t, s->sk->xfrm_policy[r.dir], compiled);
    if (r.want < 0) ok &= KT_EXPECT_EQ(t, s->sk->xfrm_policy[XFRM_POLICY_IN], held);
    xfrm_spd_getinfo(&init_net, &info);
    ok &= KT_EXPECT_EQ(t, info.in_sock_count, r.in_count);
    ok &= KT_EXPECT_EQ(t, info.out_sock_count, r.out_count);
    ok &= KT_EXPECT_EQ(t, info.fwd_sock_count, 0u);
    if (!ok) ktest_note("direction %d", r.dir);
  }
  KT_EXPECT_TRUE(t, s->sk->rx_dst == nullptr);
  recorder_stop(&rec);

  // A child of the socket gets copies of its policies, counted apart and in
  // no lookup structure, with every template the policy counts.
  xfrm_policy *in = s->sk->xfrm_policy[XFRM_POLICY_IN];
  KT_ASSERT_TRUE(t, in != nullptr);
  in->templates[0].reqid = 41;
  in->templates[XFRM_MAX_DEPTH - 1].reqid = 46;
  const u8 counts[] = {2, XFRM_MAX_DEPTH};
  for (u8 count : counts) {
    in->template_count = count;
    struct socket *child = nullptr;
    KT_ASSERT_EQ(t, sock_create_kern(&init_net, 2, 2, 0, &child), 0);
    bool ok = KT_EXPECT_EQ(t, socket_policy_clone(child->sk, s->sk), 0);
    xfrm_policy *copy = child->sk->xfrm_policy[XFRM_POLICY_IN];
    ok &= KT_EXPECT_TRUE(t, copy != nullptr && copy != in);
    if (copy) {
      ok &= KT_EXPECT_EQ(t, copy->template_count, count);
      ok &= KT_EXPECT_EQ(t, copy->index, in->index);
      ok &= KT_EXPECT_EQ(t, copy->templates[0].reqid, 41u);
      ok &= KT_EXPECT_EQ(t, copy->templates[XFRM_MAX_DEPTH - 1].reqid, count >= XFRM_MAX_DEPTH ? 46u : 0u);
      ok &= KT_EXPECT_TRUE(t, list_empty(&copy->inexact_link) && list_empty(&copy->by_dst_link));
    }
    xfrm_spd_getinfo(&init_net, &info);
    ok &= KT_EXPECT_EQ(t, info.in_sock_count, 2u);
    if (!ok) ktest_note("template count %u", count);
    sock_release(child);
    xfrm_spd_getinfo(&init_net, &info);
    KT_EXPECT_EQ(t, info.in_sock_count, 1u);
  }
  in->template_count = 0;
  KT_EXPECT_EQ(t, xfrm_user_policy(s->sk, 17, nullptr, 0, true), 0);
  sock_release(s);
}


bool list_holds(const struct list_head *list, const xfrm_policy *p) {
  if (!list) return false;
  const xfrm_policy *q;
  list_for_each_entry(q, list, by_dst_link) if (q == p) return true;
  return false;
}

void policy_bins_and_trees(ktest *t) {
  // A /8 destination uses the any list (8 < 16), so a /32 source puts the
  // policy in the source tree.
  xfrm_policy *src_only = add_out(t, sel4(addr4(10, 0, 0, 0), 8, addr4(10, 60, 0, 1), 32), 1);
  // /24 destinations first, then a /16 that covers them: the nodes merge and
  // keep the order by priority, then position.
  xfrm_policy *p1 = add_out(t, sel4(addr4(10, 50, 1, 0), 24, addr4(0, 0, 0, 0), 0), 5);
  xfrm_policy *p2 = add_out(t, sel4(addr4(10, 50, 2, 0), 24, addr4(0, 0, 0, 0), 0), 5);
  xfrm_policy *p16 = add_out(t, sel4(addr4(10, 50, 0, 0), 16, addr4(0, 0, 0, 0), 0), 3);
  KT_ASSERT_TRUE(t, src_only && p1 && p2 && p16);
  struct policy_inexact_bin *bin = inexact_bin_lookup(&init_net, 0, XFRM_AF_INET, XFRM_POLICY_OUT, 0);
  KT_ASSERT_TRUE(t, bin != nullptr);
  inexact_candidates c;
  xfrm_address s = addr4(10, 60, 0, 1), d = addr4(10, 50, 1, 7);
  inexact_candidates_find(&c, bin, &s, &d);
  KT_EXPECT_TRUE(t, list_holds(c.lists[INEXACT_SRC], src_only));
  KT_EXPECT_TRUE(t, list_holds(c.lists[INEXACT_DST], p16));
  KT_EXPECT_TRUE(t, list_holds(c.lists[INEXACT_DST], p1));
  KT_EXPECT_TRUE(t, list_holds(c.lists[INEXACT_DST], p2));
  KT_EXPECT_FALSE(t, list_holds(c.lists[INEXACT_ANY], p1));
  if (c.lists[INEXACT_DST]) {
    struct list_head *first = c.lists[INEXACT_DST]->next;
    KT_EXPECT_EQ(t, first, &p16->by_dst_link);
    KT_EXPECT_EQ(t, first->next, &p1->by_dst_link);
    KT_EXPECT_EQ(t, first->next->next, &p2->by_dst_link);
  }
  // The flow's lookup takes the lowest priority number among them.
  xfrm_flow fl = {};
  fl.family = XFRM_AF_INET;
  fl.daddr = d;
  fl.saddr = s;
  xfrm_policy *f = policy_lookup_by_type(&init_net, 0, &fl, XFRM_AF_INET, XFRM_POLICY_OUT, 0);
  KT_EXPECT_EQ(t, f, src_only);
  if (f) xfrm_pol_put(f);
  flush_all();
  KT_EXPECT_TRUE(t, inexact_bin_lookup(&init_net, 0, XFRM_AF_INET, XFRM_POLICY_OUT, 0) == nullptr);

  // Deleting the last policy of a bin by selector removes the bin.
  xfrm_selector one = sel4(addr4(10, 70, 0, 0), 24, addr4(0, 0, 0, 0), 0);
  add_out(t, one, 1);
  KT_EXPECT_TRUE(t, inexact_bin_lookup(&init_net, 0, XFRM_AF_INET, XFRM_POLICY_OUT, 0) != nullptr);
  int err;
  f = xfrm_policy_bysel_ctx(&init_net, &no_mark, 0, 0, XFRM_POLICY_OUT, &one, nullptr, true, &err);
  KT_EXPECT_TRUE(t, f != nullptr);
  if (f) xfrm_pol_put(f);
  KT_EXPECT_TRUE(t, inexact_bin_lookup(&init_net, 0, XFRM_AF_INET, XFRM_POLICY_OUT, 0) == nullptr);

  // IPv6: a /40 destination uses the any list, a /48 gets a tree node.
  xfrm_selector s40, s48;
  memset(&s40, 0, sizeof(s40));
  s40.family = XFRM_AF_INET6;
  s40.daddr.bytes[0] = 0x20, s40.daddr.bytes[1] = 0x01, s40.daddr.bytes[5] = 0x01;
  s40.dst_prefix_len = 40;
  s48 = s40;
  s48.dst_prefix_len = 48;
  xfrm_policy *v40 = xfrm_policy_alloc(&init_net, GFP_KERNEL), *v48 = xfrm_policy_alloc(&init_net, GFP_KERNEL);
  v40->selector = s40, v40->family = XFRM_AF_INET6;
  v48->selector = s48, v48->family = XFRM_AF_INET6;
  KT_EXPECT_EQ(t, xfrm_policy_insert(XFRM_POLICY_OUT, v40, false), 0);
  KT_EXPECT_EQ(t, xfrm_policy_insert(XFRM_POLICY_OUT, v48, false), 0);
  xfrm_pol_put(v40);
  xfrm_pol_put(v48);
  bin = inexact_bin_lookup(&init_net, 0, XFRM_AF_INET6, XFRM_POLICY_OUT, 0);
  KT_ASSERT_TRUE(t, bin != nullptr);
  xfrm_address zero = {};
  inexact_candidates_find(&c, bin, &zero, &s48.daddr);
  KT_EXPECT_TRUE(t, list_holds(c.lists[INEXACT_ANY], v40));
  KT_EXPECT_TRUE(t, list_holds(c.lists[INEXACT_DST], v48));

  // A prefix longer than the address compares the whole address and nothing
  // behind it, as the selector match does.
  struct {
    xfrm_address a, behind;
  } x = {}, y = {};
  x.a.bytes[0] = y.a.bytes[0] = 0x20;
  x.behind.bytes[0] = 1;
  KT_EXPECT_EQ(t, policy_addr_delta(&x.a, &y.a, 200, XFRM_AF_INET6), 0);
  x.a.bytes[15] = 1;
  KT_EXPECT_EQ(t, policy_addr_delta(&x.a, &y.a, 200, XFRM_AF_INET6), 1);
  xfrm_selector s200 = s48;
  s200.saddr.bytes[0] = 0x20, s200.saddr.bytes[15] = 5;
  s200.src_prefix_len = 200;
  xfrm_policy *v200 = xfrm_policy_alloc(&init_net, GFP_KERNEL);
  v200->selector = s200, v200->family = XFRM_AF_INET6;
  KT_EXPECT_EQ(t, xfrm_policy_insert(XFRM_POLICY_OUT, v200, false), 0);
  xfrm_pol_put(v200);
  xfrm_address src = s200.saddr;
  inexact_candidates_find(&c, bin, &src, &s48.daddr);
  KT_EXPECT_TRUE(t, list_holds(c.lists[INEXACT_BOTH], v200));
  flush_all();
}

// Policies moved between prefix nodes when a shorter prefix swallows longer
// ones must lie inside the node that takes them.  A sound merge warns of
// nothing; policies whose recorded destination no longer matches the node
// they sit in are reported, once.
void policy_reinsert_invariant(ktest *t) {
  static ktest_capture_buffer<4096> log;
  const xfrm_address any = addr4(0, 0, 0, 0);
  // Source /24 under one destination, source /16 under another: merging the
  // destinations under a /16 widens the /24 source node before it takes the
  // /16 source's policy.
  xfrm_policy *a = add_out(t, sel4(addr4(10, 91, 1, 0), 24, addr4(172, 16, 5, 0), 24), 1);
  xfrm_policy *b = add_out(t, sel4(addr4(10, 91, 2, 0), 24, addr4(172, 16, 0, 0), 16), 2);
  KT_ASSERT_TRUE(t, a && b);
  log.start();
  xfrm_policy *wide = add_out(t, sel4(addr4(10, 91, 0, 0), 16, any, 0), 3);
  log.stop();
  KT_EXPECT_EQ(t, log.count("WARNING: "), 0u);
  struct policy_inexact_bin *bin = inexact_bin_lookup(&init_net, 0, XFRM_AF_INET, XFRM_POLICY_OUT, 0);
  KT_ASSERT_TRUE(t, bin && wide);
  inexact_candidates c;
  xfrm_address s = addr4(172, 16, 5, 9), d = addr4(10, 91, 2, 3);
  inexact_candidates_find(&c, bin, &s, &d);
  KT_EXPECT_TRUE(t, list_holds(c.lists[INEXACT_BOTH], a));
  KT_EXPECT_TRUE(t, list_holds(c.lists[INEXACT_BOTH], b));
  KT_EXPECT_TRUE(t, list_holds(c.lists[INEXACT_DST], wide));

  // Three /24 destinations whose policies were damaged after insertion: the
  // /16 reuses one node and merges the other two into it, and the two broken
  // moves give one warning.
  xfrm_policy *broken[3];
  for (u8 i = 0; i < 3; i++) {
    broken[i] = add_out(t, sel4(addr4(10, 92, (u8)(i + 1), 0), 24, any, 0), 5);
    KT_ASSERT_TRUE(t, broken[i] != nullptr);
  }
  for (xfrm_policy *p : broken) p->selector.daddr = addr4(192, 168, 0, 0);
  log.start();
  add_out(t, sel4(addr4(10, 92, 0, 0), 16, any, 0), 5);
  log.stop();
  KT_EXPECT_EQ(t, log.count("WARNING: "), 1u);
  flush_all();
  KT_EXPECT_TRUE(t, inexact_bin_lookup(&init_net, 0, XFRM_AF_INET, XFRM_POLICY_OUT, 0) == nullptr);
}

const ktest_case xfrm_policy_cases[] = {
    KTEST_CASE(policy_index_generation),
    KTEST_CASE(policy_exact_or_prefixed),
    KTEST_CASE(policy_chain_order_and_replace),
    KTEST_CASE(policy_lookups_and_delete),
    KTEST_CASE(policy_prefixed_positions),
    KTEST_CASE(policy_walks),
    KTEST_CASE(policy_lifetimes),
    KTEST_CASE(policy_hash_doubling),
    KTEST_CASE(policy_threshold_relayout),
    KTEST_CASE(policy_socket_option),
    KTEST_CASE(policy_bins_and_trees),
    KTEST_CASE(policy_reinsert_invariant),
};

}  // namespace

KTEST_SUITE(xfrm_policy, xfrm_policy_cases);
