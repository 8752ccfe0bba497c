// The serio bus: byte-stream ports of simple serial input hardware (the
// i8042 keyboard and auxiliary ports, serial lines) and the protocol
// drivers that bind to them by a four-byte port identity.
#pragma once

#include "nolvo/kernel.h"
#include "nolvo/device.h"
#include "nolvo/interrupt.h"
#include "nolvo/list.h"
#include "nolvo/mutex.h"
#include "nolvo/spinlock.h"

struct module;

// A port's identity and one row of a driver's table; 0xff in a row matches
// anything, and a row with type and proto 0 ends a table.
struct serio_device_id {
  u8 type;
  u8 extra;
  u8 id;
  u8 proto;
};
static_assert(sizeof(struct serio_device_id) == 4);

#define SERIO_ANY 0xff
// Port types.
enum : u8 { SERIO_8042 = 0x01, SERIO_RS232 = 0x02, SERIO_8042_XL = 0x06 };
// Protocols on serial lines.
enum : u8 { SERIO_PS2SER = 0x22 };
// The serial-line port's ioctl: the 4-byte argument's bits 0..7 are the
// protocol, 8..15 the id, 16..23 the extra byte of the port's identity.
#define SPIOCSTYPE 0x40047101u
static_assert((SPIOCSTYPE >> 30) == 1 && ((SPIOCSTYPE >> 16) & 0x3fff) == 4 && ((SPIOCSTYPE >> 8) & 0xff) == 'q' &&
              (SPIOCSTYPE & 0xff) == 1);

// Flags received with a byte.
enum : unsigned int { SERIO_TIMEOUT = 1, SERIO_PARITY = 2, SERIO_FRAME = 4 };

struct serio_port_driver;

struct serio {
  void *port_data;
  char name[32];
  char phys[32];
  char firmware_id[128];
  bool manual_bind;
  struct serio_device_id id;
  spinlock_t lock;  // the receive path; taken with interrupts off
  int (*write)(struct serio *serio, unsigned char byte);
  int (*open)(struct serio *serio);
  void (*close)(struct serio *serio);
  int (*start)(struct serio *serio);
  void (*stop)(struct serio *serio);
  struct serio *parent;
  struct list_head child_node;
  struct list_head children;
  unsigned int depth;
  struct serio_port_driver *drv;  // the receiver of the port's bytes
  struct mutex drv_mutex;         // "&serio->drv_mutex": calls into the bound driver
  struct device dev;
  struct list_head node;
  struct mutex *ps2_cmd_mutex;    // a command lock the port shares with its siblings, or null
};

static inline struct serio *to_serio_port(struct device *d) { return container_of(d, struct serio, dev); }

struct serio_port_driver {
  const char *description;
  const struct serio_device_id *id_table;
  bool manual_bind;
  void (*write_wakeup)(struct serio *serio);
  irqreturn_t (*interrupt)(struct serio *serio, unsigned char byte, unsigned int flags);
  int (*connect)(struct serio *serio, struct serio_port_driver *drv);
  int (*reconnect)(struct serio *serio);
  int (*fast_reconnect)(struct serio *serio);
  void (*disconnect)(struct serio *serio);
  void (*cleanup)(struct serio *serio);
  struct device_driver driver;
};

static inline struct serio_port_driver *to_serio_driver(struct device_driver *d) {
  return container_of(d, struct serio_port_driver, driver);
}

extern struct bus_type serio_bus;

void __serio_register_port(struct serio *serio, struct module *owner);
#define serio_register_port(serio) __serio_register_port((serio), nullptr)
void serio_unregister_port(struct serio *serio);
void serio_unregister_child_port(struct serio *serio);
void serio_rescan(struct serio *serio);
void serio_reconnect(struct serio *serio);

int __serio_register_driver(struct serio_port_driver *drv, struct module *owner, const char *module_name);
#define serio_register_driver(drv) __serio_register_driver((drv), nullptr, nullptr)
void serio_unregister_driver(struct serio_port_driver *drv);

int serio_open(struct serio *serio, struct serio_port_driver *drv);
void serio_close(struct serio *serio);
irqreturn_t serio_interrupt(struct serio *serio, unsigned char byte, unsigned int flags);

static inline int serio_write(struct serio *serio, unsigned char byte) {
  return serio->write ? serio->write(serio, byte) : -1;
}
static inline void serio_drv_write_wakeup(struct serio *serio) {
  if (serio->drv && serio->drv->write_wakeup) serio->drv->write_wakeup(serio);
}
static inline void *serio_get_drvdata(struct serio *serio) { return dev_get_drvdata(&serio->dev); }
static inline void serio_set_drvdata(struct serio *serio, void *data) { dev_set_drvdata(&serio->dev, data); }

// The receive path paused (the port lock held, interrupts off) and let run.
static inline void serio_pause_rx(struct serio *serio) { spin_lock_irq(&serio->lock); }
static inline void serio_continue_rx(struct serio *serio) { spin_unlock_irq(&serio->lock); }

// Whether a port matches a table (for the bus and hand binding).
bool serio_match_port(const struct serio_device_id *ids, const struct serio *serio);
