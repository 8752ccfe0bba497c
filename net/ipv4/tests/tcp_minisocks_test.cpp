// TCP's small sockets: the answers of a TIME-WAIT socket to late segments
// (by substate, with "tcp_rfc1337" and the ISS of a new SYN), its 60 s
// timer, a request whose final ACK makes a child in the accept queue, and
// the request of a Fast Open child, driven by a raw-socket peer on lo.
#include "tcp_peer_fixture.h"
#include "../af_inet_internal.h"
#include "net/tcp_cong.h"
#include "nolvo/fcntl.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/math64.h"
#include "nolvo/slab.h"
#include "nolvo/timer.h"
#include "nolvo/timekeeping.h"

namespace {

using ipv4_test::ip;
using namespace tcp_peer;

unsigned long mib(unsigned int field) { return inet_net_defaults(&init_net)->mib.tcp[field]; }
unsigned long ext(unsigned int field) { return inet_net_defaults(&init_net)->mib.ext[field]; }

constexpr u32 RCV_NXT = 5000, RCV_WND = 1000;

// A SYN from the peer to dport with MSS 1400, SACK permitted, timestamps
// 55/0, NOP and window scale 7.
segment full_syn(u16 dport, u32 seq) {
  static const u8 syn_opts[] = {2, 4, 0x05, 0x78, 4, 2, 8, 10, 0, 0, 0, 55, 0, 0, 0, 0, 1, 3, 3, 7};
  segment s;
  s.dport = dport;
  s.seq = seq;
  s.flags = TCPHDR_SYN;
  s.window = 65535;
  s.opts = syn_opts;
  s.opt_len = sizeof(syn_opts);
  return s;
}

// A connection 127.0.0.1:lport <-> 127.0.0.1:5000 that enters substate
// through tcp_time_wait: its TIME-WAIT socket (one lookup reference held).
struct tcp_timewait_sock *make_tw(u16 lport, u8 substate, u32 snd_nxt) {
  struct socket *sock = nullptr;
  if (sock_create_kern(&init_net, AF_INET, SOCK_STREAM, 0, &sock)) return nullptr;
  struct sock *sk = sock->sk;
  inet_rcv_saddr(sk) = inet_sk(sk)->saddr = LO;
  inet_daddr(sk) = LO;
  inet_dport(sk) = tcp_swab16(PEER_PORT);
  if (inet_csk_get_port(sk, lport)) {
    sock_release(sock);
    return nullptr;
  }
  inet_sk(sk)->sport = tcp_swab16(lport);
  tcp_set_state(sk, substate);
  inet_ehash_nolisten(sk, nullptr, nullptr);
  struct tcp_sock *tp = tcp_sk(sk);
  tp->rcv_nxt = tp->rcv_wup = RCV_NXT;
  tp->rcv_wnd = RCV_WND;
  tp->snd_nxt = snd_nxt;
  tcp_time_wait(sk, substate, 0);
  sock_release(sock);
  return find_tw(lport);
}

struct skbuff *tw_segment(u16 lport, u8 flags, u32 seq, unsigned int len) {
  struct skbuff *skb = alloc_skb(128 + 20 + len, GFP_KERNEL);
  if (!skb) return nullptr;
  skb_reserve(skb, 128);
  auto *th = (struct tcp_header *)skb_put(skb, 20 + len);
  memset(th, 0, 20 + len);
  th->source = tcp_swab16(PEER_PORT);
  th->dest = tcp_swab16(lport);
  th->seq = tcp_swab32(seq);
  th->doff_res = 5 << 4;
  th->flags = flags;
  th->window = tcp_swab16(1024);
  skb_reset_transport_header(skb);
  struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
  memset(cb, 0, sizeof(*cb));
  cb->seq = seq;
  cb->end_seq = seq + len + !!(flags & TCPHDR_SYN) + !!(flags & TCPHDR_FIN);
  cb->tcp_flags = flags;
  return skb;
}

// Late segments and what the TIME-WAIT socket makes of them.
void t_timewait_answers(struct ktest *t) {
  constexpr u8 A = TCPHDR_ACK, F = TCPHDR_FIN, S = TCPHDR_SYN, R = TCPHDR_RST;
  const struct {
    const char *name;
    u8 substate, flags;
    u32 seq;
    unsigned int len;
    int rfc1337;
    tcp_tw_status result;
    bool alive;
    u8 substate_after;
  } cases[] = {
      {"FIN in FIN-WAIT-2", TCP_FIN_WAIT2, A | F, RCV_NXT, 0, 0, TCP_TW_ACK, true, TCP_TIME_WAIT},
      {"data after our FIN", TCP_FIN_WAIT2, A, RCV_NXT, 10, 0, TCP_TW_RST, true, TCP_FIN_WAIT2},
      {"data and FIN after our FIN", TCP_FIN_WAIT2, A | F, RCV_NXT, 10, 0, TCP_TW_RST, true, TCP_FIN_WAIT2},
      {"pure ACK in FIN-WAIT-2", TCP_FIN_WAIT2, A, RCV_NXT, 0, 0, TCP_TW_SUCCESS, true, TCP_FIN_WAIT2},
      {"out of window in FIN-WAIT-2", TCP_FIN_WAIT2, A, RCV_NXT + RCV_WND + 1, 0, 0, TCP_TW_ACK, true,
       TCP_FIN_WAIT2},
      {"RST in FIN-WAIT-2", TCP_FIN_WAIT2, R, RCV_NXT, 0, 0, TCP_TW_SUCCESS, false, 0},
      {"new SYN in FIN-WAIT-2", TCP_FIN_WAIT2, S, RCV_NXT + 10, 0, 0, TCP_TW_RST, true, TCP_FIN_WAIT2},
      {"RST in TIME-WAIT", TCP_TIME_WAIT, R, RCV_NXT, 0, 0, TCP_TW_SUCCESS, false, 0},
      {"RST with tcp_rfc1337", TCP_TIME_WAIT, R, RCV_NXT, 0, 1, TCP_TW_SUCCESS, true, TCP_TIME_WAIT},
      {"pure ACK in TIME-WAIT", TCP_TIME_WAIT, A, RCV_NXT, 0, 0, TCP_TW_SUCCESS, true, TCP_TIME_WAIT},
      {"retransmitted FIN", TCP_TIME_WAIT, A | F, RCV_NXT - 1, 0, 0, TCP_TW_ACK, true, TCP_TIME_WAIT},
      {"old SYN", TCP_TIME_WAIT, S, RCV_NXT - 100, 0, 0, TCP_TW_ACK, true, TCP_TIME_WAIT},
      {"new SYN", TCP_TIME_WAIT, S, RCV_NXT + 100, 0, 0, TCP_TW_SYN, true, TCP_TIME_WAIT},
  };
  for (const auto &c : cases) {
    struct tcp_timewait_sock *tw = make_tw(4100, c.substate, 9000);
    if (!KT_EXPECT_TRUE(t, tw != nullptr)) continue;
    struct skbuff *skb = tw_segment(4100, c.flags, c.seq, c.len);
    KT_ASSERT_TRUE(t, skb != nullptr);
    tcp_net(&init_net)->tcp_rfc1337 = c.rfc1337;
    local_bh_disable();
    tcp_tw_status r = tcp_timewait_state_process(tw, skb, tcp_hdr(skb));
    local_bh_enable();
    tcp_net(&init_net)->tcp_rfc1337 = 0;
    // For the answers the caller still holds the reference.
    if (r != TCP_TW_SUCCESS) inet_twsk_put(tw);
    struct tcp_timewait_sock *now = find_tw(4100);
    if (r != c.result || !!now != c.alive || (now && now->tw_substate != c.substate_after))
      KT_FAIL(t, "%s: result %d alive %d", c.name, r, !!now);
    if (c.result == TCP_TW_SYN) KT_EXPECT_EQ(t, TCP_SKB_CB(skb)->tcp_tw_isn, 9000u + 65537u);
    if (now && c.name == cases[0].name) KT_EXPECT_EQ(t, now->tw_rcv_nxt, RCV_NXT + 1);
    kfree_skb(skb);
    if (now) inet_twsk_deschedule_put(now);
  }
  // The ISS of a new connection skips 0.
  struct tcp_timewait_sock *tw = make_tw(4101, TCP_TIME_WAIT, 0xFFFEFFFFu);
  KT_ASSERT_TRUE(t, tw != nullptr);
  struct skbuff *skb = tw_segment(4101, TCPHDR_SYN, RCV_NXT + 1, 0);
  KT_ASSERT_TRUE(t, skb != nullptr);
  KT_EXPECT_EQ(t, tcp_timewait_state_process(tw, skb, tcp_hdr(skb)), TCP_TW_SYN);
  KT_EXPECT_EQ(t, TCP_SKB_CB(skb)->tcp_tw_isn, 1u);
  kfree_skb(skb);
  inet_twsk_deschedule_put(tw);
}

// TIME-WAIT lasts 6000 ticks whatever the caller asked, FIN-WAIT-2 at least
// 3.5 RTOs; the timer's run frees the socket and counts it.
void t_timewait_timer(struct ktest *t) {
  struct tcp_net_settings *tn = tcp_net(&init_net);
  const struct {
    u8 substate;
    unsigned long lifetime;
  } cases[] = {{TCP_TIME_WAIT, 6000}, {TCP_FIN_WAIT2, (100u << 2) - (100u >> 1)}};
  for (const auto &c : cases) {
    int count = atomic_read(&tn->tw_death_row.tw_count);
    unsigned long tw_mib = ext(TCPEXT_TW);
    // Armed between start and now, for the lifetime: a loaded host may hold
    // the case up for any number of ticks, even past the expiry.
    unsigned long start = jiffies;
    struct tcp_timewait_sock *tw = make_tw(4102, c.substate, 1);
    KT_ASSERT_TRUE(t, tw != nullptr);
    KT_EXPECT_EQ(t, atomic_read(&tn->tw_death_row.tw_count), count + 1);
    KT_EXPECT_TRUE(t, timer_pending(&tw->tw_timer));
    unsigned long armed = tw->tw_timer.expires - start;
    KT_EXPECT_TRUE(t, armed >= c.lifetime && armed <= c.lifetime + (jiffies - start));
    // Bind chain, established chain, timer and our lookup.
    KT_EXPECT_EQ(t, refcount_read(&tw->common.refcnt), 4u);
    inet_twsk_put(tw);
    local_bh_disable();
    KT_EXPECT_TRUE(t, del_timer(&tw->tw_timer));
    tw->tw_timer.callback(&tw->tw_timer);
    local_bh_enable();
    KT_EXPECT_TRUE(t, find_tw(4102) == nullptr);
    KT_EXPECT_EQ(t, atomic_read(&tn->tw_death_row.tw_count), count);
    KT_EXPECT_EQ(t, ext(TCPEXT_TW) + ext(TCPEXT_TWKILLED) - tw_mib > 0, true);
  }
  // No room left: the connection closes at once and the overflow is counted.
  int max = tn->tw_death_row.max_tw_buckets;
  tn->tw_death_row.max_tw_buckets = 0;
  unsigned long overflow = ext(TCPEXT_TCPTIMEWAITOVERFLOW);
  KT_EXPECT_TRUE(t, make_tw(4103, TCP_TIME_WAIT, 1) == nullptr);
  KT_EXPECT_EQ(t, ext(TCPEXT_TCPTIMEWAITOVERFLOW) - overflow, 1ul);
  tn->tw_death_row.max_tw_buckets = max;
}

// Every object of the TIME-WAIT cache holds a whole TIME-WAIT socket: records
// written in full, the higher addresses first, leave their neighbours intact.
void t_timewait_objects(struct ktest *t) {
  constexpr int N = 8;
  struct kmem_cache *cache = tcp_prot.twsk_prot->slab;
  u8 *obj[N];
  for (int i = 0; i < N; i++) {
    obj[i] = (u8 *)kmem_cache_alloc(cache, GFP_KERNEL);
    KT_ASSERT_TRUE(t, obj[i] != nullptr);
  }
  for (int i = 1; i < N; i++)
    for (int j = i; j > 0 && obj[j] < obj[j - 1]; j--) {
      u8 *x = obj[j];
      obj[j] = obj[j - 1];
      obj[j - 1] = x;
    }
  for (int i = N - 1; i >= 0; i--) memset(obj[i], 0x40 + i, sizeof(struct tcp_timewait_sock));
  for (int i = 0; i < N; i++) {
    unsigned int bad = 0;
    for (size_t b = 0; b < sizeof(struct tcp_timewait_sock); b++) bad += obj[i][b] != (u8)(0x40 + i);
    KT_EXPECT_EQ(t, bad, 0u);
  }
  for (int i = 0; i < N; i++) kmem_cache_free(cache, obj[i]);
}

// A listener on 127.0.0.1:port with a pending request from the peer whose
// SYN had sequence IRS and was answered with sequence ISS.
constexpr u32 IRS = 700, ISS = 90000;

struct request_sock *pending_request(struct sock *lsk) {
  auto *req = (struct request_sock *)kmem_cache_zalloc(tcp_prot.rsk_prot->slab, GFP_KERNEL);
  if (!req) return nullptr;
  req->common.family = AF_INET;
  req->common.state = TCP_NEW_SYN_RECV;
  req->common.proto = &tcp_prot;
  req->common.net = &init_net;
  req->common.dest_addr = LO;
  req->common.bound_addr = LO;
  req->common.dest_port = tcp_swab16(PEER_PORT);
  req->common.local_port = inet_num(lsk);
  req->req_ops = tcp_prot.rsk_prot;
  req->req_af_ops = &tcp_request_ipv4_ops;
  req->irs = IRS;
  req->iss = ISS;
  req->req_rcv_nxt = IRS + 1;
  req->req_rcv_wnd = 65535;
  req->req_window_clamp = 65535;
  req->req_mss = 1460;
  req->ir_iif = 1;
  sock_hold(lsk);
  req->req_listener = lsk;
  inet_csk_reqsk_queue_hash_add(lsk, req, 6000);
  reqsk_put(req);  // the caller's
  return req;
}

struct socket *listener(u16 port, int backlog) {
  struct socket *sock = nullptr;
  if (sock_create_kern(&init_net, AF_INET, SOCK_STREAM, 0, &sock)) return nullptr;
  struct sockaddr_in a = {AF_INET, tcp_swab16(port), {LO}, {}};
  if (kernel_bind(sock, (struct sockaddr *)&a, sizeof(a)) || kernel_listen(sock, backlog)) {
    sock_release(sock);
    return nullptr;
  }
  return sock;
}

// The final ACK of a handshake: its acknowledgment decides between a child,
// a reset from the listener and a forgotten ACK (full accept queue).
void t_request_final_ack(struct ktest *t) {
  bool was_up;
  KT_ASSERT_EQ(t, ipv4_test::loopback_up(&was_up), 0);
  struct socket *peer = open_peer();
  KT_ASSERT_TRUE(t, peer != nullptr);
  const struct {
    const char *name;
    u32 ack;
    int backlog;
    int abort_on_overflow;
    bool child, reset, request_stays;
  } cases[] = {
      {"final ACK", ISS + 1, 8, 0, true, false, false},
      {"ACK of an unsent byte", ISS + 2, 8, 0, false, true, true},
      {"full accept queue", ISS + 1, 0, 0, false, false, true},
      {"full queue, abort on overflow", ISS + 1, 0, 1, false, true, false},
  };
  for (const auto &c : cases) {
    struct socket *lsock = listener(4200, c.backlog);
    KT_ASSERT_TRUE(t, lsock != nullptr);
    struct sock *lsk = lsock->sk;
    // A backlog of 0 admits one connection: fill it with a stand-in count.
    if (!c.backlog) lsk->ack_backlog = 1;
    struct request_sock *req = pending_request(lsk);
    KT_ASSERT_TRUE(t, req != nullptr);
    req->req_txhash = 0x5eed1234;
    tcp_net(&init_net)->tcp_abort_on_overflow = c.abort_on_overflow;
    unsigned long passive = mib(TCP_MIB_PASSIVEOPENS), overflows = ext(TCPEXT_LISTENOVERFLOWS);
    drain(peer);
    segment s;
    s.dport = 4200;
    s.seq = IRS + 1;
    s.ack = c.ack;
    s.flags = TCPHDR_ACK;
    KT_EXPECT_GT(t, send(peer, s), 0);
    tcp_net(&init_net)->tcp_abort_on_overflow = 0;
    segment r;
    bool reset = next_reply(peer, &r, nullptr, 4200) && (r.flags & TCPHDR_RST);
    struct request_sock *head = inet_csk(lsk)->accept_queue.accept_head;
    bool child = head && head->req_child;
    if (child != c.child || reset != c.reset) KT_FAIL(t, "%s: child %d reset %d", c.name, child, reset);
    if (reset && c.ack == ISS + 2) KT_EXPECT_EQ(t, r.seq, ISS + 2);
    // The child is bound to the interface the SYN came in on, as the request was.
    struct sock *still = __inet_lookup_established(&init_net, &tcp_hashinfo, LO, tcp_swab16(PEER_PORT), LO, 4200,
                                                   1, 0);
    bool is_request = still && still->common.state == TCP_NEW_SYN_RECV;
    if (is_request != c.request_stays) KT_FAIL(t, "%s: request stays %d", c.name, is_request);
    if (child) {
      struct sock *csk = head->req_child;
      KT_EXPECT_EQ(t, csk->common.state, TCP_ESTABLISHED);
      KT_EXPECT_TRUE(t, still == csk);
      const struct tcp_sock *ctp = tcp_sk(csk);
      KT_EXPECT_EQ(t, ctp->rcv_nxt, IRS + 1);
      KT_EXPECT_EQ(t, ctp->snd_una, ISS + 1);
      KT_EXPECT_EQ(t, inet_daddr(csk), LO);
      KT_EXPECT_EQ(t, inet_dport(csk), tcp_swab16(PEER_PORT));
      // The child goes on with the flow hash its SYN-ACK carried.
      KT_EXPECT_EQ(t, csk->tx_hash, 0x5eed1234u);
      KT_EXPECT_EQ(t, mib(TCP_MIB_PASSIVEOPENS) - passive, 1ul);
    }
    if (!c.backlog) KT_EXPECT_EQ(t, ext(TCPEXT_LISTENOVERFLOWS) - overflows, 1ul);
    // A request left behind would meet the next case's segment.
    if (is_request) inet_csk_reqsk_queue_drop(lsk, (struct request_sock *)still);
    if (still) sock_gen_put(still);
    if (!c.backlog) lsk->ack_backlog = 0;
    sock_release(lsock);
  }
  sock_release(peer);
  ipv4_test::loopback_restore(was_up);
}

// A retransmitted SYN for a pending request is answered with the SYN-ACK
// again and pushes the request timer out to 100 << expiries ticks, at most
// 12000 (also for counts past the width of a shift); a second copy within
// the rate limit gets nothing and leaves the timer.
void t_request_syn_again(struct ktest *t) {
  bool was_up;
  KT_ASSERT_EQ(t, ipv4_test::loopback_up(&was_up), 0);
  struct socket *peer = open_peer();
  KT_ASSERT_TRUE(t, peer != nullptr);
  // The rate limit may not run out between two sends on a loaded host.
  struct tcp_net_settings *tn = tcp_net(&init_net);
  const int ratelimit = tn->tcp_invalid_ratelimit;
  tn->tcp_invalid_ratelimit = 1 << 30;
  const struct {
    u8 timeouts;
    unsigned long interval;
  } cases[] = {{3, 800}, {6, 6400}, {7, 12000}, {32, 12000}, {33, 12000}};  // none fires during a case
  for (const auto &c : cases) {
    struct socket *lsock = listener(4210, 8), *sink = open_sink(4210);
    KT_ASSERT_TRUE(t, lsock && sink);
    struct request_sock *req = pending_request(lsock->sk);
    KT_ASSERT_TRUE(t, req != nullptr);
    req->num_timeout = c.timeouts;
    drain(peer);
    segment s;
    s.dport = 4210;
    s.seq = IRS;
    s.flags = TCPHDR_SYN;
    s.window = 65535;
    unsigned long j0 = jiffies;
    KT_EXPECT_GT(t, send(peer, s), 0);
    segment r;
    if (!next_reply(peer, &r, nullptr, 4210) || r.flags != (TCPHDR_SYN | TCPHDR_ACK))
      KT_FAIL(t, "%u expiries: no SYN-ACK", c.timeouts);
    // Armed between j0 and now: a loaded host may hold the case up for any number of ticks.
    unsigned long next = req->req_timer.expires - j0;
    if (next < c.interval || next > c.interval + (jiffies - j0))
      KT_FAIL(t, "%u expiries: timer in %lu ticks, not %lu", c.timeouts, next, c.interval);
    unsigned long skipped = ext(TCPEXT_TCPACKSKIPPEDSYNRECV), expires = req->req_timer.expires;
    KT_EXPECT_GT(t, send(peer, s), 0);
    KT_EXPECT_FALSE(t, next_reply(peer, &r, nullptr, 4210));
    KT_EXPECT_EQ(t, ext(TCPEXT_TCPACKSKIPPEDSYNRECV) - skipped, 1ul);
    KT_EXPECT_EQ(t, req->req_timer.expires, expires);
    inet_csk_reqsk_queue_drop(lsock->sk, req);
    sock_release(lsock);
    close_sink(sink);
  }
  // A SYN whose stamp is older than the request's: its own stamp is taken as
  // 2^expiries seconds old, stale (no PAWS rejection) from 24 days on, also
  // for counts past the width of a shift.
  const struct {
    u8 timeouts;
    bool answered;
  } paws[] = {{3, false}, {20, false}, {21, true}, {32, true}, {127, true}};
  for (const auto &c : paws) {
    struct socket *lsock = listener(4210, 8), *sink = open_sink(4210);
    KT_ASSERT_TRUE(t, lsock && sink);
    struct request_sock *req = pending_request(lsock->sk);
    KT_ASSERT_TRUE(t, req != nullptr);
    req->num_timeout = c.timeouts;
    req->req_ts_recent = 1000;  // the SYN's 55 is older
    drain(peer);
    unsigned long rejected = ext(TCPEXT_PAWSESTAB);
    KT_EXPECT_GT(t, send(peer, full_syn(4210, IRS)), 0);
    segment r;
    bool synack = next_reply(peer, &r, nullptr, 4210) && r.flags == (TCPHDR_SYN | TCPHDR_ACK);
    if (synack != c.answered) KT_FAIL(t, "%u expiries: SYN-ACK %d, not %d", c.timeouts, synack, c.answered);
    KT_EXPECT_EQ(t, ext(TCPEXT_PAWSESTAB) - rejected, c.answered ? 0ul : 1ul);
    inet_csk_reqsk_queue_drop(lsock->sk, req);
    sock_release(lsock);
    close_sink(sink);
  }
  tn->tcp_invalid_ratelimit = ratelimit;
  sock_release(peer);
  ipv4_test::loopback_restore(was_up);
}

// The option kinds of a reply, and the TSecr of its timestamp.
bool has_option(const segment &r, const u8 *opts, u8 kind, u32 *value = nullptr) {
  for (unsigned int i = 0; i < r.opt_len;) {
    if (opts[i] == 0) break;
    if (opts[i] == 1) {
      i++;
      continue;
    }
    if (i + 1 >= r.opt_len || opts[i + 1] < 2) break;
    if (opts[i] == kind) {
      if (value && kind == 8) *value = (u32)opts[i + 6] << 24 | opts[i + 7] << 16 | opts[i + 8] << 8 | opts[i + 9];
      if (value && kind == 2) *value = (u32)opts[i + 2] << 8 | opts[i + 3];
      return true;
    }
    i += opts[i + 1];
  }
  return false;
}

// A SYN to a listener: answered with a SYN-ACK echoing its options, held as a
// request, and turned into a child by the final ACK; a full SYN queue drops it.
void t_passive_open(struct ktest *t) {
  bool was_up;
  KT_ASSERT_EQ(t, ipv4_test::loopback_up(&was_up), 0);
  struct socket *peer = open_peer();
  KT_ASSERT_TRUE(t, peer != nullptr);
  struct socket *lsock = listener(4300, 8), *sink = open_sink(4300);
  KT_ASSERT_TRUE(t, lsock && sink);
  struct sock *lsk = lsock->sk;
  unsigned long passive = mib(TCP_MIB_PASSIVEOPENS);
  drain(peer);
  segment s = full_syn(4300, 1000);
  KT_EXPECT_GT(t, send(peer, s), 0);
  segment r;
  u8 opts[40];
  KT_ASSERT_TRUE(t, next_reply(peer, &r, opts, 4300));
  KT_EXPECT_EQ(t, r.flags, TCPHDR_SYN | TCPHDR_ACK);
  KT_EXPECT_EQ(t, r.ack, 1001u);
  KT_EXPECT_EQ(t, r.sport, 4300);
  u32 tsecr = 0, mss = 0;
  KT_EXPECT_TRUE(t, has_option(r, opts, 8, &tsecr) && tsecr == 55);
  KT_EXPECT_TRUE(t, has_option(r, opts, 2, &mss) && mss > 0);
  KT_EXPECT_TRUE(t, has_option(r, opts, 3) && has_option(r, opts, 4));
  KT_EXPECT_EQ(t, inet_csk(lsk)->accept_queue.qlen, 1);
  // The final ACK makes the child.
  segment a;
  a.dport = 4300;
  a.seq = 1001;
  a.ack = r.seq + 1;
  a.flags = TCPHDR_ACK;
  KT_EXPECT_GT(t, send(peer, a), 0);
  struct request_sock *head = inet_csk(lsk)->accept_queue.accept_head;
  KT_ASSERT_TRUE(t, head && head->req_child);
  struct sock *child = head->req_child;
  KT_EXPECT_EQ(t, child->common.state, TCP_ESTABLISHED);
  KT_EXPECT_EQ(t, tcp_sk(child)->snd_una, r.seq + 1);
  KT_EXPECT_EQ(t, tcp_sk(child)->rcv_nxt, 1001u);
  KT_EXPECT_EQ(t, tcp_sk(child)->rx_opt.snd_wscale, 7);
  KT_EXPECT_EQ(t, mib(TCP_MIB_PASSIVEOPENS) - passive, 1ul);
  KT_EXPECT_EQ(t, inet_csk(lsk)->accept_queue.qlen, 0);
  struct socket *accepted = nullptr;
  KT_EXPECT_EQ(t, kernel_accept(lsock, &accepted, O_NONBLOCK), 0);
  if (accepted) sock_release(accepted);
  sock_release(lsock);
  close_sink(sink);
  // Without cookies a full SYN queue drops the SYN with no reply.
  int syncookies = tcp_net(&init_net)->tcp_syncookies;
  tcp_net(&init_net)->tcp_syncookies = 0;
  lsock = listener(4301, 0);
  KT_ASSERT_TRUE(t, lsock != nullptr);
  unsigned long qfull = ext(TCPEXT_TCPREQQFULLDROP), drops = ext(TCPEXT_LISTENDROPS);
  // The accepted connection's close may still be on its way (or sent again): only 4301 counts.
  dev_test::tst_drain();
  drain(peer);
  s.dport = 4301;
  KT_EXPECT_GT(t, send(peer, s), 0);
  bool answered = false;
  while (next_reply(peer, &r)) answered |= r.sport == 4301;
  KT_EXPECT_FALSE(t, answered);
  KT_EXPECT_EQ(t, ext(TCPEXT_TCPREQQFULLDROP) - qfull, 1ul);
  KT_EXPECT_EQ(t, ext(TCPEXT_LISTENDROPS) - drops, 1ul);
  KT_EXPECT_EQ(t, inet_csk(lsock->sk)->accept_queue.qlen, 0);
  tcp_net(&init_net)->tcp_syncookies = syncookies;
  sock_release(lsock);
  sock_release(peer);
  ipv4_test::loopback_restore(was_up);
}

// "tcp_reflect_tos": the SYN-ACK carries the SYN's TOS without its ECN
// bits, ORed with the listener's ECN bits, and the child takes the SYN's
// TOS (not the final ACK's) without ECN bits; off, both keep the
// listener's TOS (the child's ECN bits are set by its algorithm).
void t_reflect_tos(struct ktest *t) {
  bool was_up;
  KT_ASSERT_EQ(t, ipv4_test::loopback_up(&was_up), 0);
  struct socket *peer = open_peer();
  KT_ASSERT_TRUE(t, peer != nullptr);
  struct tcp_net_settings *tn = tcp_net(&init_net);
  const int reflect = tn->tcp_reflect_tos;
  const struct {
    int reflect;
    u8 listener_tos, syn_tos, synack_tos, child_tos;
  } cases[] = {
      {1, 0x00, 0xB8, 0xB8, 0xB8},
      {1, 0x22, 0xB9, 0xBA, 0xB8},
      {0, 0x22, 0xB9, 0x22, 0x20},  // the child's ECN bits are its algorithm's
  };
  u16 port = 4340;
  for (const auto &c : cases) {
    tn->tcp_reflect_tos = c.reflect;
    struct socket *lsock = listener(port, 8), *sink = open_sink(port);
    KT_ASSERT_TRUE(t, lsock && sink);
    inet_sk(lsock->sk)->tos = c.listener_tos;
    inet_sk(peer->sk)->tos = c.syn_tos;
    drain(peer);
    segment s = full_syn(port, 3000);
    KT_EXPECT_GT(t, send(peer, s), 0);
    segment r;
    if (!next_reply(peer, &r, nullptr, port) || r.flags != (TCPHDR_SYN | TCPHDR_ACK)) {
      KT_FAIL(t, "SYN TOS 0x%02x: no SYN-ACK", c.syn_tos);
      r.seq = 0;
    } else if (r.tos != c.synack_tos) {
      KT_FAIL(t, "SYN TOS 0x%02x: SYN-ACK TOS 0x%02x, not 0x%02x", c.syn_tos, r.tos, c.synack_tos);
    }
    segment a;
    a.dport = port;
    a.seq = 3001;
    a.ack = r.seq + 1;
    a.flags = TCPHDR_ACK;
    // The final ACK's own TOS does not count.
    inet_sk(peer->sk)->tos = 0x10;
    KT_EXPECT_GT(t, send(peer, a), 0);
    struct request_sock *head = inet_csk(lsock->sk)->accept_queue.accept_head;
    if (!head || !head->req_child) {
      KT_FAIL(t, "SYN TOS 0x%02x: no child", c.syn_tos);
    } else {
      u8 child_tos = inet_sk(head->req_child)->tos;
      if (child_tos != c.child_tos)
        KT_FAIL(t, "SYN TOS 0x%02x: child TOS 0x%02x, not 0x%02x", c.syn_tos, child_tos, c.child_tos);
      struct socket *accepted = nullptr;
      KT_EXPECT_EQ(t, kernel_accept(lsock, &accepted, O_NONBLOCK), 0);
      if (accepted) sock_release(accepted);
    }
    sock_release(lsock);
    close_sink(sink);
    port++;
  }
  inet_sk(peer->sk)->tos = 0;
  tn->tcp_reflect_tos = reflect;
  sock_release(peer);
  ipv4_test::loopback_restore(was_up);
}

// A SYN with data to a Fast Open listener makes the child at once; its
// request goes away with the handshake and the accept, in either order, or
// with the listener's close when nobody accepted the child, and with it the
// request's hold on the listener.
void t_fastopen_request_freed(struct ktest *t) {
  bool was_up;
  KT_ASSERT_EQ(t, ipv4_test::loopback_up(&was_up), 0);
  struct socket *peer = open_peer();
  KT_ASSERT_TRUE(t, peer != nullptr);
  struct tcp_net_settings *tn = tcp_net(&init_net);
  const int fastopen = tn->tcp_fastopen;
  tn->tcp_fastopen = fastopen | TFO_SERVER_ENABLE | TFO_SERVER_COOKIE_NOT_REQD;
  enum { ACK_ACCEPT, ACCEPT_ACK, ACK_CLOSE };
  const struct {
    const char *name;
    u16 port;
    int order;
  } rows[] = {{"final ACK, then accept", 4304, ACK_ACCEPT},
              {"accept, then final ACK", 4305, ACCEPT_ACK},
              {"final ACK, then the listener closes", 4306, ACK_CLOSE}};
  for (const auto &row : rows) {
    struct socket *lsock = listener(row.port, 8), *sink = open_sink(row.port);
    KT_ASSERT_TRUE(t, lsock && sink);
    struct sock *lsk = lsock->sk;
    inet_csk(lsk)->accept_queue.fastopenq.max_qlen = 4;
    const unsigned int held = refcount_read(&lsk->common.refcnt);
    unsigned long passive = ext(TCPEXT_TCPFASTOPENPASSIVE);
    drain(peer);
    segment s = full_syn(row.port, 1000);
    s.len = 5;
    KT_EXPECT_GT(t, send(peer, s), 0);
    segment r;
    if (!KT_EXPECT_TRUE(t, next_reply(peer, &r, nullptr, row.port))) {
      KT_FAIL(t, "%s: no SYN-ACK", row.name);
      return;
    }
    // The SYN's data was taken: the SYN-ACK acknowledges it.
    KT_EXPECT_EQ(t, r.ack, 1006u);
    KT_EXPECT_EQ(t, ext(TCPEXT_TCPFASTOPENPASSIVE) - passive, 1ul);
    struct socket *accepted = nullptr;
    if (row.order == ACCEPT_ACK) KT_EXPECT_EQ(t, kernel_accept(lsock, &accepted, O_NONBLOCK), 0);
    segment a;
    a.dport = row.port;
    a.seq = 1006;
    a.ack = r.seq + 1;
    a.flags = TCPHDR_ACK;
    KT_EXPECT_GT(t, send(peer, a), 0);
    KT_EXPECT_EQ(t, inet_csk(lsk)->accept_queue.fastopenq.qlen, 0);
    if (row.order == ACK_CLOSE) {
      // Only the test's hold on the listener outlives its close.
      sock_hold(lsk);
      ktest_capture_buffer<512> cap;
      cap.start();
      sock_release(lsock);
      cap.stop();
      KT_EXPECT_FALSE(t, cap.has("WARNING"));
      if (!KT_EXPECT_EQ(t, refcount_read(&lsk->common.refcnt), 1u)) KT_FAIL(t, "%s: request kept", row.name);
      sock_put(lsk);
      close_sink(sink);
      continue;
    }
    if (row.order == ACK_ACCEPT) KT_EXPECT_EQ(t, kernel_accept(lsock, &accepted, O_NONBLOCK), 0);
    KT_ASSERT_TRUE(t, accepted != nullptr);
    KT_EXPECT_EQ(t, accepted->sk->common.state, TCP_ESTABLISHED);
    KT_EXPECT_TRUE(t, tcp_sk(accepted->sk)->fastopen_rsk == nullptr);
    if (!KT_EXPECT_EQ(t, refcount_read(&lsk->common.refcnt), held)) KT_FAIL(t, "%s: request kept", row.name);
    sock_release(accepted);
    sock_release(lsock);
    close_sink(sink);
  }
  tn->tcp_fastopen = fastopen;
  sock_release(peer);
  ipv4_test::loopback_restore(was_up);
}

// The boot's first IPv6 timestamp offset, taken while a cookie is out.
void first_ipv6_offset() {
  u8 a6[16] = {0xfd}, b6[16] = {0xfd};
  a6[15] = 1;
  b6[15] = 2;
  secure_tcpv6_ts_off(&init_net, a6, b6);
}

// A full SYN queue with cookies: the SYN-ACK keeps no request, and the final
// ACK, echoing the timestamp that carries the SYN's options, makes the child;
// also when the boot's first IPv6 connection takes its timestamp offset
// between the two (one timestamp key serves both families).
void t_cookie_handshake(struct ktest *t) {
  bool was_up;
  KT_ASSERT_EQ(t, ipv4_test::loopback_up(&was_up), 0);
  struct socket *peer = open_peer();
  KT_ASSERT_TRUE(t, peer != nullptr);
  struct tcp_net_settings *tn = tcp_net(&init_net);
  int syncookies = tn->tcp_syncookies;
  tn->tcp_syncookies = 1;
  const struct {
    const char *what;
    u16 port;
    void (*between)();
  } rounds[] = {{"plain", 4302, nullptr}, {"across the first IPv6 offset", 4303, first_ipv6_offset}};
  for (auto &rd : rounds) {
    const u16 port = rd.port;
    struct socket *lsock = listener(port, 0), *sink = open_sink(port);
    KT_ASSERT_TRUE(t, lsock && sink);
    struct sock *lsk = lsock->sk;
    unsigned long sent = ext(TCPEXT_SYNCOOKIESSENT), recvd = ext(TCPEXT_SYNCOOKIESRECV),
                  failed = ext(TCPEXT_SYNCOOKIESFAILED);
    drain(peer);
    segment s = full_syn(port, 7000);
    KT_EXPECT_GT(t, send(peer, s), 0);
    segment r;
    u8 opts[40];
    KT_ASSERT_TRUE(t, next_reply(peer, &r, opts, port));
    KT_EXPECT_EQ(t, r.flags, TCPHDR_SYN | TCPHDR_ACK);
    KT_EXPECT_EQ(t, ext(TCPEXT_SYNCOOKIESSENT) - sent, 1ul);
    KT_EXPECT_EQ(t, inet_csk(lsk)->accept_queue.qlen, 0);
    // The SYN-ACK's TSval, echoed by the ACK.
    u32 tsval = 0;
    for (unsigned int i = 0; i + 9 < r.opt_len;) {
      if (opts[i] == 1) {
        i++;
        continue;
      }
      if (opts[i] == 8) {
        tsval = (u32)opts[i + 2] << 24 | opts[i + 3] << 16 | opts[i + 4] << 8 | opts[i + 5];
        break;
      }
      if (opts[i] == 0 || opts[i + 1] < 2) break;
      i += opts[i + 1];
    }
    KT_EXPECT_NE(t, tsval, 0u);
    if (rd.between) rd.between();
    u8 ack_opts[] = {1, 1, 8, 10, 0, 0, 0, 56, (u8)(tsval >> 24), (u8)(tsval >> 16), (u8)(tsval >> 8), (u8)tsval};
    segment a;
    a.dport = port;
    a.seq = 7001;
    a.flags = TCPHDR_ACK;
    a.window = 65535;
    a.opts = ack_opts;
    a.opt_len = sizeof(ack_opts);
    // A wrong cookie is counted and answered as the listener would.
    a.ack = r.seq + 1 + (5u << 24);
    KT_EXPECT_GT(t, send(peer, a), 0);
    KT_EXPECT_EQ(t, ext(TCPEXT_SYNCOOKIESFAILED) - failed, 1ul);
    KT_EXPECT_TRUE(t, inet_csk(lsk)->accept_queue.accept_head == nullptr);
    a.ack = r.seq + 1;
    KT_EXPECT_GT(t, send(peer, a), 0);
    KT_EXPECT_EQ(t, ext(TCPEXT_SYNCOOKIESRECV) - recvd, 1ul);
    struct request_sock *head = inet_csk(lsk)->accept_queue.accept_head;
    if (!KT_EXPECT_TRUE(t, head && head->req_child)) KT_FAIL(t, "%s: no child", rd.what);
    if (head && head->req_child) {
      struct sock *child = head->req_child;
      KT_EXPECT_EQ(t, child->common.state, TCP_ESTABLISHED);
      KT_EXPECT_EQ(t, tcp_sk(child)->rcv_nxt, 7001u);
      KT_EXPECT_EQ(t, tcp_sk(child)->snd_una, r.seq + 1);
      // MSS 1400 came back as its class, 1300; SACK and scale 7 from the timestamp,
      // and the child's timestamps run on from the SYN-ACK's.
      KT_EXPECT_EQ(t, tcp_sk(child)->rx_opt.mss_clamp, 1300);
      if (!KT_EXPECT_TRUE(t, tcp_sk(child)->rx_opt.sack_ok != 0)) KT_FAIL(t, "%s: SACK", rd.what);
      if (!KT_EXPECT_EQ(t, tcp_sk(child)->rx_opt.snd_wscale, 7)) KT_FAIL(t, "%s: window scale", rd.what);
      const u32 next_tsval = (u32)div_u64((u64)ktime_get(), 1000000) + tcp_sk(child)->ts_offset;
      if (!KT_EXPECT_TRUE(t, next_tsval - tsval < 1000u * 60))
        KT_FAIL(t, "%s: the child's timestamps", rd.what);
    }
    struct socket *accepted = nullptr;
    KT_EXPECT_EQ(t, kernel_accept(lsock, &accepted, O_NONBLOCK), 0);
    if (accepted) sock_release(accepted);
    sock_release(lsock);
    close_sink(sink);
  }
  tn->tcp_syncookies = syncookies;
  sock_release(peer);
  ipv4_test::loopback_restore(was_up);
}

// ECN on a SYN with ECE and CWR (not ECN-capable itself): agreed when
// "tcp_ecn" allows it, or whenever the listener's congestion control needs it.
void t_ecn_negotiation(struct ktest *t) {
  bool was_up;
  KT_ASSERT_EQ(t, ipv4_test::loopback_up(&was_up), 0);
  struct socket *peer = open_peer();
  KT_ASSERT_TRUE(t, peer != nullptr);
  struct tcp_net_settings *tn = tcp_net(&init_net);
  const int saved_ecn = tn->tcp_ecn;
  static struct tcp_congestion_ops needs_ecn;
  needs_ecn = tcp_reno;
  needs_ecn.flags |= TCP_CONG_NEEDS_ECN;
  const struct {
    const char *name;
    int tcp_ecn;
    bool ca_needs_ecn;
    bool ece;
  } rows[] = {
      {"ECN off", 0, false, false},
      {"ECN accepted when asked", 2, false, true},
      {"ECN off, the algorithm needs it", 0, true, true},
  };
  u16 port = 4320;
  for (const auto &r : rows) {
    tn->tcp_ecn = r.tcp_ecn;
    struct socket *lsock = listener(port, 8);
    KT_ASSERT_TRUE(t, lsock != nullptr);
    const void *was = inet_csk(lsock->sk)->ca_ops;
    if (r.ca_needs_ecn) inet_csk(lsock->sk)->ca_ops = &needs_ecn;
    drain(peer);
    segment s = full_syn(port, 9000);
    s.flags |= TCPHDR_ECE | TCPHDR_CWR;
    KT_EXPECT_GT(t, send(peer, s), 0);
    segment reply;
    u8 opts[40];
    if (KT_EXPECT_TRUE(t, next_reply(peer, &reply, opts, port))) {
      if (!!(reply.flags & TCPHDR_ECE) != r.ece) KT_FAIL(t, "%s: SYN-ACK flags 0x%02x", r.name, reply.flags);
    }
    inet_csk(lsock->sk)->ca_ops = was;
    sock_release(lsock);
    port++;
  }
  tn->tcp_ecn = saved_ecn;
  sock_release(peer);
  ipv4_test::loopback_restore(was_up);
}

// The MSS a BPF-made cookie encodes: the SYN's option (the last of two), or
// the family's clamp without one; the flood message names the request kind.
void t_syncookie_mss(struct ktest *t) {
  struct tcp_net_settings *tn = tcp_net(&init_net);
  const int syncookies = tn->tcp_syncookies;
  tn->tcp_syncookies = 1;
  struct socket *lsock = listener(4330, 0);  // a SYN queue of 0: always full
  KT_ASSERT_TRUE(t, lsock != nullptr);
  struct {
    struct tcp_header th;
    u8 opts[8];
  } syn = {};
  syn.th.doff_res = 5 << 4;
  syn.th.flags = TCPHDR_SYN;
  ktest_capture_buffer<512> cap;
  cap.start();
  u16 none = tcp_get_syncookie_mss(tcp_prot.rsk_prot, &tcp_request_ipv4_ops, lsock->sk, &syn.th);
  cap.stop();
  KT_EXPECT_EQ(t, none, 536);
  KT_EXPECT_TRUE(t, cap.has("TCP: request_sock_TCP: Possible SYN flooding on port 4330. Sending cookies."));
  const u8 two_mss[] = {2, 4, 0x05, 0x00, 2, 4, 0x04, 0x00};  // 1280, then 1024
  memcpy(syn.opts, two_mss, sizeof(two_mss));
  syn.th.doff_res = 7 << 4;
  KT_EXPECT_EQ(t, tcp_get_syncookie_mss(tcp_prot.rsk_prot, &tcp_request_ipv4_ops, lsock->sk, &syn.th), 1024);
  tn->tcp_syncookies = syncookies;
  sock_release(lsock);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_timewait_answers),
    KTEST_CASE(t_timewait_timer),
    KTEST_CASE(t_timewait_objects),
    KTEST_CASE(t_request_final_ack),
    KTEST_CASE(t_request_syn_again),
    KTEST_CASE(t_passive_open),
    KTEST_CASE(t_reflect_tos),
    KTEST_CASE(t_cookie_handshake),
    KTEST_CASE(t_fastopen_request_freed),
    KTEST_CASE(t_ecn_negotiation),
    KTEST_CASE(t_syncookie_mss),
};

} // namespace

KTEST_SUITE(tcp_minisocks, cases);
