// The RAM-backed test port: it decodes the commands a disk needs, copies
// data between RAM and the command's list, and completes at once unless
// asked to hold.
#include "fake_port.h"

#include "nolvo/dma-mapping.h"
#include "nolvo/list.h"
#include "nolvo/scatterlist.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/vmalloc.h"

namespace {

// The fake that the port callbacks answer for. They find it here instead of through the port, so
// only one fake can be live at a time; the two constructors set it and the free functions clear
// it.
struct fake_ata *current_fake;

// Each step replaces one half of a word and keeps the other; the text is blank-padded or cut to
// the field. "1.0" in four words gives 0x312e, 0x3020, 0x2020, 0x2020.
void put_string(u16 *id, unsigned int word, unsigned int words, const char *s) {
  // ATA strings hold two characters per word, the first in the high byte.
  for (unsigned int i = 0; i < words * 2; i++) {
    char c = *s ? *s++ : ' ';
    unsigned int w = word + i / 2;
    if (i & 1)
      id[w] = (u16)((id[w] & 0xff00) | (u8)c);
    else
      id[w] = (u16)((id[w] & 0x00ff) | ((u8)c << 8));
  }
}

// With 28-bit addressing the top four bits sit in the low nibble of the device register: device
// 0x41 with lbal 2 gives 0x01000002.
u64 tf_lba(const struct ata_taskfile *tf) {
  u64 lba = (u64)tf->lbal | ((u64)tf->lbam << 8) | ((u64)tf->lbah << 16);
  if (tf->flags & ATA_TFLAG_LBA48)
    lba |= ((u64)tf->hob_lbal << 24) | ((u64)tf->hob_lbam << 32) | ((u64)tf->hob_lbah << 40);
  else
    lba |= (u64)(tf->device & 0xf) << 24;
  return lba;
}

// NCQ commands carry their count in the feature registers. A count of zero means the largest
// transfer, so nsect 0 without LBA48 is 256 sectors.
unsigned int tf_count(const struct ata_taskfile *tf, bool ncq) {
  unsigned int n;
  if (ncq)
    n = tf->feature | (tf->hob_feature << 8);
  else if (tf->flags & ATA_TFLAG_LBA48)
    n = tf->nsect | (tf->hob_nsect << 8);
  else
    n = tf->nsect;
  if (n == 0)
    n = (tf->flags & ATA_TFLAG_LBA48) || ncq ? 65536 : 256;
  return n;
}

// Copy between the command's list and a flat buffer.
void copy_sg(struct ata_queued_cmd *qc, u8 *buf, unsigned int len, bool to_sg) {
  // The copy ends at the shorter of list and buffer, without reporting a difference. It uses the
  // CPU lengths and addresses, not the DMA-mapped ones.
  struct scatterlist *sg = qc->sg;
  for (unsigned int i = 0; i < qc->n_elem && sg && len; i++, sg = sg_next(sg)) {
    unsigned int n = sg->length < len ? sg->length : len;
    if (to_sg)
      memcpy(sg_virt(sg), buf, n);
    else
      memcpy(buf, sg_virt(sg), n);
    buf += n;
    len -= n;
  }
}

// Reading the command and feature registers yields status and error, hence these two fields. The
// others stay as they are, which keeps an address stored earlier.
void set_result(struct ata_queued_cmd *qc, u8 status, u8 error) {
  qc->result_tf.command = status;
  qc->result_tf.feature = error;
}

// Runs the whole command synchronously: records it, moves the data, lets the injected failure
// override the outcome, then completes it unless held.
unsigned int fake_qc_issue(struct ata_queued_cmd *qc) {
  struct fake_ata *f = current_fake;
  const struct ata_taskfile *tf = &qc->tf;
  f->issued++;
  f->last_cmd = tf->command;
  f->last_tf = *tf;
  // Good status by default. The error branches use 0x51, whose bit 0 adds AC_ERR_DEV after the
  // switch.
  u8 status = 0x50, error = 0;
  switch (tf->command) {
    case 0xec:  // IDENTIFY DEVICE
    case 0xa1:  // IDENTIFY PACKET DEVICE
      copy_sg(qc, reinterpret_cast<u8 *>(f->id), ATA_SECT_SIZE, true);
      break;
    case 0x27:  // READ NATIVE MAX ADDRESS EXT
    case 0x37:  // SET MAX ADDRESS EXT
      if (!f->native) {
        status = 0x51;
        error = 0x04;
        break;
      }
      if (tf->command == 0x37) {
        // The new maximum shows in IDENTIFY's capacity.
        u64 n = ((u64)tf->hob_lbah << 40 | (u64)tf->hob_lbam << 32 | (u64)tf->hob_lbal << 24 | (u64)tf->lbah << 16 |
                 (u64)tf->lbam << 8 | tf->lbal) + 1;
        // The registers name the last address, so the count is one more: address 0x3ff stores
        // 0x400 in word 100. Only the IDENTIFY words change; reads and writes are still checked
        // against f->sectors.
        for (unsigned int i = 0; i < 4; i++)
          f->id[100 + i] = (u16)(n >> (16 * i));
      } else {
        // native is a count, while the command returns the last address, hence the minus one.
        u64 a = f->native - 1;
        qc->result_tf.lbal = (u8)a;
        qc->result_tf.lbam = (u8)(a >> 8);
        qc->result_tf.lbah = (u8)(a >> 16);
        qc->result_tf.hob_lbal = (u8)(a >> 24);
        qc->result_tf.hob_lbam = (u8)(a >> 32);
        qc->result_tf.hob_lbah = (u8)(a >> 40);
      }
      break;
    case 0x20: case 0x24: case 0x25: case 0xc8: case 0x60:   // reads
    case 0x30: case 0x34: case 0x35: case 0xca: case 0x61: case 0x3d: {  // writes
      bool ncq = tf->command == 0x60 || tf->command == 0x61;
      bool write = tf->command == 0x30 || tf->command == 0x34 || tf->command == 0x35 || tf->command == 0xca ||
                   tf->command == 0x61 || tf->command == 0x3d;
      u64 lba = tf_lba(tf);
      unsigned int n = tf_count(tf, ncq);
      // A transfer may end exactly at the last sector. On 1000 sectors, 4 from LBA 996 pass, but 8
      // fail before any data moves.
      if (lba + n > f->sectors) {
        status = 0x51;
        error = 0x10;  // ID not found
        break;
      }
      copy_sg(qc, f->disk + lba * ATA_SECT_SIZE, n * ATA_SECT_SIZE, !write);
      break;
    }
    // These commands only succeed: they move no data and change no state beyond the record of the
    // last command.
    case 0xe7: case 0xea: case 0xef: case 0xe0: case 0xe1: case 0xe6: case 0xc6: case 0x91: case 0x40: case 0x42:
    case 0x9f: case 0x5b: case 0x5c: case 0x5d: case 0x5e: case 0x5f: case 0x63:
      break;
    case 0x4a:  // ZAC MANAGEMENT IN, and
    case 0x65: {  // RECEIVE FPDMA QUEUED (its zone subcommand): a report of one zone, little-endian
      u8 rep[128] = {64};
      // The single zone starts at LBA 0, left zero in the report, and spans the whole disk; its
      // write pointer is at LBA 4.
      u64 max = f->sectors - 1, wp = 4;
      for (unsigned int b = 0; b < 8; b++) {
        rep[8 + b] = (u8)(max >> (8 * b));
        rep[64 + 8 + b] = (u8)(f->sectors >> (8 * b));
        rep[64 + 24 + b] = (u8)(wp >> (8 * b));
      }
      rep[64] = 0x12;  // sequential write required, with a reserved bit set
      rep[65] = 0xff;
      copy_sg(qc, rep, qc->nbytes < sizeof(rep) ? qc->nbytes : (unsigned int)sizeof(rep), true);
      break;
    }
    case 0x2f:  // READ LOG EXT
      copy_sg(qc, f->log10, sizeof(f->log10), true);
      break;
    case 0x06:  // DATA SET MANAGEMENT: keep the range list; trimmed ranges read as zeroes
    case 0x64:  // SEND FPDMA QUEUED (its DSM subcommand)
      copy_sg(qc, f->payload, sizeof(f->payload), false);
      // Each of the 64 entries is a little-endian word with the LBA in the low 48 bits and the
      // count above: 0x0008000000000010 trims 8 sectors at LBA 16.
      for (unsigned int i = 0; i < sizeof(f->payload) / 8; i++) {
        u64 e = 0;
        for (unsigned int b = 0; b < 8; b++)
          e |= (u64)f->payload[i * 8 + b] << (8 * b);
        u64 lba = e & ((1ull << 48) - 1), n = e >> 48;
        // Entries with count zero are skipped. Testing lba first keeps the subtraction from
        // wrapping.
        if (n && lba < f->sectors && n <= f->sectors - lba)
          memset(f->disk + lba * ATA_SECT_SIZE, 0, n * ATA_SECT_SIZE);
      }
      break;
    case 0xa0:  // PACKET
      memcpy(f->last_cdb, qc->cdb, sizeof(f->last_cdb));
      f->packets++;
      // Opcode 0 is a valid packet command, so a negative value, not zero, turns this failure off.
      if (f->fail_packet >= 0 && qc->cdb[0] == f->fail_packet) {
        status = f->fail_status;
        error = f->fail_error;
        break;
      }
      // Only INQUIRY returns data; other packets succeed without touching the list.
      if (qc->cdb[0] == 0x12) {
        u8 inq[36] = {0x05, 0x80, f->packet_inquiry_version, 0x21, 31, 0, 0, 0, 'N', 'O', 'L', 'V', 'O'};
        copy_sg(qc, inq, qc->nbytes < sizeof(inq) ? qc->nbytes : (unsigned int)sizeof(inq), true);
      }
      break;
    default:
      status = 0x51;
      error = 0x04;  // aborted
      break;
  }
  // The switch has already run, so a command failed here may still have moved its data. With
  // fail_times 2 the second failure clears fail_cmd; with 0 the failure never wears off.
  if (f->fail_cmd && tf->command == f->fail_cmd) {
    // A failing device leaves the address of the failure in its registers.
    qc->result_tf = *tf;
    status = f->fail_status;
    error = f->fail_error;
    qc->err_mask |= f->fail_mask;
    if (f->fail_times && !--f->fail_times)
      f->fail_cmd = 0;
  }
  // Must follow the copy of the whole taskfile above, which would overwrite status and error.
  set_result(qc, status, error);
  if (status & 0x01)
    qc->err_mask |= AC_ERR_DEV;
  // Internal commands always complete: the library waits for them.
  if (qc->tag == ATA_TAG_INTERNAL ? !f->hold_internal : !f->hold)
    ata_qc_complete(qc);
  // Zero even for a failed command: the failure travels in err_mask. The command may already be
  // completed here, so qc must not be used after that call.
  return 0;
}

// Issue has already written the result taskfile, so there are no registers to read.
bool fake_qc_fill_rtf(struct ata_queued_cmd *) { return true; }

// SStatus is derived from link_up on each read, so a value written to it is stored but never read
// back.
int fake_scr_read(struct ata_link *, unsigned int reg, u32 *val) {
  struct fake_ata *f = current_fake;
  if (reg > SCR_NOTIFICATION)
    return -EINVAL;
  *val = reg == SCR_STATUS ? (f->link_up ? 0x113u : 0u) : f->scr[reg];
  return 0;
}

int fake_scr_write(struct ata_link *, unsigned int reg, u32 val) {
  if (reg > SCR_NOTIFICATION)
    return -EINVAL;
  current_fake->scr[reg] = val;
  return 0;
}

// Reports the class at once from link_up and atapi, with no waiting; only device 0 is filled in.
int fake_softreset(struct ata_link *, unsigned int *classes, unsigned long) {
  classes[0] = !current_fake->link_up ? ATA_DEV_NONE : current_fake->atapi ? ATA_DEV_ATAPI : ATA_DEV_ATA;
  return 0;
}

// One table serves both forms of the port. It has static storage because the host is given its
// address.
struct ata_port_operations fake_ops;

}  // namespace

void fake_ata_identify(u16 *id, u64 sectors) {
  memset(id, 0, ATA_ID_WORDS * 2);
  id[0] = 0x0040;  // fixed disk
  id[1] = 16383;
  id[3] = 16;
  id[6] = 63;
  put_string(id, 10, 10, "NOLVO0001");
  put_string(id, 23, 4, "1.0");
  put_string(id, 27, 20, "NOLVO TEST DISK");
  id[47] = 0x8010;
  id[49] = 0x0300;  // LBA and DMA
  id[53] = 0x0006;  // words 64-70 and 88 valid
  // Words 60-61 hold at most 28 bits: a disk of 0x10000000 sectors shows 0x0fffffff here and its
  // full size in words 100-103.
  u64 lba28 = sectors > 0x0fffffff ? 0x0fffffff : sectors;
  id[60] = (u16)lba28;
  id[61] = (u16)(lba28 >> 16);
  id[75] = 31;      // queue depth 32
  id[76] = 0x0106;  // SATA gen 1-2, NCQ
  id[80] = 0x00f0;  // ATA-4..7
  id[82] = 0x7020;  // write cache supported
  id[83] = 0x7400;  // 48-bit
  id[84] = 0x4000;
  id[85] = 0x7020 | 0x0040;  // write cache and look-ahead enabled
  id[86] = 0x3400;
  id[87] = 0x4000;
  id[88] = 0x203f;
  id[93] = 0;
  for (unsigned int i = 0; i < 4; i++)
    id[100 + i] = (u16)(sectors >> (16 * i));
  id[106] = 0x4000;
}

namespace {

// The zeroed disk of `sectors` sectors, its identify data, and the port
// operations every fake port starts from.
bool fake_disk_and_ops(struct fake_ata *f, u64 sectors) {
  f->sectors = sectors;
  f->disk = static_cast<u8 *>(vzalloc((unsigned long)sectors * ATA_SECT_SIZE));
  if (!f->disk)
    return false;
  fake_ata_identify(f->id, sectors);
  // Clears the whole table first, so the SATA register and reset hooks of a registered fake do not
  // leak into a plain one.
  fake_ops = {};
  fake_ops.qc_prep = ata_noop_qc_prep;
  fake_ops.qc_issue = fake_qc_issue;
  fake_ops.qc_fill_rtf = fake_qc_fill_rtf;
  return true;
}

}  // namespace

// Builds a port that skips probing: the device fields a probe would find are filled in by hand.
// The memset drops old pointers, so an earlier fake in f must be freed first.
bool fake_ata_new(struct fake_ata *f, u64 sectors, unsigned int n_tags) {
  memset(f, 0, sizeof(*f));
  f->fail_packet = -1;
  INIT_LIST_HEAD(&f->dev.devres_list);
  f->dma_mask = DMA_BIT_MASK(32);
  // The device points into f itself, so f must stay in place while the host lives.
  f->dev.streaming_mask = &f->dma_mask;
  if (!fake_disk_and_ops(f, sectors))
    return false;
  fake_ops.inherits = &sata_port_ops;
  const struct ata_port_info pi = {ATA_FLAG_SATA | ATA_FLAG_NCQ, 0, 0x1f, 0x07, 0x7f, &fake_ops, nullptr};
  const struct ata_port_info *ppi[] = {&pi};
  f->host = ata_host_alloc_pinfo(&f->dev, ppi, 1);
  if (!f->host || ata_host_start(f->host)) {
    vfree(f->disk);
    return false;
  }
  f->host->n_tags = ata_host_tag_count((int)n_tags);
  struct ata_port *ap = f->port();
  ap->pflags &= ~(ATA_PFLAG_FROZEN | ATA_PFLAG_INITIALIZING);
  struct ata_device *dev = f->adev();
  dev->class_ = ATA_DEV_ATA;
  // A copy: later changes to f->id reach the device only through another IDENTIFY.
  memcpy(dev->id, f->id, sizeof(dev->id));
  dev->n_sectors = sectors;
  dev->flags = ATA_DFLAG_LBA | ATA_DFLAG_LBA48;
  dev->udma_mask = 0x7f;
  dev->dma_mode = 0x45;  // UDMA/100
  dev->cdb_len = 32;
  dev->sdev = &fake_sdev;
  current_fake = f;
  return true;
}

// The host goes first, while the disk and current_fake are still there for its callbacks.
void fake_ata_free(struct fake_ata *f) {
  devres_unwind_device(&f->dev);
  vfree(f->disk);
  current_fake = nullptr;
}

bool fake_ata_new_host(struct fake_ata *f, struct device *dev, u64 sectors) {
  memset(f, 0, sizeof(*f));
  f->fail_packet = -1;
  f->link_up = true;
  if (!fake_disk_and_ops(f, sectors))
    return false;
  fake_ops.scr_read = fake_scr_read;
  fake_ops.scr_write = fake_scr_write;
  fake_ops.softreset = fake_softreset;
  fake_ops.inherits = &sata_port_ops;
  const struct ata_port_info pi = {ATA_FLAG_SATA, ATA_LFLAG_NO_DEBOUNCE_DELAY, 0x1f, 0x07, 0x7f, &fake_ops, nullptr};
  const struct ata_port_info *ppi[] = {&pi};
  // Set before the host exists, so the callbacks have their fake once the caller starts or probes
  // it.
  current_fake = f;
  f->host = ata_host_alloc_pinfo(dev, ppi, 1);
  if (!f->host) {
    vfree(f->disk);
    return false;
  }
  return true;
}

// Frees only the disk. The host was allocated on the caller's device and is not released here, so
// no command may be issued after this.
void fake_ata_free_host(struct fake_ata *f) {
  vfree(f->disk);
  f->disk = nullptr;
  current_fake = nullptr;
}
