// Kernel messages to the registered consoles.  This is the thin early form:
// messages are formatted, stripped of their level header and written to every
// enabled console; until the first console registers they are kept in a
// small buffer that a registering console with CON_PRINTBUFFER replays.
#include <nolvo/kernel.h>
#include <nolvo/console.h>

struct console *console_drivers;
int console_loglevel = LOGLEVEL_DEBUG;  // print levels 0 to 6

namespace {
constexpr unsigned int pre_console_size = 16384;
char pre_console_buf[pre_console_size];
unsigned int pre_console_len;
bool pre_console_overflow;
bool line_open;  // the last message did not end in a newline

void write_consoles(const char *text, unsigned int len) {
  for (struct console *con = console_drivers; con; con = con->next)
    if ((con->flags & CON_ENABLED) && con->write) con->write(con, text, len);
}

void keep_pre_console(const char *text, unsigned int len) {
  unsigned int room = pre_console_size - pre_console_len;
  if (len > room) {
    len = room;
    pre_console_overflow = true;
  }
  memcpy(pre_console_buf + pre_console_len, text, len);
  pre_console_len += len;
}
} // namespace

extern "C" int vprintk(const char *fmt, va_list args) {
  char buf[1024];
  unsigned int len = vscnprintf(buf, sizeof(buf), fmt, args);
  const char *text = buf;
  int level = LOGLEVEL_DEFAULT;
  bool cont = false;
  while (char lv = printk_get_level(text)) {
    if (lv == 'c') cont = true;
    else level = lv - '0';
    text += 2;
    len -= 2;
  }
  if (level == LOGLEVEL_DEFAULT) level = cont ? LOGLEVEL_DEFAULT : LOGLEVEL_WARNING;
  if (level != LOGLEVEL_DEFAULT && level >= console_loglevel) return len;
  char out[1026];
  unsigned int n = 0;
  if (line_open && !cont) out[n++] = '\n';
  memcpy(out + n, text, len);
  n += len;
  line_open = len && text[len - 1] != '\n';
  if (!console_drivers) keep_pre_console(out, n);
  else write_consoles(out, n);
  return len;
}

extern "C" int printk(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int r = vprintk(fmt, args);
  va_end(args);
  return r;
}

void register_console(struct console *con) {
  for (struct console *c = console_drivers; c; c = c->next)
    if (c == con || (!strcmp(c->name, con->name) && c->index == con->index)) return;
  if (con->setup && con->setup(con, nullptr) < 0) return;
  if (con->index < 0) con->index = 0;
  con->flags |= CON_ENABLED;
  con->next = console_drivers;
  console_drivers = con;
  if ((con->flags & CON_PRINTBUFFER) && con->write && pre_console_len) {
    con->write(con, pre_console_buf, pre_console_len);
    if (pre_console_overflow) {
      static const char lost[] = "** early messages lost **\n";
      con->write(con, lost, sizeof(lost) - 1);
    }
  }
  printk(KERN_INFO "printk: %sconsole [%s%d] enabled\n", (con->flags & CON_BOOT) ? "boot" : "",
         con->name, con->index);
}

int unregister_console(struct console *con) {
  for (struct console **p = &console_drivers; *p; p = &(*p)->next) {
    if (*p == con) {
      *p = con->next;
      con->flags &= ~CON_ENABLED;
      return 0;
    }
  }
  return -ENODEV;
}
