# The window: its routes through a recording view against real pseudo-terminals, the Qt window
# on the offscreen platform, and the program driven by real input under Xvfb.
qv_add_test(app_routes_test SOURCES app_routes_test.cpp LIBS qv_routes qv_sim)
target_include_directories(app_routes_test PRIVATE ${PROJECT_SOURCE_DIR}
                                                   ${CMAKE_CURRENT_SOURCE_DIR})

qv_add_test(app_posted_changes_test SOURCES app_posted_changes_test.cpp LIBS qv_routes)
target_include_directories(app_posted_changes_test PRIVATE ${PROJECT_SOURCE_DIR})

# Qt's test library on the offscreen platform; the test program makes its own application.
find_package(Qt6 REQUIRED COMPONENTS Test)
add_executable(app_window_test app_window_test.cpp)
target_link_libraries(app_window_test PRIVATE qv_window qv_sim Qt6::Test GTest::gtest)
target_include_directories(app_window_test PRIVATE ${PROJECT_SOURCE_DIR}
                                                   ${CMAKE_CURRENT_SOURCE_DIR})
set_target_properties(app_window_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
gtest_discover_tests(app_window_test DISCOVERY_TIMEOUT 60
                     PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")

qv_add_test(app_xvfb_test SOURCES app_xvfb_test.cpp LIBS qv_sim Threads::Threads)
target_include_directories(app_xvfb_test PRIVATE ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(app_xvfb_test PRIVATE
    QV_XVFB_SCRIPT="${PROJECT_SOURCE_DIR}/scripts/lib/xvfb"
    QV_BOOTLOADER="$<TARGET_FILE:quorvalinda-bootloader>"
    QV_DEVSIM="$<TARGET_FILE:quorvalinda-devsim>"
    QV_FLASH_PROGRAM="$<TARGET_FILE:quorvalinda-flash>")
add_dependencies(app_xvfb_test quorvalinda-bootloader quorvalinda-devsim quorvalinda-flash)
