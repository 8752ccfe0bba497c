// A disk's partitions: the table and its growth, lookups by number and by
// sector, walks, references, and partition names.
#include "nolvo/gendisk.h"
#include "nolvo/errno.h"
#include "nolvo/kernel.h"
#include "nolvo/slab.h"
#include "nolvo/rcupdate.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"

struct disk_part *disk_part_slot(struct gendisk *disk, int partno) {
  struct disk_part_table *table = rcu_dereference(disk->parts);
  if (partno < 0 || partno >= table->slot_count) return nullptr;
  return rcu_dereference(table->slots[partno]);
}

namespace {

bool part_holds(const struct disk_part *part, u64 sector) {
  return sector >= part->first_sector && sector - part->first_sector < part->sector_count;
}

// A reference on a partition for I/O, unless its teardown already began
// (its counter was killed: deleted, though I/O begun before may still hold
// it and last_hit may still point at it); the whole disk needs none.
bool part_tryget(struct disk_part *part) {
  return !part->number || percpu_ref_tryget_live(&part->users);
}

} // namespace

struct disk_part *disk_part_for_sector(struct gendisk *disk, u64 sector) {
  struct disk_part_table *table = rcu_dereference(disk->parts);
  struct disk_part *hit = rcu_dereference(table->last_hit);
  if (hit && part_holds(hit, sector) && part_tryget(hit)) return hit;
  for (int i = 1; i < table->slot_count; i++) {
    struct disk_part *part = rcu_dereference(table->slots[i]);
    if (part && part_holds(part, sector)) {
      // A partition being torn down leaves its sectors to the whole disk.
      if (!part_tryget(part)) break;
      rcu_assign_pointer(table->last_hit, part);
      return part;
    }
  }
  return &disk->whole;
}

// The reference disk_part_for_sector took; the whole disk has none.
void disk_part_put(struct disk_part *part) {
  if (part->number) percpu_ref_put(&part->users);
}

bool disk_has_partitions(struct gendisk *disk) {
  bool ret = false;
  rcu_read_lock();
  struct disk_part_table *table = rcu_dereference(disk->parts);
  for (int i = 1; table && i < table->slot_count; i++) {
    if (rcu_dereference(table->slots[i])) {
      ret = true;
      break;
    }
  }
  rcu_read_unlock();
  return ret;
}

namespace {

void table_free_rcu(struct rcu_entry *head) { kfree(container_of(head, struct disk_part_table, rcu_head)); }

} // namespace

int disk_part_table_grow(struct gendisk *disk, int partno) {
  struct disk_part_table *old = disk->parts;
  // Counted wide: the number comes from user space (BLKPG) and may be INT_MAX.
  long long target = (long long)partno + 1;
  if (target < 0) return -EINVAL;
  // Without extended numbers the minors bound the table; no minors, no bound.
  int limit = disk_max_parts(disk);
  if (limit && target > limit) return -EINVAL;
  // A table no allocation can hold (an unbounded disk) is a failed allocation.
  if (target > ((size_t)-1 - sizeof(struct disk_part_table)) / sizeof(struct disk_part *)) return -ENOMEM;
  if (old && old->slot_count >= target) return 0;
  auto *table = (struct disk_part_table *)kzalloc(
      sizeof(struct disk_part_table) + (size_t)target * sizeof(struct disk_part *), GFP_KERNEL);
  if (!table) return -ENOMEM;
  table->slot_count = (int)target;
  for (int i = 0; old && i < old->slot_count; i++) table->slots[i] = old->slots[i];
  rcu_assign_pointer(disk->parts, table);
  if (old) {
    rcu_assign_pointer(old->last_hit, nullptr);
    call_rcu(&old->rcu_head, table_free_rcu);
  }
  return 0;
}

// ---- walks ----------------------------------------------------------------------------------------------

namespace {

constexpr int PITER_FROM_PART0 = DISK_PITER_INCL_PART0 | DISK_PITER_INCL_EMPTY_PART0;

} // namespace

void disk_part_iter_init(struct disk_part_iter *piter, struct gendisk *disk, int flags) {
  piter->disk = disk;
  piter->current = nullptr;
  piter->flags = flags;
  rcu_read_lock();
  struct disk_part_table *table = rcu_dereference(disk->parts);
  if (flags & DISK_PITER_REVERSE)
    piter->next_slot = table->slot_count - 1;
  else if (flags & PITER_FROM_PART0)
    piter->next_slot = 0;
  else
    piter->next_slot = 1;
  rcu_read_unlock();
}

struct disk_part *disk_part_iter_next(struct disk_part_iter *piter) {
  disk_part_iter_exit(piter);
  rcu_read_lock();
  struct disk_part_table *table = rcu_dereference(piter->disk->parts);
  int inc, end;
  if (piter->flags & DISK_PITER_REVERSE) {
    inc = -1;
    end = (piter->flags & PITER_FROM_PART0) ? -1 : 0;
  } else {
    inc = 1;
    end = table->slot_count;
  }
  for (; inc > 0 ? piter->next_slot < end : piter->next_slot > end; piter->next_slot += inc) {
    struct disk_part *part = rcu_dereference(table->slots[piter->next_slot]);
    if (!part) continue;
    bool empty_ok = (piter->flags & DISK_PITER_INCL_EMPTY) ||
                    ((piter->flags & DISK_PITER_INCL_EMPTY_PART0) && piter->next_slot == 0);
    if (!part->sector_count && !empty_ok) continue;
    get_device(&part->dev);
    piter->current = part;
    piter->next_slot += inc;
    break;
  }
  rcu_read_unlock();
  return piter->current;
}

void disk_part_iter_exit(struct disk_part_iter *piter) {
  if (piter->current) put_device(&piter->current->dev);
  piter->current = nullptr;
}

const char *disk_name_format(const struct gendisk *disk, int partno, char *buf) {
  size_t len = strnlen(disk->name, sizeof(disk->name));
  if (!partno)
    snprintf(buf, 32, "%s", disk->name);
  else if (len && disk->name[len - 1] >= '0' && disk->name[len - 1] <= '9')
    snprintf(buf, 32, "%sp%d", disk->name, partno);
  else
    snprintf(buf, 32, "%s%d", disk->name, partno);
  return buf;
}
