// The Fusion MPT base driver: the adapter record, the message unit's
// registers, the messages the base driver and its protocol drivers build,
// the protocol-driver registry and the base driver's services.
#pragma once

#include "nolvo/completion.h"
#include "nolvo/list.h"
#include "nolvo/mutex.h"
#include "nolvo/spinlock.h"
#include "nolvo/types.h"
#include "nolvo/workqueue.h"

// A full memory barrier between reply descriptors.
static inline void mpt_mb(void) { __sync_synchronize(); }

struct pci_dev;
struct pci_id_entry;
struct proc_dir_entry;
struct scsi_host;
struct scsi_command;
struct seq_file;

// ---- system interface registers -------------------------------------------------------------------------

#define MPT_DOORBELL 0x00
#define MPT_WRITE_SEQUENCE 0x04
#define MPT_DIAGNOSTIC 0x08
#define MPT_HOST_INTERRUPT_STATUS 0x30
#define MPT_HOST_INTERRUPT_MASK 0x34
#define MPT_REQUEST_FIFO 0x40
#define MPT_REPLY_FIFO 0x44
#define MPT_REQUEST_HI_PRI_FIFO 0x48
#define MPT_SAS1078_RESET 0x10fc

#define MPI_IOC_STATE_RESET 0x00000000u
#define MPI_IOC_STATE_READY 0x10000000u
#define MPI_IOC_STATE_OPERATIONAL 0x20000000u
#define MPI_IOC_STATE_FAULT 0x40000000u
#define MPI_IOC_STATE_MASK 0xf0000000u
#define MPI_DOORBELL_ACTIVE 0x08000000u
#define MPI_DOORBELL_WHO_INIT_MASK 0x07000000u
#define MPI_DOORBELL_WHO_INIT_SHIFT 24
#define MPI_DOORBELL_DATA_MASK 0x0000ffffu
#define MPI_DOORBELL_FUNCTION_SHIFT 24
#define MPI_DOORBELL_ADD_DWORDS_SHIFT 16
#define MPI_WHOINIT_PCI_PEER 0x03
#define MPI_WHOINIT_HOST_DRIVER 0x04

#define MPI_DIAG_DISABLE_ARM 0x02u
#define MPI_DIAG_RESET_ADAPTER 0x04u
#define MPI_DIAG_RESET_HISTORY 0x20u
#define MPI_DIAG_FLASH_BAD_SIG 0x40u
#define MPI_DIAG_DRWE 0x80u

#define MPI_HIS_DOORBELL_INTERRUPT 0x00000001u
#define MPI_HIS_IOP_DOORBELL_STATUS 0x80000000u

// The interrupt mask: everything, or the doorbell interrupt only.
#define MPT_MASK_ALL 0xffffffffu
#define MPT_MASK_DOORBELL 0x00000001u

// ---- message functions and statuses ------------------------------------------------------------------------

#define MPI_FUNCTION_SCSI_IO_REQUEST 0x00
#define MPI_FUNCTION_SCSI_TASK_MGMT 0x01
#define MPI_FUNCTION_IOC_INIT 0x02
#define MPI_FUNCTION_IOC_FACTS 0x03
#define MPI_FUNCTION_CONFIG 0x04
#define MPI_FUNCTION_PORT_FACTS 0x05
#define MPI_FUNCTION_PORT_ENABLE 0x06
#define MPI_FUNCTION_EVENT_NOTIFICATION 0x07
#define MPI_FUNCTION_EVENT_ACK 0x08
#define MPI_FUNCTION_FW_DOWNLOAD 0x09
#define MPI_FUNCTION_FW_UPLOAD 0x12
#define MPI_FUNCTION_RAID_ACTION 0x15
#define MPI_FUNCTION_RAID_SCSI_IO_PASSTHROUGH 0x16
#define MPI_FUNCTION_SAS_IO_UNIT_CONTROL 0x1b
#define MPI_FUNCTION_IOC_MESSAGE_UNIT_RESET 0x40
#define MPI_FUNCTION_IO_UNIT_RESET 0x41
#define MPI_FUNCTION_HANDSHAKE 0x42

#define MPI_IOCSTATUS_SUCCESS 0x0000
#define MPI_IOCSTATUS_BUSY 0x0002
#define MPI_IOCSTATUS_INSUFFICIENT_RESOURCES 0x0006
#define MPI_IOCSTATUS_MASK 0x7fff
#define MPI_IOCSTATUS_FLAG_LOG_INFO_AVAILABLE 0x8000
#define MPI_IOCSTATUS_SCSI_RECOVERED_ERROR 0x0040
#define MPI_IOCSTATUS_SCSI_INVALID_BUS 0x0041
#define MPI_IOCSTATUS_SCSI_INVALID_TARGETID 0x0042
#define MPI_IOCSTATUS_SCSI_DEVICE_NOT_THERE 0x0043
#define MPI_IOCSTATUS_SCSI_DATA_OVERRUN 0x0044
#define MPI_IOCSTATUS_SCSI_DATA_UNDERRUN 0x0045
#define MPI_IOCSTATUS_SCSI_IO_DATA_ERROR 0x0046
#define MPI_IOCSTATUS_SCSI_PROTOCOL_ERROR 0x0047
#define MPI_IOCSTATUS_SCSI_TASK_TERMINATED 0x0048
#define MPI_IOCSTATUS_SCSI_RESIDUAL_MISMATCH 0x0049
#define MPI_IOCSTATUS_SCSI_TASK_MGMT_FAILED 0x004a
#define MPI_IOCSTATUS_SCSI_IOC_TERMINATED 0x004b
#define MPI_IOCSTATUS_SCSI_EXT_TERMINATED 0x004c

#define MPI_MSGFLAGS_CONTINUATION_REPLY 0x80

// Reply descriptors.
#define MPI_ADDRESS_REPLY_A_BIT 0x80000000u
#define MPI_CONTEXT_REPLY_TYPE_MASK 0x60000000u
#define MPI_CONTEXT_REPLY_TYPE_SHIFT 29
#define MPI_CONTEXT_REPLY_TYPE_SCSI_INIT 0
#define MPI_CONTEXT_REPLY_TYPE_SCSI_TARGET 1
#define MPI_CONTEXT_REPLY_TYPE_LAN 2
#define MPI_LAN_REPLY_BUCKET_RETURN 0x58000000u

// Event codes.
#define MPI_EVENT_EVENT_CHANGE 0x0a
#define MPI_EVENT_INTEGRATED_RAID 0x0b
#define MPI_EVENT_EXT_BUS_RESET 0x04
#define MPI_EVENT_RESCAN 0x05

// Bus types and reasons.
enum : u8 { FC = 0, SPI = 1, SAS = 2 };
#define MPT_HOSTEVENT_IOC_BRINGUP 0x91
#define MPT_HOSTEVENT_IOC_RECOVER 0x92
#define CAN_SLEEP 1
#define NO_SLEEP 0

// Reset phases.
#define MPT_IOC_PRE_RESET 0
#define MPT_IOC_POST_RESET 1
#define MPT_IOC_SETUP_RESET 2

// Driver classes of the registry.
enum mpt_driver_class : u8 {
  MPTBASE_DRIVER = 0,
  MPTCTL_DRIVER,
  MPTSPI_DRIVER,
  MPTFC_DRIVER,
  MPTSAS_DRIVER,
  MPTLAN_DRIVER,
  MPTSTM_DRIVER,
  MPTUNKNOWN_DRIVER,
};
#define MPT_MAX_PROTOCOL_DRIVERS 16
#define MPT_MAX_CALLBACKNAME_LEN 49

// Management command block status bits.
#define MPT_MGMT_STATUS_RF_VALID 0x01
#define MPT_MGMT_STATUS_COMMAND_GOOD 0x02
#define MPT_MGMT_STATUS_PENDING 0x04
#define MPT_MGMT_STATUS_DID_IOCRESET 0x08
#define MPT_MGMT_STATUS_SENSE_VALID 0x10
#define MPT_MGMT_STATUS_FREE_MF 0x40

#define MPT_FREED_MARKER 0xdeadbeafu
#define MPT_REPLY_FRAME_SIZE 80
#define MPT_SENSE_BUFFER_ALLOC 64
#define MPT_SGE_SIZE 8  // 32-bit simple and chain elements
#define MPT_HANDSHAKE_REPLY_HALFWORDS 64

// ---- message layouts (little-endian on the wire; this processor is too) --------------------------------------

// The header every message shares.
struct mpi_msg_header {
  u8 reserved0[2];
  u8 chain_offset;
  u8 function;
  u8 reserved1[3];
  u8 msg_flags;
  u32 msg_context;
};
static_assert(sizeof(mpi_msg_header) == 12);

// The reply header every reply shares.
struct mpi_reply_header {
  u8 reserved0[2];
  u8 msg_length;
  u8 function;
  u8 reserved1[3];
  u8 msg_flags;
  u32 msg_context;
  u16 reserved2;
  u16 ioc_status;
  u32 ioc_log_info;
};
static_assert(sizeof(mpi_reply_header) == 20);

struct mpi_ioc_facts_reply {
  u16 msg_version;
  u8 msg_length;
  u8 function;
  u16 header_version;
  u8 ioc_number;
  u8 msg_flags;
  u32 msg_context;
  u16 ioc_exceptions;
  u16 ioc_status;
  u32 ioc_log_info;
  u8 max_chain_depth;
  u8 who_init;
  u8 block_size;
  u8 flags;
  u16 reply_queue_depth;
  u16 request_frame_size;
  u16 fw_version_old;
  u16 product_id;
  u32 current_host_mfa_high_addr;
  u16 global_credits;
  u8 number_of_ports;
  u8 event_state;
  u32 current_sense_buffer_high_addr;
  u16 cur_reply_frame_size;
  u8 max_devices;
  u8 max_buses;
  u32 fw_image_size;
  u32 ioc_capabilities;
  u32 fw_version;
  u16 high_priority_queue_depth;
  u16 reserved2;
  u32 host_page_buffer_flags_length;
  u32 host_page_buffer_address_low;
  u32 host_page_buffer_address_high;
  u32 reserved3;
};
static_assert(sizeof(mpi_ioc_facts_reply) == 80);

#define MPI_IOCFACTS_FLAGS_FW_DOWNLOAD_BOOT 0x01
#define MPI_IOCFACTS_FLAGS_HOST_PAGE_BUFFER_PERSISTENT 0x04
#define MPI_IOCFACTS_CAPABILITY_HIGH_PRI_Q 0x00000001u

struct mpi_port_facts_reply {
  u16 reserved;
  u8 msg_length;
  u8 function;
  u16 reserved1;
  u8 port_number;
  u8 msg_flags;
  u32 msg_context;
  u16 reserved2;
  u16 ioc_status;
  u32 ioc_log_info;
  u8 reserved3;
  u8 port_type;
  u16 max_devices;
  u16 port_scsi_id;
  u16 protocol_flags;
  u16 max_posted_cmd_buffers;
  u16 max_persistent_ids;
  u16 max_lan_buckets;
  u8 max_initiators;
  u8 reserved4;
  u32 reserved5;
};
static_assert(sizeof(mpi_port_facts_reply) == 40);

#define MPI_PORTFACTS_PROTOCOL_LAN 0x02
#define MPI_PORTFACTS_PROTOCOL_TARGET 0x04
#define MPI_PORTFACTS_PROTOCOL_INITIATOR 0x08

struct mpi_ioc_init {
  u8 who_init;
  u8 reserved;
  u8 chain_offset;
  u8 function;
  u8 flags;
  u8 max_devices;
  u8 max_buses;
  u8 msg_flags;
  u32 msg_context;
  u16 reply_frame_size;
  u16 reserved1;
  u32 host_mfa_high_addr;
  u32 sense_buffer_high_addr;
  u32 reply_fifo_host_signaling_addr;
  u32 host_page_buffer_flags_length;
  u32 host_page_buffer_address_low;
  u32 host_page_buffer_address_high;
  u16 msg_version;
  u16 header_version;
};
static_assert(sizeof(mpi_ioc_init) == 44);

struct mpi_port_enable {
  u16 reserved;
  u8 chain_offset;
  u8 function;
  u16 reserved1;
  u8 port_number;
  u8 msg_flags;
  u32 msg_context;
};
static_assert(sizeof(mpi_port_enable) == 12);

struct mpi_event_notification {
  u8 switch_on;
  u8 reserved;
  u8 chain_offset;
  u8 function;
  u8 reserved1[3];
  u8 msg_flags;
  u32 msg_context;
};
static_assert(sizeof(mpi_event_notification) == 12);

struct mpi_event_notification_reply {
  u16 event_data_length;
  u8 msg_length;
  u8 function;
  u16 reserved1;
  u8 ack_required;
  u8 msg_flags;
  u32 msg_context;
  u16 reserved2;
  u16 ioc_status;
  u32 ioc_log_info;
  u32 event;
  u32 event_context;
  u32 data[1];
};
static_assert(sizeof(mpi_event_notification_reply) == 32);

struct mpi_event_ack {
  u16 reserved;
  u8 chain_offset;
  u8 function;
  u8 reserved1[3];
  u8 msg_flags;
  u32 msg_context;
  u32 event;
  u32 event_context;
};
static_assert(sizeof(mpi_event_ack) == 20);

// Configuration pages.
#define MPI_CONFIG_PAGETYPE_IO_UNIT 0x00
#define MPI_CONFIG_PAGETYPE_IOC 0x01
#define MPI_CONFIG_PAGETYPE_SCSI_PORT 0x03
#define MPI_CONFIG_PAGETYPE_SCSI_DEVICE 0x04
#define MPI_CONFIG_PAGETYPE_LAN 0x07
#define MPI_CONFIG_PAGETYPE_RAID_VOLUME 0x08
#define MPI_CONFIG_PAGETYPE_MANUFACTURING 0x09
#define MPI_CONFIG_PAGETYPE_RAID_PHYSDISK 0x0a
#define MPI_CONFIG_PAGETYPE_EXTENDED 0x0f
#define MPI_CONFIG_PAGETYPE_MASK 0x0f

#define MPI_CONFIG_ACTION_PAGE_HEADER 0
#define MPI_CONFIG_ACTION_PAGE_READ_CURRENT 1
#define MPI_CONFIG_ACTION_PAGE_WRITE_CURRENT 2
#define MPI_CONFIG_ACTION_PAGE_DEFAULT 3
#define MPI_CONFIG_ACTION_PAGE_WRITE_NVRAM 4
#define MPI_CONFIG_ACTION_PAGE_READ_DEFAULT 5
#define MPI_CONFIG_ACTION_PAGE_READ_NVRAM 6

struct mpi_config_page_header {
  u8 page_version;
  u8 page_length;  // 32-bit words
  u8 page_number;
  u8 page_type;
};
static_assert(sizeof(mpi_config_page_header) == 4);

struct mpi_config_request {
  u8 action;
  u8 reserved;
  u8 chain_offset;
  u8 function;
  u16 ext_page_length;
  u8 ext_page_type;
  u8 msg_flags;
  u32 msg_context;
  u8 reserved2[8];
  struct mpi_config_page_header header;
  u32 page_address;
  u32 sge_flags_length;
  u32 sge_address;
};
static_assert(sizeof(mpi_config_request) == 36);

struct mpi_config_reply {
  u8 action;
  u8 reserved;
  u8 msg_length;
  u8 function;
  u16 ext_page_length;
  u8 ext_page_type;
  u8 msg_flags;
  u32 msg_context;
  u16 reserved2;
  u16 ioc_status;
  u32 ioc_log_info;
  struct mpi_config_page_header header;
};
static_assert(sizeof(mpi_config_reply) == 24);

// The parameters of one configuration request.
struct mpt_config_params {
  struct mpi_config_page_header *hdr;
  u16 ext_page_length;
  u8 ext_page_type;
  u32 physAddr;
  u32 pageAddr;
  u8 action;
  u8 dir;  // 0 read, 1 write
  u32 timeout;  // seconds
};

// Element flags (bits 24-31 of the flags/length word).
#define MPI_SGE_FLAGS_LAST_ELEMENT 0x80u
#define MPI_SGE_FLAGS_END_OF_BUFFER 0x40u
#define MPI_SGE_FLAGS_SIMPLE_ELEMENT 0x10u
#define MPI_SGE_FLAGS_CHAIN_ELEMENT 0x30u
#define MPI_SGE_FLAGS_HOST_TO_IOC 0x04u
#define MPI_SGE_FLAGS_END_OF_LIST 0x01u
#define MPI_SGE_FLAGS_SHIFT 24
#define MPT_SGE_FLAGS_SSIMPLE_READ 0xd1000000u
#define MPT_SGE_FLAGS_SSIMPLE_WRITE 0xd5000000u

// ---- the records -------------------------------------------------------------------------------------------

struct mpt_ioc;

// An internal request's block: status, the reply and sense copies, the wait.
struct mpt_mgmt {
  u8 status;
  u8 reply[128];
  u8 sense[96];
  struct completion done;
  struct mutex mutex;
  u8 completion_code;  // internal commands (the SCSI host glue)
};

// Register access: the chip's memory window, or (in tests) a model of it.
struct mpt_reg_ops {
  u32 (*read)(struct mpt_ioc *ioc, u32 offset);
  void (*write)(struct mpt_ioc *ioc, u32 offset, u32 value);
  // The diagnostic window of the I/O BAR (the firmware download boot).
  u32 (*pio_read)(struct mpt_ioc *ioc, u32 offset);
  void (*pio_write)(struct mpt_ioc *ioc, u32 offset, u32 value);
};
#define MPT_DIAG_RW_DATA 0x10
#define MPT_DIAG_RW_ADDRESS 0x14

// What bring-up keeps of the IOC facts.
struct mpt_ioc_facts {
  u16 MsgVersion;
  u16 HeaderVersion;
  u8 IOCNumber;
  u8 WhoInit;
  u8 BlockSize;
  u8 Flags;
  u8 NumberOfPorts;
  u16 RequestFrameSize;
  u16 GlobalCredits;
  u16 ProductID;
  u16 ReplyQueueDepth;
  u32 FWVersion;
  u8 EventState;
  u32 FWImageSize;
  u32 HostPageBufferSGE;
  u8 MaxChainDepth;
  u32 IOCCapabilities;
  u32 CurrentHostMfaHighAddr;
  u32 CurrentSenseBufferHighAddr;
  u8 MaxDevices;
  u8 MaxBuses;
  u16 CurReplyFrameSize;
  u16 ReplyFrameSize;
  u16 IOCExceptions;
};

struct mpt_port_facts {
  u8 PortType;
  u16 MaxDevices;
  u16 PortSCSIID;
  u16 ProtocolFlags;
  u16 MaxPostedCmdBuffers;
  u16 MaxPersistentIDs;
  u16 MaxLanBuckets;
};

// Parallel-SCSI port data read at bring-up.
struct mpt_spi_port_data {
  u8 minSyncFactor;
  u8 maxSyncOffset;
  u8 maxBusWidth;
  u8 busType;  // signalling
  u8 sdp1version, sdp1length, sdp0version, sdp0length;
  u8 noQas;
  u8 Saf_Te;
  u8 bus_reset;
  u32 PortFlags;
  u32 nvram[16];  // all ones: no valid entry
};

// The RAID data kept from IOC pages 2 and 3.
struct mpt_raid_data {
  void *pIocPg2;
  u32 pIocPg2_len;
  void *pIocPg3;
  u32 pIocPg3_len;
  struct mutex inactive_list_mutex;
  struct list_head inactive_list;
  u8 isRaid;  // bit per volume id
};

typedef int (*MPT_CALLBACK)(struct mpt_ioc *ioc, void *req, void *reply);
typedef int (*MPT_EVHANDLER)(struct mpt_ioc *ioc, void *event_reply);
typedef int (*MPT_RESETHANDLER)(struct mpt_ioc *ioc, int phase);

// Probe and remove hooks a protocol driver runs per adapter.
struct mpt_pci_driver {
  int (*probe)(struct pci_dev *dev);
  void (*remove)(struct pci_dev *dev);
};

struct mpt_ioc {
  int id;
  char name[16];
  char prefix[20];
  struct list_head list;
  struct pci_dev *pcidev;
  void *memmap;  // the register window
  const struct mpt_reg_ops *regs;
  void *model;  // the register model's state, in tests
  u32 mem_phys;
  u32 pio_mem_phys;
  int bars;
  int mem_size;
  int msi_enable;
  int pci_irq;  // -1 when none
  bool active;
  u8 bus_type;
  u8 errata_flag_1064;
  struct mpt_ioc *alt_ioc;  // partner_ioc of a dual-function board
  u32 last_state;
  struct mpt_ioc_facts facts;
  struct mpt_port_facts pfacts[2];
  bool facts_valid;
  char prod_name[48];
  // The manufacturing page's 16-byte texts, each with room for its end.
  char board_name[17];
  char board_assembly[17];
  char board_tracer[17];
  u32 biosVersion;
  u16 nvdata_version_persistent;
  u16 nvdata_version_default;
  int io_missing_delay;
  int device_missing_delay;
  u8 FirstWhoInit;
  u8 ir_firmware;
  int devices_per_bus;
  int number_of_buses;

  // Frames.
  int req_sz, req_depth, reply_sz, reply_depth;
  u8 *alloc;  // the coherent block: reply frames, request frames, chain buffers
  u32 alloc_dma;
  u32 alloc_sz;
  u8 *reply_frames;
  u32 reply_frames_dma;
  u32 reply_frames_low_dma;
  u8 *req_frames;
  u32 req_frames_dma;
  u32 req_frames_low_dma;
  int *FreeNext;  // the free request frames: a stack of request indexes
  int FreeHead;   // -1 when empty
  spinlock_t FreeQlock;
  // Chain buffers.
  u8 *ChainBuffer;
  u32 ChainBufferDMA;
  int num_chain;
  int *ReqToChain;
  int *ChainToChain;
  int *ChainFreeList;  // the free chain list, a ring of indexes
  int chain_free_head, chain_free_count;
  int max_sges;
  // Sense buffers and hints.
  u8 *sense_buf_pool;
  u32 sense_buf_pool_dma;
  u32 sense_buf_low_dma;
  u32 sense_buf_pool_sz;
  u8 *RequestNB;
  u8 NB_for_64_byte_frame;
  u8 NBShiftFactor;
  u8 sg_addr_size;  // 4
  u8 SGE_size;      // 8
  // The handshake's reply.
  u16 hs_reply[MPT_HANDSHAKE_REPLY_HALFWORDS];
  int hs_reply_idx;
  u32 hs_req[32];
  // Host page buffer.
  u8 *HostPageBuffer;
  u32 HostPageBuffer_dma;
  u32 HostPageBuffer_sz;
  // Cached firmware image.
  u8 *cached_fw;
  u32 cached_fw_dma;
  u32 cached_fw_sz;
  bool alloc_fw_shared;
  // Task management and resets.
  spinlock_t taskmgmt_lock;
  bool taskmgmt_in_progress;
  bool taskmgmt_quiesce_io;
  bool ioc_reset_in_progress;
  bool wait_on_reset_completion;
  int reset_status;
  int hard_resets;
  struct mpt_mgmt mptbase_cmds;
  struct mpt_mgmt taskmgmt_cmds;
  struct mpt_mgmt internal_cmds;
  // The SCSI side.
  struct scsi_host *sh;
  struct scsi_command **ScsiLookup;
  u8 DoneCtx, TaskCtx, InternalCtx;
  struct mpt_spi_port_data spi_data;
  struct mpt_raid_data raid_data;
  void *pIocPg4;  // coherent: the SCSI side writes it back to the IOC
  u32 pIocPg4_sz;
  u32 IocPg4_dma;
  // Events.
  u32 *events;  // the event log (unused unless a control driver asks)
  u32 eventTypes;
  u32 eventContext;
  u32 eventLogSize;
  u8 reload_fw;
  // The fault poll and the firmware-event queue.
  struct delayed_work_item fault_reset_work;
  struct workqueue *reset_work_q;
  char reset_work_q_name[24];
  struct workqueue *fw_event_q;
  char fw_event_q_name[24];
  bool fault_poll_stopped;
  struct proc_dir_entry *proc_dir;
  u32 debug_level;
  u32 bus_resets;  // bus-reset events seen (parallel SCSI)
  // Parallel SCSI and SAS transport helpers (the host glue's view).
  void *hostdata;
};

// The adapters, in creation order.
extern struct list_head ioc_list;
extern int mpt_fwfault_debug;
extern int mpt_channel_mapping;

// Register access.
static inline u32 mpt_read(struct mpt_ioc *ioc, u32 off) { return ioc->regs->read(ioc, off); }
static inline void mpt_write(struct mpt_ioc *ioc, u32 off, u32 v) { ioc->regs->write(ioc, off, v); }
extern const struct mpt_reg_ops mpt_mmio_regs;
// The register access a new adapter gets: the memory window unless a test
// sets its model here.
extern const struct mpt_reg_ops *mpt_attach_regs;
extern void *mpt_attach_model;

// ---- the message unit (mptbase.cpp) -------------------------------------------------------------------------

u8 mpt_register(MPT_CALLBACK cbfunc, enum mpt_driver_class dclass, const char *func_name);
void mpt_deregister(u8 cb_idx);
int mpt_event_register(u8 cb_idx, MPT_EVHANDLER ev_cbfunc);
void mpt_event_deregister(u8 cb_idx);
int mpt_reset_register(u8 cb_idx, MPT_RESETHANDLER reset_func);
void mpt_reset_deregister(u8 cb_idx);
int mpt_device_driver_register(struct mpt_pci_driver *dd_cbfunc, u8 cb_idx);
void mpt_device_driver_deregister(u8 cb_idx);
enum mpt_driver_class mpt_driver_class_of(u8 cb_idx);
const char *mpt_callback_name(u8 cb_idx);
struct mpt_pci_driver *mpt_device_driver_of(u8 cb_idx);
MPT_RESETHANDLER mpt_reset_handler_of(u8 cb_idx);
MPT_EVHANDLER mpt_event_handler_of(u8 cb_idx);
void mpt_base_registry_init(void);
extern u8 mpt_base_index;

void *mpt_get_msg_frame(u8 cb_idx, struct mpt_ioc *ioc);
void mpt_put_msg_frame(u8 cb_idx, struct mpt_ioc *ioc, void *mf);
void mpt_put_msg_frame_hi_pri(u8 cb_idx, struct mpt_ioc *ioc, void *mf);
void mpt_free_msg_frame(struct mpt_ioc *ioc, void *mf);
static inline int mpt_req_idx(struct mpt_ioc *ioc, void *mf) { return (int)(((u8 *)mf - ioc->req_frames) / ioc->req_sz); }
static inline void *mpt_index_to_mf(struct mpt_ioc *ioc, int idx) { return ioc->req_frames + idx * ioc->req_sz; }
int mpt_send_handshake_request(u8 cb_idx, struct mpt_ioc *ioc, int reqBytes, u32 *req, int sleepFlag);
int mpt_handshake_req_reply_wait(struct mpt_ioc *ioc, int reqBytes, u32 *req, int replyBytes, u16 *u16reply,
                                 int maxwait, int sleepFlag);
int mpt_verify_adapter(int iocid, struct mpt_ioc **iocpp);
u32 mpt_GetIocState(struct mpt_ioc *ioc, int cooked);
int mpt_set_taskmgmt_in_progress_flag(struct mpt_ioc *ioc);
void mpt_clear_taskmgmt_in_progress_flag(struct mpt_ioc *ioc);
int mpt_reply_interrupt(int irq, void *bus_id);
int mpt_wait_for_doorbell_ack(struct mpt_ioc *ioc, int howlong, int sleepFlag);
int mpt_wait_for_doorbell_int(struct mpt_ioc *ioc, int howlong, int sleepFlag);
void mpt_signal_reset(u8 index, struct mpt_ioc *ioc, int phase);
int mptbase_reply(struct mpt_ioc *ioc, void *req, void *reply);
int mpt_base_reset_handler(struct mpt_ioc *ioc, int phase);
void mpt_wait(int sleepFlag, int ms);
void mpt_log_info_print(struct mpt_ioc *ioc, u32 log_info, u8 cb_idx);

// Element writers (32-bit addressing).
static inline void mpt_add_sge(void *pAddr, u32 flagslength, u32 dma_addr) {
  u32 *p = (u32 *)pAddr;
  p[0] = flagslength;
  p[1] = dma_addr;
}
static inline void mpt_add_chain(void *pAddr, u8 next, u16 length, u32 dma_addr) {
  u8 *p = (u8 *)pAddr;
  p[0] = (u8)length, p[1] = (u8)(length >> 8);
  p[2] = next;
  p[3] = MPI_SGE_FLAGS_CHAIN_ELEMENT;
  ((u32 *)pAddr)[1] = dma_addr;
}

// ---- bring-up, resets and configuration pages (mptbase_ioc.cpp) ----------------------------------------------

int mpt_attach(struct pci_dev *pdev, const struct pci_id_entry *id);
void mpt_detach(struct pci_dev *pdev);
int mpt_HardResetHandler(struct mpt_ioc *ioc, int sleepFlag);
int mpt_Soft_Hard_ResetHandler(struct mpt_ioc *ioc, int sleepFlag);
int mpt_config(struct mpt_ioc *ioc, struct mpt_config_params *cfg);
void mpt_halt_firmware(struct mpt_ioc *ioc);
int mpt_findImVolumes(struct mpt_ioc *ioc);
int mpt_read_ioc_pg_3(struct mpt_ioc *ioc);
void mpt_print_ioc_summary(struct mpt_ioc *ioc, char *buffer, int *size, int len, int showlan);
// The text of /proc/mpt/<name>/info (the adapter in the file's private data).
int mpt_ioc_info_show(struct seq_file *m, void *);
int mpt_alloc_fw_memory(struct mpt_ioc *ioc, int size);
int mpt_download_boot(struct mpt_ioc *ioc, const u8 *image, int sleepFlag);
void mpt_free_fw_memory(struct mpt_ioc *ioc);
int mptbase_sas_persist_operation(struct mpt_ioc *ioc, u8 persist_opcode);
void mpt_fault_poll_work(struct work_item *work);
int mpt_ioc_recovery(struct mpt_ioc *ioc, u32 reason, int sleepFlag);
void mpt_process_event(struct mpt_ioc *ioc, struct mpi_event_notification_reply *reply, int *evHandlers);
// The SCSI host glue's flush of running commands (the fault poll calls it on a dead IOC).
void mptscsih_flush_running_cmds_of(struct mpt_ioc *ioc);
// A coherent buffer for a configuration page (its bus address in *dma), and its release.
void *mpt_alloc_page_buffer(struct mpt_ioc *ioc, size_t size, u32 *dma);
void mpt_free_page_buffer(struct mpt_ioc *ioc, size_t size, void *buf, u32 dma);
// Appends an enclosure processor (id, bus) to IOC page 4 and writes the page
// back through the given callback index without waiting: 0 or -1.
int mpt_add_sep_to_ioc_pg4(struct mpt_ioc *ioc, u8 cb_idx, u8 id, u8 bus);
int mpt_config_read_page(struct mpt_ioc *ioc, u8 type, u8 number, u32 address, void *buf, int buflen);
