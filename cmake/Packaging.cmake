# What `cmake --install` puts where, the exported CMake package Ostrel, the
# pkg-config file and the Debian package made by CPack.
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

install(TARGETS ostrel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS imap platform EXPORT OstrelTargets
	ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
	INCLUDES DESTINATION ${OSTREL_INCLUDEDIR})
# Every header of imap/ and platform/ is public; one directory keeps names
# such as BString.h out of the system's include directory.
install(DIRECTORY imap/ platform/ DESTINATION ${OSTREL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")
install(EXPORT OstrelTargets NAMESPACE Ostrel:: DESTINATION ${OSTREL_CMAKEDIR})

configure_package_config_file(cmake/OstrelConfig.cmake.in OstrelConfig.cmake
	INSTALL_DESTINATION ${OSTREL_CMAKEDIR})
# Before 1.0 a minor version may break what the one before it offered.
write_basic_package_version_file(OstrelConfigVersion.cmake COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/OstrelConfig.cmake ${PROJECT_BINARY_DIR}/OstrelConfigVersion.cmake
	DESTINATION ${OSTREL_CMAKEDIR})

# The .pc file finds the prefix from its own place, so the same file serves a
# staging prefix and the package's /usr.
file(RELATIVE_PATH OSTREL_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" OSTREL_PC_TO_PREFIX ${OSTREL_PC_TO_PREFIX})
configure_file(cmake/ostrel.pc.in ostrel.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/ostrel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

configure_file(app/ostrel.1.in ostrel.1 @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/ostrel.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# One Debian package with the tool and the library: ostrel_VERSION_ARCH.deb.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ostrel)
set(CPACK_PACKAGE_CONTACT "Ostrel developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "console IMAP mail fetcher and IMAP client library")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
	"ostrel copies the new messages of an IMAP4rev1 server's INBOX into a local\n"
	"store, one file per message. The package also holds the C++ IMAP client\n"
	"library under it, with its headers, a CMake package and a pkg-config file.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
# dpkg-shlibdeps (from dpkg-dev) works out the dependencies of bin/ostrel.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
