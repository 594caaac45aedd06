# The linker. A sanitized test program takes GNU ld twice the CPU time lld
# needs, in one thread, and the tree links some 130 programs of a hundred
# megabytes or more. lld 15 is the first to tag packed relative relocations
# as glibc asks (-z pack-relative-relocs); without them the programs are a
# third larger and each start of a test case relocates them one by one.
# On by default where lld 16 is installed; HX_LLD=OFF keeps the compiler's
# default linker (GNU ld), as does a machine without lld 16.
# (A cache variable of its own: build folders configured before lld 15 was
# asked for hold lld 14's path under the earlier name.)
find_program(HX_LLD_LINKER NAMES ld.lld-16 ld.lld-15)
if(HX_LLD_LINKER MATCHES "lld-16$")
  set(hx_lld_default ON)
else()
  set(hx_lld_default OFF)
endif()
option(HX_LLD "Link with lld (15 or later)" ${hx_lld_default})
if(HX_LLD)
  if(NOT HX_LLD_LINKER)
    message(FATAL_ERROR "HX_LLD: no ld.lld-16 or ld.lld-15 found")
  endif()
  # g++ 12 has no --ld-path: -fuse-ld=lld takes the first ld.lld on its
  # program path, so a folder holding only that one comes first.
  set(hx_linker_dir ${CMAKE_BINARY_DIR}/linker)
  file(MAKE_DIRECTORY ${hx_linker_dir})
  file(CREATE_LINK ${HX_LLD_LINKER} ${hx_linker_dir}/ld.lld SYMBOLIC)
  add_link_options(-fuse-ld=lld -B${hx_linker_dir})
endif()
