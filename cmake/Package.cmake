# The Debian package: `cpack -G DEB` in the build directory (or the target
# "package") makes rs232-relais_<version>_<arch>.deb from every install() rule.
set(CPACK_PACKAGE_NAME rs232-relais)
set(CPACK_PACKAGE_VENDOR "The RS232-Relais-Velmora developers")
set(CPACK_PACKAGE_CONTACT "${RELAIS_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "switch the relays of a five-relay card on a serial port")
# Lines of at most 80 characters, as Debian's tools show them.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "A desktop program for a relay card with five relays on a serial (RS-232)"
  "line: five relay buttons with their LEDs, a button that switches all relays"
  "off, and a list of what the card sends back. The button captions and the"
  "port (COM1 to COM4) are kept in a settings file and edited in the program."
  "A simulated card on a pseudo-terminal comes with it, for trying the program"
  "without the hardware. rs232-relais-ctl switches the card from scripts, and"
  "rs232-relais-bridge, a service, puts cards on the network: a JSON API and a"
  "web page over HTTP, and MQTT with Home Assistant discovery.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${RELAIS_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${PROJECT_HOMEPAGE_URL}")
# Depends from the libraries the programs link (dpkg-shlibdeps); cpack stops
# when it is missing rather than make a package without them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/PackageCheck.cmake)
# Fonts metric-compatible with the layout's faces keep captions inside their
# buttons; Qt's Wayland plugin runs the program on a Wayland session without
# XWayland (with XWayland, Qt's X11 plugin of libqt6gui6 is used).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-liberation2, qt6-wayland")
# Directories owned by root with mode 755, whatever the umask of the build.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The bridge service: its user is made on installation, its settings file is
# the administrator's (kept on upgrades), the unit is not enabled.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/data/postinst ${PROJECT_SOURCE_DIR}/data/postrm ${PROJECT_SOURCE_DIR}/data/conffiles)

include(CPack)
