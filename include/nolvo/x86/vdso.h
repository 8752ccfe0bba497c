// The shared system-call image "nolvo-gate.so.1" on the kernel side: its
// descriptor, its mapping into processes at exec, and the setting that
// turns the mapping off.
#pragma once

#include "nolvo/types.h"
#include "nolvo/x86/vdso_layout.h"

struct mm_struct;

struct vdso_image {
  const u8 *data;
  unsigned long size;         // a whole number of pages
  unsigned long alt_offset, alt_len;
  long data_start;            // start of the data area, relative to the image
  long sym_data_page;         // the page timekeeping fills
  long sym_unused_pages[3];   // pages this system never provides
  long sym_note_mask;
  unsigned long sym_sigreturn, sym_rt_sigreturn, sym_vsyscall, sym_landing;
};

extern const struct vdso_image vdso_image_32;

// The "vdso=" / "vdso32=" / "vdso_enabled" setting: 1 maps the image at exec.
extern int vdso32_enabled;
// The command-line words' parse: a number in any base; above 1 warns and stores 0.
void vdso32_setting_store(const char *s);

// Maps data area and image near hint (0 at exec) into the current address
// space: 0 or a negative error.
int x86_map_vdso(const struct vdso_image *image, unsigned long hint);
// The ELF loader's call for a new program, vdso32_setup_on_exec
// (nolvo/x86/thread_state.h), maps the image when the setting is 1.
// The image base in mm, 0 when it has none.
unsigned long mm_vdso_base(const struct mm_struct *mm);
// The physical page the data area shows (the clock data lives in it).
extern u8 vdso_data_page[];
