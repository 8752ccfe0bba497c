/*
 * The stack switch between two tasks and the first code of a new task.
 */
#include "nolvo/x86/ptrace.h"
#include "nolvo/x86/switch_to.h"

	.section .sched.text, "ax"

/*
 * struct task_struct *x86_task_stack_switch(prev, next)
 *
 * Leaves the inactive frame (EFLAGS, ESI, EDI, EBX, EBP and the return
 * address, lowest first) on prev's stack and records its address in prev,
 * then takes next's saved frame apart the same way.  x86_switch_to runs on
 * next's stack and its result (prev) is returned to next's caller, which is
 * x86_ret_from_fork for a task that never ran.
 */
	.balign 16
	.globl x86_task_stack_switch
	.type x86_task_stack_switch, @function
x86_task_stack_switch:
	movl	4(%esp), %eax			/* prev */
	movl	8(%esp), %edx			/* next */
	pushl	%ebp
	pushl	%ebx
	pushl	%edi
	pushl	%esi
	pushfl
	movl	%esp, TASK_SWITCH_SP_OFFSET(%eax)
	movl	TASK_SWITCH_SP_OFFSET(%edx), %esp
	movl	TASK_CANARY_OFFSET(%edx), %ebx
	movl	%ebx, stack_canary_area + STACK_CANARY_OFFSET
	popfl
	popl	%esi
	popl	%edi
	popl	%ebx
	popl	%ebp
	pushl	%edx
	pushl	%eax
	call	x86_switch_to
	addl	$8, %esp
	ret
	.size x86_task_stack_switch, . - x86_task_stack_switch

/*
 * First code of a new task, entered from the stack switch with EAX = the
 * task that ran before, EBX = the kernel-thread function (0 for a user
 * task), EDI = its argument and the stack pointer at the task's saved_regs.
 */
	.text
	.balign 16
	.globl x86_ret_from_fork
	.type x86_ret_from_fork, @function
x86_ret_from_fork:
	pushl	%eax
	call	x86_schedule_tail_call
	addl	$4, %esp
	testl	%ebx, %ebx
	jz	1f
	/* A kernel thread: run its function. */
	pushl	%edi
	call	*%ebx
	addl	$4, %esp
	/* It returns only after executing a program (or to end the task). */
	movl	%esp, %edx
	pushl	%eax
	pushl	%edx
	call	x86_kernel_thread_return
	addl	$8, %esp
1:
	movl	%esp, %eax
	pushl	%eax
	call	x86_fork_return_work
	addl	$4, %esp
	jmp	ret_from_exception
	.size x86_ret_from_fork, . - x86_ret_from_fork
