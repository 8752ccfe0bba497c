// What Debian's libz.a, libbz2.a and liblzma.a objects need of a C library, on the
// kernel's own services: allocation, the memory routines (kernel versions
// already carry their names), the stack-protector hook the objects call
// (they read the kernel's canary at %gs:0x14), and the standard streams.
// The decompressors only ever print to stderr (libbz2's diagnostics and
// assertion reports); every other stream operation is a bug.  liblzma
// always gets an allocator of its own (lib/decompress/xz_dec.cpp): its
// fallbacks to malloc and calloc are never taken, and calloc only stops.
#include "nolvo/kernel.h"
#include "nolvo/panic.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"

namespace {
struct libc_stream {
  const char *name;
};
libc_stream stream_in = {"stdin"}, stream_out = {"stdout"}, stream_err = {"stderr"};

void __noreturn unsupported(const char *what) { panic("decompressor library called %s", what); }
} // namespace

extern "C" {
void *stdin = &stream_in;
void *stdout = &stream_out;
void *stderr = &stream_err;

void *libc_malloc(size_t size) __asm__("malloc");
void *libc_malloc(size_t size) { return kmalloc(size, GFP_KERNEL); }
void libc_free(void *p) __asm__("free");
void libc_free(void *p) { kfree(p); }

void __stack_chk_fail(void);
__attribute__((visibility("hidden"))) void __stack_chk_fail_local(void) { __stack_chk_fail(); }

int libc_fprintf_chk(void *stream, int flag, const char *fmt, ...) __asm__("__fprintf_chk");
int libc_fprintf_chk(void *stream, int flag, const char *fmt, ...) {
  if (stream != stderr) unsupported("fprintf");
  va_list args;
  va_start(args, fmt);
  int n = vprintk(fmt, args);
  va_end(args);
  return n;
}

size_t libc_fwrite(const void *ptr, size_t size, size_t n, void *stream) __asm__("fwrite");
size_t libc_fwrite(const void *ptr, size_t size, size_t n, void *stream) {
  if (stream != stderr) unsupported("fwrite");
  printk("%.*s", (int)(size * n), (const char *)ptr);
  return n;
}

#define UNSUPPORTED(name)                   \
  void libc_##name(void) __asm__(#name); \
  void libc_##name(void) { unsupported(#name); }
UNSUPPORTED(fclose)
UNSUPPORTED(fdopen)
UNSUPPORTED(ferror)
UNSUPPORTED(fflush)
UNSUPPORTED(fgetc)
UNSUPPORTED(fopen64)
UNSUPPORTED(fputc)
UNSUPPORTED(fread)
UNSUPPORTED(ungetc)
UNSUPPORTED(__ctype_b_loc)
UNSUPPORTED(exit)
UNSUPPORTED(calloc)
}
