/*
 * The entry code of the shared system-call image: __kernel_vsyscall, whose
 * four-byte slot becomes MOV EBP,ESP; SYSENTER on processors with SEP, and
 * the two signal-return trampolines with the unwind information that lets
 * debuggers and unwinders step out of a signal handler.
 */
#include "nolvo/x86/vdso_layout.h"

	.section .text.gate_vsyscall,"ax",@progbits
	.globl	__kernel_vsyscall
	.type	__kernel_vsyscall,@function
__kernel_vsyscall:
	.cfi_startproc
	pushl	%ecx
	.cfi_adjust_cfa_offset 4
	.cfi_rel_offset ecx, 0
	pushl	%edx
	.cfi_adjust_cfa_offset 4
	.cfi_rel_offset edx, 0
	pushl	%ebp
	.cfi_adjust_cfa_offset 4
	.cfi_rel_offset ebp, 0
661:	.byte	0x90, 0x90, 0x90, 0x90
662:
	.pushsection .altinstructions,"a"
	.long	661b - .
	.long	663f - .
	.word	GATE_FEATURE_SEP
	.byte	662b - 661b
	.byte	664f - 663f
	.popsection
	.pushsection .altinstr_replacement,"ax"
663:	movl	%esp, %ebp
	sysenter
664:
	.popsection
	int	$0x80
	/* Both paths land here: the fast return resumes at this address. */
	.globl	gate_sysenter_landing
	.hidden	gate_sysenter_landing
gate_sysenter_landing:
	popl	%ebp
	.cfi_adjust_cfa_offset -4
	.cfi_restore ebp
	popl	%edx
	.cfi_adjust_cfa_offset -4
	.cfi_restore edx
	popl	%ecx
	.cfi_adjust_cfa_offset -4
	.cfi_restore ecx
	ret
	.cfi_endproc
	.size	__kernel_vsyscall, . - __kernel_vsyscall
