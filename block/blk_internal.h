// Services the block core calls in the control-group, throttling and
// multi-queue parts of the block layer.
#pragma once

#include "nolvo/blkdev.h"

// The queue's control-group data (its root group): 0 or an error; and its teardown.
int blkcg_queue_setup(struct request_queue *q);
void blkcg_queue_teardown(struct request_queue *q);
// True when the control group's punt worker took the bio over.
bool blkcg_punt_bio_queue(struct bio *bio);
// Latency windows.
#include "nolvo/blk-stat.h"
// The multi-queue submission of one bio (the usage reference is the
// callee's): the completion cookie.
blk_qc_t mq_make_request_from_bio(struct bio *bio);
// Issues one request straight to its driver: the driver's status (a
// request the driver refuses is completed with it).
blk_status_t mq_issue_request_now(struct request *rq, bool last);
// The emergency pool of low-memory pages for bouncing.
void init_emergency_isa_pool(void);
int bounce_isa_pool_init(void);

struct bdi;
// Writeback's laptop-mode timer: a request of the device completed.
void writeback_laptop_io_done(struct bdi *bdi);
// Bouncing: may replace the bio in its slot by a copy in reachable memory.
void queue_bounce_bio(struct request_queue *q, struct bio **bio);
// The quality-of-service hook points (callers call them only when the
// queue's chain is not empty).
#include "nolvo/blk-qos.h"

// A request that keeps its scheduler tag gives its driver tag back.
struct request;
void driver_tag_put(struct request *rq);

// The processor's cache-line size, which request storage is rounded to.
unsigned int blk_cache_line(void);

// The "mq" directories of a multi-queue queue (beside its "queue" directory).
struct device;
int queue_mq_sysfs_add(struct device *dev, struct request_queue *q);
void queue_mq_sysfs_remove(struct device *dev, struct request_queue *q);
void queue_mq_sysfs_unregister(struct request_queue *q);
int queue_mq_sysfs_register(struct request_queue *q);
// A hardware queue's kobject, initialised with the hardware-queue type.
struct hctx;
void hctx_sysfs_object_init(struct hctx *h);

struct sysfs_ops;
extern const struct sysfs_ops queue_sysfs_ops;
// The debugfs directory "block", parent of every queue's own.
extern struct dentry *blk_debugfs_root;
