// Buffer heads: the buffer layer's page operations the page cache falls
// back to when a mapping has none of its own.
#pragma once

struct page;

// Frees the buffers of a locked page: non-zero when none are left.
int try_to_free_buffers(struct page *page);
// The dirtying of a page with buffers: 1 when the page became dirty.
int __set_page_dirty_buffers(struct page *page);
// Invalidates the buffers of a page that lie in [offset, offset + length).
void block_invalidatepage(struct page *page, unsigned int offset, unsigned int length);

struct inode;
// Whether buffers of other mappings are associated with the inode (its
// mapping's private list), and their release: true when none are left.
bool inode_has_buffer_list(struct inode *inode);
bool inode_drop_clean_buffer_list(struct inode *inode);
