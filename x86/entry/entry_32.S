/*
 * Exception entry: the per-vector stubs, the common exception path and its
 * exits, the double-fault task entry, the stubs of the external vectors
 * from 0x20 up and of the local APIC's vectors.  The frame builder and the
 * exit pieces are in calling.h.
 */
#include "calling.h"
#include "nolvo/x86/idt.h"

	.text

/*
 * One 16-byte stub per exception: clear the direction flag, push 0 where
 * the processor pushes no error code, push the handler and enter the
 * common path.
 */
.macro TRAP_STUB name, handler, has_error_code=0
	.balign 16, 0xcc
	.globl \name
	.type \name, @function
\name:
	cld
	.if \has_error_code == 0
	pushl	$0
	.endif
	pushl	$\handler
	jmp	handle_exception
	.size \name, . - \name
.endm

	TRAP_STUB asm_trap_divide_error, trap_divide_error
	TRAP_STUB asm_trap_debug, trap_debug
	TRAP_STUB asm_nmi, nmi_entry_body
	TRAP_STUB asm_trap_int3, trap_int3
	TRAP_STUB asm_trap_overflow, trap_overflow
	TRAP_STUB asm_trap_bounds, trap_bounds
	TRAP_STUB asm_trap_invalid_opcode, trap_invalid_opcode
	TRAP_STUB asm_trap_device_not_available, trap_device_not_available
	TRAP_STUB asm_trap_coproc_segment_overrun, trap_coproc_segment_overrun
	TRAP_STUB asm_trap_invalid_tss, trap_invalid_tss, 1
	TRAP_STUB asm_trap_segment_not_present, trap_segment_not_present, 1
	TRAP_STUB asm_trap_stack_segment, trap_stack_segment, 1
	TRAP_STUB asm_trap_general_protection, trap_general_protection, 1
	TRAP_STUB asm_x86_page_fault_handler, x86_page_fault_handler, 1
	TRAP_STUB asm_trap_spurious_interrupt_bug, trap_spurious_interrupt_bug
	TRAP_STUB asm_trap_coprocessor_error, trap_coprocessor_error
	TRAP_STUB asm_trap_alignment_check, trap_alignment_check, 1
	TRAP_STUB asm_trap_simd_error, trap_simd_error
	/* Reached only through the exception-table entry of a faulting IRET. */
	TRAP_STUB asm_trap_iret_error, trap_iret_error

/*
 * The common exception path.  Stack: the handler (in the gs slot), the
 * error code (orig_ax) and the processor's frame.  The handler is called
 * as handler(frame, error_code) with orig_ax set to -1.
 */
	.balign 16
	.globl handle_exception
	.type handle_exception, @function
handle_exception:
	BUILD_FRAME
	SWITCH_TO_KERNEL_CR3 %ebx, %eax
	SWITCH_OFF_ENTRY_STACK %ebx
	ENCODE_FRAME_POINTER
	movl	PT_GS(%esp), %edi		/* the handler */
	xorl	%eax, %eax
	movw	%gs, %ax
	movl	%eax, PT_GS(%esp)
	LOAD_KERNEL_GS %eax
	movl	PT_ORIG_AX(%esp), %edx
	movl	$-1, PT_ORIG_AX(%esp)
	movl	%esp, %eax
	pushl	%edx
	pushl	%eax
	call	*%edi
	addl	$8, %esp
	/* fall through */

/* The common exit; the handler left interrupts disabled. */
	.globl ret_from_exception
ret_from_exception:
	movl	PT_CS(%esp), %eax
	andl	$3, %eax
	cmpl	$3, %eax
	jne	restore_all_kernel
	/* fall through */

/*
 * Return to user mode: the frame moves to the top of this CPU's entry
 * stack, the user root goes into CR3 (with page-table isolation), and the
 * registers are restored from there.  Also the IRET exit of the system-call
 * paths.
 */
	.globl restore_all_switch_stack
restore_all_switch_stack:
	movl	cpu_tss_rw + TSS_sp0, %edi
	testl	%edi, %edi
	jz	.Lrestore_user		/* no entry stack set up: stay here */
	subl	$PTREGS_SIZE, %edi
	movl	%esp, %esi
	movl	%edi, %eax
	movl	$(PTREGS_SIZE / 4), %ecx
	rep movsl
	movl	%eax, %esp
	SWITCH_TO_USER_CR3 %eax
.Lrestore_user:
	RESTORE_REGS
.Liret_user:
	iret
	ENTRY_EXTABLE(.Liret_user, asm_trap_iret_error)

/* Return to kernel mode. */
	.globl restore_all_kernel
restore_all_kernel:
	testl	$CS_FROM_ENTRY_STACK, PT_CS(%esp)
	jz	.Lkernel_on_task_stack
	/*
	 * The entry came from the entry stack: move the part of the task
	 * stack in use back below the entry-stack top and go on there.
	 */
	andl	$~CS_FROM_ENTRY_STACK, PT_CS(%esp)
	movl	cpu_tss_rw + TSS_sp1, %ecx
	subl	%esp, %ecx
	movl	cpu_tss_rw + TSS_sp0, %edi
	subl	%ecx, %edi
	movl	%esp, %esi
	movl	%edi, %eax
	shrl	$2, %ecx
	rep movsl
	movl	%eax, %esp
	testl	$CS_FROM_USER_CR3, PT_CS(%esp)
	jz	.Lkernel_on_task_stack
	andl	$~CS_FROM_USER_CR3, PT_CS(%esp)
	SWITCH_TO_USER_CR3 %eax
.Lkernel_on_task_stack:
	testl	$CS_FROM_KERNEL, PT_CS(%esp)
	jz	.Lrestore_kernel_plain
	/*
	 * The entry code built sp and ss itself.  Put EFLAGS, cs, ip and the
	 * saved EAX just below the frame's sp (on the interrupted stack, so a
	 * handler that changed sp is honoured), pop the rest, switch to that
	 * address, pop EAX and return.  The target's address travels in the
	 * orig_ax slot.
	 */
	movl	PT_SP(%esp), %eax
	subl	$16, %eax
	movl	PT_FLAGS(%esp), %ecx
	movl	%ecx, 12(%eax)
	movzwl	PT_CS(%esp), %ecx
	movl	%ecx, 8(%eax)
	movl	PT_IP(%esp), %ecx
	movl	%ecx, 4(%eax)
	movl	PT_AX(%esp), %ecx
	movl	%ecx, (%eax)
	movl	%eax, PT_ORIG_AX(%esp)
	popl	%ebx
	popl	%ecx
	popl	%edx
	popl	%esi
	popl	%edi
	popl	%ebp
	addl	$4, %esp		/* eax comes from the target */
	POP_SEGMENTS
	popl	%esp
	popl	%eax
.Liret_kernel:
	iret
	ENTRY_EXTABLE(.Liret_kernel, asm_trap_iret_error)
.Lrestore_kernel_plain:
	RESTORE_REGS
.Liret_kernel_plain:
	iret
	ENTRY_EXTABLE(.Liret_kernel_plain, asm_trap_iret_error)
	.size handle_exception, . - handle_exception

/*
 * The double-fault task, entered by a hardware task switch through the
 * task gate of vector 8, on the double-fault stack.
 */
	.balign 16
	.globl asm_double_fault_task
	.type asm_double_fault_task, @function
asm_double_fault_task:
	clts
	pushl	$2
	popfl
	call	doublefault_shim
1:	hlt
	jmp	1b
	.size asm_double_fault_task, . - asm_double_fault_task

/*
 * External vectors 0x20-0xff: one 8-byte stub each, the stub of vector v at
 * irq_entries_start + 8 * (v - 0x20).  Each pushes the vector as a
 * sign-extended byte (vectors 0x80-0xff appear as negative words) into
 * the orig_ax slot and enters the common interrupt path (vectors below
 * 0xec) or the spurious-vector path (0xec-0xff).  Both go through the
 * common exception path, which calls the handler as handler(frame, vector)
 * with orig_ax set to -1, and leave through its exit.
 */
	.balign 8
	.globl irq_entries_start
	.globl unknown_vector_stubs
irq_entries_start:
unknown_vector_stubs:
	vector = FIRST_EXTERNAL_VECTOR
	.rept IDT_ENTRIES - FIRST_EXTERNAL_VECTOR
	.balign 8, 0xcc
	.if vector < 0x80
	pushl	$vector
	.else
	pushl	$(vector - 0x100)
	.endif
	.if vector < FIRST_SYSTEM_VECTOR
	jmp	irq_common_entry
	.else
	jmp	spurious_common_entry
	.endif
	vector = vector + 1
	.endr
	.balign 8, 0xcc
	.size irq_entries_start, . - irq_entries_start

irq_common_entry:
	cld
	pushl	$__common_interrupt
	jmp	handle_exception

spurious_common_entry:
	cld
	pushl	$spurious_vector_interrupt
	jmp	handle_exception

/* The local APIC's system vectors: each pushes its vector like the stubs. */
.macro SYSVEC_STUB name, handler, vector
	.balign 16, 0xcc
	.globl \name
	.type \name, @function
\name:
	cld
	pushl	$(\vector - 0x100)
	pushl	$\handler
	jmp	handle_exception
	.size \name, . - \name
.endm

	SYSVEC_STUB asm_sysvec_apic_timer_interrupt, sysvec_apic_timer_interrupt, 0xec
	SYSVEC_STUB asm_sysvec_kvm_posted_intr_nested_ipi, sysvec_kvm_posted_intr_nested_ipi, 0xf0
	SYSVEC_STUB asm_sysvec_kvm_posted_intr_wakeup_ipi, sysvec_kvm_posted_intr_wakeup_ipi, 0xf1
	SYSVEC_STUB asm_sysvec_kvm_posted_intr_ipi, sysvec_kvm_posted_intr_ipi, 0xf2
	SYSVEC_STUB asm_sysvec_irq_work, sysvec_irq_work, 0xf6
	SYSVEC_STUB asm_sysvec_x86_platform_ipi, sysvec_x86_platform_ipi, 0xf7
	SYSVEC_STUB asm_sysvec_error_interrupt, sysvec_error_interrupt, 0xfe
	SYSVEC_STUB asm_sysvec_spurious_apic_interrupt, sysvec_spurious_apic_interrupt, 0xff
