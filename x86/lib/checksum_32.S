/*
 * Internet checksum (RFC 1071) partial sums.
 *
 * The result is a 32-bit one's-complement sum, not folded to 16 bits: every
 * addition carries around through the carry flag, which the unrolled loops
 * keep chained across a whole iteration (LEA and DEC leave it alone).
 */
#include "nolvo/errno.h"
#include "nolvo/x86/extable.h"

	.text

/*
 * u32 csum_partial(const void *buff, int len, u32 sum)
 *
 * %esi buffer, %ecx bytes left, %eax sum, %ebx and %edx scratch.
 */
	.globl	csum_partial
	.type	csum_partial, @function
	.p2align 4
csum_partial:
	pushl	%esi
	pushl	%ebx
	movl	12(%esp), %esi
	movl	16(%esp), %ecx
	movl	20(%esp), %eax
	testl	%ecx, %ecx
	jle	.Lcp_out		/* nothing to add */

	/* An odd start: add the first byte, then sum the rest from the
	 * next (even) address with the sum rotated by one byte lane; the
	 * rotation is undone at the end. */
	testl	$1, %esi
	jz	1f
	movzbl	(%esi), %ebx
	addl	%ebx, %eax
	adcl	$0, %eax
	roll	$8, %eax
	incl	%esi
	decl	%ecx
1:
	/* At 2 mod 4: one 16-bit word to reach a 4-byte boundary. */
	testl	$2, %esi
	jz	2f
	cmpl	$2, %ecx
	jb	.Lcp_tail
	movzwl	(%esi), %ebx
	addw	%bx, %ax
	adcl	$0, %eax
	addl	$2, %esi
	subl	$2, %ecx
2:
	/* 32 bytes per iteration. */
	movl	%ecx, %edx
	shrl	$5, %edx
	jz	4f
	clc
3:	adcl	0(%esi), %eax
	adcl	4(%esi), %eax
	adcl	8(%esi), %eax
	adcl	12(%esi), %eax
	adcl	16(%esi), %eax
	adcl	20(%esi), %eax
	adcl	24(%esi), %eax
	adcl	28(%esi), %eax
	leal	32(%esi), %esi
	decl	%edx
	jnz	3b
	adcl	$0, %eax
4:
	/* The remaining whole 32-bit words. */
	movl	%ecx, %edx
	andl	$0x1c, %edx
	jz	.Lcp_tail
	shrl	$2, %edx
	clc
5:	adcl	(%esi), %eax
	leal	4(%esi), %esi
	decl	%edx
	jnz	5b
	adcl	$0, %eax

.Lcp_tail:
	/* 1 to 3 bytes.  Three bytes b0 b1 b2 add as (b0 | b1 << 8) << 16
	 * | b2, which is the same one's-complement sum as the word and the
	 * byte in their own lanes. */
	andl	$3, %ecx
	jz	.Lcp_rotate
	cmpl	$2, %ecx
	jb	7f
	movzwl	(%esi), %ebx
	je	6f
	shll	$16, %ebx
	movb	2(%esi), %bl
6:	addl	%ebx, %eax
	adcl	$0, %eax
	jmp	.Lcp_rotate
7:	movzbl	(%esi), %ebx
	addl	%ebx, %eax
	adcl	$0, %eax

.Lcp_rotate:
	/* Undo the byte-lane rotation of an odd start. */
	testl	$1, 12(%esp)
	jz	.Lcp_out
	roll	$8, %eax
.Lcp_out:
	popl	%ebx
	popl	%esi
	ret
	.size	csum_partial, . - csum_partial

/*
 * u32 csum_partial_copy_generic(const void *src, void *dst, int len)
 *
 * Copies and sums in one pass, the sum starting from all ones so that a
 * finished copy never sums to 0; 0 reports a faulting load or store.  Every
 * access may fault (the callers copy from and to user memory) and has an
 * exception-table entry of the user-access kind that leads to .Lcc_fault.
 *
 * %esi source, %edi destination, %ecx bytes left, %eax sum, %ebx and %edx
 * scratch.
 */

/* One access with its exception-table entry. */
#define CC(insn...)				\
	99: insn;				\
	EXTABLE_UACCESS(99b, .Lcc_fault)

	.globl	csum_partial_copy_generic
	.type	csum_partial_copy_generic, @function
	.p2align 4
csum_partial_copy_generic:
	pushl	%esi
	pushl	%edi
	pushl	%ebx
	movl	16(%esp), %esi
	movl	20(%esp), %edi
	movl	24(%esp), %ecx
	movl	$-1, %eax
	testl	%ecx, %ecx
	jle	.Lcc_out

	/* Destination at 2 mod 4: one 16-bit word first. */
	testl	$2, %edi
	jz	2f
	cmpl	$2, %ecx
	jb	.Lcc_tail
	CC(movzwl (%esi), %ebx)
	CC(movw %bx, (%edi))
	addw	%bx, %ax
	adcl	$0, %eax
	addl	$2, %esi
	addl	$2, %edi
	subl	$2, %ecx
2:
	/* 32 bytes per iteration; MOV, LEA and DEC keep the carry. */
	movl	%ecx, %edx
	shrl	$5, %edx
	jz	4f
	clc
3:
	.irp off, 0, 4, 8, 12, 16, 20, 24, 28
	CC(movl \off(%esi), %ebx)
	CC(movl %ebx, \off(%edi))
	adcl	%ebx, %eax
	.endr
	leal	32(%esi), %esi
	leal	32(%edi), %edi
	decl	%edx
	jnz	3b
	adcl	$0, %eax
4:
	/* The remaining whole 32-bit words. */
	movl	%ecx, %edx
	andl	$0x1c, %edx
	jz	.Lcc_tail
	shrl	$2, %edx
	clc
5:	CC(movl (%esi), %ebx)
	CC(movl %ebx, (%edi))
	adcl	%ebx, %eax
	leal	4(%esi), %esi
	leal	4(%edi), %edi
	decl	%edx
	jnz	5b
	adcl	$0, %eax

.Lcc_tail:
	/* 1 to 3 bytes, summed as in csum_partial. */
	andl	$3, %ecx
	jz	.Lcc_out
	cmpl	$2, %ecx
	jb	7f
	CC(movzwl (%esi), %ebx)
	CC(movw %bx, (%edi))
	cmpl	$2, %ecx
	je	6f
	CC(movb 2(%esi), %dl)
	CC(movb %dl, 2(%edi))
	shll	$16, %ebx
	movb	%dl, %bl
6:	addl	%ebx, %eax
	adcl	$0, %eax
	jmp	.Lcc_out
7:	CC(movzbl (%esi), %ebx)
	CC(movb %bl, (%edi))
	addl	%ebx, %eax
	adcl	$0, %eax

.Lcc_out:
	popl	%ebx
	popl	%edi
	popl	%esi
	ret

.Lcc_fault:
	xorl	%eax, %eax
	jmp	.Lcc_out
	.size	csum_partial_copy_generic, . - csum_partial_copy_generic
