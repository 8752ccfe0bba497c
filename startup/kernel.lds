/* Kernel image layout: linked at 0xc1000000, loaded at physical 0x1000000. */
OUTPUT_FORMAT("elf32-i386", "elf32-i386", "elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(boot_entry)

PAGE_OFFSET = 0xc0000000;
EARLY_BRK_SIZE = 0x20000;

PHDRS {
  image PT_LOAD FLAGS(7);
}

SECTIONS
{
  . = 0xc1000000;
  _text = .;

  .text : AT(ADDR(.text) - PAGE_OFFSET) {
    KEEP(*(.text.head))
    _stext = .;
    *(.text.hot .text.hot.*)
    /* The switch routine and the sleeping entry points, which wait-channel
       reports skip. */
    __sched_text_start = .;
    *(.sched.text)
    __sched_text_end = .;
    /* The low-power entry routines, which back-traces of an idle CPU skip. */
    __cpuidle_text_start = .;
    *(.cpuidle.text)
    __cpuidle_text_end = .;
    *(.text .text.*)
    *(.text.unlikely .text.unlikely.*)
    *(.fixup)
    _etext = .;
  } :image

  . = ALIGN(4096);
  .rodata : AT(ADDR(.rodata) - PAGE_OFFSET) {
    __start_rodata = .;
    *(.rodata .rodata.*)
    . = ALIGN(4);
    __start___ex_table = .;
    KEEP(*(__ex_table))
    __stop___ex_table = .;
    . = ALIGN(4);
    __start___ksymtab = .;
    KEEP(*(SORT(___ksymtab+*)))
    __stop___ksymtab = .;
    __start___ksymtab_gpl = .;
    KEEP(*(SORT(___ksymtab_gpl+*)))
    __stop___ksymtab_gpl = .;
    KEEP(*(__ksymtab_strings))
    /* The image's ELF notes, shown by /sys/kernel/notes. */
    . = ALIGN(4);
    __start_notes = .;
    KEEP(*(.note.Nolvo))
    KEEP(*(.note.gnu.build-id))
    __stop_notes = .;
    . = ALIGN(4);
    __start___param = .;
    KEEP(*(__param))
    __stop___param = .;
    . = ALIGN(4);
    /* The test suites' registrations, ended by __stop_ktest_suites: the
       included part differs between the full image, which keeps them all,
       and the small-memory image, which keeps only those its set-ups name. */
    __start_ktest_suites = .;
    INCLUDE ktest-suites.lds
    /* The PCI fixup table: one slice per stage, in this order. */
    . = ALIGN(4);
    __start_pci_fixups_early = .;
    KEEP(*(.pci_fixups_early))
    __end_pci_fixups_early = .;
    __start_pci_fixups_header = .;
    KEEP(*(.pci_fixups_header))
    __end_pci_fixups_header = .;
    __start_pci_fixups_final = .;
    KEEP(*(.pci_fixups_final))
    __end_pci_fixups_final = .;
    __start_pci_fixups_enable = .;
    KEEP(*(.pci_fixups_enable))
    __end_pci_fixups_enable = .;
    __start_pci_fixups_resume = .;
    KEEP(*(.pci_fixups_resume))
    __end_pci_fixups_resume = .;
    __start_pci_fixups_resume_early = .;
    KEEP(*(.pci_fixups_resume_early))
    __end_pci_fixups_resume_early = .;
    __start_pci_fixups_suspend = .;
    KEEP(*(.pci_fixups_suspend))
    __end_pci_fixups_suspend = .;
    __start_pci_fixups_suspend_late = .;
    KEEP(*(.pci_fixups_suspend_late))
    __end_pci_fixups_suspend_late = .;
    . = ALIGN(4096);
    __end_rodata = .;
  } :image

  .data : AT(ADDR(.data) - PAGE_OFFSET) {
    _sdata = .;
    . = ALIGN(8192);
    KEEP(*(.data..init_task))
    . = ALIGN(4096);
    *(.data..page_aligned)
    *(.data..read_mostly)
    __start_ro_after_init = .;
    *(.data..ro_after_init)
    __end_ro_after_init = .;
    . = ALIGN(4);
    __start___bug_table = .;
    KEEP(*(__bug_table))
    __stop___bug_table = .;
    . = ALIGN(4);
    __start___jump_table = .;
    KEEP(*(__jump_table))
    __stop___jump_table = .;
    . = ALIGN(8);
    __start___dyndbg = .;
    KEEP(*(__dyndbg))
    __stop___dyndbg = .;
    __start_once = .;
    *(.data.once)
    __end_once = .;
    *(.data .data.*)
  } :image

  /* The global offset tables of the position-independent library objects
   * (zlib, libbz2): filled at link time, never changed. */
  .got : AT(ADDR(.got) - PAGE_OFFSET) { *(.got) } :image
  .got.plt : AT(ADDR(.got.plt) - PAGE_OFFSET) {
    *(.got.plt)
    _edata = .;
  } :image

  /* Start-up code and data, released once start-up is over. */
  . = ALIGN(4096);
  __init_begin = .;
  .init.text : AT(ADDR(.init.text) - PAGE_OFFSET) {
    _sinittext = .;
    *(.init.text .init.text.*)
    _einittext = .;
  } :image
  .init.data : AT(ADDR(.init.data) - PAGE_OFFSET) {
    *(.init.data .init.data.*)
    *(.init.rodata .init.rodata.*)
    . = ALIGN(16);
    __setup_start = .;
    KEEP(*(.init.setup))
    __setup_end = .;
    __initcall_start = .;
    KEEP(*(.initcallearly.init))
    __initcall0_start = .;
    KEEP(*(.initcall0.init))
    __initcall1_start = .;
    KEEP(*(.initcall1.init))
    __initcall2_start = .;
    KEEP(*(.initcall2.init))
    __initcall3_start = .;
    KEEP(*(.initcall3.init))
    __initcall4_start = .;
    KEEP(*(.initcall4.init))
    KEEP(*(.initcall4s.init))
    __initcall5_start = .;
    KEEP(*(.initcall5.init))
    KEEP(*(.initcall5s.init))
    __initcall6_start = .;
    KEEP(*(.initcall6.init))
    __initcall7_start = .;
    KEEP(*(.initcall7.init))
    __initcall_end = .;
    __con_initcall_start = .;
    KEEP(*(.con_initcall.init))
    __con_initcall_end = .;
    . = ALIGN(4);
    __alt_instructions = .;
    KEEP(*(.altinstructions))
    __alt_instructions_end = .;
    KEEP(*(.altinstr_replacement))
    . = ALIGN(4);
    __parainstructions = .;
    KEEP(*(.parainstructions))
    __parainstructions_end = .;
  } :image
  . = ALIGN(4096);
  __init_end = .;

  .init_array : AT(ADDR(.init_array) - PAGE_OFFSET) {
    *(.init_array .init_array.* .ctors .ctors.*)
  } :image
  ASSERT(SIZEOF(.init_array) == 0, "global constructors are not allowed in the kernel")

  /* Zero-initialised data: the early page directory comes first. */
  . = ALIGN(4096);
  .bss (NOLOAD) : AT(ADDR(.bss) - PAGE_OFFSET) {
    __bss_start = .;
    KEEP(*(.bss..early_page_dir))
    *(.bss..page_aligned)
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(4096);
    __bss_stop = .;
  } :image

  /* Early-allocation area: early page tables and boot-time allocations. */
  .brk (NOLOAD) : AT(ADDR(.brk) - PAGE_OFFSET) {
    __brk_base = .;
    . += EARLY_BRK_SIZE;
    __brk_limit = .;
  } :image

  _end = .;

  .ktest_info 0 : { KEEP(*(.ktest_info)) }
  .comment 0 : { *(.comment) }
  .debug_info 0 : { *(.debug_info .debug_info.*) }
  .debug_abbrev 0 : { *(.debug_abbrev) }
  .debug_line 0 : { *(.debug_line .debug_line.*) }
  .debug_line_str 0 : { *(.debug_line_str) }
  .debug_str 0 : { *(.debug_str) }
  .debug_aranges 0 : { *(.debug_aranges) }
  .debug_ranges 0 : { *(.debug_ranges) }
  .debug_rnglists 0 : { *(.debug_rnglists) }
  .debug_loclists 0 : { *(.debug_loclists) }
  .debug_loc 0 : { *(.debug_loc) }
  .debug_frame 0 : { *(.debug_frame) }
  /DISCARD/ : { *(.eh_frame) *(.note.GNU-stack) *(.note.gnu.property) *(.discard) *(.discard.*) }
}
