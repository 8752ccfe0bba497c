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
// Its size, 0 unless given.
extern unsigned long long elfcorehdr_size;
// The set-up word's value ("[size@]address"): 0 or -EINVAL.
int elfcorehdr_parse(const char *arg);

// The note block holding the information text as an ELF note.
#define VMCOREINFO_BYTES 4096
#define VMCOREINFO_NOTE_SIZE 4132
// Physical address of that block, and the block itself.
phys_addr_t paddr_vmcoreinfo_note(void);
const void *vmcoreinfo_note_block(void);
// Rebuilds the note from the text.
void vmcoreinfo_note_update(void);
// The text so far and its length.
const char *vmcoreinfo_text(size_t *len);
// Empties the text and the note (tests only).
void vmcoreinfo_reset_for_test(void);

// One "CORE" register note per processor: header, name, the 144-byte status
// record and the end note, each block aligned to 256.
struct saved_regs;
#define CRASH_NOTES_BYTES 176
#define CRASH_NOTE_CPUS 1
// Fills `cpu`'s note with `regs` and the current task's id; processors past
// the possible ones are ignored.
void crash_save_cpu_note(const struct saved_regs *regs, unsigned int cpu);
const void *crash_notes_block(unsigned int cpu);

// "crashkernel=": the size and base for `ram` bytes of memory, from the last
// word ending with `suffix` (",high", ",low") or, for null, with neither.
// 0 (a size of 0 reserves nothing) or -EINVAL.
int crash_size_spec_parse(const char *cmdline, unsigned long long ram, unsigned long long *size,
                          unsigned long long *base, const char *suffix);
int parse_crashkernel(const char *cmdline, unsigned long long ram, unsigned long long *size,
                      unsigned long long *base);
int parse_crashkernel_high(const char *cmdline, unsigned long long ram, unsigned long long *size,
                           unsigned long long *base);
int parse_crashkernel_low(const char *cmdline, unsigned long long ram, unsigned long long *size,
                          unsigned long long *base);

// The crash-kernel region ("Crash kernel" in the memory map): start and end
// both 0 when nothing is reserved.
struct resource;
extern struct resource crash_region;
// Boot: reserves the region "crashkernel=" asks for (with the boot
// allocator), then, once the memory map exists, enters it there.
void crash_region_reserve(void);
void crash_region_insert_resource(void);

// Whether a kexec image, or a crash image, is loaded.
bool kexec_image_loaded(void);
bool kexec_crash_loaded(void);
// Size of the crash-kernel reservation (0 when there is none), and its
// shrinking to `new_size` bytes: 0 or a negative error.
size_t crash_region_size(void);
int crash_region_shrink(unsigned long new_size);
