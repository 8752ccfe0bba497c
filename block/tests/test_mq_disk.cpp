// The block tests' multi-queue RAM disk.
#include "test_mq_disk.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/highmem.h"
#include "nolvo/kernel.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/softirq.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"
#include "nolvo/vmalloc.h"

// Serves block requests from vmalloc'ed memory and records how they arrive. The block layer calls
// disk_queue_rq, which logs the request, applies the switches in md->b, moves the data and then
// parks, ends or completes it. Parked requests leave through disk_poll or test_mq_release_held.
// Completed ones come back in disk_finish, which ends them with the status kept in their
// mq_disk_cmd. The tag set's operations live in a set_extra that must exist as long as the set
// does.
unsigned long mq_disk_seq;
// Starts again at 0 with each test_mq_set_init, and counts refused calls too.
unsigned int mq_init_request_calls;
// Not reset by a new set: it goes up for each request set up and down for each one given back.
int mq_init_request_calls_live;

namespace {

// What a test set carries besides the tag set: its operations and maps.
struct set_extra {
  // set->ops points at this member, so the struct may be freed only after the tag set.
  struct mq_ops ops;
  unsigned int map_offsets[HCTX_MAX_TYPES];
  unsigned int fail_init_after;
};

struct mq_disk_cmd *cmd_of(struct request *rq) { return (struct mq_disk_cmd *)blk_mq_rq_to_pdu(rq); }

// The end is exclusive: a request at sector 8 with 8 sectors covers 8 to 15, not 16. A request
// without a position (~0) covers nothing.
bool covers(struct request *rq, u64 sector) {
  return rq->sector != ~0ull && sector >= rq->sector && sector < rq->sector + blk_rq_sectors(rq);
}

void copy_bio(struct test_mq_disk *md, struct bio *bio, bool write, u64 sector) {
  if (!bio->vecs) return;
  u64 pos = sector << SECTOR_SHIFT;
  struct bio_page_seg seg;
  struct biovec_cursor cur;
  bio_for_each_page_seg(seg, bio, cur) {
    // A segment that would pass the end of the disk stops the copy without an error. On an
    // 8-sector disk (4096 bytes), a 4096-byte segment at sector 4 starts at byte 2048 and is not
    // copied at all.
    if (pos + seg.len > md->sectors << SECTOR_SHIFT) break;
    char *p = (char *)kmap_atomic(seg.page);
    if (write)
      memcpy(md->data + pos, p + seg.offset, seg.len);
    else
      memcpy(p + seg.offset, md->data + pos, seg.len);
    kunmap_atomic(p);
    pos += seg.len;
  }
}

// Flushes are answered first, so error_sector cannot touch them. The error test comes before any
// copy, so a failed write leaves the whole RAM range as it was.
blk_status_t do_io(struct test_mq_disk *md, struct request *rq) {
  unsigned int op = req_op(rq);
  if (op == REQ_OP_FLUSH) return md->b.flush_status;
  if (md->b.error_sector != ~0ull && covers(rq, md->b.error_sector)) return md->b.error_status;
  bool passthrough = op_is_passthrough(op);
  // Other operations, such as a discard, succeed without changing the RAM.
  if (op != REQ_OP_READ && op != REQ_OP_WRITE && !passthrough) return BLK_STS_OK;
  // Pass-through requests read and write from sector 0.
  bool write = passthrough ? op_is_write(op) : op == REQ_OP_WRITE;
  u64 sector = passthrough ? 0 : rq->sector;
  // A merged request carries several bios. Ordinary ones each know their own sector; pass-through
  // ones follow each other, so two bios of 8 sectors use sectors 0 and 8.
  for (struct bio *bio = rq->bio; bio; bio = bio->list_next) {
    copy_bio(md, bio, write, passthrough ? sector : bio->cursor.sector);
    sector += bio_sectors(bio);
  }
  return BLK_STS_OK;
}

blk_status_t disk_queue_rq(struct hctx *h, const struct mq_queue_data *bd) {
  struct request *rq = bd->rq;
  struct test_mq_disk *md = test_mq_disk_of(rq->queue);
  md->queue_rq_calls++;
  // The log stops when full, while queue_rq_calls goes on counting. Logging comes before the busy
  // answer, so a request sent again after one has a record for each try.
  if (md->nseen < ARRAY_SIZE(md->seen)) {
    struct mq_disk_seen *s = &md->seen[md->nseen++];
    s->seq = ++mq_disk_seq;
    s->rq = rq;
    s->op_flags = rq->op_flags;
    s->sector = rq->sector;
    s->bytes = rq->data_len;
    s->tag = rq->tag;
    s->hctx = h->queue_num;
    s->last = bd->last;
  }
  // With busy_left at 2, two calls are turned away and the third goes on. The request has not been
  // started yet, so it can be handed over again.
  if (md->b.busy_left) {
    md->b.busy_left--;
    return md->b.busy_status;
  }
  if (md->b.answer_status) return md->b.answer_status;
  // Secure erase is refused as not supported.
  if (req_op(rq) == REQ_OP_SECURE_ERASE && !md->b.secure_erase_taken) return BLK_STS_NOTSUPP;
  // Once started, the request is the driver's to end: each path below returns BLK_STS_OK and an
  // I/O error travels in cmd->status.
  blk_mq_start_request(rq);
  struct mq_disk_cmd *cmd = cmd_of(rq);
  // The data moves here even for held and polled requests; only their completion is delayed.
  cmd->status = do_io(md, rq);
  cmd->finished_in_softirq = false;
  unsigned long flags;
  // Tested before REQ_POLLED, so a polled request is held too and disk_poll will not find it.
  if (md->b.hold) {
    local_irq_save(flags);
    list_add_tail(&cmd->link, &md->held);
    local_irq_restore(flags);
    return BLK_STS_OK;
  }
  if (rq->op_flags & REQ_POLLED) {
    local_irq_save(flags);
    list_add_tail(&cmd->link, &md->polled);
    local_irq_restore(flags);
    return BLK_STS_OK;
  }
  // disk_finish does not run on this path, so the request is counted here and its softirq_finish
  // is not written.
  if (md->b.complete_at_once) {
    md->finished++;
    blk_mq_end_request(rq, cmd->status);
    return BLK_STS_OK;
  }
  blk_mq_complete_request(rq);
  return BLK_STS_OK;
}

void disk_finish(struct request *rq) {
  struct test_mq_disk *md = test_mq_disk_of(rq->queue);
  struct mq_disk_cmd *cmd = cmd_of(rq);
  cmd->finished_in_softirq = in_serving_softirq();
  // Request structures are reused with their tags, so the log may name this one several times.
  // Searching from the end finds the latest use.
  for (unsigned int i = md->nseen; i-- > 0;) {
    if (md->seen[i].rq == rq) {
      md->seen[i].softirq_finish = cmd->finished_in_softirq;
      break;
    }
  }
  // Counted before the request ends, so whoever its end wakes already sees the new count. The
  // request must not be touched afterwards, as it may be reused.
  md->finished++;
  blk_mq_end_request(rq, cmd->status);
}

// The polled list belongs to the disk, not to a hardware queue, so polling through one queue
// completes the polled requests of all.
int disk_poll(struct hctx *h) {
  struct test_mq_disk *md = test_mq_disk_of(h->queue);
  int n = 0;
  for (;;) {
    unsigned long flags;
    local_irq_save(flags);
    struct mq_disk_cmd *cmd = list_first_entry_or_null(&md->polled, struct mq_disk_cmd, link);
    // Unlinked before completion, because the link lies inside the request, which may be reused as
    // soon as it ends.
    if (cmd) list_del_init(&cmd->link);
    local_irq_restore(flags);
    if (!cmd) break;
    blk_mq_complete_request(blk_mq_rq_from_pdu(cmd));
    n++;
  }
  return n;
}

void disk_commit(struct hctx *h) { test_mq_disk_of(h->queue)->commits++; }

bool disk_get_budget(struct request_queue *q) {
  struct test_mq_disk *md = test_mq_disk_of(q);
  if (md->b.no_get_budget) return false;
  // A refusal is not counted, so budgets_taken and budgets_put can be compared directly.
  md->budgets_taken++;
  return true;
}

void disk_put_budget(struct request_queue *q) { test_mq_disk_of(q)->budgets_put++; }

// Only counts and answers; a held request stays on its list.
int disk_timeout(struct request *rq, bool reserved) {
  struct test_mq_disk *md = test_mq_disk_of(rq->queue);
  md->timeouts++;
  return md->b.timeout_answer;
}

int disk_init_request(struct tag_set *set, struct request *rq, unsigned int hctx_index, unsigned int node) {
  auto *x = (struct set_extra *)set->driver_data;
  mq_init_request_calls++;
  // A controller with room for so many commands.
  if (x->fail_init_after && mq_init_request_calls_live >= (int)x->fail_init_after) return -ENOMEM;
  mq_init_request_calls_live++;
  INIT_LIST_HEAD(&cmd_of(rq)->link);
  return 0;
}

void disk_exit_request(struct tag_set *set, struct request *rq, unsigned int hctx_index) {
  mq_init_request_calls_live--;
}

// Gives each map a single hardware queue. An offset beyond the queues falls back to 0: offsets 0,
// 1, 2 with two hardware queues become 0, 1, 0.
int disk_map_queues(struct tag_set *set) {
  auto *x = (struct set_extra *)set->driver_data;
  for (unsigned int j = 0; j < set->nr_maps; j++) {
    set->map[j].queue_offset = x->map_offsets[j] < set->nr_hw_queues ? x->map_offsets[j] : 0;
    set->map[j].nr_queues = 1;
    blk_mq_map_queues(&set->map[j]);
  }
  return 0;
}

} // namespace

struct test_mq_disk *test_mq_disk_of(struct request_queue *q) { return (struct test_mq_disk *)q->queuedata; }

int test_mq_set_init(struct tag_set *set, const struct mq_disk_shape &shape) {
  memset(set, 0, sizeof(*set));
  auto *x = (struct set_extra *)kzalloc(sizeof(struct set_extra), GFP_KERNEL);
  if (!x) return -ENOMEM;
  x->ops.queue_rq = disk_queue_rq;
  x->ops.finish = disk_finish;
  x->ops.poll = disk_poll;
  x->ops.init_request = disk_init_request;
  x->ops.exit_request = disk_exit_request;
  // Optional operations stay null unless the shape asks for them, so the block layer sees a driver
  // that lacks them.
  if (shape.commit) x->ops.commit_rqs = disk_commit;
  if (shape.budget) {
    x->ops.get_budget = disk_get_budget;
    x->ops.put_budget = disk_put_budget;
  }
  if (shape.timeout) x->ops.timeout = disk_timeout;
  if (shape.nr_maps > 1) x->ops.map_queues = disk_map_queues;
  memcpy(x->map_offsets, shape.map_offsets, sizeof(x->map_offsets));
  x->fail_init_after = shape.fail_init_after;
  // Reset before the tag set is allocated, since that is when init_request gets called.
  mq_init_request_calls = 0;
  set->ops = &x->ops;
  set->driver_data = x;
  set->nr_hw_queues = shape.nr_hw_queues;
  set->nr_maps = shape.nr_maps;
  set->queue_depth = shape.depth;
  set->reserved_tags = shape.reserved;
  set->cmd_size = sizeof(struct mq_disk_cmd);
  set->numa_node = -1;
  set->flags = shape.flags;
  int ret = blk_mq_alloc_tag_set(set);
  if (ret) {
    kfree(x);
    // A null driver_data tells test_mq_disk_init that there is no set left to undo.
    set->driver_data = nullptr;
  }
  return ret;
}

// Freeing the set calls exit_request through the operations in driver_data, so that memory goes
// second.
void test_mq_set_exit(struct tag_set *set) {
  blk_mq_free_tag_set(set);
  kfree(set->driver_data);
  set->driver_data = nullptr;
}

// On failure it frees what it allocated and leaves the set to the caller.
int test_mq_disk_init_on(struct test_mq_disk *md, const char *name, u64 sectors, struct tag_set *set) {
  memset(md, 0, sizeof(*md));
  strscpy(md->disk.name, name, sizeof(md->disk.name));
  INIT_LIST_HEAD(&md->held);
  INIT_LIST_HEAD(&md->polled);
  // After the memset this would be 0, which names a real sector, so "none" must be set explicitly.
  md->b.error_sector = ~0ull;
  md->b.busy_status = BLK_STS_RESOURCE;
  md->sectors = sectors;
  md->set = set;
  md->data = (unsigned char *)vzalloc((unsigned long)(sectors << SECTOR_SHIFT));
  if (!md->data) return -ENOMEM;
  struct request_queue *q = blk_mq_init_queue_data(set, md);
  if (IS_ERR(q)) {
    vfree(md->data);
    return (int)PTR_ERR(q);
  }
  md->disk.queue = q;
  // Its table: the whole disk alone.
  if (disk_part_table_grow(&md->disk, 0)) {
    blk_cleanup_queue(q);
    vfree(md->data);
    return -ENOMEM;
  }
  // The slot points into md itself, so teardown frees only the table.
  md->disk.parts->slots[0] = &md->disk.whole;
  // Up to 1 MiB per request, as a small controller takes.
  blk_queue_max_hw_sectors(q, 2048);
  set_capacity(&md->disk, sectors);
  return 0;
}

int test_mq_disk_init(struct test_mq_disk *md, const char *name, u64 sectors, const struct mq_disk_shape &shape) {
  auto *set = (struct tag_set *)kzalloc(sizeof(struct tag_set), GFP_KERNEL);
  if (!set) return -ENOMEM;
  int ret = test_mq_set_init(set, shape);
  if (!ret) ret = test_mq_disk_init_on(md, name, sectors, set);
  if (ret) {
    // driver_data is still set only when the set was built and the disk then failed.
    if (set->driver_data) test_mq_set_exit(set);
    kfree(set);
    return ret;
  }
  // Must follow test_mq_disk_init_on, which zeroes md.
  md->own_set = true;
  return 0;
}

// Takes the head afresh each time, so requests held during the loop are released too. The given
// status replaces the one from the I/O.
unsigned int test_mq_release_held(struct test_mq_disk *md, blk_status_t status) {
  unsigned int n = 0;
  for (;;) {
    unsigned long flags;
    local_irq_save(flags);
    struct mq_disk_cmd *cmd = list_first_entry_or_null(&md->held, struct mq_disk_cmd, link);
    if (cmd) list_del_init(&cmd->link);
    local_irq_restore(flags);
    if (!cmd) return n;
    cmd->status = status;
    blk_mq_complete_request(blk_mq_rq_from_pdu(cmd));
    n++;
  }
}

unsigned int test_mq_held_count(struct test_mq_disk *md) {
  unsigned int n = 0;
  struct list_head *p;
  list_for_each(p, &md->held) n++;
  return n;
}

// Sleeps, so it needs process context. n is a total since the disk's start: with 5 finished and 3
// more expected, pass 8.
bool test_mq_wait_finished(struct test_mq_disk *md, unsigned int n) {
  for (int i = 0; i < 100 && md->finished < n; i++) schedule_timeout_uninterruptible(1);
  return md->finished >= n;
}

void test_mq_disk_exit(struct test_mq_disk *md) {
  // Cleared first, so that requests arriving during teardown are not parked again.
  md->b.hold = false;
  unsigned int outstanding = md->finished + test_mq_release_held(md, BLK_STS_OK);
  if (md->disk.queue->nr_hw_queues) disk_poll(md->disk.queue->queue_hw_ctx[0]);
  test_mq_wait_finished(md, outstanding);
  // The queue goes before the table, the data and the set, which its requests may still use.
  blk_cleanup_queue(md->disk.queue);
  kfree(md->disk.parts);
  vfree(md->data);
  if (md->own_set) {
    test_mq_set_exit(md->set);
    kfree(md->set);
  }
}

struct bio *test_mq_bio(struct test_mq_disk *md, unsigned int op, u64 sector, unsigned int pages) {
  struct bio *bio = bio_alloc_bioset(GFP_KERNEL, pages, pages ? &fs_bio_set : nullptr);
  if (!bio) return nullptr;
  bio->disk = &md->disk;
  bio->op_flags = op;
  bio->cursor.sector = sector;
  for (unsigned int i = 0; i < pages; i++) {
    struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO);
    if (!page) {
      // Frees the pages added so far, then the bio.
      bio_free_pages(bio);
      bio_put(bio);
      return nullptr;
    }
    __bio_add_page(bio, page, PAGE_SIZE, 0);
  }
  return bio;
}

struct bio *test_mq_bare_bio(struct test_mq_disk *md, unsigned int op, u64 sector, unsigned int bytes) {
  struct bio *bio = bio_kmalloc(GFP_KERNEL, 0);
  if (!bio) return nullptr;
  bio->disk = &md->disk;
  bio->op_flags = op;
  bio->cursor.sector = sector;
  // Without pages nothing else sets the length, so it is given by hand: 4096 makes a discard of 8
  // sectors.
  bio->cursor.bytes_left = bytes;
  return bio;
}

struct request *test_mq_request(struct test_mq_disk *md, unsigned int op) {
  struct request *rq = blk_mq_alloc_request(md->disk.queue, op, BLK_MQ_REQ_NOWAIT);
  if (!IS_ERR(rq)) rq->disk = &md->disk;
  return rq;
}

// Looks only at the log, so requests beyond its 128 records are missed and repeated tries count
// each time.
unsigned int test_mq_seen_ops(struct test_mq_disk *md, unsigned int op) {
  unsigned int n = 0;
  for (unsigned int i = 0; i < md->nseen; i++) n += op_of(md->seen[i].op_flags) == op;
  return n;
}
