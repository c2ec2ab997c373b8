# The Debian package, made by CPack from every install rule of the project (no component
# split), so each program and manual page that cmake --install puts in place is in it:
#   ./package    or    cmake --build <build folder> --target package
# configured with -DCMAKE_INSTALL_PREFIX=/usr (./package does so).

install (FILES resources/vyn-device-updater.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps)
install (FILES packaging/vyn-device-updater.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install (FILES packaging/vyn-device-updater-mime.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/mime/packages
         RENAME vyn-device-updater.xml)
install (FILES packaging/vyn-device-updater.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install (FILES packaging/copyright packaging/changelog DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/vyn-device-updater)

set (CPACK_GENERATOR DEB)
set (CPACK_PACKAGE_NAME vyn-device-updater)
set (CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set (CPACK_PACKAGE_VENDOR VYN)
set (CPACK_PACKAGE_CONTACT "VYN <support@vyn.example>")
set (CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware updater for VYN USB devices")
# The extended description; CPack puts the summary first and indents these lines.
set (CPACK_DEBIAN_PACKAGE_DESCRIPTION
     "A desktop program with one window that checks a VYN firmware image, finds\nthe matching USB HID device in its firmware-update (DFU) mode and writes the\nimage into it, showing the steps, the progress and the outcome in English,\nSimplified or Traditional Chinese. The udev rule lets the user at the seat\nopen the device without root.")
set (CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set (CPACK_PACKAGING_INSTALL_PREFIX /usr)
set (CPACK_DEBIAN_PACKAGE_SECTION utils)
set (CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set (CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://www.vyn.example/device-updater")
# Libraries from the binaries; the file dialog and a font with Chinese glyphs by name.
set (CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libsystemd, fontconfig, libsqlite3 and libsodium (which checks signed images) are opened at
# run time, so dpkg-shlibdeps cannot see them.
set (CPACK_DEBIAN_PACKAGE_DEPENDS "libsystemd0, libfontconfig1, libsqlite3-0, libsodium23, zenity, fonts-wqy-microhei | fonts-noto-cjk | fonts-arphic-uming")
# libpq5 is opened at run time, only for a site record (the update history on a PostgreSQL
# server): without it the updater records locally and says the site record cannot be kept.
set (CPACK_DEBIAN_PACKAGE_RECOMMENDS "udev, libpq5")
set (CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${PROJECT_SOURCE_DIR}/packaging/postinst;${PROJECT_SOURCE_DIR}/packaging/postrm")
set (CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set (CPACK_STRIP_FILES ON)
# Debian's layout: programs stripped, manual pages and the changelog compressed.
set (CPACK_PRE_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/packaging/FinishStaging.cmake")

include (CPack)
