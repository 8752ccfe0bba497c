/* The image's notes: the kernel's version code and an empty build salt. */
#include "nolvo/x86/vdso_layout.h"

	.section .note.Nolvo,"a",@note
	.balign	4
	.long	6, 4, 0
	.asciz	"Nolvo"
	.balign	4
	.long	GATE_VERSION_CODE

	.balign	4
	.long	6, 1, 0x100
	.asciz	"Nolvo"
	.balign	4
	.byte	0
	.balign	4
