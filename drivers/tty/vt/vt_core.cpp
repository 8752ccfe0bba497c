// The virtual-terminal core: VT records and their slots, the screen
// primitives (origin, redraw, scrolling, cursor, attributes, glyph access),
// resizing, the VT event chain and the palette.
#define MODULE_PARAM_PREFIX "vt."

#include "nolvo/kernel.h"
#include "nolvo/console.h"
#include "nolvo/module.h"
#include "nolvo/moduleparam.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/slab.h"
#include "nolvo/mm_util.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"
#include "nolvo/vt.h"
#include "vt_internal.h"

// One slot per VT, where a null vc means the VT is not allocated. vt_slot_allocate fills a slot
// and vt_slot_release empties it, so a loop over the slots has to test vc before using it.
struct vc_slot vc_cons[MAX_NR_CONSOLES];
int fg_console;
int previous_console;
int requested_console = -1;
int console_blanked;
// vt_visual_setup stores the address of this variable in each record's display_owner, and
// con_is_visible compares through it, so changing this one pointer changes which VT counts as
// visible.
struct vc_record *display_foreground;
const struct text_console_ops *default_backend;
// A null entry makes vt_visual_setup fall back to default_backend.
const struct text_console_ops *backend_of_vt[MAX_NR_CONSOLES];
bool vt_console_ready;
// The cell value hidden under the software cursor, or -1 when none is drawn. It is an int so that
// -1 stays distinct from all 65536 cell values. There is one for the whole system, so only one VT
// at a time can have a software cursor in its cells.
int softcursor_saved = -1;

unsigned char color_table[16] = {0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15};
// Entry i of the three arrays together makes colour i. The entries are copied into each VT's
// colour_map as triples at 3 * i, so a value written through a module parameter shows on a VT when
// its map is next filled, for example by palette_reset.
unsigned char default_red[16] = {0x00, 0xaa, 0x00, 0xaa, 0x00, 0xaa, 0x00, 0xaa,
                                 0x55, 0xff, 0x55, 0xff, 0x55, 0xff, 0x55, 0xff};
unsigned char default_grn[16] = {0x00, 0x00, 0xaa, 0x55, 0x00, 0x00, 0xaa, 0xaa,
                                 0x55, 0x55, 0xff, 0xff, 0x55, 0x55, 0xff, 0xff};
unsigned char default_blu[16] = {0x00, 0x00, 0x00, 0x00, 0xaa, 0xaa, 0xaa, 0xaa,
                                 0x55, 0x55, 0x55, 0x55, 0xff, 0xff, 0xff, 0xff};
module_param_array(default_red, byte, nullptr, 0644);
module_param_array(default_grn, byte, nullptr, 0644);
module_param_array(default_blu, byte, nullptr, 0644);

// vt_terminal_setup copies these into the record, so a parameter changed later applies to VTs set
// up after that and leaves existing ones as they are.
int vt_color = 7, vt_italic = 2, vt_underline = 3;
int vt_cur_default = CUR_UNDERLINE;
// -1 stands for "not chosen": the first successful vt_slot_allocate turns it into 1, while a value
// given as a parameter is kept.
int global_cursor_default = -1;
int vt_default_utf8 = 1;
module_param_named(color, vt_color, int, 0644);
module_param_named(italic, vt_italic, int, 0644);
module_param_named(underline, vt_underline, int, 0644);
module_param_named(cur_default, vt_cur_default, int, 0644);
module_param(global_cursor_default, int, 0644);
module_param_named(default_utf8, vt_default_utf8, int, 0644);

// ---- the VT event chain --------------------------------------------------------
// Listeners are called with the chain's spin lock held and interrupts off:
// they must not sleep.

static DEFINE_SPINLOCK(vt_event_lock);
// Kept in falling order of priority, with equal priorities in the order of registration. Walks and
// changes hold vt_event_lock; vt_event_post also peeks at the head without it.
static struct notifier_block *vt_event_chain;

// The walk passes every entry whose priority is at least the new one's, so with 10, 5, 5, 0 on the
// chain a new 5 lands just before the 0. A block that is already registered lies within that
// stretch, so the same walk finds it and returns -EEXIST with the chain unchanged.
int register_vt_notifier(struct notifier_block *nb) {
  unsigned long flags;
  spin_lock_irqsave(&vt_event_lock, flags);
  struct notifier_block **p = &vt_event_chain;
  while (*p && (*p)->priority >= nb->priority) {
    if (*p == nb) {
      spin_unlock_irqrestore(&vt_event_lock, flags);
      return -EEXIST;
    }
    p = &(*p)->next;
  }
  nb->next = *p;
  *p = nb;
  spin_unlock_irqrestore(&vt_event_lock, flags);
  return 0;
}

int unregister_vt_notifier(struct notifier_block *nb) {
  unsigned long flags;
  spin_lock_irqsave(&vt_event_lock, flags);
  // p is the address of the link that leads to the current entry, so removing the head and
  // removing a later entry are the same assignment.
  for (struct notifier_block **p = &vt_event_chain; *p; p = &(*p)->next) {
    if (*p != nb) continue;
    *p = nb->next;
    spin_unlock_irqrestore(&vt_event_lock, flags);
    return 0;
  }
  spin_unlock_irqrestore(&vt_event_lock, flags);
  return -ENOENT;
}

int vt_event_post(unsigned long event, struct vc_record *vc, unsigned int c) {
  // With no listeners the lock is not taken. A listener being registered at this very moment may
  // miss the event.
  if (!READ_ONCE(vt_event_chain)) return NOTIFY_DONE;
  struct vt_notifier_param param = {vc, c};
  int ret = NOTIFY_DONE;
  unsigned long flags;
  spin_lock_irqsave(&vt_event_lock, flags);
  for (struct notifier_block *nb = vt_event_chain; nb; nb = nb->next) {
    ret = nb->notifier_call(nb, event, &param);
    // A listener that sets the stop bit keeps the event from those of lower priority. The caller
    // gets the result of the last listener that ran.
    if (ret & NOTIFY_STOP_MASK) break;
  }
  spin_unlock_irqrestore(&vt_event_lock, flags);
  return ret;
}

// ---- small queries -------------------------------------------------------------

bool vt_is_allocated(unsigned int index) { return index < MAX_NR_CONSOLES && vc_cons[index].vc; }

// The null test covers a record that vt_visual_setup has not reached yet.
bool con_is_visible(const struct vc_record *vc) { return vc->display_owner && *vc->display_owner == vc; }

// ---- attributes ------------------------------------------------------------------

unsigned char vc_make_attr(struct vc_record *vc, unsigned char colour, unsigned char brightness, bool blink,
                           bool underline, bool reverse, bool italic) {
  // A back end with its own attribute layout decides alone; the two layouts below serve those
  // without make_attr.
  if (vc->backend && vc->backend->make_attr)
    return vc->backend->make_attr(vc, colour, brightness, blink, underline, reverse, italic);
  if (!vc->has_color)
    return (unsigned char)(brightness | italic << 1 | underline << 2 | reverse << 3 | blink << 7);
  // The low nibble is the foreground and the high nibble the background. One substitute colour at
  // most replaces the foreground: italic wins over underline, and underline over dim.
  unsigned char a = colour;
  if (italic)
    a = (unsigned char)((a & 0xf0) | vc->italic_color);
  else if (underline)
    a = (unsigned char)((a & 0xf0) | vc->underline_color);
  else if (brightness == 0)
    a = (unsigned char)((a & 0xf0) | vc->half_color);
  // Swaps the three colour bits of foreground and background but leaves bits 3 and 7 in place:
  // 0x17 becomes 0x71.
  if (reverse) a = (unsigned char)((a & 0x88) | ((a & 0x70) >> 4) | ((a & 0x07) << 4));
  if (blink) a ^= 0x80;
  // Applied after the reversal, so bold acts on whatever is the foreground by now: 0x71 becomes
  // 0x79.
  if (brightness == 2) a ^= 0x08;
  // With a 512-glyph font, bit 8 of the cell is the ninth glyph bit, which is bit 0 of the
  // attribute. The colours move up by one to leave it free, so 0x07 becomes 0x0e and the former
  // bit 7 drops out.
  if (vc->font512_bit == 0x100) a = (unsigned char)(a << 1);
  return a;
}

void refresh_attributes(struct vc_record *vc) {
  struct cursor_state *c = &vc->cursor;
  // The exclusive or makes reversed text on a reversed screen come out in the normal colours.
  vc->draw_attr = vc_make_attr(vc, c->colour, c->brightness, c->blink, c->underline,
                               c->reverse ^ vc->screen_reverse, c->italic);
  // Blanks take the current colour and blink but not underline, italic or the cursor's own
  // reverse, so cleared areas show no text styling. Run this after any change to the cursor's
  // attributes or to screen_reverse, as both derived values are cached.
  vc->erase_cell = (unsigned short)(vc_make_attr(vc, c->colour, 1, c->blink, false, vc->screen_reverse, false) << 8 |
                                    ' ');
}

// Every cell gets the erase attribute, keeping its glyph.
void vc_reset_cell_attrs(struct vc_record *vc) {
  // The ninth glyph bit counts as part of the glyph: with font512_bit 0x100 the kept mask is
  // 0x1ff, and without it 0xff.
  unsigned short keep = (unsigned short)(vc->font512_bit | 0xff);
  unsigned short *p = (unsigned short *)vc->screen_start;
  for (unsigned int i = 0; i < vc->screen_bytes / 2; i++) p[i] = (unsigned short)((p[i] & keep) | (vc->erase_cell & ~keep));
}

// ---- origin and buffer ---------------------------------------------------------------

void vc_map_origin(struct vc_record *vc) {
  // A visible VT may have its cells in memory that the back end chooses; a nonzero return from
  // map_origin means the back end has set the origins itself. In all other cases the cells live in
  // screen_buffer.
  if (!(con_is_visible(vc) && vc->backend->map_origin && vc->backend->map_origin(vc))) {
    vc->screen_start = (unsigned long)vc->screen_buffer;
    vc->view_origin = vc->screen_start;
  }
  // Both are absolute addresses, so they are worked out again whichever memory was chosen. With 80
  // columns, row 2 and column 5 give 2 * 160 + 10 = 330 bytes past the start.
  vc->screen_end = vc->screen_start + vc->screen_bytes;
  vc->cursor_pos = vc->screen_start + vc->row_bytes * vc->cursor.y + 2 * vc->cursor.x;
}

void vc_sync_to_buffer(struct vc_record *vc) {
  if (vc->backend->sync_to_buffer) vc->backend->sync_to_buffer(vc);
}

static bool should_update(const struct vc_record *vc) { return con_is_visible(vc) && !console_blanked; }

// ---- redraw -------------------------------------------------------------------------------

void redraw_cells(struct vc_record *vc, unsigned long start, int count) {
  // Cuts the range first into pieces that end at a row boundary, then each piece into runs of one
  // attribute, so a draw_cells call covers one row and one attribute.
  const unsigned short *p = (const unsigned short *)start;
  while (count > 0) {
    int x, y;
    unsigned long next_row;
    // A back end that lays out its memory in its own way translates the address. Otherwise the
    // position is counted from screen_start: cell 85 of an 80-column screen is x 5, y 1, with 75
    // cells left in that row.
    if (vc->backend->cell_to_xy) {
      next_row = vc->backend->cell_to_xy(vc, (unsigned long)p, &x, &y);
    } else {
      unsigned long off = ((unsigned long)p - vc->screen_start) / 2;
      x = (int)(off % vc->columns);
      y = (int)(off / vc->columns);
      next_row = (unsigned long)(p + (vc->columns - (unsigned int)x));
    }
    int n = (int)(((const unsigned short *)next_row) - p);
    // Limits the piece to what was asked for, and keeps the loop moving forward if the next row's
    // address is not beyond p.
    if (n <= 0 || n > count) n = count;
    int run_start = 0;
    for (int i = 1; i <= n; i++) {
      // The test i == n comes first, which closes the last run without reading the cell past the
      // piece.
      if (i == n || (p[i] & 0xff00) != (p[run_start] & 0xff00)) {
        vc->backend->draw_cells(vc, p + run_start, i - run_start, y, x + run_start);
        run_start = i;
      }
    }
    p += n;
    count -= n;
  }
}

void update_region(struct vc_record *vc, unsigned long start, int count) {
  if (!should_update(vc)) return;
  // The software cursor sits in the cells themselves, so it is taken out before they are drawn and
  // put back afterwards; otherwise the cursor image would be redrawn as text.
  cursor_hide(vc);
  redraw_cells(vc, start, count);
  cursor_show(vc);
}

// ---- cursor --------------------------------------------------------------------------------

static void softcursor_apply(struct vc_record *vc) {
  unsigned int shape = vc->cursor_shape;
  // Applying it twice would save the cursor image as if it were text, so nothing happens while a
  // cell is already saved.
  if (!(shape & CUR_SW) || softcursor_saved != -1) return;
  unsigned short *pos = (unsigned short *)vc->cursor_pos;
  unsigned short old = *pos;
  softcursor_saved = old;
  // Bits 16 to 23 of the shape are attribute bits to set and bits 8 to 15 are bits to toggle; the
  // glyph byte is untouched.
  unsigned short nw = (unsigned short)((old | ((shape >> 8) & 0xff00)) ^ (shape & 0xff00));
  if ((shape & CUR_ALWAYS_BG) && (old & 0x7000) == (nw & 0x7000)) nw ^= 0x7000;
  // Keeps the glyph readable when both colours end up equal. Cell 0x0741 with toggle mask 0x7000
  // gives 0x7741, the same colour on itself, and this turns it into 0x7041.
  if ((shape & CUR_INVERT_FG_BG) && ((nw & 0x0700) == ((nw & 0x7000) >> 4))) nw ^= 0x0700;
  *pos = nw;
  if (should_update(vc)) vc->backend->draw_cell(vc, nw, (int)vc->cursor.y, (int)vc->cursor.x);
}

// The saved cell is written back through cursor_pos, so call this before moving the cursor or the
// cells. Once cursor_pos has changed, the old text would land in the wrong cell.
void cursor_hide(struct vc_record *vc) {
  vt_selection_clear_on(vc);
  vc->backend->draw_cursor(vc, CM_ERASE);
  if (softcursor_saved != -1) {
    *(unsigned short *)vc->cursor_pos = (unsigned short)softcursor_saved;
    // The cell in memory is restored in any case; the redraw is skipped for a VT that is not on
    // screen or is blanked.
    if (should_update(vc))
      vc->backend->draw_cell(vc, softcursor_saved, (int)vc->cursor.y, (int)vc->cursor.x);
    softcursor_saved = -1;
  }
}

void cursor_show(struct vc_record *vc) {
  // Checked against the foreground slot, so drawing code can call this for any VT; a background,
  // blanked or graphics VT gets no cursor.
  if (vc != vc_cons[fg_console].vc || console_blanked || vc->display_mode == KD_GRAPHICS) return;
  if (!vc->cursor_visible) {
    cursor_hide(vc);
    return;
  }
  vt_selection_clear_on(vc);
  softcursor_apply(vc);
  // The back end's own cursor is drawn in addition to the software one, unless the shape's size is
  // CUR_NONE.
  if ((vc->cursor_shape & CUR_SIZE_MASK) != CUR_NONE) vc->backend->draw_cursor(vc, CM_DRAW);
}

void move_cursor(struct vc_record *vc, int x, int y) {
  int min_y, max_y;
  if (x < 0) x = 0;
  else if (x >= (int)vc->columns) x = (int)vc->columns - 1;
  // In origin mode the cursor is confined to the scrolling region. region_bottom is exclusive,
  // like rows, hence the limit of max_y - 1.
  if (vc->origin_mode) {
    min_y = (int)vc->region_top;
    max_y = (int)vc->region_bottom;
  } else {
    min_y = 0;
    max_y = (int)vc->rows;
  }
  if (y < min_y) y = min_y;
  else if (y >= max_y) y = max_y - 1;
  vc->cursor.x = (unsigned int)x;
  vc->cursor.y = (unsigned int)y;
  // cursor_pos has to follow each change of x or y, since the cursor and line_feed code work from
  // the address. A wrap still pending from the old position is dropped as well.
  vc->cursor_pos = vc->screen_start + vc->row_bytes * vc->cursor.y + 2 * vc->cursor.x;
  vc->wrap_pending = 0;
}

void move_cursor_region(struct vc_record *vc, int x, int y) {
  // In origin mode row 0 means the top of the region: with region_top 5, a y of 3 is screen row 8.
  // move_cursor itself takes absolute rows.
  move_cursor(vc, x, vc->origin_mode ? (int)vc->region_top + y : y);
}

// ---- scrolling ------------------------------------------------------------------------------

static void fill_cells(unsigned short *p, unsigned short v, unsigned int n) {
  for (unsigned int i = 0; i < n; i++) p[i] = v;
}

void scroll_region(struct vc_record *vc, unsigned int top, unsigned int bottom, int dir, unsigned int lines) {
  // Leaves at least one row of the region in place: 30 lines in the region 0 to 25 become 24. For
  // a one-row region this gives 0, and for top at or past bottom the subtraction wraps; the next
  // line returns in both cases.
  if (top + lines >= bottom) lines = bottom - top - 1;
  if (bottom > vc->rows || top >= bottom || lines == 0) return;
  // The mirror moves before the back end is asked, because a back end that scrolls by itself ends
  // the function on the next line.
  uniscr_scroll(vc, top, bottom, dir, lines);
  if (con_is_visible(vc) && vc->backend->scroll_area(vc, top, bottom, dir, lines)) return;
  unsigned short *base = (unsigned short *)vc->screen_start;
  unsigned int cols = vc->columns;
  // Counted in cells. Scrolling 25 rows of 80 up by one moves 24 * 80 = 1920 cells; source and
  // destination overlap, so this needs memmove.
  unsigned int move = (bottom - top - lines) * cols;
  if (dir == SM_UP) {
    memmove(base + top * cols, base + (top + lines) * cols, move * 2);
    fill_cells(base + (bottom - lines) * cols, vc->erase_cell, lines * cols);
  } else {
    memmove(base + (top + lines) * cols, base + top * cols, move * 2);
    fill_cells(base + top * cols, vc->erase_cell, lines * cols);
  }
}

void line_feed(struct vc_record *vc) {
  // Scrolls only from the last row of the region. Below the region the cursor moves down until the
  // last screen row, where it stays put without scrolling.
  if (vc->cursor.y + 1 == vc->region_bottom) {
    scroll_region(vc, vc->region_top, vc->region_bottom, SM_UP, 1);
  } else if (vc->cursor.y < vc->rows - 1) {
    vc->cursor.y++;
    vc->cursor_pos += vc->row_bytes;
  }
  vc->wrap_pending = 0;
  vt_event_post(VT_WRITE, vc, '\n');
}

// ---- highlighting --------------------------------------------------------------------------

unsigned short *screen_pos(const struct vc_record *vc, int offset, bool viewed) {
  // The offset is in bytes. With viewed set it counts from what is displayed, which may be
  // scrolled back; otherwise from the live screen.
  if (viewed && vc->backend->cell_address) return vc->backend->cell_address((struct vc_record *)vc, (unsigned long)offset);
  return (unsigned short *)((viewed ? vc->view_origin : vc->screen_start) + (unsigned long)offset);
}

void highlight_cells(struct vc_record *vc, int offset, int count, int viewed) {
  unsigned short *p = screen_pos(vc, offset, viewed);
  // count is in bytes, and a cell takes two.
  int n = count / 2;
  if (vc->backend->invert_cells) {
    vc->backend->invert_cells(vc, p, n);
  } else {
    // The inversion undoes itself, so a second call over the same range removes the highlight. In
    // colour, 0x0741 becomes 0x7041 and then 0x0741 again; with a 512-glyph font the colour fields
    // sit one bit higher and bit 8 stays with the glyph.
    for (int i = 0; i < n; i++) {
      unsigned short a = p[i];
      if (!vc->has_color)
        a ^= 0x0800;
      else if (vc->font512_bit == 0x100)
        a = (unsigned short)((a & 0x11ff) | ((a & 0xe000) >> 4) | ((a & 0x0e00) << 4));
      else
        a = (unsigned short)((a & 0x88ff) | ((a & 0x7000) >> 4) | ((a & 0x0700) << 4));
      p[i] = a;
    }
  }
  if (should_update(vc)) redraw_cells(vc, (unsigned long)p, n);
  vt_event_post(VT_UPDATE, vc, 0);
}

void toggle_pointer_cell(struct vc_record *vc, int offset) {
  // These two are shared by all VTs and remember the one cell that carries the pointer. Each call
  // first puts that cell back, so passing -1 just removes the pointer.
  static int old_offset = -1;
  static unsigned short old_cell;
  int limit = (int)vc->screen_bytes;
  // The old offset is checked against the present size, as the screen may have shrunk since the
  // pointer was drawn.
  if (old_offset != -1 && old_offset >= 0 && old_offset < limit) {
    unsigned short *p = screen_pos(vc, old_offset, true);
    *p = old_cell;
    if (should_update(vc))
      vc->backend->draw_cell(vc, old_cell, old_offset / (int)vc->row_bytes, (old_offset % (int)vc->row_bytes) / 2);
  }
  old_offset = offset;
  if (offset != -1 && offset >= 0 && offset < limit) {
    unsigned short *p = screen_pos(vc, offset, true);
    // The original is kept as a whole cell, so restoring it does not depend on pointer_mask still
    // being the same.
    old_cell = *p;
    unsigned short nw = (unsigned short)(old_cell ^ vc->pointer_mask);
    *p = nw;
    if (should_update(vc))
      vc->backend->draw_cell(vc, nw, offset / (int)vc->row_bytes, (offset % (int)vc->row_bytes) / 2);
  }
  vt_event_post(VT_UPDATE, vc, 0);
}

// ---- glyph and cell access --------------------------------------------------------------------

unsigned short screen_glyph(const struct vc_record *vc, int offset) {
  unsigned short w = *screen_pos(vc, offset, true);
  unsigned short c = w & 0xff;
  if (vc->font512_bit && (w & vc->font512_bit)) c |= 0x100;
  return c;
}

u32 screen_glyph_unicode(const struct vc_record *vc, int n) {
  // n counts cells, while screen_glyph takes a byte offset, hence the doubling below. The mirror
  // needs no translation from glyph back to character.
  if (vc->unicode_screen) return vc->unicode_screen[n / (int)vc->columns][n % (int)vc->columns];
  return inverse_translate(vc, screen_glyph(vc, n * 2), true);
}

void read_cursor_xy(const struct vc_record *vc, unsigned char xy[2]) {
  // Each coordinate has one byte, so anything beyond 255 is reported as 255.
  xy[0] = (unsigned char)min(vc->cursor.x, 0xffu);
  xy[1] = (unsigned char)min(vc->cursor.y, 0xffu);
}

void write_cursor_xy(struct vc_record *vc, int x, int y) {
  cursor_hide(vc);
  move_cursor(vc, x, y);
  cursor_show(vc);
}

// The cell saved under the software cursor is the foreground VT's: only
// its cursor cell stands for it.
static bool under_softcursor(const struct vc_record *vc, const unsigned short *addr) {
  return softcursor_saved != -1 && (unsigned long)addr == vc->cursor_pos && vc == vc_cons[fg_console].vc;
}

unsigned short cell_read(const struct vc_record *vc, const unsigned short *addr) {
  // Gives the text under the software cursor instead of the cursor image stored in the cell.
  if (under_softcursor(vc, addr)) return (unsigned short)softcursor_saved;
  return *addr;
}

void cell_write(struct vc_record *vc, unsigned short value, unsigned short *addr) {
  *addr = value;
  if (under_softcursor(vc, addr)) {
    // The write has replaced the cursor image. Clearing the saved value first matters, since
    // softcursor_apply returns early while one is set; it then saves the new cell and draws the
    // cursor over it.
    softcursor_saved = -1;
    softcursor_apply(vc);
  }
}

void cells_updated(struct vc_record *vc) { vt_event_post(VT_UPDATE, vc, 0); }

// ---- the unicode mirror ---------------------------------------------------------------------

static unsigned int **uniscr_alloc(unsigned int cols, unsigned int rows) {
  // One block holds the row pointers followed by all the characters, so a single kvfree releases
  // everything, and rows can trade places by swapping pointers.
  size_t size = (size_t)rows * sizeof(unsigned int *) + (size_t)rows * cols * sizeof(unsigned int);
  unsigned int **m = (unsigned int **)kvmalloc(size, GFP_KERNEL | __GFP_ZERO);
  if (!m) return nullptr;
  unsigned int *p = (unsigned int *)(m + rows);
  for (unsigned int r = 0; r < rows; r++, p += cols) m[r] = p;
  return m;
}

static unsigned int cell_glyph(const struct vc_record *vc, unsigned short w) {
  unsigned int c = w & 0xff;
  if (vc->font512_bit && (w & vc->font512_bit)) c |= 0x100;
  return c;
}

int unicode_screen_ensure(struct vc_record *vc) {
  // Only a VT in UTF-8 mode gets a mirror. Later calls find it present and return 0.
  if (!vc->utf8) return -ENODATA;
  if (vc->unicode_screen) return 0;
  unsigned int **m = uniscr_alloc(vc->columns, vc->rows);
  if (!m) return -ENOMEM;
  // The first contents are translated back from the glyphs on screen, and the mirror is attached
  // once it is complete.
  const unsigned short *p = (const unsigned short *)vc->screen_start;
  for (unsigned int y = 0; y < vc->rows; y++)
    for (unsigned int x = 0; x < vc->columns; x++) m[y][x] = inverse_translate(vc, (int)cell_glyph(vc, *p++), true);
  vc->unicode_screen = m;
  return 0;
}

void unicode_screen_copy_line(const struct vc_record *vc, u32 *dst, bool viewed, unsigned int row, unsigned int col,
                              unsigned int count) {
  // The mirror describes the live screen, so a scrolled-back view has to be decoded from its
  // cells.
  if (vc->unicode_screen && (!viewed || vc->view_origin == vc->screen_start)) {
    memcpy(dst, &vc->unicode_screen[row][col], count * sizeof(u32));
    return;
  }
  int offset = (int)(row * vc->row_bytes + col * 2);
  const unsigned short *p = screen_pos(vc, offset, viewed);
  for (unsigned int i = 0; i < count; i++) dst[i] = inverse_translate(vc, (int)cell_glyph(vc, p[i]), true);
}

void unicode_screen_put(struct vc_record *vc, unsigned int x, unsigned int y, u32 cp) {
  if (vc->unicode_screen && y < vc->rows && x < vc->columns) vc->unicode_screen[y][x] = cp;
}

static void reverse_rows(unsigned int **m, unsigned int from, unsigned int to) {
  // to is exclusive, so ranges of no rows or one row are left as they are.
  while (from + 1 < to) {
    unsigned int *r = m[from];
    m[from++] = m[--to];
    m[to] = r;
  }
}

void uniscr_scroll(struct vc_record *vc, unsigned int top, unsigned int bottom, int dir, unsigned int lines) {
  unsigned int **m = vc->unicode_screen;
  if (!m) return;
  // Rotate the row pointers of the region by `lines`, in one pass of
  // three reversals.
  unsigned int split = dir == SM_UP ? top + lines : bottom - lines;
  // For rows 0 to 4 scrolled up by 2, split is 2: 0 1 2 3 4 turns into 1 0 2 3 4, then 1 0 4 3 2,
  // then 2 3 4 0 1. The two rows that left the top are now at the bottom, where the loop below
  // blanks them. scroll_region has already limited lines.
  reverse_rows(m, top, split);
  reverse_rows(m, split, bottom);
  reverse_rows(m, top, bottom);
  unsigned int from = dir == SM_UP ? bottom - lines : top;
  for (unsigned int r = from; r < from + lines; r++)
    for (unsigned int x = 0; x < vc->columns; x++) m[r][x] = ' ';
}

void uniscr_fill(struct vc_record *vc, unsigned int x, unsigned int y, unsigned int n) {
  unsigned int **m = vc->unicode_screen;
  if (!m) return;
  // Runs on from the end of one row to the start of the next and stops at the bottom of the
  // screen, even if n is not used up.
  while (n && y < vc->rows) {
    m[y][x] = ' ';
    n--;
    if (++x == vc->columns) {
      x = 0;
      y++;
    }
  }
}

void uniscr_insert(struct vc_record *vc, unsigned int n) {
  unsigned int **m = vc->unicode_screen;
  if (!m) return;
  unsigned int *ln = m[vc->cursor.y];
  unsigned int x = vc->cursor.x, cols = vc->columns;
  // n must not exceed the columns from the cursor to the end of the row; a larger one would wrap
  // this unsigned count. The last n characters of the row fall off.
  memmove(&ln[x + n], &ln[x], (cols - x - n) * sizeof(unsigned int));
  for (unsigned int i = 0; i < n; i++) ln[x + i] = ' ';
}

void uniscr_delete(struct vc_record *vc, unsigned int n) {
  unsigned int **m = vc->unicode_screen;
  if (!m) return;
  unsigned int *ln = m[vc->cursor.y];
  unsigned int x = vc->cursor.x, cols = vc->columns;
  // The same limit on n applies here. The rest of the row closes up to the left and n blanks enter
  // at its end.
  memmove(&ln[x], &ln[x + n], (cols - x - n) * sizeof(unsigned int));
  for (unsigned int i = cols - n; i < cols; i++) ln[i] = ' ';
}

// ---- palette ----------------------------------------------------------------------------------

void palette_apply(struct vc_record *vc) {
  // In graphics mode the hardware palette is left alone; colour_map keeps the values for a later
  // call.
  if (vc->display_mode != KD_GRAPHICS && vc->backend->load_palette) vc->backend->load_palette(vc, color_table);
}

void palette_reset(struct vc_record *vc) {
  for (unsigned int i = 0; i < 16; i++) {
    vc->colour_map[3 * i] = default_red[i];
    vc->colour_map[3 * i + 1] = default_grn[i];
    vc->colour_map[3 * i + 2] = default_blu[i];
  }
  palette_apply(vc);
}

int palette_set_defaults_kernel(const unsigned char *rgb) {
  console_lock();
  for (unsigned int i = 0; i < 16; i++) {
    default_red[i] = rgb[3 * i];
    default_grn[i] = rgb[3 * i + 1];
    default_blu[i] = rgb[3 * i + 2];
  }
  // Changing the defaults also overwrites the palette of each allocated VT, including colours set
  // for that VT alone. The console lock keeps the slots and the three arrays steady meanwhile.
  for (unsigned int i = 0; i < MAX_NR_CONSOLES; i++) {
    struct vc_record *vc = vc_cons[i].vc;
    if (!vc) continue;
    for (unsigned int k = 0; k < 16; k++) {
      vc->colour_map[3 * k] = default_red[k];
      vc->colour_map[3 * k + 1] = default_grn[k];
      vc->colour_map[3 * k + 2] = default_blu[k];
    }
    palette_apply(vc);
  }
  console_unlock();
  return 0;
}

void palette_get_defaults_kernel(unsigned char *rgb) {
  console_lock();
  for (unsigned int i = 0; i < 16; i++) {
    rgb[3 * i] = default_red[i];
    rgb[3 * i + 1] = default_grn[i];
    rgb[3 * i + 2] = default_blu[i];
  }
  console_unlock();
}

// ---- set-up, allocation, release -------------------------------------------------------------

void vt_visual_setup(struct vc_record *vc, unsigned int index, int first) {
  // Each VT holds a reference on the module of its back end, so the old one is given back here and
  // a new one taken below. A record fresh from kzalloc has no back end yet.
  if (vc->backend) module_put(vc->backend->owner_module);
  const struct text_console_ops *ops = backend_of_vt[index] ? backend_of_vt[index] : default_backend;
  __module_get(ops->owner_module);
  vc->backend = ops;
  vc->number = (unsigned short)index;
  vc->display_owner = &display_foreground;
  if (vc->unimap_location) unimap_release(vc);
  // The map pointer starts at the record's own field, so the old map has to be released before it
  // is set again.
  vc->unimap_location = &vc->unimap;
  vc->unimap = nullptr;
  vc->font512_bit = 0;
  vc->pointer_mask = 0;
  vc->has_color = 0;
  vc->cursor_blink_ms = 200;
  // attach fills in the geometry, colour support and font details, which is why the defaults are
  // set before it and the sizes are computed after it.
  ops->attach(vc, first);
  // Without a mask from the back end, the mouse pointer flips the foreground and background colour
  // bits, or one attribute bit in monochrome.
  if (!vc->pointer_mask) vc->pointer_mask = vc->has_color ? 0x7700 : 0x0800;
  vc->pointer_mask_default = vc->pointer_mask;
  vc->row_bytes = vc->columns * 2;
  vc->screen_bytes = vc->rows * vc->row_bytes;
}

void vt_terminal_setup(struct vc_record *vc, unsigned int rows, unsigned int cols, int clear) {
  vc->columns = cols;
  vc->rows = rows;
  vc->row_bytes = cols * 2;
  vc->screen_bytes = rows * vc->row_bytes;
  // The sizes above must be set first, since the end of the screen and the cursor address are
  // computed from them.
  vc_map_origin(vc);
  vc->cursor_pos = vc->screen_start;
  vt_switch_state_reset(vc);
  for (unsigned int i = 0; i < 16; i++) {
    vc->colour_map[3 * i] = default_red[i];
    vc->colour_map[3 * i + 1] = default_grn[i];
    vc->colour_map[3 * i + 2] = default_blu[i];
  }
  vc->half_color = 0x08;
  vc->default_color = (unsigned char)vt_color;
  vc->underline_color = (unsigned char)vt_underline;
  vc->italic_color = (unsigned char)vt_italic;
  init_waitqueue_head(&vc->paste_wait);
  // Comes last because it works on the finished record, with buffer, colours and palette in place.
  terminal_reset(vc, clear);
}

// Runs when the last reference to the port is dropped, so the record lives as long as someone
// holds its port, even after its slot has been emptied.
static void vc_port_destruct(struct tty_port *port) { kfree(container_of(port, struct vc_record, port)); }
static const struct tty_port_ops vc_port_ops = {.destruct = vc_port_destruct};

static bool geometry_bad(const struct vc_record *vc) {
  // A zero row or column count shows up as zero screen_bytes.
  return vc->columns > VC_MAX_DIM || vc->rows > VC_MAX_DIM || vc->screen_bytes == 0 ||
         vc->screen_bytes > VC_MAX_SCREEN_BYTES;
}

int vt_slot_allocate(unsigned int index) {
  if (index >= MAX_NR_CONSOLES) return -ENXIO;
  // Asking for a VT that exists succeeds without touching it, so callers can use this as "make
  // sure it is there".
  if (vc_cons[index].vc) return 0;
  struct vc_record *vc = (struct vc_record *)kzalloc(sizeof(*vc), GFP_KERNEL);
  if (!vc) return -ENOMEM;
  vc_cons[index].vc = vc;
  tty_port_init(&vc->port);
  vc->port.ops = &vc_port_ops;
  INIT_WORK(&vc_cons[index].sak_work, vc_sak_work);
  // The back end supplies rows and columns here, which is why the geometry is checked and the
  // buffer sized afterwards.
  vt_visual_setup(vc, index, 1);
  if (!*vc->unimap_location) con_set_default_unimap(vc);
  int err = -EINVAL;
  if (!geometry_bad(vc)) {
    vc->screen_buffer = (unsigned short *)kzalloc(vc->screen_bytes, GFP_KERNEL);
    err = vc->screen_buffer ? 0 : -ENOMEM;
  }
  if (err) {
    // Undoes the steps so far. The port has not been handed to anyone, so the record is freed
    // directly instead of through vc_port_destruct.
    vc->backend->detach(vc);
    module_put(vc->backend->owner_module);
    unimap_release(vc);
    vc_cons[index].vc = nullptr;
    tty_port_destroy(&vc->port);
    kfree(vc);
    return err;
  }
  if (global_cursor_default == -1) global_cursor_default = 1;
  vt_terminal_setup(vc, vc->rows, vc->columns, 1);
  // The device nodes and the event come after the set-up, so listeners find a complete VT.
  vcs_make_nodes(index);
  vt_event_post(VT_ALLOCATE, vc, 0);
  return 0;
}

// Empties the slot but does not free the record: the caller must drop the port reference with
// tty_port_put, which frees it once nobody else holds one. Returns null if the slot was empty.
struct vc_record *vt_slot_release(unsigned int index) {
  if (!vt_is_allocated(index)) return nullptr;
  struct vc_record *vc = vc_cons[index].vc;
  // Posted first, while the listeners can still look at the whole record.
  vt_event_post(VT_DEALLOCATE, vc, 0);
  vcs_remove_nodes(index);
  vc->backend->detach(vc);
  module_put(vc->backend->owner_module);
  unimap_release(vc);
  put_pid(vc->switch_pid);
  vc->switch_pid = nullptr;
  kvfree(vc->unicode_screen);
  vc->unicode_screen = nullptr;
  kfree(vc->screen_buffer);
  vc->screen_buffer = nullptr;
  vc_cons[index].vc = nullptr;
  return vc;
}

// ---- resizing -------------------------------------------------------------------------------------

int vt_change_size(struct tty *tty, struct vc_record *vc, unsigned int cols, unsigned int rows) {
  if (!vc) return -ENXIO;
  // The flag holds for one call. It is read and cleared before any check can fail, so it cannot
  // leak into a later resize.
  unsigned int user = vc->resize_by_user;
  vc->resize_by_user = 0;
  if (cols > VC_MAX_DIM || rows > VC_MAX_DIM) return -EINVAL;
  // A zero keeps the present value, so one dimension can be changed alone.
  unsigned int new_cols = cols ? cols : vc->columns;
  unsigned int new_rows = rows ? rows : vc->rows;
  unsigned int new_row_bytes = new_cols * 2;
  unsigned int new_bytes = new_row_bytes * new_rows;
  // Nothing is reallocated for the same size, but the back end still hears of the request.
  if (new_cols == vc->columns && new_rows == vc->rows)
    return vc->backend->set_size ? vc->backend->set_size(vc, new_cols, new_rows, user) : 0;
  if (new_bytes == 0 || new_bytes > VC_MAX_SCREEN_BYTES) return -EINVAL;
  // Both allocations are made before the VT or the back end is changed, so running out of memory
  // leaves the screen as it was.
  unsigned short *nbuf = (unsigned short *)kzalloc(new_bytes, GFP_KERNEL);
  if (!nbuf) return -ENOMEM;
  unsigned int **nmirror = nullptr;
  if (vc->unicode_screen) {
    nmirror = uniscr_alloc(new_cols, new_rows);
    if (!nmirror) {
      kfree(nbuf);
      return -ENOMEM;
    }
  }
  vt_selection_clear_on(vc);
  if (vc->backend->set_size) {
    // The back end can refuse the size. The record still has its old geometry at this point, so
    // freeing the new memory is enough.
    int err = vc->backend->set_size(vc, new_cols, new_rows, user);
    if (err) {
      kfree(nbuf);
      kvfree(nmirror);
      return err;
    }
  }
  // The cell under a software cursor goes back before the cells move: the
  // cursor may land on another cell, which would get this one's text.
  if (softcursor_saved != -1 && vc == vc_cons[fg_console].vc) {
    *(unsigned short *)vc->cursor_pos = (unsigned short)softcursor_saved;
    softcursor_saved = -1;
  }
  unsigned int old_rows = vc->rows, old_cols = vc->columns, old_row_bytes = vc->row_bytes;
  const unsigned short *old = (const unsigned short *)vc->screen_start;
  vc->rows = new_rows;
  vc->columns = new_cols;
  vc->row_bytes = new_row_bytes;
  vc->screen_bytes = new_bytes;
  unsigned int first = 0;
  // Chooses which old rows survive when the cursor would fall off a shorter screen. From 50 rows
  // to 25 with the cursor in row 45, first is 25 and the bottom half is kept. From 100 to 25 with
  // the cursor in row 40, first is 28, which puts the cursor in row 12, near the middle.
  if (vc->cursor.y > new_rows) {
    if (old_rows - vc->cursor.y < new_rows)
      first = old_rows - new_rows;
    else
      first = vc->cursor.y - new_rows / 2;
  }
  unsigned int copy_rows = min(old_rows - first, new_rows);
  unsigned int copy_cols = min(old_cols, new_cols);
  (void)old_row_bytes;
  for (unsigned int r = 0; r < new_rows; r++) {
    unsigned short *dst = nbuf + r * new_cols;
    if (r < copy_rows) {
      // Old rows are found with the old column count and new ones with the new. Wider rows are
      // filled up with blanks and narrower ones are cut off, in the mirror as well.
      memcpy(dst, old + (first + r) * old_cols, copy_cols * 2);
      fill_cells(dst + copy_cols, vc->erase_cell, new_cols - copy_cols);
      if (nmirror) {
        memcpy(nmirror[r], vc->unicode_screen[first + r], copy_cols * sizeof(unsigned int));
        for (unsigned int x = copy_cols; x < new_cols; x++) nmirror[r][x] = ' ';
      }
    } else {
      fill_cells(dst, vc->erase_cell, new_cols);
      if (nmirror)
        for (unsigned int x = 0; x < new_cols; x++) nmirror[r][x] = ' ';
    }
  }
  if (nmirror) {
    kvfree(vc->unicode_screen);
    vc->unicode_screen = nmirror;
  }
  refresh_attributes(vc);
  unsigned short *oldbuf = vc->screen_buffer;
  // The origin is moved to the new memory before the old buffer is freed, since screen_start may
  // still point into it.
  vc->screen_buffer = nbuf;
  vc_map_origin(vc);
  kfree(oldbuf);
  // A scrolling region set for the old height may not fit, so it goes back to the full screen
  // before the cursor is clamped.
  vc->region_top = 0;
  vc->region_bottom = vc->rows;
  // The cursor stays on the text it was on: its row moved up with the rows
  // dropped above it.
  move_cursor(vc, (int)vc->cursor.x, (int)(vc->cursor.y - first));
  cursor_save(vc);
  if (tty) {
    struct winsize ws = {};
    ws.ws_row = (unsigned short)vc->rows;
    ws.ws_col = (unsigned short)vc->columns;
    ws.ws_ypixel = (unsigned short)vc->pixel_rows;
    tty_do_resize(tty, &ws);
  }
  if (con_is_visible(vc)) redraw_screen(vc, 0);
  vt_resize_event(vc);
  vt_event_post(VT_UPDATE, vc, 0);
  return 0;
}

int vc_resize(struct vc_record *vc, unsigned int columns, unsigned int rows) {
  // With no tty attached the VT is resized all the same; only the window size update is skipped.
  return vt_change_size(vc->port.tty, vc, columns, rows);
}
