// IPv4 receive handlers of IPsec: registration order and errors, the IP
// protocol record that exists while a list has handlers, and the order in
// which received packets are offered to them.
#include "net/inet_sock.h"
#include "net/net_namespace.h"
#include "net/route.h"
#include "net/skbuff.h"
#include "net/udp.h"
#include "net/xfrm.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "../../ipv4/tests/ipv4_fixture.h"

namespace {

// Runs the IPsec receive registration, SPI parsing and ESP-in-UDP hook against stub handlers that
// record their calls in file-level variables. The registration and encapsulation cases both use
// the ESP handler list, and each removes what it added, so the next one starts from an empty list.
// The parsing case needs no handler and works on packets filled with counting bytes. Handlers that
// accept a packet free it; a case frees only what was left to it.
int calls[3];
int order[3], order_len;
int take(int who, int ret) {
  calls[who]++;
  // Later calls are still counted but no longer logged, which keeps the index inside the array.
  if (order_len < 3) order[order_len++] = who;
  return ret;
}
// Handler 0 declines (-EINVAL), handler 1 takes the packet.
int h0(struct skbuff *) { return take(0, -EINVAL); }
// Accepting a packet means owning it, so it is freed here. h0 declines and must leave the buffer
// intact for the next handler.
int h1(struct skbuff *skb) {
  kfree_skb(skb);
  return take(1, 0);
}
int h2(struct skbuff *skb) {
  kfree_skb(skb);
  return take(2, 0);
}
int cb_pass(struct skbuff *, int) { return 1; }

// The last member is the priority, and a higher number is offered the packet earlier.
xfrm4_protocol low = {h2, nullptr, cb_pass, nullptr, nullptr, 10};
xfrm4_protocol mid = {h1, nullptr, cb_pass, nullptr, nullptr, 20};
xfrm4_protocol high = {h0, nullptr, cb_pass, nullptr, nullptr, 30};
// Shares its priority with mid and its function with high. Since high registers without trouble,
// the expected -EEXIST comes from the equal priority.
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
  // The steps depend on their order: low, high, mid is neither ascending nor descending, so the
  // later order check cannot pass by mere insertion order.
  for (const auto &s : steps) KT_EXPECT_EQ(t, xfrm4_protocol_register(s.h, s.proto), s.want);
  KT_EXPECT_TRUE(t, inet_protos[IPPROTO_ESP_XFRM] != nullptr);

  // Offered by descending priority: the first that does not decline takes it.
  struct skbuff *skb = alloc_skb(64, GFP_KERNEL);
  KT_ASSERT_TRUE(t, skb != nullptr);
  order_len = 0;
  // h0 returns -EINVAL, then h1 returns 0 and ends the walk, giving the order 0, 1 and leaving h2
  // uncalled. h1 has freed the packet, so it is not freed here.
  KT_EXPECT_EQ(t, inet_protos[IPPROTO_ESP_XFRM]->handler(skb), 0);
  KT_EXPECT_EQ(t, order_len, 2);
  KT_EXPECT_EQ(t, order[0], 0);
  KT_EXPECT_EQ(t, order[1], 1);
  KT_EXPECT_EQ(t, calls[2], 0);
  // The outcome callbacks pass: 0 after the last.
  KT_EXPECT_EQ(t, xfrm_ipv4_input_callback(nullptr, IPPROTO_ESP_XFRM, 0), 0);
  // A protocol without a handler list also gives 0, not an error.
  KT_EXPECT_EQ(t, xfrm_ipv4_input_callback(nullptr, 17, 0), 0);

  // same was never added, so it must not be found, although mid with equal priority is still
  // listed.
  KT_EXPECT_EQ(t, xfrm4_protocol_deregister(&same, IPPROTO_ESP_XFRM), -ENOENT);
  KT_EXPECT_EQ(t, xfrm4_protocol_deregister(&low, 17), -EINVAL);
  KT_EXPECT_EQ(t, xfrm4_protocol_deregister(&high, IPPROTO_ESP_XFRM), 0);
  KT_EXPECT_EQ(t, xfrm4_protocol_deregister(&mid, IPPROTO_ESP_XFRM), 0);
  // low is still registered, so the protocol record must outlive the first two removals.
  KT_EXPECT_TRUE(t, inet_protos[IPPROTO_ESP_XFRM] != nullptr);
  KT_EXPECT_EQ(t, xfrm4_protocol_deregister(&low, IPPROTO_ESP_XFRM), 0);
  KT_EXPECT_TRUE(t, inet_protos[IPPROTO_ESP_XFRM] == nullptr);
}

// SPIs as each transform header carries them.
void parse_spi_cases(ktest *t) {
  // The failing rows are one byte short of the 8 bytes needed for ESP and the 12 for AH. Protocol
  // 17 carries no SPI and gives 1, which is distinct from the -EINVAL of a short header.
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
    // Byte i holds i + 1, so a value reveals its offset: ESP has its SPI at 0 (01020304), AH at 4
    // (05060708), and IPComp a 16-bit one at 2 (0304).
    for (unsigned int i = 0; i < r.len; i++) p[i] = (u8)(i + 1);
    skb_reset_transport_header(skb);
    __be32 spi = 0, seq = 0;
    KT_EXPECT_EQ(t, xfrm_parse_spi(skb, r.nexthdr, &spi, &seq), r.want);
    // The outputs are compared only on success, swapped from network order to match the table.
    if (r.want == 0) {
      KT_EXPECT_EQ(t, __builtin_bswap32(spi), r.spi);
      KT_EXPECT_EQ(t, __builtin_bswap32(seq), r.seq);
    }
    kfree_skb(skb);
  }
}

// ESP in UDP: what the receive hook keeps for the socket, drops, or strips
// and hands to the ESP handlers.
int encap_calls, encap_type_seen, encap_nexthdr_seen;
unsigned int encap_tot_len;
u8 encap_first;
int encap_input(struct skbuff *skb, int nexthdr, __be32, int encap_type) {
  encap_calls++;
  encap_nexthdr_seen = nexthdr;
  encap_type_seen = encap_type;
  // The fields are read before the packet is freed, and show the header as the hook left it after
  // stripping.
  encap_tot_len = __builtin_bswap16(ip_hdr(skb)->tot_len);
  encap_first = skb->data[0];
  kfree_skb(skb);
  return 0;
}
// Encapsulated packets should arrive through the second member; h1 in the first would not raise
// encap_calls.
xfrm4_protocol encap_handler = {h1, encap_input, cb_pass, nullptr, nullptr, 5};

void udp_encapsulation(ktest *t) {
  KT_ASSERT_EQ(t, xfrm4_protocol_register(&encap_handler, IPPROTO_ESP_XFRM), 0);
  auto *up = (struct udp_sock *)kzalloc(sizeof(struct udp_sock), GFP_KERNEL);
  KT_ASSERT_TRUE(t, up != nullptr);
  // Received packets carry their input route already.
  struct net_device *dev = ipv4_test::device_with_address();
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct ipv4_flow_key k = {};
  k.destination = ipv4_test::ip(10, 1, 1, 2);
  struct ipv4_route *rt = ip_route_output_key_hash(&init_net, &k, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(rt));
  const u8 zero8[8] = {};
  // Long enough for the length check (the UDP part must hold an IP header's worth beyond the strip).
  u8 esp[28] = {0xaa, 0, 0, 1, 0, 0, 0, 1};
  // Eight zero bytes of marker, then an ESP packet whose first byte is 0xbb.
  u8 marked[36] = {0, 0, 0, 0, 0, 0, 0, 0, 0xbb, 0, 0, 1, 0, 0, 0, 1};
  const u8 keepalive[1] = {0xff};
  // A result of 1 leaves the packet to the socket, 0 means it was consumed. The strip is the
  // 8-byte UDP header, plus the 8-byte marker for type 1, so both ESP rows end with a total length
  // of 48: 28 + 28 - 8 and 28 + 36 - 16.
  const struct {
    const char *what;
    u8 type;
    const u8 *payload;
    unsigned int len;
    int want;         // the hook's result
    int handled;      // handed to ESP
    unsigned int strip;
    u8 first;
  } rows[] = {
      {"no type", 0, esp, 28, 1, 0, 0, 0},
      {"keep-alive", 2, keepalive, 1, 0, 0, 0, 0},
      {"IKE (zero marker)", 2, zero8, 8, 1, 0, 0, 0},
      {"ESP", 2, esp, 28, 0, 1, 8, 0xaa},
      {"non-IKE marker, ESP", 1, marked, 36, 0, 1, 16, 0xbb},
      {"non-IKE type, IKE", 1, esp, 28, 1, 0, 0, 0},
  };
  for (const auto &r : rows) {
    up->encapsulation_type = r.type;
    struct skbuff *skb = alloc_skb(128, GFP_KERNEL);
    KT_ASSERT_TRUE(t, skb != nullptr);
    skb_reserve(skb, 32);
    skb_reset_network_header(skb);
    // 28 is a 20-byte IP header plus an 8-byte UDP header.
    u8 *p = skb_put(skb, 28 + r.len);
    memset(p, 0, 28);
    ipv4_header *iph = (ipv4_header *)p;
    iph->ver_ihl = 0x45;
    iph->protocol = 17;
    iph->tot_len = __builtin_bswap16((u16)(28 + r.len));
    memcpy(p + 28, r.payload, r.len);
    skb->dev = dev;
    // Each packet gets its own route reference; the one from the lookup is kept until the end of
    // the case.
    dst_hold(&rt->dst);
    skb_dst_set(skb, &rt->dst);
    // The hook expects the data to start at the UDP header, with the IP header still in front of
    // it.
    __skb_pull(skb, 20);
    skb_reset_transport_header(skb);
    encap_calls = 0;
    int ret = xfrm_ipv4_udp_encap_receive(&up->inet.sk, skb);
    bool ok = ret == r.want && encap_calls == r.handled;
    // Only encap_calls is reset per row, so the other recorded values mean something only when the
    // handler ran.
    if (r.handled)
      ok = ok && encap_nexthdr_seen == IPPROTO_ESP_XFRM && encap_type_seen == r.type &&
           encap_tot_len == 28 + r.len - r.strip && encap_first == r.first;
    if (!ok)
      KT_FAIL(t, "row: %s gave %d calls %d type %d len %u first %u", r.what, ret, encap_calls, encap_type_seen,
              encap_tot_len, encap_first);
    // With 0 the packet is already gone, and freeing it here would be a second free.
    if (ret == 1) kfree_skb(skb);
  }
  kfree(up);
  // The route refers to the device, so it is released before the device is destroyed.
  ip_rt_put(rt);
  dev_test::tst_destroy(dev);
  KT_EXPECT_EQ(t, xfrm4_protocol_deregister(&encap_handler, IPPROTO_ESP_XFRM), 0);
}

const ktest_case xfrm4_protocol_cases[] = {
    KTEST_CASE(protocol_registration),
    KTEST_CASE(parse_spi_cases),
    KTEST_CASE(udp_encapsulation),
};

}  // namespace

KTEST_SUITE(xfrm4_protocol, xfrm4_protocol_cases);
