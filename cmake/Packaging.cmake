# The Debian packages: `cpack -G DEB` in the build folder (after building)
# writes vtr4-panel_<version>-1_<arch>.deb and, beside it, the driver's
# vtr4-panel-dkms_<version>-1_all.deb (kernel/dkms). Each is a component:
# the panel's files are those installed without one ("Unspecified").

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vtr4-panel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Vantrel)
# Each package's description, its summary first. CPack would put the
# shared summary (CPACK_PACKAGE_DESCRIPTION_SUMMARY) before both, so it is not
# set. Lines as they appear in the package's long description.
string(JOIN "\n" CPACK_DEBIAN_UNSPECIFIED_DESCRIPTION
    "control panel of the Vantrel VT-R4 USB audio interface"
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

# The driver package: DKMS builds the kernel's USB audio driver with the
# loopback control (kernel/README.md).
include(${PROJECT_SOURCE_DIR}/kernel/dkms/Dkms.cmake)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Unspecified dkms)
set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_NAME vtr4-panel)

set(CPACK_DEBIAN_DKMS_PACKAGE_NAME vtr4-panel-dkms)
set(CPACK_DEBIAN_DKMS_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_DKMS_PACKAGE_SECTION kernel)
set(CPACK_DEBIAN_DKMS_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_DKMS_PACKAGE_DEPENDS "dkms, linux-source-6.1, patch, xz-utils")
set(CPACK_DEBIAN_DKMS_PACKAGE_CONTROL_EXTRA "${VTR4_DKMS_POSTINST};${VTR4_DKMS_PRERM}")
string(JOIN "\n" CPACK_DEBIAN_DKMS_DESCRIPTION
    "Vantrel VT-R4 loopback routing control for the USB audio driver (DKMS)"
    "The kernel's USB audio driver (snd-usb-audio) with a mixer control for"
    "the loopback routing of the Vantrel VT-R4, Loopback Source, so that the"
    "routing changes while the sound card stays up, and any ALSA mixer or"
    "alsactl can read, set and restore it. DKMS builds it from the"
    "distribution's kernel source (linux-source-6.1) for each kernel of the"
    "Debian 12 series and installs it in place of the kernel's own module.")

include(CPack)
