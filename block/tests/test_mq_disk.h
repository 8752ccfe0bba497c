// A multi-queue RAM disk for the block layer's tests: a tag set of any
// depth, one to three maps (default, read, poll), optionally shared by
// several disks; the driver records what it is handed, copies the data and
// completes through blk_mq_complete_request, and can answer busy, fail
// chosen sectors, hold requests that never complete, complete polled
// requests only when polled, and refuse secure erase.
#pragma once

#include "nolvo/blk_mq.h"
#include "nolvo/gendisk.h"
#include "nolvo/sched.h"

struct test_mq_disk;

// The driver's part of each request.
struct mq_disk_cmd {
  struct list_head link;  // on the held or polled list
  blk_status_t status;
  bool finished_in_softirq;
};

struct mq_disk_seen {
  unsigned long seq;  // rank among everything every test disk saw
  struct request *rq;
  u32 op_flags;
  u64 sector;
  unsigned int bytes;
  int tag;
  unsigned int hctx;
  bool last;
  bool softirq_finish;
};

// Driver behaviour, set before or between submissions.
struct mq_disk_behaviour {
  unsigned int busy_left;       // answer busy_status to this many queue_rq calls
  blk_status_t busy_status;     // 9 or 13 (default 9)
  blk_status_t answer_status;   // a status other than OK for every request (0: do the I/O)
  u64 error_sector;             // a request covering it ends with error_status (~0: none)
  blk_status_t error_status;
  blk_status_t flush_status;    // the status of flush requests
  bool hold;                    // keep requests: they never complete until released
  bool complete_at_once;        // end in queue_rq itself instead of through completion
  int timeout_answer;           // what the time-out handler answers (0 done, 1 reset)
  bool no_get_budget;           // refuse the dispatch budget
  bool secure_erase_taken;      // take secure erase like any other request instead of refusing it
};

struct test_mq_disk {
  struct gendisk disk;
  struct tag_set *set;
  bool own_set;
  unsigned char *data;
  u64 sectors;
  struct mq_disk_behaviour b;
  struct mq_disk_seen seen[128];
  unsigned int nseen;
  unsigned int queue_rq_calls;
  unsigned int commits;
  unsigned int finished;
  unsigned int timeouts;
  unsigned int budgets_taken, budgets_put;
  struct list_head held;
  struct list_head polled;
};

// Shapes of a test tag set.
struct mq_disk_shape {
  unsigned int nr_hw_queues = 1;
  unsigned int nr_maps = 1;  // 3: read and poll queues of their own
  unsigned int depth = 64;
  unsigned int reserved = 0;
  unsigned int flags = BLK_MQ_F_SHOULD_MERGE;
  bool budget = false;       // the driver has get_budget and put_budget
  bool commit = false;       // the driver has commit_rqs
  bool timeout = false;      // the driver has a time-out handler
  unsigned int fail_init_after = 0;  // init_request fails while this many live (0: never)
  unsigned int map_offsets[HCTX_MAX_TYPES] = {0, 1, 2};  // the hardware queue of each map
};

// A tag set for test disks (the driver's operations included): 0 or an
// error; and its end, after its last disk.
int test_mq_set_init(struct tag_set *set, const struct mq_disk_shape &shape);
void test_mq_set_exit(struct tag_set *set);
// A disk on a set of its own (shape) or on a given set: 0 or an error.
int test_mq_disk_init(struct test_mq_disk *md, const char *name, u64 sectors, const struct mq_disk_shape &shape);
int test_mq_disk_init_on(struct test_mq_disk *md, const char *name, u64 sectors, struct tag_set *set);
// Releases held requests first (with status 0), then tears the disk down.
void test_mq_disk_exit(struct test_mq_disk *md);
// Ends the held requests with the status, oldest first: how many.
unsigned int test_mq_release_held(struct test_mq_disk *md, blk_status_t status);
// Requests held by the driver.
unsigned int test_mq_held_count(struct test_mq_disk *md);
// Waits (at most a second) until the driver finished n requests in all.
bool test_mq_wait_finished(struct test_mq_disk *md, unsigned int n);
// A bio for the disk over `pages` fresh zeroed pages (test_bio_free frees it).
struct bio *test_mq_bio(struct test_mq_disk *md, unsigned int op, u64 sector, unsigned int pages);
// A bio without pages of `bytes` bytes (a flush when 0).
struct bio *test_mq_bare_bio(struct test_mq_disk *md, unsigned int op, u64 sector, unsigned int bytes);
// The test disk of a queue.
struct test_mq_disk *test_mq_disk_of(struct request_queue *q);

// Waits (at most a second) until cond() holds.
template <typename Cond> bool test_mq_wait_for(Cond cond) {
  for (int i = 0; i < 100 && !cond(); i++) schedule_timeout_uninterruptible(1);
  return cond();
}
// A request without data, as a driver allocates one (an error pointer when
// none can be had without waiting).
struct request *test_mq_request(struct test_mq_disk *md, unsigned int op);
// How often the disk saw a request of this operation.
unsigned int test_mq_seen_ops(struct test_mq_disk *md, unsigned int op);

extern unsigned long mq_disk_seq;
extern unsigned int mq_init_request_calls;
extern int mq_init_request_calls_live;
