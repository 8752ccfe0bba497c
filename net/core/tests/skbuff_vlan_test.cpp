// VLAN tag moves, MPLS pushes and pops, Ethernet header pushes and pops on
// crafted frames, each with a complete checksum that must still cover the
// bytes afterwards; and the extension block shared between clones.
#include "net/skb_ext.h"
#include "net/skb_vlan.h"
#include "net/etherdevice.h"
#include "net/net_namespace.h"
#include "net/xfrm.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/string.h"
#include "skbuff_fixture.h"

namespace {

const u8 DST[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const u8 SRC[6] = {0x02, 0x66, 0x77, 0x88, 0x99, 0xaa};
const u8 PAYLOAD[9] = {0x45, 0x00, 0x00, 0x1c, 0xde, 0xad, 0xbe, 0xef, 0x7f};

// A frame from `headroom` on: addresses, then `rest` (types, tags, payload).
// `data` and the link header at its start, the network header at net_off,
// and a complete checksum of all its bytes.
struct skbuff *frame(unsigned int headroom, const u8 *rest, unsigned int rest_len, unsigned int net_off,
                     u16 proto) {
  fx_caches();
  struct skbuff *skb = alloc_skb(headroom + 12 + rest_len + 64, GFP_KERNEL);
  if (!skb) return nullptr;
  skb_reserve(skb, (int)headroom);
  skb_put_data(skb, DST, 6);
  skb_put_data(skb, SRC, 6);
  skb_put_data(skb, rest, rest_len);
  skb_reset_mac_header(skb);
  skb_set_network_header(skb, (int)net_off);
  skb->link_hdr_len = (u16)net_off;
  skb->protocol = eth_proto(proto);
  skb->ip_summed = CHECKSUM_COMPLETE;
  skb->csum = csum_partial(skb->data, (int)skb->len, 0);
  return skb;
}

bool csum_right(const struct skbuff *skb) {
  return csum_fold(skb->csum) == csum_fold(csum_partial(skb->data, (int)skb->len, 0));
}

// The frame's bytes after the addresses equal `rest`.
bool rest_is(const struct skbuff *skb, const u8 *rest, unsigned int n) {
  return skb->len == 12 + n && !memcmp(skb->data, DST, 6) && !memcmp(skb->data + 6, SRC, 6) &&
         !memcmp(skb->data + 12, rest, n);
}

// Push and pop of tags from the link header, and the receive-side untag.
void vlan_tag_moves(struct ktest *t) {
  // An untagged IPv4 frame and the same with one and with two tags.
  u8 plain[2 + 9] = {0x08, 0x00};
  memcpy(plain + 2, PAYLOAD, 9);
  u8 one[6 + 9] = {0x81, 0x00, 0x00, 0x05, 0x08, 0x00};
  memcpy(one + 6, PAYLOAD, 9);
  u8 two[10 + 9] = {0x88, 0xa8, 0x20, 0x0a, 0x81, 0x00, 0x00, 0x14, 0x08, 0x00};
  memcpy(two + 10, PAYLOAD, 9);

  struct push_row {
    unsigned int headroom;
    bool oob;           // an out-of-band tag (0x8100, 5) present
  };
  const push_row push_rows[] = {{64, false}, {64, true}, {2, true}};
  for (const push_row &r : push_rows) {
    struct skbuff *skb = frame(r.headroom, plain, sizeof(plain), 14, ETH_P_IP);
    KT_ASSERT_TRUE(t, skb);
    if (r.oob) __vlan_hwaccel_put_tag(skb, eth_proto(ETH_P_8021Q), 5);
    KT_EXPECT_EQ(t, skb_vlan_push(skb, eth_proto(ETH_P_8021AD), 7), 0);
    KT_EXPECT_TRUE(t, skb->vlan_tag_present && skb->vlan_tpid == eth_proto(ETH_P_8021AD) && skb->vlan_tag == 7);
    if (r.oob) {
      // The old tag went into the frame.
      KT_EXPECT_TRUE(t, rest_is(skb, one, sizeof(one)));
      KT_EXPECT_EQ(t, skb->protocol, eth_proto(ETH_P_8021Q));
      KT_EXPECT_EQ(t, skb->link_hdr_len, 18);
      KT_EXPECT_TRUE(t, skb_mac_header(skb) == skb->data);
    } else {
      KT_EXPECT_TRUE(t, rest_is(skb, plain, sizeof(plain)));
    }
    KT_EXPECT_TRUE(t, csum_right(skb));
    kfree_skb(skb);
  }

  // A frame that already carries a tag: the out-of-band one goes in front
  // of it, as the outermost tag, and the complete checksum follows.
  {
    struct skbuff *skb = frame(64, one, sizeof(one), 18, ETH_P_8021Q);
    KT_ASSERT_TRUE(t, skb);
    __vlan_hwaccel_put_tag(skb, eth_proto(ETH_P_8021AD), 9);
    KT_EXPECT_EQ(t, skb_vlan_push(skb, eth_proto(ETH_P_8021Q), 3), 0);
    u8 outer[4 + sizeof(one)] = {0x88, 0xa8, 0x00, 0x09};
    memcpy(outer + 4, one, sizeof(one));
    KT_EXPECT_TRUE(t, rest_is(skb, outer, sizeof(outer)));
    KT_EXPECT_EQ(t, skb->protocol, eth_proto(ETH_P_8021AD));
    KT_EXPECT_EQ(t, skb->link_hdr_len, 22);
    KT_EXPECT_TRUE(t, csum_right(skb));
    kfree_skb(skb);
  }

  // Popping: both in-frame tags go, the inner one stays out of band.
  struct pop_row {
    const u8 *rest;
    unsigned int len, net_off;
    u16 proto;
    bool oob;
    u16 left_tag;       // out-of-band tag afterwards (0: none)
  };
  const pop_row pop_rows[] = {
      {two, sizeof(two), 22, ETH_P_8021AD, false, 20},
      {one, sizeof(one), 18, ETH_P_8021Q, true, 5},
      {one, sizeof(one), 18, ETH_P_8021Q, false, 0},
      {plain, sizeof(plain), 14, ETH_P_IP, false, 0},
  };
  for (const pop_row &r : pop_rows) {
    struct skbuff *skb = frame(64, r.rest, r.len, r.net_off, r.proto);
    KT_ASSERT_TRUE(t, skb);
    if (r.oob) __vlan_hwaccel_put_tag(skb, eth_proto(ETH_P_8021AD), 9);
    KT_EXPECT_EQ(t, skb_vlan_pop(skb), 0);
    KT_EXPECT_TRUE(t, rest_is(skb, plain, sizeof(plain)));
    KT_EXPECT_EQ(t, skb->protocol, eth_proto(ETH_P_IP));
    KT_EXPECT_EQ(t, skb->link_hdr_len, 14);
    KT_EXPECT_EQ(t, skb->vlan_tag_present, r.left_tag ? 1 : 0);
    if (r.left_tag) {
      KT_EXPECT_EQ(t, skb->vlan_tag, r.left_tag);
      KT_EXPECT_EQ(t, skb->vlan_tpid, eth_proto(ETH_P_8021Q));
    }
    KT_EXPECT_TRUE(t, csum_right(skb));
    kfree_skb(skb);
  }

  // With `data` past the link header, pushing over an out-of-band tag warns and refuses.
  {
    struct skbuff *skb = frame(64, plain, sizeof(plain), 14, ETH_P_IP);
    KT_ASSERT_TRUE(t, skb);
    __vlan_hwaccel_put_tag(skb, eth_proto(ETH_P_8021Q), 5);
    skb_pull(skb, 14);
    ktest_capture_buffer<1024> cap;
    cap.start();
    KT_EXPECT_EQ(t, skb_vlan_push(skb, eth_proto(ETH_P_8021Q), 6), -EINVAL);
    cap.stop();
    KT_EXPECT_TRUE(t, cap.has("skb_vlan_push got skb with skb->data not at mac header (offset 14)"));
    KT_EXPECT_EQ(t, skb->vlan_tag, 5);
    kfree_skb(skb);
  }

  // Receive side: `data` after the link header, at the tag.  The type
  // behind the tag: a real type, or a length with 802.2 or raw 802.3 data.
  struct untag_row {
    u8 encap[2];
    u8 next[2];
    u16 proto;
  };
  const untag_row untag_rows[] = {
      {{0x08, 0x00}, {0x45, 0x00}, ETH_P_IP},
      {{0x00, 0x40}, {0xaa, 0xaa}, ETH_P_802_2},
      {{0x00, 0x40}, {0xff, 0xff}, ETH_P_802_3},
  };
  for (const untag_row &r : untag_rows) {
    const u8 rest[2 + 4 + 2 + 4] = {0x81, 0x00, 0x60, 0x2a, r.encap[0], r.encap[1], r.next[0], r.next[1], 1, 2, 3, 4};
    struct skbuff *skb = frame(64, rest, sizeof(rest), 14, ETH_P_8021Q);
    KT_ASSERT_TRUE(t, skb);
    skb_pull_rcsum(skb, 14);
    skb_get(skb);  // shared: the answer is a clone
    struct skbuff *orig = skb;
    skb = skb_vlan_untag(skb);
    KT_ASSERT_TRUE(t, skb);
    KT_EXPECT_TRUE(t, skb != orig);
    KT_EXPECT_FALSE(t, skb_shared(orig));
    kfree_skb(orig);
    KT_EXPECT_TRUE(t, skb->vlan_tag_present && skb->vlan_tag == 0x602a && skb->vlan_tpid == eth_proto(ETH_P_8021Q));
    KT_EXPECT_EQ(t, skb->protocol, eth_proto(r.proto));
    KT_EXPECT_EQ(t, skb->len, 6u);
    KT_EXPECT_TRUE(t, skb_network_header(skb) == skb->data);
    KT_EXPECT_EQ(t, skb->link_hdr_len, 14);
    // The link header now ends right before the data, its type the encapsulated one.
    const u8 *mac = skb_mac_header(skb);
    KT_EXPECT_TRUE(t, !memcmp(mac, DST, 6) && !memcmp(mac + 6, SRC, 6) && !memcmp(mac + 12, r.encap, 2));
    KT_EXPECT_TRUE(t, csum_right(skb));
    kfree_skb(skb);
  }
  // Too short to hold the tag and the type after it: freed.
  {
    const u8 rest[2 + 4] = {0x81, 0x00, 0x00, 0x01, 0x08, 0x00};
    struct skbuff *skb = frame(64, rest, sizeof(rest), 14, ETH_P_8021Q);
    KT_ASSERT_TRUE(t, skb);
    skb_pull(skb, 14);
    KT_EXPECT_TRUE(t, skb_vlan_untag(skb) == nullptr);
  }
}

__be32 lse_of(u32 label, u32 ttl) { return __builtin_bswap32(label << MPLS_LS_LABEL_SHIFT | MPLS_LS_S_MASK | ttl); }

void mpls_push_pop(struct ktest *t) {
  u8 plain[2 + 9] = {0x08, 0x00};
  memcpy(plain + 2, PAYLOAD, 9);
  const unsigned int headrooms[] = {64, 0};
  for (unsigned int headroom : headrooms) {
    struct skbuff *skb = frame(headroom, plain, sizeof(plain), 14, ETH_P_IP);
    KT_ASSERT_TRUE(t, skb);
    KT_EXPECT_EQ(t, skb_mpls_push(skb, lse_of(100, 64), eth_proto(ETH_P_MPLS_UC), 14, true), 0);
    __be32 lse = lse_of(100, 64);
    u8 pushed[2 + 4 + 9] = {0x88, 0x47};
    memcpy(pushed + 2, &lse, 4);
    memcpy(pushed + 6, PAYLOAD, 9);
    KT_EXPECT_TRUE(t, rest_is(skb, pushed, sizeof(pushed)));
    KT_EXPECT_EQ(t, skb->protocol, eth_proto(ETH_P_MPLS_UC));
    KT_EXPECT_EQ(t, skb_network_offset(skb), 14);
    KT_EXPECT_EQ(t, skb->link_hdr_len, 14);
    KT_EXPECT_EQ(t, skb->inner_proto, eth_proto(ETH_P_IP));
    KT_EXPECT_TRUE(t, csum_right(skb));

    // TTL steps: 64 goes down by one; 1 and 0 are refused and stay.
    struct ttl_row {
      u32 ttl;
      int error;
      u32 after;
    };
    const ttl_row ttl_rows[] = {{64, 0, 63}, {1, -EINVAL, 1}, {0, -EINVAL, 0}};
    for (const ttl_row &r : ttl_rows) {
      KT_EXPECT_EQ(t, skb_mpls_update_lse(skb, lse_of(100, r.ttl)), 0);
      KT_EXPECT_TRUE(t, csum_right(skb));
      KT_EXPECT_EQ(t, skb_mpls_dec_ttl(skb), r.error);
      __be32 now;
      memcpy(&now, skb_network_header(skb), 4);
      KT_EXPECT_EQ(t, now, lse_of(100, r.after));
      KT_EXPECT_TRUE(t, csum_right(skb));
    }
    KT_EXPECT_EQ(t, skb_mpls_pop(skb, eth_proto(ETH_P_IP), 14, true), 0);
    KT_EXPECT_TRUE(t, rest_is(skb, plain, sizeof(plain)));
    KT_EXPECT_EQ(t, skb->protocol, eth_proto(ETH_P_IP));
    KT_EXPECT_EQ(t, skb_network_offset(skb), 14);
    KT_EXPECT_TRUE(t, csum_right(skb));
    // No longer MPLS: pop does nothing, the others refuse.
    KT_EXPECT_EQ(t, skb_mpls_pop(skb, eth_proto(ETH_P_IP), 14, true), 0);
    KT_EXPECT_TRUE(t, rest_is(skb, plain, sizeof(plain)));
    KT_EXPECT_EQ(t, skb_mpls_dec_ttl(skb), -EINVAL);
    KT_EXPECT_EQ(t, skb_mpls_update_lse(skb, lse_of(1, 1)), -EINVAL);
    // Pushes refused before any byte moves.
    KT_EXPECT_EQ(t, skb_mpls_push(skb, lse_of(1, 1), eth_proto(ETH_P_IP), 14, true), -EINVAL);
    skb->encapsulated = 1;
    KT_EXPECT_EQ(t, skb_mpls_push(skb, lse_of(1, 1), eth_proto(ETH_P_MPLS_MC), 14, true), -EINVAL);
    KT_EXPECT_TRUE(t, rest_is(skb, plain, sizeof(plain)));
    kfree_skb(skb);
  }
}

void eth_push_pop(struct ktest *t) {
  fx_caches();
  struct skbuff *skb = alloc_skb(128, GFP_KERNEL);
  KT_ASSERT_TRUE(t, skb);
  skb_reserve(skb, 4);  // too little room: the push grows the head
  skb_put_data(skb, PAYLOAD, sizeof(PAYLOAD));
  skb_reset_mac_header(skb);
  skb_reset_network_header(skb);
  skb->protocol = eth_proto(ETH_P_IP);
  skb->ip_summed = CHECKSUM_COMPLETE;
  skb->csum = csum_partial(skb->data, (int)skb->len, 0);
  // No link header in the way of a pop.
  KT_EXPECT_EQ(t, skb_eth_pop(skb), -EPROTO);
  KT_EXPECT_EQ(t, skb_eth_push(skb, DST, SRC), 0);
  u8 rest[2 + 9] = {0x08, 0x00};
  memcpy(rest + 2, PAYLOAD, 9);
  KT_EXPECT_TRUE(t, rest_is(skb, rest, sizeof(rest)));
  KT_EXPECT_TRUE(t, skb_mac_header(skb) == skb->data);
  KT_EXPECT_EQ(t, skb->link_hdr_len, 14);
  KT_EXPECT_TRUE(t, csum_right(skb));
  // A link header exists now: a second push is refused; a tagged frame is not popped.
  KT_EXPECT_EQ(t, skb_eth_push(skb, DST, SRC), -EPROTO);
  __vlan_hwaccel_put_tag(skb, eth_proto(ETH_P_8021Q), 3);
  KT_EXPECT_EQ(t, skb_eth_pop(skb), -EPROTO);
  skb->vlan_tag_present = 0;
  KT_EXPECT_EQ(t, skb_eth_pop(skb), 0);
  KT_EXPECT_EQ(t, skb->len, sizeof(PAYLOAD));
  KT_EXPECT_TRUE(t, skb_mac_header(skb) == skb->data);
  KT_EXPECT_EQ(t, skb->link_hdr_len, 0);
  KT_EXPECT_TRUE(t, csum_right(skb));
  kfree_skb(skb);
}

// The block: records placed in order, reuse, a private copy for a buffer
// whose block a clone shares, removal, and the scrub.
void extension_blocks(struct ktest *t) {
  fx_caches();
  struct skbuff *skb = alloc_skb(64, GFP_KERNEL);
  KT_ASSERT_TRUE(t, skb);
  auto *br = (struct nf_bridge_state *)skb_ext_add(skb, SKB_EXT_BRIDGE_NF);
  KT_ASSERT_TRUE(t, br);
  struct skb_ext_block *blk = skb->ext;
  KT_EXPECT_TRUE(t, (u8 *)br == (u8 *)blk + 8);
  KT_EXPECT_EQ(t, blk->chunks, 5);
  memset(br->bytes, 0x5a, sizeof(br->bytes));
  KT_EXPECT_TRUE(t, skb_ext_add(skb, SKB_EXT_BRIDGE_NF) == br);
  KT_EXPECT_TRUE(t, skb_ext_find(skb, SKB_EXT_SEC_PATH) == nullptr);

  struct skbuff *clone = skb_clone(skb, GFP_KERNEL);
  KT_ASSERT_TRUE(t, clone);
  KT_EXPECT_TRUE(t, clone->ext == blk);
  KT_EXPECT_EQ(t, refcount_read(&blk->refs), 2u);
  auto *sp = (struct secpath *)skb_ext_add(skb, SKB_EXT_SEC_PATH);
  KT_ASSERT_TRUE(t, sp);
  sp->len = sp->olen = 0;  // a new record is not cleared: its user starts it empty
  // This buffer got a copy with both records; the clone keeps the old block alone.
  KT_EXPECT_TRUE(t, skb->ext != blk);
  KT_EXPECT_TRUE(t, clone->ext == blk);
  KT_EXPECT_EQ(t, refcount_read(&blk->refs), 1u);
  KT_EXPECT_EQ(t, skb->ext->chunks, 12);
  KT_EXPECT_TRUE(t, (u8 *)sp == (u8 *)skb->ext + 5 * 8);
  KT_EXPECT_EQ(t, ((struct nf_bridge_state *)skb_ext_find(skb, SKB_EXT_BRIDGE_NF))->bytes[31], 0x5a);
  KT_EXPECT_TRUE(t, skb_ext_find(clone, SKB_EXT_SEC_PATH) == nullptr);
  KT_EXPECT_EQ(t, skb->ext_active, 3);
  KT_EXPECT_EQ(t, clone->ext_active, 1);

  __skb_ext_del(skb, SKB_EXT_BRIDGE_NF);
  KT_EXPECT_EQ(t, skb->ext_active, 2);
  KT_EXPECT_TRUE(t, skb_ext_find(skb, SKB_EXT_BRIDGE_NF) == nullptr);
  __skb_ext_del(skb, SKB_EXT_SEC_PATH);
  KT_EXPECT_EQ(t, skb->ext_active, 0);
  KT_EXPECT_TRUE(t, skb->ext == nullptr);

  // A fresh block as the only extension.
  struct skb_ext_block *only = skb_ext_block_alloc(GFP_KERNEL);
  KT_ASSERT_TRUE(t, only);
  KT_EXPECT_EQ(t, refcount_read(&only->refs), 1u);
  void *rec = skb_ext_set_only(clone, SKB_EXT_SEC_PATH, only);
  KT_EXPECT_TRUE(t, rec == (u8 *)only + 8);
  ((struct secpath *)rec)->len = ((struct secpath *)rec)->olen = 0;
  KT_EXPECT_EQ(t, clone->ext_active, 2);
  KT_EXPECT_EQ(t, only->chunks, 8);

  // The scrub keeps the mark inside a namespace, drops it across.
  clone->mark = 77;
  clone->iif = 3;
  skb_scrub_packet(clone, false);
  KT_EXPECT_EQ(t, clone->mark, 77u);
  KT_EXPECT_EQ(t, clone->iif, 0);
  KT_EXPECT_EQ(t, clone->ext_active, 0);
  skb_scrub_packet(clone, true);
  KT_EXPECT_EQ(t, clone->mark, 0u);
  kfree_skb(clone);
  kfree_skb(skb);
}

// A clone shares the block; the buffer then drops its security path (the
// shared block keeps the record) and changes another extension, which gives
// it a private copy: that copy holds no state of the dropped path, so each
// buffer's free releases only the states it holds.
void extension_dropped_sec_path(struct ktest *t) {
  fx_caches();
  struct xfrm_state *x = xfrm_state_alloc(&init_net);
  KT_ASSERT_TRUE(t, x);
  xfrm_state_hold(x);  // the test's own two references keep it alive whatever happens
  struct skbuff *skb = alloc_skb(64, GFP_KERNEL);
  KT_ASSERT_TRUE(t, skb);
  auto *sp = (struct secpath *)skb_ext_add(skb, SKB_EXT_SEC_PATH);
  KT_ASSERT_TRUE(t, sp);
  sp->len = 1;
  sp->olen = 0;
  sp->xvec[0] = x;
  xfrm_state_hold(x);
  KT_ASSERT_TRUE(t, skb_ext_add(skb, SKB_EXT_BRIDGE_NF) != nullptr);
  struct skbuff *clone = skb_clone(skb, GFP_KERNEL);
  KT_ASSERT_TRUE(t, clone);
  __skb_ext_del(skb, SKB_EXT_SEC_PATH);
  KT_EXPECT_TRUE(t, skb_ext_find(skb, SKB_EXT_SEC_PATH) == nullptr);
  KT_EXPECT_EQ(t, refcount_read(&x->refcount), 3u);
  KT_EXPECT_TRUE(t, skb_ext_add(skb, SKB_EXT_BRIDGE_NF) != nullptr);
  KT_EXPECT_TRUE(t, skb->ext != clone->ext);
  KT_EXPECT_EQ(t, refcount_read(&x->refcount), 3u);
  kfree_skb(skb);
  KT_EXPECT_EQ(t, refcount_read(&x->refcount), 3u);
  KT_EXPECT_TRUE(t, skb_ext_find(clone, SKB_EXT_SEC_PATH) != nullptr);
  kfree_skb(clone);
  KT_EXPECT_EQ(t, refcount_read(&x->refcount), 2u);
  while (refcount_read(&x->refcount) > 1) xfrm_state_put(x);
  xfrm_state_put(x);
}

const struct ktest_case skbuff_vlan_cases[] = {
    KTEST_CASE(vlan_tag_moves),
    KTEST_CASE(mpls_push_pop),
    KTEST_CASE(eth_push_pop),
    KTEST_CASE(extension_blocks),
    KTEST_CASE(extension_dropped_sec_path),
};

} // namespace

KTEST_SUITE(skbuff_vlan, skbuff_vlan_cases);
