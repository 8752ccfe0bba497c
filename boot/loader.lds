/* Stand-in boot loader: loaded by QEMU at 1 MiB, runs unpaged. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(loader_entry)
SECTIONS
{
  . = 0x100000;
  .text : { KEEP(*(.multiboot)) *(.text .text.*) }
  . = ALIGN(4096);
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.*) }
  .bss : { *(.bss .bss.*) *(COMMON) }
  loader_end = .;
  /* Last, so that an image reaching past the kernel's place overlaps only itself: the
     loader's code, data and stack stay below, and the move copies from the top down. */
  .kernel_blob : { *(.kernel_blob) }
  /DISCARD/ : { *(.eh_frame) *(.note.*) *(.comment) }
}
