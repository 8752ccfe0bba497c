// I/O APIC hot-add below a PCI root of the test SSDT that appears at run
// time: \_SB.PCI4 (bus 0x40) is made present and notified, its I/O APIC
// objects are registered through a recording hook (QEMU has one I/O APIC,
// whose GSI base 0 the boot tables registered), and everything goes again
// when the root does.
#include "nolvo/kernel.h"
#include "nolvo/acpi.h"
#include "nolvo/acpi_bus.h"
#include "nolvo/acpi_resource.h"
#include "nolvo/acpi_utils.h"
#include "nolvo/delay.h"
#include "nolvo/errno.h"
#include "nolvo/ioport.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/pci.h"
#include "nolvo/sprintf.h"
#include "nolvo/startup.h"
#include "nolvo/string.h"
#include "nolvo/x86/io_apic.h"

bool acpi_ioapic_gsi_base_known(u32 gsi_base);

namespace {

struct call {
  acpi_handle handle;
  u64 addr;
  u32 gsi;
};
struct call registered[8], unregistered[8];
int nregistered, nunregistered;

// GSI 24 goes to the platform, which has no such I/O APIC and refuses;
// the others are accepted.  Nothing is ever unregistered for real.
int record_register(acpi_handle handle, u64 addr, u32 gsi) {
  if (nregistered < 8) registered[nregistered++] = {handle, addr, gsi};
  return gsi == 24 ? acpi_register_ioapic(handle, addr, gsi) : 0;
}
int record_unregister(acpi_handle handle, u32 gsi) {
  if (nunregistered < 8) unregistered[nunregistered++] = {handle, 0, gsi};
  return 0;
}
bool real_known(acpi_handle, u32 gsi) { return acpi_ioapic_gsi_base_known(gsi); }
const struct acpi_ioapic_ops recorder = {record_register, record_unregister, real_known};

int registrations(u32 gsi, const struct call *calls, int n) {
  int count = 0;
  for (int i = 0; i < n; i++) count += calls[i].gsi == gsi;
  return count;
}

acpi_handle handle_at(const char *path) {
  acpi_handle h = nullptr;
  return acpi_get_handle(nullptr, path, &h) ? nullptr : h;
}

u64 answers(const char *root) {
  char path[24];
  snprintf(path, sizeof(path), "\\_SB.%s.OSTC", root);
  u64 v = 0;
  acpi_evaluate_integer(handle_at(path), nullptr, nullptr, &v);
  return v;
}

// Sets a hot-plug root's _STA and notifies it (device check) through its
// method; waits for the hot-plug work's _OST answer.
bool plug_root(const char *root, const char *method, u64 sta) {
  u64 before = answers(root);
  if (acpi_execute_simple_method(handle_at("\\_SB"), method, sta)) return false;
  for (int i = 0; i < 1000 && answers(root) == before; i++) msleep(10);
  return answers(root) != before;
}

bool plug(u64 sta) { return plug_root("PCI4", "HPLG", sta); }

// Whether the range is free in the memory tree (a request of it succeeds).
bool range_free(resource_size_t start, resource_size_t end) {
  struct resource probe = {};
  probe.start = start;
  probe.end = end;
  probe.name = "probe";
  probe.flags = IORESOURCE_MEM;
  if (request_resource(&iomem_resource, &probe)) return false;
  release_resource(&probe);
  return true;
}

} // namespace

static void t_hot_add_and_remove(struct ktest *t) {
  acpi_handle root = handle_at("\\_SB.PCI4");
  if (!root || acpi_pci_disabled) return ktest_note("no hot-plug root in this machine");
  acpi_handle ioa[4] = {handle_at("\\_SB.PCI4.IOA0"), handle_at("\\_SB.PCI4.IOA1"), handle_at("\\_SB.PCI4.IOA2"),
                        handle_at("\\_SB.PCI4.IOA3")};
  KT_ASSERT_TRUE(t, acpi_pci_find_root(root) == nullptr);  // absent at boot
  KT_ASSERT_TRUE(t, range_free(0xfec10000, 0xfec100ff) && range_free(0xfec20000, 0xfec200ff));
  const struct acpi_ioapic_ops *saved_ops = acpi_ioapic_set_ops(&recorder);
  enum system_states saved_state = system_state;
  WRITE_ONCE(system_state, SYSTEM_RUNNING);
  nregistered = nunregistered = 0;

  static ktest_capture_buffer<8192> cap;
  cap.start();
  bool added = plug(0x0f);
  cap.stop();
  KT_EXPECT_TRUE(t, added);
  struct acpi_pci_root *pr = acpi_pci_find_root(root);
  KT_EXPECT_TRUE(t, pr && pr->bus && pr->bus->number == 0x40);

  struct acpi_ioapic_entry e;
  // GSI 0 is known from the boot tables: listed without a resource.
  KT_EXPECT_TRUE(t, acpi_ioapic_lookup(ioa[0], &e));
  KT_EXPECT_EQ(t, e.res.flags, 0ul);
  KT_EXPECT_TRUE(t, e.pdev == nullptr && e.root_handle == root && e.gsi_base == 0u);
  KT_EXPECT_EQ(t, registrations(0, registered, nregistered), 0);
  // GSI 24 is refused: logged, backed out, its range given back.
  KT_EXPECT_FALSE(t, acpi_ioapic_lookup(ioa[1], nullptr));
  KT_EXPECT_TRUE(t, cap.has("failed to register IOAPIC"));
  KT_EXPECT_TRUE(t, range_free(0xfec10000, 0xfec100ff));
  // GSI 48 and 72 are registered at their _CRS addresses; IOA3's first
  // memory range is prefetchable: kept, but only the busy flag is left.
  static const struct {
    int index;
    u64 start;
    unsigned long flags;
    u32 gsi;
  } listed[] = {{2, 0xfec20000, IORESOURCE_MEM | IORESOURCE_BUSY, 48}, {3, 0xfec30000, IORESOURCE_BUSY, 72}};
  for (const auto &l : listed) {
    bool found = acpi_ioapic_lookup(ioa[l.index], &e);
    KT_EXPECT_TRUE(t, found);
    if (!found) continue;
    KT_EXPECT_EQ(t, (u64)e.res.start, l.start);
    KT_EXPECT_EQ(t, (u64)e.res.end, l.start + 0xff);
    KT_EXPECT_EQ(t, e.res.flags & ~IORESOURCE_MEM_WRITEABLE, l.flags);
    KT_EXPECT_STREQ(t, e.res.name, "IOAPIC");
    KT_EXPECT_EQ(t, e.gsi_base, l.gsi);
    KT_EXPECT_TRUE(t, e.res.parent != nullptr);
    KT_EXPECT_EQ(t, registrations(l.gsi, registered, nregistered), 1);
  }
  for (int i = 0; i < nregistered; i++)
    if (registered[i].gsi == 48) KT_EXPECT_EQ(t, registered[i].addr, 0xfec20000ull);
  KT_EXPECT_FALSE(t, range_free(0xfec20000, 0xfec200ff));
  KT_EXPECT_TRUE(t, cap.has("IOAPIC at [mem 0xfec20000-0xfec200ff"));

  // A second walk skips what is listed (and fails again on GSI 24).
  KT_EXPECT_EQ(t, ioapic_hot_add(root), -ENODEV);
  KT_EXPECT_EQ(t, registrations(48, registered, nregistered), 1);
  KT_EXPECT_EQ(t, registrations(24, registered, nregistered), 2);

  // The root goes: every entry is unregistered (GSI 0 too) and forgotten.
  KT_EXPECT_TRUE(t, plug(0));
  KT_EXPECT_TRUE(t, acpi_pci_find_root(root) == nullptr);
  for (acpi_handle h : ioa) KT_EXPECT_FALSE(t, acpi_ioapic_lookup(h, nullptr));
  KT_EXPECT_EQ(t, nunregistered, 3);
  KT_EXPECT_EQ(t, registrations(0, unregistered, nunregistered), 1);
  KT_EXPECT_EQ(t, registrations(48, unregistered, nunregistered), 1);
  KT_EXPECT_EQ(t, registrations(72, unregistered, nunregistered), 1);
  KT_EXPECT_TRUE(t, range_free(0xfec20000, 0xfec200ff));
  KT_EXPECT_TRUE(t, range_free(0xfec30000, 0xfec300ff));

  WRITE_ONCE(system_state, saved_state);
  acpi_ioapic_set_ops(saved_ops);
}

// An IO-APIC's ID comes from its object's _MAT entry for the GSI base, else
// from the MADT, else from its _UID ("failed to get IOAPIC ID." when none
// gives one).
static void t_ioapic_id_sources(struct ktest *t) {
  acpi_handle mat = handle_at("\\_SB.IOMT");
  if (!mat) return ktest_note("no test object in this machine");
  u64 phys = 0;
  KT_EXPECT_EQ(t, acpi_ioapic_id_of(mat, 96, &phys), 9);
  KT_EXPECT_EQ(t, phys, 0xfec50000ull);
  // Another base: the boot IO-APIC's MADT entry answers.
  phys = 0;
  KT_EXPECT_EQ(t, acpi_ioapic_id_of(mat, 0, &phys), ioapic_apic_id(0));
  KT_EXPECT_EQ(t, phys, (u64)ioapic_phys_address(0));
  KT_EXPECT_EQ(t, acpi_ioapic_id_of(mat, 120, nullptr), -1);
  // Neither names GSI 120: the _UID does, and the registration goes on to
  // meet the boot IO-APIC's address.
  static ktest_capture_buffer<4096> cap;
  cap.start();
  int uid_ret = acpi_register_ioapic(mat, ioapic_phys_address(0), 120);
  int none_ret = acpi_register_ioapic(handle_at("\\_SB.PCI4.IOA1"), ioapic_phys_address(0), 120);
  cap.stop();
  KT_EXPECT_EQ(t, uid_ret, -EEXIST);
  KT_EXPECT_EQ(t, none_ret, -EINVAL);
  KT_EXPECT_EQ(t, cap.count("failed to get IOAPIC ID."), 1u);
}

// A root in segment 1 is scanned like one in segment 0: without an
// MMCONFIG region for it its configuration space cannot be reached, which
// fails the attach (where the segment was refused before anything).
static void t_segment_root(struct ktest *t) {
  acpi_handle root = handle_at("\\_SB.PCI5");
  if (!root || acpi_pci_disabled) return ktest_note("no hot-plug root in this machine");
  enum system_states saved_state = system_state;
  WRITE_ONCE(system_state, SYSTEM_RUNNING);
  static ktest_capture_buffer<8192> cap;
  cap.start();
  bool answered = plug_root("PCI5", "HPL5", 0x0f);
  cap.stop();
  KT_EXPECT_TRUE(t, answered);
  KT_EXPECT_TRUE(t, acpi_pci_find_root(root) == nullptr);
  KT_EXPECT_TRUE(t, pci_find_bus(1, 0x50) == nullptr);
  KT_EXPECT_TRUE(t, cap.has("(domain 0001 [bus 50-ff])"));
  KT_EXPECT_TRUE(t, cap.has(" can't access PCI configuration space under this host bridge."));
  KT_EXPECT_TRUE(t, cap.has("Bus 0001:50 not present in PCI namespace"));
  KT_EXPECT_FALSE(t, cap.has("multiple domains not supported"));
  KT_EXPECT_TRUE(t, plug_root("PCI5", "HPL5", 0));
  WRITE_ONCE(system_state, saved_state);
}

extern bool pci_ignore_segments;

// With the window policy's "ignore _SEG" quirk the segment-1 root is a
// segment-0 one throughout: scanned in domain 0, where a missing MMCONFIG
// region only costs the extended space.
static void t_segment_ignored(struct ktest *t) {
  acpi_handle root = handle_at("\\_SB.PCI5");
  if (!root || acpi_pci_disabled) return ktest_note("no hot-plug root in this machine");
  enum system_states saved_state = system_state;
  WRITE_ONCE(system_state, SYSTEM_RUNNING);
  bool saved_ignore = pci_ignore_segments;
  pci_ignore_segments = true;
  static ktest_capture_buffer<8192> cap;
  cap.start();
  bool answered = plug_root("PCI5", "HPL5", 0x0f);
  cap.stop();
  KT_EXPECT_TRUE(t, answered);
  struct acpi_pci_root *pr = acpi_pci_find_root(root);
  KT_EXPECT_TRUE(t, pr && pr->segment == 0 && pr->bus && pr->bus == pci_find_bus(0, 0x50));
  KT_EXPECT_FALSE(t, cap.has("can't access PCI configuration space"));
  KT_EXPECT_TRUE(t, plug_root("PCI5", "HPL5", 0));
  KT_EXPECT_TRUE(t, acpi_pci_find_root(root) == nullptr);
  KT_EXPECT_TRUE(t, pci_find_bus(0, 0x50) == nullptr);
  pci_ignore_segments = saved_ignore;
  WRITE_ONCE(system_state, saved_state);
}

static const struct ktest_case acpi_ioapic_cases[] = {
    KTEST_CASE(t_hot_add_and_remove),
    KTEST_CASE(t_ioapic_id_sources),
    KTEST_CASE(t_segment_root),
    KTEST_CASE(t_segment_ignored),
};
KTEST_SUITE_CONFIGURED(acpi_ioapic, acpi_ioapic_cases);
KTEST_CONFIG(acpi_ioapic, "ssdt", "-acpitable file=@BUILD@/acpi-test-ssdt.aml", "");
