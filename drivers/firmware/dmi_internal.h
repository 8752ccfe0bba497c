// The DMI scanner's state and the steps its tests drive directly.
#pragma once

#include "nolvo/dmi.h"

// How the scanner reaches memory: the start-up form maps through the early
// mapper and allocates from the boot allocator, the walk after start-up
// maps with write-back caching.
struct dmi_memory_ops {
  void *(*early_map)(u64 phys, unsigned long len);
  void (*early_unmap)(void *addr, unsigned long len);
  void *(*map)(u64 phys, unsigned long len);
  void (*unmap)(void *addr, unsigned long len);
  void *(*alloc)(size_t size);  // zeroed, or null
};

struct dmi_state {
  const struct dmi_memory_ops *ops;
  u32 base;
  u32 len;
  u16 num;
  u32 ver;  // major << 16 | minor << 8 | revision
  u8 entry_point[32];
  u32 entry_point_size;
  bool available;
  const char *ident[DMI_STRING_MAX];
  struct list_head devices;
  struct dmi_memory_device *memdev;
  u32 memdev_nr;
  char id_line[128];
};

// The state every lookup reads (the boot one, or a test's for a while).
extern struct dmi_state *dmi_active;
// Runs the entry-point search over the 64 KiB at 0xF0000 already mapped at
// `area`, into `s` (its ops and an empty device list set by the caller).
void dmi_scan_area(struct dmi_state *s, const u8 *area);
// The walk over a mapped table of *len bytes (trimmed as the walk goes).
void dmi_walk_table(const u8 *buf, u32 *len, u16 num, void (*fn)(const struct dmi_header *, void *), void *priv);
// String n of a structure ("" for 0, a missing or an all-space string).
const char *dmi_structure_string(const struct dmi_header *dm, u8 n);
// The module alias into buf: its length (the final ':' counted).
size_t dmi_modalias_build(char *buf, size_t size);
// The attribute name, mode and alias prefix (or null) of each field.
struct dmi_field_desc {
  const char *name;
  u16 mode;
  const char *alias;
};
extern const struct dmi_field_desc dmi_fields[DMI_STRING_MAX];
