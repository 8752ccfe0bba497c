// Congestion control: the registry's refusals and messages, keys and
// names, the allowed list and the namespace default, the per-socket
// choice, and the growth arithmetic of slow start, additive increase and
// Reno.
#include "net/dst.h"
#include "net/rtnetlink.h"
#include "net/socket.h"
#include "net/tcp_cong.h"
#include "net/tcp_cubic.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/jhash.h"
#include "nolvo/sched/task.h"
#include "nolvo/sprintf.h"
#include "nolvo/user_namespace.h"
#include "nolvo/string.h"

namespace {

u32 ss_one(struct sock *sk) { return 2; }
void avoid_one(struct sock *sk, u32 ack, u32 acked) {}
u32 undo_one(struct sock *sk) { return 2; }
void control_one(struct sock *sk, const struct rate_sample *rs) {}

struct tcp_congestion_ops make_ops(const char *name, u32 flags) {
  struct tcp_congestion_ops ops = {};
  strscpy(ops.name, name, sizeof(ops.name));
  ops.flags = flags;
  ops.ssthresh = ss_one;
  ops.cong_avoid = avoid_one;
  ops.undo_cwnd = undo_one;
  return ops;
}

struct socket *tcp_socket(struct net_namespace *net) {
  struct socket *sock = nullptr;
  if (sock_create_kern(net, AF_INET, SOCK_STREAM, 0, &sock)) return nullptr;
  return sock;
}

void t_registry(struct ktest *t) {
  struct {
    const char *name;
    bool no_ssthresh, no_undo, no_avoid, control;
    int want;
  } cases[] = {
      {"kt_nossthresh", true, false, false, false, -EINVAL},
      {"kt_noundo", false, true, false, false, -EINVAL},
      {"kt_noavoid", false, false, true, false, -EINVAL},
      {"kt_control", false, false, true, true, 0},  // cong_control stands in for cong_avoid
  };
  for (const auto &c : cases) {
    struct tcp_congestion_ops ops = make_ops(c.name, 0);
    if (c.no_ssthresh) ops.ssthresh = nullptr;
    if (c.no_undo) ops.undo_cwnd = nullptr;
    if (c.no_avoid) ops.cong_avoid = nullptr;
    if (c.control) ops.cong_control = control_one;
    ktest_capture_buffer<512> cap;
    cap.start();
    int r = tcp_register_congestion_control(&ops);
    cap.stop();
    KT_EXPECT_EQ(t, r, c.want);
    char msg[64];
    snprintf(msg, sizeof(msg), "TCP: %s does not implement required ops", c.name);
    KT_EXPECT_EQ(t, cap.has(msg), c.want != 0);
    if (r == 0) {
      KT_EXPECT_TRUE(t, tcp_ca_find(c.name) == &ops);
      tcp_unregister_congestion_control(&ops);
      KT_EXPECT_TRUE(t, tcp_ca_find(c.name) == nullptr);
    }
  }
  // One name, one key: a second record of the same name is refused.
  struct tcp_congestion_ops a = make_ops("kt_dup", 0), b = make_ops("kt_dup", 0);
  KT_ASSERT_EQ(t, tcp_register_congestion_control(&a), 0);
  ktest_capture_buffer<512> cap;
  cap.start();
  KT_EXPECT_EQ(t, tcp_register_congestion_control(&b), -EEXIST);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("TCP: kt_dup already registered or non-unique key"));
  // The key is lookup3 over the whole name field, seeded with the name's length.
  KT_EXPECT_EQ(t, a.key, jhash(a.name, 16, 6));
  KT_EXPECT_NE(t, a.key, 0u);
  KT_EXPECT_TRUE(t, tcp_ca_find_key(a.key) == &a);
  char name[TCP_CA_NAME_MAX];
  KT_EXPECT_TRUE(t, tcp_ca_get_name_by_key(a.key, name) != nullptr);
  KT_EXPECT_STREQ(t, name, "kt_dup");
  bool ecn = true;
  KT_EXPECT_EQ(t, tcp_ca_get_key_by_name(&init_net, "kt_dup", &ecn), a.key);
  KT_EXPECT_FALSE(t, ecn);
  KT_EXPECT_EQ(t, tcp_ca_get_key_by_name(&init_net, "kt_nosuch", &ecn), 0u);
  tcp_unregister_congestion_control(&a);
  KT_EXPECT_TRUE(t, tcp_ca_get_name_by_key(a.key, name) == nullptr);
  // CUBIC is the default of a new socket.
  struct socket *sock = tcp_socket(&init_net);
  KT_ASSERT_TRUE(t, sock != nullptr);
  KT_EXPECT_TRUE(t, tcp_ca_ops(sock->sk) == &cubictcp);
  sock_release(sock);
}

void t_allowed_and_choice(struct ktest *t) {
  struct tcp_congestion_ops ops = make_ops("kt_restricted", 0);
  KT_ASSERT_EQ(t, tcp_register_congestion_control(&ops), 0);
  char buf[128], before[128];
  tcp_get_allowed_congestion_control(before, sizeof(before));
  tcp_get_available_congestion_control(buf, sizeof(buf));
  KT_EXPECT_TRUE(t, strstr(buf, "reno") == buf);  // registration order
  KT_EXPECT_TRUE(t, strstr(buf, " kt_restricted") != nullptr);
  KT_EXPECT_TRUE(t, strstr(before, "kt_restricted") == nullptr);

  struct socket *sock = tcp_socket(&init_net);
  KT_ASSERT_TRUE(t, sock != nullptr);
  struct sock *sk = sock->sk;
  const struct {
    const char *name;
    bool may_restrict;
    bool dst_locked;
    int want;
  } choices[] = {
      {"kt_nosuch", true, false, -ENOENT},
      {"kt_restricted", false, false, -EPERM},  // unprivileged, not on the list
      {"kt_restricted", true, true, -EPERM},    // the route fixed the algorithm
      {"kt_restricted", true, false, 0},
      {"reno", false, false, 0},
  };
  for (const auto &c : choices) {
    inet_csk(sk)->ca_dst_locked = c.dst_locked;
    KT_EXPECT_EQ(t, tcp_set_congestion_control(sk, c.name, false, c.may_restrict), c.want);
    if (c.want == 0) KT_EXPECT_STREQ(t, tcp_ca_ops(sk)->name, c.name);
  }
  inet_csk(sk)->ca_dst_locked = 0;
  KT_EXPECT_EQ(t, inet_csk(sk)->ca_setsockopt, 1);

  // The list: unknown names change nothing; listed ones become selectable by anyone.
  char list1[] = "reno kt_nosuch";
  KT_EXPECT_EQ(t, tcp_set_allowed_congestion_control(list1), -ENOENT);
  tcp_get_allowed_congestion_control(buf, sizeof(buf));
  KT_EXPECT_STREQ(t, buf, before);
  char list2[] = "reno kt_restricted";
  KT_EXPECT_EQ(t, tcp_set_allowed_congestion_control(list2), 0);
  tcp_get_allowed_congestion_control(buf, sizeof(buf));
  KT_EXPECT_STREQ(t, buf, "reno kt_restricted");
  KT_EXPECT_EQ(t, tcp_set_congestion_control(sk, "kt_restricted", false, false), 0);
  KT_EXPECT_EQ(t, tcp_set_congestion_control(sk, "reno", false, false), 0);
  char list3[] = "reno";
  KT_EXPECT_EQ(t, tcp_set_allowed_congestion_control(list3), 0);
  tcp_get_allowed_congestion_control(buf, sizeof(buf));
  KT_EXPECT_STREQ(t, buf, "reno");
  sock_release(sock);
  tcp_unregister_congestion_control(&ops);
  char restore[128];
  strscpy(restore, before, sizeof(restore));
  tcp_set_allowed_congestion_control(restore);
}

void t_namespace_default(struct ktest *t) {
  struct tcp_congestion_ops ops = make_ops("kt_nsdefault", 0);
  KT_ASSERT_EQ(t, tcp_register_congestion_control(&ops), 0);
  struct net_namespace *net = net_namespace_copy(CLONE_NEW_NET_NS, &init_user_ns, &init_net);
  KT_ASSERT_TRUE(t, !IS_ERR(net));
  char name[TCP_CA_NAME_MAX];
  tcp_get_default_congestion_control(net, name);
  KT_EXPECT_STREQ(t, name, "cubic");  // taken from the initial namespace
  // Another namespace may only pick an algorithm everybody may use.
  KT_EXPECT_EQ(t, tcp_set_default_congestion_control(net, "kt_nsdefault"), -EPERM);
  KT_EXPECT_EQ(t, tcp_set_default_congestion_control(net, "kt_none"), -ENOENT);
  tcp_get_default_congestion_control(net, name);
  KT_EXPECT_STREQ(t, name, "cubic");
  // The initial namespace may, and the default becomes selectable by all.
  KT_EXPECT_EQ(t, tcp_set_default_congestion_control(&init_net, "kt_nsdefault"), 0);
  KT_EXPECT_TRUE(t, ops.flags & TCP_CONG_NON_RESTRICTED);
  struct socket *sock = tcp_socket(&init_net);
  KT_ASSERT_TRUE(t, sock != nullptr);
  KT_EXPECT_TRUE(t, tcp_ca_ops(sock->sk) == &ops);
  sock_release(sock);
  KT_EXPECT_EQ(t, tcp_set_default_congestion_control(net, "kt_nsdefault"), 0);
  KT_EXPECT_EQ(t, tcp_set_default_congestion_control(net, "reno"), 0);
  KT_EXPECT_EQ(t, tcp_set_default_congestion_control(&init_net, "cubic"), 0);
  put_net(net);
  char list[] = "reno cubic";
  tcp_set_allowed_congestion_control(list);
  tcp_unregister_congestion_control(&ops);
}

int states_seen;
void note_state(struct sock *sk, u8 state) { states_seen |= 1 << state; }

// A passive-open child's algorithm: the route's when it names a known one
// (locked with the route's lock bit), else the listener's socket-option
// choice, else the default; the state hook sees the open state.
void t_child_choice(struct ktest *t) {
  struct tcp_congestion_ops ops = make_ops("kt_child", 0);
  ops.set_state = note_state;
  KT_ASSERT_EQ(t, tcp_register_congestion_control(&ops), 0);
  struct socket *sock = tcp_socket(&init_net);
  KT_ASSERT_TRUE(t, sock != nullptr);
  struct sock *sk = sock->sk;
  static u32 metrics[RTAX_MAX];
  static struct route_dst dst;
  dst.metrics = (unsigned long)metrics;
  const struct {
    const char *name;
    u32 key;           // the route's algorithm
    bool route_locks;  // the route locks it
    bool setsockopt;   // the listener chose kt_child by socket option
    const char *want;
    bool locked;
  } rows[] = {
      {"route names kt_child", ops.key, false, false, "kt_child", false},
      {"route locks it", ops.key, true, false, "kt_child", true},
      {"unknown key, default", 0x7fffffff, true, false, "cubic", false},
      {"no key, listener's choice", 0, false, true, "kt_child", false},
      {"no key, no choice", 0, false, false, "cubic", false},
  };
  for (const auto &r : rows) {
    metrics[RTAX_CC_ALGO - 1] = r.key;
    metrics[RTAX_LOCK - 1] = r.route_locks ? 1u << RTAX_CC_ALGO : 0;
    inet_csk(sk)->ca_ops = r.setsockopt ? &ops : &tcp_reno;
    inet_csk(sk)->ca_setsockopt = r.setsockopt;
    inet_csk(sk)->ca_state = TCP_CA_LOSS;
    states_seen = 0;
    tcp_ca_openreq_child(sk, &dst);
    if (strcmp(tcp_ca_ops(sk)->name, r.want) || inet_csk(sk)->ca_dst_locked != r.locked)
      KT_FAIL(t, "%s: %s locked %d", r.name, tcp_ca_ops(sk)->name, inet_csk(sk)->ca_dst_locked);
    KT_EXPECT_EQ(t, inet_csk(sk)->ca_state, TCP_CA_OPEN);
    if (!strcmp(r.want, "kt_child")) KT_EXPECT_EQ(t, states_seen, 1 << TCP_CA_OPEN);
    tcp_cleanup_congestion_control(sk);
  }
  inet_csk(sk)->ca_ops = &tcp_reno;
  inet_csk(sk)->ca_dst_locked = 0;
  tcp_assign_congestion_control(sk);
  sock_release(sock);
  tcp_unregister_congestion_control(&ops);
}

void t_growth(struct ktest *t) {
  struct socket *sock = tcp_socket(&init_net);
  KT_ASSERT_TRUE(t, sock != nullptr);
  struct sock *sk = sock->sk;
  struct tcp_sock *tp = tcp_sk(sk);
  const struct {
    u32 cwnd, ssthresh, clamp, acked;
    u32 want_cwnd, want_left;
  } ss[] = {
      {8, 10, 0xFFFFFFFF, 5, 10, 3},  // stops at the threshold; 3 ACKs left over
      {8, 100, 0xFFFFFFFF, 5, 13, 0},
      {8, 100, 11, 5, 11, 0},         // the clamp bounds it
  };
  for (const auto &c : ss) {
    tp->snd_cwnd = c.cwnd;
    tp->snd_ssthresh = c.ssthresh;
    tp->snd_cwnd_clamp = c.clamp;
    KT_EXPECT_EQ(t, tcp_slow_start(tp, c.acked), c.want_left);
    KT_EXPECT_EQ(t, tp->snd_cwnd, c.want_cwnd);
  }
  tp->snd_cwnd_clamp = 0xFFFFFFFF;
  const struct {
    u32 cwnd, cnt, w, acked;
    u32 want_cwnd, want_cnt;
  } ai[] = {
      {20, 9, 10, 3, 21, 2},
      {20, 10, 10, 1, 21, 1},   // a counter already at w first adds one
      {20, 0, 10, 25, 22, 5},   // two whole windows at once
      {20, 0, 10, 4, 20, 4},
  };
  for (const auto &c : ai) {
    tp->snd_cwnd = c.cwnd;
    tp->snd_cwnd_cnt = c.cnt;
    tcp_cong_avoid_ai(tp, c.w, c.acked);
    KT_EXPECT_EQ(t, tp->snd_cwnd, c.want_cwnd);
    KT_EXPECT_EQ(t, tp->snd_cwnd_cnt, c.want_cnt);
  }
  const struct {
    u32 cwnd, prior;
    u32 ssthresh, undo;
  } reno[] = {{3, 0, 2, 3}, {9, 0, 4, 9}, {2, 0, 2, 2}, {10, 14, 5, 14}};
  for (const auto &c : reno) {
    tp->snd_cwnd = c.cwnd;
    tp->prior_cwnd = c.prior;
    KT_EXPECT_EQ(t, tcp_reno_ssthresh(sk), c.ssthresh);
    KT_EXPECT_EQ(t, tcp_reno_undo_cwnd(sk), c.undo);
  }
  // Reno grows only a window that limits the sender.
  const struct {
    u32 cwnd, ssthresh, max_out;
    bool limited;
    u32 acked, want_cwnd;
  } avoid[] = {
      {10, 100, 4, false, 3, 10},  // slow start, well under twice what was out
      {10, 100, 6, false, 3, 13},  // slow start, cwnd < 2 x max_packets_out
      {10, 5, 20, false, 10, 10},  // avoidance, not limited
      {10, 5, 0, true, 10, 11},    // avoidance, limited: one per window
      {4, 6, 0, true, 5, 6},       // slow start to 6, the 3 left: 3 of 6 towards the next
  };
  for (const auto &c : avoid) {
    tp->snd_cwnd = c.cwnd;
    tp->snd_ssthresh = c.ssthresh;
    tp->snd_cwnd_cnt = 0;
    tp->max_packets_out = c.max_out;
    tp->cwnd_limited = c.limited;
    tcp_reno_cong_avoid(sk, 0, c.acked);
    KT_EXPECT_EQ(t, tp->snd_cwnd, c.want_cwnd);
  }
  sock_release(sock);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_registry),
    KTEST_CASE(t_allowed_and_choice),
    KTEST_CASE(t_namespace_default),
    KTEST_CASE(t_growth),
    KTEST_CASE(t_child_choice),
};

} // namespace

KTEST_SUITE(tcp_cong, cases);
