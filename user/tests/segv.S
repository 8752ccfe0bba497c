// A static program that faults at once: a store to address 0.
	.text
	.globl _start
_start:
	xorl %eax, %eax
	movl %eax, (%eax)
	hlt
