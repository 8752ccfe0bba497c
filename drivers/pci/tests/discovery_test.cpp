// Discovery of functions on a made-up bus: a function that is not ready
// yet, BAR sizing and its refusals, mirrored extended space, the legacy
// IDE ports, header types that do not fit, and payload settings.
#include "nolvo/kernel.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/pci.h"
#include "fake_pci.h"

namespace {

// Scans made-up buses and compares the resulting devices, resources and log lines with what the
// registers were set to say. A typical test begins the shared fake, adds functions, scans with the
// log captured, looks devices up by bus and devfn, and ends the fake. Registers must be in place
// before the scan, because sizing, header checks and payload setup happen during it. Tests that
// change the global tuning mode save it first and put it back. The speed string test needs no bus
// at all.
struct fake_pci fk;
ktest_capture_buffer<8192> cap;

void t_not_ready_for_three_seconds(struct ktest *t) {
  fake_pci_begin(&fk);
  fake_fn_add(&fk, 0, PCI_DEVFN(0, 0), 0x8086, 0x29c0, 0x060000, 0);
  struct fake_fn *slow = fake_fn_add(&fk, 0, PCI_DEVFN(5, 0), 0x1234, 0x11e8, 0x00ff00, 0);
  // The function answers with a retry status until this tick. 300 ticks stand for the three
  // seconds in the test's name, so a tick is 10 ms.
  slow->crs_until = jiffies + 300;
  cap.start();
  KT_ASSERT_TRUE(t, fake_pci_scan(&fk, 0, false) != nullptr);
  cap.stop();
  // The waits double from 1 ms, so the total after ten of them is 1 + 2 + ... + 512 = 1023. The
  // function wakes at about 3000 ms, between the totals 2047 and 4095, and is therefore seen as
  // ready at 4095.
  KT_EXPECT_TRUE(t, cap.has("pci 0099:00:05.0: not ready after 1023ms; waiting"));
  KT_EXPECT_TRUE(t, cap.has("pci 0099:00:05.0: not ready after 2047ms; waiting"));
  KT_EXPECT_TRUE(t, cap.has("pci 0099:00:05.0: ready after 4095ms"));
  // The count of two shows that the waits before 1023 ms pass without a message.
  KT_EXPECT_EQ(t, cap.count("not ready after"), 2u);
  KT_EXPECT_TRUE(t, fake_pci_dev(&fk, 0, PCI_DEVFN(5, 0)) != nullptr);
  fake_pci_end(&fk);
  // Without time to wait a retry status means nothing is there.
  fake_pci_begin(&fk);
  struct fake_fn *fn = fake_fn_add(&fk, 0, PCI_DEVFN(1, 0), 0x1234, 0x11e8, 0x00ff00, 0);
  fn->crs_until = jiffies + 1000;
  struct pci_dev *bare = fake_bare_dev(&fk, fn);
  u32 l;
  // A timeout of 0 allows no retry, so the pending status counts as an empty slot.
  KT_EXPECT_FALSE(t, pci_bus_read_dev_vendor_id(bare->bus, PCI_DEVFN(1, 0), &l, 0));
  KT_EXPECT_FALSE(t, pci_device_is_present(bare));
  fn->crs_until = 0;
  KT_EXPECT_TRUE(t, pci_device_is_present(bare));
  // The function answers again by now, so the false result comes only from the channel being
  // marked as permanently failed.
  bare->channel_state = pci_channel_io_perm_failure;
  KT_EXPECT_FALSE(t, pci_device_is_present(bare));
  fake_bare_dev_free(bare);
  fake_pci_end(&fk);
}

void t_bar_sizing(struct ktest *t) {
  fake_pci_begin(&fk);
  struct fake_fn *fn = fake_fn_add(&fk, 0, PCI_DEVFN(3, 0), 0x1af4, 0x1041, 0x020000, 0);
  // Sizing writes ones and looks at which bits stick. For 4 KiB the low 12 address bits stay 0, so
  // the lowest writable bit gives the size.
  fake_bar(fn, 0, 0x1000, 0, 0xe0001000u);            // 4 KiB memory
  fake_bar(fn, 1, 0x100, 1, 0xc100);                  // 256 ports
  // A 64-bit BAR whose upper size bits are all writable: 4 GiB or more.
  fake_set_wmask(fn, 0x18, 0);
  // 0xc marks a 64-bit prefetchable memory BAR. Its low half takes no writes and the high half
  // takes them in full, so the lowest writable address bit is 32 and the size comes out as
  // 0x100000000.
  fake_write32(fn, 0x18, 0xc);
  fake_set_wmask(fn, 0x1c, 0xffffffffu);
  // An I/O BAR whose read-back has bits only above bit 15.
  fake_set_wmask(fn, 0x20, 0xffff0000u);
  // Bit 0 marks I/O space. Port sizing uses the low 16 bits of the read-back, and none of the
  // address bits there can be written, so no size can be worked out.
  fake_write32(fn, 0x20, 0x1);
  // BAR 5 reads back 0: unused, silently.
  fake_bar(fn, PCI_ROM_RESOURCE, 0x8000, 0, 0xe0010000u);
  cap.start();
  KT_ASSERT_TRUE(t, fake_pci_scan(&fk, 0, false) != nullptr);
  cap.stop();
  struct pci_dev *dev = fake_pci_dev(&fk, 0, PCI_DEVFN(3, 0));
  KT_ASSERT_TRUE(t, dev != nullptr);
  KT_EXPECT_TRUE(t, cap.has("[1af4:1041] type 00 class 0x020000"));
  KT_EXPECT_EQ(t, dev->resource[0].start, 0xe0001000u);
  // The end is inclusive: 0xe0001000 + 0x1000 - 1.
  KT_EXPECT_EQ(t, dev->resource[0].end, 0xe0001fffu);
  KT_EXPECT_EQ(t, dev->resource[0].flags, (unsigned long)(IORESOURCE_MEM | IORESOURCE_SIZEALIGN));
  KT_EXPECT_EQ(t, dev->resource[1].start, 0xc100u);
  KT_EXPECT_EQ(t, dev->resource[1].end, 0xc1ffu);
  // The trailing 1 is the I/O marker from the register itself, since the low BAR bits are kept in
  // the flags.
  KT_EXPECT_EQ(t, dev->resource[1].flags, (unsigned long)(IORESOURCE_IO | IORESOURCE_SIZEALIGN | 1));
  KT_EXPECT_TRUE(t, cap.has("reg 0x18: can't handle BAR larger than 4GB (size 0x100000000)"));
  // The oversized BAR keeps its resource slot but is marked disabled and without an address,
  // unlike BAR 4, whose flags are cleared to 0.
  KT_EXPECT_TRUE(t, dev->resource[2].flags & IORESOURCE_DISABLED);
  KT_EXPECT_TRUE(t, dev->resource[2].flags & IORESOURCE_UNSET);
  KT_EXPECT_TRUE(t, cap.has("[Firmware Bug]: reg 0x20: invalid BAR (can't size)"));
  KT_EXPECT_EQ(t, dev->resource[4].flags, 0ul);
  KT_EXPECT_EQ(t, dev->resource[5].flags, 0ul);
  // Offset 0x24 is BAR 5. A read-back of 0 is the normal sign of an absent BAR and must not be
  // logged, or most functions would fill the log.
  KT_EXPECT_FALSE(t, cap.has("reg 0x24"));
  KT_EXPECT_EQ(t, dev->resource[PCI_ROM_RESOURCE].end - dev->resource[PCI_ROM_RESOURCE].start, 0x7fffu);
  KT_EXPECT_TRUE(t, dev->resource[PCI_ROM_RESOURCE].flags & IORESOURCE_READONLY);
  KT_EXPECT_EQ(t, dev->rom_bar_offset, PCI_ROM_ADDRESS);
  // Sizing left the registers as they were.
  KT_EXPECT_EQ(t, fake_read32(fn, 0x10), 0xe0001000u);
  // The base 0xc100 reads as 0xc101 with the I/O marker. A sizing pass that did not write the old
  // value back would leave the probe pattern here.
  KT_EXPECT_EQ(t, fake_read32(fn, 0x14), 0xc101u);
  KT_EXPECT_EQ(t, dev->config_space_size, 256);
  fake_pci_end(&fk);
}

void t_extended_space_size(struct ktest *t) {
  fake_pci_begin(&fk);
  // A PCI Express function whose extended space repeats its header.
  struct fake_fn *mirror = fake_fn_add(&fk, 0, PCI_DEVFN(1, 0), 0x8086, 0x10d3, 0x020000, 0);
  fake_pcie_cap(mirror, PCI_EXP_TYPE_ENDPOINT, false, 2);
  mirror->ext = true;
  // A read at 0x100 now returns the ids again, 0x10d38086. Taken as a capability header, that
  // would be id 0x8086, so the repetition has to be noticed before the space is trusted to be 4096
  // bytes.
  for (int pos = 0x100; pos < 0x1000; pos += 0x100) fake_write32(mirror, pos, fake_read32(mirror, 0));
  // One with a real extended capability.
  struct fake_fn *real = fake_fn_add(&fk, 0, PCI_DEVFN(2, 0), 0x8086, 0x10d3, 0x020000, 0);
  fake_pcie_cap(real, PCI_EXP_TYPE_ENDPOINT, false, 2);
  fake_ext_cap(real, PCI_EXT_CAP_ID_DSN, 1, 12);
  // The serial number is stored low half first, at offsets 4 and 8 of the capability, so the
  // expected value below has 0x55667788 on top.
  fake_write32(real, 0x104, 0x11223344);
  fake_write32(real, 0x108, 0x55667788);
  // A conventional function never gets extended space.
  struct fake_fn *conv = fake_fn_add(&fk, 0, PCI_DEVFN(3, 0), 0x1234, 0x11e8, 0x00ff00, 0);
  // The space beyond 256 bytes answers here, yet the size must stay 256, because the function has
  // neither a PCI Express nor a PCI-X capability.
  conv->ext = true;
  KT_ASSERT_TRUE(t, fake_pci_scan(&fk, 0, false) != nullptr);
  KT_EXPECT_EQ(t, fake_pci_dev(&fk, 0, PCI_DEVFN(1, 0))->config_space_size, 256);
  struct pci_dev *dev = fake_pci_dev(&fk, 0, PCI_DEVFN(2, 0));
  KT_EXPECT_EQ(t, dev->config_space_size, 4096);
  KT_EXPECT_EQ(t, pci_get_dsn(dev), 0x5566778811223344ull);
  KT_EXPECT_EQ(t, fake_pci_dev(&fk, 0, PCI_DEVFN(3, 0))->config_space_size, 256);
  fake_pci_end(&fk);
}

void t_legacy_ide(struct ktest *t) {
  fake_pci_begin(&fk);
  // In the programming interface byte 0x8a, bits 0 and 2 are clear, so both channels use the
  // legacy ports. 0x8f below has both set, which means native mode with ports taken from the BARs.
  fake_fn_add(&fk, 0, PCI_DEVFN(1, 0), 0x8086, 0x7010, 0x01018a, 0);
  struct fake_fn *none = fake_fn_add(&fk, 0, PCI_DEVFN(2, 0), 0x8086, 0x7010, 0x01018f, 0);
  fake_bar(none, 0, 8, 1, 0xc000);
  KT_ASSERT_TRUE(t, fake_pci_scan(&fk, 0, false) != nullptr);
  struct pci_dev *a = fake_pci_dev(&fk, 0, PCI_DEVFN(1, 0)), *b = fake_pci_dev(&fk, 0, PCI_DEVFN(2, 0));
  KT_ASSERT_TRUE(t, a && b);
  // Command block, then control port, for the primary and the secondary channel. The control
  // ranges are a single port, so start and end are equal.
  static const resource_size_t want[4][2] = {{0x1f0, 0x1f7}, {0x3f6, 0x3f6}, {0x170, 0x177}, {0x376, 0x376}};
  for (int i = 0; i < 4; i++) {
    KT_EXPECT_EQ(t, a->resource[i].start, want[i][0]);
    KT_EXPECT_EQ(t, a->resource[i].end, want[i][1]);
    // The fixed flag matters because these ports are decoded by convention and cannot be moved by
    // writing a BAR.
    KT_EXPECT_EQ(t, a->resource[i].flags, (unsigned long)(IORESOURCE_IO | IORESOURCE_PCI_FIXED));
  }
  KT_EXPECT_EQ(t, b->resource[0].start, 0xc000u);
  // BAR 1 of the native function was never set up. It must stay unused and not be filled with
  // 0x3f6.
  KT_EXPECT_EQ(t, b->resource[1].flags, 0ul);
  fake_pci_end(&fk);
}

void t_header_types(struct ktest *t) {
  fake_pci_begin(&fk);
  // The last argument is the header type. Type 3 has no known layout, so the device is dropped,
  // while the next two have a valid layout with a class that contradicts it.
  fake_fn_add(&fk, 0, PCI_DEVFN(1, 0), 0x1234, 0x0001, 0x00ff00, 3);
  fake_fn_add(&fk, 0, PCI_DEVFN(2, 0), 0x1234, 0x0002, 0x060400, 0);
  fake_fn_add(&fk, 0, PCI_DEVFN(3, 0), 0x1234, 0x0003, 0x020000, 2);
  cap.start();
  KT_ASSERT_TRUE(t, fake_pci_scan(&fk, 0, false) != nullptr);
  cap.stop();
  KT_EXPECT_TRUE(t, fake_pci_dev(&fk, 0, PCI_DEVFN(1, 0)) == nullptr);
  KT_EXPECT_TRUE(t, cap.has("unknown header type 03, ignoring device"));
  struct pci_dev *kept = fake_pci_dev(&fk, 0, PCI_DEVFN(2, 0));
  KT_ASSERT_TRUE(t, kept != nullptr);
  // On a mismatch the header type wins: the device stays and its class is cleared, so nothing that
  // looks at the class takes it for a bridge.
  KT_EXPECT_EQ(t, kept->class_code, 0u);
  KT_EXPECT_TRUE(t, cap.has("ignoring class 0x060400 (doesn't match header type 00)"));
  struct pci_dev *cb = fake_pci_dev(&fk, 0, PCI_DEVFN(3, 0));
  KT_ASSERT_TRUE(t, cb != nullptr);
  KT_EXPECT_EQ(t, cb->class_code, 0u);
  KT_EXPECT_TRUE(t, cap.has("ignoring class 0x020000 (doesn't match header type 02)"));
  fake_pci_end(&fk);
}

// A root port with 256-byte payloads and an endpoint below set to 128.
void payload_pair(struct fake_fn **port, struct fake_fn **ep) {
  *port = fake_fn_add(&fk, 0, PCI_DEVFN(0x1c, 0), 0x8086, 0x2940, 0x060400, 1);
  u8 pcap = fake_pcie_cap(*port, PCI_EXP_TYPE_ROOT_PORT, false, 2);
  // Capability code 1 means up to 128 << 1 = 256 bytes, and the control write below selects that
  // size through bits 5 to 7.
  fake_write32(*port, pcap + PCI_EXP_DEVCAP, 1);
  fake_poke(*port, pcap + PCI_EXP_DEVCTL, 2, 1 << 5);
  fake_bridge_buses(*port, 0, 1, 1);
  *ep = fake_fn_add(&fk, 1, PCI_DEVFN(0, 0), 0x8086, 0x10d3, 0x020000, 0);
  u8 ecap = fake_pcie_cap(*ep, PCI_EXP_TYPE_ENDPOINT, false, 2);
  // The endpoint supports code 2, 512 bytes, but starts at code 0, 128 bytes. It can thus be
  // raised to the port's 256.
  fake_write32(*ep, ecap + PCI_EXP_DEVCAP, 2);
  fake_poke(*ep, ecap + PCI_EXP_DEVCTL, 2, 0);
}

void t_payload_size(struct ktest *t) {
  int mode = pcie_tuning_mode;
  struct fake_fn *port, *ep;
  fake_pci_begin(&fk);
  payload_pair(&port, &ep);
  cap.start();
  KT_ASSERT_TRUE(t, fake_pci_scan(&fk, 0, false) != nullptr);
  cap.stop();
  // By default the endpoint follows the bridge above it.
  KT_EXPECT_TRUE(t, cap.has("Max Payload Size set to 256 (was 128, max 512)"));
  KT_EXPECT_EQ(t, pcie_get_mps(fake_pci_dev(&fk, 1, 0)), 256);
  fake_pci_end(&fk);
  // With tuning off a mismatch is only reported.
  pcie_tuning_mode = PCIE_BUS_TUNE_OFF;
  // The fake is built anew because the first scan raised the endpoint to 256, and the mismatch
  // would be gone.
  fake_pci_begin(&fk);
  payload_pair(&port, &ep);
  cap.start();
  KT_ASSERT_TRUE(t, fake_pci_scan(&fk, 0, false) != nullptr);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("Max Payload Size 128, but upstream 0099:00:1c.0 set to 256; if necessary, use \"pci=pcie_bus_safe\" and report a bug"));
  KT_EXPECT_EQ(t, pcie_get_mps(fake_pci_dev(&fk, 1, 0)), 128);
  fake_pci_end(&fk);
  pcie_tuning_mode = mode;
}

// The safe payload pass takes the smallest size the PCI Express functions
// of the fabric support; a conventional function behind it has no payload
// field and does not pull the fabric down to 128 bytes.
void t_payload_safe_fabric(struct ktest *t) {
  int mode = pcie_tuning_mode;
  fake_pci_begin(&fk);
  struct fake_fn *port = fake_fn_add(&fk, 0, PCI_DEVFN(0x1c, 0), 0x8086, 0x2940, 0x060400, 1);
  u8 pcap = fake_pcie_cap(port, PCI_EXP_TYPE_ROOT_PORT, false, 2);
  fake_write32(port, pcap + PCI_EXP_DEVCAP, 1);  // 256
  fake_bridge_buses(port, 0, 1, 1);
  // 0x80 is the multifunction bit. Without it the scan would stop at function 0 and never find the
  // conventional function added at 0.1.
  struct fake_fn *ep = fake_fn_add(&fk, 1, PCI_DEVFN(0, 0), 0x8086, 0x10d3, 0x020000, 0x80);
  u8 ecap = fake_pcie_cap(ep, PCI_EXP_TYPE_ENDPOINT, false, 2);
  fake_write32(ep, ecap + PCI_EXP_DEVCAP, 2);  // 512
  fake_fn_add(&fk, 1, PCI_DEVFN(0, 1), 0x1234, 0x0001, 0x0c0300, 0);  // conventional
  KT_ASSERT_TRUE(t, fake_pci_scan(&fk, 0, false) != nullptr);
  struct pci_dev *root_port = fake_pci_dev(&fk, 0, PCI_DEVFN(0x1c, 0));
  // Function 0.1 has to be present, or the result below would say nothing about conventional
  // functions.
  KT_ASSERT_TRUE(t, root_port && root_port->subordinate && fake_pci_dev(&fk, 1, PCI_DEVFN(0, 1)));
  // The mode changes only after the scan, so the safe pass runs once, from the explicit call
  // below. The result is the smaller of 256 and 512.
  pcie_tuning_mode = PCIE_BUS_SAFE;
  cap.start();
  pcie_bus_configure_settings(root_port->subordinate);
  cap.stop();
  pcie_tuning_mode = mode;
  KT_EXPECT_EQ(t, pcie_get_mps(root_port), 256);
  KT_EXPECT_EQ(t, pcie_get_mps(fake_pci_dev(&fk, 1, 0)), 256);
  // This is the endpoint's line: set to 256, able to do 512. It was at 128 because the port's
  // control register was left at code 0 here.
  KT_EXPECT_TRUE(t, cap.has("Max Payload Size set to  256/ 512 (was  128)"));
  fake_pci_end(&fk);
}

void t_speed_strings(struct ktest *t) {
  KT_EXPECT_STREQ(t, pci_speed_string(0), "33 MHz PCI");
  KT_EXPECT_STREQ(t, pci_speed_string(11), "133 MHz PCI-X 266");
  KT_EXPECT_STREQ(t, pci_speed_string(20), "2.5 GT/s PCIe");
  KT_EXPECT_STREQ(t, pci_speed_string(24), "32.0 GT/s PCIe");
  KT_EXPECT_STREQ(t, pci_speed_string(25), "Unknown");
  // Index 6 is a gap inside the table and gives null, while 25 lies past its end and gives a
  // string. Callers have to expect both.
  KT_EXPECT_TRUE(t, pci_speed_string(6) == nullptr);
  KT_EXPECT_EQ(t, pcie_link_speed_value(1), 20u);
  KT_EXPECT_EQ(t, pcie_link_speed_value(5), 24u);
  // Link speed codes 1 to 5 map to 20 to 24. Codes outside that range, 0 included, give 0xff.
  KT_EXPECT_EQ(t, pcie_link_speed_value(6), 0xffu);
  KT_EXPECT_EQ(t, pcie_link_speed_value(0), 0xffu);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_not_ready_for_three_seconds), KTEST_CASE(t_bar_sizing), KTEST_CASE(t_extended_space_size),
    KTEST_CASE(t_legacy_ide),                  KTEST_CASE(t_header_types), KTEST_CASE(t_payload_size), KTEST_CASE(t_payload_safe_fabric),
    KTEST_CASE(t_speed_strings),
};

} // namespace

KTEST_SUITE(pci_discovery, cases);
KTEST_TIMING(pci_discovery);
