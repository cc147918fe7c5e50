# The headless flasher: quorvalinda-flash as a process against the simulated device.
if(TARGET quorvalinda-flash AND TARGET qv_sim)
    find_package(nlohmann_json REQUIRED)
    qv_add_test(cli_test SOURCES cli_test.cpp LIBS qv_flash qv_sim nlohmann_json::nlohmann_json)
    target_compile_definitions(cli_test PRIVATE QV_FLASH_PROGRAM="$<TARGET_FILE:quorvalinda-flash>")
    add_dependencies(cli_test quorvalinda-flash)
endif()

# A quick run of the micro-benchmarks, to see that they still run; it asserts nothing about time.
if(TARGET quorvalinda-microbench)
    add_test(NAME microbench_smoke
             COMMAND quorvalinda-microbench --benchmark_min_time=0.001)
endif()
