/* Stand-in boot loader entry: a multiboot image that QEMU's -kernel loads. */
#include "multiboot.h"

	.section .multiboot, "a"
	.balign 4
	.long	MULTIBOOT_HEADER_MAGIC
	.long	MULTIBOOT_PAGE_ALIGN | MULTIBOOT_MEMORY_INFO
	.long	-(MULTIBOOT_HEADER_MAGIC + (MULTIBOOT_PAGE_ALIGN | MULTIBOOT_MEMORY_INFO))

	.text
	.globl loader_entry
loader_entry:
	cli
	cld
	movl	$loader_stack_top, %esp
	pushl	%ebx			/* multiboot information */
	pushl	%eax			/* boot loader magic */
	call	loader_main
1:	hlt
	jmp	1b

	/* enter_kernel(entry, block): jump with %esi = block. */
	.globl enter_kernel
enter_kernel:
	movl	4(%esp), %eax
	movl	8(%esp), %esi
	xorl	%ebp, %ebp
	jmp	*%eax

	.bss
	.balign 16
	.space	16384
loader_stack_top:
