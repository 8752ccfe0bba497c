// Filesystem pins: an object that depends on a mount (and its superblock)
// and is told, through its kill callback, to let go before the mount is
// released or the superblock becomes read-only.
#pragma once

#include "nolvo/list.h"
#include "nolvo/wait.h"

struct mount;

struct fs_pin {
  struct wait_queue_head wait;
  int done;                   // 0 idle, -1 kill running, 1 removed
  struct hlist_node s_link;   // in the superblock's s_pin_list
  struct hlist_node m_link;   // in the mount's mnt_pins
  void (*kill)(struct fs_pin *pin);  // must end with pin_remove
};

static inline void init_fs_pin(struct fs_pin *pin, void (*kill)(struct fs_pin *)) {
  init_waitqueue_head(&pin->wait);
  pin->done = 0;
  INIT_HLIST_NODE(&pin->s_link);
  INIT_HLIST_NODE(&pin->m_link);
  pin->kill = kill;
}

void pin_insert(struct fs_pin *pin, struct mount *mnt);
void pin_remove(struct fs_pin *pin);
void pin_kill(struct fs_pin *pin);
void mount_pins_kill(struct mount *mnt);
void group_pins_kill(struct hlist_head *pins);
