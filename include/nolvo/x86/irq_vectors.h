// The layout of the 256 interrupt vectors.
#pragma once

#define NR_VECTORS 256
// First vector the allocator may hand out.
#define FIRST_EXTERNAL_VECTOR 0x20
// Legacy ISA interrupt n arrives on vector ISA_IRQ_VECTOR(n).
#define ISA_IRQ_VECTOR_BASE 0x30
#define ISA_IRQ_VECTOR(irq) (ISA_IRQ_VECTOR_BASE + (irq))
#define NR_IRQS_LEGACY 16
#define IA32_SYSCALL_VECTOR 0x80

// System vectors: the first one ends the allocation range.
#define FIRST_SYSTEM_VECTOR 0xec
#define LOCAL_TIMER_VECTOR 0xec
// An interrupt whose vector is not (or no longer) assigned points here;
// never delivered.
#define MANAGED_IRQ_SHUTDOWN_VECTOR 0xef
#define POSTED_INTR_NESTED_VECTOR 0xf0
#define POSTED_INTR_WAKEUP_VECTOR 0xf1
#define POSTED_INTR_VECTOR 0xf2
#define IRQ_WORK_VECTOR 0xf6
#define X86_PLATFORM_IPI_VECTOR 0xf7
#define ERROR_APIC_VECTOR 0xfe
#define SPURIOUS_APIC_VECTOR 0xff
