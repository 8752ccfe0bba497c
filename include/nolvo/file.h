// Open files.
#pragma once

#include "nolvo/path.h"

struct address_space;
struct inode;

struct file {
  struct path f_path;  // where the file was opened
  struct inode *f_inode;
  struct address_space *f_mapping;  // the page cache the file's data lives in
};

// Takes a reference on an open file (returned) / drops one.
struct file *get_file(struct file *file);
void fput(struct file *file);
