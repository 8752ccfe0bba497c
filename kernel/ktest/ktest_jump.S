/* Resume points for the test framework's expected traps. */
	.text
	/* int ktest_setjmp(struct ktest_jmp_buf *b): 0 now, 1 when resumed */
	.globl ktest_setjmp
ktest_setjmp:
	movl	4(%esp), %eax
	movl	%ebx, 0(%eax)
	movl	%esi, 4(%eax)
	movl	%edi, 8(%eax)
	movl	%ebp, 12(%eax)
	leal	4(%esp), %ecx
	movl	%ecx, 16(%eax)		/* stack pointer after return */
	movl	(%esp), %ecx
	movl	%ecx, 20(%eax)		/* return address */
	pushfl
	popl	24(%eax)
	xorl	%eax, %eax
	ret

	/* Entered by returning from a trap: resume the armed jump buffer. */
	.globl ktest_trap_resume
ktest_trap_resume:
	movl	ktest_armed, %eax
	movl	0(%eax), %ebx
	movl	4(%eax), %esi
	movl	8(%eax), %edi
	movl	12(%eax), %ebp
	movl	16(%eax), %esp
	pushl	24(%eax)
	popfl
	movl	20(%eax), %ecx
	movl	$1, %eax
	jmp	*%ecx
