// The VT terminal driver's ioctls: display and keyboard control, fonts,
// palettes and maps, VT allocation, the switching protocol between
// automatically and process-controlled VTs, VT event waiters and resizing.
#include "nolvo/kernel.h"
#include "nolvo/capability.h"
#include "nolvo/console.h"
#include "nolvo/jiffies.h"
#include "nolvo/keyboard.h"
#include "nolvo/list.h"
#include "nolvo/mm_util.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/signal.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/uaccess.h"
#include "nolvo/vt.h"
#include "nolvo/wait.h"
#include "nolvo/x86/thread_state.h"
#include "vt_internal.h"
#include "../tty_internal.h"

// ---- user records ------------------------------------------------------------------------------

struct vt_state_rec {
  // get_state fills in the first and last word and leaves v_signal as the caller had it.
  u16 v_active, v_signal, v_state;
};
// This and the asserts below pin the sizes of the records shared with user programs: a changed
// field would break the ioctl interface, so it stops the build instead.
static_assert(sizeof(struct vt_state_rec) == 6);

struct vt_sizes_rec {
  u16 v_rows, v_cols, v_scrollsize;
};
static_assert(sizeof(struct vt_sizes_rec) == 6);

struct vt_consize_rec {
  // A zero field means "not given". resize_extended can derive rows and columns from the pixel
  // sizes.
  u16 v_rows, v_cols, v_vlin, v_clin, v_vcol, v_ccol;
};
static_assert(sizeof(struct vt_consize_rec) == 12);

struct vt_setactivate_rec {
  u32 console;
  struct vt_mode mode;
};
static_assert(sizeof(struct vt_setactivate_rec) == 12);

struct vt_event_rec {
  u32 event, oldev, newev, pad[4];
};
static_assert(sizeof(struct vt_event_rec) == 28);

struct console_font_op_rec {
  u32 op, flags, width, height, charcount;
  // Addresses are held in 32 bits here and widened before the copy.
  u32 data;  // user address
};
static_assert(sizeof(struct console_font_op_rec) == 24);

struct unimapdesc_rec {
  u16 entry_ct;
  u16 pad;
  u32 entries;  // user address of the pairs
};
static_assert(sizeof(struct unimapdesc_rec) == 8);

enum : unsigned int {
  KIOCSOUND = 0x4B2F, KDMKTONE = 0x4B30, KDGETLED = 0x4B31, KDSETLED = 0x4B32, KDGKBTYPE = 0x4B33,
  KDADDIO = 0x4B34, KDDELIO = 0x4B35, KDENABIO = 0x4B36, KDDISABIO = 0x4B37, KDSETMODE = 0x4B3A,
  KDGETMODE = 0x4B3B, KDMAPDISP = 0x4B3C, KDUNMAPDISP = 0x4B3D, GIO_SCRNMAP = 0x4B40, PIO_SCRNMAP = 0x4B41,
  KDGKBMODE = 0x4B44, KDSKBMODE = 0x4B45, KDGKBENT = 0x4B46, KDSKBENT = 0x4B47, KDGKBSENT = 0x4B48,
  KDSKBSENT = 0x4B49, KDGKBDIACR = 0x4B4A, KDSKBDIACR = 0x4B4B, KDGETKEYCODE = 0x4B4C, KDSETKEYCODE = 0x4B4D,
  KDSIGACCEPT = 0x4B4E, KDKBDREP = 0x4B52, KDGKBMETA = 0x4B62, KDSKBMETA = 0x4B63, KDGKBLED = 0x4B64,
  KDSKBLED = 0x4B65, GIO_UNIMAP = 0x4B66, PIO_UNIMAP = 0x4B67, PIO_UNIMAPCLR = 0x4B68, GIO_UNISCRNMAP = 0x4B69,
  PIO_UNISCRNMAP = 0x4B6A, GIO_CMAP = 0x4B70, PIO_CMAP = 0x4B71, KDFONTOP = 0x4B72, KDGKBDIACRUC = 0x4BFA,
  KDSKBDIACRUC = 0x4BFB, TIOC_CONSOLE_COMMAND = 0x541C, VT_OPENQRY = 0x5600, VT_GETMODE = 0x5601, VT_SETMODE = 0x5602,
  VT_GETSTATE = 0x5603, VT_RELDISP = 0x5605, VT_ACTIVATE = 0x5606, VT_WAITACTIVE = 0x5607,
  VT_DISALLOCATE = 0x5608, VT_RESIZE = 0x5609, VT_RESIZEX = 0x560A, VT_LOCKSWITCH = 0x560B,
  VT_UNLOCKSWITCH = 0x560C, VT_GETHIFONTMASK = 0x560D, VT_WAITEVENT = 0x560E, VT_SETACTIVATE = 0x560F,
};

enum : unsigned int { VT_EVENT_SWITCH = 1, VT_EVENT_BLANK = 2, VT_EVENT_UNBLANK = 4, VT_EVENT_RESIZE = 8 };
// VT_AUTO and VT_PROCESS are switching modes. VT_ACKACQ is an argument of VT_RELDISP, and
// VT_SETMODE refuses it as a mode.
enum : unsigned int { VT_AUTO = 0, VT_PROCESS = 1, VT_ACKACQ = 2 };
enum : unsigned int { KD_FONT_OP_SET = 0, KD_FONT_OP_GET = 1, KD_FONT_OP_SET_DEFAULT = 2, KD_FONT_OP_COPY = 3 };

static constexpr unsigned int PIT_HZ = 1193182;
// The range includes both ends, hence the + 1: it is 44 ports.
static constexpr unsigned int GPFIRST = 0x3b4, GPLAST = 0x3df, GPNUM = GPLAST - GPFIRST + 1;
// Equals the largest font that font_set accepts: 512 glyphs of 32 rows with 4 bytes each.
static constexpr unsigned int FONT_MAX_BYTES = 65536;

// Read and written under the console lock. While it is set, pm_console_move leaves the foreground
// VT as it is.
bool pm_switch_disabled;

// ---- VT event waiters ----------------------------------------------------------------------------

struct vt_event_waiter {
  // A waiter lives on the stack of the task that waits, so it must be off the list before that
  // function returns.
  struct list_head link;
  u32 mask;
  // Filled by notify_event_waiters under vt_waiter_lock. Another matching event before the waiter
  // leaves the list overwrites it, so the sleeper sees the latest one.
  struct vt_event_rec ev;
  bool done;
};

static LIST_HEAD(vt_waiters);
static DEFINE_SPINLOCK(vt_waiter_lock);
static DECLARE_WAIT_QUEUE_HEAD(vt_event_wq);

void notify_event_waiters(unsigned int event, unsigned int old, unsigned int next) {
  unsigned long flags;
  bool woke = false;
  spin_lock_irqsave(&vt_waiter_lock, flags);
  struct vt_event_waiter *w;
  list_for_each_entry(w, &vt_waiters, link) {
    if (!(w->mask & event)) continue;
    w->ev.event = event;
    // Callers pass slot indexes, while user programs count VTs from 1.
    w->ev.oldev = old + 1;
    w->ev.newev = next + 1;
    w->done = true;
    woke = true;
  }
  spin_unlock_irqrestore(&vt_waiter_lock, flags);
  // All waiters share one wait queue, so each sleeper wakes and looks at its own done flag. The
  // wake-up is skipped when no mask matched.
  if (woke) wake_up_interruptible_all(&vt_event_wq);
}

static void vt_event_queue(struct vt_event_waiter *w) {
  unsigned long flags;
  // Cleared before the waiter goes on the list, because an event may set it as soon as the lock is
  // dropped.
  w->done = false;
  spin_lock_irqsave(&vt_waiter_lock, flags);
  list_add_tail(&w->link, &vt_waiters);
  spin_unlock_irqrestore(&vt_waiter_lock, flags);
}

static void vt_event_dequeue(struct vt_event_waiter *w) {
  unsigned long flags;
  spin_lock_irqsave(&vt_waiter_lock, flags);
  list_del(&w->link);
  spin_unlock_irqrestore(&vt_waiter_lock, flags);
}

// Sleeps until an event of the mask is posted to a queued waiter, then
// takes it off the list: 0, or -EINTR on a signal.
static int vt_event_sleep(struct vt_event_waiter *w) {
  struct wait_entry we;
  init_wait_entry(&we, 0);
  int ret = 0;
  for (;;) {
    // The task is put on the wait queue before done is tested. An event that arrives between the
    // test and schedule then makes the task runnable again, so the wake-up is not lost.
    prepare_to_wait_event(&vt_event_wq, &we, TASK_INTERRUPTIBLE);
    // Tested before the signal, so an event that has already arrived wins over a signal that is
    // pending at the same time.
    if (__atomic_load_n(&w->done, __ATOMIC_ACQUIRE)) break;
    if (task_signal_pending(current_task)) {
      ret = -EINTR;
      break;
    }
    schedule();
  }
  finish_wait(&vt_event_wq, &we);
  // Done on both ways out. After it no one else can write to the waiter, so the caller can read ev
  // without the lock.
  vt_event_dequeue(w);
  return ret;
}

// Sleeps until an event of the mask is posted: 0, or -EINTR on a signal.
static int vt_event_wait(struct vt_event_waiter *w) {
  vt_event_queue(w);
  return vt_event_sleep(w);
}

// Nothing is switched here, so the old and the new VT are the same number.
void vt_resize_event(struct vc_record *vc) { notify_event_waiters(VT_EVENT_RESIZE, vc->number, vc->number); }
void vt_blank_event(struct vc_record *vc, bool blank) {
  notify_event_waiters(blank ? VT_EVENT_BLANK : VT_EVENT_UNBLANK, vc->number, vc->number);
}

// The waiter goes on the list before the foreground is looked at, so a
// switch that completes in between still reaches it.
int wait_until_active(unsigned int number) {
  // number counts from 1. A switch to some other VT ends the sleep too; the loop then queues a
  // fresh waiter and looks at the foreground again.
  for (;;) {
    struct vt_event_waiter w = {};
    w.mask = VT_EVENT_SWITCH;
    vt_event_queue(&w);
    console_lock();
    bool there = number == (unsigned int)fg_console + 1;
    console_unlock();
    if (there) {
      vt_event_dequeue(&w);
      return 0;
    }
    if (vt_event_sleep(&w)) return -EINTR;
    if (w.ev.newev == number) return 0;
  }
}

// ---- the switching protocol ----------------------------------------------------------------------

void vt_reset_switch_state(struct vc_record *vc) {
  // Gives a VT back to automatic switching in text mode, for when its controlling process cannot
  // be signalled.
  vc->display_mode = KD_TEXT;
  keyboard_reset_mode(vc->number);
  vt_switch_state_reset(vc);
  // Loading the palette is left out when this runs in an interrupt.
  if (!in_interrupt()) palette_reset(vc);
}

static void apply_mode_change(struct vc_record *vc, unsigned char old_mode) {
  // Blanking follows a change of mode, not a change of VT: going from text to text does nothing
  // here.
  if (vc->display_mode == old_mode) return;
  if (vc->display_mode == KD_TEXT) do_unblank_screen(1);
  else do_blank_screen(1);
}

void switch_complete(unsigned int index) {
  struct vc_record *vc = vc_cons[index].vc;
  // An empty slot is ignored, so a caller that needs the switch has to allocate the VT first, as
  // release_display does.
  if (!vc) return;
  unsigned int old = (unsigned int)fg_console;
  struct vc_record *oldvc = vc_cons[old].vc;
  // Remembered before redraw_screen makes the other VT current; apply_mode_change needs it
  // afterwards.
  unsigned char old_mode = oldvc ? oldvc->display_mode : (unsigned char)KD_TEXT;
  previous_console = fg_console;
  // The software cursor is taken out while the old VT is still in the foreground, so its saved
  // cell goes back to the right screen.
  if (oldvc) cursor_hide(oldvc);
  redraw_screen(vc, 1);
  keyboard_schedule_leds();  // the new VT's LED state
  apply_mode_change(vc, old_mode);
  if (vc->switch_mode.mode == VT_PROCESS) {
    // Tells the controller that it now has the display. A nonzero result means the signal could
    // not be sent, so the VT falls back to automatic switching in text mode.
    if (kill_pid(vc->switch_pid, vc->switch_mode.acqsig, 1)) {
      vt_reset_switch_state(vc);
      apply_mode_change(vc, old_mode);
    }
  }
  // Comes last, so a task woken by it finds the switch finished.
  notify_event_waiters(VT_EVENT_SWITCH, old, index);
}

void switch_to_vt(unsigned int index) {
  struct vc_record *fg = vc_cons[fg_console].vc;
  if (index >= MAX_NR_CONSOLES || !vc_cons[index].vc || (int)index == fg_console || switching_locked) return;
  if (fg && fg->switch_mode.mode == VT_PROCESS) {
    // Noted before the signal goes out, since release_display looks for it when the controller
    // answers.
    fg->switch_target = (int)index;
    // If the signal is delivered, the switch stops here and is finished by VT_RELDISP. If the
    // controller is gone, the VT is reset to text mode and the switch goes on at once.
    if (!kill_pid(fg->switch_pid, fg->switch_mode.relsig, 1)) return;  // the controller answers
    vt_reset_switch_state(fg);
  }
  // A graphics VT under automatic switching has nobody to hand over the display, so it stays in
  // front.
  if (fg && fg->display_mode == KD_GRAPHICS) return;
  switch_complete(index);
}

void pm_set_vt_switch(bool flag) {
  console_lock();
  pm_switch_disabled = !flag;
  console_unlock();
}

// Returns the index of the VT that was in front, so that the caller can go back to it, or a
// negative error. With switching disabled it returns 0 and changes nothing.
int pm_console_move(unsigned int index, bool allocate) {
  console_lock();
  if (pm_switch_disabled) {
    console_unlock();
    return 0;
  }
  int prev = fg_console;
  if (allocate && vt_slot_allocate(index)) {
    console_unlock();
    return -ENOSPC;
  }
  if (request_console_switch(index)) {
    console_unlock();
    return -EIO;
  }
  // The lock must be dropped before the wait, because wait_until_active takes it itself.
  console_unlock();
  if (wait_until_active(index + 1)) return -EINTR;
  return prev;
}

// ---- helpers ------------------------------------------------------------------------------------

template <typename T> static int get_rec(T *rec, unsigned long arg) {
  // The copy functions return the number of bytes not copied, so any nonzero result becomes
  // -EFAULT.
  return _copy_from_user(rec, (const void __user *)arg, sizeof(*rec)) ? -EFAULT : 0;
}
template <typename T> static int put_rec(unsigned long arg, const T *rec) {
  return _copy_to_user((void __user *)arg, rec, sizeof(*rec)) ? -EFAULT : 0;
}
static int put_byte(unsigned long arg, int v) {
  // The type of the value decides how much is written to the user: one byte here, a whole int in
  // put_int.
  unsigned char b = (unsigned char)v;
  return put_rec(arg, &b);
}
static int put_int(unsigned long arg, int v) { return put_rec(arg, &v); }

static bool vt_in_use(unsigned int i) {
  struct vc_record *vc = vc_cons[i].vc;
  // The allocated VT itself accounts for one reference on the port, so a count above 1 means
  // someone else has it, such as an open tty.
  return vc && refcount_read(&vc->port.kref) > 1;
}

static bool vt_busy(unsigned int i) {
  // The foreground VT and the one holding the selection count as busy even when nobody has them
  // open.
  return vt_in_use(i) || (int)i == fg_console || (vc_cons[i].vc && vt_selection_held_by(vc_cons[i].vc));
}

static int vt_disallocate_one(unsigned int index) {
  struct vc_record *released = nullptr;
  int ret = 0;
  console_lock();
  // VT 0 stays allocated: if it is not busy, the call succeeds without releasing anything.
  if (vt_busy(index)) ret = -EBUSY;
  else if (index) released = vt_slot_release(index);
  console_unlock();
  // This may be the last reference and free the record, so it is dropped after the console lock
  // and released is not used again.
  if (released) tty_port_put(&released->port);
  return ret;
}

static void vt_disallocate_all(void) {
  // The records are collected under the lock and their references dropped after it. Busy VTs and
  // VT 0 are passed over without an error.
  struct vc_record *released[MAX_NR_CONSOLES] = {};
  console_lock();
  for (unsigned int i = 1; i < MAX_NR_CONSOLES; i++)
    if (!vt_busy(i)) released[i] = vt_slot_release(i);
  console_unlock();
  for (auto *vc : released)
    if (vc) tty_port_put(&vc->port);
}

static int resize_extended(struct vc_record *vc, unsigned long arg) {
  struct vt_consize_rec v;
  if (get_rec(&v, arg)) return -EFAULT;
  // The pixel height defaults to that of the VT the call was made on.
  unsigned int vlin = v.v_vlin ? v.v_vlin : vc->pixel_rows;
  unsigned int rows = v.v_rows, cols = v.v_cols;
  if (v.v_clin) {
    // Pixel and character sizes must agree if both are given: 400 lines with 16-line glyphs make
    // 25 rows, and any other nonzero v_rows is refused. Columns work alike, for instance 720 / 9 =
    // 80.
    unsigned int r = vlin / v.v_clin;
    if (rows && rows != r) return -EINVAL;
    rows = r;
  }
  if (v.v_vcol && v.v_ccol) {
    unsigned int c = (unsigned int)v.v_vcol / v.v_ccol;
    if (cols && cols != c) return -EINVAL;
    cols = c;
  }
  if (v.v_clin > 32) return -EINVAL;
  console_lock();
  for (unsigned int i = 0; i < MAX_NR_CONSOLES; i++) {
    struct vc_record *c = vc_cons[i].vc;
    if (!c) continue;
    // The pixel sizes are set before the resize so that the back end can see them, and put back if
    // it fails. VTs earlier in the loop keep their new size in that case.
    unsigned int save_pixels = c->pixel_rows, save_glyph = c->glyph_rows;
    if (v.v_vlin) c->pixel_rows = v.v_vlin;
    if (v.v_clin) c->glyph_rows = v.v_clin;
    c->resize_by_user = 1;
    int err = vc_resize(c, cols, rows);
    if (err) {
      c->pixel_rows = save_pixels;
      c->glyph_rows = save_glyph;
      console_unlock();
      return err;
    }
  }
  console_unlock();
  return 0;
}

// Rows of a glyph are padded to whole bytes, and each glyph takes 32 rows whatever its height. 256
// glyphs 9 wide need 256 * 2 * 32 = 16384 bytes.
static unsigned int font_bytes(unsigned int count, unsigned int width) { return count * ((width + 7) / 8) * 32; }

static int font_set(struct vc_record *vc, struct console_font_op_rec *op) {
  // The limits on count and width also bound the allocation below to FONT_MAX_BYTES.
  if (vc->display_mode != KD_TEXT || !op->data || op->charcount > 512 || op->width < 1 || op->width > 32 ||
      op->height < 1 || op->height > 32)
    return -EINVAL;
  unsigned int size = font_bytes(op->charcount, op->width);
  unsigned char *buf = (unsigned char *)kvmalloc(size ? size : 1, GFP_KERNEL);
  if (!buf) return -ENOMEM;
  // The font is read from user memory before the console lock is taken, so a page fault does not
  // happen with the lock held.
  if (_copy_from_user(buf, (const void __user *)(unsigned long)op->data, size)) {
    kvfree(buf);
    return -EFAULT;
  }
  struct console_font font = {op->width, op->height, op->charcount, buf};
  int ret;
  console_lock();
  // Tested again because the mode could change between the first check and taking the lock.
  if (vc->display_mode != KD_TEXT) ret = -EINVAL;
  else if (!vc->backend->load_font) ret = -ENOSYS;
  else {
    vt_selection_clear_on(vc);
    ret = vc->backend->load_font(vc, &font, op->flags);
  }
  console_unlock();
  kvfree(buf);
  return ret;
}

static int font_get(struct vc_record *vc, struct console_font_op_rec *op) {
  struct console_font font = {};
  // Without a data address the caller wants only the dimensions, so no buffer is needed.
  if (op->data) {
    font.data = (unsigned char *)kvmalloc(FONT_MAX_BYTES, GFP_KERNEL);
    if (!font.data) return -ENOMEM;
  }
  int ret;
  console_lock();
  if (vc->display_mode != KD_TEXT) ret = -EINVAL;
  else if (!vc->backend->read_font) ret = -ENOSYS;
  else ret = vc->backend->read_font(vc, &font);
  console_unlock();
  if (!ret) {
    // The dimensions passed in are the caller's limits, and a larger font gives -ENOSPC. The glyph
    // count matters only if glyph data is to be copied.
    if (op->data ? font.charcount > op->charcount || font.width > op->width || font.height > op->height
                 : font.width > op->width || font.height > op->height)
      ret = -ENOSPC;
  }
  if (!ret) {
    op->width = font.width;
    op->height = font.height;
    op->charcount = font.charcount;
    unsigned int size = font_bytes(font.charcount, font.width);
    if (op->data && (size > FONT_MAX_BYTES ||
                     _copy_to_user((void __user *)(unsigned long)op->data, font.data, size)))
      ret = -EFAULT;
  }
  kvfree(font.data);
  return ret;
}

static int font_set_default(struct vc_record *vc, struct console_font_op_rec *op) {
  char name[32] = {};
  // At most 31 bytes are read, and the last byte is set to zero below, so the name is terminated
  // even if the user's string is longer.
  if (op->data && strncpy_from_user(name, (const char __user *)(unsigned long)op->data, 31) < 0) return -EFAULT;
  name[31] = 0;
  struct console_font font = {op->width, op->height, 0, nullptr};
  int ret;
  console_lock();
  if (vc->display_mode != KD_TEXT) ret = -EINVAL;
  else if (!vc->backend->default_font) ret = -ENOSYS;
  else {
    vt_selection_clear_on(vc);
    ret = vc->backend->default_font(vc, &font, op->data ? name : nullptr);
  }
  console_unlock();
  if (!ret) {
    op->width = font.width;
    op->height = font.height;
  }
  return ret;
}

static int font_operation(struct vc_record *vc, unsigned long arg, bool perm) {
  struct console_font_op_rec op;
  if (get_rec(&op, arg)) return -EFAULT;
  // Reading a font is open to callers without permission; all other operations are not.
  if (!perm && op.op != KD_FONT_OP_GET) return -EPERM;
  int ret;
  switch (op.op) {
    case KD_FONT_OP_SET: ret = font_set(vc, &op); break;
    case KD_FONT_OP_GET: ret = font_get(vc, &op); break;
    case KD_FONT_OP_SET_DEFAULT: ret = font_set_default(vc, &op); break;
    case KD_FONT_OP_COPY: return -EINVAL;
    default: return -ENOSYS;
  }
  if (ret) return ret;
  // The record goes back to the user after success only, with the dimensions that font_get or
  // font_set_default put in.
  return put_rec(arg, &op);
}

static int unimap_get_user(struct vc_record *vc, unsigned long arg) {
  struct unimapdesc_rec d;
  if (get_rec(&d, arg)) return -EFAULT;
  u16(*pairs)[2] = nullptr;
  if (d.entry_ct) {
    pairs = (u16(*)[2])kvmalloc((unsigned long)d.entry_ct * 4, GFP_KERNEL);
    if (!pairs) return -ENOMEM;
  }
  unsigned int total = 0;
  console_lock();
  int ret = unimap_get_kernel(vc, d.entry_ct, &total, pairs);
  console_unlock();
  // Copies no more pairs than the caller has room for, yet reports the full total below. With room
  // for 100 and a map of 300, the caller learns that 300 are needed.
  unsigned int n = min(total, (unsigned int)d.entry_ct);
  if (n && _copy_to_user((void __user *)(unsigned long)d.entries, pairs, n * 4)) ret = -EFAULT;
  // Written even if the call fails, and capped because the field has 16 bits. It is the first
  // member of the record, so it goes to arg itself.
  u16 ct = (u16)min(total, 0xffffu);
  if (_copy_to_user((void __user *)arg, &ct, sizeof(ct))) ret = -EFAULT;
  kvfree(pairs);
  return ret;
}

static int unimap_set_user(struct vc_record *vc, unsigned long arg) {
  struct unimapdesc_rec d;
  if (get_rec(&d, arg)) return -EFAULT;
  // An empty list is accepted and leaves the map unchanged; clearing it is the job of
  // PIO_UNIMAPCLR.
  if (!d.entry_ct) return 0;
  u16(*pairs)[2] = (u16(*)[2])kvmalloc((unsigned long)d.entry_ct * 4, GFP_KERNEL);
  if (!pairs) return -ENOMEM;
  int ret = -EFAULT;
  // The pairs are copied in first; the map changes under the console lock.
  if (!_copy_from_user(pairs, (const void __user *)(unsigned long)d.entries, (unsigned long)d.entry_ct * 4)) {
    console_lock();
    ret = unimap_set_kernel(vc, d.entry_ct, pairs);
    console_unlock();
  }
  kvfree(pairs);
  return ret;
}

// Copies a keyboard record in, runs the back end, copies it back.
template <typename T> static int kbd_record(unsigned long arg, bool set, int (*get)(T *), int (*put)(const T *)) {
  T *rec = (T *)kmalloc(sizeof(T), GFP_KERNEL);
  if (!rec) return -ENOMEM;
  int ret;
  // For a set, put runs only if the whole record could be read. For a get, nothing is copied out
  // if the back end fails.
  if (set) ret = get_rec(rec, arg) ? -EFAULT : put(rec);
  else {
    ret = get(rec);
    if (!ret) ret = put_rec(arg, rec);
  }
  kfree(rec);
  return ret;
}

static int set_display_mode(struct vc_record *vc, unsigned long arg) {
  unsigned char mode;
  // Values 0, 2 and 3 all select text mode, and display_mode stores just the two modes KD_TEXT and
  // KD_GRAPHICS.
  switch (arg) {
    case 1: mode = KD_GRAPHICS; break;
    case 0:
    case 2:
    case 3: mode = KD_TEXT; break;
    default: return -EINVAL;
  }
  console_lock();
  if (vc->display_mode != mode) {
    vc->display_mode = mode;
    // A background VT just records the mode; switch_complete applies it when the VT comes to the
    // front.
    if (vc->number == (unsigned int)fg_console) {
      if (mode == KD_GRAPHICS) do_blank_screen(1);
      else do_unblank_screen(1);
    }
  }
  console_unlock();
  return 0;
}

static int set_mode_record(struct vc_record *vc, const struct vt_mode *m) {
  console_lock();
  vc->switch_mode = *m;
  vc->switch_mode.frsig = 0;
  // The record holds a reference on the pid of its controller, so the old one is dropped before
  // the caller takes its place.
  put_pid(vc->switch_pid);
  vc->switch_pid = get_task_pid(current_task, PIDTYPE_PID);
  // Forgets a switch that was waiting for the former controller's answer.
  vc->switch_target = -1;
  console_unlock();
  return 0;
}

static int release_display(struct vc_record *vc, unsigned long arg) {
  int ret = 0;
  console_lock();
  if (vc->switch_mode.mode != VT_PROCESS) ret = -EINVAL;
  else if (vc->switch_target < 0) ret = arg == VT_ACKACQ ? 0 : -EINVAL;
  else if (arg == 0) vc->switch_target = -1;
  else {
    unsigned int target = (unsigned int)vc->switch_target;
    vc->switch_target = -1;
    // The target may have been released while the controller took its time, so it is allocated
    // again if needed. The pending mark is cleared first, so the same request cannot be answered
    // twice.
    ret = vt_slot_allocate(target);
    if (!ret) switch_complete(target);
  }
  console_unlock();
  return ret;
}

static int activate(unsigned int number) {
  if (number == 0 || number > MAX_NR_CONSOLES) return -ENXIO;
  console_lock();
  int ret = vt_slot_allocate(number - 1);
  // This only asks for the switch; use wait_until_active to wait for its end.
  if (!ret) request_console_switch(number - 1);
  console_unlock();
  return ret;
}

static int set_and_activate(unsigned long arg) {
  struct vt_setactivate_rec sa;
  if (get_rec(&sa, arg)) return -EFAULT;
  if (sa.console == 0 || sa.console > MAX_NR_CONSOLES) return -ENXIO;
  unsigned int index = sa.console - 1;
  console_lock();
  int ret = vt_slot_allocate(index);
  if (!ret) {
    // Mode and controller are in place before the switch is requested, under one hold of the lock,
    // so the new VT already signals the caller when it comes to the front.
    struct vc_record *vc = vc_cons[index].vc;
    vc->switch_mode = sa.mode;
    vc->switch_mode.frsig = 0;
    put_pid(vc->switch_pid);
    vc->switch_pid = get_task_pid(current_task, PIDTYPE_PID);
    request_console_switch(index);
  }
  console_unlock();
  return ret;
}

static int get_state(unsigned long arg) {
  console_lock();
  // Bit 0 is set in every answer and bit i + 1 stands for slot i, so with the first two VTs in use
  // the result is 7. Sixteen bits leave room for 15 VTs.
  u16 state = 1;
  for (unsigned int i = 0; i < MAX_NR_CONSOLES && i < 15; i++)
    if (vt_in_use(i)) state |= (u16)(1u << (i + 1));
  u16 active = (u16)(fg_console + 1);
  console_unlock();
  // The signal word between them is left as the caller gave it.
  if (_copy_to_user((void __user *)arg, &active, 2) || _copy_to_user((void __user *)(arg + 4), &state, 2))
    return -EFAULT;
  return 0;
}

static int wait_event_ioctl(unsigned long arg) {
  struct vt_event_rec ev;
  if (get_rec(&ev, arg)) return -EFAULT;
  // Accepts just the four event bits defined above.
  if (ev.event & ~0x0fu) return -EINVAL;
  struct vt_event_waiter w = {};
  w.mask = ev.event;
  if (vt_event_wait(&w)) return -EINTR;
  return put_rec(arg, &w.ev);
}

static int io_ports(unsigned long from, unsigned long num, int on) {
  return x86_set_io_port_permission(from, num, on) ? -ENXIO : 0;
}

// ---- the dispatcher -----------------------------------------------------------------------------

int vt_driver_ioctl(struct tty *tty, unsigned int cmd, unsigned long arg) {
  struct vc_record *vc = (struct vc_record *)tty->driver_data;
  if (!vc) return -ENOIOCTLCMD;
  unsigned int console = vc->number;
  // Permission comes from the tty being the caller's controlling terminal, or from the capability.
  // Some commands below ask for the capability as well.
  bool perm = current_task->signal_group_ref->tty == tty || capable(CAP_SYS_TTY_CONFIG);
  switch (cmd) {
    case KIOCSOUND:
      if (!perm) return -EPERM;
      kd_mksound(arg ? PIT_HZ / (unsigned int)arg : 0, 0);
      return 0;
    case KDMKTONE: {
      if (!perm) return -EPERM;
      unsigned int period = arg & 0xffff;
      // The low half of arg is the period and the high half the length in milliseconds. A period
      // of 1193 gives 1193182 / 1193 = 1000 Hz; a zero in either half turns the sound off.
      unsigned int ticks = (unsigned int)__msecs_to_jiffies((arg >> 16) & 0xffff);
      kd_mksound(period && ticks ? PIT_HZ / period : 0, ticks);
      return 0;
    }
    case KDGETLED: return put_byte(arg, vt_do_kdgetled());
    case KDSETLED:
      if (!perm) return -EPERM;
      return vt_do_kdsetled(console, (unsigned int)arg);
    case KDGKBTYPE: return put_byte(arg, 2);
    case KDADDIO:
    case KDDELIO:
      if (arg < GPFIRST || arg > GPLAST) return -EINVAL;
      return io_ports(arg, 1, cmd == KDADDIO);
    case KDENABIO:
    case KDDISABIO: return io_ports(GPFIRST, GPNUM, cmd == KDENABIO);
    case KDSETMODE:
      if (!perm) return -EPERM;
      return set_display_mode(vc, arg);
    case KDGETMODE: return put_int(arg, vc->display_mode);
    case KDMAPDISP:
    case KDUNMAPDISP: return -EINVAL;
    case GIO_SCRNMAP:
    case PIO_SCRNMAP: {
      unsigned char map[256];
      if (cmd == GIO_SCRNMAP) {
        screen_map_get_kernel(map);
        return _copy_to_user((void __user *)arg, map, 256) ? -EFAULT : 0;
      }
      if (!perm) return -EPERM;
      if (_copy_from_user(map, (const void __user *)arg, 256)) return -EFAULT;
      return screen_map_set_kernel(map);
    }
    case KDGKBMODE: return put_int(arg, vt_do_kdgkbmode(console));
    case KDSKBMODE: {
      if (!perm) return -EPERM;
      int ret = vt_do_kdskbmode(console, (int)arg);
      // Input queued under the old keyboard mode would be misread under the new one, so it is
      // dropped.
      if (!ret) tty_ldisc_flush(tty);
      return ret;
    }
    case KDGKBENT:
    case KDSKBENT: {
      // Changing the key tables needs the capability even on the caller's own terminal.
      if (cmd == KDSKBENT && (!perm || !capable(CAP_SYS_TTY_CONFIG))) return -EPERM;
      struct kbentry e;
      // Read for a get too, because the record says which entry is wanted.
      if (get_rec(&e, arg)) return -EFAULT;
      if (cmd == KDSKBENT) return vt_do_kdskbent(console, &e);
      int ret = vt_do_kdgkbent(console, &e);
      return ret ? ret : put_rec(arg, &e);
    }
    case KDGKBSENT:
    case KDSKBSENT: {
      if (cmd == KDSKBSENT && (!perm || !capable(CAP_SYS_TTY_CONFIG))) return -EPERM;
      struct kbsentry *e = (struct kbsentry *)kmalloc(sizeof(*e), GFP_KERNEL);
      if (!e) return -ENOMEM;
      int ret = get_rec(e, arg);
      if (!ret && cmd == KDSKBSENT) ret = vt_do_kdskbsent(e);
      else if (!ret) ret = vt_do_kdgkbsent(e);
      if (!ret && cmd == KDGKBSENT) ret = put_rec(arg, e);
      kfree(e);
      return ret;
    }
    case KDGKBDIACR:
    case KDSKBDIACR:
      if (cmd == KDSKBDIACR && !perm) return -EPERM;
      return kbd_record<struct kbdiacrs>(arg, cmd == KDSKBDIACR, vt_do_kdgkbdiacr, vt_do_kdskbdiacr);
    case KDGKBDIACRUC:
    case KDSKBDIACRUC:
      if (cmd == KDSKBDIACRUC && !perm) return -EPERM;
      return kbd_record<struct kbdiacrsuc>(arg, cmd == KDSKBDIACRUC, vt_do_kdgkbdiacruc, vt_do_kdskbdiacruc);
    case KDGETKEYCODE:
    case KDSETKEYCODE: {
      if (cmd == KDSETKEYCODE && (!perm || !capable(CAP_SYS_TTY_CONFIG))) return -EPERM;
      struct kbkeycode k;
      if (get_rec(&k, arg)) return -EFAULT;
      if (cmd == KDSETKEYCODE) return vt_do_setkeycode(&k);
      int ret = vt_do_getkeycode(&k);
      return ret ? ret : put_rec(arg, &k);
    }
    case KDSIGACCEPT:
      if (!perm || !capable(CAP_KILL)) return -EPERM;
      if (arg < 1 || arg > 64 || arg == SIGKILL) return -EINVAL;
      // The global holds a reference on the pid, which is given back before the new one is stored.
      put_pid(spawn_console_pid);
      spawn_console_pid = get_task_pid(current_task, PIDTYPE_PID);
      spawn_console_signal = (int)arg;
      return 0;
    case KDKBDREP: {
      if (!capable(CAP_SYS_TTY_CONFIG)) return -EPERM;
      struct kbd_repeat r;
      if (get_rec(&r, arg)) return -EFAULT;
      int ret = vt_do_kbkeycode_repeat(&r);
      // The record is copied back after success, so the caller gets whatever
      // vt_do_kbkeycode_repeat left in it.
      return ret ? ret : put_rec(arg, &r);
    }
    case KDGKBMETA: return put_int(arg, vt_do_kdgkbmeta(console));
    case KDSKBMETA: return vt_do_kdskbmeta(console, (int)arg);
    case KDGKBLED: return put_byte(arg, vt_do_kdgkbled(console));
    case KDSKBLED:
      if (!perm) return -EPERM;
      return vt_do_kdskbled(console, arg);
    case GIO_UNIMAP:
      // Reading the map needs no permission on the foreground VT.
      if (!perm && console != (unsigned int)fg_console) return -EPERM;
      return unimap_get_user(vc, arg);
    case PIO_UNIMAP:
      if (!perm) return -EPERM;
      return unimap_set_user(vc, arg);
    case PIO_UNIMAPCLR:
      if (!perm) return -EPERM;
      return unimap_clear(vc);
    case GIO_UNISCRNMAP:
    case PIO_UNISCRNMAP: {
      unsigned short map[256];
      if (cmd == GIO_UNISCRNMAP) {
        unicode_screen_map_get_kernel(map);
        return _copy_to_user((void __user *)arg, map, sizeof(map)) ? -EFAULT : 0;
      }
      if (!perm) return -EPERM;
      if (_copy_from_user(map, (const void __user *)arg, sizeof(map))) return -EFAULT;
      return unicode_screen_map_set_kernel(map);
    }
    case GIO_CMAP:
    case PIO_CMAP: {
      // 16 colours of three bytes each.
      unsigned char rgb[48];
      if (cmd == GIO_CMAP) {
        palette_get_defaults_kernel(rgb);
        return _copy_to_user((void __user *)arg, rgb, sizeof(rgb)) ? -EFAULT : 0;
      }
      if (!perm) return -EPERM;
      if (_copy_from_user(rgb, (const void __user *)arg, sizeof(rgb))) return -EFAULT;
      return palette_set_defaults_kernel(rgb);
    }
    case KDFONTOP: return font_operation(vc, arg, perm);
    case TIOC_CONSOLE_COMMAND: return console_command(tty, arg);
    case VT_OPENQRY: {
      // The caller gets the first VT that nobody has open, counted from 1, or -1 if there is none.
      // It is not reserved, so another task may open it first.
      int n = -1;
      console_lock();
      for (unsigned int i = 0; i < MAX_NR_CONSOLES; i++)
        if (!vt_in_use(i)) {
          n = (int)i + 1;
          break;
        }
      console_unlock();
      return put_int(arg, n);
    }
    case VT_GETMODE: {
      console_lock();
      struct vt_mode m = vc->switch_mode;
      console_unlock();
      return put_rec(arg, &m);
    }
    case VT_SETMODE: {
      if (!perm) return -EPERM;
      struct vt_mode m;
      if (get_rec(&m, arg)) return -EFAULT;
      // Lets VT_AUTO and VT_PROCESS through.
      if ((unsigned char)m.mode > VT_PROCESS) return -EINVAL;
      return set_mode_record(vc, &m);
    }
    case VT_GETSTATE: return get_state(arg);
    case VT_RELDISP:
      if (!perm) return -EPERM;
      return release_display(vc, arg);
    case VT_ACTIVATE:
      if (!perm) return -EPERM;
      // The value is limited before it is narrowed, so a huge arg cannot be cut down to a valid VT
      // number; activate then returns -ENXIO for it.
      return activate((unsigned int)min(arg, 0xffffUL));
    case VT_WAITACTIVE:
      if (!perm) return -EPERM;
      if (arg == 0 || arg > MAX_NR_CONSOLES) return -ENXIO;
      return wait_until_active((unsigned int)arg);
    case VT_DISALLOCATE:
      if (arg > MAX_NR_CONSOLES) return -ENXIO;
      // 0 stands for all VTs that are not busy, so the numbers of single VTs start at 1.
      if (arg == 0) {
        vt_disallocate_all();
        return 0;
      }
      return vt_disallocate_one((unsigned int)arg - 1);
    case VT_RESIZE: {
      if (!perm) return -EPERM;
      struct vt_sizes_rec s;
      if (get_rec(&s, arg)) return -EFAULT;
      console_lock();
      for (unsigned int i = 0; i < MAX_NR_CONSOLES; i++) {
        struct vc_record *c = vc_cons[i].vc;
        if (!c) continue;
        // Set again for each VT because vt_change_size clears it on every call. A zero row or
        // column count keeps that VT's present one.
        c->resize_by_user = 1;
        vc_resize(c, s.v_cols, s.v_rows);
      }
      console_unlock();
      return 0;
    }
    case VT_RESIZEX:
      if (!perm) return -EPERM;
      return resize_extended(vc, arg);
    case VT_LOCKSWITCH:
    case VT_UNLOCKSWITCH:
      if (!capable(CAP_SYS_TTY_CONFIG)) return -EPERM;
      // switch_to_vt does nothing while this is set.
      switching_locked = cmd == VT_LOCKSWITCH;
      return 0;
    case VT_GETHIFONTMASK: {
      u16 bit = vc->font512_bit;
      return put_rec(arg, &bit);
    }
    case VT_WAITEVENT: return wait_event_ioctl(arg);
    case VT_SETACTIVATE:
      if (!perm) return -EPERM;
      return set_and_activate(arg);
    default: return -ENOIOCTLCMD;
  }
}
