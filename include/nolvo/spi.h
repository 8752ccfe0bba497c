// The SPI bus: controllers ("spi_master" class, named "spi%u"), the devices
// on them (bus "spi") and their drivers; messages of transfers run with the
// chip select held, submitted asynchronously or synchronously; statistics;
// and the per-controller message queue with its pump thread.  No controller
// or device driver is built in: all of it serves loadable modules.
#pragma once

#include "nolvo/completion.h"
#include "nolvo/device.h"
#include "nolvo/kthread.h"
#include "nolvo/list.h"
#include "nolvo/mutex.h"
#include "nolvo/scatterlist.h"
#include "nolvo/time.h"
#include "nolvo/types.h"

struct gpio_line_desc;
struct property_entry;
struct dma_channel;
struct module;
struct spi_dev;
struct spi_msg;
struct spi_transfer;
struct spi_controller;

// ---- delays ---------------------------------------------------------------------------------------
enum : u8 {
  SPI_DELAY_UNIT_USECS = 0,
  SPI_DELAY_UNIT_NSECS = 1,
  SPI_DELAY_UNIT_SCK = 2,  // clock cycles of the transfer
};
struct spi_delay_spec {
  u16 value;
  u8 unit;
  u8 spare;
};
static_assert(sizeof(spi_delay_spec) == 4);

// ---- statistics -----------------------------------------------------------------------------------
constexpr unsigned int SPI_STATISTICS_HISTO_SIZE = 17;
struct spi_statistics {
  unsigned long messages, transfers, errors, timedout;
  unsigned long spi_sync, spi_sync_immediate, spi_async;
  u64 bytes, bytes_rx, bytes_tx;
  unsigned long transfer_bytes_histo[SPI_STATISTICS_HISTO_SIZE];
  unsigned long transfers_split_maxsize;
};

// ---- device mode bits -----------------------------------------------------------------------------
enum : u32 {
  SPI_MODE_CPHA = 0x0001,
  SPI_MODE_CPOL = 0x0002,
  SPI_MODE_CS_HIGH = 0x0004,
  SPI_MODE_LSB_FIRST = 0x0008,
  SPI_MODE_3WIRE = 0x0010,
  SPI_MODE_NO_CS = 0x0040,
  SPI_MODE_TX_DUAL = 0x0100,
  SPI_MODE_TX_QUAD = 0x0200,
  SPI_MODE_RX_DUAL = 0x0400,
  SPI_MODE_RX_QUAD = 0x0800,
  SPI_MODE_CS_WORD = 0x1000,
  SPI_MODE_WIDE_1 = 0x2000,
  SPI_MODE_WIDE_2 = 0x4000,
  SPI_MODE_MULTI_LINE = 0x6f00,  // the dual, quad and wide bits
};

// ---- controller flags -----------------------------------------------------------------------------
enum : u16 {
  SPI_CF_HALF_DUPLEX = 0x01,
  SPI_CF_NO_RX = 0x02,
  SPI_CF_NO_TX = 0x04,
  SPI_CF_MUST_RX = 0x08,
  SPI_CF_MUST_TX = 0x10,
  SPI_CF_GPIO_SS = 0x20,  // a GPIO chip select also calls the native drive_cs
};

// A GPIO chip-select number is valid from 0 to 511; -2 means none.
constexpr int SPI_NO_GPIO_CS = -2;
static inline bool spi_gpio_number_valid(int n) { return n >= 0 && n < 512; }

struct spi_mem_ops_table {
  void *adjust_op_size;
  void *supports_op;
  int (*execute)(void *mem, const void *op);  // the one slot the core looks at
};

struct spi_controller {
  struct device dev;  // class "spi_master"; driver data = the private area; name "spi%u"
  struct list_head link;  // in spi_controllers
  s16 bus_num;            // -1: a dynamic number
  u16 num_chipselect;
  u32 mode_bits;          // supported device mode bits
  u32 default_mode_bits;  // copied into every new device's mode
  u32 bits_per_word_mask; // bit n-1: words of n bits; 0: any
  u32 min_speed_hz, max_speed_hz;
  u16 flags;  // SPI_CF_*
  bool devm_allocated;
  bool target;
  struct mutex io_mutex;        // "&ctlr->io_mutex"
  struct mutex bus_lock_mutex;  // "&ctlr->bus_lock_mutex"
  bool bus_lock_flag;
  int (*setup)(struct spi_dev *spi);
  int (*set_cs_timing)(struct spi_dev *spi, struct spi_delay_spec *setup, struct spi_delay_spec *hold,
                       struct spi_delay_spec *inactive);
  int (*submit)(struct spi_dev *spi, struct spi_msg *msg);
  void (*cleanup)(struct spi_dev *spi);
  bool (*can_dma)(struct spi_controller *ctlr, struct spi_dev *spi, struct spi_transfer *xfer);
  // The queue: its state changes with interrupts disabled.
  bool queued;
  struct kthread_worker *kworker;
  struct kthread_work pump_messages;
  struct list_head queue;
  struct spi_msg *cur_msg;
  bool idling, busy, running, rt, auto_runtime_pm, cur_msg_prepared, cur_msg_mapped, last_cs_enable,
      last_cs_mode_high, fallback;
  struct completion xfer_completion;
  u32 max_dma_len;
  int (*prepare_hardware)(struct spi_controller *ctlr);
  int (*run_message)(struct spi_controller *ctlr, struct spi_msg *msg);
  int (*unprepare_hardware)(struct spi_controller *ctlr);
  int (*prepare_message)(struct spi_controller *ctlr, struct spi_msg *msg);
  int (*unprepare_message)(struct spi_controller *ctlr, struct spi_msg *msg);
  void *unused_slot;
  void (*drive_cs)(struct spi_dev *spi, bool level);
  int (*run_transfer)(struct spi_controller *ctlr, struct spi_dev *spi, struct spi_transfer *xfer);
  void (*handle_error)(struct spi_controller *ctlr, struct spi_msg *msg);
  const struct spi_mem_ops_table *mem_ops;
  struct spi_delay_spec cs_setup, cs_hold, cs_inactive;
  int *cs_gpios;               // legacy numbered GPIOs by chip select, or null
  struct gpio_line_desc **cs_gpiods;  // filled at registration, or null
  bool use_gpio_descriptors;
  s8 unused_native_cs;  // -1 when none
  u8 max_native_cs;     // 0: not limited
  struct spi_statistics statistics;
  struct dma_channel *dma_tx, *dma_rx;
  void *dummy_rx, *dummy_tx;
  size_t dummy_rx_len, dummy_tx_len;  // the dummy buffers' sizes
  int (*translate_cs)(struct spi_controller *ctlr, unsigned int cs);
  bool ptp_sts_supported;  // the driver takes its own timestamps
  unsigned long irq_flags;
};

static inline void *spi_controller_get_devdata(struct spi_controller *ctlr) { return dev_get_drvdata(&ctlr->dev); }
static inline struct spi_controller *spi_controller_get(struct spi_controller *ctlr) {
  return ctlr && get_device(&ctlr->dev) ? ctlr : nullptr;
}
static inline void spi_controller_put(struct spi_controller *ctlr) {
  if (ctlr) put_device(&ctlr->dev);
}

constexpr unsigned int SPI_NAME_SIZE = 32;

struct spi_dev {
  struct device dev;  // bus "spi"; parent = the controller's device
  struct spi_controller *controller;
  struct spi_controller *master;  // alias
  u32 max_speed_hz;
  u8 chip_select;
  u8 bits_per_word;
  bool rt;
  u32 mode;
  int irq;
  void *controller_state;
  void *controller_data;
  char modalias[SPI_NAME_SIZE];
  const char *driver_override;
  int cs_gpio;  // SPI_NO_GPIO_CS when none
  struct gpio_line_desc *cs_gpiod;
  struct spi_delay_spec word_delay;
  struct spi_statistics statistics;
};

static inline struct spi_dev *to_spi_dev(struct device *dev) { return container_of(dev, struct spi_dev, dev); }
static inline struct spi_dev *spi_dev_get(struct spi_dev *spi) {
  return spi && get_device(&spi->dev) ? spi : nullptr;
}
static inline void spi_dev_put(struct spi_dev *spi) {
  if (spi) put_device(&spi->dev);
}
static inline bool spi_uses_gpio_cs(const struct spi_dev *spi) {
  return spi->cs_gpiod || spi_gpio_number_valid(spi->cs_gpio);
}

struct spi_id_entry {
  char name[SPI_NAME_SIZE];
  u32 driver_data;
};

struct spi_driver_record {
  const struct spi_id_entry *id_table;
  int (*probe)(struct spi_dev *spi);
  int (*remove)(struct spi_dev *spi);
  void (*shutdown)(struct spi_dev *spi);
  struct device_driver driver;
};
static inline struct spi_driver_record *to_spi_driver(struct device_driver *drv) {
  return drv ? container_of(drv, struct spi_driver_record, driver) : nullptr;
}

struct spi_board_record {
  char modalias[SPI_NAME_SIZE];
  const void *platform_data;
  const struct property_entry *properties;
  void *controller_data;
  int irq;
  u32 max_speed_hz;
  u16 bus_num;
  u16 chip_select;
  u32 mode;
};

// ---- transfers and messages -----------------------------------------------------------------------
enum : u8 {
  SPI_XFER_CS_CHANGE = 0x01,
  SPI_XFER_TX_NBITS_SHIFT = 1,
  SPI_XFER_RX_NBITS_SHIFT = 4,
  SPI_XFER_NBITS_MASK = 0x7,
};
static inline unsigned int spi_xfer_tx_nbits(const struct spi_transfer *x);
static inline unsigned int spi_xfer_rx_nbits(const struct spi_transfer *x);

enum : u16 { SPI_TRANS_FAIL_NO_START = 0x1 };

struct system_timestamp_pair {
  struct sec_nsec64 pre, post;
};

struct spi_transfer {
  const void *tx_buf;
  void *rx_buf;
  u32 len;
  u32 tx_dma, rx_dma;
  struct sg_table tx_sg, rx_sg;
  u8 xfer_flags;  // SPI_XFER_CS_CHANGE and the two line counts
  u8 bits_per_word;
  u16 delay_usecs;
  struct spi_delay_spec delay;
  struct spi_delay_spec cs_change_delay;
  struct spi_delay_spec word_delay;
  u32 speed_hz;
  u32 effective_speed_hz;
  u32 ptp_sts_word_pre, ptp_sts_word_post;
  struct system_timestamp_pair *ptp_sts;
  bool timestamped;
  struct list_head transfer_list;
  u16 error;  // SPI_TRANS_FAIL_NO_START
};

static inline unsigned int spi_xfer_tx_nbits(const struct spi_transfer *x) {
  return (x->xfer_flags >> SPI_XFER_TX_NBITS_SHIFT) & SPI_XFER_NBITS_MASK;
}
static inline unsigned int spi_xfer_rx_nbits(const struct spi_transfer *x) {
  return (x->xfer_flags >> SPI_XFER_RX_NBITS_SHIFT) & SPI_XFER_NBITS_MASK;
}
static inline void spi_xfer_set_tx_nbits(struct spi_transfer *x, unsigned int n) {
  x->xfer_flags = (u8)((x->xfer_flags & ~(SPI_XFER_NBITS_MASK << SPI_XFER_TX_NBITS_SHIFT)) |
                       ((n & SPI_XFER_NBITS_MASK) << SPI_XFER_TX_NBITS_SHIFT));
}
static inline void spi_xfer_set_rx_nbits(struct spi_transfer *x, unsigned int n) {
  x->xfer_flags = (u8)((x->xfer_flags & ~(SPI_XFER_NBITS_MASK << SPI_XFER_RX_NBITS_SHIFT)) |
                       ((n & SPI_XFER_NBITS_MASK) << SPI_XFER_RX_NBITS_SHIFT));
}
static inline bool spi_xfer_cs_change(const struct spi_transfer *x) { return x->xfer_flags & SPI_XFER_CS_CHANGE; }

struct spi_msg {
  struct list_head transfers;
  struct spi_dev *spi;
  unsigned int flags;  // not read by the core
  void (*complete)(void *context);
  void *context;
  u32 frame_length;
  u32 actual_length;
  int status;  // -EINPROGRESS while queued or running
  struct list_head queue;
  void *state;
  struct list_head resources;
};

static inline void spi_message_init(struct spi_msg *m) {
  *m = {};
  INIT_LIST_HEAD(&m->transfers);
  INIT_LIST_HEAD(&m->resources);
  INIT_LIST_HEAD(&m->queue);
}
static inline void spi_message_add_tail(struct spi_transfer *t, struct spi_msg *m) {
  list_add_tail(&t->transfer_list, &m->transfers);
}

// A message-scoped resource: released (newest first) when its message is finalised.
typedef void (*spi_res_release_t)(struct spi_controller *ctlr, struct spi_msg *msg, void *res);
struct spi_res {
  struct list_head entry;
  spi_res_release_t release;
  unsigned long long data[];  // the payload
};

struct spi_replaced_xfers {
  spi_res_release_t release;
  void *extradata;
  struct list_head replaced_transfers;
  struct list_head *replaced_after;
  u32 inserted;
  struct spi_transfer inserted_transfers[];
};

// ---- controllers, devices, drivers ---------------------------------------------------------------
extern struct bus_type spi_bus_type;
extern struct device_class spi_controller_class;

struct spi_controller *__spi_alloc_controller(struct device *parent, unsigned int size, bool target);
struct spi_controller *__devm_spi_alloc_controller(struct device *parent, unsigned int size, bool target);
int spi_register_controller(struct spi_controller *ctlr);
int devm_spi_register_controller(struct device *parent, struct spi_controller *ctlr);
void spi_unregister_controller(struct spi_controller *ctlr);
struct spi_controller *spi_busnum_to_master(u16 bus_num);

struct spi_dev *spi_alloc_device(struct spi_controller *ctlr);
int spi_add_device(struct spi_dev *spi);
struct spi_dev *spi_new_device(struct spi_controller *ctlr, const struct spi_board_record *chip);
void spi_unregister_device(struct spi_dev *spi);
int spi_add_board_records(const struct spi_board_record *info, unsigned int n);
int spi_setup(struct spi_dev *spi);

int __spi_register_driver(struct module *owner, struct spi_driver_record *sdrv);
static inline void spi_unregister_driver(struct spi_driver_record *sdrv) {
  if (sdrv) driver_unregister(&sdrv->driver);
}
const struct spi_id_entry *spi_get_device_id(const struct spi_dev *spi);

// ---- messages, submission, statistics --------------------------------------------------------------
int spi_async(struct spi_dev *spi, struct spi_msg *msg);
int spi_async_locked(struct spi_dev *spi, struct spi_msg *msg);
int spi_sync(struct spi_dev *spi, struct spi_msg *msg);
int spi_sync_locked(struct spi_dev *spi, struct spi_msg *msg);
int spi_bus_lock(struct spi_controller *ctlr);
int spi_bus_unlock(struct spi_controller *ctlr);
int spi_write_then_read(struct spi_dev *spi, const void *txbuf, unsigned int n_tx, void *rxbuf, unsigned int n_rx);
int spi_delay_to_ns(const struct spi_delay_spec *delay, const struct spi_transfer *xfer);
int spi_delay_exec(const struct spi_delay_spec *delay, const struct spi_transfer *xfer);
void spi_statistics_add_transfer_stats(struct spi_statistics *stats, const struct spi_transfer *xfer,
                                       const struct spi_controller *ctlr);
void spi_statistics_count(struct spi_statistics *stats, unsigned long spi_statistics::*field);
void spi_take_timestamp_pre(struct spi_controller *ctlr, struct spi_transfer *xfer, size_t progress, bool irqs_off);
void spi_take_timestamp_post(struct spi_controller *ctlr, struct spi_transfer *xfer, size_t progress, bool irqs_off);
void *spi_res_alloc(struct spi_dev *spi, spi_res_release_t release, size_t size, gfp_t gfp);
void spi_res_add(struct spi_msg *msg, void *res);
void spi_res_free(void *res);
void spi_res_release(struct spi_controller *ctlr, struct spi_msg *msg);
struct spi_replaced_xfers *spi_replace_transfers(struct spi_msg *msg, struct spi_transfer *xfer_first,
                                                 size_t remove, size_t insert, spi_res_release_t release,
                                                 size_t extradatasize, gfp_t gfp);
int spi_split_transfers_maxsize(struct spi_controller *ctlr, struct spi_msg *msg, size_t maxsize, gfp_t gfp);
// The "statistics" group of controllers and devices.
extern const struct sysfs_attribute_group spi_statistics_group;
// The shared 64-byte buffer of spi_write_then_read.
extern u8 *spi_small_buf;
constexpr unsigned int SPI_BUFSIZ = 64;

// ---- the queue and the pump ------------------------------------------------------------------------
int spi_enqueue_message(struct spi_dev *spi, struct spi_msg *msg);
struct spi_msg *spi_get_next_queued_message(struct spi_controller *ctlr);
void spi_finalize_current_transfer(struct spi_controller *ctlr);
void spi_finalize_current_message(struct spi_controller *ctlr);
int spi_controller_suspend(struct spi_controller *ctlr);
int spi_controller_resume(struct spi_controller *ctlr);
int spi_set_cs_timing(struct spi_dev *spi, struct spi_delay_spec *setup, struct spi_delay_spec *hold,
                      struct spi_delay_spec *inactive);
void spi_run_pump_now(struct spi_controller *ctlr);
void spi_drive_chip_select(struct spi_dev *spi, bool enable, bool force);
int spi_default_run_message(struct spi_controller *ctlr, struct spi_msg *msg);
