// I/O schedulers: the type a scheduler registers, the instance attached to
// a queue, the merge hash and sort tree every scheduler shares, and the
// insertion and set-up glue between the multi-queue core and a scheduler.
#pragma once

#include "nolvo/blk_request.h"
#include "nolvo/blkdev.h"
#include "nolvo/iocontext.h"
#include "nolvo/kobject.h"
#include "nolvo/list.h"
#include "nolvo/mutex.h"
#include "nolvo/rbtree.h"
#include "nolvo/sysfs.h"

struct hctx;
struct io_sched_type;
struct sched_instance;
struct sw_queue;
struct module;

// A scheduler type's operations, in slot order; any slot may be empty.
struct sched_ops {
  int (*sched_init)(struct request_queue *q, struct io_sched_type *type);
  void (*sched_exit)(struct sched_instance *e);
  int (*init_hctx)(struct hctx *h, unsigned int index);
  void (*exit_hctx)(struct hctx *h, unsigned int index);
  void (*depth_updated)(struct hctx *h);
  bool (*allow_merge)(struct request_queue *q, struct request *rq, struct bio *bio);
  bool (*bio_merge)(struct request_queue *q, struct bio *bio, unsigned int nr_segs);
  int (*request_merge)(struct request_queue *q, struct request **rq, struct bio *bio);
  void (*request_merged)(struct request_queue *q, struct request *rq, enum elv_merge kind);
  void (*requests_merged)(struct request_queue *q, struct request *rq, struct request *next);
  void (*limit_depth)(unsigned int op_flags, struct mq_alloc_params *data);
  void (*prepare_request)(struct request *rq);
  void (*finish_request)(struct request *rq);
  void (*insert_requests)(struct hctx *h, struct list_head *list, bool at_head);
  struct request *(*dispatch_request)(struct hctx *h);
  bool (*has_work)(struct hctx *h);
  void (*completed_request)(struct request *rq, u64 now_ns);
  void (*requeue_request)(struct request *rq);
  struct request *(*former_request)(struct request_queue *q, struct request *rq);
  struct request *(*next_request)(struct request_queue *q, struct request *rq);
  void (*init_icq)(struct io_ctx_link *link);
  void (*exit_icq)(struct io_ctx_link *link);
};

// An attribute of the "iosched" directory.
struct sched_attribute {
  struct sysfs_attribute attr;
  ssize_t (*show)(struct sched_instance *e, char *page);
  ssize_t (*store)(struct sched_instance *e, const char *page, size_t count);
};

#define ELV_NAME_MAX 16

// A scheduler type.  The link type (the icq cache with the icq init and
// exit slots) comes first so the I/O-context links read it in place.
struct io_sched_type {
  struct io_link_type icq;  // cache: created at registration when icq_size != 0
  struct sched_ops ops;
  u32 icq_size;
  u32 icq_align;
  struct sched_attribute *attrs;  // ended by an entry without a name
  const char *name;
  const char *alias;
  u32 features;
  struct module *owner;
  char icq_cache_name[ELV_NAME_MAX + 6];  // "%s_io_cq"
  struct list_head list;                  // on the registered list
};

#define ELV_HASH_BITS 6
#define ELV_HASH_SIZE (1u << ELV_HASH_BITS)

// A scheduler attached to one queue (request_queue::io_sched).
struct sched_instance {
  struct io_sched_instance links;  // what the I/O-context links read
  struct io_sched_type *type;
  void *elevator_data;
  struct kobject kobj;  // the "iosched" directory
  struct mutex sysfs_lock;
  unsigned long flags;  // bit 0: the directory exists
  struct hlist_head hash[ELV_HASH_SIZE];
};
#define ELEVATOR_FLAG_REGISTERED 0

#define RQF_HASHED (1u << 16)

static inline struct sched_instance *queue_sched(const struct request_queue *q) {
  return (struct sched_instance *)q->io_sched;
}

// ---- registry and switching --------------------------------------------------------------------

int elv_register(struct io_sched_type *type);
void elv_unregister(struct io_sched_type *type);
struct sched_instance *elevator_alloc(struct request_queue *q, struct io_sched_type *type);
void sched_default_init(struct request_queue *q);
int sched_switch(struct request_queue *q, struct io_sched_type *type);
ssize_t scheduler_attr_show(struct request_queue *q, char *page);
ssize_t scheduler_attr_store(struct request_queue *q, const char *page, size_t count);
int sched_sysfs_register(struct request_queue *q, bool send_event);
void sched_sysfs_unregister(struct request_queue *q);
void sched_instance_exit(struct request_queue *q, struct sched_instance *e);
// Detaches and frees a queue's scheduler when the queue is torn down.
void sched_queue_exit(struct request_queue *q);

// ---- merge hash and sort tree ------------------------------------------------------------------

void elv_rqhash_add(struct request_queue *q, struct request *rq);
void elv_rqhash_del(struct request_queue *q, struct request *rq);
void rqhash_reposition(struct request_queue *q, struct request *rq);
struct request *rqhash_find(struct request_queue *q, u64 offset);
void elv_rb_add(struct rb_tree_root *root, struct request *rq);
void elv_rb_del(struct rb_tree_root *root, struct request *rq);
struct request *elv_rb_find(struct rb_tree_root *root, u64 sector);
struct request *elv_rb_former_request(struct request_queue *q, struct request *rq);
struct request *elv_rb_latter_request(struct request_queue *q, struct request *rq);
bool elv_bio_merge_ok(struct request *rq, struct bio *bio);
bool sched_insert_merge(struct request_queue *q, struct request *rq);

// ---- insertion and set-up glue ------------------------------------------------------------------

bool blk_mq_sched_try_insert_merge(struct request_queue *q, struct request *rq);
void blk_mq_sched_request_inserted(struct request *rq);
void scheduler_link_io_context(struct request *rq);
int scheduler_attach(struct request_queue *q, struct io_sched_type *type);
void scheduler_detach(struct request_queue *q, struct sched_instance *e);
void scheduler_tags_release_requests(struct request_queue *q);
