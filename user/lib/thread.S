// thread_spawn(flags, stack_top, fn, arg): a clone whose child runs fn(arg)
// on the given stack and ends its thread with the result; the parent gets
// the new thread's id or an error.  It is thread_spawn_tid without a
// child-id word or TLS record.
	.text
	.globl thread_spawn
	.type thread_spawn, @function
thread_spawn:
	pushl $0                   // tls
	pushl $0                   // child_tid
	pushl 24(%esp)             // arg, fn, stack_top, flags: each push moves the next to 24(%esp)
	pushl 24(%esp)
	pushl 24(%esp)
	pushl 24(%esp)
	call thread_spawn_tid
	addl $24, %esp
	ret
	.size thread_spawn, . - thread_spawn

// thread_spawn_tid(flags, stack_top, fn, arg, child_tid, tls): the same with
// the child-id word (EDI) and the TLS record (ESI) of the clone call; fn
// and arg travel on the child's stack.
	.globl thread_spawn_tid
	.type thread_spawn_tid, @function
thread_spawn_tid:
	pushl %ebx
	pushl %esi
	pushl %edi
	movl 20(%esp), %ecx
	subl $8, %ecx
	movl 24(%esp), %eax
	movl %eax, (%ecx)
	movl 28(%esp), %eax
	movl %eax, 4(%ecx)
	movl 16(%esp), %ebx
	movl 32(%esp), %edi
	movl 36(%esp), %esi
	xorl %edx, %edx
	movl $120, %eax
	int $0x80
	testl %eax, %eax
	jnz 1f
	popl %esi
	popl %edi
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
	.size thread_spawn_tid, . - thread_spawn_tid
	.section .note.GNU-stack, "", @progbits
