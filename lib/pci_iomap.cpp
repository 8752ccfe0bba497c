// Mapping PCI BARs to I/O cookies (a register model's, where one serves the BAR).
#include "nolvo/kernel.h"
#include "nolvo/io.h"
#include "nolvo/iomap.h"
#include "nolvo/pci.h"

// Maps a window of a PCI BAR to an I/O cookie and undoes such mappings. The plain path offers the
// window to a register model before choosing port or memory space by the BAR's flags; the
// write-combining path serves memory BARs only. Failure gives null.
void *pci_iomap_range(struct pci_dev *dev, int bar, unsigned long offset, unsigned long maxlen) {
  resource_size_t start = pci_resource_start(dev, bar);
  resource_size_t len = pci_resource_len(dev, bar);
  unsigned long flags = pci_resource_flags(dev, bar);
  // An offset past the end would make the subtraction below wrap; one equal to the length leaves
  // nothing to map.
  if (len <= offset || !start) return nullptr;
  len -= offset;
  start += offset;
  // A maxlen of 0 takes the rest: a 0x1000-byte BAR at offset 0x400 gives 0xc00 bytes.
  if (maxlen && len > maxlen) len = maxlen;
  if (void *model = iomap_model_map(start, (unsigned long)len, flags)) return model;
  if (flags & IORESOURCE_IO) return ioport_map(start, (unsigned int)len);
  if (flags & IORESOURCE_MEM) return ioremap(start, (unsigned long)len);
  return nullptr;
}

void *pci_iomap_wc_range(struct pci_dev *dev, int bar, unsigned long offset, unsigned long maxlen) {
  resource_size_t start = pci_resource_start(dev, bar);
  resource_size_t len = pci_resource_len(dev, bar);
  unsigned long flags = pci_resource_flags(dev, bar);
  if (flags & IORESOURCE_IO) return nullptr;
  if (len <= offset || !start) return nullptr;
  len -= offset;
  start += offset;
  if (maxlen && len > maxlen) len = maxlen;
  if (flags & IORESOURCE_MEM) return ioremap_wc(start, (unsigned long)len);
  return nullptr;
}

void *pci_iomap(struct pci_dev *dev, int bar, unsigned long maxlen) { return pci_iomap_range(dev, bar, 0, maxlen); }

void *pci_iomap_wc(struct pci_dev *dev, int bar, unsigned long maxlen) {
  return pci_iomap_wc_range(dev, bar, 0, maxlen);
}

// An invalid cookie is reported like an access through it.
void pci_iounmap(struct pci_dev *dev, void *addr) {
  unsigned long a = (unsigned long)addr;
  if (iomap_model_of(addr)) return;
  // Port cookies lie below PIO_RESERVED, so the higher range must be tested first.
  if (a >= PIO_RESERVED) {
    iounmap(addr);
  } else if (a > PIO_OFFSET) {
    ioport_unmap(addr);
  } else {
    bad_io_access(a, "");
  }
}
