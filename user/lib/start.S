// Program entry: the kernel leaves argc at the stack pointer, then the
// argument pointers, a null, the environment pointers, a null and the
// auxiliary vector.  main(argc, argv, envp, auxv) runs on a 16-byte
// aligned stack and its result is the exit status.
	.text
	.globl _start
	.type _start, @function
_start:
	xorl %ebp, %ebp
	movl (%esp), %eax          // argc
	leal 4(%esp), %ebx         // argv
	leal 8(%esp,%eax,4), %ecx  // envp: past argv's null
	movl %ecx, %edx
1:	cmpl $0, (%edx)            // auxv: past envp's null
	leal 4(%edx), %edx
	jne 1b
	andl $-16, %esp
	subl $12, %esp             // 16-byte aligned at the call
	pushl %edx
	pushl %ecx
	pushl %ebx
	pushl %eax
	call main
	movl %eax, %ebx
	movl $252, %eax            // exit_group
	int $0x80
	hlt
	.size _start, . - _start
	.section .note.GNU-stack, "", @progbits
