// The DMI entry directories: the pieces their tests drive directly.
#pragma once

#include "nolvo/dmi.h"
#include "nolvo/types.h"

// A system event log structure must be longer than this to be read.
#define DMI_SEL_MIN_LENGTH 22

// The structure's whole length: formatted area, strings and the two NULs.
size_t dmi_entry_length(const struct dmi_header *dh);

// The port accesses of the indexed-I/O log methods (hardware by default).
struct dmi_sel_port_ops {
  u8 (*inb)(u16 port);
  void (*outb)(u8 v, u16 port);
  void (*outw)(u16 v, u16 port);
};
extern const struct dmi_sel_port_ops dmi_sel_hw_ports;
extern const struct dmi_sel_port_ops *dmi_sel_ports;

// Reads the event-log area the structure describes: bytes copied or -EIO.
ssize_t dmi_sel_raw_read(const struct dmi_header *dh, char *buf, loff_t off, size_t count);

struct kobject;
struct kset;
// A set of entry directories: "entries" under a parent, with its records.
struct dmi_entries {
  struct kset *kset;
  struct list_head list;
};
// Builds the set from the current table (0 or an error, leaving nothing)
// and takes it down again.
int dmi_entries_create(struct kobject *parent, struct dmi_entries *set);
void dmi_entries_remove(struct dmi_entries *set);
