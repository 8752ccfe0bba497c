// The scene of the file-call suites.
#include "call_scene.h"
#include "nolvo/err.h"
#include "nolvo/string.h"

namespace call_scene {

// The lookup's reference is dropped at once, so the pointer is good only while the descriptor
// stays open. A negative fd gives null.
struct file *file_at(int fd) {
  struct file *f = fd >= 0 ? fget_raw((unsigned int)fd) : nullptr;
  if (f) fput(f);
  return f;
}

// ok_ is set last, so a scene that failed partway tests false and its destructor skips the
// teardown; a failed enter must therefore drop the mount here.
scene::scene(struct ktest *t, unsigned int sb_flags) : table_(t), win_(t, UADDR, PAGES) {
  if (!table_ || !win_) return;
  toyfs::reset();
  mnt = toyfs::mount(sb_flags);
  if (IS_ERR(mnt)) {
    KT_FAIL(t, "toyfs mount failed (%ld)", PTR_ERR(mnt));
    mnt = nullptr;
    return;
  }
  root = mnt->mnt_root;
  if (!sc_.enter(mnt)) {
    KT_FAIL(t, "no test namespace");
    mntput(mnt);
    mnt = nullptr;
    return;
  }
  ok_ = true;
}

scene::~scene() {
  if (ok_) {
    // The case's descriptors close first: their files hold the instance.
    for (unsigned int fd = 0; fd < 64; fd++) __close_fd(current_task->files, fd);
    file_fixture::releases_run();
    sc_.leave();
  }
}

// The terminator is copied too: "/c" takes 3 bytes.
unsigned long scene::str(const char *text) {
  size_t n = strlen(text) + 1;
  unsigned long u = area(n);
  memcpy(&at<char>(u), text, n);
  return u;
}

unsigned long scene::copy(const void *p, size_t n) {
  unsigned long u = area(n);
  memcpy(&at<char>(u), p, n);
  return u;
}

// Areas are handed out in sequence and never reused. Rounding next_ keeps each start 8-aligned: 3
// bytes at offset 0 move it to 8. Passing 16384 bytes in total stops at the BUG_ON, before the
// memset.
unsigned long scene::area(size_t n) {
  unsigned long u = UADDR + next_;
  next_ = ALIGN_UP(next_ + n, 8);
  BUG_ON(next_ > PAGES * 4096ul);
  memset(&at<char>(u), 0, n);
  return u;
}

} // namespace call_scene
