// The VGA text console: VTs shown in the PC's text-mode video memory (MDA,
// CGA, EGA and VGA classes), with hardware scrolling by the CRTC start
// address, the hardware cursor, fonts in plane 2, the DAC palette, palette
// and VESA blanking and text-mode resizing.
#include "nolvo/kernel.h"
#include "nolvo/bootparam.h"
#include "nolvo/console.h"
#include "nolvo/ioport.h"
#include "nolvo/sched.h"
#include "nolvo/setup.h"
#include "nolvo/spinlock.h"
#include "nolvo/startup.h"
#include "nolvo/string.h"
#include "nolvo/vt.h"
#include "nolvo/x86/io.h"
#include "nolvo/x86/pgtable.h"
#include "vgacon.h"

// Shows virtual consoles in the text-mode memory window of a PC display adapter. Probing picks the
// adapter class, the CRTC ports and the window from the boot screen information; attaching then
// copies the resulting geometry into each console. A shown console keeps its cells in the window
// itself, so scrolling mostly moves the CRTC start address, while switching copies a console's
// buffer into the window and syncing copies the window back. The state is shared by all consoles,
// so probe must run before the other methods. Register sequences in the cursor, sizing, font and
// VESA code run under one spinlock.
const struct screen_info *vga_screen_info = &boot_block.screen_info;

namespace {

// The order matters: the font methods refuse any class below VIDEO_EGAM, which shuts out MDA and
// CGA.
enum : int { VIDEO_MDA = 0x10, VIDEO_CGA = 0x11, VIDEO_EGAM = 0x20, VIDEO_EGAC = 0x21, VIDEO_VGAC = 0x22 };

constexpr u16 VGA_ATT_W = 0x3c0, VGA_IS1_RC = 0x3da, VGA_SEQ_I = 0x3c4, VGA_SEQ_D = 0x3c5, VGA_GFX_I = 0x3ce,
              VGA_GFX_D = 0x3cf, VGA_PEL_MSK = 0x3c6, VGA_PEL_IW = 0x3c8, VGA_PEL_D = 0x3c9, VGA_MIS_R = 0x3cc,
              VGA_MIS_W = 0x3c2;

// An indexed register takes an index write followed by a data access, so another user of the same
// ports must not get in between. crtc_read and crtc_write leave the locking to their callers;
// write_reg16 takes the lock itself and must not be called with it held.
DEFINE_SPINLOCK(vga_lock);
int adapter_class;
bool colour_capable;
// The window as kernel virtual addresses; text_end is one past its last byte, and text_size is in
// bytes.
unsigned long text_base, text_end, text_size;
u16 crtc_index, crtc_data;
// text_columns and text_lines follow the console switched to. The boot_ values, with
// boot_char_height, are the limits a resize is checked against, and a user resize replaces them.
unsigned int text_columns, text_lines, boot_columns, boot_lines;
unsigned int char_height, boot_char_height, screen_scan_lines, pixel_width, pixel_height;
bool hw_scroll_allowed = true, hw_scroll;
// Bytes between the window's base and the old screen start at the last upward wrap, handed to the
// scroll-back helper. It is 0 when there is no such older text.
unsigned long wrapped_bytes;
bool has_512_glyphs, graphics_mode, palette_dark;
int sync_blank_level;
bool boot_cursor_taken;
// The shape last written to the CRTC. -1 matches no shape, so it forces the next set_cursor_shape
// to write the registers.
int cursor_start_cache = -1, cursor_end_cache = -1;
bool force_text_mode;
// One Unicode map shared by the consoles attached here, with a count of its users; the last one to
// detach releases it.
struct unimap_dir *vga_unimap;
unsigned int vga_unimap_users;
const char *description;

// Registers saved by vesa_blank for vesa_unblank. The crtc array follows the register list that
// both functions repeat, so the two lists must stay the same; crtc[4] is register 0x07.
struct {
  unsigned char seq_index, crtc_index, misc, crtc[8], clocking;
} vesa_regs;

u8 crtc_read(u8 reg) {
  outb(reg, crtc_index);
  return inb(crtc_data);
}

void crtc_write(u8 reg, u8 v) {
  outb(reg, crtc_index);
  outb(v, crtc_data);
}

// A 16-bit CRTC value: the high byte at `reg`, the low byte at reg + 1.
void write_reg16(u8 reg, unsigned int v) {
  unsigned long flags;
  spin_lock_irqsave(&vga_lock, flags);
  // A word write to the index port also fills the data port beside it: the low byte is the index,
  // the high byte the value. With reg 0x0c and v 0x1234 the words are 0x120c and 0x340d.
  outw((u16)(reg | ((v & 0xff00))), crtc_index);
  outw((u16)((reg + 1) | ((v & 0xff) << 8)), crtc_index);
  spin_unlock_irqrestore(&vga_lock, flags);
}

// Counts in character cells, not bytes, so callers halve their byte offset into the window.
void set_start(unsigned long cells) { write_reg16(0x0c, (unsigned int)cells); }

bool colour_class() { return adapter_class == VIDEO_VGAC; }

void set_cursor_shape(int start, int end) {
  if (start == cursor_start_cache && end == cursor_end_cache) return;
  cursor_start_cache = start;
  cursor_end_cache = end;
  unsigned long flags;
  spin_lock_irqsave(&vga_lock, flags);
  u8 keep_start = 0, keep_end = 0;
  // On VGA the upper bits of both registers are kept, except bit 5 of register 0x0a. That bit
  // turns the cursor off, so leaving it clear enables the cursor.
  if (colour_class()) {
    keep_start = crtc_read(0x0a) & 0xc0;
    keep_end = crtc_read(0x0b) & 0xe0;
  }
  crtc_write(0x0a, (u8)(start | keep_start));
  crtc_write(0x0b, (u8)(end | keep_end));
  spin_unlock_irqrestore(&vga_lock, flags);
}

void fill_words(unsigned long start, u16 v, unsigned long n) {
  u16 *p = (u16 *)start;
  for (unsigned long i = 0; i < n; i++) p[i] = v;
}

// Besides returning the dummy's description this changes default_backend, so a caller that probes
// only to look must save and restore it.
const char *no_vga() {
  default_backend = &dummy_con;
  return dummy_con.probe();
}

const char *vga_probe() {
  const struct screen_info *si = vga_screen_info;
  u8 mode = si->orig_video_mode;
  // Rejects screens without usable character cells before a port is touched: the frame buffer
  // types 0x23 and 0x70, graphics modes, and a zero row or column count.
  if (si->orig_video_is_vga == 0x23 || si->orig_video_is_vga == 0x70 || !si->orig_video_lines ||
      !si->orig_video_cols || mode == 0x0d || mode == 0x0e || mode == 0x10 || mode == 0x12 || mode == 0x6a)
    return no_vga();
  text_columns = boot_columns = si->orig_video_cols;
  text_lines = boot_lines = si->orig_video_lines;
  unsigned long phys;
  if (mode == 7) {
    phys = 0xb0000;
    crtc_index = 0x3b4;
    crtc_data = 0x3b5;
    colour_capable = false;
    // The BIOS query for EGA information is made with 0x10 in BL; a low byte still at 0x10 means
    // nothing answered, hence no EGA or VGA.
    if ((si->orig_video_ega_bx & 0xff) == 0x10) {
      adapter_class = VIDEO_MDA;
      text_size = 0x2000;
      description = "*MDA";
      request_region(0x3b0, 12, "mda");
      request_region(0x3bf, 1, "mda");
      char_height = 14;
    } else {
      adapter_class = VIDEO_EGAM;
      text_size = 0x8000;
      description = "EGA+";
      request_region(0x3b0, 16, "ega");
    }
  } else {
    phys = 0xb8000;
    crtc_index = 0x3d4;
    crtc_data = 0x3d5;
    colour_capable = true;
    if ((si->orig_video_ega_bx & 0xff) == 0x10) {
      adapter_class = VIDEO_CGA;
      text_size = 0x2000;
      description = "*CGA";
      request_region(0x3d4, 2, "cga");
      char_height = 8;
    } else if (!si->orig_video_is_vga) {
      adapter_class = VIDEO_EGAC;
      text_size = 0x8000;
      description = "EGA";
      request_region(0x3c0, 32, "ega");
    } else {
      adapter_class = VIDEO_VGAC;
      text_size = 0x8000;
      description = "VGA+";
      request_region(0x3c0, 32, "vga+");
      // Makes attribute palette entry i select colour i. Port 0x3c0 takes index and data in turn,
      // and reading the status register resets it to expect an index.
      for (unsigned int i = 0; i < 16; i++) {
        inb(VGA_IS1_RC);
        outb((u8)i, VGA_ATT_W);
        outb((u8)i, VGA_ATT_W);
      }
      // Bit 0x20 gives the palette back to the display; until it is set the screen stays blank.
      outb(0x20, VGA_ATT_W);
      for (unsigned int i = 0; i < 16; i++) {
        // The DAC takes six bits per colour, so 255 becomes 63. One index write serves the three
        // data writes for red, green and blue.
        outb(color_table[i], VGA_PEL_IW);
        outb(default_red[i] >> 2, VGA_PEL_D);
        outb(default_grn[i] >> 2, VGA_PEL_D);
        outb(default_blu[i] >> 2, VGA_PEL_D);
      }
    }
  }
  text_base = (unsigned long)__va(phys);
  text_end = text_base + text_size;
  // The presence test: the memory must keep what is written.
  volatile u16 *p = (volatile u16 *)text_base;
  // Two cells are written with a pattern and then with its swapped form, so a bus that returns a
  // constant cannot pass: 0xffff already fails the first comparison. The pointer is volatile so
  // that the reads really reach the memory, and the old cells are put back either way.
  u16 save0 = p[0], save1 = p[1];
  bool present = true;
  p[0] = 0xaa55;
  p[1] = 0x55aa;
  if (p[0] != 0xaa55 || p[1] != 0x55aa) present = false;
  p[0] = 0x55aa;
  p[1] = 0xaa55;
  if (p[0] != 0x55aa || p[1] != 0xaa55) present = false;
  p[0] = save0;
  p[1] = save1;
  if (!present) return no_vga();
  // Only EGA and VGA classes get hardware scrolling; for MDA and CGA hw_scroll keeps its initial
  // false. A boot glyph height of 0 is taken as 16.
  if (adapter_class == VIDEO_EGAM || adapter_class == VIDEO_EGAC || adapter_class == VIDEO_VGAC) {
    hw_scroll = hw_scroll_allowed;
    char_height = si->orig_video_points ? si->orig_video_points : 16;
    boot_char_height = char_height;
  } else {
    boot_char_height = char_height;
  }
  // For example, 25 lines of 16-line glyphs make 400 scan lines, the figure a later font load
  // divides by its glyph height.
  screen_scan_lines = char_height * text_lines;
  pixel_width = boot_columns * 8;
  pixel_height = screen_scan_lines;
  wrapped_bytes = 0;
  graphics_mode = false;
  palette_dark = false;
  cursor_start_cache = cursor_end_cache = -1;
  return description;
}

// A first attach sets the size fields directly, while a later one goes through vc_resize. The old
// map pointer is read before the console moves to the shared map, and a default map is loaded only
// if the console had a map and the shared one is still empty.
void vga_attach(struct vc_record *vc, int first) {
  vc->has_color = colour_capable;
  vc->pixel_rows = screen_scan_lines;
  vc->glyph_rows = char_height;
  vc->font.height = char_height;
  if (first) {
    vc->columns = text_columns;
    vc->rows = text_lines;
  } else {
    vc_resize(vc, text_columns, text_lines);
  }
  vc->pointer_mask = 0x7700;
  if (has_512_glyphs) vc->font512_bit = 0x0800;
  struct unimap_dir *p = *vc->unimap_location;
  if (vc->unimap_location != &vga_unimap) {
    unimap_release(vc);
    vc->unimap_location = &vga_unimap;
    vga_unimap_users++;
  }
  if (!vga_unimap && p) con_set_default_unimap(vc);
  // -1 means no choice was made yet; the cursor is then on unless bit 0 of the boot flags is set.
  if (global_cursor_default == -1) global_cursor_default = !(vga_screen_info->flags & 1);
}

void vga_detach(struct vc_record *vc) {
  if (con_is_visible(vc)) {
    vc->view_origin = text_base;
    set_start(0);
  }
  // The last user must release the map while unimap_location still points to the shared one; only
  // then does the console go back to its own, empty map, which is filled with the default below.
  if (vc->unimap_location == &vga_unimap) {
    if (!--vga_unimap_users) unimap_release(vc);
    vc->unimap_location = &vc->unimap;
    vc->unimap = nullptr;
  }
  con_set_default_unimap(vc);
}

// These three have nothing to do: a shown console's cells lie in the window, so a cell stored
// there is already on the display.
void vga_erase_area(struct vc_record *, int, int, int, int) {}
void vga_draw_cell(struct vc_record *, int, int, int) {}
void vga_draw_cells(struct vc_record *, const unsigned short *, int, int, int) {}

// Programs the visible width and height for k columns and r rows; both callers have already
// checked the limits and that k is even. At 80 by 25 with 16-line glyphs, register 0x01 gets 79,
// 0x13 gets 40, and the last scan line is 399 (0x18f): 0x8f goes to 0x12 and bit 8 becomes bit 1
// of 0x07.
void set_size_regs(struct vc_record *vc, unsigned int k, unsigned int r) {
  pixel_width = k * 8;
  pixel_height = r * vc->glyph_rows;
  unsigned long flags;
  spin_lock_irqsave(&vga_lock, flags);
  u8 overflow = 0, max_scan = 0, mode = 0, vsync_end = 0;
  unsigned int scanlines = r * vc->glyph_rows;
  if (colour_class()) {
    max_scan = crtc_read(0x09);
    // Double scanning doubles the count and the divide-by-two clock bit in register 0x17 halves
    // it. The register holds the number of the last line, hence the minus one.
    if (max_scan & 0x80) scanlines <<= 1;
    mode = crtc_read(0x17);
    if (mode & 0x04) scanlines >>= 1;
    scanlines -= 1;
    overflow = crtc_read(0x07);
    overflow &= 0xbd;
    overflow |= (u8)((scanlines & 0x100) >> 7);
    overflow |= (u8)((scanlines & 0x200) >> 3);
    vsync_end = crtc_read(0x11);
    // Bit 7 of register 0x11 write-protects registers 0 to 7, so it is cleared before 0x01 and
    // 0x07 are written and restored last.
    crtc_write(0x11, vsync_end & 0x7f);
  }
  crtc_write(0x01, (u8)(k - 1));
  crtc_write(0x13, (u8)(k / 2));
  if (colour_class()) {
    crtc_write(0x12, (u8)(scanlines & 0xff));
    crtc_write(0x07, overflow);
    crtc_write(0x11, vsync_end);
  }
  spin_unlock_irqrestore(&vga_lock, flags);
}

int vga_switch(struct vc_record *vc) {
  text_columns = vc->columns;
  text_lines = vc->rows;
  if (!graphics_mode) {
    // The copy goes to screen_start, which must therefore point into the window by now. It is
    // capped at the window size in case the console's buffer is larger.
    memcpy((void *)vc->screen_start, vc->screen_buffer, min((unsigned long)vc->screen_bytes, text_size));
    unsigned int x = vc->columns * 8, y = vc->rows * vc->glyph_rows;
    if ((pixel_width != x || pixel_height != y) && !(vc->columns % 2) && vc->columns <= boot_columns &&
        vc->rows <= boot_lines * boot_char_height / vc->glyph_rows)
      set_size_regs(vc, vc->columns, vc->rows);
  }
  return 0;
}

// Returns 0 and changes nothing in graphics mode, or while blanked by other means than a dark
// palette; a dark palette leaves the text in the window, so mapping is still allowed then.
int vga_map_origin(struct vc_record *vc) {
  if (graphics_mode || (console_blanked && !palette_dark)) return 0;
  vc->screen_start = vc->view_origin = text_base;
  set_start(0);
  wrapped_bytes = 0;
  return 1;
}

void vga_sync(struct vc_record *vc) {
  // The boot cursor position is taken once, by the first console synced, so its output continues
  // where the boot text stopped.
  if (!boot_cursor_taken) {
    boot_cursor_taken = true;
    vc->cursor.x = vga_screen_info->orig_x;
    vc->cursor.y = vga_screen_info->orig_y;
  }
  if (!graphics_mode) memcpy(vc->screen_buffer, (void *)vc->screen_start, min((unsigned long)vc->screen_bytes, text_size));
}

void vga_view_shift(struct vc_record *vc, int lines) {
  vc_scrolldelta_helper(vc, lines, (unsigned int)wrapped_bytes, (void *)text_base, (unsigned int)text_size);
  set_start((vc->view_origin - text_base) / 2);
}

void vga_cursor(struct vc_record *vc, int mode) {
  if (vc->display_mode != KD_TEXT) return;
  // A view scrolled back is first returned to the live screen, as the cursor belongs there.
  if (vc->view_origin != vc->screen_start) vga_view_shift(vc, 0);
  write_reg16(0x0e, (unsigned int)((vc->cursor_pos - text_base) / 2));
  int h = (int)vc->glyph_rows, e = h < 10 ? h - 1 : h - 2;
  if (mode == CM_ERASE) {
    // On VGA a start line beyond the end line shows no cursor.
    if (colour_class()) set_cursor_shape(31, 30);
    else set_cursor_shape(31, 31);
    return;
  }
  switch (vc->cursor_shape & CUR_SIZE_MASK) {
  case CUR_UNDERLINE: set_cursor_shape(h < 10 ? h - 2 : h - 3, e); break;
  case CUR_LOWER_THIRD: set_cursor_shape(2 * h / 3, e); break;
  case CUR_LOWER_HALF: set_cursor_shape(h / 2, e); break;
  case CUR_TWO_THIRDS: set_cursor_shape(h / 3, e); break;
  case CUR_NONE:
    if (colour_class()) set_cursor_shape(31, 30);
    else set_cursor_shape(31, 31);
    break;
  default: set_cursor_shape(1, h); break;
  }
}

bool vga_scroll(struct vc_record *vc, unsigned int top, unsigned int bottom, int dir, unsigned int lines) {
  // Returning false leaves the core to move the cells itself. With 25 rows the limit is 12, so at
  // most 11 lines scroll this way.
  if (top || bottom != vc->rows || vc->display_mode != KD_TEXT || graphics_mode || !hw_scroll || lines >= vc->rows / 2)
    return false;
  if (vc->view_origin != vc->screen_start) vga_view_shift(vc, 0);
  unsigned long delta = lines * vc->row_bytes, oldo = vc->screen_start;
  if (dir == SM_UP) {
    // No room is left below: the rows that stay are copied to the window's base and the screen
    // restarts there. From the very end of a 32768-byte window with a 4000-byte screen,
    // wrapped_bytes becomes 28768.
    if (vc->screen_end + delta >= text_end) {
      memcpy((void *)text_base, (void *)(oldo + delta), vc->screen_bytes - delta);
      vc->screen_start = text_base;
      wrapped_bytes = oldo - text_base;
    } else {
      vc->screen_start += delta;
    }
    fill_words(vc->screen_start + vc->screen_bytes - delta, vc->erase_cell, delta / 2);
  } else {
    // No room is left above: the screen moves to the window's end with the kept rows delta bytes
    // lower, which frees the top rows for the fill. The older text no longer precedes the screen,
    // so wrapped_bytes is cleared.
    if (oldo - delta < text_base) {
      memmove((void *)(text_end - vc->screen_bytes + delta), (void *)oldo, vc->screen_bytes - delta);
      vc->screen_start = text_end - vc->screen_bytes;
      wrapped_bytes = 0;
    } else {
      vc->screen_start -= delta;
    }
    fill_words(vc->screen_start, vc->erase_cell, delta / 2);
  }
  vc->screen_end = vc->screen_start + vc->screen_bytes;
  vc->view_origin = vc->screen_start;
  set_start((vc->view_origin - text_base) / 2);
  // The cursor keeps its row and column, so its address moves by as much as the screen start;
  // unsigned wrap-around makes this right for downward moves too.
  vc->cursor_pos += vc->screen_start - oldo;
  return true;
}

// The registers are saved when the display goes from shown to sync-blanked,
// so that an unblank puts back what was in force just before, not what was
// in force at the first blank ever.
void vesa_blank(int mode) {
  unsigned long flags;
  spin_lock_irqsave(&vga_lock, flags);
  if (!sync_blank_level) {
    vesa_regs.seq_index = inb(VGA_SEQ_I);
    vesa_regs.crtc_index = inb(crtc_index);
    vesa_regs.misc = inb(VGA_MIS_R);
    static const u8 regs[8] = {0x00, 0x01, 0x04, 0x05, 0x07, 0x10, 0x11, 0x17};
    for (unsigned int i = 0; i < 8; i++) vesa_regs.crtc[i] = crtc_read(regs[i]);
    outb(0x01, VGA_SEQ_I);
    vesa_regs.clocking = inb(VGA_SEQ_D);
  }
  // Bit 0x20 of the clocking register turns the picture off; the mode bits then stop vertical sync
  // (1), horizontal sync (2) or both (3).
  outb(0x01, VGA_SEQ_I);
  outb(vesa_regs.clocking | 0x20, VGA_SEQ_D);
  if (vesa_regs.misc & 0x80) outb(vesa_regs.misc & 0xef, VGA_MIS_W);
  if (mode & 1) {
    crtc_write(0x10, 0xff);
    crtc_write(0x11, 0x40);
    crtc_write(0x07, vesa_regs.crtc[4] | 0x84);
  }
  if (mode & 2) {
    crtc_write(0x04, 0xff);
    crtc_write(0x05, 0x00);
  }
  outb(vesa_regs.seq_index, VGA_SEQ_I);
  outb(vesa_regs.crtc_index, crtc_index);
  spin_unlock_irqrestore(&vga_lock, flags);
}

void vesa_unblank() {
  unsigned long flags;
  spin_lock_irqsave(&vga_lock, flags);
  outb(vesa_regs.misc, VGA_MIS_W);
  static const u8 regs[8] = {0x00, 0x01, 0x04, 0x05, 0x07, 0x10, 0x11, 0x17};
  // Register 0x11 follows registers 0 to 7 in the list, so a saved protect bit takes effect only
  // after those are restored.
  for (unsigned int i = 0; i < 8; i++) crtc_write(regs[i], vesa_regs.crtc[i]);
  outb(0x01, VGA_SEQ_I);
  outb(vesa_regs.clocking, VGA_SEQ_D);
  outb(vesa_regs.seq_index, VGA_SEQ_I);
  outb(vesa_regs.crtc_index, crtc_index);
  spin_unlock_irqrestore(&vga_lock, flags);
}

void vga_palette(struct vc_record *vc, const unsigned char *table) {
  // Loading colours while the palette is dark would light the screen up again, so the load waits
  // for the unblank, which clears palette_dark before calling here.
  if (!colour_class() || palette_dark || !con_is_visible(vc)) return;
  outb(0xff, VGA_PEL_MSK);
  for (unsigned int i = 0; i < 16; i++) {
    outb(table[i], VGA_PEL_IW);
    outb(vc->colour_map[3 * i] >> 2, VGA_PEL_D);
    outb(vc->colour_map[3 * i + 1] >> 2, VGA_PEL_D);
    outb(vc->colour_map[3 * i + 2] >> 2, VGA_PEL_D);
  }
}

// Level 0 unblanks, 1 or -1 blanks normally, and higher levels stop sync signals: 2 gives
// vesa_blank mode 1, 3 gives 2 and 4 gives 3. An unblank returns 0 only when it ends a dark
// palette, where the text stayed in the window.
int vga_blank(struct vc_record *vc, int level, int mode_switch) {
  switch (level) {
  case 0:
    if (sync_blank_level) {
      vesa_unblank();
      sync_blank_level = 0;
    }
    if (palette_dark) {
      palette_dark = false;
      vga_palette(vc, color_table);
      return 0;
    }
    graphics_mode = false;
    return 1;
  case 1:
  case -1:
    if (!mode_switch && colour_class()) {
      outb(0xff, VGA_PEL_MSK);
      for (unsigned int i = 0; i < 16; i++) {
        outb((u8)i, VGA_PEL_IW);
        outb(0, VGA_PEL_D);
        outb(0, VGA_PEL_D);
        outb(0, VGA_PEL_D);
      }
      palette_dark = true;
      return 0;
    }
    // The start address must return to the base first, so that the wipe covers what is displayed.
    // graphics_mode is set afterwards because vga_map_origin refuses to act once it is true.
    vga_map_origin(vc);
    fill_words(text_base, 0x0020, vc->screen_bytes / 2);
    if (mode_switch) graphics_mode = true;
    return 1;
  default:
    if (colour_class()) {
      // The level is stored after the call because vesa_blank saves the registers only while it
      // still reads 0.
      vesa_blank(level - 1);
      sync_blank_level = level;
    }
    return 0;
  }
}

// Plane 2 holds the font: 256 slots of 32 bytes (twice with 512 glyphs).
int font_access(unsigned char *data, bool set, bool ch512) {
  unsigned char *font_mem = (unsigned char *)__va(0xa0000);
  unsigned long flags;
  spin_lock_irqsave(&vga_lock, flags);
  // Opens plane 2 at 0xa0000 as plain consecutive bytes: writes go to that plane only, reads come
  // from it, and the odd/even addressing of text mode is off.
  outb(0x00, VGA_SEQ_I); outb(0x01, VGA_SEQ_D);
  outb(0x02, VGA_SEQ_I); outb(0x04, VGA_SEQ_D);
  outb(0x04, VGA_SEQ_I); outb(0x07, VGA_SEQ_D);
  outb(0x00, VGA_SEQ_I); outb(0x03, VGA_SEQ_D);
  outb(0x04, VGA_GFX_I); outb(0x02, VGA_GFX_D);
  outb(0x05, VGA_GFX_I); outb(0x00, VGA_GFX_D);
  outb(0x06, VGA_GFX_I); outb(0x00, VGA_GFX_D);
  spin_unlock_irqrestore(&vga_lock, flags);
  // The lock is dropped for the copy because _cond_resched may sleep; it is called after every
  // 1024 bytes. The second 256 glyphs lie at offset 0x4000 in the plane but at 8192 in the
  // caller's buffer.
  for (unsigned int half = 0; half < (ch512 ? 2u : 1u); half++) {
    unsigned char *mem = font_mem + half * 0x4000;
    unsigned char *d = data ? data + half * 8192 : nullptr;
    for (unsigned int i = 0; d && i < 8192; i++) {
      if (set) mem[i] = d[i];
      else d[i] = mem[i];
      if ((i & 1023) == 1023) _cond_resched();
    }
  }
  spin_lock_irqsave(&vga_lock, flags);
  // Restores text addressing on planes 0 and 1 and the window at 0xb0000 for mono EGA or 0xb8000
  // otherwise. With 512 glyphs, 0x04 makes attribute bit 3 choose the second set.
  outb(0x00, VGA_SEQ_I); outb(0x01, VGA_SEQ_D);
  outb(0x02, VGA_SEQ_I); outb(0x03, VGA_SEQ_D);
  outb(0x04, VGA_SEQ_I); outb(0x03, VGA_SEQ_D);
  if (set) {
    outb(0x03, VGA_SEQ_I);
    outb(ch512 ? 0x04 : 0x00, VGA_SEQ_D);
  }
  outb(0x00, VGA_SEQ_I); outb(0x03, VGA_SEQ_D);
  outb(0x04, VGA_GFX_I); outb(0x00, VGA_GFX_D);
  outb(0x05, VGA_GFX_I); outb(0x10, VGA_GFX_D);
  outb(0x06, VGA_GFX_I); outb(adapter_class == VIDEO_EGAM ? 0x0a : 0x0e, VGA_GFX_D);
  spin_unlock_irqrestore(&vga_lock, flags);
  if (set && ch512 != has_512_glyphs) {
    has_512_glyphs = ch512;
    spin_lock_irqsave(&vga_lock, flags);
    inb(VGA_IS1_RC);
    outb(0x12, VGA_ATT_W);
    // Attribute bit 3 now selects a glyph, so colour plane 3 is switched off to keep it from also
    // brightening the text; 256 glyphs bring all four planes back.
    outb(ch512 ? 0x07 : 0x0f, VGA_ATT_W);
    inb(VGA_IS1_RC);
    outb(0x20, VGA_ATT_W);
    spin_unlock_irqrestore(&vga_lock, flags);
    for (unsigned int i = 0; i < MAX_NR_CONSOLES; i++) {
      struct vc_record *c = vc_cons[i].vc;
      if (!c || c->backend != &vga_con) continue;
      // The bit is cleared while the cell attributes are reset and takes its new value only
      // afterwards.
      c->font512_bit = 0;
      vc_reset_cell_attrs(c);
      c->font512_bit = ch512 ? 0x0800 : 0;
    }
  }
  return 0;
}

int vga_load_font(struct vc_record *vc, struct console_font *font, unsigned int flags) {
  if (adapter_class < VIDEO_EGAM) return -EINVAL;
  if (font->width != 8 || (font->charcount != 256 && font->charcount != 512)) return -EINVAL;
  font_access(font->data, true, font->charcount == 512);
  // Flag bit 0 asks for the glyphs alone: the glyph height, CRTC timing and console sizes stay as
  // they are.
  if (flags & 1) return 0;
  unsigned int height = font->height;
  if (!height || height > 32) return -EINVAL;
  // 400 scan lines with a 14-line font give 28 rows and a last line of 391; the 8 lines left over
  // are not displayed.
  unsigned int rows = vc->pixel_rows / height, maxscan = rows * height - 1;
  unsigned long f;
  spin_lock_irqsave(&vga_lock, f);
  u8 ovr = crtc_read(0x07), vde = crtc_read(0x09);
  ovr = (u8)((ovr & 0xbd) + ((maxscan & 0x100) >> 7) + ((maxscan & 0x200) >> 3));
  vde = (u8)((vde & 0xe0) + height - 1);
  crtc_write(0x07, ovr);
  crtc_write(0x09, vde);
  crtc_write(0x12, (u8)(maxscan & 0xff));
  spin_unlock_irqrestore(&vga_lock, f);
  char_height = height;
  for (unsigned int i = 0; i < MAX_NR_CONSOLES; i++) {
    struct vc_record *c = vc_cons[i].vc;
    if (!c || c->backend != &vga_con) continue;
    if (con_is_visible(c)) {
      cursor_start_cache = cursor_end_cache = -1;
      vga_cursor(c, CM_DRAW);
    }
    c->glyph_rows = height;
    c->font.height = height;
    vc_resize(c, 0, rows);
  }
  return 0;
}

// Without a data buffer only the dimensions are reported. A buffer must hold 8192 bytes, or 16384
// while 512 glyphs are loaded.
int vga_read_font(struct vc_record *vc, struct console_font *font) {
  if (adapter_class < VIDEO_EGAM) return -EINVAL;
  font->width = 8;
  font->height = vc->font.height;
  font->charcount = has_512_glyphs ? 512 : 256;
  if (!font->data) return 0;
  return font_access(font->data, false, has_512_glyphs);
}

int vga_set_size(struct vc_record *vc, unsigned int cols, unsigned int rows, unsigned int user) {
  // Two bytes per cell must fit the window: 80 by 205 needs 32800 bytes and fails against 32768.
  if (2ul * cols * rows > text_size) return -EINVAL;
  // A user request only records the new limits and leaves the registers alone.
  if (user) {
    boot_columns = cols;
    boot_lines = rows;
    boot_char_height = vc->glyph_rows;
    return 0;
  }
  // Rows are limited by the boot mode's scan lines: 25 rows of 16 lines allow 50 rows of 8. A
  // hidden console passes these checks without touching the registers; vga_switch programs its
  // size when it is shown.
  if ((cols & 1) || cols > boot_columns || rows > boot_lines * boot_char_height / vc->glyph_rows) return -EINVAL;
  if (con_is_visible(vc) && !graphics_mode) set_size_regs(vc, cols, rows);
  return 0;
}

// Italic wins over underline, and underline over half brightness. In colour they replace the
// foreground before reversal; in mono they are applied last, so reversal does not move them.
// Reversing 0x07 gives 0x70, and brightness 2 turns 0x07 into 0x0f.
unsigned char vga_make_attr(struct vc_record *vc, unsigned char colour, unsigned char brightness, bool blink,
                            bool underline, bool reverse, bool italic) {
  unsigned char a = colour;
  if (colour_capable) {
    if (italic) a = (unsigned char)((a & 0xf0) | vc->italic_color);
    else if (underline) a = (unsigned char)((a & 0xf0) | vc->underline_color);
    else if (brightness == 0) a = (unsigned char)((a & 0xf0) | vc->half_color);
  }
  if (reverse) a = (unsigned char)((a & 0x88) | ((a & 0x70) >> 4) | ((a & 0x07) << 4));
  if (blink) a ^= 0x80;
  if (brightness == 2) a ^= 0x08;
  if (!colour_capable) {
    if (italic) a = (unsigned char)((a & 0xf8) | 0x02);
    else if (underline) a = (unsigned char)((a & 0xf8) | 0x01);
    else if (brightness == 0) a = (unsigned char)((a & 0xf0) | 0x08);
  }
  return a;
}

void vga_invert(struct vc_record *, unsigned short *p, int count) {
  for (int i = 0; i < count; i++) {
    unsigned short a = p[i];
    // Swaps foreground and background but keeps the blink and intensity bits: 0x0741 becomes
    // 0x7041, and a second call restores it. In mono a foreground of 1 means underline, so only
    // the background is flipped there.
    if (colour_capable) a = (unsigned short)((a & 0x88ff) | ((a & 0x7000) >> 4) | ((a & 0x0700) << 4));
    else a ^= ((a & 0x0700) == 0x0100) ? 0x7000 : 0x7700;
    p[i] = a;
  }
}

int no_scroll_setup(char *) {
  // Clearing both flags makes the option work whether it is parsed before or after the probe.
  hw_scroll_allowed = hw_scroll = false;
  return 1;
}
__setup("no-scroll", no_scroll_setup);

// Only records the choice and warns; the console here behaves the same, and other code asks
// through vgacon_text_force.
int nomodeset_setup(char *) {
  force_text_mode = true;
  printk(KERN_WARNING "You have booted with nomodeset. This means your GPU drivers are DISABLED\n");
  printk(KERN_WARNING "Any video related functionality will be severely degraded, and you may not even be able to "
                      "suspend the system properly\n");
  printk(KERN_WARNING "Unless you actually understand what nomodeset does, you should reboot without enabling it\n");
  return 1;
}
__setup("nomodeset", nomodeset_setup);

} // namespace

bool vgacon_text_force(void) { return force_text_mode; }

const struct text_console_ops vga_con = {
    .owner_module = nullptr,
    .probe = vga_probe,
    .attach = vga_attach,
    .detach = vga_detach,
    .erase_area = vga_erase_area,
    .draw_cell = vga_draw_cell,
    .draw_cells = vga_draw_cells,
    .draw_cursor = vga_cursor,
    .scroll_area = vga_scroll,
    .switch_to = vga_switch,
    .blank_display = vga_blank,
    .load_font = vga_load_font,
    .read_font = vga_read_font,
    .set_size = vga_set_size,
    .load_palette = vga_palette,
    .view_shift = vga_view_shift,
    .map_origin = vga_map_origin,
    .sync_to_buffer = vga_sync,
    .make_attr = vga_make_attr,
    .invert_cells = vga_invert,
};

// Base and size are 0 until a probe picks a window; one that then fails the presence test still
// leaves its values here.
unsigned long vgacon_window_base(void) { return text_base; }
unsigned long vgacon_window_size(void) { return text_size; }
unsigned long vgacon_wrapped_bytes(void) { return wrapped_bytes; }
bool vgacon_hw_scroll(void) { return hw_scroll; }
int vgacon_sync_blank_level(void) { return sync_blank_level; }
