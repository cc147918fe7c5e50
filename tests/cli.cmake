# The headless flasher: quorvalinda-flash as a process against the simulated device.
find_package(nlohmann_json REQUIRED)
qv_add_test(cli_test SOURCES cli_test.cpp LIBS qv_flash qv_sim nlohmann_json::nlohmann_json)
target_compile_definitions(cli_test PRIVATE QV_FLASH_PROGRAM="$<TARGET_FILE:quorvalinda-flash>")
add_dependencies(cli_test quorvalinda-flash)

# The decimals of the flasher's --json numbers.
qv_add_test(json_numbers_test SOURCES json_numbers_test.cpp LIBS qv_flash qv_sim
            nlohmann_json::nlohmann_json)
target_include_directories(json_numbers_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(json_numbers_test PRIVATE
    QV_FLASH_PROGRAM="$<TARGET_FILE:quorvalinda-flash>")
add_dependencies(json_numbers_test quorvalinda-flash)

# A quick run of the micro-benchmarks, to see that they still run; it asserts nothing about time.
if(TARGET quorvalinda-microbench)
    add_test(NAME microbench_smoke COMMAND quorvalinda-microbench --benchmark_min_time=0.001)
endif()

# Many devices at once: the flasher with several ports against several simulated devices (the
# devsim program with --count, and devices in the test), the run over many ports as a library.
qv_add_test(line_test SOURCES line_test.cpp LIBS qv_flash qv_sim nlohmann_json::nlohmann_json util)
target_include_directories(line_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(line_test PRIVATE QV_FLASH_PROGRAM="$<TARGET_FILE:quorvalinda-flash>"
                                             QV_DEVSIM_PROGRAM="$<TARGET_FILE:quorvalinda-devsim>")
add_dependencies(line_test quorvalinda-flash quorvalinda-devsim)

# The flasher's output never holds a device: outputs never read, closed early or hung up, a
# terminal shorter than the board (tmux), verdicts and the command line's quirks.
qv_add_test(output_test SOURCES output_test.cpp LIBS qv_flash qv_sim nlohmann_json::nlohmann_json)
target_include_directories(output_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(output_test PRIVATE QV_FLASH_PROGRAM="$<TARGET_FILE:quorvalinda-flash>"
                                               QV_DEVSIM_PROGRAM="$<TARGET_FILE:quorvalinda-devsim>")
add_dependencies(output_test quorvalinda-flash quorvalinda-devsim)

# The Windows flasher's and window's cases against simulated devices on COM ports: a program of
# this build that the Windows build's CTest runs (tests/windows.cmake), naming its programs and
# wine. It shares its table of failures with cli_test. A sanitizer build leaves it out: its own
# CTest never runs it, and scripts/test-windows names the plain build's.
if(NOT QUORVALINDA_SANITIZE)
    add_executable(windows_flash_test windows_flash_test.cpp)
    target_link_libraries(windows_flash_test PRIVATE qv_sim nlohmann_json::nlohmann_json
                                                     GTest::gtest)
    target_include_directories(windows_flash_test PRIVATE ${PROJECT_SOURCE_DIR}
                                                          ${CMAKE_CURRENT_SOURCE_DIR})
    set_target_properties(windows_flash_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY
                                                        ${CMAKE_BINARY_DIR}/tests)
endif()

# Under --wait, memory stays flat: 500 sessions one after the other, measured through malloc's
# own count. A sanitizer's allocator keeps freed memory back on purpose: left out there.
if(NOT QUORVALINDA_SANITIZE)
    qv_add_test(wait_memory_test SOURCES wait_memory_test.cpp LIBS qv_flash qv_sim)
endif()
