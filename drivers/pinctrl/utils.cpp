// Building map arrays for controller drivers that translate their own
// descriptions into maps.
#include "nolvo/kernel.h"
#include "nolvo/export.h"
#include "nolvo/bug.h"
#include "nolvo/device.h"
#include "nolvo/errno.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "core.h"

// Grows a caller's map array and fills it entry by entry, keeping the used count apart from the
// reserved capacity. A caller reserves room first, then adds mux or configuration entries, each
// taking the next slot, and finally hands the array to pinctrl_utils_free_map. A separate helper
// grows a plain list of packed configurations, which can then be copied into a map entry.
int pinctrl_utils_reserve_map(struct pinctrl_dev *pctldev, struct pinctrl_map **map, unsigned int *reserved_maps,
                              unsigned int *num_maps, unsigned int reserve) {
  unsigned int old_num = *reserved_maps;
  unsigned int new_num = *num_maps + reserve;
  // With 3 entries used, 4 reserved and 2 wanted, the need is 5, so the array grows; wanting 1
  // would fit already.
  if (old_num >= new_num) return 0;
  // The result goes to a local first, so on failure the caller still holds the old array and its
  // counts.
  struct pinctrl_map *grown = (struct pinctrl_map *)krealloc(*map, sizeof(*grown) * new_num, GFP_KERNEL);
  if (!grown) {
    dev_err(pctldev->dev, "krealloc(map) failed\n");
    return -ENOMEM;
  }
  // krealloc leaves the added tail undefined; zeroing it keeps fields that the add functions do
  // not set at null.
  memset(grown + old_num, 0, (new_num - old_num) * sizeof(*grown));
  *map = grown;
  *reserved_maps = new_num;
  return 0;
}
EXPORT_SYMBOL(pinctrl_utils_reserve_map);

// Stores the group and function pointers as they are, so both strings must outlive the map.
int pinctrl_utils_add_map_mux(struct pinctrl_dev *, struct pinctrl_map **map, unsigned int *reserved_maps,
                              unsigned int *num_maps, const char *group, const char *function) {
  if (WARN_ON(*num_maps == *reserved_maps)) return -ENOSPC;
  struct pinctrl_map *entry = &(*map)[*num_maps];
  entry->type = PIN_MAP_TYPE_MUX_GROUP;
  entry->data.mux.group = group;
  entry->data.mux.function = function;
  (*num_maps)++;
  return 0;
}
EXPORT_SYMBOL(pinctrl_utils_add_map_mux);

// The entry gets its own copy of configs, so the caller keeps its array. The type must be one of
// the two configuration types, as pinctrl_utils_free_map releases the copy only for those.
int pinctrl_utils_add_map_configs(struct pinctrl_dev *, struct pinctrl_map **map, unsigned int *reserved_maps,
                                  unsigned int *num_maps, const char *group, unsigned long *configs,
                                  unsigned int num_configs, enum pinctrl_map_type type) {
  if (WARN_ON(*num_maps == *reserved_maps)) return -ENOSPC;
  unsigned long *copy = (unsigned long *)kmemdup(configs, num_configs * sizeof(*configs), GFP_KERNEL);
  // Failing before the slot is touched leaves the count unchanged.
  if (!copy) return -ENOMEM;
  struct pinctrl_map *entry = &(*map)[*num_maps];
  entry->type = type;
  entry->data.configs.target = group;
  entry->data.configs.configs = copy;
  entry->data.configs.num_configs = num_configs;
  (*num_maps)++;
  return 0;
}
EXPORT_SYMBOL(pinctrl_utils_add_map_configs);

// Grows by one element per call; a null list with count 0 is a valid start, since krealloc then
// allocates.
int pinctrl_utils_add_config(struct pinctrl_dev *pctldev, unsigned long **configs, unsigned int *num_configs,
                             unsigned long config) {
  unsigned int n = *num_configs + 1;
  unsigned long *grown = (unsigned long *)krealloc(*configs, sizeof(*grown) * n, GFP_KERNEL);
  if (!grown) {
    dev_err(pctldev->dev, "krealloc(configs) failed\n");
    return -ENOMEM;
  }
  grown[n - 1] = config;
  *configs = grown;
  *num_configs = n;
  return 0;
}
EXPORT_SYMBOL(pinctrl_utils_add_config);

void pinctrl_utils_free_map(struct pinctrl_dev *, struct pinctrl_map *map, unsigned int num_maps) {
  for (unsigned int i = 0; i < num_maps; i++) {
    if (map[i].type == PIN_MAP_TYPE_CONFIGS_PIN || map[i].type == PIN_MAP_TYPE_CONFIGS_GROUP)
      kfree(map[i].data.configs.configs);
  }
  kfree(map);
}
EXPORT_SYMBOL(pinctrl_utils_free_map);
