// I/O cookies: one handle for device registers in port space or in
// memory-mapped I/O, the accessors that dispatch on it, mappings of PCI
// BARs and their managed forms, copies to and from I/O memory, and the
// registry of logical port ranges.
#pragma once

#include "nolvo/list.h"
#include "nolvo/types.h"

struct device;
struct pci_dev;
struct resource;
struct fwnode_handle;

// Cookies: 0x40000 and above are kernel virtual addresses of registers,
// 0x10001 to 0x3ffff port numbers plus 0x10000, 0x10000 and below invalid.
#define PIO_OFFSET 0x10000ul
#define PIO_RESERVED 0x40000ul

u8 ioread8(const void *addr);
u16 ioread16(const void *addr);
u32 ioread32(const void *addr);
u16 ioread16be(const void *addr);
u32 ioread32be(const void *addr);
void iowrite8(u8 val, void *addr);
void iowrite16(u16 val, void *addr);
void iowrite32(u32 val, void *addr);
void iowrite16be(u16 val, void *addr);
void iowrite32be(u32 val, void *addr);
void ioread8_rep(const void *addr, void *dst, unsigned long count);
void ioread16_rep(const void *addr, void *dst, unsigned long count);
void ioread32_rep(const void *addr, void *dst, unsigned long count);
void iowrite8_rep(void *addr, const void *src, unsigned long count);
void iowrite16_rep(void *addr, const void *src, unsigned long count);
void iowrite32_rep(void *addr, const void *src, unsigned long count);

void *ioport_map(unsigned long port, unsigned int nr);
void ioport_unmap(void *addr);

void *pci_iomap_range(struct pci_dev *dev, int bar, unsigned long offset, unsigned long maxlen);
void *pci_iomap(struct pci_dev *dev, int bar, unsigned long maxlen);
void *pci_iomap_wc_range(struct pci_dev *dev, int bar, unsigned long offset, unsigned long maxlen);
void *pci_iomap_wc(struct pci_dev *dev, int bar, unsigned long maxlen);
void pci_iounmap(struct pci_dev *dev, void *addr);

void __iowrite32_copy(void *to, const void *from, size_t count);
void __ioread32_copy(void *to, const void *from, size_t count);
void __iowrite64_copy(void *to, const void *from, size_t count);
void memcpy_fromio(void *to, const volatile void *from, size_t n);
void memcpy_toio(volatile void *to, const void *from, size_t n);
void memset_io(volatile void *addr, int val, size_t n);
int check_signature(const volatile void *io_addr, const unsigned char *signature, int length);

// ---- managed mappings --------------------------------------------------------------------------
void *devm_ioremap(struct device *dev, resource_size_t offset, resource_size_t size);
void *devm_ioremap_uc(struct device *dev, resource_size_t offset, resource_size_t size);
void *devm_ioremap_wc(struct device *dev, resource_size_t offset, resource_size_t size);
void devm_iounmap(struct device *dev, void *addr);
void *devm_ioremap_resource(struct device *dev, const struct resource *res);
void *devm_ioremap_resource_wc(struct device *dev, const struct resource *res);
void *devm_of_iomap(struct device *dev, void *node, int index, resource_size_t *size);
void *devm_ioport_map(struct device *dev, unsigned long port, unsigned int nr);
void devm_ioport_unmap(struct device *dev, void *addr);

void **pcim_iomap_table(struct pci_dev *pdev);
void *pcim_iomap(struct pci_dev *pdev, int bar, unsigned long maxlen);
void pcim_iounmap(struct pci_dev *pdev, void *addr);
int pcim_iomap_regions(struct pci_dev *pdev, int mask, const char *name);
int pcim_iomap_regions_request_all(struct pci_dev *pdev, int mask, const char *name);
void pcim_iounmap_regions(struct pci_dev *pdev, int mask);

// ---- logical port ranges -----------------------------------------------------------------------
enum : unsigned long {
  PIO_INDIRECT = 0,
  PIO_CPU_MMIO = 1,
};

struct pio_range_ops {
  u32 (*in)(void *hostdata, unsigned long addr, size_t dwidth);
  void (*out)(void *hostdata, unsigned long addr, u32 val, size_t dwidth);
  u32 (*ins)(void *hostdata, unsigned long addr, void *buffer, size_t dwidth, unsigned int count);
  void (*outs)(void *hostdata, unsigned long addr, const void *buffer, size_t dwidth, unsigned int count);
};

struct pio_range {
  struct list_head list;
  struct fwnode_handle *owner_node;
  resource_size_t bus_start;
  resource_size_t port_start;
  resource_size_t size;
  unsigned long range_kind;
  void *hostdata;
  const struct pio_range_ops *ops;
};

int pio_range_add(struct pio_range *range);
void pio_range_remove(struct pio_range *range);
struct pio_range *pio_range_of_node(struct fwnode_handle *fwnode);
resource_size_t pio_to_bus(unsigned long pio);
unsigned long pio_from_bus(struct fwnode_handle *fwnode, resource_size_t bus_addr, resource_size_t size);
unsigned long pio_from_cpu_addr(resource_size_t addr);

// ---- register models (tests) -------------------------------------------------------------------
// A stand-in for a device's registers: the accessors above hand every access
// through a cookie in [cookie, cookie + len) to the callbacks, with the
// offset from `cookie` and the width in bytes (1, 2 or 4), instead of
// executing port or memory instructions; pci_iomap_range gives out the
// model's cookie for a BAR inside [bus_start, bus_start + len) of the
// model's kind.  For a port range `cookie` is bus_start + PIO_OFFSET; for a
// memory range, an address of len bytes the model owns and never reads.
// At most IOMAP_MODELS_MAX models are registered at a time.
struct iomap_model {
  unsigned long kind;         // IORESOURCE_IO or IORESOURCE_MEM
  resource_size_t bus_start;
  unsigned long len;
  void *cookie;
  u32 (*read)(struct iomap_model *m, unsigned long offset, unsigned int width);
  void (*write)(struct iomap_model *m, unsigned long offset, u32 val, unsigned int width);
};
enum : int { IOMAP_MODELS_MAX = 8 };
// 0, or -EBUSY when the table is full or the cookie range overlaps a registered one.
int iomap_model_add(struct iomap_model *m);
void iomap_model_remove(struct iomap_model *m);
// The cookie of bus range [start, start + len) of a kind if a model serves it, else null.
void *iomap_model_map(resource_size_t start, unsigned long len, unsigned long kind);
// The model serving a cookie, or null.
struct iomap_model *iomap_model_of(const void *cookie);

// Invalid-cookie reports still to be printed (10 at start-up), and the
// report itself ("Bad IO access at port ...").
extern int bad_io_access_reports;
void bad_io_access(unsigned long cookie, const char *access);
