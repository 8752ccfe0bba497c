// The escape-sequence writer: bytes written to a VT become cells, through
// UTF-8 decoding or the active translation table, with the control
// characters, ECMA-48 and VT102 sequences and the console's private ones.
#include "nolvo/kernel.h"
#include "nolvo/console.h"
#include "nolvo/jiffies.h"
#include "nolvo/sched.h"
#include "nolvo/string.h"
#include "nolvo/vt.h"
#include "vt_internal.h"

namespace {

// Bit n stands for control code n. Bits 0, 7 to 15, 24, 26 and 27 are set here; a code outside
// them, such as 1, is printed as a glyph when UTF-8 is off.
constexpr u32 CTRL_ACTION = 0x0d00ff81;  // codes that act instead of printing
// Lacks bits 7, 9, 11, 24 and 26 of the mask above, so with display_controls on the bell and tab
// codes print as glyphs, while backspace, line feed and ESC still act.
constexpr u32 CTRL_ALWAYS = 0x0800f501;  // codes that act even with display_controls on

// Entry n is the largest code point that n continuation bytes may carry, so a sequence with n of
// them must lie above entry n - 1 or it is overlong.
constexpr u32 utf8_limits[6] = {0x7f, 0x7ff, 0xffff, 0x1fffff, 0x3ffffff, 0x7fffffff};

struct interval {
  u32 first, last;
};
constexpr interval double_width[] = {
    {0x1100, 0x115f}, {0x2329, 0x232a}, {0x2e80, 0x303e}, {0x3040, 0xa4cf}, {0xac00, 0xd7a3},  {0xf900, 0xfaff},
    {0xfe10, 0xfe19}, {0xfe30, 0xfe6f}, {0xff00, 0xff60}, {0xffe0, 0xffe6}, {0x20000, 0x2fffd}, {0x30000, 0x3fffd},
};

// Binary search over double_width, whose inclusive ranges must stay sorted and apart. For 0x4e00
// it tries entry 5, which starts too high at 0xf900, then entry 2, which ends too low at 0x303e,
// then entry 3, 0x3040 to 0xa4cf, which holds it.
bool is_double_width(u32 cp) {
  if (cp < double_width[0].first || cp > 0x3fffd) return false;
  int lo = 0, hi = (int)ARRAY_SIZE(double_width) - 1;
  while (lo <= hi) {
    int mid = (lo + hi) / 2;
    if (cp > double_width[mid].last) lo = mid + 1;
    else if (cp < double_width[mid].first) hi = mid - 1;
    else return true;
  }
  return false;
}

// The run of cells stored but not drawn yet.
struct pending_run {
  unsigned long from, to;
  int x;  // -1: none
};

// Hands the run to the backend in one call and marks it empty. The row is cursor.y at this moment,
// so a run must be drawn before the cursor leaves its row; vc_write_locked does so before each
// control byte and put_glyph before each wrap.
void draw_run(struct vc_record *vc, pending_run *r) {
  if (r->x < 0) return;
  vc->backend->draw_cells(vc, (const unsigned short *)r->from, (int)((r->to - r->from) / 2), (int)vc->cursor.y, r->x);
  r->x = -1;
}

bool should_update(const struct vc_record *vc) { return con_is_visible(vc) && !console_blanked; }

void fill(unsigned long start, unsigned short v, unsigned int n) {
  unsigned short *p = (unsigned short *)start;
  for (unsigned int i = 0; i < n; i++) p[i] = v;
}

void carriage_return(struct vc_record *vc) {
  vc->cursor_pos -= vc->cursor.x << 1;
  vc->cursor.x = 0;
  vc->wrap_pending = 0;
  vt_event_post(VT_WRITE, vc, '\r');
}

// At the top of the scrolling region the text moves down and the cursor stays; elsewhere the
// cursor goes up one row. On row 0 with a region that starts lower, neither moves.
void reverse_index(struct vc_record *vc) {
  if (vc->cursor.y == vc->region_top) {
    scroll_region(vc, vc->region_top, vc->region_bottom, SM_DOWN, 1);
  } else if (vc->cursor.y > 0) {
    vc->cursor.y--;
    vc->cursor_pos -= vc->row_bytes;
  }
  vc->wrap_pending = 0;
}

void backspace(struct vc_record *vc) {
  if (vc->cursor.x) {
    vc->cursor_pos -= 2;
    vc->cursor.x--;
    vc->wrap_pending = 0;
    vt_event_post(VT_WRITE, vc, '\b');
  }
}

void tab(struct vc_record *vc) {
  // tab_stops has 256 bits, so the search ends there and goes on to the last column. With the
  // default stops on 80 columns, x 3 goes to 8 and x 75 to 79; on 300 columns, x 250 goes to 299.
  unsigned int limit = min(vc->columns - 1, 256u);
  unsigned int x = vc->cursor.x + 1;
  while (x < limit && !test_bit(x, vc->tab_stops)) x++;
  if (x > limit) x = limit;
  if (x >= 256) x = vc->columns - 1;
  vc->cursor_pos -= vc->cursor.x << 1;
  vc->cursor.x = x;
  vc->cursor_pos += x << 1;
  vt_event_post(VT_WRITE, vc, '\t');
}

void report_identity(struct vc_record *vc) { report_string(&vc->port, "\033[?6c"); }

void report_cursor(struct vc_record *vc) {
  char buf[40];
  // In origin mode rows count from the top of the scrolling region, as the
  // cursor-position sequences take them.
  unsigned int row = vc->cursor.y + 1 - (vc->origin_mode ? vc->region_top : 0);
  snprintf(buf, sizeof(buf), "\033[%u;%uR", row, vc->cursor.x + 1);
  report_string(&vc->port, buf);
}

void default_attr(struct vc_record *vc) {
  vc->cursor.brightness = 1;
  vc->cursor.italic = vc->cursor.underline = vc->cursor.blink = vc->cursor.reverse = 0;
  vc->cursor.colour = vc->default_color;
}

unsigned int param_or_one(const struct vc_record *vc) { return vc->params[0] ? vc->params[0] : 1; }
int clamp_param(unsigned int v) { return (int)min(v, (unsigned int)VC_MAX_DIM); }

// ---- erasing, inserting, deleting ---------------------------------------------------

void csi_K(struct vc_record *vc, unsigned int mode) {
  unsigned long start;
  unsigned int count, x0;
  switch (mode) {
  case 0: start = vc->cursor_pos; count = vc->columns - vc->cursor.x; x0 = vc->cursor.x; break;
  case 1: start = vc->cursor_pos - (vc->cursor.x << 1); count = vc->cursor.x + 1; x0 = 0; break;
  case 2: start = vc->cursor_pos - (vc->cursor.x << 1); count = vc->columns; x0 = 0; break;
  default: return;
  }
  fill(start, vc->erase_cell, count);
  uniscr_fill(vc, x0, vc->cursor.y, count);
  vc->wrap_pending = 0;
  if (should_update(vc)) redraw_cells(vc, start, (int)count);
}

void csi_X(struct vc_record *vc, unsigned int n) {
  unsigned int count = min(n ? n : 1, vc->columns - vc->cursor.x);
  fill(vc->cursor_pos, vc->erase_cell, count);
  uniscr_fill(vc, vc->cursor.x, vc->cursor.y, count);
  if (should_update(vc)) vc->backend->erase_area(vc, (int)vc->cursor.y, (int)vc->cursor.x, 1, (int)count);
  vc->wrap_pending = 0;
}

// n must not exceed the cells from the cursor to the row's end, or rest - n wraps around;
// csi_final caps it and put_glyph passes 1. With 80 columns, x 70 and n 3, seven cells move right
// by three and the row's last three are lost.
void insert_chars(struct vc_record *vc, unsigned int n) {
  unsigned short *p = (unsigned short *)vc->cursor_pos;
  unsigned int rest = vc->columns - vc->cursor.x;
  memmove(p + n, p, (rest - n) * 2);
  fill((unsigned long)p, vc->erase_cell, n);
  uniscr_insert(vc, n);
  vc->wrap_pending = 0;
  if (should_update(vc)) redraw_cells(vc, (unsigned long)p, (int)rest);
}

// Mirrors insert_chars and has the same limit on n: the tail moves left and n erase cells fill the
// end of the row.
void delete_chars(struct vc_record *vc, unsigned int n) {
  unsigned short *p = (unsigned short *)vc->cursor_pos;
  unsigned int rest = vc->columns - vc->cursor.x;
  memmove(p, p + n, (rest - n) * 2);
  fill((unsigned long)(p + rest - n), vc->erase_cell, n);
  uniscr_delete(vc, n);
  vc->wrap_pending = 0;
  if (should_update(vc)) redraw_cells(vc, (unsigned long)p, (int)rest);
}

// ---- rendition ------------------------------------------------------------------------

void rgb_from_256(unsigned int n, unsigned int *r, unsigned int *g, unsigned int *b) {
  n &= 0xff;
  if (n < 8) {
    *r = n & 1 ? 0xaa : 0;
    *g = n & 2 ? 0xaa : 0;
    *b = n & 4 ? 0xaa : 0;
  } else if (n < 16) {
    *r = n & 1 ? 0xff : 0x55;
    *g = n & 2 ? 0xff : 0x55;
    *b = n & 4 ? 0xff : 0x55;
  } else if (n < 232) {
    // Entries 16 to 231 form a 6x6x6 cube with red as the highest digit. 208 gives k 192, digits
    // 5, 2 and 0, and so the levels 212, 85 and 0.
    unsigned int k = n - 16;
    *r = (k / 36) * 85 / 2;
    *g = ((k / 6) % 6) * 85 / 2;
    *b = (k % 6) * 85 / 2;
  } else {
    *r = *g = *b = (n * 10 - 8) & 0xff;
  }
}

// Squeezes RGB into three hue bits plus a brightness. A channel counts when it is above half the
// largest one: for 212, 85, 0 just red passes 106, and m above 0xaa makes it bright red. A dark
// grey would set all three bits and look white, so with m up to 0x55 it becomes bright black.
void rgb_foreground(struct vc_record *vc, unsigned int r, unsigned int g, unsigned int b) {
  unsigned int m = max(r, max(g, b));
  unsigned int hue = (r > m / 2 ? 4 : 0) | (g > m / 2 ? 2 : 0) | (b > m / 2 ? 1 : 0);
  if (hue == 7 && m <= 0x55) {
    hue = 0;
    vc->cursor.brightness = 2;
  } else {
    vc->cursor.brightness = m > 0xaa ? 2 : 1;
  }
  vc->cursor.colour = (unsigned char)((vc->cursor.colour & 0xf0) | hue);
}

// No brightness is kept for a background, so a channel counts from 0x80 up; the shifts put red,
// green and blue in bits 6, 5 and 4.
void rgb_background(struct vc_record *vc, unsigned int r, unsigned int g, unsigned int b) {
  vc->cursor.colour = (unsigned char)((vc->cursor.colour & 0x0f) | (r & 0x80) >> 1 | (g & 0x80) >> 2 | (b & 0x80) >> 3);
}

// Extended colour at parameter i: the index of the last parameter used.
unsigned int extended_colour(struct vc_record *vc, unsigned int i, bool fg) {
  unsigned int r, g, b;
  i++;
  // With no type parameter the returned index lies past param_count, which ends the loop in csi_m.
  // For 38;5;208;1 the index of 208 comes back, and csi_m goes on with the 1.
  if (i > vc->param_count) return i;
  if (vc->params[i] == 5 && i + 1 <= vc->param_count) {
    i++;
    rgb_from_256(vc->params[i], &r, &g, &b);
  } else if (vc->params[i] == 2 && i + 3 <= vc->param_count) {
    r = vc->params[i + 1] & 0xff;
    g = vc->params[i + 2] & 0xff;
    b = vc->params[i + 3] & 0xff;
    i += 3;
  } else {
    return i;
  }
  if (fg) rgb_foreground(vc, r, g, b);
  else rgb_background(vc, r, g, b);
  return i;
}

void csi_m(struct vc_record *vc) {
  struct cursor_state *c = &vc->cursor;
  // param_count is the index of the last parameter, not their number, so a sequence without
  // parameters still runs once with 0 and resets the rendition.
  for (unsigned int i = 0; i <= vc->param_count; i++) {
    unsigned int p = vc->params[i];
    switch (p) {
    case 0: default_attr(vc); break;
    case 1: c->brightness = 2; break;
    case 2: c->brightness = 0; break;
    case 3: c->italic = 1; break;
    case 4: case 21: c->underline = 1; break;
    case 5: c->blink = 1; break;
    case 7: c->reverse = 1; break;
    case 10:
      vc->glyph_table = select_translation(vc, c->charset_designation[c->active_set]);
      vc->display_controls = 0;
      vc->meta_bit7 = 0;
      break;
    case 11:
      vc->glyph_table = select_translation(vc, IBMPC_MAP);
      vc->display_controls = 1;
      vc->meta_bit7 = 0;
      break;
    case 12:
      vc->glyph_table = select_translation(vc, IBMPC_MAP);
      vc->display_controls = 1;
      vc->meta_bit7 = 1;
      break;
    case 22: c->brightness = 1; break;
    case 23: c->italic = 0; break;
    case 24: c->underline = 0; break;
    case 25: c->blink = 0; break;
    case 27: c->reverse = 0; break;
    case 38: i = extended_colour(vc, i, true); break;
    case 48: i = extended_colour(vc, i, false); break;
    case 39: c->colour = (unsigned char)((vc->default_color & 0x0f) | (c->colour & 0xf0)); break;
    case 49: c->colour = (unsigned char)((vc->default_color & 0xf0) | (c->colour & 0x0f)); break;
    default:
      // 90-97 are the bright foregrounds, 100-107 the bright backgrounds;
      // 98 and 99 are nothing.
      if ((p >= 90 && p <= 97) || (p >= 100 && p <= 107)) {
        if (p < 100) c->brightness = 2;
        p -= 60;
      }
      if (p >= 30 && p <= 37)
        c->colour = (unsigned char)(color_table[p - 30] | (c->colour & 0xf0));
      else if (p >= 40 && p <= 47)
        c->colour = (unsigned char)((color_table[p - 40] << 4) | (c->colour & 0x0f));
      break;
    }
  }
  refresh_attributes(vc);
}

// ---- modes and console settings --------------------------------------------------------------

void apply_modes(struct vc_record *vc, bool on) {
  for (unsigned int i = 0; i <= vc->param_count; i++) {
    unsigned int p = vc->params[i];
    if (vc->private_mark == 1) {
      switch (p) {
      case 1: vt_kbd_set_mode(vc->number, VC_KBD_CKMODE, on); break;
      case 3: break;
      case 5:
        if (vc->screen_reverse != on) {
          vc->screen_reverse = on;
          highlight_cells(vc, 0, (int)vc->screen_bytes, 0);
          refresh_attributes(vc);
        }
        break;
      case 6:
        vc->origin_mode = on;
        // Origin mode changes which row the cursor-position sequences count from, so the cursor
        // goes to the new home position.
        move_cursor_region(vc, 0, 0);
        break;
      case 7: vc->autowrap = on; break;
      case 8: vt_kbd_set_mode(vc->number, VC_KBD_REPEAT, on); break;
      case 9: vc->mouse_reporting = on ? 1 : 0; break;
      case 25: vc->cursor_visible = on; break;
      case 1000: vc->mouse_reporting = on ? 2 : 0; break;
      }
    } else {
      switch (p) {
      case 3: vc->display_controls = on; break;
      case 4: vc->insert_mode = on; break;
      case 20: vt_kbd_set_mode(vc->number, VC_KBD_CRLF, on); break;
      }
    }
  }
}

void console_settings(struct vc_record *vc) {
  unsigned int p1 = vc->params[1];
  bool has_p1 = vc->param_count >= 1;
  switch (vc->params[0]) {
  case 1:
    if (vc->has_color && p1 < 16) {
      vc->underline_color = color_table[p1];
      if (vc->cursor.underline) refresh_attributes(vc);
    }
    break;
  case 2:
    if (vc->has_color && p1 < 16) {
      vc->half_color = color_table[p1];
      if (vc->cursor.brightness == 0) refresh_attributes(vc);
    }
    break;
  case 8:
    vc->default_color = vc->draw_attr;
    if (vc->font512_bit == 0x100) vc->default_color >>= 1;
    default_attr(vc);
    refresh_attributes(vc);
    break;
  case 9:
    blank_delay_seconds = (int)min(p1, 60u) * 60;
    console_activity();
    break;
  case 10: vc->bell_hz = has_p1 ? p1 : 750; break;
  case 11:
    if (has_p1) vc->bell_ticks = p1 < 2000 ? (unsigned int)__msecs_to_jiffies(p1) : 0;
    else vc->bell_ticks = 12;
    break;
  case 12:
    if (p1 >= 1 && vt_is_allocated(p1 - 1)) request_console_switch(p1 - 1);
    break;
  case 13: console_activity(); break;
  case 14: vesa_off_delay = min(p1, 60u) * 60 * HZ; break;
  case 15: request_console_switch((unsigned int)previous_console); break;
  case 16: vc->cursor_blink_ms = (has_p1 && p1 >= 50 && p1 <= 65535) ? (unsigned short)p1 : 200; break;
  }
}

// Runs a finished CSI sequence. The first switch takes the finals that have a private form; what
// still carries a mark after it is dropped, so ESC [ ? 5 A does not move the cursor.
void csi_final(struct vc_record *vc, unsigned char c) {
  switch (c) {
  case 'h': case 'l':
    if (vc->private_mark <= 1) {
      apply_modes(vc, c == 'h');
      return;
    }
    break;
  case 'c':
    if (vc->private_mark == 1) {
      vc->cursor_shape = vc->params[0] ? (vc->params[0] | vc->params[1] << 8 | vc->params[2] << 16)
                                       : (unsigned int)vt_cur_default;
      return;
    }
    break;
  case 'm':
    if (vc->private_mark == 1) {
      vt_selection_clear();
      vc->pointer_mask = vc->params[0] ? (unsigned short)(vc->params[0] << 8 | vc->params[1]) : vc->pointer_mask_default;
      return;
    }
    break;
  case 'n':
    if (vc->private_mark == 0) {
      if (vc->params[0] == 5) report_string(&vc->port, "\033[0n");
      else if (vc->params[0] == 6) report_cursor(vc);
      return;
    }
    break;
  }
  if (vc->private_mark) {
    vc->private_mark = 0;
    return;
  }
  unsigned int n = param_or_one(vc);
  // A missing or zero count means 1, and the cap keeps a huge one from overflowing the sums with x
  // and y below.
  int x = (int)vc->cursor.x, y = (int)vc->cursor.y, d = clamp_param(n);
  switch (c) {
  case 'G': case '`': move_cursor(vc, vc->params[0] ? clamp_param(vc->params[0]) - 1 : 0, y); break;
  case 'A': move_cursor(vc, x, y - d); break;
  case 'B': case 'e': move_cursor(vc, x, y + d); break;
  case 'C': case 'a': move_cursor(vc, x + d, y); break;
  case 'D': move_cursor(vc, x - d, y); break;
  case 'E': move_cursor(vc, 0, y + d); break;
  case 'F': move_cursor(vc, 0, y - d); break;
  case 'd': move_cursor_region(vc, x, vc->params[0] ? clamp_param(vc->params[0]) - 1 : 0); break;
  case 'H': case 'f':
    move_cursor_region(vc, vc->params[1] ? clamp_param(vc->params[1]) - 1 : 0,
                       vc->params[0] ? clamp_param(vc->params[0]) - 1 : 0);
    break;
  case 'J': csi_erase_display(vc, vc->params[0]); break;
  case 'K': csi_K(vc, vc->params[0]); break;
  case 'L':
    scroll_region(vc, vc->cursor.y, vc->region_bottom, SM_DOWN, min(n, vc->rows - vc->cursor.y));
    vc->wrap_pending = 0;
    break;
  case 'M':
    scroll_region(vc, vc->cursor.y, vc->region_bottom, SM_UP, min(n, vc->rows - vc->cursor.y));
    vc->wrap_pending = 0;
    break;
  case 'P': delete_chars(vc, min(n, vc->columns - vc->cursor.x)); break;
  case '@': insert_chars(vc, min(n, vc->columns - vc->cursor.x)); break;
  case 'X': csi_X(vc, vc->params[0]); break;
  case 'c': if (!vc->params[0]) report_identity(vc); break;
  case 'g':
    if (vc->params[0] == 0 && vc->cursor.x < 256) clear_bit(vc->cursor.x, vc->tab_stops);
    else if (vc->params[0] == 3) bitmap_zero(vc->tab_stops, 256);
    break;
  case 'm': csi_m(vc); break;
  case 'q':
    // Parameter 3 becomes 4, so 0 to 3 give the LED values 0, 1, 2 and 4.
    if (vc->params[0] < 4) vt_kbd_set_leds(vc->number, vc->params[0] < 3 ? vc->params[0] : 4);
    break;
  case 'r': {
    // Rows arrive counting from 1 with an inclusive bottom and are kept from 0 with an exclusive
    // one: 5;20 gives region_top 4 and region_bottom 20. A region of fewer than two rows, or one
    // that passes the screen's end, is ignored.
    unsigned int top = n, bottom = vc->params[1] ? vc->params[1] : vc->rows;
    if (top < bottom && bottom <= vc->rows) {
      vc->region_top = top - 1;
      vc->region_bottom = bottom;
      move_cursor_region(vc, 0, 0);
    }
    break;
  }
  case 's': cursor_save(vc); break;
  case 'u': cursor_restore(vc); break;
  case ']': console_settings(vc); break;
  }
}

bool in_control_string(const struct vc_record *vc) { return vc->parser_state >= ESosc && vc->parser_state <= ESdcs; }

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Control codes are handled before the parser state is looked at, so a carriage return inside a
// CSI sequence acts and the sequence then goes on. ESC starts a new sequence, 24 and 26 abandon
// the current one. Inside a control string, 8 to 13 are swallowed and the bell ends the string.
void do_control(struct vc_record *vc, unsigned char c) {
  if (in_control_string(vc) && c >= 8 && c <= 13) return;
  switch (c) {
  case 0: return;
  case 7:
    if (in_control_string(vc)) vc->parser_state = ESnormal;
    else if (vc->bell_ticks) kd_mksound(vc->bell_hz, vc->bell_ticks);
    return;
  case 8: backspace(vc); return;
  case 9: tab(vc); return;
  case 10: case 11: case 12:
    line_feed(vc);
    if (vt_kbd_mode(vc->number, VC_KBD_CRLF)) carriage_return(vc);
    return;
  case 13: carriage_return(vc); return;
  case 14:
    vc->cursor.active_set = 1;
    vc->glyph_table = select_translation(vc, vc->cursor.charset_designation[1]);
    vc->display_controls = 1;
    return;
  case 15:
    vc->cursor.active_set = 0;
    vc->glyph_table = select_translation(vc, vc->cursor.charset_designation[0]);
    vc->display_controls = 0;
    return;
  case 24: case 26: vc->parser_state = ESnormal; return;
  case 27: vc->parser_state = ESesc; return;
  case 127: return;
  case 155: vc->parser_state = ESsquare; return;
  }
  switch (vc->parser_state) {
  case ESesc:
    vc->parser_state = ESnormal;
    switch (c) {
    case '[': vc->parser_state = ESsquare; break;
    case ']': vc->parser_state = ESnonstd; break;
    case '_': vc->parser_state = ESapc; break;
    case '^': vc->parser_state = ESpm; break;
    case '%': vc->parser_state = ESpercent; break;
    case 'E': carriage_return(vc); line_feed(vc); break;
    case 'M': reverse_index(vc); break;
    case 'D': line_feed(vc); break;
    case 'H': if (vc->cursor.x < 256) set_bit(vc->cursor.x, vc->tab_stops); break;
    case 'P': vc->parser_state = ESdcs; break;
    case 'Z': report_identity(vc); break;
    case '7': cursor_save(vc); break;
    case '8': cursor_restore(vc); break;
    case '(': vc->parser_state = ESsetG0; break;
    case ')': vc->parser_state = ESsetG1; break;
    case '#': vc->parser_state = EShash; break;
    case 'c': terminal_reset(vc, 1); break;
    case '>': vt_kbd_set_mode(vc->number, VC_KBD_APPLIC, false); break;
    case '=': vt_kbd_set_mode(vc->number, VC_KBD_APPLIC, true); break;
    }
    return;
  case ESnonstd:
    if (c == 'P') {
      memset(vc->params, 0, sizeof(vc->params));
      vc->param_count = 0;
      vc->parser_state = ESpalette;
    } else if (c == 'R') {
      palette_reset(vc);
      vc->parser_state = ESnormal;
    } else if (c >= '0' && c <= '9') {
      // Text in this state is discarded until a control byte such as the bell or ESC ends it. With
      // ESC and a backslash as the end, the backslash matches nothing in ESesc and leads back to
      // ESnormal.
      vc->parser_state = ESosc;
    } else {
      vc->parser_state = ESnormal;
    }
    return;
  case ESpalette: {
    int v = hex_value(c);
    if (v < 0) {
      vc->parser_state = ESnormal;
      return;
    }
    // param_count counts hex digits here. After ESC ] P, the digits 1ff8000 pick entry 1 and set
    // colour_map bytes 3 to 5 to 255, 128 and 0. A byte that is no hex digit before the seventh
    // gives up and leaves the palette as it was.
    vc->params[vc->param_count++] = (unsigned int)v;
    if (vc->param_count == 7) {
      unsigned int i = vc->params[0] * 3;
      vc->colour_map[i] = (unsigned char)(16 * vc->params[1] + vc->params[2]);
      vc->colour_map[i + 1] = (unsigned char)(16 * vc->params[3] + vc->params[4]);
      vc->colour_map[i + 2] = (unsigned char)(16 * vc->params[5] + vc->params[6]);
      palette_apply(vc);
      vc->parser_state = ESnormal;
    }
    return;
  }
  case ESsquare:
    memset(vc->params, 0, sizeof(vc->params));
    vc->param_count = 0;
    vc->parser_state = ESgetpars;
    if (c == '[') {
      vc->parser_state = ESfunckey;
      return;
    }
    switch (c) {
    case '?': vc->private_mark = 1; return;
    case '=': vc->private_mark = 2; return;
    case '>': vc->private_mark = 3; return;
    case '<': vc->private_mark = 4; return;
    }
    // With no mark, this byte is already a digit, separator or final, so it falls through and is
    // read as one.
    vc->private_mark = 0;
    [[fallthrough]];
  case ESgetpars:
    if (c == ';' && vc->param_count < VT_NPAR - 1) {
      vc->param_count++;
      return;
    }
    if (c >= '0' && c <= '9') {
      vc->params[vc->param_count] = vc->params[vc->param_count] * 10 + (c - '0');
      return;
    }
    // Intermediate bytes, misplaced marks and a separator beyond VT_NPAR parameters end up here.
    // The rest of the sequence is then skipped up to its final byte instead of being run with
    // parts missing.
    if (c >= 0x20 && c <= 0x3f) {
      vc->parser_state = EScsiignore;
      return;
    }
    vc->parser_state = ESnormal;
    csi_final(vc, c);
    return;
  case ESfunckey: vc->parser_state = ESnormal; return;
  case EShash:
    vc->parser_state = ESnormal;
    if (c == '8') {
      // Borrows erase_cell to fill the screen with the letter E. The low byte is the character and
      // goes back to a space afterwards; the attribute byte is kept.
      vc->erase_cell = (unsigned short)((vc->erase_cell & 0xff00) | 'E');
      csi_erase_display(vc, 2);
      vc->erase_cell = (unsigned short)((vc->erase_cell & 0xff00) | ' ');
      update_region(vc, vc->screen_start, (int)(vc->screen_bytes / 2));
    }
    return;
  case ESsetG0: select_charset(vc, 0, c); vc->parser_state = ESnormal; return;
  case ESsetG1: select_charset(vc, 1, c); vc->parser_state = ESnormal; return;
  case ESpercent:
    vc->parser_state = ESnormal;
    if (c == '@') vc->utf8 = 0;
    else if (c == 'G' || c == '8') vc->utf8 = 1;
    return;
  case EScsiignore:
    if (c >= 20 && c <= 63) return;
    vc->parser_state = ESnormal;
    return;
  case ESosc: case ESapc: case ESpm: case ESdcs: return;
  default: vc->parser_state = ESnormal; return;
  }
}

// One byte of UTF-8: the code point, -1 when the byte produced nothing yet.
int utf8_step(struct vc_record *vc, unsigned char c, bool *rescan) {
  // utf8_count is the number of continuation bytes still due. param_count counts those received,
  // which works because no sequence is being parsed in ESnormal. E2 82 AC builds 0x20ac with n 2,
  // above 0x7ff and within 0xffff, so it passes; C0 80 builds 0 with n 1, is overlong and becomes
  // 0xfffd.
  u32 cp;
  if ((c & 0xc0) == 0x80) {
    if (!vc->utf8_count) return 0xfffd;
    vc->utf8_char = (int)(((u32)vc->utf8_char << 6) | (c & 0x3f));
    vc->param_count++;
    if (--vc->utf8_count) return -1;
    cp = (u32)vc->utf8_char;
    unsigned int n = vc->param_count;
    if (n < 1 || n > 5 || cp <= utf8_limits[n - 1] || cp > utf8_limits[n]) return 0xfffd;
  } else if (vc->utf8_count) {
    // The unfinished character yields 0xfffd, and rescan makes the caller feed the same byte
    // again, so a letter or ESC after a broken sequence is not lost.
    vc->utf8_count = 0;
    *rescan = true;
    return 0xfffd;
  } else if (c <= 0x7f) {
    return c;
  } else {
    vc->param_count = 0;
    if ((c & 0xe0) == 0xc0) { vc->utf8_count = 1; vc->utf8_char = c & 0x1f; }
    else if ((c & 0xf0) == 0xe0) { vc->utf8_count = 2; vc->utf8_char = c & 0x0f; }
    else if ((c & 0xf8) == 0xf0) { vc->utf8_count = 3; vc->utf8_char = c & 0x07; }
    else if ((c & 0xfc) == 0xf8) { vc->utf8_count = 4; vc->utf8_char = c & 0x03; }
    else if ((c & 0xfe) == 0xfc) { vc->utf8_count = 5; vc->utf8_char = c & 0x01; }
    else return 0xfffd;
    return -1;
  }
  if ((cp >= 0xd800 && cp <= 0xdfff) || cp == 0xfffe || cp == 0xffff) return 0xfffd;
  return (int)cp;
}

void put_glyph(struct vc_record *vc, int glyph, unsigned char attr, u32 cp, pending_run *r) {
  // Drawn first because a wrap changes the row that draw_run would use.
  if (vc->wrap_pending || vc->insert_mode) draw_run(vc, r);
  if (vc->wrap_pending) {
    carriage_return(vc);
    line_feed(vc);
  }
  if (vc->insert_mode) insert_chars(vc, 1);
  unicode_screen_put(vc, vc->cursor.x, vc->cursor.y, cp);
  unsigned short cell;
  // The ninth glyph bit takes the place of one attribute bit. With font512_bit 0x800, glyph 0x141
  // and attribute 0x07, the cell is 0x0f41.
  if (vc->font512_bit)
    cell = (unsigned short)((((unsigned int)attr << 8) & ~vc->font512_bit) + ((glyph & 0x100) ? vc->font512_bit : 0) +
                            (glyph & 0xff));
  else
    cell = (unsigned short)(((unsigned int)attr << 8) + (unsigned int)glyph);
  *(unsigned short *)vc->cursor_pos = cell;
  if (should_update(vc) && r->x < 0) {
    r->x = (int)vc->cursor.x;
    r->from = vc->cursor_pos;
  }
  if (vc->cursor.x == vc->columns - 1) {
    // The cursor stays on the last cell. With autowrap the next glyph wraps first, without it the
    // next one overwrites this cell. As cursor_pos did not move, the run's end must be set 2 bytes
    // past it.
    vc->wrap_pending = vc->autowrap;
    r->to = vc->cursor_pos + 2;
  } else {
    vc->cursor.x++;
    vc->cursor_pos += 2;
    r->to = vc->cursor_pos;
  }
}

// Swaps the foreground and background bits and keeps the others: 0x17 becomes 0x71. With
// font512_bit 0x100 the colour bits sit one place higher, and bit 0 is left alone because it
// carries the ninth glyph bit.
unsigned char inverted(const struct vc_record *vc, unsigned char a) {
  if (!vc->has_color) return a ^ 0x08;
  if (vc->font512_bit == 0x100) return (unsigned char)((a & 0x11) | ((a & 0xe0) >> 4) | ((a & 0x0e) << 4));
  return (unsigned char)((a & 0x88) | ((a & 0x70) >> 4) | ((a & 0x07) << 4));
}

// Looks for a glyph in steps: the mapped one; the code itself, if it fits the font and is ASCII or
// UTF-8 is off; the glyph of 0xfffd; and last an inverted question mark. The results -1 and -2
// print nothing and post no VT_WRITE.
void print_char(struct vc_record *vc, u32 cp, u32 ch, pending_run *r) {
  unsigned int mask = vc->font512_bit ? 0x1ff : 0xff;
  int width = (vc->utf8 && !vc->display_controls && is_double_width(ch)) ? 2 : 1;
  int glyph = glyph_for_code(vc, cp);
  bool inverse = false;
  if (glyph == -1 || glyph == -2) return;
  if (glyph < 0 || ((unsigned int)glyph & ~mask)) {
    if ((!vc->utf8 || ch < 128) && !(ch & ~mask)) {
      glyph = (int)ch;
    } else {
      glyph = glyph_for_code(vc, 0xfffd);
      if (glyph < 0 || ((unsigned int)glyph & ~mask)) {
        inverse = true;
        glyph = glyph_for_code(vc, '?');
        if (glyph < 0) glyph = '?';
      }
    }
  }
  unsigned char attr = vc->draw_attr;
  // The inverted cells are drawn apart from the text on either side, so a run holds cells of a
  // single attribute.
  if (inverse) {
    attr = inverted(vc, attr);
    draw_run(vc, r);
  }
  put_glyph(vc, glyph, attr, cp, r);
  if (width == 2) {
    int space = glyph_for_code(vc, ' ');
    put_glyph(vc, space < 0 ? ' ' : space, attr, ' ', r);
  }
  if (inverse) draw_run(vc, r);
  vt_event_post(VT_WRITE, vc, ch);
}

} // namespace

// Mode 0 erases from the cursor to the screen's end, mode 1 from the start through the cursor's
// cell, hence the extra 1. Mode 3 first drops the scrollback, or, if the backend has no call for
// that, switches a visible VC in again, and then clears the screen as mode 2 does.
void csi_erase_display(struct vc_record *vc, unsigned int mode) {
  unsigned long start;
  unsigned int count;
  switch (mode) {
  case 0:
    start = vc->cursor_pos;
    count = (unsigned int)((vc->screen_end - vc->cursor_pos) / 2);
    uniscr_fill(vc, vc->cursor.x, vc->cursor.y, count);
    break;
  case 1:
    start = vc->screen_start;
    count = (unsigned int)((vc->cursor_pos - vc->screen_start) / 2 + 1);
    uniscr_fill(vc, 0, 0, count);
    break;
  case 3:
    vc_map_origin(vc);
    if (vc->backend->drop_scrollback) {
      vc->backend->drop_scrollback(vc);
    } else if (con_is_visible(vc)) {
      cursor_hide(vc);
      vc->backend->switch_to(vc);
      cursor_show(vc);
    }
    [[fallthrough]];
  case 2:
    start = vc->screen_start;
    count = vc->columns * vc->rows;
    uniscr_fill(vc, 0, 0, count);
    break;
  default: return;
  }
  fill(start, vc->erase_cell, count);
  vc->wrap_pending = 0;
  if (should_update(vc)) redraw_cells(vc, start, (int)count);
}

void select_charset(struct vc_record *vc, int which, unsigned char byte) {
  unsigned char d;
  switch (byte) {
  case '0': d = GRAF_MAP; break;
  case 'B': d = LAT1_MAP; break;
  case 'U': d = IBMPC_MAP; break;
  case 'K': d = USER_MAP; break;
  default: return;
  }
  // Either set can be changed at any time, but the table in use follows just when that set is
  // active; otherwise the change shows once byte 14 or 15 selects the set in do_control.
  vc->cursor.charset_designation[which] = d;
  if (vc->cursor.active_set == which) vc->glyph_table = select_translation(vc, d);
}

void cursor_save(struct vc_record *vc) { vc->saved_cursor = vc->cursor; }

void cursor_restore(struct vc_record *vc) {
  vc->cursor = vc->saved_cursor;
  // cursor_pos lies outside the saved struct, so the copy restores x and y but leaves the address
  // on the old cell. The glyph table and the drawing attribute are likewise derived again from the
  // restored fields.
  move_cursor(vc, (int)vc->cursor.x, (int)vc->cursor.y);
  vc->glyph_table = select_translation(vc, vc->cursor.charset_designation[vc->cursor.active_set]);
  refresh_attributes(vc);
  vc->wrap_pending = 0;
}

void terminal_reset(struct vc_record *vc, int clear) {
  vc->region_top = 0;
  vc->region_bottom = vc->rows;
  vc->parser_state = ESnormal;
  vc->private_mark = 0;
  vc->cursor.charset_designation[0] = LAT1_MAP;
  vc->cursor.charset_designation[1] = GRAF_MAP;
  vc->cursor.active_set = 0;
  vc->glyph_table = select_translation(vc, LAT1_MAP);
  vc->wrap_pending = 0;
  vc->mouse_reporting = 0;
  vc->display_controls = 0;
  vc->meta_bit7 = 0;
  vc->screen_reverse = 0;
  vc->origin_mode = 0;
  vc->insert_mode = 0;
  vc->utf8 = vt_default_utf8 ? 1 : 0;
  vc->utf8_count = 0;
  vc->autowrap = 1;
  vc->cursor_visible = global_cursor_default & 1;
  vt_kbd_reset(vc->number);
  vc->cursor_shape = (unsigned int)vt_cur_default;
  vc->pointer_mask = vc->pointer_mask_default;
  default_attr(vc);
  refresh_attributes(vc);
  bitmap_zero(vc->tab_stops, 256);
  for (unsigned int i = 0; i < 256; i += 8) set_bit(i, vc->tab_stops);
  vc->bell_hz = 750;
  vc->bell_ticks = 12;
  vc->cursor_blink_ms = 200;
  move_cursor(vc, 0, 0);
  // Saved once the cursor has its default position, colours and charsets, so a cursor_restore with
  // no save of its own after a reset returns to these.
  cursor_save(vc);
  if (clear) csi_erase_display(vc, 2);
}

void report_string(struct tty_port *port, const char *bytes) {
  // The reply enters the tty as input, so the program reads it as if it had been typed. strlen
  // ends it at the first zero byte.
  tty_insert_flip_string(port, (const unsigned char *)bytes, strlen(bytes));
  tty_flip_buffer_push(port);
}

void queue_mouse_report(struct tty *tty, int button, int x, int y) {
  // The offsets lift small values above the control codes and make columns and rows count from 1:
  // button 0 at x 9, y 4 sends a space, an asterisk and a percent sign.
  char buf[8] = {'\033', '[', 'M', (char)(button + 32), (char)(x + 33), (char)(y + 33), 0};
  if (tty->port) report_string(tty->port, buf);
}

// The caller must hold the console lock, as vt_write_bytes does. tty_stopped is passed by value,
// so a call takes either all bytes or none. The cursor hidden here stays hidden until something
// like con_flush_chars shows it.
int vc_write_locked(struct vc_record *vc, const unsigned char *buf, int count, bool tty_stopped) {
  if (vc == vc_cons[fg_console].vc) cursor_hide(vc);
  pending_run r = {0, 0, -1};
  int taken = 0;
  while (!tty_stopped && count > 0) {
    unsigned char c = *buf++;
    count--;
    taken++;
    bool rescan;
    do {
      rescan = false;
      u32 ch, cp;
      if (vc->parser_state != ESnormal) {
        ch = cp = c;
      } else if (vc->utf8 && !vc->display_controls) {
        int v = utf8_step(vc, c, &rescan);
        if (v < 0) break;
        ch = cp = (u32)v;
      } else {
        ch = c;
        cp = vc->glyph_table[vc->meta_bit7 ? (c | 0x80) : c];
      }
      if (vt_event_post(VT_PREWRITE, vc, cp) == NOTIFY_STOP) break;
      bool print = false;
      // A code whose table entry is 0 is not printed and goes to do_control. With UTF-8 on and
      // display_controls off, no code below 32 prints; 155 never does, as it opens a CSI sequence.
      if (vc->parser_state == ESnormal && cp) {
        if (ch < 32)
          print = vc->display_controls ? !((CTRL_ALWAYS >> ch) & 1) : (!vc->utf8 && !((CTRL_ACTION >> ch) & 1));
        else if (ch == 127)
          print = vc->display_controls;
        else
          print = ch != 155;
      }
      if (print) {
        print_char(vc, cp, ch, &r);
      } else {
        // A control byte may move the cursor or scroll, so the pending cells go out first.
        draw_run(vc, &r);
        do_control(vc, c);
        rescan = false;
      }
    } while (rescan);
  }
  draw_run(vc, &r);
  console_conditional_schedule();
  vt_event_post(VT_UPDATE, vc, 0);
  return taken;
}

int vt_write_bytes(struct tty *tty, const unsigned char *buf, int count) {
  // The console lock can sleep, so in interrupt context the bytes are dropped yet reported as
  // taken, which keeps the caller from sending them again.
  if (in_interrupt()) return count;
  console_lock();
  struct vc_record *vc = (struct vc_record *)tty->driver_data;
  if (!vc) {
    printk(KERN_ERR "vt: argh, driver_data is NULL !\n");
    console_unlock();
    return 0;
  }
  if (!vt_is_allocated(vc->number)) {
    printk_once(KERN_WARNING "con_write: tty %d not allocated\n", vc->number + 1);
    console_unlock();
    return 0;
  }
  int n = vc_write_locked(vc, buf, count, tty->stopped);
  console_unlock();
  return n;
}
