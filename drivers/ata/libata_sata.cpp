// Serial ATA links: the taskfile in a Register FIS, the status and control
// registers, link speed limits, link power through SControl and the tags of
// ports on SAS hosts.
#include "nolvo/ata.h"
#include "nolvo/bug.h"
#include "nolvo/jiffies.h"
#include "nolvo/printk.h"


const unsigned long sata_deb_timing_normal[3] = {5, 100, 2000};
const unsigned long sata_deb_timing_hotplug[3] = {25, 500, 2000};
const unsigned long sata_deb_timing_long[3] = {100, 2000, 5000};

void ata_tf_to_fis(const struct ata_taskfile *tf, u8 pmp, int is_cmd, u8 *fis) {
  fis[0] = ATA_FIS_TYPE_REG_H2D;
  fis[1] = (u8)((pmp & 0xf) | (is_cmd ? 0x80 : 0));
  fis[2] = tf->command;
  fis[3] = tf->feature;
  fis[4] = tf->lbal;
  fis[5] = tf->lbam;
  fis[6] = tf->lbah;
  fis[7] = tf->device;
  fis[8] = tf->hob_lbal;
  fis[9] = tf->hob_lbam;
  fis[10] = tf->hob_lbah;
  fis[11] = tf->hob_feature;
  fis[12] = tf->nsect;
  fis[13] = tf->hob_nsect;
  fis[14] = 0;
  fis[15] = tf->ctl;
  for (unsigned int i = 0; i < 4; i++)
    fis[16 + i] = (u8)(tf->auxiliary >> (8 * i));
}

void ata_tf_from_fis(const u8 *fis, struct ata_taskfile *tf) {
  tf->command = fis[2];
  tf->feature = fis[3];
  tf->lbal = fis[4];
  tf->lbam = fis[5];
  tf->lbah = fis[6];
  tf->device = fis[7];
  tf->hob_lbal = fis[8];
  tf->hob_lbam = fis[9];
  tf->hob_lbah = fis[10];
  tf->nsect = fis[12];
  tf->hob_nsect = fis[13];
}

bool sata_scr_valid(struct ata_link *link) {
  struct ata_port *ap = link->ap;
  return (ap->flags & ATA_FLAG_SATA) && ap->ops && ap->ops->scr_read;
}

int sata_scr_read(struct ata_link *link, unsigned int reg, u32 *val) {
  if (!sata_scr_valid(link))
    return -EOPNOTSUPP;
  return link->ap->ops->scr_read(link, reg, val);
}

int sata_scr_write(struct ata_link *link, unsigned int reg, u32 val) {
  if (!sata_scr_valid(link) || !link->ap->ops->scr_write)
    return -EOPNOTSUPP;
  return link->ap->ops->scr_write(link, reg, val);
}

int sata_scr_write_flush(struct ata_link *link, unsigned int reg, u32 val) {
  int rc = sata_scr_write(link, reg, val);
  if (rc)
    return rc;
  u32 dummy;
  return link->ap->ops->scr_read(link, reg, &dummy);
}

bool ata_link_online(struct ata_link *link) {
  u32 sstatus;
  return sata_scr_read(link, SCR_STATUS, &sstatus) == 0 && (sstatus & 0xf) == 0x3;
}

const char *sata_spd_name(unsigned int spd) {
  static const char *const names[] = {"1.5 Gbps", "3.0 Gbps", "6.0 Gbps"};
  if (spd == 0 || spd > 3)
    return "<unknown>";
  return names[spd - 1];
}

namespace {

// Highest set bit, 1-based; 0 for an empty mask.
unsigned int fls32(u32 v) {
  unsigned int n = 0;
  while (v) {
    n++;
    v >>= 1;
  }
  return n;
}

// The speed field SControl should hold for the link's limit: 0 (none)
// when every generation is allowed.
u32 target_spd(struct ata_link *link) {
  u32 limit = link->sata_spd_limit;
  if (limit == ~0u)
    return 0;
  return fls32(limit);
}

}  // namespace

int sata_link_spd_init(struct ata_link *link) {
  u32 scontrol;
  int rc = sata_scr_read(link, SCR_CONTROL, &scontrol);
  if (rc)
    return rc;
  link->saved_scontrol = scontrol;
  u32 spd = (scontrol >> 4) & 0xf;
  if (spd)
    link->hw_sata_spd_limit &= (1u << spd) - 1;
  link->sata_spd_limit = link->hw_sata_spd_limit;
  return 0;
}

int sata_set_spd(struct ata_link *link) {
  u32 scontrol;
  int rc = sata_scr_read(link, SCR_CONTROL, &scontrol);
  if (rc)
    return rc;
  u32 target = target_spd(link);
  if (((scontrol >> 4) & 0xf) == target)
    return 0;
  scontrol = (scontrol & ~0xf0u) | ((target & 0xf) << 4);
  rc = sata_scr_write(link, SCR_CONTROL, scontrol);
  return rc ? rc : 1;
}

int sata_link_slow_down(struct ata_link *link, u32 spd_limit) {
  if (!sata_scr_valid(link))
    return -EOPNOTSUPP;
  u32 sstatus, spd;
  if (sata_scr_read(link, SCR_STATUS, &sstatus) == 0 && (sstatus & 0xf) == 0x3)
    spd = (sstatus >> 4) & 0xf;
  else
    spd = link->sata_spd;
  u32 mask = link->sata_spd_limit;
  if (mask <= 1 || spd <= 1)
    return -EINVAL;
  // Drop the highest allowed generation and every one at or above the
  // current speed.
  mask &= ~(1u << (fls32(mask) - 1));
  if (spd <= 32)
    mask &= spd >= 32 ? ~0u : (1u << (spd - 1)) - 1;
  if (!mask)
    return -EINVAL;
  if (spd_limit) {
    u32 below = spd_limit >= 32 ? mask : mask & ((1u << spd_limit) - 1);
    mask = below ? below : mask & (~mask + 1);
  }
  link->sata_spd_limit = mask;
  ata_link_warn(link, "limiting SATA link speed to %s\n", sata_spd_name(fls32(mask)));
  return 0;
}

int sata_link_scr_lpm(struct ata_link *link, int policy, bool spm_wakeup) {
  u32 scontrol;
  int rc = sata_scr_read(link, SCR_CONTROL, &scontrol);
  if (rc)
    return rc;
  switch (policy) {
    case ATA_LPM_MAX_POWER:
      scontrol |= 0x700;
      if (spm_wakeup)
        scontrol |= 0x4000;
      break;
    case ATA_LPM_MED_POWER:
      scontrol &= ~0x100u;
      scontrol |= 0x600;
      break;
    case ATA_LPM_MED_POWER_WITH_DIPM:
    case ATA_LPM_MIN_POWER_WITH_PARTIAL:
    case ATA_LPM_MIN_POWER:
      if (ata_dev_next(nullptr, link, ATA_DITER_ENABLED)) {
        scontrol &= ~0x700u;
      } else {
        // No device on the link: take the phy offline.
        scontrol = (scontrol & ~0xfu) | 0x4;
      }
      break;
    default:
      WARN_ON(1);
      break;
  }
  rc = sata_scr_write(link, SCR_CONTROL, scontrol);
  if (rc)
    return rc;
  // Smallest form: the 10 ms wait after a wake is left to the caller; the ATA error handler brings ata_msleep.
  link->eh_context_info.serror &= ~SERR_PHYRDY_CHG;
  return sata_scr_write(link, SCR_ERROR, SERR_PHYRDY_CHG);
}

bool sata_lpm_ignore_phy_events(struct ata_link *link) {
  if (link->lpm_policy > ATA_LPM_MAX_POWER)
    return true;
  return (link->flags & ATA_LFLAG_CHANGED) &&
         time_before(jiffies, link->last_lpm_change + __msecs_to_jiffies(10000));
}

int ata_sas_tag_get(struct ata_port *ap) {
  unsigned int max = ap->host ? ap->host->n_tags : ATA_MAX_QUEUE;
  if (max > ATA_MAX_QUEUE)
    max = ATA_MAX_QUEUE;
  for (unsigned int i = 1; i <= max; i++) {
    unsigned int tag = (ap->sas_last_tag + i) % max;
    if (tag == ATA_TAG_INTERNAL)
      continue;
    if (!(ap->sas_tag_allocated & (1ull << tag))) {
      ap->sas_tag_allocated |= 1ull << tag;
      ap->sas_last_tag = tag;
      return (int)tag;
    }
  }
  return -1;
}

void ata_sas_tag_put(struct ata_port *ap, unsigned int tag) {
  if (tag < 64)
    ap->sas_tag_allocated &= ~(1ull << tag);
}
