// State set-up and the registries: family operations, transform kinds,
// modes, the payload size of ESP states, and mapping reports.
#include "net/net_namespace.h"
#include "net/xfrm.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"
#include "xfrm_test_util.h"

using namespace xfrm_test;

namespace {

int init_calls;
int test_init_state(xfrm_state *) {
  init_calls++;
  return 0;
}

const xfrm_type test_esp = {"test-esp", nullptr, IPPROTO_ESP_XFRM, XFRM_TYPE_REPLAY_PROT, test_init_state,
                            nullptr, nullptr, nullptr, nullptr, nullptr};
const xfrm_type test_esp2 = {"test-esp2", nullptr, IPPROTO_ESP_XFRM, XFRM_TYPE_REPLAY_PROT, test_init_state,
                             nullptr, nullptr, nullptr, nullptr, nullptr};
const xfrm_type test_udp = {"test-udp", nullptr, 17, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
const xfrm_type_offload test_offload = {"test-esp-offload", nullptr, IPPROTO_ESP_XFRM, nullptr};
const xfrm_type_offload test_offload2 = {"test-esp-offload2", nullptr, IPPROTO_ESP_XFRM, nullptr};

xfrm_state_family_ops ops4 = {XFRM_AF_INET, 4, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
xfrm_state_family_ops ops6 = {XFRM_AF_INET6, 41, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
xfrm_state_family_ops ops_bad = {45, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

xfrm_state *new_state(u16 family, u8 mode, u16 sel_family) {
  xfrm_state *x = xfrm_state_alloc(&init_net);
  x->id.proto = IPPROTO_ESP_XFRM;
  x->props.family = family;
  x->props.mode = mode;
  x->selector.family = sel_family;
  return x;
}

void drop(xfrm_state *x) {
  x->km.kind = XFRM_STATE_DEAD;
  xfrm_state_put(x);
  xfrm_flush_gc();
}

void km_family_registry(ktest *t) {
  KT_EXPECT_EQ(t, xfrm_register_type(&test_esp, XFRM_AF_INET), -EAFNOSUPPORT);
  KT_ASSERT_EQ(t, xfrm_state_register_afinfo(&ops4), 0);
  KT_EXPECT_EQ(t, xfrm_state_register_afinfo(&ops4), -EEXIST);
  KT_EXPECT_EQ(t, xfrm_state_register_afinfo(&ops_bad), -EAFNOSUPPORT);
  KT_EXPECT_EQ(t, xfrm_register_type(&test_udp, XFRM_AF_INET), -EPROTONOSUPPORT);
  KT_EXPECT_EQ(t, xfrm_register_type(&test_esp, XFRM_AF_INET), 0);
  // A second ESP kind overwrites the slot (with a warning).
  KT_EXPECT_EQ(t, xfrm_register_type(&test_esp2, XFRM_AF_INET), 0);
  KT_EXPECT_EQ(t, ops4.type_esp, &test_esp2);
  // The kind it overwrote leaving (with a warning) keeps the newer one.
  xfrm_unregister_type(&test_esp, XFRM_AF_INET);
  KT_EXPECT_EQ(t, ops4.type_esp, &test_esp2);
  xfrm_unregister_type(&test_esp2, XFRM_AF_INET);
  KT_EXPECT_TRUE(t, ops4.type_esp == nullptr);
  // The same for the offload companion.
  KT_EXPECT_EQ(t, xfrm_register_type_offload(&test_offload, XFRM_AF_INET), 0);
  KT_EXPECT_EQ(t, xfrm_register_type_offload(&test_offload2, XFRM_AF_INET), 0);
  xfrm_unregister_type_offload(&test_offload, XFRM_AF_INET);
  KT_EXPECT_EQ(t, ops4.type_offload_esp, &test_offload2);
  xfrm_unregister_type_offload(&test_offload2, XFRM_AF_INET);
  KT_EXPECT_TRUE(t, ops4.type_offload_esp == nullptr);
  KT_EXPECT_EQ(t, xfrm_state_unregister_afinfo(&ops6), -EINVAL);
  KT_EXPECT_EQ(t, xfrm_state_unregister_afinfo(&ops4), 0);
  KT_EXPECT_TRUE(t, xfrm_state_afinfo_get_rcu(XFRM_AF_INET) == nullptr);
}

void km_state_setup(ktest *t) {
  // No kind for the protocol: the module request fails and set-up gives
  // -EPROTONOSUPPORT.
  xfrm_state *x = new_state(XFRM_AF_INET, XFRM_MODE_TUNNEL, 0);
  KT_EXPECT_EQ(t, xfrm_init_state(x), -EPROTONOSUPPORT);
  drop(x);

  KT_ASSERT_EQ(t, xfrm_state_register_afinfo(&ops4), 0);
  KT_ASSERT_EQ(t, xfrm_state_register_afinfo(&ops6), 0);
  xfrm_register_type(&test_esp, XFRM_AF_INET);
  xfrm_register_type(&test_esp, XFRM_AF_INET6);

  struct {
    u16 family;
    u8 mode;
    u16 sel_family;
    int want;
  } const cases[] = {
      {XFRM_AF_INET, XFRM_MODE_ROUTEOPTIMIZATION, XFRM_AF_INET, -EPROTONOSUPPORT},
      {XFRM_AF_INET6, XFRM_MODE_ROUTEOPTIMIZATION, XFRM_AF_INET6, 0},
      {XFRM_AF_INET, XFRM_MODE_TRANSPORT, 0, -EPROTONOSUPPORT},
      {XFRM_AF_INET, XFRM_MODE_TRANSPORT, XFRM_AF_INET6, -EPROTONOSUPPORT},
      {XFRM_AF_INET, XFRM_MODE_TRANSPORT, XFRM_AF_INET, 0},
      {XFRM_AF_INET, XFRM_MODE_TUNNEL, XFRM_AF_INET6, 0},
      {XFRM_AF_INET, XFRM_MODE_IN_TRIGGER, XFRM_AF_INET, -EPROTONOSUPPORT},
      {XFRM_AF_INET, XFRM_MODE_BEET, 0, 0},
  };
  for (const auto &c : cases) {
    xfrm_state *s = new_state(c.family, c.mode, c.sel_family);
    int err = xfrm_init_state(s);
    if (!KT_EXPECT_EQ(t, err, c.want)) ktest_note("family %u mode %u selector family %u", c.family, c.mode,
                                                  c.sel_family);
    if (!err) {
      KT_EXPECT_EQ(t, (int)s->km.kind, (int)XFRM_STATE_VALID);
      KT_EXPECT_EQ(t, s->replay_ops, &replay_ops_legacy);
    }
    drop(s);
  }
  // A tunnel-mode IPv4 state with no selector family gets an IPv6 inner mode
  // as well.
  xfrm_state *tun = new_state(XFRM_AF_INET, XFRM_MODE_TUNNEL, 0);
  KT_EXPECT_EQ(t, xfrm_init_state(tun), 0);
  KT_EXPECT_EQ(t, tun->inner_mode.family, XFRM_AF_INET);
  KT_EXPECT_EQ(t, tun->inner_mode_other_family.family, XFRM_AF_INET6);
  KT_EXPECT_EQ(t, tun->outer_mode.mode, XFRM_MODE_TUNNEL);
  drop(tun);

  xfrm_unregister_type(&test_esp, XFRM_AF_INET);
  xfrm_unregister_type(&test_esp, XFRM_AF_INET6);
  xfrm_state_unregister_afinfo(&ops4);
  xfrm_state_unregister_afinfo(&ops6);
}

void km_state_mtu(ktest *t) {
  xfrm_esp_geometry g = {16, 12};
  xfrm_state *x = new_state(XFRM_AF_INET, XFRM_MODE_TUNNEL, 0);
  x->props.header_len = 24;
  // Not a valid ESP state: only the header is taken off.
  KT_EXPECT_EQ(t, xfrm_state_mtu(x, 1500), 1476u);
  x->km.kind = XFRM_STATE_VALID;
  x->type = &test_esp;
  x->type_data = &g;
  KT_EXPECT_EQ(t, xfrm_state_mtu(x, 1500), 1454u);
  x->props.mode = XFRM_MODE_TRANSPORT;
  KT_EXPECT_EQ(t, xfrm_state_mtu(x, 1500), (((1500u - 24 - 12 - 20) & ~15u) + 20 - 2));
  x->props.family = XFRM_AF_INET6;
  KT_EXPECT_EQ(t, xfrm_state_mtu(x, 1500), (((1500u - 24 - 12 - 40) & ~15u) + 40 - 2));
  // Blocks rounded up to a multiple of 4 that are no power of two: the
  // payload still ends on a whole block (10 -> 12: 1364 is 113 blocks of 12);
  // no block at all pads to 4 like a block of 1.
  x->props.family = XFRM_AF_INET;
  x->props.mode = XFRM_MODE_TUNNEL;
  struct {
    unsigned int block, mtu, want;
  } const rows[] = {{10, 1400, 113 * 12 - 2}, {12, 1400, 113 * 12 - 2}, {1, 1401, 1364 - 2}, {0, 1401, 1364 - 2}, {20, 1400, 68 * 20 - 2}};
  for (const auto &r : rows) {
    g.block_size = r.block;
    if (!KT_EXPECT_EQ(t, xfrm_state_mtu(x, (int)r.mtu), r.want)) ktest_note("block %u mtu %u", r.block, r.mtu);
  }
  x->type = nullptr;
  x->type_data = nullptr;
  drop(x);
}

int mapping_calls;
int rec_mapping(xfrm_state *, const xfrm_address *, __be16) {
  mapping_calls++;
  return 0;
}

void km_mapping_reports(ktest *t) {
  recorder rec;
  recorder_start(&rec, true);
  xfrm_address a = addr4(10, 30, 0, 1);
  xfrm_state *x = new_state(XFRM_AF_INET, XFRM_MODE_TUNNEL, 0);
  // No manager has a mapping operation yet.
  KT_EXPECT_EQ(t, km_new_mapping(x, &a, 4500), -EINVAL);
  rec.km.new_mapping = rec_mapping;
  x->mapping_max_age = 1000;
  KT_EXPECT_EQ(t, km_new_mapping(x, &a, 4500), 0);
  KT_EXPECT_EQ(t, mapping_calls, 1);
  // The same port within the age is suppressed; another port is reported.
  KT_EXPECT_EQ(t, km_new_mapping(x, &a, 4500), 0);
  KT_EXPECT_EQ(t, mapping_calls, 1);
  KT_EXPECT_EQ(t, km_new_mapping(x, &a, 4501), 0);
  KT_EXPECT_EQ(t, mapping_calls, 2);
  recorder_stop(&rec);
  drop(x);
}

const ktest_case xfrm_km_cases[] = {
    KTEST_CASE(km_family_registry),
    KTEST_CASE(km_state_setup),
    KTEST_CASE(km_state_mtu),
    KTEST_CASE(km_mapping_reports),
};

// The cases register IPv4 family operations of their own in place of the
// system's.
// The suite registers families of its own in place of the system's.
int km_suite_init(void) {
  int err = xfrm_state_unregister_afinfo(&xfrm_ipv4_state_ops);
  if (err) return err;
  err = xfrm_state_unregister_afinfo(&xfrm_ipv6_state_ops);
  if (err) xfrm_state_register_afinfo(&xfrm_ipv4_state_ops);
  return err;
}
void km_suite_exit(void) {
  xfrm_state_register_afinfo(&xfrm_ipv4_state_ops);
  xfrm_state_register_afinfo(&xfrm_ipv6_state_ops);
}

}  // namespace

KTEST_SUITE_SETUP(xfrm_km, xfrm_km_cases, km_suite_init, km_suite_exit);
