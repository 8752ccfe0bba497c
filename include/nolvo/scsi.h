// The SCSI mid-layer: hosts, targets and logical units, the host driver's
// operation record, the command carried in each block request, dispatch
// codes, result words, sense data, LUN encodings and the calls host
// drivers, transports and upper drivers make.
#pragma once

#include "nolvo/atomic.h"
#include "nolvo/blk_mq.h"
#include "nolvo/completion.h"
#include "nolvo/device.h"
#include "nolvo/dma-mapping.h"
#include "nolvo/list.h"
#include "nolvo/mutex.h"
#include "nolvo/rcupdate.h"
#include "nolvo/refcount.h"
#include "nolvo/scatterlist.h"
#include "nolvo/spinlock.h"
#include "nolvo/transport_class.h"
#include "nolvo/types.h"
#include "nolvo/wait.h"
#include "nolvo/workqueue.h"

// Defines the records and calls through which a block request becomes a SCSI command, reaches a
// host driver and comes back with a result. The command lives in the request's private data, so
// inline helpers move between request, command and driver data by address arithmetic alone, and
// the order of the embedded parts matters. A host driver gets the command through its operation
// record, either refuses it with a busy code or accepts it, and later reports a packed result word
// with optional sense data. Hosts, targets and devices are linked both ways by lists and back
// pointers, each with its own state value, which the small predicates here interpret. Recovery
// borrows a failed command for its own commands and keeps the saved fields in a separate record
// until they are put back.
struct module;
struct task_struct;
struct scsi_host;
struct scsi_target;
struct scsi_device;
struct scsi_command;

// ---- wire formats: opcodes, CDB lengths, result words, statuses ----------------------------------------------

enum scsi_opcode : u8 {
  // The top three bits of an opcode select its length group. READ_6 (0x08) is in group 0 with 6
  // bytes, READ_10 (0x28) in group 1 with 10, READ_16 (0x88) in group 4 with 16 and READ_12 (0xa8)
  // in group 5 with 12, so group order is not length order.
  TEST_UNIT_READY = 0x00,
  REQUEST_SENSE = 0x03,
  READ_6 = 0x08,
  WRITE_6 = 0x0a,
  INQUIRY = 0x12,
  MODE_SELECT = 0x15,
  MODE_SENSE = 0x1a,
  START_STOP = 0x1b,
  ALLOW_MEDIUM_REMOVAL = 0x1e,
  READ_CAPACITY = 0x25,
  READ_10 = 0x28,
  WRITE_10 = 0x2a,
  VERIFY = 0x2f,
  SYNCHRONIZE_CACHE = 0x35,
  WRITE_SAME = 0x41,
  UNMAP = 0x42,
  MODE_SELECT_10 = 0x55,
  MODE_SENSE_10 = 0x5a,
  PERSISTENT_RESERVE_OUT = 0x5f,
  // Shares group 3 with no fixed-length command; its CDB states how many bytes follow the first
  // eight.
  VARIABLE_LENGTH_CMD = 0x7f,
  READ_16 = 0x88,
  WRITE_16 = 0x8a,
  VERIFY_16 = 0x8f,
  WRITE_SAME_16 = 0x93,
  SERVICE_ACTION_IN_16 = 0x9e,
  REPORT_LUNS = 0xa0,
  SECURITY_PROTOCOL_IN = 0xa2,
  MAINTENANCE_IN = 0xa3,
  READ_12 = 0xa8,
  WRITE_12 = 0xaa,
  VERIFY_12 = 0xaf,
  SECURITY_PROTOCOL_OUT = 0xb5,
};
// A service action, not an opcode: it goes into the low five bits of CDB byte 1 and means READ
// CAPACITY(16) only together with SERVICE_ACTION_IN_16. The value below is paired with
// MAINTENANCE_IN in the same way.
#define SAI_READ_CAPACITY_16 0x10
#define MI_REPORT_SUPPORTED_OPERATION_CODES 0x0c

// Eight header bytes plus at most 252 additional ones, since the additional length is a one-byte
// multiple of four.
#define SCSI_MAX_VARLEN_CDB_SIZE 260
// The longest fixed-length CDB and also the size of the array inside scsi_request; a longer CDB
// does not fit there and needs storage of its own.
#define MAX_COMMAND_SIZE 16
#define SCSI_SENSE_BUFFERSIZE 96

// CDB bytes by opcode group (opcode >> 5); 0x7f carries its own length.
unsigned int scsi_command_size(const u8 *cdb);

// Result word: status | message << 8 | host byte << 16 | driver byte << 24.
static inline u8 status_byte(int result) { return result & 0xff; }
// Example for the four readers: 0x08070002 splits into status 0x02 (check condition), message
// 0x00, host byte 0x07 (DID_ERROR) and driver byte 0x08 (DRIVER_SENSE). The mask after the shift
// matters for the top byte, because a negative int shifts in copies of its sign bit.
static inline u8 msg_byte(int result) { return (result >> 8) & 0xff; }
static inline u8 host_byte(int result) { return (result >> 16) & 0xff; }
static inline u8 driver_byte(int result) { return (result >> 24) & 0xff; }
// Clears the old code before setting the new one; merging with OR alone would mix two codes into a
// third. 0x00070002 with DID_REQUEUE becomes 0x000d0002, leaving the device status as it was.
static inline void set_host_byte(int *result, u8 v) { *result = (*result & 0xff00ffff) | (v << 16); }
// Keeps the lower 24 bits, so the status, message and host byte survive a change of the driver
// byte.
static inline void set_driver_byte(int *result, u8 v) { *result = (*result & 0x00ffffff) | ((int)v << 24); }

// What the device itself answered. It has meaning when the host byte says that the command got
// through; a zero here also appears in a result whose host byte reports a failure.
enum sam_status : u8 {
  SAM_STAT_GOOD = 0x00,
  SAM_STAT_CHECK_CONDITION = 0x02,
  SAM_STAT_CONDITION_MET = 0x04,
  SAM_STAT_BUSY = 0x08,
  SAM_STAT_INTERMEDIATE = 0x10,
  SAM_STAT_INTERMEDIATE_CONDITION_MET = 0x14,
  SAM_STAT_RESERVATION_CONFLICT = 0x18,
  SAM_STAT_COMMAND_TERMINATED = 0x22,
  SAM_STAT_TASK_SET_FULL = 0x28,
  SAM_STAT_ACA_ACTIVE = 0x30,
  SAM_STAT_TASK_ABORTED = 0x40,
};
// Good statuses (bit 0 ignored).
static inline bool scsi_status_is_good(int result) {
  // Looks at the low byte alone: 0x00070000 passes as good although its host byte is DID_ERROR.
  // Callers that need to know whether the command really worked must test the host byte as well.
  u8 s = status_byte(result) & 0xfe;
  return s == SAM_STAT_GOOD || s == SAM_STAT_CONDITION_MET || s == SAM_STAT_INTERMEDIATE ||
         s == SAM_STAT_INTERMEDIATE_CONDITION_MET || s == SAM_STAT_COMMAND_TERMINATED;
}

// Outcomes seen on the host's side of the wire, for which the device has no status to give. DID_OK
// is zero, so a plain SAM status is by itself a valid result word.
enum host_byte_code : u8 {
  DID_OK = 0x00,
  DID_NO_CONNECT = 0x01,
  DID_BUS_BUSY = 0x02,
  DID_TIME_OUT = 0x03,
  DID_BAD_TARGET = 0x04,
  DID_ABORT = 0x05,
  DID_PARITY = 0x06,
  DID_ERROR = 0x07,
  DID_RESET = 0x08,
  DID_BAD_INTR = 0x09,
  DID_PASSTHROUGH = 0x0a,
  DID_SOFT_ERROR = 0x0b,
  DID_IMM_RETRY = 0x0c,
  DID_REQUEUE = 0x0d,
  DID_TRANSPORT_DISRUPTED = 0x0e,
  DID_TRANSPORT_FAILFAST = 0x0f,
  DID_TARGET_FAILURE = 0x10,
  DID_NEXUS_FAILURE = 0x11,
  DID_ALLOC_FAILURE = 0x12,
  DID_MEDIUM_ERROR = 0x13,
};
#define DRIVER_ERROR 0x04
#define DRIVER_TIMEOUT 0x06
#define DRIVER_SENSE 0x08

// Four-bit values from the sense data. NO_SENSE is zero and thus equals the key of a cleared
// header, so validity has to be tested before the key is believed.
enum scsi_sense_key : u8 {
  NO_SENSE = 0x0,
  RECOVERED_ERROR = 0x1,
  NOT_READY = 0x2,
  MEDIUM_ERROR = 0x3,
  HARDWARE_ERROR = 0x4,
  ILLEGAL_REQUEST = 0x5,
  UNIT_ATTENTION = 0x6,
  DATA_PROTECT = 0x7,
  BLANK_CHECK = 0x8,
  VENDOR_SPECIFIC = 0x9,
  COPY_ABORTED = 0xa,
  ABORTED_COMMAND = 0xb,
  VOLUME_OVERFLOW = 0xd,
  MISCOMPARE = 0xe,
};

// Codes queuecommand returns to refuse a command (0: accepted).
enum scsi_queue_busy : int {
  // The codes tell which level is congested, matching the separate blocked counters of host,
  // target and device; naming too wide a level holds back commands for units that could still take
  // them. They lie apart from the dispositions below, so one kind cannot pass for the other.
  SCSI_MLQUEUE_HOST_BUSY = 0x1055,
  SCSI_MLQUEUE_DEVICE_BUSY = 0x1056,
  SCSI_MLQUEUE_EH_RETRY = 0x1057,
  SCSI_MLQUEUE_TARGET_BUSY = 0x1058,
};

// Dispositions of completion and recovery.
enum scsi_disposition : int {
  // None of these is 0 or negative, so a plain success code or a negative errno returned by a
  // recovery handler matches no disposition. Handlers must return SUCCESS or FAILED by name.
  NEEDS_RETRY = 0x2001,
  SUCCESS = 0x2002,
  FAILED = 0x2003,
  ADD_TO_MLQUEUE = 0x2006,
  SCSI_RETURN_NOT_HANDLED = 0x2008,
  FAST_IO_FAIL = 0x2009,
};

// ---- sense data ------------------------------------------------------------------------------------------------

struct scsi_sense_hdr {
  // One layout for both sense formats, so callers can test key, asc and ascq without knowing
  // whether fixed or descriptor data arrived. The response code still tells the formats apart:
  // 0x70 and 0x71 are fixed, 0x72 and 0x73 descriptor.
  u8 response_code;
  u8 sense_key;
  u8 asc;
  u8 ascq;
  u8 byte4, byte5, byte6;
  u8 additional_length;
};
// Eight bytes is also the length of the header that starts descriptor-format sense; padding or an
// added field stops the build here.
static_assert(sizeof(scsi_sense_hdr) == 8);

// Current or deferred sense in fixed or descriptor format (response codes 0x70-0x73).
static inline bool scsi_sense_valid(const struct scsi_sense_hdr *h) {
  // A zero-filled header has response code 0 and fails this test, which lets callers clear the
  // header first and find out afterwards whether sense was filled in.
  return h->response_code >= 0x70 && h->response_code <= 0x73;
}
static inline bool scsi_sense_is_deferred(const struct scsi_sense_hdr *h) {
  // Deferred sense reports an error of an earlier command, so it must not be taken as the outcome
  // of the command that delivered it. The odd codes are the deferred ones in both formats.
  return h->response_code == 0x71 || h->response_code == 0x73;
}
bool scsi_normalize_sense(const u8 *sense, int len, struct scsi_sense_hdr *hdr);
struct scsi_command;
bool scsi_command_normalize_sense(const struct scsi_command *cmd, struct scsi_sense_hdr *hdr);
const u8 *scsi_sense_desc_find(const u8 *sense, int len, int type);
bool scsi_get_sense_info_fld(const u8 *sense, int len, u64 *info);
void scsi_build_sense_buffer(int desc, u8 *buf, u8 key, u8 asc, u8 ascq);
int scsi_set_sense_information(u8 *buf, int buf_len, u64 info);
int scsi_set_sense_field_pointer(u8 *buf, int buf_len, u16 fp, u8 bp, bool cd);

// ---- LUNs and device types ----------------------------------------------------------------------------------------

struct scsi_lun {
  // The wire form. As a plain byte array it has no alignment needs or byte order of its own; code
  // that compares or prints LUNs as numbers goes through the two converters below.
  u8 scsi_lun[8];
};
static_assert(sizeof(scsi_lun) == 8);
u64 scsilun_to_int(const struct scsi_lun *lun);
void int_to_scsilun(u64 lun, struct scsi_lun *out);
// Two wildcards are needed because channel and id are 32 bits wide and a LUN 64. Passing
// SCAN_WILD_CARD as a LUN widens it to 0x00000000ffffffff, which does not equal SCAN_WILD_LUN.
#define SCAN_WILD_CARD (~0u)
#define SCAN_WILD_LUN (~0ull)

// Peripheral types from INQUIRY take five bits, up to 0x1f. TYPE_NO_LUN is outside that range:
// 0x7f is the whole first INQUIRY byte with qualifier 3 and type 0x1f, so it must be compared
// before the qualifier is masked off.
enum scsi_device_type_code : u8 {
  TYPE_DISK = 0x00,
  TYPE_TAPE = 0x01,
  TYPE_ROM = 0x05,
  TYPE_RBC = 0x0e,
  TYPE_WLUN = 0x1e,
  TYPE_NO_LUN = 0x7f,
};
// The type's name, blank-padded to 17 characters.
const char *scsi_device_type(unsigned int type);

// ---- transports -------------------------------------------------------------------------------------------------------

struct scsi_transport_template {
  struct transport_attr_container host_attrs;
  struct transport_attr_container target_attrs;
  struct transport_attr_container device_attrs;
  // Channel, id and LUN may be the wildcards above, as the request comes from user space through
  // the host's scan attribute.
  int (*user_scan)(struct scsi_host *host, unsigned int channel, unsigned int id, u64 lun);
  unsigned int device_size, device_private_offset, target_size, target_private_offset, host_size;
  bool create_work_queue;
  // The transport's own recovery in place of the mid-layer's ladder.
  void (*eh_strategy_handler)(struct scsi_host *host);
};

// ---- host drivers --------------------------------------------------------------------------------------------------------

// Flag byte of the driver record.
#define SHT_TRACK_QUEUE_DEPTH 0x01u
// The supported modes sit in bits 1 and 2, between the first flag and 0x08: MODE_INITIATOR gives
// 0x02, MODE_TARGET 0x04 and both 0x06. With 0x80 the flag byte is full, so another flag needs a
// wider field.
#define SHT_MODE_SHIFT 1
#define SHT_UNCHECKED_ISA_DMA 0x08u
#define SHT_ATA_LIBRARY 0x10u
#define SHT_SKIP_SETTLE_DELAY 0x20u
#define SHT_NO_WRITE_SAME 0x40u
#define SHT_SHARED_TAGS 0x80u

// Bits rather than a list of choices: a host acting in both roles has the value 3, which still
// fits the two-bit active_mode of scsi_host.
#define MODE_UNKNOWN 0x00
#define MODE_INITIATOR 0x01
#define MODE_TARGET 0x02

#define SCSI_ADAPTER_RESET 1
#define SCSI_FIRMWARE_RESET 2

// Hosts reach this record through a const pointer, and several hosts may share it. Limits such as
// can_queue, sg_tablesize and max_sectors also exist in scsi_host; a value that holds for one
// adapter belongs there.
struct scsi_host_driver_ops {
  struct module *module;
  const char *name;
  const char *(*info)(struct scsi_host *host);
  int (*ioctl)(struct scsi_device *sdev, unsigned int cmd, void *arg);
  // Prepares the driver's private area behind a command, together with exit_command_private, which
  // undoes it. Both concern the command's memory and not a single I/O, since that memory is reused
  // for many requests.
  int (*init_command_private)(struct scsi_host *host, struct scsi_command *cmd);
  int (*exit_command_private)(struct scsi_host *host, struct scsi_command *cmd);
  // Returns 0 once the driver owns the command, which it must then finish exactly once through
  // scsi_done. With one of the SCSI_MLQUEUE_ codes the command stays with the mid-layer, and the
  // driver must not complete it as well, or it would be finished while waiting to be sent again.
  int (*queuecommand)(struct scsi_host *host, struct scsi_command *cmd);
  // Needed by drivers that put off notifying the hardware until a command flagged SCMD_LAST
  // arrives: if a batch ends early, that command never comes, and this call starts what is already
  // queued.
  void (*commit_queued)(struct scsi_host *host, u16 hw_queue);
  // The five recovery handlers go from the narrowest effect to the widest: one command, one unit,
  // a target, a bus, the whole host. Each takes a command, because its device pointer leads to the
  // unit, target and host concerned.
  int (*eh_abort_handler)(struct scsi_command *cmd);
  int (*eh_device_reset_handler)(struct scsi_command *cmd);
  int (*eh_target_reset_handler)(struct scsi_command *cmd);
  int (*eh_bus_reset_handler)(struct scsi_command *cmd);
  int (*eh_host_reset_handler)(struct scsi_command *cmd);
  // Runs before the first command to a new unit and is the place to attach per-unit data to
  // hostdata. slave_configure follows once INQUIRY data is known, and slave_destroy releases what
  // slave_alloc set up.
  int (*slave_alloc)(struct scsi_device *sdev);
  int (*slave_configure)(struct scsi_device *sdev);
  void (*slave_destroy)(struct scsi_device *sdev);
  int (*target_alloc)(struct scsi_target *starget);
  void (*target_destroy)(struct scsi_target *starget);
  // Polled with the time elapsed since scan_begin until it returns nonzero, for adapters that
  // discover their devices by themselves.
  int (*scan_finished)(struct scsi_host *host, unsigned long elapsed);
  void (*scan_begin)(struct scsi_host *host);
  int (*change_queue_depth)(struct scsi_device *sdev, int depth);
  int (*map_queues)(struct scsi_host *host);
  bool (*dma_need_drain)(struct request *rq);
  // Fills geom with heads, sectors per track and cylinders, in that order; capacity counts
  // sectors.
  int (*bios_param)(struct scsi_device *sdev, struct bdev *bdev, u64 capacity, int geom[3]);
  void (*unlock_native_capacity)(struct scsi_device *sdev);
  int (*show_info)(struct seq_file *m, struct scsi_host *host);
  int (*write_info)(struct scsi_host *host, char *buf, int len);
  int (*command_timed_out)(struct scsi_command *cmd);
  int (*host_reset)(struct scsi_host *host, int reset_type);
  u64 vendor_id;  // what vendor-specific pass-through requests must name
  const char *proc_name;
  void *proc_dir;
  int can_queue;
  int this_id;
  u16 sg_tablesize;
  u16 sg_prot_tablesize;
  // Counts 512-byte sectors whatever the logical block size of the unit: 2048 allows 1 MiB per
  // command.
  u32 max_sectors;
  u32 max_segment_size;
  // A mask, not a size: a segment may not cross a multiple of mask + 1. The value 0xffffffff keeps
  // each segment within one 4 GiB window.
  u32 dma_boundary;
  // Also a mask, but on the gaps between segments. With 0xfff, the segments after the first must
  // start on a 4 KiB boundary and those before the last must end on one.
  u32 virt_boundary_mask;
  s16 cmd_per_lun;
  u8 tag_alloc_policy;
  u8 flags;  // SHT_*
  u32 max_host_blocked;
  struct device_attribute_file **shost_attrs;
  struct device_attribute_file **sdev_attrs;
  const struct sysfs_attribute_group **sdev_groups;
  // Bytes of driver data wanted behind each command, which scsi_cmd_priv returns. A driver that
  // leaves this at 0 has no memory there to use.
  unsigned int cmd_size;
};

enum scsi_host_state : u8 {
  // Numbering starts at 1, so a zero-filled host is in none of these states. Cancel and delete
  // each have a recovery twin, so that error handling can run during removal without losing how
  // far the removal has come.
  SHOST_CREATED = 1,
  SHOST_RUNNING,
  SHOST_CANCEL,
  SHOST_DEL,
  SHOST_RECOVERY,
  SHOST_CANCEL_RECOVERY,
  SHOST_DEL_RECOVERY,
};

struct scsi_host {
  // Every unit of the host in one flat list, linked through its siblings; the same unit is also in
  // its target's list through same_target_siblings. Adding or removing a unit has to keep both
  // lists in step.
  struct list_head devices;
  struct list_head targets;
  // Units waiting for room at host or target level, linked through starved_entry.
  struct list_head starved_list;
  spinlock_t default_lock;
  // Take the lock through this pointer and not through default_lock: a driver may point it at a
  // lock of its own, and code locking the other one would exclude nobody.
  spinlock_t *host_lock;
  struct mutex scan_mutex;
  // Commands handed to the error thread, linked through their eh_entry.
  struct list_head eh_cmd_q;
  struct task_struct *ehandler;
  struct completion *eh_action;
  struct wait_queue_head host_wait;
  struct wait_queue_head eh_wait;  // the error thread sleeps here
  const struct scsi_host_driver_ops *hostt;
  struct scsi_transport_template *transportt;
  struct tag_set tag_set;
  atomic_t host_blocked;
  u32 host_failed;
  u32 host_eh_scheduled;
  u32 host_no;
  int eh_deadline;
  unsigned long last_reset;
  u32 max_channel, max_id;
  u64 max_lun;
  u32 unique_id;
  u16 max_cmd_len;
  int this_id;
  int can_queue;
  s16 cmd_per_lun;
  u16 sg_tablesize;
  u16 sg_prot_tablesize;
  u32 max_sectors;
  u32 max_segment_size;
  u32 dma_boundary;
  u32 virt_boundary_mask;
  u32 nr_hw_queues;
  // Two bits, enough for MODE_INITIATOR and MODE_TARGET together.
  u8 active_mode : 2;
  // These bit-fields share storage with their neighbours, so writing one rewrites the others
  // beside it. Writers of different flags that may run at the same time need a common lock.
  bool unchecked_isa_dma : 1;
  bool no_write_same : 1;
  bool host_tagset : 1;
  bool host_self_blocked : 1;
  // Lets task management count as recovery in scsi_host_in_recovery without a change of
  // shost_state.
  bool tmf_in_progress : 1;
  bool reverse_ordering : 1;
  bool no_scsi2_lun_in_cdb : 1;
  bool async_scan : 1;
  bool short_inquiry : 1;
  char work_q_name[20];
  struct workqueue *work_q;
  struct workqueue *tmf_work_q;
  u32 max_host_blocked;
  u32 prot_capabilities;
  u8 prot_guard_type;
  u8 dma_channel;
  enum scsi_host_state shost_state;
  // The device that dev_to_shost looks for and converts. shost_dev is a second, separate device;
  // subtracting this member's offset from its address would give a wrong host.
  struct device shost_gendev;
  struct device shost_dev;
  void *shost_data;
  struct device *dma_dev;
  // Driver data starts at the end of the structure, aligned for 64-bit values. The array adds
  // nothing to sizeof, so its bytes must be asked for at allocation, and no member may follow it.
  unsigned long hostdata[] __aligned(8);
};

// Declared ahead of its body, which stands after the declaration of scsi_is_host_device that it
// calls.
static inline struct scsi_host *dev_to_shost(struct device *dev);
static inline void *shost_priv(struct scsi_host *host) { return host->hostdata; }
static inline bool scsi_host_in_recovery(const struct scsi_host *h) {
  // Tests the three recovery states one by one because a host being cancelled or deleted can be in
  // recovery too; comparing with SHOST_RECOVERY alone would miss those.
  return h->shost_state == SHOST_RECOVERY || h->shost_state == SHOST_CANCEL_RECOVERY ||
         h->shost_state == SHOST_DEL_RECOVERY || h->tmf_in_progress;
}

// ---- targets ---------------------------------------------------------------------------------------------------------------

enum scsi_target_state : u8 {
  // STARGET_CREATED_REMOVE keeps apart a target that is removed before it ever ran, so teardown
  // can tell that it was not made visible.
  STARGET_CREATED = 1,
  STARGET_RUNNING,
  STARGET_REMOVE,
  STARGET_CREATED_REMOVE,
  STARGET_DEL,
};

struct scsi_target {
  // Matters for targets with single_lun set, where one unit at a time may be in use: it names the
  // unit that currently holds the target.
  struct scsi_device *starget_sdev_user;
  struct list_head siblings;
  struct list_head devices;
  struct device dev;
  // Counts the users that keep the target from being reaped, apart from the reference count inside
  // dev, which keeps the memory itself alive.
  refcount_t reap_ref;
  u32 channel, id;
  bool single_lun : 1;
  bool pdt_1f_for_no_lun : 1;
  bool no_report_luns : 1;
  bool expecting_lun_change : 1;
  atomic_t target_busy;
  atomic_t target_blocked;
  u32 can_queue;
  u32 max_target_blocked;
  u8 scsi_level;
  enum scsi_target_state state;
  void *hostdata;
  unsigned long starget_data[] __aligned(8);
};

static inline struct scsi_target *to_scsi_target(struct device *dev) {
  // Plain address arithmetic without a type check or a walk to the parent. A device of another
  // kind gives a wild pointer, so use scsi_is_target_device first where the kind is not certain.
  return container_of(dev, struct scsi_target, dev);
}

// ---- devices ------------------------------------------------------------------------------------------------------------------

enum scsi_device_state : u8 {
  // SDEV_CREATED_BLOCK remembers that a blocked unit was not yet running, so unblocking can return
  // it to SDEV_CREATED instead of starting it too early.
  SDEV_CREATED = 1,
  SDEV_RUNNING,
  SDEV_CANCEL,
  SDEV_DEL,
  SDEV_QUIESCE,
  SDEV_OFFLINE,
  SDEV_TRANSPORT_OFFLINE,
  SDEV_BLOCK,
  SDEV_CREATED_BLOCK,
};

enum scsi_device_event : u8 {
  // The values serve as bit numbers in supported_events and pending_events. Starting at 1 leaves
  // bit 0 unused: a capacity change is bit 3, mask 0x08.
  SDEV_EVT_MEDIA_CHANGE = 1,
  SDEV_EVT_INQUIRY_CHANGE_REPORTED,
  SDEV_EVT_CAPACITY_CHANGE_REPORTED,
  SDEV_EVT_SOFT_THRESHOLD_REACHED_REPORTED,
  SDEV_EVT_MODE_PARAMETER_CHANGE_REPORTED,
  SDEV_EVT_LUN_CHANGE_REPORTED,
  SDEV_EVT_ALUA_STATE_CHANGE_REPORTED,
  SDEV_EVT_POWER_ON_RESET_OCCURRED,
};
#define SDEV_EVT_FIRST SDEV_EVT_MEDIA_CHANGE
// The upper bound for walks over the event bits; an event added at the end must become the new
// last one, or such walks pass it by.
#define SDEV_EVT_LAST SDEV_EVT_POWER_ON_RESET_OCCURRED

struct scsi_event {
  enum scsi_device_event evt_type;
  struct list_head node;
};

struct scsi_vpd {
  // Lets a page be replaced while readers still use the old copy, which is freed after a grace
  // period. Readers fetch the pointer once inside an RCU read section and take len and data from
  // that same copy.
  struct rcu_entry rcu;
  int len;
  unsigned char data[];
};

struct scsi_device_handler {
  const char *name;
  // Gets the normalised sense first and answers with a disposition, or SCSI_RETURN_NOT_HANDLED to
  // leave the decision to the general rules.
  int (*check_sense)(struct scsi_device *sdev, struct scsi_sense_hdr *hdr);
  blk_status_t (*prep_fn)(struct scsi_device *sdev, struct request *rq);
  void (*rescan)(struct scsi_device *sdev);
};

struct scsi_device {
  struct scsi_host *host;
  struct request_queue *request_queue;
  struct list_head siblings;
  struct list_head same_target_siblings;
  // Commands now at the unit, compared with queue_depth. device_blocked is separate: it holds back
  // new commands for a while after a busy answer, even if the count would allow more.
  atomic_t device_busy;
  atomic_t device_blocked;
  u32 max_device_blocked;
  atomic_t restarts;
  struct list_head starved_entry;
  u16 queue_depth;
  u16 max_queue_depth;
  // History for adapting the depth: repeated queue-full answers at the same depth suggest a real
  // limit of the unit, while a single one may be passing load.
  u16 last_queue_full_depth;
  u16 last_queue_full_count;
  unsigned long last_queue_full_time;
  unsigned long queue_ramp_up_period;
  unsigned long last_queue_ramp_up;
  u32 id, channel;
  u64 lun;
  unsigned int sector_size;
  void *hostdata;
  u8 type;
  u8 scsi_level;
  u8 inq_periph_qual;
  unsigned char *inquiry;
  unsigned int inquiry_len;
  const char *vendor;
  const char *model;
  const char *rev;
  struct mutex inquiry_mutex;
  struct scsi_vpd *vpd_pg0;
  struct scsi_vpd *vpd_pg83;
  struct scsi_vpd *vpd_pg80;
  struct scsi_vpd *vpd_pg89;
  struct scsi_target *sdev_target;
  u64 sdev_bflags;
  unsigned int eh_timeout;
  // A buffer the host driver gives for pass-through reads that may bring
  // more data than asked for; it ends their data list (none: length 0).
  unsigned int dma_drain_len;
  void *dma_drain_buf;
  // One-bit flags packed together: changing one also rewrites its neighbours, so unlocked writers
  // on two CPUs can lose an update. State changed from several contexts at once belongs in
  // separate fields, like the atomic counters further down.
  bool removable : 1;
  bool changed : 1;
  bool busy : 1;
  bool lockable : 1;
  bool locked : 1;
  bool borken : 1;
  bool disconnect : 1;
  bool soft_reset : 1;
  bool sdtr : 1;
  bool wdtr : 1;
  bool ppr : 1;
  bool tagged_supported : 1;
  bool simple_tags : 1;
  bool was_reset : 1;
  // Set when a reset makes a unit attention likely, so that the first such answer can be taken as
  // the expected echo of the reset and retried instead of reported.
  bool expecting_cc_ua : 1;
  // Chooses 10-byte over 6-byte reads and writes; the short form has just 21 bits of block
  // address, which is 1 GiB with 512-byte blocks.
  bool use_10_for_rw : 1;
  bool use_10_for_ms : 1;
  bool set_dbd_for_ms : 1;
  bool no_report_opcodes : 1;
  bool no_write_same : 1;
  // Needed once block numbers exceed 32 bits: with 512-byte blocks a 10-byte command reaches 2
  // TiB, and larger disks need the 16-byte form.
  bool use_16_for_rw : 1;
  bool skip_ms_page_8 : 1;
  bool skip_ms_page_3f : 1;
  bool skip_vpd_pages : 1;
  bool try_vpd_pages : 1;
  bool use_192_bytes_for_3f : 1;
  bool no_start_on_add : 1;
  bool allow_restart : 1;
  bool manage_start_stop : 1;
  bool start_stop_pwr_cond : 1;
  bool no_uld_attach : 1;
  bool select_no_atn : 1;
  bool fix_capacity : 1;
  bool guess_capacity : 1;
  bool retry_hwerror : 1;
  bool last_sector_bug : 1;
  bool no_read_disc_info : 1;
  bool no_read_capacity_16 : 1;
  bool try_rc_10_first : 1;
  bool security_supported : 1;
  bool is_visible : 1;
  bool wce_default_on : 1;
  bool no_dif : 1;
  bool broken_fua : 1;
  // Old devices expect the LUN in the top three bits of CDB byte 1, which leaves room for LUNs 0
  // to 7.
  bool lun_in_cdb : 1;
  bool unmap_limit_for_ws : 1;
  bool rpm_autosuspend : 1;
  bool offline_already : 1;
  bool release_holds_module : 1;
  atomic_t disk_events_disable_depth;
  // Bit sets indexed by scsi_device_event. pending_events takes events that need no allocated
  // record, so they can be noted where memory cannot be had; repeated ones merge into one bit.
  unsigned long supported_events;  // bits SDEV_EVT_*
  unsigned long pending_events;
  // Queued scsi_event records, linked through their node under list_lock and delivered by
  // event_work in process context.
  struct list_head event_list;
  spinlock_t list_lock;
  struct work_item event_work;
  unsigned int max_device_blocked_unused;
  atomic_t iorequest_cnt;
  atomic_t iodone_cnt;
  atomic_t ioerr_cnt;
  struct device sdev_gendev;
  struct device sdev_dev;
  struct work_item requeue_work;
  // The last reference may be dropped where sleeping is not allowed, while teardown has to sleep.
  struct execute_work ew;  // the release teardown in process context
  struct scsi_device_handler *handler;
  void *handler_data;
  struct mutex state_mutex;
  enum scsi_device_state sdev_state;
  // The task that quiesced the unit. It lets that task's nested calls be recognised, while other
  // tasks have to wait.
  struct task_struct *quiesced_by;
  unsigned long sdev_data[] __aligned(8);
};

static inline struct scsi_device *to_scsi_device(struct device *dev) {
  // Expects the address of sdev_gendev. The class device sdev_dev is another member of the same
  // type, so passing it by mistake compiles and yields a wrong pointer.
  return container_of(dev, struct scsi_device, sdev_gendev);
}
static inline struct scsi_target *scsi_target(struct scsi_device *sdev) { return sdev->sdev_target; }
static inline bool scsi_device_online(const struct scsi_device *sdev) {
  // Rules out three states and accepts the rest, so a blocked, quiesced or cancelled unit still
  // counts as online. It reads the state without a lock, and the answer may be out of date as soon
  // as it is returned.
  return sdev->sdev_state != SDEV_OFFLINE && sdev->sdev_state != SDEV_TRANSPORT_OFFLINE &&
         sdev->sdev_state != SDEV_DEL;
}
static inline bool scsi_device_blocked(const struct scsi_device *sdev) {
  return sdev->sdev_state == SDEV_BLOCK || sdev->sdev_state == SDEV_CREATED_BLOCK;
}
static inline bool scsi_device_created(const struct scsi_device *sdev) {
  return sdev->sdev_state == SDEV_CREATED || sdev->sdev_state == SDEV_CREATED_BLOCK;
}

// ---- commands ------------------------------------------------------------------------------------------------------------------

// A command's data direction is the DMA mapping's: 0 both, 1 to device, 2 from device, 3 none.
using dma_data_direction = enum dma_direction;

// The pass-through header every command begins with.
struct scsi_request {
  // Room for CDBs of up to 16 bytes. Code reads through cmd and not this array, because a longer
  // CDB lives elsewhere with cmd pointing to it.
  unsigned char __cmd[16];
  unsigned char *cmd;
  u16 cmd_len;
  int result;
  unsigned int sense_len;
  unsigned int resid_len;
  int retries;
  void *sense;
};

struct scsi_data_buffer {
  // The table describes the memory and length the bytes to transfer; the two need not agree when
  // padding or a drain buffer has been added to the list.
  struct sg_table table;
  unsigned int length;
};

// Command flags and state bits.
#define SCMD_TAGGED (1u << 0)
#define SCMD_UNCHECKED_ISA_DMA (1u << 1)
#define SCMD_INITIALIZED (1u << 2)
#define SCMD_LAST (1u << 3)
// The flags, mask 0x06, that describe the command's memory and not the I/O it carries. SCMD_TAGGED
// and SCMD_LAST belong to one dispatch and must not leak into the next.
#define SCMD_PRESERVED_FLAGS (SCMD_UNCHECKED_ISA_DMA | SCMD_INITIALIZED)
// Bit numbers for the state word, unlike the SCMD_ flags above, which are masks. Used as a mask,
// this one would be 0 and test nothing.
#define SCMD_STATE_COMPLETE 0
#define SCMD_STATE_INFLIGHT 1
#define SCSI_EH_ABORT_SCHEDULED 0x0002u

struct scsi_command {
  // Must stay the first member: the same private-data address is used both as a scsi_request by
  // pass-through callers and as a scsi_command by the mid-layer.
  struct scsi_request req;
  struct scsi_device *device;
  struct list_head eh_entry;
  // Runs the abort away from the timeout path. While it is pending the command is still in use and
  // must not be freed or reused.
  struct delayed_work_item abort_work;
  struct rcu_entry rcu;
  int eh_eflags;
  unsigned long jiffies_at_alloc;
  // Attempts made so far, compared with allowed to decide whether another one is due.
  int retries;
  int allowed;
  u8 prot_op, prot_type, prot_flags;
  u16 cmd_len;
  dma_data_direction sc_data_direction;
  unsigned char *cmnd;
  struct scsi_data_buffer sdb;
  struct scsi_data_buffer *prot_sdb;
  // The smallest transfer that still counts as success: with 4096 here, a command that ends after
  // 512 bytes is treated as an error even if its status is good.
  unsigned int underflow;
  unsigned int transfersize;
  struct request *request;
  unsigned char *sense_buffer;
  // The driver's way to give the command back; after calling it the driver must not touch the
  // command, which may already be carrying another request.
  void (*scsi_done)(struct scsi_command *cmd);
  unsigned long SCp[4];
  int result;
  unsigned int flags;
  unsigned long state;
  unsigned int extra_len;
};

// Works because the block layer puts the private data directly behind the request. It holds for
// commands that live inside a request; one built on the stack has no request in front of it.
static inline struct request *scsi_cmd_to_rq(struct scsi_command *cmd) { return blk_mq_rq_from_pdu(cmd); }
static inline struct scsi_command *blk_mq_rq_to_scmd(struct request *rq) {
  return (struct scsi_command *)blk_mq_rq_to_pdu(rq);
}
// Steps over one whole scsi_command, so memory runs in the order request, command, driver data.
// The pointer can be used for as many bytes as the driver declared in cmd_size.
static inline void *scsi_cmd_priv(struct scsi_command *cmd) { return cmd + 1; }
static inline unsigned int scsi_bufflen(const struct scsi_command *cmd) { return cmd->sdb.length; }
static inline struct scatterlist *scsi_sglist(struct scsi_command *cmd) { return cmd->sdb.table.sgl; }
static inline unsigned int scsi_sg_count(const struct scsi_command *cmd) { return cmd->sdb.table.nents; }
// The residual is the part not transferred: 4096 bytes asked and 3584 moved leaves 512. Drivers
// set it before completing the command, as the count of good bytes depends on it.
static inline void scsi_set_resid(struct scsi_command *cmd, unsigned int resid) { cmd->req.resid_len = resid; }
static inline unsigned int scsi_get_resid(const struct scsi_command *cmd) { return cmd->req.resid_len; }

// ---- upper drivers ------------------------------------------------------------------------------------------------------------------

struct scsi_driver {
  // Embedded so that the driver core can handle an upper driver as a plain device_driver and
  // scsi_cmd_to_driver can get back to the full record.
  struct device_driver gendrv;
  void (*rescan)(struct device *dev);
  blk_status_t (*init_command)(struct scsi_command *cmd);
  void (*uninit_command)(struct scsi_command *cmd);
  // Returns how many bytes are good, which may be less than the transfer when a medium error
  // stopped it part way; the rest can then be failed or retried.
  int (*done)(struct scsi_command *cmd);
  int (*eh_action)(struct scsi_command *cmd, int disposition);
  void (*eh_reset)(struct scsi_command *cmd);
};
static inline struct scsi_driver *scsi_cmd_to_driver(struct scsi_command *cmd) {
  struct device_driver *d = cmd->device->sdev_gendev.driver;
  // Null when no upper driver is bound, as with pass-through commands to an unclaimed unit, so
  // callers must check. The conversion relies on the bound driver being embedded in a scsi_driver.
  return d ? container_of(d, struct scsi_driver, gendrv) : nullptr;
}

// ---- hosts: allocation, states, references, lookups --------------------------------------------------------------------------------------

extern int scsi_eh_deadline_param;  // scsi_mod.eh_deadline, seconds; -1: no limit

struct scsi_host *scsi_host_alloc(const struct scsi_host_driver_ops *hostt, int privsize);
int scsi_add_host_with_dma(struct scsi_host *host, struct device *parent, struct device *dma_dev);
static inline int scsi_add_host(struct scsi_host *host, struct device *parent) {
  // Uses the parent for DMA as well. Call the longer form when another device, such as a bridge
  // above the parent, does the transfers.
  return scsi_add_host_with_dma(host, parent, parent);
}
void scsi_remove_host(struct scsi_host *host);
struct scsi_host *scsi_host_get(struct scsi_host *host);
void scsi_host_put(struct scsi_host *host);
struct scsi_host *scsi_host_lookup(unsigned int host_no);
bool scsi_is_host_device(const struct device *dev);
static inline struct scsi_host *dev_to_shost(struct device *dev) {
  while (dev && !scsi_is_host_device(dev)) dev = dev->parent;
  // The loop climbs the parent chain, so a target, a unit or the host's own device leads to the
  // host. A null argument, or a chain without a host, gives null.
  return dev ? container_of(dev, struct scsi_host, shost_gendev) : nullptr;
}
int scsi_host_busy(struct scsi_host *host);
void scsi_host_busy_iter(struct scsi_host *host, bool (*fn)(struct scsi_command *, void *, bool), void *data);
void scsi_host_complete_all_commands(struct scsi_host *host, int status);
int scsi_queue_work(struct scsi_host *host, struct work_item *work);
void scsi_flush_work(struct scsi_host *host);
int scsi_host_change_state(struct scsi_host *host, enum scsi_host_state state);
const char *scsi_host_state_text(enum scsi_host_state state);
extern struct device_class shost_class;

// ---- devices: references, lookups, iteration, depth, states --------------------------------------------------------------------------------

int scsi_device_get(struct scsi_device *sdev);
void scsi_device_put(struct scsi_device *sdev);
// The forms with leading underscores take neither the lock nor a reference: the caller holds the
// host lock, and the result is good for as long as it does. The plain forms below return a
// referenced unit to be released with scsi_device_put.
struct scsi_device *__scsi_device_lookup(struct scsi_host *host, u32 channel, u32 id, u64 lun);
struct scsi_device *__scsi_device_lookup_by_target(struct scsi_target *starget, u64 lun);
struct scsi_device *scsi_device_lookup(struct scsi_host *host, u32 channel, u32 id, u64 lun);
struct scsi_device *scsi_device_lookup_by_target(struct scsi_target *starget, u64 lun);
struct scsi_device *__scsi_iterate_devices(struct scsi_host *host, struct scsi_device *prev);
// Each step takes a reference on the next unit and drops the one on the previous. A loop left
// early with break or return still holds the current unit, which the caller must release with
// scsi_device_put. The shost argument is evaluated again at each step.
#define shost_for_each_device(sdev, shost) \
  for ((sdev) = __scsi_iterate_devices((shost), nullptr); (sdev); (sdev) = __scsi_iterate_devices((shost), (sdev)))
void starget_for_each_device(struct scsi_target *starget, void *data, void (*fn)(struct scsi_device *, void *));
void __starget_for_each_device(struct scsi_target *starget, void *data, void (*fn)(struct scsi_device *, void *));
int scsi_change_queue_depth(struct scsi_device *sdev, int depth);
int scsi_track_queue_full(struct scsi_device *sdev, int depth);
void scsi_handle_queue_ramp_up(struct scsi_device *sdev);
void scsi_handle_queue_full(struct scsi_device *sdev);
int scsi_device_set_state(struct scsi_device *sdev, enum scsi_device_state state);
const char *scsi_device_state_text(enum scsi_device_state state);

// ---- dispatch and execution ------------------------------------------------------------------------------------------------------------------

int __scsi_execute(struct scsi_device *sdev, const unsigned char *cmd, int data_direction, void *buffer,
                   unsigned int bufflen, unsigned char *sense, struct scsi_sense_hdr *sshdr, int timeout,
                   int retries, u64 flags, u32 rq_flags, int *resid);
static inline int scsi_execute_req(struct scsi_device *sdev, const unsigned char *cmd, int data_direction,
                                   void *buffer, unsigned int bufflen, struct scsi_sense_hdr *sshdr, int timeout,
                                   int retries, int *resid) {
  // Passes no raw sense buffer and no extra flags, so sshdr is the way to see why a command
  // failed. Callers that need the sense bytes themselves use __scsi_execute.
  return __scsi_execute(sdev, cmd, data_direction, buffer, bufflen, nullptr, sshdr, timeout, retries, 0, 0, resid);
}
blk_status_t scsi_alloc_sgtables(struct scsi_command *cmd);
void scsi_free_sgtables(struct scsi_command *cmd);
int scsi_dma_map(struct scsi_command *cmd);
void scsi_dma_unmap(struct scsi_command *cmd);
// The mapping is atomic: no sleeping until scsi_kunmap_atomic_sg. The length may come back smaller
// than asked, because one call maps at most a page.
void *scsi_kmap_atomic_sg(struct scatterlist *sg, int sg_count, size_t *offset, size_t *len);
void scsi_kunmap_atomic_sg(void *virt);
void __scsi_init_queue(struct scsi_host *host, struct request_queue *q);
struct request_queue *scsi_device_alloc_queue(struct scsi_device *sdev);
struct scsi_device *scsi_queue_to_device(struct request_queue *q);
void scsi_requeue_command(struct scsi_command *cmd, int reason);
void scsi_rerun_queue(struct request_queue *q);
void scsi_rerun_queue_async(struct scsi_device *sdev);
void scsi_rerun_host_queues(struct scsi_host *host);
void scsi_dec_host_busy(struct scsi_host *host, struct scsi_command *cmd);
void scsi_device_unbusy(struct scsi_device *sdev, struct scsi_command *cmd);
void scsi_requeue_work_run(struct work_item *work);

// ---- completion -------------------------------------------------------------------------------------------------------------------------------

int scsi_command_disposition(struct scsi_command *cmd);
bool scsi_command_no_retry(struct scsi_command *cmd);
void scsi_command_finish(struct scsi_command *cmd);
void scsi_complete_io(struct scsi_command *cmd, unsigned int good_bytes);
bool scsi_request_end(struct request *rq, blk_status_t status, unsigned int bytes);
blk_status_t scsi_result_to_block_status(struct scsi_command *cmd, int *result);
void scsi_complete_request(struct request *rq);
// The done callback host drivers call.
void scsi_mq_done(struct scsi_command *cmd);

// ---- error handling --------------------------------------------------------------------------------------------------------------------------

struct scsi_eh_save {
  // Fields of the failed command that recovery overwrites when it sends a command of its own in
  // the same scsi_command. Without putting them back, a retry would send the recovery CDB in place
  // of the original.
  int result;
  unsigned int resid_len;
  int eh_eflags;
  dma_data_direction data_direction;
  unsigned int underflow;
  unsigned char cmd_len;
  unsigned char prot_op;
  unsigned char *cmnd;
  struct scsi_data_buffer sdb;
  unsigned char eh_cmnd[16];
  // Lives in the save record and is used by the borrowed command for its sense transfer, so the
  // record must outlast that command.
  struct scatterlist sense_sgl;
};

int scsi_timeout(struct request *rq, bool reserved);
void scsi_abort_work_run(struct work_item *work);
void scsi_error_queue_command(struct scsi_command *cmd);
void scsi_schedule_eh(struct scsi_host *host);
void scsi_eh_wakeup(struct scsi_host *host);
int scsi_check_sense(struct scsi_command *cmd);
bool scsi_block_when_processing_errors(struct scsi_device *sdev);
void scsi_report_bus_reset(struct scsi_host *host, int channel);
void scsi_report_device_reset(struct scsi_host *host, int channel, int target);
// Must be paired with scsi_eh_restore_cmnd on the same record. A second call before the restore
// would save the borrowed values over the original ones.
void scsi_eh_prep_cmnd(struct scsi_command *cmd, struct scsi_eh_save *ses, unsigned char *cmnd, int cmnd_size,
                       unsigned int sense_bytes);
void scsi_eh_restore_cmnd(struct scsi_command *cmd, struct scsi_eh_save *ses);
void scsi_eh_finish_cmd(struct scsi_command *cmd, struct list_head *done_q);
bool scsi_eh_get_sense(struct list_head *work_q, struct list_head *done_q);
void scsi_eh_ready_devs(struct scsi_host *host, struct list_head *work_q, struct list_head *done_q);
void scsi_eh_flush_done_q(struct list_head *done_q);
int scsi_error_handler(void *data);
bool scsi_host_eh_past_deadline(struct scsi_host *host);
#define SG_SCSI_RESET_NOTHING 0
#define SG_SCSI_RESET_DEVICE 1
#define SG_SCSI_RESET_BUS 2
#define SG_SCSI_RESET_HOST 3
// The kinds are not numbered by strength: a target reset is 4 yet affects less than a host reset,
// 3. Escalation therefore needs an explicit order and not a numeric comparison.
#define SG_SCSI_RESET_TARGET 4
// A flag added to a kind: 0x101 asks for a device reset and nothing stronger if that fails. It
// must be masked off before the kind is compared.
#define SG_SCSI_RESET_NO_ESCALATE 0x100
int scsi_ioctl_reset(struct scsi_device *dev, int *arg);
// The reset ladder behind the ioctl once the kind is known.
int scsi_reset_by_kind(struct scsi_device *dev, int kind);

// ---- device queries ---------------------------------------------------------------------------------------------------------------------------

struct scsi_mode_data {
  u32 length;
  u16 block_descriptor_length;
  u8 medium_type;
  u8 device_specific;
  // Four bytes for the 6-byte command and eight for the 10-byte one. The page starts at
  // header_length + block_descriptor_length, for example 8 + 8 = 16, so a fixed offset would read
  // the wrong bytes.
  u8 header_length;
  u8 longlba : 1;
};

int scsi_vpd_read_page(struct scsi_device *sdev, unsigned char *buffer, u8 page, unsigned int len);
int scsi_get_vpd_page(struct scsi_device *sdev, u8 page, unsigned char *buf, int buf_len);
int scsi_vpd_lun_id(struct scsi_device *sdev, char *id, size_t id_len);
int scsi_vpd_tpg_id(struct scsi_device *sdev, int *rel_id);
int scsi_mode_sense(struct scsi_device *sdev, int dbd, int modepage, unsigned char *buffer, int len, int timeout,
                    int retries, struct scsi_mode_data *data, struct scsi_sense_hdr *sshdr);
int scsi_mode_select(struct scsi_device *sdev, int pf, int sp, int modepage, unsigned char *buffer, int len,
                     int timeout, int retries, struct scsi_mode_data *data, struct scsi_sense_hdr *sshdr);
int scsi_test_unit_ready(struct scsi_device *sdev, int timeout, int retries, struct scsi_sense_hdr *sshdr);
int scsi_report_opcode(struct scsi_device *sdev, unsigned char *buffer, unsigned int len, unsigned char opcode);
void scsi_refresh_vpd_pages(struct scsi_device *sdev);

// ---- blocking, quiescing, events -----------------------------------------------------------------------------------------------------------------

void scsi_block_requests(struct scsi_host *host);
void scsi_unblock_requests(struct scsi_host *host);
int scsi_internal_device_block_nowait(struct scsi_device *sdev);
int scsi_internal_device_unblock_nowait(struct scsi_device *sdev, enum scsi_device_state new_state);
void scsi_target_block(struct device *dev);
void scsi_target_unblock(struct device *dev, enum scsi_device_state new_state);
int scsi_host_block(struct scsi_host *host);
int scsi_host_unblock(struct scsi_host *host, int new_state);
int scsi_device_quiesce(struct scsi_device *sdev);
void scsi_device_resume(struct scsi_device *sdev);
void scsi_target_quiesce(struct scsi_target *starget);
void scsi_target_resume(struct scsi_target *starget);
void sdev_disable_disk_events(struct scsi_device *sdev);
void sdev_enable_disk_events(struct scsi_device *sdev);
struct scsi_event *sdev_evt_alloc(enum scsi_device_event type, gfp_t gfpflags);
void sdev_evt_send(struct scsi_device *sdev, struct scsi_event *evt);
void sdev_evt_send_simple(struct scsi_device *sdev, enum scsi_device_event type, gfp_t gfpflags);
void scsi_evt_thread(struct work_item *work);
void scsi_device_unquiesce_queue(struct scsi_device *sdev);

// ---- sysfs objects ---------------------------------------------------------------------------------------------------------------------------------

extern struct bus_type scsi_bus_type;
extern struct device_class sdev_class;
extern const struct device_type scsi_dev_type;
extern const struct device_type scsi_host_type;
extern const struct device_type scsi_target_type;
int scsi_register_driver(struct device_driver *drv);
int scsi_register_interface(struct class_interface *intf);
bool scsi_is_sdev_device(const struct device *dev);
bool scsi_is_target_device(const struct device *dev);
int scsi_sysfs_register_bus(void);
void scsi_sysfs_unregister_bus(void);
void scsi_sysfs_init_device_nodes(struct scsi_device *sdev);
int scsi_sysfs_publish_device(struct scsi_device *sdev);
int scsi_sysfs_publish_host(struct scsi_host *host);
void scsi_remove_device(struct scsi_device *sdev);
void scsi_device_unpublish(struct scsi_device *sdev);
void scsi_remove_target(struct device *dev);
void scsi_remove_all_devices(struct scsi_host *host);
extern const struct sysfs_attribute_group *scsi_shost_groups[];

// ---- scanning ------------------------------------------------------------------------------------------------------------------------------------------

enum scsi_scan_mode : int { SCSI_SCAN_INITIAL = 0, SCSI_SCAN_RESCAN = 1, SCSI_SCAN_MANUAL = 2 };
// A target can answer without having a unit at the LUN asked for. The middle value keeps that
// apart from silence, so a scan can go on to other LUNs of a present target.
enum scsi_probe_result : int { SCSI_SCAN_NO_RESPONSE = 0, SCSI_SCAN_TARGET_PRESENT = 1, SCSI_SCAN_LUN_PRESENT = 2 };
// Holds at most seven characters and the terminating zero, which limits the length of a mode name.
extern char scsi_scan_type[8];  // scsi_mod.scan
extern unsigned long long scsi_max_luns;
extern unsigned int scsi_inq_timeout;

void scsi_scan_host(struct scsi_host *host);
void scsi_scan_target(struct device *parent, unsigned int channel, unsigned int id, u64 lun,
                      enum scsi_scan_mode rescan);
struct scsi_device *__scsi_add_device(struct scsi_host *host, u32 channel, u32 id, u64 lun, void *hostdata);
int scsi_add_device(struct scsi_host *host, u32 channel, u32 id, u64 lun);
void scsi_rescan_device(struct device *dev);
struct scsi_device *scsi_get_host_dev(struct scsi_host *host);
void scsi_free_host_dev(struct scsi_device *sdev);
void scsi_sanitize_inquiry_string(unsigned char *s, int len);
int scsi_scan_host_range(struct scsi_host *host, unsigned int channel, unsigned int id, u64 lun,
                         enum scsi_scan_mode rescan);
int scsi_probe_lun_unit(struct scsi_target *starget, u64 lun, u64 *bflagsp, struct scsi_device **sdevp,
                        enum scsi_scan_mode rescan, void *hostdata);
struct scsi_device *scsi_alloc_sdev(struct scsi_target *starget, u64 lun, void *hostdata);
void scsi_target_reap(struct scsi_target *starget);
void scsi_complete_async_scans(void);

// ---- logging --------------------------------------------------------------------------------------------------------------------------------------------

void sdev_prefix_printk(const char *level, const struct scsi_device *sdev, const char *name, const char *fmt, ...)
    __printf(4, 5);
// Fills in a null name, so the format is the fourth argument of the function, as its printf check
// expects. The ## drops the comma when there are no values to print.
#define sdev_printk(l, sdev, fmt, ...) sdev_prefix_printk(l, sdev, nullptr, fmt, ##__VA_ARGS__)
void scmd_printk(const char *level, struct scsi_command *cmd, const char *fmt, ...) __printf(3, 4);
void scsi_print_command(struct scsi_command *cmd);
size_t __scsi_format_command(char *buf, size_t len, const unsigned char *cdb, size_t cdb_len);
void scsi_print_result(struct scsi_command *cmd, const char *msg, int disposition);
void scsi_print_sense_hdr(const struct scsi_device *sdev, const char *name, const struct scsi_sense_hdr *sshdr);
void __scsi_print_sense(const struct scsi_device *sdev, const char *name, const unsigned char *sense, int sense_len);
void scsi_print_sense(struct scsi_command *cmd);

// ---- internal: the tag-set tables and the mid-layer's shared state ----------------------------------------------------------------------------------------

extern const struct mq_ops scsi_mq_ops;
extern const struct mq_ops scsi_mq_ops_no_commit;
int scsi_mq_setup_tags(struct scsi_host *host);
void scsi_mq_destroy_tags(struct scsi_host *host);
int scsi_init_sense_cache(struct scsi_host *host);
