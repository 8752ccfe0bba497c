// The VGA text console on QEMU's VGA, the fall-back to the dummy console
// with faked screen information, and the "video=" options.
#include "nolvo/kernel.h"
#include "nolvo/bootparam.h"
#include "nolvo/console.h"
#include "nolvo/ktest.h"
#include "nolvo/slab.h"
#include "nolvo/startup.h"
#include "nolvo/string.h"
#include "nolvo/vt.h"
#include "nolvo/x86/io.h"
#include "../vgacon.h"
#include "../fb_hooks.h"

namespace {

u8 crtc(u8 reg) {
  outb(reg, 0x3d4);
  return inb(0x3d5);
}

// Probes with a copy of the boot screen information changed by `edit`; the
// description probe gave and the default back end it left.
template <typename Edit> const char *probe_with(Edit edit, const struct text_console_ops **deflt) {
  static struct screen_info fake;
  fake = boot_block.screen_info;
  edit(&fake);
  console_lock();
  const struct text_console_ops *saved = default_backend;
  vga_screen_info = &fake;
  const char *desc = vga_con.probe();
  *deflt = default_backend;
  // Back to the real adapter.
  vga_screen_info = &boot_block.screen_info;
  vga_con.probe();
  default_backend = saved;
  console_unlock();
  return desc;
}

struct vc_record *fg_vc() { return vc_cons[fg_console].vc; }

} // namespace

static void t_falls_back_to_dummy(struct ktest *t) {
  static const struct {
    const char *what;
    u8 mode, type, cols, lines;
  } cases[] = {
      {"graphics mode 0x12", 0x12, 1, 80, 25},
      {"linear frame buffer", 3, 0x23, 80, 25},
      {"EFI frame buffer", 3, 0x70, 80, 25},
      {"no rows", 3, 1, 80, 0},
      // Mode 7 puts the text at 0xb0000, which a colour VGA in text mode does
      // not decode: the presence test fails.
      {"no memory behind the window", 7, 1, 80, 25},
  };
  for (const auto &c : cases) {
    const struct text_console_ops *deflt = nullptr;
    const char *desc = probe_with(
        [&](struct screen_info *si) {
          si->orig_video_mode = c.mode;
          si->orig_video_is_vga = c.type;
          si->orig_video_cols = c.cols;
          si->orig_video_lines = c.lines;
        },
        &deflt);
    if (!KT_EXPECT_STREQ(t, desc, "dummy device")) KT_FAIL(t, "case: %s", c.what);
    KT_EXPECT_EQ(t, deflt, &dummy_con);
  }
  const struct text_console_ops *deflt = nullptr;
  KT_EXPECT_STREQ(t, probe_with([](struct screen_info *) {}, &deflt), "VGA+");
  KT_EXPECT_EQ(t, deflt, &vga_con);
  KT_EXPECT_EQ(t, default_backend, &vga_con);
}

static void t_cursor_shapes(struct ktest *t) {
  console_lock();
  struct vc_record *vc = fg_vc();
  unsigned int shape = vc->cursor_shape, rows = vc->glyph_rows;
  static const struct {
    unsigned int glyph_rows, size, start, end;
  } cases[] = {
      {16, CUR_UNDERLINE, 13, 14}, {8, CUR_UNDERLINE, 6, 7}, {16, CUR_LOWER_HALF, 8, 14},
      {16, CUR_BLOCK, 1, 16},      {16, CUR_NONE, 31, 30},   {16, CUR_TWO_THIRDS, 5, 14},
  };
  for (const auto &c : cases) {
    vc->glyph_rows = c.glyph_rows;
    vc->cursor_shape = c.size;
    vga_con.draw_cursor(vc, CM_DRAW);
    KT_EXPECT_EQ(t, crtc(0x0a) & 0x1fu, c.start);
    KT_EXPECT_EQ(t, crtc(0x0b) & 0x1fu, c.end);
  }
  // The location register follows the cursor.
  unsigned int loc = (unsigned int)crtc(0x0e) << 8 | crtc(0x0f);
  KT_EXPECT_EQ(t, loc, (unsigned int)((vc->cursor_pos - vgacon_window_base()) / 2));
  vc->glyph_rows = rows;
  vc->cursor_shape = shape;
  cursor_show(vc);
  console_unlock();
}

static void t_size_checks(struct ktest *t) {
  console_lock();
  struct vc_record *vc = fg_vc();
  KT_EXPECT_EQ(t, vga_con.set_size(vc, 81, 25, 0), -EINVAL);
  KT_EXPECT_EQ(t, vga_con.set_size(vc, 82, 25, 0), -EINVAL);  // wider than the boot mode
  KT_EXPECT_EQ(t, vga_con.set_size(vc, 80, 205, 0), -EINVAL);  // 32800 bytes
  KT_EXPECT_EQ(t, vga_con.set_size(vc, 80, 25, 0), 0);
  KT_EXPECT_EQ(t, crtc(0x01), 79);
  KT_EXPECT_EQ(t, crtc(0x13), 40);
  console_unlock();
}

static void t_vesa_blanking(struct ktest *t) {
  console_lock();
  struct vc_record *vc = fg_vc();
  u8 hstart = crtc(0x04), hend = crtc(0x05), vstart = crtc(0x10);
  KT_EXPECT_EQ(t, vga_con.blank_display(vc, 4, 0), 0);
  KT_EXPECT_EQ(t, vgacon_sync_blank_level(), 4);
  KT_EXPECT_EQ(t, crtc(0x10), 0xff);  // vertical sync off
  KT_EXPECT_EQ(t, crtc(0x04), 0xff);  // horizontal sync off
  KT_EXPECT_EQ(t, crtc(0x05), 0x00);
  vga_con.blank_display(vc, 0, 0);
  KT_EXPECT_EQ(t, vgacon_sync_blank_level(), 0);
  KT_EXPECT_EQ(t, crtc(0x04), hstart);
  KT_EXPECT_EQ(t, crtc(0x05), hend);
  KT_EXPECT_EQ(t, crtc(0x10), vstart);
  // A later blank saves the registers in force then, not those of the first
  // blank; going deeper without an unblank keeps the first save.
  u8 moved = (u8)(vstart ^ 1);
  outb(0x10, 0x3d4);
  outb(moved, 0x3d5);
  KT_EXPECT_EQ(t, vga_con.blank_display(vc, 2, 0), 0);
  KT_EXPECT_EQ(t, vga_con.blank_display(vc, 3, 0), 0);
  KT_EXPECT_EQ(t, vgacon_sync_blank_level(), 3);
  vga_con.blank_display(vc, 0, 0);
  KT_EXPECT_EQ(t, crtc(0x10), moved);
  KT_EXPECT_EQ(t, crtc(0x04), hstart);
  outb(0x10, 0x3d4);
  outb(vstart, 0x3d5);
  // A normal blank darkens the palette and keeps the text.
  unsigned short first = *(unsigned short *)vc->screen_start;
  KT_EXPECT_EQ(t, vga_con.blank_display(vc, 1, 0), 0);
  KT_EXPECT_EQ(t, *(unsigned short *)vc->screen_start, first);
  KT_EXPECT_EQ(t, vga_con.blank_display(vc, 0, 0), 0);
  console_unlock();
}

static void t_scroll_wraps(struct ktest *t) {
  static unsigned short saved[4000];
  console_lock();
  struct vc_record *vc = fg_vc();
  if (strstr(saved_cmdline, "no-scroll")) {
    // The core moves the cells itself.
    KT_EXPECT_FALSE(t, vgacon_hw_scroll());
    KT_EXPECT_FALSE(t, vga_con.scroll_area(vc, 0, vc->rows, SM_UP, 1));
    console_unlock();
    return;
  }
  KT_ASSERT_TRUE(t, vgacon_hw_scroll());
  unsigned long base = vgacon_window_base(), end = base + vgacon_window_size();
  cursor_hide(vc);
  memcpy(saved, (void *)vc->screen_start, vc->screen_bytes);
  // Put the screen at the end of the window.
  vc->screen_start = vc->view_origin = end - vc->screen_bytes;
  vc->screen_end = end;
  memcpy((void *)vc->screen_start, saved, vc->screen_bytes);
  vc->cursor_pos = vc->screen_start + vc->row_bytes * vc->cursor.y + 2 * vc->cursor.x;
  unsigned short second_row = ((unsigned short *)vc->screen_start)[vc->columns];
  KT_EXPECT_TRUE(t, vga_con.scroll_area(vc, 0, vc->rows, SM_UP, 1));
  KT_EXPECT_EQ(t, vc->screen_start, base);
  KT_EXPECT_EQ(t, vgacon_wrapped_bytes(), vgacon_window_size() - vc->screen_bytes);
  KT_EXPECT_EQ(t, *(unsigned short *)base, second_row);
  KT_EXPECT_EQ(t, vc->cursor_pos, base + vc->row_bytes * vc->cursor.y + 2 * vc->cursor.x);
  // Only whole-screen scrolls of less than half a screen move the start.
  KT_EXPECT_FALSE(t, vga_con.scroll_area(vc, 1, vc->rows, SM_UP, 1));
  KT_EXPECT_FALSE(t, vga_con.scroll_area(vc, 0, vc->rows, SM_UP, vc->rows / 2));
  vc_map_origin(vc);
  memcpy((void *)vc->screen_start, saved, vc->screen_bytes);
  cursor_show(vc);
  console_unlock();
}

static u8 attribute_register(u8 index) {
  inb(0x3da);
  outb(index | 0x20, 0x3c0);
  u8 v = inb(0x3c1);
  inb(0x3da);
  outb(0x20, 0x3c0);
  return v;
}

// A 512-glyph font (the boot font twice) turns on the glyph bit of every VGA
// VT and leaves three colour planes; the boot font puts both back.
static void t_512_glyph_font(struct ktest *t) {
  unsigned char *data = (unsigned char *)kzalloc(16384, GFP_KERNEL);
  KT_ASSERT_TRUE(t, data != nullptr);
  console_lock();
  struct vc_record *vc = fg_vc();
  struct console_font font = {0, 0, 0, data};
  KT_EXPECT_EQ(t, vga_con.read_font(vc, &font), 0);
  KT_EXPECT_EQ(t, font.charcount, 256u);
  KT_EXPECT_EQ(t, font.height, vc->glyph_rows);
  memcpy(data + 8192, data, 8192);
  font.charcount = 512;
  KT_EXPECT_EQ(t, vga_con.load_font(vc, &font, 1), 0);
  KT_EXPECT_EQ(t, vc->font512_bit, 0x0800);
  KT_EXPECT_EQ(t, attribute_register(0x12) & 0x0f, 0x07);
  struct console_font odd = {8, 16, 300, data};
  KT_EXPECT_EQ(t, vga_con.load_font(vc, &odd, 1), -EINVAL);
  font.charcount = 256;
  KT_EXPECT_EQ(t, vga_con.load_font(vc, &font, 1), 0);
  KT_EXPECT_EQ(t, vc->font512_bit, 0);
  KT_EXPECT_EQ(t, attribute_register(0x12) & 0x0f, 0x0f);
  redraw_screen(vc, 0);
  console_unlock();
  kfree(data);
}

static void t_video_options(struct ktest *t) {
  static char v1[] = "vesafb:off", v2[] = "uvesafb:mode=1", v3[] = "uvesafb:mode=2", v4[] = "vesafbx:y",
              mode[] = "1024x768", ofonly[] = "ofonly", late[] = "late:z";
  static char many[32][8];
  char *opt = nullptr;
  fb_options_clear();
  fb_video_setup(v1);
  fb_video_setup(v2);
  fb_video_setup(v3);
  fb_video_setup(v4);
  KT_EXPECT_EQ(t, fb_get_options("vesafb", &opt), 1);
  KT_EXPECT_TRUE(t, opt == v1 + 7);
  KT_EXPECT_EQ(t, fb_get_options("uvesafb", &opt), 0);
  KT_EXPECT_TRUE(t, opt == v3 + 8);  // the later value, its own text
  KT_EXPECT_EQ(t, fb_get_options("vesa", &opt), 0);
  KT_EXPECT_TRUE(t, opt == nullptr);  // "vesafb" is longer than the name
  KT_EXPECT_EQ(t, fb_get_options("vesafb", nullptr), 1);
  // A mode for every driver: each gets a copy of its own, unless it has a slot.
  fb_video_setup(mode);
  KT_EXPECT_EQ(t, fb_get_options("vga16fb", &opt), 0);
  KT_ASSERT_TRUE(t, opt != nullptr);
  KT_EXPECT_TRUE(t, opt != mode);
  KT_EXPECT_STREQ(t, opt, "1024x768");
  kfree(opt);
  KT_EXPECT_EQ(t, fb_get_options("uvesafb", &opt), 0);
  KT_EXPECT_TRUE(t, opt == v3 + 8);
  KT_EXPECT_EQ(t, fb_get_options("", &opt), 0);
  KT_EXPECT_STREQ(t, opt, "1024x768");
  kfree(opt);
  // "ofonly" disables every driver but offb; they still get the mode.
  fb_video_setup(ofonly);
  KT_EXPECT_EQ(t, fb_get_options("vga16fb", &opt), 1);
  KT_EXPECT_STREQ(t, opt, "1024x768");
  kfree(opt);
  KT_EXPECT_EQ(t, fb_get_options("offb", &opt), 0);
  kfree(opt);
  // 32 slots: a 33rd value with ':' is dropped.
  fb_options_clear();
  for (unsigned int i = 0; i < 32; i++) {
    snprintf(many[i], sizeof(many[i]), "d%u:x", i);
    fb_video_setup(many[i]);
  }
  fb_video_setup(late);
  KT_EXPECT_EQ(t, fb_get_options("d31", &opt), 0);
  KT_EXPECT_STREQ(t, opt, "x");
  KT_EXPECT_EQ(t, fb_get_options("late", &opt), 0);
  KT_EXPECT_TRUE(t, opt == nullptr);
  KT_EXPECT_EQ(t, fb_video_setup(nullptr), 1);
  fb_options_clear();
}

static const struct ktest_case vgacon_cases[] = {
    KTEST_CASE(t_falls_back_to_dummy), KTEST_CASE(t_cursor_shapes), KTEST_CASE(t_size_checks),
    KTEST_CASE(t_vesa_blanking),       KTEST_CASE(t_scroll_wraps),  KTEST_CASE(t_512_glyph_font),
    KTEST_CASE(t_video_options),
};
KTEST_SUITE(vgacon, vgacon_cases);
KTEST_CONFIG(vgacon, "noscroll", "", "no-scroll");
