// Crash-dump information: the text a crash kernel reads to find its way
// through this kernel's memory, and the state of the loaded kexec images.
#pragma once

#include "nolvo/compiler.h"
#include "nolvo/types.h"

// Appends one formatted line (79 characters at most) to the information text.
void vmcoreinfo_append(const char *fmt, ...) __printf(1, 2);

// The old kernel's core header when this kernel captures a crash dump; all
// ones on a normal boot.
extern unsigned long long elfcorehdr_addr;

// The note block holding the information text as an ELF note.
#define VMCOREINFO_NOTE_SIZE 4132
// Physical address of that block.
phys_addr_t paddr_vmcoreinfo_note(void);

// Whether a kexec image, or a crash image, is loaded.
bool kexec_image_loaded(void);
bool kexec_crash_loaded(void);
// Size of the crash-kernel reservation (0 when there is none), and its
// shrinking to `new_size` bytes: 0 or a negative error.
size_t crash_region_size(void);
int crash_region_shrink(unsigned long new_size);
