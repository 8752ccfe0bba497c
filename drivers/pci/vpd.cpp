// Vital Product Data: byte access through the VPD capability's address and
// flag register, the real size found from the resource tags, the tag and
// keyword searches drivers use, access through function 0, the "vpd"
// sysfs file, and the fixups for devices whose VPD is not standard.
#include "nolvo/kernel.h"
#include "nolvo/export.h"
#include "nolvo/delay.h"
#include "nolvo/errno.h"
#include "nolvo/hrtimer.h"
#include "nolvo/jiffies.h"
#include "nolvo/mutex.h"
#include "nolvo/pci.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/sysfs.h"
#include "pci_internal.h"

// Gives drivers and sysfs byte access to a PCI function's Vital Product Data, which sits behind an
// address register and a data register. pci_vpd_setup attaches a vpd_state to the device and picks
// one of two operation tables: direct register access, or a detour to function 0 of the slot. The
// exported calls dispatch through that table, and the "vpd" file uses the same calls. The size
// starts as an upper bound, which fixups or drivers may change, and the first direct access
// settles it by walking the tags. The file has to be created after setup and removed before
// pci_vpd_free.
struct vpd_access_ops {
  ssize_t (*read)(struct pci_dev *dev, loff_t pos, size_t count, void *buf);
  ssize_t (*write)(struct pci_dev *dev, loff_t pos, size_t count, const void *buf);
  int (*set_size)(struct pci_dev *dev, size_t len);
};

// Belongs to dev->vpd from pci_vpd_setup to pci_vpd_free. With the function 0 table, the size and
// handshake fields here are not consulted, since function 0's own state serves the access.
struct vpd_state {
  const struct vpd_access_ops *ops;
  struct sysfs_bin_attribute *file;
  // Held over a whole read or write, because the register pair serves one access at a time.
  struct mutex lock;
  // At first an upper bound for the tag walk, later the size in force; 0 makes direct reads and
  // writes fail with -EIO.
  unsigned int len;
  // The state of PCI_VPD_ADDR_F that means done: set for a read, clear for a write.
  u16 expect_f;
  u8 cap_offset;
  // Stays set when a wait fails, so that the next access first waits for the old one.
  bool busy : 1;
  bool size_known : 1;
};

// ---- tags and keywords ---------------------------------------------------------------------------

static bool vpd_large_item(u8 b) { return b & PCI_VPD_LRDT; }

// The size the items from offset 0 give, read through the access
// operations; 0 when they are not a well-formed list ending in the end tag.
static size_t pci_vpd_parse_size(struct pci_dev *dev, size_t old_size) {
  // Hops from header to header without reading the item data. With an ID string of 4 bytes, a
  // read-only section of 12 and the end tag, off goes 0, 7, 22 and the result is 23.
  size_t off = 0, size;
  u8 header[3];
  while (off < old_size) {
    if (pci_read_vpd(dev, (loff_t)off, 1, header) != 1) break;
    u8 tag;
    if (vpd_large_item(header[0])) {
      tag = header[0] & PCI_VPD_LRDT_TAG_MASK;
      if (tag == PCI_VPD_LTIN_ID_STRING || tag == PCI_VPD_LTIN_RO_DATA || tag == PCI_VPD_LTIN_RW_DATA) {
        if (pci_read_vpd(dev, (loff_t)off + 1, 2, &header[1]) != 2) {
          pci_warn(dev, "invalid large VPD tag %02x size at offset %zu", tag, off + 1);
          return 0;
        }
        size = (size_t)header[1] | (size_t)header[2] << 8;
        off += PCI_VPD_LRDT_TAG_SIZE + size;
        continue;
      }
    } else {
      // A short item keeps its length in the low bits of the header byte: 0x79 is an end tag with
      // one data byte, which counts towards the size.
      size = header[0] & PCI_VPD_SRDT_LEN_MASK;
      tag = (header[0] & PCI_VPD_SRDT_TAG_MASK) >> 3;
      off += PCI_VPD_SRDT_TAG_SIZE + size;
      if (tag == PCI_VPD_STIN_END) return off;
    }
    if (tag != PCI_VPD_LTIN_ID_STRING && tag != PCI_VPD_LTIN_RO_DATA && tag != PCI_VPD_LTIN_RW_DATA) {
      pci_warn(dev, "invalid %s VPD tag %02x at offset %zu", vpd_large_item(header[0]) ? "large" : "short", tag, off);
      return 0;
    }
  }
  return 0;
}

// Returns the offset of the first header that matches rdt. len is the end of the data counted from
// buf, not from off, and off must be at the start of an item, since the walk relies on each header
// to find the next.
int pci_vpd_find_tag(const u8 *buf, unsigned int off, unsigned int len, u8 rdt) {
  unsigned int i;
  for (i = off; i < len;) {
    u8 val = buf[i];
    if (val & PCI_VPD_LRDT) {
      // A header that would pass the end stops the walk.
      if (i + PCI_VPD_LRDT_TAG_SIZE > len) break;
      if (val == rdt) return (int)i;
      i += PCI_VPD_LRDT_TAG_SIZE + ((unsigned int)buf[i + 1] | (unsigned int)buf[i + 2] << 8);
    } else {
      // The length bits are masked off before the compare, so rdt has to come without them: header
      // 0x22 matches 0x20.
      u8 tag = val & ~PCI_VPD_SRDT_LEN_MASK;
      if (tag == rdt) return (int)i;
      if (tag == PCI_VPD_SRDT_END) break;
      i += PCI_VPD_SRDT_TAG_SIZE + (val & PCI_VPD_SRDT_LEN_MASK);
    }
  }
  return -ENOENT;
}
EXPORT_SYMBOL(pci_vpd_find_tag);

// Here len counts from off, the first byte after the section header. With off 10 and len 12, "PN"
// is found at 10; its length 2 takes the walk to 10 + 3 + 2 = 15, where "SN" is. Only the field
// header is checked against the end, so the caller has to check the length of the data.
int pci_vpd_find_info_keyword(const u8 *buf, unsigned int off, unsigned int len, const char *kw) {
  for (unsigned int i = off; i + PCI_VPD_INFO_FLD_HDR_SIZE <= off + len;) {
    if (buf[i] == (u8)kw[0] && buf[i + 1] == (u8)kw[1]) return (int)i;
    i += PCI_VPD_INFO_FLD_HDR_SIZE + buf[i + 2];
  }
  return -ENOENT;
}
EXPORT_SYMBOL(pci_vpd_find_info_keyword);

// ---- direct access -------------------------------------------------------------------------------

// Waits until the access in flight shows its completion flag: 0, the
// accessor's error, -EINTR on a fatal signal, -ETIMEDOUT after 13 ticks.
static int pci_vpd_await(struct pci_dev *dev) {
  // Called with the lock held, both to drain an access left behind and to finish one just started.
  struct vpd_state *vpd = dev->vpd;
  if (!vpd->busy) return 0;
  unsigned long timeout = jiffies + 13;
  unsigned long max_sleep = 16;
  for (;;) {
    u16 status;
    int ret = pci_user_read_config_word(dev, vpd->cap_offset + PCI_VPD_ADDR, &status);
    if (ret < 0) return ret;
    // Tested before the deadline, so a sleep that overran it still gets one last look at the
    // register.
    if ((status & PCI_VPD_ADDR_F) == vpd->expect_f) {
      vpd->busy = false;
      return 0;
    }
    if (task_fatal_signal_pending(current_task)) return -EINTR;
    if (time_after(jiffies, timeout)) {
      pci_warn(dev, "VPD access failed.  This is likely a firmware bug on this device.  Contact the card vendor for a firmware update\n");
      return -ETIMEDOUT;
    }
    // The upper limit doubles from 16 to 1024 microseconds, so a quick function is noticed soon
    // and a slow one is not polled hard.
    usleep_range(10, max_sleep);
    if (max_sleep < 1024) max_sleep *= 2;
  }
}

// The first access finds the size unless a fixup or driver set it.
static void pci_vpd_settle_size(struct pci_dev *dev) {
  // Must run before the lock is taken, because the parse reads through pci_read_vpd, which locks
  // for each read.
  struct vpd_state *vpd = dev->vpd;
  if (vpd->size_known) return;
  // Set before the parse, whose reads come back here and would start another parse without end if
  // it were still clear.
  vpd->size_known = true;
  // A failed parse stores 0 and is not repeated; pci_set_vpd_size can still give a size
  // afterwards.
  vpd->len = (unsigned int)pci_vpd_parse_size(dev, vpd->len);
}

// Fetches whole dwords and copies out the bytes asked for. A range past the end is shortened, but
// an error midway returns the error even if some bytes have been copied.
static ssize_t pci_vpd_read_direct(struct pci_dev *dev, loff_t pos, size_t count, void *arg) {
  struct vpd_state *vpd = dev->vpd;
  u8 *buf = (u8 *)arg;
  if (pos < 0) return -EINVAL;
  pci_vpd_settle_size(dev);
  if (vpd->len == 0) return -EIO;
  if (pos > (loff_t)vpd->len) return 0;
  if (pos + (loff_t)count > (loff_t)vpd->len) count = (size_t)(vpd->len - pos);
  if (mutex_lock_killable(&vpd->lock)) return -EINTR;
  int ret = pci_vpd_await(dev);
  loff_t end = pos + (loff_t)count;
  while (!ret && pos < end) {
    // With len 23, a read of 8 bytes at 21 is cut to 2: the dword at 20 is fetched and copying
    // starts at skip 1. After the first round pos is a multiple of 4 or the read is done.
    unsigned int offset = (unsigned int)pos & ~3u;
    ret = pci_user_write_config_word(dev, vpd->cap_offset + PCI_VPD_ADDR, (u16)offset);
    if (ret < 0) break;
    vpd->busy = true;
    vpd->expect_f = PCI_VPD_ADDR_F;
    ret = pci_vpd_await(dev);
    if (ret < 0) break;
    u32 val;
    ret = pci_user_read_config_dword(dev, vpd->cap_offset + PCI_VPD_DATA, &val);
    if (ret < 0) break;
    for (unsigned int skip = (unsigned int)pos & 3; skip < 4 && pos < end; skip++, pos++) *buf++ = (u8)(val >> (skip * 8));
  }
  mutex_unlock(&vpd->lock);
  return ret ? ret : (ssize_t)count;
}

static ssize_t pci_vpd_write_direct(struct pci_dev *dev, loff_t pos, size_t count, const void *arg) {
  struct vpd_state *vpd = dev->vpd;
  const u8 *buf = (const u8 *)arg;
  if (pos < 0 || (pos & 3) || (count & 3)) return -EINVAL;
  pci_vpd_settle_size(dev);
  if (vpd->len == 0) return -EIO;
  // Unlike a read, a write that passes the end is refused whole: 4 bytes at 20 with len 23 give
  // -EINVAL.
  if (pos + (loff_t)count > (loff_t)vpd->len) return -EINVAL;
  if (mutex_lock_killable(&vpd->lock)) return -EINTR;
  int ret = pci_vpd_await(dev);
  loff_t end = pos + (loff_t)count;
  while (!ret && pos < end) {
    u32 val = (u32)buf[0] | (u32)buf[1] << 8 | (u32)buf[2] << 16 | (u32)buf[3] << 24;
    // The data goes in first, because writing the address with the flag set starts the transfer of
    // what the data register holds.
    ret = pci_user_write_config_dword(dev, vpd->cap_offset + PCI_VPD_DATA, val);
    if (ret < 0) break;
    ret = pci_user_write_config_word(dev, vpd->cap_offset + PCI_VPD_ADDR, (u16)(pos | PCI_VPD_ADDR_F));
    if (ret < 0) break;
    vpd->busy = true;
    vpd->expect_f = 0;
    ret = pci_vpd_await(dev);
    buf += 4;
    pos += 4;
  }
  mutex_unlock(&vpd->lock);
  return ret ? ret : (ssize_t)count;
}

static int pci_vpd_set_size_direct(struct pci_dev *dev, size_t len) {
  struct vpd_state *vpd = dev->vpd;
  if (len == 0 || len > PCI_VPD_MAX_SIZE) return -EIO;
  // Keeps a later first access from parsing over the given size.
  vpd->size_known = true;
  vpd->len = (unsigned int)len;
  return 0;
}

static const struct vpd_access_ops pci_vpd_ops = {pci_vpd_read_direct, pci_vpd_write_direct, pci_vpd_set_size_direct};

// ---- through function 0 --------------------------------------------------------------------------

// Function 0 of the slot when it has VPD (a reference), else null.
static struct pci_dev *vpd_function0(struct pci_dev *dev) {
  // Looked up anew for each access, so no reference to function 0 is kept between calls.
  struct pci_dev *tdev = pci_get_slot(dev->bus, PCI_DEVFN(PCI_SLOT(dev->devfn), 0));
  if (tdev && !tdev->vpd) {
    pci_dev_put(tdev);
    return nullptr;
  }
  return tdev;
}

static ssize_t pci_vpd_f0_read(struct pci_dev *dev, loff_t pos, size_t count, void *arg) {
  struct pci_dev *tdev = vpd_function0(dev);
  if (!tdev) return -ENODEV;
  // Uses function 0's own table, so its size and lock apply and the functions take turns on one
  // set of registers. quirk_f0_vpd_link does not redirect function 0 itself, so this does not
  // loop.
  ssize_t ret = pci_read_vpd(tdev, pos, count, arg);
  pci_dev_put(tdev);
  return ret;
}

static ssize_t pci_vpd_f0_write(struct pci_dev *dev, loff_t pos, size_t count, const void *arg) {
  struct pci_dev *tdev = vpd_function0(dev);
  if (!tdev) return -ENODEV;
  ssize_t ret = pci_write_vpd(tdev, pos, count, arg);
  pci_dev_put(tdev);
  return ret;
}

static int pci_vpd_f0_set_size(struct pci_dev *dev, size_t len) {
  struct pci_dev *tdev = vpd_function0(dev);
  if (!tdev) return -ENODEV;
  int ret = pci_set_vpd_size(tdev, len);
  pci_dev_put(tdev);
  return ret;
}

static const struct vpd_access_ops pci_vpd_f0_ops = {pci_vpd_f0_read, pci_vpd_f0_write, pci_vpd_f0_set_size};

// ---- the exported calls --------------------------------------------------------------------------

ssize_t pci_read_vpd(struct pci_dev *dev, loff_t pos, size_t count, void *buf) {
  if (!dev->vpd || !dev->vpd->ops) return -ENODEV;
  return dev->vpd->ops->read(dev, pos, count, buf);
}
EXPORT_SYMBOL(pci_read_vpd);

ssize_t pci_write_vpd(struct pci_dev *dev, loff_t pos, size_t count, const void *buf) {
  if (!dev->vpd || !dev->vpd->ops) return -ENODEV;
  return dev->vpd->ops->write(dev, pos, count, buf);
}
EXPORT_SYMBOL(pci_write_vpd);

int pci_set_vpd_size(struct pci_dev *dev, size_t len) {
  if (!dev->vpd || !dev->vpd->ops) return -ENODEV;
  return dev->vpd->ops->set_size(dev, len);
}
EXPORT_SYMBOL(pci_set_vpd_size);

int pci_vpd_setup(struct pci_dev *dev) {
  u8 cap = pci_find_capability(dev, PCI_CAP_ID_VPD);
  if (!cap) return -ENODEV;
  struct vpd_state *vpd = (struct vpd_state *)kzalloc(sizeof(*vpd), GFP_KERNEL);
  if (!vpd) return -ENOMEM;
  vpd->len = PCI_VPD_MAX_SIZE;
  // Chosen once: setting the flag after this has no effect, so quirk_f0_vpd_link has to run
  // earlier.
  vpd->ops = (dev->dev_flags & PCI_DEV_FLAGS_VPD_REF_F0) ? &pci_vpd_f0_ops : &pci_vpd_ops;
  mutex_init(&vpd->lock);
  vpd->cap_offset = cap;
  vpd->busy = false;
  vpd->size_known = false;
  dev->vpd = vpd;
  return 0;
}

void pci_vpd_free(struct pci_dev *dev) {
  // The file's attribute is reached through this state, so pci_vpd_remove_file has to come first.
  kfree(dev->vpd);
  dev->vpd = nullptr;
}

// ---- the "vpd" file ------------------------------------------------------------------------------

static struct pci_dev *vpd_kobj_dev(struct kobject *kobj) {
  return to_pci_dev(container_of(kobj, struct device, kobj));
}

static ssize_t read_vpd_attr(struct file *, struct kobject *kobj, struct sysfs_bin_attribute *attr, char *buf,
                             loff_t off, size_t count) {
  struct pci_dev *dev = vpd_kobj_dev(kobj);
  // pci_vpd_create_file leaves the size 0, so this clipping is skipped and the bounds check falls
  // to pci_read_vpd.
  if (attr->size > 0) {
    if (off > attr->size) return 0;
    if (off + (loff_t)count > attr->size) count = (size_t)(attr->size - off);
  }
  return pci_read_vpd(dev, off, count, buf);
}

static ssize_t write_vpd_attr(struct file *, struct kobject *kobj, struct sysfs_bin_attribute *attr, char *buf,
                              loff_t off, size_t count) {
  struct pci_dev *dev = vpd_kobj_dev(kobj);
  if (attr->size > 0) {
    if (off > attr->size) return 0;
    if (off + (loff_t)count > attr->size) count = (size_t)(attr->size - off);
  }
  return pci_write_vpd(dev, off, count, buf);
}

int pci_vpd_create_file(struct pci_dev *dev) {
  // A device without VPD and a file that already exists both count as success.
  if (!dev->vpd || dev->vpd->file) return 0;
  struct sysfs_bin_attribute *attr = (struct sysfs_bin_attribute *)kzalloc(sizeof(*attr), GFP_ATOMIC);
  if (!attr) return -ENOMEM;
  attr->attr.name = "vpd";
  attr->attr.mode = 0600;
  attr->size = 0;
  attr->read = read_vpd_attr;
  attr->write = write_vpd_attr;
  int retval = sysfs_create_bin_file(&dev->dev.kobj, attr);
  if (retval) {
    kfree(attr);
    return retval;
  }
  dev->vpd->file = attr;
  return 0;
}

void pci_vpd_remove_file(struct pci_dev *dev) {
  if (!dev->vpd || !dev->vpd->file) return;
  // The file goes before its attribute record, which sysfs uses as long as the file exists.
  sysfs_remove_bin_file(&dev->dev.kobj, dev->vpd->file);
  kfree(dev->vpd->file);
  dev->vpd->file = nullptr;
}

// ---- fixups --------------------------------------------------------------------------------------

// Intel Ethernet functions other than 0 reach the VPD of function 0 when it
// is the same device.
static void quirk_f0_vpd_link(struct pci_dev *dev) {
  if (!PCI_FUNC(dev->devfn)) return;
  struct pci_dev *f0 = pci_get_slot(dev->bus, PCI_DEVFN(PCI_SLOT(dev->devfn), 0));
  if (!f0) return;
  // If functions 0 and 1 are both 0x10d3 and of one class, function 1 is redirected; as 0x10d4 it
  // would keep its own VPD.
  if (pci_find_capability(f0, PCI_CAP_ID_VPD) && dev->class_code == f0->class_code && dev->vendor == f0->vendor &&
      dev->device == f0->device)
    dev->dev_flags |= PCI_DEV_FLAGS_VPD_REF_F0;
  pci_dev_put(f0);
}
DECLARE_PCI_FIXUP_CLASS(early, 0x8086, PCI_ANY_FIXUP_ID, PCI_CLASS_NETWORK_ETHERNET, 8, quirk_f0_vpd_link);

// Broadcom parts whose VPD is 128 bytes.
static void quirk_brcm_570x_limit_vpd(struct pci_dev *dev) {
  // size_known stays clear, so the tags are still parsed and may give less than 128 bytes, or 0 if
  // no end tag lies within them.
  if (dev->device == 0x164a || dev->device == 0x164c || dev->device == 0x16aa || dev->device == 0x16ac ||
      (dev->device == 0x1639 && dev->revision < 0x10))
    if (dev->vpd) dev->vpd->len = 0x80;  // the parse of the first access looks no further
}
DECLARE_PCI_FIXUP(final, 0x14e4, 0x164a, quirk_brcm_570x_limit_vpd);
DECLARE_PCI_FIXUP(final, 0x14e4, 0x164c, quirk_brcm_570x_limit_vpd);
DECLARE_PCI_FIXUP(final, 0x14e4, 0x16aa, quirk_brcm_570x_limit_vpd);
DECLARE_PCI_FIXUP(final, 0x14e4, 0x16ac, quirk_brcm_570x_limit_vpd);
DECLARE_PCI_FIXUP(final, 0x14e4, 0x1639, quirk_brcm_570x_limit_vpd);
DECLARE_PCI_FIXUP(final, 0x14e4, 0x163a, quirk_brcm_570x_limit_vpd);

// VPD whose format does not let the size be found.
static void quirk_blacklist_vpd(struct pci_dev *dev) {
  if (dev->vpd) {
    // With a bound of 0 the tag walk ends before its first read, so no register is touched and
    // accesses give -EIO.
    dev->vpd->len = 0;
    pci_warn(dev, "[Firmware Bug]: disabling VPD access (can't determine size of non-standard VPD format)\n");
  }
}
DECLARE_PCI_FIXUP(final, 0x1000, 0x002f, quirk_blacklist_vpd);
DECLARE_PCI_FIXUP(final, 0x1000, 0x005b, quirk_blacklist_vpd);
DECLARE_PCI_FIXUP(final, 0x1000, 0x005d, quirk_blacklist_vpd);
DECLARE_PCI_FIXUP(final, 0x1000, 0x005f, quirk_blacklist_vpd);
DECLARE_PCI_FIXUP(final, 0x1000, 0x0060, quirk_blacklist_vpd);
DECLARE_PCI_FIXUP(final, 0x1000, 0x0071, quirk_blacklist_vpd);
DECLARE_PCI_FIXUP(final, 0x1000, 0x0073, quirk_blacklist_vpd);
DECLARE_PCI_FIXUP(final, 0x1000, 0x0078, quirk_blacklist_vpd);
DECLARE_PCI_FIXUP(final, 0x1000, 0x0079, quirk_blacklist_vpd);
DECLARE_PCI_FIXUP(final, 0x1000, 0x007c, quirk_blacklist_vpd);
DECLARE_PCI_FIXUP(final, 0x1000, 0x0413, quirk_blacklist_vpd);
DECLARE_PCI_FIXUP(final, 0x1969, PCI_ANY_FIXUP_ID, quirk_blacklist_vpd);
DECLARE_PCI_FIXUP_CLASS(final, 0x1c36, 0x0031, PCI_CLASS_BRIDGE_PCI, 8, quirk_blacklist_vpd);

// Chelsio adapters: the size follows from the device id.
static void quirk_chelsio_extend_vpd(struct pci_dev *dev) {
  // The top digit of the id selects the rule: 0x0030 gets 8192 bytes, 0x5401 gets 2048, and 0x5801
  // has bit 0x0800 set and is left to the tag walk.
  int chip = (dev->device & 0xf000) >> 12;
  int prod = dev->device & 0x00ff;
  if (chip == 0x0 && prod >= 0x20) pci_set_vpd_size(dev, 8192);
  else if (chip >= 0x4 && !(dev->device & 0x0800)) pci_set_vpd_size(dev, 2048);
}
DECLARE_PCI_FIXUP(final, 0x1425, PCI_ANY_FIXUP_ID, quirk_chelsio_extend_vpd);
