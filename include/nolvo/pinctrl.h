// Pin control as consumers see it: a device's handle on the pin settings
// the maps give it, its named states ("default", "init", "sleep", "idle"
// and any others the maps name) and selecting one of them.
#pragma once

struct device;
struct pinctrl;
struct pinctrl_state;

// Standard state names.
#define PINCTRL_STATE_DEFAULT "default"
#define PINCTRL_STATE_INIT "init"
#define PINCTRL_STATE_IDLE "idle"
#define PINCTRL_STATE_SLEEP "sleep"

// The pin states the device core binds before a driver probes (dev->pins).
struct dev_pin_info {
  struct pinctrl *p;
  struct pinctrl_state *default_state;  // or an error value
  struct pinctrl_state *init_state;     // or an error value
};

// The device's handle (shared by all its users, counted), or an error value:
// -517 while a controller its maps name is not registered.
struct pinctrl *pinctrl_get(struct device *dev);
void pinctrl_put(struct pinctrl *p);
// As pinctrl_get, the reference held until the device's managed resources go.
struct pinctrl *devm_pinctrl_get(struct device *dev);
void devm_pinctrl_put(struct pinctrl *p);
// The named state, or an error value (-19 when the handle has none of that name).
struct pinctrl_state *pinctrl_lookup_state(struct pinctrl *p, const char *name);
// Applies every setting of the state in map order; on a failure the previous
// state is selected again and the error returned.
int pinctrl_select_state(struct pinctrl *p, struct pinctrl_state *state);
// Selects the device's bound "default" state (0 when it has none).
int pinctrl_select_default_state(struct device *dev);

// Device core: after a successful probe, a device still in "init" moves to "default".
void pinctrl_after_probe(struct device *dev);
