/* The full image's test-suite table: every registered suite. */
KEEP(*(.ktest_suites .ktest_suites.*))
__stop_ktest_suites = .;
