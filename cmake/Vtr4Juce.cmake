# JUCE modules compiled once per build type into two static libraries: the
# non-GUI modules for the core library and the tools, the GUI modules on top.
# They are compiled from a patched copy of Debian's modules (patches/juce).

include(${CMAKE_CURRENT_LIST_DIR}/JucePatches.cmake)

set(VTR4_JUCE_DEFINITIONS
    JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1
    JUCE_STANDALONE_APPLICATION=1
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_REPORT_APP_USAGE=0
    JUCE_USE_CURL=0
    JUCE_WEB_BROWSER=0
    JUCE_MODAL_LOOPS_PERMITTED=1
    $<IF:$<CONFIG:Debug>,DEBUG=1;_DEBUG=1,NDEBUG=1;_NDEBUG=1>)

find_package(PkgConfig REQUIRED)
pkg_check_modules(VTR4_FREETYPE REQUIRED IMPORTED_TARGET freetype2)
find_package(PNG REQUIRED)
find_package(ZLIB REQUIRED)
find_package(JPEG REQUIRED)
find_package(Threads REQUIRED)

function(vtr4_add_juce_library target)
    cmake_parse_arguments(ARG "EXCLUDE_FROM_ALL" "MODULES_DIR" "MODULES;LINK" ${ARGN})
    if(NOT ARG_MODULES_DIR)
        set(ARG_MODULES_DIR "${VTR4_JUCE_MODULES_DIR}")
    endif()
    if(ARG_EXCLUDE_FROM_ALL)
        add_library(${target} STATIC EXCLUDE_FROM_ALL)
    else()
        add_library(${target} STATIC)
    endif()
    foreach(module IN LISTS ARG_MODULES)
        target_sources(${target} PRIVATE "${ARG_MODULES_DIR}/${module}/${module}.cpp")
        target_compile_definitions(${target} PUBLIC JUCE_MODULE_AVAILABLE_${module}=1)
    endforeach()
    target_include_directories(${target} SYSTEM PUBLIC "${ARG_MODULES_DIR}")
    target_compile_definitions(${target} PUBLIC LINUX=1 ${VTR4_JUCE_DEFINITIONS})
    target_link_libraries(${target} PUBLIC ${ARG_LINK} juce::juce_recommended_config_flags)
    if(VTR4_SANITIZER STREQUAL "address")
        # Undefined behaviour in the framework stays fatal through
        # UBSAN_OPTIONS=halt_on_error=1, but recoverable, so that the known
        # cases in code we cannot change can be suppressed by name
        # (tests/sanitizers/ubsan.supp); our own code never recovers.
        target_compile_options(${target} PRIVATE -fsanitize-recover=undefined)
    endif()
endfunction()

vtr4_add_juce_library(vtr4_juce_core
    MODULES juce_core juce_events juce_data_structures
    LINK ZLIB::ZLIB Threads::Threads rt dl)

vtr4_add_juce_library(vtr4_juce_gui
    MODULES juce_graphics juce_gui_basics
    LINK vtr4_juce_core PkgConfig::VTR4_FREETYPE PNG::PNG JPEG::JPEG)

# The same modules as they are installed, unpatched, for the bench's
# comparison (vtr4-minimal-app-stock); built only when asked for.
vtr4_add_juce_library(vtr4_juce_stock
    EXCLUDE_FROM_ALL
    MODULES_DIR "${VTR4_JUCE_STOCK_MODULES_DIR}"
    MODULES juce_core juce_events juce_data_structures juce_graphics juce_gui_basics
    LINK ZLIB::ZLIB Threads::Threads rt dl PkgConfig::VTR4_FREETYPE PNG::PNG JPEG::JPEG)
