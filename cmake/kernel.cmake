# Kernel build rules: i386, freestanding C++20, our own linker script.
set(NOLVO_CC_INCLUDE "")
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
                OUTPUT_VARIABLE NOLVO_CC_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE)

option(NOLVO_WERROR "Treat warnings as errors" OFF)
if(DEFINED ENV{CI})
  set(NOLVO_WERROR ON)
endif()

set(NOLVO_ARCH_FLAGS -m32 -march=i486 -mno-sse -mno-sse2 -mno-mmx -mno-3dnow -mno-80387
    -msoft-float -mno-red-zone -mregparm=0 -mpreferred-stack-boundary=2)
set(NOLVO_COMMON_FLAGS ${NOLVO_ARCH_FLAGS}
    -ffreestanding -nostdinc -isystem ${NOLVO_CC_INCLUDE}
    -fno-pic -fno-pie -fno-omit-frame-pointer
    -fno-strict-aliasing -fno-common -fno-builtin-printf -fno-delete-null-pointer-checks
    -fno-asynchronous-unwind-tables -fno-unwind-tables -ffunction-sections -fdata-sections
    -O2 -g -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers
    -Wundef -Wvla -Wshadow=local -fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=)
set(NOLVO_CXX_FLAGS -std=gnu++20 -fno-exceptions -fno-rtti -fno-threadsafe-statics
    -fno-use-cxa-atexit -nostdinc++ -Wno-volatile -Wno-pointer-arith)
if(NOLVO_WERROR)
  list(APPEND NOLVO_COMMON_FLAGS -Werror)
endif()

# The kernel's stack protector: functions with local arrays or whose locals
# have their address taken keep a canary between their locals and the
# return address, read from %gs:0x14 (the stack-protector segment, selector
# 0xe0, whose canary word the task switch loads for each task).  Code that
# runs before that segment is set up, or that changes the canary under its
# own frame, is marked __no_stack_protector.
set(NOLVO_STACK_PROTECTOR_FLAGS -fstack-protector-strong -mstack-protector-guard=tls
    -mstack-protector-guard-reg=gs -mstack-protector-guard-offset=0x14)

# Kernel code runs on 8 KiB stacks without a guard page: a function whose
# frame takes three quarters of one leaves too little for what it calls,
# and one larger than the stack runs in the memory below it.
set(NOLVO_KERNEL_FRAME_FLAGS -Wframe-larger-than=6144)

# The object libraries of the three images, each list in the order of the
# nolvo_sources() calls: NOLVO_OBJECT_LIBS the kernel's own code, which every
# image links; NOLVO_TEST_IMAGE_LIBS those and the test code beside them (the
# suites, their fixtures, the test build's drivers and register models, the
# test framework), which the test images link; NOLVO_APPLIANCE_LIBS what the
# appliance image links in the test framework's place.
set(NOLVO_OBJECT_LIBS "" CACHE INTERNAL "")
set(NOLVO_TEST_IMAGE_LIBS "" CACHE INTERNAL "")
set(NOLVO_APPLIANCE_LIBS "" CACHE INTERNAL "")

# nolvo_object_library(<name> files...): one object library of kernel code.
function(nolvo_object_library name)
  add_library(${name} OBJECT ${ARGN})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/include)
  target_compile_options(${name} PRIVATE ${NOLVO_COMMON_FLAGS} ${NOLVO_STACK_PROTECTOR_FLAGS}
      $<$<COMPILE_LANGUAGE:CXX>:${NOLVO_CXX_FLAGS} ${NOLVO_KERNEL_FRAME_FLAGS}>
      $<$<COMPILE_LANGUAGE:ASM>:-D__ASSEMBLY__>)
endfunction()

# nolvo_sources(<name> files...): compile files into the kernel.  The files
# in a tests/ directory are test code: they go into <name>_tests (or into
# <name> itself when every file is one), which only the test images link.
function(nolvo_sources name)
  set(kernel_files "")
  set(test_files "")
  foreach(file ${ARGN})
    # Judged by the path inside the tree, whatever directories hold the tree.
    set(path ${file})
    if(IS_ABSOLUTE ${file})
      cmake_path(IS_PREFIX PROJECT_BINARY_DIR ${file} NORMALIZE in_build)
      if(in_build)
        file(RELATIVE_PATH path ${PROJECT_BINARY_DIR} ${file})
      else()
        file(RELATIVE_PATH path ${PROJECT_SOURCE_DIR} ${file})
      endif()
    endif()
    if(path MATCHES "(^|/)tests/")
      list(APPEND test_files ${file})
    else()
      list(APPEND kernel_files ${file})
    endif()
  endforeach()
  set(tests ${name})
  if(kernel_files)
    nolvo_object_library(${name} ${kernel_files})
    set(NOLVO_OBJECT_LIBS ${NOLVO_OBJECT_LIBS} ${name} CACHE INTERNAL "")
    set(NOLVO_TEST_IMAGE_LIBS ${NOLVO_TEST_IMAGE_LIBS} ${name} CACHE INTERNAL "")
    set(tests ${name}_tests)
  endif()
  if(test_files)
    nolvo_object_library(${tests} ${test_files})
    set(NOLVO_TEST_IMAGE_LIBS ${NOLVO_TEST_IMAGE_LIBS} ${tests} CACHE INTERNAL "")
  endif()
endfunction()

# nolvo_test_sources(<name> files...): test code outside a tests/ directory
# (the test framework), linked into the test images only.
function(nolvo_test_sources name)
  nolvo_object_library(${name} ${ARGN})
  set(NOLVO_TEST_IMAGE_LIBS ${NOLVO_TEST_IMAGE_LIBS} ${name} CACHE INTERNAL "")
endfunction()

# nolvo_appliance_sources(<name> files...): what the appliance image links
# in place of the test framework.
function(nolvo_appliance_sources name)
  nolvo_object_library(${name} ${ARGN})
  set(NOLVO_APPLIANCE_LIBS ${NOLVO_APPLIANCE_LIBS} ${name} CACHE INTERNAL "")
endfunction()

# Debian's i386 zlib and libbz2 (the decompressors of the initial RAM
# filesystem) and liblzma (squashfs's xz), linked unmodified by path,
# unpacked into the build tree.
set(NOLVO_DEBIAN_LIB_DIR ${PROJECT_BINARY_DIR}/debian-libs/usr/lib/i386-linux-gnu)
set(NOLVO_DEBIAN_LIBS ${NOLVO_DEBIAN_LIB_DIR}/libz.a ${NOLVO_DEBIAN_LIB_DIR}/libbz2.a ${NOLVO_DEBIAN_LIB_DIR}/liblzma.a)
if(NOT EXISTS ${NOLVO_DEBIAN_LIB_DIR}/libz.a OR NOT EXISTS ${NOLVO_DEBIAN_LIB_DIR}/libbz2.a
   OR NOT EXISTS ${NOLVO_DEBIAN_LIB_DIR}/liblzma.a)
  execute_process(COMMAND sh ${PROJECT_SOURCE_DIR}/tools/debian-libs.sh ${PROJECT_BINARY_DIR}/debian-libs
                  RESULT_VARIABLE debian_libs_result)
  if(debian_libs_result)
    message(FATAL_ERROR "Debian's i386 libz.a, libbz2.a and liblzma.a are missing: run tools/setup.sh as root")
  endif()
endif()

# The kernel is linked three times.  nolvo.elf carries every in-kernel test
# suite.  nolvo-small.elf, for the set-ups with too little memory for that
# (KTEST_CONFIG_SMALL), keeps only the registrations of the suites those
# set-ups name; --gc-sections then drops every other suite's code and data.
# The two link the same objects and differ only in the part of the layout
# each finds first on its -L path (startup/full or startup/small).
# nolvo-appliance.elf, the kernel tools/boot.sh boots, links the kernel's
# own objects alone: no suite, fixture, test driver, register model or test
# framework (startup/appliance holds its empty suite table).
function(nolvo_link_kernel)
  set(lds ${PROJECT_SOURCE_DIR}/startup/kernel.lds)
  # -L comes before -T: ld reads the script, and its INCLUDE, where -T stands.
  set(ldflags ld -m elf_i386 -nostdlib --no-undefined -z noexecstack --build-id=sha1
              -z max-page-size=4096 --no-warn-rwx-segments --gc-sections)
  set(checks ${PROJECT_SOURCE_DIR}/tools/check-image.sh ${PROJECT_SOURCE_DIR}/tools/check-weak.sh
             ${PROJECT_SOURCE_DIR}/tools/check-alternatives.py ${PROJECT_SOURCE_DIR}/tools/elfimage.py)
  foreach(variant full small appliance)
    if(variant STREQUAL "full")
      set(image nolvo)
      set(target nolvo_image)
    else()
      set(image nolvo-${variant})
      set(target nolvo_${variant}_image)
    endif()
    if(variant STREQUAL "appliance")
      set(libs ${NOLVO_OBJECT_LIBS} ${NOLVO_APPLIANCE_LIBS})
    else()
      set(libs ${NOLVO_TEST_IMAGE_LIBS})
    endif()
    set(objs "")
    foreach(lib ${libs})
      list(APPEND objs $<TARGET_OBJECTS:${lib}>)
    endforeach()
    set(part ${PROJECT_SOURCE_DIR}/startup/${variant}/ktest-suites.lds)
    # The weak-symbol check looks at the objects, the same for the two test
    # links.  The small image must leave a 32 MiB machine most of its Normal
    # zone: it may take 10 MiB at most (the 32 MiB set-ups of page_alloc and
    # percpu are sized with that in mind).
    set(weak_check "")
    set(size_limit "")
    if(variant STREQUAL "small")
      set(size_limit 10)
    else()
      set(weak_check COMMAND ${PROJECT_SOURCE_DIR}/tools/check-weak.sh ${objs})
    endif()
    add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/${image}.elf
        COMMAND ${ldflags} -L ${PROJECT_SOURCE_DIR}/startup/${variant} -T ${lds}
                -Map=${PROJECT_BINARY_DIR}/${image}.map -o ${PROJECT_BINARY_DIR}/${image}.elf ${objs}
                ${NOLVO_DEBIAN_LIBS}
        ${weak_check}
        COMMAND ${PROJECT_SOURCE_DIR}/tools/check-image.sh ${PROJECT_BINARY_DIR}/${image}.elf ${size_limit}
        COMMAND python3 ${PROJECT_SOURCE_DIR}/tools/check-alternatives.py ${PROJECT_BINARY_DIR}/${image}.elf
        DEPENDS ${libs} ${objs} ${lds} ${part} ${NOLVO_DEBIAN_LIBS} ${checks}
        WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
        COMMAND_EXPAND_LISTS VERBATIM)
    add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/${image}.bin
        COMMAND objcopy -O binary ${PROJECT_BINARY_DIR}/${image}.elf ${PROJECT_BINARY_DIR}/${image}.bin
        DEPENDS ${PROJECT_BINARY_DIR}/${image}.elf VERBATIM)
    add_custom_target(${target} ALL DEPENDS ${PROJECT_BINARY_DIR}/${image}.elf ${PROJECT_BINARY_DIR}/${image}.bin)
  endforeach()
endfunction()
