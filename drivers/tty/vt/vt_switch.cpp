// Console switching, blanking and the console's deferred work: repaints
// on a switch, switch requests run from the work item, the blank timer with
// the VESA power-down step, scrollback requests, the kernel-message target
// and the debugger hooks.
#include "nolvo/kernel.h"
#include "nolvo/console.h"
#include "nolvo/jiffies.h"
#include "nolvo/moduleparam.h"
#include "nolvo/timer.h"
#include "nolvo/keyboard.h"
#include "nolvo/vt.h"
#include "nolvo/workqueue.h"
#include "vt_internal.h"

int blank_delay_seconds;
core_param(consoleblank, blank_delay_seconds, int, 0444);
int blank_phase;
unsigned long vesa_off_delay;
int vesa_blank_level;
bool poke_ignored;
bool poke_pending;
int pending_scroll_delta;
int (*console_blank_hook)(int);
int kmsg_target_vt;

static bool blank_timeout_hit;
static struct wheel_timer blank_timer;
static bool blank_timer_ready;

static void vt_deferred_work_fn(struct work_item *) {
  console_lock();
  vt_deferred_work_run();
  console_unlock();
}
static DECLARE_WORK(vt_deferred_work, vt_deferred_work_fn);

void schedule_console_work(void) { schedule_work(&vt_deferred_work); }

static void blank_timer_fn(struct wheel_timer *) {
  blank_timeout_hit = true;
  schedule_console_work();
}

static void blank_timer_arm(unsigned long delay) {
  if (!blank_timer_ready) {
    init_timer_key(&blank_timer, blank_timer_fn, 0, "blank_timer", nullptr);
    blank_timer_ready = true;
  }
  mod_timer(&blank_timer, jiffies + delay);
}

static void blank_timer_stop(void) {
  if (blank_timer_ready) del_timer(&blank_timer);
}

void restart_blank_timer(void) {
  if (!blank_delay_seconds) return;
  blank_phase = 1;
  blank_timer_arm((unsigned long)blank_delay_seconds * HZ);
}

// ---- repaint and switch ------------------------------------------------------------------

void redraw_screen(struct vc_record *vc, int is_switch) {
  if (!vc) return;
  bool repaint;
  if (is_switch) {
    struct vc_record *old = vc_cons[fg_console].vc;
    if (old == vc) return;
    bool was_shown = con_is_visible(vc);
    *vc->display_owner = vc;
    fg_console = vc->number;
    if (old) {
      cursor_hide(old);
      if (!con_is_visible(old)) {
        vc_sync_to_buffer(old);
        vc_map_origin(old);
      }
    }
    tty0_active_notify();
    repaint = !was_shown;
  } else {
    cursor_hide(vc);
    repaint = true;
  }
  if (repaint) {
    bool had_color = vc->has_color;
    vc_map_origin(vc);
    int update = vc->backend->switch_to(vc);
    palette_apply(vc);
    if (had_color != (bool)vc->has_color) {
      refresh_attributes(vc);
      vc_reset_cell_attrs(vc);
    }
    if (update && vc->display_mode != KD_GRAPHICS) redraw_cells(vc, vc->screen_start, (int)(vc->screen_bytes / 2));
  }
  cursor_show(vc);
  if (is_switch) {
    keyboard_recompute_shift_state();
    vt_event_post(VT_UPDATE, vc, 0);
  }
}

void vt_switch_to(struct vc_record *vc) {
  if (vc) switch_to_vt(vc->number);
}

// Set by the VT ioctls that lock switching.
bool switching_locked;

int request_console_switch(unsigned int index) {
  if (index >= MAX_NR_CONSOLES || !vt_is_allocated(index) || switching_locked) return -EINVAL;
  struct vc_record *fg = vc_cons[fg_console].vc;
  if (fg && fg->switch_mode.mode == 0 && fg->display_mode == KD_GRAPHICS) return -EINVAL;
  requested_console = (int)index;
  schedule_console_work();
  return 0;
}

void vt_deferred_work_run(void) {
  if (requested_console >= 0) {
    if (requested_console != fg_console && vt_is_allocated((unsigned int)requested_console)) {
      if (vc_cons[fg_console].vc) cursor_hide(vc_cons[fg_console].vc);
      vt_switch_to(vc_cons[requested_console].vc);
    }
    requested_console = -1;
  }
  if (poke_pending) {
    poke_pending = false;
    console_activity();
  }
  struct vc_record *fg = vc_cons[fg_console].vc;
  if (pending_scroll_delta) {
    vt_selection_clear();
    if (fg && fg->display_mode == KD_TEXT && fg->backend->view_shift) fg->backend->view_shift(fg, pending_scroll_delta);
    pending_scroll_delta = 0;
  }
  if (blank_timeout_hit) {
    do_blank_screen(0);
    blank_timeout_hit = false;
  }
  if (fg) vt_event_post(VT_UPDATE, fg, 0);
}

// ---- blanking --------------------------------------------------------------------------------

void console_activity(void) {
  blank_timer_stop();
  blank_timeout_hit = false;
  struct vc_record *fg = vc_cons[fg_console].vc;
  if (poke_ignored || !fg || fg->display_mode == KD_GRAPHICS) return;
  if (console_blanked) do_unblank_screen(0);
  else restart_blank_timer();
}

void do_blank_screen(int entering_gfx) {
  struct vc_record *vc = vc_cons[fg_console].vc;
  if (!vc) return;
  if (console_blanked) {
    if (blank_phase == 2) {
      blank_phase = 0;
      vc->backend->blank_display(vc, vesa_blank_level + 1, 0);
    }
    return;
  }
  if (entering_gfx) {
    cursor_hide(vc);
    vc_sync_to_buffer(vc);
    vc->backend->blank_display(vc, -1, 1);
    console_blanked = fg_console + 1;
    blank_phase = 0;
    vc_map_origin(vc);
    return;
  }
  blank_phase = 0;
  if (vc->display_mode != KD_TEXT) {
    console_blanked = fg_console + 1;
    return;
  }
  cursor_hide(vc);
  blank_timer_stop();
  blank_timeout_hit = false;
  vc_sync_to_buffer(vc);
  int r = vc->backend->blank_display(vc, vesa_off_delay ? 1 : vesa_blank_level + 1, 0);
  console_blanked = fg_console + 1;
  if (r) vc_map_origin(vc);
  if (console_blank_hook && console_blank_hook(1)) return;
  if (vesa_off_delay && vesa_blank_level) {
    blank_phase = 2;
    blank_timer_arm(vesa_off_delay);
  }
  vt_blank_event(vc, true);
}

void do_unblank_screen(int leaving_gfx) {
  poke_ignored = false;
  if (!console_blanked) return;
  if (!vt_is_allocated((unsigned int)fg_console)) {
    printk(KERN_WARNING "unblank_screen: tty %d not allocated ??\n", fg_console + 1);
    return;
  }
  struct vc_record *vc = vc_cons[fg_console].vc;
  if (vc->display_mode != KD_TEXT) return;
  restart_blank_timer();
  console_blanked = 0;
  if (vc->backend->blank_display(vc, 0, leaving_gfx)) redraw_screen(vc, 0);
  if (console_blank_hook) console_blank_hook(0);
  palette_apply(vc);
  cursor_show(vc);
  vt_blank_event(vc, false);
}

void vt_unblank_screen(void) { do_unblank_screen(0); }

// ---- scrollback ------------------------------------------------------------------------------

void scroll_forward(struct vc_record *vc, int rows) {
  if (!rows) rows = (int)(vc->rows / 2);
  pending_scroll_delta += rows;
  schedule_console_work();
}

void scroll_back_half(struct vc_record *vc) { scroll_forward(vc, -(int)(vc->rows / 2)); }

void vc_scrolldelta_helper(struct vc_record *vc, int rows, unsigned int rolled, void *base, unsigned int size) {
  unsigned long ubase = (unsigned long)base;
  if (!rows) {
    vc->view_origin = vc->screen_start;
    return;
  }
  long margin = (long)vc->row_bytes * 4;
  long from, wrap;
  long origin_off = (long)(vc->screen_start - ubase);
  long end_off = (long)(vc->screen_end - ubase);
  long view_off = (long)(vc->view_origin - ubase);
  if ((long)rolled > end_off + margin) {
    from = end_off;
    wrap = (long)rolled + (long)vc->row_bytes;
  } else {
    from = 0;
    wrap = (long)size;
  }
  long pos = ((view_off - from + wrap) % wrap) + (long)rows * (long)vc->row_bytes;
  long avail = (origin_off - from + wrap) % wrap;
  if (avail < 2 * margin) margin = 0;
  if (pos < margin) pos = 0;
  if (pos > avail - margin) pos = avail;
  vc->view_origin = ubase + (unsigned long)((from + pos) % wrap);
}

// ---- kernel-message target and debugger ------------------------------------------------------

int kmsg_redirect_exchange(int next) {
  if (next == -1) return __atomic_load_n(&kmsg_target_vt, __ATOMIC_SEQ_CST);
  return __atomic_exchange_n(&kmsg_target_vt, next, __ATOMIC_SEQ_CST);
}

static struct {
  int fg, previous, requested, blanked;
  unsigned char mode;
} debug_saved;

int con_debug_enter(struct vc_record *vc) {
  debug_saved.fg = fg_console;
  debug_saved.previous = previous_console;
  debug_saved.requested = requested_console;
  debug_saved.mode = vc->display_mode;
  debug_saved.blanked = console_blanked;
  vc->display_mode = KD_TEXT;
  console_blanked = 0;
  return vc->backend->debugger_enter ? vc->backend->debugger_enter(vc) : 0;
}

int con_debug_leave(void) {
  fg_console = debug_saved.fg;
  previous_console = debug_saved.previous;
  requested_console = debug_saved.requested;
  console_blanked = debug_saved.blanked;
  struct vc_record *vc = vc_cons[fg_console].vc;
  if (!vc) return 0;
  vc->display_mode = debug_saved.mode;
  return vc->backend->debugger_leave ? vc->backend->debugger_leave(vc) : 0;
}
