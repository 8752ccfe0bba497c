// Transfer modes: the packed mask of PIO, multiword-DMA and Ultra-DMA
// modes, its mode codes, and the mask a device's IDENTIFY data offers.
#include "nolvo/ata.h"
#include "nolvo/ata_sff.h"
#include "nolvo/dma-mapping.h"
#include "nolvo/moduleparam.h"
#include "nolvo/printk.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "libata."

// Which kinds of device may use DMA: 0x1 ATA disks, 0x2 ATAPI, 0x4 CompactFlash.
int ata_dma_kinds = 7;
module_param_named(dma, ata_dma_kinds, int, 0444);

namespace {

struct xfer_kind {
  int shift;
  int bits;
  u8 base;
};
// One row per kind: bits of the packed mask and the first mode code.
constexpr xfer_kind xfer_tbl[] = {{0, 7, 0x08}, {7, 5, 0x20}, {12, 8, 0x40}};

int fls32(unsigned int v) {
  for (int i = 31; i >= 0; i--)
    if (v & (1u << i))
      return i + 1;
  return 0;
}

}  // namespace

u8 ata_xfer_mask2mode(unsigned int xfer_mask) {
  int highest = fls32(xfer_mask) - 1;
  for (const auto &k : xfer_tbl)
    if (highest >= k.shift && highest < k.shift + k.bits)
      return (u8)(k.base + highest - k.shift);
  return 0xff;
}

unsigned int ata_xfer_mode2mask(u8 xfer_mode) {
  for (const auto &k : xfer_tbl)
    if (xfer_mode >= k.base && xfer_mode < k.base + k.bits)
      return ((2u << (k.shift + xfer_mode - k.base)) - 1) & ~((1u << k.shift) - 1);
  return 0;
}

int ata_xfer_mode2shift(u8 xfer_mode) {
  for (const auto &k : xfer_tbl)
    if (xfer_mode >= k.base && xfer_mode < k.base + k.bits)
      return k.shift;
  return -1;
}

bool ata_id_is_cfa(const u16 *id) {
  if (id[0] == 0x848a || id[0] == 0x844a)
    return true;
  return (id[83] & 0xc004) == 0x4004;
}

unsigned int ata_id_xfermask(const u16 *id) {
  unsigned int pio_mask, mwdma_mask, udma_mask = 0;
  if (id[53] & 0x2) {
    pio_mask = (id[64] & 0x3) << 3 | 0x7;
  } else {
    unsigned int mode = (id[51] >> 8) & 0xff;
    pio_mask = mode < 5 ? (2u << mode) - 1 : 1;
  }
  mwdma_mask = id[63] & 0x7;
  if (ata_id_is_cfa(id)) {
    unsigned int pio = id[163] & 0x7, dma = (id[163] >> 3) & 0x7;
    if (pio)
      pio_mask |= 1 << 5;
    if (pio > 1)
      pio_mask |= 1 << 6;
    if (dma)
      mwdma_mask |= 1 << 3;
    if (dma > 1)
      mwdma_mask |= 1 << 4;
  }
  if (id[53] & 0x4)
    udma_mask = id[88] & 0xff;
  return ata_pack_xfermask(pio_mask, mwdma_mask, udma_mask);
}

namespace {

// A device tells the cable it sees in IDENTIFY word 93; a SATA device (or
// one behind a bridge) has no parallel cable to limit it.
bool dev_sees_80wire(const struct ata_device *dev) {
  const u16 *id = dev->id;
  if (dev->horkage & ATA_HORKAGE_IVB)
    return id[93] & 0x2000;
  if ((id[93] & 0xe000) == 0x6000)
    return true;
  return id[93] == 0 && (s16)id[80] > 31;
}

// Whether the port's cable limits Ultra DMA to UDMA/33. A cable the
// controller cannot tell is judged by what the devices report.
bool cable_forty_wire(struct ata_port *ap) {
  switch (ap->cbl) {
  case ATA_CBL_PATA40:
    return true;
  case ATA_CBL_PATA80:
  case ATA_CBL_PATA40_SHORT:
  case ATA_CBL_SATA:
    return false;
  default:
    break;
  }
  struct ata_device *dev = nullptr;
  while ((dev = ata_dev_next(dev, &ap->link, ATA_DITER_ENABLED)))
    if (dev_sees_80wire(dev))
      return false;
  return true;
}

// The modes a device may use on this port, narrowed by its pair, the
// simplex engine, IORDY, the driver's filter and the cable.
void dev_xfermask(struct ata_device *dev) {
  struct ata_link *link = dev->link;
  struct ata_port *ap = link->ap;
  struct ata_host *host = ap->host;
  unsigned int mask =
      ata_pack_xfermask(ap->pio_mask & dev->pio_mask, ap->mwdma_mask & dev->mwdma_mask, ap->udma_mask & dev->udma_mask);
  mask &= ata_id_xfermask(dev->id);
  if (ata_dev_enabled(&link->device[dev->dev_index ^ 1]))
    mask &= ~0xc60u;
  if ((dev->horkage & ATA_HORKAGE_NODMA) || ((ap->flags & ATA_FLAG_PIO_POLLING) && (dev->flags & ATA_DFLAG_CDB_INTR))) {
    mask &= 0x7f;
    ata_dev_warn(dev, "device is on DMA blacklist, disabling DMA\n");
  }
  if ((host->flags & ATA_HOST_SIMPLEX) && host->simplex_claimed && host->simplex_claimed != ap) {
    mask &= 0x7f;
    ata_dev_warn(dev, "simplex DMA is claimed by other device, disabling DMA\n");
  }
  if (ap->flags & ATA_FLAG_NO_IORDY) {
    const u16 *id = dev->id;
    bool pio2 = (id[53] & 0x2) && id[67] >= 1 && id[67] <= 240;
    mask &= pio2 ? 0x7u : 0x3u;
  }
  if (ap->ops->mode_filter)
    mask = ap->ops->mode_filter(dev, mask);
  if ((mask & 0xf8000) && cable_forty_wire(ap)) {
    ata_dev_warn(dev, "limited to UDMA/33 due to 40-wire cable\n");
    mask &= ~0xf8000u;
  }
  dev->pio_mask = mask & 0x7f;
  dev->mwdma_mask = (mask >> 7) & 0x1f;
  dev->udma_mask = (mask >> 12) & 0xff;
  dev->pio_mode = ata_xfer_mask2mode(mask & 0x7f);
  unsigned int kind = dev->class_ == ATA_DEV_ATAPI ? 0x2 : ata_id_is_cfa(dev->id) ? 0x4 : 0x1;
  dev->dma_mode = (ata_dma_kinds & kind) ? ata_xfer_mask2mode(mask & 0xfff80) : 0xff;
}

}  // namespace

bool ata_pio_need_iordy(const struct ata_device *dev) {
  struct ata_port *ap = dev->link->ap;
  if ((ap->pflags & ATA_PFLAG_RESETTING) || (ap->flags & ATA_FLAG_NO_IORDY))
    return false;
  if (ata_id_is_cfa(dev->id) && (dev->pio_mode == 0x0d || dev->pio_mode == 0x0e))
    return false;
  if (dev->pio_mode > 0x0a)
    return true;
  return dev->id[49] & 0x800;
}

namespace {

// SET FEATURES - transfer mode, polled; a device error is tolerated where
// old or simple devices are known to refuse it.
int dev_set_mode(struct ata_device *dev) {
  dev->flags &= ~ATA_DFLAG_PIO;
  if (dev->xfer_shift == 0)
    dev->flags |= ATA_DFLAG_PIO;
  struct ata_taskfile tf = {};
  tf.command = 0xef;
  tf.feature = 0x03;
  tf.flags = ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE | ATA_TFLAG_POLLING;
  tf.protocol = ATA_PROT_NODATA;
  tf.device = dev->dev_index ? 0xb0 : 0xa0;
  unsigned int err_mask = 0;
  const char *skipped = "";
  struct ata_port *ap = dev->link->ap;
  bool sata_dev = dev->id[93] == 0 && (s16)dev->id[80] >= 0x20;
  if ((dev->horkage & ATA_HORKAGE_NOSETXFER) && (ap->flags & ATA_FLAG_SATA) && sata_dev) {
    // A SATA device that misbehaves on the command needs no timing set.
    tf.flags = 0;
    skipped = " (SET_XFERMODE skipped)";
  } else {
    if (dev->horkage & ATA_HORKAGE_NOSETXFER)
      ata_dev_warn(dev, "NOSETXFER but PATA detected - can't skip SETXFER, might malfunction\n");
    if (ata_pio_need_iordy(dev))
      tf.nsect = dev->xfer_mode;
    else if (dev->id[49] & 0x800)
      tf.nsect = 0x01;
    else
      tf.flags = 0;
  }
  if (tf.flags)
    err_mask = ata_internal_cmd(dev, &tf, nullptr, DMA_NONE, nullptr, 0, 15000);
  if (err_mask & ~AC_ERR_DEV) {
    ata_dev_err(dev, "failed to set xfermode (err_mask=0x%x)\n", err_mask);
    return -EIO;
  }
  // The device's IDENTIFY data now show the mode it runs in.
  struct ata_eh_info *ehc = &dev->link->eh_context_info;
  ehc->flags |= ATA_EHI_POST_SETMODE;
  int rc = ata_dev_recheck(dev, dev->class_, 0);
  ehc->flags &= ~ATA_EHI_POST_SETMODE;
  if (rc)
    return rc;
  const char *note = skipped;
  if (err_mask) {
    bool ignore = false;
    const u16 *id = dev->id;
    if (dev->xfer_shift == 0 &&
        (ata_id_is_cfa(id) || ((id[80] == 0 || id[80] == 0xffff) && dev->xfer_mode <= 0x0a) ||
         (!(id[49] & 0x800) && dev->xfer_mode <= 0x0a)))
      ignore = true;
    if (dev->xfer_mode == XFER_MW_DMA_0 && (id[63] >> 8) & 1)
      ignore = true;
    if (dev->xfer_mode == ata_xfer_mask2mode(ata_id_xfermask(id)))
      ignore = true;
    if (!ignore) {
      ata_dev_err(dev, "failed to set xfermode (err_mask=0x%x)\n", err_mask);
      return -EIO;
    }
    note = " (device error ignored)";
  }
  // A quiet run (the first probe among them) tells the mode only after a hard reset.
  if (!(ehc->flags & ATA_EHI_QUIET) || (ehc->flags & ATA_EHI_DID_HARDRESET))
    ata_dev_printk(dev, KERN_INFO, "configured for %s%s\n", ata_mode_string(ata_xfer_mode2mask(dev->xfer_mode)),
                   note);
  return 0;
}

}  // namespace

int ata_do_set_mode(struct ata_link *link, struct ata_device **r_failed_dev) {
  struct ata_port *ap = link->ap;
  struct ata_device *dev = nullptr;
  while ((dev = ata_dev_next(dev, link, ATA_DITER_ENABLED)))
    dev_xfermask(dev);
  dev = nullptr;
  while ((dev = ata_dev_next(dev, link, ATA_DITER_ENABLED))) {
    if (dev->pio_mode == 0xff) {
      ata_dev_warn(dev, "no PIO support\n");
      *r_failed_dev = dev;
      return -EINVAL;
    }
    dev->xfer_mode = dev->pio_mode;
    dev->xfer_shift = 0;
    if (ap->ops->set_piomode)
      ap->ops->set_piomode(ap, dev);
  }
  dev = nullptr;
  while ((dev = ata_dev_next(dev, link, ATA_DITER_ENABLED))) {
    if (!ata_dma_enabled(dev))
      continue;
    dev->xfer_mode = dev->dma_mode;
    dev->xfer_shift = (unsigned int)ata_xfer_mode2shift(dev->dma_mode);
    if (ap->ops->set_dmamode)
      ap->ops->set_dmamode(ap, dev);
  }
  dev = nullptr;
  while ((dev = ata_dev_next(dev, link, ATA_DITER_ENABLED))) {
    int rc = dev_set_mode(dev);
    if (rc) {
      *r_failed_dev = dev;
      return rc;
    }
  }
  if (ap->host->flags & ATA_HOST_SIMPLEX) {
    dev = nullptr;
    while ((dev = ata_dev_next(dev, link, ATA_DITER_ENABLED)))
      if (ata_dma_enabled(dev))
        ap->host->simplex_claimed = ap;
  }
  return 0;
}

int ata_dev_slow_down(struct ata_device *dev, unsigned int sel) {
  bool quiet = sel & ATA_DNXFER_QUIET;
  sel &= ~ATA_DNXFER_QUIET;
  unsigned int pio = dev->pio_mask, mw = dev->mwdma_mask, ud = dev->udma_mask;
  unsigned int start = ata_pack_xfermask(pio, mw, ud);
  auto drop_highest = [](unsigned int m) { return m & ~(1u << (fls32(m) - 1)); };
  switch (sel) {
  case ATA_DNXFER_PIO:
    if (pio)
      pio = drop_highest(pio);
    break;
  case ATA_DNXFER_DMA:
    if (ud) {
      ud = drop_highest(ud);
      if (!ud)
        return -ENOENT;
    } else if (mw) {
      mw = drop_highest(mw);
      if (!mw)
        return -ENOENT;
    }
    break;
  case ATA_DNXFER_40C:
    ud &= 0x7;
    break;
  case ATA_DNXFER_FORCE_PIO0:
    pio &= 0x1;
    mw = ud = 0;
    break;
  case ATA_DNXFER_FORCE_PIO:
    mw = ud = 0;
    break;
  default:
    return -EINVAL;
  }
  unsigned int mask = ata_pack_xfermask(pio, mw, ud);
  if (!(mask & 0x7f) || mask == start)
    return -ENOENT;
  if (!quiet) {
    if (mask & 0xfff80)
      ata_dev_warn(dev, "limiting speed to %s:%s\n", ata_mode_string(mask), ata_mode_string(mask & 0x7f));
    else
      ata_dev_warn(dev, "limiting speed to %s\n", ata_mode_string(mask));
  }
  dev->pio_mask = pio;
  dev->mwdma_mask = mw;
  dev->udma_mask = ud;
  return 0;
}
