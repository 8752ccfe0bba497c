// The RAM LUN test host (see ramlun_host.h).  Commands complete from a work
// item on the system queue, as an interrupt-driven adapter would, except
// injected hangs, which only an abort or a reset takes back.
#include "ramlun_host.h"

#include "nolvo/seq_file.h"

#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/moduleparam.h"
#include "nolvo/init.h"
#include "nolvo/printk.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/vmalloc.h"

namespace ramlun {

// Emulates a SCSI adapter whose targets and LUNs are slices of one zeroed buffer, with
// configurable answers and injectable failures. The midlayer enters through queuecommand, which
// updates the counters, looks for a matching injection and otherwise has execute decode the CDB,
// move the data and set result, sense and residual on the spot. A work item then hands the command
// back through scsi_done, while an injected hang parks it on a per-host list for the error
// handlers. Configuration, medium, reservations, statistics and stored bytes all belong to one
// struct host. create builds and registers that host, and destroy must run last, because it frees
// what the other calls use.
constexpr u8 WRITE_BUFFER = 0x3b, READ_BUFFER = 0x3c;

namespace {

// Lives in the per-command area that the midlayer reserves because create sets cmd_size to this
// size. hung_link is meaningful only while the command is on host_priv::hung.
struct cmd_priv {
  struct work_item work;
  struct list_head hung_link;
};

// Kept in the private area of the scsi_host. It points to struct host rather than containing it,
// because the driver ops passed to scsi_host_alloc already live behind that struct.
struct host_priv {
  struct host *h;
  struct list_head hung;
};

struct host *host_of(struct scsi_host *shost) { return ((struct host_priv *)shost_priv(shost))->h; }
struct cmd_priv *priv_of(struct scsi_command *cmd) { return (struct cmd_priv *)scsi_cmd_priv(cmd); }

void complete_work(struct work_item *work) {
  struct cmd_priv *p = container_of(work, struct cmd_priv, work);
  // The reverse of priv_of: the private area directly follows the scsi_command, so stepping back
  // one whole scsi_command gives its start. Nothing may be placed between the two.
  struct scsi_command *cmd = (struct scsi_command *)p - 1;
  cmd->scsi_done(cmd);
}

// Returns void so that handlers can write "return set_sense(...)" as their error exit. The buffer
// is cleared first, so no bytes of an earlier error remain, and result is assigned whole, which
// leaves the host byte zero. A nonzero extra_len replaces the additional length in byte 7.
void set_sense(struct scsi_command *cmd, bool desc, u8 key, u8 asc, u8 ascq, u8 extra_len) {
  memset(cmd->sense_buffer, 0, SCSI_SENSE_BUFFERSIZE);
  scsi_build_sense_buffer(desc, cmd->sense_buffer, key, asc, ascq);
  if (extra_len) cmd->sense_buffer[7] = extra_len;
  cmd->result = SAM_STAT_CHECK_CONDITION;
}

// Data-in: copies min(len, buffer) bytes and sets the residual.
void data_in(struct scsi_command *cmd, const void *src, unsigned int len) {
  // The residual counts from what was really copied: a 36-byte reply to a 255-byte buffer leaves
  // 219, and a reply longer than the buffer is cut and leaves 0. With n at 0 the scatterlist is
  // not touched, since there may be none.
  unsigned int want = scsi_bufflen(cmd);
  unsigned int n = len < want ? len : want;
  size_t done = n ? sg_copy_from_buffer(scsi_sglist(cmd), scsi_sg_count(cmd), src, n) : 0;
  scsi_set_resid(cmd, want - (unsigned int)done);
}

bool lun_exists(struct host *h, struct scsi_command *cmd) {
  struct scsi_device *sdev = cmd->device;
  // Tested before the target id, so the extra LUN answers on whatever id it is addressed. Zero
  // means none is configured.
  if (h->cfg.extra_wlun && sdev->lun == h->cfg.extra_wlun) return true;
  return sdev->id < h->cfg.targets && sdev->lun < h->cfg.luns;
}

unsigned char *lun_data(struct host *h, struct scsi_device *sdev) {
  // Slices are ordered by target, then LUN. With 2 LUNs of 100 blocks, target 1 LUN 1 is slice 3
  // and starts at byte 153600. The cast widens the product before it can wrap at 32 bits. The id
  // and LUN must lie within the configured counts.
  return h->data + ((size_t)sdev->id * h->cfg.luns + sdev->lun) * h->cfg.blocks * 512;
}

void do_inquiry(struct host *h, struct scsi_command *cmd) {
  const u8 *cdb = cmd->cmnd;
  unsigned int alloc = (cdb[3] << 8) | cdb[4];
  unsigned char buf[256] = {};
  struct scsi_device *sdev = cmd->device;
  // With this bit set the initiator wants a vital product data page. A missing LUN is an error
  // here, whereas the standard data further down reports it through the qualifier.
  if (cdb[1] & 1) {
    if (!lun_exists(h, cmd)) return set_sense(cmd, false, ILLEGAL_REQUEST, 0x25, 0, 0);
    buf[1] = cdb[2];
    unsigned int len;
    switch (cdb[2]) {
      case 0x00:
        buf[4] = 0x00, buf[5] = 0x80, buf[6] = 0x83;
        len = 3;
        // The comma expression belongs to the if as a whole, so the three extra page codes and the
        // longer length appear together. The pages listed here must match those the cases below
        // answer.
        if (h->cfg.thin) buf[7] = 0xb0, buf[8] = 0xb1, buf[9] = 0xb2, len = 6;
        break;
      case 0xb0:  // block limits: 8-block optimal transfers, 0x20000-block WRITE SAME, unmap of 2048 blocks
        if (!h->cfg.thin) return set_sense(cmd, false, ILLEGAL_REQUEST, 0x24, 0, 0);
        len = 0x3c;
        buf[14] = 0, buf[15] = 8;
        // The fields are big-endian. Byte 41 is the third lowest of the eight ending at 43, so
        // 0x02 there means 0x20000. Byte 22 is the second lowest of the four ending at 23, so 0x08
        // means 2048.
        buf[41] = 0x02;
        buf[22] = 0x08, buf[27] = 1;
        buf[31] = 8;  // unmap granularity
        break;
      case 0xb1:  // block characteristics: not rotating
        if (!h->cfg.thin) return set_sense(cmd, false, ILLEGAL_REQUEST, 0x24, 0, 0);
        len = 0x3c;
        buf[5] = 1;
        buf[8] = (u8)(h->cfg.zoned << 4);
        break;
      case 0xb2:  // logical block provisioning: UNMAP and WRITE SAME(16) with unmap
        if (!h->cfg.thin) return set_sense(cmd, false, ILLEGAL_REQUEST, 0x24, 0, 0);
        len = 4;
        buf[5] = 0xc0;
        break;
      case 0x80:
        len = 8;
        // The serial number is built from the last digit of the id and the last two of the LUN:
        // target 1 LUN 12 gives "RL001120".
        memcpy(buf + 4, "RL00", 4);
        buf[8] = (u8)('0' + sdev->id % 10), buf[9] = (u8)('0' + sdev->lun / 10 % 10);
        buf[10] = (u8)('0' + sdev->lun % 10), buf[11] = '0';
        break;
      case 0x83: {
        unsigned char *d = buf + 4;
        // EUI-64 of 16 bytes, then NAA 6 of 16 bytes: the NAA one must win.
        d[0] = 1, d[1] = 0x02, d[3] = 16;
        for (int i = 0; i < 16; i++) d[4 + i] = (u8)(0xe0 + i);
        // Each descriptor is a 4-byte header plus 16 bytes, so the second starts 20 further on and
        // the two make up the page length of 40.
        d += 20;
        d[0] = 1, d[1] = 0x03, d[3] = 16;
        d[4] = 0x60;
        for (int i = 1; i < 16; i++) d[4 + i] = (u8)(i * 0x11);
        // Overwrites the last identifier byte, which the loop had set to 0xff, so that LUNs of one
        // target get different names. The target id does not enter into it.
        d[19] = (u8)sdev->lun;
        len = 40;
        break;
      }
      default:
        return set_sense(cmd, false, ILLEGAL_REQUEST, 0x24, 0, 0);
    }
    // The page length leaves out the 4 header bytes, which is why the transfer below adds them
    // back.
    buf[2] = (u8)(len >> 8), buf[3] = (u8)len;
    data_in(cmd, buf, (len + 4) < alloc ? len + 4 : alloc);
    return;
  }
  if (sdev->lun == 0 && sdev->id == 0) {
    // Logs the allocation lengths asked of the first LUN, in order, for tests to check. Zero marks
    // a free slot, so a request of length zero leaves no trace, and once the array is full later
    // ones are not logged.
    for (auto &l : h->st.inquiry_lengths)
      if (!l) {
        l = alloc;
        break;
      }
  }
  if (!lun_exists(h, cmd)) {
    buf[0] = 0x7f;  // qualifier 3: no device here
  } else {
    buf[0] = TYPE_DISK;
    buf[1] = h->cfg.removable ? 0x80 : 0;
    buf[2] = h->cfg.ansi;
    buf[5] = h->cfg.protection ? 0x01 : 0;  // PROTECT
    buf[3] = h->cfg.ansi == 1 ? 1 : 2;  // a SCSI-1 device in the common command set answers in format 1
    buf[4] = h->cfg.inquiry_additional;
    buf[7] = h->cfg.inquiry_byte7;
    memcpy(buf + 8, "NOLVO   ", 8);
    memcpy(buf + 16, "RAMLUN          ", 16);
    memcpy(buf + 32, "0001", 4);
    buf[56] = h->cfg.inquiry_byte56;
    if (h->cfg.garbles && h->cfg.garbles(sdev)) {
      // Flips one bit of the vendor name, turning 'N' into 'n', to imitate a transfer damaged on
      // the wire. The command still ends with good status, so only comparing the data reveals it.
      buf[8] ^= 0x20;
      h->st.garbled++;
    }
  }
  // An initiator asking for more than the additional length announces gets zero padding, up to the
  // 256 bytes of buf.
  data_in(cmd, buf, alloc < sizeof(buf) ? alloc : sizeof(buf));
}

void do_report_luns(struct host *h, struct scsi_command *cmd) {
  const u8 *cdb = cmd->cmnd;
  unsigned int alloc = ((u32)cdb[6] << 24) | ((u32)cdb[7] << 16) | ((u32)cdb[8] << 8) | cdb[9];
  for (auto &l : h->st.report_lun_lengths)
    if (!l) {
      l = alloc;
      break;
    }
  unsigned int count = h->cfg.report_luns ? h->cfg.report_luns : h->cfg.luns;
  // One 8-byte header plus 8 bytes per entry. Two LUNs and the extra one need 32 bytes, and the
  // list length then says 24.
  unsigned int total = 8 * (count + 1 + (h->cfg.extra_wlun ? 1 : 0));
  auto *buf = (unsigned char *)kzalloc(total, GFP_KERNEL);
  if (!buf) return set_sense(cmd, false, ABORTED_COMMAND, 0, 0, 0);
  // Claiming the allocation length itself means the list would need 8 bytes more than the
  // initiator offered, so it looks truncated however large the buffer is.
  unsigned int list = h->cfg.report_claims_more ? alloc : total - 8;
  buf[0] = (u8)(list >> 24), buf[1] = (u8)(list >> 16), buf[2] = (u8)(list >> 8), buf[3] = (u8)list;
  u64 first = h->cfg.report_luns ? h->cfg.report_first : 0;
  // Entries below the real LUN count are numbered from 0, and later ones jump to first + i. With 2
  // LUNs, 4 reported and a first of 100, the list is 0, 1, 102, 103.
  for (unsigned int i = 0; i < count; i++) int_to_scsilun(i < h->cfg.luns ? i : first + i, (struct scsi_lun *)(buf + 8 + 8 * i));
  if (h->cfg.extra_wlun) int_to_scsilun(h->cfg.extra_wlun, (struct scsi_lun *)(buf + 8 + 8 * count));
  data_in(cmd, buf, total < alloc ? total : alloc);
  kfree(buf);
}

void do_rw(struct host *h, struct scsi_command *cmd) {
  const u8 *c = cmd->cmnd;
  u64 lba;
  unsigned int blocks;
  // For the variable-length opcode, byte 9 holds the low byte of the service action. Anything but
  // 0x0b there is carried out as a read.
  bool write = c[0] == WRITE_6 || c[0] == WRITE_10 || c[0] == WRITE_16 || (c[0] == VARIABLE_LENGTH_CMD && c[9] == 0x0b);
  // Recorded before any check, so tests also see the CDB of a refused command. Clearing first
  // keeps a short CDB from showing the tail of a longer one.
  memset(h->st.rw_cdb, 0, sizeof(h->st.rw_cdb));
  memcpy(h->st.rw_cdb, c, cmd->cmd_len < sizeof(h->st.rw_cdb) ? cmd->cmd_len : sizeof(h->st.rw_cdb));
  h->st.rw_prot_op = cmd->prot_op, h->st.rw_prot_type = cmd->prot_type, h->st.rw_prot_flags = cmd->prot_flags;
  if (c[0] == VARIABLE_LENGTH_CMD) {  // READ(32)/WRITE(32)
    if (h->cfg.protection != 2) return set_sense(cmd, false, ILLEGAL_REQUEST, 0x20, 0x00, 0);
    lba = 0;
    for (int i = 12; i < 20; i++) lba = (lba << 8) | c[i];
    blocks = ((u32)c[28] << 24) | ((u32)c[29] << 16) | ((u32)c[30] << 8) | c[31];
  } else if (c[0] == READ_6 || c[0] == WRITE_6) {
    // The 6-byte form has a 21-bit address: five bits from byte 1, then two full bytes.
    lba = ((c[1] & 0x1f) << 16) | (c[2] << 8) | c[3];
    // A count of 0 means 256 blocks in the 6-byte form, while in the longer forms it means no
    // transfer.
    blocks = c[4] ? c[4] : 256;
  } else if (c[0] == READ_10 || c[0] == WRITE_10) {
    if (h->cfg.reject_read10) return set_sense(cmd, false, ILLEGAL_REQUEST, 0x20, 0x00, 0);
    lba = ((u32)c[2] << 24) | ((u32)c[3] << 16) | ((u32)c[4] << 8) | c[5];
    blocks = (c[7] << 8) | c[8];
  } else {
    lba = 0;
    for (int i = 2; i < 10; i++) lba = (lba << 8) | c[i];
    blocks = ((u32)c[10] << 24) | ((u32)c[11] << 16) | ((u32)c[12] << 8) | c[13];
  }
  u32 ss = h->cfg.claim_sector;  // the stored bytes are the same, cut into blocks of the claimed size
  // Both sides are in bytes, since the claimed sector size may differ from 512. With 100 stored
  // blocks (51200 bytes) and 4096-byte sectors, block 11 ends at 49152 and fits, but block 12
  // would end at 53248 and is refused.
  if ((lba + blocks) * ss > (u64)h->cfg.blocks * 512) return set_sense(cmd, false, ILLEGAL_REQUEST, 0x21, 0, 0);
  unsigned char *base = lun_data(h, cmd->device) + lba * ss;
  unsigned int len = blocks * ss;
  if (write) {
    // Bounded by both the CDB and the buffer, and the residual reports what the buffer held beyond
    // the CDB's length.
    unsigned int n = len < scsi_bufflen(cmd) ? len : scsi_bufflen(cmd);
    sg_copy_to_buffer(scsi_sglist(cmd), scsi_sg_count(cmd), base, n);
    scsi_set_resid(cmd, scsi_bufflen(cmd) - n);
  } else {
    data_in(cmd, base, len);
  }
}

// WRITE SAME(10)/(16): the one block sent (or zeroes when unmapping) over the range.
void do_write_same(struct host *h, struct scsi_command *cmd) {
  const u8 *c = cmd->cmnd;
  if (!h->cfg.write_same) return set_sense(cmd, false, ILLEGAL_REQUEST, 0x20, 0x00, 0);
  u64 lba = 0;
  unsigned int blocks;
  if (c[0] == WRITE_SAME) {
    lba = ((u32)c[2] << 24) | ((u32)c[3] << 16) | ((u32)c[4] << 8) | c[5];
    blocks = (c[7] << 8) | c[8];
  } else {
    for (int i = 2; i < 10; i++) lba = (lba << 8) | c[i];
    blocks = ((u32)c[10] << 24) | ((u32)c[11] << 16) | ((u32)c[12] << 8) | c[13];
  }
  u32 ss = h->cfg.claim_sector;
  if ((lba + blocks) * ss > (u64)h->cfg.blocks * 512) return set_sense(cmd, false, ILLEGAL_REQUEST, 0x21, 0, 0);
  unsigned char block[4096] = {};
  // With the unmap bit set no data is fetched and block stays zeroed, so unmapped ranges read back
  // as zeroes, as the capacity data promises for a thin host.
  if (!(c[1] & 0x08)) sg_copy_to_buffer(scsi_sglist(cmd), scsi_sg_count(cmd), block, ss < 4096 ? ss : 4096);
  unsigned char *base = lun_data(h, cmd->device) + lba * ss;
  for (unsigned int i = 0; i < blocks; i++) memcpy(base + (size_t)i * ss, block, ss);
}

// Whether REPORT SUPPORTED OPERATION CODES reports the opcode as carried out.
bool supports(struct host *h, u8 op) {
  switch (op) {
    case TEST_UNIT_READY: case REQUEST_SENSE: case READ_6: case WRITE_6: case INQUIRY: case MODE_SELECT:
    case MODE_SENSE: case START_STOP: case ALLOW_MEDIUM_REMOVAL: case READ_CAPACITY: case READ_10: case WRITE_10:
    case SYNCHRONIZE_CACHE: case MODE_SELECT_10: case MODE_SENSE_10: case PERSISTENT_RESERVE_OUT: case READ_16:
    case WRITE_16: case SERVICE_ACTION_IN_16: case REPORT_LUNS: case MAINTENANCE_IN:
      return true;
    // Follows the same setting that makes do_write_same refuse, so the probe and the command
    // itself agree.
    case WRITE_SAME: case WRITE_SAME_16: return h->cfg.write_same;
    default: return false;
  }
}

void do_mode_sense(struct host *h, struct scsi_command *cmd) {
  const u8 *c = cmd->cmnd;
  unsigned char buf[64] = {};
  bool ten = c[0] == MODE_SENSE_10;
  if (ten && h->cfg.reject_mode_sense10) return set_sense(cmd, false, ILLEGAL_REQUEST, 0x20, 0x00, 0);
  // No block descriptors are sent, so the page follows straight after the 4-byte or 8-byte header.
  unsigned int hdr = ten ? 8 : 4;
  unsigned char *page = buf + hdr;
  // The caching page takes 20 bytes, a 2-byte header plus 0x12. The control page is 2 plus 0x0a,
  // hence the 12 below.
  unsigned int total = hdr + 20;
  if ((c[2] & 0x3f) == 0x0a) {  // control page: the application tag owner bit
    page[0] = 0x0a, page[1] = 0x0a, page[5] = h->cfg.ato ? 0x80 : 0;
    total = hdr + 12;
  } else {
    // Any page code other than the control page gets the caching page, including a request for all
    // pages.
    page[0] = 0x08, page[1] = 0x12, page[2] = h->cfg.write_cache ? 0x04 : 0;  // caching page
  }
  if (h->cfg.dpofua) buf[ten ? 3 : 2] = 0x10;
  // The length field does not count itself: a 10-byte reply of 28 bytes says 26, a 6-byte reply of
  // 24 says 23.
  if (ten) buf[1] = (u8)(total - 2);
  else buf[0] = (u8)(total - 1);
  unsigned int alloc = ten ? ((c[7] << 8) | c[8]) : c[4];
  data_in(cmd, buf, total < alloc ? total : alloc);
}

u64 be64(const u8 *p) {
  u64 v = 0;
  for (int i = 0; i < 8; i++) v = v << 8 | p[i];
  return v;
}

bool valid_pr_type(u8 type) { return type == 1 || type == 3 || (type >= 5 && type <= 8); }

// PERSISTENT RESERVE OUT from this host's initiator (slot 0).
void do_pr_out(struct host *h, struct scsi_command *cmd) {
  const u8 *c = cmd->cmnd;
  pr_state &pr = h->pr;
  u8 sa = c[1] & 0x1f, type = c[2] & 0x0f;
  u32 len = ((u32)c[5] << 24) | ((u32)c[6] << 16) | ((u32)c[7] << 8) | c[8];
  memcpy(h->st.pr_cdb, c, sizeof(h->st.pr_cdb));
  // The parameter list must be exactly 24 bytes: the held key, the service action key, then flags
  // with the persistence bit in byte 20.
  if (len != 24 || scsi_bufflen(cmd) < 24) return set_sense(cmd, false, ILLEGAL_REQUEST, 0x1a, 0, 0);
  u8 p[24];
  sg_copy_to_buffer(scsi_sglist(cmd), scsi_sg_count(cmd), p, sizeof(p));
  memcpy(h->st.pr_param, p, sizeof(p));
  u64 key = be64(p), sa_key = be64(p + 8);
  // A conflict is a bare status, without sense data.
  auto conflict = [&] { cmd->result = SAM_STAT_RESERVATION_CONFLICT; };
  // Dropping the holder's registration also ends its reservation. This keeps the rule that holder
  // is -1 or names a slot with a nonzero key, which the preempt case relies on.
  auto unregister = [&](int slot) {
    pr.key[slot] = 0;
    if (pr.holder == slot) pr.holder = -1;
  };
  if (sa == 0x06) {  // register, ignoring the key held
    // A nonzero new key registers or replaces the old one and leaves a held reservation alone. A
    // zero key unregisters.
    if (sa_key) pr.key[0] = sa_key, pr.aptpl = p[20] & 1;
    else unregister(0);
    return;
  }
  if (sa == 0x00) {  // register
    // An unregistered slot has key 0, so a first registration must give 0 as the key held.
    if (pr.key[0] != key) return conflict();
    if (sa_key) pr.key[0] = sa_key, pr.aptpl = p[20] & 1;
    else unregister(0);
    return;
  }
  if (sa > 0x05) return set_sense(cmd, false, ILLEGAL_REQUEST, 0x24, 0, 0);
  // The other actions need the initiator registered under the key it gives.
  if (!pr.key[0] || pr.key[0] != key) return conflict();
  switch (sa) {
    case 0x01:  // reserve
      if (!valid_pr_type(type)) return set_sense(cmd, false, ILLEGAL_REQUEST, 0x24, 0, 0);
      // Reserving again with the same type succeeds and changes nothing. A different type, or
      // another holder, is a conflict.
      if (pr.holder == -1) pr.holder = 0, pr.type = type;
      else if (pr.holder != 0 || pr.type != type) conflict();
      return;
    case 0x02:  // release
      // Releasing without being the holder succeeds quietly. Registrations outlive a release.
      if (pr.holder != 0) return;
      if (pr.type != type) return set_sense(cmd, false, ILLEGAL_REQUEST, 0x26, 0x04, 0);
      pr.holder = -1;
      return;
    case 0x03:  // clear
      for (u64 &k : pr.key) k = 0;
      pr.holder = -1;
      return;
    default: {  // preempt, preempt and abort: the registrations under sa_key go
      if (!sa_key) return set_sense(cmd, false, ILLEGAL_REQUEST, 0x26, 0, 0);
      // Worked out before the loop, because unregister resets holder and the key. If slot 2 holds
      // the reservation under the preempted key, the loop sets holder to -1 and the reservation
      // then passes to slot 0.
      bool takes_reservation = pr.holder >= 0 && pr.key[pr.holder] == sa_key;
      if (takes_reservation && !valid_pr_type(type)) return set_sense(cmd, false, ILLEGAL_REQUEST, 0x24, 0, 0);
      int removed = 0;
      // Starts at 1, so the initiator keeps its own registration even when it preempts its own
      // key.
      for (int i = 1; i < pr_state::slots; i++)
        if (pr.key[i] == sa_key) unregister(i), removed++;
      if (takes_reservation) pr.holder = 0, pr.type = type;
      else if (!removed) return conflict();
      if (sa == 0x05) pr.aborts++;
      return;
    }
  }
}

// Commands a removable LUN answers only with a medium in.
bool needs_medium(u8 op) {
  // The opcodes left out, such as the mode and door lock commands, are answered with the drive
  // empty.
  switch (op) {
    case TEST_UNIT_READY: case READ_CAPACITY: case SERVICE_ACTION_IN_16: case SYNCHRONIZE_CACHE:
    case READ_6: case READ_10: case READ_16: case WRITE_6: case WRITE_10: case WRITE_16:
    case WRITE_SAME: case WRITE_SAME_16: case UNMAP:
      return true;
    default: return false;
  }
}

// A caching page selected sets the write cache the mode pages report.
void do_mode_select(struct host *h, struct scsi_command *cmd) {
  unsigned char buf[64] = {};
  unsigned int n = scsi_bufflen(cmd) < sizeof(buf) ? scsi_bufflen(cmd) : sizeof(buf);
  sg_copy_to_buffer(scsi_sglist(cmd), scsi_sg_count(cmd), buf, n);
  bool ten = cmd->cmnd[0] == MODE_SELECT_10;
  // The page starts after the header and any block descriptors: a 6-byte command with one 8-byte
  // descriptor gives 4 + 8 = 12.
  unsigned int off = ten ? 8 + ((buf[6] << 8) | buf[7]) : 4 + buf[3];
  // The offset comes from the initiator's data, so it is checked against the bytes received before
  // use. Just the first page is looked at, and the setting applies to the whole host, since it
  // lives in cfg.
  if (off + 3 <= n && (buf[off] & 0x3f) == 0x08) h->cfg.write_cache = (buf[off + 2] & 0x04) != 0;
}

void execute(struct host *h, struct scsi_command *cmd) {
  const u8 *c = cmd->cmnd;
  // The handlers set result only on failure, so it has to start out as good status.
  cmd->result = 0;
  // A target beyond the configured ones fails in the host byte, as if nothing answered selection,
  // whereas a missing LUN on a present target gets sense data.
  if (cmd->device->id >= h->cfg.targets && !(h->cfg.extra_wlun && cmd->device->lun == h->cfg.extra_wlun)) {
    cmd->result = DID_BAD_TARGET << 16;
    return;
  }
  // These three are exempt because an initiator uses them to find out which LUNs exist.
  if (c[0] != INQUIRY && c[0] != REPORT_LUNS && c[0] != REQUEST_SENSE && !lun_exists(h, cmd))
    return set_sense(cmd, false, ILLEGAL_REQUEST, 0x25, 0, 0);
  if (h->cfg.removable && c[0] != INQUIRY && c[0] != REPORT_LUNS && c[0] != REQUEST_SENSE) {
    // Reported once and then cleared. The flag is shared by the host, so the first eligible
    // command on any LUN uses it up. It comes before the medium check, so a change is seen ahead
    // of other medium errors.
    if (h->med.attention) {
      h->med.attention = false;
      return set_sense(cmd, false, UNIT_ATTENTION, 0x28, 0, 0);
    }
    if (!h->med.present && needs_medium(c[0])) return set_sense(cmd, false, NOT_READY, 0x3a, 0, 0);
  }
  switch (c[0]) {
    case ALLOW_MEDIUM_REMOVAL:
      h->med.prevent = c[4] & 1;
      return;
    case PERSISTENT_RESERVE_OUT:
      return do_pr_out(h, cmd);
    case MODE_SELECT:
    case MODE_SELECT_10:
      return do_mode_select(h, cmd);
    case TEST_UNIT_READY:
    case START_STOP:
    case SYNCHRONIZE_CACHE:
      return;
    case REQUEST_SENSE: {
      // Sense data travels with the failing command, so nothing is ever pending here. The
      // additional length of 10 makes up the 18 bytes.
      unsigned char s[18] = {0x70, 0, NO_SENSE, 0, 0, 0, 0, 10};
      data_in(cmd, s, sizeof(s));
      return;
    }
    case INQUIRY:
      return do_inquiry(h, cmd);
    case REPORT_LUNS:
      return do_report_luns(h, cmd);
    case READ_CAPACITY: {
      // Capacity is given as the last block's address, not as a count. claim_blocks lets the LUN
      // announce a size other than the one stored.
      u64 last64 = (h->cfg.claim_blocks ? h->cfg.claim_blocks : h->cfg.blocks) - 1;
      // An address that does not fit 32 bits is pinned to 0xffffffff, which tells the initiator to
      // ask again with the 16-byte command.
      u32 last = last64 > 0xffffffffull ? 0xffffffffu : (u32)last64, ss = h->cfg.claim_sector;
      unsigned char b[8] = {(u8)(last >> 24), (u8)(last >> 16), (u8)(last >> 8), (u8)last,
                            (u8)(ss >> 24),   (u8)(ss >> 16),   (u8)(ss >> 8),   (u8)ss};
      data_in(cmd, b, sizeof(b));
      return;
    }
    case SERVICE_ACTION_IN_16: {
      unsigned char b[32] = {};
      u64 last = (h->cfg.claim_blocks ? h->cfg.claim_blocks : h->cfg.blocks) - 1;
      for (int i = 0; i < 8; i++) b[i] = (u8)(last >> (56 - 8 * i));
      u32 ss = h->cfg.claim_sector;
      b[8] = (u8)(ss >> 24), b[9] = (u8)(ss >> 16), b[10] = (u8)(ss >> 8), b[11] = (u8)ss;
      if (h->cfg.thin) b[14] = 0xc0;  // provisioning on, unmapped blocks read as zero
      // Bit 0 turns protection on and the type less one goes in the bits above: type 1 gives 0x01,
      // type 2 gives 0x03, type 3 gives 0x05.
      if (h->cfg.protection) b[12] = (u8)(((h->cfg.protection - 1) << 1) | 1);
      unsigned int alloc = c[13];
      data_in(cmd, b, alloc < sizeof(b) ? alloc : sizeof(b));
      return;
    }
    case READ_6: case READ_10: case READ_16: case WRITE_6: case WRITE_10: case WRITE_16:
      return do_rw(h, cmd);
    case MODE_SENSE:
    case MODE_SENSE_10:
      return do_mode_sense(h, cmd);
    case WRITE_BUFFER:
      if (h->cfg.echo_refuse || !h->cfg.echo_size || (c[1] & 0x1f) != 0x0a)
        return set_sense(cmd, false, ILLEGAL_REQUEST, 0x24, 0, 0);
      h->st.echo_writes++;
      sg_copy_to_buffer(scsi_sglist(cmd), scsi_sg_count(cmd), h->echo,
                        scsi_bufflen(cmd) < sizeof(h->echo) ? scsi_bufflen(cmd) : sizeof(h->echo));
      return;
    case READ_BUFFER:
      // This mode asks for the echo buffer's size, sent as 13 bits over the last two bytes. A size
      // of 0 is reported as such, while reading the buffer itself is then refused.
      if ((c[1] & 0x1f) == 0x0b) {
        unsigned char d[4] = {0, 0, (u8)((h->cfg.echo_size >> 8) & 0x1f), (u8)h->cfg.echo_size};
        data_in(cmd, d, sizeof(d));
        return;
      }
      if ((c[1] & 0x1f) != 0x0a || !h->cfg.echo_size) return set_sense(cmd, false, ILLEGAL_REQUEST, 0x24, 0, 0);
      h->st.echo_reads++;
      {
        unsigned int n = scsi_bufflen(cmd) < sizeof(h->echo) ? scsi_bufflen(cmd) : sizeof(h->echo);
        if (h->cfg.garbles && h->cfg.garbles(cmd->device)) {
          // The bit is flipped for the copy alone and restored afterwards, so a later undamaged
          // read returns what was written.
          h->echo[n / 2] ^= 0x01;
          data_in(cmd, h->echo, n);
          h->echo[n / 2] ^= 0x01;
          h->st.garbled++;
        } else {
          data_in(cmd, h->echo, n);
        }
      }
      return;
    case WRITE_SAME: case WRITE_SAME_16:
      return do_write_same(h, cmd);
    case VARIABLE_LENGTH_CMD:
      return do_rw(h, cmd);
    case MAINTENANCE_IN: {
      unsigned char b[4] = {0, (u8)(supports(h, c[3]) ? 3 : 1), 0, 6};
      data_in(cmd, b, sizeof(b));
      return;
    }
    default:
      return set_sense(cmd, false, ILLEGAL_REQUEST, 0x20, 0, 0);
  }
}

// The injected outcome for this command, consumed; null when none applies.
struct inject *take_inject(struct host *h, struct scsi_command *cmd) {
  // The first live slot in table order wins, and a count of 0 marks a free one. Opcode 0xff and
  // LUN ~0u match anything. A count of 2 spoils the first two matching commands and lets the third
  // through.
  for (auto &in : h->injects) {
    if (!in.count) continue;
    if (in.opcode != 0xff && in.opcode != cmd->cmnd[0]) continue;
    if (in.lun != ~0u && in.lun != cmd->device->lun) continue;
    in.count--;
    return &in;
  }
  return nullptr;
}

int queuecommand(struct scsi_host *shost, struct scsi_command *cmd) {
  struct host *h = host_of(shost);
  struct cmd_priv *p = priv_of(cmd);
  // The counters come before the injection lookup, so refused and hung commands are counted, and a
  // retried one counts each time.
  h->st.queued++;
  h->st.by_opcode[cmd->cmnd[0]]++;
  h->st.sg_entries = scsi_sg_count(cmd);
  h->st.extra_len = cmd->extra_len;
  // Ends up as the address of the last scatterlist entry, or null for a command without data.
  h->st.sg_last = nullptr;
  for (struct scatterlist *sg = scsi_sg_count(cmd) ? scsi_sglist(cmd) : nullptr; sg; sg = sg_next(sg))
    h->st.sg_last = sg_virt(sg);
  struct inject *in = take_inject(h, cmd);
  // A refused command was never accepted, so it must not be completed as well: the midlayer still
  // owns it and will queue it again.
  if (in && in->kind == outcome::refuse) return in->refuse_code;
  if (in && in->kind == outcome::hang) {
    h->st.hung++;
    list_add_tail(&p->hung_link, &((struct host_priv *)shost_priv(shost))->hung);
    // Reports the command as accepted although no completion is scheduled, so the midlayer's
    // timeout has to expire.
    return 0;
  }
  if (in && in->kind == outcome::sense) {
    set_sense(cmd, in->descriptor, in->key, in->asc, in->ascq, in->extra_len);
    // Replaces the response code after the sense is built, so tests can send a format byte that
    // does not fit the rest.
    if (in->response) cmd->sense_buffer[0] = in->response;
  } else if (in && in->kind == outcome::status) {
    cmd->result = in->value;
  } else if (in && in->kind == outcome::host_byte) {
    cmd->result = in->value << 16;
  } else {
    execute(h, cmd);
  }
  // Set up anew each time, because the private area is reused along with its command.
  INIT_WORK(&p->work, complete_work);
  schedule_work(&p->work);
  return 0;
}

// Takes a hung command back: true when it was hung.
bool unhang(struct scsi_command *cmd) {
  struct cmd_priv *p = priv_of(cmd);
  auto *hp = (struct host_priv *)shost_priv(cmd->device->host);
  struct cmd_priv *it;
  // The list is searched instead of unlinking directly, because hung_link is not initialised for a
  // command that never hung. Returning right after the removal also keeps the walk from following
  // a changed link.
  list_for_each_entry(it, &hp->hung, hung_link) {
    if (it == p) {
      list_del_init(&p->hung_link);
      return true;
    }
  }
  return false;
}

void unhang_all(struct scsi_host *shost) {
  // The commands are only forgotten, not completed: after a successful reset the error handler
  // finishes them itself.
  auto *hp = (struct host_priv *)shost_priv(shost);
  while (!list_empty(&hp->hung)) list_del_init(hp->hung.next);
}

int abort_handler(struct scsi_command *cmd) {
  struct host *h = host_of(cmd->device->host);
  h->st.aborts++;
  // Any answer but SUCCESS leaves the command on the list, so the error handler escalates to the
  // resets with it still hung.
  if (h->cfg.abort_answer == SUCCESS) unhang(cmd);
  return h->cfg.abort_answer;
}
int device_reset(struct scsi_command *cmd) {
  struct host *h = host_of(cmd->device->host);
  h->st.device_resets++;
  // The whole host's list is emptied, not just this device's commands. The wider resets below work
  // alike, each with its own counter and configured answer.
  if (h->cfg.device_reset_answer == SUCCESS) unhang_all(cmd->device->host);
  return h->cfg.device_reset_answer;
}
int target_reset(struct scsi_command *cmd) {
  struct host *h = host_of(cmd->device->host);
  h->st.target_resets++;
  if (h->cfg.target_reset_answer == SUCCESS) unhang_all(cmd->device->host);
  return h->cfg.target_reset_answer;
}
int bus_reset(struct scsi_command *cmd) {
  struct host *h = host_of(cmd->device->host);
  h->st.bus_resets++;
  if (h->cfg.bus_reset_answer == SUCCESS) unhang_all(cmd->device->host);
  return h->cfg.bus_reset_answer;
}
int host_reset(struct scsi_command *cmd) {
  struct host *h = host_of(cmd->device->host);
  h->st.host_resets++;
  if (h->cfg.host_reset_answer == SUCCESS) unhang_all(cmd->device->host);
  return h->cfg.host_reset_answer;
}

int change_queue_depth(struct scsi_device *sdev, int depth) { return scsi_change_queue_depth(sdev, depth); }

// Upper drivers stay off the LUNs unless the test asks for the disk driver.
int slave_alloc(struct scsi_device *sdev) {
  if (!host_of(sdev->host)->cfg.attach_disk) sdev->no_uld_attach = true;
  return 0;
}

// The "medium" file of a removable host: "present" or "absent", with
// " locked" while the door is; "eject" takes the medium out (-EBUSY while
// locked), "change" puts a new one in whose bytes all read 'N'.
ssize_t medium_show(struct device *dev, struct device_attribute_file *, char *buf) {
  struct host *h = host_of(container_of(dev, struct scsi_host, shost_dev));
  if (!h->cfg.removable) return snprintf(buf, PAGE_SIZE, "fixed\n");
  return snprintf(buf, PAGE_SIZE, "%s%s\n", h->med.present ? "present" : "absent", h->med.prevent ? " locked" : "");
}
ssize_t medium_store(struct device *dev, struct device_attribute_file *, const char *buf, size_t count) {
  struct host *h = host_of(container_of(dev, struct scsi_host, shost_dev));
  if (!h->cfg.removable) return -ENODEV;
  // sysfs_streq ignores a trailing newline, so text written by echo matches.
  if (sysfs_streq(buf, "eject")) {
    int err = eject(h);
    return err ? err : (ssize_t)count;
  }
  if (!sysfs_streq(buf, "change")) return -EINVAL;
  change(h, 'N');
  return (ssize_t)count;
}
struct device_attribute_file dev_attr_medium = {{"medium", 0644}, medium_show, medium_store};
struct device_attribute_file *host_attrs[] = {&dev_attr_medium, nullptr};

// The host's proc file: its shape, and the length of the last text written.
int show_info(struct seq_file *m, struct scsi_host *shost) {
  struct host *h = ((struct host_priv *)shost_priv(shost))->h;
  seq_printf(m, "ramlun host %u: %u targets, %u luns, last write %d\n", shost->host_no, h->cfg.targets, h->cfg.luns,
             h->st.proc_written);
  return 0;
}
int write_info(struct scsi_host *shost, char *, int len) {
  ((struct host_priv *)shost_priv(shost))->h->st.proc_written = len;
  return len;
}

} // namespace

struct host *create(const config &cfg) {
  // The driver ops share the allocation with the host, because their contents depend on cfg and
  // they must live as long as it does. Zeroing leaves the hooks not set below null.
  auto *h = (struct host *)kzalloc(sizeof(struct host) + sizeof(struct scsi_host_driver_ops), GFP_KERNEL);
  if (!h) return nullptr;
  h->cfg = cfg;
  // kzalloc runs no constructors, so the members with initial values of their own are assigned
  // explicitly.
  h->med = medium{};
  h->pr = pr_state{};
  h->data = (unsigned char *)vzalloc((size_t)cfg.targets * cfg.luns * cfg.blocks * 512);
  if (!h->data) {
    kfree(h);
    return nullptr;
  }
  auto *ops = (struct scsi_host_driver_ops *)(h + 1);
  ops->name = "ramlun";
  ops->proc_name = "ramlun";
  ops->queuecommand = queuecommand;
  ops->eh_abort_handler = abort_handler;
  ops->eh_device_reset_handler = device_reset;
  ops->eh_target_reset_handler = target_reset;
  ops->eh_bus_reset_handler = bus_reset;
  // Left null on request, so tests can see error handling run out of steps.
  if (!cfg.no_host_reset) ops->eh_host_reset_handler = host_reset;
  ops->change_queue_depth = change_queue_depth;
  ops->dma_need_drain = cfg.dma_need_drain;
  ops->slave_alloc = slave_alloc;
  ops->shost_attrs = host_attrs;
  if (cfg.proc_info) {
    ops->show_info = show_info;
    ops->write_info = write_info;
  }
  ops->can_queue = cfg.can_queue;
  ops->this_id = -1;
  ops->sg_tablesize = 128;
  ops->cmd_per_lun = cfg.cmd_per_lun;
  ops->flags = SHT_SKIP_SETTLE_DELAY | (cfg.track_queue_depth ? SHT_TRACK_QUEUE_DEPTH : 0);
  ops->cmd_size = sizeof(struct cmd_priv);
  struct scsi_host *shost = scsi_host_alloc(ops, sizeof(struct host_priv));
  if (!shost) goto fail;
  if (cfg.transport) shost->transportt = cfg.transport;
  {
    // The inner scope lets the goto statements jump to fail without crossing the initialisation of
    // hp. Both fields must be ready before scsi_add_host, after which commands can arrive.
    auto *hp = (struct host_priv *)shost_priv(shost);
    hp->h = h;
    INIT_LIST_HEAD(&hp->hung);
  }
  // At least 8 ids are scanned, so a small host also shows how absent targets are treated.
  shost->max_id = cfg.targets > 8 ? cfg.targets : 8;
  shost->max_lun = cfg.max_lun;
  shost->max_cmd_len = cfg.max_cmd_len;
  shost->prot_capabilities = cfg.prot_capabilities;
  // Assigned after cfg.transport, so this one wins when both are set.
  if (cfg.transportt) shost->transportt = cfg.transportt;
  h->shost = shost;
  if (scsi_add_host(shost, nullptr)) {
    // The reference goes first, because the scsi_host still points at the ops inside h, which fail
    // then frees.
    scsi_host_put(shost);
    goto fail;
  }
  return h;
fail:
  vfree(h->data);
  kfree(h);
  return nullptr;
}

void destroy(struct host *h) {
  // The order matters: removal stops new commands, the flush waits for completion work still
  // running, and only after the last put can the memory holding the ops and data go.
  scsi_remove_host(h->shost);
  flush_workqueue(system_wq);
  scsi_host_put(h->shost);
  vfree(h->data);
  kfree(h);
}

void add_inject(struct host *h, const inject &in) {
  // Takes the first free slot, so a refilled early slot is matched before older entries further
  // on. When no slot is free the request is dropped without notice.
  for (auto &slot : h->injects)
    if (!slot.count) {
      slot = in;
      return;
    }
}

void forget_hung(struct host *h) { unhang_all(h->shost); }

void clear_injects(struct host *h) { memset(h->injects, 0, sizeof(h->injects)); }

// A device found comes with a reference that the caller must give back with scsi_device_put. Null
// means there is none.
struct scsi_device *device(struct host *h, unsigned int id, u64 lun) { return scsi_device_lookup(h->shost, 0, id, lun); }

int eject(struct host *h) {
  // The door lock covers all LUNs, as the medium state is kept per host. Ejecting from an empty
  // drive succeeds.
  if (h->med.prevent) return -EBUSY;
  h->med.present = false;
  // A pending change notice is withdrawn, so the next command learns that the medium is missing,
  // not that a new one arrived.
  h->med.attention = false;
  return 0;
}

void change(struct host *h, u8 fill) {
  // Fills the storage of all targets and LUNs. The door lock is not consulted, and no eject is
  // needed beforehand.
  memset(h->data, fill, (size_t)h->cfg.targets * h->cfg.luns * h->cfg.blocks * 512);
  h->med.present = true;
  h->med.attention = true;
}

// ---- a host registered at boot for user-space checks ----------------------------------------------------------------

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "scsi_ramlun."
static unsigned int boot_targets;
module_param_named(targets, boot_targets, uint, 0444);
// With a size, the boot host's LUNs hold that many blocks and the disk driver binds to them.
static unsigned int boot_disk_blocks;
module_param_named(disk_blocks, boot_disk_blocks, uint, 0444);

// With it, the boot host's LUNs have a removable medium.
static bool boot_removable;
module_param_named(removable, boot_removable, bool, 0444);
// The version byte of the boot host's INQUIRY data.
static unsigned int boot_ansi = 5;
module_param_named(ansi, boot_ansi, uint, 0444);
static int __init boot_host_setup(void) {
  // Without the targets parameter no host is registered at boot.
  if (!boot_targets) return 0;
  config cfg;
  cfg.targets = boot_targets;
  cfg.luns = 1;
  cfg.removable = boot_removable;
  cfg.proc_info = true;
  // Keeps the low three bits, so 13 becomes 5.
  cfg.ansi = (u8)(boot_ansi & 7);
  if (boot_disk_blocks) {
    cfg.blocks = boot_disk_blocks;
    cfg.attach_disk = true;
  }
  struct host *h = create(cfg);
  if (!h) return -ENOMEM;
  // create only registers the host, and its LUNs appear once it is scanned.
  scsi_scan_host(h->shost);
  return 0;
}
// Runs late in boot, so that the SCSI core is already up when the host is added.
late_initcall(boot_host_setup);

} // namespace ramlun
