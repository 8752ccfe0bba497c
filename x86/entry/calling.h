/*
 * The frame builder and the exits shared by every kernel entry: exceptions,
 * interrupts, NMIs and system calls.  The frame is a saved_regs (17 words,
 * include/nolvo/x86/ptrace.h) on the current task's kernel stack.
 *
 * An entry first pushes two words below the processor's frame: orig_ax
 * (the error code, the system-call number or -1) and the word of the gs
 * slot (the handler address for exceptions, or GS itself), then runs:
 *
 *	BUILD_FRAME			frame complete, DS/ES/FS loaded
 *	SWITCH_TO_KERNEL_CR3 %ebx, %eax	%ebx: CR3 as found (for the stack move)
 *	SWITCH_OFF_ENTRY_STACK %ebx	now on the task stack
 *	ENCODE_FRAME_POINTER
 *	and loads GS with the stack-protector selector.
 *
 * All general registers are saved by BUILD_FRAME, so the steps after it
 * use them freely.
 */
#include "nolvo/x86/extable.h"
#include "nolvo/x86/segment.h"
#include "nolvo/x86/ptrace.h"
#include "nolvo/x86/traps.h"
#include "nolvo/x86/tss.h"

#define PTREGS_SIZE (17 * 4)

/* An exception-table entry that resumes at the fixup address. */
#define ENTRY_EXTABLE(from, to) EXTABLE_DEFAULT(from, to)

/*
 * Complete the frame.  On entry the stack holds, from %esp up: the gs-slot
 * word, orig_ax, ip, cs, flags and, from user mode only, sp and ss.
 * \ax is what goes into the ax slot (%eax, or -38 for system calls).
 */
.macro BUILD_FRAME ax=%eax
	pushl	%fs
	pushl	$0			/* per-CPU selector: none on one CPU */
	popl	%fs
	/* Bits 16-31 of the cs slot carry entry flags: start clean. */
	andl	$0x0000ffff, 16(%esp)
	testl	$2, 16(%esp)
	jnz	.Lframe_from_user\@
	/*
	 * Kernel mode: the processor pushed no sp and ss.  Push them (sp is
	 * the address just above the processor's frame) and copy the six
	 * words below them, so the frame is complete; the originals stay
	 * behind as a gap between the frame and the interrupted stack.
	 */
	orl	$CS_FROM_KERNEL, 16(%esp)
	pushl	%ss
	pushl	%esp
	addl	$(7 * 4), (%esp)
	.rept 6
	pushl	(7 * 4)(%esp)
	.endr
.Lframe_from_user\@:
	pushl	%es
	pushl	%ds
	pushl	\ax
	pushl	%ebp
	pushl	%edi
	pushl	%esi
	pushl	%edx
	pushl	%ecx
	pushl	%ebx
	movl	$__USER_DS, %edx
	movl	%edx, %ds
	movl	%edx, %es
	/* A pushed selector may leave the upper half of its slot as it was. */
	movw	$0, PT_DS + 2(%esp)
	movw	$0, PT_ES + 2(%esp)
	movw	$0, PT_FS + 2(%esp)
	movw	$0, PT_SS + 2(%esp)
.endm

/*
 * Page-table isolation: the user root is the kernel root with bit 12 set.
 * This system never selects that mitigation (it keeps no user page tables
 * of its own), so the jump always skips the switch.  \found receives CR3 as
 * found (0 when skipped).
 */
.macro SWITCH_TO_KERNEL_CR3 found, scratch
	xorl	\found, \found
	jmp	.Lkernel_cr3_done\@
	movl	%cr3, \found
	testl	$PTI_USER_CR3_BIT, \found
	jz	.Lkernel_cr3_done\@
	movl	\found, \scratch
	andl	$~PTI_USER_CR3_BIT, \scratch
	movl	\scratch, %cr3
.Lkernel_cr3_done\@:
.endm

/* Leave for user mode with the user root (skipped like the entry side). */
.macro SWITCH_TO_USER_CR3 scratch
	jmp	.Luser_cr3_done\@
	movl	%cr3, \scratch
	orl	$PTI_USER_CR3_BIT, \scratch
	movl	\scratch, %cr3
.Luser_cr3_done\@:
.endm

/*
 * If the stack pointer lies on this CPU's entry stack (less than a page
 * below its top, the TSS ring-0 field), move to the task stack whose top is
 * the TSS ring-1 field.  From user mode the 68-byte frame moves; from
 * kernel mode everything from %esp to the entry-stack top moves, and the
 * cs slot records it (bit 31, and bit 30 when CR3 held the user root) so
 * that the exit moves it back.
 */
.macro SWITCH_OFF_ENTRY_STACK found_cr3
	movl	cpu_tss_rw + TSS_sp0, %ecx
	subl	%esp, %ecx
	cmpl	$ENTRY_STACK_SIZE, %ecx
	jae	.Lnot_on_entry_stack\@
	movl	PT_CS(%esp), %eax
	andl	$3, %eax
	cmpl	$3, %eax
	jne	.Lentry_stack_kernel\@
	movl	$PTREGS_SIZE, %ecx
	jmp	.Lentry_stack_copy\@
.Lentry_stack_kernel\@:
	orl	$CS_FROM_ENTRY_STACK, PT_CS(%esp)
	testl	$PTI_USER_CR3_BIT, \found_cr3
	jz	.Lentry_stack_copy\@
	orl	$CS_FROM_USER_CR3, PT_CS(%esp)
.Lentry_stack_copy\@:
	movl	cpu_tss_rw + TSS_sp1, %edi
	subl	%ecx, %edi
	movl	%esp, %esi
	movl	%edi, %eax
	shrl	$2, %ecx
	rep movsl
	movl	%eax, %esp
.Lnot_on_entry_stack\@:
.endm

/* The unwinder recognises an entry frame by a frame pointer with bit 31 clear. */
.macro ENCODE_FRAME_POINTER
	movl	%esp, %ebp
	andl	$0x7fffffff, %ebp
.endm

.macro LOAD_KERNEL_GS scratch
	movl	$__KERNEL_STACK_CANARY, \scratch
	movl	\scratch, %gs
.endm

/*
 * Pop DS, ES, FS and GS from the frame.  A selector the processor refuses
 * (a bad user value) is replaced by 0 in its slot and the pop retried, so
 * it becomes the null selector.
 */
.macro POP_SEGMENTS
.Lpop_ds\@:	popl	%ds
.Lpop_es\@:	popl	%es
.Lpop_fs\@:	popl	%fs
.Lpop_gs\@:	popl	%gs
	.pushsection .fixup, "ax"
.Lfix_ds\@:	movl	$0, (%esp)
	jmp	.Lpop_ds\@
.Lfix_es\@:	movl	$0, (%esp)
	jmp	.Lpop_es\@
.Lfix_fs\@:	movl	$0, (%esp)
	jmp	.Lpop_fs\@
.Lfix_gs\@:	movl	$0, (%esp)
	jmp	.Lpop_gs\@
	.popsection
	ENTRY_EXTABLE(.Lpop_ds\@, .Lfix_ds\@)
	ENTRY_EXTABLE(.Lpop_es\@, .Lfix_es\@)
	ENTRY_EXTABLE(.Lpop_fs\@, .Lfix_fs\@)
	ENTRY_EXTABLE(.Lpop_gs\@, .Lfix_gs\@)
.endm

/* Pop the frame up to and including orig_ax; the processor's frame remains. */
.macro RESTORE_REGS
	popl	%ebx
	popl	%ecx
	popl	%edx
	popl	%esi
	popl	%edi
	popl	%ebp
	popl	%eax
	POP_SEGMENTS
	addl	$4, %esp		/* orig_ax */
.endm
