// Filesystem pins: kill loops run by a mount's release and by a
// superblock's switch to read-only, until each list is empty.
#include "nolvo/fs_pin.h"

#include "nolvo/fs.h"
#include "nolvo/mount.h"
#include "nolvo/rcupdate.h"
#include "nolvo/sched.h"
#include "nolvo/spinlock.h"

// Links pins to a mount and its superblock, and kills them from either side. The field done
// carries the state: 0 is idle, -1 means a kill has started, and 1 means pin_remove has unlinked
// the pin. Both loops rely on the kill callback leading to pin_remove, because they end only when
// their list is empty.
void pin_insert(struct fs_pin *pin, struct mount *mnt) {
  hlist_add_head(&pin->s_link, &mnt->mnt_sb->s_pin_list);
  hlist_add_head(&pin->m_link, &mnt->mnt_pins);
}

void pin_remove(struct fs_pin *pin) {
  hlist_del_init(&pin->m_link);
  hlist_del_init(&pin->s_link);
  unsigned long flags = arch_local_irq_save();
  // Set after both unlinks, so a woken waiter no longer finds this pin on its list.
  pin->done = 1;
  arch_local_irq_restore(flags);
  wake_up_all(&pin->wait);
}

void pin_kill(struct fs_pin *pin) {
  if (!pin) return;
  unsigned long flags = arch_local_irq_save();
  // With interrupts off, reading done and claiming the pin with -1 are one step, so kill is called
  // once.
  int done = pin->done;
  if (done == 0) {
    pin->done = -1;
    arch_local_irq_restore(flags);
    pin->kill(pin);
    return;
  }
  arch_local_irq_restore(flags);
  if (done > 0) return;
  // Someone else is killing it: wait until that kill removes it.
  struct wait_entry wait;
  init_wait_entry(&wait, 0);
  while (true) {
    // Queued before done is tested, so a wake-up between the test and schedule is not lost.
    prepare_to_wait(&pin->wait, &wait, TASK_UNINTERRUPTIBLE);
    if (READ_ONCE(pin->done) > 0) break;
    schedule();
    if (list_empty(&wait.link) || READ_ONCE(pin->done) > 0) break;
  }
  finish_wait(&pin->wait, &wait);
}

static struct fs_pin *first_pin(struct hlist_head *head, bool mount_list) {
  struct hlist_node *n = READ_ONCE(head->first);
  if (!n) return nullptr;
  // The pin sits on two lists through different links, so the flag must match the list or the
  // computed address is wrong.
  return mount_list ? hlist_entry(n, struct fs_pin, m_link) : hlist_entry(n, struct fs_pin, s_link);
}

void mount_pins_kill(struct mount *mnt) {
  // Starts again from the head each time, as pin_kill may sleep while the list changes.
  while (true) {
    rcu_read_lock();
    struct fs_pin *pin = first_pin(&mnt->mnt_pins, true);
    if (!pin) {
      rcu_read_unlock();
      return;
    }
    rcu_read_unlock();
    pin_kill(pin);
  }
}

void group_pins_kill(struct hlist_head *pins) {
  while (true) {
    rcu_read_lock();
    struct fs_pin *pin = first_pin(pins, false);
    if (!pin) {
      rcu_read_unlock();
      return;
    }
    rcu_read_unlock();
    pin_kill(pin);
  }
}
