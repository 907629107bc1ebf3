# vandu_add_resources(<target> <script.rc>): compiles a resource script into
# a C++ source added to the target (the program's own resources).
function(vandu_add_resources target script)
  get_filename_component(_name ${script} NAME_WE)
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/${target}_${_name}_rc.cpp)
  get_filename_component(_dir ${script} DIRECTORY)
  add_custom_command(OUTPUT ${_out}
    COMMAND vandu_rc ${script} ${_out} ${ARGN}
    DEPENDS vandu_rc ${script} ${ARGN}
    WORKING_DIRECTORY ${_dir}
    COMMENT "Compiling resources ${_name}")
  target_sources(${target} PRIVATE ${_out})
endfunction()
