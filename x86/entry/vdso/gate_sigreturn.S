/*
 * The signal-return trampolines of the shared image.  A handler returns
 * into one of them; each enters its signal-return call.  Their unwind
 * entries describe the signal frame: the caller's frame address is the
 * stack pointer saved in the signal context, and every general register
 * and the instruction pointer sit at their context fields.
 */
#include "nolvo/x86/vdso_layout.h"

	.section .text.gate_sigreturn,"ax",@progbits
	/* Each entry is preceded by one byte so that a return address that
	 * points at the entry still falls inside its unwind range. */
	nop
	.globl	__kernel_sigreturn
	.type	__kernel_sigreturn,@function
__kernel_sigreturn:
.Lstart_sigreturn:
	popl	%eax
	movl	$GATE_NR_SIGRETURN, %eax
	int	$0x80
.Lend_sigreturn:
	nop
	.size	__kernel_sigreturn, . - __kernel_sigreturn

	.section .text.gate_rt_sigreturn,"ax",@progbits
	nop
	.globl	__kernel_rt_sigreturn
	.type	__kernel_rt_sigreturn,@function
__kernel_rt_sigreturn:
.Lstart_rt_sigreturn:
	movl	$GATE_NR_RT_SIGRETURN, %eax
	int	$0x80
.Lend_rt_sigreturn:
	nop
	.size	__kernel_rt_sigreturn, . - __kernel_rt_sigreturn

/* CFA = *(ESP + offset) */
#define CFA_AT(offset)			\
	.byte	0x0f;			/* DW_CFA_def_cfa_expression */	\
	.uleb128 1f - 0f;		\
0:	.byte	0x74;			/* DW_OP_breg4 (ESP) */	\
	.sleb128 offset;		\
	.byte	0x06;			/* DW_OP_deref */	\
1:
/* register regno is saved at ESP + offset */
#define REG_AT(regno, offset)		\
	.byte	0x10;			/* DW_CFA_expression */	\
	.uleb128 regno;			\
	.uleb128 1f - 0f;		\
0:	.byte	0x74;			/* DW_OP_breg4 (ESP) */	\
	.sleb128 offset;		\
1:
/* The whole context, found at ESP + base. */
#define CONTEXT_AT(base)				\
	CFA_AT((base) + SIGCONTEXT_OFF_ESP)		\
	REG_AT(0, (base) + SIGCONTEXT_OFF_EAX)		\
	REG_AT(1, (base) + SIGCONTEXT_OFF_ECX)		\
	REG_AT(2, (base) + SIGCONTEXT_OFF_EDX)		\
	REG_AT(3, (base) + SIGCONTEXT_OFF_EBX)		\
	REG_AT(5, (base) + SIGCONTEXT_OFF_EBP)		\
	REG_AT(6, (base) + SIGCONTEXT_OFF_ESI)		\
	REG_AT(7, (base) + SIGCONTEXT_OFF_EDI)		\
	REG_AT(8, (base) + SIGCONTEXT_OFF_EIP)

	.section .eh_frame,"a",@progbits
.Lframe:
	.long	.Lend_cie - .Lstart_cie
.Lstart_cie:
	.long	0			/* CIE id */
	.byte	1			/* version */
	.string	"zRS"
	.uleb128 1			/* code alignment */
	.sleb128 -4			/* data alignment */
	.byte	8			/* return address column (EIP) */
	.uleb128 1			/* augmentation length */
	.byte	0x1b			/* pc-relative signed 4-byte addresses */
	.align	4, 0
.Lend_cie:

	.long	.Lend_fde_plain - .Lstart_fde_plain
.Lstart_fde_plain:
	.long	.Lstart_fde_plain - .Lframe
	.long	.Lstart_sigreturn - 1 - .
	.long	.Lend_sigreturn - .Lstart_sigreturn + 1
	.uleb128 0
	/* ESP at the signal number: the context follows it. */
	CONTEXT_AT(4)
	.byte	0x42			/* DW_CFA_advance_loc 2: past the nop and POP */
	CONTEXT_AT(0)
	.align	4, 0
.Lend_fde_plain:

	.long	.Lend_fde_rt - .Lstart_fde_rt
.Lstart_fde_rt:
	.long	.Lstart_fde_rt - .Lframe
	.long	.Lstart_rt_sigreturn - 1 - .
	.long	.Lend_rt_sigreturn - .Lstart_rt_sigreturn + 1
	.uleb128 0
	/* ESP at frame + 4. */
	CONTEXT_AT(RT_SIGFRAME_OFF_CONTEXT - 4)
	.align	4, 0
.Lend_fde_rt:
