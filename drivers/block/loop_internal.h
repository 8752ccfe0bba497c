// What the loop driver's two halves share: the device record, the
// driver's lock and index, and the request and configuration entry points.
#pragma once

#include "nolvo/blk_mq.h"
#include "nolvo/blkdev.h"
#include "nolvo/fs.h"
#include "nolvo/gendisk.h"
#include "nolvo/kthread.h"
#include "nolvo/loop.h"
#include "nolvo/mutex.h"
#include "nolvo/spinlock.h"

struct file;
struct bdev;

enum loop_state : int { LOOP_UNBOUND = 0, LOOP_BOUND = 1, LOOP_RUNDOWN = 2 };

struct loop_dev;
struct loop_info_wide;
struct module;

// A data transfer between the backing side and the device side: direction
// 0 reads (backing to device), 1 writes; 0 or an error.
typedef int (*loop_transfer_fn)(struct loop_dev *lo, int direction, struct page *bpage, unsigned int boff,
                                struct page *dpage, unsigned int doff, int size, u64 block);

// A registered transfer.
struct loop_transfer_ops {
  int type;
  loop_transfer_fn transfer;
  int (*init)(struct loop_dev *lo, const struct loop_info_wide *info);
  int (*release)(struct loop_dev *lo);
  int (*ioctl)(struct loop_dev *lo, int cmd, unsigned long arg);
  struct module *owner;
};

#define LOOP_TRANSFER_SLOTS 20
int loop_register_transfer(struct loop_transfer_ops *ops);
int loop_unregister_transfer(int type);
// The slot's transfer (loop_control_lock held), or none.
struct loop_transfer_ops *loop_transfer_at(int type);

struct loop_dev {
  int number;
  atomic_t open_count;
  s64 offset;
  s64 size_limit;
  u32 flags;
  loop_transfer_fn transfer;
  char file_name[LOOP_NAME_SIZE];
  char crypt_name[LOOP_NAME_SIZE];
  u8 key[LOOP_KEY_SIZE];
  int key_size;
  u32 init_values[2];
  struct loop_transfer_ops *transfer_ops;
  u32 key_owner;
  int (*transfer_ioctl)(struct loop_dev *lo, int cmd, unsigned long arg);
  struct file *backing_file;
  struct bdev *bdev;
  gfp_t saved_gfp;
  enum loop_state state;
  struct kthread_worker *worker;
  bool use_direct_io;
  bool attrs_created;
  struct request_queue *queue;
  struct tag_set tag_set;
  struct gendisk *disk;
  spinlock_t file_lock;
};

// The driver's part of each request.
struct cgroup_css;
struct loop_req_ctx {
  struct kthread_work work;
  bool use_async;
  atomic_t async_refs;          // the submitter's and the completion's
  long result;                  // bytes or a negative error
  struct kiocb iocb;
  struct bio_vec *segments;     // a copy of the request's segments while in flight
  struct cgroup_css *css;       // the block-controller state its backing I/O is charged to (a reference)
};

extern struct mutex loop_control_lock;
extern int loop_part_shift;

// Devices by number (loop_control_lock held).
int loop_unit_add(struct loop_dev **out, int number);
int loop_unit_lookup(struct loop_dev **out, int number);
void loop_unit_remove(struct loop_dev *lo);
// The first unbound device, or -ENODEV.
int loop_unit_first_unbound(struct loop_dev **out);
void loop_unit_forget(struct loop_dev *lo);

// The disk's commands, and the unbinding (the state set to running down first).
int loop_disk_ioctl(struct bdev *bdev, unsigned int mode, unsigned int cmd, unsigned long arg);
int __loop_clr_fd(struct loop_dev *lo, bool release);
// The device's worker with its thread "loop%d" running at nice -20, or an error pointer.
struct kthread_worker *loop_worker_start(struct loop_dev *lo);
// Detaches the device's transfer: its release hook's result.
int loop_transfer_release(struct loop_dev *lo);
// Chooses direct I/O when wanted and possible (the queue frozen around a change).
void loop_direct_io_update(struct loop_dev *lo, bool wanted);
// The "loop" sysfs group.
extern const struct sysfs_attribute_group loop_attr_group;
