// The made-up PCI hierarchy of the PCI tests, and its functions with
// behaviour for driver tests.
#include "nolvo/kernel.h"
#include "nolvo/errno.h"
#include "nolvo/irq.h"
#include "nolvo/irqdesc.h"
#include "nolvo/jiffies.h"
#include "nolvo/mm_types.h"
#include "nolvo/spinlock.h"
#include "nolvo/x86/pgtable.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "fake_pci.h"
#include "../pci_internal.h"

// Answers configuration accesses for made-up functions from arrays in memory and gives such
// functions BARs, DMA lookup and an interrupt for driver tests. A hierarchy is begun, filled with
// functions and their capabilities, then scanned; the PCI core's accesses come in through
// fake_read and fake_write, which get from the bus back to the fake_pci around its sysdata and
// look the function up by bus and devfn. The register helpers change the same arrays directly,
// past write masks, hooks and counters. A fake_device sits on top of one function and must be
// ended before the hierarchy, which frees the functions.
static struct fake_pci *fake_of(struct pci_bus *bus) {
  return container_of((struct pci_sysdata *)bus->host_sysdata, struct fake_pci, sysdata);
}

// A function whose present flag is off stays in the table but is not found, so a test can make it
// appear and vanish without freeing it.
struct fake_fn *fake_fn_find(struct fake_pci *f, u8 bus, u8 devfn) {
  for (int i = 0; i < f->nfns; i++)
    if (f->fns[i]->present && f->fns[i]->bus == bus && f->fns[i]->devfn == devfn) return f->fns[i];
  return nullptr;
}

// Size 1 gives 0xff and size 2 gives 0xffff; size 4 is a case of its own because shifting a 32-bit
// value by 32 is undefined.
static inline u32 size_mask(int size) { return size == 4 ? 0xffffffffu : (1u << (size * 8)) - 1; }

static int fake_read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val) {
  struct fake_pci *f = fake_of(bus);
  f->total_reads++;
  struct fake_fn *fn = fake_fn_find(f, bus->number, (u8)devfn);
  // An absent function is not an error: the read succeeds with all ones, as on a real bus, and
  // only the hierarchy's total counts it.
  if (!fn) {
    *val = size_mask(size);
    return 0;
  }
  if (where >= 256 && !fn->ext) {
    *val = size_mask(size);
    return -EINVAL;
  }
  fn->reads++;
  if (size == 1) fn->byte_reads++;
  // The callback runs before the dword is fetched, so a value it stores in cfg is the one this
  // read returns.
  if (fn->on_read) fn->on_read(fn, where, size);
  u32 d = fn->cfg[where / 4];
  // Only the vendor half is replaced: until the tick passes, ids 0x00771b36 read as 0x00770001,
  // and a 2-byte read at offset 2 still gives the device id.
  if (where < 4 && fn->crs_until && time_before(jiffies, fn->crs_until)) d = (d & 0xffff0000u) | 0x0001;
  *val = (d >> ((where & 3) * 8)) & size_mask(size);
  return 0;
}

static int fake_write(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 v) {
  struct fake_pci *f = fake_of(bus);
  f->total_writes++;
  struct fake_fn *fn = fake_fn_find(f, bus->number, (u8)devfn);
  if (!fn) return 0;
  if (where >= 256 && !fn->ext) return -EINVAL;
  fn->writes++;
  // The hook sees the raw value while cfg still holds the old contents; on_write below runs after
  // the merge and sees the new ones.
  if (f->write_hook) f->write_hook(fn, where, size, v);
  int shift = (where & 3) * 8;
  // Only bits both covered by the access and writable change. A byte write of 0x12 at offset 5 has
  // shift 8 and mask 0xff00, so it replaces the command register's upper byte alone.
  u32 m = (size_mask(size) << shift) & fn->wmask[where / 4];
  fn->cfg[where / 4] = (fn->cfg[where / 4] & ~m) | ((v << shift) & m);
  if (fn->on_write) fn->on_write(fn, where, size);
  return 0;
}

void fake_pci_end(struct fake_pci *f);

// Reads root and nfns before clearing them, so the structure must be zeroed, as static storage is,
// before its first use.
void fake_pci_begin(struct fake_pci *f) {
  // A case that stopped half-way leaves its hierarchy behind.
  if (f->root || f->nfns) fake_pci_end(f);
  memset(f, 0, sizeof(*f));
  f->sysdata.domain = FAKE_DOMAIN;
  f->sysdata.node = -1;
  f->ops.read = fake_read;
  f->ops.write = fake_write;
  f->io_window = {0x1000, 0xffff, "fake io", IORESOURCE_IO, 0, nullptr, nullptr, nullptr};
  f->mem_window = {0xe0000000u, 0xefffffffu, "fake mem", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
}

void fake_pci_end(struct fake_pci *f) {
  if (f->root) {
    // The bridge is found while the root bus still exists, as the lookup starts from that bus; its
    // reference is dropped after the bus is removed.
    struct pci_host_bridge *host = pci_find_host_bridge(f->root);
    pci_stop_root_bus(f->root);
    pci_remove_root_bus(f->root);
    put_device(&host->dev);
    f->root = nullptr;
  }
  // Functions are freed after the buses, because a configuration access made during removal still
  // looks them up in this table.
  for (int i = 0; i < f->nfns; i++) kfree(f->fns[i]);
  f->nfns = 0;
}

// Returns null when the table is full or memory runs out. The hierarchy owns the function and
// frees it in fake_pci_end.
struct fake_fn *fake_fn_add(struct fake_pci *f, u8 bus, u8 devfn, u16 vendor, u16 device, u32 class_code, u8 hdr) {
  if (f->nfns >= FAKE_MAX_FNS) return nullptr;
  struct fake_fn *fn = (struct fake_fn *)kzalloc(sizeof(*fn), GFP_KERNEL);
  if (!fn) return nullptr;
  fn->present = true;
  fn->bus = bus;
  fn->devfn = devfn;
  for (u32 &m : fn->wmask) m = 0xffffffffu;
  fn->wmask[0] = 0;           // ids
  fn->wmask[1] = 0x0000ffffu; // command; status reads as set
  fn->wmask[2] = 0;           // class and revision
  fn->wmask[3] = 0x0000ffffu; // cache-line size and latency timer
  fn->cfg[0] = (u32)device << 16 | vendor;
  // The class fills the upper 24 bits above revision 1: class 0x010802 gives 0x01080201.
  fn->cfg[2] = class_code << 8 | 0x01;
  fn->cfg[3] = (u32)hdr << 16;
  // Unimplemented BARs read back 0 (six on a function, two on a bridge,
  // one on a CardBus bridge, whose bus numbers follow them).
  int bars = (hdr & 0x7f) == PCI_HEADER_TYPE_BRIDGE ? 2 : (hdr & 0x7f) == PCI_HEADER_TYPE_CARDBUS ? 1 : 6;
  for (int i = 0; i < bars; i++) fn->wmask[(PCI_BASE_ADDRESS_0 >> 2) + i] = 0;
  // On a bridge this offset holds the upper halves of the I/O window, not a ROM BAR, so it is
  // writable there; a bridge's ROM BAR lies at PCI_ROM_ADDRESS1.
  fn->wmask[PCI_ROM_ADDRESS >> 2] = (hdr & 0x7f) == PCI_HEADER_TYPE_BRIDGE ? 0xffffffffu : 0;
  if ((hdr & 0x7f) == PCI_HEADER_TYPE_BRIDGE) fn->wmask[PCI_ROM_ADDRESS1 >> 2] = 0;
  // Capabilities start just after the 64-byte standard header, extended ones at the start of
  // extended space.
  fn->next_cap = 0x40;
  fn->next_ext_cap = 0x100;
  f->fns[f->nfns++] = fn;
  return fn;
}

// Returns the whole dword that holds `where`, so for an offset such as 6 the caller shifts the
// result itself.
u32 fake_read32(struct fake_fn *fn, int where) { return fn->cfg[where / 4]; }
void fake_write32(struct fake_fn *fn, int where, u32 v) { fn->cfg[where / 4] = v; }

void fake_poke(struct fake_fn *fn, int where, int size, u32 v) {
  int shift = (where & 3) * 8;
  u32 m = size_mask(size) << shift;
  fn->cfg[where / 4] = (fn->cfg[where / 4] & ~m) | ((v << shift) & m);
}

void fake_set_wmask(struct fake_fn *fn, int where, u32 mask) { fn->wmask[where / 4] = mask; }

void fake_bar(struct fake_fn *fn, int index, u32 size, u32 low_bits, u32 addr) {
  bool bridge = (fake_read32(fn, 0x0c) >> 16 & 0x7f) == PCI_HEADER_TYPE_BRIDGE;
  if (index == PCI_ROM_RESOURCE) {
    int reg = bridge ? PCI_ROM_ADDRESS1 : PCI_ROM_ADDRESS;
    // The enable bit is made writable besides the address bits, so that code under test can switch
    // ROM decoding on.
    fn->wmask[reg / 4] = ~(size - 1) | PCI_ROM_ADDRESS_ENABLE;
    fn->cfg[reg / 4] = addr | low_bits;
    return;
  }
  int reg = PCI_BASE_ADDRESS_0 + 4 * index;
  u32 keep = (low_bits & 1) ? 0x3 : 0xf;
  // Sizing works through this mask: with 0x4000 bytes of memory it is 0xffffc000, so writing all
  // ones reads back 0xffffc000 plus the type bits, which no write changes.
  fn->wmask[reg / 4] = ~(size - 1) & ~keep;
  fn->cfg[reg / 4] = (addr & ~keep) | low_bits;
  if (!(low_bits & 1) && (low_bits & 0x6) == 0x4) {
    // A 64-bit BAR also takes the next slot for its upper half, so index + 1 must not be given a
    // BAR of its own.
    fn->wmask[reg / 4 + 1] = 0xffffffffu;
    fn->cfg[reg / 4 + 1] = 0;
  }
}

u8 fake_cap(struct fake_fn *fn, u8 id, u8 len) {
  u8 hdr = (u8)(fake_read32(fn, 0x0c) >> 16 & 0x7f);
  int ptr_reg = hdr == PCI_HEADER_TYPE_CARDBUS ? PCI_CB_CAPABILITY_LIST : PCI_CAPABILITY_LIST;
  u8 pos = fn->next_cap;
  // Set directly in cfg, since the write mask keeps the status half read-only.
  fn->cfg[1] |= (u32)PCI_STATUS_CAP_LIST << 16;
  // Append to the list.
  u8 at = (u8)(fake_read32(fn, ptr_reg) >> ((ptr_reg & 3) * 8));
  if (!at) {
    fake_poke(fn, ptr_reg, 1, pos);
  } else {
    // Walks to the last entry, whose next byte is 0. Entries are dword-aligned, so the next
    // pointer is in bits 8-15 of the dword read.
    for (;;) {
      u8 next = (u8)(fake_read32(fn, at) >> 8);
      if (!next) break;
      at = next;
    }
    fake_poke(fn, at + 1, 1, pos);
  }
  // A two-byte write stores the id and clears the next pointer, which ends the list here.
  fake_poke(fn, pos, 2, id);
  // Rounded up to a dword: 10 bytes at 0x40 put the next capability at 0x4c.
  fn->next_cap = (u8)((pos + len + 3) & ~3);
  return pos;
}

u16 fake_ext_cap(struct fake_fn *fn, u16 id, u8 version, u16 len) {
  u16 pos = fn->next_ext_cap;
  fn->ext = true;
  if (fn->last_ext_cap) {
    u32 h = fake_read32(fn, fn->last_ext_cap);
    // The next offset sits in the top 12 bits: header 0x00010010 followed by a capability at 0x140
    // becomes 0x14010010.
    fake_write32(fn, fn->last_ext_cap, (h & 0x000fffffu) | ((u32)pos << 20));
  }
  fake_write32(fn, pos, (u32)id | ((u32)version << 16));
  fn->last_ext_cap = pos;
  fn->next_ext_cap = (u16)((pos + len + 3) & ~3);
  return pos;
}

u8 fake_pcie_cap(struct fake_fn *fn, int type, bool slot, int version) {
  u8 pos = fake_cap(fn, PCI_CAP_ID_EXP, 0x3c);
  fake_poke(fn, pos + PCI_EXP_FLAGS, 2, (u32)version | ((u32)type << 4) | (slot ? PCI_EXP_FLAGS_SLOT : 0));
  return pos;
}

void fake_bridge_buses(struct fake_fn *fn, u8 primary, u8 secondary, u8 subordinate) {
  fake_poke(fn, PCI_PRIMARY_BUS, 1, primary);
  fake_poke(fn, PCI_SECONDARY_BUS, 1, secondary);
  fake_poke(fn, PCI_SUBORDINATE_BUS, 1, subordinate);
}

struct pci_bus *fake_pci_scan(struct fake_pci *f, int busnr, bool without_busn) {
  // Static because the resource list refers to it and the scanned bus goes on using the window
  // after this call returns.
  static struct resource busn;
  LIST_HEAD(resources);
  pci_add_resource(&resources, &f->io_window);
  pci_add_resource(&resources, &f->mem_window);
  if (!without_busn) {
    busn = {(resource_size_t)busnr, 0xff, "fake busn", IORESOURCE_BUS, 0, nullptr, nullptr, nullptr};
    pci_add_resource(&resources, &busn);
  }
  f->root = pci_scan_root_bus(nullptr, busnr, &f->ops, &f->sysdata, &resources);
  if (!f->root) pci_free_resource_list(&resources);
  return f->root;
}

struct pci_dev *fake_pci_dev(struct fake_pci *f, u8 bus, u8 devfn) {
  struct pci_bus *b = pci_find_bus(FAKE_DOMAIN, bus);
  if (!b) return nullptr;
  struct pci_dev *dev = pci_get_slot(b, devfn);
  // The lookup's reference is dropped here, so the caller owes no put, and the pointer is good
  // only while the device stays on its bus.
  pci_dev_put(dev);
  return dev;
}

// Fills in by hand what a scan would find. Each record gets a bus of its own, which
// fake_bare_dev_free frees with it.
struct pci_dev *fake_bare_dev(struct fake_pci *f, struct fake_fn *fn) {
  struct pci_bus *bus = pci_alloc_bus(nullptr);
  struct pci_dev *dev = (struct pci_dev *)kzalloc(sizeof(*dev), GFP_KERNEL);
  if (!bus || !dev) {
    kfree(bus);
    kfree(dev);
    return nullptr;
  }
  bus->ops = &f->ops;
  bus->host_sysdata = &f->sysdata;
  bus->number = fn->bus;
  INIT_LIST_HEAD(&dev->bus_node);
  INIT_LIST_HEAD(&dev->saved_caps);
  dev->bus = bus;
  dev->devfn = fn->devfn;
  dev->vendor = (u16)fn->cfg[0];
  dev->device = (u16)(fn->cfg[0] >> 16);
  dev->class_code = fn->cfg[2] >> 8;
  dev->header_type = (u8)(fn->cfg[3] >> 16) & 0x7f;
  dev->channel_state = pci_channel_io_normal;
  dev->config_space_size = fn->ext ? 4096 : 256;
  // Goes through the bus's access table, so bus, ops, number and devfn have to be set before it.
  dev->pcie_cap_offset = pci_find_capability(dev, PCI_CAP_ID_EXP);
  if (dev->pcie_cap_offset) {
    u16 flags;
    u32 devcap;
    pci_read_config_word(dev, dev->pcie_cap_offset + PCI_EXP_FLAGS, &flags);
    pci_read_config_dword(dev, dev->pcie_cap_offset + PCI_EXP_DEVCAP, &devcap);
    dev->pcie_caps_reg = flags;
    dev->mps_supported = (u8)(devcap & 7);
  }
  return dev;
}

void fake_bare_dev_free(struct pci_dev *dev) {
  if (!dev) return;
  kfree(dev->bus);
  kfree(dev);
}

// ---- functions with behaviour ------------------------------------------------------------------

static u32 fake_device_read(struct iomap_model *m, unsigned long offset, unsigned int width) {
  struct fake_device_bar *b = container_of(m, struct fake_device_bar, model);
  return b->dev->read ? b->dev->read(b->dev, b->index, offset, width) : 0xffffffffu;
}

static void fake_device_write(struct iomap_model *m, unsigned long offset, u32 val, unsigned int width) {
  struct fake_device_bar *b = container_of(m, struct fake_device_bar, model);
  if (b->dev->write) b->dev->write(b->dev, b->index, offset, val, width);
}

int fake_device_begin(struct fake_device *d, struct fake_fn *fn) {
  d->fn = fn;
  // Takes any free number from 64 up. No hardware stands behind the line, hence the dummy chip and
  // the simple flow handler below.
  int irq = __irq_alloc_descs(-1, 64, 1, -1, nullptr, nullptr);
  if (irq < 0) return irq;
  irq_set_chip_and_handler((unsigned int)irq, &dummy_irq_chip, handle_simple_irq);
  d->irq = (unsigned int)irq;
  return 0;
}

int fake_device_bar(struct fake_device *d, int index, u32 size, bool io, u32 addr) {
  struct fake_device_bar *b = &d->bars[index];
  fake_bar(d->fn, index, size, io ? 1 : 0, addr);
  b->dev = d;
  b->index = index;
  b->model.kind = io ? IORESOURCE_IO : IORESOURCE_MEM;
  b->model.bus_start = addr;
  b->model.len = size;
  b->model.read = fake_device_read;
  b->model.write = fake_device_write;
  if (io) {
    b->model.cookie = (void *)(addr + PIO_OFFSET);
  } else {
    // The allocation supplies a unique address range to serve as cookies; the registers themselves
    // live in the model's callbacks.
    b->placeholder = kzalloc(size, GFP_KERNEL);
    if (!b->placeholder) return -ENOMEM;
    b->model.cookie = b->placeholder;
  }
  int rc = iomap_model_add(&b->model);
  if (rc) {
    kfree(b->placeholder);
    b->placeholder = nullptr;
    // A null dev marks the slot unused, so fake_device_end does not remove a model that was never
    // added.
    b->dev = nullptr;
  }
  return rc;
}

void fake_device_raise(struct fake_device *d) {
  // Saves and restores the flag instead of enabling, so raising from code that already has
  // interrupts off leaves them off.
  unsigned long flags = arch_local_irq_save();
  generic_handle_irq(d->irq);
  arch_local_irq_restore(flags);
}

void *fake_device_dma(struct fake_device *d, dma_address addr, size_t len) {
  // The made-up buses have no address translation: bus addresses are physical ones.
  u32 phys = (u32)addr;
  void *p = __va(phys);
  // Refuses an empty range, one ending past high_memory, and one whose end wraps round the address
  // space; a range ending exactly at high_memory is allowed.
  if (!len || (u8 *)p + len > (u8 *)high_memory || (u8 *)p + len < (u8 *)p) return nullptr;
  return p;
}

void fake_device_end(struct fake_device *d) {
  for (struct fake_device_bar &b : d->bars) {
    if (!b.dev) continue;
    iomap_model_remove(&b.model);
    kfree(b.placeholder);
    b.placeholder = nullptr;
    b.dev = nullptr;
  }
  if (d->irq) irq_free_descs(d->irq, 1);
  // Zero stands for no line, so ending the device twice does nothing the second time.
  d->irq = 0;
}
