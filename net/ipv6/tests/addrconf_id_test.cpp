// Address labels and interface identifiers: the start table's labels,
// insertion order, replace/duplicate/delete results; hardware identifiers
// per device kind, the ISATAP form, and stable-privacy identifiers checked
// against values computed independently on the host.
#include "net/addrconf.h"
#include "net/ipv6.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "in6_addr_fixture.h"

namespace {

using in6_addr_fixture::a6;

// The address type is worked out here because the lookup takes it as an argument. An ifindex of 0
// names no interface, so entries tied to one device do not answer.
u32 label_of(const struct in6_addr &a, int ifindex = 0) {
  return ipv6_label_lookup(&init_net, &a, (int)ipv6_addr_type(&a), ifindex);
}

// Each address must fall under its longest matching prefix. 2001:10::1 and 2001:1f::1 both lie in
// 2001:10::/28 and get 7, while 2001:db8::1 is outside both that and 2001::/32 and falls through
// to ::/0 with label 1. The test needs the start table unchanged in init_net.
void t_start_labels(struct ktest *t) {
  struct {
    struct in6_addr a;
    u32 want;
  } cases[] = {
      {a6(0x2001, 0, 0, 0, 0), 6},           {a6(0x2001, 0, 1, 0, 1), 6},
      {a6(0x2001, 0x10, 0, 0, 1), 7},        {a6(0x2001, 0x1f, 0, 0, 1), 7},
      {a6(0x2001, 0xdb8, 0, 0, 1), 1},       {a6(0, 0, 0xffff, 0x0a00, 1), 4},
      {a6(0, 0, 0, 0, 1), 0},                {a6(0xfe80, 0, 0, 0, 1), 1},
      {a6(0, 0, 0, 0x0a00, 1), 3},           {a6(0xfd12, 0, 0, 0, 1), 5},
      {a6(0xfec0, 0, 0, 0, 1), 11},          {a6(0x2002, 0xc000, 0, 0, 1), 2},
      {a6(0x3ffe, 0, 0, 0, 1), 12},          {a6(0, 0, 0, 0, 2), 3},
  };
  for (auto &c : cases) {
    u32 got = label_of(c.a);
    if (got != c.want) KT_FAIL(t, "%pI6c: label %u, want %u", &c.a, got, c.want);
  }
}

// n counts every entry visited, while the arrays hold the first 16. Zero the record before each
// walk, since recording goes on from n.
struct walk_rec {
  int n;
  int plen[16];
  u32 label[16];
};

int record_entry(void *arg, const struct in6_addr *, int plen, int, u32 label) {
  auto *w = (walk_rec *)arg;
  if (w->n < 16) {
    w->plen[w->n] = plen;
    w->label[w->n] = label;
  }
  // Counted even when the arrays are full, so a longer table shows up in n without a write past
  // the end.
  w->n++;
  return 0;
}

// This works on the table of init_net, which other code shares, so each entry added here is
// deleted again and the last walk checks that ten are left.
void t_label_table_changes(struct ktest *t) {
  // The start table reads longest prefix first.
  walk_rec w = {};
  KT_EXPECT_EQ(t, ipv6_label_table_walk(&init_net, record_entry, &w), 10);
  // Labels from ::1/128 down to ::/0. The pairs 3 and 4 (both /96) and 12 and 2 (both /16) have
  // equal lengths, so this also fixes the order among ties.
  static constexpr u32 order[] = {0, 3, 4, 6, 7, 12, 2, 11, 5, 1};
  for (int i = 0; i < 10; i++)
    if (w.label[i] != order[i]) KT_FAIL(t, "entry %d: label %u, want %u", i, w.label[i], order[i]);

  struct in6_addr p = a6(0x2001, 0xdb8), host = a6(0x2001, 0xdb8, 0, 0, 1);
  // Read before the first add, so that the next check sees exactly one step for one change.
  u32 seq = ipv6_label_seq(&init_net);
  KT_EXPECT_EQ(t, ipv6_label_add(&init_net, &p, 32, 0, 100, false), 0);
  KT_EXPECT_EQ(t, ipv6_label_seq(&init_net), seq + 1);
  KT_EXPECT_EQ(t, label_of(host), 100u);
  // The last argument allows replacing. Without it a second entry for the same prefix and
  // interface fails and label 100 stays; with it the label becomes 102.
  KT_EXPECT_EQ(t, ipv6_label_add(&init_net, &p, 32, 0, 101, false), -EEXIST);
  KT_EXPECT_EQ(t, label_of(host), 100u);
  KT_EXPECT_EQ(t, ipv6_label_add(&init_net, &p, 32, 0, 102, true), 0);
  KT_EXPECT_EQ(t, label_of(host), 102u);
  // An entry for one interface only answers for that interface, and a
  // longer prefix goes in front of the /32.
  KT_EXPECT_EQ(t, ipv6_label_add(&init_net, &host, 64, 7, 200, false), 0);
  KT_EXPECT_EQ(t, label_of(host, 7), 200u);
  // Interface 8 does not match the /64 tied to interface 7, so the /32 answers.
  KT_EXPECT_EQ(t, label_of(host, 8), 102u);
  // Bits beyond the length do not count when deleting.
  KT_EXPECT_EQ(t, ipv6_label_del(&init_net, &host, 64, 7), 0);
  KT_EXPECT_EQ(t, ipv6_label_del(&init_net, &host, 64, 7), -ESRCH);
  // host and p agree in their first 32 bits, so this removes the entry that was added through p,
  // and the address falls back to label 1.
  KT_EXPECT_EQ(t, ipv6_label_del(&init_net, &host, 32, 0), 0);
  KT_EXPECT_EQ(t, label_of(host), 1u);
  // A mapped prefix longer than its /96 is refused; a length past 128 too.
  struct in6_addr mapped = a6(0, 0, 0xffff, 0x0a00, 0);
  KT_EXPECT_EQ(t, ipv6_label_add(&init_net, &mapped, 104, 0, 9, false), -EINVAL);
  KT_EXPECT_EQ(t, ipv6_label_add(&init_net, &p, 129, 0, 9, false), -EINVAL);
  // Without the reset, the second walk would go on counting from 10.
  w = {};
  KT_EXPECT_EQ(t, ipv6_label_table_walk(&init_net, record_entry, &w), 10);
}

// Builds a zeroed device that is never registered; the caller frees it with kfree. Returns null
// when the allocation fails.
struct net_device *fake_dev(u16 type, const u8 *hw, u8 len, u16 dev_id = 0) {
  auto *dev = (struct net_device *)kzalloc(sizeof(struct net_device), GFP_KERNEL);
  if (!dev) return nullptr;
  dev->type = type;
  // The pointer is borrowed, not copied, so hw must outlive the device. The callers pass static
  // arrays, or null for kinds without an address.
  dev->address = (u8 *)hw;
  dev->addr_len = len;
  dev->dev_id = dev_id;
  dev->owning_namespace = &init_net;
  // The tunnel and raw IP rows have no hardware address and expect an identifier built from this
  // one: 0a becomes 08 by flipping bit 0x02, and ff fe goes in the middle.
  memcpy(dev->permanent_addr, "\x0a\x0b\x0c\x0d\x0e\x0f", 6);
  return dev;
}

void t_hardware_identifiers(struct ktest *t) {
  // 0x52 already has bit 0x02 set, so flipping it gives 0x50 in the plain Ethernet row. With a
  // dev_id of 0x0102 the middle bytes are 01 02 and the first byte stays 0x52.
  static const u8 mac[] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
  // The last eight bytes run from 0x10 to 0x17. InfiniBand uses those, with bit 0x02 set in the
  // first (0x12); IEEE 1394 uses the first eight, where 1 becomes 3.
  static const u8 long_hw[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17};
  static const u8 v4_public[] = {8, 8, 4, 4}, v4_private[] = {192, 168, 1, 1};
  struct {
    const char *what;
    u16 type;
    const u8 *hw;
    u8 len;
    u16 dev_id;
    int want_rc;
    u8 want[8];
    // Off unless a row sets it. The two sit rows differ in nothing else, so they show that the
    // flag alone decides between failure and an ISATAP identifier.
    bool isatap = false;
  } cases[] = {
      {"ethernet", 1, mac, 6, 0, 0, {0x50, 0x54, 0x00, 0xff, 0xfe, 0x12, 0x34, 0x56}},
      {"ethernet dev_id", 1, mac, 6, 0x0102, 0, {0x52, 0x54, 0x00, 0x01, 0x02, 0x12, 0x34, 0x56}},
      {"ethernet short", 1, mac, 5, 0, -1, {}},
      {"fddi", 774, mac, 6, 0, 0, {0x50, 0x54, 0x00, 0xff, 0xfe, 0x12, 0x34, 0x56}},
      {"arcnet", 7, mac, 1, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0x52}},
      {"ieee1394", 24, long_hw, 16, 0, 0, {3, 2, 3, 4, 5, 6, 7, 8}},
      {"infiniband", 32, long_hw, 20, 0, 0, {0x12, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17}},
      {"6lowpan 6", 825, mac, 6, 0, 0, {0x52, 0x54, 0x00, 0xff, 0xfe, 0x12, 0x34, 0x56}},
      {"6lowpan 8", 825, long_hw, 8, 0, 0, {3, 2, 3, 4, 5, 6, 7, 8}},
      {"6lowpan 7", 825, long_hw, 7, 0, -1, {}},
      {"ipv6 tunnel", 769, nullptr, 0, 0, 0, {0x08, 0x0b, 0x0c, 0xff, 0xfe, 0x0d, 0x0e, 0x0f}},
      {"raw ip", 519, nullptr, 0, 0, 0, {0x08, 0x0b, 0x0c, 0xff, 0xfe, 0x0d, 0x0e, 0x0f}},
      {"ip tunnel public", 768, v4_public, 4, 0, 0, {0x02, 0x00, 0x5e, 0xfe, 8, 8, 4, 4}},
      {"gre private", 778, v4_private, 4, 0, 0, {0x00, 0x00, 0x5e, 0xfe, 192, 168, 1, 1}},
      {"sit", 776, v4_public, 4, 0, -1, {}},
      {"sit isatap", 776, v4_public, 4, 0, 0, {0x02, 0x00, 0x5e, 0xfe, 8, 8, 4, 4}, true},
      {"loopback", 772, mac, 6, 0, -1, {}},
  };
  for (auto &c : cases) {
    struct net_device *dev = fake_dev(c.type, c.hw, c.len, c.dev_id);
    KT_ASSERT_TRUE(t, dev != nullptr);
    if (c.isatap) dev->priv_flags |= IFF_ISATAP;
    u8 id[8] = {};
    int rc = ipv6_interface_id_from_hw(id, dev);
    // The bytes are compared only after an expected success; a refused row has no identifier to
    // check.
    if (rc != c.want_rc) KT_FAIL(t, "%s: %d, want %d", c.what, rc, c.want_rc);
    else if (!rc && memcmp(id, c.want, 8)) KT_FAIL(t, "%s: identifier %8phN", c.what, id);
    kfree(dev);
  }
  // ISATAP: private and special ranges get U = 0, the rest 2, 0.0.0.0 fails.
  struct {
    u8 o[4];
    int want;  // -1 fails, else byte 0
  } v4[] = {{{0, 0, 0, 0}, -1},       {{127, 0, 0, 1}, 0},   {{10, 1, 2, 3}, 0},      {{169, 254, 1, 1}, 0},
            {{172, 31, 0, 1}, 0},     {{172, 32, 0, 1}, 2},  {{192, 0, 2, 1}, 0},     {{192, 88, 99, 1}, 0},
            {{198, 19, 0, 1}, 0},     {{198, 20, 0, 1}, 2},  {{224, 0, 0, 1}, 0},     {{255, 255, 255, 255}, 0},
            {{11, 0, 0, 1}, 2},       {{192, 0, 3, 1}, 2}};
  for (auto &c : v4) {
    u8 id[8];
    __be32 addr;
    // Copying the bytes keeps network order on any host.
    memcpy(&addr, c.o, 4);
    int rc = ipv6_interface_id_from_ipv4(id, addr);
    // On success byte 0 and the embedded IPv4 address in bytes 4 to 7 are checked.
    if (c.want < 0 ? rc != -1 : (rc != 0 || id[0] != c.want || memcmp(id + 4, c.o, 4)))
      KT_FAIL(t, "%u.%u.%u.%u: rc %d byte0 %u", c.o[0], c.o[1], c.o[2], c.o[3], rc, id[0]);
  }
}

// The expected bytes depend on the MAC and permanent address that fake_dev sets and on the secret
// below, so changing any of these inputs can call for new values.
void t_stable_identifiers(struct ktest *t) {
  static const u8 mac[] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
  struct net_device *dev = fake_dev(1, mac, 6);
  auto *idev = (struct inet6_device *)kzalloc(sizeof(struct inet6_device), GFP_KERNEL);
  KT_ASSERT_TRUE(t, dev && idev);
  idev->dev = dev;
  struct in6_addr a = a6(0xfe80);
  // No secret on the device and none on "default": nothing is made.
  KT_EXPECT_EQ(t, ipv6_stable_interface_id(&a, 0, idev), -1);
  // The flag makes the secret count; the bytes 00 to 0f follow before the next call.
  idev->cnf.stable_secret.initialized = 1;
  for (int i = 0; i < 16; i++) idev->cnf.stable_secret.secret[i] = (u8)i;
  // Expected identifiers from a separate SHA-1 block function on the host.
  struct {
    u16 g0, g1;
    u8 count;
    u8 want[8];
  } cases[] = {
      {0xfe80, 0, 0, {0xd2, 0x97, 0x92, 0xb3, 0xd5, 0xe7, 0xd1, 0x23}},
      {0x2001, 0xdb8, 0, {0x30, 0x12, 0xb4, 0x43, 0xbf, 0x43, 0x66, 0xbc}},
      {0xfe80, 0, 1, {0x91, 0x89, 0x94, 0xa9, 0xca, 0x95, 0xc6, 0xef}},
  };
  // The first and last rows differ only in the count, 0 against 1, and must give different
  // identifiers for the same prefix.
  for (auto &c : cases) {
    struct in6_addr x = a6(c.g0, c.g1);
    // The call writes its result into x, so this copy is what shows that the upper eight bytes
    // stayed as they were.
    struct in6_addr prefix = x;
    KT_EXPECT_EQ(t, ipv6_stable_interface_id(&x, c.count, idev), 0);
    if (memcmp(x.s6_addr + 8, c.want, 8)) KT_FAIL(t, "%pI6c count %u: wrong identifier", &x, c.count);
    KT_EXPECT_MEMEQ(t, x.s6_addr, prefix.s6_addr, 8);
  }
  kfree(idev);
  kfree(dev);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_start_labels),
    KTEST_CASE(t_label_table_changes),
    KTEST_CASE(t_hardware_identifiers),
    KTEST_CASE(t_stable_identifiers),
};

} // namespace

KTEST_SUITE(addrconf_ids, cases);
