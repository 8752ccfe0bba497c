// A fixed-address program interpreter whose code and data lie far apart,
// with the program's own segments in the gap between them.  It runs
// nothing: its exit status is 0 when it can read both its own data and the
// program's headers (AT_PHDR), 1 when its data is wrong, 2 when the headers
// are not the program's; a program unmapped under it ends in SIGSEGV.
	.text
	.globl _start
_start:
	movl (%esp), %eax
	leal 8(%esp,%eax,4), %edx      // envp
1:	cmpl $0, (%edx)
	leal 4(%edx), %edx
	jne 1b                         // edx: auxv
	xorl %ebp, %ebp                // AT_PHDR
2:	movl (%edx), %eax
	testl %eax, %eax
	jz 4f
	cmpl $3, %eax
	jne 3f
	movl 4(%edx), %ebp
3:	addl $8, %edx
	jmp 2b
4:	movl $1, %ebx
	cmpl $0x1234abcd, marker
	jne 5f
	movl $2, %ebx
	testl %ebp, %ebp
	jz 5f
	cmpl $1, (%ebp)                // the program's first header is a loadable segment
	jne 5f
	xorl %ebx, %ebx
5:	movl $252, %eax
	int $0x80
	.data
marker:	.long 0x1234abcd
	.section .note.GNU-stack, "", @progbits
