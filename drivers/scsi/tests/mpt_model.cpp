// The 53C1030 register model (see mpt_model.h).
#include "mpt_model.h"

#include "../../pci/tests/fake_pci.h"
#include "../mptbase.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/workqueue.h"

namespace mpt_model {

namespace {

// Stands in for the chip behind the driver's register calls: begin() installs model_regs, so the
// driver's doorbell, FIFO and diagnostic accesses run the functions here against file-level state
// for one chip. A message arrives either dword by dword through the doorbell handshake or as a
// frame address in a request FIFO, and is carried out inside that register write. FIFO answers are
// queued as descriptors, and the interrupt follows from a work item. Tests steer behaviour and
// read counters through the state that model() returns.
constexpr u32 MEM_BASE = 0xe0100000u;
constexpr u32 IO_BASE = 0x3000u;

struct fake_pci fk;
struct fake_device fd;
state st;
struct pci_dev *pdev;

// Handshake and FIFOs.
struct {
  // Set from the handshake command until the reply's last acknowledgement, or until a message
  // without a handshake reply has been taken; doorbell_value() shows it as the active bit.
  bool active;
  int expected, got;
  u32 req[32];
  // The reply is handed out in 16-bit units, so reply_len and reply_pos count half-words, not
  // bytes. The 96 entries hold the longest reply built here, 160 bytes or 80 half-words.
  u16 reply[96];
  int reply_len, reply_pos;
  bool replying, final_sent;
} hs;
u32 int_status;
u32 int_mask = 0xffffffffu;
u32 diag;
// The next key expected in diag_key, or -1 when the sequence has not been started or was broken.
int key_pos = -1;
// Ring of reply frame addresses the host has posted. Each address reply uses one up, and it comes
// back only when the host writes it to the reply FIFO again.
u32 free_frames[256];
int free_head, free_count;
u32 replies[512];
int reply_head, reply_count;
struct work_item raise_work;

constexpr u32 diag_key[5] = {0x04, 0x0b, 0x02, 0x07, 0x0d};

void *dma(u32 addr, size_t len) { return fake_device_dma(&fd, addr, len); }

void raise_fn(struct work_item *) { fake_device_raise(&fd); }

// Queues one descriptor for the host; with 512 already waiting the new one is dropped. Bit 3 of
// the mask holds back only the interrupt, not the descriptor. The work item keeps the interrupt
// from being raised inside the register write that produced the reply.
void queue_reply(u32 desc) {
  if (reply_count < 512) replies[(reply_head + reply_count++) % 512] = desc;
  if (!(int_mask & 0x08)) schedule_work(&raise_work);
}

u32 doorbell_value() {
  // This state overrides everything else: the doorbell reads as one fixed value, doorbell writes
  // are ignored and hard_reset() does not leave it.
  if (st.ioc_state == MPI_IOC_STATE_MASK) return 0xf0000000u;
  u32 v = st.ioc_state | ((u32)st.who_init << 24);
  if (hs.active || st.stuck) v |= MPI_DOORBELL_ACTIVE;
  // In the fault state the low bits carry the fault code, so no handshake data is merged in.
  if (st.ioc_state == MPI_IOC_STATE_FAULT) return v | st.fault_code;
  if (hs.replying && hs.reply_pos < hs.reply_len) v |= hs.reply[hs.reply_pos];
  return v;
}

// Loads a handshake reply and signals its first half-word. The host reads each one from the
// doorbell and steps on by writing the interrupt status register: 20 bytes make 10 half-words, so
// ten writes step through them and an eleventh ends the handshake.
void hs_reply(const void *r, int bytes) {
  memset(hs.reply, 0, sizeof(hs.reply));
  memcpy(hs.reply, r, (size_t)bytes);
  hs.reply_len = bytes / 2;
  hs.reply_pos = 0;
  hs.replying = true;
  hs.final_sent = false;
  int_status |= MPI_HIS_DOORBELL_INTERRUPT;
}

void task_mgmt(const u8 *req);

// Runs once the last announced dword is in. The function code is byte 3 of the message, and every
// path must either load a reply or clear hs.active, or the doorbell would stay busy.
void handshake_request() {
  st.handshakes++;
  const u8 *r = (const u8 *)hs.req;
  u8 fn = r[3];
  switch (fn) {
    case MPI_FUNCTION_IOC_FACTS: {
      struct mpi_ioc_facts_reply f = {};
      f.msg_version = 0x0105;
      f.header_version = 0x0a00;
      f.function = fn;
      // Message lengths are in 32-bit words, so 40 announces the 160-byte form sent below.
      f.msg_length = st.long_facts ? 40 : 20;
      f.max_chain_depth = 16;
      f.who_init = st.who_init;
      f.block_size = 8;
      f.reply_queue_depth = 64;
      f.request_frame_size = 32;
      f.product_id = st.ir_firmware ? 0x0522 : 0x0122;
      f.global_credits = 64;
      f.number_of_ports = 1;
      f.event_state = 0;
      f.max_devices = 16;
      f.max_buses = 1;
      f.fw_version = 0x01032700u;
      if (st.download_boot) f.flags |= MPI_IOCFACTS_FLAGS_FW_DOWNLOAD_BOOT, f.fw_image_size = 256;
      if (st.long_facts) {
        u8 big[160] = {};
        memcpy(big, &f, sizeof(f));
        // A marker in the very last half-word, so a reader that stops early or loses its place can
        // be noticed.
        big[158] = 0x5a;
        hs_reply(big, sizeof(big));
      } else {
        hs_reply(&f, sizeof(f));
      }
      return;
    }
    case MPI_FUNCTION_PORT_FACTS: {
      struct mpi_port_facts_reply p = {};
      p.function = fn;
      p.msg_length = 10;
      p.port_type = 0x01;
      p.max_devices = 16;
      p.port_scsi_id = 7;
      p.protocol_flags = st.no_initiator ? MPI_PORTFACTS_PROTOCOL_TARGET : MPI_PORTFACTS_PROTOCOL_INITIATOR;
      p.max_posted_cmd_buffers = 0;
      hs_reply(&p, sizeof(p));
      return;
    }
    case MPI_FUNCTION_IOC_INIT:
    case MPI_FUNCTION_PORT_ENABLE:
    case MPI_FUNCTION_EVENT_NOTIFICATION: {
      if (fn == MPI_FUNCTION_IOC_INIT) st.ioc_inits++, st.who_init = MPI_WHOINIT_HOST_DRIVER;
      // Enabling the port is what makes the chip operational; IOC_INIT only records who
      // initialised it.
      if (fn == MPI_FUNCTION_PORT_ENABLE) st.port_enables++, st.ioc_state = MPI_IOC_STATE_OPERATIONAL;
      struct mpi_reply_header h = {};
      h.function = fn;
      h.msg_length = 5;
      h.msg_context = ((const struct mpi_msg_header *)r)->msg_context;
      hs_reply(&h, sizeof(h));
      return;
    }
    case MPI_FUNCTION_FW_UPLOAD: {
      st.uploads++;
      // The message's scatter element starts at dword 7: the length is in its low 24 bits and the
      // address follows in dword 8.
      u32 len = hs.req[7] & 0xffffff;
      // The header words written below end at byte 0x2c + 20 = 64, so a shorter buffer gets no
      // image and the reply reports 0 bytes.
      u8 *img = len >= 64 ? (u8 *)dma(hs.req[8], len) : nullptr;
      u32 actual = 0;
      if (img) {
        memset(img, 0, len);
        for (u32 i = 0x40; i < len; i++) img[i] = (u8)i;
        // The 256 agrees with the fw_image_size given in the facts reply, and 0x2000 is the window
        // address that pio_write() takes for the reset register.
        u32 words[5] = {256, 0, 0x1000, 0xabcd, 0x2000};  // size, next, load, reset vector, reset register
        memcpy(img + 0x2c, words, sizeof(words));
        actual = 256;
      }
      u8 rep[24] = {};
      rep[2] = 6, rep[3] = fn;
      memcpy(rep + 20, &actual, 4);
      hs_reply(rep, sizeof(rep));
      return;
    }
    case MPI_FUNCTION_SCSI_TASK_MGMT:
      // Task management by handshake: its reply comes through the FIFO.
      task_mgmt(r);
      hs.active = false;
      int_status |= MPI_HIS_DOORBELL_INTERRUPT;
      return;
    default:
      // An unknown function ends the handshake with no reply data; the doorbell simply goes idle.
      hs.active = false;
      int_status |= MPI_HIS_DOORBELL_INTERRUPT;
      return;
  }
}

// ---- replies through the FIFO -------------------------------------------------------------------------------

u8 *take_reply_frame(u32 *pa) {
  // With no posted frame there is nowhere to write, and address_reply() then loses the reply
  // without queueing a descriptor.
  if (!free_count) return nullptr;
  *pa = free_frames[free_head];
  free_head = (free_head + 1) % 256;
  free_count--;
  return (u8 *)dma(*pa, MPT_REPLY_FRAME_SIZE);
}

void address_reply(const void *r, int bytes) {
  u32 pa;
  u8 *f = take_reply_frame(&pa);
  if (!f) return;
  memset(f, 0, MPT_REPLY_FRAME_SIZE);
  memcpy(f, r, (size_t)bytes);
  // The descriptor holds the frame address shifted right by one to make room for the A bit:
  // 0x12340000 becomes 0x091a0000 plus that bit.
  queue_reply(MPI_ADDRESS_REPLY_A_BIT | (pa >> 1));
}

// Reached from both the request FIFO and the handshake; either way the answer is an address reply.
// With drop_tm the request is counted and its type recorded, but no reply comes.
void task_mgmt(const u8 *req) {
  st.task_mgmt++;
  st.last_tm_type = req[5];
  if (st.drop_tm) return;
  u8 r[24] = {};
  r[0] = req[0], r[1] = req[1], r[2] = 6, r[3] = MPI_FUNCTION_SCSI_TASK_MGMT, r[6] = req[5];
  // Bytes 8 to 11 are the message context, echoed so that the driver can match the reply to its
  // request.
  memcpy(r + 8, req + 8, 4);
  r[20] = req[5] == 1 ? 1 : 0;  // termination count
  // The override has its own flag because a status or termination count of 0 is also a value a
  // test may want.
  if (st.tm_reply.set) {
    memcpy(r + 14, &st.tm_reply.ioc_status, 2);
    memcpy(r + 20, &st.tm_reply.termination, 4);
  }
  address_reply(r, sizeof(r));
}

// ---- configuration pages ----------------------------------------------------------------------------------

int page_of(u8 type, u8 number, u32 address, u8 *out) {
  // Builds a page's contents and returns its length in 32-bit words, header included, or 0 when
  // there is no such page. The first four bytes stay zero here; config_request() fills in the
  // header.
  memset(out, 0, 128);
  auto put32 = [&](int off, u32 v) { memcpy(out + off, &v, 4); };
  switch (type) {
    case MPI_CONFIG_PAGETYPE_SCSI_PORT:
      if (number == 0) {
        // Bits 8-15 hold the period, 16-23 the offset and bit 29 wide, the same places garbled()
        // reads in a target's page 1.
        put32(4, 0x04u | (8u << 8) | (127u << 16) | (1u << 29));
        put32(8, 0x03);  // LVD
        return 3;
      }
      if (number == 2) {
        // Sixteen four-byte entries from byte 12 end at byte 76, which is the 19 words returned.
        for (int i = 0; i < 16; i++) out[12 + 4 * i] = 0x0a, out[13 + 4 * i] = 8;
        return 19;
      }
      return 0;
    case MPI_CONFIG_PAGETYPE_SCSI_DEVICE: {
      u8 id = (u8)(address & 0xff);
      if (id >= 16) return 0;
      if (number == 0) {
        if (st.no_device_page0) return 0;
        // Page 0 is derived from page 1, so a page 1 write shows up here at once, except for bit
        // 27.
        put32(4, st.tgt[id].page1 & ~(1u << 27));
        return 3;
      }
      if (number == 1) {
        put32(4, st.tgt[id].page1);
        return 4;
      }
      return 0;
    }
    case MPI_CONFIG_PAGETYPE_IOC:
      if (number == 1) {
        put32(4, 1);
        put32(8, st.ioc_page1_timeout);
        return 4;
      }
      if (number == 2) {
        if (!st.ir_firmware) return 3;
        out[8] = 1, out[9] = 1, out[10] = 2, out[11] = 2;
        return 5;
      }
      if (number == 3) {
        if (!st.ir_firmware) return 2;
        // Two entries of four bytes: id 2 with number 0 and id 3 with number 1. scsi_io() uses the
        // same mapping for passthrough requests, so change both together.
        out[4] = 2;
        out[8] = 2, out[11] = 0;
        out[12] = 3, out[15] = 1;
        return 4;
      }
      if (number == 4) {
        // Room for four entries: 8 bytes and 4 entries of 4 make the 24 bytes, or 6 words,
        // returned.
        out[5] = 4;
        return 6;
      }
      return 0;
    case MPI_CONFIG_PAGETYPE_RAID_VOLUME:
      return 2;
    case MPI_CONFIG_PAGETYPE_MANUFACTURING:
      if (number != 0) return 0;
      memcpy(out + 4, "53C1030", 7);
      memcpy(out + 28, "NOLVO U320 MODEL", 16);
      memcpy(out + 44, "ASSY-0001", 9);
      memcpy(out + 60, "TR1234567890ABCD", 16);
      return 19;
    case MPI_CONFIG_PAGETYPE_IO_UNIT:
      if (number != 2) return 0;
      put32(8, 0x01020304u);
      return 3;
    default:
      return 0;
  }
}

// Answers every request with an address reply unless drop_config is set. An action that is neither
// a read nor a write still gets the page header, which is how a caller can learn the length before
// it supplies a buffer.
void config_request(const u8 *req) {
  if (st.drop_config) return;
  auto *c = (const struct mpi_config_request *)req;
  struct mpi_config_reply r = {};
  r.action = c->action;
  r.function = MPI_FUNCTION_CONFIG;
  r.msg_length = 6;
  r.msg_context = c->msg_context;
  u8 page[128];
  // Only the low four bits of the type select the page; the reply echoes the type byte whole.
  int words = page_of(c->header.page_type & 0x0f, c->header.page_number, c->page_address, page);
  if (!words) {
    r.ioc_status = 0x0022;  // invalid page
  } else {
    r.header.page_version = 1;
    r.header.page_length = (u8)words;
    r.header.page_number = c->header.page_number;
    r.header.page_type = c->header.page_type;
    u32 len = c->sge_flags_length & 0xffffff;
    // Clamped to the page, so a larger host buffer is left untouched beyond the page's end.
    if (len > (u32)words * 4) len = (u32)words * 4;
    u8 *buf = len ? (u8 *)dma(c->sge_address, len) : nullptr;
    switch (c->action) {
      case MPI_CONFIG_ACTION_PAGE_READ_CURRENT:
      case MPI_CONFIG_ACTION_PAGE_READ_DEFAULT:
      case MPI_CONFIG_ACTION_PAGE_READ_NVRAM:
        if (buf) memcpy(buf, page, len), buf[0] = 1, buf[1] = (u8)words, buf[2] = c->header.page_number,
                 buf[3] = c->header.page_type;
        break;
      case MPI_CONFIG_ACTION_PAGE_WRITE_CURRENT:
      case MPI_CONFIG_ACTION_PAGE_WRITE_NVRAM:
        st.config_writes++;
        if (!buf) break;
        // Three pages take effect when written. A write to any other existing page is counted and
        // answered as a success but changes nothing.
        if ((c->header.page_type & 0x0f) == MPI_CONFIG_PAGETYPE_SCSI_DEVICE && c->header.page_number == 1 &&
            (c->page_address & 0xff) < 16) {
          target &t = st.tgt[c->page_address & 0xff];
          memcpy(&t.page1, buf + 4, 4);
          t.page1_writes++;
        } else if ((c->header.page_type & 0x0f) == MPI_CONFIG_PAGETYPE_IOC && c->header.page_number == 1) {
          st.ioc_page1_timeout = buf[8];
          st.ioc_page1_writes++;
        } else if ((c->header.page_type & 0x0f) == MPI_CONFIG_PAGETYPE_IOC && c->header.page_number == 4) {
          st.ioc_pg4_entries = buf[4];
          // The last entry is read only if the list fits in the data sent: 4 entries need 24 bytes
          // and fit the 6-word page, while a count of 5 needs 28 and leaves the last id as it was.
          if (buf[4] && 8 + 4 * buf[4] <= (int)len) st.ioc_pg4_last_id = buf[8 + 4 * (buf[4] - 1)];
        }
        break;
      default:
        break;
    }
  }
  address_reply(&r, sizeof(r));
}

// ---- SCSI I/O ---------------------------------------------------------------------------------------------

struct segment {
  u32 addr, len;
};

// Collects the data segments of a scatter list that starts at `offset` in the frame. Each element
// is a word with flags in the top byte and the length in the low 24 bits, then an address. The
// guard ends a chain that loops back on itself.
int walk_sgl(const u8 *frame, int offset, segment *segs, int max) {
  const u8 *p = frame + offset;
  int n = 0;
  for (int guard = 0; guard < 1024 && n < max; guard++) {
    u32 word, addr;
    memcpy(&word, p, 4);
    memcpy(&addr, p + 4, 4);
    u8 flags = (u8)(word >> 24);
    // A chain element carries no data; the walk goes on at the address it names, or stops with
    // what it has if that address does not map.
    if ((flags & 0x30) == 0x30) {
      const u8 *next = (const u8 *)dma(addr, 8);
      if (!next) return n;
      p = next;
      continue;
    }
    // An empty element adds no segment, but its end-of-list flag below still counts.
    if (word & 0xffffff) segs[n++] = segment{addr, word & 0xffffff};
    if (flags & MPI_SGE_FLAGS_END_OF_LIST) break;
    p += 8;
  }
  return n;
}

// Whether the target's current settings are too much for its simulated cabling. With slowest_good
// at 10, period 8 garbles and period 10 does not; offset 0 or slowest_good 0 turns the speed test
// off.
bool garbled(const target &t) {
  u32 nego = t.page1;
  if (t.wide_bad && (nego & (1u << 29))) return true;
  u32 offset = (nego >> 16) & 0xff, period = (nego >> 8) & 0xff;
  return offset && t.slowest_good && (int)period < t.slowest_good;
}

void scsi_io(const u8 *req) {
  auto *io = (const struct mpi_msg_header *)req;
  u8 id = req[0];
  // Passthrough names a physical disk by number: 0 is target 2 and 1 is target 3. Anything else
  // becomes 0xff, which the range check below reports as not there.
  if (req[3] == MPI_FUNCTION_RAID_SCSI_IO_PASSTHROUGH) id = id == 0 ? 2 : id == 1 ? 3 : 0xff;
  u32 data_length, sense_addr, control;
  memcpy(&control, req + 20, 4);
  memcpy(&data_length, req + 40, 4);
  memcpy(&sense_addr, req + 44, 4);
  const u8 *cdb = req + 24;
  // No reply at all, so the command stays outstanding on the driver's side.
  if (st.drop_sync_cache && cdb[0] == 0x35) return;
  u8 lun = req[13];
  struct mpi_reply_header rh = {};
  u8 reply[36] = {};
  auto finish = [&](u16 ioc_status, u8 scsi_status, u8 scsi_state, u32 xfer, const u8 *sense, u32 sense_len) {
    // Only a clean, full-length transfer gets the short context reply, which uses no reply frame.
    // A status, or a count other than data_length, needs an address reply to carry the details.
    if (!ioc_status && !scsi_status && !scsi_state && xfer == data_length) {
      queue_reply(io->msg_context & 0x00ffffffu);  // a context reply
      return;
    }
    reply[0] = req[0], reply[1] = req[1], reply[2] = 9, reply[3] = req[3];
    memcpy(reply + 8, &io->msg_context, 4);
    reply[12] = scsi_status, reply[13] = scsi_state;
    memcpy(reply + 14, &ioc_status, 2);
    memcpy(reply + 20, &xfer, 4);
    memcpy(reply + 24, &sense_len, 4);
    if (sense && sense_addr) {
      u8 *sb = (u8 *)dma(sense_addr, 64);
      if (sb) memcpy(sb, sense, sense_len);
    }
    address_reply(reply, sizeof(reply));
  };
  (void)rh;
  if (id >= 16 || !st.tgt[id].present || req[1] != 0) return finish(MPI_IOCSTATUS_SCSI_DEVICE_NOT_THERE, 0, 0, 0, nullptr, 0);
  target &t = st.tgt[id];
  segment segs[64];
  int nseg = walk_sgl(req, 48, segs, 64);
  // Sixteen 512-byte blocks, the most a READ or WRITE is allowed to move below.
  static u8 buf[512 * 16];  // one command at a time
  u32 n = 0;
  bool in = (control & 0x03000000u) == 0x02000000u;
  auto check = [&](u8 key, u8 asc) {
    u8 sense[18] = {0x70, 0, key, 0, 0, 0, 0, 10, 0, 0, 0, 0, asc, 0};
    finish(0, 0x02, 0x01 /* autosense valid */, 0, sense, sizeof(sense));
  };
  // Only INQUIRY is answered on other LUNs, where it returns type 0x7f.
  if (lun != 0 && cdb[0] != 0x12) return check(0x05, 0x25);
  // Each injected failure uses up one READ(10) and moves no data, whatever count it reports. Once
  // the count reaches 0, reads work normally again.
  if (cdb[0] == 0x28 && st.inject_read.count > 0) {
    st.inject_read.count--;
    auto &inj = st.inject_read;
    if (inj.scsi_state & 0x01) {
      u8 sense[18] = {0x70, 0, 0x03, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x11, 0};
      return finish(inj.ioc_status, inj.scsi_status, inj.scsi_state, inj.xfer, sense, sizeof(sense));
    }
    return finish(inj.ioc_status, inj.scsi_status, inj.scsi_state, inj.xfer, nullptr, 0);
  }
  switch (cdb[0]) {
    case 0x00:  // TEST UNIT READY
    case 0x35:  // SYNCHRONIZE CACHE
      n = 0;
      break;
    case 0x03: {
      u8 s[18] = {0x70, 0, 0, 0, 0, 0, 0, 10};
      memcpy(buf, s, sizeof(s));
      n = sizeof(s);
      break;
    }
    case 0x12: {
      if (cdb[1] & 1) return check(0x05, 0x24);
      memset(buf, 0, 96);
      buf[0] = lun ? 0x7f : t.type;
      // Byte 4 counts what follows it: 96 bytes less the first 5 is 91.
      buf[2] = 3, buf[3] = 2, buf[4] = 91;
      buf[7] = 0x32;
      memcpy(buf + 8, "NOLVO   ", 8);
      memcpy(buf + 16, "U320 RAM LUN    ", 16);
      memcpy(buf + 32, "0001", 4);
      buf[56] = t.inquiry56;
      if (t.saf_te) memcpy(buf + 44, "SAF-TE", 6);
      // Flips one bit of the vendor name, turning its "N" into "n", so the damage shows when
      // INQUIRY data is compared.
      if (garbled(t)) buf[8] ^= 0x20;
      n = 96;
      break;
    }
    case 0x25: {
      // The last block is 63 and the block size 0x200, giving 64 blocks of 512 bytes.
      u8 b[8] = {0, 0, 0, 63, 0, 0, 2, 0};
      memcpy(buf, b, 8);
      n = 8;
      break;
    }
    case 0xa0: {
      // A list length of 8 and a single all-zero entry: only LUN 0 is reported.
      u8 b[16] = {0, 0, 0, 8};
      memcpy(buf, b, 16);
      n = 16;
      break;
    }
    case 0x28:
    case 0x2a: {
      u32 lba = ((u32)cdb[2] << 24) | ((u32)cdb[3] << 16) | ((u32)cdb[4] << 8) | cdb[5];
      u32 blocks = ((u32)cdb[7] << 8) | cdb[8];
      if (lba + blocks > 64 || blocks > 16) return check(0x05, 0x21);
      if (cdb[0] == 0x28) {
        memcpy(buf, t.data + lba * 512, blocks * 512);
        n = blocks * 512;
      } else {
        u32 off = 0;
        for (int i = 0; i < nseg && off < blocks * 512; i++) {
          u32 len = segs[i].len < blocks * 512 - off ? segs[i].len : blocks * 512 - off;
          void *p = dma(segs[i].addr, len);
          if (p) memcpy(t.data + lba * 512 + off, p, len);
          off += len;
        }
        // A write ends here with the bytes its segments supplied, passing by the data-in copy and
        // underrun check below.
        return finish(0, 0, 0, off, nullptr, 0);
      }
      break;
    }
    default:
      return check(0x05, 0x20);
  }
  if (in) {
    // Moves the smallest of what the command has, what was asked for and what the segments hold.
    // INQUIRY with 255 bytes asked moves 96 and ends as an underrun; with 36 asked it moves 36 and
    // ends clean.
    u32 left = n < data_length ? n : data_length, off = 0;
    for (int i = 0; i < nseg && off < left; i++) {
      u32 len = segs[i].len < left - off ? segs[i].len : left - off;
      void *p = dma(segs[i].addr, len);
      if (p) memcpy(p, buf + off, len);
      off += len;
    }
    n = off;
  } else {
    // Without a data-in phase nothing can fall short, so the full length is reported.
    n = data_length;
  }
  if (n < data_length) return finish(MPI_IOCSTATUS_SCSI_DATA_UNDERRUN, 0, 0, n, nullptr, 0);
  finish(0, 0, 0, n, nullptr, 0);
}

void request(u32 addr) {
  st.requests++;
  // The low two bits of the posted value are not part of the frame address.
  u8 *f = (u8 *)dma(addr & ~3u, 128);
  if (!f) return;
  switch (f[3]) {
    case MPI_FUNCTION_SCSI_IO_REQUEST:
    case MPI_FUNCTION_RAID_SCSI_IO_PASSTHROUGH:
      return scsi_io(f);
    case MPI_FUNCTION_CONFIG:
      return config_request(f);
    case MPI_FUNCTION_SCSI_TASK_MGMT:
      return task_mgmt(f);
    case MPI_FUNCTION_RAID_ACTION: {
      // RAID actions are only counted and acknowledged; no volume state changes.
      st.raid_actions++;
      u8 r[28] = {};
      r[0] = f[0], r[2] = 7, r[3] = f[3];
      memcpy(r + 8, f + 8, 4);
      return address_reply(r, sizeof(r));
    }
    case MPI_FUNCTION_EVENT_ACK: {
      u8 r[20] = {};
      r[2] = 5, r[3] = f[3];
      memcpy(r + 8, f + 8, 4);
      return address_reply(r, sizeof(r));
    }
    default:
      return;
  }
}

void hard_reset() {
  st.diag_resets++;
  // A chip that boots by download waits in reset for its image.
  if (st.ioc_state != MPI_IOC_STATE_MASK) st.ioc_state = st.download_boot ? MPI_IOC_STATE_RESET : MPI_IOC_STATE_READY;
  st.stuck = false;
  st.fault_code = 0;
  st.who_init = 0;
  hs = {};
  // The posted reply frames are forgotten, so the host has to post them again before an address
  // reply can arrive.
  free_count = 0;
  reply_count = 0;
  int_status = 0;
  // This also clears DRWE, so another diagnostic write needs the key sequence again.
  diag = MPI_DIAG_RESET_HISTORY;
}

// ---- the registers --------------------------------------------------------------------------------------------

u32 reg_read(struct mpt_ioc *, u32 off) {
  switch (off) {
    case MPT_DOORBELL:
      return doorbell_value();
    case MPT_DIAGNOSTIC:
      return diag;
    case MPT_HOST_INTERRUPT_STATUS:
      // The reply bit comes from the queue itself: it goes away when the FIFO has been drained,
      // not when this register is written.
      return int_status | (reply_count ? 0x08u : 0);
    case MPT_HOST_INTERRUPT_MASK:
      return int_mask;
    case MPT_REPLY_FIFO:
      // All ones marks an empty FIFO, so a reader can drain it until this value appears.
      if (!reply_count) return 0xffffffffu;
      {
        u32 d = replies[reply_head];
        reply_head = (reply_head + 1) % 512;
        reply_count--;
        return d;
      }
    default:
      return 0;
  }
}

void reg_write(struct mpt_ioc *, u32 off, u32 v) {
  switch (off) {
    case MPT_DOORBELL:
      if (st.ioc_state == MPI_IOC_STATE_MASK || st.stuck) return;
      // While a message is being collected every doorbell write is data, even one whose top byte
      // looks like a reset function.
      if (hs.active && !hs.replying) {
        // Dwords past the 32nd are counted but not kept, so a longer message still reaches its
        // expected length.
        if (hs.got < 32) hs.req[hs.got] = v;
        if (++hs.got == hs.expected) handshake_request();
        return;
      }
      switch (v >> 24) {
        case MPI_FUNCTION_IOC_MESSAGE_UNIT_RESET:
        case MPI_FUNCTION_IO_UNIT_RESET:
          st.msg_unit_resets++;
          // A lighter reset than hard_reset(): it drops the queues and the handshake but leaves
          // who_init and the diagnostic register alone.
          st.ioc_state = MPI_IOC_STATE_READY;
          st.fault_code = 0;
          free_count = 0;
          reply_count = 0;
          hs = {};
          return;
        case MPI_FUNCTION_HANDSHAKE:
          hs = {};
          hs.active = true;
          hs.expected = (int)((v >> 16) & 0xff);
          int_status |= MPI_HIS_DOORBELL_INTERRUPT;
          return;
        default:
          return;
      }
    case MPT_HOST_INTERRUPT_STATUS:
      // Any value acknowledges the doorbell interrupt. During a reply it also moves to the next
      // half-word and signals again; after the last one it frees the doorbell.
      int_status = 0;
      if (hs.replying) {
        if (hs.reply_pos < hs.reply_len) {
          hs.reply_pos++;
          int_status |= MPI_HIS_DOORBELL_INTERRUPT;
          if (hs.reply_pos == hs.reply_len) hs.final_sent = true;
        } else {
          hs = {};
        }
      }
      return;
    case MPT_HOST_INTERRUPT_MASK:
      int_mask = v;
      // Replies queued while masked raised no interrupt, so unmasking has to raise one for them.
      if (!(v & 0x08) && reply_count) schedule_work(&raise_work);
      return;
    case MPT_WRITE_SEQUENCE:
      // 0xff starts the sequence, and the five keys must then follow in order to set DRWE. A wrong
      // value means starting again from 0xff; all ones locks the register.
      if (v == 0xffffffffu) {
        diag &= ~MPI_DIAG_DRWE;
        key_pos = -1;
      } else if (v == 0xff) {
        key_pos = 0;
      } else if (key_pos >= 0 && key_pos < 5 && v == diag_key[key_pos]) {
        if (++key_pos == 5) diag |= MPI_DIAG_DRWE;
      } else {
        key_pos = -1;
      }
      return;
    case MPT_DIAGNOSTIC:
      if (!(diag & MPI_DIAG_DRWE)) return;
      if (v & MPI_DIAG_RESET_ADAPTER) {
        hard_reset();
        return;
      }
      // DRWE keeps its present value here; only the write sequence sets it.
      diag = (diag & MPI_DIAG_DRWE) | (v & ~(u32)MPI_DIAG_DRWE);
      return;
    case MPT_REQUEST_FIFO:
    case MPT_REQUEST_HI_PRI_FIFO:
      // Both FIFOs are served alike and at once, so any reply is already queued when this write
      // returns.
      request(v);
      return;
    case MPT_REPLY_FIFO:
      st.free_replies_posted++;
      if (free_count < 256) free_frames[(free_head + free_count++) % 256] = v;
      return;
    default:
      return;
  }
}

u32 window_address;
u32 pio_read(struct mpt_ioc *, u32 off) { return off == MPT_DIAG_RW_DATA && window_address == 0x3f000000u ? 0x1u : 0; }
void pio_write(struct mpt_ioc *, u32 off, u32 v) {
  if (off == MPT_DIAG_RW_ADDRESS) {
    window_address = v;
    if (v == 0x2000) st.reset_vector = 0;  // the reset register
    // Any other address starts a new image load and restarts the word count. The data words are
    // counted, not stored.
    if (v != 0x3f000000u && v != 0x2000) st.load_address = v, st.loaded_words = 0;
    return;
  }
  if (off != MPT_DIAG_RW_DATA) return;
  if (window_address == 0x2000) {
    st.reset_vector = v;
  } else if (window_address == 0x3f000000u) {
    // Bit 30 written at this address boots the chip: it becomes ready, which is how one left in
    // reset by download_boot gets going.
    if (v & 0x40000000u) st.boots++, st.ioc_state = MPI_IOC_STATE_READY;
  } else {
    st.loaded_words++;
  }
}

const struct mpt_reg_ops model_regs = {reg_read, reg_write, pio_read, pio_write};

} // namespace

state *model(void) { return &st; }

struct pci_dev *begin(u16 device) {
  // The registers and queues start afresh, but `st` is left alone: options set through model()
  // beforehand, such as pcix_cmd, apply to this run, and old counters carry over unless the caller
  // clears them.
  hs = {};
  int_status = 0;
  int_mask = 0xffffffffu;
  diag = 0;
  key_pos = -1;
  free_head = free_count = reply_head = reply_count = 0;
  INIT_WORK(&raise_work, raise_fn);
  fd = {};
  fake_pci_begin(&fk);
  struct fake_fn *fn = fake_fn_add(&fk, 0, (u8)PCI_DEVFN(5, 0), 0x1000, device, 0x010000, 0);
  if (!fn) return nullptr;
  fake_poke(fn, PCI_CLASS_REVISION, 1, 0x08);
  fake_poke(fn, 0x6a, 1, st.pcix_cmd);
  fake_set_wmask(fn, 0x68, 0x00ff0000u);
  if (fake_device_begin(&fd, fn)) return nullptr;
  fake_bar(fn, 0, 256, 1, IO_BASE);
  fake_bar(fn, 1, 0x10000, 0, MEM_BASE);
  // Has to be in place before the device is offered to the drivers, so that their first register
  // access reaches the model.
  mpt_attach_regs = &model_regs;
  if (!fake_pci_scan(&fk, 0, false)) return nullptr;
  pdev = fake_pci_dev(&fk, 0, (u8)PCI_DEVFN(5, 0));
  if (!pdev) return nullptr;
  pdev->irq = fd.irq;
  if (pci_claim_resource(pdev, 0) || pci_claim_resource(pdev, 1)) return nullptr;
  // Offered to the drivers: the parallel-SCSI driver binds.
  pci_bus_add_devices(fk.root);
  return pdev;
}

void end(void) {
  fake_pci_end(&fk);
  // raise_fn() uses `fd`, so a pending raise must finish before the fake device is taken down.
  flush_work(&raise_work);
  fake_device_end(&fd);
  mpt_attach_regs = &mpt_mmio_regs;
  pdev = nullptr;
}

// Queues a descriptor without scheduling an interrupt; the test calls raise() when it wants one.
void push_descriptor(u32 desc) {
  if (reply_count < 512) replies[(reply_head + reply_count++) % 512] = desc;
}

// Looks at the next frame an address reply would use without taking it; 0 means none is posted.
u32 first_reply_frame(void) { return free_count ? free_frames[free_head] : 0; }

// Writes a config reply straight into the driver's own frame and returns its descriptor without
// queueing it. With 128-byte frames, frame 2 lies 256 bytes in, which adds 128 to the shifted
// address. `frame` must be an index inside the driver's pool.
u32 forge_reply(struct mpt_ioc *ioc, int frame, u32 context) {
  u8 *f = ioc->reply_frames + frame * ioc->reply_sz;
  memset(f, 0, (size_t)ioc->reply_sz);
  f[2] = 5;
  f[3] = MPI_FUNCTION_CONFIG;
  memcpy(f + 8, &context, 4);
  return MPI_ADDRESS_REPLY_A_BIT | ((ioc->reply_frames_low_dma + (u32)(frame * ioc->reply_sz)) >> 1);
}

// Raises the interrupt directly, without the work item and without looking at int_mask.
void raise(void) { fake_device_raise(&fd); }

} // namespace mpt_model
