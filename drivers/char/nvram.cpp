// /dev/nvram: the 114 bytes of battery-backed CMOS memory after the clock
// registers, read and written with the firmware's checksum kept, and
// /proc/driver/nvram, which decodes the classic settings in them.
#include "nvram.h"
#include "nolvo/capability.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/init.h"
#include "nolvo/kernel.h"
#include "nolvo/miscdevice.h"
#include "nolvo/mutex.h"
#include "nolvo/printk.h"
#include "nolvo/proc_fs.h"
#include "nolvo/read_write.h"
#include "nolvo/rtc.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/uaccess.h"

// Reads and writes of the device go through a kernel buffer of at most 4096 bytes to
// nvram_platform_ops, which works on the CMOS registers with interrupts off. Both are refused with
// -EIO while the stored checksum is wrong; the two ioctls store a matching one and so make the
// device usable again. Offset i is register 14 + i, so offsets 0 to 113 cover registers 14 to 127.
// The proc file reads the registers directly and shows them whether or not the checksum holds.
#define NVRAM_FIRST_REG 14
#define NVRAM_CHECKSUM_FIRST 16
#define NVRAM_CHECKSUM_LAST 45
#define NVRAM_CHECKSUM_HIGH 46
#define NVRAM_CHECKSUM_LOW 47
#define NVRAM_INIT 0x7040
#define NVRAM_SETCKS 0x7041

// The registers through the clock's index and data ports.
static unsigned char cmos(unsigned char reg) { return rtc_cmos_read(reg); }
static void cmos_set(unsigned char v, unsigned char reg) { rtc_cmos_write(v, reg); }

// ---- the checksum and the platform operations ------------------------------------------------

static u16 checksum_compute(void) {
  // Thirty registers of at most 255 add up to no more than 7650, so the 16-bit sum cannot wrap.
  u16 sum = 0;
  for (unsigned char r = NVRAM_CHECKSUM_FIRST; r <= NVRAM_CHECKSUM_LAST; r++) sum = (u16)(sum + cmos(r));
  return sum;
}

// Reads 32 registers one after another and leaves interrupts as they are: callers turn them off so
// that the data and the stored sum belong together.
bool nvram_checksum_valid(void) {
  return checksum_compute() == (u16)(cmos(NVRAM_CHECKSUM_HIGH) << 8 | cmos(NVRAM_CHECKSUM_LOW));
}

static void checksum_store(void) {
  u16 sum = checksum_compute();
  cmos_set((unsigned char)(sum >> 8), NVRAM_CHECKSUM_HIGH);
  cmos_set((unsigned char)(sum & 0xff), NVRAM_CHECKSUM_LOW);
}

static ssize_t pc_nvram_size(void) { return NVRAM_BYTES; }

static unsigned char pc_nvram_read_byte(int i) {
  unsigned long flags;
  local_irq_save(flags);
  unsigned char c = cmos((unsigned char)(NVRAM_FIRST_REG + i));
  local_irq_restore(flags);
  return c;
}

// Leaves the stored checksum alone. After changing offsets 2 to 31, call checksum_update, or later
// bulk reads and writes can fail with -EIO.
static void pc_nvram_write_byte(unsigned char c, int i) {
  unsigned long flags;
  local_irq_save(flags);
  cmos_set(c, (unsigned char)(NVRAM_FIRST_REG + i));
  local_irq_restore(flags);
}

static ssize_t pc_nvram_read(char *buf, size_t count, loff_t *ppos) {
  unsigned long flags;
  local_irq_save(flags);
  if (!nvram_checksum_valid()) {
    local_irq_restore(flags);
    return -EIO;
  }
  loff_t i = *ppos;
  char *p = buf;
  // Stops at the end of the memory, so the result may be short: from position 110, a request for
  // 10 bytes returns 4. At 114 or beyond it returns 0.
  for (; count && i < NVRAM_BYTES; count--, i++) *p++ = (char)cmos((unsigned char)(NVRAM_FIRST_REG + i));
  local_irq_restore(flags);
  *ppos = i;
  return p - buf;
}

static ssize_t pc_nvram_write(const char *buf, size_t count, loff_t *ppos) {
  unsigned long flags;
  local_irq_save(flags);
  // Checked before the first byte changes, since storing a new sum over damaged contents would
  // make them pass as valid.
  if (!nvram_checksum_valid()) {
    local_irq_restore(flags);
    return -EIO;
  }
  loff_t i = *ppos;
  const char *p = buf;
  for (; count && i < NVRAM_BYTES; count--, i++) cmos_set((unsigned char)*p++, (unsigned char)(NVRAM_FIRST_REG + i));
  // Comes after the data, so whatever the caller wrote at offsets 32 and 33 is replaced by the
  // computed sum. Interrupts are still off, so no handler on this processor sees new data with the
  // old checksum.
  checksum_store();
  local_irq_restore(flags);
  *ppos = i;
  return p - buf;
}

static void pc_nvram_clear_all(void) {
  unsigned long flags;
  local_irq_save(flags);
  for (int i = 0; i < NVRAM_BYTES; i++) cmos_set(0, (unsigned char)(NVRAM_FIRST_REG + i));
  checksum_store();
  local_irq_restore(flags);
}

static void pc_nvram_checksum_update(void) {
  unsigned long flags;
  local_irq_save(flags);
  checksum_store();
  local_irq_restore(flags);
}

const struct nvram_platform_ops nvram_platform_ops = {
    pc_nvram_size, pc_nvram_read_byte, pc_nvram_write_byte, pc_nvram_read,
    pc_nvram_write, pc_nvram_clear_all, pc_nvram_checksum_update,
};

// ---- the device ---------------------------------------------------------------------------------

static ssize_t nvram_bytes = NVRAM_BYTES;
// Guards nvram_users and nvram_open_state, which open has to test and change as one step.
static DEFINE_SPINLOCK(nvram_state_lock);
static int nvram_users;
static int nvram_open_state;
static DEFINE_MUTEX(nvram_ioctl_lock);

#define NVRAM_WRITE 0x1
#define NVRAM_EXCL 0x2

// Seeking from the end counts from nvram_bytes, but positions beyond it are accepted; reads and
// writes there return 0.
static loff_t nvram_misc_llseek(struct file *file, loff_t offset, int whence) {
  return generic_file_llseek_size(file, offset, whence, LLONG_MAX, nvram_bytes);
}

static ssize_t nvram_misc_read(struct file *, char *buf, size_t count, loff_t *ppos) {
  if (*ppos >= nvram_bytes) return 0;
  count = min(count, (size_t)(nvram_bytes - *ppos));
  count = min(count, (size_t)4096);
  char *tmp = (char *)kmalloc(count ? count : 1, GFP_KERNEL);
  if (!tmp) return -ENOMEM;
  ssize_t ret = nvram_platform_ops.read(tmp, count, ppos);
  // The platform read has already moved the position, so a failed copy moves it back and the same
  // bytes can be read again.
  if (ret > 0 && _copy_to_user((void __user *)buf, tmp, (unsigned long)ret)) {
    *ppos -= ret;
    ret = -EFAULT;
  }
  kfree(tmp);
  return ret;
}

static ssize_t nvram_misc_write(struct file *, const char *buf, size_t count, loff_t *ppos) {
  if (*ppos >= nvram_bytes) return 0;
  count = min(count, (size_t)4096);
  count = min(count, (size_t)(nvram_bytes - *ppos));
  char *tmp = (char *)kmalloc(count ? count : 1, GFP_KERNEL);
  if (!tmp) return -ENOMEM;
  ssize_t ret;
  // The copy from user space is finished before any register is touched. It may fault and sleep,
  // which must not happen with interrupts off, and a bad buffer leaves the memory unchanged.
  if (_copy_from_user(tmp, (const void __user *)buf, (unsigned long)count)) ret = -EFAULT;
  else ret = nvram_platform_ops.write(tmp, count, ppos);
  kfree(tmp);
  return ret;
}

static long nvram_misc_ioctl(struct file *, unsigned int cmd, unsigned long) {
  if (cmd != NVRAM_INIT && cmd != NVRAM_SETCKS) return -ENOTTY;
  if (!capable(CAP_SYS_ADMIN)) return -EACCES;
  // The mutex may sleep, so it is taken before interrupts go off and released after they are
  // restored.
  mutex_lock(&nvram_ioctl_lock);
  unsigned long flags;
  local_irq_save(flags);
  if (cmd == NVRAM_INIT)
    for (int r = NVRAM_FIRST_REG; r < 128; r++) cmos_set(0, (unsigned char)r);
  checksum_store();
  local_irq_restore(flags);
  mutex_unlock(&nvram_ioctl_lock);
  return 0;
}

static int nvram_misc_open(struct inode *, struct file *file) {
  bool excl = file->f_flags & O_EXCL;
  bool writing = file->f_mode & FM_WRITE;
  spin_lock(&nvram_state_lock);
  // An exclusive open needs the device unused and then keeps everyone else out. Otherwise there
  // may be one writer at a time, with readers beside it.
  if ((nvram_users && excl) || (nvram_open_state & NVRAM_EXCL) || (writing && (nvram_open_state & NVRAM_WRITE))) {
    spin_unlock(&nvram_state_lock);
    return -EBUSY;
  }
  if (excl) nvram_open_state |= NVRAM_EXCL;
  if (writing) nvram_open_state |= NVRAM_WRITE;
  nvram_users++;
  spin_unlock(&nvram_state_lock);
  return 0;
}

static int nvram_misc_release(struct inode *, struct file *file) {
  spin_lock(&nvram_state_lock);
  nvram_users--;
  // While NVRAM_EXCL is set there is just one open file, so the one being released must be its
  // holder.
  if (nvram_open_state & NVRAM_EXCL) nvram_open_state &= ~NVRAM_EXCL;
  if (file->f_mode & FM_WRITE) nvram_open_state &= ~NVRAM_WRITE;
  spin_unlock(&nvram_state_lock);
  return 0;
}

const struct file_ops nvram_misc_fops = {
    .llseek = nvram_misc_llseek,
    .read = nvram_misc_read,
    .write = nvram_misc_write,
    .ioctl = nvram_misc_ioctl,
    .open = nvram_misc_open,
    .release = nvram_misc_release,
};

static struct misc_device nvram_misc = {NVRAM_MINOR, "nvram", &nvram_misc_fops, {}, nullptr, nullptr,
                                        nullptr,     nullptr, 0};

// ---- /proc/driver/nvram ---------------------------------------------------------------------------

static const char *const floppy_types[] = {"none", "5.25'' 360k", "5.25'' 1.2M", "3.5'' 720k",
                                           "3.5'' 1.44M", "3.5'' 2.88M", "3.5'' 2.88M"};
static const char *const gfx_types[] = {"EGA, VGA, ... (with BIOS)", "CGA (40 cols)", "CGA (80 cols)", "monochrome"};

void nvram_show_decoded(struct seq_file *seq, const unsigned char *n, bool valid) {
  seq_printf(seq, "Checksum status: %svalid\n", valid ? "" : "not ");
  // Bit 0 says whether there are floppies at all, and bits 6 and 7 hold the count less one: 0x41
  // gives 2, 0x40 gives 0.
  seq_printf(seq, "# floppies     : %d\n", (n[6] & 1) ? (n[6] >> 6) + 1 : 0);
  for (int f = 0; f < 2; f++) {
    // Drive 0 is the high half of the byte and drive 1 the low half: 0x40 means a 1.44M drive and
    // none. Types 7 to 15 lie beyond the table and print as unknown.
    int type = f ? n[2] & 0xf : n[2] >> 4;
    seq_printf(seq, "Floppy %d type  : ", f);
    if (type < (int)ARRAY_SIZE(floppy_types)) seq_printf(seq, "%s\n", floppy_types[type]);
    else seq_printf(seq, "%d (unknown)\n", type);
  }
  for (int h = 0; h < 2; h++) {
    int type = h ? n[4] & 0xf : n[4] >> 4;
    seq_printf(seq, "HD %d type      : ", h);
    // Four bits cannot hold the larger types, so 15 means that the real type is in a byte of its
    // own, n[11] for disk 0 and n[12] for disk 1.
    if (!type) seq_printf(seq, "none\n");
    else seq_printf(seq, "%02x\n", type == 15 ? n[11 + h] : type);
  }
  seq_printf(seq, "HD type 48 data: %d/%d/%d C/H/S, precomp %d, lz %d\n", n[18] | n[19] << 8, n[20], n[25],
             n[21] | n[22] << 8, n[23] | n[24] << 8);
  seq_printf(seq, "HD type 49 data: %d/%d/%d C/H/S, precomp %d, lz %d\n", n[39] | n[40] << 8, n[41], n[46],
             n[42] | n[43] << 8, n[44] | n[45] << 8);
  // Two-byte values are stored low byte first: 0x80 then 0x02 is 0x280, or 640 kB.
  seq_printf(seq, "DOS base memory: %d kB\n", n[7] | n[8] << 8);
  seq_printf(seq, "Extended memory: %d kB (configured), %d kB (tested)\n", n[9] | n[10] << 8, n[34] | n[35] << 8);
  seq_printf(seq, "Gfx adapter    : %s\n", gfx_types[(n[6] >> 4) & 3]);
  seq_printf(seq, "FPU            : %sinstalled\n", (n[6] & 2) ? "" : "not ");
}

static int nvram_proc_read(struct seq_file *seq, void *) {
  unsigned char n[NVRAM_BYTES];
  unsigned long flags;
  // Bytes and checksum verdict are taken in one stretch with interrupts off, so they describe the
  // same contents. The slower printing waits until interrupts are back on.
  local_irq_save(flags);
  for (int i = 0; i < NVRAM_BYTES; i++) n[i] = cmos((unsigned char)(NVRAM_FIRST_REG + i));
  bool valid = nvram_checksum_valid();
  local_irq_restore(flags);
  nvram_show_decoded(seq, n, valid);
  return 0;
}

static int __init nvram_module_init(void) {
  // Set before misc_register, because the device can be opened and read as soon as that succeeds.
  nvram_bytes = nvram_platform_ops.size_query();
  int ret = misc_register(&nvram_misc);
  if (ret) {
    pr_err("nvram: can't misc_register on minor=%d\n", NVRAM_MINOR);
    return ret;
  }
  if (!proc_create_single_data("driver/nvram", 0, nullptr, nvram_proc_read, nullptr)) {
    pr_err("nvram: can't create /proc/driver/nvram\n");
    misc_deregister(&nvram_misc);
    return -ENOMEM;
  }
  pr_info("Non-volatile memory driver v1.3\n");
  return 0;
}
fs_initcall(nvram_module_init);
