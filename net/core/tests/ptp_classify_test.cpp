// The PTP classifier: event messages over IPv4, IPv6 and Ethernet, bare or
// behind one VLAN tag, against the frames that are not event messages,
// and where the PTP header is found.
#include "net/ptp_classify.h"
#include "net/packet_type.h"
#include "skbuff_fixture.h"

namespace {

enum carrier { V4, V4_OPTS, V6, L2 };

struct frame_shape {
  carrier c;
  bool vlan;
  u16 port = 319;
  u8 transport = 17;
  u16 frag = 0;          // IPv4 fragment field
  u8 tsmt = 0x00;        // message type 0: Sync, an event message
};

// The frame, data at its link header; *ptp_at is where the PTP header starts.
struct skbuff *frame(const frame_shape &f, unsigned int *ptp_at) {
  struct skbuff *skb = fx_linear(64, 0, 256);
  if (!skb) return nullptr;
  u8 *p = skb_put_zero(skb, 200);
  unsigned int off = 12;
  auto be16 = [&](unsigned int at, u16 v) {
    p[at] = (u8)(v >> 8);
    p[at + 1] = (u8)v;
  };
  if (f.vlan) {
    be16(off, 0x8100);
    be16(off + 2, 5);
    off += 4;
  }
  u16 type = f.c == V6 ? 0x86dd : f.c == L2 ? ETH_P_1588 : 0x0800;
  be16(off, type);
  off += 2;
  if (f.c == V4 || f.c == V4_OPTS) {
    unsigned int ihl = f.c == V4_OPTS ? 6 : 5;
    p[off] = (u8)(0x40 | ihl);
    be16(off + 6, f.frag);
    p[off + 9] = f.transport;
    off += ihl * 4;
    be16(off + 2, f.port);
    off += 8;
  } else if (f.c == V6) {
    p[off] = 0x60;
    p[off + 6] = f.transport;
    off += 40;
    be16(off + 2, f.port);
    off += 8;
  }
  *ptp_at = off;
  p[off] = f.tsmt;
  p[off + 1] = 0x12;  // reserved bits above version 2
  skb->protocol = eth_proto(type);
  skb_reset_mac_header(skb);
  return skb;
}

void t_classes(struct ktest *t) {
  struct row {
    const char *name;
    frame_shape f;
    unsigned int want;
  } rows[] = {
      {"IPv4 event", {V4, false}, 0x12},
      {"IPv4 with options", {V4_OPTS, false}, 0x12},
      {"IPv4 general port", {V4, false, 320}, 0},
      {"IPv4 over TCP", {V4, false, 319, 6}, 0},
      {"IPv4 later fragment", {V4, false, 319, 17, 0x0010}, 0},
      {"IPv4 first fragment", {V4, false, 319, 17, 0x2000}, 0x12},
      {"IPv6 event", {V6, false}, 0x22},
      {"IPv6 general port", {V6, false, 320}, 0},
      {"IPv6 not UDP", {V6, false, 319, 6}, 0},
      {"Ethernet event", {L2, false}, 0x42},
      {"Ethernet general message", {L2, false, 319, 17, 0, 0x08}, 0},
      {"VLAN Ethernet event", {L2, true}, 0xc2},
      {"VLAN Ethernet general message", {L2, true, 319, 17, 0, 0x0b}, 0},
      {"VLAN IPv4 event", {V4, true}, 0x92},
      {"VLAN IPv4 general port", {V4, true, 320}, 0},
      {"VLAN IPv4 over TCP", {V4, true, 319, 6}, 0},
      {"VLAN IPv4 later fragment", {V4, true, 319, 17, 0x0010}, 0},
      {"VLAN IPv6 event", {V6, true}, 0xa2},
      {"VLAN IPv6 general port", {V6, true, 320}, 0},
      {"VLAN IPv6 not UDP", {V6, true, 319, 6}, 0},
  };
  for (const row &r : rows) {
    int failures = t->failures;
    unsigned int at = 0;
    struct skbuff *skb = frame(r.f, &at);
    KT_ASSERT_TRUE(t, skb != nullptr);
    unsigned int cls = ptp_classify_raw(skb);
    KT_EXPECT_EQ(t, cls, r.want);
    if (cls) KT_EXPECT_TRUE(t, (u8 *)ptp_parse_header(skb, cls) == skb->data + at);
    kfree_skb(skb);
    if (t->failures != failures) ktest_note("case: %s", r.name);
  }
}

// Frames too short for their headers are no event messages; a PTP header
// that does not fit is not handed out.
void t_short_frames(struct ktest *t) {
  unsigned int at = 0;
  struct skbuff *skb = frame({V4, false}, &at);
  KT_ASSERT_TRUE(t, skb != nullptr);
  skb_trim(skb, 14 + 20 + 2);  // the port is cut off
  KT_EXPECT_EQ(t, ptp_classify_raw(skb), 0u);
  kfree_skb(skb);

  skb = frame({L2, true}, &at);
  KT_ASSERT_TRUE(t, skb != nullptr);
  KT_EXPECT_EQ(t, at, 18u);
  skb_trim(skb, at + 34);
  KT_EXPECT_TRUE(t, (u8 *)ptp_parse_header(skb, 0xc2) == skb->data + 18);
  skb_trim(skb, at + 33);
  KT_EXPECT_TRUE(t, ptp_parse_header(skb, 0xc2) == nullptr);
  // A class without a known transport has no header.
  KT_EXPECT_TRUE(t, ptp_parse_header(skb, 0x02) == nullptr);
  kfree_skb(skb);
}

const struct ktest_case ptp_classify_cases[] = {KTEST_CASE(t_classes), KTEST_CASE(t_short_frames)};

} // namespace

KTEST_SUITE(ptp_classify, ptp_classify_cases);
