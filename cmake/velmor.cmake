# Helpers shared by the per-area CMake files.

# velmor_glob_sources(VAR dir...): every C++ source below the given folders.
function(velmor_glob_sources var)
  set(found)
  foreach(dir ${ARGN})
    file(GLOB_RECURSE part CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
    list(APPEND found ${part})
  endforeach()
  set(${var} ${found} PARENT_SCOPE)
endfunction()

# velmor_static_library(NAME dir...): a static library made of every source below the folders.
# A library without sources yet still exists, so dependants can link it.
function(velmor_static_library name)
  velmor_glob_sources(srcs ${ARGN})
  if(NOT srcs)
    set(stub ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${stub} "namespace velmor { [[maybe_unused]] static int ${name}_empty; }\n")
    set(srcs ${stub})
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  if(VELMOR_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
  endif()
endfunction()
