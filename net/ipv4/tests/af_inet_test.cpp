// The IPv4 family: which socket-type entry serves a type and protocol, the
// order registration keeps (permanent entries first, newer before older),
// its refusals with their messages, the IPv4 sock a created socket gets,
// the order of release (the transport closes a sock still grafted), the
// name calls' address programs run under the sock's lock, a bind the
// post-bind program refuses leaving the socket unbound, a connecting
// sock's source re-chosen with "ip_dynaddr", the handler
// tables' first-come slots, and a namespace's defaults.
#include "../af_inet_internal.h"
#include "ipv4_fixture.h"
#include "net/net_namespace.h"
#include "net/tcp.h"
#include "nolvo/bpf_cgroup.h"
#include "nolvo/bpf_prog.h"
#include "nolvo/cgroup.h"
#include "nolvo/errno.h"
#include "nolvo/filter.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"

namespace {

struct inet_socket_type_entry entry(u16 type, u16 protocol, u8 flags) {
  struct inet_socket_type_entry e = {};
  e.type = type;
  e.protocol = protocol;
  e.flags = flags;
  return e;
}

void t_type_match(struct ktest *t) {
  // Lists are given by their entries' protocols (-1 ends a list).
  const struct {
    int protos[3];
    int asked;
    int want;      // 0 or the error
    int index;     // the entry chosen
    int protocol;  // the protocol the socket gets
  } cases[] = {
      {{-1}, 6, -ESOCKTNOSUPPORT, 0, 0},
      {{-1}, 0, -ESOCKTNOSUPPORT, 0, 0},
      {{17, -1}, 6, -EPROTONOSUPPORT, 0, 0},
      {{17, 1, -1}, 1, 0, 1, 1},
      {{17, 1, -1}, 0, 0, 0, 17},     // protocol 0 takes the first entry's
      {{0, -1}, 0, -EPROTONOSUPPORT, 0, 0},  // 0 against a wildcard does not match
      {{0, -1}, 47, 0, 0, 47},        // the wildcard serves any other
      {{6, 0, -1}, 47, 0, 1, 47},
      {{6, 0, -1}, 6, 0, 0, 6},
  };
  for (auto &c : cases) {
    struct list_head list;
    INIT_LIST_HEAD(&list);
    struct inet_socket_type_entry e[3];
    for (int i = 0; i < 3 && c.protos[i] >= 0; i++) {
      e[i] = entry(2, (u16)c.protos[i], 0);
      list_add_tail(&e[i].link, &list);
    }
    int protocol = c.asked;
    struct inet_socket_type_entry *found = nullptr;
    KT_EXPECT_EQ(t, inet_socket_type_match(&list, &protocol, &found), c.want);
    if (c.want) continue;
    KT_EXPECT_TRUE(t, found == &e[c.index]);
    KT_EXPECT_EQ(t, protocol, c.protocol);
  }
}

// SOCK_RDM (4): a type no IPv4 transport uses.
constexpr u16 TEST_TYPE = 4;

void t_registration(struct ktest *t) {
  ktest_capture_buffer<1024> cap;
  auto perm = entry(TEST_TYPE, 7, INET_PROTOSW_PERMANENT), older = entry(TEST_TYPE, 0, 0),
       newer = entry(TEST_TYPE, 0, 0), clash = entry(TEST_TYPE, 7, 0), bad = entry(11, 7, 0);
  inet_register_protosw(&perm);
  inet_register_protosw(&older);
  inet_register_protosw(&newer);
  // The newer wildcard comes right after the permanent entry.
  KT_EXPECT_TRUE(t, perm.link.next == &newer.link);
  KT_EXPECT_TRUE(t, newer.link.next == &older.link);

  cap.start();
  inet_register_protosw(&clash);
  inet_register_protosw(&bad);
  inet_unregister_protosw(&perm);
  cap.stop();
  KT_EXPECT_EQ(t, cap.count("IPv4: Attempt to override permanent protocol 7"), 1u);
  KT_EXPECT_EQ(t, cap.count("IPv4: Ignoring attempt to register invalid socket type 11"), 1u);
  KT_EXPECT_EQ(t, cap.count("IPv4: Attempt to unregister permanent protocol 7"), 1u);
  KT_EXPECT_TRUE(t, newer.link.next == &older.link);  // the clash went nowhere

  inet_unregister_protosw(&newer);
  inet_unregister_protosw(&older);
  // A permanent entry stays for good; take it out by hand for the next run.
  list_del(&perm.link);
}

// A raw transport of the test's own whose sockets close through the common release.
int closes, closed_grafted;
void test_close(struct sock *sk, long timeout) {
  closes++;
  if (sk->socket && sk->socket->sk == sk) closed_grafted++;
  sk_common_release(sk);
}
void test_unhash(struct sock *sk) {}
int hashed;
int test_hash(struct sock *sk) {
  hashed++;
  return 0;
}
struct proto test_raw;

void t_created_sock(struct ktest *t) {
  test_raw = {};
  test_raw.close = test_close;
  test_raw.unhash = test_unhash;
  test_raw.hash = test_hash;
  test_raw.obj_size = sizeof(struct inet_sock);
  __builtin_strcpy(test_raw.name, "TESTRAW");
  KT_EXPECT_EQ(t, proto_register(&test_raw, 1), 0);
  auto e = entry(SOCK_RAW, 0, INET_PROTOSW_REUSE);
  e.prot = &test_raw;
  e.ops = &inet_sockraw_ops;
  inet_register_protosw(&e);

  const struct { int protocol; u8 hdrincl; } cases[] = {{47, 0}, {255, 1}};
  for (auto &c : cases) {
    struct socket *sock = nullptr;
    hashed = 0;
    KT_EXPECT_EQ(t, sock_create_kern(&init_net, AF_INET, SOCK_RAW, c.protocol, &sock), 0);
    if (!sock) continue;
    struct sock *sk = sock->sk;
    struct inet_sock *inet = inet_sk(sk);
    KT_EXPECT_TRUE(t, sock->ops == &inet_sockraw_ops);
    KT_EXPECT_EQ(t, sock->state, SS_UNCONNECTED);
    KT_EXPECT_EQ(t, sk->protocol, c.protocol);
    KT_EXPECT_EQ(t, inet_num(sk), c.protocol);
    KT_EXPECT_EQ(t, inet->sport, (u16)((c.protocol << 8) | (c.protocol >> 8)));
    KT_EXPECT_EQ(t, hashed, 1);
    KT_EXPECT_EQ(t, inet->hdrincl, c.hdrincl);
    KT_EXPECT_EQ(t, sk->common.reuse, 1);
    KT_EXPECT_EQ(t, inet->ttl, -1);
    KT_EXPECT_EQ(t, inet->mc_ttl, 1);
    KT_EXPECT_EQ(t, inet->mc_loop + inet->mc_all, 2);
    KT_EXPECT_EQ(t, inet->pmtu_mode, 1);
    KT_EXPECT_TRUE(t, sk->destruct == inet_sock_destruct);
    // Unconnected: the own name has the port, the peer name is refused.
    struct sockaddr_in sin;
    KT_EXPECT_EQ(t, inet_getname(sock, (struct sockaddr *)&sin, 0), 16);
    KT_EXPECT_EQ(t, sin.sin_family, AF_INET);
    KT_EXPECT_EQ(t, sin.sin_port, inet->sport);
    KT_EXPECT_EQ(t, inet_getname(sock, (struct sockaddr *)&sin, 1), -ENOTCONN);
    KT_EXPECT_EQ(t, inet_shutdown(sock, 3), -EINVAL);
    KT_EXPECT_EQ(t, inet_shutdown(sock, 1), -ENOTCONN);  // closed: still marked shut
    KT_EXPECT_EQ(t, sk->shutdown, 2);
    closes = closed_grafted = 0;
    sock_release(sock);
    KT_EXPECT_EQ(t, closes, 1);
    KT_EXPECT_EQ(t, closed_grafted, 1);  // the socket let go of its sock only after the close
  }
  // Protocols outside 0..262 are refused before any lookup.
  struct socket *sock = nullptr;
  KT_EXPECT_EQ(t, sock_create_kern(&init_net, AF_INET, SOCK_RAW, 263, &sock), -EINVAL);
  inet_unregister_protosw(&e);
  proto_unregister(&test_raw);
}

// A stand-in address program: notes whether the sock was owned and rewrites the port.
int hook_runs, hook_owned;
BPF_RUN_CC unsigned int name_hook(const void *ctx, const struct bpf_insn *) {
  const auto *c = (const struct bpf_sock_addr_kern *)ctx;
  hook_runs++;
  if (sock_owned_by_user(c->sk)) hook_owned++;
  ((struct sockaddr_in *)c->uaddr)->sin_port = 0x3412;
  return 1;
}

void t_name_hooks(struct ktest *t) {
  test_raw = {};
  test_raw.close = test_close;
  test_raw.unhash = test_unhash;
  test_raw.hash = test_hash;
  test_raw.obj_size = sizeof(struct inet_sock);
  __builtin_strcpy(test_raw.name, "TESTRAW");
  KT_ASSERT_EQ(t, proto_register(&test_raw, 1), 0);
  auto e = entry(SOCK_RAW, 0, INET_PROTOSW_REUSE);
  e.prot = &test_raw;
  e.ops = &inet_sockraw_ops;
  inet_register_protosw(&e);
  struct socket *sock = nullptr;
  KT_EXPECT_EQ(t, sock_create_kern(&init_net, AF_INET, SOCK_RAW, 47, &sock), 0);
  const u32 types[] = {CG_INET4_GETSOCKNAME, CG_INET4_GETPEERNAME};
  struct bpf_prog *progs[2] = {};
  int attached = 0;
  for (int i = 0; i < 2; i++) {
    progs[i] = bpf_prog_alloc(bpf_prog_size(1), 0);
    if (!progs[i]) break;
    progs[i]->bpf_func = name_hook;
    if (cgroup_bpf_attach_under_mutex(&cgrp_dfl_root.root_group, progs[i], nullptr, nullptr, types[i],
                                      CGROUP_ATTACH_MULTI)) {
      bpf_prog_put(progs[i]);
      break;
    }
    attached++;
  }
  KT_EXPECT_EQ(t, attached, 2);
  if (sock && attached == 2) {
    struct sock *sk = sock->sk;
    inet_daddr(sk) = 0x0100007f;
    inet_dport(sk) = 0x5000;
    sk->common.state = TCP_ESTABLISHED;
    for (int peer = 0; peer < 2; peer++) {
      hook_runs = hook_owned = 0;
      struct sockaddr_in sin;
      KT_EXPECT_EQ(t, inet_getname(sock, (struct sockaddr *)&sin, peer), 16);
      KT_EXPECT_EQ(t, hook_runs, 1);
      KT_EXPECT_EQ(t, hook_owned, 1);  // under the sock's lock
      KT_EXPECT_EQ(t, sin.sin_port, 0x3412);
      KT_EXPECT_FALSE(t, sock_owned_by_user(sk));  // and the lock is given back
    }
    // A refused peer name gives the lock back too.
    inet_dport(sk) = 0;
    struct sockaddr_in sin;
    KT_EXPECT_EQ(t, inet_getname(sock, (struct sockaddr *)&sin, 1), -ENOTCONN);
    KT_EXPECT_FALSE(t, sock_owned_by_user(sk));
    inet_daddr(sk) = 0;
    sk->common.state = TCP_CLOSE;
  }
  for (int i = 0; i < attached; i++) cgroup_bpf_detach_under_mutex(&cgrp_dfl_root.root_group, progs[i], nullptr, types[i]);
  if (sock) sock_release(sock);
  inet_unregister_protosw(&e);
  proto_unregister(&test_raw);
}

// The error queue is read in the sock's own family; a family neither IPv4 nor IPv6 is refused.
void t_error_queue_family(struct ktest *t) {
  const struct { int family, as_family, want; } cases[] = {
      {AF_INET, AF_INET, -EAGAIN}, {AF_INET6, AF_INET6, -EAGAIN}, {AF_INET, 1, -EINVAL}};
  for (const auto &c : cases) {
    struct socket *sock = nullptr;
    KT_EXPECT_EQ(t, sock_create_kern(&init_net, c.family, SOCK_DGRAM, 17, &sock), 0);
    if (!sock) continue;
    struct sock *sk = sock->sk;
    sk->common.family = (u16)c.as_family;
    struct sock_msg msg = {};
    int addr_len = 0;
    KT_EXPECT_EQ(t, inet_read_error_queue(sk, &msg, 64, &addr_len), c.want);
    sk->common.family = (u16)c.family;
    sock_release(sock);
  }
}

int no_handler(struct skbuff *) { return 0; }

void t_handler_tables(struct ktest *t) {
  const struct inet_protocol_handler aware = {no_handler, nullptr, INET_PROTO_NETNS_OK},
                                     other = {no_handler, nullptr, INET_PROTO_NETNS_OK},
                                     unaware = {no_handler, nullptr, 0};
  constexpr unsigned char P = 253;  // reserved for experiments: no transport takes it
  ktest_capture_buffer<512> cap;
  cap.start();
  KT_EXPECT_EQ(t, inet_add_protocol(&unaware, P), -EINVAL);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("Protocol 253 is not namespace aware, cannot register."));
  KT_EXPECT_EQ(t, inet_add_protocol(&aware, P), 0);
  KT_EXPECT_EQ(t, inet_add_protocol(&other, P), -1);
  KT_EXPECT_EQ(t, inet_del_protocol(&other, P), -1);
  KT_EXPECT_TRUE(t, inet_protos[P] == &aware);
  KT_EXPECT_EQ(t, inet_del_protocol(&aware, P), 0);
  KT_EXPECT_TRUE(t, inet_protos[P] == nullptr);

  const struct net_offload off_a = {}, off_b = {};
  KT_EXPECT_EQ(t, inet_add_offload(&off_a, P), 0);
  KT_EXPECT_EQ(t, inet_add_offload(&off_b, P), -1);
  KT_EXPECT_EQ(t, inet_del_offload(&off_b, P), -1);
  KT_EXPECT_EQ(t, inet_del_offload(&off_a, P), 0);
}

void t_namespace_defaults(struct ktest *t) {
  const struct inet_net_defaults *d = inet_net_defaults(&init_net);
  KT_EXPECT_EQ(t, d->ip_local_port_range[0], 32768);
  KT_EXPECT_EQ(t, d->ip_local_port_range[1], 60999);
  KT_EXPECT_TRUE(t, d->ping_group_range[0] > d->ping_group_range[1]);
  KT_EXPECT_EQ(t, d->ip_default_ttl, 64);
  KT_EXPECT_EQ(t, d->ip_unprivileged_port_start, 1024);
  KT_EXPECT_EQ(t, d->igmp_max_memberships, 20);
  KT_EXPECT_EQ(t, snmp_fold_field(d->mib.tcp, TCP_MIB_RTOALGORITHM), 1ul);
  KT_EXPECT_EQ(t, snmp_fold_field(d->mib.tcp, TCP_MIB_RTOMIN), 200ul);
  KT_EXPECT_EQ(t, snmp_fold_field(d->mib.tcp, TCP_MIB_RTOMAX), 120000ul);
  KT_EXPECT_EQ(t, (long)snmp_fold_field(d->mib.tcp, TCP_MIB_MAXCONN), -1l);
  KT_EXPECT_EQ(t, snmp_fold_field64(d->mib.ip, IPSTATS_MIB_INPKTS), 0ull);
}

// Every TcpExt counter is printed once, and the one out of numeric order sits where the file shows it.
void t_tcpext_names(struct ktest *t) {
  bool seen[TCPEXT_MAX] = {};
  unsigned int dup = 0;
  for (unsigned int i = 0; i < INET_TCPEXT_COUNT; i++) {
    unsigned int e = inet_tcpext_counters[i].entry;
    if (e == 0 || e >= TCPEXT_MAX || seen[e]) dup++;
    else seen[e] = true;
  }
  KT_EXPECT_EQ(t, dup, 0u);
  const struct { unsigned int pos; const char *name; unsigned int entry; } cases[] = {
      {0, "SyncookiesSent", 1}, {44, "TCPRcvCollapsed", 45}, {45, "TCPBacklogCoalesce", 78},
      {46, "TCPDSACKOldSent", 46}, {77, "TCPRcvCoalesce", 77}, {78, "TCPOFOQueue", 79},
      {122, "TCPDSACKIgnoredDubious", 123},
  };
  for (const auto &c : cases) {
    KT_EXPECT_EQ(t, __builtin_strcmp(inet_tcpext_counters[c.pos].name, c.name), 0);
    KT_EXPECT_EQ(t, inet_tcpext_counters[c.pos].entry, c.entry);
  }
}

// A bind that the post-bind program refuses gives back the port it took: the
// socket is left unbound (it may bind again) and the port free for others.
int post_bind_runs;
BPF_RUN_CC unsigned int refuse_bind(const void *, const struct bpf_insn *) {
  post_bind_runs++;
  return 0;
}

// Attaching hands a reference to the group: the caller keeps one of its own.
bool attach_refusal(struct bpf_prog *prog) {
  bpf_prog_inc(prog);
  if (!cgroup_bpf_attach_under_mutex(&cgrp_dfl_root.root_group, prog, nullptr, nullptr, CG_INET4_POST_BIND,
                                     CGROUP_ATTACH_MULTI))
    return true;
  bpf_prog_put(prog);
  return false;
}

void t_post_bind_refusal(struct ktest *t) {
  const struct {
    const char *what;
    int type, protocol;
    u16 port;
  } rows[] = {
      {"TCP", SOCK_STREAM, 6, 47121},
      {"UDP", SOCK_DGRAM, 17, 47131},
  };
  struct bpf_prog *prog = bpf_prog_alloc(bpf_prog_size(1), 0);
  KT_ASSERT_TRUE(t, prog != nullptr);
  prog->bpf_func = refuse_bind;
  for (auto &row : rows) {
    int failures = t->failures;
    struct socket *a = nullptr, *b = nullptr;
    KT_EXPECT_EQ(t, sock_create_kern(&init_net, AF_INET, row.type, row.protocol, &a), 0);
    KT_EXPECT_EQ(t, sock_create_kern(&init_net, AF_INET, row.type, row.protocol, &b), 0);
    if (a && b && KT_EXPECT_TRUE(t, attach_refusal(prog))) {
      struct sockaddr_in sin = {};
      sin.sin_family = AF_INET;
      sin.sin_port = (__be16)__builtin_bswap16(row.port);
      post_bind_runs = 0;
      KT_EXPECT_EQ(t, inet_bind(a, (struct sockaddr *)&sin, sizeof(sin)), -EPERM);
      KT_EXPECT_EQ(t, post_bind_runs, 1);
      KT_EXPECT_EQ(t, (unsigned int)inet_num(a->sk), 0u);
      cgroup_bpf_detach_under_mutex(&cgrp_dfl_root.root_group, prog, nullptr, CG_INET4_POST_BIND);
      // The port is free again, and the refused socket may still bind.
      KT_EXPECT_EQ(t, inet_bind(b, (struct sockaddr *)&sin, sizeof(sin)), 0);
      sin.sin_port = (__be16)__builtin_bswap16((u16)(row.port + 1));
      KT_EXPECT_EQ(t, inet_bind(a, (struct sockaddr *)&sin, sizeof(sin)), 0);
      KT_EXPECT_EQ(t, (unsigned int)inet_num(a->sk), (unsigned int)(row.port + 1));
    }
    if (a) sock_release(a);
    if (b) sock_release(b);
    if (t->failures != failures) ktest_note("the case above: %s", row.what);
  }
  bpf_prog_put(prog);
}

// "ip_dynaddr": a connecting sock whose source address no longer routes
// takes the one its route gives, re-hashed, and its cork's flow (from which
// the output takes the segments' addresses) follows the new route.
void t_dynaddr_reselect(struct ktest *t) {
  test_raw = {};
  test_raw.close = test_close;
  test_raw.unhash = test_unhash;
  test_raw.hash = test_hash;
  test_raw.obj_size = sizeof(struct inet_sock);
  __builtin_strcpy(test_raw.name, "TESTRAW");
  bool was_up = false;
  KT_ASSERT_EQ(t, ipv4_test::loopback_up(&was_up), 0);
  KT_ASSERT_EQ(t, proto_register(&test_raw, 1), 0);
  auto e = entry(SOCK_RAW, 0, INET_PROTOSW_REUSE);
  e.prot = &test_raw;
  e.ops = &inet_sockraw_ops;
  inet_register_protosw(&e);
  struct socket *sock = nullptr;
  KT_EXPECT_EQ(t, sock_create_kern(&init_net, AF_INET, SOCK_RAW, 47, &sock), 0);
  if (sock) {
    struct sock *sk = sock->sk;
    struct inet_sock *inet = inet_sk(sk);
    const __be32 loopback = 0x0100007f, gone = 0x6363630a;  // 127.0.0.1, and 10.99.99.99 on no device
    struct inet_net_defaults *d = inet_net_defaults(&init_net);
    int old_dynaddr = d->ip_dynaddr;
    d->ip_dynaddr = 1;
    sk->common.state = TCP_SYN_SENT_STATE;
    inet_daddr(sk) = loopback;
    inet->saddr = inet_rcv_saddr(sk) = gone;
    hashed = 0;
    KT_EXPECT_EQ(t, inet_sk_rebuild_header(sk), 0);
    KT_EXPECT_EQ(t, inet->saddr, loopback);
    KT_EXPECT_EQ(t, inet_rcv_saddr(sk), loopback);
    KT_EXPECT_EQ(t, hashed, 1);
    KT_EXPECT_TRUE(t, sk->dst_cache != nullptr);
    KT_EXPECT_EQ(t, inet->cork.fl.saddr, loopback);
    KT_EXPECT_EQ(t, inet->cork.fl.daddr, loopback);
    d->ip_dynaddr = old_dynaddr;
    inet_daddr(sk) = 0;
    sk->common.state = TCP_CLOSE;
    sock_release(sock);
  }
  inet_unregister_protosw(&e);
  proto_unregister(&test_raw);
  ipv4_test::loopback_restore(was_up);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_type_match),     KTEST_CASE(t_registration),       KTEST_CASE(t_created_sock),
    KTEST_CASE(t_name_hooks),     KTEST_CASE(t_handler_tables),     KTEST_CASE(t_namespace_defaults),
    KTEST_CASE(t_tcpext_names),   KTEST_CASE(t_error_queue_family), KTEST_CASE(t_post_bind_refusal),
    KTEST_CASE(t_dynaddr_reselect),
};

} // namespace

KTEST_SUITE(inet_family, cases);
