/*
 * The delay loop: counts a 64-bit number of iterations down to zero.
 *
 * The loop's first instruction is aligned to 16 bytes and entered through
 * two jumps to 16-byte-aligned targets, so the time per iteration does not
 * depend on where the caller stands in the instruction stream (the
 * calibration measured this very loop).
 */

	.text

/* void delay_busy_loop(u64 loops) */
	.globl	delay_busy_loop
	.type	delay_busy_loop, @function
	.p2align 4
delay_busy_loop:
	movl	4(%esp), %eax		/* low half */
	movl	8(%esp), %edx		/* high half */
	testl	%eax, %eax
	jnz	0f
	testl	%edx, %edx
	jz	3f			/* a count of 0 returns at once */
	decl	%edx			/* low half 0: the inner loop runs 2^32 times */
0:	jmp	1f
	.p2align 4
1:	jmp	2f
	.p2align 4
2:	decl	%eax
	jnz	2b
	testl	%edx, %edx
	jz	3f
	decl	%edx
	jmp	2b			/* %eax is 0: another 2^32 iterations */
3:	ret
	.size	delay_busy_loop, . - delay_busy_loop
