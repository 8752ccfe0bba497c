// What the terminal-layer suites share: a loopback driver, files bound
// to a tty without a node, byte transfers through the file tables, and
// kernel test tasks moved into process groups and sessions of their own.
#pragma once

#include "nolvo/kernel.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/sched/task.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/tty.h"
#include "nolvo/uio.h"
#include "../tty_internal.h"

namespace tty_test {

// The loopback driver's line state: its port, what its write was
// given, its carrier and its modem lines.
struct loop_state {
  struct tty_port port;
  unsigned char out[8192];
  unsigned int out_len;
  unsigned int writes;
  bool carrier;
  int dtr;        // last dtr_rts call: 1 raised, 0 lowered, -1 none
  int hangups, closes;
  bool loop;      // the write feeds the line's own input
};

inline struct loop_state loop_lines[4];

// The write echoes what it is given into its own flip buffer.
inline int loop_write(struct tty *tty, const unsigned char *buf, int count) {
  struct loop_state *s = &loop_lines[tty->index & 3];
  for (int i = 0; i < count && s->out_len < sizeof(s->out); i++) s->out[s->out_len++] = buf[i];
  s->writes++;
  if (!s->loop) return count;
  int n = tty_insert_flip_string(&s->port, buf, (size_t)count);
  tty_flip_buffer_push(&s->port);
  return n;
}
inline unsigned int loop_write_room(struct tty *tty) { return tty_buffer_space_avail(tty->port); }
inline int loop_open(struct tty *tty, struct file *file) { return tty_port_open(tty->port, tty, file); }
inline void loop_close(struct tty *tty, struct file *file) {
  loop_lines[tty->index & 3].closes++;
  tty_port_close(tty->port, tty, file);
}
inline void loop_hangup(struct tty *tty) {
  loop_lines[tty->index & 3].hangups++;
  tty_port_hangup(tty->port);
}

inline const struct tty_driver_ops loop_ops = {
    .open = loop_open,
    .close = loop_close,
    .write = loop_write,
    .write_room = loop_write_room,
    .hangup = loop_hangup,
};

inline int loop_carrier(struct tty_port *port) { return container_of(port, struct loop_state, port)->carrier; }
inline void loop_dtr_rts(struct tty_port *port, int raise) { container_of(port, struct loop_state, port)->dtr = raise; }
inline const struct tty_port_ops loop_port_ops = {.carrier_raised = loop_carrier, .dtr_rts = loop_dtr_rts};

// A registered loopback driver of `lines` lines named "prefix0"...
inline struct tty_driver *loop_driver(const char *prefix, unsigned int lines, unsigned long flags = 0) {
  struct tty_driver *d = tty_alloc_driver(lines, flags);
  if (IS_ERR(d)) return d;
  d->driver_name = "loopback";
  d->name = prefix;
  d->type = TTY_DRIVER_TYPE_SERIAL;
  d->init_termios = tty_std_termios;
  tty_set_operations(d, &loop_ops);
  for (unsigned int i = 0; i < lines && i < 4; i++) {
    struct loop_state *st = &loop_lines[i];
    memset(st, 0, sizeof(*st));
    tty_port_init(&st->port);
    st->port.ops = &loop_port_ops;
    st->carrier = true;
    st->loop = true;
    st->dtr = -1;
    if (!(flags & TTY_DRIVER_DYNAMIC_ALLOC)) tty_port_link_device(&st->port, d, i);
  }
  int err = tty_register_driver(d);
  if (err) {
    tty_driver_kref_put(d);
    return (struct tty_driver *)ERR_PTR(err);
  }
  return d;
}

inline void loop_driver_done(struct tty_driver *d) {
  unsigned int lines = d->num;
  tty_unregister_driver(d);
  tty_driver_kref_put(d);
  for (unsigned int i = 0; i < lines && i < 4; i++) tty_port_destroy(&loop_lines[i].port);
}

// A file bound to the tty without a node (as an open would bind it).  The
// test holds its one reference for good: a reference taken and dropped by
// the code under test (the console redirection) never frees it.
struct tty_file {
  struct file file;
  struct inode inode;
  void bind(struct tty *tty, const struct file_ops *ops, unsigned int flags = O_RDWR) {
    memset(&file, 0, sizeof(file));
    memset(&inode, 0, sizeof(inode));
    inode.i_rdev = tty_devnum(tty);
    file.f_inode = &inode;
    file.f_op = ops;
    file.f_flags = flags;
    file.f_mode = FM_READ | FM_WRITE;
    atomic_set(&file.f_count, 1);
    file.private_data = kzalloc(sizeof(struct tty_file_link), GFP_KERNEL);
    tty_add_file(tty, &file);
  }
  void unbind() {
    if (file.private_data) tty_del_file(&file);
  }
  ssize_t read(void *buf, size_t len) {
    struct kvec v = {buf, len};
    struct iov_iter it;
    iov_iter_kvec(&it, READ, &v, 1, len);
    struct kiocb k = {};
    k.ki_file = &file;
    return file.f_op->read_iter ? file.f_op->read_iter(&k, &it) : -EINVAL;
  }
  ssize_t write(const void *buf, size_t len) {
    struct kvec v = {(void *)buf, len};
    struct iov_iter it;
    iov_iter_kvec(&it, WRITE, &v, 1, len);
    struct kiocb k = {};
    k.ki_file = &file;
    return file.f_op->write_iter ? file.f_op->write_iter(&k, &it) : -EINVAL;
  }
  unsigned int poll() { return file.f_op->poll(&file, nullptr); }
  // Opens the device number as an open of its node would.
  int open(dev_t devt, unsigned int flags = O_RDWR) {
    memset(&file, 0, sizeof(file));
    memset(&inode, 0, sizeof(inode));
    inode.i_rdev = devt;
    file.f_inode = &inode;
    file.f_op = devt == ((dev_t)TTYAUX_MAJOR << 20 | 1) ? &console_fops : &tty_fops;
    file.f_flags = flags;
    file.f_mode = FM_READ | FM_WRITE;
    atomic_set(&file.f_count, 1);
    return file.f_op->open(&inode, &file);
  }
  int release() { return file.f_op->release(&inode, &file); }
};

// Moves the calling process into a process group of its own; with
// `session`, into a session of its own that it leads.
inline void join_own_group(bool session) {
  unsigned long flags = arch_local_irq_save();
  struct pid *own = task_pid_ptr(current_task, PIDTYPE_TGID);
  if (session) {
    pid_change_task(current_task, PIDTYPE_SID, own);
    current_task->signal_group_ref->session_leader = true;
  }
  pid_change_task(current_task, PIDTYPE_PGID, own);
  arch_local_irq_restore(flags);
}

// The text of a sequence over a buffer, as a read of its file would give.
inline void seq_text(const struct seq_ops *op, char *out, size_t size) {
  static struct seq_file m;
  memset(&m, 0, sizeof(m));
  m.buf = out;
  m.size = (u32)size;
  loff_t pos = 0;
  void *v = op->start(&m, &pos);
  while (v && !IS_ERR(v)) {
    op->show(&m, v);
    v = op->next(&m, v, &pos);
  }
  op->stop(&m, v);
  out[m.count < size ? m.count : size - 1] = 0;
}

inline bool process_signal_pending(struct task_struct *t, int sig) {
  return (t->signal_group_ref->process_pending.signal >> (sig - 1)) & 1;
}

} // namespace tty_test
