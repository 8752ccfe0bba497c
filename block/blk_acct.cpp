// I/O accounting: per-partition counters of started and finished I/O and
// the busy time, counted on the partition and on its whole disk.
#include "nolvo/blk_request.h"
#include "nolvo/gendisk.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/rcupdate.h"
#include "nolvo/time.h"

unsigned int op_stat_group(unsigned int op) {
  // A secure erase counts with the writes: only plain discards have a group.
  if (op == REQ_OP_DISCARD) return 2;
  if (op == REQ_OP_FLUSH) return 3;
  return op_is_write(op) ? 1 : 0;
}

namespace {

// At most one update per tick wins the stamp; an ending I/O adds the
// ticks since the last update, a starting one a single tick.
void io_ticks_update_one(struct disk_part *part, unsigned long now, bool end) {
  unsigned long stamp = READ_ONCE(part->stats_stamp);
  if (stamp != now && cmpxchg(&part->stats_stamp, stamp, now) == stamp)
    part->stats.io_ticks += end ? now - stamp : 1;
}

void io_ticks_update(struct gendisk *disk, struct disk_part *part, unsigned long now, bool end) {
  io_ticks_update_one(part, now, end);
  if (part->number) io_ticks_update_one(&disk->whole, now, end);
}

// Both the partition and, for a real partition, its whole disk.
template <typename Fn> void both_counters(struct gendisk *disk, struct disk_part *part, Fn fn) {
  fn(&part->stats);
  if (part->number) fn(&disk->whole.stats);
}

unsigned long part_start_io_count(struct gendisk *disk, struct disk_part *part, unsigned int sectors,
                                  unsigned int op) {
  unsigned long now = jiffies;
  unsigned int g = op_stat_group(op);
  io_ticks_update(disk, part, now, false);
  both_counters(disk, part, [&](struct disk_part_stats *s) {
    s->ios[g]++;
    s->sectors[g] += sectors;
  });
  part->stats.in_flight[op_is_write(op)]++;
  return now;
}

void part_end_io_count(struct gendisk *disk, struct disk_part *part, unsigned int op, unsigned long start) {
  unsigned long now = jiffies;
  unsigned int g = op_stat_group(op);
  io_ticks_update(disk, part, now, true);
  u64 ns = (u64)jiffies_to_usecs(now - start) * 1000;
  both_counters(disk, part, [&](struct disk_part_stats *s) { s->nsecs[g] += ns; });
  part->stats.in_flight[op_is_write(op)]--;
}

} // namespace

unsigned long disk_start_io_acct(struct gendisk *disk, unsigned int sectors, unsigned int op) {
  return part_start_io_count(disk, &disk->whole, sectors, op);
}

void disk_end_io_acct(struct gendisk *disk, unsigned int op, unsigned long start_time) {
  part_end_io_count(disk, &disk->whole, op, start_time);
}

unsigned long part_start_io_acct(struct gendisk *disk, struct disk_part **part, struct bio *bio) {
  rcu_read_lock();
  *part = disk_part_for_sector(disk, bio->cursor.sector);
  rcu_read_unlock();
  return part_start_io_count(disk, *part, bio_sectors(bio), bio_op(bio));
}

void part_end_io_acct(struct disk_part *part, struct bio *bio, unsigned long start_time) {
  part_end_io_count(bio->disk, part, bio_op(bio), start_time);
  if (part->number) disk_part_put(part);
}

void request_io_start_count(struct request *rq) {
  if (!rq->disk || !(rq->rq_flags & RQF_IO_STAT)) return;
  rcu_read_lock();
  rq->part = disk_part_for_sector(rq->disk, rq->sector);
  rcu_read_unlock();
  io_ticks_update(rq->disk, rq->part, jiffies, false);
}

void request_io_done_count(struct request *rq, u64 now_ns) {
  if (!rq->part || !rq->disk || !(rq->rq_flags & RQF_IO_STAT) || (rq->rq_flags & RQF_FLUSH_SEQ)) return;
  unsigned int g = op_stat_group(req_op(rq));
  io_ticks_update(rq->disk, rq->part, jiffies, true);
  both_counters(rq->disk, rq->part, [&](struct disk_part_stats *s) {
    s->ios[g]++;
    s->nsecs[g] += now_ns - rq->start_time_ns;
  });
  if (rq->part->number) disk_part_put(rq->part);
}
