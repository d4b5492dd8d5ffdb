# The Debian package: `cpack -G DEB` in the build folder (after building)
# writes vtr4-panel_<version>-1_<arch>.deb.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vtr4-panel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Vantrel)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "control panel of the Vantrel VT-R4 USB audio interface")
# Lines as they appear in the package's long description.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
    "VT-R4 Panel shows the control surface of the Vantrel VT-R4, a small"
    "four-channel USB audio interface, with live controls over it: input and"
    "output faders with read-outs and meters, mute, loopback routing, sample"
    "rate, factory defaults and always on top. The panel and the interface"
    "stay in step."
    "."
    "The package also holds vtr4-virtual-device, which drives the panel's"
    "virtual hardware on a machine without the interface.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "VT-R4 Panel developers <vt-r4-panel@vantrel.example>")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://www.vantrel.example/vt-r4")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps sees only what the executables link. The framework opens
# the X libraries with dlopen and finds its fonts through fontconfig's
# configuration file, and the PipeWire client loads the protocol and metadata
# modules, so those are named here; shlibdeps adds the rest.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libx11-6, libxext6, libxcursor1, libxinerama1, libxrandr2, fontconfig-config, fonts-dejavu-core, libpipewire-0.3-modules")

include(CPack)
