// The CPU map in the kernel: XDP buffers enqueued for its entry, moved into
// the entry's ring by the flush and turned into socket buffers by its
// thread, which the receive core hands to a handler registered here; the
// ring's bound, the buffer checks, replacement with frames in flight, and
// the update rules.
#include "net/etherdevice.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/packet_type.h"
#include "net/skbuff.h"
#include "net/xdp.h"
#include "nolvo/bpf_map.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/gfp.h"
#include "nolvo/ktest.h"
#include "nolvo/mm_types.h"
#include "nolvo/rcupdate.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"

namespace {

constexpr u16 TEST_PROTO = 0x88b5;  // the local experimental ethertype
constexpr u32 HEADROOM = 256;

int received;
u8 last_mark;
u8 last_meta_len, last_meta;

int count_frame(struct skbuff *skb, struct net_device *, struct rx_protocol_handler *, struct net_device *) {
  received++;
  last_mark = skb->len ? skb->data[0] : 0;
  last_meta_len = skb_shinfo(skb)->xdp_meta_len;
  last_meta = last_meta_len ? skb->data[-ETH_HLEN - 1] : 0;
  kfree_skb(skb);
  return 0;
}

struct rx_protocol_handler handler;
struct xdp_rxq_info rxq;

void handler_add() {
  received = 0;
  handler = {};
  handler.proto_type = __builtin_bswap16(TEST_PROTO);
  handler.receive_fn = count_frame;
  dev_add_pack(&handler);
  rxq = {};
  rxq.dev = init_net.loopback_dev;
  rxq.mem.type = MEM_TYPE_PAGE_ORDER0;
}

void handler_remove() { dev_remove_pack(&handler); }

// An XDP buffer over a fresh page: an Ethernet header of the test protocol and a payload starting with the mark.
bool frame_page(struct xdp_run_buf *xdp, u8 mark, u32 headroom = HEADROOM, u32 payload = 46) {
  struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO);
  if (!page) return false;
  u8 *base = (u8 *)lowmem_page_address(page);
  *xdp = {};
  xdp->buf_start = base;
  xdp->frame_start = base + headroom;
  u8 *eth = xdp->frame_start;
  memset(eth, 0xff, ETH_ALEN);
  memset(eth + ETH_ALEN, 0x02, ETH_ALEN);
  eth[12] = TEST_PROTO >> 8;
  eth[13] = TEST_PROTO & 0xff;
  eth[ETH_HLEN] = mark;
  xdp->frame_end = eth + ETH_HLEN + payload;
  xdp->meta_start = xdp->frame_start + 1;
  xdp->rx_queue = &rxq;
  xdp->frame_sz = 4096;
  return true;
}

struct bpf_map *cpumap_new() {
  union bpf_call_attr attr = {};
  attr.create.map_type = MAP_CPUMAP;
  attr.create.key_size = 4;
  attr.create.value_size = 4;
  attr.create.max_entries = 1;
  const struct bpf_map_kind_ops *ops = bpf_map_kinds[MAP_CPUMAP];
  if (ops->map_alloc_check(&attr)) return nullptr;
  struct bpf_map *map = ops->map_alloc(&attr);
  if (IS_ERR(map)) return nullptr;
  map->ops = ops;
  return map;
}

void cpumap_drop(struct bpf_map *map) {
  struct bpf_map_charge charge = map->charge;
  map->charge = {};
  map->ops->map_free(map);
  bpf_map_charge_end(&charge);
}

int set_queue(struct bpf_map *map, u32 qsize, u32 key = 0, u64 flags = 0) {
  return map->ops->map_update_elem(map, &key, &qsize, flags);
}

void *target(struct bpf_map *map) {
  u32 key = 0;
  rcu_read_lock();
  void *v = map->ops->map_lookup_elem(map, &key);
  rcu_read_unlock();
  return v;
}

// Waits (generously: the guest may be slow) until `want` frames arrived.
bool wait_for(int want) {
  for (int i = 0; i < 3000 && received < want; i++) msleep(10);
  return received >= want;
}

int enqueue(struct bpf_map *map, u8 mark) {
  struct xdp_run_buf xdp;
  if (!frame_page(&xdp, mark)) return -ENOMEM;
  int err = cpumap_enqueue(target(map), &xdp, init_net.loopback_dev);
  if (err) put_page(virt_to_page(xdp.buf_start));
  return err;
}

void frames_reach_receive(struct ktest *t) {
  handler_add();
  struct bpf_map *map = cpumap_new();
  KT_ASSERT_TRUE(t, map != nullptr);
  KT_ASSERT_EQ(t, set_queue(map, 64), 0);
  KT_ASSERT_TRUE(t, target(map) != nullptr);
  KT_EXPECT_EQ(t, *(u32 *)target(map), 64u);
  // Twenty frames: two full bulk queues go to the ring on the way, the rest with the flush.
  for (u8 i = 1; i <= 20; i++) KT_EXPECT_EQ(t, enqueue(map, i), 0);
  cpumap_flush();
  KT_EXPECT_TRUE(t, wait_for(20));
  KT_EXPECT_EQ(t, received, 20);
  KT_EXPECT_EQ(t, last_mark, 20);
  cpumap_drop(map);
  handler_remove();
}

void ring_bound_drops(struct ktest *t) {
  handler_add();
  struct bpf_map *map = cpumap_new();
  KT_ASSERT_TRUE(t, map != nullptr);
  KT_ASSERT_EQ(t, set_queue(map, 4), 0);
  // Eight frames in one bulk queue meet a ring of four: the last four are dropped.
  for (u8 i = 1; i <= 8; i++) KT_EXPECT_EQ(t, enqueue(map, i), 0);
  cpumap_flush();
  KT_EXPECT_TRUE(t, wait_for(4));
  // A marker behind them shows that nothing else was waiting in the ring.
  KT_EXPECT_EQ(t, enqueue(map, 99), 0);
  cpumap_flush();
  KT_EXPECT_TRUE(t, wait_for(5));
  KT_EXPECT_EQ(t, received, 5);
  KT_EXPECT_EQ(t, last_mark, 99);
  cpumap_drop(map);
  handler_remove();
}

void replaced_entry_delivers(struct ktest *t) {
  handler_add();
  struct bpf_map *map = cpumap_new();
  KT_ASSERT_TRUE(t, map != nullptr);
  KT_ASSERT_EQ(t, set_queue(map, 16), 0);
  for (u8 i = 1; i <= 6; i++) KT_EXPECT_EQ(t, enqueue(map, i), 0);
  cpumap_flush();
  KT_EXPECT_EQ(t, set_queue(map, 8), 0);  // a new entry while the old one still holds frames
  KT_EXPECT_TRUE(t, wait_for(6));
  KT_EXPECT_EQ(t, enqueue(map, 7), 0);
  cpumap_flush();
  KT_EXPECT_TRUE(t, wait_for(7));
  KT_EXPECT_EQ(t, received, 7);
  KT_EXPECT_EQ(t, set_queue(map, 0), 0);  // an empty slot
  KT_EXPECT_TRUE(t, target(map) == nullptr);
  cpumap_drop(map);
  handler_remove();
}

void buffer_checks(struct ktest *t) {
  handler_add();
  struct bpf_map *map = cpumap_new();
  KT_ASSERT_TRUE(t, map != nullptr);
  KT_ASSERT_EQ(t, set_queue(map, 8), 0);
  struct xdp_run_buf xdp;
  // No room for the frame record in front of the data.
  KT_ASSERT_TRUE(t, frame_page(&xdp, 1, 16));
  KT_EXPECT_EQ(t, cpumap_enqueue(target(map), &xdp, init_net.loopback_dev), -EOVERFLOW);
  put_page(virt_to_page(xdp.buf_start));
  // Data running into the reserved tailroom.
  KT_ASSERT_TRUE(t, frame_page(&xdp, 1, HEADROOM, 4096 - HEADROOM - ETH_HLEN - 100));
  KT_EXPECT_EQ(t, cpumap_enqueue(target(map), &xdp, init_net.loopback_dev), -EOVERFLOW);
  put_page(virt_to_page(xdp.buf_start));
  cpumap_drop(map);
  handler_remove();
}

// Metadata a driver's program put in front of the frame stays in front of
// the socket buffer's data, with its length.
void metadata_reaches_skb(struct ktest *t) {
  handler_add();
  struct bpf_map *map = cpumap_new();
  KT_ASSERT_TRUE(t, map != nullptr);
  KT_ASSERT_EQ(t, set_queue(map, 8), 0);
  struct xdp_run_buf xdp;
  KT_ASSERT_TRUE(t, frame_page(&xdp, 5));
  xdp.meta_start = xdp.frame_start - 4;
  memset(xdp.meta_start, 0xa7, 4);
  int err = cpumap_enqueue(target(map), &xdp, init_net.loopback_dev);
  KT_EXPECT_EQ(t, err, 0);
  if (err) put_page(virt_to_page(xdp.buf_start));
  cpumap_flush();
  KT_EXPECT_TRUE(t, wait_for(1));
  KT_EXPECT_EQ(t, last_mark, 5);
  KT_EXPECT_EQ(t, last_meta_len, 4);
  KT_EXPECT_EQ(t, last_meta, 0xa7);
  cpumap_drop(map);
  handler_remove();
}

// Generic XDP has socket buffers, which a CPU map cannot take: the
// redirect fails with -EBADRQC (the caller drops the buffer).
void generic_redirect_refused(struct ktest *t) {
  struct bpf_map *map = cpumap_new();
  KT_ASSERT_TRUE(t, map != nullptr);
  KT_ASSERT_EQ(t, set_queue(map, 8), 0);
  struct skbuff *skb = alloc_skb(128, GFP_KERNEL);
  KT_ASSERT_TRUE(t, skb != nullptr);
  skb->dev = init_net.loopback_dev;
  rcu_read_lock();
  bpf_redirect_info.map = map;
  bpf_redirect_info.tgt_value = target(map);
  bpf_redirect_info.tgt_index = 0;
  int err = xdp_generic_redirect(skb->dev, skb, nullptr, nullptr);
  rcu_read_unlock();
  KT_EXPECT_EQ(t, err, -EBADRQC);
  KT_EXPECT_TRUE(t, bpf_redirect_info.map == nullptr);
  kfree_skb(skb);
  cpumap_drop(map);
}

void update_rules(struct ktest *t) {
  struct bpf_map *map = cpumap_new();
  KT_ASSERT_TRUE(t, map != nullptr);
  KT_EXPECT_EQ(t, set_queue(map, 16385), -EOVERFLOW);
  KT_EXPECT_EQ(t, set_queue(map, 8, 1), -E2BIG);
  KT_EXPECT_EQ(t, set_queue(map, 8, 0, UPDATE_NOEXIST), -EEXIST);
  KT_EXPECT_EQ(t, set_queue(map, 8, 0, 3), -EINVAL);
  u32 key = 1;
  KT_EXPECT_EQ(t, map->ops->map_delete_elem(map, &key), -EINVAL);
  u32 next = 0;
  KT_EXPECT_EQ(t, map->ops->map_get_next_key(map, nullptr, &next), 0);
  KT_EXPECT_EQ(t, next, 0u);
  KT_EXPECT_EQ(t, map->ops->map_get_next_key(map, &next, &next), -ENOENT);
  cpumap_drop(map);
  union bpf_call_attr attr = {};
  attr.create.map_type = MAP_CPUMAP;
  attr.create.key_size = 4;
  attr.create.value_size = 4;
  attr.create.max_entries = 2;
  KT_EXPECT_EQ(t, bpf_map_kinds[MAP_CPUMAP]->map_alloc_check(&attr), -E2BIG);
}

const struct ktest_case cases[] = {
    KTEST_CASE(frames_reach_receive),
    KTEST_CASE(ring_bound_drops),
    KTEST_CASE(replaced_entry_delivers),
    KTEST_CASE(buffer_checks),
    KTEST_CASE(generic_redirect_refused),
    KTEST_CASE(metadata_reaches_skb),
    KTEST_CASE(update_rules),
};

}  // namespace

KTEST_SUITE(bpf_cpumap, cases);
