# tallowbay_add_bundle(NAME <name> VERSION <version> DIRECTORY <dir>)
# Assembles <dir>/Tallowbay.app with Contents/Info.plist, Contents/MacOS/Tallowbay and
# Contents/Helpers/tallowbay-fetch (the network work of one operation),
# Contents/Helpers/tallowbay-unpack (the listing and unpacking of one release archive) and
# Contents/Resources holding the service runtime and scripts.
set(TALLOWBAY_RESOURCE_FILES
    agent.py mac_voice_worker.py validate_archive.py app_lifecycle.py)
set(TALLOWBAY_RESOURCE_DIR "${CMAKE_SOURCE_DIR}/devkit/services" CACHE PATH
    "Folder holding the service scripts copied into the bundle's Resources")
set(TALLOWBAY_PYTHON_RUNTIME "${CMAKE_SOURCE_DIR}/devkit/runtime/python3.12" CACHE FILEPATH
    "Interpreter placed at Resources/runtime/x86_64/python/bin/python3.12")

function(tallowbay_add_bundle)
  cmake_parse_arguments(ARG "" "NAME;VERSION;DIRECTORY" "" ${ARGN})
  set(app "${ARG_DIRECTORY}/Tallowbay.app")
  set(constants tallowbay_constants_${ARG_NAME})
  tallowbay_constants_library(${constants} "${ARG_VERSION}")

  set(exe tallowbay_${ARG_NAME})
  add_executable(${exe} "${CMAKE_SOURCE_DIR}/src/app/main.cpp")
  target_link_libraries(${exe} PRIVATE tallowbay_roots tallowbay_app_libs ${constants} tallowbay_warnings)
  target_link_libraries(${exe} PRIVATE tallowbay_code_size)
  tallowbay_compact_executable(${exe})
  set_target_properties(${exe} PROPERTIES OUTPUT_NAME Tallowbay
                        RUNTIME_OUTPUT_DIRECTORY "${app}/Contents/MacOS")

  set(fetch tallowbay_fetch_${ARG_NAME})
  add_executable(${fetch} "${CMAKE_SOURCE_DIR}/src/app/fetch_main.cpp")
  target_link_libraries(${fetch} PRIVATE tallowbay_fetch tallowbay_warnings)
  target_link_libraries(${fetch} PRIVATE tallowbay_code_size)
  tallowbay_compact_executable(${fetch})
  set_target_properties(${fetch} PROPERTIES OUTPUT_NAME tallowbay-fetch
                        RUNTIME_OUTPUT_DIRECTORY "${app}/Contents/Helpers")
  add_dependencies(${exe} ${fetch})

  # QtCore and libarchive only: the unpack helper links nothing of the agent.
  set(unpack tallowbay_unpack_${ARG_NAME})
  add_executable(${unpack} "${CMAKE_SOURCE_DIR}/src/app/unpack_main.cpp")
  target_link_libraries(${unpack} PRIVATE tallowbay_unpacker tallowbay_warnings)
  set_target_properties(${unpack} PROPERTIES OUTPUT_NAME tallowbay-unpack AUTOMOC OFF
                        RUNTIME_OUTPUT_DIRECTORY "${app}/Contents/Helpers")
  add_dependencies(${exe} ${unpack})

  set(TB_VERSION "${ARG_VERSION}")
  set(TB_BUNDLE_ID "${TALLOWBAY_BUNDLE_ID}")
  configure_file("${CMAKE_SOURCE_DIR}/cmake/Info.plist.in" "${app}/Contents/Info.plist" @ONLY)

  set(res "${app}/Contents/Resources")
  # Development bundles name their extra CA (the stand-in console's) in a file of their own for
  # the stand-in metrics service: the agent hands services none of its TALLOWBAY_* variables,
  # so the service cannot learn it from its environment. Release builds have no extra CA, and
  # so no such file.
  if(TALLOWBAY_EXTRA_CA STREQUAL "")
    file(REMOVE "${res}/development-ca-path.txt")
  else()
    file(CONFIGURE OUTPUT "${res}/development-ca-path.txt" CONTENT "${TALLOWBAY_EXTRA_CA}\n")
  endif()
  set(stamp "${CMAKE_BINARY_DIR}/stamps/${ARG_NAME}-resources.stamp")
  set(sources "${TALLOWBAY_PYTHON_RUNTIME}")
  set(commands COMMAND ${CMAKE_COMMAND} -E make_directory "${res}/runtime/x86_64/python/bin"
               COMMAND ${CMAKE_COMMAND} -E copy "${TALLOWBAY_PYTHON_RUNTIME}"
                       "${res}/runtime/x86_64/python/bin/python3.12")
  foreach(f IN LISTS TALLOWBAY_RESOURCE_FILES)
    list(APPEND sources "${TALLOWBAY_RESOURCE_DIR}/${f}")
    list(APPEND commands COMMAND ${CMAKE_COMMAND} -E copy "${TALLOWBAY_RESOURCE_DIR}/${f}" "${res}/${f}")
  endforeach()
  add_custom_command(OUTPUT "${stamp}" ${commands}
                     COMMAND ${CMAKE_COMMAND} -E touch "${stamp}"
                     DEPENDS ${sources} COMMENT "Assembling ${app} resources")
  add_custom_target(${exe}_resources ALL DEPENDS "${stamp}")
  add_dependencies(${exe} ${exe}_resources)
  set_property(GLOBAL APPEND PROPERTY TALLOWBAY_BUNDLES "${app}")
endfunction()
