// The loop device's user records and command numbers.
#pragma once

#include "nolvo/types.h"

// These constants and records form the binary interface through which user space configures loop
// disks and the control device. The asserts pin sizes and offsets, so a changed field fails the
// build instead of silently shifting the layout.
#define LOOP_MAJOR 7
#define LOOP_CTRL_MINOR 237

// Flags of a loop device.
#define LOOP_FLAG_READ_ONLY 0x1u
#define LOOP_FLAG_AUTOCLEAR 0x4u
#define LOOP_FLAG_PARTSCAN 0x8u
#define LOOP_FLAG_DIRECT_IO 0x10u
// The four flags above combined: 0x1 + 0x4 + 0x8 + 0x10 = 0x1d.
#define LOOP_FLAGS_SETTABLE 0x1du

#define LOOP_NAME_SIZE 64
#define LOOP_KEY_SIZE 32

// Five u64 (40 bytes) and four u32 put file_name at 56; two 64-byte names put key at 184. Packing
// adds no gaps here but lowers the alignment to 4.
struct loop_info_wide {
  u64 device;
  u64 inode;
  u64 rdevice;
  u64 offset;
  u64 size_limit;
  u32 number;
  u32 transfer_type;
  u32 key_size;
  u32 flags;
  u8 file_name[LOOP_NAME_SIZE];
  u8 crypt_name[LOOP_NAME_SIZE];
  u8 key[LOOP_KEY_SIZE];
  u64 init_values[2];
} __attribute__((packed, aligned(4)));
static_assert(sizeof(struct loop_info_wide) == 232);
static_assert(__builtin_offsetof(struct loop_info_wide, file_name) == 56);
static_assert(__builtin_offsetof(struct loop_info_wide, key) == 184);

// The explicit pads keep the 32-bit fields aligned. offset is a signed 32-bit value, so larger
// offsets fit only the wide record.
struct loop_info_legacy {
  s32 number;
  u16 device;
  u16 pad1;
  u32 inode;
  u16 rdevice;
  u16 pad2;
  s32 offset;
  s32 transfer_type;
  s32 key_size;
  s32 flags;
  char name[LOOP_NAME_SIZE];
  u8 key[LOOP_KEY_SIZE];
  u32 init_values[2];
  u8 reserved[4];
};
static_assert(sizeof(struct loop_info_legacy) == 140);
static_assert(__builtin_offsetof(struct loop_info_legacy, name) == 32);

// info starts at 8 and takes 232 bytes, so reserved begins at 240 and its 64 bytes end at 304.
struct loop_bind_params {
  u32 fd;
  u32 block_size;
  struct loop_info_wide info;
  u64 reserved[8];
} __attribute__((packed, aligned(4)));
static_assert(sizeof(struct loop_bind_params) == 304);
static_assert(__builtin_offsetof(struct loop_bind_params, reserved) == 240);

// Commands of the loop disk.
#define LOOPIO_ATTACH_FD 0x4C00
#define LOOPIO_DETACH 0x4C01
#define LOOPIO_SET_INFO_LEGACY 0x4C02
#define LOOPIO_GET_INFO_LEGACY 0x4C03
#define LOOPIO_SET_INFO 0x4C04
#define LOOPIO_GET_INFO 0x4C05
#define LOOPIO_SWAP_FD 0x4C06
#define LOOPIO_RESIZE 0x4C07
#define LOOPIO_SET_DIRECT 0x4C08
#define LOOPIO_SET_BLOCK 0x4C09
#define LOOPIO_BIND 0x4C0A
// Commands of "loop-control".
#define LOOPCTL_NEW 0x4C80
#define LOOPCTL_DELETE 0x4C81
#define LOOPCTL_FIND_FREE 0x4C82
