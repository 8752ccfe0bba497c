// The legacy disk ioctls of ATA devices behind their SCSI hosts (32-bit
// I/O, IDENTIFY data, drive commands and tasks by ATA pass-through), queue
// depth, BIOS geometry, native capacity, user scans, and the sysfs
// attributes drivers put on their SCSI hosts and devices.
#include "nolvo/ata.h"
#include "nolvo/capability.h"
#include "nolvo/completion.h"
#include "nolvo/jiffies.h"
#include "nolvo/kstrtox.h"
#include "nolvo/printk.h"
#include "nolvo/scsi.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"
#include "nolvo/uaccess.h"

namespace {

// Ioctl numbers that ata_sas_scsi_ioctl dispatches on. The two drive ioctls are rebuilt as ATA
// PASS-THROUGH(16) commands and share run_passthrough; the others are answered from the port or
// device state.
constexpr unsigned int HDIO_GET_32BIT = 0x309;
constexpr unsigned int HDIO_GET_IDENTITY = 0x30d;
constexpr unsigned int HDIO_DRIVE_TASK = 0x31e;
constexpr unsigned int HDIO_DRIVE_CMD = 0x31f;
constexpr unsigned int HDIO_SET_32BIT = 0x324;
constexpr u8 ATA_16 = 0x85;
constexpr u8 ATA_CMD_SMART = 0xb0;
constexpr int DRIVE_TIMEOUT = 10 * HZ;
constexpr int DRIVE_RETRIES = 5;

// Byte offsets are twice the word numbers: the string from word 27 lands at byte 54, word 23 at 46
// and word 10 at 20. The strings are rewritten in a copy, so dev->id stays as the device sent it.
int get_identity(struct ata_device *dev, void __user *arg) {
  if (!dev)
    return -ENOMSG;
  u8 buf[ATA_SECT_SIZE];
  memcpy(buf, dev->id, sizeof(buf));
  // The text fields in reading order, as the old IDE driver gave them.
  ata_id_string(dev->id, buf + 54, 27, 40);
  ata_id_string(dev->id, buf + 46, 23, 8);
  ata_id_string(dev->id, buf + 20, 10, 20);
  return _copy_to_user(arg, buf, sizeof(buf)) ? -EFAULT : 0;
}

// Runs an ATA PASS-THROUGH(16) command: 0, -EIO when it failed, or -ENOMEM.
// When the sense holds an ATA descriptor, the registers it returns go to
// `regs` (status, error, count, LBA low, mid, high; the first `nregs`) and
// *got_regs is set, whether the command failed or not.
int run_passthrough(struct scsi_device *sdev, const u8 *cdb, int dir, void *buf, unsigned int len, u8 *regs,
                    unsigned int nregs, bool *got_regs) {
  *got_regs = false;
  u8 *sense = static_cast<u8 *>(kzalloc(SCSI_SENSE_BUFFERSIZE, GFP_KERNEL));
  if (!sense)
    return -ENOMEM;
  struct scsi_sense_hdr sshdr = {};
  int result = __scsi_execute(sdev, cdb, dir, buf, len, sense, &sshdr, DRIVE_TIMEOUT, DRIVE_RETRIES, 0, 0, nullptr);
  if (driver_byte(result) == DRIVER_SENSE || (status_byte(result) == SAM_STAT_CHECK_CONDITION)) {
    // "ATA pass-through information available" is the answer, not an error.
    if (scsi_sense_valid(&sshdr) && sshdr.sense_key == 0x01 && sshdr.asc == 0 && sshdr.ascq == 0x1d)
      result &= ~0xff;
    // 0x72 marks descriptor-format sense, whose first descriptor starts at byte 8; type 0x09 is
    // the ATA status return. Sense in another layout leaves *got_regs false and regs untouched.
    if (sense[0] == 0x72 && sense[8] == 0x09) {
      const u8 *desc = sense + 8;
      const u8 vals[6] = {desc[13], desc[3], desc[5], desc[7], desc[9], desc[11]};
      // At most nregs bytes are written: drive_cmd passes 3 and drive_task 6, so the last byte of
      // each caller's args goes back as it was sent.
      memcpy(regs, vals, nregs < sizeof(vals) ? nregs : sizeof(vals));
      *got_regs = true;
    }
    // For the informational sense the status byte is already cleared, so dropping the driver byte
    // leaves 0 and the command counts as a success. Other sense keeps its check condition in the
    // low byte and becomes -EIO.
    result &= 0x00ffffff;  // the sense is read; what is left is an error
  }
  kfree(sense);
  return result ? -EIO : 0;
}

// The user buffer starts with four bytes: command, count (LBA low for SMART), feature and sector
// count, with room for the data after them. With args[3] = 1 the caller needs 4 + 512 = 516 bytes.
int drive_cmd(struct scsi_device *sdev, void __user *arg) {
  if (!arg)
    return -EINVAL;
  u8 args[4];
  if (_copy_from_user(args, arg, sizeof(args)))
    return -EFAULT;
  u8 cdb[16] = {ATA_16};
  unsigned int n = args[3];
  u8 *buf = nullptr;
  int dir = DMA_NONE;
  if (n) {
    // The count is one byte, so this is at most 255 sectors, or 130560 bytes. Zeroing keeps old
    // kernel memory from reaching the user after a short transfer.
    buf = static_cast<u8 *>(kzalloc(n * ATA_SECT_SIZE, GFP_KERNEL));
    if (!buf)
      return -ENOMEM;
    cdb[1] = 0x08;  // PIO data-in
    cdb[2] = 0x0e;  // from the device, in sectors, count in the count field
    dir = DMA_FROM_DEVICE;
  } else {
    cdb[1] = 0x06;  // non-data
    cdb[2] = 0x20;  // always answer with the registers
  }
  cdb[4] = args[2];
  // SMART takes its count from args[3] and puts args[1] in LBA low, with the fixed signature it
  // requires in LBA mid and high. Other commands send args[1] as the count, while args[3] alone
  // sizes the buffer.
  if (args[0] == ATA_CMD_SMART) {
    cdb[6] = args[3];
    cdb[8] = args[1];
    cdb[10] = 0x4f;
    cdb[12] = 0xc2;
  } else {
    cdb[6] = args[1];
  }
  cdb[14] = args[0];
  bool got_regs;
  // This may overwrite the first three args bytes with status, error and count. The cdb is already
  // built and n holds its own copy of the length, so neither is affected.
  int rc = run_passthrough(sdev, cdb, dir, buf, n * ATA_SECT_SIZE, args, 3, &got_regs);
  // The registers go back also when the command failed: they say why.
  if (got_regs && _copy_to_user(arg, args, sizeof(args)) && !rc)
    rc = -EFAULT;
  if (!rc && n && _copy_to_user(static_cast<u8 __user *>(arg) + 4, buf, n * ATA_SECT_SIZE))
    rc = -EFAULT;
  kfree(buf);
  return rc;
}

// Takes seven bytes: command, feature, count, LBA low, mid, high and device. No data moves, so the
// answer is the registers, which replace the first six bytes in the order status, error, count and
// LBA.
int drive_task(struct scsi_device *sdev, void __user *arg) {
  if (!arg)
    return -EINVAL;
  u8 args[7];
  if (_copy_from_user(args, arg, sizeof(args)))
    return -EFAULT;
  u8 cdb[16] = {ATA_16, 0x06, 0x20};
  cdb[4] = args[1];
  cdb[6] = args[2];
  cdb[8] = args[3];
  cdb[10] = args[4];
  cdb[12] = args[5];
  // The mask keeps bits 0 to 3 and bit 6 of the device byte, so 0xe1 is sent as 0x41.
  cdb[13] = args[6] & 0x4f;
  cdb[14] = args[0];
  bool got_regs;
  int rc = run_passthrough(sdev, cdb, DMA_NONE, nullptr, 0, args, 6, &got_regs);
  if (got_regs && _copy_to_user(arg, args, sizeof(args)) && !rc)
    rc = -EFAULT;
  return rc;
}

}  // namespace

// The port is a parameter, so a caller need not be able to derive it from sdev->host;
// ata_scsi_ioctl does derive it.
int ata_sas_scsi_ioctl(struct ata_port *ap, struct scsi_device *sdev, unsigned int cmd, void __user *arg) {
  switch (cmd) {
  case HDIO_GET_32BIT: {
    unsigned long flags = _spin_lock_irqsave(ap->lock);
    u32 val = (ap->flags & ATA_FLAG_PIO_DMA) || (ap->pflags & ATA_PFLAG_PIO32) ? 1 : 0;
    spin_unlock_irqrestore(ap->lock, flags);
    return _copy_to_user(arg, &val, sizeof(val)) ? -EFAULT : 0;
  }
  case HDIO_SET_32BIT: {
    // The argument is the value itself, not a pointer. On a changeable port any nonzero value
    // turns 32-bit I/O on; elsewhere 2 is refused even when the current setting is 1.
    unsigned long val = (unsigned long)arg;
    int rc = 0;
    unsigned long flags = _spin_lock_irqsave(ap->lock);
    if (ap->pflags & ATA_PFLAG_PIO32CHANGE) {
      if (val)
        ap->pflags |= ATA_PFLAG_PIO32;
      else
        ap->pflags &= ~ATA_PFLAG_PIO32;
    } else if (val != ((ap->flags & ATA_FLAG_PIO_DMA) || (ap->pflags & ATA_PFLAG_PIO32) ? 1ul : 0ul)) {
      // Not changeable: only the value the get request reports is accepted.
      rc = -EINVAL;
    }
    spin_unlock_irqrestore(ap->lock, flags);
    return rc;
  }
  case HDIO_GET_IDENTITY:
    return get_identity(ata_scsi_dev_lookup(ap, sdev), arg);
  case HDIO_DRIVE_CMD:
    if (!capable(CAP_SYS_ADMIN) || !capable(CAP_SYS_RAWIO))
      return -EACCES;
    return drive_cmd(sdev, arg);
  case HDIO_DRIVE_TASK:
    if (!capable(CAP_SYS_ADMIN) || !capable(CAP_SYS_RAWIO))
      return -EACCES;
    return drive_task(sdev, arg);
  default:
    return -ENOTTY;
  }
}

int ata_scsi_ioctl(struct scsi_device *sdev, unsigned int cmd, void __user *arg) {
  return ata_sas_scsi_ioctl(ata_shost_to_port(sdev->host), sdev, cmd, arg);
}

// Reports a fixed geometry of 255 heads and 63 sectors: 255 * 63 = 16065 sectors per cylinder, so
// 16065000 sectors give 1000 cylinders, and a remainder is dropped.
int ata_std_bios_param(struct scsi_device *, struct bdev *, u64 capacity, int geom[3]) {
  geom[0] = 255;
  geom[1] = 63;
  geom[2] = (int)(capacity / 16065);
  return 0;
}

int __ata_change_queue_depth(struct ata_port *ap, struct scsi_device *sdev, int depth) {
  if (depth < 1 || depth == sdev->queue_depth)
    return sdev->queue_depth;
  struct ata_device *dev = ata_scsi_dev_lookup(ap, sdev);
  if (!dev)
    return sdev->queue_depth;
  unsigned long flags = _spin_lock_irqsave(ap->lock);
  // Clearing the flag first lets a depth above 1 lift an earlier limit to 1. It is set again when
  // NCQ is unusable, and the depth then becomes 1.
  dev->flags &= ~(unsigned long)ATA_DFLAG_NCQ_OFF;
  if (depth == 1 || !ata_ncq_usable(dev)) {
    dev->flags |= ATA_DFLAG_NCQ_OFF;
    depth = 1;
  }
  spin_unlock_irqrestore(ap->lock, flags);
  int max = sdev->host->can_queue;
  int dev_max = (dev->id[75] & 0x1f) + 1;
  if (max > dev_max)
    max = dev_max;
  if (depth > max)
    depth = max;
  // The clamped depth may equal the current one: asking for 64 on a device at 31 with can_queue 31
  // ends here with -EINVAL, while asking for exactly 31 returns 31 at the top.
  if (depth == sdev->queue_depth)
    return -EINVAL;
  return scsi_change_queue_depth(sdev, depth);
}

int ata_scsi_change_queue_depth(struct scsi_device *sdev, int depth) {
  return __ata_change_queue_depth(ata_shost_to_port(sdev->host), sdev, depth);
}

void ata_scsi_unlock_native_capacity(struct scsi_device *sdev) {
  struct ata_port *ap = ata_shost_to_port(sdev->host);
  unsigned long flags = _spin_lock_irqsave(ap->lock);
  struct ata_device *dev = ata_scsi_dev_lookup(ap, sdev);
  if (dev && dev->n_sectors < dev->n_native_sectors) {
    // The flag and the reset action are requests to error handling. The wait for it comes after
    // the unlock because it sleeps.
    dev->flags |= ATA_DFLAG_UNLOCK_HPA;
    dev->link->eh_info.action |= ATA_EH_RESET;
    ata_port_schedule_eh(ap);
  }
  spin_unlock_irqrestore(ap->lock, flags);
  ata_port_wait_eh(ap);
}

// Turns a user scan into probe requests for error handling and waits for it to finish. All ones is
// the wildcard for channel, id and LUN; a bad value is refused before anything is scheduled.
int ata_scsi_scan_request(struct scsi_host *shost, unsigned int channel, unsigned int id, u64 lun) {
  struct ata_port *ap = ata_shost_to_port(shost);
  if (!ap->ops->error_handler)
    return -EOPNOTSUPP;
  constexpr unsigned int WILD = ~0u;
  if (lun != 0 && lun != ~0ull)
    return -EINVAL;
  if (channel != 0 && channel != WILD)
    return -EINVAL;
  unsigned long flags = _spin_lock_irqsave(ap->lock);
  int rc = 0;
  if (id == WILD) {
    struct ata_link *link = nullptr;
    while ((link = ata_link_next(link, ap, ATA_LITER_HOST_FIRST))) {
      link->eh_info.probe_mask |= ATA_ALL_DEVICES;
      link->eh_info.action |= ATA_EH_RESET;
    }
  } else {
    unsigned int slots = (ap->flags & ATA_FLAG_SLAVE_POSS) ? 2 : 1;
    if (id >= slots) {
      rc = -EINVAL;
    } else {
      // With a slave link, id 1 is device 0 of that link, giving probe mask 0x1; without one it is
      // device 1 of the main link, giving 0x2.
      struct ata_link *link = (id == 1 && ap->slave_link) ? ap->slave_link : &ap->link;
      unsigned int devno = (id == 1 && ap->slave_link) ? 0 : id;
      link->eh_info.probe_mask |= 1u << devno;
      link->eh_info.action |= ATA_EH_RESET;
    }
  }
  if (!rc)
    ata_port_schedule_eh(ap);
  spin_unlock_irqrestore(ap->lock, flags);
  if (!rc)
    ata_port_wait_eh(ap);
  return rc;
}

// ---- attributes ------------------------------------------------------------------------------------------------------------------

namespace {

struct ata_device *attr_dev(struct device *dev, struct ata_port **r_ap) {
  struct scsi_device *sdev = to_scsi_device(dev);
  *r_ap = ata_shost_to_port(sdev->host);
  return ata_scsi_dev_lookup(*r_ap, sdev);
}

struct ata_port *host_attr_port(struct device *dev) {
  return ata_shost_to_port(container_of(dev, struct scsi_host, shost_dev));
}

ssize_t unload_heads_show(struct device *device, struct device_attribute_file *, char *buf) {
  struct ata_port *ap;
  unsigned long flags = 0;
  struct ata_device *dev = attr_dev(device, &ap);
  if (!dev)
    return -ENODEV;
  if (dev->flags & ATA_DFLAG_NO_UNLOAD)
    return -EOPNOTSUPP;
  flags = _spin_lock_irqsave(ap->lock);
  unsigned long msecs = 0;
  unsigned long now = jiffies;
  // Remaining time is reported only while error handling is in progress with this device unloaded
  // and the deadline still ahead. The time_after test also keeps the unsigned subtraction from
  // wrapping to a huge value.
  if ((ap->pflags & ATA_PFLAG_EH_IN_PROGRESS) && (dev->link->eh_work.unloaded_mask & (1u << dev->dev_index)) &&
      time_after(dev->park_deadline, now))
    msecs = jiffies_to_msecs(dev->park_deadline - now);
  spin_unlock_irqrestore(ap->lock, flags);
  return sysfs_emit(buf, "%lu\n", msecs);
}

// Zero or more is a park time in milliseconds, -1 allows head unloading and -2 forbids it.
ssize_t unload_heads_store(struct device *device, struct device_attribute_file *, const char *buf, size_t len) {
  long input;
  int rc = kstrtol(buf, 10, &input);
  if (rc)
    return rc;
  if (input < -2)
    return -EINVAL;
  // A longer time is shortened, not refused: 40000 requests a park of 30000 ms and the write still
  // returns -EOVERFLOW. On a device marked no-unload, -EOPNOTSUPP replaces it.
  if (input > 30000) {
    rc = -EOVERFLOW;
    input = 30000;
  }
  struct ata_port *ap;
  struct ata_device *dev = attr_dev(device, &ap);
  if (!dev)
    return -ENODEV;
  if (dev->class_ != ATA_DEV_ATA && dev->class_ != ATA_DEV_ZAC)
    return -EOPNOTSUPP;
  unsigned long flags = _spin_lock_irqsave(ap->lock);
  if (input >= 0) {
    if (dev->flags & ATA_DFLAG_NO_UNLOAD) {
      rc = -EOPNOTSUPP;
    } else {
      dev->park_deadline = jiffies + __msecs_to_jiffies((unsigned int)input);
      dev->link->eh_info.dev_action[dev->dev_index] |= ATA_EH_PARK;
      ata_port_schedule_eh(ap);
      complete(&ap->park_req_pending);
    }
  } else if (input == -1) {
    dev->flags &= ~(unsigned long)ATA_DFLAG_NO_UNLOAD;
  } else {
    dev->flags |= ATA_DFLAG_NO_UNLOAD;
  }
  spin_unlock_irqrestore(ap->lock, flags);
  return rc ? rc : (ssize_t)len;
}

ssize_t ncq_prio_enable_show(struct device *device, struct device_attribute_file *, char *buf) {
  struct ata_port *ap;
  struct ata_device *dev = attr_dev(device, &ap);
  if (!dev)
    return -ENODEV;
  return sysfs_emit(buf, "%u\n", (dev->flags & ATA_DFLAG_NCQ_PRIO_ENABLED) ? 1u : 0u);
}

ssize_t ncq_prio_enable_store(struct device *device, struct device_attribute_file *, const char *buf, size_t len) {
  long input;
  int rc = kstrtol(buf, 10, &input);
  if (rc)
    return rc;
  if (input != 0 && input != 1)
    return -EINVAL;
  struct ata_port *ap;
  struct ata_device *dev = attr_dev(device, &ap);
  if (!dev)
    return -ENODEV;
  unsigned long flags = _spin_lock_irqsave(ap->lock);
  if (input)
    dev->flags |= ATA_DFLAG_NCQ_PRIO_ENABLED;
  else
    dev->flags &= ~(unsigned long)ATA_DFLAG_NCQ_PRIO_ENABLED;
  // Revalidation is left to error handling, and ata_port_wait_eh waits for it. Only then is
  // ATA_DFLAG_NCQ_PRIO looked at; if it is missing, the enable flag is taken back and the write
  // returns -EIO.
  dev->link->eh_info.action |= ATA_EH_REVALIDATE;
  dev->link->eh_info.flags |= ATA_EHI_QUIET;
  ata_port_schedule_eh(ap);
  spin_unlock_irqrestore(ap->lock, flags);
  ata_port_wait_eh(ap);
  ssize_t rc2 = (ssize_t)len;
  if (input) {
    flags = _spin_lock_irqsave(ap->lock);
    if (!(dev->flags & ATA_DFLAG_NCQ_PRIO)) {
      dev->flags &= ~(unsigned long)ATA_DFLAG_NCQ_PRIO_ENABLED;
      rc2 = -EIO;
    }
    spin_unlock_irqrestore(ap->lock, flags);
  }
  return rc2;
}

ssize_t sw_activity_show(struct device *device, struct device_attribute_file *, char *buf) {
  struct ata_port *ap;
  struct ata_device *dev = attr_dev(device, &ap);
  if (dev && ap->ops->sw_activity_show && (ap->flags & ATA_FLAG_SW_ACTIVITY))
    return ap->ops->sw_activity_show(dev, buf);
  return -EINVAL;
}

ssize_t sw_activity_store(struct device *device, struct device_attribute_file *, const char *buf, size_t len) {
  struct ata_port *ap;
  struct ata_device *dev = attr_dev(device, &ap);
  if (!dev || !ap->ops->sw_activity_store || !(ap->flags & ATA_FLAG_SW_ACTIVITY))
    return -EINVAL;
  int val;
  int rc = kstrtoint(buf, 0, &val);
  if (rc)
    return rc;
  if (val < 0 || val > 2)
    return -EINVAL;
  long r = ap->ops->sw_activity_store(dev, val);
  return r ? r : (ssize_t)len;
}

// Indexed by policy number. Entries 0 and 1 share a name, so both read as max_performance, and the
// store starts at 1. min_power_with_partial has to stand before min_power, because the store
// accepts the first name that is a prefix of the input.
const char *const lpm_policy_names[] = {"max_performance", "max_performance", "medium_power",
                                        "med_power_with_dipm", "min_power_with_partial", "min_power"};

ssize_t lpm_policy_show(struct device *device, struct device_attribute_file *, char *buf) {
  struct ata_port *ap = host_attr_port(device);
  if (ap->target_lpm_policy < 0 || ap->target_lpm_policy >= (int)ARRAY_SIZE(lpm_policy_names))
    return -EINVAL;
  return sysfs_emit(buf, "%s\n", lpm_policy_names[ap->target_lpm_policy]);
}

ssize_t lpm_policy_store(struct device *device, struct device_attribute_file *, const char *buf, size_t len) {
  struct ata_port *ap = host_attr_port(device);
  int policy = 0;
  for (int i = 1; i < (int)ARRAY_SIZE(lpm_policy_names); i++) {
    const char *name = lpm_policy_names[i];
    // Comparing only the name's length lets the trailing newline of a write through.
    if (!strncmp(name, buf, strlen(name))) {
      policy = i;
      break;
    }
  }
  if (!policy)
    return -EINVAL;
  unsigned long flags = _spin_lock_irqsave(ap->lock);
  int rc = (ssize_t)len;
  struct ata_link *link = nullptr;
  // One enabled device with ATA_HORKAGE_NOLPM refuses the change for the whole port; the negative
  // rc also ends the link loop. The matched name means that len starts above zero.
  while (rc > 0 && (link = ata_link_next(link, ap, ATA_LITER_HOST_FIRST))) {
    struct ata_device *dev = nullptr;
    while ((dev = ata_dev_next(dev, link, ATA_DITER_ENABLED)))
      if (dev->horkage & ATA_HORKAGE_NOLPM)
        rc = -EOPNOTSUPP;
  }
  if (rc > 0) {
    ap->target_lpm_policy = policy;
    ata_port_schedule_eh(ap);
  }
  spin_unlock_irqrestore(ap->lock, flags);
  return rc;
}

ssize_t em_message_show(struct device *device, struct device_attribute_file *, char *buf) {
  struct ata_port *ap = host_attr_port(device);
  // Both the driver's hook and the port's flag are needed; the store makes the same test.
  if (ap->ops->em_show && (ap->flags & ATA_FLAG_EM))
    return ap->ops->em_show(ap, buf);
  return -EINVAL;
}

ssize_t em_message_store(struct device *device, struct device_attribute_file *, const char *buf, size_t len) {
  struct ata_port *ap = host_attr_port(device);
  if (ap->ops->em_store && (ap->flags & ATA_FLAG_EM))
    return ap->ops->em_store(ap, buf, len);
  return -EINVAL;
}

ssize_t em_message_type_show(struct device *device, struct device_attribute_file *, char *buf) {
  return sysfs_emit(buf, "%d\n", host_attr_port(device)->em_message_type);
}

}  // namespace

struct device_attribute_file dev_attr_unload_heads = {{"unload_heads", 0644}, unload_heads_show, unload_heads_store};
struct device_attribute_file dev_attr_ncq_prio_enable = {
    {"ncq_prio_enable", 0644}, ncq_prio_enable_show, ncq_prio_enable_store};
struct device_attribute_file dev_attr_sw_activity = {{"sw_activity", 0644}, sw_activity_show, sw_activity_store};
struct device_attribute_file dev_attr_link_power_management_policy = {
    {"link_power_management_policy", 0644}, lpm_policy_show, lpm_policy_store};
struct device_attribute_file dev_attr_em_message = {{"em_message", 0644}, em_message_show, em_message_store};
// Read only: mode 0444 and no store function.
struct device_attribute_file dev_attr_em_message_type = {{"em_message_type", 0444}, em_message_type_show, nullptr};

namespace {
struct sysfs_attribute *common_attrs[] = {&dev_attr_unload_heads.attr, nullptr};
// Repeats unload_heads, so this group serves in place of the common one, not beside it. The null
// entry ends the list.
struct sysfs_attribute *ncq_attrs[] = {&dev_attr_unload_heads.attr, &dev_attr_ncq_prio_enable.attr, nullptr};
const struct sysfs_attribute_group common_group = {.attrs = common_attrs};
const struct sysfs_attribute_group ncq_group = {.attrs = ncq_attrs};
}  // namespace

const struct sysfs_attribute_group *ata_common_sdev_groups[] = {&common_group, nullptr};
const struct sysfs_attribute_group *ata_ncq_sdev_groups[] = {&ncq_group, nullptr};
