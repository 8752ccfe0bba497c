// The 4096-byte boot parameter block handed over by the boot loader.  The
// stand-in boot loader and the kernel both use this description.
#pragma once

#ifndef __ASSEMBLY__
#include "nolvo/compiler.h"
#include "nolvo/e820.h"
#endif

#define BOOT_BLOCK_SIZE 4096
#define BOOT_CMDLINE_SIZE 2048

// Offsets of the fields start-up reads.
#define BP_SCREEN_INFO 0x000
#define BP_APM_BIOS_INFO 0x040
#define BP_IST_INFO 0x060
#define BP_ACPI_RSDP 0x070
#define BP_EXT_RAMDISK_IMAGE 0x0c0
#define BP_EXT_RAMDISK_SIZE 0x0c4
#define BP_EDID_INFO 0x140
#define BP_ALT_MEM_K 0x1e0
#define BP_E820_ENTRIES 0x1e8
#define BP_KBD_STATUS 0x1eb
#define BP_SENTINEL 0x1ef
#define BP_ROOT_FLAGS 0x1f2
#define BP_VID_MODE 0x1fa
#define BP_ROOT_DEV 0x1fc
#define BP_VERSION 0x206
#define BP_LOADER_TYPE 0x210
#define BP_LOADFLAGS 0x211
#define BP_RAMDISK_IMAGE 0x218
#define BP_RAMDISK_SIZE 0x21c
#define BP_EXT_LOADER_VER 0x226
#define BP_EXT_LOADER_TYPE 0x227
#define BP_CMD_LINE_PTR 0x228
#define BP_HARDWARE_SUBARCH 0x23c
#define BP_SETUP_DATA 0x250
#define BP_E820_TABLE 0x2d0
#define BP_E820_MAX 128

// Boot protocol version the stand-in loader reports.
#define BOOT_PROTOCOL_VERSION 0x020f
// Loader type byte: 0xff, "undefined/other".
#define BOOT_LOADER_TYPE_OTHER 0xff

#ifndef __ASSEMBLY__

// Screen information at offset 0.  The fields are the ones console set-up
// reads; the layout is ours.
struct screen_info {
  u8 orig_x;              // 0x00 cursor column
  u8 orig_y;              // 0x01 cursor row
  u16 ext_mem_k;          // 0x02
  u16 orig_video_page;    // 0x04
  u8 orig_video_mode;     // 0x06
  u8 orig_video_cols;     // 0x07 text columns
  u8 flags;               // 0x08
  u8 unused2;             // 0x09
  u16 orig_video_ega_bx;  // 0x0a
  u16 unused3;            // 0x0c
  u8 orig_video_lines;    // 0x0e text lines
  u8 orig_video_is_vga;   // 0x0f 1: VGA text screen
  u16 orig_video_points;  // 0x10 character height
  u16 lfb_width;          // 0x12
  u16 lfb_height;         // 0x14
  u16 lfb_depth;          // 0x16
  u32 lfb_base;           // 0x18
  u32 lfb_size;           // 0x1c
  u8 reserved[32];        // 0x20
} __packed;
static_assert(sizeof(screen_info) == 64);

#define VIDEO_TYPE_VGAC 1   // orig_video_is_vga: VGA text screen

struct boot_block {
  struct screen_info screen_info;      // 0x000
  u8 apm_bios_info[20];                // 0x040
  u8 pad1[4];                          // 0x054
  u64 tboot_addr;                      // 0x058
  u8 ist_info[16];                     // 0x060
  u64 acpi_rsdp_addr;                  // 0x070
  u8 pad2[8];                          // 0x078
  u8 hd0_info[16];                     // 0x080
  u8 hd1_info[16];                     // 0x090
  u8 sys_desc_table[16];               // 0x0a0
  u8 olpc_ofw_header[16];              // 0x0b0
  u32 ext_ramdisk_image;               // 0x0c0
  u32 ext_ramdisk_size;                // 0x0c4
  u32 ext_cmd_line_ptr;                // 0x0c8
  u8 pad3[116];                        // 0x0cc
  u8 edid_info[128];                   // 0x140
  u8 efi_info[32];                     // 0x1c0
  u32 alt_mem_k;                       // 0x1e0
  u32 scratch;                         // 0x1e4
  u8 e820_entries;                     // 0x1e8
  u8 eddbuf_entries;                   // 0x1e9
  u8 edd_mbr_sig_buf_entries;          // 0x1ea
  u8 kbd_status;                       // 0x1eb
  u8 secure_boot;                      // 0x1ec
  u8 pad4[2];                          // 0x1ed
  u8 sentinel;                         // 0x1ef
  u8 pad5[1];                          // 0x1f0
  // set-up header, 0x1f1 to 0x26b
  u8 setup_sects;                      // 0x1f1
  u16 root_flags;                      // 0x1f2
  u32 syssize;                         // 0x1f4
  u16 ram_size;                        // 0x1f8
  u16 vid_mode;                        // 0x1fa
  u16 root_dev;                        // 0x1fc (minor, major)
  u16 boot_flag;                       // 0x1fe
  u16 jump;                            // 0x200
  u32 header;                          // 0x202
  u16 version;                         // 0x206
  u32 realmode_swtch;                  // 0x208
  u16 start_sys_seg;                   // 0x20c
  u16 kernel_version;                  // 0x20e
  u8 type_of_loader;                   // 0x210
  u8 loadflags;                        // 0x211
  u16 setup_move_size;                 // 0x212
  u32 code32_start;                    // 0x214
  u32 ramdisk_image;                   // 0x218
  u32 ramdisk_size;                    // 0x21c
  u32 bootsect_kludge;                 // 0x220
  u16 heap_end_ptr;                    // 0x224
  u8 ext_loader_ver;                   // 0x226
  u8 ext_loader_type;                  // 0x227
  u32 cmd_line_ptr;                    // 0x228
  u32 initrd_addr_max;                 // 0x22c
  u32 kernel_alignment;                // 0x230
  u8 relocatable_kernel;               // 0x234
  u8 min_alignment;                    // 0x235
  u16 xloadflags;                      // 0x236
  u32 cmdline_size;                    // 0x238
  u32 hardware_subarch;                // 0x23c
  u64 hardware_subarch_data;           // 0x240
  u32 payload_offset;                  // 0x248
  u32 payload_length;                  // 0x24c
  u64 setup_data;                      // 0x250
  u64 pref_address;                    // 0x258
  u32 init_size;                       // 0x260
  u32 handover_offset;                 // 0x264
  u32 kernel_info_offset;              // 0x268
  u8 pad6[36];                         // 0x26c
  u8 edd_mbr_sig_buffer[64];           // 0x290
  struct e820_entry e820_table[BP_E820_MAX];  // 0x2d0
  u8 pad8[48];                         // 0xcd0
  u8 eddbuf[492];                      // 0xd00
  u8 pad9[276];                        // 0xeec
} __packed;

static_assert(sizeof(boot_block) == BOOT_BLOCK_SIZE);
static_assert(__builtin_offsetof(boot_block, ext_ramdisk_image) == BP_EXT_RAMDISK_IMAGE);
static_assert(__builtin_offsetof(boot_block, acpi_rsdp_addr) == BP_ACPI_RSDP);
static_assert(__builtin_offsetof(boot_block, edid_info) == BP_EDID_INFO);
static_assert(__builtin_offsetof(boot_block, alt_mem_k) == BP_ALT_MEM_K);
static_assert(__builtin_offsetof(boot_block, e820_entries) == BP_E820_ENTRIES);
static_assert(__builtin_offsetof(boot_block, kbd_status) == BP_KBD_STATUS);
static_assert(__builtin_offsetof(boot_block, sentinel) == BP_SENTINEL);
static_assert(__builtin_offsetof(boot_block, root_flags) == BP_ROOT_FLAGS);
static_assert(__builtin_offsetof(boot_block, vid_mode) == BP_VID_MODE);
static_assert(__builtin_offsetof(boot_block, root_dev) == BP_ROOT_DEV);
static_assert(__builtin_offsetof(boot_block, version) == BP_VERSION);
static_assert(__builtin_offsetof(boot_block, type_of_loader) == BP_LOADER_TYPE);
static_assert(__builtin_offsetof(boot_block, loadflags) == BP_LOADFLAGS);
static_assert(__builtin_offsetof(boot_block, ramdisk_image) == BP_RAMDISK_IMAGE);
static_assert(__builtin_offsetof(boot_block, ramdisk_size) == BP_RAMDISK_SIZE);
static_assert(__builtin_offsetof(boot_block, ext_loader_ver) == BP_EXT_LOADER_VER);
static_assert(__builtin_offsetof(boot_block, cmd_line_ptr) == BP_CMD_LINE_PTR);
static_assert(__builtin_offsetof(boot_block, hardware_subarch) == BP_HARDWARE_SUBARCH);
static_assert(__builtin_offsetof(boot_block, setup_data) == BP_SETUP_DATA);
static_assert(__builtin_offsetof(boot_block, edd_mbr_sig_buffer) == 0x290);
static_assert(__builtin_offsetof(boot_block, e820_table) == BP_E820_TABLE);
static_assert(__builtin_offsetof(boot_block, eddbuf) == 0xd00);

// Chained set-up data record header.
struct setup_data {
  u64 next;
  u32 type;
  u32 len;
  u8 data[];
} __packed;
#define SETUP_E820_EXT 1

#endif
