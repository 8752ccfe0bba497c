// TCP's events for socket-operations programs, with a stand-in program on
// the root group: the answers TCP reads back (initial timeout, receive
// window, ECN) and their fall-backs when nothing runs or a program
// refuses, state changes only with their callback flag, and a header
// option reserved on a segment's option set and written into its header.
#include "net/bpf_sock_ctx.h"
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
  case TCP_EV_HDR_OPT_LEN: sock_ops_func_proto(144, &any_prog)->func(r, 6, 0, 0, 0); break;
  case TCP_EV_WRITE_HDR_OPT:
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

const struct ktest_case cases[] = {
    KTEST_CASE(answers_and_fall_backs),
    KTEST_CASE(state_changes_need_their_flag),
    KTEST_CASE(option_reserved_and_written),
};

}  // namespace

KTEST_SUITE(tcp_bpf_events, cases);
