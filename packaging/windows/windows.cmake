# The Windows zip, made by CPack in a Windows build tree (scripts/package makes it from the
# 32-bit release build): the window and the flasher, README.txt in Russian and English, and
# COPYRIGHT.txt, in a folder named after the release. Texts get Windows line ends; README.txt
# starts with a byte order mark, so that Notepad reads its Russian as UTF-8.
set(qv_programs quorvalinda-bootloader quorvalinda-flash)
install(TARGETS ${qv_programs} RUNTIME DESTINATION .)
# Everything the zip takes: scripts/build-windows builds this target alone.
add_custom_target(qv_installed)
add_dependencies(qv_installed ${qv_programs})

configure_file(${CMAKE_CURRENT_LIST_DIR}/README.txt.in ${CMAKE_CURRENT_BINARY_DIR}/README.txt
               @ONLY NEWLINE_STYLE CRLF)
# The header-only libraries' licenses are the ones the Debian package lists: taken from there.
file(READ ${CMAKE_CURRENT_LIST_DIR}/copyright-windows.txt qv_copyright)
file(READ ${CMAKE_CURRENT_SOURCE_DIR}/debian/copyright qv_debian_copyright)
string(FIND "${qv_debian_copyright}" "CLI11 (" qv_at)
if(qv_at LESS 0)
    message(FATAL_ERROR "packaging/debian/copyright no longer lists CLI11")
endif()
string(SUBSTRING "${qv_debian_copyright}" ${qv_at} -1 qv_libraries)
string(APPEND qv_copyright "${qv_libraries}")
string(REPLACE "\n" "\r\n" qv_copyright "${qv_copyright}")
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/COPYRIGHT.txt "${qv_copyright}")
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/README.txt ${CMAKE_CURRENT_BINARY_DIR}/COPYRIGHT.txt
        DESTINATION .)

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(qv_arch x64)
else()
    set(qv_arch x86)
endif()
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME quorvalinda)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# A build with the placeholder image writes to no device: its zip says so in its name.
set(qv_zip_name quorvalinda-${PROJECT_VERSION}-windows-${qv_arch})
if(NOT QUORVALINDA_FIRMWARE_IMAGE)
    string(APPEND qv_zip_name -placeholder)
endif()
set(CPACK_PACKAGE_FILE_NAME ${qv_zip_name})
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
