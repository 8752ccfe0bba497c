// Crash-dump information for a crash kernel.  Kexec, the crash image and the
// information page come with the kexec service.
#include "nolvo/kernel.h"
#include "nolvo/crash_core.h"
#include "nolvo/errno.h"
#include "nolvo/x86/pgtable.h"

// Smallest form: the information page exists only with kexec and crash dumps; until then the line is dropped.
void vmcoreinfo_append(const char *fmt, ...) {}

// Smallest form: the "elfcorehdr" set-up word comes with crash dumps, so this kernel is never a capture kernel.
unsigned long long elfcorehdr_addr = ~0ull;

// Smallest form: the block holds only the all-zero end note until kexec and crash dumps build the information text.
static u8 vmcoreinfo_note[VMCOREINFO_NOTE_SIZE] __aligned(4);

phys_addr_t paddr_vmcoreinfo_note(void) { return (phys_addr_t)__pa(vmcoreinfo_note); }

// Smallest form: until kexec and crash dumps exist no image is loaded and no crash region reserved (a shrink to 0 succeeds).
bool kexec_image_loaded(void) { return false; }
bool kexec_crash_loaded(void) { return false; }
size_t crash_region_size(void) { return 0; }
int crash_region_shrink(unsigned long new_size) { return new_size ? -EINVAL : 0; }
