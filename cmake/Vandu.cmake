# vandu_test(NAME <name> LABEL unit|machine|gui SOURCES ... LIBS ... [TIMEOUT s])
# A GoogleTest executable registered as one CTest test with a label. A test
# skipped without saying why fails the run; skips with a reason are listed by
# scripts/test.sh.
function(vandu_test)
  cmake_parse_arguments(T "" "NAME;LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} vandu_testing GTest::gtest GTest::gtest_main Threads::Threads)
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  set_tests_properties(${T_NAME} PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT}
    # A test that picks no machine root of its own gets one in the build
    # tree, never the user's, and never another test's: tests run at once.
    ENVIRONMENT "VANDU_BUILD_DIR=${CMAKE_BINARY_DIR};VANDU_SOURCE_DIR=${CMAKE_SOURCE_DIR};QT_QPA_PLATFORM=offscreen;XDG_DATA_HOME=${CMAKE_BINARY_DIR}/test-home/${T_NAME}"
    FAIL_REGULAR_EXPRESSION ": Skipped\n\n\\[  SKIPPED \\]")
endfunction()

# vandu_hidden_exports(<target>...): a shared library or module that exports
# only the entries its sources mark for export (VANDU_EXPORT, or the
# visibility("default") attribute); its own internals and those of the
# static libraries linked into it stay inside.
function(vandu_hidden_exports)
  foreach(t IN LISTS ARGN)
    set_target_properties(${t} PROPERTIES CXX_VISIBILITY_PRESET hidden C_VISIBILITY_PRESET hidden
      VISIBILITY_INLINES_HIDDEN ON)
    target_link_options(${t} PRIVATE "LINKER:--exclude-libs,ALL"
      "LINKER:--version-script=${PROJECT_SOURCE_DIR}/cmake/hidden-std.map")
    set_property(TARGET ${t} APPEND PROPERTY LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/hidden-std.map)
  endforeach()
endfunction()
