// Firmware-node properties: each call dispatches through the node's provider
// table, falls back to the secondary node where the first lacks a property,
// and walks parents, children and graph links.
#include "nolvo/kernel.h"
#include "nolvo/acpi_bus.h"
#include "nolvo/device.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fwnode.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

const char *const phy_mode_names[PHY_INTERFACE_MODE_MAX] = {
    "",          "internal",   "mii",        "gmii",       "sgmii",      "tbi",       "rev-mii",
    "rmii",      "rgmii",      "rgmii-id",   "rgmii-rxid", "rgmii-txid", "rtbi",      "smii",
    "xgmii",     "xlgmii",     "moca",       "qsgmii",     "trgmii",     "100base-x", "1000base-x",
    "2500base-x", "rxaui",     "xaui",       "10gbase-r",  "usxgmii",    "10gbase-kr",
};

namespace {

// The provider table of a node, or null when the node supports nothing.
const struct fwnode_ops *ops_of(const struct fwnode_handle *fwnode) { return fwnode ? fwnode->ops : nullptr; }

// The secondary consulted for what fwnode lacks, or null.
const struct fwnode_handle *secondary_of(const struct fwnode_handle *fwnode) {
  if (!fwnode || IS_ERR(fwnode) || IS_ERR_OR_NULL(fwnode->secondary)) return nullptr;
  return fwnode->secondary;
}

// Pointer-returning slots: null for a null node, no table or no slot.
#define FWNODE_CALL_PTR(fwnode, op, ...) \
  (ops_of(fwnode) && ops_of(fwnode)->op ? ops_of(fwnode)->op(__VA_ARGS__) : nullptr)

// Integer slots: -EINVAL for a null node, -ENXIO without a table or slot.
#define FWNODE_CALL_INT(fwnode, op, ...)                                 \
  (!(fwnode) ? -EINVAL : !ops_of(fwnode) || !ops_of(fwnode)->op ? -ENXIO \
                                                                  : ops_of(fwnode)->op(__VA_ARGS__))

int read_integers_one(const struct fwnode_handle *fwnode, const char *name, unsigned int size, void *val,
                      size_t nval) {
  return FWNODE_CALL_INT(fwnode, property_read_integers, fwnode, name, size, val, nval);
}

// The primary's answer is final unless it says the property is absent.
int read_integers(const struct fwnode_handle *fwnode, const char *name, unsigned int size, void *val,
                  size_t nval) {
  int ret = read_integers_one(fwnode, name, size, val, nval);
  const struct fwnode_handle *sec = secondary_of(fwnode);
  if (ret == -EINVAL && sec) ret = read_integers_one(sec, name, size, val, nval);
  return ret;
}

int read_strings_one(const struct fwnode_handle *fwnode, const char *name, const char **val, size_t nval) {
  return FWNODE_CALL_INT(fwnode, property_read_string_array, fwnode, name, val, nval);
}

bool present_one(const struct fwnode_handle *fwnode, const char *name) {
  const struct fwnode_ops *ops = ops_of(fwnode);
  return ops && ops->property_present && ops->property_present(fwnode, name);
}


bool is_valid_unicast_ether(const u8 *addr) {
  if (addr[0] & 1) return false;
  for (int i = 0; i < 6; i++)
    if (addr[i]) return true;
  return false;
}

} // namespace

struct fwnode_handle *dev_fwnode(const struct device *dev) { return dev->fwnode; }

struct fwnode_handle *fwnode_handle_get(struct fwnode_handle *fwnode) {
  const struct fwnode_ops *ops = ops_of(fwnode);
  if (!ops || !ops->get) return fwnode;
  return ops->get(fwnode);
}

void fwnode_handle_put(struct fwnode_handle *fwnode) {
  const struct fwnode_ops *ops = ops_of(fwnode);
  if (ops && ops->put) ops->put(fwnode);
}

const char *fwnode_get_name(const struct fwnode_handle *fwnode) { return FWNODE_CALL_PTR(fwnode, get_name, fwnode); }

const char *fwnode_name_prefix_get(const struct fwnode_handle *fwnode) {
  return FWNODE_CALL_PTR(fwnode, get_name_separator, fwnode);
}

bool fwnode_device_is_available(const struct fwnode_handle *fwnode) {
  const struct fwnode_ops *ops = ops_of(fwnode);
  return ops && ops->device_is_available && ops->device_is_available(fwnode);
}

const void *device_get_match_data(const struct device *dev) {
  return FWNODE_CALL_PTR(dev->fwnode, device_get_match_data, dev->fwnode, dev);
}

struct fwnode_handle *fwnode_get_parent(const struct fwnode_handle *fwnode) {
  return FWNODE_CALL_PTR(fwnode, get_parent, fwnode);
}

struct fwnode_handle *fwnode_get_next_parent(struct fwnode_handle *fwnode) {
  struct fwnode_handle *parent = fwnode_get_parent(fwnode);
  fwnode_handle_put(fwnode);
  return parent;
}

struct fwnode_handle *fwnode_get_nth_parent(struct fwnode_handle *fwnode, unsigned int depth) {
  fwnode = fwnode_handle_get(fwnode);
  for (unsigned int i = 0; i < depth && fwnode; i++) fwnode = fwnode_get_next_parent(fwnode);
  return fwnode;
}

unsigned int fwnode_count_parents(const struct fwnode_handle *fwnode) {
  unsigned int count = 0;
  for (struct fwnode_handle *p = fwnode_get_parent(fwnode); p; p = fwnode_get_next_parent(p)) count++;
  return count;
}

struct fwnode_handle *fwnode_get_next_child_node(const struct fwnode_handle *fwnode, struct fwnode_handle *child) {
  return FWNODE_CALL_PTR(fwnode, get_next_child_node, fwnode, child);
}

struct fwnode_handle *fwnode_get_next_available_child_node(const struct fwnode_handle *fwnode,
                                                           struct fwnode_handle *child) {
  do {
    child = fwnode_get_next_child_node(fwnode, child);
  } while (child && !fwnode_device_is_available(child));
  return child;
}

struct fwnode_handle *fwnode_get_named_child_node(const struct fwnode_handle *fwnode, const char *name) {
  return FWNODE_CALL_PTR(fwnode, get_named_child_node, fwnode, name);
}

struct fwnode_handle *device_get_next_child_node(const struct device *dev, struct fwnode_handle *child) {
  const struct fwnode_handle *fwnode = dev->fwnode;
  if (!is_acpi_device_node(fwnode)) return nullptr;
  struct fwnode_handle *next = fwnode_get_next_child_node(fwnode, child);
  if (next) return next;
  const struct fwnode_handle *sec = secondary_of(fwnode);
  return sec ? fwnode_get_next_child_node(sec, child) : nullptr;
}

unsigned int device_get_child_node_count(const struct device *dev) {
  unsigned int count = 0;
  for (struct fwnode_handle *c = device_get_next_child_node(dev, nullptr); c;
       c = device_get_next_child_node(dev, c))
    count++;
  return count;
}

struct fwnode_handle *device_get_named_child_node(const struct device *dev, const char *name) {
  return fwnode_get_named_child_node(dev->fwnode, name);
}

bool fwnode_property_present(const struct fwnode_handle *fwnode, const char *name) {
  if (present_one(fwnode, name)) return true;
  const struct fwnode_handle *sec = secondary_of(fwnode);
  return sec && present_one(sec, name);
}

bool device_property_present(const struct device *dev, const char *name) {
  return fwnode_property_present(dev->fwnode, name);
}

int fwnode_property_read_u8_array(const struct fwnode_handle *fwnode, const char *name, u8 *val, size_t nval) {
  return read_integers(fwnode, name, sizeof(u8), val, nval);
}
int fwnode_property_read_u16_array(const struct fwnode_handle *fwnode, const char *name, u16 *val, size_t nval) {
  return read_integers(fwnode, name, sizeof(u16), val, nval);
}
int fwnode_property_read_u32_array(const struct fwnode_handle *fwnode, const char *name, u32 *val, size_t nval) {
  return read_integers(fwnode, name, sizeof(u32), val, nval);
}
int fwnode_property_read_u64_array(const struct fwnode_handle *fwnode, const char *name, u64 *val, size_t nval) {
  return read_integers(fwnode, name, sizeof(u64), val, nval);
}
int device_property_read_u8_array(const struct device *dev, const char *name, u8 *val, size_t nval) {
  return fwnode_property_read_u8_array(dev->fwnode, name, val, nval);
}
int device_property_read_u16_array(const struct device *dev, const char *name, u16 *val, size_t nval) {
  return fwnode_property_read_u16_array(dev->fwnode, name, val, nval);
}
int device_property_read_u32_array(const struct device *dev, const char *name, u32 *val, size_t nval) {
  return fwnode_property_read_u32_array(dev->fwnode, name, val, nval);
}
int device_property_read_u64_array(const struct device *dev, const char *name, u64 *val, size_t nval) {
  return fwnode_property_read_u64_array(dev->fwnode, name, val, nval);
}

int fwnode_property_read_string_array(const struct fwnode_handle *fwnode, const char *name, const char **val,
                                      size_t nval) {
  int ret = read_strings_one(fwnode, name, val, nval);
  const struct fwnode_handle *sec = secondary_of(fwnode);
  if (ret == -EINVAL && sec) ret = read_strings_one(sec, name, val, nval);
  return ret;
}

int device_property_read_string_array(const struct device *dev, const char *name, const char **val,
                                      size_t nval) {
  return fwnode_property_read_string_array(dev->fwnode, name, val, nval);
}

int fwnode_property_read_string(const struct fwnode_handle *fwnode, const char *name, const char **val) {
  int ret = fwnode_property_read_string_array(fwnode, name, val, 1);
  return ret < 0 ? ret : 0;
}

int device_property_read_string(const struct device *dev, const char *name, const char **val) {
  return fwnode_property_read_string(dev->fwnode, name, val);
}

int fwnode_property_match_string(const struct fwnode_handle *fwnode, const char *name, const char *string) {
  int nval = fwnode_property_read_string_array(fwnode, name, nullptr, 0);
  if (nval < 0) return nval;
  if (nval == 0) return -ENODATA;
  if ((unsigned int)nval >= 1u << 30) return -ENOMEM;
  const char **values = (const char **)kcalloc((size_t)nval, sizeof(*values), GFP_KERNEL);
  if (!values) return -ENOMEM;
  int ret = fwnode_property_read_string_array(fwnode, name, values, (size_t)nval);
  if (ret >= 0) {
    ret = -ENODATA;
    for (int i = 0; i < nval; i++) {
      if (values[i] && !strcmp(values[i], string)) {
        ret = i;
        break;
      }
    }
  }
  kfree(values);
  return ret;
}

int device_property_match_string(const struct device *dev, const char *name, const char *string) {
  return fwnode_property_match_string(dev->fwnode, name, string);
}

int fwnode_property_get_reference_args(const struct fwnode_handle *fwnode, const char *prop,
                                       const char *nargs_prop, unsigned int nargs, unsigned int index,
                                       struct fwnode_ref_result *args) {
  return FWNODE_CALL_INT(fwnode, get_reference_args, fwnode, prop, nargs_prop, nargs, index, args);
}

struct fwnode_handle *fwnode_find_reference(const struct fwnode_handle *fwnode, const char *name,
                                            unsigned int index) {
  struct fwnode_ref_result args;
  int ret = fwnode_property_get_reference_args(fwnode, name, nullptr, 0, index, &args);
  return ret ? (struct fwnode_handle *)ERR_PTR(ret) : args.fwnode;
}

// No firmware interrupt lookup exists on this platform.
int fwnode_irq_get(const struct fwnode_handle *fwnode, unsigned int index) { return -EINVAL; }

bool device_dma_supported(const struct device *dev) { return is_acpi_device_node(dev->fwnode); }

// 0 without an ACPI node, 2 when its device is coherent, else 1.
int device_get_dma_attr(const struct device *dev) { return acpi_get_dma_attr(to_acpi_device_node(dev->fwnode)); }

struct fwnode_handle *fwnode_graph_get_next_endpoint(const struct fwnode_handle *fwnode,
                                                     struct fwnode_handle *prev) {
  return FWNODE_CALL_PTR(fwnode, graph_get_next_endpoint, fwnode, prev);
}

struct fwnode_handle *fwnode_graph_get_remote_endpoint(const struct fwnode_handle *endpoint) {
  return FWNODE_CALL_PTR(endpoint, graph_get_remote_endpoint, endpoint);
}

int fwnode_graph_parse_endpoint(const struct fwnode_handle *endpoint, struct fwnode_endpoint_info *info) {
  memset(info, 0, sizeof(*info));
  return FWNODE_CALL_INT(endpoint, graph_parse_endpoint, endpoint, info);
}

struct fwnode_handle *fwnode_graph_get_port_parent(const struct fwnode_handle *endpoint) {
  struct fwnode_handle *port = fwnode_get_parent(endpoint);
  struct fwnode_handle *parent = FWNODE_CALL_PTR(port, graph_get_port_parent, port);
  fwnode_handle_put(port);
  return parent;
}

struct fwnode_handle *fwnode_graph_get_remote_port(const struct fwnode_handle *endpoint) {
  struct fwnode_handle *remote = fwnode_graph_get_remote_endpoint(endpoint);
  return remote ? fwnode_get_next_parent(remote) : nullptr;
}

struct fwnode_handle *fwnode_graph_get_remote_port_parent(const struct fwnode_handle *endpoint) {
  struct fwnode_handle *remote = fwnode_graph_get_remote_endpoint(endpoint);
  if (!remote) return nullptr;
  struct fwnode_handle *parent = fwnode_graph_get_port_parent(remote);
  fwnode_handle_put(remote);
  return parent;
}

struct fwnode_handle *fwnode_graph_get_remote_node(const struct fwnode_handle *fwnode, u32 port, u32 endpoint) {
  for (struct fwnode_handle *ep = fwnode_graph_get_next_endpoint(fwnode, nullptr); ep;
       ep = fwnode_graph_get_next_endpoint(fwnode, ep)) {
    struct fwnode_endpoint_info info;
    if (fwnode_graph_parse_endpoint(ep, &info) || info.port != port || info.id != endpoint) continue;
    struct fwnode_handle *remote = fwnode_graph_get_remote_port_parent(ep);
    fwnode_handle_put(ep);
    if (fwnode_device_is_available(remote)) return remote;
    fwnode_handle_put(remote);
    return nullptr;
  }
  return nullptr;
}

namespace {

bool remote_available(const struct fwnode_handle *ep) {
  struct fwnode_handle *parent = fwnode_graph_get_remote_port_parent(ep);
  bool available = fwnode_device_is_available(parent);
  fwnode_handle_put(parent);
  return available;
}

} // namespace

struct fwnode_handle *fwnode_graph_get_endpoint_by_id(const struct fwnode_handle *fwnode, u32 port, u32 endpoint,
                                                      unsigned long flags) {
  struct fwnode_handle *best = nullptr;
  u32 best_id = 0;
  for (struct fwnode_handle *ep = fwnode_graph_get_next_endpoint(fwnode, nullptr); ep;
       ep = fwnode_graph_get_next_endpoint(fwnode, ep)) {
    if (!(flags & FWNODE_GRAPH_DEVICE_DISABLED) && !remote_available(ep)) continue;
    struct fwnode_endpoint_info info;
    if (fwnode_graph_parse_endpoint(ep, &info) || info.port != port) continue;
    if (info.id == endpoint) {
      fwnode_handle_put(best);
      return ep;
    }
    if (!(flags & FWNODE_GRAPH_ENDPOINT_NEXT) || info.id < endpoint) continue;
    if (best && info.id > best_id) continue;
    fwnode_handle_put(best);
    best = fwnode_handle_get(ep);
    best_id = info.id;
  }
  return best;
}

void *fwnode_connection_find_match(struct fwnode_handle *fwnode, const char *con_id, void *data,
                                   devcon_match_fn match) {
  if (!fwnode || !match) return nullptr;
  for (struct fwnode_handle *ep = fwnode_graph_get_next_endpoint(fwnode, nullptr); ep;
       ep = fwnode_graph_get_next_endpoint(fwnode, ep)) {
    struct fwnode_handle *node = fwnode_graph_get_remote_port_parent(ep);
    if (!fwnode_device_is_available(node)) {
      fwnode_handle_put(node);
      continue;
    }
    void *ret = match(node, con_id, data);
    fwnode_handle_put(node);
    if (ret) {
      fwnode_handle_put(ep);
      return ret;
    }
  }
  for (unsigned int index = 0;; index++) {
    struct fwnode_handle *node = fwnode_find_reference(fwnode, con_id, index);
    if (IS_ERR(node)) break;
    void *ret = match(node, con_id, data);
    fwnode_handle_put(node);
    if (ret) return ret;
  }
  return nullptr;
}

int fwnode_get_phy_mode(const struct fwnode_handle *fwnode) {
  const char *pm;
  int err = fwnode_property_read_string(fwnode, "phy-mode", &pm);
  if (err < 0) err = fwnode_property_read_string(fwnode, "phy-connection-type", &pm);
  if (err < 0) return err;
  for (int i = 0; i < PHY_INTERFACE_MODE_MAX; i++)
    if (!strcasecmp(pm, phy_mode_names[i])) return i;
  return -ENODEV;
}

int device_get_phy_mode(const struct device *dev) { return fwnode_get_phy_mode(dev->fwnode); }

void *fwnode_get_mac_address(const struct fwnode_handle *fwnode, u8 *buf, int len) {
  static const char *const names[] = {"mac-address", "local-mac-address", "address"};
  for (const char *name : names) {
    int ret = len < 0 ? -EINVAL : fwnode_property_read_u8_array(fwnode, name, buf, (size_t)len);
    if (ret == 0 && len == 6 && is_valid_unicast_ether(buf)) return buf;
  }
  return nullptr;
}

void *device_get_mac_address(const struct device *dev, u8 *buf, int len) {
  return fwnode_get_mac_address(dev->fwnode, buf, len);
}
