# Pictures of the programs, drawn by resources/art/draw.py into the build tree.
set(VANDU_ART_DIR ${CMAKE_BINARY_DIR}/art CACHE INTERNAL "Drawn program pictures")
set(_draw ${PROJECT_SOURCE_DIR}/resources/art/draw.py)
if(EXISTS ${_draw})
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_custom_command(OUTPUT ${VANDU_ART_DIR}/.stamp
    COMMAND ${Python3_EXECUTABLE} ${_draw} ${VANDU_ART_DIR}
    COMMAND ${CMAKE_COMMAND} -E touch ${VANDU_ART_DIR}/.stamp
    DEPENDS ${_draw}
    COMMENT "Drawing program pictures")
  add_custom_target(vandu_art DEPENDS ${VANDU_ART_DIR}/.stamp)
endif()

# vandu_add_resources(<target> <script.rc>): compiles a resource script into
# a C++ source added to the target (the program's own resources). Files the
# script names are looked up beside it, then among the drawn pictures.
function(vandu_add_resources target script)
  get_filename_component(_name ${script} NAME_WE)
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/${target}_${_name}_rc.cpp)
  get_filename_component(_dir ${script} DIRECTORY)
  file(GLOB _inputs ${_dir}/*.h ${_dir}/*.bmp ${_dir}/*.png ${_dir}/*.ico)
  set(_deps vandu_rc ${script} ${_inputs})
  if(TARGET vandu_art)
    list(APPEND _deps vandu_art ${VANDU_ART_DIR}/.stamp)
  endif()
  add_custom_command(OUTPUT ${_out}
    COMMAND vandu_rc ${script} ${_out} -I ${VANDU_ART_DIR}
    DEPENDS ${_deps}
    WORKING_DIRECTORY ${_dir}
    COMMENT "Compiling resources ${_name}")
  target_sources(${target} PRIVATE ${_out})
endfunction()
