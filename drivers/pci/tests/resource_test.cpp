// BAR claiming and assignment on made-up buses: claim refusals, windows
// tried in order for a 64-bit prefetchable BAR, writing BARs back,
// decoding, ROM images, Enhanced Allocation, alignment requests, legacy
// interrupt routing, and the command-register helpers.
#include "nolvo/kernel.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/namei_dir.h"
#include "nolvo/open.h"
#include "nolvo/pci.h"
#include "nolvo/read_write.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "fake_pci.h"

namespace {

// The fake bus is shared by the tests that need one, so each of them brackets its work with
// fake_pci_begin and fake_pci_end and adds its functions before scanning. The pointers to
// functions and devices taken in between belong to that one round.
struct fake_pci fk;
// Log text is collected between start and stop and searched afterwards with has. One capture may
// span several calls, or a whole scan when the messages come out while devices are being found.
ktest_capture_buffer<8192> cap;

// Follows one BAR through its states: refused, unset, assigned, released and grown. The steps
// build on each other, so their order matters.
void t_claims(struct ktest *t) {
  fake_pci_begin(&fk);
  struct fake_fn *a = fake_fn_add(&fk, 0, PCI_DEVFN(1, 0), 0x1234, 0x0001, 0x020000, 0);
  fake_bar(a, 0, 0x1000, 0, 0xe0000000u);
  fake_bar(a, 1, 0x1000, 0, 0xd0000000u);  // outside every window
  struct fake_fn *b = fake_fn_add(&fk, 0, PCI_DEVFN(2, 0), 0x1234, 0x0002, 0x020000, 0);
  fake_bar(b, 0, 0x1000, 0, 0xe0000000u);  // over the first
  KT_ASSERT_TRUE(t, fake_pci_scan(&fk, 0, false) != nullptr);
  struct pci_dev *da = fake_pci_dev(&fk, 0, PCI_DEVFN(1, 0)), *db = fake_pci_dev(&fk, 0, PCI_DEVFN(2, 0));
  cap.start();
  KT_EXPECT_EQ(t, pci_claim_resource(da, 0), 0);
  // A successful claim shows in the resource tree: the BAR becomes a child of the window that
  // holds it.
  KT_EXPECT_TRUE(t, da->resource[0].parent == &fk.mem_window);
  KT_EXPECT_EQ(t, pci_claim_resource(da, 1), -EINVAL);
  // The first function must already hold 0xe0000000 for this to be a conflict. The refusal also
  // marks the BAR unset, which is why the identical call on the next line fails with -EINVAL and
  // "no address assigned" instead of -EBUSY.
  KT_EXPECT_EQ(t, pci_claim_resource(db, 0), -EBUSY);
  KT_EXPECT_EQ(t, pci_claim_resource(db, 0), -EINVAL);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("can't claim BAR 1 [mem 0xd0000000-0xd0000fff]: no compatible bridge window"));
  KT_EXPECT_TRUE(t, cap.has("can't claim BAR 0 [mem 0xe0000000-0xe0000fff]: address conflict with 0099:00:01.0 [mem 0xe0000000-0xe0000fff]"));
  KT_EXPECT_TRUE(t, cap.has("can't claim BAR 0 [mem size 0x00001000]: no address assigned"));
  KT_EXPECT_TRUE(t, db->resource[0].flags & IORESOURCE_UNSET);
  // Assigned anew: a free range of the window, written to the BAR.
  cap.start();
  KT_EXPECT_EQ(t, pci_assign_resource(db, 0), 0);
  cap.stop();
  KT_EXPECT_FALSE(t, db->resource[0].flags & IORESOURCE_UNSET);
  KT_EXPECT_TRUE(t, db->resource[0].parent == &fk.mem_window);
  // The first function still holds the range at 0xe0000000, so a free range has to start
  // elsewhere.
  KT_EXPECT_NE(t, db->resource[0].start, 0xe0000000u);
  // A BAR decodes naturally aligned ranges, so one of 0x1000 bytes needs its low 12 address bits
  // clear.
  KT_EXPECT_EQ(t, db->resource[0].start & 0xfff, 0u);
  // No mask is needed for this comparison, because the flag bits of a 32-bit non-prefetchable
  // memory BAR are all zero.
  KT_EXPECT_EQ(t, fake_read32(b, PCI_BASE_ADDRESS_0), db->resource[0].start);
  KT_EXPECT_TRUE(t, cap.has("BAR 0: assigned [mem 0x"));
  // Released: unset, moved to 0, its size kept.
  pci_release_resource(db, 0);
  KT_EXPECT_TRUE(t, db->resource[0].parent == nullptr);
  KT_EXPECT_EQ(t, db->resource[0].start, 0u);
  KT_EXPECT_EQ(t, db->resource[0].end, 0xfffu);
  // Growing needs a BAR that has a place. Right after the release it has none and the call is
  // refused; once assigned again, the BAR ends up 0x2000 long, twice the size the release kept.
  KT_EXPECT_EQ(t, pci_grow_resource(db, 0, 0x1000, 0x1000), -EINVAL);
  KT_EXPECT_EQ(t, pci_assign_resource(db, 0), 0);
  KT_EXPECT_EQ(t, pci_grow_resource(db, 0, 0x1000, 0x2000), 0);
  KT_EXPECT_EQ(t, resource_size(&db->resource[0]), 0x2000u);
  fake_pci_end(&fk);
}

// A bridge with a 32-bit prefetchable window, a 64-bit prefetchable BAR behind it.
void t_prefetchable_64bit_placement(struct ktest *t) {
  fake_pci_begin(&fk);
  struct fake_fn *br = fake_fn_add(&fk, 0, PCI_DEVFN(1, 0), 0x1b36, 0x0001, 0x060400, 1);
  // Primary bus 0, secondary and subordinate bus 1: the function added on bus 1 below is found
  // behind this bridge.
  fake_bridge_buses(br, 0, 1, 1);
  // The window registers hold the top 12 address bits, and the limit covers its whole last
  // megabyte. Equal values of 0xe010 therefore give the 1 MiB window 0xe0100000-0xe01fffff.
  fake_poke(br, PCI_MEMORY_BASE, 2, 0xe010);
  fake_poke(br, PCI_MEMORY_LIMIT, 2, 0xe010);
  // The low four bits are zero, which declares a prefetchable window with 32-bit addressing only,
  // here 0xe0200000-0xe02fffff.
  fake_poke(br, PCI_PREF_MEMORY_BASE, 2, 0xe020);
  fake_poke(br, PCI_PREF_MEMORY_LIMIT, 2, 0xe020);
  // A base above its limit closes the I/O window.
  fake_poke(br, PCI_IO_BASE, 1, 0xf0);
  fake_poke(br, PCI_IO_LIMIT, 1, 0x00);
  struct fake_fn *fn = fake_fn_add(&fk, 1, PCI_DEVFN(0, 0), 0x8086, 0x1572, 0x020000, 0);
  // Flag bits 0xc mean 64-bit (0x4) and prefetchable (0x8). Address 0 leaves the BAR for
  // pci_assign_resource to place.
  fake_bar(fn, 0, 0x10000, 0xc, 0);
  KT_ASSERT_TRUE(t, fake_pci_scan(&fk, 0, false) != nullptr);
  struct pci_dev *bridge = fake_pci_dev(&fk, 0, PCI_DEVFN(1, 0)), *dev = fake_pci_dev(&fk, 1, 0);
  struct resource *pref = &bridge->resource[PCI_BRIDGE_RESOURCES + 2];
  KT_EXPECT_EQ(t, pref->start, 0xe0200000u);
  KT_EXPECT_FALSE(t, pref->flags & IORESOURCE_MEM_64);
  // Both windows are claimed before the BAR behind them is assigned, so that they have their own
  // place in the tree when a child range is put inside one.
  KT_EXPECT_EQ(t, pci_claim_resource(bridge, PCI_BRIDGE_RESOURCES + 1), 0);
  KT_EXPECT_EQ(t, pci_claim_resource(bridge, PCI_BRIDGE_RESOURCES + 2), 0);
  KT_EXPECT_TRUE(t, dev->resource[0].flags & IORESOURCE_MEM_64);
  KT_EXPECT_EQ(t, pci_assign_resource(dev, 0), 0);
  // Not the plain memory window: the prefetchable one, on the second try.
  KT_EXPECT_TRUE(t, dev->resource[0].parent == pref);
  // The low four bits of a memory BAR are flags, not address, and are masked off before comparing.
  KT_EXPECT_EQ(t, fake_read32(fn, PCI_BASE_ADDRESS_0) & ~0xfu, dev->resource[0].start);
  // A 64-bit BAR takes two registers. The window lies below 4 GiB, so the upper half must read 0.
  KT_EXPECT_EQ(t, fake_read32(fn, PCI_BASE_ADDRESS_0 + 4), 0u);
  // A non-prefetchable range is never held by a prefetchable window.
  struct resource plain = {0xe0200000u, 0xe0200fffu, "x", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
  // The range lies inside the prefetchable window and outside the plain one at
  // 0xe0100000-0xe01fffff, so no window on this bus may take it.
  KT_EXPECT_TRUE(t, pci_find_parent_resource(dev, &plain) == nullptr);
  fake_pci_end(&fk);
}

// Covers the path from resource to register: decoding is refused until the BARs are claimed, then
// ranges are changed by hand and written out with pci_write_bar.
void t_write_bar_and_decode(struct ktest *t) {
  fake_pci_begin(&fk);
  struct fake_fn *fn = fake_fn_add(&fk, 0, PCI_DEVFN(3, 0), 0x10ec, 0x8139, 0x020000, 0);
  // Flag bit 0 makes this an I/O BAR, so the test has one BAR for each of the two decoding bits in
  // the command register.
  fake_bar(fn, 0, 0x100, 1, 0x2000);
  fake_bar(fn, 1, 0x100, 0, 0xe0001000u);
  fake_bar(fn, PCI_ROM_RESOURCE, 0x10000, 0, 0xe0010000u);
  KT_ASSERT_TRUE(t, fake_pci_scan(&fk, 0, false) != nullptr);
  struct pci_dev *dev = fake_pci_dev(&fk, 0, PCI_DEVFN(3, 0));
  KT_EXPECT_EQ(t, fake_read32(fn, PCI_COMMAND) & 3, 0u);
  // Not claimed yet: decoding cannot be switched on.
  cap.start();
  // The mask 0x3 selects BARs 0 and 1. The ROM is not in it, so its state has no say in the
  // result.
  KT_EXPECT_EQ(t, pci_decode_enable(dev, 0x3), -EINVAL);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("can't enable device: BAR 0 [io  0x2000-0x20ff] not claimed"));
  KT_EXPECT_EQ(t, pci_claim_resource(dev, 0), 0);
  KT_EXPECT_EQ(t, pci_claim_resource(dev, 1), 0);
  cap.start();
  KT_EXPECT_EQ(t, pci_decode_enable(dev, 0x3), 0);
  cap.stop();
  // The command register gains bit 0 for the I/O BAR and bit 1 for the memory BAR, hence 0000 to
  // 0003.
  KT_EXPECT_TRUE(t, cap.has("enabling device (0000 -> 0003)"));
  KT_EXPECT_EQ(t, fake_read32(fn, PCI_COMMAND) & 3, 3u);
  // Moving the memory BAR rewrites it with its flag bits.
  release_resource(&dev->resource[1]);
  dev->resource[1].start = 0xe0002000u;
  dev->resource[1].end = 0xe00020ffu;
  pci_write_bar(dev, 1);
  KT_EXPECT_EQ(t, fake_read32(fn, PCI_BASE_ADDRESS_0 + 4), 0xe0002000u);
  // The ROM: written only while its decoding flag is set.
  pci_write_bar(dev, PCI_ROM_RESOURCE);
  KT_EXPECT_EQ(t, fake_read32(fn, PCI_ROM_ADDRESS), 0xe0010000u);
  KT_EXPECT_EQ(t, pci_enable_rom(dev), 0);
  // Bit 0 of the ROM register is its own decoding enable; the address bits stay as they were.
  KT_EXPECT_EQ(t, fake_read32(fn, PCI_ROM_ADDRESS), 0xe0010001u);
  pci_disable_rom(dev);
  KT_EXPECT_EQ(t, fake_read32(fn, PCI_ROM_ADDRESS), 0xe0010000u);
  // A BAR whose write does not stick is reported.
  fake_set_wmask(fn, PCI_BASE_ADDRESS_0 + 4, 0);
  dev->resource[1].start = 0xe0003000u;
  dev->resource[1].end = 0xe00030ffu;
  cap.start();
  pci_write_bar(dev, 1);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("BAR 1: error updating (0xe0003000 != 0xe0002000)"));
  fake_pci_end(&fk);
}

// Images in a buffer standing for a mapped ROM.
void put_image(u8 *rom, size_t off, u16 blocks, bool last) {
  rom[off] = 0x55;
  rom[off + 1] = 0xaa;
  rom[off + 0x18] = 0x40;
  rom[off + 0x19] = 0;
  u8 *pds = rom + off + 0x40;
  memcpy(pds, "PCIR", 4);
  // The length is little-endian and counts 512-byte blocks: 64 blocks are 32768 bytes.
  pds[0x10] = (u8)blocks;
  pds[0x11] = (u8)(blocks >> 8);
  // Bit 7 of the indicator byte ends the chain of images; without it the walk looks for another
  // image right after this one.
  pds[0x15] = last ? 0x80 : 0;
}

void t_rom_images(struct ktest *t) {
  // Only the name is set, for the messages; no bus or scan is involved. The name is allocated and
  // is freed at the end of the test along with the buffer.
  static struct pci_dev dev;
  dev_set_name(&dev.dev, "rom");
  // Zeroed memory holds no signature, so the walk can find only the images put there.
  u8 *rom = (u8 *)kzalloc(65536, GFP_KERNEL);
  KT_ASSERT_TRUE(t, rom != nullptr);
  // One 32 KiB image marked last in a 64 KiB ROM.
  put_image(rom, 0, 64, true);
  KT_EXPECT_EQ(t, pci_rom_image_size(&dev, rom, 65536), 32768u);
  // Two images: the walk covers both.
  put_image(rom, 0, 16, false);
  // The second image has to start exactly where the first ends, 16 * 512 = 8192. It adds 8 * 512 =
  // 4096, which makes 12288.
  put_image(rom, 8192, 8, true);
  KT_EXPECT_EQ(t, pci_rom_image_size(&dev, rom, 65536), 12288u);
  // The next image lacks its signature: the walk stops before it.
  rom[8192] = 0;
  cap.start();
  KT_EXPECT_EQ(t, pci_rom_image_size(&dev, rom, 65536), 8192u);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("No more image in the PCI ROM"));
  // A bad data structure, and pointers beyond the mapping.
  put_image(rom, 0, 16, true);
  // The signature is read as a little-endian 32-bit value, so "PCIR" appears as 0x52494350 and
  // "XXXX" as 0x58585858.
  memcpy(rom + 0x40, "XXXX", 4);
  cap.start();
  KT_EXPECT_EQ(t, pci_rom_image_size(&dev, rom, 65536), 0u);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("Invalid PCI ROM data signature: expecting 0x52494350, got 0x58585858"));
  // The previous case damaged the structure, so a valid image is put back first. That way only the
  // fault added next can cause the result.
  put_image(rom, 0, 16, true);
  // The pointer becomes 0xfff0, far beyond the 1024 bytes given as the mapping's size. The walk
  // has to notice this before reading the structure, and it counts no image.
  rom[0x18] = 0xf0;
  rom[0x19] = 0xff;
  KT_EXPECT_EQ(t, pci_rom_image_size(&dev, rom, 1024), 0u);
  // 0xffff blocks would be 33553920 bytes. The result is cut to the mapping's size, and although
  // the image is not marked last the walk goes no further.
  put_image(rom, 0, 0xffff, false);
  KT_EXPECT_EQ(t, pci_rom_image_size(&dev, rom, 65536), 65536u);
  // Only the low byte of the signature is cleared, so the 16-bit value reads 0xaa00.
  rom[0] = 0;
  cap.start();
  KT_EXPECT_EQ(t, pci_rom_image_size(&dev, rom, 65536), 0u);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("Invalid PCI ROM header signature: expecting 0xaa55, got 0xaa00"));
  kfree(rom);
  kfree(dev.dev.kobj.name);
}

void t_enhanced_allocation(struct ktest *t) {
  fake_pci_begin(&fk);
  struct fake_fn *fn = fake_fn_add(&fk, 0, PCI_DEVFN(6, 0), 0x177d, 0xa018, 0x020000, 0);
  // Room for the 4-byte capability header, three entries of 12 bytes and 4 bytes more. Entries
  // start at ea + 4, ea + 16 and ea + 28.
  u8 ea = fake_cap(fn, PCI_CAP_ID_EA, 4 + 3 * 12 + 4);
  fake_poke(fn, ea + PCI_EA_NUM_ENT, 1, 3);
  // BAR 0: memory, fixed at 0xe8000000, 64 KiB.
  fake_write32(fn, ea + 4, 0x80000002u | (0 << 4) | (0 << 8));
  fake_write32(fn, ea + 8, 0xe8000000u);
  // The low two bits are not part of the offset and count as ones: 0xfffc stands for 0xffff, so
  // the range ends at 0xe800ffff.
  fake_write32(fn, ea + 12, 0x0000fffcu);
  // BEI 7: unsupported.
  fake_write32(fn, ea + 16, 0x80000002u | (7 << 4) | (0 << 8));
  // A disabled entry.
  fake_write32(fn, ea + 28, 0x00000002u | (1 << 4));
  // The entries are read while the scan sets the device up, so the capture has to surround the
  // scan.
  cap.start();
  KT_ASSERT_TRUE(t, fake_pci_scan(&fk, 0, false) != nullptr);
  cap.stop();
  struct pci_dev *dev = fake_pci_dev(&fk, 0, PCI_DEVFN(6, 0));
  KT_EXPECT_EQ(t, dev->resource[0].start, 0xe8000000u);
  KT_EXPECT_EQ(t, dev->resource[0].end, 0xe800ffffu);
  KT_EXPECT_TRUE(t, dev->resource[0].flags & IORESOURCE_PCI_FIXED);
  KT_EXPECT_TRUE(t, cap.has("BAR 0: [mem 0xe8000000-0xe800ffff] (from Enhanced Allocation, properties 0x0)"));
  KT_EXPECT_TRUE(t, cap.has("Unsupported EA entry BEI: 7"));
  KT_EXPECT_EQ(t, dev->resource[1].flags, 0ul);
  // A fixed BAR is never moved.
  KT_EXPECT_EQ(t, pci_assign_resource(dev, 0), 0);
  KT_EXPECT_EQ(t, dev->resource[0].start, 0xe8000000u);
  fake_pci_end(&fk);
}

// Property rules of Enhanced Allocation entries: only a reserved primary
// property (8 to 252) gives way to the secondary one; defined properties
// that no BAR takes are refused by name; a range past 4 GiB is refused.
void t_ea_property_rules(struct ktest *t) {
  fake_pci_begin(&fk);
  struct fake_fn *fn = fake_fn_add(&fk, 0, PCI_DEVFN(6, 0), 0x177d, 0xa018, 0x020000, 0);
  u8 ea = fake_cap(fn, PCI_CAP_ID_EA, 4 + 4 * 12);
  fake_poke(fn, ea + PCI_EA_NUM_ENT, 1, 4);
  const struct {
    u32 dw0, base, max_offset;
  } entries[] = {
      {0x80000002u | (1 << 4) | (6 << 8) | (0 << 16), 0xe9000000u, 0x0000fffcu},     // primary 6: defined, no BAR
      {0x80000002u | (2 << 4) | (0x10 << 8) | (0 << 16), 0xea000000u, 0x0000fffcu},  // reserved primary: secondary
      {0x80000002u | (3 << 4) | (0 << 8), 0xf0000000u, 0x1ffffffcu},                 // runs past 4 GiB
      {0x80000002u | (8 << 4) | (5 << 8), 0xeb000000u, 0x0000fffcu},                 // the ROM with property 5
  };
  // Entry i starts at ea + 4 + 12 * i. For i = 3 the three words go to ea + 40, ea + 44 and ea +
  // 48.
  for (unsigned int i = 0; i < ARRAY_SIZE(entries); i++) {
    fake_write32(fn, ea + 4 + 12 * i, entries[i].dw0);
    fake_write32(fn, ea + 8 + 12 * i, entries[i].base);
    fake_write32(fn, ea + 12 + 12 * i, entries[i].max_offset);
  }
  cap.start();
  KT_ASSERT_TRUE(t, fake_pci_scan(&fk, 0, false) != nullptr);
  cap.stop();
  struct pci_dev *dev = fake_pci_dev(&fk, 0, PCI_DEVFN(6, 0));
  // The secondary property is 0, plain memory, and would have been usable, but a defined primary
  // is not replaced by it.
  KT_EXPECT_EQ(t, dev->resource[1].flags, 0ul);
  KT_EXPECT_TRUE(t, cap.has("Unsupported EA entry BEI: 1"));
  // Primary 0x10 is 16, inside 8 to 252, so the secondary property 0 decides and the BAR becomes
  // fixed memory.
  KT_EXPECT_EQ(t, dev->resource[2].start, 0xea000000u);
  KT_EXPECT_TRUE(t, dev->resource[2].flags & IORESOURCE_PCI_FIXED);
  // 0xf0000000 + 0x1fffffff is 0x10fffffff, which does not fit in 32 bits, so the BAR gets no
  // range.
  KT_EXPECT_EQ(t, dev->resource[3].flags, 0ul);
  KT_EXPECT_TRUE(t, cap.has("EA Entry crosses address boundary"));
  // BEI 8 is the ROM, a valid target, so the message names the property and not the BEI.
  KT_EXPECT_TRUE(t, cap.has("Unsupported EA properties: 0x5"));
  KT_EXPECT_FALSE(t, dev->resource[PCI_ROM_RESOURCE].flags & IORESOURCE_PCI_FIXED);
  fake_pci_end(&fk);
}

void t_alignment_request(struct ktest *t) {
  // The request text is global and read during scans, so the old pointer is put back at the end;
  // otherwise later tests would see these requests.
  const char *saved = pci_alignment_request_text;
  static char text[64];
  // Entries are separated by semicolons, each with an optional order before the @. The first form
  // matches vendor and device numbers, the second the path of a single function.
  strlcpy(text, "4096@pci:abcd:0001;12@0099:00:08.0", sizeof(text));
  // Only the pointer is stored. Each later strlcpy into text therefore changes the request in
  // force at once, which is also why the buffer is static.
  pci_alignment_request_text = text;
  fake_pci_begin(&fk);
  struct fake_fn *a = fake_fn_add(&fk, 0, PCI_DEVFN(7, 0), 0xabcd, 0x0001, 0x020000, 0);
  fake_bar(a, 0, 0x100, 0, 0xe0000100u);
  fake_bar(a, 1, 0x10000, 0, 0xe0010000u);
  struct fake_fn *b = fake_fn_add(&fk, 0, PCI_DEVFN(8, 0), 0xabcd, 0x0002, 0x020000, 0);
  fake_bar(b, 0, 0x100, 0, 0xe0000200u);
  struct fake_fn *host = fake_fn_add(&fk, 0, PCI_DEVFN(0, 0), 0xabcd, 0x0003, 0x060000, 0);
  (void)host;
  cap.start();
  KT_ASSERT_TRUE(t, fake_pci_scan(&fk, 0, false) != nullptr);
  cap.stop();
  // The order prefix 4096 is refused and 12 (4 KiB) used.
  KT_EXPECT_TRUE(t, cap.has("PCI: Invalid requested alignment (order 4096)"));
  struct pci_dev *da = fake_pci_dev(&fk, 0, PCI_DEVFN(7, 0)), *db = fake_pci_dev(&fk, 0, PCI_DEVFN(8, 0));
  KT_EXPECT_TRUE(t, cap.has("0099:00:07.0: BAR0 [mem 0xe0000100-0xe00001ff]: requesting alignment to 0x1000"));
  // BAR 0 grew from 0x100 to 0x1000 bytes and lost its address. Since a BAR is aligned to its
  // size, the next assignment gives it the 4 KiB alignment asked for.
  KT_EXPECT_EQ(t, da->resource[0].start, 0u);
  KT_EXPECT_EQ(t, da->resource[0].end, 0xfffu);
  KT_EXPECT_TRUE(t, da->resource[0].flags & IORESOURCE_UNSET);
  // Larger BARs keep their range.
  KT_EXPECT_EQ(t, da->resource[1].start, 0xe0010000u);
  // BAR 0 has no address at this point, so memory decoding must be off.
  KT_EXPECT_FALSE(t, fake_read32(a, PCI_COMMAND) & PCI_COMMAND_MEMORY);
  // The path entry matches the second function.
  KT_EXPECT_EQ(t, db->resource[0].end, 0xfffu);
  // A host bridge is left alone (it matches the vendor entry too).
  strlcpy(text, "pci:abcd:0003", sizeof(text));
  // A device built outside the scan lets the request be applied by a direct call with new text. It
  // is freed by hand before the bus goes away.
  struct pci_dev *bare = fake_bare_dev(&fk, fake_fn_find(&fk, 0, 0));
  cap.start();
  pci_apply_alignment_request(bare);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("Can't reassign resources to host bridge"));
  fake_bare_dev_free(bare);
  // A syntax error stops the list.
  strlcpy(text, "pci:zz", sizeof(text));
  bare = fake_bare_dev(&fk, a);
  cap.start();
  pci_apply_alignment_request(bare);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("PCI: Can't parse resource_alignment parameter: pci:zz"));
  fake_bare_dev_free(bare);
  fake_pci_end(&fk);
  pci_alignment_request_text = saved;
}

u8 routed_pin;
// Routes slot 5 to interrupt 11 and answers -1, no route, for every other slot. The pin is
// recorded so that the test can see what the router passed in.
int map_irq(const struct pci_dev *, u8 slot, u8 pin) {
  routed_pin = pin;
  return slot == 5 ? 11 : -1;
}

// The bus file "resource_alignment" shows the requests in force and
// replaces them for the functions found afterwards.
ssize_t bus_file(const char *name, int flags, char *buf, size_t len) {
  static bool mounted;
  if (!mounted) {
    init_mkdir("/kt-sys", 0755);
    int m = init_mount("sysfs", "/kt-sys", "sysfs", 0, nullptr);
    // An existing mount (-EBUSY) is good enough. After any other error the flag stays false, so
    // the next call tries again and the open below reports the trouble.
    mounted = !m || m == -EBUSY;
  }
  char path[64];
  scnprintf(path, sizeof(path), "/kt-sys/bus/pci/%s", name);
  struct file *f = filp_open(path, flags, 0);
  if (IS_ERR(f)) return PTR_ERR(f);
  loff_t pos = 0;
  ssize_t n = flags == O_RDONLY ? kernel_read(f, buf, len, &pos) : kernel_write(f, buf, len, &pos);
  filp_close(f, nullptr);
  return n;
}

void t_alignment_request_file(struct ktest *t) {
  const char *saved = pci_alignment_request_text;
  static char text[300];
  strlcpy(text, "12@0099:00:09.0\n", sizeof(text));
  // The write reports all its bytes as taken, newline included, but the stored text has no
  // newline, as the comparison with pci_alignment_request_text further down shows.
  KT_EXPECT_EQ(t, bus_file("resource_alignment", O_WRONLY, text, strlen(text)), (ssize_t)strlen(text));
  static char shown[64];
  memset(shown, 0, sizeof(shown));
  // The 15 characters of the request plus a newline added on reading make 16. One byte of the
  // buffer is held back so that the text stays terminated for the string comparison.
  KT_EXPECT_EQ(t, bus_file("resource_alignment", O_RDONLY, shown, sizeof(shown) - 1), 16);
  KT_EXPECT_STREQ(t, shown, "12@0099:00:09.0\n");
  fake_pci_begin(&fk);
  struct fake_fn *a = fake_fn_add(&fk, 0, PCI_DEVFN(9, 0), 0xabcd, 0x0009, 0x020000, 0);
  fake_bar(a, 0, 0x100, 0, 0xe0000100u);
  KT_ASSERT_TRUE(t, fake_pci_scan(&fk, 0, false) != nullptr);
  struct pci_dev *da = fake_pci_dev(&fk, 0, PCI_DEVFN(9, 0));
  // The request written through the file acts on this later scan: order 12 raises the 0x100-byte
  // BAR to 0x1000.
  KT_EXPECT_EQ(t, resource_size(&da->resource[0]), 0x1000u);
  fake_pci_end(&fk);
  // Too long a list is refused and the one in force kept.
  memset(text, '1', 290);
  text[290] = 0;
  // A list of 290 characters is refused as a whole, not cut short.
  KT_EXPECT_EQ(t, bus_file("resource_alignment", O_WRONLY, text, 290), (ssize_t)-EINVAL);
  KT_EXPECT_STREQ(t, pci_alignment_request_text, "12@0099:00:09.0");
  // A signed order is no order prefix: the entry does not parse and no
  // BAR changes.
  strlcpy(text, "-4@0099:00:09.0", sizeof(text));
  // The write succeeds because storing does not check the syntax. The entry is parsed only when a
  // device is set up, which is where the message below comes from.
  KT_EXPECT_EQ(t, bus_file("resource_alignment", O_WRONLY, text, strlen(text)), (ssize_t)strlen(text));
  fake_pci_begin(&fk);
  a = fake_fn_add(&fk, 0, PCI_DEVFN(9, 0), 0xabcd, 0x0009, 0x020000, 0);
  fake_bar(a, 0, 0x100, 0, 0xe0000100u);
  cap.start();
  KT_ASSERT_TRUE(t, fake_pci_scan(&fk, 0, false) != nullptr);
  cap.stop();
  da = fake_pci_dev(&fk, 0, PCI_DEVFN(9, 0));
  KT_EXPECT_EQ(t, resource_size(&da->resource[0]), 0x100u);
  KT_EXPECT_TRUE(t, cap.has("PCI: Can't parse resource_alignment parameter: -4@0099:00:09.0"));
  fake_pci_end(&fk);
  // A lone newline empties the list, and reading it back gives just the newline.
  KT_EXPECT_EQ(t, bus_file("resource_alignment", O_WRONLY, (char *)"\n", 1), 1);
  memset(shown, 0, sizeof(shown));
  KT_EXPECT_EQ(t, bus_file("resource_alignment", O_RDONLY, shown, sizeof(shown) - 1), 1);
  pci_alignment_request_text = saved;
}

void t_legacy_irq_routing(struct ktest *t) {
  fake_pci_begin(&fk);
  struct fake_fn *fn = fake_fn_add(&fk, 0, PCI_DEVFN(5, 0), 0x1234, 0x11e8, 0x00ff00, 0);
  fake_poke(fn, PCI_INTERRUPT_PIN, 1, 7);
  struct fake_fn *other = fake_fn_add(&fk, 0, PCI_DEVFN(6, 0), 0x1234, 0x11e8, 0x00ff00, 0);
  fake_poke(other, PCI_INTERRUPT_PIN, 1, 1);
  fake_poke(other, PCI_INTERRUPT_LINE, 1, 9);
  KT_ASSERT_TRUE(t, fake_pci_scan(&fk, 0, false) != nullptr);
  struct pci_dev *dev = fake_pci_dev(&fk, 0, PCI_DEVFN(5, 0)), *dev2 = fake_pci_dev(&fk, 0, PCI_DEVFN(6, 0));
  // Without a map the line stays as firmware left it.
  pci_route_legacy_irq(dev2);
  KT_EXPECT_EQ(t, dev2->irq, 9u);
  struct pci_host_bridge *host = pci_find_host_bridge(fk.root);
  host->irq_map = map_irq;
  // The function sits on the root bus with no bridge in between, so swizzling leaves its pin
  // unchanged and map_irq sees pin 1.
  host->pin_swizzle = pci_common_swizzle;
  // A pin register of 7 counts as INTA.
  pci_route_legacy_irq(dev);
  KT_EXPECT_EQ(t, routed_pin, 1);
  KT_EXPECT_EQ(t, dev->irq, 11u);
  KT_EXPECT_EQ(t, fake_read32(fn, PCI_INTERRUPT_LINE) & 0xff, 11u);
  // No route: 0, written too.
  pci_route_legacy_irq(dev2);
  KT_EXPECT_EQ(t, dev2->irq, 0u);
  KT_EXPECT_EQ(t, fake_read32(other, PCI_INTERRUPT_LINE) & 0xff, 0u);
  host->irq_map = nullptr;
  host->pin_swizzle = nullptr;
  fake_pci_end(&fk);
}

// Works on a bare device without a scan, so each register starts from what the test puts there.
// The two global settings it changes are saved and put back.
void t_command_helpers(struct ktest *t) {
  fake_pci_begin(&fk);
  struct fake_fn *fn = fake_fn_add(&fk, 0, PCI_DEVFN(9, 0), 0x1234, 0x0009, 0x020000, 0);
  struct pci_dev *dev = fake_bare_dev(&fk, fn);
  u8 max_lat = pci_max_latency_timer;
  // A timer of 0 becomes 64, or the maximum if that is smaller (32 in the fourth row). A timer of
  // 16 is kept, and one above the maximum is cut to it, as with 200 and 150.
  static const struct {
    u8 max, before, after;
  } lat[] = {{255, 0, 64}, {255, 200, 200}, {150, 200, 150}, {32, 0, 32}, {255, 16, 16}};
  for (const auto &c : lat) {
    pci_max_latency_timer = c.max;
    fake_poke(fn, PCI_LATENCY_TIMER, 1, c.before);
    pci_set_master(dev);
    // The word at 0x0c holds the cache line size in its lowest byte and the latency timer in the
    // next, hence the shift by 8.
    KT_EXPECT_EQ(t, (fake_read32(fn, 0x0c) >> 8) & 0xff, (u32)c.after);
  }
  pci_max_latency_timer = max_lat;
  KT_EXPECT_TRUE(t, fake_read32(fn, PCI_COMMAND) & PCI_COMMAND_MASTER);
  pci_clear_master(dev);
  KT_EXPECT_FALSE(t, fake_read32(fn, PCI_COMMAND) & PCI_COMMAND_MASTER);
  // No interrupt pending: nothing is masked and nothing written.
  int writes = fn->writes;
  KT_EXPECT_FALSE(t, pci_check_and_mask_intx(dev));
  KT_EXPECT_EQ(t, fn->writes, writes);
  // Unmasking answers true when no interrupt is pending; masking answers true when one was.
  KT_EXPECT_TRUE(t, pci_check_and_unmask_intx(dev));
  // cfg[1] is the word at offset 4, with Command in the low half and Status in the high half.
  // Setting the bit in the array makes the device look as if it were raising its interrupt.
  fn->cfg[1] |= (u32)PCI_STATUS_INTERRUPT << 16;
  KT_EXPECT_TRUE(t, pci_check_and_mask_intx(dev));
  KT_EXPECT_TRUE(t, fake_read32(fn, PCI_COMMAND) & PCI_COMMAND_INTX_DISABLE);
  // The interrupt is still pending, so unmasking is refused and INTx stays disabled. pci_intx does
  // not look at Status and enables it regardless.
  KT_EXPECT_FALSE(t, pci_check_and_unmask_intx(dev));
  pci_intx(dev, 1);
  KT_EXPECT_FALSE(t, fake_read32(fn, PCI_COMMAND) & PCI_COMMAND_INTX_DISABLE);
  // Error bits of Status are cleared by writing them back.
  fake_set_wmask(fn, PCI_COMMAND, 0xffffffffu);
  // 0x8000 is an error bit, detected parity error, while 0x0010 only announces a capability list.
  // Just the first may be returned.
  fn->cfg[1] = (0x8000u | 0x0010u) << 16;
  KT_EXPECT_EQ(t, pci_status_get_and_clear_errors(dev), 0x8000);
  // Cache-line size and memory-write-and-invalidate.
  u8 units = pci_cache_line_units;
  // With no line size known there is nothing to program, and memory-write-and-invalidate cannot be
  // switched on.
  pci_cache_line_units = 0;
  KT_EXPECT_EQ(t, pci_set_mwi(dev), -EINVAL);
  // The size is counted in 4-byte units: 16 units are the 64 bytes named in the message further
  // down.
  pci_cache_line_units = 16;
  KT_EXPECT_EQ(t, pci_set_mwi(dev), 0);
  KT_EXPECT_TRUE(t, fake_read32(fn, PCI_COMMAND) & PCI_COMMAND_INVALIDATE);
  KT_EXPECT_EQ(t, fake_read32(fn, 0x0c) & 0xff, 16u);
  // Only the latency byte stays writable, so the line size cannot become 16 and the call has to
  // report that.
  fake_set_wmask(fn, 0x0c, 0xff00);
  fake_poke(fn, PCI_CACHE_LINE_SIZE, 1, 8);
  cap.start();
  KT_EXPECT_EQ(t, pci_set_cacheline_size(dev), -EINVAL);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("cache line size of 64 is not supported"));
  pci_clear_mwi(dev);
  KT_EXPECT_FALSE(t, fake_read32(fn, PCI_COMMAND) & PCI_COMMAND_INVALIDATE);
  pci_cache_line_units = units;
  // The managed variant fails on this device, which the test never enabled through a managed call.
  KT_EXPECT_EQ(t, pcim_set_mwi(dev), -ENOMEM);
  fake_bare_dev_free(dev);
  fake_pci_end(&fk);
}

// A test runs only if it is listed here, since the suite is built from this table.
const struct ktest_case cases[] = {
    KTEST_CASE(t_claims),        KTEST_CASE(t_prefetchable_64bit_placement), KTEST_CASE(t_write_bar_and_decode),
    KTEST_CASE(t_rom_images),    KTEST_CASE(t_enhanced_allocation),          KTEST_CASE(t_ea_property_rules), KTEST_CASE(t_alignment_request),
    KTEST_CASE(t_alignment_request_file),
    KTEST_CASE(t_legacy_irq_routing), KTEST_CASE(t_command_helpers),
};

} // namespace

KTEST_SUITE(pci_resource, cases);
