/*
 * 32-bit entry.  The boot loader jumps here, at physical 0x1000000, in
 * protected mode with paging and interrupts off and %esi pointing at the
 * boot parameter block.  Everything up to "paging on" runs at physical
 * addresses, so symbols are used through pa().
 */
#include "nolvo/x86/segment.h"
#include "nolvo/x86/processor.h"
#include "nolvo/bootparam.h"

#define pa(x) ((x) - __PAGE_OFFSET)

/* Map the image, its early-allocation area and this much beyond. */
#define EARLY_MAP_MARGIN 0x800000

#define PTE_FLAGS 0x003   /* present, writable */
#define PDE_FLAGS 0x063   /* present, writable, accessed, dirty */
#define KERNEL_PDE_INDEX (__PAGE_OFFSET >> 22)

	.section .text.head, "ax"
	.code32
	.globl boot_entry
boot_entry:
	cld
	/* 1. Boot GDT, flat data segments, the initial stack. */
	lgdt	pa(boot_gdt_descr)
	movl	$__BOOT_DS, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %fs
	movl	%eax, %gs
	movl	%eax, %ss
	ljmp	$__BOOT_CS, $pa(1f)
1:	movl	$pa(init_stack_top), %esp

	/* 2. Zero the zero-initialised data and the early-allocation area. */
	xorl	%eax, %eax
	movl	$pa(__bss_start), %edi
	movl	$pa(__brk_limit), %ecx
	subl	%edi, %ecx
	shrl	$2, %ecx
	rep stosl

	/* 3. Copy the boot parameter block. */
	movl	$pa(boot_block), %edi
	movl	$(BOOT_BLOCK_SIZE / 4), %ecx
	rep movsl

	/* 4. Copy the command line, when there is one. */
	movl	pa(boot_block + BP_CMD_LINE_PTR), %esi
	andl	%esi, %esi
	jz	1f
	movl	$pa(boot_cmdline), %edi
	movl	$(BOOT_CMDLINE_SIZE / 4), %ecx
	rep movsl
1:
	/* 5. Early microcode for the boot processor (still at physical addresses). */
	call	microcode_load_boot_cpu

	/* 6. Early page tables: identity and kernel mappings of each 4 MiB block. */
	movl	$pa(__brk_base), %edi		/* next page-table page */
	movl	$pa(early_page_dir), %edx	/* next directory entry */
	movl	$PTE_FLAGS, %eax		/* next page-table entry */
	movl	$(pa(_end) + EARLY_MAP_MARGIN + PTE_FLAGS), %ebp
10:	leal	PDE_FLAGS(%edi), %ecx
	movl	%ecx, (%edx)
	movl	%ecx, (KERNEL_PDE_INDEX * 4)(%edx)
	addl	$4, %edx
	movl	$1024, %ecx
11:	stosl
	addl	$0x1000, %eax
	loop	11b
	cmpl	%ebp, %eax
	jb	10b
	shrl	$12, %eax
	movl	%eax, pa(early_mapped_pfn_limit)
	addl	$__PAGE_OFFSET, %edi
	movl	%edi, pa(early_brk_end)

	/* 7. The fixed-mapping page table in the last directory entry. */
	movl	$pa(early_fixmap_pt + PDE_FLAGS), %eax
	movl	%eax, pa(early_page_dir + 1023 * 4)

	/* 8. Protection on, paging off; clear EFLAGS. */
	movl	$0x50033, %eax
	movl	%eax, %cr0
	pushl	$0
	popfl

	/* 9. Probe for CPUID and load CR4. */
	movl	$-1, pa(boot_cpu_data + CPUINFO_cpuid_level)
	pushfl
	popl	%eax
	movl	%eax, %ecx
	xorl	$0x200000, %eax
	pushl	%eax
	popfl
	pushfl
	popl	%eax
	xorl	%ecx, %eax
	pushl	%ecx
	popfl
	testl	$0x200000, %eax
	jz	20f
	xorl	%eax, %eax
	cpuid
	movl	%eax, pa(boot_cpu_data + CPUINFO_cpuid_level)
	movl	$1, %eax
	cpuid
	andl	$~1, %edx			/* anything besides the FPU? */
	jz	20f
	movl	pa(mmu_cr4_features), %eax
	movl	%eax, %cr4
	testb	$0x20, %al			/* physical-address extension */
	jz	20f
	movl	$0x80000000, %eax
	cpuid
	cmpl	$0x80000000, %eax
	jbe	20f
	movl	$0x80000001, %eax
	cpuid
	btl	$20, %edx			/* no-execute */
	jnc	20f
	movl	$0xc0000080, %ecx
	rdmsr
	btsl	$11, %eax
	wrmsr
20:
	/* 10. Paging on; continue at the kernel's virtual addresses. */
	movl	$pa(early_page_dir), %eax
	movl	%eax, %cr3
	movl	$0x80050033, %eax
	movl	%eax, %cr0
	ljmp	$__BOOT_CS, $1f
1:	addl	$__PAGE_OFFSET, %esp

	/* 11. One-shot early hook (stack-protector segment base). */
	movl	early_boot_hook, %eax
	testl	%eax, %eax
	jz	1f
	movl	$0, early_boot_hook
	call	*%eax
1:
	/* 12. Processor identity. */
	movb	$4, boot_cpu_data + CPUINFO_x86
	cmpl	$-1, boot_cpu_data + CPUINFO_cpuid_level
	je	30f
	xorl	%eax, %eax
	cpuid
	movl	%ebx, boot_cpu_data + CPUINFO_x86_vendor_id
	movl	%edx, boot_cpu_data + CPUINFO_x86_vendor_id + 4
	movl	%ecx, boot_cpu_data + CPUINFO_x86_vendor_id + 8
	movl	$1, %eax
	cpuid
	movl	%edx, boot_cpu_data + CPUINFO_x86_capability
	movb	%al, %cl
	andb	$0x0f, %cl
	movb	%cl, boot_cpu_data + CPUINFO_x86_stepping
	movb	%al, %cl
	shrb	$4, %cl
	movb	%cl, boot_cpu_data + CPUINFO_x86_model
	shrl	$8, %eax
	andb	$0x0f, %al
	movb	%al, boot_cpu_data + CPUINFO_x86
30:
	/* 13. Keep paging, extension type and protection; set AM, WP, NE, MP. */
	movl	%cr0, %eax
	andl	$0x80000011, %eax
	orl	$0x50022, %eax
	movl	%eax, %cr0

	/* 14. The kernel GDT and segments. */
	lgdt	early_gdt_descr
	ljmp	$__KERNEL_CS, $1f
1:	movl	$__KERNEL_DS, %eax
	movl	%eax, %ss
	movl	$__USER_DS, %eax
	movl	%eax, %ds
	movl	%eax, %es
	xorl	%eax, %eax
	movl	%eax, %fs
	movl	$__KERNEL_STACK_CANARY, %eax
	movl	%eax, %gs
	xorl	%eax, %eax
	lldt	%ax

	/* 15. Into C; never back. */
	xorl	%ebp, %ebp
	call	*initial_code
1:	hlt
	jmp	1b

	.section .data
	.balign 4
	.globl initial_code
initial_code:
	.long	early_c_entry
	.globl early_boot_hook
early_boot_hook:
	.long	setup_stack_canary_segment
	.globl early_mapped_pfn_limit
early_mapped_pfn_limit:
	.long	0
	.globl early_brk_end
early_brk_end:
	.long	0

	.balign 8
boot_gdt:
	.quad	0
	.quad	0
	.quad	0x00cf9a000000ffff	/* 0x10: flat code */
	.quad	0x00cf92000000ffff	/* 0x18: flat data */
boot_gdt_end:
	.word	0
boot_gdt_descr:
	.word	boot_gdt_end - boot_gdt - 1
	.long	pa(boot_gdt)

	.word	0
	.globl early_gdt_descr
early_gdt_descr:
	.word	GDT_ENTRIES * 8 - 1
	.long	gdt_page

	/* The boot task's stack. */
	.section .data..init_task, "aw"
	.balign THREAD_SIZE
	.globl init_stack
init_stack:
	.fill	THREAD_SIZE, 1, 0
	.globl init_stack_top
init_stack_top:

	/* Zero-initialised, page-aligned: the early page directory first. */
	.section .bss..early_page_dir, "aw", @nobits
	.balign 4096
	.globl early_page_dir
early_page_dir:
	.fill	1024, 4, 0
	.globl early_fixmap_pt
early_fixmap_pt:
	.fill	1024, 4, 0
	.globl empty_zero_page
empty_zero_page:
	.fill	1024, 4, 0
