// Standard questions to a SCSI device, all through __scsi_execute: VPD
// pages (read on demand; pages 0x00, 0x80, 0x83 and 0x89 cached on the
// device), the identifier and port group of page 0x83, MODE SENSE and
// MODE SELECT in both sizes, TEST UNIT READY and REPORT SUPPORTED
// OPERATION CODES for one opcode.
#include "nolvo/scsi.h"

#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"

// First guess for a page's size, header included; scsi_get_vpd_buf asks again when the device
// reports more.
#define SCSI_VPD_PG_LEN 255

// Returns the full page length the device reports, header included, which may exceed len: length
// bytes 0x00 0x10 give 16 + 4 = 20 even if only 8 bytes were asked for. Callers must clamp before
// walking the buffer. The command has two length bytes, so len must not exceed 65535.
int scsi_vpd_read_page(struct scsi_device *sdev, unsigned char *buffer, u8 page, unsigned int len) {
  if (len < 4) return -EINVAL;
  unsigned char cmd[16] = {INQUIRY, 1, page, (u8)(len >> 8), (u8)len};
  memset(buffer, 0, len);
  int result = scsi_execute_req(sdev, cmd, DMA_FROM_DEVICE, buffer, len, nullptr, 30 * HZ, 3, nullptr);
  if (result) return -EIO;
  // The buffer was cleared beforehand, so for a page other than 0 an empty answer fails here too,
  // as does a device that returns a different page.
  if (buffer[1] != page) return -EIO;
  return ((buffer[2] << 8) | buffer[3]) + 4;
}

// Reads page 0 first, using the caller's buffer as scratch, to check that the device lists the
// wanted page. Returns 0 on success and not a length; the caller finds the length in the page
// header.
int scsi_get_vpd_page(struct scsi_device *sdev, u8 page, unsigned char *buf, int buf_len) {
  if (sdev->skip_vpd_pages) return -EINVAL;
  int result = scsi_vpd_read_page(sdev, buf, 0, buf_len);
  if (result < 4) return -EINVAL;
  if (page == 0) return 0;
  int end = result < buf_len ? result : buf_len;
  bool found = false;
  for (int i = 4; i < end; i++)
    if (buf[i] == page) found = true;
  // An absent page is refused only if the whole list fitted. With buf_len 8 and a list of 12 bytes
  // the page may be in the part that was cut off, so it is requested anyway.
  if (!found && result <= buf_len) return -EINVAL;
  result = scsi_vpd_read_page(sdev, buf, page, buf_len);
  return result < 0 ? -EINVAL : 0;
}

// A fresh copy of one page, grown to the length the device reports; null on error.
static struct scsi_vpd *scsi_get_vpd_buf(struct scsi_device *sdev, u8 page) {
  int len = SCSI_VPD_PG_LEN;
  // The first round asks for 255 bytes. If the device reports 600, the second allocates and asks
  // for 600; if it then reports still more, the function gives up with null.
  for (int round = 0; round < 2; round++) {
    auto *buf = (struct scsi_vpd *)kmalloc(sizeof(struct scsi_vpd) + len, GFP_KERNEL);
    if (!buf) return nullptr;
    int result = scsi_vpd_read_page(sdev, buf->data, page, len);
    if (result <= 0) {
      kfree(buf);
      return nullptr;
    }
    if (result > len) {
      len = result;
      kfree(buf);
      continue;
    }
    buf->len = result;
    return buf;
  }
  return nullptr;
}

// Runs once the readers that could still see the old page have left their RCU sections.
static void vpd_free_rcu(struct rcu_entry *head) { kfree(container_of(head, struct scsi_vpd, rcu)); }

// Replaces one cached page. The new copy is complete before it is published, and a failed read
// leaves the old one in place. The mutex orders writers; readers rely on RCU alone.
static void scsi_update_vpd_page(struct scsi_device *sdev, u8 page, struct scsi_vpd **slot) {
  struct scsi_vpd *vpd = scsi_get_vpd_buf(sdev, page);
  if (!vpd) return;
  mutex_lock(&sdev->inquiry_mutex);
  struct scsi_vpd *old = *slot;
  rcu_assign_pointer(*slot, vpd);
  mutex_unlock(&sdev->inquiry_mutex);
  if (old) call_rcu(&old->rcu, vpd_free_rcu);
}

// Rereads the cached pages that the device lists. try_vpd_pages overrides both the level test and
// skip_vpd_pages. Stored level 5 stands for ANSI 4, because the scan stores such levels one
// higher.
void scsi_refresh_vpd_pages(struct scsi_device *sdev) {
  if (!sdev->try_vpd_pages && (sdev->scsi_level < 5 || sdev->skip_vpd_pages)) return;
  // A private copy drives the loop, since case 0x00 replaces the cached page 0 during the walk.
  struct scsi_vpd *pg0 = scsi_get_vpd_buf(sdev, 0);
  if (!pg0) return;
  for (int i = 4; i < pg0->len; i++) {
    switch (pg0->data[i]) {
      case 0x00: scsi_update_vpd_page(sdev, 0x00, &sdev->vpd_pg0); break;
      case 0x80: scsi_update_vpd_page(sdev, 0x80, &sdev->vpd_pg80); break;
      case 0x83: scsi_update_vpd_page(sdev, 0x83, &sdev->vpd_pg83); break;
      case 0x89: scsi_update_vpd_page(sdev, 0x89, &sdev->vpd_pg89); break;
    }
  }
  kfree(pg0);
}

// Picks the best logical unit designator of page 0x83 and writes it as text, returning the text
// length without the terminating zero. Higher priority wins: an 8-byte NAA 5 name scores 5 and is
// replaced by a later 16-byte NAA 6 name, which scores 8; in the opposite order the NAA 6 name
// stays.
int scsi_vpd_lun_id(struct scsi_device *sdev, char *id, size_t id_len) {
  // 21 bytes hold "naa." or "eui.", 16 hex digits for 8 bytes, and the terminating zero. Longer
  // designators are cut to fit by scnprintf.
  if (id_len < 21) return -EINVAL;
  memset(id, 0, id_len);
  rcu_read_lock();
  struct scsi_vpd *pg = rcu_dereference(sdev->vpd_pg83);
  if (!pg) {
    rcu_read_unlock();
    return -ENXIO;
  }
  // The choice so far: its priority and its designator's length (the
  // lengths compared are the devices' designator lengths, not the texts).
  int id_size = -1, cur_prio = 0, cur_len = 0;
  const unsigned char *d = pg->data + 4;
  const unsigned char *end = pg->data + pg->len;
  // The first test makes the length byte d[3] readable, the second keeps the whole designator
  // inside the page.
  while (d + 4 <= end && d + 4 + d[3] <= end) {
    int type = d[1] & 0xf, len = d[3];
    const unsigned char *des = d + 4;
    // Association bits other than zero describe a port or target and not the logical unit. Empty
    // designators are skipped, so des[0] is readable below.
    if ((d[1] & 0x30) == 0 && len) {
      switch (type) {
        case 0x1:
          if (cur_prio <= 1 && len >= cur_len) {
            cur_prio = 1;
            cur_len = len;
            // Leaves room for the four characters "t10." and the terminating zero.
            int n = len < (int)id_len - 5 ? len : (int)id_len - 5;
            id_size = scnprintf(id, id_len, "t10.%*pE", n, des);
          }
          break;
        case 0x2: {
          int prio = len == 8 ? 3 : len == 12 ? 6 : len == 16 ? 7 : 0;
          if (prio && cur_prio <= prio) {
            cur_prio = prio;
            cur_len = len;
            id_size = scnprintf(id, id_len, "eui.%*phN", len, des);
          }
          break;
        }
        case 0x3: {
          int naa = des[0] >> 4;
          int prio = naa == 3 ? 1 : naa == 4 ? 4 : naa == 5 ? 5 : naa == 6 ? 8 : 0;
          if (prio && cur_prio <= prio && (len == 8 || len == 16)) {
            cur_prio = prio;
            cur_len = len;
            id_size = scnprintf(id, id_len, "naa.%*phN", len, des);
          }
          break;
        }
        case 0x8: {
          // A string longer than the output only counts as a last resort.
          int prio = (size_t)len > id_len ? 2 : 9;
          if (len >= cur_len && cur_prio <= prio) {
            cur_prio = prio;
            cur_len = len;
            id_size = (size_t)len < id_len ? len : (int)id_len - 1;
            memset(id, 0, id_len);
            memcpy(id, des, id_size);
          }
          break;
        }
      }
    }
    d += len + 4;
  }
  rcu_read_unlock();
  return id_size < 0 ? -EINVAL : id_size;
}

// Returns the target port group of page 0x83, or -EAGAIN if the page names none. *rel_id is
// written only if both the group and a relative port were found, so callers should preset it.
int scsi_vpd_tpg_id(struct scsi_device *sdev, int *rel_id) {
  rcu_read_lock();
  struct scsi_vpd *pg = rcu_dereference(sdev->vpd_pg83);
  if (!pg) {
    rcu_read_unlock();
    return -ENXIO;
  }
  int group_id = -1, rel_port = -1;
  const unsigned char *d = pg->data + 4;
  const unsigned char *end = pg->data + pg->len;
  // Eight bytes must remain because the values read are at offsets 6 and 7.
  while (d + 8 <= end) {
    switch (d[1] & 0xf) {
      case 0x4: rel_port = (d[6] << 8) | d[7]; break;
      case 0x5: group_id = (d[6] << 8) | d[7]; break;
    }
    d += d[3] + 4;
  }
  rcu_read_unlock();
  if (group_id >= 0 && rel_id && rel_port != -1) *rel_id = rel_port;
  return group_id >= 0 ? group_id : -EAGAIN;
}

// Reads a mode page in the size the device is set to use and decodes the header into data, which
// lets callers ignore the difference. buffer must hold at least 8 bytes for the 10-byte form and 4
// for the 6-byte one, as a smaller len is raised to that.
int scsi_mode_sense(struct scsi_device *sdev, int dbd, int modepage, unsigned char *buffer, int len, int timeout,
                    int retries, struct scsi_mode_data *data, struct scsi_sense_hdr *sshdr) {
  struct scsi_sense_hdr my_sshdr;
  if (!sshdr) sshdr = &my_sshdr;
  memset(data, 0, sizeof(*data));
retry:
  unsigned char cmd[12] = {};
  // set_dbd_for_ms forces the bit that asks the device to leave out block descriptors, whatever
  // dbd says.
  cmd[1] = sdev->set_dbd_for_ms ? 0x08 : (u8)(dbd & 0x18);
  cmd[2] = (u8)modepage;
  bool use10 = sdev->use_10_for_ms;
  int header_length;
  if (use10) {
    if (len < 8) len = 8;
    cmd[0] = MODE_SENSE_10;
    cmd[7] = (u8)(len >> 8);
    cmd[8] = (u8)len;
    header_length = 8;
  } else {
    if (len < 4) len = 4;
    if (len > 255) len = 255;  // all that byte 4 can ask for
    cmd[0] = MODE_SENSE;
    cmd[4] = (u8)len;
    header_length = 4;
  }
  memset(buffer, 0, len);
  int result = scsi_execute_req(sdev, cmd, DMA_FROM_DEVICE, buffer, len, sshdr, timeout, retries, nullptr);
  if (result < 0) return result;
  // A command that never reached the device (a host byte set) filled
  // nothing either, good status or not.
  if (!scsi_status_is_good(result) || host_byte(result)) {
    if (scsi_sense_valid(sshdr)) {
      if (use10 && sshdr->sense_key == ILLEGAL_REQUEST && sshdr->asc == 0x20 && sshdr->ascq == 0) {
        // Invalid opcode means the device lacks the 10-byte form. The flag stays cleared on the
        // device, so later mode commands start with the 6-byte form; this retry does not use up a
        // count.
        sdev->use_10_for_ms = false;
        goto retry;
      }
      if ((status_byte(result) & 0xfe) == SAM_STAT_CHECK_CONDITION && sshdr->sense_key == UNIT_ATTENTION &&
          retries-- > 0)
        goto retry;
    }
    return -EIO;
  }
  // Such an answer is treated as having no mode header: length is 13 and the other fields,
  // header_length included, stay 0.
  if (buffer[0] == 0x86 && buffer[1] == 0x0b && (modepage == 6 || modepage == 8)) {
    data->length = 13;
    return 0;
  }
  data->header_length = (u8)header_length;
  if (use10) {
    // The length field doesn't count its own bytes: two here, one in the short form, where a first
    // byte of 23 means 24 bytes in all.
    data->length = ((buffer[0] << 8) | buffer[1]) + 2;
    data->medium_type = buffer[2];
    data->device_specific = buffer[3];
    data->longlba = buffer[4] & 1;
    data->block_descriptor_length = (u16)((buffer[6] << 8) | buffer[7]);
  } else {
    data->length = buffer[0] + 1;
    data->medium_type = buffer[1];
    data->device_specific = buffer[2];
    data->block_descriptor_length = buffer[3];
  }
  return 0;
}

// Sends len bytes of mode data behind a header built from data, using a temporary copy because
// both must be contiguous. With len 24 the transfer is 32 bytes in the 10-byte form and 28 in the
// other. The result of the command is returned as it is.
int scsi_mode_select(struct scsi_device *sdev, int pf, int sp, int, unsigned char *buffer, int len, int timeout,
                     int retries, struct scsi_mode_data *data, struct scsi_sense_hdr *sshdr) {
  unsigned char cmd[10] = {};
  cmd[1] = (u8)((pf ? 0x10 : 0) | (sp ? 0x01 : 0));
  unsigned char *real;
  int total;
  if (sdev->use_10_for_ms) {
    // The parameter list length must carry header and data.
    if (len > 65535 - 8) return -EINVAL;
    total = len + 8;
    real = (unsigned char *)kzalloc(total, GFP_KERNEL);
    if (!real) return -ENOMEM;
    memcpy(real + 8, buffer, len);
    real[2] = data->medium_type;
    real[3] = data->device_specific;
    real[4] = data->longlba ? 0x01 : 0;
    real[6] = (u8)(data->block_descriptor_length >> 8);
    real[7] = (u8)data->block_descriptor_length;
    cmd[0] = MODE_SELECT_10;
    cmd[7] = (u8)(total >> 8);
    cmd[8] = (u8)total;
  } else {
    // The short header has one byte for each length and no long-LBA bit, so requests that need
    // more are refused, not truncated: len may be at most 251.
    if (len > 255 - 4 || data->block_descriptor_length > 255 || data->longlba) return -EINVAL;
    total = len + 4;
    real = (unsigned char *)kzalloc(total, GFP_KERNEL);
    if (!real) return -ENOMEM;
    memcpy(real + 4, buffer, len);
    real[1] = data->medium_type;
    real[2] = data->device_specific;
    real[3] = (u8)data->block_descriptor_length;
    cmd[0] = MODE_SELECT;
    cmd[4] = (u8)total;
  }
  int ret = scsi_execute_req(sdev, cmd, DMA_TO_DEVICE, real, total, sshdr, timeout, retries, nullptr);
  kfree(real);
  return ret;
}

int scsi_test_unit_ready(struct scsi_device *sdev, int timeout, int retries, struct scsi_sense_hdr *sshdr) {
  static const unsigned char cmd[6] = {TEST_UNIT_READY, 0, 0, 0, 0, 0};
  struct scsi_sense_hdr my;
  if (!sshdr) sshdr = &my;
  int result;
  // Each repetition after a unit attention uses one of the retries; none
  // are left at 0 (or -1), so a device that keeps reporting one is asked once.
  do {
    result = scsi_execute_req(sdev, cmd, DMA_NONE, nullptr, 0, sshdr, timeout, 1, nullptr);
    // A unit attention on a removable device may mean new media. The flag is recorded even if the
    // next repetition succeeds and overwrites the sense data.
    if (sdev->removable && scsi_sense_valid(sshdr) && sshdr->sense_key == UNIT_ATTENTION) sdev->changed = true;
  } while (scsi_sense_valid(sshdr) && sshdr->sense_key == UNIT_ATTENTION && retries-- > 0);
  return result;
}

// Returns 1 if the device reports the opcode as supported in the standard way, 0 if it doesn't,
// and -EINVAL if the question can't be asked. Stored level 6 stands for ANSI 5.
int scsi_report_opcode(struct scsi_device *sdev, unsigned char *buffer, unsigned int len, unsigned char opcode) {
  if (sdev->no_report_opcodes || sdev->scsi_level < 6) return -EINVAL;
  unsigned char cmd[16] = {MAINTENANCE_IN, MI_REPORT_SUPPORTED_OPERATION_CODES, 1, opcode, 0, 0,
                           (u8)(len >> 24),  (u8)(len >> 16), (u8)(len >> 8), (u8)len};
  memset(buffer, 0, len);
  struct scsi_sense_hdr sshdr;
  int result = scsi_execute_req(sdev, cmd, DMA_FROM_DEVICE, buffer, len, &sshdr, 30 * HZ, 3, nullptr);
  if (result && scsi_sense_valid(&sshdr) && sshdr.sense_key == ILLEGAL_REQUEST &&
      (sshdr.asc == 0x20 || sshdr.asc == 0x24) && sshdr.ascq == 0x00)
    return -EINVAL;
  // The buffer was cleared, so a failed command that delivered no data ends here as 0. buffer must
  // have at least two bytes.
  return (buffer[1] & 3) == 3 ? 1 : 0;
}
