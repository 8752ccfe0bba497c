/* The small-memory image's test-suite table.  No registration is kept for
   its own sake: the entries of .ktest_small_image, one per set-up that asks
   for this image, point at the suites it carries, and garbage collection
   drops every other suite together with its code and data.  The entries
   themselves follow the table, outside it. */
*(.ktest_suites .ktest_suites.*)
__stop_ktest_suites = .;
. = ALIGN(4);
KEEP(*(.ktest_small_image))
