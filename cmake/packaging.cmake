# The install layout under the prefix and the Debian package made from it.
#
#   bin/brackwen                                    the program (app/src/main)
#   lib/TRIPLET/brackwen/brackwen-window.so         its window module (app/src/shell)
#   share/brackwen/engine/{clamd,freshclam}         its engine: links to Debian's ClamAV tools
#   share/icons/hicolor/NxN/apps/brackwen.png       the logo as the program's icon (app/web)
#   share/applications/brackwen.desktop             the menu entry
#   share/metainfo/ID.metainfo.xml                  what software centres show of it
#   share/man/man1/brackwen.1.gz                    the manual page
#   share/doc/brackwen/{copyright,changelog.gz,README.Debian}
#                                                   what a Debian package must carry, and which
#                                                   system services it leaves alone
#   /etc/apparmor.d/brackwen-{freshclam,clamd}      the AppArmor profiles the program starts
#                                                   freshclam and clamd under (conffiles)
#
# `cpack` in a built tree makes brackwen_VERSION_ARCH.deb from exactly these files, with the
# maintainer scripts that load the package's AppArmor profiles and clean up after them
# (packaging/apparmor.sh). Installing builds nothing: build the program first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(BRACKWEN_MAINTAINER "Hollowmarch <brackwen@hollowmarch.invalid>")
# The release's date, in the manual page and the metainfo, and as the changelog writes it.
set(BRACKWEN_RELEASE_DATE 2026-12-17)
set(BRACKWEN_RELEASE_CHANGELOG_DATE "Thu, 17 Dec 2026 00:59:13 +0000")
set(BRACKWEN_APPSTREAM_ID invalid.hollowmarch.brackwen)
set(package_files ${CMAKE_BINARY_DIR}/package)

install(FILES ${PROJECT_SOURCE_DIR}/packaging/brackwen.desktop DESTINATION share/applications)
configure_file(${PROJECT_SOURCE_DIR}/packaging/brackwen.metainfo.xml.in
               ${package_files}/${BRACKWEN_APPSTREAM_ID}.metainfo.xml @ONLY)
install(FILES ${package_files}/${BRACKWEN_APPSTREAM_ID}.metainfo.xml DESTINATION share/metainfo)

# The engine folder of the resource folder (the program's share/brackwen): its entries are links
# to the tools of Debian's ClamAV packages, relative as Debian wants them within /usr, so the
# program finds them as its own engine. clamd's link dangles until clamav-daemon is installed.
file(MAKE_DIRECTORY ${package_files}/engine)
file(CREATE_LINK ../../../sbin/clamd ${package_files}/engine/clamd SYMBOLIC)
file(CREATE_LINK ../../../bin/freshclam ${package_files}/engine/freshclam SYMBOLIC)
install(FILES ${package_files}/engine/clamd ${package_files}/engine/freshclam
        DESTINATION share/brackwen/engine)

# The copyright file, in Debian's machine-readable form, carries the embedded font's licence in
# full as a licence paragraph: each line indented by one space, an empty line written as " .".
configure_file(${PROJECT_SOURCE_DIR}/packaging/copyright.in ${package_files}/copyright.head @ONLY)
file(READ ${package_files}/copyright.head copyright_head)
file(READ ${PROJECT_SOURCE_DIR}/app/web/fonts/OFL.txt font_licence)
string(STRIP "${font_licence}" font_licence)
foreach(pass 1 2)  # a run of empty lines needs two passes
  string(REPLACE "\n\n" "\n.\n" font_licence "${font_licence}")
endforeach()
string(REPLACE "\n" "\n " font_licence "${font_licence}")
file(CONFIGURE OUTPUT ${package_files}/copyright
     CONTENT "${copyright_head}License: OFL-1.1\n ${font_licence}\n")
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
              ${PROJECT_SOURCE_DIR}/packaging/README.Debian
        DESTINATION share/doc/brackwen)
install(FILES ${package_files}/brackwen.1.gz DESTINATION share/man/man1)

# The AppArmor profiles, outside the prefix; dpkg keeps an administrator's changes to them.
set(apparmor_profiles brackwen-freshclam brackwen-clamd)
set(conffiles "")
foreach(profile ${apparmor_profiles})
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/apparmor/${profile} DESTINATION /etc/apparmor.d)
  string(APPEND conffiles "/etc/apparmor.d/${profile}\n")
endforeach()
file(CONFIGURE OUTPUT ${package_files}/conffiles CONTENT "${conffiles}")

# The maintainer scripts, each with the AppArmor functions they share.
file(READ ${PROJECT_SOURCE_DIR}/packaging/apparmor.sh BRACKWEN_APPARMOR_FUNCTIONS)
foreach(script postinst postrm)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/${script}.in ${package_files}/${script} @ONLY)
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/packaging/apparmor.sh)

# A stripped program still carries the compilers' .comment and .note sections, which Debian's
# own packages drop; they go when the package is made (cpack strips what it installs).
install(CODE [[
  if(CMAKE_INSTALL_DO_STRIP)
    set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
    file(GLOB elf_files "${root}/bin/brackwen" "${root}/lib/*/brackwen/*.so")
    foreach(elf_file ${elf_files})
      execute_process(COMMAND strip --remove-section=.comment --remove-section=.note ${elf_file}
                      COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
  endif()
]])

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
drives the ClamAV daemon (package clamav-daemon). One window shows the
program's page, and the command line brackwen --scan-json PATH... scans
without a window.]=])
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library dependencies come from dpkg-shlibdeps; the updater the program runs, the certificates
# its downloads check and libapparmor, which it loads to start the ClamAV tools under the
# package's AppArmor profiles, are named here. The deep scan's daemon is only suggested: apt
# installs what a package recommends, and clamav-daemon would then start the system's own
# daemon, which Brackwen never uses.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "clamav-freshclam, ca-certificates, libapparmor1")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "clamav-daemon")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${package_files}/postinst ${package_files}/postrm
                                       ${package_files}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_SOURCE_GENERATOR "")
configure_file(${PROJECT_SOURCE_DIR}/cmake/package_time.cmake.in ${package_files}/package_time.cmake
               @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${package_files}/package_time.cmake)
include(CPack)
