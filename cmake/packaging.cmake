# The install layout under the prefix and the Debian package made from it.
#
#   bin/brackwen                                    the program (app/src/main)
#   lib/TRIPLET/brackwen/brackwen-window.so         its window module (app/src/shell)
#   share/icons/hicolor/NxN/apps/brackwen.png       the logo as the program's icon (app/web)
#   share/applications/brackwen.desktop             the menu entry
#   share/man/man1/brackwen.1.gz                    the manual page
#   share/doc/brackwen/{copyright,changelog.gz}     what a Debian package must carry
#
# `cpack` in a built tree makes brackwen_VERSION_ARCH.deb from exactly these files. Installing
# builds nothing: build the program first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(BRACKWEN_MAINTAINER "Hollowmarch <brackwen@hollowmarch.invalid>")
set(package_files ${CMAKE_BINARY_DIR}/package)

install(FILES ${PROJECT_SOURCE_DIR}/packaging/brackwen.desktop DESTINATION share/applications)

# The copyright file carries the embedded font's licence in full.
configure_file(${PROJECT_SOURCE_DIR}/packaging/copyright.in ${package_files}/copyright.head @ONLY)
file(READ ${package_files}/copyright.head copyright_head)
file(READ ${PROJECT_SOURCE_DIR}/app/web/fonts/OFL.txt font_licence)
file(CONFIGURE OUTPUT ${package_files}/copyright CONTENT "${copyright_head}${font_licence}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/app/web/fonts/OFL.txt)

# Debian wants the changelog and the manual page compressed at the highest level, without a time
# stamp.
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${package_files}/changelog @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/brackwen.1 ${package_files}/brackwen.1 @ONLY)
foreach(file changelog brackwen.1)
  execute_process(COMMAND gzip -9 -n -c ${package_files}/${file}
                  OUTPUT_FILE ${package_files}/${file}.gz COMMAND_ERROR_IS_FATAL ANY)
endforeach()
install(FILES ${package_files}/copyright ${package_files}/changelog.gz
        DESTINATION share/doc/brackwen)
install(FILES ${package_files}/brackwen.1.gz DESTINATION share/man/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brackwen)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Hollowmarch)
set(CPACK_PACKAGE_CONTACT ${BRACKWEN_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop antivirus with its own scan engine")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION [=[
Brackwen scans files with its own matching engine over ClamAV signature
databases and YARA rules, moves detections into a vault, watches folders,
runs scheduled scans and updates its signatures with freshclam. A deep scan
drives the ClamAV daemon. One window shows the program's page, and the
command line brackwen --scan-json PATH... scans without a window.]=])
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library dependencies come from dpkg-shlibdeps; the ClamAV tools the program runs (the daemon for
# the deep scan, the updater) and the certificates its downloads check are named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "clamav-daemon, clamav-freshclam, ca-certificates")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
