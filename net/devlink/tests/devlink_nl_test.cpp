// The devlink family over kernel-made generic-netlink sockets: instance
// lookup, the payload lengths the handlers insist on, strict and liberal
// parsing, and the parameter set checks, against an instance registered on
// the platform device "dl_ktest".
#include "../devl_internal.h"
#include "net/socket.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/platform_device.h"
#include "nolvo/string.h"

namespace {

struct msg {
  u8 buf[512] __aligned(4);
  u32 len;
  explicit msg(u8 cmd) : buf{}, len(NLMSG_HDRLEN + GENL_HDRLEN) {
    auto *nlh = (struct nlmsg_header *)buf;
    nlh->type = (u16)devlink_nl_family.id;
    nlh->flags = (u16)(NLM_F_REQUEST | NLM_F_ACK);
    nlh->seq = 7;
    buf[NLMSG_HDRLEN] = cmd;
    buf[NLMSG_HDRLEN + 1] = DEVLINK_GENL_VERSION;
  }
  void put(u16 type, const void *d, int n) {
    auto *a = (struct nlattr *)(buf + len);
    a->type = type;
    a->len = (u16)nla_attr_size(n);
    if (n) memcpy(a + 1, d, (size_t)n);
    len += (u32)nla_total_size(n);
  }
  void str(u16 type, const char *s) { put(type, s, (int)strlen(s) + 1); }
  void handle(const char *dev = "dl_ktest") {
    str(DEVLINK_ATTR_BUS_NAME, "platform");
    str(DEVLINK_ATTR_DEV_NAME, dev);
  }
};

struct socket *client() {
  struct socket *s;
  if (sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, NETLINK_GENERIC, &s)) return nullptr;
  struct sockaddr_netlink a = {AF_NETLINK, 0, 0, 0};
  if (kernel_bind(s, (struct sockaddr *)&a, sizeof(a))) {
    sock_release(s);
    return nullptr;
  }
  return s;
}

// The error of the acknowledgement (-1000 when none came).
int exchange(struct socket *s, msg &m) {
  ((struct nlmsg_header *)m.buf)->len = m.len;
  struct sockaddr_netlink a = {AF_NETLINK, 0, 0, 0};
  struct sock_msg sm = {};
  sm.name = &a;
  sm.namelen = sizeof(a);
  struct kvec v = {m.buf, m.len};
  if (kernel_sendmsg(s, &sm, &v, 1, m.len) < 0) return -1000;
  static u8 in[8192] __aligned(4);
  for (int rounds = 0; rounds < 16; rounds++) {
    struct sockaddr_storage name = {};
    struct sock_msg rm = {};
    rm.name = &name;
    struct kvec rv = {in, sizeof(in)};
    int n = kernel_recvmsg(s, &rm, &rv, 1, sizeof(in), MSG_DONTWAIT);
    if (n <= 0) return -1000;
    for (int off = 0; off + (int)NLMSG_HDRLEN <= n;) {
      auto *h = (struct nlmsg_header *)(in + off);
      if (h->type == NLMSG_ERROR) return *(const int *)nlmsg_data(h);
      off += (int)nlmsg_align(h->len);
    }
  }
  return -1000;
}

u16 test_u16;
int p_get(struct devlink *, u32, struct devlink_param_gset_ctx *ctx) {
  ctx->val.vu16 = test_u16;
  return 0;
}
int p_set(struct devlink *, u32, struct devlink_param_gset_ctx *ctx) {
  test_u16 = ctx->val.vu16;
  return 0;
}
const struct devlink_param params[] = {
    {20, "test_u16", false, DEVLINK_PARAM_TYPE_U16, 1ul << DEVLINK_PARAM_CMODE_RUNTIME, p_get, p_set, nullptr},
    {21, "test_str", false, DEVLINK_PARAM_TYPE_STRING, 1ul << DEVLINK_PARAM_CMODE_DRIVERINIT, nullptr, nullptr,
     nullptr},
};
int pool_get(struct devlink *, u32, u16, struct devlink_sb_pool_info *info) {
  *info = {};
  return 0;
}
const struct devlink_ops ops = {.sb_pool_get = pool_get};

// A table whose driver writes no entries, and one without a size.
int no_dump(void *, struct skbuff *) { return 0; }
int no_entries(void *, bool, struct devlink_dpipe_dump_ctx *) { return 0; }
u64 two(void *) { return 2; }
const struct devlink_dpipe_table_ops empty_table = {no_dump, no_dump, no_entries, nullptr, two};
const struct devlink_dpipe_table_ops sizeless_table = {no_dump, no_dump, no_entries, nullptr, nullptr};
int bad_dump(void *, struct skbuff *) { return -EINVAL; }
const struct devlink_dpipe_table_ops broken_table = {no_dump, bad_dump, no_entries, nullptr, two};

void family_requests(struct ktest *t) {
  struct platform_device *pdev = platform_device_register_simple("dl_ktest", PLATFORM_DEVID_NONE, nullptr, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(pdev));
  struct devlink *devlink = devlink_alloc(&ops, 0);
  KT_ASSERT_TRUE(t, devlink != nullptr);
  struct devlink_port port = {};
  devlink_register(devlink, &pdev->dev);
  KT_EXPECT_EQ(t, devlink_port_register(devlink, &port, 3), 0);
  struct devlink_port twin = {};
  KT_EXPECT_EQ(t, devlink_port_register(devlink, &twin, 3), -EEXIST);
  KT_EXPECT_EQ(t, devlink_params_register(devlink, params, 2), 0);
  devlink_params_publish(devlink);
  KT_EXPECT_EQ(t, devlink_sb_register(devlink, 0, 100, 2, 2, 1, 1), 0);
  KT_EXPECT_EQ(t, devlink_dpipe_table_register(devlink, "empty", &empty_table, nullptr, false), 0);
  KT_EXPECT_EQ(t, devlink_dpipe_table_register(devlink, "empty", &empty_table, nullptr, false), -EEXIST);
  KT_EXPECT_EQ(t, devlink_dpipe_table_register(devlink, "sizeless", &sizeless_table, nullptr, false), -EINVAL);
  KT_EXPECT_EQ(t, devlink_dpipe_table_register(devlink, "broken", &broken_table, nullptr, false), 0);
  struct socket *s = client();
  KT_ASSERT_TRUE(t, s != nullptr);

  const u32 idx3 = 3;
  const u64 idx3_long = 3;
  const u16 v16 = 9;
  const u32 v32 = 9;
  const u8 wire_u16 = NLA_U16, wire_str = NLA_STRING;
  const u16 pool1 = 1;
  const u32 pool1_long = 1;
  const u8 cmode_rt = DEVLINK_PARAM_CMODE_RUNTIME, cmode_di = DEVLINK_PARAM_CMODE_DRIVERINIT;
  const char str31[] = "0123456789012345678901234567890";
  const char str32[] = "01234567890123456789012345678901";
  struct attr {
    u16 type;
    const void *data;
    int len;
  };
  const struct {
    const char *what;
    u8 cmd;
    bool handle;
    attr a[4];
    int want;
  } cases[] = {
      {"port get", DEVLINK_CMD_PORT_GET, true, {{DEVLINK_ATTR_PORT_INDEX, &idx3, 4}}, 0},
      {"port index of 8 bytes", DEVLINK_CMD_PORT_GET, true, {{DEVLINK_ATTR_PORT_INDEX, &idx3_long, 8}}, -EINVAL},
      {"no port index", DEVLINK_CMD_PORT_GET, true, {}, -EINVAL},
      {"unknown port", DEVLINK_CMD_PORT_GET, true, {{DEVLINK_ATTR_PORT_INDEX, &v32, 4}}, -ENODEV},
      {"bus name only", DEVLINK_CMD_GET, false, {{DEVLINK_ATTR_BUS_NAME, "platform", 9}}, -EINVAL},
      {"unknown device", DEVLINK_CMD_GET, false,
       {{DEVLINK_ATTR_BUS_NAME, "platform", 9}, {DEVLINK_ATTR_DEV_NAME, "dl_none", 8}}, -ENODEV},
      {"no buffer index", DEVLINK_CMD_SB_POOL_GET, true,
       {{DEVLINK_ATTR_SB_INDEX, &idx3, 0}, {DEVLINK_ATTR_SB_POOL_INDEX, &pool1, 2}}, -EINVAL},
      {"pool index of 4 bytes", DEVLINK_CMD_SB_POOL_GET, true,
       {{DEVLINK_ATTR_SB_INDEX, "\0\0\0\0", 4}, {DEVLINK_ATTR_SB_POOL_INDEX, &pool1_long, 4}}, -EINVAL},
      {"pool index 1", DEVLINK_CMD_SB_POOL_GET, true,
       {{DEVLINK_ATTR_SB_INDEX, "\0\0\0\0", 4}, {DEVLINK_ATTR_SB_POOL_INDEX, &pool1, 2}}, 0},
      {"u16 parameter, 2 bytes", DEVLINK_CMD_PARAM_SET, true,
       {{DEVLINK_ATTR_PARAM_NAME, "test_u16", 9}, {DEVLINK_ATTR_PARAM_TYPE, &wire_u16, 1},
        {DEVLINK_ATTR_PARAM_VALUE_DATA, &v16, 2}, {DEVLINK_ATTR_PARAM_VALUE_CMODE, &cmode_rt, 1}}, 0},
      {"u16 parameter, 4 bytes", DEVLINK_CMD_PARAM_SET, true,
       {{DEVLINK_ATTR_PARAM_NAME, "test_u16", 9}, {DEVLINK_ATTR_PARAM_TYPE, &wire_u16, 1},
        {DEVLINK_ATTR_PARAM_VALUE_DATA, &v32, 4}, {DEVLINK_ATTR_PARAM_VALUE_CMODE, &cmode_rt, 1}}, -EINVAL},
      {"mode of 4 bytes", DEVLINK_CMD_PARAM_SET, true,
       {{DEVLINK_ATTR_PARAM_NAME, "test_u16", 9}, {DEVLINK_ATTR_PARAM_TYPE, &wire_u16, 1},
        {DEVLINK_ATTR_PARAM_VALUE_DATA, &v16, 2}, {DEVLINK_ATTR_PARAM_VALUE_CMODE, &v32, 4}}, -EINVAL},
      {"31 characters", DEVLINK_CMD_PARAM_SET, true,
       {{DEVLINK_ATTR_PARAM_NAME, "test_str", 9}, {DEVLINK_ATTR_PARAM_TYPE, &wire_str, 1},
        {DEVLINK_ATTR_PARAM_VALUE_DATA, str31, 32}, {DEVLINK_ATTR_PARAM_VALUE_CMODE, &cmode_di, 1}}, 0},
      {"32 characters", DEVLINK_CMD_PARAM_SET, true,
       {{DEVLINK_ATTR_PARAM_NAME, "test_str", 9}, {DEVLINK_ATTR_PARAM_TYPE, &wire_str, 1},
        {DEVLINK_ATTR_PARAM_VALUE_DATA, str32, 33}, {DEVLINK_ATTR_PARAM_VALUE_CMODE, &cmode_di, 1}}, -EINVAL},
      {"no terminator", DEVLINK_CMD_PARAM_SET, true,
       {{DEVLINK_ATTR_PARAM_NAME, "test_str", 9}, {DEVLINK_ATTR_PARAM_TYPE, &wire_str, 1},
        {DEVLINK_ATTR_PARAM_VALUE_DATA, "abc", 3}, {DEVLINK_ATTR_PARAM_VALUE_CMODE, &cmode_di, 1}}, -EINVAL},
      {"permanent mode", DEVLINK_CMD_PARAM_SET, true,
       {{DEVLINK_ATTR_PARAM_NAME, "test_u16", 9}, {DEVLINK_ATTR_PARAM_TYPE, &wire_u16, 1},
        {DEVLINK_ATTR_PARAM_VALUE_DATA, &v16, 2}, {DEVLINK_ATTR_PARAM_VALUE_CMODE, "\2", 1}}, -EOPNOTSUPP},
      // Strict parsing refuses an unknown attribute; liberal parsing ignores it.
      {"trap get, unknown attribute", DEVLINK_CMD_TRAP_GET, true, {{200, &v32, 4}}, -EINVAL},
      {"port set, unknown attribute", DEVLINK_CMD_PORT_SET, true,
       {{DEVLINK_ATTR_PORT_INDEX, &idx3, 4}, {200, &v32, 4}}, 0},
      {"trap get without traps", DEVLINK_CMD_TRAP_GET, true, {}, -EOPNOTSUPP},
      {"entries of a table that wrote none", DEVLINK_CMD_DPIPE_ENTRIES_GET, true,
       {{DEVLINK_ATTR_DPIPE_TABLE_NAME, "empty", 6}}, 0},
      {"entries of an unknown table", DEVLINK_CMD_DPIPE_ENTRIES_GET, true,
       {{DEVLINK_ATTR_DPIPE_TABLE_NAME, "sizeless", 9}}, -EINVAL},
      // The table after "empty" fails its match dump: the request fails with that error.
      {"tables, one with a failing match dump", DEVLINK_CMD_DPIPE_TABLE_GET, true, {}, -EINVAL},
      {"counters of 4 bytes", DEVLINK_CMD_DPIPE_TABLE_COUNTERS_SET, true,
       {{DEVLINK_ATTR_DPIPE_TABLE_NAME, "empty", 6}, {DEVLINK_ATTR_DPIPE_TABLE_COUNTERS_ENABLED, &v32, 4}}, -EINVAL},
      {"counters on", DEVLINK_CMD_DPIPE_TABLE_COUNTERS_SET, true,
       {{DEVLINK_ATTR_DPIPE_TABLE_NAME, "empty", 6}, {DEVLINK_ATTR_DPIPE_TABLE_COUNTERS_ENABLED, "\1", 1}}, 0},
  };
  for (const auto &c : cases) {
    msg m(c.cmd);
    if (c.handle) m.handle();
    for (const attr &a : c.a)
      if (a.type && a.len) m.put(a.type, a.data, a.len);
    int got = exchange(s, m);
    if (!KT_EXPECT_EQ(t, got, c.want)) KT_FAIL(t, "%s", c.what);
  }
  KT_EXPECT_EQ(t, test_u16, 9);
  KT_EXPECT_TRUE(t, devlink_dpipe_table_counter_enabled(devlink, "empty"));
  devlink_dpipe_table_unregister(devlink, "empty");
  devlink_dpipe_table_unregister(devlink, "broken");
  union devlink_param_value v = {};
  KT_EXPECT_EQ(t, devlink_param_driverinit_value_get(devlink, 21, &v), -EOPNOTSUPP);  // no reload support
  sock_release(s);
  devlink_sb_unregister(devlink, 0);
  devlink_params_unregister(devlink, params, 2);
  devlink_port_unregister(&port);
  devlink_unregister(devlink);
  devlink_free(devlink);
  platform_device_unregister(pdev);
}

// Buffer 0's pools are the driver's -EOPNOTSUPP, buffer 1's are answered.
int sb_pool_get_one(struct devlink *, u32 sb_index, u16, struct devlink_sb_pool_info *info) {
  if (!sb_index) return -EOPNOTSUPP;
  *info = {};
  return 0;
}
const struct devlink_ops sb_ops = {.sb_pool_get = sb_pool_get_one};

// A pool dump over several calls lists every pool of buffer 1 once: the
// entries of buffer 0 that the driver passed over keep the numbering of the
// later calls the same as the first's.
void sb_dump_resume(struct ktest *t) {
  constexpr u16 POOLS = 300;  // per direction: many dump calls' worth
  struct platform_device *pdev = platform_device_register_simple("dl_sbdump", PLATFORM_DEVID_NONE, nullptr, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(pdev));
  struct devlink *devlink = devlink_alloc(&sb_ops, 0);
  KT_ASSERT_TRUE(t, devlink != nullptr);
  devlink_register(devlink, &pdev->dev);
  KT_EXPECT_EQ(t, devlink_sb_register(devlink, 0, 100, 2, 2, 1, 1), 0);
  KT_EXPECT_EQ(t, devlink_sb_register(devlink, 1, 100, POOLS, POOLS, 1, 1), 0);
  struct socket *s = client();
  KT_ASSERT_TRUE(t, s != nullptr);
  msg m(DEVLINK_CMD_SB_POOL_GET);
  auto *nlh = (struct nlmsg_header *)m.buf;
  nlh->flags = (u16)(NLM_F_REQUEST | NLM_F_DUMP);
  nlh->len = m.len;
  struct sockaddr_netlink a = {AF_NETLINK, 0, 0, 0};
  struct sock_msg sm = {};
  sm.name = &a;
  sm.namelen = sizeof(a);
  struct kvec v = {m.buf, m.len};
  KT_ASSERT_EQ(t, kernel_sendmsg(s, &sm, &v, 1, m.len), (int)m.len);
  static u8 seen[2 * POOLS];
  memset(seen, 0, sizeof(seen));
  static u8 in[8192] __aligned(4);
  int entries = 0, repeated = 0, calls = 0;
  bool done = false;
  while (!done && calls < 200) {
    struct sockaddr_storage name = {};
    struct sock_msg rm = {};
    rm.name = &name;
    struct kvec rv = {in, sizeof(in)};
    int n = kernel_recvmsg(s, &rm, &rv, 1, sizeof(in), MSG_DONTWAIT);
    if (n <= 0) break;
    calls++;
    for (int off = 0; off + (int)NLMSG_HDRLEN <= n;) {
      auto *h = (struct nlmsg_header *)(in + off);
      off += (int)nlmsg_align(h->len);
      if (h->type == NLMSG_DONE || h->type == NLMSG_ERROR) {
        done = true;
        break;
      }
      struct nlattr *tb[DEVLINK_ATTR_MAX + 1] = {};
      const struct nlattr *attr;
      int rem;
      nla_for_each_attr(attr, nlmsg_attrdata(h, GENL_HDRLEN), nlmsg_attrlen(h, GENL_HDRLEN), rem) {
        if (nla_type(attr) <= DEVLINK_ATTR_MAX) tb[nla_type(attr)] = (struct nlattr *)attr;
      }
      if (!tb[DEVLINK_ATTR_DEV_NAME] || nla_strcmp(tb[DEVLINK_ATTR_DEV_NAME], "dl_sbdump")) continue;
      KT_EXPECT_EQ(t, nla_get_u32(tb[DEVLINK_ATTR_SB_INDEX]), 1u);
      u16 pool = nla_get_u16(tb[DEVLINK_ATTR_SB_POOL_INDEX]);
      if (pool >= 2 * POOLS) continue;
      if (seen[pool]++) repeated++;
      entries++;
    }
  }
  KT_EXPECT_TRUE(t, done);
  KT_EXPECT_TRUE(t, calls > 2);
  KT_EXPECT_EQ(t, repeated, 0);
  KT_EXPECT_EQ(t, entries, 2 * POOLS);
  sock_release(s);
  devlink_sb_unregister(devlink, 1);
  devlink_sb_unregister(devlink, 0);
  devlink_unregister(devlink);
  devlink_free(devlink);
  platform_device_unregister(pdev);
}

const struct ktest_case cases[] = {KTEST_CASE(family_requests), KTEST_CASE(sb_dump_resume)};

}  // namespace

KTEST_SUITE(devlink_nl, cases);
