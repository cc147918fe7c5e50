# The Windows programs' own tests, run under wine by scripts/test-windows: the serial backend's
# settings and rules, the Win32 window, and (WindowsFlash, below) the flasher and the whole
# window against simulated devices on COM ports.
qv_add_test(serial_win32_test SOURCES serial_win32_test.cpp LIBS qv_serial)
target_include_directories(serial_win32_test PRIVATE ${PROJECT_SOURCE_DIR})

qv_add_test(app_win32_test SOURCES app_win32_test.cpp LIBS qv_window version)
target_include_directories(app_win32_test PRIVATE ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
qv_add_window_resources(app_win32_test)

# Against simulated devices on COM ports that scripts/test-windows prepares and names.
add_executable(app_win32_device_test app_win32_device_test.cpp)
target_link_libraries(app_win32_device_test PRIVATE qv_window GTest::gtest)
target_include_directories(app_win32_device_test PRIVATE ${PROJECT_SOURCE_DIR}
                                                         ${CMAKE_CURRENT_SOURCE_DIR})
qv_add_window_resources(app_win32_device_test)
set_target_properties(app_win32_device_test PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

# Runs a program on a console screen buffer of its own and prints what the buffer shows.
add_executable(console_screen console_screen_main.cpp)
target_link_options(console_screen PRIVATE -municode)
set_target_properties(console_screen PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

# The flasher's and the window's cases against simulated devices on COM ports, run by the Linux
# build's windows_flash_test (in QUORVALINDA_HOST_TESTS), which starts the devices, maps their
# COM ports in the wine prefix of the environment and runs these programs through the emulator.
set(QUORVALINDA_HOST_TESTS "" CACHE PATH
    "The Linux build's tests folder, with windows_flash_test; empty: no such cases")
if(QUORVALINDA_HOST_TESTS AND CMAKE_CROSSCOMPILING_EMULATOR AND QUORVALINDA_FIRMWARE_IMAGE)
    # The flasher once more, carrying the placeholder instead of this build's image, for the
    # refusal of a placeholder build. The placeholder's object comes before the libraries on
    # the link line, so its definitions are taken and the image's library member is never
    # pulled in.
    add_executable(quorvalinda-flash-placeholder ${PROJECT_SOURCE_DIR}/cli/main.cpp)
    target_link_libraries(quorvalinda-flash-placeholder PRIVATE qv_firmware_placeholder qv_flash
                                                                CLI11::CLI11)
    set_target_properties(quorvalinda-flash-placeholder PROPERTIES
        OUTPUT_NAME quorvalinda-flash RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/placeholder)

    if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
        set(arch x64)
    else()
        set(arch x86)
    endif()
    list(GET CMAKE_CROSSCOMPILING_EMULATOR 0 launcher)
    add_test(NAME WindowsFlash
        COMMAND ${QUORVALINDA_HOST_TESTS}/windows_flash_test --launcher ${launcher}
            --flasher $<TARGET_FILE:quorvalinda-flash> --image ${QUORVALINDA_FIRMWARE_IMAGE}
            --arch ${arch} --ports-script ${PROJECT_SOURCE_DIR}/scripts/lib/wine-ports
            --window-test $<TARGET_FILE:app_win32_device_test>
            --console-screen $<TARGET_FILE:console_screen>
            --placeholder $<TARGET_FILE:quorvalinda-flash-placeholder>)
    # Alone: it restarts the prefix's wine server to map its COM ports, which would leave a
    # wine program that runs beside it hanging.
    set_tests_properties(WindowsFlash PROPERTIES TIMEOUT 900 RUN_SERIAL TRUE)
endif()
