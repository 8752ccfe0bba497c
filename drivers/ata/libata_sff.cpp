// SFF ATA ports: the eight taskfile registers and the control register,
// PIO data transfer, the host state machine that follows the device from
// command issue to completion (by interrupt or polled from "ata_sff"),
// lost-interrupt recovery, soft reset, device classification, and the
// freeze, thaw and error-handler hooks.
#include "nolvo/ata_sff.h"
#include "nolvo/bug.h"
#include "nolvo/delay.h"
#include "nolvo/dma-mapping.h"
#include "nolvo/highmem.h"
#include "nolvo/init.h"
#include "nolvo/interrupt.h"
#include "nolvo/iomap.h"
#include "nolvo/jiffies.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"

namespace {

// Takes a command from register load to completion, with ap->hsm_state recording the phase it has
// reached. ata_sff_qc_issue writes the registers and sets the first phase; after that
// ata_sff_hsm_move advances it step by step, called from poll_work_fn on this workqueue or from
// port_intr_body. poll_work_fn and ata_sff_host_intr each take a lock before stepping it. The
// buffer position lives in the command (cursg, cursg_ofs, curbytes), so a transfer can stop after
// one block and resume in a later call. ata_sff_port_setup has to run before a command is issued,
// because it initialises the poll work.
struct workqueue *ata_sff_wq;

// The taskfile slots take opaque pointers; this layer's taskfiles are ATA ones.
inline const struct ata_taskfile *tfp(const void *p) { return static_cast<const struct ata_taskfile *>(p); }

// Commands listed here move up to dev->multi_count sectors per data request; for others pio_block
// moves a single sector.
bool cmd_is_multi(u8 cmd) { return cmd == 0xc4 || cmd == 0xc5 || cmd == 0x29 || cmd == 0x39 || cmd == 0xce; }

// Reading the alternate status leaves a pending interrupt in place, while reading the normal
// status register acknowledges it. A port hook wins over the mapped register. With neither, the
// result is 0 and *has is false; 0 also looks like an idle device, so a caller that must tell the
// two apart has to pass has.
u8 altstatus(struct ata_port *ap, bool *has) {
  if (ap->ops->sff_check_altstatus) {
    if (has)
      *has = true;
    return ap->ops->sff_check_altstatus(ap);
  }
  if (ap->ioaddr.altstatus_addr) {
    if (has)
      *has = true;
    return ioread8(ap->ioaddr.altstatus_addr);
  }
  if (has)
    *has = false;
  return 0;
}

// Repeat up to `max` times: 10 µs, a status read; stop when none of `bits`
// is set or the bus floats.
u8 busy_wait(struct ata_port *ap, u8 bits, unsigned int max) {
  u8 status;
  do {
    __udelay(10);
    status = ap->ops->sff_check_status(ap);
    // Counted down before it is tested, so max has to be at least 1; 0 would wrap to the largest
    // unsigned value. Running out is not reported, so callers test the returned status again.
    max--;
  } while (status != 0xff && (status & bits) && max > 0);
  return status;
}

// At worst 1000 rounds of 10 µs, about 10 ms of spinning, after which the last status is returned
// whether idle or not.
u8 wait_idle(struct ata_port *ap) { return busy_wait(ap, ATA_BUSY | ATA_DRQ, 1000); }

// The hook takes precedence over the mapped register, and a port with neither is skipped silently.
// last_ctl is not touched here; callers record the new value themselves.
void set_devctl(struct ata_port *ap, u8 ctl) {
  if (ap->ops->sff_set_devctl)
    ap->ops->sff_set_devctl(ap, ctl);
  else if (ap->ioaddr.ctl_addr)
    iowrite8(ctl, ap->ioaddr.ctl_addr);
}

bool has_devctl(struct ata_port *ap) { return ap->ops->sff_set_devctl || ap->ioaddr.ctl_addr; }

int sff_check_ready(struct ata_link *link) {
  u8 status = link->ap->ops->sff_check_status(link->ap);
  // 0xff has to be tested first: it has the BUSY bit set as well, and would otherwise read as a
  // device that is still starting up.
  if (status == 0xff)
    return -ENODEV;
  return (status & ATA_BUSY) ? 0 : 1;
}

// Move one part of a sector that lies in one page.
void xfer_in_page(struct ata_queued_cmd *qc, struct page *page, unsigned int offset, unsigned int count, int rw) {
  // The offset may lie beyond the first page of the segment. With 4096-byte pages, offset 5000
  // becomes the next page and offset 904.
  page += offset >> PAGE_SHIFT;
  offset &= PAGE_SIZE - 1;
  // The page may have no permanent kernel address, so it is mapped just for the transfer. Nothing
  // between the two mapping calls may sleep.
  unsigned char *buf = static_cast<unsigned char *>(kmap_atomic(page));
  qc->ap->ops->sff_data_xfer(qc, buf + offset, count, rw);
  kunmap_atomic(buf);
}

// Moves one sector at the command's current position and advances that position. Setting HSM_LAST
// here, by byte count or at the end of the scatter list, is how ata_sff_hsm_move learns that the
// data phase is over.
void pio_one_sector(struct ata_queued_cmd *qc) {
  struct ata_port *ap = qc->ap;
  struct scatterlist *sg = qc->cursg;
  if (!sg) {
    qc->curbytes = qc->nbytes;
    return;
  }
  // Compared before curbytes advances, so the test is for the start of the last sector: with 4096
  // bytes in 512-byte sectors it holds at 3584, on the eighth call.
  if (qc->curbytes == qc->nbytes - qc->sect_size)
    ap->hsm_state = HSM_LAST;
  unsigned int offset = sg->offset + qc->cursg_ofs;
  WARN_ON_ONCE(offset % 4);
  int rw = (qc->tf.flags & ATA_TFLAG_WRITE) ? 1 : 0;
  // A sector can straddle two pages. With 4096-byte pages, a 512-byte sector at offset 3840 has
  // 256 bytes left in its page, so it goes as two transfers of 256 bytes, each under its own
  // mapping.
  unsigned int in_page = PAGE_SIZE - (offset & (PAGE_SIZE - 1));
  if (in_page < qc->sect_size) {
    xfer_in_page(qc, sg_page(sg), offset, in_page, rw);
    xfer_in_page(qc, sg_page(sg), offset + in_page, qc->sect_size - in_page, rw);
  } else {
    xfer_in_page(qc, sg_page(sg), offset, qc->sect_size, rw);
  }
  qc->curbytes += qc->sect_size;
  qc->cursg_ofs += qc->sect_size;
  if (qc->cursg_ofs >= sg->length) {
    // A null cursg marks the end of the buffer, both for this function and for atapi_pio_bytes.
    qc->cursg = sg_is_last(sg) ? nullptr : sg_next(sg);
    qc->cursg_ofs = 0;
    if (!qc->cursg)
      ap->hsm_state = HSM_LAST;
  }
}

void pio_block(struct ata_queued_cmd *qc) {
  if (cmd_is_multi(qc->tf.command)) {
    WARN_ON_ONCE(qc->dev->multi_count == 0);
    // A block is the smaller of the sectors left and multi_count, so 20 sectors at a multi_count
    // of 16 go as 16 and then 4.
    unsigned int nsect = (qc->nbytes - qc->curbytes) / qc->sect_size;
    if (nsect > qc->dev->multi_count)
      nsect = qc->dev->multi_count;
    while (nsect--)
      pio_one_sector(qc);
  } else {
    pio_one_sector(qc);
  }
  // The value is dropped; the read makes earlier posted writes reach the device before the state
  // machine goes on.
  altstatus(qc->ap, nullptr);
}

// ATAPI data phase: the device names the direction and byte count.
void atapi_pio_bytes(struct ata_queued_cmd *qc) {
  struct ata_port *ap = qc->ap;
  struct ata_eh_info *ehi = &qc->dev->link->eh_info;
  // result_tf serves as scratch space at this point: the registers describe the coming burst, not
  // the outcome of the command.
  ap->ops->sff_tf_read(ap, &qc->result_tf);
  unsigned int ireason = qc->result_tf.nsect;
  // lbah is the high byte and lbam the low one, so 0x08 and 0x00 announce 2048 bytes.
  unsigned int bytes = (unsigned int)qc->result_tf.lbah << 8 | qc->result_tf.lbam;
  int i_write = (ireason & 0x2) == 0;
  int do_write = (qc->tf.flags & ATA_TFLAG_WRITE) ? 1 : 0;
  // Bit 0 has to be clear, bit 1 has to agree with the command's direction, and the count must not
  // be zero. Otherwise host and device disagree about the phase, so a state machine error is
  // recorded and no data is moved.
  if ((ireason & 0x1) || do_write != i_write || !bytes) {
    ata_ehi_push_desc(ehi, "ATAPI check failed (ireason=0x%x bytes=%u)", ireason, bytes);
    qc->err_mask |= AC_ERR_HSM;
    ap->hsm_state = HSM_ERR;
    return;
  }
  // The announced count is independent of the segment layout, so each round takes the smallest of
  // what is left in the segment, the page and the burst. If 2048 bytes are announced and the
  // segment has 512 left, the first round moves 512 and the second starts on the next segment.
  while (bytes) {
    struct scatterlist *sg = qc->cursg;
    if (!sg) {
      ata_ehi_push_desc(ehi, "unexpected or too much trailing data buf=%u cur=%u bytes=%u", qc->nbytes,
                        qc->curbytes, bytes);
      qc->err_mask |= AC_ERR_HSM;
      ap->hsm_state = HSM_ERR;
      return;
    }
    unsigned int offset = sg->offset + qc->cursg_ofs;
    unsigned int count = sg->length - qc->cursg_ofs;
    unsigned int to_page = PAGE_SIZE - (offset & (PAGE_SIZE - 1));
    if (count > to_page)
      count = to_page;
    if (count > bytes)
      count = bytes;
    struct page *page = sg_page(sg) + (offset >> PAGE_SHIFT);
    unsigned char *buf = static_cast<unsigned char *>(kmap_atomic(page));
    unsigned int consumed = ap->ops->sff_data_xfer(qc, buf + (offset & (PAGE_SIZE - 1)), count, do_write);
    kunmap_atomic(buf);
    // The transfer hook may report an odd count rounded up to a whole word, so consumed can exceed
    // what is left. The clamp keeps the unsigned count from wrapping: 5 bytes left and 6 consumed
    // give 0.
    bytes -= consumed < bytes ? consumed : bytes;
    qc->curbytes += count;
    qc->cursg_ofs += count;
    if (qc->cursg_ofs == sg->length) {
      qc->cursg = sg_is_last(sg) ? nullptr : sg_next(sg);
      qc->cursg_ofs = 0;
    }
  }
  altstatus(ap, nullptr);
}

// Does this step of the state machine belong in the poll work?
bool hsm_ok_in_wq(struct ata_port *ap, struct ata_queued_cmd *qc) {
  if (qc->tf.flags & ATA_TFLAG_POLLING)
    return true;
  // Two first steps run from the poll work even for interrupt-driven commands, because the device
  // raises no interrupt to ask for them: the first block of a PIO write, and the packet for a
  // device without CDB_INTR.
  if (ap->hsm_state == HSM_FIRST) {
    if (qc->tf.protocol == ATA_PROT_PIO && (qc->tf.flags & ATA_TFLAG_WRITE))
      return true;
    if (ata_is_atapi(qc->tf.protocol) && !(qc->dev->flags & ATA_DFLAG_CDB_INTR))
      return true;
  }
  return false;
}

// Interrupts are turned back on before ata_qc_complete, since completion may lead to the next
// command being issued. With an error handler present, a state machine error freezes the port and
// skips the normal completion; the poll path also leaves the command alone if it is gone or
// already marked failed.
void finish_qc(struct ata_queued_cmd *qc, int in_wq) {
  struct ata_port *ap = qc->ap;
  if (ap->ops->error_handler) {
    if (in_wq) {
      // Error handling may have taken the command meanwhile.
      qc = ata_qc_from_tag(ap, qc->tag);
      if (!qc || (qc->flags & ATA_QCFLAG_FAILED))
        return;
    }
    if (qc->err_mask & AC_ERR_HSM) {
      ata_port_freeze(ap);
      return;
    }
    if (in_wq)
      ata_sff_irq_on(ap);
    ata_qc_complete(qc);
    return;
  }
  // A port without an error handler completes the command here whatever its err_mask says.
  if (in_wq)
    ata_sff_irq_on(ap);
  ata_qc_complete(qc);
}

void poll_work_fn(struct work_item *work) {
  struct ata_port *ap = container_of(to_delayed_work(work), struct ata_port, poll_work);
  unsigned long flags = _spin_lock_irqsave(ap->lock);
  struct ata_link *link = ap->poll_link;
  if (WARN_ON_ONCE(!link)) {
    spin_unlock_irqrestore(ap->lock, flags);
    return;
  }
  for (;;) {
    // Looked up again in each round, because the lock may have been dropped and the previous step
    // may have moved the command on.
    struct ata_queued_cmd *qc = ata_qc_from_tag(ap, link->active_tag);
    if (!qc) {
      ap->poll_link = nullptr;
      break;
    }
    WARN_ON_ONCE(ap->hsm_state == HSM_IDLE);
    // Five rounds spin for about 50 µs with the lock held. If the device is still busy, the lock
    // is released for a 2 ms sleep, and after a second short spin the work is queued again for 20
    // ms later, so a slow device does not occupy the worker.
    u8 status = busy_wait(ap, ATA_BUSY, 5);
    if (status & ATA_BUSY) {
      spin_unlock_irqrestore(ap->lock, flags);
      msleep(2);
      flags = _spin_lock_irqsave(ap->lock);
      status = busy_wait(ap, ATA_BUSY, 10);
      if (status & ATA_BUSY) {
        ata_sff_queue_pio_task(link, 20);
        break;
      }
    }
    // Cleared first, so that a command issued from completion can queue again.
    ap->poll_link = nullptr;
    // Zero means that the command has finished or that interrupts carry it on from here, as after
    // the first block of an interrupt-driven write.
    if (!ata_sff_hsm_move(ap, qc, status, 1))
      break;
  }
  spin_unlock_irqrestore(ap->lock, flags);
}

// One port's part of an interrupt.
unsigned int port_intr_body(struct ata_port *ap, struct ata_queued_cmd *qc, bool hsmv_on_idle) {
  // Neither case expects an interrupt: an idle port has no phase to advance, and the first step
  // for a device without CDB_INTR belongs to the poll work. Returning 0 reports the interrupt as
  // not handled by this port.
  if (ap->hsm_state == HSM_IDLE ||
      (ap->hsm_state == HSM_FIRST && !(qc->dev->flags & ATA_DFLAG_CDB_INTR))) {
    ap->stats_idle_irq++;
    return 0;
  }
  bool has_alt;
  // The alternate status comes first because it does not acknowledge the interrupt. The normal
  // status is read once the device is no longer busy, or straight away if the port has no
  // alternate status.
  u8 status = altstatus(ap, &has_alt);
  if (!has_alt || !(status & ATA_BUSY))
    status = ap->ops->sff_check_status(ap);
  if (status & ATA_BUSY) {
    // hsmv_on_idle says how to take BUSY during an interrupt: false counts it as a stray
    // interrupt, true turns it into a state machine error that ends the command.
    if (!hsmv_on_idle) {
      ap->stats_idle_irq++;
      return 0;
    }
    qc->err_mask |= AC_ERR_HSM;
    ap->hsm_state = HSM_ERR;
  }
  if (ap->ops->sff_irq_clear)
    ap->ops->sff_irq_clear(ap);
  ata_sff_hsm_move(ap, qc, status, 0);
  return 1;
}

// Checks whether the registers hold what is written to them. They end up with different values, so
// a bus that merely echoes its last byte returns 0xaa for nsect as well and fails the comparison.
int probe_device_regs(struct ata_port *ap, unsigned int device) {
  struct ata_ioports *io = &ap->ioaddr;
  ap->ops->sff_dev_select(ap, device);
  iowrite8(0x55, io->nsect_addr);
  iowrite8(0xaa, io->lbal_addr);
  iowrite8(0xaa, io->nsect_addr);
  iowrite8(0x55, io->lbal_addr);
  iowrite8(0x55, io->nsect_addr);
  iowrite8(0xaa, io->lbal_addr);
  u8 nsect = ioread8(io->nsect_addr);
  u8 lbal = ioread8(io->lbal_addr);
  return nsect == 0x55 && lbal == 0xaa;
}

}  // namespace

// Selection on command issue: the bus idle before and after.
void ata_dev_select(struct ata_port *ap, unsigned int device) {
  if (ap->msg_enable & 0x2)
    ata_port_info(ap, "ata_dev_select: ENTER, device %u, wait %u\n", device, 1u);
  // A timeout in either wait does not stop the selection; the status is left for later steps to
  // judge.
  wait_idle(ap);
  ap->ops->sff_dev_select(ap, device);
  wait_idle(ap);
}

// The interrupt handler shared with the bus-master layer: scan the ports,
// hand each interrupt-driven command to the port body, and clear a
// spurious interrupt once before giving up.
int ata_sff_host_intr(struct ata_host *host, unsigned int (*port_intr)(struct ata_port *, struct ata_queued_cmd *)) {
  unsigned int handled = 0, polling = 0, idle = 0;
  bool retried = false;
  unsigned long flags = _spin_lock_irqsave(&host->lock);
retry:
  // Cleared on each pass, so that a second scan does not act on bits from the first.
  handled = idle = polling = 0;
  for (unsigned int i = 0; i < host->n_ports; i++) {
    struct ata_port *ap = host->ports[i];
    struct ata_queued_cmd *qc = ata_qc_from_tag(ap, ap->link.active_tag);
    if (qc) {
      if (!(qc->tf.flags & ATA_TFLAG_POLLING))
        handled |= port_intr(ap, qc);
      else
        polling |= 1u << i;
    } else {
      idle |= 1u << i;
    }
  }
  // No port claimed the interrupt. An idle port has its status read and its interrupt cleared; a
  // port with an interrupt-driven command that is no longer busy earns another scan. retried
  // limits the loop to two passes.
  if (!handled && !retried) {
    bool retry = false;
    for (unsigned int i = 0; i < host->n_ports; i++) {
      struct ata_port *ap = host->ports[i];
      if ((polling & (1u << i)) || !ap->ops->sff_irq_check || !ap->ops->sff_irq_check(ap))
        continue;
      if (idle & (1u << i)) {
        ap->ops->sff_check_status(ap);
        if (ap->ops->sff_irq_clear)
          ap->ops->sff_irq_clear(ap);
      } else if (!(ap->ops->sff_check_status(ap) & ATA_BUSY)) {
        retry = true;
      }
    }
    if (retry) {
      retried = true;
      goto retry;
    }
  }
  spin_unlock_irqrestore(&host->lock, flags);
  return IRQ_RETVAL(handled);
}

unsigned int ata_sff_port_intr_body(struct ata_port *ap, struct ata_queued_cmd *qc, bool hsmv_on_idle) {
  return port_intr_body(ap, qc, hsmv_on_idle);
}

u8 ata_sff_check_status(struct ata_port *ap) { return ioread8(ap->ioaddr.status_addr); }

// Status is not valid until 400 ns after a command or selection. The read comes first so that the
// posted write has reached the device when the delay starts.
void ata_sff_pause(struct ata_port *ap) {
  altstatus(ap, nullptr);
  __ndelay(400);
}

void ata_sff_dma_pause(struct ata_port *ap) {
  bool has;
  altstatus(ap, &has);
  // A bus-master port always has an alternate status of some kind.
  WARN_ON_ONCE(!has);
}

// Both limits are in milliseconds and count from the same start, so tmout is the total and not an
// extra period. With 1500 and 7500, the warning comes after about 1.5 s and the failure after
// about 7.5 s, reported as 8 secs because the division rounds up. A status of 0xff ends the wait
// early with -ENODEV.
int ata_sff_busy_sleep(struct ata_port *ap, unsigned long tmout_pat, unsigned long tmout) {
  unsigned long start = jiffies;
  unsigned long timer_start = start + __msecs_to_jiffies((unsigned int)tmout_pat);
  unsigned long timeout = start + __msecs_to_jiffies((unsigned int)tmout);
  u8 status = busy_wait(ap, ATA_BUSY, 300);
  while (status != 0xff && (status & ATA_BUSY) && time_before(jiffies, timer_start)) {
    ata_msleep(ap, 50);
    status = busy_wait(ap, ATA_BUSY, 3);
  }
  if (status != 0xff && (status & ATA_BUSY))
    ata_port_printk(ap, KERN_WARNING, "port is slow to respond, please be patient (Status 0x%x)\n", status);
  while (status != 0xff && (status & ATA_BUSY) && time_before(jiffies, timeout)) {
    ata_msleep(ap, 50);
    status = ap->ops->sff_check_status(ap);
  }
  if (status == 0xff)
    return -ENODEV;
  if (status & ATA_BUSY) {
    ata_port_printk(ap, KERN_ERR, "port failed to respond (%lu secs, Status 0x%x)\n", (tmout + 999) / 1000,
                    status);
    return -EBUSY;
  }
  return 0;
}

int ata_sff_wait_ready(struct ata_link *link, unsigned long deadline) {
  return ata_link_wait_ready(link, deadline, sff_check_ready);
}

// The pause is part of the selection: registers read sooner could still belong to the other
// device.
void ata_sff_dev_select(struct ata_port *ap, unsigned int device) {
  iowrite8(device ? 0xb0 : 0xa0, ap->ioaddr.device_addr);
  ata_sff_pause(ap);
}

// A port hook replaces the whole sequence, including the bookkeeping of ctl and last_ctl.
void ata_sff_irq_on(struct ata_port *ap) {
  if (ap->ops->sff_irq_on) {
    ap->ops->sff_irq_on(ap);
    return;
  }
  ap->ctl &= ~ATA_NIEN;
  ap->last_ctl = ap->ctl;
  if (has_devctl(ap))
    set_devctl(ap, ap->ctl);
  // The idle wait reads the normal status, which acknowledges a device interrupt left over from
  // polling, before the controller's own interrupt state is cleared.
  wait_idle(ap);
  if (ap->ops->sff_irq_clear)
    ap->ops->sff_irq_clear(ap);
}

void ata_sff_tf_load(struct ata_port *ap, const void *tfv) {
  const struct ata_taskfile *tf = tfp(tfv);
  struct ata_ioports *io = &ap->ioaddr;
  bool is_addr = tf->flags & ATA_TFLAG_ISADDR;
  // Comparing with the cached value saves a register write and an idle wait when nothing changed.
  // A polled command relies on this test, because its nIEN bit reaches the device through here.
  if (tf->ctl != ap->last_ctl) {
    if (io->ctl_addr)
      iowrite8(tf->ctl, io->ctl_addr);
    ap->last_ctl = tf->ctl;
    wait_idle(ap);
  }
  // The high-order bytes go first: each of these registers is two deep, and the second write
  // pushes the first into the high-order half. Swapping the two blocks would exchange the halves
  // of address and count.
  if (is_addr && (tf->flags & ATA_TFLAG_LBA48)) {
    WARN_ON_ONCE(!io->ctl_addr);
    iowrite8(tf->hob_feature, io->feature_addr);
    iowrite8(tf->hob_nsect, io->nsect_addr);
    iowrite8(tf->hob_lbal, io->lbal_addr);
    iowrite8(tf->hob_lbam, io->lbam_addr);
    iowrite8(tf->hob_lbah, io->lbah_addr);
  }
  if (is_addr) {
    iowrite8(tf->feature, io->feature_addr);
    iowrite8(tf->nsect, io->nsect_addr);
    iowrite8(tf->lbal, io->lbal_addr);
    iowrite8(tf->lbam, io->lbam_addr);
    iowrite8(tf->lbah, io->lbah_addr);
  }
  if (tf->flags & ATA_TFLAG_DEVICE)
    iowrite8(tf->device, io->device_addr);
  wait_idle(ap);
}

void ata_sff_tf_read(struct ata_port *ap, void *tfv) {
  struct ata_taskfile *tf = static_cast<struct ata_taskfile *>(tfv);
  struct ata_ioports *io = &ap->ioaddr;
  // Status lands in command and error in feature, matching the register pairs that share an
  // address. This read also acknowledges a pending interrupt.
  tf->command = ata_sff_check_status(ap);
  tf->feature = ioread8(io->error_addr);
  tf->nsect = ioread8(io->nsect_addr);
  tf->lbal = ioread8(io->lbal_addr);
  tf->lbam = ioread8(io->lbam_addr);
  tf->lbah = ioread8(io->lbah_addr);
  tf->device = ioread8(io->device_addr);
  if (tf->flags & ATA_TFLAG_LBA48) {
    if (io->ctl_addr) {
      // The port's own control byte: a result taskfile carries none, and
      // writing its zero would lift nIEN on a frozen port.
      iowrite8(ap->ctl | ATA_HOB, io->ctl_addr);
      tf->hob_feature = ioread8(io->error_addr);
      tf->hob_nsect = ioread8(io->nsect_addr);
      tf->hob_lbal = ioread8(io->lbal_addr);
      tf->hob_lbam = ioread8(io->lbam_addr);
      tf->hob_lbah = ioread8(io->lbah_addr);
      // HOB is taken off again, or later reads of the same addresses would keep returning the
      // high-order bytes.
      iowrite8(ap->ctl, io->ctl_addr);
      ap->last_ctl = ap->ctl;
    } else {
      WARN_ON_ONCE(1);
    }
  }
}

// The write starts the command, so the other registers have to be loaded by then. The pause keeps
// the caller from reading a status that predates BUSY.
void ata_sff_exec_command(struct ata_port *ap, const void *tfv) {
  iowrite8(tfp(tfv)->command, ap->ioaddr.command_addr);
  ata_sff_pause(ap);
}

unsigned int ata_sff_data_xfer(struct ata_queued_cmd *qc, unsigned char *buf, unsigned int buflen, int rw) {
  void *data_addr = qc->dev->link->ap->ioaddr.data_addr;
  unsigned int words = buflen >> 1;
  if (rw)
    iowrite16_rep(data_addr, buf, words);
  else
    ioread16_rep(data_addr, buf, words);
  // An odd last byte goes through a two-byte pad, so a read does not write past the buffer. The
  // result counts what crossed the bus: for 7 bytes, three words and the pad make 8.
  if (buflen & 1) {
    unsigned char pad[2] = {0, 0};
    buf += buflen - 1;
    if (rw) {
      pad[0] = *buf;
      iowrite16_rep(data_addr, pad, 1);
    } else {
      ioread16_rep(data_addr, pad, 1);
      *buf = pad[0];
    }
    words++;
  }
  return words << 1;
}

unsigned int ata_sff_data_xfer32(struct ata_queued_cmd *qc, unsigned char *buf, unsigned int buflen, int rw) {
  struct ata_port *ap = qc->dev->link->ap;
  // 32-bit access is used just for ports that carry the flag; the rest take the 16-bit routine.
  if (!(ap->pflags & ATA_PFLAG_PIO32))
    return ata_sff_data_xfer(qc, buf, buflen, rw);
  void *data_addr = ap->ioaddr.data_addr;
  unsigned int words = buflen >> 2;
  unsigned int slop = buflen & 3;
  if (rw)
    iowrite32_rep(data_addr, buf, words);
  else
    ioread32_rep(data_addr, buf, words);
  // One or two leftover bytes go as a 16-bit word, three as a 32-bit word. That matches the
  // returned length, buflen rounded up to even: 5 moves 4 + 2 bytes and returns 6, 7 moves 4 + 4
  // and returns 8.
  if (slop) {
    unsigned char pad[4] = {0, 0, 0, 0};
    buf += buflen - slop;
    if (rw) {
      memcpy(pad, buf, slop);
      if (slop < 3)
        iowrite16_rep(data_addr, pad, 1);
      else
        iowrite32_rep(data_addr, pad, 1);
    } else {
      if (slop < 3)
        ioread16_rep(data_addr, pad, 1);
      else
        ioread32_rep(data_addr, pad, 1);
      memcpy(buf, pad, slop);
    }
  }
  return (buflen + 1) & ~1u;
}

// Performs one step for the given status, jumping back to fsm_start when the next state can be
// judged at once. A return of 1 asks for further polling; 0 means that the command has ended or
// that interrupts carry on. After HSM_LAST or HSM_ERR the command may already be completed, so the
// caller must not touch qc.
int ata_sff_hsm_move(struct ata_port *ap, struct ata_queued_cmd *qc, u8 status, int in_wq) {
  struct ata_link *link = qc->dev->link;
  struct ata_eh_info *ehi = &link->eh_info;
  int poll_next;
  WARN_ON_ONCE(!(qc->flags & ATA_QCFLAG_ACTIVE));
  WARN_ON_ONCE(hsm_ok_in_wq(ap, qc) != (in_wq != 0));
fsm_start:
  switch (ap->hsm_state) {
  case HSM_FIRST:
    poll_next = (qc->tf.flags & ATA_TFLAG_POLLING) ? 1 : 0;
    // Without DRQ the device accepts neither data nor a packet. With ERR or DF set, that is the
    // device's own error; with neither, it broke the protocol.
    if (!(status & ATA_DRQ)) {
      if (status & (ATA_ERR | ATA_DF)) {
        qc->err_mask |= AC_ERR_DEV;
      } else {
        ata_ehi_push_desc(ehi, "ST_FIRST: !(DRQ|ERR|DF)");
        qc->err_mask |= AC_ERR_HSM;
      }
      ap->hsm_state = HSM_ERR;
      goto fsm_start;
    }
    // DRQ together with an error bit is contradictory and ends the command, except for devices
    // flagged STUCK_ERR, whose error bit is disregarded here.
    if ((status & (ATA_ERR | ATA_DF)) && !(qc->dev->horkage & ATA_HORKAGE_STUCK_ERR)) {
      ata_ehi_push_desc(ehi, "ST_FIRST: DRQ=1 with device error, dev_stat 0x%X", status);
      qc->err_mask |= AC_ERR_HSM;
      ap->hsm_state = HSM_ERR;
      goto fsm_start;
    }
    if (qc->tf.protocol == ATA_PROT_PIO) {
      // Set before the transfer, because pio_one_sector moves the state on to HSM_LAST when the
      // first block is also the last. The other order would overwrite that.
      ap->hsm_state = HSM_DATA;
      pio_block(qc);
    } else {
      WARN_ON_ONCE(qc->dev->cdb_len < 12);
      // The packet itself always goes to the device, hence the fixed write direction whatever way
      // the data will flow.
      ap->ops->sff_data_xfer(qc, qc->cdb, qc->dev->cdb_len, 1);
      altstatus(ap, nullptr);
      switch (qc->tf.protocol) {
      case ATAPI_PROT_PIO:
        ap->hsm_state = HSM_DATA;
        break;
      case ATAPI_PROT_NODATA:
        ap->hsm_state = HSM_LAST;
        break;
      case ATAPI_PROT_DMA:
        ap->hsm_state = HSM_LAST;
        // The DMA engine is started once the packet has been sent. The data then bypasses the PIO
        // phase, so the next state is already HSM_LAST.
        ap->ops->bmdma_start(qc);
        break;
      }
    }
    return poll_next;

  case HSM_DATA:
    if (qc->tf.protocol == ATAPI_PROT_PIO) {
      // For ATAPI the device decides how many bursts it needs, so DRQ going away is the normal end
      // of the data phase. HSM_LAST then judges the same status.
      if (!(status & ATA_DRQ)) {
        ap->hsm_state = HSM_LAST;
        goto fsm_start;
      }
      if (status & (ATA_ERR | ATA_DF)) {
        ata_ehi_push_desc(ehi, "ST-ATAPI: DRQ=1 with device error, dev_stat 0x%X", status);
        qc->err_mask |= AC_ERR_HSM;
        ap->hsm_state = HSM_ERR;
        goto fsm_start;
      }
      atapi_pio_bytes(qc);
      if (ap->hsm_state == HSM_ERR)
        goto fsm_start;
      return 1;
    }
    // An ATA command has a fixed amount of data, so losing DRQ while still in the data phase is an
    // error, with or without an error bit.
    if (!(status & ATA_DRQ)) {
      if (status & (ATA_ERR | ATA_DF)) {
        qc->err_mask |= AC_ERR_DEV;
        if (qc->dev->horkage & ATA_HORKAGE_DIAGNOSTIC)
          qc->err_mask |= AC_ERR_NODEV_HINT;
      } else {
        ata_ehi_push_desc(ehi, "ST-ATA: DRQ=0 without device error, dev_stat 0x%X", status);
        qc->err_mask |= AC_ERR_HSM | AC_ERR_NODEV_HINT;
      }
      ap->hsm_state = HSM_ERR;
      goto fsm_start;
    }
    if (status & (ATA_ERR | ATA_DF)) {
      qc->err_mask |= AC_ERR_DEV;
      // The device still wants its block moved: drain it, then judge.
      if (!(qc->tf.flags & ATA_TFLAG_WRITE)) {
        pio_block(qc);
        status = wait_idle(ap);
      }
      // A read has a fresh status after the drain. A write still has the one passed in, with DRQ
      // set, so it picks up AC_ERR_HSM here as well.
      if (status & (ATA_BUSY | ATA_DRQ)) {
        ata_ehi_push_desc(ehi, "ST-ATA: BUSY|DRQ persists on ERR|DF, dev_stat 0x%X", status);
        qc->err_mask |= AC_ERR_HSM;
      }
      if (status == 0x7f)
        qc->err_mask |= AC_ERR_NODEV_HINT;
      ap->hsm_state = HSM_ERR;
      goto fsm_start;
    }
    pio_block(qc);
    // A device raises no further interrupt after the last block of a read, so the final status is
    // fetched right away. A write returns instead and waits for the device to take the data in.
    if (ap->hsm_state == HSM_LAST && !(qc->tf.flags & ATA_TFLAG_WRITE)) {
      status = wait_idle(ap);
      goto fsm_start;
    }
    return 1;

  case HSM_LAST:
    // Success needs DRDY set and the other four bits clear; bits outside the mask are ignored.
    // 0x50 passes, while 0x51 has ERR set and becomes a device error. BUSY and DRQ are judged
    // first, since the other bits mean little while they are set.
    if ((status & (ATA_BUSY | ATA_DRDY | ATA_DF | ATA_DRQ | ATA_ERR)) != ATA_DRDY) {
      if (status & (ATA_BUSY | ATA_DRQ))
        qc->err_mask |= AC_ERR_HSM;
      else if (status & (ATA_ERR | ATA_DF))
        qc->err_mask |= AC_ERR_DEV;
      else
        qc->err_mask |= AC_ERR_OTHER;
      ap->hsm_state = HSM_ERR;
      goto fsm_start;
    }
    WARN_ON_ONCE(qc->err_mask & (AC_ERR_DEV | AC_ERR_HSM));
    // The state becomes idle before completion, because a command issued from there sets a state
    // of its own that must not be overwritten.
    ap->hsm_state = HSM_IDLE;
    finish_qc(qc, in_wq);
    return 0;

  case HSM_ERR:
    ap->hsm_state = HSM_IDLE;
    finish_qc(qc, in_wq);
    return 0;

  default:
    ata_port_printk(ap, KERN_WARNING, "ata%d: SFF host state machine in invalid state %d\n", (int)ap->print_id,
                    (int)ap->hsm_state);
    return 0;
  }
}

bool ata_sff_queue_work(struct work_item *work) { return queue_work(ata_sff_wq, work); }

bool ata_sff_queue_delayed_work(struct delayed_work_item *dwork, unsigned long delay) {
  return queue_delayed_work(ata_sff_wq, dwork, delay);
}

// The port has a single poll work item, so it can serve one link at a time. poll_link is stored
// before queueing because poll_work_fn reads it as soon as it runs.
void ata_sff_queue_pio_task(struct ata_link *link, unsigned long delay_ms) {
  struct ata_port *ap = link->ap;
  WARN_ON(ap->poll_link && ap->poll_link != link);
  ap->poll_link = link;
  ata_sff_queue_delayed_work(&ap->poll_work, __msecs_to_jiffies((unsigned int)delay_ms));
}

// Waits for a running poll work to end, so it must not be called with ap->lock held, which that
// work takes, nor from the work itself. Idling the state afterwards makes a late interrupt count
// as an idle one.
void ata_sff_flush_pio_task(struct ata_port *ap) {
  cancel_delayed_work_sync(&ap->poll_work);
  unsigned long flags = _spin_lock_irqsave(ap->lock);
  ap->hsm_state = HSM_IDLE;
  spin_unlock_irqrestore(ap->lock, flags);
  ap->poll_link = nullptr;
  if (ap->msg_enable & 0x20)  // control messages
    ata_port_info(ap, "%s: EXIT\n", "ata_sff_flush_pio_task");
}

void ata_sff_port_setup(struct ata_port *ap) {
  INIT_DELAYED_WORK(&ap->poll_work, poll_work_fn);
  ap->ctl = ATA_DEVCTL_OBS;
  // The cached value is meant not to match, so the first ata_sff_tf_load writes the control
  // register, provided its taskfile does not carry 0xff itself.
  ap->last_ctl = 0xff;
}

unsigned int ata_sff_qc_issue(struct ata_queued_cmd *qc) {
  struct ata_port *ap = qc->ap;
  struct ata_link *link = qc->dev->link;
  if (ap->flags & ATA_FLAG_PIO_POLLING)
    qc->tf.flags |= ATA_TFLAG_POLLING;
  ata_dev_select(ap, qc->dev->dev_index);
  bool polling = qc->tf.flags & ATA_TFLAG_POLLING;
  switch (qc->tf.protocol) {
  case ATA_PROT_NODATA:
  case ATA_PROT_PIO:
  case ATAPI_PROT_NODATA:
  case ATAPI_PROT_PIO:
    break;
  // Other protocols, DMA among them, are refused before the taskfile is loaded.
  default:
    return AC_ERR_SYSTEM;
  }
  // ata_sff_tf_load sees the changed control byte and writes it, which masks the device's
  // interrupt for a polled command. finish_qc lifts the mask again through ata_sff_irq_on.
  if (polling)
    qc->tf.ctl |= ATA_NIEN;
  ap->ops->sff_tf_load(ap, &qc->tf);
  ap->ops->sff_exec_command(ap, &qc->tf);
  // The state is set after the command has been started, so the caller has to keep the interrupt
  // handler out until this function returns.
  switch (qc->tf.protocol) {
  case ATA_PROT_NODATA:
    ap->hsm_state = HSM_LAST;
    if (polling)
      ata_sff_queue_pio_task(link, 0);
    break;
  case ATA_PROT_PIO:
    if (qc->tf.flags & ATA_TFLAG_WRITE) {
      // The first block always goes from the poll work.
      ap->hsm_state = HSM_FIRST;
      ata_sff_queue_pio_task(link, 0);
    } else {
      ap->hsm_state = HSM_DATA;
      if (polling)
        ata_sff_queue_pio_task(link, 0);
    }
    break;
  default:
    ap->hsm_state = HSM_FIRST;
    // A device without CDB_INTR does not signal that it is ready for the packet, so the poll work
    // sends it even if the rest of the command runs by interrupt.
    if (!(qc->dev->flags & ATA_DFLAG_CDB_INTR) || polling)
      ata_sff_queue_pio_task(link, 0);
    break;
  }
  return 0;
}

bool ata_sff_qc_fill_rtf(struct ata_queued_cmd *qc) {
  qc->ap->ops->sff_tf_read(qc->ap, &qc->result_tf);
  return true;
}

unsigned int ata_sff_port_intr(struct ata_port *ap, struct ata_queued_cmd *qc) {
  return port_intr_body(ap, qc, false);
}

int ata_sff_interrupt(int, void *dev_instance) {
  return ata_sff_host_intr(static_cast<struct ata_host *>(dev_instance), ata_sff_port_intr);
}

void ata_sff_lost_interrupt(struct ata_port *ap) {
  struct ata_queued_cmd *qc = ata_qc_from_tag(ap, ap->link.active_tag);
  // A failed command already belongs to error handling.
  if (!qc || (qc->flags & ATA_QCFLAG_FAILED) || (qc->tf.flags & ATA_TFLAG_POLLING))
    return;
  // The alternate status leaves the interrupt pending for ata_sff_port_intr to acknowledge. BUSY
  // means the command is still running, so no interrupt has been missed yet.
  u8 status = altstatus(ap, nullptr);
  if (status & ATA_BUSY)
    return;
  ata_port_printk(ap, KERN_WARNING, "lost interrupt (Status 0x%x)\n", status);
  ata_sff_port_intr(ap, qc);
}

void ata_sff_freeze(struct ata_port *ap) {
  ap->ctl |= ATA_NIEN;
  ap->last_ctl = ap->ctl;
  if (has_devctl(ap))
    set_devctl(ap, ap->ctl);
  // Reading the status and clearing come after masking, so an interrupt that was already pending
  // is dropped and no new one takes its place.
  ap->ops->sff_check_status(ap);
  if (ap->ops->sff_irq_clear)
    ap->ops->sff_irq_clear(ap);
}

// Stale interrupts are cleared before delivery is turned back on; in the other order one could
// fire at once.
void ata_sff_thaw(struct ata_port *ap) {
  ap->ops->sff_check_status(ap);
  if (ap->ops->sff_irq_clear)
    ap->ops->sff_irq_clear(ap);
  ata_sff_irq_on(ap);
}

int ata_sff_prereset(struct ata_link *link, unsigned long deadline) {
  struct ata_eh_info *ehc = &link->eh_context_info;
  int rc = ata_std_prereset(link, deadline);
  if (rc)
    return rc;
  if (ehc->action & ATA_EH_HARDRESET)
    return 0;
  if (!ata_link_offline(link)) {
    int r = ata_sff_wait_ready(link, deadline);
    // A device that does not become ready changes the planned action to a hard reset rather than
    // failing the call. -ENODEV is not escalated.
    if (r && r != -ENODEV) {
      ata_link_warn(link, "device not ready (errno=%d), forcing hardreset\n", r);
      ehc->action |= ATA_EH_HARDRESET;
    }
  }
  return 0;
}

unsigned int ata_sff_dev_classify(struct ata_device *dev, int present, u8 *r_err) {
  struct ata_port *ap = dev->link->ap;
  struct ata_taskfile tf = {};
  ap->ops->sff_dev_select(ap, dev->dev_index);
  ap->ops->sff_tf_read(ap, &tf);
  u8 err = tf.feature;
  if (r_err)
    *r_err = err;
  // The error register holds the diagnostic result at this point. 0 is noted in horkage and
  // classification goes on; 1, or 0x81 for device 0 alone, goes on without a note; another value
  // means no device.
  if (err == 0)
    dev->horkage |= ATA_HORKAGE_DIAGNOSTIC;
  else if (err == 1)
    ;
  else if (dev->dev_index == 0 && err == 0x81)
    ;
  else
    return ATA_DEV_NONE;
  unsigned int cls = ata_dev_classify(&tf);
  // An unrecognised signature counts as a disk only if the device answered the probe and its
  // diagnostic result is flagged. The ATA signature is two zero bytes, which dead registers return
  // too, so a status of 0 rules that device out.
  if (cls == ATA_DEV_UNKNOWN)
    cls = (present && (dev->horkage & ATA_HORKAGE_DIAGNOSTIC)) ? ATA_DEV_ATA : ATA_DEV_NONE;
  else if (cls == ATA_DEV_ATA && ap->ops->sff_check_status(ap) == 0)
    cls = ATA_DEV_NONE;
  return cls;
}

int ata_sff_wait_after_reset(struct ata_link *link, unsigned int devmask, unsigned long deadline) {
  struct ata_port *ap = link->ap;
  struct ata_ioports *io = &ap->ioaddr;
  unsigned int dev0 = devmask & 1, dev1 = devmask & 2;
  int ret = 0;
  // Status is not dependable right after the reset, so the device gets 150 ms before the first
  // read.
  ata_msleep(ap, 150);
  int rc = ata_sff_wait_ready(link, deadline);
  if (rc)
    return rc;
  if (dev1) {
    ap->ops->sff_dev_select(ap, 1);
    // Device 1 gets two looks, 50 ms apart, for its registers to show 1 and 1. If they do not, the
    // wait for ready below still decides.
    for (int i = 0; i < 2; i++) {
      u8 nsect = ioread8(io->nsect_addr);
      u8 lbal = ioread8(io->lbal_addr);
      if (nsect == 1 && lbal == 1)
        break;
      ata_msleep(ap, 50);
    }
    rc = ata_sff_wait_ready(link, deadline);
    if (rc) {
      if (rc != -ENODEV)
        return rc;
      // A missing device 1 is remembered rather than returned at once, so that the selections
      // below still leave the bus on a usable device.
      ret = rc;
    }
  }
  // With both devices present the order is 0, 1, 0, which ends on device 0; with device 1 alone it
  // ends on device 1.
  ap->ops->sff_dev_select(ap, 0);
  if (dev1)
    ap->ops->sff_dev_select(ap, 1);
  if (dev0)
    ap->ops->sff_dev_select(ap, 0);
  return ret;
}

int ata_sff_softreset(struct ata_link *link, unsigned int *classes, unsigned long deadline) {
  struct ata_port *ap = link->ap;
  bool slave_possible = ap->flags & ATA_FLAG_SLAVE_POSS;
  unsigned int devmask = 0;
  if (probe_device_regs(ap, 0))
    devmask |= 1;
  if (slave_possible && probe_device_regs(ap, 1))
    devmask |= 2;
  ap->ops->sff_dev_select(ap, 0);
  if (ap->ioaddr.ctl_addr) {
    // SRST is pulsed: ctl without it, with it, and without it again, 20 µs apart. The pulse resets
    // both devices on the cable.
    iowrite8(ap->ctl, ap->ioaddr.ctl_addr);
    __udelay(20);
    iowrite8(ap->ctl | ATA_SRST, ap->ioaddr.ctl_addr);
    __udelay(20);
    iowrite8(ap->ctl, ap->ioaddr.ctl_addr);
    ap->last_ctl = ap->ctl;
  }
  int rc = ata_sff_wait_after_reset(link, devmask, deadline);
  // On a link without SCR registers -ENODEV is tolerated, and classification then decides what is
  // there. Where SCR access works, it is a failed reset.
  if (rc && (rc != -ENODEV || sata_scr_valid(link))) {
    ata_link_err(link, "SRST failed (errno=%d)\n", rc);
    return rc;
  }
  u8 err;
  classes[0] = ata_sff_dev_classify(&link->device[0], devmask & 1, &err);
  // err still comes from device 0 here. 0x81 skips device 1, whose entry in classes then keeps the
  // caller's value.
  if (slave_possible && err != 0x81)
    classes[1] = ata_sff_dev_classify(&link->device[1], devmask & 2, &err);
  return 0;
}

int sata_sff_hardreset(struct ata_link *link, unsigned int *classes, unsigned long deadline) {
  const unsigned long *timing = (link->eh_context_info.flags & ATA_EHI_HOTPLUGGED) ? sata_deb_timing_hotplug
                                                                                   : sata_deb_timing_normal;
  bool online;
  int rc = sata_link_hardreset(link, timing, deadline, &online, sff_check_ready);
  // If the link did not come online, classes[0] keeps the caller's value; rc is returned in both
  // cases.
  if (online)
    classes[0] = ata_sff_dev_classify(&link->device[0], 1, nullptr);
  return rc;
}

void ata_sff_postreset(struct ata_link *link, unsigned int *classes) {
  struct ata_port *ap = link->ap;
  ata_std_postreset(link, classes);
  // With both devices present this selects 1 and then 0, so device 0 ends up selected.
  if (classes[0] != ATA_DEV_NONE)
    ap->ops->sff_dev_select(ap, 1);
  if (classes[1] != ATA_DEV_NONE)
    ap->ops->sff_dev_select(ap, 0);
  if (classes[0] == ATA_DEV_NONE && classes[1] == ATA_DEV_NONE)
    return;
  if (has_devctl(ap)) {
    set_devctl(ap, ap->ctl);
    ap->last_ctl = ap->ctl;
  }
}

void ata_sff_drain_fifo(struct ata_queued_cmd *qc) {
  if (!qc || qc->dma_dir == DMA_TO_DEVICE)
    return;
  struct ata_port *ap = qc->ap;
  int count = 0;
  // Each 16-bit read counts as two bytes, and the limit of 65536 bytes ends the loop even if DRQ
  // never clears.
  for (; count < 65536 && (ap->ops->sff_check_status(ap) & ATA_DRQ); count += 2)
    ioread16(ap->ioaddr.data_addr);
  if (count)
    ata_port_printk(ap, KERN_DEBUG, "drained %d bytes to clear DRQ\n", count);
}

void ata_sff_error_handler(struct ata_port *ap) {
  struct ata_queued_cmd *qc = ata_qc_from_tag(ap, ap->link.active_tag);
  // Just a command already marked failed is drained. A live one is replaced by null, which
  // ata_sff_drain_fifo ignores.
  if (qc && !(qc->flags & ATA_QCFLAG_FAILED))
    qc = nullptr;
  unsigned long flags = _spin_lock_irqsave(ap->lock);
  // Before any reset: some devices lock up when the data port is touched afterwards.
  if (ap->ops->sff_drain_fifo)
    ap->ops->sff_drain_fifo(qc);
  spin_unlock_irqrestore(ap->lock, flags);
  ata_std_error_handler(ap);
}

// Needs cmd_addr to be set. Offsets 1 and 7 each get two names, because a read and a write there
// reach different registers. The control and alternate status addresses are not filled in here.
void ata_sff_std_ports(struct ata_ioports *ioaddr) {
  char *base = static_cast<char *>(ioaddr->cmd_addr);
  ioaddr->data_addr = base + 0;
  ioaddr->error_addr = base + 1;
  ioaddr->feature_addr = base + 1;
  ioaddr->nsect_addr = base + 2;
  ioaddr->lbal_addr = base + 3;
  ioaddr->lbam_addr = base + 4;
  ioaddr->lbah_addr = base + 5;
  ioaddr->device_addr = base + 6;
  ioaddr->status_addr = base + 7;
  ioaddr->command_addr = base + 7;
}

// Compares lbam and lbah alone: 0x14 with 0xeb gives ATAPI. A pair outside the table returns
// ATA_DEV_UNKNOWN, which ata_sff_dev_classify resolves into a disk or no device.
unsigned int ata_dev_classify(const struct ata_taskfile *tf) {
  static const struct {
    u8 lbam, lbah;
    unsigned int cls;
  } sig[] = {{0x00, 0x00, ATA_DEV_ATA},  {0x14, 0xeb, ATA_DEV_ATAPI}, {0x69, 0x96, ATA_DEV_PMP},
             {0x3c, 0xc3, ATA_DEV_SEMB}, {0xcd, 0xab, ATA_DEV_ZAC}};
  for (const auto &s : sig)
    if (tf->lbam == s.lbam && tf->lbah == s.lbah)
      return s.cls;
  return ATA_DEV_UNKNOWN;
}

// sff_set_devctl and sff_irq_on are not given here; where they stay null, the code above falls
// back to the addresses in ap->ioaddr.
struct ata_port_operations ata_sff_port_ops = {
    .qc_prep = ata_noop_qc_prep,
    .qc_issue = ata_sff_qc_issue,
    .qc_fill_rtf = ata_sff_qc_fill_rtf,
    .freeze = ata_sff_freeze,
    .thaw = ata_sff_thaw,
    .prereset = ata_sff_prereset,
    .softreset = ata_sff_softreset,
    .hardreset = sata_sff_hardreset,
    .postreset = ata_sff_postreset,
    .error_handler = ata_sff_error_handler,
    .lost_interrupt = ata_sff_lost_interrupt,
    .sff_dev_select = ata_sff_dev_select,
    .sff_check_status = ata_sff_check_status,
    .sff_tf_load = ata_sff_tf_load,
    .sff_tf_read = ata_sff_tf_read,
    .sff_exec_command = ata_sff_exec_command,
    .sff_data_xfer = ata_sff_data_xfer,
    .sff_drain_fifo = ata_sff_drain_fifo,
    .inherits = &ata_base_port_ops,
};

static int __init ata_sff_init(void) {
  // WQ_MEM_RECLAIM guarantees a worker under memory pressure, when the disk driven by this poll
  // work may be the one that has to take written-back pages.
  ata_sff_wq = alloc_workqueue("ata_sff", WQ_MEM_RECLAIM, 512);
  return ata_sff_wq ? 0 : -ENOMEM;
}
// Runs before device-level initcalls, so the queue exists when drivers started there issue
// commands.
subsys_initcall(ata_sff_init);
