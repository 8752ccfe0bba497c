// thread_spawn(flags, stack_top, fn, arg): a clone whose child runs fn(arg)
// on the given stack and ends its thread with the result; the parent gets
// the new thread's id or an error.  The child finds fn and arg in ESI and
// EDI, which the call leaves alone (no TLS or child-id flags are given).
	.text
	.globl thread_spawn
	.type thread_spawn, @function
thread_spawn:
	pushl %ebx
	pushl %esi
	pushl %edi
	movl 16(%esp), %ebx
	movl 20(%esp), %ecx
	movl 24(%esp), %esi
	movl 28(%esp), %edi
	xorl %edx, %edx
	movl $120, %eax
	int $0x80
	testl %eax, %eax
	jnz 1f
	andl $-16, %esp
	subl $12, %esp
	pushl %edi
	call *%esi
	movl %eax, %ebx
	movl $1, %eax              // exit: this thread only
	int $0x80
	hlt
1:	popl %edi
	popl %esi
	popl %ebx
	ret
	.size thread_spawn, . - thread_spawn
	.section .note.GNU-stack, "", @progbits
