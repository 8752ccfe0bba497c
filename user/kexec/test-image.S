/*
 * A small image for the kexec tests, started by the relocation code with
 * paging off at the address it was loaded to.  Position independent:
 *
 *   offset 0   enter a kernel: %esi = the word at offset 8 (its boot
 *              block), then jump to the word at offset 12 (its entry);
 *   offset 16  report on COM1 that the image runs, with the text the
 *              loader put at offset 64, then reset the machine.
 */
	.code32
	.text
	.globl _start
_start:
	jmp	enter_kernel

	.org	8
block_address:
	.long	0
kernel_entry:
	.long	0

	.org	16
report:
	call	1f
1:	popl	%ebx
	leal	(message - 1b)(%ebx), %esi
2:	movb	(%esi), %ah
	testb	%ah, %ah
	jz	4f
	movw	$0x3fd, %dx
3:	inb	%dx, %al
	testb	$0x20, %al
	jz	3b
	movw	$0x3f8, %dx
	movb	%ah, %al
	outb	%al, %dx
	incl	%esi
	jmp	2b
	/* An empty interrupt table makes the next exception a triple fault. */
4:	lidt	(empty_idt - 1b)(%ebx)
	int3
5:	hlt
	jmp	5b

enter_kernel:
	call	1f
1:	popl	%ebx
	movl	(block_address - 1b)(%ebx), %esi
	movl	(kernel_entry - 1b)(%ebx), %eax
	xorl	%ebp, %ebp
	jmp	*%eax

	.balign	8
empty_idt:
	.word	0
	.long	0

	.org	256
message:
	.space	256
