// Bringing ATA hosts into service and out again: registration with one
// SCSI host per port, activation with the interrupt, the asynchronous port
// probes in port order, and detach.
#include "nolvo/async.h"
#include "nolvo/ata.h"
#include "nolvo/atomic.h"
#include "nolvo/bug.h"
#include "nolvo/interrupt.h"
#include "nolvo/printk.h"
#include "nolvo/scsi.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"

namespace {

// Takes a host from allocated ports to running probes, and back. ata_host_activate starts the
// host, requests the interrupt and calls ata_host_register, which numbers the ports, adds their
// objects and SCSI hosts and then schedules one asynchronous probe per port. The cookie that each
// scheduling call returns is kept in the port; async_port_probe orders itself by its own cookie,
// and ata_host_detach uses the stored one to wait for the probe before it takes the port down.
// This counter is shared by all hosts and starts at 0, so the first port gets id 1.
atomic_t ata_print_id = ATOMIC_INIT(0);

bool port_is_dummy(const struct ata_port *ap) { return ap->ops == &ata_dummy_port_ops; }

// The cookie wait returns once all work scheduled earlier has finished. The wait after the probe
// applies to parallel hosts as well, so SCSI devices are still scanned in scheduling order even
// when the links came up together.
void async_port_probe(void *data, async_cookie_t cookie) {
  struct ata_port *ap = static_cast<struct ata_port *>(data);
  // Ports come up in order unless the host lets them probe in parallel.
  if (!(ap->host->flags & ATA_HOST_PARALLEL_SCAN) && ap->port_no != 0)
    async_synchronize_cookie(cookie);
  ata_port_probe(ap);
  async_synchronize_cookie(cookie);
  ata_scsi_port_scan(ap, true);
}

}  // namespace

unsigned int ata_next_print_id(void) { return (unsigned int)atomic_inc_return(&ata_print_id); }

// With an error handler, the probe is a reset request handed to error handling, and the result is
// 0 whatever was found there. Only the path without one returns an error from the probe itself.
// The caller must be able to sleep.
int ata_port_probe(struct ata_port *ap) {
  if (!ap->ops->error_handler)
    return ata_bus_probe(ap);
  // The request and the port flags change together under the port lock, and the lock is dropped
  // before the wait, which sleeps.
  unsigned long flags = _spin_lock_irqsave(ap->lock);
  struct ata_eh_info *ehi = &ap->link.eh_info;
  ehi->probe_mask |= ATA_ALL_DEVICES;
  ehi->action |= ATA_EH_RESET;
  ehi->flags |= ATA_EHI_NO_AUTOPSY | ATA_EHI_QUIET;
  ap->pflags &= ~ATA_PFLAG_INITIALIZING;
  ap->pflags |= ATA_PFLAG_LOADING;
  ata_port_schedule_eh(ap);
  spin_unlock_irqrestore(ap->lock, flags);
  ata_port_wait_eh(ap);
  return 0;
}

void ata_port_probe_async(struct ata_port *ap) { ap->cookie = async_schedule(async_port_probe, ap); }

int ata_host_register(struct ata_host *host, const struct scsi_host_driver_ops *sht) {
  host->n_tags = ata_host_tag_count(sht->can_queue);
  if (!(host->flags & ATA_HOST_STARTED)) {
    dev_err(host->dev, "BUG: trying to register unstarted host\n");
    return -EINVAL;
  }
  // Ports the driver allocated but does not use go now.
  for (unsigned int i = host->n_ports; host->ports[i]; i++) {
    kfree(host->ports[i]->slave_link);
    kfree(host->ports[i]);
    host->ports[i] = nullptr;
  }
  for (unsigned int i = 0; i < host->n_ports; i++) {
    host->ports[i]->print_id = ata_next_print_id();
    host->ports[i]->local_port_no = i + 1;
  }
  int rc = 0;
  unsigned int added = 0;
  for (; added < host->n_ports; added++) {
    rc = ata_port_object_add(host->dev, host->ports[added]);
    if (rc)
      break;
  }
  if (!rc)
    rc = ata_scsi_hosts_create(host, sht);
  if (rc) {
    // On entry, added is the number of ports whose objects exist. If adding port 2 failed, ports 1
    // and 0 are deleted; if creating the SCSI hosts failed, all of them are.
    while (added--)
      ata_port_object_delete(host->ports[added]);
    return rc;
  }
  for (unsigned int i = 0; i < host->n_ports; i++) {
    struct ata_port *ap = host->ports[i];
    if ((ap->flags & ATA_FLAG_SATA) && ap->cbl == ATA_CBL_NONE)
      ap->cbl = ATA_CBL_SATA;
    sata_link_spd_init(&ap->link);
    if (ap->slave_link)
      sata_link_spd_init(ap->slave_link);
    if (port_is_dummy(ap)) {
      ata_port_info(ap, "DUMMY\n");
    } else {
      unsigned int mask = ata_pack_xfermask(ap->pio_mask, ap->mwdma_mask, ap->udma_mask);
      ata_port_info(ap, "%cATA max %s %s\n", (ap->flags & ATA_FLAG_SATA) ? 'S' : 'P', ata_mode_string(mask),
                    ap->link.eh_info.desc);
    }
    // The text was needed only for the line above; error handling later uses the same buffer and
    // must find it empty.
    ap->link.eh_info.desc[0] = 0;
    ap->link.eh_info.desc_len = 0;
  }
  // Probes start only after every port is set up, in index order, so that the cookies rise with
  // the port number. The function returns without waiting for them.
  for (unsigned int i = 0; i < host->n_ports; i++)
    ata_port_probe_async(host->ports[i]);
  return 0;
}

int ata_host_activate(struct ata_host *host, int irq, int (*irq_handler)(int, void *), unsigned long irq_flags,
                      const struct scsi_host_driver_ops *sht) {
  int rc = ata_host_start(host);
  if (rc)
    return rc;
  if (!irq) {
    // A polling driver has no interrupt to ask for.
    WARN_ON(irq_handler);
    return ata_host_register(host, sht);
  }
  char *name = devm_kasprintf(host->dev, GFP_KERNEL, "%s[%s]", host->dev->driver ? host->dev->driver->name : "ata",
                              dev_name(host->dev));
  if (!name)
    return -ENOMEM;
  // From here on the handler can run with host as its argument, before the ports are registered.
  rc = devm_request_threaded_irq(host->dev, (unsigned int)irq, irq_handler, nullptr, irq_flags, name, host);
  if (rc)
    return rc;
  for (unsigned int i = 0; i < host->n_ports; i++)
    ata_port_desc(host->ports[i], "irq %d", irq);
  rc = ata_host_register(host, sht);
  // Given back at once instead of at driver detach, so the handler is not called for a host that
  // failed to register.
  if (rc)
    devm_free_irq(host->dev, (unsigned int)irq, host);
  return rc;
}

void ata_host_detach(struct ata_host *host) {
  for (unsigned int i = 0; i < host->n_ports; i++) {
    struct ata_port *ap = host->ports[i];
    // The wait covers cookies below its argument, so the + 1 includes this port's own probe: for
    // cookie 7 it waits for everything below 8.
    async_synchronize_cookie(ap->cookie + 1);
    if (ap->ops->error_handler) {
      unsigned long flags = _spin_lock_irqsave(ap->lock);
      ap->pflags |= ATA_PFLAG_UNLOADING;
      ap->pflags &= ~ATA_PFLAG_INITIALIZING;
      ata_port_schedule_eh(ap);
      spin_unlock_irqrestore(ap->lock, flags);
      ata_port_wait_eh(ap);
      WARN_ON(!(ap->pflags & ATA_PFLAG_UNLOADED));
    }
    // Cancelled after error handling has finished. The sync variants also wait for a handler that
    // is already running, so neither work item touches the port while its SCSI host is removed.
    cancel_delayed_work_sync(&ap->hotplug_task);
    cancel_work_sync(&ap->scsi_rescan_task);
    if (ap->scsi_host)
      scsi_remove_host(ap->scsi_host);
    ata_port_object_delete(ap);
  }
}
