/* The kernel image's own ELF notes: its version code and an empty build
   salt; the linker adds the build identifier ("GNU", type 3) after them.
   /sys/kernel/notes shows the whole section. */
#include "nolvo/version.h"

	.section .note.Nolvo,"a",@note
	.balign	4
	.long	6, 4, 0
	.asciz	"Nolvo"
	.balign	4
	.long	NOLVO_VERSION_CODE

	.balign	4
	.long	6, 1, 0x100
	.asciz	"Nolvo"
	.balign	4
	.byte	0
	.balign	4
