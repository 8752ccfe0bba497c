// Splitting a command line into an argument vector.
//
// The vector is one allocation: slot 0 holds the private copy of the text
// (so argv_free can find it), slots 1..argc the words, then a null.  The
// caller sees the array from slot 1.
#include "nolvo/argv.h"
#include "nolvo/ctype.h"

// Longest text copied: the largest allocation the allocator serves, less the
// terminator.
static constexpr size_t ARGV_TEXT_MAX = 4194303;

static int count_words(const char *s) {
  int count = 0;
  bool was_space = true;

  for (; *s; s++) {
    if (isspace((unsigned char)*s)) {
      was_space = true;
    } else if (was_space) {
      was_space = false;
      count++;
    }
  }
  return count;
}

extern "C" char **argv_split(gfp_t gfp, const char *str, int *argcp) {
  char *text = kstrndup(str, ARGV_TEXT_MAX, gfp);
  if (!text) return nullptr;

  int argc = count_words(text);
  unsigned long slots = (unsigned long)argc + 2;
  if (slots >> 30) {  // the vector's size in bytes would not fit comfortably
    kfree(text);
    return nullptr;
  }
  char **vec = (char **)kmalloc_array(slots, sizeof(char *), gfp);
  if (!vec) {
    kfree(text);
    return nullptr;
  }

  vec[0] = text;
  char **argv = vec + 1;
  bool was_space = true;
  for (char *p = text; *p; p++) {
    if (isspace((unsigned char)*p)) {
      was_space = true;
      *p = '\0';
    } else if (was_space) {
      was_space = false;
      *argv++ = p;
    }
  }
  *argv = nullptr;

  if (argcp) *argcp = argc;
  return vec + 1;
}

extern "C" void argv_free(char **argv) {
  if (!argv) return;
  argv--;
  kfree(argv[0]);
  kfree(argv);
}
