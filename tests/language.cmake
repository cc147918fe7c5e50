# The command-line programs' language: both programs run under a Russian and an English locale
# (scripts/deps generates ru_RU.UTF-8), and every message in their sources has its Russian text.
qv_add_test(language_test SOURCES language_test.cpp LIBS qv_sim)
target_include_directories(language_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(language_test PRIVATE
    QV_FLASH_PROGRAM="$<TARGET_FILE:quorvalinda-flash>"
    QV_DEVSIM_PROGRAM="$<TARGET_FILE:quorvalinda-devsim>")
add_dependencies(language_test quorvalinda-flash quorvalinda-devsim)
if(TARGET qv_catalogues)
    add_dependencies(language_test qv_catalogues)
endif()

find_program(QV_MSGCMP msgcmp)
if(QV_XGETTEXT AND QV_MSGCMP)
    add_test(NAME language_catalogue_complete
             COMMAND ${CMAKE_COMMAND} -DXGETTEXT=${QV_XGETTEXT} -DMSGCMP=${QV_MSGCMP}
                     -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}
                     -P ${CMAKE_CURRENT_SOURCE_DIR}/language_catalogue.cmake)
endif()
