// A disk's partitions as submission and accounting read them: lookups by
// number and by sector, references, and partition names.
#include "nolvo/gendisk.h"
#include "nolvo/kernel.h"
#include "nolvo/rcupdate.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"

struct disk_part *disk_part_slot(struct gendisk *disk, int partno) {
  struct disk_part_table *table = rcu_dereference(disk->parts);
  if (!table) return partno == 0 ? &disk->whole : nullptr;
  if (partno < 0 || partno >= table->slot_count) return nullptr;
  return rcu_dereference(table->slots[partno]);
}

namespace {

bool part_holds(const struct disk_part *part, u64 sector) {
  return sector >= part->first_sector && sector - part->first_sector < part->sector_count;
}

} // namespace

struct disk_part *disk_part_for_sector(struct gendisk *disk, u64 sector) {
  struct disk_part_table *table = rcu_dereference(disk->parts);
  if (!table) return &disk->whole;
  struct disk_part *hit = rcu_dereference(table->last_hit);
  if (hit && part_holds(hit, sector)) return hit;
  for (int i = 1; i < table->slot_count; i++) {
    struct disk_part *part = rcu_dereference(table->slots[i]);
    if (part && part_holds(part, sector)) {
      rcu_assign_pointer(table->last_hit, part);
      return part;
    }
  }
  return &disk->whole;
}

// Smallest form: partitions are never torn down before partition devices exist, so a reference pins nothing.
void disk_part_get(struct disk_part *part) {}

// Smallest form: partitions are never torn down before partition devices exist, so a reference pins nothing.
void disk_part_put(struct disk_part *part) {}

const char *disk_name(const struct gendisk *disk, int partno, char *buf) {
  size_t len = strnlen(disk->name, sizeof(disk->name));
  if (!partno)
    snprintf(buf, 32, "%s", disk->name);
  else if (len && disk->name[len - 1] >= '0' && disk->name[len - 1] <= '9')
    snprintf(buf, 32, "%sp%d", disk->name, partno);
  else
    snprintf(buf, 32, "%s%d", disk->name, partno);
  return buf;
}
