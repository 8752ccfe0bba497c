// The console registry: the list of registered consoles, the table of
// consoles asked for ("console=" words and platform defaults), which console
// is enabled and which one is preferred, and the hand-over from the early
// boot consoles to the first real one.
#define pr_fmt(fmt) "printk: " fmt

#include "nolvo/kernel.h"
#include "nolvo/console.h"
#include "nolvo/cpuhotplug.h"
#include "nolvo/ctype.h"
#include "nolvo/export.h"
#include "nolvo/init.h"
#include "nolvo/kstrtox.h"
#include "nolvo/setup.h"
#include "nolvo/spinlock.h"
#include "nolvo/tty.h"
#include "printk_internal.h"

struct console *console_drivers;
int console_set_on_cmdline;
EXPORT_SYMBOL(console_drivers);
EXPORT_SYMBOL(console_set_on_cmdline);
bool keep_bootcon;

struct preferred_console preferred_console_table[PREFERRED_CONSOLE_MAX];
int console_preferred_index = -1;
bool console_preferred_found;

namespace {

constexpr unsigned int preferred_console_max = PREFERRED_CONSOLE_MAX;

bool console_listed(const struct console *con) {
  for (const struct console *c = console_drivers; c; c = c->next)
    if (c == con) return true;
  return false;
}

// Enables the console when a table entry of the pass (user-specified or
// platform) asks for it.  0, -ENOENT when nothing matched, or the error of
// the console's setup.
int console_try_enable(struct console *con, bool user_specified) {
  for (unsigned int i = 0; i < preferred_console_max && preferred_console_table[i].name[0]; i++) {
    preferred_console *c = &preferred_console_table[i];
    if (c->user_specified != user_specified) continue;
    if (!con->match || con->match(con, c->name, c->index, c->options) != 0) {
      if (strcmp(c->name, con->name)) continue;
      if (con->index >= 0) {
        if (con->index != c->index) continue;
      } else {
        con->index = (short)c->index;
      }
      if (con->setup) {
        int err = con->setup(con, c->options);
        if (err) return err;
      }
    }
    con->flags |= CON_ENABLED;
    if ((int)i == console_preferred_index) {
      con->flags |= CON_CONSDEV;
      console_preferred_found = true;
    }
    return 0;
  }
  // A console enabled by default is kept in the platform pass.
  if ((con->flags & CON_ENABLED) && !user_specified) return 0;
  return -ENOENT;
}

} // namespace

int preferred_console_add(const char *name, int index, char *options, bool user_specified) {
  unsigned int i;
  for (i = 0; i < preferred_console_max && preferred_console_table[i].name[0]; i++) {
    preferred_console *c = &preferred_console_table[i];
    if (!strcmp(c->name, name) && c->index == index) {
      if (user_specified) c->user_specified = true;
      console_preferred_index = (int)i;
      return 0;
    }
  }
  if (i == preferred_console_max) return -E2BIG;
  preferred_console *c = &preferred_console_table[i];
  console_preferred_index = (int)i;
  strscpy(c->name, name, sizeof(c->name));
  c->options = options;
  c->user_specified = user_specified;
  c->index = index;
  return 0;
}

int preferred_console_add_default(const char *name, int index, char *options) {
  return preferred_console_add(name, index, options, false);
}

// "console=": name and index of a wanted console, with its options after
// the first comma.  A leading digit means a serial port ("1" is ttyS1).
int __init console_option_setup(char *str) {
  if (!*str || !strcmp(str, "null")) {
    preferred_console_add("ttynull", 0, nullptr, true);
    return 1;
  }
  char buf[20];
  if (isdigit((unsigned char)str[0])) {
    memcpy(buf, "ttyS", 4);
    strscpy(buf + 4, str, sizeof(buf) - 4);
  } else {
    strscpy(buf, str, sizeof(buf));
  }
  char *options = strchr(str, ',');
  if (options) *options++ = '\0';

  char *s = buf;
  while (*s && !isdigit((unsigned char)*s) && *s != ',') s++;
  int index = (int)simple_strtoul(s, nullptr, 10);
  *s = '\0';

  preferred_console_add(buf, index, options, true);
  console_set_on_cmdline = 1;
  return 1;
}
__setup("console=", console_option_setup);

int __init keep_bootcon_setup(char *) {
  keep_bootcon = true;
  pr_info("debug: skip boot console de-registration.\n");
  return 0;
}
early_param("keep_bootcon", keep_bootcon_setup);

void register_console(struct console *con) {
  if (console_listed(con)) {
    WARN(1, "console '%s%d' already registered\n", con->name, con->index);
    return;
  }
  if (con->flags & CON_BOOT) {
    for (struct console *c = console_drivers; c; c = c->next) {
      if (!(c->flags & CON_BOOT)) {
        pr_info("Too late to register bootconsole %s%d\n", con->name, con->index);
        return;
      }
    }
  }
  struct console *bcon =
      (console_drivers && (console_drivers->flags & CON_BOOT)) ? console_drivers : nullptr;

  // With nothing asked for anywhere, the first console to come is the console.
  if (!console_drivers || bcon || !console_preferred_found) {
    console_preferred_found = console_preferred_index >= 0;
    if (!console_preferred_found) {
      if (con->index < 0) con->index = 0;
      if (!con->setup || con->setup(con, nullptr) == 0) {
        con->flags |= CON_ENABLED;
        if (con->device) {
          con->flags |= CON_CONSDEV;
          console_preferred_found = true;
        }
      }
    }
  }

  int err = console_try_enable(con, true);
  if (err == -ENOENT) err = console_try_enable(con, false);
  if (err || (con->flags & CON_BRL)) return;

  // The boot console showed the log already: the console that replaces it
  // starts with the next record.
  if (bcon && (con->flags & (CON_CONSDEV | CON_BOOT)) == CON_CONSDEV) con->flags &= ~CON_PRINTBUFFER;

  console_lock();
  if ((con->flags & CON_CONSDEV) || !console_drivers) {
    con->next = console_drivers;
    if (con->next) con->next->flags &= ~CON_CONSDEV;
    con->flags |= CON_CONSDEV;
    console_drivers = con;
  } else {
    con->next = console_drivers->next;
    console_drivers->next = con;
  }
  if (con->flags & CON_EXTENDED) console_ext_count++;

  if (con->flags & CON_PRINTBUFFER) {
    // The whole stored log goes to this console alone, from where the
    // syslog reader stands up to the record the others got to.
    unsigned long flags;
    local_irq_save(flags);
    console_replay_target = con;
    console_replay_stop = console_next_seq;
    console_next_seq = syslog_next_seq;
    local_irq_restore(flags);
  }
  console_unlock();
  console_sysfs_notify_active();
  pr_info("%sconsole [%s%d] enabled\n", (con->flags & CON_BOOT) ? "boot" : "", con->name,
          con->index);

  if (bcon && (con->flags & (CON_CONSDEV | CON_BOOT)) == CON_CONSDEV && !keep_bootcon) {
    for (;;) {
      struct console *c = console_drivers;
      while (c && !(c->flags & CON_BOOT)) c = c->next;
      if (!c) break;
      unregister_console(c);
    }
  }
}

EXPORT_SYMBOL(register_console);

int unregister_console(struct console *con) {
  pr_info("%sconsole [%s%d] disabled\n", (con->flags & CON_BOOT) ? "boot" : "", con->name,
          con->index);
  console_lock();
  struct console **link = &console_drivers;
  while (*link && *link != con) link = &(*link)->next;
  if (!*link) {
    con->flags &= ~CON_ENABLED;
    console_unlock();
    return -ENODEV;
  }
  *link = con->next;
  con->next = nullptr;
  if (con->flags & CON_EXTENDED) console_ext_count--;
  if (console_drivers && (con->flags & CON_CONSDEV)) console_drivers->flags |= CON_CONSDEV;
  // A console that goes away while the log is replayed to it ends the replay.
  if (console_replay_target == con) console_replay_target = nullptr;
  con->flags &= ~CON_ENABLED;
  console_unlock();
  console_sysfs_notify_active();
  return con->exit ? con->exit(con) : 0;
}

EXPORT_SYMBOL(unregister_console);

struct tty_driver *console_tty_driver_lookup(int *index) {
  struct tty_driver *driver = nullptr;
  console_lock();
  for (struct console *c = console_drivers; c && !driver; c = c->next)
    if (c->device) driver = c->device(c, index);
  console_unlock();
  return driver;
}

// Boot consoles that live in start-up memory cannot outlive it.
extern "C" char __init_begin[], __init_end[];

static bool in_init_memory(const void *p) {
  return (const char *)p >= __init_begin && (const char *)p < __init_end;
}

static int __init console_late_check(void) {
  for (;;) {
    struct console *c = console_drivers;
    for (; c; c = c->next) {
      if (!(c->flags & CON_BOOT)) continue;
      if (in_init_memory(c) || in_init_memory((const void *)c->write) ||
          in_init_memory((const void *)c->read) || in_init_memory((const void *)c->device) ||
          in_init_memory((const void *)c->unblank) || in_init_memory(c->data))
        break;
    }
    if (!c) break;
    pr_warn("bootconsole [%s%d] uses init memory and must be disabled even before the real one is ready\n",
            c->name, c->index);
    unregister_console(c);
  }
  // A processor that dies or comes online flushes what the consoles owe.
  int ret = __cpuhp_setup_state(CPUHP_PRINTK_DEAD, "printk:dead", false, nullptr, console_cpu_state_change, false);
  WARN_ON(ret < 0);
  ret = __cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "printk:online", false, console_cpu_state_change, nullptr, false);
  WARN_ON(ret < 0);
  return 0;
}
late_initcall(console_late_check);
