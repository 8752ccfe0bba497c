// The retry rule of the calls that look a path up: a lookup that met a
// stale entry runs once more with revalidation.
#pragma once

#include "nolvo/errno.h"
#include "nolvo/namei.h"
#include "nolvo/path.h"

// True (and LF_REVAL added) when the call is to run again.
inline bool retry_estale(long err, unsigned int *lookup_flags) {
  if (err != -ESTALE || (*lookup_flags & LF_REVAL)) return false;
  *lookup_flags |= LF_REVAL;
  return true;
}

// fn(path) on the user path looked up with `lookup_flags` (the path's
// references dropped after), under the retry rule: fn's result or the
// lookup's error.
template <typename F> long on_user_path(int dfd, const char __user *name, unsigned int lookup_flags, F fn) {
  long err;
  do {
    struct path path;
    err = user_path_at(dfd, name, lookup_flags, &path);
    if (err) break;
    err = fn(&path);
    path_put(&path);
  } while (retry_estale(err, &lookup_flags));
  return err;
}
