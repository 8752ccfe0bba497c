// /proc/vmcore: the image built from an old kernel's core header, for the
// file and its tests.
#pragma once

#include "nolvo/list.h"
#include "nolvo/types.h"

struct vm_area_struct;

struct vmcore_region {
  struct list_head list;
  u64 paddr;
  u64 size;
  u64 offset;  // in the file
};

struct vmcore_image {
  u8 *headers;  // ELF header and program headers, rewritten
  unsigned int headers_order;
  u64 headers_len;  // rounded up to 4096
  u8 *notes;        // all the old kernel's notes, user-mappable
  u64 notes_len;
  u64 notes_rounded;
  struct list_head regions;
  u64 size;
};

// Builds the image from the core header at physical address hdr_addr:
// 0, or -EINVAL / -ENOMEM (after a warning) with nothing left allocated.
int vmcore_parse(u64 hdr_addr, struct vmcore_image *img);
void vmcore_image_free(struct vmcore_image *img);
// Reads the file into a user buffer: the bytes given, or an error.
ssize_t vmcore_read_into(struct vmcore_image *img, char *buf, size_t len, loff_t *pos);
// Maps the file's pages into a user area at the area's page offset.
int vmcore_mmap_image(struct vmcore_image *img, struct vm_area_struct *vma);
// Removes /proc/vmcore and frees its image.
void vmcore_cleanup(void);
