# vandu_component_label(<var>): the component folder (one of
# VANDU_ALL_COMPONENTS, or testing, fuzz) that holds the current source
# folder, as the test label of that component: platform/fat, console,
# backup/engine... `ctest -L` takes a regular expression, so `ctest -L fat`
# runs the FAT tests and `ctest -L platform` the whole platform. As
# `-L machine` also matches platform/machine, `-L '^machine$'` picks the
# machine tests alone.
function(vandu_component_label var)
  file(RELATIVE_PATH _rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(_best "")
  foreach(c IN LISTS VANDU_ALL_COMPONENTS ITEMS testing fuzz)
    string(LENGTH "${c}" _n)
    string(LENGTH "${_best}" _nb)
    if((_rel STREQUAL c OR _rel MATCHES "^${c}/") AND _n GREATER _nb)
      set(_best ${c})
    endif()
  endforeach()
  if(NOT _best)
    message(FATAL_ERROR "Tests in ${_rel}: the folder is in no component of VANDU_ALL_COMPONENTS")
  endif()
  set(${var} ${_best} PARENT_SCOPE)
endfunction()

# vandu_test(NAME <name> LABEL unit|machine|gui SOURCES ... LIBS ... [TIMEOUT s])
# A GoogleTest executable registered as one CTest test with its kind label
# and its component label. A test skipped without saying why fails the run;
# skips with a reason are listed by scripts/test.sh.
function(vandu_test)
  cmake_parse_arguments(T "" "NAME;LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(NOT T_LABEL MATCHES "^(unit|machine|gui)$")
    message(FATAL_ERROR "Test ${T_NAME}: LABEL is unit, machine or gui, not ${T_LABEL}")
  endif()
  vandu_component_label(_component)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${T_NAME} ${T_SOURCES} ${PROJECT_SOURCE_DIR}/testing/src/host_owner.cpp)
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} vandu_testing GTest::gtest GTest::gtest_main Threads::Threads)
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABEL};${_component}" TIMEOUT ${T_TIMEOUT}
    # A test that picks no machine root of its own gets one in the build
    # tree, never the user's, and never another test's: tests run at once.
    ENVIRONMENT "VANDU_BUILD_DIR=${CMAKE_BINARY_DIR};VANDU_SOURCE_DIR=${CMAKE_SOURCE_DIR};QT_QPA_PLATFORM=offscreen;XDG_DATA_HOME=${CMAKE_BINARY_DIR}/test-home/${T_NAME}"
    FAIL_REGULAR_EXPRESSION ": Skipped\n\n\\[  SKIPPED \\]"
    FIXTURES_REQUIRED vandu_test_hosts)
  if(VANDU_SANITIZE)
    # Leaks of outside libraries that we cannot free are named in one file;
    # options given from outside come after and win.
    set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT_MODIFICATION
      "LSAN_OPTIONS=string_prepend:suppressions=${PROJECT_SOURCE_DIR}/testing/lsan.supp:")
  endif()
endfunction()

# vandu_test_variant(NAME <name> OF <test> FILTER <gtest filter>): one more
# CTest test that runs <test>'s executable on the cases <filter> picks, with
# <test>'s labels, timeout and skip rule, and a machine root of its own.
function(vandu_test_variant)
  cmake_parse_arguments(V "" "NAME;OF;FILTER" "" ${ARGN})
  add_test(NAME ${V_NAME} COMMAND ${V_OF} --gtest_filter=${V_FILTER})
  foreach(p LABELS TIMEOUT ENVIRONMENT ENVIRONMENT_MODIFICATION FAIL_REGULAR_EXPRESSION)
    get_test_property(${V_OF} ${p} _${p})
  endforeach()
  list(FILTER _ENVIRONMENT EXCLUDE REGEX "^GTEST_FILTER=")
  string(REPLACE "test-home/${V_OF}" "test-home/${V_NAME}" _ENVIRONMENT "${_ENVIRONMENT}")
  set_tests_properties(${V_NAME} PROPERTIES LABELS "${_LABELS}" TIMEOUT ${_TIMEOUT} ENVIRONMENT "${_ENVIRONMENT}"
    FAIL_REGULAR_EXPRESSION "${_FAIL_REGULAR_EXPRESSION}" FIXTURES_REQUIRED vandu_test_hosts)
  if(_ENVIRONMENT_MODIFICATION)
    set_tests_properties(${V_NAME} PROPERTIES ENVIRONMENT_MODIFICATION "${_ENVIRONMENT_MODIFICATION}")
  endif()
endfunction()

# vandu_module(NAME <target> KIND driver|keyplugin|provider|shellext|library
#              EXPORTS <symbol>... [OBJECTS <object library>...])
# The one way a module (a library loaded by name, or a product library
# programs link) is linked: compiled with hidden visibility and linked with a
# version script that exports exactly EXPORTS, so its own internals, the
# static libraries linked into it and the standard library's instantiations
# stay inside (OBJECTS: object libraries compiled into it, given the same
# visibility). Each module and its declared list go to
# <build>/module-exports.txt, which `scripts/check-seam.sh --links` holds the
# built file to.
function(vandu_module)
  cmake_parse_arguments(M "" "NAME;KIND" "EXPORTS;OBJECTS" ${ARGN})
  if(NOT M_KIND MATCHES "^(driver|keyplugin|provider|shellext|library)$")
    message(FATAL_ERROR "Module ${M_NAME}: KIND is driver, keyplugin, provider, shellext or library, not '${M_KIND}'")
  endif()
  if(NOT M_EXPORTS)
    message(FATAL_ERROR "Module ${M_NAME}: EXPORTS names what it exports")
  endif()
  foreach(t IN ITEMS ${M_NAME} ${M_OBJECTS})
    set_target_properties(${t} PROPERTIES CXX_VISIBILITY_PRESET hidden C_VISIBILITY_PRESET hidden
      VISIBILITY_INLINES_HIDDEN ON)
  endforeach()
  list(JOIN M_EXPORTS "; " _globals)
  set(_map ${CMAKE_BINARY_DIR}/exports/${M_NAME}.map)
  file(CONFIGURE OUTPUT ${_map} CONTENT "/* ${M_NAME} (${M_KIND}) */\n{\n  global: ${_globals};\n  local: *;\n};\n")
  target_link_options(${M_NAME} PRIVATE "LINKER:--exclude-libs,ALL" "LINKER:--version-script=${_map}")
  set_property(TARGET ${M_NAME} APPEND PROPERTY LINK_DEPENDS ${_map})
  list(JOIN M_EXPORTS "," _list)
  set_property(GLOBAL APPEND PROPERTY VANDU_MODULES "${M_NAME}|${M_KIND}|$<TARGET_FILE:${M_NAME}>|${_list}")
endfunction()

# Writes <build>/module-exports.txt: "name|kind|file|export,export..." a line.
function(vandu_write_module_exports file)
  get_property(_modules GLOBAL PROPERTY VANDU_MODULES)
  list(JOIN _modules "\n" _text)
  file(GENERATE OUTPUT ${file} CONTENT "${_text}\n")
endfunction()

# vandu_require(<target>...): the targets of other folders that what follows
# is built from. A build that leaves their folders out (VANDU_COMPONENTS)
# stops here, naming each one missing, instead of quietly building less.
function(vandu_require)
  set(_missing "")
  foreach(t IN LISTS ARGN)
    if(NOT TARGET ${t})
      list(APPEND _missing ${t})
    endif()
  endforeach()
  if(_missing)
    file(RELATIVE_PATH _rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    string(REPLACE ";" ", " _missing "${_missing}")
    message(FATAL_ERROR "${_rel} needs the target(s) ${_missing}, which this build does not define: "
      "add the folders that make them to VANDU_COMPONENTS (empty builds all)")
  endif()
endfunction()
