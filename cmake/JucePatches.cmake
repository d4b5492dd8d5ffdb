# A patched copy of Debian's JUCE modules in the build folder (see
# patches/juce/README.md). Sets VTR4_JUCE_MODULES_DIR to the copy and keeps
# VTR4_JUCE_STOCK_MODULES_DIR pointing at the installed, unpatched modules.

set(VTR4_JUCE_STOCK_MODULES_DIR "${JUCE_MODULES_DIR}")
set(VTR4_JUCE_MODULES_DIR "${CMAKE_BINARY_DIR}/juce-modules")
set(VTR4_JUCE_COPIED_MODULES juce_core juce_events juce_data_structures juce_graphics juce_gui_basics)

# The framework version the patches were written and reviewed against. Another
# version may have moved or changed the code they touch even where they still
# apply, so each patch is checked against it before this is raised.
set(VTR4_JUCE_EXPECTED_VERSION 7.0.5)

# Read from the modules that are copied, not from the package's CMake files:
# those could come from another installation than the sources.
set(juce_standard_header "${VTR4_JUCE_STOCK_MODULES_DIR}/juce_core/system/juce_StandardHeader.h")
if(NOT EXISTS "${juce_standard_header}")
    message(FATAL_ERROR "No JUCE modules at ${VTR4_JUCE_STOCK_MODULES_DIR} (${juce_standard_header} is missing)")
endif()
set(VTR4_JUCE_MODULES_VERSION "")
foreach(part MAJOR_VERSION MINOR_VERSION BUILDNUMBER)
    file(STRINGS "${juce_standard_header}" line REGEX "^#define JUCE_${part} +[0-9]+")
    string(REGEX REPLACE "^#define JUCE_${part} +([0-9]+).*$" "\\1" number "${line}")
    if(NOT number MATCHES "^[0-9]+$")
        message(FATAL_ERROR "Could not read JUCE_${part} from ${juce_standard_header}")
    endif()
    list(APPEND VTR4_JUCE_MODULES_VERSION "${number}")
endforeach()
list(JOIN VTR4_JUCE_MODULES_VERSION "." VTR4_JUCE_MODULES_VERSION)
if(NOT VTR4_JUCE_MODULES_VERSION VERSION_EQUAL VTR4_JUCE_EXPECTED_VERSION)
    message(FATAL_ERROR
        "The JUCE modules at ${VTR4_JUCE_STOCK_MODULES_DIR} are version ${VTR4_JUCE_MODULES_VERSION}; "
        "patches/juce was written against ${VTR4_JUCE_EXPECTED_VERSION} (Debian 12's juce-modules-source). "
        "Check every patch in patches/juce against the new sources (see its README), then change "
        "VTR4_JUCE_EXPECTED_VERSION in cmake/JucePatches.cmake.")
endif()

file(GLOB VTR4_JUCE_PATCHES "${PROJECT_SOURCE_DIR}/patches/juce/*.patch")
list(SORT VTR4_JUCE_PATCHES)
# An added or removed patch changes the folder; a patch edited in place changes
# only its own file. The header with the version changes with the framework.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    "${PROJECT_SOURCE_DIR}/patches/juce" ${VTR4_JUCE_PATCHES} "${juce_standard_header}")

find_program(VTR4_PATCH_PROGRAM patch REQUIRED)

# What the copy is made of: the installed modules' version and every patch.
set(stamp_text "modules ${VTR4_JUCE_STOCK_MODULES_DIR} ${VTR4_JUCE_MODULES_VERSION}\n")
# The package's list of checksums changes with any of its files.
set(package_sums "/var/lib/dpkg/info/juce-modules-source.md5sums")
if(EXISTS "${package_sums}")
    # An update of the package configures again, and the patches are applied
    # to its sources afresh.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${package_sums}")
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
            # No fuzz: a hunk whose context has changed fails instead of
            # landing somewhere near where it was meant to go.
            COMMAND "${VTR4_PATCH_PROGRAM}" -p1 --batch --forward --no-backup-if-mismatch --fuzz=0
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
