// Fixed-width and kernel-wide scalar types.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdarg.h>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef int64_t s64;

typedef int ssize_t;
typedef long long loff_t;
typedef u32 phys_addr_t;        // two-level paging: physical addresses fit 32 bits
typedef u64 resource_size_t64;
typedef u32 resource_size_t;
typedef u32 dma_addr_t;
typedef u16 umode_t;
typedef u32 dev_t;
typedef int pid_t;
typedef u32 uid_t;
typedef u32 gid_t;
typedef long time_t;
typedef long long time64_t;
typedef unsigned long uintptr;

typedef u16 __le16;
typedef u32 __le32;
typedef u64 __le64;
typedef u16 __be16;
typedef u32 __be32;
typedef u64 __be64;

static_assert(sizeof(long) == 4 && sizeof(void *) == 4, "the kernel is built for i386");
