// The processor-idle framework: a platform driver's idle states, the
// governor that picks one each time the idle loop runs, the entry of a
// state with its usage statistics, and the sysfs trees that show them.
#pragma once

#include "nolvo/completion.h"
#include "nolvo/kobject.h"
#include "nolvo/list.h"
#include "nolvo/types.h"

struct module;
struct mutex;

#define CPUIDLE_STATE_MAX 10
#define CPUIDLE_NAME_LEN 16
#define CPUIDLE_DESC_LEN 32
#define CPUIDLE_TICK_NSEC 10000000ull

// State flags.
#define CPUIDLE_FLAG_POLLING (1u << 0)
#define CPUIDLE_FLAG_TIMER_STOP (1u << 2)
#define CPUIDLE_FLAG_UNUSABLE (1u << 3)
#define CPUIDLE_FLAG_OFF (1u << 4)
#define CPUIDLE_FLAG_TLB_FLUSHED (1u << 5)

// Disable bits of a state's usage record.
#define CPUIDLE_STATE_DISABLED_BY_USER (1ull << 0)
#define CPUIDLE_STATE_DISABLED_BY_DRIVER (1ull << 1)

struct cpuidle_device;
struct cpuidle_driver;

struct cpuidle_state {
  char name[CPUIDLE_NAME_LEN];
  char desc[CPUIDLE_DESC_LEN];
  s64 exit_latency_ns;
  s64 target_residency_ns;
  u32 flags;
  u32 exit_latency;      // µs
  int power_usage;       // mW
  u32 target_residency;  // µs
  // The index of the state entered, or a negative error.
  int (*enter)(struct cpuidle_device *dev, struct cpuidle_driver *drv, int index);
  int (*enter_dead)(struct cpuidle_device *dev, int index);
  int (*enter_s2idle)(struct cpuidle_device *dev, struct cpuidle_driver *drv, int index);
};

struct cpuidle_driver {
  const char *name;
  struct module *owner;
  unsigned int bctimer : 1;  // some state stops the local timer
  struct cpuidle_state states[CPUIDLE_STATE_MAX];
  int state_count;
  int safe_state_index;
  const unsigned long *cpumask;  // null: every possible CPU
  const char *governor;          // preferred governor, or null
};

struct cpuidle_state_usage {
  u64 disable;
  u64 usage;
  u64 time_ns;
  u64 above;
  u64 below;
  u64 rejected;
};

struct cpuidle_state_kobj;
struct cpuidle_device_kobj;

struct cpuidle_device {
  unsigned int registered : 1;
  unsigned int enabled : 1;
  unsigned int poll_time_limit : 1;
  unsigned int cpu;
  s64 next_hrtimer;
  int last_state_idx;
  u64 last_residency_ns;
  u64 poll_limit_ns;
  u64 forced_idle_latency_limit_ns;
  struct cpuidle_state_usage states_usage[CPUIDLE_STATE_MAX];
  struct cpuidle_state_kobj *kobjs[CPUIDLE_STATE_MAX];
  struct cpuidle_device_kobj *kobj_dev;
  struct list_head device_list;  // in cpuidle_detected_devices
};

struct cpuidle_governor {
  char name[CPUIDLE_NAME_LEN];
  struct list_head governor_list;
  unsigned int rating;
  int (*enable)(struct cpuidle_driver *drv, struct cpuidle_device *dev);
  void (*disable)(struct cpuidle_driver *drv, struct cpuidle_device *dev);
  int (*select)(struct cpuidle_driver *drv, struct cpuidle_device *dev, bool *stop_tick);
  void (*reflect)(struct cpuidle_device *dev, int index);
};

// ---- drivers and devices ----

int cpuidle_register_driver(struct cpuidle_driver *drv);
void cpuidle_unregister_driver(struct cpuidle_driver *drv);
struct cpuidle_driver *cpuidle_get_driver(void);
struct cpuidle_driver *cpuidle_get_cpu_driver(struct cpuidle_device *dev);
int cpuidle_register_device(struct cpuidle_device *dev);
void cpuidle_unregister_device(struct cpuidle_device *dev);
int cpuidle_enable_device(struct cpuidle_device *dev);
void cpuidle_disable_device(struct cpuidle_device *dev);
int cpuidle_register(struct cpuidle_driver *drv, const unsigned long *coupled_cpus);
void cpuidle_unregister(struct cpuidle_driver *drv);
void cpuidle_pause_and_lock(void);
void cpuidle_resume_and_unlock(void);
void cpuidle_pause(void);
void cpuidle_resume(void);
void cpuidle_poll_state_init(struct cpuidle_driver *drv);
void cpuidle_driver_state_disabled(struct cpuidle_driver *drv, int idx, bool disable);
u64 cpuidle_poll_time(struct cpuidle_driver *drv, struct cpuidle_device *dev);
int cpuidle_play_dead(void);
void disable_cpuidle(void);

// ---- the idle loop's calls ----

// The CPU's device (null before one registered).
struct cpuidle_device *cpuidle_get_cpu_device(void);
// True when idle states cannot be used (switched off, not set up, no driver).
bool cpuidle_not_available(struct cpuidle_driver *drv, struct cpuidle_device *dev);
int cpuidle_select(struct cpuidle_driver *drv, struct cpuidle_device *dev, bool *stop_tick);
// The index entered or a negative error; returns with interrupts enabled.
int cpuidle_enter(struct cpuidle_driver *drv, struct cpuidle_device *dev, int index);
int cpuidle_enter_state(struct cpuidle_device *dev, struct cpuidle_driver *drv, int index);
void cpuidle_reflect(struct cpuidle_device *dev, int index);
int cpuidle_find_deepest_state(struct cpuidle_driver *drv, struct cpuidle_device *dev, u64 latency_limit_ns);
// Idle injection: the deepest state within `latency_limit_ns`; 0 stops it.
void cpuidle_use_deepest_state(u64 latency_limit_ns);

// The idle loop's names for the calls above.
static inline bool cpuidle_unusable(struct cpuidle_driver *drv, struct cpuidle_device *dev) {
  return cpuidle_not_available(drv, dev);
}
static inline int cpuidle_deepest_state_find(struct cpuidle_driver *drv, struct cpuidle_device *dev, u64 limit) {
  return cpuidle_find_deepest_state(drv, dev, limit);
}
static inline int cpuidle_governor_select(struct cpuidle_driver *drv, struct cpuidle_device *dev, bool *stop_tick) {
  return cpuidle_select(drv, dev, stop_tick);
}
static inline int cpuidle_enter_selected(struct cpuidle_driver *drv, struct cpuidle_device *dev, int index) {
  return cpuidle_enter(drv, dev, index);
}
static inline void cpuidle_governor_reflect(struct cpuidle_device *dev, int index) { cpuidle_reflect(dev, index); }
static inline void cpuidle_force_deepest(u64 latency_limit_ns) { cpuidle_use_deepest_state(latency_limit_ns); }

// ---- governors ----

int cpuidle_register_governor(struct cpuidle_governor *gov);
int cpuidle_switch_governor(struct cpuidle_governor *gov);
struct cpuidle_governor *cpuidle_find_governor(const char *name);
s64 cpuidle_governor_latency_req(unsigned int cpu);
