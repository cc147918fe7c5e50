# Fails when a message in the command-line programs' sources (the Linux and the Windows ones) has
# no Russian text in po/ru.po: the messages are extracted anew (as the qv_pot target does) and compared with the catalogue.
file(GLOB sources ${SOURCE_DIR}/cli/*.cpp ${SOURCE_DIR}/cli/*.h ${SOURCE_DIR}/cli/output/*.cpp
     ${SOURCE_DIR}/cli/output/*.h ${SOURCE_DIR}/sim/*.cpp
     ${SOURCE_DIR}/sim/*.h ${SOURCE_DIR}/i18n/*.h ${SOURCE_DIR}/resources/resources.h)
set(template ${WORK_DIR}/language-catalogue.pot)
execute_process(
    COMMAND ${XGETTEXT} --language=C++ --from-code=UTF-8 --keyword=tr --keyword=trn:1,2
            --keyword=N_ --keyword=catalogueText --output=${template} ${sources}
    RESULT_VARIABLE extracted)
if(NOT extracted EQUAL 0)
    message(FATAL_ERROR "xgettext could not read the sources")
endif()
execute_process(COMMAND ${MSGCMP} ${SOURCE_DIR}/po/ru.po ${template} RESULT_VARIABLE compared)
if(NOT compared EQUAL 0)
    message(FATAL_ERROR "po/ru.po lacks the Russian text of the messages above: run the qv_pot "
                        "target, then msgmerge --update po/ru.po po/quorvalinda.pot, and translate")
endif()
