/*
 * Early exception entry: one 9-byte stub per vector 0-31, the common early
 * handler, and the "ignore" handler for vectors 32-255.
 */
#include "nolvo/x86/segment.h"
#include "nolvo/x86/ptrace.h"

#define EARLY_IDT_HANDLER_SIZE 9

	.section .init.text, "ax"
	.balign 16
	.globl early_idt_handler_array
early_idt_handler_array:
	vector = 0
	.rept 32
	.if ((0x27d00 >> vector) & 1) == 0	/* no error code from the CPU */
	.byte 0x6a, 0			/* pushl $0 */
	.endif
	.byte 0x6a, vector		/* pushl $vector (lands in the gs slot) */
	.byte 0xe9			/* jmp early_idt_handler_common */
	.long early_idt_handler_common - (. + 4)
	.fill early_idt_handler_array + (vector + 1) * EARLY_IDT_HANDLER_SIZE - ., 1, 0xcc
	vector = vector + 1
	.endr

early_idt_handler_common:
	cld
	incl	early_recursion_flag
	/* Stack: vector, error code, ip, cs, flags.  The vector sits where
	 * the gs slot of the frame goes. */
	pushl	%fs
	pushl	%es
	pushl	%ds
	pushl	%eax
	pushl	%ebp
	pushl	%edi
	pushl	%esi
	pushl	%edx
	pushl	%ecx
	pushl	%ebx
	movl	$__USER_DS, %ecx
	movl	%ecx, %ds
	movl	%ecx, %es
	movl	PT_GS(%esp), %edx		/* vector */
	movl	%gs, %ecx
	movl	%ecx, PT_GS(%esp)
	movl	%esp, %eax
	pushl	%edx
	pushl	%eax
	call	x86_early_fixup_exception
	addl	$8, %esp
	popl	%ebx
	popl	%ecx
	popl	%edx
	popl	%esi
	popl	%edi
	popl	%ebp
	popl	%eax
	popl	%ds
	popl	%es
	popl	%fs
	popl	%gs
	decl	early_recursion_flag
	addl	$4, %esp			/* error code */
	iret

	.globl early_ignore_irq
early_ignore_irq:
	cld
	pushl	%eax
	pushl	%ecx
	pushl	%edx
	pushl	%es
	pushl	%ds
	movl	$__USER_DS, %eax
	movl	%eax, %ds
	movl	%eax, %es
	cmpl	$2, early_recursion_flag
	je	2f
	incl	early_recursion_flag
	/* interrupted ip, cs, flags sit above the five saved registers */
	leal	20(%esp), %eax
	pushl	%eax
	call	early_report_unknown_interrupt
	addl	$4, %esp
	popl	%ds
	popl	%es
	popl	%edx
	popl	%ecx
	popl	%eax
	iret
2:	hlt
	jmp	2b

	.section .data
	.balign 4
	.globl early_recursion_flag
early_recursion_flag:
	.long	0
