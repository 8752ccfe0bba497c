// Program entry: the kernel leaves argc at the stack pointer, then the
// argument pointers, a null, the environment pointers, a null and the
// auxiliary vector.  main(argc, argv, envp, auxv) runs on a 16-byte
// aligned stack and its result is the exit status.  The registers and the
// stack pointer found at entry are kept in entry_regs and entry_sp.
	.text
	.globl _start
	.type _start, @function
_start:
	movl %eax, entry_regs
	movl %ebx, entry_regs+4
	movl %ecx, entry_regs+8
	movl %edx, entry_regs+12
	movl %esi, entry_regs+16
	movl %edi, entry_regs+20
	movl %ebp, entry_regs+24
	movl %esp, entry_sp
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

	.bss
	.balign 4
	.globl entry_regs, entry_sp
entry_regs:
	.skip 28
entry_sp:
	.skip 4
	.section .note.GNU-stack, "", @progbits
