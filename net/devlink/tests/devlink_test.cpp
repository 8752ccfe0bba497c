// devlink: the payload lengths every handler insists on, port names,
// formatted-message splitting, the registration checks of parameters
// and traps, and the resource tree's size checks and size-valid flags, on
// an instance that is allocated but not registered.
#include "../devl_internal.h"
#include "net/etherdevice.h"
#include "net/netdevice.h"
#include "net/rtnetlink.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace {

// An empty operations table: enough for the tests that need an instance but no driver callbacks.
const struct devlink_ops no_ops = {};

// One attribute of the given payload length in a zeroed buffer.
struct attr_buf {
  // The payload sits right behind the header, where an attribute's data is looked for. The 16
  // bytes cover the longest length that `attr_lengths` claims, so a check that read the payload
  // would stay inside the buffer.
  struct nlattr hdr;
  u8 data[16];
};

void attr_lengths(struct ktest *t) {
  // `len` is the payload alone, without the header. The wrong lengths lie on both sides of the
  // right one: a port index of 4 bytes passes, while 8 and 2 are both refused.
  const struct {
    u16 type;
    u16 len;
    int want;
  } cases[] = {
      {DEVLINK_ATTR_PORT_INDEX, 4, 0},
      {DEVLINK_ATTR_PORT_INDEX, 8, -EINVAL},
      {DEVLINK_ATTR_PORT_INDEX, 2, -EINVAL},
      {DEVLINK_ATTR_PORT_TYPE, 2, 0},
      {DEVLINK_ATTR_PORT_TYPE, 4, -EINVAL},
      {DEVLINK_ATTR_SB_POOL_TYPE, 1, 0},
      {DEVLINK_ATTR_SB_POOL_TYPE, 4, -EINVAL},
      {DEVLINK_ATTR_REGION_SNAPSHOT_ID, 8, -EINVAL},
      {DEVLINK_ATTR_REGION_CHUNK_ADDR, 8, 0},
      {DEVLINK_ATTR_REGION_CHUNK_ADDR, 4, -EINVAL},
      {DEVLINK_ATTR_RESOURCE_SIZE, 12, -EINVAL},
      {DEVLINK_ATTR_TRAP_POLICER_RATE, 4, -EINVAL},
      {DEVLINK_ATTR_HEALTH_REPORTER_GRACEFUL_PERIOD, 16, -EINVAL},
      {DEVLINK_ATTR_RELOAD_ACTION, 2, -EINVAL},
      {DEVLINK_ATTR_NETNS_PID, 4, 0},
      {DEVLINK_ATTR_NETNS_FD, 1, -EINVAL},
      // Variable-length attributes are the handlers' own business.
      {DEVLINK_ATTR_PARAM_VALUE_DATA, 7, 0},
      {DEVLINK_ATTR_REGION_NAME, 9, 0},
  };
  for (const auto &c : cases) {
    // The table is indexed by attribute type and starts out all null, so each case presents
    // exactly one attribute and a refusal can come from no other.
    struct nlattr *attrs[DEVLINK_ATTR_MAX + 1] = {};
    struct attr_buf buf = {};
    // An attribute's length field counts its header too: a payload of 4 is stored as 8.
    buf.hdr.len = (u16)(NLA_HDRLEN + c.len);
    buf.hdr.type = c.type;
    attrs[c.type] = &buf.hdr;
    struct netlink_extended_ack extack = {};
    int got = devlink_attrs_check_len(attrs, &extack);
    if (!KT_EXPECT_EQ(t, got, c.want)) KT_FAIL(t, "attribute %u length %u", c.type, c.len);
    // A refusal must also point the extended ack at the offending header, not just return the
    // error.
    if (c.want) KT_EXPECT_TRUE(t, extack.bad_attr == &buf.hdr);
  }
  // A type past the end of the table has no fixed length and yields 0. A null table passes as
  // well, even with a null extended ack.
  KT_EXPECT_EQ(t, devlink_attr_fixed_len(DEVLINK_ATTR_MAX + 1), 0);
  KT_EXPECT_EQ(t, devlink_attrs_check_len(nullptr, nullptr), 0);
}

struct name_port {
  struct devlink_port port;
};
// The port that `name_get_port` hands out. The callback ignores the device it is given, so this
// must be set before any name lookup.
struct name_port *name_target;
void *name_get_port(struct net_device *) { return &name_target->port; }
const struct netdev_driver_ops name_ops = {.ndo_get_devlink_port = name_get_port};

void port_names(struct ktest *t) {
  struct devlink_port_attrs a = {};
  // `buflen` has to hold the terminator as well: "p12" needs 4 bytes, so 3 gives -EINVAL. An
  // external PF or VF gets the controller in front, which makes the name "c1pf0" rather than "pf0"
  // and also lengthens the VF name past the 6 bytes offered.
  const struct {
    u16 flavour;
    bool split, external;
    u32 number, sub, controller;
    u16 pf, vf;
    size_t buflen;
    int want;
    const char *name;
  } cases[] = {
      {DEVLINK_PORT_FLAVOUR_PHYSICAL, false, false, 3, 0, 0, 0, 0, 16, 0, "p3"},
      {DEVLINK_PORT_FLAVOUR_PHYSICAL, true, false, 5, 1, 0, 0, 0, 16, 0, "p5s1"},
      {DEVLINK_PORT_FLAVOUR_PHYSICAL, false, false, 12, 0, 0, 0, 0, 3, -EINVAL, nullptr},
      {DEVLINK_PORT_FLAVOUR_PCI_PF, false, true, 0, 0, 1, 0, 0, 16, 0, "c1pf0"},
      {DEVLINK_PORT_FLAVOUR_PCI_VF, false, false, 0, 0, 0, 0, 2, 16, 0, "pf0vf2"},
      {DEVLINK_PORT_FLAVOUR_PCI_VF, false, true, 0, 0, 1, 0, 2, 6, -EINVAL, nullptr},
      {DEVLINK_PORT_FLAVOUR_VIRTUAL, false, false, 0, 0, 0, 0, 0, 16, -EOPNOTSUPP, nullptr},
  };
  struct net_device *nd = alloc_netdev(0, "dlk%d", NET_NAME_ENUM, ether_setup);
  KT_ASSERT_TRUE(t, nd != nullptr);
  // This is the link from the device to the port: the lookup starts from a `net_device` and gets
  // to the port through this callback.
  nd->driver_ops = &name_ops;
  name_target = (struct name_port *)kzalloc(sizeof(struct name_port), GFP_KERNEL);
  KT_ASSERT_TRUE(t, name_target != nullptr);
  for (const auto &c : cases) {
    // The port is reused by all cases, so it is wiped to keep one case's attributes out of the
    // next.
    memset(name_target, 0, sizeof(*name_target));
    a = {};
    a.flavour = c.flavour;
    a.split = c.split;
    // Only the member that matches the flavour is filled. The virtual flavour takes the last
    // branch with zeros, as it is expected to have no name at all.
    if (c.flavour == DEVLINK_PORT_FLAVOUR_PCI_PF) {
      a.pci_pf = {c.controller, c.pf, c.external};
    } else if (c.flavour == DEVLINK_PORT_FLAVOUR_PCI_VF) {
      a.pci_vf = {c.controller, c.pf, c.vf, c.external};
    } else {
      a.phys = {c.number, c.sub};
    }
    devlink_port_attrs_set(&name_target->port, &a);
    char buf[16] = {};
    // The lookup is made with the rtnl lock held, here and in the final call below.
    rtnl_lock();
    int got = devlink_compat_port_name_get(nd, buf, c.buflen);
    rtnl_unlock();
    KT_EXPECT_EQ(t, got, c.want);
    if (c.name) KT_EXPECT_STREQ(t, buf, c.name);
  }
  // No attributes: no name.
  memset(name_target, 0, sizeof(*name_target));
  char buf[16];
  rtnl_lock();
  KT_EXPECT_EQ(t, devlink_compat_port_name_get(nd, buf, sizeof(buf)), -EOPNOTSUPP);
  rtnl_unlock();
  kfree(name_target);
  free_netdev(nd);
}

// Checks that a large binary value is cut into several items, then that values are refused where
// the nesting does not allow them.
void fmsg_binary_split(struct ktest *t) {
  struct devlink_fmsg *fmsg = devlink_fmsg_alloc();
  KT_ASSERT_TRUE(t, fmsg != nullptr);
  auto *blob = (u8 *)kzalloc(8000, GFP_KERNEL);
  KT_ASSERT_TRUE(t, blob != nullptr);
  KT_EXPECT_EQ(t, devlink_fmsg_binary_pair_put(fmsg, "blob", blob, 8000), 0);
  // There is room for one more length than the three expected, so a surplus fourth chunk is
  // counted and fails the test instead of being missed.
  u16 lens[4] = {};
  int values = 0;
  struct devlink_fmsg_item *item;
  list_for_each_entry(item, &fmsg->item_list, list) {
    // The list also carries items of other types, which are skipped; the lengths are kept in list
    // order.
    if (item->nla_type == NLA_BINARY && values < 4) lens[values++] = item->len;
  }
  KT_EXPECT_EQ(t, values, 3);
  // 8000 bytes split into two full chunks of 3812, together 7624, and a remainder of 376.
  KT_EXPECT_EQ(t, lens[0], 3812);
  KT_EXPECT_EQ(t, lens[1], 3812);
  KT_EXPECT_EQ(t, lens[2], 376);
  // Values between a binary pair's start and end, binary values outside.
  KT_EXPECT_EQ(t, devlink_fmsg_binary_pair_nest_start(fmsg, "b"), 0);
  KT_EXPECT_EQ(t, devlink_fmsg_u32_put(fmsg, 1), -EINVAL);
  // The refused u32 does not spoil the message: closing the nest afterwards still succeeds.
  KT_EXPECT_EQ(t, devlink_fmsg_binary_pair_nest_end(fmsg), 0);
  KT_EXPECT_EQ(t, devlink_fmsg_binary_put(fmsg, blob, 4), -EINVAL);
  // A string value of 3812 characters does not fit one attribute.
  auto *s = (char *)kzalloc(3813, GFP_KERNEL);
  // The buffer is zeroed and one byte longer than the text, so the string is terminated. With its
  // terminator it takes 3813 bytes, one more than the full chunk above.
  memset(s, 'x', 3812);
  KT_EXPECT_EQ(t, devlink_fmsg_string_pair_put(fmsg, "s", s), -EMSGSIZE);
  kfree(s);
  kfree(blob);
  devlink_fmsg_free(fmsg);
}

// Stubs that fill the callback slots, so that a refused parameter is refused for its other fields.
int p_get(struct devlink *, u32, struct devlink_param_gset_ctx *) { return 0; }
int p_set(struct devlink *, u32, struct devlink_param_gset_ctx *) { return 0; }

void param_registration(struct ktest *t) {
  struct devlink *devlink = devlink_alloc(&no_ops, 0);
  KT_ASSERT_TRUE(t, devlink != nullptr);
  const unsigned long rt = 1ul << DEVLINK_PARAM_CMODE_RUNTIME;
  // Each refused entry breaks one rule: a generic parameter whose name does not match its id, a
  // driver's own parameter under a generic name, a driver's own parameter with a low id (5, where
  // 12 is accepted), no configuration mode, and no name.
  const struct {
    struct devlink_param p;
    int want;
  } cases[] = {
      {{1, "max_macs", true, DEVLINK_PARAM_TYPE_U32, rt, p_get, p_set, nullptr}, 0},
      {{1, "max_mac", true, DEVLINK_PARAM_TYPE_U32, rt, p_get, p_set, nullptr}, -ENOENT},
      {{20, "enable_sriov", false, DEVLINK_PARAM_TYPE_BOOL, rt, p_get, p_set, nullptr}, -EEXIST},
      {{5, "mine", false, DEVLINK_PARAM_TYPE_BOOL, rt, p_get, p_set, nullptr}, -EINVAL},
      {{11, "mine", false, DEVLINK_PARAM_TYPE_BOOL, 0, p_get, p_set, nullptr}, -EINVAL},
      {{11, nullptr, false, DEVLINK_PARAM_TYPE_BOOL, rt, p_get, p_set, nullptr}, -EINVAL},
      {{12, "mine", false, DEVLINK_PARAM_TYPE_BOOL, rt, p_get, p_set, nullptr}, 0},
  };
  for (const auto &c : cases) {
    int got = devlink_params_register(devlink, &c.p, 1);
    if (!KT_EXPECT_EQ(t, got, c.want)) KT_FAIL(t, "parameter %s", c.p.name ? c.p.name : "(none)");
    // A parameter that went in is taken out again, so every case starts with an empty list.
    if (!got) devlink_params_unregister(devlink, &c.p, 1);
  }
  // A failing array leaves nothing registered.
  const struct devlink_param pair[] = {{12, "mine", false, DEVLINK_PARAM_TYPE_BOOL, rt, p_get, p_set, nullptr},
                                       {13, "mine", false, DEVLINK_PARAM_TYPE_BOOL, rt, p_get, p_set, nullptr}};
  KT_EXPECT_EQ(t, devlink_params_register(devlink, pair, 2), -EEXIST);
  KT_EXPECT_TRUE(t, list_empty(&devlink->param_list));
  devlink_free(devlink);
}

int tr_init(struct devlink *, const struct devlink_trap *, void *) { return 0; }
int tr_action(struct devlink *, const struct devlink_trap *, u8, struct netlink_extended_ack *) { return 0; }
const struct devlink_ops trap_ops = {.trap_init = tr_init, .trap_action_set = tr_action};

void trap_registration(struct ktest *t) {
  struct devlink *devlink = devlink_alloc(&trap_ops, 0);
  KT_ASSERT_TRUE(t, devlink != nullptr);
  const struct devlink_trap_group group = {"l3_exceptions", 2, true, 3};
  KT_EXPECT_EQ(t, devlink_trap_groups_register(devlink, &group, 1), -EINVAL);  // policer 3 is not there
  // The same group with policer 0 is accepted, so 0 stands for no policer. It stays registered
  // through the loop because the traps below name group 2.
  const struct devlink_trap_group good = {"l3_exceptions", 2, true, 0};
  KT_ASSERT_EQ(t, devlink_trap_groups_register(devlink, &good, 1), 0);
  // The first entry has the name and id of the last, which is accepted, but the wrong type for
  // that generic trap. The others fail on a generic name, a low id (50, where a driver's own trap
  // uses 95) and group 9, which is not registered.
  const struct {
    struct devlink_trap trap;
    int want;
  } cases[] = {
      {{DEVLINK_TRAP_TYPE_DROP, 0, true, 7, "ttl_value_is_too_small", 2, 0}, -EINVAL},
      {{DEVLINK_TRAP_TYPE_EXCEPTION, 0, false, 95, "stp", 2, 0}, -EEXIST},
      {{DEVLINK_TRAP_TYPE_EXCEPTION, 0, false, 50, "mine", 2, 0}, -EINVAL},
      {{DEVLINK_TRAP_TYPE_EXCEPTION, 0, false, 95, "mine", 9, 0}, -EINVAL},
      {{DEVLINK_TRAP_TYPE_EXCEPTION, 1, true, 7, "ttl_value_is_too_small", 2, 0}, 0},
  };
  for (const auto &c : cases) {
    int got = devlink_traps_register(devlink, &c.trap, 1, nullptr);
    if (!KT_EXPECT_EQ(t, got, c.want)) KT_FAIL(t, "trap %s id %u", c.trap.name, c.trap.id);
    if (!got) devlink_traps_unregister(devlink, &c.trap, 1);
  }
  // The group goes only after the traps that refer to it have been unregistered in the loop.
  devlink_trap_groups_unregister(devlink, &good, 1);
  const struct devlink_ops none = {};
  struct devlink *bare = devlink_alloc(&none, 0);
  // This is the trap that registered above, now offered to an instance without the trap callbacks;
  // no group is registered on it either.
  KT_EXPECT_EQ(t, devlink_traps_register(bare, &cases[4].trap, 1, nullptr), -EINVAL);
  devlink_free(bare);
  devlink_free(devlink);
}

int r_down(struct devlink *, bool, u8, u8, struct netlink_extended_ack *) { return 0; }
int r_up(struct devlink *, u8, u8, u32 *, struct netlink_extended_ack *) { return 0; }

void reload_capabilities(struct ktest *t) {
  // Both masks are refused when bit 0 is set (actions 0x3, limits 0x1). Limit 0x2 is refused with
  // action 0x2 alone but accepted with 0x6, where a second action is present. Actions without the
  // reload callbacks are refused, while neither actions nor callbacks is fine.
  const struct {
    unsigned long actions, limits;
    bool reload;
    bool ok;
  } cases[] = {
      {0x6, 0x2, true, true},  {0x2, 0x0, true, true},   {0x2, 0x2, true, false}, {0x3, 0x0, true, false},
      {0x8, 0x0, true, false}, {0x2, 0x1, true, false},  {0x2, 0x0, false, false}, {0x0, 0x0, false, true},
  };
  for (const auto &c : cases) {
    // The table lives on the stack, so the instance is freed within the same pass of the loop,
    // before the table goes away.
    struct devlink_ops ops = {};
    ops.reload_actions = c.actions;
    ops.reload_limits = c.limits;
    if (c.reload) {
      ops.reload_down = r_down;
      ops.reload_up = r_up;
    }
    struct devlink *devlink = devlink_alloc(&ops, 0);
    // Bad capabilities show up as a null instance, as `devlink_alloc` has no error code to return.
    if (!KT_EXPECT_EQ(t, devlink != nullptr, c.ok)) KT_FAIL(t, "actions %lx limits %lx", c.actions, c.limits);
    if (devlink) devlink_free(devlink);
  }
}

// The resource tree: registration checks, the size checks of a set and
// the size-valid flags it recomputes, the driver's read of a new size, and
// a subtree's removal.
struct resource_req {
  struct attr_buf id, size;
  struct nlattr *attrs[DEVLINK_ATTR_MAX + 1];
  struct netlink_extended_ack extack;
  struct genl_request_info info;
};

// Calls the netlink handler directly with a hand-built request. The caller must not hold the
// devlink lock, which is taken here.
int resource_set(struct devlink *devlink, u64 id, u64 size, const char **msg = nullptr) {
  static struct resource_req r;
  // The request is static and shared by all calls, so it is cleared first; otherwise an earlier
  // message would show up in the result of a later set that succeeds.
  r = {};
  r.id.hdr = {(u16)nla_attr_size(8), DEVLINK_ATTR_RESOURCE_ID};
  // The payload starts 4 bytes into a buffer that is not aligned for a u64, hence a copy rather
  // than a store through a cast pointer.
  memcpy(r.id.data, &id, 8);
  r.size.hdr = {(u16)nla_attr_size(8), DEVLINK_ATTR_RESOURCE_SIZE};
  memcpy(r.size.data, &size, 8);
  r.attrs[DEVLINK_ATTR_RESOURCE_ID] = &r.id.hdr;
  r.attrs[DEVLINK_ATTR_RESOURCE_SIZE] = &r.size.hdr;
  r.info.attrs = r.attrs;
  // The handler is called without the usual netlink dispatch, so the instance is put in place by
  // hand.
  r.info.user_ptr[0] = devlink;
  r.info.extack = &r.extack;
  mutex_lock(&devlink->lock);
  int err = devlink_nl_cmd_resource_set(nullptr, &r.info);
  mutex_unlock(&devlink->lock);
  // A missing message becomes an empty string, so callers can compare it without a null check.
  if (msg) *msg = r.extack.msg ? r.extack.msg : "";
  return err;
}

struct devlink_resource *resource_at(struct list_head *list, int n) {
  struct devlink_resource *r;
  list_for_each_entry(r, list, list) {
    // `n` counts down from zero-based: 0 returns the first entry. A list that is too short ends in
    // null, which the tree test uses to prove that there is no third top-level resource.
    if (!n--) return r;
  }
  return nullptr;
}

void resource_tree(struct ktest *t) {
  struct devlink *devlink = devlink_alloc(&no_ops, 0);
  KT_ASSERT_TRUE(t, devlink != nullptr);
  // The fields are minimum, maximum, granularity and unit: `by128` allows multiples of 128 from
  // 128 to 2048.
  const struct devlink_resource_size_params by1 = {0, 1000, 1, DEVLINK_RESOURCE_UNIT_ENTRY};
  const struct devlink_resource_size_params by128 = {128, 2048, 128, DEVLINK_RESOURCE_UNIT_ENTRY};
  KT_EXPECT_EQ(t, devlink_resource_register(devlink, "parent", 100, 1, DEVLINK_RESOURCE_ID_PARENT_TOP, &by1), 0);
  KT_EXPECT_EQ(t, devlink_resource_register(devlink, "a", 60, 2, 1, &by1), 0);
  KT_EXPECT_EQ(t, devlink_resource_register(devlink, "b", 30, 3, 1, &by1), 0);
  // Parent 9 does not exist. In the next call id 3 is already taken by "b", and being under a
  // different parent does not make it free.
  KT_EXPECT_EQ(t, devlink_resource_register(devlink, "orphan", 1, 4, 9, &by1), -EINVAL);
  KT_EXPECT_EQ(t, devlink_resource_register(devlink, "twin", 1, 3, DEVLINK_RESOURCE_ID_PARENT_TOP, &by1), -EINVAL);
  KT_EXPECT_EQ(t, devlink_resource_register(devlink, "g", 256, 5, DEVLINK_RESOURCE_ID_PARENT_TOP, &by128), 0);
  struct devlink_resource *parent = resource_at(&devlink->resource_list, 0);
  KT_ASSERT_TRUE(t, parent != nullptr && parent->id == 1 && resource_at(&devlink->resource_list, 2) == nullptr);

  // Children of 60 and 50 under 100: invalid; the child lowered to 40: valid.
  KT_EXPECT_EQ(t, resource_set(devlink, 3, 50), 0);
  KT_EXPECT_FALSE(t, parent->size_valid);
  KT_EXPECT_FALSE(t, devlink_resources_validate(devlink, nullptr, nullptr));
  KT_EXPECT_EQ(t, resource_set(devlink, 3, 40), 0);
  KT_EXPECT_TRUE(t, parent->size_valid);
  KT_EXPECT_TRUE(t, devlink_resources_validate(devlink, nullptr, nullptr));

  // 1000 leaves 104 over 7 * 128. 4096 is 32 * 128, so only the maximum stops it, and 0 is a
  // multiple too, so only the minimum does. The last entry, 8 * 128, is accepted and leaves the
  // pending size that the checks after the loop rely on.
  const struct {
    u64 id, size;
    int want;
    const char *msg;
  } sets[] = {
      {7, 128, -EINVAL, ""},
      {5, 1000, -EINVAL, "devlink: Wrong granularity"},
      {5, 4000, -EINVAL, "devlink: Wrong granularity"},  // above the maximum too: the last message stays
      {5, 4096, -EINVAL, "devlink: Size larger than maximum"},
      {5, 0, -EINVAL, "devlink: Size smaller than minimum"},
      {5, 1024, 0, ""},
  };
  for (const auto &c : sets) {
    const char *msg;
    int got = resource_set(devlink, c.id, c.size, &msg);
    if (!KT_EXPECT_EQ(t, got, c.want) || !KT_EXPECT_STREQ(t, msg, c.msg))
      KT_FAIL(t, "id %llu size %llu", (unsigned long long)c.id, (unsigned long long)c.size);
  }
  // The driver's read makes the new size the size in effect.
  struct devlink_resource *g = resource_at(&devlink->resource_list, 1);
  KT_ASSERT_TRUE(t, g != nullptr);
  // The accepted 1024 is not in effect yet: `size` keeps the registered 256 until the driver reads
  // the new value.
  KT_EXPECT_EQ(t, g->size, 256u);
  u64 size = 0;
  KT_EXPECT_EQ(t, devlink_resource_size_get(devlink, 5, &size), 0);
  KT_EXPECT_EQ(t, size, 1024u);
  KT_EXPECT_EQ(t, g->size, 1024u);
  KT_EXPECT_EQ(t, devlink_resource_size_get(devlink, 8, &size), -EINVAL);

  // A parent set below its children, then its children removed: valid again.
  KT_EXPECT_EQ(t, resource_set(devlink, 1, 10), 0);
  KT_EXPECT_FALSE(t, devlink_resources_validate(devlink, nullptr, nullptr));
  mutex_lock(&devlink->lock);
  // Removes what is below `parent` but not `parent` itself, which is why it can still be read
  // afterwards. The later call with null empties the top level.
  devlink_resources_unregister(devlink, parent);
  mutex_unlock(&devlink->lock);
  KT_EXPECT_TRUE(t, list_empty(&parent->resource_list));
  KT_EXPECT_TRUE(t, devlink_resources_validate(devlink, nullptr, nullptr));
  devlink_resources_unregister(devlink, nullptr);
  KT_EXPECT_TRUE(t, list_empty(&devlink->resource_list));
  devlink_free(devlink);
}

// The test functions are referred to nowhere else, so a new one has to be added here to run.
const struct ktest_case cases[] = {
    KTEST_CASE(attr_lengths),      KTEST_CASE(port_names),         KTEST_CASE(fmsg_binary_split),
    KTEST_CASE(param_registration), KTEST_CASE(trap_registration), KTEST_CASE(reload_capabilities),
    KTEST_CASE(resource_tree),
};

}  // namespace

KTEST_SUITE(devlink, cases);
