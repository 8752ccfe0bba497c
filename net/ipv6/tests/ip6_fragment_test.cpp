// IPv6 output fragmentation: the sizes and offsets of the fragments of a
// linear packet, the smallest MTU that still fits the headers and 8 data
// bytes, a chain of fragment-sized buffers cut in place, and a chain that
// does not fit that way going through the copying path with the same result;
// the extensions the fragments inherit from a chain.
#include "../../core/tests/dev_fixture.h"
#include "net/addrconf.h"
#include "net/ip6_fib.h"
#include "net/ip6_fragment.h"
#include "net/ip6_route.h"
#include "net/ipv6.h"
#include "net/ipv6_netns.h"
#include "net/net_namespace.h"
#include "net/route.h"
#include "net/skb_ext.h"
#include "net/skbuff.h"
#include "nolvo/bottom_half.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace {

struct net_namespace *net() { return &init_net; }

struct in6_addr a6(u16 g0, u16 g1 = 0, u16 g7 = 0) {
  struct in6_addr a = {};
  a.s6_addr16[0] = __builtin_bswap16(g0);
  a.s6_addr16[1] = __builtin_bswap16(g1);
  a.s6_addr16[7] = __builtin_bswap16(g7);
  return a;
}

constexpr int MAX_SENT = 16;
struct skbuff *sent[MAX_SENT];
int nsent;

int capture(struct net_namespace *, struct sock *, struct skbuff *skb) {
  if (nsent == MAX_SENT) {
    kfree_skb(skb);
    return -ENOBUFS;
  }
  sent[nsent++] = skb;
  return 0;
}
void drop_sent() {
  for (int i = 0; i < nsent; i++) kfree_skb(sent[i]);
  nsent = 0;
}

struct route_fixture {
  struct fib6_table *tb;
  struct net_device *dev;
  struct fib6_info *e;
  struct rt6_entry *rt;
};

bool route_setup(struct route_fixture *f, u32 mtu) {
  f->tb = fib6_new_table(net(), 1120);
  f->dev = dev_test::tst_create();
  if (!f->tb || !f->dev) return false;
  struct fib6_info *e = fib6_info_new(GFP_KERNEL, true);
  e->dst.addr = a6(0x2001, 0xdb8);
  e->dst.plen = 32;
  e->metric = 1024;
  e->table = f->tb;
  e->type = RTN6_UNICAST;
  e->nh[0].dev = f->dev;
  dev_hold(f->dev);
  e->nh[0].weight = 1;
  struct nl_info info = {nullptr, net(), 0, false, false};
  local_bh_disable();
  int err = fib6_insert_route(&f->tb->root, e, &info, nullptr);
  local_bh_enable();
  if (err) return false;
  f->e = e;
  struct fib6_lookup_result res = {&e->nh[0], e, e->flags, e->type};
  f->rt = ip6_route_create_copy(&res);
  if (f->rt == ipv6_net(net())->ip6_null_entry) return false;
  auto *m = (struct dst_metrics *)kzalloc(sizeof(struct dst_metrics), GFP_KERNEL);
  refcount_set(&m->refcnt, 1);
  m->metrics[1] = mtu;
  unsigned long old = f->rt->dst.metrics;
  f->rt->dst.metrics = (unsigned long)m | DST_METRICS_REFCOUNTED;
  if (old & DST_METRICS_REFCOUNTED) {
    auto *o = (struct dst_metrics *)(old & ~DST_METRICS_FLAGS);
    if (refcount_dec_and_test(&o->refcnt)) kfree(o);
  }
  return true;
}

void route_teardown(struct route_fixture *f) {
  dst_release(&f->rt->dst);
  struct nl_info info = {nullptr, net(), 0, false, false};
  local_bh_disable();
  fib6_remove_route(f->e, &info);
  local_bh_enable();
  fib6_info_release(f->e);
  dev_test::tst_destroy(f->dev);
}

u8 pattern(unsigned int i) { return (u8)(i * 7 + 3); }

// A UDP packet: 40-byte header, then payload bytes of the pattern; from any source when anon.
struct skbuff *udp_packet(struct route_fixture *f, unsigned int payload, bool anon = false) {
  struct skbuff *skb = alloc_skb(64 + 40 + payload, GFP_KERNEL);
  skb_reserve(skb, 64);
  skb_reset_network_header(skb);
  u8 *h = skb_put_zero(skb, 40 + payload);
  h[0] = 0x60;
  h[4] = (u8)(payload >> 8);
  h[5] = (u8)payload;
  h[6] = NEXTHDR_UDP;
  h[7] = 64;
  struct in6_addr s = anon ? in6addr_any : a6(0x2001, 0xdb8, 1), d = a6(0x2001, 0xdb8, 2);
  memcpy(h + 8, &s, 16);
  memcpy(h + 24, &d, 16);
  for (unsigned int i = 0; i < payload; i++) h[40 + i] = pattern(i);
  skb->dev = f->dev;
  skb->local_frag_ok = 1;
  dst_hold(&f->rt->dst);
  skb_dst_set(skb, &f->rt->dst);
  return skb;
}

// A buffer of len pattern bytes from position pos with room in front for the headers.
struct skbuff *chain_piece(unsigned int len, unsigned int pos, unsigned int room) {
  struct skbuff *b = alloc_skb(room + len, GFP_KERNEL);
  skb_reserve(b, (int)room);
  u8 *p = skb_put(b, len);
  for (unsigned int i = 0; i < len; i++) p[i] = pattern(pos + i);
  return b;
}

// A packet whose payload is head bytes in the head and then the pieces in its chain.
struct skbuff *chained_packet(struct route_fixture *f, unsigned int head, const unsigned int *pieces, int n,
                              unsigned int room) {
  unsigned int total = head;
  for (int i = 0; i < n; i++) total += pieces[i];
  struct skbuff *skb = udp_packet(f, head);
  u8 *h = skb_network_header(skb);
  h[4] = (u8)(total >> 8);
  h[5] = (u8)total;
  struct skbuff **link = &skb_shinfo(skb)->frag_chain;
  unsigned int pos = head;
  for (int i = 0; i < n; i++) {
    struct skbuff *b = chain_piece(pieces[i], pos, room);
    pos += pieces[i];
    *link = b;
    link = &b->next;
    skb->len += b->len;
    skb->paged_len += b->len;
    skb->true_size += b->true_size;
  }
  return skb;
}

struct frag_view {
  unsigned int offset, data;
  bool more;
  u32 id;
  u8 nexthdr;
};

// Reads one fragment back; false when it is not a well-formed fragment of a UDP packet.
bool view(struct skbuff *skb, struct frag_view *v) {
  u8 buf[48];
  if (skb_copy_bits(skb, (int)(skb_network_header(skb) - skb->data), buf, 48)) return false;
  unsigned int plen = (unsigned int)buf[4] << 8 | buf[5];
  if (buf[6] != NEXTHDR_FRAGMENT || plen + 40 != skb->len) return false;
  u16 fo = (u16)(buf[42] << 8 | buf[43]);
  v->offset = fo & IP6_FRAG_OFFSET_MASK;
  v->more = fo & IP6_FRAG_MORE;
  memcpy(&v->id, buf + 44, 4);
  v->nexthdr = buf[40];
  v->data = plen - 8;
  return true;
}

bool data_matches(struct skbuff *skb, unsigned int offset, unsigned int len) {
  int start = (int)(skb_network_header(skb) - skb->data) + 48;
  for (unsigned int i = 0; i < len; i++) {
    u8 c;
    if (skb_copy_bits(skb, start + (int)i, &c, 1) || c != pattern(offset + i)) return false;
  }
  return true;
}

// The fragments sent match the expected data sizes, offsets, flags, identification and bytes.
void expect_fragments(struct ktest *t, const unsigned int *sizes, int n) {
  KT_ASSERT_EQ(t, nsent, n);
  unsigned int off = 0;
  struct frag_view first = {};
  for (int i = 0; i < n; i++) {
    struct frag_view v;
    KT_ASSERT_TRUE(t, view(sent[i], &v));
    if (!i) first = v;
    KT_EXPECT_EQ(t, v.data, sizes[i]);
    KT_EXPECT_EQ(t, v.offset, off);
    KT_EXPECT_EQ(t, v.more, i + 1 < n);
    KT_EXPECT_EQ(t, v.nexthdr, (u8)NEXTHDR_UDP);
    KT_EXPECT_TRUE(t, v.id == first.id && v.id != 0);
    KT_EXPECT_TRUE(t, data_matches(sent[i], off, v.data));
    off += v.data;
  }
}

void t_linear_packets(struct ktest *t) {
  struct route_fixture f;
  KT_ASSERT_TRUE(t, route_setup(&f, 1500));
  u64 oks = ip6_stats_read(net(), IP6_MIB_FRAGOKS), creates = ip6_stats_read(net(), IP6_MIB_FRAGCREATES);
  nsent = 0;
  KT_EXPECT_EQ(t, ip6_fragment_packet(net(), nullptr, udp_packet(&f, 2960), capture), 0);
  static const unsigned int three[] = {1448, 1448, 64};
  expect_fragments(t, three, 3);
  KT_EXPECT_EQ(t, ip6_stats_read(net(), IP6_MIB_FRAGOKS), oks + 1);
  KT_EXPECT_EQ(t, ip6_stats_read(net(), IP6_MIB_FRAGCREATES), creates + 3);
  drop_sent();
  // A packet that may not be fragmented here is too big.
  struct skbuff *df = udp_packet(&f, 2960, true);
  df->local_frag_ok = 0;
  u64 fails = ip6_stats_read(net(), IP6_MIB_FRAGFAILS);
  KT_EXPECT_EQ(t, ip6_fragment_packet(net(), nullptr, df, capture), -EMSGSIZE);
  KT_EXPECT_EQ(t, nsent, 0);
  KT_EXPECT_EQ(t, ip6_stats_read(net(), IP6_MIB_FRAGFAILS), fails + 1);
  route_teardown(&f);

  // 55 bytes cannot hold the header, the fragment header and 8 data bytes; 56 can.
  struct {
    u32 mtu;
    int result;
    int fragments;
  } small[] = {{55, -EMSGSIZE, 0}, {56, 0, 3}};
  for (auto &c : small) {
    KT_ASSERT_TRUE(t, route_setup(&f, c.mtu));
    nsent = 0;
    KT_EXPECT_EQ(t, ip6_fragment_packet(net(), nullptr, udp_packet(&f, 20, true), capture), c.result);
    KT_EXPECT_EQ(t, nsent, c.fragments);
    if (c.fragments) {
      static const unsigned int eights[] = {8, 8, 4};
      expect_fragments(t, eights, 3);
    }
    drop_sent();
    route_teardown(&f);
  }
}

void t_chained_packets(struct ktest *t) {
  struct route_fixture f;
  KT_ASSERT_TRUE(t, route_setup(&f, 1500));
  unsigned int room = 40 + 8 + ip6_link_reserve(f.dev);
  // Pieces already of fragment size are sent as they are.
  static const unsigned int fit[] = {1448, 64};
  struct skbuff *skb = chained_packet(&f, 1448, fit, 2, room);
  struct skbuff *second = skb_chain_first(skb);
  nsent = 0;
  KT_EXPECT_EQ(t, ip6_fragment_packet(net(), nullptr, skb, capture), 0);
  static const unsigned int three[] = {1448, 1448, 64};
  expect_fragments(t, three, 3);
  KT_EXPECT_TRUE(t, nsent == 3 && sent[1] == second);
  drop_sent();
  // A middle piece that is not a multiple of 8 goes through the copying path.
  static const unsigned int odd[] = {1001, 499};
  skb = chained_packet(&f, 1448, odd, 2, room);
  second = skb_chain_first(skb);
  nsent = 0;
  KT_EXPECT_EQ(t, ip6_fragment_packet(net(), nullptr, skb, capture), 0);
  static const unsigned int copied[] = {1448, 1448, 52};
  expect_fragments(t, copied, 3);
  KT_EXPECT_TRUE(t, nsent == 3 && sent[1] != second);
  drop_sent();
  route_teardown(&f);
}

// The extension pointer of a packet counts only while an extension is active:
// fragments cut from a chain whose pieces hold a stale pointer carry none and
// take no reference on it; a real extension of the packet reaches every
// fragment with one reference each.
void t_chained_extensions(struct ktest *t) {
  struct route_fixture f;
  KT_ASSERT_TRUE(t, route_setup(&f, 1500));
  unsigned int room = 40 + 8 + ip6_link_reserve(f.dev);
  static const unsigned int fit[] = {1448, 64};
  struct skb_ext_block stale = {};
  refcount_set(&stale.refs, 1);
  for (int with_ext = 0; with_ext < 2; with_ext++) {
    struct skbuff *skb = chained_packet(&f, 1448, fit, 2, room);
    skb->ext_active = 0;
    skb->ext = &stale;
    for (struct skbuff *b = skb_chain_first(skb); b; b = b->next) {
      b->ext_active = 0;
      b->ext = &stale;
    }
    if (with_ext) KT_ASSERT_TRUE(t, skb_ext_add(skb, SKB_EXT_BRIDGE_NF) != nullptr);
    struct skb_ext_block *ext = with_ext ? skb->ext : nullptr;
    nsent = 0;
    KT_EXPECT_EQ(t, ip6_fragment_packet(net(), nullptr, skb, capture), 0);
    static const unsigned int three[] = {1448, 1448, 64};
    expect_fragments(t, three, 3);
    for (int i = 0; i < nsent; i++) {
      KT_EXPECT_EQ(t, skb_ext_find(sent[i], SKB_EXT_BRIDGE_NF) != nullptr, with_ext != 0);
      if (!with_ext) KT_EXPECT_EQ(t, sent[i]->ext_active, (u8)0);
    }
    if (ext) KT_EXPECT_EQ(t, refcount_read(&ext->refs), (unsigned int)nsent);
    drop_sent();
    KT_EXPECT_EQ(t, refcount_read(&stale.refs), 1u);
  }
  route_teardown(&f);
}

void t_identification(struct ktest *t) {
  // Never zero, and not one value for every packet.
  struct in6_addr d = a6(0x2001, 0xdb8, 2);
  __be32 first = ipv6_select_ident(net(), &d, &d);
  bool differs = false;
  for (int i = 0; i < 64; i++) {
    __be32 id = ipv6_select_ident(net(), &d, &d);
    KT_EXPECT_NE(t, id, 0u);
    differs |= id != first;
  }
  KT_EXPECT_TRUE(t, differs);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_linear_packets),
    KTEST_CASE(t_chained_packets),
    KTEST_CASE(t_chained_extensions),
    KTEST_CASE(t_identification),
};

} // namespace

KTEST_SUITE(ipv6_fragment, cases);
