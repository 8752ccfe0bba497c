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

// Tests the cookie accessors on ports, plain memory, PCI BARs and register models. A port cookie
// is the port number plus 0x10000, while a memory cookie is the address itself, and the accessors
// choose the path by that value. The cases share cap, which is started and stopped around calls
// whose messages matter. The report budget and the two registries are global too, so a case that
// changes them restores them at its end.
ktest_capture_buffer<16384> cap;

void t_invalid_cookies(struct ktest *t) {
  int saved = bad_io_access_reports;
  // The budget of reports is set to a known number, so that the exact count below holds whatever
  // ran earlier.
  bad_io_access_reports = 10;
  void *port0 = ioport_map(0, 1);
  // Mapping port 0 succeeds, but its cookie is refused on every access.
  KT_EXPECT_EQ(t, (unsigned long)port0, 0x10000ul);
  cap.start();
  KT_EXPECT_EQ(t, ioread8(port0), 0xff);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("Bad IO access at port 0x10000 (return inb(port))"));
  cap.start();
  KT_EXPECT_EQ(t, ioread16((void *)0x1234), 0xffff);
  KT_EXPECT_EQ(t, ioread32be(port0), 0xffffffffu);
  iowrite32be(1, port0);
  // The null buffers are harmless only because the bad cookie is refused before any data moves.
  ioread16_rep(port0, nullptr, 4);
  iowrite8_rep(port0, nullptr, 4);
  for (int i = 0; i < 4; i++) iowrite16(0, port0);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("(return inw(port))"));
  KT_EXPECT_TRUE(t, cap.has("(return pio_read32be(port))"));
  KT_EXPECT_TRUE(t, cap.has("(pio_write32be(val,port))"));
  KT_EXPECT_TRUE(t, cap.has("(insw(port,dst,count))"));
  KT_EXPECT_TRUE(t, cap.has("(outsb(port, src, count))"));
  // Five single calls and four in the loop; with the ioread8 before them they use up the budget of
  // ten.
  KT_EXPECT_EQ(t, cap.count("Bad IO access at port"), 9u);
  // The eleventh is silent.
  cap.start();
  KT_EXPECT_EQ(t, ioread8(port0), 0xff);
  cap.stop();
  KT_EXPECT_EQ(t, cap.count("Bad IO access"), 0u);
  KT_EXPECT_EQ(t, bad_io_access_reports, 0);
  bad_io_access_reports = saved;
  // Port numbers end at 0xffff, so the next one cannot be mapped.
  KT_EXPECT_TRUE(t, ioport_map(0x10000, 1) == nullptr);
  KT_EXPECT_EQ(t, (unsigned long)ioport_map(0xffff, 1), 0x1fffful);
}

void t_port_cookies(struct ktest *t) {
  // 0xcf8 selects a PCI configuration register and 0xcfc reads it.
  void *addr = ioport_map(0xcf8, 4), *data = ioport_map(0xcfc, 4);
  // The top bit enables the access and the rest selects bus 0, device 0, register 0, whose low
  // half is the vendor id.
  iowrite32(0x80000000u, addr);
  u32 id = ioread32(data);
  KT_EXPECT_EQ(t, id & 0xffff, 0x8086u);
  iowrite32(0x80000000u, addr);
  KT_EXPECT_EQ(t, ioread32be(data), __builtin_bswap32(id));
  iowrite32(0x80000000u, addr);
  KT_EXPECT_EQ(t, ioread16be(data), __builtin_bswap16((u16)id));
  // The swap turns 0x80 into 0x80000000 on the port, and the plain inl reads that back.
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
  // The extra byte of dst is a guard: offset 5 plus length 27 ends at index 32, which must stay
  // zero.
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
  // Neighbouring source bytes differ by 7, so a shift of one byte cannot match.
  KT_EXPECT_EQ(t, check_signature(src + 1, src + 2, 5), 0);
  // An empty signature matches whatever the registers hold.
  KT_EXPECT_EQ(t, check_signature(src + 1, src + 2, 0), 1);
  static u32 words[8], out[8];
  for (u32 i = 0; i < 8; i++) words[i] = 0x11111111u * i;
  __iowrite32_copy(out, words, 3);
  KT_EXPECT_EQ(t, out[2], words[2]);
  // The count is in 32-bit words, so the fourth stays zero.
  KT_EXPECT_EQ(t, out[3], 0u);
  __iowrite64_copy(out, words, 3);
  // Here the count is in 64-bit words: three of them cover words 0 to 5.
  KT_EXPECT_EQ(t, out[5], words[5]);
  memset(out, 0, sizeof(out));
  __ioread32_copy(out, words, 8);
  KT_EXPECT_MEMEQ(t, out, words, sizeof(words));
  // Memory cookies are plain addresses.
  iowrite16(0xbeef, &out[0]);
  KT_EXPECT_EQ(t, ioread16(&out[0]), 0xbeef);
  iowrite32be(0x11223344, &out[1]);
  // The bytes lie in memory as 11 22 33 44, which a little-endian load reads as 0x44332211.
  KT_EXPECT_EQ(t, out[1], 0x44332211u);
  KT_EXPECT_EQ(t, ioread32be(&out[1]), 0x11223344u);
  u8 bytes[4] = {1, 2, 3, 4};
  iowrite8_rep(&out[2], bytes, 4);
  // All four bytes go to the same address, so the last one stays.
  KT_EXPECT_EQ(t, out[2] & 0xff, 4u);
}

void t_bar_mappings(struct ktest *t) {
  struct pci_dev *vga = pci_get_device(0x1234, 0x1111, nullptr);
  KT_ASSERT_TRUE(t, vga != nullptr);
  // The offset lies at or past the end of the BAR, so there is nothing to map.
  KT_EXPECT_TRUE(t, pci_iomap_range(vga, 2, 4096, 0) == nullptr);
  KT_EXPECT_TRUE(t, pci_iomap_range(vga, 1, 0, 0) == nullptr);
  void *regs = pci_iomap_range(vga, 2, 0x800, 0x100);
  KT_ASSERT_TRUE(t, regs != nullptr);
  // A length of 0 maps the BAR to its end.
  void *whole = pci_iomap(vga, 2, 0);
  KT_ASSERT_TRUE(t, whole != nullptr);
  // The same registers through both.
  KT_EXPECT_EQ(t, ioread32(regs), ioread32((u8 *)whole + 0x800));
  pci_iounmap(vga, regs);
  pci_iounmap(vga, whole);
  void *wc = pci_iomap_wc(vga, 0, 4096);
  KT_EXPECT_TRUE(t, wc != nullptr);
  if (wc) pci_iounmap(vga, wc);
  // Drops the reference that pci_get_device took, after the last mapping is gone.
  pci_dev_put(vga);
  struct pci_dev *nic = pci_get_device(0x8086, 0x100e, nullptr);
  KT_ASSERT_TRUE(t, nic != nullptr);
  void *ports = pci_iomap(nic, 1, 0);
  KT_EXPECT_EQ(t, (unsigned long)ports, pci_resource_start(nic, 1) + 0x10000ul);
  pci_iounmap(nic, ports);
  // Write combining applies to memory only, so a port BAR is refused.
  KT_EXPECT_TRUE(t, pci_iomap_wc(nic, 1, 0) == nullptr);
  pci_dev_put(nic);
}

// Only the addresses of these nodes matter here; they serve as keys for the ranges.
struct fwnode_handle node_a, node_b, node_c;
u32 indirect_in(void *, unsigned long, size_t) { return 0; }
const struct pio_range_ops indirect_ops = {indirect_in, nullptr, nullptr, nullptr};

void t_logical_ports(struct ktest *t) {
  // Static because the registry keeps a pointer to the added range itself, as the lookup by node
  // shows.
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
  // 0x40008000 lies inside the first range, which covers 0x40000000 to 0x4000ffff even after the
  // cut.
  KT_EXPECT_EQ(t, pio_range_add(&b), -EFAULT);
  b.bus_start = 0x50000000u;
  // There is no overlap now, but the first range already fills all 64 KiB of port numbers.
  KT_EXPECT_EQ(t, pio_range_add(&b), -E2BIG);
  c = a;
  // The copy has the same owner node, and a node can have one range.
  KT_EXPECT_EQ(t, pio_range_add(&c), -EEXIST);
  d = {};
  d.owner_node = &node_c;
  d.size = 0x10;
  d.range_kind = PIO_INDIRECT;
  // An indirect range needs its access functions; with those set, the zero size below is refused
  // instead.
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
  // The node has a range, but one of the memory-mapped kind, and this lookup refuses it just as it
  // does node_b, which has none.
  KT_EXPECT_EQ(t, pio_from_bus(&node_a, 0x40000000u, 4), ~0ul);
  KT_EXPECT_EQ(t, pio_from_bus(&node_b, 0x40000000u, 4), ~0ul);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("LOGIC PIO: addr 0x60000000 not registered in io_range_list"));
  KT_EXPECT_TRUE(t, cap.has("LOGIC PIO: IO range not found or invalid"));
  pio_range_remove(&a);
  KT_EXPECT_TRUE(t, pio_range_of_node(&node_a) == nullptr);
}

// Register models: accesses through their cookies reach the callbacks with
// the offset and width, mappings of their bus ranges give their cookies
// (none past the range, none of the other kind), overlapping models are
// refused, and once removed the cookies are ordinary again.
struct model_log {
  // Embedded, so the callbacks can get from the model they are given to the surrounding log.
  struct iomap_model m;
  // Offset, width and value describe the latest access only, while the counters add up.
  unsigned long offset;
  unsigned int width;
  u32 value;
  int reads, writes;
};

u32 model_read(struct iomap_model *m, unsigned long offset, unsigned int width) {
  struct model_log *l = container_of(m, struct model_log, m);
  l->reads++;
  l->offset = offset;
  l->width = width;
  // Cuts the pattern to the access width: 2 bytes give 0xa5a5. Width 4 is handled apart because
  // shifting a 32-bit value by 32 is undefined.
  return 0xa5a5a5a5u & (width == 4 ? 0xffffffffu : (1u << (8 * width)) - 1);
}

void model_write(struct iomap_model *m, unsigned long offset, u32 val, unsigned int width) {
  struct model_log *l = container_of(m, struct model_log, m);
  l->writes++;
  l->offset = offset;
  l->width = width;
  l->value = val;
}

void t_register_models(struct ktest *t) {
  static u8 placeholder[64];
  struct model_log mem = {}, port = {}, clash = {};
  mem.m = {IORESOURCE_MEM, 0xe9000000u, sizeof(placeholder), placeholder, model_read, model_write};
  port.m = {IORESOURCE_IO, 0x5e00, 0x40, (void *)(0x5e00 + PIO_OFFSET), model_read, model_write};
  // Ports 0x5e20 to 0x5e5f overlap the range above, which ends at 0x5e3f.
  clash.m = {IORESOURCE_IO, 0x5e20, 0x40, (void *)(0x5e20 + PIO_OFFSET), model_read, model_write};
  KT_ASSERT_EQ(t, iomap_model_add(&mem.m), 0);
  KT_ASSERT_EQ(t, iomap_model_add(&port.m), 0);
  KT_EXPECT_EQ(t, iomap_model_add(&clash.m), -EBUSY);
  KT_EXPECT_TRUE(t, iomap_model_map(0xe9000010u, 16, IORESOURCE_MEM) == placeholder + 0x10);
  // Offset 0x30 plus 32 bytes ends at 0x50, past the 0x40 bytes of the model.
  KT_EXPECT_TRUE(t, iomap_model_map(0xe9000030u, 32, IORESOURCE_MEM) == nullptr);
  KT_EXPECT_TRUE(t, iomap_model_map(0xe9000000u, 16, IORESOURCE_IO) == nullptr);
  void *pc = iomap_model_map(0x5e00, 0x40, IORESOURCE_IO);
  KT_EXPECT_TRUE(t, pc == port.m.cookie);
  KT_EXPECT_EQ(t, ioread16(placeholder + 6), 0xa5a5u);
  KT_EXPECT_EQ(t, mem.offset, 6ul);
  KT_EXPECT_EQ(t, mem.width, 2u);
  // The last four bytes of the range: 0x3c + 4 = 0x40.
  iowrite32(0x12345678u, (u8 *)pc + 0x3c);
  KT_EXPECT_EQ(t, port.offset, 0x3cul);
  KT_EXPECT_EQ(t, port.width, 4u);
  KT_EXPECT_EQ(t, port.value, 0x12345678u);
  KT_EXPECT_EQ(t, ioread8((u8 *)pc + 1), 0xa5u);
  iowrite8(0x5a, placeholder + 63);
  KT_EXPECT_EQ(t, mem.value, 0x5au);
  KT_EXPECT_EQ(t, placeholder[63], 0);  // never touched
  KT_EXPECT_EQ(t, mem.reads + port.reads, 2);
  KT_EXPECT_EQ(t, mem.writes + port.writes, 2);
  // Both models live on this stack frame, so they must leave the registry before the case returns.
  iomap_model_remove(&port.m);
  iomap_model_remove(&mem.m);
  KT_EXPECT_TRUE(t, iomap_model_of(pc) == nullptr);
  KT_EXPECT_TRUE(t, iomap_model_map(0x5e00, 0x40, IORESOURCE_IO) == nullptr);
  iowrite8(0x77, placeholder + 1);
  KT_EXPECT_EQ(t, placeholder[1], 0x77);
  // The write after the removal went to memory, so the count still stands at the one earlier
  // write.
  KT_EXPECT_EQ(t, mem.writes, 1);
  placeholder[1] = 0;
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_invalid_cookies), KTEST_CASE(t_port_cookies), KTEST_CASE(t_memory_cookies),
    KTEST_CASE(t_bar_mappings),    KTEST_CASE(t_logical_ports), KTEST_CASE(t_register_models),
};

} // namespace

KTEST_SUITE(iomap, cases);
