// A register model of a Fusion MPT 53C1030 for tests: the doorbell
// handshake, the request and reply FIFOs over frames in memory, IOC and
// port facts, the configuration pages the drivers read and write (SCSI
// port and device pages, IOC pages 1-4, RAID volume page 0, manufacturing
// and I/O-unit pages), RAM LUNs behind up to 16 targets whose bus garbles
// data above a speed, integrated RAID, and the fault, dead and
// stuck-doorbell states; descriptors the controller should never send can
// be queued.  It sits behind the base driver's register accessors on a
// made-up PCI function whose interrupt line it raises.
#pragma once

#include "nolvo/types.h"

struct pci_dev;
struct mpt_ioc;

namespace mpt_model {

struct target {
  bool present;
  u8 type;              // peripheral device type
  u8 inquiry56;         // clocking, QAS, IU
  int slowest_good;     // periods (factors) below this garble data (0: none)
  bool wide_bad;
  bool saf_te;           // INQUIRY bytes 44-49 read "SAF-TE"
  u32 page1;            // the last requested-parameters word
  unsigned int page1_writes;
  u8 data[64 * 512];    // 64 blocks
};

struct state {
  u32 ioc_state;        // doorbell bits 28-31
  u8 who_init;
  u16 fault_code;
  bool stuck;           // the doorbell stays active until a diagnostic reset
  bool drop_config;     // configuration requests get no reply
  bool drop_tm;         // task-management requests get no reply
  bool drop_sync_cache; // SYNCHRONIZE CACHE gets no reply
  bool long_facts;      // the facts reply runs to 80 halfwords
  bool no_initiator;    // port facts without the initiator protocol
  bool no_device_page0; // no SCSI device page 0 (its header is an invalid page)
  bool download_boot;   // facts ask for a cached image, loaded after every reset
  u32 loaded_words, load_address, reset_vector;
  unsigned int uploads, boots;
  bool ir_firmware;     // integrated-RAID firmware: volume 0 on id 0, disks on ids 2 and 3
  u8 pcix_cmd;
  target tgt[16];
  // Counters.
  unsigned int msg_unit_resets, diag_resets, handshakes, ioc_inits, port_enables, raid_actions, config_writes,
      task_mgmt, free_replies_posted, requests;
  u8 last_tm_type;
  // When set, task-management replies carry this status and termination count.
  struct {
    bool set;
    u16 ioc_status;
    u32 termination;
  } tm_reply;
  // The next `count` READ(10)s complete with this reply.
  struct {
    u16 ioc_status;
    u8 scsi_status, scsi_state;
    u32 xfer;
    int count;
  } inject_read;
  u8 ioc_page1_timeout;
  unsigned int ioc_page1_writes;  // current and NVRAM
  u8 ioc_pg4_entries, ioc_pg4_last_id;  // the last IOC page 4 written
};

// A scanned function 1000:device with the model behind it; mpt_attach's
// register accessors are pointed at it.  Null on failure.
struct pci_dev *begin(u16 device);
void end(void);
state *model(void);
// Queues a raw reply descriptor and raises the interrupt.
void push_descriptor(u32 desc);
// The bus address of the reply pool's first frame the host gave back.
u32 first_reply_frame(void);
// Writes a reply frame in the pool (at index) with a given message context
// and returns its descriptor.
u32 forge_reply(struct mpt_ioc *ioc, int frame, u32 context);
// Runs the interrupt now (replies queued while masked stay).
void raise(void);

} // namespace mpt_model
