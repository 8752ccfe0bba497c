// Tests of software nodes: registration rules and names, property reads
// through the firmware-node calls, reference arguments, copies of property
// arrays, nodes made at run time, and the links to a described device.
#include "nolvo/kernel.h"
#include "nolvo/device.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/string.h"
#include "nolvo/swnode.h"
#include "device_fixture.h"

using namespace device_fixture;

namespace {

// Static node tables are registered by each case and then read back through the firmware-node
// calls and the sysfs tree. `props` hangs on `parent`, which every case registers first and
// unregisters last; its "links" entry points through `refs` at `provider` and at a node that is
// never registered. The expected counts, errors and entry positions in the cases follow from these
// tables, so a change to a table has to be carried into the cases as well.
const u32 four_u32[4] = {1, 2, 3, 4};
const char *const names[3] = {"eth0", "eth1", "wan"};

// Lengths are in bytes, so 4 is one u32, and the entry without a name ends the list. The reference
// lookup reads its argument count from these entries: "#cells" gives 2, while the 9 of
// "#bad-cells" makes the lookup fail with -EINVAL.
const struct property_entry provider_props[] = {
    {.name = "#cells", .length = 4, .value_in_place = true, .type = DEV_PROP_U32, .value = {.u32_data = {2}}},
    {.name = "#bad-cells", .length = 4, .value_in_place = true, .type = DEV_PROP_U32, .value = {.u32_data = {9}}},
    {},
};
const struct software_node provider = {"ktsw-provider", nullptr, provider_props};
// Must stay out of every registration: the second reference points here, and its lookup is
// expected to end in -ENOENT.
const struct software_node unregistered = {"ktsw-nowhere", nullptr, nullptr};

// Only the first reference carries arguments, 7 and 8. How many of them a lookup returns depends
// on the caller's count or count property.
const struct software_node_ref refs[2] = {{&provider, 0, {7, 8}}, {&unregistered, 0, {}}};

// The copy test addresses these entries by position (0 bytes, 1 words, 2 flag, 3 names), so a new
// entry belongs just before the empty one. The element counts follow from the byte lengths:
// "words" has 16 / 4 = 4 elements, and "names" is an array of three pointers.
const struct property_entry props[] = {
    {.name = "bytes", .length = 4, .value_in_place = true, .type = DEV_PROP_U8, .value = {.u8_data = {1, 0, 0, 0}}},
    {.name = "words", .length = 16, .value_in_place = false, .type = DEV_PROP_U32, .pointer = four_u32},
    {.name = "flag", .length = 0, .value_in_place = true, .type = DEV_PROP_U8},
    {.name = "names", .length = sizeof(names), .value_in_place = false, .type = DEV_PROP_STRING, .pointer = names},
    {.name = "links", .length = sizeof(refs), .value_in_place = false, .type = DEV_PROP_REF, .pointer = refs},
    {},
};
const struct software_node parent = {"ktsw-parent", nullptr, props};
// With no name of its own, a node is named at registration from a number counted under its parent:
// "node0", "node1" and so on.
const struct software_node anon_a = {nullptr, &parent, nullptr};
const struct software_node anon_b = {nullptr, &parent, nullptr};
// Never registered, which is what makes the registration of its child `orphan` fail.
const struct software_node orphan_parent = {"ktsw-later", nullptr, nullptr};
const struct software_node orphan = {"ktsw-child", &orphan_parent, nullptr};

} // namespace

// Goes through the life of a small tree: parent first, then two unnamed children, lookups in both
// directions, and removal with the children before the parent.
static void t_register(struct ktest *t) {
  KT_ASSERT_EQ(t, software_node_register(&parent), 0);
  KT_EXPECT_EQ(t, software_node_register(&parent), -EEXIST);
  // A parent has to be registered before its child; otherwise the child is refused.
  KT_EXPECT_EQ(t, software_node_register(&orphan), -EINVAL);
  KT_ASSERT_EQ(t, software_node_register(&anon_a), 0);
  KT_ASSERT_EQ(t, software_node_register(&anon_b), 0);
  struct mount *mnt = sys_mount();
  KT_EXPECT_TRUE(t, sys_exists(mnt, "kernel/software_nodes/ktsw-parent/node0"));
  KT_EXPECT_TRUE(t, sys_exists(mnt, "kernel/software_nodes/ktsw-parent/node1"));
  struct fwnode_handle *fw = software_node_fwnode(&parent);
  KT_EXPECT_TRUE(t, is_software_node(fw) && to_software_node(fw) == &parent);
  // Children in registration order, by name, and back up.
  struct fwnode_handle *c = fwnode_get_next_child_node(fw, nullptr);
  KT_EXPECT_STREQ(t, fwnode_get_name(c), "node0");
  // The walk takes the previous child back in and ends in null, so the test puts none of these
  // children itself. The nodes from the parent, by-name and find calls are each put by hand.
  c = fwnode_get_next_child_node(fw, c);
  KT_EXPECT_STREQ(t, fwnode_get_name(c), "node1");
  struct fwnode_handle *up = fwnode_get_parent(c);
  KT_EXPECT_TRUE(t, up == fw);
  fwnode_handle_put(up);
  KT_EXPECT_TRUE(t, fwnode_get_next_child_node(fw, c) == nullptr);
  struct fwnode_handle *named = fwnode_get_named_child_node(fw, "node1");
  KT_EXPECT_TRUE(t, named == software_node_fwnode(&anon_b));
  fwnode_handle_put(named);
  const struct software_node *found = software_node_find_by_name(nullptr, "ktsw-parent");
  KT_EXPECT_TRUE(t, found == &parent);
  fwnode_handle_put(software_node_fwnode(found));
  // A null name finds nothing, although unnamed nodes are registered at this point.
  KT_EXPECT_TRUE(t, software_node_find_by_name(nullptr, nullptr) == nullptr);
  software_node_unregister(&anon_b);
  software_node_unregister(&anon_a);
  KT_EXPECT_FALSE(t, sys_exists(mnt, "kernel/software_nodes/ktsw-parent/node0"));
  // The freed id is given out again.
  KT_ASSERT_EQ(t, software_node_register(&anon_b), 0);
  // The same node was "node1" before. Both numbers are free now and the lowest is taken, so a
  // generated name belongs to one registration and not to the structure.
  KT_EXPECT_STREQ(t, fwnode_get_name(software_node_fwnode(&anon_b)), "node0");
  software_node_unregister(&anon_b);
  software_node_unregister(&parent);
  KT_EXPECT_FALSE(t, sys_exists(mnt, "kernel/software_nodes/ktsw-parent"));
  kernfs_fixture::unmount(mnt);
}

static void t_property_reads(struct ktest *t) {
  KT_ASSERT_EQ(t, software_node_register(&parent), 0);
  struct fwnode_handle *fw = software_node_fwnode(&parent);
  // One slot more than "words" has elements, so the request for five has room in the buffer and
  // fails because of the property's length alone.
  u32 w[5] = {};
  u8 b[4] = {};
  // A count of 0 passes a null buffer, and the call then returns the number of elements. Asking
  // for five u32 needs 20 bytes where "words" has 16, hence -EOVERFLOW. String arrays differ:
  // asking for two of three strings succeeds and returns 2. A property without a value gives
  // -ENODATA, an absent one -EINVAL.
  static const struct {
    const char *name;
    unsigned int size;  // element size; 0: string array
    size_t count;       // elements asked (0: ask the count)
    int result;
  } cases[] = {
      {"bytes", 4, 1, 0},          // the type is ignored
      {"bytes", 1, 0, 4},          // count of u8 elements
      {"words", 4, 4, 0},
      {"words", 4, 5, -EOVERFLOW},
      {"words", 4, 0, 4},
      {"flag", 4, 1, -ENODATA},
      {"flag", 0, 1, -ENODATA},
      {"missing", 4, 1, -EINVAL},
      {"names", 0, 0, 3},
      {"names", 0, 2, 2},
  };
  for (const auto &c : cases) {
    int ret;
    const char *strs[3] = {};
    if (!c.size)
      ret = fwnode_property_read_string_array(fw, c.name, c.count ? strs : nullptr, c.count);
    else if (c.size == 1)
      ret = fwnode_property_read_u8_array(fw, c.name, c.count ? b : nullptr, c.count);
    else
      ret = fwnode_property_read_u32_array(fw, c.name, c.count ? w : nullptr, c.count);
    KT_EXPECT_EQ(t, ret, c.result);
  }
  // The first case also wrote to `w`; the later read of all four words replaced that, and the
  // failed reads after it left the last element alone.
  KT_EXPECT_EQ(t, w[3], 4u);
  // Present even though each read of it above failed with -ENODATA: presence does not depend on a
  // value.
  KT_EXPECT_TRUE(t, fwnode_property_present(fw, "flag"));
  KT_EXPECT_FALSE(t, fwnode_property_present(fw, "missing"));
  const char *s = nullptr;
  // Reading a single string takes the first element of the array and returns 0, not a count.
  KT_EXPECT_EQ(t, fwnode_property_read_string(fw, "names", &s), 0);
  KT_EXPECT_STREQ(t, s ? s : "", "eth0");

  // Reference arguments.
  KT_ASSERT_EQ(t, software_node_register(&provider), 0);
  // A count property is looked up on the referenced node and takes the place of `nargs`: "#cells"
  // yields 7 and 8, `nargs` 1 yields only 7. Index 2 is past the two references and gives the same
  // -ENOENT as the unregistered target. An absent property is -ENOENT here, but -EINVAL in the
  // plain reads above.
  static const struct {
    const char *prop, *count_prop;
    unsigned int nargs, index;
    int result;
  } refcases[] = {
      {"links", "#cells", 0, 0, 0},      {"links", nullptr, 1, 0, 0},
      {"links", "#bad-cells", 0, 0, -EINVAL},
      {"links", nullptr, 0, 1, -ENOENT},  // the referenced node is not registered
      {"links", nullptr, 0, 2, -ENOENT},  {"words", nullptr, 0, 0, -EINVAL},
      {"absent", nullptr, 0, 0, -ENOENT},
  };
  for (const auto &c : refcases) {
    struct fwnode_ref_result args = {};
    KT_EXPECT_EQ(t, fwnode_property_get_reference_args(fw, c.prop, c.count_prop, c.nargs, c.index, &args), c.result);
    // A failed lookup leaves no node to compare or to put.
    if (c.result) continue;
    KT_EXPECT_TRUE(t, args.fwnode == software_node_fwnode(&provider));
    KT_EXPECT_EQ(t, args.arg_count, c.count_prop ? 2u : c.nargs);
    KT_EXPECT_EQ(t, args.arg_values[0], 7ull);
    // A successful lookup hands over a reference, which is given back before the provider is
    // unregistered below.
    fwnode_handle_put(args.fwnode);
  }
  software_node_unregister(&provider);
  software_node_unregister(&parent);
}

static void t_runtime_nodes_and_copies(struct ktest *t) {
  // Copies hold their own data: longer values and strings are duplicated.
  struct property_entry *copy = property_entries_dup(props);
  KT_ASSERT_TRUE(t, !IS_ERR_OR_NULL(copy));
  KT_EXPECT_TRUE(t, copy[1].pointer != four_u32);
  KT_EXPECT_TRUE(t, copy[0].value_in_place && copy[2].value_in_place);
  // Both levels are copied, the array of pointers and the strings behind it, so the address has to
  // differ while the text stays equal.
  const char *const *cs = (const char *const *)copy[3].pointer;
  KT_EXPECT_TRUE(t, cs[2] != names[2] && !strcmp(cs[2], "wan"));
  property_entries_free(copy);
  // A value that is neither in place nor pointed to is -ENODATA. References cannot be stored in
  // place, whatever length they claim.
  static const struct {
    struct property_entry bad[2];
    int result;
  } bad[] = {
      {{{.name = "f", .length = 0, .value_in_place = false, .type = DEV_PROP_U8}, {}}, -ENODATA},
      {{{.name = "r", .length = 0, .value_in_place = true, .type = DEV_PROP_REF}, {}}, -EINVAL},
      {{{.name = "r", .length = 4, .value_in_place = true, .type = DEV_PROP_REF}, {}}, -EINVAL},
  };
  for (const auto &c : bad) KT_EXPECT_EQ(t, PTR_ERR(property_entries_dup(c.bad)), (long)c.result);
  // A list holding only its end entry still yields an allocated list, not null, and that has to be
  // freed too.
  const struct property_entry only_end[] = {{}};
  struct property_entry *empty = property_entries_dup(only_end);
  KT_EXPECT_TRUE(t, !IS_ERR_OR_NULL(empty) && !empty[0].name);
  property_entries_free(empty);

  // A node made at run time under a registered one reads its own copy.
  KT_ASSERT_EQ(t, software_node_register(&parent), 0);
  // Made without a name, so it is numbered like the static unnamed nodes and appears as "node0"
  // under the parent.
  struct fwnode_handle *fw = fwnode_create_software_node(props, software_node_fwnode(&parent));
  KT_ASSERT_TRUE(t, !IS_ERR(fw));
  u32 w[4] = {};
  KT_EXPECT_EQ(t, fwnode_property_read_u32_array(fw, "words", w, 4), 0);
  KT_EXPECT_EQ(t, w[2], 3u);
  KT_EXPECT_TRUE(t, to_software_node(fw)->parent == &parent);
  // Not a software node as parent: refused; an error value passes through.
  struct fwnode_handle other = {};
  KT_EXPECT_EQ(t, PTR_ERR(fwnode_create_software_node(nullptr, &other)), (long)-EINVAL);
  KT_EXPECT_EQ(t, PTR_ERR(fwnode_create_software_node(nullptr, (struct fwnode_handle *)ERR_PTR(-ENOMEM))),
               (long)-ENOMEM);

  // A device described by the node links to it both ways while registered.
  struct test_device *d = test_device_new();
  dev_set_name(&d->dev, "ktswdev");
  // Name and node are set before registration, since that is when the links checked below are
  // made.
  d->dev.fwnode = fw;
  KT_ASSERT_EQ(t, device_register(&d->dev), 0);
  struct mount *mnt = sys_mount();
  KT_EXPECT_TRUE(t, sys_exists(mnt, "devices/ktswdev/software_node"));
  KT_EXPECT_TRUE(t, sys_exists(mnt, "kernel/software_nodes/ktsw-parent/node0/ktswdev"));
  device_unregister(&d->dev);
  KT_EXPECT_FALSE(t, sys_exists(mnt, "kernel/software_nodes/ktsw-parent/node0/ktswdev"));
  // The node goes only after the device that refers to it, and before its parent is unregistered.
  fwnode_remove_software_node(fw);
  KT_EXPECT_FALSE(t, sys_exists(mnt, "kernel/software_nodes/ktsw-parent/node0"));
  kernfs_fixture::unmount(mnt);
  software_node_unregister(&parent);
}

static const struct ktest_case software_node_cases[] = {
    KTEST_CASE(t_register),
    KTEST_CASE(t_property_reads),
    KTEST_CASE(t_runtime_nodes_and_copies),
};
KTEST_SUITE(software_nodes, software_node_cases);
