// The IPsec state database: add, lookups, update, delete and flush, SPI
// allocation, acquiring states with and without a key manager, lifetimes,
// the template choice, walks, hash doubling, and the keys zeroed when a
// state is destroyed.
#include "net/net_namespace.h"
#include "net/xfrm.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/slab.h"
#include "nolvo/workqueue.h"
#include "xfrm_test_util.h"

using namespace xfrm_test;

namespace {

// Exercises the IPsec state database of init_net through its public calls, one behaviour per case.
// A case builds states with esp4 or has the database create acquiring ones, puts them through
// lookups, updates, expiry or walks, then empties the database again. That clean-up matters
// because the cases share one namespace and several compare absolute counts. A state handed back
// by a lookup or search carries a reference that the case drops with xfrm_state_put. Cases that
// read a state after its deletion or expiry hold a reference of their own across it.
constexpr __be32 net32(u32 v) { return __builtin_bswap32(v); }

// Builds a state outside the database, owned by the caller through the allocation's reference. The
// kind is set to valid directly, without xfrm_init_state, so no ESP type or key is needed. The SPI
// is given in host order and stored in network order; 0 leaves the state without one.
xfrm_state *esp4(xfrm_address d, xfrm_address s, u32 spi, u32 reqid = 1) {
  xfrm_state *x = xfrm_state_alloc(&init_net);
  if (!x) return nullptr;
  x->id.daddr = d;
  x->id.spi = net32(spi);
  x->id.proto = IPPROTO_ESP_XFRM;
  x->props.saddr = s;
  x->props.family = XFRM_AF_INET;
  x->props.reqid = reqid;
  x->props.mode = XFRM_MODE_TUNNEL;
  x->km.kind = XFRM_STATE_VALID;
  return x;
}

// Adds a state; the database keeps the allocation's reference.
xfrm_state *add(ktest *t, xfrm_state *x) {
  // Passing null through lets callers nest esp4 in the call and check the result once.
  if (!x) return nullptr;
  int err = xfrm_state_add(x);
  KT_EXPECT_EQ(t, err, 0);
  return err ? nullptr : x;
}

// For states the database refused or never saw: it unlinks nothing and only drops the caller's
// reference, so it must not be used on a state that is still listed. The dead mark goes on before
// what may be the last put.
void kill(xfrm_state *x) {
  x->km.kind = XFRM_STATE_DEAD;
  xfrm_state_put(x);
}

// Protocol 0 selects every state. The flush answers -ESRCH on an empty database, which is ignored
// here. Running the collector afterwards keeps pending destruction from reaching into the next
// case.
void flush_all() {
  xfrm_state_flush(&init_net, 0, false, true);
  xfrm_flush_gc();
}

constexpr xfrm_address A = addr4(192, 168, 1, 1), B = addr4(192, 168, 1, 2), C = addr4(192, 168, 1, 3);

void state_add_lookup_delete(ktest *t) {
  xfrm_state *x = add(t, esp4(A, B, 0x1000));
  KT_ASSERT_TRUE(t, x != nullptr);
  // Same destination, SPI and protocol as x, which is enough for a refusal. The refused state
  // still belongs to the caller, hence the kill.
  xfrm_state *dup = esp4(A, B, 0x1000);
  KT_EXPECT_EQ(t, xfrm_state_add(dup), -EEXIST);
  kill(dup);

  xfrm_state *f = xfrm_state_lookup(&init_net, 0, &A, net32(0x1000), IPPROTO_ESP_XFRM, XFRM_AF_INET);
  KT_EXPECT_EQ(t, f, x);
  if (f) xfrm_state_put(f);
  // B is the source of x, and this lookup goes by destination, so the same SPI must not match.
  f = xfrm_state_lookup(&init_net, 0, &B, net32(0x1000), IPPROTO_ESP_XFRM, XFRM_AF_INET);
  KT_EXPECT_TRUE(t, f == nullptr);
  f = xfrm_state_lookup_byaddr(&init_net, 0, &A, &B, IPPROTO_ESP_XFRM, XFRM_AF_INET);
  KT_EXPECT_EQ(t, f, x);
  if (f) xfrm_state_put(f);
  f = xfrm_state_lookup_byspi(&init_net, net32(0x1000), XFRM_AF_INET);
  KT_EXPECT_EQ(t, f, x);
  if (f) xfrm_state_put(f);
  // The final 1 is the reqid that esp4 fills in by default.
  f = xfrm_stateonly_find(&init_net, 0, 0, &A, &B, XFRM_AF_INET, XFRM_MODE_TUNNEL, IPPROTO_ESP_XFRM, 1);
  KT_EXPECT_EQ(t, f, x);
  if (f) xfrm_state_put(f);

  xfrm_sad_info info;
  xfrm_sad_getinfo(&init_net, &info);
  KT_EXPECT_EQ(t, info.count, 1u);
  // The table still has its starting size here; this holds only while no earlier case has made it
  // grow.
  KT_EXPECT_EQ(t, info.bucket_count, 8u);
  // The first delete takes the state out of the database. The extra reference keeps x readable, so
  // the second delete can find it already gone and answer -ESRCH.
  xfrm_state_hold(x);
  KT_EXPECT_EQ(t, xfrm_state_delete(x), 0);
  KT_EXPECT_EQ(t, xfrm_state_delete(x), -ESRCH);
  xfrm_state_put(x);
  // -ESRCH from a flush of all protocols shows that nothing is left behind.
  KT_EXPECT_EQ(t, xfrm_state_flush(&init_net, 0, false, true), -ESRCH);
}

void state_spi_allocation(ktest *t) {
  // The bounds are inclusive: 5 to 5 is a valid range of one, while 9 to 8 is reversed and
  // refused. Compression identifiers have 16 bits, so a maximum of 0xffff passes and 0x10000 does
  // not. Protocol 17 is UDP and takes no SPI.
  struct {
    u8 proto;
    u32 min, max;
    int want;
  } const ranges[] = {
      {IPPROTO_ESP_XFRM, 0x100, 0x200, 0}, {IPPROTO_AH_XFRM, 5, 5, 0},          {IPPROTO_ESP_XFRM, 9, 8, -EINVAL},
      {IPPROTO_COMP_XFRM, 1, 0xffff, 0},   {IPPROTO_COMP_XFRM, 1, 0x10000, -EINVAL}, {17, 1, 2, -EINVAL},
  };
  for (const auto &r : ranges) KT_EXPECT_EQ(t, verify_spi_info(r.proto, r.min, r.max), r.want);

  // SPIs are given to acquiring states, which are in the lists already.
  xfrm_state *used = add(t, esp4(A, B, 0x2000));
  KT_ASSERT_TRUE(t, used != nullptr);
  xfrm_mark mark = {0, 0};
  // The true argument asks for creation when no acquiring state matches. The reqids 11 and 12 keep
  // x and y apart, and each call leaves the case a reference to drop at the end.
  xfrm_state *x = xfrm_find_acq(&init_net, &mark, XFRM_MODE_TUNNEL, 11, 0, IPPROTO_ESP_XFRM, &A, &B, true,
                                XFRM_AF_INET);
  KT_ASSERT_TRUE(t, x != nullptr);
  // The range holds one value and the state above already uses it for the same destination and
  // protocol, so nothing is left to hand out and x stays without an SPI.
  KT_EXPECT_EQ(t, xfrm_alloc_spi(x, 0x2000, 0x2000), -ENOENT);
  KT_EXPECT_EQ(t, x->id.spi, 0u);
  KT_EXPECT_EQ(t, xfrm_alloc_spi(x, 0x2001, 0x2001), 0);
  KT_EXPECT_EQ(t, x->id.spi, net32(0x2001));
  xfrm_state *f = xfrm_state_lookup(&init_net, 0, &A, net32(0x2001), IPPROTO_ESP_XFRM, XFRM_AF_INET);
  KT_EXPECT_EQ(t, f, x);
  if (f) xfrm_state_put(f);
  // A state that has an SPI keeps it.
  KT_EXPECT_EQ(t, xfrm_alloc_spi(x, 0x3000, 0x3fff), 0);
  // The call reported success although 0x2001 lies outside 0x3000 to 0x3fff: once an SPI is set,
  // the requested range has no effect.
  KT_EXPECT_EQ(t, x->id.spi, net32(0x2001));
  // A range drawn at random stays inside its bounds.
  xfrm_state *y = xfrm_find_acq(&init_net, &mark, XFRM_MODE_TUNNEL, 12, 0, IPPROTO_ESP_XFRM, &A, &B, true,
                                XFRM_AF_INET);
  KT_ASSERT_TRUE(t, y != nullptr);
  KT_EXPECT_EQ(t, xfrm_alloc_spi(y, 0x4000, 0x40ff), 0);
  // Swapped back to host order before comparing; on a little-endian machine 0x4000 is stored as
  // 0x00400000, which would fail the bounds.
  KT_EXPECT_GE(t, __builtin_bswap32(y->id.spi), 0x4000u);
  KT_EXPECT_LE(t, __builtin_bswap32(y->id.spi), 0x40ffu);
  // A dead state gets none.
  xfrm_state *z = esp4(A, B, 0);
  z->km.kind = XFRM_STATE_DEAD;
  KT_EXPECT_EQ(t, xfrm_alloc_spi(z, 0x5000, 0x5000), -ENOENT);
  xfrm_state_put(z);
  // The flush takes x and y out of the database, but the case's references keep them alive past
  // its collector run. After the two puts the collector has to run once more.
  flush_all();
  xfrm_state_put(x);
  xfrm_state_put(y);
  xfrm_flush_gc();
}


// Fills the caller's template and allocates a bare policy; the two are not linked, since
// state_find_for_template takes them as separate arguments. The cleared template has SPI 0, which
// accepts any state's SPI. The result may be null.
xfrm_policy *template_policy(xfrm_template *tmpl, xfrm_address d, u32 reqid) {
  memset(tmpl, 0, sizeof(*tmpl));
  tmpl->id.daddr = d;
  tmpl->id.proto = IPPROTO_ESP_XFRM;
  tmpl->outer_family = XFRM_AF_INET;
  tmpl->reqid = reqid;
  tmpl->mode = XFRM_MODE_TUNNEL;
  return xfrm_policy_alloc(&init_net, GFP_KERNEL);
}

// Clearing the whole structure first keeps stack leftovers out of the fields not set here.
// Protocol 17 is UDP.
xfrm_flow flow4(xfrm_address d, xfrm_address s) {
  xfrm_flow fl;
  memset(&fl, 0, sizeof(fl));
  fl.family = XFRM_AF_INET;
  fl.daddr = d;
  fl.saddr = s;
  fl.proto = 17;
  return fl;
}

// The policy was never inserted, so no removal has marked it dead; that is done by hand before the
// reference goes.
void drop_policy(xfrm_policy *p) {
  p->walk_entry.dead = 1;
  xfrm_pol_put(p);
}

// Runs the same search under three conditions: no key manager, one that is registered but not
// alive, and one that is alive. Only the last may create a state.
void state_acquire(ktest *t) {
  xfrm_template tmpl;
  xfrm_policy *pol = template_policy(&tmpl, C, 7);
  KT_ASSERT_TRUE(t, pol != nullptr);
  xfrm_flow fl = flow4(C, A);
  int err = 0;
  // No key manager: -ESRCH, nothing created.
  xfrm_state *x = state_find_for_template(&C, &A, &fl, &tmpl, pol, &err, XFRM_AF_INET, 0);
  KT_EXPECT_TRUE(t, x == nullptr);
  KT_EXPECT_EQ(t, err, -ESRCH);

  recorder rec;
  recorder_start(&rec, false);
  // A manager that is registered but not alive counts as none, so the answer is the same -ESRCH.
  x = state_find_for_template(&C, &A, &fl, &tmpl, pol, &err, XFRM_AF_INET, 0);
  KT_EXPECT_TRUE(t, x == nullptr);
  KT_EXPECT_EQ(t, err, -ESRCH);
  rec.alive = true;

  // A manager that is alive: an acquiring state is made and handed back.
  struct ipsec_namespace_state *ns = ipsec_net(&init_net);
  // The setting belongs to the namespace and outlives the case, so it is saved here and restored
  // below. With 1 second the acquiring state expires soon, and the value shows up as its
  // hard_add_seconds limit.
  int old_expires = ns->sysctl_acq_expires;
  ns->sysctl_acq_expires = 1;
  x = state_find_for_template(&C, &A, &fl, &tmpl, pol, &err, XFRM_AF_INET, 0);
  KT_ASSERT_TRUE(t, x != nullptr);
  KT_EXPECT_EQ(t, err, 0);
  KT_EXPECT_EQ(t, (int)x->km.kind, (int)XFRM_STATE_ACQ);
  KT_EXPECT_EQ(t, rec.acquires, 1);
  KT_EXPECT_EQ(t, x->limits.hard_add_seconds, 1ull);
  // The template names no selector; the new state is narrowed to the single destination host of
  // the flow, a full 32-bit prefix.
  KT_EXPECT_EQ(t, x->selector.dst_prefix_len, 32);
  KT_EXPECT_TRUE(t, xfrm_addr_equal(&x->props.saddr, &A, XFRM_AF_INET));
  // While it is pending the search answers -EAGAIN.
  xfrm_state *again = state_find_for_template(&C, &A, &fl, &tmpl, pol, &err, XFRM_AF_INET, 0);
  KT_EXPECT_TRUE(t, again == nullptr);
  KT_EXPECT_EQ(t, err, -EAGAIN);
  KT_EXPECT_EQ(t, rec.acquires, 1);
  // The acquire sequence number alone is enough to find the pending state again.
  xfrm_state *byseq = xfrm_find_acq_byseq(&init_net, 0, x->km.acquire_seq);
  KT_EXPECT_EQ(t, byseq, x);
  if (byseq) xfrm_state_put(byseq);

  // With no SPI it expires after xfrm_acq_expires with a hard event.
  KT_EXPECT_TRUE(t, wait_count(&rec.state_hard, 1, 60));
  KT_EXPECT_EQ(t, (int)x->km.kind, (int)XFRM_STATE_DEAD);
  xfrm_state_put(x);
  ns->sysctl_acq_expires = old_expires;
  // The recorder lives on this stack frame, so it has to be stopped before the case returns.
  recorder_stop(&rec);
  drop_policy(pol);
  flush_all();
}

void state_add_replaces_acquire(ktest *t) {
  xfrm_mark mark = {0, 0};
  xfrm_state *acq = xfrm_find_acq(&init_net, &mark, XFRM_MODE_TUNNEL, 3, 0, IPPROTO_ESP_XFRM, &A, &B, true,
                                  XFRM_AF_INET);
  KT_ASSERT_TRUE(t, acq != nullptr);
  KT_EXPECT_EQ(t, (int)acq->km.kind, (int)XFRM_STATE_ACQ);
  // With false nothing may be created, so getting acq back proves that the search matched the
  // existing state. It returns a further reference.
  xfrm_state *same = xfrm_find_acq(&init_net, &mark, XFRM_MODE_TUNNEL, 3, 0, IPPROTO_ESP_XFRM, &A, &B, false,
                                   XFRM_AF_INET);
  KT_EXPECT_EQ(t, same, acq);
  if (same) xfrm_state_put(same);
  // The negotiated state replaces the acquiring one.
  xfrm_state *x = add(t, esp4(A, B, 0x6000, 3));
  KT_ASSERT_TRUE(t, x != nullptr);
  KT_EXPECT_EQ(t, (int)acq->km.kind, (int)XFRM_STATE_DEAD);
  xfrm_state_put(acq);

  // An update that only changes limits resets dying.
  x->km.dying = 1;
  xfrm_state *upd = esp4(A, B, 0x6000, 3);
  upd->limits.soft_bytes = 1000;
  // The update carries the new limits over into x, the state already in the database, and upd is
  // not touched again. A refused update, as with the unknown SPI 0x6001 below, leaves the state
  // with the caller, who kills it.
  KT_EXPECT_EQ(t, xfrm_state_update(upd), 0);
  KT_EXPECT_EQ(t, (int)x->km.dying, 0);
  KT_EXPECT_EQ(t, x->limits.soft_bytes, 1000ull);
  xfrm_state *missing = esp4(A, B, 0x6001, 3);
  KT_EXPECT_EQ(t, xfrm_state_update(missing), -ESRCH);
  kill(missing);
  flush_all();
}

void state_lifetime_events(ktest *t) {
  recorder rec;
  recorder_start(&rec, true);
  xfrm_state *x = esp4(A, B, 0x7000);
  KT_ASSERT_TRUE(t, x != nullptr);
  // The two seconds between the limits leave time to see the soft event and the dying mark before
  // the hard limit kills the state.
  x->limits.soft_add_seconds = 1;
  x->limits.hard_add_seconds = 3;
  // Taken before the add, because the hard expiry removes the state from the database and its kind
  // is still read afterwards.
  xfrm_state_hold(x);
  KT_ASSERT_EQ(t, xfrm_state_add(x), 0);
  KT_EXPECT_TRUE(t, wait_count(&rec.state_soft, 1, 60));
  KT_EXPECT_EQ(t, (int)x->km.dying, 1);
  KT_EXPECT_TRUE(t, wait_count(&rec.state_hard, 1, 60));
  KT_EXPECT_EQ(t, (int)x->km.kind, (int)XFRM_STATE_DEAD);
  // Still 1 after the hard expiry: the soft event was not repeated.
  KT_EXPECT_EQ(t, rec.state_soft, 1);
  xfrm_state_put(x);

  // Use-time limits: the soft packet limit warns once, the hard one refuses.
  xfrm_state *y = add(t, esp4(A, B, 0x7001));
  KT_ASSERT_TRUE(t, y != nullptr);
  // The counters are set by hand, so no traffic is needed. Usage 2 reaches the soft limit of 2:
  // the first check raises the event, bringing the total with x's to 2, and the second stays
  // silent. Usage 4 reaches the hard limit of 4.
  y->limits.soft_packets = 2;
  y->limits.hard_packets = 4;
  y->usage.packets = 2;
  KT_EXPECT_EQ(t, xfrm_state_check_expire(y), 0);
  KT_EXPECT_EQ(t, rec.state_soft, 2);
  KT_EXPECT_EQ(t, xfrm_state_check_expire(y), 0);
  KT_EXPECT_EQ(t, rec.state_soft, 2);
  y->usage.packets = 4;
  xfrm_state_hold(y);
  KT_EXPECT_EQ(t, xfrm_state_check_expire(y), -EINVAL);
  // The refusal comes back at once, but the hard event is waited for. The target is 2 because x
  // already accounted for the first.
  KT_EXPECT_TRUE(t, wait_count(&rec.state_hard, 2, 60));
  KT_EXPECT_EQ(t, (int)y->km.kind, (int)XFRM_STATE_DEAD);
  xfrm_state_put(y);
  recorder_stop(&rec);
  flush_all();
}

// Two valid states fit the same template. The younger one wins, unless it is dying and the other
// is not.
void state_template_choice(ktest *t) {
  xfrm_template tmpl;
  xfrm_policy *pol = template_policy(&tmpl, A, 9);
  xfrm_flow fl = flow4(A, B);
  xfrm_state *older = add(t, esp4(A, B, 0x8000, 9));
  // Both states are added within moments of each other and could carry the same time; moving one
  // back by 10 makes the order certain.
  older->usage.added_at -= 10;
  xfrm_state *newer = add(t, esp4(A, B, 0x8001, 9));
  KT_ASSERT_TRUE(t, pol && older && newer);
  int err;
  xfrm_state *x = state_find_for_template(&A, &B, &fl, &tmpl, pol, &err, XFRM_AF_INET, 0);
  KT_EXPECT_EQ(t, x, newer);
  if (x) xfrm_state_put(x);
  newer->km.dying = 1;
  x = state_find_for_template(&A, &B, &fl, &tmpl, pol, &err, XFRM_AF_INET, 0);
  KT_EXPECT_EQ(t, x, older);
  if (x) xfrm_state_put(x);
  // A template naming an SPI takes only that state.
  tmpl.id.spi = net32(0x8001);
  x = state_find_for_template(&A, &B, &fl, &tmpl, pol, &err, XFRM_AF_INET, 0);
  KT_EXPECT_EQ(t, x, newer);
  if (x) xfrm_state_put(x);
  drop_policy(pol);
  flush_all();
}

struct walk_count {
  int n;
};
// Returning 0 lets the walk go on to the next state.
int count_cb(xfrm_state *, int, void *data) {
  ((walk_count *)data)->n++;
  return 0;
}

// Four states are set up: ESP, AH, IP-in-IP (protocol 4, no SPI) and an ESP state marked as IPv6.
// Protocol 0 walks all four, while IPSEC_PROTO_ANY leaves out IP-in-IP and gives 3. Filtering by
// family gives 1 for IPv6 and 3 for IPv4.
void state_walks_and_flush_by_proto(ktest *t) {
  xfrm_state *esp = add(t, esp4(A, B, 0x9000));
  xfrm_state *ah = esp4(A, B, 0x9001);
  ah->id.proto = IPPROTO_AH_XFRM;
  add(t, ah);
  xfrm_state *ipip = esp4(A, C, 0);
  ipip->id.proto = 4;
  add(t, ipip);
  xfrm_state *v6 = esp4(A, B, 0x9002);
  v6->props.family = XFRM_AF_INET6;
  add(t, v6);
  KT_ASSERT_TRUE(t, esp != nullptr);

  struct {
    u8 proto;
    u16 filter_family;
    int want;
  } const cases[] = {{0, 0, 4}, {IPSEC_PROTO_ANY, 0, 3}, {IPPROTO_AH_XFRM, 0, 1}, {0, XFRM_AF_INET6, 1},
                     {0, XFRM_AF_INET, 3}};
  for (const auto &c : cases) {
    xfrm_address_filter *f = nullptr;
    if (c.filter_family) {
      // The filter is handed to the walk cursor and not released here, so it comes from the heap.
      f = (xfrm_address_filter *)kzalloc(sizeof(*f), GFP_KERNEL);
      f->family = c.filter_family;
    }
    xfrm_state_walk_cursor w;
    xfrm_state_walk_init(&w, c.proto, f);
    walk_count n = {0};
    KT_EXPECT_EQ(t, xfrm_state_walk(&init_net, &w, count_cb, &n), 0);
    KT_EXPECT_EQ(t, n.n, c.want);
    xfrm_state_walk_done(&w, &init_net);
  }
  // Flushing AH, ESP and compression leaves the IP-in-IP state.
  KT_EXPECT_EQ(t, xfrm_state_flush(&init_net, IPSEC_PROTO_ANY, false, true), 0);
  xfrm_sad_info info;
  xfrm_sad_getinfo(&init_net, &info);
  KT_EXPECT_EQ(t, info.count, 1u);
  flush_all();
  xfrm_state_walk_cursor w;
  xfrm_state_walk_init(&w, 0, nullptr);
  walk_count n = {0};
  // A fresh walk over an empty database reports -ENOENT, not the 0 of a walk that visited
  // something.
  KT_EXPECT_EQ(t, xfrm_state_walk(&init_net, &w, count_cb, &n), -ENOENT);
}

void state_hash_doubling(ktest *t) {
  for (u32 i = 0; i < 40; i++) add(t, esp4(addr4(10, 20, 0, (u8)i), B, 0xa000 + i));
  // The table grows from a work item, so the bucket count is meaningful only once that work has
  // finished.
  flush_work(&ipsec_net(&init_net)->state_resize_work);
  xfrm_sad_info info;
  xfrm_sad_getinfo(&init_net, &info);
  KT_EXPECT_GT(t, info.bucket_count, 8u);
  KT_EXPECT_EQ(t, info.count, 40u);
  // Growing moves states to other buckets; every one must still be found by its own key.
  for (u32 i = 0; i < 40; i++) {
    xfrm_address d = addr4(10, 20, 0, (u8)i);
    xfrm_state *x = xfrm_state_lookup(&init_net, 0, &d, net32(0xa000 + i), IPPROTO_ESP_XFRM, XFRM_AF_INET);
    KT_EXPECT_TRUE(t, x != nullptr);
    if (x) xfrm_state_put(x);
  }
  flush_all();
}

void state_keys_zeroed(ktest *t) {
  // The key bytes live right behind each algorithm record; after a
  // synchronous flush the bytes where they were read zero.
  constexpr unsigned int key_bytes = 36;
  xfrm_state *x = esp4(A, B, 0xb000);
  KT_ASSERT_TRUE(t, x != nullptr);
  // The extra 36 bytes are the room for the key that trails the record; the same holds for the two
  // below.
  x->aead = (xfrm_algo_aead *)kzalloc(sizeof(xfrm_algo_aead) + key_bytes, GFP_KERNEL);
  x->auth = (xfrm_algo_auth *)kzalloc(sizeof(xfrm_algo_auth) + key_bytes, GFP_KERNEL);
  x->cipher = (xfrm_algo *)kzalloc(sizeof(xfrm_algo) + key_bytes, GFP_KERNEL);
  KT_ASSERT_TRUE(t, x->aead && x->auth && x->cipher);
  u8 *keys[] = {x->aead->key, x->auth->key, x->cipher->key};
  // A nonzero pattern, because the allocations start out zeroed and untouched bytes would prove
  // nothing.
  for (u8 *k : keys) memset(k, 0xa5, key_bytes);
  KT_ASSERT_EQ(t, xfrm_state_add(x), 0);
  // No extra reference is held here, unlike in the other cases: the flush has to drop the last
  // one, or the state would not be destroyed and its keys would remain.
  KT_EXPECT_EQ(t, xfrm_state_flush(&init_net, IPPROTO_ESP_XFRM, false, true), 0);
  for (u8 *k : keys) {
    unsigned int nonzero = 0;
    for (unsigned int i = 0; i < key_bytes; i++) nonzero += k[i] != 0;
    KT_EXPECT_EQ(t, nonzero, 0u);
  }
}

// state_hash_doubling enlarges the shared table, so state_add_lookup_delete, which expects 8
// buckets, is listed ahead of it.
const ktest_case xfrm_state_cases[] = {
    KTEST_CASE(state_add_lookup_delete),
    KTEST_CASE(state_spi_allocation),
    KTEST_CASE(state_acquire),
    KTEST_CASE(state_add_replaces_acquire),
    KTEST_CASE(state_lifetime_events),
    KTEST_CASE(state_template_choice),
    KTEST_CASE(state_walks_and_flush_by_proto),
    KTEST_CASE(state_hash_doubling),
    KTEST_CASE(state_keys_zeroed),
};

}  // namespace

KTEST_SUITE(xfrm_state, xfrm_state_cases);
