// Segment selectors and GDT entry numbers.
#pragma once

#define GDT_ENTRY_BOOT_CS 2
#define GDT_ENTRY_BOOT_DS 3
#define __BOOT_CS (GDT_ENTRY_BOOT_CS * 8)     // 0x10
#define __BOOT_DS (GDT_ENTRY_BOOT_DS * 8)     // 0x18

#define GDT_ENTRY_KERNEL_CS 12
#define GDT_ENTRY_KERNEL_DS 13
#define GDT_ENTRY_USER_CS 14
#define GDT_ENTRY_USER_DS 15
#define GDT_ENTRY_TSS 16
#define GDT_ENTRY_STACK_CANARY 28
#define GDT_ENTRY_DOUBLEFAULT_TSS 31
// Has to stay above the highest index in use, 31; at eight bytes a descriptor the table takes 256
// bytes.
#define GDT_ENTRIES 32

#define __KERNEL_CS (GDT_ENTRY_KERNEL_CS * 8)        // 0x60
#define __KERNEL_DS (GDT_ENTRY_KERNEL_DS * 8)        // 0x68
// The low two selector bits carry the requested privilege level, so user selectors add 3: 14 * 8 +
// 3 = 0x73. user_mode() depends on these bits being nonzero.
#define __USER_CS (GDT_ENTRY_USER_CS * 8 + 3)        // 0x73
#define __USER_DS (GDT_ENTRY_USER_DS * 8 + 3)        // 0x7b
#define GDT_ENTRY_TSS_SEL (GDT_ENTRY_TSS * 8)        // 0x80
#define __KERNEL_STACK_CANARY (GDT_ENTRY_STACK_CANARY * 8)  // 0xe0
#define __DOUBLEFAULT_TSS (GDT_ENTRY_DOUBLEFAULT_TSS * 8)   // 0xf8

#define __PAGE_OFFSET 0xc0000000
#define THREAD_SIZE 8192
