# The layers of src/ and their include rule are in layertable.cmake.
include(${CMAKE_CURRENT_LIST_DIR}/layertable.cmake)

# Makes the library stonewick_<layer> from src/<layer>/*.cpp (an interface
# library while the layer is headers only), on top of the layers it stands on.
function(stonewick_add_layer layer)
  set(dir ${CMAKE_SOURCE_DIR}/src/${layer})
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  list(REMOVE_ITEM sources ${CMAKE_SOURCE_DIR}/src/server/servermain.cpp)
  set(below ${STONEWICK_LAYER_BELOW_${layer}})
  list(TRANSFORM below PREPEND stonewick_)
  if(sources)
    add_library(stonewick_${layer} STATIC ${sources})
    target_include_directories(stonewick_${layer} PUBLIC ${dir})
    target_compile_options(stonewick_${layer} PRIVATE ${STONEWICK_WARNINGS})
    if(below)
      target_link_libraries(stonewick_${layer} PUBLIC ${below})
    endif()
    add_dependencies(stonewick_${layer} stonewick_layer_check)
  else()
    add_library(stonewick_${layer} INTERFACE)
    target_include_directories(stonewick_${layer} INTERFACE ${dir})
    if(below)
      target_link_libraries(stonewick_${layer} INTERFACE ${below})
    endif()
  endif()
endfunction()

# Every build first checks the include rule over all of src/.
add_custom_target(stonewick_layer_check
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR}/src
          -P ${CMAKE_SOURCE_DIR}/cmake/checklayers.cmake
  COMMENT "Checking the layer rule of src/")
