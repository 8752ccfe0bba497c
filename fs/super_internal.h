// What the superblock code shares between its files, and the services of
// later parts it calls.
#pragma once

#include "nolvo/fs.h"

// Every instance, in creation order.
extern struct list_head super_blocks;
// Linked in its type's list: not yet shut down.
bool super_alive(const struct super_block *sb);
// fn on every alive instance, holding a passive reference and s_umount
// (for writing with excl); with excl, fn answers true when it released
// s_umount itself.
void super_walk_all(bool excl, bool (*fn)(struct super_block *, void *), void *arg);

// Queues fn on the system workqueue with a work item allocated without sleeping (nothing when that fails);
// fn frees the item.
struct work_item;
void super_queue_emergency_work(void (*fn)(struct work_item *));
// Writeback: waits until no inode of any instance is switching writeback records.
void writeback_switches_wait(void);
// Notification: drops the marks on the instance's inodes.
void fsnotify_sb_delete(struct super_block *sb);
// Filesystem pins: kills the objects pinned on a list.
void group_pins_kill(struct hlist_head *pins);
