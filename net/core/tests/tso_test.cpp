// The TSO walk a driver makes: descriptor count, per-segment headers (ids,
// lengths, sequence numbers, flags), payload pieces across the head and
// fragments, UDP lengths, and IPv6 found behind a VLAN tag.
#include "net/tso.h"
#include "net/netdevice.h"
#include "net/packet_type.h"
#include "net/route.h"
#include "net/tcp.h"
#include "skbuff_fixture.h"

namespace {

constexpr unsigned int ETH = 14, IPH = 20;

// A large packet: link, IPv4 and transport headers (TCP with PSH and FIN,
// or UDP), `in_head` payload bytes in the head, then the fragments.
struct skbuff *large(bool tcp, unsigned int in_head, const unsigned int *frags, unsigned int nfrags,
                     unsigned int mss) {
  unsigned int tlen = tcp ? 20 : 8;
  struct skbuff *skb = fx_linear(64, 0, ETH + IPH + tlen + in_head);
  if (!skb) return nullptr;
  u8 *p = skb_put_zero(skb, ETH + IPH + tlen);
  p[12] = 0x08;
  auto *iph = (struct ipv4_header *)(p + ETH);
  iph->ver_ihl = 0x45;
  iph->id = __builtin_bswap16(0x7ffe);
  iph->protocol = tcp ? 6 : 17;
  if (tcp) {
    auto *th = (struct tcp_header *)(p + ETH + IPH);
    th->seq = tcp_swab32(0xfffff000u);  // wraps during the walk
    th->doff_res = 5 << 4;
    th->flags = TCPHDR_ACK | TCPHDR_PSH | TCPHDR_FIN;
  }
  fx_fill(skb_put(skb, in_head), in_head, 0);
  unsigned int base = ETH + IPH + tlen;
  for (unsigned int i = 0; i < nfrags; i++)
    if (!fx_add_frag(skb, 8, frags[i], false, 0 - base)) return skb;
  skb->protocol = eth_proto(ETH_P_IP);
  skb_reset_mac_header(skb);
  skb->link_hdr_len = ETH;
  skb->network_off = (u16)(skb->mac_off + ETH);
  skb->transport_off = (u16)(skb->network_off + IPH);
  skb_shinfo(skb)->gso_size = (u16)mss;
  unsigned int payload = skb->len - base;
  skb_shinfo(skb)->gso_segs = (u16)((payload + mss - 1) / mss);
  skb_shinfo(skb)->gso_type = tcp ? SKB_GSO_TCPV4 : SKB_GSO_UDP_L4;
  return skb;
}

// Walks the packet as a driver does, checking each segment.
void walk(struct ktest *t, struct skbuff *skb, bool tcp) {
  struct tso_cursor tso;
  unsigned int mss = skb_shinfo(skb)->gso_size;
  int hdr_len = tso_start(skb, &tso);
  KT_EXPECT_EQ(t, hdr_len, (int)(ETH + IPH + (tcp ? 20 : 8)));
  KT_EXPECT_FALSE(t, tso.ipv6);
  int total = (int)skb->len - hdr_len;
  unsigned int seg = 0, pos = 0;
  static u8 hdr[64], data[4096];
  while (total > 0) {
    int data_left = min(total, (int)mss);
    total -= data_left;
    tso_build_hdr(skb, hdr, &tso, data_left, total == 0);
    auto *iph = (struct ipv4_header *)(hdr + ETH);
    KT_EXPECT_EQ(t, __builtin_bswap16(iph->id), (unsigned int)(u16)(0x7ffe + seg));
    KT_EXPECT_EQ(t, __builtin_bswap16(iph->tot_len), (unsigned int)(data_left + hdr_len - (int)ETH));
    if (tcp) {
      auto *th = (struct tcp_header *)(hdr + ETH + IPH);
      KT_EXPECT_EQ(t, tcp_swab32(th->seq), 0xfffff000u + pos);
      u8 want = total == 0 ? TCPHDR_ACK | TCPHDR_PSH | TCPHDR_FIN : TCPHDR_ACK;
      KT_EXPECT_EQ(t, th->flags, want);
    } else {
      KT_EXPECT_EQ(t, (unsigned int)(hdr[ETH + IPH + 4] << 8 | hdr[ETH + IPH + 5]), 8u + (unsigned int)data_left);
    }
    unsigned int got = 0;
    while (data_left > 0) {
      int size = min(tso.size, data_left);
      KT_ASSERT_TRUE(t, size > 0);
      memcpy(data + got, tso.data, (size_t)size);
      got += (unsigned int)size;
      data_left -= size;
      tso_build_data(skb, &tso, size);
    }
    bool same = true;
    for (unsigned int k = 0; k < got; k++)
      if (data[k] != fx_pat(pos + k)) same = false;
    KT_EXPECT_TRUE(t, same);
    pos += got;
    seg++;
  }
  KT_EXPECT_EQ(t, seg, (unsigned int)skb_shinfo(skb)->gso_segs);
  KT_EXPECT_EQ(t, pos, skb->len - (unsigned int)hdr_len);
}

void t_walks(struct ktest *t) {
  struct row {
    const char *name;
    bool tcp;
    unsigned int in_head;
    unsigned int frags[3];
    unsigned int nfrags;
    int descs;
  } rows[] = {
      {"3 segments, 2 fragments", true, 500, {1000, 1000}, 2, 8},
      {"payload only in fragments", true, 0, {700, 1800, 300}, 3, 9},
      {"all in the head", true, 2500, {}, 0, 6},
      {"UDP", false, 100, {1500, 900}, 2, 8},
  };
  for (const row &r : rows) {
    int failures = t->failures;
    struct skbuff *skb = large(r.tcp, r.in_head, r.frags, r.nfrags, 1000);
    KT_ASSERT_TRUE(t, skb != nullptr);
    KT_EXPECT_EQ(t, tso_count_descs(skb), r.descs);
    walk(t, skb, r.tcp);
    kfree_skb(skb);
    if (t->failures != failures) ktest_note("case: %s", r.name);
  }
}

// IPv6 behind a VLAN tag in the frame: the payload length is written instead of an IPv4 header.
void t_ipv6_behind_vlan(struct ktest *t) {
  struct skbuff *skb = fx_linear(64, 0, 18 + 40 + 8 + 100);
  KT_ASSERT_TRUE(t, skb != nullptr);
  u8 *p = skb_put_zero(skb, 18 + 40 + 8);
  p[12] = 0x81;
  p[16] = 0x86;
  p[17] = 0xdd;
  p[18] = 0x60;
  fx_fill(skb_put(skb, 100), 100, 0);
  skb->protocol = eth_proto(0x8100);
  skb_reset_mac_header(skb);
  skb->link_hdr_len = 18;
  skb->network_off = (u16)(skb->mac_off + 18);
  skb->transport_off = (u16)(skb->network_off + 40);
  skb_shinfo(skb)->gso_size = 60;
  skb_shinfo(skb)->gso_type = SKB_GSO_UDP_L4;
  struct tso_cursor tso;
  KT_EXPECT_EQ(t, tso_start(skb, &tso), 18 + 40 + 8);
  KT_EXPECT_TRUE(t, tso.ipv6);
  static u8 hdr[80];
  tso_build_hdr(skb, hdr, &tso, 60, false);
  KT_EXPECT_EQ(t, (unsigned int)(hdr[18 + 4] << 8 | hdr[18 + 5]), 68u);
  KT_EXPECT_EQ(t, (unsigned int)(hdr[18 + 40 + 4] << 8 | hdr[18 + 40 + 5]), 68u);
  kfree_skb(skb);
}

const struct ktest_case tso_cases[] = {KTEST_CASE(t_walks), KTEST_CASE(t_ipv6_behind_vlan)};

} // namespace

KTEST_SUITE(tso, tso_cases);
