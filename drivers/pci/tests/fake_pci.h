// A made-up PCI hierarchy for tests: functions with their configuration
// space in memory (each dword with its writable bits), reached through a
// configuration-access table of its own on a root bus of a domain of its
// own, so that the machine's real buses are never touched.
#pragma once

#include "nolvo/pci.h"
#include "nolvo/x86/pci_x86.h"
#include "nolvo/dma-mapping.h"
#include "nolvo/iomap.h"

struct fake_fn {
  bool present;
  u8 bus, devfn;
  bool ext;                 // registers 256-4095 answer
  unsigned long crs_until;  // vendor id reads 0x0001 until this tick
  u32 cfg[1024];            // the registers, as dwords
  u32 wmask[1024];          // bits a write changes
  int reads, writes, byte_reads;
  u8 next_cap;              // where the next capability goes
  u16 next_ext_cap;         // where the next extended capability goes
  u16 last_ext_cap;
  // A register model of the function: called before a read and after a
  // write reaches the registers (either may be null).
  void (*on_read)(struct fake_fn *fn, int where, int size);
  void (*on_write)(struct fake_fn *fn, int where, int size);
  void *model;
};

enum : int { FAKE_DOMAIN = 0x99, FAKE_MAX_FNS = 24 };

struct fake_pci {
  struct fake_fn *fns[FAKE_MAX_FNS];
  int nfns;
  struct pci_sysdata sysdata;
  struct pci_config_ops ops;
  struct resource io_window, mem_window;  // the root bus's windows
  struct pci_bus *root;
  int total_reads, total_writes;
  // Called before each write reaches a present function.
  void (*write_hook)(struct fake_fn *fn, int where, int size, u32 v);
};

// Sets up an empty hierarchy (windows [io 0x1000-0xffff], [mem
// 0xe0000000-0xefffffff]); `fake_pci_end` removes what was scanned and
// frees everything.
void fake_pci_begin(struct fake_pci *f);
void fake_pci_end(struct fake_pci *f);
// A new function with ids, class (24 bits) and header type.
struct fake_fn *fake_fn_add(struct fake_pci *f, u8 bus, u8 devfn, u16 vendor, u16 device, u32 class_code, u8 hdr);
struct fake_fn *fake_fn_find(struct fake_pci *f, u8 bus, u8 devfn);

// Register helpers.
u32 fake_read32(struct fake_fn *fn, int where);
void fake_write32(struct fake_fn *fn, int where, u32 v);
void fake_poke(struct fake_fn *fn, int where, int size, u32 v);
void fake_set_wmask(struct fake_fn *fn, int where, u32 mask);
// A BAR of `size` bytes (a power of two) at `addr`; flags are the BAR's
// low bits (1 for I/O, 0x4 for 64-bit memory, 0x8 prefetchable).
void fake_bar(struct fake_fn *fn, int index, u32 size, u32 low_bits, u32 addr);
// A conventional capability: its offset.  `len` bytes are reserved.
u8 fake_cap(struct fake_fn *fn, u8 id, u8 len);
// An extended capability: its offset.
u16 fake_ext_cap(struct fake_fn *fn, u16 id, u8 version, u16 len);
// A PCI Express capability of a port type; slot: the slot-implemented bit.
u8 fake_pcie_cap(struct fake_fn *fn, int type, bool slot, int version);
// Bus numbers of a bridge.
void fake_bridge_buses(struct fake_fn *fn, u8 primary, u8 secondary, u8 subordinate);

// Scans the root bus `busnr` of the hierarchy (with a bus-number window
// [busnr, 0xff] unless without_busn).
struct pci_bus *fake_pci_scan(struct fake_pci *f, int busnr, bool without_busn);
// The pci_dev of a scanned function, or null.
struct pci_dev *fake_pci_dev(struct fake_pci *f, u8 bus, u8 devfn);

// A bare function record on the hierarchy's root bus, not registered with
// the device model, for tests of code that only reads and writes its
// configuration space.
struct pci_dev *fake_bare_dev(struct fake_pci *f, struct fake_fn *fn);
void fake_bare_dev_free(struct pci_dev *dev);

// ---- functions with behaviour ------------------------------------------------------------------
// A made-up function for driver tests: the registers behind its BARs are
// answered by the callbacks (through the I/O-cookie register models), the
// memory it reaches by DMA is found from bus addresses, and it has an
// interrupt line of its own that the model raises.
struct fake_device;
struct fake_device_bar {
  struct iomap_model model;
  struct fake_device *dev;
  int index;
  void *placeholder;  // the memory BAR's cookies
};
struct fake_device {
  struct fake_fn *fn;
  struct fake_device_bar bars[PCI_STD_RESOURCE_END + 1];
  unsigned int irq;
  u32 (*read)(struct fake_device *d, int bar, unsigned long offset, unsigned int width);
  void (*write)(struct fake_device *d, int bar, unsigned long offset, u32 val, unsigned int width);
  void *priv;
};

// Takes an interrupt line (a descriptor of its own) for the function; 0 or an error.
int fake_device_begin(struct fake_device *d, struct fake_fn *fn);
// BAR `index`: `size` bytes (a power of two) of ports or memory at `addr`, served by the callbacks.
int fake_device_bar(struct fake_device *d, int index, u32 size, bool io, u32 addr);
// Delivers the interrupt (the handlers run with interrupts off, as from the line).
void fake_device_raise(struct fake_device *d);
// The kernel address of `len` bytes of memory at bus address `addr` (the
// function's DMA), or null outside the directly mapped memory.
void *fake_device_dma(struct fake_device *d, dma_address addr, size_t len);
// Stops serving the BARs and frees the line; the hierarchy is ended after it.
void fake_device_end(struct fake_device *d);
