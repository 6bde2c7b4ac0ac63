# What an installed tree and the Debian package hold beyond the targets: the
# systemd unit and the pkg-config file, written at install time with the
# prefix actually used, and the CPack settings of `cpack -G DEB`.
include_guard(GLOBAL)
include(GNUInstallDirs)

# Where the service reads its secret and settings. /etc also for a
# /usr/local install: the unit is a system service's, not a user's.
set(KAVIX_CONFIG_DIR "/etc/kavix" CACHE PATH "Folder of kavix-host.env and kavix-host.json named by the service unit")

# `cmake --install --prefix P` and CPack choose the prefix after configuring,
# so the two files are made by the install script itself, from the prefix it
# runs with. Relative GNUInstallDirs folders are taken below that prefix.
set(kavix_generated ${PROJECT_BINARY_DIR}/packaging)
# the unit only where there is a host to run (SMS_BUILD_HOST)
set(kavix_install_unit "")
if(TARGET kavix-host)
  set(kavix_install_unit "file(INSTALL \"\${out}/kavix-host.service\" DESTINATION \"\${prefix}/lib/systemd/system\"
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)")
endif()
install(CODE "
  set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
  set(KAVIX_BINDIR \"\${prefix}/${CMAKE_INSTALL_BINDIR}\")
  set(KAVIX_PLUGINDIR \"\${prefix}/${CMAKE_INSTALL_LIBDIR}/kavix/plugins\")
  set(KAVIX_DATADIR \"\${prefix}/${CMAKE_INSTALL_DATADIR}/kavix\")
  set(KAVIX_CONFIG_DIR \"${KAVIX_CONFIG_DIR}\")
  set(KAVIX_PC_PREFIX \"\${prefix}\")
  set(KAVIX_PC_LIBDIR \"\${prefix}/${CMAKE_INSTALL_LIBDIR}\")
  set(KAVIX_PC_INCLUDEDIR \"\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}\")
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  # one folder per destination: an install and a cpack run may overlap
  string(MD5 tag \"\$ENV{DESTDIR}\${prefix}\")
  set(out \"${kavix_generated}/\${tag}\")
  foreach(pair \"kavix-host.service.in;kavix-host.service\" \"kavix-sdk.pc.in;kavix-sdk.pc\")
    list(GET pair 0 template)
    list(GET pair 1 output)
    file(READ \"${PROJECT_SOURCE_DIR}/packaging/\${template}\" text)
    string(CONFIGURE \"\${text}\" text @ONLY)
    file(WRITE \"\${out}/\${output}\" \"\${text}\")
  endforeach()
  ${kavix_install_unit}
  file(INSTALL \"\${out}/kavix-sdk.pc\" DESTINATION \"\${prefix}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\"
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
")

# Examples for any prefix, to copy into the configuration folder by hand.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/kavix-host.env.example ${PROJECT_SOURCE_DIR}/packaging/kavix-host.json
  DESTINATION ${CMAKE_INSTALL_DATADIR}/kavix)

# The configuration folder itself only in the package: a plain
# `cmake --install` into a scratch prefix must never write to /etc.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/kavix-host.json
  DESTINATION ${KAVIX_CONFIG_DIR} COMPONENT config EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/kavix-host.env.example
  DESTINATION ${KAVIX_CONFIG_DIR} RENAME kavix-host.env
  PERMISSIONS OWNER_READ OWNER_WRITE COMPONENT config EXCLUDE_FROM_ALL)

# cpack -G DEB: one package with the programs, the plugin, the SDK (libraries,
# headers, CMake and pkg-config files), the unit and the configuration.
set(CPACK_PACKAGE_NAME "kavix-plugin-sms")
set(CPACK_PACKAGE_VENDOR "Kavix")
set(CPACK_PACKAGE_CONTACT "Kavix developers <kavix@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Kavix host with the SMS media service plugin, its SDK and an emulator")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_GENERATOR "DEB")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL Unspecified config)
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The run-time dependencies from the libraries the binaries link
# (dpkg-shlibdeps, package dpkg-dev); without it, the same list by hand.
find_program(KAVIX_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(KAVIX_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libpocofoundation80, libpocojson80, libpoconet80, libpocoutil80, libpaho-mqttpp3-1, libpaho-mqtt1.3, libprometheus-cpp-core1.0")
endif()
# An upgrade keeps an edited configuration and secret.
file(WRITE ${kavix_generated}/conffiles "${KAVIX_CONFIG_DIR}/kavix-host.json\n${KAVIX_CONFIG_DIR}/kavix-host.env\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${kavix_generated}/conffiles)
include(CPack)
