// Symbolic-link bodies: reading them for the walk and for readlink, and the
// standard form that keeps a body in page 0 of the link's page cache.
#include "nolvo/namei.h"

#include "nolvo/bug.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fs.h"
#include "nolvo/gfp.h"
#include "nolvo/mm_types.h"
#include "nolvo/pagemap.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"
#include "nolvo/writeback.h"

// Serves symbolic-link bodies out of page 0 of the inode's page cache and copies them to user
// space. A body is handed out as a pointer into the cached page, so the page reference travels
// with it in a link_done, and the text may be used only until link_done_run is called. The
// readlink calls get the body, copy it out and then run the link_done. Writing goes through the
// page cache's write_begin and write_end pair, which fills the same page that page_get_link later
// reads.
const struct inode_ops page_symlink_inode_operations = {.get_link = page_get_link};

void page_put_link(void *page) { put_page((struct page *)page); }

const char *page_get_link(struct dentry *dentry, struct inode *inode, struct link_done *done) {
  struct address_space *mapping = inode->i_mapping;
  struct page *page;
  if (!dentry) {
    // A lockless walk takes only a page that is there and complete.
    page = find_get_page(mapping, 0);
    if (!page) return (const char *)ERR_PTR(-ECHILD);
    if (!PageUptodate(page)) {
      put_page(page);
      return (const char *)ERR_PTR(-ECHILD);
    }
  } else {
    page = read_cache_page(mapping, 0, nullptr, nullptr);
    if (IS_ERR(page)) return (const char *)page;
  }
  // From here the reference belongs to the link_done; the error returns above leave it unset and
  // hold no page.
  link_done_set(done, page_put_link, page);
  BUG_ON(mapping_gfp_mask(mapping) & __GFP_HIGHMEM);
  char *text = (char *)page_address(page);
  // Bodies are cut at PAGE_SIZE - 1 bytes; a size a damaged disk gave as
  // negative is cut there too, never written before the page.
  u64 size = (u64)i_size_read(inode);
  text[size < PAGE_SIZE - 1 ? size : PAGE_SIZE - 1] = '\0';
  return text;
}

namespace {

// Takes an error pointer as well and turns it into its code. The copy is cut to the buffer and
// gets no terminator: "/usr/bin" into 4 bytes gives "/usr" and returns 4.
int readlink_copy_out(char __user *buffer, int buflen, const char *body) {
  if (IS_ERR(body)) return (int)PTR_ERR(body);
  int len = (int)strlen(body);
  if ((unsigned int)len > (unsigned int)buflen) len = buflen;
  if (_copy_to_user(buffer, body, len)) return -EFAULT;
  return len;
}

} // namespace

int page_readlink(struct dentry *dentry, char __user *buffer, int buflen) {
  struct link_done done = {};
  int ret = readlink_copy_out(buffer, buflen, page_get_link(dentry, d_inode(dentry), &done));
  link_done_run(&done);
  return ret;
}

const char *vfs_get_link(struct dentry *dentry, struct link_done *done) {
  if (!d_is_symlink(dentry)) return (const char *)ERR_PTR(-EINVAL);
  struct inode *inode = d_inode(dentry);
  return inode->i_op->get_link(dentry, inode, done);
}

int vfs_readlink(struct dentry *dentry, char __user *buffer, int buflen) {
  struct inode *inode = d_inode(dentry);
  // The flag caches the outcome of the two checks below, so later calls on this inode skip them.
  if (unlikely(!(inode->i_opflags & IOPF_DEFAULT_READLINK))) {
    if (unlikely(inode->i_op->readlink)) return inode->i_op->readlink(dentry, buffer, buflen);
    if (!d_is_symlink(dentry)) return -EINVAL;
    inode->i_opflags |= IOPF_DEFAULT_READLINK;
  }
  struct link_done done = {};
  // A body held by the inode itself needs no get_link call, and done then stays empty.
  const char *body = READ_ONCE(inode->i_link);
  if (!body) {
    body = inode->i_op->get_link(dentry, inode, &done);
    if (IS_ERR(body)) return (int)PTR_ERR(body);
  }
  int ret = readlink_copy_out(buffer, buflen, body);
  link_done_run(&done);
  return ret;
}

int __page_symlink(struct inode *inode, const char *text, int len, bool nofs) {
  struct address_space *mapping = inode->i_mapping;
  unsigned int flags = nofs ? AOP_FLAG_NOFS : 0;
  // len counts the terminator, which is not written: "abc" comes with len 4 and stores 3 bytes.
  // page_get_link puts the terminator back from the inode size.
  unsigned int body = (unsigned int)len - 1;
  for (;;) {
    struct page *page;
    void *fsdata;
    int err = pagecache_write_begin(nullptr, mapping, 0, body, flags, &page, &fsdata);
    if (err) return err;
    memcpy(page_address(page), text, body);
    err = pagecache_write_end(nullptr, mapping, 0, body, body, page, fsdata);
    if (err < 0) return err;
    // A write_end that took fewer bytes than the body sends the loop round to write it whole
    // again.
    if ((unsigned int)err >= body) break;
  }
  mark_inode_dirty(inode);
  return 0;
}

int page_symlink(struct inode *inode, const char *text, int len) {
  // When the mapping's allocations may not enter the filesystem, the write must not either.
  return __page_symlink(inode, text, len, !mapping_gfp_constraint(inode->i_mapping, __GFP_FS));
}
