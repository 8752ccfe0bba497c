// SCSI commands for the test port, built as the mid-layer hands them to
// its host.
#pragma once

#include "fake_port.h"
#include "nolvo/blk_request.h"
#include "nolvo/scsi.h"

// A SCSI command as the mid-layer hands it to the host, with its request,
// sense buffer and a one-entry data buffer; `done` counts completions.
struct fake_scmd {
  struct request rq;
  struct scsi_command cmd;
  u8 cdb[32];
  u8 sense[SCSI_SENSE_BUFFERSIZE];
  u8 data[4096];
  struct scatterlist sg;
  int done;
};
void fake_scmd_init(struct fake_scmd *s, const u8 *cdb, unsigned int cdb_len, dma_data_direction dir,
                    unsigned int buflen, unsigned int tag);

// The SCSI host template of the registered test port.
extern const struct scsi_host_driver_ops fake_ata_sht;
