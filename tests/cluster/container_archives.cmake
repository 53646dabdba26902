# Target container_archives: the ten workload image archives that deployment loads onto the
# nodes, written by build-images.sh into ${CMAKE_BINARY_DIR}/containers/dist (where the
# archive directory search finds them from any executable of the build).
set(VELTO_CONTAINER_DIST ${CMAKE_BINARY_DIR}/containers/dist)
set(VELTO_CONTAINER_ARCHIVES)
foreach(vendor nvidia amd)
  foreach(kind inference training gpu-stress collectives network)
    list(APPEND VELTO_CONTAINER_ARCHIVES ${VELTO_CONTAINER_DIST}/fennor-${kind}-${vendor}.tar)
  endforeach()
endforeach()
add_custom_command(
  OUTPUT ${VELTO_CONTAINER_ARCHIVES}
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/build-images.sh ${VELTO_CONTAINER_DIST}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/build-images.sh
  COMMENT "Writing the workload image archives into containers/dist"
  VERBATIM)
add_custom_target(container_archives ALL DEPENDS ${VELTO_CONTAINER_ARCHIVES})
