// The device data path: transmit on queue-less devices with its recursion
// limits, the qdisc path, checksum completion, direct sends, frames handed
// between virtual devices and looped back, the backlog limit, handler
// dispatch, netfilter's device ingress and list receive, NAPI scheduling
// and the receive softirq's budget, busy and threaded polling, and frames
// looped through a device and both softirqs.
#include "dev_fixture.h"
#include "../../ipv4/af_inet_internal.h"
#include "net/addrconf.h"
#include "net/checksum.h"
#include "net/net_ratelimit.h"
#include "nolvo/ratelimit.h"
#include "net/net_namespace.h"
#include "net/netfilter.h"
#include "net/pkt_cls.h"
#include "net/qdisc.h"
#include "net/sock.h"
#include "net/xdp.h"
#include "nolvo/bottom_half.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/sched.h"
#include "nolvo/softirq.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"

using namespace dev_test;

// Opens a device with IPv6 off.  A device that comes up sends frames of its
// own at timer-chosen moments: a listener report two ticks later (76 bytes,
// no link header on a "tst" device), then a neighbour solicitation, more
// reports and a router solicitation within seconds.  The filters' counters
// and the drivers' records would count them with a case's frames whenever
// the case runs past those ticks, as it does on a loaded host.
int tst_open_quiet(struct net_device *dev) {
  if (struct inet6_device *idev = __in6_dev_get(dev)) idev->cnf.disable_ipv6 = 1;
  return tst_open(dev);
}


namespace {

// A chain of n devices, each handing its frames to the next.
void build_chain(struct net_device **devs, int n) {
  for (int i = 0; i < n; i++) {
    devs[i] = tst_create();
    tst_open(devs[i]);
  }
  for (int i = 0; i + 1 < n; i++) {
    tst(devs[i])->mode = tst_mode::forward;
    tst(devs[i])->next = devs[i + 1];
  }
}

void t_xmit_depth(struct ktest *t) {
  struct net_device *devs[10];
  build_chain(devs, 10);
  for (struct net_device *d : devs) KT_ASSERT_TRUE(t, d != nullptr);
  ktest_capture_buffer<2048> cap;
  char msg[80];
  // Nine deep: the ninth device finds 8 transmits in progress and sends.
  tst(devs[8])->mode = tst_mode::record;
  cap.start();
  int rc = dev_queue_xmit(tst_frame(devs[0], ETH_P_IP, 60));
  cap.stop();
  KT_EXPECT_EQ(t, rc, 0);
  KT_EXPECT_EQ(t, tst(devs[8])->xmit_count, 1u);
  KT_EXPECT_EQ(t, tst(devs[7])->forward_rc, 0);
  KT_EXPECT_FALSE(t, cap.has("Dead loop"));
  // Ten deep: the tenth finds 9 and drops with the dead-loop message.
  tst(devs[8])->mode = tst_mode::forward;
  cap.start();
  rc = dev_queue_xmit(tst_frame(devs[0], ETH_P_IP, 60));
  cap.stop();
  KT_EXPECT_EQ(t, rc, 0);
  KT_EXPECT_EQ(t, tst(devs[9])->xmit_count, 0u);
  KT_EXPECT_EQ(t, tst(devs[8])->forward_rc, -ENETDOWN);
  KT_EXPECT_EQ(t, devs[9]->core_tx_dropped, 1u);
  snprintf(msg, sizeof(msg), "Dead loop on virtual device %s, fix it urgently!", devs[9]->name);
  KT_EXPECT_TRUE(t, cap.has(msg));
  KT_EXPECT_EQ(t, dev_recursion_level(), 0);
  for (struct net_device *d : devs) tst_destroy(d);
}

void t_xmit_queueless(struct ktest *t) {
  struct net_device *dev = tst_create();
  KT_ASSERT_TRUE(t, dev != nullptr);
  // Down: the queue's "noop" drops.
  KT_EXPECT_EQ(t, dev_queue_xmit(tst_frame(dev, ETH_P_IP, 60)), NET_XMIT_CN);
  KT_EXPECT_EQ(t, tst(dev)->xmit_count, 0u);
  KT_EXPECT_EQ(t, tst_open_quiet(dev), 0);
  KT_EXPECT_TRUE(t, netdev_get_tx_queue(dev, 0)->active_qdisc->ops == &noqueue_qdisc_ops);
  KT_EXPECT_EQ(t, dev_queue_xmit(tst_frame(dev, ETH_P_IP, 60)), 0);
  KT_EXPECT_EQ(t, tst(dev)->xmit_count, 1u);
  KT_EXPECT_EQ(t, netdev_get_tx_queue(dev, 0)->lock_owner_cpu, -1);

  ktest_capture_buffer<2048> cap;
  char msg[80];
  // The driver sends on its own queue again from inside its transmit.
  tst(dev)->mode = tst_mode::reenter;
  cap.start();
  KT_EXPECT_EQ(t, dev_queue_xmit(tst_frame(dev, ETH_P_IP, 60)), 0);
  cap.stop();
  KT_EXPECT_EQ(t, tst(dev)->forward_rc, -ENETDOWN);
  snprintf(msg, sizeof(msg), "Dead loop on virtual device %s, fix it urgently!", dev->name);
  KT_EXPECT_TRUE(t, cap.has(msg));
  // A busy answer from a queue-less device drops the frame.
  tst(dev)->mode = tst_mode::busy;
  cap.start();
  KT_EXPECT_EQ(t, dev_queue_xmit(tst_frame(dev, ETH_P_IP, 60)), -ENETDOWN);
  cap.stop();
  snprintf(msg, sizeof(msg), "Virtual device %s asks to queue packet!", dev->name);
  KT_EXPECT_TRUE(t, cap.has(msg));
  KT_EXPECT_EQ(t, netdev_get_tx_queue(dev, 0)->lock_owner_cpu, -1);
  // A stopped queue drops the same way.
  tst(dev)->mode = tst_mode::record;
  netif_stop_queue(dev);
  KT_EXPECT_EQ(t, dev_queue_xmit(tst_frame(dev, ETH_P_IP, 60)), -ENETDOWN);
  netif_wake_queue(dev);

  // A deactivated discipline drops with 1, a lock-free one too, and
  // neither is given the frame.
  static int enqueued;
  static struct Qdisc q = {};
  q.enqueue = [](struct skbuff *skb, struct Qdisc *, struct skbuff **) {
    enqueued++;
    kfree_skb(skb);
    return 0;
  };
  q.dequeue = [](struct Qdisc *) -> struct skbuff * { return nullptr; };
  struct tx_queue *txq = netdev_get_tx_queue(dev, 0);
  struct Qdisc *saved = txq->active_qdisc;
  q.dev_queue = txq;
  static const unsigned int qdisc_kinds[] = {0, TCQ_F_NOLOCK};
  for (unsigned int flags : qdisc_kinds) {
    q.flags = flags;
    q.state = 1ul << QDISC_STATE_DEACTIVATED;
    enqueued = 0;
    txq->active_qdisc = &q;
    KT_EXPECT_EQ(t, dev_queue_xmit(tst_frame(dev, ETH_P_IP, 60)), NET_XMIT_DROP);
    KT_EXPECT_EQ(t, enqueued, 0);
    txq->active_qdisc = saved;
  }

  // Down again: "noop" takes the queue and drops.
  rtnl_lock();
  dev_close(dev);
  rtnl_unlock();
  KT_EXPECT_TRUE(t, txq->active_qdisc == &noop_qdisc);
  KT_EXPECT_EQ(t, dev_queue_xmit(tst_frame(dev, ETH_P_IP, 60)), NET_XMIT_CN);
  tst_destroy(dev);
}

void t_checksum_help(struct ktest *t) {
  struct net_device *dev = tst_create();
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct skbuff *skb = tst_frame(dev, ETH_P_IP, 40);
  skb->ip_summed = CHECKSUM_COMPLETE;
  KT_EXPECT_EQ(t, skb_checksum_help(skb), 0);
  KT_EXPECT_EQ(t, (int)skb->ip_summed, (int)CHECKSUM_NONE);
  // A partial checksum over bytes 8..39 stored at byte 10.
  for (unsigned int i = 0; i < 40; i++) skb->data[i] = (u8)i;
  skb->data[10] = skb->data[11] = 0;
  skb->ip_summed = CHECKSUM_PARTIAL;
  skb->csum_begin_off = (u16)(skb_headroom(skb) + 8);
  skb->csum_field_off = 2;
  KT_EXPECT_EQ(t, skb_checksum_help(skb), 0);
  u32 sum = 0;
  for (unsigned int i = 8; i < 40; i += 2) sum += skb->data[i] | (skb->data[i + 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  KT_EXPECT_EQ(t, sum, 0xffffu);
  // A start outside the head is refused.
  skb->ip_summed = CHECKSUM_PARTIAL;
  skb->csum_begin_off = (u16)(skb_headroom(skb) + 40);
  ktest_capture_buffer<4096> cap;
  cap.start();
  KT_EXPECT_EQ(t, skb_checksum_help(skb), -EINVAL);
  cap.stop();
  kfree_skb(skb);
  tst_destroy(dev);
}


// A super-packet that reaches the software checksum is refused with a
// warning that names the device's features and its socket's route
// capabilities (an empty set without a socket).
ktest_capture_buffer<16384> bad_offload_log;
void t_bad_offload_caps(struct ktest *t) {
  struct net_device *dev = tst_create();
  KT_ASSERT_TRUE(t, dev != nullptr);
  static struct sock owner;
  owner.route_caps = 0x123456789aull;
  const struct {
    struct sock *sk;
    const char *want;
  } cases[] = {
      {&owner, ", 0x000000123456789a)"},
      {nullptr, ", 0x0000000000000000)"},
  };
  s32 saved_interval = net_ratelimit_state.interval;
  net_ratelimit_state.interval = 0;  // every warning is printed
  for (const auto &c : cases) {
    struct skbuff *skb = tst_frame(dev, ETH_P_IP, 40);
    KT_ASSERT_TRUE(t, skb != nullptr);
    skb->sk = c.sk;
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb_shinfo(skb)->gso_size = 100;
    bad_offload_log.start();
    int r = skb_checksum_help(skb);
    bad_offload_log.stop();
    KT_EXPECT_EQ(t, r, -EINVAL);
    if (!bad_offload_log.has("caps=(") || !bad_offload_log.has(c.want))
      KT_FAIL(t, "case %d: no \"%s\" in the warning", (int)(&c - cases), c.want);
    skb->sk = nullptr;
    skb_shinfo(skb)->gso_size = 0;
    kfree_skb(skb);
  }
  net_ratelimit_state.interval = saved_interval;
  tst_destroy(dev);
}

// A super-packet whose checksum was never set up, left whole by its
// protocol's segmentation (the device would segment it), is still a bad
// offload: the warning is given although nothing was segmented.
struct skbuff *leave_whole(struct skbuff *, u64) { return nullptr; }
void t_bad_offload_unsegmented(struct ktest *t) {
  struct net_device *dev = tst_create();
  KT_ASSERT_TRUE(t, dev != nullptr);
  static struct packet_offload whole;
  whole.proto_type = eth_proto(0x88b5);  // a local experimental type
  whole.segment_fn = leave_whole;
  dev_add_offload(&whole);
  struct skbuff *skb = tst_frame(dev, 0x88b5, 3000);
  KT_ASSERT_TRUE(t, skb != nullptr);
  skb->network_off = (u16)(skb->mac_off + 14);
  skb->ip_summed = CHECKSUM_NONE;
  skb_shinfo(skb)->gso_size = 1448;
  skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
  s32 saved_interval = net_ratelimit_state.interval;
  net_ratelimit_state.interval = 0;
  bad_offload_log.start();
  struct skbuff *segs = __skb_gso_segment(skb, NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_TSO, true);
  bad_offload_log.stop();
  net_ratelimit_state.interval = saved_interval;
  KT_EXPECT_TRUE(t, segs == nullptr);
  KT_EXPECT_TRUE(t, bad_offload_log.has("caps=("));
  dev_remove_offload(&whole);
  skb_shinfo(skb)->gso_size = 0;
  kfree_skb(skb);
  tst_destroy(dev);
}

// An SCTP CRC32c the device cannot compute is completed in software: 32
// zero bytes from the checksum start give the CRC 0x8a9136aa, stored
// little-endian in the field 8 bytes after the start.
void t_crc32c_help(struct ktest *t) {
  struct net_device *dev = tst_create();
  KT_ASSERT_TRUE(t, dev != nullptr);
  static const u8 want[4] = {0xaa, 0x36, 0x91, 0x8a};
  const struct {
    u8 ip_summed;
    bool gso;
    netdev_features_t features;
    bool filled;
  } cases[] = {
      {CHECKSUM_PARTIAL, false, 0, true},
      {CHECKSUM_PARTIAL, false, NETIF_F_SCTP_CRC, false},  // the device does it
      {CHECKSUM_NONE, false, 0, false},                    // nothing pending
      {CHECKSUM_PARTIAL, true, 0, false},                  // segmentation completes it
  };
  for (const auto &c : cases) {
    struct skbuff *skb = tst_frame(dev, ETH_P_IP, 40);
    memset(skb->data, 0, 40);
    skb->ip_summed = c.ip_summed;
    skb->csum_is_crc32c = 1;
    skb->csum_begin_off = (u16)(skb_headroom(skb) + 8);
    if (c.gso) skb_shinfo(skb)->gso_size = 100;
    int r = skb_csum_hwoffload_help(skb, c.features);
    bool filled = !memcmp(skb->data + 16, want, 4);
    if (r || filled != c.filled || (c.filled && (skb->ip_summed != CHECKSUM_NONE || skb->csum_is_crc32c)))
      KT_FAIL(t, "case %d: %d, field %02x%02x%02x%02x", (int)(&c - cases), r, skb->data[16], skb->data[17],
              skb->data[18], skb->data[19]);
    skb_shinfo(skb)->gso_size = 0;
    kfree_skb(skb);
  }
  tst_destroy(dev);
}

// A TCP super-packet from an untrusted source: its segment count is
// recomputed and the qdisc length counts every segment's headers.
void t_superpacket_length(struct ktest *t) {
  struct net_device *dev = tst_create();
  KT_ASSERT_TRUE(t, dev != nullptr);
  dev->features |= NETIF_F_TSO | NETIF_F_GSO_ROBUST;
  KT_EXPECT_EQ(t, tst_open(dev), 0);
  struct skbuff *skb = tst_frame(dev, ETH_P_IP, 3000);
  KT_ASSERT_TRUE(t, skb != nullptr);
  memset(skb->data, 0, 60);
  skb->network_off = (u16)(skb->mac_off + 14);
  skb->transport_off = (u16)(skb->mac_off + 34);
  skb->data[14 + 6] = 0x40;   // don't fragment
  skb->data[34 + 12] = 0x50;  // a 20-byte TCP header
  skb->ip_summed = CHECKSUM_UNNECESSARY;
  skb_shinfo(skb)->gso_size = 1448;
  skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4 | SKB_GSO_DODGY;
  skb_shinfo(skb)->gso_segs = 0;
  KT_EXPECT_EQ(t, dev_queue_xmit(skb), 0);
  KT_EXPECT_EQ(t, tst(dev)->last_cb0, 3108u);
  KT_EXPECT_EQ(t, tst(dev)->last_len, 3000u);
  tst_destroy(dev);
}

// A tag the device cannot insert is written into the frame.
void t_vlan_insert(struct ktest *t) {
  struct net_device *dev = tst_create();
  KT_ASSERT_TRUE(t, dev != nullptr);
  KT_EXPECT_EQ(t, tst_open(dev), 0);
  struct skbuff *skb = tst_frame(dev, ETH_P_IP, 60);
  for (unsigned int i = 0; i < 14; i++) skb->data[i] = (u8)(i + 1);
  skb->vlan_tag_present = 1;
  skb->vlan_tpid = eth_proto(ETH_P_8021Q);
  skb->vlan_tag = 0x2005;
  KT_EXPECT_EQ(t, dev_queue_xmit(skb), 0);
  const u8 expect[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x81, 0x00, 0x20, 0x05};
  KT_EXPECT_EQ(t, memcmp(tst(dev)->last_head, expect, 16), 0);
  KT_EXPECT_EQ(t, tst(dev)->last_len, 64u);
  KT_EXPECT_EQ(t, tst(dev)->last_protocol, eth_proto(ETH_P_8021Q));
  tst_destroy(dev);
}

// Stacked VLAN headers: seven are walked, an eighth makes the protocol 0.
void t_vlan_stack_depth(struct ktest *t) {
  for (int tags = 7; tags <= 8; tags++) {
    struct skbuff *skb = tst_frame(nullptr, ETH_P_8021Q, 14 + 4 * tags + 20);
    skb->link_hdr_len = 0;
    for (int i = 0; i < tags; i++) {
      u16 next = i + 1 < tags ? ETH_P_8021Q : ETH_P_IP;
      skb->data[14 + 4 * i + 2] = (u8)(next >> 8);
      skb->data[14 + 4 * i + 3] = (u8)next;
    }
    int depth = 0;
    __be16 type = frame_network_protocol(skb, &depth);
    if (tags == 7) {
      KT_EXPECT_EQ(t, type, eth_proto(ETH_P_IP));
      KT_EXPECT_EQ(t, depth, 14 + 4 * 7);
    } else {
      KT_EXPECT_EQ(t, type, 0);
    }
    kfree_skb(skb);
  }
}

unsigned int outgoing_seen, outgoing_pkttype;
// Counts the IPv4 frames the case sends (an opened device may send IPv6 listener reports meanwhile).
int rx_outgoing(struct skbuff *skb, struct net_device *, struct rx_protocol_handler *, struct net_device *) {
  if (skb->protocol != eth_proto(ETH_P_IP)) {
    kfree_skb(skb);
    return 0;
  }
  outgoing_seen++;
  outgoing_pkttype = skb->pkttype;
  kfree_skb(skb);
  return 0;
}

// Taps get a copy of every sent frame, marked outgoing, unless they skip them.
void t_outgoing_taps(struct ktest *t) {
  struct net_device *dev = tst_create();
  KT_ASSERT_TRUE(t, dev != nullptr);
  KT_EXPECT_EQ(t, tst_open(dev), 0);
  static struct rx_protocol_handler tap, skipper;
  tap = {};
  skipper = {};
  tap.proto_type = skipper.proto_type = eth_proto(ETH_P_ALL);
  tap.receive_fn = skipper.receive_fn = rx_outgoing;
  skipper.skip_outgoing = true;
  dev_add_pack(&tap);
  dev_add_pack(&skipper);
  outgoing_seen = 0;
  unsigned int sent_before = tst(dev)->xmit_count;
  KT_EXPECT_EQ(t, dev_queue_xmit(tst_frame(dev, ETH_P_IP, 60)), 0);
  KT_EXPECT_EQ(t, outgoing_seen, 1u);
  KT_EXPECT_EQ(t, outgoing_pkttype, (unsigned int)PACKET_OUTGOING);
  KT_EXPECT_TRUE(t, tst(dev)->xmit_count > sent_before);
  dev_remove_pack(&tap);
  dev_remove_pack(&skipper);
  tst_destroy(dev);
}

// Taps of packet sockets, with a socket pointer and a match operation or
// not: a tap belongs to the sending socket when both the tap and the frame
// have a socket and either the match says so or the sockets are the same.
struct sock sender_sk, other_sk;
struct rx_protocol_handler owned_taps[7];
unsigned int owned_copies[7];
bool owns(struct rx_protocol_handler *, struct sock *) { return true; }
bool owns_not(struct rx_protocol_handler *, struct sock *) { return false; }
int rx_owned(struct skbuff *skb, struct net_device *, struct rx_protocol_handler *pt, struct net_device *) {
  if (skb->protocol == eth_proto(ETH_P_IP)) owned_copies[pt - owned_taps]++;
  kfree_skb(skb);
  return 0;
}

// The sender's own taps get no copy of what it sends; the others do.
void t_outgoing_taps_of_sender(struct ktest *t) {
  struct net_device *dev = tst_create();
  KT_ASSERT_TRUE(t, dev != nullptr);
  KT_EXPECT_EQ(t, tst_open(dev), 0);
  using match_fn = bool (*)(struct rx_protocol_handler *, struct sock *);
  const struct {
    const char *what;
    struct sock *owner;
    match_fn match;
    unsigned int copies;
  } rows[] = {
      {"no socket", nullptr, nullptr, 1},
      {"the sender's socket", &sender_sk, nullptr, 0},
      {"the sender's socket, the match says no", &sender_sk, owns_not, 0},
      {"another socket, the match says it owns the sender", &other_sk, owns, 0},
      {"another socket, the match says no", &other_sk, owns_not, 1},
      {"no socket, the match says it owns the sender", nullptr, owns, 1},
      {"another socket", &other_sk, nullptr, 1},
  };
  static_assert(sizeof(rows) / sizeof(rows[0]) == sizeof(owned_taps) / sizeof(owned_taps[0]), "a tap per row");
  for (unsigned int i = 0; i < 7; i++) {
    owned_taps[i] = {};
    owned_taps[i].proto_type = eth_proto(ETH_P_ALL);
    owned_taps[i].receive_fn = rx_owned;
    owned_taps[i].owner_socket = rows[i].owner;
    owned_taps[i].owner_match_fn = rows[i].match;
    owned_copies[i] = 0;
    dev_add_pack(&owned_taps[i]);
  }
  struct skbuff *skb = tst_frame(dev, ETH_P_IP, 60);
  KT_ASSERT_TRUE(t, skb != nullptr);
  skb->sk = &sender_sk;
  KT_EXPECT_EQ(t, dev_queue_xmit(skb), 0);
  for (unsigned int i = 0; i < 7; i++) {
    int failures = t->failures;
    KT_EXPECT_EQ(t, owned_copies[i], rows[i].copies);
    if (t->failures != failures) ktest_note("the case above: a tap with %s", rows[i].what);
  }
  // A frame without a socket reaches every tap.
  for (unsigned int &n : owned_copies) n = 0;
  KT_EXPECT_EQ(t, dev_queue_xmit(tst_frame(dev, ETH_P_IP, 60)), 0);
  for (unsigned int n : owned_copies) KT_EXPECT_EQ(t, n, 1u);
  for (auto &tap : owned_taps) dev_remove_pack(&tap);
  tst_destroy(dev);
}

unsigned int destructed;

// Buffers released in interrupt context wait for softirq 2.
void t_completed_buffers(struct ktest *t) {
  struct skbuff *skb = tst_frame(nullptr, ETH_P_IP, 60);
  skb->destructor = [](struct skbuff *) { destructed++; };
  destructed = 0;
  local_bh_disable();
  unsigned long flags;
  local_irq_save(flags);
  dev_consume_skb_any(skb);
  local_irq_restore(flags);
  bool queued = softnet_state.completed_buffers == skb;
  unsigned int before = destructed;
  local_bh_enable();
  for (int i = 0; i < 100 && !destructed; i++) msleep(1);
  KT_EXPECT_TRUE(t, queued);
  KT_EXPECT_EQ(t, before, 0u);
  KT_EXPECT_EQ(t, destructed, 1u);
  KT_EXPECT_TRUE(t, softnet_state.completed_buffers == nullptr);
}

struct packet_offload po_a, po_b, po_c;

void t_offload_order(struct ktest *t) {
  po_a = {};
  po_b = {};
  po_c = {};
  po_a.priority = 10;
  po_b.priority = 20;
  po_c.priority = 10;
  dev_add_offload(&po_b);
  dev_add_offload(&po_a);
  dev_add_offload(&po_c);
  struct packet_offload *order[3] = {}, *p;
  unsigned int n = 0;
  list_for_each_entry(p, &offload_list, registry_link) {
    if (n < 3 && (p == &po_a || p == &po_b || p == &po_c)) order[n++] = p;
  }
  KT_EXPECT_TRUE(t, order[0] == &po_a && order[1] == &po_c && order[2] == &po_b);
  dev_remove_offload(&po_a);
  dev_remove_offload(&po_b);
  dev_remove_offload(&po_c);
  ktest_capture_buffer<512> cap;
  cap.start();
  dev_remove_offload(&po_c);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("dev_remove_offload: "));
}

// ---- receive ----

struct seen {
  unsigned int calls;
  unsigned int refs_at_call[4];
  unsigned int order[4];
};
struct seen seen_a, seen_b, seen_tap;
unsigned int call_seq;

int rx_record(struct seen *s, struct skbuff *skb) {
  if (s->calls < 4) {
    s->refs_at_call[s->calls] = refcount_read(&skb->refs);
    s->order[s->calls] = ++call_seq;
  }
  s->calls++;
  kfree_skb(skb);
  return NET_RX_SUCCESS;
}
int rx_a(struct skbuff *skb, struct net_device *, struct rx_protocol_handler *, struct net_device *) {
  return rx_record(&seen_a, skb);
}
int rx_b(struct skbuff *skb, struct net_device *, struct rx_protocol_handler *, struct net_device *) {
  return rx_record(&seen_b, skb);
}
int rx_tap(struct skbuff *skb, struct net_device *, struct rx_protocol_handler *, struct net_device *) {
  return rx_record(&seen_tap, skb);
}

inline constexpr u16 TEST_PROTO = 0x88b5;

void t_dispatch(struct ktest *t) {
  struct net_device *dev = tst_create();
  KT_ASSERT_TRUE(t, dev != nullptr);
  static struct rx_protocol_handler a, b, tap;
  a = {};
  b = {};
  tap = {};
  a.proto_type = b.proto_type = eth_proto(TEST_PROTO);
  a.receive_fn = rx_a;
  b.receive_fn = rx_b;
  tap.proto_type = eth_proto(ETH_P_ALL);
  tap.bound_dev = dev;
  tap.receive_fn = rx_tap;
  dev_add_pack(&a);
  dev_add_pack(&b);
  dev_add_pack(&tap);
  seen_a = seen_b = seen_tap = {};
  call_seq = 0;
  KT_EXPECT_EQ(t, netif_receive_skb(tst_frame(dev, TEST_PROTO, 60)), NET_RX_SUCCESS);
  // The tap and the newest handler get a reference each; the handler added
  // first is visited last and called directly with the frame's own.
  KT_EXPECT_EQ(t, seen_tap.calls, 1u);
  KT_EXPECT_EQ(t, seen_b.calls, 1u);
  KT_EXPECT_EQ(t, seen_a.calls, 1u);
  KT_EXPECT_EQ(t, seen_tap.order[0], 1u);
  KT_EXPECT_EQ(t, seen_b.order[0], 2u);
  KT_EXPECT_EQ(t, seen_a.order[0], 3u);
  KT_EXPECT_EQ(t, seen_b.refs_at_call[0], 2u);
  KT_EXPECT_EQ(t, seen_a.refs_at_call[0], 1u);
  // An exact-match receive handler skips the any-device handlers.
  rtnl_lock();
  KT_EXPECT_EQ(t, netdev_rx_handler_register(dev, [](struct skbuff **) { return (int)RX_HANDLER_EXACT; }, nullptr),
               0);
  KT_EXPECT_EQ(t, netdev_rx_handler_register(dev, [](struct skbuff **) { return (int)RX_HANDLER_PASS; }, nullptr),
               -EBUSY);
  rtnl_unlock();
  __dev_remove_pack(&tap);
  unsigned long nohandler = dev->core_rx_nohandler, dropped = dev->core_rx_dropped;
  KT_EXPECT_EQ(t, netif_receive_skb(tst_frame(dev, TEST_PROTO, 60)), NET_RX_DROP);
  KT_EXPECT_EQ(t, dev->core_rx_nohandler, nohandler + 1);
  KT_EXPECT_EQ(t, dev->core_rx_dropped, dropped);
  rtnl_lock();
  netdev_rx_handler_unregister(dev);
  rtnl_unlock();
  dev_remove_pack(&a);
  dev_remove_pack(&b);
  // Nobody wants the frame now.
  KT_EXPECT_EQ(t, netif_receive_skb(tst_frame(dev, TEST_PROTO, 60)), NET_RX_DROP);
  KT_EXPECT_EQ(t, dev->core_rx_dropped, dropped + 1);
  ktest_capture_buffer<512> cap;
  cap.start();
  __dev_remove_pack(&a);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("dev_remove_pack: "));
  KT_EXPECT_TRUE(t, cap.has(" not found"));
  tst_destroy(dev);
}

// Netfilter hooks at a device's ingress, registered as netdev hook 0 or as
// inet hook 5, see the frame after the taps and before the handlers of its
// protocol: accept lets it on, drop frees it, stolen leaves it to the hook.
unsigned int ingress_verdict, ingress_calls;
unsigned int ingress_hook(void *, struct skbuff *skb, const struct nf_hook_state *state) {
  ingress_calls++;
  if (state->hook != NF_NETDEV_INGRESS || state->pf != NFPROTO_NETDEV || state->in != skb->dev) return NF_ACCEPT;
  if (ingress_verdict == NF_STOLEN) kfree_skb(skb);
  return ingress_verdict;
}

void t_netfilter_ingress(struct ktest *t) {
  struct net_device *dev = tst_create(), *other = tst_create();
  KT_ASSERT_TRUE(t, dev && other);
  static struct rx_protocol_handler a, tap;
  a = {};
  tap = {};
  a.proto_type = eth_proto(TEST_PROTO);
  a.receive_fn = rx_a;
  tap.proto_type = eth_proto(ETH_P_ALL);
  tap.bound_dev = dev;
  tap.receive_fn = rx_tap;
  dev_add_pack(&a);
  dev_add_pack(&tap);
  static const struct {
    u8 pf;
    unsigned int hook;
    unsigned int verdict;
    bool on_other;  // registered on another device: this one's frames pass
  } cases[] = {
      {NFPROTO_NETDEV, NF_NETDEV_INGRESS, NF_DROP, false}, {NFPROTO_INET, NF_INET_INGRESS, NF_DROP, false},
      {NFPROTO_NETDEV, NF_NETDEV_INGRESS, NF_STOLEN, false}, {NFPROTO_INET, NF_INET_INGRESS, NF_ACCEPT, false},
      {NFPROTO_NETDEV, NF_NETDEV_INGRESS, NF_DROP, true},
  };
  for (const auto &c : cases) {
    struct nf_hook_ops ops = {};
    ops.hook = ingress_hook;
    ops.pf = c.pf;
    ops.hooknum = c.hook;
    ops.dev = c.on_other ? other : dev;
    KT_ASSERT_EQ(t, nf_register_net_hook(&init_net, &ops), 0);
    KT_EXPECT_TRUE(t, net_tc_ingress_wanted());
    ingress_verdict = c.verdict;
    ingress_calls = 0;
    seen_a = seen_tap = {};
    bool passes = c.on_other || c.verdict == NF_ACCEPT;
    unsigned long dropped = dev->core_rx_dropped;
    netif_receive_skb(tst_frame(dev, TEST_PROTO, 60));
    if (!KT_EXPECT_EQ(t, seen_a.calls, passes ? 1u : 0u)) KT_FAIL(t, "pf %u verdict %u", c.pf, c.verdict);
    KT_EXPECT_EQ(t, ingress_calls, c.on_other ? 0u : 1u);
    KT_EXPECT_EQ(t, seen_tap.calls, 1u);
    // A frame a hook refused is no frame without a handler.
    KT_EXPECT_EQ(t, dev->core_rx_dropped, dropped);
    nf_unregister_net_hook(&init_net, &ops);
    KT_EXPECT_FALSE(t, net_tc_ingress_wanted());
  }
  dev_remove_pack(&tap);
  dev_remove_pack(&a);
  tst_destroy(other);
  tst_destroy(dev);
}

// The filters a classifier-only qdisc publishes on a device for the
// traffic-control hooks: a test classifier that answers a set verdict and
// class.  The transmit path runs them before the queue, the receive path
// after the taps; their verdicts let the frame on (with its class), drop it
// (counted), take it, or hand it to the redirect a program chose.
int hook_verdict;
u32 hook_classid;
unsigned int hook_calls;
bool hook_saw_ingress;
int hook_classify(struct skbuff *skb, const struct tcf_proto *, struct tcf_result *res) {
  hook_calls++;
  hook_saw_ingress = skb->at_tc_ingress;
  res->classid = hook_classid;
  // A consuming classifier keeps the frame (here: frees it itself).
  if (hook_verdict == TC_ACT_CONSUMED) kfree_skb(skb);
  return hook_verdict;
}

struct tc_hook_fixture {
  struct tcf_proto tp;
  struct Qdisc q;
  struct gnet_stats_basic bstats;
  struct gnet_stats_queue qstats;
  struct mini_Qdisc_pair pair;
};
struct tc_hook_fixture tc_hook;

// Publishes the test filter in the device's place, as such a qdisc does.
void tc_hook_publish(struct mini_Qdisc **place) {
  tc_hook = {};
  tc_hook.tp.classify = hook_classify;
  tc_hook.tp.protocol = ETH_P_ALL_BE;
  tc_hook.q.cpu_bstats = &tc_hook.bstats;
  tc_hook.q.cpu_qstats = &tc_hook.qstats;
  mini_qdisc_pair_init(&tc_hook.pair, &tc_hook.q, place);
  mini_qdisc_pair_swap(&tc_hook.pair, &tc_hook.tp);
}

struct hook_row {
  const char *name;
  int verdict;
  bool passes;      // the frame goes on (to the driver, or to the handler)
  bool redirected;  // it reached the redirect's device
  u32 drops;
};
const hook_row hook_rows[] = {
    {"ok", TC_ACT_OK, true, false, 0},
    {"no match", TC_ACT_UNSPEC, true, false, 0},
    {"pipe", TC_ACT_PIPE, true, false, 0},
    {"shot", TC_ACT_SHOT, false, false, 1},
    {"stolen", TC_ACT_STOLEN, false, false, 0},
    {"queued", TC_ACT_QUEUED, false, false, 0},
    {"trap", TC_ACT_TRAP, false, false, 0},
    {"redirect", TC_ACT_REDIRECT, false, true, 0},
};

void t_tc_egress(struct ktest *t) {
  struct net_device *dev = tst_create(), *other = tst_create();
  KT_ASSERT_TRUE(t, dev && other);
  tst_open_quiet(dev);
  tst_open_quiet(other);
  tc_hook_publish(&dev->tc_egress_filters);
  // Published but not counted in: the transmit path does not look.
  hook_calls = 0;
  KT_EXPECT_EQ(t, dev_queue_xmit(tst_frame(dev, ETH_P_IP, 60)), 0);
  KT_EXPECT_EQ(t, hook_calls, 0u);
  net_inc_egress_queue();
  for (const hook_row &r : hook_rows) {
    int failures = t->failures;
    hook_verdict = r.verdict;
    hook_classid = 0x10005;
    hook_calls = 0;
    bpf_redirect_info.tgt_index = (u32)other->ifindex;
    bpf_redirect_info.flags = 0;
    unsigned int sent = tst(dev)->xmit_count, elsewhere = tst(other)->xmit_count;
    u64 bytes = tc_hook.bstats.bytes, packets = tc_hook.bstats.packets;
    u32 drops = tc_hook.qstats.drops;
    tst(dev)->last_tc_index = 0;
    int rc = dev_queue_xmit(tst_frame(dev, ETH_P_IP, 60));
    KT_EXPECT_EQ(t, rc, r.verdict == TC_ACT_SHOT ? NET_XMIT_DROP : NET_XMIT_SUCCESS);
    KT_EXPECT_EQ(t, hook_calls, 1u);
    KT_EXPECT_FALSE(t, hook_saw_ingress);
    KT_EXPECT_EQ(t, tst(dev)->xmit_count, sent + (r.passes ? 1u : 0u));
    KT_EXPECT_EQ(t, tst(other)->xmit_count, elsewhere + (r.redirected ? 1u : 0u));
    if (r.verdict == TC_ACT_OK) KT_EXPECT_EQ(t, tst(dev)->last_tc_index, 5u);
    KT_EXPECT_EQ(t, tc_hook.bstats.bytes, bytes + 60);
    KT_EXPECT_EQ(t, tc_hook.bstats.packets, packets + 1);
    KT_EXPECT_EQ(t, tc_hook.qstats.drops, drops + r.drops);
    if (t->failures != failures) ktest_note("egress verdict: %s", r.name);
  }
  net_dec_egress_queue();
  mini_qdisc_pair_swap(&tc_hook.pair, nullptr);
  KT_EXPECT_TRUE(t, dev->tc_egress_filters == nullptr);
  tst_destroy(other);
  tst_destroy(dev);
}

u16 classed_index;
bool classed_at_ingress;
unsigned int classed_calls;
int rx_classed(struct skbuff *skb, struct net_device *, struct rx_protocol_handler *, struct net_device *) {
  classed_calls++;
  classed_index = skb->tc_class_index;
  classed_at_ingress = skb->at_tc_ingress;
  kfree_skb(skb);
  return NET_RX_SUCCESS;
}

void t_tc_ingress(struct ktest *t) {
  struct net_device *dev = tst_create(), *other = tst_create();
  KT_ASSERT_TRUE(t, dev && other);
  tst_open_quiet(dev);
  tst_open_quiet(other);
  static struct rx_protocol_handler a, tap;
  a = {};
  tap = {};
  a.proto_type = eth_proto(TEST_PROTO);
  a.receive_fn = rx_classed;
  tap.proto_type = eth_proto(ETH_P_ALL);
  tap.bound_dev = dev;
  tap.receive_fn = rx_tap;
  dev_add_pack(&a);
  dev_add_pack(&tap);
  tc_hook_publish(&dev->tc_ingress_filters);
  // A received frame with its 14-byte link header pulled.
  auto frame = [&]() {
    struct skbuff *skb = tst_frame(dev, TEST_PROTO, 74);
    if (skb) skb_pull(skb, 14);
    return skb;
  };
  hook_calls = classed_calls = 0;
  netif_receive_skb(frame());
  KT_EXPECT_EQ(t, hook_calls, 0u);
  KT_EXPECT_EQ(t, classed_calls, 1u);
  net_inc_ingress_queue();
  hook_row rows[sizeof(hook_rows) / sizeof(hook_rows[0]) + 1];
  memcpy(rows, hook_rows, sizeof(hook_rows));
  rows[sizeof(hook_rows) / sizeof(hook_rows[0])] = {"consumed", TC_ACT_CONSUMED, false, false, 0};
  for (const hook_row &r : rows) {
    int failures = t->failures;
    hook_verdict = r.verdict;
    hook_classid = 0x10007;
    hook_calls = classed_calls = 0;
    classed_index = 0;
    seen_tap = {};
    bpf_redirect_info.tgt_index = (u32)other->ifindex;
    bpf_redirect_info.flags = 0;
    unsigned int elsewhere = tst(other)->xmit_count;
    unsigned long dropped = dev->core_rx_dropped;
    u64 bytes = tc_hook.bstats.bytes;
    u32 drops = tc_hook.qstats.drops;
    netif_receive_skb(frame());
    KT_EXPECT_EQ(t, seen_tap.calls, 1u);
    KT_EXPECT_EQ(t, hook_calls, 1u);
    KT_EXPECT_TRUE(t, hook_saw_ingress);
    KT_EXPECT_EQ(t, classed_calls, r.passes ? 1u : 0u);
    if (r.verdict == TC_ACT_OK) {
      KT_EXPECT_EQ(t, classed_index, 7u);
      KT_EXPECT_TRUE(t, classed_at_ingress);
    }
    // Sent on with its link header in front again.
    KT_EXPECT_EQ(t, tst(other)->xmit_count, elsewhere + (r.redirected ? 1u : 0u));
    if (r.redirected) KT_EXPECT_EQ(t, tst(other)->last_len, 74u);
    KT_EXPECT_EQ(t, tc_hook.bstats.bytes, bytes + 60);
    KT_EXPECT_EQ(t, tc_hook.qstats.drops, drops + r.drops);
    // A frame a filter took is no frame without a handler.
    KT_EXPECT_EQ(t, dev->core_rx_dropped, dropped);
    if (t->failures != failures) ktest_note("ingress verdict: %s", r.name);
  }
  net_dec_ingress_queue();
  mini_qdisc_pair_swap(&tc_hook.pair, nullptr);
  dev_remove_pack(&tap);
  dev_remove_pack(&a);
  tst_destroy(other);
  tst_destroy(dev);
}

u8 tag_pkttype;
bool tag_left;
int rx_tagged(struct skbuff *skb, struct net_device *, struct rx_protocol_handler *, struct net_device *) {
  tag_pkttype = skb->pkttype;
  tag_left = skb->vlan_tag_present;
  kfree_skb(skb);
  return NET_RX_SUCCESS;
}

unsigned int reserve_seen[8], reserve_calls;
int rx_reserve(struct skbuff *skb, struct net_device *, struct rx_protocol_handler *, struct net_device *) {
  if (reserve_calls < 8) reserve_seen[reserve_calls] = current_task->flags & PF_MEMALLOC;
  reserve_calls++;
  kfree_skb(skb);
  return NET_RX_SUCCESS;
}

// While some socket uses the memory reserves, frames from the reserves are
// received with the task's reserve flag set, alone or in a list, and only
// the protocols that may use the reserves get them.
void t_reserve_frames(struct ktest *t) {
  struct net_device *dev = tst_create();
  KT_ASSERT_TRUE(t, dev != nullptr);
  static struct rx_protocol_handler h;
  h = {};
  h.proto_type = eth_proto(ETH_P_IP);
  h.receive_fn = rx_reserve;
  dev_add_pack(&h);
  atomic_inc(&memalloc_socks_key.enabled);
  const unsigned int before = current_task->flags & PF_MEMALLOC;
  reserve_calls = 0;
  struct skbuff *one = tst_frame(dev, ETH_P_IP, 60);
  KT_ASSERT_TRUE(t, one != nullptr);
  one->from_reserves = 1;
  local_bh_disable();
  netif_receive_skb(one);
  local_bh_enable();

  struct {
    u16 proto;
    bool reserves;
  } const frames[] = {{ETH_P_IP, true}, {ETH_P_IP, true}, {ETH_P_IP, false}, {TEST_PROTO, true}, {ETH_P_IP, true}};
  LIST_HEAD(list);
  for (const auto &f : frames) {
    struct skbuff *skb = tst_frame(dev, f.proto, 60);
    KT_ASSERT_TRUE(t, skb != nullptr);
    skb->from_reserves = f.reserves;
    list_add_tail(&skb->list_link, &list);
  }
  unsigned long dropped = dev->core_rx_dropped;
  local_bh_disable();
  netif_receive_skb_list(&list);
  local_bh_enable();
  atomic_dec(&memalloc_socks_key.enabled);
  dev_remove_pack(&h);
  KT_EXPECT_EQ(t, reserve_calls, 5u);
  const unsigned int want[] = {PF_MEMALLOC, PF_MEMALLOC, PF_MEMALLOC, 0, PF_MEMALLOC};
  for (unsigned int i = 0; i < 5; i++) KT_EXPECT_EQ(t, reserve_seen[i], want[i]);
  KT_EXPECT_EQ(t, dev->core_rx_dropped, dropped + 1);
  KT_EXPECT_EQ(t, current_task->flags & PF_MEMALLOC, before);
  tst_destroy(dev);
}

// A tag that no VLAN device took is dropped from the frame: one with a VLAN
// id makes the frame another host's, a priority tag (id 0) changes nothing.
void t_leftover_tag(struct ktest *t) {
  struct net_device *dev = tst_create();
  KT_ASSERT_TRUE(t, dev != nullptr);
  static struct rx_protocol_handler h;
  h = {};
  h.proto_type = eth_proto(TEST_PROTO);
  h.receive_fn = rx_tagged;
  dev_add_pack(&h);
  struct {
    u16 tag;
    u8 pkttype;
  } const cases[] = {{5, PACKET_OTHERHOST}, {0x2005, PACKET_OTHERHOST}, {0, PACKET_HOST}, {0x6000, PACKET_HOST}};
  for (const auto &c : cases) {
    struct skbuff *skb = tst_frame(dev, TEST_PROTO, 60);
    KT_ASSERT_TRUE(t, skb != nullptr);
    skb->vlan_tag_present = 1;
    skb->vlan_tag = c.tag;
    tag_pkttype = 0xff;
    tag_left = true;
    KT_EXPECT_EQ(t, netif_receive_skb(skb), NET_RX_SUCCESS);
    KT_EXPECT_EQ(t, tag_pkttype, c.pkttype);
    KT_EXPECT_FALSE(t, tag_left);
  }
  dev_remove_pack(&h);
  tst_destroy(dev);
}

unsigned int untag_tap_copies;
int rx_untag_tap(struct skbuff *skb, struct net_device *, struct rx_protocol_handler *, struct net_device *) {
  if (skb->protocol == eth_proto(TEST_PROTO)) untag_tap_copies++;
  kfree_skb(skb);
  return NET_RX_SUCCESS;
}

// A frame a tap was given, then handed round again by the device's receive
// handler as an 802.1Q frame whose tag is cut short: the tag cannot be
// moved out of band, the frame is freed, and the result is dropped, not
// the tap's success of the round before.
void t_untag_failure(struct ktest *t) {
  struct net_device *dev = tst_create();
  KT_ASSERT_TRUE(t, dev != nullptr);
  static struct rx_protocol_handler tap;
  tap = {};
  tap.proto_type = eth_proto(ETH_P_ALL);
  tap.receive_fn = rx_untag_tap;
  dev_add_pack(&tap);
  rtnl_lock();
  int reg = netdev_rx_handler_register(
      dev,
      [](struct skbuff **pskb) {
        struct skbuff *skb = *pskb;
        if (skb->protocol != eth_proto(TEST_PROTO)) return (int)RX_HANDLER_PASS;
        skb->protocol = eth_proto(ETH_P_8021Q);
        skb_trim(skb, 3);
        return (int)RX_HANDLER_ANOTHER;
      },
      nullptr);
  rtnl_unlock();
  KT_EXPECT_EQ(t, reg, 0);
  untag_tap_copies = 0;
  struct skbuff *skb = tst_frame(dev, TEST_PROTO, 60);
  KT_ASSERT_TRUE(t, skb != nullptr);
  KT_EXPECT_EQ(t, netif_receive_skb(skb), NET_RX_DROP);
  KT_EXPECT_EQ(t, untag_tap_copies, 1u);
  rtnl_lock();
  netdev_rx_handler_unregister(dev);
  rtnl_unlock();
  dev_remove_pack(&tap);
  tst_destroy(dev);
}

unsigned int list_sizes[4], list_calls;
void rx_list(struct list_head *head, struct rx_protocol_handler *, struct net_device *) {
  unsigned int n = 0;
  struct skbuff *skb, *next;
  list_for_each_entry_safe(skb, next, head, list_link) {
    list_del(&skb->list_link);
    kfree_skb(skb);
    n++;
  }
  if (list_calls < 4) list_sizes[list_calls] = n;
  list_calls++;
}

// A list of frames goes to each handler in runs: a handler with a list
// receive gets each run whole, others frame by frame; a frame nobody wants
// is dropped without ending the run around it.
void t_receive_list(struct ktest *t) {
  struct net_device *dev = tst_create();
  KT_ASSERT_TRUE(t, dev != nullptr);
  static struct rx_protocol_handler a, b;
  a = {};
  b = {};
  a.proto_type = eth_proto(TEST_PROTO);
  a.receive_fn = rx_a;
  a.receive_list_fn = rx_list;
  b.proto_type = eth_proto(TEST_PROTO + 1);
  b.receive_fn = rx_b;
  dev_add_pack(&a);
  dev_add_pack(&b);
  seen_a = seen_b = {};
  list_calls = 0;
  const u16 protos[] = {TEST_PROTO, TEST_PROTO, TEST_PROTO + 1, TEST_PROTO + 1, TEST_PROTO, TEST_PROTO + 2,
                        TEST_PROTO};
  LIST_HEAD(frames);
  for (u16 proto : protos) {
    struct skbuff *skb = tst_frame(dev, proto, 60);
    KT_ASSERT_TRUE(t, skb != nullptr);
    list_add_tail(&skb->list_link, &frames);
  }
  unsigned long dropped = dev->core_rx_dropped;
  local_bh_disable();
  netif_receive_skb_list(&frames);
  local_bh_enable();
  KT_EXPECT_EQ(t, list_calls, 2u);
  KT_EXPECT_EQ(t, list_sizes[0], 2u);
  KT_EXPECT_EQ(t, list_sizes[1], 2u);
  KT_EXPECT_EQ(t, seen_a.calls, 0u);
  KT_EXPECT_EQ(t, seen_b.calls, 2u);
  KT_EXPECT_EQ(t, dev->core_rx_dropped, dropped + 1);
  dev_remove_pack(&a);
  dev_remove_pack(&b);
  tst_destroy(dev);
}

void t_backlog_limit(struct ktest *t) {
  struct net_device *dev = tst_create();
  KT_ASSERT_TRUE(t, dev != nullptr);
  // A device that is not running refuses.
  KT_EXPECT_EQ(t, netif_rx(tst_frame(dev, TEST_PROTO, 60)), NET_RX_DROP);
  KT_EXPECT_EQ(t, tst_open(dev), 0);
  unsigned int dropped = softnet_state.dropped_count;
  unsigned long dev_dropped = dev->core_rx_dropped;
  int results[1002];
  local_bh_disable();
  for (int i = 0; i < 1002; i++) {
    struct skbuff *skb = tst_frame(dev, TEST_PROTO, 16);
    results[i] = skb ? netif_rx(skb) : -1;
  }
  u32 queued = skb_queue_len(&softnet_state.backlog_input);
  local_bh_enable();
  tst_drain();
  KT_EXPECT_EQ(t, results[999], NET_RX_SUCCESS);
  KT_EXPECT_EQ(t, results[1000], NET_RX_SUCCESS);
  KT_EXPECT_EQ(t, results[1001], NET_RX_DROP);
  KT_EXPECT_EQ(t, queued, 1001u);
  KT_EXPECT_EQ(t, softnet_state.dropped_count, dropped + 1);
  // The queued ones found no handler once polled.
  KT_EXPECT_EQ(t, dev->core_rx_dropped, dev_dropped + 1 + 1001);
  KT_EXPECT_EQ(t, skb_queue_len(&softnet_state.backlog_input), 0u);
  tst_destroy(dev);
}

unsigned int received_all;
int rx_count_received(struct skbuff *skb, struct net_device *, struct rx_protocol_handler *, struct net_device *) {
  if (skb->pkttype != PACKET_OUTGOING) received_all++;
  kfree_skb(skb);
  return NET_RX_SUCCESS;
}

// Frames sent on an open device that loops them back reach the handler
// through the backlog and the receive softirq, each counted as processed.
// Whatever else arrives meanwhile (the new device's own address
// configuration looped back, when a slow host lets its timers run) is
// counted too, and seen by a tap that counts every received frame.
void t_loop_through_softirqs(struct ktest *t) {
  struct net_device *dev = tst_create("tst%d", 0, tst_mode::loopback);
  KT_ASSERT_TRUE(t, dev != nullptr);
  KT_EXPECT_EQ(t, tst_open(dev), 0);
  static struct rx_protocol_handler h, all;
  h = {};
  h.proto_type = eth_proto(TEST_PROTO);
  h.receive_fn = rx_a;
  dev_add_pack(&h);
  all = {};
  all.proto_type = eth_proto(ETH_P_ALL);
  all.receive_fn = rx_count_received;
  dev_add_pack(&all);
  seen_a = {};
  // Both counts are read together, with no receive work in between.
  local_bh_disable();
  received_all = 0;
  const unsigned int processed = softnet_state.processed_count;
  local_bh_enable();
  for (int i = 0; i < 5; i++) KT_EXPECT_EQ(t, dev_queue_xmit(tst_frame(dev, TEST_PROTO, 100)), 0);
  tst_drain();
  local_bh_disable();
  const unsigned int received = received_all, processed_after = softnet_state.processed_count;
  local_bh_enable();
  KT_EXPECT_EQ(t, seen_a.calls, 5u);
  KT_EXPECT_GE(t, received, 5u);
  KT_EXPECT_EQ(t, processed_after, processed + received);
  dev_remove_pack(&all);
  dev_remove_pack(&h);
  tst_destroy(dev);
}

struct fwd_seen {
  unsigned int calls;
  u8 pkttype;
  bool skip_gro;
  __be16 protocol;
  u32 len, mark, priority;
  bool csum_ok;
  struct net_device *dev;
} fwd;
int rx_forwarded(struct skbuff *skb, struct net_device *, struct rx_protocol_handler *, struct net_device *) {
  fwd.calls++;
  fwd.pkttype = skb->pkttype;
  fwd.skip_gro = skb->skip_gro;
  fwd.protocol = skb->protocol;
  fwd.len = skb->len;
  fwd.mark = skb->mark;
  fwd.priority = skb->priority;
  fwd.dev = skb->dev;
  fwd.csum_ok = skb->ip_summed == CHECKSUM_COMPLETE &&
               csum_fold(skb->csum) == csum_fold(csum_partial(skb->data, (int)skb->len, 0));
  kfree_skb(skb);
  return NET_RX_SUCCESS;
}

// A virtual device hands frames to its peer: the peer classifies them as
// received Ethernet frames, with the sender's marks scrubbed and a complete
// checksum that no longer covers the link header; frames the peer cannot
// take are dropped.
void t_forward(struct ktest *t) {
  struct net_device *a = tst_create(), *b = tst_create();
  KT_ASSERT_TRUE(t, a && b);
  KT_EXPECT_EQ(t, tst_open(b), 0);
  memset(b->broadcast, 0xff, 6);
  b->hard_header_len = 14;
  static struct rx_protocol_handler hs[3];
  const u16 protos[3] = {TEST_PROTO, ETH_P_802_3, ETH_P_802_2};
  for (int i = 0; i < 3; i++) {
    hs[i] = {};
    hs[i].proto_type = eth_proto(protos[i]);
    hs[i].receive_fn = rx_forwarded;
    dev_add_pack(&hs[i]);
  }
  static const struct {
    u8 dst[6];
    u16 type;
    u8 first;  // first payload byte (and the second)
    u8 pkttype;
    bool skip_gro;
    u16 proto;
  } cases[] = {
      {{0x02, 0, 0, 0, 0, 1}, TEST_PROTO, 0, PACKET_HOST, false, TEST_PROTO},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, TEST_PROTO, 0, PACKET_BROADCAST, true, TEST_PROTO},
      {{0x01, 0x00, 0x5e, 0, 0, 1}, TEST_PROTO, 0, PACKET_MULTICAST, true, TEST_PROTO},
      {{0x02, 0, 0, 0, 0, 2}, TEST_PROTO, 0, PACKET_OTHERHOST, true, TEST_PROTO},
      {{0x02, 0, 0, 0, 0, 1}, 46, 0xff, PACKET_HOST, false, ETH_P_802_3},
      {{0x02, 0, 0, 0, 0, 1}, 46, 0x42, PACKET_HOST, false, ETH_P_802_2},
  };
  for (const auto &c : cases) {
    struct skbuff *skb = tst_frame(a, TEST_PROTO, 60);
    KT_ASSERT_TRUE(t, skb != nullptr);
    memcpy(skb->data, c.dst, 6);
    memcpy(skb->data + 6, a->address, 6);
    skb->data[12] = (u8)(c.type >> 8);
    skb->data[13] = (u8)c.type;
    skb->data[14] = skb->data[15] = c.first;
    skb->mark = 7;
    skb->priority = 3;
    skb->ip_summed = CHECKSUM_COMPLETE;
    skb->csum = csum_partial(skb->data, (int)skb->len, 0);
    fwd = {};
    KT_EXPECT_EQ(t, dev_forward_skb(b, skb), NET_RX_SUCCESS);
    tst_drain();
    KT_EXPECT_EQ(t, fwd.calls, 1u);
    KT_EXPECT_EQ(t, fwd.pkttype, c.pkttype);
    KT_EXPECT_EQ(t, fwd.skip_gro, c.skip_gro);
    KT_EXPECT_EQ(t, fwd.protocol, eth_proto(c.proto));
    KT_EXPECT_EQ(t, fwd.len, 46u);
    KT_EXPECT_EQ(t, fwd.mark, 0u);
    KT_EXPECT_EQ(t, fwd.priority, 0u);
    KT_EXPECT_TRUE(t, fwd.csum_ok);
    KT_EXPECT_TRUE(t, fwd.dev == b);
  }
  // Longer than the MTU, its header and a tag allow: dropped; so is any
  // frame for a peer that is down.
  unsigned long dropped = b->core_rx_dropped;
  fwd = {};
  const unsigned int lens[] = {1500 + 14 + 4, 1500 + 14 + 5};
  for (unsigned int len : lens) {
    struct skbuff *skb = tst_frame(a, TEST_PROTO, len);
    KT_ASSERT_TRUE(t, skb != nullptr);
    memcpy(skb->data, b->address, 6);
    skb->data[12] = (u8)(TEST_PROTO >> 8);
    skb->data[13] = (u8)TEST_PROTO;
    KT_EXPECT_EQ(t, dev_forward_skb(b, skb), len == 1518 ? NET_RX_SUCCESS : NET_RX_DROP);
  }
  KT_EXPECT_EQ(t, dev_forward_skb(a, tst_frame(a, TEST_PROTO, 60)), NET_RX_DROP);
  tst_drain();
  KT_EXPECT_EQ(t, fwd.calls, 1u);
  KT_EXPECT_EQ(t, b->core_rx_dropped, dropped + 1);
  KT_EXPECT_EQ(t, a->core_rx_dropped, 1u);
  for (auto &h : hs) dev_remove_pack(&h);
  tst_destroy(a);
  tst_destroy(b);
}

u8 looped_pkttype, looped_summed;
u32 looped_len;
int rx_looped(struct skbuff *skb, struct net_device *, struct rx_protocol_handler *, struct net_device *) {
  looped_pkttype = skb->pkttype;
  looped_summed = skb->ip_summed;
  looped_len = skb->len;
  kfree_skb(skb);
  return NET_RX_SUCCESS;
}

// A multicast copy looped back to this host arrives from its network
// header, marked looped back, its checksum taken as verified.  The call
// runs the receive work itself unless the softirq thread has taken it over
// (a busy guest), which the drain waits for.
void t_loopback_xmit(struct ktest *t) {
  struct net_device *dev = tst_create();
  KT_ASSERT_TRUE(t, dev != nullptr);
  KT_EXPECT_EQ(t, tst_open(dev), 0);
  static struct rx_protocol_handler h;
  h = {};
  h.proto_type = eth_proto(TEST_PROTO);
  h.receive_fn = rx_looped;
  dev_add_pack(&h);
  struct skbuff *skb = tst_frame(dev, TEST_PROTO, 60);
  KT_ASSERT_TRUE(t, skb != nullptr);
  skb_set_network_header(skb, 14);
  looped_pkttype = 0xff;
  ktest_capture_buffer<2048> cap;
  cap.start();
  KT_EXPECT_EQ(t, dev_loopback_xmit(&init_net, nullptr, skb), 0);
  tst_drain();
  cap.stop();
  KT_EXPECT_EQ(t, looped_pkttype, PACKET_LOOPBACK);
  KT_EXPECT_EQ(t, looped_summed, CHECKSUM_UNNECESSARY);
  KT_EXPECT_EQ(t, looped_len, 46u);
  // Without a route the sender is warned.
  KT_EXPECT_TRUE(t, cap.has("WARNING"));
  dev_remove_pack(&h);
  tst_destroy(dev);
}

// Sending past the queue: a device that is down or without carrier drops,
// a stopped queue or a busy driver leaves the frame with the caller.
void t_direct_xmit(struct ktest *t) {
  struct net_device *dev = tst_create();
  KT_ASSERT_TRUE(t, dev != nullptr);
  unsigned long dropped = dev->core_tx_dropped;
  KT_EXPECT_EQ(t, __dev_direct_xmit(tst_frame(dev, TEST_PROTO, 60), 0), NET_XMIT_DROP);
  KT_EXPECT_EQ(t, dev->core_tx_dropped, dropped + 1);
  KT_EXPECT_EQ(t, tst_open_quiet(dev), 0);
  KT_EXPECT_EQ(t, __dev_direct_xmit(tst_frame(dev, TEST_PROTO, 60), 0), NETDEV_TX_OK);
  KT_EXPECT_EQ(t, tst(dev)->xmit_count, 1u);
  struct skbuff *skb = tst_frame(dev, TEST_PROTO, 60);
  netif_tx_stop_queue(netdev_get_tx_queue(dev, 0));
  KT_EXPECT_EQ(t, __dev_direct_xmit(skb, 0), NETDEV_TX_BUSY);
  KT_EXPECT_EQ(t, tst(dev)->xmit_count, 1u);
  netif_tx_wake_queue(netdev_get_tx_queue(dev, 0));
  tst(dev)->mode = tst_mode::busy;
  KT_EXPECT_EQ(t, __dev_direct_xmit(skb, 0), NETDEV_TX_BUSY);
  KT_EXPECT_EQ(t, tst(dev)->xmit_count, 2u);
  kfree_skb(skb);
  tst(dev)->mode = tst_mode::record;
  rtnl_lock();
  netif_carrier_off(dev);
  rtnl_unlock();
  KT_EXPECT_EQ(t, __dev_direct_xmit(tst_frame(dev, TEST_PROTO, 60), 0), NET_XMIT_DROP);
  KT_EXPECT_EQ(t, dev->core_tx_dropped, dropped + 2);
  tst_destroy(dev);
}

// Generic XDP's transmit back out of the device: the buffer is freed there
// only when the driver did not take it (not called, or busy); a driver that
// took it and answered dropped or congested has consumed it already.
void t_xdp_transmit(struct ktest *t) {
  struct net_device *dev = tst_create();
  KT_ASSERT_TRUE(t, dev != nullptr);
  KT_ASSERT_EQ(t, tst_open(dev), 0);
  static const struct {
    tst_mode mode;
    bool stopped;
    unsigned int calls;
  } cases[] = {
      {tst_mode::record, false, 1}, {tst_mode::drop, false, 1}, {tst_mode::busy, false, 1}, {tst_mode::record, true, 0},
  };
  for (const auto &c : cases) {
    tst(dev)->mode = c.mode;
    tst(dev)->xmit_count = 0;
    if (c.stopped) netif_tx_stop_queue(netdev_get_tx_queue(dev, 0));
    struct skbuff *skb = tst_frame(dev, TEST_PROTO, 60);
    // Two references of the test's own: exactly one of the three goes.
    skb_get(skb);
    skb_get(skb);
    xdp_generic_transmit(skb, nullptr);
    if (c.stopped) netif_tx_wake_queue(netdev_get_tx_queue(dev, 0));
    KT_EXPECT_EQ(t, tst(dev)->xmit_count, c.calls);
    if (!KT_EXPECT_EQ(t, refcount_read(&skb->refs), 2u)) KT_FAIL(t, "mode %d stopped %d", (int)c.mode, c.stopped);
    while (refcount_read(&skb->refs) > 1) kfree_skb(skb);
    kfree_skb(skb);
    KT_EXPECT_EQ(t, netdev_get_tx_queue(dev, 0)->lock_owner_cpu, -1);
  }
  tst(dev)->mode = tst_mode::record;
  tst_destroy(dev);
}

// Frames still in the backlog for a device being unregistered are freed
// there, those of other devices stay.
void t_backlog_dying(struct ktest *t) {
  struct net_device *dying = tst_create(), *other = tst_create();
  KT_ASSERT_TRUE(t, dying && other);
  KT_EXPECT_EQ(t, tst_open(dying), 0);
  KT_EXPECT_EQ(t, tst_open(other), 0);
  static struct rx_protocol_handler h;
  h = {};
  h.proto_type = eth_proto(TEST_PROTO);
  h.receive_fn = rx_a;
  dev_add_pack(&h);
  seen_a = {};
  local_bh_disable();
  for (int i = 0; i < 3; i++) {
    netif_rx(tst_frame(dying, TEST_PROTO, 60));
    netif_rx(tst_frame(other, TEST_PROTO, 60));
  }
  u8 state = dying->reg_state;
  dying->reg_state = NETREG_UNREGISTERING;
  backlog_flush_dying();
  dying->reg_state = state;
  u32 left = skb_queue_len(&softnet_state.backlog_input);
  local_bh_enable();
  tst_drain();
  KT_EXPECT_EQ(t, left, 3u);
  KT_EXPECT_EQ(t, seen_a.calls, 3u);
  dev_remove_pack(&h);
  tst_destroy(dying);
  tst_destroy(other);
}

// ---- NAPI ----

int busy_poll(struct napi_instance *napi, int budget) { return budget; }
int idle_poll(struct napi_instance *napi, int budget) {
  napi_complete_done(napi, 0);
  return 0;
}

// One run of the receive softirq over seven instances of weight 64 that
// use all of it, the seventh scheduled by the first poll.  The run ends on
// the budget (300: after the fifth poll) or, with a time limit of 0, on the
// clock after the first; either way the unpolled instances go first, then
// those scheduled meanwhile, then the repolled ones.  The limit is otherwise
// set beyond reach: a loaded host can hold the guest up for the default
// 20 ms (2 ticks) between two polls, which would end the run on the clock.
void t_napi_budget(struct ktest *t) {
  struct napi_budget_case {
    unsigned int usecs;
    unsigned int expect[7];
  };
  static const napi_budget_case cases[] = {
      {INT_MAX, {5, 6, 0, 1, 2, 3, 4}},
      {0, {1, 2, 3, 4, 5, 6, 0}},
  };
  struct net_device *dev = tst_create();
  KT_ASSERT_TRUE(t, dev != nullptr);
  static struct napi_instance n[7];
  unsigned int usecs = netdev_budget_usecs;
  for (const napi_budget_case &c : cases) {
    for (struct napi_instance &i : n) {
      i = {};
      netif_napi_add(dev, &i, busy_poll, 64);
      napi_enable(&i);
    }
    netdev_budget_usecs = c.usecs;
    unsigned int squeezed = softnet_state.squeeze_count;
    local_bh_disable();
    for (int i = 0; i < 6; i++) napi_schedule(&n[i]);
    // The seventh is scheduled while the softirq runs.
    n[0].poll_fn = [](struct napi_instance *napi, int budget) {
      napi_schedule(&n[6]);
      return budget;
    };
    net_rx_softirq_action(nullptr);
    unsigned int order[8], count = 0;
    struct napi_instance *p;
    list_for_each_entry(p, &softnet_state.ready_napis, poll_link) {
      if (count < 8) order[count] = (unsigned int)(p - n);
      count++;
    }
    // Take them off again before the softirq may run.
    for (struct napi_instance &i : n) {
      if (!list_empty(&i.poll_link)) list_del_init(&i.poll_link);
    }
    local_bh_enable();
    netdev_budget_usecs = usecs;
    KT_EXPECT_EQ(t, softnet_state.squeeze_count, squeezed + 1);
    if (!KT_EXPECT_EQ(t, count, 7u)) KT_FAIL(t, "time limit %u us", c.usecs);
    for (unsigned int i = 0; i < 7 && i < count; i++)
      if (!KT_EXPECT_EQ(t, order[i], c.expect[i])) KT_FAIL(t, "time limit %u us, place %u", c.usecs, i);
    for (struct napi_instance &i : n) {
      napi_complete_done(&i, 0);
      napi_disable(&i);
      netif_napi_del(&i);
    }
  }
  tst_destroy(dev);
}

void t_napi_protocol(struct ktest *t) {
  struct net_device *dev = tst_create();
  KT_ASSERT_TRUE(t, dev != nullptr);
  static struct napi_instance n;
  n = {};
  ktest_capture_buffer<1024> cap;
  cap.start();
  netif_napi_add(dev, &n, idle_poll, 128);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("netif_napi_add() called with weight 128"));
  KT_EXPECT_EQ(t, n.weight, 128);
  KT_EXPECT_GE(t, n.busy_poll_id, MIN_NAPI_ID);
  KT_EXPECT_TRUE(t, dev_get_by_napi_id(n.busy_poll_id) == dev);
  // Added but not enabled: completion refuses.
  KT_EXPECT_FALSE(t, napi_complete_done(&n, 0));
  napi_enable(&n);
  local_bh_disable();
  KT_EXPECT_TRUE(t, napi_schedule_prep(&n));
  KT_EXPECT_FALSE(t, napi_schedule_prep(&n));
  KT_EXPECT_TRUE(t, n.napi_state & NAPIF_STATE_MISSED);
  // The missed request keeps it scheduled and queues it again.
  KT_EXPECT_FALSE(t, napi_complete_done(&n, 1));
  KT_EXPECT_TRUE(t, n.napi_state & NAPIF_STATE_SCHED);
  KT_EXPECT_FALSE(t, list_empty(&n.poll_link));
  list_del_init(&n.poll_link);
  KT_EXPECT_TRUE(t, napi_complete_done(&n, 1));
  KT_EXPECT_FALSE(t, n.napi_state & NAPIF_STATE_SCHED);

  // Deferred interrupts: two completions keep them off with the timer armed.
  dev->napi_defer_hard_irqs = 2;
  // A second: the timer must still be pending when the loop looks at it.
  dev->gro_flush_timeout = 1000000000;
  bool results[3];
  bool armed[3];
  const int work[3] = {1, 0, 0};
  for (int i = 0; i < 3; i++) {
    napi_schedule_prep(&n);
    results[i] = napi_complete_done(&n, work[i]);
    armed[i] = hrtimer_is_queued(&n.flush_timer);
    hrtimer_cancel(&n.flush_timer);
  }
  local_bh_enable();
  KT_EXPECT_FALSE(t, results[0]);
  KT_EXPECT_FALSE(t, results[1]);
  KT_EXPECT_TRUE(t, results[2]);
  KT_EXPECT_TRUE(t, armed[0] && armed[1] && !armed[2]);
  dev->napi_defer_hard_irqs = 0;
  napi_disable(&n);
  tst_destroy(dev);
}

int ring_pending;
unsigned int ring_polls;
int ring_budgets[8];
unsigned long ring_busy_work;  // frames taken by busy-poll steps
int ring_poll(struct napi_instance *napi, int budget) {
  if (ring_polls < 8) ring_budgets[ring_polls] = budget;
  ring_polls++;
  int work = ring_pending < budget ? ring_pending : budget;
  ring_pending -= work;
  if (napi->napi_state & NAPIF_STATE_BUSY_POLL) ring_busy_work += (unsigned long)work;
  if (work < budget) napi_complete_done(napi, work);
  return work;
}
unsigned int end_calls;
bool end_after_three(void *, unsigned long) { return ++end_calls >= 3; }

// A socket polling a ring itself: it takes the instance only when nobody
// has scheduled it, polls with 8 (counting the packets of each step in
// TcpExt's BusyPollRxPackets, not those of the leaving poll), and on
// leaving hands a ring that still has work back to the softirq.
void t_napi_busy_loop(struct ktest *t) {
  struct net_device *dev = tst_create();
  KT_ASSERT_TRUE(t, dev != nullptr);
  static struct napi_instance n;
  n = {};
  netif_napi_add(dev, &n, ring_poll, NAPI_POLL_WEIGHT);
  napi_enable(&n);
  // Scheduled by the driver: the busy poller keeps away.
  local_bh_disable();
  KT_EXPECT_TRUE(t, napi_schedule_prep(&n));
  ring_pending = 100;
  ring_polls = end_calls = 0;
  napi_busy_loop(n.busy_poll_id, end_after_three, nullptr);
  KT_EXPECT_EQ(t, ring_polls, 0u);
  KT_EXPECT_TRUE(t, napi_complete_done(&n, 0));
  local_bh_enable();

  unsigned long *busy_rx = &inet_net_defaults(dev_net(dev))->mib.ext[TCPEXT_BUSYPOLLRXPACKETS];
  unsigned long before = *busy_rx;
  end_calls = 0;
  ring_busy_work = 0;
  napi_busy_loop(n.busy_poll_id, end_after_three, nullptr);
  KT_EXPECT_GE(t, ring_busy_work, 8ul);
  KT_EXPECT_EQ(t, *busy_rx - before, ring_busy_work);
  // Three steps and the last poll on leaving, 8 each (32 frames); that one
  // used all 8, so the softirq finished the ring (on the softirq thread when
  // its time ran out on a slow machine).
  for (int i = 0; i < 2000 && (READ_ONCE(n.napi_state) & NAPIF_STATE_SCHED); i++) msleep(1);
  KT_EXPECT_GE(t, ring_polls, 3u);
  KT_EXPECT_EQ(t, ring_budgets[0], 8);
  KT_EXPECT_EQ(t, ring_pending, 0);
  KT_EXPECT_FALSE(t, n.napi_state & (NAPIF_STATE_BUSY_POLL | NAPIF_STATE_SCHED));
  // Without an end test, one step and the leaving poll; an unknown id is nothing.
  ring_pending = 4;
  ring_polls = 0;
  before = *busy_rx;
  napi_busy_loop(n.busy_poll_id, nullptr, nullptr);
  KT_EXPECT_EQ(t, ring_polls, 2u);
  KT_EXPECT_EQ(t, ring_pending, 0);
  KT_EXPECT_EQ(t, *busy_rx - before, 4ul);
  KT_EXPECT_FALSE(t, n.napi_state & (NAPIF_STATE_BUSY_POLL | NAPIF_STATE_SCHED));
  napi_busy_loop(n.busy_poll_id + 1000, nullptr, nullptr);
  KT_EXPECT_EQ(t, ring_polls, 2u);
  napi_disable(&n);
  tst_destroy(dev);
}

unsigned int threaded_polls;
struct task_struct *threaded_poller;

int thread_poll(struct napi_instance *napi, int budget) {
  threaded_polls++;
  threaded_poller = current_task;
  napi_complete_done(napi, 0);
  return 0;
}

void t_napi_threaded(struct ktest *t) {
  struct net_device *dev = tst_create();
  KT_ASSERT_TRUE(t, dev != nullptr);
  static struct napi_instance n;
  n = {};
  netif_napi_add(dev, &n, thread_poll, 64);
  KT_EXPECT_EQ(t, netdev_set_threaded(dev, true), 0);
  KT_ASSERT_TRUE(t, n.poll_thread != nullptr);
  char name[32];
  snprintf(name, sizeof(name), "napi/%s-%u", dev->name, n.busy_poll_id);
  KT_EXPECT_STREQ(t, n.poll_thread->comm, name);
  napi_enable(&n);
  KT_EXPECT_TRUE(t, n.napi_state & NAPIF_STATE_THREADED);
  threaded_polls = 0;
  napi_schedule(&n);
  for (int i = 0; i < 100 && !threaded_polls; i++) msleep(1);
  KT_EXPECT_EQ(t, threaded_polls, 1u);
  KT_EXPECT_TRUE(t, threaded_poller == n.poll_thread);
  napi_disable(&n);
  tst_destroy(dev);
}

const struct ktest_case netdev_data_cases[] = {
    KTEST_CASE(t_xmit_depth),     KTEST_CASE(t_xmit_queueless), KTEST_CASE(t_checksum_help),
    KTEST_CASE(t_crc32c_help),    KTEST_CASE(t_bad_offload_caps),
    KTEST_CASE(t_bad_offload_unsegmented),
    KTEST_CASE(t_superpacket_length), KTEST_CASE(t_vlan_insert), KTEST_CASE(t_vlan_stack_depth),
    KTEST_CASE(t_outgoing_taps), KTEST_CASE(t_outgoing_taps_of_sender),  KTEST_CASE(t_completed_buffers), KTEST_CASE(t_offload_order),
    KTEST_CASE(t_dispatch),       KTEST_CASE(t_netfilter_ingress), KTEST_CASE(t_tc_egress),
    KTEST_CASE(t_tc_ingress),     KTEST_CASE(t_receive_list),   KTEST_CASE(t_backlog_limit),
    KTEST_CASE(t_reserve_frames), KTEST_CASE(t_leftover_tag), KTEST_CASE(t_untag_failure),   KTEST_CASE(t_loop_through_softirqs),
    KTEST_CASE(t_forward),        KTEST_CASE(t_direct_xmit),    KTEST_CASE(t_xdp_transmit),    KTEST_CASE(t_backlog_dying),
    KTEST_CASE(t_loopback_xmit),  KTEST_CASE(t_napi_budget),    KTEST_CASE(t_napi_protocol),
    KTEST_CASE(t_napi_busy_loop), KTEST_CASE(t_napi_threaded),
};

} // namespace

KTEST_SUITE(netdev_data, netdev_data_cases);
