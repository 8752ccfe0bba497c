// How long a connection retransmits before it gives up: the modelled time
// of backed-off timeouts, the write-timeout test against the millisecond
// clock, the orphan retry limit and the user timeout's clamps.
#include "ipv4_fixture.h"
#include "net/socket.h"
#include "net/tcp.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"

namespace {

struct conn {
  struct socket *sock = nullptr;
  struct sock *sk = nullptr;
  struct tcp_sock *tp = nullptr;
  struct connection_sock *icsk = nullptr;
  bool open(u8 state = TCP_ESTABLISHED) {
    if (sock_create_kern(&init_net, AF_INET, SOCK_STREAM, 0, &sock)) return false;
    sk = sock->sk;
    tp = tcp_sk(sk);
    icsk = inet_csk(sk);
    tcp_set_state(sk, state);
    return true;
  }
  void close() {
    if (!sock) return;
    tcp_set_state(sk, TCP_CLOSE);
    sock_release(sock);
    sock = nullptr;
  }
};

void t_model_timeout(struct ktest *t) {
  const struct {
    unsigned int boundary, rto_base, want;
  } rows[] = {
      {0, 20, 20},    {3, 20, 300},     {9, 20, 20460},   {10, 20, 32460},
      {15, 20, 92460},  // the default "tcp_retries2": 924.6 s
      {6, 100, 12700}, {7, 100, 24700},  // the default "tcp_syn_retries" from the initial timeout
  };
  for (const auto &r : rows) KT_EXPECT_EQ(t, tcp_model_timeout(r.boundary, r.rto_base), r.want);
}

void t_retransmits_timed_out(struct ktest *t) {
  const struct {
    u8 state, retransmits;
    unsigned int boundary, user_ms;
    u32 elapsed_ms;
    bool want;
  } rows[] = {
      {TCP_ESTABLISHED, 0, 15, 0, 2000000, false},  // nothing retransmitted yet
      {TCP_ESTABLISHED, 5, 15, 0, 924599, false},
      {TCP_ESTABLISHED, 5, 15, 0, 924600, true},
      {TCP_ESTABLISHED, 1, 3, 0, 2999, false},
      {TCP_ESTABLISHED, 1, 3, 0, 3000, true},
      {TCP_SYN_SENT_STATE, 2, 6, 0, 126999, false},  // from the initial 1 s timeout
      {TCP_SYN_SENT_STATE, 2, 6, 0, 127000, true},
      {TCP_ESTABLISHED, 2, 15, 5000, 4999, false},  // a user timeout replaces the model
      {TCP_ESTABLISHED, 2, 15, 5000, 5000, true},
  };
  for (const auto &r : rows) {
    conn c;
    KT_ASSERT_TRUE(t, c.open(r.state));
    c.icsk->retransmits = r.retransmits;
    c.tp->mstamp_us = 7000000000ull;  // 7,000,000 ms: the stamp below wraps nowhere
    c.tp->retrans_stamp = 7000000u - r.elapsed_ms;
    KT_EXPECT_EQ(t, tcp_retransmits_timed_out(c.sk, r.boundary, r.user_ms), r.want);
    c.close();
  }
}

void t_orphan_retries(struct ktest *t) {
  const struct {
    int setting, soft_error;
    bool alive;
    int want;
  } rows[] = {
      {0, 0, true, 8}, {0, 0, false, 0}, {3, 0, true, 3}, {3, 0, false, 3}, {3, 113, false, 0}, {3, 113, true, 3},
  };
  struct tcp_net_settings *tn = tcp_net(&init_net);
  const int saved = tn->tcp_orphan_retries;
  for (const auto &r : rows) {
    conn c;
    KT_ASSERT_TRUE(t, c.open());
    tn->tcp_orphan_retries = r.setting;
    c.sk->soft_error = r.soft_error;
    KT_EXPECT_EQ(t, tcp_orphan_retries(c.sk, r.alive), r.want);
    c.sk->soft_error = 0;
    c.close();
  }
  tn->tcp_orphan_retries = saved;
}

// TCP_USER_TIMEOUT shortens the next retransmit and probe intervals so the
// connection fails on time.
void t_user_timeout_clamps(struct ktest *t) {
  const struct {
    u32 user_ms, elapsed_ms, want;
  } rto_rows[] = {{0, 9000, 300}, {10000, 5000, 300}, {10000, 9000, 100}, {10000, 10000, 1}, {10000, 12000, 1}};
  for (const auto &r : rto_rows) {
    conn c;
    KT_ASSERT_TRUE(t, c.open());
    c.icsk->rto = 300;
    c.icsk->user_timeout = r.user_ms;
    c.tp->mstamp_us = 7000000000ull;
    c.tp->retrans_stamp = 7000000u - r.elapsed_ms;
    KT_EXPECT_EQ(t, tcp_clamp_rto_to_user_timeout(c.sk), r.want);
    c.close();
  }
  const struct {
    u32 user_ms;
    bool probing;
    u32 elapsed;  // ticks since the first probe
    unsigned long when, want;
  } probe_rows[] = {
      {0, true, 50, 200, 200}, {1000, false, 50, 200, 200}, {1000, true, 50, 200, 50},
      {1000, true, 10, 40, 40}, {1000, true, 99, 200, 2},   {1000, true, 500, 200, 2},
  };
  for (const auto &r : probe_rows) {
    conn c;
    KT_ASSERT_TRUE(t, c.open());
    c.icsk->user_timeout = r.user_ms;
    unsigned long got;
    for (;;) {
      unsigned long now = jiffies;
      c.icsk->probes_tstamp = r.probing ? (u32)(now - r.elapsed) : 0;
      got = tcp_clamp_probe0_to_user_timeout(c.sk, r.when);
      if (jiffies == now) break;
    }
    KT_EXPECT_EQ(t, got, r.want);
    c.close();
  }
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_model_timeout),
    KTEST_CASE(t_retransmits_timed_out),
    KTEST_CASE(t_orphan_retries),
    KTEST_CASE(t_user_timeout_clamps),
};

}  // namespace

KTEST_SUITE(tcp_timers, cases);
