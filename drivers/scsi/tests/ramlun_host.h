// A test-only SCSI host whose logical units are RAM: it answers INQUIRY
// (with VPD pages 0x00, 0x80 and 0x83), REPORT LUNS, READ CAPACITY, READ
// and WRITE (6, 10, 16 and 32, the last on a protected LUN), WRITE SAME
// when configured, TEST UNIT READY, START STOP UNIT, REQUEST
// SENSE, MODE SENSE/SELECT, REPORT SUPPORTED OPERATION CODES and
// PERSISTENT RESERVE OUT, and takes injected outcomes: sense data,
// statuses, host bytes, busy refusals and commands that never complete.
// Its LUNs may have a removable medium that is ejected and changed like a
// drive's (a locked door refuses the eject), by the calls below or through
// the host's "medium" file in sysfs, and they share one set of
// persistent reservations in which other initiators can be given keys.
// REPORT SUPPORTED OPERATION CODES reports what it carries out.  It counts
// what it saw.
#pragma once

#include "nolvo/scsi.h"

namespace ramlun {

enum class outcome : u8 { sense, status, host_byte, refuse, hang };

// One injected outcome for the next `count` commands matching `opcode` (0xff: any) on a LUN (~0: any).
struct inject {
  u8 opcode;
  outcome kind;
  u8 key, asc, ascq;  // sense: fixed format unless `descriptor`
  bool descriptor;
  u8 extra_len;       // sense: additional length to claim (0: the standard one)
  u8 response;        // sense: response code written over byte 0 (0: the one built)
  u8 value;           // status byte or host byte
  int refuse_code;    // refuse: queuecommand's answer
  u32 lun;
  u16 count;
};

struct config {
  unsigned int targets = 1;
  unsigned int luns = 8;
  unsigned int blocks = 64;           // 512-byte blocks per LUN
  u64 max_lun = 8;
  u16 max_cmd_len = 16;
  int can_queue = 32;
  s16 cmd_per_lun = 4;
  unsigned int report_luns = 0;       // entries REPORT LUNS lists (0: the LUNs that exist)
  u64 report_first = 0;               // the first listed LUN number when report_luns is set
  bool report_claims_more = false;     // REPORT LUNS claims 8 bytes more than it was asked for
  u64 extra_wlun = 0;                 // a well-known LUN (0: none) listed and answering with type 0
  u8 inquiry_additional = 31;         // INQUIRY byte 4
  u8 ansi = 5;                        // INQUIRY byte 2
  bool reject_read10 = false;         // READ(10)/WRITE(10): ILLEGAL REQUEST 0x20/0x00
  bool reject_mode_sense10 = false;   // MODE SENSE(10): ILLEGAL REQUEST 0x20/0x00
  bool track_queue_depth = false;
  bool async_ready = false;           // complete from a work item instead of at once
  int abort_answer = SUCCESS, device_reset_answer = SUCCESS, target_reset_answer = SUCCESS;
  int bus_reset_answer = SUCCESS, host_reset_answer = SUCCESS;
  bool no_host_reset = false;         // leave the host-reset hook out
  bool attach_disk = false;           // let the disk driver bind to the LUNs
  u64 claim_blocks = 0;               // READ CAPACITY claims this many blocks (0: `blocks`)
  u32 claim_sector = 512;             // and this sector size
  bool write_cache = true;            // caching page WCE bit (a MODE SELECT of the page sets it)
  bool dpofua = false;                // mode header DPO/FUA bit
  bool thin = false;                  // thin provisioning with the block limits, characteristics and provisioning pages
  u8 zoned = 0;                       // the block characteristics page's zoned field (with `thin`)
  bool removable = false;             // INQUIRY's removable-medium bit; the medium can be ejected and changed
  bool write_same = false;            // WRITE SAME(10) and (16) are reported and carried out
  u8 protection = 0;                  // protection type READ CAPACITY(16) reports (1-3; INQUIRY's PROTECT bit)
  u32 prot_capabilities = 0;          // the host's DIF types (bit 0: type 1 ...)
  bool ato = false;                   // the control page's application tag owner bit
  // Parallel-SCSI tests: a transport template for the host, INQUIRY bytes
  // 7 (sync, wide) and 56 (clocking, QAS, IU; with inquiry_additional of
  // 52 or more), an echo buffer of that size (0: READ BUFFER's descriptor
  // says none), echo writes refused with ILLEGAL REQUEST 0x24/0x00, and a
  // bus model that garbles data in (INQUIRY and echo reads) while the
  // target's agreement is one it cannot carry.
  struct scsi_transport_template *transport = nullptr;
  u8 inquiry_byte7 = 0x02;
  u8 inquiry_byte56 = 0;
  unsigned int echo_size = 0;
  bool echo_refuse = false;
  bool (*garbles)(struct scsi_device *sdev) = nullptr;
  bool proc_info = false;             // text hooks: a /proc/scsi/ramlun/<host> file
  struct scsi_transport_template *transportt = nullptr;  // a transport class for the host
  bool (*dma_need_drain)(struct request *rq) = nullptr;  // the host's drain question
};

// The removable medium: without it commands that need one answer NOT
// READY, medium not present; a new one answers the next command with a
// UNIT ATTENTION, medium may have changed.
struct medium {
  bool present = true;
  bool attention = false;  // a change not yet reported
  bool prevent = false;    // PREVENT ALLOW MEDIUM REMOVAL's last word
};

// Persistent reservations: slot 0 is this host's initiator, the others
// stand for initiators on other hosts.
struct pr_state {
  static constexpr int slots = 4;
  u64 key[slots];      // registered keys (0: not registered)
  int holder = -1;     // the slot holding the reservation, -1 for none
  u8 type = 0;         // its SCSI type
  bool aptpl = false;  // the last registration asked to persist through power loss
  unsigned int aborts;  // PREEMPT AND ABORT commands that took effect
};

struct stats {
  unsigned int queued, by_opcode[256];
  unsigned int aborts, device_resets, target_resets, bus_resets, host_resets;
  unsigned int inquiry_lengths[4];    // allocation lengths of the first standard INQUIRYs to LUN 0
  unsigned int report_lun_lengths[4];
  unsigned int hung;
  unsigned int echo_writes, echo_reads, garbled;
  u8 pr_cdb[10], pr_param[24];        // the last PERSISTENT RESERVE OUT and its parameter list
  u8 rw_cdb[32];                      // the last read or write CDB (6, 10, 16 or 32 bytes)
  u8 rw_prot_op, rw_prot_type, rw_prot_flags;  // and the protection it was queued with
  int proc_written;                   // the length of the last write to the host's proc file
  // The data list of the last command queued: entries, where the last
  // one points, and the bytes added past the request's own.
  unsigned int sg_entries, extra_len;
  const void *sg_last;
};

struct host {
  struct scsi_host *shost;
  config cfg;
  stats st;
  inject injects[8];
  unsigned char *data;  // targets × luns × blocks × 512
  unsigned char echo[4096];
  medium med;
  pr_state pr;
};

// A registered host (scsi_add_host done, not scanned), or null.
struct host *create(const config &cfg);
void destroy(struct host *h);
void add_inject(struct host *h, const inject &in);
void clear_injects(struct host *h);
// Forget the commands that hang (recovery has finished them).
void forget_hung(struct host *h);
// The device (channel 0) referenced, or null.
struct scsi_device *device(struct host *h, unsigned int id, u64 lun);
// Takes the medium out: 0, or -EBUSY while the door is locked.
int eject(struct host *h);
// Puts a new medium in, its blocks filled with `fill`.
void change(struct host *h, u8 fill);

} // namespace ramlun
