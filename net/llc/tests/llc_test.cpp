// 802.2 frames crafted byte by byte and received on a "tst%d" Ethernet
// device: dispatch to a SAP's receive function and the handler of the
// frame's kind, the station SAP, 802.3 length checks, SNAP clients, and the
// spanning-tree and GARP records of SAP 0x42.
#include "../../core/tests/dev_fixture.h"
#include "net/datalink.h"
#include "net/etherdevice.h"
#include "net/llc.h"
#include "net/stp.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/string.h"

using namespace dev_test;

namespace {

// Builds 802.2 frames in socket buffers, feeds them to the receive path and checks which
// registered callback got them and how many bytes were left. The callbacks end in note(), which
// fills one of the shared seen_log records and frees the packet; the cases compare those records
// with their row tables. The counts add up, so reset_logs() has to run before each frame that is
// checked. ui_sending() goes the other way and inspects the bytes the test device kept.
const u8 TST_MAC[6] = {0x02, 0, 0, 0, 0, 1};
const u8 PEER[6] = {0x02, 0x42, 0x42, 0x42, 0x42, 0x42};

// A frame to dst whose type field is the length of what follows (or
// `len_field` when non-negative), then `body`; received on dev.
int receive(struct net_device *dev, const u8 *dst, const u8 *body, unsigned int n, int len_field = -1,
            unsigned int pad = 0) {
  // The first 64 bytes are headroom; then come the 14-byte Ethernet header, the body and the
  // padding, which the length field leaves out by default.
  struct skbuff *skb = alloc_skb(64 + 14 + n + pad, GFP_KERNEL);
  if (!skb) return -ENOMEM;
  skb_reserve(skb, 64);
  u8 *eth = skb_put(skb, 14);
  memcpy(eth, dst, 6);
  memcpy(eth + 6, PEER, 6);
  // The field is big endian: a body of 5 bytes gives 0x00 0x05. A len_field that disagrees with n
  // makes the frames that exercise the length check.
  unsigned int len = len_field >= 0 ? (unsigned int)len_field : n;
  eth[12] = (u8)(len >> 8);
  eth[13] = (u8)len;
  skb_put_data(skb, body, n);
  if (pad) skb_put_zero(skb, pad);
  skb->dev = dev;
  // Pulls the Ethernet header, so the receive path starts at the DSAP byte, and classifies the
  // destination: a frame to PEER becomes PACKET_OTHERHOST, which llc_frame_receive() drops.
  skb->protocol = eth_type_trans(skb, dev);
  local_bh_disable();
  int rc = netif_receive_skb(skb);
  local_bh_enable();
  return rc;
}

// One record per callback. calls adds up over frames, while the other fields describe the latest
// one; first is also 0 when the payload is empty.
struct seen_log {
  unsigned int calls;
  unsigned int last_len;
  u8 first;
  bool transport_at_data;
} sap_seen, type1_seen, station_seen, snap_seen, stp_seen, garp_seen;

// Takes over the packet: the fields are read first, because kfree_skb() may release the data they
// come from.
void note(seen_log &s, struct skbuff *skb) {
  s.calls++;
  s.last_len = skb->len;
  s.first = skb->len ? skb->data[0] : 0;
  s.transport_at_data = skb_transport_header(skb) == skb->data;
  kfree_skb(skb);
}

int sap_rcv(struct skbuff *skb, struct net_device *, struct rx_protocol_handler *, struct net_device *) {
  note(sap_seen, skb);
  return 0;
}
void type1_rcv(struct llc_sap *, struct skbuff *skb) { note(type1_seen, skb); }
void station_rcv(struct skbuff *skb) { note(station_seen, skb); }

void reset_logs() { sap_seen = type1_seen = station_seen = snap_seen = stp_seen = garp_seen = {}; }

// SAP 0x60 with a receive function and a connectionless handler.
void sap_dispatch(struct ktest *t) {
  struct net_device *dev = tst_create();
  KT_ASSERT_TRUE(t, dev);
  struct llc_sap *sap = llc_sap_open(0x60, sap_rcv);
  KT_ASSERT_TRUE(t, sap);
  KT_EXPECT_TRUE(t, llc_sap_open(0x60, sap_rcv) == nullptr);
  // Only the connectionless kind gets a handler here, so connection-oriented frames reach the
  // SAP's function alone.
  llc_add_pack(LLC_DEST_SAP, type1_rcv);

  struct row {
    const char *what;
    const u8 *dst;
    u8 body[8];
    unsigned int n;
    int len_field;       // -1: the real length
    unsigned int pad;
    unsigned int sap, type1, station;
    unsigned int payload;  // what the SAP's function sees
  };
  // The LLC header takes 3 bytes with an unnumbered control field and 4 otherwise: UI leaves 5 - 3
  // = 2, the numbered frame 5 - 4 = 1. Masked with 0xec, 0x7f gives SABME's 0x6c, and 0x8f gives
  // 0x8c, which is no listed command, so only the SAP's function sees it. A length of 2 gives 2 -
  // 3 = -1, and a length of 40 asks for 37 bytes where 1 is left; both are dropped.
  const row rows[] = {
      {"UI", TST_MAC, {0x60, 0x04, 0x03, 0xa1, 0xa2}, 5, -1, 0, 1, 1, 0, 2},
      {"TEST with poll bit", TST_MAC, {0x60, 0x04, 0xf3, 0xb1}, 4, -1, 0, 1, 1, 0, 1},
      {"XID response", TST_MAC, {0x60, 0x05, 0xbf, 0xb1}, 4, -1, 0, 1, 1, 0, 1},
      {"numbered frame", TST_MAC, {0x60, 0x04, 0x00, 0x02, 0xc1}, 5, -1, 0, 1, 0, 0, 1},
      {"SABME", TST_MAC, {0x60, 0x04, 0x7f}, 3, -1, 0, 1, 0, 0, 0},
      {"unknown unnumbered", TST_MAC, {0x60, 0x04, 0x8f, 0xd1}, 4, -1, 0, 1, 0, 0, 1},
      {"no such SAP", TST_MAC, {0x62, 0x04, 0x03, 0xe1}, 4, -1, 0, 0, 0, 0, 0},
      {"SAP 0 without station", TST_MAC, {0x00, 0x04, 0x03}, 3, -1, 0, 0, 0, 0, 0},
      {"length below the header", TST_MAC, {0x60, 0x04, 0x03, 0xa1}, 4, 2, 0, 0, 0, 0, 0},
      {"length past the frame", TST_MAC, {0x60, 0x04, 0x03, 0xa1}, 4, 40, 0, 0, 0, 0, 0},
      {"padding cut off", TST_MAC, {0x60, 0x04, 0x03, 0xa1}, 4, 4, 42, 1, 1, 0, 1},
      {"for another host", PEER, {0x60, 0x04, 0x03, 0xa1}, 4, -1, 0, 0, 0, 0, 0},
      {"header cut short", TST_MAC, {0x60, 0x04}, 2, -1, 0, 0, 0, 0, 0},
  };
  for (const row &r : rows) {
    reset_logs();
    receive(dev, r.dst, r.body, r.n, r.len_field, r.pad);
    if (sap_seen.calls != r.sap || type1_seen.calls != r.type1 || station_seen.calls != r.station)
      KT_FAIL(t, "%s: sap %u handler %u station %u", r.what, sap_seen.calls, type1_seen.calls, station_seen.calls);
    if (r.sap && sap_seen.last_len != r.payload) KT_FAIL(t, "%s: payload %u", r.what, sap_seen.last_len);
  }
  // The SAP's function got the bytes after the LLC header.
  reset_logs();
  const u8 ui[] = {0x60, 0x04, 0x03, 0xa1, 0xa2};
  receive(dev, TST_MAC, ui, sizeof(ui));
  KT_EXPECT_EQ(t, sap_seen.first, 0xa1);
  KT_EXPECT_EQ(t, type1_seen.first, 0xa1);
  // llc_fixup_skb() resets the transport header after the pull and before the packet is cloned, so
  // both callbacks must find it at the payload.
  KT_EXPECT_TRUE(t, sap_seen.transport_at_data && type1_seen.transport_at_data);

  // SAP 0 goes to the station handler once there is one.
  llc_set_station_handler(station_rcv);
  reset_logs();
  const u8 st[] = {0x00, 0x04, 0xe3};
  receive(dev, TST_MAC, st, sizeof(st));
  KT_EXPECT_EQ(t, station_seen.calls, 1u);
  llc_set_station_handler(nullptr);

  llc_remove_pack(LLC_DEST_SAP);
  // The lookup returns a reference that has to be put. The second put gives up the one from
  // llc_sap_open(), after which the SAP can no longer be found.
  struct llc_sap *found = llc_sap_find(0x60);
  KT_EXPECT_TRUE(t, found == sap);
  llc_sap_put(found);
  llc_sap_put(sap);
  KT_EXPECT_TRUE(t, llc_sap_find(0x60) == nullptr);
  tst_destroy(dev);
}

int snap_client_rcv(struct skbuff *skb, struct net_device *, struct rx_protocol_handler *, struct net_device *) {
  note(snap_seen, skb);
  return 0;
}

void snap_clients(struct ktest *t) {
  struct net_device *dev = tst_create();
  KT_ASSERT_TRUE(t, dev);
  const u8 id[5] = {0x00, 0x00, 0x0c, 0x20, 0x00};
  struct datalink_client *c = register_snap_client(id, snap_client_rcv);
  KT_ASSERT_TRUE(t, c);
  KT_EXPECT_EQ(t, c->header_length, 8);
  KT_EXPECT_TRUE(t, register_snap_client(id, snap_client_rcv) == nullptr);

  struct row {
    u8 body[12];
    unsigned int n;
    unsigned int calls, payload;
  };
  // The first frame leaves 10 - 8 = 2 bytes of payload. The second differs from the registered
  // identifier in its last byte, and the third carries only 3 of the 5 identifier bytes.
  const row rows[] = {
      {{0xaa, 0xaa, 0x03, 0x00, 0x00, 0x0c, 0x20, 0x00, 0x77, 0x66}, 10, 1, 2},
      {{0xaa, 0xaa, 0x03, 0x00, 0x00, 0x0c, 0x20, 0x01, 0x77}, 9, 0, 0},
      {{0xaa, 0xaa, 0x03, 0x00, 0x00, 0x0c}, 6, 0, 0},
  };
  for (const row &r : rows) {
    reset_logs();
    receive(dev, TST_MAC, r.body, r.n);
    KT_EXPECT_EQ(t, snap_seen.calls, r.calls);
    if (r.calls) {
      KT_EXPECT_EQ(t, snap_seen.last_len, r.payload);
      KT_EXPECT_EQ(t, snap_seen.first, 0x77);
      KT_EXPECT_TRUE(t, snap_seen.transport_at_data);
    }
  }
  unregister_snap_client(c);
  reset_logs();
  receive(dev, TST_MAC, rows[0].body, rows[0].n);
  KT_EXPECT_EQ(t, snap_seen.calls, 0u);
  // 802.2 clients own their SAP.
  struct datalink_client *p = register_8022_client(0x64, sap_rcv);
  KT_ASSERT_TRUE(t, p);
  KT_EXPECT_TRUE(t, register_8022_client(0x64, sap_rcv) == nullptr);
  unregister_8022_client(p);
  tst_destroy(dev);
}

// UI frames sent by an 802.2 and a SNAP client: the LLC header behind an
// 802.3 header whose type field is the length.
void ui_sending(struct ktest *t) {
  struct net_device *dev = tst_create();
  KT_ASSERT_TRUE(t, dev);
  dev->header_ops = &eth_header_ops;
  KT_ASSERT_EQ(t, tst_open(dev), 0);
  struct datalink_client *p = register_8022_client(0x64, sap_rcv);
  const u8 id[5] = {0x00, 0x00, 0x0c, 0x20, 0x00};
  struct datalink_client *snap = register_snap_client(id, snap_client_rcv);
  KT_ASSERT_TRUE(t, p && snap);
  struct row {
    struct datalink_client *client;
    u8 sap;
    unsigned int header;  // LLC (and SNAP) bytes
  };
  const row rows[] = {{p, 0x64, 3}, {snap, 0xaa, 8}};
  for (const row &r : rows) {
    struct skbuff *skb = alloc_skb(128, GFP_KERNEL);
    KT_ASSERT_TRUE(t, skb);
    // The headroom has to take the headers put in front of the payload, up to 14 + 8 = 22 bytes.
    skb_reserve(skb, 64);
    skb_put_data(skb, "\x11\x22\x33\x44", 4);
    skb->dev = dev;
    unsigned int before = tst(dev)->xmit_count;
    local_bh_disable();
    KT_EXPECT_EQ(t, r.client->request(r.client, skb, PEER), 0);
    local_bh_enable();
    KT_EXPECT_EQ(t, tst(dev)->xmit_count, before + 1);
    const u8 *f = tst(dev)->last_head;
    // The whole frame is 14 + 3 + 4 = 21 bytes for the 802.2 client and 14 + 8 + 4 = 26 for SNAP.
    // The length field checked below leaves out the Ethernet header, so it is 7 and 12.
    KT_EXPECT_EQ(t, tst(dev)->last_len, 14 + r.header + 4);
    KT_EXPECT_TRUE(t, !memcmp(f, PEER, 6) && !memcmp(f + 6, TST_MAC, 6));
    KT_EXPECT_EQ(t, (unsigned int)(f[12] << 8 | f[13]), r.header + 4);
    KT_EXPECT_EQ(t, f[14], r.sap);
    KT_EXPECT_EQ(t, f[15], r.sap);
  }
  unregister_snap_client(snap);
  unregister_8022_client(p);
  tst_destroy(dev);
}

void stp_rcv(const struct stp_proto *, struct skbuff *skb, struct net_device *) { note(stp_seen, skb); }
void garp_rcv(const struct stp_proto *, struct skbuff *skb, struct net_device *) { note(garp_seen, skb); }

void stp_demux(struct ktest *t) {
  struct net_device *dev = tst_create();
  KT_ASSERT_TRUE(t, dev);
  static const struct stp_proto stp = {{0, 0, 0, 0, 0, 0}, stp_rcv, nullptr};
  static const struct stp_proto gvrp = {{0x01, 0x80, 0xc2, 0x00, 0x00, 0x21}, garp_rcv, nullptr};
  static const struct stp_proto odd = {{0x01, 0x80, 0xc2, 0x00, 0x00, 0x05}, garp_rcv, nullptr};
  KT_EXPECT_EQ(t, stp_proto_register(&odd), -EINVAL);
  KT_ASSERT_EQ(t, stp_proto_register(&stp), 0);
  KT_ASSERT_EQ(t, stp_proto_register(&gvrp), 0);

  const u8 bpdu_dst[6] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x00};
  const u8 gvrp_dst[6] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x21};
  // Ends in 0x21 like the GVRP address but differs in the byte before, so a match on the last byte
  // alone would show up.
  const u8 near_gvrp[6] = {0x01, 0x80, 0xc2, 0x00, 0x01, 0x21};
  const u8 free_slot[6] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x22};
  struct row {
    const char *what;
    const u8 *dst;
    u8 ssap, ctrl;
    unsigned int stp_calls, garp_calls;
  };
  // Every frame goes to SAP 0x42, so the rows vary what is checked after the SAP lookup. Control
  // 0x13 is 0x03 with the poll bit set and must reach neither record.
  const row rows[] = {
      {"spanning tree", bpdu_dst, 0x42, 0x03, 1, 0},
      {"GVRP", gvrp_dst, 0x42, 0x03, 0, 1},
      {"GARP byte, other address", near_gvrp, 0x42, 0x03, 0, 0},
      {"empty GARP slot", free_slot, 0x42, 0x03, 0, 0},
      {"other source SAP", bpdu_dst, 0x43, 0x03, 0, 0},
      {"not UI", bpdu_dst, 0x42, 0x13, 0, 0},
  };
  for (const row &r : rows) {
    reset_logs();
    const u8 body[] = {0x42, r.ssap, r.ctrl, 0x00, 0x00, 0x00};
    receive(dev, r.dst, body, sizeof(body));
    if (stp_seen.calls != r.stp_calls || garp_seen.calls != r.garp_calls)
      KT_FAIL(t, "%s: stp %u garp %u", r.what, stp_seen.calls, garp_seen.calls);
  }
  // The reference from the lookup is put at once, so that this check does not itself keep the SAP
  // open for the later one.
  struct llc_sap *sap = llc_sap_find(LLC_SAP_BSPAN);
  KT_EXPECT_TRUE(t, sap != nullptr);
  if (sap) llc_sap_put(sap);
  stp_proto_unregister(&gvrp);
  stp_proto_unregister(&stp);
  // The bridge registered at start-up and keeps SAP 0x42 open.
  sap = llc_sap_find(LLC_SAP_BSPAN);
  KT_EXPECT_TRUE(t, sap != nullptr);
  if (sap) llc_sap_put(sap);
  tst_destroy(dev);
}

const struct ktest_case llc_cases[] = {
    KTEST_CASE(sap_dispatch),
    KTEST_CASE(snap_clients),
    KTEST_CASE(ui_sending),
    KTEST_CASE(stp_demux),
};

} // namespace

KTEST_SUITE(llc, llc_cases);
