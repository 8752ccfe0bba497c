// A test-build PCI driver for the SAS1068 (1000:0054) as QEMU models it:
// it runs the Fusion MPT base driver's bring-up on the chip and registers a
// SCSI host built from the host glue's functions, with a minimal target
// set-up and no transport class, so that the message unit, frames, replies,
// task management and resets meet a real (emulated) controller.  The host's
// "test_hard_reset" file runs the hard reset handler once.
#include "../mptscsih.h"

#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/pci.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"

namespace {

// The driver hands the SAS1068 to the Fusion MPT base driver and puts a plain SCSI host on top.
// Set-up fills these three handler indexes and the host template before it registers the PCI
// driver, because probe needs both. Probe copies the indexes into each adapter, sizes the host
// from the adapter's facts, then adds and scans it. The scan calls tgt_alloc and lun_alloc, whose
// records queue_command expects to find.
u8 done_idx, task_idx, internal_idx;

int tgt_alloc(struct scsi_target *starget) {
  struct scsi_host *sh = dev_to_shost(starget->dev.parent);
  // Needs hd->ioc, which probe sets before the host is added and scanned.
  if (!sh || !mpt_shost_priv(sh)->ioc) return -ENODEV;
  auto *vt = (struct mpt_target *)kzalloc(sizeof(struct mpt_target), GFP_KERNEL);
  if (!vt) return -ENOMEM;
  vt->tflags = MPT_TARGET_FLAGS_Q_YES;
  vt->id = (u8)starget->id;
  vt->channel = (u8)starget->channel;
  starget->hostdata = vt;
  return 0;
}

void tgt_destroy(struct scsi_target *starget) {
  kfree(starget->hostdata);
  starget->hostdata = nullptr;
}

int lun_alloc(struct scsi_device *sdev) {
  auto *vdevice = (struct mpt_device *)kzalloc(sizeof(struct mpt_device), GFP_KERNEL);
  if (!vdevice) return -ENOMEM;
  vdevice->lun = sdev->lun;
  // All LUNs of a target share the one record made by tgt_alloc; num_luns counts them.
  vdevice->vtarget = (struct mpt_target *)scsi_target(sdev)->hostdata;
  if (vdevice->vtarget) vdevice->vtarget->num_luns++;
  sdev->hostdata = vdevice;
  return 0;
}

int queue_command(struct scsi_host *, struct scsi_command *sc) {
  // Without a LUN record the command is completed here with the host byte in bits 16-23. The
  // return is still 0, since a nonzero value would make the mid-layer queue a finished command
  // again.
  if (!sc->device->hostdata) {
    sc->result = DID_NO_CONNECT << 16;
    sc->scsi_done(sc);
    return 0;
  }
  return mptscsih_qcmd(sc);
}

// The text written is ignored. The writer sleeps until the reset ends and gets its error code, or
// the full count so that the write isn't repeated.
ssize_t test_hard_reset_store(struct device *dev, struct device_attribute_file *, const char *, size_t count) {
  struct scsi_host *host = container_of(dev, struct scsi_host, shost_dev);
  struct mpt_ioc *ioc = mpt_shost_priv(host)->ioc;
  int rc = mpt_HardResetHandler(ioc, CAN_SLEEP);
  printk(KERN_INFO "mptsas_test: %s: hard reset: %d, hard_resets=%d\n", ioc->name, rc, ioc->hard_resets);
  return rc ? rc : (ssize_t)count;
}
struct device_attribute_file dev_attr_test_hard_reset = {{"test_hard_reset", 0200}, nullptr, test_hard_reset_store};
struct device_attribute_file *host_attrs[16];

struct scsi_host_driver_ops template_ops = {};

int probe(struct pci_dev *pdev, const struct pci_id_entry *id) {
  int r = mpt_attach(pdev, id);
  if (r) return r;
  auto *ioc = (struct mpt_ioc *)dev_get_drvdata(&pdev->dev);
  ioc->DoneCtx = done_idx;
  ioc->TaskCtx = task_idx;
  ioc->InternalCtx = internal_idx;
  // Returns success without a host, so the adapter stays attached and ioc->sh is not set here.
  if (!(ioc->pfacts[0].ProtocolFlags & MPI_PORTFACTS_PROTOCOL_INITIATOR)) {
    printk(KERN_WARNING "mptsas_test: %s: Skipping ioc=%p because SCSI Initiator mode is NOT enabled!\n", ioc->name, ioc);
    return 0;
  }
  struct scsi_host *sh = scsi_host_alloc(&template_ops, sizeof(struct mpt_scsi_host));
  if (!sh) {
    // A failed probe gets no remove call, so the attach is undone here.
    mpt_detach(pdev);
    return -ENOMEM;
  }
  struct mpt_scsi_host *hd = mpt_shost_priv(sh);
  hd->ioc = ioc;
  sh->max_cmd_len = 16;
  // The port's SCSI id stands for the device count on SAS; QEMU's
  // targets sit on low ids, so eight are scanned at least.
  sh->max_id = ioc->devices_per_bus > 8 ? (u32)ioc->devices_per_bus : 8;
  sh->max_lun = 8;
  sh->max_channel = 0;
  // Matches no target id, so the scan skips none as the adapter's own.
  sh->this_id = -1;
  sh->unique_id = (u32)ioc->id;
  // Holds four request frames back for task management and internal commands, which draw on the
  // same free list: a depth of 64 gives 60, and a depth of 4 or less gives 1.
  sh->can_queue = ioc->req_depth - 4 > 0 ? ioc->req_depth - 4 : 1;
  int scale = ioc->req_sz / MPT_SGE_SIZE;
  // With 128-byte frames and 8-byte elements, scale is 16 and the sum is 25 + 15 * (MaxChainDepth
  // - 1). A depth of 1 gives 25; a depth of 8 gives 130, cut to 128.
  int sg = 1 + (scale - 1) * (ioc->facts.MaxChainDepth - 1) + scale + (ioc->req_sz - 64) / MPT_SGE_SIZE;
  sh->sg_tablesize = (u16)(sg > 128 ? 128 : sg < 1 ? 1 : sg);
  // One slot per request frame, allocated before scsi_add_host because commands may arrive from
  // then on.
  ioc->ScsiLookup = (struct scsi_command **)kcalloc((size_t)ioc->req_depth, sizeof(void *), GFP_KERNEL);
  if (!ioc->ScsiLookup) {
    scsi_host_put(sh);
    mpt_detach(pdev);
    return -ENOMEM;
  }
  ioc->sh = sh;
  if (scsi_add_host(sh, &pdev->dev)) {
    mptscsih_remove(pdev);
    return -ENODEV;
  }
  scsi_scan_host(sh);
  return 0;
}

const struct pci_id_entry ids[] = {
    PCI_DEVICE_ID_ENTRY(0x1000, 0x0054),
    {0, 0, 0, 0, 0, 0, 0},
};

struct pci_driver_record driver = {};

int __init mptsas_test_setup(void) {
  template_ops.name = "MPT SAS test host";
  template_ops.proc_name = "mptsas_test";
  template_ops.info = mptscsih_info;
  template_ops.queuecommand = queue_command;
  template_ops.eh_abort_handler = mptscsih_abort;
  template_ops.eh_device_reset_handler = mptscsih_dev_reset;
  template_ops.eh_target_reset_handler = mptscsih_dev_reset;
  template_ops.eh_bus_reset_handler = mptscsih_bus_reset;
  template_ops.eh_host_reset_handler = mptscsih_host_reset;
  template_ops.slave_alloc = lun_alloc;
  template_ops.slave_configure = mptscsih_slave_configure;
  template_ops.slave_destroy = mptscsih_slave_destroy;
  template_ops.target_alloc = tgt_alloc;
  template_ops.target_destroy = tgt_destroy;
  template_ops.change_queue_depth = mptscsih_change_queue_depth;
  template_ops.bios_param = mptscsih_bios_param;
  template_ops.show_info = mptscsih_show_info;
  template_ops.can_queue = 127;
  template_ops.this_id = -1;
  template_ops.sg_tablesize = 128;
  template_ops.max_sectors = 8192;
  template_ops.cmd_per_lun = 7;
  int n = 0;
  // Stopping at 14 leaves room in the 16 entries for the test file and the closing null.
  for (; mptscsih_host_attrs[n] && n < 14; n++) host_attrs[n] = mptscsih_host_attrs[n];
  host_attrs[n++] = &dev_attr_test_hard_reset;
  host_attrs[n] = nullptr;
  template_ops.shost_attrs = host_attrs;

  done_idx = mpt_register(mptscsih_io_done, MPTSAS_DRIVER, "mptscsih_io_done");
  task_idx = mpt_register(mptscsih_taskmgmt_complete, MPTSAS_DRIVER, "mptscsih_taskmgmt_complete");
  internal_idx = mpt_register(mptscsih_scandv_complete, MPTSAS_DRIVER, "mptscsih_scandv_complete");
  // Events and resets are hooked to the I/O handler's index alone.
  mpt_event_register(done_idx, mptscsih_event_process);
  mpt_reset_register(done_idx, mptscsih_ioc_reset);
  driver.name = "mptsas_test";
  driver.id_table = ids;
  driver.probe = probe;
  driver.remove = mptscsih_pci_remove;
  driver.shutdown = mptscsih_shutdown;
  // Comes last, as probe may run for a chip already present before this call returns.
  return pci_register_driver(&driver);
}
device_initcall(mptsas_test_setup);

} // namespace
