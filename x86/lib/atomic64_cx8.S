/*
 * 64-bit atomic operations built on CMPXCHG8B.
 *
 * The register convention is described in <nolvo/atomic64.h>: %esi holds the
 * address of the value; operands and results travel in %ecx:%ebx and
 * %edx:%eax.  Every routine saves the registers it uses beyond its results.
 * One processor: CMPXCHG8B needs no bus-lock prefix to be atomic against
 * interrupts.
 */

	.text

#define BEGIN(name)		\
	.globl name;		\
	.type name, @function;	\
	.p2align 4;		\
name:

#define END(name)		\
	.size name, . - name

/*
 * Load the value into %edx:%eax without changing memory: compare value and
 * replacement value are the same (%ecx:%ebx), so the exchange either stores
 * what is already there or fails and loads the current value.
 */
.macro read64
	movl	%ebx, %eax
	movl	%ecx, %edx
	cmpxchg8b (%esi)
.endm

/* %edx:%eax = *%esi */
BEGIN(atomic64_read_cx8)
	read64
	ret
END(atomic64_read_cx8)

/* *%esi = %ecx:%ebx; destroys %eax, %edx */
BEGIN(atomic64_set_cx8)
	/* A first guess at the compare value; a failure loads the real one. */
	movl	(%esi), %eax
	movl	4(%esi), %edx
1:	cmpxchg8b (%esi)
	jne	1b
	ret
END(atomic64_set_cx8)

/* %edx:%eax = old *%esi; *%esi = %ecx:%ebx */
BEGIN(atomic64_xchg_cx8)
	movl	(%esi), %eax
	movl	4(%esi), %edx
1:	cmpxchg8b (%esi)
	jne	1b
	ret
END(atomic64_xchg_cx8)

/*
 * Add (or subtract) %edx:%eax to *%esi and return the new value in
 * %edx:%eax.  The operand is kept in %ebp:%edi while the new value is
 * formed in %ecx:%ebx.
 */
.macro addsub_return insn_lo, insn_hi
	pushl	%ebp
	pushl	%ebx
	pushl	%ecx
	pushl	%edi
	movl	%eax, %edi
	movl	%edx, %ebp
	read64
1:	movl	%eax, %ebx
	movl	%edx, %ecx
	\insn_lo %edi, %ebx
	\insn_hi %ebp, %ecx
	cmpxchg8b (%esi)
	jne	1b
	movl	%ebx, %eax
	movl	%ecx, %edx
	popl	%edi
	popl	%ecx
	popl	%ebx
	popl	%ebp
	ret
.endm

BEGIN(atomic64_add_return_cx8)
	addsub_return addl, adcl
END(atomic64_add_return_cx8)

BEGIN(atomic64_sub_return_cx8)
	addsub_return subl, sbbl
END(atomic64_sub_return_cx8)

/* %edx:%eax = ++*%esi */
BEGIN(atomic64_inc_return_cx8)
	movl	$1, %eax
	xorl	%edx, %edx
	jmp	atomic64_add_return_cx8
END(atomic64_inc_return_cx8)

/* %edx:%eax = --*%esi */
BEGIN(atomic64_dec_return_cx8)
	movl	$1, %eax
	xorl	%edx, %edx
	jmp	atomic64_sub_return_cx8
END(atomic64_dec_return_cx8)

/*
 * %edx:%eax = *%esi - 1, stored only when the value was above 0.  The test
 * is the signed comparison of the whole 64-bit subtraction (SF != OF after
 * the borrow chain), so the most negative value is not turned into the most
 * positive one; for that value the result saturates at the most negative
 * value instead of wrapping, so a negative result always means "not stored".
 */
BEGIN(atomic64_dec_if_positive_cx8)
	pushl	%ebx
	pushl	%ecx
	read64
1:	movl	%eax, %ebx
	movl	%edx, %ecx
	subl	$1, %ebx
	sbbl	$0, %ecx
	jl	2f
	cmpxchg8b (%esi)
	jne	1b
	jmp	3f
2:	jno	3f
	movl	$0x80000000, %ecx
	xorl	%ebx, %ebx
3:	movl	%ebx, %eax
	movl	%ecx, %edx
	popl	%ecx
	popl	%ebx
	ret
END(atomic64_dec_if_positive_cx8)

/*
 * Add %edx:%eax to *%esi unless it equals %ecx:%ebx.  %eax = 1 when added,
 * 0 when not; destroys %edx.
 */
BEGIN(atomic64_add_unless_cx8)
	pushl	%ebp
	pushl	%ebx			/* 8(%esp): forbidden, low half */
	pushl	%ecx			/* 4(%esp): forbidden, high half */
	pushl	%edi
	movl	%eax, %edi
	movl	%edx, %ebp
	read64
1:	cmpl	8(%esp), %eax
	jne	2f
	cmpl	4(%esp), %edx
	je	3f
2:	movl	%eax, %ebx
	movl	%edx, %ecx
	addl	%edi, %ebx
	adcl	%ebp, %ecx
	cmpxchg8b (%esi)
	jne	1b
	movl	$1, %eax
	jmp	4f
3:	xorl	%eax, %eax
4:	popl	%edi
	popl	%ecx
	popl	%ebx
	popl	%ebp
	ret
END(atomic64_add_unless_cx8)

/* Increment *%esi unless it is 0.  %eax = 1 when incremented; destroys %edx. */
BEGIN(atomic64_inc_not_zero_cx8)
	pushl	%ebx
	pushl	%ecx
	read64
1:	movl	%eax, %ebx
	orl	%edx, %ebx
	jz	2f
	movl	%eax, %ebx
	movl	%edx, %ecx
	addl	$1, %ebx
	adcl	$0, %ecx
	cmpxchg8b (%esi)
	jne	1b
	movl	$1, %eax
	jmp	3f
2:	xorl	%eax, %eax
3:	popl	%ecx
	popl	%ebx
	ret
END(atomic64_inc_not_zero_cx8)
