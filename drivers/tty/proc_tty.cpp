// /proc/tty: the listing of terminal drivers ("tty/drivers") and each
// driver's own file under "tty/driver".
#include "nolvo/tty.h"
#include "nolvo/kdev_t.h"
#include "nolvo/seq_file.h"
#include "tty_internal.h"

// Smallest form: /proc has no entry registry yet, so no per-driver file is made.
void proc_tty_add_driver_file(struct tty_driver *driver) {}

void proc_tty_remove_driver_file(struct tty_driver *driver) { driver->proc_entry = nullptr; }

static void show_tty_range(struct seq_file *m, struct tty_driver *p, dev_t from, unsigned int count) {
  seq_printf(m, "%-20s ", p->driver_name ? p->driver_name : "unknown");
  seq_printf(m, "/dev/%-8s ", p->name);
  if (p->num < 2)
    seq_printf(m, "%3d %7d ", MAJOR(from), MINOR(from));
  else
    seq_printf(m, "%3d %d-%d ", MAJOR(from), MINOR(from), MINOR(from) + count - 1);
  switch (p->type) {
  case TTY_DRIVER_TYPE_SYSTEM:
    seq_puts(m, "system");
    if (p->subtype == 1) seq_puts(m, ":/dev/tty");
    else if (p->subtype == 2) seq_puts(m, ":vtmaster");
    else if (p->subtype == 3) seq_puts(m, ":console");
    break;
  case TTY_DRIVER_TYPE_CONSOLE: seq_puts(m, "console"); break;
  case TTY_DRIVER_TYPE_SERIAL: seq_puts(m, "serial"); break;
  case TTY_DRIVER_TYPE_PTY:
    if (p->subtype == PTY_TYPE_MASTER) seq_puts(m, "pty:master");
    else if (p->subtype == PTY_TYPE_SLAVE) seq_puts(m, "pty:slave");
    else seq_puts(m, "pty");
    break;
  default: seq_printf(m, "type:%d.%d", p->type, p->subtype);
  }
  seq_putc(m, '\n');
}

static int show_tty_driver(struct seq_file *m, void *v) {
  struct tty_driver *p = list_entry((struct list_head *)v, struct tty_driver, tty_drivers);
  dev_t from = MKDEV((unsigned int)p->major, (unsigned int)p->minor_start);
  dev_t to = from + p->num;
  if (&p->tty_drivers == tty_drivers.next) {
    // The system devices come first.
    static const struct {
      const char *path, *name;
      int major, minor;
      const char *type;
    } fixed[] = {
        {"/dev/tty", "tty", 5, 0, "system:/dev/tty\n"},
        {"/dev/console", "console", 5, 1, "system:console\n"},
        {"/dev/ptmx", "ptmx", 5, 2, "system\n"},
        {"/dev/vc/0", "vc/0", 4, 0, "system:vtmaster\n"},
    };
    for (const auto &f : fixed) {
      seq_printf(m, "%-20s /dev/%-8s ", f.path, f.name);
      seq_printf(m, "%3d %7d ", f.major, f.minor);
      seq_puts(m, f.type);
    }
  }
  // One line per major the range crosses.
  while (MAJOR(from) < MAJOR(to)) {
    dev_t next = MKDEV(MAJOR(from) + 1, 0);
    show_tty_range(m, p, from, next - from);
    from = next;
  }
  if (from != to) show_tty_range(m, p, from, to - from);
  return 0;
}

static void *proc_tty_drivers_start(struct seq_file *m, loff_t *pos) {
  mutex_lock(&tty_mutex);
  return seq_list_start(&tty_drivers, *pos);
}

static void *proc_tty_drivers_next(struct seq_file *m, void *v, loff_t *pos) {
  return seq_list_next(v, &tty_drivers, pos);
}

static void proc_tty_drivers_stop(struct seq_file *m, void *v) { mutex_unlock(&tty_mutex); }

const struct seq_ops tty_drivers_seq_ops = {
    .start = proc_tty_drivers_start,
    .stop = proc_tty_drivers_stop,
    .next = proc_tty_drivers_next,
    .show = show_tty_driver,
};
