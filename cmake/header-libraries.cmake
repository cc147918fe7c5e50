# CLI11 and nlohmann/json for a cross build. Both are header-only, and Debian installs them only
# for the build machine (/usr/include, outside the target's find root). Their own header folders,
# and nothing else of the build machine's /usr/include, are copied into the build tree and offered
# as the targets that find_package gives a native build: CLI11::CLI11, nlohmann_json::nlohmann_json.
set(QUORVALINDA_HOST_INCLUDE /usr/include CACHE PATH
    "Where the build machine's header-only libraries (CLI11, nlohmann/json) are installed")

# qv_host_header_library(TARGET FOLDER HEADER PACKAGE): FOLDER/HEADER must exist under
# QUORVALINDA_HOST_INCLUDE; PACKAGE names the Debian package for the error message.
function(qv_host_header_library target folder header package)
    if(TARGET ${target})
        return()
    endif()
    if(NOT EXISTS ${QUORVALINDA_HOST_INCLUDE}/${folder}/${header})
        message(FATAL_ERROR "No ${folder}/${header} in ${QUORVALINDA_HOST_INCLUDE} "
                            "(Debian: apt-get install ${package})")
    endif()
    set(copy ${CMAKE_BINARY_DIR}/host-headers/${folder})
    file(REMOVE_RECURSE ${copy})
    file(COPY ${QUORVALINDA_HOST_INCLUDE}/${folder} DESTINATION ${CMAKE_BINARY_DIR}/host-headers)
    # A new version of the package configures the build again.
    set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                 ${QUORVALINDA_HOST_INCLUDE}/${folder}/${header})
    add_library(${target} INTERFACE IMPORTED GLOBAL)
    # Imported, so included as system headers: their warnings are not ours.
    set_target_properties(${target} PROPERTIES
        INTERFACE_INCLUDE_DIRECTORIES ${CMAKE_BINARY_DIR}/host-headers)
endfunction()

qv_host_header_library(CLI11::CLI11 CLI CLI.hpp libcli11-dev)
qv_host_header_library(nlohmann_json::nlohmann_json nlohmann json.hpp nlohmann-json3-dev)
