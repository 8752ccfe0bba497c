// The page dump: everything known about one page record, for the reports
// of failed consistency checks.  The record may be corrupt, so every
// pointer followed beyond it is read through a fault-tolerant copy.
#include "nolvo/dcache.h"
#include "nolvo/fs.h"
#include "nolvo/hex.h"
#include "nolvo/kernel.h"
#include "nolvo/mm.h"
#include "nolvo/mm_util.h"
#include "nolvo/printk.h"

namespace {

// The type text of a page with a mapping, built from reads that cannot fault.
void describe_mapping(const struct address_space *mapping, char *buf, size_t size) {
  struct address_space copy;
  if (copy_from_kernel_nofault(&copy, mapping, sizeof(copy))) {
    snprintf(buf, size, "failed to read mapping contents, not a valid kernel address?");
    return;
  }
  const struct aops *aops = copy.aops;
  struct inode *host = copy.host;
  if (!host) {
    snprintf(buf, size, "aops:%ps", (void *)aops);
    return;
  }
  struct hlist_node *first;
  unsigned long ino;
  if (copy_from_kernel_nofault(&first, &host->i_dentry.first, sizeof(first)) ||
      copy_from_kernel_nofault(&ino, &host->i_ino, sizeof(ino))) {
    snprintf(buf, size, "aops:%ps with invalid host inode %px", (void *)aops, (void *)host);
    return;
  }
  if (!first) {
    snprintf(buf, size, "aops:%ps ino:%lx", (void *)aops, ino);
    return;
  }
  static struct dentry dentry;
  struct dentry *dp = container_of(first, struct dentry, d_alias);
  if (copy_from_kernel_nofault(&dentry, dp, sizeof(dentry))) {
    snprintf(buf, size, "aops:%ps ino:%lx with invalid dentry %px", (void *)aops, ino, (void *)dp);
    return;
  }
  // The name is read the same way: the copy prints a local copy of it.
  static unsigned char name[128];
  size_t len = min((size_t)dentry.d_name.len, sizeof(name) - 1);
  if (copy_from_kernel_nofault(name, dentry.d_name.name, len)) {
    snprintf(buf, size, "aops:%ps ino:%lx with invalid dentry %px", (void *)aops, ino, (void *)dp);
    return;
  }
  name[len] = 0;
  dentry.d_name.name = name;
  snprintf(buf, size, "aops:%ps ino:%lx dentry name:\"%pd\"", (void *)aops, ino, &dentry);
}

} // namespace

void dump_page(struct page *page, const char *reason) {
  bool poisoned = page->flags == ~0UL;
  struct page *head = page;
  if (poisoned) {
    pr_warn("page:%px is uninitialized and poisoned\n", page);
  } else {
    head = compound_head(page);
    bool compound = PageCompound(page);
    struct address_space *mapping;
    if (page < head || page >= head + 1024) {
      // The compound information is not to be trusted.
      head = page;
      compound = false;
      unsigned long word = (unsigned long)page->mapping;
      mapping = (word & PAGE_MAPPING_ANON) ? nullptr : (struct address_space *)(word & ~PAGE_MAPPING_FLAGS);
    } else {
      mapping = page_mapping(page);
    }
    int mapcount;
    if (PageSlab(head))
      mapcount = 0;
    else if (compound)
      mapcount = __page_mapcount(page);
    else
      mapcount = atomic_read(&page->_mapcount) + 1;
    pr_warn("page:%p refcount:%d mapcount:%d mapping:%p index:%#lx pfn:%#lx\n", page, page_ref_count(head),
            mapcount, mapping, page->index, page_to_pfn(page));
    if (compound) {
      unsigned int order = PageHead(head) ? compound_order(head) : 0;
      int compound_mapcount = atomic_read(&head[1].compound_mapcount) + 1;
      if (order >= 2)
        pr_warn("head:%p order:%u compound_mapcount:%d compound_pincount:%d\n", head, order, compound_mapcount,
                atomic_read(&head[2].compound_pincount));
      else
        pr_warn("head:%p order:%u compound_mapcount:%d\n", head, order, compound_mapcount);
    }
    static char type[160];
    type[0] = 0;
    if (PageAnon(page))
      snprintf(type, sizeof(type), "anon ");
    else if (mapping)
      describe_mapping(mapping, type, sizeof(type));
    unsigned long flags = head->flags & PAGE_FLAGS_MASK;
    pr_warn("%sflags: %#lx(%pGp)%s\n", type, head->flags, &flags, "");
  }
  print_hex_dump(KERN_WARNING, "raw: ", DUMP_PREFIX_NONE, 32, sizeof(unsigned long), page, sizeof(struct page),
                 false);
  if (head != page)
    print_hex_dump(KERN_WARNING, "head: ", DUMP_PREFIX_NONE, 32, sizeof(unsigned long), head, sizeof(struct page),
                   false);
  if (reason) pr_warn("page dumped because: %s\n", reason);
  if (!poisoned && page->mem_cgroup) pr_warn("page->mem_cgroup:%px\n", (void *)page->mem_cgroup);
}
