# vesk_add_e2e_test(NAME SOURCES a.cpp LIBS lib1 [PROGRAMS DEFINE=target ...]
#                   [DEFINES NAME=value ...] [DEPENDS target ...] [LABELS l] [TIMEOUT s]
#                   [RESOURCE_LOCK name] [PRIVATE_NET] [SERIAL])
# A test that runs programs of this build as child processes: a vesk_add_test whose every
# PROGRAMS entry is built before it and whose path it knows as the macro DEFINE
# ("ECHO_DESK_EXE=echo_desk_hub" defines ECHO_DESK_EXE as the hub executable's path), built
# after every DEPENDS target (files the programs read, such as the language files).
# Every target named is a hard dependency: a missing one stops the configuration instead of
# dropping the test.
function(vesk_add_e2e_test name)
  if(NOT VESK_TESTS)
    return()
  endif()
  cmake_parse_arguments(E "SERIAL;PRIVATE_NET" "TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS;PROGRAMS;DEFINES;DEPENDS;LABELS"
                        ${ARGN})
  set(forward SOURCES ${E_SOURCES} LIBS ${E_LIBS})
  # The options vesk_add_test takes as they stand.
  foreach(key IN ITEMS LABELS TIMEOUT RESOURCE_LOCK)
    if(E_${key})
      list(APPEND forward ${key} ${E_${key}})
    endif()
  endforeach()
  foreach(flag IN ITEMS SERIAL PRIVATE_NET)
    if(E_${flag})
      list(APPEND forward ${flag})
    endif()
  endforeach()
  vesk_add_test(${name} ${forward})
  foreach(entry IN LISTS E_PROGRAMS)
    string(FIND "${entry}" "=" eq)
    if(eq LESS 1)
      message(FATAL_ERROR "vesk_add_e2e_test(${name}): PROGRAMS entry '${entry}' is not DEFINE=target")
    endif()
    string(SUBSTRING "${entry}" 0 ${eq} define)
    math(EXPR from "${eq} + 1")
    string(SUBSTRING "${entry}" ${from} -1 program)
    target_compile_definitions(${name} PRIVATE ${define}="$<TARGET_FILE:${program}>")
    add_dependencies(${name} ${program})
  endforeach()
  if(E_DEPENDS)
    add_dependencies(${name} ${E_DEPENDS})
  endif()
  foreach(define IN LISTS E_DEFINES)
    string(FIND "${define}" "=" eq)
    if(eq LESS 1)
      target_compile_definitions(${name} PRIVATE ${define})
    else()
      string(SUBSTRING "${define}" 0 ${eq} key)
      math(EXPR from "${eq} + 1")
      string(SUBSTRING "${define}" ${from} -1 value)
      target_compile_definitions(${name} PRIVATE ${key}="${value}")
    endif()
  endforeach()
endfunction()
