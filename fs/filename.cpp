// Path-name records: one 4096-byte "names_cache" object holding the header
// and a name of up to 4079 bytes; a name of 4080 to 4095 bytes takes the
// whole object and a small separate header.  Longer names are refused.
#include "nolvo/namei.h"

#include "nolvo/bug.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/limits.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"

// Builds path-name records from user or kernel text, counts their references and frees them with
// the last one. Whether text points at inline_text is what tells the two layouts apart, so both
// copy functions set text before anything can reach record_free. The counter is a plain integer:
// filename_release lowers it and hands the record to record_free at zero.
static_assert(FILENAME_INLINE_MAX == 4080 && PATH_MAX == 4096);

namespace {

inline struct filename *record_alloc(void) { return (struct filename *)kmem_cache_alloc(names_cachep, GFP_KERNEL); }

// The separate header of a long name whose text fills `page`.
struct filename *long_record(char *page) {
  struct filename *name = (struct filename *)kzalloc(FILENAME_HEADER_SIZE, GFP_KERNEL);
  if (name) name->text = page;
  return name;
}

inline bool is_long(const struct filename *name) { return name->text != name->inline_text; }

void record_free(struct filename *name) {
  if (is_long(name)) {
    // The text goes first, because its address is read from the header that the next line frees.
    kmem_cache_free(names_cachep, (void *)name->text);
    kfree(name);
  } else {
    kmem_cache_free(names_cachep, name);
  }
}

} // namespace

struct filename *name_copy_from_user_flags(const char __user *text, unsigned int flags, int *empty) {
  struct filename *name = record_alloc();
  if (!name) return (struct filename *)ERR_PTR(-ENOMEM);
  name->text = name->inline_text;
  long len = strncpy_from_user(name->inline_text, text, FILENAME_INLINE_MAX);
  if (unlikely(len < 0)) {
    kmem_cache_free(names_cachep, name);
    return (struct filename *)ERR_PTR(len);
  }
  // strncpy_from_user returns the full count when it meets no terminator: 4079 characters give
  // 4079 and stay inline, 4080 give 4080 and come here.
  if (unlikely(len == FILENAME_INLINE_MAX)) {
    // Too long for the inline room: the whole object becomes the text.
    char *page = (char *)name;
    name = long_record(page);
    if (!name) {
      kmem_cache_free(names_cachep, page);
      return (struct filename *)ERR_PTR(-ENOMEM);
    }
    // The text must start at the page's first byte, where the header lay, so it is read again from
    // user space. From here on len is the result of this second read.
    len = strncpy_from_user(page, text, PATH_MAX);
    if (len < 0 || len == PATH_MAX) {
      // refcount is still unset, so filename_release would hit its BUG_ON; record_free does not
      // look at the count.
      record_free(name);
      return (struct filename *)ERR_PTR(len < 0 ? len : -ENAMETOOLONG);
    }
  }
  name->refcount = 1;
  name->user_source = text;
  name->audit_name = nullptr;
  if (unlikely(!len)) {
    // The caller learns of the empty name even when it is then refused with -ENOENT.
    if (empty) *empty = 1;
    if (!(flags & LF_EMPTY)) {
      filename_release(name);
      return (struct filename *)ERR_PTR(-ENOENT);
    }
  }
  return name;
}

struct filename *filename_copy_from_user(const char __user *text) { return name_copy_from_user_flags(text, 0, nullptr); }

struct filename *name_copy_from_kernel(const char *text) {
  // The size counts the terminator: 4079 characters make 4080 and stay inline, 4095 make 4096 and
  // need a separate header, 4096 are refused.
  size_t size = strlen(text) + 1;
  if (size > PATH_MAX) return (struct filename *)ERR_PTR(-ENAMETOOLONG);
  struct filename *name = record_alloc();
  if (!name) return (struct filename *)ERR_PTR(-ENOMEM);
  if (size <= FILENAME_INLINE_MAX) {
    name->text = name->inline_text;
  } else {
    char *page = (char *)name;
    name = long_record(page);
    if (!name) {
      kmem_cache_free(names_cachep, page);
      return (struct filename *)ERR_PTR(-ENOMEM);
    }
  }
  memcpy((char *)name->text, text, size);
  name->refcount = 1;
  name->user_source = nullptr;
  name->audit_name = nullptr;
  return name;
}

void filename_release(struct filename *name) {
  // A failed copy's error pointer may be passed here and is ignored.
  if (IS_ERR(name)) return;
  BUG_ON(name->refcount <= 0);
  if (--name->refcount > 0) return;
  record_free(name);
}
