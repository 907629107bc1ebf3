# Adds every direct subfolder of the current source folder that has a
# CMakeLists.txt (an umbrella folder of several deliverables).
file(GLOB _vandu_subdirs LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
foreach(_d IN LISTS _vandu_subdirs)
  if(IS_DIRECTORY ${_d} AND EXISTS ${_d}/CMakeLists.txt)
    add_subdirectory(${_d})
  endif()
endforeach()
