// What the files of the terminal layer share among themselves.
#pragma once

#include "nolvo/tty.h"

struct device_class;
struct file_ops;

extern struct list_head tty_drivers;   // registered drivers, newest first; under tty_mutex
extern struct device_class *tty_class;
extern const struct file_ops tty_fops;
extern const struct file_ops console_fops;
extern const struct file_ops hung_up_tty_fops;

// The line name of a driver's index: the node name of its device.
void tty_line_name(const struct tty_driver *driver, int index, char *p, size_t size);
// The name a tty record of the index carries.
void tty_record_name(const struct tty_driver *driver, int index, char *p, size_t size);

// Reports a missing tty or a bad magic for `routine`: non-zero then.
int tty_paranoia_check(struct tty *tty, struct inode *inode, const char *routine);
// Puts a file on the tty's notification list (on) or takes it off, with the owner rule of the fasync slot.
int __tty_fasync(int fd, struct file *file, int on);

struct tty *alloc_tty_struct(struct tty_driver *driver, int idx);
void free_tty_struct(struct tty *tty);
void tty_add_file(struct tty *tty, struct file *file);
void tty_del_file(struct file *file);

// /proc/tty.
void proc_tty_add_driver_file(struct tty_driver *driver);
void proc_tty_remove_driver_file(struct tty_driver *driver);

#include "nolvo/file.h"
// The file's tty, or null.
static inline struct tty *file_tty(struct file *file) {
  auto *link = (struct tty_file_link *)file->private_data;
  return link ? link->tty : nullptr;
}

// Job control inside the core.
void tty_open_proc_set_tty(struct file *file, struct tty *tty);
void proc_clear_tty(struct task_struct *p);
void session_clear_tty(struct pid *session);
int tty_signal_session_leader(struct tty *tty, int exit_session);

struct seq_ops;
extern const struct seq_ops tty_drivers_seq_ops;   // "tty/drivers"

// Line disciplines inside the core.
struct line_discipline_ops *ldisc_ops_get(int disc);
struct tty_ldisc *ldisc_instance_get(struct tty *tty, int disc);
void ldisc_instance_put(struct tty_ldisc *ld);
int ldisc_exclusive_lock(struct tty *tty, long timeout);
void ldisc_exclusive_unlock(struct tty *tty);
int ldisc_reinstall(struct tty *tty, int disc);
void ldisc_on_hangup(struct tty *tty, bool reinit);
int ldisc_open_pair(struct tty *tty, struct tty *o_tty);
int ldisc_initial(struct tty *tty);
void ldisc_final(struct tty *tty);
extern const struct seq_ops tty_ldiscs_seq_ops;   // "tty/ldiscs"
extern struct sysctl_table tty_table[];           // "dev/tty"

// Open, release and hangup.
// The ioctl dispatcher of every tty file, and the secure-attention work.
long tty_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
void do_sak_work(struct work_item *work);
void tty_sak_kill(struct tty *tty);
extern spinlock_t redirect_lock;
extern struct file *redirect_file;
int tty_open(struct inode *inode, struct file *filp);
int tty_release(struct inode *inode, struct file *filp);
struct tty *tty_init_dev(struct tty_driver *driver, int idx);
// A second tty of a pair, created inside the first one's install, with its
// discipline and hangup work set up: null when out of memory.
struct tty *tty_alloc_linked(struct tty_driver *driver, int idx);
