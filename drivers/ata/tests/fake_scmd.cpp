// SCSI commands for the test port: a request, its command, the CDB, the
// sense buffer and one data buffer, in the layout the mid-layer uses.
#include "fake_scmd.h"

#include "nolvo/string.h"

struct scsi_device fake_sdev = {.sector_size = 512};
static_assert(offsetof(struct fake_scmd, cmd) == sizeof(struct request), "the command follows its request");

void fake_scmd_init(struct fake_scmd *s, const u8 *cdb, unsigned int cdb_len, enum dma_data_direction dir,
                    unsigned int buflen, unsigned int tag) {
  memset(s, 0, sizeof(*s));
  memcpy(s->cdb, cdb, cdb_len);
  s->rq.tag = (s32)tag;
  s->cmd.device = &fake_sdev;
  s->cmd.cmnd = s->cdb;
  s->cmd.cmd_len = (u16)cdb_len;
  s->cmd.sc_data_direction = dir;
  s->cmd.sense_buffer = s->sense;
  s->cmd.scsi_done = [](struct scsi_command *cmd) {
    container_of(cmd, struct fake_scmd, cmd)->done++;
  };
  if (buflen) {
    sg_init_one(&s->sg, s->data, buflen);
    s->cmd.sdb.table.sgl = &s->sg;
    s->cmd.sdb.table.nents = s->cmd.sdb.table.orig_nents = 1;
    s->cmd.sdb.length = buflen;
  }
}

const struct scsi_host_driver_ops fake_ata_sht = {
    .name = "fake_ata",
    .queuecommand = ata_scsi_queuecmd,
    .slave_configure = ata_scsi_slave_config,
    .slave_destroy = ata_scsi_slave_destroy,
    .proc_name = "fake_ata",
    .can_queue = 32,
    .this_id = -1,
    .sg_tablesize = 128,
    .dma_boundary = 0xffff,
    .cmd_per_lun = 1,
};
