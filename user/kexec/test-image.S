/*
 * A small image for the kexec tests, started by the relocation code with
 * paging off at the address it was loaded to.  Position independent:
 *
 *   offset 0   enter a kernel: %esi = the word at offset 8 (its boot
 *              block), then jump to the word at offset 12 (its entry);
 *   offset 16  report on COM1 that the image runs, with the text the
 *              loader put at offset 256, and whether the local APIC is in
 *              its boot mode, then reset the machine.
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
	call	print
	/* The local APIC's LINT1 delivering NMIs, unmasked, is its boot mode
	 * (a crash shutdown puts it back after quiescing the APIC). */
	movl	0xfee00360, %eax
	andl	$0x10700, %eax
	cmpl	$0x400, %eax
	jne	4f
	leal	(boot_mode - 1b)(%ebx), %esi
	call	print
	/* An empty interrupt table makes the next exception a triple fault. */
4:	lidt	(empty_idt - 1b)(%ebx)
	int3
5:	hlt
	jmp	5b

	/* Writes the string at %esi to COM1. */
print:
2:	movb	(%esi), %ah
	testb	%ah, %ah
	jz	6f
	movw	$0x3fd, %dx
3:	inb	%dx, %al
	testb	$0x20, %al
	jz	3b
	movw	$0x3f8, %dx
	movb	%ah, %al
	outb	%al, %dx
	incl	%esi
	jmp	2b
6:	ret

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

boot_mode:
	.asciz	"kexec test image: local APIC in its boot mode\r\n"

	.org	256
message:
	.space	256
