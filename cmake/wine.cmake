# The Wine test bed: one prefix per build tree, created once and reused, with
# the project's codec and ACM drivers installed into it.
find_program(WINE_EXECUTABLE wine REQUIRED)
find_program(XVFB_RUN xvfb-run)

set(WINE_PREFIX_DIR ${CMAKE_BINARY_DIR}/wineprefix)
set(FLOUT_DRIVER_LIST ${CMAKE_BINARY_DIR}/wine-drivers.txt)

# flout_wine_runner(<runner> <prefix> <driver list>): a script that runs a
# Windows program in <prefix>, creating it with those drivers on first use.
function(flout_wine_runner runner prefix drivers)
    set(WINE_PREFIX_DIR ${prefix})
    set(FLOUT_DRIVER_LIST ${drivers})
    configure_file(${CMAKE_SOURCE_DIR}/tests/wine/run.sh.in ${runner} @ONLY
                   FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                    WORLD_READ WORLD_EXECUTE)
endfunction()

# flout_wine_prefix_fixture(<fixture> <prefix> <driver list>): the test
# <fixture>_setup that creates or refreshes the prefix before the tests that
# require <fixture>.
function(flout_wine_prefix_fixture fixture prefix drivers)
    add_test(NAME ${fixture}_setup COMMAND ${CMAKE_SOURCE_DIR}/tests/wine/prefix.sh ${prefix} ${drivers})
    set_tests_properties(${fixture}_setup PROPERTIES FIXTURES_SETUP ${fixture})
endfunction()

flout_wine_runner(${CMAKE_BINARY_DIR}/wine-run ${WINE_PREFIX_DIR} ${FLOUT_DRIVER_LIST})
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run)

# Window tests run in a prefix of their own. Wine's desktop window belongs to
# the wineserver session, which takes the display of the process that started
# it and outlives that process by a few seconds: in a session begun by a test
# without a display, no window can be created, so sharing one prefix makes
# window tests fail whenever they start next to the others.
set(WINE_DISPLAY_PREFIX_DIR ${CMAKE_BINARY_DIR}/wineprefix-display)
flout_wine_runner(${CMAKE_BINARY_DIR}/wine-run-display ${WINE_DISPLAY_PREFIX_DIR} ${FLOUT_DRIVER_LIST})

# flout_register_driver(<target> <registry value>): installs the DLL built by
# <target> into the prefix's system32 and names it under the Drivers32 key
# (for example vidc.TST1 for a video codec, msacm.tstacm for an ACM driver).
function(flout_register_driver target value)
    set_property(GLOBAL APPEND PROPERTY FLOUT_DRIVERS "$<TARGET_FILE:${target}> ${value}")
    set_property(GLOBAL APPEND PROPERTY FLOUT_DRIVER_TARGETS ${target})
endfunction()

function(flout_write_driver_list)
    get_property(drivers GLOBAL PROPERTY FLOUT_DRIVERS)
    string(REPLACE ";" "\n" content "${drivers}")
    file(GENERATE OUTPUT ${FLOUT_DRIVER_LIST} CONTENT "${content}\n")
    get_property(targets GLOBAL PROPERTY FLOUT_DRIVER_TARGETS)
    add_custom_target(wineprefix ALL
        COMMAND ${CMAKE_SOURCE_DIR}/tests/wine/prefix.sh ${WINE_PREFIX_DIR} ${FLOUT_DRIVER_LIST}
        COMMAND ${CMAKE_SOURCE_DIR}/tests/wine/prefix.sh ${WINE_DISPLAY_PREFIX_DIR} ${FLOUT_DRIVER_LIST}
        COMMENT "Preparing the Wine prefixes"
        VERBATIM)
    if(targets)
        add_dependencies(wineprefix ${targets})
    endif()
endfunction()

# flout_add_wine_test(NAME <name> COMMAND <target> [args...] [DISPLAY] [TIMEOUT s])
# runs a Windows test program inside the build's prefix; DISPLAY runs it under
# Xvfb, in the window tests' prefix, for tests that create windows.
function(flout_add_wine_test)
    cmake_parse_arguments(T "DISPLAY" "NAME;TIMEOUT" "COMMAND" ${ARGN})
    list(GET T_COMMAND 0 exe)
    list(REMOVE_AT T_COMMAND 0)
    if(T_DISPLAY)
        add_test(NAME ${T_NAME}
                 COMMAND ${XVFB_RUN} -a ${CMAKE_BINARY_DIR}/wine-run-display $<TARGET_FILE:${exe}> ${T_COMMAND})
        set(fixture wineprefix_display)
    else()
        add_test(NAME ${T_NAME} COMMAND ${CMAKE_BINARY_DIR}/wine-run $<TARGET_FILE:${exe}> ${T_COMMAND})
        set(fixture wineprefix)
    endif()
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 600)
    endif()
    set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT} FIXTURES_REQUIRED ${fixture})
endfunction()
