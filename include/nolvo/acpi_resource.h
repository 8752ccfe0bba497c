// ACPI resource descriptors as the kernel's resource records and lists.
#pragma once

#include "nolvo/acpi_interp.h"
#include "nolvo/ioport.h"

struct acpi_device;

// Type-specific resource bits for what ACPI descriptors say.
#define IORESOURCE_IO_16BIT_ADDR 0x1u
#define IORESOURCE_IO_SPARSE 0x4u
#define IORESOURCE_MEM_WRITEABLE 0x1u
#define IORESOURCE_IRQ_SHAREABLE 0x10u

// A resource with the translation offset of the window it came from.
struct resource_win {
  struct resource res;
  resource_size_t offset;
};

bool acpi_dev_resource_memory(struct acpi_resource *ares, struct resource *res);
bool acpi_dev_resource_io(struct acpi_resource *ares, struct resource *res);
bool acpi_dev_resource_address_space(struct acpi_resource *ares, struct resource_win *win);
bool acpi_dev_resource_ext_address_space(struct acpi_resource *ares, struct resource_win *win);
bool acpi_dev_resource_interrupt(struct acpi_resource *ares, int index, struct resource *res);
unsigned long acpi_dev_irq_flags(u8 triggering, u8 polarity, u8 shareable);
unsigned int acpi_dev_get_irq_type(int triggering, int polarity);
// 0 (keep) when the descriptor is of one of the types, else 1.
int acpi_dev_filter_resource_type(struct acpi_resource *ares, unsigned long types);
// The entries appended to an empty list from _CRS, or an error; a filter
// skips descriptors (above 0) or stops with its error (below 0).
int acpi_dev_get_resources(struct acpi_device *adev, struct list_head *list,
                           int (*preproc)(struct acpi_resource *, void *), void *preproc_data);
int acpi_dev_get_dma_resources(struct acpi_device *adev, struct list_head *list);
void acpi_dev_free_resource_list(struct list_head *list);
