# ORVO_SANITIZE: the sanitizers every target of the tree is built with, as
# -fsanitize takes them ("address,undefined" or "thread"); empty for none.
# Sanitized builds go into their own build folder (scripts/test-sanitizers).
set(ORVO_SANITIZE "" CACHE STRING "Sanitizers to build with (address,undefined | thread)")
if(ORVO_SANITIZE)
  if(ORVO_SANITIZE MATCHES "thread" AND ORVO_SANITIZE MATCHES "address")
    message(FATAL_ERROR "ORVO_SANITIZE: thread and address cannot be combined")
  endif()
  add_compile_options(-fsanitize=${ORVO_SANITIZE} -fno-omit-frame-pointer)
  # gcc 12 warns of uninitialised members inside libstdc++ (std::function in
  # std::regex) only because of the sanitizers' instrumentation; the normal
  # build keeps the warning.
  add_compile_options(-Wno-maybe-uninitialized)
  if(ORVO_SANITIZE MATCHES "thread")
    # Boost.Asio orders its handlers with std::atomic_thread_fence, which
    # ThreadSanitizer does not model; gcc says so for every use.
    add_compile_options(-Wno-tsan)
  endif()
  add_link_options(-fsanitize=${ORVO_SANITIZE})
  # Line tables are all a sanitizer's report needs; full debug information
  # made one sanitized tree take some 24 GB of disk.
  add_compile_options(-g1)
  # The sanitized trees are built on every CI run and their tests are short:
  # -O1 compiles about a third faster than the configuration's -O2 and is
  # what the sanitizers are made for (it keeps reports close to the source).
  add_compile_options(-O1)
  if(ORVO_SANITIZE MATCHES "undefined")
    # A finding ends the test with a failure instead of a line in its output.
    # The vptr check is left out: with gcc 12 it takes the plugins, whose
    # base template has string_view references as template arguments
    # (NamedPlugin), for objects of another type in their destructors.
    add_compile_options(-fno-sanitize-recover=undefined -fno-sanitize=vptr)
  endif()
endif()
