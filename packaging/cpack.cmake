# The Debian package: `cpack -G DEB` in the build directory makes brimtrace-print_<version>_<arch>.deb
# with the program (the window and the headless host, brimtrace-print-headless, which the user
# unit runs), the capture printer's privileged helper with its polkit action and its own copy of
# the pre-filter, its desktop entry, icon, AppStream metadata and a systemd user unit.
set(BRIMTRACE_APP_ID "com.quarrytide.brimtrace-print")

install(FILES ${CMAKE_CURRENT_LIST_DIR}/${BRIMTRACE_APP_ID}.desktop DESTINATION share/applications)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/${BRIMTRACE_APP_ID}.svg
        DESTINATION share/icons/hicolor/scalable/apps)
configure_file(${CMAKE_CURRENT_LIST_DIR}/${BRIMTRACE_APP_ID}.metainfo.xml.in
               ${PROJECT_BINARY_DIR}/packaging/${BRIMTRACE_APP_ID}.metainfo.xml @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/${BRIMTRACE_APP_ID}.metainfo.xml
        DESTINATION share/metainfo)
# The picture reader that capture starts, found beside the program.
install(TARGETS brimtrace-print-reader RUNTIME DESTINATION bin)
# The privileged helper (installed from src/printers) runs through pkexec under this action,
# whose message tells the administrator what is approved.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/${BRIMTRACE_APP_ID}.policy
        DESTINATION share/polkit-1/actions)
# Installed, not enabled: running capture in the background is the user's choice
# (systemctl --user enable --now brimtrace-print).
install(FILES ${CMAKE_CURRENT_LIST_DIR}/brimtrace-print.service DESTINATION lib/systemd/user)

# Packaging installs what is built; it must not start a build of every test and benchmark.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brimtrace-print)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Quarrytide")
set(CPACK_PACKAGE_CONTACT "Quarrytide <support@brimtrace.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "BrimTrace print-stream barcode capture companion")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "BrimTrace print-stream barcode capture companion\n"
    "BrimTrace Print sits between label-printing software and the label printer.\n"
    "It relays every job to the printer unchanged, records the ZPL barcodes the\n"
    "job prints and uploads them to the BrimTrace service.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# The shared libraries come from dpkg-shlibdeps; the CUPS programs are run, not linked.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "cups-client")
# The capture printer needs a scheduler, /usr/bin/python3 for its pre-filter and pkexec for its
# helper; the program runs without them.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "cups, python3, pkexec")

include(CPack)
