// Firmware nodes: the firmware's description of devices, one tree of named
// nodes.
#include "nolvo/kernel.h"
#include "nolvo/fwnode.h"

// Smallest form: no firmware node exists before the firmware-node code, so none has a name.
const char *fwnode_get_name(const struct fwnode_handle *fwnode) { return nullptr; }

// Smallest form: no firmware node exists, so no separator is printed before one.
const char *fwnode_name_prefix_get(const struct fwnode_handle *fwnode) { return ""; }

// Smallest form: no firmware node exists, so none has ancestors.
unsigned int fwnode_count_parents(const struct fwnode_handle *fwnode) { return 0; }

// Smallest form: a node is its own 0th ancestor; without a tree there are no others.
struct fwnode_handle *fwnode_get_nth_parent(struct fwnode_handle *fwnode, unsigned int depth) {
  return depth ? nullptr : fwnode;
}

// Smallest form: references are not counted until the firmware-node code.
void fwnode_handle_put(struct fwnode_handle *fwnode) {}
