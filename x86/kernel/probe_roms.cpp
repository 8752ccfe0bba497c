// Option ROMs the firmware left below 1 MiB: the video, adapter, extension
// and system ROMs found at boot and registered as busy read-only memory,
// and the adapter ROM that belongs to a PCI device.
#include "nolvo/kernel.h"
#include "nolvo/export.h"
#include "nolvo/io.h"
#include "nolvo/ioport.h"
#include "nolvo/mm.h"
#include "nolvo/pci.h"
#include "nolvo/x86/pgtable.h"
#include "nolvo/x86/probe_roms.h"

// Finds the option ROMs in low memory and later picks the one that belongs to a PCI device. The
// boot scan fills boot_roms with the ranges it accepts and claims them in the memory resource
// tree; the PCI functions then search the adapter entries of that same set, so they find nothing
// until the scan has run. ROM bytes are read through a window pointer to which the physical
// address is added, with faults turned into failures.
#define ROM_FLAGS (IORESOURCE_BUSY | 0x4000 | IORESOURCE_MEM)

static struct option_rom_set boot_roms;

void option_rom_set_init(struct option_rom_set *set) {
  *set = {};
  set->video = {0xc0000, 0xc7fff, "Video ROM", ROM_FLAGS, 0, nullptr, nullptr, nullptr};
  // An end of 0 marks an unused entry, and x86_find_oprom stops at the first one.
  for (auto &a : set->adapter) a = {0xc8000, 0, "Adapter ROM", ROM_FLAGS, 0, nullptr, nullptr, nullptr};
  set->extension = {0xe0000, 0xeffff, "Extension ROM", ROM_FLAGS, 0, nullptr, nullptr, nullptr};
  set->system = {0xf0000, 0xfffff, "System ROM", ROM_FLAGS, 0, nullptr, nullptr, nullptr};
}

// Reads that fault count as failures: the legacy area may hold holes.
static bool rom_read(const u8 *window, unsigned long phys, void *dst, size_t n) {
  return copy_from_kernel_nofault(dst, window + phys, n) == 0;
}

static bool romsignature(const u8 *window, unsigned long phys) {
  u16 sig;
  return rom_read(window, phys, &sig, 2) && sig == 0xaa55;
}

// The bytes of a valid ROM add up to 0 modulo 256; a read that fails partway counts as a bad sum.
static bool romchecksum(const u8 *window, unsigned long phys, unsigned long length) {
  u8 sum = 0, chunk[64];
  for (unsigned long off = 0; off < length; off += sizeof(chunk)) {
    size_t n = min((unsigned long)sizeof(chunk), length - off);
    if (!rom_read(window, phys + off, chunk, n)) return false;
    for (size_t i = 0; i < n; i++) sum = (u8)(sum + chunk[i]);
  }
  return sum == 0;
}

static unsigned long rom_length(const u8 *window, unsigned long phys) {
  u8 len = 0;
  // The length byte counts 512-byte units, so 0x40 means 32768 bytes; 0 stands for a failed read
  // as well as an empty ROM.
  return rom_read(window, phys + 2, &len, 1) ? (unsigned long)len * 512 : 0;
}

static void claim(struct resource *r, bool do_claim) {
  if (do_claim) request_resource(&iomem_resource, r);
}

void x86_option_roms_scan(struct option_rom_set *set, const u8 *window, bool do_claim) {
  unsigned long start, length, upper;
  // The video ROM: the first signature in 2 KiB steps below the adapters.
  for (start = set->video.start; start < set->adapter[0].start; start += 2048) {
    if (!romsignature(window, start)) continue;
    set->video.start = start;
    length = rom_length(window, start);
    // A ROM with a bad length or checksum is still claimed, but keeps the default end of 0xc7fff.
    if (length && romchecksum(window, start, length)) set->video.end = start + length - 1;
    claim(&set->video, do_claim);
    break;
  }
  // A video ROM of 64 KiB at 0xc0000 ends at 0xcffff, so the adapter search starts at 0xd0000; a
  // shorter one still leaves it at 0xc8000.
  start = ALIGN_UP((unsigned long)set->video.end + 1, 2048ul);
  if (start < 0xc8000) start = 0xc8000;

  claim(&set->system, do_claim);
  upper = set->system.start;
  // The extension ROM has no length byte to go by: the checksum must hold over the whole 64 KiB.
  // If it does, adapters must end below it, otherwise below the system ROM.
  if (romsignature(window, set->extension.start) &&
      romchecksum(window, set->extension.start, set->extension.end - set->extension.start + 1)) {
    claim(&set->extension, do_claim);
    upper = set->extension.start;
  }

  unsigned int i = 0;
  for (; i < ARRAY_SIZE(set->adapter) && start < upper; start += 2048) {
    if (!romsignature(window, start)) continue;
    length = rom_length(window, start);
    // All three tests must pass before an entry is used, so the adapter array fills without gaps.
    if (!length || start + length > upper || !romchecksum(window, start, length)) continue;
    set->adapter[i].start = start;
    set->adapter[i].end = start + length - 1;
    claim(&set->adapter[i], do_claim);
    // The step in the loop head moves on from the ROM's last 2 KiB block: one of 0x1200 bytes at
    // 0xc8000 ends at 0xc91ff, start becomes 0xc9000, and the next place tried is 0xc9800.
    start = ALIGN_DOWN((unsigned long)set->adapter[i++].end, 2048ul);
  }
}

void probe_option_roms(void) {
  option_rom_set_init(&boot_roms);
  x86_option_roms_scan(&boot_roms, (const u8 *)__va(0ul), true);
}

// ---- the ROM of a device -----------------------------------------------------------

static bool ids_match(const struct pci_dev *dev, u16 vendor, u16 device) {
  // The device's own numbers come first; failing that, an entry in its driver's table will do,
  // since a ROM may carry the numbers of a related device. A vendor of 0 ends the table.
  if (dev->vendor == vendor && dev->device == device) return true;
  const struct pci_driver_record *drv = pci_dev_driver(dev);
  if (!drv || !drv->id_table) return false;
  for (const struct pci_id_entry *id = drv->id_table; id->vendor; id++)
    if (id->vendor == vendor && id->device == device) return true;
  return false;
}

static bool rom_belongs(const u8 *window, const struct resource *rom, const struct pci_dev *dev) {
  unsigned long base = (unsigned long)rom->start;
  u16 pcids, vendor, device, list;
  u8 rev;
  if (!rom_read(window, base + 0x18, &pcids, 2)) return false;
  // The word at 0x18 is an offset from the ROM's start to its PCI data structure, where the vendor
  // and device numbers are.
  unsigned long ds = base + pcids;
  if (!rom_read(window, ds + 4, &vendor, 2) || !rom_read(window, ds + 6, &device, 2)) return false;
  if (ids_match(dev, vendor, device)) return true;
  if (!rom_read(window, ds + 0x0c, &rev, 1) || !rom_read(window, ds + 8, &list, 2)) return false;
  // Only revisions above 2 are taken to have a device list, and an offset of 0 means there is
  // none.
  if (rev <= 2 || !list) return false;
  // The list offset counts from the data structure, not from the ROM's start; the walk ends at a
  // match, a zero entry or a failed read.
  for (unsigned long p = ds + list;; p += 2) {
    if (!rom_read(window, p, &device, 2)) return false;
    if (!device) return false;
    if (ids_match(dev, vendor, device)) return true;
  }
}

const struct resource *x86_find_oprom(const struct option_rom_set *set, const u8 *window, const struct pci_dev *dev) {
  for (const struct resource &r : set->adapter) {
    if (!r.end) break;
    if (rom_belongs(window, &r, dev)) return &r;
  }
  return nullptr;
}

void *pci_map_biosrom(struct pci_dev *dev) {
  const struct resource *r = x86_find_oprom(&boot_roms, (const u8 *)__va(0ul), dev);
  // Null when no ROM matches or the mapping fails; the caller gives a mapping back with
  // pci_unmap_biosrom.
  return r ? ioremap((u64)r->start, (unsigned long)(r->end - r->start + 1)) : nullptr;
}
EXPORT_SYMBOL(pci_map_biosrom);

void pci_unmap_biosrom(void *image) { iounmap(image); }
EXPORT_SYMBOL(pci_unmap_biosrom);

size_t pci_biosrom_size(struct pci_dev *dev) {
  const struct resource *r = x86_find_oprom(&boot_roms, (const u8 *)__va(0ul), dev);
  // The end is inclusive, hence the 1: 0xc8000 to 0xc91ff is 0x1200 bytes.
  return r ? (size_t)(r->end - r->start + 1) : 0;
}
EXPORT_SYMBOL(pci_biosrom_size);
