/*
 * Software population count, called in place of the POPCNT instruction.
 *
 * The call site is a five-byte call that code patching may replace with the
 * four-byte "popcnt %eax, %eax", so the routines take their operand in %eax
 * (%edx:%eax for the 64-bit form), return the count in %eax and leave every
 * other register as they found it (the flags excepted, as POPCNT changes
 * them too).
 */

	.text

/* %eax = number of set bits of %eax */
	.globl	__sw_hweight32
	.type	__sw_hweight32, @function
	.p2align 4
__sw_hweight32:
	pushl	%edx
	/* Bit pairs: w - ((w >> 1) & 0x55555555) */
	movl	%eax, %edx
	shrl	$1, %edx
	andl	$0x55555555, %edx
	subl	%edx, %eax
	/* Nibbles: (w & 0x33333333) + ((w >> 2) & 0x33333333) */
	movl	%eax, %edx
	shrl	$2, %eax
	andl	$0x33333333, %edx
	andl	$0x33333333, %eax
	addl	%edx, %eax
	/* Bytes: (w + (w >> 4)) & 0x0f0f0f0f */
	movl	%eax, %edx
	shrl	$4, %edx
	addl	%edx, %eax
	andl	$0x0f0f0f0f, %eax
	/* Sum of the four byte counts lands in the top byte. */
	imull	$0x01010101, %eax, %eax
	shrl	$24, %eax
	popl	%edx
	ret
	.size	__sw_hweight32, . - __sw_hweight32

/* %eax = number of set bits of %edx:%eax */
	.globl	__sw_hweight64
	.type	__sw_hweight64, @function
	.p2align 4
__sw_hweight64:
	pushl	%ecx
	call	__sw_hweight32		/* low half; %edx is kept */
	movl	%eax, %ecx
	movl	%edx, %eax
	call	__sw_hweight32		/* high half */
	addl	%ecx, %eax
	popl	%ecx
	ret
	.size	__sw_hweight64, . - __sw_hweight64
