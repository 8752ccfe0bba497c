// Tests of the ACPI PnP protocol on the devices of the PnP test SSDT:
// which ids are taken, option priorities, descriptors that cannot be
// programmed back, and interrupt lists that pin the configuration.
#include "nolvo/kernel.h"
#include "nolvo/acpi_bus.h"
#include "nolvo/acpi_utils.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/pnp.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace {

// Finds devices of PnP protocol 0 by their ACPI bus id and checks what the protocol made of their
// resources, options and capabilities. A case picks its device with by_acpi_name() and counts
// resources with count_of(). Where it programs the device, it reads srs_calls() before and after,
// so the difference shows whether the call reached _SRS. Both configurations at the end load the
// same SSDT, one of them on the q35 machine, and the lookups depend on that table.
struct pnp_device *by_acpi_name(const char *bus_id) {
  struct pnp_device *dev;
  list_for_each_entry(dev, &pnp_global, global_list) {
    auto *adev = static_cast<struct acpi_device *>(dev->data);
    // The protocol number is tested before adev is dereferenced, because dev->data is taken for an
    // ACPI device only under protocol 0.
    if (dev->protocol->number == 0 && adev && !strcmp(adev->pnp.bus_id, bus_id)) return dev;
  }
  return nullptr;
}

u64 srs_calls(struct pnp_device *dev) {
  // If the evaluation fails, n stays all ones. A caller expecting before + 1 then compares all
  // ones with a sum that has wrapped to 0, so a missing counter fails that check.
  u64 n = ~0ull;
  acpi_evaluate_integer(static_cast<struct acpi_device *>(dev->data)->handle, "SRSC", nullptr, &n);
  return n;
}

// n is both the index asked for and the count so far, so the walk ends at the first index that has
// no resource.
int count_of(struct pnp_device *dev, unsigned long type) {
  int n = 0;
  while (pnp_get_resource(dev, type, (unsigned)n)) n++;
  return n;
}

void test_lower_case_id(struct ktest *t) {
  KT_EXPECT_TRUE(t, by_acpi_name("PPRI") != nullptr);  // the table is loaded
  // This null means something only because PPRI was found above: without the table both lookups
  // would give null.
  KT_EXPECT_TRUE(t, by_acpi_name("PLOW") == nullptr);
}

void test_invalid_priority(struct ktest *t) {
  struct pnp_device *dev = by_acpi_name("PPRI");
  KT_ASSERT_TRUE(t, dev != nullptr);
  KT_EXPECT_STREQ(t, dev->id->id, "ENE0100");
  KT_EXPECT_EQ(t, dev->capabilities & (PNP_READ | PNP_WRITE | PNP_CONFIGURABLE),
                PNP_READ | PNP_WRITE | PNP_CONFIGURABLE);
  KT_EXPECT_EQ(t, dev->num_dependent_sets, 1u);
  struct device_attribute_file *opts = nullptr;
  // The attribute is found by name in the first group and its show() is called directly, so the
  // exact text is checked without going through a sysfs file.
  for (struct sysfs_attribute **a = pnp_dev_groups[0]->attrs; *a; a++)
    if (!strcmp((*a)->name, "options")) opts = container_of(*a, struct device_attribute_file, attr);
  KT_ASSERT_TRUE(t, opts != nullptr);
  auto *buf = static_cast<char *>(kzalloc(4096, GFP_KERNEL));
  KT_ASSERT_TRUE(t, buf != nullptr);
  opts->show(&dev->dev, opts, buf);
  KT_EXPECT_STREQ(t, buf,
                  "Dependent: 00 - Priority invalid\n"
                  "  port 0x2b0-0x2b0, align 0x0, size 0x8, 16-bit address decoding\n");
  kfree(buf);
  struct pnp_option_entry *o = list_first_entry(&dev->options, struct pnp_option_entry, list);
  KT_EXPECT_EQ(t, pnp_option_priority(o), (unsigned)PNP_RES_PRIORITY_INVALID);
  // Programming it back goes through _SRS once.
  u64 before = srs_calls(dev);
  KT_EXPECT_EQ(t, dev->protocol->set(dev), 0);
  KT_EXPECT_EQ(t, srs_calls(dev), before + 1);
}

void test_address_space_cannot_be_set(struct ktest *t) {
  struct pnp_device *dev = by_acpi_name("PWAS");
  KT_ASSERT_TRUE(t, dev != nullptr);
  KT_EXPECT_EQ(t, count_of(dev, PNP_RES_IO), 2);  // the window and the port
  u64 before = srs_calls(dev);
  // The refusal has to come before _SRS is evaluated, which is why the counter must not move.
  KT_EXPECT_EQ(t, dev->protocol->set(dev), -EINVAL);
  KT_EXPECT_EQ(t, srs_calls(dev), before);
}

void test_two_interrupts_pin_configuration(struct ktest *t) {
  struct pnp_device *dev = by_acpi_name("PIRQ");
  KT_ASSERT_TRUE(t, dev != nullptr);
  // Asserted rather than expected, since the next lines dereference resources 0 and 1.
  KT_ASSERT_EQ(t, count_of(dev, PNP_RES_IRQ), 2);
  KT_EXPECT_EQ(t, pnp_get_resource(dev, PNP_RES_IRQ, 0)->start, (resource_size_t)3);
  KT_EXPECT_EQ(t, pnp_get_resource(dev, PNP_RES_IRQ, 1)->start, (resource_size_t)4);
  KT_EXPECT_FALSE(t, dev->capabilities & PNP_WRITE);
  KT_EXPECT_EQ(t, pnp_start_dev(dev), -EINVAL);
}

// An I2C connection is not a resource and does not end the walk; a
// GpioInt whose controller gives no interrupt becomes a disabled IRQ.
void test_connections_in_crs(struct ktest *t) {
  struct pnp_device *dev = by_acpi_name("PGPS");
  KT_ASSERT_TRUE(t, dev != nullptr);
  KT_ASSERT_EQ(t, count_of(dev, PNP_RES_IO), 2);
  KT_EXPECT_EQ(t, pnp_get_resource(dev, PNP_RES_IO, 0)->start, (resource_size_t)0x2e0);
  KT_EXPECT_EQ(t, pnp_get_resource(dev, PNP_RES_IO, 1)->start, (resource_size_t)0x2e8);
  KT_ASSERT_EQ(t, count_of(dev, PNP_RES_IRQ), 1);
  KT_EXPECT_TRUE(t, pnp_get_resource(dev, PNP_RES_IRQ, 0)->flags & PNP_RES_DISABLED);
}

const struct ktest_case pnpacpi_cases[] = {
    KTEST_CASE(test_lower_case_id),
    KTEST_CASE(test_invalid_priority),
    KTEST_CASE(test_address_space_cannot_be_set),
    KTEST_CASE(test_two_interrupts_pin_configuration),
    KTEST_CASE(test_connections_in_crs),
};

}  // namespace

KTEST_SUITE_CONFIGURED(pnp_acpi, pnpacpi_cases);
KTEST_CONFIG(pnp_acpi, "ssdt", "-acpitable file=@BUILD@/pnp-test-ssdt.aml", "");
KTEST_CONFIG(pnp_acpi, "q35-ssdt", "-M q35 -acpitable file=@BUILD@/pnp-test-ssdt.aml", "");
