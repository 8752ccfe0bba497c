// ACPI non-volatile-storage regions: memory the firmware keeps its state
// in, listed from the memory map for the code that saves it around a
// sleep state.
#include "nolvo/kernel.h"
#include "nolvo/acpi.h"
#include "nolvo/errno.h"
#include "nolvo/list.h"
#include "nolvo/slab.h"

struct nvs_region {
  u64 phys_start, size;
  struct list_head node;
};

static LIST_HEAD(nvs_region_list);

int acpi_nvs_register(u64 start, u64 size) {
  struct nvs_region *r = (struct nvs_region *)kzalloc(sizeof(*r), GFP_KERNEL);
  if (!r) return -ENOMEM;
  r->phys_start = start;
  r->size = size;
  list_add_tail(&r->node, &nvs_region_list);
  return 0;
}

int acpi_nvs_for_each_region(int (*func)(u64 start, u64 size, void *data), void *data) {
  struct nvs_region *r;
  list_for_each_entry(r, &nvs_region_list, node) {
    int rc = func(r->phys_start, r->size, data);
    if (rc) return rc;
  }
  return 0;
}
