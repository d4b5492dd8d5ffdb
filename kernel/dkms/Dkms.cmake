# The files of the vtr4-panel-dkms package: DKMS's source folder
# /usr/src/vtr4-panel-<version> (its configuration, its build step and the
# patch), the version override below and the package's maintainer scripts,
# which hand it to DKMS. Only a package build (CPack's component "dkms")
# installs them.
include(GNUInstallDirs)

set(dkms_dir ${CMAKE_CURRENT_LIST_DIR})
set(dkms_out ${CMAKE_BINARY_DIR}/dkms)

configure_file(${dkms_dir}/dkms.conf.in ${dkms_out}/dkms.conf @ONLY)
configure_file(${dkms_dir}/postinst.in ${dkms_out}/postinst @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
configure_file(${dkms_dir}/prerm.in ${dkms_out}/prerm @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(VTR4_DKMS_POSTINST ${dkms_out}/postinst)
set(VTR4_DKMS_PRERM ${dkms_out}/prerm)

install(FILES ${dkms_out}/dkms.conf ${dkms_dir}/dkms-build.sh ${dkms_dir}/../loopback-control-6.1.patch
    DESTINATION src/vtr4-panel-${PROJECT_VERSION}
    COMPONENT dkms EXCLUDE_FROM_ALL)
# The kernel's own snd-usb-audio carries no version, as this one: DKMS takes
# them for the same module and would not install it without this override.
install(FILES ${dkms_dir}/force-install
    DESTINATION ${CMAKE_INSTALL_DATADIR}/dkms/modules_to_force_install
    RENAME vtr4-panel
    COMPONENT dkms EXCLUDE_FROM_ALL)
install(FILES ${dkms_dir}/copyright
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/vtr4-panel-dkms
    COMPONENT dkms EXCLUDE_FROM_ALL)
