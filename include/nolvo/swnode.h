// Software nodes: devices that firmware does not describe, described by
// kernel code with property entries read through the firmware-node calls.
#pragma once

#include "nolvo/fwnode.h"
#include "nolvo/types.h"

enum dev_prop_type : u8 {
  DEV_PROP_U8 = 0,
  DEV_PROP_U16 = 1,
  DEV_PROP_U32 = 2,
  DEV_PROP_U64 = 3,
  DEV_PROP_STRING = 4,
  DEV_PROP_REF = 5,
};

// One property; arrays end with an entry whose name is null.  A property of
// length 0 is a flag and is inline.
struct property_entry {
  const char *name;
  size_t length;  // bytes: elements times the element size (pointers for strings)
  bool value_in_place;
  u8 type;  // enum dev_prop_type
  union {
    const void *pointer;
    union {
      u8 u8_data[8];
      u16 u16_data[4];
      u32 u32_data[2];
      u64 u64_data[1];
      const char *str[8 / sizeof(char *)];
    } value;
  };
};

struct software_node;
// One element of a reference property.
struct software_node_ref {
  const struct software_node *node;
  unsigned int arg_count;
  u64 arg_values[FWNODE_REF_MAX_ARGS];
};

struct software_node {
  const char *name;
  const struct software_node *parent;
  const struct property_entry *properties;
};

bool is_software_node(const struct fwnode_handle *fwnode);
const struct software_node *to_software_node(const struct fwnode_handle *fwnode);
struct fwnode_handle *software_node_fwnode(const struct software_node *node);
// The registered node of that parent and name, referenced, or null.
const struct software_node *software_node_find_by_name(const struct software_node *parent, const char *name);
int software_node_register(const struct software_node *node);
void software_node_unregister(const struct software_node *node);
int software_node_register_nodes(const struct software_node *nodes);
void software_node_unregister_nodes(const struct software_node *nodes);
int software_node_register_node_group(const struct software_node **group);
void software_node_unregister_node_group(const struct software_node **group);
// A node owning a copy of the properties, below a software-node parent (or none); an error value on failure.
struct fwnode_handle *fwnode_create_software_node(const struct property_entry *properties,
                                                  const struct fwnode_handle *parent);
void fwnode_remove_software_node(struct fwnode_handle *fwnode);
struct property_entry *property_entries_dup(const struct property_entry *properties);
void property_entries_free(const struct property_entry *properties);
// The device core's notification of a device added (0) or removed (1).
int software_node_notify(struct device *dev, unsigned long action);
// A software node holding a copy of the properties becomes the device's
// secondary node (0 or an error); the removal drops it again.
int device_add_properties(struct device *dev, const struct property_entry *properties);
void device_remove_properties(struct device *dev);
