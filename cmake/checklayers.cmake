# Fails when a file of src/ includes a header of a layer that is not its own
# nor below it (the layers are described in layertable.cmake).
# Run as: cmake -DSOURCE_DIR=<src> -P checklayers.cmake
cmake_policy(SET CMP0057 NEW)
include(${CMAKE_CURRENT_LIST_DIR}/layertable.cmake)

# The layers a file of `layer` may include from: itself and every layer it
# stands on, directly or through others.
function(allowed_layers layer out)
  set(result ${layer})
  set(pending ${STONEWICK_LAYER_BELOW_${layer}})
  while(pending)
    list(POP_FRONT pending next)
    if(NOT next IN_LIST result)
      list(APPEND result ${next})
      list(APPEND pending ${STONEWICK_LAYER_BELOW_${next}})
    endif()
  endwhile()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

foreach(layer ${STONEWICK_LAYERS})
  file(GLOB headers RELATIVE ${SOURCE_DIR}/${layer} ${SOURCE_DIR}/${layer}/*.h)
  foreach(header ${headers})
    set(LAYER_OF_${header} ${layer})
  endforeach()
endforeach()

set(violations "")
foreach(layer ${STONEWICK_LAYERS})
  allowed_layers(${layer} allowed)
  file(GLOB files ${SOURCE_DIR}/${layer}/*.h ${SOURCE_DIR}/${layer}/*.cpp)
  foreach(file ${files})
    file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line ${includes})
      string(REGEX REPLACE ".*\"([^\"]*)\".*" "\\1" header "${line}")
      get_filename_component(header ${header} NAME)
      set(target_layer ${LAYER_OF_${header}})
      if(target_layer AND NOT target_layer IN_LIST allowed)
        file(RELATIVE_PATH shown ${SOURCE_DIR} ${file})
        string(APPEND violations "  ${shown} (layer ${layer}) includes ${header} (layer ${target_layer})\n")
      endif()
    endforeach()
  endforeach()
endforeach()

if(violations)
  message(FATAL_ERROR "A layer may include only its own headers and those of the layers it stands on:\n${violations}")
endif()
