// IPv4 reassembly fed through the receive entry: scripts of fragments (in
// order, reversed, duplicated, overlapping, oversized, badly ended, mixed
// ECN, all DF) and what reaches the protocol handler with the counters that
// move; the time-out of a datagram whose last fragment was lost and the
// ICMP error it sends; the memory threshold; the distance limit per source.
#include "ipv4_fixture.h"
#include "../../core/net_ns_internal.h"
#include "net/icmp.h"
#include "net/inet_frag.h"
#include "net/netfilter.h"
#include "nolvo/bottom_half.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/slab.h"
#include "nolvo/workqueue.h"
#include "nolvo/jiffies.h"
#include "nolvo/sched/task.h"

namespace {

using ipv4_test::ip;

constexpr u8 PROTO = 253;
constexpr unsigned int MAX_DATAGRAM = 65536;

// What the handler saw of the last whole datagram.
struct delivery {
  int count;
  unsigned int len;  // payload bytes
  u16 tot_len, frag_off;
  u8 tos;
  u16 cb_flags, largest_fragment;
  bool content_ok;  // every payload byte as sent
} seen;

u8 pattern(unsigned int i) { return (u8)(i * 7 + 3); }

int record_datagram(struct skbuff *skb) {
  seen.count++;
  seen.len = skb->len;
  struct ipv4_header *iph = ip_hdr(skb);
  seen.tot_len = __builtin_bswap16(iph->tot_len);
  seen.frag_off = __builtin_bswap16(iph->frag_off);
  seen.tos = iph->tos;
  seen.cb_flags = IPCB(skb)->cb_flags;
  seen.largest_fragment = IPCB(skb)->largest_fragment;
  seen.content_ok = ip_header_sum(iph, ip_ihl(iph)) == 0;
  u8 chunk[256];
  for (unsigned int off = 0; off < skb->len && seen.content_ok; off += sizeof(chunk)) {
    unsigned int n = skb->len - off < sizeof(chunk) ? skb->len - off : (unsigned int)sizeof(chunk);
    if (skb_copy_bits(skb, (int)off, chunk, (int)n)) seen.content_ok = false;
    for (unsigned int i = 0; i < n && seen.content_ok; i++)
      if (chunk[i] != pattern(off + i)) seen.content_ok = false;
  }
  kfree_skb(skb);
  return 0;
}
const struct inet_protocol_handler handler = {record_datagram, nullptr, INET_PROTO_NETNS_OK};

// What post-routing saw: the first bytes of each ICMP message sent.
struct icmp_log {
  int count;
  u8 head[64];
} sent;

unsigned int record_icmp(void *, struct skbuff *skb, const struct nf_hook_state *) {
  if (skb_headlen(skb) >= 20 && skb->data[9] == 1) {
    sent.count++;
    unsigned int n = skb_headlen(skb) < sizeof(sent.head) ? skb_headlen(skb) : (unsigned int)sizeof(sent.head);
    memcpy(sent.head, skb->data, n);
  }
  return NF_ACCEPT;
}

u64 stat(unsigned int field) { return ip_stats_read(&init_net, field); }

struct fragment {
  unsigned int offset, len;  // payload bytes
  bool mf;
  bool df = false;
  u8 tos = 0;
};

struct net_device *dev;
u16 next_id = 1000;

// One fragment of datagram id from saddr through the receive entry.
bool send_fragment(__be32 saddr, u16 id, const fragment &f) {
  ipv4_test::packet_shape shape = {saddr, ip(10, 1, 1, 1)};
  shape.protocol = PROTO;
  shape.payload = f.len;
  shape.tos = f.tos;
  shape.frag_off = (u16)((f.offset / 8) | (f.mf ? IP_MF : 0) | (f.df ? IP_DF : 0));
  struct skbuff *skb = ipv4_test::ipv4_packet(dev, shape);
  if (!skb) return false;
  auto *iph = (struct ipv4_header *)skb->data;
  iph->id = __builtin_bswap16(id);
  ip_send_check(iph);
  u8 *payload = skb->data + 20;
  for (unsigned int i = 0; i < f.len; i++) payload[i] = pattern(f.offset + i);
  local_bh_disable();
  ipv4_receive_entry(skb, dev, nullptr, dev);
  local_bh_enable();
  return true;
}

struct ipv4_frag_key key_of(__be32 saddr, u16 id) {
  return {saddr, ip(10, 1, 1, 1), IP_DEFRAG_LOCAL_DELIVER, 0, __builtin_bswap16(id), PROTO, 0};
}

// The queue of a datagram, with a reference, when one is held.
struct inet_frag_queue *held_queue(__be32 saddr, u16 id) {
  struct ipv4_frag_key key = key_of(saddr, id);
  rcu_read_lock();
  auto *q = rhashtable_lookup<struct inet_frag_queue>(&ipv4_fqdir(&init_net)->rhashtable, &key);
  if (q && !refcount_inc_not_zero(&q->refcnt)) q = nullptr;
  rcu_read_unlock();
  return q;
}

// Kills a queue left held by a case, so later cases start clean.
void drop_queue(__be32 saddr, u16 id) {
  struct inet_frag_queue *q = held_queue(saddr, id);
  if (!q) return;
  local_bh_disable();
  spin_lock(&q->lock);
  inet_frag_kill(q);
  spin_unlock(&q->lock);
  local_bh_enable();
  inet_frag_put(q);
}

// Runs a queue's time-out now, as its timer would: false when none was armed.
bool expire_queue(__be32 saddr, u16 id) {
  struct inet_frag_queue *q = held_queue(saddr, id);
  if (!q) return false;
  local_bh_disable();
  bool armed = del_timer(&q->timer);
  // The timer's reference now belongs to this call of its function.
  if (armed) q->timer.callback(&q->timer);
  local_bh_enable();
  inet_frag_put(q);
  return armed;
}

bool setup(struct ktest *t) {
  dev = ipv4_test::device_with_address();
  KT_EXPECT_TRUE(t, dev != nullptr);
  if (!dev) return false;
  KT_EXPECT_EQ(t, inet_add_protocol(&handler, PROTO), 0);
  return true;
}

void teardown() {
  inet_del_protocol(&handler, PROTO);
  dev_test::tst_destroy(dev);
  dev = nullptr;
}

struct script_case {
  const char *name;
  fragment f[4];
  unsigned int nfrags;
  int delivered;
  unsigned int tot_len;  // of the joined header
  u16 frag_off;
  u8 tos;
  u16 largest;  // fragment, header included
  unsigned int oks, fails, overlaps;
  bool held;       // a queue is left waiting
  bool oversized;  // the rate-limited report
};

void t_fragment_scripts(struct ktest *t) {
  if (!setup(t)) return;
  const script_case cases[] = {
      {"in order", {{0, 1480, true}, {1480, 1520, false}}, 2, 1, 3020, 0, 0, 1540, 1, 0, 0, false, false},
      {"reversed", {{1480, 1520, false}, {0, 1480, true}}, 2, 1, 3020, 0, 0, 1540, 1, 0, 0, false, false},
      {"middle last", {{0, 1480, true}, {2960, 40, false}, {1480, 1480, true}}, 3, 1, 3020, 0, 0, 1500, 1, 0, 0,
       false, false},
      {"exact duplicate", {{0, 1480, true}, {0, 1480, true}, {1480, 1520, false}}, 3, 1, 3020, 0, 0, 1540, 1, 0, 0,
       false, false},
      {"duplicate inside a run", {{0, 1480, true}, {1480, 1480, true}, {1480, 800, true}, {2960, 40, false}}, 4, 1,
       3020, 0, 0, 1500, 1, 0, 0, false, false},
      {"overlap at the tail", {{0, 1480, true}, {1472, 1528, false}}, 2, 0, 0, 0, 0, 0, 0, 1, 1, false, false},
      {"overlap in the tree", {{1480, 1520, false}, {0, 1488, true}}, 2, 0, 0, 0, 0, 0, 0, 1, 1, false, false},
      {"middle not a multiple of 8", {{0, 1483, true}, {1480, 1520, false}}, 2, 1, 3020, 0, 0, 1540, 1, 0, 0, false,
       false},
      {"second last with another end", {{1480, 1520, false}, {1480, 1528, false}}, 2, 0, 0, 0, 0, 0, 0, 1, 0, false,
       false},
      {"data beyond the last", {{1480, 1520, false}, {3000, 8, true}}, 2, 0, 0, 0, 0, 0, 0, 1, 0, false, false},
      {"empty fragment", {{8, 0, true}}, 1, 0, 0, 0, 0, 0, 0, 1, 0, false, false},
      {"65535 total", {{0, 32768, true}, {32768, 32747, false}}, 2, 1, 65535, 0, 0, 32788, 1, 0, 0, false, false},
      {"65536 total", {{0, 32768, true}, {32768, 32748, false}}, 2, 0, 0, 0, 0, 0, 0, 1, 0, false, true},
      {"ECT(0) and CE", {{0, 1480, true, false, 2}, {1480, 1520, false, false, 3}}, 2, 1, 3020, 0, 3, 1540, 1, 0, 0,
       false, false},
      {"Not-ECT and CE", {{0, 1480, true, false, 0}, {1480, 1520, false, false, 3}}, 2, 0, 0, 0, 0, 0, 0, 1, 0,
       false, false},
      {"all DF, one size", {{0, 1480, true, true}, {1480, 1480, false, true}}, 2, 1, 2980, IP_DF, 0, 1500, 1, 0, 0,
       false, false},
      {"first only", {{0, 1480, true}}, 1, 0, 0, 0, 0, 0, 0, 0, 0, true, false},
  };
  ktest_capture_buffer<2048> log;
  u8 sender = 20;
  for (const script_case &c : cases) {
    __be32 saddr = ip(10, 1, 1, sender++);
    u16 id = next_id++;
    u64 req0 = stat(IPSTATS_MIB_REASMREQDS), ok0 = stat(IPSTATS_MIB_REASMOKS), fail0 = stat(IPSTATS_MIB_REASMFAILS),
        ovl0 = stat(IPSTATS_MIB_REASM_OVERLAPS);
    unsigned int queues0 = fqdir_queue_count(ipv4_fqdir(&init_net));
    seen = {};
    log.start();
    for (unsigned int i = 0; i < c.nfrags; i++) KT_ASSERT_TRUE(t, send_fragment(saddr, id, c.f[i]));
    log.stop();
    ktest_note("%s", c.name);
    KT_EXPECT_EQ(t, stat(IPSTATS_MIB_REASMREQDS) - req0, (u64)c.nfrags);
    KT_EXPECT_EQ(t, stat(IPSTATS_MIB_REASMOKS) - ok0, (u64)c.oks);
    KT_EXPECT_EQ(t, stat(IPSTATS_MIB_REASMFAILS) - fail0, (u64)c.fails);
    KT_EXPECT_EQ(t, stat(IPSTATS_MIB_REASM_OVERLAPS) - ovl0, (u64)c.overlaps);
    KT_EXPECT_EQ(t, seen.count, c.delivered);
    KT_EXPECT_EQ(t, fqdir_queue_count(ipv4_fqdir(&init_net)) - queues0, c.held ? 1u : 0u);
    if (c.delivered) {
      KT_EXPECT_EQ(t, (unsigned int)seen.tot_len, c.tot_len);
      KT_EXPECT_EQ(t, seen.len, c.tot_len - 20);
      KT_EXPECT_EQ(t, seen.frag_off, c.frag_off);
      KT_EXPECT_EQ(t, seen.tos, c.tos);
      KT_EXPECT_TRUE(t, seen.content_ok);
      // The largest fragment, and whether it stands for the sender's path MTU.
      KT_EXPECT_EQ(t, seen.largest_fragment, c.largest);
      KT_EXPECT_EQ(t, (seen.cb_flags & IPCB_FRAG_PMTU) != 0, c.frag_off == IP_DF);
    }
    KT_EXPECT_EQ(t, log.has("IPv4: Oversized IP packet from 10.1.1."), c.oversized);
    if (c.held) drop_queue(saddr, id);
  }
  teardown();
}

// A lost last fragment: at the time-out the queue counts ReasmTimeout and the
// sender hears time exceeded, code 1, quoting the first fragment's header; a
// datagram whose first fragment never came times out silently.
void t_timeout(struct ktest *t) {
  if (!setup(t)) return;
  struct nf_hook_ops ops = {};
  ops.hook = record_icmp;
  ops.pf = NFPROTO_IPV4;
  ops.hooknum = NF_INET_POST_ROUTING;
  KT_ASSERT_EQ(t, nf_register_net_hooks(&init_net, &ops, 1), 0);
  const struct {
    fragment f;
    int icmp;
  } cases[] = {
      {{0, 1480, true}, 1},
      {{1480, 1520, false}, 0},
  };
  u8 sender = 60;
  for (auto &c : cases) {
    __be32 saddr = ip(10, 1, 1, sender++);
    u16 id = next_id++;
    KT_ASSERT_TRUE(t, send_fragment(saddr, id, c.f));
    u64 to0 = stat(IPSTATS_MIB_REASMTIMEOUT), fail0 = stat(IPSTATS_MIB_REASMFAILS);
    unsigned int queues0 = fqdir_queue_count(ipv4_fqdir(&init_net));
    sent = {};
    KT_EXPECT_TRUE(t, expire_queue(saddr, id));
    dev_test::tst_drain();
    KT_EXPECT_EQ(t, stat(IPSTATS_MIB_REASMTIMEOUT) - to0, 1u);
    KT_EXPECT_EQ(t, stat(IPSTATS_MIB_REASMFAILS) - fail0, 1u);
    KT_EXPECT_EQ(t, queues0 - fqdir_queue_count(ipv4_fqdir(&init_net)), 1u);
    KT_EXPECT_EQ(t, sent.count, c.icmp);
    if (sent.count) {
      const u8 *h = sent.head, *icmp = h + 20, *quoted = icmp + 8;
      KT_EXPECT_MEMEQ(t, h + 16, &saddr, 4);
      KT_EXPECT_EQ(t, icmp[0], ICMP_TIME_EXCEEDED);
      KT_EXPECT_EQ(t, icmp[1], ICMP_EXC_FRAGTIME);
      KT_EXPECT_EQ(t, (u16)(quoted[4] << 8 | quoted[5]), id);
      KT_EXPECT_EQ(t, (u16)(quoted[6] << 8 | quoted[7]), IP_MF);
      KT_EXPECT_MEMEQ(t, quoted + 12, &saddr, 4);
      KT_EXPECT_EQ(t, quoted[20], pattern(0));
    }
  }
  nf_unregister_net_hooks(&init_net, &ops, 1);
  teardown();
}

// Over the high threshold no fragment is taken, of a new datagram or of
// one already held, but the held queue is not evicted: with the threshold
// back it completes. A threshold of 0 turns reassembly off.
void t_memory_threshold(struct ktest *t) {
  if (!setup(t)) return;
  struct fqdir *fqdir = ipv4_fqdir(&init_net);
  long saved = fqdir->high_thresh;
  __be32 a = ip(10, 1, 1, 80), b = ip(10, 1, 1, 81);
  u16 id_a = next_id++, id_b = next_id++, id_c = next_id++;
  long mem0 = frag_mem_limit(fqdir);
  unsigned int queues0 = fqdir_queue_count(fqdir);
  KT_ASSERT_TRUE(t, send_fragment(a, id_a, {0, 1480, true}));
  KT_EXPECT_EQ(t, fqdir_queue_count(fqdir) - queues0, 1u);
  KT_EXPECT_GT(t, frag_mem_limit(fqdir) - mem0, 1480L);
  fqdir->high_thresh = frag_mem_limit(fqdir) - 1;
  u64 fail0 = stat(IPSTATS_MIB_REASMFAILS);
  seen = {};
  KT_ASSERT_TRUE(t, send_fragment(b, id_b, {0, 1480, true}));
  KT_ASSERT_TRUE(t, send_fragment(a, id_a, {1480, 1520, false}));
  KT_EXPECT_EQ(t, stat(IPSTATS_MIB_REASMFAILS) - fail0, 2u);
  KT_EXPECT_EQ(t, seen.count, 0);
  KT_EXPECT_EQ(t, fqdir_queue_count(fqdir) - queues0, 1u);
  fqdir->high_thresh = saved;
  KT_ASSERT_TRUE(t, send_fragment(a, id_a, {1480, 1520, false}));
  KT_EXPECT_EQ(t, seen.count, 1);
  KT_EXPECT_EQ(t, fqdir_queue_count(fqdir), queues0);
  KT_EXPECT_EQ(t, frag_mem_limit(fqdir), mem0);
  fqdir->high_thresh = 0;
  seen = {};
  fail0 = stat(IPSTATS_MIB_REASMFAILS);
  KT_ASSERT_TRUE(t, send_fragment(a, id_c, {0, 1480, true}));
  KT_ASSERT_TRUE(t, send_fragment(a, id_c, {1480, 1520, false}));
  KT_EXPECT_EQ(t, seen.count, 0);
  KT_EXPECT_EQ(t, stat(IPSTATS_MIB_REASMFAILS) - fail0, 2u);
  KT_EXPECT_EQ(t, fqdir_queue_count(fqdir), queues0);
  fqdir->high_thresh = saved;
  teardown();
}

// "ipfrag_max_dist": a datagram whose source sent more than that many other
// fragments in between starts over (ReasmFails) and is not completed by its
// last fragment; within the distance, or with the check off, it is.
void t_max_dist(struct ktest *t) {
  if (!setup(t)) return;
  struct fqdir *fqdir = ipv4_fqdir(&init_net);
  int saved = fqdir->max_dist;
  const struct {
    int max_dist;
    unsigned int others;  // whole two-fragment datagrams in between
    int delivered;        // of the waiting datagram
    unsigned int fails;
  } cases[] = {
      {4, 1, 1, 0},
      {4, 3, 0, 1},
      {0, 3, 1, 0},
  };
  u8 sender = 90;
  for (auto &c : cases) {
    fqdir->max_dist = c.max_dist;
    __be32 saddr = ip(10, 1, 1, sender++);
    u16 id = next_id++;
    KT_ASSERT_TRUE(t, send_fragment(saddr, id, {0, 1480, true}));
    seen = {};
    for (unsigned int i = 0; i < c.others; i++) {
      u16 other = next_id++;
      KT_ASSERT_TRUE(t, send_fragment(saddr, other, {0, 8, true}));
      KT_ASSERT_TRUE(t, send_fragment(saddr, other, {8, 8, false}));
    }
    KT_EXPECT_EQ(t, seen.count, (int)c.others);
    u64 fail0 = stat(IPSTATS_MIB_REASMFAILS);
    seen = {};
    KT_ASSERT_TRUE(t, send_fragment(saddr, id, {1480, 1520, false}));
    KT_EXPECT_EQ(t, seen.count, c.delivered);
    KT_EXPECT_EQ(t, stat(IPSTATS_MIB_REASMFAILS) - fail0, (u64)c.fails);
    if (!c.delivered) drop_queue(saddr, id);
  }
  fqdir->max_dist = saved;
  teardown();
}

// Below IP: what is no IPv4 fragment comes back as it was; fragments are
// held until the datagram is whole, which then comes back in one buffer.
void t_check_defrag(struct ktest *t) {
  if (!setup(t)) return;
  __be32 saddr = ip(10, 1, 1, 99);
  u16 id = next_id++;
  const struct {
    fragment f;
    __be16 protocol;
    int truncate;    // bytes cut off the end after the header was made
    int outcome;     // 0 unchanged, 1 held, 2 whole datagram
  } cases[] = {
      {{0, 100, false}, __builtin_bswap16(0x0800), 0, 0},  // not a fragment
      {{0, 1480, true}, __builtin_bswap16(0x86dd), 0, 0},  // not IPv4
      {{0, 1480, true}, __builtin_bswap16(0x0800), 4, 0},  // shorter than its Total Length
      {{0, 1480, true}, __builtin_bswap16(0x0800), 0, 1},
      {{1480, 1520, false}, __builtin_bswap16(0x0800), 0, 2},
  };
  for (auto &c : cases) {
    ipv4_test::packet_shape shape = {saddr, ip(10, 1, 1, 1)};
    shape.payload = c.f.len;
    shape.frag_off = (u16)((c.f.offset / 8) | (c.f.mf ? IP_MF : 0));
    struct skbuff *skb = ipv4_test::ipv4_packet(dev, shape);
    KT_ASSERT_TRUE(t, skb != nullptr);
    auto *iph = (struct ipv4_header *)skb->data;
    iph->id = __builtin_bswap16(id);
    ip_send_check(iph);
    skb->protocol = c.protocol;
    if (c.truncate) skb_trim(skb, skb->len - (unsigned int)c.truncate);
    local_bh_disable();
    struct skbuff *got = ip_check_defrag(&init_net, skb, IP_DEFRAG_AF_PACKET);
    local_bh_enable();
    if (c.outcome == 0) KT_EXPECT_TRUE(t, got == skb);
    if (c.outcome == 1) KT_EXPECT_TRUE(t, got == nullptr);
    if (c.outcome == 2) {
      KT_ASSERT_TRUE(t, got != nullptr);
      KT_EXPECT_EQ(t, got->len, 3020u);
      KT_EXPECT_EQ(t, (unsigned int)__builtin_bswap16(ip_hdr(got)->tot_len), 3020u);
    }
    if (got) kfree_skb(got);
  }
  teardown();
}

// Each namespace has a directory of its own with the default limits; when
// the namespace goes, a datagram still held there is freed with it.
void t_namespace_directory(struct ktest *t) {
  struct net_namespace *child = net_namespace_copy(CLONE_NEW_NET_NS, &init_user_ns, &init_net);
  KT_ASSERT_TRUE(t, !IS_ERR(child));
  struct fqdir *cd = ipv4_fqdir(child), *id = ipv4_fqdir(&init_net);
  KT_ASSERT_TRUE(t, cd != nullptr && cd != id);
  KT_EXPECT_EQ(t, cd->high_thresh, 4194304L);
  KT_EXPECT_EQ(t, cd->low_thresh, 3145728L);
  KT_EXPECT_EQ(t, cd->timeout, 30 * HZ);
  KT_EXPECT_EQ(t, cd->max_dist, 64);
  struct inet_frags *f = cd->f;
  long live0 = f->frags_cachep->live;
  unsigned int refs0 = refcount_read(&f->refcnt), init_queues = fqdir_queue_count(id);
  struct skbuff *skb = alloc_skb(128, GFP_KERNEL);
  KT_ASSERT_TRUE(t, skb != nullptr);
  skb_reset_network_header(skb);
  auto *iph = (struct ipv4_header *)skb_put_zero(skb, 20 + 64);
  iph->ver_ihl = 0x45;
  iph->tot_len = __builtin_bswap16(84);
  iph->frag_off = __builtin_bswap16(IP_MF);
  iph->ttl = 64;
  iph->protocol = PROTO;
  iph->saddr = ip(10, 3, 3, 3);
  iph->daddr = ip(10, 3, 3, 1);
  ip_send_check(iph);
  local_bh_disable();
  KT_EXPECT_EQ(t, ip_defrag(child, skb, IP_DEFRAG_LOCAL_DELIVER), -EINPROGRESS);
  local_bh_enable();
  KT_EXPECT_EQ(t, fqdir_queue_count(cd), 1u);
  KT_EXPECT_EQ(t, fqdir_queue_count(id), init_queues);
  KT_EXPECT_EQ(t, f->frags_cachep->live, live0 + 1);
  put_net(child);
  net_cleanup_flush();
  flush_workqueue(system_wq);
  KT_EXPECT_EQ(t, f->frags_cachep->live, live0);
  KT_EXPECT_EQ(t, refcount_read(&f->refcnt), refs0 - 1);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_fragment_scripts),
    KTEST_CASE(t_timeout),
    KTEST_CASE(t_memory_threshold),
    KTEST_CASE(t_max_dist),
    KTEST_CASE(t_check_defrag),
    KTEST_CASE(t_namespace_directory),
};

} // namespace

KTEST_SUITE(ip_fragment, cases);
