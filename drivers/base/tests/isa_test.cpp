// Tests of the "isa" bus: instances the driver's match accepts are kept
// under the "isa" root, a driver with none is refused, and one without a
// match keeps them all.
#include "nolvo/kernel.h"
#include "nolvo/errno.h"
#include "nolvo/isa.h"
#include "nolvo/ktest.h"

namespace {

// Registers one driver per table row and checks which of its instances remain as devices. The
// callbacks share these two masks with the test, which sets them before each registration and
// compares probed_mask afterwards. Each row ends with its driver off the bus.
unsigned int accept_mask;  // bit per instance the match accepts
unsigned int probed_mask;

// With a mask of 0x5, ids 0 and 2 are accepted and id 1 is not.
int mask_match(struct device *, unsigned int id) { return (accept_mask >> id) & 1; }
int note_probe(struct device *, unsigned int id) {
  probed_mask |= 1u << id;
  return 0;
}

struct isa_driver make_driver(const char *name, bool with_match) {
  struct isa_driver d = {};
  d.match = with_match ? mask_match : nullptr;
  d.probe = note_probe;
  d.driver.name = name;
  return d;
}

void test_instances(struct ktest *t) {
  static const struct {
    const char *name;
    bool with_match;
    unsigned int accept, ndev;
    int result;
    unsigned int kept;
  } cases[] = {
      {"isa-test-a", true, 0x5, 3, 0, 0x5},
      {"isa-test-b", true, 0x0, 3, -ENODEV, 0x0},
      {"isa-test-c", false, 0x0, 2, 0, 0x3},
  };
  for (const auto &c : cases) {
    // Static, since the bus refers to the driver while it is registered; the full reassignment
    // clears what the previous row left.
    static struct isa_driver drv;
    drv = make_driver(c.name, c.with_match);
    accept_mask = c.accept;
    probed_mask = 0;
    KT_EXPECT_EQ(t, isa_register_driver(&drv, c.ndev), c.result);
    KT_EXPECT_EQ(t, probed_mask, c.kept);
    for (unsigned int id = 0; id < c.ndev; id++) {
      char name[32];
      snprintf(name, sizeof(name), "%s.%u", c.name, id);
      struct device *dev = bus_find_device_by_name(&isa_bus_type, nullptr, name);
      bool kept = (c.kept >> id) & 1;
      if (!KT_EXPECT_EQ(t, dev != nullptr, kept)) ktest_note("device %s", name);
      if (dev) {
        KT_EXPECT_STREQ(t, dev_name(dev->parent), "isa");
        // 24 address bits, the reach of ISA DMA.
        KT_EXPECT_EQ(t, dev->coherent_mask, 0xffffffull);
        put_device(dev);
      }
    }
    struct device_driver *found = driver_find(c.name, &isa_bus_type);
    KT_EXPECT_EQ(t, found != nullptr, c.result == 0);
    // A refused registration has already taken the driver off the bus.
    if (c.result == 0) isa_unregister_driver(&drv);
    KT_EXPECT_TRUE(t, driver_find(c.name, &isa_bus_type) == nullptr);
  }
}

const struct ktest_case isa_cases[] = {KTEST_CASE(test_instances)};

}  // namespace

KTEST_SUITE(isa_bus, isa_cases);
