// The USB device files (major 189, minors by bus and device number): a
// program reads a device's descriptors, claims its interfaces, runs
// control and bulk transfers, submits and reaps URBs, maps DMA-able
// memory and resets the device without a kernel driver.  Every record a
// program passes is checked here: lengths, endpoint numbers and their
// directions, the interface claims and the memory limit.
#include "nolvo/capability.h"
#include "nolvo/cdev.h"
#include "nolvo/cred.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/hex.h"
#include "nolvo/kdev_t.h"
#include "nolvo/mm.h"
#include "nolvo/moduleparam.h"
#include "nolvo/notifier.h"
#include "nolvo/poll.h"
#include "nolvo/printk.h"
#include "nolvo/rcupdate.h"
#include "nolvo/read_write.h"
#include "nolvo/scatterlist.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/signal.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"
#include "nolvo/usb_devfs.h"
#include "nolvo/usb_hcd.h"
#include "nolvo/usb_hub.h"
#include "nolvo/user_pages.h"
#include "usb_internal.h"

#undef MODULE_PARAM_PREFIX
// Puts the parameters below under "usbcore.", so the memory limit is named
// usbcore.usbfs_memory_mb. It has to stand before the first module_param, which uses it.
#define MODULE_PARAM_PREFIX "usbcore."

#define USB_DEVICE_MAX (128 * 64)  // 8192 minors: 128 devices on each of 64 buses
#define USB_SG_SIZE 16384          // the piece size of scatter-gather URBs
#define MAX_USBFS_BUFFER_SIZE 2147483523u
#define MAX_URB_BUFFER_LENGTH 2146483647u
#define MAX_ISO_PACKETS 128
#define MAX_ISO_PACKET_LENGTH 98304u
// What each allocation counts against "usbfs_memory_mb".
#define CONTROL_CHARGE 4228u       // a page, the URB and its setup packet
#define BULK_CHARGE 124u           // the URB, beside the data
#define ASYNC_CHARGE 184u          // the request and its URB
#define SG_PIECE_CHARGE 20u
#define ISO_PACKET_CHARGE 16u
#define SETUP_CHARGE 8u
#define MAPPING_CHARGE 36u

// In MiB and shared by all open files; 0 switches the limit off. It can be written at run time, so
// the accounting reads it anew on each charge.
static unsigned int usbfs_memory_mb = 16;
module_param(usbfs_memory_mb, uint, 0644);
static bool usbfs_snoop = false;
module_param(usbfs_snoop, bool, 0644);
// The most bytes of data that one log dump shows, whatever the length of the transfer.
static unsigned int usbfs_snoop_max = 65536;
module_param(usbfs_snoop_max, uint, 0644);

// Guards the device's list of open files against removal.
static DEFINE_MUTEX(usbfs_mutex);

struct usbfs_mapping;

// One per open file: built by usbdev_open, freed by usbdev_release. It can outlive the device's
// presence on the bus, in which case list is empty and connected() answers false.
struct usbfs_state {
  struct list_head list;  // in the device's filelist
  struct usb_device *dev;
  struct file *file;
  spinlock_t lock;  // the request lists, the disabled bulk endpoints and the mappings
  // A request enters async_pending just before it is submitted, and its completion moves it to
  // async_completed, where it waits to be reaped. Teardown may hold it on neither list for a
  // while.
  struct list_head async_pending;
  struct list_head async_completed;
  struct list_head memory_list;
  struct wait_queue_head wait;
  struct wait_queue_head wait_for_resume;
  // The signal to send when the device goes away, with disccontext as its value; 0 sends none.
  unsigned int discsignr;
  struct pid *disc_pid;
  // The credentials of the opener, kept so that the disconnect signal is checked against them and
  // not against whoever runs at that time.
  const struct cred *cred;
  void __user *disccontext;
  // One bit per interface number, so a number beyond the width of this word can't be claimed at
  // all.
  unsigned long ifclaimed;
  // One bit per bulk endpoint, indexed by usbfs_async::bulk_addr. While it is set, continuation
  // requests for that endpoint are refused.
  u32 disabled_bulk_eps;
  // The interfaces that may still be claimed; looked at only once privileges_dropped is set.
  unsigned long interface_allowed_mask;
  // Set to 1 by proc_allow_suspend and back to 0 by a resume or by the removal of the device;
  // proc_wait_for_resume sleeps on it.
  int not_yet_resumed;
  bool suspend_allowed;
  bool privileges_dropped;
};

// A DMA buffer shared with the program. It lives as long as a memory area maps it or a request
// uses it, so unmapping during a transfer does not take the buffer away from the controller.
struct usbfs_mapping {
  struct list_head memlist;
  struct usbfs_state *ps;
  void *mem;
  dma_address dma_handle;
  size_t size;
  unsigned long vm_start;
  int vma_use_count;
  int urb_use_count;
};

// Continuation marks a request that belongs to the transfer begun before it. Unlink is a passing
// mark, set and cleared inside cancel_bulk_urbs.
enum : u8 { AS_BULK_NORMAL = 0, AS_BULK_CONTINUATION = 1, AS_BULK_UNLINK = 2 };

// One submitted URB with all it needs to be reported later. It owns its buffers, its pid and
// credential references and its memory charge; free_async gives them all back.
struct usbfs_async {
  struct list_head asynclist;
  struct usbfs_state *ps;
  struct pid *pid;
  const struct cred *cred;
  unsigned int signr;
  int ifnum;  // -1 for a control request on endpoint 0
  // Where reaped data is copied to. Null for OUT, for empty transfers and for mapped buffers,
  // where there is nothing to copy.
  void __user *userbuffer;
  void __user *userurb;  // also the value of the completion signal
  struct urb *urb;
  struct usbfs_mapping *usbm;
  // What was really charged; it stays 0 until the charge succeeds, so free_async also fits a
  // request that was only half built.
  unsigned int mem_usage;
  int status;
  // The endpoint number with the direction in bit 4: 0x81 becomes 0x11 and 0x02 stays 0x02. It is
  // 0 for requests that are not on a bulk endpoint.
  u8 bulk_addr;
  u8 bulk_status;
};

// The arguments are evaluated only while snooping is on, so they must have no side effects that
// the caller counts on.
#define snoop(dev, ...)                             \
  do {                                              \
    if (usbfs_snoop) dev_info((dev), __VA_ARGS__);  \
  } while (0)

// ---- memory accounting -----------------------------------------------------------------------------

static DEFINE_SPINLOCK(usbfs_memory_lock);
static u64 usbfs_memory_usage;

// Adds first and takes the amount back when the total passes the limit, all under one lock, so two
// callers can't both take the last free bytes. Reaching the limit exactly is allowed: 16 MiB means
// up to 16777216 bytes. Each success needs a matching decrease of the same amount.
static int usbfs_increase_memory_usage(u64 amount) {
  unsigned long flags;
  spin_lock_irqsave(&usbfs_memory_lock, flags);
  u64 lim = (u64)READ_ONCE(usbfs_memory_mb) << 20;
  usbfs_memory_usage += amount;
  if (lim > 0 && usbfs_memory_usage > lim) {
    usbfs_memory_usage -= amount;
    spin_unlock_irqrestore(&usbfs_memory_lock, flags);
    return -ENOMEM;
  }
  spin_unlock_irqrestore(&usbfs_memory_lock, flags);
  return 0;
}

static void usbfs_decrease_memory_usage(u64 amount) {
  unsigned long flags;
  spin_lock_irqsave(&usbfs_memory_lock, flags);
  // Stops at 0, since an unsigned wrap would make the usage look huge and fail every later charge.
  usbfs_memory_usage = amount > usbfs_memory_usage ? 0 : usbfs_memory_usage - amount;
  spin_unlock_irqrestore(&usbfs_memory_lock, flags);
}

// False once usbdev_remove has taken the file off the device's list, or as soon as the device's
// state says it is detached.
static bool connected(struct usbfs_state *ps) {
  return !list_empty(&ps->list) && ps->dev->state != USB_STATE_NOTATTACHED;
}

// ---- mapped memory ---------------------------------------------------------------------------------

static void dec_usb_memory_use_count(struct usbfs_mapping *usbm, int *count) {
  // Drops one use, of a memory area or of a request as count tells, and frees the buffer with the
  // last of the two kinds. The decision is made under ps->lock, but the freeing happens after the
  // unlock, when the mapping is off the list and can't be found any more.
  struct usbfs_state *ps = usbm->ps;
  unsigned long flags;
  spin_lock_irqsave(&ps->lock, flags);
  --*count;
  if (usbm->urb_use_count == 0 && usbm->vma_use_count == 0) {
    list_del(&usbm->memlist);
    spin_unlock_irqrestore(&ps->lock, flags);
    usb_free_coherent(ps->dev, usbm->size, usbm->mem, usbm->dma_handle);
    usbfs_decrease_memory_usage(usbm->size + MAPPING_CHARGE);
    kfree(usbm);
  } else {
    spin_unlock_irqrestore(&ps->lock, flags);
  }
}

// The kernel calls this when it duplicates an area, for example on fork, so each copy counts as a
// user of its own and has its own close.
static void usbdev_vm_open(struct vm_area_struct *vma) {
  struct usbfs_mapping *usbm = (struct usbfs_mapping *)vma->private_data;
  unsigned long flags;
  spin_lock_irqsave(&usbm->ps->lock, flags);
  ++usbm->vma_use_count;
  spin_unlock_irqrestore(&usbm->ps->lock, flags);
}

static void usbdev_vm_close(struct vm_area_struct *vma) {
  struct usbfs_mapping *usbm = (struct usbfs_mapping *)vma->private_data;
  dec_usb_memory_use_count(usbm, &usbm->vma_use_count);
}

static const struct vm_operations_struct usbdev_vm_ops = {
    .open = usbdev_vm_open,
    .close = usbdev_vm_close,
};

static int usbdev_mmap(struct file *file, struct vm_area_struct *vma) {
  struct usbfs_state *ps = (struct usbfs_state *)file->private_data;
  struct usb_hcd *hcd = bus_to_hcd(ps->dev->bus);
  size_t size = vma->end - vma->start;
  // The fixed charge covers the bookkeeping beside the data. dec_usb_memory_use_count returns the
  // same sum, so both places must change together.
  int ret = usbfs_increase_memory_usage(size + MAPPING_CHARGE);
  if (ret) return ret;
  struct usbfs_mapping *usbm = (struct usbfs_mapping *)kzalloc(sizeof(*usbm), GFP_KERNEL);
  if (!usbm) {
    ret = -ENOMEM;
    goto error_decrease_mem;
  }
  dma_address dma_handle;
  void *mem;
  mem = usb_alloc_coherent(ps->dev, size, GFP_USER | __GFP_NOWARN, &dma_handle);
  if (!mem) {
    ret = -ENOMEM;
    goto error_free_usbm;
  }
  // The program sees these pages directly, so what the memory held before must be wiped.
  memset(mem, 0, size);
  usbm->mem = mem;
  usbm->dma_handle = dma_handle;
  usbm->size = size;
  usbm->ps = ps;
  usbm->vm_start = vma->start;
  // Stands for the area being set up. From here on a failure goes through
  // dec_usb_memory_use_count, which frees the buffer, the record and the charge together; the
  // labels at the end serve only the earlier failures.
  usbm->vma_use_count = 1;
  // Linked to itself, so that the list_del on a failing path works although the mapping never
  // reached memory_list.
  INIT_LIST_HEAD(&usbm->memlist);

  if (hcd->localmem_pool || !(hcd->driver->flags & HCD_DMA)) {
    // Plain or controller-local memory, mapped page by page: it must start on a page.
    if (((unsigned long)mem & (PAGE_SIZE - 1)) ||
        remap_pfn_range(vma, vma->start, __pa(mem) >> PAGE_SHIFT, size, vma->page_prot) < 0) {
      dec_usb_memory_use_count(usbm, &usbm->vma_use_count);
      return -EAGAIN;
    }
  } else if (dma_mmap_attrs(hcd->self.sysdev, vma, mem, dma_handle, size, 0)) {
    dec_usb_memory_use_count(usbm, &usbm->vma_use_count);
    return -EAGAIN;
  }
  // VM_DONTEXPAND keeps the area from growing past the buffer, and VM_DONTDUMP leaves it out of
  // core dumps.
  vma->flags |= VM_IO | VM_DONTEXPAND | VM_DONTDUMP;
  vma->ops = &usbdev_vm_ops;
  vma->private_data = usbm;
  {
    unsigned long flags;
    spin_lock_irqsave(&ps->lock, flags);
    // Put on the list last: from here on find_memory_area can hand the mapping to requests, so it
    // has to be complete.
    list_add_tail(&usbm->memlist, &ps->memory_list);
    spin_unlock_irqrestore(&ps->lock, flags);
  }
  return 0;

error_free_usbm:
  kfree(usbm);
error_decrease_mem:
  usbfs_decrease_memory_usage(size + MAPPING_CHARGE);
  return ret;
}

// ---- reading the descriptors -----------------------------------------------------------------------

static ssize_t usbdev_read(struct file *file, char __user *buf, size_t nbytes, loff_t *ppos) {
  // The file reads as the 18-byte device descriptor followed by the raw descriptors of each
  // configuration, end to end. If the first configuration has 32 bytes it takes offsets 18 to 49,
  // and a read at offset 20 starts with its third byte.
  struct usbfs_state *ps = (struct usbfs_state *)file->private_data;
  struct usb_device *dev = ps->dev;
  ssize_t ret = 0;
  loff_t pos = *ppos;
  usb_lock_device(dev);
  if (!connected(ps)) {
    ret = -ENODEV;
    goto err;
  }
  if (pos < 0) {
    ret = -EINVAL;
    goto err;
  }
  if (pos < (loff_t)sizeof(struct usb_device_descriptor)) {
    // The device descriptor in its wire order (all fields little-endian here).
    struct usb_device_descriptor temp_desc = dev->descriptor;
    size_t len = sizeof(struct usb_device_descriptor) - (size_t)pos;
    if (len > nbytes) len = nbytes;
    if (_copy_to_user(buf, ((char *)&temp_desc) + pos, len)) {
      ret = -EFAULT;
      goto err;
    }
    *ppos += (loff_t)len;
    buf += len;
    nbytes -= len;
    ret += (ssize_t)len;
  }
  // From here pos is the file offset at which the current configuration starts, no longer the
  // offset of the read.
  pos = sizeof(struct usb_device_descriptor);
  for (unsigned int i = 0; nbytes && i < dev->descriptor.bNumConfigurations; i++) {
    // The configurations are laid out one behind the other, so after a missing one the offsets of
    // the rest are unknown and the read ends.
    if (!dev->rawdescriptors || !dev->config || !dev->rawdescriptors[i]) break;
    struct usb_config_descriptor *config = (struct usb_config_descriptor *)dev->rawdescriptors[i];
    unsigned int length = config->wTotalLength;
    if (*ppos < pos + (loff_t)length) {
      // What the device said it has; only what was read and parsed is copied.
      unsigned int alloclen = dev->config[i].desc.wTotalLength;
      size_t len = (size_t)(length - (*ppos - pos));
      if (len > nbytes) len = nbytes;
      if (alloclen > (*ppos - pos)) {
        size_t avail = alloclen - (size_t)(*ppos - pos);
        if (avail > len) avail = len;
        if (_copy_to_user(buf, dev->rawdescriptors[i] + (*ppos - pos), avail)) {
          ret = -EFAULT;
          goto err;
        }
      }
      *ppos += (loff_t)len;
      buf += len;
      nbytes -= len;
      ret += (ssize_t)len;
    }
    // Moves on even when the configuration was skipped whole, so that the next one gets its right
    // offset.
    pos += length;
  }
err:
  usb_unlock_device(dev);
  return ret;
}

// ---- requests --------------------------------------------------------------------------------------

static struct usbfs_async *alloc_async(unsigned int numisoframes) {
  // Zeroed memory matters here: free_async may meet the request at any stage of its construction
  // and tells by null pointers and zero counts what was never set.
  struct usbfs_async *as = (struct usbfs_async *)kzalloc(sizeof(*as), GFP_KERNEL);
  if (!as) return nullptr;
  as->urb = usb_alloc_urb((int)numisoframes, GFP_KERNEL);
  if (!as->urb) {
    kfree(as);
    return nullptr;
  }
  // The node points to itself from the start, so taking it off a list or moving it works at any
  // time.
  INIT_LIST_HEAD(&as->asynclist);
  return as;
}

// The single place where a request ends, be it reaped, refused at submission or left over at
// close. It must be on no list by then and its URB must not be in flight.
static void free_async(struct usbfs_async *as) {
  put_pid(as->pid);
  if (as->cred) cred_put(as->cred);
  struct urb *urb = as->urb;
  // num_sgs counts the pieces really allocated, so a list that was given up half way is freed
  // correctly.
  for (int i = 0; i < urb->num_sgs; i++) {
    void *piece = sg_virt(&urb->sg[i]);
    if (piece) kfree(piece);
  }
  kfree(urb->sg);
  // With a mapping, transfer_buffer points into shared memory that kmalloc did not provide; only
  // the use count is dropped.
  if (!as->usbm)
    kfree(urb->transfer_buffer);
  else
    dec_usb_memory_use_count(as->usbm, &as->usbm->urb_use_count);
  kfree(urb->setup_packet);
  usb_free_urb(urb);
  usbfs_decrease_memory_usage(as->mem_usage);
  kfree(as);
}

static void async_newpending(struct usbfs_async *as) {
  struct usbfs_state *ps = as->ps;
  unsigned long flags;
  spin_lock_irqsave(&ps->lock, flags);
  list_add_tail(&as->asynclist, &ps->async_pending);
  spin_unlock_irqrestore(&ps->lock, flags);
}

// For a request whose submission failed: no completion will come to move it.
static void async_removepending(struct usbfs_async *as) {
  struct usbfs_state *ps = as->ps;
  unsigned long flags;
  spin_lock_irqsave(&ps->lock, flags);
  list_del_init(&as->asynclist);
  spin_unlock_irqrestore(&ps->lock, flags);
}

// Takes the oldest completed request off the list, or returns null. The caller then owns it alone
// and must pass it to free_async.
static struct usbfs_async *async_getcompleted(struct usbfs_state *ps) {
  unsigned long flags;
  struct usbfs_async *as = nullptr;
  spin_lock_irqsave(&ps->lock, flags);
  if (!list_empty(&ps->async_completed)) {
    as = list_first_entry(&ps->async_completed, struct usbfs_async, asynclist);
    list_del_init(&as->asynclist);
  }
  spin_unlock_irqrestore(&ps->lock, flags);
  return as;
}

// The caller must hold ps->lock, and the result may be used only while it is held, unless a
// reference to the URB is taken first. If the same user address was submitted twice, the older
// request is found.
static struct usbfs_async *async_getpending(struct usbfs_state *ps, void __user *userurb) {
  struct usbfs_async *as;
  list_for_each_entry(as, &ps->async_pending, asynclist) {
    if (as->userurb == userurb) return as;
  }
  return nullptr;
}

// The table of types is indexed by the pipe type, so its order is fixed. A null userurb marks a
// synchronous transfer, whose submission line shows the timeout in place of a status.
static void snoop_urb(struct usb_device *udev, void __user *userurb, int pipe, unsigned int length,
                      int timeout_or_status, bool submit, const unsigned char *data, unsigned int datalen) {
  static const char *const types[] = {"isoc", "int", "ctrl", "bulk"};
  static const char *const dirs[] = {"out", "in"};
  if (!usbfs_snoop) return;
  int ep = (int)usb_pipeendpoint((unsigned int)pipe);
  const char *t = types[usb_pipetype((unsigned int)pipe)];
  const char *d = dirs[!!usb_pipein((unsigned int)pipe)];
  if (userurb) {
    if (submit)
      dev_info(&udev->dev, "userurb %px, ep%d %s-%s, length %u\n", userurb, ep, t, d, length);
    else
      dev_info(&udev->dev, "userurb %px, ep%d %s-%s, actual_length %u status %d\n", userurb, ep, t, d, length,
               timeout_or_status);
  } else {
    if (submit)
      dev_info(&udev->dev, "ep%d %s-%s, length %u, timeout %d\n", ep, t, d, length, timeout_or_status);
    else
      dev_info(&udev->dev, "ep%d %s-%s, actual_length %u, status %d\n", ep, t, d, length, timeout_or_status);
  }
  unsigned int max = READ_ONCE(usbfs_snoop_max);
  if (data && datalen > 0)
    print_hex_dump(KERN_INFO, "data: ", DUMP_PREFIX_NONE, 32, 1, data, datalen < max ? datalen : max, false);
}

static void snoop_urb_data(struct urb *urb, unsigned int len) {
  if (!usbfs_snoop) return;
  unsigned int max = READ_ONCE(usbfs_snoop_max);
  if (len > max) len = max;
  if (urb->num_sgs == 0) {
    print_hex_dump(KERN_INFO, "data: ", DUMP_PREFIX_NONE, 32, 1, urb->transfer_buffer, len, false);
    return;
  }
  for (int i = 0; i < urb->num_sgs && len; i++) {
    // Pieces were filled to USB_SG_SIZE except for the last, so the same split walks the data
    // again.
    unsigned int size = len > USB_SG_SIZE ? USB_SG_SIZE : len;
    print_hex_dump(KERN_INFO, "data: ", DUMP_PREFIX_NONE, 32, 1, sg_virt(&urb->sg[i]), size, false);
    len -= size;
  }
}

// Sends a program's signal with the credentials it had: the receiver must
// be one the sender could have signalled itself.
static void usbfs_kill_pid(int sig, struct signal_info *info, struct pid *pid, const struct cred *cred) {
  // Signal 0 or a number out of range ends here, or later in the signal code; the number came from
  // the program and was stored unchecked.
  if (!pid || !valid_signal(sig)) return;
  // Keeps the task found by pid_task, and its credentials, from being freed while they are
  // compared.
  rcu_read_lock();
  struct task_struct *p = pid_task(pid, PIDTYPE_PID);
  if (p) {
    const struct cred *tcred = p->objective_cred;
    bool allowed = cred->euid == tcred->suid || cred->euid == tcred->uid || cred->uid == tcred->suid ||
                   cred->uid == tcred->uid || !cap_test(cred, tcred->userns, CAP_KILL, CAP_OPT_NOAUDIT);
    if (allowed) signal_send_with_lock(sig, info, p, PIDTYPE_TGID);
  }
  rcu_read_unlock();
}

// Called with ps->lock held and returns with it held, but drops it in between; hence the pointer
// to the caller's saved flags. After one bulk request fails, the rest of the same transfer is
// taken back, so its data can't run on behind a gap.
static void cancel_bulk_urbs(struct usbfs_state *ps, unsigned int bulk_addr, unsigned long *flags) {
  struct usbfs_async *as;
  // A request that is not a continuation starts a new transfer: nothing more to cancel.
  list_for_each_entry(as, &ps->async_pending, asynclist) {
    if (as->bulk_addr == bulk_addr && as->bulk_status != AS_BULK_CONTINUATION) return;
  }
  list_for_each_entry(as, &ps->async_pending, asynclist) {
    if (as->bulk_addr == bulk_addr) as->bulk_status = AS_BULK_UNLINK;
  }
  // Set before the first unlock, so a continuation submitted while the lock is free is refused
  // already.
  ps->disabled_bulk_eps |= 1u << bulk_addr;
  // Unlink the marked ones one at a time, the lock dropped around each.
  for (;;) {
    struct urb *urb = nullptr;
    // Each pass searches from the head again, because the list may have changed while the lock was
    // dropped. Clearing the mark makes sure that a request is taken once.
    list_for_each_entry(as, &ps->async_pending, asynclist) {
      if (as->bulk_status == AS_BULK_UNLINK) {
        as->bulk_status = 0;
        urb = as->urb;
        // Holds the URB across the unlocked stretch, where it may complete and be freed by a
        // reaper.
        usb_get_urb(urb);
        break;
      }
    }
    if (!urb) break;
    spin_unlock_irqrestore(&ps->lock, *flags);
    usb_unlink_urb(urb);
    usb_free_urb(urb);
    spin_lock_irqsave(&ps->lock, *flags);
  }
}

// Runs for each URB that was submitted, whether it finished, failed or was killed. It files the
// request for reaping, cancels the rest of a broken bulk transfer, wakes the sleepers and then
// sends the signal the program asked for.
static void async_completed(struct urb *urb) {
  struct usbfs_async *as = (struct usbfs_async *)urb->context;
  struct usbfs_state *ps = as->ps;
  struct pid *pid = nullptr;
  const struct cred *cred = nullptr;
  struct signal_info sinfo = {};
  unsigned long flags;
  spin_lock_irqsave(&ps->lock, flags);
  // Works from the pending list, from a teardown list and from no list at all, since destroy_async
  // leaves the node linked to itself.
  list_move_tail(&as->asynclist, &ps->async_completed);
  as->status = urb->status;
  unsigned int signr = as->signr;
  // All that the signal needs is copied, with references of its own, while the lock is held: after
  // the unlock another thread may reap and free the request.
  if (signr) {
    sinfo.signo = (s32)signr;
    sinfo.error = as->status;
    sinfo.code = SI_ASYNCIO;
    sinfo.rt.value = (u32)(unsigned long)as->userurb;
    pid = get_pid(as->pid);
    cred = cred_get(as->cred);
  }
  snoop(&urb->dev->dev, "urb complete\n");
  snoop_urb(urb->dev, as->userurb, (int)urb->pipe, urb->actual_length, as->status, false, nullptr, 0);
  if (usb_urb_dir_in(urb) && urb->actual_length > 0) snoop_urb_data(urb, urb->actual_length);
  // -ECONNRESET and -ENOENT are the results of unlinking and killing, which are no failures of the
  // endpoint. Without this test each cancelled request would start another round of cancelling.
  if (as->status < 0 && as->bulk_addr && as->status != -ECONNRESET && as->status != -ENOENT)
    cancel_bulk_urbs(ps, as->bulk_addr, &flags);
  wake_up(&ps->wait);
  spin_unlock_irqrestore(&ps->lock, flags);
  // Sent after the request is on the completed list, so a handler that reaps at once finds it.
  if (signr) {
    usbfs_kill_pid((int)signr, &sinfo, pid, cred);
    put_pid(pid);
    cred_put(cred);
  }
}

// Kills every request on the list (the pending list or a list of them).
static void destroy_async(struct usbfs_state *ps, struct list_head *list) {
  // usb_kill_urb sleeps until the completion has run, and the completion takes ps->lock, so the
  // lock must be dropped around each kill. When this returns, the requests taken from the list
  // wait on async_completed; nothing is freed here.
  unsigned long flags;
  spin_lock_irqsave(&ps->lock, flags);
  while (!list_empty(list)) {
    // Newest first, so a queued request goes before the one ahead of it.
    struct usbfs_async *as = list_last_entry(list, struct usbfs_async, asynclist);
    list_del_init(&as->asynclist);
    struct urb *urb = as->urb;
    usb_get_urb(urb);
    // The completion moves it to the completed list.
    spin_unlock_irqrestore(&ps->lock, flags);
    usb_kill_urb(urb);
    usb_free_urb(urb);
    spin_lock_irqsave(&ps->lock, flags);
  }
  spin_unlock_irqrestore(&ps->lock, flags);
}

// Moves the matching requests to a private list and kills that. Control requests on endpoint 0
// carry -1 as their interface and are left alone.
static void destroy_async_on_interface(struct usbfs_state *ps, unsigned int ifnum) {
  LIST_HEAD(hitlist);
  unsigned long flags;
  spin_lock_irqsave(&ps->lock, flags);
  struct usbfs_async *as, *tmp;
  list_for_each_entry_safe(as, tmp, &ps->async_pending, asynclist) {
    // Still under ps->lock, which the completion also takes, so a request that completes meanwhile
    // leaves the private list in an orderly way.
    if (as->ifnum == (int)ifnum) list_move_tail(&as->asynclist, &hitlist);
  }
  spin_unlock_irqrestore(&ps->lock, flags);
  destroy_async(ps, &hitlist);
}

static void destroy_all_async(struct usbfs_state *ps) { destroy_async(ps, &ps->async_pending); }

// ---- the interface driver "usbfs" ------------------------------------------------------------------

// Binds only through claims.
static int driver_probe(struct usb_interface *, const struct usb_id_entry *) { return -ENODEV; }

// Reached when an interface is unbound, by releaseintf, by the removal of the device or by a
// program detaching the driver. The claim bit goes first, then the requests that still run on the
// interface.
static void driver_disconnect(struct usb_interface *intf) {
  struct usbfs_state *ps = (struct usbfs_state *)usb_get_intfdata(intf);
  unsigned int ifnum = intf->altsetting->desc.bInterfaceNumber;
  // The data pointer is the state that claimintf passed along; null means that no open file holds
  // the interface.
  if (!ps) return;
  if (ifnum < 8 * sizeof(ps->ifclaimed))
    clear_bit(ifnum, &ps->ifclaimed);
  else
    dev_warn(&intf->dev, "interface number %u out of range\n", ifnum);
  usb_set_intfdata(intf, nullptr);
  destroy_async_on_interface(ps, ifnum);
}

static int driver_suspend(struct usb_interface *, int) { return 0; }
static int driver_resume(struct usb_interface *) { return 0; }

struct usb_driver usbfs_driver = {
    .name = "usbfs",
    .probe = driver_probe,
    .disconnect = driver_disconnect,
    .unlocked_ioctl = nullptr,
    .suspend = driver_suspend,
    .resume = driver_resume,
    .reset_resume = nullptr,
    .pre_reset = nullptr,
    .post_reset = nullptr,
    .id_table = nullptr,
    .dev_groups = nullptr,
    .dynids = {},
    .drvwrap = {},
    .no_dynamic_id = 0,
    .supports_autosuspend = 1,
    .disable_hub_initiated_lpm = 0,
    .soft_unbind = 0,
};

// Binds the interface to the "usbfs" driver on behalf of this file. Claiming again what is already
// held succeeds, even after the rights were limited, because the claim bit is tested before the
// mask. The device must be locked.
static int claimintf(struct usbfs_state *ps, unsigned int ifnum) {
  struct usb_device *dev = ps->dev;
  if (ifnum >= 8 * sizeof(ps->ifclaimed)) return -EINVAL;
  if (test_bit(ifnum, &ps->ifclaimed)) return 0;
  // With a mask of 0x5 only interfaces 0 and 2 can still be claimed.
  if (ps->privileges_dropped && !test_bit(ifnum, &ps->interface_allowed_mask)) return -EACCES;
  struct usb_interface *intf = usb_ifnum_to_if(dev, ifnum);
  if (!intf) return -ENOENT;
  // No uevents while the claim binds: nothing is loaded for it.
  bool suppressed = intf->dev.kobj.uevent_suppress;
  // The old value is saved and put back, since someone else may have suppressed the events
  // already.
  intf->dev.kobj.uevent_suppress = true;
  int err = usb_driver_claim_interface(&usbfs_driver, intf, ps);
  intf->dev.kobj.uevent_suppress = suppressed;
  if (err == 0) set_bit(ifnum, &ps->ifclaimed);
  return err;
}

static int releaseintf(struct usbfs_state *ps, unsigned int ifnum) {
  struct usb_device *dev = ps->dev;
  if (ifnum >= 8 * sizeof(ps->ifclaimed)) return -EINVAL;
  struct usb_interface *intf = usb_ifnum_to_if(dev, ifnum);
  if (!intf) return -ENOENT;
  // Only an interface claimed through this very file can be released. The bit is cleared before
  // the unbinding, during which driver_disconnect runs and clears it again without harm.
  if (!test_and_clear_bit(ifnum, &ps->ifclaimed)) return -EINVAL;
  bool suppressed = intf->dev.kobj.uevent_suppress;
  intf->dev.kobj.uevent_suppress = true;
  usb_driver_release_interface(&usbfs_driver, intf);
  intf->dev.kobj.uevent_suppress = suppressed;
  destroy_async_on_interface(ps, ifnum);
  return 0;
}

// The gate before each use of an endpoint or interface. A program that forgot to claim gets a
// warning and an automatic claim, which fails if another driver is bound.
static int checkintf(struct usbfs_state *ps, unsigned int ifnum) {
  if (ps->dev->state != USB_STATE_CONFIGURED) return -EHOSTUNREACH;
  if (ifnum >= 8 * sizeof(ps->ifclaimed)) return -EINVAL;
  if (test_bit(ifnum, &ps->ifclaimed)) return 0;
  dev_warn(&ps->dev->dev, "usbfs: process %d (%s) did not claim interface %u before use\n",
           task_tgid_vnr(current_task), current_task->comm, ifnum);
  return claimintf(ps, ifnum);
}

// Returns the number of the interface that has the endpoint, or a negative error. All alternate
// settings are searched, not just the current one. Endpoint 0 belongs to no interface and gives
// -ENOENT.
static int findintfep(struct usb_device *dev, unsigned int ep) {
  // Only the direction bit and four number bits may be set: 0x81 passes, 0x11 does not.
  if (ep & ~(USB_DIR_IN | 0xfu)) return -EINVAL;
  if (!dev->actconfig) return -ESRCH;
  for (unsigned int i = 0; i < dev->actconfig->desc.bNumInterfaces && i < USB_MAXINTERFACES; i++) {
    struct usb_interface *intf = dev->actconfig->interface[i];
    if (!intf) continue;
    for (unsigned int j = 0; j < intf->num_altsetting; j++) {
      struct usb_altsetting *alts = &intf->altsetting[j];
      for (unsigned int e = 0; e < alts->desc.bNumEndpoints; e++)
        if (alts->endpoint[e].desc.bEndpointAddress == ep) return alts->desc.bInterfaceNumber;
    }
  }
  return -ENOENT;
}

// Decides which claim a control request needs. One aimed at an interface or endpoint needs that
// interface; one aimed at the device, or of vendor type, needs none.
static int check_ctrlrecip(struct usbfs_state *ps, unsigned int requesttype, unsigned int request, unsigned int index) {
  int ret = 0;
  if (ps->dev->state != USB_STATE_UNAUTHENTICATED && ps->dev->state != USB_STATE_ADDRESS &&
      ps->dev->state != USB_STATE_CONFIGURED)
    return -EHOSTUNREACH;
  if ((requesttype & 0x60) == USB_TYPE_VENDOR) return 0;
  // A printer's GET_DEVICE_ID names the interface and alternate setting in wIndex.
  if (requesttype == 0xa1 && request == 0) {
    struct usb_altsetting *alt =
        ps->dev->actconfig ? usb_find_alt_setting(ps->dev->actconfig, index >> 8, index & 0xff) : nullptr;
    // Class 7 is the printer class. The query goes through without a claim, so a program can
    // identify a printer while another driver is using it.
    if (alt && alt->desc.bInterfaceClass == 7) return 0;
  }
  // For the other requests the recipient's number is in the low byte of wIndex.
  index &= 0xff;
  switch (requesttype & 0x1f) {
    case USB_RECIP_ENDPOINT:
      // Endpoint 0 in either direction is shared by all interfaces, so no claim applies.
      if ((index & ~USB_DIR_IN) == 0) return 0;
      ret = findintfep(ps->dev, index);
      if (ret < 0) {
        // A request for the endpoint of the other direction may name the wrong one.
        int ret2 = findintfep(ps->dev, index ^ 0x80);
        if (ret2 >= 0) {
          dev_info(&ps->dev->dev, "%s: process %i (%s) requesting ep %02x but needs %02x\n", "check_ctrlrecip",
                   task_tgid_vnr(current_task), current_task->comm, index, index ^ 0x80);
          ret = ret2;
        }
      }
      if (ret >= 0) ret = checkintf(ps, (unsigned int)ret);
      break;
    case USB_RECIP_INTERFACE:
      ret = checkintf(ps, index);
      break;
    default:
      break;
  }
  return ret;
}

static struct usb_endpoint_entry *ep_to_host_endpoint(struct usb_device *dev, unsigned char ep) {
  unsigned char epnum = ep & USB_ENDPOINT_NUMBER_MASK;
  return (ep & USB_DIR_IN) ? dev->ep_in[epnum] : dev->ep_out[epnum];
}

// ---- open, release and poll ------------------------------------------------------------------------

static int match_devt(struct device *dev, const void *data) {
  // The lookup passes over the interfaces, which are on the same bus list but are not whole
  // devices.
  return is_usb_device(dev) && dev->devt == *(const dev_t *)data;
}

// The device found carries a reference; usbdev_open gives it back on failure and usbdev_release at
// close.
static struct usb_device *usbdev_lookup_by_devt(dev_t devt) {
  struct device *dev = bus_find_device(&usb_bus_type, nullptr, &devt, match_devt);
  return dev ? to_usb_device(dev) : nullptr;
}

// On success the open file keeps the device reference, so ps->dev stays valid memory after an
// unplug, until the file is closed.
static int usbdev_open(struct inode *inode, struct file *file) {
  int ret = -ENOMEM;
  struct usbfs_state *ps = (struct usbfs_state *)kzalloc(sizeof(*ps), GFP_KERNEL);
  if (!ps) return ret;
  ret = -ENODEV;
  struct usb_device *dev = nullptr;
  if (MAJOR(inode->i_rdev) == USB_DEVICE_MAJOR) dev = usbdev_lookup_by_devt(inode->i_rdev);
  if (!dev) goto out_free_ps;
  usb_lock_device(dev);
  // Tested under the device lock, as the device may have been detached between the lookup and this
  // point.
  if (dev->state == USB_STATE_NOTATTACHED) goto out_unlock_device;

  ps->dev = dev;
  ps->file = file;
  // The first 32 interfaces; the mask takes effect only through proc_drop_privileges.
  ps->interface_allowed_mask = 0xffffffffUL;
  spin_lock_init(&ps->lock);
  INIT_LIST_HEAD(&ps->list);
  INIT_LIST_HEAD(&ps->async_pending);
  INIT_LIST_HEAD(&ps->async_completed);
  INIT_LIST_HEAD(&ps->memory_list);
  __init_waitqueue_head(&ps->wait, "&ps->wait", nullptr);
  __init_waitqueue_head(&ps->wait_for_resume, "&ps->wait_for_resume", nullptr);
  ps->disc_pid = get_task_pid(current_task, PIDTYPE_TGID);
  ps->cred = cred_get(current_task->subjective_cred);
  mutex_lock(&usbfs_mutex);
  // The state is complete by now: from here on usbdev_remove and usbfs_notify_resume can reach it.
  list_add_tail(&ps->list, &dev->filelist);
  mutex_unlock(&usbfs_mutex);
  file->private_data = ps;
  usb_unlock_device(dev);
  snoop(&dev->dev, "opened by process %d: %s\n", task_tgid_vnr(current_task), current_task->comm);
  return 0;

out_unlock_device:
  usb_unlock_device(dev);
  usb_put_dev(dev);
out_free_ps:
  kfree(ps);
  return ret;
}

// Order counts: the file leaves the device's list first, so a removal no longer finds it; then the
// claims go, then the remaining requests are killed. Only after that are all of them on the
// completed list, where the last loop frees them.
static int usbdev_release(struct inode *, struct file *file) {
  struct usbfs_state *ps = (struct usbfs_state *)file->private_data;
  struct usb_device *dev = ps->dev;
  usb_lock_device(dev);
  usb_hub_release_all_ports(dev, ps);
  mutex_lock(&usbfs_mutex);
  list_del_init(&ps->list);
  mutex_unlock(&usbfs_mutex);
  // Ends early once no claim is left, and by the bound when one can't be released.
  for (unsigned int ifnum = 0; ps->ifclaimed && ifnum < 8 * sizeof(ps->ifclaimed); ifnum++)
    if (test_bit(ifnum, &ps->ifclaimed)) releaseintf(ps, ifnum);
  destroy_all_async(ps);
  usb_unlock_device(dev);
  usb_put_dev(dev);
  put_pid(ps->disc_pid);
  cred_put(ps->cred);
  while (struct usbfs_async *as = async_getcompleted(ps)) free_async(as);
  kfree(ps);
  return 0;
}

static unsigned int usbdev_poll(struct file *file, struct poll_table *wait) {
  struct usbfs_state *ps = (struct usbfs_state *)file->private_data;
  unsigned int mask = 0;
  poll_wait(file, &ps->wait, wait);
  // "Writable" means here that a request can be reaped. Reaping is an ioctl and needs a file open
  // for writing, hence the mode test.
  if ((file->f_mode & FM_WRITE) && !list_empty(&ps->async_completed)) mask |= POLLOUT | POLLWRNORM;
  if (!connected(ps)) mask |= POLLHUP;
  if (list_empty(&ps->list)) mask |= POLLERR;
  return mask;
}

// ---- synchronous transfers -------------------------------------------------------------------------

static int do_proc_control(struct usbfs_state *ps, struct usbfs_ctrl_transfer *ctrl) {
  // Returns the number of bytes moved or a negative error. Data passes through a kernel page, so
  // wLength is limited to PAGE_SIZE and the charge is the same for each request.
  struct usb_device *dev = ps->dev;
  int ret = check_ctrlrecip(ps, ctrl->bRequestType, ctrl->bRequest, ctrl->wIndex);
  if (ret) return ret;
  unsigned int wLength = ctrl->wLength;
  if (wLength > PAGE_SIZE) return -EINVAL;
  u64 charge = CONTROL_CHARGE;
  ret = usbfs_increase_memory_usage(charge);
  if (ret) return ret;
  unsigned char *tbuf = (unsigned char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
  if (!tbuf) {
    ret = -ENOMEM;
    goto done;
  }
  int i;
  unsigned int pipe;
  if ((ctrl->bRequestType & USB_DIR_IN) && wLength) {
    pipe = usb_rcvctrlpipe(dev, 0);
    snoop_urb(dev, nullptr, (int)pipe, wLength, (int)ctrl->timeout, true, nullptr, 0);
    // The device is unlocked while the transfer sleeps, so a slow or hanging request does not
    // block other users of the device until its timeout.
    usb_unlock_device(dev);
    i = usb_control_msg(dev, pipe, ctrl->bRequest, ctrl->bRequestType, ctrl->wValue, ctrl->wIndex, tbuf,
                        (u16)wLength, (int)ctrl->timeout);
    usb_lock_device(dev);
    snoop_urb(dev, nullptr, (int)pipe, i > 0 ? (unsigned int)i : 0, i < 0 ? i : 0, false, tbuf,
              i > 0 ? (unsigned int)i : 0);
    // Copies what arrived, not what was asked for: with wLength 255 and a reply of 18 bytes, only
    // 18 are written.
    if (i > 0 && _copy_to_user(ctrl->data, tbuf, (unsigned long)i)) {
      ret = -EFAULT;
      goto done;
    }
  } else {
    // OUT, and IN with no data: the zero-length request runs on the OUT pipe.
    if (wLength && _copy_from_user(tbuf, ctrl->data, wLength)) {
      ret = -EFAULT;
      goto done;
    }
    pipe = usb_sndctrlpipe(dev, 0);
    snoop_urb(dev, nullptr, (int)pipe, wLength, (int)ctrl->timeout, true, tbuf, wLength);
    usb_unlock_device(dev);
    i = usb_control_msg(dev, pipe, ctrl->bRequest, ctrl->bRequestType, ctrl->wValue, ctrl->wIndex, tbuf,
                        (u16)wLength, (int)ctrl->timeout);
    usb_lock_device(dev);
    snoop_urb(dev, nullptr, (int)pipe, i > 0 ? (unsigned int)i : 0, i < 0 ? i : 0, false, nullptr, 0);
  }
  // -EPIPE is a stall, the ordinary answer of a device that does not support a request, so it is
  // not worth a message.
  if (i < 0 && i != -EPIPE)
    dev_dbg(&dev->dev, "usbfs: USBDEVFS_CONTROL failed cmd %s rqt %u rq %u len %u ret %d\n", current_task->comm,
            ctrl->bRequestType, ctrl->bRequest, ctrl->wLength, i);
  ret = i;
done:
  // Reached with tbuf null when the allocation failed; kfree accepts that.
  kfree(tbuf);
  usbfs_decrease_memory_usage(charge);
  return ret;
}

static int proc_control(struct usbfs_state *ps, void __user *arg) {
  struct usbfs_ctrl_transfer ctrl;
  if (_copy_from_user(&ctrl, arg, sizeof(ctrl))) return -EFAULT;
  return do_proc_control(ps, &ctrl);
}

static int do_proc_bulk(struct usbfs_state *ps, struct usbfs_bulk_transfer *bulk) {
  struct usb_device *dev = ps->dev;
  // The endpoint leads to its interface, and the interface must be claimed before any memory is
  // spent.
  int ret = findintfep(ps->dev, bulk->ep);
  if (ret < 0) return ret;
  ret = checkintf(ps, (unsigned int)ret);
  if (ret) return ret;
  unsigned int len1 = bulk->len;
  if (len1 >= MAX_USBFS_BUFFER_SIZE) return -EINVAL;
  unsigned int pipe = (bulk->ep & USB_DIR_IN) ? usb_rcvbulkpipe(dev, bulk->ep & 0x7f)
                                              : usb_sndbulkpipe(dev, bulk->ep & 0x7f);
  struct usb_endpoint_entry *ep = usb_pipe_endpoint(dev, pipe);
  // An endpoint with a packet size of 0 can't carry data.
  if (!ep || !usb_endpoint_maxp(&ep->desc)) return -EINVAL;
  u64 charge = (u64)len1 + BULK_CHARGE;
  ret = usbfs_increase_memory_usage(charge);
  if (ret) return ret;
  int len2 = 0, i;
  // A transfer of length 0 is legal, so at least one byte is allocated to have a real buffer.
  unsigned char *tbuf = (unsigned char *)kmalloc(len1 ? len1 : 1, GFP_KERNEL | __GFP_NOWARN);
  if (!tbuf) {
    ret = -ENOMEM;
    goto done;
  }
  if (bulk->ep & USB_DIR_IN) {
    snoop_urb(dev, nullptr, (int)pipe, len1, (int)bulk->timeout, true, nullptr, 0);
    usb_unlock_device(dev);
    i = usb_bulk_msg(dev, pipe, tbuf, (int)len1, &len2, (int)bulk->timeout);
    usb_lock_device(dev);
    snoop_urb(dev, nullptr, (int)pipe, (unsigned int)len2, i, false, tbuf, (unsigned int)len2);
    // Data is handed over only when the whole call succeeded. After an error such as a timeout the
    // program gets the error code alone, even if some bytes had arrived.
    if (!i && len2) {
      if (_copy_to_user(bulk->data, tbuf, (unsigned long)len2)) {
        ret = -EFAULT;
        goto done;
      }
    }
  } else {
    if (len1 && _copy_from_user(tbuf, bulk->data, len1)) {
      ret = -EFAULT;
      goto done;
    }
    snoop_urb(dev, nullptr, (int)pipe, len1, (int)bulk->timeout, true, tbuf, len1);
    usb_unlock_device(dev);
    i = usb_bulk_msg(dev, pipe, tbuf, (int)len1, &len2, (int)bulk->timeout);
    usb_lock_device(dev);
    snoop_urb(dev, nullptr, (int)pipe, (unsigned int)len2, i, false, nullptr, 0);
  }
  ret = (i < 0 ? i : len2);
done:
  kfree(tbuf);
  usbfs_decrease_memory_usage(charge);
  return ret;
}

static int proc_bulk(struct usbfs_state *ps, void __user *arg) {
  struct usbfs_bulk_transfer bulk;
  if (_copy_from_user(&bulk, arg, sizeof(bulk))) return -EFAULT;
  return do_proc_bulk(ps, &bulk);
}

// Only warns: resetting an endpoint with queued URBs is let through, but is likely to upset those
// transfers.
static void check_reset_of_active_ep(struct usb_device *udev, unsigned int epnum, const char *ioctl_name) {
  struct usb_endpoint_entry **eps = (epnum & USB_DIR_IN) ? udev->ep_in : udev->ep_out;
  struct usb_endpoint_entry *ep = eps[epnum & 0x0f];
  if (ep && !list_empty(&ep->urb_list))
    dev_warn(&udev->dev, "Process %d (%s) called USBDEVFS_%s for active endpoint 0x%02x\n",
             task_tgid_vnr(current_task), current_task->comm, ioctl_name, epnum);
}

static int proc_resetep(struct usbfs_state *ps, void __user *arg) {
  unsigned int ep;
  if (_copy_from_user(&ep, arg, sizeof(ep))) return -EFAULT;
  int ret = findintfep(ps->dev, ep);
  if (ret < 0) return ret;
  ret = checkintf(ps, (unsigned int)ret);
  if (ret) return ret;
  check_reset_of_active_ep(ps->dev, ep, "RESETEP");
  // Resets the state kept on the host side and sends the device nothing; proc_clearhalt is the one
  // that also clears the halt in the device.
  usb_reset_endpoint(ps->dev, ep);
  return 0;
}

static int proc_clearhalt(struct usbfs_state *ps, void __user *arg) {
  unsigned int ep;
  if (_copy_from_user(&ep, arg, sizeof(ep))) return -EFAULT;
  int ret = findintfep(ps->dev, ep);
  if (ret < 0) return ret;
  ret = checkintf(ps, (unsigned int)ret);
  if (ret) return ret;
  check_reset_of_active_ep(ps->dev, ep, "CLEAR_HALT");
  // A bulk pipe is built for whatever type the endpoint has, as clearing a halt needs only the
  // number and the direction.
  unsigned int pipe = (ep & USB_DIR_IN) ? usb_rcvbulkpipe(ps->dev, ep & 0x7f) : usb_sndbulkpipe(ps->dev, ep & 0x7f);
  return usb_clear_halt(ps->dev, pipe);
}

// ---- interfaces, configurations and drivers --------------------------------------------------------

static int proc_getdriver(struct usbfs_state *ps, void __user *arg) {
  struct usbfs_get_driver gd;
  if (_copy_from_user(&gd, arg, sizeof(gd))) return -EFAULT;
  struct usb_interface *intf = usb_ifnum_to_if(ps->dev, gd.interface);
  if (!intf || !intf->dev.driver) return -ENODATA;
  // Clears what the program passed in, so the whole field can be copied back with zeros behind the
  // name.
  memset(gd.driver, 0, sizeof(gd.driver));
  strscpy(gd.driver, intf->dev.driver->name, sizeof(gd.driver));
  return _copy_to_user((u8 __user *)arg + offsetof(struct usbfs_get_driver, driver), gd.driver, sizeof(gd.driver))
             ? -EFAULT
             : 0;
}

static int proc_connectinfo(struct usbfs_state *ps, void __user *arg) {
  // Starts zeroed, because the structure is copied out whole and any padding must not carry kernel
  // bytes.
  struct usbfs_connect_info ci = {};
  ci.devnum = (u32)ps->dev->devnum;
  ci.slow = ps->dev->speed == USB_SPEED_LOW;
  return _copy_to_user(arg, &ci, sizeof(ci)) ? -EFAULT : 0;
}

// size comes from the command number, so a program built with a shorter or longer record works as
// well: the copy is the smaller of both sizes, and ci.size tells it how much the kernel knows.
static int proc_connectinfo_full(struct usbfs_state *ps, void __user *arg, size_t size) {
  if (size < sizeof(u32)) return -EINVAL;
  struct usbfs_connect_info_full ci = {};
  struct usb_device *udev = ps->dev;
  ci.size = sizeof(ci);
  ci.busnum = (u32)udev->bus->busnum;
  ci.devnum = (u32)udev->devnum;
  ci.speed = (u32)udev->speed;
  // The ports from the root hub down to the device: count the tiers, then fill from the bottom.
  int count = 0;
  for (struct usb_device *d = udev; d->parent; d = d->parent) count++;
  ci.num_ports = (u8)count;
  int i = count;
  // For a device on port 3 of a hub that sits on root port 2, count is 2; the walk upwards writes
  // ports[1] = 3 and then ports[0] = 2. Tiers beyond the array are left out, but num_ports still
  // counts them.
  for (struct usb_device *d = udev; d->parent; d = d->parent) {
    --i;
    if (i < (int)sizeof(ci.ports)) ci.ports[i] = d->portnum;
  }
  if (size > sizeof(ci)) size = sizeof(ci);
  return _copy_to_user(arg, &ci, size) ? -EFAULT : 0;
}

static int proc_resetdevice(struct usbfs_state *ps) {
  struct usb_config_entry *actconfig = ps->dev->actconfig;
  // With rights limited, the device may be reset only when no other driver holds one of its interfaces.
  if (ps->privileges_dropped && actconfig) {
    for (unsigned int i = 0; i < actconfig->desc.bNumInterfaces && i < USB_MAXINTERFACES; ++i) {
      struct usb_interface *interface = actconfig->interface[i];
      if (!interface) continue;
      unsigned int number = interface->cur_altsetting->desc.bInterfaceNumber;
      // Only this file's claims are tested, so an interface that another program claimed through
      // usbfs blocks the reset too.
      if (interface->dev.driver && (number >= 32 || !test_bit(number, &ps->ifclaimed))) {
        dev_warn(&ps->dev->dev, "usbfs: interface %d claimed by %s while '%s' resets device\n", (int)number,
                 interface->dev.driver->name, current_task->comm);
        return -EACCES;
      }
    }
  }
  return usb_reset_device(ps->dev);
}

static int proc_setintf(struct usbfs_state *ps, void __user *arg) {
  struct usbfs_set_interface setintf;
  if (_copy_from_user(&setintf, arg, sizeof(setintf))) return -EFAULT;
  int ret = checkintf(ps, setintf.interface);
  if (ret) return ret;
  // The endpoints change with the alternate setting, so requests running on the old ones must be
  // finished first.
  destroy_async_on_interface(ps, setintf.interface);
  return usb_set_interface(ps->dev, (int)setintf.interface, (int)setintf.altsetting);
}

static int proc_setconfig(struct usbfs_state *ps, void __user *arg) {
  int u;
  if (_copy_from_user(&u, arg, sizeof(u))) return -EFAULT;
  struct usb_config_entry *actconfig = ps->dev->actconfig;
  // A bound interface keeps the configuration.
  if (actconfig) {
    for (unsigned int i = 0; i < actconfig->desc.bNumInterfaces && i < USB_MAXINTERFACES; ++i) {
      struct usb_interface *intf = actconfig->interface[i];
      // A claim made through this file counts as well, since it binds the "usbfs" driver: a
      // program has to release its interfaces before it changes the configuration.
      if (intf && intf->dev.driver) {
        dev_warn(&ps->dev->dev, "usbfs: interface %d claimed by %s while '%s' sets config #%d\n",
                 intf->cur_altsetting->desc.bInterfaceNumber, intf->dev.driver->name, current_task->comm, u);
        return -EBUSY;
      }
    }
  }
  // The active value again re-sends the configuration and keeps the interfaces.
  if (actconfig && actconfig->desc.bConfigurationValue == u) return usb_reset_configuration(ps->dev);
  return usb_set_configuration(ps->dev, u);
}

static int proc_claiminterface(struct usbfs_state *ps, void __user *arg) {
  unsigned int ifnum;
  if (_copy_from_user(&ifnum, arg, sizeof(ifnum))) return -EFAULT;
  return claimintf(ps, ifnum);
}

static int proc_releaseinterface(struct usbfs_state *ps, void __user *arg) {
  unsigned int ifnum;
  if (_copy_from_user(&ifnum, arg, sizeof(ifnum))) return -EFAULT;
  return releaseintf(ps, ifnum);
}

// Carries out a command on one interface: detach its driver, ask for a driver to be attached, or
// pass the code on to the bound driver. Programs with limited rights are refused altogether, since
// this would reach drivers outside their claims.
static int proc_ioctl(struct usbfs_state *ps, struct usbfs_driver_ioctl *ctl) {
  if (ps->privileges_dropped) return -EACCES;
  if (!connected(ps)) return -ENODEV;
  unsigned int code = (unsigned int)ctl->ioctl_code;
  // The code itself holds the size of the data in bits 16 to 29, at most 16383 bytes, and the
  // direction in bits 30 and 31: 1 when the program writes, 2 when it reads.
  unsigned int size = (code >> 16) & 0x3fff, dir = code >> 30;
  void *buf = nullptr;
  int retval = 0;
  if (size > 0) {
    buf = kmalloc(size, GFP_KERNEL);
    if (!buf) return -ENOMEM;
    if (dir & 1) {  // the program writes
      if (_copy_from_user(buf, ctl->data, size)) {
        kfree(buf);
        return -EFAULT;
      }
    } else {
      // A driver may fill only part of the buffer; the rest is copied back as zeros instead of old
      // kernel memory.
      memset(buf, 0, size);
    }
  }
  struct usb_interface *intf = nullptr;
  if (ps->dev->state != USB_STATE_CONFIGURED)
    retval = -EHOSTUNREACH;
  else if (!(intf = usb_ifnum_to_if(ps->dev, (unsigned int)ctl->ifno)))
    retval = -EINVAL;
  else
    switch (code) {
      case USBDEVFS_DETACH_DRIVER:
        if (intf->dev.driver) {
          struct usb_driver *driver = to_usb_driver(intf->dev.driver);
          dev_dbg(&intf->dev, "disconnect by usbfs\n");
          usb_driver_release_interface(driver, intf);
        } else {
          retval = -ENODATA;
        }
        break;
      case USBDEVFS_ATTACH_DRIVER:
        // 1 when a driver took the interface, 0 when none wants it (programs tell the two apart).
        if (!intf->dev.driver)
          retval = device_attach(&intf->dev);
        else
          retval = -EBUSY;
        break;
      default: {
        struct usb_driver *driver = intf->dev.driver ? to_usb_driver(intf->dev.driver) : nullptr;
        if (!driver || !driver->unlocked_ioctl) {
          retval = -ENOTTY;
        } else {
          retval = driver->unlocked_ioctl(intf, code, buf);
          // -ENOIOCTLCMD is a code for use inside the kernel; programs expect -ENOTTY for an
          // unknown command.
          if (retval == -ENOIOCTLCMD) retval = -ENOTTY;
        }
      }
    }
  // Data the driver produced goes back when the command reads.
  if (retval >= 0 && (dir & 2) && size > 0 && _copy_to_user(ctl->data, buf, size)) retval = -EFAULT;
  kfree(buf);
  return retval;
}

static int proc_ioctl_default(struct usbfs_state *ps, void __user *arg) {
  struct usbfs_driver_ioctl ctrl;
  if (_copy_from_user(&ctrl, arg, sizeof(ctrl))) return -EFAULT;
  return proc_ioctl(ps, &ctrl);
}

static int proc_claim_port(struct usbfs_state *ps, void __user *arg) {
  unsigned int portnum;
  if (_copy_from_user(&portnum, arg, sizeof(portnum))) return -EFAULT;
  return usb_hub_claim_port(ps->dev, portnum, ps);
}

static int proc_release_port(struct usbfs_state *ps, void __user *arg) {
  unsigned int portnum;
  if (_copy_from_user(&portnum, arg, sizeof(portnum))) return -EFAULT;
  return usb_hub_release_port(ps->dev, portnum, ps);
}

static int proc_get_capabilities(struct usbfs_state *ps, void __user *arg) {
  u32 caps = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_NO_PACKET_SIZE_LIMIT | USBDEVFS_CAP_REAP_AFTER_DISCONNECT |
             USBDEVFS_CAP_MMAP | USBDEVFS_CAP_LIMIT_RIGHTS | USBDEVFS_CAP_CONNECTINFO_FULL;
  // The continuation flag relies on the controller stopping the queue at a short packet, so it is
  // offered only where the bus does that.
  if (!ps->dev->bus->no_stop_on_short) caps |= USBDEVFS_CAP_BULK_CONTINUATION;
  if (ps->dev->bus->sg_tablesize) caps |= USBDEVFS_CAP_BULK_SG;
  return _copy_to_user(arg, &caps, sizeof(caps)) ? -EFAULT : 0;
}

// Detaches the present driver and claims the interface in one command, without giving up the
// device lock in between. With no driver bound the flags have no effect and it is a plain claim.
static int proc_disconnect_claim(struct usbfs_state *ps, void __user *arg) {
  struct usbfs_detach_claim dc;
  if (_copy_from_user(&dc, arg, sizeof(dc))) return -EFAULT;
  struct usb_interface *intf = usb_ifnum_to_if(ps->dev, dc.interface);
  if (!intf) return -EINVAL;
  if (intf->dev.driver) {
    struct usb_driver *driver = to_usb_driver(intf->dev.driver);
    if (ps->privileges_dropped) return -EACCES;
    // The name came from the program and may lack its terminating zero.
    dc.driver[sizeof(dc.driver) - 1] = 0;
    // The first flag detaches only the named driver, the second any driver but the named one; a
    // mismatch leaves the binding as it was.
    if ((dc.flags & USBFS_CLAIM_IF_DRIVER) && strncmp(dc.driver, intf->dev.driver->name, sizeof(dc.driver)))
      return -EBUSY;
    if ((dc.flags & USBFS_CLAIM_EXCEPT_DRIVER) && !strncmp(dc.driver, intf->dev.driver->name, sizeof(dc.driver)))
      return -EBUSY;
    dev_dbg(&intf->dev, "disconnect by usbfs\n");
    usb_driver_release_interface(driver, intf);
  }
  return claimintf(ps, dc.interface);
}

// Reads the streams record: its endpoints, checked, all of one interface (claimed).
static int parse_usbfs_streams(struct usbfs_state *ps, struct usbfs_streams __user *streams,
                               unsigned int *num_streams_ret, unsigned int *num_eps_ret,
                               struct usb_endpoint_entry ***eps_ret, struct usb_interface **intf_ret) {
  // On success the caller owns the array in *eps_ret and must free it; on an error it is freed
  // here and no output is written.
  unsigned int num_streams, num_eps;
  if (_copy_from_user(&num_streams, &streams->num_streams, sizeof(num_streams)) ||
      _copy_from_user(&num_eps, &streams->num_eps, sizeof(num_eps)))
    return -EFAULT;
  // Bounds the allocation below, as num_eps is taken straight from the program.
  if (num_eps < 1 || num_eps > USB_MAXENDPOINTS) return -EINVAL;
  // Allocation asks for 2 to 65536 streams; freeing passes none.
  if (num_streams_ret && (num_streams < 2 || num_streams > 65536)) return -EINVAL;
  struct usb_endpoint_entry **eps =
      (struct usb_endpoint_entry **)kmalloc_array(num_eps, sizeof(*eps), GFP_KERNEL);
  if (!eps) return -ENOMEM;
  struct usb_interface *intf = nullptr;
  int ret = 0;
  unsigned int ifnum = 0;
  for (unsigned int i = 0; i < num_eps; i++) {
    unsigned char ep;
    if (_copy_from_user(&ep, &streams->eps[i], sizeof(ep))) {
      ret = -EFAULT;
      goto error;
    }
    eps[i] = ep_to_host_endpoint(ps->dev, ep);
    if (!eps[i]) {
      ret = -EINVAL;
      goto error;
    }
    int n = findintfep(ps->dev, ep);
    if (n < 0) {
      ret = n;
      goto error;
    }
    if (i == 0) {
      ifnum = (unsigned int)n;
      // The first endpoint settles the interface and claims it if necessary; the later ones only
      // have to belong to the same one.
      ret = checkintf(ps, ifnum);
      if (ret < 0) goto error;
      intf = usb_ifnum_to_if(ps->dev, ifnum);
      if (!intf) {
        ret = -ENOENT;
        goto error;
      }
    } else if ((unsigned int)n != ifnum) {
      ret = -EINVAL;
      goto error;
    }
  }
  if (num_streams_ret) *num_streams_ret = num_streams;
  *num_eps_ret = num_eps;
  *eps_ret = eps;
  *intf_ret = intf;
  return 0;
error:
  kfree(eps);
  return ret;
}

static int proc_alloc_streams(struct usbfs_state *ps, void __user *arg) {
  unsigned int num_streams, num_eps;
  struct usb_endpoint_entry **eps;
  struct usb_interface *intf;
  int r = parse_usbfs_streams(ps, (struct usbfs_streams __user *)arg, &num_streams, &num_eps, &eps, &intf);
  if (r) return r;
  // Requests still running were queued without these streams, so they are killed before the
  // endpoints are switched over.
  destroy_async_on_interface(ps, intf->altsetting[0].desc.bInterfaceNumber);
  // The array is needed only for the call, so it is freed whatever the result; that result, the
  // number of streams or an error, goes back to the program.
  r = usb_alloc_streams(intf, eps, num_eps, num_streams, GFP_KERNEL);
  kfree(eps);
  return r;
}

static int proc_free_streams(struct usbfs_state *ps, void __user *arg) {
  unsigned int num_eps;
  struct usb_endpoint_entry **eps;
  struct usb_interface *intf;
  int r = parse_usbfs_streams(ps, (struct usbfs_streams __user *)arg, nullptr, &num_eps, &eps, &intf);
  if (r) return r;
  destroy_async_on_interface(ps, intf->altsetting[0].desc.bInterfaceNumber);
  r = usb_free_streams(intf, eps, num_eps, GFP_KERNEL);
  kfree(eps);
  return r;
}

static int proc_drop_privileges(struct usbfs_state *ps, void __user *arg) {
  u32 data;
  if (_copy_from_user(&data, arg, sizeof(data))) return -EFAULT;
  // Rights once dropped stay dropped.
  ps->interface_allowed_mask &= data;
  // The new mask is combined with the old by AND, so 0x3 followed by 0x6 leaves 0x2. Interfaces
  // claimed earlier stay claimed.
  ps->privileges_dropped = true;
  return 0;
}

static int proc_forbid_suspend(struct usbfs_state *ps) {
  ps->suspend_allowed = false;
  return 0;
}

static int proc_allow_suspend(struct usbfs_state *ps) {
  if (!connected(ps)) return -ENODEV;
  // Arms the flag that proc_wait_for_resume sleeps on. Without an earlier call of this command the
  // flag is 0 and the wait returns at once.
  WRITE_ONCE(ps->not_yet_resumed, 1);
  ps->suspend_allowed = true;
  return 0;
}

// Sleeps interruptibly until cond holds: 0, or -EINTR for a signal.
template <typename Cond>
static int usbfs_wait_interruptible(struct wait_queue_head *wq, Cond cond) {
  // cond may have side effects: reap_as takes a request off a list in it. So it must not be called
  // again once it has returned true, and each path here stops at the first true.
  if (cond()) return 0;
  struct wait_entry we;
  init_wait_entry(&we, 0);
  int ret = 0;
  for (;;) {
    // Queues the task before testing cond again. In the other order a wakeup between the test and
    // the sleep would be lost.
    prepare_to_wait_event(wq, &we, TASK_INTERRUPTIBLE);
    if (cond()) break;
    // Looked at only after cond, so a result that is ready wins over a pending signal.
    if (task_signal_pending(current_task)) {
      ret = -EINTR;
      break;
    }
    schedule();
  }
  finish_wait(wq, &we);
  return ret;
}

static int proc_wait_for_resume(struct usbfs_state *ps) {
  // The lock must be free during the sleep, as other users of the device and its resume need it.
  usb_unlock_device(ps->dev);
  int ret = usbfs_wait_interruptible(&ps->wait_for_resume, [&] { return READ_ONCE(ps->not_yet_resumed) == 0; });
  usb_lock_device(ps->dev);
  if (ret != 0) return -EINTR;
  ps->suspend_allowed = false;
  return 0;
}

// Clears the flag before waking, so a sleeper finds its condition true. The mutex keeps files from
// entering or leaving the list meanwhile.
void usbfs_notify_resume(struct usb_device *udev) {
  mutex_lock(&usbfs_mutex);
  struct usbfs_state *ps;
  list_for_each_entry(ps, &udev->filelist, list) {
    WRITE_ONCE(ps->not_yet_resumed, 0);
    wake_up_all(&ps->wait_for_resume);
  }
  mutex_unlock(&usbfs_mutex);
}

// ---- asynchronous requests -------------------------------------------------------------------------

static struct usbfs_mapping *find_memory_area(struct usbfs_state *ps, const struct usbfs_urb *uurb) {
  // Tells whether the request's buffer lies in mapped memory. Null means an ordinary buffer, an
  // error pointer one that starts in a mapping and runs past its end, and otherwise the mapping
  // comes back with one more use, which free_async drops.
  struct usbfs_mapping *usbm = nullptr, *iter;
  unsigned long uurb_start = (unsigned long)uurb->buffer;
  unsigned long flags;
  spin_lock_irqsave(&ps->lock, flags);
  list_for_each_entry(iter, &ps->memory_list, memlist) {
    if (uurb_start >= iter->vm_start && uurb_start < iter->vm_start + iter->size) {
      // Comparing with the room that is left avoids an overflow of start plus length. In a mapping
      // of 0x1000 bytes at 0x1000, a buffer at 0x1800 may have 0x800 bytes but not 0x801.
      if ((unsigned long)uurb->buffer_length > iter->vm_start + iter->size - uurb_start) {
        usbm = (struct usbfs_mapping *)ERR_PTR(-EINVAL);
      } else {
        usbm = iter;
        // Counted under the lock, so the mapping can't vanish between being found and being used.
        usbm->urb_use_count++;
      }
      break;
    }
  }
  spin_unlock_irqrestore(&ps->lock, flags);
  return usbm;
}

// Turns a program's record into a URB in stages: check flags and claims, read what the type needs,
// find or allocate the buffer, charge the memory, fill the URB, queue it as pending and submit it.
// From the first allocation on, failures go to the error label, which frees whatever exists by
// then.
static int proc_do_submiturb(struct usbfs_state *ps, struct usbfs_urb *uurb,
                             struct usbfs_iso_packet __user *iso_frame_desc, void __user *arg) {
  struct usbfs_iso_packet *isopkt = nullptr;
  struct usb_endpoint_entry *ep;
  struct usbfs_async *as = nullptr;
  struct usb_ctrlrequest *dr = nullptr;
  unsigned int u, totlen, isofrmlen;
  int i, ret, num_sgs = 0, ifnum = -1;
  int number_of_packets = 0;
  unsigned int stream_id = 0;
  void *buf;
  bool is_in;
  bool allow_short = false, allow_zero = false;
  unsigned long mask = USBDEVFS_URB_SHORT_NOT_OK | USBDEVFS_URB_BULK_CONTINUATION | USBDEVFS_URB_IGNORED |
                       USBDEVFS_URB_ZERO_PACKET | USBDEVFS_URB_NO_INTERRUPT;
  unsigned long flags;

  if (uurb->type == USBFS_URB_TYPE_ISO) mask |= USBDEVFS_URB_ISO_ASAP;
  if (uurb->flags & ~mask) return -EINVAL;
  // The cast makes a negative length huge, so one comparison rejects both kinds.
  if ((unsigned int)uurb->buffer_length >= MAX_URB_BUFFER_LENGTH) return -EINVAL;
  if (uurb->buffer_length > 0 && !uurb->buffer) return -EINVAL;
  // Control requests on endpoint 0 skip the claim here and keep ifnum at -1; their recipient is
  // checked later from the setup packet.
  if (!(uurb->type == USBFS_URB_TYPE_CONTROL && (uurb->endpoint & ~USB_ENDPOINT_DIR_MASK) == 0)) {
    ifnum = findintfep(ps->dev, uurb->endpoint);
    if (ifnum < 0) return ifnum;
    ret = checkintf(ps, (unsigned int)ifnum);
    if (ret) return ret;
  }
  ep = ep_to_host_endpoint(ps->dev, uurb->endpoint);
  if (!ep) return -ENOENT;
  is_in = (uurb->endpoint & USB_ENDPOINT_DIR_MASK) != 0;

  u = 0;
  switch (uurb->type) {
    case USBFS_URB_TYPE_CONTROL:
      if (!usb_endpoint_xfer_control(&ep->desc)) return -EINVAL;
      // The setup packet leads the buffer.
      if (uurb->buffer_length < 8) return -EINVAL;
      dr = (struct usb_ctrlrequest *)kmalloc(sizeof(struct usb_ctrlrequest), GFP_KERNEL);
      if (!dr) return -ENOMEM;
      if (_copy_from_user(dr, uurb->buffer, 8)) {
        ret = -EFAULT;
        goto error;
      }
      // The buffer has to hold the setup packet and the data it announces: with a wLength of 18 at
      // least 26 bytes.
      if (uurb->buffer_length < (int)(dr->wLength + 8)) {
        ret = -EINVAL;
        goto error;
      }
      ret = check_ctrlrecip(ps, dr->bRequestType, dr->bRequest, dr->wIndex);
      if (ret) goto error;
      // From here length and buffer describe the data alone, as they do for the other types.
      uurb->buffer_length = dr->wLength;
      uurb->buffer = (u8 __user *)uurb->buffer + 8;
      // For control the setup packet sets the direction, not the endpoint number the program gave.
      // A request without data counts as OUT.
      if ((dr->bRequestType & USB_DIR_IN) && uurb->buffer_length) {
        is_in = true;
        uurb->endpoint |= USB_DIR_IN;
      } else {
        is_in = false;
        uurb->endpoint &= ~USB_DIR_IN;
      }
      if (is_in) allow_short = true;
      snoop(&ps->dev->dev, "control urb: bRequestType=%02x bRequest=%02x wValue=%04x wIndex=%04x wLength=%04x\n",
            dr->bRequestType, dr->bRequest, dr->wValue, dr->wIndex, dr->wLength);
      // u gathers the extra charge of each type and is completed further down.
      u = SETUP_CHARGE;
      break;

    case USBFS_URB_TYPE_BULK:
      if (!is_in) allow_zero = true;
      else allow_short = true;
      switch (usb_endpoint_type(&ep->desc)) {
        case USB_ENDPOINT_XFER_CONTROL:
        case USB_ENDPOINT_XFER_ISOC:
          return -EINVAL;
        case USB_ENDPOINT_XFER_INT:
          // An interrupt endpoint makes an interrupt request.
          uurb->type = USBFS_URB_TYPE_INTERRUPT;
          goto interrupt_urb;
      }
      // Rounds up to whole pieces: 40000 bytes need 3, of 16384, 16384 and 7232. A single piece,
      // or more than the controller takes, falls back to one contiguous buffer.
      num_sgs = (int)((uurb->buffer_length + USB_SG_SIZE - 1) / USB_SG_SIZE);
      if (num_sgs == 1 || num_sgs > (int)ps->dev->bus->sg_tablesize) num_sgs = 0;
      // On an endpoint with streams, the field for the packet count carries the stream number
      // instead.
      if (ep->streams) stream_id = (unsigned int)uurb->number_of_packets;
      break;

    case USBFS_URB_TYPE_INTERRUPT:
      if (!usb_endpoint_xfer_int(&ep->desc)) return -EINVAL;
    interrupt_urb:
      if (!is_in) allow_zero = true;
      else allow_short = true;
      break;

    case USBFS_URB_TYPE_ISO:
      // 1 to 128 packets of at most 98304 bytes each.
      if (uurb->number_of_packets < 1 || uurb->number_of_packets > MAX_ISO_PACKETS) return -EINVAL;
      if (!usb_endpoint_xfer_isoc(&ep->desc)) return -EINVAL;
      number_of_packets = uurb->number_of_packets;
      isofrmlen = sizeof(struct usbfs_iso_packet) * (unsigned int)number_of_packets;
      isopkt = (struct usbfs_iso_packet *)kmalloc(isofrmlen, GFP_KERNEL);
      if (!isopkt) return -ENOMEM;
      if (_copy_from_user(isopkt, iso_frame_desc, isofrmlen)) {
        ret = -EFAULT;
        goto error;
      }
      // The data length is the sum of the packets; whatever the program put in buffer_length is
      // replaced. With 128 packets of 98304 bytes the sum is at most 12582912, so it can't
      // overflow.
      for (totlen = u = 0; u < (unsigned int)number_of_packets; u++) {
        if (isopkt[u].length > MAX_ISO_PACKET_LENGTH) {
          ret = -EINVAL;
          goto error;
        }
        totlen += isopkt[u].length;
      }
      // The loop left u at the number of packets, which now becomes their charge: 8 packets cost
      // 128.
      u *= ISO_PACKET_CHARGE;
      uurb->buffer_length = (int)totlen;
      break;

    default:
      return -EINVAL;
  }

  if (uurb->buffer_length > 0 && !access_ok(uurb->buffer, (unsigned long)uurb->buffer_length)) {
    ret = -EFAULT;
    goto error;
  }
  as = alloc_async((unsigned int)number_of_packets);
  if (!as) {
    ret = -ENOMEM;
    goto error;
  }
  as->ps = ps;
  as->usbm = find_memory_area(ps, uurb);
  if (IS_ERR(as->usbm)) {
    ret = (int)PTR_ERR(as->usbm);
    // The error path calls free_async, which would take an error pointer for a real mapping.
    as->usbm = nullptr;
    goto error;
  }
  // A mapped buffer is neither copied nor split.
  if (as->usbm) num_sgs = 0;

  // Mapped data was charged when it was mapped, so it is not counted twice. A bulk request of
  // 40000 bytes in 3 pieces costs 184 + 40000 + 60 = 40244.
  u += ASYNC_CHARGE + (as->usbm ? 0 : (unsigned int)uurb->buffer_length) + (unsigned int)num_sgs * SG_PIECE_CHARGE;
  ret = usbfs_increase_memory_usage(u);
  if (ret) goto error;
  // Recorded only after the charge went through, so a refused request gives nothing back.
  as->mem_usage = u;

  if (num_sgs) {
    as->urb->sg = (struct scatterlist *)kmalloc_array((size_t)num_sgs, sizeof(struct scatterlist),
                                                      GFP_KERNEL | __GFP_NOWARN);
    if (!as->urb->sg) {
      ret = -ENOMEM;
      goto error;
    }
    as->urb->num_sgs = 0;
    sg_init_table(as->urb->sg, (unsigned int)num_sgs);
    totlen = (unsigned int)uurb->buffer_length;
    for (i = 0; i < num_sgs; i++) {
      u = (totlen > USB_SG_SIZE) ? USB_SG_SIZE : totlen;
      buf = kmalloc(u, GFP_KERNEL);
      if (!buf) {
        ret = -ENOMEM;
        goto error;
      }
      sg_set_page(&as->urb->sg[i], virt_to_page(buf), u, (unsigned int)((unsigned long)buf & (PAGE_SIZE - 1)));
      // Raised piece by piece, so that free_async releases exactly those allocated when a later
      // step fails.
      as->urb->num_sgs = i + 1;
      if (!is_in) {
        if (_copy_from_user(buf, (u8 __user *)uurb->buffer + (size_t)i * USB_SG_SIZE, u)) {
          ret = -EFAULT;
          goto error;
        }
      }
      totlen -= u;
    }
  } else if (uurb->buffer_length > 0) {
    if (as->usbm) {
      unsigned long uurb_start = (unsigned long)uurb->buffer;
      // The same distance from the start of the mapping in the kernel's view as in the program's.
      as->urb->transfer_buffer = (u8 *)as->usbm->mem + (uurb_start - as->usbm->vm_start);
    } else {
      as->urb->transfer_buffer = kmalloc((size_t)uurb->buffer_length, GFP_KERNEL | __GFP_NOWARN);
      if (!as->urb->transfer_buffer) {
        ret = -ENOMEM;
        goto error;
      }
      if (!is_in) {
        if (_copy_from_user(as->urb->transfer_buffer, uurb->buffer, (unsigned long)uurb->buffer_length)) {
          ret = -EFAULT;
          goto error;
        }
      } else if (uurb->type == USBFS_URB_TYPE_ISO) {
        // Isochronous IN data comes back packet by packet, with gaps: never stale kernel bytes.
        memset(as->urb->transfer_buffer, 0, (size_t)uurb->buffer_length);
      }
    }
  }
  as->urb->dev = ps->dev;
  // The type goes unchanged into the top two bits, so the USBFS_URB_TYPE values must agree with
  // the pipe types.
  as->urb->pipe = ((unsigned int)uurb->type << 30) | __create_pipe(ps->dev, uurb->endpoint & 0xf) |
                  (uurb->endpoint & USB_DIR_IN);

  // The flags the program may set, each only where it means something.
  u = is_in ? URB_DIR_IN : URB_DIR_OUT;
  if (uurb->flags & USBDEVFS_URB_ISO_ASAP) u |= URB_ISO_ASAP;
  if (allow_short && (uurb->flags & USBDEVFS_URB_SHORT_NOT_OK)) u |= URB_SHORT_NOT_OK;
  if (allow_zero && (uurb->flags & USBDEVFS_URB_ZERO_PACKET)) u |= URB_ZERO_PACKET;
  if (uurb->flags & USBDEVFS_URB_NO_INTERRUPT) u |= URB_NO_INTERRUPT;
  as->urb->transfer_flags = u;
  if (uurb->type == USBFS_URB_TYPE_BULK || uurb->type == USBFS_URB_TYPE_INTERRUPT) {
    if (!allow_short && (uurb->flags & USBDEVFS_URB_SHORT_NOT_OK))
      dev_warn(&ps->dev->dev, "Requested nonsensical USBDEVFS_URB_SHORT_NOT_OK.\n");
    if (!allow_zero && (uurb->flags & USBDEVFS_URB_ZERO_PACKET))
      dev_warn(&ps->dev->dev, "Requested nonsensical USBDEVFS_URB_ZERO_PACKET.\n");
  }

  as->urb->transfer_buffer_length = (u32)uurb->buffer_length;
  // The URB owns the setup packet from here on. Clearing dr keeps the error path from freeing it
  // twice, and isopkt below is cleared for the same reason.
  as->urb->setup_packet = (unsigned char *)dr;
  dr = nullptr;
  as->urb->start_frame = uurb->start_frame;
  as->urb->number_of_packets = number_of_packets;
  as->urb->stream_id = stream_id;

  // Isochronous endpoints, and all from high speed up, give the interval as an exponent: bInterval
  // 4 means 1 << 3 = 8, and values from 16 up are held at 1 << 15. Otherwise the number is taken
  // as it is.
  if (ep->desc.bInterval) {
    if (uurb->type == USBFS_URB_TYPE_ISO || ps->dev->speed == USB_SPEED_HIGH || ps->dev->speed >= USB_SPEED_SUPER)
      as->urb->interval = 1 << (ep->desc.bInterval < 16 ? ep->desc.bInterval - 1 : 15);
    else
      as->urb->interval = ep->desc.bInterval;
  }

  as->urb->context = as;
  as->urb->complete = async_completed;
  // Packets lie in the buffer without gaps: lengths 100, 200 and 50 get the offsets 0, 100 and
  // 300.
  for (totlen = u = 0; u < (unsigned int)number_of_packets; u++) {
    as->urb->iso_frame_desc[u].offset = totlen;
    as->urb->iso_frame_desc[u].length = isopkt[u].length;
    totlen += isopkt[u].length;
  }
  kfree(isopkt);
  isopkt = nullptr;
  as->ifnum = ifnum;
  as->userurb = arg;
  if (as->usbm) {
    unsigned long uurb_start = (unsigned long)uurb->buffer;
    // The buffer already has its DMA address, and the flag tells the USB core not to map it again.
    as->urb->transfer_dma = as->usbm->dma_handle + (uurb_start - as->usbm->vm_start);
    as->urb->transfer_flags |= URB_NO_TRANSFER_DMA_MAP;
  } else if (is_in && uurb->buffer_length > 0) {
    as->userbuffer = uurb->buffer;
  }
  as->signr = uurb->signr;
  as->ifnum = ifnum;
  // The submitter may differ from the opener of the file, so the completion signal goes to this
  // process under its present credentials.
  as->pid = get_pid(task_pid_ptr(current_task, PIDTYPE_TGID));
  as->cred = cred_get(current_task->subjective_cred);
  snoop_urb(ps->dev, as->userurb, (int)as->urb->pipe, as->urb->transfer_buffer_length, 0, true, nullptr, 0);
  if (!is_in && as->urb->transfer_buffer_length) snoop_urb_data(as->urb, as->urb->transfer_buffer_length);
  // Must come before the submission: the URB can complete before usb_submit_urb returns, and the
  // completion expects to move the request from the pending list.
  async_newpending(as);

  if (usb_endpoint_xfer_bulk(&ep->desc)) {
    // The lock covers the test of the disabled bit and the submission together, so a failure of an
    // earlier request can't slip in between. That is why the submission uses GFP_ATOMIC: it must
    // not sleep here.
    spin_lock_irqsave(&ps->lock, flags);
    // The endpoint of a failed transfer refuses its continuations until a new transfer begins.
    as->bulk_addr = (u8)(usb_endpoint_num(&ep->desc) | ((ep->desc.bEndpointAddress & USB_DIR_IN) >> 3));
    if (uurb->flags & USBDEVFS_URB_BULK_CONTINUATION)
      as->bulk_status = AS_BULK_CONTINUATION;
    else
      ps->disabled_bulk_eps &= ~(1u << as->bulk_addr);
    if (ps->disabled_bulk_eps & (1u << as->bulk_addr))
      ret = -EREMOTEIO;
    else
      ret = usb_submit_urb(as->urb, GFP_ATOMIC);
    spin_unlock_irqrestore(&ps->lock, flags);
  } else {
    ret = usb_submit_urb(as->urb, GFP_KERNEL);
  }
  if (ret) {
    dev_printk(KERN_DEBUG, &ps->dev->dev, "usbfs: usb_submit_urb returned %d\n", ret);
    // No completion will run for a URB that was refused, so the request is taken off the list here
    // and freed below.
    async_removepending(as);
    goto error;
  }
  return 0;

error:
  kfree(isopkt);
  // Null once the URB has taken it over; otherwise a failure before that point left it to this
  // line.
  kfree(dr);
  if (as) free_async(as);
  return ret;
}

static int proc_submiturb(struct usbfs_state *ps, void __user *arg) {
  struct usbfs_urb uurb;
  if (_copy_from_user(&uurb, arg, sizeof(uurb))) return -EFAULT;
  return proc_do_submiturb(ps, &uurb, ((struct usbfs_urb __user *)arg)->iso_frame_desc, arg);
}

// arg is the address of the program's record, used only as the key of the request. After the kill
// the request can be reaped like any other; one that has already completed is not found and gives
// -EINVAL.
static int proc_unlinkurb(struct usbfs_state *ps, void __user *arg) {
  unsigned long flags;
  spin_lock_irqsave(&ps->lock, flags);
  struct usbfs_async *as = async_getpending(ps, arg);
  if (!as) {
    spin_unlock_irqrestore(&ps->lock, flags);
    return -EINVAL;
  }
  // It stays on the pending list until its completion moves it: the kill waits for that.
  struct urb *urb = as->urb;
  // Keeps the URB valid after the unlock, when it may complete and be freed by a reaper.
  usb_get_urb(urb);
  spin_unlock_irqrestore(&ps->lock, flags);
  usb_kill_urb(urb);
  usb_free_urb(urb);
  return 0;
}

static int copy_urb_data_to_user(u8 __user *userbuffer, struct urb *urb) {
  // Isochronous data has gaps where packets came in short, so the whole buffer is copied; the
  // other types copy just what arrived.
  unsigned int len = urb->number_of_packets > 0 ? urb->transfer_buffer_length : urb->actual_length;
  if (len > urb->transfer_buffer_length) len = urb->transfer_buffer_length;
  if (urb->num_sgs == 0) return _copy_to_user(userbuffer, urb->transfer_buffer, len) ? -EFAULT : 0;
  for (int i = 0; i < urb->num_sgs && len; i++) {
    unsigned int size = len > USB_SG_SIZE ? USB_SG_SIZE : len;
    if (_copy_to_user(userbuffer, sg_virt(&urb->sg[i]), size)) return -EFAULT;
    userbuffer += size;
    len -= size;
  }
  return 0;
}

// Reports one request to the program: the data first, then the results in its own record, and last
// the address of that record through arg. The caller frees the request whether or not the copying
// succeeds.
static int processcompl(struct usbfs_async *as, void __user *__user *arg) {
  struct urb *urb = as->urb;
  struct usbfs_urb __user *userurb = (struct usbfs_urb __user *)as->userurb;
  void __user *addr = as->userurb;
  if (urb->number_of_packets > 0) {
    unsigned int total = 0;
    // For isochronous requests the total is built from the packets, as each has its own length.
    for (int i = 0; i < urb->number_of_packets; i++) total += urb->iso_frame_desc[i].actual_length;
    urb->actual_length = total;
  }
  if (as->userbuffer && (urb->actual_length > 0 || urb->number_of_packets > 0))
    if (copy_urb_data_to_user((u8 __user *)as->userbuffer, urb)) return -EFAULT;
  int status = as->status, actual = (int)urb->actual_length, errors = urb->error_count;
  if (_copy_to_user(&userurb->status, &status, sizeof(status)) ||
      _copy_to_user(&userurb->actual_length, &actual, sizeof(actual)) ||
      _copy_to_user(&userurb->error_count, &errors, sizeof(errors)))
    return -EFAULT;
  if (usb_pipeisoc(urb->pipe)) {
    for (int i = 0; i < urb->number_of_packets; i++) {
      // Two neighbouring fields of the program's packet record, written with one copy; the
      // requested length before them stays untouched.
      u32 pkt[2] = {urb->iso_frame_desc[i].actual_length, (u32)urb->iso_frame_desc[i].status};
      if (_copy_to_user(&userurb->iso_frame_desc[i].actual_length, pkt, sizeof(pkt))) return -EFAULT;
    }
  }
  if (_copy_to_user(arg, &addr, sizeof(addr))) return -EFAULT;
  return 0;
}

// Waits for a completed request or for the device to go. Null means that a signal came or that the
// device is gone with nothing left to reap.
static struct usbfs_async *reap_as(struct usbfs_state *ps) {
  struct usb_device *dev = ps->dev;
  struct usbfs_async *as = nullptr;
  // Unlocked during the sleep, so that other threads can go on submitting and cancelling on this
  // device.
  usb_unlock_device(dev);
  int ret = usbfs_wait_interruptible(&ps->wait, [&] {
    as = async_getcompleted(ps);
    // Completed requests come before the disconnect test, so all that finished before the removal
    // can still be collected.
    return as != nullptr || !connected(ps);
  });
  (void)ret;
  usb_lock_device(dev);
  return as;
}

static int proc_reapurb(struct usbfs_state *ps, void __user *arg) {
  struct usbfs_async *as = reap_as(ps);
  if (as) {
    snoop(&ps->dev->dev, "reap %px\n", as->userurb);
    int retval = processcompl(as, (void __user *__user *)arg);
    free_async(as);
    return retval;
  }
  // Tells apart the two reasons for coming back empty; a pending signal is named first.
  if (task_signal_pending(current_task)) return -EINTR;
  return -ENODEV;
}

static int proc_reapurbnonblock(struct usbfs_state *ps, void __user *arg) {
  struct usbfs_async *as = async_getcompleted(ps);
  // -EAGAIN invites the program to try later; after a disconnect nothing more can come.
  if (!as) return connected(ps) ? -EAGAIN : -ENODEV;
  snoop(&ps->dev->dev, "reap %px\n", as->userurb);
  int retval = processcompl(as, (void __user *__user *)arg);
  free_async(as);
  return retval;
}

static int proc_disconnectsignal(struct usbfs_state *ps, void __user *arg) {
  struct usbfs_disc_signal ds;
  if (_copy_from_user(&ds, arg, sizeof(ds))) return -EFAULT;
  // Replaces the earlier setting, and 0 turns the signal off. The number is checked only when it
  // is sent.
  ps->discsignr = ds.signr;
  ps->disccontext = ds.context;
  return 0;
}

// ---- the command switch ----------------------------------------------------------------------------

static void usbfs_touch(struct file *file, bool modified) {
  struct inode *inode = file_inode(file);
  if (!inode) return;
  inode->i_atime = current_time(inode);
  if (modified) inode->i_mtime = inode->i_atime;
}

// All commands enter here and run under the device lock; those that transfer or sleep drop it for
// that time and take it again, so the device may have changed when they come back.
static long usbdev_do_ioctl(struct file *file, unsigned int cmd, void __user *p) {
  struct usbfs_state *ps = (struct usbfs_state *)file->private_data;
  struct usb_device *dev = ps->dev;
  long ret = -ENOTTY;
  // Even the commands that only ask for information need a file open for writing.
  if (!(file->f_mode & FM_WRITE)) return -EPERM;
  usb_lock_device(dev);

  // Reaping works after a disconnect; nothing else does.
  switch (cmd) {
    case USBDEVFS_REAPURB:
      snoop(&dev->dev, "%s: REAPURB\n", "usbdev_do_ioctl");
      ret = proc_reapurb(ps, p);
      if (ret >= 0) usbfs_touch(file, false);
      goto done;
    case USBDEVFS_REAPURBNDELAY:
      snoop(&dev->dev, "%s: REAPURBNDELAY\n", "usbdev_do_ioctl");
      ret = proc_reapurbnonblock(ps, p);
      if (ret >= 0) usbfs_touch(file, false);
      goto done;
    default:
      break;
  }
  // Tested under the device lock, so the commands below start with a device that is still there.
  if (!connected(ps)) {
    usb_unlock_device(dev);
    return -ENODEV;
  }

  switch (cmd) {
    case USBDEVFS_CONTROL:
      snoop(&dev->dev, "%s: CONTROL\n", "usbdev_do_ioctl");
      ret = proc_control(ps, p);
      if (ret >= 0) usbfs_touch(file, true);
      break;
    case USBDEVFS_BULK:
      snoop(&dev->dev, "%s: BULK\n", "usbdev_do_ioctl");
      ret = proc_bulk(ps, p);
      if (ret >= 0) usbfs_touch(file, true);
      break;
    case USBDEVFS_RESETEP:
      snoop(&dev->dev, "%s: RESETEP\n", "usbdev_do_ioctl");
      ret = proc_resetep(ps, p);
      if (ret >= 0) usbfs_touch(file, true);
      break;
    case USBDEVFS_RESET:
      snoop(&dev->dev, "%s: RESET\n", "usbdev_do_ioctl");
      ret = proc_resetdevice(ps);
      break;
    case USBDEVFS_CLEAR_HALT:
      snoop(&dev->dev, "%s: CLEAR_HALT\n", "usbdev_do_ioctl");
      ret = proc_clearhalt(ps, p);
      if (ret >= 0) usbfs_touch(file, true);
      break;
    case USBDEVFS_GETDRIVER:
      snoop(&dev->dev, "%s: GETDRIVER\n", "usbdev_do_ioctl");
      ret = proc_getdriver(ps, p);
      break;
    case USBDEVFS_CONNECTINFO:
      snoop(&dev->dev, "%s: CONNECTINFO\n", "usbdev_do_ioctl");
      ret = proc_connectinfo(ps, p);
      break;
    case USBDEVFS_SETINTERFACE:
      snoop(&dev->dev, "%s: SETINTERFACE\n", "usbdev_do_ioctl");
      ret = proc_setintf(ps, p);
      break;
    case USBDEVFS_SETCONFIGURATION:
      snoop(&dev->dev, "%s: SETCONFIGURATION\n", "usbdev_do_ioctl");
      ret = proc_setconfig(ps, p);
      break;
    case USBDEVFS_SUBMITURB:
      snoop(&dev->dev, "%s: SUBMITURB\n", "usbdev_do_ioctl");
      ret = proc_submiturb(ps, p);
      if (ret >= 0) usbfs_touch(file, true);
      break;
    case USBDEVFS_DISCARDURB:
      snoop(&dev->dev, "%s: DISCARDURB\n", "usbdev_do_ioctl");
      ret = proc_unlinkurb(ps, p);
      break;
    case USBDEVFS_DISCSIGNAL:
      snoop(&dev->dev, "%s: DISCSIGNAL\n", "usbdev_do_ioctl");
      ret = proc_disconnectsignal(ps, p);
      break;
    case USBDEVFS_CLAIMINTERFACE:
      snoop(&dev->dev, "%s: CLAIMINTERFACE\n", "usbdev_do_ioctl");
      ret = proc_claiminterface(ps, p);
      break;
    case USBDEVFS_RELEASEINTERFACE:
      snoop(&dev->dev, "%s: RELEASEINTERFACE\n", "usbdev_do_ioctl");
      ret = proc_releaseinterface(ps, p);
      break;
    case USBDEVFS_IOCTL:
      snoop(&dev->dev, "%s: IOCTL\n", "usbdev_do_ioctl");
      ret = proc_ioctl_default(ps, p);
      break;
    case USBDEVFS_CLAIM_PORT:
      snoop(&dev->dev, "%s: CLAIM_PORT\n", "usbdev_do_ioctl");
      ret = proc_claim_port(ps, p);
      break;
    case USBDEVFS_RELEASE_PORT:
      snoop(&dev->dev, "%s: RELEASE_PORT\n", "usbdev_do_ioctl");
      ret = proc_release_port(ps, p);
      break;
    case USBDEVFS_GETCAPS:
      ret = proc_get_capabilities(ps, p);
      break;
    case USBDEVFS_DETACH_AND_CLAIM:
      ret = proc_disconnect_claim(ps, p);
      break;
    case USBDEVFS_STREAMS_ALLOC:
      ret = proc_alloc_streams(ps, p);
      break;
    case USBDEVFS_STREAMS_FREE:
      ret = proc_free_streams(ps, p);
      break;
    case USBDEVFS_LIMIT_RIGHTS:
      ret = proc_drop_privileges(ps, p);
      break;
    case USBDEVFS_GETSPEED:
      // The speed value itself is the result, not a copy through the argument.
      ret = ps->dev->speed;
      break;
    case USBDEVFS_NO_SUSPEND:
      ret = proc_forbid_suspend(ps);
      break;
    case USBDEVFS_MAY_SUSPEND:
      ret = proc_allow_suspend(ps);
      break;
    case USBDEVFS_AWAIT_RESUME:
      ret = proc_wait_for_resume(ps);
      break;
    default:
      // The extended connect info: a read of any size, copied up to that size.
      if (((cmd >> 8) & 0xff) == 'U' && (cmd & 0xff) == USBDEVFS_NR_CONNECTINFO_FULL && (cmd >> 30) == 2)
        ret = proc_connectinfo_full(ps, p, (cmd >> 16) & 0x3fff);
      break;
  }
  // The transfers have set the modification time already; this sets the access time for each
  // command that succeeded.
  if (ret >= 0) usbfs_touch(file, false);
done:
  usb_unlock_device(dev);
  return ret;
}

static long usbdev_ioctl(struct file *file, unsigned int cmd, unsigned long arg) {
  return usbdev_do_ioctl(file, cmd, (void __user *)arg);
}

static const struct file_ops usbdev_file_operations = {
    .owner = nullptr,
    .llseek = no_seek_end_llseek,
    .read = usbdev_read,
    .poll = usbdev_poll,
    .ioctl = usbdev_ioctl,
    .ioctl_32bit = usbdev_ioctl,
    .mmap = usbdev_mmap,
    .open = usbdev_open,
    .release = usbdev_release,
};

// ---- disconnect ------------------------------------------------------------------------------------

static void usbdev_remove(struct usb_device *udev) {
  // Called through the notifier when a device goes. The files stay open: their requests are
  // finished, their sleepers woken and their states taken off the list, after which only reaping
  // and closing are of use.
  mutex_lock(&usbfs_mutex);
  while (!list_empty(&udev->filelist)) {
    struct usbfs_state *ps = list_first_entry(&udev->filelist, struct usbfs_state, list);
    destroy_all_async(ps);
    wake_up_all(&ps->wait);
    // Lets go a program that waits for a resume that will not come.
    WRITE_ONCE(ps->not_yet_resumed, 0);
    wake_up_all(&ps->wait_for_resume);
    // Makes connected() false for good and moves the loop on to the next file.
    list_del_init(&ps->list);
    if (ps->discsignr) {
      struct signal_info sinfo = {};
      sinfo.signo = (s32)ps->discsignr;
      sinfo.error = EPIPE;
      sinfo.code = SI_ASYNCIO;
      sinfo.rt.value = (u32)(unsigned long)ps->disccontext;
      // Goes to the process that opened the file, checked with the credentials saved at that time.
      usbfs_kill_pid((int)ps->discsignr, &sinfo, ps->disc_pid, ps->cred);
    }
  }
  mutex_unlock(&usbfs_mutex);
}

static int usbdev_notify(struct notifier_block *, unsigned long action, void *dev) {
  if (action == USB_DEVICE_REMOVE) usbdev_remove((struct usb_device *)dev);
  return NOTIFY_OK;
}

static struct notifier_block usbdev_nb = {usbdev_notify, nullptr, 0};

static struct cdev usb_device_cdev;

// The notifier is registered last, after the device numbers and the character device are in place;
// a failure undoes the steps before it and returns the error.
int usb_devio_init(void) {
  dev_t first = MKDEV(USB_DEVICE_MAJOR, 0);
  int retval = register_chrdev_region(first, USB_DEVICE_MAX, "usb_device");
  if (retval) {
    pr_err("Unable to register minors for usb_device\n");
    return retval;
  }
  cdev_init(&usb_device_cdev, &usbdev_file_operations);
  retval = cdev_add(&usb_device_cdev, first, USB_DEVICE_MAX);
  if (retval) {
    pr_err("Unable to get usb_device major %d\n", USB_DEVICE_MAJOR);
    unregister_chrdev_region(first, USB_DEVICE_MAX);
    return retval;
  }
  usb_register_notify(&usbdev_nb);
  return 0;
}

// Undoes the steps of usb_devio_init in reverse order.
void usb_devio_cleanup(void) {
  usb_unregister_notify(&usbdev_nb);
  cdev_del(&usb_device_cdev);
  unregister_chrdev_region(MKDEV(USB_DEVICE_MAJOR, 0), USB_DEVICE_MAX);
}
