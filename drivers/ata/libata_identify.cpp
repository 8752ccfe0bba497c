// Device identification and configuration: IDENTIFY read and checked
// (spin-up, geometry set-up of old disks), revalidation against a fresh
// copy, general-purpose log pages, and the configuration of a device from
// its IDENTIFY data: capacity and addressing, host-protected area,
// multiple count, NCQ, zoned and trusted-computing properties, limits.
#include "nolvo/ata.h"
#include "nolvo/ata_sff.h"
#include "nolvo/hex.h"
#include "nolvo/moduleparam.h"
#include "nolvo/pci.h"
#include "nolvo/printk.h"
#include "nolvo/scsi.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"

#undef MODULE_PARAM_PREFIX
// Must stand before the parameters below, whose names it prefixes whatever the file is called: the
// option is written libata.ignore_hpa=1.
#define MODULE_PARAM_PREFIX "libata."

bool atapi_enabled = true;
module_param(atapi_enabled, bool, 0444);
bool atapi_dmadir = false;
module_param(atapi_dmadir, bool, 0444);
bool atapi_an = false;
module_param(atapi_an, bool, 0444);
bool ata_ignore_hpa = false;
// Unlike the other parameters this one can be written at run time; configure_hpa reads it anew at
// each configuration.
module_param_named(ignore_hpa, ata_ignore_hpa, bool, 0644);
bool ata_noacpi = false;
module_param_named(noacpi, ata_noacpi, bool, 0444);

namespace {

constexpr u8 ATA_ABORTED = 0x04, ATA_IDNF = 0x10;

bool id_is_ata(const u16 *id) { return !(id[0] & 0x8000); }
bool id_word76_valid(const u16 *id) { return id[76] != 0 && id[76] != 0xffff; }
// The signed comparison keeps out 0xffff, which becomes -1, along with other values that have the
// top bit set.
bool id_is_sata(const u16 *id) { return id[93] == 0 && (s16)id[80] > 0x1f; }
bool id_has_lba(const u16 *id) { return id[49] & 0x200; }
// The capability bit alone is not enough: a device whose 48-bit sector count is zero is treated as
// having no LBA48, and id_n_sectors falls back to the 28-bit count.
bool id_has_lba48(const u16 *id) {
  return ata_id_word_valid(id[83]) && (id[83] & 0x400) && (id[100] | id[101] | id[102] | id[103]);
}
bool is_power_of_2(unsigned int v) { return v && !(v & (v - 1)); }

// Each supported version has its own bit and the highest one set wins: 0x01f0 has bits 4 to 8 and
// gives 8. A word of 0xffff or with none of the bits 1 to 14 gives 0.
unsigned int id_major_version(const u16 *id) {
  if (id[80] == 0xffff)
    return 0;
  for (int v = 14; v >= 1; v--)
    if (id[80] & (1u << v))
      return (unsigned int)v;
  return 0;
}

bool id_current_chs_valid(const u16 *id) {
  return (id[53] & 1) && id[54] && id[55] && id[55] <= 16 && id[56];
}

// Takes the widest count on offer: the 48-bit one, then the 28-bit one, then the product of the
// current geometry, and last that of the default geometry. The factors are widened to 64 bits
// before multiplying.
u64 id_n_sectors(const u16 *id) {
  if (id_has_lba(id)) {
    if (id_has_lba48(id))
      return (u64)id[100] | ((u64)id[101] << 16) | ((u64)id[102] << 32) | ((u64)id[103] << 48);
    return (u64)id[60] | ((u64)id[61] << 16);
  }
  if (id_current_chs_valid(id))
    return (u64)id[54] * id[55] * id[56];
  return (u64)id[1] * id[3] * id[6];
}

bool print_info(struct ata_device *dev) {
  return (dev->link->eh_context_info.flags & ATA_EHI_PRINTINFO) && (dev->link->ap->msg_enable & 0x1);
}

// Old disks learn their geometry before they take CHS commands.
unsigned int init_dev_params(struct ata_device *dev, u16 heads, u16 sectors) {
  // The sector count goes into one byte and the head count, less one, into the low four bits of
  // the device register. For 16 heads on the first device that register becomes 0xaf.
  if (sectors < 1 || sectors > 255 || heads < 1 || heads > 16)
    return AC_ERR_INVALID;
  struct ata_taskfile tf = {};
  tf.command = 0x91;
  tf.flags = ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE;
  tf.protocol = ATA_PROT_NODATA;
  tf.nsect = (u8)sectors;
  tf.device = (u8)((dev->dev_index ? 0xb0 : 0xa0) | (heads - 1));
  unsigned int err_mask = ata_internal_cmd(dev, &tf, nullptr, DMA_NONE, nullptr, 0, 0);
  // An old device that refuses the command takes its defaults.
  if (err_mask == AC_ERR_DEV && (tf.feature & ATA_ABORTED))
    err_mask = 0;
  return err_mask;
}

unsigned int do_read_id(struct ata_device *dev, struct ata_taskfile *tf, u16 *id) {
  struct ata_port *ap = dev->link->ap;
  if (ap->ops->read_id)
    return ap->ops->read_id(dev, tf, id);
  return ata_do_dev_read_id(dev, tf, id);
}

// Log directory entry: the number of pages of log `log`, 0 when absent.
unsigned int log_pages(struct ata_device *dev, u8 log) {
  // Reads into the port's sector buffer, so whatever a caller had there is lost. Each log has a
  // two-byte little-endian count at twice its number: log 0x30 is found at bytes 96 and 97. A
  // directory that cannot be read looks the same as an absent log.
  u8 *buf = dev->link->ap->sector_buf;
  if (ata_read_log_page(dev, 0x00, 0, buf, 1))
    return 0;
  return (unsigned int)buf[2 * log] | (unsigned int)buf[2 * log + 1] << 8;
}

u64 qword(const u8 *p) {
  u64 v = 0;
  // Goes from the last byte to the first, so p[0] ends up lowest: the value is little-endian in
  // the buffer whatever the processor's byte order or the alignment of p.
  for (int i = 7; i >= 0; i--)
    v = v << 8 | p[i];
  return v;
}

// The host-protected area: reported, or unlocked when asked for.
int configure_hpa(struct ata_device *dev) {
  const u16 *id = dev->id;
  bool lba48 = id_has_lba48(id);
  // Either the administrator asks for all disks, or ata_dev_recheck has found that this one shrank
  // from its native size.
  bool unlock = ata_ignore_hpa || (dev->flags & ATA_DFLAG_UNLOCK_HPA);
  u64 sectors = id_n_sectors(id);
  struct ata_taskfile tf = {};
  tf.command = lba48 ? 0x27 : 0xf8;
  tf.flags = ATA_TFLAG_DEVICE | ATA_TFLAG_ISADDR | (lba48 ? (unsigned int)ATA_TFLAG_LBA48 : 0u);
  tf.protocol = ATA_PROT_NODATA;
  tf.device = dev->dev_index ? 0xf0 : 0xe0;
  unsigned int err_mask = ata_internal_cmd(dev, &tf, nullptr, DMA_NONE, nullptr, 0, 0);
  if (err_mask) {
    ata_dev_warn(dev, "failed to read native max address (err_mask=0x%x)\n", err_mask);
    bool aborted = err_mask == AC_ERR_DEV && (tf.feature & ATA_ABORTED);
    // A device that refuses the command can still be used at its present size, so configuration
    // goes on with 0. After another failure -EIO is returned; if no unlocking was wanted, the
    // quirk is set first, so that the next configuration leaves this step out.
    if (aborted || !unlock) {
      ata_dev_warn(dev, "HPA support seems broken, skipping HPA handling\n");
      dev->horkage |= ATA_HORKAGE_BROKEN_HPA;
    }
    return aborted ? 0 : -EIO;
  }
  u64 native;
  // The device returns its highest address, hence the + 1 for a sector count. In the 28-bit form
  // the top four bits sit in the device register: 0x0f with three bytes of 0xff gives 0x10000000
  // sectors.
  if (lba48)
    native = ((u64)tf.hob_lbah << 40 | (u64)tf.hob_lbam << 32 | (u64)tf.hob_lbal << 24 | (u64)tf.lbah << 16 |
              (u64)tf.lbam << 8 | tf.lbal) + 1;
  else
    native = ((u64)(tf.device & 0xf) << 24 | (u64)tf.lbah << 16 | (u64)tf.lbam << 8 | tf.lbal) + 1;
  // Devices with this quirk report the count itself where the highest address is expected, so the
  // added one is taken back.
  if (dev->horkage & ATA_HORKAGE_HPA_SIZE)
    native--;
  dev->n_native_sectors = native;
  if (native <= sectors || !unlock) {
    if (print_info(dev) && native > sectors)
      ata_dev_printk(dev, KERN_INFO, "HPA detected: current %llu, native %llu\n", (unsigned long long)sectors,
                     (unsigned long long)native);
    else if (print_info(dev) && native < sectors)
      ata_dev_warn(dev, "native sectors (%llu) is smaller than sectors (%llu)\n", (unsigned long long)native,
                   (unsigned long long)sectors);
    return 0;
  }
  // The command wants the last address and not the count, the reverse of the step above.
  u64 addr = native - 1;
  tf = {};
  tf.command = lba48 ? 0x37 : 0xf9;
  tf.flags = ATA_TFLAG_DEVICE | ATA_TFLAG_ISADDR | (lba48 ? (unsigned int)ATA_TFLAG_LBA48 : 0u);
  tf.protocol = ATA_PROT_NODATA;
  tf.lbal = (u8)addr;
  tf.lbam = (u8)(addr >> 8);
  tf.lbah = (u8)(addr >> 16);
  if (lba48) {
    tf.hob_lbal = (u8)(addr >> 24);
    tf.hob_lbam = (u8)(addr >> 32);
    tf.hob_lbah = (u8)(addr >> 40);
    tf.device = 0x40;
  } else {
    tf.device = (u8)(0x40 | ((addr >> 24) & 0xf));
  }
  tf.device |= dev->dev_index ? 0x10 : 0;
  err_mask = ata_internal_cmd(dev, &tf, nullptr, DMA_NONE, nullptr, 0, 0);
  if (err_mask) {
    ata_dev_warn(dev, "failed to set max address (err_mask=0x%x)\n", err_mask);
    // A plain refusal is remembered and lived with: the disk stays at its smaller size. Any other
    // failure leaves its state uncertain and fails the configuration.
    if (err_mask == AC_ERR_DEV && (tf.feature & (ATA_ABORTED | ATA_IDNF))) {
      ata_dev_warn(dev, "device aborted resize (%llu -> %llu), skipping HPA handling\n",
                   (unsigned long long)sectors, (unsigned long long)native);
      dev->horkage |= ATA_HORKAGE_BROKEN_HPA;
      return 0;
    }
    return -EIO;
  }
  unsigned int cls = dev->class_;
  // The capacity in the IDENTIFY data is stale after the resize. Reading straight into dev->id
  // lets ata_dev_configure, which holds a pointer to that array, see the new size.
  int rc = ata_dev_read_id(dev, &cls, 0, dev->id);
  if (rc) {
    ata_dev_err(dev, "failed to re-read IDENTIFY data after HPA resizing\n");
    return rc;
  }
  if (print_info(dev))
    ata_dev_printk(dev, KERN_INFO, "HPA unlocked: %llu -> %llu, native %llu\n", (unsigned long long)sectors,
                   (unsigned long long)id_n_sectors(dev->id), (unsigned long long)native);
  return 0;
}

// The host's device need not be a PCI device itself, so its parents are searched up to the root.
bool controller_is_ati(struct ata_port *ap) {
  for (struct device *d = ap->host->dev; d; d = d->parent)
    if (d->bus == &pci_bus_type && to_pci_dev(d)->vendor == 0x1002)
      return true;
  return false;
}

int configure_ncq(struct ata_device *dev, char *desc, size_t desc_sz) {
  struct ata_port *ap = dev->link->ap;
  const u16 *id = dev->id;
  desc[0] = 0;
  if (!id_word76_valid(id) || !(id[76] & 0x100))
    return 0;
  if ((dev->horkage & ATA_HORKAGE_NONCQ) || ((dev->horkage & ATA_HORKAGE_NO_NCQ_ON_ATI) && controller_is_ati(ap))) {
    snprintf(desc, desc_sz, "NCQ (not used)");
    return 0;
  }
  // The device stores its depth less one in five bits, giving 1 to 32. The host's side stays 0
  // unless the port does NCQ, and ATA_DFLAG_NCQ is set only in that case.
  int ddepth = (id[75] & 0x1f) + 1, hdepth = 0;
  if (ap->flags & ATA_FLAG_NCQ) {
    hdepth = ap->scsi_host && ap->scsi_host->can_queue < 32 ? ap->scsi_host->can_queue : 32;
    dev->flags |= ATA_DFLAG_NCQ;
  }
  const char *aa = "";
  if (!(dev->horkage & ATA_HORKAGE_BROKEN_FPDMA_AA) && (ap->flags & ATA_FLAG_FPDMA_AA) && (id[78] & 0x4)) {
    unsigned int err_mask = ata_dev_set_feature(dev, 0x10, 0x02);
    if (err_mask) {
      ata_dev_err(dev, "failed to enable AA (error_mask=0x%x)\n", err_mask);
      // A device that merely refuses runs on without the feature. After any other error the quirk
      // is set before failing, so the next configuration does not send the command again.
      if (err_mask != AC_ERR_DEV) {
        dev->horkage |= ATA_HORKAGE_BROKEN_FPDMA_AA;
        return -EIO;
      }
    } else {
      aa = ", AA";
    }
  }
  // One number is printed when the host can fill the device's queue, both when it is the limit: a
  // host depth of 31 with a device depth of 32 reads "NCQ (depth 31/32)".
  if (hdepth >= ddepth)
    snprintf(desc, desc_sz, "NCQ (depth %d)%s", ddepth, aa);
  else
    snprintf(desc, desc_sz, "NCQ (depth %d/%d)%s", hdepth, ddepth, aa);
  if (ap->flags & ATA_FLAG_FPDMA_AUX) {
    // log_pages and the log reads below share this one buffer. What has to last is copied into the
    // device before the next read replaces it.
    u8 *buf = ap->sector_buf;
    if (id[77] & 0x40) {
      if (!log_pages(dev, 0x13)) {
        ata_dev_warn(dev, "NCQ Send/Recv Log not supported\n");
      } else {
        unsigned int err_mask = ata_read_log_page(dev, 0x13, 0, buf, 1);
        if (err_mask) {
          ata_dev_printk(dev, KERN_DEBUG, "failed to get NCQ Send/Recv Log Emask 0x%x\n", err_mask);
        } else {
          dev->flags |= ATA_DFLAG_NCQ_SEND_RECV;
          memcpy(dev->ncq_send_recv_cmds, buf, sizeof(dev->ncq_send_recv_cmds));
          if (dev->horkage & ATA_HORKAGE_NO_NCQ_TRIM) {
            ata_dev_printk(dev, KERN_DEBUG, "disabling queued TRIM support\n");
            // Masks the bit in the device's copy of the log, so that code consulting the copy
            // finds queued TRIM unsupported.
            dev->ncq_send_recv_cmds[0] &= ~0x1;
          }
        }
      }
    }
    if ((id[77] & 0x20) && log_pages(dev, 0x12)) {
      unsigned int err_mask = ata_read_log_page(dev, 0x12, 0, buf, 1);
      if (err_mask)
        ata_dev_printk(dev, KERN_DEBUG, "failed to get NCQ Non-Data Log Emask 0x%x\n", err_mask);
      else
        memcpy(dev->ncq_non_data_cmds, buf, sizeof(dev->ncq_non_data_cmds));
    }
    if (id[76] & 0x1000) {
      if (dev->flags & ATA_DFLAG_NCQ_PRIO_ENABLED) {
        unsigned int err_mask = ata_read_log_page(dev, 0x30, 8, buf, 1);
        if (err_mask) {
          ata_dev_printk(dev, KERN_DEBUG, "failed to get Identify Device data, Emask 0x%x\n", err_mask);
        } else if (buf[9] & 0x8) {
          dev->flags |= ATA_DFLAG_NCQ_PRIO;
        } else {
          dev->flags &= ~(unsigned long)ATA_DFLAG_NCQ_PRIO;
          ata_dev_printk(dev, KERN_DEBUG, "SATA page does not support priority\n");
        }
      } else {
        dev->flags &= ~(unsigned long)ATA_DFLAG_NCQ_PRIO;
      }
    }
  }
  return 0;
}

void configure_zac(struct ata_device *dev) {
  const u16 *id = dev->id;
  // All ones stands for "not reported". A value is replaced further down only if the log marks it
  // valid, and an early return leaves it as it is.
  dev->zac_zoned_cap = dev->zac_zones_optimal_open = dev->zac_zones_optimal_nonseq = dev->zac_zones_max_open =
      0xffffffff;
  if (dev->class_ == ATA_DEV_ZAC || (id[69] & 0x3) == 1)
    dev->flags |= ATA_DFLAG_ZAC;
  // ATA_DFLAG_ZAC may have been set by the device class or by the IDENTIFY data; without it the
  // log is not asked for.
  if (!(dev->flags & ATA_DFLAG_ZAC))
    return;
  if (!ata_id_log_page_listed(dev, 9)) {
    ata_dev_warn(dev, "ATA Zoned Information Log not supported\n");
    return;
  }
  u8 *buf = dev->link->ap->sector_buf;
  if (ata_read_log_page(dev, 0x30, 9, buf, 1))
    return;
  constexpr u64 VALID = 1ull << 63;
  // Bit 63 of each quadword says whether the rest means anything, and the cast to 32 bits drops
  // it. 0x8000000000000080 is a valid 128; 0x80 without the top bit is ignored.
  u64 v = qword(buf + 8);
  if (v & VALID)
    dev->zac_zoned_cap = (u32)(v & 1);
  v = qword(buf + 24);
  if (v & VALID)
    dev->zac_zones_optimal_open = (u32)v;
  v = qword(buf + 32);
  if (v & VALID)
    dev->zac_zones_optimal_nonseq = (u32)v;
  v = qword(buf + 40);
  if (v & VALID)
    dev->zac_zones_max_open = (u32)v;
}

void configure_trusted(struct ata_device *dev) {
  const u16 *id = dev->id;
  if (id_major_version(id) < 8 || !(id[48] & 0x1))
    return;
  if (!ata_id_log_page_listed(dev, 6)) {
    ata_dev_warn(dev, "Security Log not supported\n");
    return;
  }
  u8 *buf = dev->link->ap->sector_buf;
  unsigned int err_mask = ata_read_log_page(dev, 0x30, 6, buf, 1);
  if (err_mask) {
    ata_dev_printk(dev, KERN_DEBUG, "failed to read Security Log, Emask 0x%x\n", err_mask);
    return;
  }
  u64 v = qword(buf + 40);
  if (!(v & (1ull << 63))) {
    ata_dev_printk(dev, KERN_DEBUG, "Trusted Computing capability qword not valid!\n");
    return;
  }
  if (v & 1)
    dev->flags |= ATA_DFLAG_TRUSTED;
}

// Device sleep timings, and sense data reporting switched on when offered.
void configure_sata_settings(struct ata_device *dev) {
  const u16 *id = dev->id;
  if (id_word76_valid(id) && (id[78] & 0x100)) {
    dev->flags |= ATA_DFLAG_DEVSLP;
    u8 *buf = dev->link->ap->sector_buf;
    unsigned int err_mask = ata_read_log_page(dev, 0x30, 8, buf, 1);
    if (err_mask)
      ata_dev_printk(dev, KERN_DEBUG, "failed to get Identify Device Data, Emask 0x%x\n", err_mask);
    else
      memcpy(dev->devslp_timing, buf + 0x30, sizeof(dev->devslp_timing));
  }
  bool words_valid = (id[86] & 0x8000) && ata_id_word_valid(id[119]) && ata_id_word_valid(id[120]);
  // Switched on only when offered and still off. A failure is logged and no more, since the disk
  // works without it; zac_request_sense checks the same words before asking for sense.
  if (words_valid && (id[119] & 0x40) && !(id[120] & 0x40)) {
    unsigned int err_mask = ata_dev_set_feature(dev, 0xc3, 1);
    if (err_mask)
      ata_dev_printk(dev, KERN_DEBUG, "failed to enable Sense Data Reporting, Emask 0x%x\n", err_mask);
  }
}

}  // namespace

unsigned int ata_do_dev_read_id(struct ata_device *dev, struct ata_taskfile *tf, u16 *id) {
  return ata_internal_cmd(dev, tf, nullptr, DMA_FROM_DEVICE, id, ATA_SECT_SIZE, 0);
}

// Reads and checks the IDENTIFY data, starting from the class in *p_class and writing back the
// class that answered. The jumps back to retry are each limited by a flag: one change of class,
// one spin-up, one geometry set-up. -ENOENT means that no usable device is there, other errors
// that reading or checking failed.
int ata_dev_read_id(struct ata_device *dev, unsigned int *p_class, unsigned int flags, u16 *id) {
  struct ata_port *ap = dev->link->ap;
  unsigned int cls = *p_class;
  bool may_fallback = true, tried_spinup = false;
  const char *reason;
  int rc;
  unsigned int err_mask = 0;
retry:
  // Built anew on each attempt, because the previous command left its result registers in it.
  struct ata_taskfile tf = {};
  switch (cls) {
  case ATA_DEV_SEMB:
    cls = ATA_DEV_ATA;  // some disks answer with the SEMB signature
    [[fallthrough]];
  case ATA_DEV_ATA:
  case ATA_DEV_ZAC:
    tf.command = 0xec;
    break;
  case ATA_DEV_ATAPI:
    tf.command = 0xa1;
    break;
  default:
    rc = -ENODEV;
    reason = "unsupported class";
    goto err_out;
  }
  tf.protocol = ATA_PROT_PIO;
  tf.flags = ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE | ATA_TFLAG_POLLING;
  tf.device = dev->dev_index ? 0xb0 : 0xa0;
  {
    err_mask = do_read_id(dev, &tf, id);
    if (err_mask) {
      if (err_mask & AC_ERR_NODEV_HINT) {
        ata_dev_printk(dev, KERN_DEBUG, "NODEV after polling detection\n");
        return -ENOENT;
      }
      // The caller's class is tested because cls was changed to ATA_DEV_ATA above. A failed
      // attempt is not an error here: the device is marked unsupported and 0 is returned, leaving
      // id without valid data.
      if (*p_class == ATA_DEV_SEMB) {
        ata_dev_printk(dev, KERN_INFO, "IDENTIFY failed on device w/ SEMB sig, disabled\n");
        *p_class = ATA_DEV_SEMB_UNSUP;
        return 0;
      }
      if (err_mask == AC_ERR_DEV && (tf.feature & ATA_ABORTED)) {
        // Presence by signature is unreliable: the other kind is asked once.
        if (may_fallback) {
          may_fallback = false;
          cls = cls == ATA_DEV_ATA ? ATA_DEV_ATAPI : ATA_DEV_ATA;
          goto retry;
        }
        ata_dev_printk(dev, KERN_DEBUG, "both IDENTIFYs aborted, assuming NODEV\n");
        return -ENOENT;
      }
      rc = -EIO;
      reason = "I/O error";
      goto err_out;
    }
  }
  if (dev->horkage & ATA_HORKAGE_DUMP_ID) {
    ata_dev_printk(dev, KERN_DEBUG, "dumping IDENTIFY data, class=%u may_fallback=%d tried_spinup=%d\n", cls,
                   may_fallback, tried_spinup);
    print_hex_dump(KERN_DEBUG, "", DUMP_PREFIX_OFFSET, 16, 2, id, ATA_SECT_SIZE, true);
  }
  // Once data has been read, the device is known to answer this kind of IDENTIFY, so an abort on a
  // later round no longer leads to trying the other kind.
  may_fallback = false;
  if (cls == ATA_DEV_ATA || cls == ATA_DEV_ZAC) {
    // The type bit in the data has to agree with the kind of IDENTIFY used. CFA devices are let
    // through because they can have that bit set.
    if (!id_is_ata(id) && !ata_id_is_cfa(id)) {
      rc = -EINVAL;
      reason = "device reports invalid type";
      goto err_out;
    }
    if (ap->host->flags & ATA_HOST_IGNORE_ATA) {
      ata_dev_printk(dev, KERN_DEBUG, "host indicates ignore ATA devices, ignored\n");
      return -ENOENT;
    }
  } else if (id_is_ata(id)) {
    rc = -EINVAL;
    reason = "device reports invalid type";
    goto err_out;
  }
  if (!tried_spinup && (id[2] == 0x37c8 || id[2] == 0x738c)) {
    // Powered up in standby: spun up before use.
    tried_spinup = true;
    err_mask = ata_dev_set_feature(dev, 0x07, 0);
    // With 0x738c the data is already usable, so a failed spin-up is tolerated and IDENTIFY is not
    // repeated. With 0x37c8 it is read again after the spin-up.
    if (err_mask && id[2] != 0x738c) {
      rc = -EIO;
      reason = "SPINUP failed";
      goto err_out;
    }
    if (id[2] == 0x37c8)
      goto retry;
  }
  // Needed only after a reset, and only for disks from before version 4 or without LBA. The
  // command can change the current geometry in the data, so IDENTIFY is read again, with the flag
  // cleared to keep this from looping.
  if ((flags & ATA_READID_POSTRESET) && (cls == ATA_DEV_ATA || cls == ATA_DEV_ZAC) &&
      (id_major_version(id) < 4 || !id_has_lba(id))) {
    err_mask = init_dev_params(dev, id[3], id[6]);
    if (err_mask) {
      rc = -EIO;
      reason = "INIT_DEV_PARAMS failed";
      goto err_out;
    }
    flags &= ~ATA_READID_POSTRESET;
    goto retry;
  }
  *p_class = cls;
  return 0;
err_out:
  if (ap->msg_enable & 0x8)
    ata_dev_warn(dev, "failed to IDENTIFY (%s, err_mask=0x%x)\n", reason, err_mask);
  return rc;
}

bool ata_dev_id_matches(struct ata_device *dev, unsigned int new_class, const u16 *new_id) {
  unsigned char model[2][41], serial[2][21];
  if (dev->class_ != new_class) {
    ata_dev_printk(dev, KERN_INFO, "class mismatch %d != %d\n", (int)dev->class_, (int)new_class);
    return false;
  }
  // Model and serial number together identify the disk. The buffers have one byte more than the 40
  // and 20 characters for the terminator.
  ata_id_c_string(dev->id, model[0], 27, sizeof(model[0]));
  ata_id_c_string(new_id, model[1], 27, sizeof(model[1]));
  ata_id_c_string(dev->id, serial[0], 10, sizeof(serial[0]));
  ata_id_c_string(new_id, serial[1], 10, sizeof(serial[1]));
  if (strcmp((const char *)model[0], (const char *)model[1])) {
    ata_dev_printk(dev, KERN_INFO, "model number mismatch '%s' != '%s'\n", model[0], model[1]);
    return false;
  }
  if (strcmp((const char *)serial[0], (const char *)serial[1])) {
    ata_dev_printk(dev, KERN_INFO, "serial number mismatch '%s' != '%s'\n", serial[0], serial[1]);
    return false;
  }
  return true;
}

int ata_dev_id_reload(struct ata_device *dev, unsigned int flags) {
  // The new data goes to the port's buffer first. dev->id is overwritten only after the match, so
  // a different or failing device does not destroy the data it is compared with.
  u16 *id = reinterpret_cast<u16 *>(dev->link->ap->sector_buf);
  unsigned int cls = dev->class_;
  int rc = ata_dev_read_id(dev, &cls, flags, id);
  if (rc == -ENOENT)
    rc = -ENODEV;
  if (!rc && !ata_dev_id_matches(dev, cls, id))
    rc = -ENODEV;
  if (!rc)
    memcpy(dev->id, id, ATA_SECT_SIZE);
  return rc;
}

int ata_dev_recheck(struct ata_device *dev, unsigned int new_class, unsigned int flags) {
  if (!ata_dev_enabled(dev))
    return -ENODEV;
  int rc = 0;
  // Saved before ata_dev_configure overwrites both; they serve for the comparison and for
  // restoring on failure.
  u64 n_sectors = dev->n_sectors, n_native = dev->n_native_sectors;
  if (ata_class_enabled(new_class) && new_class != ATA_DEV_ATA && new_class != ATA_DEV_ATAPI &&
      new_class != ATA_DEV_ZAC && new_class != ATA_DEV_SEMB) {
    ata_dev_printk(dev, KERN_INFO, "class mismatch %u != %u\n", dev->class_, new_class);
    rc = -ENODEV;
    goto fail;
  }
  rc = ata_dev_id_reload(dev, flags);
  if (rc)
    goto restore;
  rc = ata_dev_configure(dev);
  if (rc)
    goto restore;
  // A disk whose size changed is another disk, unless the change is the
  // host-protected area being unlocked (or locked) late.
  if (dev->class_ != ATA_DEV_ATA || !n_sectors || dev->n_sectors == n_sectors)
    return 0;
  ata_dev_warn(dev, "n_sectors mismatch %llu != %llu\n", (unsigned long long)n_sectors,
               (unsigned long long)dev->n_sectors);
  // The native size is unchanged and the disk has grown to it: with a native size of 1000, going
  // from 900 to 1000 sectors is accepted and the larger size kept.
  if (dev->n_native_sectors == n_native && dev->n_sectors > n_sectors && dev->n_sectors == n_native) {
    ata_dev_warn(dev, "new n_sectors matches native, probably late HPA unlock, n_sectors updated\n");
    return 0;
  }
  // The opposite case, from 1000 down to 900 with a native size of 1000. The flag makes
  // configure_hpa unlock the area next time, and -EIO sets this apart from the -ENODEV of a
  // different disk.
  if (dev->n_native_sectors == n_native && dev->n_sectors < n_sectors && n_sectors == n_native &&
      !(dev->horkage & ATA_HORKAGE_BROKEN_HPA)) {
    ata_dev_warn(dev, "old n_sectors matches native, probably late HPA lock, will try to unlock HPA\n");
    dev->flags |= ATA_DFLAG_UNLOCK_HPA;
    rc = -EIO;
  } else {
    rc = -ENODEV;
  }
restore:
  // A configuration that failed half-way must not leave its capacity behind:
  // the next try compares against the disk as it was.
  dev->n_sectors = n_sectors;
  dev->n_native_sectors = n_native;
fail:
  ata_dev_err(dev, "revalidation failed (errno=%d)\n", rc);
  return rc;
}

unsigned int ata_read_log_page(struct ata_device *dev, u8 log, u8 page, void *buf, unsigned int sectors) {
  struct ata_port *ap = dev->link->ap;
  if (ap->flags & ATA_FLAG_NO_LOG_PAGE)
    return AC_ERR_DEV;
  const u16 *id = dev->id;
  // DMA is used if the device has it enabled, valid words 119 or 120 announce it, and it has not
  // failed before.
  bool dma_log = ata_dma_enabled(dev) && (id[86] & 0x8000) &&
                 ((ata_id_word_valid(id[119]) && (id[119] & 0x8)) || (ata_id_word_valid(id[120]) && (id[120] & 0x8))) &&
                 !(dev->horkage & ATA_HORKAGE_NO_DMA_LOG);
retry:
  struct ata_taskfile tf = {};
  tf.command = dma_log ? 0x47 : 0x2f;
  tf.protocol = dma_log ? ATA_PROT_DMA : ATA_PROT_PIO;
  tf.flags = ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE | ATA_TFLAG_LBA48;
  tf.lbal = log;
  tf.lbam = page;
  // The count is split over two registers: 300 sectors is 0x12c, stored as 0x2c and 0x01. The
  // buffer must have room for sectors times ATA_SECT_SIZE bytes.
  tf.nsect = (u8)sectors;
  tf.hob_nsect = (u8)(sectors >> 8);
  tf.device = 0x40 | (dev->dev_index ? 0x10 : 0);
  unsigned int err_mask = ata_internal_cmd(dev, &tf, nullptr, DMA_FROM_DEVICE, buf, sectors * ATA_SECT_SIZE, 0);
  // One failure rules DMA out for later log reads as well, and the same read is repeated by PIO.
  // As dma_log is then false, this happens at most once per call.
  if (err_mask && dma_log) {
    dev->horkage |= ATA_HORKAGE_NO_DMA_LOG;
    ata_dev_warn(dev, "READ LOG DMA EXT failed, trying PIO\n");
    dma_log = false;
    goto retry;
  }
  return err_mask;
}

bool ata_id_log_page_listed(struct ata_device *dev, u8 page) {
  u8 *buf = dev->link->ap->sector_buf;
  if (!log_pages(dev, 0x30)) {
    ata_dev_warn(dev, "ATA Identify Device Log not supported\n");
    return false;
  }
  unsigned int err_mask = ata_read_log_page(dev, 0x30, 0, buf, 1);
  if (err_mask) {
    ata_dev_printk(dev, KERN_INFO, "failed to get Device Identify Log Emask 0x%x\n", err_mask);
    return false;
  }
  // Byte 8 gives the number of entries and the list starts at byte 9. The second test keeps a
  // wrong count from the device inside the sector.
  for (unsigned int i = 0; i < buf[8] && 9 + i < ATA_SECT_SIZE; i++)
    if (buf[9 + i] == page)
      return true;
  return false;
}

void ata_dev_reset_state(struct ata_device *dev) {
  struct ata_link *link = dev->link;
  // The speed limit may have been lowered for the previous device, so it goes back to what the
  // hardware allows.
  link->sata_spd_limit = link->hw_sata_spd_limit;
  link->sata_spd = 0;
  unsigned long flags = _spin_lock_irqsave(link->ap->lock);
  // The port lock is held because the bits above the low 24 are kept and may be changed by others
  // meanwhile; an unlocked read and write back could lose such a change.
  dev->flags &= ~0xffffffUL;
  dev->horkage = 0;
  spin_unlock_irqrestore(link->ap->lock, flags);
  dev->n_sectors = dev->n_native_sectors = 0;
  dev->class_ = ATA_DEV_UNKNOWN;
  dev->park_deadline = 0;
  dev->pio_mode = dev->dma_mode = dev->xfer_mode = 0;
  dev->xfer_shift = 0;
  dev->multi_count = 0;
  dev->max_sectors = dev->cdb_len = 0;
  dev->cylinders = dev->heads = dev->sectors = 0;
  memset(dev->id, 0, sizeof(dev->id));
  dev->zac_zoned_cap = dev->zac_zones_optimal_open = dev->zac_zones_optimal_nonseq = dev->zac_zones_max_open = 0;
  dev->spdn_cnt = 0;
  memset(dev->ncq_send_recv_cmds, 0, sizeof(dev->ncq_send_recv_cmds));
  memset(dev->ncq_non_data_cmds, 0, sizeof(dev->ncq_non_data_cmds));
  memset(dev->devslp_timing, 0, sizeof(dev->devslp_timing));
  // All ones means no limit yet; later steps only take modes away, as the bridge limit in
  // ata_dev_configure does.
  dev->pio_mask = dev->mwdma_mask = dev->udma_mask = ~0u;
}

// Can run again on the same device, so it derives its settings afresh from dev->id. The order
// counts: quirks first, as they steer what follows, then the host-protected area, which can change
// the IDENTIFY data, then flags, capacity and features, and last the transfer limits. A device
// that is refused is disabled and still returns 0.
int ata_dev_configure(struct ata_device *dev) {
  struct ata_port *ap = dev->link->ap;
  struct ata_link *link = dev->link;
  const u16 *id = dev->id;
  bool info = print_info(dev);
  if (!ata_dev_enabled(dev))
    return 0;
  dev->horkage |= ata_dev_quirks(dev);
  if (dev->horkage & ATA_HORKAGE_DISABLE) {
    ata_dev_printk(dev, KERN_INFO, "unsupported device, disabling\n");
    ata_dev_disable(dev);
    return 0;
  }
  if (dev->class_ == ATA_DEV_ATAPI && (!atapi_enabled || (ap->flags & ATA_FLAG_NO_ATAPI))) {
    ata_dev_warn(dev, "WARNING: ATAPI is %s, device ignored\n",
                 atapi_enabled ? "not supported with this driver" : "disabled");
    ata_dev_disable(dev);
    return 0;
  }
  if ((dev->horkage & ATA_HORKAGE_1_5_GBPS) && sata_scr_valid(link) && link->sata_spd_limit > 1) {
    link->sata_spd_limit = 1;
    // The lower limit takes effect when the link is brought up again, so a link already running
    // faster ends this attempt with -EAGAIN.
    if (link->sata_spd > 1) {
      ata_dev_printk(dev, KERN_INFO, "applying link speed limit horkage to %s\n", "1.5 Gbps");
      return -EAGAIN;
    }
  }
  if ((dev->horkage & ATA_HORKAGE_WD_BROKEN_LPM) && (id[76] & 0xe) == 0x2)
    dev->horkage |= ATA_HORKAGE_NOLPM;
  if (ap->flags & ATA_FLAG_NO_LPM)
    dev->horkage |= ATA_HORKAGE_NOLPM;
  if (dev->horkage & ATA_HORKAGE_NOLPM) {
    ata_dev_warn(dev, "LPM support broken, forcing max_power\n");
    ap->target_lpm_policy = ATA_LPM_MAX_POWER;
  }
  // Words 82 and 83 say that the feature is supported, words 85 and 87 that it is enabled; both
  // are required. This runs before the flags are cleared below.
  bool hpa = (dev->class_ == ATA_DEV_ATA || dev->class_ == ATA_DEV_ZAC) && id_has_lba(id) &&
             ata_id_word_valid(id[83]) && (id[82] & 0x400) && ata_id_word_valid(id[87]) && (id[85] & 0x400) &&
             !(dev->horkage & ATA_HORKAGE_BROKEN_HPA);
  if (hpa) {
    int rc = configure_hpa(dev);
    if (rc)
      return rc;
  }
  // What this configuration decides, from scratch. Device attention, device
  // sleep and zoned describe the device too: a disk put in the slot of a
  // zoned one is not zoned.
  dev->flags &= ~(0xfffUL | ATA_DFLAG_DA | ATA_DFLAG_DEVSLP | ATA_DFLAG_ZAC);
  dev->max_sectors = 0;
  dev->cdb_len = 0;
  dev->n_sectors = 0;
  dev->cylinders = dev->heads = dev->sectors = 0;
  dev->multi_count = 0;
  unsigned int xfer_mask = ata_id_xfermask(id);
  unsigned char fwrevbuf[9], modelbuf[41];
  ata_id_c_string(id, fwrevbuf, 23, sizeof(fwrevbuf));
  ata_id_c_string(id, modelbuf, 27, sizeof(modelbuf));
  unsigned int major = id_major_version(id);
  if (dev->class_ == ATA_DEV_ATA || dev->class_ == ATA_DEV_ZAC) {
    char revbuf[8];
    if (ata_id_is_cfa(id)) {
      if (id[162] & 1)
        ata_dev_warn(dev, "supports DRM functions and may not be fully accessible\n");
      snprintf(revbuf, sizeof(revbuf), "%s", "CFA");
    } else {
      snprintf(revbuf, sizeof(revbuf), "ATA-%u", major);
      if (major >= 8 && ata_id_word_valid(id[48]) && (id[48] & 1))
        ata_dev_warn(dev, "supports DRM functions and may not be fully accessible\n");
    }
    dev->n_sectors = id_n_sectors(id);
    // Both numbers must be powers of two and the current one no larger than the maximum. 0x8010 in
    // word 47 with 0x0108 in word 59 gives 8; otherwise the count stays 0.
    if ((id[47] >> 8) == 0x80 && (id[59] & 0x100)) {
      unsigned int max = id[47] & 0xff, cur = id[59] & 0xff;
      if (is_power_of_2(max) && is_power_of_2(cur) && cur <= max)
        dev->multi_count = cur;
    }
    if (id_has_lba(id)) {
      const char *lba_desc = "LBA";
      dev->flags |= ATA_DFLAG_LBA;
      if (id_has_lba48(id)) {
        dev->flags |= ATA_DFLAG_LBA48;
        lba_desc = "LBA48";
        // The extended flush is chosen from 2^28 sectors on, which is 128 GiB with 512-byte
        // sectors, where 28-bit addresses end.
        if (dev->n_sectors >= (1ull << 28) && (id[83] & 0x2000))
          dev->flags |= ATA_DFLAG_FLUSH_EXT;
      }
      char ncq_desc[24];
      int rc = configure_ncq(dev, ncq_desc, sizeof(ncq_desc));
      if (rc)
        return rc;
      if (info) {
        ata_dev_printk(dev, KERN_INFO, "%s: %s, %s, max %s\n", revbuf, modelbuf, fwrevbuf,
                       ata_mode_string(xfer_mask));
        ata_dev_printk(dev, KERN_INFO, "%llu sectors, multi %u: %s %s\n", (unsigned long long)dev->n_sectors,
                       dev->multi_count, lba_desc, ncq_desc);
      }
    } else {
      dev->cylinders = id[1];
      dev->heads = id[3];
      dev->sectors = id[6];
      // The current geometry, when valid, replaces the default one, in the same preference that
      // id_n_sectors uses for the capacity.
      if (id_current_chs_valid(id)) {
        dev->cylinders = id[54];
        dev->heads = id[55];
        dev->sectors = id[56];
      }
      if (info) {
        ata_dev_printk(dev, KERN_INFO, "%s: %s, %s, max %s\n", revbuf, modelbuf, fwrevbuf,
                       ata_mode_string(xfer_mask));
        ata_dev_printk(dev, KERN_INFO, "%llu sectors, multi %u, CHS %u/%u/%u\n", (unsigned long long)dev->n_sectors,
                       dev->multi_count, dev->cylinders, dev->heads, dev->sectors);
      }
    }
    // These three come after the clearing of the flags above, since the bits they set would
    // otherwise be lost, and each reads its logs through the port's shared buffer.
    configure_sata_settings(dev);
    configure_zac(dev);
    configure_trusted(dev);
    dev->cdb_len = 32;
  } else if (dev->class_ == ATA_DEV_ATAPI) {
    // The low two bits give the packet size: 0 means 12 bytes, 1 means 16, and the other two
    // values are refused.
    unsigned int len = id[0] & 0x3;
    if (len > 1) {
      if (ap->msg_enable & 0x8)
        ata_dev_warn(dev, "unsupported CDB len\n");
      return -EINVAL;
    }
    dev->cdb_len = len ? 16 : 12;
    const char *an = "", *cdb_intr = "", *dmadir = "";
    if (atapi_an && (ap->flags & ATA_FLAG_AN) && id_word76_valid(id) && (id[78] & 0x20)) {
      // A failure is not fatal: the device then works without the feature, and the flag stays
      // clear.
      unsigned int err_mask = ata_dev_set_feature(dev, 0x10, 0x05);
      if (err_mask) {
        ata_dev_err(dev, "failed to enable ATAPI AN (err_mask=0x%x)\n", err_mask);
      } else {
        dev->flags |= ATA_DFLAG_AN;
        an = ", ATAPI AN";
      }
    }
    if ((id[0] & 0x60) == 0x20) {
      dev->flags |= ATA_DFLAG_CDB_INTR;
      cdb_intr = ", CDB intr";
    }
    if (atapi_dmadir || (dev->horkage & ATA_HORKAGE_ATAPI_DMADIR) || (major >= 7 && (id[62] & 0x8000))) {
      dev->flags |= ATA_DFLAG_DMADIR;
      dmadir = ", DMADIR";
    }
    if (id[77] & 0x10)
      dev->flags |= ATA_DFLAG_DA;
    if (info)
      ata_dev_printk(dev, KERN_INFO, "ATAPI: %s, %s, max %s%s%s%s\n", modelbuf, fwrevbuf, ata_mode_string(xfer_mask),
                     cdb_intr, an, dmadir);
  }
  dev->max_sectors = (dev->flags & ATA_DFLAG_LBA48) ? 65535 : 256;
  // A parallel disk behind a SATA bridge: the bridge's limits.
  if (!(dev->horkage & ATA_HORKAGE_BRIDGE_OK) && !id_is_sata(id) && ap->cbl == ATA_CBL_SATA) {
    if (info)
      ata_dev_printk(dev, KERN_INFO, "applying bridge limits\n");
    // Keeps the lowest six UDMA modes, 0 to 5. A mask that was already narrower stays as it is.
    dev->udma_mask &= 0x3f;
    dev->max_sectors = 256;
  }
  if (dev->class_ == ATA_DEV_ATAPI && ((id[0] >> 8) & 0x1f) == 1) {
    dev->max_sectors = 65535;
    dev->horkage |= ATA_HORKAGE_STUCK_ERR;
  }
  // The first two quirks can only lower the limit. The third is applied after them and sets 65535
  // outright, even over the bridge limit.
  if ((dev->horkage & ATA_HORKAGE_MAX_SEC_128) && dev->max_sectors > 128)
    dev->max_sectors = 128;
  if ((dev->horkage & ATA_HORKAGE_MAX_SEC_1024) && dev->max_sectors > 1024)
    dev->max_sectors = 1024;
  if (dev->horkage & ATA_HORKAGE_MAX_SEC_LBA48)
    dev->max_sectors = 65535;
  // The driver's hook comes last so that it sees the finished settings and can still change them.
  if (ap->ops->dev_config)
    ap->ops->dev_config(dev);
  if (info) {
    if (dev->horkage & ATA_HORKAGE_DIAGNOSTIC) {
      ata_dev_warn(dev, "Drive reports diagnostics failure. This may indicate a drive\n");
      ata_dev_warn(dev, "fault or invalid emulation. Contact drive vendor for information.\n");
    }
    if (dev->horkage & ATA_HORKAGE_FIRMWARE_WARN) {
      ata_dev_warn(dev, "WARNING: device requires firmware update to be fully functional\n");
      ata_dev_warn(dev, "         contact the vendor for a firmware update\n");
    }
  }
  return 0;
}
