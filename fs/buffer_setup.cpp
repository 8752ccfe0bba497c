// Buffer heads, in their smallest form until the buffer layer exists.
#include "nolvo/buffer_head.h"

#include "nolvo/fs.h"
#include "nolvo/kernel.h"
#include "nolvo/pagemap.h"
#include "../startup/boot_services.h"

// Smallest form: nothing; the "buffer_head" cache and "fs/buffer:dead" come with buffer heads.
void __init buffer_head_cache_setup(void) {}

// Smallest form: no page carries buffers yet; a page is free of them unless it holds other private data.
int try_to_free_buffers(struct page *page) { return !PagePrivate(page); }

// Smallest form: no page carries buffers yet, so the page is dirtied as one without them.
int __set_page_dirty_buffers(struct page *page) { return __set_page_dirty_nobuffers(page); }

// Smallest form: no page carries buffers yet, so there are none to invalidate.
void block_invalidatepage(struct page *page, unsigned int offset, unsigned int length) {}

bool inode_has_buffer_list(struct inode *inode) { return !list_empty(&inode->i_data.private_list); }

// Smallest form: no buffers are associated with inodes yet, so there are none to release; true when the list is empty.
bool inode_drop_clean_buffer_list(struct inode *inode) { return !inode_has_buffer_list(inode); }
