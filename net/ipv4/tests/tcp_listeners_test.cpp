// Listeners and what hangs off them: the SYN table of requests with their
// SYN-ACK timer and references, the hand-over of a child, listeners sharing
// a port through a port-reuse group, early demultiplexing of established
// sockets, and the small-queue completions with the deferred work they
// leave for the lock's release, the per-socket timers with their
// references, and the socket's flow kept across sends.
#include "ipv4_fixture.h"
#include "tcp_socket_fixture.h"
#include "../af_inet_internal.h"
#include "net/checksum.h"
#include "net/dst.h"
#include "net/socket.h"
#include "net/sock_reuseport.h"
#include "net/tcp.h"
#include "nolvo/fs.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"
#include "nolvo/err.h"
#include "nolvo/memcontrol.h"
#include "nolvo/slab.h"
#include "nolvo/softirq.h"
#include "nolvo/timer.h"

namespace {

using ipv4_test::ip;

using tcp_test::tcp_socket;

struct socket *listener(__be32 addr, u16 port, bool reuseport = false, u32 uid = 0, int ifindex = 0) {
  struct socket *sock = tcp_socket();
  if (!sock) return nullptr;
  struct sock *sk = sock->sk;
  inet_rcv_saddr(sk) = addr;
  sk->common.reuseport = reuseport;
  sk->common.bound_ifindex = ifindex;
  SOCK_INODE(sock)->i_uid = uid;
  if (inet_csk_get_port(sk, port) || inet_csk_listen_start(sk, 16)) {
    sock_release(sock);
    return nullptr;
  }
  return sock;
}

// ---- requests ----

struct skbuff *segment_to(struct net_device *dev, __be32 saddr, u16 sport, u16 dport, u8 doff);

// What the request kind saw.
struct {
  int rtx, rtx_result, timeouts, freed;
} kind_log;

int log_rtx(const struct sock *sk, void *req) {
  kind_log.rtx++;
  return kind_log.rtx_result;
}
void log_timeout(const void *req) { kind_log.timeouts++; }
void log_free(void *req) { kind_log.freed++; }

struct request_sock_kind test_kind;

struct request_sock *new_request(struct sock *lsk, u16 rport) {
  test_kind = *tcp_prot.rsk_prot;
  test_kind.rtx_syn_ack = log_rtx;
  test_kind.syn_ack_timeout = log_timeout;
  test_kind.destructor = log_free;
  auto *req = (struct request_sock *)kmem_cache_zalloc(test_kind.slab, GFP_KERNEL);
  if (!req) return nullptr;
  req->common.family = AF_INET;
  req->common.state = TCP_NEW_SYN_RECV;
  req->common.proto = &tcp_prot;
  req->common.net = &init_net;
  req->common.dest_addr = ip(127, 0, 0, 2);
  req->common.bound_addr = inet_rcv_saddr(lsk);
  req->common.dest_port = tcp_swab16(rport);
  req->common.local_port = inet_num(lsk);
  req->req_ops = &test_kind;
  sock_hold(lsk);
  req->req_listener = lsk;
  return req;
}

// Runs the SYN-ACK timer now, as its expiry would (holding the timer's reference).
void fire_request_timer(struct request_sock *req) {
  local_bh_disable();
  if (del_timer(&req->req_timer)) req->req_timer.callback(&req->req_timer);
  local_bh_enable();
}

struct sock *lookup_request(struct sock *lsk, u16 rport) {
  return __inet_lookup_established(&init_net, &tcp_hashinfo, ip(127, 0, 0, 2), tcp_swab16(rport),
                                   inet_rcv_saddr(lsk), inet_num(lsk), 0, 0);
}

// What a cloned child's own set-up adds before it replaces its request: its
// queues, the peer's address, the listener's port and the established hash,
// then the hand-over to the accept queue.  False when it could not be hashed.
bool adopt_child(struct ktest *t, struct sock *lsk, struct sock *child, struct request_sock *req) {
  struct tcp_sock *ctp = tcp_sk(child);
  ctp->ooo_queue = RB_ROOT;
  INIT_LIST_HEAD(&ctp->deferred_tx_link);
  INIT_LIST_HEAD(&ctp->sent_time_list);
  inet_daddr(child) = req->common.dest_addr;
  KT_EXPECT_EQ(t, __inet_inherit_port(lsk, child), 0);
  if (!KT_EXPECT_TRUE(t, inet_ehash_nolisten(child, (struct sock *)req, nullptr))) return false;
  KT_EXPECT_TRUE(t, inet_csk_complete_hashdance(lsk, child, req, true) == child);
  return true;
}

// One run of the SYN-ACK timer: whether the request gives up, is sent a
// SYN-ACK again, and when it runs next.
void t_synack_timer(struct ktest *t) {
  const struct {
    int qlen, young;      // the table around the request (crowded when qlen * 2 > 8)
    u8 syn_retries;       // the listener's own limit (0: "tcp_synack_retries", 5)
    u8 defer_accept, acked;
    u8 n;                 // timeouts the request has had
    int rtx_result;
    bool expire;
    int rtx;              // SYN-ACKs sent again
    unsigned long next;   // the next interval when kept
  } cases[] = {
      {1, 1, 0, 0, 0, 4, 0, false, 1, 3200},        // below the limit of 5
      {1, 1, 0, 0, 0, 5, 0, true, 0, 0},            // at it
      {1, 1, 0, 0, 0, 0, -105, true, 1, 0},         // the SYN-ACK cannot be sent
      {10, 0, 0, 0, 0, 1, 0, false, 1, 400},        // crowded, all old: the limit falls to 2...
      {10, 0, 0, 0, 0, 2, 0, true, 0, 0},           // ...and not below
      {10, 0, 1, 0, 0, 1, 0, true, 0, 0},           // a user limit of 1 is kept
      {10, 3, 0, 0, 0, 3, 0, false, 1, 1600},       // some young: the limit falls to 4
      {10, 3, 0, 0, 0, 4, 0, true, 0, 0},
      {10, 10, 0, 0, 0, 4, 0, false, 1, 3200},      // young ones hold half: no pruning
      {1, 1, 0, 3, 1, 0, 0, false, 0, 200},         // deferred accept, acked: no SYN-ACK yet
      {1, 1, 0, 3, 1, 2, 0, false, 1, 800},         // from defer_accept - 1 on it is sent
      {1, 1, 0, 3, 1, 5, 0, true, 0, 0},            // the limit passed and n >= defer_accept
      {1, 1, 0, 3, 0, 5, 0, true, 0, 0},
      {1, 1, 10, 0, 0, 6, 0, false, 1, 12000},      // the interval stops at 12000 ticks
      {1, 1, 200, 0, 0, 127, 0, false, 1, 12000},   // the counter saturates at 127
  };
  struct socket *lsock = listener(ip(127, 0, 0, 1), 5200);
  KT_ASSERT_TRUE(t, lsock != nullptr);
  struct sock *lsk = lsock->sk;
  struct request_sock_queue *q = &inet_csk(lsk)->accept_queue;
  lsk->max_ack_backlog = 0;
  for (const auto &c : cases) {
    kind_log = {};
    kind_log.rtx_result = c.rtx_result;
    inet_csk(lsk)->syn_retries = c.syn_retries;
    q->defer_accept = c.defer_accept;
    struct request_sock *req = new_request(lsk, 40000);
    KT_ASSERT_TRUE(t, req != nullptr);
    req->req_acked = c.acked;
    inet_csk_reqsk_queue_hash_add(lsk, req, 100);
    KT_EXPECT_EQ(t, refcount_read(&req->common.refcnt), 3u);
    KT_EXPECT_EQ(t, q->qlen, 1);
    // Its first timeout makes a request old; one that already had them stays so.
    req->num_timeout = c.n;
    int young0 = c.n ? c.young : c.young + 1;
    q->qlen = c.qlen;
    q->young = young0;
    unsigned long j0 = jiffies;
    fire_request_timer(req);
    KT_EXPECT_EQ(t, kind_log.timeouts, 1);
    KT_EXPECT_EQ(t, kind_log.rtx, c.rtx);
    KT_EXPECT_EQ(t, req->num_retrans, (u8)(c.rtx && !c.rtx_result ? 1 : 0));
    struct sock *found = lookup_request(lsk, 40000);
    KT_EXPECT_EQ(t, found == (struct sock *)req, !c.expire);
    if (found) sock_gen_put(found);
    if (c.expire) {
      // Gone from the table and its counts; the table's and the timer's references went.
      KT_EXPECT_EQ(t, q->qlen, c.qlen - 1);
      KT_EXPECT_EQ(t, q->young, young0 - (c.n ? 0 : 1));
      KT_EXPECT_EQ(t, refcount_read(&req->common.refcnt), 1u);
      KT_EXPECT_FALSE(t, timer_pending(&req->req_timer));
      reqsk_put(req);
    } else {
      KT_EXPECT_EQ(t, q->qlen, c.qlen);
      KT_EXPECT_EQ(t, q->young, young0 - (c.n ? 0 : 1));
      KT_EXPECT_EQ(t, req->num_timeout, (u8)(c.n < 127 ? c.n + 1 : 127));
      KT_EXPECT_TRUE(t, timer_pending(&req->req_timer));
      // Armed between j0 and now: a loaded host may hold the case up for any number of ticks.
      unsigned long next = req->req_timer.expires - j0;
      KT_EXPECT_TRUE(t, next >= c.next && next <= c.next + (jiffies - j0));
      KT_EXPECT_EQ(t, refcount_read(&req->common.refcnt), 3u);
      q->qlen = 1;
      q->young = 0;
      inet_csk_reqsk_queue_drop_and_put(lsk, req);
    }
    KT_EXPECT_EQ(t, kind_log.freed, 1);
    KT_EXPECT_EQ(t, q->qlen, c.expire ? c.qlen - 1 : 0);
    q->qlen = 0;
    q->young = 0;
  }
  sock_release(lsock);
}

// A request leaves the table and its counts once; its references go with it.
void t_request_drop(struct ktest *t) {
  struct socket *lsock = listener(ip(127, 0, 0, 1), 5201);
  KT_ASSERT_TRUE(t, lsock != nullptr);
  struct sock *lsk = lsock->sk;
  struct request_sock_queue *q = &inet_csk(lsk)->accept_queue;
  int lsk_refs = (int)refcount_read(&lsk->common.refcnt);
  kind_log = {};
  struct request_sock *req = new_request(lsk, 40001);
  KT_ASSERT_TRUE(t, req != nullptr);
  inet_csk_reqsk_queue_hash_add(lsk, req, 6000);
  KT_EXPECT_EQ(t, q->qlen, 1);
  KT_EXPECT_EQ(t, q->young, 1);
  KT_EXPECT_TRUE(t, inet_csk_reqsk_queue_drop(lsk, req));
  KT_EXPECT_FALSE(t, inet_csk_reqsk_queue_drop(lsk, req));
  KT_EXPECT_EQ(t, q->qlen, 0);
  KT_EXPECT_EQ(t, q->young, 0);
  KT_EXPECT_EQ(t, refcount_read(&req->common.refcnt), 1u);
  KT_EXPECT_EQ(t, kind_log.freed, 0);
  reqsk_put(req);
  KT_EXPECT_EQ(t, kind_log.freed, 1);
  // The request's hold on its listener went with it.
  KT_EXPECT_EQ(t, (int)refcount_read(&lsk->common.refcnt), lsk_refs);
  // A listener that stopped: the request is dropped at its next timer run.
  req = new_request(lsk, 40002);
  KT_ASSERT_TRUE(t, req != nullptr);
  inet_csk_reqsk_queue_hash_add(lsk, req, 6000);
  reqsk_put(req);  // the caller's
  inet_sk_store_state(lsk, TCP_CLOSE);
  fire_request_timer(req);
  KT_EXPECT_EQ(t, kind_log.freed, 2);
  KT_EXPECT_EQ(t, q->qlen, 0);
  inet_sk_store_state(lsk, TCP_LISTEN);
  sock_release(lsock);
}

// Who owns a SYN-ACK, by its kind: an ordinary one holds its request, a
// cookie one nobody, a Fast Open one the socket that sends it.
void t_synack_owner(struct ktest *t) {
  struct net_device *dev = ipv4_test::device_with_address();
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct socket *lsock = listener(ip(10, 1, 1, 1), 5206);
  KT_ASSERT_TRUE(t, lsock != nullptr);
  struct socket *csock = tcp_socket();
  KT_ASSERT_TRUE(t, csock != nullptr);
  struct sock *lsk = lsock->sk, *child = csock->sk;
  kind_log = {};
  struct request_sock *req = new_request(lsk, 40005);
  KT_ASSERT_TRUE(t, req != nullptr);
  req->common.dest_addr = ip(10, 1, 1, 2);
  req->ir_iif = dev->ifindex;
  inet_csk_reqsk_queue_hash_add(lsk, req, 6000);
  const unsigned int req_refs = refcount_read(&req->common.refcnt);
  const struct {
    int kind;
    struct sock *owner;
    unsigned int req_refs;
  } cases[] = {
      {TCP_SYNACK_NORMAL, (struct sock *)req, req_refs + 1},
      {TCP_SYNACK_COOKIE, nullptr, req_refs},
      {TCP_SYNACK_FASTOPEN, child, req_refs},
  };
  for (const auto &c : cases) {
    struct ipv4_flow_key fl;
    struct route_dst *dst = inet_csk_route_req(lsk, &fl, req);
    KT_ASSERT_TRUE(t, dst != nullptr);
    const unsigned int send_mem = refcount_read(&child->send_mem);
    struct skbuff *skb = tcp_make_synack(c.kind == TCP_SYNACK_FASTOPEN ? child : lsk, dst, req, nullptr, c.kind);
    KT_ASSERT_TRUE(t, skb != nullptr);
    if (skb->sk != c.owner) KT_FAIL(t, "kind %d: the wrong owner", c.kind);
    KT_EXPECT_EQ(t, refcount_read(&req->common.refcnt), c.req_refs);
    if (c.kind == TCP_SYNACK_FASTOPEN) KT_EXPECT_EQ(t, refcount_read(&child->send_mem), send_mem + skb->true_size);
    kfree_skb(skb);
    KT_EXPECT_EQ(t, refcount_read(&req->common.refcnt), req_refs);
    KT_EXPECT_EQ(t, refcount_read(&child->send_mem), send_mem);
  }
  {
    // A resent SYN-ACK goes through the request's family with a new flow hash, and is counted.
    auto *mib = &inet_net_defaults(&init_net)->mib;
    const unsigned long retrans = mib->tcp[TCP_MIB_RETRANSSEGS], syn_retrans = mib->ext[TCPEXT_TCPSYNRETRANS];
    req->req_af_ops = &tcp_request_ipv4_ops;
    req->req_txhash = 0;
    KT_EXPECT_EQ(t, tcp_rtx_synack(lsk, req), 0);
    KT_EXPECT_TRUE(t, req->req_txhash != 0);
    KT_EXPECT_EQ(t, mib->tcp[TCP_MIB_RETRANSSEGS] - retrans, 1ul);
    KT_EXPECT_EQ(t, mib->ext[TCPEXT_TCPSYNRETRANS] - syn_retrans, 1ul);
  }
  KT_EXPECT_TRUE(t, inet_csk_reqsk_queue_drop(lsk, req));
  reqsk_put(req);
  KT_EXPECT_EQ(t, kind_log.freed, 1);
  sock_release(csock);
  sock_release(lsock);
  dev_test::tst_destroy(dev);
}

// A segment for a request's 4-tuple reaches the receive entry: charged to
// the listener for now, or, once the listener closed, the request is
// forgotten and the segment looked up again.
void t_request_segment(struct ktest *t) {
  struct net_device *dev = ipv4_test::device_with_address();
  KT_ASSERT_TRUE(t, dev != nullptr);
  for (int closed = 0; closed < 2; closed++) {
    struct socket *lsock = listener(ip(10, 1, 1, 1), 5203);
    KT_ASSERT_TRUE(t, lsock != nullptr);
    struct sock *lsk = lsock->sk;
    kind_log = {};
    struct request_sock *req = new_request(lsk, 1234);
    KT_ASSERT_TRUE(t, req != nullptr);
    req->common.dest_addr = ip(10, 1, 1, 2);
    inet_csk_reqsk_queue_hash_add(lsk, req, 6000);
    reqsk_put(req);  // the caller's
    if (closed) inet_sk_store_state(lsk, TCP_CLOSE);
    int drops0 = atomic_read(&lsk->drops);
    unsigned long rsts0 = inet_net_defaults(&init_net)->mib.tcp[TCP_MIB_OUTRSTS];
    struct skbuff *skb = segment_to(dev, ip(10, 1, 1, 2), 1234, 5203, 5);
    KT_ASSERT_TRUE(t, skb != nullptr);
    local_bh_disable();
    ipv4_receive_entry(skb, dev, nullptr, dev);
    local_bh_enable();
    KT_EXPECT_EQ(t, kind_log.freed, closed);
    KT_EXPECT_EQ(t, inet_csk(lsk)->accept_queue.qlen, closed ? 0 : 1);
    // An ACK of nothing the request sent is answered by the listener with a
    // reset; a closed listener only drops it.
    KT_EXPECT_EQ(t, atomic_read(&lsk->drops) - drops0, closed);
    KT_EXPECT_EQ(t, inet_net_defaults(&init_net)->mib.tcp[TCP_MIB_OUTRSTS] - rsts0, (unsigned long)!closed);
    if (!closed) {
      KT_EXPECT_EQ(t, refcount_read(&req->common.refcnt), 2u);
      inet_csk_reqsk_queue_drop(lsk, req);
      KT_EXPECT_EQ(t, kind_log.freed, 1);
    }
    inet_sk_store_state(lsk, TCP_LISTEN);
    sock_release(lsock);
  }
  dev_test::tst_destroy(dev);
}

// The child of a request: cloned from the listener, handed to the accept
// queue in its place, and forgotten when the listener closes.
void t_child_handover(struct ktest *t) {
  for (int accept_it = 0; accept_it < 2; accept_it++) {
    long socks0 = atomic_long_read(&tcp_sockets_allocated);
    struct socket *lsock = listener(ip(127, 0, 0, 1), 5202);
    KT_ASSERT_TRUE(t, lsock != nullptr);
    struct sock *lsk = lsock->sk;
    struct request_sock_queue *q = &inet_csk(lsk)->accept_queue;
    kind_log = {};
    struct request_sock *req = new_request(lsk, 40003);
    KT_ASSERT_TRUE(t, req != nullptr);
    req->req_mark = 77;
    inet_csk_reqsk_queue_hash_add(lsk, req, 6000);
    struct sock *child = inet_csk_clone_lock(lsk, req, GFP_ATOMIC);
    KT_ASSERT_TRUE(t, child != nullptr);
    KT_EXPECT_EQ(t, child->common.state, TCP_SYN_RECV_STATE);
    KT_EXPECT_EQ(t, inet_num(child), inet_num(lsk));
    KT_EXPECT_EQ(t, inet_dport(child), tcp_swab16(40003));
    KT_EXPECT_EQ(t, inet_sk(child)->sport, tcp_swab16(5202));
    KT_EXPECT_EQ(t, child->mark, 77u);
    KT_EXPECT_TRUE(t, inet_csk(child)->bind_bucket_link == nullptr);
    KT_EXPECT_FALSE(t, sock_flag(child, sk_flag::rcu_free));
    KT_EXPECT_TRUE(t, inet_csk(child)->accept_queue.accept_head == nullptr);
    KT_ASSERT_TRUE(t, adopt_child(t, lsk, child, req));
    spin_unlock(&child->owner_lock.slock);
    sock_put(child);
    KT_EXPECT_EQ(t, q->qlen, 0);
    KT_EXPECT_EQ(t, q->young, 0);
    KT_EXPECT_EQ(t, lsk->ack_backlog, 1u);
    KT_EXPECT_FALSE(t, timer_pending(&req->req_timer));
    // The table's and the timer's references went; the queue holds the caller's.
    KT_EXPECT_EQ(t, refcount_read(&req->common.refcnt), 1u);
    if (accept_it) {
      int err = 0;
      KT_EXPECT_TRUE(t, inet_csk_accept(lsk, O_NONBLOCK, &err, true) == child);
      KT_EXPECT_EQ(t, kind_log.freed, 1);
      KT_EXPECT_TRUE(t, inet_csk_accept(lsk, O_NONBLOCK, &err, true) == nullptr);
      KT_EXPECT_EQ(t, err, -EAGAIN);
      tcp_set_state(child, TCP_CLOSE);
      sock_set_flag(child, sk_flag::dead);
      tcp_orphan_count++;
      inet_csk_destroy_sock(child);
    }
    sock_release(lsock);
    // Never accepted: the listener's close disconnected and destroyed it.
    KT_EXPECT_EQ(t, kind_log.freed, 1);
    KT_EXPECT_EQ(t, atomic_long_read(&tcp_sockets_allocated), socks0);
  }
}

// A child takes no memory group in receive processing: accept binds it
// to the accepting task's group and charges the memory it already holds.
void t_accept_memcg_charge(struct ktest *t) {
  bool saved_on = memory_cgrp_subsys_enabled_key, saved_dfl = memory_cgrp_subsys_on_dfl_key;
  memory_cgrp_subsys_enabled_key = memory_cgrp_subsys_on_dfl_key = true;
  struct cgroup_css *css = memory_cgrp_subsys.css_alloc(&memcg_root.css);
  KT_ASSERT_TRUE(t, !IS_ERR(css));
  css_init(css, &memcg_root.css);
  KT_ASSERT_EQ(t, memory_cgrp_subsys.state_online(css), 0);
  struct mem_cgroup *g = mem_cgroup_from_css(css);
  struct socket *lsock = listener(ip(127, 0, 0, 1), 5203);
  KT_ASSERT_TRUE(t, lsock != nullptr);
  struct sock *lsk = lsock->sk;
  struct request_sock *req = new_request(lsk, 40004);
  KT_ASSERT_TRUE(t, req != nullptr);
  inet_csk_reqsk_queue_hash_add(lsk, req, 6000);
  struct sock *child = inet_csk_clone_lock(lsk, req, GFP_ATOMIC);
  KT_ASSERT_TRUE(t, child != nullptr);
  KT_ASSERT_TRUE(t, adopt_child(t, lsk, child, req));
  // Two quanta of receive memory taken before the accept, by no group.
  KT_EXPECT_EQ(t, __sk_mem_schedule(child, 5000, SK_MEM_RECV), 1);
  KT_EXPECT_TRUE(t, child->memcg == nullptr);
  spin_unlock(&child->owner_lock.slock);
  sock_put(child);
  // The accepting task counts as a task of the group.
  static struct cgroup_state_set in_group;
  struct cgroup_state_set *own = current_task->cgroup_states;
  in_group = *own;
  in_group.states[memory_cgrp_id] = &g->css;
  WRITE_ONCE(current_task->cgroup_states, &in_group);
  int err = 0;
  struct sock *accepted = inet_csk_accept(lsk, O_NONBLOCK, &err, true);
  WRITE_ONCE(current_task->cgroup_states, own);
  KT_EXPECT_TRUE(t, accepted == child);
  KT_EXPECT_TRUE(t, child->memcg == g);
  KT_EXPECT_EQ(t, g->stats_local.stat[MEMCG_SOCK] + g->stats_percpu.stat[MEMCG_SOCK], 2l);
  // Giving the memory back uncharges the group.
  sk_mem_reclaim(child);
  KT_EXPECT_EQ(t, g->stats_local.stat[MEMCG_SOCK] + g->stats_percpu.stat[MEMCG_SOCK], 0l);
  tcp_set_state(child, TCP_CLOSE);
  sock_set_flag(child, sk_flag::dead);
  tcp_orphan_count++;
  inet_csk_destroy_sock(child);
  sock_release(lsock);
  memcg_stock_drain_local();
  KT_EXPECT_EQ(t, charge_counter_read(&g->memory), 0ul);
  memory_cgrp_subsys.state_offline(css);
  css_unlink(css);
  memory_cgrp_subsys.css_free(css);
  memory_cgrp_subsys_enabled_key = saved_on;
  memory_cgrp_subsys_on_dfl_key = saved_dfl;
}

// Routes of a request's replies and of its child: out the interface the
// SYN came in on, from the request's addresses; a missing route counts.
void t_request_routes(struct ktest *t) {
  struct net_device *dev = ipv4_test::device_with_address();
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct socket *lsock = listener(ip(10, 1, 1, 1), 5204);
  KT_ASSERT_TRUE(t, lsock != nullptr);
  struct sock *lsk = lsock->sk;
  const struct {
    __be32 peer;
    bool routed;
  } cases[] = {
      {ip(10, 1, 1, 2), true},
      {ip(10, 77, 0, 1), false},
  };
  for (const auto &c : cases) {
    struct request_sock *req = new_request(lsk, 1234);
    KT_ASSERT_TRUE(t, req != nullptr);
    refcount_set(&req->common.refcnt, 1);
    req->common.dest_addr = c.peer;
    req->ir_iif = c.routed ? dev->ifindex : 0;
    req->req_mark = 5;
    u64 noroutes0 = ip_stats_read(&init_net, IPSTATS_MIB_OUTNOROUTES);
    struct ipv4_flow_key fl;
    struct route_dst *dst = inet_csk_route_req(lsk, &fl, req);
    KT_EXPECT_EQ(t, dst != nullptr, c.routed);
    KT_EXPECT_EQ(t, ip_stats_read(&init_net, IPSTATS_MIB_OUTNOROUTES) - noroutes0, c.routed ? 0u : 1u);
    KT_EXPECT_EQ(t, fl.out_ifindex, req->ir_iif);
    KT_EXPECT_EQ(t, fl.mark, 5u);
    KT_EXPECT_EQ(t, fl.dest_port, tcp_swab16(1234));
    KT_EXPECT_EQ(t, fl.source_port, tcp_swab16(5204));
    if (dst) {
      KT_EXPECT_TRUE(t, dst->dev == dev);
      dst_release(dst);
    }
    // The child keeps the flow of its route.
    struct socket *csock = tcp_socket();
    KT_ASSERT_TRUE(t, csock != nullptr);
    dst = inet_csk_route_child_sock(lsk, csock->sk, req);
    KT_EXPECT_EQ(t, dst != nullptr, c.routed);
    KT_EXPECT_EQ(t, inet_sk(csock->sk)->cork.fl.daddr, c.routed ? c.peer : 0);
    KT_EXPECT_EQ(t, inet_sk(csock->sk)->cork.fl.saddr, c.routed ? ip(10, 1, 1, 1) : 0);
    if (dst) dst_release(dst);
    sock_release(csock);
    reqsk_put(req);
  }
  sock_release(lsock);
  dev_test::tst_destroy(dev);
}

// ---- listeners sharing a port ----

struct sock *pick(__be32 daddr, u16 port, u16 sport) {
  return __inet_lookup_listener(&init_net, &tcp_hashinfo, nullptr, 20, ip(127, 0, 0, 9), tcp_swab16(sport), daddr,
                                port, 1, 0);
}

void t_reuse_group(struct ktest *t) {
  const __be32 lo = ip(127, 0, 0, 1);
  struct socket *s[4];
  for (auto &sock : s) {
    sock = listener(lo, 5300, true, 1000);
    KT_ASSERT_TRUE(t, sock != nullptr);
  }
  struct sock_reuseport_group *g = s[0]->sk->reuseport_group;
  KT_ASSERT_TRUE(t, g != nullptr);
  KT_EXPECT_EQ(t, g->num_socks, 4);
  for (auto *sock : s) KT_EXPECT_TRUE(t, sock->sk->reuseport_group == g);
  // Connections are spread by their 4-tuple's hash: each one always to the same member.
  int hits[4] = {};
  for (u16 sport = 20000; sport < 20064; sport++) {
    struct sock *sk = pick(lo, 5300, sport);
    KT_EXPECT_TRUE(t, sk == pick(lo, 5300, sport));
    for (int i = 0; i < 4; i++)
      if (sk == s[i]->sk) hits[i]++;
  }
  for (int h : hits) KT_EXPECT_GT(t, h, 0);
  KT_EXPECT_EQ(t, hits[0] + hits[1] + hits[2] + hits[3], 64);
  // A closed listener leaves the group and takes no more connections.
  struct sock *gone = s[1]->sk;
  sock_release(s[1]);
  KT_EXPECT_EQ(t, s[0]->sk->reuseport_group->num_socks, 3);
  for (u16 sport = 20000; sport < 20064; sport++) KT_EXPECT_TRUE(t, pick(lo, 5300, sport) != gone);
  sock_release(s[3]);
  sock_release(s[2]);
  sock_release(s[0]);
  // Who joins whose group: an equal address (wildcards not matching each other) and interface.
  const struct {
    __be32 addr;
    int ifindex;
    bool joins;
  } cases[] = {
      {lo, 0, true},
      {0, 0, false},   // the wildcard beside an address
      {lo, 1, false},  // bound to an interface
  };
  for (const auto &c : cases) {
    struct socket *a = listener(lo, 5301, true, 1000);
    struct socket *b = listener(c.addr, 5301, true, 1000, c.ifindex);
    KT_ASSERT_TRUE(t, a && b);
    KT_EXPECT_EQ(t, a->sk->reuseport_group == b->sk->reuseport_group, c.joins);
    KT_EXPECT_TRUE(t, b->sk->reuseport_group != nullptr);
    sock_release(b);
    sock_release(a);
  }
  // A listener without SO_REUSEPORT is in no group.
  struct socket *plain = listener(lo, 5302);
  KT_ASSERT_TRUE(t, plain != nullptr);
  KT_EXPECT_TRUE(t, plain->sk->reuseport_group == nullptr);
  sock_release(plain);
}

// ---- early demultiplexing ----

struct skbuff *segment_to(struct net_device *dev, __be32 saddr, u16 sport, u16 dport, u8 doff) {
  ipv4_test::packet_shape p;
  p.saddr = saddr;
  p.daddr = ip(10, 1, 1, 1);
  p.protocol = IPPROTO_TCP_NUM;
  p.payload = 20;
  struct skbuff *skb = ipv4_test::ipv4_packet(dev, p);
  if (!skb) return nullptr;
  auto *th = (struct tcp_header *)((u8 *)skb->data + 20);
  memset(th, 0, 20);
  th->source = tcp_swab16(sport);
  th->dest = tcp_swab16(dport);
  th->doff_res = (u8)(doff << 4);
  th->flags = TCPHDR_ACK;
  th->window = tcp_swab16(1024);
  th->check = csum_tcpudp_magic(p.saddr, p.daddr, 20, IPPROTO_TCP_NUM, csum_partial(th, 20, 0));
  skb->transport_off = (u16)(skb->network_off + 20);
  return skb;
}

void t_early_demux(struct ktest *t) {
  struct net_device *dev = ipv4_test::device_with_address();
  KT_ASSERT_TRUE(t, dev != nullptr);
  const __be32 peer = ip(10, 1, 1, 2);
  struct socket *sock = tcp_socket();
  KT_ASSERT_TRUE(t, sock != nullptr);
  struct sock *sk = sock->sk;
  inet_rcv_saddr(sk) = ip(10, 1, 1, 1);
  inet_daddr(sk) = peer;
  inet_dport(sk) = tcp_swab16(1234);
  KT_ASSERT_EQ(t, inet_csk_get_port(sk, 4100), 0);
  tcp_set_state(sk, TCP_ESTABLISHED);
  KT_ASSERT_TRUE(t, inet_ehash_nolisten(sk, nullptr, nullptr));
  // The input route of an earlier segment, cached as receiving caches it.
  struct skbuff *first = segment_to(dev, peer, 1234, 4100, 5);
  KT_ASSERT_TRUE(t, first != nullptr);
  KT_ASSERT_EQ(t, ip_route_input_noref(first, ip(10, 1, 1, 1), peer, 0, dev), 0);
  ipv4_specific.sk_rx_dst_set(sk, first);
  kfree_skb(first);
  KT_ASSERT_TRUE(t, sk->rx_dst != nullptr);
  struct route_dst *rx = sk->rx_dst;
  struct socket *lsock = listener(ip(10, 1, 1, 1), 4101);
  KT_ASSERT_TRUE(t, lsock != nullptr);
  const struct {
    __be32 saddr;
    u16 sport, dport;
    u8 doff, pkttype;
    int rx_ifindex;  // where the cached route was learnt (0: this device)
    bool hit, route;
  } cases[] = {
      {peer, 1234, 4100, 5, PACKET_HOST, 0, true, true},
      {peer, 1234, 4100, 5, PACKET_HOST, 999, true, false},  // route learnt elsewhere
      {peer, 1235, 4100, 5, PACKET_HOST, 0, false, false},   // another peer port
      {ip(10, 1, 1, 3), 1234, 4100, 5, PACKET_HOST, 0, false, false},
      {peer, 1234, 4100, 4, PACKET_HOST, 0, false, false},   // a bad header
      {peer, 1234, 4100, 5, PACKET_BROADCAST, 0, false, false},
      {peer, 1234, 4101, 5, PACKET_HOST, 0, false, false},   // listeners are not demultiplexed early
  };
  int hits = 0;
  unsigned int refs0 = refcount_read(&sk->common.refcnt);
  for (const auto &c : cases) {
    inet_sk(sk)->rx_dst_ifindex = c.rx_ifindex ? c.rx_ifindex : dev->ifindex;
    struct skbuff *skb = segment_to(dev, c.saddr, c.sport, c.dport, c.doff);
    KT_ASSERT_TRUE(t, skb != nullptr);
    skb->pkttype = c.pkttype;
    KT_EXPECT_EQ(t, tcp_ipv4_rx_socket_hint(skb), 0);
    if (skb->sk == sk && skb->destructor == sock_edemux) hits++;
    KT_EXPECT_EQ(t, skb->sk == sk, c.hit);
    KT_EXPECT_EQ(t, skb_dst(skb) == rx, c.route);
    KT_EXPECT_EQ(t, refcount_read(&sk->common.refcnt), refs0 + (c.hit ? 1 : 0));
    kfree_skb(skb);
    KT_EXPECT_EQ(t, refcount_read(&sk->common.refcnt), refs0);
  }
  KT_EXPECT_EQ(t, hits, 2);
  // Through IPv4 input: the segment reaches the socket found early, whose reference goes with it.
  inet_sk(sk)->rx_dst_ifindex = dev->ifindex;
  for (int on = 0; on < 2; on++) {
    inet_net_defaults(&init_net)->tcp_early_demux = on;
    u32 segs0 = tcp_sk(sk)->segs_in;
    struct skbuff *skb = segment_to(dev, peer, 1234, 4100, 5);
    KT_ASSERT_TRUE(t, skb != nullptr);
    local_bh_disable();
    ipv4_receive_entry(skb, dev, nullptr, dev);
    local_bh_enable();
    KT_EXPECT_EQ(t, tcp_sk(sk)->segs_in, segs0 + 1);
    KT_EXPECT_EQ(t, refcount_read(&sk->common.refcnt), refs0);
  }
  sock_release(lsock);
  tcp_set_state(sk, TCP_CLOSE);
  sock_release(sock);
  dev_test::tst_destroy(dev);
}

// ---- small-queue completions and deferred work ----

int mtu_reduced_calls;
void count_mtu_reduced(struct sock *sk) { mtu_reduced_calls++; }

// A sent buffer charged to the socket as transmission charges it.
struct skbuff *sent_buffer(struct sock *sk) {
  struct skbuff *skb = alloc_skb(200, GFP_KERNEL);
  if (!skb) return nullptr;
  skb->sk = sk;
  skb->destructor = tcp_tx_buffer_free;
  refcount_add((int)skb->true_size, &sk->send_mem);
  return skb;
}

void wait_tasklet(struct tcp_sock *tp) {
  for (int i = 0; i < 100 && (__atomic_load_n(&tp->tsq_flags, __ATOMIC_ACQUIRE) & TSQ_QUEUED); i++) msleep(1);
}

void t_small_queue(struct ktest *t) {
  const struct {
    unsigned long flags;  // before the buffer is released
    bool owned;
    bool queued;          // the connection went through the deferred-transmit list
    unsigned long left;   // the flags while the user still owns the socket
  } cases[] = {
      {0, false, false, 0},
      {TSQ_THROTTLED, false, true, 0},
      {TSQ_THROTTLED, true, true, TSQ_DEFERRED},
      {TSQ_THROTTLED | TSQ_QUEUED, false, false, TSQ_THROTTLED | TSQ_QUEUED},
  };
  for (const auto &c : cases) {
    struct socket *sock = tcp_socket();
    KT_ASSERT_TRUE(t, sock != nullptr);
    struct sock *sk = sock->sk;
    struct tcp_sock *tp = tcp_sk(sk);
    unsigned int mem0 = refcount_read(&sk->send_mem), refs0 = refcount_read(&sk->common.refcnt);
    struct skbuff *skb = sent_buffer(sk);
    KT_ASSERT_TRUE(t, skb != nullptr);
    if (c.owned) lock_sock(sk);
    tp->tsq_flags = c.flags;
    local_bh_disable();
    kfree_skb(skb);
    KT_EXPECT_EQ(t, !list_empty(&tp->deferred_tx_link), c.queued);
    local_bh_enable();
    wait_tasklet(tp);
    KT_EXPECT_TRUE(t, list_empty(&tp->deferred_tx_link));
    KT_EXPECT_EQ(t, tp->tsq_flags, c.left);
    KT_EXPECT_EQ(t, refcount_read(&sk->send_mem), mem0);
    // The deferred bit holds a reference until the release replays it.
    KT_EXPECT_EQ(t, refcount_read(&sk->common.refcnt), refs0 + ((c.left & TSQ_DEFERRED) ? 1 : 0));
    if (c.owned) release_sock(sk);
    KT_EXPECT_EQ(t, tp->tsq_flags & TSQ_DEFERRED, 0ul);
    KT_EXPECT_EQ(t, refcount_read(&sk->common.refcnt), refs0);
    tp->tsq_flags = 0;
    sock_release(sock);
  }
  // Work deferred while owned runs at release, each bit giving back its reference.
  const unsigned long bits[] = {WRITE_TIMER_DEFERRED, DELACK_TIMER_DEFERRED, MTU_REDUCED_DEFERRED,
                                TSQ_DEFERRED | MTU_REDUCED_DEFERRED};
  for (unsigned long b : bits) {
    struct socket *sock = tcp_socket();
    KT_ASSERT_TRUE(t, sock != nullptr);
    struct sock *sk = sock->sk;
    struct conn_af_ops ops = ipv4_specific;
    ops.mtu_reduced = count_mtu_reduced;
    inet_csk(sk)->af_ops = &ops;
    mtu_reduced_calls = 0;
    unsigned int refs0 = refcount_read(&sk->common.refcnt);
    lock_sock(sk);
    for (unsigned long one = 1; one <= MTU_REDUCED_DEFERRED; one <<= 1)
      if (b & one) sock_hold(sk);
    tcp_sk(sk)->tsq_flags = b | TSQ_THROTTLED;
    release_sock(sk);
    KT_EXPECT_EQ(t, tcp_sk(sk)->tsq_flags, TSQ_THROTTLED);
    KT_EXPECT_EQ(t, refcount_read(&sk->common.refcnt), refs0);
    KT_EXPECT_EQ(t, mtu_reduced_calls, (b & MTU_REDUCED_DEFERRED) ? 1 : 0);
    tcp_sk(sk)->tsq_flags = 0;
    inet_csk(sk)->af_ops = &ipv4_specific;
    sock_release(sock);
  }
}

// ---- the per-socket timers ----

int timer_runs;
struct sock *timer_sock;
// A handler as the TCP timers have: it gives back the reference the pending timer held.
void count_and_put(struct wheel_timer *timer) {
  timer_runs++;
  sock_put(timer_sock);
}

void t_xmit_timers(struct ktest *t) {
  struct socket *sock = tcp_socket();
  KT_ASSERT_TRUE(t, sock != nullptr);
  struct sock *sk = sock->sk;
  struct connection_sock *icsk = inet_csk(sk);
  timer_sock = sk;
  timer_runs = 0;
  inet_csk_init_xmit_timers(sk, count_and_put, count_and_put, count_and_put);
  unsigned int refs0 = refcount_read(&sk->common.refcnt);
  const struct {
    u8 what;
    unsigned long when, max_when;
    unsigned long timeout;  // the due time set, from now
    unsigned int refs;      // references held by pending timers afterwards
  } cases[] = {
      {ICSK_TIME_RETRANS, 300, 12000, 300, 1},
      {ICSK_TIME_PROBE0, 500, 400, 400, 1},    // cut to the caller's maximum; the same timer
      {ICSK_TIME_DACK, 40, 12000, 40, 2},
      {ICSK_TIME_LOSS_PROBE, 200, 12000, 200, 2},
      {ICSK_TIME_DACK, 20, 12000, 20, 2},
  };
  for (const auto &c : cases) {
    unsigned long j0 = jiffies;
    inet_csk_reset_xmit_timer(sk, c.what, c.when, c.max_when);
    unsigned long due = c.what == ICSK_TIME_DACK ? icsk->ack_state.ack_timeout : icsk->timeout;
    KT_EXPECT_TRUE(t, due - j0 >= c.timeout && due - j0 <= c.timeout + (jiffies - j0));  // armed since j0
    if (c.what == ICSK_TIME_DACK)
      KT_EXPECT_TRUE(t, icsk->ack_state.ack_pending & ICSK_ACK_TIMER);
    else
      KT_EXPECT_EQ(t, icsk->pending_event, c.what);
    KT_EXPECT_EQ(t, refcount_read(&sk->common.refcnt), refs0 + c.refs);
  }
  inet_csk_reset_keepalive_timer(sk, 6000);
  KT_EXPECT_EQ(t, refcount_read(&sk->common.refcnt), refs0 + 3);
  // Clearing an event forgets it and leaves the timer: it finds nothing to do when it fires.
  inet_csk_clear_xmit_timer(sk, ICSK_TIME_LOSS_PROBE);
  KT_EXPECT_EQ(t, icsk->pending_event, 0);
  KT_EXPECT_TRUE(t, timer_pending(&icsk->retransmit_timer));
  inet_csk_delete_keepalive_timer(sk);
  KT_EXPECT_EQ(t, refcount_read(&sk->common.refcnt), refs0 + 2);
  inet_csk_clear_xmit_timers(sk);
  KT_EXPECT_EQ(t, refcount_read(&sk->common.refcnt), refs0);
  KT_EXPECT_EQ(t, icsk->ack_state.ack_pending, 0);
  // A timer that fires hands its reference to the handler.
  inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, 1, 12000);
  for (int i = 0; i < 100 && !timer_runs; i++) msleep(10);
  KT_EXPECT_EQ(t, timer_runs, 1);
  KT_EXPECT_EQ(t, refcount_read(&sk->common.refcnt), refs0);
  sock_release(sock);
}

// ---- transmission through IPv4 ----

// The socket's flow is kept in its cork: a send fills in what the route
// lookup chose and leaves the cork's other fields alone.
void t_queue_xmit(struct ktest *t) {
  struct net_device *dev = ipv4_test::device_with_address();
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct socket *sock = tcp_socket();
  KT_ASSERT_TRUE(t, sock != nullptr);
  struct sock *sk = sock->sk;
  struct inet_sock *inet = inet_sk(sk);
  inet_daddr(sk) = ip(10, 1, 1, 2);
  inet_dport(sk) = tcp_swab16(80);
  inet->sport = tcp_swab16(4200);
  inet->cork.gso_size = 0x1234;
  inet->cork.priority = 0x5678;
  inet->cork.mark = 0x9abc;
  for (int round = 0; round < 2; round++) {
    struct skbuff *skb = alloc_skb(320 + 20, GFP_KERNEL);
    KT_ASSERT_TRUE(t, skb != nullptr);
    skb_reserve(skb, 320);
    memset(skb_put(skb, 20), 0, 20);
    local_bh_disable();
    ipv4_specific.queue_xmit(sk, skb, &inet->cork.fl);
    local_bh_enable();
    KT_EXPECT_EQ(t, inet->cork.fl.saddr, ip(10, 1, 1, 1));
    KT_EXPECT_EQ(t, inet->cork.fl.daddr, ip(10, 1, 1, 2));
    KT_EXPECT_EQ(t, inet->cork.gso_size, 0x1234u);
    KT_EXPECT_EQ(t, inet->cork.priority, 0x5678u);
    KT_EXPECT_EQ(t, inet->cork.mark, 0x9abcu);
  }
  KT_EXPECT_TRUE(t, sk->dst_cache != nullptr);
  sock_release(sock);
  dev_test::tst_destroy(dev);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_synack_timer), KTEST_CASE(t_request_drop), KTEST_CASE(t_synack_owner), KTEST_CASE(t_request_segment),
    KTEST_CASE(t_child_handover), KTEST_CASE(t_accept_memcg_charge), KTEST_CASE(t_request_routes),
    KTEST_CASE(t_reuse_group),  KTEST_CASE(t_early_demux),  KTEST_CASE(t_small_queue),
    KTEST_CASE(t_xmit_timers),  KTEST_CASE(t_queue_xmit),
};

} // namespace

KTEST_SUITE(tcp_listeners, cases);
