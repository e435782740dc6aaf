# The Debian package: what the install rules put under /usr (the executable, the desktop entry,
# its icon), with the runtime libraries found by dpkg-shlibdeps and the few runtime pieces no
# library link reveals. Make it in a build directory with `cpack -G DEB`.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvane-assistant)
set(CPACK_PACKAGE_VENDOR Orvane)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Orvane 连接助手")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Orvane <support@orvane.ai>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Chinese glyphs, Qt's Chinese dialog buttons, xdg-open for the service's pages, and the system's
# certificate authorities, without which no connection to a line or to GitHub can be verified
# (libcurl only recommends them).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-noto-cjk, qt6-translations-l10n, xdg-utils, ca-certificates")
# A Secret Service keeps the token; a terminal runs Codex.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring, x-terminal-emulator, bubblewrap")
include(CPack)
