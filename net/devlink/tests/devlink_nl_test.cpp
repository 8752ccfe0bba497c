// The devlink family over kernel-made generic-netlink sockets: instance
// lookup, the payload lengths the handlers insist on, strict and liberal
// parsing, the shared-buffer index checks and the parameter set checks,
// against an instance registered on the platform device "dl_ktest".
#include "../devl_internal.h"
#include "net/socket.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/platform_device.h"
#include "nolvo/jiffies.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace {

// Sends hand-built requests to the devlink family over generic-netlink sockets and compares the
// answers, and in places the objects behind them, with what is expected. Each test case registers
// its own platform device and devlink instance, adds ports, buffers, regions or reporters, and
// removes them in reverse order. Requests are assembled in msg; exchange reports just an
// acknowledgement's error, while collect also counts messages and keeps the acknowledgement's
// text. Driver callbacks report back through file-scope variables such as test_u16 and recovers.
// Receives do not wait, so an answer must already be queued when it is read.
struct msg {
  u8 buf[512] __aligned(4);
  u32 len;
  // Attributes start behind the two headers, so len begins there. The length field in the netlink
  // header stays 0 until a sender copies len into it. The cleared buffer also makes the padding
  // between attributes zero.
  explicit msg(u8 cmd) : buf{}, len(NLMSG_HDRLEN + GENL_HDRLEN) {
    auto *nlh = (struct nlmsg_header *)buf;
    nlh->type = (u16)devlink_nl_family.id;
    // NLM_F_ACK makes a successful request answer too, with an error of 0, so success can be told
    // from silence.
    nlh->flags = (u16)(NLM_F_REQUEST | NLM_F_ACK);
    nlh->seq = 7;
    // The generic-netlink header follows directly: its first byte is the command, its second the
    // family version.
    buf[NLMSG_HDRLEN] = cmd;
    buf[NLMSG_HDRLEN + 1] = DEVLINK_GENL_VERSION;
  }
  // Appends one attribute of any length, including a deliberately wrong one. The total has to fit
  // in the 512 bytes of buf; n may be 0 for an attribute that is just a header.
  void put(u16 type, const void *d, int n) {
    auto *a = (struct nlattr *)(buf + len);
    a->type = type;
    // The attribute records its unpadded length, while len moves on by the padded one. A 2-byte
    // value is recorded as 6 and takes 8 bytes, which keeps the next attribute aligned to 4.
    a->len = (u16)nla_attr_size(n);
    if (n) memcpy(a + 1, d, (size_t)n);
    len += (u32)nla_total_size(n);
  }
  // The terminator is sent as part of the string: "platform" takes 9 bytes.
  void str(u16 type, const char *s) { put(type, s, (int)strlen(s) + 1); }
  // Bus name and device name together select the instance. The default is the device that
  // family_requests registers.
  void handle(const char *dev = "dl_ktest") {
    str(DEVLINK_ATTR_BUS_NAME, "platform");
    str(DEVLINK_ATTR_DEV_NAME, dev);
  }
};

// Opens a kernel-side generic-netlink socket in the initial network namespace. Returns null on
// failure; otherwise the caller must release the socket.
struct socket *client() {
  struct socket *s;
  if (sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, NETLINK_GENERIC, &s)) return nullptr;
  // A port id of 0 asks for an automatically assigned one, so several of these sockets can exist
  // at once.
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
  // As a destination, port id 0 is the kernel itself.
  struct sockaddr_netlink a = {AF_NETLINK, 0, 0, 0};
  struct sock_msg sm = {};
  sm.name = &a;
  sm.namelen = sizeof(a);
  struct kvec v = {m.buf, m.len};
  if (kernel_sendmsg(s, &sm, &v, 1, m.len) < 0) return -1000;
  // Static because 8192 bytes would be too much for a kernel stack.
  static u8 in[8192] __aligned(4);
  // A get request produces its reply before the acknowledgement, so other messages are passed over
  // until one of type NLMSG_ERROR appears. The round limit ends the search if none does.
  for (int rounds = 0; rounds < 16; rounds++) {
    struct sockaddr_storage name = {};
    struct sock_msg rm = {};
    rm.name = &name;
    struct kvec rv = {in, sizeof(in)};
    int n = kernel_recvmsg(s, &rm, &rv, 1, sizeof(in), MSG_DONTWAIT);
    if (n <= 0) return -1000;
    // One receive may return several messages, each starting at an aligned offset.
    for (int off = 0; off + (int)NLMSG_HDRLEN <= n;) {
      auto *h = (struct nlmsg_header *)(in + off);
      // The payload begins with the error code, which is 0 for a plain acknowledgement.
      if (h->type == NLMSG_ERROR) return *(const int *)nlmsg_data(h);
      off += (int)nlmsg_align(h->len);
    }
  }
  return -1000;
}

// Stands in for a device setting: p_set stores into it and p_get reads it, so the test can see
// whether a set request reached the driver.
u16 test_u16;
int p_get(struct devlink *, u32, struct devlink_param_gset_ctx *ctx) {
  ctx->val.vu16 = test_u16;
  return 0;
}
int p_set(struct devlink *, u32, struct devlink_param_gset_ctx *ctx) {
  test_u16 = ctx->val.vu16;
  return 0;
}
// One parameter with callbacks in runtime mode, and a string parameter in driverinit mode without
// callbacks, whose set requests therefore cannot end up in driver code of this test.
const struct devlink_param params[] = {
    {20, "test_u16", false, DEVLINK_PARAM_TYPE_U16, 1ul << DEVLINK_PARAM_CMODE_RUNTIME, p_get, p_set, nullptr},
    {21, "test_str", false, DEVLINK_PARAM_TYPE_STRING, 1ul << DEVLINK_PARAM_CMODE_DRIVERINIT, nullptr, nullptr,
     nullptr},
};
// Accepts any pool index, so an index error in an answer must come from the handler's range check
// and not from here.
int pool_get(struct devlink *, u32, u16, struct devlink_sb_pool_info *info) {
  *info = {};
  return 0;
}
// All other operations are null, which is what the "no driver slot" rows rely on for -EOPNOTSUPP.
const struct devlink_ops ops = {.sb_pool_get = pool_get};

// A table whose driver writes no entries, and one without a size.
int no_dump(void *, struct skbuff *) { return 0; }
int no_entries(void *, bool, struct devlink_dpipe_dump_ctx *) { return 0; }
u64 two(void *) { return 2; }
const struct devlink_dpipe_table_ops empty_table = {no_dump, no_dump, no_entries, nullptr, two};
// Lacks the size callback, for which registration is expected to fail with -EINVAL.
const struct devlink_dpipe_table_ops sizeless_table = {no_dump, no_dump, no_entries, nullptr, nullptr};
int bad_dump(void *, struct skbuff *) { return -EINVAL; }
// Registers normally, as its failing callback matters only once the table is described in a reply.
const struct devlink_dpipe_table_ops broken_table = {no_dump, bad_dump, no_entries, nullptr, two};

// Builds one instance with a port, two parameters, a buffer and two tables, then runs a list of
// single requests against it. The rows share that instance and run in order, and the state two of
// them leave behind is tested after the loop.
void family_requests(struct ktest *t) {
  struct platform_device *pdev = platform_device_register_simple("dl_ktest", PLATFORM_DEVID_NONE, nullptr, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(pdev));
  struct devlink *devlink = devlink_alloc(&ops, 0);
  KT_ASSERT_TRUE(t, devlink != nullptr);
  struct devlink_port port = {};
  devlink_register(devlink, &pdev->dev);
  KT_EXPECT_EQ(t, devlink_port_register(devlink, &port, 3), 0);
  struct devlink_port twin = {};
  // A second port with index 3 is refused, so twin never becomes registered and needs no removal.
  KT_EXPECT_EQ(t, devlink_port_register(devlink, &twin, 3), -EEXIST);
  KT_EXPECT_EQ(t, devlink_params_register(devlink, params, 2), 0);
  devlink_params_publish(devlink);
  // Two pools each way make 0 to 3 the valid pool indexes, and one class each way leaves class 0
  // alone valid. The rows below test both sides of these limits.
  KT_EXPECT_EQ(t, devlink_sb_register(devlink, 0, 100, 2, 2, 1, 1), 0);
  KT_EXPECT_EQ(t, devlink_dpipe_table_register(devlink, "empty", &empty_table, nullptr, false), 0);
  KT_EXPECT_EQ(t, devlink_dpipe_table_register(devlink, "empty", &empty_table, nullptr, false), -EEXIST);
  // As this registration fails, "sizeless" serves later as the name of an unknown table.
  KT_EXPECT_EQ(t, devlink_dpipe_table_register(devlink, "sizeless", &sizeless_table, nullptr, false), -EINVAL);
  KT_EXPECT_EQ(t, devlink_dpipe_table_register(devlink, "broken", &broken_table, nullptr, false), 0);
  struct socket *s = client();
  KT_ASSERT_TRUE(t, s != nullptr);

  const u32 idx3 = 3;
  // Same number as idx3 but 8 bytes wide, so the row using it can fail for its length alone.
  // pool1_long plays that part for the 2-byte pool index.
  const u64 idx3_long = 3;
  const u16 v16 = 9;
  const u32 v32 = 9;
  const u8 wire_u16 = NLA_U16, wire_str = NLA_STRING;
  const u16 pool1 = 1, pool3 = 3, pool4 = 4;
  const u32 pool1_long = 1;
  const u8 cmode_rt = DEVLINK_PARAM_CMODE_RUNTIME, cmode_di = DEVLINK_PARAM_CMODE_DRIVERINIT;
  // With the terminator these take 32 and 33 bytes, one on each side of the accepted string
  // length.
  const char str31[] = "0123456789012345678901234567890";
  const char str32[] = "01234567890123456789012345678901";
  struct attr {
    u16 type;
    const void *data;
    int len;
  };
  // One request per row: what labels a failure, handle adds the default bus and device names, and
  // up to four attributes follow. Unused attribute slots are zero, and want is the expected
  // acknowledgement error.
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
      // 2 ingress and 2 egress pools, 1 class each way; the range checks come
      // before the driver's missing slot.
      {"pool index 3", DEVLINK_CMD_SB_POOL_GET, true,
       {{DEVLINK_ATTR_SB_INDEX, "\0\0\0\0", 4}, {DEVLINK_ATTR_SB_POOL_INDEX, &pool3, 2}}, 0},
      {"pool index 4", DEVLINK_CMD_SB_POOL_GET, true,
       {{DEVLINK_ATTR_SB_INDEX, "\0\0\0\0", 4}, {DEVLINK_ATTR_SB_POOL_INDEX, &pool4, 2}}, -EINVAL},
      {"unregistered buffer", DEVLINK_CMD_SB_GET, true, {{DEVLINK_ATTR_SB_INDEX, &idx3, 4}}, -ENODEV},
      {"egress class 1 of 1", DEVLINK_CMD_SB_TC_POOL_BIND_GET, true,
       {{DEVLINK_ATTR_PORT_INDEX, &idx3, 4}, {DEVLINK_ATTR_SB_INDEX, "\0\0\0\0", 4},
        {DEVLINK_ATTR_SB_POOL_TYPE, "\1", 1}, {DEVLINK_ATTR_SB_TC_INDEX, &pool1, 2}}, -EINVAL},
      {"egress class 0, no driver slot", DEVLINK_CMD_SB_TC_POOL_BIND_GET, true,
       {{DEVLINK_ATTR_PORT_INDEX, &idx3, 4}, {DEVLINK_ATTR_SB_INDEX, "\0\0\0\0", 4},
        {DEVLINK_ATTR_SB_POOL_TYPE, "\1", 1}, {DEVLINK_ATTR_SB_TC_INDEX, "\0\0", 2}}, -EOPNOTSUPP},
      {"threshold type 2", DEVLINK_CMD_SB_POOL_SET, true,
       {{DEVLINK_ATTR_SB_INDEX, "\0\0\0\0", 4}, {DEVLINK_ATTR_SB_POOL_INDEX, &pool1, 2},
        {DEVLINK_ATTR_SB_POOL_THRESHOLD_TYPE, "\2", 1}, {DEVLINK_ATTR_SB_POOL_SIZE, &v32, 4}}, -EINVAL},
      {"threshold type 1, no driver slot", DEVLINK_CMD_SB_POOL_SET, true,
       {{DEVLINK_ATTR_SB_INDEX, "\0\0\0\0", 4}, {DEVLINK_ATTR_SB_POOL_INDEX, &pool1, 2},
        {DEVLINK_ATTR_SB_POOL_THRESHOLD_TYPE, "\1", 1}, {DEVLINK_ATTR_SB_POOL_SIZE, &v32, 4}}, -EOPNOTSUPP},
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
    // An entry needs both a type and a length to be sent. The "no buffer index" row uses this: its
    // buffer attribute has length 0 and is therefore left out of the message.
    for (const attr &a : c.a)
      if (a.type && a.len) m.put(a.type, a.data, a.len);
    int got = exchange(s, m);
    // The expectation's result is used to print the row's label as well, since the two numbers
    // alone would not show which row failed.
    if (!KT_EXPECT_EQ(t, got, c.want)) KT_FAIL(t, "%s", c.what);
  }
  // The accepted 2-byte row must have passed through p_set, which stored the 9.
  KT_EXPECT_EQ(t, test_u16, 9);
  // Set by the last row, "counters on"; the 4-byte row before it was refused.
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
  // The device goes last because the instance was registered on it.
  platform_device_unregister(pdev);
}

// Buffer 0's pools are the driver's -EOPNOTSUPP, buffer 1's are answered.
int sb_pool_get_one(struct devlink *, u32 sb_index, u16, struct devlink_sb_pool_info *info) {
  // Refusing the whole of buffer 0 takes sb_dump into its branch for -EOPNOTSUPP, where the
  // buffer's entries have to be counted without being sent.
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
  // These 4 pools are refused by the driver yet take 4 numbers, so buffer 1's pool p is entry 4 +
  // p of this instance. If they were not counted, the first call would number buffer 1 from 0 and
  // a resumed call from 4, and the resumed call would repeat 4 pools.
  KT_EXPECT_EQ(t, devlink_sb_register(devlink, 0, 100, 2, 2, 1, 1), 0);
  KT_EXPECT_EQ(t, devlink_sb_register(devlink, 1, 100, POOLS, POOLS, 1, 1), 0);
  struct socket *s = client();
  KT_ASSERT_TRUE(t, s != nullptr);
  // Carries no bus or device name, so the dump covers other instances in the namespace too; their
  // entries are filtered out below.
  msg m(DEVLINK_CMD_SB_POOL_GET);
  auto *nlh = (struct nlmsg_header *)m.buf;
  // Replaces the flags set by the constructor: a dump finishes with its own end message, so no
  // acknowledgement is requested.
  nlh->flags = (u16)(NLM_F_REQUEST | NLM_F_DUMP);
  nlh->len = m.len;
  struct sockaddr_netlink a = {AF_NETLINK, 0, 0, 0};
  struct sock_msg sm = {};
  sm.name = &a;
  sm.namelen = sizeof(a);
  struct kvec v = {m.buf, m.len};
  KT_ASSERT_EQ(t, kernel_sendmsg(s, &sm, &v, 1, m.len), (int)m.len);
  // Counts how often each of the 600 pools was listed. It is static and keeps its content between
  // runs, hence the clearing.
  static u8 seen[2 * POOLS];
  memset(seen, 0, sizeof(seen));
  static u8 in[8192] __aligned(4);
  int entries = 0, repeated = 0, calls = 0;
  bool done = false;
  // The limit of 200 receives ends the loop even if the dump never reports its end.
  while (!done && calls < 200) {
    struct sockaddr_storage name = {};
    struct sock_msg rm = {};
    rm.name = &name;
    struct kvec rv = {in, sizeof(in)};
    int n = kernel_recvmsg(s, &rm, &rv, 1, sizeof(in), MSG_DONTWAIT);
    // Nothing queued means the dump stopped without an end message; done stays false and the
    // expectation after the loop fails.
    if (n <= 0) break;
    calls++;
    for (int off = 0; off + (int)NLMSG_HDRLEN <= n;) {
      auto *h = (struct nlmsg_header *)(in + off);
      // Advanced before the message is examined, so that the continue statements below still move
      // to the next message.
      off += (int)nlmsg_align(h->len);
      if (h->type == NLMSG_DONE || h->type == NLMSG_ERROR) {
        done = true;
        break;
      }
      struct nlattr *tb[DEVLINK_ATTR_MAX + 1] = {};
      const struct nlattr *attr;
      int rem;
      nla_for_each_attr(attr, nlmsg_attrdata(h, GENL_HDRLEN), nlmsg_attrlen(h, GENL_HDRLEN), rem) {
        // Indexes the attributes by type. The bound keeps a type above DEVLINK_ATTR_MAX from
        // writing past the table.
        if (nla_type(attr) <= DEVLINK_ATTR_MAX) tb[nla_type(attr)] = (struct nlattr *)attr;
      }
      if (!tb[DEVLINK_ATTR_DEV_NAME] || nla_strcmp(tb[DEVLINK_ATTR_DEV_NAME], "dl_sbdump")) continue;
      // An entry for buffer 0 would mean a refused pool was sent after all.
      KT_EXPECT_EQ(t, nla_get_u32(tb[DEVLINK_ATTR_SB_INDEX]), 1u);
      u16 pool = nla_get_u16(tb[DEVLINK_ATTR_SB_POOL_INDEX]);
      // Keeps the index inside seen. Such an entry is not counted, either.
      if (pool >= 2 * POOLS) continue;
      if (seen[pool]++) repeated++;
      entries++;
    }
  }
  KT_EXPECT_TRUE(t, done);
  // One receive for the entries and one for the end would be 2, so more than 2 shows that the
  // entries were spread over several calls and resuming was really exercised.
  KT_EXPECT_TRUE(t, calls > 2);
  KT_EXPECT_EQ(t, repeated, 0);
  // Together with no repeats, 600 entries with indexes below 600 mean that each pool came exactly
  // once.
  KT_EXPECT_EQ(t, entries, 2 * POOLS);
  sock_release(s);
  devlink_sb_unregister(devlink, 1);
  devlink_sb_unregister(devlink, 0);
  devlink_unregister(devlink);
  devlink_free(devlink);
  platform_device_unregister(pdev);
}

// ---- health reporters and regions ----

struct socket *ack_client() {
  // Same socket as client() returns, with two options added that answer_text depends on. Null if
  // any step fails; the caller releases it.
  struct socket *s = client();
  if (!s) return nullptr;
  int on = 1;
  struct sockopt_value v = {};
  // The option value lies in kernel memory, so the flag is set to have it read from there.
  v.kernel = &on;
  v.is_kernel = true;
  // NETLINK_EXT_ACK adds message text to acknowledgements. NETLINK_CAP_ACK leaves the request's
  // payload out of them, so the text attributes follow the echoed header at a fixed offset.
  if (s->ops->setsockopt(s, SOL_NETLINK, NETLINK_EXT_ACK, v, sizeof(on)) ||
      s->ops->setsockopt(s, SOL_NETLINK, NETLINK_CAP_ACK, v, sizeof(on))) {
    sock_release(s);
    return nullptr;
  }
  return s;
}

// What answered a request: the error of its acknowledgement or of its
// dump's end message (-1000 when none came), the extended
// acknowledgement's text, and the messages of the dump before the end.
struct answer {
  int err;
  int msgs;
  char text[96];
  u8 cmd;        // of the first message before the end
  int port;      // its attribute 3, -1 without
};

// Copies the message text out of an acknowledgement or a dump's end. skip is the number of payload
// bytes in front of the attributes, which differs between the two.
void answer_text(struct nlmsg_header *h, int skip, struct answer *out) {
  // Without this flag no attributes follow, and text keeps its initial empty value.
  if (!(h->flags & NLM_F_ACK_TLVS)) return;
  int off = NLMSG_HDRLEN + skip;
  const struct nlattr *attr;
  int rem;
  nla_for_each_attr(attr, (const struct nlattr *)((u8 *)h + off), (int)h->len - off, rem) {
    // Cut to the 96 bytes of text, always terminated.
    if (nla_type(attr) == NLMSGERR_ATTR_MSG) strscpy(out->text, (const char *)nla_data(attr), sizeof(out->text));
  }
}

// Reads until an acknowledgement or an end message arrives. If the queue runs dry first, err stays
// -1000 but the messages counted so far are still returned.
struct answer collect(struct socket *s) {
  struct answer out = {-1000, 0, {}, 0, -1};
  static u8 in[8192] __aligned(4);
  for (int rounds = 0; rounds < 64; rounds++) {
    struct sockaddr_storage name = {};
    struct sock_msg rm = {};
    rm.name = &name;
    struct kvec rv = {in, sizeof(in)};
    int n = kernel_recvmsg(s, &rm, &rv, 1, sizeof(in), MSG_DONTWAIT);
    if (n <= 0) return out;
    for (int off = 0; off + (int)NLMSG_HDRLEN <= n;) {
      auto *h = (struct nlmsg_header *)(in + off);
      off += (int)nlmsg_align(h->len);
      if (h->type == NLMSG_ERROR) {
        out.err = *(const int *)nlmsg_data(h);
        // Skips the 4-byte error and the echoed 16-byte request header, so the attributes start 20
        // bytes into the payload.
        answer_text(h, 4 + NLMSG_HDRLEN, &out);
        return out;
      }
      if (h->type == NLMSG_DONE) {
        // A dump's end carries its error; a reply's end may carry nothing.
        out.err = h->len >= NLMSG_HDRLEN + 4 ? *(const int *)nlmsg_data(h) : 0;
        answer_text(h, 4, &out);
        return out;
      }
      // Counts each message but inspects the first alone, for its command and port index. The port
      // stays -1 if the reply has no such attribute.
      if (!out.msgs++) {
        out.cmd = *((const u8 *)nlmsg_data(h));
        const struct nlattr *attr;
        int rem;
        nla_for_each_attr(attr, nlmsg_attrdata(h, GENL_HDRLEN), nlmsg_attrlen(h, GENL_HDRLEN), rem) {
          if (nla_type(attr) == DEVLINK_ATTR_PORT_INDEX) out.port = (int)nla_get_u32(attr);
        }
      }
    }
  }
  return out;
}

// Kept apart from collect so that a test can change the instance's state between starting a dump
// and reading the rest of it.
bool send_request(struct socket *s, msg &m, bool dump) {
  auto *nlh = (struct nlmsg_header *)m.buf;
  nlh->len = m.len;
  // Overwrites the flags in m, dropping NLM_F_ACK; such a request is finished by NLMSG_DONE
  // instead.
  if (dump) nlh->flags = (u16)(NLM_F_REQUEST | NLM_F_DUMP);
  struct sockaddr_netlink a = {AF_NETLINK, 0, 0, 0};
  struct sock_msg sm = {};
  sm.name = &a;
  sm.namelen = sizeof(a);
  struct kvec v = {m.buf, m.len};
  return kernel_sendmsg(s, &sm, &v, 1, m.len) == (int)m.len;
}

struct answer request(struct socket *s, msg &m, bool dump = false) {
  // A request that could not be sent looks like one that was never answered.
  if (!send_request(s, m, dump)) return {-1000, 0, {}, 0, -1};
  return collect(s);
}

// Set by the test to choose whether the next flaky_dump call fails.
bool dump_fails;
int recovers;
int flaky_dump(struct devlink_health_reporter *, struct devlink_fmsg *fmsg, void *, struct netlink_extended_ack *) {
  if (dump_fails) return -EIO;
  // At 16000 bytes the data is larger than the 8192-byte receive buffer, so reading it has to take
  // more than one message.
  static u8 blob[16000];
  return devlink_fmsg_binary_pair_put(fmsg, "blob", blob, sizeof(blob));
}
// Always succeeds, so recovers counts the recoveries devlink attempted.
int count_recover(struct devlink_health_reporter *, void *, struct netlink_extended_ack *) {
  recovers++;
  return 0;
}
int big_diagnose(struct devlink_health_reporter *, struct devlink_fmsg *fmsg, struct netlink_extended_ack *) {
  static u8 blob[16000];
  return devlink_fmsg_binary_pair_put(fmsg, "blob", blob, sizeof(blob));
}
// Can dump and diagnose but has no recover callback, the reason the request for automatic recovery
// is expected to fail.
const struct devlink_health_reporter_ops flaky_ops = {"flaky", nullptr, flaky_dump, big_diagnose, nullptr};
const struct devlink_health_reporter_ops graced_ops = {"graced", count_recover, nullptr, nullptr, nullptr};
const struct devlink_ops no_ops = {};

// Reports against a grace period, automatic dumps, and dump reads: a dump
// that fails on the first read answers the driver's error, a read that sees
// a newer dump between its calls answers -EAGAIN.
void health_reporters(struct ktest *t) {
  struct platform_device *pdev = platform_device_register_simple("dl_health", PLATFORM_DEVID_NONE, nullptr, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(pdev));
  struct devlink *devlink = devlink_alloc(&no_ops, 0);
  KT_ASSERT_TRUE(t, devlink != nullptr);
  devlink_register(devlink, &pdev->dev);
  // graced gets a grace period of 1000 ms and flaky gets none, so the repeated reports on flaky
  // are not held back by timing.
  struct devlink_health_reporter *g = devlink_health_reporter_create(devlink, &graced_ops, 1000, nullptr);
  struct devlink_health_reporter *f = devlink_health_reporter_create(devlink, &flaky_ops, 0, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(g) && !IS_ERR(f));
  // A reporter name is unique within the instance. The error comes back as an encoded pointer, so
  // the two pointers are compared as numbers.
  KT_EXPECT_EQ(t, (long)devlink_health_reporter_create(devlink, &flaky_ops, 0, nullptr), (long)ERR_PTR(-EEXIST));

  // Within the grace period of a recovery a report is cancelled, and a
  // report in the error state is cancelled without a recovery.
  recovers = 0;
  // The first report recovers and starts the grace period. The second falls inside it and leaves
  // the reporter in the error state, and the third is cancelled because of that state.
  KT_EXPECT_EQ(t, devlink_health_report(g, "one", nullptr), 0);
  KT_EXPECT_EQ(t, devlink_health_report(g, "two", nullptr), -ECANCELED);
  KT_EXPECT_EQ(t, devlink_health_report(g, "three", nullptr), -ECANCELED);
  KT_EXPECT_EQ(t, recovers, 1);
  // Cancelled reports still count as errors: three errors against one recovery.
  KT_EXPECT_EQ(t, g->error_count, 3ull);
  KT_EXPECT_EQ(t, (int)g->health_state, (int)DEVLINK_HEALTH_REPORTER_STATE_ERROR);
  // Needed in addition to the expired period, since the error state alone would cancel the next
  // report.
  devlink_health_reporter_state_update(g, DEVLINK_HEALTH_REPORTER_STATE_HEALTHY);
  // Moves the last recovery back by the 1000 ms period plus one tick, so the test need not sleep.
  g->last_recovery_ts = get_jiffies_64() - __msecs_to_jiffies(1000) - 1;  // the period is over
  KT_EXPECT_EQ(t, devlink_health_report(g, "four", nullptr), 0);
  KT_EXPECT_EQ(t, recovers, 2);
  KT_EXPECT_EQ(t, g->recovery_count, 2ull);

  struct socket *s = ack_client();
  KT_ASSERT_TRUE(t, s != nullptr);
  // Builds a fresh request for the flaky reporter each time. msg holds its bytes in itself, so
  // returning it by value is a full copy.
  auto named = [](u8 cmd) {
    msg m(cmd);
    m.handle("dl_health");
    m.str(DEVLINK_ATTR_HEALTH_REPORTER_NAME, "flaky");
    return m;
  };
  const u8 on = 1;
  msg set = named(DEVLINK_CMD_HEALTH_REPORTER_SET);
  set.put(DEVLINK_ATTR_HEALTH_REPORTER_AUTO_RECOVER, &on, 1);
  KT_EXPECT_EQ(t, request(s, set).err, -EOPNOTSUPP);

  // The first read of a dump that the driver fails: its error, nothing stored.
  dump_fails = true;
  msg get = named(DEVLINK_CMD_HEALTH_REPORTER_DUMP_GET);
  struct answer a = request(s, get, true);
  KT_EXPECT_EQ(t, a.err, -EIO);
  // The failure arrives in the dump's end message, with no data messages ahead of it.
  KT_EXPECT_EQ(t, a.msgs, 0);
  KT_EXPECT_TRUE(t, f->dump_fmsg == nullptr);
  // The report itself succeeds although its automatic dump failed; the failed dump must not leave
  // a message behind.
  KT_EXPECT_EQ(t, devlink_health_report(f, "no dump", nullptr), 0);
  KT_EXPECT_TRUE(t, f->dump_fmsg == nullptr);

  // A stored dump is kept until it is cleared.
  dump_fails = false;
  KT_EXPECT_EQ(t, devlink_health_report(f, "dump", nullptr), 0);
  // Kept to compare identity: if the next report replaced the stored dump, the pointer would
  // change.
  struct devlink_fmsg *first = f->dump_fmsg;
  KT_EXPECT_TRUE(t, first != nullptr);
  KT_EXPECT_EQ(t, devlink_health_report(f, "again", nullptr), 0);
  KT_EXPECT_TRUE(t, f->dump_fmsg == first);
  msg clear = named(DEVLINK_CMD_HEALTH_REPORTER_DUMP_CLEAR);
  // Clearing empties the slot, which lets the following report store a new dump.
  KT_EXPECT_EQ(t, request(s, clear).err, 0);
  KT_EXPECT_TRUE(t, f->dump_fmsg == nullptr);
  KT_EXPECT_EQ(t, devlink_health_report(f, "new", nullptr), 0);
  KT_EXPECT_TRUE(t, f->dump_fmsg != nullptr);

  // The whole dump takes several messages.
  msg whole = named(DEVLINK_CMD_HEALTH_REPORTER_DUMP_GET);
  a = request(s, whole, true);
  KT_EXPECT_EQ(t, a.err, 0);
  KT_EXPECT_TRUE(t, a.msgs > 1);

  // A newer dump between two calls of a read.
  msg trampled = named(DEVLINK_CMD_HEALTH_REPORTER_DUMP_GET);
  // Starts the dump without reading it. The blob does not fit in one message, so the dump is left
  // unfinished and continues as collect reads.
  KT_ASSERT_TRUE(t, send_request(s, trampled, true));
  // Dumps are told apart by their time stamp in ticks. Waiting until the clock has moved on
  // ensures the newer dump gets a different stamp.
  u64 taken = f->dump_ts;
  while (get_jiffies_64() == taken) schedule_timeout_uninterruptible(1);
  // A second socket, because s still has the unfinished dump queued and its messages would mix
  // with the answer to the clear request.
  struct socket *other = ack_client();
  KT_ASSERT_TRUE(t, other != nullptr);
  msg clear2 = named(DEVLINK_CMD_HEALTH_REPORTER_DUMP_CLEAR);
  // The stored dump must be cleared first, or the next report would keep the old one and nothing
  // would have changed for the reader.
  KT_EXPECT_EQ(t, request(other, clear2).err, 0);
  sock_release(other);
  KT_EXPECT_EQ(t, devlink_health_report(f, "newer", nullptr), 0);
  // Resumes the paused read, which now finds a dump other than the one it began with.
  a = collect(s);
  KT_EXPECT_EQ(t, a.err, -EAGAIN);
  KT_EXPECT_STREQ(t, a.text, "devlink: Dump trampled, please retry");

  // A diagnosis larger than one message: several multipart messages of
  // command 55, then the end message.
  msg diag = named(DEVLINK_CMD_HEALTH_REPORTER_DIAGNOSE);
  // Sent as an ordinary request, not as a dump, yet the answer has several parts and collect stops
  // at the end message.
  a = request(s, diag);
  KT_EXPECT_EQ(t, a.err, 0);
  KT_EXPECT_TRUE(t, a.msgs > 1);
  KT_EXPECT_EQ(t, a.cmd, DEVLINK_CMD_HEALTH_REPORTER_DIAGNOSE);

  sock_release(s);
  devlink_health_reporter_destroy(f);
  devlink_health_reporter_destroy(g);
  devlink_unregister(devlink);
  devlink_free(devlink);
  platform_device_unregister(pdev);
}

// Frees what the snapshot callbacks and the test allocate with kzalloc; both region types name it
// as their destructor.
void region_data_free(const void *data) { kfree(data); }
// Produces a zeroed snapshot of 16 bytes, the size both regions are created with. The buffer is
// handed over through *data and later released by region_data_free.
int region_take(void *, const struct devlink_region_ops *, struct netlink_extended_ack *, u8 **data) {
  *data = (u8 *)kzalloc(16, GFP_KERNEL);
  return *data ? 0 : -ENOMEM;
}
const struct devlink_region_ops wide_ops = {"wide", region_data_free, region_take, nullptr};
const struct devlink_region_ops single_ops = {"single", region_data_free, region_take, nullptr};

// The snapshot ids a region holds, as a mask of the ids below 32.
u32 snapshot_ids(struct devlink_region *region) {
  u32 mask = 0;
  struct devlink_snapshot *s;
  // Snapshot ids 0 and 1 give 0x3. Ids of 32 and above add nothing, as a shift that wide is
  // undefined for a 32-bit value.
  list_for_each_entry(s, &region->snapshot_list, list) mask |= s->id < 32 ? 1u << s->id : 0;
  return mask;
}

// Snapshot ids: smallest free first, free again once no snapshot and no
// driver holds them; a full region refuses another snapshot.
void region_snapshots(struct ktest *t) {
  struct platform_device *pdev = platform_device_register_simple("dl_region", PLATFORM_DEVID_NONE, nullptr, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(pdev));
  struct devlink *devlink = devlink_alloc(&no_ops, 0);
  KT_ASSERT_TRUE(t, devlink != nullptr);
  devlink_register(devlink, &pdev->dev);
  // wide may hold 4 snapshots and single just 1, so single can be filled by one request. The
  // snapshot size is 16 bytes for both.
  struct devlink_region *wide = devlink_region_create(devlink, &wide_ops, 4, 16);
  struct devlink_region *single = devlink_region_create(devlink, &single_ops, 1, 16);
  KT_ASSERT_TRUE(t, !IS_ERR(wide) && !IS_ERR(single));
  struct socket *s = ack_client();
  KT_ASSERT_TRUE(t, s != nullptr);
  // Sends one region request. A negative id leaves the snapshot id out of the message, so that
  // devlink chooses one.
  auto req = [&](u8 cmd, const char *region, int id) {
    msg m(cmd);
    m.handle("dl_region");
    m.str(DEVLINK_ATTR_REGION_NAME, region);
    u32 v = (u32)id;
    if (id >= 0) m.put(DEVLINK_ATTR_REGION_SNAPSHOT_ID, &v, 4);
    return request(s, m);
  };
  KT_EXPECT_EQ(t, req(DEVLINK_CMD_REGION_NEW, "wide", -1).err, 0);
  KT_EXPECT_EQ(t, req(DEVLINK_CMD_REGION_NEW, "wide", -1).err, 0);
  // The two requests without an id were given 0 and 1, bits 0 and 1 of the mask.
  KT_EXPECT_EQ(t, snapshot_ids(wide), 0x3u);
  KT_EXPECT_EQ(t, req(DEVLINK_CMD_REGION_DEL, "wide", 0).err, 0);
  KT_EXPECT_EQ(t, req(DEVLINK_CMD_REGION_DEL, "wide", 1).err, 0);
  // Snapshot 1 was deleted just before, so a second deletion finds nothing.
  KT_EXPECT_EQ(t, req(DEVLINK_CMD_REGION_DEL, "wide", 1).err, -EINVAL);
  KT_EXPECT_EQ(t, req(DEVLINK_CMD_REGION_NEW, "wide", -1).err, 0);
  // Both ids were released, so the smallest one, 0, is handed out again.
  KT_EXPECT_EQ(t, snapshot_ids(wide), 0x1u);

  // Ids are shared by the regions of an instance. wide holds 0, so this snapshot gets 1, as the
  // deletion by that id below confirms.
  KT_EXPECT_EQ(t, req(DEVLINK_CMD_REGION_NEW, "single", -1).err, 0);
  struct answer a = req(DEVLINK_CMD_REGION_NEW, "single", -1);
  KT_EXPECT_EQ(t, a.err, -ENOSPC);
  KT_EXPECT_STREQ(t, a.text, "devlink: The region has reached the maximum number of stored snapshots");
  KT_EXPECT_EQ(t, req(DEVLINK_CMD_REGION_DEL, "single", 1).err, 0);

  // A driver's id stays taken until both its snapshots are gone.
  u32 id = 99;
  // Reserves an id for the driver: 0 is in use by wide, so 1 is expected. The preset 99 would show
  // an id that was not written.
  KT_EXPECT_EQ(t, devlink_region_snapshot_id_get(devlink, &id), 0);
  KT_EXPECT_EQ(t, id, 1u);
  KT_EXPECT_EQ(t, devlink_region_snapshot_create(wide, (u8 *)kzalloc(16, GFP_KERNEL), id), 0);
  KT_EXPECT_EQ(t, devlink_region_snapshot_create(single, (u8 *)kzalloc(16, GFP_KERNEL), id), 0);
  // Gives up the driver's own hold. The id remains in use through the snapshots in wide and
  // single.
  devlink_region_snapshot_id_put(devlink, id);
  a = req(DEVLINK_CMD_REGION_NEW, "wide", 1);
  KT_EXPECT_EQ(t, a.err, -EEXIST);
  KT_EXPECT_STREQ(t, a.text, "devlink: The requested snapshot id is already in use");
  KT_EXPECT_EQ(t, req(DEVLINK_CMD_REGION_DEL, "wide", 1).err, 0);
  // wide no longer has snapshot 1, but single still does, so the id cannot be requested for either
  // region yet.
  KT_EXPECT_EQ(t, req(DEVLINK_CMD_REGION_NEW, "wide", 1).err, -EEXIST);
  KT_EXPECT_EQ(t, req(DEVLINK_CMD_REGION_DEL, "single", 1).err, 0);
  // With single's snapshot gone the last holder has disappeared, and the same request now
  // succeeds.
  KT_EXPECT_EQ(t, req(DEVLINK_CMD_REGION_NEW, "wide", 1).err, 0);
  KT_EXPECT_EQ(t, snapshot_ids(wide), 0x3u);

  sock_release(s);
  devlink_region_destroy(single);
  devlink_region_destroy(wide);
  // wide was destroyed with snapshots 0 and 1 still in it, so destroying a region must release
  // their ids too.
  KT_EXPECT_TRUE(t, xa_empty(&devlink->snapshot_ids));
  devlink_unregister(devlink);
  devlink_free(devlink);
  platform_device_unregister(pdev);
}

// The port's counterpart to test_u16: written by port_set, so the test can see that a port
// parameter reached the driver.
u8 port_u8;
int port_get(struct devlink *, u32, struct devlink_param_gset_ctx *ctx) {
  ctx->val.vu8 = port_u8;
  return 0;
}
int port_set(struct devlink *, u32, struct devlink_param_gset_ctx *ctx) {
  port_u8 = ctx->val.vu8;
  return 0;
}
const struct devlink_param port_params[] = {
    {30, "port_u8", false, DEVLINK_PARAM_TYPE_U8, 1ul << DEVLINK_PARAM_CMODE_RUNTIME, port_get, port_set, nullptr},
};
// Remembers which owner pointer the snapshot callback received, to tell a port's region from the
// instance's.
void *snapshot_owner;
int port_take(void *owner, const struct devlink_region_ops *, struct netlink_extended_ack *, u8 **data) {
  snapshot_owner = owner;
  *data = (u8 *)kzalloc(16, GFP_KERNEL);
  return *data ? 0 : -ENOMEM;
}
// Has the same name, "wide", as the instance's region on purpose: the two must be kept apart by
// their owner.
const struct devlink_region_ops port_region_ops = {"wide", region_data_free, port_take, nullptr};
const struct devlink_health_reporter_ops port_reporter_ops = {"flaky", nullptr, flaky_dump, nullptr, nullptr};

// Parameters, regions and reporters of a port: found through attribute 3,
// answered with it, kept apart from the instance's of the same name.
void port_objects(struct ktest *t) {
  struct platform_device *pdev = platform_device_register_simple("dl_port", PLATFORM_DEVID_NONE, nullptr, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(pdev));
  struct devlink *devlink = devlink_alloc(&no_ops, 0);
  KT_ASSERT_TRUE(t, devlink != nullptr);
  devlink_register(devlink, &pdev->dev);
  struct devlink_port port = {};
  KT_ASSERT_EQ(t, devlink_port_register(devlink, &port, 5), 0);
  KT_EXPECT_EQ(t, devlink_port_params_register(&port, port_params, 1), 0);
  // Registering the same parameters again on the port is refused, so a single unregister call at
  // the end is enough.
  KT_EXPECT_EQ(t, devlink_port_params_register(&port, port_params, 1), -EEXIST);
  struct devlink_region *own = devlink_region_create(devlink, &wide_ops, 1, 16);
  // Created beside the instance's region of the same name; a second one on the port itself is
  // refused below.
  struct devlink_region *ported = devlink_port_region_create(&port, &port_region_ops, 1, 16);
  KT_ASSERT_TRUE(t, !IS_ERR(own) && !IS_ERR(ported));
  KT_EXPECT_EQ(t, (long)devlink_port_region_create(&port, &port_region_ops, 1, 16), (long)ERR_PTR(-EEXIST));
  // Exists on the port alone, so asking the instance for "flaky" later must fail.
  struct devlink_health_reporter *r = devlink_port_health_reporter_create(&port, &port_reporter_ops, 0, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(r));
  struct socket *s = ack_client();
  KT_ASSERT_TRUE(t, s != nullptr);
  // Port 5 is registered and port 6 is not.
  const u32 idx5 = 5, idx6 = 6;
  const u8 wire_u8 = NLA_U8, v7 = 7, rt = DEVLINK_PARAM_CMODE_RUNTIME;
  // With an index the request is addressed to that port; with null the attribute is left out and
  // the request concerns the instance.
  auto on_port = [&](u8 cmd, const u32 *idx) {
    msg m(cmd);
    m.handle("dl_port");
    if (idx) m.put(DEVLINK_ATTR_PORT_INDEX, idx, 4);
    return m;
  };

  msg pset = on_port(DEVLINK_CMD_PORT_PARAM_SET, &idx5);
  pset.str(DEVLINK_ATTR_PARAM_NAME, "port_u8");
  pset.put(DEVLINK_ATTR_PARAM_TYPE, &wire_u8, 1);
  pset.put(DEVLINK_ATTR_PARAM_VALUE_DATA, &v7, 1);
  pset.put(DEVLINK_ATTR_PARAM_VALUE_CMODE, &rt, 1);
  KT_EXPECT_EQ(t, request(s, pset).err, 0);
  // The value 7 travelled through port_set, so the request was applied to the driver and not just
  // acknowledged.
  KT_EXPECT_EQ(t, port_u8, 7);
  msg pget = on_port(DEVLINK_CMD_PORT_PARAM_GET, &idx5);
  pget.str(DEVLINK_ATTR_PARAM_NAME, "port_u8");
  struct answer a = request(s, pget);
  KT_EXPECT_EQ(t, a.err, 0);
  KT_EXPECT_EQ(t, (int)a.cmd, (int)DEVLINK_CMD_PORT_PARAM_GET);
  // The reply has to name the port again, since the parameter name alone would not say whose it
  // is.
  KT_EXPECT_EQ(t, a.port, 5);
  msg iget = on_port(DEVLINK_CMD_PARAM_GET, nullptr);
  iget.str(DEVLINK_ATTR_PARAM_NAME, "port_u8");
  KT_EXPECT_EQ(t, request(s, iget).err, -EINVAL);  // not an instance parameter
  msg nget = on_port(DEVLINK_CMD_PORT_PARAM_GET, &idx6);
  nget.str(DEVLINK_ATTR_PARAM_NAME, "port_u8");
  KT_EXPECT_EQ(t, request(s, nget).err, -ENODEV);

  msg rnew = on_port(DEVLINK_CMD_REGION_NEW, &idx5);
  rnew.str(DEVLINK_ATTR_REGION_NAME, "wide");
  a = request(s, rnew);
  KT_EXPECT_EQ(t, a.err, 0);
  KT_EXPECT_EQ(t, (int)a.cmd, (int)DEVLINK_CMD_REGION_NEW);
  KT_EXPECT_EQ(t, a.port, 5);
  // The callback receives the port structure as owner, not the devlink instance.
  KT_EXPECT_TRUE(t, snapshot_owner == &port);
  KT_EXPECT_EQ(t, snapshot_ids(ported), 0x1u);
  // The snapshot went to the port's region alone; the instance's region of that name is still
  // empty.
  KT_EXPECT_EQ(t, snapshot_ids(own), 0x0u);
  msg rget = on_port(DEVLINK_CMD_REGION_GET, &idx6);
  rget.str(DEVLINK_ATTR_REGION_NAME, "wide");
  // An unknown port is an error of its own. The lookup must not fall back to the instance's "wide"
  // region, which does exist.
  KT_EXPECT_EQ(t, request(s, rget).err, -ENODEV);

  msg hget = on_port(DEVLINK_CMD_HEALTH_REPORTER_GET, &idx5);
  hget.str(DEVLINK_ATTR_HEALTH_REPORTER_NAME, "flaky");
  a = request(s, hget);
  KT_EXPECT_EQ(t, a.err, 0);
  KT_EXPECT_EQ(t, (int)a.cmd, (int)DEVLINK_CMD_HEALTH_REPORTER_GET);
  KT_EXPECT_EQ(t, a.port, 5);
  msg hinst = on_port(DEVLINK_CMD_HEALTH_REPORTER_GET, nullptr);
  hinst.str(DEVLINK_ATTR_HEALTH_REPORTER_NAME, "flaky");
  KT_EXPECT_EQ(t, request(s, hinst).err, -EINVAL);  // the instance has no such reporter

  sock_release(s);
  devlink_port_health_reporter_destroy(r);
  devlink_region_destroy(ported);
  devlink_region_destroy(own);
  devlink_port_params_unregister(&port, port_params, 1);
  devlink_port_unregister(&port);
  devlink_unregister(devlink);
  devlink_free(devlink);
  platform_device_unregister(pdev);
}

// Port pool replies: the driver's -EOPNOTSUPP for the occupancy leaves
// attributes 23 and 24 out, its values are carried, another error fails the
// request.  pool 0: not supported; pool 1: 1 and 2; pool 2: -EIO.
int pp_get(struct devlink_port *, u32, u16, u32 *threshold) {
  *threshold = 5;
  return 0;
}
int pp_occ(struct devlink_port *, u32, u16 pool, u32 *cur, u32 *max) {
  if (pool == 0) return -EOPNOTSUPP;
  if (pool == 2) return -EIO;
  *cur = 1;
  *max = 2;
  return 0;
}
// Only the two port-pool getters are set, so the replies exercise port_pool_fill with its optional
// occupancy step.
const struct devlink_ops pp_ops = {.sb_port_pool_get = pp_get, .sb_occ_port_pool_get = pp_occ};

// Sends m and gathers the attributes of its reply into tb; the
// acknowledgement's error, or 0 once the reply came.
int request(struct socket *s, msg &m, struct nlattr **tb, u8 *in, int size) {
  ((struct nlmsg_header *)m.buf)->len = m.len;
  struct sockaddr_netlink a = {AF_NETLINK, 0, 0, 0};
  struct sock_msg sm = {};
  sm.name = &a;
  sm.namelen = sizeof(a);
  struct kvec v = {m.buf, m.len};
  if (kernel_sendmsg(s, &sm, &v, 1, m.len) < 0) return -1000;
  struct sockaddr_storage name = {};
  struct sock_msg rm = {};
  rm.name = &name;
  struct kvec rv = {in, (size_t)size};
  // Reads a single message, so the request must be sent without NLM_F_ACK; otherwise the
  // acknowledgement would stay queued and be taken for the answer to the next request.
  int n = kernel_recvmsg(s, &rm, &rv, 1, (size_t)size, MSG_DONTWAIT);
  if (n < (int)NLMSG_HDRLEN) return -1000;
  auto *h = (struct nlmsg_header *)in;
  // Without NLM_F_ACK this arrives for failures alone, in place of the reply.
  if (h->type == NLMSG_ERROR) return *(const int *)nlmsg_data(h);
  const struct nlattr *attr;
  int rem;
  nla_for_each_attr(attr, nlmsg_attrdata(h, GENL_HDRLEN), nlmsg_attrlen(h, GENL_HDRLEN), rem) {
    // The entries point into in and are valid just until the caller reuses that buffer.
    if (nla_type(attr) <= DEVLINK_ATTR_MAX) tb[nla_type(attr)] = (struct nlattr *)attr;
  }
  return 0;
}

// Requests pools 0, 1 and 2 of one port and expects the three outcomes pp_occ is written for. With
// 2 ingress and 2 egress pools all three indexes pass the range check, so each result comes from
// the driver.
void sb_port_pool_occupancy(struct ktest *t) {
  struct platform_device *pdev = platform_device_register_simple("dl_sbocc", PLATFORM_DEVID_NONE, nullptr, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(pdev));
  struct devlink *devlink = devlink_alloc(&pp_ops, 0);
  KT_ASSERT_TRUE(t, devlink != nullptr);
  devlink_register(devlink, &pdev->dev);
  struct devlink_port port = {};
  KT_EXPECT_EQ(t, devlink_port_register(devlink, &port, 3), 0);
  KT_EXPECT_EQ(t, devlink_sb_register(devlink, 0, 100, 2, 2, 1, 1), 0);
  struct socket *s = client();
  KT_ASSERT_TRUE(t, s != nullptr);
  static u8 in[4096] __aligned(4);
  const u32 port3 = 3, sb0 = 0;
  for (u16 pool = 0; pool < 3; pool++) {
    msg m(DEVLINK_CMD_SB_PORT_POOL_GET);
    ((struct nlmsg_header *)m.buf)->flags = NLM_F_REQUEST;
    m.handle("dl_sbocc");
    m.put(DEVLINK_ATTR_PORT_INDEX, &port3, 4);
    m.put(DEVLINK_ATTR_SB_INDEX, &sb0, 4);
    m.put(DEVLINK_ATTR_SB_POOL_INDEX, &pool, 2);
    // Declared inside the loop so that it starts empty for each pool; an occupancy attribute left
    // over from another pool would spoil the test for absent ones.
    struct nlattr *tb[DEVLINK_ATTR_MAX + 1] = {};
    int err = request(s, m, tb, in, sizeof(in));
    if (pool == 2) {
      // The threshold was read successfully, but the occupancy error cancels the reply and becomes
      // the request's error.
      KT_EXPECT_EQ(t, err, -EIO);
      continue;
    }
    KT_ASSERT_EQ(t, err, 0);
    KT_EXPECT_TRUE(t, tb[DEVLINK_ATTR_PORT_INDEX] && tb[DEVLINK_ATTR_SB_INDEX] && tb[DEVLINK_ATTR_SB_POOL_INDEX] &&
                          tb[DEVLINK_ATTR_SB_THRESHOLD]);
    // The test for null keeps a missing attribute a failed expectation instead of a read through a
    // null pointer.
    KT_EXPECT_EQ(t, tb[DEVLINK_ATTR_SB_THRESHOLD] ? nla_get_u32(tb[DEVLINK_ATTR_SB_THRESHOLD]) : 0u, 5u);
    if (pool == 0) {
      // The reply still succeeds and carries the threshold; just the two occupancy attributes are
      // missing.
      KT_EXPECT_TRUE(t, !tb[DEVLINK_ATTR_SB_OCC_CUR] && !tb[DEVLINK_ATTR_SB_OCC_MAX]);
    } else {
      KT_EXPECT_EQ(t, tb[DEVLINK_ATTR_SB_OCC_CUR] ? nla_get_u32(tb[DEVLINK_ATTR_SB_OCC_CUR]) : 0u, 1u);
      KT_EXPECT_EQ(t, tb[DEVLINK_ATTR_SB_OCC_MAX] ? nla_get_u32(tb[DEVLINK_ATTR_SB_OCC_MAX]) : 0u, 2u);
    }
  }
  sock_release(s);
  devlink_sb_unregister(devlink, 0);
  devlink_port_unregister(&port);
  devlink_unregister(devlink);
  devlink_free(devlink);
  platform_device_unregister(pdev);
}

// A test case runs only if it is listed here, so a new one has to be added to this array.
const struct ktest_case cases[] = {KTEST_CASE(family_requests),  KTEST_CASE(sb_dump_resume),
                                   KTEST_CASE(sb_port_pool_occupancy), KTEST_CASE(health_reporters),
                                   KTEST_CASE(region_snapshots), KTEST_CASE(port_objects)};

}  // namespace

KTEST_SUITE(devlink_nl, cases);
