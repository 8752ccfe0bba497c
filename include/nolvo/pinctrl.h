// Pin control as drivers see it: a device's handle on its pin controller
// and the named pin states it may select.
#pragma once

struct device;
struct pinctrl;
struct pinctrl_state;

// The device's handle (released with its managed resources), or an error value.
struct pinctrl *devm_pinctrl_get(struct device *dev);
void devm_pinctrl_put(struct pinctrl *p);
// The named state, or an error value (-19 when the device has none of that name).
struct pinctrl_state *pinctrl_lookup_state(struct pinctrl *p, const char *name);
int pinctrl_select_state(struct pinctrl *p, struct pinctrl_state *state);

// Tests: what devm_pinctrl_get answers while set (null restores the default).
struct pinctrl_test_ops {
  struct pinctrl *(*get)(struct device *dev);
  void (*put)(struct pinctrl *p);
  struct pinctrl_state *(*lookup_state)(struct pinctrl *p, const char *name);
  int (*select_state)(struct pinctrl *p, struct pinctrl_state *state);
};
void pinctrl_set_test_ops(const struct pinctrl_test_ops *ops);
