// Compiler attributes and small helpers used everywhere.
#pragma once

#include "nolvo/types.h"

// Gives short names to compiler attributes, linker sections, single memory accesses and
// power-of-two arithmetic. Nothing here holds state. The section macros just place a symbol; what
// happens to the section later depends on the linker layout and start-up code. Several helpers are
// plain macros, so callers must mind argument types and side effects.
#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)
#define __packed __attribute__((packed))
#define __aligned(x) __attribute__((aligned(x)))
#define __section(s) __attribute__((section(s)))
#define __used __attribute__((used))
#define __unused __attribute__((unused))
#define __maybe_unused __attribute__((unused))
#define __weak __attribute__((weak))
#define __noreturn __attribute__((noreturn))
#define noinline __attribute__((noinline))
#define __always_inline inline __attribute__((always_inline))
#define __printf(a, b) __attribute__((format(printf, a, b)))
#define __scanf(a, b) __attribute__((format(scanf, a, b)))
#define __cold __attribute__((cold))
#define __pure __attribute__((pure))
#define __visible __attribute__((externally_visible))
// No stack-protector canary in this function: for code that runs before the
// stack-protector segment is set up, or that changes the canary itself.
#define __no_stack_protector __attribute__((no_stack_protector))
#define asmlinkage extern "C"

// Start-up only code and data: released once start-up finishes.
#define __init __section(".init.text") __cold
// Functions a sleeping task's stack passes through on its way to the switch.
#define __sched __section(".sched.text")
#define __initdata __section(".init.data")
#define __initconst __section(".init.rodata")
#define __page_aligned_bss __section(".bss..page_aligned") __aligned(4096)
#define __page_aligned_data __section(".data..page_aligned") __aligned(4096)
#define __read_mostly __section(".data..read_mostly")
#define __ro_after_init __section(".data..ro_after_init")

#define barrier() __asm__ __volatile__("" ::: "memory")

#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))
#define __stringify_1(x) #x
#define __stringify(x) __stringify_1(x)
#define __concat_1(a, b) a##b
// Operands of ## are pasted unexpanded, so this extra level is what lets __COUNTER__ turn into a
// number before it joins the name.
#define __concat(a, b) __concat_1(a, b)
#define __UNIQUE_ID(prefix) __concat(__concat(__UNIQUE_ID_, prefix), __COUNTER__)

#define offsetof_member(type, member) __builtin_offsetof(type, member)
// Steps back by the member's offset: with the member at offset 16, a pointer to 0x1010 gives the
// object at 0x1000. A null pointer does not stay null unless the offset is 0.
#define container_of(ptr, type, member) \
  ((type *)((char *)(ptr) - __builtin_offsetof(type, member)))

template <typename T>
static __always_inline T READ_ONCE(const T &x) { return *(const volatile T *)&x; }
template <typename T, typename V>
static __always_inline void WRITE_ONCE(T &x, V v) { *(volatile T *)&x = (T)v; }

// The alignment must be a power of two: 5000 aligned to 4096 is 9095 with the low 12 bits cleared,
// 8192. Casting before the ~ makes the mask as wide as x; a 32-bit unsigned mask would clear the
// upper half of a 64-bit address.
#define ALIGN_UP(x, a) (((x) + ((a) - 1)) & ~((__typeof__(x))(a) - 1))
#define ALIGN_DOWN(x, a) ((x) & ~((__typeof__(x))(a) - 1))
#define IS_ALIGNED(x, a) (((x) & ((__typeof__(x))(a) - 1)) == 0)
#define DIV_ROUND_UP(n, d) (((n) + (d) - 1) / (d))

template <typename T> constexpr T min_t(T a, T b) { return a < b ? a : b; }
template <typename T> constexpr T max_t(T a, T b) { return a > b ? a : b; }
#define min(a, b) ((a) < (b) ? (a) : (b))
#define max(a, b) ((a) > (b) ? (a) : (b))
// The upper bound is applied last and wins when the bounds cross: clamp(5, 10, 8) is 8. Arguments
// may be evaluated more than once, so pass none with side effects.
#define clamp(v, lo, hi) min(max(v, lo), hi)
