// The Fusion MPT SCSI host glue: the per-host, per-target and per-device
// records and the functions the protocol drivers put in their host
// templates and reply slots.
#pragma once

#include "mptbase.h"
#include "nolvo/scsi.h"

struct seq_file;
struct bdev;

// SCSI host private data.
struct mpt_scsi_host {
  // Set by probe before the host is added. The transport operations reach the adapter's page data
  // through it.
  struct mpt_ioc *ioc;
  char *info_kbuf;
  // Bit n stands for target id n, so id 5 is mask 0x20, and ids must stay below the bit width of
  // unsigned long.
  unsigned long spi_pending;  // targets whose domain validation is pending (parallel SCSI)
};

// Target flags.
#define MPT_TARGET_FLAGS_Q_YES 0x08
#define MPT_TARGET_FLAGS_VALID_INQUIRY 0x02
#define MPT_TARGET_FLAGS_VALID_NEGO 0x04
// Set for a disk on channel 1 that belongs to a RAID volume. Such a target's id and channel fields
// no longer match its bus address.
#define MPT_TARGET_FLAGS_RAID_COMPONENT 0x40
#define MPT_TARGET_FLAGS_LED_ON 0x80
// Negotiation flags.
#define MPT_TARGET_NO_NEGO_WIDE 0x01
#define MPT_TARGET_NO_NEGO_SYNC 0x02
#define MPT_TARGET_NO_NEGO_QAS 0x04
#define MPT_TAPE_NEGO_IDP 0x08
// Shares the negoFlags byte with the NO_NEGO bits, so code that recomputes those bits must carry
// this one over.
#define MPT_ICFLAG_SAF_TE_ISSUED 0x20

// One record per SCSI target, hung on the target's hostdata and shared by its LUNs. It is zeroed
// at allocation and freed when the target is destroyed.
struct mpt_target {
  // Normally the bus id, but for a RAID component it is the physical disk number. Code that needs
  // the bus address must use the scsi_target's id instead.
  u8 id;
  u8 channel;
  u8 tflags;
  // Nonzero blocks device page 1 writes and domain validation for this target.
  u8 raidVolume;
  u8 deleted;
  u8 type;
  // A larger factor is a slower transfer, and 0xff means asynchronous, in which case maxOffset is
  // 0.
  u8 minSyncFactor;
  u8 maxOffset;
  u8 maxWidth;
  u8 negoFlags;
  u8 inq_status;
  // Counts attached LUNs, so the value 1 during a LUN's teardown marks the last one.
  int num_luns;
};

// One record per LUN. vtarget is borrowed from the target's hostdata and must not be freed through
// this record.
struct mpt_device {
  struct mpt_target *vtarget;
  u64 lun;
  u8 configured_lun;
};

// SCSI I/O request frame.
struct mpi_scsi_io_request {
  u8 target_id;
  u8 bus;
  u8 chain_offset;
  u8 function;
  u8 cdb_length;
  u8 sense_buffer_length;
  u8 reserved;
  u8 msg_flags;
  u32 msg_context;
  u8 lun[8];
  u32 control;
  u8 cdb[16];
  u32 data_length;
  u32 sense_buffer_low_addr;
  u32 sge[2];
};
// The device parses this layout byte by byte: 8 single bytes, context 4, lun 8, control 4, cdb 16,
// length 4, sense address 4 and sge 8 give 56. A field added or widened would shift everything
// after it.
static_assert(sizeof(mpi_scsi_io_request) == 56);

#define MPI_SCSIIO_CONTROL_NODATATRANSFER 0x00000000u
#define MPI_SCSIIO_CONTROL_WRITE 0x01000000u
#define MPI_SCSIIO_CONTROL_READ 0x02000000u
#define MPI_SCSIIO_CONTROL_SIMPLEQ 0x00000000u
#define MPI_SCSIIO_CONTROL_UNTAGGED 0x00000500u

struct mpi_scsi_io_reply {
  u8 target_id;
  u8 bus;
  u8 msg_length;
  u8 function;
  u8 cdb_length;
  u8 sense_buffer_length;
  u8 reserved;
  u8 msg_flags;
  u32 msg_context;
  u8 scsi_status;
  u8 scsi_state;
  u16 ioc_status;
  u32 ioc_log_info;
  u32 transfer_count;
  u32 sense_count;
  u32 response_info;
  u16 task_tag;
  u16 reserved1;
};
// Counts 8 bytes, context 4, status group 4, four words 16 and the tag pair 4, which gives 36.
static_assert(sizeof(mpi_scsi_io_reply) == 36);

// These are separate bits that can be set together in scsi_state, so test them with a mask and not
// by equality.
#define MPI_SCSI_STATE_AUTOSENSE_VALID 0x01
#define MPI_SCSI_STATE_AUTOSENSE_FAILED 0x02
#define MPI_SCSI_STATE_NO_SCSI_STATUS 0x04
#define MPI_SCSI_STATE_TERMINATED 0x08
#define MPI_SCSI_STATE_RESPONSE_INFO_VALID 0x10
#define MPI_SCSI_STATE_QUEUE_TAG_REJECTED 0x20

struct mpi_task_mgmt_request {
  u8 target_id;
  u8 bus;
  u8 chain_offset;
  u8 function;
  u8 reserved;
  u8 task_type;
  u8 reserved1;
  u8 msg_flags;
  u32 msg_context;
  u8 lun[8];
  u32 reserved2[7];
  u32 task_msg_context;
};
// The seven reserved words place task_msg_context at byte 48, the last word of the 52-byte frame.
static_assert(sizeof(mpi_task_mgmt_request) == 52);

struct mpi_task_mgmt_reply {
  u8 target_id;
  u8 bus;
  u8 msg_length;
  u8 function;
  u8 response_code;
  u8 reserved;
  u8 task_type;
  u8 msg_flags;
  u32 msg_context;
  u16 reserved2;
  u16 ioc_status;
  u32 ioc_log_info;
  u32 termination_count;
};
static_assert(sizeof(mpi_task_mgmt_reply) == 24);

#define MPI_SCSITASKMGMT_TASKTYPE_ABORT_TASK 1
#define MPI_SCSITASKMGMT_TASKTYPE_ABRT_TASK_SET 2
#define MPI_SCSITASKMGMT_TASKTYPE_TARGET_RESET 3
#define MPI_SCSITASKMGMT_TASKTYPE_RESET_BUS 4
#define MPI_SCSITASKMGMT_TASKTYPE_LOGICAL_UNIT_RESET 5
#define MPI_SCSITASKMGMT_MSGFLAGS_LIPRESET_RESET_OPTION 0x04

// Internal-command completion codes.
#define MPT_SCANDV_GOOD 0x00
// The nonzero codes are distinct bits, while success is 0, so callers compare with MPT_SCANDV_GOOD
// to detect any failure.
#define MPT_SCANDV_DID_RESET 0x01
#define MPT_SCANDV_SENSE 0x02
#define MPT_SCANDV_SOME_ERROR 0x04
#define MPT_SCANDV_SELECTION_TIMEOUT 0x08
#define MPT_SCANDV_ISSUE_SENSE 0x10
#define MPT_SCANDV_BUSY 0x40

int mptscsih_qcmd(struct scsi_command *SCpnt);
struct scatterlist;
int mptscsih_build_sgl(struct mpt_ioc *ioc, struct mpi_scsi_io_request *pReq, int req_idx,
                       struct scatterlist *sg, int sges_left, u32 sgdir);
void mptscsih_free_chain_buffers(struct mpt_ioc *ioc, int req_idx);
int mptscsih_io_done(struct mpt_ioc *ioc, void *mf, void *mr);
int mptscsih_taskmgmt_complete(struct mpt_ioc *ioc, void *mf, void *mr);
int mptscsih_scandv_complete(struct mpt_ioc *ioc, void *mf, void *mr);
int mptscsih_IssueTaskMgmt(struct mpt_scsi_host *hd, u8 type, u8 channel, u8 id, u64 lun, int ctx2abort,
                           unsigned long timeout);
int mptscsih_abort(struct scsi_command *SCpnt);
int mptscsih_dev_reset(struct scsi_command *SCpnt);
int mptscsih_bus_reset(struct scsi_command *SCpnt);
int mptscsih_host_reset(struct scsi_command *SCpnt);
void mptscsih_taskmgmt_response_code(struct mpt_ioc *ioc, u8 response_code);
int mptscsih_ioc_reset(struct mpt_ioc *ioc, int reset_phase);
int mptscsih_event_process(struct mpt_ioc *ioc, void *pEvReply);
int mptscsih_change_queue_depth(struct scsi_device *sdev, int qdepth);
int mptscsih_slave_configure(struct scsi_device *device);
void mptscsih_slave_destroy(struct scsi_device *device);
int mptscsih_bios_param(struct scsi_device *sdev, struct bdev *bdev, u64 capacity, int geom[3]);
const char *mptscsih_info(struct scsi_host *SChost);
int mptscsih_show_info(struct seq_file *m, struct scsi_host *host);
void mptscsih_remove(struct pci_dev *pdev);
// Removes the function's host when it was added, then calls mptscsih_remove.
void mptscsih_pci_remove(struct pci_dev *pdev);
void mptscsih_shutdown(struct pci_dev *pdev);
void mptscsih_flush_running_cmds(struct mpt_scsi_host *hd);
struct scsi_command *mptscsih_get_scsi_lookup(struct mpt_ioc *ioc, int i);
int mptscsih_is_phys_disk(struct mpt_ioc *ioc, u8 channel, u8 id);
int mptscsih_raid_id_to_num(struct mpt_ioc *ioc, u8 channel, u8 id);
// Sends one internal command through the internal block: its completion code.
int mptscsih_do_cmd(struct mpt_scsi_host *hd, u8 cmd, struct mpt_target *vtarget, u64 lun, int timeout_s);
extern struct device_attribute_file *mptscsih_host_attrs[];

// The record lives in the private area that scsi_host_alloc reserves behind the host, so it shares
// the host's lifetime and is never freed by itself.
static inline struct mpt_scsi_host *mpt_shost_priv(struct scsi_host *sh) { return (struct mpt_scsi_host *)shost_priv(sh); }
