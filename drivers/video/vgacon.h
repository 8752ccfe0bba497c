// What the VGA text console shows its tests: the screen information it
// probes from, and its window and scrolling state.
#pragma once

struct screen_info;
extern const struct screen_info *vga_screen_info;
unsigned long vgacon_window_base(void);
unsigned long vgacon_window_size(void);
unsigned long vgacon_wrapped_bytes(void);
bool vgacon_hw_scroll(void);
int vgacon_sync_blank_level(void);
