// A position-independent program that only exits: with status 0 when it
// runs where its own code says.
	.text
	.globl _start
_start:
	movl $0, %ebx
	movl $252, %eax
	int $0x80
	.section .note.GNU-stack, "", @progbits
