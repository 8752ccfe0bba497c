// A test-only ATA port: qc_issue answers from RAM, with an IDENTIFY page
// built from the disk's size, and can hold commands to complete later.
#pragma once

#include "nolvo/ata.h"
#include "nolvo/device.h"

struct fake_ata {
  struct device dev;
  struct ata_host *host;
  u8 *disk;
  u64 sectors;
  u16 id[ATA_ID_WORDS];
  bool hold;        // leave issued commands active
  bool hold_internal;  // and the internal command too: it times out
  unsigned int issued;
  u8 last_cmd;
  u64 dma_mask;
  struct ata_taskfile last_tf;
  u8 last_cdb[16];          // the packet of the last ATAPI command
  u8 payload[512];          // the data of the last DATA SET MANAGEMENT
  u8 fail_cmd;              // this command fails with fail_status/fail_error
  u8 fail_status, fail_error;
  unsigned int fail_mask;   // ... and with this error mask beside the device's
  unsigned int fail_times;  // > 0: fail_cmd fails this many times, then no more
  int fail_packet;          // >= 0: PACKET commands with this opcode fail with fail_status/fail_error
  unsigned int packets;     // PACKET commands issued
  u8 packet_inquiry_version;  // INQUIRY byte 2 an ATAPI device answers
  u8 log10[512];            // the NCQ command error log READ LOG EXT returns
  bool link_up;             // SStatus shows a device; the soft reset finds an ATA disk
  bool atapi;               // ... or, with this, an ATAPI drive (its IDENTIFY page is the caller's)
  u64 native;               // the native maximum address + 1 (0: no host-protected area commands)
  u32 scr[5];               // SATA registers of the registered form
  struct ata_port *port() { return host->ports[0]; }
  struct ata_device *adev() { return &host->ports[0]->link.device[0]; }
};

// A started host of one SATA port with one ATA disk of `sectors` sectors,
// thawed and ready for commands; tag count `n_tags`.
bool fake_ata_new(struct fake_ata *f, u64 sectors, unsigned int n_tags);
void fake_ata_free(struct fake_ata *f);
// The registered form: a host of one SATA port with SATA registers and a
// soft reset, allocated on `dev` (a device in the device tree), neither
// started nor probed; its disk appears only through the probe.
bool fake_ata_new_host(struct fake_ata *f, struct device *dev, u64 sectors);
void fake_ata_free_host(struct fake_ata *f);
// An IDENTIFY page: LBA, 48-bit for disks past 28 bits, NCQ depth 32,
// write cache and look-ahead on, model "NOLVO TEST DISK".
void fake_ata_identify(u16 *id, u64 sectors);

// The SCSI device the test port's disk is bound to (sector size 512).
extern struct scsi_device fake_sdev;
