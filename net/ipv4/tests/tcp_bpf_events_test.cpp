// TCP's events for socket-operations programs, with a stand-in program on
// the root group: the answers TCP reads back (initial timeout, receive
// window, ECN) and their fall-backs when nothing runs or a program
// refuses, state changes only with their callback flag, and a header
// option reserved on a segment's option set and written into its header.
#include "ipv4_fixture.h"
#include "net/bpf_sock_ctx.h"
#include "net/dst.h"
#include "net/route.h"
#include "net/sock.h"
#include "net/skbuff.h"
#include "net/socket.h"
#include "net/tcp.h"
#include "nolvo/bpf_cgroup.h"
#include "nolvo/bpf_helpers.h"
#include "nolvo/bpf_prog.h"
#include "nolvo/cgroup.h"
#include "nolvo/errno.h"
#include "nolvo/filter.h"
#include "nolvo/in.h"
#include "nolvo/ktest.h"
#include "nolvo/string.h"

const struct helper_proto *sock_ops_func_proto(s32 id, const struct bpf_prog *prog);

namespace {

struct bpf_prog any_prog;
u32 verdict = 1;
int state_events;
u32 last_args[2];
const u8 test_option[6] = {254, 6, 0xeb, 0x9f, 'k', 't'};
// What the header-option events saw: the SYN they were given, and the
// header being written.
struct {
  struct skbuff *len_syn, *write_syn;
  u16 window;
  u8 flags;
} seen;

// Answers each event as a program would: 250 ticks, 40 segments, ECN,
// 6 option bytes reserved and written.
BPF_RUN_CC unsigned int events_prog(const void *ctx, const struct bpf_insn *) {
  auto *rec = (struct tcp_event_record *)const_cast<void *>(ctx);
  u64 r = (u64)(unsigned long)rec;
  switch (rec->op) {
  case TCP_EV_TIMEOUT_INIT: rec->args[0] = 250; break;
  case TCP_EV_RWND_INIT: rec->args[0] = 40; break;
  case TCP_EV_NEEDS_ECN: rec->args[0] = 1; break;
  case TCP_EV_STATE:
    state_events++;
    last_args[0] = rec->args[0];
    last_args[1] = rec->args[1];
    break;
  case TCP_EV_HDR_OPT_LEN:
    seen.len_syn = rec->syn_skb;
    sock_ops_func_proto(144, &any_prog)->func(r, 6, 0, 0, 0);
    break;
  case TCP_EV_WRITE_HDR_OPT:
    seen.write_syn = rec->syn_skb;
    if (rec->skb) {
      const struct tcp_header *th = tcp_hdr(rec->skb);
      seen.window = th->window;
      seen.flags = th->flags;
    }
    sock_ops_func_proto(143, &any_prog)->func(r, (u64)(unsigned long)test_option, 6, 0, 0);
    break;
  default: break;
  }
  return verdict;
}

struct attached {
  struct bpf_prog *prog = nullptr;
  int err = -ENOMEM;
  attached() {
    prog = bpf_prog_alloc(bpf_prog_size(1), 0);
    if (!prog) return;
    prog->bpf_func = events_prog;
    err = cgroup_bpf_attach_under_mutex(&cgrp_dfl_root.root_group, prog, nullptr, nullptr, CG_SOCK_OPS,
                                        CGROUP_ATTACH_MULTI);
    if (err) bpf_prog_put(prog);
  }
  ~attached() {
    if (!err) cgroup_bpf_detach_under_mutex(&cgrp_dfl_root.root_group, prog, nullptr, CG_SOCK_OPS);
  }
};

struct socket *tcp_socket(struct ktest *t) {
  struct socket *sock = nullptr;
  if (!KT_EXPECT_EQ(t, sock_create_kern(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP_NUM, &sock), 0)) return nullptr;
  return sock;
}

void answers_and_fall_backs(struct ktest *t) {
  struct socket *sock = tcp_socket(t);
  KT_ASSERT_TRUE(t, sock != nullptr);
  struct sock *sk = sock->sk;
  // Nothing attached: the defaults.
  KT_EXPECT_EQ(t, tcp_timeout_init(sk), TCP_TIMEOUT_INIT);
  KT_EXPECT_EQ(t, tcp_rwnd_init_bpf(sk), 0u);
  KT_EXPECT_FALSE(t, tcp_bpf_ca_needs_ecn(sk));
  {
    attached a;
    KT_ASSERT_EQ(t, a.err, 0);
    verdict = 1;
    KT_EXPECT_EQ(t, tcp_timeout_init(sk), 250u);
    KT_EXPECT_EQ(t, tcp_rwnd_init_bpf(sk), 40u);
    KT_EXPECT_TRUE(t, tcp_bpf_ca_needs_ecn(sk));
    // A refusing program's reply is not taken.
    verdict = 0;
    KT_EXPECT_EQ(t, tcp_timeout_init(sk), TCP_TIMEOUT_INIT);
    KT_EXPECT_EQ(t, tcp_rwnd_init_bpf(sk), 0u);
    KT_EXPECT_FALSE(t, tcp_bpf_ca_needs_ecn(sk));
    verdict = 1;
  }
  KT_EXPECT_EQ(t, tcp_timeout_init(sk), TCP_TIMEOUT_INIT);
  sock_release(sock);
}

void state_changes_need_their_flag(struct ktest *t) {
  struct socket *sock = tcp_socket(t);
  KT_ASSERT_TRUE(t, sock != nullptr);
  struct sock *sk = sock->sk;
  attached a;
  KT_ASSERT_EQ(t, a.err, 0);
  state_events = 0;
  tcp_set_state(sk, TCP_SYN_SENT_STATE);
  tcp_set_state(sk, TCP_CLOSE);
  KT_EXPECT_EQ(t, state_events, 0);
  tcp_sk(sk)->sock_ops_cb_flags = TCP_CB_STATE;
  tcp_set_state(sk, TCP_SYN_SENT_STATE);
  KT_EXPECT_EQ(t, state_events, 1);
  KT_EXPECT_EQ(t, last_args[0], (u32)TCP_CLOSE);
  KT_EXPECT_EQ(t, last_args[1], (u32)TCP_SYN_SENT_STATE);
  tcp_set_state(sk, TCP_CLOSE);
  KT_EXPECT_EQ(t, state_events, 2);
  tcp_sk(sk)->sock_ops_cb_flags = 0;
  sock_release(sock);
}

void option_reserved_and_written(struct ktest *t) {
  struct socket *sock = tcp_socket(t);
  KT_ASSERT_TRUE(t, sock != nullptr);
  struct sock *sk = sock->sk;
  attached a;
  KT_ASSERT_EQ(t, a.err, 0);
  struct tcp_option_set opts;
  const unsigned int plain = tcp_established_option_set(sk, nullptr, &opts);
  KT_EXPECT_EQ(t, opts.bpf_opt_len, 0u);  // the write-option flag is off
  tcp_sk(sk)->sock_ops_cb_flags = TCP_CB_WRITE_HDR_OPT;
  KT_EXPECT_EQ(t, tcp_established_option_set(sk, nullptr, &opts), plain + 8);  // 6 rounded up to 8
  KT_EXPECT_EQ(t, opts.bpf_opt_len, 8u);
  // The write event over the reserved bytes of a built header.
  struct skbuff *skb = alloc_skb(128, GFP_KERNEL);
  KT_ASSERT_TRUE(t, skb != nullptr);
  u8 *th = skb_put(skb, 28);
  skb_reset_transport_header(skb);
  memset(th, 0, 28);
  th[12] = 7 << 4;
  tcp_bpf_hdr_opt_write(sk, skb, nullptr, th + 20, 8);
  KT_EXPECT_EQ(t, memcmp(th + 20, test_option, 6), 0);
  KT_EXPECT_TRUE(t, th[26] == 1 && th[27] == 1);  // what is left stays no-operation padding
  kfree_skb(skb);
  tcp_sk(sk)->sock_ops_cb_flags = 0;
  sock_release(sock);
}

// The write event of a segment sees its finished header: the window and
// the ECN echo are there before the programs run.
struct {
  u16 window;
  u8 flags;
} sent;
int keep_header_xmit(struct sock *, struct skbuff *skb, void *) {
  const struct tcp_header *th = tcp_hdr(skb);
  sent.window = th->window;
  sent.flags = th->flags;
  kfree_skb(skb);
  return 0;
}

void options_written_into_finished_header(struct ktest *t) {
  struct socket *sock = tcp_socket(t);
  KT_ASSERT_TRUE(t, sock != nullptr);
  struct sock *sk = sock->sk;
  struct tcp_sock *tp = tcp_sk(sk);
  static struct conn_af_ops ops;
  ops = ipv4_specific;
  ops.queue_xmit = keep_header_xmit;
  inet_csk(sk)->af_ops = &ops;
  tcp_set_state(sk, TCP_ESTABLISHED);
  tp->rcv_wnd = tp->rcv_wnd_clamp = tp->rcv_ssthresh = 20000;
  tp->ecn_flags = ECN_OK | ECN_DEMAND_CWR;
  tp->sock_ops_cb_flags = TCP_CB_WRITE_HDR_OPT;
  attached a;
  KT_ASSERT_EQ(t, a.err, 0);
  struct skbuff *skb = alloc_skb(MAX_TCP_HEADER, GFP_KERNEL);
  KT_ASSERT_TRUE(t, skb != nullptr);
  skb_reserve(skb, MAX_TCP_HEADER);
  struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
  memset(cb, 0, sizeof(*cb));
  cb->tcp_flags = TCPHDR_ACK;
  cb->tcp_gso_segs = 1;
  seen = {};
  sent = {};
  tcp_mstamp_refresh(tp);
  KT_EXPECT_EQ(t, tcp_transmit_segment(sk, skb, false, GFP_KERNEL, tp->rcv_nxt), 0);
  KT_EXPECT_TRUE(t, sent.window != 0);
  KT_EXPECT_EQ(t, seen.window, sent.window);
  KT_EXPECT_EQ(t, seen.flags, (u8)(TCPHDR_ACK | TCPHDR_ECE));
  tp->sock_ops_cb_flags = 0;
  tcp_set_state(sk, TCP_CLOSE);
  sock_release(sock);
}

// A SYN-ACK's header-option events are given the SYN it answers.
void synack_options_see_the_syn(struct ktest *t) {
  struct socket *sock = tcp_socket(t);
  KT_ASSERT_TRUE(t, sock != nullptr);
  struct sock *lsk = sock->sk;
  tcp_sk(lsk)->sock_ops_cb_flags = TCP_CB_WRITE_HDR_OPT;
  struct request_sock *req = inet_reqsk_alloc(tcp_prot.rsk_prot, lsk, true);
  KT_ASSERT_TRUE(t, req != nullptr);
  refcount_set(&req->common.refcnt, 1);
  struct net_device *dev = ipv4_test::device_with_address();
  KT_ASSERT_TRUE(t, dev != nullptr);
  req->common.bound_addr = ipv4_test::ip(10, 1, 1, 1);
  req->common.dest_addr = ipv4_test::ip(10, 1, 1, 2);
  req->ir_iif = dev->ifindex;
  req->common.dest_port = __builtin_bswap16(40000);
  req->common.local_port = 5000;
  struct skbuff *syn = alloc_skb(128, GFP_KERNEL);
  KT_ASSERT_TRUE(t, syn != nullptr);
  skb_reserve(syn, 20);
  skb_reset_network_header(syn);
  skb_put(syn, 20);
  skb_set_transport_header(syn, 20);
  u8 *th = skb_put(syn, 20);
  memset(th, 0, 20);
  th[12] = 5 << 4;
  th[13] = TCPHDR_SYN;
  attached a;
  KT_ASSERT_EQ(t, a.err, 0);
  struct ipv4_flow_key fl;
  struct route_dst *dst = inet_csk_route_req(lsk, &fl, req);
  KT_ASSERT_TRUE(t, dst != nullptr);
  seen = {};
  struct skbuff *synack = tcp_make_synack(lsk, dst, req, nullptr, TCP_SYNACK_NORMAL, syn);
  KT_ASSERT_TRUE(t, synack != nullptr);
  KT_EXPECT_TRUE(t, seen.len_syn == syn);
  KT_EXPECT_TRUE(t, seen.write_syn == syn);
  kfree_skb(synack);
  kfree_skb(syn);
  reqsk_put(req);
  tcp_sk(lsk)->sock_ops_cb_flags = 0;
  sock_release(sock);
  dev_test::tst_destroy(dev);
}

const struct ktest_case cases[] = {
    KTEST_CASE(answers_and_fall_backs),
    KTEST_CASE(state_changes_need_their_flag),
    KTEST_CASE(option_reserved_and_written),
    KTEST_CASE(options_written_into_finished_header),
    KTEST_CASE(synack_options_see_the_syn),
};

}  // namespace

KTEST_SUITE(tcp_bpf_events, cases);
