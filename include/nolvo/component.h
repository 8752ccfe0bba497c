// Component aggregation: an aggregate ("master") device made of several
// independently probed component devices, bound together once all of them
// are present.
#pragma once

#include "nolvo/types.h"

struct device;
struct component_match;

struct component_master_ops {
  int (*bind)(struct device *master);
  void (*unbind)(struct device *master);
};

struct component_ops {
  int (*bind)(struct device *comp, struct device *master, void *data);
  void (*unbind)(struct device *comp, struct device *master, void *data);
};

// Appends an entry to *matchptr (made on first use as a managed resource of
// master); a failure leaves an error pointer there.
void component_match_add_release(struct device *master, struct component_match **matchptr,
                                 void (*release)(struct device *master, void *data),
                                 int (*compare)(struct device *dev, void *data), void *compare_data);
static inline void component_match_add(struct device *master, struct component_match **matchptr,
                                       int (*compare)(struct device *dev, void *data), void *compare_data) {
  component_match_add_release(master, matchptr, nullptr, compare, compare_data);
}
void component_match_add_typed(struct device *master, struct component_match **matchptr,
                               int (*compare_typed)(struct device *dev, int type, void *data), void *compare_data);
int component_master_add_with_match(struct device *master, const struct component_master_ops *ops,
                                    struct component_match *match);
void component_master_del(struct device *master, const struct component_master_ops *ops);
int component_add(struct device *dev, const struct component_ops *ops);
// Type 0 is reserved for untyped components: -22.
int component_add_typed(struct device *dev, const struct component_ops *ops, int subcomponent);
void component_del(struct device *dev, const struct component_ops *ops);
// From the master's bind / unbind only (the aggregation lock is held there).
int component_bind_all(struct device *master, void *data);
void component_unbind_all(struct device *master, void *data);
