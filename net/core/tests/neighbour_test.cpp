// Neighbour entries and tables on a test table whose family records its
// solicitations and error reports: resolution and failure, the queue
// limit, update rules, a timer with no retransmit time, notifications,
// transmitting through a table, a device's private area in its entries,
// the settings handlers, a full table, hash growth, the collection
// thresholds and proxies.
#include "dev_fixture.h"
#include "net/dst.h"
#include "net/neighbour.h"
#include "net/net_namespace.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/notifier.h"
#include "nolvo/sched.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/sysctl.h"

namespace {

using namespace dev_test;

unsigned int solicits, error_reports, events;

void rec_solicit(struct neighbour *, struct skbuff *) { solicits++; }
void rec_error_report(struct neighbour *, struct skbuff *skb) {
  error_reports++;
  kfree_skb(skb);
}

const struct neigh_entry_ops test_ops = {
    .family = 99,
    .solicit = rec_solicit,
    .error_report = rec_error_report,
    .output = neigh_resolve_output,
    .connected_output = neigh_connected_output,
};

u32 test_hash(const void *key, const struct net_device *dev, const u32 *seeds) {
  u32 k;
  memcpy(&k, key, 4);
  return (k ^ (u32)(unsigned long)dev) * seeds[0];
}
bool test_key_equal(const struct neighbour *n, const void *key) { return !memcmp(n->key, key, 4); }
int test_constructor(struct neighbour *n) {
  n->ops = &test_ops;
  n->output = test_ops.output;
  return 0;
}

struct neigh_table test_tbl;

// A fresh test table with the family defaults and the given probe counts.
void table_up(int mcast, int ucast, int retrans) {
  memset(&test_tbl, 0, sizeof(test_tbl));
  test_tbl.family = 99;
  test_tbl.key_len = 4;
  test_tbl.protocol = __builtin_bswap16(0x0800);
  test_tbl.hash = test_hash;
  test_tbl.key_equal = test_key_equal;
  test_tbl.constructor = test_constructor;
  test_tbl.id = "ktest_cache";
  test_tbl.gc_interval = 3000;
  test_tbl.gc_thresh1 = 128;
  test_tbl.gc_thresh2 = 512;
  test_tbl.gc_thresh3 = 1024;
  int *d = test_tbl.default_tunables.data;
  d[NEIGH_VAR_MCAST_PROBES] = mcast;
  d[NEIGH_VAR_UCAST_PROBES] = ucast;
  d[NEIGH_VAR_APP_PROBES] = 0;
  d[NEIGH_VAR_MCAST_REPROBES] = 0;
  d[NEIGH_VAR_RETRANS_TIME] = retrans;
  d[NEIGH_VAR_BASE_REACHABLE_TIME] = 3000;
  d[NEIGH_VAR_DELAY_PROBE_TIME] = 500;
  d[NEIGH_VAR_GC_STALETIME] = 6000;
  d[NEIGH_VAR_QUEUE_LEN_BYTES] = 180224;
  d[NEIGH_VAR_PROXY_QLEN] = 64;
  d[NEIGH_VAR_PROXY_DELAY] = 80;
  neigh_table_init(NEIGH_DN_TABLE, &test_tbl);
  solicits = error_reports = events = 0;
}

void table_down() { neigh_table_clear(NEIGH_DN_TABLE, &test_tbl); }

struct net_device *device() {
  struct net_device *dev = tst_create();
  if (dev) dev->addr_len = 6;
  return dev;
}

struct neighbour *entry(u32 key, struct net_device *dev) {
  struct neighbour *n = __neigh_create(&test_tbl, &key, dev, true);
  return IS_ERR(n) ? nullptr : n;
}

struct skbuff *packet(struct net_device *dev, unsigned int len = 100) {
  struct skbuff *skb = tst_frame(dev, 0x0800, len);
  if (skb) skb->network_off = (u16)(skb->data - skb->head);
  return skb;
}

// Waits (bounded) until the entry's state is one of mask.
bool wait_state(struct neighbour *n, u8 mask) {
  for (int i = 0; i < 200 && !(READ_ONCE(n->state) & mask); i++) schedule_timeout_uninterruptible(1);
  return READ_ONCE(n->state) & mask;
}

// ---- entries ----------------------------------------------------------------------------------------

void t_no_solicitation_fails(struct ktest *t) {
  table_up(0, 3, 100);
  struct net_device *dev = device();
  KT_ASSERT_TRUE(t, dev);
  struct neighbour *n = entry(1, dev);
  KT_ASSERT_TRUE(t, n);
  KT_EXPECT_EQ(t, neigh_event_send(n, packet(dev)), 1);
  KT_EXPECT_EQ(t, n->state, NUD_FAILED);
  KT_EXPECT_EQ(t, solicits, 0u);
  neigh_release(n);
  table_down();
  tst_destroy(dev);
}

// Three probes a retransmit apart, then the queued packets are reported.
void t_resolution_fails_after_three_probes(struct ktest *t) {
  table_up(3, 3, 1);
  struct net_device *dev = device();
  KT_ASSERT_TRUE(t, dev);
  struct neighbour *n = entry(2, dev);
  KT_ASSERT_TRUE(t, n);
  // The retransmit timer is a tick away: hold it off until the first probe is checked.
  struct skbuff *skb = packet(dev);
  local_bh_disable();
  KT_EXPECT_EQ(t, neigh_event_send(n, skb), 1);
  KT_EXPECT_EQ(t, n->state, NUD_INCOMPLETE);
  KT_EXPECT_EQ(t, solicits, 1u);
  KT_EXPECT_EQ(t, skb_queue_len(&n->pending_queue), 1u);
  local_bh_enable();
  KT_EXPECT_TRUE(t, wait_state(n, NUD_FAILED));
  KT_EXPECT_EQ(t, solicits, 3u);
  KT_EXPECT_EQ(t, error_reports, 1u);
  KT_EXPECT_EQ(t, n->pending_bytes, 0u);
  KT_EXPECT_EQ(t, test_tbl.stats.res_failed, 1ul);
  neigh_release(n);
  table_down();
  tst_destroy(dev);
}

// A retransmit time of 0 still probes one tick later; a packet larger than
// the queue limit still goes into an empty queue, and pushes older ones out.
void t_queue_limit_and_zero_retransmit(struct ktest *t) {
  table_up(3, 3, 0);
  test_tbl.default_tunables.data[NEIGH_VAR_QUEUE_LEN_BYTES] = 64;
  struct net_device *dev = device();
  KT_ASSERT_TRUE(t, dev);
  struct neighbour *n = entry(3, dev);
  KT_ASSERT_TRUE(t, n);
  // Both packets are queued before the probe a tick later can run.
  struct skbuff *first = packet(dev), *second = packet(dev);
  local_bh_disable();
  KT_EXPECT_EQ(t, neigh_event_send(n, first), 1);
  KT_EXPECT_EQ(t, skb_queue_len(&n->pending_queue), 1u);
  KT_EXPECT_EQ(t, __neigh_event_send(n, second), 1);
  KT_EXPECT_EQ(t, skb_queue_len(&n->pending_queue), 1u);
  KT_EXPECT_EQ(t, test_tbl.stats.unresolved_discards, 1ul);
  local_bh_enable();
  for (int i = 0; i < 200 && solicits < 2; i++) schedule_timeout_uninterruptible(1);
  KT_EXPECT_GE(t, solicits, 2u);
  neigh_update(n, nullptr, NUD_FAILED, NEIGH_UPD_OVERRIDE | NEIGH_UPD_ADMIN, 0);
  neigh_release(n);
  table_down();
  tst_destroy(dev);
}

int count_events(struct notifier_block *, unsigned long, void *) {
  events++;
  return 0;
}

void t_update_rules(struct ktest *t) {
  table_up(3, 3, 100);
  struct net_device *dev = device();
  KT_ASSERT_TRUE(t, dev);
  struct neighbour *n = entry(4, dev);
  KT_ASSERT_TRUE(t, n);
  const u8 a[6] = {2, 0, 0, 0, 0, 1}, b[6] = {2, 0, 0, 0, 0, 2};
  KT_EXPECT_EQ(t, neigh_update(n, nullptr, NUD_REACHABLE, NEIGH_UPD_OVERRIDE, 0), -EINVAL);
  KT_EXPECT_EQ(t, neigh_update(n, a, NUD_REACHABLE, NEIGH_UPD_OVERRIDE, 0), 0);
  KT_EXPECT_EQ(t, n->state, NUD_REACHABLE);
  KT_EXPECT_TRUE(t, n->output == neigh_connected_output);
  // The same address as STALE without the administrator: stays REACHABLE.
  KT_EXPECT_EQ(t, neigh_update(n, a, NUD_STALE, 0, 0), 0);
  KT_EXPECT_EQ(t, n->state, NUD_REACHABLE);
  // A different address with only a weak override: STALE, old address kept.
  KT_EXPECT_EQ(t, neigh_update(n, b, NUD_REACHABLE, NEIGH_UPD_WEAK_OVERRIDE, 0), 0);
  KT_EXPECT_EQ(t, n->state, NUD_STALE);
  KT_EXPECT_TRUE(t, !memcmp(n->link_addr, a, 6));
  // Only the router flag changes: one notification.
  struct notifier_block nb = {count_events, nullptr, 0};
  register_netevent_notifier(&nb);
  events = 0;
  KT_EXPECT_EQ(t, neigh_update(n, a, NUD_STALE, NEIGH_UPD_OVERRIDE_ROUTER | NEIGH_UPD_IS_ROUTER | NEIGH_UPD_ADMIN, 0), 0);
  KT_EXPECT_EQ(t, events, 1u);
  KT_EXPECT_EQ(t, n->flags & NTF_ROUTER, NTF_ROUTER);
  unregister_netevent_notifier(&nb);
  // Permanent entries refuse ordinary updates and leave the collector's list.
  KT_EXPECT_EQ(t, neigh_update(n, a, NUD_PERMANENT, NEIGH_UPD_ADMIN | NEIGH_UPD_OVERRIDE, 0), 0);
  KT_EXPECT_TRUE(t, list_empty(&n->gc_link));
  KT_EXPECT_EQ(t, atomic_read(&test_tbl.gc_entries), 0);
  KT_EXPECT_EQ(t, neigh_update(n, b, NUD_REACHABLE, NEIGH_UPD_OVERRIDE, 0), -EPERM);
  // A STALE entry used again goes to DELAY and sends with the old address.
  KT_EXPECT_EQ(t, neigh_update(n, a, NUD_STALE, NEIGH_UPD_ADMIN | NEIGH_UPD_OVERRIDE, 0), 0);
  KT_EXPECT_EQ(t, neigh_event_send(n, nullptr), 0);
  KT_EXPECT_EQ(t, n->state, NUD_DELAY);
  neigh_release(n);
  table_down();
  tst_destroy(dev);
}

// Transmitting through a table finds (or makes) the entry without taking
// a reference and without counting a lookup.
void t_xmit_through_table(struct ktest *t) {
  table_up(3, 3, 1000);
  struct net_device *dev = device();
  KT_ASSERT_TRUE(t, dev);
  u32 key = 9;
  for (int i = 0; i < 2; i++) KT_EXPECT_EQ(t, neigh_xmit(NEIGH_DN_TABLE, dev, &key, packet(dev)), 0);
  KT_EXPECT_EQ(t, test_tbl.stats.allocs, 1ul);
  KT_EXPECT_EQ(t, test_tbl.stats.lookups, 0ul);
  KT_EXPECT_EQ(t, test_tbl.stats.hits, 0ul);
  KT_EXPECT_EQ(t, solicits, 1u);
  struct neighbour *n = neigh_lookup(&test_tbl, &key, dev);
  KT_ASSERT_TRUE(t, n);
  KT_EXPECT_EQ(t, n->state, NUD_INCOMPLETE);
  KT_EXPECT_EQ(t, skb_queue_len(&n->pending_queue), 2u);
  // The table's, the timer's and this lookup's references, no more.
  KT_EXPECT_EQ(t, refcount_read(&n->refcount), 3u);
  // An index without a table leaves the packet to the caller.
  struct skbuff *skb = packet(dev);
  KT_EXPECT_EQ(t, neigh_xmit(NEIGH_LINK_TABLE + 1, dev, &key, skb), -EAFNOSUPPORT);
  kfree_skb(skb);
  neigh_release(n);
  table_down();
  tst_destroy(dev);
}

// A device's per-neighbour private length is room after the table's entry
// size in every entry on it, zeroed.
void t_device_private_area(struct ktest *t) {
  table_up(3, 3, 1000);
  struct net_device *dev = device();
  KT_ASSERT_TRUE(t, dev);
  dev->neigh_private_len = 512;
  struct neighbour *n = entry(11, dev);
  KT_ASSERT_TRUE(t, n);
  KT_EXPECT_GE(t, ksize(n), (size_t)test_tbl.entry_size + 512);
  const u8 *priv = (const u8 *)neigh_private(n);
  KT_EXPECT_TRUE(t, priv == (const u8 *)n + test_tbl.entry_size);
  unsigned int nonzero = 0;
  for (unsigned int i = 0; i < 512; i++) nonzero += priv[i] != 0;
  KT_EXPECT_EQ(t, nonzero, 0u);
  neigh_release(n);
  table_down();
  tst_destroy(dev);
}

// The value handlers of a set's settings: each converts, marks the value
// as set, and a write to the default set reaches a device set only while
// the device set never had that value written.
void t_setting_handlers(struct ktest *t) {
  table_up(3, 3, 100);
  struct net_device *dev = device();
  KT_ASSERT_TRUE(t, dev);
  struct neigh_tunables *p = neigh_parms_alloc(dev, &test_tbl);
  KT_ASSERT_TRUE(t, p);
  struct neigh_tunables *d = &test_tbl.default_tunables;
  const struct {
    sysctl_handler_fn *handler;
    int var;
    const char *first, *second;
    int first_ticks, second_ticks;
  } rows[] = {
      {neigh_proc_dointvec, NEIGH_VAR_RETRANS_TIME, "250", "40", 250, 40},
      {neigh_proc_dointvec_jiffies, NEIGH_VAR_BASE_REACHABLE_TIME, "3", "7", 300, 700},
      {neigh_proc_dointvec_ms_jiffies, NEIGH_VAR_DELAY_PROBE_TIME, "1500", "90", 150, 9},
  };
  for (auto &r : rows) {
    struct sysctl_table dflt = {"default", &d->data[r.var], sizeof(int), 0644, nullptr, r.handler, nullptr, nullptr, d};
    struct sysctl_table own = {"own", &p->data[r.var], sizeof(int), 0644, nullptr, r.handler, nullptr, dev, p};
    char text[16];
    size_t len;
    s64 pos;
    auto write = [&](const struct sysctl_table *e, const char *value) {
      strscpy(text, value, sizeof(text));
      len = strlen(text);
      pos = 0;
      return r.handler(e, 1, text, &len, &pos);
    };
    KT_EXPECT_EQ(t, write(&dflt, r.first), 0);
    KT_EXPECT_EQ(t, d->data[r.var], r.first_ticks);
    KT_EXPECT_EQ(t, p->data[r.var], r.first_ticks);
    KT_EXPECT_EQ(t, p->data_state & (1u << r.var), 0u);
    KT_EXPECT_EQ(t, write(&own, r.second), 0);
    KT_EXPECT_EQ(t, p->data[r.var], r.second_ticks);
    KT_EXPECT_NE(t, p->data_state & (1u << r.var), 0u);
    KT_EXPECT_EQ(t, write(&dflt, r.first), 0);
    KT_EXPECT_EQ(t, p->data[r.var], r.second_ticks);
  }
  neigh_parms_release(&test_tbl, p);
  table_down();
  tst_destroy(dev);
}

// ---- tables -------------------------------------------------------------------------------------------

void t_full_table_and_growth(struct ktest *t) {
  table_up(3, 3, 100);
  struct net_device *dev = device();
  KT_ASSERT_TRUE(t, dev);
  auto **held = (struct neighbour **)kcalloc(1024, sizeof(void *), GFP_KERNEL);
  KT_ASSERT_TRUE(t, held);
  const struct {
    u32 count;
    unsigned int shift;
  } growth[] = {{8, 3}, {9, 4}, {16, 4}, {17, 5}};
  u32 made = 0;
  for (auto &g : growth) {
    for (; made < g.count; made++) held[made] = entry(made + 100, dev);
    KT_EXPECT_EQ(t, test_tbl.buckets->shift, g.shift);
  }
  for (; made < 1024; made++) {
    held[made] = entry(made + 100, dev);
    if (!held[made]) break;
  }
  KT_EXPECT_EQ(t, made, 1024u);
  // Every entry is still referenced: nothing can be collected.
  unsigned long fulls = test_tbl.stats.table_fulls;
  for (int i = 0; i < 2; i++) {
    u32 key = 5000 + i;
    struct neighbour *n = __neigh_create(&test_tbl, &key, dev, true);
    KT_EXPECT_EQ(t, PTR_ERR(n), -ENOBUFS);
  }
  KT_EXPECT_EQ(t, test_tbl.stats.table_fulls, fulls + 2);
  // The lookups find what was made.
  u32 key = 100 + 700;
  struct neighbour *found = neigh_lookup(&test_tbl, &key, dev);
  KT_EXPECT_TRUE(t, found == held[700]);
  if (found) neigh_release(found);
  for (u32 i = 0; i < made; i++) neigh_release(held[i]);
  kfree(held);
  table_down();
  KT_EXPECT_EQ(t, atomic_read(&test_tbl.entries), 0);
  tst_destroy(dev);
}

// Between gc_thresh2 and gc_thresh3 the forced shrink runs at most once per 5 s.
void t_forced_shrink_pace(struct ktest *t) {
  table_up(3, 3, 100);
  test_tbl.gc_thresh2 = 4;
  struct net_device *dev = device();
  KT_ASSERT_TRUE(t, dev);
  struct neighbour *held[8];
  for (u32 i = 0; i < 4; i++) held[i] = entry(i, dev);
  test_tbl.last_flush = jiffies - 6 * HZ;
  unsigned long runs = test_tbl.stats.forced_gc_runs;
  for (u32 i = 4; i < 8; i++) held[i] = entry(i, dev);
  KT_EXPECT_EQ(t, test_tbl.stats.forced_gc_runs, runs + 1);
  for (auto *n : held)
    if (n) neigh_release(n);
  table_down();
  tst_destroy(dev);
}

// Below gc_thresh1 the periodic collection takes nothing, however stale.
void t_collection_thresholds(struct ktest *t) {
  table_up(0, 3, 100);
  struct net_device *dev = device();
  KT_ASSERT_TRUE(t, dev);
  for (u32 i = 0; i < 10; i++) {
    struct neighbour *n = entry(i, dev);
    KT_ASSERT_TRUE(t, n);
    neigh_event_send(n, nullptr);  // FAILED: no solicitation allowed
    n->used_at -= 10000;
    neigh_release(n);
  }
  neigh_table_gc_run(&test_tbl);
  KT_EXPECT_EQ(t, atomic_read(&test_tbl.entries), 10);
  // Above it, the failed and stale ones go.
  test_tbl.gc_thresh1 = 5;
  neigh_table_gc_run(&test_tbl);
  KT_EXPECT_EQ(t, atomic_read(&test_tbl.entries), 0);
  table_down();
  tst_destroy(dev);
}

void t_proxies(struct ktest *t) {
  table_up(3, 3, 100);
  struct net_device *d1 = device(), *d2 = device();
  KT_ASSERT_TRUE(t, d1 && d2);
  u32 key = 0x0a000001;
  rtnl_lock();
  struct proxy_neigh_entry *p = pneigh_lookup(&test_tbl, &init_net, &key, nullptr, true);
  rtnl_unlock();
  KT_ASSERT_TRUE(t, p);
  KT_EXPECT_TRUE(t, pneigh_lookup(&test_tbl, &init_net, &key, d1, false) == p);
  KT_EXPECT_TRUE(t, pneigh_lookup(&test_tbl, &init_net, &key, d2, false) == p);
  KT_EXPECT_EQ(t, proxy_neigh_delete(&test_tbl, &init_net, &key, d1), -ENOENT);
  KT_EXPECT_TRUE(t, __pneigh_lookup(&test_tbl, &init_net, &key, d1) == p);
  KT_EXPECT_EQ(t, proxy_neigh_delete(&test_tbl, &init_net, &key, nullptr), 0);
  KT_EXPECT_TRUE(t, __pneigh_lookup(&test_tbl, &init_net, &key, d1) == nullptr);
  table_down();
  tst_destroy(d1);
  tst_destroy(d2);
}

// The listing: header token, the entries (those with no state but NOARP
// skipped on request), then proxies.
void t_listing(struct ktest *t) {
  table_up(3, 3, 100);
  struct net_device *dev = device();
  KT_ASSERT_TRUE(t, dev);
  struct neighbour *a = entry(1, dev), *b = entry(2, dev);
  KT_ASSERT_TRUE(t, a && b);
  const u8 mac[6] = {2, 0, 0, 0, 0, 9};
  neigh_update(b, mac, NUD_NOARP, NEIGH_UPD_ADMIN | NEIGH_UPD_OVERRIDE, 0);
  neigh_update(a, mac, NUD_STALE, NEIGH_UPD_ADMIN | NEIGH_UPD_OVERRIDE, 0);
  u32 pkey = 77;
  rtnl_lock();
  KT_ASSERT_TRUE(t, pneigh_lookup(&test_tbl, &init_net, &pkey, nullptr, true));
  rtnl_unlock();
  const struct {
    unsigned int flags;
    int items;  // after the header token
  } rows[] = {{0, 3}, {NEIGH_SEQ_NEIGH_ONLY, 2}, {NEIGH_SEQ_SKIP_NOARP | NEIGH_SEQ_NEIGH_ONLY, 1}};
  for (auto &r : rows) {
    struct neigh_seq_state st = {};
    st.net = &init_net;
    struct seq_file sf = {};
    sf.private_data = &st;
    loff_t pos = 0;
    void *v = neigh_seq_start(&sf, &pos, &test_tbl, r.flags);
    KT_EXPECT_TRUE(t, v == SEQ_START_TOKEN);
    int items = 0;
    while ((v = neigh_seq_next(&sf, v, &pos))) items++;
    neigh_seq_stop(&sf, nullptr);
    KT_EXPECT_EQ(t, items, r.items);
  }
  neigh_release(a);
  neigh_release(b);
  table_down();
  tst_destroy(dev);
}

const struct ktest_case neighbour_cases[] = {
    KTEST_CASE(t_no_solicitation_fails),
    KTEST_CASE(t_resolution_fails_after_three_probes),
    KTEST_CASE(t_queue_limit_and_zero_retransmit),
    KTEST_CASE(t_update_rules),
    KTEST_CASE(t_xmit_through_table),
    KTEST_CASE(t_device_private_area),
    KTEST_CASE(t_setting_handlers),
    KTEST_CASE(t_full_table_and_growth),
    KTEST_CASE(t_forced_shrink_pace),
    KTEST_CASE(t_collection_thresholds),
    KTEST_CASE(t_proxies),
    KTEST_CASE(t_listing),
};

} // namespace

KTEST_SUITE(neighbour, neighbour_cases);
