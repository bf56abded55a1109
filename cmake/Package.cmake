# Debian packages through CPack, one per install component
# (cmake/Install.cmake): modhaul, modhaul-handheld, libmodhaul1 and
# libmodhaul-dev. Configure with -DCMAKE_INSTALL_PREFIX=/usr, build, then
# run cpack -G DEB in the build folder (scripts/test_install.sh does).
set(CPACK_PACKAGE_NAME modhaul)
set(CPACK_PACKAGE_VENDOR "The Modhaul developers")
set(CPACK_PACKAGE_CONTACT "Modhaul developers <modhaul@modhaul.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL tool handheld runtime dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CPACK_PACKAGE_CONTACT})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps finds libmodhaul.so.1 (which the tool needs) in the build
# tree; the tool's dependency on the exact library package is stated below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/api)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# Programs built against the library need its ABI (the soname) at this
# version or later, not this exact package: a later libmodhaul1 must be able
# to replace it without removing them.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(deb_version "${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME modhaul)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_TOOL_DESCRIPTION "manage the Java code modules of a wireless handheld
Modhaul loads .cod modules, sibling archives, JAD applications and manifests
onto a handheld, lists, saves and erases installed modules and module groups,
inspects local module files and runs device maintenance (device information,
event log, clock, radio, screenshots, factory reset).")
set(CPACK_COMPONENT_TOOL_DEPENDS runtime)

set(CPACK_DEBIAN_HANDHELD_PACKAGE_NAME modhaul-handheld)
set(CPACK_DEBIAN_HANDHELD_PACKAGE_SECTION devel)
set(CPACK_COMPONENT_HANDHELD_DESCRIPTION "virtual handheld for Modhaul
modhaul-handheld plays one wireless handheld behind a per-user device
endpoint, with a persistent SQLite store of modules, groups, event log and
settings, and fault knobs for tests. Modhaul and programs using libmodhaul
reach it as they would a real device.")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libmodhaul1)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# The dynamic linker's cache is refreshed through dpkg's ldconfig trigger.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/triggers)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "library managing the Java code modules of a wireless handheld
libmodhaul connects to a wireless handheld through its device endpoint and
loads, lists, saves and erases code modules and module groups, reads local
module files and JAD descriptors, and runs device maintenance requests.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libmodhaul-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DESCRIPTION "development files of libmodhaul, the handheld module library
The C header, the pkg-config file, the CMake package (find_package(Modhaul)
gives the target Modhaul::modhaul) and the libmodhaul(3) manual page of
libmodhaul.")
set(CPACK_COMPONENT_DEV_DEPENDS runtime)

# The first line of each description is the package's synopsis.
# Every package carries its copyright file and changelog, as Debian asks.
foreach(component tool handheld runtime dev)
  string(TOUPPER ${component} upper)
  set(package ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package}
          COMPONENT ${component})
  install(FILES ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package}
          COMPONENT ${component})
endforeach()
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz
                   COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/packaging
                   COMMAND ${GZIP_EXECUTABLE} -9n -c ${PROJECT_SOURCE_DIR}/packaging/changelog
                           > ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz
                   DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog VERBATIM)
add_custom_target(modhaul_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz)

include(CPack)
