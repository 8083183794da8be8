# What `cmake --install` puts under a prefix for hosts: the library, the
# headers a host includes, pkg-config and CMake package files, the programs,
# the manual and the shell completion.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Host headers: the engine's interfaces, the writers' quality and alpha views, and every
# foundation header they pull in, found by following their includes so that a
# new include in an interface header cannot leave the installed set short.
# They keep their places relative to include/pelto, so the same
# #include "engine/interface/IPelto.h" works inside and outside the tree.
file(GLOB PELTO_HOST_HEADER_ROOTS RELATIVE ${CMAKE_SOURCE_DIR} CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/engine/interface/*.h)
list(APPEND PELTO_HOST_HEADER_ROOTS engine/writer/IImageQuality.h engine/writer/IImageAlphaDrop.h)
set(PELTO_HOST_HEADERS "")
set(pending ${PELTO_HOST_HEADER_ROOTS})
while(pending)
  list(POP_FRONT pending header)
  if(header IN_LIST PELTO_HOST_HEADERS)
    continue()
  endif()
  if(NOT EXISTS ${CMAKE_SOURCE_DIR}/${header})
    message(FATAL_ERROR "host header ${header} is included but missing")
  endif()
  list(APPEND PELTO_HOST_HEADERS ${header})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${header})
  file(STRINGS ${CMAKE_SOURCE_DIR}/${header} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" included "${line}")
    list(APPEND pending ${included})
  endforeach()
endwhile()
list(SORT PELTO_HOST_HEADERS)
set(PELTO_INCLUDE_SUBDIR ${CMAKE_INSTALL_INCLUDEDIR}/pelto)
foreach(header IN LISTS PELTO_HOST_HEADERS)
  get_filename_component(dir ${header} DIRECTORY)
  install(FILES ${CMAKE_SOURCE_DIR}/${header} DESTINATION ${PELTO_INCLUDE_SUBDIR}/${dir})
endforeach()

# The library with its soname link and the development link, and the CMake
# package: find_package(Pelto 1) then target_link_libraries(app Pelto::pelto).
install(TARGETS pelto EXPORT PeltoTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${PELTO_INCLUDE_SUBDIR})
set(PELTO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Pelto)
install(EXPORT PeltoTargets NAMESPACE Pelto:: DESTINATION ${PELTO_CMAKE_DIR})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/PeltoConfig.cmake.in
  ${CMAKE_BINARY_DIR}/cmake/PeltoConfig.cmake INSTALL_DESTINATION ${PELTO_CMAKE_DIR})
# A new major version is a new soname: only the same major version matches.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/cmake/PeltoConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/cmake/PeltoConfig.cmake ${CMAKE_BINARY_DIR}/cmake/PeltoConfigVersion.cmake
  DESTINATION ${PELTO_CMAKE_DIR})

# pelto.pc is written when installing, so that it names the prefix actually
# installed to (cmake --install --prefix P), not the one configured.
# What the library itself links is listed for `pkg-config --static` in
# Libs.private, resolved now from those libraries' own pkg-config files. It is
# not named in Requires.private: pkg-config hands the compile flags of those
# packages (OpenMP, ImageMagick's HDRI defines, OpenAL's include directory) to
# every host, although no installed header includes theirs.
set(PELTO_PC_PRIVATE_MODULES
  libavformat libavcodec libavutil libswscale libswresample MagickCore-6.Q16HDRI libjpeg libpng libwebp lcms2 openal expat)
execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} --static --libs ${PELTO_PC_PRIVATE_MODULES}
  OUTPUT_VARIABLE PELTO_PC_LIBS_PRIVATE OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE pc_result)
if(NOT pc_result EQUAL 0)
  message(FATAL_ERROR "pkg-config --static --libs ${PELTO_PC_PRIVATE_MODULES} failed")
endif()
string(APPEND PELTO_PC_LIBS_PRIVATE " -pthread")
foreach(lib IN LISTS CMAKE_DL_LIBS)
  string(APPEND PELTO_PC_LIBS_PRIVATE " -l${lib}")
endforeach()
# Two steps: the prefix is left in place now and filled in when installing.
set(PELTO_PC_PREFIX "@PELTO_PC_PREFIX@")
configure_file(${CMAKE_SOURCE_DIR}/cmake/pelto.pc.in ${CMAKE_BINARY_DIR}/cmake/pelto.pc.in @ONLY)
install(CODE "
  set(PELTO_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${CMAKE_BINARY_DIR}/cmake/pelto.pc.in\" \"${CMAKE_BINARY_DIR}/cmake/install/pelto.pc\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\"
    TYPE FILE FILES \"${CMAKE_BINARY_DIR}/cmake/install/pelto.pc\")")

# The manual carries the version of this build; bash completion where
# bash-completion looks for it on demand.
configure_file(${CMAKE_SOURCE_DIR}/docs/pelto.1 ${CMAKE_BINARY_DIR}/docs/pelto.1 @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/docs/pelto.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/docs/pelto.bash-completion
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME pelto)
