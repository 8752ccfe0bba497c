// The ATA library: hosts, ports, links and device slots, the port
// operation table with single inheritance, and the host life cycle.
#pragma once

#include "nolvo/completion.h"
#include "nolvo/device.h"
#include "nolvo/errno.h"
#include "nolvo/mutex.h"
#include "nolvo/scatterlist.h"
#include "nolvo/spinlock.h"
#include "nolvo/timer.h"
#include "nolvo/types.h"
#include "nolvo/wait.h"
#include "nolvo/workqueue.h"

struct ata_host;
struct ata_port;
struct ata_link;
struct ata_device;
struct ata_queued_cmd;
struct scsi_host;
struct scsi_device;
struct scsi_command;
struct scsi_transport_template;
struct request;

// Port flags, from the driver's port description.
enum : u32 {
  ATA_FLAG_SLAVE_POSS = 0x1,
  ATA_FLAG_SATA = 0x2,
  ATA_FLAG_NO_LPM = 0x4,
  ATA_FLAG_NO_LOG_PAGE = 0x20,
  ATA_FLAG_NO_ATAPI = 0x40,
  ATA_FLAG_PIO_DMA = 0x80,
  ATA_FLAG_PIO_LBA48 = 0x100,
  ATA_FLAG_PIO_POLLING = 0x200,
  ATA_FLAG_NCQ = 0x400,
  ATA_FLAG_NO_POWEROFF_SPINDOWN = 0x800,
  ATA_FLAG_FPDMA_AA = 0x4000,
  ATA_FLAG_NO_IORDY = 0x10000,
  ATA_FLAG_AN = 0x40000,
  ATA_FLAG_PMP = 0x80000,
  ATA_FLAG_FPDMA_AUX = 0x100000,
  ATA_FLAG_EM = 0x200000,
  ATA_FLAG_SW_ACTIVITY = 0x400000,
  ATA_FLAG_NO_DIPM = 0x800000,
  ATA_FLAG_SAS_HOST = 0x1000000,
};

// Port state flags, kept by the library.
enum : u32 {
  ATA_PFLAG_EH_PENDING = 0x1,
  ATA_PFLAG_EH_IN_PROGRESS = 0x2,
  ATA_PFLAG_FROZEN = 0x4,
  ATA_PFLAG_RECOVERED = 0x8,
  ATA_PFLAG_LOADING = 0x10,
  ATA_PFLAG_SCSI_HOTPLUG = 0x40,
  ATA_PFLAG_INITIALIZING = 0x80,
  ATA_PFLAG_RESETTING = 0x100,
  ATA_PFLAG_UNLOADING = 0x200,
  ATA_PFLAG_UNLOADED = 0x400,
  ATA_PFLAG_SUSPENDED = 0x20000,
  ATA_PFLAG_PIO32 = 0x100000,
  ATA_PFLAG_PIO32CHANGE = 0x200000,
  ATA_PFLAG_EXTERNAL = 0x400000,
};

// Host flags.
enum : u32 {
  ATA_HOST_SIMPLEX = 0x1,
  ATA_HOST_STARTED = 0x2,
  ATA_HOST_PARALLEL_SCAN = 0x4,
  ATA_HOST_IGNORE_ATA = 0x8,
};

// Link flags.
enum : u32 {
  ATA_LFLAG_NO_HRST = 0x2,
  ATA_LFLAG_NO_SRST = 0x4,
  ATA_LFLAG_ASSUME_ATA = 0x8,
  ATA_LFLAG_ASSUME_SEMB = 0x10,
  ATA_LFLAG_NO_RETRY = 0x20,
  ATA_LFLAG_DISABLED = 0x40,
  ATA_LFLAG_NO_LPM = 0x100,
  ATA_LFLAG_RST_ONCE = 0x200,
  ATA_LFLAG_CHANGED = 0x400,
  ATA_LFLAG_NO_DEBOUNCE_DELAY = 0x800,
};

// Device flags.
enum : u32 {
  ATA_DFLAG_LBA = 0x1,
  ATA_DFLAG_LBA48 = 0x2,
  ATA_DFLAG_CDB_INTR = 0x4,
  ATA_DFLAG_NCQ = 0x8,
  ATA_DFLAG_AN = 0x80,
  ATA_DFLAG_FLUSH_EXT = 0x10,
  ATA_DFLAG_TRUSTED = 0x100,
  ATA_DFLAG_DMADIR = 0x400,
  ATA_DFLAG_PIO = 0x1000,
  ATA_DFLAG_NCQ_OFF = 0x2000,
  ATA_DFLAG_SLEEPING = 0x8000,
  ATA_DFLAG_DUBIOUS_XFER = 0x10000,
  ATA_DFLAG_NO_UNLOAD = 0x20000,
  ATA_DFLAG_UNLOCK_HPA = 0x40000,
  ATA_DFLAG_NCQ_SEND_RECV = 0x80000,
  ATA_DFLAG_NCQ_PRIO = 0x100000,
  ATA_DFLAG_NCQ_PRIO_ENABLED = 0x200000,
  ATA_DFLAG_DETACH = 0x1000000,
  ATA_DFLAG_DETACHED = 0x2000000,
  ATA_DFLAG_DA = 0x4000000,
  ATA_DFLAG_DEVSLP = 0x8000000,
  ATA_DFLAG_D_SENSE = 0x20000000,
  ATA_DFLAG_ZAC = 0x40000000,
};

// Device classes; an enabled class is odd and below 10, disabling adds one.
enum : unsigned int {
  ATA_DEV_UNKNOWN = 0,
  ATA_DEV_ATA = 1,
  ATA_DEV_ATA_UNSUP = 2,
  ATA_DEV_ATAPI = 3,
  ATA_DEV_ATAPI_UNSUP = 4,
  ATA_DEV_PMP = 5,
  ATA_DEV_PMP_UNSUP = 6,
  ATA_DEV_SEMB = 7,
  ATA_DEV_SEMB_UNSUP = 8,
  ATA_DEV_ZAC = 9,
  ATA_DEV_ZAC_UNSUP = 10,
  ATA_DEV_NONE = 11,
};

// Cable types.
enum : int {
  ATA_CBL_NONE = 0,
  ATA_CBL_PATA40 = 1,
  ATA_CBL_PATA80 = 2,
  ATA_CBL_PATA40_SHORT = 3,
  ATA_CBL_PATA_UNK = 4,
  ATA_CBL_PATA_IGN = 5,
  ATA_CBL_SATA = 6,
};

constexpr unsigned int ATA_MAX_QUEUE = 32;
constexpr unsigned int ATA_TAG_INTERNAL = ATA_MAX_QUEUE;
constexpr unsigned int ATA_TAG_POISON = 0xfafbfcfdu;
constexpr unsigned int ATA_MAX_DEVICES = 2;
constexpr unsigned int ATA_EH_DESC_LEN = 80;
constexpr unsigned int ATA_SECT_SIZE = 512;
// The drain buffer of an ATAPI device: what a packet command sends past its buffer.
constexpr unsigned int ATAPI_MAX_DRAIN = 16 << 10;
constexpr unsigned int ATA_ID_WORDS = 256;

// Error masks returned by qc_prep and qc_issue and kept in a command.
enum : unsigned int {
  AC_ERR_DEV = 0x1,
  AC_ERR_HSM = 0x2,
  AC_ERR_TIMEOUT = 0x4,
  AC_ERR_MEDIA = 0x8,
  AC_ERR_ATA_BUS = 0x10,
  AC_ERR_HOST_BUS = 0x20,
  AC_ERR_SYSTEM = 0x40,
  AC_ERR_INVALID = 0x80,
  AC_ERR_OTHER = 0x100,
  AC_ERR_NODEV_HINT = 0x200,
  AC_ERR_NCQ = 0x400,
};



// The taskfile: the register image of a command or of its result.
enum : u32 {
  ATA_TFLAG_LBA48 = 0x1,
  ATA_TFLAG_ISADDR = 0x2,
  ATA_TFLAG_DEVICE = 0x4,
  ATA_TFLAG_WRITE = 0x8,
  ATA_TFLAG_LBA = 0x10,
  ATA_TFLAG_FUA = 0x20,
  ATA_TFLAG_POLLING = 0x40,
};

struct ata_taskfile {
  u32 flags;
  u8 protocol;
  u8 ctl;
  u8 hob_feature, hob_nsect, hob_lbal, hob_lbam, hob_lbah;
  u8 feature, nsect, lbal, lbam, lbah, device, command;
  u32 auxiliary;
};



// Command flags.
enum : unsigned long {
  ATA_QCFLAG_ACTIVE = 0x1,
  ATA_QCFLAG_DMAMAP = 0x2,
  ATA_QCFLAG_IO = 0x8,
  ATA_QCFLAG_RESULT_TF = 0x10,
  ATA_QCFLAG_CLEAR_EXCL = 0x20,
  ATA_QCFLAG_QUIET = 0x40,
  ATA_QCFLAG_RETRY = 0x80,
  ATA_QCFLAG_FAILED = 0x10000,
  ATA_QCFLAG_SENSE_VALID = 0x20000,
  ATA_QCFLAG_EH_SCHEDULED = 0x40000,
};

// Taskfile protocols: 0x1 PIO data, 0x2 DMA data, 0x4 NCQ, 0x8 ATAPI.
enum : u8 {
  ATA_PROT_NODATA = 0,
  ATA_PROT_PIO = 1,
  ATA_PROT_DMA = 2,
  ATA_PROT_NCQ_NODATA = 4,
  ATA_PROT_NCQ = 6,
  ATAPI_PROT_NODATA = 8,
  ATAPI_PROT_PIO = 9,
  ATAPI_PROT_DMA = 10,
  ATA_PROT_UNKNOWN = 0xff,
};
static inline bool ata_is_data(u8 prot) { return prot != ATA_PROT_UNKNOWN && (prot & 0x3); }
static inline bool ata_is_dma(u8 prot) { return prot != ATA_PROT_UNKNOWN && (prot & 0x2); }
static inline bool ata_is_pio(u8 prot) { return prot != ATA_PROT_UNKNOWN && (prot & 0x1); }
static inline bool ata_is_ncq(u8 prot) { return prot != ATA_PROT_UNKNOWN && (prot & 0x4); }
static inline bool ata_is_atapi(u8 prot) { return prot != ATA_PROT_UNKNOWN && (prot & 0x8); }

typedef void (*ata_qc_cb_t)(struct ata_queued_cmd *qc);

struct ata_queued_cmd {
  struct ata_port *ap;
  struct ata_device *dev;
  struct scsi_command *scsicmd;
  void (*scsidone)(struct scsi_command *cmd);
  struct ata_taskfile tf;
  u8 cdb[16];
  unsigned long flags;
  unsigned int tag;
  unsigned int hw_tag;
  unsigned int n_elem;
  unsigned int orig_n_elem;
  int dma_dir;
  unsigned int sect_size;
  unsigned int nbytes;
  unsigned int extrabytes;
  unsigned int curbytes;
  struct scatterlist sgent;
  struct scatterlist *sg;
  struct scatterlist *cursg;
  unsigned int cursg_ofs;
  unsigned int err_mask;
  struct ata_taskfile result_tf;
  ata_qc_cb_t complete_fn;
  void *private_data;
  void *lldd_task;
};

// Error information the error handler gathers; its description buffer
// holds the port description while the port initialises.
struct ata_eh_info {
  struct ata_device *dev;
  u32 serror;
  unsigned int err_mask;
  unsigned int action;
  unsigned int dev_action[ATA_MAX_DEVICES];
  unsigned int flags;
  unsigned int probe_mask;
  char desc[ATA_EH_DESC_LEN];
  int desc_len;
};

// The error ring of a device: the last 32 errors error handling saw, for
// deciding when a device is slowed down.
enum : unsigned int {
  ATA_EFLAG_IS_IO = 0x1,
  ATA_EFLAG_DUBIOUS_XFER = 0x2,
  ATA_EFLAG_OLD_ER = 0x80000000,
};
constexpr unsigned int ATA_ERING_SIZE = 32;
struct ata_ering_entry {
  unsigned int eflags;
  unsigned int err_mask;
  u64 timestamp;
};
struct ata_ering {
  int cursor;
  struct ata_ering_entry ring[ATA_ERING_SIZE];
};

struct ata_device {
  struct ata_link *link;
  unsigned int dev_index;
  unsigned int horkage;
  unsigned long flags;
  struct scsi_device *sdev;
  void *private_data;
  struct device sysfs_dev;  // the "dev%d.%d" transport object
  u64 n_sectors;
  u64 n_native_sectors;
  unsigned int class_;
  unsigned long park_deadline;
  u8 pio_mode, dma_mode, xfer_mode;
  unsigned int xfer_shift;
  unsigned int multi_count;
  unsigned int max_sectors;
  unsigned int cdb_len;
  unsigned int pio_mask, mwdma_mask, udma_mask;
  u16 cylinders, heads, sectors;
  union {
    u16 id[ATA_ID_WORDS] __attribute__((aligned(4)));  // PIO moves it in 4-byte-aligned pieces
    u32 gscr[128];  // a port multiplier's general status and control registers
  };
  // Zoned-device parameters: capabilities and the zone counts page 0xb6 reports.
  u32 zac_zoned_cap;
  u32 zac_zones_optimal_open;
  u32 zac_zones_optimal_nonseq;
  u32 zac_zones_max_open;
  int spdn_cnt;
  // NCQ send/receive and non-data support tables, device-sleep timings.
  u8 ncq_send_recv_cmds[20];
  u8 ncq_non_data_cmds[64];
  u8 devslp_timing[8];
  // Per row of the internal-command timeout table: the try in use.
  u8 cmd_timeout_idx[7];
  struct ata_ering ering;
};

// What one run of error handling keeps per link beside its working copy of
// the error information.
struct ata_eh_work {
  int tries[ATA_MAX_DEVICES];
  unsigned int classes[ATA_MAX_DEVICES];
  unsigned int did_probe_mask;
  unsigned int unloaded_mask;
  unsigned int saved_ncq_enabled;
  u8 saved_xfer_mode[ATA_MAX_DEVICES];
  unsigned long last_reset;
};

struct ata_link {
  struct ata_port *ap;
  int pmp;  // link number: 0 host link, 1 slave link
  struct device sysfs_dev;  // the "link%d" transport object
  unsigned int active_tag;
  u32 sactive;
  unsigned int flags;
  u32 saved_scontrol;
  unsigned int hw_sata_spd_limit;
  unsigned int sata_spd_limit;
  unsigned int sata_spd;
  int lpm_policy;
  struct ata_eh_info eh_info;
  struct ata_eh_info eh_context_info;
  struct ata_device device[ATA_MAX_DEVICES];
  unsigned long last_lpm_change;
  struct ata_eh_work eh_work;
};

// The port operation table: sixty slots and a parent. A driver fills what
// differs from its parent; null slots are taken from the parent chain when
// the host starts, and ata_op_empty() keeps a slot null against a parent.
struct ata_port_operations {
  int (*qc_defer)(struct ata_queued_cmd *qc);
  int (*check_atapi_dma)(struct ata_queued_cmd *qc);
  unsigned int (*qc_prep)(struct ata_queued_cmd *qc);
  unsigned int (*qc_issue)(struct ata_queued_cmd *qc);
  bool (*qc_fill_rtf)(struct ata_queued_cmd *qc);
  int (*cable_detect)(struct ata_port *ap);
  unsigned int (*mode_filter)(struct ata_device *dev, unsigned int xfer_mask);
  void (*set_piomode)(struct ata_port *ap, struct ata_device *dev);
  void (*set_dmamode)(struct ata_port *ap, struct ata_device *dev);
  int (*set_mode)(struct ata_link *link, struct ata_device **r_failed_dev);
  unsigned int (*read_id)(struct ata_device *dev, void *tf, u16 *id);
  void (*dev_config)(struct ata_device *dev);
  void (*freeze)(struct ata_port *ap);
  void (*thaw)(struct ata_port *ap);
  int (*prereset)(struct ata_link *link, unsigned long deadline);
  int (*softreset)(struct ata_link *link, unsigned int *classes, unsigned long deadline);
  int (*hardreset)(struct ata_link *link, unsigned int *classes, unsigned long deadline);
  void (*postreset)(struct ata_link *link, unsigned int *classes);
  int (*pmp_prereset)(struct ata_link *link, unsigned long deadline);
  int (*pmp_softreset)(struct ata_link *link, unsigned int *classes, unsigned long deadline);
  int (*pmp_hardreset)(struct ata_link *link, unsigned int *classes, unsigned long deadline);
  void (*pmp_postreset)(struct ata_link *link, unsigned int *classes);
  void (*error_handler)(struct ata_port *ap);
  void (*lost_interrupt)(struct ata_port *ap);
  void (*post_internal_cmd)(struct ata_queued_cmd *qc);
  void (*sched_eh)(struct ata_port *ap);
  void (*end_eh)(struct ata_port *ap);
  int (*scr_read)(struct ata_link *link, unsigned int sc_reg, u32 *val);
  int (*scr_write)(struct ata_link *link, unsigned int sc_reg, u32 val);
  void (*pmp_attach)(struct ata_port *ap);
  void (*pmp_detach)(struct ata_port *ap);
  int (*set_lpm)(struct ata_link *link, int policy, unsigned int hints);
  int (*port_suspend)(struct ata_port *ap, int mesg);
  int (*port_resume)(struct ata_port *ap);
  int (*port_start)(struct ata_port *ap);
  void (*port_stop)(struct ata_port *ap);
  void (*host_stop)(struct ata_host *host);
  void (*sff_dev_select)(struct ata_port *ap, unsigned int device);
  void (*sff_set_devctl)(struct ata_port *ap, u8 ctl);
  u8 (*sff_check_status)(struct ata_port *ap);
  u8 (*sff_check_altstatus)(struct ata_port *ap);
  void (*sff_tf_load)(struct ata_port *ap, const void *tf);
  void (*sff_tf_read)(struct ata_port *ap, void *tf);
  void (*sff_exec_command)(struct ata_port *ap, const void *tf);
  unsigned int (*sff_data_xfer)(struct ata_queued_cmd *qc, unsigned char *buf, unsigned int buflen, int rw);
  void (*sff_irq_on)(struct ata_port *ap);
  bool (*sff_irq_check)(struct ata_port *ap);
  void (*sff_irq_clear)(struct ata_port *ap);
  void (*sff_drain_fifo)(struct ata_queued_cmd *qc);
  void (*bmdma_setup)(struct ata_queued_cmd *qc);
  void (*bmdma_start)(struct ata_queued_cmd *qc);
  void (*bmdma_stop)(struct ata_queued_cmd *qc);
  u8 (*bmdma_status)(struct ata_port *ap);
  long (*em_show)(struct ata_port *ap, char *buf);
  long (*em_store)(struct ata_port *ap, const char *message, size_t size);
  long (*sw_activity_show)(struct ata_device *dev, char *buf);
  long (*sw_activity_store)(struct ata_device *dev, int val);
  long (*transmit_led_message)(struct ata_port *ap, u32 state, long size);
  void (*phy_reset)(struct ata_port *ap);
  void (*eng_timeout)(struct ata_port *ap);
  const struct ata_port_operations *inherits;
};
constexpr unsigned int ATA_PORT_OPS_SLOTS = 60;
static_assert(sizeof(struct ata_port_operations) == (ATA_PORT_OPS_SLOTS + 1) * sizeof(void *),
              "sixty pointer-sized slots and the parent");

// The explicitly-empty marker: an error-pointer value, turned into null when
// the table is resolved.
constexpr unsigned long ATA_OP_NULL_VALUE = (unsigned long)-ENOENT;
#define ata_op_empty(slot) ((decltype(ata_port_operations::slot))ATA_OP_NULL_VALUE)

// The register block of an SFF port: I/O cookies, null when absent.
struct ata_ioports {
  void *cmd_addr;
  void *data_addr;
  void *error_addr;
  void *feature_addr;
  void *nsect_addr;
  void *lbal_addr;
  void *lbam_addr;
  void *lbah_addr;
  void *device_addr;
  void *status_addr;
  void *command_addr;
  void *altstatus_addr;
  void *ctl_addr;
  void *bmdma_addr;
  void *scr_addr;
};

// One bus-master DMA region: address, byte count (0 = 65536) and end bit.
struct ata_bmdma_prd {
  u32 addr;
  u32 flags_len;
};
static_assert(sizeof(struct ata_bmdma_prd) == 8, "PRD entries are 8 bytes");

struct ata_port {
  struct scsi_host *scsi_host;
  struct ata_port_operations *ops;
  spinlock_t *lock;
  unsigned long flags;
  unsigned int pflags;
  unsigned int print_id;
  unsigned int local_port_no;
  unsigned int port_no;
  unsigned int pio_mask, mwdma_mask, udma_mask;
  int cbl;
  struct ata_queued_cmd qcmd[ATA_MAX_QUEUE + 1];
  u64 qc_active;
  int nr_active_links;
  struct ata_link link;
  struct ata_link *slave_link;
  int nr_pmp_links;
  struct ata_link *pmp_link;
  struct ata_link *excl_link;
  unsigned int stats_unhandled_irq;
  unsigned int stats_idle_irq;
  struct ata_host *host;
  struct device *dev;
  struct device sysfs_dev;  // the "ata%d" transport object, parent of the SCSI host
  struct mutex scsi_scan_mutex;
  unsigned int msg_enable;
  int eh_tries;
  int target_lpm_policy;
  u64 cookie;
  int em_message_type;
  u64 sas_tag_allocated;
  unsigned int sas_last_tag;
  void *private_data;
  // The scratch sector: log pages, sense data, IDENTIFY data read again.
  u8 sector_buf[ATA_SECT_SIZE] __attribute__((aligned(4)));
  // SFF state: registers, control shadow, state machine, polling work.
  struct ata_ioports ioaddr;
  u8 ctl;
  u8 last_ctl;
  unsigned int hsm_state;
  struct ata_link *poll_link;
  struct delayed_work_item poll_work;
  // Bus-master DMA: the PRD table and its bus address.
  struct ata_bmdma_prd *bmdma_prd;
  u32 bmdma_prd_dma;
  // Error handling: the fast-drain timer, the active commands it last saw,
  // the runs left before giving up, and the tasks waiting for the end.
  struct wheel_timer fastdrain_timer;
  unsigned int fastdrain_cnt;
  int eh_repeats;
  struct wait_queue_head eh_wait_q;
  // SCSI commands error handling finished, handed back at the end of a run.
  struct list_head eh_done_q;
  // The SCSI side following the ATA devices: detached ones removed and new
  // ones scanned; revalidated ones rescanned.
  struct delayed_work_item hotplug_task;
  struct work_item scsi_rescan_task;
  // Completed when someone asks for heads to be parked.
  struct completion park_req_pending;
};

struct ata_host {
  spinlock_t lock;
  struct device *dev;
  void *const *iomap;
  unsigned int n_ports;
  unsigned int n_tags;
  void *private_data;
  struct ata_port_operations *ops;
  unsigned long flags;
  int refcount;
  struct mutex eh_mutex;
  struct task_struct *eh_owner;
  struct ata_port *simplex_claimed;
  struct ata_port *ports[];
};

// A driver's description of a port, for ata_host_alloc_pinfo.
struct ata_port_info {
  unsigned long flags;
  unsigned long link_flags;
  unsigned int pio_mask, mwdma_mask, udma_mask;
  struct ata_port_operations *port_ops;
  void *private_data;
};

extern struct ata_port_operations ata_base_port_ops;
extern struct ata_port_operations sata_port_ops;
extern struct ata_port_operations ata_dummy_port_ops;
extern const struct ata_port_info ata_dummy_port_info;

// Host life cycle.
struct ata_host *ata_host_alloc(struct device *dev, int max_ports);
// ppi holds one entry per port; a null entry repeats the one before it.
struct ata_host *ata_host_alloc_pinfo(struct device *dev, const struct ata_port_info *const *ppi, int n_ports);
void ata_host_init(struct ata_host *host, struct device *dev, struct ata_port_operations *ops);
int ata_host_start(struct ata_host *host);
void ata_host_get(struct ata_host *host);
void ata_host_put(struct ata_host *host);
int ata_slave_link_init(struct ata_port *ap);
// The tag count a SCSI template's queue depth gives: 1..32.
unsigned int ata_host_tag_count(int can_queue);
// Resolve one operation table against its parent chain (once).
void ata_finalize_port_ops(struct ata_port_operations *ops);

// Iteration over links and device slots.
enum ata_link_iter_mode { ATA_LITER_EDGE = 0, ATA_LITER_HOST_FIRST = 1, ATA_LITER_PMP_FIRST = 2 };
enum ata_dev_iter_mode { ATA_DITER_ENABLED = 0, ATA_DITER_ENABLED_REVERSE = 1, ATA_DITER_ALL = 2, ATA_DITER_ALL_REVERSE = 3 };
struct ata_link *ata_link_next(struct ata_link *link, struct ata_port *ap, enum ata_link_iter_mode mode);
struct ata_device *ata_dev_next(struct ata_device *dev, struct ata_link *link, enum ata_dev_iter_mode mode);
struct ata_device *ata_dev_pair(struct ata_device *adev);
// Every device slot of the link back to PIO 0 with no DMA mode, the
// controller told of each, as before a reset.
void ata_link_reset_xfer_modes(struct ata_port *ap, struct ata_link *link);

static inline bool ata_class_enabled(unsigned int c) {
  return c == ATA_DEV_ATA || c == ATA_DEV_ATAPI || c == ATA_DEV_PMP || c == ATA_DEV_SEMB || c == ATA_DEV_ZAC;
}
static inline bool ata_class_disabled(unsigned int c) {
  return c == ATA_DEV_ATA_UNSUP || c == ATA_DEV_ATAPI_UNSUP || c == ATA_DEV_PMP_UNSUP || c == ATA_DEV_SEMB_UNSUP ||
         c == ATA_DEV_ZAC_UNSUP;
}
static inline bool ata_dev_enabled(const struct ata_device *dev) { return ata_class_enabled(dev->class_); }
static inline bool ata_is_host_link(const struct ata_link *link) { return link == &link->ap->link; }

// Cable-detect answers.
int ata_cable_40wire(struct ata_port *ap);
int ata_cable_80wire(struct ata_port *ap);
int ata_cable_unknown(struct ata_port *ap);
int ata_cable_ignore(struct ata_port *ap);
int ata_cable_sata(struct ata_port *ap);

// Library defaults the tables name.
unsigned int ata_noop_qc_prep(struct ata_queued_cmd *qc);
int ata_std_qc_defer(struct ata_queued_cmd *qc);
int ata_std_prereset(struct ata_link *link, unsigned long deadline);
void ata_std_postreset(struct ata_link *link, unsigned int *classes);
void ata_std_error_handler(struct ata_port *ap);
void ata_std_sched_eh(struct ata_port *ap);
void ata_std_end_eh(struct ata_port *ap);
int sata_std_hardreset(struct ata_link *link, unsigned int *classes, unsigned long deadline);

constexpr unsigned int ATA_FIS_LEN = 20;
constexpr u8 ATA_FIS_TYPE_REG_H2D = 0x27;
void ata_tf_to_fis(const struct ata_taskfile *tf, u8 pmp, int is_cmd, u8 *fis);
void ata_tf_from_fis(const u8 *fis, struct ata_taskfile *tf);

// SATA status and control registers.
enum : unsigned int { SCR_STATUS = 0, SCR_ERROR = 1, SCR_CONTROL = 2, SCR_ACTIVE = 3, SCR_NOTIFICATION = 4 };
constexpr u32 SERR_PHYRDY_CHG = 0x10000;

bool sata_scr_valid(struct ata_link *link);
int sata_scr_read(struct ata_link *link, unsigned int reg, u32 *val);
int sata_scr_write(struct ata_link *link, unsigned int reg, u32 val);
int sata_scr_write_flush(struct ata_link *link, unsigned int reg, u32 val);
const char *sata_spd_name(unsigned int spd);
int sata_link_spd_init(struct ata_link *link);
int sata_set_spd(struct ata_link *link);
int sata_link_slow_down(struct ata_link *link, u32 spd_limit);
bool ata_link_online(struct ata_link *link);

// Link-power policies.
enum : int {
  ATA_LPM_UNKNOWN = 0,
  ATA_LPM_MAX_POWER = 1,
  ATA_LPM_MED_POWER = 2,
  ATA_LPM_MED_POWER_WITH_DIPM = 3,
  ATA_LPM_MIN_POWER_WITH_PARTIAL = 4,
  ATA_LPM_MIN_POWER = 5,
};
int sata_link_scr_lpm(struct ata_link *link, int policy, bool spm_wakeup);
bool sata_lpm_ignore_phy_events(struct ata_link *link);

// Debounce timings: poll interval, time DET must hold, overall limit (ms).
extern const unsigned long sata_deb_timing_normal[3];
extern const unsigned long sata_deb_timing_hotplug[3];
extern const unsigned long sata_deb_timing_long[3];

// Tags of a port on a SAS host.
int ata_sas_tag_get(struct ata_port *ap);
void ata_sas_tag_put(struct ata_port *ap, unsigned int tag);

// Messages prefixed with the port's, link's or device's name.
void ata_port_printk(const struct ata_port *ap, const char *level, const char *fmt, ...) __printf(3, 4);
void ata_link_printk(const struct ata_link *link, const char *level, const char *fmt, ...) __printf(3, 4);
void ata_dev_printk(const struct ata_device *dev, const char *level, const char *fmt, ...) __printf(3, 4);
#define ata_link_warn(link, fmt, ...) ata_link_printk(link, KERN_WARNING, fmt, ##__VA_ARGS__)
#define ata_link_err(link, fmt, ...) ata_link_printk(link, KERN_ERR, fmt, ##__VA_ARGS__)
#define ata_dev_warn(dev, fmt, ...) ata_dev_printk(dev, KERN_WARNING, fmt, ##__VA_ARGS__)
#define ata_dev_err(dev, fmt, ...) ata_dev_printk(dev, KERN_ERR, fmt, ##__VA_ARGS__)
#define ata_port_info(ap, fmt, ...) ata_port_printk(ap, KERN_INFO, fmt, ##__VA_ARGS__)

// Queued commands.
struct ata_queued_cmd *ata_qc_claim(struct ata_device *dev, unsigned int tag);
void ata_qc_release(struct ata_queued_cmd *qc);
void ata_sg_attach(struct ata_queued_cmd *qc, struct scatterlist *sg, unsigned int n_elem);
void ata_qc_submit(struct ata_queued_cmd *qc);
void ata_qc_complete(struct ata_queued_cmd *qc);
void ata_qc_finish(struct ata_queued_cmd *qc);
int ata_qc_complete_multiple(struct ata_port *ap, u64 qc_active);
u64 ata_qc_get_active(struct ata_port *ap);
int atapi_dma_allowed(struct ata_queued_cmd *qc);
unsigned int ata_internal_cmd_sg(struct ata_device *dev, struct ata_taskfile *tf, const u8 *cdb, int dma_dir,
                                 struct scatterlist *sgl, unsigned int n_elem, unsigned int timeout_ms);
unsigned int ata_internal_cmd(struct ata_device *dev, struct ata_taskfile *tf, const u8 *cdb, int dma_dir, void *buf,
                              unsigned int buflen, unsigned int timeout_ms);
unsigned int ata_dev_set_feature(struct ata_device *dev, u8 subcmd, u8 action);
// The timeout an internal command gets from the table, for the device's
// current try of that command's row.
unsigned int ata_internal_cmd_timeout(struct ata_device *dev, u8 cmd);
// The probe timeout in seconds (0: take the table).
extern int ata_probe_timeout;

// SCSI-to-ATA translation of reads and writes.
// Build the taskfile of a read or write of n blocks at `block` (flags: write
// 0x08, FUA 0x20): 0, -ERANGE when the range cannot be addressed, -EINVAL
// when the device has no command for it.
int ata_build_rw_taskfile(struct ata_taskfile *tf, struct ata_device *dev, u64 block, u32 n_block,
                          unsigned int tf_flags, unsigned int tag, int prio_class);
// Whether n blocks at `block` can be said in a 28-bit or a 48-bit command.
static inline bool ata_lba_28_ok(u64 block, u32 n) { return block + n <= 0x0ffffffe && n <= 256; }
static inline bool ata_lba_48_ok(u64 block, u32 n) { return block + n - 1 < (1ull << 48) && n <= 65535; }
// The cylinder, head and sector registers of `block` in the device's current
// geometry: 0, or -ERANGE when the registers cannot hold it.
int ata_tf_set_chs(struct ata_taskfile *tf, const struct ata_device *dev, u64 block);
// Where a read or write CDB points: block, count and taskfile flags; 0, or
// the CDB byte of an invalid field as a negative number minus one.
int ata_scsi_rw_decode(const u8 *cdb, unsigned int cdb_len, u64 *block, u32 *n_block, unsigned int *tf_flags);
// Sense key, ASC and ASCQ for an ATA status and error register.
void ata_sense_from_status(unsigned int id, u8 status, u8 error, u8 *sk, u8 *asc, u8 *ascq, bool verbose);
// The block a result taskfile names, or all ones.
u64 ata_tf_block_addr(const struct ata_taskfile *tf, struct ata_device *dev);

// Answers built from IDENTIFY data for SCSI commands an ATA disk does not
// have. Each fills a zeroed 576-byte response and returns 0, or the CDB byte
// of an invalid field as a negative number minus one.
constexpr unsigned int ATA_SCSI_RBUF_SIZE = 576;
void ata_id_string(const u16 *id, unsigned char *s, unsigned int ofs, unsigned int len);
int ata_scsiop_inquiry(struct ata_device *dev, const u8 *cdb, u8 *rbuf);
int ata_scsiop_read_cap(struct ata_device *dev, const u8 *cdb, u8 *rbuf);
unsigned int ata_mpage_caching(const u16 *id, u8 *buf, bool changeable);
unsigned int ata_mpage_control(struct ata_device *dev, u8 *buf, bool changeable);

// Device quirks the translation reads.
enum : unsigned int {
  ATA_HORKAGE_DIAGNOSTIC = 0x1,
  ATA_HORKAGE_NODMA = 0x2,
  ATA_HORKAGE_NONCQ = 0x4,
  ATA_HORKAGE_MAX_SEC_128 = 0x8,
  ATA_HORKAGE_BROKEN_HPA = 0x10,
  ATA_HORKAGE_DISABLE = 0x20,
  ATA_HORKAGE_HPA_SIZE = 0x40,
  ATA_HORKAGE_IVB = 0x100,
  ATA_HORKAGE_STUCK_ERR = 0x200,
  ATA_HORKAGE_BRIDGE_OK = 0x400,
  ATA_HORKAGE_ATAPI_MOD16_DMA = 0x800,
  ATA_HORKAGE_FIRMWARE_WARN = 0x1000,
  ATA_HORKAGE_1_5_GBPS = 0x2000,
  ATA_HORKAGE_NOSETXFER = 0x4000,
  ATA_HORKAGE_BROKEN_FPDMA_AA = 0x8000,
  ATA_HORKAGE_DUMP_ID = 0x10000,
  ATA_HORKAGE_MAX_SEC_LBA48 = 0x20000,
  ATA_HORKAGE_ATAPI_DMADIR = 0x40000,
  ATA_HORKAGE_NO_NCQ_TRIM = 0x80000,
  ATA_HORKAGE_NOLPM = 0x100000,
  ATA_HORKAGE_WD_BROKEN_LPM = 0x200000,
  ATA_HORKAGE_ZERO_AFTER_TRIM = 0x400000,
  ATA_HORKAGE_NO_DMA_LOG = 0x800000,
  ATA_HORKAGE_NOTRIM = 0x1000000,
  ATA_HORKAGE_MAX_SEC_1024 = 0x2000000,
  ATA_HORKAGE_MAX_TRIM_128M = 0x4000000,
  ATA_HORKAGE_NO_NCQ_ON_ATI = 0x8000000,
};

// The quirk table: bits for a model and firmware revision, and for a device
// by its IDENTIFY data; IDENTIFY text as a string without trailing blanks.
unsigned int ata_quirks_lookup(const char *model, const char *rev);
unsigned int ata_dev_quirks(const struct ata_device *dev);
void ata_id_c_string(const u16 *id, unsigned char *s, unsigned int ofs, unsigned int len);

// The SCSI host of a port: its private data holds the port.
struct ata_port *ata_shost_to_port(struct scsi_host *shost);
// A device has a DMA mode once one was chosen (0: none yet, 0xff: PIO only).
static inline bool ata_dma_enabled(const struct ata_device *dev) { return dev->dma_mode && dev->dma_mode != 0xff; }
static inline bool ata_ncq_usable(const struct ata_device *dev) {
  return (dev->flags & (ATA_DFLAG_PIO | ATA_DFLAG_NCQ_OFF | ATA_DFLAG_NCQ)) == ATA_DFLAG_NCQ;
}
static inline bool ata_id_word_valid(u16 w) { return (w & 0xc000) == 0x4000; }
// IDENTIFY word 76 holds SATA capabilities.
static inline bool ata_id_word_valid_sata(const u16 *id) { return id[76] != 0 && id[76] != 0xffff; }
// The NCQ support tables, as the device's logs lay them out: in the
// send/receive table (log 0x13) byte 0 bit 0 is queued DATA SET
// MANAGEMENT TRIM and byte 16 the zone-management dword (bit 1: RECEIVE
// FPDMA QUEUED's zone-management-in subcommand); in the non-data table
// (log 0x12) the dword of each subcommand sits at four times its number,
// and byte 28 bit 0 is NCQ NON-DATA's zone management out (subcommand 7).
enum : unsigned int {
  ATA_LOG_NCQ_SEND_RECV_ZAC_MGMT_OFFSET = 16,
  ATA_LOG_NCQ_SEND_RECV_ZAC_MGMT_IN = 0x2,
  ATA_LOG_NCQ_NON_DATA_ZAC_MGMT_OFFSET = 28,
  ATA_LOG_NCQ_NON_DATA_ZAC_MGMT_OUT = 0x1,
};
static_assert(ATA_LOG_NCQ_SEND_RECV_ZAC_MGMT_OFFSET < sizeof(ata_device::ncq_send_recv_cmds));
static_assert(ATA_LOG_NCQ_NON_DATA_ZAC_MGMT_OFFSET < sizeof(ata_device::ncq_non_data_cmds));
// Queued DATA SET MANAGEMENT TRIM: listed in the NCQ send/receive table.
static inline bool ata_fpdma_dsm_trim_supported(const struct ata_device *dev) {
  return (dev->flags & ATA_DFLAG_NCQ_SEND_RECV) && (dev->ncq_send_recv_cmds[0] & 0x1);
}
// Queued zone reports: listed in the NCQ send/receive table.
static inline bool ata_fpdma_zac_mgmt_in_supported(const struct ata_device *dev) {
  return (dev->flags & ATA_DFLAG_NCQ_SEND_RECV) &&
         (dev->ncq_send_recv_cmds[ATA_LOG_NCQ_SEND_RECV_ZAC_MGMT_OFFSET] & ATA_LOG_NCQ_SEND_RECV_ZAC_MGMT_IN);
}
// Queued zone management (open, close, finish, reset): listed in the NCQ
// non-data table, which is all zeroes unless the device has that log.
static inline bool ata_fpdma_zac_mgmt_out_supported(const struct ata_device *dev) {
  return dev->ncq_non_data_cmds[ATA_LOG_NCQ_NON_DATA_ZAC_MGMT_OFFSET] & ATA_LOG_NCQ_NON_DATA_ZAC_MGMT_OUT;
}

// The SCSI host's entry: SCSI commands for the port's devices are
// translated into ATA commands, sent as ATAPI packets or answered here.
extern bool atapi_passthru16;
extern bool ata_allow_tpm;
extern bool ata_fua;
int ata_scsi_queuecmd(struct scsi_host *shost, struct scsi_command *cmd);
int ata_scsi_dispatch(struct scsi_command *cmd, struct ata_device *dev);
void ata_scsi_sense_set(struct ata_device *dev, struct scsi_command *cmd, u8 sk, u8 asc, u8 ascq);
// Invalid field in the CDB at `field` (bit 0xff: no bit pointer).
void ata_scsi_bad_field(struct ata_device *dev, struct scsi_command *cmd, u16 field, u8 bit);
void ata_scsi_emulate(struct ata_device *dev, struct scsi_command *cmd);
bool ata_scsi_dma_need_drain(struct request *rq);
enum : int { ATAPI_READ = 0, ATAPI_WRITE = 1, ATAPI_READ_CD = 2, ATAPI_PASS_THRU = 3, ATAPI_MISC = 4 };
int atapi_cmd_type(u8 opcode);
// The response buffer answers and TRIM range lists are built in; one sector
// of the largest size, of which simulated answers use the first 576 bytes.
constexpr unsigned int ATA_SCSI_RBUF_BYTES = 4096;
extern u8 ata_scsi_rbuf[ATA_SCSI_RBUF_BYTES];
// What every SCSI device of an ATA port uses: 10-byte READ/WRITE and MODE
// SENSE, no WRITE SAME, a device-blocked count of 1.
void ata_scsi_sdev_config(struct scsi_device *sdev);
// The SCSI device set-up for an ATA device (queue depth, sector limits).
int ata_scsi_dev_config(struct scsi_device *sdev, struct ata_device *dev);

// Error-information flags and actions.
enum : unsigned int {
  ATA_EHI_HOTPLUGGED = 0x1,
  ATA_EHI_NO_AUTOPSY = 0x4,
  ATA_EHI_QUIET = 0x8,
  ATA_EH_REVALIDATE = 0x1,
  ATA_EH_SOFTRESET = 0x2,
  ATA_EH_HARDRESET = 0x4,
  ATA_EH_RESET = 0x6,
  ATA_EH_ENABLE_LINK = 0x8,
  ATA_EH_PARK = 0x20,
  ATA_EH_PERDEV_MASK = 0x21,
  ATA_EH_ALL_ACTIONS = 0xf,
  ATA_EHI_NO_RECOVERY = 0x10,
  ATA_EHI_DID_SOFTRESET = 0x10000,
  ATA_EHI_DID_HARDRESET = 0x20000,
  ATA_EHI_DID_RESET = 0x30000,
  ATA_EHI_PRINTINFO = 0x40000,
  ATA_EHI_SETMODE = 0x80000,
  ATA_EHI_POST_SETMODE = 0x100000,
  ATA_ALL_DEVICES = 0x3,
};
constexpr unsigned int ATA_EH_MAX_REPEATS = 5;
constexpr unsigned int ATA_EH_FASTDRAIN_MS = 3000;
constexpr unsigned int ATA_EH_DEV_TRIES = 3;

// The error ring: record an error, mark every entry old.
void ata_ering_record(struct ata_ering *ering, unsigned int eflags, unsigned int err_mask);
void ata_ering_clear(struct ata_ering *ering);
// Walk from the newest entry back; stops at an empty entry or when `fn` returns non-zero.
int ata_ering_map(struct ata_ering *ering, int (*fn)(struct ata_ering_entry *ent, void *arg), void *arg);
// Speed-down after an error: records it and gives the actions its verdict asks.
unsigned int ata_eh_slow_down(struct ata_device *dev, unsigned int eflags, unsigned int err_mask);
// Speed-limit selectors of ata_dev_slow_down (ATA_DNXFER_QUIET added: no message).
enum : unsigned int {
  ATA_DNXFER_PIO = 0,
  ATA_DNXFER_DMA = 1,
  ATA_DNXFER_40C = 2,
  ATA_DNXFER_FORCE_PIO = 3,
  ATA_DNXFER_FORCE_PIO0 = 4,
  ATA_DNXFER_QUIET = 0x80000000,
};
int ata_dev_slow_down(struct ata_device *dev, unsigned int sel);
// Identification: IDENTIFY into `id` for the class in *cls (updated to the
// kind that answered); -ENOENT when no device answered. ATA_READID_POSTRESET
// after a reset lets old disks set up their geometry first.
constexpr unsigned int ATA_READID_POSTRESET = 0x1;
extern bool atapi_enabled, atapi_dmadir, atapi_an, ata_ignore_hpa;
int ata_dev_read_id(struct ata_device *dev, unsigned int *cls, unsigned int flags, u16 *id);
unsigned int ata_do_dev_read_id(struct ata_device *dev, struct ata_taskfile *tf, u16 *id);
bool ata_dev_id_matches(struct ata_device *dev, unsigned int new_class, const u16 *new_id);
int ata_dev_id_reload(struct ata_device *dev, unsigned int flags);
// Revalidation: IDENTIFY read again and compared; 0 for the same device,
// -ENODEV for another one (or none), -EIO when its size needs another try.
int ata_dev_recheck(struct ata_device *dev, unsigned int new_class, unsigned int flags);
// Configuration from IDENTIFY data; with ATA_EHI_PRINTINFO the device is described.
int ata_dev_configure(struct ata_device *dev);
// A device slot before a fresh probe.
void ata_dev_reset_state(struct ata_device *dev);
bool ata_id_log_page_listed(struct ata_device *dev, u8 page);
// ATAPI packets of error handling: REQUEST SENSE into a 96-byte buffer
// (pre-set with `sense_key`) and TEST UNIT READY; both give the error mask.
unsigned int atapi_sense_request(struct ata_device *dev, u8 *sense_buf, u8 sense_key);
unsigned int atapi_unit_ready(struct ata_device *dev, u8 *r_sense_key);
// Link power to `policy` (0 when the link or port has none); the device to blame on failure.
int ata_link_lpm_apply(struct ata_link *link, int policy, struct ata_device **r_failed);
// After a reset: unit attentions read away (five at most); 0 or -EIO.
int atapi_unit_attention_clear(struct ata_device *dev);
// Disable an enabled device: lowest mode, class unsupported, ring entries old.
void ata_dev_disable(struct ata_device *dev);
// Freezing: the port's interrupts off; ata_port_freeze also aborts its commands.
void ata_eh_freeze_port(struct ata_port *ap);
int ata_port_abort(struct ata_port *ap);
int ata_link_abort(struct ata_link *link);
// The fast-drain timer's work, under the host lock (also for tests).
void ata_eh_fastdrain_timerfn(struct wheel_timer *t);
void ata_eh_freeze_port_locked(struct ata_port *ap);
void ata_port_thaw(struct ata_port *ap);
// Error handling pending; with `fastdrain` the drain timer watches what still runs.
void ata_eh_set_pending(struct ata_port *ap, bool fastdrain);
void ata_eh_port_init(struct ata_port *ap);
// One run's autopsy, report, recovery and completion of the failed commands.
void ata_eh_analyse(struct ata_port *ap);
void ata_eh_report(struct ata_port *ap);
void ata_eh_run(struct ata_port *ap);
void ata_eh_complete_failed(struct ata_port *ap, struct list_head *done_q);
// The two halves of the SCSI error thread's strategy for a port.
void ata_scsi_cmd_error_handler(struct scsi_host *host, struct ata_port *ap, struct list_head *eh_work_q);
void ata_scsi_port_error_handler(struct scsi_host *host, struct ata_port *ap);

// Sleeping in the library: the error-handling mutex is released meanwhile
// when the caller holds it.
void ata_msleep(struct ata_port *ap, unsigned int msecs);
// The packed transfer mask and the name of its fastest mode.
unsigned int ata_pack_xfermask(unsigned int pio_mask, unsigned int mwdma_mask, unsigned int udma_mask);
const char *ata_mode_string(unsigned int xfer_mask);

// Registration, probing and removal.
struct scsi_host_driver_ops;
struct ata_port *ata_port_alloc(struct ata_host *host);
unsigned int ata_next_print_id(void);
int ata_host_register(struct ata_host *host, const struct scsi_host_driver_ops *sht);
int ata_host_activate(struct ata_host *host, int irq, int (*irq_handler)(int, void *), unsigned long irq_flags,
                      const struct scsi_host_driver_ops *sht);
void ata_host_detach(struct ata_host *host);
// Probe one port and wait for the probe (0, or -ENODEV with no device).
int ata_port_probe(struct ata_port *ap);
// Schedule the port's probe and its SCSI scan, in port order.
void ata_port_probe_async(struct ata_port *ap);

// The probe of a port whose table has no error handler.
int ata_bus_probe(struct ata_port *ap);
// Error handling: scheduling and waiting.
void ata_port_schedule_eh(struct ata_port *ap);
void ata_port_wait_eh(struct ata_port *ap);
void ata_eh_lock(struct ata_port *ap);
void ata_eh_unlock(struct ata_port *ap);
void ata_eh_analyze_ncq_error(struct ata_link *link);
// Read `sectors` sectors of general-purpose log `log`, page `page`: the error mask.
unsigned int ata_read_log_page(struct ata_device *dev, u8 log, u8 page, void *buf, unsigned int sectors);

// The recovery strategy of a port's SCSI host, and the transport template carrying it.
void ata_scsi_eh_strategy(struct scsi_host *host);
// Abort a failed command's SCSI command so that it reaches the strategy.
void ata_qc_abort_scsicmd(struct ata_queued_cmd *qc);
// The ATA transport (ata_port, ata_link and ata_device objects in sysfs):
// the template every port's SCSI host carries, made at start-up.
extern struct scsi_transport_template *ata_scsi_transport_template;
struct scsi_transport_template *ata_transport_template_create(void);
void ata_transport_template_free(struct scsi_transport_template *t);
int ata_port_object_add(struct device *parent, struct ata_port *ap);
void ata_port_object_delete(struct ata_port *ap);
int ata_link_object_add(struct ata_link *link);
void ata_link_object_delete(struct ata_link *link);
// The names the objects' files show.
const char *ata_xfer_mode_name(unsigned int mode);
const char *ata_class_name(unsigned int class_);
// The SCSI hosts of a host's ports, and their SCSI devices.
int ata_scsi_hosts_create(struct ata_host *host, const struct scsi_host_driver_ops *sht);
void ata_scsi_port_scan(struct ata_port *ap, bool sync);
// The enabled ATA device a SCSI device of the port stands for, or null.
struct ata_device *ata_scsi_dev_lookup(struct ata_port *ap, struct scsi_device *sdev);
int ata_scsi_slave_config(struct scsi_device *sdev);
void ata_scsi_hotplug_work(struct work_item *work);
void ata_scsi_rescan_work(struct work_item *work);
// The SCSI host template's slots for ATA ports: legacy disk ioctls, queue
// depth, BIOS geometry, native capacity, and the user scan of the transport.
int ata_scsi_ioctl(struct scsi_device *sdev, unsigned int cmd, void *arg);
int ata_sas_scsi_ioctl(struct ata_port *ap, struct scsi_device *sdev, unsigned int cmd, void *arg);
int ata_scsi_change_queue_depth(struct scsi_device *sdev, int depth);
int __ata_change_queue_depth(struct ata_port *ap, struct scsi_device *sdev, int depth);
struct bdev;
int ata_std_bios_param(struct scsi_device *sdev, struct bdev *bdev, u64 capacity, int geom[3]);
void ata_scsi_unlock_native_capacity(struct scsi_device *sdev);
int ata_scsi_scan_request(struct scsi_host *shost, unsigned int channel, unsigned int id, u64 lun);
// Attributes for drivers' SCSI hosts and devices.
struct sysfs_attribute_group;
extern struct device_attribute_file dev_attr_unload_heads;
extern struct device_attribute_file dev_attr_ncq_prio_enable;
extern struct device_attribute_file dev_attr_sw_activity;
extern struct device_attribute_file dev_attr_link_power_management_policy;
extern struct device_attribute_file dev_attr_em_message;
extern struct device_attribute_file dev_attr_em_message_type;
extern const struct sysfs_attribute_group *ata_common_sdev_groups[];
extern const struct sysfs_attribute_group *ata_ncq_sdev_groups[];
// A media-change event for the ATA device's SCSI device.
void ata_scsi_media_changed(struct ata_device *dev);
// Sets the SCSI device of an ATA device offline: 1 when there was one.
int ata_scsi_dev_offline(struct ata_device *dev);
void ata_scsi_slave_destroy(struct scsi_device *sdev);

// SATA link reset.
int sata_link_debounce(struct ata_link *link, const unsigned long *params, unsigned long deadline);
int sata_link_resume(struct ata_link *link, const unsigned long *params, unsigned long deadline);
int sata_link_hardreset(struct ata_link *link, const unsigned long *timing, unsigned long deadline, bool *online,
                        int (*check_ready)(struct ata_link *link));
int ata_link_wait_ready(struct ata_link *link, unsigned long deadline, int (*check_ready)(struct ata_link *link));
// 150 ms after a reset, then ata_link_wait_ready.
int ata_wait_after_reset(struct ata_link *link, unsigned long deadline, int (*check_ready)(struct ata_link *link));
// The link (and the slave link with it) has SATA registers that show no device.
bool ata_link_offline(struct ata_link *link);
// The link the device itself sits on (the slave link for device 1 of a
// port that has one) shows no device.
bool ata_dev_phys_offline(struct ata_device *dev);
// One reset cycle of a link; `classify` counts its slots of unknown class.
// The classes found are in link->eh_work.classes.
int ata_eh_reset(struct ata_link *link, unsigned int classify, int (*prereset)(struct ata_link *, unsigned long),
                 int (*softreset)(struct ata_link *, unsigned int *, unsigned long),
                 int (*hardreset)(struct ata_link *, unsigned int *, unsigned long),
                 void (*postreset)(struct ata_link *, unsigned int *));
int sata_async_notification(struct ata_port *ap);

// A SAS host driver's entry points for the ATA devices on its own SCSI host.
struct ata_port *ata_sas_port_alloc(struct ata_host *host, const struct ata_port_info *port_info,
                                    struct scsi_host *shost);
int ata_sas_port_init(struct ata_port *ap);
int ata_sas_port_start(struct ata_port *ap);
void ata_sas_port_stop(struct ata_port *ap);
void ata_sas_port_destroy(struct ata_port *ap);
int ata_sas_async_probe(struct ata_port *ap);
int ata_sas_sync_probe(struct ata_port *ap);
int ata_sas_tport_add(struct device *parent, struct ata_port *ap);
void ata_sas_tport_delete(struct ata_port *ap);
int ata_sas_slave_configure(struct scsi_device *sdev, struct ata_port *ap);
int ata_sas_queuecmd(struct scsi_command *cmd, struct ata_port *ap);

// Services for controller drivers.
struct pci_dev;
struct platform_device;
struct pci_bits {
  unsigned int reg;    // configuration offset
  unsigned int width;  // 1, 2 or 4 bytes
  unsigned long mask;
  unsigned long val;
};
// Append to the port description (while the port is being set up).
void ata_port_desc(struct ata_port *ap, const char *fmt, ...) __printf(2, 3);
void ata_port_pbar_desc(struct ata_port *ap, int bar, long offset, const char *name);
void ata_print_version(const struct device *dev, const char *version);
int ata_ratelimit(void);
// Poll a 32-bit register while (value & mask) == val, up to `timeout` ms: the last value read.
u32 ata_wait_register(struct ata_port *ap, void *reg, u32 mask, u32 val, unsigned int interval, unsigned int timeout);
// 1 when the configuration bits match, 0 when not, -EINVAL for a bad width.
int pci_test_config_bits(struct pci_dev *pdev, const struct pci_bits *bits);
void ata_pci_remove_one(struct pci_dev *pdev);
int ata_platform_remove_one(struct platform_device *pdev);
void ata_pci_shutdown_one(struct pci_dev *pdev);
