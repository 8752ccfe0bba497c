// The "pnp" bus: devices that firmware names by seven-character PnP ids,
// the protocols that enumerate and program them, their resources and
// options, and the drivers that bind to them by id.
#pragma once

#include "nolvo/device.h"
#include "nolvo/ioport.h"
#include "nolvo/list.h"
#include "nolvo/mutex.h"

#define PNP_NAME_LEN 50
#define PNP_ID_LEN 8

// Capability bits.
#define PNP_READ 0x01u
#define PNP_WRITE 0x02u
#define PNP_DISABLE 0x04u
#define PNP_CONFIGURABLE 0x08u
#define PNP_REMOVABLE 0x10u
#define PNP_CONSOLE 0x20u

// Device status.
#define PNP_READY 0
#define PNP_ATTACHED 1

// Driver flags.
#define PNP_DRIVER_RES_DO_NOT_CHANGE 0x1u
#define PNP_DRIVER_RES_DISABLE 0x3u

// Resource flags beyond the tree's type bits.
#define PNP_RES_READONLY 0x00004000u
#define PNP_RES_RANGELENGTH 0x00010000u
#define PNP_RES_SHADOWABLE 0x00020000u
#define PNP_RES_WINDOW 0x00200000u
#define PNP_RES_DISABLED 0x10000000u
#define PNP_RES_UNSET 0x20000000u
#define PNP_RES_AUTO 0x40000000u
#define PNP_RES_BUSY 0x80000000u
#define PNP_RES_TYPE_MASK 0x1f00u
#define PNP_RES_IO 0x0100u
#define PNP_RES_MEM 0x0200u
#define PNP_RES_IRQ 0x0400u
#define PNP_RES_DMA 0x0800u
#define PNP_RES_BUS 0x1000u

// Option flags word: dependent bit, set number, priority.
#define PNP_OPTION_DEPENDENT 0x80000000u
#define PNP_OPTION_SET_MASK 0xffffu
#define PNP_OPTION_SET_SHIFT 12
#define PNP_OPTION_PRIO_MASK 0xfffu
#define PNP_RES_PRIORITY_PREFERRED 0
#define PNP_RES_PRIORITY_ACCEPTABLE 1
#define PNP_RES_PRIORITY_FUNCTIONAL 2
#define PNP_RES_PRIORITY_INVALID PNP_OPTION_PRIO_MASK

// Port option bits.
#define PNP_PORT_FLAG_16BITADDR 0x01u
#define PNP_PORT_FLAG_FIXED 0x02u
// Memory option bits.
#define PNP_MEM_WRITEABLE 0x01u
#define PNP_MEM_CACHEABLE 0x02u
#define PNP_MEM_RANGELENGTH 0x04u
#define PNP_MEM_TYPE_MASK 0x18u
#define PNP_MEM_SHADOWABLE 0x20u
#define PNP_MEM_EXPANSIONROM 0x40u
// IRQ option bits.
#define PNP_IRQ_HIGHEDGE 0x01u
#define PNP_IRQ_LOWEDGE 0x02u
#define PNP_IRQ_HIGHLEVEL 0x04u
#define PNP_IRQ_LOWLEVEL 0x08u
#define PNP_IRQ_SHAREABLE 0x10u
#define PNP_IRQ_OPTIONAL 0x20u
// DMA option bits.
#define PNP_DMA_WIDTH_MASK 0x03u
#define PNP_DMA_MASTER 0x04u
#define PNP_DMA_BYTE 0x08u
#define PNP_DMA_WORD 0x10u
#define PNP_DMA_SPEED_MASK 0xc0u

struct pnp_device;

struct pnp_bus_protocol {
  struct list_head protocol_list;
  const char *name;
  int (*get)(struct pnp_device *dev);
  int (*set)(struct pnp_device *dev);
  int (*disable)(struct pnp_device *dev);
  bool (*can_wakeup)(struct pnp_device *dev);
  int (*suspend)(struct pnp_device *dev, int event);
  int (*resume)(struct pnp_device *dev);
  unsigned char number;
  struct device dev;
  struct list_head cards;
  struct list_head devices;
};

struct pnp_id_entry {
  char id[PNP_ID_LEN];
  struct pnp_id_entry *next;
};

struct pnp_resource_entry {
  struct list_head list;
  struct resource res;
};

struct pnp_irq_option {
  u32 map[8];  // IRQs 0-255
  u8 flags;
};
struct pnp_dma_option {
  u8 map;
  u8 flags;
};
struct pnp_port_option {
  resource_size_t min, max, align, size;
  u8 flags;
};

struct pnp_option_entry {
  struct list_head list;
  u32 flags;
  u32 type;
  union {
    struct pnp_port_option port;  // ports and memory
    struct pnp_irq_option irq;
    struct pnp_dma_option dma;
  } u;
};

struct pnp_device_driver;
struct pnp_card_record;
struct pnp_card_binding;

struct pnp_device {
  struct list_head global_list, protocol_list, card_list;
  unsigned char number;
  struct device dev;
  u64 dma_mask;
  struct pnp_bus_protocol *protocol;
  struct pnp_card_record *card;
  struct pnp_device_driver *driver;
  struct pnp_card_binding *card_link;
  struct pnp_id_entry *id;
  int active;
  u32 capabilities;
  unsigned int num_dependent_sets;
  struct list_head resources;
  struct list_head options;
  char name[PNP_NAME_LEN];
  int status;
  void *data;
};
static inline struct pnp_device *to_pnp_dev(struct device *d) { return container_of(d, struct pnp_device, dev); }

struct pnp_match_id {
  char id[PNP_ID_LEN];
  unsigned long driver_data;
};

struct pnp_device_driver {
  const char *name;
  const struct pnp_match_id *id_table;
  u32 flags;
  int (*probe)(struct pnp_device *dev, const struct pnp_match_id *id);
  void (*remove)(struct pnp_device *dev);
  void (*shutdown)(struct pnp_device *dev);
  int (*suspend)(struct pnp_device *dev, int event);
  int (*resume)(struct pnp_device *dev);
  struct device_driver driver;
};

// ---- cards ----------------------------------------------------------------------------------------
// A card carries several devices that one card driver claims together.

#define PNP_MAX_DEVICES 8

struct pnp_card_record {
  struct list_head global_list, protocol_list;
  unsigned char number;
  struct device dev;
  u64 dma_mask;
  struct pnp_bus_protocol *protocol;
  struct pnp_id_entry *id;
  char name[PNP_NAME_LEN];
  struct list_head devices;  // pnp_device.card_list
};

struct pnp_card_match_id {
  char id[PNP_ID_LEN];
  unsigned long driver_data;
  struct {
    char id[PNP_ID_LEN];
  } devs[PNP_MAX_DEVICES];  // the devices the card must carry, up to the first empty id
};

struct pnp_card_device_driver;

struct pnp_card_binding {
  struct pnp_card_record *card;
  struct pnp_card_device_driver *driver;
  void *driver_data;
  int pm_state;  // event of the last suspend, PM_EVENT_ON after probe and resume
};

struct pnp_card_device_driver {
  struct list_head global_list;
  const char *name;
  const struct pnp_card_match_id *id_table;
  u32 flags;
  int (*probe)(struct pnp_card_binding *card, const struct pnp_card_match_id *id);
  void (*remove)(struct pnp_card_binding *card);
  int (*suspend)(struct pnp_card_binding *card, int event);
  int (*resume)(struct pnp_card_binding *card);
  struct pnp_device_driver link;  // binds the devices the card driver claims
};

extern struct bus_type pnp_bus_type;
extern struct list_head pnp_cards;
extern struct mutex pnp_lock;
extern struct list_head pnp_global;
extern int pnp_debug;
extern int pnp_platform_devices;

// ---- core ----------------------------------------------------------------------------------------
int pnp_protocol_register(struct pnp_bus_protocol *protocol);
void pnp_protocol_unregister(struct pnp_bus_protocol *protocol);
struct pnp_device *pnp_device_alloc(struct pnp_bus_protocol *protocol, int id, const char *pnpid);
int pnp_device_add(struct pnp_device *dev);
int pnp_device_add_core(struct pnp_device *dev);
struct pnp_id_entry *pnp_id_add(struct pnp_device *dev, const char *id);
bool pnp_id_compare(const struct pnp_id_entry *pos, const char *id);
int pnp_register_driver(struct pnp_device_driver *drv);
void pnp_unregister_driver(struct pnp_device_driver *drv);
int pnp_device_attach(struct pnp_device *dev);
void pnp_device_detach(struct pnp_device *dev);
int pnp_register_card_driver(struct pnp_card_device_driver *drv);
void pnp_unregister_card_driver(struct pnp_card_device_driver *drv);
struct pnp_device *pnp_request_card_device(struct pnp_card_binding *clink, const char *id,
                                           struct pnp_device *from);
void pnp_release_card_device(struct pnp_device *dev);
// The debug line of `pnp_debug`, with the device's name in front.
void pnp_dbg(const struct pnp_device *dev, const char *fmt, ...) __printf(2, 3);
// "[io  0x3f8-0x3ff]"-style text of a resource into `buf`.
char *pnp_format_resource(char *buf, size_t len, const struct resource *res);

// ---- resources and options -----------------------------------------------------------------------
struct resource *pnp_get_resource(struct pnp_device *dev, unsigned long type, unsigned int num);
struct pnp_resource_entry *pnp_resource_add_copy(struct pnp_device *dev, const struct resource *res);
struct pnp_resource_entry *pnp_resource_add_irq(struct pnp_device *dev, int irq, unsigned long flags);
struct pnp_resource_entry *pnp_resource_add_dma(struct pnp_device *dev, int dma, unsigned long flags);
struct pnp_resource_entry *pnp_resource_add_io(struct pnp_device *dev, resource_size_t start, resource_size_t end,
                                         unsigned long flags);
struct pnp_resource_entry *pnp_resource_add_mem(struct pnp_device *dev, resource_size_t start, resource_size_t end,
                                          unsigned long flags);
struct pnp_resource_entry *pnp_resource_add_bus(struct pnp_device *dev, resource_size_t start, resource_size_t end);
void pnp_resources_clear(struct pnp_device *dev);
void pnp_free_options(struct pnp_device *dev);
bool pnp_range_reserved(resource_size_t start, resource_size_t end);
bool pnp_possible_config(struct pnp_device *dev, int type, resource_size_t start, resource_size_t size);
int pnp_register_irq_option(struct pnp_device *dev, u32 option_flags, const u32 *map, u8 flags);
int pnp_register_dma_option(struct pnp_device *dev, u32 option_flags, u8 map, u8 flags);
int pnp_register_port_option(struct pnp_device *dev, u32 option_flags, resource_size_t min, resource_size_t max,
                               resource_size_t align, resource_size_t size, u8 flags);
int pnp_register_mem_option(struct pnp_device *dev, u32 option_flags, resource_size_t min, resource_size_t max,
                              resource_size_t align, resource_size_t size, u8 flags);
int pnp_assign_resources(struct pnp_device *dev, int set);
int pnp_auto_config(struct pnp_device *dev);
int pnp_start_dev(struct pnp_device *dev);
int pnp_stop_dev(struct pnp_device *dev);
int pnp_activate_dev(struct pnp_device *dev);
int pnp_disable_dev(struct pnp_device *dev);
bool pnp_is_active(struct pnp_device *dev);
bool pnp_port_free(struct pnp_device *dev, struct resource *res);
bool pnp_mem_free(struct pnp_device *dev, struct resource *res);
bool pnp_irq_free(struct pnp_device *dev, struct resource *res);
bool pnp_dma_free(struct pnp_device *dev, struct resource *res);
// Resets the reservation tables (for the tests) and parses one option's list.
void pnp_reserve_reset(void);
int pnp_reserve_parse(const char *which, const char *list);
extern const struct sysfs_attribute_group *pnp_dev_groups[];

static inline bool pnp_option_is_dependent(const struct pnp_option_entry *o) { return o->flags & PNP_OPTION_DEPENDENT; }
static inline unsigned int pnp_option_set(const struct pnp_option_entry *o) {
  return (o->flags >> PNP_OPTION_SET_SHIFT) & PNP_OPTION_SET_MASK;
}
static inline unsigned int pnp_option_priority(const struct pnp_option_entry *o) { return o->flags & PNP_OPTION_PRIO_MASK; }
static inline u32 pnp_new_dependent_set(struct pnp_device *dev, unsigned int priority) {
  if (priority > PNP_RES_PRIORITY_FUNCTIONAL) priority = PNP_RES_PRIORITY_INVALID;
  return PNP_OPTION_DEPENDENT | ((dev->num_dependent_sets++ & PNP_OPTION_SET_MASK) << PNP_OPTION_SET_SHIFT) |
         (priority & PNP_OPTION_PRIO_MASK);
}

// ---- quirks and the system board ------------------------------------------------------------------
void pnp_apply_quirks(struct pnp_device *dev);
