// What the disk code shares inside the block layer: the start-up of the
// major table, the media-event and partition steps of a disk's life, and
// the walks behind /proc/partitions and /proc/diskstats.
#pragma once

#include "nolvo/gendisk.h"

// The I/O scheduler a new disk's queue starts with.
// The major table and the device-number map: 0 or an error.
int blk_majors_setup(void);
// The media-event state of a disk: made when it is added, polled while it
// lives, removed when it is deleted, freed at its release.
void disk_alloc_events(struct gendisk *disk);
void disk_add_events(struct gendisk *disk);
void disk_del_events(struct gendisk *disk);
void disk_release_events(struct gendisk *disk);
// The "events", "events_async" and "events_poll_msecs" files of every disk.
extern const struct sysfs_attribute_group disk_events_attr_group;
// Takes a partition out of its disk.
void disk_part_delete(struct disk_part *part);
// A disk's bad-block list as text, and a line written to it.
// The sequential walks of /proc/partitions and /proc/diskstats over the
// disks; each reader's private data is a class-device iterator.
extern const struct seq_ops partitions_seq_ops;
extern const struct seq_ops diskstats_seq_ops;
