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


# The catalogue as the Windows programs read it, against msgfmt's output and gettext's answers.
if(QV_MSGFMT)
    qv_add_test(catalogue_test SOURCES catalogue_test.cpp LIBS qv_i18n)
    target_include_directories(catalogue_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    target_compile_definitions(catalogue_test PRIVATE QV_MSGFMT="${QV_MSGFMT}"
        QV_RU_MO="${CMAKE_BINARY_DIR}/share/locale/ru/LC_MESSAGES/quorvalinda.mo")
    add_dependencies(catalogue_test qv_catalogues)
endif()
