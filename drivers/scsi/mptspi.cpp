// The Fusion MPT parallel-SCSI (Ultra320) driver: the PCI driver of the
// 53C1030 and 53C1035 families that creates the adapter and its SCSI host
// from the host glue, and the parallel-SCSI transport operations read and
// written through the SCSI device configuration pages (page 0 negotiated,
// page 1 requested); integrated-RAID disks on the hidden channel 1, domain
// validation around them, and renegotiation after a controller reset.
#include "mptscsih.h"

#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/init.h"
#include "nolvo/moduleparam.h"
#include "nolvo/pci.h"
#include "nolvo/printk.h"
#include "nolvo/scsi_transport_spi.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/workqueue.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "mptspi."
// Copied into each adapter's Saf_Te at probe. Nonzero makes every processor-type device count as
// SAF-TE without looking at its INQUIRY text.
static int mpt_saf_te;
module_param(mpt_saf_te, int, 0);

namespace {

// The three contexts start at MPT_MAX_PROTOCOL_DRIVERS, and mptspi_init replaces them with the
// values mpt_register returns. Probe then copies them into each adapter, so registration has to
// come before the PCI driver is registered.
u8 mptspiDoneCtx = MPT_MAX_PROTOCOL_DRIVERS;
u8 mptspiTaskCtx = MPT_MAX_PROTOCOL_DRIVERS;
u8 mptspiInternalCtx = MPT_MAX_PROTOCOL_DRIVERS;
// Also serves as the marker for has_spi_transport, which compares a host's transport pointer with
// this one.
struct scsi_transport_template *mptspi_transport_template;

// Negotiation word bits.
constexpr u32 NEGO_IU = 0x01, NEGO_DT = 0x02, NEGO_QAS = 0x04, NEGO_HOLD_MCS = 0x08, NEGO_WR_FLOW = 0x10,
              NEGO_RD_STRM = 0x20, NEGO_RTI = 0x40, NEGO_PCOMP_EN = 0x80, NEGO_IDP = 1u << 27, NEGO_WIDE = 1u << 29;
// Period and offset are 8-bit fields. Period 8 with offset 0x7f, wide, IU, DT and QAS makes the
// word 0x207f0807.
constexpr int NEGO_PERIOD_SHIFT = 8, NEGO_OFFSET_SHIFT = 16;

// The target's parent device leads to the SCSI host, whose private record holds the adapter.
struct mpt_ioc *ioc_of_target(struct scsi_target *starget) {
  return mpt_shost_priv(dev_to_shost(starget->dev.parent))->ioc;
}

// Scans the cached IOC page 2, whose byte 8 is the entry count and whose 8-byte entries start at
// byte 12 with the volume id. A missing page means there are no volumes, so the answer is false.
bool is_raid_volume(struct mpt_ioc *ioc, u8 id) {
  auto *pg2 = (u8 *)ioc->raid_data.pIocPg2;
  if (!pg2) return false;
  int n = pg2[8];
  // The count comes from the page itself, so the cached length bounds the walk too. With a length
  // of 24, entry 0 ends at byte 20 and is read, while entry 1 would end at 28 and stops the loop.
  for (int i = 0; i < n && 12 + 8 * i + 8 <= (int)ioc->raid_data.pIocPg2_len; i++)
    if (pg2[12 + 8 * i] == id) return true;
  return false;
}

// An all-ones word marks a target with no stored settings. Callers also substitute it for ids of
// 16 and above, which have no slot in the nvram table.
bool nvram_valid(u32 nvram) { return nvram != 0xffffffffu; }

// A host whose controller reported no device page 0 runs without the
// parallel-SCSI transport: its targets carry no transport data to store
// limits in, and domain validation has nothing to run on.
bool has_spi_transport(struct scsi_host *sh) { return sh->transportt == mptspi_transport_template; }

// ---- the pages -----------------------------------------------------------------------------------------------

int write_device_page1(struct scsi_target *starget, u32 requested) {
  struct mpt_ioc *ioc = ioc_of_target(starget);
  auto *vt = (struct mpt_target *)starget->hostdata;
  // A RAID volume is not a device on the bus, so it has no transfer parameters of its own. vt may
  // be null here, and then the write goes ahead.
  if (vt && vt->raidVolume) return -1;
  if (!ioc->spi_data.sdp1length) return -1;
  // The page length is kept in 32-bit words, so a length of 4 gives a 16-byte buffer. A length of
  // 0 means the controller has no such page and was turned away above.
  size_t size = (size_t)ioc->spi_data.sdp1length * 4;
  u32 dma;
  u8 *pg1 = (u8 *)mpt_alloc_page_buffer(ioc, size, &dma);
  if (!pg1) {
    printk(KERN_ERR "mptspi: %s: dma_alloc_coherent for parameters failed\n", ioc->name);
    return -1;
  }
  // Zeroing first makes every word after the header and the requested parameters go out as 0.
  memset(pg1, 0, size);
  struct mpi_config_page_header hdr = {ioc->spi_data.sdp1version, ioc->spi_data.sdp1length, 1,
                                       MPI_CONFIG_PAGETYPE_SCSI_DEVICE};
  memcpy(pg1, &hdr, 4);
  // Tape devices on Ultra320 get information-unit data protection.
  if (((requested >> NEGO_PERIOD_SHIFT) & 0xff) == 8) {
    struct scsi_host *sh = dev_to_shost(starget->dev.parent);
    for (u64 lun = 0; lun < 16; lun++) {
      struct scsi_device *sdev = scsi_device_lookup_by_target(starget, lun);
      if (!sdev) continue;
      bool tape = sdev->type == TYPE_TAPE;
      // The lookup took a reference, which must be dropped on both outcomes. The device type is
      // therefore read beforehand, and sdev is not touched afterwards.
      scsi_device_put(sdev);
      if (tape) {
        requested |= NEGO_IDP;
        printk(KERN_INFO "mptspi: %s: IDP:ON\n", ioc->name);
        break;
      }
    }
    (void)sh;
  }
  // Word 0 of the page is its header and word 1 holds the requested parameters.
  memcpy(pg1 + 4, &requested, 4);
  struct mpt_config_params cfg = {};
  cfg.hdr = &hdr;
  cfg.physAddr = dma;
  cfg.action = MPI_CONFIG_ACTION_PAGE_WRITE_CURRENT;
  cfg.dir = 1;
  // The page is addressed by the bus id from the scsi_target, not by mpt_target's id, which is a
  // disk number for RAID components.
  cfg.pageAddr = starget->id;
  int rc = mpt_config(ioc, &cfg);
  if (rc) printk(KERN_ERR "mptspi: %s: mpt_config failed\n", ioc->name);
  // The buffer is released on success and failure alike, which relies on mpt_config having
  // finished with it on return.
  mpt_free_page_buffer(ioc, size, pg1, dma);
  return rc ? -1 : 0;
}

// The requested-parameters word from the transport's current values.
u32 requested_params(struct scsi_target *starget) {
  u32 nego = 0;
  if (spi_flag(starget, SPI_IU)) nego |= NEGO_IU;
  if (spi_flag(starget, SPI_DT)) nego |= NEGO_DT;
  if (spi_flag(starget, SPI_QAS)) nego |= NEGO_QAS;
  if (spi_flag(starget, SPI_HOLD_MCS)) nego |= NEGO_HOLD_MCS;
  if (spi_flag(starget, SPI_WR_FLOW)) nego |= NEGO_WR_FLOW;
  if (spi_flag(starget, SPI_RD_STRM)) nego |= NEGO_RD_STRM;
  if (spi_flag(starget, SPI_RTI)) nego |= NEGO_RTI;
  if (spi_flag(starget, SPI_PCOMP_EN)) nego |= NEGO_PCOMP_EN;
  // The transport uses -1 for a value not yet known. An unknown period becomes 0xff and an unknown
  // offset 0, which together request asynchronous transfers.
  int period = spi_period(starget) < 0 ? 0xff : spi_period(starget);
  int offset = spi_offset(starget) < 0 ? 0 : spi_offset(starget);
  nego |= ((u32)period & 0xff) << NEGO_PERIOD_SHIFT;
  nego |= ((u32)offset & 0xff) << NEGO_OFFSET_SHIFT;
  if (spi_flag(starget, SPI_WIDTH)) nego |= NEGO_WIDE;
  return nego;
}

// Reads the negotiated parameters from word 1 of page 0. *nego is written only when 0 is returned,
// so callers must check the result before using it.
int read_device_page0(struct scsi_target *starget, u32 *nego) {
  struct mpt_ioc *ioc = ioc_of_target(starget);
  if (!ioc->spi_data.sdp0length) return -1;
  size_t size = (size_t)ioc->spi_data.sdp0length * 4;
  u32 dma;
  u8 *pg0 = (u8 *)mpt_alloc_page_buffer(ioc, size, &dma);
  if (!pg0) {
    printk(KERN_ERR "mptspi: %s: dma_alloc_coherent for parameters failed\n", ioc->name);
    return -1;
  }
  memset(pg0, 0, size);
  struct mpi_config_page_header hdr = {ioc->spi_data.sdp0version, ioc->spi_data.sdp0length, 0,
                                       MPI_CONFIG_PAGETYPE_SCSI_DEVICE};
  struct mpt_config_params cfg = {};
  cfg.hdr = &hdr;
  cfg.physAddr = dma;
  cfg.action = MPI_CONFIG_ACTION_PAGE_READ_CURRENT;
  cfg.pageAddr = starget->id;
  cfg.timeout = 60;
  int rc = mpt_config(ioc, &cfg);
  if (rc)
    printk(KERN_ERR "mptspi: %s: mpt_config failed\n", ioc->name);
  else
    memcpy(nego, pg0 + 4, 4);
  mpt_free_page_buffer(ioc, size, pg0, dma);
  return rc ? -1 : 0;
}

// ---- transport operations ---------------------------------------------------------------------------------------

void mptspi_get_nego(struct scsi_target *starget) {
  struct mpt_ioc *ioc = ioc_of_target(starget);
  if (starget->channel == 0 && is_raid_volume(ioc, (u8)starget->id)) return;
  u32 nego;
  if (read_device_page0(starget, &nego)) return;
  spi_set_flag(starget, SPI_IU, (nego & NEGO_IU) != 0);
  spi_set_flag(starget, SPI_DT, (nego & NEGO_DT) != 0);
  spi_set_flag(starget, SPI_QAS, (nego & NEGO_QAS) != 0);
  spi_set_flag(starget, SPI_WR_FLOW, (nego & NEGO_WR_FLOW) != 0);
  spi_set_flag(starget, SPI_RD_STRM, (nego & NEGO_RD_STRM) != 0);
  spi_set_flag(starget, SPI_RTI, (nego & NEGO_RTI) != 0);
  spi_set_flag(starget, SPI_PCOMP_EN, (nego & NEGO_PCOMP_EN) != 0);
  spi_set_flag(starget, SPI_HOLD_MCS, (nego & NEGO_HOLD_MCS) != 0);
  spi_period(starget) = (int)((nego >> NEGO_PERIOD_SHIFT) & 0xff);
  spi_offset(starget) = (int)((nego >> NEGO_OFFSET_SHIFT) & 0xff);
  spi_set_flag(starget, SPI_WIDTH, (nego & NEGO_WIDE) != 0);
}

// Page 1 takes the whole parameter word, so each setter first updates the cached transport value
// and then sends the complete set. The write's result is dropped here, so setters don't report a
// failure.
void write_current(struct scsi_target *starget) { write_device_page1(starget, requested_params(starget)); }

// Clamps the factor to 8..255 and turns on the features a fast factor depends on: 8 needs both DT
// and IU, 9 needs DT, and 10 or more changes neither flag.
void mptspi_set_period(struct scsi_target *starget, int period) {
  if (period < 8) period = 8;
  if (period > 255) period = 255;
  // An unknown period suggests that the other values are unset too. They are loaded first, because
  // write_current sends them along with the new period.
  if (spi_period(starget) == -1) mptspi_get_nego(starget);
  if (period < 9) {
    spi_set_flag(starget, SPI_DT, 1);
    spi_set_flag(starget, SPI_IU, 1);
  } else if (period == 9) {
    spi_set_flag(starget, SPI_DT, 1);
  }
  spi_period(starget) = period;
  write_current(starget);
}

void mptspi_set_offset(struct scsi_target *starget, int offset) {
  if (offset < 0) offset = 0;
  if (offset > 255) offset = 255;
  if (spi_offset(starget) == -1) mptspi_get_nego(starget);
  spi_offset(starget) = offset;
  write_current(starget);
}

// Narrow transfers can't use DT clocking, so DT is cleared and the period is raised to at least
// 10. A period of 8 or 9 would otherwise still be requested without the width it needs.
void mptspi_set_width(struct scsi_target *starget, int width) {
  if (!width) {
    spi_set_flag(starget, SPI_DT, 0);
    if (spi_period(starget) < 10) spi_period(starget) = 10;
  }
  spi_set_flag(starget, SPI_WIDTH, width);
  write_current(starget);
}

void mptspi_set_dt(struct scsi_target *starget, int dt) {
  if (spi_period(starget) == -1) mptspi_get_nego(starget);
  // Factors 8 and 9 exist only with DT, so clearing it slows the request to 10. Turning DT on
  // leaves the period alone.
  if (!dt && spi_period(starget) < 10) spi_period(starget) = 10;
  spi_set_flag(starget, SPI_DT, dt);
  write_current(starget);
}

void mptspi_set_iu(struct scsi_target *starget, int iu) {
  if (spi_period(starget) == -1) mptspi_get_nego(starget);
  // Factor 8 needs information units but 9 does not, so clearing IU moves 8 to 9 and leaves slower
  // periods unchanged.
  if (!iu && spi_period(starget) < 9) spi_period(starget) = 9;
  spi_set_flag(starget, SPI_IU, iu);
  write_current(starget);
}

// QAS is granted only if neither the target's own flag nor the adapter-wide noQas forbids it. A
// refused request is stored and written as off instead of returning an error.
void mptspi_set_qas(struct scsi_target *starget, int qas) {
  struct mpt_ioc *ioc = ioc_of_target(starget);
  auto *vt = (struct mpt_target *)starget->hostdata;
  bool allowed = !(vt && (vt->negoFlags & MPT_TARGET_NO_NEGO_QAS)) && !ioc->spi_data.noQas;
  spi_set_flag(starget, SPI_QAS, allowed && qas);
  write_current(starget);
}

// Generates setters for flags that have no effect on period, width or other flags. A flag with
// such a dependency needs a handwritten setter like mptspi_set_dt.
#define MPTSPI_SIMPLE(name, bit)                                 \
  void mptspi_set_##name(struct scsi_target *starget, int v) {   \
    spi_set_flag(starget, bit, v);                               \
    write_current(starget);                                      \
  }
MPTSPI_SIMPLE(wr_flow, SPI_WR_FLOW)
MPTSPI_SIMPLE(rd_strm, SPI_RD_STRM)
MPTSPI_SIMPLE(rti, SPI_RTI)
MPTSPI_SIMPLE(pcomp_en, SPI_PCOMP_EN)
MPTSPI_SIMPLE(hold_mcs, SPI_HOLD_MCS)

int mptspi_refuse_binding(struct scsi_target *starget) {
  return starget->channel == 0 && is_raid_volume(ioc_of_target(starget), (u8)starget->id);
}

// Built by a lambda at start-up, so the table is complete before mptspi_init hands it to
// spi_attach_transport.
struct spi_transport_ops mptspi_transport_functions = [] {
  struct spi_transport_ops f = {};
  f.get_period = f.get_offset = f.get_width = f.get_iu = f.get_dt = f.get_qas = f.get_wr_flow = f.get_rd_strm =
      f.get_rti = f.get_pcomp_en = f.get_hold_mcs = mptspi_get_nego;
  f.set_period = mptspi_set_period;
  f.set_offset = mptspi_set_offset;
  f.set_width = mptspi_set_width;
  f.set_iu = mptspi_set_iu;
  f.set_dt = mptspi_set_dt;
  f.set_qas = mptspi_set_qas;
  f.set_wr_flow = mptspi_set_wr_flow;
  f.set_rd_strm = mptspi_set_rd_strm;
  f.set_rti = mptspi_set_rti;
  f.set_pcomp_en = mptspi_set_pcomp_en;
  f.set_hold_mcs = mptspi_set_hold_mcs;
  f.show_period = f.show_offset = f.show_width = f.show_iu = f.show_dt = f.show_qas = f.show_wr_flow =
      f.show_rd_strm = f.show_rti = f.show_pcomp_en = f.show_hold_mcs = 1;
  f.deny_binding = mptspi_refuse_binding;
  return f;
}();

// ---- integrated RAID ----------------------------------------------------------------------------------------------

// Disables (6) or enables (7) physical I/O of the volume holding a disk.
int quiesce_raid(struct mpt_scsi_host *hd, int quiesce, struct mpt_target *vtarget) {
  struct mpt_ioc *ioc = hd->ioc;
  struct mpt_mgmt *m = &ioc->internal_cmds;
  // The adapter has a single internal command block, so the mutex must be held from taking the
  // frame until its status has been read and cleared.
  mutex_lock(&m->mutex);
  u8 *mf = (u8 *)mpt_get_msg_frame(ioc->InternalCtx, ioc);
  if (!mf) {
    mutex_unlock(&m->mutex);
    return -11;
  }
  // The frame arrives with its context filled in, and the reply is matched by it. The memset
  // covers that word, so it is saved and put back.
  u32 ctx = ((struct mpi_msg_header *)mf)->msg_context;
  memset(mf, 0, 40);
  ((struct mpi_msg_header *)mf)->msg_context = ctx;
  mf[0] = quiesce ? 6 : 7;        // action
  mf[3] = MPI_FUNCTION_RAID_ACTION;
  mf[4] = vtarget->id;            // volume id
  mf[5] = vtarget->channel;       // volume bus
  // The action transfers no data, but the frame still carries one element, with length 0 and an
  // all-ones address.
  mpt_add_sge(mf + 24, MPT_SGE_FLAGS_SSIMPLE_READ | 0, 0xffffffffu);
  // Status and completion are reset before the frame is posted. Done afterwards, the reset could
  // wipe out a reply that had already arrived and turn it into a timeout.
  m->status = MPT_MGMT_STATUS_PENDING;
  reinit_completion(&m->done);
  mpt_put_msg_frame(ioc->InternalCtx, ioc, mf);
  wait_for_completion_timeout(&m->done, 10 * HZ);
  int ret = 0;
  // The wait's return value is ignored and the status decides: without COMMAND_GOOD, the command
  // either timed out or was cut off by a controller reset.
  if (!(m->status & MPT_MGMT_STATUS_COMMAND_GOOD)) {
    ret = -62;
    // Only a plain timeout frees the frame and resets the controller. If a reset has already
    // happened, neither is repeated and -62 is returned through the common exit.
    if (!(m->status & MPT_MGMT_STATUS_DID_IOCRESET)) {
      mpt_free_msg_frame(ioc, mf);
      m->status = 0;
      // The mutex is released before the hard reset, so the reset does not run with the internal
      // command block locked.
      mutex_unlock(&m->mutex);
      printk(KERN_WARNING "mptspi: %s: WARNING - Issuing Reset from %s!!\n", ioc->name, "mptscsih_quiesce_raid");
      mpt_HardResetHandler(ioc, CAN_SLEEP);
      return ret;
    }
  } else if (m->completion_code != MPT_SCANDV_GOOD) {
    ret = -1;
  }
  m->status = 0;
  mutex_unlock(&m->mutex);
  return ret;
}

// Runs domain validation on one device and then reloads the negotiated values. For a disk on
// channel 1 the volume's physical I/O is stopped first and resumed afterwards. Volumes and hosts
// without the SPI transport are passed over.
void validate_device(struct scsi_device *sdev) {
  struct mpt_scsi_host *hd = mpt_shost_priv(sdev->host);
  struct mpt_ioc *ioc = hd->ioc;
  auto *vdevice = (struct mpt_device *)sdev->hostdata;
  if (!vdevice || !vdevice->vtarget || !has_spi_transport(sdev->host)) return;
  struct mpt_target *vt = vdevice->vtarget;
  if (vt->raidVolume) return;
  if (sdev->channel == 0 && is_raid_volume(ioc, (u8)sdev->id)) return;
  // If the quiesce fails the device is not validated, since validation traffic would mix with the
  // volume's own I/O.
  if (sdev->channel == 1 && quiesce_raid(hd, 1, vt) < 0) {
    printk(KERN_ERR "mptspi: %s: Integrated RAID quiesce failed\n", ioc->name);
    return;
  }
  // While the bit is set, dv_renegotiate_work leaves this id alone, so a reset in the middle of
  // validation does not rewrite parameters being tested.
  hd->spi_pending |= 1ul << sdev->id;
  spi_dv_device(sdev);
  hd->spi_pending &= ~(1ul << sdev->id);
  if (sdev->channel == 1 && quiesce_raid(hd, 0, vt) < 0)
    printk(KERN_ERR "mptspi: %s: Integrated RAID resume failed\n", ioc->name);
  // Validation can end at a lower speed than requested, so page 0 is read again before the
  // agreement is printed.
  mptspi_get_nego(sdev->sdev_target);
  spi_display_xfer_agreement(sdev->sdev_target);
}

// ---- targets and devices -----------------------------------------------------------------------------------------

int mptspi_tgt_alloc(struct scsi_target *starget) {
  struct scsi_host *sh = dev_to_shost(starget->dev.parent);
  struct mpt_scsi_host *hd = mpt_shost_priv(sh);
  if (!hd || !hd->ioc) return -ENODEV;
  struct mpt_ioc *ioc = hd->ioc;
  auto *vt = (struct mpt_target *)kzalloc(sizeof(struct mpt_target), GFP_KERNEL);
  if (!vt) return -ENOMEM;
  vt->tflags = MPT_TARGET_FLAGS_Q_YES;
  vt->id = (u8)starget->id;
  vt->channel = (u8)starget->channel;
  // Must be set before write_device_page1 is called, because that function reads raidVolume
  // through hostdata.
  starget->hostdata = vt;
  if (starget->channel == 1) {
    // An id on channel 1 that is not a physical disk still gets a plain record and returns 0.
    // mptspi_lun_alloc then refuses its LUNs with -ENXIO.
    if (!mptscsih_is_phys_disk(ioc, 0, (u8)starget->id)) return 0;
    vt->tflags |= MPT_TARGET_FLAGS_RAID_COMPONENT;
    // From here on the record names the disk by its physical disk number, which is what RAID
    // events carry and dv_new_physdisk compares with.
    vt->channel = 0;
    vt->id = (u8)mptscsih_raid_id_to_num(ioc, 0, (u8)starget->id);
  }
  if (starget->channel == 0 && is_raid_volume(ioc, (u8)starget->id)) vt->raidVolume = 1;
  if (!has_spi_transport(sh)) {
    // 0xff in the period field gives the word 0x0000ff00: offset 0, no wide bit and no features.
    write_device_page1(starget, (u32)0xff << NEGO_PERIOD_SHIFT);  // asynchronous, narrow
    return 0;
  }
  u32 nvram = starget->id < 16 ? ioc->spi_data.nvram[starget->id] : 0xffffffffu;
  if (nvram_valid(nvram)) {
    // Bits 8 to 15 hold the period factor and a set bit 20 means narrow, so 0x00100a00 gives
    // factor 10 and a maximum width of 0.
    spi_min_period(starget) = (int)((nvram >> 8) & 0xff);
    spi_set_flag(starget, SPI_MAX_WIDTH, !(nvram & (1u << 20)));
  } else {
    spi_min_period(starget) = ioc->spi_data.minSyncFactor;
    spi_set_flag(starget, SPI_MAX_WIDTH, ioc->spi_data.maxBusWidth);
  }
  spi_max_offset(starget) = ioc->spi_data.maxSyncOffset;
  spi_offset(starget) = 0;
  spi_period(starget) = 0xff;
  spi_set_flag(starget, SPI_WIDTH, 0);
  spi_set_flag(starget, SPI_DT, 0);
  write_device_page1(starget, (u32)0xff << NEGO_PERIOD_SHIFT);  // asynchronous, narrow
  return 0;
}

// The LUN records point to this memory, so they must be gone before the target is destroyed.
void mptspi_tgt_destroy(struct scsi_target *starget) {
  kfree(starget->hostdata);
  starget->hostdata = nullptr;
}

// Negotiation parameters from INQUIRY (peripheral qualifier 0 only).
void set_target_nego_parms(struct mpt_scsi_host *hd, struct mpt_target *target, struct scsi_device *sdev) {
  struct mpt_ioc *ioc = hd->ioc;
  struct scsi_target *starget = sdev->sdev_target;
  if (sdev->inq_periph_qual) return;
  target->type = sdev->type;
  u8 *inq = sdev->inquiry;
  unsigned int inq_len = sdev->inquiry_len;
  if (sdev->type == 0x03 /* processor */) {
    // The signature takes INQUIRY bytes 44 to 49, hence the minimum length of 50. The ISSUED flag
    // keeps a device found by signature from being added again for its next LUN or a rescan.
    bool saf_te = ioc->spi_data.Saf_Te || (!(target->negoFlags & MPT_ICFLAG_SAF_TE_ISSUED) && inq &&
                                           inq_len >= 50 && !memcmp(inq + 44, "SAF-TE", 6));
    if (saf_te) {
      target->negoFlags |= MPT_ICFLAG_SAF_TE_ISSUED;
      mpt_add_sep_to_ioc_pg4(ioc, ioc->DoneCtx, target->id, target->channel);
    }
  }
  // The defaults describe an asynchronous, narrow device, and each capability found below improves
  // on them.
  int width = 0, factor = 0xff, offset = 0;
  bool no_qas = false;
  // Above level 2 the capabilities come from the INQUIRY bits: sdtr alone gives factor 10, ppr
  // lowers it to 9, and byte 56 can lower it to 8. Older devices get factor 10, narrow and
  // untagged.
  if (sdev->scsi_level > 2) {
    width = sdev->wdtr ? 1 : 0;
    if (sdev->sdtr) {
      factor = 10;
      offset = ioc->spi_data.maxSyncOffset;
      if (sdev->ppr) {
        factor = 9;
        // Byte 56 exists only when at least 57 bytes were returned. Shorter data leaves the factor
        // at 9.
        if (inq && inq_len >= 57) {
          u8 b = inq[56];
          if (b & 0x01) {
            factor = 8;
            // Bit 0 is information units and bit 1 is QAS. A device with the first but not the
            // second later turns QAS off for the whole adapter.
            if (!(b & 0x02)) no_qas = true;
          } else if (b & 0x02) {
            factor = 8;
          }
        }
      }
    }
  } else {
    factor = 10;
    offset = ioc->spi_data.maxSyncOffset;
    width = 0;
    target->tflags &= (u8)~MPT_TARGET_FLAGS_Q_YES;
  }
  if (!sdev->tagged_supported) target->tflags &= (u8)~MPT_TARGET_FLAGS_Q_YES;
  if (target->raidVolume) no_qas = false;
  u32 nvram = target->id < 16 ? ioc->spi_data.nvram[target->id] : 0xffffffffu;
  if (nvram_valid(nvram)) {
    if (nvram & (1u << 20)) width = 0;
    int nv_factor = (int)((nvram >> 8) & 0xff);
    // Without a device offset or a stored factor the target runs asynchronously, so the branch
    // below sets factor 0xff and offset 0.
    if (offset && nv_factor) {
      int f = nv_factor;
      // The largest of the stored, adapter and device factors wins, because larger is slower.
      // Stored 10, adapter 8 and device 9 give 10.
      if (ioc->spi_data.minSyncFactor > f) f = ioc->spi_data.minSyncFactor;
      if (factor > f) f = factor;
      factor = f;
      if (factor == 0xff)
        offset = 0;
      else if (!width && factor < 10)
        factor = 10;
    } else {
      factor = 0xff;
      offset = 0;
    }
  } else if (!width && factor < 10) {
    factor = 10;
  }
  target->minSyncFactor = (u8)factor;
  target->maxOffset = (u8)offset;
  target->maxWidth = (u8)width;
  // On a host without the SPI transport the limits are kept only in mpt_target, as there is no
  // transport data to store them in.
  if (has_spi_transport(sdev->host)) {
    spi_min_period(starget) = factor;
    spi_max_offset(starget) = offset;
    spi_set_flag(starget, SPI_MAX_WIDTH, width);
  }
  target->tflags |= MPT_TARGET_FLAGS_VALID_NEGO;
  // Rebuilds the flags from scratch, keeping only the SAF-TE marker, so NO_NEGO bits from an
  // earlier configuration don't linger.
  target->negoFlags = (u8)((target->negoFlags & MPT_ICFLAG_SAF_TE_ISSUED) | (ioc->spi_data.noQas ? MPT_TARGET_NO_NEGO_QAS : 0));
  if (!width) target->negoFlags |= MPT_TARGET_NO_NEGO_WIDE;
  if (!offset) target->negoFlags |= MPT_TARGET_NO_NEGO_SYNC;
  // noQas belongs to the adapter, so one such device at factor 8 also stops QAS requests made
  // later for other targets through mptspi_set_qas.
  if (no_qas && factor == 8 && !ioc->spi_data.noQas) {
    ioc->spi_data.noQas = MPT_TARGET_NO_NEGO_QAS;
    target->negoFlags |= MPT_TARGET_NO_NEGO_QAS;
  }
}

int mptspi_lun_alloc(struct scsi_device *sdev) {
  struct mpt_scsi_host *hd = mpt_shost_priv(sdev->host);
  struct mpt_ioc *ioc = hd->ioc;
  // Refused before anything is allocated, so this path has nothing to undo.
  if (sdev->channel == 1 && !mptscsih_is_phys_disk(ioc, 0, (u8)sdev->id)) return -ENXIO;
  auto *vdevice = (struct mpt_device *)kzalloc(sizeof(struct mpt_device), GFP_KERNEL);
  if (!vdevice) {
    printk(KERN_ERR "mptspi: %s: slave_alloc kmalloc(%zd) FAILED!\n", ioc->name, sizeof(struct mpt_device));
    return -ENOMEM;
  }
  vdevice->lun = sdev->lun;
  vdevice->vtarget = (struct mpt_target *)sdev->sdev_target->hostdata;
  if (vdevice->vtarget) vdevice->vtarget->num_luns++;
  sdev->hostdata = vdevice;
  // Disks on channel 1 are members of a volume. Keeping upper-level drivers off them prevents a
  // member from appearing as an ordinary disk beside its volume.
  if (sdev->channel == 1) sdev->no_uld_attach = true;
  return 0;
}

// Computes the limits first, then lets the glue configure the device, and validates last, since
// validation works within those limits. SPI_DV_DONE keeps further LUNs of the same target from
// repeating it.
int mptspi_lun_configure(struct scsi_device *sdev) {
  struct mpt_scsi_host *hd = mpt_shost_priv(sdev->host);
  auto *vdevice = (struct mpt_device *)sdev->hostdata;
  struct mpt_target *vt = vdevice ? vdevice->vtarget : nullptr;
  if (vt) set_target_nego_parms(hd, vt, sdev);
  int ret = mptscsih_slave_configure(sdev);
  if (ret) return ret;
  if (has_spi_transport(sdev->host) && vt &&
      (sdev->channel == 1 || !vt->raidVolume) && !spi_flag(sdev->sdev_target, SPI_DV_DONE))
    validate_device(sdev);
  return 0;
}

void mptspi_lun_destroy(struct scsi_device *sdev) {
  auto *vdevice = (struct mpt_device *)sdev->hostdata;
  // Only the last LUN's teardown resets the target's parameters, as they are shared by all its
  // LUNs. This has to run before mptscsih_slave_destroy is given the record.
  if (vdevice && vdevice->vtarget && vdevice->vtarget->num_luns == 1 && vdevice->configured_lun)
    write_device_page1(sdev->sdev_target, 0);
  mptscsih_slave_destroy(sdev);
}

int mptspi_queue_command(struct scsi_host *sh, struct scsi_command *sc) {
  struct mpt_scsi_host *hd = mpt_shost_priv(sh);
  auto *vdevice = (struct mpt_device *)sc->device->hostdata;
  if (!vdevice || !vdevice->vtarget) {
    // The host status sits in bits 16 to 23 of the result. The command is completed right here, so
    // 0 is returned; a busy code would make the midlayer queue it again.
    sc->result = DID_NO_CONNECT << 16;
    sc->scsi_done(sc);
    return 0;
  }
  // Checked for each command because a disk can leave its volume after its LUN was set up.
  if (sc->device->channel == 1 && !mptscsih_is_phys_disk(hd->ioc, 0, (u8)sc->device->id)) {
    sc->result = DID_NO_CONNECT << 16;
    sc->scsi_done(sc);
    return 0;
  }
  return mptscsih_qcmd(sc);
}

// ---- events and resets ---------------------------------------------------------------------------------------

struct work_queue_data {
  struct work_item work;
  struct mpt_scsi_host *hd;
  int disk;
};

void dv_new_physdisk(struct work_item *work) {
  auto *wqw = container_of(work, struct work_queue_data, work);
  struct mpt_scsi_host *hd = wqw->hd;
  int disk = wqw->disk;
  // The fields are copied out first, so the record can be freed before the long validation and no
  // later exit has to remember it.
  kfree(wqw);
  struct mpt_ioc *ioc = hd->ioc;
  // Refreshes the RAID tables first, since the volume checks in validate_device rely on them.
  mpt_findImVolumes(ioc);
  struct scsi_device *sdev;
  shost_for_each_device(sdev, ioc->sh) {
    auto *vdevice = (struct mpt_device *)sdev->hostdata;
    if (sdev->channel != 1 || !vdevice || !vdevice->vtarget) continue;
    if (vdevice->vtarget->id != disk) continue;
    printk(KERN_INFO "mptspi: %s: Integrated RAID requests DV of new device\n", ioc->name);
    validate_device(sdev);
  }
  printk(KERN_INFO "mptspi: %s: Integrated RAID detects new device %d\n", ioc->name, disk);
  scsi_scan_target(&ioc->sh->shost_gendev, 1, (unsigned int)disk, 0, SCSI_SCAN_RESCAN);
}

int mptspi_event_handler(struct mpt_ioc *ioc, void *pEvReply) {
  auto *ev = (struct mpi_event_notification_reply *)pEvReply;
  if (ioc->bus_type == SPI && ioc->sh && (ev->event & 0xff) == MPI_EVENT_INTEGRATED_RAID) {
    u32 data = ev->data[0];  // volume id, volume bus, reason, physical disk number
    // The reason is in bits 16 to 23 and the disk number in bits 24 to 31, so 0x02090000 asks for
    // validation of disk 2.
    if (((data >> 16) & 0xff) == 9) {  // domain validation needed
      int disk = (int)((data >> 24) & 0xff);
      // Uses an atomic allocation because event handlers may not be allowed to sleep. Validation
      // itself sleeps, so it is left to the work item.
      auto *wqw = (struct work_queue_data *)kmalloc(sizeof(struct work_queue_data), GFP_ATOMIC);
      if (!wqw) {
        printk(KERN_ERR "mptspi: %s: Failed to act on RAID event for physical disk %d\n", ioc->name, disk);
      } else {
        INIT_WORK(&wqw->work, dv_new_physdisk);
        wqw->hd = mpt_shost_priv(ioc->sh);
        wqw->disk = disk;
        schedule_work(&wqw->work);
      }
    }
  }
  // The glue sees every event, including those handled above and those whose work item could not
  // be allocated.
  return mptscsih_event_process(ioc, pEvReply);
}

struct renegotiate_work {
  struct work_item work;
  struct mpt_scsi_host *hd;
};

// Restores transfer settings after a controller reset. With no validation under way each device is
// validated anew; otherwise the cached parameters are rewritten for every target whose pending bit
// is clear.
void dv_renegotiate_work(struct work_item *work) {
  auto *w = container_of(work, struct renegotiate_work, work);
  struct mpt_scsi_host *hd = w->hd;
  kfree(w);
  struct mpt_ioc *ioc = hd->ioc;
  if (!ioc->sh) return;
  struct scsi_device *sdev;
  if (!hd->spi_pending) {
    shost_for_each_device(sdev, ioc->sh) validate_device(sdev);
  } else {
    shost_for_each_device(sdev, ioc->sh) {
      if (hd->spi_pending & (1ul << sdev->id)) continue;
      write_current(sdev->sdev_target);
    }
  }
}

int mptspi_reset_handler(struct mpt_ioc *ioc, int reset_phase) {
  // The glue runs first in every phase and its result is what the caller gets, whether or not
  // renegotiation could be scheduled.
  int rc = mptscsih_ioc_reset(ioc, reset_phase);
  // Renegotiation waits for the phase after the reset, when the controller can take configuration
  // requests again. It needs a host, and the transport too, because write_current reads the
  // transport's values.
  if (ioc->bus_type == SPI && reset_phase == MPT_IOC_POST_RESET && ioc->sh && has_spi_transport(ioc->sh)) {
    auto *w = (struct renegotiate_work *)kmalloc(sizeof(struct renegotiate_work), GFP_ATOMIC);
    if (w) {
      INIT_WORK(&w->work, dv_renegotiate_work);
      w->hd = mpt_shost_priv(ioc->sh);
      schedule_work(&w->work);
    }
  }
  return rc;
}

// ---- the PCI driver ---------------------------------------------------------------------------------------------

struct scsi_host_driver_ops mptspi_driver_template = {};

// Brings up one adapter: attach, check state and role, allocate and size the host, then add and
// scan it. Once mpt_attach has succeeded, the error exits go through mptscsih_remove.
int mptspi_pci_probe(struct pci_dev *pdev, const struct pci_id_entry *id) {
  int r = mpt_attach(pdev, id);
  if (r) return r;
  auto *ioc = (struct mpt_ioc *)dev_get_drvdata(&pdev->dev);
  // Replies, task management and internal commands each have their own context, so these are set
  // before anything can be sent through them.
  ioc->DoneCtx = mptspiDoneCtx;
  ioc->TaskCtx = mptspiTaskCtx;
  ioc->InternalCtx = mptspiInternalCtx;
  if (mpt_GetIocState(ioc, 1) != MPI_IOC_STATE_OPERATIONAL) {
    printk(KERN_WARNING "mptspi: %s: Skipping because it's not operational!\n", ioc->name);
    mptscsih_remove(pdev);
    return -ENODEV;
  }
  if (!ioc->active) {
    printk(KERN_WARNING "mptspi: %s: Skipping because it's disabled!\n", ioc->name);
    mptscsih_remove(pdev);
    return -ENODEV;
  }
  bool initiator = false;
  // Looks at no more than the first two ports, and one with the initiator role is enough.
  for (int ii = 0; ii < ioc->facts.NumberOfPorts && ii < 2; ii++)
    if (ioc->pfacts[ii].ProtocolFlags & MPI_PORTFACTS_PROTOCOL_INITIATOR) initiator = true;
  if (!initiator) {
    printk(KERN_WARNING "mptspi: %s: Skipping ioc=%p because SCSI Initiator mode is NOT enabled!\n", ioc->name, ioc);
    // Returns success, so the adapter stays attached without a SCSI host. That is why the event
    // and reset handlers test ioc->sh.
    return 0;
  }
  struct scsi_host *sh = scsi_host_alloc(&mptspi_driver_template, sizeof(struct mpt_scsi_host));
  if (!sh) {
    printk(KERN_WARNING "mptspi: %s: Unable to register controller with SCSI subsystem\n", ioc->name);
    mptscsih_remove(pdev);
    return -1;
  }
  if (pdev->subsystem_vendor == 0x15ad) sh->no_write_same = true;
  unsigned long flags;
  spin_lock_irqsave(&ioc->FreeQlock, flags);
  ioc->sh = sh;
  sh->max_cmd_len = 16;
  sh->max_id = (u32)ioc->devices_per_bus;
  sh->max_lun = 256;
  // Channel 1 is opened only with RAID firmware. It exposes the member disks so they can be
  // validated.
  sh->max_channel = ioc->ir_firmware ? 1 : 0;
  sh->this_id = ioc->pfacts[0].PortSCSIID;
  sh->unique_id = (u32)ioc->id;
  int scale = ioc->req_sz / MPT_SGE_SIZE;
  int numSGE = 1 + (scale - 1) * (ioc->facts.MaxChainDepth - 1) + scale + (ioc->req_sz - 64) / MPT_SGE_SIZE;
  // The computed element count is limited to 1..128, so a result of 200 becomes 128 and the value
  // always fits the 16-bit field.
  sh->sg_tablesize = (u16)(numSGE > 128 ? 128 : numSGE < 1 ? 1 : numSGE);
  spin_unlock_irqrestore(&ioc->FreeQlock, flags);
  struct mpt_scsi_host *hd = mpt_shost_priv(sh);
  hd->ioc = ioc;
  hd->spi_pending = 0;
  // One slot per request frame, zeroed so that an unused slot reads as null. It must exist before
  // the host is added, because commands can arrive from then on.
  ioc->ScsiLookup = (struct scsi_command **)kcalloc((size_t)ioc->req_depth, sizeof(void *), GFP_KERNEL);
  if (!ioc->ScsiLookup) {
    mptscsih_remove(pdev);
    return -ENOMEM;
  }
  ioc->spi_data.Saf_Te = (u8)mpt_saf_te;
  ioc->spi_data.noQas = 0;
  // Has to be chosen before scsi_add_host, since target allocation during the scan already asks
  // has_spi_transport which path to take.
  if (ioc->spi_data.sdp0length) sh->transportt = mptspi_transport_template;
  if (scsi_add_host(sh, &pdev->dev)) {
    mptscsih_remove(pdev);
    return -ENODEV;
  }
  // Any requested bus reset is sent before the scan, so discovery starts after it and is not
  // interrupted by it.
  if (ioc->spi_data.bus_reset)
    mptscsih_IssueTaskMgmt(hd, MPI_SCSITASKMGMT_TASKTYPE_RESET_BUS, 0, 0, 0, 0, 5);
  scsi_scan_host(sh);
  return 0;
}

// The all-zero entry ends the table, so new ids go above it.
const struct pci_id_entry mptspi_pci_table[] = {
    PCI_DEVICE_ID_ENTRY(0x1000, 0x0030),
    PCI_DEVICE_ID_ENTRY(0x117c, 0x0030),
    PCI_DEVICE_ID_ENTRY(0x1000, 0x0040),
    {0, 0, 0, 0, 0, 0, 0},
};

struct pci_driver_record mptspi_driver = {};

} // namespace

static int __init mptspi_init(void) {
  printk(KERN_INFO "%s %s\n", "Fusion MPT SPI Host driver", "3.04.20");
  // Comes first because probe puts this template into each host, and failing here leaves nothing
  // else to undo.
  mptspi_transport_template = spi_attach_transport(&mptspi_transport_functions);
  if (!mptspi_transport_template) return -ENODEV;
  mptspiDoneCtx = mpt_register(mptscsih_io_done, MPTSPI_DRIVER, "mptscsih_io_done");
  mptspiTaskCtx = mpt_register(mptscsih_taskmgmt_complete, MPTSPI_DRIVER, "mptscsih_taskmgmt_complete");
  mptspiInternalCtx = mpt_register(mptscsih_scandv_complete, MPTSPI_DRIVER, "mptscsih_scandv_complete");
  // The event and reset handlers are both tied to the I/O context, so they follow the mpt_register
  // call that supplies it.
  mpt_event_register(mptspiDoneCtx, mptspi_event_handler);
  mpt_reset_register(mptspiDoneCtx, mptspi_reset_handler);

  // The host template is filled in before pci_register_driver, which may probe adapters that are
  // already present before it returns.
  struct scsi_host_driver_ops &t = mptspi_driver_template;
  t.name = "MPT SPI Host";
  t.proc_name = "mptspi";
  t.info = mptscsih_info;
  t.queuecommand = mptspi_queue_command;
  t.eh_abort_handler = mptscsih_abort;
  t.eh_device_reset_handler = mptscsih_dev_reset;
  t.eh_bus_reset_handler = mptscsih_bus_reset;
  t.eh_host_reset_handler = mptscsih_host_reset;
  t.slave_alloc = mptspi_lun_alloc;
  t.slave_configure = mptspi_lun_configure;
  t.slave_destroy = mptspi_lun_destroy;
  t.target_alloc = mptspi_tgt_alloc;
  t.target_destroy = mptspi_tgt_destroy;
  t.change_queue_depth = mptscsih_change_queue_depth;
  t.bios_param = mptscsih_bios_param;
  t.show_info = mptscsih_show_info;
  t.can_queue = 127;
  // No fixed initiator id is known here. Probe replaces this with the id reported by the port.
  t.this_id = -1;
  t.sg_tablesize = 128;
  t.max_sectors = 8192;
  t.cmd_per_lun = 7;
  t.shost_attrs = mptscsih_host_attrs;

  mptspi_driver.name = "mptspi";
  mptspi_driver.id_table = mptspi_pci_table;
  mptspi_driver.probe = mptspi_pci_probe;
  mptspi_driver.remove = mptscsih_pci_remove;
  mptspi_driver.shutdown = mptscsih_shutdown;
  int error = pci_register_driver(&mptspi_driver);
  if (error) spi_release_transport(mptspi_transport_template);
  return error;
}
device_initcall(mptspi_init);
