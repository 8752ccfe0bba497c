/*
 * Test helper: call a routine with every general register loaded from an
 * array and store every register back afterwards, so that tests can check
 * a register convention.  Array order: eax, ecx, edx, ebx, (unused), ebp,
 * esi, edi.
 *
 * void x86lib_regcall(void (*fn)(void), u32 regs[8])
 */

	.text
	.globl	x86lib_regcall
	.type	x86lib_regcall, @function
	.p2align 4
x86lib_regcall:
	pushl	%ebp
	pushl	%ebx
	pushl	%esi
	pushl	%edi
	movl	24(%esp), %eax		/* regs */
	pushl	%eax			/* 0(%esp): regs; 24(%esp): fn */
	movl	4(%eax), %ecx
	movl	8(%eax), %edx
	movl	12(%eax), %ebx
	movl	20(%eax), %ebp
	movl	24(%eax), %esi
	movl	28(%eax), %edi
	movl	0(%eax), %eax
	call	*24(%esp)
	pushl	%eax
	movl	4(%esp), %eax		/* regs */
	movl	%ecx, 4(%eax)
	movl	%edx, 8(%eax)
	movl	%ebx, 12(%eax)
	movl	%ebp, 20(%eax)
	movl	%esi, 24(%eax)
	movl	%edi, 28(%eax)
	popl	0(%eax)
	addl	$4, %esp
	popl	%edi
	popl	%esi
	popl	%ebx
	popl	%ebp
	ret
	.size	x86lib_regcall, . - x86lib_regcall
