// SCSI ioctls of upper drivers' block devices (identification, door
// locks, a few direct commands, resets, the host driver's own requests)
// and the BIOS-style cylinder/head/sector geometry disks are given,
// taken from the partition table when it shows one.
#include "nolvo/blk_ioctl.h"
#include "nolvo/capability.h"
#include "nolvo/bdev.h"
#include "nolvo/err.h"
#include "nolvo/blk_scsi_ioctl.h"
#include "nolvo/errno.h"
#include "nolvo/fs.h"
#include "nolvo/highmem.h"
#include "nolvo/pagemap.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/scsi.h"
#include "nolvo/scsi_ioctl.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"

// ---- internal commands ---------------------------------------------------------------------------------------------

int ioctl_internal_command(struct scsi_device *sdev, const unsigned char *cmd, int timeout, int retries) {
  struct scsi_sense_hdr sshdr;
  memset(&sshdr, 0, sizeof(sshdr));
  int result = scsi_execute_req(sdev, cmd, DMA_NONE, nullptr, 0, &sshdr, timeout, retries, nullptr);
  if (driver_byte(result) == DRIVER_SENSE && scsi_sense_valid(&sshdr)) {
    switch (sshdr.sense_key) {
      case ILLEGAL_REQUEST:
        // The device has refused the door lock command, so scsi_set_medium_removal stops sending
        // it from now on. This call still returns the failing result; later ones return 0 at once.
        if (cmd[0] == ALLOW_MEDIUM_REMOVAL) sdev->lockable = false;
        else
          sdev_printk(KERN_INFO, sdev, "ioctl_internal_command: ILLEGAL REQUEST asc=0x%x ascq=0x%x\n", sshdr.asc,
                      sshdr.ascq);
        break;
      case NOT_READY:
        if (sdev->removable) break;  // the medium is out: said without a message
        goto report;
      case UNIT_ATTENTION:
        if (sdev->removable) {
          // Sense from a removable device that its state changed, perhaps a new medium, is
          // recorded in the changed flag and not treated as a failure: result becomes 0, so the
          // caller carries on as after a success.
          sdev->changed = true;
          result = 0;
          break;
        }
        goto report;
      default:
      report:
        sdev_printk(KERN_INFO, sdev, "ioctl_internal_command return code = %x\n", result);
        scsi_print_sense_hdr(sdev, nullptr, &sshdr);
        break;
    }
  }
  return result;
}

// A return of 0 can also mean that nothing was sent, because the device is not removable or not
// lockable. The locked field follows the requested state only after a result of 0, and keeps its
// old value after an error.
int scsi_set_medium_removal(struct scsi_device *sdev, char state) {
  if (!sdev->removable || !sdev->lockable) return 0;
  unsigned char cmd[6] = {ALLOW_MEDIUM_REMOVAL, 0, 0, 0, (unsigned char)state, 0};
  int ret = ioctl_internal_command(sdev, cmd, IOCTL_NORMAL_TIMEOUT, SCSI_IOCTL_RETRIES);
  if (ret == 0) sdev->locked = state == SCSI_REMOVAL_PREVENT;
  return ret;
}

// ---- the ioctl -------------------------------------------------------------------------------------------------------------

namespace {

int get_idlun(struct scsi_device *sdev, void __user *arg) {
  struct scsi_idlun v;
  // Packs four numbers into one word, a byte each, with higher bits cut off: id 5, lun 1, channel
  // 0 on host 2 gives 0x02000105.
  v.dev_id = (sdev->id & 0xff) | ((u32)(sdev->lun & 0xff) << 8) | ((sdev->channel & 0xff) << 16) |
             ((sdev->host->host_no & 0xff) << 24);
  v.host_unique_id = sdev->host->unique_id;
  return _copy_to_user(arg, &v, sizeof(v)) ? -EFAULT : 0;
}

// The buffer serves both ways: its first word gives the room available, and the text then
// overwrites it from the same address. Success is 1, not 0, and so is the case with no buffer or
// no text.
int probe_host(struct scsi_host *host, void __user *buffer) {
  if (!buffer) return 1;
  u32 len;
  if (_copy_from_user(&len, buffer, sizeof(len))) return -EFAULT;
  const char *text = host->hostt->info ? host->hostt->info(host) : host->hostt->name;
  if (!text) return 1;
  size_t n = strlen(text) + 1;
  // The count includes the terminator, so a text cut to fit arrives without one.
  if (n > len) n = len;
  if (_copy_to_user(buffer, text, n)) return -EFAULT;
  return 1;
}

int get_pci_name(struct scsi_device *sdev, void __user *arg) {
  struct device *parent = sdev->host->shost_gendev.parent;
  if (!parent) return -ENXIO;
  // The name's own bytes, at most 20 of them, and no terminator.
  const char *name = dev_name(parent);
  size_t n = strlen(name);
  if (n > 20) n = 20;
  return _copy_to_user(arg, name, n) ? -EFAULT : 0;
}

} // namespace

int scsi_ioctl(struct scsi_device *sdev, unsigned int cmd, void __user *arg) {
  if (cmd >= 1 && cmd <= 6)
    pr_warn("program %s is using a deprecated SCSI ioctl, please convert it to SG_IO\n", current_task->comm);
  switch (cmd) {
    case SCSI_IOCTL_SEND_COMMAND:
      if (!capable(CAP_SYS_ADMIN) || !capable(CAP_SYS_RAWIO)) return -EACCES;
      return sg_scsi_ioctl(sdev->request_queue, nullptr, 0, arg);
    case SCSI_IOCTL_TEST_UNIT_READY:
      return scsi_test_unit_ready(sdev, IOCTL_NORMAL_TIMEOUT, SCSI_IOCTL_RETRIES, nullptr);
    case SCSI_IOCTL_START_UNIT:
    case SCSI_IOCTL_STOP_UNIT: {
      // Byte 4 carries the start bit: 1 spins the unit up, 0 stops it.
      unsigned char c[6] = {START_STOP, 0, 0, 0, (unsigned char)(cmd == SCSI_IOCTL_START_UNIT), 0};
      return ioctl_internal_command(sdev, c, START_STOP_TIMEOUT, SCSI_IOCTL_RETRIES);
    }
    case SCSI_IOCTL_DOORLOCK: return scsi_set_medium_removal(sdev, SCSI_REMOVAL_PREVENT);
    case SCSI_IOCTL_DOORUNLOCK: return scsi_set_medium_removal(sdev, SCSI_REMOVAL_ALLOW);
    case SCSI_IOCTL_GET_IDLUN: return get_idlun(sdev, arg);
    case SCSI_IOCTL_PROBE_HOST: return probe_host(sdev->host, arg);
    case SCSI_IOCTL_GET_BUS_NUMBER: {
      int v = (int)sdev->host->host_no;
      return _copy_to_user(arg, &v, sizeof(v)) ? -EFAULT : 0;
    }
    case SCSI_IOCTL_GET_PCI: return get_pci_name(sdev, arg);
    case SG_SCSI_RESET:
      // The user's word is read once, by the reset itself.
      return scsi_ioctl_reset(sdev, (int *)arg);
    default:
      // Numbers not handled above go to the host driver, whose return value is passed on
      // unchanged.
      if (sdev->host->hostt->ioctl) return sdev->host->hostt->ioctl(sdev, cmd, arg);
      return -EINVAL;
  }
}

int scsi_ioctl_block_when_processing_errors(struct scsi_device *sdev, int cmd, bool ndelay) {
  // A reset on a non-blocking descriptor must not sleep, so it gets -EAGAIN while the host is
  // recovering. Other requests wait for recovery to end, and fail with -ENODEV if the device did
  // not come back online.
  if (cmd == SG_SCSI_RESET && ndelay) {
    if (scsi_host_in_recovery(sdev->host)) return -EAGAIN;
    return 0;
  }
  if (!scsi_block_when_processing_errors(sdev)) return -ENODEV;
  return 0;
}

// ---- BIOS geometry --------------------------------------------------------------------------------------------------------

unsigned char *scsi_bios_ptable(struct bdev *bdev) {
  // The table sits at the start of the whole disk, so a partition is first traced back to its
  // disk.
  struct bdev *whole = bdev->bd_whole ? bdev->bd_whole : bdev;
  if (!whole->bd_host_inode) return nullptr;
  struct page *page = read_cache_page_gfp(whole->bd_host_inode->i_mapping, 0, GFP_KERNEL);
  if (IS_ERR_OR_NULL(page)) return nullptr;
  // 66 bytes are four 16-byte entries plus the two signature bytes, which end exactly at 512
  // (0x1be + 66). The copy outlives the page reference, and the caller must kfree it.
  auto *res = (unsigned char *)kmalloc(66, GFP_KERNEL);
  if (res) {
    void *addr = kmap(page);
    memcpy(res, (u8 *)addr + 0x1be, 66);
    kunmap(page);
  }
  put_page(page);
  return res;
}

// Derives heads and sectors from where a partition ends, trusting them only if the entry's
// cylinder/head/sector end agrees with its linear end. geom is written only on success, so a
// caller can fall back after false.
bool scsi_partsize_table(const unsigned char *table, u64 capacity, int geom[3]) {
  if (table[64] != 0x55 || table[65] != 0xaa) return false;
  const unsigned char *largest = nullptr;
  int largest_cyl = -1;
  for (int i = 0; i < 4; i++) {
    const unsigned char *p = table + 16 * i;
    if (!p[4]) continue;  // no partition type: an empty slot
    // The start cylinder has ten bits, the top two stored in bits 6 and 7 of the sector byte: 0xc1
    // and 0xff give 1023. On a tie the earlier entry stays chosen.
    int cyl = p[3] | ((p[2] & 0xc0) << 2);
    if (cyl > largest_cyl) {
      largest_cyl = cyl;
      largest = p;
    }
  }
  if (!largest) return false;
  unsigned int end_sector = largest[6] & 0x3f;
  // Sectors count from 1, so 0 is no valid end; it would also make track 0 and the division for
  // geom[2] fail.
  if (!end_sector) return false;
  unsigned int end_head = largest[5];
  unsigned int end_cyl = largest[7] | ((largest[6] & 0xc0) << 2);
  // Assumes the partition ends on the last sector of a cylinder. With end cylinder 0, head 254 and
  // sector 63 this is 1 * 255 * 63 = 16065, which matches a start of 63 and a count of 16002.
  u64 physical_end = (u64)(end_cyl + 1) * (end_head + 1) * end_sector;
  u32 start = largest[8] | (largest[9] << 8) | (largest[10] << 16) | ((u32)largest[11] << 24);
  u32 count = largest[12] | (largest[13] << 8) | (largest[14] << 16) | ((u32)largest[15] << 24);
  u64 logical_end = (u64)start + count;
  u64 track = (u64)(end_head + 1) * end_sector;
  bool ok = logical_end == physical_end;
  // Cylinder 1023 is the highest the field can hold, so a partition reaching further is checked by
  // its linear end alone, which must be a whole number of cylinders. With a track of 16065, an end
  // of 32130000 passes as 2000 cylinders. The comparison with track keeps the unsigned subtraction
  // from wrapping.
  if (!ok && end_cyl == 1023 && logical_end >= track)
    ok = logical_end == ((logical_end - track) / (end_head + 1) / end_sector + 1) * track;
  if (!ok) return false;
  geom[0] = (int)(end_head + 1);
  geom[1] = (int)end_sector;
  geom[2] = (int)(capacity / track);
  return true;
}

bool scsi_partsize(struct bdev *bdev, u64 capacity, int geom[3]) {
  unsigned char *table = scsi_bios_ptable(bdev);
  if (!table) return false;
  bool ok = scsi_partsize_table(table, capacity, geom);
  kfree(table);
  return ok;
}

void scsicam_geometry(u64 capacity, int geom[3]) {
  unsigned long heads = 0, sectors = 0, cylinders = 0;
  bool failed = capacity >= (1ull << 32);
  if (!failed) {
    u32 cap = (u32)capacity;
    // Aims at no more than 1024 cylinders of 62 sectors, rounding heads up, then sectors. For
    // 1000000 sectors: 16 heads, 62 sectors and 1000000 / 992 = 1008 cylinders.
    heads = cap / (1024 * 62);
    if (cap % (1024 * 62) == 0) {  // an empty disk too: 0 heads, never a division by 0 below
      sectors = 62;
      cylinders = 1024;
    } else {
      heads++;
      sectors = cap / (1024 * heads);
      if (cap % (1024 * heads)) sectors++;
      cylinders = cap / (heads * sectors);
    }
    failed = cylinders == 0 || heads > 255 || sectors > 63;
  }
  if (failed) {
    // Uses 64 * 32 = 2048 sectors per cylinder while the cylinder count stays within 65534, and
    // 255 * 63 beyond that. 20000000 sectors would need 316 heads above, so they end up here as
    // 64/32 with 9765 cylinders.
    if ((capacity >> 11) <= 65534) heads = 64, sectors = 32;
    else heads = 255, sectors = 63;
    // Caps the cylinders at 65535, so a very large disk gets a geometry that covers less than its
    // capacity.
    if (capacity > 65535ull * 63 * 255) cylinders = 65535;
    else cylinders = (unsigned long)(capacity / (heads * sectors));
  }
  geom[0] = (int)heads;
  geom[1] = (int)sectors;
  geom[2] = (int)cylinders;
}

int scsicam_bios_param(struct bdev *bdev, u64 capacity, int geom[3]) {
  // The disk's own table wins, to agree with whatever partitioned it; without a device or a
  // consistent table the geometry comes from capacity alone. The return is 0 either way.
  if (bdev && scsi_partsize(bdev, capacity, geom)) return 0;
  scsicam_geometry(capacity, geom);
  return 0;
}
