// What the files of the virtual-terminal code share among themselves.
#pragma once

#include "nolvo/vt.h"

extern int softcursor_saved;
extern int vt_color, vt_italic, vt_underline;
extern int kmsg_target_vt;
extern struct device_class *vtconsole_class;

void vt_terminal_setup(struct vc_record *vc, unsigned int rows, unsigned int cols, int clear);
void vc_sak_work(struct work_item *work);

// The unicode mirror kept in step with the cells.
void uniscr_scroll(struct vc_record *vc, unsigned int top, unsigned int bottom, int dir, unsigned int lines);
void uniscr_fill(struct vc_record *vc, unsigned int x, unsigned int y, unsigned int n);
void uniscr_insert(struct vc_record *vc, unsigned int n);
void uniscr_delete(struct vc_record *vc, unsigned int n);

// Selection, paste and the console commands (selection.cpp).
void vt_selection_clear_on(struct vc_record *vc);
void vt_selection_clear(void);
bool vt_selection_held_by(const struct vc_record *vc);
int console_command(struct tty *tty, unsigned long arg);
int paste_selection(struct tty *tty);
int mouse_reporting_mode(void);
extern bool poke_pending;

// The VT event waiters and the switching protocol (vt_ioctl.cpp).
void vt_resize_event(struct vc_record *vc);
void vt_blank_event(struct vc_record *vc, bool blank);
void notify_event_waiters(unsigned int event, unsigned int old, unsigned int next);
int wait_until_active(unsigned int number);
void switch_to_vt(unsigned int index);
void switch_complete(unsigned int index);
void vt_reset_switch_state(struct vc_record *vc);
int vt_driver_ioctl(struct tty *tty, unsigned int cmd, unsigned long arg);
extern bool switching_locked;
extern bool pm_switch_disabled;
extern struct pid *spawn_console_pid;
extern int spawn_console_signal;
int unicode_screen_map_get_kernel(unsigned short *table);

int palette_set_defaults_kernel(const unsigned char *rgb);
void palette_get_defaults_kernel(unsigned char *rgb);

// The boot back end's set-up inside the console start-up.
int vt_console_start(void);
int vty_init(void);
int vtconsole_class_init(void);
