// Speed-down: each error error handling attributes to a device goes into
// the device's error ring; repeated errors of the same kind within five or
// ten minutes switch NCQ off, lower the link speed or the transfer mode,
// or fall back to PIO.
#include "nolvo/ata.h"
#include "nolvo/jiffies.h"
#include "nolvo/printk.h"
#include "nolvo/string.h"

namespace {

// Error categories of a ring entry; the dubious ones come from a time the
// transfer mode was not yet proven.
enum : int {
  ECAT_NONE = 0,
  ECAT_ATA_BUS = 1,
  ECAT_TOUT_HSM = 2,
  ECAT_UNK_DEV = 3,
  ECAT_DUBIOUS_BASE = 4,
  ECAT_DUBIOUS_ATA_BUS = 5,
  ECAT_DUBIOUS_TOUT_HSM = 6,
  ECAT_DUBIOUS_UNK_DEV = 7,
  ECAT_NR = 8,
};

// Verdict bits.
enum : unsigned int {
  SPDN_NCQ_OFF = 0x1,
  SPDN_SPEED_DOWN = 0x2,
  SPDN_FALLBACK_TO_PIO = 0x4,
  SPDN_KEEP_ERRORS = 0x8,
};

// Returns 0 for an error that is not counted. The caller carries xfer_ok through a walk from
// newest to oldest: after one entry with a proven transfer mode, older ones count as plain as
// well. The dubious categories mirror the plain ones at a fixed distance, so an unproven bus error
// is 4 + 1, ECAT_DUBIOUS_ATA_BUS.
int categorize(unsigned int eflags, unsigned int err_mask, bool *xfer_ok) {
  int base = 0;
  if (!(eflags & ATA_EFLAG_DUBIOUS_XFER))
    *xfer_ok = true;
  if (!*xfer_ok)
    base = ECAT_DUBIOUS_BASE;
  if (err_mask & AC_ERR_ATA_BUS)
    return base + ECAT_ATA_BUS;
  if (err_mask & AC_ERR_TIMEOUT)
    return base + ECAT_TOUT_HSM;
  if (eflags & ATA_EFLAG_IS_IO) {
    if (err_mask & AC_ERR_HSM)
      return base + ECAT_TOUT_HSM;
    if ((err_mask & (AC_ERR_DEV | AC_ERR_MEDIA | AC_ERR_INVALID)) == AC_ERR_DEV)
      return base + ECAT_UNK_DEV;
  }
  return 0;
}

struct verdict_arg {
  u64 since;
  bool xfer_ok;
  int nr_errors[ECAT_NR];
};

int verdict_cb(struct ata_ering_entry *ent, void *void_arg) {
  auto *arg = static_cast<struct verdict_arg *>(void_arg);
  // Entries arrive newest first, so the first one that is too old or already dealt with ends the
  // walk.
  if ((ent->eflags & ATA_EFLAG_OLD_ER) || ent->timestamp < arg->since)
    return -1;
  arg->nr_errors[categorize(ent->eflags, ent->err_mask, &arg->xfer_ok)]++;
  return 0;
}

void count_since(struct ata_ering *ering, unsigned int minutes, struct verdict_arg *arg) {
  memset(arg, 0, sizeof(*arg));
  u64 window = (u64)minutes * 60 * HZ;
  u64 now = get_jiffies_64();
  // Stops at zero when the clock has not yet run for a whole window, where the subtraction would
  // wrap.
  arg->since = now > window ? now - window : 0;
  ata_ering_map(ering, verdict_cb, arg);
}

unsigned int speed_down_verdict(struct ata_device *dev) {
  struct verdict_arg arg;
  unsigned int verdict = 0;
  count_since(&dev->ering, 5, &arg);
  if (arg.nr_errors[ECAT_DUBIOUS_ATA_BUS] + arg.nr_errors[ECAT_DUBIOUS_TOUT_HSM] > 1)
    verdict |= SPDN_SPEED_DOWN | SPDN_FALLBACK_TO_PIO | SPDN_KEEP_ERRORS;
  if (arg.nr_errors[ECAT_DUBIOUS_TOUT_HSM] + arg.nr_errors[ECAT_DUBIOUS_UNK_DEV] > 1)
    verdict |= SPDN_NCQ_OFF | SPDN_KEEP_ERRORS;
  if (arg.nr_errors[ECAT_ATA_BUS] + arg.nr_errors[ECAT_TOUT_HSM] + arg.nr_errors[ECAT_UNK_DEV] > 6)
    verdict |= SPDN_FALLBACK_TO_PIO;
  // The counts are cleared and taken again over the longer window, which includes the first five
  // minutes. Four time-outs within it pass both limits of 3 and ask for NCQ off and a lower speed.
  count_since(&dev->ering, 10, &arg);
  if (arg.nr_errors[ECAT_TOUT_HSM] + arg.nr_errors[ECAT_UNK_DEV] > 3)
    verdict |= SPDN_NCQ_OFF;
  if (arg.nr_errors[ECAT_ATA_BUS] + arg.nr_errors[ECAT_TOUT_HSM] > 3 || arg.nr_errors[ECAT_UNK_DEV] > 6)
    verdict |= SPDN_SPEED_DOWN;
  return verdict;
}

}  // namespace

void ata_ering_record(struct ata_ering *ering, unsigned int eflags, unsigned int err_mask) {
  if (!err_mask)
    return;
  // The cursor stands on the newest entry, so it moves before writing; in a full ring this
  // overwrites the oldest.
  ering->cursor = (ering->cursor + 1) % (int)ATA_ERING_SIZE;
  struct ata_ering_entry *ent = &ering->ring[ering->cursor];
  ent->eflags = eflags;
  ent->err_mask = err_mask;
  ent->timestamp = get_jiffies_64();
}

int ata_ering_map(struct ata_ering *ering, int (*fn)(struct ata_ering_entry *ent, void *arg), void *arg) {
  int idx = ering->cursor;
  for (unsigned int n = 0; n < ATA_ERING_SIZE; n++) {
    struct ata_ering_entry *ent = &ering->ring[idx];
    // ata_ering_record refuses a zero mask, so a zero here marks a slot not yet filled and the end
    // of the history.
    if (!ent->err_mask)
      break;
    int rc = fn(ent, arg);
    if (rc)
      return rc;
    idx = (idx - 1 + (int)ATA_ERING_SIZE) % (int)ATA_ERING_SIZE;
  }
  return 0;
}

// The entries keep their place and are only marked; verdict_cb stops at the first marked one,
// which hides everything older too.
void ata_ering_clear(struct ata_ering *ering) {
  for (auto &ent : ering->ring)
    if (ent.err_mask)
      ent.eflags |= ATA_EFLAG_OLD_ER;
}

unsigned int ata_eh_slow_down(struct ata_device *dev, unsigned int eflags, unsigned int err_mask) {
  struct ata_link *link = dev->link;
  bool xfer_ok = false;
  if (!categorize(eflags, err_mask, &xfer_ok))
    return 0;
  ata_ering_record(&dev->ering, eflags, err_mask);
  unsigned int verdict = speed_down_verdict(dev);
  unsigned int action = 0;
  // The measures are tried in order and the first that takes effect ends the attempt. Switching
  // NCQ off asks for no reset, so the action stays 0.
  if ((verdict & SPDN_NCQ_OFF) && ata_ncq_usable(dev)) {
    dev->flags |= ATA_DFLAG_NCQ_OFF;
    ata_dev_warn(dev, "NCQ disabled due to excessive errors\n");
    goto done;
  }
  if (verdict & SPDN_SPEED_DOWN) {
    if (sata_link_slow_down(link, 0) == 0) {
      action |= ATA_EH_RESET;
      goto done;
    }
    // One step of DMA, then the 40-wire limit; one step of PIO, then PIO0.
    static const unsigned int dma_dnxfer_sel[] = {ATA_DNXFER_DMA, ATA_DNXFER_40C};
    static const unsigned int pio_dnxfer_sel[] = {ATA_DNXFER_PIO, ATA_DNXFER_FORCE_PIO0};
    while (dev->spdn_cnt < 2) {
      unsigned int sel = dev->xfer_shift != 0 ? dma_dnxfer_sel[dev->spdn_cnt] : pio_dnxfer_sel[dev->spdn_cnt];
      // Counted before it is tried: a step that changes nothing is not repeated, and the loop goes
      // on to the next one. The count outlives the call and must stay below 2 to index the tables.
      dev->spdn_cnt++;
      if (ata_dev_slow_down(dev, sel) == 0) {
        action |= ATA_EH_RESET;
        goto done;
      }
    }
  }
  // A parallel-ATA disk or an ATAPI device that keeps failing in DMA.
  if ((verdict & SPDN_FALLBACK_TO_PIO) && dev->spdn_cnt >= 2 && dev->xfer_shift != 0 &&
      (link->ap->cbl != ATA_CBL_SATA || dev->class_ == ATA_DEV_ATAPI)) {
    if (ata_dev_slow_down(dev, ATA_DNXFER_FORCE_PIO) == 0) {
      dev->spdn_cnt = 0;
      action |= ATA_EH_RESET;
      goto done;
    }
  }
  return 0;
done:
  // After a measure the device starts with a fresh history. Dubious errors are kept, so that
  // further failures soon bring the next step.
  if (!(verdict & SPDN_KEEP_ERRORS))
    ata_ering_clear(&dev->ering);
  return action;
}
