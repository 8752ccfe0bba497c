// Firmware nodes: the firmware's description of a device.
#pragma once

struct fwnode_handle;

// The node's own name.
const char *fwnode_get_name(const struct fwnode_handle *fwnode);
// The separator printed before the node's name in a path.
const char *fwnode_name_prefix_get(const struct fwnode_handle *fwnode);
// The number of ancestors of the node.
unsigned int fwnode_count_parents(const struct fwnode_handle *fwnode);
// The ancestor `depth` levels up, with a reference taken.
struct fwnode_handle *fwnode_get_nth_parent(struct fwnode_handle *fwnode, unsigned int depth);
void fwnode_handle_put(struct fwnode_handle *fwnode);
