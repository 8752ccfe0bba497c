// The dummy console: a text back end without display.  VTs bound to it
// keep their cells in their own buffers at a fixed 80 x 25.
#include "nolvo/kernel.h"
#include "nolvo/vt.h"

namespace {

constexpr unsigned int DUMMY_COLUMNS = 80, DUMMY_ROWS = 25;

const char *dummy_probe() { return "dummy device"; }

void dummy_attach(struct vc_record *vc, int first) {
  vc->has_color = 1;
  if (first) {
    vc->columns = DUMMY_COLUMNS;
    vc->rows = DUMMY_ROWS;
  } else {
    vc_resize(vc, DUMMY_COLUMNS, DUMMY_ROWS);
  }
}

void dummy_detach(struct vc_record *) {}
void dummy_erase_area(struct vc_record *, int, int, int, int) {}
void dummy_draw_cell(struct vc_record *, int, int, int) {}
void dummy_draw_cells(struct vc_record *, const unsigned short *, int, int, int) {}
void dummy_draw_cursor(struct vc_record *, int) {}
bool dummy_scroll_area(struct vc_record *, unsigned int, unsigned int, int, unsigned int) { return false; }
int dummy_switch_to(struct vc_record *) { return 0; }
int dummy_blank_display(struct vc_record *, int, int) { return 0; }
int dummy_load_font(struct vc_record *, struct console_font *, unsigned int) { return 0; }
int dummy_default_font(struct vc_record *, struct console_font *, char *) { return 0; }
int dummy_copy_font(struct vc_record *, int) { return 0; }

} // namespace

const struct text_console_ops dummy_con = {
    .owner_module = nullptr,
    .probe = dummy_probe,
    .attach = dummy_attach,
    .detach = dummy_detach,
    .erase_area = dummy_erase_area,
    .draw_cell = dummy_draw_cell,
    .draw_cells = dummy_draw_cells,
    .draw_cursor = dummy_draw_cursor,
    .scroll_area = dummy_scroll_area,
    .switch_to = dummy_switch_to,
    .blank_display = dummy_blank_display,
    .load_font = dummy_load_font,
    .read_font = nullptr,
    .default_font = dummy_default_font,
    .copy_font = dummy_copy_font,
};
