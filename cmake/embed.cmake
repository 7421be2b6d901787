# orvo_embed(<target> <folder> [NAME <function>])
#
# Compiles every file below <folder> (relative to the calling folder) into
# <target> as a table of name -> bytes, reached in C++ through
#   ORVO_EMBEDDED_FS(<function>)  // from internal/common/embed/embed.h
#   orvo::embedded::<function>().Get("sub/file.sql")
# <function> defaults to <target>_<folder> with every character that may not
# stand in a C++ name replaced by "_". The table is generated again when a
# file changes; adding or removing a file re-runs the configure step.
add_executable(orvo_embedgen ${PROJECT_SOURCE_DIR}/internal/common/embed/gen/embedgen.cpp)

function(orvo_embed target folder)
  cmake_parse_arguments(E "" "NAME" "" ${ARGN})
  get_filename_component(dir ${folder} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT IS_DIRECTORY ${dir})
    message(FATAL_ERROR "orvo_embed: ${dir} is not a folder")
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    message(FATAL_ERROR "orvo_embed: ${target} has no sources of its own to hold the files")
  endif()
  if(E_NAME)
    set(fn ${E_NAME})
  else()
    string(MAKE_C_IDENTIFIER "${target}_${folder}" fn)
  endif()

  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false ${dir}/*)
  list(SORT files)
  set(names "")
  foreach(f IN LISTS files)
    file(RELATIVE_PATH rel ${dir} ${f})
    string(APPEND names "${rel}\n")
  endforeach()
  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${fn}.embed.txt)
  set(old "")
  if(EXISTS ${list_file})
    file(READ ${list_file} old)
  endif()
  if(NOT old STREQUAL names)
    file(WRITE ${list_file} "${names}")
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${fn}.embed.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND orvo_embedgen ${out} ${fn} ${dir} ${list_file}
    DEPENDS orvo_embedgen ${list_file} ${files}
    COMMENT "Embedding ${folder} into ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
