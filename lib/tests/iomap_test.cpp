// I/O cookies: port and memory accessors, reports of invalid cookies,
// byte-swapped and string forms, copies with aligned I/O accesses, BAR
// mappings and the registry of logical port ranges.
#include "nolvo/kernel.h"
#include "nolvo/errno.h"
#include "nolvo/fwnode.h"
#include "nolvo/io.h"
#include "nolvo/iomap.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/pci.h"
#include "nolvo/string.h"
#include "nolvo/x86/io.h"

namespace {

ktest_capture_buffer<16384> cap;

void t_invalid_cookies(struct ktest *t) {
  int saved = bad_io_access_reports;
  bad_io_access_reports = 10;
  void *port0 = ioport_map(0, 1);
  KT_EXPECT_EQ(t, (unsigned long)port0, 0x10000ul);
  cap.start();
  KT_EXPECT_EQ(t, ioread8(port0), 0xff);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("Bad IO access at port 0x10000 (return inb(port))"));
  cap.start();
  KT_EXPECT_EQ(t, ioread16((void *)0x1234), 0xffff);
  KT_EXPECT_EQ(t, ioread32be(port0), 0xffffffffu);
  iowrite32be(1, port0);
  ioread16_rep(port0, nullptr, 4);
  iowrite8_rep(port0, nullptr, 4);
  for (int i = 0; i < 4; i++) iowrite16(0, port0);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("(return inw(port))"));
  KT_EXPECT_TRUE(t, cap.has("(return pio_read32be(port))"));
  KT_EXPECT_TRUE(t, cap.has("(pio_write32be(val,port))"));
  KT_EXPECT_TRUE(t, cap.has("(insw(port,dst,count))"));
  KT_EXPECT_TRUE(t, cap.has("(outsb(port, src, count))"));
  KT_EXPECT_EQ(t, cap.count("Bad IO access at port"), 9u);
  // The eleventh is silent.
  cap.start();
  KT_EXPECT_EQ(t, ioread8(port0), 0xff);
  cap.stop();
  KT_EXPECT_EQ(t, cap.count("Bad IO access"), 0u);
  KT_EXPECT_EQ(t, bad_io_access_reports, 0);
  bad_io_access_reports = saved;
  KT_EXPECT_TRUE(t, ioport_map(0x10000, 1) == nullptr);
  KT_EXPECT_EQ(t, (unsigned long)ioport_map(0xffff, 1), 0x1fffful);
}

void t_port_cookies(struct ktest *t) {
  void *addr = ioport_map(0xcf8, 4), *data = ioport_map(0xcfc, 4);
  iowrite32(0x80000000u, addr);
  u32 id = ioread32(data);
  KT_EXPECT_EQ(t, id & 0xffff, 0x8086u);
  iowrite32(0x80000000u, addr);
  KT_EXPECT_EQ(t, ioread32be(data), __builtin_bswap32(id));
  iowrite32(0x80000000u, addr);
  KT_EXPECT_EQ(t, ioread16be(data), __builtin_bswap16((u16)id));
  iowrite32be(0x00000080u, addr);
  KT_EXPECT_EQ(t, inl(0xcf8), 0x80000000u);
  // The string form reads one register again and again.
  u32 ids[3] = {};
  iowrite32(0x80000000u, addr);
  ioread32_rep(data, ids, 3);
  KT_EXPECT_EQ(t, ids[0], id);
  KT_EXPECT_EQ(t, ids[2], id);
}

void t_memory_cookies(struct ktest *t) {
  static u8 src[32], dst[33];
  for (int i = 0; i < 32; i++) src[i] = (u8)(i * 7 + 1);
  // An odd source: one byte, one word, then dwords and the tail.
  static const struct {
    int off, n;
  } table[] = {{1, 7}, {0, 16}, {2, 5}, {3, 1}, {1, 2}, {0, 0}, {5, 27}};
  for (const auto &c : table) {
    memset(dst, 0, sizeof(dst));
    memcpy_fromio(dst, src + c.off, (size_t)c.n);
    KT_EXPECT_MEMEQ(t, dst, src + c.off, (size_t)c.n);
    KT_EXPECT_EQ(t, dst[c.n], 0);
    memset(dst, 0, sizeof(dst));
    memcpy_toio(dst + c.off, src, (size_t)c.n);
    KT_EXPECT_MEMEQ(t, dst + c.off, src, (size_t)c.n);
    KT_EXPECT_EQ(t, dst[c.off + c.n], 0);
  }
  memset(dst, 0, sizeof(dst));
  memset_io(dst, 0x5a, 9);
  KT_EXPECT_EQ(t, dst[8], 0x5a);
  KT_EXPECT_EQ(t, dst[9], 0);
  KT_EXPECT_EQ(t, check_signature(src + 1, src + 1, 5), 1);
  KT_EXPECT_EQ(t, check_signature(src + 1, src + 2, 5), 0);
  static u32 words[8], out[8];
  for (u32 i = 0; i < 8; i++) words[i] = 0x11111111u * i;
  __iowrite32_copy(out, words, 3);
  KT_EXPECT_EQ(t, out[2], words[2]);
  KT_EXPECT_EQ(t, out[3], 0u);
  __iowrite64_copy(out, words, 3);
  KT_EXPECT_EQ(t, out[5], words[5]);
  memset(out, 0, sizeof(out));
  __ioread32_copy(out, words, 8);
  KT_EXPECT_MEMEQ(t, out, words, sizeof(words));
  // Memory cookies are plain addresses.
  iowrite16(0xbeef, &out[0]);
  KT_EXPECT_EQ(t, ioread16(&out[0]), 0xbeef);
  iowrite32be(0x11223344, &out[1]);
  KT_EXPECT_EQ(t, out[1], 0x44332211u);
  KT_EXPECT_EQ(t, ioread32be(&out[1]), 0x11223344u);
  u8 bytes[4] = {1, 2, 3, 4};
  iowrite8_rep(&out[2], bytes, 4);
  KT_EXPECT_EQ(t, out[2] & 0xff, 4u);
}

void t_bar_mappings(struct ktest *t) {
  struct pci_dev *vga = pci_get_device(0x1234, 0x1111, nullptr);
  KT_ASSERT_TRUE(t, vga != nullptr);
  KT_EXPECT_TRUE(t, pci_iomap_range(vga, 2, 4096, 0) == nullptr);
  KT_EXPECT_TRUE(t, pci_iomap_range(vga, 1, 0, 0) == nullptr);
  void *regs = pci_iomap_range(vga, 2, 0x800, 0x100);
  KT_ASSERT_TRUE(t, regs != nullptr);
  void *whole = pci_iomap(vga, 2, 0);
  KT_ASSERT_TRUE(t, whole != nullptr);
  // The same registers through both.
  KT_EXPECT_EQ(t, ioread32(regs), ioread32((u8 *)whole + 0x800));
  pci_iounmap(vga, regs);
  pci_iounmap(vga, whole);
  void *wc = pci_iomap_wc(vga, 0, 4096);
  KT_EXPECT_TRUE(t, wc != nullptr);
  if (wc) pci_iounmap(vga, wc);
  pci_dev_put(vga);
  struct pci_dev *nic = pci_get_device(0x8086, 0x100e, nullptr);
  KT_ASSERT_TRUE(t, nic != nullptr);
  void *ports = pci_iomap(nic, 1, 0);
  KT_EXPECT_EQ(t, (unsigned long)ports, pci_resource_start(nic, 1) + 0x10000ul);
  pci_iounmap(nic, ports);
  KT_EXPECT_TRUE(t, pci_iomap_wc(nic, 1, 0) == nullptr);
  pci_dev_put(nic);
}

struct fwnode_handle node_a, node_b, node_c;
u32 indirect_in(void *, unsigned long, size_t) { return 0; }
const struct pio_range_ops indirect_ops = {indirect_in, nullptr, nullptr, nullptr};

void t_logical_ports(struct ktest *t) {
  static struct pio_range a, b, c, d;
  a = {};
  a.owner_node = &node_a;
  a.bus_start = 0x40000000u;
  a.size = 0x20000;
  a.range_kind = PIO_CPU_MMIO;
  cap.start();
  KT_ASSERT_EQ(t, pio_range_add(&a), 0);
  cap.stop();
  // Too big for the space: cut to 64 KiB.
  KT_EXPECT_TRUE(t, cap.has("LOGIC PIO: Requested IO range too big, new size set to 64K"));
  KT_EXPECT_EQ(t, a.size, 0x10000u);
  KT_EXPECT_EQ(t, a.port_start, 0u);
  b = {};
  b.owner_node = &node_b;
  b.bus_start = 0x40008000u;
  b.size = 0x1000;
  b.range_kind = PIO_CPU_MMIO;
  KT_EXPECT_EQ(t, pio_range_add(&b), -EFAULT);
  b.bus_start = 0x50000000u;
  KT_EXPECT_EQ(t, pio_range_add(&b), -E2BIG);
  c = a;
  KT_EXPECT_EQ(t, pio_range_add(&c), -EEXIST);
  d = {};
  d.owner_node = &node_c;
  d.size = 0x10;
  d.range_kind = PIO_INDIRECT;
  KT_EXPECT_EQ(t, pio_range_add(&d), -EINVAL);
  d.size = 0;
  d.ops = &indirect_ops;
  KT_EXPECT_EQ(t, pio_range_add(&d), -EINVAL);
  KT_EXPECT_EQ(t, pio_range_add(nullptr), -EINVAL);
  KT_EXPECT_TRUE(t, pio_range_of_node(&node_a) == &a);
  KT_EXPECT_EQ(t, pio_to_bus(0x123), 0x40000123u);
  KT_EXPECT_EQ(t, pio_from_cpu_addr(0x40000456u), 0x456ul);
  cap.start();
  KT_EXPECT_EQ(t, pio_from_cpu_addr(0x60000000u), ~0ul);
  KT_EXPECT_EQ(t, pio_from_bus(&node_a, 0x40000000u, 4), ~0ul);
  KT_EXPECT_EQ(t, pio_from_bus(&node_b, 0x40000000u, 4), ~0ul);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("LOGIC PIO: addr 0x60000000 not registered in io_range_list"));
  KT_EXPECT_TRUE(t, cap.has("LOGIC PIO: IO range not found or invalid"));
  pio_range_remove(&a);
  KT_EXPECT_TRUE(t, pio_range_of_node(&node_a) == nullptr);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_invalid_cookies), KTEST_CASE(t_port_cookies), KTEST_CASE(t_memory_cookies),
    KTEST_CASE(t_bar_mappings),    KTEST_CASE(t_logical_ports),
};

} // namespace

KTEST_SUITE(iomap, cases);
