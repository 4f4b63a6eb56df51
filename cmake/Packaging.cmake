# What `cmake --install` puts where, the exported CMake package Ostrel, the
# pkg-config file and the two Debian packages made by CPack: ostrel (install
# component tool) and libostrel-dev (component dev).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Installed names that cannot clash with other libraries; the targets keep
# their short names inside this build.
set_target_properties(platform PROPERTIES OUTPUT_NAME ostrel-platform POSITION_INDEPENDENT_CODE ON)
set_target_properties(imap PROPERTIES OUTPUT_NAME ostrel-imap POSITION_INDEPENDENT_CODE ON)
# The headers need C++20 (std::span), so programs using them do too.
target_compile_features(platform PUBLIC cxx_std_20)
target_compile_features(imap PUBLIC cxx_std_20)
add_library(Ostrel::platform ALIAS platform)
add_library(Ostrel::imap ALIAS imap)

set(OSTREL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/ostrel)
set(OSTREL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Ostrel)

install(TARGETS ostrel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
install(TARGETS imap platform EXPORT OstrelTargets
	ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
	INCLUDES DESTINATION ${OSTREL_INCLUDEDIR})
# Every header of imap/ and platform/ is public; one directory keeps names
# such as BString.h out of the system's include directory.
install(DIRECTORY imap/ platform/ DESTINATION ${OSTREL_INCLUDEDIR} COMPONENT dev
	FILES_MATCHING PATTERN "*.h")
install(EXPORT OstrelTargets NAMESPACE Ostrel:: DESTINATION ${OSTREL_CMAKEDIR} COMPONENT dev)

configure_package_config_file(cmake/OstrelConfig.cmake.in OstrelConfig.cmake
	INSTALL_DESTINATION ${OSTREL_CMAKEDIR})
# Before 1.0 a minor version may break what the one before it offered.
write_basic_package_version_file(OstrelConfigVersion.cmake COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/OstrelConfig.cmake ${PROJECT_BINARY_DIR}/OstrelConfigVersion.cmake
	DESTINATION ${OSTREL_CMAKEDIR} COMPONENT dev)

# The .pc file finds the prefix from its own place, so the same file serves a
# staging prefix and the package's /usr.
file(RELATIVE_PATH OSTREL_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" OSTREL_PC_TO_PREFIX ${OSTREL_PC_TO_PREFIX})
configure_file(cmake/ostrel.pc.in ostrel.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/ostrel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# The manual page and, as Debian wants in each package's own directory of
# share/doc, a copyright file and a changelog. gzip -9n gives the same bytes
# at every build.
configure_file(app/ostrel.1.in ostrel.1 @ONLY)
configure_file(cmake/changelog.in doc/changelog @ONLY)
find_program(GZIP gzip REQUIRED)
foreach(file ostrel.1 doc/changelog)
	add_custom_command(OUTPUT ${file}.gz
		COMMAND ${GZIP} -9nkf ${file}
		DEPENDS ${PROJECT_BINARY_DIR}/${file}
		WORKING_DIRECTORY ${PROJECT_BINARY_DIR})
endforeach()
add_custom_target(compressed-docs ALL DEPENDS ostrel.1.gz doc/changelog.gz)
install(FILES ${PROJECT_BINARY_DIR}/ostrel.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
install(FILES cmake/copyright ${PROJECT_BINARY_DIR}/doc/changelog.gz
	DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/ostrel COMPONENT tool)
install(FILES cmake/copyright ${PROJECT_BINARY_DIR}/doc/changelog.gz
	DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libostrel-dev COMPONENT dev)

# ostrel_VERSION_ARCH.deb with the tool, libostrel-dev_VERSION_ARCH.deb with
# the library; neither needs the other.
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL tool dev)
set(CPACK_PACKAGE_NAME ostrel)
set(CPACK_PACKAGE_CONTACT "Ostrel developers")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME ostrel)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION mail)
string(CONCAT CPACK_DEBIAN_TOOL_DESCRIPTION
	"console IMAP mail fetcher\n"
	"ostrel copies the new messages of an IMAP4rev1 server's INBOX into a local\n"
	"store, one file per message.")
# dpkg-shlibdeps (from dpkg-dev) works out the dependencies of bin/ostrel.
set(CPACK_DEBIAN_TOOL_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libostrel-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
string(CONCAT CPACK_DEBIAN_DEV_DESCRIPTION
	"C++ IMAP client library of Ostrel (static, development files)\n"
	"The IMAP4rev1 client library that ostrel is built on, as static libraries,\n"
	"with its headers, a CMake package (find_package(Ostrel)) and a pkg-config\n"
	"file (ostrel).")
# What a program built with the library links besides it.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libssl-dev (>= 3), zlib1g-dev")

set(CPACK_STRIP_FILES ON)
include(CPack)
