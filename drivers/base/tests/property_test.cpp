// Tests of firmware-node properties over a provider made here: the fallback
// to the secondary node and where it stops, string lists, the PHY mode and
// MAC address derivations, parent references and the slot rules.
#include "nolvo/kernel.h"
#include "nolvo/device.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fwnode.h"
#include "nolvo/ktest.h"
#include "nolvo/string.h"

namespace {

// A property holds either integers or strings, and a null `bytes` is what marks the string form.
// Tables of these end with an entry whose name is null, where find() stops.
struct test_prop {
  const char *name;
  const void *bytes;  // integers, or null for a string list
  size_t len;         // bytes, or the number of strings
  const char *const *strings;
};

// The handle is embedded, so the callbacks get from a handle back to its node. `refs` starts at
// zero and counts gets minus puts; reaching zero frees nothing, which lets the nodes live on the
// stack and lets a test read the balance.
struct test_node {
  struct fwnode_handle fwnode;
  const char *name;
  struct test_node *parent;
  const struct test_prop *props;
  int refs;
};

// Valid just for handles that sit inside a test_node, since the address is computed from the
// member's offset. The const is dropped so that one helper serves both the read-only callbacks and
// those that change `refs`.
test_node *to_node(const struct fwnode_handle *f) { return container_of(const_cast<fwnode_handle *>(f), test_node, fwnode); }

// A node without a table is accepted and has no properties.
const test_prop *find(const struct fwnode_handle *f, const char *name) {
  for (const test_prop *p = to_node(f)->props; p && p->name; p++)
    if (!strcmp(p->name, name)) return p;
  return nullptr;
}

struct fwnode_handle *t_get(struct fwnode_handle *f) {
  to_node(f)->refs++;
  return f;
}
void t_put(struct fwnode_handle *f) { to_node(f)->refs--; }
bool t_present(const struct fwnode_handle *f, const char *name) { return find(f, name) != nullptr; }

// The order of the checks decides the answer. Absent or of the wrong kind is -EINVAL, the code
// that sends a lookup on to the secondary node. A null destination then asks for the count: the 8
// bytes of "pair" are 2 elements of four bytes or 4 of two. Last, three u32 need 12 bytes and give
// -EOVERFLOW, while asking for fewer than are stored succeeds.
int t_read_integers(const struct fwnode_handle *f, const char *name, unsigned int size, void *val, size_t nval) {
  const test_prop *p = find(f, name);
  if (!p || !p->bytes) return -EINVAL;
  if (!val) return (int)(p->len / size);
  if (nval * size > p->len) return -EOVERFLOW;
  memcpy(val, p->bytes, nval * size);
  return 0;
}

// Copies at most `nval` pointers and returns how many; a short destination is no error. With
// "modes" and room for one, the result is 1 and val[0] is "alpha". The characters stay in the
// property table, so the caller must not free them.
int t_read_strings(const struct fwnode_handle *f, const char *name, const char **val, size_t nval) {
  const test_prop *p = find(f, name);
  if (!p || p->bytes) return -EINVAL;
  if (!val) return (int)p->len;
  size_t n = nval < p->len ? nval : p->len;
  for (size_t i = 0; i < n; i++) val[i] = p->strings[i];
  return (int)n;
}

const char *t_name(const struct fwnode_handle *f) { return to_node(f)->name; }
// The parent is returned with a reference that the caller has to put. At the top of the chain the
// answer is null and nothing is counted.
struct fwnode_handle *t_parent(const struct fwnode_handle *f) {
  test_node *p = to_node(f)->parent;
  return p ? t_get(&p->fwnode) : nullptr;
}

// Slots not named here are null. The checks for availability, references, interrupts and DMA in
// t_secondary_fallback depend on that, so filling one in changes what they test.
const struct fwnode_ops test_ops = {
    .get = t_get,
    .put = t_put,
    .property_present = t_present,
    .property_read_integers = t_read_integers,
    .property_read_string_array = t_read_strings,
    .get_name = t_name,
    .get_parent = t_parent,
};

// A provider that can say whether a property exists but not read it.
const struct fwnode_ops present_only_ops = {
    .property_present = t_present,
};

const u32 speed[] = {115200};
const u32 pair[] = {1, 2};
// Gives an empty list a valid address. The property exists with zero strings, which a match must
// report differently from a property that is absent.
const char *const no_strings[] = {nullptr};
const char *const modes[] = {"alpha", "beta", "gamma"};
const char *const rgmii_caps[] = {"RGMII-ID"};
const char *const foo[] = {"foo"};
const char *const sgmii[] = {"sgmii"};
const u8 mac_zero[6] = {};
const u8 mac_multicast[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
const u8 mac_good[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const u8 mac_other[6] = {0x00, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e};

// The primary and secondary tables share no names, so a value that is found tells which node it
// came from.
const test_prop primary_props[] = {
    {"pair", pair, sizeof(pair), nullptr},
    {"empty-list", nullptr, 0, no_strings},
    {"modes", nullptr, 3, modes},
    {nullptr, nullptr, 0, nullptr},
};
const test_prop secondary_props[] = {
    {"current-speed", speed, sizeof(speed), nullptr},
    {"label", nullptr, 1, foo},
    {nullptr, nullptr, 0, nullptr},
};

} // namespace

static void t_secondary_fallback(struct ktest *t) {
  test_node sec = {{nullptr, &test_ops}, "sec", nullptr, secondary_props, 0};
  // The first member of the handle is the link to the secondary node, so lookups that start at
  // `node` may go on to `sec`.
  test_node node = {{&sec.fwnode, &test_ops}, "node", nullptr, primary_props, 0};
  u32 v = 0;
  // Found only in the secondary.
  KT_EXPECT_EQ(t, fwnode_property_read_u32(&node.fwnode, "current-speed", &v), 0);
  KT_EXPECT_EQ(t, v, 115200u);
  KT_EXPECT_TRUE(t, fwnode_property_present(&node.fwnode, "current-speed"));
  const char *s = nullptr;
  KT_EXPECT_EQ(t, fwnode_property_read_string(&node.fwnode, "label", &s), 0);
  KT_EXPECT_STREQ(t, s, "foo");
  // A null destination counts the elements; an answer other than "absent" is final.
  KT_EXPECT_EQ(t, fwnode_property_read_u32_array(&node.fwnode, "pair", nullptr, 0), 2);
  KT_EXPECT_EQ(t, fwnode_property_read_u16_array(&node.fwnode, "pair", nullptr, 0), 4);
  u32 three[3];
  // The primary has "pair" but not three elements of it. -EOVERFLOW does not mean absent, so it is
  // returned as it stands and the secondary is not consulted.
  KT_EXPECT_EQ(t, fwnode_property_read_u32_array(&node.fwnode, "pair", three, 3), -EOVERFLOW);
  KT_EXPECT_EQ(t, fwnode_property_read_u32(&node.fwnode, "missing", &v), -EINVAL);

  // A primary without the read slot answers -ENXIO without asking the secondary.
  test_node bare = {{&sec.fwnode, &present_only_ops}, "bare", nullptr, primary_props, 0};
  KT_EXPECT_EQ(t, fwnode_property_read_u32(&bare.fwnode, "current-speed", &v), -ENXIO);
  KT_EXPECT_TRUE(t, fwnode_property_present(&bare.fwnode, "current-speed"));
  // A secondary without the slot answers -ENXIO; an error-value secondary is none.
  test_node via_bare = {{&bare.fwnode, &test_ops}, "via", nullptr, primary_props, 0};
  KT_EXPECT_EQ(t, fwnode_property_read_u32(&via_bare.fwnode, "current-speed", &v), -ENXIO);
  // The link holds an error value, not an address, so following it would read invalid memory. The
  // primary's own -EINVAL stands.
  test_node err_sec = {{(struct fwnode_handle *)ERR_PTR(-ENODEV), &test_ops}, "e", nullptr, primary_props, 0};
  KT_EXPECT_EQ(t, fwnode_property_read_u32(&err_sec.fwnode, "current-speed", &v), -EINVAL);
  KT_EXPECT_FALSE(t, fwnode_property_present(&err_sec.fwnode, "current-speed"));

  // Slot rules: a null node, a node with no table.
  test_node none = {{nullptr, nullptr}, "none", nullptr, nullptr, 0};
  // The two error codes keep the cases apart: no node at all is -EINVAL, a node whose operations
  // table is null is -ENXIO. Calls that return a pointer answer null or an error pointer,
  // depending on the call.
  KT_EXPECT_EQ(t, fwnode_property_read_u32(nullptr, "x", &v), -EINVAL);
  KT_EXPECT_EQ(t, fwnode_property_read_u32(&none.fwnode, "x", &v), -ENXIO);
  KT_EXPECT_TRUE(t, fwnode_get_name(&none.fwnode) == nullptr);
  KT_EXPECT_TRUE(t, IS_ERR(fwnode_find_reference(&node.fwnode, "ref", 0)));
  KT_EXPECT_EQ(t, PTR_ERR(fwnode_find_reference(nullptr, "ref", 0)), -EINVAL);
  // No availability slot (as with software nodes): not available.
  KT_EXPECT_FALSE(t, fwnode_device_is_available(&node.fwnode));
  KT_EXPECT_EQ(t, fwnode_irq_get(&node.fwnode, 0), -EINVAL);

  // The device forms read the device's node.
  struct device dev = {};
  // The node pointer is all that this zeroed device provides, so the answers below can come from
  // nowhere else.
  dev.fwnode = &node.fwnode;
  KT_EXPECT_EQ(t, device_property_read_u32(&dev, "current-speed", &v), 0);
  KT_EXPECT_FALSE(t, device_dma_supported(&dev));
  KT_EXPECT_EQ(t, device_get_dma_attr(&dev), 0);
}

static void t_match_string(struct ktest *t) {
  test_node node = {{nullptr, &test_ops}, "node", nullptr, primary_props, 0};
  // A match returns the position in the list, so "gamma" is 2. A list that exists but lacks the
  // string gives -ENODATA, even when it is empty; a property that does not exist gives -EINVAL.
  static const struct {
    const char *prop, *string;
    int want;
  } cases[] = {
      {"modes", "alpha", 0},
      {"modes", "gamma", 2},
      {"modes", "delta", -ENODATA},
      {"empty-list", "alpha", -ENODATA},
      {"missing", "alpha", -EINVAL},
  };
  // The expectation returns whether it held, so a failing row can be named; the comparison alone
  // would show just two numbers.
  for (const auto &c : cases)
    if (!KT_EXPECT_EQ(t, fwnode_property_match_string(&node.fwnode, c.prop, c.string), c.want))
      KT_FAIL(t, "property %s string %s", c.prop, c.string);
}

static void t_phy_mode(struct ktest *t) {
  // Upper-case text must still resolve to a mode, here 9.
  const test_prop caps[] = {{"phy-mode", nullptr, 1, rgmii_caps}, {nullptr, nullptr, 0, nullptr}};
  // The property can be read but its text names no mode, which is -ENODEV. That differs from the
  // -EINVAL of a node with neither property.
  const test_prop unknown[] = {{"phy-mode", nullptr, 1, foo}, {nullptr, nullptr, 0, nullptr}};
  // Without "phy-mode" the lookup turns to "phy-connection-type" and resolves its text in the same
  // way.
  const test_prop conn[] = {{"phy-connection-type", nullptr, 1, sgmii}, {nullptr, nullptr, 0, nullptr}};
  const test_prop neither[] = {{nullptr, nullptr, 0, nullptr}};
  static const struct {
    const test_prop *props;
    int want;
  } cases[] = {{caps, 9}, {unknown, -ENODEV}, {conn, 4}, {neither, -EINVAL}};
  for (const auto &c : cases) {
    test_node node = {{nullptr, &test_ops}, "phy", nullptr, c.props, 0};
    KT_EXPECT_EQ(t, fwnode_get_phy_mode(&node.fwnode), c.want);
  }
  // Pins a name to its position: a mode inserted before it in the table would shift the numbers,
  // and this check would notice.
  KT_EXPECT_STREQ(t, phy_mode_names[26], "10gbase-kr");
}

static void t_mac_address(struct ktest *t) {
  // The first property exists and has the right length, but its address is not usable, so the
  // search must move on to the next name and not stop at the first one found.
  const test_prop zero_then_local[] = {{"mac-address", mac_zero, 6, nullptr},
                                       {"local-mac-address", mac_good, 6, nullptr},
                                       {nullptr, nullptr, 0, nullptr}};
  const test_prop multicast_then_address[] = {{"mac-address", mac_multicast, 6, nullptr},
                                              {"address", mac_other, 6, nullptr},
                                              {nullptr, nullptr, 0, nullptr}};
  const test_prop all_bad[] = {{"mac-address", mac_zero, 6, nullptr},
                               {"local-mac-address", mac_multicast, 6, nullptr},
                               {nullptr, nullptr, 0, nullptr}};
  // The row with length 5 reuses a table that succeeds with 6, so the length is the one thing that
  // can make it fail.
  static const struct {
    const test_prop *props;
    int len;
    const u8 *want;
  } cases[] = {
      {zero_then_local, 6, mac_good},
      {multicast_then_address, 6, mac_other},
      {all_bad, 6, nullptr},
      {zero_then_local, 5, nullptr},
  };
  for (const auto &c : cases) {
    test_node node = {{nullptr, &test_ops}, "eth", nullptr, c.props, 0};
    u8 buf[6] = {};
    // Success returns the caller's own buffer and failure returns null, so the result serves as
    // both status and address.
    void *got = fwnode_get_mac_address(&node.fwnode, buf, c.len);
    if (!c.want) {
      KT_EXPECT_TRUE(t, got == nullptr);
      continue;
    }
    KT_EXPECT_TRUE(t, got == buf);
    KT_EXPECT_MEMEQ(t, buf, c.want, 6);
  }
}

static void t_parents(struct ktest *t) {
  test_node root = {{nullptr, &test_ops}, "root", nullptr, nullptr, 0};
  test_node mid = {{nullptr, &test_ops}, "mid", &root, nullptr, 0};
  test_node leaf = {{nullptr, &test_ops}, "leaf", &mid, nullptr, 0};
  // The node itself is not counted: `mid` and `root` make 2.
  KT_EXPECT_EQ(t, fwnode_count_parents(&leaf.fwnode), 2u);
  // Depth 0 is the starting node, yet it too comes back with a new reference, so callers can put
  // the result without a special case.
  struct fwnode_handle *self = fwnode_get_nth_parent(&leaf.fwnode, 0);
  KT_EXPECT_TRUE(t, self == &leaf.fwnode);
  KT_EXPECT_EQ(t, leaf.refs, 1);
  fwnode_handle_put(self);
  // The walk passes through `mid` and takes a reference there to read the next parent. That one
  // must be dropped on the way, leaving a single reference on `root`, the node handed out.
  struct fwnode_handle *top = fwnode_get_nth_parent(&leaf.fwnode, 2);
  KT_EXPECT_TRUE(t, top == &root.fwnode);
  KT_EXPECT_EQ(t, root.refs, 1);
  KT_EXPECT_EQ(t, mid.refs, 0);
  KT_EXPECT_EQ(t, leaf.refs, 0);
  fwnode_handle_put(top);
  // One step past the root. The walk ends with null and must also have given back what it took on
  // `mid` and `root`.
  KT_EXPECT_TRUE(t, fwnode_get_nth_parent(&leaf.fwnode, 3) == nullptr);
  KT_EXPECT_EQ(t, root.refs + mid.refs + leaf.refs, 0);
}

namespace {

// A graph provider: a device node owns a port whose endpoints each link to a
// remote endpoint under a port of another device node.
struct graph_node {
  struct fwnode_handle fwnode;
  graph_node *parent;       // an endpoint's port, a port's nothing
  graph_node *port_parent;  // a port's device
  graph_node *remote;       // an endpoint's remote endpoint
  graph_node *const *endpoints;  // a device's endpoints, null-terminated
  u32 port, id;
  // Read through the availability slot. It matters on the remote devices, where a false value
  // hides the endpoints that link to them.
  bool available;
  int refs;
};

graph_node *to_graph(const struct fwnode_handle *f) {
  return container_of(const_cast<fwnode_handle *>(f), graph_node, fwnode);
}
// The callbacks that hand out a node go through here, so `refs` records what the walks hold. Null
// passes through uncounted, which lets a getter forward a link that is not set.
struct fwnode_handle *g_ref(graph_node *n) {
  if (!n) return nullptr;
  n->refs++;
  return &n->fwnode;
}
struct fwnode_handle *g_get(struct fwnode_handle *f) { return g_ref(to_graph(f)); }
void g_put(struct fwnode_handle *f) { to_graph(f)->refs--; }
bool g_available(const struct fwnode_handle *f) { return to_graph(f)->available; }
struct fwnode_handle *g_parent(const struct fwnode_handle *f) { return g_ref(to_graph(f)->parent); }
// Works as an iterator that consumes the reference on `prev` and returns the next endpoint with a
// new one; a loop run to its end therefore owes nothing, and one that stops early owes a put. From
// the last of five endpoints, `ep` moves to the null at index 5 and the result is null. `f` must
// have its `endpoints` array set.
struct fwnode_handle *g_next_endpoint(const struct fwnode_handle *f, struct fwnode_handle *prev) {
  graph_node *const *ep = to_graph(f)->endpoints;
  if (prev) {
    while (*ep && &(*ep)->fwnode != prev) ep++;
    if (*ep) ep++;
    g_put(prev);
  }
  return g_ref(*ep);
}
struct fwnode_handle *g_remote(const struct fwnode_handle *f) { return g_ref(to_graph(f)->remote); }
struct fwnode_handle *g_port_parent(struct fwnode_handle *f) { return g_ref(to_graph(f)->port_parent); }
// The endpoint handle is stored without a reference, so `info` is valid just as long as the caller
// holds the endpoint.
int g_parse(const struct fwnode_handle *f, struct fwnode_endpoint_info *info) {
  info->port = to_graph(f)->port;
  info->id = to_graph(f)->id;
  info->endpoint_node = f;
  return 0;
}

const struct fwnode_ops graph_ops = {
    .get = g_get,
    .put = g_put,
    .device_is_available = g_available,
    .get_parent = g_parent,
    .graph_get_next_endpoint = g_next_endpoint,
    .graph_get_remote_endpoint = g_remote,
    .graph_get_port_parent = g_port_parent,
    .graph_parse_endpoint = g_parse,
};

// Compares by identity: `data` is the handle being looked for. The match returns that same pointer
// and takes no reference, so the tests do not put the result.
void *match_wanted(struct fwnode_handle *f, const char *, void *data) { return f == data ? data : nullptr; }

} // namespace

// Endpoint lookups by port and id, with the nearest-above and unavailable
// flags, and the graph pass of a connection match: every reference the walks
// take is given back.
static void t_graph(struct ktest *t) {
  static graph_node dev, port, r_on, r_off, r_late;
  static graph_node rport_on, rport_off, rport_late;
  static graph_node ep[5], rep[5];
  static graph_node *eps[6];
  // The reset below and the reference checks both run over this list. A node left out would keep
  // state from an earlier run, and a reference left on it would go unnoticed.
  graph_node *all[] = {&dev, &port, &r_on, &r_off, &r_late, &rport_on, &rport_off, &rport_late,
                       &ep[0], &ep[1], &ep[2], &ep[3], &ep[4], &rep[0], &rep[1], &rep[2], &rep[3], &rep[4]};
  for (graph_node *n : all) *n = {{nullptr, &graph_ops}, nullptr, nullptr, nullptr, nullptr, 0, 0, true, 0};
  r_off.available = false;
  // A remote device is reached in steps: local endpoint, its remote endpoint, that one's port, and
  // from there `port_parent`.
  rport_on.port_parent = &r_on;
  rport_off.port_parent = &r_off;
  rport_late.port_parent = &r_late;
  port.port_parent = &dev;
  // port/id of each local endpoint and the remote port it links to.
  static const struct {
    u32 port, id;
    graph_node *rport;
  } layout[] = {{0, 0, &rport_on}, {1, 3, &rport_off}, {1, 5, &rport_on}, {1, 7, &rport_on}, {1, 5, &rport_late}};
  // The five endpoints hang under the same `port` node although their port numbers differ: lookups
  // take the number from the parsed endpoint, not from the parent.
  for (int i = 0; i < 5; i++) {
    ep[i].parent = &port;
    ep[i].port = layout[i].port;
    ep[i].id = layout[i].id;
    ep[i].remote = &rep[i];
    rep[i].parent = layout[i].rport;
    rep[i].remote = &ep[i];
    eps[i] = &ep[i];
  }
  eps[5] = nullptr;
  dev.endpoints = eps;

  const unsigned long next = FWNODE_GRAPH_ENDPOINT_NEXT, disabled = FWNODE_GRAPH_DEVICE_DISABLED;
  // Take port 1, id 2 with `next`. The ids above it are 3, 5, 7 and 5; 3 is skipped because its
  // remote device is unavailable, and 5 is the smallest left, held by ep[2] and ep[4]. The later
  // one wins, so 4 is expected. Adding `disabled` lets id 3 count, which gives ep[1].
  static const struct {
    u32 port, id;
    unsigned long flags;
    int want;  // index into ep, or -1 for none
  } cases[] = {
      {0, 0, 0, 0},
      {1, 3, 0, -1},                // its remote device is unavailable
      {1, 3, disabled, 1},
      {1, 4, next, 4},              // smallest id above 4 is 5; the later one wins
      {1, 2, next, 4},
      {1, 2, next | disabled, 1},
      {1, 8, next, -1},
      {2, 0, next | disabled, -1},
  };
  for (const auto &c : cases) {
    struct fwnode_handle *got = fwnode_graph_get_endpoint_by_id(&dev.fwnode, c.port, c.id, c.flags);
    struct fwnode_handle *want = c.want < 0 ? nullptr : &ep[c.want].fwnode;
    if (!KT_EXPECT_TRUE(t, got == want)) KT_FAIL(t, "port %u id %u flags %lu", c.port, c.id, c.flags);
    // The endpoint handed out holds exactly one reference. After the put, which accepts the null
    // of a failed lookup, the loop over all nodes shows whether the search left one on a candidate
    // it had passed over.
    if (got) KT_EXPECT_EQ(t, to_graph(got)->refs, 1);
    fwnode_handle_put(got);
    for (graph_node *n : all)
      if (!KT_EXPECT_EQ(t, n->refs, 0)) KT_FAIL(t, "reference left after port %u id %u", c.port, c.id);
  }

  KT_EXPECT_TRUE(t, fwnode_graph_get_remote_node(&dev.fwnode, 1, 3) == nullptr);
  // Two endpoints carry port 1 and id 5. An exact lookup stops at the first, ep[2], so the result
  // is `r_on`, not the `r_late` that ep[4] leads to.
  struct fwnode_handle *remote = fwnode_graph_get_remote_node(&dev.fwnode, 1, 5);
  KT_EXPECT_TRUE(t, remote == &r_on.fwnode);
  fwnode_handle_put(remote);
  // The returned handle is not kept, so its reference is dropped through the node it is known to
  // be.
  KT_EXPECT_TRUE(t, fwnode_graph_get_remote_port_parent(&ep[4].fwnode) == &r_late.fwnode);
  fwnode_handle_put(&r_late.fwnode);
  KT_EXPECT_TRUE(t, fwnode_graph_get_port_parent(&ep[0].fwnode) == &dev.fwnode);
  fwnode_handle_put(&dev.fwnode);

  // The graph pass skips the unavailable remote device; without a reference
  // slot the reference pass finds nothing.
  KT_EXPECT_TRUE(t, fwnode_connection_find_match(&dev.fwnode, "con", &r_late.fwnode, match_wanted) ==
                        &r_late.fwnode);
  KT_EXPECT_TRUE(t, fwnode_connection_find_match(&dev.fwnode, "con", &r_off.fwnode, match_wanted) == nullptr);
  KT_EXPECT_TRUE(t, fwnode_connection_find_match(nullptr, "con", &r_on.fwnode, match_wanted) == nullptr);
  // Covers the direct lookups and the connection matches together. The match on `r_late` succeeds
  // at the last endpoint, so the walk has by then taken and returned references along the whole
  // list.
  for (graph_node *n : all) KT_EXPECT_EQ(t, n->refs, 0);
}

static const struct ktest_case fwnode_property_cases[] = {
    KTEST_CASE(t_secondary_fallback), KTEST_CASE(t_match_string), KTEST_CASE(t_phy_mode),
    KTEST_CASE(t_mac_address),        KTEST_CASE(t_parents),
    KTEST_CASE(t_graph),
};
KTEST_SUITE(fwnode_property, fwnode_property_cases);
