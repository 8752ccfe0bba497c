// Selection and paste on the VTs, and the console commands of the VT
// driver's command ioctl (blanking, scrolling, kernel-message redirection,
// shift state and mouse-reporting queries).
#include "nolvo/kernel.h"
#include "nolvo/capability.h"
#include "nolvo/console.h"
#include "nolvo/keyboard.h"
#include "nolvo/mutex.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/slab.h"
#include "nolvo/tty.h"
#include "nolvo/uaccess.h"
#include "nolvo/vt.h"
#include "nolvo/wait.h"
#include "vt_internal.h"

// Tracks one text selection on a VT, highlights it, keeps a copy of its characters and later feeds
// that copy to a tty as input. console_command reads a subcommand byte from user memory and
// dispatches on it. A selection request passes through set_selection_kernel, which takes both
// locks, into set_selection_locked, which turns coordinates into byte offsets, updates the
// highlight and has copy_selection store the text. paste_selection works from the stored text
// alone, so clearing the highlight does not stop a paste. Where both locks are held,
// selection_lock is taken before console_lock.
static struct vc_record *selection_vt;
// Byte offsets into the screen, two bytes per cell, both ends inclusive. A first offset of -1
// means nothing is highlighted, whatever the last offset holds.
static int selection_first = -1, selection_last;
static bool selection_unicode;
static char *selection_text;
static unsigned int selection_length;
static DEFINE_MUTEX(selection_lock);
static bool pointer_shown;

// One bit per ASCII code: the high bits of the code pick the word and the low five bits the bit in
// it. '-' is 0x2d, so word 1, bit 13, which is set. The defaults accept letters, digits, '-', '.',
// '/' and '_'.
static u32 word_chars[4] = {0x00000000, 0x03ffe000, 0x87fffffe, 0x07fffffe};

enum : int { SEL_CHAR = 0, SEL_WORD = 1, SEL_LINE = 2, SEL_POINTER = 3, SEL_CLEAR = 4, SEL_MOUSE = 16 };

// The test for codes above 0x7f must come first: it keeps the index within the four words and
// makes every non-ASCII character part of a word.
static bool is_word_char(u32 c) { return c > 0x7f || (word_chars[c >> 5] >> (c & 31)) & 1; }
static bool is_space(u32 c) { return c == ' '; }

static u32 selection_char(int offset, bool unicode) {
  if (unicode) return screen_glyph_unicode(selection_vt, offset / 2);
  return inverse_translate(selection_vt, screen_glyph(selection_vt, offset), false);
}

bool vt_selection_held_by(const struct vc_record *vc) { return selection_first != -1 && vc == selection_vt; }

// Leaves selection_text and selection_length alone, so the copied text can still be pasted after
// the highlight is gone.
void vt_selection_clear(void) {
  if (pointer_shown && selection_vt) {
    toggle_pointer_cell(selection_vt, -1);
    pointer_shown = false;
  }
  if (selection_first != -1 && selection_vt) {
    // The call that draws the highlight also removes it, so it must cover exactly the cells that
    // were drawn. The + 2 counts the last cell, since selection_last is where that cell starts.
    highlight_cells(selection_vt, selection_first, selection_last - selection_first + 2, 1);
    selection_first = -1;
  }
}

void vt_selection_clear_on(struct vc_record *vc) {
  if (vc == selection_vt) vt_selection_clear();
}

int mouse_reporting_mode(void) {
  struct vc_record *vc = vc_cons[fg_console].vc;
  return vc ? vc->mouse_reporting : 0;
}

static void highlight_range(struct vc_record *vc, int from, int to) { highlight_cells(vc, from, to - from + 2, 1); }

// Writes one to four bytes and returns the count, without a terminator. For example, 0xe9 gives
// 0xc3 0xa9, and 0x20ac gives 0xe2 0x82 0xac.
static unsigned int put_utf8(char *p, u32 c) {
  // Replacing out-of-range codes bounds the output at four bytes, the figure copy_selection sizes
  // its buffer with.
  if (c > 0x10ffff) c = 0xfffd;
  if (c < 0x80) {
    p[0] = (char)c;
    return 1;
  }
  if (c < 0x800) {
    p[0] = (char)(0xc0 | (c >> 6));
    p[1] = (char)(0x80 | (c & 0x3f));
    return 2;
  }
  if (c < 0x10000) {
    p[0] = (char)(0xe0 | (c >> 12));
    p[1] = (char)(0x80 | ((c >> 6) & 0x3f));
    p[2] = (char)(0x80 | (c & 0x3f));
    return 3;
  }
  p[0] = (char)(0xf0 | (c >> 18));
  p[1] = (char)(0x80 | ((c >> 12) & 0x3f));
  p[2] = (char)(0x80 | ((c >> 6) & 0x3f));
  p[3] = (char)(0x80 | (c & 0x3f));
  return 4;
}

// Copies the cells from first to last into a new buffer. Trailing blanks of a row become one '\r',
// while a row filled up to its last cell gets none, so a line that wrapped is pasted back in one
// piece.
static int copy_selection(int first, int last, bool unicode) {
  unsigned int cells = (unsigned int)(last - first) / 2 + 1;
  // Worst case per cell. The '\r' needs no extra room, because it is written only where at least
  // one blank was dropped.
  unsigned int per = unicode ? 4 : 1;
  if (cells > 0xffffffffu / per) return -ENOMEM;
  char *buf = (char *)kmalloc(cells * per, GFP_KERNEL);
  if (!buf) {
    printk("\0014selection: kmalloc() failed\n");
    vt_selection_clear();
    return -ENOMEM;
  }
  // The old text is freed only once the new buffer exists, so a failed allocation leaves the
  // previous text and its length in place for pasting.
  kfree(selection_text);
  selection_text = buf;
  char *bp = buf, *obp = buf;
  int row_bytes = (int)selection_vt->row_bytes;
  for (int i = first; i <= last; i += 2) {
    u32 c = selection_char(i, unicode);
    if (unicode) bp += put_utf8(bp, c);
    else *bp++ = (char)c;
    // obp stays just past the last non-blank of the row. For a row of "ab" and blanks it stops
    // after 'b', and the row edge below cuts back to there, giving "ab\r". An entirely blank row
    // gives "\r" alone.
    if (!is_space(c)) obp = bp;
    if (!((i + 2) % row_bytes)) {
      // The row ended in spaces: cut them, end the line.
      if (obp != bp) {
        bp = obp;
        *bp++ = '\r';
      }
      obp = bp;
    }
  }
  selection_length = (unsigned int)(bp - buf);
  return 0;
}

struct selection_request {
  u16 xs, ys, xe, ye, mode;
};

// Runs with selection_lock and the console lock held by set_selection_kernel. Returns 0 or a
// negative errno.
static int set_selection_locked(const struct selection_request *v, struct tty *tty) {
  struct vc_record *vc = vc_cons[fg_console].vc;
  if (!vc) return -ENXIO;
  poke_pending = true;
  schedule_console_work();
  int mode = v->mode;
  if (mode == SEL_CLEAR) {
    vt_selection_clear();
    return 0;
  }
  // Coordinates arrive counted from 1. A 0 wraps to 0xffff in the u16 cast and is then clamped to
  // the last column or row, like other values that are too large.
  unsigned int xs = min((unsigned int)(u16)(v->xs - 1), vc->columns - 1);
  unsigned int ys = min((unsigned int)(u16)(v->ys - 1), vc->rows - 1);
  unsigned int xe = min((unsigned int)(u16)(v->xe - 1), vc->columns - 1);
  unsigned int ye = min((unsigned int)(u16)(v->ye - 1), vc->rows - 1);
  // While the VT has mouse reporting on, a request with the SEL_MOUSE bit becomes a report and
  // leaves the selection untouched. With reporting off, the same mode matches no case below and
  // ends in -EINVAL.
  if (vc->mouse_reporting && (mode & SEL_MOUSE)) {
    queue_mouse_report(tty, mode & 15, (int)xs, (int)ys);
    return 0;
  }
  int row_bytes = (int)vc->row_bytes;
  int ps = (int)(ys * vc->row_bytes + 2 * xs), pe = (int)(ye * vc->row_bytes + 2 * xe);
  if (ps > pe) {
    int tmp = ps;
    ps = pe;
    pe = tmp;
  }
  // The old selection must be cleared before selection_vt changes, because vt_selection_clear
  // removes the highlight from the VT that selection_vt names. The new value must be in place
  // before selection_char reads any cell.
  if (vc != selection_vt) {
    vt_selection_clear();
    selection_vt = vc;
  }
  bool unicode = keyboard_states[vc->number].mode == VC_UNICODE;
  int new_first, new_last;
  switch (mode) {
    case SEL_CHAR:
      new_first = ps;
      new_last = pe;
      break;
    case SEL_WORD: {
      // The cell under each end decides what is gathered: blanks extend over blanks, anything else
      // over word characters. Starting on a character that is neither, such as '(', keeps that one
      // cell.
      bool spc = is_space(selection_char(ps, unicode));
      for (new_first = ps;; ps -= 2) {
        u32 c = selection_char(ps, unicode);
        if ((spc && !is_space(c)) || (!spc && !is_word_char(c))) break;
        new_first = ps;
        // A word never crosses a row edge. At the top left cell this stop also keeps ps from going
        // below zero.
        if (!(ps % row_bytes)) break;
      }
      spc = is_space(selection_char(pe, unicode));
      for (new_last = pe;; pe += 2) {
        u32 c = selection_char(pe, unicode);
        if ((spc && !is_space(c)) || (!spc && !is_word_char(c))) break;
        new_last = pe;
        if (!((pe + 2) % row_bytes)) break;
      }
      break;
    }
    case SEL_LINE:
      new_first = ps - ps % row_bytes;
      // Gives the last cell of the row holding pe. With 160 bytes per row and pe at 170, that is
      // 170 + 160 - 10 - 2 = 318.
      new_last = pe + row_bytes - pe % row_bytes - 2;
      break;
    case SEL_POINTER:
      // Only the pointer cell changes here. The highlighted selection and its text stay as they
      // are.
      toggle_pointer_cell(vc, pe);
      pointer_shown = true;
      return 0;
    default: return -EINVAL;
  }
  if (pointer_shown) {
    toggle_pointer_cell(vc, -1);
    pointer_shown = false;
  }
  // A selection ending in spaces before the row edge takes the rest of the row.
  // A range ending on the first or the last cell of a row stays as it is.
  if (new_last > new_first && new_last % row_bytes && (new_last + 2) % row_bytes &&
      is_space(selection_char(new_last, unicode))) {
    // Looks for a non-blank in the rest of the row. With 160-byte rows and new_last at 20, the
    // scan runs from 22. If all is blank it stops at 158, which becomes the new end; if it meets a
    // character at 40, new_last stays 20.
    int pe2 = new_last + 2;
    for (;;) {
      u32 c = selection_char(pe2, unicode);
      if (!is_space(c) || !((pe2 + 2) % row_bytes)) break;
      pe2 += 2;
    }
    if (is_space(selection_char(pe2, unicode))) new_last = pe2;
  }
  // Only the cells that differ from the old highlight are redrawn, since redrawing a highlighted
  // cell would turn it off. With the start unchanged and the end moving from 20 to 30, cells 22 to
  // 30 are drawn. If both ends moved, the old range is cleared first.
  if (selection_first == -1) {
    highlight_range(vc, new_first, new_last);
  } else if (new_first == selection_first) {
    if (new_last > selection_last) highlight_range(vc, selection_last + 2, new_last);
    else if (new_last < selection_last) highlight_range(vc, new_last + 2, selection_last);
  } else if (new_last == selection_last) {
    if (new_first < selection_first) highlight_range(vc, new_first, selection_first - 2);
    else if (new_first > selection_first) highlight_range(vc, selection_first, new_first - 2);
  } else {
    vt_selection_clear();
    highlight_range(vc, new_first, new_last);
  }
  // A repeated request for the same range needs no new copy. The Unicode flag is part of the
  // comparison because it decides how the stored bytes are encoded.
  if (new_first == selection_first && new_last == selection_last && selection_unicode == unicode &&
      selection_text)
    return 0;
  selection_first = new_first;
  selection_last = new_last;
  selection_unicode = unicode;
  return copy_selection(new_first, new_last, unicode);
}

int set_selection_kernel(const struct selection_request *v, struct tty *tty) {
  mutex_lock(&selection_lock);
  console_lock();
  int ret = set_selection_locked(v, tty);
  console_unlock();
  mutex_unlock(&selection_lock);
  return ret;
}

// Feeds the stored text to the line discipline piece by piece, sleeping while the reader is
// behind. Returns 0, -EIO without a line discipline, or -EINTR on a signal; bytes delivered before
// the signal are not taken back.
int paste_selection(struct tty *tty) {
  struct vc_record *vc = (struct vc_record *)tty->driver_data;
  console_lock();
  poke_pending = true;
  schedule_console_work();
  // The console lock is dropped before selection_lock is taken below, so this path never holds the
  // two in the reverse order.
  console_unlock();
  struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
  if (!ld) return -EIO;
  tty_buffer_lock_exclusive(&vc->port);
  struct wait_entry we;
  init_wait_entry(&we, 0);
  int ret = 0;
  mutex_lock(&selection_lock);
  unsigned int pasted = 0;
  // Both values are read again on each pass, because a new selection can replace the buffer
  // whenever the mutex is dropped for a sleep.
  while (selection_text && pasted < selection_length) {
    prepare_to_wait_event(&vc->paste_wait, &we, TASK_INTERRUPTIBLE);
    if (task_signal_pending(current_task)) {
      ret = -EINTR;
      break;
    }
    if (test_bit(TTY_THROTTLED, &tty->flags)) {
      // Sleeping without the mutex lets other tasks change the selection while the tty is
      // throttled.
      mutex_unlock(&selection_lock);
      schedule();
      mutex_lock(&selection_lock);
      continue;
    }
    int n = tty_ldisc_receive_buf(ld, (const unsigned char *)selection_text + pasted, nullptr,
                                  (int)(selection_length - pasted));
    if (n <= 0) {
      // No room: wait for the reader to make some.
      mutex_unlock(&selection_lock);
      schedule_timeout(1);
      mutex_lock(&selection_lock);
      continue;
    }
    pasted += (unsigned int)n;
  }
  mutex_unlock(&selection_lock);
  finish_wait(&vc->paste_wait, &we);
  tty_buffer_unlock_exclusive(&vc->port);
  tty_ldisc_deref(ld);
  return ret;
}

// ---- the command ioctl ---------------------------------------------------------------------------

enum : unsigned char {
  TIOCL_SETSEL = 2, TIOCL_PASTESEL = 3, TIOCL_UNBLANKSCREEN = 4, TIOCL_SELLOADLUT = 5, TIOCL_GETSHIFTSTATE = 6,
  TIOCL_GETMOUSEREPORTING = 7, TIOCL_SETVESABLANK = 10, TIOCL_SETKMSGREDIRECT = 11, TIOCL_GETFGCONSOLE = 12,
  TIOCL_SCROLLCONSOLE = 13, TIOCL_BLANKSCREEN = 14, TIOCL_BLANKEDSCREEN = 15, TIOCL_GETKMSGREDIRECT = 17,
};

// Stores the reply over the subcommand byte that the caller passed at the same address. Only the
// low eight bits survive, so -1 arrives as 0xff.
static int put_byte_at(unsigned long arg, int v) {
  unsigned char b = (unsigned char)v;
  return _copy_to_user((void __user *)arg, &b, 1) ? -EFAULT : 0;
}

int console_command(struct tty *tty, unsigned long arg) {
  unsigned char type;
  if (_copy_from_user(&type, (const void __user *)arg, 1)) return -EFAULT;
  // The caller must have this tty as its controlling terminal or hold CAP_SYS_ADMIN. Redirecting
  // kernel messages asks for the capability again, so owning the tty is not enough there.
  if (current_task->signal_group_ref->tty != tty && !capable(CAP_SYS_ADMIN)) return -EPERM;
  switch (type) {
    case TIOCL_SETSEL: {
      // Five 16-bit fields follow the subcommand byte directly, so they start at an odd distance
      // from arg. They are fetched as bytes and then copied into the struct.
      unsigned char raw[10];
      if (_copy_from_user(raw, (const void __user *)(arg + 1), sizeof(raw))) return -EFAULT;
      struct selection_request v;
      __builtin_memcpy(&v, raw, sizeof(raw));
      return set_selection_kernel(&v, tty);
    }
    case TIOCL_PASTESEL: return paste_selection(tty);
    case TIOCL_UNBLANKSCREEN:
      console_lock();
      do_unblank_screen(0);
      console_unlock();
      return 0;
    case TIOCL_SELLOADLUT: {
      u32 lut[4];
      // The table is read into a local first, so a fault leaves word_chars unchanged. The mutex
      // keeps a word selection from seeing a half-replaced table.
      if (_copy_from_user(lut, (const void __user *)(arg + 4), sizeof(lut))) return -EFAULT;
      mutex_lock(&selection_lock);
      __builtin_memcpy(word_chars, lut, sizeof(lut));
      mutex_unlock(&selection_lock);
      return 0;
    }
    case TIOCL_GETSHIFTSTATE: return put_byte_at(arg, (int)keyboard_shift_state());
    case TIOCL_GETMOUSEREPORTING: {
      console_lock();
      int v = mouse_reporting_mode();
      console_unlock();
      return put_byte_at(arg, v);
    }
    case TIOCL_SETVESABLANK: {
      unsigned char level;
      if (_copy_from_user(&level, (const void __user *)(arg + 1), 1)) return -EFAULT;
      console_lock();
      // Levels of 4 and above are stored as 0 instead of being rejected.
      vesa_blank_level = level < 4 ? level : 0;
      console_unlock();
      return 0;
    }
    case TIOCL_GETKMSGREDIRECT: return put_byte_at(arg, kmsg_redirect_exchange(-1));
    case TIOCL_SETKMSGREDIRECT: {
      if (!capable(CAP_SYS_ADMIN)) return -EPERM;
      signed char target;
      if (_copy_from_user(&target, (const void __user *)(arg + 1), 1)) return -EFAULT;
      kmsg_redirect_exchange(target);
      return 0;
    }
    // The answer is the return value itself; nothing is written to user memory.
    case TIOCL_GETFGCONSOLE: return fg_console;
    case TIOCL_SCROLLCONSOLE: {
      s32 lines;
      if (_copy_from_user(&lines, (const void __user *)(arg + 4), 4)) return -EFAULT;
      console_lock();
      scroll_forward(vc_cons[fg_console].vc, lines);
      console_unlock();
      return 0;
    }
    case TIOCL_BLANKSCREEN:
      console_lock();
      poke_ignored = true;
      do_blank_screen(0);
      console_unlock();
      return 0;
    case TIOCL_BLANKEDSCREEN: return console_blanked;
    default: return -EINVAL;
  }
}
