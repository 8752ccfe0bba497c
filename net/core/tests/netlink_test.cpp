// Tests of the netlink core on a test unit with a kernel socket of its own
// and kernel-made client sockets: delivery to the kernel and between
// ports, the request loop and its acknowledgements, dumps, groups with
// overruns and errors, group messages to listeners of other namespaces with
// the namespace id each copy carries, and routing netlink's registries and
// dispatch; the uevent sockets; the in-use count of kernel sockets; copies to taps;
// link requests naming a device by a long alternative name; what link
// messages carry (family nests, virtual-function count, a lower device's
// namespace) and how link dumps, set and new requests check and apply them.
#include "net/tcp_cong.h"
#include "../netlink_internal.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/packet_type.h"
#include "net/rtnetlink.h"
#include "net/scm.h"
#include "nolvo/file.h"
#include "nolvo/device.h"
#include "nolvo/err.h"
#include "nolvo/sched/task.h"
#include "nolvo/errno.h"
#include "nolvo/kmod.h"
#include "nolvo/kobject.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/notifier.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/vmalloc.h"
#include "nolvo/workqueue.h"

namespace {

constexpr int UNIT = 31;
constexpr u16 MSG_PLAIN = 20, MSG_DUMP = 21;

// ---- the test unit -------------------------------------------------------------------------------

struct unit_log {
  unsigned int inputs, handled;
  bool vmalloc_head;
  int next_result;                 // what the handler returns
  const char *next_msg;            // extended-ack text it sets
  int bad_attr_offset;             // > 0: the bad attribute at that offset of the request
  u8 cookie_len;
  struct netlink_dump_request dump;
  u16 last_type;
} ulog;

int unit_handler(struct skbuff *skb, struct nlmsg_header *nlh, struct netlink_extended_ack *extack) {
  ulog.handled++;
  ulog.last_type = nlh->type;
  if (nlh->type == MSG_DUMP) return netlink_dump_start(skb->sk, skb, nlh, &ulog.dump);
  if (ulog.next_msg) extack->msg = ulog.next_msg;
  if (ulog.bad_attr_offset) extack->bad_attr = (const struct nlattr *)((u8 *)nlh + ulog.bad_attr_offset);
  if (ulog.cookie_len) {
    memset(extack->cookie, 0xc5, ulog.cookie_len);
    extack->cookie_len = ulog.cookie_len;
  }
  return ulog.next_result;
}

void unit_input(struct skbuff *skb) {
  ulog.inputs++;
  ulog.vmalloc_head = is_vmalloc_addr(skb->head);
  netlink_rcv_skb(skb, unit_handler);
}

struct sock *unit_sk;

bool unit_start() {
  memset(&ulog, 0, sizeof(ulog));
  struct netlink_kernel_config cfg = {};
  cfg.groups = 2;
  cfg.flags = NL_CFG_F_NONROOT_RECV | NL_CFG_F_NONROOT_SEND;
  cfg.input = unit_input;
  unit_sk = netlink_kernel_create(&init_net, UNIT, &cfg);
  return unit_sk != nullptr;
}

void unit_stop() {
  netlink_kernel_release(unit_sk);
  unit_sk = nullptr;
}

// ---- client sockets ------------------------------------------------------------------------------

struct socket *client(int unit = UNIT, u32 port = 0, u32 groups = 0, struct net_namespace *net = &init_net) {
  struct socket *s;
  if (sock_create_kern(net, AF_NETLINK, SOCK_RAW, unit, &s)) return nullptr;
  struct sockaddr_netlink a = {AF_NETLINK, 0, port, groups};
  if (kernel_bind(s, (struct sockaddr *)&a, sizeof(a))) {
    sock_release(s);
    return nullptr;
  }
  return s;
}

int send_to(struct socket *s, const void *data, size_t len, u32 port, u32 groups = 0) {
  struct sockaddr_netlink a = {AF_NETLINK, 0, port, groups};
  struct sock_msg msg = {};
  msg.name = &a;
  msg.namelen = sizeof(a);
  struct kvec v = {(void *)data, len};
  return kernel_sendmsg(s, &msg, &v, 1, len);
}

int recv_one(struct socket *s, void *buf, size_t len, struct sockaddr_netlink *from = nullptr) {
  struct sockaddr_storage name = {};
  struct sock_msg msg = {};
  msg.name = &name;
  struct kvec v = {buf, len};
  int n = kernel_recvmsg(s, &msg, &v, 1, len, MSG_DONTWAIT);
  if (from) memcpy(from, &name, sizeof(*from));
  return n;
}

int set_opt(struct socket *s, int opt, int val) {
  struct sockopt_value v = {};
  v.kernel = &val;
  v.is_kernel = true;
  return s->ops->setsockopt(s, SOL_NETLINK, opt, v, sizeof(val));
}

// A request of `type` with `payload` bytes (zero-filled) after its header.
struct request {
  u8 buf[256] __aligned(4);
  u32 len;
  struct nlmsg_header *add(u16 type, u16 flags, u32 payload, u32 seq = 7) {
    auto *nlh = (struct nlmsg_header *)(buf + len);
    memset(nlh, 0, nlmsg_total_size(payload));
    nlh->len = nlmsg_msg_size(payload);
    nlh->type = type;
    nlh->flags = flags;
    nlh->seq = seq;
    len += nlmsg_total_size(payload);
    return nlh;
  }
};

// The error record of an acknowledgement, from a received message.
struct nlmsg_error_record *error_of(u8 *msg) { return (struct nlmsg_error_record *)nlmsg_data((struct nlmsg_header *)msg); }

// ---- delivery ------------------------------------------------------------------------------------

void kernel_socket_and_unicast(struct ktest *t) {
  KT_ASSERT_TRUE(t, unit_start());
  struct netlink_socket *knl = nlk_sk(unit_sk);
  KT_EXPECT_EQ(t, knl->port, 0u);
  KT_EXPECT_FALSE(t, knl->bound);
  KT_EXPECT_TRUE(t, unit_sk->data_ready != sock_default_readable);

  struct socket *a = client(UNIT, 5000), *b = client(UNIT, 5001);
  KT_ASSERT_TRUE(t, a && b);
  request r = {};
  r.add(MSG_PLAIN, NLM_F_REQUEST, 4);
  KT_EXPECT_EQ(t, send_to(a, r.buf, r.len, 0), (int)r.len);
  KT_EXPECT_EQ(t, ulog.inputs, 1u);
  KT_EXPECT_EQ(t, ulog.handled, 1u);
  KT_EXPECT_FALSE(t, ulog.vmalloc_head);
  // Nobody holds the port.
  KT_EXPECT_EQ(t, send_to(a, r.buf, r.len, 4999), -ECONNREFUSED);
  // Between ports, with the sender's address.
  KT_EXPECT_EQ(t, send_to(a, "ping", 4, 5001), 4);
  u8 in[64];
  struct sockaddr_netlink from;
  KT_EXPECT_EQ(t, recv_one(b, in, sizeof(in), &from), 4);
  KT_EXPECT_EQ(t, from.family, AF_NETLINK);
  KT_EXPECT_EQ(t, from.port, 5000u);
  KT_EXPECT_EQ(t, from.groups, 0u);
  // A long unicast has a virtually allocated data area; the kernel unit still reads it.
  u8 *big = (u8 *)kzalloc(4000, GFP_KERNEL);
  KT_ASSERT_TRUE(t, big);
  auto *nlh = (struct nlmsg_header *)big;
  nlh->len = 4000;
  nlh->type = MSG_PLAIN;
  nlh->flags = NLM_F_REQUEST;
  KT_EXPECT_EQ(t, send_to(a, big, 4000, 0), 4000);
  KT_EXPECT_TRUE(t, ulog.vmalloc_head);
  KT_EXPECT_EQ(t, ulog.handled, 2u);
  // As a group message it comes from the ordinary allocator.
  KT_EXPECT_EQ(t, send_to(a, big, 4000, 0, 1), 4000);
  KT_EXPECT_FALSE(t, ulog.vmalloc_head);
  KT_EXPECT_EQ(t, ulog.handled, 3u);
  kfree(big);

  // A connected socket takes messages from its peer only.
  struct socket *c = client(UNIT, 5002);
  KT_ASSERT_TRUE(t, c);
  struct sockaddr_netlink peer = {AF_NETLINK, 0, 5000, 0};
  KT_EXPECT_EQ(t, kernel_connect(b, (struct sockaddr *)&peer, sizeof(peer), 0), 0);
  KT_EXPECT_EQ(t, send_to(c, "x", 1, 5001), -ECONNREFUSED);
  KT_EXPECT_EQ(t, send_to(a, "y", 1, 5001), 1);
  struct sockaddr_netlink name;
  KT_EXPECT_EQ(t, kernel_getpeername(b, (struct sockaddr *)&name), 12);
  KT_EXPECT_EQ(t, name.port, 5000u);
  struct sockaddr none = {AF_UNSPEC, {}};
  KT_EXPECT_EQ(t, kernel_connect(b, &none, sizeof(none), 0), 0);
  KT_EXPECT_EQ(t, send_to(c, "x", 1, 5001), 1);
  // Bound once: the same port with groups again is fine, another is not.
  struct sockaddr_netlink again = {AF_NETLINK, 0, 5002, 1};
  KT_EXPECT_EQ(t, kernel_bind(c, (struct sockaddr *)&again, sizeof(again)), 0);
  KT_EXPECT_EQ(t, kernel_getsockname(c, (struct sockaddr *)&name), 12);
  KT_EXPECT_EQ(t, name.groups, 1u);
  again.port = 5003;
  KT_EXPECT_EQ(t, kernel_bind(c, (struct sockaddr *)&again, sizeof(again)), -EINVAL);
  sock_release(a);
  sock_release(b);
  sock_release(c);
  unit_stop();
}

// A unit nobody registered is asked for once by module name.
unsigned int module_requests;
char requested[64];
int record_request(const char *name) {
  module_requests++;
  strlcpy(requested, name, sizeof(requested));
  return -ENOENT;
}

void unregistered_units(struct ktest *t) {
  module_requests = 0;
  request_module_hook = record_request;
  struct socket *s = nullptr;
  KT_EXPECT_EQ(t, sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, 5, &s), -EPROTONOSUPPORT);
  request_module_hook = nullptr;
  KT_EXPECT_EQ(t, module_requests, 1u);
  KT_EXPECT_STREQ(t, requested, "net-pf-16-proto-5");
  KT_EXPECT_EQ(t, sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, 32, &s), -EPROTONOSUPPORT);
  KT_EXPECT_EQ(t, sock_create_kern(&init_net, AF_NETLINK, SOCK_STREAM, 0, &s), -ESOCKTNOSUPPORT);
  KT_EXPECT_TRUE(t, netlink_kernel_create(&init_net, 32, nullptr) == nullptr);
}

// ---- the request loop and acknowledgements ----------------------------------------------------------

void request_loop_and_acks(struct ktest *t) {
  KT_ASSERT_TRUE(t, unit_start());
  struct socket *a = client(UNIT, 6000);
  KT_ASSERT_TRUE(t, a);
  u8 in[512] __aligned(4);

  // Three requests, the second malformed: the first is handled, then the loop stops.
  request r = {};
  r.add(MSG_PLAIN, NLM_F_REQUEST | NLM_F_ACK, 0, 1);
  struct nlmsg_header *bad = r.add(MSG_PLAIN, NLM_F_REQUEST | NLM_F_ACK, 0, 2);
  r.add(MSG_PLAIN, NLM_F_REQUEST | NLM_F_ACK, 0, 3);
  bad->len = 8;
  send_to(a, r.buf, r.len, 0);
  KT_EXPECT_EQ(t, ulog.handled, 1u);
  KT_EXPECT_EQ(t, recv_one(a, in, sizeof(in)), 36);
  KT_EXPECT_EQ(t, ((struct nlmsg_header *)in)->seq, 1u);
  KT_EXPECT_EQ(t, recv_one(a, in, sizeof(in)), -EAGAIN);

  // Not a request, or a control type: acknowledged when asked, never handled.
  r = {};
  r.add(MSG_PLAIN, NLM_F_ACK, 0);
  r.add(NLMSG_NOOP, NLM_F_REQUEST | NLM_F_ACK, 0);
  send_to(a, r.buf, r.len, 0);
  KT_EXPECT_EQ(t, ulog.handled, 1u);
  for (int i = 0; i < 2; i++) {
    KT_EXPECT_EQ(t, recv_one(a, in, sizeof(in)), 36);
    KT_EXPECT_EQ(t, ((struct nlmsg_header *)in)->type, NLMSG_ERROR);
    KT_EXPECT_EQ(t, ((struct nlmsg_header *)in)->flags, NLM_F_CAPPED);
    KT_EXPECT_EQ(t, error_of(in)->error, 0);
  }

  // -EINTR means a dump answered: no acknowledgement even when asked.
  ulog.next_result = -EINTR;
  r = {};
  r.add(MSG_PLAIN, NLM_F_REQUEST | NLM_F_ACK, 0);
  send_to(a, r.buf, r.len, 0);
  KT_EXPECT_EQ(t, recv_one(a, in, sizeof(in)), -EAGAIN);

  // An error echoes the whole request; a capped socket gets its header only.
  ulog.next_result = -EDOM;
  r = {};
  r.add(MSG_PLAIN, NLM_F_REQUEST, 8, 9);
  memcpy(r.buf + 16, "abcdefgh", 8);
  send_to(a, r.buf, r.len, 0);
  KT_EXPECT_EQ(t, recv_one(a, in, sizeof(in)), 16 + 4 + 24);
  KT_EXPECT_EQ(t, ((struct nlmsg_header *)in)->flags, 0);
  KT_EXPECT_EQ(t, ((struct nlmsg_header *)in)->seq, 9u);
  KT_EXPECT_EQ(t, ((struct nlmsg_header *)in)->port, 6000u);
  KT_EXPECT_EQ(t, error_of(in)->error, -EDOM);
  KT_EXPECT_MEMEQ(t, in + 36, "abcdefgh", 8);
  KT_EXPECT_EQ(t, set_opt(a, NETLINK_CAP_ACK, 1), 0);
  send_to(a, r.buf, r.len, 0);
  KT_EXPECT_EQ(t, recv_one(a, in, sizeof(in)), 36);
  KT_EXPECT_EQ(t, ((struct nlmsg_header *)in)->flags, NLM_F_CAPPED);
  KT_EXPECT_EQ(t, error_of(in)->msg.len, 24u);

  // Extended acknowledgements: the text, the bad attribute's offset, the cookie.
  KT_EXPECT_EQ(t, set_opt(a, NETLINK_EXT_ACK, 1), 0);
  ulog.next_msg = "no good";
  ulog.bad_attr_offset = 20;
  ulog.cookie_len = 3;
  send_to(a, r.buf, r.len, 0);
  int n = recv_one(a, in, sizeof(in));
  KT_EXPECT_EQ(t, n, 36 + 12 + 8 + 8);
  KT_EXPECT_EQ(t, ((struct nlmsg_header *)in)->flags, NLM_F_CAPPED | NLM_F_ACK_TLVS);
  KT_EXPECT_EQ(t, ((struct nlmsg_header *)in)->len, (u32)n);
  struct nlattr *tb[NLMSGERR_ATTR_POLICY + 1];
  KT_EXPECT_EQ(t, __nla_parse(tb, NLMSGERR_ATTR_POLICY, (struct nlattr *)(in + 36), n - 36, nullptr, 0, nullptr), 0);
  KT_ASSERT_TRUE(t, tb[NLMSGERR_ATTR_MSG] && tb[NLMSGERR_ATTR_OFFS] && tb[NLMSGERR_ATTR_COOKIE]);
  KT_EXPECT_STREQ(t, (char *)nla_data(tb[NLMSGERR_ATTR_MSG]), "no good");
  KT_EXPECT_EQ(t, nla_get_u32(tb[NLMSGERR_ATTR_OFFS]), 20u);
  KT_EXPECT_EQ(t, nla_len(tb[NLMSGERR_ATTR_COOKIE]), 3);
  // On success only the text and the cookie go back.
  ulog.next_result = 0;
  r.buf[6] = NLM_F_REQUEST | NLM_F_ACK;
  send_to(a, r.buf, r.len, 0);
  n = recv_one(a, in, sizeof(in));
  KT_EXPECT_EQ(t, n, 36 + 12 + 8);
  KT_EXPECT_EQ(t, error_of(in)->error, 0);
  // A bad attribute outside the request is left out, with a warning.
  ulog.next_result = -EDOM;
  ulog.next_msg = nullptr;
  ulog.cookie_len = 0;
  ulog.bad_attr_offset = 200;
  ktest_capture_buffer<2048> cap;
  cap.start();
  send_to(a, r.buf, r.len, 0);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("WARNING"));
  KT_EXPECT_EQ(t, recv_one(a, in, sizeof(in)), 36);
  // No attribute follows, and the flags say so.
  KT_EXPECT_EQ(t, ((struct nlmsg_header *)in)->flags, NLM_F_CAPPED);
  sock_release(a);
  unit_stop();
}

// ---- dumps -------------------------------------------------------------------------------------------

struct dump_script {
  int results[4];  // what each call returns (after filling when > 0)
  int calls;
  int dones;
  bool change_seq;
  const char *text;
} script;

int scripted_dump(struct skbuff *skb, struct netlink_dump_cb *cb) {
  int ret = script.results[script.calls++];
  if (ret > 0) {
    struct nlmsg_header *nlh = nlmsg_put_answer(skb, cb, MSG_DUMP, 64, NLM_F_MULTI);
    if (nlh) nlmsg_end(skb, nlh);
    // The dumped table changes between two buffers.
    if (script.change_seq) {
      if (!cb->prev_seq) cb->prev_seq = 1;
      cb->seq = cb->prev_seq + 1;
    }
  }
  if (ret <= 0 && script.text) cb->extack->msg = script.text;
  return ret;
}
int scripted_done(struct netlink_dump_cb *cb) {
  script.dones++;
  return 0;
}

struct dump_world {
  struct socket *a;
  u8 in[4096] __aligned(4);

  bool start(const dump_script &s) {
    script = s;
    if (!unit_start()) return false;
    ulog.dump.dump = scripted_dump;
    ulog.dump.done = scripted_done;
    a = client(UNIT, 7000);
    return a != nullptr;
  }
  void ask(u16 flags = NLM_F_REQUEST | NLM_F_DUMP) {
    request r = {};
    r.add(MSG_DUMP, flags, 4, 11);
    send_to(a, r.buf, r.len, 0);
  }
  struct nlmsg_header *next(int *n) {
    *n = recv_one(a, in, sizeof(in));
    return (struct nlmsg_header *)in;
  }
  // The unit's socket goes after the client's deferred free, as a namespace's sockets outlive
  // the users it counts: a dump cut short still holds the request, charged to the unit.
  void stop() {
    sock_release(a);
    rcu_barrier();
    flush_workqueue(system_wq);
    unit_stop();
  }
};

void dumps(struct ktest *t) {
  dump_world w;
  int n;

  // Nothing to dump: one buffer with the end message alone.
  KT_ASSERT_TRUE(t, w.start({{0}, 0, 0, false, nullptr}));
  w.ask(NLM_F_REQUEST | NLM_F_DUMP | NLM_F_ACK);
  struct nlmsg_header *nlh = w.next(&n);
  KT_EXPECT_EQ(t, n, 20);
  KT_EXPECT_EQ(t, nlh->type, NLMSG_DONE);
  KT_EXPECT_EQ(t, nlh->flags, NLM_F_MULTI);
  KT_EXPECT_EQ(t, nlh->seq, 11u);
  KT_EXPECT_EQ(t, nlh->port, 7000u);
  KT_EXPECT_EQ(t, *(int *)nlmsg_data(nlh), 0);
  KT_EXPECT_EQ(t, script.dones, 1);
  w.next(&n);
  KT_EXPECT_EQ(t, n, -EAGAIN);  // no acknowledgement
  w.stop();

  // An error ends the dump with that error; with extended acknowledgements its text follows.
  KT_ASSERT_TRUE(t, w.start({{-EMSGSIZE}, 0, 0, false, "too big"}));
  KT_EXPECT_EQ(t, set_opt(w.a, NETLINK_EXT_ACK, 1), 0);
  w.ask();
  nlh = w.next(&n);
  KT_EXPECT_EQ(t, nlh->type, NLMSG_DONE);
  KT_EXPECT_EQ(t, *(int *)nlmsg_data(nlh), -EMSGSIZE);
  KT_EXPECT_EQ(t, nlh->flags, NLM_F_MULTI | NLM_F_ACK_TLVS);
  KT_EXPECT_EQ(t, n, 20 + 12);
  KT_EXPECT_EQ(t, nlh->len, (u32)n);
  KT_EXPECT_STREQ(t, (char *)nlmsg_data(nlh) + 8, "too big");
  w.stop();

  // A dump that goes on is pulled by reading; a second request meanwhile is refused.
  KT_ASSERT_TRUE(t, w.start({{1, 1, 0}, 0, 0, true, nullptr}));
  w.ask();
  KT_EXPECT_EQ(t, script.calls, 1);
  KT_EXPECT_TRUE(t, nlk_sk(w.a->sk)->cb_running);
  w.ask(NLM_F_REQUEST | NLM_F_DUMP);
  nlh = w.next(&n);  // the first dump buffer; reading it makes the next
  KT_EXPECT_EQ(t, n, 80);
  KT_EXPECT_EQ(t, nlh->type, MSG_DUMP);
  KT_EXPECT_EQ(t, script.calls, 2);
  nlh = w.next(&n);  // the refusal, queued before the second buffer
  KT_EXPECT_EQ(t, nlh->type, NLMSG_ERROR);
  KT_EXPECT_EQ(t, error_of(w.in)->error, -EBUSY);
  nlh = w.next(&n);
  KT_EXPECT_EQ(t, nlh->type, MSG_DUMP);
  KT_EXPECT_EQ(t, script.calls, 3);
  nlh = w.next(&n);
  KT_EXPECT_EQ(t, nlh->type, NLMSG_DONE);
  // The sequence changed between buffers: the dump is marked interrupted.
  KT_EXPECT_EQ(t, nlh->flags, NLM_F_MULTI | NLM_F_DUMP_INTR);
  KT_EXPECT_EQ(t, script.dones, 1);
  KT_EXPECT_FALSE(t, nlk_sk(w.a->sk)->cb_running);
  w.stop();

  // A socket closed during a dump calls the done hook.
  KT_ASSERT_TRUE(t, w.start({{1, 1, 1, 0}, 0, 0, false, nullptr}));
  w.ask();
  w.stop();
  synchronize_rcu();
  rcu_barrier();
  flush_workqueue(system_wq);
  KT_EXPECT_EQ(t, script.dones, 1);
}

// ---- groups -----------------------------------------------------------------------------------------

struct skbuff *message(const char *text) {
  struct skbuff *skb = alloc_skb(64, GFP_KERNEL);
  if (skb) skb_put_data(skb, text, (unsigned int)strlen(text));
  return skb;
}

struct release_log {
  struct notifier_block nb;
  unsigned int events;
  u32 port;
  int protocol;
} rel;

int on_release(struct notifier_block *nb, unsigned long event, void *data) {
  auto *n = (struct netlink_release_notice *)data;
  if (event == NETLINK_URELEASE && n->protocol == UNIT) {
    rel.events++;
    rel.port = n->port;
  }
  return NOTIFY_DONE;
}

void groups_and_broadcast(struct ktest *t) {
  KT_ASSERT_TRUE(t, unit_start());
  u8 in[64];
  KT_EXPECT_EQ(t, netlink_broadcast(unit_sk, message("none"), 0, 1, GFP_KERNEL), -ESRCH);
  KT_EXPECT_EQ(t, nlmsg_notify(unit_sk, message("none"), 0, 1, 0, GFP_KERNEL), 0);
  KT_EXPECT_FALSE(t, netlink_has_listeners(unit_sk, 1));

  struct socket *a = client(UNIT, 8000, 1), *b = client(UNIT, 8001, 1), *c = client(UNIT, 8002);
  KT_ASSERT_TRUE(t, a && b && c);
  KT_EXPECT_TRUE(t, netlink_has_listeners(unit_sk, 1));
  KT_EXPECT_FALSE(t, netlink_has_listeners(unit_sk, 2));
  // To the group without a port: every member but the sender, then the kernel socket.
  request r = {};
  r.add(MSG_PLAIN, NLM_F_REQUEST, 0);
  KT_EXPECT_EQ(t, send_to(a, r.buf, r.len, 0, 1), 16);
  struct sockaddr_netlink from;
  KT_EXPECT_EQ(t, recv_one(b, in, sizeof(in), &from), 16);
  KT_EXPECT_EQ(t, from.groups, 1u);
  KT_EXPECT_EQ(t, from.port, 8000u);
  KT_EXPECT_EQ(t, recv_one(a, in, sizeof(in)), -EAGAIN);
  KT_EXPECT_EQ(t, ulog.handled, 1u);

  // Joining by option: group numbers 1..count; a short value reads as 0.
  KT_EXPECT_EQ(t, set_opt(c, NETLINK_ADD_MEMBERSHIP, 0), -EINVAL);
  KT_EXPECT_EQ(t, set_opt(c, NETLINK_ADD_MEMBERSHIP, 33), -EINVAL);
  struct sockopt_value v = {};
  int two = 2;
  v.kernel = &two;
  v.is_kernel = true;
  KT_EXPECT_EQ(t, c->ops->setsockopt(c, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, v, 2), -EINVAL);
  KT_EXPECT_EQ(t, set_opt(c, NETLINK_ADD_MEMBERSHIP, 2), 0);
  KT_EXPECT_TRUE(t, netlink_has_listeners(unit_sk, 2));
  KT_EXPECT_EQ(t, set_opt(c, NETLINK_DROP_MEMBERSHIP, 2), 0);
  KT_EXPECT_FALSE(t, netlink_has_listeners(unit_sk, 2));
  KT_EXPECT_EQ(t, set_opt(c, 77, 1), -ENOPROTOOPT);

  // A full member: overrun, error 105 once, a drop each time; with
  // no-overrun-errors only drops; broadcast errors make the send fail.
  b->sk->recv_buf = 1;
  KT_EXPECT_EQ(t, netlink_broadcast(unit_sk, message("one"), 0, 1, GFP_KERNEL), 0);
  KT_EXPECT_EQ(t, netlink_broadcast(unit_sk, message("two"), 0, 1, GFP_KERNEL), 0);
  KT_EXPECT_EQ(t, sock_error(b->sk), -ENOBUFS);
  KT_EXPECT_EQ(t, netlink_broadcast(unit_sk, message("three"), 0, 1, GFP_KERNEL), 0);
  KT_EXPECT_EQ(t, sock_error(b->sk), 0);  // still congested: reported once
  KT_EXPECT_EQ(t, atomic_read(&b->sk->drops), 2);
  KT_EXPECT_EQ(t, set_opt(b, NETLINK_NO_ENOBUFS, 1), 0);
  KT_EXPECT_EQ(t, netlink_broadcast(unit_sk, message("four"), 0, 1, GFP_KERNEL), 0);
  KT_EXPECT_EQ(t, sock_error(b->sk), 0);
  KT_EXPECT_EQ(t, atomic_read(&b->sk->drops), 3);
  KT_EXPECT_EQ(t, netlink_set_err(unit_sk, 0, 1, -ENOBUFS), 1);
  KT_EXPECT_EQ(t, sock_error(a->sk), -ENOBUFS);
  KT_EXPECT_EQ(t, set_opt(b, NETLINK_BROADCAST_ERROR, 1), 0);
  KT_EXPECT_EQ(t, netlink_broadcast(unit_sk, message("five"), 0, 1, GFP_KERNEL), -ENOBUFS);
  int got = 0;
  while (recv_one(a, in, sizeof(in)) > 0) got++;
  KT_EXPECT_EQ(t, got, 5);

  // Releasing a bound socket is announced.
  rel = {};
  rel.nb.notifier_call = on_release;
  netlink_register_notifier(&rel.nb);
  sock_release(a);
  sock_release(b);
  netlink_unregister_notifier(&rel.nb);
  KT_EXPECT_EQ(t, rel.events, 2u);
  KT_EXPECT_EQ(t, rel.port, 8001u);
  KT_EXPECT_FALSE(t, netlink_has_listeners(unit_sk, 1));
  sock_release(c);
  unit_stop();
}

// The namespace id a received message carries in its control message of
// type NETLINK_LISTEN_ALL_NSID, NO_NSID when it carries none, NOTHING when
// nothing was queued.
constexpr int NO_NSID = -1000, NOTHING = -2000;
int recv_nsid(struct socket *s) {
  u8 in[64], control[64] __aligned(4) = {};
  struct sock_msg msg = {};
  msg.control = control;
  msg.controllen = sizeof(control);
  struct kvec v = {in, sizeof(in)};
  if (kernel_recvmsg(s, &msg, &v, 1, sizeof(in), MSG_DONTWAIT) < 0) return NOTHING;
  int nsid = NO_NSID;
  for (size_t at = 0; at + sizeof(struct cmsg_header) <= sizeof(control) - msg.controllen;) {
    auto *cm = (struct cmsg_header *)(control + at);
    if (cm->len < sizeof(*cm)) break;
    if (cm->level == SOL_NETLINK && cm->type == NETLINK_LISTEN_ALL_NSID) memcpy(&nsid, cm + 1, sizeof(nsid));
    at += (cm->len + 3) & ~3u;
  }
  return nsid;
}

// Group messages sent in namespace C reach a listener of namespace B that
// listens to all namespaces and knows C by an id: its copies carry that id.
// A listener of C itself (C has no id for itself) gets no id, whether its
// copy is cloned from the buffer B's listener was given, or is the copy
// B's full listener could not take.
void broadcast_across_namespaces(struct ktest *t) {
  KT_ASSERT_TRUE(t, unit_start());
  struct net_namespace *b = net_namespace_copy(CLONE_NEW_NET_NS, &init_user_ns, &init_net);
  struct net_namespace *c = net_namespace_copy(CLONE_NEW_NET_NS, &init_user_ns, &init_net);
  KT_ASSERT_TRUE(t, !IS_ERR_OR_NULL(b) && !IS_ERR_OR_NULL(c));
  int id = peernet2id_alloc(b, c, GFP_KERNEL);
  KT_EXPECT_GE(t, id, 0);
  KT_EXPECT_EQ(t, peernet2id(c, c), -1);
  struct socket *sender = client(UNIT, 8100, 0, c);
  struct socket *far = client(UNIT, 8101, 1, b);  // joins first: first in the member list
  struct socket *near = client(UNIT, 8102, 1, c);
  KT_ASSERT_TRUE(t, sender && far && near);
  // The far listener's right to hear other namespaces is its file's.
  struct file *far_file = sock_alloc_file(far, 0, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(far_file));
  KT_EXPECT_EQ(t, set_opt(near, NETLINK_LISTEN_ALL_NSID, 1), 0);
  // Not listening to all namespaces: nothing crosses.
  KT_EXPECT_EQ(t, netlink_broadcast(sender->sk, message("zero"), 0, 1, GFP_KERNEL), 0);
  KT_EXPECT_EQ(t, recv_nsid(far), NOTHING);
  KT_EXPECT_EQ(t, recv_nsid(near), NO_NSID);
  KT_EXPECT_EQ(t, set_opt(far, NETLINK_LISTEN_ALL_NSID, 1), 0);

  // A buffer of one user: the far listener is given the buffer itself, the
  // near one a clone of it.
  KT_EXPECT_EQ(t, netlink_broadcast(sender->sk, message("one"), 0, 1, GFP_KERNEL), 0);
  KT_EXPECT_EQ(t, recv_nsid(far), id);
  KT_EXPECT_EQ(t, recv_nsid(near), NO_NSID);

  // A full far listener: the copy it could not take goes to the near one.
  KT_EXPECT_EQ(t, netlink_broadcast(sender->sk, message("two"), 0, 1, GFP_KERNEL), 0);
  far->sk->recv_buf = 1;
  struct skbuff *shared = message("three");
  KT_ASSERT_TRUE(t, shared != nullptr);
  KT_EXPECT_EQ(t, netlink_broadcast(sender->sk, skb_get(shared), 0, 1, GFP_KERNEL), 0);
  kfree_skb(shared);
  KT_EXPECT_EQ(t, recv_nsid(near), NO_NSID);  // "two"
  KT_EXPECT_EQ(t, recv_nsid(near), NO_NSID);  // "three"
  KT_EXPECT_EQ(t, sock_error(far->sk), -ENOBUFS);
  KT_EXPECT_EQ(t, recv_nsid(far), id);        // "two"
  KT_EXPECT_EQ(t, recv_nsid(far), NOTHING);

  __fput_sync(far_file);  // releases far
  sock_release(near);
  sock_release(sender);
  put_net(b);
  put_net(c);
  unit_stop();
}

// A kernel socket released by its service leaves the in-use count of the
// family's sockets as it was.
void kernel_sockets_are_not_counted(struct ktest *t) {
  struct proto *prot = init_net.rtnl->common.proto;
  int *count = &init_net.inuse.per_proto[prot->inuse_idx];
  int before = *count;
  KT_ASSERT_TRUE(t, unit_start());
  unit_stop();
  KT_EXPECT_EQ(t, *count, before);
  struct socket *a = client(NETLINK_USERSOCK);
  KT_ASSERT_TRUE(t, a);
  KT_EXPECT_EQ(t, *count, before + 1);
  sock_release(a);
  KT_EXPECT_EQ(t, *count, before);
}

// ---- routing netlink -------------------------------------------------------------------------------

unsigned int doit_calls, other_calls;
int count_doit(struct skbuff *skb, struct nlmsg_header *nlh, struct netlink_extended_ack *extack) {
  doit_calls++;
  return 0;
}
int other_doit(struct skbuff *skb, struct nlmsg_header *nlh, struct netlink_extended_ack *extack) {
  other_calls++;
  return -EDOM;
}

// Address dumps of families 2 and 10: one message each call until args[0] says done.
int dump_calls[2];
int family_dump(struct skbuff *skb, struct netlink_dump_cb *cb, int which) {
  dump_calls[which]++;
  if (cb->args[0]) return 0;
  cb->args[0] = 1;
  struct nlmsg_header *nlh = nlmsg_put_answer(skb, cb, 100 + which, 0, NLM_F_MULTI);
  if (!nlh) return -EMSGSIZE;
  nlmsg_end(skb, nlh);
  return (int)skb->len;
}
int dump_v4(struct skbuff *skb, struct netlink_dump_cb *cb) { return family_dump(skb, cb, 0); }
int dump_v6(struct skbuff *skb, struct netlink_dump_cb *cb) { return family_dump(skb, cb, 1); }

int rtnl_request(struct socket *s, u16 type, u16 flags, u8 family) {
  request r = {};
  struct nlmsg_header *nlh = r.add(type, flags, 4);
  *(u8 *)nlmsg_data(nlh) = family;
  return send_to(s, r.buf, r.len, 0);
}

void rtnl_registry_and_dispatch(struct ktest *t) {
  u8 in[512] __aligned(4);
  struct socket *s = client(NETLINK_ROUTE, 9000);
  KT_ASSERT_TRUE(t, s);
  // Family 2 has no table of its own for type 112: family 0 serves it.
  doit_calls = other_calls = 0;
  rtnl_register_handler(PF_UNSPEC, 112, count_doit, nullptr, 0);
  rtnl_request(s, 112, NLM_F_REQUEST | NLM_F_ACK, 2);
  KT_EXPECT_EQ(t, doit_calls, 1u);
  KT_EXPECT_EQ(t, recv_one(s, in, sizeof(in)), 36);
  KT_EXPECT_EQ(t, error_of(in)->error, 0);
  // The same function again is harmless; another one is warned about and replaces it.
  ktest_capture_buffer<2048> cap;
  cap.start();
  rtnl_register_handler(PF_UNSPEC, 112, count_doit, nullptr, 0);
  cap.stop();
  KT_EXPECT_FALSE(t, cap.has("WARNING"));
  cap.start();
  rtnl_register_handler(PF_UNSPEC, 112, other_doit, nullptr, 0);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("WARNING"));
  rtnl_request(s, 112, NLM_F_REQUEST, 0);
  KT_EXPECT_EQ(t, other_calls, 1u);
  KT_EXPECT_EQ(t, recv_one(s, in, sizeof(in)), 16 + 4 + 20);
  KT_EXPECT_EQ(t, error_of(in)->error, -EDOM);
  KT_EXPECT_EQ(t, rtnl_unregister(PF_UNSPEC, 112), 0);
  KT_EXPECT_EQ(t, rtnl_unregister(100, 112), -ENOENT);
  // Unknown types, types beyond 115, and requests without a family byte.
  rtnl_request(s, 112, NLM_F_REQUEST, 0);
  KT_EXPECT_EQ(t, recv_one(s, in, sizeof(in)), 40);
  KT_EXPECT_EQ(t, error_of(in)->error, -EOPNOTSUPP);
  rtnl_request(s, 116, NLM_F_REQUEST, 0);
  recv_one(s, in, sizeof(in));
  KT_EXPECT_EQ(t, error_of(in)->error, -EOPNOTSUPP);
  request r = {};
  r.add(112, NLM_F_REQUEST | NLM_F_ACK, 0);
  send_to(s, r.buf, r.len, 0);
  KT_EXPECT_EQ(t, recv_one(s, in, sizeof(in)), 36);
  KT_EXPECT_EQ(t, error_of(in)->error, 0);

  // The address dump of family 0 walks every family that has one, resuming
  // where the last buffer stopped.
  rtnl_register_handler(2, RTM_GETADDR, nullptr, dump_v4, 0);
  rtnl_register_handler(10, RTM_GETADDR, nullptr, dump_v6, 0);
  dump_calls[0] = dump_calls[1] = 0;
  rtnl_request(s, RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP, 0);
  u16 seen[4] = {};
  for (int i = 0; i < 4; i++) {
    int n = recv_one(s, in, sizeof(in));
    seen[i] = n > 0 ? ((struct nlmsg_header *)in)->type : 0;
  }
  KT_EXPECT_EQ(t, seen[0], 100);
  KT_EXPECT_EQ(t, seen[1], 101);
  KT_EXPECT_EQ(t, seen[2], NLMSG_DONE);
  KT_EXPECT_EQ(t, seen[3], 0);
  KT_EXPECT_EQ(t, dump_calls[0], 2);
  KT_EXPECT_EQ(t, dump_calls[1], 2);
  rtnl_unregister_all(2);
  rtnl_unregister_all(10);
  sock_release(s);
}

int counting_destructs;
void count_destruct(struct skbuff *skb) { counting_destructs++; }

void rtnl_lock_and_link_kinds(struct ktest *t) {
  // Buffers handed over under the lock are freed when it is released.
  struct skbuff *a = alloc_skb(16, GFP_KERNEL), *b = alloc_skb(16, GFP_KERNEL);
  KT_ASSERT_TRUE(t, a && b);
  a->destructor = b->destructor = count_destruct;
  a->next = b;
  b->next = nullptr;
  counting_destructs = 0;
  rtnl_lock();
  KT_EXPECT_TRUE(t, rtnl_is_locked());
  rtnl_kfree_skbs(a, b);
  KT_EXPECT_EQ(t, counting_destructs, 0);
  rtnl_unlock();
  KT_EXPECT_EQ(t, counting_destructs, 2);
  KT_EXPECT_FALSE(t, rtnl_is_locked());
  refcount_t r = REFCOUNT_INIT(2);
  KT_EXPECT_FALSE(t, refcount_dec_and_rtnl_lock(&r));
  KT_EXPECT_FALSE(t, rtnl_is_locked());
  KT_EXPECT_TRUE(t, refcount_dec_and_rtnl_lock(&r));
  KT_EXPECT_TRUE(t, rtnl_is_locked());
  rtnl_unlock();

  static struct rtnl_link_kind dummy = {};
  dummy.kind = "ktest-dummy";
  dummy.setup = [](struct net_device *) {};
  dummy.maxtype = 51;
  ktest_capture_buffer<2048> cap;
  cap.start();
  KT_EXPECT_EQ(t, rtnl_link_register(&dummy), -EINVAL);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("WARNING"));
  dummy.maxtype = 50;
  KT_EXPECT_EQ(t, rtnl_link_register(&dummy), 0);
  KT_EXPECT_TRUE(t, dummy.dellink != nullptr);
  static struct rtnl_link_kind twin = {};
  twin.kind = "ktest-dummy";
  KT_EXPECT_EQ(t, rtnl_link_register(&twin), -EEXIST);
  rtnl_lock();
  KT_EXPECT_EQ(t, rtnl_link_kind_find("ktest-dummy"), &dummy);
  KT_EXPECT_TRUE(t, rtnl_link_kind_find("ktest-dumm") == nullptr);
  rtnl_unlock();
  rtnl_link_unregister(&dummy);
  rtnl_lock();
  KT_EXPECT_TRUE(t, rtnl_link_kind_find("ktest-dummy") == nullptr);
  rtnl_unlock();

  // Calls that need the lock say where they were made without it, once per place.
  cap.start();
  for (int i = 0; i < 2; i++) {
    KT_EXPECT_EQ(t, __rtnl_link_register(&twin), 0);
    __rtnl_link_unregister(&twin);
  }
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("RTNL: assertion failed at net/core/rtnetlink.cpp ("));
  KT_EXPECT_EQ(t, cap.count("RTNL: assertion failed"), 2u);
}

// A new-link request of a kind: a link header (index, flags, change) and
// attributes appended in order, nests closed by `end`.
struct link_request {
  u8 buf[256] __aligned(4);
  u32 len;
  u32 nests[4];
  unsigned int depth;
  link_request(u16 flags, u32 ifflags, u32 change) : buf{}, len(0), nests{}, depth(0) {
    auto *nlh = (struct nlmsg_header *)buf;
    nlh->type = RTM_NEWLINK;
    nlh->flags = (u16)(NLM_F_REQUEST | NLM_F_ACK | flags);
    nlh->seq = 5;
    len = nlmsg_total_size(16);
    u32 *ifm = (u32 *)nlmsg_data(nlh);
    ifm[2] = ifflags;
    ifm[3] = change;
  }
  void attr(u16 type, const void *data, int n) {
    auto *a = (struct nlattr *)(buf + len);
    a->type = type;
    a->len = (u16)nla_attr_size(n);
    memcpy(a + 1, data, (size_t)n);
    len += (u32)nla_total_size(n);
  }
  void str(u16 type, const char *v) { attr(type, v, (int)strlen(v) + 1); }
  void u32v(u16 type, u32 v) { attr(type, &v, 4); }
  void nest(u16 type) {
    nests[depth++] = len;
    attr(type, nullptr, 0);
  }
  void end() {
    u32 at = nests[--depth];
    ((struct nlattr *)(buf + at))->len = (u16)(len - at);
  }
  int send(struct socket *s) {
    ((struct nlmsg_header *)buf)->len = len;
    return send_to(s, buf, len, 0);
  }
};

// Overwrites the stack below the caller, where the frames of a request
// just handled were.
noinline void clobber_stack(void) {
  volatile char area[2048];
  for (unsigned int i = 0; i < sizeof(area); i++) area[i] = 'x';
}

// Devices of a link kind made through routing netlink: the name given or
// the kind's template, the attributes applied before registration, the
// flags asked for, the refusals, and their removal with the kind.
void link_kind_creation(struct ktest *t) {
  static struct rtnl_link_kind kind = {};
  kind.kind = "tstlink";
  kind.setup = [](struct net_device *d) {
    d->mtu = 1500;
    d->mtu_max = 9000;
    d->priv_flags |= IFF_NO_QUEUE;
    d->free_on_unregister = true;
  };
  KT_ASSERT_EQ(t, rtnl_link_register(&kind), 0);
  struct socket *s = client(NETLINK_ROUTE, 9100);
  KT_ASSERT_TRUE(t, s);
  u8 in[1024] __aligned(4);
  struct case_row {
    const char *name;  // null: none given
    u32 mtu, txqs;
    u16 flags;
    int error;
  };
  const struct case_row rows[] = {
      {"tl0", 1400, 0, NLM_F_CREATE | NLM_F_EXCL, 0},
      {"tl0", 1400, 0, NLM_F_CREATE | NLM_F_EXCL, -EEXIST},
      {nullptr, 0, 2, NLM_F_CREATE, 0},
      {"tl1", 9001, 0, NLM_F_CREATE, -EINVAL},
      {"tl1", 0, 5000, NLM_F_CREATE, -EINVAL},
      {"tl1", 0, 0, 0, -ENODEV},
  };
  for (const struct case_row &r : rows) {
    link_request q(r.flags, IFF_UP, IFF_UP);
    if (r.name) q.str(3 /* name */, r.name);
    if (r.mtu) q.u32v(4 /* MTU */, r.mtu);
    if (r.txqs) q.u32v(31 /* transmit queues */, r.txqs);
    q.nest(18 /* link information */);
    q.str(1 /* kind */, "tstlink");
    q.end();
    KT_EXPECT_EQ(t, q.send(s), (int)q.len);
    int n;
    do n = recv_one(s, in, sizeof(in)); while (n > 0 && ((struct nlmsg_header *)in)->type != NLMSG_ERROR);
    KT_ASSERT_GE(t, n, 1);
    if (error_of(in)->error != r.error) KT_FAIL(t, "%s: %d, not %d", r.name ? r.name : "-", error_of(in)->error, r.error);
  }
  rtnl_lock();
  struct net_device *tl0 = __dev_get_by_name(&init_net, "tl0");
  struct net_device *enumerated = __dev_get_by_name(&init_net, "tstlink0");
  KT_EXPECT_TRUE(t, tl0 && enumerated);
  if (tl0) {
    KT_EXPECT_TRUE(t, tl0->link_kind == &kind);
    KT_EXPECT_EQ(t, tl0->link_kind_state, 0);
    KT_EXPECT_EQ(t, tl0->mtu, 1400u);
    KT_EXPECT_TRUE(t, tl0->flags & IFF_UP);
    KT_EXPECT_EQ(t, (int)tl0->name_assign_type, 3);
  }
  if (enumerated) {
    KT_EXPECT_EQ(t, enumerated->tx_queue_count, 2u);
    KT_EXPECT_EQ(t, (int)enumerated->name_assign_type, 1);
  }
  KT_EXPECT_TRUE(t, __dev_get_by_name(&init_net, "tl1") == nullptr);
  rtnl_unlock();
  // An alternative name added by message keeps its own copy of the text.
  const u16 prop_types[] = {108, 109};
  for (u16 type : prop_types) {
    link_request q(0, 0, 0);
    ((struct nlmsg_header *)q.buf)->type = type;
    q.str(3 /* name */, "tl0");
    q.nest(52 /* property list */);
    q.str(53 /* alternative name */, "tl0-alternative");
    q.end();
    KT_EXPECT_EQ(t, q.send(s), (int)q.len);
    KT_ASSERT_GE(t, recv_one(s, in, sizeof(in)), 1);
    KT_EXPECT_EQ(t, error_of(in)->error, 0);
    memset(q.buf, 0, sizeof(q.buf));
    clobber_stack();
    rtnl_lock();
    struct net_device *found = __dev_get_by_name(&init_net, "tl0-alternative");
    rtnl_unlock();
    KT_EXPECT_TRUE(t, type == 108 ? found == tl0 : found == nullptr);
  }
  // The kind takes its devices with it; listeners of group 1 hear each go.
  struct socket *listener = client(NETLINK_ROUTE, 9101, 1);
  KT_ASSERT_TRUE(t, listener);
  rtnl_link_unregister(&kind);
  unsigned int dellinks = 0;
  while (recv_one(listener, in, sizeof(in)) > 0) dellinks += ((struct nlmsg_header *)in)->type == RTM_DELLINK;
  KT_EXPECT_EQ(t, dellinks, 2u);
  sock_release(listener);
  rtnl_lock();
  KT_EXPECT_TRUE(t, __dev_get_by_name(&init_net, "tl0") == nullptr);
  KT_EXPECT_TRUE(t, __dev_get_by_name(&init_net, "tstlink0") == nullptr);
  rtnl_unlock();
  sock_release(s);
}

// A new-link request has the named kind check its attributes before the
// request meets the device it names.
void link_new_checks_kind_first(struct ktest *t) {
  static struct rtnl_link_kind refusing = {}, plain = {};
  refusing.kind = "tstrefuse";
  refusing.validate = [](struct nlattr **, struct nlattr **, struct netlink_extended_ack *) { return -ERANGE; };
  plain.kind = "tstplain";
  KT_ASSERT_EQ(t, rtnl_link_register(&refusing), 0);
  KT_ASSERT_EQ(t, rtnl_link_register(&plain), 0);
  struct socket *s = client(NETLINK_ROUTE, 9102);
  KT_ASSERT_TRUE(t, s);
  u8 in[1024] __aligned(4);
  const struct {
    const char *kind;
    int error;
  } rows[] = {{"tstrefuse", -ERANGE}, {"tstplain", -EEXIST}};
  for (const auto &r : rows) {
    link_request q(NLM_F_CREATE | NLM_F_EXCL, 0, 0);
    q.str(3 /* name */, "lo");
    q.nest(18 /* link information */);
    q.str(1 /* kind */, r.kind);
    q.end();
    KT_EXPECT_EQ(t, q.send(s), (int)q.len);
    KT_ASSERT_GE(t, recv_one(s, in, sizeof(in)), 1);
    if (error_of(in)->error != r.error) KT_FAIL(t, "%s: %d, not %d", r.kind, error_of(in)->error, r.error);
  }
  sock_release(s);
  rtnl_link_unregister(&refusing);
  rtnl_link_unregister(&plain);
}

// Route metrics: the non-zero ones, features masked, an empty nest removed.
void route_metrics(struct ktest *t) {
  struct skbuff *skb = alloc_skb(256, GFP_KERNEL);
  KT_ASSERT_TRUE(t, skb);
  u32 metrics[RTAX_MAX] = {};
  KT_EXPECT_EQ(t, rtnetlink_put_metrics(skb, metrics), 0);
  KT_EXPECT_EQ(t, skb->len, 0u);
  metrics[RTAX_FEATURES - 1] = 0x10;  // no user feature: left out
  metrics[RTAX_CC_ALGO - 1] = 7;      // no algorithm with that key: left out
  KT_EXPECT_EQ(t, rtnetlink_put_metrics(skb, metrics), 0);
  KT_EXPECT_EQ(t, skb->len, 0u);
  metrics[1] = 1400;
  metrics[RTAX_FEATURES - 1] = 0x13;
  KT_EXPECT_EQ(t, rtnetlink_put_metrics(skb, metrics), 4 + 8 + 8);
  auto *mx = (struct nlattr *)skb->data;
  KT_EXPECT_EQ(t, mx->type, RTA_METRICS);
  struct nlattr *tb[RTAX_MAX + 1];
  KT_EXPECT_EQ(t, __nla_parse(tb, RTAX_MAX, (struct nlattr *)nla_data(mx), nla_len(mx), nullptr, 0, nullptr), 0);
  KT_EXPECT_EQ(t, nla_get_u32(tb[2]), 1400u);
  KT_EXPECT_EQ(t, nla_get_u32(tb[RTAX_FEATURES]), 3u);
  // No room: the nest goes again.
  skb_put(skb, (unsigned int)skb_tailroom(skb) - 10);
  unsigned int len = skb->len;
  KT_EXPECT_EQ(t, rtnetlink_put_metrics(skb, metrics), -EMSGSIZE);
  KT_EXPECT_EQ(t, skb->len, len);
  kfree_skb(skb);
  // A known algorithm's key is dumped as its name.
  skb = alloc_skb(256, GFP_KERNEL);
  KT_ASSERT_TRUE(t, skb);
  u32 algo[RTAX_MAX] = {};
  algo[RTAX_CC_ALGO - 1] = tcp_reno.key;
  KT_EXPECT_EQ(t, rtnetlink_put_metrics(skb, algo), 4 + 12);
  mx = (struct nlattr *)skb->data;
  KT_EXPECT_EQ(t, __nla_parse(tb, RTAX_MAX, (struct nlattr *)nla_data(mx), nla_len(mx), nullptr, 0, nullptr), 0);
  KT_ASSERT_TRUE(t, tb[RTAX_CC_ALGO] != nullptr);
  KT_EXPECT_STREQ(t, (const char *)nla_data(tb[RTAX_CC_ALGO]), "reno");
  kfree_skb(skb);
}

// ---- uevent sockets ---------------------------------------------------------------------------------

void plain_release(struct kobject *kobj) {}
const struct kobject_kind test_kind = {.release = plain_release};
int no_helper(struct uevent_env *env) { return 0; }

void uevent_sockets(struct ktest *t) {
  KT_ASSERT_TRUE(t, init_net.uevent_sock != nullptr);
  struct socket *l = client(NETLINK_KOBJECT_UEVENT, 0, 1);
  KT_ASSERT_TRUE(t, l);
  struct kobject root, obj;
  struct kset set;
  memset(&root, 0, sizeof(root));
  memset(&obj, 0, sizeof(obj));
  memset(&set, 0, sizeof(set));
  kobject_init(&root, &test_kind);
  kobject_set_name(&root, "devices");
  set.kobj.kind = &test_kind;
  kset_prepare(&set);
  kobject_set_name(&set.kobj, "tty");
  set.kobj.parent = &root;
  kobject_init(&obj, &test_kind);
  kobject_set_name(&obj, "ttyS9");
  obj.kset = &set;
  obj.parent = &set.kobj;
  uevent_helper_hook = no_helper;
  u64 seq = uevent_seqnum;
  KT_EXPECT_EQ(t, kobject_uevent(&obj, KOBJ_ADD), 0);
  uevent_helper_hook = nullptr;

  char in[512];
  struct sockaddr_netlink from;
  int n = recv_one(l, in, sizeof(in), &from);
  char want[256];
  int len = snprintf(want, sizeof(want), "add@/devices/tty/ttyS9%cACTION=add%cDEVPATH=/devices/tty/ttyS9%c"
                     "SUBSYSTEM=tty%cSEQNUM=%llu%c", 0, 0, 0, 0, seq + 1, 0);
  KT_EXPECT_EQ(t, n, len);
  KT_EXPECT_MEMEQ(t, in, want, (size_t)len);
  KT_EXPECT_EQ(t, from.port, 0u);
  KT_EXPECT_EQ(t, from.groups, 1u);

  // A message user space sends goes to the listeners with a number of its
  // own, without its header; too long a one is refused.
  struct socket *s = client(NETLINK_KOBJECT_UEVENT, 9100);
  KT_ASSERT_TRUE(t, s);
  KT_EXPECT_EQ(t, set_opt(s, NETLINK_EXT_ACK, 1), 0);
  KT_EXPECT_EQ(t, set_opt(s, NETLINK_CAP_ACK, 1), 0);
  request r = {};
  struct nlmsg_header *nlh = r.add(16, NLM_F_REQUEST, 8);
  memcpy(nlmsg_data(nlh), "A=1\0B=2", 8);
  KT_EXPECT_EQ(t, send_to(s, r.buf, r.len, 0), 24);
  n = recv_one(l, in, sizeof(in));
  len = snprintf(want, sizeof(want), "A=1%cB=2%cSEQNUM=%llu%c", 0, 0, seq + 2, 0);
  KT_EXPECT_EQ(t, n, len);
  KT_EXPECT_MEMEQ(t, in, want, (size_t)len);
  u8 *big = (u8 *)kzalloc(2048, GFP_KERNEL);
  KT_ASSERT_TRUE(t, big);
  nlh = (struct nlmsg_header *)big;
  nlh->len = 2040;
  nlh->flags = NLM_F_REQUEST;
  nlh->type = 16;
  send_to(s, big, 2040, 0);
  kfree(big);
  n = recv_one(s, in, sizeof(in));
  KT_EXPECT_EQ(t, error_of((u8 *)in)->error, -EINVAL);
  KT_EXPECT_TRUE(t, n > 36 && !strcmp(in + 36 + 4, "uevent message too big"));
  KT_EXPECT_EQ(t, recv_one(l, in, sizeof(in)), -EAGAIN);
  // A ready-made message goes out on the sockets of the list.
  KT_EXPECT_EQ(t, broadcast_uevent(message("ready"), 0, 1, GFP_KERNEL), 0);
  KT_EXPECT_EQ(t, recv_one(l, in, sizeof(in)), 5);
  KT_EXPECT_MEMEQ(t, in, "ready", 5);
  sock_release(s);
  sock_release(l);
  kobject_put(&obj);
  kobject_put(&set.kobj);
  kobject_put(&root);
}

// ---- taps ----------------------------------------------------------------------------------------

// A test-build monitoring device of link type 824 that keeps what it is sent.
struct tap_seen {
  unsigned int count;
  __be16 proto[4];
  u8 pkttype[4];
  u16 nl_type[4];
  u32 len[4];
} tseen;

int tap_xmit(struct skbuff *skb, struct net_device *dev) {
  if (tseen.count < 4) {
    unsigned int i = tseen.count;
    tseen.proto[i] = skb->protocol;
    tseen.pkttype[i] = skb->pkttype;
    tseen.len[i] = skb->len;
    tseen.nl_type[i] = skb->len >= sizeof(struct nlmsg_header) ? ((struct nlmsg_header *)skb->data)->type : 0;
  }
  tseen.count++;
  kfree_skb(skb);
  return NETDEV_TX_OK;
}

const struct netdev_driver_ops tap_ops = {.ndo_start_xmit = tap_xmit};

void tap_setup(struct net_device *dev) {
  dev->driver_ops = &tap_ops;
  dev->type = ARPHRD_NETLINK;
  dev->flags = IFF_NOARP;
  dev->mtu = 65536;
  dev->priv_flags |= IFF_NO_QUEUE;
}

void expect_copy(struct ktest *t, unsigned int i, u16 unit, u8 pkttype, u16 nl_type, u32 len) {
  if (!KT_EXPECT_EQ(t, tseen.proto[i], eth_proto(unit)) || !KT_EXPECT_EQ(t, tseen.pkttype[i], pkttype) ||
      !KT_EXPECT_EQ(t, tseen.nl_type[i], nl_type) || (len && !KT_EXPECT_EQ(t, tseen.len[i], len)))
    KT_FAIL(t, "copy %u", i);
}

// Copies go to the namespace's taps: a user socket's unicast to another
// (unit 2), a request to the kernel (as the kernel socket's buffer) and its
// reply (as the user socket's); nothing of units taps do not watch, and
// nothing once the tap is removed.  Only devices of link type 824 are taps.
void taps(struct ktest *t) {
  struct net_device *eth = alloc_netdev(0, "nleth", NET_NAME_ENUM, [](struct net_device *d) { d->type = ARPHRD_ETHER; });
  KT_ASSERT_TRUE(t, eth != nullptr);
  struct netlink_tap_entry wrong = {eth, nullptr, {}};
  KT_EXPECT_EQ(t, netlink_add_tap(&wrong), -EINVAL);
  free_netdev(eth);

  struct net_device *dev = alloc_netdev(0, "nltap%d", NET_NAME_ENUM, tap_setup);
  KT_ASSERT_TRUE(t, dev != nullptr);
  dev->free_on_unregister = true;
  KT_ASSERT_EQ(t, register_netdev(dev), 0);
  rtnl_lock();
  KT_EXPECT_EQ(t, dev_open(dev, nullptr), 0);
  rtnl_unlock();
  static struct netlink_tap_entry nt;
  nt = {dev, nullptr, {}};
  KT_ASSERT_EQ(t, netlink_add_tap(&nt), 0);

  struct socket *a = client(2, 9401), *b = client(2, 9402), *rt = client(NETLINK_ROUTE, 9403);
  KT_ASSERT_TRUE(t, a && b && rt);
  static u8 in[4096] __aligned(4);
  struct request plain = {};
  plain.add(MSG_PLAIN, 0, 4);
  tseen = {};
  KT_EXPECT_EQ(t, send_to(a, plain.buf, plain.len, 9402), (int)plain.len);
  KT_EXPECT_EQ(t, tseen.count, 1u);
  expect_copy(t, 0, 2, PACKET_USER, MSG_PLAIN, plain.len);
  recv_one(b, in, sizeof(in));

  struct request get = {};
  struct nlmsg_header *nlh = get.add(RTM_GETLINK, NLM_F_REQUEST, sizeof(struct ifinfo_header));
  ((struct ifinfo_header *)nlmsg_data(nlh))->index = init_net.loopback_dev->ifindex;
  tseen = {};
  KT_EXPECT_EQ(t, send_to(rt, get.buf, get.len, 0), (int)get.len);
  int reply = recv_one(rt, in, sizeof(in));
  KT_EXPECT_GT(t, reply, 0);
  KT_EXPECT_EQ(t, tseen.count, 2u);
  expect_copy(t, 0, NETLINK_ROUTE, PACKET_KERNEL, RTM_GETLINK, get.len);
  expect_copy(t, 1, NETLINK_ROUTE, PACKET_USER, RTM_NEWLINK, reply > 0 ? (u32)reply : 0);

  KT_ASSERT_TRUE(t, unit_start());
  struct socket *u = client();
  tseen = {};
  KT_EXPECT_EQ(t, send_to(u, plain.buf, plain.len, 0), (int)plain.len);
  KT_EXPECT_EQ(t, tseen.count, 0u);
  sock_release(u);
  unit_stop();

  KT_EXPECT_EQ(t, netlink_remove_tap(&nt), 0);
  tseen = {};
  send_to(a, plain.buf, plain.len, 9402);
  KT_EXPECT_EQ(t, tseen.count, 0u);
  ktest_capture_buffer<256> cap;
  cap.start();
  int again = netlink_remove_tap(&nt);
  cap.stop();
  KT_EXPECT_EQ(t, again, -ENODEV);
  KT_EXPECT_TRUE(t, cap.has("__netlink_remove_tap: "));
  KT_EXPECT_TRUE(t, cap.has(" not found"));
  sock_release(a);
  sock_release(b);
  sock_release(rt);
  unregister_netdev(dev);
}

// ---- long device names ---------------------------------------------------------------------------

// The acknowledgement of a link request (set or delete) naming its device by
// alternative name, with an MTU attribute for set.
int link_request_by_altname(struct socket *s, u16 type, const char *altname, u32 mtu) {
  struct request r = {};
  size_t namelen = strlen(altname) + 1;
  u32 attrs = nla_total_size(4) + nla_total_size((int)namelen);
  struct nlmsg_header *nlh = r.add(type, NLM_F_REQUEST | NLM_F_ACK, sizeof(struct ifinfo_header) + attrs);
  u8 *a = (u8 *)nlmsg_data(nlh) + sizeof(struct ifinfo_header);
  struct nlattr *m = (struct nlattr *)a;
  m->len = (u16)nla_attr_size(4);
  m->type = 4;  // MTU
  memcpy(nla_data(m), &mtu, 4);
  struct nlattr *n = (struct nlattr *)(a + nla_total_size(4));
  n->len = (u16)nla_attr_size((int)namelen);
  n->type = 53;  // alternative name
  memcpy(nla_data(n), altname, namelen);
  if (send_to(s, r.buf, r.len, 0) != (int)r.len) return 1;
  u8 in[512] __aligned(4);
  if (recv_one(s, in, sizeof(in)) <= 0) return 1;
  return error_of(in)->error;
}

void named_device_setup(struct net_device *dev) {
  dev->driver_ops = &tap_ops;
  dev->type = ARPHRD_ETHER;
  dev->mtu = 1500;
  dev->mtu_max = 1500;
  dev->mtu_min = 68;
}

// Two alternative names sharing their first 16 bytes belong to two devices;
// set and delete requests naming a third name of that prefix find no device.
void long_names(struct ktest *t) {
  struct net_device *d[2];
  const char *alt[2] = {"abcdefghijklmnop-one", "abcdefghijklmnop-two"};
  for (int i = 0; i < 2; i++) {
    d[i] = alloc_netdev(0, "nlname%d", NET_NAME_ENUM, named_device_setup);
    KT_ASSERT_TRUE(t, d[i] != nullptr);
    d[i]->free_on_unregister = true;
    KT_ASSERT_EQ(t, register_netdev(d[i]), 0);
    char *name = kstrdup(alt[i], GFP_KERNEL);
    rtnl_lock();
    int err = netdev_name_node_alt_create(d[i], name);
    rtnl_unlock();
    KT_EXPECT_EQ(t, err, 0);
    if (err) kfree(name);
  }
  struct socket *rt = client(NETLINK_ROUTE, 9404);
  KT_ASSERT_TRUE(t, rt != nullptr);
  KT_EXPECT_EQ(t, link_request_by_altname(rt, RTM_SETLINK, "abcdefghijklmnop-NOSUCH", 1280), -ENODEV);
  KT_EXPECT_EQ(t, link_request_by_altname(rt, RTM_DELLINK, "abcdefghijklmnop-NOSUCH", 1280), -ENODEV);
  KT_EXPECT_EQ(t, d[0]->mtu, 1500u);
  KT_EXPECT_EQ(t, d[1]->mtu, 1500u);
  KT_EXPECT_EQ(t, link_request_by_altname(rt, RTM_SETLINK, alt[1], 1280), 0);
  KT_EXPECT_EQ(t, d[0]->mtu, 1500u);
  KT_EXPECT_EQ(t, d[1]->mtu, 1280u);
  sock_release(rt);
  for (struct net_device *dev : d) unregister_netdev(dev);
}

// ---- link messages -----------------------------------------------------------------------------

// The attribute of that type among a link message's, or null.
const struct nlattr *link_attr(const struct nlmsg_header *nlh, int type) {
  return nla_find(nlmsg_attrdata(nlh, sizeof(struct ifinfo_header)), nlmsg_attrlen(nlh, sizeof(struct ifinfo_header)),
                  type);
}

// The reply to a get-link request for the device, extension mask given.
int get_link(struct socket *s, int ifindex, u32 ext_mask, u8 *in, size_t len) {
  link_request q(0, 0, 0);
  auto *nlh = (struct nlmsg_header *)q.buf;
  nlh->type = RTM_GETLINK;
  ((struct ifinfo_header *)nlmsg_data(nlh))->index = ifindex;
  if (ext_mask) q.u32v(29 /* extension mask */, ext_mask);
  if (q.send(s) != (int)q.len) return -1;
  int n;
  do n = recv_one(s, in, len); while (n > 0 && ((struct nlmsg_header *)in)->type == NLMSG_ERROR &&
                                     error_of(in)->error == 0);
  return n;
}

// A registered device of the name pattern, freed at its unregistration, or null.
struct net_device *registered_device(const char *pattern, void (*setup)(struct net_device *) = named_device_setup) {
  struct net_device *dev = alloc_netdev(0, pattern, NET_NAME_ENUM, setup);
  if (!dev) return nullptr;
  dev->free_on_unregister = true;
  if (register_netdev(dev)) {
    free_netdev(dev);
    return nullptr;
  }
  return dev;
}

struct net_namespace *lower_net;
struct net_namespace *tstpeer_link_net(const struct net_device *) { return lower_net; }

// A link message carries the family extensions' nests, the parent's
// virtual-function count when asked for, and the namespace id and index of
// a lower device that lives in another namespace.
void link_message_fill(struct ktest *t) {
  static u8 in[8192] __aligned(4);
  struct device *parent = root_device_register("nlfill-parent");
  KT_ASSERT_TRUE(t, !IS_ERR_OR_NULL(parent));
  struct net_device *d = alloc_netdev(0, "nlfill%d", NET_NAME_ENUM, named_device_setup);
  KT_ASSERT_TRUE(t, d != nullptr);
  d->free_on_unregister = true;
  SET_NETDEV_DEV(d, parent);
  KT_ASSERT_EQ(t, register_netdev(d), 0);
  struct socket *rt = client(NETLINK_ROUTE, 9406);
  KT_ASSERT_TRUE(t, rt != nullptr);

  int n = get_link(rt, d->ifindex, 1, in, sizeof(in));
  auto *nlh = (const struct nlmsg_header *)in;
  KT_ASSERT_GE(t, n, 1);
  KT_ASSERT_EQ(t, nlh->type, RTM_NEWLINK);
  KT_EXPECT_EQ(t, (int)nlh->len, n);
  const struct nlattr *vfs = link_attr(nlh, 21);
  KT_EXPECT_TRUE(t, vfs && nla_len(vfs) == 4 && nla_get_u32(vfs) == 0);
  const struct nlattr *af = link_attr(nlh, 26);
  KT_ASSERT_TRUE(t, af != nullptr);
  const struct nlattr *inet = nla_find_nested(af, 2);
  KT_EXPECT_TRUE(t, inet && nla_find_nested(inet, 1) && nla_len(nla_find_nested(inet, 1)) >= 4);
  // Without the mask bit, no virtual-function data.
  n = get_link(rt, d->ifindex, 0, in, sizeof(in));
  KT_ASSERT_GE(t, n, 1);
  KT_EXPECT_TRUE(t, link_attr(nlh, 21) == nullptr);
  unregister_netdev(d);
  root_device_unregister(parent);

  // A lower device in another namespace: 37 names that namespace, 5 the index.
  static struct rtnl_link_kind peer_kind = {};
  peer_kind.kind = "tstpeer";
  peer_kind.get_link_net = tstpeer_link_net;
  lower_net = net_namespace_copy(CLONE_NEW_NET_NS, &init_user_ns, &init_net);
  KT_ASSERT_TRUE(t, !IS_ERR_OR_NULL(lower_net));
  struct net_device *p = alloc_netdev(0, "nlpeer%d", NET_NAME_ENUM, named_device_setup);
  KT_ASSERT_TRUE(t, p != nullptr);
  p->free_on_unregister = true;
  p->link_kind = &peer_kind;
  KT_ASSERT_EQ(t, register_netdev(p), 0);
  n = get_link(rt, p->ifindex, 0, in, sizeof(in));
  KT_ASSERT_GE(t, n, 1);
  const struct nlattr *nsid = link_attr(nlh, 37);
  int id = peernet2id(&init_net, lower_net);
  KT_EXPECT_GE(t, id, 0);
  KT_EXPECT_TRUE(t, nsid && nla_get_s32(nsid) == id);
  const struct nlattr *lower = link_attr(nlh, 5);
  KT_EXPECT_TRUE(t, lower && (int)nla_get_u32(lower) == p->ifindex);
  unregister_netdev(p);
  put_net(lower_net);
  lower_net = nullptr;
  sock_release(rt);
}

// A device list that changes between the buffers of a link dump marks the
// dump interrupted.
void link_dump_interrupted(struct ktest *t) {
  static u8 in[8192] __aligned(4);
  struct net_device *d[8] = {};
  for (auto &dev : d) {
    dev = registered_device("nldump%d");
    KT_ASSERT_TRUE(t, dev != nullptr);
  }
  struct socket *rt = client(NETLINK_ROUTE, 9407);
  KT_ASSERT_TRUE(t, rt != nullptr);
  link_request q(NLM_F_DUMP, 0, 0);
  ((struct nlmsg_header *)q.buf)->type = RTM_GETLINK;
  ((struct nlmsg_header *)q.buf)->flags = NLM_F_REQUEST | NLM_F_DUMP;
  KT_ASSERT_EQ(t, q.send(rt), (int)q.len);
  // The first buffer is queued; the device list changes before the next.
  struct net_device *late = registered_device("nldump%d");
  KT_ASSERT_TRUE(t, late != nullptr);
  unsigned int buffers = 0, links = 0, interrupted = 0;
  bool done = false;
  int n;
  while (!done && (n = recv_one(rt, in, sizeof(in))) > 0) {
    buffers++;
    for (auto *m = (struct nlmsg_header *)in; nlmsg_ok(m, n); m = nlmsg_next(m, &n)) {
      if (m->flags & NLM_F_DUMP_INTR) interrupted++;
      if (m->type == RTM_NEWLINK) links++;
      if (m->type == NLMSG_DONE) done = true;
    }
  }
  KT_EXPECT_TRUE(t, done);
  KT_EXPECT_GE(t, buffers, 2u);
  KT_EXPECT_GE(t, links, 9u);
  KT_EXPECT_GT(t, interrupted, 0u);
  sock_release(rt);
  unregister_netdev(late);
  for (auto *dev : d) unregister_netdev(dev);
}

// A set request's virtual-function list: entries of another type or with
// no payload are refused as malformed, well-formed ones as unsupported (no
// driver offers functions), and an empty list changes nothing.
void link_set_vf_list(struct ktest *t) {
  static u8 in[1024] __aligned(4);
  struct net_device *d = registered_device("nlvf%d");
  KT_ASSERT_TRUE(t, d != nullptr);
  struct socket *rt = client(NETLINK_ROUTE, 9408);
  KT_ASSERT_TRUE(t, rt != nullptr);
  struct row {
    u16 entry_type;  // 0: an empty list
    int payload;     // bytes of the entry's payload
    int error;
  };
  const row rows[] = {{1, 8, -EOPNOTSUPP}, {2, 8, -EINVAL}, {1, 0, -EINVAL}, {0, 0, 0}};
  for (const row &r : rows) {
    link_request q(0, 0, 0);
    ((struct nlmsg_header *)q.buf)->type = RTM_SETLINK;
    ((struct ifinfo_header *)nlmsg_data((struct nlmsg_header *)q.buf))->index = d->ifindex;
    q.nest(22 /* virtual-function list */);
    if (r.entry_type) {
      q.nest(r.entry_type);
      if (r.payload) q.u32v(1, 0), q.u32v(2, 0);
      q.end();
    }
    q.end();
    KT_EXPECT_EQ(t, q.send(rt), (int)q.len);
    KT_ASSERT_GE(t, recv_one(rt, in, sizeof(in)), 1);
    if (error_of(in)->error != r.error)
      KT_FAIL(t, "row %d: %d, not %d", (int)(&r - rows), error_of(in)->error, r.error);
  }
  sock_release(rt);
  unregister_netdev(d);
}

// A set request's address is handed to the driver whole, also when it is
// longer than a plain socket address holds.
int long_addr_set(struct net_device *dev, void *addr) {
  memcpy(dev->address, ((struct sockaddr_hw *)addr)->sa_data, dev->addr_len);
  return 0;
}
const struct netdev_driver_ops long_addr_ops = {.ndo_start_xmit = tap_xmit, .ndo_set_mac_address = long_addr_set};
void long_addr_setup(struct net_device *dev) {
  named_device_setup(dev);
  dev->driver_ops = &long_addr_ops;
  dev->type = 823;  // an IPv6-in-IPv6 tunnel's
  dev->addr_len = 16;
  dev->flags = IFF_NOARP;
}

void link_set_long_address(struct ktest *t) {
  static u8 in[1024] __aligned(4);
  struct net_device *d = registered_device("nladdr%d", long_addr_setup);
  KT_ASSERT_TRUE(t, d != nullptr);
  struct socket *rt = client(NETLINK_ROUTE, 9409);
  KT_ASSERT_TRUE(t, rt != nullptr);
  u8 want[16];
  for (int i = 0; i < 16; i++) want[i] = (u8)(0xe0 + i);
  link_request q(0, 0, 0);
  ((struct nlmsg_header *)q.buf)->type = RTM_SETLINK;
  ((struct ifinfo_header *)nlmsg_data((struct nlmsg_header *)q.buf))->index = d->ifindex;
  q.attr(1 /* address */, want, 16);
  KT_EXPECT_EQ(t, q.send(rt), (int)q.len);
  KT_ASSERT_GE(t, recv_one(rt, in, sizeof(in)), 1);
  KT_EXPECT_EQ(t, error_of(in)->error, 0);
  KT_EXPECT_EQ(t, memcmp(d->address, want, 16), 0);
  sock_release(rt);
  unregister_netdev(d);
}

const struct ktest_case cases[] = {
    KTEST_CASE(kernel_socket_and_unicast),
    KTEST_CASE(unregistered_units),
    KTEST_CASE(request_loop_and_acks),
    KTEST_CASE(dumps),
    KTEST_CASE(groups_and_broadcast),
    KTEST_CASE(broadcast_across_namespaces),
    KTEST_CASE(kernel_sockets_are_not_counted),
    KTEST_CASE(rtnl_registry_and_dispatch),
    KTEST_CASE(rtnl_lock_and_link_kinds),
    KTEST_CASE(link_kind_creation),
    KTEST_CASE(link_new_checks_kind_first),
    KTEST_CASE(route_metrics),
    KTEST_CASE(uevent_sockets),
    KTEST_CASE(taps),
    KTEST_CASE(long_names),
    KTEST_CASE(link_message_fill),
    KTEST_CASE(link_dump_interrupted),
    KTEST_CASE(link_set_vf_list),
    KTEST_CASE(link_set_long_address),
};

} // namespace

KTEST_SUITE(netlink, cases);
