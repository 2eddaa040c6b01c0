# Install rules: the tool in bin/, the libraries and their CMake package in lib/,
# the headers a host adapter includes in include/ombrel/, the models in
# share/ombrel/models/. The prefix may be moved after installing.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(OMBREL_INSTALL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ombrel)
set(OMBREL_INSTALL_INCLUDE_DIR ${CMAKE_INSTALL_INCLUDEDIR}/ombrel)
set(OMBREL_INSTALL_MODELS_DIR ${CMAKE_INSTALL_DATADIR}/ombrel/models)

# The headers of the plugin and the host stand-in, of the capture library,
# analysis/analysis.h, and every project header they include, found by following their #include "..."
# lines. They keep their folders, since they include each other as
# "host/value.h" and so on.
function(ombrel_header_closure out)
  set(_todo ${ARGN})
  set(_seen)
  while(_todo)
    list(POP_FRONT _todo _header)
    if(_header IN_LIST _seen OR NOT EXISTS ${PROJECT_SOURCE_DIR}/${_header})
      continue()
    endif()
    list(APPEND _seen ${_header})
    set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${_header})
    file(STRINGS ${PROJECT_SOURCE_DIR}/${_header} _lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(_line ${_lines})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" _included "${_line}")
      list(APPEND _todo ${_included})
    endforeach()
  endwhile()
  list(SORT _seen)
  set(${out} ${_seen} PARENT_SCOPE)
endfunction()

file(GLOB _adapter_headers RELATIVE ${PROJECT_SOURCE_DIR} CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/Classes/*.h
     ${PROJECT_SOURCE_DIR}/host/*.h)
file(GLOB _capture_headers RELATIVE ${PROJECT_SOURCE_DIR} CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/capture/*.h)
ombrel_header_closure(_installed_headers ${_adapter_headers} ${_capture_headers} analysis/analysis.h)
foreach(_header ${_installed_headers})
  get_filename_component(_folder ${_header} DIRECTORY)
  install(FILES ${_header} DESTINATION ${OMBREL_INSTALL_INCLUDE_DIR}/${_folder})
endforeach()

# The installed libraries carry their objects; what they need comes from the
# installed JUCE archive (the plugin's threads) and the system's packages.
# ombrel::capture needs no JUCE.
target_compile_features(ombrel_capture PUBLIC cxx_std_20)
target_link_libraries(ombrel_capture INTERFACE $<INSTALL_INTERFACE:Eigen3::Eigen>
                                               $<INSTALL_INTERFACE:nlohmann_json::nlohmann_json>)
target_compile_features(ombrel PUBLIC cxx_std_20)
target_link_libraries(ombrel INTERFACE $<INSTALL_INTERFACE:ombrel::ombrel_juce> $<INSTALL_INTERFACE:Threads::Threads>)
install(
  TARGETS ombrel ombrel_capture ombrel_juce
  EXPORT ombrelTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${OMBREL_INSTALL_INCLUDE_DIR})
install(EXPORT ombrelTargets NAMESPACE ombrel:: DESTINATION ${OMBREL_INSTALL_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/ombrelConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/ombrelConfig.cmake INSTALL_DESTINATION ${OMBREL_INSTALL_CMAKE_DIR}
                              PATH_VARS OMBREL_INSTALL_MODELS_DIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/ombrelConfigVersion.cmake COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/ombrelConfig.cmake ${PROJECT_BINARY_DIR}/ombrelConfigVersion.cmake
        DESTINATION ${OMBREL_INSTALL_CMAKE_DIR})

# The installed tool finds the demo model relative to its own folder.
if(TARGET ombrel_cli)
  install(TARGETS ombrel_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  cmake_path(ABSOLUTE_PATH OMBREL_INSTALL_MODELS_DIR BASE_DIRECTORY ${CMAKE_INSTALL_PREFIX} OUTPUT_VARIABLE _models)
  file(RELATIVE_PATH _models_from_bin ${CMAKE_INSTALL_FULL_BINDIR} ${_models})
  set_property(SOURCE ${PROJECT_SOURCE_DIR}/cli/paths.cpp TARGET_DIRECTORY ombrel_cli_lib APPEND
               PROPERTY COMPILE_DEFINITIONS OMBREL_INSTALLED_MODELS_DIR="${_models_from_bin}")
endif()
install(FILES ${PROJECT_SOURCE_DIR}/models/demo.nam ${PROJECT_SOURCE_DIR}/models/lowpass.nam
        DESTINATION ${OMBREL_INSTALL_MODELS_DIR})
