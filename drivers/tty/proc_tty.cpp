// /proc/tty: the listing of terminal drivers ("tty/drivers") and each
// driver's own file under "tty/driver".
#include "nolvo/tty.h"
#include "nolvo/init.h"
#include "nolvo/kdev_t.h"
#include "nolvo/proc_fs.h"
#include "nolvo/seq_file.h"
#include "tty_internal.h"

static struct proc_dir_entry *proc_tty_driver_dir;

void proc_tty_add_driver_file(struct tty_driver *driver) {
  if (!driver->driver_name || driver->proc_entry || !driver->ops || !driver->ops->proc_show) return;
  driver->proc_entry =
      proc_create_single_data(driver->driver_name, 0, proc_tty_driver_dir, driver->ops->proc_show, driver);
}

void proc_tty_remove_driver_file(struct tty_driver *driver) {
  struct proc_dir_entry *ent = driver->proc_entry;
  if (!ent) return;
  remove_proc_entry(ent->name, proc_tty_driver_dir);
  driver->proc_entry = nullptr;
}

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

// The /proc/tty entries, made when /proc is set up.
void __init proc_tty_init(void) {
  if (!proc_mkdir("tty", nullptr)) return;
  proc_mkdir("tty/ldisc", nullptr);
  // Only the owner may list the per-driver files.
  proc_tty_driver_dir = proc_mkdir_mode("tty/driver", 0500, nullptr);
  proc_create_seq_private("tty/ldiscs", 0, nullptr, &tty_ldiscs_seq_ops, 0, nullptr);
  proc_create_seq_private("tty/drivers", 0, nullptr, &tty_drivers_seq_ops, 0, nullptr);
}
