# The window's pictures, linked into the window as Qt resources under :/window/: the icon ASMA
# (asma-16.png, asma-32.png) and the error sign BITMAP0 (bitmap0.png, 290 by 290, 32 bits a
# pixel). They are drawn by qv_draw_window_images; after changing the drawing, run
#   cmake --build BUILD --target qv_draw_window_images && BUILD/resources/qv_draw_window_images resources
# and commit the pictures.
set(QV_WINDOW_IMAGES_DIR ${CMAKE_CURRENT_LIST_DIR})

function(qv_add_window_resources target)
    qt_add_resources(${target} qv_window_images
        PREFIX "/window"
        BASE "${QV_WINDOW_IMAGES_DIR}"
        FILES
            "${QV_WINDOW_IMAGES_DIR}/asma-16.png"
            "${QV_WINDOW_IMAGES_DIR}/asma-32.png"
            "${QV_WINDOW_IMAGES_DIR}/bitmap0.png")
endfunction()

add_executable(qv_draw_window_images EXCLUDE_FROM_ALL ${QV_WINDOW_IMAGES_DIR}/draw_window_images.cpp)
target_link_libraries(qv_draw_window_images PRIVATE Qt6::Gui)
set_target_properties(qv_draw_window_images PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/resources)

# The same pictures for the Windows resource script (asma.ico, bitmap0.bmp), made from the PNG
# files; after changing them, run
#   cmake --build BUILD --target qv_win32_images && BUILD/resources/qv_win32_images resources
add_executable(qv_win32_images EXCLUDE_FROM_ALL ${QV_WINDOW_IMAGES_DIR}/win32_images.cpp)
target_link_libraries(qv_win32_images PRIVATE Qt6::Gui)
set_target_properties(qv_win32_images PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/resources)
