// IPv4 receive handlers of IPsec: registration order and errors, the IP
// protocol record that exists while a list has handlers, and the order in
// which received packets are offered to them.
#include "net/inet_sock.h"
#include "net/net_namespace.h"
#include "net/route.h"
#include "net/skbuff.h"
#include "net/xfrm.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/string.h"

namespace {

int calls[3];
int order[3], order_len;
int take(int who, int ret) {
  calls[who]++;
  if (order_len < 3) order[order_len++] = who;
  return ret;
}
// Handler 0 declines (-EINVAL), handler 1 takes the packet.
int h0(struct skbuff *) { return take(0, -EINVAL); }
int h1(struct skbuff *skb) {
  kfree_skb(skb);
  return take(1, 0);
}
int h2(struct skbuff *skb) {
  kfree_skb(skb);
  return take(2, 0);
}
int cb_pass(struct skbuff *, int) { return 1; }

xfrm4_protocol low = {h2, nullptr, cb_pass, nullptr, nullptr, 10};
xfrm4_protocol mid = {h1, nullptr, cb_pass, nullptr, nullptr, 20};
xfrm4_protocol high = {h0, nullptr, cb_pass, nullptr, nullptr, 30};
xfrm4_protocol same = {h0, nullptr, cb_pass, nullptr, nullptr, 20};

void protocol_registration(ktest *t) {
  const struct {
    xfrm4_protocol *h;
    unsigned char proto;
    int want;
  } steps[] = {
      {&low, 17, -EINVAL},
      {&low, IPPROTO_ESP_XFRM, 0},
      {&high, IPPROTO_ESP_XFRM, 0},
      {&mid, IPPROTO_ESP_XFRM, 0},
      {&same, IPPROTO_ESP_XFRM, -EEXIST},
  };
  for (const auto &s : steps) KT_EXPECT_EQ(t, xfrm4_protocol_register(s.h, s.proto), s.want);
  KT_EXPECT_TRUE(t, inet_protos[IPPROTO_ESP_XFRM] != nullptr);

  // Offered by descending priority: the first that does not decline takes it.
  struct skbuff *skb = alloc_skb(64, GFP_KERNEL);
  KT_ASSERT_TRUE(t, skb != nullptr);
  order_len = 0;
  KT_EXPECT_EQ(t, inet_protos[IPPROTO_ESP_XFRM]->handler(skb), 0);
  KT_EXPECT_EQ(t, order_len, 2);
  KT_EXPECT_EQ(t, order[0], 0);
  KT_EXPECT_EQ(t, order[1], 1);
  KT_EXPECT_EQ(t, calls[2], 0);
  // The outcome callbacks pass: 0 after the last.
  KT_EXPECT_EQ(t, xfrm_ipv4_input_callback(nullptr, IPPROTO_ESP_XFRM, 0), 0);
  KT_EXPECT_EQ(t, xfrm_ipv4_input_callback(nullptr, 17, 0), 0);

  KT_EXPECT_EQ(t, xfrm4_protocol_deregister(&same, IPPROTO_ESP_XFRM), -ENOENT);
  KT_EXPECT_EQ(t, xfrm4_protocol_deregister(&low, 17), -EINVAL);
  KT_EXPECT_EQ(t, xfrm4_protocol_deregister(&high, IPPROTO_ESP_XFRM), 0);
  KT_EXPECT_EQ(t, xfrm4_protocol_deregister(&mid, IPPROTO_ESP_XFRM), 0);
  KT_EXPECT_TRUE(t, inet_protos[IPPROTO_ESP_XFRM] != nullptr);
  KT_EXPECT_EQ(t, xfrm4_protocol_deregister(&low, IPPROTO_ESP_XFRM), 0);
  KT_EXPECT_TRUE(t, inet_protos[IPPROTO_ESP_XFRM] == nullptr);
}

// SPIs as each transform header carries them.
void parse_spi_cases(ktest *t) {
  const struct {
    u8 nexthdr;
    unsigned int len;
    int want;
    u32 spi, seq;
  } rows[] = {
      {IPPROTO_ESP_XFRM, 8, 0, 0x01020304, 0x05060708},
      {IPPROTO_ESP_XFRM, 7, -EINVAL, 0, 0},
      {IPPROTO_AH_XFRM, 12, 0, 0x05060708, 0x090a0b0c},
      {IPPROTO_AH_XFRM, 11, -EINVAL, 0, 0},
      {IPPROTO_COMP_XFRM, 4, 0, 0x0304, 0},
      {17, 8, 1, 0, 0},
  };
  for (const auto &r : rows) {
    struct skbuff *skb = alloc_skb(64, GFP_KERNEL);
    KT_ASSERT_TRUE(t, skb != nullptr);
    u8 *p = skb_put(skb, r.len);
    for (unsigned int i = 0; i < r.len; i++) p[i] = (u8)(i + 1);
    skb_reset_transport_header(skb);
    __be32 spi = 0, seq = 0;
    KT_EXPECT_EQ(t, xfrm_parse_spi(skb, r.nexthdr, &spi, &seq), r.want);
    if (r.want == 0) {
      KT_EXPECT_EQ(t, __builtin_bswap32(spi), r.spi);
      KT_EXPECT_EQ(t, __builtin_bswap32(seq), r.seq);
    }
    kfree_skb(skb);
  }
}

const ktest_case xfrm4_protocol_cases[] = {
    KTEST_CASE(protocol_registration),
    KTEST_CASE(parse_spi_cases),
};

}  // namespace

KTEST_SUITE(xfrm4_protocol, xfrm4_protocol_cases);
