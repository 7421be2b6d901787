# orvo_package([DEPS libs...] [TEST_DEPS libs...] [PG] [FIXTURES names...]
#              [EXCLUDE files...])
#
# Declares the package of the calling folder: one static library from every
# *.cpp that is not a *_test.cpp (an INTERFACE library when there is none),
# named after the folder (internal/common/trace -> orvo_common_trace), and one
# GoogleTest executable from the *_test.cpp files, registered with CTest.
# EXCLUDE leaves files out of both: a test program of its own that the
# folder declares itself (one that needs servers a discovered test cannot ask
# for) is such a *_test.cpp.
# PG marks tests that need the throw-away PostgreSQL server of the test run;
# FIXTURES names further CTest fixtures the tests need (slapd: tests/ldap).
#
# Libraries depend only downward: once the top folder is read, the configure
# step fails on a dependency that names no project library, on any cycle
# between project libraries, and on a library source or header that includes
# a header of a higher layer (orvo_layer; test code is not checked).

# Where the throw-away PostgreSQL server of the test run keeps its files and
# writes its connection parameters (tests/pg, internal/common/dbi/pgtest).
set(ORVO_PGTEST_DIR ${PROJECT_BINARY_DIR}/pgtest)
# The same for the throw-away LDAP servers (tests/ldap).
set(ORVO_LDAPTEST_DIR ${PROJECT_BINARY_DIR}/ldaptest)

function(orvo_package_name out dir)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir})
  string(REGEX REPLACE "^internal/?" "" rel "${rel}")
  if(rel STREQUAL "")
    set(rel "internal")
  endif()
  string(REPLACE "/" "_" rel "${rel}")
  string(REPLACE "-" "_" rel "${rel}")
  set(${out} orvo_${rel} PARENT_SCOPE)
endfunction()

function(orvo_package)
  cmake_parse_arguments(P "PG" "NAME" "DEPS;TEST_DEPS;SOURCES;EXCLUDE;FIXTURES" ${ARGN})
  if(P_NAME)
    set(target ${P_NAME})
  else()
    orvo_package_name(target ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  if(P_SOURCES)
    set(srcs ${P_SOURCES})
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  endif()
  foreach(ex IN LISTS P_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "/${ex}$")
  endforeach()
  # Project dependencies are checked once every package is declared
  # (orvo_check_packages): a name that is no project library is an error.
  foreach(d IN LISTS P_DEPS P_TEST_DEPS)
    if(d MATCHES "^orvo_")
      set_property(GLOBAL APPEND PROPERTY ORVO_NAMED_DEPS "${target}:${d}")
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY ORVO_PACKAGES ${target})
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${P_DEPS} fmt::fmt Threads::Threads)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${P_DEPS} fmt::fmt Threads::Threads)
  endif()
  set(ORVO_LAST_PACKAGE ${target} PARENT_SCOPE)

  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(ex IN LISTS P_EXCLUDE)
    list(FILTER tests EXCLUDE REGEX "/${ex}$")
  endforeach()
  if(tests)
    add_executable(${target}_test ${tests})
    orvo_unit_program(${target}_test)
    target_link_libraries(${target}_test PRIVATE ${target} ${P_TEST_DEPS}
      GTest::gmock GTest::gtest_main)
    target_compile_definitions(${target}_test PRIVATE
      ORVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}" ORVO_BINARY_DIR="${PROJECT_BINARY_DIR}")
    set(props LABELS unit)
    set(fixtures ${P_FIXTURES})
    if(P_PG)
      list(APPEND fixtures pg)
    endif()
    if(fixtures)
      # The test discovery splits a list value: one fixture at the most.
      list(LENGTH fixtures n)
      if(n GREATER 1)
        message(FATAL_ERROR "orvo_package: tests can need one fixture (${fixtures})")
      endif()
      list(APPEND props FIXTURES_REQUIRED ${fixtures})
    endif()
    gtest_discover_tests(${target}_test
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
      DISCOVERY_TIMEOUT 60
      PROPERTIES ${props})
  endif()
endfunction()

# Marks a program that unit tests (CTest label "unit") run, so that the
# target orvo_unit_tests builds it: a sanitizer run needs these programs and
# none of the others.
function(orvo_unit_program target)
  set_property(GLOBAL APPEND PROPERTY ORVO_UNIT_PROGRAMS ${target})
endfunction()

# The layer of a path below the repository root, lowest first: the
# foundation; config, the wire format and the records; the settings, the
# plugins, migration and the blockers; the engines; the start; the programs;
# the test tree. Empty for a path in none of them.
function(orvo_layer out path)
  set(layer "")
  if(path MATCHES "^internal/common/")
    set(layer 1)
  elseif(path MATCHES "^(config|proto|internal/types)/")
    set(layer 2)
  elseif(path MATCHES "^internal/(settings_v2|plugins|migration|blockers)/")
    set(layer 3)
  elseif(path MATCHES "^internal/engines/")
    set(layer 4)
  elseif(path MATCHES "^internal/")
    set(layer 5)
  elseif(path MATCHES "^cmd/")
    set(layer 6)
  elseif(path MATCHES "^tests/")
    set(layer 7)
  endif()
  set(${out} "${layer}" PARENT_SCOPE)
endfunction()

# The includes of a library's own sources and of the headers beside them
# (not those of tests: *_test.cpp, and headers named *test*) that point to a
# higher layer, as "file includes header" lines in out.
function(orvo_upward_includes out target)
  get_target_property(dir ${target} SOURCE_DIR)
  get_target_property(type ${target} TYPE)
  set(files)
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(srcs ${target} SOURCES)
    foreach(s IN LISTS srcs)
      get_filename_component(s ${s} ABSOLUTE BASE_DIR ${dir})
      if(s MATCHES "\\.cpp$" AND NOT s MATCHES "_test\\.cpp$")
        list(APPEND files ${s})
      endif()
    endforeach()
  endif()
  file(GLOB hdrs ${dir}/*.h)
  foreach(h IN LISTS hdrs)
    get_filename_component(name ${h} NAME)
    if(NOT name MATCHES "test")
      list(APPEND files ${h})
    endif()
  endforeach()
  set(res)
  foreach(f IN LISTS files)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${f})
    orvo_layer(from ${rel})
    if(from STREQUAL "" OR NOT EXISTS ${f})
      continue()
    endif()
    file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]+\"")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([^\"]+)\".*" "\\1" inc "${line}")
      orvo_layer(to ${inc})
      if(NOT to STREQUAL "" AND to GREATER from)
        list(APPEND res "${rel} includes ${inc}")
      endif()
    endforeach()
  endforeach()
  set(${out} ${res} PARENT_SCOPE)
endfunction()

# The project libraries one library links directly (its interface link list).
function(orvo_package_links out target)
  get_property(pkgs GLOBAL PROPERTY ORVO_PACKAGES)
  get_target_property(links ${target} INTERFACE_LINK_LIBRARIES)
  set(res)
  foreach(l IN LISTS links)
    if(l IN_LIST pkgs OR l STREQUAL "orvo_proto_ctl")
      list(APPEND res ${l})
    endif()
  endforeach()
  set(${out} ${res} PARENT_SCOPE)
endfunction()

# Depth-first walk; "path" is the chain of libraries from the start, so that
# a cycle is reported with every library on it.
function(orvo_package_visit target path)
  get_property(state GLOBAL PROPERTY ORVO_VISIT_${target})
  if(state STREQUAL "done")
    return()
  endif()
  if(state STREQUAL "open")
    list(FIND path ${target} at)
    list(SUBLIST path ${at} -1 cycle)
    list(APPEND cycle ${target})
    list(JOIN cycle " -> " text)
    message(FATAL_ERROR "Project libraries depend on each other in a cycle: ${text}")
  endif()
  set_property(GLOBAL PROPERTY ORVO_VISIT_${target} open)
  list(APPEND path ${target})
  orvo_package_links(links ${target})
  foreach(l IN LISTS links)
    orvo_package_visit(${l} "${path}")
  endforeach()
  set_property(GLOBAL PROPERTY ORVO_VISIT_${target} done)
endfunction()

function(orvo_check_packages)
  get_property(named GLOBAL PROPERTY ORVO_NAMED_DEPS)
  foreach(pair IN LISTS named)
    string(REPLACE ":" ";" pair "${pair}")
    list(GET pair 0 from)
    list(GET pair 1 to)
    if(NOT TARGET ${to})
      message(FATAL_ERROR "${from} depends on ${to}, which is no project library")
    endif()
  endforeach()
  get_property(pkgs GLOBAL PROPERTY ORVO_PACKAGES)
  foreach(p IN LISTS pkgs)
    orvo_package_visit(${p} "")
  endforeach()
  set(upward)
  foreach(p IN LISTS pkgs)
    orvo_upward_includes(found ${p})
    list(APPEND upward ${found})
  endforeach()
  if(upward)
    list(JOIN upward "\n  " text)
    message(FATAL_ERROR "Headers of a higher layer included from below:\n  ${text}")
  endif()
  get_property(progs GLOBAL PROPERTY ORVO_UNIT_PROGRAMS)
  add_custom_target(orvo_unit_tests)
  if(progs)
    add_dependencies(orvo_unit_tests ${progs})
  endif()
endfunction()

# Runs when the folder that included this file (the top folder) has been read.
cmake_language(DEFER CALL orvo_check_packages)
