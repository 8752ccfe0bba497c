// The metadata pages of a made-up instance, which has no metadata inode:
// a mapping of its own with the metadata operations, dropped with the
// instance.
#pragma once

#include "../f2fs.h"
#include "nolvo/gfp.h"
#include "nolvo/pagemap.h"
#include "nolvo/slab.h"

namespace f2fs_detached_meta {

inline void attach(f2fs_instance *fs) {
  struct address_space *m = (struct address_space *)kzalloc(sizeof(*m), GFP_KERNEL);
  address_space_init(m, nullptr);
  m->aops = &f2fs_meta_aops;
  m->page_alloc_flags = GFP_NOFS;
  m->private_data = fs;
  fs->meta_mapping = m;
}

inline void detach(f2fs_instance *fs) {
  if (!fs->meta_mapping) return;
  truncate_inode_pages_final(fs->meta_mapping);
  kfree(fs->meta_mapping);
  fs->meta_mapping = nullptr;
}

}  // namespace f2fs_detached_meta
