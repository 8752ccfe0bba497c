// Link resets for error handling: the standard steps before and after a
// reset, waiting until a device is ready, and the reset cycle: the hard
// reset preferred, up to four tries with growing deadlines, a cool-down
// between resets of one run, slower link speeds after failures, and a
// cross-check of the classes the reset found against the link's state.
#include "nolvo/ata.h"
#include "nolvo/jiffies.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"

namespace {

// Deadline of each try, in milliseconds.
constexpr unsigned long reset_timeouts_ms[] = {10000, 10000, 35000, 5000};
// Must equal the number of entries in reset_timeouts_ms, because the index into that table is
// checked against this constant and not against the array size.
constexpr unsigned int MAX_RESET_TRIES = 4;
constexpr unsigned int PRERESET_MS = 10000;
// Counted in ata_eh_reset from the last_reset stamp, which is set when a reset starts and again
// when the whole cycle succeeds.
constexpr unsigned int RESET_COOL_DOWN_MS = 5000;
constexpr unsigned int WAIT_AFTER_RESET_MS = 150;

// A link that has SATA registers reports whether a device is there; a
// link whose SStatus cannot be read is neither online nor offline.
bool link_offline_one(struct ata_link *link) {
  u32 sstatus;
  // The low four bits tell the state of the link, and 3 means that a device is present and
  // communication is established. A status of 0x123 is therefore online.
  return sata_scr_read(link, SCR_STATUS, &sstatus) == 0 && (sstatus & 0xf) != 0x3;
}
bool link_online_one(struct ata_link *link) {
  u32 sstatus;
  return sata_scr_read(link, SCR_STATUS, &sstatus) == 0 && (sstatus & 0xf) == 0x3;
}

// The link a device sits on: device 1 of a port with a slave link is on it.
struct ata_link *phys_link(struct ata_device *dev) {
  struct ata_port *ap = dev->link->ap;
  if (!ap->slave_link)
    return dev->link;
  // Callers may hold a device that hangs off the host link in the data structures, while its
  // physical signals belong to the slave link.
  return dev->dev_index ? ap->slave_link : &ap->link;
}

bool phys_online(struct ata_device *dev) { return link_online_one(phys_link(dev)); }

using reset_fn = int (*)(struct ata_link *, unsigned int *, unsigned long);

// Setting the classes to unknown first lets the caller tell a class that the reset reported from
// one left over from an earlier try.
int reset_call(struct ata_link *link, reset_fn reset, unsigned int *classes, unsigned long deadline, bool clear) {
  if (clear)
    for (unsigned int i = 0; i < ATA_MAX_DEVICES; i++)
      classes[i] = ATA_DEV_UNKNOWN;
  return reset(link, classes, deadline);
}

// Removes the request from eh_info, the record that other contexts add to under the port lock. A
// request that arrives after this point is a new one and is not lost when the current action ends.
void action_begin(struct ata_link *link, unsigned int action) {
  struct ata_port *ap = link->ap;
  unsigned long flags = _spin_lock_irqsave(ap->lock);
  link->eh_info.action &= ~action;
  for (unsigned int i = 0; i < ATA_MAX_DEVICES; i++)
    link->eh_info.dev_action[i] &= ~action;
  if (!(link->eh_context_info.flags & ATA_EHI_QUIET) && link != ap->slave_link)
    ap->pflags |= ATA_PFLAG_RECOVERED;
  spin_unlock_irqrestore(ap->lock, flags);
}

// Counterpart of action_begin for the error handler's own copy in eh_context_info, which is
// changed here without the lock.
void action_end(struct ata_link *link, unsigned int action) {
  link->eh_context_info.action &= ~action;
  for (unsigned int i = 0; i < ATA_MAX_DEVICES; i++)
    link->eh_context_info.dev_action[i] &= ~action;
}

void record_spd(struct ata_link *link) {
  u32 sstatus;
  if (link && sata_scr_read(link, SCR_STATUS, &sstatus) == 0)
    link->sata_spd = (sstatus >> 4) & 0xf;
}

}  // namespace

// Forgets the transfer modes negotiated before the reset, and lets a driver with set_piomode
// program the controller to match.
void ata_link_reset_xfer_modes(struct ata_port *ap, struct ata_link *link) {
  struct ata_device *dev = nullptr;
  while ((dev = ata_dev_next(dev, link, ATA_DITER_ALL))) {
    dev->pio_mode = 0x08;
    dev->dma_mode = 0xff;
    if (ap->ops->set_piomode)
      ap->ops->set_piomode(ap, dev);
  }
}

// Looks at the physical link of the device, so the two devices of a port with a slave link can
// give different answers.
bool ata_dev_phys_offline(struct ata_device *dev) { return link_offline_one(phys_link(dev)); }

// The host link counts as online when its slave link is.
bool ata_link_online(struct ata_link *link) {
  if (link_online_one(link))
    return true;
  struct ata_link *slave = link->ap->slave_link;
  return slave && link == &link->ap->link && link_online_one(slave);
}

// Not the inverse of ata_link_online: both return false when the status cannot be read. A host
// link with a slave counts as offline only when both are.
bool ata_link_offline(struct ata_link *link) {
  if (!link_offline_one(link))
    return false;
  struct ata_link *slave = link->ap->slave_link;
  return !slave || link != &link->ap->link || link_offline_one(slave);
}

// Signals through ehc->action rather than through its result, which is 0 on every path.
// ata_eh_reset reads the remaining action bits to decide whether there is still something to
// reset.
int ata_std_prereset(struct ata_link *link, unsigned long deadline) {
  struct ata_port *ap = link->ap;
  struct ata_eh_info *ehc = &link->eh_context_info;
  // A hard reset brings the link up by itself, so resuming it first would only cost time.
  if (ehc->action & ATA_EH_HARDRESET)
    return 0;
  if (ap->flags & ATA_FLAG_SATA) {
    const unsigned long *timing =
        (ehc->flags & ATA_EHI_HOTPLUGGED) ? sata_deb_timing_hotplug : sata_deb_timing_normal;
    int rc = sata_link_resume(link, timing, deadline);
    if (rc && rc != -EOPNOTSUPP)
      ata_link_warn(link, "failed to resume link for reset (errno=%d)\n", rc);
  }
  // Nothing to soft-reset behind a link that is down.
  if (link_offline_one(link))
    ehc->action &= ~ATA_EH_SOFTRESET;
  return 0;
}

// Also runs for links without SATA registers; the failed status read then ends it with nothing
// printed.
void ata_std_postreset(struct ata_link *link, unsigned int *) {
  u32 serror, sstatus, scontrol = 0;
  if (sata_scr_read(link, SCR_ERROR, &serror) == 0)
    sata_scr_write(link, SCR_ERROR, serror);
  if (sata_scr_read(link, SCR_STATUS, &sstatus))
    return;
  sata_scr_read(link, SCR_CONTROL, &scontrol);
  if (link_online_one(link))
    ata_link_printk(link, KERN_INFO, "SATA link up %s (SStatus %X SControl %X)\n",
                    sata_spd_name((sstatus >> 4) & 0xf), sstatus, scontrol);
  else
    ata_link_printk(link, KERN_INFO, "SATA link down (SStatus %X SControl %X)\n", sstatus, scontrol);
}

// Polls every 50 ms. check_ready returns a positive value when ready, 0 to keep waiting, or a
// negative error. Errors other than -ENODEV end the wait at once, and running past the deadline
// gives -EBUSY.
int ata_link_wait_ready(struct ata_link *link, unsigned long deadline, int (*check_ready)(struct ata_link *link)) {
  struct ata_port *ap = link->ap;
  unsigned long start = jiffies;
  unsigned int grace_ms = (ap->host->flags & ATA_HOST_PARALLEL_SCAN) ? 2000 : 800;
  // Limits how long a missing device is tolerated on a link of unknown state: 2 s on hosts that
  // scan in parallel, otherwise 800 ms. A link that reads as online is given the full deadline
  // instead.
  unsigned long nodev_deadline = start + __msecs_to_jiffies(grace_ms);
  if (time_after(nodev_deadline, deadline))
    nodev_deadline = deadline;
  bool warned = false;
  for (;;) {
    // Sampled before the check, so a device that becomes ready just as time runs out is still
    // accepted.
    unsigned long now = jiffies;
    int ready = check_ready(link);
    if (ready > 0)
      return 0;
    // A device may take a while to show up on a link that is (or may
    // still come) up.
    if (ready == -ENODEV) {
      bool keep = ata_link_online(link) ||
                  ((ap->flags & ATA_FLAG_SATA) && !ata_link_offline(link) && time_before(now, nodev_deadline));
      if (!keep)
        return ready;
    } else if (ready) {
      return ready;
    }
    if (time_after(now, deadline))
      return -EBUSY;
    // Warns once, after 5 s, and only if more than 3 s remain; otherwise the result will come soon
    // enough.
    if (!warned && time_after(now, start + 5 * HZ) && time_after(deadline, now + 3 * HZ)) {
      ata_link_warn(link, "link is slow to respond, please be patient (ready=%d)\n", ready);
      warned = true;
    }
    ata_msleep(ap, 50);
  }
}

// The pause comes before the first look at the device, whose status need not be valid immediately
// after a reset. It counts against the caller's deadline.
int ata_wait_after_reset(struct ata_link *link, unsigned long deadline, int (*check_ready)(struct ata_link *link)) {
  ata_msleep(link->ap, WAIT_AFTER_RESET_MS);
  return ata_link_wait_ready(link, deadline, check_ready);
}

// Returns 0 with the result in link->eh_work.classes, also when no device was found. A reset
// method returns 0 when done or -EAGAIN to ask for a follow-up soft reset; other errors lead to
// the retry logic at the end. When there is a slave link, it is handled in this same call.
int ata_eh_reset(struct ata_link *link, unsigned int classify, int (*prereset)(struct ata_link *, unsigned long),
                 reset_fn softreset, reset_fn hardreset, void (*postreset)(struct ata_link *, unsigned int *)) {
  struct ata_port *ap = link->ap;
  struct ata_link *slave = ap->slave_link;
  struct ata_eh_info *ehc = &link->eh_context_info;
  struct ata_eh_info *sehc = slave ? &slave->eh_context_info : nullptr;
  unsigned int *classes = link->eh_work.classes;
  unsigned int sclasses[ATA_MAX_DEVICES] = {ATA_DEV_UNKNOWN, ATA_DEV_UNKNOWN};
  // tries counts the tries already begun, including the current one, so tries == max_tries means
  // that none is left.
  unsigned int max_tries = (link->flags & ATA_LFLAG_RST_ONCE) ? 1 : MAX_RESET_TRIES, tries = 0;
  bool quiet = ehc->flags & ATA_EHI_QUIET;
  unsigned int lflags = link->flags;
  unsigned long deadline = 0;
  // Names the link whose failure is reported and, on -EPIPE, slowed down; it is set again at each
  // failure.
  struct ata_link *failed_link = link;
  reset_fn reset = nullptr;
  int rc = 0;
  if (link->flags & ATA_LFLAG_NO_HRST)
    hardreset = nullptr;
  if (link->flags & ATA_LFLAG_NO_SRST)
    softreset = nullptr;
  // Resets of one run keep a distance.
  if (ehc->flags & ATA_EHI_DID_RESET) {
    unsigned long earliest = link->eh_work.last_reset + __msecs_to_jiffies(RESET_COOL_DOWN_MS);
    if (time_before(jiffies, earliest))
      ata_msleep(ap, jiffies_to_msecs(earliest - jiffies));
  }
  unsigned long flags = _spin_lock_irqsave(ap->lock);
  ap->pflags |= ATA_PFLAG_RESETTING;
  spin_unlock_irqrestore(ap->lock, flags);
  action_begin(link, ATA_EH_RESET);
  struct ata_device *dev = nullptr;
  ata_link_reset_xfer_modes(ap, link);
  // Exactly one kind of reset is requested, whatever error handling asked for. The prereset step
  // may then withdraw or change that request.
  ehc->action &= ~ATA_EH_RESET;
  if (hardreset)
    ehc->action |= ATA_EH_HARDRESET;
  else if (softreset)
    ehc->action |= ATA_EH_SOFTRESET;
  if (prereset) {
    unsigned long pre_deadline = jiffies + __msecs_to_jiffies(PRERESET_MS);
    if (slave) {
      sehc->action &= ~ATA_EH_RESET;
      // The slave starts with the same request as the host link, so its prereset step makes the
      // same choices.
      sehc->action |= ehc->action & ATA_EH_RESET;
    }
    rc = prereset(link, pre_deadline);
    if (slave && (rc == 0 || rc == -ENOENT)) {
      int tmp = prereset(slave, pre_deadline);
      // A disabled slave does not override the host link's result, while a usable slave turns the
      // host link's -ENOENT into 0. Only when both report -ENOENT is the port treated as disabled.
      if (tmp != -ENOENT)
        rc = tmp;
      // A reset is still done if either link wants one.
      ehc->action |= sehc->action;
    }
    if (rc == -ENOENT) {
      ata_link_printk(link, KERN_DEBUG, "port disabled--ignoring\n");
      ehc->action &= ~ATA_EH_RESET;
      for (unsigned int i = 0; i < ATA_MAX_DEVICES; i++)
        classes[i] = ATA_DEV_NONE;
      rc = 0;
      goto out;
    }
    if (rc) {
      ata_link_err(link, "prereset failed (errno=%d)\n", rc);
      goto out;
    }
    // Without any reset method the action bits are empty from the start, and that case must go on
    // to the branch that assumes a device class.
    if ((hardreset || softreset) && !(ehc->action & ATA_EH_RESET)) {
      // The step before found nothing to reset.
      for (unsigned int i = 0; i < ATA_MAX_DEVICES; i++)
        classes[i] = ATA_DEV_NONE;
      if (ap->pflags & ATA_PFLAG_FROZEN)
        ata_port_thaw(ap);
      rc = 0;
      goto out;
    }
  }
  if (ehc->action & ATA_EH_HARDRESET)
    reset = hardreset;
  else if (ehc->action & ATA_EH_SOFTRESET)
    reset = softreset;
// A retry starts here and does not repeat the prereset step.
retry:
  // Keeps events caused by the reset itself from being handled as new errors. Every try freezes
  // again, because a failure after the thaw below also comes back here.
  ata_eh_freeze_port(ap);
  // The four tries get 10, 10, 35 and 5 seconds. A link limited to one try has only the first 10.
  deadline = jiffies + __msecs_to_jiffies((unsigned int)reset_timeouts_ms[tries < MAX_RESET_TRIES ? tries : 3]);
  tries++;
  if (reset) {
    bool hard = reset == hardreset;
    if (!quiet)
      ata_link_printk(link, KERN_INFO, "%s resetting link\n", hard ? "hard" : "soft");
    link->eh_work.last_reset = jiffies;
    ehc->flags |= hard ? ATA_EHI_DID_HARDRESET : ATA_EHI_DID_SOFTRESET;
    rc = reset_call(link, reset, classes, deadline, true);
    // -EAGAIN is not a failure here: the link was reset, but the device class is not known yet.
    if (rc && rc != -EAGAIN) {
      failed_link = link;
      goto fail;
    }
    // Only a hard reset is done on each link separately; the soft reset is issued through the host
    // link alone.
    if (slave && hard) {
      if (!quiet)
        ata_link_printk(slave, KERN_INFO, "hard resetting link\n");
      action_begin(slave, ATA_EH_RESET);
      int tmp = reset_call(slave, reset, sclasses, deadline, false);
      // The slave cannot be soft-reset by itself, so its request is passed on as a follow-up on
      // the host link.
      if (tmp == -EAGAIN) {
        rc = -EAGAIN;
      } else if (tmp) {
        rc = tmp;
        failed_link = slave;
        goto fail;
      }
    }
    // A hard reset may need a soft reset to learn the class.
    if (hard && rc == -EAGAIN && !(link->flags & ATA_LFLAG_NO_SRST) && !ata_link_offline(link)) {
      if (!softreset) {
        ata_link_err(link, "follow-up softreset required but no softreset available\n");
        rc = -EINVAL;
        failed_link = link;
        goto fail;
      }
      action_begin(link, ATA_EH_RESET);
      rc = reset_call(link, softreset, classes, deadline, true);
      if (rc) {
        failed_link = link;
        goto fail;
      }
    }
    // Drops an -EAGAIN whose follow-up was ruled out by the link flags or by an offline link; the
    // cross-check below deals with classes that are still unknown.
    rc = 0;
  } else {
    if (!quiet)
      ata_link_printk(link, KERN_INFO, "no reset method available, skipping reset\n");
    // Changes the local copy only, so the assumption does not outlast this call.
    if (!(lflags & (ATA_LFLAG_ASSUME_ATA | ATA_LFLAG_ASSUME_SEMB)))
      lflags |= ATA_LFLAG_ASSUME_ATA;
  }
  if (slave)
    classes[1] = sclasses[0];
  dev = nullptr;
  while ((dev = ata_dev_next(dev, link, ATA_DITER_ALL))) {
    dev->pio_mode = 0x08;
    // A reset wakes a sleeping drive, so the flag no longer describes it.
    dev->flags &= ~(unsigned long)ATA_DFLAG_SLEEPING;
    // An assumed class is given only where a device may be present; a device on an offline link
    // keeps what it has until the cross-check.
    if (ata_dev_phys_offline(dev))
      continue;
    if (lflags & ATA_LFLAG_ASSUME_ATA)
      classes[dev->dev_index] = ATA_DEV_ATA;
    else if (lflags & ATA_LFLAG_ASSUME_SEMB)
      classes[dev->dev_index] = ATA_DEV_SEMB_UNSUP;
  }
  record_spd(link);
  if (slave)
    record_spd(slave);
  ata_port_thaw(ap);
  if (postreset) {
    postreset(link, classes);
    if (slave)
      postreset(slave, sclasses);
  }
  // Drops whatever was recorded while the reset ran, together with the pending flag, so that the
  // reset does not trigger another round of error handling. A device that came or went meanwhile
  // is still noticed, because the cross-check below reads the links anew.
  flags = _spin_lock_irqsave(ap->lock);
  memset(&link->eh_info, 0, sizeof(link->eh_info));
  if (slave)
    memset(&slave->eh_info, 0, sizeof(slave->eh_info));
  ap->pflags &= ~ATA_PFLAG_EH_PENDING;
  spin_unlock_irqrestore(ap->lock, flags);
  // The port may have been frozen again since the first thaw.
  if (ap->pflags & ATA_PFLAG_FROZEN)
    ata_port_thaw(ap);
  {
    unsigned int nr_unknown = 0;
    dev = nullptr;
    while ((dev = ata_dev_next(dev, link, ATA_DITER_ALL))) {
      unsigned int *c = &classes[dev->dev_index];
      // Only an online link with an unknown class counts towards a retry, since a device is known
      // to be there. An offline link always gives none, and an unreadable state turns unknown into
      // none without a retry.
      if (phys_online(dev)) {
        if (*c == ATA_DEV_UNKNOWN) {
          ata_dev_printk(dev, KERN_DEBUG, "link online but device misclassified\n");
          *c = ATA_DEV_NONE;
          nr_unknown++;
        }
      } else if (ata_dev_phys_offline(dev)) {
        if (ata_class_enabled(*c))
          ata_dev_printk(dev, KERN_DEBUG, "link offline, clearing class %d to NONE\n", (int)*c);
        *c = ATA_DEV_NONE;
      } else if (*c == ATA_DEV_UNKNOWN) {
        ata_dev_printk(dev, KERN_DEBUG, "link status unknown, clearing UNKNOWN to NONE\n");
        *c = ATA_DEV_NONE;
      }
    }
    // With four tries, a misclassified device causes a retry after tries 1 to 3. After the fourth,
    // or when classify is 0, the call succeeds and the device is reported as none.
    if (classify && nr_unknown) {
      if (tries < max_tries) {
        ata_link_warn(link, "link online but %u devices misclassified, retrying\n", nr_unknown);
        failed_link = link;
        rc = -EAGAIN;
        goto fail;
      }
      ata_link_warn(link, "link online but %u devices misclassified, device detection might fail\n", nr_unknown);
    }
  }
  action_end(link, ATA_EH_RESET);
  if (slave)
    action_end(slave, ATA_EH_RESET);
  // Moves the stamp from the start of the reset to its end, so the next cool-down is counted from
  // here.
  link->eh_work.last_reset = jiffies;
  ehc->action |= ATA_EH_REVALIDATE;
  // Makes the power policy recorded before the reset count as not applied.
  link->lpm_policy = ATA_LPM_UNKNOWN;
  rc = 0;
// Every exit passes here, successful or not, so the resetting flag cannot stay set. The hotplug
// mark is dropped because it stood for this run's debounce timing only.
out:
  ehc->flags &= ~ATA_EHI_HOTPLUGGED;
  if (slave)
    sehc->flags &= ~ATA_EHI_HOTPLUGGED;
  flags = _spin_lock_irqsave(ap->lock);
  ap->pflags &= ~ATA_PFLAG_RESETTING;
  spin_unlock_irqrestore(ap->lock, flags);
  return rc;
fail:
  if (tries >= max_tries) {
    // A later link event can start error handling again.
    ata_port_thaw(ap);
    goto out;
  }
  {
    unsigned long now = jiffies;
    // A try that fails early waits out the rest of its deadline, which gives a slow device time to
    // recover: failing after 2.8 s of 10 leaves 7.2 s, printed as 8. A try that used up its time
    // goes on at once.
    if (time_before(now, deadline)) {
      unsigned long delta = deadline - now;
      ata_link_warn(failed_link, "reset failed (errno=%d), retrying in %u secs\n", rc,
                    (unsigned int)((jiffies_to_msecs(delta) + 999) / 1000));
      ata_msleep(ap, jiffies_to_msecs(delta));
    }
  }
  // Passed to the caller instead of being retried here, with the port thawed first so that it is
  // usable.
  if (rc == -ERESTART) {
    ata_port_thaw(ap);
    goto out;
  }
  // Only one try is left, so both links are slowed for it: with four tries this happens after the
  // third. Before that, only -EPIPE slows a link, and only the one that failed.
  if (tries == max_tries - 1) {
    sata_link_slow_down(link, 0);
    if (slave)
      sata_link_slow_down(slave, 0);
  } else if (rc == -EPIPE) {
    sata_link_slow_down(failed_link, 0);
  }
  // If the follow-up soft reset or any other step failed, the next try begins with the hard reset
  // again.
  if (hardreset)
    reset = hardreset;
  goto retry;
}
