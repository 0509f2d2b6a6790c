# Installation (cmake --install) and the Debian package (CPack, scripts/package).
#
# Layout under the prefix (GNUInstallDirs):
#   bin/kamvio-media-sync, bin/kamvio-sync
#   share/applications/cz.kamvio.MediaSync.desktop
#   share/icons/hicolor/{scalable,NxN}/apps/cz.kamvio.MediaSync.{svg,png}
#   share/metainfo/cz.kamvio.MediaSync.metainfo.xml
#   share/man/man1/kamvio-sync.1.gz, kamvio-media-sync.1.gz
#   share/bash-completion/completions/kamvio-sync
#   share/doc/kamvio-media-sync/{copyright,changelog.gz}
# The page and the window icon are compiled into the program, so an installed
# program needs nothing from the source tree.
include(GNUInstallDirs)

set(KMS_APP_ID "cz.kamvio.MediaSync")
set(KMS_PACKAGE_NAME "kamvio-media-sync")
# Addresses and names the package and the software centre show. They are
# settings: the defaults below are placeholders (the screenshot is not
# published at that address yet), to be set where the package is released,
# e.g. -DKMS_SCREENSHOT_URL=https://... on scripts/package's command line.
set(KMS_HOMEPAGE_URL "https://app.kamvio.cz" CACHE STRING "Home page of the application (package and AppStream)")
set(KMS_SCREENSHOT_URL "https://app.kamvio.cz/media-sync/screenshot.png" CACHE STRING
    "Where data/screenshots/main.png is published (AppStream; the default is a placeholder)")

foreach(_prog kamvio-sync kamvio-media-sync)
  if(TARGET ${_prog})
    install(TARGETS ${_prog} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

if(TARGET kamvio-media-sync)
  add_subdirectory(data)
endif()

set(CPACK_PACKAGE_NAME "${KMS_PACKAGE_NAME}")
set(CPACK_PACKAGE_VERSION "${KMS_APP_VERSION}")
set(CPACK_PACKAGE_VENDOR "Kamvio")
set(CPACK_PACKAGE_CONTACT "Kamvio <podpora@kamvio.cz>" CACHE STRING "Maintainer of the package (the default is a placeholder)")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "velké fotky a videa mezi počítačem a Kamvio")
set(CPACK_PACKAGE_DESCRIPTION
    "Kamvio Media Sync nahrává velké fotky a videa do služby Kamvio po částech,\n"
    "které přečkají pozastavení, pád programu i výpadek sítě, a stahuje z ní\n"
    "zakázky s ověřením. Balíček obsahuje okno aplikace (kamvio-media-sync)\n"
    "a příkazovou řádku (kamvio-sync).")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # kamvio-media-sync_<version>_amd64.deb
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${KMS_HOMEPAGE_URL}")
# The libraries the programs link come from dpkg-shlibdeps; the rest are
# programs and services found at run time.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring | kwalletmanager, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
include(CPack)
