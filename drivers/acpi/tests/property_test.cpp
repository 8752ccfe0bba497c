// ACPI device properties over the properties SSDT (tools/make-ssdt.py
// --props) on pc: property sets and their rejection rules, typed reads,
// data subnodes as firmware-node children with their sysfs objects,
// references with arguments, the port/endpoint graph, a platform driver
// bound through "compatible", the CMOS region of QEMU's clock and the LPAT
// conversions.
#include "nolvo/kernel.h"
#include "nolvo/acpi.h"
#include "nolvo/acpi_bus.h"
#include "nolvo/acpi_lpat.h"
#include "nolvo/acpi_utils.h"
#include "nolvo/errno.h"
#include "nolvo/fwnode.h"
#include "nolvo/ktest.h"
#include "nolvo/platform_device.h"
#include "nolvo/rtc.h"
#include "nolvo/string.h"
#include "nolvo/x86/quirks.h"

namespace {

struct acpi_device *adev_at(const char *path) {
  acpi_handle h;
  struct acpi_device *adev;
  if (acpi_get_handle(nullptr, path, &h) || acpi_bus_get_device(h, &adev)) return nullptr;
  return adev;
}

struct fwnode_handle *node_at(const char *path) {
  struct acpi_device *adev = adev_at(path);
  return adev ? &adev->fwnode : nullptr;
}

} // namespace

// Only the device-properties sets that are well formed count; the
// "PRP0001" device takes its "compatible" string.
static void t_property_sets(struct ktest *t) {
  struct acpi_device *prp0 = adev_at("\\_SB.PRP0"), *prp1 = adev_at("\\_SB.PRP1");
  KT_ASSERT_TRUE(t, prp0 && prp1);
  const union acpi_object *v;
  KT_EXPECT_EQ(t, acpi_dev_get_property(prp0, "hidden", ACPI_TYPE_ANY, &v), -EINVAL);  // unknown GUID
  KT_EXPECT_EQ(t, acpi_dev_get_property(prp0, "lost", ACPI_TYPE_ANY, &v), -EINVAL);    // set with a buffer
  KT_EXPECT_EQ(t, acpi_dev_get_property(prp0, "broken", ACPI_TYPE_ANY, &v), -EINVAL);
  KT_ASSERT_EQ(t, acpi_dev_get_property(prp0, "small", ACPI_TYPE_INTEGER, &v), 0);
  KT_EXPECT_EQ(t, v->integer.value, 200u);
  KT_EXPECT_EQ(t, acpi_dev_get_property(prp0, "small", ACPI_TYPE_STRING, &v), -EPROTO);
  KT_EXPECT_EQ(t, acpi_dev_get_property(nullptr, "small", ACPI_TYPE_ANY, &v), -EINVAL);
  KT_EXPECT_TRUE(t, prp0->flags & ACPI_DEV_OF_COMPATIBLE_OK);
  KT_ASSERT_TRUE(t, prp0->data.of_compatible != nullptr);
  KT_EXPECT_EQ(t, prp0->data.of_compatible->type, ACPI_TYPE_STRING);
  KT_EXPECT_STREQ(t, prp0->data.of_compatible->string.pointer, "nolvo,prop-test");
  KT_EXPECT_TRUE(t, prp1->data.of_compatible == nullptr);
  KT_EXPECT_FALSE(t, prp1->flags & ACPI_DEV_OF_COMPATIBLE_OK);
  char alias[32];
  acpi_set_modalias(prp0, "dflt", alias, sizeof(alias));
  KT_EXPECT_STREQ(t, alias, "prop-test");
  acpi_set_modalias(prp1, "dflt", alias, sizeof(alias));
  KT_EXPECT_STREQ(t, alias, "dflt");
  // The module alias of a "PRP0001" device is the "of:" form alone.
  char mod[64] = "";
  KT_EXPECT_EQ(t, acpi_device_create_modalias(prp0, mod, sizeof(mod)), 25);
  KT_EXPECT_STREQ(t, mod, "of:Nprp0TCnolvo,prop-test");
  KT_EXPECT_EQ(t, acpi_device_create_modalias(prp0, mod, 20), -ENOMEM);
}

// Typed reads through the firmware-node interface.
static void t_property_reads(struct ktest *t) {
  struct fwnode_handle *n = node_at("\\_SB.PRP0");
  KT_ASSERT_TRUE(t, n != nullptr);
  u8 b = 0;
  u16 w = 0;
  u32 d[4] = {};
  u64 q = 0;
  KT_EXPECT_EQ(t, fwnode_property_read_u8_array(n, "small", &b, 1), 0);
  KT_EXPECT_EQ(t, b, 200);
  KT_EXPECT_EQ(t, fwnode_property_read_u8_array(n, "big", &b, 1), -EOVERFLOW);
  KT_EXPECT_EQ(t, fwnode_property_read_u16_array(n, "big", &w, 1), 0);
  KT_EXPECT_EQ(t, w, 300);
  KT_EXPECT_EQ(t, fwnode_property_read_u64_array(n, "big", &q, 1), 0);
  KT_EXPECT_EQ(t, q, 300u);
  KT_EXPECT_EQ(t, fwnode_property_read_u32_array(n, "vals", nullptr, 0), 3);
  KT_EXPECT_EQ(t, fwnode_property_read_u32_array(n, "vals", d, 3), 0);
  KT_EXPECT_EQ(t, d[0] + d[1] * 10 + d[2] * 100, 321u);
  KT_EXPECT_EQ(t, fwnode_property_read_u32_array(n, "vals", d, 4), -EOVERFLOW);
  KT_EXPECT_EQ(t, fwnode_property_read_u32_array(n, "mixed", d, 2), -EPROTO);
  KT_EXPECT_EQ(t, fwnode_property_read_u32_array(n, "label", d, 1), -EPROTO);
  KT_EXPECT_EQ(t, fwnode_property_read_u32_array(n, "absent", d, 1), -EINVAL);
  const char *s[3] = {};
  KT_EXPECT_EQ(t, fwnode_property_read_string(n, "label", s), 0);
  KT_EXPECT_STREQ(t, s[0] ? s[0] : "", "abc");
  KT_EXPECT_EQ(t, fwnode_property_read_string_array(n, "strs", s, 3), 2);
  KT_EXPECT_STREQ(t, s[1] ? s[1] : "", "b");
  KT_EXPECT_EQ(t, fwnode_property_read_string_array(n, "mixed", s, 2), -EPROTO);
  KT_EXPECT_TRUE(t, fwnode_property_present(n, "vals"));
  KT_EXPECT_FALSE(t, fwnode_property_present(n, "hidden"));
  KT_EXPECT_TRUE(t, fwnode_device_is_available(n));
}

// Data subnodes: inline and by path, named and walked after the child
// devices, with their own properties.
static void t_data_nodes(struct ktest *t) {
  struct fwnode_handle *n = node_at("\\_SB.PRP0"), *p1 = node_at("\\_SB.PRP1");
  KT_ASSERT_TRUE(t, n && p1);
  struct fwnode_handle *c1 = fwnode_get_next_child_node(n, nullptr);
  struct fwnode_handle *c2 = fwnode_get_next_child_node(n, c1);
  KT_ASSERT_TRUE(t, c1 && c2);
  KT_EXPECT_TRUE(t, is_acpi_data_node(c1) && !is_acpi_device_node(c1));
  KT_EXPECT_STREQ(t, fwnode_get_name(c1), "port@0");
  KT_EXPECT_STREQ(t, fwnode_get_name(c2), "nod0");
  KT_EXPECT_TRUE(t, fwnode_get_next_child_node(n, c2) == nullptr);
  KT_EXPECT_TRUE(t, fwnode_get_parent(c2) == n);
  KT_EXPECT_STREQ(t, fwnode_name_prefix_get(c2), ".");
  KT_EXPECT_STREQ(t, fwnode_get_name(n), "PRP0");
  KT_EXPECT_FALSE(t, fwnode_device_is_available(c2));
  u32 x = 0;
  KT_EXPECT_EQ(t, fwnode_property_read_u32(fwnode_get_named_child_node(n, "nod0"), "x", &x), 0);
  KT_EXPECT_EQ(t, x, 7u);
  KT_EXPECT_TRUE(t, fwnode_get_named_child_node(n, "nod1") == nullptr);
  // The port came from a path and holds its own subnode, also by path.
  struct fwnode_handle *ep = fwnode_get_next_child_node(c1, nullptr);
  KT_ASSERT_TRUE(t, ep != nullptr);
  KT_EXPECT_STREQ(t, fwnode_get_name(ep), "endpoint@0");
  KT_EXPECT_EQ(t, to_acpi_data_node(ep)->data.subnodes.next == &to_acpi_data_node(ep)->data.subnodes, true);
  // The system bus's children start with its devices.
  struct fwnode_handle *sb = fwnode_get_parent(n);
  KT_ASSERT_TRUE(t, sb && is_acpi_device_node(sb));
  KT_EXPECT_TRUE(t, is_acpi_device_node(fwnode_get_next_child_node(sb, nullptr)));
  KT_EXPECT_TRUE(t, fwnode_get_named_child_node(sb, "PRP1") == p1);
  // Each data node has its sysfs object below its device's or its parent
  // node's; taking the device's files away releases them (the node may then
  // be freed), and setting them up again brings them back.
  struct acpi_device *adev = adev_at("\\_SB.PRP0");
  struct acpi_data_node *port = to_acpi_data_node(c1), *endpoint = to_acpi_data_node(ep);
  KT_EXPECT_TRUE(t, port->kobj.in_sysfs && port->kobj.parent == &adev->dev.kobj);
  KT_EXPECT_TRUE(t, endpoint->kobj.in_sysfs && endpoint->kobj.parent == &port->kobj);
  KT_EXPECT_STREQ(t, kobject_name(&endpoint->kobj), "endpoint@0");
  acpi_device_remove_files(adev);
  KT_EXPECT_TRUE(t, completion_done(&port->kobj_done) && completion_done(&endpoint->kobj_done));
  KT_EXPECT_FALSE(t, port->kobj.initialized);
  KT_EXPECT_EQ(t, acpi_device_setup_files(adev), 0);
  KT_EXPECT_TRUE(t, endpoint->kobj.in_sysfs && endpoint->kobj.parent == &port->kobj);
  KT_EXPECT_FALSE(t, completion_done(&endpoint->kobj_done));
}

// References: groups of a reference, child names and integer arguments.
static void t_references(struct ktest *t) {
  struct fwnode_handle *n = node_at("\\_SB.PRP0"), *p1 = node_at("\\_SB.PRP1");
  KT_ASSERT_TRUE(t, n && p1);
  struct fwnode_ref_result r = {};
  KT_ASSERT_EQ(t, __acpi_node_get_property_reference(n, "refs", 0, 2, &r), 0);
  KT_EXPECT_TRUE(t, r.fwnode == fwnode_get_named_child_node(p1, "nod0"));
  KT_EXPECT_EQ(t, r.arg_count, 2u);
  KT_EXPECT_EQ(t, r.arg_values[0] * 10 + r.arg_values[1], 56u);
  KT_ASSERT_EQ(t, fwnode_property_get_reference_args(n, "refs", nullptr, 2, 1, &r), 0);
  KT_EXPECT_TRUE(t, r.fwnode == p1);
  KT_EXPECT_EQ(t, r.arg_count, 0u);
  // With a limit of one argument the second integer is a group of its own.
  KT_ASSERT_EQ(t, __acpi_node_get_property_reference(n, "refs", 0, 1, &r), 0);
  KT_EXPECT_EQ(t, r.arg_count, 1u);
  KT_EXPECT_EQ(t, __acpi_node_get_property_reference(n, "refs", 1, 1, &r), -ENOENT);
  KT_EXPECT_EQ(t, __acpi_node_get_property_reference(n, "refs", 2, 1, &r), 0);
  KT_EXPECT_EQ(t, __acpi_node_get_property_reference(n, "refs", 2, 2, &r), -ENOENT);
  KT_EXPECT_EQ(t, __acpi_node_get_property_reference(n, "single", 0, 0, &r), 0);
  KT_EXPECT_TRUE(t, r.fwnode == p1);
  KT_EXPECT_EQ(t, __acpi_node_get_property_reference(n, "single", 1, 0, &r), -ENOENT);
  KT_EXPECT_EQ(t, __acpi_node_get_property_reference(n, "absent", 0, 0, &r), -ENOENT);
  KT_EXPECT_EQ(t, __acpi_node_get_property_reference(n, "label", 0, 0, &r), -EINVAL);
  KT_EXPECT_EQ(t, __acpi_node_get_property_reference(nullptr, "refs", 0, 0, &r), -ENOENT);
}

// The graph: PRP0's endpoint reaches PRP1's port 0 endpoint 0; that
// endpoint names a device with one argument and reaches nothing.
static void t_graph(struct ktest *t) {
  struct fwnode_handle *n = node_at("\\_SB.PRP0"), *p1 = node_at("\\_SB.PRP1");
  KT_ASSERT_TRUE(t, n && p1);
  struct fwnode_handle *ep = fwnode_graph_get_next_endpoint(n, nullptr);
  KT_ASSERT_TRUE(t, ep != nullptr);
  KT_EXPECT_STREQ(t, fwnode_get_name(ep), "endpoint@0");
  KT_EXPECT_TRUE(t, fwnode_graph_get_next_endpoint(n, ep) == nullptr);
  struct fwnode_endpoint_info info = {99, 99, nullptr};
  KT_EXPECT_EQ(t, fwnode_graph_parse_endpoint(ep, &info), 0);
  KT_EXPECT_EQ(t, info.port * 10 + info.id, 0u);
  KT_EXPECT_TRUE(t, info.endpoint_node == ep);
  KT_EXPECT_STREQ(t, fwnode_get_name(fwnode_get_parent(ep)), "port@0");
  KT_EXPECT_TRUE(t, fwnode_graph_get_port_parent(ep) == n);
  struct fwnode_handle *remote = fwnode_graph_get_remote_endpoint(ep);
  KT_ASSERT_TRUE(t, remote != nullptr);
  KT_EXPECT_STREQ(t, fwnode_get_name(remote), "ept0");
  KT_EXPECT_TRUE(t, fwnode_get_parent(fwnode_get_parent(remote)) == p1);
  KT_EXPECT_TRUE(t, fwnode_graph_get_remote_endpoint(remote) == nullptr);
  // PRP1's port has no "reg": a port by its "port" property.
  struct fwnode_handle *ep1 = fwnode_graph_get_next_endpoint(p1, nullptr);
  KT_EXPECT_TRUE(t, ep1 == remote);
}

namespace {
int probed;
const void *probed_data;
int prop_probe(struct platform_device *pdev) {
  probed++;
  probed_data = device_get_match_data(&pdev->dev);
  return 0;
}
const int match_token = 42;
const struct of_compatible_id prop_ids[] = {{"nolvo,other", nullptr}, {"NOLVO,Prop-Test", &match_token}, {nullptr, nullptr}};
struct platform_driver prop_driver = {.probe = prop_probe, .remove = nullptr, .shutdown = nullptr, .suspend = nullptr,
                                      .resume = nullptr, .driver = {}, .id_table = nullptr, .no_deferral = false};
} // namespace

// A platform device over the "PRP0001" node binds a driver by its
// "compatible" table alone, ignoring case, with the entry's data: the one
// the scan made for the node first, then one made here.
static void t_compatible_binding(struct ktest *t) {
  struct acpi_device *prp0 = adev_at("\\_SB.PRP0");
  KT_ASSERT_TRUE(t, prp0 != nullptr);
  prop_driver.driver.name = "nolvo-prop-driver";
  prop_driver.driver.of_match_table = prop_ids;
  probed = 0;
  probed_data = nullptr;
  KT_ASSERT_EQ(t, platform_driver_register(&prop_driver), 0);
  KT_EXPECT_EQ(t, probed, 1);
  KT_EXPECT_TRUE(t, probed_data == &match_token);
  probed = 0;
  probed_data = nullptr;
  struct platform_device_params p = {};
  p.name = "nolvo-prop-dev";
  p.id = -1;
  p.fwnode = &prp0->fwnode;
  struct platform_device *pdev = platform_device_register_full(&p);
  KT_EXPECT_FALSE(t, IS_ERR(pdev));
  KT_EXPECT_EQ(t, probed, 1);
  KT_EXPECT_TRUE(t, probed_data == &match_token);
  if (!IS_ERR(pdev)) platform_device_unregister(pdev);
  // A device over a node without "compatible" is not matched.
  p.fwnode = &adev_at("\\_SB.PRP1")->fwnode;
  pdev = platform_device_register_full(&p);
  KT_EXPECT_EQ(t, probed, 1);
  if (!IS_ERR(pdev)) platform_device_unregister(pdev);
  platform_driver_unregister(&prop_driver);
}

// A CMOS field under QEMU's clock reads and writes the clock's registers.
static void t_cmos_region(struct ktest *t) {
  acpi_handle rtc;
  KT_ASSERT_EQ(t, acpi_get_handle(nullptr, "\\_SB.PCI0.S08.RTC", &rtc), AE_OK);
  u64 v = 0;
  KT_ASSERT_EQ(t, acpi_evaluate_integer(rtc, "RDSB", nullptr, &v), AE_OK);
  KT_EXPECT_EQ(t, v, (u64)rtc_cmos_read(0x0b));
  u8 old = rtc_cmos_read(0x6e);
  u8 want = (u8)(old ^ 0x5a);
  KT_EXPECT_EQ(t, acpi_execute_simple_method(rtc, "WRSC", want), AE_OK);
  KT_EXPECT_EQ(t, rtc_cmos_read(0x6e), want);
  rtc_cmos_write((u8)(want ^ 0xff), 0x6e);
  KT_EXPECT_EQ(t, acpi_evaluate_integer(rtc, "RDSC", nullptr, &v), AE_OK);
  KT_EXPECT_EQ(t, v, (u64)(u8)(want ^ 0xff));
  rtc_cmos_write(old, 0x6e);
}

// On an Apple machine (the "apple" set-up's DMI vendor) a device without
// _DSD takes the valid pairs of its _DSM's list; elsewhere it has none.
static void t_apple_properties(struct ktest *t) {
  struct acpi_device *apl = adev_at("\\_SB.APL0");
  KT_ASSERT_TRUE(t, apl != nullptr);
  const union acpi_object *v;
  if (!x86_machine_is_apple) {
    KT_EXPECT_TRUE(t, apl->data.pointer == nullptr);
    KT_EXPECT_EQ(t, acpi_dev_get_property(apl, "apl-int", ACPI_TYPE_ANY, &v), -EINVAL);
    return;
  }
  KT_ASSERT_TRUE(t, apl->data.pointer != nullptr);
  KT_EXPECT_EQ(t, apl->data.pointer->package.count, 2u);
  u32 x = 0;
  KT_EXPECT_EQ(t, fwnode_property_read_u32(&apl->fwnode, "apl-int", &x), 0);
  KT_EXPECT_EQ(t, x, 42u);
  KT_ASSERT_EQ(t, acpi_dev_get_property(apl, "apl-buf", ACPI_TYPE_BUFFER, &v), 0);
  KT_EXPECT_EQ(t, v->buffer.length, 2u);
  KT_EXPECT_EQ(t, v->buffer.pointer[0] * 10 + v->buffer.pointer[1], 12);
  KT_EXPECT_EQ(t, acpi_dev_get_property(apl, "7", ACPI_TYPE_ANY, &v), -EINVAL);
}

// LPAT conversions, rising and falling, and segments of one value.
static void t_lpat(struct ktest *t) {
  acpi_handle h0, h1, h2;
  KT_ASSERT_EQ(t, acpi_get_handle(nullptr, "\\_SB.LPT0", &h0), AE_OK);
  KT_ASSERT_EQ(t, acpi_get_handle(nullptr, "\\_SB.LPT1", &h1), AE_OK);
  KT_ASSERT_EQ(t, acpi_get_handle(nullptr, "\\_SB.LPT2", &h2), AE_OK);
  struct acpi_lpat_conversion_table *t0 = acpi_lpat_get_conversion_table(h0);
  struct acpi_lpat_conversion_table *t1 = acpi_lpat_get_conversion_table(h1);
  KT_EXPECT_TRUE(t, acpi_lpat_get_conversion_table(h2) == nullptr);  // odd element count
  KT_ASSERT_TRUE(t, t0 && t1);
  KT_EXPECT_EQ(t, t0->lpat_count, 3);
  const struct {
    int in, raw_to_temp, temp_to_raw;
  } cases[] = {
      {2500, -20, -ENOENT}, {3000, -40, -ENOENT}, {1000, 40, -ENOENT}, {500, -ENOENT, -ENOENT},
      {20, -ENOENT, 1500},  {-40, -ENOENT, 3000}, {40, -ENOENT, 1000}, {-10, -ENOENT, 2250},
  };
  for (const auto &c : cases) {
    KT_EXPECT_EQ(t, acpi_lpat_raw_to_temp(t0, c.in), c.raw_to_temp);
    KT_EXPECT_EQ(t, acpi_lpat_temp_to_raw(t0, c.in), c.temp_to_raw);
  }
  // (0, 1000), (10, 1000): raw 1000 is the first point's temperature.
  KT_EXPECT_EQ(t, acpi_lpat_raw_to_temp(t1, 1000), 0);
  KT_EXPECT_EQ(t, acpi_lpat_temp_to_raw(t1, 5), 1000);
  struct acpi_lpat same_temp[] = {{5, 100}, {5, 200}};
  struct acpi_lpat_conversion_table st = {same_temp, 2};
  KT_EXPECT_EQ(t, acpi_lpat_temp_to_raw(&st, 5), 100);
  struct acpi_lpat_conversion_table one = {same_temp, 1};
  KT_EXPECT_EQ(t, acpi_lpat_raw_to_temp(&one, 100), -ENOENT);
  acpi_lpat_free_conversion_table(t0);
  acpi_lpat_free_conversion_table(t1);
  acpi_lpat_free_conversion_table(nullptr);
}

static const struct ktest_case acpi_props_cases[] = {
    KTEST_CASE(t_property_sets), KTEST_CASE(t_property_reads),      KTEST_CASE(t_data_nodes), KTEST_CASE(t_references),
    KTEST_CASE(t_graph),         KTEST_CASE(t_compatible_binding), KTEST_CASE(t_cmos_region), KTEST_CASE(t_lpat),
    KTEST_CASE(t_apple_properties),
};
KTEST_SUITE_CONFIGURED(acpi_props, acpi_props_cases);
KTEST_CONFIG(acpi_props, "pc", "-acpitable file=@BUILD@/acpi-test-ssdt.aml -acpitable file=@BUILD@/acpi-props-ssdt.aml", "");
KTEST_CONFIG(acpi_props, "apple",
             "-smbios 'type=1,manufacturer=Apple Inc.' -acpitable file=@BUILD@/acpi-test-ssdt.aml -acpitable file=@BUILD@/acpi-props-ssdt.aml", "");
