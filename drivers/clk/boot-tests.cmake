# Boot tests of drivers/clk/ (included by tools/CMakeLists.txt; the functions are
# in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

# The clock tree's debugfs views from user space on a machine without clocks.
nolvo_user_test(clk_debugfs)
