// Programs attached to network namespaces: the flow dissector's one direct
// program or one link and the conflicts with the initial namespace, the
// socket lookup's links only and their limit, detaching another program,
// the query, and links that outlive their namespace; the test runs of both
// kinds of program.
#include "net/bpf_net.h"
#include "net/flow_dissector.h"
#include "net/net_namespace.h"
#include "net/skbuff.h"
#include "net/netns_bpf.h"
#include "net/bpf_sock_ctx.h"
#include "net/sock.h"
#include "net/sock_reuseport.h"
#include "nolvo/bpf_prog.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/nsfs.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/seq_file.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/task_work.h"
#include "nolvo/workqueue.h"

void net_cleanup_flush(void);

namespace {

constexpr u32 FLOW = ATTACH_FLOW_DISSECTOR, LOOKUP = ATTACH_SK_LOOKUP;
constexpr unsigned long WIN = 0x41400000UL;

void settle() {
  task_work_run_all();
  flush_delayed_fput();
  flush_workqueue(system_wq);
}
void close_fd(int fd) {
  __close_fd(current_task->files, (unsigned int)fd);
  settle();
}

struct bpf_prog *new_prog(u32 type, u32 id) {
  struct bpf_prog *p = bpf_prog_alloc(bpf_prog_size(1), 0);
  if (!p) return nullptr;
  p->type = type;
  p->aux->id = id;
  return p;
}
long refs(const struct bpf_prog *p) { return (long)atomic64_read(&p->aux->refs); }

struct namespace_header *take_net(struct namespace_header *ns) {
  get_net(container_of(ns, struct net_namespace, ns));
  return ns;
}
int net_fd(struct net_namespace *net) { return open_related_ns(&net->ns, take_net); }

union bpf_call_attr attach_attr(u32 type, int prog_fd = 0, u32 target = 0) {
  union bpf_call_attr a = {};
  a.words[0] = target;
  a.words[1] = (u32)prog_fd;
  a.words[2] = type;
  return a;
}
union bpf_call_attr link_attr(u32 type, int netfd) {
  union bpf_call_attr a = {};
  a.words[1] = (u32)netfd;
  a.words[2] = type;
  return a;
}
// A link with its own reference on prog: the descriptor or an error.
int make_link(struct bpf_prog *prog, u32 type, int netfd) {
  union bpf_call_attr a = link_attr(type, netfd);
  bpf_prog_inc(prog);
  int fd = netns_bpf_link_create(&a, prog);
  settle();
  if (fd < 0) bpf_prog_put(prog);
  return fd;
}

// Whether the link's descriptor information shows this namespace inode and attach type.
bool shows(struct bpf_link *link, u32 ino, u32 type) {
  static char buf[96];
  struct seq_file m = {};
  m.buf = buf;
  m.size = sizeof(buf);
  link->ops->show_fdinfo(link, &m);
  char want[64];
  snprintf(want, sizeof(want), "netns_ino:\t%u\nattach_type:\t%u\n", ino, type);
  return m.count == strlen(want) && !memcmp(buf, want, m.count);
}

struct fixture {
  struct net_namespace *net2;
  int init_fd, net2_fd;
};

bool setup(struct ktest *t, fixture *f) {
  f->net2 = net_namespace_copy(CLONE_NEW_NET_NS, &init_user_ns, &init_net);
  if (IS_ERR(f->net2)) {
    KT_FAIL(t, "no second namespace");
    return false;
  }
  f->init_fd = net_fd(&init_net);
  f->net2_fd = net_fd(f->net2);
  if (f->init_fd < 0 || f->net2_fd < 0) {
    KT_FAIL(t, "no namespace descriptors");
    return false;
  }
  return true;
}
void teardown(fixture *f) {
  close_fd(f->init_fd);
  close_fd(f->net2_fd);
  put_net(f->net2);
  settle();
}

void flow_dissector_rules(struct ktest *t) {
  fixture f;
  if (!setup(t, &f)) return;
  struct bpf_prog *p1 = new_prog(22, 301), *p2 = new_prog(22, 302);
  KT_ASSERT_TRUE(t, p1 && p2);
  bpf_prog_inc(p1);
  bpf_prog_inc(p2);
  int p1_fd = bpf_prog_open_fd(p1), p2_fd = bpf_prog_open_fd(p2);
  KT_ASSERT_GE(t, p1_fd, 0);
  KT_ASSERT_GE(t, p2_fd, 0);

  // Direct attach in the initial namespace (the caller's).
  union bpf_call_attr a = attach_attr(FLOW);
  union bpf_call_attr bad = attach_attr(FLOW, 0, 5);
  KT_EXPECT_EQ(t, netns_bpf_prog_attach(&bad, p1), -EINVAL);  // a target descriptor
  bpf_prog_inc(p1);
  KT_EXPECT_EQ(t, netns_bpf_prog_attach(&a, p1), 0);
  KT_EXPECT_TRUE(t, init_net.bpf.run_array[NETNS_BPF_FLOW_DISSECTOR]->items[0].prog == p1);
  KT_EXPECT_EQ(t, netns_bpf_prog_attach(&a, p1), -EINVAL);  // the same program again
  // A link beside the direct program, or another namespace while the initial one has one.
  KT_EXPECT_EQ(t, make_link(p2, FLOW, f.init_fd), -EEXIST);
  KT_EXPECT_EQ(t, make_link(p2, FLOW, f.net2_fd), -EEXIST);
  // Detaching another program, then the right one.
  union bpf_call_attr d2 = attach_attr(FLOW, p2_fd), d1 = attach_attr(FLOW, p1_fd);
  KT_EXPECT_EQ(t, netns_bpf_prog_detach(&d2, 22), -ENOENT);
  KT_EXPECT_EQ(t, netns_bpf_prog_detach(&d1, 22), 0);
  KT_EXPECT_TRUE(t, init_net.bpf.run_array[NETNS_BPF_FLOW_DISSECTOR] == nullptr);
  KT_EXPECT_EQ(t, netns_bpf_prog_detach(&d1, 22), -ENOENT);
  settle();
  KT_EXPECT_EQ(t, refs(p1), 2);  // the test's and the descriptor's

  // A link in the second namespace: a second link is too many, and the
  // initial namespace may not attach beside it.
  int l1 = make_link(p1, FLOW, f.net2_fd);
  KT_ASSERT_GE(t, l1, 0);
  KT_EXPECT_EQ(t, make_link(p2, FLOW, f.net2_fd), -E2BIG);
  KT_EXPECT_EQ(t, make_link(p2, FLOW, f.init_fd), -EEXIST);
  bpf_prog_inc(p2);
  KT_EXPECT_EQ(t, netns_bpf_prog_attach(&a, p2), -EEXIST);
  bpf_prog_put(p2);

  // The query: the count alone when no ids are asked for, then the ids.
  ktest_user_window win(t, WIN);
  KT_ASSERT_TRUE(t, (bool)win);
  union bpf_call_attr q = {};
  q.words[0] = (u32)f.net2_fd;
  q.words[1] = FLOW;
  q.words[3] = 0x55;
  memcpy(&win.obj<u8>(0), &q, 28);
  auto *uq = (union bpf_call_attr __user *)win.user(0);
  KT_EXPECT_EQ(t, netns_bpf_prog_query(&q, uq), 0);
  KT_EXPECT_EQ(t, win.obj<u32>(12), 0u);  // the attach flags
  KT_EXPECT_EQ(t, win.obj<u32>(24), 1u);  // the count
  KT_EXPECT_EQ(t, win.obj<u32>(256), 0u);
  q.words[4] = (u32)win.user(256);
  q.words[6] = 4;
  KT_EXPECT_EQ(t, netns_bpf_prog_query(&q, uq), 0);
  KT_EXPECT_EQ(t, win.obj<u32>(256), 301u);
  union bpf_call_attr qf = q;
  qf.words[2] = 1;
  KT_EXPECT_EQ(t, netns_bpf_prog_query(&qf, uq), -EINVAL);

  // Detaching with a link in place is refused; closing the link detaches.
  union bpf_call_attr d1_net2 = attach_attr(FLOW, p1_fd);
  KT_EXPECT_EQ(t, netns_bpf_prog_detach(&d1_net2, 22), -ENOENT);  // the caller's namespace has none
  close_fd(l1);
  KT_EXPECT_TRUE(t, f.net2->bpf.run_array[NETNS_BPF_FLOW_DISSECTOR] == nullptr);
  KT_EXPECT_EQ(t, refs(p1), 2);
  close_fd(p1_fd);
  close_fd(p2_fd);
  bpf_prog_put(p1);
  bpf_prog_put(p2);
  teardown(&f);
}

void sk_lookup_links(struct ktest *t) {
  fixture f;
  if (!setup(t, &f)) return;
  struct bpf_prog *p = new_prog(30, 311), *other = new_prog(22, 312);
  KT_ASSERT_TRUE(t, p && other);
  union bpf_call_attr a = attach_attr(LOOKUP);
  KT_EXPECT_EQ(t, netns_bpf_prog_attach(&a, p), -EINVAL);  // links only
  union bpf_call_attr bad = attach_attr(5);
  KT_EXPECT_EQ(t, netns_bpf_prog_attach(&bad, p), -EINVAL);

  int enabled = atomic_read(&bpf_sk_lookup_enabled);
  static int fds[NETNS_SK_LOOKUP_LINK_MAX];
  for (u32 i = 0; i < NETNS_SK_LOOKUP_LINK_MAX; i++) {
    fds[i] = make_link(p, LOOKUP, f.net2_fd);
    KT_ASSERT_GE(t, fds[i], 0);
  }
  KT_EXPECT_EQ(t, make_link(p, LOOKUP, f.net2_fd), -E2BIG);
  KT_EXPECT_EQ(t, atomic_read(&bpf_sk_lookup_enabled), enabled + 64);
  KT_EXPECT_EQ(t, bpf_prog_list_array_length(f.net2->bpf.run_array[NETNS_BPF_SK_LOOKUP]), 64);
  KT_EXPECT_EQ(t, make_link(p, LOOKUP, 1000), -EBADF);

  // A link in the middle leaves; the rest stay in order.
  struct bpf_link *third = bpf_link_by_fd(fds[2]);
  KT_ASSERT_TRUE(t, !IS_ERR(third));
  KT_EXPECT_EQ(t, third->ops->update_prog(third, other, nullptr), -EINVAL);  // another type
  KT_EXPECT_EQ(t, third->ops->update_prog(third, p, other), -EPERM);      // not the expected old one
  KT_EXPECT_EQ(t, third->ops->detach(third), 0);
  KT_EXPECT_EQ(t, bpf_prog_list_array_length(f.net2->bpf.run_array[NETNS_BPF_SK_LOOKUP]), 63);
  KT_EXPECT_EQ(t, atomic_read(&bpf_sk_lookup_enabled), enabled + 63);
  KT_EXPECT_TRUE(t, shows(third, 0, LOOKUP));
  bpf_link_drop(third);
  for (u32 i = 0; i < NETNS_SK_LOOKUP_LINK_MAX; i++) close_fd(fds[i]);
  KT_EXPECT_TRUE(t, f.net2->bpf.run_array[NETNS_BPF_SK_LOOKUP] == nullptr);
  KT_EXPECT_EQ(t, atomic_read(&bpf_sk_lookup_enabled), enabled);
  KT_EXPECT_EQ(t, refs(p), 1);
  bpf_prog_put(p);
  bpf_prog_put(other);
  teardown(&f);
}

// The namespace goes while a link is attached: the link stays, detached.
void links_outlive_namespace(struct ktest *t) {
  fixture f;
  if (!setup(t, &f)) return;
  struct bpf_prog *p = new_prog(30, 321);
  KT_ASSERT_TRUE(t, p != nullptr);
  int enabled = atomic_read(&bpf_sk_lookup_enabled);
  int fd = make_link(p, LOOKUP, f.net2_fd);
  KT_ASSERT_GE(t, fd, 0);
  struct bpf_link *link = bpf_link_by_fd(fd);
  KT_ASSERT_TRUE(t, !IS_ERR(link));
  KT_EXPECT_TRUE(t, shows(link, f.net2->ns.inum, LOOKUP));
  u32 info[2] = {};
  KT_EXPECT_EQ(t, link->ops->fill_link_info(link, info), 0);
  KT_EXPECT_EQ(t, info[0], f.net2->ns.inum);
  KT_EXPECT_EQ(t, info[1], LOOKUP);
  teardown(&f);  // the last references: the namespace is cleaned up
  net_cleanup_flush();
  settle();
  KT_EXPECT_TRUE(t, shows(link, 0, LOOKUP));
  KT_EXPECT_EQ(t, atomic_read(&bpf_sk_lookup_enabled), enabled);
  bpf_prog_inc(p);
  KT_EXPECT_EQ(t, link->ops->update_prog(link, p, nullptr), -ENOLINK);
  bpf_prog_put(p);
  bpf_link_drop(link);
  close_fd(fd);
  KT_EXPECT_EQ(t, refs(p), 1);
  bpf_prog_put(p);
}

// An IPv4 UDP datagram from 10.0.0.1 to 10.0.0.2 with the given source port.
struct skbuff *udp_packet(u16 sport) {
  struct skbuff *skb = alloc_skb(64, GFP_KERNEL);
  if (!skb) return nullptr;
  u8 *h = skb_put_zero(skb, 28);
  h[0] = 0x45;
  h[3] = 28;
  h[8] = 64;
  h[9] = 17;
  h[12] = 10, h[15] = 1;
  h[16] = 10, h[19] = 2;
  h[20] = (u8)(sport >> 8), h[21] = (u8)sport;
  h[23] = 53;
  h[25] = 8;
  skb->protocol = (__be16)__builtin_bswap16(0x0800);
  skb_reset_network_header(skb);
  return skb;
}

u32 soft_hash(u16 sport) {
  struct skbuff *skb = udp_packet(sport);
  if (!skb) return 0;
  __skb_get_hash(skb);
  u32 h = skb->hash;
  kfree_skb(skb);
  return h;
}

// A parser that sees every IPv4 packet as one flow: the addresses kept, the ports dropped.
BPF_RUN_CC unsigned int one_flow_parser(const void *ctx, const struct bpf_insn *) {
  auto *fd = (const struct bpf_flow_dissector *)ctx;
  auto *keys = (struct bpf_flow_keys *)fd->flow_keys;
  const u8 *ip = fd->data + keys->nhoff;
  if (fd->data_end - ip < 20) return (unsigned int)-1;
  keys->addr_proto = keys->n_proto;
  keys->ip_proto = ip[9];
  memcpy(&keys->ipv4_src, ip + 12, 4);
  memcpy(&keys->ipv4_dst, ip + 16, 4);
  keys->thoff = (u16)(keys->nhoff + 20);
  return 0;
}

// The software flow hash (the one fq_codel classifies by) follows the attached parser.
void flow_dissector_prog_hash(struct ktest *t) {
  KT_EXPECT_NE(t, soft_hash(1000), soft_hash(2000));  // the built-in parser sees the ports
  struct bpf_prog *p = new_prog(22, 331);
  KT_ASSERT_TRUE(t, p != nullptr);
  p->bpf_func = one_flow_parser;
  bpf_prog_inc(p);
  int fd = bpf_prog_open_fd(p);
  KT_ASSERT_GE(t, fd, 0);
  union bpf_call_attr a = attach_attr(FLOW);
  bpf_prog_inc(p);
  KT_ASSERT_EQ(t, netns_bpf_prog_attach(&a, p), 0);
  KT_EXPECT_EQ(t, soft_hash(1000), soft_hash(2000));
  struct flow_key_set keys = {};
  struct skbuff *skb = udp_packet(1000);
  KT_ASSERT_TRUE(t, skb != nullptr);
  KT_EXPECT_TRUE(t, __skb_flow_dissect(nullptr, skb, &flow_keys_dissector, &keys, nullptr, 0, 0, 0, 0));
  KT_EXPECT_EQ(t, keys.control.thoff, 20);
  KT_EXPECT_EQ(t, keys.basic.ip_proto, 17);
  KT_EXPECT_EQ(t, keys.ports.ports, 0u);
  KT_EXPECT_EQ(t, keys.addrs.v4addrs.dst, (__be32)__builtin_bswap32(0x0a000002));
  kfree_skb(skb);
  union bpf_call_attr d = attach_attr(FLOW, fd);
  KT_EXPECT_EQ(t, netns_bpf_prog_detach(&d, 22), 0);
  settle();
  KT_EXPECT_NE(t, soft_hash(1000), soft_hash(2000));
  close_fd(fd);
  KT_EXPECT_EQ(t, refs(p), 1);
  bpf_prog_put(p);
}

// The test run dissects user data with the program: the keys come back as
// output and context; only the flags may be given in the context.
void flow_dissector_test_run(struct ktest *t) {
  struct bpf_prog *p = new_prog(22, 341);
  KT_ASSERT_TRUE(t, p != nullptr);
  p->bpf_func = one_flow_parser;
  ktest_user_window win(t, WIN);
  KT_ASSERT_TRUE(t, (bool)win);
  struct skbuff *skb = udp_packet(1000);
  KT_ASSERT_TRUE(t, skb != nullptr);
  u8 *frame = &win.obj<u8>(512);
  frame[12] = 0x08;  // IPv4 after a 14-byte Ethernet header
  memcpy(frame + 14, skb->data, 28);
  kfree_skb(skb);
  union bpf_call_attr a = {};
  a.words[2] = 42;                      // input bytes
  a.words[4] = (u32)win.user(512);      // input
  a.words[6] = (u32)win.user(1024);     // output
  a.words[8] = 3;                       // runs
  a.words[14] = (u32)win.user(2048);    // context out
  a.words[11] = sizeof(struct bpf_flow_keys);
  memcpy(&win.obj<u8>(0), &a, 72);
  auto *ua = (union bpf_call_attr __user *)win.user(0);
  const struct bpf_prog_ops *ops = bpf_prog_types[22]->ops;
  KT_ASSERT_TRUE(t, ops && ops->test_run);
  KT_EXPECT_EQ(t, ops->test_run(p, &a, ua), 0);
  KT_EXPECT_EQ(t, win.obj<u32>(4), 1u);   // the dissector succeeded
  KT_EXPECT_EQ(t, win.obj<u32>(12), 56u);  // the keys' size
  const auto &out = win.obj<struct bpf_flow_keys>(1024);
  KT_EXPECT_EQ(t, out.nhoff, 14);
  KT_EXPECT_EQ(t, out.thoff, 34);
  KT_EXPECT_EQ(t, out.ip_proto, 17);
  KT_EXPECT_EQ(t, win.obj<struct bpf_flow_keys>(2048).thoff, 34);
  // A context byte outside the flags, and input shorter than an Ethernet header.
  win.obj<u8>(3072) = 1;
  union bpf_call_attr bad = a;
  bad.words[12] = (u32)win.user(3072);
  bad.words[10] = sizeof(struct bpf_flow_keys);
  KT_EXPECT_EQ(t, ops->test_run(p, &bad, ua), -EINVAL);
  bad = a;
  bad.words[2] = 13;
  KT_EXPECT_EQ(t, ops->test_run(p, &bad, ua), -EINVAL);
  bpf_prog_put(p);
}

// The socket-lookup test run's stand-in program: it records the lookup it
// is shown, then passes (selecting lookup_choice with lookup_flags) or drops.
struct sk_lookup_record lookup_seen;
u8 lookup_seen_v6[2][16];
struct sock *lookup_choice;
bool lookup_choice_skips_group, lookup_drops;
u32 lookup_runs;
BPF_RUN_CC unsigned int lookup_program(const void *ctx, const struct bpf_insn *) {
  auto *rec = (struct sk_lookup_record *)const_cast<void *>(ctx);
  lookup_runs++;
  lookup_seen = *rec;
  if (rec->v6_saddr) memcpy(lookup_seen_v6[0], rec->v6_saddr, 16);
  if (rec->v6_daddr) memcpy(lookup_seen_v6[1], rec->v6_daddr, 16);
  if (lookup_drops) return 0;
  rec->selected_sk = lookup_choice;
  rec->no_reuseport = lookup_choice_skips_group;
  return 1;
}

// The test run of a socket-lookup program: no data, the context describes
// the lookup (its ports and addresses as the hook's record shows them) and
// returns the selected socket's cookie; the result is the hook's verdict.
void sk_lookup_test_run(struct ktest *t) {
  struct bpf_prog *p = new_prog(30, 351);
  KT_ASSERT_TRUE(t, p != nullptr);
  p->bpf_func = lookup_program;
  ktest_user_window win(t, WIN);
  KT_ASSERT_TRUE(t, (bool)win);
  static struct proto lookup_proto = {};
  lookup_proto.obj_size = sizeof(struct sock);
  struct sock *sk = sk_alloc(current_task->nsproxy->net_space, 2, GFP_KERNEL, &lookup_proto, 1);
  KT_ASSERT_TRUE(t, sk != nullptr);
  sock_init_data(nullptr, sk);

  // The request: a context in at 1024, out at 2048.
  auto &in = win.obj<struct sk_lookup_prog_ctx>(1024);
  auto out_word = [&](u32 off) {  // of the context out (a packed record)
    u32 v;
    memcpy(&v, &win.obj<u8>(2048 + off), 4);
    return v;
  };
  auto out_cookie = [&]() {
    u64 v;
    memcpy(&v, &win.obj<u8>(2048), 8);
    return v;
  };
  union bpf_call_attr a = {};
  a.words[8] = 4;                     // runs
  a.words[10] = sizeof(in);           // context in
  a.words[11] = sizeof(in);           // room for the context out
  a.words[12] = (u32)win.user(1024);
  a.words[14] = (u32)win.user(2048);
  auto *ua = (union bpf_call_attr __user *)win.user(0);
  const struct bpf_prog_ops *ops = bpf_prog_types[30]->ops;
  KT_ASSERT_TRUE(t, ops && ops->test_run);
  auto run = [&](const union bpf_call_attr &req) {
    memcpy(&win.obj<u8>(0), &req, 72);
    memset(&win.obj<u8>(2048), 0xee, sizeof(in));
    lookup_runs = 0;
    return ops->test_run(p, &req, ua);
  };
  auto ipv4 = [&]() {
    memset(&in, 0, sizeof(in));
    in.sock_family = 2;
    in.sock_protocol = 17;
    in.peer_ip4 = 0x0100000a;
    in.own_ip4 = 0x0200000a;
    in.peer_port = 0x3930;  // 12345 in network order
    in.own_port = 7777;
  };

  // Passing without a choice: the result 1, the lookup as given, no socket.
  ipv4();
  lookup_choice = nullptr;
  lookup_drops = false;
  KT_EXPECT_EQ(t, run(a), 0);
  KT_EXPECT_EQ(t, lookup_runs, 4u);
  KT_EXPECT_EQ(t, win.obj<u32>(4), 1u);
  KT_EXPECT_EQ(t, win.obj<u32>(12), 0u);  // no output data
  KT_EXPECT_EQ(t, win.obj<u32>(44), 64u);
  KT_EXPECT_EQ(t, out_cookie(), 0ull);
  KT_EXPECT_EQ(t, out_word(60), 7777u);  // the rest comes back as given
  KT_EXPECT_EQ(t, lookup_seen.family, 2);
  KT_EXPECT_EQ(t, lookup_seen.protocol, 17);
  KT_EXPECT_EQ(t, lookup_seen.sport, 0x3930);
  KT_EXPECT_EQ(t, lookup_seen.dport, 7777);
  KT_EXPECT_EQ(t, lookup_seen.v4_saddr, 0x0100000au);
  KT_EXPECT_EQ(t, lookup_seen.v4_daddr, 0x0200000au);
  KT_EXPECT_TRUE(t, lookup_seen.v6_saddr == nullptr && lookup_seen.selected_sk == nullptr);
  // Dropping: the result 0.
  lookup_drops = true;
  KT_EXPECT_EQ(t, run(a), 0);
  KT_EXPECT_EQ(t, win.obj<u32>(4), 0u);
  lookup_drops = false;
  // Selecting a socket: its cookie comes back.
  lookup_choice = sk;
  lookup_choice_skips_group = false;
  KT_EXPECT_EQ(t, run(a), 0);
  KT_EXPECT_EQ(t, win.obj<u32>(4), 1u);
  KT_EXPECT_NE(t, out_cookie(), 0ull);
  KT_EXPECT_EQ(t, out_cookie(), sock_cookie_get_or_assign(sk));
  // A socket of a port-reuse group needs the flag that skips the group.
  KT_ASSERT_EQ(t, reuseport_alloc(sk, false), 0);
  KT_EXPECT_EQ(t, run(a), -EOPNOTSUPP);
  lookup_choice_skips_group = true;
  KT_EXPECT_EQ(t, run(a), 0);
  KT_EXPECT_EQ(t, out_cookie(), sock_cookie_get_or_assign(sk));
  lookup_choice = nullptr;
  // IPv6: the record points at the context's addresses.
  ipv4();
  in.sock_family = 10;
  in.peer_ip6[0] = 0x000080fe;
  in.own_ip6[3] = 0x01000000;
  KT_EXPECT_EQ(t, run(a), 0);
  KT_EXPECT_EQ(t, lookup_seen.family, 10);
  KT_EXPECT_EQ(t, lookup_seen_v6[0][0], 0xfe);
  KT_EXPECT_EQ(t, lookup_seen_v6[1][15], 1);

  // Refused requests: a request word or a context word changed.
  const struct {
    const char *what;
    int word;
    u32 value;
    int ctx_word;
    u32 ctx_value;
    int want;
  } bad[] = {
      {"run flags", 16, 1, -1, 0, -EINVAL},
      {"input data", 2, 14, -1, 0, -EINVAL},
      {"output data", 6, (u32)win.user(3072), -1, 0, -EINVAL},
      {"a socket given", -1, 0, 0, 5, -EINVAL},
      {"remote port 65536", -1, 0, 9, 65536, -ERANGE},
      {"local port 65536", -1, 0, 15, 65536, -ERANGE},
      {"family 7", -1, 0, 2, 7, -EAFNOSUPPORT},
  };
  for (const auto &b : bad) {
    ipv4();
    union bpf_call_attr req = a;
    if (b.word >= 0) req.words[b.word] = b.value;
    if (b.ctx_word >= 0) memcpy((u8 *)&in + 4 * b.ctx_word, &b.ctx_value, 4);
    int got = run(req);
    if (got != b.want) KT_FAIL(t, "%s: %d, want %d", b.what, got, b.want);
  }
  union bpf_call_attr none = a;
  none.words[10] = none.words[11] = none.words[12] = none.words[14] = 0;
  KT_EXPECT_EQ(t, run(none), -EINVAL);  // no context
  p->type = 22;  // another type
  ipv4();
  KT_EXPECT_EQ(t, run(a), -EINVAL);
  sock_put(sk);
  bpf_prog_put(p);
}

const struct ktest_case cases[] = {
    KTEST_CASE(flow_dissector_rules),
    KTEST_CASE(sk_lookup_links),
    KTEST_CASE(links_outlive_namespace),
    KTEST_CASE(flow_dissector_prog_hash),
    KTEST_CASE(flow_dissector_test_run),
    KTEST_CASE(sk_lookup_test_run),
};

}  // namespace

KTEST_SUITE(bpf_netns, cases);
