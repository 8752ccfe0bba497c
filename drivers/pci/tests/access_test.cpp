// Configuration access: alignment, the failed-device guard, the PCI
// Express capability registers a port type lacks, blocking during a
// reset, the BIOS-code translation and the narrow-write warning.
#include "nolvo/kernel.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/pci.h"
#include "nolvo/timer.h"
#include "fake_pci.h"

namespace {

// Runs the configuration accessors against simulated functions and checks both the returned code
// and what reached the simulated hardware. The tests that need a bus share this one object, so
// they bracket their work with fake_pci_begin and fake_pci_end and cannot overlap. Counters and
// preset values in the output variables tell an access that was refused from one that was carried
// out.
struct fake_pci fk;

void t_alignment(struct ktest *t) {
  fake_pci_begin(&fk);
  struct fake_fn *fn = fake_fn_add(&fk, 0, PCI_DEVFN(1, 0), 0x1af4, 0x1000, 0x020000, 0);
  struct pci_dev *dev = fake_bare_dev(&fk, fn);
  KT_ASSERT_TRUE(t, dev != nullptr);
  u32 v = 0x5a5a5a5a;
  // 0x3e leaves 2 when divided by 4, so a dword read is refused before anything is stored; the
  // preset pattern in v must survive.
  KT_EXPECT_EQ(t, pci_read_config_dword(dev, 0x3e, &v), PCIBIOS_BAD_REGISTER_NUMBER);
  KT_EXPECT_EQ(t, v, 0x5a5a5a5au);
  u16 w = 0x1234;
  KT_EXPECT_EQ(t, pci_bus_read_config_word(dev->bus, dev->devfn, 0x3f, &w), PCIBIOS_BAD_REGISTER_NUMBER);
  KT_EXPECT_EQ(t, w, 0x1234);
  KT_EXPECT_EQ(t, pci_write_config_dword(dev, 0x06, 0), PCIBIOS_BAD_REGISTER_NUMBER);
  // A byte read has no alignment and reaches the function.
  int before = fn->byte_reads;
  u8 b;
  KT_EXPECT_EQ(t, pci_read_config_byte(dev, 0x3, &b), 0);
  // Vendor 0x1af4 and device 0x1000 lie in little-endian order as f4 1a 00 10, so offset 3 holds
  // 0x10.
  KT_EXPECT_EQ(t, b, 0x10);
  KT_EXPECT_EQ(t, fn->byte_reads, before + 1);
  // The user layer refuses misalignment with -EINVAL.
  KT_EXPECT_EQ(t, pci_user_read_config_word(dev, 0x3, &w), -EINVAL);
  KT_EXPECT_EQ(t, pci_user_read_config_byte(dev, 0x3, &b), 0);
  fake_bare_dev_free(dev);
  fake_pci_end(&fk);
}

void t_failed_device(struct ktest *t) {
  fake_pci_begin(&fk);
  struct fake_fn *fn = fake_fn_add(&fk, 0, PCI_DEVFN(2, 0), 0x8086, 0x10d3, 0x020000, 0);
  fake_pcie_cap(fn, PCI_EXP_TYPE_ENDPOINT, false, 2);
  struct pci_dev *dev = fake_bare_dev(&fk, fn);
  dev->channel_state = pci_channel_io_perm_failure;
  u32 v = 0;
  KT_EXPECT_EQ(t, pci_read_config_dword(dev, 0, &v), PCIBIOS_DEVICE_NOT_FOUND);
  // A plain read from a failed device fills the result with ones, while the capability read below
  // clears it, here from 0x55 to 0.
  KT_EXPECT_EQ(t, v, 0xffffffffu);
  u16 w = 0x55;
  KT_EXPECT_EQ(t, pcie_capability_read_word(dev, PCI_EXP_DEVCTL, &w), PCIBIOS_DEVICE_NOT_FOUND);
  KT_EXPECT_EQ(t, w, 0);
  int writes = fn->writes;
  KT_EXPECT_EQ(t, pci_write_config_word(dev, PCI_COMMAND, 2), PCIBIOS_DEVICE_NOT_FOUND);
  KT_EXPECT_EQ(t, pcie_capability_write_word(dev, PCI_EXP_DEVCTL, 0), PCIBIOS_DEVICE_NOT_FOUND);
  // An unchanged counter shows that both writes were stopped before the function, not merely
  // reported as failed.
  KT_EXPECT_EQ(t, fn->writes, writes);
  fake_bare_dev_free(dev);
  fake_pci_end(&fk);
}

void t_pcie_registers_by_type(struct ktest *t) {
  fake_pci_begin(&fk);
  struct fake_fn *rp = fake_fn_add(&fk, 0, PCI_DEVFN(0x1c, 0), 0x8086, 0x2940, 0x060400, 1);
  u8 rp_cap = fake_pcie_cap(rp, PCI_EXP_TYPE_ROOT_PORT, false, 2);
  // Slot status is stored as 0, so the presence bit read back below must come from the accessor
  // and not from the register.
  fake_poke(rp, rp_cap + PCI_EXP_SLTSTA, 2, 0);
  fake_poke(rp, rp_cap + PCI_EXP_LNKCTL, 2, 0x0040);
  struct fake_fn *rc = fake_fn_add(&fk, 0, PCI_DEVFN(3, 0), 0x8086, 0x1234, 0x088000, 0);
  u8 rc_cap = fake_pcie_cap(rc, PCI_EXP_TYPE_RC_END, false, 2);
  // A nonzero value is planted where link control would be, so that a read giving 0 proves the
  // register was not consulted.
  fake_poke(rc, rc_cap + PCI_EXP_LNKCTL, 2, 0x0003);
  struct pci_dev *port = fake_bare_dev(&fk, rp), *rcend = fake_bare_dev(&fk, rc);
  u16 w = 0xffff;
  // No slot: the port still reports its device present.
  KT_EXPECT_EQ(t, pcie_capability_read_word(port, PCI_EXP_SLTSTA, &w), 0);
  KT_EXPECT_EQ(t, w, PCI_EXP_SLTSTA_PDS);
  KT_EXPECT_EQ(t, pcie_capability_read_word(port, PCI_EXP_LNKCTL, &w), 0);
  KT_EXPECT_EQ(t, w, 0x0040);
  // A root-complex integrated endpoint has no link registers.
  w = 0xffff;
  KT_EXPECT_EQ(t, pcie_capability_read_word(rcend, PCI_EXP_LNKCTL, &w), 0);
  KT_EXPECT_EQ(t, w, 0);
  int writes = rc->writes;
  // Writing an absent register counts as success, but nothing is sent to the function.
  KT_EXPECT_EQ(t, pcie_capability_write_word(rcend, PCI_EXP_LNKCTL, 0x3), 0);
  KT_EXPECT_EQ(t, rc->writes, writes);
  // The root registers exist on the root port only; misaligned offsets fail.
  KT_EXPECT_TRUE(t, pcie_cap_reg_present(port, PCI_EXP_RTCTL));
  KT_EXPECT_FALSE(t, pcie_cap_reg_present(rcend, PCI_EXP_RTCTL));
  KT_EXPECT_EQ(t, pcie_capability_read_word(port, 0x3, &w), PCIBIOS_BAD_REGISTER_NUMBER);
  fake_bare_dev_free(port);
  fake_bare_dev_free(rcend);
  fake_pci_end(&fk);
}

struct unlock_timer {
  struct wheel_timer timer;
  struct pci_dev *dev;
  bool fired;
};

// Sets fired before the unlock, so the reader that the unlock wakes finds it true.
void unlock_later(struct wheel_timer *timer) {
  struct unlock_timer *u = container_of(timer, struct unlock_timer, timer);
  u->fired = true;
  pci_cfg_access_unlock(u->dev);
}

void t_blocked_user_access(struct ktest *t) {
  fake_pci_begin(&fk);
  struct fake_fn *fn = fake_fn_add(&fk, 0, PCI_DEVFN(4, 0), 0x1234, 0x11e8, 0x00ff00, 0);
  struct pci_dev *dev = fake_bare_dev(&fk, fn);
  pci_cfg_access_lock(dev);
  KT_EXPECT_FALSE(t, pci_cfg_access_trylock(dev));
  static struct unlock_timer u;
  u.dev = dev;
  // The object is static and keeps its values between runs, so the flag has to be cleared before
  // the timer is armed.
  u.fired = false;
  init_timer_key(&u.timer, unlock_later, 0, nullptr, nullptr);
  unsigned long start = jiffies;
  mod_timer(&u.timer, jiffies + 5);
  u16 w = 0;
  // Sleeps until the unlock, then reads the function.
  KT_EXPECT_EQ(t, pci_user_read_config_word(dev, PCI_VENDOR_ID, &w), 0);
  KT_EXPECT_TRUE(t, u.fired);
  // The timer expires no earlier than start + 5, so a bound of 4 leaves one tick of slack, while a
  // read that did not wait would return almost at once.
  KT_EXPECT_GE(t, jiffies - start, 4ul);
  KT_EXPECT_EQ(t, w, 0x1234);
  // The lock must be free again after the blocked read; this success takes it, hence the unlock
  // that follows.
  KT_EXPECT_TRUE(t, pci_cfg_access_trylock(dev));
  pci_cfg_access_unlock(dev);
  fake_bare_dev_free(dev);
  fake_pci_end(&fk);
}

void t_code_to_errno(struct ktest *t) {
  static const struct {
    int code, err;
  } table[] = {{0, 0},     {0x81, -2},  {0x82, -34}, {0x83, -25}, {0x86, -19}, {0x87, -14},
               {0x88, -5}, {0x89, -28}, {0x90, -34}, {-5, -5},   {0x7f, -34}};
  // Zero stays zero and the negative -5 passes through unchanged, while 0x7f, 0x82 and 0x90 all
  // end up as -34.
  for (const auto &c : table) KT_EXPECT_EQ(t, pci_code_to_errno(c.code), c.err);
}

// A window that serves 32-bit accesses only.
u32 window[64];
// Treats where as a byte offset into the window. Only devfn 0 is mapped; the null for others
// becomes PCIBIOS_DEVICE_NOT_FOUND in the read near the end of the test.
void *map_window(struct pci_bus *, unsigned int devfn, int where) { return devfn == 0 ? (u8 *)window + where : nullptr; }

void t_generic_write32_warns_once(struct ktest *t) {
  fake_pci_begin(&fk);
  fake_fn_add(&fk, 0, PCI_DEVFN(0, 0), 0x8086, 0x29c0, 0x060000, 0);
  struct pci_bus *root = fake_pci_scan(&fk, 0, false);
  KT_ASSERT_TRUE(t, root != nullptr);
  struct pci_config_ops ops = {nullptr, nullptr, map_window, pci_generic_config_read32, pci_generic_config_write32};
  struct pci_config_ops *old = pci_bus_set_ops(root, &ops);
  window[1] = 0x00100007;
  static ktest_capture_buffer<1024> cap;
  cap.start();
  // A narrow write has to read the whole dword, merge and write it back. From 0x00100007 the word
  // 0x0006 at offset 4 gives 0x00100006, then the byte 0x01 at offset 5 gives 0x00100106. The
  // untouched upper half is written back too, which is what the warning is about.
  KT_EXPECT_EQ(t, pci_bus_write_config_word(root, 0, 4, 0x0006), 0);
  KT_EXPECT_EQ(t, pci_bus_write_config_byte(root, 0, 5, 0x01), 0);
  cap.stop();
  KT_EXPECT_EQ(t, window[1], 0x00100106u);
  // Two narrow writes leave a single warning, and the text checked next shows that it came from
  // the first, 2-byte one.
  KT_EXPECT_EQ(t, cap.count("may corrupt adjacent RW1C bits"), 1u);
  KT_EXPECT_TRUE(t, cap.has("2-byte config write to 0099:00:00.0 offset 0x4 may corrupt adjacent RW1C bits"));
  u32 v;
  KT_EXPECT_EQ(t, pci_bus_read_config_dword(root, 0, 4, &v), 0);
  KT_EXPECT_EQ(t, v, 0x00100106u);
  u16 w;
  KT_EXPECT_EQ(t, pci_bus_read_config_word(root, 0, 6, &w), 0);
  // Offset 6 is the upper half of window[1], so the 32-bit read is shifted down by 16 bits.
  KT_EXPECT_EQ(t, w, 0x0010);
  KT_EXPECT_EQ(t, pci_bus_read_config_dword(root, 8, 0, &v), PCIBIOS_DEVICE_NOT_FOUND);
  KT_EXPECT_EQ(t, v, 0xffffffffu);
  // ops lives on this stack frame, so the bus must get its old table back before the function
  // returns.
  pci_bus_set_ops(root, old);
  fake_pci_end(&fk);
}

// A test function runs only if it is listed here, since the suite below is built from this table.
const struct ktest_case cases[] = {
    KTEST_CASE(t_alignment),
    KTEST_CASE(t_failed_device),
    KTEST_CASE(t_pcie_registers_by_type),
    KTEST_CASE(t_blocked_user_access),
    KTEST_CASE(t_code_to_errno),
    KTEST_CASE(t_generic_write32_warns_once),
};

} // namespace

KTEST_SUITE(pci_access, cases);
