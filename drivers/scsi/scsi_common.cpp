// The formats every SCSI layer shares: CDB lengths, sense data in fixed and
// descriptor form, the 8-byte LUN, peripheral type names, and the
// mid-layer's log lines (device and command prefixes, CDBs, results, sense).
#include "nolvo/scsi.h"

#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/gendisk.h"
#include "nolvo/jiffies.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"

// Decodes and builds the byte formats of SCSI commands, sense data and LUNs, and turns them into
// kernel log lines. scsi_normalize_sense reduces fixed and descriptor sense to one header, which
// the printing code reads. The sense setters follow the format already chosen in byte 0, as
// scsi_build_sense_buffer writes it. Log text is gathered piece by piece in a log_line and sent by
// emit; if its buffer cannot be allocated, the output is dropped and the caller carries on.
static const u8 cdb_group_size[8] = {6, 10, 10, 12, 16, 12, 10, 10};

// The top three opcode bits select the length: 0x28 >> 5 is 1, giving 10 bytes, and 0x88 >> 5 is
// 4, giving 16. A variable-length CDB counts the bytes after its first 8 in byte 7.
unsigned int scsi_command_size(const u8 *cdb) {
  if (cdb[0] == VARIABLE_LENGTH_CMD) return cdb[7] + 8u;
  return cdb_group_size[(cdb[0] >> 5) & 7];
}

// ---- sense data ---------------------------------------------------------------------------------------------------

bool scsi_normalize_sense(const u8 *sense, int len, struct scsi_sense_hdr *hdr) {
  // Cleared first, so that fields the data is too short to supply read as zero.
  memset(hdr, 0, sizeof(*hdr));
  if (!sense || len <= 0) return false;
  hdr->response_code = sense[0] & 0x7f;
  if ((sense[0] & 0x70) != 0x70) return false;
  if (hdr->response_code >= 0x72) {
    if (len > 1) hdr->sense_key = sense[1] & 0xf;
    if (len > 2) hdr->asc = sense[2];
    if (len > 3) hdr->ascq = sense[3];
    if (len > 7) hdr->additional_length = sense[7];
  } else {
    if (len > 2) hdr->sense_key = sense[2] & 0xf;
    if (len > 7) {
      // Byte 7 counts the bytes after the first 8, and data beyond that is ignored. With sense[7]
      // at 4 and len at 96, only 12 bytes count, so asc and ascq stay zero.
      int usable = sense[7] + 8;
      if (usable < len) len = usable;
      if (len > 12) hdr->asc = sense[12];
      if (len > 13) hdr->ascq = sense[13];
    }
  }
  return true;
}

bool scsi_command_normalize_sense(const struct scsi_command *cmd, struct scsi_sense_hdr *hdr) {
  return scsi_normalize_sense(cmd->sense_buffer, SCSI_SENSE_BUFFERSIZE, hdr);
}

// Searches descriptor-format sense and returns null for the fixed format. Each descriptor is a
// type byte, a length byte and that many more bytes, so a length of 0x0a moves on by 12. Both len
// and byte 7 bound the walk.
const u8 *scsi_sense_desc_find(const u8 *sense, int len, int type) {
  if (len <= 7 || !sense[7] || ((sense[0] & 0x7f) != 0x72 && (sense[0] & 0x7f) != 0x73)) return nullptr;
  int add_len = sense[7];
  int remaining = len - 8 < add_len ? len - 8 : add_len;
  const u8 *d = sense + 8;
  while (remaining > 1) {
    if (d[0] == type) return d;
    int step = d[1] + 2;
    remaining -= step;
    d += step;
  }
  return nullptr;
}

bool scsi_get_sense_info_fld(const u8 *sense, int len, u64 *info) {
  if (len < 7) return false;
  switch (sense[0] & 0x7f) {
    case 0x70:
    case 0x71:
      // Bit 7 of byte 0 says whether the information bytes hold a value; without it, info is left
      // untouched.
      if (!(sense[0] & 0x80)) return false;
      *info = ((u64)sense[3] << 24) | ((u64)sense[4] << 16) | ((u64)sense[5] << 8) | sense[6];
      return true;
    case 0x72:
    case 0x73: {
      const u8 *d = scsi_sense_desc_find(sense, len, 0);
      if (!d || d[1] != 0x0a) return false;
      u64 v = 0;
      for (int i = 4; i < 12; i++) v = (v << 8) | d[i];
      *info = v;
      return true;
    }
    default:
      return false;
  }
}

// Sets only the bytes shown and leaves the rest of buf as it was. There is no length argument, so
// buf needs at least 8 bytes for descriptor form and 14 for fixed form.
void scsi_build_sense_buffer(int desc, u8 *buf, u8 key, u8 asc, u8 ascq) {
  if (desc) {
    buf[0] = 0x72;
    buf[1] = key;
    buf[2] = asc;
    buf[3] = ascq;
    buf[7] = 0;
  } else {
    buf[0] = 0x70;
    buf[2] = key;
    buf[7] = 0xa;
    buf[12] = asc;
    buf[13] = ascq;
  }
}

// The descriptor of `type`, appended with `size` bytes when absent; null when it would not fit.
static u8 *desc_find_or_append(u8 *buf, int buf_len, int type, int size) {
  // Starting from byte 7 at 0, a 12-byte descriptor lands at offset 8 and byte 7 becomes 12. An
  // 8-byte one then lands at offset 20, which needs a buf_len of at least 28.
  int add_len = buf[7];
  u8 *d = (u8 *)scsi_sense_desc_find(buf, 8 + add_len, type);
  if (d) return d;
  if (8 + add_len + size > buf_len) return nullptr;
  d = buf + 8 + add_len;
  buf[7] = (u8)(add_len + size);
  return d;
}

int scsi_set_sense_information(u8 *buf, int buf_len, u64 info) {
  if ((buf[0] & 0x7f) == 0x72) {
    u8 *d = desc_find_or_append(buf, buf_len, 0, 12);
    if (!d) return -EINVAL;
    d[0] = 0;
    d[1] = 0x0a;
    d[2] = 0x80;
    d[3] = 0;
    for (int i = 0; i < 8; i++) d[4 + i] = (u8)(info >> (56 - 8 * i));
  } else if ((buf[0] & 0x7f) == 0x70) {
    // The fixed format has room for 32 bits. A larger value keeps its low four bytes but loses the
    // valid bit, so scsi_get_sense_info_fld reports no value for it.
    if (info <= 0xffffffffull) buf[0] |= 0x80;
    else buf[0] &= 0x7f;
    for (int i = 0; i < 4; i++) buf[3 + i] = (u8)(info >> (24 - 8 * i));
  }
  return 0;
}

int scsi_set_sense_field_pointer(u8 *buf, int buf_len, u16 fp, u8 bp, bool cd) {
  // A bp above 7 means that no bit is named, so flag 0x08 is left out: with cd set, bp 3 gives
  // 0xcb and bp 8 gives 0xc0.
  u8 flags = 0x80 | (cd ? 0x40 : 0) | (bp < 8 ? (0x08 | bp) : 0);
  if ((buf[0] & 0x7f) == 0x72) {
    u8 *d = desc_find_or_append(buf, buf_len, 2, 8);
    if (!d) return -EINVAL;
    d[0] = 2;
    d[1] = 6;
    d[4] = flags;
    d[5] = (u8)(fp >> 8);
    d[6] = (u8)fp;
  } else if ((buf[0] & 0x7f) == 0x70) {
    if (buf[7] < 18) buf[7] = 18;
    buf[15] = flags;
    buf[16] = (u8)(fp >> 8);
    buf[17] = (u8)fp;
  }
  return 0;
}

// ---- LUNs and types --------------------------------------------------------------------------------------------------

u64 scsilun_to_int(const struct scsi_lun *lun) {
  u64 v = 0;
  // Each byte pair is big-endian, but the first pair lands in the lowest 16 bits, so bytes 00 05
  // 00 01 followed by zeros give 0x10005. int_to_scsilun is the exact inverse.
  for (int i = 0; i < 8; i += 2) v |= (u64)((lun->scsi_lun[i] << 8) | lun->scsi_lun[i + 1]) << (i * 8);
  return v;
}

void int_to_scsilun(u64 lun, struct scsi_lun *out) {
  memset(out->scsi_lun, 0, sizeof(out->scsi_lun));
  for (int i = 0; i < 8; i += 2) {
    out->scsi_lun[i] = (u8)(lun >> 8);
    out->scsi_lun[i + 1] = (u8)lun;
    lun >>= 16;
  }
}

// Indexed by peripheral type. Names are padded to 17 characters, and the fallback strings in
// scsi_device_type keep the same width, so printed columns line up.
static const char *const device_type_names[] = {
    "Direct-Access    ", "Sequential-Access", "Printer          ", "Processor        ",
    "WORM             ", "CD-ROM           ", "Scanner          ", "Optical Device   ",
    "Medium Changer   ", "Communications   ", "ASC IT8          ", "ASC IT8          ",
    "RAID             ", "Enclosure        ", "Direct-Access-RBC", "Optical card     ",
    "Bridge controller", "Object storage   ", "Automation/Drive ", "Security Manager ",
    "Direct-Access-ZBC",
};

const char *scsi_device_type(unsigned int type) {
  if (type == 0x1e) return "Well-known LUN   ";
  if (type == 0x1f) return "No Device        ";
  if (type >= ARRAY_SIZE(device_type_names)) return "Unknown          ";
  return device_type_names[type];
}

// ---- logging -------------------------------------------------------------------------------------------------------------

#define SCSI_LOG_BUFSIZE 128

namespace {

// One log line being built in a 128-byte buffer; overflowing warns and keeps what fits.
struct log_line {
  char *buf = nullptr;
  size_t off = 0;
  log_line() { buf = (char *)kmalloc(SCSI_LOG_BUFSIZE, GFP_ATOMIC); }
  ~log_line() { kfree(buf); }
  log_line(const log_line &) = delete;
  void vadd(const char *fmt, va_list ap) {
    if (!buf || off >= SCSI_LOG_BUFSIZE) return;
    int n = vsnprintf(buf + off, SCSI_LOG_BUFSIZE - off, fmt, ap);
    // vsnprintf returns the length the full text would need, so a sum that reaches the buffer size
    // means truncation. off is then pinned to 127, the terminating null, and later adds leave the
    // text as it is.
    if (WARN_ON(off + (size_t)n >= SCSI_LOG_BUFSIZE)) off = SCSI_LOG_BUFSIZE - 1;
    else off += n;
  }
  void add(const char *fmt, ...) __printf(2, 3) {
    va_list ap;
    va_start(ap, fmt);
    vadd(fmt, ap);
    va_end(ap);
  }
};

const char *cmd_disk_name(struct scsi_command *cmd) {
  struct request *rq = scsi_cmd_to_rq(cmd);
  return rq->disk ? rq->disk->name : nullptr;
}

void command_prefix(log_line &l, struct scsi_command *cmd) {
  const char *name = cmd_disk_name(cmd);
  if (name) l.add("[%s] ", name);
  struct request *rq = scsi_cmd_to_rq(cmd);
  if (rq->tag >= 0) l.add("tag#%d ", rq->tag);
}

void emit(const char *level, const struct device *dev, log_line &l) {
  if (l.buf) dev_printk(level, dev, "%s", l.buf);
}

bool is_service_action(u8 op) {
  switch (op) {
    case 0x5e: case 0x5f: case 0x83: case 0x84: case 0x9d: case 0x9e: case 0x9f: case 0xa3: case 0xa4:
    case 0xa9: case 0xab:
      return true;
    default:
      return false;
  }
}

int opcode_name(char *buf, size_t len, const u8 *cdb) {
  u8 op = cdb[0];
  if (op == VARIABLE_LENGTH_CMD) {
    // The service action sits in bytes 8 and 9, which exist only if byte 7 counts at least two
    // more bytes.
    if (cdb[7] < 2) return scnprintf(buf, len, "short variable length command, len=%d", cdb[7] + 8);
    return scnprintf(buf, len, "opcode=0x%x, sa=0x%x", op, (cdb[8] << 8) | cdb[9]);
  }
  if (is_service_action(op)) return scnprintf(buf, len, "opcode=0x%x, sa=0x%x", op, cdb[1] & 0x1f);
  const char *suffix = (op >= 0x60 && op <= 0x7d) ? " (reserved)" : (op >= 0xc0 ? " (vendor)" : "");
  return scnprintf(buf, len, "opcode=0x%x%s", op, suffix);
}

} // namespace

void sdev_prefix_printk(const char *level, const struct scsi_device *sdev, const char *name, const char *fmt, ...) {
  log_line l;
  if (!l.buf) return;
  if (name) l.add("[%s] ", name);
  va_list ap;
  va_start(ap, fmt);
  l.vadd(fmt, ap);
  va_end(ap);
  emit(level, &sdev->sdev_gendev, l);
}

void scmd_printk(const char *level, struct scsi_command *cmd, const char *fmt, ...) {
  if (!cmd->cmnd) return;
  log_line l;
  if (!l.buf) return;
  command_prefix(l, cmd);
  va_list ap;
  va_start(ap, fmt);
  l.vadd(fmt, ap);
  va_end(ap);
  emit(level, &cmd->device->sdev_gendev, l);
}

size_t __scsi_format_command(char *buf, size_t len, const unsigned char *cdb, size_t cdb_len) {
  size_t off = opcode_name(buf, len, cdb);
  size_t cdb_size = scsi_command_size(cdb);
  // Limits the dump to the length the CDB itself implies: 16 bytes passed with opcode 0x28 print
  // as 10.
  if (cdb_len > cdb_size) cdb_len = cdb_size;
  for (size_t i = 0; i < cdb_len && len - off >= 3; i++)
    off += scnprintf(buf + off, len - off, " %02x", cdb[i]);
  return off;
}

void scsi_print_command(struct scsi_command *cmd) {
  if (!cmd->cmnd) return;
  log_line l;
  if (!l.buf) return;
  command_prefix(l, cmd);
  char name[48];
  opcode_name(name, sizeof(name), cmd->cmnd);
  l.add("CDB: %s", name);
  // At three characters a byte, a longer CDB would crowd the 128-byte buffer, so it is split into
  // rows of 16. A 32-byte CDB gives three log lines: the name, then rows labelled CDB[00] and
  // CDB[10].
  if (cmd->cmd_len <= 16) {
    for (unsigned int i = 0; i < cmd->cmd_len; i++) l.add(" %02x", cmd->cmnd[i]);
    emit(KERN_INFO, &cmd->device->sdev_gendev, l);
    return;
  }
  emit(KERN_INFO, &cmd->device->sdev_gendev, l);
  for (unsigned int k = 0; k < cmd->cmd_len; k += 16) {
    log_line row;
    if (!row.buf) return;
    command_prefix(row, cmd);
    row.add("CDB[%02x]:", k);
    for (unsigned int i = k; i < k + 16 && i < cmd->cmd_len; i++) row.add(" %02x", cmd->cmnd[i]);
    emit(KERN_INFO, &cmd->device->sdev_gendev, row);
  }
}

void scsi_print_result(struct scsi_command *cmd, const char *msg, int disposition) {
  log_line l;
  if (!l.buf) return;
  command_prefix(l, cmd);
  if (msg) l.add("%s: ", msg);
  l.add("UNKNOWN(0x%02x) ", disposition);
  l.add("Result: ");
  l.add("hostbyte=0x%02x ", host_byte(cmd->result));
  l.add("driverbyte=0x%02x ", driver_byte(cmd->result));
  l.add("cmd_age=%lus", (jiffies - cmd->jiffies_at_alloc) / HZ);
  emit(KERN_INFO, &cmd->device->sdev_gendev, l);
}

static void print_sense_lines(const struct scsi_device *sdev, const char *name, int tag,
                              const struct scsi_sense_hdr *h) {
  log_line a;
  if (!a.buf) return;
  if (name) a.add("[%s] ", name);
  if (tag >= 0) a.add("tag#%d ", tag);
  a.add("Sense Key : ");
  a.add("0x%x ", h->sense_key);
  a.add("%s", scsi_sense_is_deferred(h) ? "[deferred] " : "[current] ");
  if (h->response_code >= 0x72) a.add("[descriptor] ");
  emit(KERN_INFO, &sdev->sdev_gendev, a);
  // The second line repeats the name and tag so that the pair can be matched when output from
  // several commands is interleaved.
  log_line b;
  if (!b.buf) return;
  if (name) b.add("[%s] ", name);
  if (tag >= 0) b.add("tag#%d ", tag);
  if (h->asc >= 0x80) b.add("<<vendor>>");
  b.add("ASC=0x%x ", h->asc);
  if (h->ascq >= 0x80) b.add("<<vendor>>");
  b.add("ASCQ=0x%x ", h->ascq);
  emit(KERN_INFO, &sdev->sdev_gendev, b);
}

static void print_sense_any(const struct scsi_device *sdev, const char *name, int tag, const u8 *sense, int len) {
  struct scsi_sense_hdr h;
  if (scsi_normalize_sense(sense, len, &h)) {
    print_sense_lines(sdev, name, tag, &h);
    return;
  }
  // Sense that does not decode is dumped raw, 16 bytes to a row; 40 bytes would give rows of 16,
  // 16 and 8.
  for (int i = 0; i < len; i += 16) {
    log_line l;
    if (!l.buf) return;
    if (name) l.add("[%s] ", name);
    if (tag >= 0) l.add("tag#%d ", tag);
    for (int k = i; k < i + 16 && k < len; k++) l.add("%02x ", sense[k]);
    emit(KERN_INFO, &sdev->sdev_gendev, l);
  }
}

// The tag of -1 stands for no command, so no tag is printed.
void scsi_print_sense_hdr(const struct scsi_device *sdev, const char *name, const struct scsi_sense_hdr *sshdr) {
  print_sense_lines(sdev, name, -1, sshdr);
}

void __scsi_print_sense(const struct scsi_device *sdev, const char *name, const unsigned char *sense, int len) {
  print_sense_any(sdev, name, -1, sense, len);
}

void scsi_print_sense(struct scsi_command *cmd) {
  print_sense_any(cmd->device, cmd_disk_name(cmd), scsi_cmd_to_rq(cmd)->tag, cmd->sense_buffer,
                  SCSI_SENSE_BUFFERSIZE);
}
