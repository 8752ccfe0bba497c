#include "../lib/tap.h"
namespace { const tap::test_case cases[] = {}; }
extern "C" int main(int, char **, char **, unsigned long *) { tap::run("ids", cases, 0); }
