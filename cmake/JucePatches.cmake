# A patched copy of Debian's JUCE modules in the build folder (see
# patches/juce/README.md). Sets VTR4_JUCE_MODULES_DIR to the copy and keeps
# VTR4_JUCE_STOCK_MODULES_DIR pointing at the installed, unpatched modules.

set(VTR4_JUCE_STOCK_MODULES_DIR "${JUCE_MODULES_DIR}")
set(VTR4_JUCE_MODULES_DIR "${CMAKE_BINARY_DIR}/juce-modules")
set(VTR4_JUCE_COPIED_MODULES juce_core juce_events juce_data_structures juce_graphics juce_gui_basics)

file(GLOB VTR4_JUCE_PATCHES "${PROJECT_SOURCE_DIR}/patches/juce/*.patch")
list(SORT VTR4_JUCE_PATCHES)
# An edited, added or removed patch configures again.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/patches/juce")

find_program(VTR4_PATCH_PROGRAM patch REQUIRED)

# What the copy is made of: the installed modules' version and every patch.
set(stamp_text "modules ${VTR4_JUCE_STOCK_MODULES_DIR} ${JUCE_VERSION}\n")
# The package's list of checksums changes with any of its files.
set(package_sums "/var/lib/dpkg/info/juce-modules-source.md5sums")
if(EXISTS "${package_sums}")
    file(SHA256 "${package_sums}" package_hash)
    string(APPEND stamp_text "package ${package_hash}\n")
else()
    foreach(module IN LISTS VTR4_JUCE_COPIED_MODULES)
        file(SHA256 "${VTR4_JUCE_STOCK_MODULES_DIR}/${module}/${module}.h" module_hash)
        string(APPEND stamp_text "${module} ${module_hash}\n")
    endforeach()
endif()
set(patched_files "")
foreach(patch_file IN LISTS VTR4_JUCE_PATCHES)
    file(SHA256 "${patch_file}" patch_hash)
    get_filename_component(patch_name "${patch_file}" NAME)
    string(APPEND stamp_text "${patch_name} ${patch_hash}\n")
    file(STRINGS "${patch_file}" targets REGEX "^\\+\\+\\+ b/")
    foreach(target IN LISTS targets)
        string(REGEX REPLACE "^\\+\\+\\+ b/([^\t]*).*$" "\\1" target "${target}")
        list(APPEND patched_files "${target}")
    endforeach()
endforeach()
list(REMOVE_DUPLICATES patched_files)

set(stamp_file "${VTR4_JUCE_MODULES_DIR}/.patched")
set(old_stamp "")
if(EXISTS "${stamp_file}")
    file(READ "${stamp_file}" old_stamp)
endif()

if(NOT old_stamp STREQUAL stamp_text)
    message(STATUS "Copying JUCE's modules to ${VTR4_JUCE_MODULES_DIR} and applying patches/juce")
    # Files patched last time: after the copy they carry the installed file's
    # older time, so they are touched for the build to see the change.
    set(previously_patched "")
    if(EXISTS "${VTR4_JUCE_MODULES_DIR}/.patched-files")
        file(STRINGS "${VTR4_JUCE_MODULES_DIR}/.patched-files" previously_patched)
    endif()

    file(REMOVE_RECURSE "${VTR4_JUCE_MODULES_DIR}")
    file(MAKE_DIRECTORY "${VTR4_JUCE_MODULES_DIR}")
    foreach(module IN LISTS VTR4_JUCE_COPIED_MODULES)
        file(COPY "${VTR4_JUCE_STOCK_MODULES_DIR}/${module}" DESTINATION "${VTR4_JUCE_MODULES_DIR}")
    endforeach()

    foreach(patch_file IN LISTS VTR4_JUCE_PATCHES)
        execute_process(
            COMMAND "${VTR4_PATCH_PROGRAM}" -p1 --batch --forward --no-backup-if-mismatch
                    -d "${VTR4_JUCE_MODULES_DIR}" -i "${patch_file}"
            RESULT_VARIABLE patch_result
            OUTPUT_VARIABLE patch_output
            ERROR_VARIABLE patch_output)
        if(NOT patch_result EQUAL 0)
            file(REMOVE_RECURSE "${VTR4_JUCE_MODULES_DIR}")
            message(FATAL_ERROR "${patch_file} does not apply to the JUCE modules in "
                                "${VTR4_JUCE_STOCK_MODULES_DIR}:\n${patch_output}")
        endif()
    endforeach()

    foreach(file IN LISTS previously_patched)
        if(EXISTS "${VTR4_JUCE_MODULES_DIR}/${file}")
            file(TOUCH_NOCREATE "${VTR4_JUCE_MODULES_DIR}/${file}")
        endif()
    endforeach()

    string(REPLACE ";" "\n" patched_list "${patched_files}")
    file(WRITE "${VTR4_JUCE_MODULES_DIR}/.patched-files" "${patched_list}\n")
    file(WRITE "${stamp_file}" "${stamp_text}")
endif()
