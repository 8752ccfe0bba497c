/* Resume points for the test framework's expected traps, and the way into
 * a case's user code. */
#include "nolvo/x86/tss.h"

#define KTEST_FRAME_SIZE (17 * 4)	/* struct saved_regs */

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

	/*
	 * void ktest_user_enter(const struct saved_regs *frame,
	 *                       unsigned long *entry_top):
	 * the stack pointer here becomes the top of entries from user mode;
	 * the frame is copied below it and left through the common exit,
	 * which takes it to user mode.
	 */
	.globl ktest_user_enter
ktest_user_enter:
	cli
	movl	4(%esp), %esi
	movl	8(%esp), %edx
	movl	%esp, %eax
	andl	$~15, %eax
	movl	%eax, (%edx)
	movl	%eax, cpu_tss_rw + TSS_sp1
	subl	$KTEST_FRAME_SIZE, %eax
	movl	%eax, %edi
	movl	$(KTEST_FRAME_SIZE / 4), %ecx
	cld
	rep movsl
	movl	%eax, %esp
	jmp	ret_from_exception
