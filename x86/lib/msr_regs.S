/*
 * RDMSR and WRMSR with all registers taken from and returned to an array
 * (eax, ecx, edx, ebx, unused, ebp, esi, edi), for vendor registers that
 * take operands beyond ecx and edx:eax.
 *
 * int rdmsr_safe_regs(u32 regs[8]), int wrmsr_safe_regs(u32 regs[8])
 */
#include "nolvo/errno.h"
#include "nolvo/x86/extable.h"

	.text

.macro op_safe_regs op
	pushl	%ebp
	pushl	%ebx
	pushl	%esi
	pushl	%edi
	movl	20(%esp), %eax		/* regs */
	pushl	$-EIO			/* 4(%esp): the result until the op completes */
	pushl	%eax			/* 0(%esp): regs */
	movl	4(%eax), %ecx
	movl	8(%eax), %edx
	movl	12(%eax), %ebx
	movl	20(%eax), %ebp
	movl	24(%eax), %esi
	movl	28(%eax), %edi
	movl	0(%eax), %eax
1:	\op
	movl	$0, 4(%esp)
2:	EXTABLE_DEFAULT(1b, 2b)
	/* Store every register back; after a fault they are unchanged. */
	pushl	%eax
	movl	4(%esp), %eax
	movl	%ecx, 4(%eax)
	movl	%edx, 8(%eax)
	movl	%ebx, 12(%eax)
	movl	%ebp, 20(%eax)
	movl	%esi, 24(%eax)
	movl	%edi, 28(%eax)
	popl	0(%eax)
	addl	$4, %esp
	popl	%eax			/* the result */
	popl	%edi
	popl	%esi
	popl	%ebx
	popl	%ebp
	ret
.endm

	.globl	rdmsr_safe_regs
	.type	rdmsr_safe_regs, @function
	.p2align 4
rdmsr_safe_regs:
	op_safe_regs rdmsr
	.size	rdmsr_safe_regs, . - rdmsr_safe_regs

	.globl	wrmsr_safe_regs
	.type	wrmsr_safe_regs, @function
	.p2align 4
wrmsr_safe_regs:
	op_safe_regs wrmsr
	.size	wrmsr_safe_regs, . - wrmsr_safe_regs
