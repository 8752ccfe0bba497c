// Netfilter socket-option ranges (overlap refusals per family, dispatch,
// unknown options) and the checksum helpers on UDP over IPv4: software
// verification, trusted device sums, the hooks that skip them, and the
// partial check that keeps the full length in the pseudo header.
#include "net/checksum.h"
#include "net/netfilter.h"
#include "net/nf_sockopt.h"
#include "net/route.h"
#include "net/skbuff.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/string.h"

namespace {

int set_calls;
int set_fn(struct sock *, int optval, struct sockopt_value, unsigned int len) {
  set_calls++;
  return optval * 100 + (int)len;
}
int get_fn(struct sock *, int, void __user *, int *) { return -EINVAL; }

struct nf_sockopt_ops make(u8 pf, int lo, int hi, int glo, int ghi) {
  struct nf_sockopt_ops o = {};
  o.pf = pf;
  o.set_optmin = lo;
  o.set_optmax = hi;
  o.set = set_fn;
  o.get_optmin = glo;
  o.get_optmax = ghi;
  o.get = get_fn;
  return o;
}

void t_sockopt_ranges(struct ktest *t) {
  struct nf_sockopt_ops a = make(NFPROTO_IPV4, 68, 80, 68, 70);
  struct nf_sockopt_ops b = make(NFPROTO_IPV4, 64, 70, 90, 91);
  struct nf_sockopt_ops c = make(NFPROTO_IPV4, 80, 90, 70, 72);
  struct nf_sockopt_ops d = make(NFPROTO_IPV4, 100, 101, 69, 71);  // get range overlaps a's
  struct nf_sockopt_ops e = make(NFPROTO_IPV6, 64, 70, 68, 70);    // another family
  KT_ASSERT_EQ(t, nf_register_sockopt(&a), 0);
  KT_EXPECT_EQ(t, nf_register_sockopt(&b), -EBUSY);
  KT_EXPECT_EQ(t, nf_register_sockopt(&c), 0);
  KT_EXPECT_EQ(t, nf_register_sockopt(&d), -EBUSY);
  KT_EXPECT_EQ(t, nf_register_sockopt(&e), 0);
  struct sockopt_value v = {};
  v.is_kernel = true;
  set_calls = 0;
  struct {
    u8 pf;
    int opt;
    int want;
  } rows[] = {
      {NFPROTO_IPV4, 68, 6804}, {NFPROTO_IPV4, 79, 7904}, {NFPROTO_IPV4, 85, 8504},
      {NFPROTO_IPV4, 90, -ENOPROTOOPT}, {NFPROTO_IPV4, 67, -ENOPROTOOPT}, {NFPROTO_IPV6, 65, 6504},
      {NFPROTO_IPV6, 75, -ENOPROTOOPT},
  };
  for (auto &r : rows) KT_EXPECT_EQ(t, nf_setsockopt(nullptr, r.pf, r.opt, v, 4), r.want);
  KT_EXPECT_EQ(t, set_calls, 4);
  nf_unregister_sockopt(&a);
  nf_unregister_sockopt(&c);
  nf_unregister_sockopt(&e);
  KT_EXPECT_EQ(t, nf_setsockopt(nullptr, NFPROTO_IPV4, 68, v, 4), -ENOPROTOOPT);
}

u16 fold_sum(const u8 *p, unsigned int n, u32 s) {
  for (unsigned int i = 0; i + 1 < n; i += 2) s += (u32)(p[i] << 8 | p[i + 1]);
  if (n & 1) s += (u32)(p[n - 1] << 8);
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return (u16)s;
}

// An IPv4/UDP packet of payload bytes whose UDP checksum covers the
// pseudo header (with the full length) and the first `covered` bytes of
// the transport data.
struct skbuff *udp_packet(unsigned int payload, unsigned int covered) {
  unsigned int tlen = 8 + payload;
  struct skbuff *skb = alloc_skb(20 + tlen + 64, GFP_KERNEL);
  u8 *p = (u8 *)skb_put(skb, 20 + tlen);
  memset(p, 0, 20 + tlen);
  skb_reset_network_header(skb);
  p[0] = 0x45;
  p[2] = (u8)((20 + tlen) >> 8);
  p[3] = (u8)(20 + tlen);
  p[8] = 64;
  p[9] = 17;
  const u8 src[4] = {10, 0, 0, 1}, dst[4] = {10, 0, 0, 2};
  memcpy(p + 12, src, 4);
  memcpy(p + 16, dst, 4);
  u16 hc = (u16)~fold_sum(p, 20, 0);
  p[10] = (u8)(hc >> 8);
  p[11] = (u8)hc;
  u8 *u = p + 20;
  u[0] = 0x30;
  u[1] = 0x39;
  u[2] = 0x00;
  u[3] = 0x35;
  u[4] = (u8)(tlen >> 8);
  u[5] = (u8)tlen;
  for (unsigned int i = 0; i < payload; i++) u[8 + i] = (u8)(i * 7 + 1);
  u32 pseudo = (u32)(10 << 8) + 1 + (10 << 8) + 2 + 17 + tlen;
  u16 c = (u16)~fold_sum(u, covered, pseudo);
  u[6] = (u8)(c >> 8);
  u[7] = (u8)c;
  skb->ip_summed = CHECKSUM_NONE;
  return skb;
}

void t_ip_checksum(struct ktest *t) {
  struct skbuff *skb = udp_packet(100, 108);
  KT_EXPECT_EQ(t, nf_ip_checksum(skb, NF_INET_LOCAL_IN, 20, 17), 0);
  kfree_skb(skb);
  skb = udp_packet(100, 108);
  skb->data[20 + 8 + 5] ^= 0x40;  // corrupt one byte
  KT_EXPECT_NE(t, nf_checksum(skb, NF_INET_LOCAL_IN, 20, 17, NFPROTO_IPV4), 0);
  kfree_skb(skb);
  // A device sum is trusted only where packets arrive: elsewhere no check.
  skb = udp_packet(100, 108);
  skb->data[20 + 8 + 5] ^= 0x40;
  skb->ip_summed = CHECKSUM_COMPLETE;
  skb->csum = 0x1234;
  KT_EXPECT_EQ(t, nf_ip_checksum(skb, NF_INET_FORWARD, 20, 17), 0);
  kfree_skb(skb);
  // A correct device sum at local in marks the packet verified.
  skb = udp_packet(100, 108);
  skb->ip_summed = CHECKSUM_COMPLETE;
  skb->csum = skb_checksum(skb, 20, (int)skb->len - 20, 0);
  KT_EXPECT_EQ(t, nf_ip_checksum(skb, NF_INET_LOCAL_IN, 20, 17), 0);
  KT_EXPECT_EQ(t, skb->ip_summed, CHECKSUM_UNNECESSARY);
  kfree_skb(skb);
  KT_EXPECT_EQ(t, nf_checksum(nullptr, 0, 0, 17, NFPROTO_ARP), 0);
}

void t_checksum_partial(struct ktest *t) {
  // The first 20 transport bytes of a 1000-byte payload, with the full
  // transport length (1008) in the pseudo header.
  struct skbuff *skb = udp_packet(1000, 20);
  KT_EXPECT_EQ(t, nf_checksum_partial(skb, NF_INET_LOCAL_IN, 20, 20, 17, NFPROTO_IPV4), 0);
  KT_EXPECT_NE(t, nf_checksum(skb, NF_INET_LOCAL_IN, 20, 17, NFPROTO_IPV4), 0);  // the whole packet does not add up
  kfree_skb(skb);
}

const struct ktest_case nf_sockopt_cases[] = {
    KTEST_CASE(t_sockopt_ranges),
    KTEST_CASE(t_ip_checksum),
    KTEST_CASE(t_checksum_partial),
};
KTEST_SUITE(nf_sockopt, nf_sockopt_cases);

} // namespace
