// The scene of the file-call suites: a toyfs instance that is the caller's
// root and working directory inside a test namespace, a descriptor table
// of the case's own, and user pages for the calls' names, records and
// buffers, all gone at the end of the case.
#pragma once

#include "file_fixture.h"
#include "toyfs.h"
#include "nolvo/ktest_usermem.h"

namespace call_scene {

constexpr unsigned long UADDR = 0x35000000;
constexpr unsigned int PAGES = 4;
// Where the user pages end: nothing is mapped there.
constexpr unsigned long UEND = UADDR + PAGES * 4096ul;

// The file at a descriptor of the caller's table (the table keeps the reference).
struct file *file_at(int fd);

class scene {
public:
  explicit scene(struct ktest *t, unsigned int sb_flags = 0);
  ~scene();
  scene(const scene &) = delete;
  scene &operator=(const scene &) = delete;
  explicit operator bool() const { return ok_; }

  struct mount *mnt = nullptr;
  struct dentry *root = nullptr;

  // A copy of the text in user memory: its user address.
  unsigned long str(const char *text);
  // n zeroed user bytes: their user address.
  unsigned long area(size_t n);
  // A copy of n bytes of a record in user memory: its user address.
  unsigned long copy(const void *p, size_t n);
  // The object at a user address of the window, through its kernel address.
  template <typename T> T &at(unsigned long uaddr) { return win_.obj<T>(uaddr - UADDR); }

private:
  file_fixture::own_table table_;
  ktest_user_window win_;
  toyfs::scene sc_ = {};
  bool ok_ = false;
  unsigned long next_ = 0;
};

} // namespace call_scene
