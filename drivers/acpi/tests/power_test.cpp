// Power resources on the test SSDT: counted _ON and _OFF runs of
// resources shared between states and devices, the lists _PRx and _PRW
// build, the states inferred from the resources, the walk-backs of a
// failing _ON and _OFF, wake power with _DSW, and the sysfs files.
#include "nolvo/kernel.h"
#include "nolvo/acpi.h"
#include "nolvo/acpi_bus.h"
#include "nolvo/acpi_utils.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "../../base/tests/device_fixture.h"

namespace {

struct acpi_device *adev_at(const char *path) {
  acpi_handle h;
  struct acpi_device *adev;
  if (acpi_get_handle(nullptr, path, &h) || acpi_bus_get_device(h, &adev)) return nullptr;
  return adev;
}

// A named integer of the SSDT (~0 when it cannot be read).
u64 var(const char *path) {
  acpi_handle h;
  u64 v;
  if (acpi_get_handle(nullptr, path, &h) || acpi_evaluate_integer(h, nullptr, nullptr, &v)) return ~0ull;
  return v;
}

// The _ON and _OFF runs of \_SB.PR<x> so far.
struct counts {
  u64 on, off;
};
counts runs(char x) {
  char n[16], f[16];
  snprintf(n, sizeof(n), "\\_SB.N%c", x);
  snprintf(f, sizeof(f), "\\_SB.F%c", x);
  return {var(n), var(f)};
}

unsigned int refs(char x) {
  char p[16];
  snprintf(p, sizeof(p), "\\_SB.PR%c", x);
  return acpi_power_resource_refs(adev_at(p));
}

struct acpi_device *resource_dev(char x) {
  char p[16];
  snprintf(p, sizeof(p), "\\_SB.PR%c", x);
  return adev_at(p);
}

// The resources of a list, as their bus ids joined ("PRA PRB").
void list_names(struct list_head *list, char *buf, size_t size) {
  buf[0] = 0;
  size_t len = 0;
  struct acpi_power_resource_entry *e;
  list_for_each_entry(e, list, node) len += (size_t)scnprintf(buf + len, size - len, "%s%s", len ? " " : "",
                                                              acpi_power_resource_device(e->resource)->pnp.bus_id);
}

bool have_ssdt() { return adev_at("\\_SB.PD1") != nullptr; }

} // namespace

// The resource devices and the per-state lists, sorted by resource order
// with repeated references listed once; the sysfs groups and files.
static void t_resources_and_lists(struct ktest *t) {
  if (!have_ssdt()) return ktest_note("no test SSDT in this machine");
  struct acpi_device *pra = resource_dev('A');
  KT_ASSERT_TRUE(t, pra != nullptr);
  KT_EXPECT_EQ(t, pra->device_type, ACPI_BUS_TYPE_POWER);
  KT_EXPECT_STREQ(t, pra->pnp.device_name, "Power Resource");
  KT_EXPECT_STREQ(t, pra->pnp.device_class, "power_resource");
  KT_EXPECT_STREQ(t, acpi_device_hid(pra), "KRVPOWER");
  KT_EXPECT_NE(t, pra->flags & ACPI_DEV_MATCH_DRIVER, 0u);
  KT_EXPECT_TRUE(t, acpi_power_resource_of(pra) != nullptr);
  KT_EXPECT_TRUE(t, acpi_power_resource_of(adev_at("\\_SB.PD1")) == nullptr);
  KT_EXPECT_EQ(t, acpi_add_power_resource(pra->handle), 0);  // already there

  static const struct {
    const char *dev;
    int state;
    const char *list;
  } lists[] = {
      {"\\_SB.PD1", ACPI_STATE_D0, "PRA PRB"},  // named PRB, PRA
      {"\\_SB.PD1", ACPI_STATE_D1, ""},
      {"\\_SB.PD1", ACPI_STATE_D3_HOT, "PRA"},
      {"\\_SB.PD2", ACPI_STATE_D0, "PRC"},      // named twice
      {"\\_SB.PD8", ACPI_STATE_D0, "PRX PRJ"},
  };
  char buf[64];
  for (const auto &l : lists) {
    struct acpi_device *adev = adev_at(l.dev);
    KT_ASSERT_TRUE(t, adev != nullptr);
    list_names(&adev->power.states[l.state].resources, buf, sizeof(buf));
    KT_EXPECT_STREQ(t, buf, l.list);
  }
  struct acpi_device *pd1 = adev_at("\\_SB.PD1"), *pd3 = adev_at("\\_SB.PD3"), *pd9 = adev_at("\\_SB.PD9");
  KT_ASSERT_TRUE(t, pd3 && pd9);
  KT_EXPECT_NE(t, pd1->power.flags & ACPI_POWER_RESOURCES, 0u);
  KT_EXPECT_NE(t, pd1->flags & ACPI_DEV_POWER_MANAGEABLE, 0u);
  // D3cold needs a D3hot list.
  KT_EXPECT_NE(t, pd1->power.states[ACPI_STATE_D3_COLD].flags & ACPI_PSTATE_VALID, 0u);
  KT_EXPECT_EQ(t, pd3->power.states[ACPI_STATE_D3_COLD].flags & ACPI_PSTATE_VALID, 0u);
  KT_EXPECT_EQ(t, pd1->power.states[ACPI_STATE_D1].flags & ACPI_PSTATE_VALID, 0u);
  list_names(&pd9->wakeup.resources, buf, sizeof(buf));
  KT_EXPECT_STREQ(t, buf, "PRK");

  device_fixture::sysfs_view sys;
  KT_ASSERT_TRUE(t, !IS_ERR(sys.mnt));
  char path[128];
  const struct {
    struct acpi_device *dev;
    const char *group;
    char resource;
    bool present;
  } links[] = {
      {pd1, "power_resources_D0", 'A', true},     {pd1, "power_resources_D0", 'B', true},
      {pd1, "power_resources_D3hot", 'A', true},  {pd1, "power_resources_D3hot", 'B', false},
      {pd1, "power_resources_D1", 'A', false},    {pd9, "power_resources_wakeup", 'K', true},
      {pd1, "power_resources_wakeup", 'A', false},
  };
  for (const auto &l : links) {
    snprintf(path, sizeof(path), "bus/acpi/devices/%s/%s/%s", dev_name(&l.dev->dev), l.group,
             dev_name(&resource_dev(l.resource)->dev));
    KT_EXPECT_EQ(t, device_fixture::sys_exists(sys.mnt, path), l.present);
  }
  snprintf(path, sizeof(path), "bus/acpi/devices/%s/power_resources_D1", dev_name(&pd1->dev));
  KT_EXPECT_FALSE(t, device_fixture::sys_exists(sys.mnt, path));
  // PRD stays referenced by PD3, which started in D0.
  snprintf(path, sizeof(path), "bus/acpi/devices/%s/resource_in_use", dev_name(&resource_dev('D')->dev));
  KT_EXPECT_STREQ(t, sys.read(path), "1\n");
  snprintf(path, sizeof(path), "bus/acpi/devices/%s/real_power_state", dev_name(&pd3->dev));
  KT_EXPECT_STREQ(t, sys.read(path), "D0\n");
}

// A resource that D0 and D3hot share stays on across D0 -> D3hot and
// back: the new state's list is referenced before the old one goes.
static void t_shared_between_states(struct ktest *t) {
  struct acpi_device *pd1 = adev_at("\\_SB.PD1");
  if (!pd1) return ktest_note("no test SSDT in this machine");
  // Both resources read off at the scan: D3cold.
  KT_EXPECT_EQ(t, pd1->power.state, ACPI_STATE_D3_COLD);
  counts a0 = runs('A'), b0 = runs('B');
  static const struct {
    int target, recorded;
    u64 a_on, a_off, b_on, b_off;
    unsigned int a_refs, b_refs;
  } steps[] = {
      {ACPI_STATE_D0, ACPI_STATE_D0, 1, 0, 1, 0, 1, 1},
      {ACPI_STATE_D3_HOT, ACPI_STATE_D3_HOT, 1, 0, 1, 1, 1, 0},
      {ACPI_STATE_D0, ACPI_STATE_D0, 1, 0, 2, 1, 1, 1},
      {ACPI_STATE_D3_COLD, ACPI_STATE_D3_COLD, 1, 1, 2, 2, 0, 0},
  };
  for (const auto &s : steps) {
    KT_EXPECT_EQ(t, acpi_device_set_power(pd1, s.target), 0);
    KT_EXPECT_EQ(t, pd1->power.state, s.recorded);
    counts a = runs('A'), b = runs('B');
    KT_EXPECT_EQ(t, a.on - a0.on, s.a_on);
    KT_EXPECT_EQ(t, a.off - a0.off, s.a_off);
    KT_EXPECT_EQ(t, b.on - b0.on, s.b_on);
    KT_EXPECT_EQ(t, b.off - b0.off, s.b_off);
    KT_EXPECT_EQ(t, refs('A'), s.a_refs);
    KT_EXPECT_EQ(t, refs('B'), s.b_refs);
  }
  KT_EXPECT_EQ(t, acpi_power_transition(pd1, ACPI_STATE_D3_COLD + 1), -EINVAL);
  KT_EXPECT_EQ(t, acpi_power_transition(nullptr, ACPI_STATE_D0), -EINVAL);
  KT_EXPECT_EQ(t, acpi_power_on_resources(pd1, ACPI_STATE_D3_COLD), -EINVAL);
  KT_EXPECT_EQ(t, acpi_power_on_resources(nullptr, ACPI_STATE_D0), -EINVAL);
}

// Two devices on one resource: it goes off only when the second leaves D0.
static void t_shared_between_devices(struct ktest *t) {
  struct acpi_device *pd5 = adev_at("\\_SB.PD5"), *pd6 = adev_at("\\_SB.PD6");
  if (!pd5 || !pd6) return ktest_note("no test SSDT in this machine");
  device_fixture::sysfs_view sys;
  KT_ASSERT_TRUE(t, !IS_ERR(sys.mnt));
  char in_use[128];
  snprintf(in_use, sizeof(in_use), "bus/acpi/devices/%s/resource_in_use", dev_name(&resource_dev('H')->dev));
  KT_EXPECT_STREQ(t, sys.read(in_use), "0\n");
  counts h0 = runs('H');
  KT_EXPECT_EQ(t, acpi_device_set_power(pd5, ACPI_STATE_D0), 0);
  KT_EXPECT_EQ(t, acpi_device_set_power(pd6, ACPI_STATE_D0), 0);
  KT_EXPECT_EQ(t, refs('H'), 2u);
  KT_EXPECT_EQ(t, runs('H').on - h0.on, 1ull);
  KT_EXPECT_EQ(t, acpi_device_set_power(pd5, ACPI_STATE_D3_HOT), 0);
  KT_EXPECT_STREQ(t, sys.read(in_use), "1\n");
  KT_EXPECT_EQ(t, runs('H').off - h0.off, 0ull);
  KT_EXPECT_EQ(t, acpi_device_set_power(pd6, ACPI_STATE_D3_HOT), 0);
  KT_EXPECT_STREQ(t, sys.read(in_use), "0\n");
  KT_EXPECT_EQ(t, runs('H').off - h0.off, 1ull);
}

// The state the resources imply: the first state whose resources are all
// on, else D3cold when valid, else D3hot.
static void t_inferred_state(struct ktest *t) {
  struct acpi_device *pd3 = adev_at("\\_SB.PD3"), *pd4 = adev_at("\\_SB.PD4");
  if (!pd3 || !pd4) return ktest_note("no test SSDT in this machine");
  int state = -1;
  KT_EXPECT_EQ(t, acpi_power_get_inferred_state(pd3, &state), 0);
  KT_EXPECT_EQ(t, state, ACPI_STATE_D0);  // PRD on, D1 list empty
  KT_EXPECT_EQ(t, acpi_power_get_inferred_state(pd4, &state), 0);
  KT_EXPECT_EQ(t, state, ACPI_STATE_D0);
  acpi_handle sb;
  KT_ASSERT_EQ(t, acpi_get_handle(nullptr, "\\_SB", &sb), AE_OK);
  KT_ASSERT_EQ(t, acpi_evaluate_object(sb, "PSD0", nullptr, nullptr), AE_OK);
  KT_ASSERT_EQ(t, acpi_evaluate_object(sb, "PSE0", nullptr, nullptr), AE_OK);
  KT_EXPECT_EQ(t, acpi_power_get_inferred_state(pd3, &state), 0);
  KT_EXPECT_EQ(t, state, ACPI_STATE_D3_HOT);  // no D3hot list: D3cold not valid
  KT_EXPECT_EQ(t, acpi_power_get_inferred_state(pd4, &state), 0);
  KT_EXPECT_EQ(t, state, ACPI_STATE_D3_COLD);  // PRG off as well
  KT_EXPECT_EQ(t, acpi_device_get_power(pd3, &state), 0);
  KT_EXPECT_EQ(t, state, ACPI_STATE_D3_HOT);
  KT_EXPECT_EQ(t, acpi_power_get_inferred_state(pd3, nullptr), -EINVAL);
  KT_EXPECT_EQ(t, acpi_power_get_inferred_state(nullptr, &state), -EINVAL);
}

// A failing _ON takes no reference and gives back what the walk took;
// a failing _OFF keeps its reference, the resources released before it
// are taken again, and the transition still succeeds.
static void t_walk_backs(struct ktest *t) {
  struct acpi_device *pd7 = adev_at("\\_SB.PD7"), *pd8 = adev_at("\\_SB.PD8");
  if (!pd7 || !pd8) return ktest_note("no test SSDT in this machine");
  // PRI comes first and works; PRN has no _ON.
  counts i0 = runs('I');
  KT_EXPECT_EQ(t, acpi_power_on_resources(pd7, ACPI_STATE_D0), -ENODEV);
  KT_EXPECT_EQ(t, runs('I').on - i0.on, 1ull);
  KT_EXPECT_EQ(t, runs('I').off - i0.off, 1ull);
  KT_EXPECT_EQ(t, refs('I'), 0u);
  KT_EXPECT_EQ(t, refs('N'), 0u);
  KT_EXPECT_EQ(t, acpi_device_set_power(pd7, ACPI_STATE_D0), -ENODEV);
  KT_EXPECT_EQ(t, pd7->power.state, ACPI_STATE_UNKNOWN);
  KT_EXPECT_EQ(t, refs('I'), 0u);
  KT_EXPECT_EQ(t, runs('I').off - i0.off, 2ull);

  // PRX comes first and has no _OFF; PRJ is released first, walking back.
  KT_ASSERT_EQ(t, acpi_device_set_power(pd8, ACPI_STATE_D0), 0);
  KT_EXPECT_EQ(t, refs('X'), 1u);
  KT_EXPECT_EQ(t, refs('J'), 1u);
  counts j0 = runs('J');
  KT_EXPECT_EQ(t, acpi_device_set_power(pd8, ACPI_STATE_D3_HOT), 0);
  KT_EXPECT_EQ(t, pd8->power.state, ACPI_STATE_D3_HOT);
  KT_EXPECT_EQ(t, refs('X'), 1u);
  KT_EXPECT_EQ(t, refs('J'), 1u);
  KT_EXPECT_EQ(t, runs('J').off - j0.off, 1ull);
  KT_EXPECT_EQ(t, runs('J').on - j0.on, 1ull);
}

// Wake power: the _PRW resource's system level lowers the sleep state,
// preparation is counted, _DSW gets (enable, sleep state, D3hot).
static void t_wake_power(struct ktest *t) {
  struct acpi_device *pd9 = adev_at("\\_SB.PD9");
  if (!pd9) return ktest_note("no test SSDT in this machine");
  KT_ASSERT_NE(t, pd9->wakeup.flags & ACPI_WAKE_VALID, 0u);
  KT_EXPECT_EQ(t, pd9->wakeup.sleep_state, 1ull);
  KT_EXPECT_EQ(t, pd9->wakeup.gpe_number, 0x0dull);
  // The scan switched the device's own wake off.
  KT_EXPECT_EQ(t, var("\\_SB.PD9.DSWC"), 1ull);
  KT_EXPECT_EQ(t, var("\\_SB.PD9.DSWA"), 0ull);
  counts k0 = runs('K');
  static const struct {
    bool enable;
    int prepare;
    u64 k_on, k_off, dsw_runs, dsw_enable, dsw_sleep, dsw_dstate;
  } steps[] = {
      {true, 1, 1, 0, 2, 1, 1, 3},
      {true, 2, 1, 0, 2, 1, 1, 3},
      {false, 1, 1, 0, 2, 1, 1, 3},
      {false, 0, 1, 1, 3, 0, 0, 0},
  };
  for (const auto &s : steps) {
    int r = s.enable ? acpi_enable_wakeup_device_power(pd9, 1) : acpi_disable_wakeup_device_power(pd9);
    KT_EXPECT_EQ(t, r, 0);
    KT_EXPECT_EQ(t, pd9->wakeup.prepare_count, s.prepare);
    KT_EXPECT_EQ(t, runs('K').on - k0.on, s.k_on);
    KT_EXPECT_EQ(t, runs('K').off - k0.off, s.k_off);
    KT_EXPECT_EQ(t, var("\\_SB.PD9.DSWC"), s.dsw_runs);
    KT_EXPECT_EQ(t, var("\\_SB.PD9.DSWA"), s.dsw_enable);
    KT_EXPECT_EQ(t, var("\\_SB.PD9.DSWB"), s.dsw_sleep);
    KT_EXPECT_EQ(t, var("\\_SB.PD9.DSWD"), s.dsw_dstate);
  }
  KT_EXPECT_EQ(t, refs('K'), 0u);
  KT_EXPECT_EQ(t, acpi_enable_wakeup_device_power(nullptr, 3), -EINVAL);
  KT_EXPECT_EQ(t, acpi_enable_wakeup_device_power(adev_at("\\_SB.PD1"), 3), -EINVAL);
  KT_EXPECT_EQ(t, acpi_disable_wakeup_device_power(adev_at("\\_SB.PD1")), -EINVAL);
}

static const struct ktest_case acpi_power_cases[] = {
    KTEST_CASE(t_resources_and_lists), KTEST_CASE(t_shared_between_states), KTEST_CASE(t_shared_between_devices),
    KTEST_CASE(t_inferred_state),      KTEST_CASE(t_walk_backs),            KTEST_CASE(t_wake_power),
};
KTEST_SUITE_CONFIGURED(acpi_power, acpi_power_cases);
KTEST_CONFIG(acpi_power, "ssdt", "-acpitable file=@BUILD@/acpi-test-ssdt.aml", "");
