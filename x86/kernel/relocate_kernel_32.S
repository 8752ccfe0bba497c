/*
 * The relocation code of a kexec jump.  It is copied into the image's
 * control page and called there, at the page's kernel address, as
 *
 *   relocate_kernel(list head, page list, start address, has PAE, jump back)
 *
 * where the page list holds the control page's physical and kernel
 * addresses, the physical address of the image's page directory (which
 * maps the control page at both addresses) and that of the swap page.
 * The code is position independent and touches nothing outside the
 * control page, the page directory and the pages it moves: it switches to
 * the image's page directory, continues at the identity-mapped copy,
 * turns paging off, exchanges every source page with its destination and
 * returns into the new kernel's start address with the registers cleared.
 *
 * With "jump back" set it calls the start address instead, on a stack at
 * the top of the swap page.  When the image returns, the word it left on
 * top of the stack is its re-entry address; the pages are exchanged back,
 * paging and the saved CR4, CR3, CR0 and stack are restored, and the call
 * returns the re-entry address to the kernel.
 */

#define CP_SAVED_ESP	0x800
#define CP_SAVED_CR0	0x804
#define CP_SAVED_CR3	0x808
#define CP_SAVED_CR4	0x80c
#define CP_VA_CONTROL	0x810
#define CP_PA_PGD	0x814
#define CP_PA_SWAP	0x818
#define CP_LIST_HEAD	0x81c

#define PL_PA_CONTROL	0
#define PL_VA_CONTROL	4
#define PL_PA_PGD	8
#define PL_PA_SWAP	12

#define IND_DESTINATION	0x1
#define IND_INDIRECTION	0x2
#define IND_DONE	0x4
#define IND_SOURCE	0x8

/* CR0 bits kept with paging off: PG, AM, WP, TS and EM cleared. */
#define CR0_KEEP	0x7ffafff3

	.text
	.code32
	.balign 16
	.globl relocate_kernel
relocate_kernel:
	pushl	%ebx
	pushl	%esi
	pushl	%edi
	pushl	%ebp
	pushfl
	/* The arguments, above the five saved words and the return address. */
	movl	28(%esp), %ebp			/* page list */
	movl	PL_VA_CONTROL(%ebp), %edi
	movl	%esp, CP_SAVED_ESP(%edi)
	movl	%cr0, %eax
	movl	%eax, CP_SAVED_CR0(%edi)
	movl	%cr3, %eax
	movl	%eax, CP_SAVED_CR3(%edi)
	movl	%cr4, %eax
	movl	%eax, CP_SAVED_CR4(%edi)

	pushl	$0
	popfl

	movl	%edi, CP_VA_CONTROL(%edi)
	movl	PL_PA_PGD(%ebp), %eax
	movl	%eax, CP_PA_PGD(%edi)
	movl	PL_PA_SWAP(%ebp), %eax
	movl	%eax, CP_PA_SWAP(%edi)
	movl	24(%esp), %ebx			/* list head */
	movl	%ebx, CP_LIST_HEAD(%edi)

	/* Everything the rest needs goes into registers: the kernel stack is
	 * not mapped by the image's page directory. */
	movl	32(%esp), %edx			/* start address */
	movl	36(%esp), %ecx			/* has PAE */
	movl	40(%esp), %esi			/* jump back */
	movl	PL_PA_PGD(%ebp), %eax
	movl	PL_PA_CONTROL(%ebp), %edi
	movl	PL_PA_SWAP(%ebp), %ebp

	movl	%eax, %cr3
	leal	4096(%edi), %esp
	leal	(identity_mapped - relocate_kernel)(%edi), %eax
	jmp	*%eax

identity_mapped:
	pushl	$0
	pushl	%edx				/* where the final return goes */

	movl	%cr0, %eax
	andl	$CR0_KEEP, %eax
	orl	$1, %eax
	movl	%eax, %cr0
	jmp	1f
1:
	testl	%ecx, %ecx
	jz	1f
	xorl	%eax, %eax
	movl	%eax, %cr4
1:
	xorl	%eax, %eax
	movl	%eax, %cr3

	pushl	%esi
	call	swap_pages
	popl	%esi

	xorl	%eax, %eax
	movl	%eax, %cr3

	testl	%esi, %esi
	jnz	jump_back

	xorl	%ebx, %ebx
	xorl	%ecx, %ecx
	xorl	%edx, %edx
	xorl	%esi, %esi
	xorl	%edi, %edi
	xorl	%ebp, %ebp
	ret

jump_back:
	popl	%edx				/* start address */
	leal	4096(%ebp), %esp
	call	*%edx
	/* The image's re-entry address; the rest from the control page. */
	movl	0(%esp), %ebp
	call	1f
1:	popl	%ebx
	subl	$(1b - relocate_kernel), %ebx
	leal	4096(%ebx), %esp
	pushl	%ebp
	pushl	%ebx
	movl	CP_PA_SWAP(%ebx), %ebp
	movl	CP_LIST_HEAD(%ebx), %ebx
	call	swap_pages
	popl	%ebx
	popl	%ebp

	movl	CP_PA_PGD(%ebx), %eax
	movl	%eax, %cr3
	movl	%cr0, %eax
	orl	$0x80000000, %eax
	movl	%eax, %cr0
	jmp	1f
1:
	movl	CP_VA_CONTROL(%ebx), %edi
	leal	(virtual_mapped - relocate_kernel)(%edi), %eax
	jmp	*%eax

virtual_mapped:
	movl	CP_SAVED_CR4(%edi), %eax
	movl	%eax, %cr4
	movl	CP_SAVED_CR3(%edi), %eax
	movl	%eax, %cr3
	movl	CP_SAVED_CR0(%edi), %eax
	movl	%eax, %cr0
	movl	CP_SAVED_ESP(%edi), %esp
	movl	%ebp, %eax
	popfl
	popl	%ebp
	popl	%edi
	popl	%esi
	popl	%ebx
	ret

	/*
	 * Walk the list from the entry in %ebx, with the swap page at %ebp:
	 * %ecx the entry, %ebx the next list word, %edx the current
	 * destination.  Each source page is exchanged with its destination
	 * through the swap page.  Keeps %ebp.
	 */
swap_pages:
	movl	%ebx, %ecx
	xorl	%ebx, %ebx
	xorl	%edx, %edx
	jmp	2f
0:
	movl	(%ebx), %ecx
	addl	$4, %ebx
2:
	testl	$IND_DESTINATION, %ecx
	jz	3f
	movl	%ecx, %edx
	andl	$0xfffff000, %edx
	jmp	0b
3:
	testl	$IND_INDIRECTION, %ecx
	jz	4f
	movl	%ecx, %ebx
	andl	$0xfffff000, %ebx
	jmp	0b
4:
	testl	$IND_DONE, %ecx
	jnz	9f
	testl	$IND_SOURCE, %ecx
	jz	0b
	movl	%ecx, %eax
	andl	$0xfffff000, %eax		/* source page */
	cld
	movl	%eax, %esi			/* source -> swap */
	movl	%ebp, %edi
	movl	$1024, %ecx
	rep movsl
	movl	%edx, %esi			/* destination -> source */
	movl	%eax, %edi
	movl	$1024, %ecx
	rep movsl
	movl	%ebp, %esi			/* swap -> destination */
	movl	%edx, %edi
	movl	$1024, %ecx
	rep movsl
	addl	$4096, %edx
	jmp	0b
9:
	ret
	.globl relocate_kernel_end
relocate_kernel_end:

