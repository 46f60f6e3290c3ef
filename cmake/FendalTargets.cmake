# Small helpers so that each directory declares its targets in a few lines.

# The sanitizers apply to everything built, project code and tests alike.
if(FENDAL_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(FENDAL_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  # Keeps protobuf's map fields on the layout of the uninstrumented library (see the header).
  set_property(TARGET protobuf::libprotobuf APPEND PROPERTY INTERFACE_COMPILE_OPTIONS
    "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include ${PROJECT_SOURCE_DIR}/cmake/protobuf_as_built.h>")
elseif(NOT FENDAL_SANITIZE STREQUAL "")
  message(FATAL_ERROR "FENDAL_SANITIZE must be empty, address or thread, not ${FENDAL_SANITIZE}")
endif()

# The process allocator: tcmalloc, except under the sanitizers, which bring
# allocators of their own and cannot share the process with another.
if(FENDAL_SANITIZE STREQUAL "")
  set(FENDAL_MALLOC PkgConfig::TCMALLOC)
else()
  set(FENDAL_MALLOC "")
endif()

# The warning flags of every target of the project: libraries, binaries, tests.
function(fendal_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra $<$<BOOL:${FENDAL_WERROR}>:-Werror>)
endfunction()

# fendal_library(NAME SOURCES ... [DEPS ...]): a static library of project code,
# with src/ as the include root (#include "model/device.h").
function(fendal_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  fendal_warnings(${name})
  # For the check of includes against DEPS (fendal_write_layers).
  set_property(GLOBAL APPEND PROPERTY FENDAL_LIBRARIES ${name})
  set_property(TARGET ${name} PROPERTY FENDAL_DEPS ${ARG_DEPS})
endfunction()

# fendal_write_layers(FILE LAYERS ...): writes, for tests/layers, the areas in
# layer order (bottom first) and each project library's folder, sources and
# declared DEPS, one tab-separated line each.
function(fendal_write_layers file)
  set(out "layers\t${ARGN}\n")
  get_property(libraries GLOBAL PROPERTY FENDAL_LIBRARIES)
  foreach(lib ${libraries})
    get_target_property(dir ${lib} SOURCE_DIR)
    get_target_property(sources ${lib} SOURCES)
    get_property(deps TARGET ${lib} PROPERTY FENDAL_DEPS)
    set(paths)
    foreach(src ${sources})
      cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${dir})
      list(APPEND paths ${src})
    endforeach()
    string(APPEND out "library\t${lib}\t${dir}\t${paths}\t${deps}\n")
  endforeach()
  file(WRITE ${file} "${out}")
endfunction()

# fendal_test(NAME SOURCES ... [DEPS ...] [LABELS ...]): a GoogleTest binary whose
# cases CTest lists one by one. Label "server" marks tests that need the test servers.
function(fendal_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  fendal_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS "${ARG_LABELS}")
endfunction()
