/*
 * The shared system-call image: one page, every section at its fixed
 * address.  Functions sit at the entry addresses user space knows.
 */
#include "nolvo/x86/vdso_layout.h"

OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(__kernel_vsyscall)

PHDRS {
  text PT_LOAD FILEHDR PHDRS FLAGS(5);
  dynamic PT_DYNAMIC FLAGS(4);
  note PT_NOTE FLAGS(4);
  eh_frame_hdr PT_GNU_EH_FRAME;
}

SECTIONS {
  HIDDEN(gate_data_page = GATE_DATA_PAGE);

  . = SIZEOF_HEADERS;
  .hash : { *(.hash) } :text
  .gnu.hash : { *(.gnu.hash) }
  .dynsym : { *(.dynsym) }
  .dynstr : { *(.dynstr) }
  .gnu.version : { *(.gnu.version) }
  .gnu.version_d : { *(.gnu.version_d) }
  .gnu.version_r : { *(.gnu.version_r) }
  .dynamic : { *(.dynamic) } :text :dynamic
  .rodata : { *(.got.plt) *(.got) *(.rodata .rodata.*) } :text
  .note : { *(.note.Nolvo) *(.note.gnu.build-id) *(.note .note.*) } :text :note
  .eh_frame_hdr : { *(.eh_frame_hdr) } :text :eh_frame_hdr
  .eh_frame : { KEEP(*(.eh_frame)) } :text

  . = GATE_OFF_VSYSCALL;
  .text : {
    *(.text.gate_vsyscall)
    . = 0x1f;
    *(.text.gate_sigreturn)
    . = 0x2f;
    *(.text.gate_rt_sigreturn)
    . = 0x40;
    *(.text.gate_gettimeofday)
    . = 0x1d0;
    *(.text.gate_time)
    . = 0x200;
    *(.text.gate_clock_gettime)
    . = 0x3b0;
    *(.text.gate_clock_gettime64)
    . = 0x580;
    *(.text.gate_clock_getres)
    . = 0x5f6;
    *(.text .text.*)
    . = GATE_OFF_ALT - GATE_OFF_VSYSCALL;
  } :text
  .altinstructions : { *(.altinstructions) }
  .altinstr_replacement : { *(.altinstr_replacement) }

  /DISCARD/ : {
    *(.data .data.* .bss .bss.* .got.plt.* .plt .rel.* .debug* .note.GNU-stack .comment.*)
  }
}

ASSERT(__kernel_vsyscall == GATE_OFF_VSYSCALL, "__kernel_vsyscall moved")
ASSERT(gate_sysenter_landing == GATE_OFF_LANDING, "the landing point moved")
ASSERT(__kernel_sigreturn == GATE_OFF_SIGRETURN, "__kernel_sigreturn moved")
ASSERT(__kernel_rt_sigreturn == GATE_OFF_RT_SIGRETURN, "__kernel_rt_sigreturn moved")
ASSERT(ADDR(.altinstructions) == GATE_OFF_ALT, "the patch records moved")
ASSERT(SIZEOF(.altinstructions) == GATE_ALT_LEN, "seven patch records expected")

VERSION {
  NOLVO_2.6 {
  global:
    __vdso_gettimeofday;
    __vdso_time;
    __vdso_clock_gettime;
    __vdso_clock_gettime64;
    __vdso_clock_getres;
  local: *;
  };
  NOLVO_2.5 {
  global:
    __kernel_vsyscall;
    __kernel_sigreturn;
    __kernel_rt_sigreturn;
  local: *;
  };
}
