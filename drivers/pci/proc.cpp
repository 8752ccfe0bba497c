// /proc/bus/pci: the "devices" listing, one line per function, and one file
// per function ("bus/pci/<bus>/<dev>.<fn>") that reads and writes
// configuration space, answers the PCIIOC_ ioctls and maps memory BARs.
#include "nolvo/kernel.h"
#include "nolvo/capability.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/init.h"
#include "nolvo/io.h"
#include "nolvo/ioport.h"
#include "nolvo/mm.h"
#include "nolvo/pci.h"
#include "nolvo/proc_fs.h"
#include "nolvo/read_write.h"
#include "nolvo/sched.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/uaccess.h"
#include "pci_internal.h"

// Publishes PCI functions through procfs once pci_proc_init has made the directory and set
// pci_proc_ready; functions found before that are picked up by its closing walk. A function file
// carries its pci_dev as entry data, and proc_file_dev fetches it back for the handlers. Reads and
// writes share one path: proc_config_range clamps the request, proc_config_walk cuts it into
// aligned accesses, and a unit helper moves each one. An open owns a small state block that the
// ioctls fill and mmap consults, so the ioctls must come first. The listing steps through the
// devices while holding a reference on the current one.
static struct proc_dir_entry *proc_bus_pci_dir;
// False until the bus/pci directory exists; pci_proc_add_function refuses to work before then, as
// it would have no parent directory to create entries in.
bool pci_proc_ready;

// ---- function files ------------------------------------------------------------------------------

namespace {
// What one open of a function file chose.
struct pci_proc_file_state {
  // Starts at 0 from kzalloc, so mmap fails with -EINVAL until PCIIOC_MMAP_IS_MEM sets it; no
  // ioctl here puts it back to 0.
  int mmap_memory;     // 0: I/O mappings (not supported), 1: memory mappings
  // Holds 0 or 1, set by PCIIOC_WRITE_COMBINE; mmap accepts a 1 just for a prefetchable BAR.
  int write_combine;
};
}  // namespace

static struct pci_dev *proc_file_dev(struct file *file) { return (struct pci_dev *)PDE_DATA(file_inode(file)); }

static int proc_bus_pci_open(struct inode *, struct file *file) {
  // The block belongs to this open, so two openers do not see each other's mapping choices;
  // proc_bus_pci_release frees it.
  struct pci_proc_file_state *fpriv = (struct pci_proc_file_state *)kzalloc(sizeof(*fpriv), GFP_KERNEL);
  if (!fpriv) return -ENOMEM;
  file->private_data = fpriv;
  return 0;
}

static int proc_bus_pci_release(struct inode *, struct file *file) {
  kfree(file->private_data);
  file->private_data = nullptr;
  return 0;
}

static loff_t proc_bus_pci_lseek(struct file *file, loff_t off, int whence) {
  // Seeking is bounded by the full configuration space, not by proc_read_limit: an unprivileged
  // reader may seek to 200, but a read there returns 0.
  return fixed_size_llseek(file, off, whence, proc_file_dev(file)->config_space_size);
}

// The standard header is all an unprivileged reader sees.
static loff_t proc_read_limit(struct pci_dev *dev) {
  // Asked on each read for the calling task, not once at open.
  if (capable(CAP_SYS_ADMIN)) return dev->config_space_size;
  return dev->header_type == PCI_HEADER_TYPE_CARDBUS ? 128 : 64;
}

// Clamps a transfer of *nbytes at `pos` to the `size` bytes a caller may
// reach: 1 when something is left to move, 0 at the end, -EINVAL for a
// negative position.
static int proc_config_range(loff_t pos, loff_t size, size_t *nbytes) {
  if (pos < 0) return -EINVAL;
  if (pos >= size) return 0;
  // Cutting the count to `size` first keeps the sum on the next line small.
  if ((loff_t)*nbytes >= size) *nbytes = (size_t)size;
  // With pos 60, size 64 and 16 bytes wanted, 76 is past the end, so 4 bytes remain.
  if (pos + (loff_t)*nbytes > size) *nbytes = (size_t)(size - pos);
  return 1;
}

// The size of the next access at `where` with `cnt` bytes left: a byte to
// reach an even offset, a word to reach a dword boundary, dwords, then a
// word and a byte for what is left.
static size_t proc_config_unit(int where, size_t cnt) {
  if (where & 1) return 1;
  // Only an even offset gets here. With exactly 2 bytes left the later test gives the same word,
  // so this one needs to catch just the longer transfers that must still reach a dword boundary.
  if ((where & 3) && cnt > 2) return 2;
  if (cnt >= 4) return 4;
  if (cnt >= 2) return 2;
  return 1;
}

// Moves `cnt` bytes from *where on in the units proc_config_unit picks,
// `step(at, unit)` doing each access: 0, or the first step's error.
template <typename Step>
static int proc_config_walk(int *where, size_t cnt, Step step) {
  // Starting at offset 1 with 8 bytes, the units are 1, 2, 4 and 1, at offsets 1, 2, 4 and 8; no
  // access crosses its natural alignment.
  while (cnt) {
    size_t unit = proc_config_unit(*where, cnt);
    int err = step(*where, unit);
    // Leaves *where at the unit that failed, since the offset advances only after a successful
    // step.
    if (err) return err;
    *where += (int)unit;
    cnt -= unit;
  }
  return 0;
}

// One access of sizeof(T) bytes between configuration space at `where`
// and the user's buffer: 0 or -EFAULT.
template <typename T>
static int proc_read_unit(struct pci_dev *dev, int where, char __user *buf) {
  T val;
  if constexpr (sizeof(T) == 1) pci_user_read_config_byte(dev, where, &val);
  else if constexpr (sizeof(T) == 2) pci_user_read_config_word(dev, where, &val);
  else pci_user_read_config_dword(dev, where, &val);
  // __put_user does no range check of its own; the caller has already passed the whole buffer
  // through access_ok.
  return __put_user(val, (T __user *)buf) ? -EFAULT : 0;
}

// The value is fetched from the user before the device is touched, so a faulting buffer leaves
// this register unwritten. T is u8, u16 or u32; the last branch takes whatever is not 1 or 2 bytes
// wide.
template <typename T>
static int proc_write_unit(struct pci_dev *dev, int where, const char __user *buf) {
  T val;
  if (__get_user(val, (const T __user *)buf)) return -EFAULT;
  if constexpr (sizeof(T) == 1) pci_user_write_config_byte(dev, where, val);
  else if constexpr (sizeof(T) == 2) pci_user_write_config_word(dev, where, val);
  else pci_user_write_config_dword(dev, where, val);
  return 0;
}

static ssize_t proc_bus_pci_read(struct file *file, char __user *buf, size_t nbytes, loff_t *ppos) {
  struct pci_dev *dev = proc_file_dev(file);
  loff_t pos = *ppos, size = proc_read_limit(dev);
  // Shrinks nbytes in place, so the value returned at the end is the clamped count. At or past the
  // limit the read returns 0, which is end of file.
  int r = proc_config_range(pos, size, &nbytes);
  if (r <= 0) return r;
  size_t cnt = nbytes;
  if (!access_ok(buf, cnt)) return -EINVAL;
  int where = (int)pos;
  int err = proc_config_walk(&where, cnt, [&](int at, size_t unit) {
    int e = unit == 4 ? proc_read_unit<u32>(dev, at, buf)
            : unit == 2 ? proc_read_unit<u16>(dev, at, buf)
                        : proc_read_unit<u8>(dev, at, buf);
    // buf is captured by reference, so this moves it along in step with the offset the walk keeps.
    buf += unit;
    // A long read is many slow configuration cycles, so the CPU is offered to other tasks after
    // each dword.
    if (!e && unit == 4) _cond_resched();
    return e;
  });
  // An error leaves *ppos as it was, even when earlier units have already been copied.
  if (err) return err;
  *ppos = where;
  return (ssize_t)nbytes;
}

static ssize_t proc_bus_pci_write(struct file *file, const char __user *buf, size_t nbytes, loff_t *ppos) {
  struct inode *ino = file_inode(file);
  struct pci_dev *dev = proc_file_dev(file);
  // Writers get the full configuration space as their limit; proc_read_limit applies to reads
  // alone.
  loff_t pos = *ppos, size = dev->config_space_size;
  int r = proc_config_range(pos, size, &nbytes);
  if (r <= 0) return r;
  size_t cnt = nbytes;
  if (!access_ok(buf, cnt)) return -EINVAL;
  int where = (int)pos;
  int err = proc_config_walk(&where, cnt, [&](int at, size_t unit) {
    int e = unit == 4 ? proc_write_unit<u32>(dev, at, buf)
            : unit == 2 ? proc_write_unit<u16>(dev, at, buf)
                        : proc_write_unit<u8>(dev, at, buf);
    buf += unit;
    return e;
  });
  // Units written before the error stay written, while the file position does not move.
  if (err) return err;
  *ppos = where;
  i_size_write(ino, dev->config_space_size);
  return (ssize_t)nbytes;
}

static long proc_bus_pci_ioctl(struct file *file, unsigned int cmd, unsigned long arg) {
  struct pci_dev *dev = proc_file_dev(file);
  struct pci_proc_file_state *fpriv = (struct pci_proc_file_state *)file->private_data;
  switch (cmd) {
    case PCIIOC_CONTROLLER:
      return pci_domain_nr(dev->bus);
    case PCIIOC_MMAP_IS_MEM:
      fpriv->mmap_memory = 1;
      return 0;
    case PCIIOC_WRITE_COMBINE:
      // Without PAT the request is refused, whether arg turns write combining on or off.
      if (!pat_enabled) return -EINVAL;
      fpriv->write_combine = arg ? 1 : 0;
      return 0;
  }
  return -EINVAL;
}

// Whether the area fits inside memory BAR `bar`, whose page offsets are
// physical page numbers here.
static bool proc_mmap_fits(struct pci_dev *dev, int bar, struct vm_area_struct *vma) {
  if (!pci_resource_len(dev, bar)) return false;
  unsigned long nr = vma_pages(vma), start = vma->file_pgoff;
  // Rounds the BAR up to whole pages: 0x1800 bytes give 2 and 16 bytes give 1. A zero length would
  // wrap in the subtraction, hence the early return above.
  unsigned long size = (unsigned long)((pci_resource_len(dev, bar) - 1) >> 12) + 1;
  unsigned long pci_start = (unsigned long)(pci_resource_start(dev, bar) >> 12);
  // For a 0x4000-byte BAR at 0xe0000000 the pages are 0xe0000 to 0xe0003: 2 pages from 0xe0002
  // fit, 3 do not. The last test rejects a sum that wrapped round.
  return start >= pci_start && start < pci_start + size && start + nr <= pci_start + size && start + nr >= start;
}

static int proc_bus_pci_mmap(struct file *file, struct vm_area_struct *vma) {
  struct pci_dev *dev = proc_file_dev(file);
  struct pci_proc_file_state *fpriv = (struct pci_proc_file_state *)file->private_data;
  if (!capable(CAP_SYS_RAWIO)) return -EPERM;
  if (!fpriv->mmap_memory) return -EINVAL;
  int i;
  for (i = 0; i <= PCI_STD_RESOURCE_END; i++) {
    if ((pci_resource_flags(dev, i) & IORESOURCE_MEM) && proc_mmap_fits(dev, i, vma)) break;
  }
  // The loop ran out without a break, so no memory BAR holds the whole area.
  if (i > PCI_STD_RESOURCE_END) return -ENODEV;
  if (fpriv->write_combine && !(pci_resource_flags(dev, i) & IORESOURCE_PREFETCH)) return -EINVAL;
  return pci_mmap_resource_range(dev, i, vma, fpriv->write_combine, true);
}

static const struct proc_entry_ops proc_bus_pci_ops = {
    .proc_open = proc_bus_pci_open,
    .proc_read = proc_bus_pci_read,
    .proc_write = proc_bus_pci_write,
    .proc_lseek = proc_bus_pci_lseek,
    .proc_release = proc_bus_pci_release,
    .proc_ioctl = proc_bus_pci_ioctl,
    .proc_mmap = proc_bus_pci_mmap,
};

// ---- "devices" -----------------------------------------------------------------------------------

static void *pci_seq_start(struct seq_file *, loff_t *pos) {
  struct pci_dev *dev = nullptr;
  for (loff_t n = *pos; (dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev));) {
    // Position 0 stops at the first device and position 2 at the third; past the end
    // pci_get_device yields null, which ends the listing.
    if (!n--) break;
  }
  return dev;
}

static void *pci_seq_next(struct seq_file *, void *v, loff_t *pos) {
  (*pos)++;
  return pci_get_device(PCI_ANY_ID, PCI_ANY_ID, (struct pci_dev *)v);
}

static void pci_seq_stop(struct seq_file *, void *v) {
  // Drops the reference on the device where the iteration stopped; v is null when the list was
  // exhausted.
  if (v) pci_dev_put((struct pci_dev *)v);
}

static int show_device(struct seq_file *m, void *v) {
  struct pci_dev *dev = (struct pci_dev *)v;
  struct pci_driver_record *drv = pci_dev_driver(dev);
  seq_printf(m, "%02x%02x\t%04x%04x\t%x", dev->bus->number, dev->devfn, dev->vendor, dev->device, dev->irq);
  for (int i = 0; i <= PCI_ROM_RESOURCE; i++) {
    resource_size_t start, end;
    pci_user_range(dev, i, &dev->resource[i], &start, &end);
    // The low flag bits are merged into the address, much as a BAR register holds them.
    seq_printf(m, "\t%16llx", (unsigned long long)(start | (dev->resource[i].flags & PCI_REGION_FLAG_MASK)));
  }
  for (int i = 0; i <= PCI_ROM_RESOURCE; i++) {
    resource_size_t start, end;
    pci_user_range(dev, i, &dev->resource[i], &start, &end);
    // The end is inclusive: 0xe0000000 to 0xe0003fff prints 4000. An unused resource with start
    // equal to end prints 0.
    seq_printf(m, "\t%16llx", (unsigned long long)(start < end ? end - start + 1 : 0));
  }
  seq_putc(m, '\t');
  if (drv) seq_puts(m, drv->name);
  seq_putc(m, '\n');
  return 0;
}

static const struct seq_ops proc_bus_pci_devices_op = {pci_seq_start, pci_seq_stop, pci_seq_next, show_device};

// ---- publication ---------------------------------------------------------------------------------

int pci_proc_add_function(struct pci_dev *dev) {
  if (!pci_proc_ready) return -EACCES;
  // Makes a second call harmless, so a function already published keeps its entry.
  if (dev->proc_entry) return 0;
  struct pci_bus *bus = dev->bus;
  // The bus directory is made on the first function that needs it and shared by the rest. Domain 0
  // gives a name such as "02", another domain "0001:02".
  if (!bus->proc_dir) {
    char name[16];
    if (pci_domain_nr(bus)) scnprintf(name, sizeof(name), "%04x:%02x", pci_domain_nr(bus), bus->number);
    else scnprintf(name, sizeof(name), "%02x", bus->number);
    bus->proc_dir = proc_mkdir(name, proc_bus_pci_dir);
    if (!bus->proc_dir) return -ENOMEM;
  }
  char name[8];
  // devfn 0xfa is slot 0x1f, function 2, and becomes "1f.2".
  scnprintf(name, sizeof(name), "%02x.%x", PCI_SLOT(dev->devfn), PCI_FUNC(dev->devfn));
  struct proc_dir_entry *e = proc_create_data(name, S_IFREG | 0644, bus->proc_dir, &proc_bus_pci_ops, dev);
  if (!e) return -ENOMEM;
  proc_set_size(e, dev->config_space_size);
  dev->proc_entry = e;
  return 0;
}

void pci_proc_remove_function(struct pci_dev *dev) {
  proc_remove(dev->proc_entry);
  // Clearing the pointer lets pci_proc_add_function publish the function again.
  dev->proc_entry = nullptr;
}

// Leaves the proc_entry pointers of functions on the bus alone; pci_proc_remove_function clears
// those.
void pci_proc_remove_bus(struct pci_bus *bus) {
  proc_remove(bus->proc_dir);
  bus->proc_dir = nullptr;
}

static int __init pci_proc_init(void) {
  proc_bus_pci_dir = proc_mkdir("bus/pci", nullptr);
  if (!proc_bus_pci_dir) return -ENOMEM;
  proc_create_seq_private("devices", 0, proc_bus_pci_dir, &proc_bus_pci_devices_op, 0, nullptr);
  // Must be set before the walk below, or each pci_proc_add_function call would return -EACCES.
  // The walk ignores results, so one failure does not keep the remaining functions out.
  pci_proc_ready = true;
  struct pci_dev *dev = nullptr;
  while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev))) pci_proc_add_function(dev);
  return 0;
}
device_initcall(pci_proc_init);
