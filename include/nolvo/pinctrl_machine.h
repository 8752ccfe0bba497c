// Pin control maps: board tables that say, for a device and a state name,
// which controller applies which pin or group configuration (or mux group).
#pragma once

enum pinctrl_map_type : unsigned int {
  PIN_MAP_TYPE_INVALID = 0,
  PIN_MAP_TYPE_DUMMY_STATE = 1,
  PIN_MAP_TYPE_MUX_GROUP = 2,
  PIN_MAP_TYPE_CONFIGS_PIN = 3,
  PIN_MAP_TYPE_CONFIGS_GROUP = 4,
};

struct pinctrl_map_mux {
  const char *group;
  const char *function;
};

struct pinctrl_map_configs {
  const char *target;  // pin or group name
  unsigned long *configs;
  unsigned int num_configs;
};

// One map entry; the array must stay valid while it is registered.
struct pinctrl_map {
  const char *dev_name;
  const char *name;
  enum pinctrl_map_type type;
  const char *controller_name;  // the controller's device name (not needed for a dummy state)
  union {
    struct pinctrl_map_mux mux;
    struct pinctrl_map_configs configs;
  } data;
};

// Checks every entry, then registers the array (-22 for a bad entry: nothing registered).
int pinctrl_register_mappings(const struct pinctrl_map *maps, unsigned int num_maps);
void pinctrl_unregister_mappings(const struct pinctrl_map *maps);
// Lookups of unknown states create empty ones from now on.
void pinctrl_enable_dummy_states(void);
