// DMA engine: a registry of DMA controllers and their channels.  Controller
// drivers fill a `dma_controller` (capabilities, channels, an operation
// table) and register it; clients get channels either shared (public, one
// per operation type from a balanced table) or for themselves (private, by
// capability mask, filter or slave name), prepare descriptors through the
// controller's operations, submit them and wait or take a callback.
#pragma once

#include "nolvo/dma-mapping.h"
#include "nolvo/errno.h"
#include "nolvo/list.h"
#include "nolvo/mutex.h"
#include "nolvo/idr.h"
#include "nolvo/types.h"

struct device;
struct module;
struct scatterlist;
struct dentry;
struct seq_file;
struct dma_controller;
struct dma_channel;
struct dma_async_tx_descriptor;

// ---- capabilities ----------------------------------------------------------

enum dma_transaction_type : unsigned int {
  DMA_MEMCPY = 0,
  DMA_XOR = 1,
  DMA_PQ = 2,
  DMA_XOR_VAL = 3,
  DMA_PQ_VAL = 4,
  DMA_MEMSET = 5,
  DMA_MEMSET_SG = 6,
  DMA_INTERRUPT = 7,
  DMA_PRIVATE = 8,
  DMA_ASYNC_TX = 9,
  DMA_SLAVE = 10,
  DMA_CYCLIC = 11,
  DMA_INTERLEAVE = 12,
  DMA_COMPLETION_NO_ORDER = 13,
  DMA_REPEAT = 14,
  DMA_LOAD_EOT = 15,
  DMA_TX_TYPE_END = 16,
};

// A capability mask: one bit per transaction type.
struct dma_cap_mask {
  u16 bits;
};
typedef struct dma_cap_mask dma_cap_mask_t;

static inline void dma_cap_zero(dma_cap_mask_t *m) { m->bits = 0; }
static inline void dma_cap_set(enum dma_transaction_type t, dma_cap_mask_t *m) { m->bits |= (u16)(1u << t); }
static inline void dma_cap_clear(enum dma_transaction_type t, dma_cap_mask_t *m) { m->bits &= (u16)~(1u << t); }
static inline bool dma_has_cap(enum dma_transaction_type t, const dma_cap_mask_t *m) {
  return (m->bits >> t) & 1u;
}
// Whether `have` holds every bit of `want`.
static inline bool dma_caps_cover(const dma_cap_mask_t *have, const dma_cap_mask_t *want) {
  return (want->bits & ~have->bits) == 0;
}

// ---- transfers --------------------------------------------------------------

typedef s32 dma_cookie_t;
#define DMA_MIN_COOKIE 1
// The cookie of a descriptor not yet submitted.
#define DMA_COOKIE_NOT_SUBMITTED (-EBUSY)
static inline int dma_submit_error(dma_cookie_t cookie) { return cookie < 0 ? cookie : 0; }

enum dma_status : int { DMA_COMPLETE = 0, DMA_IN_PROGRESS = 1, DMA_PAUSED = 2, DMA_ERROR = 3, DMA_OUT_OF_ORDER = 4 };

enum dma_transfer_direction : int { DMA_MEM_TO_MEM = 0, DMA_MEM_TO_DEV = 1, DMA_DEV_TO_MEM = 2, DMA_DEV_TO_DEV = 3,
                                    DMA_TRANS_NONE = 4 };

enum dma_slave_buswidth : u32 {
  DMA_SLAVE_BUSWIDTH_UNDEFINED = 0,
  DMA_SLAVE_BUSWIDTH_1_BYTE = 1,
  DMA_SLAVE_BUSWIDTH_2_BYTES = 2,
  DMA_SLAVE_BUSWIDTH_4_BYTES = 4,
  DMA_SLAVE_BUSWIDTH_8_BYTES = 8,
};

// Descriptor preparation flags.
#define DMA_PREP_INTERRUPT 0x01ul  // call the completion callback
#define DMA_CTRL_ACK 0x02ul        // the client will not reuse the descriptor
#define DMA_PREP_PQ_DISABLE_P 0x04ul
#define DMA_PREP_PQ_DISABLE_Q 0x08ul
#define DMA_PREP_CONTINUE 0x10ul
#define DMA_PREP_FENCE 0x20ul
#define DMA_CTRL_REUSE 0x40ul
#define DMA_PREP_CMD 0x80ul
#define DMA_PREP_REPEAT 0x100ul
#define DMA_PREP_LOAD_EOT 0x200ul

// How finely a controller reports residue.
enum dma_residue_granularity : int { DMA_RESIDUE_GRANULARITY_DESCRIPTOR = 0, DMA_RESIDUE_GRANULARITY_SEGMENT = 1,
                                     DMA_RESIDUE_GRANULARITY_BURST = 2 };

// A slave channel's set-up, given by the client.
struct dma_slave_config {
  enum dma_transfer_direction direction;
  dma_addr_t src_addr;
  dma_addr_t dst_addr;
  enum dma_slave_buswidth src_addr_width;
  enum dma_slave_buswidth dst_addr_width;
  u32 src_maxburst;
  u32 dst_maxburst;
  u32 src_port_window_size;
  u32 dst_port_window_size;
  bool device_fc;
  void *peripheral_config;
  size_t peripheral_size;
};

// What a channel can do for slave transfers (dma_get_slave_caps).
struct dma_slave_caps {
  u32 src_addr_widths;  // bit n: width of n bytes
  u32 dst_addr_widths;
  u32 directions;       // bit per dma_transfer_direction
  u32 min_burst;
  u32 max_burst;
  u32 max_sg_burst;
  bool cmd_pause;
  bool cmd_resume;
  bool cmd_terminate;
  enum dma_residue_granularity residue_granularity;
  bool descriptor_reuse;
};

// Transfer state read by tx_status.
struct dma_tx_state {
  dma_cookie_t last;
  dma_cookie_t used;
  u32 residue;
  u32 in_flight_bytes;
};

enum dmaengine_tx_result : int { DMA_TRANS_NOERROR = 0, DMA_TRANS_READ_FAILED = 1, DMA_TRANS_WRITE_FAILED = 2,
                                 DMA_TRANS_ABORTED = 3 };
struct dmaengine_result {
  enum dmaengine_tx_result result;
  u32 residue;
};

typedef void (*dma_async_tx_callback)(void *param);
typedef void (*dma_async_tx_callback_result)(void *param, const struct dmaengine_result *result);

// Addresses an async operation mapped, unmapped when its last user drops
// the record: `to_cnt` towards the device first, then `from_cnt` from it,
// then `bidi_cnt` both ways.
struct dmaengine_unmap_data {
  u8 map_cnt;  // room: 1 or 2
  u8 to_cnt;
  u8 from_cnt;
  u8 bidi_cnt;
  struct device *dev;
  int kref;
  size_t len;
  dma_addr_t addr[2];
};

// Descriptor metadata modes.
enum dma_desc_metadata_mode : u32 { DESC_METADATA_NONE = 0, DESC_METADATA_CLIENT = 1, DESC_METADATA_ENGINE = 2 };

struct dma_descriptor_metadata_ops {
  int (*attach)(struct dma_async_tx_descriptor *desc, void *data, size_t len);
  void *(*get_ptr)(struct dma_async_tx_descriptor *desc, size_t *payload_len, size_t *max_len);
  int (*set_len)(struct dma_async_tx_descriptor *desc, size_t payload_len);
};

// One prepared transfer.  The controller driver fills `tx_submit`; the
// client sets the callback before submitting.
struct dma_async_tx_descriptor {
  dma_cookie_t cookie;
  unsigned long flags;  // DMA_PREP_* / DMA_CTRL_*
  dma_addr_t phys;
  struct dma_channel *chan;
  dma_cookie_t (*tx_submit)(struct dma_async_tx_descriptor *tx);
  int (*desc_free)(struct dma_async_tx_descriptor *tx);
  dma_async_tx_callback callback;
  dma_async_tx_callback_result callback_result;
  void *callback_param;
  struct dmaengine_unmap_data *unmap;
  enum dma_desc_metadata_mode desc_metadata_mode;
  const struct dma_descriptor_metadata_ops *metadata_ops;
};

// An interleaved transfer template (frames of chunks).
struct data_chunk {
  size_t size;
  size_t icg;
  size_t dst_icg;
  size_t src_icg;
};
struct dma_interleaved_template {
  dma_addr_t src_start;
  dma_addr_t dst_start;
  enum dma_transfer_direction dir;
  bool src_inc, dst_inc, src_sgl, dst_sgl;
  size_t numf;
  size_t frame_size;
  struct data_chunk sgl[];
};

enum sum_check_flags : u32 { SUM_CHECK_P_RESULT = 1, SUM_CHECK_Q_RESULT = 2 };

// ---- controllers and channels ----------------------------------------------

// A DMA router sits between clients and a controller; a channel reached
// through one frees its route when released.
struct dma_router {
  struct device *dev;
  void (*route_free)(struct device *dev, void *route_data);
};

struct dma_channel_percpu {
  unsigned long memcpy_count;
  unsigned long bytes_transferred;
};

struct dma_channel_dev;

struct dma_channel {
  struct dma_controller *device;
  struct list_head device_node;  // in the controller's `channels`
  dma_cookie_t cookie;            // last cookie handed out
  dma_cookie_t completed_cookie;  // last one completed
  int channel_id;
  int client_refs;
  int table_slots;
  struct dma_channel_percpu *local;  // the counters of this (only) processor
  struct dma_channel_dev *dev;       // its class device "dma%dchan%d"
  const char *name;                  // "dma:<slave name>" when bound by name
  char *dbg_client_name;             // "<client device>:<slave name>"
  struct device *slave;
  struct dma_router *router;
  void *route_cookie;
  void *private_data;
};

typedef bool (*dma_filter_fn)(struct dma_channel *chan, void *filter_param);

// One entry of a controller's filter map for dma_request_chan.
struct dma_slave_map {
  const char *devname;
  const char *slave;
  void *param;
};
struct dma_filter {
  dma_filter_fn fn;
  int mapcnt;
  const struct dma_slave_map *map;
};

// The controller driver's operations.  tx_status and issue_pending are
// required, and a prepare operation for every capability claimed.
struct dma_controller_ops {
  int (*alloc_chan_resources)(struct dma_channel *chan);
  void (*free_chan_resources)(struct dma_channel *chan);

  struct dma_async_tx_descriptor *(*prep_dma_memcpy)(struct dma_channel *chan, dma_addr_t dst, dma_addr_t src,
                                                     size_t len, unsigned long flags);
  struct dma_async_tx_descriptor *(*prep_dma_xor)(struct dma_channel *chan, dma_addr_t dst, dma_addr_t *src,
                                                  unsigned int src_cnt, size_t len, unsigned long flags);
  struct dma_async_tx_descriptor *(*prep_dma_xor_val)(struct dma_channel *chan, dma_addr_t *src,
                                                      unsigned int src_cnt, size_t len, enum sum_check_flags *result,
                                                      unsigned long flags);
  struct dma_async_tx_descriptor *(*prep_dma_pq)(struct dma_channel *chan, dma_addr_t *dst, dma_addr_t *src,
                                                 unsigned int src_cnt, const unsigned char *scf, size_t len,
                                                 unsigned long flags);
  struct dma_async_tx_descriptor *(*prep_dma_pq_val)(struct dma_channel *chan, dma_addr_t *pq, dma_addr_t *src,
                                                     unsigned int src_cnt, const unsigned char *scf, size_t len,
                                                     enum sum_check_flags *pqres, unsigned long flags);
  struct dma_async_tx_descriptor *(*prep_dma_memset)(struct dma_channel *chan, dma_addr_t dest, int value,
                                                     size_t len, unsigned long flags);
  struct dma_async_tx_descriptor *(*prep_dma_memset_sg)(struct dma_channel *chan, struct scatterlist *sg,
                                                        unsigned int nents, int value, unsigned long flags);
  struct dma_async_tx_descriptor *(*prep_dma_interrupt)(struct dma_channel *chan, unsigned long flags);
  struct dma_async_tx_descriptor *(*prep_slave_sg)(struct dma_channel *chan, struct scatterlist *sgl,
                                                   unsigned int sg_len, enum dma_transfer_direction direction,
                                                   unsigned long flags, void *context);
  struct dma_async_tx_descriptor *(*prep_dma_cyclic)(struct dma_channel *chan, dma_addr_t buf_addr, size_t buf_len,
                                                     size_t period_len, enum dma_transfer_direction direction,
                                                     unsigned long flags);
  struct dma_async_tx_descriptor *(*prep_interleaved_dma)(struct dma_channel *chan,
                                                          struct dma_interleaved_template *xt, unsigned long flags);

  int (*config)(struct dma_channel *chan, struct dma_slave_config *config);
  int (*pause)(struct dma_channel *chan);
  int (*resume)(struct dma_channel *chan);
  int (*terminate_all)(struct dma_channel *chan);
  void (*synchronize)(struct dma_channel *chan);
  enum dma_status (*tx_status)(struct dma_channel *chan, dma_cookie_t cookie, struct dma_tx_state *state);
  void (*issue_pending)(struct dma_channel *chan);
  // Adjusts the slave capabilities reported for a channel.
  void (*caps)(struct dma_channel *chan, struct dma_slave_caps *caps);
  // Called when the controller's last reference goes.
  void (*release)(struct dma_controller *device);
  // Prints the controller's lines of the debugfs summary.
  void (*dbg_summary_show)(struct seq_file *s, struct dma_controller *device);
};

struct dma_controller {
  struct list_head channels;
  unsigned int channel_count;
  unsigned int private_count;
  dma_cap_mask_t capability_mask;
  struct device *dev;
  struct module *owner;
  int controller_id;
  struct ida channel_ids;
  struct mutex chan_mutex;

  // slave capabilities
  u32 source_widths;
  u32 destination_widths;
  u32 transfer_directions;
  u32 smallest_burst;
  u32 largest_burst;
  u32 largest_sg_burst;
  bool reusable_descriptors;
  enum dma_residue_granularity residue_reporting;
  u32 metadata_modes;  // bit 0 client-provided, bit 1 engine-provided

  struct dma_filter filter;
  const struct dma_controller_ops *ops;

  int ref;  // 1 from registration; guarded by the registry lock
  struct list_head registry_link;
  struct dentry *dbg_dir;
};

// The name of a channel's class device, "dma%dchan%d".
const char *dma_chan_name(struct dma_channel *chan);

// ---- registration ------------------------------------------------------------

int dma_async_device_register(struct dma_controller *device);
void dma_async_device_unregister(struct dma_controller *device);
int dmaenginem_async_device_register(struct dma_controller *device);
int dma_async_device_channel_register(struct dma_controller *device, struct dma_channel *chan);
void dma_async_device_channel_unregister(struct dma_controller *device, struct dma_channel *chan);

// ---- getting channels ----------------------------------------------------------

void dmaengine_get(void);
void dmaengine_put(void);
struct dma_channel *dma_find_channel(enum dma_transaction_type tx_type);
void dma_issue_pending_all(void);
struct dma_channel *__dma_request_channel(const dma_cap_mask_t *mask, dma_filter_fn fn, void *fn_param,
                                          const void *np);
static inline struct dma_channel *dma_request_channel(const dma_cap_mask_t *mask, dma_filter_fn fn,
                                                      void *fn_param) {
  return __dma_request_channel(mask, fn, fn_param, nullptr);
}
// A channel or an error pointer: -ENODEV, -EPROBE_DEFER.
struct dma_channel *dma_request_chan_by_mask(const dma_cap_mask_t *mask);
struct dma_channel *dma_request_chan(struct device *dev, const char *name);
struct dma_channel *dma_get_slave_channel(struct dma_channel *chan);
struct dma_channel *dma_get_any_slave_channel(struct dma_controller *device);
void dma_release_channel(struct dma_channel *chan);
int dma_get_slave_caps(struct dma_channel *chan, struct dma_slave_caps *caps);

// ---- transfers -------------------------------------------------------------------

void dma_async_tx_descriptor_init(struct dma_async_tx_descriptor *tx, struct dma_channel *chan);
void dma_run_dependencies(struct dma_async_tx_descriptor *tx);
enum dma_status dma_sync_wait(struct dma_channel *chan, dma_cookie_t cookie);
enum dma_status dma_wait_for_async_tx(struct dma_async_tx_descriptor *tx);
struct dmaengine_unmap_data *dmaengine_get_unmap_data(struct device *dev, int nr, gfp_t flags);
void dmaengine_unmap_put(struct dmaengine_unmap_data *unmap);
static inline void dma_set_unmap(struct dma_async_tx_descriptor *tx, struct dmaengine_unmap_data *unmap) {
  unmap->kref++;
  tx->unmap = unmap;
}

int dmaengine_desc_attach_metadata(struct dma_async_tx_descriptor *desc, void *data, size_t len);
void *dmaengine_desc_get_metadata_ptr(struct dma_async_tx_descriptor *desc, size_t *payload_len, size_t *max_len);
int dmaengine_desc_set_metadata_len(struct dma_async_tx_descriptor *desc, size_t payload_len);

// Client helpers over the controller's operations.
static inline int dmaengine_slave_config(struct dma_channel *chan, struct dma_slave_config *config) {
  if (chan->device->ops->config) return chan->device->ops->config(chan, config);
  return -ENOSYS;
}
static inline struct dma_async_tx_descriptor *dmaengine_prep_slave_sg(struct dma_channel *chan,
                                                                      struct scatterlist *sgl, unsigned int sg_len,
                                                                      enum dma_transfer_direction dir,
                                                                      unsigned long flags) {
  if (!chan || !chan->device || !chan->device->ops->prep_slave_sg) return nullptr;
  return chan->device->ops->prep_slave_sg(chan, sgl, sg_len, dir, flags, nullptr);
}
// A slave transfer of one contiguous bus-address range.
struct dma_async_tx_descriptor *dmaengine_prep_slave_single(struct dma_channel *chan, dma_addr_t buf, size_t len,
                                                            enum dma_transfer_direction dir, unsigned long flags);
static inline struct dma_async_tx_descriptor *dmaengine_prep_dma_cyclic(struct dma_channel *chan, dma_addr_t buf,
                                                                        size_t buf_len, size_t period_len,
                                                                        enum dma_transfer_direction dir,
                                                                        unsigned long flags) {
  if (!chan || !chan->device || !chan->device->ops->prep_dma_cyclic) return nullptr;
  return chan->device->ops->prep_dma_cyclic(chan, buf, buf_len, period_len, dir, flags);
}
static inline struct dma_async_tx_descriptor *dmaengine_prep_dma_memcpy(struct dma_channel *chan, dma_addr_t dst,
                                                                        dma_addr_t src, size_t len,
                                                                        unsigned long flags) {
  if (!chan || !chan->device || !chan->device->ops->prep_dma_memcpy) return nullptr;
  return chan->device->ops->prep_dma_memcpy(chan, dst, src, len, flags);
}
static inline dma_cookie_t dmaengine_submit(struct dma_async_tx_descriptor *desc) { return desc->tx_submit(desc); }
static inline void dma_async_issue_pending(struct dma_channel *chan) { chan->device->ops->issue_pending(chan); }
static inline enum dma_status dmaengine_tx_status(struct dma_channel *chan, dma_cookie_t cookie,
                                                  struct dma_tx_state *state) {
  return chan->device->ops->tx_status(chan, cookie, state);
}
static inline int dmaengine_pause(struct dma_channel *chan) {
  return chan->device->ops->pause ? chan->device->ops->pause(chan) : -ENOSYS;
}
static inline int dmaengine_resume(struct dma_channel *chan) {
  return chan->device->ops->resume ? chan->device->ops->resume(chan) : -ENOSYS;
}
static inline int dmaengine_terminate_async(struct dma_channel *chan) {
  return chan->device->ops->terminate_all ? chan->device->ops->terminate_all(chan) : -ENOSYS;
}
static inline void dmaengine_synchronize(struct dma_channel *chan) {
  if (chan->device->ops->synchronize) chan->device->ops->synchronize(chan);
}
static inline int dmaengine_terminate_sync(struct dma_channel *chan) {
  int ret = dmaengine_terminate_async(chan);
  if (ret) return ret;
  dmaengine_synchronize(chan);
  return 0;
}
// The state of a cookie against the channel's last used and completed ones.
static inline enum dma_status dma_async_is_tx_complete(struct dma_channel *chan, dma_cookie_t cookie,
                                                       dma_cookie_t *last, dma_cookie_t *used) {
  struct dma_tx_state state = {};
  enum dma_status status = chan->device->ops->tx_status(chan, cookie, &state);
  if (last) *last = state.last;
  if (used) *used = state.used;
  return status;
}

// ---- cookie bookkeeping for controller drivers ----------------------------------

static inline void dma_cookie_init(struct dma_channel *chan) {
  chan->cookie = DMA_MIN_COOKIE;
  chan->completed_cookie = DMA_MIN_COOKIE;
}
// Caller holds the channel's lock.
static inline dma_cookie_t dma_cookie_assign(struct dma_async_tx_descriptor *tx) {
  struct dma_channel *chan = tx->chan;
  dma_cookie_t cookie = chan->cookie + 1;
  if (cookie < DMA_MIN_COOKIE) cookie = DMA_MIN_COOKIE;
  tx->cookie = chan->cookie = cookie;
  return cookie;
}
static inline void dma_cookie_complete(struct dma_async_tx_descriptor *tx) {
  tx->chan->completed_cookie = tx->cookie;
  tx->cookie = 0;
}
// DMA_COMPLETE when `cookie` is at or before the last completed one.
static inline enum dma_status dma_cookie_status(struct dma_channel *chan, dma_cookie_t cookie,
                                                struct dma_tx_state *state) {
  dma_cookie_t used = chan->cookie, complete = chan->completed_cookie;
  if (state) {
    state->last = complete;
    state->used = used;
    state->residue = 0;
    state->in_flight_bytes = 0;
  }
  bool done = complete <= used ? (cookie <= complete || cookie > used) : (cookie <= complete && cookie > used);
  return done ? DMA_COMPLETE : DMA_IN_PROGRESS;
}
static inline void dma_set_residue(struct dma_tx_state *state, u32 residue) {
  if (state) state->residue = residue;
}
// Runs a completed descriptor's callback (result form first).
static inline void dmaengine_desc_callback_invoke(struct dma_async_tx_descriptor *tx,
                                                  const struct dmaengine_result *result) {
  struct dmaengine_result dummy = {DMA_TRANS_NOERROR, 0};
  if (tx->callback_result) {
    tx->callback_result(tx->callback_param, result ? result : &dummy);
  } else if (tx->callback) {
    tx->callback(tx->callback_param);
  }
}

// ---- ACPI binding ----------------------------------------------------------------

struct acpi_dma_request {
  int chan_id;
  int slave_id;
  struct device *dev;
};
struct acpi_dma;
typedef struct dma_channel *(*acpi_dma_xlate_fn)(struct acpi_dma_request *req, struct acpi_dma *adma);
// A registered ACPI DMA controller.
struct acpi_dma {
  struct list_head dma_controllers;
  struct device *dev;
  acpi_dma_xlate_fn acpi_dma_xlate;
  void *data;
  unsigned short base_request_line;
  unsigned short end_request_line;
};
// What acpi_dma_simple_xlate expects in the controller's data.
struct acpi_dma_filter_info {
  dma_cap_mask_t dma_cap;
  dma_filter_fn filter_fn;
};

int acpi_dma_controller_register(struct device *dev, acpi_dma_xlate_fn xlate, void *data);
int acpi_dma_controller_free(struct device *dev);
int devm_acpi_dma_controller_register(struct device *dev, acpi_dma_xlate_fn xlate, void *data);
void devm_acpi_dma_controller_free(struct device *dev);
struct dma_channel *acpi_dma_request_slave_chan_by_index(struct device *dev, size_t index);
struct dma_channel *acpi_dma_request_slave_chan_by_name(struct device *dev, const char *name);
struct dma_channel *acpi_dma_simple_xlate(struct acpi_dma_request *req, struct acpi_dma *adma);
