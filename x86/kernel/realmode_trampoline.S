/*
 * The real-mode trampoline.  Start-up copies it to a page of its own below
 * 1 MiB and fills its header; it is entered only at that copy.
 *
 * Its restart routine is jumped to at its physical address, with paging on
 * and the boot page directory loaded (which maps low memory one to one),
 * interrupts off, %eax holding the restart type and %edx the routine's own
 * address:
 *
 *   1. paging off, CR3 and CR4 cleared;
 *   2. the trampoline's own descriptor tables loaded: a 16-bit code
 *      segment based at the trampoline, a 16-bit data segment, and the
 *      real-mode interrupt vector table at 0;
 *   3. a far jump into the 16-bit code segment, the data segments loaded
 *      with 64 KiB limits, protection off;
 *   4. a real-mode far jump to the trampoline's own segment;
 *   5. type 0: the jump to the BIOS reset vector 0xf000:0xfff0, as a PC's
 *      reset does; any other type stops the processor.
 *
 * The routine uses no memory outside its page and needs no stack until it
 * is in real mode.
 */

#define RM_CODE16	0x08
#define RM_DATA16	0x10
/* CR0 bits kept in real mode: the extension type only. */
#define CR0_REAL_KEEP	0x00000010

	.section .rodata.realmode_trampoline, "a"
	.balign 16
	.globl realmode_trampoline_start, realmode_trampoline_end
realmode_trampoline_start:

/* The header: the restart routine's offset, made its physical address by start-up. */
rm_header:
	.long	rm_restart - realmode_trampoline_start

	.balign 4
	.word	0
rm_gdt_desc:
	.word	rm_gdt_end - rm_gdt - 1
	.long	0				/* the table's physical address */

	.balign 4
	.word	0
rm_idt_desc:
	.word	0x3ff
	.long	0

	.balign 4
rm_farptr:
	.word	rm_real - realmode_trampoline_start
	.word	0				/* the trampoline's segment */

	.balign 8
rm_gdt:
	.quad	0
	/* RM_CODE16: base filled in, limit 0xffff, present, execute/read, 16-bit */
	.word	0xffff, 0
	.byte	0, 0x9b, 0x00, 0
	/* RM_DATA16: base 0, limit 0xffff, present, read/write, 16-bit */
	.word	0xffff, 0
	.byte	0, 0x93, 0x00, 0
rm_gdt_end:

#define RM(x)	((x) - realmode_trampoline_start)

	.code32
	.balign 16
rm_restart:
	cli
	movl	%eax, %esi			/* the restart type */
	leal	-RM(rm_restart)(%edx), %ebx	/* the trampoline's base */

	/* 1. Paging off: this code runs where the boot directory maps it one to one. */
	movl	%cr0, %ecx
	andl	$0x7fffffff, %ecx
	movl	%ecx, %cr0
	jmp	1f
1:	xorl	%ecx, %ecx
	movl	%ecx, %cr3
	movl	%ecx, %cr4

	/* 2. The descriptors' bases, then the tables. */
	leal	RM(rm_gdt)(%ebx), %ecx
	movl	%ecx, RM(rm_gdt_desc) + 2(%ebx)
	movl	%ebx, %ecx
	movw	%cx, RM(rm_gdt) + RM_CODE16 + 2(%ebx)
	shrl	$16, %ecx
	movb	%cl, RM(rm_gdt) + RM_CODE16 + 4(%ebx)
	movl	%ebx, %ecx
	shrl	$4, %ecx
	movw	%cx, RM(rm_farptr) + 2(%ebx)
	lgdtl	RM(rm_gdt_desc)(%ebx)
	lidtl	RM(rm_idt_desc)(%ebx)

	/* 3. Into the 16-bit code segment, whose base is the trampoline's. */
	ljmpl	$RM_CODE16, $RM(rm_pm16)

	.code16
rm_pm16:
	movw	$RM_DATA16, %cx
	movw	%cx, %ds
	movw	%cx, %es
	movw	%cx, %fs
	movw	%cx, %gs
	movw	%cx, %ss
	movl	%cr0, %ecx
	andl	$CR0_REAL_KEEP, %ecx		/* protection off */
	movl	%ecx, %cr0

	/* 4. A real-mode far jump to the trampoline's segment. */
	ljmpw	*%cs:RM(rm_farptr)

rm_real:
	movw	%cs, %cx
	movw	%cx, %ds
	movw	%cx, %es
	movw	%cx, %fs
	movw	%cx, %gs
	movw	%cx, %ss
	movw	$0x1000, %sp			/* the top of the trampoline's page */

	/* 5. Type 0: the BIOS reset. */
	testl	%esi, %esi
	jnz	2f
	ljmpw	$0xf000, $0xfff0
2:	cli
	hlt
	jmp	2b

	.balign 4
realmode_trampoline_end:
