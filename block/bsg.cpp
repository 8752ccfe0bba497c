// bsg nodes: a character device per registered request queue ("bsg/<name>"
// in the "bsg" class), one open device per queue however often it is
// opened, the version-4 header run on the queue through the flavour's
// operations, and the SCSI flavour that SCSI device queues register.
#include "nolvo/bsg.h"
#include "nolvo/bdev.h"
#include "nolvo/blk_mq.h"
#include "nolvo/blk_scsi_ioctl.h"
#include "nolvo/capability.h"
#include "nolvo/cdev.h"
#include "nolvo/device.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/idr.h"
#include "nolvo/init.h"
#include "nolvo/jiffies.h"
#include "nolvo/kdev_t.h"
#include "nolvo/kernel.h"
#include "nolvo/list.h"
#include "nolvo/mutex.h"
#include "nolvo/printk.h"
#include "nolvo/ratelimit.h"
#include "nolvo/read_write.h"
#include "nolvo/refcount.h"
#include "nolvo/sched.h"
#include "nolvo/scsi.h"
#include "nolvo/scsi_ioctl.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"
#include "nolvo/uaccess.h"

namespace {

constexpr unsigned int open_hash_chains = 8;

// One per queue that is open, shared by every file that opened it.
struct bsg_open_device {
  // Holds a reference on the queue, taken by the first open and dropped after the last release, so
  // the queue outlives its unregistering while files are still open.
  struct request_queue *queue;
  struct hlist_node link;
  // Counts open files. It changes only under bsg_registry_lock, so an open can't pick up a record
  // whose last release is already removing it.
  refcount_t refs;
  char name[20];
  spinlock_t lock;     // guards cmd_queue_cap
  int cmd_queue_cap;   // only stored and reported
};

// Guards the minor table, the open chains and the reference counts in them. Registration,
// unregistration, open and release take it; ioctls don't.
DEFINE_MUTEX(bsg_registry_lock);
DEFINE_IDR(bsg_minor_idr);
struct hlist_head open_chains[open_hash_chains];
struct device_class *bsg_class;
struct cdev bsg_cdev;
unsigned int bsg_major;

// The mask works as a modulo only while the number of chains is a power of two. Minors 5 and 13
// both land on chain 5.
struct hlist_head *chain_of(int minor) { return &open_chains[minor & (open_hash_chains - 1)]; }

// A user address held as a 64-bit number: one above the 32-bit space is no address here.
bool user_ptr(u64 v, void __user **p) {
  // On refusal the pointer is left unset, so callers may use it only after a true result.
  if (v >> 32) return false;
  *p = (void __user *)(unsigned long)v;
  return true;
}

// The status word's bytes into the header: SCSI status, host and driver bytes.
void store_statuses(struct sg_io_v4 *hdr, int word) {
  // The cast to unsigned keeps the shifts free of sign bits. Bits 8 to 15 of the word are not
  // reported: 0x08000002 gives device status 0x02, transport status 0x00 and driver status 0x08,
  // and sets info_flags to 1.
  hdr->dev_status = (u32)word & 0xff;
  hdr->xport_status = ((u32)word >> 16) & 0xff;
  hdr->drv_status = ((u32)word >> 24) & 0xff;
  hdr->info_flags = (hdr->dev_status || hdr->xport_status || hdr->drv_status) ? 1 : 0;
}

// ---- the SCSI flavour -------------------------------------------------------------------------------------

int scsi_check_proto(struct sg_io_v4 *hdr) {
  if (hdr->proto != BSG_PROTOCOL_SCSI || hdr->subproto != BSG_SUB_PROTOCOL_SCSI_CMD) return -EINVAL;
  return 0;
}

// Prepares the command before any data is mapped. On an error bsg_v4_run puts the request without
// calling free_rq, so nothing allocated here may be left behind.
int scsi_fill_hdr(struct request *rq, struct sg_io_v4 *hdr, unsigned int mode) {
  struct scsi_request *req = scsi_req(rq);
  // One SCSI request carries data in one direction only, so a header with both lengths set is
  // refused.
  if (hdr->out_len && hdr->in_len) {
    pr_warn_once("BIDI support in bsg has been removed.\n");
    return -EOPNOTSUPP;
  }
  void __user *cmd;
  if (!user_ptr(hdr->req_buf, &cmd)) return -EFAULT;
  // A length the command record cannot hold would send a cut command.
  if (hdr->req_len > 0xffff) return -EINVAL;
  req->cmd_len = (u16)hdr->req_len;
  // Longer commands get their own buffer; shorter ones use the array inside the request.
  if (req->cmd_len > sizeof(req->__cmd)) {
    req->cmd = (unsigned char *)kzalloc(req->cmd_len, GFP_KERNEL);
    if (!req->cmd) {
      // Points the record back at its built-in array, so that the request is not released with a
      // null command pointer.
      req->cmd = req->__cmd;
      return -ENOMEM;
    }
  }
  // A refused command frees its own buffer: the caller only releases the request.
  int err = 0;
  // The check runs on the kernel's copy, after copying, so the caller cannot change the command
  // between the check and its execution. The mode lets the check depend on how the file was
  // opened.
  if (_copy_from_user(req->cmd, cmd, req->cmd_len))
    err = -EFAULT;
  else if (blk_verify_command(req->cmd, mode))
    err = -EPERM;
  if (err) passthru_cmd_free_buf(req);
  return err;
}

// Turns the finished request into header fields. A SCSI error shows up only in the status fields;
// the return value is nonzero only when the sense data can't be copied out.
int scsi_complete_rq(struct request *rq, struct sg_io_v4 *hdr) {
  struct scsi_request *req = scsi_req(rq);
  int ret = 0;
  store_statuses(hdr, req->result);
  hdr->resp_written = 0;
  void __user *resp;
  if (req->sense_len && hdr->resp_buf) {
    // The shorter of the two lengths wins: 32 bytes of sense data with room for 18 copies 18 and
    // reports resp_written as 18.
    unsigned int len = min(hdr->resp_cap, req->sense_len);
    if (!user_ptr(hdr->resp_buf, &resp) || _copy_to_user(resp, req->sense, len))
      ret = -EFAULT;
    else
      hdr->resp_written = len;
  }
  if (op_is_write(req_op(rq)))
    hdr->out_residual = (s32)req->resid_len;
  else
    hdr->in_residual = (s32)req->resid_len;
  return ret;
}

void scsi_free_rq(struct request *rq) { passthru_cmd_free_buf(scsi_req(rq)); }

const struct bsg_flavour_ops scsi_flavour = {
    .check_proto = scsi_check_proto,
    .fill_hdr = scsi_fill_hdr,
    .complete_rq = scsi_complete_rq,
    .free_rq = scsi_free_rq,
};

// ---- open devices -----------------------------------------------------------------------------------------

int bsg_node_open(struct inode *inode, struct file *file) {
  int minor = (int)MINOR(inode->i_rdev);
  struct bsg_open_device *bd = nullptr;
  // Held from the minor lookup until the record is on its chain. Otherwise the queue could be
  // unregistered in between, or two first opens could each add a record for the same queue.
  mutex_lock(&bsg_registry_lock);
  auto *bcd = (struct bsg_class_device *)idr_find(&bsg_minor_idr, (u32)minor);
  if (!bcd) {
    mutex_unlock(&bsg_registry_lock);
    return -ENODEV;
  }
  struct request_queue *q = bcd->queue;
  struct bsg_open_device *d;
  hlist_for_each_entry(d, chain_of(minor), link) {
    // Compares queues and not minors: a chain holds several minors, and a minor freed by
    // unregistering can be given to another queue while files of the old one are still open.
    if (d->queue == q) {
      refcount_inc(&d->refs);  // saturates with a warning at its maximum
      bd = d;
      break;
    }
  }
  int err = 0;
  if (!bd) {
    // A queue that no longer gives out references is going away, so the open fails with -ENXIO.
    if (!blk_get_queue(q)) {
      err = -ENXIO;
    } else if (!(bd = (struct bsg_open_device *)kzalloc(sizeof(*bd), GFP_KERNEL))) {
      blk_put_queue(q);
      err = -ENOMEM;
    } else {
      bd->queue = q;
      spin_lock_init(&bd->lock);
      bd->cmd_queue_cap = 64;
      refcount_set(&bd->refs, 1);
      strscpy(bd->name, dev_name(bcd->class_dev), sizeof(bd->name));
      hlist_add_head(&bd->link, chain_of(minor));
    }
  }
  mutex_unlock(&bsg_registry_lock);
  if (err) return err;
  file->private_data = bd;
  return 0;
}

int bsg_node_release(struct inode *inode, struct file *file) {
  auto *bd = (struct bsg_open_device *)file->private_data;
  file->private_data = nullptr;
  mutex_lock(&bsg_registry_lock);
  if (!refcount_dec_and_test(&bd->refs)) {
    mutex_unlock(&bsg_registry_lock);
    return 0;
  }
  // Unlinked before the lock is dropped, so no later open can find the record while it is being
  // freed.
  hlist_del(&bd->link);
  mutex_unlock(&bsg_registry_lock);
  // Read out first, because the record is gone after kfree and the queue reference still has to be
  // dropped.
  struct request_queue *q = bd->queue;
  kfree(bd);
  blk_put_queue(q);
  return 0;
}

DEFINE_RATELIMIT_RECORD(send_command_notice, 5 * HZ, 10);

long bsg_node_ioctl(struct file *file, unsigned int cmd, unsigned long arg) {
  auto *bd = (struct bsg_open_device *)file->private_data;
  void __user *uarg = (void __user *)arg;
  unsigned int mode = file->f_mode & (BDEV_MODE_READ | BDEV_MODE_WRITE);
  switch (cmd) {
    case SG_GET_COMMAND_Q: {
      // Read without the lock; READ_ONCE makes it a single load, which may see the value from
      // before or after a concurrent store.
      int v = READ_ONCE(bd->cmd_queue_cap);
      return _copy_to_user(uarg, &v, sizeof(v)) ? -EFAULT : 0;
    }
    case SG_SET_COMMAND_Q: {
      int v;
      if (_copy_from_user(&v, uarg, sizeof(v))) return -EFAULT;
      if (v < 1) return -EINVAL;
      spin_lock_irq(&bd->lock);
      bd->cmd_queue_cap = v;
      spin_unlock_irq(&bd->lock);
      return 0;
    }
    case SG_GET_VERSION_NUM:
    case SCSI_IOCTL_GET_IDLUN:
    case SCSI_IOCTL_GET_BUS_NUMBER:
    case SG_SET_TIMEOUT:
    case SG_GET_TIMEOUT:
    case SG_GET_RESERVED_SIZE:
    case SG_SET_RESERVED_SIZE:
    case SG_EMULATED_HOST:
      // These commands share the block layer's SCSI handler. A bsg node has no disk, hence the
      // null argument.
      return scsi_cmd_ioctl(bd->queue, nullptr, mode, cmd, uarg);
    case SG_IO: return bsg_v4_run(bd->queue, mode, uarg);
    case SCSI_IOCTL_SEND_COMMAND:
      if (__ratelimit(&send_command_notice))
        printk(KERN_WARNING "%s: calling unsupported SCSI_IOCTL_SEND_COMMAND\n", current_task->comm);
      return -EINVAL;
    default: return -ENOTTY;
  }
}

} // namespace

const struct file_ops bsg_node_fops = {
    .llseek = default_llseek,
    .ioctl = bsg_node_ioctl,
    .ioctl_32bit = bsg_node_ioctl,
    .open = bsg_node_open,
    .release = bsg_node_release,
};

namespace {

char *bsg_devnode(struct device *dev, u16 *mode) { return kasprintf(GFP_KERNEL, "bsg/%s", dev_name(dev)); }

// Sets up the class, the device numbers and the character device in that order, and undoes them in
// reverse on failure. The class pointer goes back to null then, which makes bsg_queue_register
// answer -ENODEV.
int __init bsg_start_up(void) {
  bsg_class = class_create(nullptr, "bsg");
  if (IS_ERR(bsg_class)) {
    int err = (int)PTR_ERR(bsg_class);
    bsg_class = nullptr;
    return err;
  }
  bsg_class->devnode = bsg_devnode;
  dev_t devid;
  int err = alloc_chrdev_region(&devid, 0, BSG_MAX_DEVS, "bsg");
  if (err) goto destroy_class;
  bsg_major = MAJOR(devid);
  cdev_init(&bsg_cdev, &bsg_node_fops);
  err = cdev_add(&bsg_cdev, MKDEV(bsg_major, 0), BSG_MAX_DEVS);
  if (err) goto unregister_region;
  printk(KERN_INFO "Block layer SCSI generic (bsg) driver version 0.4 loaded (major %d)\n", (int)bsg_major);
  return 0;
unregister_region:
  unregister_chrdev_region(MKDEV(bsg_major, 0), BSG_MAX_DEVS);
destroy_class:
  class_destroy(bsg_class);
  bsg_class = nullptr;
  return err;
}

} // namespace

device_initcall(bsg_start_up);

unsigned int bsg_node_major(void) { return bsg_major; }

// ---- running a version-4 header ----------------------------------------------------------------------------

int bsg_v4_run(struct request_queue *q, unsigned int mode, void __user *arg) {
  struct sg_io_v4 hdr;
  if (_copy_from_user(&hdr, arg, sizeof(hdr))) return -EFAULT;
  const struct bsg_flavour_ops *ops = q->bsg_dev.ops;
  // An open file can outlast the registration. Unregistering clears class_dev, so later commands
  // on such a file end here.
  if (!q->bsg_dev.class_dev || !ops) return -ENXIO;
  if (hdr.magic != 'Q') return -EINVAL;
  int ret = ops->check_proto(&hdr);
  if (ret) return ret;
  // The direction follows out_len alone, so a command with no data at all is sent as an incoming
  // one.
  struct request *rq = blk_get_request(q, hdr.out_len ? REQ_OP_SCSI_OUT : REQ_OP_SCSI_IN, 0);
  if (IS_ERR(rq)) return (int)PTR_ERR(rq);
  ret = ops->fill_hdr(rq, &hdr, mode);
  if (ret) {
    blk_put_request(rq);
    return ret;
  }
  // The first nonzero value wins: the header's, the queue's, then the default. The minimum is
  // applied last and so also raises a short timeout that the caller asked for.
  rq->timeout = __msecs_to_jiffies(hdr.timeout_ms);
  if (!rq->timeout) rq->timeout = q->sg_timeout;
  if (!rq->timeout) rq->timeout = BLK_DEFAULT_SG_TIMEOUT;
  if (rq->timeout < BLK_MIN_SG_TIMEOUT) rq->timeout = BLK_MIN_SG_TIMEOUT;
  void __user *data = nullptr;
  // Only one direction is mapped here. When both lengths are set, the outgoing data goes on this
  // request, and the flavour's fill_hdr has already mapped the incoming data on a second one.
  if (hdr.out_len) {
    ret = user_ptr(hdr.out_buf, &data) ? blk_rq_map_user(q, rq, nullptr, data, hdr.out_len, GFP_KERNEL) : -EFAULT;
  } else if (hdr.in_len) {
    ret = user_ptr(hdr.in_buf, &data) ? blk_rq_map_user(q, rq, nullptr, data, hdr.in_len, GFP_KERNEL) : -EFAULT;
  }
  if (!ret) {
    // Remembered before execution, because completion consumes the request's bio list while
    // unmapping needs its original head.
    struct bio *bio = rq->bio;
    // The request goes to the head of the queue unless the caller set the tail flag.
    blk_execute_rq(q, nullptr, rq, !(hdr.v4_flags & BSG_FLAG_Q_AT_TAIL));
    ret = ops->complete_rq(rq, &hdr);
    // Read data copied back through our own pages may still fault.
    int unmapped = bio ? blk_rq_unmap_user(bio) : 0;
    if (!ret) ret = unmapped;
  }
  // Reached also when mapping failed: fill_hdr had succeeded by then, so what it allocated must be
  // freed before the request goes back.
  ops->free_rq(rq);
  blk_put_request(rq);
  // The header is written back only on full success; after an error the caller sees just the
  // return code.
  if (!ret && _copy_to_user(arg, &hdr, sizeof(hdr))) ret = -EFAULT;
  return ret;
}

// ---- registration ------------------------------------------------------------------------------------------

int bsg_queue_register(struct request_queue *q, struct device *parent, const char *name,
                       const struct bsg_flavour_ops *ops) {
  // Such a queue gets no node, yet the call succeeds, so callers need not treat it as an error.
  if (!queue_is_mq(q)) return 0;
  if (!bsg_class) return -ENODEV;
  struct bsg_class_device *bcd = &q->bsg_dev;
  memset(bcd, 0, sizeof(*bcd));
  // Held until class_dev is set: the node can appear as soon as device_create runs, and an open
  // that comes early waits here for a complete registration.
  mutex_lock(&bsg_registry_lock);
  int ret = idr_alloc(&bsg_minor_idr, bcd, 0, BSG_MAX_DEVS, GFP_KERNEL);
  if (ret < 0) {
    if (ret == -ENOSPC) {
      printk(KERN_ERR "bsg: too many bsg devices\n");
      ret = -EINVAL;
    }
    mutex_unlock(&bsg_registry_lock);
    return ret;
  }
  bcd->minor = ret;
  bcd->queue = q;
  bcd->ops = ops;
  struct device *dev = device_create(bsg_class, parent, MKDEV(bsg_major, (unsigned int)bcd->minor), nullptr, "%s", name);
  if (IS_ERR(dev)) {
    ret = (int)PTR_ERR(dev);
    goto remove_minor;
  }
  // The link is made only if the queue has a sysfs directory; bsg_unregister_queue makes the same
  // test before removing it.
  if (q->kobj.node) {
    ret = sysfs_create_link(&q->kobj, &dev->kobj, "bsg");
    if (ret) {
      device_unregister(dev);
      goto remove_minor;
    }
  }
  // Set last, as the mark of a finished registration that bsg_v4_run and bsg_unregister_queue
  // test.
  bcd->class_dev = dev;
  mutex_unlock(&bsg_registry_lock);
  return 0;
remove_minor:
  idr_remove(&bsg_minor_idr, (u32)bcd->minor);
  bcd->ops = nullptr;
  mutex_unlock(&bsg_registry_lock);
  return ret;
}

int bsg_scsi_register_queue(struct request_queue *q, struct device *parent) {
  if (!blk_queue_flag_test(q, QUEUE_FLAG_SCSI_PASSTHROUGH)) {
    WARN_ONCE(1, "Attempt to register a non-SCSI queue\n");
    return -EINVAL;
  }
  return bsg_queue_register(q, parent, dev_name(parent), &scsi_flavour);
}

// Does nothing for a queue without a finished registration, so a second call is harmless. Files
// already open keep their record and queue reference until they are released.
void bsg_unregister_queue(struct request_queue *q) {
  struct bsg_class_device *bcd = &q->bsg_dev;
  if (!bcd->class_dev) return;
  mutex_lock(&bsg_registry_lock);
  idr_remove(&bsg_minor_idr, (u32)bcd->minor);
  if (q->kobj.node) sysfs_remove_link(&q->kobj, "bsg");
  device_unregister(bcd->class_dev);
  bcd->class_dev = nullptr;
  mutex_unlock(&bsg_registry_lock);
}
