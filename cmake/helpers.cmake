# Shared helpers. Every directory below tests/, bench/ and tools/ that holds a
# CMakeLists.txt is added by its parent's glob, so new work never edits a shared list.

# Adds every immediate or nested subdirectory of DIR that has a CMakeLists.txt.
function(vs_add_all_subdirectories dir)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS "${dir}/*/CMakeLists.txt")
  list(SORT lists)
  foreach(l IN LISTS lists)
    get_filename_component(d "${l}" DIRECTORY)
    file(RELATIVE_PATH rel "${CMAKE_CURRENT_SOURCE_DIR}" "${d}")
    add_subdirectory("${d}" "${CMAKE_CURRENT_BINARY_DIR}/${rel}")
  endforeach()
endfunction()

# vs_paths(target NAME value [NAME value ...])
# Paths a test or benchmark needs (the checkout, the build, a program it runs), as the strings
# vesmer::test::paths::NAME (tests/support/paths.h), each defined in a small source generated for
# the target. None stands on the command line of the target's own sources, so those compile the
# same in every clone and a fresh clone's build reuses what ccache holds of them.
function(vs_paths target)
  set(args ${ARGN})
  while(args)
    list(POP_FRONT args name value)
    set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_path_${name}.cpp)
    file(GENERATE OUTPUT ${out} CONTENT
      "namespace vesmer::test::paths {\nextern const char* const ${name};\nconst char* const ${name} = R\"(${value})\";\n}\n")
    target_sources(${target} PRIVATE ${out})
  endwhile()
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
endfunction()

# vs_test(NAME name SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s])
# A GoogleTest executable registered case by case with CTest.
function(vs_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  vs_paths(${T_NAME} source "${PROJECT_SOURCE_DIR}" binary "${PROJECT_BINARY_DIR}")
  if(CMAKE_CURRENT_SOURCE_DIR MATCHES "/tests/engine(/|$)")
    list(APPEND T_LABELS engine)
  endif()
  # The desktop back end and its shell: threads, jobs, caches, hand-over (run under ThreadSanitizer).
  if(CMAKE_CURRENT_SOURCE_DIR MATCHES "/tests/(main|shell)(/|$)")
    list(APPEND T_LABELS backend)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
endfunction()

# vs_reference_test(NAME name STAGES target DRIVER script [PARTS part ...])
# A stage dumper checked against the PyTorch reference: the driver (run with
# Debian's python3) writes tiny models, runs the dumper and compares every stage.
# With PARTS, an entry NAME_PART for each group of the driver's cases, so that they
# spread over the cores; the driver is told all the parts and fails unless they are
# exactly its groups, so no case is left out.
function(vs_reference_test)
  cmake_parse_arguments(R "" "NAME;STAGES;DRIVER" "PARTS" ${ARGN})
  add_executable(${R_STAGES} ${R_STAGES}.cpp)
  target_link_libraries(${R_STAGES} PRIVATE vs_engine_internal)
  set(command /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/${R_DRIVER}
              --stages $<TARGET_FILE:${R_STAGES}> --source ${PROJECT_SOURCE_DIR})
  if(NOT R_PARTS)
    add_test(NAME ${R_NAME} COMMAND ${command} --work ${CMAKE_CURRENT_BINARY_DIR}/${R_NAME})
    set_tests_properties(${R_NAME} PROPERTIES LABELS engine TIMEOUT 300)
    return()
  endif()
  list(JOIN R_PARTS "," all)
  foreach(part IN LISTS R_PARTS)
    add_test(NAME ${R_NAME}_${part}
      COMMAND ${command} --work ${CMAKE_CURRENT_BINARY_DIR}/${R_NAME}/${part} --part ${part} --parts ${all})
    set_tests_properties(${R_NAME}_${part} PROPERTIES LABELS engine TIMEOUT 300)
  endforeach()
endfunction()

# vs_case_tests(NAME name SCRIPT file TIMEOUT s COST c [SLOW case cost ...] [AFTER case before ...] ARGS ...)
# A page or window test file with a test entry per case: NAME_CASE runs the file with ARGS and
# --case CASE, on a display of its own, so that the entries spread over the cores. The cases are
# the file's functions marked "@case" on the line above their "def", read again whenever the file
# changes; the file is told how many were found and fails if it has others. COST puts the longest
# first when tests run in parallel; SLOW gives a case a cost of its own. AFTER makes a case start
# from what the case `before` left (a CTest fixture: before runs first, also when only the case
# is asked for, and a failed before leaves the case unrun).
function(vs_case_tests)
  cmake_parse_arguments(C "" "NAME;SCRIPT;TIMEOUT;COST" "ARGS;SLOW;AFTER" ${ARGN})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${C_SCRIPT})
  file(READ ${C_SCRIPT} text)
  string(REGEX MATCHALL "\n@case\r?\ndef [A-Za-z0-9_]+" found "${text}")
  if(NOT found)
    message(FATAL_ERROR "${C_SCRIPT}: no case (a function with \"@case\" on the line above its \"def\")")
  endif()
  list(LENGTH found count)
  foreach(f IN LISTS found)
    string(REGEX REPLACE ".*def " "" case "${f}")
    set(cost ${C_COST})
    list(FIND C_SLOW ${case} at)
    if(at GREATER -1)
      math(EXPR at "${at} + 1")
      list(GET C_SLOW ${at} cost)
    endif()
    add_test(NAME ${C_NAME}_${case}
      COMMAND dbus-run-session -- /usr/bin/python3 ${C_SCRIPT} ${C_ARGS}
              --out ${CMAKE_CURRENT_BINARY_DIR}/${C_NAME}/${case} --case ${case} --cases ${count})
    set_tests_properties(${C_NAME}_${case} PROPERTIES TIMEOUT ${C_TIMEOUT} LABELS desktop COST ${cost}
      ENVIRONMENT VS_ENTRY_LIMIT=${C_TIMEOUT})
  endforeach()
  list(LENGTH C_AFTER pairs)
  if(pairs GREATER 0)
    math(EXPR last "${pairs} - 1")
    foreach(at RANGE 0 ${last} 2)
      math(EXPR next "${at} + 1")
      list(GET C_AFTER ${at} case)
      list(GET C_AFTER ${next} before)
      set_property(TEST ${C_NAME}_${before} APPEND PROPERTY FIXTURES_SETUP ${C_NAME}_${before})
      set_property(TEST ${C_NAME}_${case} APPEND PROPERTY FIXTURES_REQUIRED ${C_NAME}_${before})
    endforeach()
  endif()
endfunction()
