# The window's resources on Windows, compiled into the program by the resource compiler: the
# icon group ASMA (asma.ico), the error sign BITMAP0 (bitmap0.bmp), the manifest and the version.
# asma.ico and bitmap0.bmp are made from the PNG files by qv_win32_images (see window.cmake).
function(qv_add_window_resources target)
    set(QV_WINDOW_IMAGES_DIR ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
    set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
    configure_file(${QV_WINDOW_IMAGES_DIR}/window.rc.in ${rc} @ONLY)
    target_sources(${target} PRIVATE ${rc})
    set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS
        "${QV_WINDOW_IMAGES_DIR}/asma.ico;${QV_WINDOW_IMAGES_DIR}/bitmap0.bmp;${QV_WINDOW_IMAGES_DIR}/window.manifest")
endfunction()
