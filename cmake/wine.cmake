# The Wine bed of a build tree: 32-bit prefixes, each created once and reused.
#
# - The user's prefix, build/wineprefix behind build/wine-run: what Wine
#   installs (its own video codecs and ACM drivers) and the codecs a user adds
#   with scripts/install-codec.sh. Nothing of the tests goes in there.
# - The tests' prefixes under build/tests, with the scriptable test codec and
#   test ACM driver beside Wine's own:
#     FLOUT_WINE_RUN          build/tests/wine-run          (build/tests/wineprefix)
#     FLOUT_WINE_RUN_DISPLAY  build/tests/wine-run-display  (build/tests/wineprefix-display)
#     FLOUT_WINE_RUN_PNG      build/tests/wine-run-png      (build/tests/wineprefix-png, with MPNG)
#   with the CTest fixtures wineprefix, wineprefix_display and wineprefix_png
#   that create or refresh them. Test programs run through flout_add_wine_test
#   (or CMAKE_CROSSCOMPILING_EMULATOR, which is FLOUT_WINE_RUN); a script test
#   is handed one of these runners.
find_program(WINE_EXECUTABLE wine REQUIRED)
find_program(XVFB_RUN xvfb-run)

set(FLOUT_USER_PREFIX_DIR ${CMAKE_BINARY_DIR}/wineprefix)
set(FLOUT_USER_WINE_RUN ${CMAKE_BINARY_DIR}/wine-run)

set(FLOUT_TESTS_BED ${CMAKE_BINARY_DIR}/tests)
set(FLOUT_DRIVER_LIST ${FLOUT_TESTS_BED}/wine-drivers.txt)
set(WINE_PREFIX_DIR ${FLOUT_TESTS_BED}/wineprefix)
set(FLOUT_WINE_RUN ${FLOUT_TESTS_BED}/wine-run)
# Window tests run in a prefix of their own: a program with a display waits
# for a session begun without one to end (scripts/wine-session.sh), and the
# tests prefix is rarely without a running program.
set(WINE_DISPLAY_PREFIX_DIR ${FLOUT_TESTS_BED}/wineprefix-display)
set(FLOUT_WINE_RUN_DISPLAY ${FLOUT_TESTS_BED}/wine-run-display)
# MPNG accepts 24-bit RGB at any size, so where it is installed it appears in
# every catalogue; the tests prefix keeps an empty list of usable codecs
# unless a test scripts the test codec. Tests that compress through MPNG run
# in this one (drivers/vcm_png/CMakeLists.txt writes its list).
set(FLOUT_PNG_PREFIX_DIR ${FLOUT_TESTS_BED}/wineprefix-png)
set(FLOUT_PNG_DRIVER_LIST ${FLOUT_TESTS_BED}/wine-drivers-png.txt)
set(FLOUT_WINE_RUN_PNG ${FLOUT_TESTS_BED}/wine-run-png)

set(FLOUT_WINE_PREFIX_SCRIPT ${CMAKE_SOURCE_DIR}/scripts/wine-prefix.sh)

# flout_wine_runner(<runner> <prefix> <driver list or "">): a script that runs
# a Windows program in <prefix>, creating it with those drivers on first use.
function(flout_wine_runner runner prefix drivers)
    set(WINE_PREFIX_DIR ${prefix})
    set(FLOUT_DRIVER_LIST ${drivers})
    configure_file(${CMAKE_SOURCE_DIR}/scripts/wine-run.sh.in ${runner} @ONLY
                   FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                    WORLD_READ WORLD_EXECUTE)
endfunction()

# flout_wine_prefix_fixture(<fixture> <prefix> <driver list>): the test
# <fixture>_setup that creates or refreshes the prefix before the tests that
# require <fixture>.
function(flout_wine_prefix_fixture fixture prefix drivers)
    add_test(NAME ${fixture}_setup COMMAND ${FLOUT_WINE_PREFIX_SCRIPT} ${prefix} ${drivers})
    set_tests_properties(${fixture}_setup PROPERTIES FIXTURES_SETUP ${fixture})
endfunction()

flout_wine_runner(${FLOUT_USER_WINE_RUN} ${FLOUT_USER_PREFIX_DIR} "")
flout_wine_runner(${FLOUT_WINE_RUN} ${WINE_PREFIX_DIR} ${FLOUT_DRIVER_LIST})
flout_wine_runner(${FLOUT_WINE_RUN_DISPLAY} ${WINE_DISPLAY_PREFIX_DIR} ${FLOUT_DRIVER_LIST})
flout_wine_runner(${FLOUT_WINE_RUN_PNG} ${FLOUT_PNG_PREFIX_DIR} ${FLOUT_PNG_DRIVER_LIST})
set(CMAKE_CROSSCOMPILING_EMULATOR ${FLOUT_WINE_RUN})

# The user's prefix (the runner also creates it on first use).
add_custom_target(wineprefix
    COMMAND ${FLOUT_WINE_PREFIX_SCRIPT} ${FLOUT_USER_PREFIX_DIR}
    COMMENT "Preparing the Wine prefix"
    VERBATIM)

# flout_register_driver(<target> <registry value>): installs the DLL built by
# <target> into the tests' prefixes (system32, named under the Drivers32 key:
# for example vidc.TST1 for a video codec, msacm.tstacm for an ACM driver).
function(flout_register_driver target value)
    set_property(GLOBAL APPEND PROPERTY FLOUT_DRIVERS "$<TARGET_FILE:${target}> ${value}")
    set_property(GLOBAL APPEND PROPERTY FLOUT_DRIVER_TARGETS ${target})
endfunction()

function(flout_write_driver_list)
    get_property(drivers GLOBAL PROPERTY FLOUT_DRIVERS)
    string(REPLACE ";" "\n" content "${drivers}")
    file(GENERATE OUTPUT ${FLOUT_DRIVER_LIST} CONTENT "${content}\n")
    get_property(targets GLOBAL PROPERTY FLOUT_DRIVER_TARGETS)
    add_custom_target(wineprefix_tests ALL
        COMMAND ${FLOUT_WINE_PREFIX_SCRIPT} ${WINE_PREFIX_DIR} ${FLOUT_DRIVER_LIST}
        COMMAND ${FLOUT_WINE_PREFIX_SCRIPT} ${WINE_DISPLAY_PREFIX_DIR} ${FLOUT_DRIVER_LIST}
        COMMENT "Preparing the tests' Wine prefixes"
        VERBATIM)
    if(targets)
        add_dependencies(wineprefix_tests ${targets})
    endif()
endfunction()

# Every test program's verdict comes from its run as a whole (see
# tests/common/verdict.sh): under Wine a program that faults after it has made
# a thread can exit with 0.
set(FLOUT_VERDICT ${CMAKE_SOURCE_DIR}/tests/common/verdict.sh)

# What Wine and the test programs print when a program crashes. Every test
# whose output shows one fails, whatever its exit status.
set(FLOUT_CRASH_TEXTS "Unhandled exception;Unhandled page fault;starting debugger;test program crashed:")

# flout_tests_fail_on_crash(): gives every test of the calling folder the crash
# texts above as failures, at the end of the folder (a test takes properties
# only in its own folder). flout_add_wine_test calls it; a folder of script
# tests alone calls it itself.
function(flout_tests_fail_on_crash)
    get_property(scheduled DIRECTORY PROPERTY FLOUT_CRASH_TEXTS_SET)
    if(NOT scheduled)
        set_property(DIRECTORY PROPERTY FLOUT_CRASH_TEXTS_SET TRUE)
        cmake_language(DEFER CALL flout_set_crash_texts)
    endif()
endfunction()

function(flout_set_crash_texts)
    get_property(tests DIRECTORY PROPERTY TESTS)
    if(tests)
        set_tests_properties(${tests} PROPERTIES FAIL_REGULAR_EXPRESSION "${FLOUT_CRASH_TEXTS}")
    endif()
endfunction()

# flout_add_wine_test(NAME <name> COMMAND <target> [args...] [DISPLAY] [TIMEOUT s]
#                     [RUNNER <runner> FIXTURE <fixture>] [DONE <regex>])
# runs a Windows test program inside the tests' prefix; DISPLAY runs it under
# Xvfb, in the window tests' prefix, for tests that create windows; RUNNER
# and FIXTURE name another prefix's runner and the fixture that prepares it.
# The program passes when it ends with GoogleTest's summary of a passed run,
# or, with DONE, with a line that matches <regex>.
function(flout_add_wine_test)
    cmake_parse_arguments(T "DISPLAY" "NAME;TIMEOUT;RUNNER;FIXTURE;DONE" "COMMAND" ${ARGN})
    list(GET T_COMMAND 0 exe)
    list(REMOVE_AT T_COMMAND 0)
    if(T_DONE)
        set(verdict sh ${FLOUT_VERDICT} --done ${T_DONE} --)
    else()
        set(verdict sh ${FLOUT_VERDICT} --gtest --)
    endif()
    if(T_DISPLAY)
        set(runner ${XVFB_RUN} -a ${FLOUT_WINE_RUN_DISPLAY})
        set(fixture wineprefix_display)
    else()
        set(runner ${FLOUT_WINE_RUN})
        set(fixture wineprefix)
    endif()
    if(T_RUNNER)
        set(runner ${T_RUNNER})
        set(fixture ${T_FIXTURE})
    endif()
    add_test(NAME ${T_NAME} COMMAND ${verdict} ${runner} $<TARGET_FILE:${exe}> ${T_COMMAND})
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 600)
    endif()
    set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT} FIXTURES_REQUIRED ${fixture})
    flout_tests_fail_on_crash()
endfunction()

# Runners and prefixes of the earlier layout, where the window and PNG
# prefixes a user ran held the test drivers.
file(REMOVE_RECURSE ${CMAKE_BINARY_DIR}/wine-run-display ${CMAKE_BINARY_DIR}/wine-run-png
     ${CMAKE_BINARY_DIR}/wineprefix-display ${CMAKE_BINARY_DIR}/wineprefix-png
     ${CMAKE_BINARY_DIR}/wineprefix-display.lock ${CMAKE_BINARY_DIR}/wineprefix-png.lock
     ${CMAKE_BINARY_DIR}/wine-drivers.txt ${CMAKE_BINARY_DIR}/wine-drivers-png.txt)
