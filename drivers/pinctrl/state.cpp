// Pin control maps, handles and states: registered map arrays, the
// consumer handles built from them, selecting states, and the device
// core's calls around probing.
#include "nolvo/kernel.h"
#include "nolvo/export.h"
#include "nolvo/bug.h"
#include "nolvo/device.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "core.h"

// Turns registered pin maps into per-device handles and applies the states in them.
// pinctrl_register_mappings queues map arrays on pinctrl_map_blocks; pinctrl_get returns a
// device's existing handle or has pinctrl_build_handle collect its maps into named states, each a
// list of settings. pinctrl_select_state then applies a state's settings in order and falls back
// to the previous state on failure. Each list has its own mutex, and the code here does not hold
// both at once. Handles are counted by users and freed by the last pinctrl_put.
DEFINE_MUTEX(pinctrl_map_blocks_mutex);
LIST_HEAD(pinctrl_map_blocks);
DEFINE_MUTEX(pinctrl_handles_mutex);
LIST_HEAD(pinctrl_handles);

// While false, looking up a state no map declares fails; once set, nothing here clears it, and
// such lookups create an empty state.
static bool provide_dummies;

void pinctrl_enable_dummy_states(void) { provide_dummies = true; }

const char *pinctrl_map_type_name(unsigned int type) {
  // Indexed by the map type's value, so the order must follow the enum: 1 gives "DUMMY_STATE", 4
  // gives "CONFIGS_GROUP".
  static const char *const names[] = {"INVALID", "DUMMY_STATE", "MUX_GROUP", "CONFIGS_PIN", "CONFIGS_GROUP"};
  return type < ARRAY_SIZE(names) ? names[type] : "UNKNOWN";
}

// ---- maps -----------------------------------------------------------------------------------------

static int pinctrl_map_check(const struct pinctrl_map *map, int i) {
  // dev_name is tested before name, so this message must cope with a null name. build_handle
  // compares dev_name with strcmp and relies on it being set.
  if (!map->dev_name) {
    pr_err("pinctrl core: failed to register map %s (%d): no device given\n", map->name ? map->name : "(null)", i);
    return -EINVAL;
  }
  if (!map->name) {
    pr_err("pinctrl core: failed to register map %d: no map name given\n", i);
    return -EINVAL;
  }
  // A dummy state has no settings and so needs no controller; for the other types add_setting
  // passes controller_name to lookups and strcmp.
  if (map->type != PIN_MAP_TYPE_DUMMY_STATE && !map->controller_name) {
    pr_err("pinctrl core: failed to register map %s (%d): no pin control device given\n", map->name, i);
    return -EINVAL;
  }
  switch (map->type) {
    case PIN_MAP_TYPE_DUMMY_STATE:
    case PIN_MAP_TYPE_MUX_GROUP: return 0;
    case PIN_MAP_TYPE_CONFIGS_PIN:
    case PIN_MAP_TYPE_CONFIGS_GROUP: return pinconf_map_check(map, i);
    default:
      pr_err("pinctrl core: failed to register map %s (%d): invalid type given\n", map->name, i);
      return -EINVAL;
  }
}

int pinctrl_register_mappings(const struct pinctrl_map *maps, unsigned int num_maps) {
  // The whole array is checked before anything is allocated or linked, so one bad map leaves none
  // of them registered.
  for (unsigned int i = 0; i < num_maps; i++) {
    int ret = pinctrl_map_check(&maps[i], (int)i);
    if (ret) return ret;
  }
  struct pinctrl_maps_block *block = (struct pinctrl_maps_block *)kzalloc(sizeof(*block), GFP_KERNEL);
  if (!block) return -ENOMEM;
  // Only the pointer is kept. The array, its names and its config words must stay in place while
  // registered, and while handles built from it exist.
  block->maps = maps;
  block->num_maps = num_maps;
  mutex_lock(&pinctrl_map_blocks_mutex);
  list_add_tail(&block->node, &pinctrl_map_blocks);
  mutex_unlock(&pinctrl_map_blocks_mutex);
  return 0;
}
EXPORT_SYMBOL(pinctrl_register_mappings);

void pinctrl_unregister_mappings(const struct pinctrl_map *maps) {
  mutex_lock(&pinctrl_map_blocks_mutex);
  struct pinctrl_maps_block *block;
  list_for_each_entry(block, &pinctrl_map_blocks, node) {
    // Blocks are matched by the array's address, not its contents, and one call removes one block.
    // Handles already built are left alone.
    if (block->maps == maps) {
      list_del(&block->node);
      kfree(block);
      break;
    }
  }
  mutex_unlock(&pinctrl_map_blocks_mutex);
}
EXPORT_SYMBOL(pinctrl_unregister_mappings);

// ---- handles --------------------------------------------------------------------------------------

static struct pinctrl_state *find_state(struct pinctrl *p, const char *name) {
  struct pinctrl_state *state;
  list_for_each_entry(state, &p->states, node) {
    if (!strcmp(state->name, name)) return state;
  }
  return nullptr;
}

// Does not look for duplicates; callers try find_state first. The name pointer is stored as given,
// so the string must live as long as the handle.
static struct pinctrl_state *create_state(struct pinctrl *p, const char *name) {
  struct pinctrl_state *state = (struct pinctrl_state *)kzalloc(sizeof(*state), GFP_KERNEL);
  if (!state) return nullptr;
  state->name = name;
  INIT_LIST_HEAD(&state->settings);
  list_add_tail(&state->node, &p->states);
  return state;
}

static void free_handle_contents(struct pinctrl *p) {
  struct pinctrl_state *state, *next_state;
  // The _safe list walks are needed because entries are freed during the loop.
  list_for_each_entry_safe(state, next_state, &p->states, node) {
    struct pinctrl_setting *setting, *next_setting;
    list_for_each_entry_safe(setting, next_setting, &state->settings, node) {
      list_del(&setting->node);
      kfree(setting);  // configuration settings need no release; mux settings hold nothing
    }
    list_del(&state->node);
    kfree(state);
  }
}

// Adds one map's setting to the handle: 0, -19 for a map of the consumer's
// own controller that is not registered yet, or an error.
static int add_setting(struct pinctrl *p, struct pinctrl_dev *hog_pctldev, const struct pinctrl_map *map) {
  struct pinctrl_state *state = find_state(p, map->name);
  if (!state) state = create_state(p, map->name);
  if (!state) return -ENOMEM;
  // The state now exists with no settings, which is all a dummy map asks for; selecting it applies
  // nothing.
  if (map->type == PIN_MAP_TYPE_DUMMY_STATE) return 0;

  struct pinctrl_setting *setting = (struct pinctrl_setting *)kzalloc(sizeof(*setting), GFP_KERNEL);
  if (!setting) return -ENOMEM;
  setting->type = map->type;
  setting->dev_name = map->dev_name;
  // For a controller's own handle the controller is passed in, because it may not yet be found by
  // name while it is registering.
  setting->pctldev = hog_pctldev ? hog_pctldev : pinctrl_find_by_devname(map->controller_name);
  if (!setting->pctldev) {
    kfree(setting);
    // A device naming itself as controller gets -ENODEV, which pinctrl_build_handle can pass over.
    // Waiting for it would be pointless, as the device cannot register its controller while its
    // own probe is deferred.
    if (!strcmp(map->controller_name, map->dev_name)) return -ENODEV;
    dev_info(p->dev, "unknown pinctrl device %s in map entry, deferring probe", map->controller_name);
    return -EPROBE_DEFER;
  }
  int ret;
  switch (map->type) {
    case PIN_MAP_TYPE_MUX_GROUP:
      setting->data.mux.group = map->data.mux.group;
      setting->data.mux.function = map->data.mux.function;
      ret = 0;
      break;
    case PIN_MAP_TYPE_CONFIGS_PIN:
    case PIN_MAP_TYPE_CONFIGS_GROUP: ret = pinconf_setting_from_map(map, setting); break;
    default: ret = -EINVAL; break;
  }
  // The setting is not on a list yet, so it is freed here; the state stays with the handle and is
  // freed with it.
  if (ret < 0) {
    kfree(setting);
    return ret;
  }
  list_add_tail(&setting->node, &state->settings);
  return 0;
}

// With hog_pctldev set, only maps whose device and controller are both that controller's device
// are taken; with null, the device's maps for all controllers are. Returns a handle with one user,
// or an ERR_PTR, not null.
struct pinctrl *pinctrl_build_handle(struct device *dev, struct pinctrl_dev *hog_pctldev) {
  struct pinctrl *p = (struct pinctrl *)kzalloc(sizeof(*p), GFP_KERNEL);
  if (!p) return (struct pinctrl *)ERR_PTR(-ENOMEM);
  p->dev = dev;
  INIT_LIST_HEAD(&p->states);
  INIT_LIST_HEAD(&p->node);
  // strcmp below needs a string, so a device without a name is compared as "".
  const char *devname = dev_name(dev) ? dev_name(dev) : "";
  // Starting at 0 lets a device with no matching maps get an empty handle.
  int ret = 0;
  mutex_lock(&pinctrl_map_blocks_mutex);
  struct pinctrl_maps_block *block;
  list_for_each_entry(block, &pinctrl_map_blocks, node) {
    for (unsigned int i = 0; i < block->num_maps; i++) {
      const struct pinctrl_map *map = &block->maps[i];
      if (strcmp(map->dev_name, devname)) continue;
      if (hog_pctldev && (!map->controller_name || strcmp(map->controller_name, dev_name(hog_pctldev->dev))))
        continue;
      ret = add_setting(p, hog_pctldev, map);
      // A map of the device's own controller that is not registered yet is
      // passed over (only the last map's result counts for it); any other
      // failure fails the handle at once, so that no device runs with part
      // of its pin state.
      if (ret < 0 && ret != -ENODEV) goto out_fail;
    }
  }
  // Catches -ENODEV left by the last matching map. If a later map succeeds, ret is 0 again and the
  // handle is kept.
  if (ret < 0) goto out_fail;
  mutex_unlock(&pinctrl_map_blocks_mutex);
  // The count is set before the handle is listed, because pinctrl_get may find it and raise the
  // count from then on.
  p->users = 1;
  mutex_lock(&pinctrl_handles_mutex);
  list_add_tail(&p->node, &pinctrl_handles);
  mutex_unlock(&pinctrl_handles_mutex);
  return p;

out_fail:
  mutex_unlock(&pinctrl_map_blocks_mutex);
  free_handle_contents(p);
  kfree(p);
  return (struct pinctrl *)ERR_PTR(ret);
}

// One device shares one handle: further calls raise users, and each needs its own pinctrl_put.
struct pinctrl *pinctrl_get(struct device *dev) {
  if (WARN_ON(!dev)) return (struct pinctrl *)ERR_PTR(-EINVAL);
  mutex_lock(&pinctrl_handles_mutex);
  struct pinctrl *p;
  list_for_each_entry(p, &pinctrl_handles, node) {
    if (p->dev == dev) {
      p->users++;
      mutex_unlock(&pinctrl_handles_mutex);
      return p;
    }
  }
  mutex_unlock(&pinctrl_handles_mutex);
  // The handle mutex is released first because pinctrl_build_handle takes it again to list the new
  // handle.
  return pinctrl_build_handle(dev, nullptr);
}
EXPORT_SYMBOL(pinctrl_get);

void pinctrl_put(struct pinctrl *p) {
  if (IS_ERR_OR_NULL(p)) return;
  mutex_lock(&pinctrl_handles_mutex);
  // The count drops under the list mutex, so pinctrl_get cannot pick up a handle that is being
  // freed.
  if (--p->users == 0) {
    free_handle_contents(p);
    list_del(&p->node);
    kfree(p);
  }
  mutex_unlock(&pinctrl_handles_mutex);
}
EXPORT_SYMBOL(pinctrl_put);

static void devm_pinctrl_release(struct device *, void *res) { pinctrl_put(*(struct pinctrl **)res); }

static int devm_pinctrl_match(struct device *, void *res, void *data) { return *(struct pinctrl **)res == data; }

struct pinctrl *devm_pinctrl_get(struct device *dev) {
  // The record is allocated first, so that after pinctrl_get succeeds no step is left that can
  // fail and strand the reference.
  struct pinctrl **ptr = (struct pinctrl **)devres_alloc(devm_pinctrl_release, sizeof(*ptr), GFP_KERNEL);
  if (!ptr) return (struct pinctrl *)ERR_PTR(-ENOMEM);
  struct pinctrl *p = pinctrl_get(dev);
  if (IS_ERR(p)) {
    devres_free(ptr);
    return p;
  }
  *ptr = p;
  devres_add(dev, ptr);
  return p;
}
EXPORT_SYMBOL(devm_pinctrl_get);

void devm_pinctrl_put(struct pinctrl *p) {
  if (IS_ERR_OR_NULL(p)) return;
  // Drops one managed reference and warns if p has none, for instance because it came from plain
  // pinctrl_get.
  WARN_ON(devres_release(p->dev, devm_pinctrl_release, devm_pinctrl_match, p));
}
EXPORT_SYMBOL(devm_pinctrl_put);

// ---- states ---------------------------------------------------------------------------------------

struct pinctrl_state *pinctrl_lookup_state(struct pinctrl *p, const char *name) {
  if (IS_ERR_OR_NULL(p) || !name) return (struct pinctrl_state *)ERR_PTR(-EINVAL);
  struct pinctrl_state *state = find_state(p, name);
  if (state) return state;
  // The -ENODEV tells a caller that the state is not declared, apart from the -EINVAL for bad
  // arguments.
  if (!provide_dummies) return (struct pinctrl_state *)ERR_PTR(-ENODEV);
  state = create_state(p, name);
  return state ? state : (struct pinctrl_state *)ERR_PTR(-ENOMEM);
}
EXPORT_SYMBOL(pinctrl_lookup_state);

static int apply_setting(const struct pinctrl_setting *setting) {
  switch (setting->type) {
    case PIN_MAP_TYPE_MUX_GROUP: return 0;  // mux settings are accepted; nothing applies them
    case PIN_MAP_TYPE_CONFIGS_PIN:
    case PIN_MAP_TYPE_CONFIGS_GROUP: return pinconf_setting_apply(setting);
    default: return -EINVAL;
  }
}

// Applies the state even if it is current, which the forced calls depend on. Settings run in list
// order and stop at the first failure.
int pinctrl_apply_state(struct pinctrl *p, struct pinctrl_state *state) {
  struct pinctrl_state *old = p->state;
  // Cleared first so that pinctrl_select_state in the error path does not see old as current and
  // skip it. It also ends the recursion: the nested call finds no previous state to go back to. If
  // that call fails too, the handle stays without a current state.
  p->state = nullptr;
  struct pinctrl_setting *setting;
  list_for_each_entry(setting, &state->settings, node) {
    int ret = apply_setting(setting);
    if (ret < 0) {
      dev_err(p->dev, "Error applying setting, reverse things back\n");
      if (old) pinctrl_select_state(p, old);
      return ret;
    }
    struct pinctrl_dev *pctldev = setting->pctldev;
    // The controller's own handle is left out, so that it is not linked to itself.
    if (pctldev->own_handle != p && pctldev->desc->link_to_consumers)
      device_link_add(p->dev, pctldev->dev, dl::runtime_pm | dl::remove_on_consumer_unbind);
  }
  p->state = state;
  return 0;
}

int pinctrl_select_state(struct pinctrl *p, struct pinctrl_state *state) {
  if (IS_ERR_OR_NULL(p) || IS_ERR_OR_NULL(state)) return -EINVAL;
  if (p->state == state) return 0;
  return pinctrl_apply_state(p, state);
}
EXPORT_SYMBOL(pinctrl_select_state);

// ---- device core ----------------------------------------------------------------------------------

void pinctrl_after_probe(struct device *dev) {
  struct dev_pin_info *pins = dev->pins;
  if (!pins || IS_ERR_OR_NULL(pins->init_state)) return;
  // If the probe has already selected another state, that choice is kept.
  if (pins->p->state != pins->init_state) return;
  // Without a default state, or when it is the same as init, there is nothing to switch to.
  if (IS_ERR_OR_NULL(pins->default_state) || pins->default_state == pins->init_state) return;
  if (pinctrl_select_state(pins->p, pins->default_state))
    dev_err(dev, "failed to activate default pinctrl state\n");
}

int pinctrl_select_default_state(struct device *dev) {
  struct dev_pin_info *pins = dev->pins;
  // Having no pins or no default state counts as success.
  if (!pins || IS_ERR_OR_NULL(pins->default_state)) return 0;
  int ret = pinctrl_select_state(pins->p, pins->default_state);
  if (ret) dev_err(dev, "failed to activate pinctrl state %s\n", PINCTRL_STATE_DEFAULT);
  return ret;
}
EXPORT_SYMBOL(pinctrl_select_default_state);

// Calls pinctrl_apply_state directly, so the settings are written again even when the state is
// current. A controller without its own handle or state returns 0.
static int force_hog_state(struct pinctrl_dev *pctldev, struct pinctrl_state *state) {
  if (IS_ERR_OR_NULL(pctldev->own_handle) || IS_ERR_OR_NULL(state)) return 0;
  return pinctrl_apply_state(pctldev->own_handle, state);
}

int pinctrl_force_sleep(struct pinctrl_dev *pctldev) { return force_hog_state(pctldev, pctldev->own_sleep); }
EXPORT_SYMBOL(pinctrl_force_sleep);
int pinctrl_force_default(struct pinctrl_dev *pctldev) { return force_hog_state(pctldev, pctldev->own_default); }
EXPORT_SYMBOL(pinctrl_force_default);
