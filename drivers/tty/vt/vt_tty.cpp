// The VT terminal driver (tty1 to tty63), /dev/tty0 with its "active"
// attribute, the VT console that writes the kernel log, and the two
// start-ups: the console one that makes VT 0 and the terminal-layer one.
#include "nolvo/kernel.h"
#include "nolvo/mm_types.h"
#include "nolvo/cdev.h"
#include "nolvo/console.h"
#include "nolvo/device.h"
#include "nolvo/init.h"
#include "nolvo/kdev_t.h"
#include "nolvo/module.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/slab.h"
#include "nolvo/sysfs.h"
#include "nolvo/keyboard.h"
#include "nolvo/vt.h"
#include "vt_internal.h"
#include "../tty_internal.h"

// Opening a VT ties a tty to its vc_record in con_install; con_shutdown and con_cleanup undo that
// in two steps, first the port's tty pointer and then the port reference. Terminal output runs
// from con_write into vt_write_bytes, while log text runs from vt_console_write into
// vc_kmsg_write, which stores and draws cells without parsing escape sequences. Both paths end in
// the vc_record slots of vc_cons. vt_console_start fills slot 0 and lets log text through;
// vty_init adds the devices and the tty driver, and until then console_driver is null.
struct tty_driver *console_driver;

// ---- the driver ---------------------------------------------------------------------

static int con_install(struct tty_driver *driver, struct tty *tty) {
  unsigned int index = (unsigned int)tty->index;
  console_lock();
  int ret = vt_slot_allocate(index);
  if (ret) goto out;
  {
    struct vc_record *vc = vc_cons[index].vc;
    // A port serves one tty at a time. While an earlier tty is still attached, because
    // con_shutdown has not yet cleared the pointer, the install fails with -ERESTARTSYS.
    if (vc->port.tty) {
      ret = -ERESTARTSYS;
      goto out;
    }
    ret = tty_port_install(&vc->port, driver, tty);
    if (ret) goto out;
    tty->driver_data = vc;
    vc->port.tty = tty;
    // This reference belongs to the tty, and con_cleanup drops it. It is taken after the steps
    // that can fail, so the error paths have no port reference to give back.
    refcount_inc(&vc->port.kref);
    if (!tty->winsize.ws_row && !tty->winsize.ws_col) {
      tty->winsize.ws_row = (unsigned short)vc->rows;
      tty->winsize.ws_col = (unsigned short)vc->columns;
    }
    if (vc->utf8) tty->termios.c_iflag |= IUTF8;
    else tty->termios.c_iflag &= ~IUTF8;
  }
out:
  console_unlock();
  return ret;
}

static int con_open(struct tty *, struct file *) { return 0; }
static void con_close(struct tty *, struct file *) {}

// Clears the port's tty pointer under the console lock, after which con_install accepts a new tty
// for this VC. The port reference lasts until con_cleanup.
static void con_shutdown(struct tty *tty) {
  struct vc_record *vc = (struct vc_record *)tty->driver_data;
  console_lock();
  if (vc) vc->port.tty = nullptr;
  console_unlock();
}

static void con_cleanup(struct tty *tty) {
  struct vc_record *vc = (struct vc_record *)tty->driver_data;
  if (vc) tty_port_put(&vc->port);
}

// Shows the cursor again that vc_write_locked hides on the foreground VC. con_put_char does not
// call it, so single characters need a flush after the last one. It returns early in interrupt
// context because taking the console lock can sleep.
static void con_flush_chars(struct tty *tty) {
  if (in_interrupt()) return;
  console_lock();
  struct vc_record *vc = (struct vc_record *)tty->driver_data;
  if (vc) cursor_show(vc);
  console_unlock();
}

static int con_write(struct tty *tty, const unsigned char *buf, int count) {
  int n = vt_write_bytes(tty, buf, count);
  con_flush_chars(tty);
  return n;
}

static int con_put_char(struct tty *tty, unsigned char ch) {
  if (in_interrupt()) return 0;
  return vt_write_bytes(tty, &ch, 1);
}

static unsigned int con_write_room(struct tty *tty) { return tty->stopped ? 0 : 32768; }
static unsigned int con_chars_in_buffer(struct tty *) { return 0; }
static void con_throttle(struct tty *) {}

static void con_unthrottle(struct tty *tty) {
  struct vc_record *vc = (struct vc_record *)tty->driver_data;
  if (vc) wake_up_interruptible(&vc->paste_wait);
}

static void con_stop(struct tty *tty) {
  if (vt_is_allocated((unsigned int)tty->index)) vt_kbd_scroll_lock((unsigned int)tty->index, true);
}

static void con_start(struct tty *tty) {
  if (vt_is_allocated((unsigned int)tty->index)) vt_kbd_scroll_lock((unsigned int)tty->index, false);
}

static int con_resize(struct tty *tty, const void *arg) {
  const struct winsize *ws = (const struct winsize *)arg;
  console_lock();
  int ret = vt_change_size(tty, (struct vc_record *)tty->driver_data, ws->ws_col, ws->ws_row);
  console_unlock();
  return ret;
}

static int con_ioctl(struct tty *tty, unsigned int cmd, unsigned long arg) { return vt_driver_ioctl(tty, cmd, arg); }

static const struct tty_driver_ops con_ops = {
    .install = con_install,
    .open = con_open,
    .close = con_close,
    .shutdown = con_shutdown,
    .cleanup = con_cleanup,
    .write = con_write,
    .put_char = con_put_char,
    .flush_chars = con_flush_chars,
    .write_room = con_write_room,
    .chars_in_buffer = con_chars_in_buffer,
    .ioctl = con_ioctl,
    .throttle = con_throttle,
    .unthrottle = con_unthrottle,
    .stop = con_stop,
    .start = con_start,
    .resize = con_resize,
};

// The secure-attention key of a VT: its users are killed and it goes back
// to automatic switching, text mode and its default keyboard mode.
void vc_sak_work(struct work_item *work) {
  struct vc_slot *slot = container_of(work, struct vc_slot, sak_work);
  console_lock();
  struct vc_record *vc = slot->vc;
  // The reference taken here keeps the tty alive once the lock is dropped; tty_kref_put returns it
  // after the kill.
  struct tty *tty = vc ? tty_port_tty_get(&vc->port) : nullptr;
  console_unlock();
  if (tty) {
    tty_sak_kill(tty);
    tty_kref_put(tty);
  }
  console_lock();
  // The lock was released during the kill, so the slot is read again: the VC may be gone, and the
  // earlier vc pointer must not be used.
  if (slot->vc) vt_reset_switch_state(slot->vc);
  console_unlock();
}

void vt_switch_state_reset(struct vc_record *vc) {
  vc->switch_mode.mode = 0;
  vc->switch_mode.waitv = 0;
  vc->switch_mode.relsig = 0;
  vc->switch_mode.acqsig = 0;
  vc->switch_mode.frsig = 0;
  // Gives back the pid reference and clears the pointer, so a second reset does not drop it twice.
  // The target becomes -1 because 0 is a valid VT index.
  put_pid(vc->switch_pid);
  vc->switch_pid = nullptr;
  vc->switch_target = -1;
}

// ---- /dev/tty0 -----------------------------------------------------------------------

static struct cdev vc0_cdev;
static struct device *tty0dev;

static ssize_t show_tty_active(struct device *, struct device_attribute_file *, char *buf) {
  return snprintf(buf, PAGE_SIZE, "tty%d\n", fg_console + 1);
}
static struct device_attribute_file dev_attr_tty_active = {{"active", 0444}, show_tty_active, nullptr};
static struct sysfs_attribute *vt_dev_attrs[] = {&dev_attr_tty_active.attr, nullptr};
static const struct sysfs_attribute_group vt_dev_group = {.attrs = vt_dev_attrs};
static const struct sysfs_attribute_group *vt_dev_groups[] = {&vt_dev_group, nullptr};

void tty0_active_notify(void) {
  if (tty0dev) sysfs_notify(&tty0dev->kobj, nullptr, "active");
}

// ---- the VT console ------------------------------------------------------------------

void vc_kmsg_write(struct vc_record *vc, const char *text, unsigned int len) {
  bool fg = vc == vc_cons[fg_console].vc;
  if (fg) cursor_hide(vc);
  // start and start_x mark the first cell stored but not yet drawn. A run goes to the backend in
  // one call that uses the current cursor.y, so it must be drawn before the cursor changes rows.
  unsigned long start = vc->cursor_pos;
  int start_x = (int)vc->cursor.x;
  bool visible = con_is_visible(vc);
  auto flush = [&]() {
    if (visible && vc->cursor_pos > start)
      vc->backend->draw_cells(vc, (const unsigned short *)start, (int)((vc->cursor_pos - start) / 2),
                              (int)vc->cursor.y, start_x);
  };
  for (unsigned int i = 0; i < len; i++) {
    unsigned char c = (unsigned char)text[i];
    // After a row's last cell the cursor stays on it with wrap_pending set, so the run's length
    // needs 2 more bytes than cursor_pos gives. On 80 columns, the 81st character finds x at 79,
    // draws 80 cells, feeds a line and is then stored at x 0.
    if (c == 10 || c == 13 || c == 8 || vc->wrap_pending) {
      // The last cell of a row is drawn with the run it closes.
      if (vc->wrap_pending && visible && vc->cursor_pos + 2 > start)
        vc->backend->draw_cells(vc, (const unsigned short *)start, (int)((vc->cursor_pos + 2 - start) / 2),
                                (int)vc->cursor.y, start_x);
      else
        flush();
      if (c == 8) {
        if (vc->cursor.x > 0) {
          vc->cursor.x--;
          vc->cursor_pos -= 2;
          vc->wrap_pending = 0;
          vt_event_post(VT_WRITE, vc, '\b');
        }
        start = vc->cursor_pos;
        start_x = (int)vc->cursor.x;
        continue;
      }
      // A line feed and a wrap both go to the start of the next row, a carriage return stays on
      // its row. A newline right after 80 characters on an 80-column screen moves down one row,
      // not two, as it uses up the pending wrap.
      if (c != 13) line_feed(vc);
      vc->cursor_pos -= vc->cursor.x << 1;
      vc->cursor.x = 0;
      vc->wrap_pending = 0;
      vt_event_post(VT_WRITE, vc, '\r');
      start = vc->cursor_pos;
      start_x = 0;
      if (c == 10 || c == 13) continue;
    }
    *(unsigned short *)vc->cursor_pos = (unsigned short)((vc->draw_attr << 8) | c);
    unicode_screen_put(vc, vc->cursor.x, vc->cursor.y, c);
    vt_event_post(VT_WRITE, vc, c);
    if (vc->cursor.x == vc->columns - 1) {
      vc->wrap_pending = 1;
    } else {
      vc->cursor.x++;
      vc->cursor_pos += 2;
    }
  }
  if (vc->wrap_pending && visible && vc->cursor_pos + 2 > start)
    vc->backend->draw_cells(vc, (const unsigned short *)start, (int)((vc->cursor_pos + 2 - start) / 2),
                            (int)vc->cursor.y, start_x);
  else
    flush();
  cursor_show(vc);
  vt_event_post(VT_UPDATE, vc, 0);
}

static bool vt_console_writing;

static void vt_console_write(struct console *, const char *text, unsigned int len) {
  // Text that comes before start-up is done is dropped here, and so is a message logged from
  // within the drawing itself, which would otherwise recurse.
  if (!vt_console_ready || vt_console_writing) return;
  vt_console_writing = true;
  int target = fg_console;
  int redirect = kmsg_redirect_exchange(-1);
  // A redirect above 0 is a VT number counting from 1, so 3 selects slot 2; an unallocated one
  // falls back to the foreground VT.
  if (redirect > 0 && vt_is_allocated((unsigned int)(redirect - 1))) target = redirect - 1;
  struct vc_record *vc = vc_cons[target].vc;
  if (vt_is_allocated((unsigned int)fg_console) && vc && vc->display_mode == KD_TEXT) vc_kmsg_write(vc, text, len);
  vt_console_writing = false;
}

// The console's index counts from 1: 3 gives driver index 2, while 0 and the initial -1 give the
// foreground VT.
static struct tty_driver *vt_console_device(struct console *c, int *index) {
  *index = c->index > 0 ? c->index - 1 : fg_console;
  return console_driver;
}

static struct console vt_console = {
    .name = "tty",
    .write = vt_console_write,
    .flags = CON_PRINTBUFFER,
    .index = -1,
    .device = vt_console_device,
    .unblank = vt_unblank_screen,
};

// ---- start-ups -------------------------------------------------------------------------

int vt_console_start(void) {
  console_lock();
  if (!default_backend) default_backend = &dummy_con;
  const char *desc = default_backend->probe();
  // With no display found, start-up still succeeds: slot 0 stays empty, vt_console_ready stays
  // false and the console is not registered.
  if (!desc) {
    fg_console = 0;
    console_unlock();
    return 0;
  }
  backend_registry_enter_boot(default_backend, desc);
  for (auto &b : backend_of_vt) b = default_backend;
  if (blank_delay_seconds) restart_blank_timer();

  struct vc_record *vc = (struct vc_record *)kzalloc(sizeof(*vc), GFP_NOWAIT);
  if (!vc) {
    console_unlock();
    return -ENOMEM;
  }
  vc_cons[0].vc = vc;
  tty_port_init(&vc->port);
  INIT_WORK(&vc_cons[0].sak_work, vc_sak_work);
  vt_visual_setup(vc, 0, 1);
  vc->screen_buffer = (unsigned short *)kzalloc(vc->screen_bytes, GFP_NOWAIT);
  if (!vc->screen_buffer) {
    vc->backend->detach(vc);
    module_put(vc->backend->owner_module);
    vc_cons[0].vc = nullptr;
    tty_port_destroy(&vc->port);
    kfree(vc);
    console_unlock();
    return -ENOMEM;
  }
  if (global_cursor_default == -1) global_cursor_default = 1;
  vt_terminal_setup(vc, vc->rows, vc->columns, !vc->backend->sync_to_buffer);

  fg_console = 0;
  display_foreground = vc;
  vc_map_origin(vc);
  vc_sync_to_buffer(vc);
  move_cursor(vc, (int)vc->cursor.x, (int)vc->cursor.y);
  csi_erase_display(vc, 0);
  redraw_screen(vc, 0);
  printk(KERN_INFO "Console: %s %s %dx%d\n", vc->has_color ? "colour" : "mono", desc, vc->columns, vc->rows);
  // Must be set before register_console: CON_PRINTBUFFER replays the earlier log through
  // vt_console_write, which writes nothing until this flag is true.
  vt_console_ready = true;
  console_unlock();
  register_console(&vt_console);
  return 0;
}

static int vt_console_initcall(void) { return vt_console_start(); }
console_initcall(vt_console_initcall);

int vty_init(void) {
  cdev_init(&vc0_cdev, &tty_fops);
  if (cdev_add(&vc0_cdev, MKDEV(TTY_MAJOR, 0), 1) || register_chrdev_region(MKDEV(TTY_MAJOR, 0), 1, "/dev/vc/0") < 0)
    panic("Couldn't register /dev/tty0 driver\n");
  struct device *d = device_create_with_groups(tty_class, nullptr, MKDEV(TTY_MAJOR, 0), nullptr, vt_dev_groups, "tty0");
  tty0dev = IS_ERR(d) ? nullptr : d;
  vcs_init();
  console_driver = tty_alloc_driver(MAX_NR_CONSOLES, TTY_DRIVER_REAL_RAW | TTY_DRIVER_RESET_TERMIOS);
  if (IS_ERR(console_driver)) panic("Couldn't allocate console driver\n");
  console_driver->name = "tty";
  console_driver->name_number_base = 1;
  console_driver->major = TTY_MAJOR;
  // Minor 0 belongs to /dev/tty0 above, so driver index 0 becomes tty1 with minor 1.
  console_driver->minor_start = 1;
  console_driver->type = TTY_DRIVER_TYPE_CONSOLE;
  console_driver->init_termios = tty_std_termios;
  if (vt_default_utf8) console_driver->init_termios.c_iflag |= IUTF8;
  tty_set_operations(console_driver, &con_ops);
  if (tty_register_driver(console_driver)) panic("Couldn't register console driver\n");
  kbd_init();
  console_lock();
  // VCs made earlier, such as the one from vt_console_start, may still lack a Unicode map and get
  // the default one here.
  for (unsigned int i = 0; i < MAX_NR_CONSOLES; i++) {
    struct vc_record *vc = vc_cons[i].vc;
    if (vc && !*vc->unimap_location) con_set_default_unimap(vc);
  }
  console_unlock();
  return 0;
}
