# orvo_package([DEPS libs...] [TEST_DEPS libs...] [PG])
#
# Declares the package of the calling folder: one static library from every
# *.cpp that is not a *_test.cpp (an INTERFACE library when there is none),
# named after the folder (internal/common/trace -> orvo_common_trace), and one
# GoogleTest executable from the *_test.cpp files, registered with CTest.
# PG marks tests that need the throw-away PostgreSQL server of the test run.

# Where the throw-away PostgreSQL server of the test run keeps its files and
# writes its connection parameters (tests/pg, internal/common/dbi/pgtest).
set(ORVO_PGTEST_DIR ${PROJECT_BINARY_DIR}/pgtest)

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
  cmake_parse_arguments(P "PG" "NAME" "DEPS;TEST_DEPS;SOURCES;EXCLUDE" ${ARGN})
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
  # Project targets are linked only once they exist, so that packages being
  # written side by side never break each other's configure step.
  set(deps)
  foreach(d IN LISTS P_DEPS)
    if(d MATCHES "^orvo_")
      list(APPEND deps "$<TARGET_NAME_IF_EXISTS:${d}>")
    else()
      list(APPEND deps ${d})
    endif()
  endforeach()
  set(P_DEPS ${deps})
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
  if(tests)
    add_executable(${target}_test ${tests})
    target_link_libraries(${target}_test PRIVATE ${target} ${P_TEST_DEPS}
      GTest::gmock GTest::gtest_main)
    target_compile_definitions(${target}_test PRIVATE
      ORVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}" ORVO_BINARY_DIR="${PROJECT_BINARY_DIR}")
    set(props LABELS unit)
    if(P_PG)
      list(APPEND props FIXTURES_REQUIRED pg)
    endif()
    gtest_discover_tests(${target}_test
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
      DISCOVERY_TIMEOUT 60
      PROPERTIES ${props})
  endif()
endfunction()
