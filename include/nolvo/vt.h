// Virtual terminals: the VT record, the back-end table, the slot table
// and the screen primitives the console code shares.
//
// Everything here runs under the console lock unless a comment says
// otherwise.
#pragma once

#include "nolvo/kernel.h"
#include "nolvo/bitops.h"
#include "nolvo/bitmap.h"
#include "nolvo/notifier.h"
#include "nolvo/tty.h"
#include "nolvo/wait.h"
#include "nolvo/workqueue.h"

// These types appear below only behind pointers until they are defined, so incomplete declarations
// suffice. vc_record must be named here because structures ahead of its definition already point
// to it.
struct module;
struct pid;
struct unimap_dir;
struct vc_record;

// Sizes both vc_cons and backend_of_vt, so a slot index is valid from 0 to 62.
#define MAX_NR_CONSOLES 63
#define MIN_NR_CONSOLES 1
#define MAX_NR_CON_DRIVER 16
#define VT_NPAR 16
// A 32767 by 32767 screen of two-byte cells would take 2147352578 bytes, just below 2^31, so the
// byte count of two sides within this bound fits in 32 bits and can then be compared with the byte
// limit.
#define VC_MAX_DIM 32767
#define VC_MAX_SCREEN_BYTES 4194304u

// Parser states.
enum : unsigned int {
  // ESnormal is 0, so a zero-filled record starts outside any escape sequence.
  ESnormal = 0, ESesc, ESsquare, ESgetpars, ESfunckey, EShash, ESsetG0, ESsetG1, ESpercent,
  EScsiignore, ESnonstd, ESpalette, ESosc, ESapc, ESpm, ESdcs,
};

// Charset designations (translation table numbers).
enum : unsigned char { LAT1_MAP = 0, GRAF_MAP = 1, IBMPC_MAP = 2, USER_MAP = 3 };

// Cursor size codes (bits 0-3 of cursor_shape) and flag bits.
enum : unsigned int {
  // The flag bits lie above CUR_SIZE_MASK, so a size and flags combine with OR and come apart
  // again: CUR_BLOCK | CUR_SW is 0x16, and 0x16 & CUR_SIZE_MASK gives 6.
  CUR_DEFAULT = 0, CUR_NONE = 1, CUR_UNDERLINE = 2, CUR_LOWER_THIRD = 3, CUR_LOWER_HALF = 4,
  CUR_TWO_THIRDS = 5, CUR_BLOCK = 6, CUR_SIZE_MASK = 0xf, CUR_SW = 0x10, CUR_ALWAYS_BG = 0x20,
  CUR_INVERT_FG_BG = 0x40,
};
// Packs three values in one word, from bits 0, 8 and 16 up: CUR_MAKE(2, 0x0f, 0x70) is 0x700f02.
// Nothing is masked, so a `size` or `change` above 0xff would spill into the next field.
#define CUR_MAKE(size, change, set) ((size) | ((change) << 8) | ((set) << 16))

// draw_cursor modes.
enum : int { CM_DRAW = 1, CM_ERASE = 2, CM_MOVE = 3 };
// scroll_area directions.
enum : int { SM_UP = 0, SM_DOWN = 1 };
// display_mode.
enum : unsigned char { KD_TEXT = 0, KD_GRAPHICS = 1 };

// VT events on the VT event chain.
enum : unsigned long { VT_ALLOCATE = 1, VT_DEALLOCATE = 2, VT_WRITE = 3, VT_UPDATE = 4, VT_PREWRITE = 5 };
// Carries the same record and `c` that vt_event_post takes beside the event number.
struct vt_notifier_param {
  struct vc_record *vc;
  unsigned int c;
};

// Copying this structure copies the pointer but not the glyph bytes, so both copies then share
// `data` and only one of them may free it.
struct console_font {
  unsigned int width, height, charcount;
  unsigned char *data;
};

// Holds no pointers, so one structure assignment copies the whole state. Colour, charsets and
// attributes therefore travel with the position between `cursor` and `saved_cursor`.
struct cursor_state {
  unsigned int x, y;
  unsigned char colour;
  // Each entry is a table number from LAT1_MAP to USER_MAP (0 to 3), which matches the four rows
  // of translation_tables.
  unsigned char charset_designation[2];
  unsigned char active_set;
  unsigned char brightness;  // 0 half-bright, 1 normal, 2 bold
  unsigned char italic, underline, blink, reverse;
};

// The mode record of process-controlled switching, as programs see it.
struct vt_mode {
  char mode;
  char waitv;
  short relsig;
  short acqsig;
  short frsig;
};
// The fields pack without padding as 1 + 1 + 2 + 2 + 2 = 8 bytes. Programs rely on this layout;
// the check catches a change of size but not a swap of two fields of the same width.
static_assert(sizeof(struct vt_mode) == 8);

// A text back end's table.  The slots up to blank_display must be filled.
struct text_console_ops {
  struct module *owner_module;
  const char *(*probe)(void);
  void (*attach)(struct vc_record *vc, int first);
  void (*detach)(struct vc_record *vc);
  // The drawing slots take the row before the column, while move_cursor and write_cursor_xy take x
  // first. All are plain integers, so swapped arguments compile without complaint.
  void (*erase_area)(struct vc_record *vc, int y, int x, int height, int width);
  void (*draw_cell)(struct vc_record *vc, int cell, int y, int x);
  void (*draw_cells)(struct vc_record *vc, const unsigned short *cells, int count, int y, int x);
  void (*draw_cursor)(struct vc_record *vc, int mode);
  bool (*scroll_area)(struct vc_record *vc, unsigned int top, unsigned int bottom, int dir, unsigned int lines);
  int (*switch_to)(struct vc_record *vc);
  int (*blank_display)(struct vc_record *vc, int level, int mode_switch);
  // From this slot on a back end may leave entries null, so test each one before calling it.
  int (*load_font)(struct vc_record *vc, struct console_font *font, unsigned int flags);
  int (*read_font)(struct vc_record *vc, struct console_font *font);
  int (*default_font)(struct vc_record *vc, struct console_font *font, char *name);
  int (*copy_font)(struct vc_record *vc, int con);
  int (*set_size)(struct vc_record *vc, unsigned int columns, unsigned int rows, unsigned int user);
  void (*load_palette)(struct vc_record *vc, const unsigned char *table);
  void (*view_shift)(struct vc_record *vc, int lines);
  int (*map_origin)(struct vc_record *vc);
  void (*sync_to_buffer)(struct vc_record *vc);
  // The flags come as blink, underline, reverse, italic, which is not the field order of
  // cursor_state (italic, underline, blink, reverse). Pass them by name and not by position, as
  // the compiler accepts any order.
  unsigned char (*make_attr)(struct vc_record *vc, unsigned char colour, unsigned char brightness, bool blink,
                             bool underline, bool reverse, bool italic);
  void (*invert_cells)(struct vc_record *vc, unsigned short *cells, int count);
  unsigned short *(*cell_address)(struct vc_record *vc, unsigned long offset);
  unsigned long (*cell_to_xy)(struct vc_record *vc, unsigned long address, int *x, int *y);
  void (*drop_scrollback)(struct vc_record *vc);
  int (*debugger_enter)(struct vc_record *vc);
  int (*debugger_leave)(struct vc_record *vc);
};

// The whole state of one VT. The tty port is embedded by value, so the record must stay in memory
// for as long as anything still uses the port.
struct vc_record {
  struct tty_port port;
  struct cursor_state cursor, saved_cursor;
  unsigned short number;
  unsigned int columns, rows;
  // Counted in bytes, not cells: with 16-bit cells, 80 columns make 160, and 25 such rows make
  // 4000.
  unsigned int row_bytes;
  unsigned int pixel_rows;
  unsigned int glyph_rows;
  // Positions are kept as integers, so arithmetic on them counts bytes: the next cell is at +2,
  // not +1. Convert to a cell pointer before indexing by cells.
  unsigned long screen_start;
  unsigned long screen_end;
  unsigned long view_origin;
  unsigned int region_top, region_bottom;
  const struct text_console_ops *backend;
  unsigned short *screen_buffer;
  unsigned int screen_bytes;
  unsigned char display_mode;
  unsigned char draw_attr;
  unsigned char default_color;
  unsigned char underline_color, italic_color, half_color;
  unsigned int cursor_shape;
  unsigned short pointer_mask;
  unsigned short pointer_mask_default;
  unsigned long cursor_pos;
  unsigned short font512_bit;
  struct console_font font;
  unsigned short erase_cell;
  // Kept in the record and not in the writer's locals, so an escape sequence may be split between
  // two writes, with ESC ending one buffer and the rest opening the next.
  unsigned int parser_state;
  // An index into `params` must stay within 0 to 15. The output of a program can hold more
  // parameters than that, so the bound has to be checked before storing.
  unsigned int param_count;
  unsigned int params[VT_NPAR];
  struct vt_mode switch_mode;
  struct pid *switch_pid;
  int switch_target;
  struct wait_queue_head paste_wait;
  // These bit-fields share storage, so setting one rewrites its neighbours; concurrent writers
  // need the console lock even for different flags. `private_mark` holds 0 to 7 and
  // `mouse_reporting` 0 to 3, and larger values are cut off silently.
  unsigned int display_controls : 1, meta_bit7 : 1, screen_reverse : 1, origin_mode : 1, autowrap : 1,
      cursor_visible : 1, insert_mode : 1, private_mark : 3, wrap_pending : 1, has_color : 1,
      mouse_reporting : 2, utf8 : 1;
  // Decoder state outlives a call, so a multi-byte character may arrive in pieces: E2 at the end
  // of one write and 82 AC at the start of the next.
  unsigned char utf8_count;
  int utf8_char;
  // One bit per column for columns 0 to 255 only. With 64-bit longs, column 80 is bit 16 of word
  // 1. Screens can be wider, so limit the column before using it as an index.
  unsigned long tab_stops[256 / BITS_PER_LONG];
  // Sixteen colours of three components each, as in default_red, default_grn and default_blu.
  unsigned char colour_map[48];
  unsigned short *glyph_table;
  unsigned int resize_by_user;
  // The pair matches the arguments of kd_mksound. The length is in ticks, unlike the cursor blink
  // time below, which is in milliseconds.
  unsigned int bell_hz;
  unsigned int bell_ticks;
  unsigned short cursor_blink_ms;
  // Points to a variable holding a record pointer, not to a record. VTs that share the variable
  // all see a new owner at once, with no update of each record.
  struct vc_record **display_owner;
  struct unimap_dir *unimap;
  struct unimap_dir **unimap_location;
  // Reached through row pointers, with 32-bit entries: a code such as 0x1f600 fits here but not in
  // a 16-bit cell of `screen_buffer`.
  unsigned int **unicode_screen;
};

// The work item sits in the static slot and not in the record, so its storage remains when the
// record is gone.
struct vc_slot {
  struct vc_record *vc;
  struct work_item sak_work;
};

extern struct vc_slot vc_cons[MAX_NR_CONSOLES];
// Signed, while the slot functions take an unsigned index: a negative value passed on becomes a
// huge index, not a slot.
extern int fg_console;
extern int previous_console;
extern int requested_console;
extern int console_blanked;
extern struct vc_record *display_foreground;
extern const struct text_console_ops *default_backend;
extern const struct text_console_ops *backend_of_vt[MAX_NR_CONSOLES];
extern bool vt_console_ready;
extern int global_cursor_default;
extern int vt_default_utf8;
extern int vt_cur_default;
extern unsigned char default_red[16], default_grn[16], default_blu[16];
extern unsigned char color_table[16];
extern struct tty_driver *console_driver;
extern const struct text_console_ops dummy_con;
extern const struct text_console_ops vga_con;

// ---- slots and records ------------------------------------------------------
bool vt_is_allocated(unsigned int index);
int vt_slot_allocate(unsigned int index);
struct vc_record *vt_slot_release(unsigned int index);
void vt_visual_setup(struct vc_record *vc, unsigned int index, int first);
int vc_resize(struct vc_record *vc, unsigned int columns, unsigned int rows);
int vt_change_size(struct tty *tty, struct vc_record *vc, unsigned int columns, unsigned int rows);
bool con_is_visible(const struct vc_record *vc);

// ---- screen primitives -----------------------------------------------------
void vc_map_origin(struct vc_record *vc);
void vc_sync_to_buffer(struct vc_record *vc);
// `start` is an integer position like `screen_start`, whereas highlight_cells and screen_glyph
// take an int offset. The two convert silently, so do not mix them.
void update_region(struct vc_record *vc, unsigned long start, int count);
void redraw_cells(struct vc_record *vc, unsigned long start, int count);
void refresh_attributes(struct vc_record *vc);
unsigned char vc_make_attr(struct vc_record *vc, unsigned char colour, unsigned char brightness, bool blink,
                           bool underline, bool reverse, bool italic);
void highlight_cells(struct vc_record *vc, int offset, int count, int viewed);
void toggle_pointer_cell(struct vc_record *vc, int offset);
void cursor_hide(struct vc_record *vc);
void cursor_show(struct vc_record *vc);
void scroll_region(struct vc_record *vc, unsigned int top, unsigned int bottom, int dir, unsigned int lines);
void line_feed(struct vc_record *vc);
void move_cursor(struct vc_record *vc, int x, int y);
void move_cursor_region(struct vc_record *vc, int x, int y);
void vc_reset_cell_attrs(struct vc_record *vc);
unsigned short screen_glyph(const struct vc_record *vc, int offset);
u32 screen_glyph_unicode(const struct vc_record *vc, int n);
unsigned short *screen_pos(const struct vc_record *vc, int offset, bool viewed);
// The caller supplies two bytes. Each coordinate is limited to 255, although a screen may have
// more columns than that.
void read_cursor_xy(const struct vc_record *vc, unsigned char xy[2]);
void write_cursor_xy(struct vc_record *vc, int x, int y);
unsigned short cell_read(const struct vc_record *vc, const unsigned short *addr);
void cell_write(struct vc_record *vc, unsigned short value, unsigned short *addr);
void cells_updated(struct vc_record *vc);
int unicode_screen_ensure(struct vc_record *vc);
void unicode_screen_copy_line(const struct vc_record *vc, u32 *dst, bool viewed, unsigned int row,
                              unsigned int col, unsigned int count);
void unicode_screen_put(struct vc_record *vc, unsigned int x, unsigned int y, u32 cp);
void palette_apply(struct vc_record *vc);
void palette_reset(struct vc_record *vc);
int vt_event_post(unsigned long event, struct vc_record *vc, unsigned int c);

int register_vt_notifier(struct notifier_block *nb);
int unregister_vt_notifier(struct notifier_block *nb);

// ---- the writer ------------------------------------------------------------
int vt_write_bytes(struct tty *tty, const unsigned char *buf, int count);
// The write loop on a VT (console lock held); `port_stopped` tells whether the
// tty is stopped.  Returns the bytes taken.
int vc_write_locked(struct vc_record *vc, const unsigned char *buf, int count, bool tty_stopped);
void terminal_reset(struct vc_record *vc, int clear);
void cursor_save(struct vc_record *vc);
void cursor_restore(struct vc_record *vc);
void select_charset(struct vc_record *vc, int which, unsigned char byte);
void csi_erase_display(struct vc_record *vc, unsigned int mode);
// No length is passed, so the string ends at its first NUL; vc_kmsg_write takes an explicit length
// instead.
void report_string(struct tty_port *port, const char *bytes);
void queue_mouse_report(struct tty *tty, int button, int x, int y);
void vc_kmsg_write(struct vc_record *vc, const char *text, unsigned int len);

// ---- maps ------------------------------------------------------------------
extern unsigned short translation_tables[4][256];
unsigned short *select_translation(struct vc_record *vc, int table);
int glyph_for_code(const struct vc_record *vc, u32 cp);
u32 inverse_translate(const struct vc_record *vc, int glyph, bool use_unicode);
u32 byte_to_code(unsigned char b);
// The int result leaves room for a value outside 0 to 255 when a code has no byte. Test it before
// narrowing to unsigned char.
int code_to_byte(u32 cp);
int con_set_default_unimap(struct vc_record *vc);
int con_copy_unimap(struct vc_record *dst, struct vc_record *src);
int unimap_clear(struct vc_record *vc);
// `count` is in pairs, not in u16 units. Both halves of a pair are 16 bits wide, so codes above
// 0xffff cannot be entered.
int unimap_set_kernel(struct vc_record *vc, unsigned int count, const u16 (*pairs)[2]);
// The caller provides the array: room for 512 pairs is 2048 bytes.
int unimap_get_kernel(struct vc_record *vc, unsigned int wanted, unsigned int *count, u16 (*pairs)[2]);
void unimap_release(struct vc_record *vc);
unsigned int unimap_users(const struct vc_record *vc);
int screen_map_set_kernel(const unsigned char *bytes);
int screen_map_get_kernel(unsigned char *bytes);
int unicode_screen_map_set_kernel(const unsigned short *table);

// ---- switching, blanking, deferred work -----------------------------------------
extern int blank_delay_seconds;
extern int blank_phase;
extern unsigned long vesa_off_delay;
extern int vesa_blank_level;
extern bool poke_ignored;
extern int pending_scroll_delta;
// A variable, not a function: it can be pointed elsewhere at run time, and must not be called
// while null.
extern int (*console_blank_hook)(int);
void redraw_screen(struct vc_record *vc, int is_switch);
int request_console_switch(unsigned int index);
void schedule_console_work(void);
void do_blank_screen(int entering_gfx);
void do_unblank_screen(int leaving_gfx);
void vt_unblank_screen(void);
void console_activity(void);
void restart_blank_timer(void);
void scroll_back_half(struct vc_record *vc);
void scroll_forward(struct vc_record *vc, int rows);
void vc_scrolldelta_helper(struct vc_record *vc, int rows, unsigned int rolled, void *base, unsigned int size);
int kmsg_redirect_exchange(int next);
int con_debug_enter(struct vc_record *vc);
int con_debug_leave(void);
void vt_switch_to(struct vc_record *vc);
void vt_deferred_work_run(void);
void tty0_active_notify(void);
void vt_switch_state_reset(struct vc_record *vc);

// ---- back-end binding ----------------------------------------------------------
bool con_is_bound(const struct text_console_ops *ops);
int do_take_over_console(const struct text_console_ops *ops, int first, int last, int deflt);
int do_unbind_con_driver(const struct text_console_ops *ops, int first, int last, int deflt);
int do_unregister_con_driver(const struct text_console_ops *ops);
void give_up_console(const struct text_console_ops *ops);
int backend_bind(const struct text_console_ops *ops, int first, int last, int deflt);
void backend_registry_enter_boot(const struct text_console_ops *ops, const char *desc);
const char *backend_description(const struct text_console_ops *ops);

// ---- keyboard (VT side) ------------------------------------------------------
// Keyboard mode bits of a VT.
enum : unsigned int { VC_KBD_CRLF = 1, VC_KBD_CKMODE = 2, VC_KBD_APPLIC = 4, VC_KBD_REPEAT = 8 };
// `bit` is a mask from the enum above, not a bit number: VC_KBD_APPLIC passes 4, not 2.
void vt_kbd_set_mode(unsigned int index, unsigned int bit, bool on);
bool vt_kbd_mode(unsigned int index, unsigned int bit);
void vt_kbd_reset(unsigned int index);
void vt_kbd_set_leds(unsigned int index, unsigned int leds);
unsigned int vt_kbd_leds(unsigned int index);
void vt_kbd_scroll_lock(unsigned int index, bool on);
void kd_mksound(unsigned int hz, unsigned int ticks);

// ---- screen-memory devices ---------------------------------------------------
int vcs_init(void);
void vcs_make_nodes(unsigned int index);
void vcs_remove_nodes(unsigned int index);

// ---- frame-buffer hooks ----------------------------------------------------------
int fb_register_client(struct notifier_block *nb);
int fb_unregister_client(struct notifier_block *nb);
// `data` is untyped, so a callback must decide from `event` what it points to before casting.
int fb_notifier_call_chain(unsigned long event, void *data);
int fb_get_options(const char *name, char **option);
extern char *fb_mode_option;

// ---- VGA text console ------------------------------------------------------------
bool vgacon_text_force(void);
