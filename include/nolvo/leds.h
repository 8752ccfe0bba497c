// The LED class "leds" and LED triggers: every light-emitting diode a
// driver registers becomes a class device with a brightness, software
// blinking (also one-shot), firmware-node naming and sysfs files; triggers
// are named sources of LED activity (timer, heartbeat, network traffic,
// keyboard state, power supplies) that drive the LEDs bound to them.
#pragma once

#include "nolvo/types.h"
#include "nolvo/device.h"
#include "nolvo/list.h"
#include "nolvo/mutex.h"
#include "nolvo/rwsem.h"
#include "nolvo/spinlock.h"
#include "nolvo/timer.h"
#include "nolvo/workqueue.h"

struct led_device;
struct led_trigger;
struct fwnode_handle;
struct kernfs_node;

enum : unsigned int { LED_OFF = 0, LED_ON = 1, LED_HALF = 127, LED_FULL = 255 };

constexpr size_t LED_MAX_NAME_SIZE = 64;

// led_device flags.
enum : u32 {
  LED_SUSPENDED = 1u << 0,
  LED_UNREGISTERING = 1u << 1,
  LED_CORE_SUSPENDRESUME = 1u << 16,
  LED_SYSFS_DISABLE = 1u << 17,
  LED_DEV_CAP_FLASH = 1u << 18,
  LED_HW_PLUGGABLE = 1u << 19,
  LED_PANIC_INDICATOR = 1u << 20,
  LED_BRIGHT_HW_CHANGED = 1u << 21,
  LED_RETAIN_AT_SHUTDOWN = 1u << 22,
  LED_INIT_DEFAULT_TRIGGER = 1u << 23,
};

// work_flags bit numbers.
enum : unsigned int {
  LED_BLINK_SW = 0,
  LED_BLINK_ONESHOT = 1,
  LED_BLINK_ONESHOT_STOP = 2,
  LED_BLINK_INVERT = 3,
  LED_BLINK_BRIGHTNESS_CHANGE = 4,
  LED_BLINK_DISABLE = 5,
};

struct led_device {
  const char *name;
  unsigned int brightness;
  unsigned int max_brightness;
  u32 flags;
  unsigned long work_flags;
  void (*brightness_set)(struct led_device *led, unsigned int brightness);
  int (*brightness_set_blocking)(struct led_device *led, unsigned int brightness);
  int (*brightness_get)(struct led_device *led);
  int (*blink_set)(struct led_device *led, unsigned long *delay_on, unsigned long *delay_off);
  int (*pattern_set)(struct led_device *led, void *pattern, u32 len, int repeat);
  int (*pattern_clear)(struct led_device *led);
  struct device *dev;
  const struct sysfs_attribute_group **groups;
  struct list_head node;
  const char *default_trigger;
  unsigned long blink_delay_on, blink_delay_off;
  struct wheel_timer blink_timer;
  int blink_brightness;
  int new_blink_brightness;
  void (*flash_resume)(struct led_device *led);
  struct work_item set_brightness_work;
  int delayed_set_value;
  struct rwsem trigger_lock;
  struct led_trigger *trigger;
  struct list_head trig_link;
  void *trigger_data;
  bool activated;
  void *trigger_type;
  int brightness_hw_changed;
  struct kernfs_node *brightness_hw_changed_node;
  struct mutex led_access;
};

struct led_init_info {
  struct fwnode_handle *fwnode;
  const char *default_label;
  const char *devicename;
  bool devname_mandatory;
};

struct led_trigger {
  const char *name;
  int (*activate)(struct led_device *led);
  void (*deactivate)(struct led_device *led);
  void *trigger_type;
  spinlock_t leddev_list_lock;
  struct list_head led_list;
  struct list_head list_link;
  const struct sysfs_attribute_group **groups;
};

// Colours (names in led_colors).
enum : unsigned int {
  LED_COLOR_ID_WHITE = 0,
  LED_COLOR_ID_RED,
  LED_COLOR_ID_GREEN,
  LED_COLOR_ID_BLUE,
  LED_COLOR_ID_AMBER,
  LED_COLOR_ID_VIOLET,
  LED_COLOR_ID_YELLOW,
  LED_COLOR_ID_IR,
  LED_COLOR_ID_MULTI,
  LED_COLOR_ID_RGB,
  LED_COLOR_ID_MAX,
};
extern const char *const led_colors[LED_COLOR_ID_MAX];

struct led_subled {
  unsigned int color_index;
  unsigned int brightness;
  unsigned int intensity;
  unsigned int channel;
};

constexpr unsigned int LED_COLOR_ID_MULTI_MAX = 10;

struct led_multicolor_device {
  struct led_device led;
  unsigned int num_colors;
  struct led_subled *subleds;
};

static inline struct led_multicolor_device *lcdev_to_mccdev(struct led_device *led) {
  return container_of(led, struct led_multicolor_device, led);
}

extern struct device_class *leds_class;
extern struct rwsem led_device_list_lock;
extern struct list_head led_device_list;
extern struct rwsem led_trigger_list_lock;
extern struct list_head led_trigger_list;

// ---- brightness and blinking ----
void led_set_brightness(struct led_device *led, unsigned int brightness);
void led_set_brightness_nosleep(struct led_device *led, unsigned int brightness);
void led_set_brightness_nopm(struct led_device *led, unsigned int brightness);
int led_set_brightness_sync(struct led_device *led, unsigned int brightness);
int led_update_brightness(struct led_device *led);
void led_blink_set(struct led_device *led, unsigned long *delay_on, unsigned long *delay_off);
void led_blink_set_oneshot(struct led_device *led, unsigned long *delay_on, unsigned long *delay_off, int invert);
void led_stop_software_blink(struct led_device *led);
void led_sysfs_disable(struct led_device *led);
void led_sysfs_enable(struct led_device *led);
static inline bool led_sysfs_is_disabled(struct led_device *led) { return led->flags & LED_SYSFS_DISABLE; }
void led_init_core(struct led_device *led);
u32 *led_get_default_pattern(struct led_device *led, unsigned int *size);
void led_classdev_suspend(struct led_device *led);
void led_classdev_resume(struct led_device *led);
void led_classdev_notify_brightness_hw_changed(struct led_device *led, unsigned int brightness);
struct led_device *of_led_get(void *np, int index);
struct led_device *devm_of_led_get(struct device *dev, int index);
void led_put(struct led_device *led);

// ---- registration ----
int led_classdev_register_ext(struct device *parent, struct led_device *led, struct led_init_info *info);
static inline int led_classdev_register(struct device *parent, struct led_device *led) {
  return led_classdev_register_ext(parent, led, nullptr);
}
int devm_led_classdev_register_ext(struct device *parent, struct led_device *led, struct led_init_info *info);
static inline int devm_led_classdev_register(struct device *parent, struct led_device *led) {
  return devm_led_classdev_register_ext(parent, led, nullptr);
}
void led_classdev_unregister(struct led_device *led);
void devm_led_classdev_unregister(struct device *parent, struct led_device *led);
int led_compose_name(struct device *parent, struct led_init_info *info, char *name);

int led_classdev_multicolor_register_ext(struct device *parent, struct led_multicolor_device *mc,
                                         struct led_init_info *info);
int devm_led_classdev_multicolor_register_ext(struct device *parent, struct led_multicolor_device *mc,
                                              struct led_init_info *info);
void led_classdev_multicolor_unregister(struct led_multicolor_device *mc);
void devm_led_classdev_multicolor_unregister(struct device *parent, struct led_multicolor_device *mc);
int led_mc_calc_color_components(struct led_multicolor_device *mc, unsigned int brightness);

// ---- triggers ----
// 0 or a negative error (-17 for a name taken).
int led_trigger_register(struct led_trigger *trigger);
void led_trigger_unregister(struct led_trigger *trigger);
int devm_led_trigger_register(struct device *dev, struct led_trigger *trigger);
void led_trigger_register_simple(const char *name, struct led_trigger **trigger);
void led_trigger_unregister_simple(struct led_trigger *trigger);
void led_trigger_rename_static(const char *name, struct led_trigger *trigger);
// Sets every LED that follows the trigger to the brightness.
void led_trigger_event(struct led_trigger *trigger, unsigned int brightness);
void led_trigger_blink(struct led_trigger *trigger, unsigned long *delay_on, unsigned long *delay_off);
void led_trigger_blink_oneshot(struct led_trigger *trigger, unsigned long *delay_on, unsigned long *delay_off,
                               int invert);
int led_trigger_set(struct led_device *led, struct led_trigger *trigger);
void led_trigger_remove(struct led_device *led);
void led_trigger_set_default(struct led_device *led);
static inline void *led_get_trigger_data(struct led_device *led) { return led->trigger_data; }
static inline void led_set_trigger_data(struct led_device *led, void *data) { led->trigger_data = data; }
// The binary "trigger" file of every LED.
extern struct sysfs_bin_attribute led_trigger_bin_attr;

// ---- GPIO LEDs: the board's description of the "leds-gpio" device ----
struct gpio_line_desc;

enum : unsigned int {
  LEDS_GPIO_DEFSTATE_OFF = 0,
  LEDS_GPIO_DEFSTATE_ON = 1,
  LEDS_GPIO_DEFSTATE_KEEP = 2,
};

struct gpio_led_template {
  const char *name;
  const char *default_trigger;
  unsigned int gpio;  // legacy line number, used when the lookup tables name no line
  unsigned int active_low : 1;
  unsigned int retain_state_suspended : 1;
  unsigned int panic_indicator : 1;
  unsigned int default_state : 2;
  unsigned int retain_state_shutdown : 1;
  struct gpio_line_desc *gpiod;
};

// The board hook's state: off, on, or blink with the two delays.
enum : int { GPIO_LED_NO_BLINK_LOW = 0, GPIO_LED_NO_BLINK_HIGH = 1, GPIO_LED_BLINK = 2 };

struct gpio_led_platform_data {
  int num_leds;
  const struct gpio_led_template *leds;
  int (*gpio_blink_set)(struct gpio_line_desc *desc, int state, unsigned long *delay_on, unsigned long *delay_off);
};
