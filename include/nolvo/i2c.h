// The I2C bus: adapters (bus segments driven through a table of transfer
// slots), clients (one device at one address) and their drivers, transfers
// under the segment lock with retries, limits and bus recovery, and SMBus
// transactions, native or emulated over I2C messages with packet error
// checking.
#pragma once
#include "nolvo/types.h"
#include "nolvo/device.h"
#include "nolvo/list.h"
#include "nolvo/mutex.h"
#include "nolvo/rtmutex.h"
#include "nolvo/completion.h"
#include "nolvo/rwsem.h"

struct module;
struct irq_domain;
struct resource;
struct property_entry;
struct fwnode_handle;
struct gpio_line_desc;
struct pinctrl;
struct pinctrl_state;

// ---- classes, capabilities, flags -----------------------------------------------------------------

#define I2C_CLASS_HWMON_BIT 0x001u
#define I2C_CLASS_RETIRING 0x100u

#define I2C_CAP_I2C (1u << 0)
#define I2C_CAP_TENBIT (1u << 1)
#define I2C_CAP_MANGLING (1u << 2)
#define I2C_CAP_PEC (1u << 3)
#define I2C_CAP_NO_START (1u << 4)
#define I2C_CAP_BLOCK_PROC_CALL (1u << 15)
#define I2C_CAP_QUICK (1u << 16)
#define I2C_CAP_READ_BYTE (1u << 17)
#define I2C_CAP_WRITE_BYTE (1u << 18)
#define I2C_CAP_READ_BYTE_DATA (1u << 19)
#define I2C_CAP_WRITE_BYTE_DATA (1u << 20)
#define I2C_CAP_READ_WORD_DATA (1u << 21)
#define I2C_CAP_WRITE_WORD_DATA (1u << 22)
#define I2C_CAP_PROC_CALL (1u << 23)
#define I2C_CAP_READ_BLOCK_DATA (1u << 24)
#define I2C_CAP_WRITE_BLOCK_DATA (1u << 25)
#define I2C_CAP_READ_I2C_BLOCK (1u << 26)
#define I2C_CAP_WRITE_I2C_BLOCK (1u << 27)
#define I2C_CAP_HOST_NOTIFY (1u << 28)

// Message flags.
#define I2C_MF_READ 0x0001u
#define I2C_MF_TENBIT 0x0010u
#define I2C_MF_DMA_SAFE 0x0200u
#define I2C_MF_LEN_FIRST 0x0400u
#define I2C_MF_NO_READ_ACK 0x0800u
#define I2C_MF_IGNORE_NAK 0x1000u
#define I2C_MF_FLIP_RW 0x2000u
#define I2C_MF_NO_START 0x4000u
#define I2C_MF_STOP 0x8000u

// Client flags.
#define I2C_CF_PEC 0x0004u
#define I2C_CF_TENBIT 0x0010u
#define I2C_CF_TARGET 0x0020u
#define I2C_CF_HOST_NOTIFY 0x0040u
#define I2C_CF_WAKE 0x0080u
#define I2C_CF_SCCB 0x9000u
static_assert(I2C_CF_TENBIT == I2C_MF_TENBIT && I2C_CF_SCCB == (I2C_MF_STOP | I2C_MF_IGNORE_NAK));

#define I2C_LOCKF_SEGMENT 2u

// Adapter state bits.
#define I2C_ADAPTER_SUSPENDED 0
#define I2C_SUSPEND_WARNED 1

#define I2C_NAME_SIZE 20
#define I2C_ADDRESS_END 0xfffeu

// SMBus transaction kinds and directions.
#define SMBUS_PROTO_QUICK 0
#define SMBUS_PROTO_BYTE 1
#define SMBUS_PROTO_BYTE_DATA 2
#define SMBUS_PROTO_WORD_DATA 3
#define SMBUS_PROTO_PROC_CALL 4
#define SMBUS_PROTO_BLOCK_DATA 5
#define SMBUS_PROTO_BLOCK_PROC_CALL 7
#define SMBUS_PROTO_I2C_BLOCK 8
#define SMBUS_WRITE 0
#define SMBUS_READ 1
#define SMBUS_BLOCK_MAX 32

// Limits of an adapter's messages.
#define I2C_LIMIT_COMBINED (1ull << 0)
#define I2C_LIMIT_COMB_WRITE_FIRST (1ull << 1)
#define I2C_LIMIT_COMB_READ_SECOND (1ull << 2)
#define I2C_LIMIT_COMB_SAME_ADDR (1ull << 3)
#define I2C_LIMIT_NO_CLOCK_STRETCH (1ull << 4)
#define I2C_LIMIT_NO_ZERO_LEN_READ (1ull << 5)
#define I2C_LIMIT_NO_ZERO_LEN_WRITE (1ull << 6)

// ---- records --------------------------------------------------------------------------------------

struct i2c_message {
  u16 address;
  u16 flags;
  u16 length;
  u8 *data;
};

union smbus_data {
  u8 byte_value;
  u16 word_value;
  u8 block[SMBUS_BLOCK_MAX + 2];
};
static_assert(sizeof(union smbus_data) == 34);

struct i2c_adapter;
struct i2c_client;

struct i2c_transfer_ops {
  int (*transfer)(struct i2c_adapter *adap, struct i2c_message *msgs, int count);
  int (*transfer_atomic)(struct i2c_adapter *adap, struct i2c_message *msgs, int count);
  int (*smbus)(struct i2c_adapter *adap, u16 address, unsigned short flags, char direction, u8 command, int kind,
               union smbus_data *data);
  int (*smbus_atomic)(struct i2c_adapter *adap, u16 address, unsigned short flags, char direction, u8 command,
                      int kind, union smbus_data *data);
  u32 (*capabilities)(struct i2c_adapter *adap);
};

struct i2c_bus_lock_ops {
  void (*lock)(struct i2c_adapter *adap, unsigned int flags);
  int (*try_lock)(struct i2c_adapter *adap, unsigned int flags);
  void (*unlock)(struct i2c_adapter *adap, unsigned int flags);
};
extern const struct i2c_bus_lock_ops i2c_default_lock_ops;

struct i2c_adapter_limits {
  u64 flags;
  int most_messages;
  u16 write_limit;
  u16 read_limit;
  u16 first_limit;
  u16 second_limit;
};

struct i2c_recovery_record {
  int (*recover)(struct i2c_adapter *adap);
  int (*get_scl)(struct i2c_adapter *adap);
  void (*set_scl)(struct i2c_adapter *adap, int level);
  int (*get_sda)(struct i2c_adapter *adap);
  void (*set_sda)(struct i2c_adapter *adap, int level);
  int (*read_bus_free)(struct i2c_adapter *adap);
  void (*prepare)(struct i2c_adapter *adap);
  void (*unprepare)(struct i2c_adapter *adap);
  struct gpio_line_desc *scl_line;
  struct gpio_line_desc *sda_line;
  struct pinctrl *pin_handle;
  struct pinctrl_state *pin_state_normal;
  struct pinctrl_state *pin_state_gpio;
};

struct i2c_adapter {
  struct module *owner;
  u32 class_;
  const struct i2c_transfer_ops *xfer_ops;
  void *algo_private;
  const struct i2c_bus_lock_ops *lock_hooks;
  struct rt_mutex segment_lock;
  struct rt_mutex mux_segment_lock;
  int timeout;  // jiffies
  int retries;
  struct device dev;
  unsigned long state_bits;
  int number;
  char name[48];
  struct completion device_gone;
  struct mutex userspace_clients_lock;
  struct list_head user_clients;
  struct i2c_recovery_record *recovery;
  const struct i2c_adapter_limits *limits;
  struct irq_domain *notify_domain;
};

struct i2c_client {
  u16 flags;
  u16 address;
  char name[I2C_NAME_SIZE];
  struct i2c_adapter *adapter;
  struct device dev;
  int board_irq;
  int irq;
  struct list_head list_link;
};

struct i2c_board_record {
  char type[I2C_NAME_SIZE];
  u16 flags;
  u16 address;
  const char *device_name;
  void *platform_data;
  void *dt_node;
  struct fwnode_handle *fw_node;
  const struct property_entry *properties;
  const struct resource *resources;
  int resource_count;
  int irq;
};

struct i2c_board_entry {
  struct list_head link;
  int bus_number;
  struct i2c_board_record record;
};
extern struct list_head __i2c_board_list;
extern struct rwsem __i2c_board_lock;
extern int __i2c_first_dynamic_bus_num;

struct i2c_device_id_entry {
  char name[I2C_NAME_SIZE];
  unsigned long data;
};

struct i2c_driver_record {
  u32 class_;
  int (*probe_with_id)(struct i2c_client *client, const struct i2c_device_id_entry *id);
  void (*remove)(struct i2c_client *client);
  int (*probe)(struct i2c_client *client);
  void (*shutdown)(struct i2c_client *client);
  // A client's SMBus alert (protocol 0) or host notification; the core never calls it.
  void (*alert)(struct i2c_client *client, int protocol, unsigned int data);
  int (*command)(struct i2c_client *client, unsigned int cmd, void *arg);
  struct device_driver driver;
  const struct i2c_device_id_entry *id_table;
  int (*detect)(struct i2c_client *client, struct i2c_board_record *record);
  const unsigned short *scan_addresses;
  struct list_head detected_clients;
};

struct i2c_identity {
  u16 manufacturer;
  u16 part;
  u8 revision;
};

struct i2c_bus_timings {
  u32 bus_freq;
  u32 scl_rise;
  u32 scl_fall;
  u32 scl_delay;
  u32 sda_fall;
  u32 sda_hold;
  u32 digital_filter;
  u32 analog_cutoff;
};

extern struct bus_type i2c_bus_type;
extern const struct device_type i2c_adapter_type;
extern const struct device_type i2c_client_type;
extern struct i2c_driver_record i2c_dummy_driver;
extern struct mutex i2c_core_lock;
extern bool i2c_bus_ready;

static inline struct i2c_adapter *to_i2c_adapter(struct device *d) { return container_of(d, struct i2c_adapter, dev); }
static inline struct i2c_client *to_i2c_client(struct device *d) { return container_of(d, struct i2c_client, dev); }
static inline struct i2c_driver_record *to_i2c_driver(struct device_driver *d) {
  return container_of(d, struct i2c_driver_record, driver);
}
static inline void *i2c_get_clientdata(const struct i2c_client *c) { return dev_get_drvdata(&c->dev); }
static inline void i2c_set_clientdata(struct i2c_client *c, void *data) { dev_set_drvdata(&c->dev, data); }
static inline u32 i2c_get_capabilities(struct i2c_adapter *adap) { return adap->xfer_ops->capabilities(adap); }
static inline bool i2c_check_capabilities(struct i2c_adapter *adap, u32 caps) {
  return (i2c_get_capabilities(adap) & caps) == caps;
}
static inline u16 i2c_encoded_address(const struct i2c_client *c) {
  u16 a = c->address;
  if (c->flags & I2C_CF_TENBIT) a |= 0xa000;
  if (c->flags & I2C_CF_TARGET) a |= 0x1000;
  return a;
}

// ---- adapters, clients, drivers -------------------------------------------------------------------

int i2c_add_adapter(struct i2c_adapter *adap);
int i2c_add_numbered_adapter(struct i2c_adapter *adap);
void i2c_del_adapter(struct i2c_adapter *adap);
struct i2c_adapter *i2c_get_adapter(int nr);
void i2c_put_adapter(struct i2c_adapter *adap);
struct i2c_adapter *i2c_verify_adapter(struct device *dev);
struct i2c_client *i2c_verify_client(struct device *dev);
int i2c_adapter_depth(struct i2c_adapter *adap);
int i2c_for_each_dev(void *data, int (*fn)(struct device *dev, void *data));
void i2c_clients_command(struct i2c_adapter *adap, unsigned int cmd, void *arg);
int i2c_handle_smbus_host_notify(struct i2c_adapter *adap, unsigned short address);
void i2c_parse_fw_timings(struct device *dev, struct i2c_bus_timings *t, bool use_defaults);

int i2c_check_address(unsigned int address, unsigned short flags);
int i2c_check_probe_address(unsigned int address);
struct i2c_client *i2c_new_client_device(struct i2c_adapter *adap, const struct i2c_board_record *record);
struct i2c_client *i2c_new_dummy_device(struct i2c_adapter *adap, u16 address);
struct i2c_client *devm_i2c_new_dummy_device(struct device *dev, struct i2c_adapter *adap, u16 address);
struct i2c_client *i2c_new_ancillary_device(struct i2c_client *client, const char *name, u16 default_address);
struct i2c_client *i2c_new_smbus_alert_device(struct i2c_adapter *adap, void *setup);
struct i2c_client *i2c_new_scanned_device(struct i2c_adapter *adap, struct i2c_board_record *record,
                                          const unsigned short *address_list,
                                          int (*probe)(struct i2c_adapter *adap, unsigned short address));
int i2c_add_board_entries(int bus_number, const struct i2c_board_record *records, unsigned int count);
void i2c_unregister_device(struct i2c_client *client);
// The first interrupt resource's number, its trigger applied; 0 when there is none or it is unknown.
int i2c_irq_from_resources(const struct resource *res, int count);
const struct i2c_device_id_entry *i2c_match_id(const struct i2c_device_id_entry *table,
                                               const struct i2c_client *client);
int i2c_get_device_id(const struct i2c_client *client, struct i2c_identity *id);
int i2c_probe_func_quick_read(struct i2c_adapter *adap, unsigned short address);

int i2c_register_driver(struct module *owner, struct i2c_driver_record *driver);
void i2c_del_driver(struct i2c_driver_record *driver);

// ---- transfers, locking, recovery -----------------------------------------------------------------

bool i2c_in_atomic_mode(void);
static inline void i2c_lock_bus(struct i2c_adapter *adap, unsigned int flags) { adap->lock_hooks->lock(adap, flags); }
static inline int i2c_trylock_bus(struct i2c_adapter *adap, unsigned int flags) {
  return adap->lock_hooks->try_lock(adap, flags);
}
static inline void i2c_unlock_bus(struct i2c_adapter *adap, unsigned int flags) {
  adap->lock_hooks->unlock(adap, flags);
}
// Takes the segment lock for a transfer: sleeping, or only tried in atomic mode (-11 when busy).
int __i2c_lock_bus_helper(struct i2c_adapter *adap);
// True (after one warning) when the adapter is suspended.
bool i2c_check_suspended(struct i2c_adapter *adap);

int i2c_transfer(struct i2c_adapter *adap, struct i2c_message *msgs, int count);
int __i2c_transfer(struct i2c_adapter *adap, struct i2c_message *msgs, int count);
int i2c_transfer_buffer_flags(const struct i2c_client *client, u8 *buf, int count, u16 flags);
static inline int i2c_master_send(const struct i2c_client *client, const u8 *buf, int count) {
  return i2c_transfer_buffer_flags(client, const_cast<u8 *>(buf), count, 0);
}
static inline int i2c_master_recv(const struct i2c_client *client, u8 *buf, int count) {
  return i2c_transfer_buffer_flags(client, buf, count, I2C_MF_READ);
}
int i2c_recover_bus(struct i2c_adapter *adap);
int i2c_generic_scl_recovery(struct i2c_adapter *adap);
int i2c_init_recovery(struct i2c_adapter *adap);
u8 *i2c_get_dma_safe_msg_buf(struct i2c_message *msg, unsigned int threshold);
void i2c_put_dma_safe_msg_buf(u8 *buf, struct i2c_message *msg, bool transferred);

// ---- SMBus ----------------------------------------------------------------------------------------

u8 i2c_smbus_pec(u8 crc, const u8 *p, size_t count);
int i2c_smbus_xfer(struct i2c_adapter *adap, u16 address, unsigned short flags, char direction, u8 command,
                   int kind, union smbus_data *data);
int __i2c_smbus_xfer(struct i2c_adapter *adap, u16 address, unsigned short flags, char direction, u8 command,
                     int kind, union smbus_data *data);
s32 i2c_smbus_read_byte(const struct i2c_client *client);
s32 i2c_smbus_write_byte(const struct i2c_client *client, u8 value);
s32 i2c_smbus_read_byte_data(const struct i2c_client *client, u8 command);
s32 i2c_smbus_write_byte_data(const struct i2c_client *client, u8 command, u8 value);
s32 i2c_smbus_read_word_data(const struct i2c_client *client, u8 command);
s32 i2c_smbus_write_word_data(const struct i2c_client *client, u8 command, u16 value);
s32 i2c_smbus_read_block_data(const struct i2c_client *client, u8 command, u8 *values);
s32 i2c_smbus_write_block_data(const struct i2c_client *client, u8 command, u8 length, const u8 *values);
s32 i2c_smbus_read_i2c_block_data(const struct i2c_client *client, u8 command, u8 length, u8 *values);
s32 i2c_smbus_write_i2c_block_data(const struct i2c_client *client, u8 command, u8 length, const u8 *values);
s32 i2c_smbus_read_i2c_block_data_or_emulated(const struct i2c_client *client, u8 command, u8 length, u8 *values);

// ---- ACPI binding ---------------------------------------------------------------------------------

int i2c_acpi_get_irq(struct i2c_client *client);
// The lowest connection speed of the firmware's devices on the controller (Hz), or 0.
u32 i2c_acpi_find_bus_speed(struct device *dev);
// A client from the connection at `index` of the device's ACPI companion.
struct i2c_client *i2c_acpi_new_device(struct device *dev, int index, struct i2c_board_record *record);
void i2c_acpi_register_devices(struct i2c_adapter *adap);
int i2c_acpi_install_space_handler(struct i2c_adapter *adap);
void i2c_acpi_remove_space_handler(struct i2c_adapter *adap);
int i2c_acpi_notifier_init(void);
