# The link guard: every static library of the tree, linked whole into a small
# program of its own (link-guard/<library>) with nothing but what it names
# itself. A library that uses a symbol of a library it does not link fails
# here, in every preset, instead of only in the programs and presets whose
# other objects happen not to pull in the member that needs it (unity
# batches merge a target's files into a few objects and so hide exactly
# which ones a program pulls in). The programs are part of the default build,
# never run, and emptied once linked.

# Every target of `type` (STATIC_LIBRARY, EXECUTABLE, ...) defined at or below
# the folder `dir`, into `out`.
function(hx_targets_below dir type out)
  set(found)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(target_type ${target} TYPE)
    if(target_type STREQUAL type)
      list(APPEND found ${target})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    hx_targets_below(${subdir} ${type} below)
    list(APPEND found ${below})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(hx_add_link_guard)
  hx_targets_below(${PROJECT_SOURCE_DIR} STATIC_LIBRARY libraries)
  set(main ${CMAKE_BINARY_DIR}/link-guard/main.cpp)
  file(GENERATE OUTPUT ${main} CONTENT "int main() { return 0; }\n")
  add_library(hx_link_guard_main OBJECT ${main})
  add_custom_target(link_guard)
  foreach(library ${libraries})
    set(program link_guard_${library})
    add_executable(${program} $<TARGET_OBJECTS:hx_link_guard_main>)
    target_link_libraries(${program} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${library}>")
    hx_link_guard_program(${program})
  endforeach()

  # The tests' headers, with everything the test programs compile against.
  find_package(Qt6 REQUIRED COMPONENTS Widgets Test)
  set(test_libraries GTest::gmock Qt6::Test)
  foreach(library ${libraries})
    if(library MATCHES "^(Halvix.*TestSupport|.*_test_support|hx_.*)$")
      list(APPEND test_libraries ${library})
    endif()
  endforeach()
  hx_add_header_guard(test_headers ${PROJECT_SOURCE_DIR}/tests
    EXCLUDE "/tests/layers/" "/node_modules/" LIBS ${test_libraries}
    DEFINITIONS HX_SOURCE_ROOT="${PROJECT_SOURCE_DIR}" HX_BINARY_DIR="${CMAKE_BINARY_DIR}")
endfunction()

# The header guard: a header that defines a function or variable that is not
# inline links once per program only while a single file of the program
# includes it, and a unity batch that merges the files including it hides a
# second one. Each folder's headers go into one file, and each such object is
# linked twice into link-guard/<name>: any such definition is then a
# duplicate symbol, named with its header and line. Symbols the headers only
# use stay unresolved there; the program never runs. (One folder a file:
# headers of different test programs may declare the same helper
# differently.)
function(hx_add_header_guard name dir)
  cmake_parse_arguments(ARG "" "" "EXCLUDE;LIBS;DEFINITIONS" ${ARGN})
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS ${dir}/*.h)
  set(folders)
  foreach(header ${headers})
    set(skip FALSE)
    foreach(pattern ${ARG_EXCLUDE})
      if(header MATCHES "${pattern}")
        set(skip TRUE)
      endif()
    endforeach()
    if(NOT skip)
      get_filename_component(folder ${header} DIRECTORY)
      file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${header})
      string(MAKE_C_IDENTIFIER "${folder}" key)
      list(APPEND folders ${key})
      set(content_${key} "${content_${key}}#include \"${relative}\"\n")
      file(RELATIVE_PATH folder_${key} ${PROJECT_SOURCE_DIR} ${folder})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES folders)
  set(objects)
  foreach(key ${folders})
    string(MAKE_C_IDENTIFIER "${folder_${key}}" part)
    set(source ${CMAKE_BINARY_DIR}/link-guard/${part}_headers.cpp)
    file(GENERATE OUTPUT ${source} CONTENT "${content_${key}}")
    add_library(link_guard_${part}_headers OBJECT ${source})
    target_link_libraries(link_guard_${part}_headers PRIVATE ${ARG_LIBS})
    target_compile_definitions(link_guard_${part}_headers PRIVATE ${ARG_DEFINITIONS})
    set_target_properties(link_guard_${part}_headers PROPERTIES UNITY_BUILD OFF)
    list(APPEND objects $<TARGET_OBJECTS:link_guard_${part}_headers>)
  endforeach()
  set(program link_guard_${name})
  add_executable(${program} $<TARGET_OBJECTS:hx_link_guard_main> ${objects})
  target_link_libraries(${program} PRIVATE ${objects})
  target_link_options(${program} PRIVATE -Wl,--unresolved-symbols=ignore-all)
  hx_link_guard_program(${program})
endfunction()

# A guard program only has to link: it is linked without symbols, and emptied
# once linked (a sanitized whole library is hundreds of megabytes, the guards
# together gigabytes). The empty file still tells the build it is done.
function(hx_link_guard_program program)
  target_link_options(${program} PRIVATE -Wl,--strip-all)
  set_target_properties(${program} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/link-guard)
  add_custom_command(TARGET ${program} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E remove $<TARGET_FILE:${program}>
    COMMAND ${CMAKE_COMMAND} -E touch $<TARGET_FILE:${program}>
    VERBATIM)
  add_dependencies(link_guard ${program})
endfunction()
