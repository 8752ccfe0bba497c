// A page-fragment cache for building data in pages: the current page
// (possibly a compound one) and how far it is used.  Sockets keep one, and
// every task keeps one for the sockets that may sleep while they fill it.
#pragma once

#include "nolvo/types.h"

struct page;

struct page_frag {
  struct page *page;
  u16 offset;
  u16 size;
};
