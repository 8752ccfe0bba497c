// Firmware nodes: the firmware's description of a device (an ACPI node or a
// software node), read through one table of operations per provider, with a
// secondary node consulted for what the first lacks.
#pragma once
#include "nolvo/types.h"

struct device;
struct fwnode_handle;

inline constexpr unsigned int FWNODE_REF_MAX_ARGS = 8;

// Out record of a reference lookup; the caller drops the reference on fwnode.
struct fwnode_ref_result {
  struct fwnode_handle *fwnode;
  unsigned int arg_count;
  u64 arg_values[FWNODE_REF_MAX_ARGS];
};

// Out record of parsing a graph endpoint.
struct fwnode_endpoint_info {
  u32 port;
  u32 id;
  const struct fwnode_handle *endpoint_node;
};

// One provider's operations; a slot the provider lacks stays null.
struct fwnode_ops {
  struct fwnode_handle *(*get)(struct fwnode_handle *fwnode);
  void (*put)(struct fwnode_handle *fwnode);
  bool (*device_is_available)(const struct fwnode_handle *fwnode);
  const void *(*device_get_match_data)(const struct fwnode_handle *fwnode, const struct device *dev);
  bool (*property_present)(const struct fwnode_handle *fwnode, const char *name);
  // With a null destination: the number of elements.
  int (*property_read_integers)(const struct fwnode_handle *fwnode, const char *name, unsigned int elem_size,
                                void *val, size_t nval);
  // Strings stored, or with a null destination the number available.
  int (*property_read_string_array)(const struct fwnode_handle *fwnode, const char *name, const char **val,
                                    size_t nval);
  const char *(*get_name)(const struct fwnode_handle *fwnode);
  const char *(*get_name_separator)(const struct fwnode_handle *fwnode);
  struct fwnode_handle *(*get_parent)(const struct fwnode_handle *fwnode);
  // Drops the reference on child.
  struct fwnode_handle *(*get_next_child_node)(const struct fwnode_handle *fwnode, struct fwnode_handle *child);
  struct fwnode_handle *(*get_named_child_node)(const struct fwnode_handle *fwnode, const char *name);
  int (*get_reference_args)(const struct fwnode_handle *fwnode, const char *prop, const char *nargs_prop,
                            unsigned int nargs, unsigned int index, struct fwnode_ref_result *args);
  struct fwnode_handle *(*graph_get_next_endpoint)(const struct fwnode_handle *fwnode,
                                                   struct fwnode_handle *prev);
  struct fwnode_handle *(*graph_get_remote_endpoint)(const struct fwnode_handle *fwnode);
  struct fwnode_handle *(*graph_get_port_parent)(struct fwnode_handle *fwnode);
  int (*graph_parse_endpoint)(const struct fwnode_handle *fwnode, struct fwnode_endpoint_info *endpoint);
  int (*link_suppliers)(struct fwnode_handle *fwnode, struct device *dev);
};

// Embedded in each provider's own node record.
struct fwnode_handle {
  struct fwnode_handle *secondary;  // null or an error value: none
  const struct fwnode_ops *ops;
  // The device the node describes: set by the first device_add that carries
  // the node, cleared by that device's device_del. Only that device links to
  // the node's suppliers.
  struct device *dev;
};

// Flags of fwnode_graph_get_endpoint_by_id.
inline constexpr unsigned long FWNODE_GRAPH_ENDPOINT_NEXT = 1ul << 0;
inline constexpr unsigned long FWNODE_GRAPH_DEVICE_DISABLED = 1ul << 1;

inline constexpr int PHY_INTERFACE_MODE_MAX = 27;
extern const char *const phy_mode_names[PHY_INTERFACE_MODE_MAX];

struct fwnode_handle *dev_fwnode(const struct device *dev);
struct fwnode_handle *fwnode_handle_get(struct fwnode_handle *fwnode);
void fwnode_handle_put(struct fwnode_handle *fwnode);
// The node's own name.
const char *fwnode_get_name(const struct fwnode_handle *fwnode);
// The separator printed before the node's name in a path.
const char *fwnode_name_prefix_get(const struct fwnode_handle *fwnode);
bool fwnode_device_is_available(const struct fwnode_handle *fwnode);
const void *device_get_match_data(const struct device *dev);

struct fwnode_handle *fwnode_get_parent(const struct fwnode_handle *fwnode);
// The parent; the reference on fwnode is dropped.
struct fwnode_handle *fwnode_get_next_parent(struct fwnode_handle *fwnode);
// The ancestor `depth` levels up, with a reference taken; 0 is the node itself.
struct fwnode_handle *fwnode_get_nth_parent(struct fwnode_handle *fwnode, unsigned int depth);
// The number of ancestors of the node.
unsigned int fwnode_count_parents(const struct fwnode_handle *fwnode);
struct fwnode_handle *fwnode_get_next_child_node(const struct fwnode_handle *fwnode, struct fwnode_handle *child);
struct fwnode_handle *fwnode_get_next_available_child_node(const struct fwnode_handle *fwnode,
                                                           struct fwnode_handle *child);
struct fwnode_handle *fwnode_get_named_child_node(const struct fwnode_handle *fwnode, const char *name);
struct fwnode_handle *device_get_next_child_node(const struct device *dev, struct fwnode_handle *child);
unsigned int device_get_child_node_count(const struct device *dev);
struct fwnode_handle *device_get_named_child_node(const struct device *dev, const char *name);

bool fwnode_property_present(const struct fwnode_handle *fwnode, const char *name);
bool device_property_present(const struct device *dev, const char *name);
int fwnode_property_read_u8_array(const struct fwnode_handle *fwnode, const char *name, u8 *val, size_t nval);
int fwnode_property_read_u16_array(const struct fwnode_handle *fwnode, const char *name, u16 *val, size_t nval);
int fwnode_property_read_u32_array(const struct fwnode_handle *fwnode, const char *name, u32 *val, size_t nval);
int fwnode_property_read_u64_array(const struct fwnode_handle *fwnode, const char *name, u64 *val, size_t nval);
int device_property_read_u8_array(const struct device *dev, const char *name, u8 *val, size_t nval);
int device_property_read_u16_array(const struct device *dev, const char *name, u16 *val, size_t nval);
int device_property_read_u32_array(const struct device *dev, const char *name, u32 *val, size_t nval);
int device_property_read_u64_array(const struct device *dev, const char *name, u64 *val, size_t nval);
static inline int fwnode_property_read_u32(const struct fwnode_handle *fwnode, const char *name, u32 *val) {
  return fwnode_property_read_u32_array(fwnode, name, val, 1);
}
static inline int device_property_read_u32(const struct device *dev, const char *name, u32 *val) {
  return device_property_read_u32_array(dev, name, val, 1);
}
int fwnode_property_read_string_array(const struct fwnode_handle *fwnode, const char *name, const char **val,
                                      size_t nval);
int device_property_read_string_array(const struct device *dev, const char *name, const char **val, size_t nval);
int fwnode_property_read_string(const struct fwnode_handle *fwnode, const char *name, const char **val);
int device_property_read_string(const struct device *dev, const char *name, const char **val);
// Index of the string in the property's list, or -ENODATA.
int fwnode_property_match_string(const struct fwnode_handle *fwnode, const char *name, const char *string);
int device_property_match_string(const struct device *dev, const char *name, const char *string);
int fwnode_property_get_reference_args(const struct fwnode_handle *fwnode, const char *prop,
                                       const char *nargs_prop, unsigned int nargs, unsigned int index,
                                       struct fwnode_ref_result *args);
// The referenced node, or an error value.
struct fwnode_handle *fwnode_find_reference(const struct fwnode_handle *fwnode, const char *name,
                                            unsigned int index);
int fwnode_irq_get(const struct fwnode_handle *fwnode, unsigned int index);
bool device_dma_supported(const struct device *dev);
// 0 DMA not supported, 1 not coherent, 2 coherent.
int device_get_dma_attr(const struct device *dev);

struct fwnode_handle *fwnode_graph_get_next_endpoint(const struct fwnode_handle *fwnode,
                                                     struct fwnode_handle *prev);
struct fwnode_handle *fwnode_graph_get_remote_endpoint(const struct fwnode_handle *endpoint);
int fwnode_graph_parse_endpoint(const struct fwnode_handle *endpoint, struct fwnode_endpoint_info *info);
struct fwnode_handle *fwnode_graph_get_port_parent(const struct fwnode_handle *endpoint);
struct fwnode_handle *fwnode_graph_get_remote_port(const struct fwnode_handle *endpoint);
struct fwnode_handle *fwnode_graph_get_remote_port_parent(const struct fwnode_handle *endpoint);
struct fwnode_handle *fwnode_graph_get_remote_node(const struct fwnode_handle *fwnode, u32 port, u32 endpoint);
struct fwnode_handle *fwnode_graph_get_endpoint_by_id(const struct fwnode_handle *fwnode, u32 port, u32 endpoint,
                                                      unsigned long flags);
using devcon_match_fn = void *(*)(struct fwnode_handle *fwnode, const char *id, void *data);
void *fwnode_connection_find_match(struct fwnode_handle *fwnode, const char *con_id, void *data,
                                   devcon_match_fn match);

// The "phy-mode" (or "phy-connection-type") as an index of phy_mode_names.
int fwnode_get_phy_mode(const struct fwnode_handle *fwnode);
int device_get_phy_mode(const struct device *dev);
// The first valid unicast address of "mac-address", "local-mac-address",
// "address" in buf, or null.
void *fwnode_get_mac_address(const struct fwnode_handle *fwnode, u8 *buf, int len);
void *device_get_mac_address(const struct device *dev, u8 *buf, int len);
