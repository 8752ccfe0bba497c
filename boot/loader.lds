/* Stand-in boot loader: loaded by QEMU at 1 MiB, runs unpaged. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(loader_entry)
SECTIONS
{
  . = 0x100000;
  .text : { KEEP(*(.multiboot)) *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.*) }
  .bss : { *(.bss .bss.*) *(COMMON) }
  loader_end = .;
  /DISCARD/ : { *(.eh_frame) *(.note.*) *(.comment) }
}
