// The input core: producers of input events (`input_dev`), consumers
// (`input_handler`) and the links between them (`input_handle`), the event
// vocabulary, key-code tables and the "input" class.
#pragma once

#include "nolvo/kernel.h"
#include "nolvo/bitops.h"
#include "nolvo/device.h"
#include "nolvo/list.h"
#include "nolvo/mutex.h"
#include "nolvo/timer.h"
#include "nolvo/wait.h"

#ifndef __user
#define __user
#endif

struct file;
struct module;
struct uevent_env;

// ---- the event vocabulary -------------------------------------------------------------------------

// Event types.
enum : unsigned int {
  INPUT_SYN = 0x00,
  INPUT_KEY = 0x01,
  INPUT_REL = 0x02,
  INPUT_ABS = 0x03,
  INPUT_MSC = 0x04,
  INPUT_SW = 0x05,
  INPUT_LED = 0x11,
  INPUT_SND = 0x12,
  INPUT_REP = 0x14,
  INPUT_FF = 0x15,
  INPUT_PWR = 0x16,
  INPUT_FF_STATUS = 0x17,
  INPUT_TYPE_MAX = 0x1f,
  INPUT_TYPE_COUNT = INPUT_TYPE_MAX + 1,
};

// The highest valid code of each type with a code range.
enum : unsigned int {
  INPUT_KEY_MAX = 0x2ff,
  INPUT_REL_MAX = 0x0f,
  INPUT_ABS_MAX = 0x3f,
  INPUT_MSC_MAX = 0x07,
  INPUT_SW_MAX = 0x10,
  INPUT_LED_MAX = 0x0f,
  INPUT_SND_MAX = 0x07,
  INPUT_REP_MAX = 0x01,
  INPUT_FF_MAX = 0x7f,
  INPUT_PROP_MAX = 0x1f,
};
#define INPUT_KEY_COUNT (INPUT_KEY_MAX + 1)

// Synchronisation codes.
enum : unsigned int { SYNC_REPORT = 0, SYNC_CONFIG = 1, SYNC_MT_REPORT = 2 };
// Autorepeat parameters (milliseconds).
enum : unsigned int { REPEAT_DELAY = 0, REPEAT_PERIOD = 1 };
// Absolute axes the core itself looks at.
enum : unsigned int {
  AXIS_MT_SLOT = 47,
  AXIS_MT_FIRST = 48,
  AXIS_MT_POSITION_X = 53,
  AXIS_MT_POSITION_Y = 54,
  AXIS_MT_TRACKING_ID = 57,
  AXIS_MT_LAST = 61,
};
// Miscellaneous codes.
enum : unsigned int { MSC_RAW = 3, MSC_SCAN = 4 };
// Relative axes.
enum : unsigned int { REL_HWHEEL = 6, REL_WHEEL = 8 };
// LEDs.
enum : unsigned int {
  LED_NUML = 0,
  LED_CAPSL = 1,
  LED_SCROLLL = 2,
  LED_COMPOSE = 3,
  LED_KANA = 4,
  LED_SLEEP = 5,
  LED_SUSPEND = 6,
  LED_MUTE = 7,
  LED_MISC = 8,
};
// Sounds.
enum : unsigned int { SND_CLICK = 0, SND_BELL = 1, SND_TONE = 2 };
// Key codes with a meaning to the core's users.
enum : unsigned int {
  KEY_SYSRQ = 99,
  KEY_PAUSE = 119,
  KEY_HANGEUL = 122,
  KEY_HANJA = 123,
  BTN_MIDDLE = 274,
  KEY_BRL_DOT1 = 497,
  KEY_BRL_DOT8 = 504,
  KEY_BRL_DOT10 = 506,
};
// Bus types.
enum : u16 { BUS_I8042 = 0x11 };

// Key values.
enum : int { KEY_RELEASED = 0, KEY_PRESSED = 1, KEY_REPEATED = 2 };

// One event as the core hands it to handlers.
struct input_event_value {
  u16 type;
  u16 code;
  s32 value;
};
static_assert(sizeof(struct input_event_value) == 8);

// One event as event-device files read and write it.
struct input_event_user {
  u32 seconds;
  u32 microseconds;
  u16 type;
  u16 code;
  s32 value;
};
static_assert(sizeof(struct input_event_user) == 16);

struct input_id {
  u16 bustype;
  u16 vendor;
  u16 product;
  u16 version;
};
static_assert(sizeof(struct input_id) == 8);

// One absolute axis.
struct input_absinfo {
  s32 value;
  s32 minimum;
  s32 maximum;
  s32 fuzz;
  s32 flat;
  s32 resolution;
};
static_assert(sizeof(struct input_absinfo) == 24);

// A key-code table lookup or change.
#define KEYMAP_BY_INDEX 0x01
struct input_keymap_entry {
  u8 flags;
  u8 len;
  u16 index;
  u32 keycode;
  u8 scancode[32];
};
static_assert(sizeof(struct input_keymap_entry) == 40);

// ---- devices ------------------------------------------------------------------------------------------

#define INPUT_WORDS(max) BITS_TO_LONGS((max) + 1)

struct input_handle;
struct ff_device;
struct input_dev_poller;
struct input_mt;

struct input_dev {
  const char *name;
  const char *phys;
  const char *uniq;
  struct input_id id;

  unsigned long prop_bits[INPUT_WORDS(INPUT_PROP_MAX)];
  unsigned long ev_bits[INPUT_WORDS(INPUT_TYPE_MAX)];
  unsigned long key_bits[INPUT_WORDS(INPUT_KEY_MAX)];
  unsigned long rel_bits[INPUT_WORDS(INPUT_REL_MAX)];
  unsigned long abs_bits[INPUT_WORDS(INPUT_ABS_MAX)];
  unsigned long msc_bits[INPUT_WORDS(INPUT_MSC_MAX)];
  unsigned long led_bits[INPUT_WORDS(INPUT_LED_MAX)];
  unsigned long snd_bits[INPUT_WORDS(INPUT_SND_MAX)];
  unsigned long ff_bits[INPUT_WORDS(INPUT_FF_MAX)];
  unsigned long sw_bits[INPUT_WORDS(INPUT_SW_MAX)];

  unsigned int events_per_packet_hint;

  unsigned int keycode_max;
  unsigned int keycode_size;
  void *keycode_table;
  int (*set_keycode_op)(struct input_dev *dev, const struct input_keymap_entry *entry, unsigned int *old_keycode);
  int (*get_keycode_op)(struct input_dev *dev, struct input_keymap_entry *entry);

  struct ff_device *ff;  // force-feedback devices only (input_ff_create)
  struct input_dev_poller *poller;  // polled devices only

  unsigned int repeat_key;
  struct wheel_timer repeat_timer;
  int rep[INPUT_REP_MAX + 1];

  struct input_mt *mt;  // multitouch slots (nolvo/input_mt.h), or null
  struct input_absinfo *absinfo;

  unsigned long key_state[INPUT_WORDS(INPUT_KEY_MAX)];
  unsigned long led_state[INPUT_WORDS(INPUT_LED_MAX)];
  unsigned long snd_state[INPUT_WORDS(INPUT_SND_MAX)];
  unsigned long sw_state[INPUT_WORDS(INPUT_SW_MAX)];

  int (*open_op)(struct input_dev *dev);
  void (*close_op)(struct input_dev *dev);
  int (*flush_op)(struct input_dev *dev, struct file *file);
  int (*event_op)(struct input_dev *dev, unsigned int type, unsigned int code, int value);

  struct input_handle *grab;
  struct mutex mutex;  // "&dev->mutex"
  unsigned int users;
  bool going_away;

  struct device dev;

  struct list_head handle_list;
  struct list_head node;

  unsigned int num_vals;
  unsigned int max_vals;
  struct input_event_value *vals;

  bool devres_managed;

  s64 timestamp[3];  // realtime, monotonic, boot (ns); a zero monotonic time: none taken
};

static inline struct input_dev *to_input_dev(struct device *d) { return container_of(d, struct input_dev, dev); }
static inline void *input_get_drvdata(struct input_dev *dev) { return dev_get_drvdata(&dev->dev); }
static inline void input_set_drvdata(struct input_dev *dev, void *data) { dev_set_drvdata(&dev->dev, data); }

enum : unsigned int { INPUT_TS_REAL = 0, INPUT_TS_MONO = 1, INPUT_TS_BOOT = 2 };

// ---- handlers and handles -----------------------------------------------------------------------------

// Bits of input_device_id.flags.
enum : unsigned int {
  INPUT_MATCH_BUS = 0x1,
  INPUT_MATCH_VENDOR = 0x2,
  INPUT_MATCH_PRODUCT = 0x4,
  INPUT_MATCH_VERSION = 0x8,
};

struct input_device_id {
  unsigned int flags;
  u16 bustype;
  u16 vendor;
  u16 product;
  u16 version;
  unsigned long ev_bits[INPUT_WORDS(INPUT_TYPE_MAX)];
  unsigned long key_bits[INPUT_WORDS(INPUT_KEY_MAX)];
  unsigned long rel_bits[INPUT_WORDS(INPUT_REL_MAX)];
  unsigned long abs_bits[INPUT_WORDS(INPUT_ABS_MAX)];
  unsigned long msc_bits[INPUT_WORDS(INPUT_MSC_MAX)];
  unsigned long led_bits[INPUT_WORDS(INPUT_LED_MAX)];
  unsigned long snd_bits[INPUT_WORDS(INPUT_SND_MAX)];
  unsigned long ff_bits[INPUT_WORDS(INPUT_FF_MAX)];
  unsigned long sw_bits[INPUT_WORDS(INPUT_SW_MAX)];
  unsigned long prop_bits[INPUT_WORDS(INPUT_PROP_MAX)];
  unsigned long driver_info;
};

struct input_handler {
  void *priv;
  void (*event)(struct input_handle *handle, unsigned int type, unsigned int code, int value);
  void (*events)(struct input_handle *handle, const struct input_event_value *vals, unsigned int count);
  bool (*filter)(struct input_handle *handle, unsigned int type, unsigned int code, int value);
  bool (*match)(struct input_handler *handler, struct input_dev *dev);
  int (*connect)(struct input_handler *handler, struct input_dev *dev, const struct input_device_id *id);
  void (*disconnect)(struct input_handle *handle);
  void (*start)(struct input_handle *handle);
  bool legacy_minors;
  int minor;
  const char *name;
  const struct input_device_id *id_table;
  struct list_head handle_list;
  struct list_head node;
};

struct input_handle {
  void *priv;
  int open;
  const char *name;
  struct input_dev *dev;
  struct input_handler *handler;
  struct list_head dev_node;
  struct list_head handler_node;
};

// ---- the core ---------------------------------------------------------------------------------------------

struct input_dev *input_allocate_device(void);
struct input_dev *devm_input_allocate_device(struct device *parent);
void input_free_device(struct input_dev *dev);
void input_set_capability(struct input_dev *dev, unsigned int type, unsigned int code);
int input_register_device(struct input_dev *dev);
void input_unregister_device(struct input_dev *dev);

int input_register_handler(struct input_handler *handler);
void input_unregister_handler(struct input_handler *handler);
int input_register_handle(struct input_handle *handle);
void input_unregister_handle(struct input_handle *handle);
int input_handler_for_each_handle(struct input_handler *handler, void *data,
                                  int (*fn)(struct input_handle *handle, void *data));

int input_open_device(struct input_handle *handle);
void input_close_device(struct input_handle *handle);
int input_flush_device(struct input_handle *handle, struct file *file);
int input_grab_device(struct input_handle *handle);
void input_release_device(struct input_handle *handle);

void input_event(struct input_dev *dev, unsigned int type, unsigned int code, int value);
void input_inject_event(struct input_handle *handle, unsigned int type, unsigned int code, int value);
void input_reset_device(struct input_dev *dev);
bool input_match_device_id(const struct input_dev *dev, const struct input_device_id *id);
void input_enable_softrepeat(struct input_dev *dev, int delay, int period);
void input_set_timestamp(struct input_dev *dev, s64 monotonic_ns);
const s64 *input_get_timestamp(struct input_dev *dev);

int input_get_new_minor(int legacy_base, unsigned int legacy_count, bool allow_dynamic);
void input_free_minor(unsigned int minor);

static inline void input_report_key(struct input_dev *dev, unsigned int code, int value) {
  input_event(dev, INPUT_KEY, code, !!value);
}
static inline void input_report_rel(struct input_dev *dev, unsigned int code, int value) {
  input_event(dev, INPUT_REL, code, value);
}
static inline void input_sync(struct input_dev *dev) { input_event(dev, INPUT_SYN, SYNC_REPORT, 0); }

// Absolute-axis records: allocated on first need.
void input_alloc_absinfo(struct input_dev *dev);
void input_set_abs_params(struct input_dev *dev, unsigned int axis, int min, int max, int fuzz, int flat);

// Polled devices: a poller calls poll_fn at the interval while the device is
// open (0, or -ENOMEM); the interval setters need the poller set up first.
int input_setup_polling(struct input_dev *dev, void (*poll_fn)(struct input_dev *dev));
void input_set_poll_interval(struct input_dev *dev, unsigned int interval);
void input_set_min_poll_interval(struct input_dev *dev, unsigned int interval);
void input_set_max_poll_interval(struct input_dev *dev, unsigned int interval);
int input_get_poll_interval(struct input_dev *dev);

// ---- force feedback ---------------------------------------------------------------------------------------

// Effect types, periodic waveforms and the two control codes (force-feedback
// codes of INPUT_FF).
enum : unsigned int {
  FF_RUMBLE = 0x50,
  FF_PERIODIC = 0x51,
  FF_CONSTANT = 0x52,
  FF_SPRING = 0x53,
  FF_FRICTION = 0x54,
  FF_DAMPER = 0x55,
  FF_INERTIA = 0x56,
  FF_RAMP = 0x57,
  FF_EFFECT_MIN = FF_RUMBLE,
  FF_EFFECT_MAX = FF_RAMP,
  FF_SQUARE = 0x58,
  FF_TRIANGLE = 0x59,
  FF_SINE = 0x5a,
  FF_SAW_UP = 0x5b,
  FF_SAW_DOWN = 0x5c,
  FF_CUSTOM = 0x5d,
  FF_WAVEFORM_MIN = FF_SQUARE,
  FF_WAVEFORM_MAX = FF_CUSTOM,
  FF_GAIN = 0x60,
  FF_AUTOCENTER = 0x61,
  FF_MAX_EFFECTS = FF_GAIN,  // 96
};

struct ff_envelope {
  u16 attack_length;
  u16 attack_level;
  u16 fade_length;
  u16 fade_level;
};
static_assert(sizeof(struct ff_envelope) == 8);

struct ff_periodic_effect {
  u16 waveform;
  u16 period;  // milliseconds
  s16 magnitude;
  s16 offset;
  u16 phase;
  struct ff_envelope envelope;
  u32 custom_len;
  s16 __user *custom_data;
};
static_assert(sizeof(struct ff_periodic_effect) == 28);

struct ff_rumble_effect {
  u16 strong_magnitude;
  u16 weak_magnitude;
};

// One effect: the table's record and the 44-byte form user programs upload.
struct ff_effect {
  u16 type;
  s16 id;  // -1 asks for a free slot
  u16 direction;
  u16 trigger_button;
  u16 trigger_interval;
  u16 replay_length;
  u16 replay_delay;
  union {
    struct ff_periodic_effect periodic;
    struct ff_rumble_effect rumble;
    u8 raw[28];
  } u;
};
static_assert(sizeof(struct ff_effect) == 44);  // INPUT_FF_EFFECT_SIZE
static_assert(__builtin_offsetof(struct ff_effect, u) == 16);

// A device's effect table: the driver's operations, the types it really
// plays, and the open file that owns each slot (null: free).
struct ff_device {
  int (*upload)(struct input_dev *dev, struct ff_effect *effect, struct ff_effect *old);
  int (*erase)(struct input_dev *dev, int effect_id);
  int (*playback)(struct input_dev *dev, int effect_id, int value);
  void (*set_gain)(struct input_dev *dev, u16 gain);
  void (*set_autocenter)(struct input_dev *dev, u16 magnitude);
  void (*destroy)(struct ff_device *ff);
  void *private_data;  // the driver's, freed with the record
  unsigned long ffbit[INPUT_WORDS(INPUT_FF_MAX)];
  struct mutex mutex;  // "&ff->mutex"
  int max_effects;
  struct ff_effect *effects;
  struct file *effect_owners[];
};

// 0, or -EINVAL for no effects or more than FF_MAX_EFFECTS, -ENOMEM.
int input_ff_create(struct input_dev *dev, unsigned int max_effects);
void input_ff_destroy(struct input_dev *dev);
// 0 or a negative error: -ENOSYS without INPUT_FF, -EINVAL for a bad or
// changed effect, -ENOSPC with no free slot, -EACCES for another file's.
int input_ff_upload(struct input_dev *dev, struct ff_effect *effect, struct file *file);
int input_ff_erase(struct input_dev *dev, int effect_id, struct file *file);
int input_ff_flush(struct input_dev *dev, struct file *file);
int input_ff_event(struct input_dev *dev, unsigned int type, unsigned int code, int value);

// ---- key-code tables --------------------------------------------------------------------------------------

int input_scancode_to_scalar(const struct input_keymap_entry *entry, unsigned int *scancode);
int input_get_keycode(struct input_dev *dev, struct input_keymap_entry *entry);
int input_set_keycode(struct input_dev *dev, const struct input_keymap_entry *entry);
int input_default_getkeycode(struct input_dev *dev, struct input_keymap_entry *entry);
int input_default_setkeycode(struct input_dev *dev, const struct input_keymap_entry *entry,
                             unsigned int *old_keycode);

// ---- the class and its files -------------------------------------------------------------------------------

#define INPUT_MAJOR 13
#define INPUT_MINOR_COUNT 1024
#define INPUT_FF_EFFECT_SIZE 44

extern struct device_class input_class;
extern const struct device_type input_dev_type;

// The user-space records: 0, or -EFAULT when the bytes cannot be copied;
// an effect record must be exactly INPUT_FF_EFFECT_SIZE bytes (-EINVAL).
int input_event_from_user(const void __user *buffer, struct input_event_user *event);
int input_event_to_user(void __user *buffer, const struct input_event_user *event);
int input_ff_effect_from_user(const void __user *buffer, size_t size, void *effect);

// The bitmap text of /proc, sysfs and uevents ("%lx" words from the highest,
// leading zero words skipped): the length written into buf (at most size - 1).
int input_bitmap_text(char *buf, size_t size, const unsigned long *bitmap, unsigned int max_code);
// The module alias "input:b...": the length written into buf.
int input_modalias_text(char *buf, size_t size, const struct input_dev *dev);

// The counter of device and handler (un)registrations, and its waiters.
extern unsigned int input_devices_state;
extern struct wait_queue_head input_devices_poll_wait;
