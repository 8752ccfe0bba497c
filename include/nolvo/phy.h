// The generic PHY framework: transceiver blocks of controllers (USB host
// controllers here) created by PHY drivers as devices of the class "phy",
// found by their consumers through lookups, and driven through counted
// init/exit and power-on/power-off calls.  A null PHY is "none": every call
// accepts it.
#pragma once
#include "nolvo/device.h"
#include "nolvo/list.h"
#include "nolvo/mutex.h"
#include "nolvo/types.h"

struct fwnode_handle;
struct module;
struct phy;
union phy_configure_opts;

struct phy_ops {
  int (*init)(struct phy *phy);
  int (*exit)(struct phy *phy);
  int (*power_on)(struct phy *phy);
  int (*power_off)(struct phy *phy);
  int (*set_mode)(struct phy *phy, int mode, int submode);
  int (*configure)(struct phy *phy, union phy_configure_opts *opts);
  int (*validate)(struct phy *phy, int mode, int submode, union phy_configure_opts *opts);
  int (*reset)(struct phy *phy);
  int (*calibrate)(struct phy *phy);
  void (*release)(struct phy *phy);
  struct module *owner;
};

struct phy_attrs {
  u32 bus_width;
  int mode;  // the last mode set successfully
};

struct phy {
  struct device dev;  // class "phy", named "phy-<parent>.<id>"
  int id;
  const struct phy_ops *ops;
  struct mutex mutex;  // serialises the operations and the counts
  int init_count;
  int power_count;
  struct phy_attrs attrs;
  void *pwr;  // supply regulator: none on this platform
};

// One lookup: the PHY a consumer device (by name) finds under a connection name.
struct phy_lookup {
  struct list_head node;
  const char *dev_id;
  const char *con_id;
  struct phy *phy;
};

// Firmware-tree arguments naming a PHY (only the node is looked at here).
struct of_phandle_args {
  struct fwnode_handle *np;
  int args_count;
  u32 args[16];
};

struct phy_provider {
  struct device *dev;
  struct fwnode_handle *children;
  struct module *owner;
  struct phy *(*of_xlate)(struct device *dev, struct of_phandle_args *args);
  struct list_head list;
};

static inline struct phy *to_phy(struct device *dev) { return container_of(dev, struct phy, dev); }

// Creating and destroying (the PHY's device goes with its last reference).
struct phy *phy_create(struct device *dev, struct fwnode_handle *node, const struct phy_ops *ops);
struct phy *devm_phy_create(struct device *dev, struct fwnode_handle *node, const struct phy_ops *ops);
void phy_destroy(struct phy *phy);
void devm_phy_destroy(struct device *dev, struct phy *phy);

// Lookups (the strings are borrowed).
int phy_create_lookup(struct phy *phy, const char *con_id, const char *dev_id);
void phy_remove_lookup(struct phy *phy, const char *con_id, const char *dev_id);

// Consumers: the PHY named `string` for the device (module and device held, a
// link from the device to the PHY), or an error; the optional forms answer
// null instead of -19.
struct phy *phy_get(struct device *dev, const char *string);
struct phy *phy_optional_get(struct device *dev, const char *string);
struct phy *devm_phy_get(struct device *dev, const char *string);
struct phy *devm_phy_optional_get(struct device *dev, const char *string);
void phy_put(struct device *dev, struct phy *phy);
void devm_phy_put(struct device *dev, struct phy *phy);
struct phy *of_phy_get(struct fwnode_handle *node, const char *con_id);
void of_phy_put(struct phy *phy);
struct phy *devm_of_phy_get(struct device *dev, struct fwnode_handle *node, const char *con_id);
struct phy *devm_of_phy_get_by_index(struct device *dev, struct fwnode_handle *node, int index);

// Providers.
struct phy *of_phy_simple_xlate(struct device *dev, struct of_phandle_args *args);
struct phy_provider *__of_phy_provider_register(struct device *dev, struct fwnode_handle *children,
                                                struct module *owner,
                                                struct phy *(*of_xlate)(struct device *dev,
                                                                        struct of_phandle_args *args));
struct phy_provider *__devm_of_phy_provider_register(struct device *dev, struct fwnode_handle *children,
                                                     struct module *owner,
                                                     struct phy *(*of_xlate)(struct device *dev,
                                                                             struct of_phandle_args *args));
void of_phy_provider_unregister(struct phy_provider *provider);
void devm_of_phy_provider_unregister(struct device *dev, struct phy_provider *provider);

// Operations: only the first init and power-on and the last exit and
// power-off reach the driver; a failing operation leaves its count.
int phy_init(struct phy *phy);
int phy_exit(struct phy *phy);
int phy_power_on(struct phy *phy);
int phy_power_off(struct phy *phy);
int phy_set_mode_ext(struct phy *phy, int mode, int submode);
static inline int phy_set_mode(struct phy *phy, int mode) { return phy_set_mode_ext(phy, mode, 0); }
int phy_reset(struct phy *phy);
int phy_calibrate(struct phy *phy);
int phy_configure(struct phy *phy, union phy_configure_opts *opts);
int phy_validate(struct phy *phy, int mode, int submode, union phy_configure_opts *opts);
// No run-time power management here: -524 (0 for a null PHY).
int phy_pm_runtime_get(struct phy *phy);
int phy_pm_runtime_get_sync(struct phy *phy);
int phy_pm_runtime_put(struct phy *phy);
int phy_pm_runtime_put_sync(struct phy *phy);
void phy_pm_runtime_allow(struct phy *phy);
void phy_pm_runtime_forbid(struct phy *phy);
