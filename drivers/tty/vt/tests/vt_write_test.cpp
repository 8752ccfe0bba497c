// The escape-sequence writer on VTs of the recording back end: cursor
// addressing with and without origin mode, autowrap, UTF-8 decoding with its
// replacement rules, double-width characters, extended colours, tab stops,
// the palette sequence, reports, control strings and the console settings.
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "vt_fixture.h"

using namespace vt_test;

namespace {

constexpr unsigned int VT_SLOT = 44;

// The characters the writer reports (VT event 3) for one VT.
struct write_log {
  struct notifier_block nb;
  struct vc_record *vc;
  unsigned int chars[16];
  unsigned int n;
};
write_log wlog;

int log_write(struct notifier_block *, unsigned long ev, void *data) {
  auto *p = (struct vt_notifier_param *)data;
  if (ev == VT_WRITE && p->vc == wlog.vc && wlog.n < 16 && p->c >= 0x20) wlog.chars[wlog.n++] = p->c;
  return NOTIFY_DONE;
}

} // namespace

static void t_cursor_addressing(struct ktest *t) {
  test_vt v;
  KT_ASSERT_EQ(t, v.make(VT_SLOT, 80, 40), 0);
  v.write("\033[2;3H");
  KT_EXPECT_EQ(t, v.vc->cursor.y, 1u);
  KT_EXPECT_EQ(t, v.vc->cursor.x, 2u);
  v.write("\033[H");
  KT_EXPECT_EQ(t, v.vc->cursor.x + v.vc->cursor.y, 0u);
  v.write("\033[5;5H\033[0;0H");
  KT_EXPECT_EQ(t, v.vc->cursor.x + v.vc->cursor.y, 0u);
  // Origin mode counts rows from the region's top; the region is rows 5 to 29.
  v.write("\033[6;30r\033[?6h\033[17;1H");
  KT_EXPECT_EQ(t, v.vc->region_top, 5u);
  KT_EXPECT_EQ(t, v.vc->region_bottom, 30u);
  KT_EXPECT_EQ(t, v.vc->cursor.y, 21u);
  KT_EXPECT_EQ(t, v.vc->cursor.x, 0u);
  // Huge counts stop at the screen's edges.
  v.write("\033[?6l\033[99999999A\033[4000000000C");
  KT_EXPECT_EQ(t, v.vc->cursor.y, 0u);
  KT_EXPECT_EQ(t, v.vc->cursor.x, 79u);
  v.done();
}

static void t_autowrap(struct ktest *t) {
  test_vt v;
  KT_ASSERT_EQ(t, v.make(VT_SLOT), 0);
  char line[81];
  memset(line, 'a', 80);
  line[80] = 0;
  v.write(line);
  KT_EXPECT_EQ(t, v.vc->cursor.x, 79u);
  KT_EXPECT_EQ(t, v.vc->cursor.y, 0u);
  KT_EXPECT_TRUE(t, v.vc->wrap_pending);
  v.write("b");
  KT_EXPECT_EQ(t, v.glyph(0, 1), 'b');
  KT_EXPECT_EQ(t, v.vc->cursor.x, 1u);
  KT_EXPECT_EQ(t, v.vc->cursor.y, 1u);
  // Without autowrap the last column is written over.
  v.write("\033[?7l\033[3;1H");
  v.write(line);
  v.write("z");
  KT_EXPECT_EQ(t, v.glyph(79, 2), 'z');
  KT_EXPECT_EQ(t, v.glyph(0, 3), ' ');
  KT_EXPECT_EQ(t, v.vc->cursor.y, 2u);
  v.done();
}

static void t_utf8_decoding(struct ktest *t) {
  static const struct {
    const char *bytes;
    unsigned int n;
    unsigned int chars[3];
  } cases[] = {
      {"\xc3\x28", 2, {0xfffd, 0x28}},
      {"\xe2\x82\xac", 1, {0x20ac}},
      {"\xc0\x80", 1, {0xfffd}},
      {"\xed\xa0\x80", 1, {0xfffd}},
      {"\xef\xbf\xbe", 1, {0xfffd}},
      {"\xfe", 1, {0xfffd}},
      {"\x80", 1, {0xfffd}},
      {"\xf0\x9f\x98\x80", 1, {0x1f600}},
  };
  test_vt v;
  KT_ASSERT_EQ(t, v.make(VT_SLOT), 0);
  KT_ASSERT_TRUE(t, v.vc->utf8);
  wlog.nb.notifier_call = log_write;
  wlog.vc = v.vc;
  KT_ASSERT_EQ(t, register_vt_notifier(&wlog.nb), 0);
  for (const auto &c : cases) {
    wlog.n = 0;
    v.write(c.bytes);
    KT_EXPECT_EQ(t, wlog.n, c.n);
    for (unsigned int i = 0; i < c.n && i < wlog.n; i++) KT_EXPECT_EQ(t, wlog.chars[i], c.chars[i]);
  }
  unregister_vt_notifier(&wlog.nb);
  // U+FFFD shows the glyph the default map gives it.
  v.write("\r\xc0\x80");
  KT_EXPECT_EQ(t, v.glyph(0, 0), 0xfe);
  v.done();
}

static void t_double_width(struct ktest *t) {
  test_vt v;
  KT_ASSERT_EQ(t, v.make(VT_SLOT), 0);
  v.write("\xe4\xb8\x80x");
  KT_EXPECT_EQ(t, v.vc->cursor.x, 3u);
  KT_EXPECT_EQ(t, v.glyph(1, 0), ' ');
  KT_EXPECT_EQ(t, v.glyph(2, 0), 'x');
  v.done();
}

static void t_extended_colours(struct ktest *t) {
  static const struct {
    const char *seq;
    unsigned char fg, bg, brightness;
  } cases[] = {
      {"\033[0;38;5;196m", 4, 0, 2},
      {"\033[0;38;2;0;0;85m", 1, 0, 1},
      {"\033[0;48;2;255;255;255m", 7, 7, 1},
      {"\033[0;38;5;8m", 0, 0, 2},      // dark grey: hue 0, bold
      {"\033[0;38;5m", 7, 0, 1},        // missing index: nothing changes
      {"\033[0;31;44m", 4, 1, 1},
      {"\033[0;91m", 4, 0, 2},
      {"\033[0;101m", 7, 4, 1},
      {"\033[0;98m", 7, 0, 1},         // not a bright colour: nothing changes
      {"\033[0;99m", 7, 0, 1},
  };
  test_vt v;
  KT_ASSERT_EQ(t, v.make(VT_SLOT), 0);
  for (const auto &c : cases) {
    v.write(c.seq);
    KT_EXPECT_EQ(t, v.vc->cursor.colour & 0x0f, c.fg);
    KT_EXPECT_EQ(t, v.vc->cursor.colour >> 4, c.bg);
    KT_EXPECT_EQ(t, v.vc->cursor.brightness, c.brightness);
  }
  v.done();
}

static void t_tab_stops(struct ktest *t) {
  test_vt v;
  KT_ASSERT_EQ(t, v.make(VT_SLOT), 0);
  v.write("\tx");
  KT_EXPECT_EQ(t, v.glyph(8, 0), 'x');
  v.write("\033[1;9H\033[0g");
  KT_EXPECT_FALSE(t, test_bit(8, v.vc->tab_stops));
  KT_EXPECT_TRUE(t, test_bit(16, v.vc->tab_stops));
  v.write("\r\t");
  KT_EXPECT_EQ(t, v.vc->cursor.x, 16u);
  v.write("\033[3g\r\t");
  KT_EXPECT_EQ(t, v.vc->cursor.x, 79u);
  v.write("\033[1;5H\033H\033c");
  for (unsigned int i = 0; i < 256; i++) KT_EXPECT_EQ(t, test_bit(i, v.vc->tab_stops), i % 8 == 0);
  v.done();
}

static void t_palette_and_settings(struct ktest *t) {
  test_vt v;
  KT_ASSERT_EQ(t, v.make(VT_SLOT), 0);
  v.write("\033]P1ff0000");
  KT_EXPECT_EQ(t, v.vc->colour_map[3], 255);
  KT_EXPECT_EQ(t, v.vc->colour_map[4], 0);
  KT_EXPECT_EQ(t, v.vc->colour_map[5], 0);
  KT_EXPECT_EQ(t, v.vc->parser_state, (unsigned int)ESnormal);
  v.write("\033]R");
  KT_EXPECT_EQ(t, v.vc->colour_map[3], 0xaa);
  v.write("\033[11;2500]");
  KT_EXPECT_EQ(t, v.vc->bell_ticks, 0u);
  v.write("\033[11;500]");
  KT_EXPECT_EQ(t, v.vc->bell_ticks, 50u);
  v.write("\033[11]");
  KT_EXPECT_EQ(t, v.vc->bell_ticks, 12u);
  v.write("\033[10;440]");
  KT_EXPECT_EQ(t, v.vc->bell_hz, 440u);
  v.write("\033[10]");
  KT_EXPECT_EQ(t, v.vc->bell_hz, 750u);
  v.write("\033[16;20]");
  KT_EXPECT_EQ(t, v.vc->cursor_blink_ms, 200);
  v.write("\033[16;300]");
  KT_EXPECT_EQ(t, v.vc->cursor_blink_ms, 300);
  v.done();
}

static void t_reports(struct ktest *t) {
  test_vt v;
  KT_ASSERT_EQ(t, v.make(VT_SLOT, 80, 40), 0);
  char out[64];
  v.write("\033[5;10H\033[6n");
  v.replies(out, sizeof(out));
  KT_EXPECT_STREQ(t, out, "\033[5;10R");
  v.write("\033[5n\033Z\033[c\033[1c");
  v.replies(out, sizeof(out));
  KT_EXPECT_STREQ(t, out, "\033[5;10R\033[0n\033[?6c\033[?6c");
  v.done();
}

// In origin mode the cursor report counts rows from the region's top, as
// the cursor-position sequence that put the cursor there did.
static void t_report_in_origin_mode(struct ktest *t) {
  test_vt v;
  KT_ASSERT_EQ(t, v.make(VT_SLOT, 80, 40), 0);
  char out[64];
  v.write("\033[6;30r\033[?6h\033[3;4H\033[6n");
  KT_EXPECT_EQ(t, v.vc->cursor.y, 7u);
  v.replies(out, sizeof(out));
  KT_EXPECT_STREQ(t, out, "\033[3;4R");
  v.done();
}

static void t_control_strings(struct ktest *t) {
  test_vt v;
  KT_ASSERT_EQ(t, v.make(VT_SLOT), 0);
  // A BEL ends an operating-system command; what follows prints.
  v.write("\033]0;a title\007x");
  KT_EXPECT_EQ(t, v.vc->parser_state, (unsigned int)ESnormal);
  KT_EXPECT_EQ(t, v.glyph(0, 0), 'x');
  KT_EXPECT_EQ(t, v.vc->cursor.x, 1u);
  // Line feeds inside a string are swallowed.
  v.write("\033P1;2\n\r|data\033\\y");
  KT_EXPECT_EQ(t, v.glyph(1, 0), 'y');
  KT_EXPECT_EQ(t, v.vc->cursor.y, 0u);
  // A sequence split across writes.
  v.write("\033[");
  v.write("3");
  v.write("Cz");
  KT_EXPECT_EQ(t, v.glyph(5, 0), 'z');
  // A 17th parameter sends the sequence to be ignored.
  v.write("\033[0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;1m");
  KT_EXPECT_EQ(t, v.vc->cursor.brightness, 1);
  v.write("\033[0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;1m");
  KT_EXPECT_EQ(t, v.vc->cursor.brightness, 2);
  v.done();
}

static void t_editing(struct ktest *t) {
  test_vt v;
  KT_ASSERT_EQ(t, v.make(VT_SLOT), 0);
  char row[16];
  v.write("abcdef\033[1;2H\033[2P");
  v.row_text(0, 0, 6, row);
  KT_EXPECT_STREQ(t, row, "adef  ");
  v.write("\033[2@");
  v.row_text(0, 0, 6, row);
  KT_EXPECT_STREQ(t, row, "a  def");
  v.write("\033[4h12\033[4l");
  v.row_text(0, 0, 8, row);
  KT_EXPECT_STREQ(t, row, "a12  def");
  v.write("\033[1;4H\033[1K");
  v.row_text(0, 0, 8, row);
  KT_EXPECT_STREQ(t, row, "     def");
  v.write("\033[2;1Hline2\033[1;1H\033[L");
  v.row_text(0, 2, 5, row);
  KT_EXPECT_STREQ(t, row, "line2");
  v.write("\033[2M");
  v.row_text(0, 0, 5, row);
  KT_EXPECT_STREQ(t, row, "line2");
  v.write("\033#8");
  KT_EXPECT_EQ(t, v.glyph(79, 24), 'E');
  KT_EXPECT_EQ(t, v.vc->erase_cell & 0xff, ' ');
  v.write("\033[2J");
  KT_EXPECT_EQ(t, v.glyph(79, 24), ' ');
  v.done();
}

static void t_charsets(struct ktest *t) {
  test_vt v;
  KT_ASSERT_EQ(t, v.make(VT_SLOT), 0);
  // Byte mode: G1 holds the VT100 graphics, shifted in with SO.
  v.write("\033%@\016q\017q");
  KT_EXPECT_EQ(t, v.glyph(0, 0), 0xc4);  // U+2500 in the built-in font
  KT_EXPECT_EQ(t, v.glyph(1, 0), 'q');
  v.write("\033(0q\033(Bq");
  KT_EXPECT_EQ(t, v.glyph(2, 0), 0xc4);
  KT_EXPECT_EQ(t, v.glyph(3, 0), 'q');
  // Latin-1 in byte mode: 0xe9 is the font's e acute.
  v.write("\xe9");
  KT_EXPECT_EQ(t, v.glyph(4, 0), 0x82);
  v.write("\033%G");
  KT_EXPECT_TRUE(t, v.vc->utf8);
  v.done();
}

namespace {
struct notifier_block veto_nb;
struct vc_record *veto_vc;
int veto_x(struct notifier_block *, unsigned long ev, void *data) {
  auto *p = (struct vt_notifier_param *)data;
  return ev == VT_PREWRITE && p->vc == veto_vc && p->c == 'x' ? NOTIFY_STOP : NOTIFY_DONE;
}
} // namespace

// A listener that answers "stop" before a character is stored drops it.
static void t_prewrite_veto(struct ktest *t) {
  test_vt v;
  KT_ASSERT_EQ(t, v.make(VT_SLOT), 0);
  veto_vc = v.vc;
  veto_nb.notifier_call = veto_x;
  KT_ASSERT_EQ(t, register_vt_notifier(&veto_nb), 0);
  KT_EXPECT_EQ(t, register_vt_notifier(&veto_nb), -EEXIST);
  v.write("axbx");
  unregister_vt_notifier(&veto_nb);
  v.write("x");
  char row[4];
  v.row_text(0, 0, 3, row);
  KT_EXPECT_STREQ(t, row, "abx");
  v.done();
}

static const struct ktest_case vt_write_cases[] = {
    KTEST_CASE(t_prewrite_veto),
    KTEST_CASE(t_cursor_addressing), KTEST_CASE(t_autowrap),        KTEST_CASE(t_utf8_decoding),
    KTEST_CASE(t_double_width),      KTEST_CASE(t_extended_colours), KTEST_CASE(t_tab_stops),
    KTEST_CASE(t_palette_and_settings), KTEST_CASE(t_reports),      KTEST_CASE(t_report_in_origin_mode),
    KTEST_CASE(t_control_strings),   KTEST_CASE(t_editing),          KTEST_CASE(t_charsets),
};
KTEST_SUITE(vt_write, vt_write_cases);
