# Install rules: the programs, the library with its public headers, the
# pkg-config and CMake package files, man pages, bash completion and the
# systemd user unit of a persistent virtual handheld. Each file belongs to
# the component whose Debian package ships it (cmake/Package.cmake):
#   tool      Modhaul, its man page and completion      -> modhaul
#   handheld  modhaul-handheld, its man page and unit   -> modhaul-handheld
#   runtime   libmodhaul.so.1 and .so.1.0.0              -> libmodhaul1
#   dev       headers, libmodhaul.so, .pc, CMake files   -> libmodhaul-dev
include(CMakePackageConfigHelpers)

set(MODHAUL_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(MODHAUL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Modhaul)

# The tool finds the library through a RUNPATH relative to itself
# ($ORIGIN/../lib), so an installed tree may be moved or installed with
# --prefix; a prefix whose library folder the linker searches anyway (/usr)
# gets none, as Debian wants.
set(implicit_dirs ${CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES} ${CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES})
if(NOT CMAKE_INSTALL_FULL_LIBDIR IN_LIST implicit_dirs)
  file(RELATIVE_PATH bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  set_target_properties(Modhaul PROPERTIES INSTALL_RPATH "$ORIGIN/${bin_to_lib}")
endif()

install(TARGETS Modhaul RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
install(TARGETS modhaul-handheld RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT handheld)
install(TARGETS modhaul EXPORT ModhaulTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/api/modhaul.h ${PROJECT_SOURCE_DIR}/base/modhaul_types.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/modhaul COMPONENT dev)

# modhaul_install_configured(<template> <destination> <component>): installs
# packaging/<template> without its ".in", filled in at install time, so that
# the paths in it name the prefix really installed to (cmake --install
# --prefix ~/.local, or /usr for the Debian packages). The template sees
# @PREFIX@, @BINDIR@, @LIBDIR@, @INCLUDEDIR@ and @VERSION@.
function(modhaul_install_configured template destination component)
  string(REGEX REPLACE "\\.in$" "" name ${template})
  set(output ${PROJECT_BINARY_DIR}/packaging/${name})
  # A folder given as an absolute path (GNUInstallDirs allows it) is used
  # as it is; a relative one lies under the prefix.
  foreach(kind BINDIR LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
      set(${kind}_AT "${CMAKE_INSTALL_${kind}}")
    else()
      set(${kind}_AT "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_${kind}}")
    endif()
  endforeach()
  install(CODE "
    set(PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    set(BINDIR \"${BINDIR_AT}\")
    set(LIBDIR \"${LIBDIR_AT}\")
    set(INCLUDEDIR \"${INCLUDEDIR_AT}\")
    set(VERSION \"${PROJECT_VERSION}\")
    configure_file(\"${MODHAUL_PACKAGING_DIR}/${template}\" \"${output}\" @ONLY)"
    COMPONENT ${component})
  install(FILES ${output} DESTINATION ${destination} COMPONENT ${component})
endfunction()

# pkg-config. The library needs nothing beyond the C and C++ runtimes, which
# its own DT_NEEDED entries bring, so there is no Requires.private.
modhaul_install_configured(modhaul.pc.in ${CMAKE_INSTALL_LIBDIR}/pkgconfig dev)

# CMake package: find_package(Modhaul 1.0) gives Modhaul::modhaul.
install(EXPORT ModhaulTargets NAMESPACE Modhaul:: DESTINATION ${MODHAUL_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${MODHAUL_PACKAGING_DIR}/ModhaulConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/ModhaulConfig.cmake INSTALL_DESTINATION ${MODHAUL_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/ModhaulConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/ModhaulConfig.cmake ${PROJECT_BINARY_DIR}/ModhaulConfigVersion.cmake
        DESTINATION ${MODHAUL_CMAKE_DIR} COMPONENT dev)

# Man pages: roff sources in docs/man, installed compressed (gzip -n keeps
# the files byte for byte the same from one build to the next).
find_program(GZIP_EXECUTABLE gzip REQUIRED)
set(man_outputs "")
foreach(page Modhaul.1 modhaul-handheld.1 libmodhaul.3)
  set(source ${PROJECT_SOURCE_DIR}/docs/man/${page})
  set(output ${PROJECT_BINARY_DIR}/man/${page}.gz)
  add_custom_command(OUTPUT ${output}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
                     COMMAND ${GZIP_EXECUTABLE} -9n -c ${source} > ${output}
                     DEPENDS ${source} VERBATIM)
  list(APPEND man_outputs ${output})
endforeach()
add_custom_target(modhaul_man ALL DEPENDS ${man_outputs})
install(FILES ${PROJECT_BINARY_DIR}/man/Modhaul.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
install(FILES ${PROJECT_BINARY_DIR}/man/modhaul-handheld.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT handheld)
install(FILES ${PROJECT_BINARY_DIR}/man/libmodhaul.3.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT dev)

# Bash loads completions by command name from this folder.
install(FILES ${MODHAUL_PACKAGING_DIR}/Modhaul.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME Modhaul COMPONENT tool)

# systemd user unit template: systemctl --user start modhaul-handheld@0x2100000a.
# /usr/lib/systemd/user for a /usr install, else <prefix>/share/systemd/user
# (both are on the user manager's search path for their prefixes).
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(MODHAUL_USER_UNIT_DIR lib/systemd/user)
else()
  set(MODHAUL_USER_UNIT_DIR ${CMAKE_INSTALL_DATADIR}/systemd/user)
endif()
modhaul_install_configured(modhaul-handheld@.service.in ${MODHAUL_USER_UNIT_DIR} handheld)
