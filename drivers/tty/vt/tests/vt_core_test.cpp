// The VT core, its maps, switching and blanking, and back-end binding:
// slot allocation limits, resizing (which rows stay), the kernel-log
// writer, the software cursor, the Unicode maps and their sharing, switch
// and scroll requests, the blank steps with the VESA power-down, and
// registering, binding, unbinding and unregistering back ends.
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/sysfs.h"
#include "nolvo/mount.h"
#include "nolvo/fcntl.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/kdev_t.h"
#include "nolvo/namei_dir.h"
#include "nolvo/open.h"
#include "nolvo/read_write.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/module.h"
#include "vt_fixture.h"
#include "../../../../fs/kernfs/tests/kernfs_fixture.h"

using namespace vt_test;

namespace {
constexpr unsigned int VT_A = 45, VT_B = 46;
}

static void t_slot_limits(struct ktest *t) {
  console_lock();
  KT_EXPECT_EQ(t, vt_slot_allocate(63), -ENXIO);
  struct vc_record *vc0 = vc_cons[0].vc;
  KT_EXPECT_EQ(t, vt_slot_allocate(0), 0);
  KT_EXPECT_EQ(t, vc_cons[0].vc, vc0);
  KT_EXPECT_FALSE(t, vt_is_allocated(63));
  console_unlock();
  // A back end whose geometry is too large leaves the slot empty.
  test_vt v;
  KT_EXPECT_EQ(t, v.make(VT_A, 40000, 2), -EINVAL);
  KT_EXPECT_FALSE(t, vt_is_allocated(VT_A));
  console_lock();
  backend_of_vt[VT_A] = v.saved;
  console_unlock();
  KT_EXPECT_EQ(t, v.make(VT_A, 1024, 4096), -EINVAL);
  KT_EXPECT_FALSE(t, vt_is_allocated(VT_A));
  console_lock();
  backend_of_vt[VT_A] = v.saved;
  console_unlock();
}

static void t_resize_keeps_rows(struct ktest *t) {
  static const struct {
    unsigned int old_rows, cursor_row, first_kept;
  } cases[] = {{50, 40, 25}, {60, 30, 18}, {60, 10, 0}};
  for (const auto &c : cases) {
    test_vt v;
    KT_ASSERT_EQ(t, v.make(VT_A, 80, c.old_rows), 0);
    console_lock();
    unsigned short *cells = (unsigned short *)v.vc->screen_start;
    for (unsigned int r = 0; r < c.old_rows; r++) cells[r * 80] = (unsigned short)(0x0700 | r);
    move_cursor(v.vc, 3, (int)c.cursor_row);
    KT_EXPECT_EQ(t, vt_change_size(nullptr, v.vc, 80, 25), 0);
    console_unlock();
    KT_EXPECT_EQ(t, v.vc->rows, 25u);
    KT_EXPECT_EQ(t, v.vc->screen_bytes, 80u * 25 * 2);
    KT_EXPECT_EQ(t, v.glyph(0, 0), c.first_kept);
    KT_EXPECT_EQ(t, v.glyph(0, 24), c.first_kept + 24);
    KT_EXPECT_EQ(t, v.vc->cursor.x, 3u);
    // The cursor stays on its line of text.
    KT_EXPECT_EQ(t, v.vc->cursor.y, c.cursor_row - c.first_kept);
    KT_EXPECT_EQ(t, v.glyph(0, v.vc->cursor.y), c.cursor_row);
    v.done();
  }
}

static void t_resize_rules(struct ktest *t) {
  test_vt v;
  KT_ASSERT_EQ(t, v.make(VT_A), 0);
  console_lock();
  unsigned short *buf = v.vc->screen_buffer;
  // The present size only asks the back end.
  KT_EXPECT_EQ(t, vt_change_size(nullptr, v.vc, 80, 25), 0);
  KT_EXPECT_EQ(t, rec.set_size_calls, 1);
  KT_EXPECT_EQ(t, v.vc->screen_buffer, buf);
  // 0 columns keeps the column count.
  KT_EXPECT_EQ(t, vt_change_size(nullptr, v.vc, 0, 30), 0);
  KT_EXPECT_EQ(t, v.vc->columns, 80u);
  KT_EXPECT_EQ(t, v.vc->rows, 30u);
  // Growing fills new cells with the erase cell; a refusal changes nothing.
  KT_EXPECT_EQ(t, v.cell(79, 29), v.vc->erase_cell);
  rec.set_size_result = -EINVAL;
  KT_EXPECT_EQ(t, vt_change_size(nullptr, v.vc, 100, 40), -EINVAL);
  KT_EXPECT_EQ(t, v.vc->columns, 80u);
  KT_EXPECT_EQ(t, v.vc->rows, 30u);
  rec.set_size_result = 0;
  KT_EXPECT_EQ(t, vt_change_size(nullptr, v.vc, 40000, 10), -EINVAL);
  KT_EXPECT_EQ(t, vt_change_size(nullptr, v.vc, 2048, 2048), -EINVAL);
  console_unlock();
  v.done();
}

static void t_dummy_console_resizes(struct ktest *t) {
  test_vt v;
  KT_ASSERT_EQ(t, v.make(VT_A, 100, 30), 0);
  console_lock();
  backend_of_vt[VT_A] = &dummy_con;
  v.vc->backend->detach(v.vc);
  vt_visual_setup(v.vc, VT_A, 0);
  vc_map_origin(v.vc);
  console_unlock();
  KT_EXPECT_EQ(t, v.vc->backend, &dummy_con);
  KT_EXPECT_EQ(t, v.vc->columns, 80u);
  KT_EXPECT_EQ(t, v.vc->rows, 25u);
  KT_EXPECT_EQ(t, v.vc->screen_bytes, 4000u);
  // Text still lands in the VT's own buffer.
  v.write("ok");
  KT_EXPECT_EQ(t, v.glyph(1, 0), 'k');
  v.done();
}

static void t_kernel_log_text(struct ktest *t) {
  test_vt v;
  KT_ASSERT_EQ(t, v.make(VT_A), 0);
  console_lock();
  vc_kmsg_write(v.vc, "ab\rc", 4);
  KT_EXPECT_EQ(t, v.glyph(0, 0), 'c');
  KT_EXPECT_EQ(t, v.glyph(1, 0), 'b');
  KT_EXPECT_EQ(t, v.vc->cursor.x, 1u);
  vc_kmsg_write(v.vc, "\r\b", 2);
  KT_EXPECT_EQ(t, v.vc->cursor.x, 0u);
  // Escapes are not interpreted; a new line goes to column 0.
  vc_kmsg_write(v.vc, "\033[\n", 3);
  KT_EXPECT_EQ(t, v.glyph(0, 0), 0x1b);
  KT_EXPECT_EQ(t, v.vc->cursor.y, 1u);
  KT_EXPECT_EQ(t, v.vc->cursor.x, 0u);
  KT_EXPECT_EQ(t, (v.cell(0, 0) >> 8), v.vc->draw_attr);
  // A full row waits at its last column; the next byte starts a new row.
  char line[81];
  memset(line, 'w', 80);
  line[80] = 'n';
  vc_kmsg_write(v.vc, line, 81);
  KT_EXPECT_EQ(t, v.glyph(79, 1), 'w');
  KT_EXPECT_EQ(t, v.glyph(0, 2), 'n');
  KT_EXPECT_EQ(t, v.vc->cursor.y, 2u);
  KT_EXPECT_EQ(t, v.vc->cursor.x, 1u);
  console_unlock();
  v.done();
}

static void t_software_cursor(struct ktest *t) {
  console_lock();
  struct vc_record *vc = vc_cons[fg_console].vc;
  unsigned int shape = vc->cursor_shape;
  cursor_hide(vc);
  unsigned short *pos = (unsigned short *)vc->cursor_pos;
  unsigned short old = *pos;
  vc->cursor_shape = CUR_SW | (0x77 << 8);
  cursor_show(vc);
  KT_EXPECT_EQ(t, *pos, (unsigned short)(old ^ 0x7700));
  KT_EXPECT_EQ(t, cell_read(vc, pos), old);
  cursor_hide(vc);
  KT_EXPECT_EQ(t, *pos, old);
  vc->cursor_shape = shape;
  cursor_show(vc);
  console_unlock();
}

// A resize that moves the cursor off its cell leaves no trace of a
// software cursor: the cell it covered keeps its text.
static void t_software_cursor_resize(struct ktest *t) {
  test_vt v;
  KT_ASSERT_EQ(t, v.make(VT_A), 0);
  console_lock();
  struct vc_record *vc0 = vc_cons[fg_console].vc;
  vt_switch_to(v.vc);
  unsigned short *cells = (unsigned short *)v.vc->screen_start;
  for (unsigned int x = 0; x < 80; x++) cells[x] = (unsigned short)(0x0700 | ('A' + x % 26));
  move_cursor(v.vc, 79, 0);
  v.vc->cursor_shape = CUR_SW | (0x77 << 8);
  cursor_show(v.vc);
  KT_EXPECT_EQ(t, v.cell(79, 0), (unsigned short)(0x7000 | ('A' + 79 % 26)));
  KT_EXPECT_EQ(t, vt_change_size(nullptr, v.vc, 40, 25), 0);
  KT_EXPECT_EQ(t, v.vc->cursor.x, 39u);
  cursor_hide(v.vc);
  for (unsigned int x = 0; x < 40; x++) KT_EXPECT_EQ(t, v.cell(x, 0), (unsigned short)(0x0700 | ('A' + x % 26)));
  vt_switch_to(vc0);
  console_unlock();
  v.done();
}

// The cell saved under the software cursor belongs to the foreground VT:
// another VT's cursor cell reads and writes as it is.
static void t_software_cursor_other_vt(struct ktest *t) {
  test_vt a, b;
  KT_ASSERT_EQ(t, a.make(VT_A), 0);
  KT_ASSERT_EQ(t, b.make(VT_B), 0);
  console_lock();
  struct vc_record *vc0 = vc_cons[fg_console].vc;
  vt_switch_to(a.vc);
  ((unsigned short *)a.vc->screen_start)[0] = 0x0741;
  ((unsigned short *)b.vc->screen_start)[0] = 0x0742;
  move_cursor(a.vc, 0, 0);
  move_cursor(b.vc, 0, 0);
  a.vc->cursor_shape = CUR_SW | (0x77 << 8);
  cursor_show(a.vc);
  KT_EXPECT_EQ(t, a.cell(0, 0), (unsigned short)0x7041);
  unsigned short *bpos = (unsigned short *)b.vc->cursor_pos;
  KT_EXPECT_EQ(t, cell_read(b.vc, bpos), (unsigned short)0x0742);
  cell_write(b.vc, 0x0743, bpos);
  KT_EXPECT_EQ(t, b.cell(0, 0), (unsigned short)0x0743);
  // The foreground VT's cursor is still the one saved.
  KT_EXPECT_EQ(t, cell_read(a.vc, (unsigned short *)a.vc->cursor_pos), (unsigned short)0x0741);
  cursor_hide(a.vc);
  KT_EXPECT_EQ(t, a.cell(0, 0), (unsigned short)0x0741);
  vt_switch_to(vc0);
  console_unlock();
  b.done();
  a.done();
}

static void t_write_room(struct ktest *t) {
  KT_ASSERT_TRUE(t, console_driver != nullptr);
  struct tty tty = {};
  tty.stopped = 1;
  KT_EXPECT_EQ(t, console_driver->ops->write_room(&tty), 0u);
  tty.stopped = 0;
  KT_EXPECT_EQ(t, console_driver->ops->write_room(&tty), 32768u);
}

// ---- maps -------------------------------------------------------------------------

static void t_glyph_lookup(struct ktest *t) {
  struct vc_record bare = {};
  struct unimap_dir *none = nullptr;
  bare.unimap_location = &none;
  KT_EXPECT_EQ(t, glyph_for_code(&bare, 0xf041), 0x41);
  KT_EXPECT_EQ(t, glyph_for_code(&bare, 0x200d), -2);
  KT_EXPECT_EQ(t, glyph_for_code(&bare, 0xfeff), -2);
  KT_EXPECT_EQ(t, glyph_for_code(&bare, 0x1f600), -4);
  KT_EXPECT_EQ(t, glyph_for_code(&bare, 0x10), -1);
  KT_EXPECT_EQ(t, glyph_for_code(&bare, 0x41), -3);
  test_vt v;
  KT_ASSERT_EQ(t, v.make(VT_A), 0);
  console_lock();
  KT_EXPECT_EQ(t, glyph_for_code(v.vc, 0xc1), 0x41);
  KT_EXPECT_EQ(t, glyph_for_code(v.vc, 0xdf), 0xe1);
  KT_EXPECT_EQ(t, glyph_for_code(v.vc, 0x3b2), 0xe1);
  KT_EXPECT_EQ(t, glyph_for_code(v.vc, 0x20ac), -4);
  KT_EXPECT_EQ(t, inverse_translate(v.vc, 0xe1, true), 0xdfu);  // the first code point in row order
  KT_EXPECT_EQ(t, inverse_translate(v.vc, 0x41, false), 0x41u);
  KT_EXPECT_EQ(t, inverse_translate(v.vc, 600, true), 0u);
  u16 pairs[10][2];
  unsigned int count = 0;
  KT_EXPECT_EQ(t, unimap_get_kernel(v.vc, 10, &count, pairs), -ENOMEM);
  KT_EXPECT_EQ(t, count, 303u);
  KT_EXPECT_EQ(t, pairs[0][0], 0);  // U+0000 comes first, row by row
  // A control code point mapped to a glyph gives no byte back for it.
  static const u16 ctrl[1][2] = {{0x0a, 0x01}};
  KT_EXPECT_EQ(t, unimap_set_kernel(v.vc, 1, ctrl), 0);
  KT_EXPECT_EQ(t, glyph_for_code(v.vc, 0x0a), -1);
  KT_EXPECT_EQ(t, inverse_translate(v.vc, 0x01, false), 0u);
  KT_EXPECT_EQ(t, inverse_translate(v.vc, 0x41, false), 0x41u);
  console_unlock();
  v.done();
}

static void t_map_sharing(struct ktest *t) {
  test_vt a, b;
  KT_ASSERT_EQ(t, a.make(VT_A), 0);
  KT_ASSERT_EQ(t, b.make(VT_B), 0);
  static const u16 pairs[2][2] = {{0x20ac, 0x45}, {0x2603, 0x2a}};
  static const u16 other[1][2] = {{0x2615, 0x43}};
  console_lock();
  KT_EXPECT_EQ(t, unimap_set_kernel(a.vc, 2, pairs), 0);
  KT_EXPECT_EQ(t, unimap_users(a.vc), 1u);
  KT_EXPECT_EQ(t, unimap_set_kernel(b.vc, 2, pairs), 0);
  KT_EXPECT_EQ(t, *a.vc->unimap_location, *b.vc->unimap_location);
  KT_EXPECT_EQ(t, unimap_users(a.vc), 2u);
  KT_EXPECT_EQ(t, glyph_for_code(b.vc, 0x20ac), 0x45);
  KT_EXPECT_EQ(t, unimap_set_kernel(a.vc, 1, other), 0);
  KT_EXPECT_NE(t, *a.vc->unimap_location, *b.vc->unimap_location);
  KT_EXPECT_EQ(t, unimap_users(a.vc), 1u);
  KT_EXPECT_EQ(t, unimap_users(b.vc), 1u);
  KT_EXPECT_EQ(t, glyph_for_code(a.vc, 0x2615), 0x43);
  KT_EXPECT_EQ(t, glyph_for_code(b.vc, 0x2615), -4);
  KT_EXPECT_EQ(t, glyph_for_code(a.vc, 0x20ac), 0x45);
  // A cleared map is empty and private; sharing one makes them equal again.
  console_unlock();
  KT_EXPECT_EQ(t, unimap_clear(a.vc), 0);
  console_lock();
  KT_EXPECT_EQ(t, glyph_for_code(a.vc, 0x41), -4);
  KT_EXPECT_EQ(t, con_copy_unimap(a.vc, b.vc), 0);
  KT_EXPECT_EQ(t, unimap_users(b.vc), 2u);
  KT_EXPECT_EQ(t, con_copy_unimap(a.vc, b.vc), 0);
  KT_EXPECT_EQ(t, unimap_users(b.vc), 2u);
  console_unlock();
  a.done();
  b.done();
}

// The mirror built from the cells of a 512-glyph font takes the glyph's
// number from its low byte and the glyph bit.
static void t_unicode_mirror_512(struct ktest *t) {
  test_vt v;
  KT_ASSERT_EQ(t, v.make(VT_A), 0);
  static const u16 pair[1][2] = {{0x2603, 0x141}};
  console_lock();
  KT_EXPECT_EQ(t, unimap_set_kernel(v.vc, 1, pair), 0);
  v.vc->font512_bit = 0x0800;
  ((unsigned short *)v.vc->screen_start)[0] = 0x0841;
  ((unsigned short *)v.vc->screen_start)[1] = 0x0741;
  KT_EXPECT_EQ(t, unicode_screen_ensure(v.vc), 0);
  KT_EXPECT_EQ(t, screen_glyph(v.vc, 0), 0x141);
  KT_EXPECT_EQ(t, screen_glyph_unicode(v.vc, 0), 0x2603u);
  KT_EXPECT_EQ(t, screen_glyph_unicode(v.vc, 1), 0x41u);
  v.vc->font512_bit = 0;
  console_unlock();
  v.done();
}

// The mirror's rows follow a scroll of a region: up moves rows toward the
// top and blanks the bottom ones, down the reverse.
static void t_unicode_mirror_scroll(struct ktest *t) {
  test_vt v;
  KT_ASSERT_EQ(t, v.make(VT_A, 80, 10), 0);
  console_lock();
  KT_EXPECT_EQ(t, unicode_screen_ensure(v.vc), 0);
  static const struct {
    int dir;
    unsigned int lines;
    u32 first[10];
  } cases[] = {
      {SM_UP, 3, {0x100, 0x104, 0x105, 0x106, 0x107, ' ', ' ', ' ', 0x108, 0x109}},
      {SM_DOWN, 2, {0x100, ' ', ' ', 0x101, 0x102, 0x103, 0x104, 0x105, 0x108, 0x109}},
      {SM_UP, 9, {0x100, 0x107, ' ', ' ', ' ', ' ', ' ', ' ', 0x108, 0x109}},
  };
  // The region is rows 1 to 7; rows 0, 8 and 9 stay.
  for (const auto &c : cases) {
    for (unsigned int r = 0; r < 10; r++) unicode_screen_put(v.vc, 0, r, 0x100 + r);
    scroll_region(v.vc, 1, 8, c.dir, c.lines);
    for (unsigned int r = 0; r < 10; r++) KT_EXPECT_EQ(t, screen_glyph_unicode(v.vc, (int)(r * 80)), c.first[r]);
  }
  console_unlock();
  v.done();
}

static void t_screen_map_get(struct ktest *t) {
  unsigned short saved = translation_tables[USER_MAP][5];
  translation_tables[USER_MAP][5] = 0xf100;  // glyph 256: not a byte
  unsigned char bytes[256];
  screen_map_get_kernel(bytes);
  KT_EXPECT_EQ(t, bytes[5], 0);
  KT_EXPECT_EQ(t, bytes[6], 6);
  translation_tables[USER_MAP][5] = saved;
  KT_EXPECT_EQ(t, byte_to_code(7), 7u);
  KT_EXPECT_EQ(t, code_to_byte(7), 7);
}

// ---- switching and blanking ---------------------------------------------------------

static void t_switch_and_blank(struct ktest *t) {
  test_vt v;
  KT_ASSERT_EQ(t, v.make(VT_A), 0);
  console_lock();
  struct vc_record *vc0 = vc_cons[fg_console].vc;
  int fg0 = fg_console;
  // A request for the foreground VT does nothing; one for a free slot fails.
  KT_EXPECT_EQ(t, request_console_switch((unsigned int)fg0), 0);
  vt_deferred_work_run();
  KT_EXPECT_EQ(t, fg_console, fg0);
  KT_EXPECT_EQ(t, request_console_switch(60), -EINVAL);
  KT_EXPECT_EQ(t, request_console_switch(63), -EINVAL);
  KT_EXPECT_EQ(t, request_console_switch(VT_A), 0);
  vt_deferred_work_run();
  KT_EXPECT_EQ(t, fg_console, (int)VT_A);
  KT_EXPECT_TRUE(t, con_is_visible(v.vc));
  KT_EXPECT_FALSE(t, con_is_visible(vc0));
  KT_EXPECT_EQ(t, previous_console, fg0);

  // Blank with a power-down step: level 1 first, then the VESA level + 1.
  blank_delay_seconds = 600;
  vesa_off_delay = 6000;
  vesa_blank_level = 2;
  do_blank_screen(0);
  KT_EXPECT_EQ(t, rec.last_blank_level, 1);
  KT_EXPECT_EQ(t, console_blanked, (int)VT_A + 1);
  KT_EXPECT_EQ(t, blank_phase, 2);
  do_blank_screen(0);
  KT_EXPECT_EQ(t, rec.last_blank_level, 3);
  KT_EXPECT_EQ(t, blank_phase, 0);
  int calls = rec.blank_calls;
  do_blank_screen(0);
  KT_EXPECT_EQ(t, rec.blank_calls, calls);
  blank_delay_seconds = 0;
  vesa_off_delay = 0;
  vesa_blank_level = 0;
  do_unblank_screen(0);
  KT_EXPECT_EQ(t, rec.last_blank_level, 0);
  KT_EXPECT_EQ(t, console_blanked, 0);
  console_activity();
  KT_EXPECT_EQ(t, blank_phase, 0);

  // Half a screen back on 25 rows.
  pending_scroll_delta = 0;
  scroll_back_half(v.vc);
  KT_EXPECT_EQ(t, pending_scroll_delta, -12);
  pending_scroll_delta = 0;

  vt_switch_to(vc0);
  KT_EXPECT_EQ(t, fg_console, fg0);
  KT_EXPECT_TRUE(t, con_is_visible(vc0));
  console_unlock();
  v.done();

  int before = kmsg_redirect_exchange(-1);
  KT_EXPECT_EQ(t, kmsg_redirect_exchange(-1), before);
  KT_EXPECT_EQ(t, kmsg_redirect_exchange(7), before);
  KT_EXPECT_EQ(t, kmsg_redirect_exchange(before), 7);
}

// The cell form of the screen-memory device on a visible VT: its header
// gives size and cursor; header bytes alone move the cursor and redraw no
// cell, a cell written after the header redraws that one cell.
static void t_screen_memory_header(struct ktest *t) {
  constexpr unsigned long UADDR = 0x35000000;
  ktest_user_window win(t, UADDR);
  KT_ASSERT_TRUE(t, win);
  test_vt v;
  KT_ASSERT_EQ(t, v.make(VT_A), 0);
  console_lock();
  struct vc_record *vc0 = vc_cons[fg_console].vc;
  vt_switch_to(v.vc);
  move_cursor(v.vc, 3, 7);
  console_unlock();
  init_unlink("ktvcsa");
  KT_EXPECT_EQ(t, init_mknod("ktvcsa", S_IFCHR | 0600, MKDEV(7, 128 + VT_A + 1)), 0);
  struct file *f = filp_open("ktvcsa", O_RDWR, 0);
  if (KT_EXPECT_FALSE(t, IS_ERR(f))) {
    unsigned char *buf = &win.obj<unsigned char>(0);
    char *ubuf = (char *)UADDR;
    loff_t pos = 0;
    KT_EXPECT_EQ(t, f->f_op->read(f, ubuf, 4, &pos), 4);
    KT_EXPECT_EQ(t, buf[0], 25);
    KT_EXPECT_EQ(t, buf[1], 80);
    KT_EXPECT_EQ(t, buf[2], 3);
    KT_EXPECT_EQ(t, buf[3], 7);
    static const struct {
      long pos;
      unsigned int n;
    } header_only[] = {{0, 2}, {1, 1}, {0, 3}, {2, 1}, {3, 1}};
    for (const auto &c : header_only) {
      int drawn = rec.draw_cells_total;
      pos = c.pos;
      KT_EXPECT_EQ(t, f->f_op->write(f, ubuf + c.pos, c.n, &pos), (ssize_t)c.n);
      KT_EXPECT_EQ(t, rec.draw_cells_total, drawn);
    }
    int drawn = rec.draw_cells_total;
    buf[0] = 'Q';
    buf[1] = 0x1e;
    pos = 4 + 2 * 81;
    KT_EXPECT_EQ(t, f->f_op->write(f, ubuf, 2, &pos), 2);
    KT_EXPECT_EQ(t, rec.draw_cells_total, drawn + 1);
    KT_EXPECT_EQ(t, v.cell(1, 1), (unsigned short)0x1e51);
    KT_EXPECT_EQ(t, v.vc->cursor.x, 3u);
    KT_EXPECT_EQ(t, v.vc->cursor.y, 7u);
    filp_close(f, nullptr);
  }
  init_unlink("ktvcsa");
  console_lock();
  vt_switch_to(vc0);
  console_unlock();
  v.done();
}

// ---- binding ----------------------------------------------------------------------------

namespace {
const char *rec2_probe() { return "second device"; }
const struct text_console_ops rec2_con = {
    .probe = rec2_probe, .attach = rec_attach, .detach = rec_detach, .erase_area = rec_erase,
    .draw_cell = rec_cell, .draw_cells = rec_cells, .draw_cursor = rec_cursor, .scroll_area = rec_scroll,
    .switch_to = rec_switch, .blank_display = rec_blank,
};
const struct text_console_ops rec3_con = {
    .probe = rec_probe, .attach = rec_attach, .detach = rec_detach, .erase_area = rec_erase,
    .draw_cell = rec_cell, .draw_cells = rec_cells, .draw_cursor = rec_cursor, .scroll_area = rec_scroll,
    .switch_to = rec_switch, .blank_display = rec_blank,
};
} // namespace

static void t_binding(struct ktest *t) {
  static ktest_capture_buffer<4096> cap;
  const struct text_console_ops *boot = default_backend;
  cap.start();
  console_lock();
  KT_EXPECT_EQ(t, do_take_over_console(&rec_con, 0, MAX_NR_CONSOLES - 1, 1), 0);
  console_unlock();
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("Console: switching to colour recording device 80x25"));
  KT_EXPECT_EQ(t, default_backend, &rec_con);
  KT_EXPECT_EQ(t, vc_cons[0].vc->backend, &rec_con);
  console_lock();
  // A VT that changes back end keeps a Unicode map.
  KT_EXPECT_EQ(t, glyph_for_code(vc_cons[0].vc, 0xc1), 0x41);
  KT_EXPECT_TRUE(t, con_is_bound(&rec_con));
  KT_EXPECT_FALSE(t, con_is_bound(boot));
  // Registered again: bound again.
  KT_EXPECT_EQ(t, do_take_over_console(&rec_con, 0, MAX_NR_CONSOLES - 1, 1), 0);
  KT_EXPECT_EQ(t, do_unregister_con_driver(&rec_con), -EBUSY);
  KT_EXPECT_EQ(t, do_unbind_con_driver(&rec_con, 0, MAX_NR_CONSOLES - 1, 1), 0);
  KT_EXPECT_FALSE(t, con_is_bound(&rec_con));
  KT_EXPECT_EQ(t, default_backend, boot);
  KT_EXPECT_EQ(t, vc_cons[0].vc->backend, boot);
  KT_EXPECT_EQ(t, glyph_for_code(vc_cons[0].vc, 0xc1), 0x41);
  console_unlock();
  // The administrator's files of the boot back end and of the unbound one.
  struct mount *sys = kern_mount(&sysfs_fs_type);
  KT_ASSERT_TRUE(t, !IS_ERR(sys));
  static char text[64];
  static const struct {
    const char *path, *want;
  } files[] = {
      {"class/vtconsole/vtcon0/bind", "1\n"},
      {"class/vtconsole/vtcon1/bind", "0\n"},
      {"class/vtconsole/vtcon1/name", "(M) recording device\n"},
  };
  for (const auto &f : files) {
    memset(text, 0, sizeof(text));
    KT_EXPECT_GT(t, kernfs_fixture::read_text(sys, f.path, text, sizeof(text)), 0);
    if (!KT_EXPECT_STREQ(t, text, f.want)) ktest_note("file %s", f.path);
  }
  kernfs_fixture::unmount(sys);

  cap.start();
  console_lock();
  KT_EXPECT_EQ(t, do_take_over_console(&rec2_con, 5, 10, 0), 0);
  console_unlock();
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("Console: switching consoles 6-11 to second device"));
  console_lock();
  KT_EXPECT_EQ(t, backend_of_vt[5], &rec2_con);
  KT_EXPECT_EQ(t, backend_of_vt[11], boot);
  KT_EXPECT_EQ(t, do_unbind_con_driver(&rec2_con, 5, 10, 0), 0);
  KT_EXPECT_EQ(t, backend_of_vt[5], boot);
  KT_EXPECT_EQ(t, do_unregister_con_driver(&rec2_con), 0);
  KT_EXPECT_EQ(t, do_unregister_con_driver(&rec2_con), -ENODEV);
  console_unlock();
  // A range reaching past the VT table is kept within it.
  cap.start();
  console_lock();
  KT_EXPECT_EQ(t, do_take_over_console(&rec2_con, 60, 70, 0), 0);
  console_unlock();
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("Console: switching consoles 61-63 to second device"));
  console_lock();
  KT_EXPECT_EQ(t, backend_of_vt[MAX_NR_CONSOLES - 1], &rec2_con);
  KT_EXPECT_EQ(t, do_unbind_con_driver(&rec2_con, 60, 70, 0), 0);
  KT_EXPECT_EQ(t, backend_of_vt[MAX_NR_CONSOLES - 1], boot);
  KT_EXPECT_EQ(t, do_unregister_con_driver(&rec2_con), 0);
  KT_EXPECT_EQ(t, do_unregister_con_driver(&rec_con), 0);
  // The default back end cannot go, bound or not.
  KT_EXPECT_EQ(t, do_unregister_con_driver(boot), -EBUSY);
  KT_EXPECT_EQ(t, do_take_over_console(&rec3_con, 20, 19, 1), 0);
  KT_EXPECT_EQ(t, default_backend, &rec3_con);
  KT_EXPECT_EQ(t, do_unregister_con_driver(&rec3_con), -EINVAL);
  default_backend = boot;
  KT_EXPECT_EQ(t, do_unregister_con_driver(&rec3_con), 0);
  console_unlock();
  flush_workqueue(system_wq);
}

// The administrator's bind file of a back end whose module goes away: the
// bind fails, the write still reports success and the VTs stay where they
// were; once the module is live again the same write moves them.
namespace {
struct module rec4_owner;
const char *rec4_probe() { return "fourth device"; }
const struct text_console_ops rec4_con = {
    .owner_module = &rec4_owner, .probe = rec4_probe, .attach = rec_attach, .detach = rec_detach,
    .erase_area = rec_erase, .draw_cell = rec_cell, .draw_cells = rec_cells, .draw_cursor = rec_cursor,
    .scroll_area = rec_scroll, .switch_to = rec_switch, .blank_display = rec_blank,
};
} // namespace

static void t_bind_file_module_going(struct ktest *t) {
  constexpr int FIRST = 50, LAST = 51;
  rec4_owner.state = MODULE_STATE_LIVE;
  atomic_set(&rec4_owner.refcnt, 1);
  console_lock();
  const struct text_console_ops *boot = backend_of_vt[FIRST];
  KT_ASSERT_EQ(t, do_take_over_console(&rec4_con, FIRST, LAST, 0), 0);
  KT_EXPECT_EQ(t, do_unbind_con_driver(&rec4_con, FIRST, LAST, 0), 0);
  KT_EXPECT_EQ(t, backend_of_vt[FIRST], boot);
  console_unlock();
  struct mount *sys = kern_mount(&sysfs_fs_type);
  KT_ASSERT_TRUE(t, !IS_ERR(sys));
  static char path[48], text[64];
  bool found = false;
  for (int n = 1; n < MAX_NR_CON_DRIVER && !found; n++) {
    snprintf(path, sizeof(path), "class/vtconsole/vtcon%d/name", n);
    memset(text, 0, sizeof(text));
    if (kernfs_fixture::read_text(sys, path, text, sizeof(text)) > 0 && !strcmp(text, "(M) fourth device\n")) {
      snprintf(path, sizeof(path), "class/vtconsole/vtcon%d/bind", n);
      found = true;
    }
  }
  KT_EXPECT_TRUE(t, found);
  if (found) {
    rec4_owner.state = MODULE_STATE_GOING;
    KT_EXPECT_EQ(t, kernfs_fixture::write_file(sys, path, "1"), 1);
    KT_EXPECT_EQ(t, backend_of_vt[FIRST], boot);
    KT_EXPECT_EQ(t, backend_of_vt[LAST], boot);
    rec4_owner.state = MODULE_STATE_LIVE;
    KT_EXPECT_EQ(t, kernfs_fixture::write_file(sys, path, "1"), 1);
    KT_EXPECT_EQ(t, backend_of_vt[FIRST], &rec4_con);
    KT_EXPECT_EQ(t, backend_of_vt[LAST], &rec4_con);
    KT_EXPECT_EQ(t, backend_of_vt[LAST + 1], boot);
    KT_EXPECT_EQ(t, kernfs_fixture::write_file(sys, path, "0"), 1);
    KT_EXPECT_EQ(t, backend_of_vt[FIRST], boot);
  }
  kernfs_fixture::unmount(sys);
  console_lock();
  // Leave nothing bound to it: the module's count is back where it began.
  if (backend_of_vt[FIRST] == &rec4_con) do_unbind_con_driver(&rec4_con, FIRST, LAST, 0);
  KT_EXPECT_EQ(t, do_unregister_con_driver(&rec4_con), 0);
  console_unlock();
  KT_EXPECT_EQ(t, atomic_read(&rec4_owner.refcnt), 1);
  flush_workqueue(system_wq);
}

static const struct ktest_case vt_core_cases[] = {
    KTEST_CASE(t_slot_limits),       KTEST_CASE(t_resize_keeps_rows), KTEST_CASE(t_resize_rules),
    KTEST_CASE(t_dummy_console_resizes), KTEST_CASE(t_kernel_log_text), KTEST_CASE(t_software_cursor),
    KTEST_CASE(t_write_room),        KTEST_CASE(t_glyph_lookup),      KTEST_CASE(t_map_sharing),
    KTEST_CASE(t_unicode_mirror_512), KTEST_CASE(t_screen_map_get),    KTEST_CASE(t_switch_and_blank),  KTEST_CASE(t_binding),
    KTEST_CASE(t_screen_memory_header), KTEST_CASE(t_software_cursor_resize),
    KTEST_CASE(t_unicode_mirror_scroll), KTEST_CASE(t_software_cursor_other_vt),
    KTEST_CASE(t_bind_file_module_going),
};
KTEST_SUITE(vt_core, vt_core_cases);
KTEST_CONFIG(vt_core, "dummy", "-vga none", "");
