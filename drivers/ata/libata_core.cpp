// The ATA library's host life cycle: allocation of hosts, ports, links and
// device slots, resolution of the port operation tables, port start, the
// iteration helpers and the cable answers.
#include "nolvo/ata.h"
#include "nolvo/ata_sff.h"
#include "nolvo/bug.h"
#include "nolvo/hrtimer.h"
#include "nolvo/printk.h"
#include "nolvo/scsi.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"

namespace {

// A dummy port has nothing to handle.
void ata_eh_noop(struct ata_port *) {}

unsigned int ata_dummy_qc_issue(struct ata_queued_cmd *) { return AC_ERR_SYSTEM; }

void *slot_at(const struct ata_port_operations *ops, unsigned int i) {
  void *p;
  memcpy(&p, reinterpret_cast<const char *>(ops) + i * sizeof(void *), sizeof(p));
  return p;
}

void set_slot(struct ata_port_operations *ops, unsigned int i, void *p) {
  memcpy(reinterpret_cast<char *>(ops) + i * sizeof(void *), &p, sizeof(p));
}

void ata_link_init(struct ata_port *ap, struct ata_link *link, int pmp) {
  // Everything before the device slots is cleared; the slots keep only
  // their owner and index.
  memset(link, 0, sizeof(*link));
  link->ap = ap;
  link->pmp = pmp;
  link->active_tag = ATA_TAG_POISON;
  link->hw_sata_spd_limit = ~0u;
  for (unsigned int i = 0; i < ATA_MAX_DEVICES; i++) {
    struct ata_device *dev = &link->device[i];
    dev->link = link;
    dev->dev_index = i;
    dev->pio_mask = dev->mwdma_mask = dev->udma_mask = ~0u;
  }
}

void ata_host_release_ports(struct ata_host *host) {
  for (unsigned int i = 0; i < host->n_ports; i++) {
    struct ata_port *ap = host->ports[i];
    if (!ap)
      continue;
    // Nothing of error handling may run on a port that is gone.
    del_timer(&ap->fastdrain_timer);
    cancel_delayed_work_sync(&ap->hotplug_task);
    cancel_work_sync(&ap->scsi_rescan_task);
    kfree(ap->slave_link);
    kfree(ap);
    host->ports[i] = nullptr;
  }
}

// Managed release of a host: the ports' SCSI hosts and then the device's
// reference go.
void ata_devres_release(void *data) {
  struct ata_host *host = static_cast<struct ata_host *>(data);
  for (unsigned int i = 0; i < host->n_ports; i++) {
    struct ata_port *ap = host->ports[i];
    if (ap && ap->scsi_host) {
      scsi_host_put(ap->scsi_host);
      ap->scsi_host = nullptr;
    }
  }
  ata_host_put(host);
}

// Managed stop of the ports and the host, registered at start.
void ata_host_stop(void *data) {
  struct ata_host *host = static_cast<struct ata_host *>(data);
  for (unsigned int i = 0; i < host->n_ports; i++) {
    struct ata_port *ap = host->ports[i];
    if (ap && ap->ops && ap->ops->port_stop)
      ap->ops->port_stop(ap);
  }
  if (host->ops && host->ops->host_stop)
    host->ops->host_stop(host);
}

}  // namespace

struct ata_port *ata_port_alloc(struct ata_host *host) {
  struct ata_port *ap = static_cast<struct ata_port *>(kzalloc(sizeof(*ap), GFP_KERNEL));
  if (!ap)
    return nullptr;
  ap->pflags = ATA_PFLAG_INITIALIZING | ATA_PFLAG_FROZEN;
  ap->lock = &host->lock;
  ap->print_id = ~0u;
  ap->local_port_no = ~0u;
  ap->host = host;
  ap->dev = host->dev;
  ap->msg_enable = 0x89;
  mutex_init(&ap->scsi_scan_mutex);
  ap->cbl = ATA_CBL_NONE;
  ata_link_init(ap, &ap->link, 0);
  for (unsigned int i = 0; i <= ATA_TAG_INTERNAL; i++)
    ap->qcmd[i].tag = ATA_TAG_POISON;
  ata_sff_port_setup(ap);
  ata_eh_port_init(ap);
  return ap;
}

unsigned int ata_noop_qc_prep(struct ata_queued_cmd *) { return 0; }

struct ata_port_operations ata_base_port_ops = {
    .prereset = ata_std_prereset,
    .postreset = ata_std_postreset,
    .error_handler = ata_std_error_handler,
    .sched_eh = ata_std_sched_eh,
    .end_eh = ata_std_end_eh,
};

struct ata_port_operations sata_port_ops = {
    .qc_defer = ata_std_qc_defer,
    .hardreset = sata_std_hardreset,
    .inherits = &ata_base_port_ops,
};

struct ata_port_operations ata_dummy_port_ops = {
    .qc_prep = ata_noop_qc_prep,
    .qc_issue = ata_dummy_qc_issue,
    .error_handler = ata_eh_noop,
    .sched_eh = ata_std_sched_eh,
    .end_eh = ata_std_end_eh,
};

const struct ata_port_info ata_dummy_port_info = {
    .port_ops = &ata_dummy_port_ops,
};

int ata_cable_40wire(struct ata_port *) { return ATA_CBL_PATA40; }
int ata_cable_80wire(struct ata_port *) { return ATA_CBL_PATA80; }
int ata_cable_unknown(struct ata_port *) { return ATA_CBL_PATA_UNK; }
int ata_cable_ignore(struct ata_port *) { return ATA_CBL_PATA_IGN; }
int ata_cable_sata(struct ata_port *) { return ATA_CBL_SATA; }

void ata_finalize_port_ops(struct ata_port_operations *ops) {
  if (!ops || !ops->inherits)
    return;
  for (const struct ata_port_operations *cur = ops->inherits; cur; cur = cur->inherits)
    for (unsigned int i = 0; i < ATA_PORT_OPS_SLOTS; i++)
      if (!slot_at(ops, i))
        set_slot(ops, i, slot_at(cur, i));
  for (unsigned int i = 0; i < ATA_PORT_OPS_SLOTS; i++)
    if (reinterpret_cast<unsigned long>(slot_at(ops, i)) == ATA_OP_NULL_VALUE)
      set_slot(ops, i, nullptr);
  ops->inherits = nullptr;
}

void ata_host_init(struct ata_host *host, struct device *dev, struct ata_port_operations *ops) {
  spin_lock_init(&host->lock);
  mutex_init(&host->eh_mutex);
  host->n_tags = ATA_MAX_QUEUE;
  host->dev = dev;
  host->ops = ops;
  host->refcount = 1;
}

void ata_host_get(struct ata_host *host) { host->refcount++; }

void ata_host_put(struct ata_host *host) {
  if (--host->refcount > 0)
    return;
  ata_host_release_ports(host);
  kfree(host);
}

struct ata_host *ata_host_alloc(struct device *dev, int max_ports) {
  if (max_ports <= 0)
    return nullptr;
  size_t sz = sizeof(struct ata_host) + (size_t)(max_ports + 1) * sizeof(void *);
  struct ata_host *host = static_cast<struct ata_host *>(kzalloc(sz, GFP_KERNEL));
  if (!host)
    return nullptr;
  void *group = devres_open_group(dev, nullptr, GFP_KERNEL);
  if (!group) {
    kfree(host);
    return nullptr;
  }
  if (devm_add_action(dev, ata_devres_release, host)) {
    devres_release_group(dev, group);
    kfree(host);
    return nullptr;
  }
  dev_set_drvdata(dev, host);
  ata_host_init(host, dev, nullptr);
  host->n_ports = (unsigned int)max_ports;
  for (int i = 0; i < max_ports; i++) {
    struct ata_port *ap = ata_port_alloc(host);
    if (!ap) {
      // The release action drops the only reference and frees the ports;
      // the device keeps no pointer to the freed host.
      devres_release_group(dev, group);
      dev_set_drvdata(dev, nullptr);
      return nullptr;
    }
    ap->port_no = (unsigned int)i;
    host->ports[i] = ap;
  }
  devres_remove_group(dev, group);
  return host;
}

struct ata_host *ata_host_alloc_pinfo(struct device *dev, const struct ata_port_info *const *ppi, int n_ports) {
  struct ata_host *host = ata_host_alloc(dev, n_ports);
  if (!host)
    return nullptr;
  const struct ata_port_info *pi = &ata_dummy_port_info;
  // One entry per port; a null entry repeats the description before it.
  for (unsigned int i = 0; i < host->n_ports; i++) {
    struct ata_port *ap = host->ports[i];
    if (ppi[i])
      pi = ppi[i];
    ap->pio_mask = pi->pio_mask;
    ap->mwdma_mask = pi->mwdma_mask;
    ap->udma_mask = pi->udma_mask;
    ap->flags |= pi->flags;
    ap->link.flags |= (unsigned int)pi->link_flags;
    ap->ops = pi->port_ops;
    if (!host->ops && pi->port_ops != &ata_dummy_port_ops)
      host->ops = pi->port_ops;
  }
  return host;
}

int ata_host_start(struct ata_host *host) {
  if (host->flags & ATA_HOST_STARTED)
    return 0;
  ata_finalize_port_ops(host->ops);
  bool have_stop = false;
  for (unsigned int i = 0; i < host->n_ports; i++) {
    struct ata_port *ap = host->ports[i];
    ata_finalize_port_ops(ap->ops);
    if (!host->ops && ap->ops != &ata_dummy_port_ops)
      host->ops = ap->ops;
    if (ap->ops && ap->ops->port_stop)
      have_stop = true;
  }
  bool managed = (host->ops && host->ops->host_stop) || have_stop;
  for (unsigned int i = 0; i < host->n_ports; i++) {
    struct ata_port *ap = host->ports[i];
    int rc = 0;
    if (ap->ops && ap->ops->port_start)
      rc = ap->ops->port_start(ap);
    if (rc) {
      if (rc != -ENODEV)
        dev_err(host->dev, "failed to start port %d (errno=%d)\n", (int)i, rc);
      while (i-- > 0) {
        struct ata_port *p = host->ports[i];
        if (p->ops && p->ops->port_stop)
          p->ops->port_stop(p);
      }
      return rc;
    }
    // Nothing reaches the port's interrupt path until its first reset.
    ata_eh_freeze_port(ap);
  }
  if (managed) {
    int rc = devm_add_action(host->dev, ata_host_stop, host);
    if (rc) {
      ata_host_stop(host);
      return rc;
    }
  }
  host->flags |= ATA_HOST_STARTED;
  return 0;
}

unsigned int ata_host_tag_count(int can_queue) {
  if (can_queue < 1)
    return 1;
  if (can_queue > (int)ATA_MAX_QUEUE)
    return ATA_MAX_QUEUE;
  return (unsigned int)can_queue;
}

int ata_slave_link_init(struct ata_port *ap) {
  BUG_ON(ap->slave_link);
  BUG_ON(ap->flags & ATA_FLAG_PMP);
  struct ata_link *link = static_cast<struct ata_link *>(kzalloc(sizeof(*link), GFP_KERNEL));
  if (!link)
    return -ENOMEM;
  ata_link_init(ap, link, 1);
  ap->slave_link = link;
  return 0;
}

struct ata_link *ata_link_next(struct ata_link *link, struct ata_port *ap, enum ata_link_iter_mode mode) {
  BUG_ON(mode != ATA_LITER_EDGE && mode != ATA_LITER_HOST_FIRST && mode != ATA_LITER_PMP_FIRST);
  if (!link)
    return &ap->link;
  if (link == &ap->link && mode != ATA_LITER_EDGE)
    return ap->slave_link;
  return nullptr;
}

struct ata_device *ata_dev_next(struct ata_device *dev, struct ata_link *link, enum ata_dev_iter_mode mode) {
  BUG_ON(mode > ATA_DITER_ALL_REVERSE);
  int max = (ata_is_host_link(link) && (link->ap->flags & ATA_FLAG_SLAVE_POSS)) ? 2 : 1;
  bool reverse = mode == ATA_DITER_ENABLED_REVERSE || mode == ATA_DITER_ALL_REVERSE;
  bool all = mode == ATA_DITER_ALL || mode == ATA_DITER_ALL_REVERSE;
  int idx = dev ? (int)dev->dev_index : (reverse ? max : -1);
  for (;;) {
    idx += reverse ? -1 : 1;
    if (idx < 0 || idx >= max)
      return nullptr;
    struct ata_device *d = &link->device[idx];
    if (all || ata_dev_enabled(d))
      return d;
  }
}

struct ata_device *ata_dev_pair(struct ata_device *adev) {
  struct ata_link *link = adev->link;
  struct ata_device *pair = &link->device[1 - adev->dev_index];
  return ata_dev_enabled(pair) ? pair : nullptr;
}

void ata_port_printk(const struct ata_port *ap, const char *level, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  struct va_format vaf = {fmt, &args};
  printk("%sata%u: %pV", level, ap->print_id, &vaf);
  va_end(args);
}

void ata_link_printk(const struct ata_link *link, const char *level, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  struct va_format vaf = {fmt, &args};
  if (link->ap->slave_link)
    printk("%sata%u.%02u: %pV", level, link->ap->print_id, (unsigned int)link->pmp, &vaf);
  else
    printk("%sata%u: %pV", level, link->ap->print_id, &vaf);
  va_end(args);
}

void ata_dev_printk(const struct ata_device *dev, const char *level, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  struct va_format vaf = {fmt, &args};
  printk("%sata%u.%02u: %pV", level, dev->link->ap->print_id, (unsigned int)(dev->link->pmp + (int)dev->dev_index),
         &vaf);
  va_end(args);
}

void ata_msleep(struct ata_port *ap, unsigned int msecs) {
  // The error handler of another port of the host may run meanwhile.
  bool owns = ap && ap->host && ap->host->eh_owner == current_task;
  if (owns)
    ata_eh_unlock(ap);
  if (msecs < 20)
    usleep_range(msecs * 1000ul, msecs * 1000ul + 50);
  else
    msleep(msecs);
  if (owns)
    ata_eh_lock(ap);
}

unsigned int ata_pack_xfermask(unsigned int pio_mask, unsigned int mwdma_mask, unsigned int udma_mask) {
  return (pio_mask & 0x7f) | ((mwdma_mask << 7) & 0xf80) | ((udma_mask << 12) & 0xff000);
}

const char *ata_mode_string(unsigned int xfer_mask) {
  static const char *const names[] = {
      "PIO0",    "PIO1",    "PIO2",    "PIO3",    "PIO4",    "PIO5",     "PIO6",     "MWDMA0", "MWDMA1", "MWDMA2",
      "MWDMA3",  "MWDMA4",  "UDMA/16", "UDMA/25", "UDMA/33", "UDMA/44",  "UDMA/66",  "UDMA/100", "UDMA/133", "UDMA7",
  };
  int highest = -1;
  for (int i = 31; i >= 0; i--)
    if (xfer_mask & (1u << i)) {
      highest = i;
      break;
    }
  if (highest < 0 || highest >= (int)(sizeof(names) / sizeof(names[0])))
    return "<n/a>";
  return names[highest];
}
