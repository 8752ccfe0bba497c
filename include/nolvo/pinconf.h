// Pin configuration: the packed configuration word (parameter in bits 0-7,
// argument in bits 8-31), the generic parameters and the operations a
// controller provides to read and set configurations of pins and groups.
#pragma once
#include "nolvo/types.h"

struct pinctrl_dev;
struct seq_file;

// Generic configuration parameters.
enum pin_config_param : unsigned int {
  PIN_CONFIG_BIAS_BUS_HOLD = 0,
  PIN_CONFIG_BIAS_DISABLE = 1,
  PIN_CONFIG_BIAS_HIGH_IMPEDANCE = 2,
  PIN_CONFIG_BIAS_PULL_DOWN = 3,
  PIN_CONFIG_BIAS_PULL_PIN_DEFAULT = 4,
  PIN_CONFIG_BIAS_PULL_UP = 5,
  PIN_CONFIG_DRIVE_OPEN_DRAIN = 6,
  PIN_CONFIG_DRIVE_OPEN_SOURCE = 7,
  PIN_CONFIG_DRIVE_PUSH_PULL = 8,
  PIN_CONFIG_DRIVE_STRENGTH = 9,
  PIN_CONFIG_DRIVE_STRENGTH_UA = 10,
  PIN_CONFIG_INPUT_DEBOUNCE = 11,
  PIN_CONFIG_INPUT_ENABLE = 12,
  PIN_CONFIG_INPUT_SCHMITT = 13,
  PIN_CONFIG_INPUT_SCHMITT_ENABLE = 14,
  PIN_CONFIG_MODE_LOW_POWER = 15,
  PIN_CONFIG_OUTPUT_ENABLE = 16,
  PIN_CONFIG_OUTPUT = 17,
  PIN_CONFIG_POWER_SOURCE = 18,
  PIN_CONFIG_SLEEP_HARDWARE_STATE = 19,
  PIN_CONFIG_SLEW_RATE = 20,
  PIN_CONFIG_SKEW_DELAY = 21,
  PIN_CONFIG_PERSIST_STATE = 22,  // argument 1: keep the state across sleep and reset
  PIN_CONFIG_END = 0x7f,
  PIN_CONFIG_MAX = 0xff,
};

constexpr unsigned long pinconf_to_config_packed(unsigned int param, u32 argument) {
  return ((unsigned long)(argument & 0xffffffu) << 8) | (param & 0xffu);
}
constexpr unsigned int pinconf_to_config_param(unsigned long config) { return config & 0xffu; }
constexpr u32 pinconf_to_config_argument(unsigned long config) { return (config >> 8) & 0xffffffu; }
static_assert(pinconf_to_config_packed(PIN_CONFIG_INPUT_DEBOUNCE, 5000) == 0x13880B);

// A display item of a parameter: its number, text, unit (or null) and
// whether its argument is shown.
struct pin_config_item {
  unsigned int param;
  const char *display;
  const char *format;
  bool has_arg;
};

// A controller's configuration operations (any slot may be null, but one of
// the two set operations must be given).  get calls read the argument of the
// parameter packed in *config; -22 and -524 both mean "not set here".
struct pinconf_ops {
  bool generic_params;  // the controller understands the generic parameters
  int (*pin_config_get)(struct pinctrl_dev *pctldev, unsigned int pin, unsigned long *config);
  int (*pin_config_set)(struct pinctrl_dev *pctldev, unsigned int pin, unsigned long *configs,
                        unsigned int num_configs);
  int (*pin_config_group_get)(struct pinctrl_dev *pctldev, unsigned int selector, unsigned long *config);
  int (*pin_config_group_set)(struct pinctrl_dev *pctldev, unsigned int selector, unsigned long *configs,
                              unsigned int num_configs);
  void (*pin_config_debug_show)(struct pinctrl_dev *pctldev, struct seq_file *s, unsigned int pin);
  void (*pin_config_group_debug_show)(struct pinctrl_dev *pctldev, struct seq_file *s, unsigned int selector);
  void (*config_debug_show)(struct pinctrl_dev *pctldev, struct seq_file *s, unsigned long config);
};

// Prints "text: 0x<argument>" for each generic (then custom) item of the word's parameter.
void pinconf_generic_dump_config(struct pinctrl_dev *pctldev, struct seq_file *s, unsigned long config);
