# The Windows programs' own tests, run under wine by scripts/test-windows: the serial backend's
# settings and rules, the Win32 window, and (outside CTest, since it needs simulated devices
# that the script starts on COM ports) the whole window against the simulated device.
qv_add_test(serial_win32_test SOURCES serial_win32_test.cpp LIBS qv_serial)
target_include_directories(serial_win32_test PRIVATE ${PROJECT_SOURCE_DIR})

qv_add_test(app_win32_test SOURCES app_win32_test.cpp LIBS qv_window)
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
