// Decompressors of start-up data: given the whole input, each hands its
// output to `flush` chunk by chunk and says through *pos how many input
// bytes it consumed.  0 on success; on failure `error` got the reason.
#pragma once

#include "nolvo/types.h"

typedef int decompress_fn(unsigned char *inbuf, long len, long (*fill)(void *, unsigned long),
                          long (*flush)(void *, unsigned long), unsigned char *outbuf, long *pos,
                          void (*error)(const char *x));

decompress_fn gunzip;
decompress_fn bunzip2;

// Output and input buffer sizes of gunzip.
#define GZIP_OUT_SIZE 0x8000
#define GZIP_IN_SIZE 0x4000
