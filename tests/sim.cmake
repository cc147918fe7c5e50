# The simulated device: the library over real pseudo-terminals, and the program itself.
qv_add_test(sim_test SOURCES sim_test.cpp LIBS qv_sim qv_identify)
target_compile_definitions(sim_test PRIVATE QV_DEVSIM_PROGRAM="$<TARGET_FILE:quorvalinda-devsim>")
add_dependencies(sim_test quorvalinda-devsim)
