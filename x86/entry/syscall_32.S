/*
 * System-call entry: the 0x80 gate and the fast SYSENTER path.  Both
 * build a saved_regs frame with orig_ax = the call number and ax = -38,
 * call their C body (x86/entry/common.cpp) and leave through the common
 * exits of entry_32.S, or through SYSEXIT when the fast body allows it.
 */
#include "calling.h"
#include "nolvo/x86/syscall.h"

#define ENOSYS 38

	.text

/*
 * Software interrupt 0x80 (interrupt gate, DPL 3: interrupts are off).
 * The body leaves interrupts disabled; ret_from_exception takes the IRET
 * exit of the mode the frame returns to.
 */
	.balign 16
	.globl asm_int80_syscall
	.type asm_int80_syscall, @function
asm_int80_syscall:
	cld
	pushl	%eax			/* orig_ax: the call number */
	pushl	%gs			/* the gs slot holds GS itself */
	BUILD_FRAME ax=$-ENOSYS
	SWITCH_TO_KERNEL_CR3 %ebx, %eax
	SWITCH_OFF_ENTRY_STACK %ebx
	ENCODE_FRAME_POINTER
	movw	$0, PT_GS + 2(%esp)
	LOAD_KERNEL_GS %eax
	movl	%esp, %eax
	pushl	%eax
	call	int80_syscall_body
	addl	$4, %esp
	jmp	ret_from_exception
	.size asm_int80_syscall, . - asm_int80_syscall

/*
 * SYSENTER.  The user side (__kernel_vsyscall) has pushed ECX, EDX and EBP,
 * copied ESP to EBP and executed SYSENTER; the processor arrives here with
 * interrupts disabled, on this CPU's entry stack (MSR 0x175), without
 * having saved anything.
 */
	.balign 16
	.globl asm_sysenter_syscall
	.type asm_sysenter_syscall, @function
	.globl entry_sysenter_start
asm_sysenter_syscall:
entry_sysenter_start:
	/*
	 * Page-table isolation: switch to the kernel root.  This system never
	 * selects that mitigation (it keeps no user page tables of its own),
	 * so the jump always skips the switch.
	 */
	pushfl
	pushl	%eax
	jmp	.Lsysenter_cr3_done
	movl	%cr3, %eax
	andl	$~PTI_USER_CR3_BIT, %eax
	movl	%eax, %cr3
.Lsysenter_cr3_done:
	popl	%eax
	popfl
	/* The task's kernel stack: the TSS ring-1 field. */
	movl	cpu_tss_rw + TSS_sp1, %esp

	/* A processor frame as the gate would push it; prepare fills sp and ip. */
	pushl	$__USER_DS		/* ss */
	pushl	$0			/* sp */
	pushfl				/* flags */
	pushl	$__USER_CS		/* cs */
	pushl	$0			/* ip */
	pushl	%eax			/* orig_ax */
	pushl	%gs
	BUILD_FRAME ax=$-ENOSYS

	/*
	 * NT, AC or TF set by the user must not stay live in the kernel: load
	 * EFLAGS with only the reserved bit; the frame keeps the user's values.
	 * A single-step trap taken before this point is ignored by the debug
	 * trap (entry_sysenter_start .. entry_sysenter_end).
	 */
	testl	$(X86_EFLAGS_NT | X86_EFLAGS_AC | X86_EFLAGS_TF), PT_FLAGS(%esp)
	jz	.Lsysenter_flags_ok
	pushl	$2
	popfl
.Lsysenter_flags_ok:
	.globl entry_sysenter_end
entry_sysenter_end:
	ENCODE_FRAME_POINTER
	movw	$0, PT_GS + 2(%esp)
	LOAD_KERNEL_GS %eax
	movl	%esp, %eax
	pushl	%eax
	call	sysenter_syscall_prepare
	addl	$4, %esp
	testb	%al, %al
	jz	ret_from_exception	/* the IRET exit */

	/*
	 * SYSEXIT.  EFLAGS (with IF clear) and EAX go to the top of the entry
	 * stack, two words below the ring-0 stack top; EDX = ip, ECX = sp.
	 */
	movl	cpu_tss_rw + TSS_sp0, %eax
	subl	$8, %eax
	movl	PT_FLAGS(%esp), %ecx
	andl	$~X86_EFLAGS_IF_MASK, %ecx
	movl	%ecx, (%eax)
	movl	PT_AX(%esp), %ecx
	movl	%ecx, 4(%eax)
	movl	PT_IP(%esp), %edx
	movl	PT_SP(%esp), %ecx
	/* A selector the processor refuses becomes 0 (slot cleared, load retried). */
.Lsysexit_fs:
	movw	PT_FS(%esp), %fs
.Lsysexit_gs:
	movw	PT_GS(%esp), %gs
	popl	%ebx
	addl	$8, %esp		/* cx and dx carry sp and ip */
	popl	%esi
	popl	%edi
	popl	%ebp
	movl	%eax, %esp		/* the entry stack */
	SWITCH_TO_USER_CR3 %eax
	popfl
	popl	%eax
	/* SYSEXIT runs in the interrupt shadow of STI. */
	sti
	sysexit

	.pushsection .fixup, "ax"
.Lsysexit_fix_fs:
	movl	$0, PT_FS(%esp)
	jmp	.Lsysexit_fs
.Lsysexit_fix_gs:
	movl	$0, PT_GS(%esp)
	jmp	.Lsysexit_gs
	.popsection
	ENTRY_EXTABLE(.Lsysexit_fs, .Lsysexit_fix_fs)
	ENTRY_EXTABLE(.Lsysexit_gs, .Lsysexit_fix_gs)
	.size asm_sysenter_syscall, . - asm_sysenter_syscall
