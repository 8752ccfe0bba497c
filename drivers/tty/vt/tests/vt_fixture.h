// What the VT suites share: a recording text back end whose VTs keep their
// cells in their own buffers, VTs made on it in slots the system does not
// use, and readers of a VT's cells and of the replies queued on its port.
#pragma once

#include "nolvo/kernel.h"
#include "nolvo/console.h"
#include "nolvo/string.h"
#include "nolvo/tty.h"
#include "nolvo/vt.h"
#include "nolvo/workqueue.h"

namespace vt_test {

struct rec_state {
  unsigned int columns = 80, rows = 25;
  int set_size_calls = 0, set_size_result = 0;
  int draw_cells_calls = 0, draw_cells_total = 0;
  int last_blank_level = -99, blank_calls = 0;
  int attach_calls = 0, detach_calls = 0, probe_calls = 0;
  bool colour = true;
};
inline rec_state rec;

inline const char *rec_probe() {
  rec.probe_calls++;
  return "recording device";
}
inline void rec_attach(struct vc_record *vc, int first) {
  rec.attach_calls++;
  vc->has_color = rec.colour;
  if (first) {
    vc->columns = rec.columns;
    vc->rows = rec.rows;
  } else {
    vc_resize(vc, rec.columns, rec.rows);
  }
}
inline void rec_detach(struct vc_record *) { rec.detach_calls++; }
inline void rec_erase(struct vc_record *, int, int, int, int) {}
inline void rec_cell(struct vc_record *, int, int, int) {}
inline void rec_cells(struct vc_record *, const unsigned short *, int n, int, int) {
  rec.draw_cells_calls++;
  rec.draw_cells_total += n;
}
inline void rec_cursor(struct vc_record *, int) {}
inline bool rec_scroll(struct vc_record *, unsigned int, unsigned int, int, unsigned int) { return false; }
inline int rec_switch(struct vc_record *) { return 0; }
inline int rec_blank(struct vc_record *, int level, int) {
  rec.blank_calls++;
  rec.last_blank_level = level;
  return 0;
}
inline int rec_set_size(struct vc_record *, unsigned int, unsigned int, unsigned int) {
  rec.set_size_calls++;
  return rec.set_size_result;
}

inline const struct text_console_ops rec_con = {
    .probe = rec_probe,
    .attach = rec_attach,
    .detach = rec_detach,
    .erase_area = rec_erase,
    .draw_cell = rec_cell,
    .draw_cells = rec_cells,
    .draw_cursor = rec_cursor,
    .scroll_area = rec_scroll,
    .switch_to = rec_switch,
    .blank_display = rec_blank,
    .set_size = rec_set_size,
};

// A VT in slot `index` on `ops` (the recording back end unless said),
// released again by done().  Slots 40 and up are never opened by a boot.
struct test_vt {
  unsigned int index = 0;
  struct vc_record *vc = nullptr;
  const struct text_console_ops *saved = nullptr;

  int make(unsigned int i, unsigned int cols = 80, unsigned int rows = 25,
           const struct text_console_ops *ops = &rec_con) {
    index = i;
    rec = rec_state();
    rec.columns = cols;
    rec.rows = rows;
    console_lock();
    saved = backend_of_vt[i];
    backend_of_vt[i] = ops;
    int err = vt_slot_allocate(i);
    vc = err ? nullptr : vc_cons[i].vc;
    console_unlock();
    return err;
  }
  void done() {
    console_lock();
    struct vc_record *r = vt_slot_release(index);
    backend_of_vt[index] = saved;
    console_unlock();
    if (r) tty_port_put(&r->port);
    vc = nullptr;
  }
  void write(const char *s, int n = -1) {
    if (n < 0) n = (int)strlen(s);
    console_lock();
    vc_write_locked(vc, (const unsigned char *)s, n, false);
    console_unlock();
  }
  unsigned short cell(unsigned int x, unsigned int y) const {
    return ((const unsigned short *)vc->screen_start)[y * vc->columns + x];
  }
  unsigned char glyph(unsigned int x, unsigned int y) const { return (unsigned char)cell(x, y); }
  // The text of row y from column x, n glyphs, into out (NUL-terminated).
  void row_text(unsigned int x, unsigned int y, unsigned int n, char *out) const {
    for (unsigned int i = 0; i < n; i++) out[i] = (char)glyph(x + i, y);
    out[n] = 0;
  }
  // The bytes queued as input on the VT's port so far.
  unsigned int replies(char *out, unsigned int size) {
    flush_work(&vc->port.buf.work);
    unsigned int n = 0;
    for (struct tty_buffer *b = vc->port.buf.head; b; b = b->next)
      for (int k = b->read; k < b->commit && n + 1 < size; k++) out[n++] = (char)tty_buffer_data(b)[k];
    out[n] = 0;
    return n;
  }
};

} // namespace vt_test
