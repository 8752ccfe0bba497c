// SCSI commands for the test port: a request, its command, the CDB, the
// sense buffer and one data buffer, in the layout the mid-layer uses.
#include "fake_scmd.h"

#include "nolvo/err.h"
#include "nolvo/init.h"
#include "nolvo/moduleparam.h"
#include "nolvo/platform_device.h"
#include "nolvo/string.h"

struct scsi_device fake_sdev = {.sector_size = 512};
static_assert(offsetof(struct fake_scmd, cmd) == sizeof(struct request), "the command follows its request");

void fake_scmd_init(struct fake_scmd *s, const u8 *cdb, unsigned int cdb_len, dma_data_direction dir,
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
    .dma_need_drain = ata_scsi_dma_need_drain,
    .proc_name = "fake_ata",
    .can_queue = 32,
    .this_id = -1,
    .sg_tablesize = 128,
    .dma_boundary = 0xffff,
    .cmd_per_lun = 1,
};

// ---- a test port registered at boot for user-space checks ----------------------------------------------

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "ata_fake."
// With a size, a one-port host with a RAM disk of that many sectors is registered and probed.
static unsigned int boot_disk_blocks;
module_param_named(disk_blocks, boot_disk_blocks, uint, 0444);

static int __init boot_fake_ata_setup(void) {
  if (!boot_disk_blocks)
    return 0;
  static struct fake_ata boot_fake;
  struct platform_device *pdev = platform_device_register_simple("ata_fake", PLATFORM_DEVID_NONE, nullptr, 0);
  if (IS_ERR(pdev))
    return PTR_ERR(pdev);
  if (!fake_ata_new_host(&boot_fake, &pdev->dev, boot_disk_blocks))
    return -ENOMEM;
  boot_fake.id[169] = 1;  // TRIM
  boot_fake.id[69] = 0x4020;  // zeroes after TRIM
  int rc = ata_host_start(boot_fake.host);
  return rc ? rc : ata_host_register(boot_fake.host, &fake_ata_sht);
}
late_initcall(boot_fake_ata_setup);
